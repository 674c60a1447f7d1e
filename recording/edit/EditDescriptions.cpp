// Short texts for applied edit operations. Times and numbers are worked out
// the way the appliers clamp them, so the text says what happened.

#include "recording/edit/EditDescriptions.h"

#include "recording/edit/EditApplier.h"
#include "recording/edit/EditMath_p.h"
#include "recording/edit/EditNumbers.h"
#include "recording/edit/EditReplyReader.h"

#include <QObject>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace velmarinth::recording {
namespace {

// Turns a list of edit operations into one line of translated phrases joined by middle dots.
// describeEditOps skips operations that were not applied or are not finite, and describeOne
// chooses a phrase by target for each of the others. Times pass through onTake and then
// formatClockTime, and banner text is shortened by elideEditText. Nothing is modified; the project
// is read only to find the real end of a camera span, so it has to be the project as it stands
// after applying.
QString general(double value, int digits)
{
    return QString::number(value, 'g', digits);
}

QString placeName(const QString &code)
{
    if (code == QLatin1String("tl"))
        return QObject::tr("top left");
    if (code == QLatin1String("tc"))
        return QObject::tr("top centre");
    if (code == QLatin1String("tr"))
        return QObject::tr("top right");
    if (code == QLatin1String("ml"))
        return QObject::tr("mid left");
    if (code == QLatin1String("cc"))
        return QObject::tr("centre");
    if (code == QLatin1String("mr"))
        return QObject::tr("mid right");
    if (code == QLatin1String("bl"))
        return QObject::tr("bottom left");
    if (code == QLatin1String("bc"))
        return QObject::tr("bottom centre");
    if (code == QLatin1String("br"))
        return QObject::tr("bottom right");
    // An unknown code is shown as it is, so the sentence never has a gap.
    return code;
}

int percent(double gain)
{
    // The clamp keeps the gain non-negative, so adding 0.5 before the cast rounds to nearest:
    // 0.756 gives 76, and 3.0 gives 200.
    return int(std::clamp(gain, 0.0, 2.0) * 100.0 + 0.5);
}

// Expects a finite operation and a duration of 0 when the length is unknown; describeEditOps
// ensures both. The project may be null.
QString describeOne(const EditOp &op, double duration, const SmartProject *project)
{
    const double j = onTake(op.atSec, duration);
    // An end at or before the start counts as missing and becomes start plus 3 s: start 10 with
    // end 8 is described as ending at 13, before onTake is applied.
    const double k = onTake(op.endSec > j ? op.endSec : j + 3.0, duration);
    const QString from = formatClockTime(j);
    const QString to = formatClockTime(k);
    const bool on = op.value != 0.0;
    const bool hidden = op.str == QLatin1String("hidden");

    switch (editTargetOf(op.target)) {
    case EditTarget::ZoomAdd:
        // A level of 1 or less means none was given and reads as 2×. ZoomLevel below differs:
        // there 0.5 is raised to 1×.
        return QObject::tr("Zoomed %1× at %2–%3")
            .arg(general(op.value > 1.0 ? std::min(op.value, kMaxZoomLevel) : 2.0, 6), from, to);
    case EditTarget::BlurAdd:
        // A missing rectangle, or one with a side of 0.0001 or less, is described as a blur of the
        // whole frame.
        if (op.hasRect && op.rect.w > 0.0001 && op.rect.h > 0.0001)
            return QObject::tr("Blurred a region %1–%2").arg(from, to);
        return QObject::tr("Blurred the whole frame %1–%2").arg(from, to);
    case EditTarget::ZoomExtendMs:
        return QObject::tr("Extended the zoom by %1s").arg(general(op.value / 1000.0, 2));
    case EditTarget::ZoomLevel:
        return QObject::tr("Zoom set to %1×").arg(general(std::clamp(op.value, 1.0, kMaxZoomLevel), 6));
    case EditTarget::CursorSize:
        return QObject::tr("Cursor size set to %1×").arg(general(std::clamp(op.value, 0.5, kMaxCursorSize), 6));
    case EditTarget::BackgroundEnabled:
        return on ? QObject::tr("Background on") : QObject::tr("Background off");
    case EditTarget::BackgroundImage:
        return op.str.isEmpty() ? QObject::tr("Wallpaper cleared") : QObject::tr("Wallpaper set");
    case EditTarget::AudioSystemMuted:
        return on ? QObject::tr("Muted system audio") : QObject::tr("Unmuted system audio");
    case EditTarget::AudioMicMuted:
        return on ? QObject::tr("Muted the mic") : QObject::tr("Unmuted the mic");
    case EditTarget::CameraSize:
        return QObject::tr("Webcam resized");
    case EditTarget::CameraRound:
        return op.value <= 0.000001 ? QObject::tr("Webcam made square") : QObject::tr("Webcam shape rounded");
    case EditTarget::TextAdd: {
        double start = j;
        double end = k;
        // A banner is described as at least 1 s long. The end is moved out first; if onTake holds
        // it back at the end of the take, the start moves back instead. With the end held at 60, a
        // start of 59.7 becomes 59. The lower bound of 0 covers an end below 1 s.
        if (end - start < 1.0) {
            end = onTake(start + 1.0, duration);
            start = std::max(end - 1.0, 0.0);
        }
        // All three texts go in through a single arg call, so a "%2" typed in the banner text
        // stays literal; chained calls would replace it.
        return QObject::tr("Added banner \"%1\" %2–%3")
            .arg(elideEditText(op.str.simplified(), 24), formatClockTime(start), formatClockTime(end));
    }
    case EditTarget::TextRemove:
        // A negative time stands for all banners; zoom and blur removal use the same convention.
        if (op.atSec < 0.0)
            return QObject::tr("Removed all banners");
        return QObject::tr("Removed the banner at %1").arg(from);
    case EditTarget::TrimStart:
    case EditTarget::TrimEnd: {
        // The trim point comes from atSec, or from value when atSec is negative.
        const double t = onTake(op.atSec >= 0.0 ? op.atSec : op.value, duration);
        if (editTargetOf(op.target) == EditTarget::TrimStart)
            return QObject::tr("Trimmed the start to %1").arg(formatClockTime(t));
        return QObject::tr("Trimmed the end to %1").arg(formatClockTime(t));
    }
    case EditTarget::CameraSpanAdd: {
        // The shared end k is not used here, because a hidden span without an end lasts 4 s rather
        // than 3.
        double end = onTake(op.endSec > j ? op.endSec : j + (hidden ? 4.0 : 3.0), duration);
        // Show where the applier really ended the span (cut at a webcam
        // file's end or at the next span).
        if (project) {
            const qint64 startMs = msFromEditSeconds(j);
            for (const CameraSpan &s : project->camera.spans) {
                // The span is recognised by its start in whole milliseconds and its mode. Without
                // a project or a match, the end worked out above stays.
                if (s.start == startMs && s.mode == op.str) {
                    end = double(s.end) / 1000.0;
                    break;
                }
            }
        }
        if (hidden)
            return QObject::tr("Camera off %1–%2").arg(from, formatClockTime(end));
        return QObject::tr("Camera featured %1–%2").arg(from, formatClockTime(end));
    }
    case EditTarget::CameraSpanRemove:
        if (op.atSec >= 0.0)
            return QObject::tr("Removed the camera moment at %1").arg(from);
        return hidden ? QObject::tr("Camera shown again") : QObject::tr("Removed the camera moments");
    case EditTarget::CameraEnabled:
        return on ? QObject::tr("Camera turned on") : QObject::tr("Camera turned off");
    case EditTarget::CameraLayout:
        return QObject::tr("Camera moved to the %1").arg(placeName(op.str));
    case EditTarget::IphoneSpanAdd: {
        // Same default lengths as for the camera, but the end is not looked up in the project.
        const QString end = formatClockTime(onTake(op.endSec > j ? op.endSec : j + (hidden ? 4.0 : 3.0), duration));
        if (hidden)
            return QObject::tr("iPhone hidden %1–%2").arg(from, end);
        return QObject::tr("iPhone featured %1–%2").arg(from, end);
    }
    case EditTarget::IphoneSpanRemove:
        if (op.atSec >= 0.0)
            return QObject::tr("Removed the iPhone moment at %1").arg(from);
        return hidden ? QObject::tr("iPhone shown again") : QObject::tr("Removed the iPhone moments");
    case EditTarget::IphoneEnabled:
        return on ? QObject::tr("iPhone layer on") : QObject::tr("iPhone layer off");
    case EditTarget::IphoneSize:
        return QObject::tr("iPhone resized");
    case EditTarget::IphoneFrame:
        return on ? QObject::tr("Device frame on") : QObject::tr("Device frame off");
    case EditTarget::IphonePosition:
        return QObject::tr("iPhone moved to the %1").arg(placeName(op.str));
    case EditTarget::BackgroundStyle:
        return QObject::tr("Background style set to %1").arg(op.str);
    case EditTarget::BackgroundColor:
        return QObject::tr("Background colour set to %1").arg(op.str);
    case EditTarget::BackgroundColor2:
        return QObject::tr("Background gradient end set to %1").arg(op.str);
    case EditTarget::CursorStyle:
        return QObject::tr("Pointer style set to %1").arg(op.str);
    case EditTarget::CursorColor:
        return QObject::tr("Cursor colour set to %1").arg(op.str);
    case EditTarget::CaptionsEnabled:
        return on ? QObject::tr("Captions on") : QObject::tr("Captions off");
    case EditTarget::AudioMicGain:
        return QObject::tr("Mic volume set to %1%").arg(percent(op.value));
    case EditTarget::AudioSystemGain:
        return QObject::tr("System volume set to %1%").arg(percent(op.value));
    case EditTarget::ZoomRemove:
        if (op.atSec < 0.0)
            return QObject::tr("Removed all zooms");
        return QObject::tr("Removed the zoom at %1").arg(from);
    case EditTarget::BlurRemove:
        if (op.atSec < 0.0)
            return QObject::tr("Removed all blurs");
        return QObject::tr("Removed the blur at %1").arg(from);
    // Yields an empty text, which describeEditOps leaves out of the line.
    case EditTarget::Unknown:
        break;
    }
    return QString();
}

} // namespace

QString formatClockTime(double t)
{
    if (!std::isfinite(t))
        t = 0.0;
    // Adding 0.5 before truncating rounds to the nearest second for times from zero up, so 65.5
    // becomes "1:06". The clamp keeps the value within the range of qint64, where the cast is
    // defined. Minutes are not split into hours: 3725 gives "62:05".
    const double whole = std::trunc(std::clamp(t, -1e15, 1e15) + 0.5);
    const qint64 s = qint64(whole);
    const qint64 magnitude = s < 0 ? -s : s;
    return QStringLiteral("%1%2:%3")
        .arg(s < 0 ? QStringLiteral("-") : QString())
        .arg(magnitude / 60)
        .arg(magnitude % 60, 2, 10, QLatin1Char('0'));
}

QString elideEditText(const QString &text, int maxUnits)
{
    // A limit below 1 turns shortening off and returns the whole text.
    if (maxUnits < 1 || text.size() <= maxUnits)
        return text;
    // One unit is reserved for the ellipsis, so a limit of 24 keeps at most 23. If the cut would
    // fall inside a surrogate pair, its first half is dropped too, since half a pair is not a
    // valid character.
    qsizetype keep = maxUnits - 1;
    if (keep > 0 && text.at(keep - 1).isHighSurrogate())
        --keep;
    return text.left(keep) + QChar(0x2026);
}

QString describeEditOps(const std::vector<EditOp> &ops, const std::vector<bool> &applied, double duration,
                        const SmartProject *project)
{
    // An unknown, negative or non-finite length becomes 0, the single value for "unknown" used
    // below.
    const double dur = std::isfinite(duration) && duration > 0.0 ? duration : 0.0;
    QStringList parts;
    for (size_t i = 0; i < ops.size(); ++i) {
        // An operation without a flag counts as applied, so an empty list of flags describes them
        // all.
        if (i < applied.size() && !applied[i])
            continue;
        if (!editOpIsFinite(ops[i]))
            continue; // such an op never takes effect
        const QString text = describeOne(ops[i], dur, project);
        if (!text.isEmpty())
            parts.append(text);
    }
    return parts.join(QStringLiteral(" \u00B7 "));
}

} // namespace velmarinth::recording
