#pragma once
// What the floating take windows (countdown, selectors, recording strip, pen
// overlay, picture-in-picture bubble) share on X11: showing them in the
// topmost band without taking focus, keeping them in the program's own
// window set, and knowing whether a compositing manager blends their
// translucent pixels.
//
// Without a compositing manager X11 shows the transparent pixels of a
// translucent window as opaque black. The full-desktop windows then paint a
// still of the desktop taken just before they show, and the small ones cut
// their shape out with setMask.
//
// Threads: GUI thread only.

#include <QImage>
#include <QRect>
#include <QRegion>

#include <functional>

class QWidget;

namespace velmarinth {

// Whether translucent windows blend with what lies below: true on platforms
// other than X11 (offscreen tests), else whether some client owns
// _NET_WM_CM_S<screen>. Asked anew at every show.
bool compositorPresent();
// Tests: 1 answers "present", 0 "absent", -1 asks the X server again.
void setCompositorPresentForTests(int present);

// Shows `window`, raises it, puts it into the topmost band (with alsoToTop
// also to the top of that band) and keeps it in the own-window set. With
// activate it also becomes the active window and takes the keyboard focus.
void showFloatingWindow(QWidget *window, bool alsoToTop, bool activate);

// For a window that never takes pointer input (Qt::WindowTransparentForInput
// gives the window itself an empty input shape): the same for the window
// manager's frame around it, once it is there, so clicks reach the windows
// beneath. Call after show.
void passInputThrough(QWidget *window);

// A still of the desktop inside `globalArea` (logical coordinates), one
// grab per screen; null when nothing could be grabbed.
QImage grabDesktopStill(const QRect &globalArea);

// For the compositor-less form: takes the still of `globalArea` a moment
// from now (the windows the caller just hid must first be repainted over by
// what lay beneath them, or the still would show them), then calls `done`
// with it, unless `context` died meanwhile.
void grabDesktopStillSoon(QWidget *context, const QRect &globalArea, std::function<void(const QImage &)> done);

// The union of all screens' geometries; the primary screen's when that is
// null; empty without screens.
QRect desktopGeometry();

// Covers the whole desktop with `window`, active and above the others.
// Without a compositor its transparent pixels would be black, so it shows
// only once `*still` holds a still of the desktop taken a moment later, and
// not at all if `*generation` has moved on meanwhile (reset or begun again).
void coverDesktop(QWidget *window, QImage *still, quint64 *generation);

// The widget's mask for the compositor-less form: `shape` when no
// compositor runs, else cleared.
void applyShapeMask(QWidget *window, const QRegion &shape);

// A rounded rectangle as a region (for masks), drawn antialiased into a
// one-bit picture so the corners follow the painted outline.
QRegion roundedRegion(const QRect &rect, qreal radius);

} // namespace velmarinth

namespace velmarinth {

// Keeps a window of `size` whose top-left would be `target` inside `area`:
// x between area.left() and area.right() - width, y likewise (QRect's
// right and bottom, the last pixel inside); the lower bound wins when the
// window is larger than the area.
QPoint clampTopLeft(const QPoint &target, const QSize &size, const QRect &area);

// Moves `window`, dragged by the point `grabOffset` inside it, under the
// pointer at `globalPointer`, kept inside the available area of the screen
// under the pointer (else the window's own, else the primary screen).
void dragWindowTo(QWidget *window, const QPoint &globalPointer, const QPoint &grabOffset);

} // namespace velmarinth
