#pragma once
// The mirror video pipeline between the receiver and the frame consumers, as
// one object the controller owns: the NAL queue with its drop rule, the
// "video-decode" thread feeding the decoder, and the hand-off of decoded
// frames to the latest-frame holder.
//
// A session's stream opens when its keys arrive and closes at its teardown:
// a closed chain discards units still on their way and frames still being
// decoded from the ended stream, so nothing of it reaches the next session.
//
// Threads:
// - push runs on the video receiver's worker thread (a direct connection):
//   one bounded append and one wake.
// - The decode loop is the body of "video-decode" (high priority): it pops
//   the queue and calls the decoder, which emits its frames there.
// - Everything else runs on the owner's (GUI) thread. handOff is called with
//   each decoded frame once it has reached the GUI thread.
// - The queue and the decoder live in a state shared with the decode thread,
//   so a decoder stuck in a call when the chain stops is abandoned with the
//   thread (see WorkerThread) and stays valid until the call returns.

#include "foundation/WorkerThread.h"
#include "media/MirrorFrame.h"
#include "media/NalQueue.h"

#include <QByteArray>

#include <chrono>
#include <functional>
#include <memory>

namespace velmarinth::media {

class FrameCapture;
class VideoDecoder;

class MirrorVideoChain {
public:
    struct Timings {
        // How long the decode thread waits on an empty queue before it
        // looks at its stop flag again.
        std::chrono::milliseconds waitSlice {50};
        // How long stop waits for the decode thread.
        std::chrono::milliseconds stopBound {3000};
    };

    // `holder` is the one owner of the latest mirror frame; both may be null
    // (the chain then only queues).
    MirrorVideoChain(std::shared_ptr<VideoDecoder> decoder, FrameCapture *holder);
    // Units go to `decode` instead of a VideoDecoder (tests, benchmarks);
    // `decodeState` is what `decode` uses and is kept alive with the thread.
    using DecodeFunction = std::function<void(const QByteArray &accessUnit)>;
    MirrorVideoChain(DecodeFunction decode, std::shared_ptr<void> decodeState, FrameCapture *holder);
    ~MirrorVideoChain();

    MirrorVideoChain(const MirrorVideoChain &) = delete;
    MirrorVideoChain &operator=(const MirrorVideoChain &) = delete;

    void setTimings(const Timings &timings) { m_timings = timings; }

    // Starts "video-decode". False when it runs already, or when an earlier
    // stop had to abandon it (its decoder may still be inside a call).
    bool start();
    // Stops it within the bound (see WorkerThread) and drops the units still
    // queued: they belong to a stream that is gone. False when the thread
    // had to be abandoned.
    bool stop();
    bool isRunning() const { return m_worker.isRunning(); }

    // The receiver's worker thread.
    void push(const QByteArray &accessUnit, bool isIDR);

    // A session's stream starts: units are taken again and frames handed on.
    void openStream();
    // The stream ended: queued units are dropped, late units and frames
    // discarded, and the decoder closed so the next stream starts clean.
    void closeStream();
    bool isStreamOpen() const { return m_streamOpen; }

    // Stores a decoded frame in the holder. False when the frame is dropped:
    // null, empty, or from a stream that has closed.
    bool handOff(const MirrorFramePtr &frame);

    const NalQueue &queue() const;
    VideoDecoder *decoder() const;

private:
    struct State;
    void init();

    std::shared_ptr<State> m_state;
    FrameCapture *m_holder = nullptr;
    Timings m_timings;
    bool m_streamOpen = true;
    bool m_abandoned = false;
    WorkerThread m_worker;
};

} // namespace velmarinth::media
