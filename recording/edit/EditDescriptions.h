#pragma once
// The one-line summary of applied edit operations that the viewer shows and
// keeps as the "did" half of its edit history, e.g.
// "Zoomed 2× at 0:05–0:08 · Camera off 0:10–0:14". It describes what was
// asked, with the clamps the appliers use; texts are translatable. Free
// functions without state; call where translations are loaded (GUI thread).

#include "recording/edit/EditRecords.h"
#include "recording/edit/SmartProject.h"

#include <QString>

#include <vector>

namespace velmarinth::recording {

// Describes op i when applied[i] is true or applied has no entry i; the
// descriptions are joined with " · ". Empty when nothing is described.
// `duration` is the take's length in seconds (0 or less when unknown);
// `project` is the project after the edit, or null.
QString describeEditOps(const std::vector<EditOp> &ops, const std::vector<bool> &applied, double duration,
                        const SmartProject *project);

// "m:ss" of t + 0.5 seconds truncated: 65.4 gives "1:05", 3725 gives
// "62:05". A negative time gets a leading "-"; a time that is not finite
// reads as 0.
QString formatClockTime(double t);

// `text` when it has at most `maxUnits` UTF-16 units, else its first
// maxUnits − 1 units and "…" (a surrogate pair is never split: its lone
// first half is dropped).
QString elideEditText(const QString &text, int maxUnits);

} // namespace velmarinth::recording
