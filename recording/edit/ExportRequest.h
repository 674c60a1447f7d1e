#pragma once
// The export request of a session's project: output file, trimmed range,
// volumes and sizes for every export, plus (for a smart-capture project)
// what the composite exporter redraws the take from: a copy of the project,
// the zoom segments that take part, the clicks and the cursor track.
//
// Stateless; any thread (it reads the folder's click log).

#include "recording/edit/EditRecords.h"
#include "recording/edit/SmartProject.h"

#include <QString>

namespace velmarinth::recording {

// `trimStart` 0 or more; `trimEnd` -1 (or not above 0) for the end of the
// take, and an end within 1 ms of the project's duration also means the end.
// `width` and `height` 0 keep the source size; others are rounded down to
// even numbers. Nothing fails here: a missing click or pointer log leaves
// its list empty.
EditSpec buildExportSpec(const SmartProject &project, const QString &sessionDir, const QString &outputPath,
                         double trimStart, double trimEnd, int width, int height);

} // namespace velmarinth::recording
