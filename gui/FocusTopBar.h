#pragma once
// The thin bar that slides in over the top of the picture in Focus Mode,
// with the window's close and minimise dots (a full-screen dot exists but
// stays hidden), and drags the frameless window. The main window decides
// when it shows (pointer at the picture's top edge) and when it fades out;
// the bar carries the fade, the hide timer and the drag. GUI thread only.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QTimer>
#include <QWidget>

class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QPushButton;

namespace velmarinth {

// The waits of Focus Mode; tests shorten them.
struct FocusTimings {
    int settleMs = 400;       // after the window has left full screen
    int fullScreenFallbackMs = 2000; // when no state change arrives
    int fadeMs = 200;         // top bar fade in and out
    int hideMs = 1500;        // top bar stays after the pointer left
};

// The window geometry that fits a video of that size on a screen whose
// available area is `available`: never scaled up, 80 px of room above and
// below the picture, at least 320 x 400, centred.
QRect focusWindowGeometry(QSize video, const QRect &available);

class FocusTopBar : public QWidget {
    Q_OBJECT
public:
    explicit FocusTopBar(QWidget *parent);

    void setTimings(int fadeMs, int hideMs);
    // Hidden, not revealed, timer and fade stopped, opacity 0.
    void reset();
    // Shown, raised and fading in unless already revealed.
    void reveal();
    // (Re)starts the hide timer when revealed.
    void scheduleHide();
    void cancelHide();
    bool isRevealed() const { return m_revealed; }
    bool isHidePending() const { return m_hideTimer.isActive(); }
    double opacity() const;

    QPushButton *closeButton() const { return m_close; }
    QPushButton *minimiseButton() const { return m_minimise; }
    QPushButton *fullScreenButton() const { return m_fullScreen; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void fadeTo(double target);
    void onHideTimer();
    void onFadeFinished();
    void onClose();

    QGraphicsOpacityEffect *m_effect = nullptr;
    QPropertyAnimation *m_fade = nullptr;
    QTimer m_hideTimer;
    QPushButton *m_close = nullptr;
    QPushButton *m_minimise = nullptr;
    QPushButton *m_fullScreen = nullptr;
    bool m_revealed = false;
    bool m_dragging = false;
    QPoint m_dragOffset;
};

} // namespace velmarinth
