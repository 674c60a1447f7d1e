#pragma once
// Where on the monotonic clock a sample of a continuous audio stream
// belongs, estimated from the times its blocks were delivered. A block is
// never delivered before its samples exist, but often after (a busy thread,
// a network burst): each delivery says "sample p belonged to a time no later
// than t", and the tightest of those statements wins. The estimate may move
// later only slowly (100 ppm, to follow a sound card's clock drifting
// against the system's), and starts afresh when deliveries stay so late that
// the stream must have stopped in between. One late delivery is not enough:
// a thread that was busy for a moment delivers its backlog late and then
// catches up, and the stream never paused.
//
// Not thread-safe: its owner serialises the calls.

#include <QtGlobal>

namespace velmarinth {

class StreamClock {
public:
    // Deliveries later than the estimate by more than this, for at least
    // kRestartConfirmNs, mean the stream paused (or lost samples): the
    // clock starts again from the least late of them.
    static constexpr qint64 kRestartNs = 200'000'000;
    static constexpr qint64 kRestartConfirmNs = 300'000'000;
    // How fast the estimate may move later: 100 microseconds per second.
    static constexpr double kDriftPerNs = 1e-4;

    explicit StreamClock(int sampleRate);

    void reset();
    bool isValid() const { return m_valid; }
    // Times the estimate started afresh since the last reset.
    int restarts() const { return m_restarts; }

    // Sample `position` (counted from the stream's start) existed by `timeNs`.
    void observe(qint64 position, qint64 timeNs);

    qint64 timeOf(qint64 position) const;
    // The position whose time is `timeNs` (rounded down).
    qint64 positionAt(qint64 timeNs) const;

private:
    qint64 durationNs(qint64 samples) const;

    int m_rate;
    bool m_valid = false;
    // Time of position 0.
    qint64 m_originNs = 0;
    qint64 m_lastObservationNs = 0;
    int m_restarts = 0;
    // A run of deliveries later than kRestartNs: since when, and the
    // least lateness among them (0: none pending).
    qint64 m_lateSinceNs = 0;
    qint64 m_leastLateNs = 0;
};

} // namespace velmarinth
