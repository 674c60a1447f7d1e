/*
 * Answers what an edited take looks like at a time t in seconds: background, zoom window, cursor,
 * click effect, blurs and caption, with positions as fractions of the frame. The constructor has
 * prepare clean the project and the cursor samples once, and the queries rely on finite settings
 * and samples in time order. The zoom queries build on one another, from the active segment to its
 * level, its window and the mapping from output to source. Queries change nothing but the spring
 * caches, which are guarded by a mutex and belong to the current project and samples, so
 * assignment clears them.
 */
#include "recording/edit/SmartComposite.h"

#include "recording/edit/EditMath_p.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace velmarinth::recording {
namespace {

// Cursor samples further than this from the take's start are not credible
// (a take lasts hours, not weeks); refusing them bounds the spring's work.
constexpr double kMaxSampleSeconds = 10.0 * 24 * 3600;
// Spring checkpoints: one exact state per second of take time.
constexpr qint64 kCheckpointSteps = 1000;
// One slot per second for ten days, plus slot 0 and one for a last partial second. A track that
// spans more keeps no checkpoints beyond the cap; its later states are then computed onward from
// an earlier stored one.
constexpr std::size_t kMaxCheckpoints = 10 * 24 * 3600 + 2;
constexpr double kSpringStep = 0.001;

// Clamp that also maps a NaN to the lower bound.
double bound(double lo, double v, double hi)
{
    // The argument order is what handles NaN: std::min(NaN, hi) returns its first argument, the
    // NaN, and std::max(lo, NaN) returns lo. With the arguments swapped a NaN could come through.
    return std::max(lo, std::min(v, hi));
}

// Seconds to whole milliseconds, truncated toward zero. False for a time that
// is not a finite number; saturates far outside the 64-bit range.
bool truncatedMs(double t, qint64 &ms)
{
    double v = t * 1000.0;
    // Tested after the multiplication, so a finite t that overflows to infinity is refused as
    // well.
    if (!std::isfinite(v))
        return false;
    // 9.0e18 lies just below the largest 64-bit integer, which keeps the conversion defined. As an
    // example, 1.2345 s becomes 1234 ms.
    v = std::trunc(std::clamp(v, -9.0e18, 9.0e18));
    ms = qint64(v);
    return true;
}

void finiteOr(double &v, double fallback)
{
    if (!std::isfinite(v))
        v = fallback;
}

// Edit commands and hand-edited files can carry numbers that are not finite;
// each falls back to its field's default before any query turns it into
// geometry or an integer.
void replaceNonFinite(SmartProject &p)
{
    // Default-constructed records supply the fallbacks, so a changed default in a record applies
    // here too without an edit.
    const SmartProject d;
    finiteOr(p.geometry.pxPerPt, d.geometry.pxPerPt);
    finiteOr(p.duration, d.duration);
    finiteOr(p.background.padding, d.background.padding);
    finiteOr(p.background.round, d.background.round);
    finiteOr(p.background.shadowOpacity, d.background.shadowOpacity);
    finiteOr(p.zoom.level, d.zoom.level);
    const ZoomSegment ds;
    for (ZoomSegment &s : p.zoom.segments) {
        finiteOr(s.cx, ds.cx);
        finiteOr(s.cy, ds.cy);
        finiteOr(s.level, ds.level);
    }
    finiteOr(p.cursor.size, d.cursor.size);
    finiteOr(p.cursor.stiffness, d.cursor.stiffness);
    finiteOr(p.cursor.damping, d.cursor.damping);
    finiteOr(p.camera.size, d.camera.size);
    finiteOr(p.camera.round, d.camera.round);
    finiteOr(p.camera.cx, d.camera.cx);
    finiteOr(p.camera.cy, d.camera.cy);
    finiteOr(p.audio.system.gain, d.audio.system.gain);
    finiteOr(p.audio.mic.gain, d.audio.mic.gain);
    finiteOr(p.iphone.size, d.iphone.size);
    finiteOr(p.iphone.cx, d.iphone.cx);
    finiteOr(p.iphone.cy, d.iphone.cy);
    // Track samples fall back to zero, so a broken width or height makes the sample an empty
    // rectangle.
    for (TrackSample &s : p.iphone.track) {
        finiteOr(s.x, 0.0);
        finiteOr(s.y, 0.0);
        finiteOr(s.w, 0.0);
        finiteOr(s.h, 0.0);
    }
    const BlurItem db;
    for (BlurItem &b : p.blurs) {
        finiteOr(b.x, db.x);
        finiteOr(b.y, db.y);
        finiteOr(b.w, db.w);
        finiteOr(b.h, db.h);
        finiteOr(b.strength, db.strength);
    }
    const CaptionItem dc;
    for (CaptionItem &c : p.captions) {
        finiteOr(c.tStart, dc.tStart);
        finiteOr(c.tEnd, dc.tEnd);
        finiteOr(c.cx, dc.cx);
        finiteOr(c.cy, dc.cy);
        finiteOr(c.scale, dc.scale);
    }
}

bool credibleSample(const CursorSample &s)
{
    return std::isfinite(s.t) && std::isfinite(s.x) && std::isfinite(s.y) && std::abs(s.t) <= kMaxSampleSeconds;
}

// Caption text metrics: width of one character in em per font.
double characterWidth(const QString &font)
{
    if (font == QLatin1String("rounded"))
        return 0.56;
    if (font == QLatin1String("serif"))
        return 0.53;
    if (font == QLatin1String("mono"))
        return 0.6;
    return 0.55;
}

// Counts upper-case letters as 1.3 times as wide, except in the mono font, where all characters
// are equal. With cw 0.55, "Ab" is 0.715 + 0.55 = 1.265 em.
double lineEm(const QString &line, bool mono, double cw)
{
    if (mono)
        return line.size() * cw;
    double em = 0.0;
    for (const QChar ch : line)
        em += ch.isUpper() ? 1.3 * cw : cw;
    return em;
}

// Estimates the widest line as a fraction of the frame width. Each line gets an equal share of the
// box height, 0.62 of which counts as the font size; dividing by the aspect turns a measure in
// frame heights into one in frame widths, and 1.08 adds a reserve. One line of 20 lower-case
// letters (11 em at cw 0.55) in a box 0.095 high at 16:9 gives 0.095 * 0.62 * 11 / 1.778 * 1.08,
// about 0.39.
double captionTextWidth(const QStringList &lines, double boxHeight, bool mono, double cw, double aspect)
{
    double widest = 0.0;
    for (const QString &line : lines)
        widest = std::max(widest, lineEm(line, mono, cw));
    return boxHeight * 0.62 / std::max<qsizetype>(lines.size(), 1) * widest / aspect * 1.08;
}

// Accepts "#" with six or eight hex digits. The digits are compared as ASCII ranges, so digits of
// other scripts are refused.
bool isCaptionColor(const QString &c)
{
    if ((c.size() != 7 && c.size() != 9) || !c.startsWith(QLatin1Char('#')))
        return false;
    for (qsizetype i = 1; i < c.size(); ++i) {
        const char16_t ch = c.at(i).unicode();
        const bool hex = (ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'f') || (ch >= u'A' && ch <= u'F');
        if (!hex)
            return false;
    }
    return true;
}

// Returns the top edge of a box of height h. An unknown or empty position counts as bottom, where
// the box ends at 0.94: a height of 0.15 gives a top of 0.79.
double captionTop(const QString &position, double h)
{
    if (position == QLatin1String("top"))
        return 0.06;
    if (position == QLatin1String("center"))
        return (1.0 - h) / 2.0;
    return 0.94 - h;
}

} // namespace

SmartComposite::SmartComposite(SmartProject &&project, QList<CursorSample> &&cursor)
    : m_project(std::move(project)), m_cursor(std::move(cursor))
{
    prepare();
}

// The other object has been prepared already, so its data is taken over as it is. The caches are
// not copied: they can be rebuilt from the data.
SmartComposite::SmartComposite(const SmartComposite &other)
    : m_project(other.m_project), m_cursor(other.m_cursor), m_iphoneTrackSorted(other.m_iphoneTrackSorted)
{
}

SmartComposite &SmartComposite::operator=(const SmartComposite &other)
{
    if (this == &other)
        return *this;
    m_project = other.m_project;
    m_cursor = other.m_cursor;
    m_iphoneTrackSorted = other.m_iphoneTrackSorted;
    // The cached states were computed from the previous samples and spring settings. The mutex
    // covers the caches alone, not the project or the samples, so no query may run on this object
    // during an assignment.
    resetCaches();
    return *this;
}

void SmartComposite::prepare()
{
    normalizeCameraTracks(m_project);
    replaceNonFinite(m_project);

    // Has to come before the sort: a NaN time compares false with everything and breaks the
    // ordering std::stable_sort requires.
    m_cursor.removeIf([](const CursorSample &s) { return !credibleSample(s); });
    const auto byTime = [](const CursorSample &a, const CursorSample &b) { return a.t < b.t; };
    // The stable sort keeps samples with equal times in the order they were recorded.
    if (!std::is_sorted(m_cursor.cbegin(), m_cursor.cend(), byTime))
        std::stable_sort(m_cursor.begin(), m_cursor.end(), byTime);

    // The track keeps its stored order; only whether it is sorted by time is noted.
    const QList<TrackSample> &track = m_project.iphone.track;
    m_iphoneTrackSorted = std::is_sorted(track.cbegin(), track.cend(),
                                        [](const TrackSample &a, const TrackSample &b) { return a.tMs < b.tMs; });
}

// A count of zero is enough to retire the cache slots. The empty checkpoint list makes
// integrateSpring size a new one for the current track.
void SmartComposite::resetCaches()
{
    std::lock_guard lock(m_cacheMutex);
    m_springCacheCount = 0;
    m_checkpoints.clear();
}

// --- background and zoom ---------------------------------------------------

RectN SmartComposite::backgroundContentRect() const
{
    if (!m_project.background.enabled)
        return {0.0, 0.0, 1.0, 1.0};
    // The cap of 0.45 leaves the content at least a tenth of the canvas, so the width and height
    // stay positive.
    const double p = bound(0.0, m_project.background.padding, 0.45);
    return {p, p, 1.0 - 2.0 * p, 1.0 - 2.0 * p};
}

void SmartComposite::backgroundPhase(double t, QPointF &p1, QPointF &p2) const
{
    // Other styles, and a time that is not finite, get a fixed diagonal from corner to corner.
    if (m_project.background.style != QLatin1String("animated") || !std::isfinite(t)) {
        p1 = QPointF(0.0, 0.0);
        p2 = QPointF(1.0, 1.0);
        return;
    }
    // The two points stay opposite each other on a circle of radius 0.85 around the centre and go
    // round once in 16 seconds. At t = 4 they are at (0.5, 1.35) and (0.5, -0.35), outside the
    // canvas.
    const double a = t / 16.0 * 2.0 * std::numbers::pi;
    p1 = QPointF(0.5 + 0.85 * std::cos(a), 0.5 + 0.85 * std::sin(a));
    p2 = QPointF(0.5 + 0.85 * std::cos(a + std::numbers::pi), 0.5 + 0.85 * std::sin(a + std::numbers::pi));
}

int SmartComposite::activeZoomSegmentAt(double t) const
{
    const QList<ZoomSegment> &segments = m_project.zoom.segments;
    qint64 ms = 0;
    if (!m_project.smartCapture || segments.isEmpty() || !truncatedMs(t, ms))
        return -1;
    // Searched from the back, so where segments overlap the one later in the list wins. Both ends
    // of a segment belong to it.
    for (qsizetype i = segments.size() - 1; i >= 0; --i) {
        const ZoomSegment &s = segments.at(i);
        // With automatic zoom off, only segments with the edit flag still count.
        if (!m_project.zoom.autoZoom && !s.edit)
            continue;
        if (s.startMs <= ms && ms <= s.endMs)
            return int(i);
    }
    return -1;
}

// Rises from 1 to the segment's level over the ease-in, holds it, and falls back over the
// ease-out. For a segment from 1000 to 3000 ms with an ease-in of 400, t = 1.2 gives e = 200 / 400
// = 0.5, which smoothstep then shapes.
double SmartComposite::zoomLevelAt(double t) const
{
    const int i = activeZoomSegmentAt(t);
    if (i < 0)
        return 1.0;
    const ZoomSegment &s = m_project.zoom.segments.at(i);
    const double level = std::max(s.level, 1.0);
    const double start = double(s.startMs);
    const double end = double(s.endMs);
    // Each ramp is cut to half the segment so that the two cannot overlap: a segment of 300 ms
    // with an ease-in of 400 gets a ramp of 150. The minimum length of 1 ms covers segments that
    // are empty or reversed.
    const double half = std::max(end - start, 1.0) * 0.5;
    const double x = t * 1000.0;

    double e;
    const double in = std::min(half, double(s.easeInMs));
    if (x <= start + in) {
        e = in <= 0.0 ? 1.0 : (x - start) / in;
    } else {
        const double out = std::min(half, double(s.easeOutMs));
        if (x < end - out)
            return level;
        e = out <= 0.0 ? 1.0 : (end - x) / out;
    }
    // The segment was chosen by whole milliseconds, but x keeps the fraction. At 3000.5 ms a
    // segment ending at 3000 is still active and e would be slightly negative.
    e = std::clamp(e, 0.0, 1.0);
    return 1.0 + (level - 1.0) * smoothstep(e);
}

RectN SmartComposite::zoomRectAt(double t) const
{
    const double z = zoomLevelAt(t);
    // Also protects the lookup below: a level above 1 is returned only while a segment is active,
    // so the index cannot be -1 there.
    if (z <= 1.0001)
        return {0.0, 0.0, 1.0, 1.0};
    const ZoomSegment &seg = m_project.zoom.segments.at(activeZoomSegmentAt(t));
    const double s = 1.0 / z;
    // Centres the window on the focus point, then pushes it back inside the frame. With z = 2 and
    // cx = 0.9 the left edge would be 0.65 and is held at 0.5.
    const double x = std::max(0.0, std::min(seg.cx - s / 2.0, 1.0 - s));
    const double y = std::max(0.0, std::min(seg.cy - s / 2.0, 1.0 - s));
    return {x, y, s, s};
}

double SmartComposite::sourceScaleAt(double t) const
{
    if (!m_project.smartCapture)
        return 1.0;
    double w = zoomRectAt(t).w;
    if (m_project.background.enabled) {
        const double p = bound(0.0, m_project.background.padding, 0.45);
        // The padded content fills only part of the output, so each output unit covers more of the
        // source. A zoom of 2 with padding 0.05 gives 0.5 / 0.9, about 0.56.
        w /= std::max(1.0 - 2.0 * p, 1e-6);
    }
    return w;
}

QPointF SmartComposite::mapFromOutput(double t, double x, double y) const
{
    if (!m_project.smartCapture)
        return QPointF(x, y);
    // The padding is removed first and the zoom window applied after it, since the window is
    // measured within the content. With padding 0.05, x = 0.275 becomes 0.25, and a window from
    // 0.5 with width 0.5 maps that to 0.625. Points in the padding are not clamped and can land
    // outside 0..1.
    if (m_project.background.enabled) {
        const double p = bound(0.0, m_project.background.padding, 0.45);
        const double f = 1.0 - 2.0 * p;
        if (f > 1e-6) {
            x = (x - p) / f;
            y = (y - p) / f;
        }
    }
    const RectN r = zoomRectAt(t);
    return QPointF(r.x + r.w * x, r.y + r.h * y);
}

// --- cursor ----------------------------------------------------------------

qsizetype SmartComposite::cursorLowerBound(double t) const
{
    // Relies on the order made by prepare. Returns the number of samples when all of them lie
    // before t.
    const auto it = std::lower_bound(m_cursor.cbegin(), m_cursor.cend(), t,
                                     [](const CursorSample &s, double v) { return s.t < v; });
    return qsizetype(it - m_cursor.cbegin());
}

// The track at t, given index = the first sample with t <= its time.
QPointF SmartComposite::interpolateFrom(double t, qsizetype index) const
{
    const CursorSample &first = m_cursor.first();
    const CursorSample &last = m_cursor.last();
    // Written as a negated comparison so that a NaN time also takes the first sample. Past this
    // test index is at least 1, and past the next one it is below the sample count, so both
    // lookups further down are in range.
    if (!(t > first.t))
        return QPointF(first.x, first.y);
    if (t >= last.t)
        return QPointF(last.x, last.y);
    const CursorSample &a = m_cursor.at(index - 1);
    const CursorSample &b = m_cursor.at(index);
    const double span = b.t - a.t;
    // Samples with almost the same time use the earlier one, which avoids dividing by a span near
    // zero.
    const double f = span < 1e-6 ? 0.0 : (t - a.t) / span;
    return QPointF(a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f);
}

QPointF SmartComposite::interpolateCursor(double t) const
{
    if (m_cursor.isEmpty())
        return QPointF(0.0, 0.0);
    return interpolateFrom(t, cursorLowerBound(t));
}

QPointF SmartComposite::cursorPositionAt(double t) const
{
    const double w = m_project.geometry.videoW;
    const double h = m_project.geometry.videoH;
    if (m_cursor.isEmpty() || w <= 0 || h <= 0)
        return QPointF(0.5, 0.5);
    const CursorSample &first = m_cursor.first();
    const CursorSample &last = m_cursor.last();
    // Times at or beyond either end, and NaN, return here, so integrateSpring is entered only for
    // a time strictly inside the track. That bounds its loop.
    if (!(t > first.t))
        return QPointF(first.x / w, first.y / h);
    if (t >= last.t)
        return QPointF(last.x / w, last.y / h);
    const double k = m_project.cursor.stiffness;
    QPointF p;
    // Outside this range the raw track is used without a spring. A stiffness of zero or less would
    // exert no pull toward the track at all.
    if (k <= 0.0 || k >= 4000.0)
        p = interpolateCursor(t);
    else
        p = integrateSpring(t, k, m_project.cursor.damping);
    return QPointF(p.x() / w, p.y() / h);
}

// The caller must hold m_cacheMutex and use the returned pointer while holding it, since it points
// into m_checkpoints.
const SmartComposite::SpringState *SmartComposite::nearestCheckpoint(double t) const
{
    if (m_checkpoints.empty())
        return nullptr;
    const double from = (t - m_cursor.first().t) / (kCheckpointSteps * kSpringStep);
    // Starts one slot above the estimate, because the time in a state is a sum of many small steps
    // and may differ slightly from a whole second. The loop then goes down past empty slots and
    // states later than t: 3.2 s into the track it tries 4, 3, 2 and 1. Slot 0 is never filled, as
    // the first sample serves as that state.
    std::size_t j = std::min<std::size_t>(std::size_t(std::max(from, 0.0)) + 1, m_checkpoints.size() - 1);
    for (; j > 0; --j) {
        const SpringState &s = m_checkpoints[j];
        if (!std::isnan(s.t) && s.t <= t)
            return &s;
    }
    return nullptr;
}

void SmartComposite::storeSpringState(const SpringState &s) const
{
    if (m_springCacheCount < kSpringCacheSlots) {
        m_springCache[m_springCacheCount++] = s;
        return;
    }
    // With all slots taken, the state with the earliest take time is replaced, not the one stored
    // longest ago, so the cache leans toward later times.
    int oldest = 0;
    for (int i = 1; i < kSpringCacheSlots; ++i) {
        if (m_springCache[i].t < m_springCache[oldest].t)
            oldest = i;
    }
    m_springCache[oldest] = s;
}

// Semi-implicit Euler in whole 1 ms steps from the first sample, toward the
// raw track at the start of each step. Every committed state lies on that
// one lattice, so resuming from any stored state repeats the exact
// arithmetic of a run from the first sample.
QPointF SmartComposite::integrateSpring(double t, double k, double c) const
{
    // Held for the whole run, because nearestCheckpoint and storeSpringState use the caches
    // without locking.
    std::lock_guard lock(m_cacheMutex);

    const CursorSample &first = m_cursor.first();
    if (m_checkpoints.empty()) {
        const double seconds = m_cursor.last().t - first.t;
        // A track of 12.7 s gets 14 slots, 0 to 13. A NaN time marks a slot as not filled yet.
        const std::size_t count = std::min<std::size_t>(std::size_t(seconds) + 2, kMaxCheckpoints);
        m_checkpoints.assign(count, SpringState{std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 0, 0});
    }

    // Without a usable cached state the cursor starts at rest on the first sample.
    SpringState s{first.t, first.x, first.y, 0.0, 0.0, 0};
    int best = -1;
    // Picks the latest cached state that is not after t, as the spring can only run forward. A
    // checkpoint replaces it below only when it is later still and so saves more steps.
    for (int i = 0; i < m_springCacheCount; ++i) {
        if (m_springCache[i].t <= t && (best < 0 || m_springCache[i].t > m_springCache[best].t))
            best = i;
    }
    if (best >= 0)
        s = m_springCache[best];
    if (const SpringState *cp = nearestCheckpoint(t); cp && cp->t > s.t)
        s = *cp;

    const double startT = s.t;
    // One binary search at the start; afterwards the index only moves forward along with s.t,
    // which keeps what interpolateFrom expects of it.
    qsizetype index = cursorLowerBound(s.t);
    const qsizetype n = m_cursor.size();
    while (t > s.t) {
        const double dt = std::min(t - s.t, kSpringStep);
        while (index < n && m_cursor.at(index).t < s.t)
            ++index;
        const QPointF target = interpolateFrom(s.t, index);
        // The new velocity is computed first and then moves the position. With k = 200, at rest
        // and 10 pixels from the target, one step of 0.001 s gives a velocity of 2 and a move of
        // 0.002 pixels.
        const double vx = s.vx + dt * (k * (target.x() - s.x) - c * s.vx);
        const double vy = s.vy + dt * (k * (target.y() - s.y) - c * s.vy);
        const double x = s.x + dt * vx;
        const double y = s.y + dt * vy;
        // A step shorter than 1 ms ends between lattice points, so its result is returned but not
        // stored; the last whole step is stored instead.
        if (dt < kSpringStep) {
            // If no whole step was made, the state is the one the run started from, and storing it
            // again would waste a slot on a duplicate.
            if (s.t > startT)
                storeSpringState(s);
            return QPointF(x, y);
        }
        s = SpringState{s.t + kSpringStep, x, y, vx, vy, s.step + 1};
        // Decided by the step counter, which is exact, and not by the accumulated time. A filled
        // slot is left alone, since a repeated run yields the same state.
        if (s.step % kCheckpointSteps == 0) {
            const std::size_t j = std::size_t(s.step / kCheckpointSteps);
            if (j < m_checkpoints.size() && std::isnan(m_checkpoints[j].t))
                m_checkpoints[j] = s;
        }
    }
    if (s.t > startT)
        storeSpringState(s);
    return QPointF(s.x, s.y);
}

int SmartComposite::springCacheCount() const
{
    std::lock_guard lock(m_cacheMutex);
    return m_springCacheCount;
}

bool SmartComposite::cursorVisibleAt(double t) const
{
    const CursorSettings &c = m_project.cursor;
    if (!c.enabled)
        return false;
    if (!c.hideWhenIdle || m_cursor.isEmpty())
        return true;
    if (!std::isfinite(t))
        return false;
    // Compares the raw track now and 2.5 s earlier, without the spring, so smoothing has no
    // influence on whether the cursor counts as idle.
    const QPointF a = interpolateCursor(t);
    const QPointF b = interpolateCursor(t - 2.5);
    const double dx = a.x() - b.x();
    const double dy = a.y() - b.y();
    // The squared distance is compared: 2.25 stands for a move of 1.5 pixels.
    if (dx * dx + dy * dy > 2.25)
        return true;
    // A sample with the button down in the last 2.5 s keeps a resting cursor visible.
    for (qsizetype i = cursorLowerBound(t - 2.5); i < m_cursor.size() && m_cursor.at(i).t <= t; ++i) {
        if (m_cursor.at(i).down)
            return true;
    }
    return false;
}

ClickEffect SmartComposite::clickEffectAt(double t) const
{
    const CursorSettings &c = m_project.cursor;
    if (!c.enabled || c.clickFx == QLatin1String("none") || !std::isfinite(t))
        return {};
    // Start a little before the ripple window and apply the exact test, so
    // the binary search cannot disagree with it at the edge.
    for (qsizetype i = cursorLowerBound(t - 0.5); i < m_cursor.size() && m_cursor.at(i).t <= t; ++i) {
        const CursorSample &s = m_cursor.at(i);
        const double age = t - s.t;
        // Samples run forward in time, so the earliest press still within 0.45 s wins. With
        // presses at 0.0 and 0.3, t = 0.4 shows the first one at a progress of about 0.89.
        if (!s.down || age < 0.0 || age > 0.45)
            continue;
        ClickEffect fx;
        fx.active = true;
        fx.progress = age / 0.45;
        const int w = m_project.geometry.videoW;
        const int h = m_project.geometry.videoH;
        // Without a known frame size the effect is still active, but its position keeps the
        // default.
        if (w > 0 && h > 0) {
            fx.x = s.x / w;
            fx.y = s.y / h;
        }
        return fx;
    }
    return {};
}

// --- blurs and captions ----------------------------------------------------

QList<BlurItem> SmartComposite::blursAt(double t) const
{
    QList<BlurItem> out;
    qint64 ms = 0;
    if (!m_project.smartCapture || !truncatedMs(t, ms))
        return out;
    for (const BlurItem &b : m_project.blurs) {
        if (b.startMs > ms || ms > b.endMs)
            continue;
        // Works on a copy, so the stored blur keeps its values. x and y are clamped first: this
        // makes 1 - x at least zero, which std::clamp needs as its upper bound. A blur at x = 0.8
        // with a width of 0.5 is cut to about 0.2.
        BlurItem c = b;
        c.x = std::clamp(c.x, 0.0, 1.0);
        c.y = std::clamp(c.y, 0.0, 1.0);
        c.w = std::clamp(c.w, 0.0, 1.0 - c.x);
        c.h = std::clamp(c.h, 0.0, 1.0 - c.y);
        if (c.w > 1e-4 && c.h > 1e-4)
            out.append(c);
    }
    return out;
}

// Picks one caption, wraps its text, computes the fade and then places the box in one of three
// ways: the fixed standard box, a box sized by its text at a named position, or one centred on the
// caption's own coordinates.
CaptionLayout SmartComposite::captionLayoutAt(double t, int maxChars) const
{
    CaptionLayout layout;
    const QList<CaptionItem> &captions = m_project.captions;
    if (!m_project.smartCapture || !m_project.captionsEnabled || captions.isEmpty() || !std::isfinite(t))
        return layout;

    qsizetype index = -1;
    // The last matching caption wins. Blank ones are skipped, so an earlier caption with text can
    // show in the same time span.
    for (qsizetype i = captions.size() - 1; i >= 0; --i) {
        const CaptionItem &c = captions.at(i);
        if (c.tStart <= t && t <= c.tEnd && !c.text.trimmed().isEmpty()) {
            index = i;
            break;
        }
    }
    if (index < 0)
        return layout;
    const CaptionItem &item = captions.at(index);

    const double scale = std::clamp(item.scale, 0.5, 2.0);
    const bool knownFont = item.font == QLatin1String("serif") || item.font == QLatin1String("rounded")
        || item.font == QLatin1String("mono");
    const QString font = knownFont ? item.font : QString();
    const bool mono = font == QLatin1String("mono");
    const double cw = characterWidth(font);

    // Wider fonts and larger scales get fewer characters per line. With maxChars 32 and scale 1,
    // mono gives floor(0.55 / 0.6 * 32) = 29, and the default font at scale 2 gives 16.
    int n = int(bound(8.0, std::floor(0.55 / cw * maxChars / scale), 64.0));
    QStringList lines = wrapCaptionText(item.text, n);
    if (lines.isEmpty())
        return layout;

    layout.active = true;
    layout.index = int(index);
    layout.font = font;
    layout.color = isCaptionColor(item.color) ? item.color : QStringLiteral("#FFFFFF");

    // Each fade takes 40 percent of the duration, up to 0.25 s, so fade-in and fade-out cannot
    // overlap. A caption of 0.5 s fades for 0.2 s at each end. The minimum of 0.001 keeps the
    // divisions below away from zero.
    const double fade = std::min(std::max(item.tEnd - item.tStart, 0.001) * 0.4, 0.25);
    double a = 1.0;
    if (t < item.tStart + fade)
        a = (t - item.tStart) / fade;
    else if (t > item.tEnd - fade)
        a = (item.tEnd - t) / fade;
    layout.alpha = std::clamp(a, 0.0, 1.0);

    const int vw = m_project.geometry.videoW;
    const int vh = m_project.geometry.videoH;
    const double aspect = (vw > 0 && vh > 0) ? double(vw) / vh : 16.0 / 9.0;
    // A negative coordinate means unset; one set coordinate is enough to make the caption a placed
    // one.
    const bool placed = item.cx >= 0.0 || item.cy >= 0.0;

    // Captions with default scale, font and position get a box of fixed width, whatever their text
    // measures. Two lines give a height of 2 * 0.055 + 0.04 = 0.15.
    if (!placed && item.scale == 1.0 && font.isEmpty()) {
        const double h = std::min(lines.size() * 0.055 + 0.04, 0.5);
        layout.x = 0.07;
        layout.w = 0.86;
        layout.h = h;
        layout.y = captionTop(item.position, h);
        layout.textWidth = captionTextWidth(lines, h, mono, cw, aspect);
        layout.lines = lines;
        return layout;
    }

    const double pad = 0.05 * scale;
    const double lineHeight = 0.055 * scale;
    const double margin = 0.04 * scale;
    double h = std::min(lines.size() * lineHeight + margin, 0.6);
    double width = captionTextWidth(lines, h, mono, cw, aspect);
    // Narrows the wrap when the text is too wide for the box, in at most three passes. Each pass
    // lowers n in proportion to the excess and by at least one, but not below 8. At scale 1 the
    // room is 0.87, so n = 40 with a width of 1.0 becomes 34. More lines can change the height and
    // with it the font size, hence the new measurement each time.
    for (int round = 0; round < 3 && width > 0.92 - pad && n > 8; ++round) {
        n = std::max(std::min(int(bound(0.0, std::floor(n * (0.92 - pad) / width), 64.0)), n - 1), 8);
        lines = wrapCaptionText(item.text, n);
        h = std::min(lines.size() * lineHeight + margin, 0.6);
        width = captionTextWidth(lines, h, mono, cw, aspect);
    }
    layout.textWidth = width;
    layout.lines = lines;
    layout.h = h;

    if (!placed) {
        layout.w = std::clamp(width + pad, 0.86, 0.92);
        layout.x = (1.0 - layout.w) / 2.0;
        layout.y = captionTop(item.position, h);
        return layout;
    }
    const double w = std::clamp(width + pad, 0.12, 0.92);
    // Keeps a margin of 0.02 at either side. As w is at most 0.92, the lower bound (0.48 at most)
    // stays below the upper one (0.52 at least), as std::clamp requires.
    const double centreX = std::clamp(item.cx, w / 2.0 + 0.02, 0.98 - w / 2.0);
    double centreY;
    // Without a vertical coordinate the named position decides, with the same edges as captionTop,
    // expressed for the centre of the box.
    if (item.cy >= 0.0)
        centreY = item.cy;
    else if (item.position == QLatin1String("top"))
        centreY = h / 2.0 + 0.06;
    else if (item.position == QLatin1String("center"))
        centreY = 0.5;
    else
        centreY = 0.94 - h / 2.0;
    // The height is at most 0.6, so these bounds cannot cross either: at that height they are 0.33
    // and 0.67.
    centreY = std::clamp(centreY, h / 2.0 + 0.03, 0.97 - h / 2.0);
    layout.w = w;
    layout.x = centreX - w / 2.0;
    layout.y = centreY - h / 2.0;
    return layout;
}

// Fills lines greedily, word by word, after folding runs of white space into single spaces. With n
// = 8, "one two three" gives "one two" and "three". Blank text gives an empty list, which
// captionLayoutAt takes as nothing to show.
QStringList wrapCaptionText(const QString &text, int n)
{
    QStringList lines;
    const QString simplified = text.simplified();
    if (simplified.isEmpty())
        return lines;
    const qsizetype limit = std::max(n, 8);
    QString current;
    // A word longer than the limit is not split and gets a line of its own, so a line can exceed
    // n; callers have to measure the result.
    for (const QString &word : simplified.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (current.isEmpty()) {
            current = word;
        } else if (current.size() + 1 + word.size() <= limit) {
            current += QLatin1Char(' ');
            current += word;
        } else {
            lines.append(current);
            current = word;
        }
    }
    lines.append(current);
    // The text is cut to three lines, and an ellipsis takes the place of the third line's last
    // character, which leaves its length unchanged.
    if (lines.size() > 3) {
        lines.resize(3);
        QString &third = lines[2];
        if (third.size() >= 2) {
            third.chop(1);
            third += QChar(0x2026);
        }
    }
    return lines;
}

// Returns ffmpeg arguments for noise reduction, or an empty list when neither track asks for it.
// One flag is enough, as the filter is not tied to a particular track. Filtered sound has to be
// encoded again, while the picture is copied without loss.
QStringList exportAudioArgs(const AudioTrackMix &system, const AudioTrackMix &mic)
{
    if (!system.denoise && !mic.denoise)
        return {};
    return {QStringLiteral("-c:v"), QStringLiteral("copy"), QStringLiteral("-af"), QStringLiteral("afftdn=nf=-25"),
            QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("192k")};
}

} // namespace velmarinth::recording
