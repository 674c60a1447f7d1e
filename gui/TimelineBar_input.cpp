// Pointer and keyboard gestures of the timeline and the signals they emit.
// The order of the signals is a contract with the owner: it applies each
// as it arrives, so a selection comes before the seek it causes, and the
// final state of every gesture is delivered unpaced.

#include "gui/TimelineBar.h"

#include "gui/stagekit/ClockText.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>

#include <algorithm>
#include <cmath>

namespace velmarinth {

namespace {

constexpr double kGutter = 124;
constexpr double kLaneTop = 92;
constexpr int kPaceMs = 16;
const int kScanOrder[] = {1, 2, 3, 5, 6, 4};

EditObjectKind asKind(int k)
{
    return EditObjectKind(k);
}

// The banner's text with its white space simplified, cut to 17 characters
// and an ellipsis when longer than 18.
QString shortBannerText(const QString &text)
{
    const QString simple = text.simplified();
    return simple.size() > 18 ? simple.left(17) + QChar(0x2026) : simple;
}

} // namespace

double TimelineBar::minimumLength(int kind)
{
    switch (kind) {
    case 4:
        return 1.0;
    case 3:
    case 5:
        return 0.5;
    default:
        return 0.3;
    }
}

bool TimelineBar::validSelection() const
{
    return selKind != 0 && selIndex >= 0 && selIndex < laneCount(asKind(selKind));
}

bool TimelineBar::anyGestureRunning() const
{
    return scrubbing || trimDrag != 0 || panning || dragMode != 0;
}

bool TimelineBar::paceElapsed(qint64 &last)
{
    // A steady clock never steps back; should an injected one do so, the
    // pacing starts afresh instead of holding every preview back.
    const qint64 now = nowMs();
    bool &stamped = &last == &lastPreviewMs ? previewStamped : scrubStamped;
    if (stamped && now >= last && now - last < kPaceMs)
        return false;
    last = now;
    stamped = true;
    return true;
}

void TimelineBar::endGestureCursor()
{
    setCursor(Qt::PointingHandCursor);
}

QRectF TimelineBar::trimHandleRect(int which) const
{
    const double t = which == 1 ? std::max(trimIn, 0.0) : (trimOut < 0 ? durationSec : trimOut);
    return QRectF(timeToX(t) - 6, 59, 12, 22);
}

QRectF TimelineBar::muteBadgeRect(int row) const
{
    QFont badge = font();
    badge.setPixelSize(11);
    badge.setWeight(QFont::Bold);
    const double w = QFontMetricsF(badge).horizontalAdvance(QStringLiteral("MUTE")) + 12;
    const double top = kLaneTop + (textLaneCount + 5) * 26 + 30 * row - laneScroll + 6.5;
    return QRectF(116 - w, top, w, 17);
}

QRectF TimelineBar::insertButtonRect() const
{
    const double x = std::clamp(timeToX(playheadSec) - 9, 4.0, std::max(4.0, double(width()) - 22));
    return QRectF(x, height() - 21, 18, 18);
}

QPoint TimelineBar::insertAnchor() const
{
    const QRectF r = insertButtonRect();
    return mapToGlobal(QPoint(int(std::lround(r.left())), int(std::lround(r.bottom())) + 2));
}

// --- Selection ----------------------------------------------------------------

void TimelineBar::selectSegment(EditObjectKind kind, int index, bool seek)
{
    selKind = int(kind);
    selIndex = index;
    setAccessibleDescription(selectionDescription());
    if (selKind != 0 && index >= 0 && index < laneCount(kind))
        ensureRowVisible(rowForSegment(kind, index));
    emit segmentSelected(selKind, index);
    if (seek && selKind != 0)
        emit seekRequested(std::clamp(laneSpan(kind, index).first, 0.0, durationSec));
    update();
}

void TimelineBar::clearSelection(bool notify)
{
    if (selKind == 0)
        return;
    selKind = 0;
    selIndex = -1;
    setAccessibleDescription(QStringLiteral("Whole clip"));
    if (notify)
        emit segmentSelected(0, -1);
    update();
}

void TimelineBar::cycleSelection(int step)
{
    struct Item {
        double start;
        int kind;
        int index;
    };
    QList<Item> items;
    for (int k : kScanOrder)
        for (int i = 0; i < laneCount(asKind(k)); ++i)
            items.append({laneSpan(asKind(k), i).first, k, i});
    std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
        if (a.start != b.start)
            return a.start < b.start;
        return a.kind < b.kind;
    });
    const int count = int(items.size());
    if (count == 0)
        return;
    int position = -1;
    if (validSelection())
        for (int i = 0; i < count; ++i)
            if (items[i].kind == selKind && items[i].index == selIndex) {
                position = i;
                break;
            }
    int next;
    if (position >= 0)
        next = ((count + position + step) % count + count) % count;
    else
        next = step < 0 ? count - 1 : 0;
    selectSegment(asKind(items[next].kind), items[next].index, true);
}

void TimelineBar::setLaneSpan(EditObjectKind kind, int index, double start, double end)
{
    if (QList<Span> *l = spanList(int(kind))) {
        if (index >= 0 && index < l->size())
            (*l)[index] = Span(start, end);
        return;
    }
    if (QList<recording::TimelineSegment> *l = segmentList(int(kind))) {
        if (index >= 0 && index < l->size()) {
            (*l)[index].startSec = start;
            (*l)[index].endSec = end;
        }
    }
}

QString TimelineBar::selectionDescription() const
{
    if (!validSelection())
        return QStringLiteral("Whole clip");
    const Span s = laneSpan(asKind(selKind), selIndex);
    const QString range = QStringLiteral("%1\u2013%2").arg(formatClock(s.first), formatClock(s.second));
    const auto mode = [this](int kind) {
        return segmentList(kind)->at(selIndex).label == QLatin1String("focus") ? QStringLiteral("featured")
                                                                             : QStringLiteral("off");
    };
    switch (selKind) {
    case 1:
        return QStringLiteral("Zoom \u00b7 %1").arg(range);
    case 2:
        return QStringLiteral("Blur \u00b7 %1").arg(range);
    case 6:
        return QStringLiteral("Marks \u00b7 %1").arg(range);
    case 3:
        return QStringLiteral("Camera %1 \u00b7 %2").arg(mode(3), range);
    case 5:
        return QStringLiteral("iPhone %1 \u00b7 %2").arg(mode(5), range);
    case 4:
        return QStringLiteral("Text \u00b7 %1 \u00b7 \"%2\"").arg(range, shortBannerText(textSpans.at(selIndex).label));
    default:
        return QStringLiteral("Whole clip");
    }
}

// --- Hit-testing, snapping, bounds ---------------------------------------------

bool TimelineBar::hitTest(const QPointF &pos, int &kind, int &index, int &edge) const
{
    const double x = pos.x();
    const double y = pos.y();
    const double viewBottom = kLaneTop + visibleLaneHeight();
    if (y < 89 || y > viewBottom + 3)
        return false;
    for (int k : kScanOrder) {
        double bestEdge = 1e9;
        int edgeIndex = -1;
        int edgeSide = 0;
        int bodyIndex = -1;
        const int n = laneCount(asKind(k));
        for (int i = 0; i < n; ++i) {
            const QRectF r = chipRect(asKind(k), i);
            if (r.top() - 3 > y || y > r.bottom() + 3 || r.bottom() < kLaneTop || r.top() > viewBottom)
                continue;
            const double z = std::min(r.width() / 3, 8.0);
            if (r.left() - 4 <= x && x <= r.left() + z) {
                const double d = std::abs(x - r.left());
                if (d < bestEdge) {
                    bestEdge = d;
                    edgeIndex = i;
                    edgeSide = -1;
                }
            }
            if (r.right() - z <= x && x <= r.right() + 4) {
                const double d = std::abs(x - r.right());
                if (d < bestEdge) {
                    bestEdge = d;
                    edgeIndex = i;
                    edgeSide = 1;
                }
            }
            if (bodyIndex < 0 && r.left() <= x && x <= r.right())
                bodyIndex = i;
        }
        if (edgeIndex >= 0) {
            kind = k;
            index = edgeIndex;
            edge = edgeSide;
            return true;
        }
        if (bodyIndex >= 0) {
            kind = k;
            index = bodyIndex;
            edge = 0;
            return true;
        }
    }
    return false;
}

int TimelineBar::stripIndexAt(const QPointF &pos) const
{
    if (durationSec <= 0 || pos.y() < 22 || pos.y() >= 48)
        return -1;
    if (!(std::abs(pos.y() - 35) < 10))
        return -1;
    const QList<double> items = stripItems();
    int best = -1;
    double bestDistance = 9;
    for (int i = 0; i < items.size(); ++i) {
        if (items[i] < 0)
            continue;
        const double d = std::abs(pos.x() - timeToX(items[i]));
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

double TimelineBar::snapTime(double t, bool bypass, EditObjectKind excludedKind, int excludedIndex) const
{
    if (bypass || !snapEnabled || durationSec <= 0)
        return std::clamp(t, 0.0, durationSec);
    double best = t;
    double bestDistance = span() * 7 / timeWidth();
    const auto consider = [&](double c) {
        const double d = std::abs(c - t);
        if (d < bestDistance) {
            bestDistance = d;
            best = c;
        }
    };
    for (const recording::TimelineEvent &e : events)
        consider(e.timeSec);
    for (const recording::TimelineMarker &m : markers)
        if (m.timeSec >= 0)
            consider(m.timeSec);
    for (int k : kScanOrder) {
        const int n = laneCount(asKind(k));
        for (int i = 0; i < n; ++i) {
            if (k == int(excludedKind) && i == excludedIndex)
                continue;
            const Span s = laneSpan(asKind(k), i);
            consider(s.first);
            consider(s.second);
        }
    }
    consider(playheadSec);
    return std::clamp(best, 0.0, durationSec);
}

TimelineBar::Span TimelineBar::neighbourBounds(EditObjectKind kind, int index, double start, double end) const
{
    double lower = 0;
    double upper = durationSec;
    const int k = int(kind);
    if (k == 2)
        return Span(lower, upper);
    const int n = laneCount(kind);
    for (int j = 0; j < n; ++j) {
        if (j == index)
            continue;
        const Span s = laneSpan(kind, j);
        if (start + 1e-9 >= s.second)
            lower = std::max(lower, s.second);
        else if (end - 1e-9 <= s.first)
            upper = std::min(upper, s.first);
    }
    if (k == 3 && index >= 0) {
        for (const Span &seg : cameraSegments) {
            const double s0 = std::min(seg.first, durationSec);
            const double e0 = (seg.second < 0 || seg.second > durationSec) ? durationSec : seg.second;
            if (e0 - s0 <= 0)
                continue;
            if (s0 - 1e-6 <= start && start <= e0 + 1e-6) {
                if (end <= e0 + 1e-6) {
                    lower = std::max(lower, s0);
                    upper = std::min(upper, e0);
                }
                break;
            }
        }
    }
    return Span(lower, upper);
}

bool TimelineBar::cameraSpanAt(double t, double *segStart, double *segEnd) const
{
    for (const Span &seg : cameraSegments) {
        const double s0 = std::min(seg.first, durationSec);
        const double e0 = (seg.second < 0 || seg.second > durationSec) ? durationSec : seg.second;
        if (e0 - s0 > 0 && s0 - 1e-6 <= t && t <= e0 + 1e-6) {
            if (segStart)
                *segStart = s0;
            if (segEnd)
                *segEnd = e0;
            return true;
        }
    }
    return false;
}

namespace {

bool inBand(const QPointF &p, double top, double bottom, double right)
{
    return p.y() >= top && p.y() < bottom && p.x() >= kGutter && p.x() <= right;
}

} // namespace

bool TimelineBar::cameraHover() const
{
    if (!hasCamera || !hovering || durationSec <= 0 || hoverKind != 0)
        return false;
    const double top = std::max(kLaneTop, 149 - laneScroll);
    const double bottom = std::min(kLaneTop + visibleLaneHeight(), 165 - laneScroll);
    return inBand(hoverPos, top, bottom, width() - 12) && cameraSpanAt(xToTime(hoverPos.x()), nullptr, nullptr);
}

bool TimelineBar::iphoneHover() const
{
    if (!hasIphone || !hovering || durationSec <= 0 || hoverKind != 0)
        return false;
    const double top = std::max(kLaneTop, 175 - laneScroll);
    const double bottom = std::min(kLaneTop + visibleLaneHeight(), 191 - laneScroll);
    return inBand(hoverPos, top, bottom, width() - 12);
}

void TimelineBar::emitSegmentPreview(int kind, int index)
{
    if (!paceElapsed(lastPreviewMs))
        return;
    const Span s = laneSpan(asKind(kind), index);
    emit segmentPreview(kind, index, s.first, s.second);
}

QString TimelineBar::laneNameAt(const QPointF &pos) const
{
    const double y = pos.y();
    if (y >= 48 && y < kLaneTop)
        return QStringLiteral("video");
    if (!collapsed && y >= kLaneTop && y < kLaneTop + visibleLaneHeight()) {
        const double g = y - kLaneTop + laneScroll;
        const int row = int(std::floor(g / 26));
        static const char *const kNames[] = {"zoom", "blur", "camera", "iphone", "marks"};
        if (row >= 0 && row < 5)
            return QString::fromLatin1(kNames[row]);
        if (row >= 5 && row < 5 + textLaneCount)
            return QStringLiteral("text");
        if (g < (textLaneCount + 5) * 26 + 60)
            return QStringLiteral("sound");
    }
    return QString();
}

// --- Mouse --------------------------------------------------------------------

void TimelineBar::mousePressEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(e);
        return;
    }
    const QPointF p = e->position();
    const bool alt = e->modifiers() & Qt::AltModifier;
    const double x = p.x();
    const double y = p.y();

    if (durationSec > 0 && insertButtonRect().adjusted(-2, -2, 2, 2).contains(p)) {
        emit insertAtPlayheadRequested(playheadSec, insertAnchor());
        return;
    }
    if (!collapsed && durationSec > 0 && y >= kLaneTop && y < kLaneTop + visibleLaneHeight()) {
        for (int row = 0; row < 2; ++row)
            if (muteBadgeRect(row).adjusted(-2, -2, 2, 2).contains(p)) {
                emit audioMuteToggled(row == 0);
                return;
            }
    }
    const bool onIn = trimHandleRect(1).adjusted(-4, -4, 4, 4).contains(p);
    const bool onOut = !onIn && trimHandleRect(2).adjusted(-4, -4, 4, 4).contains(p);
    if (onIn || onOut) {
        trimDrag = onIn ? 1 : 2;
        if (trimIn < 0) {
            trimIn = 0;
            trimOut = durationSec;
        }
        update();
        return;
    }
    if (windowNarrowerThanClip() && y < 22 && x >= kGutter) {
        panning = true;
        panPressX = x;
        panStartView = viewStart;
        setCursor(Qt::ClosedHandCursor);
        return;
    }
    int kind = 0, index = -1, edge = 0;
    const bool hit = hitTest(p, kind, index, edge);
    if (hit && edge != 0) {
        dragMode = edge < 0 ? 3 : 4;
        dragKind = kind;
        dragIndex = index;
        const Span s = laneSpan(asKind(kind), index);
        dragOrigStart = s.first;
        dragOrigEnd = s.second;
        lastPreviewMs = 0;
        previewStamped = false;
        if (selKind != kind || selIndex != index)
            selectSegment(asKind(kind), index, false);
        setCursor(Qt::SizeHorCursor);
        update();
        return;
    }
    const int marker = stripIndexAt(p);
    if (marker >= 0) {
        clearSelection(true);
        selectedMarker = marker;
        const double t = std::clamp(stripItems().at(marker), 0.0, durationSec);
        emit markerSelected(QStringLiteral("keyframe"), t);
        emit snapshotSelected(marker);
        emit seekRequested(t);
        update();
        return;
    }
    if (hit) {
        dragMode = 1;
        dragKind = kind;
        dragIndex = index;
        pressPos = p;
        const Span s = laneSpan(asKind(kind), index);
        dragOrigStart = s.first;
        dragOrigEnd = s.second;
        grabOffset = xToTime(x) - dragOrigStart;
        lastPreviewMs = 0;
        previewStamped = false;
        return;
    }
    if (!collapsed && durationSec > 0) {
        const double viewBottom = kLaneTop + visibleLaneHeight();
        const bool inCamera = hasCamera && y >= std::max(kLaneTop, 149 - laneScroll)
                              && y < std::min(viewBottom, 165 - laneScroll) && x >= kGutter && x <= width() - 12;
        const bool inIphone = hasIphone && y >= std::max(kLaneTop, 175 - laneScroll)
                              && y < std::min(viewBottom, 191 - laneScroll) && x >= kGutter && x <= width() - 12;
        double s0 = 0, e0 = -1;
        bool start = false;
        if (inCamera && cameraSpanAt(xToTime(x), &s0, &e0)) {
            carveSegStart = s0;
            carveSegEnd = e0;
            carveKind = 3;
            start = true;
        } else if (inIphone) {
            carveKind = 5;
            start = true;
        }
        if (start) {
            dragMode = 5;
            pressPos = p;
            carveStart = carveEnd = snapTime(xToTime(x), alt, EditObjectKind::None, -1);
            return;
        }
    }
    if (x < kGutter) {
        const QString name = laneNameAt(p);
        clearSelection(true);
        if (!name.isEmpty())
            emit laneClicked(name);
        return;
    }
    clearSelection(true);
    scrubbing = true;
    lastScrubMs = 0;
    scrubStamped = false;
    emit scrubBegan();
    playheadSec = snapTime(xToTime(x), alt, EditObjectKind::None, -1);
    emit seekRequested(playheadSec);
    update();
}

void TimelineBar::mouseMoveEvent(QMouseEvent *e)
{
    const QPointF p = e->position();
    const bool alt = e->modifiers() & Qt::AltModifier;
    hoverPos = p;
    hovering = true;
    const double x = p.x();
    const double s = span();

    if (panning) {
        viewStart = std::clamp(panStartView - s * (x - panPressX) / timeWidth(), 0.0, std::max(durationSec - s, 0.0));
        viewEnd = viewStart + s;
        notifyViewChanged();
    } else if (scrubbing) {
        playheadSec = snapTime(xToTime(x), alt, EditObjectKind::None, -1);
        if (paceElapsed(lastScrubMs))
            emit scrubSeek(playheadSec);
    } else if (trimDrag != 0) {
        const double t = snapTime(xToTime(x), alt, EditObjectKind::None, -1);
        if (trimDrag == 1)
            trimIn = std::max(0.0, std::min(t, std::max(trimOut - 0.1, 0.0)));
        else
            trimOut = std::max(std::min(t, durationSec), std::min(trimIn + 0.1, durationSec));
        emit trimChanged(trimIn, trimOut);
        emit seekRequested(trimDrag == 1 ? trimIn : trimOut);
    } else if (dragMode == 1 || dragMode == 2) {
        bool move = dragMode == 2;
        if (dragMode == 1) {
            const QPointF d = p - pressPos;
            if (std::abs(d.x()) + std::abs(d.y()) >= 4) {
                dragMode = 2;
                setCursor(Qt::ClosedHandCursor);
                if (selKind != dragKind || selIndex != dragIndex)
                    selectSegment(asKind(dragKind), dragIndex, false);
                move = true;
            }
        }
        if (move) {
            const Span b = neighbourBounds(asKind(dragKind), dragIndex, dragOrigStart, dragOrigEnd);
            const double length = dragOrigEnd - dragOrigStart;
            const double snapped = snapTime(xToTime(x) - grabOffset, alt, asKind(dragKind), dragIndex);
            const double start = std::max(b.first, std::min(snapped, std::max(b.second - length, b.first)));
            setLaneSpan(asKind(dragKind), dragIndex, start, start + length);
            emitSegmentPreview(dragKind, dragIndex);
        }
    } else if (dragMode == 3 || dragMode == 4) {
        const Span b = neighbourBounds(asKind(dragKind), dragIndex, dragOrigStart, dragOrigEnd);
        const Span cur = laneSpan(asKind(dragKind), dragIndex);
        const double t = snapTime(xToTime(x), alt, asKind(dragKind), dragIndex);
        const double minimum = minimumLength(dragKind);
        if (dragMode == 3) {
            const double start = std::max(b.first, std::min(t, cur.second - minimum));
            setLaneSpan(asKind(dragKind), dragIndex, start, cur.second);
            emit seekRequested(start);
        } else {
            const double end = std::max(cur.first + minimum, std::min(t, b.second));
            setLaneSpan(asKind(dragKind), dragIndex, cur.first, end);
            emit seekRequested(end);
        }
        emitSegmentPreview(dragKind, dragIndex);
    } else if (dragMode == 5 || dragMode == 6) {
        if (dragMode == 5 && std::abs(x - pressPos.x()) >= 4) {
            dragMode = 6;
            setCursor(Qt::SizeHorCursor);
        }
        if (dragMode == 6) {
            Span b = neighbourBounds(asKind(carveKind), -1, carveStart, carveStart);
            if (carveKind == 3 && carveSegEnd >= 0) {
                b.first = std::max(b.first, carveSegStart);
                b.second = std::min(b.second, carveSegEnd);
            }
            carveEnd = std::max(b.first, std::min(snapTime(xToTime(x), alt, EditObjectKind::None, -1), b.second));
            emit seekRequested(carveEnd);
        }
    } else {
        // Hovering: what lies under the pointer decides the cursor.
        int kind = 0, index = -1, edge = 0;
        if (trimHandleRect(1).adjusted(-4, -4, 4, 4).contains(p)
            || trimHandleRect(2).adjusted(-4, -4, 4, 4).contains(p)) {
            hoverKind = 0;
            hoverIndex = -1;
            hoverEdge = 0;
            setCursor(Qt::SizeHorCursor);
        } else if (!collapsed && hitTest(p, kind, index, edge)) {
            hoverKind = kind;
            hoverIndex = index;
            hoverEdge = edge;
            setCursor(edge != 0 ? Qt::SizeHorCursor : Qt::OpenHandCursor);
        } else {
            hoverKind = 0;
            hoverIndex = -1;
            hoverEdge = 0;
            if (cameraHover() || iphoneHover())
                setCursor(Qt::CrossCursor);
            else if (windowNarrowerThanClip() && p.y() < 22 && x >= kGutter)
                setCursor(Qt::OpenHandCursor);
            else
                setCursor(Qt::PointingHandCursor);
        }
    }
    update();
}

void TimelineBar::mouseReleaseEvent(QMouseEvent *e)
{
    if (panning) {
        panning = false;
        endGestureCursor();
    } else if (scrubbing) {
        scrubbing = false;
        emit seekRequested(playheadSec);
        emit scrubEnded();
    } else if (trimDrag != 0) {
        trimDrag = 0;
        emit trimChanged(trimIn, trimOut);
    } else if (dragMode == 1) {
        dragMode = 0;
        selectSegment(asKind(dragKind), dragIndex, true);
    } else if (dragMode == 5) {
        dragMode = 0;
        clearSelection(true);
        playheadSec = carveStart;
        emit seekRequested(carveStart);
    } else if (dragMode == 6) {
        dragMode = 0;
        endGestureCursor();
        const double lo = std::min(carveStart, carveEnd);
        const double hi = std::max(carveStart, carveEnd);
        if (hi - lo < 0.5)
            emit seekRequested(carveStart);
        else if (carveKind == 5)
            emit iphoneOffCarved(lo, hi);
        else
            emit cameraOffCarved(lo, hi);
    } else if (dragMode >= 2 && dragMode <= 4) {
        dragMode = 0;
        setAccessibleDescription(selectionDescription());
        const Span s = laneSpan(asKind(dragKind), dragIndex);
        emit segmentEdited(dragKind, dragIndex, s.first, s.second);
        endGestureCursor();
    } else {
        QWidget::mouseReleaseEvent(e);
        return;
    }
    update();
}

void TimelineBar::mouseDoubleClickEvent(QMouseEvent *e)
{
    if (e->button() == Qt::LeftButton) {
        const int index = stripIndexAt(e->position());
        if (index >= 0) {
            emit openSnapshotInGuide(index);
            e->accept();
            return;
        }
    }
    QWidget::mouseDoubleClickEvent(e);
}

void TimelineBar::leaveEvent(QEvent *e)
{
    hovering = false;
    hoverKind = 0;
    hoverIndex = -1;
    hoverEdge = 0;
    update();
    QWidget::leaveEvent(e);
}

// --- Keys ---------------------------------------------------------------------

void TimelineBar::keyPressEvent(QKeyEvent *e)
{
    const int key = e->key();
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    if (ctrl) {
        if (key == Qt::Key_Plus || key == Qt::Key_Equal) {
            zoomAt(1.5, zoomAnchor());
            e->accept();
            return;
        }
        if (key == Qt::Key_Minus) {
            zoomAt(2.0 / 3.0, zoomAnchor());
            e->accept();
            return;
        }
        if (key == Qt::Key_0) {
            viewStart = 0;
            viewEnd = durationSec;
            notifyViewChanged();
            update();
            e->accept();
            return;
        }
    }
    switch (key) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        if (!ctrl && durationSec > 0) {
            emit insertAtPlayheadRequested(playheadSec, insertAnchor());
            e->accept();
            return;
        }
        break;
    case Qt::Key_BracketLeft:
        cycleSelection(-1);
        e->accept();
        return;
    case Qt::Key_BracketRight:
        cycleSelection(+1);
        e->accept();
        return;
    case Qt::Key_Escape:
        if (dragMode == 5 || dragMode == 6) {
            dragMode = 0;
            endGestureCursor();
            update();
            e->accept();
            return;
        }
        if (validSelection()) {
            clearSelection(true);
            e->accept();
            return;
        }
        break;
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
        if (validSelection()) {
            const int k = selKind;
            const int i = selIndex;
            clearSelection(false);
            emit segmentDeleted(k, i);
            e->accept();
            return;
        }
        break;
    case Qt::Key_Left:
    case Qt::Key_Right:
        if (validSelection()) {
            double step = (e->modifiers() & Qt::ShiftModifier) ? 1.0 : 0.1;
            if (key == Qt::Key_Left)
                step = -step;
            const Span s = laneSpan(asKind(selKind), selIndex);
            const double length = s.second - s.first;
            const Span b = neighbourBounds(asKind(selKind), selIndex, s.first, s.second);
            const double start = std::max(b.first, std::min(s.first + step, std::max(b.second - length, b.first)));
            setLaneSpan(asKind(selKind), selIndex, start, start + length);
            setAccessibleDescription(selectionDescription());
            emit segmentEdited(selKind, selIndex, start, start + length);
            update();
            e->accept();
            return;
        }
        break;
    default:
        break;
    }
    QWidget::keyPressEvent(e);
}

} // namespace velmarinth
