#include "gui/stagekit/ClockText.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace velmarinth {

namespace {

// Counts beyond this are shown as this: a time read from a file may be far
// beyond any integer type, and converting such a double is undefined.
constexpr double kLargestCount = 1e15;

// Whole units of value (truncated), 0 below one unit or for a non-number.
// A millionth of a unit is added first so that a time such as 2.3 s, which
// is stored a hair below 2.3, still reads 2.3 and not 2.2.
double wholeUnits(double value)
{
    if (!std::isfinite(value) && !(value > 0))
        return 0;
    if (!(value >= 1))
        return 0;
    return std::min(std::floor(value + 1e-6), kLargestCount);
}

// Far beyond any recording, and well inside the range of a 64-bit count of
// seconds, so that rounding never overflows.
constexpr double kLongestClockSec = 1000.0 * 365.25 * 24 * 3600;

} // namespace

QString clockText(double seconds)
{
    if (!std::isfinite(seconds))
        return {};
    const double bounded = std::clamp(seconds, 0.0, kLongestClockSec);
    const auto whole = static_cast<qint64>(std::floor(bounded + 0.5));
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

QString formatClock(double seconds)
{
    const double s = wholeUnits(seconds);
    const double secs = std::fmod(s, 60.0);
    const double minutes = (s - secs) / 60.0;
    return QStringLiteral("%1:%2").arg(minutes, 0, 'f', 0).arg(int(secs), 2, 10, QLatin1Char('0'));
}

QString formatClockTenths(double seconds)
{
    const double t = wholeUnits(std::isfinite(seconds) ? seconds * 10.0 : seconds);
    const double tenths = std::fmod(t, 10.0);
    const double wholeSeconds = (t - tenths) / 10.0;
    const double secs = std::fmod(wholeSeconds, 60.0);
    const double minutes = (wholeSeconds - secs) / 60.0;
    return QStringLiteral("%1:%2.%3")
        .arg(minutes, 0, 'f', 0)
        .arg(int(secs), 2, 10, QLatin1Char('0'))
        .arg(int(tenths));
}

QFont monoFont(const QFont &base, int pixelSize)
{
    QFont font(base);
    font.setFamilies({QStringLiteral("SF Mono"), QStringLiteral("Menlo"), QStringLiteral("Monaco"),
                      QStringLiteral("monospace")});
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(pixelSize);
    return font;
}

} // namespace velmarinth
