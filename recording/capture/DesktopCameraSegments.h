#pragma once
// The camera stretches of desktop takes: each time the presenter switches
// the webcam on during a take, the webcam sidecar records a stretch into a
// temporary file; once the take is saved the stretches become the session's
// camera files (webcam.mov, webcam_2.mov, ...) placed on the take timeline.
// The ledger knows which temporary file belongs to which take, where each
// stretch starts and ends, whether its file is finished, which session
// folder it goes to, and which files must be thrown away.
//
// foldCameraSegment moves one finished file into its session folder and
// records it in the session's project.json.
//
// Threads: the GUI thread only; no locking.

#include "recording/edit/SmartProject.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace velmarinth::recording {

struct CameraSegment {
    enum State : int { Recording = 0, Finishing = 1, Finalized = 2, Folding = 3, Abandoned = 4 };

    int index = 0;       // 1-based within its take; its track number once folded
    QString path;        // the temporary file the sidecar writes
    qint64 startMs = 0;  // on the take timeline
    qint64 endMs = 0;    // 0: to the end of the take
    int state = Recording;
    QString sessionDir;  // empty until the take is saved
    int takeId = 0;
};

class DesktopCameraSegments {
public:
    // The temporary path of a new stretch of the current take, in `folder`;
    // empty while one of the current take still records.
    QString beginSegment(qint64 startMs, const QString &folder);
    // A stretch whose recording could not start: forgotten, its number used
    // again.
    void discardLastRecording();
    // Moves the recording stretch's start to where its first frame fell
    // (negative: unchanged).
    void setRecordingStart(qint64 ms);
    QString endRecording(qint64 endMs);
    QString endAtTakeEnd();
    QString abandonRecording();
    bool hasRecording() const;
    int activeCount() const;

    enum FinalizeVerdict : int { Finalized = 0, DeleteFile = 1, NothingToDo = 2 };
    int markFinalized(const QString &path);
    // A stretch whose encoder failed: never folded, its file left where it
    // is (abandoned without deletion). False when no open stretch has it.
    bool markFailed(const QString &path);
    void assignSessionDir(const QString &dir);
    // The finished stretches with a session folder, now taken for folding,
    // by take then index.
    QList<CameraSegment> takeReady();
    // Abandons the current take (a failed take): the files to delete now.
    QStringList currentTakeSegments();
    // Opens the next take with its file stem (empty at shutdown); drops
    // folded, abandoned and orphaned stretches and returns the orphaned
    // files already finished, for deletion.
    QStringList drainOnShutdown(const QString &stem);

    QList<CameraSegment> segments() const { return m_segments; }
    QSet<QString> discardSet() const { return m_discard; }
    int currentTake() const { return m_currentTake; }

private:
    CameraSegment *recordingSegment();

    QList<CameraSegment> m_segments;
    QSet<QString> m_discard;
    QString m_fileStem;
    int m_currentTake = 0;
    int m_nextIndex = 1;
};

struct CameraFoldResult {
    bool placed = false;  // the file is in the session folder
    bool patched = false; // project.json was rewritten
    QString finalPath;
    CameraSegmentFile segment; // path relative to the session folder
};

// Moves the finished stretch file into `sessionDir` as the track's camera
// file, replacing a stale one in a single rename, and merges it into the
// folder's project.json (a project.json that is not a JSON object is left
// untouched). size <= 0 leaves the bubble size alone.
CameraFoldResult foldCameraSegment(const QString &tempPath, const QString &sessionDir, int track, qint64 offsetMs,
                                   qint64 endMs, double size);

// Puts `source` at `target` by a rename in the target's folder: a file
// elsewhere is first copied to a temporary name beside the target. An
// existing target is replaced only when the new file is complete. The
// source is gone afterwards on success.
bool moveFileOver(const QString &source, const QString &target, QString *errorText = nullptr);

} // namespace velmarinth::recording
