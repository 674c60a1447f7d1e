#pragma once
// The full-screen 3-2-1 countdown before a take: it dims the screen under the
// pointer, shows a ring with the remaining count and a hint, then hides and
// emits finished. It never takes input: clicks and keys reach the windows
// beneath (an empty X input shape through Qt::WindowTransparentForInput).
// Without a compositing manager only the disc and the hint pill are shown
// (a mask), so the screen is never blacked out.
//
// Threads: GUI thread only.

#include "recording/capture/TakeWindowInterfaces.h"
#include <QWidget>

class QTimer;

namespace velmarinth {

class CountdownOverlay : public QWidget, public recording::TakeCountdownInterface {
    Q_OBJECT
public:
    // The desktop-recording controller's interface.
    QObject *takeWindowObject() override { return this; }
    void connectTakeSignals(QObject *context, const Handlers &handlers) override
    {
        if (handlers.finished)
            connect(this, &CountdownOverlay::finished, context, handlers.finished);
    }

    explicit CountdownOverlay(QWidget *parent = nullptr);

    int remaining() const { return m_remaining; }
    double progress() const { return m_progress; }
    static QString hintText();
    // The disc and the hint pill for a widget of `size` (the compositor-less
    // shape).
    static QRegion visibleShape(const QSize &size, const QFont &baseFont);

public slots:
    // Counts down from seconds (at least 1) on the screen under the pointer;
    // restarts a running countdown.
    void start(int seconds) override;
    // Stops and hides without finished.
    void cancel() override;

signals:
    void finished();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void onStep();
    void onAnimate();

    QTimer *m_stepTimer = nullptr;
    int m_remaining = 0;
    double m_progress = 0;
    QTimer *m_animTimer = nullptr;
};

} // namespace velmarinth
