/*
 * Turns the snapshot objects of a take into chapter lines in a single pass. buildVideoChapters
 * starts with a fixed Intro at 0, filters each snapshot by its stamp, maps it onto export time and
 * keeps it if it lies far enough behind the last chapter kept. chapterTitle then names it and
 * formatChapterTime prints its start. The functions share no state, and nothing is sorted, so the
 * snapshots have to arrive in time order.
 */
#include "recording/archive/VideoChapters.h"

#include "recording/archive/TextCut.h"

#include <QList>

#include <cmath>
#include <limits>

namespace velmarinth::recording {
namespace {

constexpr double kMinChapterGapSec = 10.0;
constexpr int kTitleMax = 60;
// Beyond this a time stamp (ms) or a time (s) is nonsense; keeping values
// below it keeps every conversion to an integer defined.
constexpr double kLargestTime = 1e15;

struct Chapter {
    double start = 0;
    QString title;
};

} // namespace

QString formatChapterTime(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        seconds = 0;
    seconds = qMin(seconds, kLargestTime);
    // Rounding comes before the split into parts, so 59.6 becomes 60 and prints as 1:00, not as
    // 0:60.
    const qint64 s = qint64(seconds + 0.5);
    const qint64 hours = s / 3600;
    const qint64 minutes = (s % 3600) / 60;
    const qint64 secs = s % 60;
    if (hours == 0)
        return QStringLiteral("%1:%2").arg(minutes).arg(secs, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3").arg(hours).arg(minutes, 2, 10, QLatin1Char('0')).arg(secs, 2, 10, QLatin1Char('0'));
}

QString chapterTitle(const QJsonObject &snapshot)
{
    const QString ocrTitle = snapshot.value(QStringLiteral("ocr_title")).toString().trimmed();
    if (!ocrTitle.isEmpty()) {
        const QString simplified = ocrTitle.simplified();
        // 59 units plus the ellipsis make 60; the cut gives 58 when it would split a surrogate
        // pair.
        if (simplified.size() > kTitleMax)
            return cutWithoutSplitting(simplified, kTitleMax - 1) + QChar(0x2026);
        return simplified;
    }
    const QJsonValue pin = snapshot.value(QStringLiteral("pin_number"));
    if (pin.isDouble()) {
        // The range is tested first because converting an out-of-range double to int is undefined.
        // A fraction is dropped: 3.7 gives "Pin 3".
        const double n = pin.toDouble();
        if (std::isfinite(n) && n >= double(std::numeric_limits<int>::min())
            && n <= double(std::numeric_limits<int>::max()))
            return QStringLiteral("Pin %1").arg(int(n));
    }
    const QString type = snapshot.value(QStringLiteral("annotation_type")).toString();
    if (type.isEmpty())
        return QStringLiteral("Highlight");
    return type.left(1).toUpper() + type.mid(1);
}

QString buildVideoChapters(const QJsonArray &snapshots, double startSec, double endSec, double speed,
                           double offsetSec)
{
    QList<Chapter> chapters {{0.0, QStringLiteral("Intro")}};
    const double divisor = (std::isfinite(speed) && speed > 0) ? speed : 1.0;
    for (const QJsonValue &value : snapshots) {
        if (!value.isObject())
            continue;
        const QJsonObject snapshot = value.toObject();
        // A missing or non-numeric stamp counts as time 0.
        double t = 0;
        const QJsonValue stamp = snapshot.value(QStringLiteral("timestamp_ms"));
        if (stamp.isDouble()) {
            const double ms = stamp.toDouble();
            // A stamp that is not a finite number in range says nothing
            // about where the snapshot lies.
            if (!std::isfinite(ms) || std::abs(ms) > kLargestTime)
                continue;
            t = ms / 1000.0;
        }
        if (t < startSec || (endSec > 0 && t > endSec))
            continue;
        // A stamp of 70 s with start 10, speed 2 and offset 5 lands at 35 s.
        const double mapped = (t - startSec) / divisor + offsetSec;
        // The gap is measured from the last chapter kept, Intro included: 8 s is dropped, 12 s is
        // kept, and the next one then needs at least 22 s.
        if (!std::isfinite(mapped) || mapped < chapters.last().start + kMinChapterGapSec)
            continue;
        chapters.append({mapped, chapterTitle(snapshot)});
    }
    if (chapters.size() <= 2)
        return {};
    QString text;
    for (const Chapter &c : chapters)
        text += QStringLiteral("%1 %2\n").arg(formatChapterTime(c.start), c.title);
    return text;
}

} // namespace velmarinth::recording
