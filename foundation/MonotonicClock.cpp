/*
 * Every returned closure reads one shared timer, started by the first reading, so their values are
 * comparable.
 */
#include "foundation/MonotonicClock.h"

#include <QElapsedTimer>

namespace velmarinth {

MonotonicClock steadyClock()
{
    return [] {
        static const QElapsedTimer origin = [] {
            QElapsedTimer t;
            t.start();
            return t;
        }();
        return origin.elapsed();
    };
}

} // namespace velmarinth
