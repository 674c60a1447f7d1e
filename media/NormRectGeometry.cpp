/*
 * Turns drags, snaps and hit tests on fractional rectangles into new rectangles, and paints their
 * outline. A handle is first translated into the edges it moves; moves, resizes and guide snaps
 * then end in clampNormRect, which keeps the result inside the unit frame. Hit testing and
 * painting share handleAnchor and the same mask test, so a handle is grabbed where it is drawn.
 * Preset snapping works on a centre point instead and takes its targets from the recording layout
 * code.
 */
#include "media/NormRectGeometry.h"

#include "recording/edit/SmartComposite.h"

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

namespace velmarinth {

namespace {

// The sides that follow the pointer in a resize; a corner sets two of them, one for each axis.
struct MovingEdges {
    bool left = false;
    bool right = false;
    bool top = false;
    bool bottom = false;
};

// Body and None fall to the default with no moving side, which resizeNormRect takes as "only
// clamp".
MovingEdges edgesOf(RectHandle h)
{
    switch (h) {
    case RectHandle::TopLeft:
        return {true, false, true, false};
    case RectHandle::Top:
        return {false, false, true, false};
    case RectHandle::TopRight:
        return {false, true, true, false};
    case RectHandle::Right:
        return {false, true, false, false};
    case RectHandle::BottomRight:
        return {false, true, false, true};
    case RectHandle::Bottom:
        return {false, false, false, true};
    case RectHandle::BottomLeft:
        return {true, false, false, true};
    case RectHandle::Left:
        return {true, false, false, false};
    default:
        return {};
    }
}

// The handle must be at least 1, as the shift would otherwise be negative. For example, mask 0x05
// has bits 0 and 2 set and enables handles 1 (TopLeft) and 3 (TopRight).
bool handleEnabled(int mask, int handle)
{
    return (mask >> (handle - 1)) & 1;
}

double distance(const QPointF &a, const QPointF &b)
{
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

} // namespace

// Values without a place on the outline, Body and None, give the centre.
QPointF handleAnchor(const QRectF &rect, RectHandle h)
{
    switch (h) {
    case RectHandle::TopLeft:
        return rect.topLeft();
    case RectHandle::Top:
        return {rect.center().x(), rect.top()};
    case RectHandle::TopRight:
        return rect.topRight();
    case RectHandle::Right:
        return {rect.right(), rect.center().y()};
    case RectHandle::BottomRight:
        return rect.bottomRight();
    case RectHandle::Bottom:
        return {rect.center().x(), rect.bottom()};
    case RectHandle::BottomLeft:
        return rect.bottomLeft();
    case RectHandle::Left:
        return {rect.left(), rect.center().y()};
    default:
        return rect.center();
    }
}

RectHandle hitTestHandle(const QRectF &rect, const QPointF &point, int handleMask, double radius, double bodyMargin)
{
    if (rect.isEmpty())
        return RectHandle::None;
    if (handleMask != 0) {
        RectHandle candidate = RectHandle::None;
        // The limit shrinks to each hit's distance, so later handles must be at least as near. A
        // handle exactly at the radius counts, and on a tie the later one in the loop wins.
        double best = radius;
        for (int h = int(RectHandle::TopLeft); h <= int(RectHandle::BottomLeft); ++h) {
            if (!handleEnabled(handleMask, h))
                continue;
            const double d = distance(handleAnchor(rect, RectHandle(h)), point);
            if (d <= best) {
                candidate = RectHandle(h);
                best = d;
            }
        }
        // Left is outside the loop and is compared with the nearest other handle, or with the
        // radius when there was none. On a tie Left wins, which matters on a tiny rectangle whose
        // handles crowd together.
        if (handleEnabled(handleMask, int(RectHandle::Left))
            && distance(handleAnchor(rect, RectHandle::Left), point) <= best)
            return RectHandle::Left;
        if (candidate != RectHandle::None)
            return candidate;
    }
    // Reached only when no enabled handle was hit, so handles take precedence over the body they
    // overlap.
    const QRectF body = rect.adjusted(-bodyMargin, -bodyMargin, bodyMargin, bodyMargin);
    return body.contains(point) ? RectHandle::Body : RectHandle::None;
}

// Opposite corners share a diagonal cursor because they resize along the same line. The dragging
// flag changes the cursor of Body alone.
Qt::CursorShape cursorForHandle(RectHandle h, bool dragging)
{
    switch (h) {
    case RectHandle::Body:
        return dragging ? Qt::ClosedHandCursor : Qt::OpenHandCursor;
    case RectHandle::TopLeft:
    case RectHandle::BottomRight:
        return Qt::SizeFDiagCursor;
    case RectHandle::TopRight:
    case RectHandle::BottomLeft:
        return Qt::SizeBDiagCursor;
    case RectHandle::Top:
    case RectHandle::Bottom:
        return Qt::SizeVerCursor;
    case RectHandle::Right:
    case RectHandle::Left:
        return Qt::SizeHorCursor;
    default:
        return Qt::ArrowCursor;
    }
}

// The size is settled before the position, because the largest allowed x and y depend on it. For
// example, x 0.9 with width 0.3 becomes x 0.7. A minimum above 1 is cut to 1, so the frame wins
// over the minimum.
QRectF clampNormRect(const QRectF &rect, const QSizeF &minSize)
{
    const double width = std::max(std::min(rect.width(), 1.0), std::min(minSize.width(), 1.0));
    const double height = std::max(std::min(rect.height(), 1.0), std::min(minSize.height(), 1.0));
    const double x = std::max(0.0, std::min(rect.x(), 1.0 - width));
    const double y = std::max(0.0, std::min(rect.y(), 1.0 - height));
    return {x, y, width, height};
}

// A move against the border stops there with its size kept: x 0.7, width 0.2 and dx 0.3 give 1.0,
// which the clamp brings back to 0.8.
QRectF moveNormRect(const QRectF &rect, double dx, double dy, const QSizeF &minSize)
{
    return clampNormRect(rect.translated(dx, dy), minSize);
}

// Works on four edges in a fixed order: move them, enforce the minimum, restore the aspect ratio,
// clamp. Each step may undo part of the one before, so the order matters.
QRectF resizeNormRect(const QRectF &rect, RectHandle h, double dx, double dy, bool keepAspect, const QSizeF &minSize)
{
    const MovingEdges moving = edgesOf(h);
    if (!moving.left && !moving.right && !moving.top && !moving.bottom)
        return clampNormRect(rect, minSize);

    // Edges are cut at the frame one by one, so dragging past the border stops the edge instead of
    // shifting the whole rectangle. With x 0.6, width 0.3 and the right edge dragged by 0.4, right
    // is 1.0 and the width 0.4.
    auto unit = [](double v) { return std::clamp(v, 0.0, 1.0); };
    double left = unit(rect.x() + (moving.left ? dx : 0.0));
    double right = unit(rect.x() + rect.width() + (moving.right ? dx : 0.0));
    double top = unit(rect.y() + (moving.top ? dy : 0.0));
    double bottom = unit(rect.y() + rect.height() + (moving.bottom ? dy : 0.0));

    // Also catches an edge dragged past its opposite, where the difference is negative. The
    // dragged side gives way: left 0.75 against right 0.5 with a minimum of 0.1 ends at left 0.4.
    if (right - left < minSize.width()) {
        if (moving.left)
            left = right - minSize.width();
        else
            right = left + minSize.width();
    }
    if (bottom - top < minSize.height()) {
        if (moving.top)
            top = bottom - minSize.height();
        else
            bottom = top + minSize.height();
    }

    const double oldWidth = rect.width();
    const double oldHeight = rect.height();
    // The size before the drag defines the ratio; a side near zero would make the divisions below
    // meaningless, so such a rectangle resizes freely.
    if (keepAspect && oldWidth > 1e-6 && oldHeight > 1e-6) {
        const double aspect = oldWidth / oldHeight;
        double w = right - left;
        double hgt = bottom - top;
        const bool horizontal = moving.left || moving.right;
        const bool vertical = moving.top || moving.bottom;
        // The axis that changed more in proportion leads. From 0.4 x 0.2 dragged by a corner to
        // 0.44 x 0.3, the width changed by 10% and the height by 50%, so the width follows and
        // becomes 0.6.
        const bool widthFollows =
            !horizontal || (horizontal && vertical && std::abs(w / oldWidth - 1.0) < std::abs(hgt / oldHeight - 1.0));
        if (widthFollows)
            w = aspect * hgt;
        else
            hgt = w / aspect;
        // Raising the height second can only widen the rectangle, so the width minimum still holds
        // afterwards. With aspect 2 and minimum 0.1 x 0.1, a width of 0.08 becomes 0.1 x 0.05,
        // then 0.2 x 0.1.
        if (w < minSize.width()) {
            w = minSize.width();
            hgt = w / aspect;
        }
        if (hgt < minSize.height()) {
            hgt = minSize.height();
            w = hgt * aspect;
        }
        // An axis without a dragged edge grows evenly about its middle; otherwise the edge
        // opposite the dragged one stays fixed.
        if (!horizontal) {
            const double mid = (left + right) / 2.0;
            left = mid - w / 2.0;
            right = mid + w / 2.0;
        } else if (moving.left) {
            left = right - w;
        } else {
            right = left + w;
        }
        if (!vertical) {
            const double mid = (top + bottom) / 2.0;
            top = mid - hgt / 2.0;
            bottom = mid + hgt / 2.0;
        } else if (moving.top) {
            top = bottom - hgt;
        } else {
            bottom = top + hgt;
        }
    }
    // Restoring the ratio can push edges outside the frame again, so the result is clamped once
    // more, each axis by itself.
    return clampNormRect(QRectF(left, top, right - left, bottom - top), minSize);
}

double snapToGuides(double start, double size, const std::vector<double> &guides, double tolerance,
                    double *snappedGuide)
{
    // The centre comes first because the strict comparison below keeps the first of equally near
    // candidates. For example, start 0.23, size 0.5 and guide 0.5 put the centre 0.02 away; with
    // tolerance 0.03 the start becomes 0.25.
    const double candidates[3] = {start + size / 2.0, start, start + size};
    double best = tolerance;
    bool found = false;
    double guideFound = 0.0;
    double offset = 0.0;
    for (const double guide : guides) {
        for (const double c : candidates) {
            const double d = std::abs(c - guide);
            if (d < best) {
                best = d;
                found = true;
                guideFound = guide;
                offset = guide - c;
            }
        }
    }
    if (!found)
        return start;
    if (snappedGuide)
        *snappedGuide = guideFound;
    return start + offset;
}

GuideSnapResult snapMoveNormRect(const QRectF &rect, const std::vector<double> &guidesX,
                                 const std::vector<double> &guidesY, double toleranceX, double toleranceY,
                                 const QSizeF &minSize)
{
    // Each guide stays -1 unless snapToGuides finds one on its axis.
    GuideSnapResult result{rect, -1.0, -1.0};
    const double x = snapToGuides(rect.x(), rect.width(), guidesX, toleranceX, &result.guideX);
    const double y = snapToGuides(rect.y(), rect.height(), guidesY, toleranceY, &result.guideY);
    result.rect = clampNormRect(QRectF(x, y, rect.width(), rect.height()), minSize);
    return result;
}

// Tries the frame's centre, then the centres of the presets, separately on each axis, so x and y
// may come from different presets.
PresetSnapResult snapToPresetPositions(double centerX, double centerY, double itemWidth, double itemHeight,
                                       double toleranceX, double toleranceY)
{
    PresetSnapResult result{centerX, centerY, -1.0, -1.0, -1};
    // Starting from the smaller of tolerance and distance to 0.5 makes the frame's centre the
    // first candidate. With tolerance 0.03, a centre at 0.48 starts at 0.02 and already snaps,
    // while 0.6 starts at 0.03 and does not.
    double bestX = std::min(toleranceX, std::abs(centerX - 0.5));
    double bestY = std::min(toleranceY, std::abs(centerY - 0.5));
    bool snapX = toleranceX > bestX;
    bool snapY = toleranceY > bestY;
    double valueX = 0.5;
    double valueY = 0.5;

    // The order decides ties: an equally near later code does not replace an earlier one, and the
    // first code that matches both axes is the one reported.
    static constexpr int kOrder[9] = {3, 4, 2, 5, 8, 6, 1, 7, 0};
    auto centreOf = [&](int code) {
        // The preset's centre depends on the item's size, so it has to be computed for each call.
        const recording::RectN r = recording::cameraCornerRect(recording::CameraLayout(code), itemWidth, itemHeight);
        return QPointF(r.x + r.w / 2.0, r.y + r.h / 2.0);
    };
    for (const int code : kOrder) {
        const QPointF c = centreOf(code);
        const double dx = std::abs(centerX - c.x());
        if (dx < bestX) {
            bestX = dx;
            valueX = c.x();
            snapX = true;
        }
        const double dy = std::abs(centerY - c.y());
        if (dy < bestY) {
            bestY = dy;
            valueY = c.y();
            snapY = true;
        }
    }
    if (snapX) {
        result.x = valueX;
        result.snappedX = valueX;
    }
    if (snapY) {
        result.y = valueY;
        result.snappedY = valueY;
    }
    if (snapX && snapY) {
        // The two axes may have snapped to different presets, so one holding both coordinates is
        // searched for; without one, preset stays -1. The small margin absorbs rounding.
        for (const int code : kOrder) {
            const QPointF c = centreOf(code);
            if (std::abs(c.x() - result.x) <= 1e-9 && std::abs(c.y() - result.y) <= 1e-9) {
                result.preset = code;
                break;
            }
        }
    }
    return result;
}

// For example, (0.25, 0.5, 0.5, 0.25) in an area at (10, 20) of 200 x 100 gives (60, 70, 100, 25).
QRectF normToWidgetRect(const QRectF &normRect, const QRectF &area)
{
    if (area.isEmpty())
        return {};
    return {area.x() + area.width() * normRect.x(), area.y() + area.height() * normRect.y(),
            area.width() * normRect.width(), area.height() * normRect.height()};
}

void drawSelectionRect(QPainter &painter, const QRectF &rect, int handleMask, bool dashed, const QColor &color,
                       double cornerRadius)
{
    if (rect.isEmpty())
        return;
    // Paired with restore at the end, so the caller's pen, brush and hints survive.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen outline(color, 1.5, dashed ? Qt::DashLine : Qt::SolidLine);
    outline.setJoinStyle(Qt::MiterJoin);
    painter.setPen(outline);
    painter.setBrush(Qt::NoBrush);
    if (cornerRadius > 0)
        painter.drawRoundedRect(rect, cornerRadius, cornerRadius);
    else
        painter.drawRect(rect);
    if (handleMask != 0) {
        // Handles get a solid pen of their own, even with a dashed outline, and are painted last
        // so that their white fill covers it.
        painter.setPen(QPen(color, 1.0));
        painter.setBrush(Qt::white);
        for (int h = int(RectHandle::TopLeft); h <= int(RectHandle::Left); ++h) {
            if (!handleEnabled(handleMask, h))
                continue;
            const QPointF a = handleAnchor(rect, RectHandle(h));
            painter.drawRect(QRectF(a.x() - 3.5, a.y() - 3.5, 7.0, 7.0));
        }
    }
    painter.restore();
}

} // namespace velmarinth
