/*
 * Keeps a time-ordered list of pauses in which only the last can be open, marked by an end of -1.
 * beginPause and endPause test that last entry, so repeated calls change nothing.
 */
#include "recording/edit/PauseLedger.h"

#include <algorithm>

namespace velmarinth::recording {

void PauseLedger::beginPause(qint64 t)
{
    std::lock_guard lock(m_mutex);
    if (!m_intervals.isEmpty() && m_intervals.last().end == -1)
        return;
    m_intervals.append({t, -1});
}

void PauseLedger::endPause(qint64 t)
{
    std::lock_guard lock(m_mutex);
    if (m_intervals.isEmpty() || m_intervals.last().end != -1)
        return;
    Interval &open = m_intervals.last();
    // An end earlier than the start gives an empty pause, not a negative length.
    open.end = std::max(t, open.start);
}

bool PauseLedger::isPaused() const
{
    std::lock_guard lock(m_mutex);
    return !m_intervals.isEmpty() && m_intervals.last().end == -1;
}

qint64 PauseLedger::pausedBefore(qint64 t) const
{
    std::lock_guard lock(m_mutex);
    qint64 sum = 0;
    for (const Interval &i : m_intervals) {
        if (i.start >= t)
            continue;
        // With {100,150} and an open pause from 200, t = 260 gives 50 + 60 = 110, and t = 120
        // gives 20.
        const bool closedBefore = i.end != -1 && i.end < t;
        sum += closedBefore ? i.end - i.start : t - i.start;
    }
    return sum;
}

void PauseLedger::clear()
{
    std::lock_guard lock(m_mutex);
    m_intervals.clear();
}

QList<PauseLedger::Interval> PauseLedger::intervals() const
{
    std::lock_guard lock(m_mutex);
    // A deep copy: the caller's list shares nothing with the owner's.
    return QList<Interval>(m_intervals.cbegin(), m_intervals.cend());
}

} // namespace velmarinth::recording
