#pragma once
// The sessions library on disk: every take and every live recap made
// outside a take is one folder under the sessions root. The archive lists
// them newest first (cached until something invalidates the list), deletes
// sessions and has missing or black posters repaired in the background.
//
// The root's folders may come from someone else: a folder that resolves
// outside the root is not listed, picture paths are used only as regular
// files inside the root, and deleteSession takes one folder name and never
// touches anything outside the root.
//
// Threads: a QObject of the GUI thread; every member is touched only there.
// The poster job and the background scan run on Qt's global pool with their
// own copies and reach the archive only by a queued call through a guarded
// pointer, so an archive destroyed meanwhile simply hears nothing. The
// poster jobs share one PosterWork with the archive (its own lock): the
// archive's end waits for them (bounded), so no ffmpeg grab of its library
// and no line of its log come after it.

#include "recording/archive/SessionInfo.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

class QFileSystemWatcher;

namespace velmarinth::recording {

class SessionArchive : public QObject {
    Q_OBJECT
public:
    // Items of a recap.json counted at most, as the restore does.
    static constexpr int kMaxRecapItems = 2000;

    explicit SessionArchive(const QString &root = QString(), QObject *parent = nullptr);
    ~SessionArchive() override;

    const QString &root() const { return m_root; }
    // Another sessions folder: the list is read again from there in the
    // background (sessionsLoaded follows); nothing moves on disk. A watched
    // root is watched at its new place.
    void setRoot(const QString &root);

    QList<SessionInfo> list();
    void refresh();
    // refresh without holding up the GUI thread: the folders are read on a
    // pool thread (a sessions folder may hold a great many of them, or files
    // that take long to look at), and the list is replaced, sessionsLoaded
    // emitted and poster work started on the GUI thread once the scan is
    // done. A call while a scan runs, or a change to the library meanwhile
    // (a deletion, a repaired poster, a refresh), gets one more scan after
    // it, so the list that arrives last is never older than the last call.
    void refreshInBackground();
    bool isScanning() const { return m_scanning; }
    // The root was not a folder at the last scan (deleted, on a disk that is
    // gone): the list is empty for that reason, not for want of sessions.
    bool rootMissing() const { return m_rootMissing; }
    // Follows the root from here on: when it goes or comes back, the list
    // is scanned again in the background (sessionsLoaded follows).
    void watchRoot();
    bool deleteSession(const QString &sessionId);
    void ensurePosterThumbnails();

    // The ffmpeg the poster job runs; AppPaths::ffmpegPath by default (tests).
    void setFfmpegPath(const QString &path) { m_ffmpegPath = path; }

signals:
    void sessionDeleted(QString sessionId);
    void sessionsLoaded(int count);
    void posterThumbnailReady(QString sessionDir);

private:
    struct ScanMemo;
    struct ScanResult;
    QList<SessionInfo> scan() const;
    void posterRepaired(const QString &sessionDir);
    void startBackgroundScan();
    void backgroundScanDone(const ScanResult &result, quint64 generation);
    void rearmRootWatch();
    void rootWatchFired();

    QString m_root;
    QList<SessionInfo> m_sessions;
    bool m_cached = false;
    // What the last scan read from each real session folder's own
    // session.json, with the file's and the folder's identity and times: a
    // rescan parses again only what changed (a library of a thousand
    // sessions is rescanned after every change).
    struct ScanMemo {
        quint64 fileIdentity[5] {}; // device, inode, size, mtime ns, ctime ns
        quint64 folderIdentity[3] {}; // inode, mtime ns, ctime ns
        SessionInfo info;
    };
    struct ScanResult {
        QList<SessionInfo> sessions;
        QHash<QString, ScanMemo> memo;
        bool rootMissing = false;
    };
    mutable QHash<QString, ScanMemo> m_memo;
    static bool identify(const QString &file, const QString &folder, ScanMemo &memo);
    // One scan of `root` with what an earlier scan remembered; touches no
    // member, so it runs on any thread.
    static ScanResult scanRoot(const QString &root, const QHash<QString, ScanMemo> &memo);
    // Background scans: one at a time; the generation moves on every change
    // of the library, and a result of an older one is not shown.
    bool m_scanning = false;
    bool m_scanAgain = false;
    quint64 m_generation = 0;
    QSet<QString> m_posterAttempted;
    struct PosterWork;
    std::shared_ptr<PosterWork> m_posterWork; // made with the first poster job
    QString m_ffmpegPath;
    mutable bool m_rootMissing = false; // set by every scan
    // Watches the nearest folder above the root that exists (watchRoot).
    QFileSystemWatcher *m_rootWatch = nullptr;
};

// Reads one session.json object of the folder `dir` inside the canonical
// sessions root `canonicalRoot` (picture paths are confined to it).
// canonicalDir: dir's canonical path when the caller knows it (a real
// folder listed in the canonical root); pictures directly inside it are then
// checked without resolving the folder again.
SessionInfo readSessionJson(const QJsonObject &object, const QString &dir, const QString &canonicalRoot,
                            const QString &canonicalDir = QString());

// Sorts newest first: a before b when both start times are valid and a's is
// later, else when a's id is greater. The comparison is not transitive for
// mixed dated and undated entries, so this is a merge sort that stays in
// bounds whatever the comparison says; consistent input keeps its order.
void sortSessions(QList<SessionInfo> &sessions);

// The poster check: missing, unreadable, or its brightest pixel after a
// 32 × 32 reduction below 18 in (5B + 16G + 11R) >> 5.
bool posterNeedsRepair(const QString &path);

// One ffmpeg run grabbing a representative frame of `videoPath` into
// `outputPath`; true when ffmpeg exited with 0 and wrote a non-empty file.
bool extractPosterFrame(const QString &ffmpegPath, const QString &videoPath, const QString &outputPath,
                        double seek, int window);

// The argument list extractPosterFrame runs.
QStringList posterFrameArguments(const QString &videoPath, const QString &outputPath, double seek, int window);

// The seek of the first attempt for a take of `duration` seconds.
double posterSeek(double duration);

} // namespace velmarinth::recording
