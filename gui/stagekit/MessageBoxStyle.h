#pragma once
// Shared styling of the program's dialogs and message boxes.

#include <QString>

class QDialog;
class QMessageBox;
class QPushButton;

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

// The two buttons of a choice card.
struct ChoiceCardButtons {
    QPushButton *quiet = nullptr;   // the outlined choice, on the left
    QPushButton *primary = nullptr; // the accent choice, the default
};

// Lays out `dialog` as a frameless, application-modal choice card of the
// stage look: a bold title, a wrapped body and a right-aligned row of a
// quiet and a primary button. The dialog keeps its object name; the labels
// are named `labelPrefix` + "Title" and + "Body" for its style sheet, the
// buttons "stagePillQuiet" and "stagePillPrimary". The dialog deletes
// itself when closed.
ChoiceCardButtons buildChoiceCard(QDialog *dialog, const QString &labelPrefix, const QString &title,
                                  const QString &body, const QString &quietText, const QString &primaryText);

// The keyboard-focus fragment for a control padded `verticalPadding` by
// `horizontalPadding` pixels inside a border of `normalBorder` pixels: a
// 2-pixel accent border with the paddings shrunk by what the border grew
// (never below 0), so the control keeps its outer size when focused.
// Appended to a control's :focus selector.
QString focusRingStyle(int verticalPadding, int horizontalPadding, int normalBorder);

// The 2-pixel accent border of a focused card or control, without padding:
// "border: 2px solid #7C6CF5;".
QString focusBorderStyle();

// "m:ss" of a time in seconds rounded to the nearest whole second (halves
// up): minutes unpadded, seconds two digits. Empty for a negative time and
// for one that is not a number.
QString minutesSecondsLabel(double seconds);

} // namespace velmarinth
