#pragma once
// Clock texts of the editor (timeline ruler, playhead label, descriptions)
// and the monospaced font they are drawn in. These truncate: a playhead at
// 59.99 s still reads 0:59, so the text never runs ahead of the picture.
// The rounding texts (clockText, formatClockTime, minutesSecondsLabel) are
// for lengths and stay as they are.

#include <QFont>
#include <QString>

namespace velmarinth {

// "m:ss": whole minutes unpadded, whole seconds padded to two digits.
// Times below 1 s, negative times and times that are not numbers give "0:00".
QString formatClock(double seconds);

// "m:ss" of a time in seconds, rounded to the nearest second (halves up);
// minutes are not capped. A negative time reads 0:00; a time beyond a
// thousand years reads as that bound. Non-finite times give an empty text.
QString clockText(double seconds);
// "m:ss.t": as formatClock with the tenths of a second after a point.
// Times below 0.1 s, negative times and NaN give "0:00.0".
QString formatClockTenths(double seconds);

// A copy of base with the families "SF Mono", "Menlo", "Monaco",
// "monospace" (in this order of preference) at pixelSize pixels.
QFont monoFont(const QFont &base, int pixelSize);

} // namespace velmarinth
