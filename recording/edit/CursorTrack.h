#pragma once
// The cursor track of a desktop take: every event of the folder's
// clicks.json as a sample in video pixels, in file order (no sorting,
// filtering or clamping; the composite orders and checks the track itself).
// A press ("type" exactly 1) marks its sample as down; a right press (2)
// does not, since the click ripple follows the left button only.
//
// Stateless; any thread.

#include "recording/edit/EditRecords.h"

#include <QList>
#include <QString>

namespace velmarinth::recording {

// Empties `samples` (keeping its storage) and fills it from
// "<sessionDir>/clicks.json". False when there is no usable log (missing,
// unreadable, outside the folder, or larger than a take can be); a log that
// is not valid JSON or has no "events" gives true and no samples.
bool readCursorSamples(const QString &sessionDir, QList<CursorSample> &samples);

} // namespace velmarinth::recording
