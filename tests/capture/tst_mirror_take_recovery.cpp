// A program killed in the middle of a mirror take (SIGKILL, nothing runs
// after it) leaves a video that plays, and the next start finishes the take:
// recording.mp4 with its sound and session.json. Both encoder paths.

#include "recording/capture/SessionRecorder.h"
#include "tests/capture/MirrorTakeTestSupport.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>

using namespace velmarinth;
using namespace velmarinth::recording;
using namespace velmarinth::test;
using namespace velmarinth::test::capture;

namespace {

// Calls `visit` with the /proc folder of each process whose command line
// mentions `text`; stops when it returns false.
void forEachProcessMentioning(const QString &text, const std::function<bool(const QString &procDir)> &visit)
{
    const QByteArray wanted = text.toUtf8();
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        bool numeric = false;
        it.fileName().toInt(&numeric);
        if (!numeric)
            continue;
        QFile cmdline(it.filePath() + QStringLiteral("/cmdline"));
        if (!cmdline.open(QIODevice::ReadOnly) || !cmdline.readAll().replace('\0', ' ').contains(wanted))
            continue;
        if (!visit(it.filePath()))
            return;
    }
}

// Whether any process still has `text` in its command line (the ffmpeg of a
// killed take finishing its file).
bool processMentions(const QString &text)
{
    bool found = false;
    forEachProcessMentioning(text, [&found](const QString &) {
        found = true;
        return false;
    });
    return found;
}

// The bytes the processes whose command line mentions `text` have read so
// far (/proc/<pid>/io's rchar, pipes included); -1 when none runs.
qint64 bytesReadBy(const QString &text)
{
    qint64 total = -1;
    forEachProcessMentioning(text, [&total](const QString &procDir) {
        QFile io(procDir + QStringLiteral("/io"));
        if (io.open(QIODevice::ReadOnly))
            for (const QByteArray &line : io.readAll().split('\n'))
                if (line.startsWith("rchar:"))
                    total = qMax<qint64>(total, 0) + line.mid(6).trimmed().toLongLong();
        return true;
    });
    return total;
}

} // namespace

class TstMirrorTakeRecovery : public QObject {
    Q_OBJECT

private slots:
    void killedTakeIsFinishedAtNextStart_data();
    void killedTakeIsFinishedAtNextStart();
};

void TstMirrorTakeRecovery::killedTakeIsFinishedAtNextStart_data()
{
    QTest::addColumn<bool>("cpu");
    QTest::newRow("video device encoder") << false;
    QTest::newRow("ffmpeg pipe") << true;
}

void TstMirrorTakeRecovery::killedTakeIsFinishedAtNextStart()
{
    QFETCH(bool, cpu);
    QTemporaryDir root;
    QVERIFY(root.isValid());

    // Folders recovery must leave alone: a finished take, and a folder of
    // something else that happens to hold a video.
    const QString finished = root.path() + QStringLiteral("/20240101_000000");
    const QString other = root.path() + QStringLiteral("/20240101_000001");
    QVERIFY(QDir().mkpath(finished) && QDir().mkpath(other));
    for (const QString &f : {finished + "/_video_only.mp4", finished + "/mic_audio.pcm", finished + "/session.json",
                             other + "/_video_only.mp4"}) {
        QFile file(f);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(f.endsWith(".json") ? "{}" : "x");
    }

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (cpu)
        env.insert(QStringLiteral("VELMARINTH_RECORD_CPU"), QString());
    else
        env.remove(QStringLiteral("VELMARINTH_RECORD_CPU"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(TestEnv::binaryDir() + QStringLiteral("/tests/capture/mirror_take_child"), {root.path()});
    QVERIFY(child.waitForStarted(10000));
    QString id;
    QByteArray out;
    // Four seconds of take time, then SIGKILL.
    QVERIFY(spinUntil([&] {
        out += child.readAllStandardOutput();
        for (const QByteArray &line : out.split('\n'))
            if (line.startsWith("started "))
                id = QString::fromUtf8(line.mid(8)).trimmed();
        return out.contains("second 4\n") || child.state() == QProcess::NotRunning;
    }, 60000));
    QVERIFY2(child.state() == QProcess::Running, out.constData());
    QVERIFY(!id.isEmpty());
    const QString folder = root.path() + QLatin1Char('/') + id;
    const QString videoOnly = folder + QStringLiteral("/_video_only.mp4");
    if (!cpu) {
        // On a loaded machine the encoder may trail the take by seconds:
        // kill the program once three of its one-second fragments are on
        // disk, whatever the take's clock says.
        QVERIFY(spinUntil([&] {
            QFile file(videoOnly);
            return (file.open(QIODevice::ReadOnly) && file.readAll().count("moof") >= 3)
                || child.state() == QProcess::NotRunning;
        }, 120000));
        QVERIFY(child.state() == QProcess::Running);
    } else {
        // The ffmpeg child gets its frames through a pipe and, starved on a
        // loaded machine, may not have read a single one after four seconds
        // of take time: a file it was never given a frame for cannot play.
        // Kill once it has read at least one whole 1920x1080 RGB frame.
        QVERIFY(spinUntil([&] {
            return bytesReadBy(videoOnly) >= qint64(1920) * 1080 * 3 || child.state() == QProcess::NotRunning;
        }, 120000));
        QVERIFY(child.state() == QProcess::Running);
    }
    child.kill();
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    // The ffmpeg of the CPU path finishes its file on its own once its
    // input is gone; let it.
    QVERIFY(spinUntil([&] { return !processMentions(videoOnly); }, 30000));
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/session.json")));
    const int frames = decodedFrames(videoOnly);
    const double seconds = decodedSeconds(videoOnly);
    qInfo() << "the killed take's video decodes to" << frames << "frames," << seconds << "s";
    // The video device writes fragments of a second: all but the last
    // second or so of the four are on disk. The ffmpeg pipe's ffmpeg outlives
    // the program and completes the file with what it had been given, which
    // on a busy machine trails the take by seconds (a 2-core machine running
    // two test trees gave it one frame in four seconds of take time): there
    // the file must simply play.
    if (cpu)
        QVERIFY2(frames >= 1, qPrintable(QString::number(frames)));
    else
        QVERIFY2(seconds >= 2.0, qPrintable(QString::number(seconds)));

    const QStringList recovered = SessionRecorder::recoverInterruptedTakes(root.path());
    QCOMPARE(recovered, QStringList{folder});
    QVERIFY(!QFileInfo::exists(videoOnly));
    const QString recording = folder + QStringLiteral("/recording.mp4");
    const MediaInfo media = probeMedia(recording);
    QVERIFY2(media.ok, qPrintable(media.raw));
    QCOMPARE(media.videoStreams, 1);
    QCOMPARE(media.audioStreams, 1);
    // The pictures and their times are the killed take's. (Compared as shown:
    // the container's own video length counts decode times, which trail the
    // shown ones by the encoder's reordering wherever a busy encoder refused
    // frames, and so may come out shorter than the pictures last.)
    QCOMPARE(decodedFrames(recording), frames);
    const double shown = decodedSeconds(recording);
    QVERIFY2(qAbs(shown - seconds) < 0.15, qPrintable(QStringLiteral("%1 s shown, container says %2 s")
                                                          .arg(shown).arg(media.videoDuration)));

    QFile json(folder + QStringLiteral("/session.json"));
    QVERIFY(json.open(QIODevice::ReadOnly));
    const QJsonObject session = QJsonDocument::fromJson(json.readAll()).object();
    QCOMPARE(session.value("session_id").toString(), id);
    QCOMPARE(session.value("mp4_path").toString(), recording);
    QCOMPARE(session.value("video_frames").toInteger(), qint64(frames));
    QVERIFY(qAbs(session.value("duration").toDouble() - seconds) < 0.15);
    QVERIFY(session.value("start_time").toString().startsWith(
        QDateTime::fromString(id.left(15), "yyyyMMdd_HHmmss").toString("yyyy-MM-ddTHH:mm:ss")));
    const QJsonObject types = pythonJsonTypes(json.fileName());
    for (const char *key : {"session_id", "start_time", "end_time", "mp4_path", "canvas", "device"})
        QCOMPARE(types.value(key).toString(), QStringLiteral("str"));
    for (const char *key : {"video_frames", "audio_samples", "fps", "screenshot_count", "keyframe_count"})
        QCOMPARE(types.value(key).toString(), QStringLiteral("int"));

    // Nothing else was touched, and a second pass has nothing to do.
    QCOMPARE(QFileInfo(finished + "/_video_only.mp4").size(), qint64(1));
    QVERIFY(!QFileInfo::exists(finished + "/recording.mp4"));
    QVERIFY(!QFileInfo::exists(other + "/recording.mp4") && !QFileInfo::exists(other + "/session.json"));
    QCOMPARE(SessionRecorder::recoverInterruptedTakes(root.path()), QStringList());
}

VELMARINTH_TEST_MAIN_CORE(TstMirrorTakeRecovery)
#include "tst_mirror_take_recovery.moc"
