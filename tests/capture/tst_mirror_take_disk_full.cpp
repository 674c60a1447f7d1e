// A mirror take on a nearly full disk: a small tmpfs in a private mount
// namespace. The take stops by itself, says why, and what was recorded up to
// then plays - whether the free space fell below the reserve or a write
// failed for want of space.

#include "media/FrameCapture.h"
#include "recording/capture/SessionRecorder.h"
#include "tests/capture/MirrorTakeTestSupport.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

using namespace velmarinth;
using namespace velmarinth::recording;
using namespace velmarinth::test;
using namespace velmarinth::test::capture;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

} // namespace

class TstMirrorTakeDiskFull : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { qunsetenv("VELMARINTH_RECORD_CPU"); }
    void fullDiskStopsTheTake_data();
    void fullDiskStopsTheTake();
};

void TstMirrorTakeDiskFull::fullDiskStopsTheTake_data()
{
    QTest::addColumn<bool>("cpu");
    QTest::addColumn<qint64>("freeBytes");
    QTest::addColumn<qint64>("reserve");
    QTest::addColumn<int>("withSound"); // 1 yes, 0 no, -1 either
    // Below the reserve: the merge still has room.
    QTest::newRow("reserve, video device") << false << 28 * kMiB << 24 * kMiB << 1;
    QTest::newRow("reserve, ffmpeg pipe") << true << 28 * kMiB << 24 * kMiB << 1;
    // No reserve: a write fails when nothing is left; whether the merge
    // then finds room depends on what the failed writes left behind.
    QTest::newRow("writes fail, video device") << false << 6 * kMiB << qint64(0) << -1;
}

void TstMirrorTakeDiskFull::fullDiskStopsTheTake()
{
    if (!privateMounts().entered)
        QSKIP(privateMounts().reason.c_str());
    QFETCH(bool, cpu);
    QFETCH(qint64, freeBytes);
    QFETCH(qint64, reserve);
    QFETCH(int, withSound);
    if (cpu)
        qputenv("VELMARINTH_RECORD_CPU", "");

    QTemporaryDir mountPoint;
    QVERIFY(mountPoint.isValid());
    const QByteArray where = QFile::encodeName(mountPoint.path());
    QVERIFY2(::mount("tmpfs", where.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0755") == 0,
             std::strerror(errno));
    struct Unmount {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{where};

    // Fill the disk up to the free space wanted.
    {
        QFile filler(mountPoint.path() + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(kMiB, 'f');
        QStorageInfo storage(mountPoint.path());
        while (storage.bytesAvailable() - kMiB >= freeBytes) {
            QCOMPARE(filler.write(block), qint64(block.size()));
            QVERIFY(filler.flush());
            storage.refresh();
        }
    }
    const QString sessions = mountPoint.path() + QStringLiteral("/sessions");

    media::FrameCapture frames;
    SessionRecorder recorder(sessions);
    recorder.setFrameCapture(&frames);
    recorder.setDiskReserveBytes(reserve);
    QSignalSpy interrupted(&recorder, &SessionRecorder::recordingInterrupted);
    QSignalSpy finishing(&recorder, &SessionRecorder::recordingFinishing);
    QSignalSpy metadata(&recorder, &SessionRecorder::sessionMetadataReady);
    LogCapture log;
    TakeDriver::Script script;
    script.noise = true; // about 1.5 MB of video a second
    script.stopAtMs = 60000; // the disk ends the take long before
    TakeDriver driver(recorder, frames, script);
    QVERIFY(!recorder.startRecording().isEmpty());
    driver.start();
    QVERIFY(spinUntil([&] { return metadata.count() > 0; }, 120000));

    QCOMPARE(interrupted.count(), 1);
    const QString folder = recorder.sessionDir();
    QCOMPARE(interrupted.first().first().toString(),
             QStringLiteral("Recording stopped: the disk holding %1 is full. The recording up to this moment was saved.")
                 .arg(folder));
    QCOMPARE(finishing.count(), 1); // stopped as an asynchronous stop does
    QVERIFY(!driver.stopped());
    QVERIFY(!recorder.isRecording());

    const QString recording = folder + QStringLiteral("/recording.mp4");
    const MediaInfo media = probeMedia(recording);
    QVERIFY2(media.ok, qPrintable(media.raw + log.lines().join('\n')));
    QCOMPARE(media.videoStreams, 1);
    // With a reserve the merge has room for the sound - unless the encoder
    // was far behind on a busy machine: the frames it still held at the stop
    // go to the disk after the check, and the merge may then run out. The
    // take must then keep its video without sound, never a broken file.
    const bool mergeRanOut = log.count(QStringLiteral("merge failed")) > 0 && media.audioStreams == 0;
    if (mergeRanOut)
        qInfo() << "the merge ran out of space after the encoder's backlog; the video was kept without sound";
    if (withSound >= 0 && !(withSound == 1 && mergeRanOut))
        QVERIFY2(media.audioStreams == withSound, qPrintable(log.lines().filter("SessionRecorder").join('\n')));
    // The take stopped at the reserve plus the room its merge needs (about
    // the video so far), or - without a reserve - when the disk had truly
    // run out, never earlier.
    const QStringList stops = log.matching(QStringLiteral(" is full ("));
    QCOMPARE(stops.size(), 1);
    const QRegularExpressionMatch stop =
        QRegularExpression(QStringLiteral(" is full \\((\\d+) bytes free, reserve (\\d+), (\\d+) kept for the merge\\)"))
            .match(stops.first());
    QVERIFY2(stop.hasMatch(), qPrintable(stops.first()));
    const qint64 freeAtStop = stop.captured(1).toLongLong();
    const qint64 mergeRoom = stop.captured(3).toLongLong();
    QVERIFY2(freeAtStop <= qMax(reserve + mergeRoom, kMiB), qPrintable(stops.first()));
    if (reserve > 0)
        QVERIFY2(mergeRoom > 0, qPrintable(stops.first())); // the video so far
    else
        QCOMPARE(mergeRoom, 0);
    const int decoded = decodedFrames(recording);
    qInfo() << "recorded" << decoded << "frames before the disk was full";
    QVERIFY2(decoded >= 15, qPrintable(QString::number(decoded)));
}

VELMARINTH_TEST_MAIN_FIRST(TstMirrorTakeDiskFull, QApplication, enterPrivateMounts())
#include "tst_mirror_take_disk_full.moc"
