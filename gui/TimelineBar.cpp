#include "gui/TimelineBar.h"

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

constexpr double kGutter = 124;
constexpr double kLaneTop = 92;
constexpr double kRowHeight = 26;
constexpr double kAudioRowHeight = 30;
constexpr int kCollapseMs = 180;

double finiteOr(double value, double fallback)
{
    return std::isfinite(value) ? value : fallback;
}

// Only finite spans reach the geometry: a span with a time that is not a
// number would poison every comparison and cast after it.
QList<TimelineBar::Span> finiteSpans(const QList<TimelineBar::Span> &spans)
{
    QList<TimelineBar::Span> out;
    out.reserve(spans.size());
    for (const TimelineBar::Span &s : spans)
        if (std::isfinite(s.first) && std::isfinite(s.second))
            out.append(s);
    return out;
}

QList<recording::TimelineSegment> finiteSegments(const QList<recording::TimelineSegment> &segments)
{
    QList<recording::TimelineSegment> out;
    out.reserve(segments.size());
    for (const recording::TimelineSegment &s : segments)
        if (std::isfinite(s.startSec) && std::isfinite(s.endSec))
            out.append(s);
    return out;
}

float clampedPeakMax(QList<float> &peaks)
{
    float m = 0;
    for (float &v : peaks) {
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
    , clock(steadyClock())
{
    thumbTimer = new QTimer(this);
    thumbTimer->setSingleShot(true);
    thumbTimer->setInterval(300);
    connect(thumbTimer, &QTimer::timeout, this, [this] { onThumbTimer(); });
    scrollIndicatorTimer = new QTimer(this);
    scrollIndicatorTimer->setSingleShot(true);
    scrollIndicatorTimer->setInterval(650);
    connect(scrollIndicatorTimer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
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
    clock = c ? std::move(c) : steadyClock();
}

qint64 TimelineBar::nowMs() const
{
    return clock();
}

// --- Filling ----------------------------------------------------------------

void TimelineBar::setDuration(double seconds)
{
    if (!std::isfinite(seconds))
        return;
    const double d = std::max(seconds, 0.1);
    if (std::abs(d - durationSec) > 1e-9) {
        durationSec = d;
        viewStart = 0;
        viewEnd = d;
    }
    update();
}

void TimelineBar::setPlayhead(double seconds)
{
    const double t = finiteOr(seconds, 0);
    playheadSec = t;
    const double s = span();
    if (windowNarrowerThanClip() && !anyGestureRunning()) {
        if (t > viewStart + 0.85 * s)
            setViewStart(t - 0.85 * s);
        else if (t < viewStart)
            setViewStart(t - 0.15 * s);
    }
    update();
}

const QList<TimelineBar::Span> *TimelineBar::spanList(int kind) const
{
    switch (kind) {
    case 1:
        return &zoomSpans;
    case 2:
        return &blurSpans;
    case 6:
        return &annotationSpans;
    default:
        return nullptr;
    }
}

QList<TimelineBar::Span> *TimelineBar::spanList(int kind)
{
    return const_cast<QList<Span> *>(std::as_const(*this).spanList(kind));
}

const QList<recording::TimelineSegment> *TimelineBar::segmentList(int kind) const
{
    switch (kind) {
    case 3:
        return &cameraSpans;
    case 5:
        return &iphoneSpans;
    case 4:
        return &textSpans;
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
    *list = finiteSpans(spans);
    if (selKind == int(kind) && selIndex >= list->size())
        clearSelection(false);
    update();
}

void TimelineBar::setSegments(EditObjectKind kind, const QList<recording::TimelineSegment> &segments)
{
    QList<recording::TimelineSegment> *list = segmentList(int(kind));
    if (!list)
        return;
    *list = finiteSegments(segments);
    if (kind == EditObjectKind::TextBanner) {
        relayoutTextRows();
        if (selKind == 4) {
            if (selIndex >= 0 && selIndex < textSpans.size())
                ensureRowVisible(rowForSegment(EditObjectKind::TextBanner, selIndex));
            else
                clearSelection(false);
        }
    } else if (selKind == int(kind) && selIndex >= list->size()) {
        clearSelection(false);
    }
    update();
}

void TimelineBar::setZoomLevels(const QList<double> &levels)
{
    zoomLevels = levels;
    update();
}

void TimelineBar::setEvents(const QList<recording::TimelineEvent> &list)
{
    events.clear();
    for (const recording::TimelineEvent &e : list)
        if (std::isfinite(e.timeSec))
            events.append(e);
    update();
}

void TimelineBar::setMarkers(const QList<recording::TimelineMarker> &list)
{
    markers.clear();
    for (const recording::TimelineMarker &m : list)
        if (std::isfinite(m.timeSec))
            markers.append(m);
    if (selectedMarker >= stripItems().size())
        selectedMarker = -1;
    update();
}

void TimelineBar::setSelectedMarker(int index)
{
    selectedMarker = index >= 0 && index < stripItems().size() ? index : -1;
    update();
}

void TimelineBar::setThumbnails(const QList<QImage> &frames, double interval)
{
    thumbnails = frames;
    thumbInterval = finiteOr(interval, 0);
    update();
}

void TimelineBar::setAudioPeaks(const QList<float> &system, const QList<float> &mic)
{
    systemPeaks = system;
    micPeaks = mic;
    systemPeakMax = clampedPeakMax(systemPeaks);
    micPeakMax = clampedPeakMax(micPeaks);
    update();
}

void TimelineBar::setAudioMuted(bool system, bool mic)
{
    if (system == systemMuted && mic == micMuted)
        return;
    systemMuted = system;
    micMuted = mic;
    update();
}

void TimelineBar::setClickTimes(const QList<double> &times)
{
    clickTimes.clear();
    for (double t : times)
        if (std::isfinite(t))
            clickTimes.append(t);
    update();
}

void TimelineBar::setCameraEnabled(bool on)
{
    if (on == hasCamera)
        return;
    hasCamera = on;
    if (!on && carveKind == 3 && (dragMode == 5 || dragMode == 6)) {
        dragMode = 0;
        setCursor(Qt::PointingHandCursor);
    }
    update();
}

void TimelineBar::setIphoneEnabled(bool on)
{
    if (on == hasIphone)
        return;
    hasIphone = on;
    if (!on && carveKind == 5 && (dragMode == 5 || dragMode == 6)) {
        dragMode = 0;
        setCursor(Qt::PointingHandCursor);
    }
    update();
}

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
    if (list == cameraSegments)
        return;
    cameraSegments = list;
    update();
}

void TimelineBar::setIphoneOffset(double seconds)
{
    const double x = std::max(0.0, finiteOr(seconds, 0));
    if (qFuzzyCompare(x + 1, iphoneOffsetSec + 1))
        return;
    iphoneOffsetSec = x;
    update();
}

void TimelineBar::setTrim(double in, double out)
{
    if (!std::isfinite(in) || !std::isfinite(out) || in < 0 || out < 0 || in >= out
        || (in <= 0 && out >= durationSec - 0.05)) {
        trimIn = -1;
        trimOut = -1;
    } else {
        trimIn = std::max(0.0, in);
        trimOut = std::min(durationSec, out);
    }
    update();
}

void TimelineBar::setSnapEnabled(bool on)
{
    snapEnabled = on;
}

void TimelineBar::setCollapsed(bool c, bool animated)
{
    // While an animation runs, the state it heads for counts: a collapse
    // asked for during an expansion (or the reverse) must not be dropped
    // because `collapsed` still holds the old value.
    const bool heading = collapseAnimation ? collapseTarget : collapsed;
    if (c == heading)
        return;
    if (c) {
        dragMode = 0;
        hoverKind = 0;
        hoverIndex = -1;
        setCursor(Qt::PointingHandCursor);
    }
    if (collapseAnimation) {
        collapseAnimation->stop();
        collapseAnimation->deleteLater();
        collapseAnimation = nullptr;
    }
    // Any value, even an empty one, asks for reduced motion.
    const bool reducedMotion = qEnvironmentVariableIsSet("VELMARINTH_REDUCED_MOTION");
    if (animated && !reducedMotion && isVisible()) {
        double target = 94;
        if (!c) {
            collapsed = false; // the lanes paint while the track grows
            target = std::ceil(std::min(190.0, contentHeight()) + 94);
        }
        auto *animation = new QVariantAnimation(this);
        animation->setDuration(kCollapseMs);
        animation->setEasingCurve(QEasingCurve::OutCubic);
        animation->setStartValue(double(height()));
        animation->setEndValue(target);
        connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
            const int h = int(std::lround(value.toDouble()));
            setMinimumHeight(h);
            setMaximumHeight(h);
            updateGeometry();
            update();
        });
        connect(animation, &QVariantAnimation::finished, this, [this, c] {
            collapsed = c;
            updateTrackHeight();
            update();
        });
        collapseAnimation = animation;
        collapseTarget = c;
        animation->start(QAbstractAnimation::DeleteWhenStopped);
        return;
    }
    collapsed = c;
    updateTrackHeight();
    update();
}

void TimelineBar::clearMedia()
{
    thumbnails.clear();
    thumbInterval = 0;
    thumbStep = 0;
    systemPeaks.clear();
    micPeaks.clear();
    systemPeakMax = 0;
    micPeakMax = 0;
    clickTimes.clear();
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
    if (start < viewStart + margin) {
        viewStart = std::clamp(start - margin, 0.0, std::max(durationSec - s, 0.0));
        viewEnd = viewStart + s;
        notifyViewChanged();
        update();
    } else if (start > viewEnd - margin) {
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
        return 5 + (index >= 0 && index < textRows.size() ? textRows.at(index) : 0);
    default:
        return 0;
    }
}

double TimelineBar::timeWidth() const
{
    return std::max(double(width()) - 136.0, 1.0);
}

double TimelineBar::contentHeight() const
{
    return (textLaneCount + 5) * kRowHeight + 2 * kAudioRowHeight;
}

bool TimelineBar::windowNarrowerThanClip() const
{
    return durationSec - 1e-9 > span();
}

double TimelineBar::timeToX(double t) const
{
    return (t - viewStart) / std::max(span(), 1e-9) * timeWidth() + kGutter;
}

double TimelineBar::xToTime(double x) const
{
    const double t = (x - kGutter) / timeWidth() * span() + viewStart;
    return std::clamp(finiteOr(t, 0), 0.0, durationSec);
}

QRectF TimelineBar::chipRect(EditObjectKind kind, int index) const
{
    const Span s = laneSpan(kind, index);
    const double x = timeToX(s.first);
    const double w = std::max(timeToX(s.second) - x, 6.0);
    const double y = 97 + kRowHeight * rowForSegment(kind, index) - laneScroll;
    return QRectF(x, y, w, 16);
}

double TimelineBar::visibleLaneHeight() const
{
    return collapsed ? 0 : std::max(double(height()) - 94, 0.0);
}

double TimelineBar::maxLaneScroll() const
{
    return std::max(0.0, contentHeight() - visibleLaneHeight());
}

double TimelineBar::zoomAnchor() const
{
    if (playheadSec >= viewStart && playheadSec <= viewEnd)
        return playheadSec;
    return (viewStart + viewEnd) / 2;
}

void TimelineBar::zoomAt(double factor, double anchorSec)
{
    if (!std::isfinite(factor) || factor <= 0 || !std::isfinite(anchorSec))
        return;
    const double s = span();
    const double newSpan = std::max(std::min(s / factor, durationSec), durationSec / 10);
    if (std::abs(newSpan - s) < 1e-9)
        return;
    const double r = std::clamp((anchorSec - viewStart) / std::max(s, 1e-9), 0.0, 1.0);
    const double start = std::clamp(anchorSec - r * newSpan, 0.0, std::max(durationSec - newSpan, 0.0));
    viewStart = start;
    viewEnd = start + newSpan;
    notifyViewChanged();
    update();
}

void TimelineBar::setViewStart(double seconds)
{
    const double s = span();
    viewStart = std::clamp(finiteOr(seconds, 0), 0.0, std::max(durationSec - s, 0.0));
    viewEnd = viewStart + s;
    notifyViewChanged();
    update();
}

void TimelineBar::setLaneScroll(double px)
{
    const double v = std::clamp(finiteOr(px, 0), 0.0, maxLaneScroll());
    if (std::abs(v - laneScroll) < 0.01)
        return;
    laneScroll = v;
    laneScrollTouchedMs = nowMs();
    scrollIndicatorTimer->start();
    update();
}

void TimelineBar::ensureRowVisible(int row)
{
    if (maxLaneScroll() <= 0)
        return;
    const double top = kRowHeight * row;
    if (laneScroll > top)
        setLaneScroll(top);
    else if (top + 16 > laneScroll + visibleLaneHeight())
        setLaneScroll(top + 16 - visibleLaneHeight());
}

QList<double> TimelineBar::stripItems() const
{
    QList<double> items;
    if (!markers.isEmpty()) {
        for (const recording::TimelineMarker &m : markers)
            items.append(m.timeSec);
        return items;
    }
    for (const recording::TimelineEvent &e : events)
        if (e.eventType == QLatin1String("keyframe") || e.eventType == QLatin1String("screenshot")
            || e.eventType == QLatin1String("pin"))
            items.append(e.timeSec);
    return items;
}

void TimelineBar::notifyViewChanged()
{
    const double factor = durationSec / std::max(span(), 1e-9);
    if (std::abs(factor - lastZoomFactor) > 1e-6) {
        lastZoomFactor = factor;
        emit viewZoomChanged(factor);
    }
    if (durationSec > 0 && std::abs(thumbStepForZoom() - thumbStep) >= 1e-9)
        thumbTimer->start();
}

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
    return std::max(best, durationSec / 600);
}

void TimelineBar::onThumbTimer()
{
    thumbStep = thumbStepForZoom();
    emit thumbnailsNeeded(thumbStep, 36);
}

void TimelineBar::relayoutTextRows()
{
    std::vector<std::pair<double, double>> spans;
    spans.reserve(size_t(textSpans.size()));
    for (const recording::TimelineSegment &s : textSpans)
        spans.emplace_back(s.startSec, s.endSec);
    const std::vector<int> rows = recording::mapSpanIndices(spans, 4);
    textRows.clear();
    int largest = -1;
    for (int r : rows) {
        textRows.append(r);
        largest = std::max(largest, r);
    }
    textLaneCount = std::max(largest + 1, 1);
    updateTrackHeight();
}

void TimelineBar::updateTrackHeight()
{
    const int h = int(std::ceil((collapsed ? 0 : std::min(190.0, contentHeight())) + 92 + 2));
    if (minimumHeight() != h || maximumHeight() != h) {
        setMinimumHeight(h);
        setMaximumHeight(h);
        updateGeometry();
    }
    laneScroll = std::max(0.0, std::min(laneScroll, maxLaneScroll()));
}

// --- Wheel, pinch, resize ---------------------------------------------------

bool TimelineBar::event(QEvent *e)
{
    if (e->type() == QEvent::NativeGesture) {
        auto *g = static_cast<QNativeGestureEvent *>(e);
        if (g->gestureType() == Qt::ZoomNativeGesture) {
            if (durationSec > 0 && std::isfinite(g->value())) {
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
        const double notches = a.y() != 0 ? a.y() / 120.0 : a.x() / 120.0;
        zoomAt(std::pow(1.25, notches), xToTime(e->position().x()));
        e->accept();
        return;
    }
    double dx = e->pixelDelta().x();
    double dy = e->pixelDelta().y();
    if (e->pixelDelta().isNull()) {
        dx = e->angleDelta().x() * 0.125;
        dy = e->angleDelta().y() * 0.125;
    }
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    if (windowNarrowerThanClip()) {
        if (shift && std::abs(dy) > std::abs(dx))
            dx = dy;
        if (dx != 0) {
            setViewStart(viewStart - span() * dx / timeWidth());
            e->accept();
            return;
        }
    }
    if (!shift && dy != 0 && maxLaneScroll() > 0 && e->position().y() >= kLaneTop) {
        setLaneScroll(laneScroll - dy);
        e->accept();
        return;
    }
    e->ignore();
}

void TimelineBar::resizeEvent(QResizeEvent *e)
{
    QWidget::resizeEvent(e);
    notifyViewChanged();
}

} // namespace velmarinth
