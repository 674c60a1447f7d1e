#pragma once
// Shared styling of the program's message boxes.

class QMessageBox;

namespace velmarinth {

// Keeps a message box at least minWidth pixels wide: QMessageBox sizes itself
// to its text and ignores a minimum width, so a spacer row across its grid
// holds it open. Long informative texts (paths, reasons) then wrap in a
// readable column instead of a narrow strip.
void widenMessageBox(QMessageBox *box, int minWidth);

} // namespace velmarinth
