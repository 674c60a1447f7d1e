/*
 * Hands video units from a pushing thread to a popping one through a bounded deque. push evicts if
 * full, appends, then signals; waitPop sleeps until a unit arrives or its caller's flag clears.
 * Closing affects push alone, and both counters keep running through clear and open.
 */
#include "app/controller/NalQueue.h"

#include <algorithm>

namespace velmarinth {

void NalQueue::push(const QByteArray &data, bool isIDR)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_open) {
            ++m_discarded;
            return;
        }
        if (m_units.size() >= std::size_t(kMaxUnits)) {
            // With 60 units held as IDR, non-IDR, non-IDR and so on, the second goes, leaving 59
            // before the append restores 60.
            auto victim = std::find_if(m_units.begin(), m_units.end(), [](const QueuedNalUnit &u) { return !u.isIDR; });
            m_units.erase(victim == m_units.end() ? m_units.begin() : victim);
            ++m_dropped;
        }
        m_units.push_back({data, isIDR});
    }
    // Signalled after the lock's scope ends, so the woken thread need not block on a mutex still
    // held here.
    m_condition.notify_one();
}

std::optional<QueuedNalUnit> NalQueue::waitPop(const std::atomic<bool> &running, std::chrono::milliseconds slice)
{
    std::unique_lock lock(m_mutex);
    // Rechecking after each wait covers spurious wakes, and the slice bounds how long a cleared
    // flag goes unnoticed without wakeAll.
    while (m_units.empty() && running.load())
        m_condition.wait_for(lock, slice);
    if (!running.load())
        return std::nullopt;
    QueuedNalUnit unit = std::move(m_units.front());
    m_units.pop_front();
    return unit;
}

void NalQueue::clear(bool close)
{
    std::lock_guard lock(m_mutex);
    m_units.clear();
    // Without close the flag stays as it was: clearing a closed queue does not reopen it.
    if (close)
        m_open = false;
}

void NalQueue::open()
{
    std::lock_guard lock(m_mutex);
    m_open = true;
}

bool NalQueue::isOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_open;
}

void NalQueue::wakeAll()
{
    // Taking the mutex orders the wake after a waiter's check of the flag.
    { std::lock_guard lock(m_mutex); }
    m_condition.notify_all();
}

int NalQueue::size() const
{
    std::lock_guard lock(m_mutex);
    return int(m_units.size());
}

QList<QueuedNalUnit> NalQueue::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return QList<QueuedNalUnit>(m_units.begin(), m_units.end());
}

std::uint64_t NalQueue::droppedCount() const
{
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

std::uint64_t NalQueue::discardedCount() const
{
    std::lock_guard lock(m_mutex);
    return m_discarded;
}

} // namespace velmarinth
