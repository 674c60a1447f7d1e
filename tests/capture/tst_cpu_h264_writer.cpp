// The desktop take's CPU writer against ffprobe and ffmpeg: H.264 Main
// 4:2:0 at 30/1 with every frame, colours where they were drawn (a swap of
// red and blue would show), a file that already plays before it is finished,
// and failures that say so instead of counting as written.

#include "recording/capture/CpuH264Writer.h"
#include "recording/capture/DesktopTakeMath.h"
#include "tests/capture/DesktopTakeTestSupport.h"
#include "tests/capture/MirrorTakeTestSupport.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <sys/resource.h>

using namespace velmarinth;
using namespace velmarinth::recording;
using namespace velmarinth::test::capture;

namespace {

// Red on the left, blue on the right, a green square moving with the frame
// index (so the encoder has something to do).
QImage splitPicture(const QSize &size, int index)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(QRect(0, 0, size.width() / 2, size.height()), QColor(255, 0, 0));
    p.fillRect(QRect(size.width() / 2, 0, size.width() - size.width() / 2, size.height()), QColor(0, 0, 255));
    p.fillRect(QRect((index * 7) % (size.width() - 40), size.height() - 40, 40, 40), QColor(0, 255, 0));
    return image;
}

} // namespace

class TstCpuH264Writer : public QObject {
    Q_OBJECT

private slots:
    void writesMainProfileAtThirtyWithEveryFrame();
    void playableBeforeFinished();
    void refusesWhatItCannotWrite();
    void fullDiskFailsTheWrite();
    void closeLeavesNoFile();
};

void TstCpuH264Writer::writesMainProfileAtThirtyWithEveryFrame()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("recording.mp4"));
    const QSize size(640, 360);
    CpuH264Writer writer;
    QString error;
    QVERIFY2(writer.open(path, size.width(), size.height(), 30, desktoptake::captureBitrate(640, 360, 30), &error),
             qPrintable(error));
    // Frames 0..59, then a gap of 10 indices (a skipped stall), then 60..69.
    int written = 0;
    for (int i = 0; i < 70; ++i) {
        const qint64 index = i < 60 ? i : i + 10;
        QVERIFY2(writer.writeFrame(splitPicture(size, i), index * desktoptake::kFrameTicks, desktoptake::kFrameTicks,
                                   &error),
                 qPrintable(error));
        ++written;
    }
    QVERIFY(writer.stats().startsWith(QStringLiteral("received=70 ")));
    QVERIFY2(writer.finalize(&error), qPrintable(error));
    QCOMPARE(writer.stats(), QStringLiteral("n/a"));

    const MediaInfo info = probeMedia(path);
    QVERIFY2(info.ok, qPrintable(info.raw));
    QCOMPARE(info.videoCodec, QStringLiteral("h264"));
    QCOMPARE(info.profile, QStringLiteral("Main"));
    QCOMPARE(info.pixFmt, QStringLiteral("yuv420p"));
    QCOMPARE(info.width, 640);
    QCOMPARE(info.height, 360);
    QCOMPARE(info.frameRate, 30.0);
    const QList<double> times = packetTimes(path);
    QCOMPARE(times.size(), written);
    // The gap stays a gap in time: frame 60 is shown at index 70.
    QList<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    QVERIFY2(qAbs((sorted.at(60) - sorted.at(0)) - 70.0 / 30.0) < 0.002,
             qPrintable(QStringLiteral("%1 %2 %3").arg(sorted.at(0)).arg(sorted.at(59)).arg(sorted.at(60))));

    const QImage frame = frameAt(path, 1.0, size);
    QVERIFY(!frame.isNull());
    QVERIFY2(near(frame.pixelColor(100, 100), Qt::red), qPrintable(colourText(frame.pixelColor(100, 100))));
    QVERIFY2(near(frame.pixelColor(540, 100), Qt::blue), qPrintable(colourText(frame.pixelColor(540, 100))));
}

// A writer that is never finished (a killed program) leaves a file that
// plays up to its last complete fragment (a keyframe every 2 s).
void TstCpuH264Writer::playableBeforeFinished()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("_video_noaudio.mp4"));
    const QSize size(320, 240);
    auto writer = std::make_unique<CpuH264Writer>();
    QVERIFY(writer->open(path, size.width(), size.height(), 30, 2000000));
    for (int i = 0; i < 150; ++i)
        QVERIFY(writer->writeFrame(splitPicture(size, i), i * desktoptake::kFrameTicks, desktoptake::kFrameTicks));
    // What is on disk now, as a killed program would leave it.
    const QString copy = dir.filePath(QStringLiteral("copy.mp4"));
    QVERIFY(QFile::copy(path, copy));
    const int frames = decodedFrames(copy);
    QVERIFY2(frames >= 60 && frames <= 150, qPrintable(QString::number(frames)));
    QVERIFY(writer->finalize());
    QCOMPARE(decodedFrames(path), 150);
}

void TstCpuH264Writer::refusesWhatItCannotWrite()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("v.mp4"));
    CpuH264Writer writer;
    QString error;
    QVERIFY(!writer.writeFrame(splitPicture(QSize(64, 64), 0), 0, 1, &error)); // not open
    QVERIFY(!writer.open(path, 63, 64, 30, 0, &error)); // odd width
    QVERIFY(!QFile::exists(path));
    QVERIFY(writer.open(path, 64, 64, 30, 0, &error));
    QVERIFY(!writer.writeFrame(splitPicture(QSize(66, 64), 0), 0, 1, &error));
    QVERIFY(error.contains(QStringLiteral("66x64")));
    QVERIFY(writer.writeFrame(splitPicture(QSize(64, 64), 0), 5 * desktoptake::kFrameTicks, 1, &error));
    // The same index again is no new frame.
    QVERIFY(!writer.writeFrame(splitPicture(QSize(64, 64), 1), 5 * desktoptake::kFrameTicks, 1, &error));
    // Any format is taken (converted); RGB888 is what frame sinks see.
    QVERIFY(writer.writeFrame(splitPicture(QSize(64, 64), 2).convertToFormat(QImage::Format_RGB888),
                              6 * desktoptake::kFrameTicks, 1, &error));
    QVERIFY(writer.finalize(&error));
}

// A disk that takes no more (here: a file size limit of 64 KiB, which fails
// writes past it as a full disk does): the writer must report that, never
// count it as written.
void TstCpuH264Writer::fullDiskFailsTheWrite()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("v.mp4"));
    CpuH264Writer writer;
    QString error;
    QVERIFY(writer.open(path, 320, 240, 30, 2000000, &error));
    rlimit saved {};
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
    bool failed = false;
    int written = 0;
    QImage noise(320, 240, QImage::Format_RGB32);
    for (int i = 0; i < 240 && !failed; ++i) {
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x)
                noise.setPixel(x, y, qRgb((x * 13 + i * 7 + y) & 255, (y * 31 + i) & 255, (x * y + i) & 255));
        failed = !writer.writeFrame(noise, i * desktoptake::kFrameTicks, 1, &error);
        written += failed ? 0 : 1;
    }
    if (!failed)
        failed = !writer.finalize(&error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    QVERIFY2(failed, qPrintable(QString::number(written)));
    QVERIFY2(error.contains(QStringLiteral("failed")), qPrintable(error));
    QVERIFY(QFileInfo(path).size() <= 64 * 1024);
}

void TstCpuH264Writer::closeLeavesNoFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("_video_noaudio.mp4"));
    {
        CpuH264Writer writer;
        QVERIFY(writer.open(path, 64, 64, 30, 0));
        QVERIFY(writer.writeFrame(splitPicture(QSize(64, 64), 0), 0, 1));
        QVERIFY(QFile::exists(path));
        writer.close();
        QVERIFY(!QFile::exists(path));
        QVERIFY(!writer.isWriting());
    }
    {
        CpuH264Writer writer; // destroyed while open: the same
        QVERIFY(writer.open(path, 64, 64, 30, 0));
    }
    QVERIFY(!QFile::exists(path));
}

VELMARINTH_TEST_MAIN(TstCpuH264Writer)
#include "tst_cpu_h264_writer.moc"
