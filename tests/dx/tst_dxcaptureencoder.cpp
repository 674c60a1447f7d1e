// The capture encoder, checked from the outside with ffprobe and ffmpeg:
// H.264 Main in MP4 at the configured size, one frame per written or
// repeated index at its own timestamp, repeats that decode like their
// source, aborts that leave nothing, the backlog rule and the error texts.

#include "recording/dx/DxCaptureEncoder.h"
#include "tests/dx/DxTestUtil.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

using namespace velmarinth::recording::dx;
using namespace velmarinth::test::dx;
namespace gpu = velmarinth::platform::gpu;

namespace {

// (index, written as a new picture (true) or repeated (false))
using Script = QList<QPair<qint64, bool>>;

// Multiplies before it divides, so the only rounding is the final truncation. With a time base of
// 1/15360, pts 512 becomes 512 * 10000000 / 15360 = 333333, the same value that index 1 at 30 fps
// gives. An unusable time base yields -1, which cannot equal an expected time because the scripts
// use no negative index.
qint64 hundredNs(qint64 pts, const QString &timeBase)
{
    // value() returns an empty string for a missing part and that parses as 0, so a text without a
    // slash ends at the den check instead of reading past the list.
    const QStringList parts = timeBase.split(QLatin1Char('/'));
    const qint64 num = parts.value(0).toLongLong();
    const qint64 den = parts.value(1).toLongLong();
    return den > 0 ? pts * 10000000 * num / den : -1;
}

// The writer refuses a frame when every slot is still with its encoder
// thread 8 ms later (the backlog rule, checked on its own below with the
// worker held). A recorder writes one frame per tick; these tests write as
// fast as they can, so on a loaded machine more frames than there are slots
// could wait for an encoder thread that has not run yet. Before a write they
// wait until the worker has taken every queued frame, as it does well
// within a tick.
bool waitForTheWorker(const DxCaptureEncoder &enc)
{
    QDeadlineTimer deadline(10000);
    // The worker's progress is visible only through the stats text. The leading space and the full
    // "=0" matter: a count such as 10 also ends in 0 but does not match. On an encoder that was
    // never opened the text is "n/a", so the loop would run to its deadline.
    while (!enc.stats().endsWith(QLatin1String(" queuedBytes=0"))) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(1);
    }
    return true;
}

} // namespace

// Drives one encoder per test through open, write or repeat, and finish or abort, then judges the
// result from the file on disk. The tests share the device and the temporary folder, so each needs
// file names of its own. Nothing else carries over, which lets a single test run alone.
class TstDxCaptureEncoder : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void writesMainProfileMp4WithFrameTimestamps_data();
    void writesMainProfileMp4WithFrameTimestamps();
    void decodedFramesMatchTheirSource();
    void matrixFollowsTheHeight_data();
    void matrixFollowsTheHeight();
    void abortLeavesNoFile();
    void destroyingAnOpenWriterAborts();
    void openChecks_data();
    void openChecks();
    void secondOpenLeavesTheFirstTakeAlone();
    void frameChecks();
    void refusesFramesWhenTheWorkerIsHeldBack();
    void statsFollowTheTake();
    void reopensForANewTake();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // Needs an open encoder and a non-null error, because the timeout branch writes through the
    // pointer without checking it.
    bool record(DxCaptureEncoder &enc, const Script &script, int width, int height, QString *error);

    // Pictures are uploaded on the same device that open() receives, so the encoder is handed
    // textures from its own device.
    std::shared_ptr<DxDevice> m_device;
    // Deletes the folder and all the files in it on destruction, so the tests do not clean up
    // after themselves.
    QTemporaryDir m_dir;
};

// Qt Test runs this before the other slots, and a failure here keeps them from running, so they
// use the device and the folder without checking them again.
void TstDxCaptureEncoder::initTestCase()
{
    m_device = DxDevice::acquireShared();
    QVERIFY(m_device);
    QVERIFY(m_dir.isValid());
}

// Replays a script in order and stops at the first failure, leaving the encoder's text in error.
// It returns a bool instead of using QVERIFY, which would only leave this helper and let the
// calling test carry on.
bool TstDxCaptureEncoder::record(DxCaptureEncoder &enc, const Script &script, int width, int height, QString *error)
{
    for (const auto &[index, fresh] : script) {
        // Waiting before each entry, repeats included, keeps a fast script from running into the
        // backlog rule. Repeats count because they need a free slot as well.
        if (!waitForTheWorker(enc)) {
            *error = QStringLiteral("the encoder thread took no frame for 10 s: %1").arg(enc.stats());
            return false;
        }
        bool ok;
        if (fresh) {
            // The handle goes away at the end of this block, so the encoder has to manage without
            // the caller keeping its texture after writeFrame() returns.
            gpu::TexturePtr t = uploadImage(*m_device, colourBars(width, height, int(index) + 1));
            ok = enc.writeFrame(t.get(), index, error);
        } else {
            ok = enc.repeatLastFrame(index, error);
        }
        if (!ok)
            return false;
    }
    return true;
}

void TstDxCaptureEncoder::writesMainProfileMp4WithFrameTimestamps_data()
{
    QTest::addColumn<int>("fps");
    QTest::addColumn<Script>("script");
    // Indices 5 and 6 are left out on purpose. Index 7 must land at 7 * 10000000 / 30 = 2333333,
    // not one frame after index 4, which is at 1333333.
    QTest::newRow("30 fps, repeats and a gap")
        << 30 << Script{{0, true}, {1, true}, {2, true}, {3, false}, {4, false}, {7, true}, {8, false}, {9, true}};
    // The first frame must keep its own time, 5 * 10000000 / 25 = 2000000 or 0.2 s, instead of
    // being moved to zero. The jump from 6 to 20 checks a long gap as well.
    QTest::newRow("starts late, 25 fps") << 25 << Script{{5, true}, {6, false}, {20, true}, {21, true}};
    QTest::newRow("single frame") << 30 << Script{{0, true}};
}

void TstDxCaptureEncoder::writesMainProfileMp4WithFrameTimestamps()
{
    QFETCH(int, fps);
    QFETCH(Script, script);
    const int width = 640, height = 360;
    // The row's tag makes the name unique within the shared folder, and its spaces become
    // underscores.
    const QString file = path(QStringLiteral("timestamps-%1.mp4").arg(QTest::currentDataTag()).replace(' ', '_'));
    DxCaptureEncoder enc;
    QString why;
    QVERIFY2(enc.open(m_device, {file, width, height, fps, 4000000}, &why), qPrintable(why));
    QVERIFY(enc.isOpen());
    // open() creates the file before any frame arrives, which is why an abort has something to
    // remove.
    QVERIFY(QFileInfo::exists(file));
    QVERIFY2(record(enc, script, width, height, &why), qPrintable(why));
    // Repeats count like new pictures, so the first row must give 8 although only five of its
    // entries are new.
    QCOMPARE(enc.framesWritten(), qint64(script.size()));
    QVERIFY2(enc.finish(&why), qPrintable(why));
    QVERIFY(!enc.isOpen());
    QCOMPARE(enc.framesWritten(), qint64(script.size())); // kept after the take

    const QJsonObject probe = probeFile(file);
    const QJsonArray streams = probe.value("streams").toArray();
    QCOMPARE(streams.size(), 1);
    const QJsonObject s = streams.at(0).toObject();
    QCOMPARE(s.value("codec_name").toString(), QStringLiteral("h264"));
    QCOMPARE(s.value("profile").toString(), QStringLiteral("Main"));
    QCOMPARE(s.value("pix_fmt").toString(), QStringLiteral("yuv420p"));
    QCOMPARE(s.value("width").toInt(), width);
    QCOMPARE(s.value("height").toInt(), height);
    QCOMPARE(s.value("color_range").toString(), QStringLiteral("tv"));
    const QString timeBase = s.value("time_base").toString();

    // ffprobe lists one entry per decoded frame. The sizes are compared first because the loop
    // pairs entry i with script.at(i), which must not run past the script.
    const QJsonArray frames = probe.value("frames").toArray();
    QCOMPARE(frames.size(), script.size());
    for (int i = 0; i < frames.size(); ++i) {
        const QJsonObject f = frames.at(i).toObject();
        const qint64 index = script.at(i).first;
        // The time comes from the index in one step, not from adding up frame durations, so the
        // rounding never exceeds one unit. Index 1 at 30 fps is 333333 and index 3 is exactly
        // 1000000.
        const qint64 expected = index * 10000000 / fps; // 100-ns units, rounded down
        // Going through QVariant accepts pts as a JSON number or as a string.
        const qint64 got = hundredNs(f.value("pts").toVariant().toLongLong(), timeBase);
        QVERIFY2(got == expected, qPrintable(QStringLiteral("frame %1 (index %2): %3, wanted %4")
                                                 .arg(i).arg(index).arg(got).arg(expected)));
        QCOMPARE(f.value("width").toInt(), width);
    }
}

// Pixel check of a take that mixes new pictures and repeats. New pictures are compared with the
// image that was uploaded, repeats with the decoded frame they repeat.
void TstDxCaptureEncoder::decodedFramesMatchTheirSource()
{
    const int width = 320, height = 240;
    const QString file = path(QStringLiteral("repeat.mp4"));
    DxCaptureEncoder enc;
    QString why;
    QVERIFY(enc.open(m_device, {file, width, height, 30, 6000000}, &why));
    const QImage first = colourBars(width, height, 1);
    // The bars are also turned by 180 degrees, so the two pictures differ widely and a frame that
    // shows the wrong one cannot pass.
    const QImage second = colourBars(width, height, 9).mirrored(true, true);
    gpu::TexturePtr t1 = uploadImage(*m_device, first);
    gpu::TexturePtr t2 = uploadImage(*m_device, second);
    // No wait for the worker is needed in this test: it queues five frames in all, fewer than the
    // 8 slots, so even a thread that has not started cannot cause a refusal.
    QVERIFY(enc.writeFrame(t1.get(), 0, &why));
    QVERIFY(enc.writeFrame(t2.get(), 1, &why));
    QVERIFY(enc.repeatLastFrame(2, &why));
    QVERIFY(enc.repeatLastFrame(3, &why));
    // Going back to the first texture after two repeats shows that a new write replaces the
    // picture held for repeating, and that a texture can be written twice.
    QVERIFY(enc.writeFrame(t1.get(), 4, &why));
    QVERIFY(enc.finish(&why));

    const QList<QByteArray> frames = decodeFrames(file, width, height);
    QCOMPARE(frames.size(), 5);
    // Each picture decodes close to what was written (matrix and range agree
    // with the stream's tags).
    const QByteArray src1 = packedBgra(first), src2 = packedBgra(second);
    // Averages the absolute difference over the B, G and R bytes. Every fourth byte is alpha and
    // is skipped, hence the divisor of three quarters of the size: 320x240 has 307200 bytes and
    // 230400 samples. The second array must be at least as long as the first.
    auto meanAbs = [](const QByteArray &a, const QByteArray &b) {
        qint64 sum = 0;
        for (qsizetype i = 0; i < a.size(); ++i)
            if (i % 4 != 3)
                sum += std::abs(int(quint8(a[i])) - int(quint8(b[i])));
        return double(sum) / double(a.size() * 3 / 4);
    };
    // The limit of 4 levels leaves room for lossy coding and for 4:2:0 chroma at the edges of the
    // bars.
    QVERIFY2(meanAbs(frames[0], src1) < 4.0, qPrintable(QString::number(meanAbs(frames[0], src1))));
    QVERIFY2(meanAbs(frames[1], src2) < 4.0, qPrintable(QString::number(meanAbs(frames[1], src2))));
    QVERIFY2(meanAbs(frames[4], src1) < 4.0, qPrintable(QString::number(meanAbs(frames[4], src1))));
    // A repeat is its source again.
    QVERIFY2(meanAbs(frames[2], frames[1]) < 0.5, qPrintable(QString::number(meanAbs(frames[2], frames[1]))));
    // Both sides are decoded frames, so the coding loss of the source is in each of them and the
    // limit can be far tighter than the one against the originals.
    QVERIFY2(meanAbs(frames[3], frames[1]) < 0.5, qPrintable(QString::number(meanAbs(frames[3], frames[1]))));
    QVERIFY(meanAbs(frames[1], frames[0]) > 4.0); // and the pictures really differ
}

// The rows sit on both sides of the switch: 720 is the first height with BT.709, and 718 is the
// next lower one that open() accepts, since heights must be even.
void TstDxCaptureEncoder::matrixFollowsTheHeight_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("colorSpace");
    QTest::newRow("1280x720 is BT.709") << 720 << "bt709";
    QTest::newRow("1280x718 is BT.601") << 718 << "smpte170m";
}

void TstDxCaptureEncoder::matrixFollowsTheHeight()
{
    QFETCH(int, height);
    QFETCH(QString, colorSpace);
    const int width = 1280;
    const QString file = path(QStringLiteral("matrix-%1.mp4").arg(height));
    DxCaptureEncoder enc;
    QString why;
    QVERIFY(enc.open(m_device, {file, width, height, 30, 0}, &why));
    // A saturated colour is needed. Grey has no chroma and decodes the same with either matrix, so
    // it would hide a mismatch between conversion and tags.
    const QImage red = solidImage(width, height, qRgb(200, 30, 40));
    gpu::TexturePtr t = uploadImage(*m_device, red);
    QVERIFY(enc.writeFrame(t.get(), 0, &why));
    QVERIFY(enc.finish(&why));
    const QJsonObject s = probeFile(file).value("streams").toArray().at(0).toObject();
    QCOMPARE(s.value("color_space").toString(), colorSpace);
    // Decoding by the tags gives the colour back: the conversion used the
    // matrix the tags name.
    const QList<QByteArray> frames = decodeFrames(file, width, height);
    QCOMPARE(frames.size(), 1);
    // Covers columns 600 to 639 and rows 300 to 339, which lies well inside the picture at both
    // heights.
    const QRect middle(600, 300, 40, 40);
    // The decoded bytes are in B, G, R, A order, so channel 2 is compared with the red value 200,
    // channel 1 with green and channel 0 with blue. The tolerance covers rounding and coding loss.
    QVERIFY(std::abs(meanChannel(frames[0], width, middle, 2) - 200) < 3);
    QVERIFY(std::abs(meanChannel(frames[0], width, middle, 1) - 30) < 3);
    QVERIFY(std::abs(meanChannel(frames[0], width, middle, 0) - 40) < 3);
}

void TstDxCaptureEncoder::abortLeavesNoFile()
{
    const QString file = path(QStringLiteral("aborted.mp4"));
    DxCaptureEncoder enc;
    QString why;
    QVERIFY(enc.open(m_device, {file, 320, 240, 30, 0}, &why));
    gpu::TexturePtr t = uploadImage(*m_device, colourBars(320, 240));
    // Ten frames are more than the 8 slots, so the loop waits for the worker before each write.
    for (int i = 0; i < 10; ++i) {
        QVERIFY2(waitForTheWorker(enc), qPrintable(enc.stats()));
        QVERIFY2(enc.writeFrame(t.get(), i, &why), qPrintable(why));
    }
    // Without this check the test could pass for a file that had never existed.
    QVERIFY(QFileInfo::exists(file));
    enc.abort();
    QVERIFY(!enc.isOpen());
    QVERIFY(!QFileInfo::exists(file));
    enc.abort(); // closed: nothing happens
    // finish() fails after an abort, so a caller cannot take a discarded recording for a completed
    // one.
    QVERIFY(!enc.finish(&why));
    QCOMPARE(why, QStringLiteral("finish(): the writer is not open"));
}

// The inner scope runs the destructor before the file is looked for. The calls leave out the error
// pointer, which is optional.
void TstDxCaptureEncoder::destroyingAnOpenWriterAborts()
{
    const QString file = path(QStringLiteral("destroyed.mp4"));
    {
        DxCaptureEncoder enc;
        QVERIFY(enc.open(m_device, {file, 320, 240, 30, 0}));
        gpu::TexturePtr t = uploadImage(*m_device, colourBars(320, 240));
        QVERIFY(enc.writeFrame(t.get(), 0));
        // With the worker held, frame 1 is still queued when the destructor runs. The destructor
        // must end the thread regardless and must not wait for the queue to drain.
        enc.workerHoldForTesting()(true); // queued frames are dropped, not waited for
        QVERIFY(enc.writeFrame(t.get(), 1));
    }
    QVERIFY(!QFileInfo::exists(file));
}

// Each row breaks one precondition of open(). A text with %1 is only the start of the message: the
// file name is filled in and the rest is the library's own reason.
void TstDxCaptureEncoder::openChecks_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("fps");
    QTest::addColumn<bool>("withDevice");
    QTest::addColumn<QString>("error");
    // NV12 stores chroma at half the width and height, so an odd side has no whole number of
    // chroma samples.
    QTest::newRow("odd width") << "odd.mp4" << 1919 << 1080 << 30 << true
                               << "open(): canvas 1919x1080 must be positive and even (NV12)";
    QTest::newRow("zero height") << "zero.mp4" << 640 << 0 << 30 << true
                                 << "open(): canvas 640x0 must be positive and even (NV12)";
    QTest::newRow("no fps") << "nofps.mp4" << 640 << 360 << 0 << true << "open(): fps 0 is not positive";
    QTest::newRow("no device") << "nodevice.mp4" << 640 << 360 << 30 << false << "open(): no D3D11 device";
    QTest::newRow("no path") << "" << 640 << 360 << 30 << true << "open(): no output path";
    // The container is chosen from the file name, and this extension matches none.
    QTest::newRow("unknown container") << "file.notavideo" << 640 << 360 << 30 << true
                                       << "avformat_alloc_output_context2(\"%1\") failed: ";
    // The subfolder does not exist and open() does not create it, so the failure comes from
    // opening the output.
    QTest::newRow("folder missing") << "missing/out.mp4" << 640 << 360 << 30 << true << "avio_open2(\"%1\") failed: ";
}

void TstDxCaptureEncoder::openChecks()
{
    QFETCH(QString, name);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, fps);
    QFETCH(bool, withDevice);
    QFETCH(QString, error);
    const QString file = name.isEmpty() ? QString() : path(name);
    DxCaptureEncoder enc;
    QString why;
    QVERIFY(!enc.open(withDevice ? m_device : nullptr, {file, width, height, fps, 0}, &why));
    if (error.contains(QLatin1String("%1")))
        QVERIFY2(why.startsWith(error.arg(file)), qPrintable(why));
    else
        QCOMPARE(why, error);
    QVERIFY(!enc.isOpen());
    // A failed open must leave no file behind. The row without a path has nothing to look for.
    if (!file.isEmpty())
        QVERIFY(!QFileInfo::exists(file));
    // The same failure with a null error pointer: the message is dropped and the call still just
    // returns false.
    QVERIFY(!enc.open(withDevice ? m_device : nullptr, {file, width, height, fps, 0}, nullptr));
}

void TstDxCaptureEncoder::secondOpenLeavesTheFirstTakeAlone()
{
    const QString file = path(QStringLiteral("first.mp4"));
    DxCaptureEncoder enc;
    QString why;
    QVERIFY(enc.open(m_device, {file, 320, 240, 30, 0}, &why));
    gpu::TexturePtr t = uploadImage(*m_device, colourBars(320, 240));
    QVERIFY(enc.writeFrame(t.get(), 0, &why));
    // The refusal has to come before the second path is touched. Otherwise an empty second.mp4
    // would appear or the running take would lose its state.
    QVERIFY(!enc.open(m_device, {path(QStringLiteral("second.mp4")), 320, 240, 30, 0}, &why));
    QCOMPARE(why, QStringLiteral("open(): the writer is already open"));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("second.mp4"))));
    QVERIFY(enc.writeFrame(t.get(), 1, &why));
    QVERIFY(enc.finish(&why));
    QCOMPARE(probeFile(file).value("frames").toArray().size(), 2);

    // An existing file that a failed open did not create is left alone.
    QFile keep(path(QStringLiteral("keep.notavideo")));
    // Written and closed first, so the file is on disk before open() is given its name.
    QVERIFY(keep.open(QIODevice::WriteOnly));
    keep.write("precious");
    keep.close();
    // This fails at the container lookup, before the output is opened, so the cleanup after a
    // failure must not delete a file that was there already.
    QVERIFY(!enc.open(m_device, {keep.fileName(), 320, 240, 30, 0}, &why));
    QVERIFY(QFileInfo::exists(keep.fileName()));
}

// Walks through the refusals in the order a caller can meet them: not open, nothing to repeat, bad
// texture, bad index. Each must leave the writer usable, which the successful writes in between
// and the final frame count confirm.
void TstDxCaptureEncoder::frameChecks()
{
    DxCaptureEncoder enc;
    QString why;
    gpu::TexturePtr t = uploadImage(*m_device, colourBars(320, 240));
    QVERIFY(!enc.writeFrame(t.get(), 0, &why));
    QCOMPARE(why, QStringLiteral("writeFrame(): the writer is not open"));
    QVERIFY(!enc.repeatLastFrame(0, &why));
    QCOMPARE(why, QStringLiteral("repeatLastFrame(): the writer is not open"));

    const QString file = path(QStringLiteral("checks.mp4"));
    QVERIFY(enc.open(m_device, {file, 320, 240, 30, 0}, &why));
    QVERIFY(!enc.repeatLastFrame(0, &why));
    QCOMPARE(why, QStringLiteral("repeatLastFrame(frame 0): no frame has been written yet"));
    QVERIFY(!enc.writeFrame(nullptr, 0, &why));
    QCOMPARE(why, QStringLiteral("writeFrame(): no texture"));
    // 318 is even, so the mismatch with the canvas is the only thing wrong.
    gpu::TexturePtr small = uploadImage(*m_device, colourBars(318, 240));
    QVERIFY(!enc.writeFrame(small.get(), 0, &why));
    QCOMPARE(why, QStringLiteral("writeFrame(frame 0): texture is 318x240, the writer is 320x240"));
    // The size is right, so only the format can cause the refusal. 103 is the DXGI number of NV12.
    gpu::TexturePtr nv12 = m_device->createTexture(320, 240, gpu::Format::NV12, 0x28);
    QVERIFY(!enc.writeFrame(nv12.get(), 0, &why));
    QCOMPARE(why, QStringLiteral("writeFrame(frame 0): texture format 103 is not B8G8R8A8_UNORM"));
    // Refused calls use up neither a count nor an index, so frame 0 can still be written.
    QCOMPARE(enc.framesWritten(), qint64(0));

    QVERIFY(enc.writeFrame(t.get(), 0, &why));
    QVERIFY(enc.repeatLastFrame(1, &why));
    QCOMPARE(enc.framesWritten(), qint64(2));
    // Time only moves forward: an index at or before the last one would
    // break the file's timeline.
    QVERIFY(!enc.writeFrame(t.get(), 1, &why));
    QCOMPARE(why, QStringLiteral("writeFrame(frame 1): frame indices must increase (last written 1)"));
    QVERIFY(!enc.repeatLastFrame(0, &why));
    QCOMPARE(why, QStringLiteral("repeatLastFrame(frame 0): frame indices must increase (last written 1)"));
    QVERIFY(!enc.writeFrame(t.get(), -3, &why));
    QVERIFY(enc.isOpen());
    // The last index is still 1 after three refusals, so 2 is accepted and the file ends up with
    // frames 0, 1 and 2.
    QVERIFY(enc.writeFrame(t.get(), 2, &why));
    QVERIFY(enc.finish(&why));
    QCOMPARE(probeFile(file).value("frames").toArray().size(), 3);
}

void TstDxCaptureEncoder::refusesFramesWhenTheWorkerIsHeldBack()
{
    const QString file = path(QStringLiteral("backlog.mp4"));
    DxCaptureEncoder enc;
    QString why;
    QVERIFY(enc.open(m_device, {file, 320, 240, 30, 0}, &why));
    gpu::TexturePtr t = uploadImage(*m_device, colourBars(320, 240));
    // Held before the first write, so the worker cannot free a slot while the loop fills all of
    // them.
    enc.workerHoldForTesting()(true);
    for (int i = 0; i < DxCaptureEncoder::kSlotCount; ++i)
        QVERIFY2(enc.writeFrame(t.get(), i, &why), qPrintable(why));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!enc.writeFrame(t.get(), 8, &why));
    const qint64 waited = timer.elapsed();
    QCOMPARE(why, QStringLiteral("the encoder has not released any of its 8 NV12 textures within 8 ms (encoder backlog); frame refused"));
    // elapsed() counts whole milliseconds, so a wait of 8 ms may read as 7.
    QVERIFY(waited >= 7);
    QVERIFY2(waited < 1000, qPrintable(QString::number(waited))); // refused, not blocked
    // A repeat needs a slot of its own and falls under the same rule.
    QVERIFY(!enc.repeatLastFrame(8, &why));
    QVERIFY(why.endsWith(QLatin1String("(encoder backlog); frame refused")));
    QVERIFY(enc.isOpen());
    QCOMPARE(enc.framesWritten(), qint64(8));

    // Let go: once the worker has taken the backlog, slots come back.
    enc.workerHoldForTesting()(false);
    QVERIFY2(waitForTheWorker(enc), qPrintable(enc.stats()));
    // Index 8 was refused and is not tried again. Skipping it is allowed because indices only have
    // to increase. The file therefore holds 8 + 2 = 10 frames.
    QVERIFY2(enc.writeFrame(t.get(), 9, &why), qPrintable(why));
    QVERIFY(enc.repeatLastFrame(10, &why));
    QVERIFY(enc.finish(&why));
    QCOMPARE(probeFile(file).value("frames").toArray().size(), 10);
}

void TstDxCaptureEncoder::statsFollowTheTake()
{
    DxCaptureEncoder enc;
    QCOMPARE(enc.stats(), QStringLiteral("n/a"));
    const QString file = path(QStringLiteral("stats.mp4"));
    QVERIFY(enc.open(m_device, {file, 320, 240, 30, 0}));
    QCOMPARE(enc.stats(), QStringLiteral("received=0 encoded=0 processed=0 queuedBytes=0"));
    gpu::TexturePtr t = uploadImage(*m_device, colourBars(320, 240));
    QVERIFY(enc.writeFrame(t.get(), 0));
    QVERIFY(enc.repeatLastFrame(1));
    // Only the received count is fixed here. The other numbers depend on how far the encoder
    // thread has got.
    QVERIFY(enc.stats().startsWith(QLatin1String("received=2 ")));
    QVERIFY(enc.finish());
    const QString kept = enc.stats();
    // The kept text has two parts: the counters as finish() found them, where only received is
    // certain, and those after the queue was drained, where all must agree.
    QVERIFY2(kept.startsWith(QLatin1String("received=2 ")) && kept.contains(QLatin1String(" | after Finalize: received=2 encoded=2 processed=2 queuedBytes=0")),
             qPrintable(kept));
}

void TstDxCaptureEncoder::reopensForANewTake()
{
    DxCaptureEncoder enc;
    QString why;
    for (int take = 0; take < 2; ++take) {
        const QString file = path(QStringLiteral("take%1.mp4").arg(take));
        // The second take has another size, so anything the encoder built for 320x240 must not be
        // carried over.
        const int w = take ? 256 : 320, h = take ? 144 : 240;
        QVERIFY(enc.open(m_device, {file, w, h, 30, 0}, &why));
        // open() resets the count, and the write of index 0 below shows that the last index is
        // reset with it.
        QCOMPARE(enc.framesWritten(), qint64(0));
        gpu::TexturePtr t = uploadImage(*m_device, colourBars(w, h));
        QVERIFY(enc.writeFrame(t.get(), 0, &why));
        QVERIFY(enc.finish(&why));
        const QJsonObject s = probeFile(file).value("streams").toArray().at(0).toObject();
        QCOMPARE(s.value("width").toInt(), w);
    }
}

VELMARINTH_TEST_MAIN(TstDxCaptureEncoder)
#include "tst_dxcaptureencoder.moc"
