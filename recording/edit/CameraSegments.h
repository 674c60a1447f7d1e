#pragma once
// The camera segment files of a project that exist on disk, and the one
// that covers a moment of the take. The editor, the compositor and the
// exporters use them; paths come from project.json, a file a user may have
// been sent, so only files inside the session folder are ever named.
//
// Free functions; any thread (they read only the file system).

#include "recording/edit/SmartProject.h"

#include <QString>

#include <vector>

namespace velmarinth::recording {

// The canonical path of `path` (relative paths are taken against
// `sessionDir`) when it names an existing regular file inside `sessionDir`;
// empty for anything else: no session folder, a URL or other scheme, "..",
// a symbolic link that leads out, control characters, folders and devices.
QString sessionMediaPath(const QString &sessionDir, const QString &path);

// The camera's segment files that exist, in the order of the normalised
// segments (sorted by offset, without overlaps), with their paths resolved
// inside the session folder. A layer with neither segments nor a track file
// uses `fallbackTrack`. A segment whose file is missing, or lies outside the
// session folder, is left out with the warning
// "camera segment file missing — skipped ·" and its path.
std::vector<CameraSegmentFile> existingCameraSegments(const CameraLayer &camera, const QString &sessionDir,
                                                      const QString &fallbackTrack);

// The index of the last entry starting at or before t (seconds), or -1 when
// there is none or t lies at or after that entry's end.
int cameraSegmentIndexAt(const std::vector<CameraSegmentFile> &files, double t);

} // namespace velmarinth::recording
