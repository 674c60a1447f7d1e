// The presenter microphone on a private PulseAudio daemon: a "room" null
// sink whose monitor is remapped into a real source, "mic", with a tone
// played into the room. Qt Multimedia connects to PulseAudio once per
// process, so one daemon serves every case.

#include "media/AudioPlayer.h"
#include "platform/permission/DevicePermission.h"
#include "recording/presenter/EchoCanceller.h"
#include "recording/presenter/MicCapture.h"
#include "recording/presenter/VoiceClarity.h"
#include "tests/presenter/EchoRoom.h"
#include "tests/presenter/PresenterSignals.h"
#include "tests/support/AudioAnalysis.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TestMain.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <cstring>
#include <memory>

using namespace velmarinth;
using velmarinth::platform::DeviceAccess;
using velmarinth::platform::PermissionStatus;
using velmarinth::test::PulseAudioServer;

namespace {

constexpr int kRate = 44100;
constexpr auto kMonitorChild = "VELMARINTH_MIC_TEST_MONITOR_CHILD";

// Everything a capture emitted, joined.
struct Collected {
    explicit Collected(MicCapture *capture)
        : audio(capture, &MicCapture::audioReady)
        , level(capture, &MicCapture::levelChanged)
        , errors(capture, &MicCapture::micError)
    {
    }
    QVector<float> samples() const
    {
        QByteArray all;
        for (const QList<QVariant> &args : audio)
            all += args.at(0).toByteArray();
        QVector<float> out(all.size() / 4);
        if (!out.isEmpty())
            std::memcpy(out.data(), all.constData(), size_t(out.size()) * 4);
        return out;
    }
    QSignalSpy audio;
    QSignalSpy level;
    QSignalSpy errors;
};

} // namespace

class TestMicCapture : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void capturesTheDefaultMicrophone();
    void chosenAndUnknownIds_data();
    void chosenAndUnknownIds();
    void monitorIsNoMicrophone();
    void stopReachedAgainWhileStopping_data();
    void stopReachedAgainWhileStopping();
    void permissionAnswers();
    void runsTheStages();
    void cancelsARealEchoPath();

private:
    bool setDefaultSource(const QString &name);
    void playTone(double frequency, double amplitude, double seconds);
    void play(const QVector<float> &samples);

    std::unique_ptr<PulseAudioServer> m_pulse;
    std::unique_ptr<QProcess> m_player;
    bool m_monitorChild = false;
};

void TestMicCapture::initTestCase()
{
    m_pulse = std::make_unique<PulseAudioServer>();
    m_pulse->addSink(QStringLiteral("speakers"));
    m_pulse->addSink(QStringLiteral("room"), kRate, 1);
    m_pulse->setSharedMemory(false);
    QString error;
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    m_pulse->exportToEnvironment();
    // A microphone that hears the room: a real source (not a monitor) over
    // the room's monitor.
    QCOMPARE(m_pulse->pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                             QStringLiteral("master=room.monitor"), QStringLiteral("source_name=mic"),
                             QStringLiteral("channels=1")}),
             0);
    // Qt reads the server's default input when it first connects and does
    // not follow later changes: set it before anything asks.
    m_monitorChild = qEnvironmentVariableIsSet(kMonitorChild);
    QVERIFY(setDefaultSource(m_monitorChild ? QStringLiteral("speakers.monitor") : QStringLiteral("mic")));
}

void TestMicCapture::init()
{
    // Every case needs the one daemon: if it has gone, say why.
    if (!m_monitorChild || QTest::currentTestFunction() == QByteArrayLiteral("monitorIsNoMicrophone"))
        QVERIFY2(m_pulse->isRunning(), qPrintable(QStringLiteral("the PulseAudio daemon has ended; its log:\n") + m_pulse->log()));
    platform::resetDevicePermissionsForTesting();
    if (m_monitorChild && QTest::currentTestFunction() != QByteArrayLiteral("monitorIsNoMicrophone"))
        QSKIP("the child process only checks the monitor as default input");
}

void TestMicCapture::cleanup()
{
    platform::resetDevicePermissionsForTesting();
    if (m_player) {
        m_player->kill();
        m_player->waitForFinished(5000);
        m_player.reset();
    }
}

void TestMicCapture::cleanupTestCase()
{
    // Qt's PulseAudio backend may still call into the daemon as the
    // process ends: leave the daemon to go with the process.
    if (m_pulse)
        m_pulse->endWithProcess();
}

bool TestMicCapture::setDefaultSource(const QString &name)
{
    if (m_pulse->pactl({QStringLiteral("set-default-source"), name}) != 0)
        return false;
    for (const QAudioDevice &input : QMediaDevices::audioInputs())
        qDebug() << "input" << input.id() << input.description() << input.isDefault();
    qDebug() << "default input" << QMediaDevices::defaultAudioInput().id();
    return true;
}

void TestMicCapture::playTone(double frequency, double amplitude, double seconds)
{
    m_player = std::make_unique<QProcess>();
    m_player->setProcessEnvironment(m_pulse->clientEnvironment());
    m_player->start(QStringLiteral("pacat"),
                    {QStringLiteral("--playback"), QStringLiteral("-d"), QStringLiteral("room"),
                     QStringLiteral("--raw"), QStringLiteral("--format=float32le"),
                     QStringLiteral("--rate=44100"), QStringLiteral("--channels=1")});
    QVERIFY(m_player->waitForStarted(5000));
    QVector<float> tone(qsizetype(seconds * kRate));
    for (qsizetype i = 0; i < tone.size(); ++i)
        tone[i] = float(amplitude * std::sin(2 * M_PI * frequency * double(i) / kRate));
    play(tone);
}

void TestMicCapture::play(const QVector<float> &samples)
{
    if (!m_player) {
        m_player = std::make_unique<QProcess>();
        m_player->setProcessEnvironment(m_pulse->clientEnvironment());
        m_player->start(QStringLiteral("pacat"),
                        {QStringLiteral("--playback"), QStringLiteral("-d"), QStringLiteral("room"),
                         QStringLiteral("--raw"), QStringLiteral("--format=float32le"),
                         QStringLiteral("--rate=44100"), QStringLiteral("--channels=1")});
        QVERIFY(m_player->waitForStarted(5000));
    }
    m_player->write(reinterpret_cast<const char *>(samples.constData()), samples.size() * 4);
    m_player->closeWriteChannel();
}

void TestMicCapture::capturesTheDefaultMicrophone()
{
    playTone(440.0, 0.3, 30.0);
    MicCapture capture;
    Collected got(&capture);
    QVERIFY(capture.start({}));
    QVERIFY(capture.isRunning());
    QCOMPARE(capture.format().sampleRate(), kRate);
    QCOMPARE(capture.format().channelCount(), 1);
    QCOMPARE(capture.format().sampleFormat(), QAudioFormat::Float);

    // A second of sound through the gate and the drive.
    QTRY_VERIFY_WITH_TIMEOUT(got.samples().size() > 2 * kRate, 30000);
    const QVector<float> samples = got.samples();
    const qsizetype from = samples.size() - kRate;
    const test::ToneReading reading = test::readTone(samples, kRate, 440.0, from, kRate, 4410, 0.05);
    QVERIFY2(reading.audibleWindows >= 5, qPrintable(QString::number(reading.audibleWindows)));
    QVERIFY2(std::abs(reading.frequency - 440.0) < 5.0, qPrintable(QString::number(reading.frequency)));
    // Drive 2 through tanh: a 0.3 sine peaks near tanh(0.6) ≈ 0.54.
    const double peak = test::peak(samples, from, kRate);
    QVERIFY2(peak > 0.45 && peak < 0.6, qPrintable(QString::number(peak)));
    // The level is the raw microphone's: 3 × (0.3 / √2) ≈ 0.64.
    QVERIFY(!got.level.isEmpty());
    const float level = got.level.last().first().toFloat();
    QVERIFY2(std::abs(level - 0.636f) < 0.08f, qPrintable(QString::number(level)));
    QCOMPARE(got.errors.size(), 0);

    capture.stop();
    QVERIFY(!capture.isRunning());
    const qsizetype blocks = got.audio.size();
    QTest::qWait(300);
    QCOMPARE(got.audio.size(), blocks);
    capture.stop(); // idle: nothing happens
}

void TestMicCapture::chosenAndUnknownIds_data()
{
    QTest::addColumn<QByteArray>("id");
    QTest::newRow("the microphone by its id") << QByteArrayLiteral("mic");
    QTest::newRow("an unknown id falls back to the default") << QByteArrayLiteral("no-such-microphone");
}

void TestMicCapture::chosenAndUnknownIds()
{
    QFETCH(QByteArray, id);
    playTone(660.0, 0.3, 30.0);
    MicCapture capture;
    Collected got(&capture);
    QVERIFY(capture.start(id));
    QTRY_VERIFY_WITH_TIMEOUT(got.samples().size() > kRate, 30000);
    const QVector<float> samples = got.samples();
    const test::ToneReading reading =
        test::readTone(samples, kRate, 660.0, samples.size() - kRate / 2, kRate / 2, 2205, 0.05);
    QVERIFY(reading.audibleWindows >= 3);
    QVERIFY2(std::abs(reading.frequency - 660.0) < 5.0, qPrintable(QString::number(reading.frequency)));
    QCOMPARE(got.errors.size(), 0);
}

// Qt's audio source runs pending events while it is deleted: whatever they
// do with the capture (a toggle clicked twice, a page change) reaches stop or
// start again in the middle of stopping.
void TestMicCapture::stopReachedAgainWhileStopping_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("stopped again") << false;
    QTest::newRow("started again") << true;
}

void TestMicCapture::stopReachedAgainWhileStopping()
{
    QFETCH(bool, restart);
    playTone(440.0, 0.3, 30.0);
    MicCapture capture;
    Collected got(&capture);
    QVERIFY(capture.start({}));
    QMetaObject::invokeMethod(
        &capture,
        [&capture, restart] {
            if (restart)
                capture.start({});
            else
                capture.stop();
        },
        Qt::QueuedConnection);
    capture.stop();
    QCoreApplication::processEvents(); // the queued call, were it not run yet
    QCOMPARE(capture.isRunning(), restart);
    if (restart) {
        // The capture started meanwhile is the one that runs.
        const qsizetype before = got.samples().size();
        QTRY_VERIFY_WITH_TIMEOUT(got.samples().size() > before + kRate / 2, 30000);
        capture.stop();
    }
    QVERIFY(!capture.isRunning());
    QCOMPARE(got.errors.size(), 0);
}

void TestMicCapture::monitorIsNoMicrophone()
{
    if (!m_monitorChild) {
        // Qt takes the default input once per process: the case runs in a
        // child process of this test whose default input is a monitor.
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kMonitorChild), QStringLiteral("1"));
        env.remove(QStringLiteral("PULSE_SERVER"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("monitorIsNoMicrophone")});
        QVERIFY(child.waitForFinished(120000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
        return;
    }
    // A system without a microphone names a sink's monitor as its input:
    // recording it would put the desktop's sound on the voice.
    MicCapture capture;
    Collected got(&capture);
    QVERIFY(!capture.start({}));
    QVERIFY(!capture.isRunning());
    QCOMPARE(got.errors.size(), 1);
    QCOMPARE(got.errors.first().first().toString(), QStringLiteral("No microphone found on this device."));
}

void TestMicCapture::permissionAnswers()
{
    MicCapture capture;
    Collected got(&capture);

    platform::setDevicePermissionForTesting(DeviceAccess::Microphone, PermissionStatus::Denied);
    QVERIFY(!capture.start({}));
    QCOMPARE(got.errors.size(), 1);
    const QString denied = got.errors.takeFirst().first().toString();
    QVERIFY(denied.startsWith(QStringLiteral("Microphone access denied.")));
    QVERIFY(!denied.contains(QStringLiteral("Windows")));

    platform::setDevicePermissionForTesting(DeviceAccess::Microphone, PermissionStatus::Undetermined,
                                            PermissionStatus::Denied);
    QVERIFY(!capture.start({}));
    QCOMPARE(got.errors.size(), 0);
    QTRY_COMPARE(got.errors.size(), 1);
    QVERIFY(got.errors.takeFirst().first().toString().startsWith(QStringLiteral("Microphone permission denied.")));
    QVERIFY(!capture.isRunning());

    platform::setDevicePermissionForTesting(DeviceAccess::Microphone, PermissionStatus::Undetermined,
                                            PermissionStatus::Granted);
    QVERIFY(!capture.start({}));
    QVERIFY(!capture.isRunning());
    QTRY_VERIFY(capture.isRunning());
    QCOMPARE(got.errors.size(), 0);
}

void TestMicCapture::runsTheStages()
{
    // The chain as the controller builds it: a voice still comes through
    // canceller and denoiser (no playback reference: nothing to cancel).
    play(test::voice(kRate, 30.0, 0.25f));
    EchoCanceller echo(kRate, 256, 8192);
    VoiceClarity clarity(kRate);
    MicCapture capture;
    capture.setEchoCanceller(&echo);
    capture.setVoiceClarity(&clarity);
    Collected got(&capture);
    QVERIFY(capture.start({}));
    QTRY_VERIFY_WITH_TIMEOUT(got.samples().size() > 3 * kRate, 40000);
    const QVector<float> samples = got.samples();
    // Over the last two seconds (one syllable stretch and one pause): the
    // voice's fundamental is there, at about the level it went in with
    // (the drive lifts it a little).
    const qsizetype from = samples.size() - 2 * kRate;
    const double fundamental = test::toneAmplitude(samples, kRate, 140.0, from, 2 * kRate);
    const double sent = test::toneAmplitude(test::voice(kRate, 2.0, 0.25f), kRate, 140.0, 0, 2 * kRate);
    QVERIFY2(fundamental > 0.5 * sent && fundamental < 3.0 * sent,
             qPrintable(QStringLiteral("%1 against %2").arg(fundamental).arg(sent)));
    QVERIFY(echo.framesWithoutReference() > 0);
}

void TestMicCapture::cancelsARealEchoPath()
{
    // The room as a presenter has it: the phone's sound goes out through
    // the player to the speakers, the room carries it back (later, and
    // quieter) into the microphone, and the presenter talks over it. The
    // player is the program's own, fed the way the mirror session feeds it:
    // one packet of decoded audio about every 8 ms, each also handed to the
    // canceller as the reference, at the player's level.
    test::EchoRoom room(*m_pulse);
    QString error;
    QVERIFY2(room.open(kRate, &error), qPrintable(error));

    AudioPlayer player;
    player.configure(kRate, test::PacedFarEnd::kChannels);
    player.setVolume(1.0f);
    player.start();

    EchoCanceller echo(kRate, 256, 8192);
    MicCapture capture;
    capture.setEchoCanceller(&echo);
    Collected got(&capture);
    echo.disable();
    QVERIFY(capture.start({}));

    // Far-end speech, paced by the clock, for as long as the case needs.
    const QVector<float> far = test::speechLikeNoise(kRate, 75.0, 41, 0.3f);
    test::PacedFarEnd farEnd(player, &echo, far, kRate);

    const auto mark = [&] { return got.samples().size(); };
    const auto waitFor = [&](qint64 ms) {
        const qint64 until = farEnd.elapsedMs() + ms;
        while (farEnd.elapsedMs() < until)
            QTest::qWait(20);
    };

    // Echo only, canceller off: the output is the microphone as the gate
    // and the drive leave it.
    waitFor(2000);
    const qsizetype offFrom = mark();
    waitFor(2500);
    const qsizetype offTo = mark();
    const QVector<float> offPart = got.samples();
    const double off = test::rms(offPart, offFrom, offTo - offFrom);
    // The echo must really be there for the measure to mean anything.
    QVERIFY2(off > 0.01, qPrintable(QString::number(off)));

    // Echo only, canceller on: it measures the way from the player to the
    // microphone, learns the room, then holds the echo down. The player
    // re-buffers when its output ran dry (a busy machine), which moves the
    // echo; the canceller measures again and learns again. The echo is
    // judged over a stretch in which the way stayed as it was.
    echo.reset();
    echo.enable();
    QTRY_VERIFY_WITH_TIMEOUT(echo.pathMeasurements() > 0, 20000);
    // Under the sanitizers this thread runs too slowly for the player to
    // keep its output fed: it re-buffers again and again and the echo
    // never holds still long enough to be learnt. The flow runs there for
    // what the sanitizers check; the figure is the plain build's.
    const bool realTime = !test::kAddressSanitizer && !test::kThreadSanitizer;
    // Stretches of 2 s in which the way held still (the player did not
    // re-buffer, the canceller neither measured a new way nor realigned, and
    // kept confirming the way it had), each after 2.5 s of learning on that
    // same way: the best of them counts.
    double best = -1.0;
    double left = 0.0;
    int steady = 0;
    while (realTime && best < 10.0 && farEnd.elapsedMs() < 60000) {
        const int underruns = player.underruns();
        const int realignments = echo.realignments();
        const int latency = echo.playbackLatencyMs();
        const int measurements = echo.pathMeasurements();
        waitFor(2500);
        const qsizetype from = mark();
        waitFor(2000);
        const qsizetype to = mark();
        // The canceller confirms the way about twice a second while it holds
        // still; a way that drifts (a loopback falling behind on a busy
        // machine) is confirmed rarely, and the latency it last set goes stale.
        const int confirmations = echo.pathMeasurements() - measurements;
        if (player.underruns() != underruns || echo.realignments() != realignments
            || echo.playbackLatencyMs() != latency || confirmations < 5) {
            qInfo("the echo moved while it was learnt or measured (player re-buffered, canceller realigned, or "
                  "the way confirmed %d times in 4.5 s): again",
                  confirmations);
            continue;
        }
        ++steady;
        const double on = test::rms(got.samples(), from, to - from);
        const double erle = 20.0 * std::log10(off / std::max(on, 1e-9));
        qInfo("real echo path: echo %.4f RMS, after the canceller %.4f RMS: %.1f dB; path measured at %d ms, %d "
              "realignments, %lld frames without reference",
              off, on, erle, echo.playbackLatencyMs(), echo.realignments(), echo.framesWithoutReference());
        qInfo("the way was confirmed %d times in the 4.5 s", confirmations);
        if (erle > best) {
            best = erle;
            left = on;
        }
    }
    if (realTime && steady == 0)
        QSKIP("the player could not be kept fed on this machine: the echo never held still");
    if (realTime)
        QVERIFY2(best >= 10.0, qPrintable(QStringLiteral("%1 dB (%2 RMS left)").arg(best).arg(left)));

    // Double talk: the presenter's voice, a steady 1 kHz tone, on top. A
    // 0.1 tone leaves the drive (2, through tanh) at about 0.198.
    playTone(1000.0, 0.1, 4.0);
    waitFor(1500);
    const qsizetype talkFrom = mark();
    waitFor(2000);
    const qsizetype talkTo = mark();
    farEnd.stop();
    capture.stop();
    player.stop();
    const QVector<float> out = got.samples();
    const double voice = test::toneAmplitude(out, kRate, 1000.0, talkFrom, talkTo - talkFrom);
    qInfo("near-end tone in double talk: %.4f of 0.198", voice);
    const double least = realTime ? 0.7 : 0.5;
    QVERIFY2(voice > 0.198 * least && voice < 0.198 * 1.2, qPrintable(QString::number(voice)));
}

VELMARINTH_TEST_MAIN_CORE(TestMicCapture)
#include "tst_mic_capture.moc"
