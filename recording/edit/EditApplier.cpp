// The one place where edit operations take effect. Readers and parsers only
// decide which operations arrive here; each target's effect is below.

#include "recording/edit/EditApplier.h"

#include "recording/edit/EditMath_p.h"
#include "recording/edit/EditReplyReader.h"
#include "recording/edit/SmartComposite.h"

#include <algorithm>
#include <cmath>

namespace velmarinth::recording {
namespace {

// Zooms, blurs and banners shorter than this are refused; camera and iPhone spans have the longer
// minimum below.
constexpr double kMinAddedRange = 0.05; // seconds
constexpr double kMinSpanLength = 0.5;  // seconds
// Spans are stored in whole milliseconds but compared in seconds, so a start that equals a stored
// edge may differ by a rounding error. The two tolerances absorb that.
constexpr double kSpanEpsilon = 1e-9;   // seconds
constexpr double kFileEpsilon = 1e-6;   // milliseconds

// The take's length when known (finite and positive), else 0.
double knownDuration(double duration)
{
    // Zero stands for an unknown length from here on, so callers test for more than 0 before they
    // limit anything to the take.
    return std::isfinite(duration) && duration > 0.0 ? duration : 0.0;
}

struct Range {
    double start = 0.0;
    double end = 0.0;
};

// The range an op adds: from atSec (-1 = the start) to endSec, or for
// `defaultLength` seconds when endSec is not after the start.
Range addedRange(const EditOp &op, double duration, double defaultLength)
{
    Range r;
    r.start = onTake(op.atSec, duration);
    // For a long enough take, atSec 10 without an end and a default of 3 gives 10..13, while
    // endSec 12 gives 10..12. The end is compared with the start after it was fitted to the take,
    // not with the raw atSec.
    r.end = onTake(op.endSec > r.start ? op.endSec : r.start + defaultLength, duration);
    return r;
}

// The window an op removes from: everything when atSec < 0, else
// [atSec, endSec] (a single instant when endSec is not after atSec),
// inclusive at both edges.
struct Removal {
    bool all = false;
    double from = 0.0;
    double to = 0.0;

    // Touching is enough: the instant 5..5 covers an item that runs 3..5 as well as one that runs
    // 5..8.
    bool covers(double start, double end) const { return all || (to >= start && from <= end); }
};

Removal removalWindow(const EditOp &op, double duration)
{
    Removal r;
    // A negative atSec means the opposite of what it means for an addition: there it is the start
    // of the take, here it is no limit at all.
    if (op.atSec < 0.0) {
        r.all = true;
        return r;
    }
    r.from = onTake(op.atSec, duration);
    r.to = op.endSec > r.from ? onTake(op.endSec, duration) : r.from;
    return r;
}

template<typename T, typename Pred>
bool removeWhere(QList<T> &list, Pred pred)
{
    // Comparing sizes makes a removal that matches nothing report false, so it is not counted as
    // applied.
    const qsizetype before = list.size();
    list.removeIf(pred);
    return list.size() < before;
}

bool switchedOn(double value)
{
    return value != 0.0;
}

// Adds a "hidden" or "focus" moment to a layer's spans: not inside another
// one, not outside the footage, and ending where the next one begins.
bool addSpan(QList<CameraSpan> &spans, const EditOp &op, double duration, const QList<CameraSegmentFile> *footage)
{
    const bool hidden = op.str == QLatin1String("hidden");
    if (!hidden && op.str != QLatin1String("focus"))
        return false;
    // A hidden moment without an end lasts 4 seconds, a focus moment 3.
    const Range r = addedRange(op, duration, hidden ? 4.0 : 3.0);
    const double start = r.start;
    double end = r.end;

    for (const CameraSpan &s : std::as_const(spans)) {
        // The end is exclusive, so with a span at 2000..4000 ms a new one may start at 4.0 s but
        // not at 3.9 s.
        if (start >= double(s.start) / 1000.0 - kSpanEpsilon && start < double(s.end) / 1000.0)
            return false;
    }

    // The iPhone layer passes no footage and an empty list has no files to check, so in both cases
    // only the take and the other spans limit the new one.
    if (footage && !footage->isEmpty()) {
        const double startMs = start * 1000.0;
        const CameraSegmentFile *file = nullptr;
        // Walking back from the end finds the latest file that begins at or before the span,
        // provided the list is ordered by offset.
        for (qsizetype i = footage->size() - 1; i >= 0; --i) {
            if (double(footage->at(i).offsetMs) - kFileEpsilon <= startMs) {
                file = &footage->at(i);
                break;
            }
        }
        if (!file)
            return false; // before the first webcam file
        // An endMs of 0 or less sets no limit. Otherwise a start in the gap after the file is
        // refused, and a span that begins within the file is cut where it stops.
        if (file->endMs > 0) {
            if (startMs >= double(file->endMs) - kFileEpsilon)
                return false; // after that file stopped
            end = std::min(end, double(file->endMs) / 1000.0);
        }
    }

    // Each pass can only pull the end closer, so the nearest following span wins whatever the list
    // order: a new 2..6 s span with others at 5 s and 4 s ends at 4 s.
    for (const CameraSpan &s : std::as_const(spans)) {
        const double spanStart = double(s.start) / 1000.0;
        if (spanStart >= start - kSpanEpsilon && spanStart < end)
            end = spanStart;
    }
    // Tested after every cut, because a span that was long enough as requested may have been
    // shortened by the footage or by its neighbour.
    if (end - start < kMinSpanLength)
        return false;

    CameraSpan span;
    span.start = msFromEditSeconds(start);
    span.end = msFromEditSeconds(end);
    span.mode = op.str;
    span.layout.clear();
    span.easeMs = 300;
    spans.append(span);
    return true;
}

bool removeSpans(QList<CameraSpan> &spans, const EditOp &op, double duration)
{
    const Removal window = removalWindow(op, duration);
    return removeWhere(spans, [&](const CameraSpan &s) {
        // An op without a mode removes hidden and focus moments alike.
        return (op.str.isEmpty() || s.mode == op.str)
            && window.covers(double(s.start) / 1000.0, double(s.end) / 1000.0);
    });
}

bool isPlaceCode(const QString &text)
{
    int code = 0;
    return parseLayoutCode(text, &code);
}

// Applies one op and tells whether it took effect. Refusals return before anything in the project
// is written, so a false result leaves it as it was. A setting written with the value it already
// had still counts as an effect.
bool applyOne(SmartProject &p, const EditOp &op, int selectedZoom)
{
    const double duration = knownDuration(p.duration);
    QList<ZoomSegment> &zooms = p.zoom.segments;
    // Checked for each op against the list as earlier ops left it, so a removal earlier in the
    // same batch can put the index out of range.
    const bool zoomSelected = selectedZoom >= 0 && selectedZoom < zooms.size();

    switch (editTargetOf(op.target)) {
    case EditTarget::ZoomAdd: {
        const Range r = addedRange(op, duration, 3.0);
        if (r.end - r.start < kMinAddedRange)
            return false;
        ZoomSegment z;
        z.startMs = msFromEditSeconds(r.start);
        z.endMs = msFromEditSeconds(r.end);
        // For a zoom, rect.x and rect.y are the centre of the view, not a corner, and the rect's
        // width and height are not used. Without a rect the zoom goes to the middle of the frame.
        z.cx = op.hasRect ? std::clamp(op.rect.x, 0.0, 1.0) : 0.5;
        z.cy = op.hasRect ? std::clamp(op.rect.y, 0.0, 1.0) : 0.5;
        // A level of 1 or less would not magnify, so it takes the default of 2.
        z.level = op.value > 1.0 ? std::min(op.value, kMaxZoomLevel) : 2.0;
        z.easeInMs = 350;
        z.easeOutMs = 350;
        z.edit = true;
        zooms.append(z);
        return true;
    }
    case EditTarget::ZoomExtendMs: {
        if (!zoomSelected)
            return false;
        ZoomSegment &z = zooms[selectedZoom];
        // A segment ending at 5000 ms and extended by 1500 ends at 6500, or at 6000 in a take of 6
        // seconds. A negative value shortens it.
        double end = std::min(double(z.endMs) + std::trunc(op.value), kMaxEditSeconds * 1000.0);
        if (duration > 0.0)
            end = std::min(end, std::trunc(duration * 1000.0));
        // This comes after the limit to the take, so the segment keeps at least 50 ms even when
        // that limit lies before its start.
        end = std::max(end, double(z.startMs) + 50.0);
        z.endMs = saturatedMs(end);
        return true;
    }
    case EditTarget::ZoomLevel:
        if (!zoomSelected)
            return false;
        // Unlike an added zoom, an existing one may be set to exactly 1.
        zooms[selectedZoom].level = std::clamp(op.value, 1.0, kMaxZoomLevel);
        return true;
    case EditTarget::ZoomRemove: {
        const Removal window = removalWindow(op, duration);
        // A segment that the window merely touches is removed whole, never split or shortened.
        return removeWhere(zooms, [&](const ZoomSegment &z) {
            return window.covers(double(z.startMs) / 1000.0, double(z.endMs) / 1000.0);
        });
    }
    case EditTarget::CursorSize:
        p.cursor.size = std::clamp(op.value, 0.5, kMaxCursorSize);
        return true;
    case EditTarget::CursorStyle:
        if (op.str != QLatin1String("arrow") && op.str != QLatin1String("glow") && op.str != QLatin1String("ring"))
            return false;
        p.cursor.styleId = op.str;
        return true;
    case EditTarget::CursorColor:
        if (!isHexColor(op.str))
            return false;
        p.cursor.color = op.str;
        return true;
    case EditTarget::BackgroundEnabled:
        p.background.enabled = switchedOn(op.value);
        return true;
    case EditTarget::BackgroundImage:
        p.background.image = op.str;
        p.background.enabled = true;
        return true;
    case EditTarget::BackgroundStyle:
        // Choosing a drawn style drops the stored image. The "image" style below therefore works
        // only while an image is still set, and after a drawn style the image has to be given
        // again.
        if (op.str == QLatin1String("solid") || op.str == QLatin1String("gradient")
            || op.str == QLatin1String("animated")) {
            p.background.style = op.str;
            p.background.image.clear();
            p.background.enabled = true;
            return true;
        }
        if (op.str == QLatin1String("image") && !p.background.image.isEmpty()) {
            p.background.style = op.str;
            p.background.enabled = true;
            return true;
        }
        return false;
    case EditTarget::BackgroundColor:
    case EditTarget::BackgroundColor2:
        if (!isHexColor(op.str))
            return false;
        (editTargetOf(op.target) == EditTarget::BackgroundColor ? p.background.color : p.background.color2) = op.str;
        p.background.enabled = true;
        return true;
    case EditTarget::AudioSystemMuted:
        p.audio.system.muted = switchedOn(op.value);
        return true;
    case EditTarget::AudioMicMuted:
        p.audio.mic.muted = switchedOn(op.value);
        return true;
    case EditTarget::AudioSystemGain:
    case EditTarget::AudioMicGain: {
        AudioTrackMix &mix = editTargetOf(op.target) == EditTarget::AudioSystemGain ? p.audio.system : p.audio.mic;
        mix.gain = std::clamp(op.value, 0.0, 2.0);
        // Raising the volume of a muted track also makes it audible; a gain of 0 leaves the mute
        // switch alone.
        if (mix.gain > 0.0)
            mix.muted = false;
        return true;
    }
    case EditTarget::CameraSize:
        p.camera.size = std::max(std::min(op.value, 0.6), 0.05);
        return true;
    case EditTarget::CameraRound:
        p.camera.round = std::clamp(op.value, 0.0, 1.0);
        return true;
    case EditTarget::CameraEnabled:
        // Switching off is accepted even without footage; only switching on needs some.
        if (switchedOn(op.value) && p.camera.track.isEmpty() && p.sources.camera.isEmpty())
            return false; // nothing was filmed
        p.camera.enabled = switchedOn(op.value);
        return true;
    case EditTarget::CameraLayout: {
        int code = 0;
        if (!parseLayoutCode(op.str, &code))
            return false;
        p.camera.layout = recording::CameraLayout(code);
        // The old centre is dropped together with the old layout, so a position set earlier does
        // not outlast the new place code.
        p.camera.cx = -1.0;
        p.camera.cy = -1.0;
        return true;
    }
    case EditTarget::CameraSpanAdd: {
        if (!p.camera.enabled)
            return false;
        // Camera spans are held to the recorded files, since a moment without webcam footage has
        // nothing to hide or feature.
        const QList<CameraSegmentFile> footage = normalizedCameraSegments(p.camera);
        return addSpan(p.camera.spans, op, duration, &footage);
    }
    case EditTarget::CameraSpanRemove:
        return removeSpans(p.camera.spans, op, duration);
    case EditTarget::IphoneEnabled:
        if (switchedOn(op.value) && p.iphone.path.isEmpty())
            return false;
        p.iphone.enabled = switchedOn(op.value);
        return true;
    case EditTarget::IphonePosition:
        if (p.iphone.path.isEmpty() || !isPlaceCode(op.str))
            return false;
        // The iPhone layer stores the place code as text, where the camera stores its number.
        p.iphone.layout = op.str;
        p.iphone.cx = -1.0;
        p.iphone.cy = -1.0;
        return true;
    case EditTarget::IphoneSize:
        // A size of 0 or less is refused here, while the camera's is raised to its minimum.
        if (p.iphone.path.isEmpty() || op.value <= 0.0)
            return false;
        p.iphone.size = std::max(std::min(op.value, 0.9), 0.05);
        return true;
    case EditTarget::IphoneFrame:
        if (p.iphone.path.isEmpty())
            return false;
        p.iphone.frame = switchedOn(op.value);
        return true;
    case EditTarget::IphoneSpanAdd:
        if (!p.iphone.enabled || p.iphone.path.isEmpty())
            return false;
        return addSpan(p.iphone.spans, op, duration, nullptr);
    case EditTarget::IphoneSpanRemove:
        return removeSpans(p.iphone.spans, op, duration);
    case EditTarget::CaptionsEnabled:
        if (p.captions.isEmpty())
            return false;
        p.captionsEnabled = switchedOn(op.value);
        return true;
    case EditTarget::BlurAdd: {
        const Range r = addedRange(op, duration, 3.0);
        if (r.end - r.start < kMinAddedRange)
            return false;
        BlurItem b;
        b.startMs = msFromEditSeconds(r.start);
        b.endMs = msFromEditSeconds(r.end);
        // Here x and y are the top left corner, and the size is cut to what is left of the frame:
        // x 0.8 with width 0.5 keeps a width of 0.2. A missing or practically empty rect blurs the
        // whole frame.
        if (op.hasRect && op.rect.w > 0.0001 && op.rect.h > 0.0001) {
            b.x = std::clamp(op.rect.x, 0.0, 1.0);
            b.y = std::clamp(op.rect.y, 0.0, 1.0);
            b.w = std::min(std::clamp(op.rect.w, 0.0, 1.0), 1.0 - b.x);
            b.h = std::min(std::clamp(op.rect.h, 0.0, 1.0), 1.0 - b.y);
        } else {
            b.x = 0.0;
            b.y = 0.0;
            b.w = 1.0;
            b.h = 1.0;
        }
        b.strength = op.value > 0.0 ? std::clamp(op.value, 0.0, 1.0) : 0.8;
        b.shape = op.str.isEmpty() ? QStringLiteral("rect") : op.str;
        p.blurs.append(b);
        return true;
    }
    case EditTarget::BlurRemove: {
        const Removal window = removalWindow(op, duration);
        return removeWhere(p.blurs, [&](const BlurItem &b) {
            return window.covers(double(b.startMs) / 1000.0, double(b.endMs) / 1000.0);
        });
    }
    case EditTarget::TextAdd: {
        const QString text = op.str.trimmed();
        if (text.isEmpty())
            return false;
        Range r = addedRange(op, duration, 3.0);
        // In a 10 second take a banner at 9.7 s first gets its end fitted to 10, then its start
        // moves back to 9.
        if (r.end - r.start < 1.0) { // a banner lasts a second unless the take is shorter
            r.end = onTake(r.start + 1.0, duration);
            r.start = std::max(r.end - 1.0, 0.0);
        }
        if (r.end - r.start < kMinAddedRange)
            return false;
        CaptionItem c;
        c.tStart = r.start;
        c.tEnd = r.end;
        c.text = text;
        c.position = op.pos == QLatin1String("top") || op.pos == QLatin1String("center") ? op.pos
                                                                                          : QStringLiteral("bottom");
        p.captions.append(c);
        return true;
    }
    case EditTarget::TextRemove: {
        // Banners share one list with the captions, so removal without a time empties both.
        if (op.atSec < 0.0) {
            if (p.captions.isEmpty())
                return false;
            p.captions.clear();
            return true;
        }
        const Removal window = removalWindow(op, duration);
        return removeWhere(p.captions, [&](const CaptionItem &c) { return window.covers(c.tStart, c.tEnd); });
    }
    // False here leaves the flags of the trim ops unset, ready for the trim pass that follows.
    case EditTarget::TrimStart:
    case EditTarget::TrimEnd: // applyTrimOps
    case EditTarget::Unknown:
        return false;
    }
    return false;
}

} // namespace

bool editOpIsFinite(const EditOp &op)
{
    // The rect is checked even when hasRect is false, so a single bad number anywhere rejects the
    // op.
    return std::isfinite(op.value) && std::isfinite(op.atSec) && std::isfinite(op.endSec) && std::isfinite(op.rect.x)
        && std::isfinite(op.rect.y) && std::isfinite(op.rect.w) && std::isfinite(op.rect.h);
}

bool parseLayoutCode(const QString &text, int *code)
{
    // The position in this table is the layout number, from 0 for "br" to 8 for "cc". It is cast
    // straight to CameraLayout, so the order has to match that enum.
    static const QLatin1StringView codes[] = {
        QLatin1StringView("br"), QLatin1StringView("bl"), QLatin1StringView("tr"),
        QLatin1StringView("tl"), QLatin1StringView("tc"), QLatin1StringView("ml"),
        QLatin1StringView("mr"), QLatin1StringView("bc"), QLatin1StringView("cc"),
    };
    for (int i = 0; i < 9; ++i) {
        if (text == codes[i]) {
            if (code)
                *code = i;
            return true;
        }
    }
    return false;
}

int applyEditOps(SmartProject &project, const std::vector<EditOp> &ops, int selectedZoom, std::vector<bool> *applied)
{
    if (applied) {
        applied->clear();
        applied->resize(ops.size(), false);
    }
    int count = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
        // The finite test must come first: the clamps and conversions in applyOne do not look for
        // NaN themselves.
        if (!editOpIsFinite(ops[i]) || !applyOne(project, ops[i], selectedZoom))
            continue;
        ++count;
        if (applied)
            (*applied)[i] = true;
    }
    return count;
}

int applyTrimOps(double duration, double *trimIn, double *trimOut, const std::vector<EditOp> &ops,
                 std::vector<bool> *applied)
{
    // Only grows the list, so the flags that applyEditOps set before this call survive.
    if (applied && applied->size() < ops.size())
        applied->resize(ops.size(), false);
    if (!trimIn || !trimOut)
        return 0;
    const double dur = std::isfinite(duration) ? duration : 0.0;
    int count = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
        const EditOp &op = ops[i];
        const EditTarget target = editTargetOf(op.target);
        if (target != EditTarget::TrimStart && target != EditTarget::TrimEnd)
            continue;
        if (!editOpIsFinite(op))
            continue;
        // Both points are read afresh for each op, so a later trim builds on an earlier one. A
        // negative or non-finite out point is first replaced by the take's length.
        const double in = std::isfinite(*trimIn) ? std::max(*trimIn, 0.0) : 0.0;
        double out = std::isfinite(*trimOut) && *trimOut >= 0.0 ? *trimOut : dur;
        if (dur > 0.0)
            out = std::min(out, dur);
        // The time is atSec when that is 0 or more, else value, which is where the command parser
        // puts it.
        double t = std::clamp(op.atSec >= 0.0 ? op.atSec : op.value, -kMaxEditSeconds, kMaxEditSeconds);
        bool took = false;
        if (target == EditTarget::TrimStart) {
            // At least 0.1 s has to remain: with the out point at 10, a start of 12 becomes 9.9.
            // The floor of 0 is applied last, so the in point cannot go negative.
            const double newIn = std::max(std::min(t, out - 0.1), 0.0);
            // A move of a microsecond or less is no change and is not counted. A real one writes
            // both points, which turns an open out point into a definite time.
            if (std::abs(newIn - in) > 0.000001) {
                *trimIn = newIn;
                *trimOut = out;
                took = true;
            }
        } else {
            if (dur > 0.0)
                t = std::min(t, dur);
            // The same gap seen from the other side: with the in point at 4, an end of 2 becomes
            // 4.1.
            const double newOut = std::max(t, in + 0.1);
            if (std::abs(newOut - out) > 0.000001) {
                *trimIn = in;
                *trimOut = newOut;
                took = true;
            }
        }
        if (took) {
            ++count;
            if (applied)
                (*applied)[i] = true;
        }
    }
    return count;
}

} // namespace velmarinth::recording
