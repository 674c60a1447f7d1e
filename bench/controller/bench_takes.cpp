// Takes through the application controller, on a private Xvfb display:
// - the GUI thread's time for the stop of a take and for its end handler
//   (the mirror take: onStopClicked and onRecordingStopped; the desktop
//   take: requestStop, which runs stopCapture, and
//   onDesktopRecordingStopped), each beside the 16.7 ms of one 60 Hz frame;
// - from the end of the 3-2-1 countdown to the first picture written, for
//   a mirror take (a phone-sized picture in the frame holder) and for a
//   full-display desktop take.
// The end handlers and the countdown's end are timed by putting a timed call
// in place of the controller's own connection, so they run where they always
// run: on the GUI thread, from the component's signal.

#include "app/controller/VelmarinthApp.h"
#include "app/shell/Application.h"
#include "foundation/SettingsStore.h"
#include "media/FrameCapture.h"
#include "recording/capture/DesktopRecordingController.h"
#include "recording/capture/SessionRecorder.h"
#include "recording/capture/WgcDesktopCaptureSource.h"
#include "tests/support/TestEnv.h"
#include "tests/support/XvfbServer.h"
#include "tests/support/netns/NetworkLab.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <memory>

using namespace velmarinth;
using recording::CaptureMode;

namespace {

constexpr double kFrameBudgetMs = 1000.0 / 60.0;
// The first picture of a take against one frame interval of the take's own
// 30 frames per second.
constexpr double kTakeFrameMs = 1000.0 / 30.0;

void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type >= QtCriticalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

bool spinUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

void spin(int ms)
{
    spinUntil([] { return false; }, ms);
}

double msSince(const QElapsedTimer &timer) { return double(timer.nsecsElapsed()) / 1e6; }

struct Figures {
    double sum = 0;
    double worst = 0;
    int count = 0;
    void add(double ms)
    {
        sum += ms;
        worst = qMax(worst, ms);
        ++count;
    }
    double mean() const { return count ? sum / count : 0; }
};

void report(benchmark::State &state, const char *name, const Figures &figures, double frameMs = kFrameBudgetMs)
{
    state.counters[std::string(name) + "_ms"] = figures.mean();
    state.counters[std::string(name) + "_worst_ms"] = figures.worst;
    state.counters[std::string(name) + "_of_frame"] = figures.mean() / frameMs;
}

std::unique_ptr<VelmarinthApp> makeApp(qint64 *now)
{
    auto app = std::make_unique<VelmarinthApp>(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app->setClock([now] { return *now; });
    app->mainWindow()->show();
    app->init();
    return app;
}

// Starts `timer` when the countdown window has counted down, just before the
// desktop-recording controller hears of it (mirror and desktop takes alike).
void timeCountdownEnd(VelmarinthApp &app, QElapsedTimer *timer)
{
    QObject *countdown = app.countdownOverlay();
    recording::DesktopRecordingController *desktop = app.desktopRecording();
    QObject::disconnect(countdown, SIGNAL(finished()), desktop, SLOT(onCountdownFinished()));
    QObject::connect(app.countdownOverlay(), &CountdownOverlay::finished, desktop, [desktop, timer] {
        timer->start();
        QMetaObject::invokeMethod(desktop, "onCountdownFinished", Qt::DirectConnection);
    });
}

void BM_MirrorTakeStop(benchmark::State &state)
{
    qint64 now = 1000000;
    auto app = makeApp(&now);
    recording::SessionRecorder *recorder = app->sessionRecorder();
    if (!app->desktopRecording() || !app->countdownOverlay()) {
        state.SkipWithError("no countdown");
        return;
    }
    // The phone's picture, so that the first frame is a scaled phone screen.
    QImage phone(1170, 2532, QImage::Format_RGB32);
    phone.fill(QColor(0x60, 0x64, 0x68));
    app->frameCapture()->updateFrame(phone);
    QElapsedTimer sinceCountdownEnd;
    timeCountdownEnd(*app, &sinceCountdownEnd);
    Figures firstFrame;
    QObject::connect(recorder, &recording::SessionRecorder::firstFrameWritten, app.get(),
                     [&] { firstFrame.add(msSince(sinceCountdownEnd)); });
    Figures stopClick;
    Figures stopped;
    QObject::disconnect(recorder, &recording::SessionRecorder::recordingStopped, app.get(),
                        &VelmarinthApp::onRecordingStopped);
    QObject::connect(recorder, &recording::SessionRecorder::recordingStopped, app.get(), [&] {
        QElapsedTimer timer;
        timer.start();
        app->onRecordingStopped();
        stopped.add(msSince(timer));
    });
    for (auto _ : state) {
        now += 5000; // past the post-stop guard
        const int framesBefore = firstFrame.count;
        app->startOrStopIphoneRecording();
        if (!spinUntil([&] { return recorder->isRecording() && firstFrame.count > framesBefore; }, 30000)) {
            state.SkipWithError("the mirror take did not start");
            break;
        }
        spin(1500);
        QElapsedTimer timer;
        timer.start();
        app->onStopClicked();
        const double ms = msSince(timer);
        stopClick.add(ms);
        state.SetIterationTime(ms / 1000.0);
        if (!spinUntil([&] { return !recorder->isRecording() && !recorder->isFinishing(); }, 60000)) {
            state.SkipWithError("the mirror take did not finish");
            break;
        }
    }
    report(state, "countdown_end_to_first_frame", firstFrame, kTakeFrameMs);
    report(state, "onStopClicked", stopClick);
    report(state, "onRecordingStopped", stopped);
    app->shutdown();
}

void BM_DesktopTakeStop(benchmark::State &state)
{
    qint64 now = 1000000;
    auto app = makeApp(&now);
    recording::DesktopRecordingController *desktop = app->desktopRecording();
    if (!desktop) {
        state.SkipWithError("no desktop-recording controller");
        return;
    }
    const QString sessions = SettingsStore::instance().sessionsFolder();
    recording::WgcDesktopCaptureSource *source = nullptr;
    desktop->setSourceFactory([&](CaptureMode mode, QObject *parent, std::function<void(const QString &)> interrupted) {
        // The source the controller builds, kept at hand for its frame count.
        auto *x11 = new recording::WgcDesktopCaptureSource(parent);
        x11->setCaptureMode(mode);
        x11->setSessionsDir(sessions);
        x11->setInterruptionCallback(std::move(interrupted));
        x11->setCaptureSystemAudio(false);
        x11->setCaptureMicrophone(false);
        source = x11;
        return x11;
    });
    QElapsedTimer sinceCountdownEnd;
    timeCountdownEnd(*app, &sinceCountdownEnd);
    Figures firstFrame;
    Figures stopCapture;
    Figures stopped;
    QObject::disconnect(desktop, &recording::DesktopRecordingController::recordingStopped, app.get(),
                        &VelmarinthApp::onDesktopRecordingStopped);
    QObject::connect(desktop, &recording::DesktopRecordingController::recordingStopped, app.get(), [&] {
        QElapsedTimer timer;
        timer.start();
        app->onDesktopRecordingStopped();
        stopped.add(msSince(timer));
    });
    for (auto _ : state) {
        source = nullptr;
        const int stopsBefore = stopped.count;
        app->onConsoleRecordRequested(QStringLiteral("full"), false, false);
        if (!spinUntil([&] { return desktop->isRecording() && source; }, 30000)) {
            state.SkipWithError("the desktop take did not start");
            break;
        }
        if (!spinUntil([&] { return source->framesWritten() > 0; }, 30000)) {
            state.SkipWithError("no picture written");
            break;
        }
        firstFrame.add(msSince(sinceCountdownEnd));
        spin(1500);
        QElapsedTimer timer;
        timer.start();
        desktop->requestStop();
        const double ms = msSince(timer);
        stopCapture.add(ms);
        state.SetIterationTime(ms / 1000.0);
        if (!spinUntil([&] { return stopped.count > stopsBefore && !desktop->isFinishing(); }, 120000)) {
            state.SkipWithError("the desktop take did not finish");
            break;
        }
    }
    report(state, "countdown_end_to_first_frame", firstFrame, kTakeFrameMs);
    report(state, "requestStop", stopCapture);
    report(state, "onDesktopRecordingStopped", stopped);
    app->shutdown();
}

BENCHMARK(BM_MirrorTakeStop)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopTakeStop)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Before any thread exists: the receiver advertises itself only inside.
    test::NetworkLab::enterPrivateNetwork();
    qInstallMessageHandler(quietHandler);
    test::TestEnv::setUp();
    test::XvfbServer xvfb;
    if (!xvfb.start(QSize(1920, 1080))) {
        std::fprintf(stderr, "no private X server: %s\n", qPrintable(xvfb.error()));
        return 1;
    }
    qputenv("DISPLAY", xvfb.display().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    int rc = 0;
    {
        QApplication app(argc, argv);
        applyApplicationIdentity();
        SettingsStore::instance().save(
            {{QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            rc = 1;
        else
            benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    return rc;
}
