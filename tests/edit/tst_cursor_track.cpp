// The cursor track and the archive's click reader, both from clicks.json:
// the values of single events, fallbacks, file order, storage, files that
// must not be read, and a long log against a plain document reading.

#include "recording/edit/ClickPoint.h"
#include "recording/edit/ClickLog.h"
#include "recording/edit/CursorTrack.h"
#include "tests/edit/ProjectTestSupport.h"
#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

// Writes the text as clicks.json into a temporary folder and reads it back through the real
// reader. The folder is removed on return; the samples are plain values and outlast it.
QList<CursorSample> track(const QByteArray &clicks, bool *ok = nullptr)
{
    QTemporaryDir dir;
    writeBytes(dir.filePath("clicks.json"), clicks);
    QList<CursorSample> samples;
    const bool read = readCursorSamples(dir.path(), samples);
    if (ok)
        *ok = read;
    return samples;
}

// Gives the reader a list that already holds a point, so a reader that appends, or that fails
// without clearing, shows up as an extra 99 in the result.
std::vector<ClickPoint> clicks(const QByteArray &text, bool *ok = nullptr)
{
    QTemporaryDir dir;
    writeBytes(dir.filePath("clicks.json"), text);
    std::vector<ClickPoint> out{ClickPoint{99, 0.5, 0.5}};
    const bool read = readClicksJson(dir.filePath("clicks.json"), out);
    if (ok)
        *ok = read;
    return out;
}

// The cursor track as a document reading of the log gives it.
QList<CursorSample> referenceTrack(const QByteArray &text)
{
    // Text that does not parse gives an empty object here, then an empty event array, and so an
    // empty track rather than an error.
    const QJsonObject root = QJsonDocument::fromJson(text).object();
    const QJsonObject g = root["geometry"].toObject();
    const double ox = g["originXpts"].toDouble(0), oy = g["originYpts"].toDouble(0), ppt = g["pxPerPt"].toDouble(1);
    QList<CursorSample> out;
    for (const QJsonValue &v : root["events"].toArray()) {
        // An event that is not an object becomes an empty one and still yields a sample, made from
        // the fallback values.
        const QJsonObject e = v.toObject();
        // The order of the arithmetic, subtract and then scale, is part of the expectation, since
        // sameTrack() compares bits and another order could round differently.
        out.append(CursorSample{e["t"].toDouble(0) / 1000.0, (e["x"].toDouble(0) - ox) * ppt,
                                (e["y"].toDouble(0) - oy) * ppt, e["type"].toInt(0) == 1});
    }
    return out;
}

// Compares the doubles by their bytes, which is stricter than ==: 0.0 and -0.0 count as different.
// The sizes are compared first, so the index stays within both lists.
bool sameTrack(const QList<CursorSample> &a, const QList<CursorSample> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i].t, &b[i].t, sizeof(double)) != 0 || std::memcmp(&a[i].x, &b[i].x, sizeof(double)) != 0
            || std::memcmp(&a[i].y, &b[i].y, sizeof(double)) != 0 || a[i].down != b[i].down)
            return false;
    }
    return true;
}

} // namespace

class TestCursorTrack : public QObject {
    Q_OBJECT

private slots:
    void oneEvent_data();
    void oneEvent();
    void logsWithoutSamples();
    void fileOrderAndStorage();
    void missingLogEmptiesTheList();
    void filesNotRead();
    void longLogMatchesDocumentReading();
    void clickPoints_data();
    void clickPoints();
    void clickFileRefused();
};

// With the origin at (100, 50) and 2 pixels per point, the event at (110, 60) lands on ((110 -
// 100) * 2, (60 - 50) * 2) = (20, 20), and 1500 ms becomes 1.5 s.
void TestCursorTrack::oneEvent_data()
{
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<double>("t");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<bool>("down");
    const QByteArray geometry = R"("geometry": {"originXpts": 100, "originYpts": 50, "pxPerPt": 2})";
    QTest::newRow("press") << QByteArray("{" + geometry + R"(, "events": [{"t": 1500, "x": 110, "y": 60, "type": 1}]})")
                           << 1.5 << 20.0 << 20.0 << true;
    // Only type 1 sets down; another press is still kept as a sample.
    QTest::newRow("right press is not down")
        << QByteArray("{" + geometry + R"(, "events": [{"t": 1500, "x": 110, "y": 60, "type": 2}]})") << 1.5 << 20.0
        << 20.0 << false;
    QTest::newRow("no type") << QByteArray("{" + geometry + R"(, "events": [{"t": 1500, "x": 110, "y": 60}]})") << 1.5
                             << 20.0 << 20.0 << false;
    QTest::newRow("type 1.0 is 1") << QByteArray("{" + geometry + R"(, "events": [{"t": 2, "x": 100, "y": 50, "type": 1.0}]})")
                                   << 0.002 << 0.0 << 0.0 << true;
    // A type given as text is not converted. The missing x and y count as 0, which the geometry
    // turns into (0 - 100) * 2 = -200 and (0 - 50) * 2 = -100.
    QTest::newRow("type as text") << QByteArray("{" + geometry + R"(, "events": [{"t": 2, "type": "1"}]})") << 0.002
                                  << -200.0 << -100.0 << false;
    QTest::newRow("no geometry") << QByteArray(R"({"events": [{"t": 1500, "x": 110, "y": 60, "type": 1}]})") << 1.5
                                 << 110.0 << 60.0 << true;
    // Positions depend on the geometry even when it comes later in the file, so a reader cannot
    // settle them while passing the events.
    QTest::newRow("geometry after the events")
        << QByteArray(R"({"events": [{"t": 1500, "x": 110, "y": 60, "type": 1}], )" + geometry + "}") << 1.5 << 20.0
        << 20.0 << true;
    // Nothing is clamped: (5000 - 50) * 2 = 9900 stays, and so does the negative time.
    QTest::newRow("outside the recorded area is kept")
        << QByteArray("{" + geometry + R"(, "events": [{"t": -40, "x": 0, "y": 5000}]})") << -0.04 << -200.0 << 9900.0
        << false;
    QTest::newRow("an event that is not an object")
        << QByteArray("{" + geometry + R"(, "events": ["click"]})") << 0.0 << -200.0 << -100.0 << false;
    // Text and booleans fall back instead of being converted: the scale to 1, the time and x to 0.
    // Only y, a real number, comes through as 3.
    QTest::newRow("values of another type") << QByteArray(R"({"geometry": {"pxPerPt": "2"}, "events": [{"t": "5", "x": true, "y": 3}]})")
                                            << 0.0 << 0.0 << 3.0 << false;
}

void TestCursorTrack::oneEvent()
{
    QFETCH(QByteArray, log);
    QFETCH(double, t);
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(bool, down);
    bool ok = false;
    const QList<CursorSample> samples = track(log, &ok);
    QVERIFY(ok);
    QCOMPARE(samples.size(), 1);
    QCOMPARE(samples[0].t, t);
    QCOMPARE(samples[0].x, x);
    QCOMPARE(samples[0].y, y);
    QCOMPARE(samples[0].down, down);
    // QCOMPARE allows doubles a small tolerance, so this also asks for the same bits as the
    // document reading.
    QVERIFY(sameTrack(samples, referenceTrack(log)));
}

// A log that can be read but holds nothing usable counts as read, with an empty track. Only a log
// that cannot be opened or is refused returns false, as the later tests show.
void TestCursorTrack::logsWithoutSamples()
{
    bool ok = false;
    QVERIFY(track("{\"events\": [{\"t\": 1}", &ok).isEmpty()); // not valid JSON
    QVERIFY(ok);
    QVERIFY(track("{\"geometry\": {}}", &ok).isEmpty()); // no events
    QVERIFY(ok);
    QVERIFY(track("[{\"t\": 1}]", &ok).isEmpty());
    QVERIFY(ok);
    QVERIFY(track("", &ok).isEmpty());
    QVERIFY(ok);
}

// The events are out of order and the last two are identical, so sorting or merging would change
// the size or the values checked here.
void TestCursorTrack::fileOrderAndStorage()
{
    const QByteArray log = R"({"events": [{"t": 300, "x": 3}, {"t": 100, "x": 1}, {"t": 200, "x": 2, "type": 1},
                                          {"t": 200, "x": 2, "type": 1}]})";
    QTemporaryDir dir;
    QVERIFY(writeBytes(dir.filePath("clicks.json"), log));
    QList<CursorSample> samples;
    QVERIFY(readCursorSamples(dir.path(), samples));
    QCOMPARE(samples.size(), 4); // no sorting, no merging
    QCOMPARE(samples[0].t, 0.3);
    QCOMPARE(samples[1].t, 0.1);
    QCOMPARE(samples[3].x, 2.0);
    QCOMPARE(samples.capacity(), 4); // reserved once for the events

    // A list with room keeps its storage.
    QList<CursorSample> roomy;
    roomy.reserve(1000);
    // The stale sample must be replaced, not added to: the size afterwards is 4, not 5.
    roomy.append(CursorSample{9, 9, 9, true});
    const CursorSample *storage = roomy.constData();
    QVERIFY(readCursorSamples(dir.path(), roomy));
    QCOMPARE(roomy.size(), 4);
    QCOMPARE(roomy.constData(), storage);
    QVERIFY(roomy.capacity() >= 1000);
}

void TestCursorTrack::missingLogEmptiesTheList()
{
    QTemporaryDir dir;
    QVERIFY(writeBytes(dir.filePath("clicks.json"), R"({"events": [{"t": 1}, {"t": 2}]})"));
    // The first read fills the list so that the failed read has two samples to clear.
    QList<CursorSample> samples;
    QVERIFY(readCursorSamples(dir.path(), samples));
    QCOMPARE(samples.size(), 2);
    QVERIFY(QFile::remove(dir.filePath("clicks.json")));
    QVERIFY(!readCursorSamples(dir.path(), samples));
    QVERIFY(samples.isEmpty());
    QVERIFY(!readCursorSamples(dir.filePath("no-such-folder"), samples));
}

void TestCursorTrack::filesNotRead()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("take");
    QVERIFY(QDir().mkpath(folder));
    // Starts with one sample, so that an empty list afterwards proves the refusal cleared it.
    QList<CursorSample> samples{CursorSample{}};

    // A log outside the session folder, reached through a link.
    QVERIFY(writeBytes(dir.filePath("elsewhere.json"), R"({"events": [{"t": 1}]})"));
    // The target is a valid log, so the refusal comes from the link alone. Removing clicks.json
    // below removes the link and frees the name for the next case.
    QVERIFY(QFile::link(dir.filePath("elsewhere.json"), folder + "/clicks.json"));
    QVERIFY(!readCursorSamples(folder, samples));
    QVERIFY(samples.isEmpty());
    QVERIFY(QFile::remove(folder + "/clicks.json"));

    // A FIFO would block the reader.
    QVERIFY(mkfifo(QFile::encodeName(folder + "/clicks.json").constData(), 0600) == 0);
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a reader
    // that did not look at the file type first would hang the test.
    QVERIFY(!readCursorSamples(folder, samples));
    QVERIFY(QFile::remove(folder + "/clicks.json"));

    // More than a take can hold.
    QFile big(folder + "/clicks.json");
    QVERIFY(big.open(QIODevice::WriteOnly));
    // One byte over the limit, made by resizing without writing any content.
    QVERIFY(big.resize(kMaxClickLogBytes + 1));
    big.close();
    QVERIFY(!readCursorSamples(folder, samples));
    QVERIFY(samples.isEmpty());
}

void TestCursorTrack::longLogMatchesDocumentReading()
{
    // 20,000 events with every kind of number the recorder and a hand edit
    // might leave, in a file as Qt and as Python would write it.
    QRandomGenerator rng(203);
    QJsonArray events;
    for (int i = 0; i < 20000; ++i) {
        // The times have fractions and keep rising, since the step of 16.667 exceeds the random
        // part below 1. x runs from -500 to 3500 with fractions, y is whole, and about one event
        // in ten is a press of type 1 or 2.
        QJsonObject e{{"t", i * 16.667 + rng.generateDouble()}, {"x", rng.bounded(4000.0) - 500},
                      {"y", double(rng.bounded(3000) - 200)}, {"type", rng.bounded(10) == 0 ? 1 + rng.bounded(2) : 0}};
        // Drops the type from 21 events, the first one included, to bring the fallback into the
        // long log.
        if (i % 997 == 0)
            e.remove("type");
        events.append(e);
    }
    const QJsonObject root{{"geometry", QJsonObject{{"originXpts", -1920}, {"originYpts", 0.5}, {"pxPerPt", 1.25},
                                                    {"videoW", 3840}, {"videoH", 2160}}},
                           {"events", events}};
    const QByteArray compact = QJsonDocument(root).toJson(QJsonDocument::Compact);
    const QByteArray indented = QJsonDocument(root).toJson(QJsonDocument::Indented);
    const QList<CursorSample> want = referenceTrack(compact);
    // Without this an empty reference would match an empty track and the comparisons would prove
    // nothing.
    QCOMPARE(want.size(), 20000);
    QVERIFY(sameTrack(track(compact), want));
    QVERIFY(sameTrack(track(indented), want));

    QTemporaryDir dir;
    QVERIFY(writeBytes(dir.filePath("in.json"), compact));
    QByteArray out;
    // Python reads the file and writes it again in its own layout and number notation.
    QCOMPARE(runPython({"-c", "import json,sys; d=json.load(open(sys.argv[1])); "
                              "json.dump(d, open(sys.argv[2], 'w'), indent=2)",
                        dir.filePath("in.json"), dir.filePath("py.json")},
                       &out),
             0);
    const QByteArray python = readBytes(dir.filePath("py.json"));
    QVERIFY(python.size() > 0);
    QVERIFY(sameTrack(track(python), referenceTrack(python)));
    // The line above compares two readings of the same text; this one shows that the trip through
    // Python changed no bit of any value.
    QVERIFY(sameTrack(track(python), want));
}

// The expected text lists time and position, the position as a fraction of the frame. For a frame
// of 400 by 200, the point (150, 75) is (150 - 100) * 2 / 400 = 0.25 across and (75 - 50) * 2 /
// 200 = 0.25 down.
void TestCursorTrack::clickPoints_data()
{
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QString>("points"); // "tMs:nx,ny ..."
    const QByteArray g = R"("geometry": {"originXpts": 100, "originYpts": 50, "pxPerPt": 2, "videoW": 400, "videoH": 200})";
    QTest::newRow("presses in file order")
        << QByteArray("{" + g + R"(, "events": [{"t": 900, "x": 200, "y": 100, "type": 1}, {"t": 50.9, "x": 150, "y": 75, "type": 2}]})")
        << "900:0.5,0.5 50:0.25,0.25";
    // A missing type and 0.5 both count as moves, while 7 counts as a press.
    QTest::newRow("moves are dropped, other types count")
        << QByteArray("{" + g + R"(, "events": [{"t": 1, "type": 0}, {"t": 2}, {"t": 3, "x": 100, "y": 50, "type": 7}, {"t": 4, "type": 0.5}]})")
        << "3:0,0";
    // (90 - 100) * 2 = -20 is raised to 0, and 9000 would be 44.5 frame widths, cut to 1.
    QTest::newRow("clamped to the frame")
        << QByteArray("{" + g + R"(, "events": [{"t": 1, "x": 90, "y": 40, "type": 1}, {"t": 2, "x": 9000, "y": 9000, "type": 1}]})")
        << "1:0,0 2:1,1";
    // -0.9 is cut to 0 rather than rounded to -1, 1e300 is held at 2^53, and a time given as text
    // counts as 0.
    QTest::newRow("times truncated and held")
        << QByteArray("{" + g + R"(, "events": [{"t": -0.9, "type": 1}, {"t": 1e300, "type": 1}, {"t": "x", "type": 1}]})")
        << "0:0,0 9007199254740992:0,0 0:0,0";
    // 1e308 minus -1e308 is infinite, and infinity times a scale of 0 is not a number. The result
    // must still be a position in the frame, here 0.
    QTest::newRow("a position that overflows stays a number")
        << QByteArray(R"({"geometry": {"originXpts": -1e308, "pxPerPt": 0, "videoW": 10, "videoH": 10},
                         "events": [{"t": 1, "x": 1e308, "y": 5, "type": 1}]})")
        << "1:0,0";
    // A log without presses is read successfully and gives an empty list, unlike the refused logs
    // below.
    QTest::newRow("only moves") << QByteArray("{" + g + R"(, "events": [{"t": 1, "type": 0}]})") << "";
}

void TestCursorTrack::clickPoints()
{
    QFETCH(QByteArray, log);
    QFETCH(QString, points);
    bool ok = false;
    const std::vector<ClickPoint> got = clicks(log, &ok);
    QVERIFY(ok);
    QStringList text;
    for (const ClickPoint &c : got)
        text << QStringLiteral("%1:%2,%3").arg(c.tMs).arg(c.nx).arg(c.ny);
    QCOMPARE(text.join(' '), points);
}

// Positions are divided by the frame size, so a width of 0, a fractional width or no geometry at
// all refuses the log. A broken log fails here too, whereas readCursorSamples() accepts one as an
// empty track.
void TestCursorTrack::clickFileRefused()
{
    bool ok = true;
    QVERIFY(clicks(R"({"geometry": {"videoW": 0, "videoH": 100}, "events": [{"t": 1, "type": 1}]})", &ok).empty());
    QVERIFY(!ok);
    QVERIFY(clicks(R"({"geometry": {"videoW": 640.5, "videoH": 100}, "events": [{"t": 1, "type": 1}]})", &ok).empty());
    QVERIFY(!ok);
    QVERIFY(clicks(R"({"events": [{"t": 1, "type": 1}]})", &ok).empty());
    QVERIFY(!ok);
    QVERIFY(clicks("broken {", &ok).empty());
    QVERIFY(!ok);
    std::vector<ClickPoint> out{ClickPoint{}};
    QVERIFY(!readClicksJson(QStringLiteral("/nonexistent/clicks.json"), out));
    QVERIFY(out.empty());
}

VELMARINTH_TEST_MAIN_CORE(TestCursorTrack)
#include "tst_cursor_track.moc"
