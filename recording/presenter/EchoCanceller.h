#pragma once
// The presenter microphone's echo-cancel stage: removes from the microphone
// what the speakers play of the phone's audio. The controller feeds every
// decoded block of the phone's audio (feedPlayback) as the reference; the
// microphone chain runs its blocks through process. The engine is
// libspeexdsp's adaptive echo canceller (frames of frameSize samples, an echo
// path of filterLength samples).
//
// The reference is kept mono, at the stage's rate, in a bounded ring, and
// microphone frames are paired with it by time, not by arrival: a frame
// captured at time t is matched with the reference that was fed at
// t − delay + lead, where delay is the way from the decoder to the
// microphone (170 ms until measured on the running streams) and lead a
// margin: the paired reference runs a little ahead of the echo, so the echo
// lands after the reference's start and inside the filter's span. A
// reference fed later than the echo it caused cannot cancel it. Feed and
// capture times come from the monotonic clock; each stream's times are
// estimated from when its blocks arrived (StreamClock).
//
// process hands back as many samples as it is given, one frame later (a
// FrameFifo). Disabled, it leaves the samples alone and returns false.
//
// Threads: feedPlayback runs on the thread that delivers decoded audio,
// process where the microphone delivers its blocks, enable/disable/reset
// on the GUI thread; a mutex guards the engine, the ring and the clocks, the
// enabled flag is atomic.

#include <QByteArray>
#include <QMutex>
#include <QVector>
#include <QtGlobal>

#include <atomic>
#include <memory>

namespace velmarinth {

class EchoCanceller {
public:
    // The player's output latency the pairing assumes until the echo path
    // has been measured.
    static constexpr int kPlaybackLatencyMs = 170;
    // How much later than that the paired reference was fed: the echo may
    // arrive up to this much sooner than assumed and still be cancelled, and
    // up to the filter's length minus this much later.
    static constexpr int kReferenceLeadMs = 50;
    // The ring keeps this much of the reference.
    static constexpr int kReferenceRingMs = 3000;
    // Pairing moves the reference by a jump only when the times drift apart
    // by more than this, and have stayed apart for kRealignSettleMs of
    // microphone sound; smaller wobbles in delivery times are left alone.
    // Every jump makes the filter learn the room again, and the estimates
    // move in many small steps while a late start or a backlog settles:
    // one jump to where they settled beats a jump for every step.
    static constexpr int kRealignToleranceMs = 10;
    static constexpr int kRealignSettleMs = 100;
    // How often the echo path's delay is measured, in microphone time.
    static constexpr int kEstimateEveryMs = 500;

    EchoCanceller(int sampleRate, int frameSize, int filterLength);
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller &) = delete;
    EchoCanceller &operator=(const EchoCanceller &) = delete;

    void enable();
    void disable();
    bool isEnabled() const { return m_enabled.load(); }
    // The engine could be set up (false only when libspeexdsp refused the
    // configuration; then process passes everything through).
    bool isActive() const;

    int sampleRate() const { return m_sampleRate; }
    int frameSize() const { return m_frameSize; }
    int filterLength() const { return m_filterLength; }
    // The delay the pairing uses now: kPlaybackLatencyMs until the echo
    // path has been measured (see EchoDelayEstimator), then the measured
    // one (at least kReferenceLeadMs: the paired reference is never one fed
    // after the capture). A desktop sound server puts a few hundred
    // milliseconds between the decoder and the speakers, different on
    // every machine, so no fixed figure fits.
    int delaySamples() const;
    int playbackLatencyMs() const { return m_latencyMs.load(); }

    // The playback reference: interleaved float samples with `channels`
    // channels (at least 1) at `sampleRate` (0: the stage's rate), fed now.
    void feedPlayback(const QByteArray &pcm, int channels, int sampleRate = 0);
    // The same with the feed time given (CLOCK_MONOTONIC nanoseconds).
    void feedPlayback(const float *interleaved, qsizetype frames, int channels, int sampleRate, qint64 feedTimeNs);

    // One microphone block, mono at the stage's rate, in place; its last
    // sample was captured just now. Returns whether the stage is enabled.
    bool process(float *samples, int count);
    // The same with the capture time of the block's last sample given.
    bool process(float *samples, int count, qint64 captureEndNs);

    // Clears the filter, the reference and the pairing.
    void reset();

    // For diagnostics and tests.
    qint64 referenceSamplesFed() const;
    // The newest `count` samples of the reference ring (fewer when it holds fewer).
    QVector<float> latestReference(int count) const;
    // Times the echo path's delay was measured and confirmed since the
    // last reset.
    int pathMeasurements() const;
    // Times the pairing had to jump since the last reset.
    int realignments() const;
    // Microphone frames for which the paired reference was not there (yet):
    // cancelled against silence.
    qint64 framesWithoutReference() const;

    // CLOCK_MONOTONIC in nanoseconds.
    static qint64 nowNs();

private:
    struct Engine;
    void resetLocked();
    void cancelFrame(float *frame, qint64 frameIndex);
    void measureDelay(const float *frame, qint64 frameIndex);

    const int m_sampleRate;
    const int m_frameSize;
    const int m_filterLength;
    std::atomic<int> m_latencyMs {kPlaybackLatencyMs};
    std::atomic<bool> m_enabled {true};

    mutable QMutex m_mutex;
    std::unique_ptr<Engine> m_engine;
};

} // namespace velmarinth
