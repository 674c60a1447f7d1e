#pragma once
// The small floating window that shows the live iPhone mirror over the
// desktop (for example when an iPhone joins a running desktop take). It
// takes its shape from the phone's picture (the longer side 660 px), sits
// 15 px off the bottom-right corner of its screen's available area by
// default and can be dragged within the screen under the pointer. Without a
// compositing manager its rounded shape is cut out with a mask.
//
// Threads: GUI thread only; mirror frames reach the slots queued.

#include <QImage>
#include <QPoint>
#include <QSize>
#include <QWidget>

namespace velmarinth {

class IPhonePipBubble : public QWidget {
    Q_OBJECT
public:
    explicit IPhonePipBubble(QWidget *parent = nullptr);

    // The bubble's size for a phone picture of `native`: the longer side
    // 660, the other rounded to the nearest pixel and at least 1.
    static QSize bubbleSizeFor(const QSize &native);

    QImage picture() const { return m_picture; }
    QSize nativeSize() const { return m_nativeSize; }

public slots:
    void updateFrame(const QImage &frame);
    void updatePicture(const QImage &picture, const QSize &nativeSize);
    void showOverDesktop();
    void hideBubble();
    void moveToDefaultPosition();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void takePicture(const QImage &picture, const QSize &shape);
    void applyShape();

    QImage m_picture;
    QSize m_nativeSize;
    bool m_dragging = false;
    QPoint m_dragOffset;
};

} // namespace velmarinth
