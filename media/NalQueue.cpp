/*
 * Picks the access unit a full queue gives up, searching from its front.
 */
#include "media/NalQueue.h"

#include <algorithm>

namespace velmarinth {

NalQueue::NalQueue()
    : BoundedQueue(kMaxUnits, [](const Entries &units) {
        return std::find_if(units.cbegin(), units.cend(), [](const QueuedNalUnit &u) { return !u.isIDR; });
    })
{
}

} // namespace velmarinth
