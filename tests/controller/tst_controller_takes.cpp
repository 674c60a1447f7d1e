// Takes through the application controller: the mirror take's record,
// pause and stop with the post-stop guard on an injected clock, the teardown
// that pauses a running take, the take clocks, the take telemetry's
// payloads, a desktop take from the console's "full" request, and the
// warning box of a take that stopped itself.

#include "analytics/AnalyticsManager.h"
#include "app/controller/VelmarinthApp.h"
#include "recording/capture/DesktopRecordingController.h"
#include "recording/capture/SessionRecorder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QMessageBox>
#include <QSignalSpy>

using namespace velmarinth;
using recording::CaptureMode;
using recording::DesktopCaptureSource;

namespace {

QJsonObject lastPayload(analytics::AnalyticsManager *manager, const QString &name)
{
    const auto events = manager->queuedEvents();
    for (auto it = events.crbegin(); it != events.crend(); ++it)
        if (it->eventName == name)
            return it->payload;
    return {};
}

// A capture source that runs without a display and reports a chosen time.
class TimedSource : public QObject, public DesktopCaptureSource {
    Q_OBJECT
public:
    explicit TimedSource(QObject *parent)
        : QObject(parent)
    {
    }
    void setFrameSink(recording::DesktopFrameSink) override {}
    bool start() override { return m_running = true; }
    void stop() override { m_running = false; }
    bool isRunning() const override { return m_running; }
    QSize frameSize() const override { return QSize(-1, -1); }
    void setExceptedWindowIds(const QList<quint64> &) override {}
    void refreshCaptureExceptions() override {}
    bool captureGeometry(double &, double &, double &, int &, int &) const override { return false; }
    bool capturesMicrophone() const override { return true; }
    bool canStartMicrophoneLate() const override { return false; }
    void startMicrophoneLate() override {}
    bool microphoneFailed() const override { return false; }
    void setMicMuted(bool) override {}
    float takeMicLevel() override { return 0; }
    bool isFinalizing() const override { return false; }
    void setFileReadyCallback(std::function<void()>) override {}
    void waitForFinalize() override {}
    QString sessionDir() const override { return {}; }
    void setPaused(bool) override {}
    bool providesRecordingTime() const override { return true; }
    qint64 recordingTimeMs() const override { return timeMs; }

    qint64 timeMs = -1;

private:
    bool m_running = false;
};

} // namespace

class ControllerTakesTest : public QObject {
    Q_OBJECT

private slots:
    void recordingEndedPayload_data();
    void recordingEndedPayload();
    void mirrorTakeGuardPauseAndTeardown();
    void desktopTakeFromTheConsole();
    void interruptedTakesShowAWarning();
};

void ControllerTakesTest::recordingEndedPayload_data()
{
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<qint64>("paused");
    QTest::addColumn<double>("duration");
    QTest::addColumn<int>("pausedSeconds"); // -1: no "paused_s"
    QTest::newRow("12360 ms rounds to 12.4") << qint64(12360) << qint64(0) << 12.4 << -1;
    QTest::newRow("12349 ms rounds to 12.3") << qint64(12349) << qint64(0) << 12.3 << -1;
    QTest::newRow("499 ms paused is not reported") << qint64(10499) << qint64(499) << 10.0 << -1;
    QTest::newRow("500 ms paused is one second") << qint64(10500) << qint64(500) << 10.0 << 1;
    QTest::newRow("1499 ms paused") << qint64(5000) << qint64(1499) << 3.5 << 1;
    QTest::newRow("1500 ms paused rounds up") << qint64(5000) << qint64(1500) << 3.5 << 2;
}

void ControllerTakesTest::recordingEndedPayload()
{
    QFETCH(qint64, elapsed);
    QFETCH(qint64, paused);
    QFETCH(double, duration);
    QFETCH(int, pausedSeconds);
    const QJsonObject payload = VelmarinthApp::recordingEndedPayload(QStringLiteral("desktop"), elapsed, paused, nullptr);
    QCOMPARE(payload.value(QLatin1String("source")).toString(), QStringLiteral("desktop"));
    QCOMPARE(payload.value(QLatin1String("duration_s")).toDouble(), duration);
    if (pausedSeconds < 0)
        QVERIFY(!payload.contains(QLatin1String("paused_s")));
    else
        QCOMPARE(payload.value(QLatin1String("paused_s")).toInt(), pausedSeconds);
    QVERIFY(!payload.contains(QLatin1String("reason")));
}

void ControllerTakesTest::mirrorTakeGuardPauseAndTeardown()
{
    test::LogCapture log;
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    qint64 now = 100000;
    app.setClock([&now] { return now; });
    app.init();
    recording::SessionRecorder *recorder = app.sessionRecorder();
    QVERIFY(recorder);
    QVERIFY(app.desktopRecording());
    QCOMPARE(app.presenterElapsedMs(), 0); // before the first take

    // Record: the shared countdown (none in this build: over at once), then
    // the recorder.
    QSignalSpy started(recorder, &recording::SessionRecorder::recordingStarted);
    app.startOrStopIphoneRecording();
    QVERIFY(recorder->isRecording());
    QCOMPARE(started.size(), 1);
    QVERIFY(app.mirrorTakeTelemetry().clock.isValid());

    // The take clock follows the monotonic clock and leaves pauses out.
    now += 4000;
    QCOMPARE(app.presenterElapsedMs(), 4000);
    app.onPauseClicked();
    QVERIFY(recorder->isPaused());
    now += 2500;
    QCOMPARE(app.presenterElapsedMs(), 4000);
    app.onPauseClicked(); // the same action resumes
    QVERIFY(!recorder->isPaused());
    now += 1000;
    QCOMPARE(app.presenterElapsedMs(), 5000);

    // The phone goes away: the take is paused, not ended.
    app.onTeardown();
    QVERIFY(recorder->isRecording());
    QVERIFY(recorder->isPaused());
    QVERIFY(log.count(QStringLiteral("auto-pausing the take")) > 0);
    app.onResumeClicked();
    QVERIFY(!recorder->isPaused());

    // Stop, then presses within and after the post-stop guard.
    QSignalSpy stopped(recorder, &recording::SessionRecorder::recordingStopped);
    app.onStopClicked();
    QTRY_VERIFY_WITH_TIMEOUT(stopped.size() == 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!recorder->isFinishing(), 60000);
    QVERIFY(!app.mirrorTakeTelemetry().clock.isValid());
    const QString firstFolder = recorder->sessionDir();
    QVERIFY(QFileInfo::exists(firstFolder + QStringLiteral("/recording.mp4")));

    now += 1000;
    app.startOrStopIphoneRecording();
    QVERIFY(!recorder->isRecording());
    QVERIFY(log.count(QStringLiteral("within the post-stop guard window")) > 0);
    now += 300;
    app.startOrStopIphoneRecording();
    QVERIFY(recorder->isRecording());
    QCOMPARE(started.size(), 2);
    QCOMPARE(app.presenterElapsedMs(), 0); // a new take, a new clock

    // Shutdown saves the running take before the program stops.
    app.shutdown();
    QVERIFY(!recorder->isRecording());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(recorder->sessionDir() + QStringLiteral("/session.json")), 10000);
    QVERIFY(recorder->sessionDir() != firstFolder);
}

void ControllerTakesTest::desktopTakeFromTheConsole()
{
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.mainWindow()->show();
    app.init();
    recording::DesktopRecordingController *desktop = app.desktopRecording();
    QVERIFY(desktop);
    TimedSource *source = nullptr;
    desktop->setSourceFactory([&source](CaptureMode, QObject *parent, std::function<void(const QString &)>) {
        source = new TimedSource(parent);
        return source;
    });
    analytics::AnalyticsManager *analytics = app.analytics();
    QCOMPARE(app.currentTakeElapsedMs(), 0); // between takes

    app.onConsoleRecordRequested(QStringLiteral("full"), true, true);
    QVERIFY(desktop->isRecording());
    QVERIFY(source);
    QVERIFY(app.desktopTakeOwnsMic());
    QTRY_VERIFY(!app.mainWindow()->isVisible()); // out of the picture
    QCOMPARE(lastPayload(analytics, QStringLiteral("recording_started")).value(QLatin1String("source")).toString(),
             QStringLiteral("desktop"));
    // A source without a time yet counts as 0, never as negative.
    QCOMPARE(app.currentTakeElapsedMs(), 0);
    source->timeMs = 2500;
    QCOMPARE(app.currentTakeElapsedMs(), 2500);

    // A second request while the take runs is ignored.
    app.onConsoleRecordRequested(QStringLiteral("region"), true, true);
    QCOMPARE(desktop->mode(), CaptureMode::FullDisplay);

    app.onStopClicked(); // no mirror take: the stop command ends the desktop take
    QVERIFY(!desktop->isRecording());
    QVERIFY(!app.desktopTakeOwnsMic());
    QVERIFY(app.mainWindow()->isVisible());
    QCOMPARE(lastPayload(analytics, QStringLiteral("recording_ended")).value(QLatin1String("source")).toString(),
             QStringLiteral("desktop"));
    QCOMPARE(app.currentTakeElapsedMs(), 0);

    // A phone that joined the take makes it a take of both.
    app.onConsoleRecordRequested(QStringLiteral("full"), false, true);
    desktop->requestStop();
    desktop->setIPhoneConnected(true);
    app.onConsoleRecordRequested(QStringLiteral("window"), false, true); // no selector: cancelled
    QVERIFY(!desktop->isRecording());
    app.onDesktopCaptureBegan(CaptureMode::FullDisplay);
    QCOMPARE(lastPayload(analytics, QStringLiteral("recording_started")).value(QLatin1String("source")).toString(),
             QStringLiteral("desktop_plus_iphone"));
    app.endRecordingTelemetry(false);
    analytics->setEnabled(false);
    analytics->setEnabled(true);
}

void ControllerTakesTest::interruptedTakesShowAWarning()
{
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.mainWindow()->show();
    app.init();
    recording::DesktopRecordingController *desktop = app.desktopRecording();
    std::function<void(const QString &)> interrupt;
    desktop->setSourceFactory([&interrupt](CaptureMode, QObject *parent, std::function<void(const QString &)> stop) {
        interrupt = std::move(stop);
        return new TimedSource(parent);
    });
    QSignalSpy stopped(desktop, &recording::DesktopRecordingController::recordingStopped);
    app.onConsoleRecordRequested(QStringLiteral("full"), true, true);
    QVERIFY(desktop->isRecording());
    const QString reason = QStringLiteral("Recording stopped: the disk holding /media/full/take is full.");
    interrupt(reason);
    QCOMPARE(stopped.size(), 1); // ended as a normal stop
    auto *box = qobject_cast<QMessageBox *>(app.takeWarningBox());
    QVERIFY(box);
    QCOMPARE(box->parentWidget(), app.mainWindow());
    QVERIFY(box->informativeText().contains(QStringLiteral("/media/full/take")));
    QVERIFY(box->width() >= 380);
    box->close();

    // The mirror recorder's own report reaches the same box.
    emit app.sessionRecorder()->recordingInterrupted(QStringLiteral("the disk holding /media/full/mirror is full"));
    box = qobject_cast<QMessageBox *>(app.takeWarningBox());
    QVERIFY(box);
    QVERIFY(box->informativeText().contains(QStringLiteral("/media/full/mirror")));
    box->close();
}

VELMARINTH_TEST_MAIN(ControllerTakesTest)
#include "tst_controller_takes.moc"
