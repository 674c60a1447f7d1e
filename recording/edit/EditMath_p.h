#pragma once
// Numeric helpers that several of the edit library's files share: the
// appliers and the texts that describe their effect must place times alike,
// and the composite's layers ease like its zoom.

#include "recording/edit/EditNumbers.h"

#include <algorithm>

namespace velmarinth::recording {

// A time placed on the take: not before 0, not after a known end, and
// never past the credible bound.
inline double onTake(double t, double duration)
{
    t = std::max(t, 0.0);
    if (duration > 0.0)
        t = std::min(t, duration);
    return std::min(t, kMaxEditSeconds);
}

// The cubic ease 3e² − 2e³ over [0, 1].
inline double smoothstep(double e)
{
    return e * e * (3.0 - 2.0 * e);
}

} // namespace velmarinth::recording
