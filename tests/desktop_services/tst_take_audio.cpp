// The audio tracks of a desktop take against a private PulseAudio daemon:
// a null sink as the default output (played into with pacat), its monitor as
// the system sound, a sine source as the microphone. What a track holds is
// read back with ffmpeg's silencedetect and astats.

#include "foundation/WorkerThread.h"
#include "recording/capture/WasapiCapture.h"
#include "tests/desktop_services/DesktopTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using namespace velmarinth;
using namespace velmarinth::recording;
using velmarinth::test::ChildPrograms;
using velmarinth::test::PulseAudioServer;
using velmarinth::test::SoundSpan;

namespace {

constexpr qint64 kTicksPerSecond = 10000000;

void sleepUntil(qint64 ticks)
{
    while (WasapiCapture::currentTicks() < ticks)
        QThread::usleep(500);
}

double secondsSince(qint64 origin)
{
    return double(WasapiCapture::currentTicks() - origin) / double(kTicksPerSecond);
}

qint64 ticksAfter(qint64 origin, double seconds)
{
    return origin + qint64(seconds * double(kTicksPerSecond));
}

// The pid of the daemon this test process started.
pid_t daemonPid()
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isNumber = false;
        const int pid = entry.toInt(&isNumber);
        if (!isNumber)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        if (close < 0 || !text.mid(text.indexOf('(') + 1, close - text.indexOf('(') - 1).startsWith("pulseaudio"))
            continue;
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == getpid())
            return pid;
    }
    return -1;
}

QString describe(const QList<SoundSpan> &spans)
{
    QStringList parts;
    for (const SoundSpan &span : spans)
        parts << QStringLiteral("%1-%2").arg(span.start, 0, 'f', 3).arg(span.end, 0, 'f', 3);
    return QStringLiteral("sound at ") + parts.join(QLatin1String(", "));
}

} // namespace

class TakeAudioTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void burstKeepsItsWallClockTime();
    void pauseDropsAudioWithoutAddingSilence();
    void suspendedOutputIsFilledWithSilence();
    void mutedMicrophoneWritesZerosButKeepsItsLevel();
    void monitorAsDefaultInputIsNoMicrophone();
    void unreachableServerFailsWithinTheStartWait_data();
    void unreachableServerFailsWithinTheStartWait();
    void daemonKilledMidTrackKeepsWrittenAudio();
    void failedWriteEndsTrackAndKeepsBytes();
    void oneRecordingPerTrack();

private:
    QProcess *startPlayer();
    // Plays a burst; returns when it was handed to the player, in seconds
    // since `origin` (from just before the write to just after it left).
    struct Played {
        double from = 0;
        double to = 0;
    };
    Played play(QProcess *player, double seconds, qint64 origin);
    // A burst's sound starts where the track was when it was played: not
    // before the write, and no later than the player's short buffer after it
    // (plus room for a loaded machine). `shift` is the timeline time taken out
    // before it (pauses).
    static bool startsWhenPlayed(const SoundSpan &span, Played played, double shift, QString *why);
    bool loadSineMicrophone();

    std::unique_ptr<PulseAudioServer> m_pulse;
    std::unique_ptr<ChildPrograms> m_programs;
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_savedPulseServer;
};

void TakeAudioTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_pulse = std::make_unique<PulseAudioServer>();
    QString error;
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    m_pulse->exportToEnvironment();
    m_programs = std::make_unique<ChildPrograms>();
    m_programs->setEnvironment(m_pulse->clientEnvironment());
}

void TakeAudioTest::cleanup()
{
    m_programs.reset();
    m_pulse.reset();
    m_dir.reset();
}

// pacat playing into the default output, started ahead so that a burst
// written to it plays at once. Its buffer of 50 ms outlasts the scheduling
// gaps of a busy machine (a 10 ms buffer ran dry there and cut the burst in
// two); a burst may start that much later.
QProcess *TakeAudioTest::startPlayer()
{
    QProcess *player = m_programs->start(
        QStringLiteral("pacat"),
        {QStringLiteral("--playback"), QStringLiteral("-s"), m_pulse->serverAddress(), QStringLiteral("--raw"),
         QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"), QStringLiteral("--channels=2"),
         QStringLiteral("--latency-msec=50")},
        false);
    if (!player)
        return nullptr;
    const bool connected = test::waitUntil([&] {
        QByteArray inputs;
        return m_pulse->pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")}, &inputs)
                   == 0
               && !inputs.trimmed().isEmpty();
    });
    return connected ? player : nullptr;
}

TakeAudioTest::Played TakeAudioTest::play(QProcess *player, double seconds, qint64 origin)
{
    Played played;
    played.from = secondsSince(origin);
    player->write(test::toneBytes(seconds));
    player->waitForBytesWritten(2000);
    played.to = secondsSince(origin);
    return played;
}

bool TakeAudioTest::startsWhenPlayed(const SoundSpan &span, Played played, double shift, QString *why)
{
    const double earliest = played.from - shift - 0.03;
    const double latest = played.to - shift + 0.05 + 0.15; // the player's buffer, then room for a loaded machine
    *why = QStringLiteral("sound at %1 s, played between %2 and %3 s, %4 s taken out")
               .arg(span.start)
               .arg(played.from)
               .arg(played.to)
               .arg(shift);
    return span.start >= earliest && span.start <= latest;
}

bool TakeAudioTest::loadSineMicrophone()
{
    QByteArray out;
    if (m_pulse->pactl({QStringLiteral("load-module"), QStringLiteral("module-sine-source"),
                        QStringLiteral("source_name=sine_mic"), QStringLiteral("rate=48000"),
                        QStringLiteral("frequency=440")},
                       &out)
        != 0)
        return false;
    return m_pulse->pactl({QStringLiteral("set-default-source"), QStringLiteral("sine_mic")}) == 0;
}

void TakeAudioTest::burstKeepsItsWallClockTime()
{
    QProcess *player = startPlayer();
    QVERIFY(player);
    const QString path = m_dir->filePath(QStringLiteral("_system.pcm"));
    WasapiCapture track;
    QVERIFY(track.start(true, path));
    const qint64 origin = WasapiCapture::currentTicks();
    // The format is fixed before any audio came, whatever the device has
    // (the daemon's sink runs at 44100 Hz).
    QCOMPARE(track.sampleFormat(), QStringLiteral("f32le"));
    QCOMPARE(track.sampleRate(), 48000);
    QCOMPARE(track.channels(), 2);
    QCOMPARE(track.deviceName(), m_pulse->monitorOf(m_pulse->defaultSink()));

    sleepUntil(ticksAfter(origin, 1.0));
    const Played burst = play(player, 0.2, origin);
    sleepUntil(ticksAfter(origin, 2.0));
    track.stop();

    double duration = 0;
    const QList<SoundSpan> spans = test::soundSpans(path, &duration);
    QVERIFY2(spans.size() == 1, qPrintable(describe(spans)));
    QString why;
    QVERIFY2(startsWhenPlayed(spans[0], burst, 0, &why), qPrintable(why));
    QVERIFY2(std::abs((spans[0].end - spans[0].start) - 0.2) <= 0.05, qPrintable(QString::number(spans[0].end)));
    QVERIFY2(std::abs(duration - 2.0) <= 0.1, qPrintable(QString::number(duration)));
    QCOMPARE(QFileInfo(path).size(), track.framesWritten() * 8);
}

void TakeAudioTest::pauseDropsAudioWithoutAddingSilence()
{
    QProcess *player = startPlayer();
    QVERIFY(player);
    const QString path = m_dir->filePath(QStringLiteral("_system.pcm"));
    WasapiCapture track;
    QVERIFY(track.start(true, path));
    const qint64 origin = WasapiCapture::currentTicks();

    sleepUntil(ticksAfter(origin, 0.5));
    const Played first = play(player, 0.2, origin);
    sleepUntil(ticksAfter(origin, 1.2));
    const qint64 pauseBegin = WasapiCapture::currentTicks();
    track.pauses().beginPause(pauseBegin);
    sleepUntil(ticksAfter(origin, 1.5));
    play(player, 0.2, origin); // inside the pause: left out
    sleepUntil(ticksAfter(origin, 2.0));
    const qint64 pauseEnd = WasapiCapture::currentTicks();
    track.pauses().endPause(pauseEnd);
    sleepUntil(ticksAfter(origin, 2.5));
    const Played third = play(player, 0.2, origin);
    sleepUntil(ticksAfter(origin, 3.2));
    track.stop();

    double duration = 0;
    const QList<SoundSpan> spans = test::soundSpans(path, &duration);
    QVERIFY2(spans.size() == 2, qPrintable(describe(spans)));
    QString why;
    QVERIFY2(startsWhenPlayed(spans[0], first, 0, &why), qPrintable(why));
    // The pause (about 0.8 s) is gone from the timeline: the third burst moves up.
    const double paused = double(pauseEnd - pauseBegin) / double(kTicksPerSecond);
    QVERIFY2(startsWhenPlayed(spans[1], third, paused, &why), qPrintable(why));
    QVERIFY2(std::abs(duration - 2.4) <= 0.1, qPrintable(QString::number(duration)));
}

void TakeAudioTest::suspendedOutputIsFilledWithSilence()
{
    QProcess *player = startPlayer();
    QVERIFY(player);
    const QString path = m_dir->filePath(QStringLiteral("_system.pcm"));
    WasapiCapture track;
    QVERIFY(track.start(true, path));
    const qint64 origin = WasapiCapture::currentTicks();

    sleepUntil(ticksAfter(origin, 0.3));
    QCOMPARE(m_pulse->pactl({QStringLiteral("suspend-sink"), m_pulse->defaultSink(), QStringLiteral("1")}), 0);
    QTest::qWait(200);
    const qint64 framesAtSuspend = track.framesWritten();
    sleepUntil(ticksAfter(origin, 1.5));
    // A suspended output's monitor delivers nothing at all.
    QCOMPARE(track.framesWritten(), framesAtSuspend);
    QCOMPARE(m_pulse->pactl({QStringLiteral("suspend-sink"), m_pulse->defaultSink(), QStringLiteral("0")}), 0);
    sleepUntil(ticksAfter(origin, 2.0));
    const Played burst = play(player, 0.2, origin);
    sleepUntil(ticksAfter(origin, 2.6));
    track.stop();

    double duration = 0;
    const QList<SoundSpan> spans = test::soundSpans(path, &duration);
    QVERIFY2(spans.size() == 1, qPrintable(describe(spans)));
    // Without the silence for the suspended second the tone would sit more
    // than a second early.
    QString why;
    QVERIFY2(startsWhenPlayed(spans[0], burst, 0, &why), qPrintable(why));
    QVERIFY2(std::abs(duration - 2.6) <= 0.1, qPrintable(QString::number(duration)));
}

void TakeAudioTest::mutedMicrophoneWritesZerosButKeepsItsLevel()
{
    QVERIFY(loadSineMicrophone());
    const QString path = m_dir->filePath(QStringLiteral("_mic.pcm"));
    WasapiCapture track;
    track.setMuted(true);
    QVERIFY(track.start(false, path));
    QCOMPARE(track.deviceName(), QStringLiteral("sine_mic"));
    track.takeLevel();
    QVERIFY(test::waitUntil([&] { return track.framesWritten() >= 48000 / 2; }));
    // The meter still moves: a 440 Hz sine at the source's default level.
    QVERIFY(test::waitUntil([&] { return track.takeLevel() > 0.1f; }, 2000));
    track.stop();

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QVERIFY(bytes.size() >= 48000 / 2 * 8);
    QCOMPARE(bytes.count('\0'), bytes.size());
    QCOMPARE(test::peakLevelDb(path), -1000.0); // astats: -inf dB

    // Unmuted, the same source is heard.
    const QString heardPath = m_dir->filePath(QStringLiteral("_mic2.pcm"));
    WasapiCapture heard;
    QVERIFY(heard.start(false, heardPath));
    QVERIFY(test::waitUntil([&] { return heard.framesWritten() >= 48000 / 2; }));
    heard.stop();
    QVERIFY(test::peakLevelDb(heardPath) > -20.0);
}

void TakeAudioTest::monitorAsDefaultInputIsNoMicrophone()
{
    const QString monitor = m_pulse->monitorOf(m_pulse->defaultSink());
    QCOMPARE(m_pulse->pactl({QStringLiteral("set-default-source"), monitor}), 0);
    test::LogCapture log;
    WasapiCapture microphone;
    QVERIFY(!microphone.start(false, m_dir->filePath(QStringLiteral("_mic.pcm"))));
    QCOMPARE(WasapiCapture::unavailableText(false), QStringLiteral("Microphone capture unavailable."));
    QCOMPARE(log.count(QStringLiteral("is the monitor of the output")), 1);
    microphone.stop();

    // The same monitor is what the system track records.
    WasapiCapture system;
    QVERIFY(system.start(true, m_dir->filePath(QStringLiteral("_system.pcm"))));
    QCOMPARE(system.deviceName(), monitor);
    system.stop();
}

void TakeAudioTest::unreachableServerFailsWithinTheStartWait_data()
{
    QTest::addColumn<bool>("stoppedDaemon");
    QTest::newRow("no server") << false;
    QTest::newRow("server that does not answer") << true;
}

void TakeAudioTest::unreachableServerFailsWithinTheStartWait()
{
    QFETCH(bool, stoppedDaemon);
    const QByteArray saved = qgetenv("PULSE_SERVER");
    pid_t daemon = -1;
    if (stoppedDaemon) {
        daemon = daemonPid();
        QVERIFY(daemon > 0);
        QCOMPARE(::kill(daemon, SIGSTOP), 0);
    } else {
        qputenv("PULSE_SERVER", "unix:" + QFile::encodeName(m_dir->filePath(QStringLiteral("no-such-socket"))));
    }
    WasapiCapture track;
    QElapsedTimer timer;
    timer.start();
    const bool started = track.start(false, m_dir->filePath(QStringLiteral("_mic.pcm")));
    const qint64 waited = timer.elapsed();
    // With a daemon that never answers, start gave up by its own bounded
    // wait (400 polls of 5 ms) while the thread was still connecting.
    const bool stillConnecting = !track.isStarted();
    // The owner drops the track; the thread must let go at once, also while
    // it waits for that daemon (else stop would abandon it).
    track.stop();
    if (daemon > 0)
        ::kill(daemon, SIGCONT);
    qputenv("PULSE_SERVER", saved);
    QVERIFY(!started);
    QCOMPARE(stillConnecting, stoppedDaemon);
    // Generous: only a wait that is not bounded at all fails here.
    QVERIFY2(waited < 20000, qPrintable(QString::number(waited)));
    QCOMPARE(WorkerThread::abandonedCount(), 0);
}

void TakeAudioTest::daemonKilledMidTrackKeepsWrittenAudio()
{
    QProcess *player = startPlayer();
    QVERIFY(player);
    const QString path = m_dir->filePath(QStringLiteral("_system.pcm"));
    test::LogCapture log;
    WasapiCapture track;
    QVERIFY(track.start(true, path));
    play(player, 3.0, WasapiCapture::currentTicks());
    QVERIFY(test::waitUntil([&] { return track.framesWritten() >= 48000 / 2; }));
    m_pulse->kill();
    QVERIFY(test::waitUntil([&] { return log.count(QStringLiteral("System sound capture ended")) == 1; }, 5000));
    const qint64 frames = track.framesWritten();
    track.stop();
    QVERIFY(!track.hasWriteFailed());
    QCOMPARE(QFileInfo(path).size(), frames * 8);
    const QList<SoundSpan> spans = test::soundSpans(path);
    QVERIFY(!spans.isEmpty());
}

void TakeAudioTest::failedWriteEndsTrackAndKeepsBytes()
{
    QProcess *player = startPlayer();
    QVERIFY(player);
    const QString path = m_dir->filePath(QStringLiteral("_system.pcm"));
    // A disk that fills up: the process may not grow a file past 96000
    // bytes (a quarter second of audio) while the track runs.
    constexpr rlim_t kLimit = 96000;
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = kLimit;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    test::LogCapture log;
    bool failed = false;
    qint64 frames = 0;
    {
        WasapiCapture track;
        if (track.start(true, path)) {
            play(player, 1.0, WasapiCapture::currentTicks());
            failed = test::waitUntil([&] { return track.hasWriteFailed(); }, 5000);
            QThread::msleep(100);
            frames = track.framesWritten();
        }
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
        // Ended on its own: nothing more is written after the failure.
        QVERIFY(track.isStarted());
        track.stop();
    }
    QVERIFY(failed);
    QCOMPARE(log.count(QStringLiteral("the audio written so far is kept")), 1);
    QCOMPARE(QFileInfo(path).size(), qint64(kLimit));
    QVERIFY(frames * 8 <= qint64(kLimit));
    QVERIFY(frames > 0);
}

void TakeAudioTest::oneRecordingPerTrack()
{
    WasapiCapture track;
    QVERIFY(track.start(true, m_dir->filePath(QStringLiteral("_system.pcm"))));
    QVERIFY(!track.start(true, m_dir->filePath(QStringLiteral("_other.pcm"))));
    track.stop();
    QVERIFY(!track.start(true, m_dir->filePath(QStringLiteral("_other.pcm"))));
    QVERIFY(!QFileInfo::exists(m_dir->filePath(QStringLiteral("_other.pcm"))));
}

VELMARINTH_TEST_MAIN_CORE(TakeAudioTest)
#include "tst_take_audio.moc"
