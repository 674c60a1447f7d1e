#pragma once
// The editor's keyboard-shortcut help, shown by the shortcuts sheet.

#include <array>

namespace velmarinth {

struct ShortcutRow {
    const char *action; // UTF-8
    const char *keys;   // UTF-8, with the modifier glyphs
};

struct ShortcutSection {
    const char *title;
    int firstRow;  // index into kShortcutRows
    int endRow;    // one past the last row
};

extern const std::array<ShortcutRow, 20> kShortcutRows;
extern const std::array<ShortcutSection, 3> kShortcutSections;

} // namespace velmarinth
