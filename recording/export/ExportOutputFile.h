#pragma once
// Where an export writes: a partial file beside the target that replaces it
// only when the export succeeded, and the check that an export never writes
// over one of its own inputs.
//
// Every partial file in progress is also listed in a record in the
// program's data folder, so that the next start finds those a killed
// program left in any folder the user exported to, not only in the sessions
// folder.
//
// Free functions; any thread (they touch only the files named and the
// record, whose updates are serialised within the process).

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace velmarinth::recording {

// Creates an empty, unique partial file in the target's folder (a hidden
// name ending in ".part") and lists it in the record. Empty with a reason
// when the folder is missing or not writable.
QString createPartialFile(const QString &targetPath, QString *error);
// The same, with the target's suffix kept at the end of the name (".mp4",
// ".pdf"), for writers that choose the format by it.
QString createPartialFileKeepingSuffix(const QString &targetPath, QString *error);

// Whether a child program's error output says that its disk ran out of
// room (the system's texts for ENOSPC and EDQUOT).
bool saysDiskFull(const QString &errorOutput);
// What the user reads when an export to `targetPath` ran out of room: the
// folder named, and that nothing was saved.
QString diskFullMessage(const QString &targetPath);

// Removes the partial files that exports of a killed program left behind:
// in `folder` and in the folders directly inside it (links not followed),
// the regular files named as createPartialFile names them and last written
// before `writtenBefore` (an export of this run may already be writing its
// own). Returns the files removed.
QStringList removeLeftoverPartialFiles(const QString &folder, const QDateTime &writtenBefore);

// Removes a partial file of an export that ended without it, and its entry
// in the record.
void discardPartialFile(const QString &partialPath);

// Where the record of partial files in progress is kept:
// "<data folder>/partial_exports.json".
QString partialFileRecordPath();

// Removes the partial files listed in the record that a killed program
// left, wherever they are: only files that are still regular files named as
// createPartialFile names them and last written before `writtenBefore`.
// Entries of files that are gone or were removed leave the record; those of
// this run's exports stay. Returns the files removed.
QStringList removeRecordedPartialFiles(const QDateTime &writtenBefore);

// Replaces `targetPath` by `partialPath` in one rename, and drops the
// partial file from the record. The result keeps the
// permissions of the file it replaces, or gets the ones a new file would
// get (0666 less the umask). False with a reason; the partial file is then
// left for the caller to remove.
bool replaceWithPartial(const QString &partialPath, const QString &targetPath, QString *error);

// Whether `outputPath` names one of `inputs` (after following links and
// "..": the canonical paths are compared). Missing inputs never match.
bool outputHitsInput(const QString &outputPath, const QStringList &inputs);

} // namespace velmarinth::recording
