#pragma once
// The rounded, translucent bar over the live mirror: record / pause / stop
// with an elapsed pill, screenshot, webcam, the live-view tools (spotlight,
// annotate with a colour, zoom), Focus Mode and saved recordings. It holds no
// recording logic: buttons emit signals and the controller drives the state
// operations. It fades in and out and, unless pinned, hides itself when idle.
// GUI thread only.

#include "gui/ConsoleClock.h"

#include <QList>
#include <QString>
#include <QWidget>

class QFrame;
class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QTimer;

namespace velmarinth {

class FloatingToolbar : public QWidget {
    Q_OBJECT
public:
    // Durations of the toolbar's timers and fades; tests shorten them.
    struct Timings {
        int autoHideMs = 3000;
        int fadeMs = 300;
        int savedMs = 4000;
        int tickMs = 200;
    };

    explicit FloatingToolbar(QWidget *parent = nullptr);

    // 0 idle, 1 recording, 2 paused.
    void setRecordingState(int state);
    // Writes the elapsed label without touching the take clock.
    void setElapsed(int seconds);
    void setConnected(bool connected);
    void setPresenterActive(bool on);
    void setFocusModeActive(bool on);
    void setFocusModeAvailable(bool available);
    void setPinned(bool pinned);
    // Fades in and, when nothing holds it, arms the auto-hide.
    void showTransient();
    // Fades out whatever the pinned flag, state or tool.
    void hideAnimated();
    // Clears the active tool without a signal.
    void clearActiveTool();

    int recordingState() const { return m_state; }
    bool isConnected() const { return m_connected; }
    bool presenterActive() const { return m_presenterActive; }
    bool focusModeActive() const { return m_focusModeActive; }
    QString activeTool() const { return m_activeTool; }
    QString annotateColor() const { return m_annotateColor; }
    // Faded in or fading in.
    bool isShown() const { return m_shown; }
    bool isPinned() const { return m_pinned; }
    double opacity() const;

    void setClock(MonotonicClock clock);
    void setTimings(const Timings &timings);

    // Replaces "currentColor" by colour (the default icon colour when empty)
    // and sets the rendered SVG as the button's icon at size x size.
    static void setSvgIcon(QPushButton *button, const QString &svg, int size, const QString &colour = {});
    // The SVG text of one of the toolbar's icons ("record", "pause", "sun", …).
    static QString iconSvg(const QString &name);

signals:
    void recordClicked();
    void pauseClicked();
    void resumeClicked();
    void stopClicked();
    void screenshotClicked();
    void presenterClicked();
    void sessionsClicked();
    void focusModeClicked();
    void recordScreenInsteadClicked();
    void toolActivated(const QString &toolId);
    void annotateColorChanged(const QString &color);
    void toolbarResized();

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QPushButton *makeToolButton(const QString &icon, const QString &toolTip, const QString &accessibleName,
                                const QString &objectName);
    void showAnimated();
    void fadeOut();
    void onAutoHideTimeout();
    void startAutoHideIfIdle();
    void toggleTool(const QString &toolId);
    void selectAnnotateColor(const QString &color);
    void restyleSwatches();
    void refreshToolButtons();
    void updateRecordingPill();
    void updateRecordTarget();
    void updateSessionsVisibility();
    void fitToContents();
    void updateElapsed();

    int m_state = RecordingIdle;
    bool m_connected = false;
    bool m_presenterActive = false;
    bool m_focusModeActive = false;
    bool m_focusToolTipRemembered = false;
    QString m_activeTool;
    QString m_annotateColor = QStringLiteral("#E74C3C");
    TakeClock m_takeClock;
    bool m_shown = true;
    bool m_hovered = false;
    bool m_pinned = true;
    int m_autoHideMs = 3000;

    QGraphicsOpacityEffect *m_opacityEffect = nullptr;
    QPropertyAnimation *m_fadeAnimation = nullptr;
    QTimer *m_autoHideTimer = nullptr;
    QTimer *m_tickTimer = nullptr;
    QTimer *m_savedTimer = nullptr;
    QList<QPushButton *> m_swatches;

    QPushButton *m_recordButton = nullptr;
    QPushButton *m_screenshotButton = nullptr;
    QPushButton *m_webcamButton = nullptr;
    QPushButton *m_pauseButton = nullptr;
    QPushButton *m_stopButton = nullptr;
    QPushButton *m_spotlightButton = nullptr;
    QPushButton *m_annotateButton = nullptr;
    QPushButton *m_zoomButton = nullptr;
    QPushButton *m_focusButton = nullptr;
    QPushButton *m_sessionsButton = nullptr;
    QPushButton *m_recordScreenInsteadButton = nullptr;
    QFrame *m_separatorB = nullptr;
    QFrame *m_recordingGroup = nullptr;
    QFrame *m_pill = nullptr;
    QLabel *m_dot = nullptr;
    QLabel *m_timeLabel = nullptr;
    QWidget *m_swatchRow = nullptr;
    QLabel *m_savedLabel = nullptr;
    QLabel *m_hintLabel = nullptr;
};

} // namespace velmarinth
