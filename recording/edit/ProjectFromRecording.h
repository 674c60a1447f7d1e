#pragma once
// The first project.json of a finished take, the mark in session.json that
// makes a session a project, and folding a camera file that arrives later
// into a stored project.json.
//
// Stateless free functions; any thread.

#include "recording/edit/EditRecords.h"
#include "recording/edit/SmartProject.h"

#include <QJsonObject>
#include <QString>

namespace velmarinth::recording {

// The complete project.json object of a new take: the seed's files and
// geometry, a framed default look, automatic zoom segments from the clicks
// of the seed's events file (none when it cannot be read), and the seed's
// camera files. Reads the click log; writes nothing.
QJsonObject buildProjectJson(const QString &sessionDir, const SmartProjectSeed &seed);

// Sets "format" to "project" and "project_path" to "project.json" in the
// folder's session.json, keeping every other key; creates the file with
// those two keys when there is none. A session.json that exists but holds no
// readable JSON object is left untouched: false, with the reason. True once
// the file says so (also when it already did).
bool markSessionAsProject(const QString &sessionDir, QString *errorText = nullptr);

// Merges one camera file into a stored project.json object: a file of the
// same name gets the new times, another one is added; the camera is switched
// on only when it had no file before; a size above 0 becomes the bubble
// size; "sources"/"camera" names the first file. Creates missing "camera"
// and "sources" objects.
void applyCameraTracksToProjectJson(QJsonObject &root, const CameraSegmentFile &file, double size);

} // namespace velmarinth::recording
