#include "gui/ConsolePlacement.h"

#include <QWidget>

#include <algorithm>

namespace velmarinth {

int consoleBottomGap(int drawerMaximumHeight)
{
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

ToolbarPlacement floatingToolbarPlacement(QSize area, int hintWidth, int toolbarHeight, int bottomGap,
                                          bool focusModeActive, const QRect &videoRect)
{
    ToolbarPlacement placement;
    if (focusModeActive && !videoRect.isEmpty()) {
        int w = hintWidth;
        if (videoRect.width() - 16 < w) {
            // A video narrower than 16 px leaves no room at all; a negative
            // maximum width is not a size.
            placement.maximumWidth = std::max(videoRect.width() - 16, 0);
            w = *placement.maximumWidth;
        }
        placement.position = {videoRect.x() + (videoRect.width() - w) / 2,
                              videoRect.y() + videoRect.height() - bottomGap - toolbarHeight};
        placement.followsVideo = true;
        return placement;
    }
    placement.maximumWidth = QWIDGETSIZE_MAX;
    placement.position = {(area.width() - hintWidth) / 2, area.height() - bottomGap - toolbarHeight};
    return placement;
}

QPoint sessionsDrawerPosition(QSize area, int drawerMaximumHeight)
{
    return {0, area.height() - drawerMaximumHeight};
}

} // namespace velmarinth
