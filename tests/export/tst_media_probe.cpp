// ffprobe's JSON and ffmpeg's filter list as the exporter reads them: the
// values it takes, and the fallbacks for anything unusable.

#include "recording/export/MediaProbe.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

using namespace velmarinth::recording;

namespace {

// The duration goes in without added quotes, so the caller picks its JSON type: "\"4.0\"" gives a
// string, as ffprobe writes it, and "12.5" a bare number. Both texts are filled in by one arg
// call, so a percent sign in the streams is not taken for a marker.
QByteArray probeJson(const QString &duration, const QString &streams)
{
    return QStringLiteral(R"({"streams": [%1], "format": {"filename": "x.mp4", "duration": %2}})")
        .arg(streams, duration)
        .toUtf8();
}

// The rate is pasted in unchecked, which lets the rows pass malformed ones such as "25" or "0/0".
QString video(int w, int h, const QString &rate)
{
    return QStringLiteral(R"({"index": 0, "codec_type": "video", "width": %1, "height": %2, "r_frame_rate": "%3"})")
        .arg(w)
        .arg(h)
        .arg(rate);
}

// Has no width, height or rate, so a row with this stream alone must end with a 0 x 0 frame.
const QString kAudio = QStringLiteral(R"({"codec_type": "audio", "sample_rate": "48000"})");

} // namespace

// Qt Test runs parse and drawtextList once for each row of the _data slot of the same name;
// realFfprobeOutput runs once.
class TestMediaProbe : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void realFfprobeOutput();
    void drawtextList_data();
    void drawtextList();
};

// Across the rows, ok is true exactly where both a duration above 0 and a frame size come out. The
// rate never decides it: an unusable one becomes 30. The fields are judged separately, so a failed
// probe can still carry the values that were readable.
void TestMediaProbe::parse_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<double>("duration");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<double>("fps");
    QTest::addColumn<bool>("audio");
    QTest::addColumn<bool>("ok");

    QTest::newRow("video and audio") << probeJson("\"4.021000\"", video(320, 180, "30/1") + "," + kAudio) << 4.021 << 320
                                     << 180 << 30.0 << true << true;
    QTest::newRow("NTSC rate") << probeJson("\"10.0\"", video(1920, 1080, "30000/1001")) << 10.0 << 1920 << 1080
                               << 30000.0 / 1001.0 << false << true;
    // Dividing 0 by 0 would give NaN, so the rate falls back to 30 and the probe stays ok.
    QTest::newRow("0/0 rate") << probeJson("\"10.0\"", video(1920, 1080, "0/0")) << 10.0 << 1920 << 1080 << 30.0 << false
                              << true;
    // A plain "25" is not read as 25; without the slash it counts as unusable and gives 30.
    QTest::newRow("rate without slash") << probeJson("\"10.0\"", video(640, 360, "25")) << 10.0 << 640 << 360 << 30.0
                                        << false << true;
    QTest::newRow("rate of 0") << probeJson("\"10.0\"", video(640, 360, "0/1")) << 10.0 << 640 << 360 << 30.0 << false
                               << true;
    QTest::newRow("absurd rate") << probeJson("\"10.0\"", video(640, 360, "1000000/1")) << 10.0 << 640 << 360 << 30.0
                                 << false << true;
    QTest::newRow("audio only") << probeJson("\"3.0\"", kAudio) << 3.0 << 0 << 0 << 30.0 << true << false;
    // The first usable video stream wins. The 600 x 600 picture behind it, with its rate of 90000,
    // must change neither the size nor the 60 fps.
    QTest::newRow("cover picture after the video")
        << probeJson("\"5\"", video(1280, 720, "60/1") + "," + video(600, 600, "90000/1")) << 5.0 << 1280 << 720 << 60.0
        << false << true;
    // A bad duration clears only itself: the size 640 x 360 is still reported, yet ok is false.
    QTest::newRow("duration not numeric") << probeJson("\"N/A\"", video(640, 360, "30/1")) << 0.0 << 640 << 360 << 30.0
                                          << false << false;
    // 12.5 would be a fine duration, but only the string form is taken, so a JSON number reads as
    // 0.
    QTest::newRow("duration as a number") << probeJson("12.5", video(640, 360, "30/1")) << 0.0 << 640 << 360 << 30.0
                                          << false << false;
    // Qt's text-to-double conversion accepts "nan" and "inf", so a conversion that succeeds does
    // not yet prove a usable duration.
    QTest::newRow("duration nan") << probeJson("\"nan\"", video(640, 360, "30/1")) << 0.0 << 640 << 360 << 30.0 << false
                                  << false;
    QTest::newRow("duration inf") << probeJson("\"inf\"", video(640, 360, "30/1")) << 0.0 << 640 << 360 << 30.0 << false
                                  << false;
    QTest::newRow("duration negative") << probeJson("\"-4\"", video(640, 360, "30/1")) << 0.0 << 640 << 360 << 30.0
                                       << false << false;
    // 1e300 is a finite double, so this row needs an upper limit and not just a test for infinity.
    QTest::newRow("duration 1e300") << probeJson("\"1e300\"", video(640, 360, "30/1")) << 0.0 << 640 << 360 << 30.0
                                    << false << false;
    // One side out of range drops both: the height of 1080 is valid but is reported as 0 too.
    QTest::newRow("huge frame") << probeJson("\"4\"", video(20000, 1080, "30/1")) << 4.0 << 0 << 0 << 30.0 << false
                                << false;
    QTest::newRow("zero height") << probeJson("\"4\"", video(640, 0, "30/1")) << 4.0 << 0 << 0 << 30.0 << false << false;
    // A video stream with an unusable size is passed over, not fatal. Size and rate both come from
    // the second stream, hence 24 and not 30.
    QTest::newRow("bad first, good second")
        << probeJson("\"4\"", video(-5, 100, "30/1") + "," + video(640, 480, "24/1")) << 4.0 << 640 << 480 << 24.0
        << false << true;
    // 16384 is still accepted on both sides, while 20000 above is refused.
    QTest::newRow("largest frame") << probeJson("\"4\"", video(16384, 16384, "30/1")) << 4.0 << 16384 << 16384 << 30.0
                                   << false << true;
    QTest::newRow("not JSON") << QByteArray("Input #0, mov,mp4 ... garbage") << 0.0 << 0 << 0 << 30.0 << false << false;
    // The cut at 40 bytes falls inside the first stream object, so the JSON never closes and
    // nothing of it is used.
    QTest::newRow("truncated") << probeJson("\"4\"", video(640, 360, "30/1")).left(40) << 0.0 << 0 << 0 << 30.0 << false
                               << false;
    QTest::newRow("array") << QByteArray("[1,2,3]") << 0.0 << 0 << 0 << 30.0 << false << false;
    QTest::newRow("wrong types") << QByteArray(R"({"streams": {"codec_type": "video"}, "format": []})") << 0.0 << 0 << 0
                                 << 30.0 << false << false;
    QTest::newRow("empty") << QByteArray() << 0.0 << 0 << 0 << 30.0 << false << false;
    // Trailing blanks are legal JSON, so the document would parse; its length alone makes the
    // probe refuse it.
    QTest::newRow("too long") << probeJson("\"4\"", video(640, 360, "30/1")) + QByteArray(kMaxToolDocument, ' ') << 0.0
                              << 0 << 0 << 30.0 << false << false;
}

void TestMediaProbe::parse()
{
    QFETCH(QByteArray, json);
    QFETCH(double, duration);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(double, fps);
    QFETCH(bool, audio);
    QFETCH(bool, ok);
    const MediaProbe p = parseMediaProbeJson(json);
    QCOMPARE(p.durationSec, duration);
    QCOMPARE(p.width, width);
    QCOMPARE(p.height, height);
    // An absolute tolerance, because 30000/1001 has no exact double.
    QVERIFY2(std::abs(p.fps - fps) < 1e-9, qPrintable(QString::number(p.fps)));
    QCOMPARE(p.hasAudio, audio);
    QCOMPARE(p.ok, ok);
}

void TestMediaProbe::realFfprobeOutput()
{
    // The text ffprobe writes for a clip made here, read the same way.
    QTemporaryDir dir;
    const QString clip = dir.filePath("clip.mp4");
    // Two seconds of test picture and tone, with the fractional NTSC rate so that the 30 fps
    // fallback cannot pass for a real reading.
    QCOMPARE(velmarinth::test::runProcess("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                                     "testsrc2=s=320x180:r=30000/1001:d=2", "-f", "lavfi", "-i",
                                                     "sine=d=2", "-c:v", "libx264", "-c:a", "aac", "-shortest", clip}),
             0);
    QByteArray json;
    QCOMPARE(velmarinth::test::runProcess("ffprobe", {"-v", "quiet", "-print_format", "json", "-show_format",
                                                      "-show_streams", clip},
                                          &json),
             0);
    const MediaProbe p = parseMediaProbeJson(json);
    QVERIFY(p.ok);
    QCOMPARE(p.width, 320);
    QCOMPARE(p.height, 180);
    // 30000/1001 is about 29.97003 and passes; the fallback of 30 is 0.03 away and would fail.
    QVERIFY(std::abs(p.fps - 29.97) < 0.01);
    QVERIFY(p.hasAudio);
    // A range, since whole frames do not add up to 2 s: 60 of them last 2.002 s.
    QVERIFY(p.durationSec > 1.9 && p.durationSec < 2.2);
}

void TestMediaProbe::drawtextList_data()
{
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<bool>("found");
    // The legend above the table has flags of its own, so the reader must get past lines that name
    // no filter.
    const QByteArray head = "Filters:\n  T.. = Timeline support\n  ---\n";
    QTest::newRow("listed") << head + " ... drawbox           V->V       Draw a colored box.\n"
                                      " T.C drawtext          V->V       Draw text on top of video frames.\n"
                            << true;
    // Neither the legend nor the leading blank is needed for a match.
    QTest::newRow("first line") << QByteArray("TSC drawtext V->V Draw text.\n") << true;
    // The name has to match whole: drawtext as the start of drawtext2 does not count.
    QTest::newRow("longer name") << head + " T.C drawtext2         V->V       Not it.\n" << false;
    // Only the name column counts, so a plain search for the word would wrongly succeed here.
    QTest::newRow("only in a description") << head + " ... drawbox  V->V  Like drawtext but boxes.\n" << false;
    QTest::newRow("absent") << head + " ... drawbox           V->V       Draw a colored box.\n" << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("binary") << QByteArray("\xff\xfe\x00drawtext\x00", 12) << false;
}

void TestMediaProbe::drawtextList()
{
    QFETCH(QByteArray, listing);
    QFETCH(bool, found);
    QCOMPARE(filterListHasDrawtext(listing), found);
}

VELMARINTH_TEST_MAIN_CORE(TestMediaProbe)
#include "tst_media_probe.moc"
