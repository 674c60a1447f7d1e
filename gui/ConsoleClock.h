#pragma once
// The take clocks of the console controls (control panel, floating toolbar)
// read time through a MonotonicClock so that tests can drive it.

#include <QFont>
#include <QString>
#include <QtGlobal>

#include <functional>

class QFrame;
class QLabel;
class QWidget;

namespace velmarinth {

// Milliseconds from an arbitrary, fixed origin; never goes backwards.
using MonotonicClock = std::function<qint64()>;

// The process's steady clock.
MonotonicClock steadyClock();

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
