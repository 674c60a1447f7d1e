#pragma once
// The console control panel: a draggable capsule of round buttons (screenshot,
// webcam, record / pause + elapsed pill + stop, saved recordings). It holds no
// recording logic: buttons emit signals, the controller drives the state.
// GUI thread only.

#include "gui/ConsoleClock.h"

#include <QWidget>

class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace velmarinth {

class ControlPanel : public QWidget {
    Q_OBJECT
public:
    // Intervals of the panel's timers; tests shorten them.
    struct Timings {
        int tickMs = 200;
        int confirmationMs = 4000;
    };

    explicit ControlPanel(QWidget *parent = nullptr);

    // 0 idle, 1 recording, 2 paused.
    void setRecordingState(int state);
    void setPresenterActive(bool on);

    int recordingState() const { return m_state; }
    bool presenterActive() const { return m_presenterActive; }

    void setClock(MonotonicClock clock);
    void setTimings(const Timings &timings);

    static QPushButton *makeRoundButton(int size, const QString &toolTip, QWidget *parent);
    static QFrame *makeCard(QWidget *parent);

signals:
    void recordClicked();
    void pauseClicked();
    void resumeClicked();
    void stopClicked();
    void screenshotClicked();
    void presenterClicked();
    void sessionsClicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void updateRecordingPill();
    void updateElapsed();

    int m_state = RecordingIdle;
    bool m_presenterActive = false;
    TakeClock m_takeClock;
    bool m_dragging = false;
    QPoint m_pressPos;

    QPushButton *m_screenshotButton = nullptr;
    QPushButton *m_webcamButton = nullptr;
    QPushButton *m_recordButton = nullptr;
    QPushButton *m_pauseButton = nullptr;
    QPushButton *m_stopButton = nullptr;
    QPushButton *m_sessionsButton = nullptr;
    QStackedWidget *m_stack = nullptr;
    QFrame *m_pill = nullptr;
    QLabel *m_dot = nullptr;
    QLabel *m_timeLabel = nullptr;
    QLabel *m_confirmationLabel = nullptr;
    QTimer *m_tickTimer = nullptr;
    QTimer *m_confirmationTimer = nullptr;
};

} // namespace velmarinth
