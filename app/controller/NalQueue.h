#pragma once
// The short queue of H.264 access units between the mirroring receiver and
// the "video-decode" thread, so that the receiver never waits for decoding.
//
// It holds at most kMaxUnits entries. When full, appending first removes the
// oldest unit that is not an IDR unit (the oldest unit when all are IDR):
// a decoder can always resume from an IDR unit, so those are kept. The new
// unit is always accepted and the order of the others never changes.
//
// A closed queue discards what is pushed: the controller closes it when a
// mirroring session ends, so that a unit still on its way from the ended
// stream cannot reach the decoder of the next one, and opens it again when
// the next session's keys arrive.
//
// Threads: push runs on the receiver's worker thread, waitPop on the decode
// thread, everything else on any thread. One mutex guards the deque, the
// open flag and the counters; the condition is woken once per appended unit
// and for everyone by wakeAll. The decoder never runs under the mutex.

#include <QByteArray>
#include <QList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace velmarinth {

// One entry of the queue: an Annex-B access unit exactly as the receiver
// emitted it, and whether it carries an IDR picture.
struct QueuedNalUnit {
    QByteArray data;
    bool isIDR = false;
};

class NalQueue {
public:
    static constexpr int kMaxUnits = 60;

    // Appends the unit (applying the drop rule) and wakes one waiter.
    void push(const QByteArray &data, bool isIDR);

    // The front unit. While the queue is empty and `running` is set, waits
    // on the condition for at most `slice` at a time. Nothing when `running`
    // is found clear (units still queued are left).
    std::optional<QueuedNalUnit> waitPop(const std::atomic<bool> &running, std::chrono::milliseconds slice);

    // Drops every queued unit. With close, also discards whatever is pushed
    // until open() is called.
    void clear(bool close = false);
    void open();
    bool isOpen() const;

    // Wakes every waiter (shutdown).
    void wakeAll();

    int size() const;
    QList<QueuedNalUnit> snapshot() const;
    // Units removed by the drop rule, and units discarded while closed.
    std::uint64_t droppedCount() const;
    std::uint64_t discardedCount() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<QueuedNalUnit> m_units;
    bool m_open = true;
    std::uint64_t m_dropped = 0;
    std::uint64_t m_discarded = 0;
};

} // namespace velmarinth
