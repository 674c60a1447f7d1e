#pragma once
// A developer trace of the mirror road, for measuring the whole program from
// outside: with the debug category "velmarinth.trace.frames" switched on
// (QT_LOGGING_RULES="velmarinth.trace.frames.debug=true"), the log gets one
// line per event,
//
//   unit <n> <ns>    the receiver handed on its n-th access unit
//   frame <n> <ns>   the live view received its n-th frame
//   paint <n> <ns>   the n-th frame was drawn (painted or presented) by the
//                    live view, or by the console's iPhone bay
//
// with n counted from 1 since the process started and ns the monotonic
// clock (CLOCK_MONOTONIC) in nanoseconds, comparable across processes on
// the machine. Off (the default), an event costs one check of the category.
//
// Threads: any; the log handler serialises the lines.

#include <QLoggingCategory>

#include <cstdint>

namespace velmarinth::media {

Q_DECLARE_LOGGING_CATEGORY(lcFrameTrace)

// Writes one trace line; call only when lcFrameTrace().isDebugEnabled().
void writeFrameTrace(const char *event, std::uint64_t n);

inline void traceFrameEvent(const char *event, std::uint64_t n)
{
    if (lcFrameTrace().isDebugEnabled())
        writeFrameTrace(event, n);
}

} // namespace velmarinth::media
