// The mirroring stream inside the controller: the entry points of the mirror
// video chain (the NAL producer on the receiver's thread, the "video-decode"
// thread) and the fan-out of decoded frames and audio on the GUI thread.

#include "app/controller/VelmarinthApp.h"
#include "media/MirrorAudioChain.h"

#include "app/controller/ControllerLog_p.h"
#include "gui/OverlayWidget.h"
#include "recording/capture/SessionRecorder.h"
#include "media/AudioPlayer.h"
#include "media/FrameCapture.h"
#include "media/MirrorVideoChain.h"
#include "media/VideoDecoder.h"
#include "media/VideoReceiver.h"
#include "media/VideoWidget.h"
#include "recording/archive/SceneDetector.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>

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
// The box the picture-in-picture bubble's picture is scaled to fit.
constexpr QSize kBubbleBox(700, 700);
constexpr quint64 kAudioTimingEvery = 500;

} // namespace

// ---- producer and consumer --------------------------------------------------------

void VelmarinthApp::onNalDataReady(const QByteArray &data, bool isIDR)
{
    // The receiver's worker thread: a bounded scan, one append and one wake.
    m_videoChain->push(data, isIDR);
}

void VelmarinthApp::startVideoDecodeThread()
{
    media::MirrorVideoChain::Timings timings;
    timings.waitSlice = m_timings.decodeWaitSlice;
    timings.stopBound = std::chrono::milliseconds(m_timings.decodeThreadStopMs);
    m_videoChain->setTimings(timings);
    m_videoChain->start();
}

void VelmarinthApp::stopVideoDecodeThread()
{
    // Also drops the units still queued: they belong to a stream that is gone.
    m_videoChain->stop();
}

media::MirrorFramePtr VelmarinthApp::latestMirrorFrame() const
{
    return m_frameCapture ? m_frameCapture->latestMirrorFrame() : media::MirrorFramePtr();
}

const NalQueue &VelmarinthApp::nalQueue() const
{
    return m_videoChain->queue();
}

// ---- frames -------------------------------------------------------------------

void VelmarinthApp::onMirrorFrameReady(const media::MirrorFramePtr &frame)
{
    // Into the latest-frame holder, unless it is empty or still on its way
    // from a stream that has been torn down.
    if (!m_videoChain->handOff(frame))
        return;
    // Shared, not copied: the live view draws the same frame.
    if (m_liveView)
        m_liveView->updateMirrorFrame(frame);
    // The bubble over the desktop only while shown, at the size it can use.
    QSize bubble;
    if (m_iPhoneBubble && m_iPhoneBubble->isVisible()) {
        const QImage picture = frame->scaledImage(kBubbleBox);
        bubble = picture.size();
        m_iPhoneBubble->updatePicture(picture, frame->size());
    }
    const QSize bay = feedConsoleBay(frame);
    // Asked first: most frames are not analysed, and a texture frame is
    // only read back for the ones that are. The detector compares small
    // grey pictures, so a kept picture is converted straight to the
    // detector's size rather than in full.
    if (m_sceneDetector && m_sceneDetector->wantsFrame()) {
        constexpr int side = recording::SceneDetector::kSide;
        const QImage image = frame->keepsPicture() ? frame->imageAt(QSize(side, side)) : frame->image();
        if (!image.isNull())
            m_sceneDetector->processFrame(image);
    }
    noteDrawnSizes(frame, bay, bubble);
    // The first picture completes the connection attempt.
    if (m_attemptStage >= analytics::AirPlayFunnel::Connecting
        && m_attemptStage < analytics::AirPlayFunnel::FirstFrame)
        noteAirPlayStage(analytics::AirPlayFunnel::FirstFrame);
    noteVideoTiming(frame->size().width(), frame->size().height());
}

void VelmarinthApp::noteDrawnSizes(const media::MirrorFramePtr &frame, const QSize &bay, const QSize &bubble)
{
    if (!m_videoDecoder || !frame->keepsPicture())
        return;
    QList<QSize> sizes;
    if (!bay.isEmpty())
        sizes << bay;
    if (m_liveView && m_liveView->isVisible() && !m_liveView->window()->isMinimized())
        sizes << m_liveView->drawnSize(frame->size());
    if (!bubble.isEmpty())
        sizes << bubble;
    m_videoDecoder->setDrawnSizes(frame->size(), sizes);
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

void VelmarinthApp::onSceneChanged(const QImage &frame, double similarity)
{
    Q_UNUSED(frame);
    Q_UNUSED(similarity);
    // The live annotations fade with the scene they were drawn on.
    if (m_views.liveOverlay)
        m_views.liveOverlay->onSceneChanged();
}

void VelmarinthApp::onResolutionChanged(int width, int height)
{
    qCInfo(lcApp).noquote() << "Video resolution:" << width << "x" << height;
    // A turned phone turns the Focus Mode frame with it.
    if (m_mainWindow && m_mainWindow->focusModeActive) {
        m_mainWindow->adaptFocusGeometry(width, height);
        QTimer::singleShot(m_focusTimings.overlayRetryMs, this, &VelmarinthApp::placeLiveOverlay);
    }
}

// ---- the live overlay's place ---------------------------------------------------

void VelmarinthApp::placeLiveOverlay()
{
    OverlayWidget *overlay = m_liveOverlayWidget;
    MainWindow *window = m_mainWindow.get();
    if (!overlay || !window)
        return;
    const bool focus = window->focusModeActive;
    overlay->setInteractive(focus);
    const QRect picture = m_liveView ? m_liveView->videoRect() : QRect();
    if (focus && !picture.isEmpty()) {
        // The picture's rectangle in the overlay's parent (the live view
        // need not share its corner).
        QPoint topLeft = picture.topLeft();
        if (QWidget *parent = overlay->parentWidget())
            topLeft = parent->mapFromGlobal(m_liveView->mapToGlobal(topLeft));
        overlay->setGeometry(QRect(topLeft, picture.size()));
    } else if (QWidget *parent = overlay->parentWidget()) {
        overlay->setGeometry(0, 0, parent->width(), parent->height());
    }
    overlay->raise();
    raiseChromeAboveOverlay();
}

void VelmarinthApp::raiseChromeAboveOverlay()
{
    // The toolbar, Focus Mode's top bar and the pairing PIN stay reachable
    // above the overlay.
    if (m_floatingToolbar)
        m_floatingToolbar->raise();
    if (m_mainWindow && m_mainWindow->focusTopBar)
        m_mainWindow->focusTopBar->raise();
    if (m_pinOverlay && m_pinOverlay->isVisible())
        m_pinOverlay->raise();
}

bool VelmarinthApp::eventFilter(QObject *watched, QEvent *event)
{
    // Keeps the overlay over its page between placements; never consumes.
    OverlayWidget *overlay = m_liveOverlayWidget;
    if (overlay && event->type() == QEvent::Resize && watched == overlay->parentWidget()) {
        auto *parent = static_cast<QWidget *>(watched);
        if (m_mainWindow && m_mainWindow->focusModeActive && m_liveView) {
            if (!m_liveView->videoRect().isEmpty())
                placeLiveOverlay();
            else
                QTimer::singleShot(m_focusTimings.overlayRetryMs, this, &VelmarinthApp::placeLiveOverlay);
        } else {
            overlay->setGeometry(0, 0, parent->width(), parent->height());
        }
    }
    return QObject::eventFilter(watched, event);
}

// ---- audio --------------------------------------------------------------------

void VelmarinthApp::onAudioDecoded(const QByteArray &pcm, int sampleRate, int channels)
{
    noteAudioTiming(pcm.size(), sampleRate, channels);
    if (m_audioChain) {
        m_audioChain->play(pcm);
        if (m_echoCanceller)
            m_echoCanceller->feedPlayback(m_audioChain->echoReference(pcm), channels, sampleRate);
    }
    // The phone's sound goes into the mirror take while it records, unless
    // the user turned system audio off; playback goes on either way.
    if (m_captureSystemAudio && m_sessionRecorder && m_sessionRecorder->isRecording())
        m_sessionRecorder->writeAudio(pcm);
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
