// A mirror take when things go wrong: a merge that fails or hangs after
// writing part of recording.mp4, no ffmpeg on the CPU path, a take folder
// name that is already taken (with the local zone far from UTC), and an
// ffmpeg that cannot keep up with the frame pump.

#include "foundation/AppPaths.h"
#include "media/FrameCapture.h"
#include "recording/capture/SessionRecorder.h"
#include "tests/capture/MirrorTakeTestSupport.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <ctime>

using namespace velmarinth;
using namespace velmarinth::recording;
using namespace velmarinth::test;
using namespace velmarinth::test::capture;

class TstMirrorTakeFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void failedMergeLeavesThePlayableVideo_data();
    void failedMergeLeavesThePlayableVideo();
    void noFfmpegOnTheCpuPathStartsNothing();
    void takeFolderIsNeverReused();
    void slowFfmpegReceivesOnlyCountedFrames();

private:
    QTemporaryDir m_tools;
};

void TstMirrorTakeFaults::initTestCase()
{
    QVERIFY(m_tools.isValid());
}

void TstMirrorTakeFaults::cleanup()
{
    qunsetenv("VELMARINTH_RECORD_CPU");
}

void TstMirrorTakeFaults::failedMergeLeavesThePlayableVideo_data()
{
    QTest::addColumn<QByteArray>("ending");
    QTest::addColumn<QString>("warning");
    QTest::newRow("exits 1") << QByteArray("exit 1") << QStringLiteral("SessionRecorder: merge failed (code 1)");
    QTest::newRow("hangs") << QByteArray("exec sleep 600") << QStringLiteral("SessionRecorder: audio/video merge timed out");
}

void TstMirrorTakeFaults::failedMergeLeavesThePlayableVideo()
{
    QFETCH(QByteArray, ending);
    QFETCH(QString, warning);
    // A merge that writes 3 MB of something (far more than the short video)
    // to its output and then fails.
    const QString fake = writeScript(m_tools.path(), QStringLiteral("ffmpeg-merge-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'),
                                     "#!/bin/sh\nfor last; do :; done\nhead -c 3000000 /dev/urandom > \"$last\"\n" + ending + "\n");
    QVERIFY(!fake.isEmpty());

    QTemporaryDir root;
    media::FrameCapture frames;
    SessionRecorder recorder(root.path());
    recorder.setFrameCapture(&frames);
    recorder.setFfmpegPath(fake); // the video device encodes; ffmpeg only merges
    recorder.setMergeTimeoutMs(3000);
    QSignalSpy metadata(&recorder, &SessionRecorder::sessionMetadataReady);
    LogCapture log;
    TakeDriver::Script script;
    script.stopAtMs = 2500;
    TakeDriver driver(recorder, frames, script);
    QVERIFY(!recorder.startRecording().isEmpty());
    driver.start();
    QVERIFY(spinUntil([&] { return metadata.count() > 0; }, 90000));

    const QString folder = recorder.sessionDir();
    const QString recording = folder + QStringLiteral("/recording.mp4");
    QCOMPARE(log.count(warning), 1);
    QCOMPARE(log.count(QStringLiteral("removed the partial")), 1);
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/_video_only.mp4")));
    const MediaInfo media = probeMedia(recording);
    QVERIFY2(media.ok, qPrintable(media.raw));
    QCOMPARE(media.videoStreams, 1);
    QCOMPARE(media.audioStreams, 0);
    // Most of the 2.5 s take (a busy encoder may refuse the last frames),
    // judged by the pictures' shown times: the container's length counts
    // decode times, which trail them after refused frames.
    const double shown = decodedSeconds(recording);
    QVERIFY2(shown >= 1.5 && decodedFrames(recording) > 0,
             qPrintable(QStringLiteral("%1 s shown; %2").arg(shown).arg(media.raw)));
    QCOMPARE(metadata.first().first().toJsonObject().value("mp4_path").toString(), recording);
}

void TstMirrorTakeFaults::noFfmpegOnTheCpuPathStartsNothing()
{
    qputenv("VELMARINTH_RECORD_CPU", "");
    QTemporaryDir root;
    SessionRecorder recorder(root.path());
    recorder.setFfmpegPath(QStringLiteral("/nonexistent/ffmpeg"));
    QSignalSpy started(&recorder, &SessionRecorder::recordingStarted);
    LogCapture log;
    QCOMPARE(recorder.startRecording(), QString());
    QCOMPARE(started.count(), 0);
    QVERIFY(!recorder.isRecording());
    QCOMPARE(log.count(QStringLiteral("SessionRecorder: ffmpeg failed to start")), 1);
    QCOMPARE(log.count(QStringLiteral("startRecording: ffmpeg failed to start (path=/nonexistent/ffmpeg)")), 1);
    QCOMPARE(log.count(QStringLiteral("GPU encoder")), 0); // the switch skipped the video device
    QCOMPARE(recorder.stopRecording(true), QString());
}

void TstMirrorTakeFaults::takeFolderIsNeverReused()
{
    // Fourteen hours east of UTC: a name from the local clock would miss
    // every folder made below.
    const QByteArray oldTz = qgetenv("TZ");
    qputenv("TZ", "Pacific/Kiritimati");
    ::tzset();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QVERIFY(QDateTime::currentDateTime().toString("yyyyMMdd_HH") != now.toString("yyyyMMdd_HH"));

    QTemporaryDir root;
    QStringList taken;
    for (int s = -2; s <= 8; ++s) {
        const QString name = now.addSecs(s).toString(QStringLiteral("yyyyMMdd_HHmmss"));
        QVERIFY(QDir(root.path()).mkdir(name));
        QFile old(root.path() + "/" + name + "/session.json");
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("{\"session_id\": \"an earlier take\"}\n");
        taken << name;
    }
    SessionRecorder recorder(root.path());
    QSignalSpy metadata(&recorder, &SessionRecorder::sessionMetadataReady);
    const QString id = recorder.startRecording();
    QVERIFY(!id.isEmpty());
    QVERIFY2(id.endsWith(QStringLiteral("_2")) && taken.contains(id.left(15)), qPrintable(id));
    QCOMPARE(recorder.sessionDir(), root.path() + "/" + id);
    recorder.stopRecording(true);
    QCOMPARE(metadata.count(), 1);
    QCOMPARE(metadata.first().first().toJsonObject().value("session_id").toString(), id);

    for (const QString &name : taken) {
        const QDir folder(root.path() + "/" + name);
        QCOMPARE(folder.entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"session.json"});
        QFile old(folder.filePath("session.json"));
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("{\"session_id\": \"an earlier take\"}\n"));
    }
    QFile mine(recorder.sessionDir() + "/session.json");
    QVERIFY(mine.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(mine.readAll()).object().value("session_id").toString(), id);

    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    ::tzset();
}

void TstMirrorTakeFaults::slowFfmpegReceivesOnlyCountedFrames()
{
    // An ffmpeg that takes a frame only every 150 ms (about 6 per second,
    // where the pump makes 30), and says how many it got.
    const QString slow = writeScript(m_tools.path(), QStringLiteral("ffmpeg-slow"),
                                     "#!" + TestEnv::python().toUtf8() + "\n"
                                     "import os, subprocess, sys, time\n"
                                     "real = " + QByteArray("'") + AppPaths::ffmpegPath().toUtf8() + "'\n"
                                     "args = sys.argv[1:]\n"
                                     "if 'pipe:0' not in args:\n"
                                     "    os.execv(real, [real] + args)\n"
                                     "frame = 1920 * 1080 * 3\n"
                                     "child = subprocess.Popen([real] + args, stdin=subprocess.PIPE,\n"
                                     "                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
                                     "count = 0\n"
                                     "while True:\n"
                                     "    data = sys.stdin.buffer.read(frame)\n"
                                     "    if len(data) < frame:\n"
                                     "        break\n"
                                     "    child.stdin.write(data)\n"
                                     "    count += 1\n"
                                     "    time.sleep(0.15)\n"
                                     "child.stdin.close()\n"
                                     "rc = child.wait()\n"
                                     "with open(args[-1] + '.frames', 'w') as f:\n"
                                     "    f.write(str(count))\n"
                                     "sys.exit(rc)\n");
    qputenv("VELMARINTH_RECORD_CPU", "");
    QTemporaryDir root;
    media::FrameCapture frames;
    SessionRecorder recorder(root.path());
    recorder.setFrameCapture(&frames);
    recorder.setFfmpegPath(slow);
    QSignalSpy metadata(&recorder, &SessionRecorder::sessionMetadataReady);
    LogCapture log;
    TakeDriver::Script script;
    script.stopAtMs = 4000;
    TakeDriver driver(recorder, frames, script);
    QVERIFY(!recorder.startRecording().isEmpty());
    driver.start();
    QVERIFY(spinUntil([&] { return metadata.count() > 0; }, 90000));

    const QString folder = recorder.sessionDir();
    QFile counted(folder + "/_video_only.mp4.frames");
    QVERIFY(counted.open(QIODevice::ReadOnly));
    const qint64 received = counted.readAll().trimmed().toLongLong();
    const QJsonObject meta = metadata.first().first().toJsonObject();
    QCOMPARE(meta.value("video_frames").toInteger(), received);
    // The pipe refused pictures ffmpeg had no room for; what it could not
    // make up for with the picture before was given up and corrected for.
    const QStringList pace = log.matching(QStringLiteral("ffmpeg did not keep pace: "));
    QCOMPARE(pace.size(), 1);
    const QString counts = pace.first().section(QStringLiteral("keep pace: "), 1);
    const qint64 refused = counts.section(' ', 0, 0).toLongLong();
    const qint64 givenUp = counts.section(QStringLiteral("), "), 1).section(' ', 0, 0).toLongLong();
    // (Which of the two it comes to depends on how fast the pump ran: a pump
    // slowed by the sanitizers may never fill the pipe, and then the writer,
    // busy filling the slots between its pictures, gives slots up instead.)
    QVERIFY2(refused + givenUp > 0 && received > 5, qPrintable(pace.first()));
    QCOMPARE(log.count(QStringLiteral("A/V sync correction")), qAbs(received / 30.0 - meta.value("duration").toDouble()) > 0.05 ? 1 : 0);
    // What it got is spread over the whole take (the last frame's own
    // length, one stretched frame, aside).
    const double take = meta.value("duration").toDouble();
    const MediaInfo media = probeMedia(folder + "/recording.mp4");
    QVERIFY2(media.videoDuration <= take + 0.1 && media.videoDuration >= take * (received - 1) / received - 0.1,
             qPrintable(QStringLiteral("video %1 s, take %2 s").arg(media.videoDuration).arg(take)));
}

VELMARINTH_TEST_MAIN(TstMirrorTakeFaults)
#include "tst_mirror_take_faults.moc"
