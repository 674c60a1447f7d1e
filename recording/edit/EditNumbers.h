#pragma once
// Bounds and conversions the edit language puts on numbers from typed
// commands and AI replies before they reach a project: times are bounded
// before they become milliseconds, conversions to integers saturate, and
// magnifications have a sane maximum. Header-only, stateless.

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmarinth::recording {

// An edit time later than ten days into a take is not credible; times are
// clamped there before they become milliseconds.
inline constexpr double kMaxEditSeconds = 10.0 * 24.0 * 3600.0;
// Largest zoom magnification an edit may set (the level slider stops at 4).
inline constexpr double kMaxZoomLevel = 16.0;
// Largest cursor scale an edit may set (the size slider stops at 2.5).
inline constexpr double kMaxCursorSize = 10.0;

// Milliseconds as a whole number, truncated toward zero and saturated to
// ±9.2e18; not-a-number gives 0.
inline qint64 saturatedMs(double ms)
{
    constexpr double edge = 9.2e18;
    if (std::isnan(ms))
        return 0;
    if (ms >= edge)
        return qint64(edge);
    if (ms <= -edge)
        return -qint64(edge);
    return qint64(ms);
}

// Seconds on the take timeline to milliseconds (truncated toward zero),
// after bounding the seconds to ±kMaxEditSeconds.
inline qint64 msFromEditSeconds(double seconds)
{
    if (std::isnan(seconds))
        return 0;
    return saturatedMs(std::clamp(seconds, -kMaxEditSeconds, kMaxEditSeconds) * 1000.0);
}

} // namespace velmarinth::recording
