/*
 * Turns each video frame the sink signals into a QImage, keeps only the latest, and leaves the
 * drawing to the next paintEvent, so frames arriving faster than repaints simply replace one
 * another. The selection and guide setters likewise store their values and schedule a repaint only
 * on a change. The picture's place is worked out afresh from image and widget size, whereas
 * selection and guides stay in widget coordinates, so after a resize the caller must set them
 * again.
 */
#include "media/SoftwareVideoWidget.h"

#include "media/NormRectGeometry.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVideoSink>

namespace velmarinth {

namespace {

const QColor kAccent(0x7C, 0x6C, 0xF5);

} // namespace

SoftwareVideoWidget::SoftwareVideoWidget(QWidget *parent) : QWidget(parent)
{
    setMinimumSize(320, 240);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Qt no longer erases the background before painting, so paintEvent has to cover every pixel
    // itself; its black fill does that.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setStyleSheet(QStringLiteral("background-color: #000000;"));
}

QVideoSink *SoftwareVideoWidget::videoSink()
{
    if (!sink) {
        sink = new QVideoSink(this);
        connect(sink, &QVideoSink::videoFrameChanged, this, &SoftwareVideoWidget::onFrameChanged);
    }
    return sink;
}

SoftwareVideoWidget::~SoftwareVideoWidget()
{
    // The sink is a child and dies after this part of the widget; a player
    // still attached to it sends a last frame while it stops, which must not
    // reach a widget that is half gone.
    if (sink)
        sink->disconnect(this);
}

void SoftwareVideoWidget::onFrameChanged(const QVideoFrame &frame)
{
    // An invalid or unconvertible frame leaves the previous picture on screen.
    if (!frame.isValid())
        return;
    QImage converted = frame.toImage();
    if (converted.isNull())
        return;
    image = std::move(converted);
    update();
}

QRect SoftwareVideoWidget::videoRect() const
{
    if (image.isNull())
        return {};
    // A 1920x1080 frame in a 640x480 widget fits as 640x360 and sits at (0, 60).
    const QSize fitted = image.size().scaled(size(), Qt::KeepAspectRatio);
    return {(width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(), fitted.height()};
}

void SoftwareVideoWidget::setSelectionOverlay(const QRectF &rect, bool visible, int handleMask, bool dashed,
                                              double cornerRadius)
{
    const bool changed = rect != selectionRect || visible != selectionVisible || handleMask != selectionHandles
                         || dashed != selectionDashed || cornerRadius != selectionRadius;
    selectionRect = rect;
    selectionVisible = visible;
    selectionHandles = handleMask;
    selectionDashed = dashed;
    selectionRadius = cornerRadius;
    if (changed)
        update();
}

void SoftwareVideoWidget::setSnapGuides(double x, double y)
{
    if (x == guideX && y == guideY)
        return;
    guideX = x;
    guideY = y;
    update();
}

QSize SoftwareVideoWidget::minimumSizeHint() const
{
    return {320, 240};
}

void SoftwareVideoWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (image.isNull())
        return;
    const QRect r = videoRect();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(r, image);

    // Zero is a real guide position, the widget's edge; only negatives mean none.
    if (guideX >= 0 || guideY >= 0) {
        QColor colour = kAccent;
        colour.setAlphaF(0.55f);
        QPen pen(colour, 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
        painter.setPen(pen);
        // QRectF's bottom() and right() are the true edges, where QRect's fall one pixel short.
        const QRectF picture(r);
        if (guideX >= 0)
            painter.drawLine(QPointF(guideX, picture.top()), QPointF(guideX, picture.bottom()));
        if (guideY >= 0)
            painter.drawLine(QPointF(picture.left(), guideY), QPointF(picture.right(), guideY));
    }
    if (selectionVisible)
        drawSelectionRect(painter, selectionRect, selectionHandles, selectionDashed, kAccent, selectionRadius);
}

void SoftwareVideoWidget::mousePressEvent(QMouseEvent *event)
{
    // Other buttons, and left presses with a modifier held, get QWidget's default handling, which
    // lets them pass on to the parent.
    if (event->button() == Qt::LeftButton && event->modifiers() == Qt::NoModifier) {
        emit clicked(event->position().toPoint());
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

} // namespace velmarinth
