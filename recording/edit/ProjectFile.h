#pragma once
// project.json, the stored edit project of one session folder, and the
// readers and writers of its element records.
//
// Reading is key by key: an absent key, or one whose JSON type is not the
// expected one, takes that key's fallback (mostly the in-memory default; the
// file's own fallbacks differ for "createdBy" (""), "sources"/"events"
// ("clicks.json"), the microphone's "denoise" (true), a zoom segment's eases
// (550 ms) and the background "style" (derived from "image")). Millisecond
// keys are truncated toward zero; integer keys ("version", "videoW",
// "videoH", "weight") take their fallback unless they hold a whole 32-bit
// number. Unknown keys are ignored and dropped by the next save.
//
// Writing builds a fresh object: every key always, except the nulls and
// omissions listed per record below, so a project always saves to the same
// bytes. Files are written whole through a temporary file; a project.json
// that holds no readable JSON object is never replaced (the reason goes to
// the log and to `errorText`).
//
// Stateless free functions; any thread. Two writers of one file are not
// coordinated: the last one wins.

#include "recording/edit/SmartProject.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace velmarinth::recording {

// Fills `project` from the folder's project.json. True when the file held a
// non-empty JSON object; otherwise false and `project` is left as it was.
bool loadProject(const QString &sessionDir, SmartProject &project, QString *errorText = nullptr);

// The project of a project.json object (the reading rules above; any object,
// the empty one included, gives a project).
SmartProject projectFromJson(const QJsonObject &root);

// The project.json object of a project.
QJsonObject projectToJson(const SmartProject &project);

// The project.json text of a project: byte for byte
// QJsonDocument(projectToJson(project)).toJson(), made without the document
// (a large project saves in a fraction of the time and memory).
QByteArray projectJsonText(const SmartProject &project);

// Writes projectJsonText(project) as the folder's project.json. True once
// the file is completely written.
bool saveProject(const QString &sessionDir, const SmartProject &project, QString *errorText = nullptr);

// Writes an already built object as the folder's project.json.
bool writeProjectJson(const QString &sessionDir, const QJsonObject &root, QString *errorText = nullptr);

// Element records. Readers start from the file's fallbacks; writers give all
// keys of the record except where noted.
ZoomSegment zoomSegmentFromJson(const QJsonObject &o);
QJsonObject zoomSegmentToJson(const ZoomSegment &segment);
BlurItem blurItemFromJson(const QJsonObject &o);
QJsonObject blurItemToJson(const BlurItem &blur);
CaptionItem captionItemFromJson(const QJsonObject &o);
// "cx"/"cy" only when 0 or more, "scale" only when not 1, "font" and
// "color" only when set, "weight" only when not 0.
QJsonObject captionItemToJson(const CaptionItem &caption);
CameraSpan cameraSpanFromJson(const QJsonObject &o);
QJsonObject cameraSpanToJson(const CameraSpan &span);
// `path` is the layer's recording ("sources"/"iphone"), kept outside the object.
IphoneLayer iphoneLayerFromJson(const QJsonObject &o, const QString &path);
QJsonObject iphoneLayerToJson(const IphoneLayer &layer);

// The camera files of a "camera" object, normalised: its "segments" when it
// has any (entries without a file dropped, ordered, ends cut at the next
// start), else the single file of "track" and "offset_ms".
QList<CameraSegmentFile> readCameraSegments(const QJsonObject &camera);
// Stores normalised camera files into a "camera" object: "track" (null when
// there is none) and "offset_ms" (only when above 0) of the first, and
// "segments" only when there are several files or the first one ends.
void writeCameraSegments(QJsonObject &camera, const QList<CameraSegmentFile> &segments);

} // namespace velmarinth::recording
