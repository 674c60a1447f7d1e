// The mirroring stream inside the controller: the NAL producer on the
// receiver's thread, the "video-decode" thread, and the fan-out of decoded
// frames and audio on the GUI thread.

#include "app/controller/VelmarinthApp.h"

#include "app/controller/ControllerLog_p.h"
#include "media/AudioPlayer.h"
#include "media/FrameCapture.h"
#include "media/VideoDecoder.h"
#include "media/VideoReceiver.h"
#include "media/VideoWidget.h"

#include <QElapsedTimer>
#include <QThread>

namespace velmarinth {

namespace {

// When video and audio first arrive, for the log. One set for the whole
// process, never reset; GUI thread only.
struct TimingProbe {
    QElapsedTimer reference;
    quint64 videoFrames = 0;
    quint64 audioBlocks = 0;
    qint64 firstVideoMs = -1;
    qint64 firstAudioMs = -1;

    qint64 now()
    {
        if (!reference.isValid())
            reference.start();
        return reference.elapsed();
    }
};

TimingProbe &timingProbe()
{
    static TimingProbe probe;
    return probe;
}

constexpr quint64 kVideoTimingEvery = 300;
constexpr quint64 kAudioTimingEvery = 500;

} // namespace

// ---- producer and consumer --------------------------------------------------------

void VelmarinthApp::onNalDataReady(const QByteArray &data, bool isIDR)
{
    // The receiver's worker thread: a bounded scan, one append and one wake.
    m_nalQueue.push(data, isIDR);
}

void VelmarinthApp::startVideoDecodeThread()
{
    m_decodeRunning.store(true);
    m_decodeThread = QThread::create([this] { videoDecodeLoop(); });
    m_decodeThread->setObjectName(QStringLiteral("video-decode"));
    m_decodeThread->start(QThread::HighPriority);
}

void VelmarinthApp::videoDecodeLoop()
{
    qCInfo(lcApp) << "Video decode thread started";
    while (m_decodeRunning.load()) {
        std::optional<QueuedNalUnit> unit = m_nalQueue.waitPop(m_decodeRunning, m_timings.decodeWaitSlice);
        if (!unit)
            break;
        // The IDR flag served the queue's drop rule; the decoder reads the unit.
        if (m_videoDecoder)
            m_videoDecoder->decode(unit->data);
    }
    qCInfo(lcApp) << "Video decode thread exiting";
}

void VelmarinthApp::stopVideoDecodeThread()
{
    if (!m_decodeThread)
        return;
    m_decodeRunning.store(false);
    m_nalQueue.wakeAll();
    if (!m_decodeThread->wait(m_timings.decodeThreadStopMs)) {
        qCWarning(lcApp) << "Video decode thread did not exit in time, terminating";
        m_decodeThread->terminate();
        m_decodeThread->wait();
    }
    delete m_decodeThread;
    m_decodeThread = nullptr;
    // Units still queued belong to a stream that is gone.
    m_nalQueue.clear();
}

// ---- frames -------------------------------------------------------------------

void VelmarinthApp::onMirrorFrameReady(const media::MirrorFramePtr &frame)
{
    if (!frame || frame->size().isEmpty())
        return;
    // A frame still on its way from a stream that has been torn down.
    if (!m_mirrorStreamOpen)
        return;
    m_latestMirrorFrame = frame;
    // Shared, not copied: the live view keeps the same frame.
    if (m_liveView)
        m_liveView->updateMirrorFrame(frame);
    if (m_frameCapture)
        m_frameCapture->updateMirrorFrame(frame);
    // The first picture completes the connection attempt.
    if (m_attemptStage >= analytics::AirPlayFunnel::Connecting
        && m_attemptStage < analytics::AirPlayFunnel::FirstFrame)
        noteAirPlayStage(analytics::AirPlayFunnel::FirstFrame);
    noteVideoTiming(frame->size().width(), frame->size().height());
}

void VelmarinthApp::noteVideoTiming(int width, int height)
{
    TimingProbe &probe = timingProbe();
    ++probe.videoFrames;
    if (probe.firstVideoMs < 0) {
        probe.firstVideoMs = probe.now();
        qCInfo(lcApp).noquote() << "[TIMING] First decoded VIDEO frame at T+" << probe.firstVideoMs << "ms —" << width
                                << "x" << height;
        if (probe.firstAudioMs >= 0)
            qCInfo(lcApp).noquote() << "[TIMING] Video→Audio gap:" << probe.firstVideoMs - probe.firstAudioMs
                                    << "ms (positive = video arrived later, i.e. audio leads)";
    }
    if (probe.videoFrames % kVideoTimingEvery == 0)
        qCInfo(lcApp).noquote() << "[TIMING] Video frame #" << probe.videoFrames << "at T+" << probe.now() << "ms";
}

void VelmarinthApp::onResolutionChanged(int width, int height)
{
    qCInfo(lcApp).noquote() << "Video resolution:" << width << "x" << height;
}

// ---- audio --------------------------------------------------------------------

void VelmarinthApp::onAudioDecoded(const QByteArray &pcm, int sampleRate, int channels)
{
    noteAudioTiming(pcm.size(), sampleRate, channels);
    if (m_audioPlayer)
        m_audioPlayer->play(pcm);
}

void VelmarinthApp::noteAudioTiming(qsizetype bytes, int sampleRate, int channels)
{
    TimingProbe &probe = timingProbe();
    ++probe.audioBlocks;
    if (probe.firstAudioMs < 0) {
        probe.firstAudioMs = probe.now();
        qCInfo(lcApp).noquote() << "[TIMING] First decoded AUDIO at T+" << probe.firstAudioMs << "ms —" << bytes
                                << "bytes," << sampleRate << "Hz," << channels << "ch";
        if (probe.firstVideoMs >= 0)
            qCInfo(lcApp).noquote() << "[TIMING] Audio→Video gap:" << probe.firstAudioMs - probe.firstVideoMs
                                    << "ms (positive = audio arrived later)";
    }
    if (probe.audioBlocks % kAudioTimingEvery == 0)
        qCInfo(lcApp).noquote() << "[TIMING] Audio packet #" << probe.audioBlocks << "at T+" << probe.now() << "ms";
}

} // namespace velmarinth
