// The session viewer when the take's folder lets it down, offscreen: a take on
// a read-only disk plays and refuses edits with a notice (its files stay as
// they are); a folder removed while the take is open unloads it with a
// message and closes the page (the controller goes back to the library); a
// save that failed is tried again when the take is closed.

#include "gui/SessionViewer.h"
#include "recording/edit/ProjectFile.h"
#include "stage/StageControlPanel.h"
#include "tests/hardening/SmallDisk.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

using namespace velmarinth;
using namespace velmarinth::test;

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A take folder: a 2-second recording, its session.json, and (project) an
// edited project named in session.json.
bool makeTake(const QString &dir, bool project)
{
    if (!QDir().mkpath(dir))
        return false;
    QByteArray out;
    const int rc = runProcess(QStringLiteral("ffmpeg"),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=s=320x180:r=30:d=2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                               dir + "/recording.mp4"},
                              &out, 60000);
    if (rc != 0)
        return false;
    QJsonObject session {{"duration", 2.0}, {"start_time", "2025-01-01T12:00:00.000Z"}};
    if (project) {
        session.insert("format", "project");
        session.insert("project_path", "project.json");
        recording::SmartProject p;
        p.smartCapture = true;
        p.sources.screen = QStringLiteral("recording.mp4");
        p.background.enabled = true;
        p.background.color = QStringLiteral("#445566");
        if (!recording::saveProject(dir, p))
            return false;
    }
    return writeFile(dir + "/session.json", QJsonDocument(session).toJson());
}

QMap<QString, QByteArray> fingerprints(const QString &root)
{
    QMap<QString, QByteArray> prints;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        prints.insert(QDir(root).relativeFilePath(path), QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256));
    }
    return prints;
}

QString toastText(const SessionViewer &viewer)
{
    if (!viewer.toast() || viewer.toast()->isHidden())
        return {};
    QStringList texts;
    for (const QLabel *label : viewer.toast()->findChildren<QLabel *>())
        texts << label->text();
    return texts.join(QLatin1Char(' '));
}

void editBackground(SessionViewer &viewer, const QString &colour)
{
    stage::StageControlPanel *panel = viewer.inspector();
    recording::SmartProject edited = panel->smartProject();
    edited.background.color = colour;
    panel->setSmartProject(edited);
    emit panel->changed();
}

} // namespace

class TstSessionViewerFaults : public QObject {
    Q_OBJECT

private slots:
    void readOnlyTakePlaysAndRefusesEdits_data();
    void readOnlyTakePlaysAndRefusesEdits();
    void pinOnAFullDisk();
    void folderRemovedWhileOpen();
    void failedSaveIsTriedAgainOnClose();
};

void TstSessionViewerFaults::readOnlyTakePlaysAndRefusesEdits_data()
{
    QTest::addColumn<bool>("project");
    QTest::newRow("edited project") << true;
    QTest::newRow("plain recording") << false;
}

void TstSessionViewerFaults::readOnlyTakePlaysAndRefusesEdits()
{
    QFETCH(bool, project);
    // A read-only disk (root writes through a folder's permission bits).
    if (!privateMounts().entered)
        QSKIP(privateMounts().reason.c_str());
    drills::SmallDisk disk;
    QVERIFY2(disk.mount(16 * drills::kMiB), std::strerror(errno));
    const QString dir = disk.path() + "/take";
    QVERIFY(makeTake(dir, project));
    const QMap<QString, QByteArray> before = fingerprints(disk.path());
    QVERIFY2(disk.makeReadOnly(), std::strerror(errno));

    SessionViewer viewer;
    viewer.resize(1280, 720);
    viewer.show();
    QSignalSpy saved(&viewer, &SessionViewer::projectSaved);
    viewer.loadSession(dir);
    // It opens and plays.
    QVERIFY(viewer.isCompositeMounted());
    QCOMPARE(viewer.isProjectMounted(), project);
    QVERIFY(viewer.isReadOnlySession());
    QVERIFY(viewer.duration() > 1.5);
    viewer.onPlayPause();
    QVERIFY(viewer.isPlaying());
    QTRY_VERIFY_WITH_TIMEOUT(viewer.playbackPosition() > 0.2, 10000);
    viewer.onPlayPause();

    // An edit is refused with a notice naming the folder; the take shows
    // what is on disk, and nothing is written or even tried.
    const QString colourBefore = viewer.project().background.color;
    editBackground(viewer, QStringLiteral("#abcdef"));
    QTRY_VERIFY_WITH_TIMEOUT(toastText(viewer).contains(QLatin1String("read-only")), 10000);
    QVERIFY2(toastText(viewer).contains(dir), qPrintable(toastText(viewer)));
    QTRY_COMPARE_WITH_TIMEOUT(viewer.project().background.color, colourBefore, 5000);
    QCOMPARE(viewer.inspector()->smartProject().background.color, colourBefore);
    QTest::qWait(600); // past the save delay
    QCOMPARE(saved.count(), 0);
    QCOMPARE(viewer.sessionDir(), dir);
    // A snapshot pinned at the playhead is refused the same way.
    viewer.dropSnapshotAtPlayhead();
    // The pin is made on a pool job; its files are written when it returns.
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isPinPending(), 60000);
    QVERIFY2(toastText(viewer).contains(QLatin1String("Snapshot not saved")) && toastText(viewer).contains(dir),
             qPrintable(toastText(viewer)));
    viewer.unloadSession();
    QCOMPARE(saved.count(), 0);
    QCOMPARE(fingerprints(disk.path()), before);
}

// A snapshot pinned on a full disk: the user hears it was not saved and
// where; with room again, the next pin is saved.
void TstSessionViewerFaults::pinOnAFullDisk()
{
    if (!privateMounts().entered)
        QSKIP(privateMounts().reason.c_str());
    drills::SmallDisk disk;
    QVERIFY2(disk.mount(16 * drills::kMiB), std::strerror(errno));
    const QString dir = disk.path() + "/take";
    QVERIFY(makeTake(dir, true));
    SessionViewer viewer;
    qint64 clock = 0;
    viewer.setPinClock([&clock] { return clock; });
    viewer.resize(1280, 720);
    viewer.show();
    viewer.loadSession(dir);
    QVERIFY(viewer.isCompositeMounted());
    viewer.seekTo(0.5);
    QVERIFY(disk.fillUp());
    viewer.dropSnapshotAtPlayhead();
    // The pin is made on a pool job; its files are written when it returns.
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isPinPending(), 60000);
    QVERIFY2(toastText(viewer).contains(QLatin1String("Snapshot not saved")) && toastText(viewer).contains(dir),
             qPrintable(toastText(viewer)));
    QVERIFY(viewer.pinTimes().isEmpty());
    // No empty picture is left in its place.
    QCOMPARE(QDir(dir + "/screenshots").entryList(QDir::Files | QDir::Hidden), QStringList());
    qInfo().noquote() << "full disk, the user read:" << toastText(viewer);

    QVERIFY(disk.makeRoom());
    clock += 10000;
    viewer.seekTo(1.2);
    viewer.dropSnapshotAtPlayhead();
    // The pin is made on a pool job; its files are written when it returns.
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isPinPending(), 60000);
    QVERIFY2(toastText(viewer).contains(QLatin1String("Snapshot at")), qPrintable(toastText(viewer)));
    QCOMPARE(viewer.pinTimes().size(), 1);
    QCOMPARE(QDir(dir + "/screenshots").entryList(QDir::Files).size(), 1);
}

void TstSessionViewerFaults::folderRemovedWhileOpen()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString dir = root.filePath("take");
    QVERIFY(makeTake(dir, true));
    SessionViewer viewer;
    viewer.resize(1280, 720);
    viewer.show();
    viewer.loadSession(dir);
    QVERIFY(viewer.isProjectMounted());
    QVERIFY(!viewer.isReadOnlySession());
    QSignalSpy lost(&viewer, &SessionViewer::sessionFolderLost);
    QSignalSpy closed(&viewer, &SessionViewer::closed);
    QSignalSpy saved(&viewer, &SessionViewer::projectSaved);

    // An edit waits for its save when the folder goes.
    editBackground(viewer, QStringLiteral("#abcdef"));
    QVERIFY(QDir(dir).removeRecursively());
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
    QCOMPARE(lost.count(), 1);
    const QString message = lost.first().first().toString();
    QVERIFY2(message.contains(dir) && message.contains(QLatin1String("removed")), qPrintable(message));
    QCOMPARE(viewer.sessionDir(), QString());
    QTest::qWait(600); // past the save delay
    // Nothing was saved into a folder made anew.
    for (const QList<QVariant> &result : std::as_const(saved))
        QVERIFY(!result.first().toBool());
    saved.clear();
    QVERIFY(!QFileInfo::exists(dir));
    QCOMPARE(QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());

    // Another take opens as usual afterwards, and its own changes do not
    // count as a removal.
    const QString other = root.filePath("other");
    QVERIFY(makeTake(other, true));
    viewer.loadSession(other);
    QVERIFY(viewer.isProjectMounted());
    editBackground(viewer, QStringLiteral("#123456"));
    QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 1, 10000);
    QVERIFY(saved.first().first().toBool());
    QCOMPARE(lost.count(), 1);
    QCOMPARE(viewer.sessionDir(), other);
}

// A failed save (the way to project.json blocked, as a full disk blocks it)
// leaves the edit in memory; once the way is clear, closing the take writes it.
void TstSessionViewerFaults::failedSaveIsTriedAgainOnClose()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString dir = root.filePath("take");
    QVERIFY(makeTake(dir, true));
    SessionViewer viewer;
    viewer.loadSession(dir);
    QVERIFY(viewer.isProjectMounted());
    QSignalSpy saved(&viewer, &SessionViewer::projectSaved);
    QVERIFY(QFile::rename(dir + "/project.json", dir + "/project.kept"));
    QVERIFY(QDir().mkpath(dir + "/project.json/blocked"));
    editBackground(viewer, QStringLiteral("#abcdef"));
    QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 1, 10000);
    QVERIFY(!saved.first().first().toBool());
    QVERIFY(!viewer.saveError().isEmpty());

    QVERIFY(QDir(dir + "/project.json").removeRecursively());
    viewer.unloadSession();
    QCOMPARE(saved.count(), 2);
    QVERIFY(saved.last().first().toBool());
    recording::SmartProject reread;
    QVERIFY(recording::loadProject(dir, reread));
    QCOMPARE(reread.background.color, QStringLiteral("#abcdef"));

    // A take closed after a good save writes nothing more.
    viewer.loadSession(dir);
    viewer.unloadSession();
    QCOMPARE(saved.count(), 2);
}

VELMARINTH_TEST_MAIN_FIRST(TstSessionViewerFaults, QApplication, enterPrivateMounts())
#include "tst_session_viewer_faults.moc"
