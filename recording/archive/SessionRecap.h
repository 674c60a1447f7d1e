#pragma once
// The recap of one capture: its picture items in display order, the folder
// their files and recap.json live in, and the snapshots a recorded take's
// session.json already holds. The controller owns the live recap; each
// session viewer owns the recap of the session it shows.
//
// Recap folders, recap.json and session.json may come from someone else, so
// every picture path read from them is used only when it names a regular
// file inside the recap folder or the sessions folder, at most
// kMaxRestoredItems items are restored, pictures decode through
// QImageReader within its allocation limit and a total budget, and every
// file the recap rewrites is replaced atomically. A recap_ folder is made
// exclusively (a taken name gets "_2", "_3", ...), and a new item never
// takes a file name that a listed item or a file on disk already has.
//
// A live item (addLiveItem and its kinds) takes its place, number and file
// name at once and itemAdded goes out at once; its picture is encoded and
// written, and recap.json after it, by a job of the recap's own one-thread
// pool, so the jobs run in the order the items came. A picture that cannot
// be written takes its item out again (itemRemoved). Every other operation
// that reads or writes the recap's files first waits for those jobs, and so
// does the destructor: recap.json never goes back to an older list.
//
// A write that fails (a full or read-only disk) is reported: the operation
// returns false, lastSaveError() names the file and its folder and
// saveFailed goes out. A rename or write-up stays in memory and the next
// save writes it; a duplicate or a delete that could not be stored is not
// made.
//
// Threads: a QObject of the GUI thread; every operation and signal runs
// there; the write jobs touch only the copies they were given. A job that
// needs the items works on a copy of items().

#include "recording/archive/RecapItem.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>

namespace velmarinth::recording {

class SessionRecap : public QObject {
    Q_OBJECT
public:
    // Items restored by load/ingest/merge at most, and the decoded pictures'
    // total size they may hold (pictures past it stay null).
    static constexpr int kMaxRestoredItems = 2000;
    static constexpr qint64 kMaxDecodedBytes = 1024ll * 1024 * 1024;
    static constexpr int kMaxDuplicateCounter = 99999;

    explicit SessionRecap(QObject *parent = nullptr);
    ~SessionRecap() override;

    const QList<RecapItem> &items() const { return m_items; }
    const QString &recapDir() const { return m_recapDir; }

    // The local time new recap_ folders and live items are stamped with
    // (tests fix it); the system clock by default.
    void setClock(std::function<QDateTime()> clock);

    void setSessionDir(const QString &folder);

    void addPin(int pinNumber, const QImage &frame, const QPointF &pinXy);
    void addAnnotation(const QImage &frame);
    void addSpotlight(const QImage &frame);
    void addZoom(const QImage &frame, const QRectF &zoomRect);
    void addLiveItem(const QString &type, int pinNumber, const QImage &frame, const QRectF &zoomRect,
                     const QPointF &pinXy);

    QString addPlaybackPin(const QString &path, const QImage &image, const QString &note,
                           const QDateTime &timestamp, double sec);
    // The copy's path; empty when none was made (lastSaveError() says why
    // when a write failed).
    QString duplicateItem(const QString &path);

    // False when the change could not be written: it stays in memory, and
    // the next save (also the same change made again) writes it.
    bool setTitle(const QString &path, const QString &title);
    bool setUserNote(const QString &path, const QString &note);
    bool setMarks(const QString &path, const QList<AnnotationMark> &marks);

    // False when the item's picture could not be removed (the item stays)
    // or recap.json could not be written.
    bool removeByPath(const QString &path);
    void removeInMemory(const QString &path);
    void clear();

    static QImage imageWithMarks(const RecapItem &item);
    QString saveAnnotatedCopy(const RecapItem &item);
    QList<QImage> itemImages() const;

    // Storage: recap.json and the snapshots of session.json.
    int load(const QString &sessionFolder);
    int ingest(const QString &sessionFolder);
    void merge(const QString &sessionFolder);
    // Writes recap.json; false (lastSaveError() says why) when it could not.
    bool save();
    // Why the last write failed, naming the file's folder; empty after a
    // good one.
    QString lastSaveError() const { return m_lastSaveError; }
    // A change is only in memory: a save failed since the last good one.
    bool hasUnsavedChanges() const { return m_unsaved; }
    bool ensureRecapDir();
    QList<RecapItem> snapshotsFromSessionJson(const QString &sessionFolder) const;
    // What load() then, when it restored nothing, ingest() leave in the
    // recap, pictures decoded, read without touching a recap: safe on any
    // thread, so a large recap.json is read off the GUI thread. The sessions
    // folder is given (the settings are the GUI thread's). adoptItems() then
    // takes such a list on the recap's thread.
    // `unrestored` receives recap.json's entries past the item limit, for
    // adoptItems() to keep.
    static QList<RecapItem> readItems(const QString &sessionFolder, const QString &sessionsRoot,
                                      QJsonArray *unrestored = nullptr);
    void adoptItems(const QString &sessionFolder, const QList<RecapItem> &items,
                    const QJsonArray &unrestored = {});
    // recap.json's entries past the item limit: never shown, written back
    // after the shown items on every save so that a change to a long recap
    // loses none of them.
    const QJsonArray &unrestoredEntries() const { return m_unrestored; }
    void sortByTime();
    void stripFromSessionJson(const QString &path);
    // Waits until the live items' pictures and recap.json are on disk (a
    // negative timeout: as long as it takes); false when time ran out.
    bool waitForPendingWrites(int timeoutMs = -1);

signals:
    void itemAdded(velmarinth::recording::RecapItem item);
    void itemRemoved(QString path);
    void cleared();
    void userNoteChanged(QString path, QString note);
    void titleChanged(QString path, QString title);
    void marksChanged(QString path);
    // A write failed; `message` is lastSaveError().
    void saveFailed(QString message);

private:
    QJsonObject manifest() const;
    // recap.json written, a failure not reported: true when it landed (the
    // recap then counts as saved) or there is no folder, else *why.
    bool writeManifest(QString *why);
    void dropUnwritten(const QString &path);
    int indexOf(const QString &path) const;
    QString freeLiveName(const QString &type, int number) const;
    QDateTime now() const;
    bool failWrite(const QString &message, bool log = true);

    QList<RecapItem> m_items;
    QJsonArray m_unrestored; // belongs to m_recapDir
    QString m_recapDir;
    std::function<QDateTime()> m_clock;
    QString m_lastSaveError;
    bool m_unsaved = false;
    // The live items' write jobs, one at a time, in order.
    QThreadPool m_writer;
};

} // namespace velmarinth::recording
