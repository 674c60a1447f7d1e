/*
 * Writes one trace line stamped with the monotonic clock.
 */
#include "media/FrameTrace.h"

#include <ctime>

namespace velmarinth::media {

Q_LOGGING_CATEGORY(lcFrameTrace, "velmarinth.trace.frames", QtInfoMsg)

void writeFrameTrace(const char *event, std::uint64_t n)
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened to 64 bits before multiplying: 12 s and 5 ns give 12000000005.
    const qint64 ns = qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    qCDebug(lcFrameTrace).noquote().nospace() << event << ' ' << n << ' ' << ns;
}

} // namespace velmarinth::media
