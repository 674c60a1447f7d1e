// The snapshot tracker: pictures on disk (read back by ffprobe), the JSON
// array Python reads, merging, the events it must ignore, failed writes,
// and recognition through a stand-in engine (titles and the late fill).
// The wall clock is driven by hand; only the pool jobs are waited for.

#include "ai/ocr/OCREngine.h"
#include "media/FrameCapture.h"
#include "recording/archive/SnapshotTracker.h"
#include "recording/archive/VideoChapters.h"
#include "tests/archive/ArchiveTestSupport.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace velmarinth;
using namespace velmarinth::recording;
using velmarinth::test::LogCapture;
using velmarinth::test::ManualClock;

namespace {

// Recognition that answers with a fixed text, optionally held until the test
// lets it go (it runs on a pool thread).
class StandInEngine : public ai::OCREngine {
public:
    // Set before a recognition job starts, since a pool thread reads it without a lock.
    QString text;
    // A plain bool read on the pool thread, so it may change only while no job runs;
    // recognitionFillsLater clears it after idle().
    bool hold = false;
    // Starts with no permits, so a held call blocks until the test releases one, and each permit
    // frees one call.
    QSemaphore release;
    // Atomic because pool threads raise it while the test thread reads it.
    std::atomic<int> calls {0};
    bool isAvailable() const override { return true; }
    QString extractText(const QImage &image) override
    {
        Q_UNUSED(image);
        // Counted before the hold, so a call that is still blocked is already included.
        ++calls;
        if (hold)
            release.acquire();
        return text;
    }
};

// A tracker on a hand-driven clock with a latest-frame holder.
struct Fixture {
    // The clock and the frame holder are declared before the tracker, so they are built before it
    // and destroyed after it. The tracker works with a pointer to the holder and a function from
    // the clock; moving them below it would leave both dangling during its destruction.
    ManualClock clock;
    media::FrameCapture frames;
    SnapshotTracker tracker;
    QList<SnapshotInfo> emitted;

    explicit Fixture(const QString &sessionDir = {})
    {
        // The base value itself does not matter: the tests compare times counted from start(), in
        // milliseconds.
        clock.set(1'700'000'000'000);
        tracker.setWallClock(clock.function());
        tracker.setFrameCapture(&frames);
        tracker.setSessionDir(sessionDir);
        // The tracker is also the context object, so the lambda runs on the tracker's own thread
        // and the list needs no lock.
        QObject::connect(&tracker, &SnapshotTracker::snapshotCaptured, &tracker,
                         [this](const SnapshotInfo &s) { emitted << s; });
        // Pins and annotations bring no picture of their own and take the holder's, so without
        // this frame they would be dropped.
        frames.updateFrame(test::detailed(1));
    }
    // Waits for the pool jobs and yields false after 30 seconds, so callers wrap it in QVERIFY to
    // make a stuck job a failure rather than a hang.
    bool idle() { return test::spinUntil([this] { return tracker.pendingJobs() == 0; }, 30000); }
};

} // namespace

// Qt Test runs each private slot as a test and feeds a slot from the one with the same name plus
// _data. Each test builds its own Fixture, so nothing carries over from one to the next.
class SnapshotTrackerTest : public QObject {
    Q_OBJECT
private slots:
    void picturesAndJsonOfATake();
    void merging_data();
    void merging();
    void ignoredEvents();
    void takeTimeLeavesPausesOut();
    void failedWriteKeepsTheSnapshot();
    void numbersGrowPastThreeDigits();
    void jsonNullsAndOmittedKeys();
    void titles_data();
    void titles();
    void recognitionFillsLater();
    void finaliseWaitsForRecognition();
};

// Follows one take from the events through the files and the JSON to the chapter text. The events
// lie 18 and 20 seconds apart, too far to merge, so three snapshots are expected at 12000, 30000
// and 50000 ms.
void SnapshotTrackerTest::picturesAndJsonOfATake()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Fixture f(dir.path());
    // Two different pictures, so that the check on the pin's file can tell the holder's frame from
    // the scene's.
    const QImage first = test::ffmpegTestImage(390, 844, 0);
    const QImage second = test::ffmpegTestImage(390, 844, 45);
    QVERIFY(!first.isNull() && !second.isNull());

    f.tracker.start();
    // The folder has to exist as soon as start() returns, before any picture is due.
    QVERIFY(QFileInfo(dir.filePath("keyframes")).isDir());
    f.clock.advance(12000);
    f.tracker.onSceneChanged(first, 0.4);
    f.clock.advance(18000);
    // The holder is changed before the pin, because the pin takes whatever frame the holder has at
    // that moment. The annotation later uses the same frame.
    f.frames.updateFrame(second);
    f.tracker.onPinPlaced(2, QPoint(100, 200));
    f.clock.advance(20000);
    f.tracker.onAnnotationAdded(QStringLiteral("spotlight"));
    QVERIFY(f.idle());

    // Announced at once (no pictures yet), again when they are written.
    QCOMPARE(f.emitted.size(), 6);
    // Six is three snapshots announced twice each; the first announcement comes straight from the
    // scene change.
    QCOMPARE(f.emitted.first().id, QStringLiteral("kf_001"));

    // Full size and a 320-wide thumbnail, as ffprobe reads them.
    for (const QString &id : {QStringLiteral("kf_001"), QStringLiteral("kf_002"), QStringLiteral("kf_003")}) {
        const test::ProbeResult full = test::ffprobe(dir.filePath("keyframes/" + id + ".png"));
        QVERIFY2(full.ok, qPrintable(id));
        QCOMPARE(QSize(full.width, full.height), QSize(390, 844));
        const test::ProbeResult thumb = test::ffprobe(dir.filePath("keyframes/" + id + "_thumb.png"));
        QVERIFY2(thumb.ok, qPrintable(id));
        // The thumbnail keeps the proportions: 844 * 320 / 390 is 692.5, rounded to 693.
        QCOMPARE(QSize(thumb.width, thumb.height), QSize(320, 693));
    }
    // The pin's picture is the holder's frame at the pin.
    QCOMPARE(test::psnr(QImage(dir.filePath("keyframes/kf_002.png")).convertToFormat(QImage::Format_RGB32),
                        second.convertToFormat(QImage::Format_RGB32)),
             1000.0);

    // finalise() hands over the array, ends the take and empties the list, so anything read
    // through snapshots() has to be read before it.
    const QJsonArray array = f.tracker.finalise();
    QVERIFY(!f.tracker.isActive());
    QVERIFY(f.tracker.snapshots().isEmpty());
    QCOMPARE(array.size(), 3);
    const QString sessionJson = dir.filePath("session.json");
    QFile out(sessionJson);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(QJsonObject {{"keyframes", array}, {"keyframe_count", array.size()}}).toJson());
    out.close();

    // Python's json reads exactly the keys and nulls of each snapshot.
    const QString script = QStringLiteral(R"(
import json, sys
kf = json.load(open(sys.argv[1]))["keyframes"]
keys = {"id", "timestamp_ms", "source", "frame_path", "thumbnail_path", "ocr_text", "ocr_title",
        "click_target", "click_position", "pin_number", "annotation_type"}
for k in kf:
    assert set(k) == keys, sorted(set(k) ^ keys)
got = [(k["id"], k["timestamp_ms"], k["source"], k["frame_path"], k["thumbnail_path"], k["click_position"],
        k["pin_number"], k["annotation_type"], k["ocr_text"], k["ocr_title"], k["click_target"]) for k in kf]
want = [("kf_001", 12000, "scene_change", "keyframes/kf_001.png", "keyframes/kf_001_thumb.png", None, None, None, "", "", ""),
        ("kf_002", 30000, "pin", "keyframes/kf_002.png", "keyframes/kf_002_thumb.png", {"x": 100, "y": 200}, 2, None, "", "", ""),
        ("kf_003", 50000, "annotation", "keyframes/kf_003.png", "keyframes/kf_003_thumb.png", None, None, "spotlight", "", "", "")]
assert got == want, got
print("ok")
)");
    QByteArray output;
    // A failed assert makes Python exit with a code other than 0, so this line catches a wrong key
    // or value. The keys are compared as a set, which rejects extra ones too: source_rect must be
    // absent, as none of these snapshots has a rectangle.
    QCOMPARE(test::runProcess(test::TestEnv::python(), {"-c", script, sessionJson}, &output), 0);
    QCOMPARE(output.trimmed(), QByteArray("ok"));

    // Chapters from the session.json's keyframes.
    QFile in(sessionJson);
    QVERIFY(in.open(QIODevice::ReadOnly));
    const QJsonArray keyframes = QJsonDocument::fromJson(in.readAll()).object().value("keyframes").toArray();
    // The scene change has neither pin number nor annotation type and becomes "Highlight", while
    // the others are named after theirs. The intro line is added in front.
    QCOMPARE(buildVideoChapters(keyframes, 0, 0, 1.0, 0),
             QStringLiteral("0:00 Intro\n0:12 Highlight\n0:30 Pin 2\n0:50 Spotlight\n"));
}

void SnapshotTrackerTest::merging_data()
{
    // Two events `gap` ms apart: "pin" (number 5 at 10,20), "click" (target
    // "Send" at 30,40), "annotation" or "scene".
    QTest::addColumn<QString>("firstEvent");
    // The second event fires `gap` ms after the first, which always comes at 1000. The columns
    // after `count` describe the last snapshot in the list, and -1 stands for no pin number or no
    // position.
    QTest::addColumn<QString>("secondEvent");
    QTest::addColumn<int>("gap");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("source");
    QTest::addColumn<qint64>("timestamp");
    QTest::addColumn<int>("pinNumber");
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<QString>("target");

    // The pin stays; the click only fills what the pin lacks.
    QTest::newRow("click 500 ms after a pin") << "pin" << "click" << 500 << 1 << "pin" << qint64(1000) << 5
                                              << QPoint(10, 20) << "Send";
    // The pin takes the click's snapshot over: its time, number and place,
    // the click's id and pictures, and the click's target.
    QTest::newRow("pin 500 ms after a click") << "click" << "pin" << 500 << 1 << "pin" << qint64(1500) << 5
                                              << QPoint(10, 20) << "Send";
    // The later scene change takes the annotation's snapshot over, with its own time: 1000 + 300 =
    // 1300.
    QTest::newRow("scene 300 ms after an annotation") << "annotation" << "scene" << 300 << 1 << "scene_change"
                                                      << qint64(1300) << -1 << QPoint(-1, -1) << "";
    // Just inside the merge window: the second annotation is absorbed and the first one's time
    // stays.
    QTest::newRow("annotations 799 ms apart") << "annotation" << "annotation" << 799 << 1 << "annotation"
                                              << qint64(1000) << -1 << QPoint(-1, -1) << "";
    // The window excludes its end: at exactly 800 ms a second snapshot is made, at 1000 + 800 =
    // 1800.
    QTest::newRow("annotations 800 ms apart") << "annotation" << "annotation" << 800 << 2 << "annotation"
                                              << qint64(1800) << -1 << QPoint(-1, -1) << "";
    QTest::newRow("annotations 900 ms apart") << "annotation" << "annotation" << 900 << 2 << "annotation"
                                              << qint64(1900) << -1 << QPoint(-1, -1) << "";
}

void SnapshotTrackerTest::merging()
{
    QFETCH(QString, firstEvent);
    QFETCH(QString, secondEvent);
    QFETCH(int, gap);
    QFETCH(int, count);
    QFETCH(QString, source);
    QFETCH(qint64, timestamp);
    QFETCH(int, pinNumber);
    QFETCH(QPoint, position);
    QFETCH(QString, target);

    QTemporaryDir dir;
    Fixture f(dir.path());
    // The pin and the click use different positions, so the result shows whose place won.
    const auto fire = [&](const QString &event) {
        if (event == "pin")
            f.tracker.onPinPlaced(5, QPoint(10, 20));
        else if (event == "click")
            f.tracker.onClickPromoted(test::detailed(2), QPoint(30, 40), QStringLiteral("Send"));
        else if (event == "scene")
            f.tracker.onSceneChanged(test::detailed(3), 0.2);
        else
            f.tracker.onAnnotationAdded(QStringLiteral("annotation"));
    };
    f.tracker.start();
    // Moves the first event off zero, so a time that was never set cannot pass for a right one.
    f.clock.advance(1000);
    fire(firstEvent);
    f.clock.advance(gap);
    fire(secondEvent);
    QVERIFY(f.idle());

    const QList<SnapshotInfo> list = f.tracker.snapshots();
    QCOMPARE(list.size(), count);
    const SnapshotInfo &last = list.last();
    // A merge uses up no number, so the last id equals the count: kf_001 after a merge, kf_002 for
    // two separate snapshots.
    QCOMPARE(last.id, QStringLiteral("kf_%1").arg(count, 3, 10, QLatin1Char('0')));
    QCOMPARE(last.source, source);
    QCOMPARE(last.timestampMs, timestamp);
    QCOMPARE(last.pinNumber, pinNumber);
    QCOMPARE(last.clickPosition, position);
    QCOMPARE(last.clickTarget, target);
    // A merge writes no picture: the first snapshot's pictures remain.
    QCOMPARE(last.framePath, QStringLiteral("keyframes/%1.png").arg(last.id));
    // Each snapshot has a picture and a thumbnail, so two files are expected after a merge and
    // four without one.
    QCOMPARE(QDir(dir.filePath("keyframes")).entryList(QDir::Files).size(), 2 * count);
    if (count == 1)
        QCOMPARE(f.emitted.last().source, source); // the merge was announced
}

void SnapshotTrackerTest::ignoredEvents()
{
    // Without a session folder no picture is written, so there is no second announcement and the
    // size of `emitted` counts accepted events exactly.
    Fixture f;
    LogCapture log;
    // Before start.
    f.tracker.onPinPlaced(1, QPoint(1, 1));
    f.tracker.onSceneChanged(test::detailed(2), 0.1);
    QVERIFY(f.emitted.isEmpty());

    f.tracker.start();
    // Events during a pause are dropped, not kept for later: the list is still empty after them.
    f.tracker.setPaused(true);
    f.clock.advance(5000);
    f.tracker.onClickPromoted(test::detailed(2), QPoint(1, 1), QStringLiteral("x"));
    f.tracker.onAnnotationAdded(QStringLiteral("annotation"));
    QVERIFY(f.emitted.isEmpty());
    f.tracker.setPaused(false);

    // Null frames: a scene or click without one, a pin with an empty holder.
    f.tracker.onSceneChanged(QImage(), 0.1);
    f.tracker.onClickPromoted(QImage(), QPoint(1, 1), QString());
    // Declared after the fixture, so it is destroyed first; the tracker must be pointed back at
    // f.frames before this function ends.
    media::FrameCapture empty;
    f.tracker.setFrameCapture(&empty);
    f.tracker.onPinPlaced(1, QPoint(1, 1));
    f.tracker.onAnnotationAdded(QStringLiteral("spotlight"));
    // Only pins and annotations look into the holder, so each of these messages is expected once,
    // and the null scene and click add nothing to either count.
    QCOMPARE(log.count(QStringLiteral("Pin event but no frame available")), 1);
    QCOMPARE(log.count(QStringLiteral("Annotation event but no frame available")), 1);
    QVERIFY(f.emitted.isEmpty());
    f.tracker.setFrameCapture(&f.frames);

    // Shows that the ignored events left the tracker working: this pin is the first to be
    // announced and the only one in the array.
    f.tracker.onPinPlaced(1, QPoint(1, 1));
    QCOMPARE(f.emitted.size(), 1);
    QCOMPARE(f.tracker.finalise().size(), 1);
    // After finalise.
    f.clock.advance(5000);
    // Five seconds on, so the pin could not pass as a merge into the earlier snapshot. The second
    // finalise() has nothing to return.
    f.tracker.onPinPlaced(2, QPoint(1, 1));
    QCOMPARE(f.emitted.size(), 1);
    QCOMPARE(f.tracker.finalise(), QJsonArray());
}

void SnapshotTrackerTest::takeTimeLeavesPausesOut()
{
    Fixture f;
    // Back and forth by the same 60 seconds, so the take starts at the fixture's base time. The
    // pause set in between must neither count nor hold the new take paused.
    f.clock.advance(-60000); // a pause before the take is forgotten at start
    f.tracker.setPaused(true);
    f.clock.advance(60000);
    f.tracker.start();
    f.clock.advance(2000);
    f.tracker.setPaused(true);
    f.clock.advance(3000);
    // 5000 ms have passed since start, of which the 3000 of the pause still running are left out.
    QCOMPARE(f.tracker.takeTimeMs(), 2000);
    f.tracker.setPaused(false);
    f.clock.advance(1500);
    f.tracker.onPinPlaced(1, QPoint(0, 0));
    // 2000 ms before the pause and 1500 after it.
    QCOMPARE(f.emitted.last().timestampMs, 3500);

    // A new take starts at zero again, with number one.
    f.tracker.finalise();
    f.clock.advance(10000);
    // The 10 seconds between the takes belong to neither of them.
    f.tracker.start();
    f.clock.advance(700);
    f.tracker.onPinPlaced(1, QPoint(0, 0));
    QCOMPARE(f.emitted.last().timestampMs, 700);
    QCOMPARE(f.emitted.last().id, QStringLiteral("kf_001"));
}

void SnapshotTrackerTest::failedWriteKeepsTheSnapshot()
{
    QTemporaryDir dir;
    // Where the keyframes folder should be, a file: nothing can be written.
    QFile blocker(dir.filePath("keyframes"));
    // An empty file with the folder's name makes both creating the folder and writing into it
    // fail.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Fixture f(dir.path());
    LogCapture log;
    f.tracker.start();
    f.tracker.onPinPlaced(4, QPoint(3, 4));
    QVERIFY(f.idle());
    // The path is part of the text searched for, so this counts the full picture's message apart
    // from the thumbnail's.
    QCOMPARE(log.count(QStringLiteral("Failed to write ") + dir.path()), 1);
    QCOMPARE(log.count(QStringLiteral("Failed to write thumbnail")), 1);
    const QJsonArray array = f.tracker.finalise();
    QCOMPARE(array.size(), 1);
    const QJsonObject kf = array.first().toObject();
    QCOMPARE(kf.value("id").toString(), QStringLiteral("kf_001"));
    QCOMPARE(kf.value("pin_number").toInt(), 4);
    // The paths of the failed files end up empty, so the JSON does not point at pictures that are
    // not there, while the id and pin number survive.
    QCOMPARE(kf.value("frame_path").toString(), QString());
    QCOMPARE(kf.value("thumbnail_path").toString(), QString());

    // Without a session folder nothing is written and nothing is waited for.
    Fixture none;
    none.tracker.start();
    none.tracker.onPinPlaced(1, QPoint(0, 0));
    // Checked without spinning: with neither a folder nor an engine the pin starts no job at all.
    QCOMPARE(none.tracker.pendingJobs(), 0);
    QCOMPARE(none.tracker.snapshots().first().framePath, QString());
}

void SnapshotTrackerTest::numbersGrowPastThreeDigits()
{
    Fixture f;
    f.tracker.start();
    for (int i = 0; i < 1000; ++i) {
        // One second is past the 800 ms merge window, so each annotation becomes a snapshot of its
        // own. No session folder is set, which spares writing 2000 files.
        f.clock.advance(1000);
        f.tracker.onAnnotationAdded(QStringLiteral("annotation"));
    }
    const QList<SnapshotInfo> list = f.tracker.snapshots();
    QCOMPARE(list.size(), 1000);
    QCOMPARE(list.at(8).id, QStringLiteral("kf_009"));
    QCOMPARE(list.at(98).id, QStringLiteral("kf_099"));
    QCOMPARE(list.at(998).id, QStringLiteral("kf_999"));
    // Three digits are a minimum width, not a limit: the index is one less than the number, so
    // entry 999 is kf_1000.
    QCOMPARE(list.at(999).id, QStringLiteral("kf_1000"));
}

void SnapshotTrackerTest::jsonNullsAndOmittedKeys()
{
    SnapshotInfo s;
    s.id = QStringLiteral("kf_007");
    s.timestampMs = 4321;
    s.source = QStringLiteral("click");
    // QJsonObject keeps its keys sorted, so the whole text can be compared. Unset texts are
    // written as "", an unset pin, position or annotation type as null, and source_rect is left
    // out altogether.
    QCOMPARE(QJsonDocument(SnapshotTracker::snapshotToJson(s)).toJson(QJsonDocument::Compact),
             QByteArray(R"({"annotation_type":null,"click_position":null,"click_target":"","frame_path":"",)"
                        R"("id":"kf_007","ocr_text":"","ocr_title":"","pin_number":null,"source":"click",)"
                        R"("thumbnail_path":"","timestamp_ms":4321})"));
    // A position needs both coordinates; a valid rectangle is written.
    s.clickPosition = QPoint(5, -1);
    s.sourceRect = QRect(1, 2, 30, 40);
    // Zero is a real pin number and must be written as 0, not as null.
    s.pinNumber = 0;
    s.annotationType = QStringLiteral("spotlight");
    const QJsonObject o = SnapshotTracker::snapshotToJson(s);
    QVERIFY(o.value("click_position").isNull());
    QCOMPARE(o.value("source_rect").toObject(), (QJsonObject {{"x", 1}, {"y", 2}, {"w", 30}, {"h", 40}}));
    QCOMPARE(o.value("pin_number"), QJsonValue(0));
    QCOMPARE(o.value("annotation_type").toString(), QStringLiteral("spotlight"));
    // The top left corner is a valid position; only negative coordinates mean that there is none.
    s.clickPosition = QPoint(0, 0);
    QCOMPARE(SnapshotTracker::snapshotToJson(s).value("click_position").toObject(), (QJsonObject {{"x", 0}, {"y", 0}}));
}

void SnapshotTrackerTest::titles_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("title");
    QTest::newRow("longest line") << "Inbox\n  Compose a message  \nSend" << "Compose a message";
    QTest::newRow("first of equals") << "abc\n\nxyz" << "abc";
    // Measured with its blanks the middle line would win with 19 characters; trimmed it has 3,
    // against 6 for "longer".
    QTest::newRow("trimmed before measuring") << "short\n        pad        \nlonger" << "longer";
    // The cut adds no ellipsis, unlike the one in chapterTitle().
    QTest::newRow("cut to 60") << QString(70, QLatin1Char('w')) << QString(60, QLatin1Char('w'));
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    // The emoji takes two UTF-16 units, so the text has 61 and a plain cut at 60 would keep half
    // of the pair. The title stops at 59 instead.
    QTest::newRow("no half pair") << QString(59, QLatin1Char('w')) + emoji << QString(59, QLatin1Char('w'));
    QTest::newRow("blank") << "\n \n" << "";
}

void SnapshotTrackerTest::titles()
{
    QFETCH(QString, text);
    QFETCH(QString, title);
    QCOMPARE(SnapshotTracker::titleOf(text), title);
}

void SnapshotTrackerTest::recognitionFillsLater()
{
    QTemporaryDir dir;
    Fixture f(dir.path());
    StandInEngine engine;
    engine.text = QStringLiteral("Messages\nNew message to Alex\nSend");
    // Keeps the recognition from finishing early, so that the click below is sure to arrive while
    // the text is missing.
    engine.hold = true;
    f.tracker.setOcrEngine(&engine);
    f.tracker.start();

    f.clock.advance(1000);
    f.tracker.onPinPlaced(1, QPoint(5, 5));
    // Announced at once, without text: recognition runs off this thread.
    QCOMPARE(f.emitted.size(), 1);
    QCOMPARE(f.emitted.last().ocrText, QString());
    // A click merged in while the text is still being read.
    f.clock.advance(300);
    // Within the merge window, and with an empty target, so the pin's target stays open for the
    // title to fill.
    f.tracker.onClickPromoted(test::detailed(4), QPoint(9, 9), QString());
    QCOMPARE(f.emitted.size(), 2);

    // One permit is enough: the merged click started no recognition of its own.
    engine.release.release();
    QVERIFY(f.idle());
    // Pin, merge and one fill: the text and the picture paths arrive together in a single
    // announcement.
    QCOMPARE(f.emitted.size(), 3);
    const SnapshotInfo filled = f.emitted.last();
    QCOMPARE(filled.id, QStringLiteral("kf_001"));
    QCOMPARE(filled.ocrText, engine.text);
    // The longest of the three lines, as titleOf() picks it.
    QCOMPARE(filled.ocrTitle, QStringLiteral("New message to Alex"));
    // A pin without a click target takes the title.
    QCOMPARE(filled.clickTarget, QStringLiteral("New message to Alex"));
    QCOMPARE(filled.framePath, QStringLiteral("keyframes/kf_001.png"));

    // Annotations are not read; a click keeps the target it came with.
    engine.hold = false;
    f.clock.advance(5000);
    f.tracker.onAnnotationAdded(QStringLiteral("annotation"));
    f.clock.advance(5000);
    f.tracker.onClickPromoted(test::detailed(5), QPoint(1, 1), QStringLiteral("OK button"));
    QVERIFY(f.idle());
    // The first pin and this separate click; neither the merged click nor the annotation was read.
    QCOMPARE(engine.calls.load(), 2);
    const QList<SnapshotInfo> list = f.tracker.snapshots();
    // The entries are the pin, the annotation and the click, in that order.
    QCOMPARE(list.at(1).ocrText, QString());
    QCOMPARE(list.at(2).ocrTitle, QStringLiteral("New message to Alex"));
    QCOMPARE(list.at(2).clickTarget, QStringLiteral("OK button"));

    // The engine as the program has it: unavailable, never called.
    ai::OCREngine none;
    f.tracker.setOcrEngine(&none);
    f.clock.advance(5000);
    f.tracker.onPinPlaced(2, QPoint(1, 1));
    QVERIFY(f.idle());
    QCOMPARE(f.tracker.snapshots().last().ocrTitle, QString());
}

// A result that arrives only while finalise() is waiting must still reach the returned array. The
// event loop does not run in between, so finalise() has to collect it by itself.
void SnapshotTrackerTest::finaliseWaitsForRecognition()
{
    Fixture f;
    StandInEngine engine;
    engine.text = QStringLiteral("Title");
    engine.hold = true;
    f.tracker.setOcrEngine(&engine);
    f.tracker.start();
    f.tracker.onSceneChanged(test::detailed(6), 0.3);
    // Without a session folder, recognition is the only job.
    QCOMPARE(f.tracker.pendingJobs(), 1);
    // The recognition finishes while finalise waits on this thread.
    std::thread releaser([&] {
        QThread::msleep(200);
        engine.release.release();
    });
    const QJsonArray array = f.tracker.finalise();
    // A std::thread destroyed while still joinable ends the program, so it is joined before the
    // checks, which may return early.
    releaser.join();
    QCOMPARE(array.size(), 1);
    QCOMPARE(array.first().toObject().value("ocr_title").toString(), QStringLiteral("Title"));
    // The queued hand-back that follows finds nothing more to do.
    test::spin(50);
    // The job must not be counted down a second time when its queued hand-back runs.
    QCOMPARE(f.tracker.pendingJobs(), 0);
}

// The include after this line brings in the moc output that Q_OBJECT needs when the class is
// declared in a source file.
VELMARINTH_TEST_MAIN(SnapshotTrackerTest)
#include "tst_snapshot_tracker.moc"
