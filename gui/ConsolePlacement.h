#pragma once
// Where the floating widgets of the console page go. Pure arithmetic on the
// content area's size so the rules can be checked without widgets; the main
// window applies the results. Whole pixels, integer division.

#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>

namespace velmarinth {

// The control panel and the floating toolbar stand 16 px above the sessions
// drawer's top edge; drawerMaximumHeight < 0 means there is no drawer.
int consoleBottomGap(int drawerMaximumHeight);

// Top right, 12 px in, never closer than 8 px to the left edge.
QPoint systemBarPosition(int areaWidth, int barWidth);

// Centred horizontally, bottomGap above the bottom edge.
QPoint controlPanelPosition(QSize area, QSize panel, int bottomGap);

struct ToolbarPlacement {
    QPoint position;
    // A new maximum width for the toolbar: the video rectangle's width - 16
    // when the toolbar would not fit it in Focus Mode, no limit (QWIDGETSIZE_MAX)
    // when placed by the content area; empty when the limit stays as it is.
    std::optional<int> maximumWidth;
    // True when the placement followed the video rectangle (Focus Mode).
    bool followsVideo = false;
};

// hintWidth is the width of the toolbar's size hint. In Focus Mode with a
// non-empty video rectangle the toolbar sits at the bottom of the video;
// otherwise at the bottom centre of the content area.
ToolbarPlacement floatingToolbarPlacement(QSize area, int hintWidth, int toolbarHeight, int bottomGap,
                                          bool focusModeActive, const QRect &videoRect);

// The drawer spans the full width and hangs from the bottom edge by its
// maximum height (its current, animated height).
QPoint sessionsDrawerPosition(QSize area, int drawerMaximumHeight);

} // namespace velmarinth
