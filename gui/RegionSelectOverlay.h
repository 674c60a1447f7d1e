#pragma once
// The region selector before a region take: a window over the whole desktop
// on which the user drags a rectangle and confirms it with Start or Enter.
// It emits the rectangle in global desktop coordinates (at least 16 x 16).
// Escape or Cancel cancels. Without a compositing manager it shows a still
// of the desktop taken just before it appears, so the desktop never goes
// black.
//
// Threads: GUI thread only.

#include "recording/capture/TakeWindowInterfaces.h"
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QWidget>

class QPushButton;

namespace velmarinth {

class RegionSelectOverlay : public QWidget, public recording::TakeRegionSelectorInterface {
    Q_OBJECT
public:
    // The desktop-recording controller's interface.
    QObject *takeWindowObject() override { return this; }
    void connectTakeSignals(QObject *context, const Handlers &handlers) override
    {
        if (handlers.regionConfirmed)
            connect(this, &RegionSelectOverlay::regionConfirmed, context, handlers.regionConfirmed);
        if (handlers.regionCancelled)
            connect(this, &RegionSelectOverlay::regionCancelled, context, handlers.regionCancelled);
    }

    explicit RegionSelectOverlay(QWidget *parent = nullptr);

    // The current selection in overlay coordinates; null without one.
    QRect selection() const;
    QPushButton *startButton() const { return m_startButton; }
    QPushButton *cancelButton() const { return m_cancelButton; }
    bool showsDesktopStill() const { return !m_still.isNull(); }

public slots:
    void begin() override;
    void reset() override;

signals:
    void regionConfirmed(QRect globalRect);
    void regionCancelled();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void layoutButtons();
    void confirm();
    void cancel();
    void clearSelection();

    QPoint m_anchor;
    QPoint m_current;
    bool m_dragging = false;
    bool m_hasSelection = false;
    QPushButton *m_startButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QImage m_still;
    // Tells a late desktop still from an earlier show apart.
    quint64 m_beginGeneration = 0;
};

} // namespace velmarinth
