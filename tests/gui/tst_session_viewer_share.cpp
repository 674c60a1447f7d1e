// The viewer's share actions, offscreen, over session folders made by the
// test in the private data folder: the recording's file and the recap text
// on the clipboard; "Show in Folder" through a recording stand-in and through
// the desktop's file manager, played by a stand-in FileManager1 on a private
// session bus; deleting to the Trash (read back by Python's configparser)
// and the places a delete must refuse; and the text of the snapshots read by
// a stand-in recogniser into a file and the clipboard, also when the file
// cannot be written or the viewer goes while the recogniser still reads.
#include "ai/ocr/OCREngine.h"
#include "foundation/AppPaths.h"
#include "foundation/ThreadHandOff.h"
#include "gui/SessionViewer.h"
#include "gui/ViewerDialogs.h"
#include "platform/filemanager/FileManager.h"
#include "recording/archive/ArchivePaths.h"
#include "recording/archive/SessionRecap.h"
#include "stage/ExportSheet.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/ProcessSpace.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QUrl>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace velmarinth;
using velmarinth::test::runProcess;

namespace {

// A file that cannot be opened gives the same empty array as an empty one, so a comparison with
// expected bytes also fails when the file was never written.
QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces whatever the file held. True means the open succeeded and the write took every byte, so
// a short write counts as a failure.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

bool writeJson(const QString &path, const QJsonObject &object)
{
    return writeBytes(path, QJsonDocument(object).toJson());
}

// A one-second take: a test picture in recording.mp4 and its session.json.
bool makeTake(const QString &dir)
{
    // mkpath also creates absent parents and succeeds on a folder that is already there.
    if (!QDir().mkpath(dir))
        return false;
    QByteArray output;
    // Draws 25 frames at 25 per second, which gives the one second that session.json states. The
    // "file:" prefix keeps ffmpeg from reading a colon in the path as a protocol name, and "-y"
    // lets it overwrite without asking.
    const int rc = runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=s=160x120:r=25:d=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                               "yuv420p", "file:" + dir + "/recording.mp4"},
                              &output, 120000);
    // ffmpeg's output is logged only on failure; the caller then sees just false and its QVERIFY
    // ends the test.
    if (rc != 0) {
        qWarning() << output;
        return false;
    }
    return writeJson(dir + "/session.json", QJsonObject {{"duration", 1.0}, {"source", "screen"}});
}

// A session of snapshots alone: a recap.json listing one picture per entry,
// each picture `40 + its position` pixels wide, so the stand-in recogniser
// knows which one it reads.
bool makeSnapshotSession(const QString &dir, int count)
{
    if (!QDir().mkpath(dir))
        return false;
    QJsonArray items;
    for (int i = 0; i < count; ++i) {
        // The width is the key into StandInEngine::textByWidth: entry 0 is 40 wide, entry 4 is 44.
        // Changing the base of 40 means changing the table set in cleanup() too.
        QImage picture(40 + i, 30, QImage::Format_RGB32);
        // The remainder keeps the hue inside 0 to 359, as fromHsv requires: entry 8 gets 320, and
        // entry 9 starts again at 0.
        picture.fill(QColor::fromHsv(i * 40 % 360, 200, 200));
        // File names count from 1 while the entries count from 0, so snap_1.png is the picture 40
        // pixels wide.
        const QString name = QStringLiteral("snap_%1.png").arg(i + 1);
        if (!picture.save(dir + "/" + name))
            return false;
        items.append(QJsonObject {{"type", "pin"}, {"file", name}, {"timestamp", ""}});
    }
    // The list is written only after every picture has been saved, so a recap.json on disk names
    // pictures that exist. openSnapshots() relies on that when it finds one.
    return writeJson(dir + "/recap.json", QJsonObject {{"version", 1}, {"items", items}})
        && writeJson(dir + "/session.json", QJsonObject {{"source", "screen"}});
}

// No toast, a toast without a label and an empty label all give an empty string. A test that means
// "nothing was said" therefore checks viewer.toast() itself.
QString toastText(const SessionViewer &viewer)
{
    QLabel *label = viewer.toast() ? viewer.toast()->findChild<QLabel *>() : nullptr;
    return label ? label->text() : QString();
}

// Answers the viewer's questions in place of a person and keeps a record of
// each one asked.
class AnsweringDialogs : public ViewerDialogs {
public:
    // Given the proposed path, the path "chosen"; empty means Cancel.
    std::function<QString(const QString &proposed)> choosePath = [](const QString &proposed) { return proposed; };
    // The answer to each destructive question. Tests set it to false to decline, and cleanup()
    // puts it back to true.
    bool confirm = true;
    // One string per question, its parts joined with '|', the first part being "save" or
    // "confirm". Tests compare these strings whole, so a changed title, filter or button text
    // fails them.
    QStringList asked;

    QString saveFilePath(QWidget *, const QString &title, const QString &proposedPath, const QString &filter) override
    {
        // The question is noted before the answer is worked out, so a cancelled dialog leaves a
        // record as well.
        asked << QStringList {"save", title, proposedPath, filter}.join('|');
        return choosePath(proposedPath);
    }
    bool confirmDestructive(QWidget *, const QString &title, const QString &text, const QString &informativeText,
                            const QString &confirmText) override
    {
        asked << QStringList {"confirm", title, text, informativeText, confirmText}.join('|');
        return confirm;
    }
};

// Notes each path it is asked to show and reports success, so no real file manager is involved.
// The order of `shown` is the order of the calls.
class RecordingFileManager : public FileManager {
public:
    QStringList shown;
    bool showInFolder(const QString &filePath) override
    {
        shown << filePath;
        return true;
    }
};

// A recogniser that knows the fixture's pictures by their width. With a
// gate, every read waits for the test to open it.
class StandInEngine : public ai::OCREngine {
public:
    // A width without an entry reads as an empty string, which is also how a picture without text
    // reads. Change the table only while no job is reading, because extractText() looks into it
    // from the job's thread.
    QHash<int, QString> textByWidth;
    bool available = true;
    // Not owned. The semaphore has to outlive every read that may wait on it; null means reads do
    // not wait.
    QSemaphore *gate = nullptr;
    // Atomic because the job's thread counts up while the test's thread polls the value.
    std::atomic<int> reads {0};

    bool isAvailable() const override { return available; }
    QString extractText(const QImage &image) override
    {
        // Counted before the gate, so a test that sees 1 here knows the first read has begun and
        // cannot finish until the gate is released.
        ++reads;
        if (gate)
            gate->acquire();
        return textByWidth.value(image.width());
    }
};

} // namespace

// Qt Test runs initTestCase() once, then the other slots in the order declared, with cleanup()
// after each one and after each data row. Session folders stay on disk between tests, so each test
// picks names of its own; m_take is shared.
class SessionViewerShareTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void copyVideoPutsTheRecordingsFileOnTheClipboard();
    void copyRecapCopiesTheTextAndNothingWhenEmpty();
    void showInFolderPicksTheFile_data();
    void showInFolderPicksTheFile();
    void showInFolderReachesTheDesktopFileManager();

    void deleteIsConfinedToTheSessionsFolder_data();
    void deleteIsConfinedToTheSessionsFolder();
    void deleteDeclinedLeavesEverything();
    void failedMoveKeepsTheSessionOpen();

    void extractsTheWholeSessionIntoTheExampleFile();
    void extractsOneSnapshot_data();
    void extractsOneSnapshot();
    void invalidSelectionDoesNothing_data();
    void invalidSelectionDoesNothing();
    void noTextLeavesTheClipboardAlone();
    void unavailableRecogniserOffersNothing();
    void unwritableTargetStillCopiesTheText();
    void viewerGoneWhileTheJobRuns();
    void engineGoneWhileTheJobRuns_data();
    void engineGoneWhileTheJobRuns();
    void exportSheetSharesThroughTheViewer();

private:
    // A fresh folder in the sessions folder for one test.
    QString newSession(const QString &name) const { return QDir(recording::archive::sessionsRoot()).filePath(name); }
    // A viewer showing a snapshot session of `count` pictures, with the
    // stand-in recogniser and the answering dialogs.
    bool openSnapshots(SessionViewer &viewer, const QString &dir, int count);

    // Lies apart from the sessions folder. It holds exported files, the link's target, the session
    // a delete must refuse and the file manager's record.
    QTemporaryDir m_outside;
    // The one session with a recording that several tests open. It is made once because it needs
    // an ffmpeg run, so no test may delete or change it.
    QString m_take;
    test::KeyringSession m_bus;
    // Viewers get plain pointers to this and to m_engine. As members both outlive the viewers that
    // the tests make on their stacks.
    AnsweringDialogs m_dialogs;
    StandInEngine m_engine;
};

// Sets up what all tests share. A check that fails here makes Qt Test skip the test functions.
void SessionViewerShareTest::initTestCase()
{
    QVERIFY(m_outside.isValid());
    // The desktop's session bus is never this test's: a private one, before
    // anything in the process talks D-Bus.
    QString error;
    QVERIFY2(m_bus.startBus(&error), qPrintable(error));
    m_take = newSession("take");
    QVERIFY(makeTake(m_take));
    // Qt Test calls cleanup() only after a test, so without this call the first one would start
    // with an empty textByWidth.
    cleanup();
}

void SessionViewerShareTest::cleanup()
{
    // Assigning a new object resets all three members: the proposed path is accepted, questions
    // are confirmed and the record is empty.
    m_dialogs = AnsweringDialogs();
    m_engine.available = true;
    m_engine.gate = nullptr;
    // Jobs run on the global pool, so wait for them before the table below is replaced; a read
    // still under way would look into a QHash that is being written.
    handoff::waitForDone(*QThreadPool::globalInstance());
    // Five pictures have entries. The second, 41 wide, is deliberately without text, so every
    // session of two or more pictures covers the "(no text detected)" case.
    m_engine.textByWidth = {{40, "Hello"}, {41, ""}, {42, "Third"}, {43, "Fourth"}, {44, "Fifth"}};
}

bool SessionViewerShareTest::openSnapshots(SessionViewer &viewer, const QString &dir, int count)
{
    // An existing recap.json means the session is already made and is reused as it is. The size
    // check at the end then fails if it holds a different number of pictures from `count`.
    if (!QFileInfo::exists(dir + "/recap.json") && !makeSnapshotSession(dir, count))
        return false;
    viewer.setDialogs(&m_dialogs);
    viewer.setOcrEngine(&m_engine);
    viewer.loadSession(dir);
    return viewer.recap() && viewer.recap()->items().size() == count;
}

// One viewer loads two sessions in turn, first one without a recording and then the take, so the
// second half also shows that loading again replaces what is copied.
void SessionViewerShareTest::copyVideoPutsTheRecordingsFileOnTheClipboard()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // A known text to start from: if it is still there afterwards, nothing was copied.
    clipboard->setText("before");

    // Without a recording: nothing is copied, nothing said.
    const QString snapshots = newSession("copy-no-video");
    QVERIFY(makeSnapshotSession(snapshots, 1));
    SessionViewer viewer;
    viewer.loadSession(snapshots);
    viewer.onCopyMp4();
    QCOMPARE(clipboard->text(), QString("before"));
    QVERIFY(!viewer.toast());

    viewer.loadSession(m_take);
    viewer.onCopyMp4();
    const QMimeData *mime = clipboard->mimeData();
    QVERIFY(mime);
    // The clipboard holds the file's URL, not its bytes, and exactly one of them; text/uri-list is
    // the type under which other programs look for files.
    QCOMPARE(mime->urls(), QList<QUrl> {QUrl::fromLocalFile(m_take + "/recording.mp4")});
    QVERIFY(mime->formats().contains("text/uri-list"));
    QCOMPARE(toastText(viewer), QString("Copied — paste into Mail, Slack, anywhere"));
}

// The take has no recap.json, so its recap text is empty until setRecapText() is called below.
void SessionViewerShareTest::copyRecapCopiesTheTextAndNothingWhenEmpty()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText("before");
    SessionViewer viewer;
    viewer.loadSession(m_take);

    viewer.onCopyRecap();
    QCOMPARE(clipboard->text(), QString("before"));
    QVERIFY(!viewer.toast());

    // The tags, bullets and line breaks must arrive unchanged: the text is compared character for
    // character, so treating it as rich text would fail.
    const QString recap = QStringLiteral("The session in short:\n• Opened the <b>settings</b>\n• Saved");
    viewer.setRecapText(recap);
    viewer.onCopyRecap();
    QCOMPARE(clipboard->text(), recap);
    QCOMPARE(toastText(viewer), QString("Recap copied"));
}

// Each row names a session, the call to make and the single path that should be shown. The rows
// only name paths; the test itself creates the snapshot session and the exported file.
void SessionViewerShareTest::showInFolderPicksTheFile_data()
{
    QTest::addColumn<QString>("session");
    QTest::addColumn<QString>("revealed"); // a path for revealExportedFile; empty: the recording's folder
    QTest::addColumn<QString>("expected"); // empty: nothing is shown

    const QString snapshots = newSession("reveal-no-video");
    const QString exported = m_outside.filePath("exports/clip one.mp4");
    QTest::newRow("the recording") << m_take << QString() << m_take + "/recording.mp4";
    QTest::newRow("no recording: the session folder") << snapshots << QString() << snapshots;
    QTest::newRow("an exported file") << m_take << exported << exported;
    // This path is never created. The expected result is no call at all, not a fallback to the
    // recording or to the session's folder.
    QTest::newRow("an exported file that is gone") << m_take << m_outside.filePath("exports/gone.mp4") << QString();
}

void SessionViewerShareTest::showInFolderPicksTheFile()
{
    QFETCH(QString, session);
    QFETCH(QString, revealed);
    QFETCH(QString, expected);
    // The take exists since initTestCase(), so only the snapshot session is made here, when its
    // row comes.
    if (!QFileInfo::exists(session))
        QVERIFY(makeSnapshotSession(session, 1));
    QVERIFY(QDir().mkpath(m_outside.filePath("exports")));
    // Only the file's existence matters, so any bytes will do. It is written for every row,
    // including those that do not use it.
    QVERIFY(writeBytes(m_outside.filePath("exports/clip one.mp4"), "not really a video"));

    RecordingFileManager manager;
    SessionViewer viewer;
    viewer.setFileManager(&manager);
    viewer.loadSession(session);
    if (revealed.isEmpty())
        viewer.onRevealInFinder();
    else
        viewer.revealExportedFile(revealed);
    // Comparing the whole list also catches a second call or a call with another path.
    QCOMPARE(manager.shown, expected.isEmpty() ? QStringList() : QStringList {expected});
}

// Covers the way from the viewer to the session bus. The peer is a separate process on the bus
// started in initTestCase(), and it writes what it is asked to show into `record`.
void SessionViewerShareTest::showInFolderReachesTheDesktopFileManager()
{
    const QString record = m_outside.filePath("shown.txt");
    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(test::TestEnv::python(),
               {test::TestEnv::sourceDir() + "/tests/desktop_services/file_manager_peer.py", record});
    QVERIFY(peer.waitForStarted());
    test::recordStartedProcess(pid_t(peer.processId()), QStringLiteral("stand-in file manager"));
    // The peer prints "ready" first, and nothing may be asked of it before that. The retrying
    // macro keeps the event loop running while the interpreter starts up.
    QTRY_VERIFY_WITH_TIMEOUT(peer.canReadLine(), 30000);
    QCOMPARE(peer.readLine().trimmed(), QByteArray("ready"));

    SessionViewer viewer; // the desktop's file manager: no stand-in given
    viewer.loadSession(m_take);
    viewer.onRevealInFinder();
    // The request travels through another process, so the file is polled. It must hold exactly one
    // line with the percent-encoded URL, not the plain path.
    QTRY_COMPARE_WITH_TIMEOUT(readBytes(record),
                              QUrl::fromLocalFile(m_take + "/recording.mp4").toString(QUrl::FullyEncoded).toUtf8()
                                  + "\n",
                              30000);
    // The wait also returns false when the peer has already ended; kill() and the second wait then
    // do nothing. A peer that is still running after 30 seconds is stopped here so that it does
    // not outlive the test.
    if (!peer.waitForFinished(30000)) {
        peer.kill();
        peer.waitForFinished();
    }
}

// `layout` chooses the folder arrangement built in the test and is also part of the folder's name;
// `trashed` tells whether the delete has to go through.
void SessionViewerShareTest::deleteIsConfinedToTheSessionsFolder_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<bool>("trashed");
    QTest::newRow("a take in the sessions folder") << "take" << true;
    QTest::newRow("a link in the sessions folder goes as the link") << "link" << true;
    QTest::newRow("the sessions folder itself") << "root" << false;
    QTest::newRow("a folder outside the sessions folder") << "outside" << false;
    QTest::newRow("a folder inside a session") << "nested" << false;
    QTest::newRow("back up to the sessions folder") << "dotdot" << false;
}

// Builds one layout, confirms the delete and checks both ends: what left the sessions folder and
// what stands in the Trash, or that a refusal changed nothing.
void SessionViewerShareTest::deleteIsConfinedToTheSessionsFolder()
{
    QFETCH(QString, layout);
    QFETCH(bool, trashed);
    const QString root = QDir::cleanPath(recording::archive::sessionsRoot());
    const QString trash = qEnvironmentVariable("XDG_DATA_HOME") + "/Trash";
    // Checked before anything is deleted: the Trash has to lie in the test's own data folder, not
    // in the one of the user running the test.
    QVERIFY(trash.startsWith(test::TestEnv::root()));

    // `open` is what the viewer opens; `kept` must still be there after it.
    QString open;
    // Left empty for the plain take, where nothing has to remain.
    QString kept;
    const QString name = "delete-" + layout;
    if (layout == "take") {
        open = newSession(name);
        QVERIFY(makeTake(open));
    } else if (layout == "link") {
        // The session itself lies outside and only a link to it is in the sessions folder. Moving
        // the target instead of the link would empty linked-take and fail the `kept` check.
        kept = m_outside.filePath("linked-take");
        QVERIFY(makeSnapshotSession(kept, 1));
        open = newSession(name);
        QVERIFY(QFile::link(kept, open));
    } else if (layout == "root") {
        open = root;
        kept = root;
    } else if (layout == "outside") {
        open = kept = m_outside.filePath(name);
        QVERIFY(makeSnapshotSession(open, 1));
    } else if (layout == "nested") {
        // mkpath creates the outer folder along the way. The path lies below the sessions folder,
        // but two levels down, and only a direct child may go.
        open = kept = newSession(name) + "/inner";
        QVERIFY(makeSnapshotSession(open, 1));
    } else if (layout == "dotdot") {
        QVERIFY(makeSnapshotSession(newSession(name), 1));
        // As text this path begins with the sessions folder and has one more part after the
        // session's name, yet it resolves to the sessions folder itself. A check that compares
        // only the strings would let the whole folder go.
        open = newSession(name) + "/..";
        kept = root;
    }

    SessionViewer viewer;
    viewer.setDialogs(&m_dialogs);
    viewer.loadSession(open);
    // Attached after loading, so only signals caused by the delete are counted.
    QSignalSpy closed(&viewer, &SessionViewer::closed);
    viewer.onDeleteSession();

    // The same question is asked in every row, so a refusal comes after the user has confirmed and
    // not in place of the question.
    QCOMPARE(m_dialogs.asked,
             QStringList {"confirm|Delete session|Delete this session?|The video and its snapshots move to the "
                          "Trash.|Move to Trash"});
    if (!kept.isEmpty()) {
        QVERIFY(QFileInfo(kept).isDir());
        // The sessions folder has no session.json of its own, so for it only the isDir() check
        // above applies.
        QVERIFY(QFileInfo::exists(kept + "/session.json") || kept == root);
    }
    if (!trashed) {
        QCOMPARE(toastText(viewer), QString("Couldn't move the session to the Trash"));
        QCOMPARE(closed.count(), 0);
        QCOMPARE(viewer.sessionDir(), open);
        // For "dotdot" the last part of the path is "..", and files/.. is the Trash folder itself,
        // which may well exist from the earlier rows. The check would say nothing there, so it is
        // left out.
        QVERIFY(!QFileInfo::exists(trash + "/files/" + QFileInfo(open).fileName()) || layout == "dotdot");
        return;
    }

    // Gone from the sessions folder, into the Trash under its own name with
    // the place it came from, and the page is closed.
    QCOMPARE(closed.count(), 1);
    QVERIFY(viewer.sessionDir().isEmpty());
    // exists() follows links and would be false for a link whose target is gone, so isSymLink() is
    // asked as well to be sure that no link is left.
    QVERIFY(!QFileInfo::exists(open) && !QFileInfo(open).isSymLink());
    const QFileInfo inTrash(trash + "/files/" + name);
    QVERIFY(inTrash.exists() || inTrash.isSymLink());
    QCOMPARE(inTrash.isSymLink(), layout == "link");
    // For the link row the entry in the Trash must still be a link to the untouched session; for
    // the take it must be a folder with its session.json inside.
    if (layout == "link")
        QCOMPARE(inTrash.symLinkTarget(), QFileInfo(kept).canonicalFilePath());
    else
        QCOMPARE(readBytes(inTrash.filePath() + "/session.json").isEmpty(), false);
    QByteArray out;
    // The path in the .trashinfo file is percent-encoded, so interpolation is switched off;
    // configparser would otherwise take each % as the start of a reference. An absent key or a
    // malformed date raises an exception, which gives an exit code other than 0 and fails the
    // comparison.
    QCOMPARE(runProcess(test::TestEnv::python(),
                        {"-c",
                         "import configparser, sys, urllib.parse, datetime\n"
                         "c = configparser.ConfigParser(interpolation=None)\n"
                         "c.read(sys.argv[1])\n"
                         "s = c['Trash Info']\n"
                         "datetime.datetime.fromisoformat(s['DeletionDate'])\n"
                         "print(urllib.parse.unquote(s['Path']))\n",
                         trash + "/info/" + name + ".trashinfo"},
                        &out, 60000),
             0);
    QCOMPARE(QString::fromUtf8(out.trimmed()), open);
}

// Declining is silent: one question, then no toast, no closed() signal and the same session still
// open.
void SessionViewerShareTest::deleteDeclinedLeavesEverything()
{
    const QString dir = newSession("delete-declined");
    QVERIFY(makeSnapshotSession(dir, 2));
    m_dialogs.confirm = false;
    SessionViewer viewer;
    viewer.setDialogs(&m_dialogs);
    viewer.loadSession(dir);
    QSignalSpy closed(&viewer, &SessionViewer::closed);
    viewer.onDeleteSession();
    QCOMPARE(m_dialogs.asked.size(), 1);
    QVERIFY(QFileInfo::exists(dir + "/recap.json"));
    QCOMPARE(viewer.sessionDir(), dir);
    QCOMPARE(closed.count(), 0);
    QVERIFY(!viewer.toast());
}

void SessionViewerShareTest::failedMoveKeepsTheSessionOpen()
{
    const QString dir = newSession("delete-no-trash");
    QVERIFY(makeSnapshotSession(dir, 2));
    // A Trash that cannot be made: a plain file stands where its folder goes.
    const QString trash = qEnvironmentVariable("XDG_DATA_HOME") + "/Trash";
    const QString aside = trash + ".aside";
    // A leftover from an interrupted run would make the rename below fail, so it is ruled out
    // first.
    QVERIFY(!QFileInfo::exists(aside));
    // Earlier tests may already have filled the Trash. It is moved aside and brought back
    // afterwards, so their entries are not lost.
    if (QFileInfo::exists(trash))
        QVERIFY(QDir().rename(trash, aside));
    QVERIFY(writeBytes(trash, "not a folder"));

    // Qt, short of a Trash, would use files/ and info/ of the working
    // directory; the test runs in a folder of its own to see that.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString wasCurrent = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));

    SessionViewer viewer;
    viewer.setDialogs(&m_dialogs);
    viewer.loadSession(dir);
    QSignalSpy closed(&viewer, &SessionViewer::closed);
    viewer.onDeleteSession();
    // The toast is copied now and compared only after the working directory and the Trash are
    // restored, because a failing check returns from the test at once and would leave the Trash
    // blocked for the tests that follow.
    const QString toast = toastText(viewer);
    QVERIFY(QDir::setCurrent(wasCurrent));
    // Hidden entries are listed too, so nothing at all may have been created in the working
    // directory.
    QCOMPARE(QDir(work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());

    QVERIFY(QFile::remove(trash));
    if (QFileInfo::exists(aside))
        QVERIFY(QDir().rename(aside, trash));
    QCOMPARE(toast, QString("Couldn't move the session to the Trash"));
    QCOMPARE(closed.count(), 0);
    QCOMPARE(viewer.sessionDir(), dir);
    // A move that fails halfway could take some of the files along, so each one is checked by
    // name.
    for (const char *file : {"/recap.json", "/session.json", "/snap_1.png", "/snap_2.png"})
        QVERIFY2(QFileInfo::exists(dir + file), file);
}

// Follows a whole extraction: the dialog, the progress toast, the job on the pool, then the file,
// the clipboard and one telemetry event.
void SessionViewerShareTest::extractsTheWholeSessionIntoTheExampleFile()
{
    const QString dir = newSession("text-two");
    SessionViewer viewer;
    QVERIFY(openSnapshots(viewer, dir, 2));
    QVERIFY(viewer.canExtractText());
    QSignalSpy telemetry(&viewer, &SessionViewer::telemetryEvent);
    QGuiApplication::clipboard()->setText("before");

    // true reads the whole session; false, as in the tests below, reads the selected snapshot
    // only.
    viewer.runExtractText(true);
    // The question is already on record when runExtractText() returns, so the dialog is answered
    // within the call and only the reading is left to the job.
    QCOMPARE(m_dialogs.asked,
             QStringList {"save|Save extracted text|" + dir + "/extracted_text.txt|Text file (*.txt)"});
    // Checked before the event loop runs again; the final toast is then waited for with the loop
    // running.
    QCOMPARE(toastText(viewer), QString("Reading text from 2 snapshot(s)…"));

    QTRY_COMPARE_WITH_TIMEOUT(toastText(viewer), QString("Text copied — also saved to extracted_text.txt"), 30000);
    QCOMPARE(readBytes(dir + "/extracted_text.txt"), QByteArray("Session text extract\n"
                                                               "\n"
                                                               "Snapshot 1\n"
                                                               "----------\n"
                                                               "Hello\n"
                                                               "\n"
                                                               "Snapshot 2\n"
                                                               "----------\n"
                                                               "(no text detected)\n"
                                                               "\n"));
    // The clipboard gets only what was recognised: no title, no headings and no "(no text
    // detected)" for the second picture.
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("Hello"));
    QCOMPARE(telemetry.count(), 1);
    QCOMPARE(telemetry.at(0).at(0).toString(), QString("export_completed"));
    QCOMPARE(telemetry.at(0).at(1).toMap(), (QVariantMap {{"format", "txt"}}));
}

// All rows read the fifth picture. The first three vary the name picked in the dialog, the last
// one the recognised text.
void SessionViewerShareTest::extractsOneSnapshot_data()
{
    QTest::addColumn<QString>("chosen");   // the name picked in the dialog; empty: the one proposed
    QTest::addColumn<QString>("written");  // the file that is written
    QTest::addColumn<QString>("text");     // what the recogniser reads in the fifth picture
    QTest::addColumn<QString>("expected"); // the recognised text as written and copied
    QTest::newRow("the proposed name") << QString() << "snapshot_5_text.txt" << "Fifth" << "Fifth";
    QTest::newRow("a name in capitals keeps its extension") << "Notes.TXT" << "Notes.TXT" << "Fifth" << "Fifth";
    QTest::newRow("a name without one gets .txt") << "notes" << "notes.txt" << "Fifth" << "Fifth";
    // Only the outer white space goes: the tab before "line one" is removed, while the two spaces
    // that indent "line two" stay.
    QTest::newRow("white space around the text is trimmed")
        << QString() << "snapshot_5_text.txt" << "  \n\tline one\n  line two \n\n" << "line one\n  line two";
}

void SessionViewerShareTest::extractsOneSnapshot()
{
    QFETCH(QString, chosen);
    QFETCH(QString, written);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // The row's name becomes part of the folder name, spaces turned into underscores, so a file
    // left by one row cannot satisfy another.
    const QString dir = newSession(QStringLiteral("text-one-%1").arg(QTest::currentDataTag()).replace(' ', '_'));
    SessionViewer viewer;
    QVERIFY(openSnapshots(viewer, dir, 5));
    // Replaces "Fifth" under width 44, the picture at position 4, before a job starts; cleanup()
    // restores it after the row.
    m_engine.textByWidth.insert(44, text);
    if (!chosen.isEmpty())
        m_dialogs.choosePath = [dir, chosen](const QString &) { return dir + "/" + chosen; };

    // Positions count from 0, while file names and headings count from 1: position 4 is "Snapshot
    // 5" and snapshot_5_text.txt.
    viewer.setSelectedSnapshot(4);
    viewer.runExtractText(false);
    // The proposal is the same in every row, since `chosen` only changes the answer that comes
    // back.
    QCOMPARE(m_dialogs.asked,
             QStringList {"save|Save extracted text|" + dir + "/snapshot_5_text.txt|Text file (*.txt)"});
    QCOMPARE(toastText(viewer), QString("Reading text from 1 snapshot(s)…"));
    QTRY_COMPARE_WITH_TIMEOUT(toastText(viewer), "Text copied — also saved to " + written, 30000);

    // No title line for one snapshot, and its number is its place in the
    // session.
    QCOMPARE(QString::fromUtf8(readBytes(dir + "/" + written)), "Snapshot 5\n----------\n" + expected + "\n\n");
    QCOMPARE(QGuiApplication::clipboard()->text(), expected);
    // Guards against a doubled extension: "Notes.TXT" must not also lead to Notes.TXT.txt.
    QVERIFY(!QFileInfo::exists(dir + "/" + written + ".txt"));
}

void SessionViewerShareTest::invalidSelectionDoesNothing_data()
{
    QTest::addColumn<int>("selected");
    QTest::newRow("nothing selected") << -1;
    // The session has three pictures at positions 0 to 2, so 3 is the first position that is out
    // of range.
    QTest::newRow("past the last snapshot") << 3;
}

void SessionViewerShareTest::invalidSelectionDoesNothing()
{
    QFETCH(int, selected);
    // Adding 1 keeps the minus sign out of the name: -1 gives text-invalid-0 and 3 gives
    // text-invalid-4.
    const QString dir = newSession(QStringLiteral("text-invalid-%1").arg(selected + 1));
    SessionViewer viewer;
    QVERIFY(openSnapshots(viewer, dir, 3));
    viewer.setSelectedSnapshot(selected);
    viewer.runExtractText(false);
    // The selection is checked before the dialog, so the user is not asked for a file name that
    // would never be used.
    QVERIFY(m_dialogs.asked.isEmpty());
    QVERIFY(!viewer.toast());
    QCOMPARE(QDir(dir).entryList({"*.txt"}, QDir::Files), QStringList());
}

void SessionViewerShareTest::noTextLeavesTheClipboardAlone()
{
    const QString dir = newSession("text-none");
    SessionViewer viewer;
    QVERIFY(openSnapshots(viewer, dir, 2));
    // White space alone counts as no text once trimmed. With the empty second picture, the whole
    // session now yields nothing to copy.
    m_engine.textByWidth.insert(40, " \n ");
    QGuiApplication::clipboard()->setText("keep me");

    viewer.runExtractText(true);
    QTRY_COMPARE_WITH_TIMEOUT(toastText(viewer), QString("No text found — saved extracted_text.txt anyway"), 30000);
    // The file is written even so, with the placeholder under each heading, while the clipboard
    // keeps its earlier content.
    QCOMPARE(readBytes(dir + "/extracted_text.txt"),
             QByteArray("Session text extract\n\nSnapshot 1\n----------\n(no text detected)\n\n"
                        "Snapshot 2\n----------\n(no text detected)\n\n"));
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("keep me"));
}

void SessionViewerShareTest::unavailableRecogniserOffersNothing()
{
    const QString dir = newSession("text-unavailable");
    SessionViewer viewer;
    QVERIFY(openSnapshots(viewer, dir, 2));
    // Switched off only after the viewer has been given the engine, so canExtractText() has to ask
    // the engine at each call and cannot rely on an answer from setOcrEngine().
    m_engine.available = false;
    m_engine.reads = 0;
    QVERIFY(!viewer.canExtractText());
    viewer.runExtractText(true);
    QVERIFY(m_dialogs.asked.isEmpty());

    // The engine the program has (no recognition backend) is never offered.
    ai::OCREngine builtIn;
    viewer.setOcrEngine(&builtIn);
    QVERIFY(!viewer.canExtractText());
    viewer.runExtractText(true);
    // builtIn is declared after the viewer and is therefore destroyed first, so the viewer has to
    // let go of it before the test ends. Null is a valid argument and means no recogniser.
    viewer.setOcrEngine(nullptr);
    QVERIFY(!viewer.canExtractText());
    viewer.runExtractText(true);
    QVERIFY(m_dialogs.asked.isEmpty());
    QVERIFY(!viewer.toast());
    // No read may have started in any of the three cases: engine unavailable, no backend, no
    // engine.
    QCOMPARE(m_engine.reads.load(), 0);
}

// A failed save must not cost the user the text: it still reaches the clipboard, and the toast
// names the file that could not be written.
void SessionViewerShareTest::unwritableTargetStillCopiesTheText()
{
    const QString dir = newSession("text-unwritable");
    SessionViewer viewer;
    QVERIFY(openSnapshots(viewer, dir, 2));
    QSignalSpy telemetry(&viewer, &SessionViewer::telemetryEvent);
    // A folder that is a plain file: no one can write below it.
    QVERIFY(writeBytes(dir + "/blocked", "a file"));
    m_dialogs.choosePath = [dir](const QString &) { return dir + "/blocked/out.txt"; };
    QGuiApplication::clipboard()->setText("before");

    viewer.runExtractText(true);
    QTRY_COMPARE_WITH_TIMEOUT(toastText(viewer), QString("Couldn't save out.txt — text copied to the clipboard"), 30000);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("Hello"));
    // export_completed is reported only for a file that was really written.
    QCOMPARE(telemetry.count(), 0);
    QCOMPARE(readBytes(dir + "/blocked"), QByteArray("a file"));
}

void SessionViewerShareTest::viewerGoneWhileTheJobRuns()
{
    const QString dir = newSession("text-viewer-gone");
    QSemaphore gate;
    // On the heap, so that the test can delete it while the job is still reading.
    auto *viewer = new SessionViewer;
    QVERIFY(openSnapshots(*viewer, dir, 2));
    m_engine.gate = &gate;
    m_engine.reads = 0;
    QGuiApplication::clipboard()->setText("before");

    viewer->runExtractText(true);
    // Once the count is 1 the job stands at the gate in its first read, so the delete below surely
    // falls in the middle of the job.
    QTRY_COMPARE_WITH_TIMEOUT(m_engine.reads.load(), 1, 30000);
    delete viewer;
    // One release for each of the two pictures. They come only after the delete has returned, so
    // the viewer's destructor must not wait for the job; it would hang here.
    gate.release(2);

    // The file is still written; the result finds nobody to report to.
    QVERIFY(handoff::waitForDone(*QThreadPool::globalInstance(), 60000));
    // Gives a result that was posted to the deleted viewer the chance to arrive, so that a wrong
    // delivery would show up in the clipboard check.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(readBytes(dir + "/extracted_text.txt"),
             QByteArray("Session text extract\n\nSnapshot 1\n----------\nHello\n\n"
                        "Snapshot 2\n----------\n(no text detected)\n\n"));
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("before"));
}

// The recogniser's owner takes it away (hands the viewer another one, or
// none) and deletes it while a job reads with it: the read under way ends
// before the hand-over returns, no later read reaches it, and no file claims
// the unread pictures hold no text.
void SessionViewerShareTest::engineGoneWhileTheJobRuns_data()
{
    QTest::addColumn<bool>("replaced");
    QTest::newRow("withdrawn, then deleted") << false;
    QTest::newRow("replaced, then deleted") << true;
}

// Differs from the test above in what goes away: the viewer stays, and the job loses the engine it
// reads with. Here the job must stop without writing its file.
void SessionViewerShareTest::engineGoneWhileTheJobRuns()
{
    QFETCH(bool, replaced);
    class Counting : public StandInEngine {
    public:
        // Points to a counter outside the engine, because the count is checked after the engine
        // has been deleted.
        std::atomic<int> *tally = nullptr;
        QString extractText(const QImage &image) override
        {
            tally->fetch_add(1);
            return StandInEngine::extractText(image);
        }
    };
    const QString dir = newSession(replaced ? "text-engine-replaced" : "text-engine-gone");
    SessionViewer viewer;
    QVERIFY(openSnapshots(viewer, dir, 3));
    QSemaphore gate;
    std::atomic<int> reads {0};
    // On the heap, so that it can be deleted right after the viewer has given it up. It takes the
    // place of m_engine, which openSnapshots() had set.
    auto *engine = new Counting;
    engine->tally = &reads;
    engine->gate = &gate;
    engine->textByWidth = m_engine.textByWidth;
    viewer.setOcrEngine(engine);
    // Set to zero so that the check at the end notices a job that carries on with the replacement
    // engine.
    m_engine.reads = 0;

    viewer.runExtractText(true);
    QTRY_COMPARE_WITH_TIMEOUT(reads.load(), 1, 30000);
    // The read under way is let go only while the engine is on its way out.
    std::thread opener([&gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // More than the three pictures need: a read that wrongly follows would run through and be
        // counted, not hang at the gate.
        gate.release(10);
    });
    viewer.setOcrEngine(replaced ? &m_engine : nullptr);
    // Allowed only because setOcrEngine() has returned, and with it the last read that used this
    // engine.
    delete engine;
    // Needed before `gate` and `opener` leave scope: the thread uses the semaphore, and destroying
    // a std::thread that can still be joined ends the program.
    opener.join();
    QVERIFY(handoff::waitForDone(*QThreadPool::globalInstance(), 60000));
    QCoreApplication::processEvents();
    // Of three pictures only the first was read. A replacement serves later requests and does not
    // finish the old job.
    QCOMPARE(reads.load(), 1);
    QCOMPARE(m_engine.reads.load(), 0);
    QVERIFY(!QFileInfo::exists(dir + "/extracted_text.txt"));
    QCOMPARE(viewer.canExtractText(), replaced);
}

// The sheet's share rows: their facts come from the viewer (the Text tab only
// with an available recogniser, the selection only when it names a
// snapshot), and each request closes the sheet and is carried out.
void SessionViewerShareTest::exportSheetSharesThroughTheViewer()
{
    const QString dir = newSession("sheet-share");
    SessionViewer viewer;
    viewer.resize(1000, 700);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    QVERIFY(openSnapshots(viewer, dir, 3));
    RecordingFileManager manager;
    viewer.setFileManager(&manager);

    m_engine.available = false;
    viewer.showExportSheet("share");
    // This pointer is used until the end of the test, so each later showExportSheet() must show
    // the same sheet again with a refreshed state and not create another.
    stage::ExportSheet *sheet = viewer.exportSheet();
    QVERIFY(sheet);
    QVERIFY(!sheet->state().canExtractText);
    QVERIFY(!sheet->state().hasRecapText);
    // -1 stands for no selection, the state of a session that has just been loaded.
    QCOMPARE(sheet->state().selectedSnapshot, -1);
    sheet->dismiss();

    m_engine.available = true;
    viewer.setRecapText("Three snapshots of the settings");
    viewer.setSelectedSnapshot(2);
    viewer.showExportSheet("share");
    QVERIFY(sheet->state().canExtractText);
    QVERIFY(sheet->state().hasRecapText);
    QCOMPARE(sheet->state().selectedSnapshot, 2);

    emit sheet->copyRecapRequested();
    // The sheet need not be gone as soon as the signal returns, so its closing is waited for.
    QTRY_VERIFY_WITH_TIMEOUT(!sheet->isVisible(), 30000);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("Three snapshots of the settings"));

    viewer.showExportSheet("share");
    emit sheet->revealSessionRequested();
    // The session has no recording.mp4, so the folder itself is shown.
    QCOMPARE(manager.shown, QStringList {dir});

    viewer.showExportSheet("text");
    emit sheet->extractTextRequested(false);
    // The selection set above, position 2, still holds although the sheet was opened again; it
    // gives the name snapshot_3_text.txt.
    QCOMPARE(m_dialogs.asked, QStringList {"save|Save extracted text|" + dir + "/snapshot_3_text.txt|Text file (*.txt)"});
    QTRY_COMPARE_WITH_TIMEOUT(toastText(viewer), QString("Text copied — also saved to snapshot_3_text.txt"), 30000);

    // Declined, so that the request is seen to reach the question while the session stays in
    // place.
    m_dialogs.confirm = false;
    viewer.showExportSheet("share");
    emit sheet->deleteSessionRequested();
    // The record was not cleared in between: the first entry is the save dialog from the
    // extraction, the second this confirmation.
    QCOMPARE(m_dialogs.asked.size(), 2);
    QVERIFY(m_dialogs.asked.last().startsWith("confirm|Delete session|"));
    QVERIFY(QFileInfo::exists(dir + "/recap.json"));
}

VELMARINTH_TEST_MAIN(SessionViewerShareTest)
#include "tst_session_viewer_share.moc"
