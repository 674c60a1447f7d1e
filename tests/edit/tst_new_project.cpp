// A take's first project: buildProjectJson on click fixtures (clusters,
// margins, minimum length), its sources and camera files, the session.json
// mark, folding camera files in later, and one whole new take made with
// ffmpeg: recording, webcam files, session.json and clicks.json in, a
// mounted project, cursor track and export request out.

#include "recording/edit/ClickPoint.h"
#include "recording/edit/CursorTrack.h"
#include "recording/edit/ExportRequest.h"
#include "recording/edit/ProjectFile.h"
#include "recording/edit/ProjectFromRecording.h"
#include "tests/edit/ProjectTestSupport.h"
#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

// A clicks.json over a 1000 x 500 video; clicks are {t ms, nx, ny, type}.
struct Click {
    // Milliseconds from the start of the recording. nx and ny are fractions of the video size and
    // may lie outside 0 to 1, as a click beyond the recorded area does.
    double t;
    double nx;
    double ny;
    // 1 is a press, which most rows need; 0 is a move and 2 a right press.
    int type = 1;
};

QByteArray clicksJson(const QList<Click> &clicks, int videoW = 1000, int videoH = 500)
{
    // Screen points: origin (100, 50), 2 video pixels per point.
    QJsonArray events;
    for (const Click &c : clicks) {
        events.append(QJsonObject{{"t", c.t}, {"x", 100 + c.nx * videoW / 2}, {"y", 50 + c.ny * videoH / 2}, {"type", c.type}});
    }
    const QJsonObject root{
        {"geometry", QJsonObject{{"originXpts", 100}, {"originYpts", 50}, {"pxPerPt", 2}, {"videoW", videoW}, {"videoH", videoH}}},
        {"events", events}};
    return QJsonDocument(root).toJson();
}

// Runs the whole path from a clicks.json on disk to the zoom segments of the built project. The
// folder is deleted on return, which is fine because the array is already in memory.
QJsonArray segmentsFor(const QByteArray &clicks)
{
    QTemporaryDir dir;
    writeBytes(dir.filePath("clicks.json"), clicks);
    return buildProjectJson(dir.path(), SmartProjectSeed())["zoom"].toObject()["segments"].toArray();
}

// Puts the segments on one line as start-end@cx,cy, so a failed row shows all of them at once.
// Centres are printed with six significant digits, so a third such as 0.43666... reads 0.436667 in
// the expected text.
QString describe(const QJsonArray &segments)
{
    QStringList out;
    for (const QJsonValue &v : segments) {
        const QJsonObject s = v.toObject();
        out << QStringLiteral("%1-%2@%3,%4").arg(s["startMs"].toInteger()).arg(s["endMs"].toInteger())
                   .arg(s["cx"].toDouble()).arg(s["cy"].toDouble());
    }
    return out.join(' ');
}

// Hands back the result of runProcess unchanged; wholeNewTake takes 0 as success.
int runTool(const QString &tool, const QStringList &args, QByteArray *out = nullptr)
{
    return runProcess(tool, args, out, 60000);
}

} // namespace

class TestNewProject : public QObject {
    Q_OBJECT

private slots:
    void autoZoomFromClicks_data();
    void autoZoomFromClicks();
    void clicksThatGiveNoZoom();
    void seedSourcesAndCamera();
    void writtenForm();
    void markSession();
    void markSessionKeepsUnreadableFile_data();
    void markSessionKeepsUnreadableFile();
    void foldCameraFiles();
    void wholeNewTake();
};

// A zoom starts 450 ms before the first click of its cluster and ends 1200 ms after the last: a
// click at 5000 gives 4550 to 6200. Its centre is the mean of the cluster's clicks. A change to
// these margins or to the merge limits has to be worked through every row here, and through the
// zoom times in wholeNewTake.
void TestNewProject::autoZoomFromClicks_data()
{
    QTest::addColumn<QByteArray>("clicks");
    QTest::addColumn<QString>("segments");

    QTest::newRow("one click in the middle") << clicksJson({{5000, 0.5, 0.5}}) << "4550-6200@0.5,0.5";
    // The gap of 2.5 s is too long to merge, while the 2.2 s further down still merges, so the
    // limit lies from 2.2 s up to but not including 2.5 s.
    QTest::newRow("two clicks 2.5 s apart") << clicksJson({{5000, 0.5, 0.5}, {7500, 0.5, 0.5}})
                                            << "4550-6200@0.5,0.5 7050-8700@0.5,0.5";
    // The end follows the last click, 7000 + 1200 = 8200, and the centre is the mean of 0.4, 0.5
    // and 0.6.
    QTest::newRow("clicks 1 s apart and close merge")
        << clicksJson({{5000, 0.4, 0.5}, {6000, 0.5, 0.5}, {7000, 0.6, 0.5}}) << "4550-8200@0.5,0.5";
    QTest::newRow("2.2 s apart still merge") << clicksJson({{5000, 0.5, 0.5}, {7200, 0.5, 0.5}}) << "4550-8400@0.5,0.5";
    // Alone, the first zoom would run to 6200. The second starts at 5500 - 450 = 5050, so the
    // first is cut there and the two do not overlap.
    QTest::newRow("close in time, far apart: two, the first cut")
        << clicksJson({{5000, 0.3, 0.5}, {5500, 0.7, 0.5}}) << "4550-5050@0.3,0.5 5050-6700@0.7,0.5";
    // The third click is 0.25 from the first but only 0.17 from 0.38, the mean of the first two,
    // so it still joins. The new centre is (0.3 + 0.46 + 0.55) / 3.
    QTest::newRow("distance from the running centre")
        << clicksJson({{1000, 0.3, 0.3}, {1500, 0.46, 0.3}, {2000, 0.55, 0.3}}) << "550-3200@0.436667,0.3";
    // 100 - 450 is raised to 0, which leaves an end at 1300; the minimum length then moves it to
    // 1400.
    QTest::newRow("near the start: from 0, at least 1400 ms") << clicksJson({{100, 0.5, 0.5}}) << "0-1400@0.5,0.5";
    // At level 2 the view shows half the frame in each direction, so a centre between 0.25 and
    // 0.75 keeps it inside the picture. Clicks outside the video, such as 1.2 and -0.3, are pulled
    // in the same way.
    QTest::newRow("centre kept a quarter from the edges")
        << clicksJson({{3000, 0.02, 0.98}, {9000, 1.2, -0.3}}) << "2550-4200@0.25,0.75 8550-10200@0.75,0.25";
    // Only the press at 2000 makes a zoom. Had the move at 1000 counted, the segment would start
    // at 550.
    QTest::newRow("right presses count, moves do not")
        << clicksJson({{1000, 0.5, 0.5, 0}, {2000, 0.5, 0.5, 2}, {9000, 0.5, 0.5, 0}}) << "1550-3200@0.5,0.5";
    // The clicks are put in time order before clustering, so the result equals that of the row
    // with the same two clicks in order.
    QTest::newRow("out of time order") << clicksJson({{7500, 0.5, 0.5}, {5000, 0.5, 0.5}})
                                       << "4550-6200@0.5,0.5 7050-8700@0.5,0.5";
}

// Times and centres differ from row to row; the level, both eases and the source mark are the same
// for every automatic segment. Each row expects at least one segment, so the loop has something to
// check once the texts match.
void TestNewProject::autoZoomFromClicks()
{
    QFETCH(QByteArray, clicks);
    QFETCH(QString, segments);
    const QJsonArray out = segmentsFor(clicks);
    QCOMPARE(describe(out), segments);
    for (const QJsonValue &v : out) {
        const QJsonObject s = v.toObject();
        QCOMPARE(s["level"].toDouble(), 2.0);
        QCOMPARE(s["easeInMs"].toInteger(), 550);
        QCOMPARE(s["easeOutMs"].toInteger(), 550);
        QCOMPARE(s["source"].toString(), QStringLiteral("auto"));
    }
}

// Each of these inputs must still give a project, just one without zoom segments: nothing here
// counts as an error.
void TestNewProject::clicksThatGiveNoZoom()
{
    QCOMPARE(segmentsFor(clicksJson({{1000, 0.5, 0.5, 0}})).size(), 0);         // moves only
    // A zero width leaves nothing to divide by when a click is turned into a fraction of the
    // video.
    QCOMPARE(segmentsFor(clicksJson({{1000, 0.5, 0.5}}, 0, 500)).size(), 0);    // no video width
    QCOMPARE(segmentsFor("not json").size(), 0);
    QTemporaryDir dir;
    QCOMPARE(buildProjectJson(dir.path(), SmartProjectSeed())["zoom"].toObject()["segments"].toArray().size(), 0);

    // The events file is looked for inside the folder only.
    QTemporaryDir root;
    // The click in the parent folder would give one zoom if it were read, so a count of 0 shows
    // that the name was refused. Both ways out are tried, a relative path through the parent and
    // an absolute one.
    QVERIFY(QDir(root.path()).mkdir("take"));
    QVERIFY(writeBytes(root.filePath("clicks.json"), clicksJson({{1000, 0.5, 0.5}})));
    SmartProjectSeed seed;
    seed.events = QStringLiteral("../clicks.json");
    QCOMPARE(buildProjectJson(root.filePath("take"), seed)["zoom"].toObject()["segments"].toArray().size(), 0);
    seed.events = root.filePath("clicks.json");
    QCOMPARE(buildProjectJson(root.filePath("take"), seed)["zoom"].toObject()["segments"].toArray().size(), 0);

    // Segments as automatic clusters straight from the archive's functions.
    std::vector<ClickPoint> none;
    QVERIFY(buildAutoZoomSegments(none, AutoZoomParams()).empty());
}

// An end of 0 means the piece runs on with no stored end. In the list, a piece without an end gets
// the start of the next one, here 5000, and the last piece keeps its 0.
void TestNewProject::seedSourcesAndCamera()
{
    QTemporaryDir dir;
    SmartProjectSeed seed;
    seed.cameraSegments = {CameraSegmentFile{"webcam.mov", 0, 0}, CameraSegmentFile{"webcam_2.mov", 5000, 0}};
    QJsonObject root = buildProjectJson(dir.path(), seed);
    QCOMPARE(root["sources"].toObject()["camera"].toString(), QStringLiteral("webcam.mov"));
    QJsonObject camera = root["camera"].toObject();
    QCOMPARE(camera["enabled"].toBool(), true);
    QCOMPARE(camera["track"].toString(), QStringLiteral("webcam.mov"));
    // The first piece starts at 0, so no offset is written beside the track; the early.mov case
    // below starts at 10 and gets one.
    QVERIFY(!camera.contains("offset_ms"));
    QCOMPARE(camera["segments"].toArray(),
             QJsonDocument::fromJson(R"([{"track": "webcam.mov", "offset_ms": 0, "end_ms": 5000},
                                         {"track": "webcam_2.mov", "offset_ms": 5000, "end_ms": 0}])")
                 .array());

    // The source names the first file as given, before ordering.
    seed.cameraSegments = {CameraSegmentFile{"late.mov", 9000, 0}, CameraSegmentFile{"early.mov", 10, 0}};
    root = buildProjectJson(dir.path(), seed);
    QCOMPARE(root["sources"].toObject()["camera"].toString(), QStringLiteral("late.mov"));
    QCOMPARE(root["camera"].toObject()["track"].toString(), QStringLiteral("early.mov"));
    QCOMPARE(root["camera"].toObject()["offset_ms"].toInteger(), 10);

    // A single file with an offset: track and offset, no segments.
    seed.cameraSegments.clear();
    // The list is empty now, so the file comes from the single camera fields and its offset goes
    // straight into the camera block.
    seed.camera = QStringLiteral("webcam.mov");
    seed.cameraOffsetMs = 1500;
    seed.cameraSize = 0.2;
    camera = buildProjectJson(dir.path(), seed)["camera"].toObject();
    QCOMPARE(camera["track"].toString(), QStringLiteral("webcam.mov"));
    QCOMPARE(camera["offset_ms"].toInteger(), 1500);
    QCOMPARE(camera["size"].toDouble(), 0.2);
    QVERIFY(!camera.contains("segments"));

    // No camera file at all.
    root = buildProjectJson(dir.path(), SmartProjectSeed());
    // Without a file the camera is off and both names are null. writtenForm checks that these
    // nulls really reach the file.
    QCOMPARE(root["camera"].toObject()["enabled"].toBool(), false);
    QVERIFY(root["camera"].toObject()["track"].isNull());
    QVERIFY(root["sources"].toObject()["camera"].isNull());
}

// The written file is checked as Python sees it, where 12.5 and 12 have different types. A whole
// number written where a float is expected, or the other way round, fails here even though the C++
// loader might read both.
void TestNewProject::writtenForm()
{
    QTemporaryDir dir;
    // The log has to be in the folder before the project is built, because the zoom segment
    // checked below comes from this click.
    QVERIFY(writeBytes(dir.filePath("clicks.json"), clicksJson({{2000, 0.5, 0.5}})));
    SmartProjectSeed seed;
    seed.createdBy = QStringLiteral("desktop");
    seed.smartCapture = true;
    seed.videoW = 1000;
    seed.videoH = 500;
    seed.pxPerPt = 2.0;
    seed.duration = 12.5;
    seed.audioMic = QStringLiteral("mic.wav");
    QVERIFY(writeProjectJson(dir.path(), buildProjectJson(dir.path(), seed)));

    const QMap<QString, QString> shape = pythonShape(dir.filePath("project.json"));
    // An empty shape would let every check for an absent key below pass, so it stops the test
    // here.
    QVERIFY(!shape.isEmpty());
    const QList<QPair<QString, QString>> expected{
        {"version", "int"}, {"format", "str"}, {"createdBy", "str"}, {"smartCapture", "bool"},
        {"geometry.videoW", "int"}, {"geometry.videoH", "int"}, {"duration", "float"},
        {"sources.screen", "str"}, {"sources.camera", "null"}, {"sources.audioMic", "str"},
        {"sources.audioSystem", "null"}, {"sources.events", "str"}, {"sources.keys", "null"},
        {"sources.cursorsMap", "null"}, {"background.enabled", "bool"}, {"background.padding", "float"},
        {"background.image", "null"}, {"zoom.auto", "bool"}, {"zoom.segments[0].startMs", "int"},
        {"cursor.size", "float"}, {"cursor.smoothing.stiffness", "int"}, {"cursor.smoothing.damping", "int"},
        {"camera.enabled", "bool"}, {"camera.track", "null"}, {"camera.size", "float"},
        {"audio.mic.denoise", "bool"}, {"annotations", "array"}, {"blurs", "array"}, {"captions", "array"},
    };
    // A path that is missing from the file shows up as "absent" in the message, which tells it
    // apart from a wrong type.
    for (const auto &[path, type] : expected)
        QVERIFY2(shape.value(path) == type, qPrintable(path + ": " + shape.value(path, "absent")));
    // These keys must be left out, not written with a default. The loader then fills in its
    // fallbacks, and the checks after loading show some of them: a zoom level of 2.0, captions on
    // and "appear" as the entrance.
    for (const char *absent : {"zoom.level", "captionsEnabled", "annotationEntrance", "iphone", "sources.iphone",
                               "camera.spans", "camera.cx", "camera.offset_ms", "camera.segments",
                               "audio.system.denoise"})
        QVERIFY2(!shape.contains(absent), absent);

    // And it loads as the project it describes, with the file's fallbacks for what it leaves out.
    SmartProject p;
    QVERIFY(loadProject(dir.path(), p));
    QCOMPARE(p.createdBy, QStringLiteral("desktop"));
    QVERIFY(p.smartCapture);
    QVERIFY(p.background.enabled);
    QCOMPARE(p.zoom.level, 2.0);
    QCOMPARE(p.zoom.segments.size(), 1);
    QCOMPARE(p.captionsEnabled, true);
    QCOMPARE(p.annotationEntrance, QStringLiteral("appear"));
    QVERIFY(p.iphone.path.isEmpty());
    QCOMPARE(p.audio.mic.denoise, true);
    QCOMPARE(p.sources.audioMic, QStringLiteral("mic.wav"));
}

// Marking sets two keys, format and project_path, and must leave the rest of the session as it
// was, including keys and nested values it does not know.
void TestNewProject::markSession()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("session.json");
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. Passing it
    // through a double would turn it into 9007199254740992.
    const QByteArray session = R"({"session_id": "20250101_120000", "format": "mp4", "duration": 12.5, "fps": 30,
        "canvas": "1920x1080", "screenshots": [{"path": "a.jpg", "timestamp": "2025-01-01T12:00:01Z", "time": 1.25}],
        "big": 9007199254740993, "nested": {"deep": [1, 2.5, null, "x"]}})";
    QVERIFY(writeBytes(path, session));
    QVERIFY(markSessionAsProject(dir.path()));
    QJsonObject want = QJsonDocument::fromJson(session).object();
    // The format key already exists as "mp4" and is replaced, while project_path is new, so both
    // an overwrite and an insert are covered.
    want.insert("format", "project");
    want.insert("project_path", "project.json");
    QCOMPARE(readObject(path), want);
    QCOMPARE(readObject(path)["big"].toInteger(), 9007199254740993ll); // large integers stay exact

    // Already marked: true and the file is not rewritten.
    const QByteArray marked = readBytes(path);
    // The added newline leaves the JSON the same but makes the bytes differ from what the first
    // call wrote, so a second write of that output would show.
    QVERIFY(writeBytes(path, marked + "\n"));
    QVERIFY(markSessionAsProject(dir.path()));
    QCOMPARE(readBytes(path), marked + "\n");

    // No session.json: one with the two keys only.
    QTemporaryDir empty;
    // A missing file is not a failure, unlike one that is there but cannot be read, which the next
    // test covers.
    QVERIFY(markSessionAsProject(empty.path()));
    QCOMPARE(readObject(empty.filePath("session.json")),
             (QJsonObject{{"format", "project"}, {"project_path", "project.json"}}));
}

// The array row is valid JSON, so a parse check alone would accept it; it is refused because the
// root is not an object.
void TestNewProject::markSessionKeepsUnreadableFile_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("cut short") << QByteArray(R"({"session_id": "x", "duration": 12.)");
    QTest::newRow("array") << QByteArray(R"([{"session_id": "x"}])");
    QTest::newRow("not json") << QByteArray("session of Tuesday");
}

// Writing a fresh session over an unreadable one would destroy whatever could still be rescued by
// hand. The call therefore fails, names the file in its message and leaves its bytes alone.
void TestNewProject::markSessionKeepsUnreadableFile()
{
    QFETCH(QByteArray, text);
    QTemporaryDir dir;
    QVERIFY(writeBytes(dir.filePath("session.json"), text));
    QString why;
    QVERIFY(!markSessionAsProject(dir.path(), &why));
    QVERIFY2(why.contains("session.json") && why.contains("left as it is"), qPrintable(why));
    QCOMPARE(readBytes(dir.filePath("session.json")), text);
    // Hidden files are listed as well, so a temporary or backup file left behind by the failed
    // call would be noticed.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"session.json"});
}

// The same JSON object is folded into twice in the first half, so the second call works on the
// segments the first one made.
void TestNewProject::foldCameraFiles()
{
    // A second file joins a camera that holds one; its enabled flag is kept.
    QJsonObject root = QJsonDocument::fromJson(R"({"camera": {"enabled": false, "track": "webcam.mov", "size": 0.15},
                                                  "sources": {"screen": "recording.mp4"}})")
                           .object();
    // The camera block knows its first file only as a track. Folding in a second one makes a list
    // of both: the first starts at 0 and ends where the new one begins, at 5000. A size of 0.0
    // leaves the stored 0.15 as it is.
    applyCameraTracksToProjectJson(root, CameraSegmentFile{"webcam_2.mov", 5000, 0}, 0.0);
    QJsonObject camera = root["camera"].toObject();
    QCOMPARE(camera["enabled"].toBool(), false);
    QCOMPARE(camera["size"].toDouble(), 0.15);
    QCOMPARE(camera["track"].toString(), QStringLiteral("webcam.mov"));
    QCOMPARE(camera["segments"].toArray(),
             QJsonDocument::fromJson(R"([{"track": "webcam.mov", "offset_ms": 0, "end_ms": 5000},
                                         {"track": "webcam_2.mov", "offset_ms": 5000, "end_ms": 0}])")
                 .array());
    QCOMPARE(root["sources"].toObject()["screen"].toString(), QStringLiteral("recording.mp4"));
    // The sources block had no camera entry; it gets the first file's name, not that of the file
    // just added.
    QCOMPARE(root["sources"].toObject()["camera"].toString(), QStringLiteral("webcam.mov"));

    // The same name again only changes its times (the first file keeps the
    // end it was stored with; a gap is allowed).
    applyCameraTracksToProjectJson(root, CameraSegmentFile{"webcam_2.mov", 6000, 9000}, 0.3);
    camera = root["camera"].toObject();
    QCOMPARE(camera["size"].toDouble(), 0.3);
    QCOMPARE(camera["segments"].toArray(),
             QJsonDocument::fromJson(R"([{"track": "webcam.mov", "offset_ms": 0, "end_ms": 5000},
                                         {"track": "webcam_2.mov", "offset_ms": 6000, "end_ms": 9000}])")
                 .array());

    // Into a project without camera files (or without the blocks at all).
    QJsonObject bare;
    // A lone file is stored as track and offset, the same form buildProjectJson gives a single
    // file, and the camera is switched on. The size -1.0 is not written at all, so it cannot end
    // up in the file as a real value.
    applyCameraTracksToProjectJson(bare, CameraSegmentFile{"webcam.mov", 800, 0}, -1.0);
    QCOMPARE(bare["camera"].toObject()["enabled"].toBool(), true);
    QCOMPARE(bare["camera"].toObject()["track"].toString(), QStringLiteral("webcam.mov"));
    QCOMPARE(bare["camera"].toObject()["offset_ms"].toInteger(), 800);
    QVERIFY(!bare["camera"].toObject().contains("segments"));
    QVERIFY(!bare["camera"].toObject().contains("size"));
    QCOMPARE(bare["sources"].toObject()["camera"].toString(), QStringLiteral("webcam.mov"));

    // A file without a name adds nothing.
    QJsonObject none;
    // The unnamed file must not switch the camera on, as the named one did in the case above.
    applyCameraTracksToProjectJson(none, CameraSegmentFile{"", 0, 0}, 0.0);
    QCOMPARE(none["camera"].toObject()["enabled"].toBool(), false);
    QVERIFY(none["sources"].toObject()["camera"].isNull());
}

// Runs the steps in the order a real take needs them: the recorded files and logs first, then the
// project built from them, the session mark, and last the loading and the export request. The
// sizes and times in the fixtures depend on each other, so changing one means working the later
// numbers out again.
void TestNewProject::wholeNewTake()
{
    const QString ffmpeg = QStandardPaths::findExecutable("ffmpeg");
    const QString ffprobe = QStandardPaths::findExecutable("ffprobe");
    // The test is reported as skipped, not failed, on a machine without these tools.
    if (ffmpeg.isEmpty() || ffprobe.isEmpty())
        QSKIP("ffmpeg and ffprobe are needed");
    QTemporaryDir dir;
    const QString take = dir.filePath("20250101_120000");
    QVERIFY(QDir().mkpath(take));

    // The recorder's files: a 2 s screen recording, two webcam pieces.
    QByteArray log;
    // The size and length must agree with the canvas and duration in session.json and with the
    // video size in clicks.json below.
    QCOMPARE(runTool(ffmpeg, {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                              "testsrc2=size=320x180:rate=30", "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                              take + "/recording.mp4"}, &log), 0);
    // Two pieces of 1 s each, seeded further down with offsets 0 and 1000, together cover the 2 s
    // recording.
    for (const QString &name : {QStringLiteral("webcam.mov"), QStringLiteral("webcam_2.mov")})
        QCOMPARE(runTool(ffmpeg, {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "testsrc2=size=160x120:rate=30", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                  take + "/" + name}, &log), 0);
    const QByteArray session = R"({"session_id": "20250101_120000", "source": "desktop", "capture_mode": "screen",
        "duration": 2.0, "canvas": "320x180", "fps": 30, "mp4_path": "recording.mp4", "tools_baked": false,
        "screenshots": [], "keyframes": []})";
    QVERIFY(writeBytes(take + "/session.json", session));
    // Clicks on a 160 x 90 point screen area at 2 px per point; a burst at
    // 0.4 s, one click at 1.5 s far away, moves in between.
    const QByteArray clicks = R"({"geometry": {"originXpts": 10, "originYpts": 20, "pxPerPt": 2, "videoW": 320, "videoH": 180},
        "events": [{"t": 0, "x": 50, "y": 60, "type": 0}, {"t": 400, "x": 50, "y": 60, "type": 1},
                   {"t": 700, "x": 55, "y": 62, "type": 1}, {"t": 1000, "x": 120, "y": 90, "type": 0},
                   {"t": 1500, "x": 150, "y": 100, "type": 1}, {"t": 1516.5, "x": 151, "y": 100, "type": 0}]})";
    QVERIFY(writeBytes(take + "/clicks.json", clicks));

    // The controller's part: the seed from session.json and the recording itself.
    const QJsonObject facts = readObject(take + "/session.json");
    QByteArray probe;
    QCOMPARE(runTool(ffprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                               "-of", "json", take + "/recording.mp4"}, &probe), 0);
    const QJsonObject stream = QJsonDocument::fromJson(probe).object()["streams"].toArray()[0].toObject();
    // The seed takes its size from the recording itself, so the recording is first checked against
    // the canvas the session claims.
    QCOMPARE(QStringLiteral("%1x%2").arg(stream["width"].toInt()).arg(stream["height"].toInt()),
             facts["canvas"].toString());
    SmartProjectSeed seed;
    seed.createdBy = QStringLiteral("desktop");
    seed.smartCapture = true;
    seed.videoW = stream["width"].toInt();
    seed.videoH = stream["height"].toInt();
    seed.pxPerPt = 2.0;
    seed.duration = facts["duration"].toDouble();
    seed.cameraSegments = {CameraSegmentFile{"webcam.mov", 0, 0}, CameraSegmentFile{"webcam_2.mov", 1000, 0}};

    // The log is already in the folder, as building the zooms needs it. The project is written
    // before the session is marked, so that project.json exists by the time session.json names it.
    QVERIFY(writeProjectJson(take, buildProjectJson(take, seed)));
    QVERIFY(markSessionAsProject(take));
    QJsonObject sessionNow = readObject(take + "/session.json");
    QCOMPARE(sessionNow["format"].toString(), QStringLiteral("project"));
    QCOMPARE(sessionNow["project_path"].toString(), QStringLiteral("project.json"));
    // This session had no format key of its own, so taking the two marks out again must give back
    // exactly the original object.
    sessionNow.remove("format");
    sessionNow.remove("project_path");
    QCOMPARE(sessionNow, QJsonDocument::fromJson(session).object());

    // The viewer's part: mount, cursor track, export request.
    SmartProject project;
    QVERIFY(loadProject(take, project));
    QCOMPARE(project.geometry.videoW, 320);
    QCOMPARE(project.duration, 2.0);
    QCOMPARE(project.sources.screen, QStringLiteral("recording.mp4"));
    QVERIFY(QFileInfo::exists(take + "/" + project.sources.screen));
    QCOMPARE(project.camera.segments.size(), 2);
    for (const CameraSegmentFile &f : project.camera.segments)
        QVERIFY(QFileInfo::exists(take + "/" + f.path));
    QCOMPARE(project.zoom.segments.size(), 2);
    QCOMPARE(project.zoom.segments[0].startMs, 0);    // 400 - 450, raised to 0
    QCOMPARE(project.zoom.segments[0].endMs, 1050);   // cut at the second zoom's start
    QCOMPARE(project.zoom.segments[1].startMs, 1050); // 1500 - 450
    // 1500 + 1200 = 2700 lies past the 2 s recording: the end of a zoom is not cut at the video's
    // length.
    QCOMPARE(project.zoom.segments[1].endMs, 2700);

    QList<CursorSample> track;
    // The track holds all six events, presses as well as moves, with times in seconds and
    // positions in video pixels.
    QVERIFY(readCursorSamples(take, track));
    QCOMPARE(track.size(), 6);
    QCOMPARE(track[1].t, 0.4);
    QCOMPARE(track[1].x, 80.0); // (50 - 10) * 2
    QCOMPARE(track[1].y, 80.0);
    QVERIFY(track[1].down && !track[0].down);
    // The time 1516.5 ms keeps its half millisecond; rounding to whole milliseconds on the way
    // would lose it.
    QCOMPARE(track[5].t, 1.5165);

    // The end equals the recording's length, so it comes out as -1. The odd size 1281 x 721 is
    // rounded down to even numbers and may be larger than the 320 x 180 source, which outputSize
    // still reports.
    const EditSpec spec = buildExportSpec(project, take, dir.filePath("out.mp4"), 0.5, 2.0, 1281, 721);
    QVERIFY(spec.smartComposite);
    QCOMPARE(spec.trimStart, 0.5f);
    QCOMPARE(spec.trimEnd, -1.0f); // the full length
    QCOMPARE(spec.outputWidth, 1280);
    QCOMPARE(spec.outputHeight, 720);
    QCOMPARE(spec.outputSize, QSize(320, 180));
    QCOMPARE(spec.zoomSegments.size(), 2);
    // The three presses out of six events; the moves appear only in the cursor track.
    QCOMPARE(spec.clicks.size(), 3);
    QCOMPARE(spec.clicks[0].tMs, 400);
    QCOMPARE(spec.clicks[0].nx, 0.25); // 80 / 320
    QCOMPARE(spec.cursor.size(), 6);
    QCOMPARE(spec.sessionDir, take);
    QCOMPARE(spec.project.camera.segments.size(), 2);
}

VELMARINTH_TEST_MAIN(TestNewProject)
#include "tst_new_project.moc"
