/*
 * Shows the latest phone picture in a frameless window that sizes itself to it. Both update slots
 * end in takePicture, which stores the picture and, when the phone's shape changes, refits the
 * window before asking for a repaint; paintEvent then scales the stored picture into it. Pictures
 * arriving while the bubble is hidden are dropped, so showOverDesktop has to come first.
 */
#include "gui/IPhonePipBubble.h"

#include "gui/FloatingWindow.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <cmath>

namespace velmarinth {

namespace {

constexpr int kLongSide = 660;
constexpr int kMargin = 15;
constexpr qreal kRadius = 14;

} // namespace

IPhonePipBubble::IPhonePipBubble(QWidget *parent)
    : QWidget(parent)
{
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setCursor(Qt::OpenHandCursor);
    // Holds until the first picture: m_nativeSize starts out empty, so the first accepted shape
    // differs from it and sets the real size.
    setFixedSize(297, 660);
    hide();
}

QSize IPhonePipBubble::bubbleSizeFor(const QSize &native)
{
    if (native.isEmpty())
        return QSize();
    if (native.width() < native.height()) {
        // A 1179 by 2556 picture gives 1179 * 660 / 2556 = 304.4, so 304 by 660. A 1 by 2000 one
        // rounds to 0, which qMax lifts to 1.
        const int w = qMax(1, int(std::lround(double(native.width()) * kLongSide / native.height())));
        return QSize(w, kLongSide);
    }
    const int h = qMax(1, int(std::lround(double(native.height()) * kLongSide / native.width())));
    return QSize(kLongSide, h);
}

void IPhonePipBubble::updateFrame(const QImage &frame)
{
    takePicture(frame, frame.size());
}

void IPhonePipBubble::updatePicture(const QImage &picture, const QSize &nativeSize)
{
    takePicture(picture, nativeSize);
}

void IPhonePipBubble::takePicture(const QImage &picture, const QSize &shape)
{
    if (picture.isNull() || shape.isEmpty() || !isVisible())
        return;
    m_picture = picture;
    // Frames of an unchanged shape leave the bubble where the user dragged it. The size is set
    // first because the mask and the corner position are both worked out from it.
    if (shape != m_nativeSize) {
        m_nativeSize = shape;
        setFixedSize(bubbleSizeFor(shape));
        applyShape();
        moveToDefaultPosition();
    }
    update();
}

void IPhonePipBubble::applyShape()
{
    applyShapeMask(this, roundedRegion(rect(), kRadius));
}

void IPhonePipBubble::moveToDefaultPosition()
{
    QScreen *screen = this->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    move(area.right() - width() - kMargin, area.bottom() - height() - kMargin);
}

void IPhonePipBubble::showOverDesktop()
{
    moveToDefaultPosition();
    applyShape();
    showFloatingWindow(this, false, false);
}

void IPhonePipBubble::hideBubble()
{
    hide();
}

void IPhonePipBubble::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        m_dragOffset = event->position().toPoint();
        setCursor(Qt::ClosedHandCursor);
    }
    QWidget::mousePressEvent(event);
}

void IPhonePipBubble::mouseMoveEvent(QMouseEvent *event)
{
    if (m_dragging) {
        dragWindowTo(this, event->globalPosition().toPoint(), m_dragOffset);
    }
    QWidget::mouseMoveEvent(event);
}

void IPhonePipBubble::mouseReleaseEvent(QMouseEvent *event)
{
    m_dragging = false;
    setCursor(Qt::OpenHandCursor);
    QWidget::mouseReleaseEvent(event);
}

void IPhonePipBubble::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath outline;
    // The half-pixel inset centres the 1 px border on the edge pixels, so the window does not cut
    // it.
    outline.addRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), kRadius, kRadius);
    painter.fillPath(outline, QColor(22, 24, 31, 235));
    if (!m_picture.isNull()) {
        painter.save();
        painter.setClipPath(outline);
        const QImage scaled = m_picture.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        painter.drawImage(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
        // Lifts the clip, which would otherwise cut off the outer half of the border drawn next.
        painter.restore();
    }
    painter.setPen(QPen(QColor(255, 255, 255, 28), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(outline);
}

} // namespace velmarinth
