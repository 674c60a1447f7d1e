#pragma once
// The take clocks of the console controls (control panel, floating toolbar)
// read time through a MonotonicClock so that tests can drive it.

#include <QFont>
#include <QString>
#include <QtGlobal>

#include <functional>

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

// The console controls' recording states.
enum RecordingState { RecordingIdle = 0, RecordingActive = 1, RecordingPaused = 2 };

} // namespace velmarinth
