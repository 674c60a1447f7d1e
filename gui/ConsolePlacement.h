#pragma once
// Where the floating widgets of the console page go. Pure arithmetic on the
// content area's size so the rules can be checked without widgets; the main
// window applies the results. Whole pixels, integer division.

#include <QPoint>
#include <QRect>
#include <QSize>

namespace velmarinth {

// The control panel and the floating toolbar stand 16 px above the sessions
// drawer's top edge; drawerMaximumHeight < 0 means there is no drawer.
int consoleBottomGap(int drawerMaximumHeight);

// Top right, 12 px in, never closer than 8 px to the left edge.
QPoint systemBarPosition(int areaWidth, int barWidth);

// Centred horizontally, bottomGap above the bottom edge.
QPoint controlPanelPosition(QSize area, QSize panel, int bottomGap);

// The width the floating toolbar may take, 8 px in from either side of what
// it stands on: the picture in Focus Mode when there is one, else the
// content area. Never less than minimumRoom, the toolbar's narrowest offer:
// below it the toolbar would have to drop record, stop or exit Focus.
int floatingToolbarRoom(int areaWidth, bool focusModeActive, const QRect &videoRect, int minimumRoom);

struct ToolbarPlacement {
    QPoint position;
    // True when the placement followed the video rectangle (Focus Mode).
    bool followsVideo = false;
};

// hintWidth is the width of the toolbar's size hint, which already honours
// its room. In Focus Mode with a non-empty video rectangle the toolbar sits
// at the bottom centre of the video; otherwise at the bottom centre of the
// content area. It is never clipped: a picture narrower than the smallest
// room leaves the toolbar standing out evenly on both sides.
ToolbarPlacement floatingToolbarPlacement(QSize area, int hintWidth, int toolbarHeight, int bottomGap,
                                          bool focusModeActive, const QRect &videoRect);

// The drawer spans the full width and hangs from the bottom edge by its
// maximum height (its current, animated height).
QPoint sessionsDrawerPosition(QSize area, int drawerMaximumHeight);

} // namespace velmarinth
