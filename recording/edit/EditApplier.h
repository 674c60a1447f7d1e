#pragma once
// Applying edit operations: every target but the two trims changes a
// SmartProject; the trims move the viewer's in and out points. Both report
// how many operations took effect and which ones, so the viewer saves,
// remounts and describes exactly those.
//
// Calling order: applyEditOps (it resets the flags), then applyTrimOps with
// the same ops and flags, then describeEditOps with those flags.
//
// An operation that cannot take effect is skipped silently. Operations come
// from typed commands and AI replies, so an op carrying a number that is not
// finite never takes effect, times are bounded before they become
// milliseconds (EditNumbers.h), sums saturate, and magnifications and the
// cursor scale are capped. Free functions without state; safe on any thread.

#include "recording/edit/EditNumbers.h"
#include "recording/edit/EditRecords.h"
#include "recording/edit/SmartProject.h"

#include <QString>

#include <vector>

namespace velmarinth::recording {

// Applies the ops in order to `project`. `selectedZoom` is the index of the
// zoom segment "zoom.extendMs" and "zoom.level" change (out of range = none).
// `applied`, when given, is resized to ops.size() with every entry false, and
// entry i becomes true when op i took effect. Returns the number that did.
int applyEditOps(SmartProject &project, const std::vector<EditOp> &ops, int selectedZoom,
                 std::vector<bool> *applied = nullptr);

// Applies the "trim.start" and "trim.end" ops in order to the trim points
// (seconds; a negative out point = to the end of the take). `duration` is the
// take's length in seconds, 0 or less when unknown. `applied` is extended
// with false entries when shorter than ops; entries already set stay set.
// Returns the number of trim ops that took effect.
int applyTrimOps(double duration, double *trimIn, double *trimOut, const std::vector<EditOp> &ops,
                 std::vector<bool> *applied = nullptr);

// One of the nine place codes ("br", "bl", "tr", "tl", "tc", "ml", "mr",
// "bc", "cc"; exact case) to its CameraLayout code; false and `code`
// untouched for any other text.
bool parseLayoutCode(const QString &text, int *code);

// True when every number of the op is finite.
bool editOpIsFinite(const EditOp &op);

} // namespace velmarinth::recording
