// The phone and webcam sidecar recorders: canvas sizes, the frame
// arithmetic against a driven clock (host clock gating, catch-up after a
// stall, pauses), the bubble track, one finalized per recording, and an
// ffmpeg that fails to start, exits non-zero, never exits or dies while
// recording. Files are read back with ffprobe and ffmpeg, on both the
// in-process encoder and the real ffmpeg.

#include "recording/capture/IPhoneSidecarRecorder.h"
#include "recording/capture/SidecarCanvas.h"
#include "recording/capture/SidecarPictureFitter_p.h"
#include "recording/capture/WebcamSidecarRecorder.h"
#include "recording/dx/DxDevice.h"
#include "media/MirrorFrame.h"
#include "tests/capture/MirrorTakeTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <functional>
#include <mutex>

using namespace velmarinth;
using namespace velmarinth::recording;
using namespace velmarinth::test;
using namespace velmarinth::test::capture;

namespace {

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<qint64> now = std::make_shared<qint64>(0);
    MonotonicClock function() const
    {
        auto n = now;
        return [n] { return *n; };
    }
    void set(qint64 ms) { *now = ms; }
};

constexpr int kNoTimer = 3600 * 1000; // the test drives the pump itself

QImage flat(const QSize &size, const QColor &colour)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// The RGB of one pixel of a file's first frame, by ffmpeg.
QColor firstFramePixel(const QString &path, const QPoint &at)
{
    QByteArray out;
    const int code = runProcess(QStringLiteral("ffmpeg"),
                                {QStringLiteral("-loglevel"), QStringLiteral("quiet"), QStringLiteral("-i"), path,
                                 QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-f"),
                                 QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
                                 QStringLiteral("-")},
                                &out);
    const MediaInfo info = probeMedia(path);
    const qint64 offset = (qint64(at.y()) * info.width + at.x()) * 3;
    if (code != 0 || offset + 3 > out.size())
        return QColor();
    return QColor(quint8(out[offset]), quint8(out[offset + 1]), quint8(out[offset + 2]));
}

// The RGB of one pixel of every frame of a file, by ffmpeg.
QList<QColor> pixelPerFrame(const QString &path, const QPoint &at)
{
    QByteArray out;
    const int code = runProcess(QStringLiteral("ffmpeg"),
                                {QStringLiteral("-loglevel"), QStringLiteral("quiet"), QStringLiteral("-i"), path,
                                 QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"),
                                 QStringLiteral("rgb24"), QStringLiteral("-")},
                                &out);
    const MediaInfo info = probeMedia(path);
    QList<QColor> pixels;
    const qint64 frameBytes = qint64(info.width) * info.height * 3;
    if (code != 0 || frameBytes <= 0)
        return pixels;
    for (qint64 frame = 0; (frame + 1) * frameBytes <= out.size(); ++frame) {
        const qint64 offset = frame * frameBytes + (qint64(at.y()) * info.width + at.x()) * 3;
        pixels.append(QColor(quint8(out[offset]), quint8(out[offset + 1]), quint8(out[offset + 2])));
    }
    return pixels;
}

bool near(const QColor &a, const QColor &b, int tolerance = 12)
{
    return a.isValid() && std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

// Sets VELMARINTH_RECORD_CPU for one scope: the ffmpeg path.
class EncoderPath {
public:
    explicit EncoderPath(bool cpu)
    {
        if (cpu)
            qputenv("VELMARINTH_RECORD_CPU", "1");
        else
            qunsetenv("VELMARINTH_RECORD_CPU");
    }
    ~EncoderPath() { qunsetenv("VELMARINTH_RECORD_CPU"); }
    EncoderPath(const EncoderPath &) = delete;
    EncoderPath &operator=(const EncoderPath &) = delete;
};

} // namespace

class TstSidecarRecorders : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void canvasSizes_data();
    void canvasSizes();
    void phoneRecordingCatchesUpAfterAStall_data();
    void phoneRecordingCatchesUpAfterAStall();
    void webcamPictureCoversItsSquare_data();
    void webcamPictureCoversItsSquare();
    void pictureIsPlacedOnTheCanvas_data();
    void pictureIsPlacedOnTheCanvas();
    void changedPicturesReachTheFileAndUnchangedOnesRepeat_data();
    void changedPicturesReachTheFileAndUnchangedOnesRepeat();
    void phoneTexturesGoStraightToTheEncoder();
    void hostClockDecidesTheOffset();
    void pausedTimeIsLeftOut();
    void bubbleTrackKeepsChangesAndARepeatEveryFiveSeconds();
    void secondStartAndIdleStopChangeNothing();
    void ffmpegThatFails_data();
    void ffmpegThatFails();
    void ffmpegThatNeverExitsIsKilledAndFailed();
    void webcamEncoderDyingWhileRecording();

private:
    QString script(const QByteArray &body)
    {
        return writeScript(m_dir.path(), QStringLiteral("ffmpeg_%1").arg(++m_scripts),
                           "#!/bin/sh\nfor a; do out=\"${a#file:}\"; done\n" + body);
    }
    QString path(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
    int m_scripts = 0;
};

void TstSidecarRecorders::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QLoggingCategory::setFilterRules(QStringLiteral("velmarinth.recording.*.info=true"));
}

void TstSidecarRecorders::canvasSizes_data()
{
    QTest::addColumn<QSize>("base");
    QTest::addColumn<QSize>("phone");
    QTest::newRow("no picture") << QSize() << QSize(444, 960);
    QTest::newRow("portrait phone") << QSize(1170, 2532) << QSize(444, 960);
    QTest::newRow("landscape phone") << QSize(1920, 886) << QSize(960, 444);
    QTest::newRow("square") << QSize(500, 500) << QSize(960, 960);
    QTest::newRow("sliver raised to 64") << QSize(10, 2000) << QSize(64, 960);
}

void TstSidecarRecorders::canvasSizes()
{
    QFETCH(QSize, base);
    QFETCH(QSize, phone);
    QCOMPARE(sidecar::iphoneCanvas(base), phone);
    if (QByteArray(QTest::currentDataTag()) == "no picture") {
        QCOMPARE(sidecar::webcamCanvasSide(255), 256);
        QCOMPARE(sidecar::webcamCanvasSide(10), 64);
        QCOMPARE(sidecar::webcamCanvasSide(256), 256);
    }
}

void TstSidecarRecorders::phoneRecordingCatchesUpAfterAStall_data()
{
    QTest::addColumn<bool>("cpu");
    QTest::newRow("in-process encoder") << false;
    QTest::newRow("ffmpeg") << true;
}

// A 2 s stall is made up: the in-process path writes 30 frames on the
// next tick (repeats closed by the new picture) and the rest on the one
// after; the file then holds exactly the clock's frames.
void TstSidecarRecorders::phoneRecordingCatchesUpAfterAStall()
{
    QFETCH(bool, cpu);
    EncoderPath encoderPath(cpu);
    ManualClock clock;
    IPhoneSidecarRecorder recorder;
    recorder.setTimeSource(clock.function());
    recorder.setFrameIntervalMs(kNoTimer);
    QSignalSpy finalized(&recorder, &IPhoneSidecarRecorder::finalized);
    const QString out = path(cpu ? QStringLiteral("phone_cpu.mp4") : QStringLiteral("phone_gpu.mp4"));
    const QImage picture = flat(QSize(1170, 2532), Qt::white);
    QVERIFY(recorder.start(out, [picture] { return picture; }, 1200, QStringLiteral("ffmpeg")));
    QVERIFY(recorder.isActive());
    QCOMPARE(recorder.canvasSize(), QSize(444, 960));
    QCOMPARE(recorder.startOffsetMs(), 1200);

    recorder.pumpFrame();
    QCOMPARE(recorder.framesWritten(), 1);
    clock.set(2000); // 60 frames of time since the first
    // The next tick makes up as much as it may at once (30 frames in
    // process, 5 through the pipe); the encoder may refuse part of it while
    // busy, and the rest follows on later ticks, never more than is due.
    recorder.pumpFrame();
    const qint64 afterStall = recorder.framesWritten();
    QVERIFY2(afterStall > 1 && afterStall <= (cpu ? 6 : 31), qPrintable(QString::number(afterStall)));
    qint64 before = afterStall;
    for (int i = 0; i < 3000 && recorder.framesWritten() < 61; ++i) {
        QTest::qWait(2);
        recorder.pumpFrame();
        QVERIFY(recorder.framesWritten() - before <= (cpu ? 5 : 30));
        before = recorder.framesWritten();
    }
    QCOMPARE(recorder.framesWritten(), 61);
    for (int i = 0; i < 5; ++i) {
        QTest::qWait(5);
        recorder.pumpFrame();
    }
    QCOMPARE(recorder.framesWritten(), 61); // nothing more is due
    // Without a host clock nothing is measured: the file begins at the
    // offset it was given.
    QCOMPARE(recorder.measuredOffsetMs(), -1);
    QCOMPARE(recorder.effectiveOffsetMs(), 1200);

    recorder.stop();
    QVERIFY(!recorder.isActive());
    QVERIFY(finalized.wait(60000) || finalized.size() == 1);
    QCOMPARE(finalized.size(), 1);
    QCOMPARE(finalized.at(0).at(0).toString(), out);
    QCOMPARE(finalized.at(0).at(1).toBool(), true);
    QTest::qWait(200);
    QCOMPARE(finalized.size(), 1); // once

    const MediaInfo info = probeMedia(out);
    QVERIFY2(info.ok, qPrintable(info.raw));
    QCOMPARE(info.videoCodec, QStringLiteral("h264"));
    QCOMPARE(info.pixFmt, QStringLiteral("yuv420p"));
    QCOMPARE(QSize(info.width, info.height), QSize(444, 960));
    QVERIFY2(std::abs(info.frameRate - 30.0) <= 2.0, qPrintable(QString::number(info.frameRate)));
    QCOMPARE(decodedFrames(out), 61);
    QVERIFY(near(firstFramePixel(out, QPoint(222, 480)), Qt::white));
}

void TstSidecarRecorders::webcamPictureCoversItsSquare_data()
{
    QTest::addColumn<bool>("cpu");
    QTest::newRow("in-process encoder") << false;
    QTest::newRow("ffmpeg") << true;
}

// A wide picture covers the square and its sides are cut off: its blue
// left quarter never shows. No picture leaves the dark fill.
void TstSidecarRecorders::webcamPictureCoversItsSquare()
{
    QFETCH(bool, cpu);
    EncoderPath encoderPath(cpu);
    QImage wide(400, 200, QImage::Format_ARGB32);
    wide.fill(Qt::red);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 100; ++x)
            wide.setPixel(x, y, qRgb(0, 0, 255));

    struct Case {
        QString name;
        QImage picture;
        QColor expected;
    };
    const QList<Case> cases{{QStringLiteral("wide"), wide, QColor(255, 0, 0)},
                            {QStringLiteral("none"), QImage(), QColor(20, 20, 24)}};
    for (const Case &c : cases) {
        WebcamSidecarRecorder recorder;
        QSignalSpy finalized(&recorder, &WebcamSidecarRecorder::finalized);
        const QString out = path(QStringLiteral("cam_%1_%2.mov").arg(c.name).arg(cpu));
        const QImage picture = c.picture;
        recorder.start(out, [picture] { return picture; }, 255, QStringLiteral("ffmpeg"), 0);
        QVERIFY(recorder.isActive());
        QCOMPARE(recorder.canvasSide(), 256);
        QTRY_VERIFY_WITH_TIMEOUT(recorder.framesWritten() >= 10, 30000);
        recorder.stop();
        QTRY_COMPARE_WITH_TIMEOUT(finalized.size(), 1, 60000);
        QCOMPARE(finalized.at(0).at(1).toBool(), true);
        const MediaInfo info = probeMedia(out);
        QVERIFY2(info.ok, qPrintable(info.raw));
        QCOMPARE(QSize(info.width, info.height), QSize(256, 256));
        const QColor left = firstFramePixel(out, QPoint(8, 128));
        QVERIFY2(near(left, c.expected, 16), qPrintable(c.name + QStringLiteral(": ") + left.name()));
    }
}

using Probe = QPair<QPoint, QColor>;

void TstSidecarRecorders::pictureIsPlacedOnTheCanvas_data()
{
    // Top half red, bottom half blue.
    const auto halves = [](const QSize &size, QImage::Format format) {
        QImage image(size, format);
        image.fill(Qt::red);
        QPainter(&image).fillRect(QRect(0, size.height() / 2, size.width(), size.height() - size.height() / 2),
                                  Qt::blue);
        return image;
    };
    QImage wide(400, 200, QImage::Format_RGB32); // its blue left quarter is cut off when covering
    wide.fill(Qt::red);
    QPainter(&wide).fillRect(QRect(0, 0, 100, 200), Qt::blue);
    QImage translucent(400, 400, QImage::Format_ARGB32);
    translucent.fill(QColor(255, 0, 0, 0)); // fully transparent: only the fill shows

    QTest::addColumn<QImage>("picture");
    QTest::addColumn<QSize>("canvasSize");
    QTest::addColumn<int>("canvasFormat");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QColor>("fill");
    QTest::addColumn<bool>("copiesRows");
    QTest::addColumn<QList<Probe>>("probes");

    const QColor black(0, 0, 0);
    const QColor dark(20, 20, 24);
    QTest::newRow("phone portrait fills the encoder canvas")
        << halves(QSize(1170, 2532), QImage::Format_RGB32) << QSize(444, 960) << int(QImage::Format_RGB32)
        << int(Qt::KeepAspectRatio) << black << true
        << QList<Probe>{{QPoint(222, 100), Qt::red}, {QPoint(222, 860), Qt::blue}, {QPoint(0, 0), Qt::red},
                        {QPoint(442, 959), Qt::blue}};
    QTest::newRow("phone portrait, RGBA bytes for the ffmpeg child")
        << halves(QSize(1170, 2532), QImage::Format_RGBX8888) << QSize(444, 960) << int(QImage::Format_RGBA8888)
        << int(Qt::KeepAspectRatio) << black << true
        << QList<Probe>{{QPoint(222, 100), Qt::red}, {QPoint(222, 860), Qt::blue}};
    // 1920 x 886 fitted into 444 x 960 is 444 x 205, rows 377..581.
    QTest::newRow("landscape picture gets bars")
        << halves(QSize(1920, 886), QImage::Format_RGB32) << QSize(444, 960) << int(QImage::Format_RGB32)
        << int(Qt::KeepAspectRatio) << black << true
        << QList<Probe>{{QPoint(222, 10), black},        {QPoint(222, 376), black}, {QPoint(222, 380), Qt::red},
                        {QPoint(222, 578), Qt::blue},    {QPoint(222, 585), black}, {QPoint(222, 950), black}};
    QTest::newRow("wide picture covers a square, sides cut")
        << wide << QSize(256, 256) << int(QImage::Format_RGBA8888) << int(Qt::KeepAspectRatioByExpanding) << dark
        << true << QList<Probe>{{QPoint(2, 128), Qt::red}, {QPoint(253, 128), Qt::red}};
    QTest::newRow("picture with alpha is drawn over the fill")
        << translucent << QSize(256, 256) << int(QImage::Format_RGB32) << int(Qt::KeepAspectRatioByExpanding) << dark
        << false << QList<Probe>{{QPoint(128, 128), dark}};
    QTest::newRow("no picture leaves the fill")
        << QImage() << QSize(64, 64) << int(QImage::Format_RGB32) << int(Qt::KeepAspectRatio) << dark << false
        << QList<Probe>{{QPoint(32, 32), dark}};
}

// Whatever path draws it, the canvas keeps its size and format and shows the
// picture placed by the recorder's rule over a fully repainted background.
void TstSidecarRecorders::pictureIsPlacedOnTheCanvas()
{
    QFETCH(QImage, picture);
    QFETCH(QSize, canvasSize);
    QFETCH(int, canvasFormat);
    QFETCH(int, mode);
    QFETCH(QColor, fill);
    QFETCH(bool, copiesRows);
    QFETCH(QList<Probe>, probes);

    QImage canvas(canvasSize, QImage::Format(canvasFormat));
    canvas.fill(Qt::green); // left over from an earlier picture: must not show
    sidecar::PictureFitter fitter;
    fitter.fit(picture, canvas, Qt::AspectRatioMode(mode), fill, true);
    QCOMPARE(canvas.size(), canvasSize);
    QCOMPARE(int(canvas.format()), canvasFormat);
    QCOMPARE(fitter.lastCopiedRows(), copiesRows);
    for (const Probe &probe : probes) {
        const QColor got = canvas.pixelColor(probe.first);
        QVERIFY2(near(got, probe.second, 8), qPrintable(QStringLiteral("(%1, %2): %3, expected %4")
                                                            .arg(probe.first.x()).arg(probe.first.y())
                                                            .arg(got.name(), probe.second.name())));
    }
}

void TstSidecarRecorders::changedPicturesReachTheFileAndUnchangedOnesRepeat_data()
{
    QTest::addColumn<bool>("cpu");
    QTest::addColumn<bool>("texture");
    QTest::newRow("in-process encoder") << false << false;
    QTest::newRow("ffmpeg") << true << false;
    QTest::newRow("in-process encoder, texture frames") << false << true;
    QTest::newRow("ffmpeg, texture frames") << true << true;
}

// The canvas is redrawn only for a different picture: one repainted in
// place still counts as different, an unchanged one is encoded again as it
// stands, and a new image after it shows.
//
// With texture-backed mirror frames (provider and picture source as the
// controller installs them) the pool has one slot, so every new frame is the
// same object in a new use: it must show. The unchanged frame's texture is
// then painted over behind the recorder's back (a published frame never
// changes, so only a recorder that renders it again could show that): the
// file must keep repeating the frame as it was.
void TstSidecarRecorders::changedPicturesReachTheFileAndUnchangedOnesRepeat()
{
    QFETCH(bool, cpu);
    QFETCH(bool, texture);
    EncoderPath encoderPath(cpu);
    ManualClock clock;
    IPhoneSidecarRecorder recorder;
    recorder.setTimeSource(clock.function());
    recorder.setFrameIntervalMs(kNoTimer);
    QSignalSpy finalized(&recorder, &IPhoneSidecarRecorder::finalized);
    auto picture = std::make_shared<QImage>(flat(QSize(444, 960), Qt::red).convertToFormat(QImage::Format_RGB32));

    media::MirrorFramePool pool(recording::dx::DxDevice::acquireShared(), 1);
    auto latest = std::make_shared<media::MirrorFramePtr>();
    const auto paint = [](const media::MirrorFramePtr &frame, const QColor &colour) {
        const QImage src = flat(frame->size(), colour).convertToFormat(QImage::Format_RGB32);
        auto device = recording::dx::DxDevice::acquireShared();
        std::lock_guard<std::mutex> lock(device->contextMutex());
        QString error;
        return device->context()->updateSubresource(frame->texture(), 0, nullptr, src.constBits(),
                                                    int(src.bytesPerLine()), &error);
    };
    // The decoder's next picture: the old frame goes back to the pool first.
    const auto nextFrame = [&](const QColor &colour) {
        latest->reset();
        QString error;
        *latest = pool.acquire(1170, 2532, &error);
        return *latest && (*latest)->hasTexture() && paint(*latest, colour);
    };
    std::function<QImage()> source = [picture] { return *picture; };
    if (texture) {
        QVERIFY(nextFrame(Qt::red));
        recorder.setMirrorFrameProvider([latest] { return *latest; });
        source = [latest] { return *latest ? (*latest)->image() : QImage(); };
    }
    const QString out = path(QStringLiteral("phone_changes_%1_%2.mp4").arg(cpu).arg(texture));
    QVERIFY(recorder.start(out, source, 0, QStringLiteral("ffmpeg")));

    // Frame n is due n frame times after the first, which is written at 1 ms.
    const auto writeFrame = [&](qint64 n) {
        clock.set((n * 1000 + 29) / 30 + 1);
        for (int i = 0; i < 3000 && recorder.framesWritten() <= n; ++i) {
            recorder.pumpFrame();
            if (recorder.framesWritten() <= n)
                QTest::qWait(2);
        }
        return recorder.framesWritten() == n + 1;
    };
    QVERIFY(writeFrame(0));
    if (texture)
        QVERIFY(nextFrame(Qt::blue)); // fails as well when the recorder keeps the slot
    else
        picture->fill(Qt::blue); // the same image, repainted in place
    QVERIFY(writeFrame(1));
    if (texture)
        QVERIFY(paint(*latest, Qt::yellow));
    QVERIFY(writeFrame(2)); // unchanged
    if (texture)
        QVERIFY(nextFrame(Qt::green));
    else
        *picture = flat(QSize(444, 960), Qt::green).convertToFormat(QImage::Format_RGB32);
    QVERIFY(writeFrame(3));
    recorder.stop();
    latest->reset();
    QTRY_COMPARE_WITH_TIMEOUT(finalized.size(), 1, 60000);
    QCOMPARE(finalized.at(0).at(1).toBool(), true);

    const QList<QColor> pixels = pixelPerFrame(out, QPoint(222, 480));
    QCOMPARE(pixels.size(), 4);
    const QList<QColor> expected{Qt::red, Qt::blue, Qt::blue, Qt::green};
    for (int i = 0; i < 4; ++i)
        QVERIFY2(near(pixels.at(i), expected.at(i), 16), qPrintable(QStringLiteral("frame %1: %2").arg(i).arg(pixels.at(i).name())));
}

// With texture-backed mirror frames the phone recorder takes the picture
// from the frame, never from its picture source; a texture another holder
// keeps locked fails that write (logged once) and the frames follow once it
// is free again.
void TstSidecarRecorders::phoneTexturesGoStraightToTheEncoder()
{
    EncoderPath encoderPath(false);
    media::MirrorFramePool pool(recording::dx::DxDevice::acquireShared(), 2);
    QString error;
    const media::MirrorFramePtr frame = pool.acquire(1170, 2532, &error);
    QVERIFY2(frame && frame->hasTexture(), qPrintable(error));
    ManualClock clock;
    IPhoneSidecarRecorder recorder;
    recorder.setTimeSource(clock.function());
    recorder.setFrameIntervalMs(kNoTimer);
    recorder.setMirrorFrameProvider([frame] { return frame; });
    QSignalSpy finalized(&recorder, &IPhoneSidecarRecorder::finalized);
    const QString out = path(QStringLiteral("texture.mp4"));
    bool pictureAsked = false;
    QVERIFY(recorder.start(out,
                           [&pictureAsked] {
                               pictureAsked = true;
                               return QImage();
                           },
                           0, QStringLiteral("ffmpeg")));
    QCOMPARE(recorder.canvasSize(), QSize(444, 960)); // from the frame, not the picture
    QVERIFY(!pictureAsked);
    {
        LogCapture log;
        media::MirrorFrame::TextureLock held = frame->lockTexture(1000);
        QVERIFY(bool(held));
        recorder.pumpFrame();
        clock.set(100);
        recorder.pumpFrame();
        QCOMPARE(recorder.framesWritten(), 0);
        QCOMPARE(log.count(QStringLiteral("GPU encoder texture write failed: the frame's texture is busy")), 1);
    }
    for (int i = 0; i < 2000 && recorder.framesWritten() < 10; ++i) {
        clock.set(100 + i * 34);
        recorder.pumpFrame();
        QTest::qWait(2);
    }
    // An encoder that falls behind on a loaded machine refuses a frame;
    // the next tick then makes up the slot it missed, so the count can pass
    // ten in one step. Every frame counted must be in the file.
    const qint64 written = recorder.framesWritten();
    QVERIFY2(written >= 10, qPrintable(QString::number(written)));
    QVERIFY(!pictureAsked); // the texture path never asks the picture source
    recorder.stop();
    QTRY_COMPARE_WITH_TIMEOUT(finalized.size(), 1, 60000);
    QCOMPARE(finalized.at(0).at(1).toBool(), true);
    const MediaInfo info = probeMedia(out);
    QVERIFY2(info.ok, qPrintable(info.raw));
    QCOMPARE(QSize(info.width, info.height), QSize(444, 960));
    QCOMPARE(qint64(decodedFrames(out)), recorder.framesWritten());
}

// A host clock that has not begun (-1) holds the recording back; the first
// frame then measures where the file begins on the take. Offsets below 1
// are stored as 0.
void TstSidecarRecorders::hostClockDecidesTheOffset()
{
    ManualClock clock;
    auto host = std::make_shared<qint64>(-1);
    WebcamSidecarRecorder recorder;
    recorder.setTimeSource(clock.function());
    recorder.setFrameIntervalMs(kNoTimer);
    recorder.setRecordingClock([host] { return *host; });
    recorder.start(path(QStringLiteral("held.mov")), [] { return flat(QSize(64, 64), Qt::green); }, 256,
                   QStringLiteral("ffmpeg"), -5);
    QVERIFY(recorder.isActive());
    QCOMPARE(recorder.startOffsetMs(), 0);
    recorder.pumpFrame();
    clock.set(500);
    recorder.pumpFrame();
    QCOMPARE(recorder.framesWritten(), 0);
    QCOMPARE(recorder.measuredOffsetMs(), -1);
    QCOMPARE(recorder.effectiveOffsetMs(), 0);

    *host = 730;
    recorder.pumpFrame();
    QCOMPARE(recorder.framesWritten(), 1);
    QCOMPARE(recorder.measuredOffsetMs(), 730);
    *host = 5000; // read only until the first frame
    clock.set(600);
    recorder.pumpFrame();
    QCOMPARE(recorder.measuredOffsetMs(), 730);
    QCOMPARE(recorder.effectiveOffsetMs(), 730);

    // The clock was taken over by that recording: the next one has none.
    QSignalSpy finalized(&recorder, &WebcamSidecarRecorder::finalized);
    recorder.stop();
    QTRY_COMPARE_WITH_TIMEOUT(finalized.size(), 1, 60000);
    recorder.start(path(QStringLiteral("held2.mov")), [] { return QImage(); }, 256, QStringLiteral("ffmpeg"), 40);
    recorder.pumpFrame();
    QCOMPARE(recorder.framesWritten(), 1);
    QCOMPARE(recorder.measuredOffsetMs(), -1);
    QCOMPARE(recorder.effectiveOffsetMs(), 40);
    recorder.stop();
    QTRY_COMPARE_WITH_TIMEOUT(finalized.size(), 2, 60000);
}

void TstSidecarRecorders::pausedTimeIsLeftOut()
{
    ManualClock clock;
    WebcamSidecarRecorder recorder;
    recorder.setTimeSource(clock.function());
    recorder.setFrameIntervalMs(kNoTimer);
    recorder.start(path(QStringLiteral("paused.mov")), [] { return QImage(); }, 64, QStringLiteral("ffmpeg"), 0);
    recorder.pumpFrame(); // first frame at 0
    clock.set(100);
    recorder.setPaused(true);
    clock.set(150);
    recorder.setPaused(true); // one span only
    clock.set(900);
    recorder.pumpFrame();
    QCOMPARE(recorder.framesWritten(), 1); // nothing while paused
    recorder.setPaused(false);
    recorder.setPaused(false); // not paused: nothing changes
    clock.set(1100);
    // Unpaused time since the first frame: 100 + 200 ms = 9 frames due. A
    // slow encoder may hold part of them back behind its pipe's backlog; the
    // clock stands still, so later pumps write the rest and never more.
    for (int i = 0; i < 3000 && recorder.framesWritten() < 10; ++i) {
        recorder.pumpFrame();
        if (recorder.framesWritten() < 10)
            QTest::qWait(2);
    }
    QCOMPARE(recorder.framesWritten(), 10);
    recorder.pumpFrame();
    QCOMPARE(recorder.framesWritten(), 10);
    QSignalSpy finalized(&recorder, &WebcamSidecarRecorder::finalized);
    recorder.stop();
    QTRY_COMPARE_WITH_TIMEOUT(finalized.size(), 1, 60000);
    QCOMPARE(decodedFrames(path(QStringLiteral("paused.mov"))), 10);
}

void TstSidecarRecorders::bubbleTrackKeepsChangesAndARepeatEveryFiveSeconds()
{
    ManualClock clock;
    auto host = std::make_shared<qint64>(-1);
    IPhoneSidecarRecorder recorder;
    recorder.setTimeSource(clock.function());
    recorder.setFrameIntervalMs(kNoTimer);
    recorder.addTrackSample(0.1, 0.1, 0.2, 0.2); // not recording: dropped
    recorder.setRecordingClock([host] { return *host; });
    QVERIFY(recorder.start(path(QStringLiteral("track.mp4")), [] { return QImage(); }, 0, QStringLiteral("ffmpeg")));
    recorder.addTrackSample(0.1, 0.1, 0.2, 0.2); // host not begun: dropped
    QVERIFY(recorder.trackSamples().isEmpty());

    struct Step {
        qint64 t;
        double x;
        bool kept;
    };
    const QList<Step> steps{{1000, 0.1, true},   {2000, 0.1, false},   {5999, 0.10005, false},
                            {6000, 0.1, true},   {6100, 0.2, true},    {11099, 0.2, false},
                            {11100, 0.2, true}};
    int expected = 0;
    for (const Step &s : steps) {
        *host = s.t;
        recorder.addTrackSample(s.x, 0.1, 0.2, 0.2);
        expected += s.kept ? 1 : 0;
        QVERIFY2(recorder.trackSamples().size() == expected, qPrintable(QString::number(s.t)));
    }
    *host = 11200;
    recorder.addTrackSample(0, 0, 0, 0); // the bubble went away: a sample
    QCOMPARE(recorder.trackSamples().size(), expected + 1);
    QCOMPARE(recorder.trackSamples().constLast().w, 0.0);
    QCOMPARE(recorder.trackSamples().constLast().tMs, 11200);

    recorder.setPaused(true);
    *host = 20000;
    recorder.addTrackSample(0.5, 0.5, 0.1, 0.1);
    QCOMPARE(recorder.trackSamples().size(), expected + 1);

    // Kept after stop for the owner; emptied by the next start.
    recorder.stop();
    QCOMPARE(recorder.trackSamples().size(), expected + 1);
    QSignalSpy finalized(&recorder, &IPhoneSidecarRecorder::finalized);
    QVERIFY(recorder.start(path(QStringLiteral("track2.mp4")), [] { return QImage(); }, 300, QStringLiteral("ffmpeg")));
    QVERIFY(recorder.trackSamples().isEmpty());
    // Without a host clock a sample is stamped with unpaused own time plus
    // the start offset.
    clock.set(clock.now.operator*() + 250);
    recorder.addTrackSample(0.3, 0.3, 0.3, 0.3);
    QCOMPARE(recorder.trackSamples().size(), 1);
    QCOMPARE(recorder.trackSamples().at(0).tMs, 550);
    recorder.stop();
}

void TstSidecarRecorders::secondStartAndIdleStopChangeNothing()
{
    IPhoneSidecarRecorder recorder;
    QSignalSpy finalized(&recorder, &IPhoneSidecarRecorder::finalized);
    {
        LogCapture log;
        recorder.stop();
        QVERIFY(log.count(QStringLiteral("no finalized() will follow")) > 0);
    }
    QVERIFY(recorder.start(path(QStringLiteral("first.mp4")), [] { return QImage(); }, 0, QStringLiteral("ffmpeg")));
    {
        LogCapture log;
        bool called = false;
        QVERIFY(!recorder.start(path(QStringLiteral("second.mp4")),
                                [&called] {
                                    called = true;
                                    return QImage();
                                },
                                0, QStringLiteral("ffmpeg")));
        QVERIFY(log.count(QStringLiteral("start() IGNORED — already recording to")) > 0);
        QVERIFY(!called);
    }
    QCOMPARE(recorder.outputPath(), path(QStringLiteral("first.mp4")));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.framesWritten() > 0, 30000);
    recorder.stop();
    QTRY_COMPARE_WITH_TIMEOUT(finalized.size(), 1, 60000);
    recorder.stop();
    QTest::qWait(100);
    QCOMPARE(finalized.size(), 1);
    QVERIFY(!QFile::exists(path(QStringLiteral("second.mp4"))));
}

void TstSidecarRecorders::ffmpegThatFails_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("starts");
    // Exits before the recording could begin: a start failure, its partial
    // output removed.
    QTest::newRow("exits at once") << QByteArray("echo 'no encoder' >&2; : > \"$out\"; exit 3\n") << false;
    QTest::newRow("missing program") << QByteArray() << false;
    // Takes every frame, then fails: the file is reported, as failed.
    QTest::newRow("exit 1 at the end") << QByteArray("cat > \"$out\"; exit 1\n") << true;
    QTest::newRow("clean exit") << QByteArray("cat > \"$out\"; exit 0\n") << true;
}

void TstSidecarRecorders::ffmpegThatFails()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, starts);
    EncoderPath encoderPath(true);
    const QString program = body.isEmpty() ? path(QStringLiteral("no-such-ffmpeg")) : script(body);
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'));
    for (int which = 0; which < 2; ++which) {
        const QString out = path(tag + (which ? QStringLiteral(".mov") : QStringLiteral(".mp4")));
        std::unique_ptr<QObject> owner;
        QSignalSpy *spy = nullptr;
        std::function<void()> stop;
        bool active = false;
        if (which == 0) {
            auto *recorder = new IPhoneSidecarRecorder;
            owner.reset(recorder);
            spy = new QSignalSpy(recorder, &IPhoneSidecarRecorder::finalized);
            QCOMPARE(recorder->start(out, [] { return QImage(); }, 0, program), starts);
            active = recorder->isActive();
            if (starts)
                QTRY_VERIFY_WITH_TIMEOUT(recorder->framesWritten() >= 3, 30000);
            stop = [recorder] { recorder->stop(); };
        } else {
            auto *recorder = new WebcamSidecarRecorder;
            owner.reset(recorder);
            spy = new QSignalSpy(recorder, &WebcamSidecarRecorder::finalized);
            recorder->start(out, [] { return QImage(); }, 128, program, 0);
            active = recorder->isActive();
            if (starts)
                QTRY_VERIFY_WITH_TIMEOUT(recorder->framesWritten() >= 3, 30000);
            stop = [recorder] { recorder->stop(); };
        }
        std::unique_ptr<QSignalSpy> spyOwner(spy);
        QCOMPARE(active, starts);
        stop();
        if (!starts) {
            QTest::qWait(100);
            QCOMPARE(spy->size(), 0);
            QVERIFY(!QFile::exists(out));
            continue;
        }
        QTRY_COMPARE_WITH_TIMEOUT(spy->size(), 1, 30000);
        QCOMPARE(spy->at(0).at(0).toString(), out);
        QCOMPARE(spy->at(0).at(1).toBool(), QByteArray(QTest::currentDataTag()) == "clean exit");
        QVERIFY(QFileInfo(out).size() > 0);
    }
}

// A steady file is no exit: only the overall limit gives up, kills the
// encoder and reports its file as failed, once.
void TstSidecarRecorders::ffmpegThatNeverExitsIsKilledAndFailed()
{
    EncoderPath encoderPath(true);
    const QString program = script("cat > \"$out\"\nwhile :; do sleep 0.2; done\n");
    IPhoneSidecarRecorder recorder;
    recorder.setWatchdogTimes(100, 1500);
    QSignalSpy finalized(&recorder, &IPhoneSidecarRecorder::finalized);
    const QString out = path(QStringLiteral("stuck.mp4"));
    QVERIFY(recorder.start(out, [] { return QImage(); }, 0, program));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.framesWritten() >= 3, 30000);
    recorder.stop();
    QTest::qWait(600); // the file is steady by now; still no verdict
    QCOMPARE(finalized.size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(finalized.size(), 1, 30000);
    QCOMPARE(finalized.at(0).at(1).toBool(), false);
    QTest::qWait(300);
    QCOMPARE(finalized.size(), 1);
}

void TstSidecarRecorders::webcamEncoderDyingWhileRecording()
{
    EncoderPath encoderPath(true);
    const QString program = script("head -c 100000 > \"$out\"; echo 'device lost' >&2; exit 2\n");
    WebcamSidecarRecorder recorder;
    QSignalSpy finalized(&recorder, &WebcamSidecarRecorder::finalized);
    LogCapture log;
    recorder.start(path(QStringLiteral("dies.mov")), [] { return QImage(); }, 256, program, 0);
    QVERIFY(recorder.isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.isActive(), 30000);
    QVERIFY(log.count(QStringLiteral("EXITED EARLY (code 2)")) > 0);
    QVERIFY(log.count(QStringLiteral("device lost")) > 0);
    const qint64 frames = recorder.framesWritten();
    recorder.pumpFrame();
    QCOMPARE(recorder.framesWritten(), frames);
    recorder.stop();
    QCOMPARE(finalized.size(), 1); // at once: the encoder had exited
    QCOMPARE(finalized.at(0).at(1).toBool(), false);
}

VELMARINTH_TEST_MAIN(TstSidecarRecorders)
#include "tst_sidecar_recorders.moc"
