// The export request built from a project: trims, sizes, volumes, which zoom
// segments take part, clicks and cursor track, and what a plain project
// leaves out.

#include "recording/edit/ExportRequest.h"
#include "recording/edit/ProjectFile.h"
#include "tests/edit/ProjectTestSupport.h"
#include "tests/support/TestMain.h"

#include <QTemporaryDir>

#include <limits>

using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

// Origin 0 and one pixel per point make the numbers easy to follow: x 25 in a 100 pixel wide video
// is 0.25. One move (type 0) and two presses (types 1 and 2) let the tests tell the click list,
// with 2 entries, from the cursor track, with 3.
const QByteArray kClicks = R"({"geometry": {"originXpts": 0, "originYpts": 0, "pxPerPt": 1, "videoW": 100, "videoH": 100},
    "events": [{"t": 10, "x": 50, "y": 50, "type": 0}, {"t": 20, "x": 25, "y": 75, "type": 1},
               {"t": 30, "x": 10, "y": 10, "type": 2}]})";

// A smart project whose video size matches kClicks. The edited segment starts at 200 and sits
// between two automatic ones at 100, so a test can see both which segments were kept and whether
// their order changed.
SmartProject smartProject()
{
    SmartProject p;
    p.smartCapture = true;
    p.duration = 60.0;
    p.geometry.videoW = 100;
    p.geometry.videoH = 100;
    p.sources.events = QStringLiteral("clicks.json");
    ZoomSegment automatic;
    automatic.startMs = 100;
    ZoomSegment edited;
    edited.startMs = 200;
    edited.edit = true;
    p.zoom.segments = {automatic, edited, automatic};
    return p;
}

} // namespace

// Qt Test pairs each slot with the _data slot of the same name and runs it once per row, so a
// renamed test needs its data slot renamed too.
class TestExportSpec : public QObject {
    Q_OBJECT

private slots:
    void trim_data();
    void trim();
    void outputSize_data();
    void outputSize();
    void volumes();
    void zoomSegments();
    void clicksAndCursor();
    void plainProject();
};

// Start and end go in as seconds and come out as floats, where -1 as the end means up to the end
// of the recording. An end close enough to the length counts as no trim: 59.9995 of 60 is half a
// millisecond short and gives -1, while 59.998 is two milliseconds short and is kept.
void TestExportSpec::trim_data()
{
    QTest::addColumn<double>("duration");
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("end");
    QTest::addColumn<float>("trimStart");
    QTest::addColumn<float>("trimEnd");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("start only, end -1") << 60.0 << 2.5 << -1.0 << 2.5f << -1.0f;
    QTest::newRow("start only, end 0") << 60.0 << 2.5 << 0.0 << 2.5f << -1.0f;
    QTest::newRow("end within 1 ms of the length") << 60.0 << 0.0 << 59.9995 << 0.0f << -1.0f;
    QTest::newRow("end at the length") << 60.0 << 1.0 << 60.0 << 1.0f << -1.0f;
    QTest::newRow("end 2 ms before the length") << 60.0 << 0.0 << 59.998 << 0.0f << 59.998f;
    QTest::newRow("end past the length") << 60.0 << 0.0 << 75.0 << 0.0f << -1.0f;
    // Without a positive length there is nothing to compare the end with, so 75 passes through,
    // though the row above drops it for a 60 s project.
    QTest::newRow("unknown length keeps any end") << 0.0 << 0.0 << 75.0 << 0.0f << 75.0f;
    QTest::newRow("negative length keeps any end") << -1.0 << 0.0 << 3.0 << 0.0f << 3.0f;
    QTest::newRow("nothing trimmed") << 60.0 << 0.0 << -1.0 << 0.0f << -1.0f;
    QTest::newRow("negative start with an end") << 60.0 << -3.0 << 10.0 << 0.0f << 10.0f;
    QTest::newRow("negative start alone") << 60.0 << -3.0 << -1.0 << 0.0f << -1.0f;
    // Comparisons with NaN are false, so a check written the wrong way round would let it through.
    // Both values must fall back to their untrimmed defaults.
    QTest::newRow("times that are not numbers") << 60.0 << nan << nan << 0.0f << -1.0f;
}

void TestExportSpec::trim()
{
    QFETCH(double, duration);
    QFETCH(double, start);
    QFETCH(double, end);
    QFETCH(float, trimStart);
    QFETCH(float, trimEnd);
    SmartProject p;
    p.duration = duration;
    const EditSpec spec = buildExportSpec(p, QString(), QStringLiteral("/out/a.mp4"), start, end, 0, 0);
    QCOMPARE(spec.trimStart, trimStart);
    QCOMPARE(spec.trimEnd, trimEnd);
    QCOMPARE(spec.outputPath, QStringLiteral("/out/a.mp4"));
}

// A result of 0 x 0 stands for the source size. Each side is rounded down to an even number, and
// if either side is then not positive both become 0: 1281 x 0 loses its usable width as well, and
// 1 x 1 rounds down to nothing.
void TestExportSpec::outputSize_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("outW");
    QTest::addColumn<int>("outH");
    QTest::newRow("source size") << 0 << 0 << 0 << 0;
    QTest::newRow("odd sizes round down") << 1919 << 1079 << 1918 << 1078;
    QTest::newRow("even sizes stay") << 1280 << 720 << 1280 << 720;
    QTest::newRow("one side missing") << 1281 << 0 << 0 << 0;
    QTest::newRow("negative") << -2 << 720 << 0 << 0;
    QTest::newRow("one pixel") << 1 << 1 << 0 << 0;
}

// outputWidth and outputHeight carry the requested size, while outputSize holds the project's
// video size and stays 1920 x 1080 for every row.
void TestExportSpec::outputSize()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, outW);
    QFETCH(int, outH);
    SmartProject p;
    p.geometry.videoW = 1920;
    p.geometry.videoH = 1080;
    EditSpec spec = buildExportSpec(p, QString(), QString(), 0, -1, width, height);
    QCOMPARE(spec.outputWidth, outW);
    QCOMPARE(spec.outputHeight, outH);
    QCOMPARE(spec.outputSize, QSize(1920, 1080));

    // QSize counts a zero side as valid, so passing 1920 x 0 straight on would fail here. The
    // request has to give a size with a negative side, as a default QSize has.
    p.geometry.videoH = 0;
    spec = buildExportSpec(p, QString(), QString(), 0, -1, width, height);
    QVERIFY(!spec.outputSize.isValid());
}

// Mute gives volume 0 whatever the gain, and a gain above 1 passes through unclamped. Swapping the
// mutes in the second half shows that the channels are independent and that the 0.7 gain comes
// back once the mute is lifted.
void TestExportSpec::volumes()
{
    SmartProject p;
    p.audio.system.gain = 0.7;
    p.audio.system.muted = true;
    p.audio.mic.gain = 1.8;
    EditSpec spec = buildExportSpec(p, QString(), QString(), 0, -1, 0, 0);
    QCOMPARE(spec.systemVolume, 0.0f);
    QCOMPARE(spec.micVolume, 1.8f);
    p.audio.system.muted = false;
    p.audio.mic.muted = true;
    spec = buildExportSpec(p, QString(), QString(), 0, -1, 0, 0);
    QCOMPARE(spec.systemVolume, 0.7f);
    QCOMPARE(spec.micVolume, 0.0f);
}

// With autoZoom off, only segments marked as edited take part, here the one at 200; with it on,
// all three do. The folder is empty, so the segments come from the project alone and need no
// events file.
void TestExportSpec::zoomSegments()
{
    QTemporaryDir dir;
    SmartProject p = smartProject();
    p.zoom.autoZoom = false;
    EditSpec spec = buildExportSpec(p, dir.path(), QString(), 0, -1, 0, 0);
    QCOMPARE(spec.zoomSegments.size(), 1);
    QCOMPARE(spec.zoomSegments[0].startMs, 200);
    p.zoom.autoZoom = true;
    spec = buildExportSpec(p, dir.path(), QString(), 0, -1, 0, 0);
    QCOMPARE(spec.zoomSegments.size(), 3);
    QCOMPARE(spec.zoomSegments[1].startMs, 200); // project order
}

// One project is changed step by step through this test, so each block starts from the state the
// block before it left.
void TestExportSpec::clicksAndCursor()
{
    QTemporaryDir dir;
    QVERIFY(writeBytes(dir.filePath("clicks.json"), kClicks));
    SmartProject p = smartProject();
    EditSpec spec = buildExportSpec(p, dir.path(), QString(), 0, -1, 0, 0);
    QVERIFY(spec.smartComposite);
    QCOMPARE(spec.sessionDir, dir.path());
    QCOMPARE(spec.clicks.size(), 2);
    QCOMPARE(spec.clicks[0].tMs, 20);
    QCOMPARE(spec.clicks[0].nx, 0.25);
    QCOMPARE(spec.clicks[0].ny, 0.75);
    QCOMPARE(spec.cursor.size(), 3);
    QVERIFY(sameProject(spec.project, p));

    // No click effect, or no cursor: no clicks, the track all the same.
    p.cursor.clickFx = QStringLiteral("none");
    spec = buildExportSpec(p, dir.path(), QString(), 0, -1, 0, 0);
    QVERIFY(spec.clicks.isEmpty());
    QCOMPARE(spec.cursor.size(), 3);
    p.cursor.clickFx = QStringLiteral("None"); // only exactly "none" switches it off
    QCOMPARE(buildExportSpec(p, dir.path(), QString(), 0, -1, 0, 0).clicks.size(), 2);
    // The click effect is switched back on first, so that the hidden cursor is the only thing that
    // can empty the click list.
    p.cursor.clickFx = QStringLiteral("ring");
    p.cursor.enabled = false;
    spec = buildExportSpec(p, dir.path(), QString(), 0, -1, 0, 0);
    QVERIFY(spec.clicks.isEmpty());
    QCOMPARE(spec.cursor.size(), 3);

    // The events file named by the project; "clicks.json" when it names none.
    p.cursor.enabled = true;
    // This file holds one press against two in clicks.json, so the counts below show which file
    // was read. The press has no x or y and still counts.
    QVERIFY(writeBytes(dir.filePath("events.json"), R"({"geometry": {"videoW": 10, "videoH": 10}, "events": [{"t": 5, "type": 1}]})"));
    p.sources.events = QStringLiteral("events.json");
    spec = buildExportSpec(p, dir.path(), QString(), 0, -1, 0, 0);
    QCOMPARE(spec.clicks.size(), 1);
    QCOMPARE(spec.cursor.size(), 3); // the track always comes from clicks.json
    p.sources.events.clear();
    QCOMPARE(buildExportSpec(p, dir.path(), QString(), 0, -1, 0, 0).clicks.size(), 2);

    // A name from the file that leads out of the folder reads nothing.
    QTemporaryDir root;
    // The log lies one level above the take folder, so following the name would find two clicks.
    // The take has no clicks.json of its own, which is why the cursor track is empty too.
    QVERIFY(QDir(root.path()).mkdir("take"));
    QVERIFY(writeBytes(root.filePath("clicks.json"), kClicks));
    p.sources.events = QStringLiteral("../clicks.json");
    spec = buildExportSpec(p, root.filePath("take"), QString(), 0, -1, 0, 0);
    QVERIFY(spec.clicks.isEmpty());
    QVERIFY(spec.cursor.isEmpty());
    QVERIFY(spec.smartComposite);

    // Missing logs leave the lists empty; the export goes on.
    QTemporaryDir empty;
    spec = buildExportSpec(smartProject(), empty.path(), QString(), 0, -1, 0, 0);
    QVERIFY(spec.smartComposite);
    QVERIFY(spec.clicks.isEmpty() && spec.cursor.isEmpty());
}

// The log and the segments are all in place, so the empty lists can only come from smartCapture
// being off. Trim, output size and video size still apply to a plain project, but the spec carries
// a default project instead of this one.
void TestExportSpec::plainProject()
{
    QTemporaryDir dir;
    QVERIFY(writeBytes(dir.filePath("clicks.json"), kClicks));
    SmartProject p = smartProject();
    p.smartCapture = false;
    const EditSpec spec = buildExportSpec(p, dir.path(), QStringLiteral("out.gif"), 1.0, 5.0, 640, 360);
    QVERIFY(!spec.smartComposite);
    QVERIFY(spec.zoomSegments.isEmpty() && spec.clicks.isEmpty() && spec.cursor.isEmpty());
    QVERIFY(spec.sessionDir.isEmpty());
    QVERIFY(sameProject(spec.project, SmartProject()));
    QCOMPARE(spec.trimStart, 1.0f);
    QCOMPARE(spec.trimEnd, 5.0f);
    QCOMPARE(spec.outputWidth, 640);
    QCOMPARE(spec.outputSize, QSize(100, 100));
    // Fields this request never sets keep their defaults.
    QCOMPARE(spec.speed, 1.0f);
    QVERIFY(spec.crop.isNull());
    QVERIFY(spec.textCards.isEmpty());
    QCOMPARE(spec.audioMode, QStringLiteral("duck"));
}

// The moc include below must stay: the Q_OBJECT class is defined in a .cpp file, and its
// meta-object code is compiled in only through that include.
VELMARINTH_TEST_MAIN_CORE(TestExportSpec)
#include "tst_export_request.moc"
