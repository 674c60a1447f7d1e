#pragma once
// The small floating control bar over everything while a take runs (desktop
// takes and iPhone mirror takes): drag grip, blinking record dot with "REC"
// or "PAUSED", the elapsed take time, Pause/Resume, Stop, and the camera,
// pen and microphone chips (the last with a three-bar level meter).
//
// The strip keeps its own take clock (an elapsed timer minus its own paused
// spans) only for the time it shows and its tick signal; the recorders keep
// their own time bases. It never acts on its chips itself: it emits, and the
// desktop-recording controller acts.
//
// Without a compositing manager the strip cuts its pill shape out with a
// mask, so its corners do not show black.
//
// Threads: GUI thread only.

#include "recording/capture/TakeWindowInterfaces.h"
#include "recording/edit/PauseLedger.h"

#include <QPoint>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>

class QFrame;
class QLabel;
class QTimer;

namespace velmarinth {

namespace stripinternal {

class GripDots : public QWidget {
public:
    explicit GripDots(QWidget *parent = nullptr);
    bool hovered = false;

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};

class MicMeter : public QWidget {
public:
    explicit MicMeter(QWidget *parent = nullptr);
    float level = 0;
    bool paused = false;
    bool muted = false;
    // The bars' scale: 0.3 when muted, 0.5 when paused, else
    // 0.3 + 0.7 x sqrt(level).
    double scale() const;

protected:
    void paintEvent(QPaintEvent *event) override;
};

class MicChip : public QPushButton {
public:
    explicit MicChip(QWidget *parent = nullptr);
    MicMeter *meter = nullptr;

protected:
    void resizeEvent(QResizeEvent *event) override;
};

} // namespace stripinternal

class RecordingStrip : public QWidget, public recording::TakeStripInterface {
    Q_OBJECT
    Q_PROPERTY(bool cameraOn READ cameraOn)
public:
    // The desktop-recording controller's interface.
    QObject *takeWindowObject() override { return this; }
    void connectTakeSignals(QObject *context, const Handlers &handlers) override
    {
        if (handlers.pauseToggled)
            connect(this, &RecordingStrip::pauseToggled, context, handlers.pauseToggled);
        if (handlers.stopPressed)
            connect(this, &RecordingStrip::stopPressed, context, handlers.stopPressed);
        if (handlers.annotateToggled)
            connect(this, &RecordingStrip::annotateToggled, context, handlers.annotateToggled);
        if (handlers.cameraToggled)
            connect(this, &RecordingStrip::cameraToggled, context, handlers.cameraToggled);
        if (handlers.micToggled)
            connect(this, &RecordingStrip::micToggled, context, handlers.micToggled);
        if (handlers.tick)
            connect(this, &RecordingStrip::tick, context, handlers.tick);
    }
    void raiseStrip() override { raise(); }

    explicit RecordingStrip(QWidget *parent = nullptr);

    // "MM:SS" below an hour, "HH:MM:SS" from 3600 seconds.
    static QString formatTakeTime(int seconds);

    // Tests: the take clock's source of milliseconds (monotonic by default).
    void setTimeSource(std::function<qint64()> nowMs);

    bool cameraOn() const override { return m_cameraOn; }
    bool penOn() const { return m_penOn; }
    bool micOn() const { return m_micOn; }
    bool micAvailable() const { return m_micAvailable; }
    bool isPaused() const { return m_paused; }
    bool dotLit() const { return m_dotLit; }
    int shownSeconds() const { return m_shownSeconds; }
    QString timeText() const;
    QString statusText() const;
    QList<recording::PauseLedger::Interval> pauseIntervals() const { return m_pauses.intervals(); }
    QPushButton *pauseButton() const { return m_pauseButton; }
    QPushButton *stopButton() const { return m_stopButton; }
    QPushButton *cameraChip() const { return m_cameraChip; }
    QPushButton *penChip() const { return m_penChip; }
    stripinternal::MicChip *micChip() const { return m_micChip; }
    QWidget *grip() const;

public slots:
    void startTake(bool cameraOn) override;
    void endTake() override;
    void moveToTopCentre() override;
    void setPaused(bool paused) override;
    void setPenOn(bool on) override;
    void setCameraOn(bool on);
    void setMicOn(bool on) override;
    void setMicAvailable(bool available, const QString &unavailableTip) override;
    void setMicLevel(float level) override;
    // Runs the take-time refresh once (the 250 ms timer's work).
    void refreshTime();

signals:
    void pauseToggled(bool paused);
    void stopPressed();
    void annotateToggled(bool on);
    void cameraToggled(bool on);
    void micToggled(bool on);
    void tick(int seconds);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildUi();
    QFrame *makeDivider();
    void onPauseClicked();
    void onBlinkTimer();
    void refreshPauseLook();
    void setDotLit(bool lit);
    void setChipOn(QWidget *chip, bool on);
    void placeTopCentre();
    bool clockValid() const { return m_clockStarted; }
    qint64 clockElapsed() const;
    QIcon icon(const QString &name, int size, const QColor &color) const;

    stripinternal::GripDots *m_grip = nullptr;
    QLabel *m_dot = nullptr;
    QLabel *m_statusLabel = nullptr;
    QLabel *m_timeLabel = nullptr;
    QPushButton *m_pauseButton = nullptr;
    QPushButton *m_stopButton = nullptr;
    QPushButton *m_cameraChip = nullptr;
    QPushButton *m_penChip = nullptr;
    stripinternal::MicChip *m_micChip = nullptr;
    QTimer *m_tickTimer = nullptr;
    QTimer *m_blinkTimer = nullptr;
    std::function<qint64()> m_now;
    qint64 m_clockStart = 0;
    bool m_clockStarted = false;
    recording::PauseLedger m_pauses;
    int m_shownSeconds = 0;
    bool m_paused = false;
    bool m_cameraOn = false;
    bool m_penOn = false;
    bool m_micOn = true;
    bool m_micAvailable = false;
    QString m_micUnavailableTip;
    bool m_dotLit = true;
    bool m_dragging = false;
    QPoint m_dragOffset;
};

} // namespace velmarinth
