/*
 * Paints the whole button by hand in a fixed 28 by 28 square, without calling the base class's
 * paint. The look follows `active`, read afresh at each paint; writing the flag schedules no
 * repaint, so whoever changes it must ask for one.
 */
#include "gui/GearButton.h"

#include "foundation/ThemePalette.h"

#include <QPainter>
#include <QtMath>

namespace velmarinth {

GearButton::GearButton(QWidget *parent)
    : QPushButton(parent)
{
    setFixedSize(28, 28);
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
    setAccessibleName(QStringLiteral("Settings"));
    setToolTip(QStringLiteral("Settings"));
    setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; border-radius: 6px; } "
                                 "QPushButton:hover { background: rgba(255,255,255,0.06); }"));
}

void GearButton::paintEvent(QPaintEvent *)
{
    const ThemePalette palette;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour(QLatin1String(active ? palette.accent : palette.textMuted));
    if (active) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(108, 99, 255, 30));
        painter.drawRoundedRect(rect(), 6, 6);
    }
    painter.setPen(QPen(colour, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    const QPointF c(width() * 0.5, height() * 0.5);
    painter.drawEllipse(c, 8.0, 8.0);
    painter.drawEllipse(c, 3.6, 3.6);
    for (int i = 0; i < 6; ++i) {
        const double angle = qDegreesToRadians(i * 60.0);
        const QPointF direction(std::cos(angle), std::sin(angle));
        // Spokes run from the hub's edge to the rim, 60 degrees apart. With the centre at (14,
        // 14), i = 0 goes from (17.6, 14) to (22, 14).
        painter.drawLine(c + 3.6 * direction, c + 8.0 * direction);
    }
}

} // namespace velmarinth
