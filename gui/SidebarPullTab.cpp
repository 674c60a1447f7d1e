/*
 * Draws a small edge handle as a rounded strip with a two-stroke chevron, and turns a left press
 * into `clicked`. The pointer events and `setSidebarOpen` only store a flag and ask for a repaint;
 * `paintEvent` reads both flags. `reposition` reads `hovered` too, so the enter and leave handlers
 * set it before calling.
 */
#include "gui/SidebarPullTab.h"

#include "foundation/ThemePalette.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

namespace velmarinth {

SidebarPullTab::SidebarPullTab(QWidget *parent)
    : QFrame(parent)
{
    const ThemePalette palette;
    setFixedSize(30, 90);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QStringLiteral("Toggle sidebar"));
    setToolTip(QStringLiteral("Show or hide the sidebar"));
    setStyleSheet(QStringLiteral("velmarinth--SidebarPullTab {  background-color: rgba(40, 40, 44, 0.75);  border: "
                                 "1px solid %1;  border-right: none;  border-top-left-radius: 10px;  "
                                 "border-bottom-left-radius: 10px;}")
                      .arg(QLatin1String(palette.border)));
}

void SidebarPullTab::reposition()
{
    QWidget *owner = parentWidget();
    if (!owner)
        return;
    // At rest the 30 px tab hangs 2 px past the parent's edge, where it is clipped. In a 1000 x
    // 700 parent it sits at x 972, or 970 when hovered, and y 305.
    move(owner->width() - (hovered ? 30 : 28), (owner->height() - 90) / 2);
    raise();
}

void SidebarPullTab::setSidebarOpen(bool open)
{
    sidebarOpen = open;
    update();
}

void SidebarPullTab::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        emit clicked();
    QFrame::mousePressEvent(event);
}

void SidebarPullTab::enterEvent(QEnterEvent *event)
{
    hovered = true;
    update();
    reposition();
    QFrame::enterEvent(event);
}

void SidebarPullTab::leaveEvent(QEvent *event)
{
    hovered = false;
    update();
    reposition();
    QFrame::leaveEvent(event);
}

void SidebarPullTab::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(255, 255, 255, hovered ? 220 : 120), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const double cx = 0.45 * width();
    const double cy = 0.5 * height();
    // On the fixed 30 x 90 size, cx is 13.5 and cy 45, so the strokes run between x 10 and 16 and
    // y 38, 45 and 52.
    const int left = static_cast<int>(cx - 2.8);
    const int right = static_cast<int>(cx + 2.8);
    const int top = static_cast<int>(cy - 7);
    const int middle = static_cast<int>(cy);
    const int bottom = static_cast<int>(cy + 7);
    if (sidebarOpen) {
        painter.drawLine(left, top, right, middle);
        painter.drawLine(right, middle, left, bottom);
    } else {
        painter.drawLine(right, top, left, middle);
        painter.drawLine(left, middle, right, bottom);
    }
}

} // namespace velmarinth
