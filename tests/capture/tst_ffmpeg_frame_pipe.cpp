// The ffmpeg pipe of the CPU path on its own, against a stand-in ffmpeg (a
// Python script) that notes the first byte of every frame it reads: every
// slot gets a picture and in order, at most 8 pictures are in flight, a
// stream more than 2 s behind gives slots up, and an ffmpeg that dies or
// never starts neither hangs nor kills the program.

#include "recording/capture/FfmpegFramePipe.h"
#include "recording/capture/MirrorTakeMath.h"
#include "tests/capture/MirrorTakeTestSupport.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QTemporaryDir>

using namespace velmarinth;
using namespace velmarinth::recording;
using namespace velmarinth::test;
using namespace velmarinth::test::capture;

namespace {

// A frame whose every byte is `value`.
QImage frame(int value)
{
    QImage image(1920, 1080, QImage::Format_RGB888);
    image.fill(QColor(value, value, value));
    return image;
}

} // namespace

class TstFfmpegFramePipe : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void everySlotGetsThePictureBeforeIt();
    void holdsAtMostEightPictures();
    void fallsNoMoreThanTwoSecondsBehind();
    void ffmpegThatDiesIsNoticed();
    void ffmpegThatCannotStart();

private:
    // Runs the stand-in: waits `startDelay` s before reading, then reads
    // every frame (sleeping `perFrame` s after each), writes the first bytes
    // to the last argument + ".bytes", and exits with `code` (after
    // `maxFrames` frames when that is not 0).
    // goFile: when given, the stand-in reads nothing until that file exists
    // (in place of the start delay), however slowly the test runs.
    QString standIn(double startDelay, double perFrame, int maxFrames = 0, int code = 0,
                    const QString &goFile = QString());
    QStringList arguments(const QString &name) const
    {
        return mirrortake::encoderArguments(m_dir.filePath(name), QSize(1920, 1080), QStringLiteral("veryfast"));
    }
    QByteArray received(const QString &name) const
    {
        QFile f(m_dir.filePath(name) + QStringLiteral(".bytes"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QTemporaryDir m_dir;
    int m_scripts = 0;
};

void TstFfmpegFramePipe::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

QString TstFfmpegFramePipe::standIn(double startDelay, double perFrame, int maxFrames, int code, const QString &goFile)
{
    const QByteArray wait = goFile.isEmpty()
        ? "time.sleep(" + QByteArray::number(startDelay) + ")\n"
        : "while not os.path.exists(" + QByteArray("'") + goFile.toUtf8() + "'):\n    time.sleep(0.01)\n";
    const QByteArray text = "#!" + TestEnv::python().toUtf8() + "\n"
        "import os, sys, time\n"
        + wait +
        "seen = bytearray()\n"
        "while " + QByteArray(maxFrames ? "len(seen) < " + QByteArray::number(maxFrames) : "True") + ":\n"
        "    data = sys.stdin.buffer.read(1920 * 1080 * 3)\n"
        "    if len(data) < 1920 * 1080 * 3:\n"
        "        break\n"
        "    seen.append(data[0])\n"
        "    time.sleep(" + QByteArray::number(perFrame) + ")\n"
        "sys.stderr.write('frames read: %d\\n' % len(seen))\n"
        "open(sys.argv[-1] + '.bytes', 'wb').write(bytes(seen))\n"
        "sys.exit(" + QByteArray::number(code) + ")\n";
    return writeScript(m_dir.path(), QStringLiteral("ffmpeg-%1").arg(++m_scripts), text);
}

void TstFfmpegFramePipe::everySlotGetsThePictureBeforeIt()
{
    FfmpegFramePipe pipe(standIn(0, 0), arguments("order.mp4"));
    QVERIFY(pipe.start(5000));
    // Slots 0, 3, 4 and 9; slots 1-2 and 5-8 have no picture of their own.
    const QList<QPair<int, int>> pictures{{10, 0}, {30, 3}, {40, 4}, {90, 9}};
    for (const auto &[value, slot] : pictures) {
        QVERIFY(spinUntil([&] { return pipe.framesInFlight() == 0; }, 10000));
        QVERIFY(pipe.push(frame(value), slot));
    }
    QVERIFY(pipe.finish(12)); // the take ends after slot 11
    QCOMPARE(received("order.mp4"), QByteArray("\x0a\x0a\x0a\x1e\x28\x28\x28\x28\x28\x5a\x5a\x5a"));
    QCOMPARE(pipe.framesWritten(), qint64(12));
    QCOMPARE(pipe.framesRefused(), qint64(0));
    QCOMPARE(pipe.slotsSkipped(), qint64(0));
}

void TstFfmpegFramePipe::holdsAtMostEightPictures()
{
    // Reads nothing until told to.
    const QString go = m_dir.filePath(QStringLiteral("held.go"));
    FfmpegFramePipe pipe(standIn(0, 0, 0, 0, go), arguments("held.mp4"));
    QVERIFY(pipe.start(5000));
    int taken = 0;
    for (int slot = 0; slot < 20; ++slot)
        taken += pipe.push(frame(slot + 1), slot) ? 1 : 0;
    QCOMPARE(taken, mirrortake::kPipeFramesInFlight);
    QCOMPARE(pipe.framesInFlight(), mirrortake::kPipeFramesInFlight);
    QCOMPARE(pipe.framesRefused(), qint64(12));
    QFile goFile(go);
    QVERIFY(goFile.open(QIODevice::WriteOnly));
    goFile.close();
    QVERIFY(pipe.finish(8));
    // The first eight pictures, each once, in order; nothing counted that
    // did not go in.
    QCOMPARE(received("held.mp4"), QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08"));
    QCOMPARE(pipe.framesWritten(), qint64(8));
}

void TstFfmpegFramePipe::fallsNoMoreThanTwoSecondsBehind()
{
    FfmpegFramePipe pipe(standIn(0, 0), arguments("behind.mp4"));
    QVERIFY(pipe.start(5000));
    QVERIFY(pipe.push(frame(1), 0));
    QVERIFY(spinUntil([&] { return pipe.framesInFlight() == 0; }, 10000));
    // 200 slots later: the stream may trail by 60 of them, no more.
    QVERIFY(pipe.push(frame(2), 200));
    QVERIFY(pipe.finish(201));
    QCOMPARE(pipe.slotsSkipped(), qint64(139));
    QCOMPARE(pipe.framesWritten(), qint64(1 + 60 + 1));
    const QByteArray bytes = received("behind.mp4");
    QCOMPARE(bytes.size(), qsizetype(62));
    QCOMPARE(bytes.count('\x01'), qsizetype(61));
    QCOMPARE(bytes.back(), '\x02');
}

void TstFfmpegFramePipe::ffmpegThatDiesIsNoticed()
{
    // Takes two frames, then exits with an error while frames still come.
    FfmpegFramePipe pipe(standIn(0, 0, 2, 3), arguments("dies.mp4"));
    pipe.setFinishWaitForTesting(5000);
    QVERIFY(pipe.start(5000));
    qint64 slot = 0;
    QVERIFY(spinUntil([&] {
        pipe.push(frame(7), slot++);
        return pipe.failed();
    }, 20000));
    QVERIFY(!pipe.push(frame(8), slot++));
    QVERIFY2(pipe.failureText().contains(QStringLiteral("frames read: 2")), qPrintable(pipe.failureText()));
    QVERIFY(!pipe.finish(slot));
    QCOMPARE(pipe.framesWritten(), qint64(2));
}

void TstFfmpegFramePipe::ffmpegThatCannotStart()
{
    FfmpegFramePipe pipe(m_dir.filePath(QStringLiteral("no-such-ffmpeg")), arguments("none.mp4"));
    QString error;
    QVERIFY(!pipe.start(3000, &error));
    QVERIFY2(error.contains(QStringLiteral("no-such-ffmpeg")), qPrintable(error));
    QVERIFY(!pipe.push(frame(1), 0));
    QVERIFY(!pipe.finish(1));
}

VELMARINTH_TEST_MAIN_CORE(TstFfmpegFramePipe)
#include "tst_ffmpeg_frame_pipe.moc"
