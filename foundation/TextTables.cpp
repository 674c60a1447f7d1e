/*
 * Static text for the shortcut help: one flat list of rows, and sections that cut it into ranges
 * by index.
 */
#include "foundation/TextTables.h"

namespace velmarinth {

const std::array<ShortcutRow, 20> kShortcutRows = {{
    {"Play / pause", "Space"},
    {"Step one frame", "\u2190 \u2192"},
    {"\u00b11 second", "\u21e7\u2190 \u21e7\u2192 \u00b7 , ."},
    {"Start / end", "Home End"},
    {"Undo", "\u2318Z"},
    {"Trim in / out", "I O"},
    {"Snapshot at playhead", "K"},
    {"Insert at playhead", "+"},
    {"Cycle chips", "[ ]"},
    {"Nudge chip 0.1s / 1s", "\u2190 \u2192 \u00b7 \u21e7"},
    {"Delete selection", "\u232b"},
    {"Disable snapping", "hold \u2325"},
    {"Nudge banner 0.5% / 2%", "arrows \u00b7 \u21e7"},
    {"Prev / next snapshot", "\u2325\u2190 \u2325\u2192"},
    {"Video / Guide", "\u23181 \u23182"},
    {"Director", "\u2318K"},
    {"Export", "\u2318E"},
    {"Timeline zoom", "\u2318+ \u2318\u2212 \u23180 \u00b7 pinch"},
    {"Snapshots rail", "\u2318\u21e71"},
    {"Shortcuts", "?"},
}};

// The ranges are half-open and adjoin: EDIT covers rows 4 (Undo) to 12 (Nudge banner), and row 13
// opens VIEW. Adding or moving a row shifts the later bounds.
const std::array<ShortcutSection, 3> kShortcutSections = {{
    {"PLAYBACK", 0, 4},
    {"EDIT", 4, 13},
    {"VIEW", 13, 20},
}};

} // namespace velmarinth
