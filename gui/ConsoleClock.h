#pragma once
// The take clocks of the console controls (control panel, floating toolbar)
// read time through a MonotonicClock so that tests can drive it.

#include "foundation/MonotonicClock.h"

#include <QFont>
#include <QString>
#include <QtGlobal>

#include <utility>

class QFrame;
class QLabel;
class QWidget;

namespace velmarinth {

// The running time of a take, its pauses left out. GUI thread.
class TakeClock {
public:
    // A null clock means the process's steady clock.
    void setClock(MonotonicClock clock) { m_clock = clock ? std::move(clock) : steadyClock(); }
    void start()
    {
        m_startMs = m_clock();
        m_pausedTotalMs = 0;
    }
    void pause() { m_pauseStartMs = sinceStartMs(); }
    void resume() { m_pausedTotalMs += sinceStartMs() - m_pauseStartMs; }
    void reset()
    {
        m_pausedTotalMs = 0;
        m_pauseStartMs = 0;
    }
    qint64 elapsedMs() const { return sinceStartMs() - m_pausedTotalMs; }

private:
    qint64 sinceStartMs() const { return m_clock() - m_startMs; }

    MonotonicClock m_clock = steadyClock();
    qint64 m_startMs = 0;
    qint64 m_pausedTotalMs = 0;
    qint64 m_pauseStartMs = 0;
};

// "%1:%2": minutes and seconds, each zero-filled to two digits; minutes are
// not capped (6005 s gives "100:05"). Negative input shows "00:00".
QString formatTakeTime(qint64 seconds);

// The elapsed-time font of both controls: "SF Mono", else "Menlo", else
// "Consolas", else the default monospace; 12 px, weight 600.
QFont takeTimeFont();

// The recording pill of both controls: a dot and the elapsed time in a
// rounded frame 28 px high. The labels are named "timeLabel" and the frame
// "recordingPill".
QFrame *makeRecordingPill(QWidget *parent, int sideMargin, int spacing, QLabel *&dot, QLabel *&timeLabel);

// Red while recording, amber while paused; the frame's corners differ
// between the controls.
void styleRecordingPill(QFrame *pill, QLabel *dot, QLabel *timeLabel, bool paused, int cornerRadius);

// The console controls' recording states.
enum RecordingState { RecordingIdle = 0, RecordingActive = 1, RecordingPaused = 2 };

} // namespace velmarinth
