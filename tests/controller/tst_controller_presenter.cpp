// Presenter mode through the controller, on a private PulseAudio daemon and
// GStreamer test cameras: the microphone's samples in the mirror take's
// track (one take connection, the microphone test's own buffer untouched,
// silence while muted), the microphone test with short injected limits and
// on a real output (parec on the speakers' monitor), the presenter switch,
// page changes (the sidebar's settings button with them), the camera circle
// painted into recorded frames, the phone's echo taken out of the take's
// microphone track in a room that carries the speakers back into the
// microphone, the microphone back on the chosen device after a desktop take
// (not while the review page holds presenter mode; pactl says which source
// records), and the camera bubble as a scripted phone comes and goes.

#include "app/controller/VelmarinthApp.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/ControlPanel.h"
#include "gui/FloatingToolbar.h"
#include "auth/AuthManager.h"
#include "gui/MainWindow.h"
#include "gui/RecordingStrip.h"
#include "gui/Sidebar.h"
#include "gui/GearButton.h"
#include "recording/capture/DesktopRecordingController.h"
#include "platform/permission/DevicePermission.h"
#include "recording/capture/MirrorTakeMath.h"
#include "recording/capture/SessionRecorder.h"
#include "recording/capture/WebcamSidecarRecorder.h"
#include "recording/presenter/EchoCanceller.h"
#include "recording/presenter/MicCapture.h"
#include "tests/controller/PresenterDoubles.h"
#include "tests/controller/QuietCaptureSource.h"
#include "tests/media/VideoTestSupport.h"
#include "stage/StageHomeWidget.h"
#include "tests/presenter/EchoRoom.h"
#include "tests/presenter/PresenterSignals.h"
#include "tests/support/AudioAnalysis.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PhoneSender.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"
#include "tests/support/netns/NetworkLab.h"

#include <QAudioSink>
#include <QDir>
#include <QMessageBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMediaDevices>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace velmarinth;
using testing::CallLog;
using testing::MicTestViewDouble;
using testing::StageHomePresenterDouble;
using velmarinth::platform::DeviceAccess;
using velmarinth::platform::PermissionStatus;
using velmarinth::test::PulseAudioServer;

namespace {

constexpr int kRate = 44100;
const char *const kCameras = "Presenter Cam|halves|video/x-raw,format=YUY2,width=640,height=480,framerate=30/1\n";

QByteArray floats(std::initializer_list<float> values)
{
    QByteArray out(qsizetype(values.size() * sizeof(float)), Qt::Uninitialized);
    std::memcpy(out.data(), values.begin(), size_t(out.size()));
    return out;
}

QByteArray floats(const QVector<float> &values)
{
    return QByteArray(reinterpret_cast<const char *>(values.constData()), values.size() * qsizetype(sizeof(float)));
}

QList<qint16> samples16(const QByteArray &bytes)
{
    QList<qint16> out(bytes.size() / 2);
    if (!out.isEmpty())
        std::memcpy(out.data(), bytes.constData(), size_t(out.size()) * 2);
    return out;
}

bool isRed(const QColor &c)
{
    return c.red() > 160 && c.green() < 90 && c.blue() < 90;
}

bool isBlue(const QColor &c)
{
    return c.blue() > 160 && c.red() < 90 && c.green() < 90;
}

// Red left half, blue right half.
QImage halves(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, w / 2, h, Qt::red);
    painter.fillRect(w / 2, 0, w - w / 2, h, Qt::blue);
    return image;
}

// The names of the sources that recording streams of clients read from now
// (the remapped sources' own streams, owned by no client, left out).
QStringList recordingSources(const PulseAudioServer &pulse)
{
    QByteArray sources;
    QByteArray outputs;
    if (pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")}, &sources) != 0
        || pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")}, &outputs)
               != 0)
        return {QStringLiteral("<pactl failed>")};
    QHash<QString, QString> names;
    for (const QByteArray &line : sources.split('\n')) {
        const QList<QByteArray> f = line.split('\t');
        if (f.size() > 1)
            names.insert(QString::fromUtf8(f.at(0)), QString::fromUtf8(f.at(1)));
    }
    QStringList reading;
    for (const QByteArray &line : outputs.split('\n')) {
        const QList<QByteArray> f = line.split('\t');
        if (f.size() > 2 && f.at(2) != "-")
            reading << names.value(QString::fromUtf8(f.at(1)), QString::fromUtf8(f.at(1)));
    }
    reading.sort();
    return reading;
}

// Which of the two microphones is being recorded from: "mic" (the
// default), "desk_mic", both, or none (empty).
QStringList microphonesRecorded(const PulseAudioServer &pulse)
{
    QStringList mics;
    for (const QString &source : recordingSources(pulse))
        if (source == QLatin1String("mic") || source == QLatin1String("desk_mic"))
            mics << source;
    return mics;
}

} // namespace

class ControllerPresenterTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void micSamplesForTheTake_data();
    void micSamplesForTheTake();
    void takeGetsOneConnectionAndTheTestKeepsItsOwn();
    void micTestPlaybackLevel_data();
    void micTestPlaybackLevel();
    void micTestRunsOnInjectedTimers();
    void cameraTestRunsOnItsInjectedDuration();
    void micTestPlaysOnTheOutput();
    void presenterSwitchesDevicesAndButtons();
    void recordingStripChipsAndLevel();
    void pageChangesParkAndResumeThePresenter_data();
    void pageChangesParkAndResumeThePresenter();
    void compositeGeometry_data();
    void compositeGeometry();
    void recordedFramesShowTheCameraCircle();
    void mirrorTakeWebcamLayer();
    void takeMicrophoneHasThePhoneCancelled();
    void takeMicrophoneCancelsAKnownEcho();
    void takeMicrophoneStartsWithTheTake();
    void micComesBackOnTheChosenMicrophone();
    void cameraBubbleFollowsThePresenterAsAPhoneComesAndGoes();

private:
    void playIntoRoom(const QVector<float> &samples);

    std::unique_ptr<PulseAudioServer> m_pulse;
    std::unique_ptr<QProcess> m_player;
    QTemporaryDir m_gst;
};

void ControllerPresenterTest::initTestCase()
{
    // Before anything asks for media devices: the GStreamer backend with
    // the test camera, and the private PulseAudio daemon with a speaker, a
    // room and a microphone that hears the room.
    QVERIFY(m_gst.isValid());
    QVERIFY2(!qgetenv("VELMARINTH_TEST_GST_PLUGINS").isEmpty(), "the test cameras' plugin folder is not set");
    qputenv("QT_MEDIA_BACKEND", "gstreamer");
    qputenv("GST_PLUGIN_PATH", qgetenv("VELMARINTH_TEST_GST_PLUGINS"));
    qputenv("GST_REGISTRY", m_gst.filePath(QStringLiteral("registry.bin")).toUtf8());
    qputenv("GST_REGISTRY_FORK", "no");
    qputenv("VELMARINTH_TEST_CAMERAS", QByteArray(kCameras));

    m_pulse = std::make_unique<PulseAudioServer>();
    m_pulse->addSink(QStringLiteral("speakers"), kRate, 1);
    m_pulse->addSink(QStringLiteral("room"), kRate, 1);
    m_pulse->setSharedMemory(false);
    QString error;
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    m_pulse->exportToEnvironment();
    QCOMPARE(m_pulse->pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                             QStringLiteral("master=room.monitor"), QStringLiteral("source_name=mic"),
                             QStringLiteral("channels=1")}),
             0);
    QCOMPARE(m_pulse->pactl({QStringLiteral("set-default-source"), QStringLiteral("mic")}), 0);
    // A second microphone the user may choose over the default one.
    QCOMPARE(m_pulse->pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                             QStringLiteral("master=room.monitor"), QStringLiteral("source_name=desk_mic"),
                             QStringLiteral("channels=1")}),
             0);
    QCOMPARE(m_pulse->pactl({QStringLiteral("set-default-sink"), QStringLiteral("speakers")}), 0);
}

void ControllerPresenterTest::init()
{
    QVERIFY2(m_pulse->isRunning(), qPrintable(QStringLiteral("the PulseAudio daemon has ended; its log:\n") + m_pulse->log()));
    platform::setDevicePermissionForTesting(DeviceAccess::Camera, PermissionStatus::Granted);
    platform::setDevicePermissionForTesting(DeviceAccess::Microphone, PermissionStatus::Granted);
    QSettings settings;
    settings.remove(QStringLiteral("CameraBubble"));
    // The microphone's own stages would reshape the test tone; the
    // controller's handling is what is under test.
    settings.setValue(QStringLiteral("Audio/voiceClarity"), false);
    settings.setValue(QStringLiteral("Audio/echoCancellation"), false);
}

void ControllerPresenterTest::cleanup()
{
    platform::resetDevicePermissionsForTesting();
    if (m_player) {
        m_player->kill();
        m_player->waitForFinished(5000);
        m_player.reset();
    }
}

void ControllerPresenterTest::cleanupTestCase()
{
    // Qt's PulseAudio backend may still call into the daemon as the
    // process ends: leave the daemon to go with the process.
    if (m_pulse)
        m_pulse->endWithProcess();
}

void ControllerPresenterTest::playIntoRoom(const QVector<float> &samples)
{
    m_player = std::make_unique<QProcess>();
    m_player->setProcessEnvironment(m_pulse->clientEnvironment());
    m_player->start(QStringLiteral("pacat"),
                    {QStringLiteral("--playback"), QStringLiteral("-d"), QStringLiteral("room"), QStringLiteral("--raw"),
                     QStringLiteral("--format=float32le"), QStringLiteral("--rate=44100"),
                     QStringLiteral("--channels=1")});
    QVERIFY(m_player->waitForStarted(5000));
    m_player->write(floats(samples));
    m_player->closeWriteChannel();
}

// ---- the microphone into the take ------------------------------------------------

void ControllerPresenterTest::micSamplesForTheTake_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("muted");
    QTest::addColumn<QList<qint16>>("expected");
    const QByteArray mixed = floats({1.5f, -2.0f, 0.5f, -0.5f, 0.0f, 1.0f, -1.0f, 0.99999f, NAN});
    QTest::newRow("clamped, scaled, truncated toward zero")
        << mixed << false << QList<qint16> {32767, -32767, 16383, -16383, 0, 32767, -32767, 32766, 0};
    QTest::newRow("muted: silence of the same length") << mixed << true << QList<qint16>(9, 0);
    QTest::newRow("empty block") << QByteArray() << false << QList<qint16>();
    // A trailing partial sample is not a sample.
    QTest::newRow("partial sample dropped") << floats({0.25f}) + QByteArray(3, '\x7f') << false
                                            << QList<qint16> {8191};
}

void ControllerPresenterTest::micSamplesForTheTake()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, muted);
    QFETCH(QList<qint16>, expected);
    QCOMPARE(samples16(VelmarinthApp::presenterMicToInt16(input, muted)), expected);
}

// The take's connection is the controller's one connection of its own:
// made twice it delivers once, and neither a take starting nor presenter
// mode ending cuts the microphone test's buffer.
void ControllerPresenterTest::takeGetsOneConnectionAndTheTestKeepsItsOwn()
{
    CallLog log;
    MicTestViewDouble sidebar(&log, QStringLiteral("sidebar"));
    VelmarinthApp app;
    // The test's recording must outlast everything below: on a busy machine
    // the camera going on and off alone can take longer than the usual
    // ten-second limit, which would end the recording under the test.
    VelmarinthApp::PresenterTimings timings;
    timings.micTestLimitMs = 600000;
    app.setPresenterTimings(timings);
    app.setPresenterViews({&sidebar, nullptr, nullptr});
    recording::SessionRecorder *recorder = app.sessionRecorder();
    QVERIFY(recorder);
    // The take clock 50 ms in when the blocks come: no silence goes before
    // or between them, and all of them fit the take time.
    qint64 now = 5000;
    recorder->setClock([&now] { return now; });

    test::LogCapture lines;
    app.onTestMicClicked();
    QCOMPARE(app.micTestState(), 1);
    // Only the blocks below reach the connections.
    app.micCapture()->stop();

    QVERIFY(!recorder->startRecording().isEmpty());
    now += 50;
    app.connectMicToRecorder();
    app.connectMicToRecorder();
    const QByteArray loud = floats({0.5f, -2.0f, 1.5f, 0.25f});
    const QByteArray other = floats({0.75f, 0.75f});
    emit app.micCapture()->audioReady(loud);
    app.setPresenterMuted(true);
    emit app.micCapture()->audioReady(other);
    app.setPresenterMuted(false);
    const QString folder = recorder->sessionDir();
    recorder->stopRecording(true);
    QFile mic(folder + QStringLiteral("/mic_audio.pcm"));
    QVERIFY(mic.open(QIODevice::ReadOnly));
    const QList<qint16> written = samples16(mic.readAll());
    QCOMPARE(written.mid(0, 6), (QList<qint16> {16383, -32767, 32767, 8191, 0, 0}));
    QCOMPARE(written.size(), 2205); // padded to the take's 50 ms
    QVERIFY(std::all_of(written.begin() + 6, written.end(), [](qint16 v) { return v == 0; }));

    // After the take, and after presenter mode went on and off (which drops
    // the take's connection), the test still collects.
    emit app.micCapture()->audioReady(other);
    app.onPresenterClicked();
    app.onPresenterClicked();
    QVERIFY(!app.isPresenterActive());
    QCOMPARE(app.micTestState(), 1);
    emit app.micCapture()->audioReady(other);
    app.setMicTestOutput([] { return QAudioDevice(); });
    app.onTestMicClicked();
    const qsizetype expectedBytes = loud.size() + 3 * other.size();
    QCOMPARE(lines.count(QStringLiteral("Mic test: captured %1 bytes").arg(expectedBytes)), 1);
}

// ---- the microphone test -----------------------------------------------------------

void ControllerPresenterTest::micTestPlaybackLevel_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<float>("gain");
    QTest::addColumn<QList<qint16>>("expected");
    QTest::newRow("peak 0.45 doubles") << floats({0.45f, -0.225f, 0.0f}) << 2.0f
                                       << QList<qint16> {29490, -14745, 0};
    QTest::newRow("silence stays at gain 1") << floats({0.0001f, -0.00005f}) << 1.0f << QList<qint16> {3, -1};
    QTest::newRow("loud is turned down") << floats({1.8f, -0.9f}) << 0.5f << QList<qint16> {29490, -14745};
    QTest::newRow("nothing captured") << QByteArray() << 1.0f << QList<qint16>();
}

void ControllerPresenterTest::micTestPlaybackLevel()
{
    QFETCH(QByteArray, input);
    QFETCH(float, gain);
    QFETCH(QList<qint16>, expected);
    const VelmarinthApp::MicTestPlayback playback = VelmarinthApp::micTestPlayback(input);
    QVERIFY2(std::abs(playback.gain - gain) < 1e-4f, qPrintable(QString::number(playback.gain)));
    QCOMPARE(samples16(playback.pcm16), expected);

    // The playback runs at the rate the microphone delivered.
    for (int rate : {44100, 48000, 16000}) {
        const QAudioFormat format = VelmarinthApp::micTestPlaybackFormat(rate);
        QCOMPARE(format.sampleRate(), rate);
        QCOMPARE(format.channelCount(), 1);
        QCOMPARE(format.sampleFormat(), QAudioFormat::Int16);
    }
    QCOMPARE(VelmarinthApp::micTestPlaybackFormat(0).sampleRate(), 44100);
}

// The sidebar's camera test keeps the bubble on for its duration (injected:
// none, so its end runs on the event loop's next turn and a call posted
// after it proves it ran, however slow the machine); a second click ends it
// early, and presenter mode entered meanwhile keeps the bubble on.
void ControllerPresenterTest::cameraTestRunsOnItsInjectedDuration()
{
    VelmarinthApp app;
    CameraBubble *bubble = app.cameraBubble();
    QVERIFY(bubble);
    const auto afterPending = [&app] {
        bool ran = false;
        QMetaObject::invokeMethod(&app, [&ran] { ran = true; }, Qt::QueuedConnection);
        return QTest::qWaitFor([&ran] { return ran; }, 20000);
    };

    app.setCameraTestDuration(0);
    app.onTestCameraClicked();
    QVERIFY(bubble->isRunning());
    QVERIFY(afterPending());
    QVERIFY(!bubble->isRunning());

    // Stopped by a second click, long before its end.
    app.setCameraTestDuration(600000);
    app.onTestCameraClicked();
    QVERIFY(bubble->isRunning());
    app.onTestCameraClicked();
    QVERIFY(!bubble->isRunning());

    // Presenter mode turned on while the test runs keeps the bubble.
    app.setCameraTestDuration(0);
    app.onTestCameraClicked();
    app.onPresenterClicked();
    QVERIFY(app.isPresenterActive());
    QVERIFY(afterPending());
    QVERIFY(bubble->isRunning());
    app.onPresenterClicked();
    QVERIFY(!app.isPresenterActive());
    QVERIFY(!bubble->isRunning());
}

void ControllerPresenterTest::micTestRunsOnInjectedTimers()
{
    CallLog log;
    MicTestViewDouble sidebar(&log, QStringLiteral("sidebar"));
    MicTestViewDouble settings(&log, QStringLiteral("settings"));
    VelmarinthApp app;
    VelmarinthApp::PresenterTimings timings;
    timings.micTestLimitMs = 5000;
    timings.micTestReleaseMs = 50;
    app.setPresenterTimings(timings);
    test::LogCapture lines;
    // A quiet hum keeps the room (and so the microphone) running.
    QVector<float> hum(kRate * 30);
    for (qsizetype i = 0; i < hum.size(); ++i)
        hum[i] = float(0.05 * std::sin(2 * M_PI * 220.0 * double(i) / kRate));
    playIntoRoom(hum);

    // Without the sidebar the button does nothing (the window's own is
    // taken away first).
    app.setPresenterViews({});
    app.onTestMicClicked();
    QCOMPARE(app.micTestState(), 0);
    app.setPresenterViews({&sidebar, &settings, nullptr});

    // The limit ends the recording; it is played back and the labels
    // follow on both pages.
    app.onTestMicClicked();
    QCOMPARE(app.micTestState(), 1);
    QVERIFY(app.micCapture()->isRunning());
    QVERIFY(sidebar.levelBarShown && settings.levelBarShown);
    QCOMPARE(sidebar.button, QStringLiteral("Stop"));
    QCOMPARE(settings.label, QStringLiteral("Recording\u2026 speak now"));
    QCOMPARE(settings.labelColour, QStringLiteral("#FF5252"));
    QTRY_VERIFY_WITH_TIMEOUT(sidebar.levelCalls > 0 && settings.levelCalls > 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(app.micTestState(), 2, 10000);
    QVERIFY(!app.micCapture()->isRunning());
    QVERIFY(!sidebar.levelBarShown && !settings.levelBarShown);
    QCOMPARE(sidebar.lastLevel, 0.0f);
    QVERIFY(app.micTestSink());
    // A click while it plays back is ignored.
    app.onTestMicClicked();
    QCOMPARE(app.micTestState(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(app.micTestState(), 0, 10000);
    QCOMPARE(settings.label, QStringLiteral("Done \u2014 mic is working"));
    QCOMPARE(sidebar.button, QStringLiteral("Test Microphone"));
    QTRY_VERIFY_WITH_TIMEOUT(!app.micTestSink(), 5000);
    QCOMPARE(lines.count(QStringLiteral("Mic test playback finished")), 1);
    QCOMPARE(log.starting(QStringLiteral("sidebar.label(")),
             (QStringList {QStringLiteral("sidebar.label(Recording\u2026 speak now,#FF5252)"),
                           QStringLiteral("sidebar.label(Playing back\u2026,#4CAF50)"),
                           QStringLiteral("sidebar.label(Done \u2014 mic is working,#4CAF50)")}));
    QCOMPARE(log.starting(QStringLiteral("sidebar.populateDeviceLists")).size(), 1);

    // A second click ends the recording at once (here before anything came
    // in: said so, back to idle). That run's limit, still pending, does not
    // cut the next run short.
    timings.micTestLimitMs = 800;
    app.setPresenterTimings(timings);
    app.onTestMicClicked();
    app.onTestMicClicked();
    QCOMPARE(app.micTestState(), 0);
    QCOMPARE(sidebar.label, QStringLiteral("No audio captured \u2014 check mic selection"));
    QCOMPARE(settings.labelColour, QStringLiteral("#FF9800"));
    QCOMPARE(sidebar.button, QStringLiteral("Test Microphone"));
    QCOMPARE(lines.count(QStringLiteral("Mic test: no audio captured")), 1);
    timings.micTestLimitMs = 30000;
    app.setPresenterTimings(timings);
    sidebar.levelCalls = 0;
    app.onTestMicClicked();
    QTest::qWait(1300);
    QCOMPARE(app.micTestState(), 1);

    // With no output device: said on both pages, and idle again.
    QTRY_VERIFY_WITH_TIMEOUT(sidebar.levelCalls > 0, 20000);
    app.setMicTestOutput([] { return QAudioDevice(); });
    app.onTestMicClicked();
    QCOMPARE(app.micTestState(), 0);
    QCOMPARE(settings.label, QStringLiteral("No audio output device found"));
    QCOMPARE(sidebar.labelColour, QStringLiteral("#FF9800"));
    QCOMPARE(lines.count(QStringLiteral("Mic test: no audio output device")), 1);
    QVERIFY(!app.micTestSink());
}

// The whole test on real devices: a tone in the room, the microphone hears
// it, and the speakers play the recording back at 0.9 of full scale.
void ControllerPresenterTest::micTestPlaysOnTheOutput()
{
    CallLog log;
    MicTestViewDouble sidebar(&log, QStringLiteral("sidebar"));
    VelmarinthApp app;
    VelmarinthApp::PresenterTimings timings;
    timings.micTestLimitMs = 30000;
    app.setPresenterTimings(timings);
    app.setPresenterViews({&sidebar, nullptr, nullptr});

    QVector<float> tone(kRate * 20);
    for (qsizetype i = 0; i < tone.size(); ++i)
        tone[i] = float(0.2 * std::sin(2 * M_PI * 440.0 * double(i) / kRate));
    playIntoRoom(tone);
    test::PulseRecorder speakers(*m_pulse);
    QString error;
    QVERIFY2(speakers.start(QStringLiteral("speakers.monitor"), kRate, 1, &error), qPrintable(error));

    app.onTestMicClicked();
    // Once the microphone has heard the room, the second click plays it.
    QTRY_VERIFY_WITH_TIMEOUT(sidebar.levelCalls > 0, 20000);
    QTest::qWait(300);
    app.onTestMicClicked();
    QCOMPARE(app.micTestState(), 2);
    QCOMPARE(app.micTestSink()->format().sampleRate(), app.micCapture()->format().sampleRate());
    QTRY_COMPARE_WITH_TIMEOUT(app.micTestState(), 0, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!app.micTestSink(), 5000);
    QTest::qWait(300);
    const QVector<float> played = test::channelOf(speakers.stop(), 1, 0);
    const double peak = test::peak(played, 0, played.size());
    QVERIFY2(std::abs(peak - 0.9) < 0.05, qPrintable(QString::number(peak)));
    QCOMPARE(log.starting(QStringLiteral("sidebar.label(")),
             (QStringList {QStringLiteral("sidebar.label(Recording\u2026 speak now,#FF5252)"),
                           QStringLiteral("sidebar.label(Playing back\u2026,#4CAF50)"),
                           QStringLiteral("sidebar.label(Done \u2014 mic is working,#4CAF50)")}));
}

// ---- presenter mode --------------------------------------------------------------------

void ControllerPresenterTest::presenterSwitchesDevicesAndButtons()
{
    StageHomePresenterDouble home;
    VelmarinthApp app;
    app.setPresenterViews({nullptr, nullptr, &home});
    MainWindow *window = app.mainWindow();
    window->showMainPage();
    window->setMainPageLive(true);
    window->show();
    test::LogCapture lines;

    // The console's webcam button turns it on.
    emit window->controlPanel->presenterClicked();
    QVERIFY(app.isPresenterActive());
    QCOMPARE(lines.count(QStringLiteral("Presenter mode: ON")), 1);
    QVERIFY(window->controlPanel->presenterActive());
    QVERIFY(window->floatingToolbar->presenterActive());
    QCOMPARE(home.shown, QList<bool> {true});
    QVERIFY(app.cameraBubble()->isRunning());
    QVERIFY(app.micCapture()->isRunning());
    QTRY_VERIFY_WITH_TIMEOUT(!app.cameraCompositeSnapshot().camera.isNull(), 20000);
    // A webcam layer of its own replaces the painted circle.
    app.setWebcamLayerRecording(true);
    QVERIFY(app.cameraCompositeSnapshot().camera.isNull());
    app.setWebcamLayerRecording(false);

    // The toolbar's button turns it off again.
    emit window->floatingToolbar->presenterClicked();
    QVERIFY(!app.isPresenterActive());
    QCOMPARE(lines.count(QStringLiteral("Presenter mode: OFF")), 1);
    QVERIFY(!window->controlPanel->presenterActive());
    QCOMPARE(home.shown, (QList<bool> {true, false}));
    QVERIFY(!app.cameraBubble()->isRunning());
    QVERIFY(!app.micCapture()->isRunning());
    QVERIFY(app.cameraCompositeSnapshot().camera.isNull());

    // While a desktop take holds the input device the microphone stays
    // closed and says why.
    app.onDesktopRecordingStarted(recording::CaptureMode::FullDisplay);
    QVERIFY(app.desktopTakeOwnsMic());
    app.onPresenterClicked();
    QVERIFY(app.isPresenterActive());
    QVERIFY(app.cameraBubble()->isRunning());
    QVERIFY(!app.micCapture()->isRunning());
    QCOMPARE(lines.count(QStringLiteral("Presenter mic suppressed: a desktop recording owns the audio input device")),
             1);
    app.onPresenterClicked();
}

// The recording strip of a mirror take: its camera chip switches presenter
// mode when it differs, its microphone chip mutes the take's microphone
// track, and the microphone's level reports the chip's availability once
// (until presenter mode is switched).
void ControllerPresenterTest::recordingStripChipsAndLevel()
{
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.init();
    recording::DesktopRecordingController *desktop = app.desktopRecording();
    QVERIFY(desktop);
    RecordingStrip *strip = app.recordingStrip();
    QVERIFY(strip);
    test::LogCapture lines;

    emit desktop->iPhoneStripMic(false);
    QVERIFY(app.isPresenterMuted());
    emit desktop->iPhoneStripMic(true);
    QVERIFY(!app.isPresenterMuted());

    emit desktop->iPhoneStripCamera(false); // as the presenter already is
    QVERIFY(!app.isPresenterActive());
    QCOMPARE(lines.count(QStringLiteral("iPhoneStripCamera on= false presenterActive= false")), 1);

    // Presenter mode on before the strip shows: nothing reported yet; the
    // first level once the strip shows reports the chip available, once.
    emit desktop->iPhoneStripCamera(true);
    QVERIFY(app.isPresenterActive());
    QVERIFY(app.micCapture()->isRunning());
    emit app.micCapture()->levelChanged(0.5f);
    QVERIFY(!app.stripMicAvailable());
    desktop->showIPhoneStrip(true);
    strip->setMicAvailable(false, QString());
    emit app.micCapture()->levelChanged(0.5f);
    QVERIFY(app.stripMicAvailable());
    QVERIFY(strip->micAvailable());
    strip->setMicAvailable(false, QString());
    emit app.micCapture()->levelChanged(0.5f);
    QVERIFY(!strip->micAvailable()); // reported once already

    // Off from the strip: the switch tells the chip at once.
    strip->setMicAvailable(true, QString());
    emit desktop->iPhoneStripCamera(false);
    QVERIFY(!app.isPresenterActive());
    QVERIFY(!app.stripMicAvailable());
    QVERIFY(!strip->micAvailable());
    // A false report is asked again on every level (and stays false).
    emit app.micCapture()->levelChanged(0.2f);
    QVERIFY(!strip->micAvailable());
    desktop->hideIPhoneStrip();
    app.shutdown();
}

void ControllerPresenterTest::pageChangesParkAndResumeThePresenter_data()
{
    QTest::addColumn<bool>("presenter");
    QTest::addColumn<bool>("desktopTake");
    QTest::addColumn<bool>("live");
    QTest::newRow("presenter on, live console") << true << false << true;
    QTest::newRow("presenter on, idle console") << true << false << false;
    QTest::newRow("presenter on, desktop take holds the mic") << true << true << true;
    QTest::newRow("presenter off") << false << false << true;
}

void ControllerPresenterTest::pageChangesParkAndResumeThePresenter()
{
    QFETCH(bool, presenter);
    QFETCH(bool, desktopTake);
    QFETCH(bool, live);
    VelmarinthApp app;
    MainWindow *window = app.mainWindow();
    window->showMainPage();
    window->setMainPageLive(live);
    window->show();
    if (presenter)
        app.onPresenterClicked();
    QTRY_VERIFY_WITH_TIMEOUT(!presenter || app.cameraBubble()->isVisible(), 20000);
    if (desktopTake)
        app.onDesktopRecordingStarted(recording::CaptureMode::FullDisplay);
    const bool micBefore = app.micCapture()->isRunning();
    QCOMPARE(micBefore, presenter && !desktopTake);
    test::LogCapture lines;

    QVERIFY(!window->sidebar->gearButton->isHidden());
    window->showStage();
    // The review page has settings of its own: not the sidebar's.
    QVERIFY(window->sidebar->gearButton->isHidden());
    QCOMPARE(app.isPresenterPausedForViewer(), presenter);
    QVERIFY(app.cameraBubble()->isHidden());
    QVERIFY(!app.micCapture()->isRunning());
    QCOMPARE(lines.count(QStringLiteral("Pausing presenter mode for session viewer")), presenter ? 1 : 0);
    QCOMPARE(app.isPresenterActive(), presenter); // parked, not switched off

    window->showMainPage();
    QVERIFY(!window->sidebar->gearButton->isHidden());
    QVERIFY(!app.isPresenterPausedForViewer());
    QCOMPARE(lines.count(QStringLiteral("Resuming presenter mode after session viewer")), presenter ? 1 : 0);
    // (A desktop take hides the window, so "shown" is the bubble's own state.)
    QCOMPARE(!app.cameraBubble()->isHidden(), presenter && live);
    QCOMPARE(app.micCapture()->isRunning(), presenter && !desktopTake);
}

// ---- the camera composite ---------------------------------------------------------------

void ControllerPresenterTest::compositeGeometry_data()
{
    QTest::addColumn<QRect>("bubble");
    QTest::addColumn<QSize>("mirror");
    QTest::addColumn<bool>("drawn");
    QTest::addColumn<QPoint>("centre"); // in the 1920 x 1080 frame
    QTest::addColumn<int>("radius");
    // The reference is a 400 x 300 picture at (100, 50); the bubble's
    // diameter 100 becomes 480 in a 1920-wide frame (1920 / 400 = 4.8).
    QTest::newRow("inside, frame-shaped picture") << QRect(250, 150, 100, 100) << QSize() << true
                                                  << QPoint(960, 540) << 240;
    QTest::newRow("partly outside the right edge: clipped") << QRect(460, 150, 100, 100) << QSize() << true
                                                            << QPoint(1968, 540) << 240;
    QTest::newRow("wholly outside: not drawn") << QRect(700, 150, 100, 100) << QSize() << false << QPoint()
                                               << 0;
    // A portrait phone in the frame: content 608 x 1080 centred at x 656.
    QTest::newRow("inside a portrait picture") << QRect(250, 150, 100, 100) << QSize(1080, 1920) << true
                                               << QPoint(960, 540) << 76;
}

void ControllerPresenterTest::compositeGeometry()
{
    QFETCH(QRect, bubble);
    QFETCH(QSize, mirror);
    QFETCH(bool, drawn);
    QFETCH(QPoint, centre);
    QFETCH(int, radius);
    VelmarinthApp::CameraCompositeSnapshot snapshot;
    snapshot.camera = halves(640, 480);
    snapshot.bubble = bubble;
    snapshot.diameter = bubble.width();
    snapshot.reference = QRect(100, 50, 400, 300);
    snapshot.mirrorSize = mirror;
    QImage frame(1920, 1080, QImage::Format_RGB888);
    frame.fill(Qt::black);
    const QImage before = frame;
    VelmarinthApp::paintCameraComposite(frame, snapshot);
    if (!drawn) {
        QCOMPARE(frame, before);
        return;
    }
    QCOMPARE(frame.size(), before.size());
    // Red left of the centre, blue right of it (where inside the frame),
    // black just outside the circle.
    const QPoint left(centre.x() - radius / 2, centre.y());
    const QPoint right(centre.x() + radius / 2, centre.y());
    QVERIFY2(isRed(frame.pixelColor(left)), qPrintable(frame.pixelColor(left).name()));
    if (right.x() < frame.width())
        QVERIFY2(isBlue(frame.pixelColor(right)), qPrintable(frame.pixelColor(right).name()));
    const QPoint above(centre.x() - radius / 2, centre.y() - radius - 4);
    if (above.y() >= 0)
        QCOMPARE(frame.pixelColor(above), QColor(Qt::black));
    // The white ring at the circle's left edge.
    const QColor ring = frame.pixelColor(centre.x() - radius + 1, centre.y());
    QVERIFY2(ring.red() > 150 && ring.green() > 150 && ring.blue() > 150, qPrintable(ring.name()));

    // Nothing to paint without a camera picture or a reference.
    QImage untouched = before;
    VelmarinthApp::CameraCompositeSnapshot empty = snapshot;
    empty.camera = QImage();
    VelmarinthApp::paintCameraComposite(untouched, empty);
    empty = snapshot;
    empty.reference = QRect();
    VelmarinthApp::paintCameraComposite(untouched, empty);
    QCOMPARE(untouched, before);
}

// A take recorded in presenter mode shows the camera circle where the
// bubble is, and a muted take still writes its microphone track.
void ControllerPresenterTest::recordedFramesShowTheCameraCircle()
{
    VelmarinthApp app;
    MainWindow *window = app.mainWindow();
    window->showMainPage();
    window->setMainPageLive(true);
    window->resize(1200, 800);
    window->show();
    app.onPresenterClicked();
    CameraBubble *bubble = app.cameraBubble();
    QTRY_VERIFY_WITH_TIMEOUT(!app.cameraCompositeSnapshot().camera.isNull(), 20000);
    const VelmarinthApp::CameraCompositeSnapshot snapshot = app.cameraCompositeSnapshot();
    // The camera picture as the bubble shows it: which colour is left.
    const QImage camera = bubble->latestFrame();
    const bool redLeft = isRed(camera.pixelColor(camera.width() / 5, camera.height() / 2));

    recording::SessionRecorder *recorder = app.sessionRecorder();
    QVERIFY(!recorder->startRecording().isEmpty());
    app.installCameraComposite();
    QTest::qWait(1500);
    const QString folder = recorder->sessionDir();
    recorder->stopRecording(true);
    const QString video = folder + QStringLiteral("/recording.mp4");
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(video), 60000);

    // The last frame, as ffmpeg decodes it: every frame of the video stream
    // written over one file. (A seek from the file's end can land past the
    // last picture when the sound track runs longer than the video.)
    const QString png = folder + QStringLiteral("/last.png");
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ffmpeg.start(AppPaths::ffmpegPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                                          QStringLiteral("-i"), QStringLiteral("file:") + video,
                                          QStringLiteral("-map"), QStringLiteral("0:v:0"), QStringLiteral("-update"),
                                          QStringLiteral("1"), QStringLiteral("file:") + png});
    QVERIFY(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);
    const QImage frame(png);
    QCOMPARE(frame.size(), QSize(1920, 1080));
    if (const QString shots = qEnvironmentVariable("VELMARINTH_GUI_SHOTS"); !shots.isEmpty())
        QFile::copy(png, shots + QStringLiteral("/presenter_recorded_frame.png"));
    // Without a mirrored picture the reference is the console page.
    const QRect ref = snapshot.reference;
    const double scale = 1920.0 / ref.width();
    const int cx = int(1920.0 * (snapshot.bubble.center().x() + 0.5 - ref.x()) / ref.width());
    const int cy = int(1080.0 * (snapshot.bubble.center().y() + 0.5 - ref.y()) / ref.height());
    const int r = int(snapshot.diameter * scale) / 2;
    const QColor left = frame.pixelColor(cx - r / 2, cy);
    const QColor right = frame.pixelColor(cx + r / 2, cy);
    QVERIFY2(redLeft ? (isRed(left) && isBlue(right)) : (isBlue(left) && isRed(right)),
             qPrintable(left.name() + QLatin1Char(' ') + right.name()));
    // Far from the circle the frame is black.
    const QPoint far(cx > 960 ? 40 : 1880, cy > 540 ? 40 : 1040);
    QVERIFY(frame.pixelColor(far).value() < 40);
    app.onPresenterClicked();
}


// The webcam as a layer of the mirror take: switched on mid-take it
// records beside the take (nothing painted), switched off it ends there and
// is folded into the take as webcam.mov with its end; a second activation
// in the same take is painted into the frames. A camera on at the take's
// start records until the take stops and is folded then; a stretch that got
// no frame is dropped.
void ControllerPresenterTest::mirrorTakeWebcamLayer()
{
    VelmarinthApp app;
    MainWindow *window = app.mainWindow();
    window->showMainPage();
    window->setMainPageLive(true);
    window->show();
    recording::WebcamSidecarRecorder *sidecar = app.webcamSidecar();
    QVERIFY(sidecar);
    recording::SessionRecorder *recorder = app.sessionRecorder();
    test::LogCapture lines;

    QVERIFY(!recorder->startRecording().isEmpty());
    app.onRecordingStarted();
    QVERIFY(!app.isWebcamLayerRecording());
    QTest::qWait(500);

    // On mid-take: the layer records, the frames get no circle.
    app.onPresenterClicked();
    QVERIFY(app.isWebcamLayerRecording());
    QVERIFY(sidecar->isActive());
    QVERIFY(app.webcamLayerRanThisTake());
    QCOMPARE(lines.count(QStringLiteral("Sidecar(mirror): MID-TAKE camera activation \u00b7 sidecar started (bake bypassed)")),
             1);
    QVERIFY(sidecar->outputPath().startsWith(app.sidecarTempDir() + QLatin1Char('/')));
    QVERIFY(app.cameraCompositeSnapshot().camera.isNull());
    QTRY_VERIFY_WITH_TIMEOUT(sidecar->framesWritten() > 10, 20000);

    // Off mid-take: stopped now, folded with its end.
    const QString folder = recorder->sessionDir();
    app.onPresenterClicked();
    QVERIFY(!app.isWebcamLayerRecording());
    QVERIFY(app.webcamLayerEndMs() >= 500);
    QCOMPARE(lines.count(QStringLiteral("Sidecar(mirror): camera OFF mid-take")), 1);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(folder + QStringLiteral("/webcam.mov")), 30000);
    QCOMPARE(lines.count(QStringLiteral("Sidecar(mirror): mid-take-off finalized")), 1);

    // On again in the same take: painted into the frames instead.
    app.onPresenterClicked();
    QVERIFY(!app.isWebcamLayerRecording());
    QVERIFY(!sidecar->isActive());
    QCOMPARE(lines.count(QStringLiteral("SECOND camera activation this take")), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!app.cameraCompositeSnapshot().camera.isNull(), 20000);
    recorder->stopRecording(true);
    app.onRecordingStopped();

    // The folded file is a video of the stretch.
    QByteArray probe;
    QCOMPARE(test::runProcess(QStringLiteral("ffprobe"),
                              {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                               QStringLiteral("v:0"), QStringLiteral("-count_packets"), QStringLiteral("-show_entries"),
                               QStringLiteral("stream=nb_read_packets"), QStringLiteral("-of"), QStringLiteral("csv=p=0"),
                               folder + QStringLiteral("/webcam.mov")},
                              &probe),
             0);
    QVERIFY2(probe.trimmed().toInt() > 5, probe.constData());

    // A take that starts with the camera on records it until the stop.
    QVERIFY(app.cameraBubble()->isRunning());
    QVERIFY(!recorder->startRecording().isEmpty());
    app.onRecordingStarted();
    QVERIFY(app.isWebcamLayerRecording());
    QCOMPARE(lines.count(QStringLiteral("Mirror take: webcam sidecar started (bake bypassed)")), 1);
    QTRY_VERIFY_WITH_TIMEOUT(sidecar->framesWritten() > 10, 20000);
    const QString second = recorder->sessionDir();
    recorder->stopRecording(true);
    app.onRecordingStopped();
    QVERIFY(!app.isWebcamLayerRecording());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(second + QStringLiteral("/webcam.mov")), 30000);
    QCOMPARE(lines.count(QStringLiteral("Sidecar(mirror): finalized received")), 1);
    QCOMPARE(app.webcamLayerEndMs(), 0);

    // Switched off before a single frame: the stretch is dropped.
    QVERIFY(!recorder->startRecording().isEmpty());
    app.onRecordingStarted();
    QVERIFY(app.isWebcamLayerRecording());
    const QString third = recorder->sessionDir();
    const QString stretch = sidecar->outputPath();
    app.onPresenterClicked();
    QCOMPARE(lines.count(QStringLiteral("EMPTY (dropped)")), 1);
    QTRY_COMPARE_WITH_TIMEOUT(lines.count(QStringLiteral("Sidecar(mirror): empty camera stretch dropped")), 1, 30000);
    QVERIFY(!QFile::exists(stretch));
    QCOMPARE(app.webcamLayerEndMs(), 0);
    recorder->stopRecording(true);
    app.onRecordingStopped();
    QVERIFY(!QFile::exists(third + QStringLiteral("/webcam.mov")));
}

// ---- the phone's echo in the take's microphone track -----------------------------

// The room as a presenter has it: the phone's sound, decoded audio handed to
// the controller the way the mirror session does, goes out to the speakers;
// the room carries it back into the microphone 30 ms later at half volume,
// and the presenter talks over it. In the take's mic_audio.pcm the echo is
// measured with the canceller off, then on once it has learnt the room, and
// the presenter's tone must come through the double talk.
void ControllerPresenterTest::takeMicrophoneHasThePhoneCancelled()
{
    test::EchoRoom room(*m_pulse);
    QString error;
    QVERIFY2(room.open(kRate, &error), qPrintable(error));
    QSettings().setValue(QStringLiteral("Audio/echoCancellation"), true);
    VelmarinthApp app;
    EchoCanceller *echo = app.echoCanceller();
    QVERIFY(echo && echo->isActive());
    AudioPlayer *player = app.audioPlayer();
    QVERIFY(player);
    player->configure(kRate, 2);
    player->setVolume(1.0f);
    player->start();

    app.onPresenterClicked();
    QVERIFY(app.isPresenterActive());
    QVERIFY(app.micCapture()->isRunning());
    recording::SessionRecorder *recorder = app.sessionRecorder();
    QVERIFY(!recorder->startRecording().isEmpty());
    app.onRecordingStarted();
    echo->disable();

    // The phone's sound in 352-frame packets, paced by the clock.
    const QVector<float> far = test::speechLikeNoise(kRate, 120.0, 41, 0.3f);
    QElapsedTimer clock;
    clock.start();
    qsizetype sent = 0;
    QTimer pace;
    pace.setTimerType(Qt::PreciseTimer);
    connect(&pace, &QTimer::timeout, &pace, [&] {
        constexpr int kFrames = 352;
        const qsizetype due = std::min<qsizetype>(far.size(), clock.elapsed() * kRate / 1000);
        while (sent + kFrames <= due) {
            QByteArray packet(kFrames * 2 * qsizetype(sizeof(float)), Qt::Uninitialized);
            auto *out = reinterpret_cast<float *>(packet.data());
            for (int k = 0; k < kFrames; ++k)
                out[2 * k] = out[2 * k + 1] = far[sent + k];
            app.onAudioDecoded(packet, kRate, 2);
            sent += kFrames;
        }
    });
    pace.start(4);
    const auto waitFor = [&](qint64 ms) {
        const qint64 until = clock.elapsed() + ms;
        while (clock.elapsed() < until)
            QTest::qWait(20);
    };
    // Stretches of the take, in take milliseconds.
    struct Stretch {
        qint64 from;
        qint64 to;
    };

    waitFor(2500);
    Stretch off {app.presenterElapsedMs(), 0};
    waitFor(2500);
    off.to = app.presenterElapsedMs();

    // On: it measures the way to the microphone and learns the room. A
    // stretch counts when the way held still through its learning and
    // measuring: the player did not re-buffer, the canceller neither
    // realigned nor measured a new way, and kept confirming the one it had
    // (a busy machine moves the echo; the canceller then learns again).
    echo->reset();
    echo->enable();
    QTRY_VERIFY_WITH_TIMEOUT(echo->pathMeasurements() > 0, 20000);
    const bool realTime = !test::kAddressSanitizer && !test::kThreadSanitizer;
    QList<Stretch> steady;
    for (int attempt = 0; attempt < (realTime ? 10 : 1) && steady.size() < 3; ++attempt) {
        const int underruns = player->underruns();
        const int realignments = echo->realignments();
        const int latency = echo->playbackLatencyMs();
        const int measurements = echo->pathMeasurements();
        waitFor(2500);
        const qint64 from = app.presenterElapsedMs();
        waitFor(2000);
        const qint64 to = app.presenterElapsedMs();
        if (player->underruns() == underruns && echo->realignments() == realignments
            && echo->playbackLatencyMs() == latency && echo->pathMeasurements() - measurements >= 5)
            steady.append({from, to});
        else
            qInfo("the echo moved while it was learnt or measured: again");
    }

    // Double talk: the presenter's 1 kHz tone into the room.
    QVector<float> tone(kRate * 5);
    for (qsizetype i = 0; i < tone.size(); ++i)
        tone[i] = float(0.1 * std::sin(2 * M_PI * 1000.0 * double(i) / kRate));
    playIntoRoom(tone);
    waitFor(1500);
    const qint64 talkFrom = app.presenterElapsedMs();
    waitFor(2000);
    const qint64 talkTo = app.presenterElapsedMs();
    const qint64 stopMs = app.presenterElapsedMs();
    pace.stop();
    const QString folder = recorder->sessionDir();
    recorder->stopRecording(true);
    app.onRecordingStopped();
    app.onPresenterClicked();
    player->stop();

    QFile file(folder + QStringLiteral("/mic_audio.pcm"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<qint16> pcm = samples16(file.readAll());
    QVector<float> mic(pcm.size());
    for (qsizetype i = 0; i < pcm.size(); ++i)
        mic[i] = pcm[i] / 32767.0f;
    const int rate = app.micCapture()->format().sampleRate();
    QVERIFY(rate > 0);
    // The stretches are placed from the track's end (the take stopped at
    // stopMs).
    const qsizetype shift = mic.size() - stopMs * rate / 1000;
    qInfo("take microphone: %lld samples more than the take's %lld ms", qlonglong(shift), stopMs);
    QVERIFY(shift > -rate);
    const auto at = [&](qint64 ms) { return std::clamp<qsizetype>(ms * rate / 1000 + shift, 0, mic.size()); };
    const auto rmsOf = [&](const Stretch &stretch) {
        return test::rms(mic, at(stretch.from), at(stretch.to) - at(stretch.from));
    };

    const double echoOff = rmsOf(off);
    QVERIFY2(echoOff > 0.01, qPrintable(QString::number(echoOff))); // the room really echoes
    double best = -1.0;
    for (const Stretch &stretch : std::as_const(steady)) {
        const double erle = 20.0 * std::log10(echoOff / std::max(rmsOf(stretch), 1e-9));
        best = std::max(best, erle);
        qInfo("take microphone: echo %.4f RMS without the canceller, %.4f with it: %.1f dB less", echoOff,
              rmsOf(stretch), erle);
    }
    const double voice = test::toneAmplitude(mic, rate, 1000.0, at(talkFrom), at(talkTo) - at(talkFrom));
    // The microphone's drive (2, through tanh) leaves a 0.1 tone at about
    // 0.198.
    qInfo("near-end tone in double talk: %.4f of 0.198", voice);
    if (!realTime) {
        // Too slow to keep the player fed: the flow is what runs here. The
        // voice is in the take; a canceller that never held one echo path
        // keeps learning through the double talk and takes part of it.
        // It must then stand clearly above what the same measure finds
        // where no voice was (the phone's sound alone).
        const double without = test::toneAmplitude(mic, rate, 1000.0, at(off.from), at(off.to) - at(off.from));
        const double least = steady.isEmpty() ? std::max(4.0 * without, 0.198 * 0.1) : 0.198 * 0.5;
        QVERIFY2(voice > least && voice < 0.198 * 1.2,
                 qPrintable(QStringLiteral("%1 (%2 where no voice was)").arg(voice).arg(without)));
        return;
    }
    // A canceller that never held one echo path keeps learning through the
    // double talk and takes part of the voice with the echo: neither figure
    // says anything then (the known-echo test holds both on any machine).
    if (steady.isEmpty())
        QSKIP("the player could not be kept fed on this machine: the echo never held still");
    // A busy machine's late playback moves the room's echo during the double
    // talk, and the canceller re-learning it takes part of the voice (0.65 of
    // it seen with every core busy, 0.35 on a loaded two-core machine): the
    // voice must still clearly be there, well above what the same measure
    // finds where no voice was. The known-echo test holds the voice within
    // 20 % on any machine.
    const double without = test::toneAmplitude(mic, rate, 1000.0, at(off.from), at(off.to) - at(off.from));
    QVERIFY2(voice > std::max(4.0 * without, 0.198 * 0.25) && voice < 0.198 * 1.2,
             qPrintable(QStringLiteral("%1 (%2 where no voice was)").arg(voice).arg(without)));
    // What reaches the take is the canceller's output (a track taken before
    // it would keep the echo whole: 0 dB). On this room it takes 4-5.5 dB off
    // the echo on a quiet machine, leaving the rest just above the
    // microphone's noise gate, which would silence a quieter remainder; a
    // busy machine's late playback blurs the echo path and leaves 2.5-3 dB.
    // The firm figure, free of the room's timing, is
    // takeMicrophoneCancelsAKnownEcho's.
    QVERIFY2(best >= 1.5, qPrintable(QStringLiteral("%1 dB less echo").arg(best)));
}

// The same proof without the room's timing: the phone's sound goes through
// the controller as decoded audio (the canceller's reference), and the
// microphone hears exactly that sound 120 ms later at half the speakers'
// level, through the microphone's own chain with the controller's
// canceller, into the take's connection. Both are handed over together,
// paced by the clock, and the take clock counts the samples, so every
// stretch below lies at the same samples on every run and machine.
void ControllerPresenterTest::takeMicrophoneCancelsAKnownEcho()
{
    QSettings().setValue(QStringLiteral("Audio/echoCancellation"), true);
    VelmarinthApp app;
    EchoCanceller *echo = app.echoCanceller();
    QVERIFY(echo && echo->isActive());
    app.audioPlayer()->setVolume(1.0f);
    // The reference is what the speakers play: the phone's sound at the
    // player's level.
    const float speakers = 1.0f * AudioPlayer::kHeadroomGain;
    app.micCapture()->stop();

    qsizetype sent = 0;
    recording::SessionRecorder *recorder = app.sessionRecorder();
    recorder->setClock([&sent] { return qint64(sent * 1000 / kRate); });
    QVERIFY(!recorder->startRecording().isEmpty());
    app.connectMicToRecorder();
    MicCaptureIODevice microphone;
    microphone.setEchoCanceller(echo);
    QVERIFY(microphone.open(QIODevice::WriteOnly));
    connect(&microphone, &MicCaptureIODevice::audioReady, app.micCapture(), &MicCapture::audioReady);

    constexpr qsizetype kDelay = kRate * 120 / 1000;
    constexpr double kSeconds = 14.0;
    const QVector<float> far = test::speechLikeNoise(kRate, kSeconds, 41, 0.3f);
    // The presenter's 1 kHz tone over the phone from 11 s.
    const qsizetype talkFrom = 11 * kRate;
    const auto micAt = [&](qsizetype i) {
        float sample = i >= kDelay ? 0.5f * speakers * far[i - kDelay] : 0.0f;
        if (i >= talkFrom)
            sample += float(0.1 * std::sin(2 * M_PI * 1000.0 * double(i) / kRate));
        return sample;
    };
    // Off for the first 4 s (the echo as the take would have it), then on.
    echo->disable();
    const qsizetype enableAt = 4 * kRate;
    QElapsedTimer clock;
    clock.start();
    while (sent < far.size()) {
        QTest::qWait(5);
        qsizetype due = std::min<qsizetype>(far.size(), clock.elapsed() * kRate / 1000);
        if (sent < enableAt && due >= enableAt)
            due = enableAt;
        if (due <= sent)
            continue;
        QByteArray phone((due - sent) * 2 * qsizetype(sizeof(float)), Qt::Uninitialized);
        QByteArray heard((due - sent) * qsizetype(sizeof(float)), Qt::Uninitialized);
        auto *stereo = reinterpret_cast<float *>(phone.data());
        auto *mono = reinterpret_cast<float *>(heard.data());
        for (qsizetype i = sent; i < due; ++i) {
            stereo[2 * (i - sent)] = stereo[2 * (i - sent) + 1] = far[i];
            mono[i - sent] = micAt(i);
        }
        app.onAudioDecoded(phone, kRate, 2);
        const qsizetype before = sent;
        sent = due; // the take clock: the block ends now
        microphone.write(heard);
        if (before < enableAt && sent == enableAt) {
            echo->reset();
            echo->enable();
        }
    }
    const QString folder = recorder->sessionDir();
    recorder->stopRecording(true);
    QVERIFY(echo->pathMeasurements() > 0);

    QFile file(folder + QStringLiteral("/mic_audio.pcm"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<qint16> pcm = samples16(file.readAll());
    QCOMPARE(pcm.size(), far.size());
    QVector<float> mic(pcm.size());
    for (qsizetype i = 0; i < pcm.size(); ++i)
        mic[i] = pcm[i] / 32767.0f;
    const double echoOff = test::rms(mic, 1 * kRate, 3 * kRate);
    const double echoOn = test::rms(mic, 8 * kRate, 3 * kRate);
    const double erle = 20.0 * std::log10(echoOff / std::max(echoOn, 1e-6));
    qInfo("take microphone, known echo: %.4f RMS without the canceller, %.5f with it: %.1f dB less", echoOff, echoOn,
          erle);
    // Without the canceller the echo is there, at the drive's level of it.
    QVERIFY2(echoOff > 0.05, qPrintable(QString::number(echoOff)));
    // With it, what is left is at least 20 dB down (a track taken before
    // the canceller, or a reference out of step, keeps the echo whole).
    QVERIFY2(erle >= 20.0, qPrintable(QStringLiteral("%1 dB less echo").arg(erle)));
    // The presenter's voice stays through the double talk: the drive (2,
    // through tanh) leaves a 0.1 tone at about 0.198.
    const double voice = test::toneAmplitude(mic, kRate, 1000.0, talkFrom + kRate, 2 * kRate);
    qInfo("near-end tone in double talk: %.4f of 0.198", voice);
    QVERIFY2(voice > 0.198 * 0.8 && voice < 0.198 * 1.2, qPrintable(QString::number(voice)));
}

// The microphone ran before the take, and the GUI thread was busy for a
// second and a half just before the take began (a slow encoder start):
// what the sound server kept meanwhile is not the take's. The track is as
// long as the take, not a second and a half longer.
void ControllerPresenterTest::takeMicrophoneStartsWithTheTake()
{
    VelmarinthApp app;
    app.onPresenterClicked();
    QVERIFY(app.micCapture()->isRunning());
    QCOMPARE(app.micCapture()->format().sampleRate(), kRate);
    QTest::qWait(300);
    QThread::msleep(1500);
    recording::SessionRecorder *recorder = app.sessionRecorder();
    test::LogCapture lines;
    QVERIFY(!recorder->startRecording().isEmpty());
    app.onRecordingStarted();
    QTest::qWait(2500);
    const QString folder = recorder->sessionDir();
    const qint64 beforeStop = app.presenterElapsedMs();
    const qint64 written = QFileInfo(folder + QStringLiteral("/mic_audio.pcm")).size();
    recorder->stopRecording(true);
    app.onRecordingStopped();
    app.onPresenterClicked();
    // While the take ran the track never got ahead of the take time. Behind
    // it, it is only as late as the sound server's delivery: a loaded
    // machine hands over the microphone's blocks in late bursts.
    qInfo("microphone track %.3f s at %.3f s into the take", double(written) / 88200.0, beforeStop / 1000.0);
    QVERIFY2(written <= recording::mirrortake::micBytesAt(beforeStop + 100), qPrintable(QString::number(written)));
    QVERIFY2(written >= recording::mirrortake::micBytesAt(beforeStop - 1500), qPrintable(QString::number(written)));
    QVERIFY(lines.count(QStringLiteral("of microphone audio from before the take time")) > 0);
}

// Presenter mode on the microphone the user chose in the sidebar; a desktop
// take borrows it. After the take, the review page holds presenter mode:
// the microphone stays closed until the user is back on the console, where
// it records from the chosen microphone again. A take that could not start
// gives it back at once, on the chosen microphone too.
void ControllerPresenterTest::micComesBackOnTheChosenMicrophone()
{
    // init advertises the receiver: only in a network of its own.
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    const QString desk = QStringLiteral("desk_mic");
    QTemporaryDir sessions;
    QVERIFY(sessions.isValid());
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), sessions.path()}});
    // The take's folder as the capture leaves it: a recording, so that the
    // take opens for review.
    const QString take = sessions.filePath(QStringLiteral("20260402_090000"));
    QVERIFY(QDir().mkpath(take));
    QByteArray log;
    QCOMPARE(test::runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=30:d=2",
                               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-y",
                               take + QStringLiteral("/recording.mp4")},
                              &log, 120000),
             0);

    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    MainWindow *window = app.mainWindow();
    window->show();
    app.init();
    recording::DesktopRecordingController *desktop = app.desktopRecording();
    QVERIFY(desktop);
    test::QuietCaptureSource *source = nullptr;
    bool refuse = false;
    desktop->setSourceFactory([&](recording::CaptureMode, QObject *parent, std::function<void(const QString &)>) {
        source = new test::QuietCaptureSource(parent);
        source->dir = take;
        source->refuseStart = refuse;
        return source;
    });

    emit window->sidebar->micDeviceChanged(desk.toUtf8());
    emit window->controlPanel->presenterClicked();
    QVERIFY(app.isPresenterActive());
    QTRY_COMPARE_WITH_TIMEOUT(microphonesRecorded(*m_pulse), QStringList{desk}, 20000);

    // The console's record button: the take borrows the microphone.
    emit window->stageConsole->recordRequested(QStringLiteral("full"), true, true);
    QTRY_VERIFY_WITH_TIMEOUT(desktop->isRecording() && source, 30000);
    QVERIFY(!app.micCapture()->isRunning());
    desktop->requestStop();
    QTRY_COMPARE_WITH_TIMEOUT(window->currentPage(), MainWindow::StagePage, 30000);
    QVERIFY(app.isPresenterPausedForViewer());
    QVERIFY(!app.micCapture()->isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(microphonesRecorded(*m_pulse), QStringList{}, 20000);

    // Back on the console: the chosen microphone records again.
    window->showMainPage();
    QVERIFY(app.micCapture()->isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(microphonesRecorded(*m_pulse), QStringList{desk}, 20000);

    // A take whose capture cannot start hands the microphone straight back.
    refuse = true;
    source = nullptr;
    emit window->stageConsole->recordRequested(QStringLiteral("full"), true, true);
    QTRY_VERIFY_WITH_TIMEOUT(app.takeWarningBox(), 30000);
    QCOMPARE(qobject_cast<QMessageBox *>(app.takeWarningBox())->windowTitle(), QStringLiteral("Recording couldn’t start"));
    QVERIFY(app.micCapture()->isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(microphonesRecorded(*m_pulse), QStringList{desk}, 20000);
    app.takeWarningBox()->close();
    emit window->controlPanel->presenterClicked();
    app.shutdown();
}

// The console's camera bubble as a phone comes and goes: presenter mode on,
// the review page opened and left for the idle console (the bubble stays
// hidden there); a phone connecting brings it back. When the phone goes,
// it stays with presenter mode on; with presenter mode off a bubble shown
// for the camera test goes with the phone.
void ControllerPresenterTest::cameraBubbleFollowsThePresenterAsAPhoneComesAndGoes()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const test::TestClip clip = test::makeClip(dir.path(), QStringLiteral("phone"), 320, 640, 300, {}, 30);
    QVERIFY(!clip.path.isEmpty());
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    MainWindow *window = app.mainWindow();
    window->show();
    app.init();
    // Signed out: the sign-in check ends on the sign-in page first.
    QTRY_COMPARE_WITH_TIMEOUT(app.authManager()->state(), Auth::AuthState::SignedOut, 20000);
    CameraBubble *bubble = app.cameraBubble();
    emit window->controlPanel->presenterClicked();
    QTRY_VERIFY_WITH_TIMEOUT(bubble->isRunning(), 20000);
    window->showStage();
    window->showMainPage();
    QVERIFY(!window->mainPageLive);
    QVERIFY(bubble->isHidden());

    const auto connectPhone = [&](test::PhoneSender &phone) {
        return phone.start()
            && phone.call("connect", {{"port", app.controlPort()}, {"name", "Bubble iPhone"}}).value("connected").toBool()
            && phone.call("info").value("status").toInt() == 200
            && phone.call("pair_transient").value("status").toInt() == 200
            && phone.call("verify").value("encrypted").toBool()
            && phone.call("setup_session").value("status").toInt() == 200
            && phone.call("setup_streams", {{"stream_connection_id", 1357}}).value("status").toInt() == 200
            && phone.call("record").value("status").toInt() == 200
            && phone.call("stream", {{"clip", clip.path}, {"fps", 30}}).value("started").toBool()
            && QTest::qWaitFor([&] { return app.isIphoneConnected(); }, 30000);
    };
    test::PhoneSender phone;
    QVERIFY(connectPhone(phone));
    QVERIFY(bubble->isVisible());
    QCOMPARE(phone.call("teardown").value("status").toInt(), 200);
    QTRY_VERIFY_WITH_TIMEOUT(!app.isIphoneConnected(), 30000);
    QVERIFY(bubble->isVisible()); // presenter mode is still on
    phone.call("close");
    phone.stop();

    // Presenter mode off; the sidebar's camera test shows the bubble.
    emit window->controlPanel->presenterClicked();
    QVERIFY(!app.isPresenterActive());
    app.setCameraTestDuration(120000);
    test::PhoneSender again;
    QVERIFY(connectPhone(again));
    emit window->sidebar->testCameraClicked();
    QTRY_VERIFY_WITH_TIMEOUT(bubble->isVisible(), 20000);
    QCOMPARE(again.call("teardown").value("status").toInt(), 200);
    QTRY_VERIFY_WITH_TIMEOUT(!app.isIphoneConnected(), 30000);
    QVERIFY(bubble->isHidden());
    again.call("close");
    app.shutdown();
}

VELMARINTH_NETNS_TEST_MAIN(ControllerPresenterTest)
#include "tst_controller_presenter.moc"
