// Painting of the timeline. Every colour, size and text here is the look of
// the editor; painting reads the widget's members and keeps no state.
// Each area is clipped to itself and skips what lies outside the visible
// window before drawing, so a paint costs what is on screen, not the
// clip's length.

#include "gui/TimelineBar.h"

#include "gui/TimelineBarLayout_p.h"
#include "gui/stagekit/ClockText.h"

#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace velmarinth {

namespace {

// Parses a "#RRGGBB" literal and then overrides its alpha, so one hex string can serve at several
// strengths. The alpha runs from 0 (invisible) to 255 (opaque).
QColor withAlpha(const char *hex, int alpha)
{
    QColor c = QColor::fromString(QLatin1String(hex));
    c.setAlpha(alpha);
    return c;
}

QColor white(int alpha)
{
    return QColor(255, 255, 255, alpha);
}

// Callers pass y values ending in .5: a 1 px pen is centred on its coordinate, so 21.5 covers
// exactly the pixel row from 21 to 22, while a whole number would smear it over two rows under
// antialiasing.
void hLine(QPainter &p, double x0, double x1, double y, const QColor &colour)
{
    p.setPen(QPen(colour, 1));
    p.drawLine(QPointF(x0, y), QPointF(x1, y));
}

// Leaves the painter with no pen and with this brush. Code that draws text or lines afterwards
// must set its own pen first, as the strip does before each marker number.
void fillRounded(QPainter &p, const QRectF &r, double radius, const QColor &colour)
{
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(r, radius, radius);
}

void strokeRounded(QPainter &p, const QRectF &r, double radius, const QColor &colour, double width)
{
    p.setPen(QPen(colour, width));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, radius, radius);
}

// Copies the base font and replaces only size and weight, so the family still follows the widget's
// font. The size is in pixels because the rows have fixed pixel heights.
QFont derived(const QFont &base, int pixelSize, int weight)
{
    QFont f(base);
    f.setPixelSize(pixelSize);
    f.setWeight(QFont::Weight(weight));
    return f;
}

// A card behind a text: the text's rectangle grown by padX left and right
// and 1 px up and down.
QRectF textCard(const QFontMetricsF &fm, double left, double baseline, const QString &text, double padX)
{
    const double w = fm.horizontalAdvance(text);
    return QRectF(left - padX, baseline - fm.ascent() - 1, w + 2 * padX, fm.height() + 2);
}

// One 5 x 5 tile of the hatching: 2 px lines of slope -1 every 5 px, in
// one colour. Filling a chip's rounded shape with it gives the same lines as
// drawing them through the shape as a clip, at a fraction of the cost when
// hundreds of chips are hatched.
QImage hatchTile(const QColor &colour)
{
    // The key includes alpha, so the same hue at alpha 90 and at 110 takes two entries. Nothing is
    // evicted, which is fine only while the colours come from a small fixed set and not from user
    // input.
    static QHash<QRgb, QImage> tiles; // GUI thread only, a handful of colours
    const QRgb key = colour.rgba();
    auto it = tiles.constFind(key);
    if (it != tiles.constEnd())
        return *it;
    // The picture is three tiles wide and high so that the middle tile also receives the
    // antialiased edges of lines centred in its neighbours. Drawing straight into a 5 x 5 image
    // would cut those edges off and show seams when the tile repeats.
    QImage big(15, 15, QImage::Format_ARGB32_Premultiplied);
    big.fill(Qt::transparent);
    {
        QPainter t(&big);
        t.setRenderHint(QPainter::Antialiasing, true);
        t.setPen(QPen(colour, 2));
        // Lines u + v = 5k through the middle tile (origin at (5, 5)).
        for (int k = -4; k <= 8; ++k)
            t.drawLine(QPointF(5 + 5 * k - 20, 5 + 20), QPointF(5 + 5 * k + 20, 5 - 20));
    }
    // The inner block above has ended its painter by now, so the image is finished before the
    // middle tile is copied out.
    const QImage tile = big.copy(5, 5, 5, 5);
    tiles.insert(key, tile);
    return tile;
}

// Diagonal lines from (x, r.bottom) to (x + r.height, r.top) for
// x = r.left - r.height, then every 5 px, inside the rounded shape of r.
void hatch(QPainter &p, const QRectF &r, const QColor &colour)
{
    QBrush brush(hatchTile(colour));
    // Anchors the pattern to the chip instead of the widget's origin. The tile has a line through
    // its own origin, which lands on (left - height, bottom), so the hatching travels with the
    // chip when the lanes scroll or the window pans.
    brush.setTransform(QTransform::fromTranslate(r.left() - r.height(), r.bottom()));
    p.setPen(Qt::NoPen);
    p.setBrush(brush);
    p.drawRoundedRect(r, 5, 5);
}

// Base colour for an object kind; text, kind 4, takes the default. The kLanes table in paintGutter
// repeats these values for the bars beside the lanes, so a change here has to be made there too.
const char *kindColour(int kind)
{
    switch (kind) {
    case 1:
        return "#7C6CF5";
    case 2:
        return "#9A9EA8";
    case 3:
        return "#4AA3FF";
    case 5:
        return "#3BC8E0";
    case 6:
        return "#FF8A5B";
    default:
        return "#C9C2FF";
    }
}

// Text colour that stays readable on the matching kindColour fill: white on the violet and blue
// chips, near black on the lighter ones. Both functions must handle the same kinds.
const char *labelColour(int kind)
{
    switch (kind) {
    case 1:
    case 3:
        return "#FFFFFF";
    case 2:
        return "#0F1014";
    case 5:
        return "#0B1316";
    case 6:
        return "#1A0E08";
    default:
        return "#1B1A33";
    }
}

// Fits a text into the one-line information card. simplified() turns line breaks and runs of
// spaces into single spaces. Up to 18 characters pass unchanged; with 19 the first 17 are kept and
// an ellipsis is added, so the result is never longer than 18.
QString bannerCut(const QString &text)
{
    const QString simple = text.simplified();
    return simple.size() > 18 ? simple.left(17) + QChar(0x2026) : simple;
}

} // namespace

// Returns a null rectangle when there is no duration, which the ruler and the overlays take as "no
// label". Otherwise the box is centred on the playhead, with 6 px of room on each side of the
// text.
QRectF TimelineBar::playheadLabelRect() const
{
    if (m_durationSec <= 0)
        return QRectF();
    const QFont mono = monoFont(font(), 10);
    const QFontMetricsF fm(mono);
    const double w = fm.horizontalAdvance(formatClockTenths(m_playheadSec)) + 12;
    // Keeps the label 4 px away from both widget edges, so it stays readable when the playhead is
    // near or beyond an end. With a width of 400 and w of 60, the left edge stays between 4 and
    // 336. In a widget too narrow for both limits the left one wins.
    const double x = std::max(std::min(timeToX(m_playheadSec) - w / 2, width() - 4 - w), 4.0);
    return QRectF(x, 2, w, std::max(fm.height() + 2, 14.0));
}

// The order is the stacking order. The gutter comes after the rows because the strip's clip starts
// at 113 and the lanes' at 123, so both can spill to its left and are covered by its opaque fill.
// Overlays come last. The label rectangle is computed once so that the ruler and the overlays
// avoid the same box.
void TimelineBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRectF label = playheadLabelRect();
    paintRuler(p, label);
    paintStrip(p);
    paintVideoRow(p);
    paintLanes(p);
    paintAudioRows(p);
    paintGutter(p);
    paintOverlays(p, label);
}

// Draws ticks and clock texts at round intervals, chosen so that neighbours are at least about 70
// px apart. Labels that would touch the playhead label are left out.
void TimelineBar::paintRuler(QPainter &p, const QRectF &playheadLabel)
{
    hLine(p, kGutter, width(), 21.5, white(8));
    const double areaW = width() - 136.0;
    if (m_durationSec <= 0 || areaW <= 0)
        return;
    const double right = width() - 12.0;
    // Seconds covered by 70 px at the current zoom, the least distance wanted between ticks. A 60
    // s window over 700 px gives about 6 s, so the search below settles on a step of 10 s.
    const double s = span() / areaW * 70;
    static const double kSteps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600};
    // Starts from the raw value, which stays in use if even 3600 is too small; otherwise the first
    // listed step that is large enough replaces it. The list must stay in ascending order for
    // that.
    double step = s;
    for (double candidate : kSteps)
        if (candidate >= s) {
            step = candidate;
            break;
        }
    step = std::max(step, 1.0);
    const QFont mono = monoFont(font(), 10);
    const QFontMetricsF fm(mono);
    p.setFont(mono);
    const QRectF avoid = playheadLabel.isNull() ? QRectF() : playheadLabel.adjusted(-4, 0, 4, 0);
    // Starts at the first multiple of step inside the window: a view from 12.3 s with step 5
    // begins at 15. The 1e-9 keeps a start that is itself a multiple from being rounded up to the
    // next tick, and 1e-6 does the same service for the last one.
    for (double t = std::ceil(m_viewStart / step - 1e-9) * step; t <= m_viewEnd + 1e-6; t += step) {
        const double x = timeToX(t);
        if (x < 123.5 || x > right + 0.5)
            continue;
        p.setPen(QPen(QColor(0x2A, 0x2C, 0x34), 1));
        p.drawLine(QPointF(x, 14), QPointF(x, 19));
        const QString text = formatClock(t);
        const double w = fm.horizontalAdvance(text);
        // Centres the text on its tick but pushes it inward at both ends, so the first and last
        // labels are not cut off by the gutter or the right margin.
        const double left = std::max(std::min(x - w / 2, right - w), kGutter);
        const QRectF box(left, 4, w, fm.height());
        // Drops only the text; the tick is already drawn, so the scale stays regular beneath the
        // playhead label.
        if (!avoid.isNull() && box.intersects(avoid))
            continue;
        p.setPen(QColor(0x9A, 0x9E, 0xA8));
        p.drawText(QPointF(left, 4 + fm.ascent()), text);
    }
}

// Draws the numbered diamonds. The number is the position in stripItems() plus one, so an entry
// that is skipped still uses up its number and the others keep theirs.
void TimelineBar::paintStrip(QPainter &p)
{
    hLine(p, kGutter, width(), 47.5, white(8));
    if (m_durationSec <= 0)
        return;
    const double right = width() - 12.0;
    const QList<double> items = stripItems();
    // Without a hovering pointer this is -1, which matches no index in the loop.
    const int hovered = m_hovering ? stripIndexAt(m_hoverPos) : -1;
    p.save();
    // Extends 11 px beyond the time area on each side, from 113 to width() - 1, so a diamond at
    // the very start or end is not sliced at the area's edge. A 13 px square turned by 45 degrees
    // reaches about 9.2 px from its centre.
    p.setClipRect(QRectF(113, 22, width() - 136 + 22, 26));
    const QFont markerFont = derived(font(), 9, 800);
    p.setFont(markerFont);
    for (int i = 0; i < items.size(); ++i) {
        const double t = items[i];
        if (!(t >= 0)) // negative, or not a number
            continue;
        const double x = timeToX(t);
        if (x < 116 || x > right + 8)
            continue;
        QColor fill(0xC9, 0xC2, 0xFF);
        if (i == m_selectedMarker) {
            // The selection ring is a larger square in the same rotated frame, drawn before the
            // fill so that the diamond lies on top of it.
            p.save();
            p.translate(x, 35);
            p.rotate(45);
            strokeRounded(p, QRectF(-7.5, -7.5, 15, 15), 2.5, QColor(0x7C, 0x6C, 0xF5), 2);
            p.restore();
            fill = Qt::white;
        } else if (i == hovered) {
            fill = Qt::white;
        }
        p.save();
        p.translate(x, 35);
        p.rotate(45);
        fillRounded(p, QRectF(-6.5, -6.5, 13, 13), 2, fill);
        p.restore();
        // The rotation was undone just above, so the digits stand upright. The pen has to be set
        // here because fillRounded left none.
        p.setPen(QColor(0x1B, 0x1A, 0x33));
        p.drawText(QRectF(x - 9, 26, 18, 18), Qt::AlignCenter, QString::number(i + 1));
    }
    p.restore();
}

// Paints, from back to front, the thumbnails or a placeholder, the shade over the trimmed ends,
// the outline, the click dots and the two trim handles. Only the first two go through the
// off-screen image; dots and handles are drawn directly so that the rounded clip does not cut
// them.
void TimelineBar::paintVideoRow(QPainter &p)
{
    hLine(p, kGutter, width(), 91.5, white(8));
    if (m_durationSec <= 0)
        return;
    const double right = width() - 12.0;
    const QRectF band(kGutter, 51, width() - 136.0, 38);
    if (band.width() <= 0)
        return;
    // The band's content is painted into an image of its own and drawn once
    // through the rounded clip: hundreds of thumbnails each drawn through a
    // path clip cost many times more than the same drawn into a plain image.
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    // Allocated in device pixels and then tagged with the ratio, so that drawing below still uses
    // logical units while a high-density screen gets full detail. Without the tag the picture
    // would come out at the wrong size on such screens.
    QImage content((band.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    content.setDevicePixelRatio(dpr);
    content.fill(Qt::transparent);
    QPainter b(&content);
    // Cells meet edge to edge: without antialiasing no seam of the
    // background shows where two fractional cells meet.
    b.setRenderHint(QPainter::Antialiasing, false);
    // Moves the band's corner to the image's origin, so the code below can use widget coordinates
    // from timeToX unchanged.
    b.translate(-band.topLeft());
    b.setPen(Qt::NoPen);
    // Placeholder stripes repeating every 52 px: 2 px dark, 24 px light, and 26 px of the plain
    // fill left showing. This branch also keeps a zero interval away from the division further
    // down.
    if (m_thumbnails.isEmpty() || m_thumbInterval <= 0) {
        b.fillRect(band, QColor(0x2E, 0x33, 0x40));
        for (double x = kGutter; x < right; x += 52) {
            b.fillRect(QRectF(x, band.top(), 2, band.height()), QColor(0x2B, 0x2F, 0x3B));
            b.fillRect(QRectF(x + 2, band.top(), 24, band.height()), QColor(0x34, 0x39, 0x49));
        }
    } else {
        b.fillRect(band, QColor(0x13, 0x14, 0x19));
        const QRectF inner = band.adjusted(1, 1, -1, -1);
        // Only the cells inside the window: the first visible index first.
        const int first = std::max(0, int(std::floor(m_viewStart / m_thumbInterval)) - 1);
        // Times grow with the index, so the loop can stop at the first cell past the right edge,
        // while cells to the left are merely skipped. With a view from 12 s and an interval of 5 s
        // it starts at index 1, one before the cell that holds the view's start.
        for (int i = first; i < m_thumbnails.size(); ++i) {
            // Whole pixels: a scaled picture drawn into a fractional cell
            // leaves a pixel column uncovered here and there.
            const double x0 = std::round(timeToX(i * m_thumbInterval));
            // At least one pixel wide, even when zoomed out so far that both edges round to the
            // same column.
            const double x1 = std::max(std::round(timeToX((i + 1) * m_thumbInterval)), x0 + 1);
            if (x0 > right + 1)
                break;
            if (x1 < 123)
                continue;
            const QImage &img = m_thumbnails.at(i);
            // A missing picture leaves the dark fill visible and does not disturb the cells after
            // it.
            if (img.isNull())
                continue;
            const QRectF cell(x0, inner.top(), x1 - x0, inner.height());
            const double cellRatio = cell.width() / cell.height();
            const double imgRatio = double(img.width()) / std::max(img.height(), 1);
            QRectF source(0, 0, img.width(), img.height());
            // Fills the cell without distortion by cropping the picture around its centre. For a
            // 90 x 36 cell (ratio 2.5) and a 320 x 180 picture (1.78), the source is 128 px high
            // starting at y = 26. A narrow 18 x 36 cell takes the other branch: 90 px wide
            // starting at x = 115.
            if (cellRatio > imgRatio) {
                const double h = img.width() / cellRatio;
                source = QRectF(0, (img.height() - h) / 2, img.width(), h);
            } else if (cellRatio < imgRatio) {
                const double w = img.height() * cellRatio;
                source = QRectF((img.width() - w) / 2, 0, w, img.height());
            }
            b.drawImage(cell, img, source);
        }
    }
    // Shades what lies outside the kept range. A negative start or an empty or reversed range
    // counts as no trim. Both edges are clamped to the visible area, so a trim point scrolled out
    // of view shades either the whole band or nothing on its side.
    if (m_trimIn >= 0 && m_trimIn < m_trimOut) {
        const QColor shade(10, 11, 14, 166);
        const double xi = std::max(std::min(timeToX(m_trimIn), right), kGutter);
        if (xi > 124.5)
            b.fillRect(QRectF(kGutter, band.top(), xi - kGutter, band.height()), shade);
        const double xo = std::max(std::min(timeToX(m_trimOut), right), kGutter);
        if (right - 0.5 > xo)
            b.fillRect(QRectF(xo, band.top(), right - xo, band.height()), shade);
    }
    // The painter must let go of the image before the image is drawn onto the widget.
    b.end();
    p.save();
    QPainterPath clip;
    clip.addRoundedRect(band, 4, 4);
    p.setClipPath(clip);
    p.drawImage(band.topLeft(), content);
    p.restore();
    strokeRounded(p, band.adjusted(0.5, 0.5, -0.5, -0.5), 4, QColor(0x2A, 0x2C, 0x34), 1);

    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha("#F5A623", 230));
    // Dots outside the view are skipped one by one without stopping the loop, so the click times
    // need not be sorted.
    for (double t : m_clickTimes) {
        const double x = timeToX(t);
        if (x < kGutter || x > right)
            continue;
        p.drawEllipse(QPointF(x, 84.96), 2.5, 2.5);
    }

    // Handles are numbered 1 and 2, the same values m_trimDrag holds during a drag; 0 means no
    // drag. A default QRectF has its right edge at 0 and is skipped by the first test.
    for (int which = 1; which <= 2; ++which) {
        const QRectF r = trimHandleRect(which);
        if (r.right() < 122 || r.left() > right + 2)
            continue;
        // The dragged handle stays lit even when the pointer runs ahead of it and leaves the 4 px
        // margin.
        const bool hot = m_trimDrag == which
                         || (m_hovering && r.adjusted(-4, -4, 4, 4).contains(m_hoverPos));
        fillRounded(p, r, 4, hot ? QColor(0xFF, 0xC0, 0x4D) : QColor(0xF5, 0xA6, 0x23));
        fillRounded(p, QRectF(r.center().x() - 1, r.center().y() - 5, 2, 10), 1, QColor(0x5A, 0x3D, 0x0E));
    }
}

// Draws row backgrounds, the camera and iPhone availability bars, the chips, and the preview of a
// running carve. Rows are 26 px high and shifted up by m_laneScroll; everything but the carve's
// text card is clipped to the visible lanes.
void TimelineBar::paintLanes(QPainter &p)
{
    if (m_collapsed)
        return;
    const double V = visibleLaneHeight();
    const double W = timeWidth();
    const double right = width() - 12.0;
    p.save();
    p.setClipRect(QRectF(123, kLaneTop, W + 2, V));
    // Five fixed rows come first, then the text rows, hence the inclusive bound of m_textLaneCount
    // + 4. Rows 2 and 3, camera and iPhone, get no card because the bars below show where footage
    // exists. The separator is drawn for every row.
    for (int r = 0; r <= m_textLaneCount + 4; ++r) {
        const double top = kLaneTop + 26 * r - m_laneScroll;
        if (r != 2 && r != 3)
            fillRounded(p, QRectF(kGutter, top + 3, W, 20), 4, white(8));
        hLine(p, kGutter, width(), top + 25.5, white(8));
    }
    const double pointerTime = xToTime(m_hoverPos.x());
    if (m_hasCamera && m_durationSec > 0) {
        const bool hot = cameraHover();
        for (const Span &seg : m_cameraSegments) {
            const double s0 = std::min(seg.first, m_durationSec);
            // A negative end means the segment runs on to the end of the clip. With a duration of
            // 60, (40, -1) becomes 40 to 60, while (70, -1) collapses to 60 to 60 and is skipped.
            const double e0 = (seg.second < 0 || seg.second > m_durationSec) ? m_durationSec : seg.second;
            if (e0 - s0 <= 0)
                continue;
            const double x0 = timeToX(s0);
            const double x1 = timeToX(e0);
            if (x1 - x0 <= 0.5)
                continue;
            // Brightens only the segment under the pointer, not the whole lane; the small
            // tolerance keeps its exact ends included.
            const bool inside = hot && pointerTime >= s0 - 1e-6 && pointerTime <= e0 + 1e-6;
            fillRounded(p, QRectF(x0, 152 - m_laneScroll, x1 - x0, 10), 4, withAlpha("#4AA3FF", inside ? 76 : 56));
        }
    }
    if (m_hasIphone && m_durationSec > 0) {
        const double x0 = timeToX(std::min(m_iphoneOffsetSec, m_durationSec));
        const double x1 = timeToX(m_durationSec);
        fillRounded(p, QRectF(x0, 178 - m_laneScroll, x1 - x0, 10), 4,
                    withAlpha("#3BC8E0", iphoneHover() ? 72 : 51));
    }

    const QFont chipFont = derived(font(), 11, 600);
    const QFontMetricsF chipMetrics(chipFont);
    p.setFont(chipFont);
    // Kinds are painted in the order of kScanOrder, so where chips overlap the later kind lies on
    // top.
    for (int k : kScanOrder) {
        // Colours parsed once per lane, not once per chip.
        const QColor base = QColor::fromString(QLatin1String(kindColour(k)));
        const QColor idle = withAlpha(kindColour(k), 217);
        const QColor hatchIdle = withAlpha(kindColour(k), 90);
        const QColor hatchHot = withAlpha(kindColour(k), 110);
        const QColor labelPen = QColor::fromString(QLatin1String(labelColour(k)));
        const int n = laneCount(EditObjectKind(k));
        for (int i = 0; i < n; ++i) {
            // Tested before the rectangle and the label are fetched for this index.
            if (!usable(k, i))
                continue;
            const QRectF r = chipRect(EditObjectKind(k), i);
            // Culls by row as well as by time, since a chip may be within the window but scrolled
            // out of the lanes.
            if (r.right() < 122 || r.left() > right + 2 || r.bottom() < 90 || r.top() > kLaneTop + V + 2)
                continue;
            const bool selected = m_selKind == k && m_selIndex == i;
            const bool hovered = m_hoverKind == k && m_hoverIndex == i;
            // Only camera (3) and iPhone (5) segments have an "off" state: any label other than
            // "focus" means the picture is hidden there. The kind test comes first so that
            // segmentList is not asked about other kinds here. Off chips are hatched and carry no
            // text.
            const bool off = (k == 3 || k == 5) && segmentList(k)->at(i).label != QLatin1String("focus");
            if (off) {
                hatch(p, r, selected || hovered ? hatchHot : hatchIdle);
                strokeRounded(p, r.adjusted(0.5, 0.5, -0.5, -0.5), 5, base, 1);
                if (selected)
                    strokeRounded(p, r.adjusted(1.5, 1.5, -1.5, -1.5), 4, white(220), 1);
            } else {
                fillRounded(p, r, 5, selected || hovered ? base : idle);
                // The label only where it can show (the text is built only then).
                if (r.width() >= 18) {
                    QString text;
                    switch (k) {
                    case 1: {
                        // A level that is missing from the list, or not above zero, falls back to
                        // the word "Zoom"; a level of 2 reads "2.0×".
                        const double level = i < m_zoomLevels.size() ? m_zoomLevels.at(i) : 0;
                        text = level > 0 ? QStringLiteral("%1\u00d7").arg(level, 0, 'f', 1) : QStringLiteral("Zoom");
                        break;
                    }
                    case 2:
                        text = QStringLiteral("Blur");
                        break;
                    case 3:
                    case 5:
                        text = QStringLiteral("\u2726 Featured");
                        break;
                    case 6:
                        text = QStringLiteral("\u270e Marks");
                        break;
                    default:
                        text = m_textSpans.at(i).label.simplified();
                        break;
                    }
                    if (!text.isEmpty()) {
                        p.save();
                        QPainterPath shape;
                        shape.addRoundedRect(r, 5, 5);
                        // Intersecting keeps the clip to the visible lanes in force. Replacing it
                        // would let the text of a half-scrolled chip run over the video row.
                        p.setClipPath(shape, Qt::IntersectClip);
                        p.setPen(labelPen);
                        // The 12 px taken off equal the 7 and 5 px insets of the text rectangle on
                        // the next line; change them together.
                        const QString elided = chipMetrics.elidedText(text, Qt::ElideRight, r.width() - 12);
                        p.drawText(r.adjusted(7, 0, -5, 0), Qt::AlignLeft | Qt::AlignVCenter, elided);
                        p.restore();
                    }
                }
                if (selected) {
                    // A white line just inside the edge and a violet one just outside it, so the
                    // selection shows on any chip colour.
                    strokeRounded(p, r.adjusted(0.5, 0.5, -0.5, -0.5), 5, Qt::white, 1);
                    strokeRounded(p, r.adjusted(-0.5, -0.5, 0.5, 0.5), 6, QColor(0x7C, 0x6C, 0xF5), 1);
                }
            }
            // Grip lines at both ends, only from 24 px upwards so the two stay apart. They are
            // white on violet, blue and hatched chips and dark on the lighter fills.
            if ((selected || hovered) && r.width() >= 24) {
                const bool light = k == 1 || k == 3 || off;
                p.setPen(QPen(light ? white(140) : QColor(0, 0, 0, 115), 1.2));
                p.drawLine(QPointF(r.left() + 2.5, r.top() + 3), QPointF(r.left() + 2.5, r.bottom() - 3));
                p.drawLine(QPointF(r.right() - 2.5, r.top() + 3), QPointF(r.right() - 2.5, r.bottom() - 3));
            }
        }
    }

    if (m_dragMode == 6) {
        // A carve may be dragged in either direction, so its ends are sorted first: from 12 s back
        // to 8 s gives 8 to 12. The preview stays at least 1 px wide, so it is visible from the
        // start of the drag.
        const double lo = std::min(m_carveStart, m_carveEnd);
        const double hi = std::max(m_carveStart, m_carveEnd);
        const int row = m_carveKind == 5 ? 3 : 2;
        const char *colour = m_carveKind == 5 ? "#3BC8E0" : "#4AA3FF";
        const double x0 = timeToX(lo);
        const QRectF r(x0, 97 + 26 * row - m_laneScroll, std::max(timeToX(hi) - x0, 1.0), 16);
        hatch(p, r, withAlpha(colour, 70));
        strokeRounded(p, r.adjusted(0.5, 0.5, -0.5, -0.5), 5, withAlpha(colour, 160), 1);
        // Drops the lane clip and opens a fresh save in its place, so the single restore at the
        // end of the function is balanced whether or not a carve is running.
        p.restore(); // the card may reach above the lanes
        p.save();
        const QFont cardFont = derived(font(), 11, QFont::Normal);
        const QFontMetricsF fm(cardFont);
        p.setFont(cardFont);
        const QString text = QStringLiteral("%1 off %2\u2013%3")
                                 .arg(m_carveKind == 5 ? QStringLiteral("iPhone") : QStringLiteral("Camera"),
                                      formatClock(lo), formatClock(hi));
        const double w = fm.horizontalAdvance(text);
        const double left = std::max(std::min(r.center().x() - w / 2, right - w), kGutter);
        const double baseline = fm.ascent() + r.top() - 15;
        fillRounded(p, textCard(fm, left, baseline, text, 4), 4, withAlpha("#1B1D23", 242));
        p.setPen(QColor(0xF4, 0xF5, 0xF8));
        p.drawText(QPointF(left, baseline), text);
    }
    p.restore();
}

// Draws the system and microphone waveforms as thin bars mirrored about the middle of their 30 px
// rows, which follow directly below the text lanes and scroll with them.
void TimelineBar::paintAudioRows(QPainter &p)
{
    if (m_collapsed || m_durationSec <= 0)
        return;
    const double V = visibleLaneHeight();
    const double right = width() - 12.0;
    p.save();
    p.setClipRect(QRectF(kGutter, kLaneTop, width() - kGutter, V));
    for (int i = 0; i < 2; ++i) {
        const double top = kLaneTop + (m_textLaneCount + 5) * 26 + 30 * i - m_laneScroll;
        if (top + 30 < kLaneTop || top > kLaneTop + V)
            continue;
        hLine(p, kGutter, width(), top + 29.5, white(8));
        const QList<float> &peaks = i == 0 ? m_systemPeaks : m_micPeaks;
        // Only the microphone row explains its absence; a system row without peaks stays blank.
        // The break ends the loop at its last row and still reaches the restore below.
        if (i == 1 && peaks.isEmpty()) {
            p.setFont(derived(font(), 11, QFont::Normal));
            p.setPen(withAlpha("#9A9EA8", 140));
            p.drawText(QRectF(132, top, 80, 30), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("no mic"));
            break;
        }
        if (peaks.isEmpty())
            continue;
        const bool muted = i == 0 ? m_systemMuted : m_micMuted;
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(i == 0 ? "#4AA3FF" : "#E85AA5", muted ? 70 : 190));
        const int n = int(peaks.size());
        const float m = i == 0 ? m_systemPeakMax : m_micPeakMax;
        // Raises quiet recordings without blowing up noise. A maximum of 0.8 gives a scale of
        // 1.25, so the loudest bar fills all 22 px. A maximum of 0.1 is treated as 0.35, so its
        // bar reaches about 6 px. At 0.02 or below nothing is amplified.
        const double scale = m > 0.02 ? 1.0 / std::max(double(m), 0.35) : 1.0;
        for (double x = kGutter; x < right; x += 2) {
            const double t0 = xToTime(x);
            const double t1 = xToTime(std::min(x + 2, right));
            // Finds the peaks that a 2 px column covers. With 1000 peaks over 100 s, a column from
            // 10.02 to 10.47 s reads indices 100 to 104. The clamps keep the range inside the list
            // and at least one peak long, even when zoomed in so far that several columns share
            // one peak.
            const int j0 = std::clamp(int(std::floor(t0 / m_durationSec * n)), 0, n - 1);
            const int j1 = std::max(std::min(int(std::ceil(t1 / m_durationSec * n)), n), j0 + 1);
            float v = 0;
            for (int j = j0; j < j1; ++j)
                v = std::max(v, peaks.at(j));
            // Uses the loudest peak of the column, so short spikes survive zooming out. The 1 px
            // minimum draws silence as a thin line instead of a gap.
            const double h = std::clamp(v * scale * 22, 1.0, 22.0);
            p.drawRect(QRectF(x + 0.4, top + 15 - h / 2, 1.2, h));
        }
    }
    p.restore();
}

// Draws the coloured bar and the caption of one gutter row, both centred on the row's height.
// alpha applies to the bar alone; the caption is bright when active and dimmed when empty, and
// active wins if both are set.
void TimelineBar::drawLaneTag(QPainter &p, double y, double h, const QString &text, const QColor &colour,
                              bool active, bool empty, int alpha)
{
    QColor bar(colour);
    bar.setAlpha(alpha);
    fillRounded(p, QRectF(10, y + (h - 10) / 2, 3, 10), 1.5, bar);
    QFont labelFont = derived(font(), 11, 700);
    labelFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.7);
    const QFontMetricsF fm(labelFont);
    p.setFont(labelFont);
    p.setPen(active ? QColor(0xF4, 0xF5, 0xF8) : withAlpha("#9A9EA8", empty ? 110 : 255));
    p.drawText(QPointF(19, y + h / 2 + fm.ascent() / 2 - 1), text);
}

// Paints over the whole left column, which hides whatever the rows drew there, then adds the
// captions. STORY and VIDEO stay fixed, while the lane captions are clipped and scroll with their
// rows.
void TimelineBar::paintGutter(QPainter &p)
{
    p.fillRect(QRectF(0, 0, kGutter, height()), QColor(0x14, 0x16, 0x1C));
    p.setPen(QPen(QColor(0x2B, 0x2D, 0x34), 1));
    p.drawLine(QPointF(123.5, 0), QPointF(123.5, height()));

    drawLaneTag(p, 22, 26, QStringLiteral("STORY"), QColor(0xC9, 0xC2, 0xFF), m_selectedMarker >= 0,
                stripItems().isEmpty(), 200);

    QFont labelFont = derived(font(), 11, 700);
    labelFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.7);
    const QFontMetricsF fm(labelFont);
    fillRounded(p, QRectF(10, 65, 3, 10), 1.5, withAlpha("#8D93A5", 200));
    p.setFont(labelFont);
    p.setPen(QColor(0x9A, 0x9E, 0xA8));
    p.drawText(QPointF(19, 70 + fm.ascent() / 2 - 1), QStringLiteral("VIDEO"));

    if (m_collapsed)
        return;
    const double V = visibleLaneHeight();
    p.save();
    p.setClipRect(QRectF(0, kLaneTop, kGutter, V));
    // The stored selection may point past the end of its list, so the caption lights up only when
    // the index still exists.
    const bool valid = m_selKind != 0 && m_selIndex >= 0 && m_selIndex < laneCount(EditObjectKind(m_selKind));
    struct Lane {
        const char *colour;
        const char *label;
        int kind;
    };
    // Array order is row order and must match the rows used in paintLanes: camera is row 2 and
    // iPhone row 3. The kinds skip 4, which is text and comes after these five.
    static const Lane kLanes[] = {{"#7C6CF5", "ZOOM", 1}, {"#9A9EA8", "BLUR", 2}, {"#4AA3FF", "CAM", 3},
                                  {"#3BC8E0", "IPHONE", 5}, {"#FF8A5B", "MARKS", 6}};
    for (int r = 0; r < 5 + m_textLaneCount; ++r) {
        const double top = kLaneTop + 26 * r - m_laneScroll;
        // All rows from the sixth on are text lanes, and only the first of them has a caption. The
        // others have a null label, which gives them a fainter bar and skips the text.
        const Lane lane = r < 5 ? kLanes[r] : Lane{"#C9C2FF", r == 5 ? "TEXT" : nullptr, 4};
        const bool empty = laneCount(EditObjectKind(lane.kind)) == 0;
        int alpha = 200;
        if (empty)
            alpha = 90;
        else if (!lane.label)
            alpha = 130;
        fillRounded(p, QRectF(10, top + 8, 3, 10), 1.5, withAlpha(lane.colour, alpha));
        if (lane.label) {
            const bool active = valid && m_selKind == lane.kind;
            p.setFont(labelFont);
            p.setPen(active ? QColor(0xF4, 0xF5, 0xF8) : withAlpha("#9A9EA8", empty ? 110 : 255));
            p.drawText(QPointF(19, top + 13 + fm.ascent() / 2 - 1), QString::fromLatin1(lane.label));
        }
    }
    const QFont badgeFont = derived(font(), 11, 700);
    for (int i = 0; i < 2; ++i) {
        const double top = kLaneTop + (m_textLaneCount + 5) * 26 + 30 * i - m_laneScroll;
        const bool dim = i == 1 && m_micPeaks.isEmpty();
        fillRounded(p, QRectF(10, top + 10, 3, 10), 1.5, withAlpha(i == 0 ? "#4AA3FF" : "#E85AA5", dim ? 90 : 200));
        p.setFont(labelFont);
        p.setPen(withAlpha("#9A9EA8", dim ? 110 : 255));
        p.drawText(QPointF(19, top + 15 + fm.ascent() / 2 - 1), i == 0 ? QStringLiteral("SYSTEM") : QStringLiteral("MIC"));
        const QRectF badge = muteBadgeRect(i);
        const bool muted = i == 0 ? m_systemMuted : m_micMuted;
        const bool near = m_hovering && badge.adjusted(-2, -2, 2, 2).contains(m_hoverPos);
        const QRectF shape = badge.adjusted(0.5, 0.5, -0.5, -0.5);
        // The violet fill at 18 percent, which is alpha 46 after rounding, marks a muted source;
        // an unmuted badge is outline only.
        if (muted)
            fillRounded(p, shape, 4, QColor(124, 108, 245, int(std::lround(0.18 * 255))));
        strokeRounded(p, shape, 4, muted ? QColor(0x7C, 0x6C, 0xF5) : (near ? QColor(0x3A, 0x3F, 0x4D) : QColor(0x2A, 0x2C, 0x34)), 1);
        p.setFont(badgeFont);
        p.setPen(muted ? QColor(0xF4, 0xF5, 0xF8) : QColor(0x9A, 0x9E, 0xA8));
        p.drawText(badge, Qt::AlignCenter, QStringLiteral("MUTE"));
    }
    p.restore();
}

// Draws what floats above the rows, in the numbered order, with later items on top. Cards painted
// early are remembered so that later hints can give way instead of covering them.
void TimelineBar::paintOverlays(QPainter &p, const QRectF &playheadLabel)
{
    const double V = visibleLaneHeight();
    const double right = width() - 12.0;
    const QFont cardFont = derived(font(), 11, QFont::Normal);
    const QFontMetricsF cardMetrics(cardFont);

    // 1. Scroll indicator, for 600 ms after the last lane scroll.
    if (!m_collapsed && maxLaneScroll() > 0 && m_laneScrollTouchedMs != 0) {
        // Painting only compares the time and starts no timer, so the indicator disappears with
        // the first repaint after the 600 ms. A negative age, as after a clock change, hides it as
        // well.
        const qint64 since = nowMs() - m_laneScrollTouchedMs;
        if (since >= 0 && since < 600) {
            const double C = contentHeight();
            // The thumb takes the same share of the view as the view takes of the content: 100 px
            // showing 400 px of lanes gives 25 px. It never gets shorter than 12 px, and its
            // travel is V - L, so at full scroll it ends flush with the bottom of the lanes.
            const double L = std::max(V * V / C, 12.0);
            const double top = m_laneScroll / maxLaneScroll() * std::max(V - L, 0.0) + kLaneTop;
            fillRounded(p, QRectF(width() - 5, top, 3, L), 1.5, withAlpha("#9A9EA8", 150));
        }
    }

    // 2. Information card of the hovered chip, else of the selection.
    QRectF infoCard;
    if (!m_collapsed) {
        // Kind 0 means there is nothing to describe. Hover is tried first, and its index is
        // checked against the current count and usable() before any list is read with it.
        int k = 0, i = -1;
        if (m_hovering && m_hoverKind != 0 && m_hoverIndex >= 0 && m_hoverIndex < laneCount(EditObjectKind(m_hoverKind))
            && usable(m_hoverKind, m_hoverIndex)) {
            k = m_hoverKind;
            i = m_hoverIndex;
        } else if (validSelection()) {
            k = m_selKind;
            i = m_selIndex;
        }
        if (k != 0) {
            const QRectF r = chipRect(EditObjectKind(k), i);
            // A chip scrolled completely out of the lanes gets no card, even if it is selected.
            if (r.bottom() >= kLaneTop && r.top() <= kLaneTop + V) {
                QString word;
                switch (k) {
                case 1:
                    word = QStringLiteral("Zoom");
                    break;
                case 2:
                    word = QStringLiteral("Blur");
                    break;
                case 3:
                    word = m_cameraSpans.at(i).label == QLatin1String("focus") ? QStringLiteral("Camera featured")
                                                                             : QStringLiteral("Camera off");
                    break;
                case 5:
                    word = m_iphoneSpans.at(i).label == QLatin1String("focus") ? QStringLiteral("iPhone featured")
                                                                             : QStringLiteral("iPhone off");
                    break;
                case 6:
                    word = QStringLiteral("Marks");
                    break;
                default:
                    word = QStringLiteral("Text");
                    break;
                }
                const Span s = laneSpan(EditObjectKind(k), i);
                QString text = QStringLiteral("%1 %2\u2013%3").arg(word, formatClock(s.first), formatClock(s.second));
                if (k == 4)
                    text += QStringLiteral(" \u00b7 \"%1\"").arg(bannerCut(m_textSpans.at(i).label));
                const double w = cardMetrics.horizontalAdvance(text);
                // The added 6 is the card's padding, so the card's own edge lines up with the
                // chip. At the right the card stops 6 px short of the widget's edge.
                const double left = std::max(std::min(r.left(), width() - 18 - w), kGutter) + 6;
                // The chip's top is clamped to the visible lanes, so the card of a partly scrolled
                // chip stays next to the part that can be seen. The text starts 15 px above that
                // point.
                const double baseline = cardMetrics.ascent() + std::max(std::min(r.top(), kLaneTop + V), kLaneTop) - 15;
                infoCard = textCard(cardMetrics, left, baseline, text, 6);
                p.setPen(QPen(QColor(0x2A, 0x2C, 0x34), 1));
                p.setBrush(withAlpha("#1B1D23", 242));
                p.drawRoundedRect(infoCard, 4, 4);
                p.setFont(cardFont);
                p.setPen(QColor(0xF4, 0xF5, 0xF8));
                p.drawText(QPointF(left, baseline), text);
            }
        }
    }

    // 3. Carve hint.
    const bool objectGesture = m_dragMode != 0;
    // Shown only while no gesture is running, since the hint tells how to begin one and would be
    // in the way afterwards.
    if ((cameraHover() || iphoneHover()) && !m_scrubbing && m_trimDrag == 0 && !objectGesture && !m_panning) {
        const bool phone = iphoneHover();
        const QString text = phone ? QStringLiteral("Drag to hide the iPhone") : QStringLiteral("Drag to turn the camera off");
        const double w = cardMetrics.horizontalAdvance(text);
        const double left = std::max(std::min(m_hoverPos.x() - w / 2, right - w), kGutter);
        const double baseline = cardMetrics.ascent() + 97 + 26 * (phone ? 3 : 2) - m_laneScroll - 15;
        const QRectF card = textCard(cardMetrics, left, baseline, text, 4);
        // The hint is the least important text here: it is dropped, not moved, when it would touch
        // the playhead label or the information card. Both rectangles are invalid when nothing is
        // drawn for them.
        if (!(playheadLabel.isValid() && card.intersects(playheadLabel)) && !(infoCard.isValid() && card.intersects(infoCard))) {
            fillRounded(p, card, 4, withAlpha("#1B1D23", 242));
            p.setFont(cardFont);
            p.setPen(QColor(0x9A, 0x9E, 0xA8));
            p.drawText(QPointF(left, baseline), text);
        }
    }

    const QFont mono = monoFont(font(), 10);
    const QFontMetricsF monoMetrics(mono);

    // 4. Hover time bubble over the VIDEO row.
    if (m_hovering && m_durationSec > 0 && m_hoverPos.x() >= kGutter && m_hoverPos.x() <= right && m_hoverPos.y() >= 48
        && m_hoverPos.y() < kLaneTop && m_hoverKind == 0 && !m_scrubbing && m_dragMode == 0 && m_trimDrag == 0) {
        const QString text = formatClockTenths(xToTime(m_hoverPos.x()));
        const double w = monoMetrics.horizontalAdvance(text);
        // The bubble appears up in the ruler, at the height of the playhead label, although the
        // pointer is over the video row. The text is kept inside the time area and the box extends
        // 4 px further on each side.
        const QRectF bubble(std::max(std::min(m_hoverPos.x() - w / 2, right - w), kGutter) - 4, 2, w + 8,
                            std::max(monoMetrics.height() + 2, 14.0));
        // Both would sit on the same line, so the bubble gives way when it comes too close to the
        // playhead label.
        if (!(playheadLabel.isValid() && bubble.intersects(playheadLabel))) {
            fillRounded(p, bubble, 7, withAlpha("#1B1D23", 235));
            p.setFont(mono);
            p.setPen(QColor(0x9A, 0x9E, 0xA8));
            p.drawText(bubble, Qt::AlignCenter, text);
        }
    }

    // 5. Playhead line.
    if (m_durationSec > 0) {
        const double x = timeToX(m_playheadSec);
        if (x >= 123 && x <= right + 1) {
            p.setPen(QPen(white(235), 1));
            p.drawLine(QPointF(x, 0), QPointF(x, height()));
        }
    }

    // 6. Playhead label.
    if (playheadLabel.isValid()) {
        // The border turns violet while a gesture is running: scrubbing, a trim drag, or object
        // drag modes 3, 4 and 6, of which 6 is the carve.
        const bool active = m_scrubbing || m_trimDrag != 0 || m_dragMode == 3 || m_dragMode == 4 || m_dragMode == 6;
        p.setPen(QPen(active ? QColor(0x7C, 0x6C, 0xF5) : QColor(0x3A, 0x3F, 0x4D), 1));
        p.setBrush(QColor(0x2A, 0x2D, 0x38));
        p.drawRoundedRect(playheadLabel, 7, 7);
        p.setFont(mono);
        p.setPen(QColor(0xF4, 0xF5, 0xF8));
        // Must use the same font and time format as playheadLabelRect, which measured this text to
        // size the box.
        p.drawText(playheadLabel, Qt::AlignCenter, formatClockTenths(m_playheadSec));
    }

    // 7. Insert button.
    if (m_durationSec > 0) {
        // Drawn after the playhead line and label, so the button stays whole where they cross it.
        const QRectF r = insertButtonRect();
        const bool near = m_hovering && r.adjusted(-2, -2, 2, 2).contains(m_hoverPos);
        p.setPen(Qt::NoPen);
        p.setBrush(near ? QColor(0x8B, 0x7B, 0xFF) : QColor(0x7C, 0x6C, 0xF5));
        p.drawEllipse(r);
        p.setPen(QPen(Qt::white, 1.5));
        const QPointF c = r.center();
        p.drawLine(QPointF(c.x() - 4, c.y()), QPointF(c.x() + 4, c.y()));
        p.drawLine(QPointF(c.x(), c.y() - 4), QPointF(c.x(), c.y() + 4));
    }

    // 8. Focus ring.
    if (hasFocus())
        strokeRounded(p, QRectF(rect()).adjusted(2, 2, -2, -2), 6, QColor(0x7C, 0x6C, 0xF5), 2);
}

} // namespace velmarinth
