#include "media/MirrorVideoChain.h"

#include "media/FrameCapture.h"
#include "media/VideoDecoder.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcVideoChain, "velmarinth.media.videochain")

namespace velmarinth::media {

// What the decode thread uses; shared so that it outlives an abandoned thread.
struct MirrorVideoChain::State {
    NalQueue queue;
    std::shared_ptr<VideoDecoder> decoder;
    DecodeFunction decode;
    std::shared_ptr<void> decodeState;
};

namespace {

void runDecodeLoop(MirrorVideoChain::Timings timings, NalQueue &queue, const MirrorVideoChain::DecodeFunction &decode,
                   const std::atomic<bool> &stopRequested)
{
    qCInfo(lcVideoChain) << "Video decode thread started";
    const auto keepWaiting = [&stopRequested] { return !stopRequested.load(); };
    while (std::optional<QueuedNalUnit> unit = queue.waitPop(keepWaiting, timings.waitSlice)) {
        // The IDR flag served the queue's drop rule; the decoder reads the unit.
        if (decode)
            decode(unit->data);
    }
    qCInfo(lcVideoChain) << "Video decode thread exiting";
}

} // namespace

MirrorVideoChain::MirrorVideoChain(std::shared_ptr<VideoDecoder> decoder, FrameCapture *holder)
    : m_state(std::make_shared<State>())
    , m_holder(holder)
    , m_worker(QStringLiteral("video-decode"), QThread::HighPriority)
{
    if (decoder) {
        VideoDecoder *raw = decoder.get();
        m_state->decode = [raw](const QByteArray &unit) { raw->decode(unit); };
    }
    m_state->decoder = std::move(decoder);
    init();
}

MirrorVideoChain::MirrorVideoChain(DecodeFunction decode, std::shared_ptr<void> decodeState, FrameCapture *holder)
    : m_state(std::make_shared<State>())
    , m_holder(holder)
    , m_worker(QStringLiteral("video-decode"), QThread::HighPriority)
{
    m_state->decode = std::move(decode);
    m_state->decodeState = std::move(decodeState);
    init();
}

void MirrorVideoChain::init()
{
    m_worker.keepAlive(m_state);
    NalQueue *queue = &m_state->queue;
    m_worker.setWakeHook([queue] { queue->wakeAll(); });
}

MirrorVideoChain::~MirrorVideoChain()
{
    stop();
}

bool MirrorVideoChain::start()
{
    // A decoder still inside a call on an abandoned thread cannot serve a
    // second one.
    if (m_worker.isRunning() || m_abandoned)
        return false;
    // The body holds the state itself, so an abandoned thread keeps it.
    std::shared_ptr<State> state = m_state;
    const Timings timings = m_timings;
    return m_worker.start([state, timings](const std::atomic<bool> &stopRequested) {
        runDecodeLoop(timings, state->queue, state->decode, stopRequested);
    });
}

bool MirrorVideoChain::stop()
{
    const bool joined = m_worker.stop(m_timings.stopBound);
    // An abandoned thread still holds the state (and its decoder); the queue
    // has its own lock, so emptying it is safe either way.
    m_state->queue.clear();
    if (!joined)
        m_abandoned = true;
    return joined;
}

void MirrorVideoChain::push(const QByteArray &accessUnit, bool isIDR)
{
    m_state->queue.push(accessUnit, isIDR);
}

void MirrorVideoChain::openStream()
{
    m_state->queue.open();
    m_streamOpen = true;
}

void MirrorVideoChain::closeStream()
{
    m_state->queue.clear(true);
    m_streamOpen = false;
    if (m_state->decoder)
        m_state->decoder->reset();
}

bool MirrorVideoChain::handOff(const MirrorFramePtr &frame)
{
    if (!frame || frame->size().isEmpty() || !m_streamOpen)
        return false;
    if (m_holder)
        m_holder->updateMirrorFrame(frame);
    return true;
}

const NalQueue &MirrorVideoChain::queue() const
{
    return m_state->queue;
}

VideoDecoder *MirrorVideoChain::decoder() const
{
    return m_state->decoder.get();
}

} // namespace velmarinth::media
