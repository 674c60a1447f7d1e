// The image encoder and the availability probe it relies on: the probe runs
// once for many threads at once; QImage and texture frames become an H.264
// MP4 that ffprobe reads with the right size, count and timestamps.

#include "recording/dx/DxCaptureEncoder.h"
#include "recording/dx/DxImageEncoder.h"
#include "tests/dx/DxTestUtil.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <vector>

using namespace velmarinth::recording::dx;
using namespace velmarinth::test;
using namespace velmarinth::test::dx;
namespace gpu = velmarinth::platform::gpu;

namespace {

// Qt calls the message handler on the thread that logs, and eight threads ask at once, so
// appending to g_probeLines needs a lock.
QMutex g_logMutex;
QStringList g_probeLines;
// Messages are passed on to this handler. It is assigned before the threads start, so they can
// read it without a lock.
QtMessageHandler g_previous = nullptr;

// Keeps the lines that announce a probe's result and passes each message on, kept or not, so the
// normal test log stays complete.
void recordProbeLines(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The category is a C string; wrapping it in a QByteArray compares the text, where two plain
    // pointers would compare addresses.
    if (context.category && QByteArray(context.category) == "velmarinth.recording.dx.capenc"
        && (message.startsWith(QLatin1String("available:")) || message.startsWith(QLatin1String("unavailable:")))) {
        // The lock ends with this block, before the message is passed on. The mutex is not
        // recursive, so a previous handler that logged a matching line itself would otherwise
        // deadlock.
        QMutexLocker lock(&g_logMutex);
        g_probeLines.append(message);
    }
    if (g_previous)
        g_previous(type, context, message);
}

} // namespace

class TstDxImageEncoder : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test runs the slots in the order they are declared, and this one has to stay first. The
    // answer is cached, so a probe made before the handler is installed would leave g_probeLines
    // empty and fail the count of one.
    void probeAnswersOnceForEightThreads();
    void writesImagesAsAnMp4();
    void imageFormatsAreAccepted();
    void writesTexturesOfAnySize();
    void openChecks();
    void closedEncoderRefuses();
    void destroyingWithoutCloseLeavesNoFile();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
    QString m_tmp;
};

void TstDxImageEncoder::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The probe's trial file goes under TMPDIR: watch a private one.
    m_tmp = TestEnv::root() + QStringLiteral("/probe-tmp");
    QVERIFY(QDir().mkpath(m_tmp));
    // Must come before the first probe. m_dir was created together with the test object, so the
    // clips written there do not show up in the watched folder.
    qputenv("TMPDIR", m_tmp.toUtf8());
}

// Releases eight threads into isAvailable together, asks twice more from the main thread, then
// checks that they all got one answer and that a single line was logged.
void TstDxImageEncoder::probeAnswersOnceForEightThreads()
{
    g_previous = qInstallMessageHandler(recordProbeLines);
    std::vector<std::thread> threads;
    // -1 marks a thread that never stored an answer. Both vectors get their full size before any
    // thread starts and each thread writes only its own element, so no lock is needed;
    // vector<bool> would not allow this, as its elements share bytes.
    std::vector<int> answers(8, -1);
    std::vector<QString> reasons(8);
    // Holds the threads back until all eight exist. Without it the first could finish its probe
    // before the last was created, and the calls would not overlap.
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            answers[size_t(i)] = DxCaptureEncoder::isAvailable(&reasons[size_t(i)]) ? 1 : 0;
        });
    go = true;
    for (auto &t : threads)
        t.join();
    QString again;
    QVERIFY(DxCaptureEncoder::isAvailable(&again));
    QVERIFY(DxCaptureEncoder::isAvailable(nullptr));
    // Restored only after the two cached calls, so a line logged by them would be counted too.
    // From here on nothing appends to g_probeLines, and it is read without the lock.
    qInstallMessageHandler(g_previous);

    for (int i = 0; i < 8; ++i) {
        QCOMPARE(answers[size_t(i)], 1);
        QCOMPARE(reasons[size_t(i)], reasons[0]);
    }
    QCOMPARE(again, reasons[0]);
    QVERIFY2(reasons[0].startsWith(QLatin1String("GPU recorder available on \"")), qPrintable(reasons[0]));
    QVERIFY(reasons[0].contains(QLatin1String("probe 320x240, 3 frames, ")));
    QCOMPARE(g_probeLines.size(), 1); // one probe, logged once; the cached answers log nothing
    QVERIFY(g_probeLines[0].startsWith(QLatin1String("available: GPU recorder available on")));
    // The trial file must be gone again. Comparing against an empty list, not a count, lets a
    // failure show which name was left.
    QCOMPARE(QDir(m_tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void TstDxImageEncoder::writesImagesAsAnMp4()
{
    const int w = 640, h = 360;
    const QString file = path(QStringLiteral("images.mp4"));
    DxImageEncoder enc;
    QString why;
    QVERIFY2(enc.open({file, w, h, 30, 12000000}, &why), qPrintable(why));
    QVERIFY(enc.isOpen());
    QVERIFY(enc.stats().startsWith(QLatin1String("received=0")));
    // Ticks 0..5 with new pictures at 0, 1 and 4; ticks 2, 3, 5 repeat;
    // 6 and 7 are missing, 8 is new.
    QVERIFY(enc.writeImage(colourBars(w, h, 1), 0, &why));
    QVERIFY(enc.writeImage(colourBars(w, h, 2), 1, &why));
    QVERIFY(enc.repeatLastFrame(2, &why));
    QVERIFY(enc.repeatLastFrame(3, &why));
    QVERIFY(enc.writeImage(colourBars(w, h, 3), 4, &why));
    QVERIFY(enc.repeatLastFrame(5, &why));
    // The index jumps from 5 to 8. The gap has to stay in the timestamps: this frame belongs at
    // 8/30 = 0.267 s, whereas plain counting would put it at 6/30 = 0.2 s.
    QVERIFY(enc.writeImage(colourBars(w, h, 4), 8, &why));
    QVERIFY2(enc.close(&why), qPrintable(why));
    QVERIFY(!enc.isOpen());
    QCOMPARE(enc.stats(), QStringLiteral("closed"));

    // Read only after close(), once the file is finished.
    const QJsonObject probe = probeFile(file);
    const QJsonObject s = probe.value("streams").toArray().at(0).toObject();
    QCOMPARE(s.value("codec_name").toString(), QStringLiteral("h264"));
    QCOMPARE(s.value("profile").toString(), QStringLiteral("Main"));
    QCOMPARE(s.value("width").toInt(), w);
    QCOMPARE(s.value("height").toInt(), h);
    const QJsonArray frames = probe.value("frames").toArray();
    const QList<int> indices{0, 1, 2, 3, 4, 5, 8};
    QCOMPARE(frames.size(), indices.size());
    for (int i = 0; i < frames.size(); ++i) {
        const double t = frames.at(i).toObject().value("pts_time").toString().toDouble();
        // Half a millisecond allows for rounding in the file's time base; one tick is 33.3 ms, so
        // a frame on the wrong tick fails clearly.
        QVERIFY2(std::abs(t - indices[i] / 30.0) < 0.0005, qPrintable(QStringLiteral("frame %1 at %2").arg(i).arg(t)));
    }
}

// Writes the same red picture in five pixel formats and looks for red in each decoded frame, which
// catches swapped channels as well as a refused format.
void TstDxImageEncoder::imageFormatsAreAccepted()
{
    const int w = 64, h = 48;
    const QString file = path(QStringLiteral("formats.mp4"));
    DxImageEncoder enc;
    QString why;
    QVERIFY(enc.open({file, w, h, 30, 0}, &why));
    const QImage base = solidImage(w, h, qRgb(220, 30, 30));
    const QImage::Format formats[] = {QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied, QImage::Format_RGB888,
                                      QImage::Format_Indexed8, QImage::Format_RGBA8888};
    qint64 index = 0;
    for (QImage::Format f : formats)
        QVERIFY2(enc.writeImage(base.convertToFormat(f), index++, &why), qPrintable(why));
    QVERIFY(enc.close(&why));
    const QList<QByteArray> decoded = decodeFrames(file, w, h);
    QCOMPARE(decoded.size(), 5);
    // Channel 2 is red in the decoded BGRA. The source has red 220 and blue 30, so a swap would
    // give about 30 here. The rect stays clear of the picture's edges.
    for (const QByteArray &f : decoded)
        QVERIFY(meanChannel(f, w, QRect(16, 16, 32, 16), 2) > 200); // red in every format
}

void TstDxImageEncoder::writesTexturesOfAnySize()
{
    auto device = DxDevice::acquireShared();
    const int w = 640, h = 360;
    const QString file = path(QStringLiteral("textures.mp4"));
    DxImageEncoder enc;
    QString why;
    QVERIFY(enc.open({file, w, h, 30, 0}, &why));
    // A phone-shaped texture: pillarboxed in black.
    gpu::TexturePtr phone = uploadImage(*device, solidImage(390, 844, qRgb(250, 250, 250)));
    // The default QRect takes the whole texture. Fitting 390x844 into a height of 360 scales by
    // 360/844, giving a width of about 166 and bars of about 237 pixels on either side.
    QVERIFY2(enc.writeTexture(phone.get(), {}, 0, &why), qPrintable(why));
    QVERIFY(enc.repeatLastFrame(1, &why));
    // The part of a wide texture.
    gpu::TexturePtr wide = uploadImage(*device, colourBars(1280, 720));
    QVERIFY(enc.writeTexture(wide.get(), QRect(0, 0, 640, 360), 2, &why));
    QVERIFY(!enc.writeTexture(nullptr, {}, 3, &why));
    QCOMPARE(why, QStringLiteral("no texture"));
    // x = 5000 lies beyond the texture's width of 1280, so no part of it is left to draw.
    QVERIFY(!enc.writeTexture(wide.get(), QRect(5000, 0, 10, 10), 3, &why));
    QCOMPARE(why, QStringLiteral("empty source rect"));
    QVERIFY(enc.close(&why));

    const QList<QByteArray> frames = decodeFrames(file, w, h);
    // The whole texture, its repeat and the cropped part. The two refused writes at index 3 must
    // add no frame.
    QCOMPARE(frames.size(), 3);
    // Columns 0 to 99 and 540 to 639 fall inside the bars, while 300 to 339 lie within the
    // picture, which spans roughly 237 to 403.
    QVERIFY(meanChannel(frames[0], w, QRect(0, 0, 100, h), 1) < 4);
    QVERIFY(meanChannel(frames[0], w, QRect(540, 0, 100, h), 1) < 4);
    QVERIFY(meanChannel(frames[0], w, QRect(300, 100, 40, 100), 1) > 240);
}

void TstDxImageEncoder::openChecks()
{
    DxImageEncoder enc;
    QString why;
    QVERIFY(!enc.open({path(QStringLiteral("odd.mp4")), 255, 256, 30, 0}, &why));
    QCOMPARE(why, QStringLiteral("size must be even and at least 2x2 (got 255x256)"));
    // The size is checked before the output is created, so a refused open leaves no file.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("odd.mp4"))));
    // 0 is even, so this case tests the lower limit of 2.
    QVERIFY(!enc.open({path(QStringLiteral("tiny.mp4")), 0, 2, 30, 0}, &why));

    const QString file = path(QStringLiteral("twice.mp4"));
    QVERIFY(enc.open({file, 256, 256, 30, 1000000}, &why));
    // The refused second open must leave the first one working; the write at index 0 further down
    // relies on it.
    QVERIFY(!enc.open({file, 256, 256, 30, 1000000}, &why));
    QCOMPARE(why, QStringLiteral("already open"));
    // Unlike textures, images are not scaled to fit: their size must equal the encoder's.
    QVERIFY(!enc.writeImage(solidImage(1920, 1088, 0), 0, &why));
    QCOMPARE(why, QStringLiteral("image is 1920x1088, encoder is 256x256"));
    // A null QImage reports 0x0 and is refused by the same size check.
    QVERIFY(!enc.writeImage(QImage(), 0, &why));
    QCOMPARE(why, QStringLiteral("image is 0x0, encoder is 256x256"));
    // Index 0 is still free, as neither refused image used it up.
    QVERIFY(enc.writeImage(solidImage(256, 256, qRgb(1, 2, 3)), 0, &why));
    QVERIFY(enc.close(&why));

    // The capture encoder's own failure passes through unchanged.
    QVERIFY(!enc.open({path(QStringLiteral("nofolder/x.mp4")), 64, 64, 30, 0}, &why));
    // Only the start is compared, since the rest depends on the path and the system's error text.
    QVERIFY2(why.startsWith(QLatin1String("avio_open2(")), qPrintable(why));
    QVERIFY(!enc.isOpen());
}

void TstDxImageEncoder::closedEncoderRefuses()
{
    DxImageEncoder enc;
    QString why;
    QVERIFY(!enc.writeImage(solidImage(64, 64, 0), 0, &why));
    QCOMPARE(why, QStringLiteral("not open"));
    QVERIFY(!enc.repeatLastFrame(0, &why));
    QCOMPARE(why, QStringLiteral("not open"));
    // The texture is null too, yet the answer is "not open" and not "no texture": the state is
    // checked before the arguments.
    QVERIFY(!enc.writeTexture(nullptr, {}, 0, &why));
    QCOMPARE(why, QStringLiteral("not open"));
    // Closing an encoder that was never opened is reported as a failure, not passed over in
    // silence.
    QVERIFY(!enc.close(&why));
    QCOMPARE(why, QStringLiteral("not open"));
    QCOMPARE(enc.stats(), QStringLiteral("closed"));
}

// An encoder destroyed while still open must remove its unfinished file, so a recording that was
// cut short leaves nothing behind.
void TstDxImageEncoder::destroyingWithoutCloseLeavesNoFile()
{
    const QString file = path(QStringLiteral("dropped.mp4"));
    {
        DxImageEncoder enc;
        QVERIFY(enc.open({file, 128, 128, 30, 0}));
        QVERIFY(enc.writeImage(colourBars(128, 128), 0));
        // Proves the file was there while the encoder lived; without this the last check would
        // also pass if none had ever been created.
        QVERIFY(QFileInfo::exists(file));
    }
    QVERIFY(!QFileInfo::exists(file));
}

VELMARINTH_TEST_MAIN(TstDxImageEncoder)
#include "tst_dximageencoder.moc"
