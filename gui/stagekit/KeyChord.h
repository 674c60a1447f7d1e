#pragma once
// Shortcut hints are written with the Mac modifier glyphs (⌘ ⌥ ⇧); on this
// platform the bindings use the Ctrl key, so every hint that names a
// shortcut is shown through keyChordText.

#include <QString>

namespace velmarinth {

// Rewrites each chord of the hint ("⌘Z", "⇧⌘Z", "(⌘1)", "⌘+") into key
// names joined with "+" ("Ctrl+Z", "Ctrl+Shift+Z", "(Ctrl+1)", "Ctrl +").
// White space and text without the glyphs come back unchanged.
QString keyChordText(const QString &hint);

} // namespace velmarinth
