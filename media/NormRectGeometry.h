#pragma once
// Geometry shared by the editing surfaces for rectangles kept in normalised
// frame coordinates (x, y, width and height as fractions 0..1 of a frame):
// handle hit tests and cursors, moving and resizing under a drag with minimum
// sizes, a fixed aspect ratio and clamping, snapping to guide lines and to
// the nine preset positions, mapping into a widget's pixels, and painting a
// selection outline with its handles.
//
// Free functions without state; GUI thread (they only compute, except
// drawSelectionRect, which paints with the caller's painter).

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <vector>

class QPainter;

namespace velmarinth {

// A handle mask enables handle n with bit n - 1 (bit 0 TopLeft ... bit 7 Left).
enum class RectHandle : int {
    None = -1,
    Body = 0,
    TopLeft = 1,
    Top = 2,
    TopRight = 3,
    Right = 4,
    BottomRight = 5,
    Bottom = 6,
    BottomLeft = 7,
    Left = 8,
};

struct GuideSnapResult {
    QRectF rect;         // snapped and clamped
    double guideX = -1.0; // vertical guide snapped to, or -1
    double guideY = -1.0; // horizontal guide snapped to, or -1
};

struct PresetSnapResult {
    double x = 0.0; // the item's centre after snapping
    double y = 0.0;
    double snappedX = -1.0; // centre coordinate snapped to on each axis, or -1
    double snappedY = -1.0;
    int preset = -1; // layout code of the preset reached on both axes, or -1
};

QPointF handleAnchor(const QRectF &rect, RectHandle h);
// The handle under the point: the nearest enabled handle within radius
// (Left, when within, wins at once), else Body inside the rectangle grown by
// bodyMargin, else None.
RectHandle hitTestHandle(const QRectF &rect, const QPointF &point, int handleMask, double radius, double bodyMargin);
Qt::CursorShape cursorForHandle(RectHandle h, bool dragging);

QRectF clampNormRect(const QRectF &rect, const QSizeF &minSize);
QRectF moveNormRect(const QRectF &rect, double dx, double dy, const QSizeF &minSize);
QRectF resizeNormRect(const QRectF &rect, RectHandle h, double dx, double dy, bool keepAspect, const QSizeF &minSize);

// The span's start snapped so that its centre, start or end meets the
// nearest guide closer than tolerance; snappedGuide receives that guide and
// is left untouched when nothing snaps.
double snapToGuides(double start, double size, const std::vector<double> &guides, double tolerance,
                    double *snappedGuide);
GuideSnapResult snapMoveNormRect(const QRectF &rect, const std::vector<double> &guidesX,
                                 const std::vector<double> &guidesY, double toleranceX, double toleranceY,
                                 const QSizeF &minSize);
PresetSnapResult snapToPresetPositions(double centerX, double centerY, double itemWidth, double itemHeight,
                                       double toleranceX, double toleranceY);

// The normalised rectangle in the area's coordinates; null for an empty area.
QRectF normToWidgetRect(const QRectF &normRect, const QRectF &area);

// Outline (1.5 wide, solid or dashed, rounded when cornerRadius > 0) and the
// 7 x 7 handles of the mask, in the painter's coordinates.
void drawSelectionRect(QPainter &painter, const QRectF &rect, int handleMask, bool dashed, const QColor &color,
                       double cornerRadius);

} // namespace velmarinth
