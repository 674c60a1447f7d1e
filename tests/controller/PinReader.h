#pragma once
// Reading the pairing PIN off a screenshot of the real program, as a user
// reads it: the PIN card's four violet digits matched against the digits
// drawn in the card's font. Needs a running QGuiApplication (fonts).

#include <QImage>
#include <QString>

namespace velmarinth::test {

// The four digits shown on the screen; empty when there are not exactly
// four digit-sized violet glyphs.
QString readPin(const QImage &shot);

} // namespace velmarinth::test
