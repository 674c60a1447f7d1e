// The session viewer over real take folders: finding the video, opening a
// plain take, a project and a folder without video, playing a trimmed range,
// writing project.json after the inspector's edits, the timeline's waveform
// and thumbnails from the take's editor cache, and the lanes' collapse.
#include "foundation/AppPaths.h"
#include "foundation/ThreadHandOff.h"
#include "gui/MainWindow.h"
#include "media/AudioPeaks.h"
#include "media/ThumbnailStrip.h"
#include "gui/PlaybackControlBar.h"
#include "gui/SessionViewer.h"
#include "gui/TimelineBar.h"
#include "recording/edit/ProjectFile.h"
#include "stage/CompositorPreview.h"
#include "stage/StageControlPanel.h"
#include "tests/support/JsonFiles.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <algorithm>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace velmarinth;
using velmarinth::test::readJsonByPython;
using velmarinth::test::runProcess;

namespace {

// Opening with WriteOnly truncates, so a second call on the same path replaces the old content,
// which the tests use to rewrite session.json. The QFile closes at the end of the function, so the
// bytes are on disk before the caller goes on. A failed open marks the running test as failed, but
// returns from this helper alone.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(bytes);
}

// An empty object still gives a valid file with no keys, which is what the fallback rows without a
// format or mp4_path need.
void writeJson(const QString &path, const QJsonObject &o)
{
    writeFile(path, QJsonDocument(o).toJson());
}

// A 4 s take: a moving test picture with its frame number, and a 440 Hz tone.
bool makeTake(const QString &mp4, double seconds = 4)
{
    // At 25 pictures a second, the default 4 s give 100 pictures, 40 ms apart; the playback and
    // strip checks rely on these lengths. The "file:" prefix makes ffmpeg read the rest as a plain
    // path even if it contains a colon. ffmpeg's own output is printed when the run fails.
    QByteArray output;
    const int rc = runProcess(
        AppPaths::ffmpegPath(),
        {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         QStringLiteral("testsrc2=s=320x240:r=25:d=%1").arg(seconds), "-f", "lavfi", "-i",
         QStringLiteral("sine=f=440:d=%1").arg(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
         "yuv420p", "-c:a", "aac", "-shortest", "file:" + mp4},
        &output, 120000);
    if (rc != 0)
        qWarning() << output;
    return rc == 0;
}

// ffmpeg chooses the container from the file's ending, so the path has to end in .wav. The caller
// gets just success or failure.
bool makeTone(const QString &wav, double seconds)
{
    QByteArray output;
    return runProcess(AppPaths::ffmpegPath(),
                      {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       QStringLiteral("sine=f=880:d=%1").arg(seconds), "file:" + wav},
                      &output, 120000)
           == 0;
}

// An ffmpeg that writes its arguments to `log` before running the real one.
QString countingFfmpeg(const QString &dir, const QString &log)
{
    // "$*" joins the arguments into one line, so each run adds one line to the log and lineCount()
    // can count runs. ">>" keeps the lines of earlier runs, and exec replaces the shell, so exit
    // code and signals are those of the real ffmpeg. An empty result means the script could not be
    // written.
    const QString path = dir + "/ffmpeg";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write("#!/bin/sh\necho \"$*\" >> '" + log.toUtf8() + "'\nexec '" + AppPaths::ffmpegPath().toUtf8()
               + "' \"$@\"\n");
    // The script has to be closed before it is started: Linux refuses to execute a file that is
    // still open for writing, and buffered text might not be on disk yet.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// A file that does not exist yet counts as 0, so a test can poll before the first run has written.
// Counting newlines rather than text leaves out a line that is only half written.
int lineCount(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
}

// The search goes by accessible name because the visible text changes with the state: the tracks
// button's text gains an arrow. The result is null when no button has that name.
QPushButton *transportButton(PlaybackControlBar *bar, const QString &accessibleName)
{
    for (QPushButton *b : bar->findChildren<QPushButton *>())
        if (b->accessibleName() == accessibleName)
            return b;
    return nullptr;
}

// The tests emit activated() on the shortcut found here instead of sending keys, so they need no
// keyboard focus. Null means that the window has no shortcut for these keys, so check it before
// use.
QShortcut *stageShortcut(MainWindow &window, const QKeySequence &keys)
{
    for (QShortcut *s : std::as_const(window.stageShortcuts))
        if (s->key() == keys)
            return s;
    return nullptr;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, and a slot ending in _data
// fills the rows for the slot named before it. The tests build their own temporary folders and the
// class has no fields, so what can leak from one to the next is QSettings; the two tests that
// change the "editor" group remove it at both ends.
class SessionViewerTest : public QObject {
    Q_OBJECT
private slots:
    void findRecordingPathFallbacks_data();
    void findRecordingPathFallbacks();
    void findRecordingPathRefusesOddFiles();
    void plainTakeOpensWithHeaderAndPlaysTrimmedRange();
    void projectTakeMountsItsProject();
    void folderWithoutVideoShowsPlaceholder();
    void inspectorBurstWritesProjectOnceAndMarksSession();
    void snapshotSessionNeverWrites();
    void readOnlyFolderReportsAndKeepsFiles();
    void loadDuringLoadWaitOpensLastFolder();
    void timelineShowsWaveformAndThumbnailsFromTheCache();
    void mediaJobsOnlyServeTheTakeOnScreen();
    void mediaJobsEndWithTheViewer();
    void lanesCollapseIsRememberedAndGuideOnlyBorrowsIt();
    void videoAndGuideKeysOnTheStagePage();
    void renderToPng();
};

// Each row lists the files of a take, the format and mp4_path for its session.json, and the bare
// name of the file that must be chosen. An empty expected name means that nothing may be found.
void SessionViewerTest::findRecordingPathFallbacks_data()
{
    QTest::addColumn<QStringList>("files"); // name or name=size
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("mp4Path");
    QTest::addColumn<QString>("expected");

    QTest::newRow("project raw") << QStringList{"recording.mp4=10", "recording_polished.mp4=20"}
                                 << "project" << "" << "recording.mp4";
    QTest::newRow("polished") << QStringList{"recording.mp4=10", "recording_polished.mp4=20"} << "" << ""
                              << "recording_polished.mp4";
    QTest::newRow("mp4_path inside") << QStringList{"recording.mp4=10", "take.mp4=5"} << "" << "take.mp4"
                                     << "take.mp4";
    // The test puts a 100-byte x.mp4 beside the take folder, so this path leads to a real file. It
    // is refused for where it lies, not for being missing.
    QTest::newRow("mp4_path escaping") << QStringList{"recording.mp4=10"} << "" << "../x.mp4" << "recording.mp4";
    QTest::newRow("project without raw")
        << QStringList{"recording_polished.mp4=20"} << "project" << "" << "recording_polished.mp4";
    QTest::newRow("empty recording beside video")
        << QStringList{"recording.mp4=0", "video.mp4=8"} << "" << "" << "video.mp4";
    // output.mp4 has 50 bytes and session.mp4 has 8, yet session.mp4 wins: among the known names
    // their order decides, not the size.
    QTest::newRow("alternate order") << QStringList{"output.mp4=50", "session.mp4=8"} << "" << "" << "session.mp4";
    // No known name is present here, so size decides among the mp4 files: 9 bytes beat 3. The
    // 99-byte b.mov is larger still but does not count, and the ending is matched without regard
    // to case.
    QTest::newRow("largest, upper case") << QStringList{"a.mp4=3", "clip.MP4=9", "b.mov=99"} << "" << ""
                                         << "clip.MP4";
    QTest::newRow("only empty files") << QStringList{"a.mp4=0", "recording.mp4=0"} << "" << "" << "";
    QTest::newRow("nothing") << QStringList{} << "" << "" << "";
}

void SessionViewerTest::findRecordingPathFallbacks()
{
    QFETCH(QStringList, files);
    QFETCH(QString, format);
    QFETCH(QString, mp4Path);
    QFETCH(QString, expected);
    QTemporaryDir root;
    const QString dir = root.filePath("take");
    QVERIFY(QDir().mkpath(dir));
    writeFile(root.filePath("x.mp4"), QByteArray(100, 'x')); // outside the take
    // "clip.MP4=9" becomes a file clip.MP4 of 9 bytes. An entry without "=" has no second part, so
    // value() falls back to "1" and the file gets one byte.
    for (const QString &entry : files) {
        const QStringList parts = entry.split('=');
        writeFile(dir + '/' + parts.at(0), QByteArray(parts.value(1, "1").toInt(), 'v'));
    }
    QJsonObject meta;
    if (!format.isEmpty())
        meta["format"] = format;
    if (!mp4Path.isEmpty())
        meta["mp4_path"] = mp4Path;
    writeJson(dir + "/session.json", meta);
    const QString found = SessionViewer::findRecordingPath(dir);
    // An empty result is compared as a whole path, because "nothing found" must mean no path at
    // all. Otherwise the file name is enough: the outside x.mp4 is not an expected name in any
    // row, so choosing it would fail here too.
    if (expected.isEmpty())
        QCOMPARE(found, QString());
    else
        QCOMPARE(QFileInfo(found).fileName(), expected);
}

void SessionViewerTest::findRecordingPathRefusesOddFiles()
{
    QTemporaryDir root;
    const QString dir = root.filePath("take");
    QVERIFY(QDir().mkpath(dir));
    writeFile(root.filePath("outside.mp4"), QByteArray(100, 'x'));
    // A link out of the folder and a FIFO under the expected names.
    QVERIFY(QFile::link(root.filePath("outside.mp4"), dir + "/recording.mp4"));
    // A FIFO has the right name but is no regular file. Opening one for reading without a writer
    // would block, so the search has to judge it by its type.
    QCOMPARE(::mkfifo(QFile::encodeName(dir + "/video.mp4").constData(), 0600), 0);
    // mp4_path is absolute this time and names an existing file outside the take. With the link
    // and the FIFO this makes three candidates, and none may be accepted.
    writeJson(dir + "/session.json", QJsonObject{{"mp4_path", root.filePath("outside.mp4")}});
    QCOMPARE(SessionViewer::findRecordingPath(dir), QString());
    // A link that stays inside the folder is its target.
    writeFile(dir + "/real.bin", QByteArray(10, 'r'));
    // This removes the link and leaves its target alone. It has to go first because QFile::link()
    // does not replace an existing name.
    QFile::remove(dir + "/recording.mp4");
    QVERIFY(QFile::link(dir + "/real.bin", dir + "/recording.mp4"));
    QVERIFY(!SessionViewer::findRecordingPath(dir).isEmpty());
}

void SessionViewerTest::plainTakeOpensWithHeaderAndPlaysTrimmedRange()
{
    QTemporaryDir root;
    const QString dir = root.filePath("take");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(makeTake(dir + "/recording.mp4"));
    writeJson(dir + "/session.json",
              {{"duration", 4.0}, {"start_time", "2024-05-01T09:30:00"}, {"canvas", "320x240"}, {"source", "screen"}});

    SessionViewer viewer;
    viewer.resize(1100, 700);
    viewer.show();
    QStringList order;
    // Both signals are connected before loadSession() because they are emitted while it runs. The
    // list is compared right after the call without an event loop, so the test also fixes their
    // order: device first, then size and length.
    connect(&viewer, &SessionViewer::deviceResolved, this, [&](const QString &d) { order << "device:" + d; });
    // The length is reduced to 1 or 0 for "more than 3.5 s", so small differences in the encoded
    // length do not change the text. A 4 s take gives "meta:320x240:1".
    connect(&viewer, &SessionViewer::sessionMetadataReady, this,
            [&](double d, int w, int h) { order << QStringLiteral("meta:%1x%2:%3").arg(w).arg(h).arg(d > 3.5); });
    viewer.loadSession(dir);

    QCOMPARE(order, (QStringList{"device:desktop", "meta:320x240:1"}));
    QCOMPARE(viewer.sessionDir(), dir);
    QVERIFY(viewer.isCompositeMounted());
    QVERIFY(!viewer.isProjectMounted());
    QVERIFY(!viewer.isSnapshotOnly());
    QCOMPARE(viewer.metaText(), QStringLiteral("0:04 · 01 May 2024, 09:30"));
    QVERIFY(qAbs(viewer.duration() - 4.0) < 0.2);
    QVERIFY(viewer.compositorHost()->isVisible());
    QVERIFY(viewer.timeline()->isVisible());
    QCOMPARE(viewer.project().geometry.videoW, 320);
    // The viewer reports the canonical path, so the expected one is resolved too; the temporary
    // folder may itself be reached through a link.
    QCOMPARE(viewer.findRecordingPath(), QFileInfo(dir + "/recording.mp4").canonicalFilePath());

    QSignalSpy trim(&viewer, &SessionViewer::trimChanged);
    viewer.setTrimRange(1.0, 3.0, true);
    QCOMPARE(trim.count(), 0); // a trim set by the program is not reported back
    QCOMPARE(viewer.timeline()->trimRange().first, 1.0);

    QList<double> positions;
    connect(&viewer, &SessionViewer::positionUpdated, this, [&](double t) { positions << t; });
    // Nothing has moved the position into the trimmed range, so starting playback has to go to the
    // in point by itself. It must also stop by itself, since the test never pauses it.
    viewer.onPlayPause();
    QVERIFY(viewer.isPlaying());
    QVERIFY(viewer.transport()->isPlaying());
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isPlaying(), 30000);
    QVERIFY(!positions.isEmpty());
    // Played from the trim's in and never past its out. How many positions
    // came on the way depends on how many pictures a busy machine shows in
    // time, so it is printed, not judged.
    QVERIFY2(positions.first() >= 0.99, qPrintable(QString::number(positions.first())));
    // The slack of 0.01 s is smaller than the 40 ms between two pictures, so showing the picture
    // before the in point, at 0.96, would fail.
    QVERIFY(std::all_of(positions.begin(), positions.end(), [](double t) { return t >= 0.99 && t <= 3.0; }));
    qInfo() << "positions on the way:"
            << std::count_if(positions.begin(), positions.end(), [](double t) { return t > 1.0 && t < 3.0; });
    // Playback must rest on the out point itself, not on the time of the last picture shown before
    // it, such as 2.96.
    QCOMPARE(viewer.playbackPosition(), 3.0);
    QVERIFY(!viewer.transport()->isPlaying());
}

void SessionViewerTest::projectTakeMountsItsProject()
{
    QTemporaryDir root;
    const QString dir = root.filePath("take");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(makeTake(dir + "/recording.mp4", 2));
    recording::SmartProject project;
    project.sources.screen = "recording.mp4";
    // The padding serves as a marker. It is read back from the viewer and from the inspector, so a
    // load that fills just one of them fails.
    project.background.padding = 0.2;
    QVERIFY(recording::saveProject(dir, project));
    writeJson(dir + "/session.json", {{"format", "project"}, {"project_path", "project.json"}, {"duration", 2.0}});

    SessionViewer viewer;
    viewer.resize(900, 600);
    viewer.show();
    viewer.loadSession(dir);
    QVERIFY(viewer.isProjectMounted());
    QVERIFY(viewer.isCompositeMounted());
    QCOMPARE(viewer.project().background.padding, 0.2);
    QCOMPARE(viewer.inspector()->smartProject().background.padding, 0.2);

    // A project whose screen source leads out of the folder is not mounted
    // from there: the folder's own recording plays instead.
    project.sources.screen = "../elsewhere.mp4";
    // The file outside exists, so it is the way out of the folder that is refused and not a
    // missing source. The same viewer is used again, so the mounted project of the first load has
    // to be given up as well.
    writeFile(root.filePath("elsewhere.mp4"), QByteArray(100, 'e'));
    QVERIFY(recording::saveProject(dir, project));
    viewer.loadSession(dir);
    QVERIFY(!viewer.isProjectMounted());
    QVERIFY(viewer.isCompositeMounted());
}

void SessionViewerTest::folderWithoutVideoShowsPlaceholder()
{
    QTemporaryDir root;
    const QString dir = root.filePath("snaps");
    QVERIFY(QDir().mkpath(dir));
    writeJson(dir + "/session.json", {{"duration", 12.0}, {"device", "iphone"}});
    SessionViewer viewer;
    viewer.resize(900, 600);
    viewer.show();
    QSignalSpy meta(&viewer, &SessionViewer::sessionMetadataReady);
    viewer.loadSession(dir);
    QVERIFY(viewer.isSnapshotOnly());
    QVERIFY(!viewer.isCompositeMounted());
    QVERIFY(viewer.placeholderWidget()->isVisible());
    QVERIFY(!viewer.timeline()->isVisible());
    QVERIFY(!viewer.transport()->isVisible());
    // Listeners hear about a take without video as well, exactly once, although no picture size
    // can be read from a file.
    QCOMPARE(meta.count(), 1);

    // Escape closes the director drawer first, then reports nothing to close.
    viewer.inspector()->setDirectorOpen(true);
    QVERIFY(viewer.dismissOverlay());
    QVERIFY(!viewer.inspector()->isDirectorOpen());
    QVERIFY(!viewer.dismissOverlay());

    // An unreadable session.json leaves no stale header behind.
    writeFile(dir + "/session.json", "{ not json");
    // The same viewer has just shown this folder with a length of 12 s, so a header kept from that
    // load would be noticed here.
    viewer.loadSession(dir);
    QCOMPARE(viewer.metaText(), QString());

    // A negative length (a copied or hand-edited file) is not shown or
    // handed on: it counts as not known.
    writeJson(dir + "/session.json", {{"duration", -3.0}, {"device", "iphone"}});
    // The spy still holds the signals of the earlier loads. Clearing it makes the count and the
    // first entry belong to the load that follows.
    meta.clear();
    viewer.loadSession(dir);
    QCOMPARE(viewer.duration(), 0.0);
    QCOMPARE(meta.count(), 1);
    QCOMPARE(meta.first().first().toDouble(), 0.0);
    QVERIFY2(!viewer.metaText().contains(QLatin1Char('-')), qPrintable(viewer.metaText()));
}

void SessionViewerTest::inspectorBurstWritesProjectOnceAndMarksSession()
{
    QTemporaryDir root;
    const QString dir = root.filePath("take");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(makeTake(dir + "/recording.mp4", 2));
    writeJson(dir + "/session.json", {{"duration", 2.0}, {"start_time", "2024-05-01T09:30:00"}});
    SessionViewer viewer;
    viewer.show();
    viewer.loadSession(dir);
    QVERIFY(viewer.isCompositeMounted());

    QSignalSpy saved(&viewer, &SessionViewer::projectSaved);
    stage::StageControlPanel *panel = viewer.inspector();
    recording::SmartProject edited = panel->smartProject();
    // Setting the panel's project and then emitting changed() stands in for a user's edit. Three
    // edits give two writes: 0.05 goes out at once, and 0.1 and 0.15 share the later one, so the
    // reopened project must hold 0.15.
    for (double padding : {0.05, 0.1, 0.15}) {
        edited.background.padding = padding;
        panel->setSmartProject(edited);
        emit panel->changed();
    }
    // The first edit made the plain take a project on disk at once; the
    // rest of the burst is written once, after it.
    QCOMPARE(saved.count(), 1);
    QVERIFY(QFile::exists(dir + "/project.json"));
    QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 2, 10000);
    // The count was 2 a moment ago; this wait keeps the event loop running so that a surplus third
    // write would show up in the next check.
    QTest::qWait(400);
    QCOMPARE(saved.count(), 2);
    QCOMPARE(saved.at(0).at(0).toBool(), true);
    QCOMPARE(saved.at(1).at(0).toBool(), true);

    const QJsonObject session = readJsonByPython(dir + "/session.json");
    QCOMPARE(session.value("format").toString(), QStringLiteral("project"));
    QCOMPARE(session.value("project_path").toString(), QStringLiteral("project.json"));
    // start_time was in the file before the edit. Marking the session as a project must add its
    // keys and keep what was there.
    QCOMPARE(session.value("start_time").toString(), QStringLiteral("2024-05-01T09:30:00"));
    QVERIFY(!readJsonByPython(dir + "/project.json").isEmpty());

    // A reopen mounts the written project.
    viewer.loadSession(dir);
    QVERIFY(viewer.isProjectMounted());
    QCOMPARE(viewer.project().background.padding, 0.15);

    // An edit still waiting when another take opens lands in its own take.
    const QString other = root.filePath("other");
    QVERIFY(QDir().mkpath(other));
    edited.background.padding = 0.3;
    panel->setSmartProject(edited);
    emit panel->changed();
    // No event loop runs between the edit and this call, so the load itself has to write the
    // waiting edit, and it must do so while the old folder is still the current one. Hence 0.3 is
    // expected in the first take and no project.json in the other.
    viewer.loadSession(other);
    recording::SmartProject reread;
    QVERIFY(recording::loadProject(dir, reread));
    QCOMPARE(reread.background.padding, 0.3);
    QVERIFY(!QFile::exists(other + "/project.json"));

    // Closing the take writes what is still pending and hides the preview.
    viewer.loadSession(dir);
    QVERIFY(viewer.compositorHost()->isVisible());
    edited.background.padding = 0.4;
    panel->setSmartProject(edited);
    emit panel->changed();
    // The project is read from disk right after this returns, so the waiting write must be
    // finished by then. It also has to happen before the session folder is cleared, or there would
    // be no place left to write to.
    viewer.unloadSession();
    QCOMPARE(viewer.sessionDir(), QString());
    QVERIFY(!viewer.compositorHost()->isVisible());
    QVERIFY(recording::loadProject(dir, reread));
    QCOMPARE(reread.background.padding, 0.4);
}

void SessionViewerTest::snapshotSessionNeverWrites()
{
    QTemporaryDir root;
    const QString dir = root.filePath("snaps");
    QVERIFY(QDir().mkpath(dir));
    writeJson(dir + "/session.json", {{"duration", 3.0}});
    SessionViewer viewer;
    viewer.loadSession(dir);
    QSignalSpy saved(&viewer, &SessionViewer::projectSaved);
    emit viewer.inspector()->changed();
    // A write that must not happen gives no signal to wait for, so the event loop runs for a fixed
    // time in which a delayed write could come up.
    QTest::qWait(600);
    QCOMPARE(saved.count(), 0);
    QVERIFY(!QFile::exists(dir + "/project.json"));
}

void SessionViewerTest::readOnlyFolderReportsAndKeepsFiles()
{
    QTemporaryDir root;
    const QString dir = root.filePath("take");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(makeTake(dir + "/recording.mp4", 2));
    // The text is kept as bytes so that the file can later be compared whole; a session.json
    // rewritten with the same meaning would also fail.
    const QByteArray sessionText = QJsonDocument(QJsonObject{{"duration", 2.0}}).toJson();
    writeFile(dir + "/session.json", sessionText);
    SessionViewer viewer;
    // The take is opened before the way is blocked, so it loads as a plain take and the failure
    // falls on the first write after an edit.
    viewer.loadSession(dir);
    // A folder in the project file's place makes the write fail, also for root.
    QVERIFY(QDir().mkpath(dir + "/project.json/x"));
    QSignalSpy saved(&viewer, &SessionViewer::projectSaved);
    emit viewer.inspector()->changed();
    QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 1, 10000);
    QVERIFY(!saved.at(0).at(0).toBool());
    QVERIFY(!viewer.saveError().isEmpty());
    QVERIFY(QFileInfo(dir + "/project.json").isDir());
    {
        // The order on disk matters: session.json may name the project only after project.json has
        // been written. Marked earlier, the take would point to a project that cannot be read.
        QFile f(dir + "/session.json");
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), sessionText); // not marked as a project
    }
    // The next edit tries again and succeeds once the way is clear.
    QVERIFY(QDir(dir + "/project.json").removeRecursively());
    // A failed write must not leave the viewer unable to save. This edit is reported as a second,
    // successful signal, clears the error text and now marks session.json.
    emit viewer.inspector()->changed();
    QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 2, 10000);
    QVERIFY(saved.at(1).at(0).toBool());
    QVERIFY(viewer.saveError().isEmpty());
    QCOMPARE(readJsonByPython(dir + "/session.json").value("format").toString(), QStringLiteral("project"));
}

void SessionViewerTest::loadDuringLoadWaitOpensLastFolder()
{
    QTemporaryDir root;
    const QString first = root.filePath("first");
    const QString second = root.filePath("second");
    const QString third = root.filePath("third");
    for (const QString &d : {first, second, third}) {
        QVERIFY(QDir().mkpath(d));
        writeJson(d + "/session.json", {{"duration", 1.0}, {"source", "screen"}});
    }
    SessionViewer viewer;
    QStringList opened;
    bool once = true;
    // The signal comes from inside loadSession(first), so the two calls below are nested in it.
    // The flag keeps the opening of the third folder, which emits the same signal, from asking for
    // more loads.
    connect(&viewer, &SessionViewer::deviceResolved, this, [&] {
        opened << viewer.sessionDir();
        if (once) {
            once = false;
            // Arrives while the first load is still running.
            viewer.loadSession(second);
            // While a load runs, further calls just note the folder and return, and a later one
            // replaces an earlier one. That is why the session is still the first here and why the
            // second folder never opens.
            viewer.loadSession(third);
            QCOMPARE(viewer.sessionDir(), first);
        }
    });
    viewer.loadSession(first);
    // No event loop has run since the outer call, so the waiting folder is opened before that call
    // returns.
    QCOMPARE(opened, (QStringList{first, third}));
    QCOMPARE(viewer.sessionDir(), third);
}

void SessionViewerTest::timelineShowsWaveformAndThumbnailsFromTheCache()
{
    QTemporaryDir root;
    const QString dir = root.filePath("take");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(makeTake(dir + "/recording.mp4"));
    QVERIFY(makeTone(dir + "/mic.wav", 4));
    writeJson(dir + "/session.json", {{"duration", 4.0}, {"source", "screen"}});
    // The script and its log live outside the take, so the take's folder holds nothing but its own
    // files and the cache.
    QTemporaryDir tools;
    const QString log = tools.filePath("ffmpeg.log");
    const QString ffmpeg = countingFfmpeg(tools.path(), log);
    QVERIFY(!ffmpeg.isEmpty());

    // The tool paths must be set before loadSession(), which starts the jobs. Both viewers get the
    // same window size, and the second is later required to show the same thumbnail interval as
    // the first.
    const auto open = [&](SessionViewer &viewer) {
        viewer.thumbnailStrip()->setToolPath(ffmpeg);
        viewer.audioPeaks()->setToolPaths(ffmpeg, AppPaths::ffprobePath());
        viewer.resize(1100, 700);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        viewer.loadSession(dir);
    };

    const QString cache = dir + "/.editor-cache";
    int firstRuns = 0;
    double interval = 0;
    {
        SessionViewer viewer;
        open(viewer);
        QCOMPARE(viewer.editorCacheDir(), cache);
        TimelineBar *timeline = viewer.timeline();
        // 10 ms per peak: about 400 for the take's tone and for mic.wav.
        QTRY_VERIFY_WITH_TIMEOUT(timeline->audioPeakCounts().first > 0 && timeline->audioPeakCounts().second > 0,
                                 120000);
        // 4 s at 10 ms each make 400 peaks. The slack of 10 peaks allows the decoded sound to be
        // 100 ms longer or shorter than that.
        QVERIFY(qAbs(timeline->audioPeakCounts().first - 400) <= 10);
        QVERIFY(qAbs(timeline->audioPeakCounts().second - 400) <= 10);
        QTRY_VERIFY_WITH_TIMEOUT(timeline->thumbnailCount() > 0, 120000);
        // The interval is the divisor in the next check, so it must not be zero. With 0.5 s, for
        // example, 4.0 / 0.5 gives 8 pictures, and 6 to 10 are accepted.
        QVERIFY(timeline->thumbnailInterval() > 0);
        // Frames every interval over the 4 s take, at the timeline's 36 px.
        QVERIFY(qAbs(timeline->thumbnailCount() - 4.0 / timeline->thumbnailInterval()) <= 2);

        // Everything is kept inside the take: both peak files and the
        // finished strip for the interval the timeline shows.
        QCOMPARE(QDir(cache).entryList({"peaks_*.f32"}, QDir::Files).size(), 2);
        interval = timeline->thumbnailInterval();
        const QString strip = cache + "/thumbs/"
                              + media::ThumbnailStrip::folderName(interval, 36, QFileInfo(dir + "/recording.mp4"));
        // The "done" file tells a finished strip from one whose extraction was cut short, so the
        // presence of the folder alone proves nothing.
        QVERIFY2(QFile::exists(strip + "/done"), qPrintable(strip));
        firstRuns = lineCount(log);
        QVERIFY2(firstRuns >= 3, qPrintable(QString::number(firstRuns))); // two decodes and one extraction
    }

    // Opening the take again reads the cache: no decode, and no extraction
    // for that interval.
    SessionViewer again;
    open(again);
    QTRY_VERIFY_WITH_TIMEOUT(again.timeline()->audioPeakCounts().first > 0
                                 && again.timeline()->audioPeakCounts().second > 0,
                             120000);
    QTRY_VERIFY_WITH_TIMEOUT(again.timeline()->thumbnailCount() > 0, 120000);
    QCOMPARE(again.timeline()->thumbnailInterval(), interval);
    QFile logFile(log);
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    // If the first viewer made 3 runs, their lines are numbers 0 to 2 and mid(3) starts with the
    // first run after them. The final newline leaves one empty entry, which passes both checks
    // below.
    const QList<QByteArray> runs = logFile.readAll().split('\n').mid(firstRuns);
    // An interval of 0.5 gives "fps=2.000000,". Strips for other intervals may still be extracted,
    // so just this rate is forbidden. The text has to keep the form used in the extraction's
    // arguments, or it could never match; "s16le" marks a decode to raw samples in the same way.
    const QByteArray sameStrip = QString::asprintf("fps=%.6f,", 1.0 / interval).toLatin1();
    for (const QByteArray &run : runs) {
        QVERIFY2(!run.contains("s16le"), run.constData());
        QVERIFY2(!run.contains(sameStrip), run.constData());
    }
}

void SessionViewerTest::mediaJobsOnlyServeTheTakeOnScreen()
{
    QTemporaryDir root;
    const QString first = root.filePath("first");
    const QString second = root.filePath("second");
    for (const QString &d : {first, second}) {
        QVERIFY(QDir().mkpath(d));
        QVERIFY(makeTake(d + "/recording.mp4", 2));
        writeJson(d + "/session.json", {{"duration", 2.0}});
    }
    SessionViewer viewer;
    // The viewer is never shown in this test, and the job results are emitted by hand below, so
    // the checks do not depend on how fast ffmpeg is.
    viewer.loadSession(first);
    const QString firstVideo = viewer.mountedRecording();
    QCOMPARE(firstVideo, QFileInfo(first + "/recording.mp4").canonicalFilePath());
    viewer.loadSession(second);
    const QString secondVideo = viewer.mountedRecording();
    QVERIFY(secondVideo != firstVideo);

    // Late results for the first take change nothing; the second's land.
    const QList<QImage> frames{QImage(64, 36, QImage::Format_RGB32), QImage(64, 36, QImage::Format_RGB32)};
    // The last argument names the video a result belongs to, and the viewer compares it with the
    // mounted recording. The slots run within the emit, so the counts can be checked at once.
    emit viewer.thumbnailStrip()->ready(frames, 1.0, firstVideo);
    emit viewer.audioPeaks()->ready({0.5f, 0.25f}, {0.1f}, firstVideo);
    QCOMPARE(viewer.timeline()->thumbnailCount(), 0);
    QCOMPARE(viewer.timeline()->audioPeakCounts(), qMakePair(0, 0));
    emit viewer.thumbnailStrip()->ready(frames, 1.0, secondVideo);
    emit viewer.audioPeaks()->ready({0.5f, 0.25f}, {0.1f}, secondVideo);
    QCOMPARE(viewer.timeline()->thumbnailCount(), 2);
    QCOMPARE(viewer.timeline()->audioPeakCounts(), qMakePair(2, 1));

    // Closing the take clears the rows and stops its jobs.
    const int generation = viewer.audioPeaks()->generation();
    viewer.unloadSession();
    QCOMPARE(viewer.timeline()->thumbnailCount(), 0);
    // A higher generation makes the results of earlier requests out of date, so the growth shows
    // that the running job was given up and not just that the row was emptied.
    QVERIFY(viewer.audioPeaks()->generation() > generation);
    QCOMPARE(viewer.editorCacheDir(), QString());

    // A take whose editor cache is a link out of it gets no job: nothing is
    // written where the link points.
    const QString elsewhere = root.filePath("elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(QFile::link(elsewhere, first + "/.editor-cache"));
    const int before = viewer.audioPeaks()->generation();
    viewer.loadSession(first);
    QVERIFY(viewer.isCompositeMounted());
    QCOMPARE(viewer.audioPeaks()->generation(), before + 1); // the previous take's cancel only
    const int thumbGeneration = viewer.thumbnailStrip()->generation();
    // The test asks in the timeline's place, for a picture every 0.5 s at 36 px. The request
    // reaches the viewer, but the strip's generation must stay as it is, which means no extraction
    // was started.
    emit viewer.timeline()->thumbnailsNeeded(0.5, 36);
    QCOMPARE(viewer.thumbnailStrip()->generation(), thumbGeneration);
    QVERIFY(QDir(elsewhere).isEmpty());

    // A folder without video has nothing to ask for either.
    const QString snaps = root.filePath("snaps");
    QVERIFY(QDir().mkpath(snaps));
    writeJson(snaps + "/session.json", {{"duration", 3.0}});
    const int snapsBefore = viewer.audioPeaks()->generation();
    viewer.loadSession(snaps);
    QCOMPARE(viewer.mountedRecording(), QString());
    // The single step is again the cancel for the take before. No video means no request, and not
    // even an empty cache folder may be made.
    QCOMPARE(viewer.audioPeaks()->generation(), snapsBefore + 1);
    QVERIFY(!QFileInfo::exists(snaps + "/.editor-cache"));
}

// A viewer closed while its waveform and strip jobs run their ffmpeg: both
// children end, the pool drains, and no cache file is completed for the
// closed take.
void SessionViewerTest::mediaJobsEndWithTheViewer()
{
    QTemporaryDir root;
    const QString dir = root.filePath("take");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(makeTake(dir + "/recording.mp4"));
    writeJson(dir + "/session.json", {{"duration", 4.0}, {"source", "screen"}});
    QTemporaryDir tools;
    const QString pids = tools.filePath("pids");
    const QString sleepy = tools.filePath("ffmpeg");
    {
        QFile file(sleepy);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The script notes its process number and then becomes sleep through exec, which keeps
        // that number. Ending the process therefore ends the sleep itself and no shell stands
        // between. 600 s is far longer than the time limits below, so a child that goes away in
        // time was stopped.
        file.write("#!/bin/sh\necho $$ >> '" + pids.toUtf8() + "'\nexec sleep 600\n");
        file.close();
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    // A child's start time (field 22 of its stat), so that a process number
    // used again meanwhile is not taken for it.
    const auto startTime = [](const QByteArray &pid) -> QByteArray {
        QFile stat("/proc/" + pid + "/stat");
        const QByteArray line = stat.open(QIODevice::ReadOnly) ? stat.readAll() : QByteArray();
        // The second field is the program's name in brackets and may contain spaces or brackets
        // itself, so the fields are counted from the last closing one.
        const qsizetype close = line.lastIndexOf(')');
        // State Z is a process that has ended and is merely waiting to be collected by its parent,
        // so it counts as gone, like a missing stat file.
        if (close < 0 || line.mid(close + 2, 1) == "Z")
            return {};
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        // The text after the bracket begins with field 3, so field 22 is at index 19.
        return fields.size() > 19 ? fields.at(19) : QByteArray();
    };

    QList<QPair<QByteArray, QByteArray>> children;
    {
        auto viewer = std::make_unique<SessionViewer>();
        viewer->thumbnailStrip()->setToolPath(sleepy);
        viewer->audioPeaks()->setToolPaths(sleepy, AppPaths::ffprobePath());
        viewer->resize(1100, 700);
        viewer->show();
        QVERIFY(QTest::qWaitForWindowExposed(viewer.get()));
        viewer->loadSession(dir);
        // The waveform's decode and the strip's extraction both wait in ffmpeg.
        QTRY_VERIFY_WITH_TIMEOUT(lineCount(pids) >= 2, 120000);
        QFile file(pids);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The start times are taken while the children still sleep; they are needed later for
        // comparison. The file's last newline gives an empty entry, which is skipped.
        for (const QByteArray &pid : file.readAll().split('\n'))
            if (!pid.trimmed().isEmpty())
                children.append({pid.trimmed(), startTime(pid.trimmed())});
        // The viewer is destroyed with both children still running, so its destructor has to stop
        // them and cannot rely on a finished job.
        viewer.reset();
    }
    // A child without a start time had already ended when it was listed. For the others the wait
    // ends when the process is gone or its number belongs to one with another start time.
    for (const auto &[pid, started] : children)
        QTRY_VERIFY_WITH_TIMEOUT(started.isEmpty() || startTime(pid) != started, 60000);
    // The jobs' threads must be finished before the folder is inspected, since a job still running
    // could complete a cache file after the check.
    QVERIFY(handoff::waitForDone(*QThreadPool::globalInstance(), 60000));
    // Objects left to deleteLater() wait for an event loop that this test does not return to, so
    // they are deleted here. The next call then handles whatever is still queued, before the files
    // are judged.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    const QString cache = dir + "/.editor-cache";
    QCOMPARE(QDir(cache).entryList({"peaks_*.f32"}, QDir::Files), QStringList());
    // Hidden folders are listed too, so a strip being built under a name with a leading dot is
    // also checked. Without a thumbs folder the list is empty and the loop has nothing to object
    // to.
    for (const QString &folder : QDir(cache + "/thumbs").entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
        QVERIFY2(!QFile::exists(cache + "/thumbs/" + folder + "/done"), qPrintable(folder));
}

void SessionViewerTest::lanesCollapseIsRememberedAndGuideOnlyBorrowsIt()
{
    // Settings outlive a viewer and a test run. Removing the group here gives the defaults, lanes
    // open and snapping on, whatever was stored before.
    QSettings().remove("editor");
    QTemporaryDir root;
    const QString dir = root.filePath("take");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(makeTake(dir + "/recording.mp4", 2));
    writeJson(dir + "/session.json", {{"duration", 2.0}, {"start_time", "2024-05-01T09:30:00"}});
    {
        SessionViewer viewer;
        viewer.resize(1100, 700);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        viewer.loadSession(dir);
        TimelineBar *timeline = viewer.timeline();
        QPushButton *tracks = transportButton(viewer.transport(), "Collapse tracks");
        QPushButton *snap = transportButton(viewer.transport(), "Snap while dragging");
        QVERIFY(tracks && snap);
        QVERIFY(!timeline->isCollapsed());
        QVERIFY(snap->isChecked());
        const int expandedHeight = timeline->maximumHeight();
        QVERIFY(expandedHeight > 94);

        // The user's toggle animates to the 94 px strip and is stored.
        tracks->click();
        // The flag and the height need not change at the same moment, because the height is
        // animated. Waiting for both means the animation has arrived before the next click.
        QTRY_VERIFY_WITH_TIMEOUT(timeline->isCollapsed() && timeline->maximumHeight() == 94, 10000);
        QCOMPARE(QSettings().value("editor/lanesCollapsed").toBool(), true);
        QCOMPARE(tracks->text(), QStringLiteral("Tracks \u2303"));

        // Guide collapses without storing anything; Video restores the
        // stored choice, not the state Guide left.
        tracks->click();
        QTRY_VERIFY_WITH_TIMEOUT(!timeline->isCollapsed() && timeline->maximumHeight() == expandedHeight, 10000);
        QCOMPARE(QSettings().value("editor/lanesCollapsed").toBool(), false);
        // True means Guide here and false means Video. The collapse is checked without a wait, and
        // the tracks button must follow it without its change being stored as the user's choice.
        viewer.setShowEditor(true);
        QVERIFY(viewer.isGuideMode());
        QVERIFY(timeline->isCollapsed());
        QVERIFY(tracks->isChecked());
        QVERIFY(viewer.transport()->isGuideMode());
        QVERIFY(timeline->isVisible());
        QCOMPARE(QSettings().value("editor/lanesCollapsed").toBool(), false);
        viewer.setShowEditor(false);
        QVERIFY(!timeline->isCollapsed());
        QVERIFY(!tracks->isChecked());
        QVERIFY(!viewer.transport()->isGuideMode());

        // A take opened while Guide shows gets Guide's arrangement.
        viewer.setShowEditor(true);
        // The load arranges the timeline anew and must keep to the mode that is showing. Leaving
        // Guide afterwards still goes back to the stored choice, which is open lanes.
        viewer.loadSession(dir);
        QVERIFY(timeline->isCollapsed());
        viewer.setShowEditor(false);
        QVERIFY(!timeline->isCollapsed());

        snap->click();
        QCOMPARE(QSettings().value("editor/timelineSnap").toBool(), false);
        // This leaves "collapsed" as the last stored choice, just as the click before left
        // snapping off. The viewer created after this block has to read both back.
        tracks->click();
        QTRY_VERIFY_WITH_TIMEOUT(timeline->maximumHeight() == 94, 10000);
    }
    // A new viewer (the program started again) opens as the user left it,
    // without animating there.
    SessionViewer reopened;
    QVERIFY(reopened.timeline()->isCollapsed());
    QCOMPARE(reopened.timeline()->maximumHeight(), 94);
    QPushButton *tracks = transportButton(reopened.transport(), "Collapse tracks");
    QVERIFY(tracks->isChecked());
    QCOMPARE(tracks->text(), QStringLiteral("Tracks \u2303"));
    QVERIFY(!transportButton(reopened.transport(), "Snap while dragging")->isChecked());
    // The stored choice is now "collapsed", the opposite of the earlier round trip. Leaving Guide
    // by simply opening the lanes would have passed there and fails here.
    reopened.setShowEditor(true);
    reopened.setShowEditor(false);
    QVERIFY(reopened.timeline()->isCollapsed());

    // Guide on a take without video leaves its chrome hidden.
    const QString snaps = root.filePath("snaps");
    QVERIFY(QDir().mkpath(snaps));
    writeJson(snaps + "/session.json", {{"duration", 3.0}});
    // A child of a window that was never shown is not visible in any case, so without this the two
    // visibility checks below would prove nothing.
    reopened.show();
    reopened.loadSession(snaps);
    reopened.setShowEditor(true);
    QVERIFY(!reopened.timeline()->isVisible());
    QVERIFY(!reopened.transport()->isVisible());
    QSettings().remove("editor");
}

void SessionViewerTest::videoAndGuideKeysOnTheStagePage()
{
    QSettings().remove("editor");
    QTemporaryDir root;
    const QString dir = root.filePath("take");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(makeTake(dir + "/recording.mp4", 2));
    writeJson(dir + "/session.json", {{"duration", 2.0}, {"source", "screen"}});
    // These must equal the key sequences the window gives its shortcuts, because stageShortcut()
    // finds them by comparing keys.
    const QKeySequence video(Qt::CTRL | Qt::Key_1);
    const QKeySequence guide(Qt::CTRL | Qt::Key_2);
    {
        MainWindow window;
        window.resize(1400, 900);
        window.show();
        window.showStage();
        window.sessionViewer->loadSession(dir);
        TimelineBar *timeline = window.sessionViewer->timeline();
        // Both shortcuts are checked for null once, so the emits below can use the result
        // directly.
        QVERIFY(stageShortcut(window, video) && stageShortcut(window, guide));
        QVERIFY(!timeline->isCollapsed());

        emit stageShortcut(window, guide)->activated();
        QVERIFY(window.sessionViewer->isGuideMode());
        QVERIFY(timeline->isCollapsed());
        emit stageShortcut(window, video)->activated();
        QVERIFY(!window.sessionViewer->isGuideMode());
        QVERIFY(!timeline->isCollapsed());

        // The user collapses the lanes: Guide and back keep them so.
        transportButton(window.sessionViewer->transport(), "Collapse tracks")->click();
        // The click starts an animated change. Guide is entered after the lanes count as
        // collapsed, so the check at the end of the block tests what comes back from the stored
        // choice.
        QTRY_VERIFY_WITH_TIMEOUT(timeline->isCollapsed(), 10000);
        emit stageShortcut(window, guide)->activated();
        emit stageShortcut(window, video)->activated();
        QVERIFY(timeline->isCollapsed());
    }
    // After a restart Ctrl+1 still restores the saved choice.
    MainWindow window;
    // The first window was destroyed with its block, so this one knows the collapse through
    // QSettings alone. The round trip through Guide must not open the lanes here either.
    window.show();
    window.showStage();
    window.sessionViewer->loadSession(dir);
    QVERIFY(window.sessionViewer->timeline()->isCollapsed());
    emit stageShortcut(window, guide)->activated();
    emit stageShortcut(window, video)->activated();
    QVERIFY(window.sessionViewer->timeline()->isCollapsed());
    QSettings().remove("editor");
}

// This writes pictures for a person to look at and compares nothing. It is skipped unless the
// environment variable names the output file.
void SessionViewerTest::renderToPng()
{
    const QString out = qEnvironmentVariable("VELMARINTH_VIEWER_PNG");
    if (out.isEmpty())
        QSKIP("set VELMARINTH_VIEWER_PNG to write the picture");
    QTemporaryDir root;
    const QString dir = root.filePath("take");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(makeTake(dir + "/recording.mp4"));
    writeJson(dir + "/session.json", {{"duration", 4.0}, {"start_time", "2024-05-01T09:30:00"}, {"source", "s"}});
    SessionViewer viewer;
    viewer.resize(1280, 760);
    viewer.show();
    viewer.loadSession(dir);
    // The position is moved off the start, so the picture shows the playhead inside the take and a
    // frame from its middle part.
    viewer.onSeek(1.0);
    QTRY_VERIFY_WITH_TIMEOUT(viewer.timeline()->thumbnailCount() > 0
                                 && viewer.timeline()->audioPeakCounts().first > 0,
                             120000);
    // The rows are filled by now; the pause lets repaints and other queued work finish before the
    // window is grabbed.
    QTest::qWait(500);
    QVERIFY(viewer.grab().save(out));
    // The Guide view's arrangement: lanes collapsed, editing controls gone.
    viewer.setShowEditor(true);
    QTest::qWait(300);
    // The second picture goes beside the first with a prefix: /tmp/a.png leads to
    // /tmp/guide-a.png. A bare a.png works too, since its path is given as ".".
    QVERIFY(viewer.grab().save(QFileInfo(out).path() + "/guide-" + QFileInfo(out).fileName()));
}

// The test class is declared in this source file and not in a header, so moc's output is included
// after it; without that line the Q_OBJECT parts would have no definition.
VELMARINTH_TEST_MAIN(SessionViewerTest)
#include "tst_session_viewer.moc"
