// Takes through the application controller: the mirror take's record,
// pause and stop with the post-stop guard on an injected clock, the same
// driven by clicks on the floating toolbar where it shows, the teardown
// that pauses a running take, the take clocks, the take telemetry's
// payloads, the live recap following the mirror take's folder, a desktop
// take from the console's "full" request, the
// warning box of a take that stopped itself, and the takes a killed program
// left, finished after start-up without touching a take started meanwhile,
// with the partial files of the exports it was writing removed.

#include "analytics/AnalyticsManager.h"
#include "auth/AuthManager.h"
#include "app/controller/VelmarinthApp.h"
#include "recording/capture/DesktopRecordingController.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/FloatingToolbar.h"
#include "gui/FloatingWindow.h"
#include "gui/MainWindow.h"
#include "gui/stagekit/MessageBoxStyle.h"
#include "gui/WindowSelectOverlay.h"
#include "recording/archive/SessionArchive.h"
#include "recording/archive/SessionRecap.h"
#include "recording/capture/DesktopTakeFinalizer.h"
#include "recording/capture/SessionRecorder.h"
#include "tests/capture/MirrorTakeTestSupport.h"
#include "tests/controller/QuietCaptureSource.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QSettings>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSemaphore>
#include <QJsonObject>
#include <QMessageBox>
#include <QKeySequence>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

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

// Python's own json module reads the file and answers `expression` over the
// document `d`.
QByteArray python(const QString &path, const QString &expression)
{
    QByteArray output;
    const int code = test::runProcess(test::TestEnv::python(),
                                      {QStringLiteral("-c"),
                                       QStringLiteral("import json,sys\nd=json.load(open(sys.argv[1]))\nprint(%1)")
                                           .arg(expression),
                                       path},
                                      &output);
    return code == 0 ? output.trimmed() : QByteArray("python failed: ") + output;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Two seconds of H.264 picture, as a take's encoder leaves it.
bool writeVideo(const QString &path)
{
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ffmpeg.start(AppPaths::ffmpegPath(),
                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                  QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc=size=320x240:rate=30"),
                  QStringLiteral("-t"), QStringLiteral("2"), QStringLiteral("-c:v"), QStringLiteral("libx264"),
                  QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("file:") + path});
    return ffmpeg.waitForFinished(60000) && ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0;
}

// What a mirror take killed mid-way leaves: the video without sound and
// both sound tracks, no session.json.
bool makeKilledMirrorTake(const QString &folder, const QString &video)
{
    return QDir().mkpath(folder) && QFile::copy(video, folder + QStringLiteral("/_video_only.mp4"))
           && writeFile(folder + QStringLiteral("/_audio.pcm"), QByteArray(44100 * 8, '\0'))
           && writeFile(folder + QStringLiteral("/mic_audio.pcm"), QByteArray(48000 * 2, '\0'));
}

// What a desktop take killed mid-way leaves: its temporary video, the
// system sound and "_take.json".
bool makeKilledDesktopTake(const QString &folder, const QString &video)
{
    return QDir().mkpath(folder) && QFile::copy(video, folder + QStringLiteral("/_video_noaudio.mp4"))
           && writeFile(folder + QStringLiteral("/_system.pcm"), QByteArray(48000 * 4, '\0'))
           && recording::writeTakeInfo(folder, QStringLiteral("desktop_wgc_fulldisplay"),
                                       QDateTime::currentDateTimeUtc(), 320, 240);
}

// What the user sees of a widget: shown, faded in, inside its window and
// on top where it stands (the window's topmost widget at its centre is the
// widget or one of its children). Empty when all hold, else what failed.
QString notOnScreen(QWidget *widget)
{
    if (!widget)
        return QStringLiteral("no widget");
    QWidget *window = widget->window();
    for (QWidget *w = widget; w; w = w->parentWidget())
        if (w->isHidden())
            return QStringLiteral("%1 %2 hidden").arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
    for (QWidget *w = widget; w; w = w->parentWidget())
        if (auto *bar = qobject_cast<FloatingToolbar *>(w); bar && bar->opacity() < 0.95)
            return QStringLiteral("faded out (opacity %1)").arg(bar->opacity());
    const QRect inWindow(widget->mapTo(window, QPoint(0, 0)), widget->size());
    if (!window->rect().contains(inWindow))
        return QStringLiteral("outside the window");
    QWidget *top = window->childAt(inWindow.center());
    if (top != widget && !widget->isAncestorOf(top))
        return QStringLiteral("covered by %1").arg(top ? top->objectName() + QLatin1Char(' ') + top->metaObject()->className()
                                                   : QStringLiteral("nothing"));
    return {};
}

// A click where the user clicks: at the button's place, through the window,
// so that whatever is on top there receives it.
void clickWhereItIs(QWidget *button)
{
    QWidget *window = button->window();
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, button->mapTo(window, button->rect().center()));
}

} // namespace

class ControllerTakesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The phone these tests connect is never offered Focus Mode: no modal
        // offer waits for a click in the middle of a test.
        QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    }
    void recordingEndedPayload_data();
    void recordingEndedPayload();
    void mirrorTakeGuardPauseAndTeardown();
    void mirrorTakeFromTheToolbarButtons();
    void liveRecapFollowsTheMirrorTake();
    void desktopTakeFromTheConsole();
    void interruptedTakesShowAWarning();
    void killedTakesFinishedAfterStartUp();
    void stopChoicePillAndFinishingCard();
    void dialogButtonVariants();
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

    // Record: the shared 3-2-1 countdown, then the recorder.
    QSignalSpy started(recorder, &recording::SessionRecorder::recordingStarted);
    app.startOrStopIphoneRecording();
    QVERIFY(app.countdownOverlay()->isVisible());
    QVERIFY(!recorder->isRecording());
    QTRY_VERIFY_WITH_TIMEOUT(recorder->isRecording(), 20000);
    QVERIFY(!app.countdownOverlay()->isVisible());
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
    QTRY_VERIFY_WITH_TIMEOUT(recorder->isRecording(), 20000);
    QCOMPARE(started.size(), 2);
    QCOMPARE(app.presenterElapsedMs(), 0); // a new take, a new clock

    // Shutdown saves the running take before the program stops.
    app.shutdown();
    QVERIFY(!recorder->isRecording());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(recorder->sessionDir() + QStringLiteral("/session.json")), 10000);
    QVERIFY(recorder->sessionDir() != firstFolder);
}

// A mirror take driven from the floating toolbar as a user drives it:
// after the countdown the toolbar is on screen over the live picture with
// its pause and stop, clicks on them (at their place in the window) pause,
// resume and stop the take, the toolbar returns to idle with its record
// button, and that button starts the next take.
void ControllerTakesTest::mirrorTakeFromTheToolbarButtons()
{
    qint64 now = 100000; // outlives the app, whose shutdown still reads the clock
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.setClock([&now] { return now; });
    MainWindow *window = app.mainWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    app.init();
    // Signed out, so the sign-in page would come over the console once the
    // account check ends: it ends first, then the phone brings the console.
    QTRY_COMPARE_WITH_TIMEOUT(app.authManager()->state(), Auth::AuthState::SignedOut, 10000);
    app.onClientConnected(QStringLiteral("Toolbar iPhone"));
    QCOMPARE(window->currentPage(), MainWindow::MainPage);
    recording::SessionRecorder *recorder = app.sessionRecorder();
    FloatingToolbar *bar = window->floatingToolbar;
    QVERIFY(recorder && bar);
    auto *record = bar->findChild<QPushButton *>(QStringLiteral("recordButton"));
    auto *pause = bar->findChild<QPushButton *>(QStringLiteral("pauseButton"));
    auto *stop = bar->findChild<QPushButton *>(QStringLiteral("stopButton"));
    QVERIFY(record && pause && stop);

    // The idle console keeps the toolbar out of sight; the window's record
    // command starts the first take, and the countdown runs without it.
    QVERIFY(!bar->isVisible());
    app.startOrStopIphoneRecording();
    QVERIFY(app.countdownOverlay()->isVisible());
    QVERIFY(!bar->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(recorder->isRecording(), 20000);
    QTRY_COMPARE(notOnScreen(pause), QString());
    QCOMPARE(notOnScreen(stop), QString());
    QVERIFY(!record->isVisible());

    clickWhereItIs(pause);
    QVERIFY(recorder->isPaused());
    QCOMPARE(bar->recordingState(), 2);
    clickWhereItIs(pause); // now the resume button
    QVERIFY(!recorder->isPaused());
    QCOMPARE(bar->recordingState(), 1);

    QSignalSpy stopped(recorder, &recording::SessionRecorder::recordingStopped);
    clickWhereItIs(stop);
    QTRY_VERIFY_WITH_TIMEOUT(stopped.size() == 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!recorder->isFinishing(), 60000);
    QVERIFY(QFileInfo::exists(recorder->sessionDir() + QStringLiteral("/recording.mp4")));
    const QString firstFolder = recorder->sessionDir();
    // The sessions library lists the take once its session.json is there.
    const auto listed = [&app](const QString &folder) {
        for (const recording::SessionInfo &info : app.sessionArchive()->list())
            if (QFileInfo(info.dir).fileName() == QFileInfo(folder).fileName())
                return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(listed(firstFolder), 30000);
    // The take ran in the phone's Focus Mode: its stop asks between another
    // take and the review. Another take it is.
    QDialog *choice = nullptr;
    QTRY_VERIFY((choice = app.mainWindow()->findChild<QDialog *>(QStringLiteral("iphoneStopChoice")))
                && choice->isVisible());
    choice->findChild<QPushButton *>(QStringLiteral("stagePillQuiet"))->click();
    QVERIFY(!choice->isVisible());

    // Idle again, on screen, and its record button starts the next take.
    QCOMPARE(bar->recordingState(), 0);
    QCOMPARE(notOnScreen(record), QString());
    QVERIFY(!pause->isVisible());
    now += 1300; // past the guard after a stop
    QSignalSpy started(recorder, &recording::SessionRecorder::recordingStarted);
    clickWhereItIs(record);
    QVERIFY(app.countdownOverlay()->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(recorder->isRecording(), 20000);
    QCOMPARE(started.size(), 1);
    QVERIFY(recorder->sessionDir() != firstFolder);
    QTRY_COMPARE(notOnScreen(stop), QString());
    clickWhereItIs(stop);
    QTRY_VERIFY_WITH_TIMEOUT(stopped.size() == 2, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!recorder->isFinishing(), 60000);
    QCOMPARE(notOnScreen(record), QString());
}

// Live items made while a mirror take records land in the take's folder
// with its recap.json; before and after the take they go to recap folders
// of their own, and a teardown keeps the folder only while a take records.
void ControllerTakesTest::liveRecapFollowsTheMirrorTake()
{
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.init();
    recording::SessionRecorder *recorder = app.sessionRecorder();
    recording::SessionRecap *recap = app.liveRecap();
    QVERIFY(recorder);
    QVERIFY(recap);
    QImage frame(64, 48, QImage::Format_RGB32);
    frame.fill(Qt::darkCyan);

    // Before any take: a live pin opens a recap folder in the sessions folder.
    recap->addPin(1, frame, QPointF(0.5, 0.5));
    const QString before = recap->recapDir();
    QVERIFY(QFileInfo(before).fileName().startsWith(QLatin1String("recap_")));

    app.startOrStopIphoneRecording();
    QTRY_VERIFY_WITH_TIMEOUT(recorder->isRecording(), 20000); // after the countdown
    const QString take = QDir::cleanPath(recorder->sessionDir());
    QVERIFY(!take.isEmpty());
    QCOMPARE(recap->recapDir(), take);
    recap->addPin(2, frame, QPointF(0.25, 0.75));
    recap->addZoom(frame, QRectF(0.1, 0.2, 0.5, 0.5));
    QVERIFY(recap->waitForPendingWrites(30000)); // the pictures are written by a job
    QVERIFY(QFileInfo::exists(take + QStringLiteral("/pin_002.jpg")));
    QVERIFY(recap->items().last().path.startsWith(take + QLatin1Char('/')));

    // The phone goes away mid-take: the paused take keeps collecting.
    app.onTeardown();
    QVERIFY(recorder->isPaused());
    QCOMPARE(recap->recapDir(), take);
    app.onResumeClicked();

    QSignalSpy stopped(recorder, &recording::SessionRecorder::recordingStopped);
    app.onStopClicked();
    QTRY_VERIFY_WITH_TIMEOUT(stopped.size() == 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!recorder->isFinishing(), 60000);
    QCOMPARE(recap->recapDir(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(take + QStringLiteral("/session.json")), 10000);

    // The take's recap.json, as Python reads it: the item from before the
    // take by its own path, the take's items beside the manifest.
    const QString manifest = take + QStringLiteral("/recap.json");
    QCOMPARE(python(manifest, QStringLiteral("len(d['items'])")), QByteArray("3"));
    QCOMPARE(python(manifest, QStringLiteral("d['items'][0]['file']")),
             (before + QStringLiteral("/pin_001.jpg")).toUtf8());
    QCOMPARE(python(manifest, QStringLiteral("[i['file'] for i in d['items'][1:]]")),
             QByteArray("['pin_002.jpg', 'zoom_003.jpg']"));
    QCOMPARE(python(manifest, QStringLiteral("d['items'][1]['pinNumber'], d['items'][2]['type']")),
             QByteArray("2 zoom"));

    // After the take a live item opens a new recap folder, never the take's.
    recap->addAnnotation(frame);
    const QString after = recap->recapDir();
    QVERIFY(QFileInfo(after).fileName().startsWith(QLatin1String("recap_")));
    QVERIFY(after != take);
    QVERIFY(after != before);
    QCOMPARE(python(manifest, QStringLiteral("len(d['items'])")), QByteArray("3")); // take's manifest untouched

    // A teardown with no take recording lets go of the folder.
    app.onTeardown();
    QCOMPARE(recap->recapDir(), QString());
    app.shutdown();
}

void ControllerTakesTest::desktopTakeFromTheConsole()
{
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.mainWindow()->show();
    app.init();
    recording::DesktopRecordingController *desktop = app.desktopRecording();
    QVERIFY(desktop);
    test::QuietCaptureSource *source = nullptr;
    desktop->setSourceFactory([&source](CaptureMode, QObject *parent, std::function<void(const QString &)>) {
        source = new test::QuietCaptureSource(parent); // records the microphone, reports its take time
        source->microphone = true;
        source->providesTime = true;
        return source;
    });
    analytics::AnalyticsManager *analytics = app.analytics();
    QCOMPARE(app.currentTakeElapsedMs(), 0); // between takes

    // Through the real countdown, then the strip.
    app.onConsoleRecordRequested(QStringLiteral("full"), true, true);
    QVERIFY(app.countdownOverlay()->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(desktop->isRecording(), 20000);
    QVERIFY(source);
    QVERIFY(app.recordingStrip()->isVisible());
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
    QVERIFY(!app.recordingStrip()->isVisible());
    QVERIFY(!app.desktopTakeOwnsMic());
    QVERIFY(app.mainWindow()->isVisible());
    QCOMPARE(lastPayload(analytics, QStringLiteral("recording_ended")).value(QLatin1String("source")).toString(),
             QStringLiteral("desktop"));
    QCOMPARE(app.currentTakeElapsedMs(), 0);

    // A phone that joined the take makes it a take of both.
    app.onConsoleRecordRequested(QStringLiteral("full"), false, true);
    desktop->requestStop();
    desktop->setIPhoneConnected(true);
    // A window take waits on the window selector; Escape there cancels it.
    app.onConsoleRecordRequested(QStringLiteral("window"), false, true);
    QVERIFY(!desktop->isRecording());
    WindowSelectOverlay *selector = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *candidate = qobject_cast<WindowSelectOverlay *>(w); candidate && candidate->isVisible())
            selector = candidate;
    QVERIFY(selector);
    QTest::keyClick(selector, Qt::Key_Escape);
    QVERIFY(!selector->isVisible());
    QVERIFY(app.mainWindow()->isVisible());
    QVERIFY(!desktop->isCountingDown());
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
        auto *source = new test::QuietCaptureSource(parent);
        source->microphone = true;
        source->providesTime = true;
        return source;
    });
    QSignalSpy stopped(desktop, &recording::DesktopRecordingController::recordingStopped);
    app.onConsoleRecordRequested(QStringLiteral("full"), true, true);
    QTRY_VERIFY_WITH_TIMEOUT(desktop->isRecording(), 20000);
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

    // A mirror take that could not start (its sessions folder read-only or
    // gone) says so in a box of its own.
    emit app.sessionRecorder()->recordingFailedToStart(
        QStringLiteral("Velmarinth couldn’t create the take’s folder in /media/ro/sessions: Read-only file system."));
    box = qobject_cast<QMessageBox *>(app.takeWarningBox());
    QVERIFY(box);
    QCOMPARE(box->windowTitle(), QStringLiteral("Recording couldn’t start"));
    QCOMPARE(box->text(), QStringLiteral("Your recording wasn’t saved."));
    QVERIFY(box->informativeText().contains(QStringLiteral("/media/ro/sessions")));
    box->close();
}

// Takes of both kinds that a killed program left are finished on the pool
// after init and then play; folders that turn up while that runs (a take of
// this run: one really recording, and one of each kind that looks killed)
// are left as they are.
void ControllerTakesTest::killedTakesFinishedAfterStartUp()
{
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString video = scratch.filePath(QStringLiteral("clip.mp4"));
    QVERIFY(writeVideo(video));
    const QString root = QDir(SettingsStore::instance().sessionsFolder()).absolutePath();
    const QString killedMirror = root + QStringLiteral("/20260101_101010");
    const QString killedDesktop = root + QStringLiteral("/20260101_101011");
    const QString finishedTake = root + QStringLiteral("/20260101_101012");
    QVERIFY(makeKilledMirrorTake(killedMirror, video));
    QVERIFY(makeKilledDesktopTake(killedDesktop, video));
    QVERIFY(makeKilledDesktopTake(finishedTake, video));
    QVERIFY(writeFile(finishedTake + QStringLiteral("/session.json"), "{\"session_id\": \"kept\"}"));
    // Partial files of exports the killed program was writing, in a killed
    // take and in a finished one.
    const QStringList killedExports {killedMirror + QStringLiteral("/.recording_edited.aB3xZ9.part.mp4"),
                                     finishedTake + QStringLiteral("/.Velmarinth_recap_1.Qw12er.part.pptx")};
    for (const QString &partial : killedExports) {
        QVERIFY(writeFile(partial, "half an export"));
        QFile file(partial);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-600), QFileDevice::FileModificationTime));
    }

    test::LogCapture log;
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    QSemaphore listed;
    QSemaphore proceed;
    app.setTakeRecoveryGate([&] {
        listed.release();
        proceed.acquire();
    });
    QSignalSpy recovered(&app, &VelmarinthApp::interruptedTakesRecovered);
    app.init();

    // The recovery has listed its folders; takes start meanwhile.
    QVERIFY(listed.tryAcquire(1, 30000));
    const QString laterMirror = root + QStringLiteral("/20260101_101013");
    const QString laterDesktop = root + QStringLiteral("/20260101_101014");
    QVERIFY(makeKilledMirrorTake(laterMirror, video));
    QVERIFY(makeKilledDesktopTake(laterDesktop, video));
    // An export of this run is already writing beside the killed ones.
    const QString runningExport = killedMirror + QStringLiteral("/.recording_edited.run123.part.mp4");
    QVERIFY(writeFile(runningExport, "an export of this run"));
    recording::SessionRecorder *recorder = app.sessionRecorder();
    app.startOrStopIphoneRecording();
    QTRY_VERIFY_WITH_TIMEOUT(recorder->isRecording(), 20000);
    const QString running = recorder->sessionDir();
    // Its files are there, as a killed take's would be.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(running + QStringLiteral("/mic_audio.pcm")).exists(), 10000);
    proceed.release();

    QTRY_VERIFY_WITH_TIMEOUT(recovered.size() == 1, 120000);
    QCOMPARE(recovered.at(0).at(0).toStringList(), (QStringList{killedMirror, killedDesktop}));
    for (const QString &folder : {killedMirror, killedDesktop}) {
        QVERIFY2(QFileInfo::exists(folder + QStringLiteral("/session.json")), qPrintable(folder));
        const test::capture::MediaInfo media = test::capture::probeMedia(folder + QStringLiteral("/recording.mp4"));
        QVERIFY2(media.ok, qPrintable(media.raw));
        QCOMPARE(media.videoStreams, 1);
        QCOMPARE(media.audioStreams, 1);
        QVERIFY2(qAbs(media.videoDuration - 2.0) < 0.2, qPrintable(QString::number(media.videoDuration)));
    }
    QVERIFY(log.count(QStringLiteral("Finished an interrupted take:")) == 2);
    // The killed exports' partial files are gone; the running export's stays.
    for (const QString &partial : killedExports)
        QVERIFY2(!QFileInfo::exists(partial), qPrintable(partial));
    QVERIFY(QFileInfo::exists(runningExport));
    QCOMPARE(log.count(QStringLiteral("Removed the partial file of an interrupted export:")), 2);
    // Later folders and the finished take are as they were.
    for (const QString &folder : {laterMirror, laterDesktop, running}) {
        QVERIFY2(!QFileInfo::exists(folder + QStringLiteral("/session.json")), qPrintable(folder));
        QVERIFY2(!QFileInfo::exists(folder + QStringLiteral("/recording.mp4")), qPrintable(folder));
    }
    QVERIFY(QFileInfo::exists(laterMirror + QStringLiteral("/_video_only.mp4")));
    QVERIFY(QFileInfo::exists(laterDesktop + QStringLiteral("/_video_noaudio.mp4")));
    QVERIFY(!QFileInfo::exists(finishedTake + QStringLiteral("/recording.mp4")));

    // The running take was not disturbed: it records on and is saved.
    QVERIFY(recorder->isRecording());
    QSignalSpy stopped(recorder, &recording::SessionRecorder::recordingStopped);
    app.onStopClicked();
    QTRY_VERIFY_WITH_TIMEOUT(stopped.size() == 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(running + QStringLiteral("/session.json")), 60000);
    app.shutdown();
    for (const QString &folder : {killedMirror, killedDesktop, finishedTake, laterMirror, laterDesktop, running})
        QDir(folder).removeRecursively();
}

namespace {

QDialog *openStopChoice()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<QDialog *>(w);
            dialog && dialog->isVisible() && dialog->objectName() == QLatin1String("iphoneStopChoice"))
            return dialog;
    return nullptr;
}

int visiblePills()
{
    int count = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->objectName() == QLatin1String("recordAgainPill"))
            ++count;
    return count;
}

} // namespace

// After a mirror take: "Keep mirroring" gives the record-again pill, once
// however often it is chosen; the pill never takes focus and its ✕ hides it;
// "Disconnect & review" hides it too. The finishing card exists once: a
// second request raises it, and closing it twice is harmless.
void ControllerTakesTest::stopChoicePillAndFinishingCard()
{
    test::LogCapture log;
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.mainWindow()->show();
    app.init();
    QWidget *active = QApplication::activeWindow();

    for (int take = 0; take < 2; ++take) {
        app.showIphoneStopChoice(QStringLiteral("/sessions/2026010%1").arg(take));
        QDialog *choice = openStopChoice();
        QVERIFY(choice);
        QVERIFY(choice->isModal());
        QCOMPARE(choice->parentWidget(), app.mainWindow());
        auto *keep = choice->findChild<QPushButton *>(QStringLiteral("stagePillQuiet"));
        QVERIFY(keep);
        auto *review = choice->findChild<QPushButton *>(QStringLiteral("stagePillPrimary"));
        QVERIFY(review && review->isDefault());
        // The ampersand is shown, not taken as a shortcut mark.
        QVERIFY(QKeySequence::mnemonic(review->text()).isEmpty());
        QCOMPARE(QString(review->text()).replace(QStringLiteral("&&"), QStringLiteral("&")),
                 QStringLiteral("Disconnect & review"));
        keep->click();
        QTRY_VERIFY(!openStopChoice());
    }
    QCOMPARE(visiblePills(), 1);
    QWidget *pill = app.recordAgainPill();
    QVERIFY(pill && pill->isVisible());
    QVERIFY(!pill->parentWidget());
    QVERIFY(pill->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    QVERIFY(pill->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QCOMPARE(QApplication::activeWindow(), active);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QCOMPARE(pill->geometry().bottom(), area.bottom() - 48);
    QCOMPARE(log.count(QStringLiteral("Record again pill: shown.")), 1);

    pill->findChild<QPushButton *>(QStringLiteral("recordAgainDismiss"))->click();
    QVERIFY(!app.recordAgainPill());
    QTRY_COMPARE(visiblePills(), 0);

    // Disconnect & review: no pill is left behind.
    app.showRecordAgainPill();
    QVERIFY(app.recordAgainPill());
    app.showIphoneStopChoice(QStringLiteral("/sessions/20260103"));
    openStopChoice()->findChild<QPushButton *>(QStringLiteral("stagePillPrimary"))->click();
    QVERIFY(!app.recordAgainPill());
    QVERIFY(log.count(QStringLiteral("iPhone stop choice: DISCONNECT & review")) == 1);

    // The finishing card: once, raised on a second request.
    app.showRecordingFinishingCard();
    QPointer<QDialog> card = app.recordingFinishingCard();
    QVERIFY(card && card->isVisible());
    QVERIFY(!card->isModal());
    QCOMPARE(card->windowTitle(), QStringLiteral("Saving your recording"));
    app.showRecordingFinishingCard();
    QCOMPARE(app.recordingFinishingCard(), card.data());
    QCOMPARE(log.count(QStringLiteral("\"Finishing your recording\u2026\" shown")), 1);
    app.closeRecordingFinishingCard();
    QTRY_VERIFY(!card);
    app.closeRecordingFinishingCard();
    QVERIFY(!app.recordingFinishingCard());

    // Without a compositing manager the pill shows only its two buttons.
    setCompositorPresentForTests(0);
    app.showRecordAgainPill();
    QWidget *bare = app.recordAgainPill();
    const QRect again = bare->findChild<QPushButton *>(QStringLiteral("recordAgainBtn"))->geometry();
    QVERIFY(bare->mask().contains(again.center()));
    QVERIFY(!bare->mask().contains(QPoint(again.right() + 3, again.center().y()))); // the gap between the buttons
    app.hideRecordAgainPill();
    setCompositorPresentForTests(-1);
}

void ControllerTakesTest::dialogButtonVariants()
{
    const QString primary = dialogButtonStyle(QStringLiteral("QPushButton#a"), 0);
    QVERIFY(primary.startsWith(QStringLiteral("QPushButton#a {  background-color: #7C6CF5;  color: #FFFFFF;")));
    QVERIFY(primary.contains(QStringLiteral("QPushButton#a:hover { background-color: #8B7BFF; }")));
    QVERIFY(primary.contains(QStringLiteral("QPushButton#a:focus { border: 2px solid #7C6CF5; padding: 0px 15px; }")));
    QVERIFY(primary.contains(QStringLiteral("QPushButton#a:disabled { color: #9A9EA8; background-color: #1D1F27; }")));
    QVERIFY(dialogButtonStyle(QStringLiteral("X"), 1).contains(QStringLiteral("background-color: #F0414B;")));
    QVERIFY(dialogButtonStyle(QStringLiteral("X"), 2).contains(QStringLiteral("border: 1px solid #2A2C34;")));
    // Another variant: the colours are empty, the rest stays.
    const QString none = dialogButtonStyle(QStringLiteral("X"), 3);
    QVERIFY(none.startsWith(QStringLiteral("X {  background-color: ;  color: ;  border: 1px solid ;  border-radius: 18px;")));
    QVERIFY(none.contains(QStringLiteral("X:hover { background-color: ; }")));
    QVERIFY(!none.contains(QLatin1Char('%')));
}

VELMARINTH_TEST_MAIN(ControllerTakesTest)
#include "tst_controller_takes.moc"
