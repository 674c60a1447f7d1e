#pragma once
// Time read through a function, so that tests can drive every clock that
// decides something (take clocks, connection watchdogs).

#include <QtGlobal>

#include <functional>

namespace velmarinth {

// Milliseconds from an arbitrary, fixed origin; never goes backwards.
using MonotonicClock = std::function<qint64()>;

// The process's steady clock.
MonotonicClock steadyClock();

} // namespace velmarinth
