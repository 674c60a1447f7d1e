#pragma once
// A plain video surface: shows the frames delivered to the QVideoSink it
// owns, aspect-fitted on black and painted with QPainter, with optional
// snap-guide lines and a selection outline with handles on top, so that
// review and editor surfaces can edit regions on it as on the compositor
// preview. Whoever plays the media connects its source to videoSink().
//
// Threads: GUI thread only; frames reach onFrameChanged through the sink's
// signal.

#include <QImage>
#include <QRect>
#include <QRectF>
#include <QVideoFrame>
#include <QWidget>

class QVideoSink;

namespace velmarinth {

class SoftwareVideoWidget : public QWidget {
    Q_OBJECT
public:
    explicit SoftwareVideoWidget(QWidget *parent = nullptr);
    ~SoftwareVideoWidget() override;

    // Made on first ask: a sink brings up the platform's media integration
    // (on Linux, GStreamer probing every sound and video device), which a
    // surface that never plays should not pay for when it is built.
    QVideoSink *videoSink();
    // A copy of the frame on screen; null before the first frame.
    QImage currentImage() const { return image; }

    // The picture's rectangle in the widget; empty without a frame.
    QRect videoRect() const;

    // Widget coordinates; the handle mask follows drawSelectionRect.
    void setSelectionOverlay(const QRectF &rect, bool visible, int handleMask, bool dashed, double cornerRadius);
    // Negative = no guide on that axis.
    void setSnapGuides(double x, double y);

    QSize minimumSizeHint() const override;

signals:
    void clicked(QPoint pos);

public slots:
    void onFrameChanged(const QVideoFrame &frame);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    QVideoSink *sink = nullptr; // made by videoSink()
    QImage image;
    QRectF selectionRect;
    bool selectionVisible = false;
    int selectionHandles = 0;
    bool selectionDashed = false;
    double selectionRadius = 0.0;
    double guideX = -1.0;
    double guideY = -1.0;
};

} // namespace velmarinth
