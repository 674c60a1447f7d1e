#pragma once
// The transparent full-screen window over the primary screen on which the
// user draws freehand pen strokes during a desktop take. The capture source
// asks for the strokes (screenStrokes, in global desktop coordinates) for
// every frame it records and paints them in at the same place.
//
// Left button draws, Ctrl+Z (or Meta+Z, the Windows key) undoes the newest
// finished stroke, Escape asks the controller to switch the pen off. Without
// a compositing manager the overlay shows a still of the desktop taken just
// before it switched on, so the desktop is not blacked out (it does not
// update while the pen is on).
//
// Threads: GUI thread only; the strokes are guarded by a mutex all the same,
// each lock held for one change or one copy.

#include "recording/capture/TakeWindowInterfaces.h"
#include <QColor>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QPainterPath>
#include <QPointF>
#include <QWidget>

namespace velmarinth {

class DesktopAnnotationOverlay : public QWidget, public recording::TakeAnnotationInterface {
    Q_OBJECT
public:
    // The desktop-recording controller's interface.
    QObject *takeWindowObject() override { return this; }
    void connectTakeSignals(QObject *context, const Handlers &handlers) override
    {
        if (handlers.exitRequested)
            connect(this, &DesktopAnnotationOverlay::exitRequested, context, handlers.exitRequested);
        if (handlers.interacted)
            connect(this, &DesktopAnnotationOverlay::interacted, context, handlers.interacted);
    }

    explicit DesktopAnnotationOverlay(QWidget *parent = nullptr);

    static QColor fixedPenColor() { return QColor(108, 99, 255, 255); }
    static int fixedPenWidth() { return 4; }

    Q_INVOKABLE QList<QList<QPointF>> screenStrokes() const override;
    Q_INVOKABLE QColor penColor() const override { return fixedPenColor(); }
    Q_INVOKABLE int penWidth() const override { return fixedPenWidth(); }

    bool isActive() const { return m_active; }
    bool isDrawing() const;
    int strokeCount() const;
    bool showsDesktopStill() const { return !m_still.isNull(); }

public slots:
    void setActive(bool on) override;
    void clearStrokes() override;

signals:
    void exitRequested();
    void interacted();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    static void appendPolylines(const QPainterPath &path, const QPointF &offset, QList<QList<QPointF>> &out);

    QList<QPainterPath> m_strokes;
    QPainterPath m_currentStroke;
    bool m_drawing = false;
    bool m_active = false;
    mutable QMutex m_strokeMutex;
    // The finished strokes flattened once per change (widget coordinates):
    // the capture asks for them on every frame.
    mutable QList<QList<QPointF>> m_flatFinished;
    mutable bool m_flatValid = true;
    QImage m_still;
    // Tells a late desktop still from an earlier show apart.
    quint64 m_beginGeneration = 0;
};

} // namespace velmarinth
