/*
 * Computes positions from sizes alone, holding no state. consoleBottomGap supplies the bottomGap
 * that the panel and toolbar functions subtract.
 */
#include "gui/ConsolePlacement.h"

#include <algorithm>

namespace velmarinth {

int consoleBottomGap(int drawerMaximumHeight)
{
    // No drawer (-1) and a drawer of height 0 both give 16; a height of 200 gives 216.
    return 16 + std::max(drawerMaximumHeight, 0);
}

QPoint systemBarPosition(int areaWidth, int barWidth)
{
    return {std::max(areaWidth - barWidth - 12, 8), 8};
}

QPoint controlPanelPosition(QSize area, QSize panel, int bottomGap)
{
    return {(area.width() - panel.width()) / 2, area.height() - bottomGap - panel.height()};
}

int floatingToolbarRoom(int areaWidth, bool focusModeActive, const QRect &videoRect, int minimumRoom)
{
    // Must stay the same test as in floatingToolbarPlacement, or the toolbar is sized for one area
    // and placed on another.
    const int base = focusModeActive && !videoRect.isEmpty() ? videoRect.width() : areaWidth;
    return std::max(base - 16, minimumRoom);
}

ToolbarPlacement floatingToolbarPlacement(QSize area, int hintWidth, int toolbarHeight, int bottomGap,
                                          bool focusModeActive, const QRect &videoRect)
{
    ToolbarPlacement placement;
    if (focusModeActive && !videoRect.isEmpty()) {
        // A video at (100, 50) sized 800 × 450, with a 400 × 48 toolbar and gap 16, gives (300,
        // 436).
        placement.position = {videoRect.x() + (videoRect.width() - hintWidth) / 2,
                              videoRect.y() + videoRect.height() - bottomGap - toolbarHeight};
        placement.followsVideo = true;
        return placement;
    }
    placement.position = {(area.width() - hintWidth) / 2, area.height() - bottomGap - toolbarHeight};
    return placement;
}

QPoint sessionsDrawerPosition(QSize area, int drawerMaximumHeight)
{
    return {0, area.height() - drawerMaximumHeight};
}

} // namespace velmarinth
