#include "recording/edit/PauseLedger.h"

#include <algorithm>

namespace velmarinth::recording {

void PauseLedger::beginPause(qint64 t)
{
    std::lock_guard lock(mutex_);
    if (!intervals_.isEmpty() && intervals_.last().end == -1)
        return;
    intervals_.append({t, -1});
}

void PauseLedger::endPause(qint64 t)
{
    std::lock_guard lock(mutex_);
    if (intervals_.isEmpty() || intervals_.last().end != -1)
        return;
    Interval &open = intervals_.last();
    open.end = std::max(t, open.start);
}

bool PauseLedger::isPaused() const
{
    std::lock_guard lock(mutex_);
    return !intervals_.isEmpty() && intervals_.last().end == -1;
}

qint64 PauseLedger::pausedBefore(qint64 t) const
{
    std::lock_guard lock(mutex_);
    qint64 sum = 0;
    for (const Interval &i : intervals_) {
        if (i.start >= t)
            continue;
        const bool closedBefore = i.end != -1 && i.end < t;
        sum += closedBefore ? i.end - i.start : t - i.start;
    }
    return sum;
}

void PauseLedger::clear()
{
    std::lock_guard lock(mutex_);
    intervals_.clear();
}

QList<PauseLedger::Interval> PauseLedger::intervals() const
{
    std::lock_guard lock(mutex_);
    // A deep copy: the caller's list shares nothing with the owner's.
    return QList<Interval>(intervals_.cbegin(), intervals_.cend());
}

} // namespace velmarinth::recording
