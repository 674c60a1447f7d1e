// The ledger of a desktop take's camera stretches through its transitions
// (take after take, failed takes, orphans at the next take), and folding a
// stretch file into its session: names, a stale file replaced, project.json
// merged with its other keys kept (jq reads it back), or left alone when it
// is no JSON object.

#include "recording/capture/DesktopCameraSegments.h"
#include "tests/support/FifoWatchdog.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

using namespace velmarinth;
using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

// Opening with WriteOnly truncates, so a second call on the same path replaces the content. The
// tests rely on this to rewrite project.json and the stretch file in a loop. A short write counts
// as failure as well as a failed open.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A file that cannot be opened reads as an empty array, the same as an empty file. Where that
// difference matters, check the file's existence separately.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs the external jq so the result is judged by a JSON reader other than the code under test.
// With -c the answer is compact and on one line, and strings keep their JSON quotes, hence
// expected values such as "\"webcam.mov\"". A failed run returns a marker text instead of a value,
// so the comparison fails and prints what jq said.
QString jq(const QString &filter, const QString &file)
{
    QByteArray out;
    if (runProcess(QStringLiteral("jq"), {QStringLiteral("-c"), filter, file}, &out) != 0)
        return QStringLiteral("<jq failed: %1>").arg(QString::fromUtf8(out));
    return QString::fromUtf8(out).trimmed();
}

} // namespace

// The ledger tests work on path strings alone: nothing is created under /T, and the test plays the
// recorder by announcing files with markFinalized. The fold tests use real files in a temporary
// folder of their own, so no case depends on another.
class TstDesktopCameraSegments : public QObject {
    Q_OBJECT

private slots:
    void stretchesOfATakeAreNumberedInItsStem();
    void endingAndFinishing();
    void failedTakeDeletesItsFiles();
    void nextTakeDropsFoldedAndOrphanedStretches();
    void foldPlacesAndMergesProject_data();
    void foldPlacesAndMergesProject();
    void foldLeavesBrokenProjectAlone();
    void foldReadsOnlyAProjectInside_data();
    void foldReadsOnlyAProjectInside();
    void foldRefusesWhatItCannotPlace();
};

// Numbers count up within a take, and only a stretch that is still recording can give its number
// back. Two stretches with one number would share a file name.
void TstDesktopCameraSegments::stretchesOfATakeAreNumberedInItsStem()
{
    DesktopCameraSegments ledger;
    // Despite its name, this call opens a take: its argument becomes the stem in the file names
    // that follow, here velmarinth_webcam_S_1.mov.
    ledger.drainOnShutdown(QStringLiteral("S"));
    // A start before the take's own zero is clamped: -20 is stored as 0.
    const QString p1 = ledger.beginSegment(-20, QStringLiteral("/T"));
    QCOMPARE(p1, QStringLiteral("/T/velmarinth_webcam_S_1.mov"));
    QCOMPARE(ledger.segments().at(0).startMs, 0);
    QVERIFY(ledger.hasRecording());
    // A refused begin returns an empty path and adds no entry, so the running stretch is not
    // disturbed.
    QCOMPARE(ledger.beginSegment(100, QStringLiteral("/T")), QString()); // one records already
    QCOMPARE(ledger.segments().size(), 1);
    QCOMPARE(ledger.endRecording(3000), p1);
    QVERIFY(!ledger.hasRecording());

    // A stretch whose recording could not start gives its number back.
    QCOMPARE(ledger.beginSegment(4000, QStringLiteral("/T")), QStringLiteral("/T/velmarinth_webcam_S_2.mov"));
    // Still recording, so the entry is removed and the next begin gets number 2 again.
    ledger.discardLastRecording();
    QCOMPARE(ledger.segments().size(), 1);
    QCOMPARE(ledger.beginSegment(5000, QStringLiteral("/T")), QStringLiteral("/T/velmarinth_webcam_S_2.mov"));
    // Ended on purpose before the next discard: with no stretch recording, that discard must leave
    // both entries alone, and the following begin gets number 3.
    ledger.endRecording(6000);
    // A finished stretch is not discarded.
    ledger.discardLastRecording();
    QCOMPARE(ledger.segments().size(), 2);
    QCOMPARE(ledger.beginSegment(7000, QStringLiteral("/T")), QStringLiteral("/T/velmarinth_webcam_S_3.mov"));
    // Ended stretches count as active along with the running one: two ended plus one recording.
    QCOMPARE(ledger.activeCount(), 3);
}

// Follows two stretches from their end to the fold. A stretch is handed out once three things
// hold: it has ended, its file has been announced and its take has a session folder. The folder
// and the announcement may come in either order, as the two stretches show.
void TstDesktopCameraSegments::endingAndFinishing()
{
    DesktopCameraSegments ledger;
    ledger.drainOnShutdown(QStringLiteral("A"));
    const QString p1 = ledger.beginSegment(1000, QStringLiteral("/T"));
    ledger.setRecordingStart(-1); // unchanged
    QCOMPARE(ledger.segments().at(0).startMs, 1000);
    ledger.setRecordingStart(1250); // where the first frame fell
    // The end is kept at least 1 ms after the start, so a stretch never has a zero or negative
    // length: an end of 900 with a start of 1250 is stored as 1251.
    QCOMPARE(ledger.endRecording(900), p1); // before its start: start + 1
    QCOMPARE(ledger.segments().at(0).endMs, 1251);
    QCOMPARE(ledger.endRecording(5000), QString()); // none records

    const QString p2 = ledger.beginSegment(8000, QStringLiteral("/T"));
    // Ending with the take stores 0 in place of an end time. The 0 is passed on as it is when the
    // stretch is taken for folding.
    QCOMPARE(ledger.endAtTakeEnd(), p2);
    QCOMPARE(ledger.segments().at(1).endMs, 0);

    struct Step {
        QString path;
        int verdict;
    };
    // The order of the rows matters: the second announcement of p1 is only a repeat because the
    // first row has already finalized it.
    const QList<Step> steps{{p1, DesktopCameraSegments::Finalized},
                            {p1, DesktopCameraSegments::NothingToDo}, // announced twice
                            {QStringLiteral("/T/unknown.mov"), DesktopCameraSegments::NothingToDo}};
    for (const Step &s : steps)
        QCOMPARE(ledger.markFinalized(s.path), s.verdict);

    // Only finished stretches with a folder are folded, by index.
    QVERIFY(ledger.takeReady().isEmpty());
    // The folder goes to the take's stretches, including p2, whose file is not announced yet. That
    // is why p2 becomes ready later without a second assignment.
    ledger.assignSessionDir(QStringLiteral("/sessions/take1"));
    QList<CameraSegment> ready = ledger.takeReady();
    QCOMPARE(ready.size(), 1);
    QCOMPARE(ready.at(0).index, 1);
    QCOMPARE(ready.at(0).sessionDir, QStringLiteral("/sessions/take1"));
    QVERIFY(ledger.takeReady().isEmpty()); // taken once
    QCOMPARE(ledger.markFinalized(p2), DesktopCameraSegments::Finalized); // arrives late
    // Only p2 comes back: p1 was handed out before and must not be folded twice.
    ready = ledger.takeReady();
    QCOMPARE(ready.size(), 1);
    QCOMPARE(ready.at(0).index, 2);
    QCOMPARE(ready.at(0).endMs, 0);
    // An announcement after the stretch was taken must not make it ready again.
    QCOMPARE(ledger.markFinalized(p2), DesktopCameraSegments::NothingToDo);
}

// Puts one stretch in each state a failing take can leave: file finished, ended but file not
// announced, and still recording. Only the first can be deleted at once, since the other two files
// are still being written.
void TstDesktopCameraSegments::failedTakeDeletesItsFiles()
{
    DesktopCameraSegments ledger;
    ledger.drainOnShutdown(QStringLiteral("F"));
    const QString done = ledger.beginSegment(0, QStringLiteral("/T"));
    ledger.endRecording(1000);
    QCOMPARE(ledger.markFinalized(done), DesktopCameraSegments::Finalized);
    const QString finishing = ledger.beginSegment(2000, QStringLiteral("/T"));
    ledger.endRecording(3000);
    const QString recording = ledger.beginSegment(4000, QStringLiteral("/T"));

    // The finished file goes now; the others when their recordings end.
    QCOMPARE(ledger.currentTakeSegments(), QStringList{done});
    QCOMPARE(ledger.activeCount(), 0);
    QVERIFY(!ledger.hasRecording());
    QCOMPARE(ledger.markFinalized(finishing), DesktopCameraSegments::DeleteFile);
    // The announcement also takes the path out of the discard set, so the set empties once each
    // pending file has been reported.
    QVERIFY(!ledger.discardSet().contains(finishing));
    QCOMPARE(ledger.markFinalized(recording), DesktopCameraSegments::DeleteFile);
    QVERIFY(ledger.discardSet().isEmpty());
    // A stretch abandoned alone (its recorder failed) is deleted the same way.
    ledger.drainOnShutdown(QStringLiteral("G"));
    // The earlier take was given up, so this stretch stands alone under a new stem.
    const QString failed = ledger.beginSegment(0, QStringLiteral("/T"));
    QCOMPARE(ledger.abandonRecording(), failed);
    // With nothing recording there is nothing to abandon, and the path comes back empty.
    QCOMPARE(ledger.abandonRecording(), QString());
    QCOMPARE(ledger.markFinalized(failed), DesktopCameraSegments::DeleteFile);
    QCOMPARE(ledger.markFinalized(failed), DesktopCameraSegments::DeleteFile); // still abandoned
    QVERIFY(ledger.takeReady().isEmpty());
}

// Runs two takes into each other. What decides a stretch's fate when the next take opens is
// whether it has a session folder: with one it is kept until folded, without one it is an orphan
// and its file is to be deleted.
void TstDesktopCameraSegments::nextTakeDropsFoldedAndOrphanedStretches()
{
    DesktopCameraSegments ledger;
    QCOMPARE(ledger.drainOnShutdown(QStringLiteral("one")), QStringList());
    const int firstTake = ledger.currentTake();
    // Take one is saved; stretch 1 folded, stretch 2 still finishing.
    const QString folded = ledger.beginSegment(0, QStringLiteral("/T"));
    ledger.endRecording(1000);
    ledger.markFinalized(folded);
    const QString late = ledger.beginSegment(2000, QStringLiteral("/T"));
    ledger.endAtTakeEnd();
    ledger.assignSessionDir(QStringLiteral("/sessions/one"));
    // Only stretch 1 is ready. Stretch 2 has its folder already but still waits for its file.
    QCOMPARE(ledger.takeReady().size(), 1);

    // Take two is never saved (the program stops): one finished, one still
    // recording.
    QCOMPARE(ledger.drainOnShutdown(QStringLiteral("two")), QStringList());
    QVERIFY(ledger.currentTake() > firstTake);
    const QString orphanDone = ledger.beginSegment(0, QStringLiteral("/T"));
    QCOMPARE(orphanDone, QStringLiteral("/T/velmarinth_webcam_two_1.mov")); // numbering starts again
    ledger.endRecording(500);
    ledger.markFinalized(orphanDone);
    const QString orphanRecording = ledger.beginSegment(1000, QStringLiteral("/T"));

    // Take two never got a folder. Its finished file is returned for deletion, while the one still
    // being recorded goes to the discard set until it is announced.
    QCOMPARE(ledger.drainOnShutdown(QString()), QStringList{orphanDone});
    const QList<CameraSegment> left = ledger.segments();
    QCOMPARE(left.size(), 1); // take one's late stretch still waits for its file
    QCOMPARE(left.at(0).path, late);
    QVERIFY(ledger.discardSet().contains(orphanRecording));
    QCOMPARE(ledger.markFinalized(orphanRecording), DesktopCameraSegments::DeleteFile);

    // The late file of take one still folds into take one's folder.
    QCOMPARE(ledger.markFinalized(late), DesktopCameraSegments::Finalized);
    // The folder and index of take one survive two later drains, so the late file cannot land in
    // another take's folder or under another number.
    const QList<CameraSegment> ready = ledger.takeReady();
    QCOMPARE(ready.size(), 1);
    QCOMPARE(ready.at(0).sessionDir, QStringLiteral("/sessions/one"));
    QCOMPARE(ready.at(0).index, 2);
    // Stretch 2 has been taken, so its entry is dropped and its path is not returned: the file now
    // belongs to the fold, not to the deletion list.
    QCOMPARE(ledger.drainOnShutdown(QString()), QStringList());
    QVERIFY(ledger.segments().isEmpty());
}

// The two rows are the extremes: a session with both a project and a leftover webcam_2.mov, and
// one with neither.
void TstDesktopCameraSegments::foldPlacesAndMergesProject_data()
{
    QTest::addColumn<bool>("withProject");
    QTest::addColumn<bool>("stale");
    QTest::newRow("project, stale file") << true << true;
    QTest::newRow("no project yet") << false << false;
}

// Folds two stretches one after the other into the same session, so the second fold must build on
// the project the first one wrote.
void TstDesktopCameraSegments::foldPlacesAndMergesProject()
{
    QFETCH(bool, withProject);
    QFETCH(bool, stale);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString session = root.filePath(QStringLiteral("take"));
    const QString temp = root.filePath(QStringLiteral(".private"));
    QVERIFY(QDir().mkpath(session) && QDir().mkpath(temp));
    const QString project = session + QStringLiteral("/project.json");
    if (withProject) {
        // The camera starts disabled and at size 0.15, so the later checks for true and 0.22 can
        // only pass if the fold changed them. The zoom part has a segments list of its own, which
        // must not be mixed up with the camera's.
        QVERIFY(writeFile(project, R"({"version":3,"zoom":{"segments":[{"start_ms":1}]},"camera":{"enabled":false,"size":0.15}})"));
    }
    if (stale)
        QVERIFY(writeFile(session + QStringLiteral("/webcam_2.mov"), "stale"));
    QVERIFY(writeFile(temp + QStringLiteral("/a.mov"), "first-stretch"));
    QVERIFY(writeFile(temp + QStringLiteral("/b.mov"), "second-stretch"));

    // Index 1 gives the plain name webcam.mov; from index 2 on the number is in the name. The
    // result carries the full path in finalPath and the name relative to the session in
    // segment.path.
    const CameraFoldResult first = foldCameraSegment(temp + QStringLiteral("/a.mov"), session, 1, 1200, 5000, 0.22);
    QVERIFY(first.placed);
    QCOMPARE(first.patched, withProject);
    QCOMPARE(first.finalPath, session + QStringLiteral("/webcam.mov"));
    QCOMPARE(first.segment.path, QStringLiteral("webcam.mov"));
    // A size of 0 means no size given: the 0.22 from the first fold must still be there
    // afterwards.
    const CameraFoldResult second = foldCameraSegment(temp + QStringLiteral("/b.mov"), session, 2, 8000, 0, 0);
    QVERIFY(second.placed);
    QCOMPARE(readFile(session + QStringLiteral("/webcam_2.mov")), QByteArray("second-stretch"));
    QCOMPARE(readFile(session + QStringLiteral("/webcam.mov")), QByteArray("first-stretch"));
    QVERIFY(!QFile::exists(temp + QStringLiteral("/a.mov")));
    QVERIFY(!QFile::exists(temp + QStringLiteral("/b.mov")));
    // Counts project.json and two stretches, or just the two stretches, which also shows that a
    // fold creates no project where there was none. Hidden files are included so that a temporary
    // file with a leading dot would be noticed.
    QCOMPARE(QDir(session).entryList(QDir::Files | QDir::Hidden).size(), withProject ? 3 : 2); // no leftovers

    if (!withProject)
        return;
    // Other keys unchanged; both stretches at their take times.
    QCOMPARE(jq(QStringLiteral(".version"), project), QStringLiteral("3"));
    QCOMPARE(jq(QStringLiteral(".zoom"), project), QStringLiteral(R"({"segments":[{"start_ms":1}]})"));
    // An end of 0 is written as 0, not replaced by a computed time.
    QCOMPARE(jq(QStringLiteral("[.camera.segments[] | [.track, .offset_ms, .end_ms]]"), project),
             QStringLiteral(R"([["webcam.mov",1200,5000],["webcam_2.mov",8000,0]])"));
    QCOMPARE(jq(QStringLiteral(".camera.size"), project), QStringLiteral("0.22"));
    QCOMPARE(jq(QStringLiteral(".camera.enabled"), project), QStringLiteral("true"));
    // The source stays the first stretch, although the second was folded last.
    QCOMPARE(jq(QStringLiteral(".sources.camera"), project), QStringLiteral("\"webcam.mov\""));
}

// Placing the stretch and patching the project are separate outcomes: footage must reach the
// session even when its project cannot be understood.
void TstDesktopCameraSegments::foldLeavesBrokenProjectAlone()
{
    QTemporaryDir root;
    const QString session = root.filePath(QStringLiteral("take"));
    QVERIFY(QDir().mkpath(session));
    // Valid JSON that is no object, an object cut off in the middle, and an empty file.
    const QList<QByteArray> broken{"[1, 2]", "{\"version\": 3,", ""};
    for (const QByteArray &text : broken) {
        QVERIFY(writeFile(session + QStringLiteral("/project.json"), text));
        // Written anew each round because the fold moves it away. From the second round on,
        // webcam.mov is already in the session and has to be replaced.
        QVERIFY(writeFile(root.filePath(QStringLiteral("s.mov")), "stretch"));
        const CameraFoldResult r = foldCameraSegment(root.filePath(QStringLiteral("s.mov")), session, 1, 0, 0, 0.2);
        QVERIFY(r.placed);
        QVERIFY(!r.patched);
        // Compared byte for byte, so even a harmless reformatting would fail.
        QCOMPARE(readFile(session + QStringLiteral("/project.json")), text);
    }
}

// project.json as a link or a FIFO: a link to a file inside the folder is
// followed and patched; a link out of it and a FIFO are neither read nor
// replaced, and the FIFO is refused without waiting on it.
void TstDesktopCameraSegments::foldReadsOnlyAProjectInside_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("patched");
    QTest::newRow("link to a file inside") << "inside" << true;
    QTest::newRow("link out of the folder") << "outside" << false;
    QTest::newRow("FIFO nobody writes to") << "fifo" << false;
}

// Each row puts something other than a plain file at project.json. The stretch must be placed in
// each case, whether or not the project can be patched.
void TstDesktopCameraSegments::foldReadsOnlyAProjectInside()
{
    QFETCH(QString, setup);
    QFETCH(bool, patched);
    QTemporaryDir root;
    const QString session = root.filePath(QStringLiteral("take"));
    QVERIFY(QDir().mkpath(session));
    const QString project = session + QStringLiteral("/project.json");
    const QByteArray text(R"({"version":3,"camera":{"enabled":false}})");
    // The two paths are the possible link targets: kept.json lies in the session folder,
    // elsewhere.json beside it. The returned target is the file the later checks read.
    const QString target = placeStandIn(project, setup, text, session + QStringLiteral("/kept.json"),
                                        root.filePath(QStringLiteral("elsewhere.json")));
    // exists() follows links, so a link to nothing would fail here instead of passing as a project
    // that was left alone.
    QVERIFY(QFileInfo::exists(project) && (setup == QLatin1String("fifo") || !target.isEmpty()));
    QVERIFY(writeFile(root.filePath(QStringLiteral("s.mov")), "stretch"));

    // Opening a FIFO for reading normally blocks until someone opens it for writing, so the
    // watchdog has to be running before the fold starts.
    FifoWatchdog watchdog({QFile::encodeName(project)}, std::chrono::seconds(30));
    const CameraFoldResult r = foldCameraSegment(root.filePath(QStringLiteral("s.mov")), session, 1, 500, 0, 0.2);
    QVERIFY2(!watchdog.stop(), "the fold waited on a FIFO");
    QVERIFY(r.placed);
    QCOMPARE(r.patched, patched);
    if (setup == QLatin1String("fifo")) {
        // Still there and still no regular file: the fold has not put a project of its own in its
        // place. The case returns here because reading the FIFO could block the test itself.
        QVERIFY(QFileInfo(project).exists() && !QFileInfo(project).isFile());
        return;
    }
    // Saving by renaming a new file over project.json would turn the link into a plain file. The
    // link must survive, and the change must show in its target.
    QVERIFY(QFileInfo(project).isSymLink());
    if (patched)
        QCOMPARE(jq(QStringLiteral(".sources.camera"), target), QStringLiteral("\"webcam.mov\""));
    else
        QCOMPARE(readFile(target), text);
}

// A refused stretch must leave no webcam.mov in the session and must not cost the user the
// recording.
void TstDesktopCameraSegments::foldRefusesWhatItCannotPlace()
{
    QTemporaryDir root;
    const QString session = root.filePath(QStringLiteral("take"));
    QVERIFY(QDir().mkpath(session));
    QVERIFY(writeFile(root.filePath(QStringLiteral("empty.mov")), ""));
    QVERIFY(writeFile(root.filePath(QStringLiteral("full.mov")), "x"));
    struct Case {
        QString temp;
        QString dir;
    };
    // An empty recording, a missing one, a take without a folder, and a folder that does not
    // exist. The last two share full.mov, so the first of them must already leave it in place.
    const QList<Case> cases{{root.filePath(QStringLiteral("empty.mov")), session},
                            {root.filePath(QStringLiteral("missing.mov")), session},
                            {root.filePath(QStringLiteral("full.mov")), QString()},
                            {root.filePath(QStringLiteral("full.mov")), root.filePath(QStringLiteral("gone/away"))}};
    for (const Case &c : cases) {
        const CameraFoldResult r = foldCameraSegment(c.temp, c.dir, 1, 0, 0, 0);
        QVERIFY2(!r.placed, qPrintable(c.temp + QStringLiteral(" → ") + c.dir));
        QVERIFY(!QFile::exists(session + QStringLiteral("/webcam.mov")));
    }
    QVERIFY(QFile::exists(root.filePath(QStringLiteral("full.mov")))); // kept where it was
}

VELMARINTH_TEST_MAIN_CORE(TstDesktopCameraSegments)
#include "tst_desktop_camera_segments.moc"
