#pragma once
// Shared styling of the program's dialogs and message boxes.

#include <QString>

class QMessageBox;

namespace velmarinth {

// Keeps a message box at least minWidth pixels wide: QMessageBox sizes itself
// to its text and ignores a minimum width, so a spacer row across its grid
// holds it open. Long informative texts (paths, reasons) then wrap in a
// readable column instead of a narrow strip: every label wraps, and the
// buttons get room for their text.
void widenMessageBox(QMessageBox *box, int minWidth);

// The style sheet of one push button of the stage look, for `selector`
// (such as "QPushButton#name"): variant 0 primary (accent), 1 danger (red),
// 2 quiet (outlined). Another variant leaves the colours empty. A focused
// button keeps its size (one more pixel of border, one less of padding).
QString dialogButtonStyle(const QString &selector, int variant);

// The keyboard-focus fragment for a control padded `verticalPadding` by
// `horizontalPadding` pixels inside a border of `normalBorder` pixels: a
// 2-pixel accent border with the paddings shrunk by what the border grew
// (never below 0), so the control keeps its outer size when focused.
// Appended to a control's :focus selector.
QString focusRingStyle(int verticalPadding, int horizontalPadding, int normalBorder);

// "m:ss" of a time in seconds rounded to the nearest whole second (halves
// up): minutes unpadded, seconds two digits. Empty for a negative time and
// for one that is not a number.
QString minutesSecondsLabel(double seconds);

} // namespace velmarinth
