#pragma once
// The paused spans of one take, in the units of the clock its owner feeds it
// (milliseconds for the controller, the snapshot tracker and the overlay
// event log; 100-nanosecond ticks for the desktop capture source and its
// audio capture). Owners subtract pausedBefore(raw) from a raw clock reading
// to get take time, so every time base of a take is free of pauses.
//
// Threads: the owner's thread opens and closes pauses; any thread may ask
// isPaused and pausedBefore at the same time. Every operation holds the
// ledger's own mutex for its whole run.

#include <QList>
#include <QtGlobal>

#include <mutex>

namespace velmarinth::recording {

class PauseLedger {
public:
    struct Interval {
        qint64 start = 0;
        qint64 end = -1; // -1 while the pause is open

        bool operator==(const Interval &) const = default;
    };

    PauseLedger() = default;
    PauseLedger(const PauseLedger &) = delete;
    PauseLedger &operator=(const PauseLedger &) = delete;

    // Opens a pause at t unless one is open already.
    void beginPause(qint64 t);
    // Closes the open pause at max(t, its start); nothing when none is open.
    void endPause(qint64 t);
    bool isPaused() const;
    // Paused time before t: closed intervals ending before t count whole, an
    // open one or one that ends at or after t counts up to t.
    qint64 pausedBefore(qint64 t) const;
    // Forgets every interval (a new take on the same owner).
    void clear();
    // A copy of the intervals, oldest first.
    QList<Interval> intervals() const;

private:
    mutable std::mutex m_mutex;
    QList<Interval> m_intervals; // at most the last one is open
};

} // namespace velmarinth::recording
