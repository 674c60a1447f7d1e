// The webcam bubble and the iPhone picture-in-picture of a composite: where
// each layer sits at t, how it moves between its resting place, a chosen
// corner and the large focus view, when it fades, and which webcam file plays.

#include "recording/edit/SmartComposite.h"

#include "recording/edit/EditMath_p.h"

#include <algorithm>
#include <cmath>

namespace velmarinth::recording {
namespace {

// Fractions of the output frame, except the aspect (width over height in pixels) and the grace
// time in milliseconds. kFocusTop is (1 - kFocusHeight) / 2, which centres the focus view
// vertically, so the two must change together.
constexpr double kCornerMargin = 0.03;
constexpr double kFocusHeight = 0.72;
constexpr double kFocusTop = 0.14;
constexpr double kIphoneDefaultWidth = 0.24;
constexpr double kIphoneDefaultAspect = 0.4615;
constexpr double kIphoneGoneAfterMs = 1500.0;

// The ease of a span: its easeMs, at most half the span, never negative.
double spanEase(const CameraSpan &s)
{
    // The length is floored at 1 ms. Capping the ease at half of it keeps the two ramps from
    // overlapping: a 400 ms span with easeMs 300 eases for 200 ms each way.
    const double length = std::max(double(s.end) - double(s.start), 1.0);
    return std::max(std::min(double(s.easeMs), length / 2.0), 0.0);
}

bool spanContains(const CameraSpan &s, double ms)
{
    // Both ends are inclusive, so at a boundary shared by two spans both match and list order
    // decides.
    return double(s.start) <= ms && ms <= double(s.end);
}

// How far into a span its target placement has taken over (0..1).
double spanBlend(const CameraSpan &s, double ms)
{
    // Expects a time inside the span. Without an ease the target applies at once. Otherwise the
    // blend rises from 0 at the start and falls back to 0 at the end, so the layer leaves and
    // rejoins its resting place without a jump.
    const double g = spanEase(s);
    if (g <= 0.0)
        return 1.0;
    if (ms < double(s.start) + g)
        return smoothstep(std::clamp((ms - double(s.start)) / g, 0.0, 1.0));
    if (ms > double(s.end) - g)
        return smoothstep(std::clamp((double(s.end) - ms) / g, 0.0, 1.0));
    return 1.0;
}

RectN blend(const RectN &from, const RectN &to, double k)
{
    return {from.x + (to.x - from.x) * k, from.y + (to.y - from.y) * k, from.w + (to.w - from.w) * k,
            from.h + (to.h - from.h) * k};
}

const CameraSpan *firstSpanAt(const QList<CameraSpan> &spans, double ms)
{
    // The mode is not looked at: when spans overlap, the earliest in the list wins. The pointer
    // refers into the list and lasts only as long as the list is unchanged.
    for (const CameraSpan &s : spans) {
        if (spanContains(s, ms))
            return &s;
    }
    return nullptr;
}

} // namespace

QPointF layerCornerPosition(CameraLayout layout, double w, double h, double m)
{
    // Gives the rectangle's top-left corner, so right and bottom subtract its size as well as the
    // margin: w 0.2 with margin 0.03 starts at x 0.77. Centred axes ignore the margin.
    const double right = 1.0 - w - m;
    const double bottom = 1.0 - h - m;
    const double centreX = (1.0 - w) / 2.0;
    const double middleY = (1.0 - h) / 2.0;
    switch (layout) {
    case CameraLayout::BottomLeft:
        return {m, bottom};
    case CameraLayout::TopRight:
        return {right, m};
    case CameraLayout::TopLeft:
        return {m, m};
    case CameraLayout::TopCenter:
        return {centreX, m};
    case CameraLayout::MiddleLeft:
        return {m, middleY};
    case CameraLayout::MiddleRight:
        return {right, middleY};
    case CameraLayout::BottomCenter:
        return {centreX, bottom};
    case CameraLayout::Center:
        return {centreX, middleY};
    case CameraLayout::BottomRight:
    default:
        return {right, bottom};
    }
}

RectN cameraCornerRect(CameraLayout layout, double w, double h)
{
    const QPointF p = layerCornerPosition(layout, w, h, kCornerMargin);
    return {p.x(), p.y(), w, h};
}

QList<CameraSegmentFile> normalizedCameraSegments(const CameraLayer &camera)
{
    QList<CameraSegmentFile> out;
    // A segment list takes precedence over the single track, even when every entry is dropped for
    // an empty path.
    if (!camera.segments.isEmpty()) {
        for (CameraSegmentFile s : camera.segments) {
            if (s.path.isEmpty())
                continue;
            if (s.offsetMs < 1)
                s.offsetMs = 0;
            if (s.endMs < 1)
                s.endMs = 0;
            out.append(s);
        }
        // Stable, so segments with equal offsets keep their list order, and the backward search in
        // cameraTrackIndexAt then prefers the later one.
        std::stable_sort(out.begin(), out.end(), [](const CameraSegmentFile &a, const CameraSegmentFile &b) {
            return a.offsetMs < b.offsetMs;
        });
        // Needs the sorted order. An open end (0) or one that overlaps is cut to the next start;
        // an earlier end stays and leaves a gap. With starts at 0 and 5000, a first end of 0
        // becomes 5000, while 3000 stays. The last segment may remain open.
        for (qsizetype i = 0; i + 1 < out.size(); ++i) {
            const qint64 next = out.at(i + 1).offsetMs;
            if (out.at(i).endMs == 0 || out.at(i).endMs > next)
                out[i].endMs = next;
        }
        return out;
    }
    // The single track becomes one open-ended segment, so lookups have only one form to handle.
    if (!camera.track.isEmpty())
        out.append(CameraSegmentFile{camera.track, camera.offsetMs < 1 ? 0 : camera.offsetMs, 0});
    return out;
}

void normalizeCameraTracks(SmartProject &project)
{
    project.camera.segments = normalizedCameraSegments(project.camera);
}

QString cameraTrackFileName(int n)
{
    if (n <= 1)
        return QStringLiteral("webcam.mov");
    return QStringLiteral("webcam_%1.mov").arg(n);
}

int SmartComposite::cameraTrackIndexAt(double t) const
{
    if (!std::isfinite(t))
        return -1;
    const double ms = t * 1000.0;
    const QList<CameraSegmentFile> &segments = m_project.camera.segments;
    // Searching from the back finds the latest segment that has started. The 1e-6 ms tolerance,
    // used at both start and end, absorbs rounding in t * 1000, so a boundary time goes to the
    // following segment.
    for (qsizetype i = segments.size() - 1; i >= 0; --i) {
        const CameraSegmentFile &s = segments.at(i);
        if (ms < double(s.offsetMs) - 1e-6)
            continue;
        // Earlier segments need no look, because normalising ended them no later than this one's
        // start. With segments 0 to 3000 and from 5000, t = 4 gives -1.
        if (s.endMs > 0 && ms >= double(s.endMs) - 1e-6)
            return -1; // a gap after a finished segment
        return int(i);
    }
    return -1;
}

// Visibility over "hidden" spans: fades out over the ease at a span's start,
// stays out, fades back in over the ease at its end.
double SmartComposite::hiddenFactor(const QList<CameraSpan> &spans, double ms) const
{
    const CameraSpan *hidden = nullptr;
    for (const CameraSpan &s : spans) {
        // Other modes are skipped here, so a hidden span still fades the layer where it overlaps a
        // focus or layout span.
        if (s.mode == QLatin1String("hidden") && spanContains(s, ms)) {
            hidden = &s;
            break;
        }
    }
    if (!hidden)
        return 1.0;
    const double g = spanEase(*hidden);
    if (g <= 0.0)
        return 0.0;
    // e is how far the layer has faded out. For a span 1000 to 3000 with easeMs 400, e is 0.5 at
    // 1200, 1 at 1400, and 0.5 again at 2800.
    double e;
    if (ms < double(hidden->start) + g)
        e = std::clamp((ms - double(hidden->start)) / g, 0.0, 1.0);
    else if (ms > double(hidden->end) - g)
        e = std::clamp((double(hidden->end) - ms) / g, 0.0, 1.0);
    else
        return 0.0;
    return 1.0 - smoothstep(e);
}

double SmartComposite::cameraHiddenAt(double t) const
{
    if (!std::isfinite(t))
        return 0.0;
    const double ms = t * 1000.0;
    const CameraLayer &camera = m_project.camera;
    // Without segments only the start offset limits visibility; with them, a gap or finished
    // footage hides the layer before any span is considered.
    if (camera.segments.isEmpty()) {
        if (ms < double(camera.offsetMs) - 1e-6)
            return 0.0;
    } else if (cameraTrackIndexAt(t) < 0) {
        return 0.0;
    }
    return hiddenFactor(camera.spans, ms);
}

RectN SmartComposite::cameraStateAt(double t) const
{
    const CameraLayer &camera = m_project.camera;
    const int vw = m_project.geometry.videoW;
    const int vh = m_project.geometry.videoH;
    // This also guards the divisions by vw and vh below. A disabled camera yields the full frame,
    // whereas a time without footage yields an all-zero rectangle.
    if (!camera.enabled || (camera.track.isEmpty() && camera.segments.isEmpty()) || vw <= 0 || vh <= 0)
        return {0.0, 0.0, 1.0, 1.0};
    if (cameraTrackIndexAt(t) < 0)
        return {0.0, 0.0, 0.0, 0.0};

    double w = std::clamp(camera.size, 0.05, 0.6);
    // Makes the bubble square in pixels: size 0.2 on 1920x1080 gives h 0.356, 384 pixels each way.
    // The 0.9 limit can make a large bubble wider than tall.
    double h = std::clamp(double(vw) * w / vh, 0.05, 0.9);
    if (camera.scaleWhenZoom) {
        // Shrinks the bubble as the picture zooms in: zoom 2 halves it, and from about 2.2 on it
        // stays at 0.45. This follows the size limits, so the result may be below 0.05.
        const double s = std::clamp(1.0 / std::max(zoomLevelAt(t), 1.0), 0.45, 1.0);
        w *= s;
        h *= s;
    }

    RectN rest{0.0, 0.0, w, h};
    // A negative centre coordinate selects the corner layout instead. The size limits above keep 1
    // - w and 1 - h positive, which std::clamp needs for a valid range.
    if (camera.cx >= 0.0 && camera.cy >= 0.0) {
        rest.x = std::clamp(camera.cx - w / 2.0, 0.0, 1.0 - w);
        rest.y = std::clamp(camera.cy - h / 2.0, 0.0, 1.0 - h);
    } else {
        const QPointF p = layerCornerPosition(camera.layout, w, h, kCornerMargin);
        rest.x = p.x();
        rest.y = p.y();
    }

    const double ms = t * 1000.0;
    const CameraSpan *span = firstSpanAt(camera.spans, ms);
    if (!span)
        return rest;
    RectN target;
    if (span->mode == QLatin1String("focus")) {
        // Square in pixels as well: on 1920x1080 tw is 0.405.
        const double tw = std::clamp(double(vh) * kFocusHeight / vw, 0.05, 0.9);
        target = {(1.0 - tw) / 2.0, kFocusTop, tw, kFocusHeight};
    } else if (span->mode == QLatin1String("layout")) {
        // Only the position changes; the size, including any zoom shrink, stays that of the
        // resting place.
        const QPointF p = layerCornerPosition(cameraLayoutFromString(span->layout), w, h, kCornerMargin);
        target = {p.x(), p.y(), w, h};
    } else {
        // Hidden spans end here too: they leave the placement alone, and cameraHiddenAt supplies
        // the fade.
        return rest;
    }
    return blend(rest, target, spanBlend(*span, ms));
}

double SmartComposite::iphoneHiddenAt(double t) const
{
    if (!std::isfinite(t))
        return 1.0;
    // Separate from iphoneStateAt, which does not consult hidden spans and still returns a
    // placement during them.
    return hiddenFactor(m_project.iphone.spans, t * 1000.0);
}

// The tracked rectangle at ms; false when the phone picture has been gone
// for longer than the grace time after the last sample.
bool SmartComposite::iphoneTrackedRect(double ms, RectN &rect, bool &found) const
{
    const QList<TrackSample> &track = m_project.iphone.track;
    found = false;
    // No track is not the same as a lost phone: the result is true with found false, and the
    // caller falls back to its defaults.
    if (track.isEmpty())
        return true;
    const TrackSample &first = track.first();
    const TrackSample &last = track.last();
    // With the last sample at 8000, its rectangle is held up to and including 9500.
    if (ms - double(last.tMs) > kIphoneGoneAfterMs)
        return false;
    found = true;
    const auto whole = [](const TrackSample &s) { return RectN{s.x, s.y, s.w, s.h}; };
    if (ms <= double(first.tMs)) {
        rect = whole(first);
        return true;
    }
    if (ms >= double(last.tMs)) {
        rect = whole(last);
        return true;
    }
    // The time now lies strictly between the first and last sample, so either search ends with i
    // from 1 to size - 1 and sample i - 1 exists.
    qsizetype i;
    if (m_iphoneTrackSorted) {
        i = std::lower_bound(track.cbegin(), track.cend(), ms,
                             [](const TrackSample &s, double v) { return double(s.tMs) < v; })
            - track.cbegin();
    } else {
        for (i = 1; i < track.size() && ms > double(track.at(i).tMs); ++i) {
        }
    }
    const TrackSample &a = track.at(i - 1);
    const TrackSample &b = track.at(i);
    const double gap = double(b.tMs) - double(a.tMs);
    const double f = gap < 1e-9 ? 0.0 : (ms - double(a.tMs)) / gap;
    // An empty rectangle has no usable size to interpolate, so the nearer sample is taken whole;
    // at the midpoint that is the later one.
    if (a.w <= 0.0 || a.h <= 0.0 || b.w <= 0.0 || b.h <= 0.0) {
        rect = whole(f < 0.5 ? a : b);
        return true;
    }
    rect = blend(whole(a), whole(b), f);
    return true;
}

RectN SmartComposite::iphoneStateAt(double t) const
{
    const IphoneLayer &phone = m_project.iphone;
    const int vw = m_project.geometry.videoW;
    const int vh = m_project.geometry.videoH;
    if (!phone.enabled || phone.path.isEmpty() || vw <= 0 || vh <= 0 || !std::isfinite(t))
        return {};
    const double ms = t * 1000.0;
    if (ms < double(phone.offsetMs) - 1e-6)
        return {};

    RectN tracked;
    bool hasTracked = false;
    if (!iphoneTrackedRect(ms, tracked, hasTracked))
        return {};
    // Measured in pixels, since the normalised axes have different scales: 0.2 by 0.8 on 1920x1080
    // is 384 by 864, aspect 0.444.
    double aspect = kIphoneDefaultAspect;
    if (hasTracked && tracked.w > 0.0 && tracked.h > 0.0) {
        const double pw = tracked.w * vw;
        const double ph = tracked.h * vh;
        if (pw > 1e-6 && ph > 1e-6)
            aspect = pw / ph;
    }

    double width;
    if (phone.size > 0.0)
        width = std::clamp(phone.size, 0.05, 0.9);
    else if (hasTracked && tracked.w > 0.0)
        width = std::clamp(tracked.w, 0.01, 0.98);
    else
        width = kIphoneDefaultWidth;
    // Converts the width to pixels, divides by the aspect and normalises by the frame height: 0.24
    // at the default aspect on 1920x1080 gives about 0.92.
    const double height = std::clamp(width * vw / aspect / vh, 0.02, 0.98);

    // Placement falls through from an explicit centre to a named corner to the tracked rectangle
    // itself, which ignores the width and height computed above. If none applies, r stays all
    // zero.
    RectN r;
    if (phone.cx >= 0.0 && phone.cy >= 0.0) {
        r = {phone.cx - width / 2.0, phone.cy - height / 2.0, width, height};
    } else if (!phone.layout.isEmpty()) {
        const QPointF p = layerCornerPosition(cameraLayoutFromString(phone.layout), width, height, kCornerMargin);
        r = {p.x(), p.y(), width, height};
    } else if (hasTracked && tracked.w > 0.0 && tracked.h > 0.0) {
        r = tracked;
    }

    const CameraSpan *span = firstSpanAt(phone.spans, ms);
    if (span && span->mode == QLatin1String("focus")) {
        // Keeps the phone's aspect at the focus height, about 0.187 wide on 1920x1080 by default.
        // Other span modes do not move the phone.
        const double tw = std::clamp(double(vh) * kFocusHeight * aspect / vw, 0.02, 0.9);
        r = blend(r, RectN{(1.0 - tw) / 2.0, kFocusTop, tw, kFocusHeight}, spanBlend(*span, ms));
    }
    return r;
}

} // namespace velmarinth::recording
