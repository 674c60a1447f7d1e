/*
 * Replaces QCheckBox's look with a painted track and knob and widens its press area to the whole
 * widget, while the checked state and its signals stay with the base class.
 */
#include "stage/StageSwitch.h"

#include <QColor>
#include <QPainter>
#include <QRectF>

namespace velmarinth::stage {

StageSwitch::StageSwitch(QWidget *parent)
    : QCheckBox(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(48, 32);
}

bool StageSwitch::hitButton(const QPoint &pos) const
{
    return rect().contains(pos);
}

void StageSwitch::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.4);

    const QRectF track(3, 3, 42, 26);
    const bool on = isChecked();
    p.setPen(Qt::NoPen);
    p.setBrush(on ? QColor(QStringLiteral("#7C6CF5")) : QColor(255, 255, 255, 46));
    p.drawRoundedRect(track, 13, 13);

    // The knob jumps between its two places: no animation to wait for.
    const qreal x = on ? track.right() - 3 - 20 : track.left() + 3;
    const qreal y = track.top() + 3;
    p.setBrush(QColor(0, 0, 0, 64));
    p.drawEllipse(QRectF(x, y + 1, 20, 20));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, y, 20, 20));

    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(QStringLiteral("#7C6CF5")), 2));
        // The ring spans 1 to 47 by 1 to 31; with its 2 pixel pen it just fills the fixed 48 x 32
        // size.
        const QRectF ring = track.adjusted(-2, -2, 2, 2);
        p.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
    }
}

} // namespace velmarinth::stage
