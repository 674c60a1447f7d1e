/*
 * Keeps the timeline's data and the arithmetic that maps clip seconds to pixels. The setters clean
 * or copy the owner's values, drop a selection that no longer fits and ask for a repaint. The
 * visible window, m_viewStart to m_viewEnd, is the shared state behind timeToX(), xToTime() and
 * chipRect(); zooming changes its length, panning keeps it. Both end in notifyViewChanged(), which
 * reports a new zoom factor and starts a delayed request for thumbnails of a suitable step. Lane
 * rows scroll vertically on their own through m_laneScroll, whose range depends on the number of
 * text rows and the widget height. The duration should be set before the trim and the view, since
 * both are limited by it.
 */
#include "gui/TimelineBar.h"

#include "gui/TimelineBarLayout_p.h"
#include "recording/edit/EditReplyReader.h"

#include <QEasingCurve>
#include <QNativeGestureEvent>
#include <QResizeEvent>
#include <QTimer>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace velmarinth {

namespace {

constexpr double kRowHeight = 26;
constexpr double kAudioRowHeight = 30;
constexpr int kCollapseMs = 180;

double finiteOr(double value, double fallback)
{
    return std::isfinite(value) ? value : fallback;
}

// Cleans the list in place and returns its largest value: {-0.5, 0.4, 3} becomes {0, 0.4, 1} and
// gives 1. An empty list gives 0, so a caller that scales by the result must allow for zero.
float clampedPeakMax(QList<float> &peaks)
{
    float m = 0;
    for (float &v : peaks) {
        // Written as a negated test because every comparison with NaN is false; a plain v < 0
        // would let NaN through.
        if (!(v >= 0)) // NaN too
            v = 0;
        else if (v > 1)
            v = 1;
        m = std::max(m, v);
    }
    return m;
}

} // namespace

TimelineBar::TimelineBar(QWidget *parent)
    : QWidget(parent)
    , m_clock(steadyClock())
{
    m_thumbTimer = new QTimer(this);
    // Single shot, and start() on a running timer begins the wait again, so a burst of zoom steps
    // leads to one thumbnail request 300 ms after the last.
    m_thumbTimer->setSingleShot(true);
    m_thumbTimer->setInterval(300);
    connect(m_thumbTimer, &QTimer::timeout, this, [this] { onThumbTimer(); });
    m_scrollIndicatorTimer = new QTimer(this);
    m_scrollIndicatorTimer->setSingleShot(true);
    m_scrollIndicatorTimer->setInterval(650);
    // Gives one more repaint 650 ms after the last lane scroll, when no other event may be due to
    // refresh the scroll indicator.
    connect(m_scrollIndicatorTimer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    updateTrackHeight();
    setAttribute(Qt::WA_MouseTracking);
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Playback timeline"));
    setAccessibleDescription(QStringLiteral("Whole clip. Press + to insert an effect at the playhead."));
}

TimelineBar::~TimelineBar() = default;

void TimelineBar::setClock(MonotonicClock c)
{
    // An empty function selects the steady clock, so nowMs() can call m_clock without a check.
    m_clock = c ? std::move(c) : steadyClock();
}

qint64 TimelineBar::nowMs() const
{
    return m_clock();
}

// --- Filling ----------------------------------------------------------------

void TimelineBar::setDuration(double seconds)
{
    if (!std::isfinite(seconds))
        return;
    // The floor of 0.1 s keeps the clip length positive for the divisions and clamps below. A
    // non-finite length is ignored and the old one stays.
    const double d = std::max(seconds, 0.1);
    // The owner may send the same duration again after an edit; only a real change resets the
    // window to the whole clip, so the user's zoom survives.
    if (std::abs(d - m_durationSec) > 1e-9) {
        m_durationSec = d;
        m_viewStart = 0;
        m_viewEnd = d;
    }
    update();
}

void TimelineBar::setPlayhead(double seconds)
{
    const double t = finiteOr(seconds, 0);
    m_playheadSec = t;
    const double s = span();
    // Follows playback in a zoomed view, but not during a gesture, where the moving window would
    // shift times under the pointer. With a window of 10 to 20 s, a playhead at 19 moves the start
    // to 10.5, and one at 9 moves it to 7.5, which leaves some room before it.
    if (windowNarrowerThanClip() && !anyGestureRunning()) {
        if (t > m_viewStart + 0.85 * s)
            setViewStart(t - 0.85 * s);
        else if (t < m_viewStart)
            setViewStart(t - 0.15 * s);
    }
    update();
}

// The numbers are EditObjectKind values. Kinds are split between this list type and segmentList();
// a null result means that the kind belongs to the other or to neither.
const QList<TimelineBar::Span> *TimelineBar::spanList(int kind) const
{
    switch (kind) {
    case 1:
        return &m_zoomSpans;
    case 2:
        return &m_blurSpans;
    case 6:
        return &m_annotationSpans;
    default:
        return nullptr;
    }
}

QList<TimelineBar::Span> *TimelineBar::spanList(int kind)
{
    // Reuses the const overload so that the kind table exists once. The cast only takes off the
    // const that as_const added, since this object is not const here.
    return const_cast<QList<Span> *>(std::as_const(*this).spanList(kind));
}

const QList<recording::TimelineSegment> *TimelineBar::segmentList(int kind) const
{
    switch (kind) {
    case 3:
        return &m_cameraSpans;
    case 5:
        return &m_iphoneSpans;
    case 4:
        return &m_textSpans;
    default:
        return nullptr;
    }
}

QList<recording::TimelineSegment> *TimelineBar::segmentList(int kind)
{
    return const_cast<QList<recording::TimelineSegment> *>(std::as_const(*this).segmentList(kind));
}

void TimelineBar::setSpans(EditObjectKind kind, const QList<Span> &spans)
{
    QList<Span> *list = spanList(int(kind));
    if (!list)
        return;
    // Entries whose times are not numbers stay in the list, so that every
    // index the timeline reports is the owner's; they are left out of
    // hit-testing, snapping, bounds, cycling and painting.
    *list = spans;
    if (m_selKind == int(kind) && m_selIndex >= list->size())
        clearSelection(false);
    update();
}

void TimelineBar::setSegments(EditObjectKind kind, const QList<recording::TimelineSegment> &segments)
{
    QList<recording::TimelineSegment> *list = segmentList(int(kind));
    if (!list)
        return;
    *list = segments; // non-finite entries kept, as in setSpans
    if (kind == EditObjectKind::TextBanner) {
        // Rows must be laid out before ensureRowVisible(), because rowForSegment() reads
        // m_textRows. New times can move the selected banner to another row, so it is scrolled
        // back into view.
        relayoutTextRows();
        if (m_selKind == 4) {
            if (m_selIndex >= 0 && m_selIndex < m_textSpans.size())
                ensureRowVisible(rowForSegment(EditObjectKind::TextBanner, m_selIndex));
            else
                clearSelection(false);
        }
    } else if (m_selKind == int(kind) && m_selIndex >= list->size()) {
        clearSelection(false);
    }
    update();
}

void TimelineBar::setZoomLevels(const QList<double> &levels)
{
    m_zoomLevels = levels;
    update();
}

void TimelineBar::setEvents(const QList<recording::TimelineEvent> &list)
{
    m_events = list; // a time that is not a number is skipped where times are used
    update();
}

void TimelineBar::setMarkers(const QList<recording::TimelineMarker> &list)
{
    // Kept whole: a marker's index is the one snapshotSelected reports; a
    // time that is not a number is skipped like a negative one.
    m_markers = list;
    // Checked against stripItems() rather than m_markers: with no markers the strip falls back to
    // events, and the index then refers to those.
    if (m_selectedMarker >= stripItems().size())
        m_selectedMarker = -1;
    update();
}

void TimelineBar::setSelectedMarker(int index)
{
    m_selectedMarker = index >= 0 && index < stripItems().size() ? index : -1;
    update();
}

void TimelineBar::setThumbnails(const QList<QImage> &frames, double interval)
{
    m_thumbnails = frames;
    m_thumbInterval = finiteOr(interval, 0);
    update();
}

void TimelineBar::setAudioPeaks(const QList<float> &system, const QList<float> &mic)
{
    m_systemPeaks = system;
    m_micPeaks = mic;
    // Clamping changes the members only; the caller's lists keep their values because QList
    // detaches on write.
    m_systemPeakMax = clampedPeakMax(m_systemPeaks);
    m_micPeakMax = clampedPeakMax(m_micPeaks);
    update();
}

void TimelineBar::setAudioMuted(bool system, bool mic)
{
    if (system == m_systemMuted && mic == m_micMuted)
        return;
    m_systemMuted = system;
    m_micMuted = mic;
    update();
}

void TimelineBar::setClickTimes(const QList<double> &times)
{
    m_clickTimes.clear();
    for (double t : times)
        if (std::isfinite(t))
            m_clickTimes.append(t);
    update();
}

void TimelineBar::setCameraEnabled(bool on)
{
    if (on == m_hasCamera)
        return;
    m_hasCamera = on;
    // Ends a drag in mode 5 or 6 that works on the camera row, which would otherwise go on for a
    // camera that is no longer there. Such a drag on the iPhone row is left running.
    if (!on && m_carveKind == 3 && (m_dragMode == 5 || m_dragMode == 6)) {
        m_dragMode = 0;
        setCursor(Qt::PointingHandCursor);
    }
    update();
}

void TimelineBar::setIphoneEnabled(bool on)
{
    if (on == m_hasIphone)
        return;
    m_hasIphone = on;
    if (!on && m_carveKind == 5 && (m_dragMode == 5 || m_dragMode == 6)) {
        m_dragMode = 0;
        setCursor(Qt::PointingHandCursor);
    }
    update();
}

// Starts are raised to 0 and segments without length are dropped: (-2, 3) becomes (0, 3) and (4,
// 4) goes. A negative end skips the length test, so (4, -1) is kept, in the form of the default
// Span(0, -1).
void TimelineBar::setCameraSegments(const QList<Span> &segments)
{
    QList<Span> list;
    for (const Span &s : segments) {
        if (!std::isfinite(s.first) || std::isnan(s.second))
            continue;
        const double start = std::max(0.0, s.first);
        if (s.second >= 0 && s.second <= start)
            continue;
        list.append(Span(start, s.second));
    }
    if (list == m_cameraSegments)
        return;
    m_cameraSegments = list;
    update();
}

void TimelineBar::setIphoneOffset(double seconds)
{
    const double x = std::max(0.0, finiteOr(seconds, 0));
    // qFuzzyCompare() is relative and does not work when one value is 0, which is the usual offset
    // here; adding 1 to both sides avoids that.
    if (qFuzzyCompare(x + 1, m_iphoneOffsetSec + 1))
        return;
    m_iphoneOffsetSec = x;
    update();
}

// Both members at -1 mean no trim. That is chosen for unusable or reversed ends, and for a range
// that covers the clip to within 0.05 s: on a 10 s clip, 0 to 9.96 counts as untrimmed, while 0 to
// 9.9 is kept.
void TimelineBar::setTrim(double in, double out)
{
    if (!std::isfinite(in) || !std::isfinite(out) || in < 0 || out < 0 || in >= out
        || (in <= 0 && out >= m_durationSec - 0.05)) {
        m_trimIn = -1;
        m_trimOut = -1;
    } else {
        m_trimIn = std::max(0.0, in);
        m_trimOut = std::min(m_durationSec, out);
    }
    update();
}

void TimelineBar::setSnapEnabled(bool on)
{
    m_snapEnabled = on;
}

void TimelineBar::setCollapsed(bool c, bool animated)
{
    // While an animation runs, the state it heads for counts: a collapse
    // asked for during an expansion (or the reverse) must not be dropped
    // because `m_collapsed` still holds the old value.
    const bool heading = m_collapseAnimation ? m_collapseTarget : m_collapsed;
    if (c == heading)
        return;
    // The lanes are about to vanish, so a running drag and the hover state are dropped at once,
    // also when the height is animated.
    if (c) {
        m_dragMode = 0;
        m_hoverKind = 0;
        m_hoverIndex = -1;
        setCursor(Qt::PointingHandCursor);
    }
    if (m_collapseAnimation) {
        // An animation stopped before its end does not emit finished(), so the old handler cannot
        // set m_collapsed to the abandoned state.
        m_collapseAnimation->stop();
        m_collapseAnimation->deleteLater();
        m_collapseAnimation = nullptr;
    }
    // Any value, even an empty one, asks for reduced motion.
    const bool reducedMotion = qEnvironmentVariableIsSet("VELMARINTH_REDUCED_MOTION");
    if (animated && !reducedMotion && isVisible()) {
        double target = 94;
        if (!c) {
            // When collapsing, the flag changes only in the finished handler, so the lanes stay
            // painted while the track shrinks.
            m_collapsed = false; // the lanes paint while the track grows
            target = std::ceil(std::min(190.0, contentHeight()) + 94);
        }
        auto *animation = new QVariantAnimation(this);
        animation->setDuration(kCollapseMs);
        animation->setEasingCurve(QEasingCurve::OutCubic);
        // Starts from the present height, so a reversal halfway continues from there without a
        // jump.
        animation->setStartValue(double(height()));
        animation->setEndValue(target);
        connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
            const int h = int(std::lround(value.toDouble()));
            // Equal minimum and maximum pin the height for this frame, and updateGeometry() makes
            // the parent layout follow.
            setMinimumHeight(h);
            setMaximumHeight(h);
            updateGeometry();
            update();
        });
        connect(animation, &QVariantAnimation::finished, this, [this, c] {
            m_collapsed = c;
            updateTrackHeight();
            update();
        });
        m_collapseAnimation = animation;
        m_collapseTarget = c;
        // The animation deletes itself at its end and the QPointer then becomes null. Until that
        // happens m_collapseTarget equals m_collapsed, so the test at the top gives the same
        // answer either way.
        animation->start(QAbstractAnimation::DeleteWhenStopped);
        return;
    }
    m_collapsed = c;
    updateTrackHeight();
    update();
}

void TimelineBar::clearMedia()
{
    m_thumbnails.clear();
    m_thumbInterval = 0;
    // A step of 0 differs from any step thumbStepForZoom() can return, so the next
    // notifyViewChanged() asks for thumbnails again.
    m_thumbStep = 0;
    m_systemPeaks.clear();
    m_micPeaks.clear();
    m_systemPeakMax = 0;
    m_micPeakMax = 0;
    m_clickTimes.clear();
    update();
}

void TimelineBar::selectAndReveal(EditObjectKind kind, int index)
{
    const int k = int(kind);
    if (k == 0 || index < 0 || index >= laneCount(kind))
        return;
    selectSegment(kind, index, false);
    if (!windowNarrowerThanClip())
        return;
    const double s = span();
    const double margin = 0.1 * s;
    const double start = laneSpan(kind, index).first;
    if (!std::isfinite(start))
        return;
    if (start < m_viewStart + margin) {
        m_viewStart = std::clamp(start - margin, 0.0, std::max(m_durationSec - s, 0.0));
        m_viewEnd = m_viewStart + s;
        notifyViewChanged();
        update();
    } else if (start > m_viewEnd - margin) {
        setViewStart(start + margin - s);
    }
}

// --- Queries ----------------------------------------------------------------

int TimelineBar::laneCount(EditObjectKind kind) const
{
    if (const QList<Span> *l = spanList(int(kind)))
        return int(l->size());
    if (const QList<recording::TimelineSegment> *l = segmentList(int(kind)))
        return int(l->size());
    return 0;
}

TimelineBar::Span TimelineBar::laneSpan(EditObjectKind kind, int index) const
{
    if (const QList<Span> *l = spanList(int(kind)))
        return index >= 0 && index < l->size() ? l->at(index) : Span(0, 0);
    if (const QList<recording::TimelineSegment> *l = segmentList(int(kind)))
        return index >= 0 && index < l->size() ? Span(l->at(index).startSec, l->at(index).endSec) : Span(0, 0);
    return Span(0, 0);
}

// An index out of range gives Span(0, 0) and so counts as usable; callers must check the index
// themselves.
bool TimelineBar::usable(int kind, int index) const
{
    const Span s = laneSpan(EditObjectKind(kind), index);
    return std::isfinite(s.first) && std::isfinite(s.second);
}

// Row order differs from kind order: the text kind, 4, comes last because it can take several
// rows. Text index 2 with m_textRows value 1 lands in row 6. Zoom and unknown kinds share row 0.
int TimelineBar::rowForSegment(EditObjectKind kind, int index) const
{
    switch (int(kind)) {
    case 2:
        return 1;
    case 3:
        return 2;
    case 5:
        return 3;
    case 6:
        return 4;
    case 4:
        return 5 + (index >= 0 && index < m_textRows.size() ? m_textRows.at(index) : 0);
    default:
        return 0;
    }
}

double TimelineBar::timeWidth() const
{
    // At least 1, because this is a divisor in xToTime() and in the wheel and thumbnail
    // calculations, even for a widget narrower than its side areas.
    return std::max(double(width()) - 136.0, 1.0);
}

double TimelineBar::contentHeight() const
{
    return (m_textLaneCount + 5) * kRowHeight + 2 * kAudioRowHeight;
}

bool TimelineBar::windowNarrowerThanClip() const
{
    return m_durationSec - 1e-9 > span();
}

// Not clamped: times outside the window give positions left or right of the time area. xToTime()
// is the inverse but limits its result to the clip.
double TimelineBar::timeToX(double t) const
{
    return (t - m_viewStart) / std::max(span(), 1e-9) * timeWidth() + kGutter;
}

double TimelineBar::xToTime(double x) const
{
    const double t = (x - kGutter) / timeWidth() * span() + m_viewStart;
    return std::clamp(finiteOr(t, 0), 0.0, m_durationSec);
}

QRectF TimelineBar::chipRect(EditObjectKind kind, int index) const
{
    const Span s = laneSpan(kind, index);
    const double x = timeToX(s.first);
    // A very short or reversed span still gets a chip 6 px wide, so it can be seen and grabbed.
    const double w = std::max(timeToX(s.second) - x, 6.0);
    const double y = 97 + kRowHeight * rowForSegment(kind, index) - m_laneScroll;
    return QRectF(x, y, w, 16);
}

double TimelineBar::visibleLaneHeight() const
{
    return m_collapsed ? 0 : std::max(double(height()) - 94, 0.0);
}

double TimelineBar::maxLaneScroll() const
{
    return std::max(0.0, contentHeight() - visibleLaneHeight());
}

double TimelineBar::zoomAnchor() const
{
    if (m_playheadSec >= m_viewStart && m_playheadSec <= m_viewEnd)
        return m_playheadSec;
    return (m_viewStart + m_viewEnd) / 2;
}

// A factor above 1 zooms in; the window stays between a tenth of the clip and all of it. The
// anchor keeps its relative place: on a 100 s clip shown whole, factor 2 at 30 s gives a window of
// 15 to 65, with 30 still three tenths in. Only the clip's ends can shift it.
void TimelineBar::zoomAt(double factor, double anchorSec)
{
    if (!std::isfinite(factor) || factor <= 0 || !std::isfinite(anchorSec))
        return;
    const double s = span();
    const double newSpan = std::max(std::min(s / factor, m_durationSec), m_durationSec / 10);
    if (std::abs(newSpan - s) < 1e-9)
        return;
    const double r = std::clamp((anchorSec - m_viewStart) / std::max(s, 1e-9), 0.0, 1.0);
    const double start = std::clamp(anchorSec - r * newSpan, 0.0, std::max(m_durationSec - newSpan, 0.0));
    m_viewStart = start;
    m_viewEnd = start + newSpan;
    notifyViewChanged();
    update();
}

// Pans without changing the zoom. The start is limited so that the window never runs past the
// clip's end, and callers can pass an unclamped target.
void TimelineBar::setViewStart(double seconds)
{
    const double s = span();
    m_viewStart = std::clamp(finiteOr(seconds, 0), 0.0, std::max(m_durationSec - s, 0.0));
    m_viewEnd = m_viewStart + s;
    notifyViewChanged();
    update();
}

void TimelineBar::setLaneScroll(double px)
{
    const double v = std::clamp(finiteOr(px, 0), 0.0, maxLaneScroll());
    if (std::abs(v - m_laneScroll) < 0.01)
        return;
    m_laneScroll = v;
    m_laneScrollTouchedMs = nowMs();
    m_scrollIndicatorTimer->start();
    update();
}

// Scrolls by the least amount that shows the row's 16 px chip. With 190 px visible and no scroll,
// row 7 spans 182 to 198, so the lanes move by 8.
void TimelineBar::ensureRowVisible(int row)
{
    if (maxLaneScroll() <= 0)
        return;
    const double top = kRowHeight * row;
    if (m_laneScroll > top)
        setLaneScroll(top);
    else if (top + 16 > m_laneScroll + visibleLaneHeight())
        setLaneScroll(top + 16 - visibleLaneHeight());
}

// Markers replace the events entirely when there are any. Times that are not numbers are kept, so
// that positions in the result match the marker indices.
QList<double> TimelineBar::stripItems() const
{
    QList<double> items;
    if (!m_markers.isEmpty()) {
        for (const recording::TimelineMarker &m : m_markers)
            items.append(m.timeSec);
        return items;
    }
    for (const recording::TimelineEvent &e : m_events)
        if (e.eventType == QLatin1String("keyframe") || e.eventType == QLatin1String("screenshot")
            || e.eventType == QLatin1String("pin"))
            items.append(e.timeSec);
    return items;
}

void TimelineBar::notifyViewChanged()
{
    const double factor = m_durationSec / std::max(span(), 1e-9);
    // Panning leaves the factor as it was, so it emits nothing; the tolerance also hides rounding
    // in the window's ends.
    if (std::abs(factor - m_lastZoomFactor) > 1e-6) {
        m_lastZoomFactor = factor;
        emit viewZoomChanged(factor);
    }
    if (m_durationSec > 0 && std::abs(thumbStepForZoom() - m_thumbStep) >= 1e-9)
        m_thumbTimer->start();
}

// Picks the step nearest to the time that 52 px cover, compared by ratio through logarithms. An 80
// s window over 1040 px gives 4 s, which is nearer to 5 than to 3 by ratio. The lower limit of a
// 600th of the clip keeps long clips at no more than about 600 thumbnails.
double TimelineBar::thumbStepForZoom() const
{
    static const double kSteps[] = {0.05, 0.1, 0.2, 0.25, 0.5, 1, 1.5, 2, 3, 5, 10, 15, 20, 30, 60, 120, 300, 600};
    const double s = span() * 52 / timeWidth();
    const double c = std::log(std::max(s, 1e-6));
    double best = kSteps[0];
    double bestDistance = 1e300;
    for (double step : kSteps) {
        const double d = std::abs(std::log(step) - c);
        if (d < bestDistance) {
            bestDistance = d;
            best = step;
        }
    }
    return std::max(best, m_durationSec / 600);
}

void TimelineBar::onThumbTimer()
{
    // Stored before the signal, so a slot sees the new step and later view changes with the same
    // step start no further request.
    m_thumbStep = thumbStepForZoom();
    emit thumbnailsNeeded(m_thumbStep, 36);
}

void TimelineBar::relayoutTextRows()
{
    std::vector<std::pair<double, double>> spans;
    spans.reserve(size_t(m_textSpans.size()));
    for (const recording::TimelineSegment &s : m_textSpans)
        spans.emplace_back(s.startSec, s.endSec);
    const std::vector<int> rows = recording::mapSpanIndices(spans, 4);
    m_textRows.clear();
    int largest = -1;
    for (int r : rows) {
        m_textRows.append(r);
        largest = std::max(largest, r);
    }
    // One text row remains even without banners. The row count changes contentHeight(), so the
    // height and scroll range are refreshed next.
    m_textLaneCount = std::max(largest + 1, 1);
    updateTrackHeight();
}

void TimelineBar::updateTrackHeight()
{
    // Collapsed, the track is 94 px high. Expanded with one text row, the lanes need 216 px but
    // get 190, which makes 284 and leaves 26 px to scroll.
    const int h = int(std::ceil((m_collapsed ? 0 : std::min(190.0, contentHeight())) + 92 + 2));
    if (minimumHeight() != h || maximumHeight() != h) {
        setMinimumHeight(h);
        setMaximumHeight(h);
        updateGeometry();
    }
    // Fewer text rows shorten the scroll range, and an old offset past its end would leave blank
    // space below the lanes.
    m_laneScroll = std::max(0.0, std::min(m_laneScroll, maxLaneScroll()));
}

// --- Wheel, pinch, resize ---------------------------------------------------

bool TimelineBar::event(QEvent *e)
{
    if (e->type() == QEvent::NativeGesture) {
        auto *g = static_cast<QNativeGestureEvent *>(e);
        if (g->gestureType() == Qt::ZoomNativeGesture) {
            if (m_durationSec > 0 && std::isfinite(g->value())) {
                // The gesture reports a change in scale, so 0.1 means a factor of 1.1. The floor
                // of 0.2 keeps a strong pinch from giving zero or a negative factor, which
                // zoomAt() would ignore.
                const double factor = std::max(g->value() + 1, 0.2);
                zoomAt(factor, xToTime(g->position().x()));
            }
            e->accept();
            return true;
        }
    }
    return QWidget::event(e);
}

void TimelineBar::wheelEvent(QWheelEvent *e)
{
    if (e->modifiers() & Qt::ControlModifier) {
        const QPoint a = e->angleDelta();
        if (a.x() == 0 && a.y() == 0) {
            e->ignore();
            return;
        }
        // One wheel notch is 120 units and zooms by 1.25, so two notches give 1.5625 and one notch
        // back undoes one forward. The horizontal delta serves when the vertical one is 0.
        const double notches = a.y() != 0 ? a.y() / 120.0 : a.x() / 120.0;
        zoomAt(std::pow(1.25, notches), xToTime(e->position().x()));
        e->accept();
        return;
    }
    double dx = e->pixelDelta().x();
    double dy = e->pixelDelta().y();
    // Devices without pixel deltas fall back to the angle: one notch of 120 becomes 15 px.
    if (e->pixelDelta().isNull()) {
        dx = e->angleDelta().x() * 0.125;
        dy = e->angleDelta().y() * 0.125;
    }
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    // Horizontal movement pans a zoomed view and takes precedence over lane scrolling; Shift turns
    // a mainly vertical wheel into a pan. With a 10 s window over 1000 px, a delta of 15 moves the
    // start back by 0.15 s.
    if (windowNarrowerThanClip()) {
        if (shift && std::abs(dy) > std::abs(dx))
            dx = dy;
        if (dx != 0) {
            setViewStart(m_viewStart - span() * dx / timeWidth());
            e->accept();
            return;
        }
    }
    if (!shift && dy != 0 && maxLaneScroll() > 0 && e->position().y() >= kLaneTop) {
        setLaneScroll(m_laneScroll - dy);
        e->accept();
        return;
    }
    // Left unaccepted so that a parent, such as a scroll area, can use a wheel movement that has
    // no effect here.
    e->ignore();
}

void TimelineBar::resizeEvent(QResizeEvent *e)
{
    QWidget::resizeEvent(e);
    // The window in seconds stays the same, but a new width changes how much time a thumbnail
    // covers, so another step may be needed.
    notifyViewChanged();
}

} // namespace velmarinth
