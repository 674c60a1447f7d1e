// Pointer and keyboard gestures of the timeline and the signals they emit.
// The order of the signals is a contract with the owner: it applies each
// as it arrives, so a selection comes before the seek it causes, and the
// final state of every gesture is delivered unpaced.

#include "gui/TimelineBar.h"

#include "gui/TimelineBarLayout_p.h"
#include "gui/stagekit/ClockText.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>

#include <algorithm>
#include <cmath>

namespace velmarinth {

namespace {

// Least gap in milliseconds between two paced signals, scrubSeek or segmentPreview, which caps
// each at about 62 a second.
constexpr int kPaceMs = 16;

EditObjectKind asKind(int k)
{
    return EditObjectKind(k);
}

// The banner's text with its white space simplified, cut to 17 characters
// and an ellipsis when longer than 18.
QString shortBannerText(const QString &text)
{
    // A text of exactly 18 characters stays whole, and one of 19 becomes 17 plus the ellipsis, so
    // the result never exceeds 18.
    const QString simple = text.simplified();
    return simple.size() > 18 ? simple.left(17) + QChar(0x2026) : simple;
}

} // namespace

// Shortest length, in seconds, that dragging an edge may leave. Moves and arrow-key nudges keep a
// chip's length and don't ask for it. The half second for kinds 3 and 5 matches the least length a
// carve must reach in mouseReleaseEvent.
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

// The index is checked against the lane before usable() sees it, so a selection left pointing past
// the end of a lane counts as none. Callers rely on this before they index a lane with m_selIndex.
bool TimelineBar::validSelection() const
{
    return m_selKind != 0 && m_selIndex >= 0 && m_selIndex < laneCount(asKind(m_selKind))
           && usable(m_selKind, m_selIndex);
}

bool TimelineBar::anyGestureRunning() const
{
    // m_dragMode is 0 when idle, 1 for a chip pressed but not yet moved, 2 for a chip being moved,
    // 3 and 4 for its start and end edge, 5 for a carve pressed but not yet drawn, and 6 for a
    // carve being drawn.
    return m_scrubbing || m_trimDrag != 0 || m_panning || m_dragMode != 0;
}

// Answers whether a paced signal may go out now, and records the time if so. A refused signal is
// dropped, not queued. Each gesture clears its stamped flag on press, so its first signal passes
// at once whatever the clock reads.
bool TimelineBar::paceElapsed(qint64 &last, bool &stamped)
{
    // A steady clock never steps back; should an injected one do so, the
    // pacing starts afresh instead of holding every preview back.
    const qint64 now = nowMs();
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
    // A negative in point stands for the clip's start and a negative out point for its end, so
    // both handles have a place even when no trim is set.
    const double t = which == 1 ? std::max(m_trimIn, 0.0) : (m_trimOut < 0 ? m_durationSec : m_trimOut);
    return QRectF(timeToX(t) - 6, 59, 12, 22);
}

QRectF TimelineBar::muteBadgeRect(int row) const
{
    QFont badge = font();
    badge.setPixelSize(11);
    badge.setWeight(QFont::Bold);
    const double w = QFontMetricsF(badge).horizontalAdvance(QStringLiteral("MUTE")) + 12;
    // Below the five fixed rows and the text rows, 26 pixels each, come the sound rows of 30. With
    // one text lane and no scroll, row 0 starts at 92 + 6 * 26 + 6.5 = 254.5 and row 1 at 284.5.
    const double top = kLaneTop + (m_textLaneCount + 5) * 26 + 30 * row - m_laneScroll + 6.5;
    return QRectF(116 - w, top, w, 17);
}

QRectF TimelineBar::insertButtonRect() const
{
    // Centres the 18-pixel button on the playhead but keeps 4 pixels free on both sides. The inner
    // max matters in a very narrow widget: without it the upper limit could fall below 4, which
    // std::clamp does not allow.
    const double x = std::clamp(timeToX(m_playheadSec) - 9, 4.0, std::max(4.0, double(width()) - 22));
    return QRectF(x, height() - 21, 18, 18);
}

QPoint TimelineBar::insertAnchor() const
{
    // Global coordinates, 2 pixels below the button's bottom left corner. The mouse and the plus
    // key both send this point, so the owner gets the same anchor either way.
    const QRectF r = insertButtonRect();
    return mapToGlobal(QPoint(int(std::lround(r.left())), int(std::lround(r.bottom())) + 2));
}

// --- Selection ----------------------------------------------------------------

void TimelineBar::selectSegment(EditObjectKind kind, int index, bool seek)
{
    m_selKind = int(kind);
    m_selIndex = index;
    // Has to follow the two assignments above, because selectionDescription() reads the selection
    // from the members.
    setAccessibleDescription(selectionDescription());
    if (m_selKind != 0 && index >= 0 && index < laneCount(kind))
        ensureRowVisible(rowForSegment(kind, index));
    emit segmentSelected(m_selKind, index);
    if (seek && m_selKind != 0) {
        const double start = laneSpan(kind, index).first;
        // A start that is not finite would pass through the clamp as NaN, so it seeks to 0
        // instead.
        emit seekRequested(std::isfinite(start) ? std::clamp(start, 0.0, m_durationSec) : 0.0);
    }
    update();
}

void TimelineBar::clearSelection(bool notify)
{
    // With nothing selected this does nothing, so repeated clicks on empty space don't repeat the
    // signal. Callers pass notify as false when another signal of their own tells the owner what
    // happened, as the Delete key does.
    if (m_selKind == 0)
        return;
    m_selKind = 0;
    m_selIndex = -1;
    setAccessibleDescription(QStringLiteral("Whole clip"));
    if (notify)
        emit segmentSelected(0, -1);
    update();
}

// Steps through the usable chips of all lanes in order of start time, wrapping at both ends, and
// selects the next one with a seek to its start. With no valid selection, a forward step takes the
// first chip and a backward step the last.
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
            if (usable(k, i))
                items.append({laneSpan(asKind(k), i).first, k, i});
    // Chips that start together are ordered by kind number, not by kScanOrder, so kind 4 comes
    // before 5 and 6 here. The stable sort keeps chips of one lane with equal starts in index
    // order.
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
            if (items[i].kind == m_selKind && items[i].index == m_selIndex) {
                position = i;
                break;
            }
    int next;
    // Adding count before the remainder keeps the result from going negative. With three chips,
    // position 0 and step -1 give (3 + 0 - 1) % 3 = 2, the last one.
    if (position >= 0)
        next = ((count + position + step) % count + count) % count;
    else
        next = step < 0 ? count - 1 : 0;
    selectSegment(asKind(items[next].kind), items[next].index, true);
}

// Writes a span straight into the lane's list, which holds either plain pairs or segments with a
// label. An index out of range is ignored. Nothing is emitted or repainted here, and the bounds
// must already have been applied by the caller.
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
    // This guard is what makes the unchecked at() calls further down valid.
    if (!validSelection())
        return QStringLiteral("Whole clip");
    const Span s = laneSpan(asKind(m_selKind), m_selIndex);
    const QString range = QStringLiteral("%1\u2013%2").arg(formatClock(s.first), formatClock(s.second));
    // Call it only for kinds 3 and 5, since it uses the segment list without testing the pointer.
    // Any label other than "focus" reads as off.
    const auto mode = [this](int kind) {
        return segmentList(kind)->at(m_selIndex).label == QLatin1String("focus") ? QStringLiteral("featured")
                                                                             : QStringLiteral("off");
    };
    switch (m_selKind) {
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
        return QStringLiteral("Text \u00b7 %1 \u00b7 \"%2\"").arg(range, shortBannerText(m_textSpans.at(m_selIndex).label));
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
    // 89 is the lane top less the 3 pixels of slack that each chip also gets above and below. On a
    // miss the out parameters stay untouched, so callers set them to "nothing" beforehand.
    if (y < 89 || y > viewBottom + 3)
        return false;
    // The first kind with a hit wins, so the scan order settles which chip is taken when several
    // lie under the pointer. Within one kind, an edge beats a body, even the body of another chip.
    for (int k : kScanOrder) {
        double bestEdge = 1e9;
        int edgeIndex = -1;
        int edgeSide = 0;
        int bodyIndex = -1;
        const int n = laneCount(asKind(k));
        for (int i = 0; i < n; ++i) {
            if (!usable(k, i))
                continue;
            const QRectF r = chipRect(asKind(k), i);
            if (r.top() - 3 > y || y > r.bottom() + 3 || r.bottom() < kLaneTop || r.top() > viewBottom)
                continue;
            // An edge can be grabbed from 4 pixels outside the chip to z pixels inside. The third
            // keeps a middle part free for moving short chips: at 12 pixels wide, z is 4 and the
            // central 4 pixels still count as body.
            const double z = std::min(r.width() / 3, 8.0);
            if (r.left() - 4 <= x && x <= r.left() + z) {
                const double d = std::abs(x - r.left());
                // The strict comparison keeps the lower index when two edges are equally near.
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
    if (m_durationSec <= 0 || pos.y() < 22 || pos.y() >= 48)
        return -1;
    // Narrows the band to y strictly between 25 and 45, centred on 35. Written as a negation so
    // that a y that is not a number is refused as well.
    if (!(std::abs(pos.y() - 35) < 10))
        return -1;
    const QList<double> items = stripItems();
    int best = -1;
    // An item must be less than 9 pixels away in x. The nearest one wins, and the earlier index on
    // a tie. The result indexes stripItems().
    double bestDistance = 9;
    for (int i = 0; i < items.size(); ++i) {
        if (!(items[i] >= 0)) // negative, or not a number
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
    if (bypass || !m_snapEnabled || m_durationSec <= 0)
        return std::clamp(t, 0.0, m_durationSec);
    double best = t;
    // Seven pixels expressed in seconds, so the pull feels the same at every zoom. A 60-second
    // window across 840 pixels gives 0.5 seconds.
    double bestDistance = span() * 7 / timeWidth();
    const auto consider = [&](double c) {
        if (!std::isfinite(c))
            return;
        const double d = std::abs(c - t);
        if (d < bestDistance) {
            bestDistance = d;
            best = c;
        }
    };
    for (const recording::TimelineEvent &e : m_events)
        consider(e.timeSec);
    for (const recording::TimelineMarker &m : m_markers)
        if (m.timeSec >= 0)
            consider(m.timeSec);
    for (int k : kScanOrder) {
        const int n = laneCount(asKind(k));
        for (int i = 0; i < n; ++i) {
            // The dragged chip is left out, or it would keep snapping back to its own edges.
            if ((k == int(excludedKind) && i == excludedIndex) || !usable(k, i))
                continue;
            const Span s = laneSpan(asKind(k), i);
            consider(s.first);
            consider(s.second);
        }
    }
    consider(m_playheadSec);
    return std::clamp(best, 0.0, m_durationSec);
}

// Finds the free room around a span, between the nearest chips of its lane on either side. A chip
// at 4 to 6 between others at 1 to 3 and 8 to 9 gets 3 to 8. Drags pass the span from the time of
// the press, so the bounds don't shift while the chip moves.
TimelineBar::Span TimelineBar::neighbourBounds(EditObjectKind kind, int index, double start, double end) const
{
    double lower = 0;
    double upper = m_durationSec;
    const int k = int(kind);
    // Chips of this kind may overlap one another, so only the clip's own ends limit them.
    if (k == 2)
        return Span(lower, upper);
    const int n = laneCount(kind);
    for (int j = 0; j < n; ++j) {
        if (j == index)
            continue;
        const Span s = laneSpan(kind, j);
        if (!std::isfinite(s.first) || !std::isfinite(s.second))
            continue;
        // The small tolerance lets a neighbour that exactly touches the span count as beside it
        // despite rounding.
        if (start + 1e-9 >= s.second)
            lower = std::max(lower, s.second);
        else if (end - 1e-9 <= s.first)
            upper = std::min(upper, s.first);
    }
    // An existing camera chip is also held inside the recorded segment it lies in. An index of -1
    // means a carve in progress, and for that mouseMoveEvent applies the segment's limits itself.
    if (k == 3 && index >= 0) {
        for (const Span &seg : m_cameraSegments) {
            const double s0 = std::min(seg.first, m_durationSec);
            const double e0 = (seg.second < 0 || seg.second > m_durationSec) ? m_durationSec : seg.second;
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

// Finds the recorded camera segment around t. A negative end, or one past the clip, means the
// clip's end: in a 30-second clip, a segment from 5 to -1 is reported as 5 to 30. Either pointer
// may be null, and neither is written on a miss.
bool TimelineBar::cameraSpanAt(double t, double *segStart, double *segEnd) const
{
    for (const Span &seg : m_cameraSegments) {
        const double s0 = std::min(seg.first, m_durationSec);
        const double e0 = (seg.second < 0 || seg.second > m_durationSec) ? m_durationSec : seg.second;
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
    if (!m_hasCamera || !m_hovering || m_durationSec <= 0 || m_hoverKind != 0)
        return false;
    // The camera lane is the third row: 92 + 2 * 26 = 144, and its band runs from 5 to 21 pixels
    // into that row, hence 149 to 165. The max and min cut off what is scrolled out of view.
    // mousePressEvent repeats these numbers, so change both together.
    const double top = std::max(kLaneTop, 149 - m_laneScroll);
    const double bottom = std::min(kLaneTop + visibleLaneHeight(), 165 - m_laneScroll);
    return inBand(m_hoverPos, top, bottom, width() - 12) && cameraSpanAt(xToTime(m_hoverPos.x()), nullptr, nullptr);
}

bool TimelineBar::iphoneHover() const
{
    if (!m_hasIphone || !m_hovering || m_durationSec <= 0 || m_hoverKind != 0)
        return false;
    // One row of 26 pixels below the camera band. No recorded segment is looked up here: the whole
    // band can be carved.
    const double top = std::max(kLaneTop, 175 - m_laneScroll);
    const double bottom = std::min(kLaneTop + visibleLaneHeight(), 191 - m_laneScroll);
    return inBand(m_hoverPos, top, bottom, width() - 12);
}

void TimelineBar::emitSegmentPreview(int kind, int index)
{
    // A preview refused here is lost, which does no harm because the release sends the final span
    // as segmentEdited.
    if (!paceElapsed(m_lastPreviewMs, m_previewStamped))
        return;
    const Span s = laneSpan(asKind(kind), index);
    emit segmentPreview(kind, index, s.first, s.second);
}

QString TimelineBar::laneNameAt(const QPointF &pos) const
{
    const double y = pos.y();
    if (y >= 48 && y < kLaneTop)
        return QStringLiteral("video");
    if (!m_collapsed && y >= kLaneTop && y < kLaneTop + visibleLaneHeight()) {
        // Adding the scroll turns the widget position into one within the lanes' full height. At y
        // 150 without scroll, g is 58, which is row 2, the camera. The closing 60 pixels are the
        // two sound rows.
        const double g = y - kLaneTop + m_laneScroll;
        const int row = int(std::floor(g / 26));
        static const char *const kNames[] = {"zoom", "blur", "camera", "iphone", "marks"};
        if (row >= 0 && row < 5)
            return QString::fromLatin1(kNames[row]);
        if (row >= 5 && row < 5 + m_textLaneCount)
            return QStringLiteral("text");
        if (g < (m_textLaneCount + 5) * 26 + 60)
            return QStringLiteral("sound");
    }
    return QString();
}

// --- Mouse --------------------------------------------------------------------

void TimelineBar::mousePressEvent(QMouseEvent *e)
{
    // What follows is tried in a fixed order, and the first match takes the press and returns.
    // Only a press that nothing else claims reaches the scrub at the end.
    if (e->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(e);
        return;
    }
    const QPointF p = e->position();
    const bool alt = e->modifiers() & Qt::AltModifier;
    const double x = p.x();
    const double y = p.y();

    if (m_durationSec > 0 && insertButtonRect().adjusted(-2, -2, 2, 2).contains(p)) {
        emit insertAtPlayheadRequested(m_playheadSec, insertAnchor());
        return;
    }
    // Badges scroll with the lanes, so a press counts only inside the visible lane area. Otherwise
    // a badge scrolled out of sight could still be hit.
    if (!m_collapsed && m_durationSec > 0 && y >= kLaneTop && y < kLaneTop + visibleLaneHeight()) {
        for (int row = 0; row < 2; ++row)
            if (muteBadgeRect(row).adjusted(-2, -2, 2, 2).contains(p)) {
                emit audioMuteToggled(row == 0);
                return;
            }
    }
    // When the two handles overlap, the in handle wins.
    const bool onIn = trimHandleRect(1).adjusted(-4, -4, 4, 4).contains(p);
    const bool onOut = !onIn && trimHandleRect(2).adjusted(-4, -4, 4, 4).contains(p);
    if (onIn || onOut) {
        m_trimDrag = onIn ? 1 : 2;
        // A negative in point means no trim yet. Grabbing a handle turns that into a trim of the
        // whole clip, so the move code has two real numbers to work with.
        if (m_trimIn < 0) {
            m_trimIn = 0;
            m_trimOut = m_durationSec;
        }
        update();
        return;
    }
    if (windowNarrowerThanClip() && y < 22 && x >= kGutter) {
        m_panning = true;
        m_panPressX = x;
        m_panStartView = m_viewStart;
        setCursor(Qt::ClosedHandCursor);
        return;
    }
    int kind = 0, index = -1, edge = 0;
    const bool hit = hitTest(p, kind, index, edge);
    if (hit && edge != 0) {
        m_dragMode = edge < 0 ? 3 : 4;
        m_dragKind = kind;
        m_dragIndex = index;
        const Span s = laneSpan(asKind(kind), index);
        m_dragOrigStart = s.first;
        m_dragOrigEnd = s.second;
        // Clearing the pace lets the first preview of this drag go out at once, however recent the
        // last drag was.
        m_lastPreviewMs = 0;
        m_previewStamped = false;
        if (m_selKind != kind || m_selIndex != index)
            selectSegment(asKind(kind), index, false);
        setCursor(Qt::SizeHorCursor);
        update();
        return;
    }
    const int marker = stripIndexAt(p);
    if (marker >= 0) {
        // Clearing first means the owner hears that no chip is selected before it hears of the
        // marker and the seek.
        clearSelection(true);
        m_selectedMarker = marker;
        const double t = std::clamp(stripItems().at(marker), 0.0, m_durationSec);
        emit markerSelected(QStringLiteral("keyframe"), t);
        emit snapshotSelected(marker);
        emit seekRequested(t);
        update();
        return;
    }
    if (hit) {
        // The press only arms the gesture and selects nothing yet. Moving 4 pixels turns it into a
        // drag, and a release before that makes it a click that selects the chip and seeks to it.
        m_dragMode = 1;
        m_dragKind = kind;
        m_dragIndex = index;
        m_pressPos = p;
        const Span s = laneSpan(asKind(kind), index);
        m_dragOrigStart = s.first;
        m_dragOrigEnd = s.second;
        // Keeps the grabbed spot under the pointer. A chip starting at 10 and grabbed at 11.5 has
        // an offset of 1.5, so a pointer at 20 puts its start at 18.5.
        m_grabOffset = xToTime(x) - m_dragOrigStart;
        m_lastPreviewMs = 0;
        m_previewStamped = false;
        return;
    }
    if (!m_collapsed && m_durationSec > 0) {
        const double viewBottom = kLaneTop + visibleLaneHeight();
        const bool inCamera = m_hasCamera && y >= std::max(kLaneTop, 149 - m_laneScroll)
                              && y < std::min(viewBottom, 165 - m_laneScroll) && x >= kGutter && x <= width() - 12;
        const bool inIphone = m_hasIphone && y >= std::max(kLaneTop, 175 - m_laneScroll)
                              && y < std::min(viewBottom, 191 - m_laneScroll) && x >= kGutter && x <= width() - 12;
        double s0 = 0, e0 = -1;
        bool start = false;
        // The camera lane can be carved only where a segment was recorded, and that segment's
        // limits are kept for the whole gesture.
        if (inCamera && cameraSpanAt(xToTime(x), &s0, &e0)) {
            m_carveSegStart = s0;
            m_carveSegEnd = e0;
            m_carveKind = 3;
            start = true;
        } else if (inIphone) {
            m_carveKind = 5;
            start = true;
        }
        if (start) {
            m_dragMode = 5;
            m_pressPos = p;
            m_carveStart = m_carveEnd = snapTime(xToTime(x), alt, EditObjectKind::None, -1);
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
    m_scrubbing = true;
    m_lastScrubMs = 0;
    m_scrubStamped = false;
    // A scrub runs as scrubBegan, one unpaced seek, paced scrubSeek signals while moving, then on
    // release a last unpaced seek and scrubEnded.
    emit scrubBegan();
    m_playheadSec = snapTime(xToTime(x), alt, EditObjectKind::None, -1);
    emit seekRequested(m_playheadSec);
    update();
}

void TimelineBar::mouseMoveEvent(QMouseEvent *e)
{
    const QPointF p = e->position();
    const bool alt = e->modifiers() & Qt::AltModifier;
    m_hoverPos = p;
    m_hovering = true;
    const double x = p.x();
    const double s = span();

    if (m_panning) {
        // Dragging right shows earlier time. With 10 seconds across 500 pixels, 50 pixels to the
        // right move the window back 1 second. The span was read before the window moved, so
        // adding it afterwards keeps the zoom unchanged.
        m_viewStart = std::clamp(m_panStartView - s * (x - m_panPressX) / timeWidth(), 0.0, std::max(m_durationSec - s, 0.0));
        m_viewEnd = m_viewStart + s;
        notifyViewChanged();
    } else if (m_scrubbing) {
        m_playheadSec = snapTime(xToTime(x), alt, EditObjectKind::None, -1);
        if (paceElapsed(m_lastScrubMs, m_scrubStamped))
            emit scrubSeek(m_playheadSec);
    } else if (m_trimDrag != 0) {
        const double t = snapTime(xToTime(x), alt, EditObjectKind::None, -1);
        // The handles stay at least 0.1 seconds apart: with the out point at 5, the in point stops
        // at 4.9. In a clip shorter than that, the inner limits fall back to the clip's ends.
        if (m_trimDrag == 1)
            m_trimIn = std::max(0.0, std::min(t, std::max(m_trimOut - 0.1, 0.0)));
        else
            m_trimOut = std::max(std::min(t, m_durationSec), std::min(m_trimIn + 0.1, m_durationSec));
        emit trimChanged(m_trimIn, m_trimOut);
        emit seekRequested(m_trimDrag == 1 ? m_trimIn : m_trimOut);
    } else if (m_dragMode == 1 || m_dragMode == 2) {
        bool move = m_dragMode == 2;
        if (m_dragMode == 1) {
            const QPointF d = p - m_pressPos;
            if (std::abs(d.x()) + std::abs(d.y()) >= 4) {
                m_dragMode = 2;
                setCursor(Qt::ClosedHandCursor);
                if (m_selKind != m_dragKind || m_selIndex != m_dragIndex)
                    selectSegment(asKind(m_dragKind), m_dragIndex, false);
                // The event that crosses the threshold also moves the chip, so no movement is
                // lost.
                move = true;
            }
        }
        if (move) {
            const Span b = neighbourBounds(asKind(m_dragKind), m_dragIndex, m_dragOrigStart, m_dragOrigEnd);
            const double length = m_dragOrigEnd - m_dragOrigStart;
            const double snapped = snapTime(xToTime(x) - m_grabOffset, alt, asKind(m_dragKind), m_dragIndex);
            // The start is snapped and the end follows at the same length. With bounds 3 to 8 and
            // a length of 2, the start stays between 3 and 6. If the room is shorter than the
            // chip, the start rests on the lower bound.
            const double start = std::max(b.first, std::min(snapped, std::max(b.second - length, b.first)));
            setLaneSpan(asKind(m_dragKind), m_dragIndex, start, start + length);
            emitSegmentPreview(m_dragKind, m_dragIndex);
        }
    } else if (m_dragMode == 3 || m_dragMode == 4) {
        const Span b = neighbourBounds(asKind(m_dragKind), m_dragIndex, m_dragOrigStart, m_dragOrigEnd);
        const Span cur = laneSpan(asKind(m_dragKind), m_dragIndex);
        const double t = snapTime(xToTime(x), alt, asKind(m_dragKind), m_dragIndex);
        const double minimum = minimumLength(m_dragKind);
        if (m_dragMode == 3) {
            // The other edge stays put and limits this one: a kind 4 chip ending at 9 can't start
            // later than 8. The seek after it is unpaced, so the picture follows the edge while
            // the previews are paced.
            const double start = std::max(b.first, std::min(t, cur.second - minimum));
            setLaneSpan(asKind(m_dragKind), m_dragIndex, start, cur.second);
            emit seekRequested(start);
        } else {
            const double end = std::max(cur.first + minimum, std::min(t, b.second));
            setLaneSpan(asKind(m_dragKind), m_dragIndex, cur.first, end);
            emit seekRequested(end);
        }
        emitSegmentPreview(m_dragKind, m_dragIndex);
    } else if (m_dragMode == 5 || m_dragMode == 6) {
        if (m_dragMode == 5 && std::abs(x - m_pressPos.x()) >= 4) {
            m_dragMode = 6;
            setCursor(Qt::SizeHorCursor);
        }
        if (m_dragMode == 6) {
            // An empty span at the press point, with index -1 so that no chip is skipped, yields
            // the gap between the chips on either side. The carve can't run over a neighbour.
            Span b = neighbourBounds(asKind(m_carveKind), -1, m_carveStart, m_carveStart);
            if (m_carveKind == 3 && m_carveSegEnd >= 0) {
                b.first = std::max(b.first, m_carveSegStart);
                b.second = std::min(b.second, m_carveSegEnd);
            }
            m_carveEnd = std::max(b.first, std::min(snapTime(xToTime(x), alt, EditObjectKind::None, -1), b.second));
            emit seekRequested(m_carveEnd);
        }
    } else {
        // Hovering: what lies under the pointer decides the cursor.
        int kind = 0, index = -1, edge = 0;
        if (trimHandleRect(1).adjusted(-4, -4, 4, 4).contains(p)
            || trimHandleRect(2).adjusted(-4, -4, 4, 4).contains(p)) {
            m_hoverKind = 0;
            m_hoverIndex = -1;
            m_hoverEdge = 0;
            setCursor(Qt::SizeHorCursor);
        } else if (!m_collapsed && hitTest(p, kind, index, edge)) {
            m_hoverKind = kind;
            m_hoverIndex = index;
            m_hoverEdge = edge;
            setCursor(edge != 0 ? Qt::SizeHorCursor : Qt::OpenHandCursor);
        } else {
            // The hover fields must be cleared first, because cameraHover() and iphoneHover()
            // answer false while a chip is marked as hovered.
            m_hoverKind = 0;
            m_hoverIndex = -1;
            m_hoverEdge = 0;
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
    if (m_panning) {
        m_panning = false;
        endGestureCursor();
    } else if (m_scrubbing) {
        // Here and in the branches below, the gesture's state is cleared before any signal goes
        // out, so code run by those signals no longer sees it running.
        m_scrubbing = false;
        emit seekRequested(m_playheadSec);
        emit scrubEnded();
    } else if (m_trimDrag != 0) {
        m_trimDrag = 0;
        emit trimChanged(m_trimIn, m_trimOut);
    } else if (m_dragMode == 1) {
        m_dragMode = 0;
        selectSegment(asKind(m_dragKind), m_dragIndex, true);
    } else if (m_dragMode == 5) {
        // A press on a free lane without a sideways drag is a plain click: it drops the selection
        // and moves the playhead there.
        m_dragMode = 0;
        clearSelection(true);
        m_playheadSec = m_carveStart;
        emit seekRequested(m_carveStart);
    } else if (m_dragMode == 6) {
        m_dragMode = 0;
        endGestureCursor();
        // A carve may be drawn in either direction, so the ends are put in order before they are
        // sent.
        const double lo = std::min(m_carveStart, m_carveEnd);
        const double hi = std::max(m_carveStart, m_carveEnd);
        // Anything shorter than half a second carves nothing and seeks back to where it began:
        // 12.0 to 12.3 only seeks to 12.0.
        if (hi - lo < 0.5)
            emit seekRequested(m_carveStart);
        else if (m_carveKind == 5)
            emit iphoneOffCarved(lo, hi);
        else
            emit cameraOffCarved(lo, hi);
    } else if (m_dragMode >= 2 && m_dragMode <= 4) {
        m_dragMode = 0;
        // The spoken description contains the time range, which the drag has changed. The edit is
        // sent even when an edge was pressed and let go without moving.
        setAccessibleDescription(selectionDescription());
        const Span s = laneSpan(asKind(m_dragKind), m_dragIndex);
        emit segmentEdited(m_dragKind, m_dragIndex, s.first, s.second);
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
    // Qt's default handler passes a double-click on to mousePressEvent, so a quick second press
    // elsewhere still starts a gesture.
    QWidget::mouseDoubleClickEvent(e);
}

void TimelineBar::leaveEvent(QEvent *e)
{
    m_hovering = false;
    m_hoverKind = 0;
    m_hoverIndex = -1;
    m_hoverEdge = 0;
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
            // The inverse of the 1.5 above, so one step in and one step out cancel each other
            // unless a limit is reached.
            zoomAt(2.0 / 3.0, zoomAnchor());
            e->accept();
            return;
        }
        if (key == Qt::Key_0) {
            m_viewStart = 0;
            m_viewEnd = m_durationSec;
            notifyViewChanged();
            update();
            e->accept();
            return;
        }
    }
    switch (key) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        if (!ctrl && m_durationSec > 0) {
            emit insertAtPlayheadRequested(m_playheadSec, insertAnchor());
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
        // Abandons the carve without a signal. The button's release then finds no gesture and goes
        // to the base class. This is tested before the selection, so the first Escape ends the
        // carve and keeps the selected chip.
        if (m_dragMode == 5 || m_dragMode == 6) {
            m_dragMode = 0;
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
            // Copied first, because clearSelection() resets both members. The lane itself is not
            // touched here: segmentDeleted leaves the removal to the owner.
            const int k = m_selKind;
            const int i = m_selIndex;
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
            const Span s = laneSpan(asKind(m_selKind), m_selIndex);
            const double length = s.second - s.first;
            const Span b = neighbourBounds(asKind(m_selKind), m_selIndex, s.first, s.second);
            // The same limits as a mouse move, but without snapping. A chip at 4 to 6 with room up
            // to 8 goes to 5 to 7 and then 6 to 8 with Shift, and stays there. Each key press
            // sends its result as a finished edit, not as a preview.
            const double start = std::max(b.first, std::min(s.first + step, std::max(b.second - length, b.first)));
            setLaneSpan(asKind(m_selKind), m_selIndex, start, start + length);
            setAccessibleDescription(selectionDescription());
            emit segmentEdited(m_selKind, m_selIndex, start, start + length);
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
