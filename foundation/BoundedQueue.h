#pragma once
// A queue of bounded length between one producer thread and one consumer
// thread, so that a producer fed from the network never waits for a slow
// consumer and never grows memory without end.
//
// When full, a push first removes one queued entry, chosen by the drop rule
// (the oldest by default), then appends: the newest entry is always kept and
// the order of the others never changes. A closed queue discards what is
// pushed until it is opened again (a session that ended must not feed the
// next one).
//
// Threads: push on the producer, waitPop/tryPop on the consumer, everything
// else on any thread. One mutex guards the entries, the open flag and the
// counters; the consumer never runs its work under it. The condition is woken
// once per appended entry and for every waiter by wakeAll.

#include <QList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace velmarinth {

template <typename T>
class BoundedQueue {
public:
    using Entries = std::deque<T>;
    // Returns the entry a full queue gives up for a new one.
    using DropRule = std::function<typename Entries::const_iterator(const Entries &)>;

    explicit BoundedQueue(std::size_t capacity, DropRule rule = {})
        : m_capacity(capacity ? capacity : 1)
        , m_rule(std::move(rule))
    {
    }

    // Appends (applying the drop rule when full) and wakes one waiter. False
    // when the queue is closed and the entry was discarded.
    bool push(T value)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_open) {
                ++m_discarded;
                return false;
            }
            if (m_entries.size() >= m_capacity) {
                auto victim = m_rule ? m_rule(m_entries) : m_entries.cbegin();
                m_entries.erase(victim == m_entries.cend() ? m_entries.cbegin() : victim);
                ++m_dropped;
            }
            m_entries.push_back(std::move(value));
        }
        m_condition.notify_one();
        return true;
    }

    // The front entry. While the queue is empty and keepWaiting() is true,
    // waits at most `slice` at a time before asking again. Nothing once
    // keepWaiting() is false (entries still queued are left). keepWaiting runs
    // under the queue's mutex: it must not call the queue.
    template <typename KeepWaiting>
    std::optional<T> waitPop(KeepWaiting keepWaiting, std::chrono::milliseconds slice)
    {
        std::unique_lock lock(m_mutex);
        while (m_entries.empty() && keepWaiting())
            m_condition.wait_for(lock, slice);
        if (!keepWaiting())
            return std::nullopt;
        T value = std::move(m_entries.front());
        m_entries.pop_front();
        return value;
    }
    std::optional<T> waitPop(const std::atomic<bool> &running, std::chrono::milliseconds slice)
    {
        return waitPop([&running] { return running.load(); }, slice);
    }

    std::optional<T> tryPop()
    {
        std::lock_guard lock(m_mutex);
        if (m_entries.empty())
            return std::nullopt;
        T value = std::move(m_entries.front());
        m_entries.pop_front();
        return value;
    }

    // Drops every queued entry; with close, also discards whatever is pushed
    // until open().
    void clear(bool close = false)
    {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
        if (close)
            m_open = false;
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
    }
    bool isOpen() const
    {
        std::lock_guard lock(m_mutex);
        return m_open;
    }

    // Wakes every waiter (so that it asks keepWaiting() again at once).
    void wakeAll()
    {
        // Taking the mutex orders the wake after a waiter's check.
        { std::lock_guard lock(m_mutex); }
        m_condition.notify_all();
    }

    int size() const
    {
        std::lock_guard lock(m_mutex);
        return int(m_entries.size());
    }
    std::size_t capacity() const { return m_capacity; }
    QList<T> snapshot() const
    {
        std::lock_guard lock(m_mutex);
        return QList<T>(m_entries.begin(), m_entries.end());
    }
    // Entries removed by the drop rule, and entries discarded while closed.
    std::uint64_t droppedCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_dropped;
    }
    std::uint64_t discardedCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_discarded;
    }

private:
    const std::size_t m_capacity;
    const DropRule m_rule;
    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    Entries m_entries;
    bool m_open = true;
    std::uint64_t m_dropped = 0;
    std::uint64_t m_discarded = 0;
};

} // namespace velmarinth
