/*
 * Paints the whole card by hand on top of QPushButton, which supplies the checked state, clicks
 * and exclusivity. Each paint turns the widget's size, the checked state and the hover flag into
 * one card rectangle; the preview, title, badge and focus ring are placed from it, so they move
 * together when the card lifts. event() keeps the hover flag and asks for the repaint, and the key
 * decides whether the preview shows the drawn phone or the SVG picture.
 */
#include "stage/StageSourceCard.h"

#include "gui/stagekit/StageIcons.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include <algorithm>

namespace velmarinth::stage {

namespace {

// The same colour is written out below as 124, 108, 245 with an alpha, for the checked fill and
// the wide outline, so a change here has to be repeated there.
const QColor kAccent(0x7C, 0x6C, 0xF5);

void drawGradientBar(QPainter &painter, qreal x, qreal y, qreal width, qreal height, const QColor &top,
                     const QColor &bottom)
{
    QLinearGradient gradient(QPointF(x, y), QPointF(x, y + height));
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRoundedRect(QRectF(x, y, width, height), 1.5, 1.5);
}

} // namespace

StageSourceCard::StageSourceCard(const QString &key, const QString &title, const QString &iconPath,
                                 const QString &toolTip, QWidget *parent)
    : QPushButton(parent)
    , m_key(key)
    , m_title(title)
{
    // Runs before the renderer is created, because QSvgRenderer reads iconPath in its constructor.
    ensureStageIconResources();
    setCheckable(true);
    // Exclusivity holds among siblings under one parent, and a click on the checked card leaves it
    // checked. A new choice emits toggled on two cards: false on the old one, true on the new one.
    setAutoExclusive(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // event() depends on this attribute: without it Qt need not send HoverEnter and HoverLeave,
    // and the lift would not follow the pointer.
    setAttribute(Qt::WA_Hover);
    setMinimumSize(132, 124);
    setMaximumWidth(400);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_icon = new QSvgRenderer(iconPath, this);
    // The pictures fill the preview and are cut at its sides, never squeezed.
    m_icon->setAspectRatioMode(Qt::KeepAspectRatioByExpanding);
    setAccessibleName(title);
    setToolTip(toolTip);
    connect(this, &QAbstractButton::toggled, this, [this] { update(); });
}

QSize StageSourceCard::sizeHint() const
{
    return QSize(200, 124);
}

bool StageSourceCard::event(QEvent *event)
{
    if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) {
        m_hovered = event->type() == QEvent::HoverEnter;
        update();
    }
    return QPushButton::event(event);
}

// Top and bottom shift by the same 3 pixels, so lifting moves the card without resizing it. A 200
// x 124 widget gives (1, 1, 198, 122) at rest and (1, -2, 198, 122) lifted.
QRect StageSourceCard::cardRect(const QRect &widgetRect, bool lifted)
{
    const int lift = lifted ? 3 : 0;
    return widgetRect.adjusted(1, 1 - lift, -1, -1 - lift);
}

// Leaves 12 pixels at each side until the width reaches its cap of 188, then centres. A card of
// (1, 1, 198, 122) gives width 174, left 13, top 14; a card 398 wide gives 188 with 105 at each
// side.
QRect StageSourceCard::previewRect(const QRect &r)
{
    const int w = std::min(r.width() - 24, 188);
    return QRect(r.left() + (r.width() - w) / 2, r.top() + 13, w, 78);
}

void StageSourceCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool checked = isChecked();
    // A checked card stays down under the pointer, so the hover colours never replace the checked
    // ones.
    const bool lifted = m_hovered && !checked;
    const QRect r = cardRect(rect(), lifted);

    QColor fill(0x22, 0x24, 0x2D);
    QColor border(0x2A, 0x2C, 0x34);
    if (checked) {
        fill = QColor(124, 108, 245, 30);
        border = kAccent;
    } else if (lifted) {
        fill = QColor(0x23, 0x27, 0x32);
        border = QColor(0x3A, 0x3F, 0x4D);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(r, 14, 14);
    int borderWidth = 1;
    if (checked) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(124, 108, 245, 41), 4));
        painter.drawRoundedRect(r.adjusted(-3, -3, 3, 3), 17, 17);
        borderWidth = 2;
    }
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(border, borderWidth));
    painter.drawRoundedRect(r, 14, 14);

    const QRect p = previewRect(r);
    // The clip rounds the preview and cuts the expanded picture. It must be undone before the
    // title and badge are drawn, since both reach outside the preview.
    painter.save();
    QPainterPath clip;
    clip.addRoundedRect(p, 10, 10);
    painter.setClipPath(clip);
    // Remains as a plain dark panel when the SVG could not be loaded.
    painter.fillRect(p, QColor(25, 27, 34));
    if (m_key == QLatin1String("iphone")) {
        QLinearGradient gradient(p.topLeft(), p.bottomRight());
        gradient.setColorAt(0, QColor(75, 68, 150));
        gradient.setColorAt(0.55, QColor(63, 91, 166));
        gradient.setColorAt(1, QColor(46, 111, 146));
        painter.fillRect(p, gradient);
        paintPhoneIllustration(painter, QRectF(p).adjusted(0, 5, 0, -5));
    } else if (m_icon->isValid()) {
        m_icon->render(&painter, p);
    }
    painter.restore();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(255, 255, 255, 10), 1));
    painter.drawRoundedRect(p, 10, 10);

    QFont titleFont = font();
    titleFont.setPixelSize(13);
    titleFont.setWeight(QFont::DemiBold);
    painter.setFont(titleFont);
    painter.setPen((checked || lifted) ? QColor(0xF4, 0xF5, 0xF8) : QColor(0x9A, 0x9E, 0xA8));
    // QRect::bottom() is the last row inside the rectangle, hence the + 1 before the gap of 11. A
    // preview from 14 to 91 puts the title at 103.
    const QRect titleRect(r.left(), p.bottom() + 1 + 11, r.width(), r.bottom() - (p.bottom() + 1 + 11));
    painter.drawText(titleRect, Qt::AlignHCenter | Qt::AlignTop, m_title);

    if (checked) {
        // Overhangs the preview's top and right edges by 3 pixels.
        const QRectF badge(p.right() + 1 - 17, p.top() - 3, 20, 20);
        painter.setPen(Qt::NoPen);
        painter.setBrush(kAccent);
        painter.drawEllipse(badge);
        const QPointF c = badge.center();
        QPen tick(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(tick);
        painter.setBrush(Qt::NoBrush);
        const QPointF points[3] = {c + QPointF(-4.2, 0.3), c + QPointF(-1.2, 3.2), c + QPointF(4.4, -3.2)};
        painter.drawPolyline(points, 3);
    }
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(kAccent, 2));
        painter.drawRoundedRect(r.adjusted(-1, -1, 1, 1), 15, 15);
    }
}

void StageSourceCard::paintPhoneIllustration(QPainter &painter, const QRectF &target)
{
    // The drawing uses a fixed space of 234 x 470 units, and the smaller ratio makes it fit both
    // ways. A 174 x 68 target gives min(0.744, 0.145), so the height decides and the phone is
    // about 34 pixels wide.
    const qreal s = std::min(target.width() / 234.0, target.height() / 470.0);
    // An empty target would give a zero scale, and a negative size would mirror the drawing.
    if (s <= 0)
        return;
    painter.save();
    painter.translate(target.center().x() - s * 117, target.center().y() - s * 235);
    painter.scale(s, s);
    const QColor top(58, 60, 68), bottom(31, 33, 39);
    // The side buttons are drawn before the body, which covers their inner edge and leaves 2 units
    // showing on either side.
    drawGradientBar(painter, 1, 92, 3, 24, top, bottom);
    drawGradientBar(painter, 1, 138, 3, 38, top, bottom);
    drawGradientBar(painter, 1, 184, 3, 38, top, bottom);
    drawGradientBar(painter, 230, 118, 3, 30, top, bottom);
    drawGradientBar(painter, 230, 164, 3, 62, top, bottom);
    const QRectF frame(3, 0, 228, 470);
    QLinearGradient body(frame.topLeft(), frame.bottomRight());
    body.setColorAt(0, QColor(82, 84, 92));
    body.setColorAt(0.46, QColor(44, 46, 53));
    body.setColorAt(1, QColor(27, 29, 34));
    painter.setPen(Qt::NoPen);
    painter.setBrush(body);
    painter.drawRoundedRect(frame, 50, 50);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(255, 255, 255, 36), 1));
    painter.drawRoundedRect(frame.adjusted(1, 1, -1, -1), 49, 49);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(5, 5, 7));
    painter.drawRoundedRect(QRectF(5, 2, 224, 466), 48, 48);
    painter.setBrush(QColor(12, 13, 17));
    painter.drawRoundedRect(QRectF(10, 7, 214, 456), 44, 44);
    painter.setBrush(Qt::black);
    painter.drawRoundedRect(QRectF(71, 18, 92, 27), 13.5, 13.5);
    painter.restore();
}

} // namespace velmarinth::stage
