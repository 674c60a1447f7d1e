#pragma once
// The enlarged mouse pointer of an edited desktop recording with its
// highlight (glow, ring or spotlight), drawn at a point of a painter.
//
// Stateless; safe on any thread that owns its painter.

class QPainter;

namespace velmarinth::recording {

// (x, y) is the pointer's tip in painter coordinates. style: 0 plain
// pointer, 1 glow, 2 ring (no pointer), 3 spotlight. scale: 1 is a pointer
// 24 units tall; not positive counts as 1. The spotlight dims the rectangle
// (0, 0, canvasW, canvasH) of the painter's coordinates, except a clear disc
// around the point: a caller whose canvas does not start at the origin
// translates the painter to the canvas first. The painter's state is
// restored on return.
void paintCursorMarker(QPainter &painter, double x, double y, int style, double scale, int canvasW, int canvasH);

} // namespace velmarinth::recording
