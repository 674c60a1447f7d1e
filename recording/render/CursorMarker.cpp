/*
 * Draws the highlight first and the pointer shape over it, both placed by the same tip point and
 * sized from one scaled length. The ring style replaces the pointer and leaves early, so it needs
 * its own restore() to balance the save() at the start.
 */
#include "recording/render/CursorMarker.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>

namespace velmarinth::recording {

void paintCursorMarker(QPainter &painter, double x, double y, int style, double scale, int canvasW, int canvasH)
{
    // The negated test also catches a scale that is not a number.
    if (!(scale > 0.0))
        scale = 1.0;
    const QColor accent(255, 120, 60);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const double e = 24.0 * scale;
    const QPointF tip(x, y);

    if (style == 3) {
        // On a 1920x1080 canvas the radius is 302.4 and the clear disc reaches 60 % of it, about
        // 181. Beyond the radius the gradient keeps its last colour, so the rest of the canvas is
        // dimmed evenly. Small canvases use a radius of 160.
        QRadialGradient dim(tip, std::max(0.28 * std::min(canvasW, canvasH), 160.0));
        dim.setColorAt(0.0, QColor(0, 0, 0, 0));
        dim.setColorAt(0.6, QColor(0, 0, 0, 0));
        dim.setColorAt(1.0, QColor(0, 0, 0, 140));
        painter.fillRect(QRectF(0.0, 0.0, canvasW, canvasH), dim);
    } else if (style == 1) {
        const double radius = e * 1.6;
        QColor inner = accent;
        inner.setAlpha(130);
        // The outer stop is the accent colour at zero alpha, so the glow fades out without
        // changing hue.
        QColor outer = accent;
        outer.setAlpha(0);
        QRadialGradient glow(tip, radius);
        glow.setColorAt(0.0, inner);
        glow.setColorAt(1.0, outer);
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        painter.drawEllipse(tip, radius, radius);
    } else if (style == 2) {
        painter.setPen(QPen(accent, std::max(3.0 * scale, 2.0)));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(tip, e * 0.5, e * 0.5);
        painter.setPen(Qt::NoPen);
        painter.setBrush(accent);
        const double dot = std::max(2.0 * scale, 1.5);
        painter.drawEllipse(tip, dot, dot);
        painter.restore();
        return;
    }

    // Corner points relative to the tip at (0, 0). At scale 1 the factor k is 24 / 18, so the
    // corner at y 18 lands 24 units below the tip and the lowest one, at 19.5, lands 26 below.
    static const QPointF kPointer[] = {{0.0, 0.0}, {0.0, 18.0}, {4.5, 13.6}, {7.4, 19.5},
                                       {9.7, 18.5}, {6.9, 12.8}, {12.6, 12.6}};
    const double k = e / 18.0;
    QPainterPath path;
    path.moveTo(tip + kPointer[0] * k);
    for (size_t i = 1; i < std::size(kPointer); ++i)
        path.lineTo(tip + kPointer[i] * k);
    path.closeSubpath();
    QPen outline(QColor(20, 20, 24, 235), std::max(1.0, scale * 1.4));
    outline.setJoinStyle(Qt::RoundJoin);
    painter.setPen(outline);
    painter.setBrush(QColor(255, 255, 255, 245));
    painter.drawPath(path);
    painter.restore();
}

} // namespace velmarinth::recording
