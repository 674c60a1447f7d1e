// The controller's costs on the main road:
// - GUI-thread work per decoded 1170x2532 frame with every consumer the
//   program has (onMirrorFrameReady, the live view's paint of the frame),
//   in the console's live layout and in Focus Mode with the live overlay
//   showing pins and ink, beside a bare QImage::scaled of the same frame to
//   the live picture's size and the 16.7 ms a frame may take at 60 fps
//   ("of_16.7ms" is the share of it);
// - latency from a unit leaving the receiver (read and decrypted) to its
//   frame reaching the live view, at 30 and 60 fps, median and 95th
//   percentile, with the scripted iPhone streaming over loopback;
// - the real program: process start to the first window mapped on an Xvfb
//   display, and its memory once init is done, each beside a bare Qt
//   widgets program showing an empty window.
//
// Everything that starts the receiver runs in a private network namespace
// (start-up advertises it with multicast DNS); where none can be made (not
// root), those benchmarks are skipped.

#include "airplay/AirPlayServer.h"
#include "app/controller/VelmarinthApp.h"
#include "foundation/AppPaths.h"
#include "app/shell/Application.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "gui/OverlayWidget.h"
#include "media/FrameCapture.h"
#include "media/VideoDecoder.h"
#include "media/VideoReceiver.h"
#include "media/VideoWidget.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/PhoneSender.h"
#include "tests/support/XvfbServer.h"
#include "tests/support/netns/NetworkLab.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMouseEvent>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

using namespace velmarinth;

namespace {

constexpr double kFrameBudgetMs = 1000.0 / 60.0;
std::unique_ptr<QTemporaryDir> g_dir;

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString makeClip(int width, int height, int fps, int frames)
{
    const QString path = g_dir->path() + QStringLiteral("/clip%1x%2_%3fps_%4.h264").arg(width).arg(height).arg(fps).arg(frames);
    if (QFile::exists(path))
        return path;
    QProcess p;
    p.start(AppPaths::ffmpegPath(),
            {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             QStringLiteral("testsrc2=size=%1x%2:rate=%3").arg(width).arg(height).arg(fps), "-frames:v",
             QString::number(frames), "-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g",
             QString::number(fps), "-b:v", "12M", "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries",
             "bt709", "-color_trc", "bt709", path});
    p.waitForFinished(-1);
    if (!QFile::exists(path))
        qFatal("could not make the clip with ffmpeg");
    return path;
}

// Decoded frames of a 1170x2532 clip, as the decoder hands them out.
const std::vector<media::MirrorFramePtr> &phoneFrames()
{
    static std::vector<media::MirrorFramePtr> frames;
    if (!frames.empty())
        return frames;
    media::VideoDecoder decoder;
    QObject::connect(&decoder, &media::VideoDecoder::mirrorFrameReady, &decoder,
                     [](const media::MirrorFramePtr &frame) { frames.push_back(frame); }, Qt::DirectConnection);
    for (const QByteArray &unit : test::receiverUnits(makeClip(1170, 2532, 60, 30)))
        decoder.decode(unit);
    if (frames.empty())
        qFatal("the clip did not decode");
    return frames;
}

// The size the live view shows a phone frame at in the 1440x860 window.
QSize liveViewPictureSize(const MainWindow &window, const QSize &frame)
{
    QRect r = window.liveVideoRect();
    if (r.isEmpty())
        return frame.scaled(QSize(1440, 860 - 60), Qt::KeepAspectRatio);
    return r.size();
}

// Counts the paints a widget gets (the frame path's real work happens in
// them: the frame is converted and scaled when the live view paints it).
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

void sendMouse(QWidget *w, QEvent::Type type, QPointF p, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
    QMouseEvent event(type, p, w->mapToGlobal(p), button, buttons, mods);
    QApplication::sendEvent(w, &event);
}

// The live overlay over the picture with 8 pins and 6 ink shapes that do not
// age while measured: the controller's own overlay, or one placed over the
// live view's picture where the controller has none.
OverlayWidget *showPinsAndInk(VelmarinthApp &app, VideoWidget *liveView)
{
    MainWindow *window = app.mainWindow();
    auto *overlay = window->contentArea ? window->contentArea->findChild<OverlayWidget *>() : nullptr;
    if (!overlay) {
        overlay = new OverlayWidget(window->contentArea);
        const QRect picture = liveView->videoRect();
        overlay->setGeometry(QRect(window->contentArea->mapFromGlobal(liveView->mapToGlobal(picture.topLeft())),
                                   picture.size()));
        overlay->show();
        overlay->raise();
        app.setLiveOverlay(overlay);
    }
    overlay->setClock([] { return 100.0; });
    overlay->setInteractive(true);
    const QSize size = overlay->size();
    overlay->setToolMode(QStringLiteral("pin"));
    for (int i = 0; i < 8; ++i)
        sendMouse(overlay, QEvent::MouseButtonPress,
                  QPointF(size.width() * (0.2 + 0.2 * (i % 4)), size.height() * (0.2 + 0.3 * (i / 4))));
    overlay->setToolMode(QString());
    for (int s = 0; s < 6; ++s) {
        const QPointF c(size.width() * (0.25 + 0.5 * (s % 2)), size.height() * (0.15 + 0.3 * (s / 2)));
        sendMouse(overlay, QEvent::MouseButtonPress, c, Qt::ShiftModifier);
        for (int k = 1; k <= 40; ++k) {
            const double a = 2 * M_PI * k / 42;
            sendMouse(overlay, QEvent::MouseMove, c + QPointF(40 * std::cos(a), 60 * std::sin(a)), Qt::ShiftModifier);
        }
        sendMouse(overlay, QEvent::MouseButtonRelease, c + QPointF(40, -2), Qt::ShiftModifier);
    }
    return overlay;
}

// The GUI thread's work for each decoded 1170x2532 frame as the program
// does it: the controller's routing (onMirrorFrameReady) and then the paint
// that the live view's update asks for, which converts and scales the frame
// (and paints whatever overlaps it: in Focus Mode the live overlay with its
// pins and ink). Argument: 0 the console's live layout, 1 Focus Mode.
// A run in which the live view was not painted for every frame did not
// measure the frame path and is reported as an error.
void BM_GuiThreadPerFrame(benchmark::State &state)
{
    const bool focus = state.range(0) != 0;
    const auto &frames = phoneFrames();
    VelmarinthApp app;
    MainWindow *window = app.mainWindow();
    window->resize(1440, 860);
    window->show();
    window->showMainPage();
    window->setMainPageLive(true);
    VideoWidget *liveView = window->videoWidget;
    app.onMirrorFrameReady(frames.front());
    QCoreApplication::processEvents();
    OverlayWidget *overlay = nullptr;
    if (focus) {
        window->setFocusModeAvailable(true);
        window->activateFocusModeAndEnable(FocusModeReason::Console);
        for (int i = 0; i < 20; ++i) // the mask and the frame settle
            QCoreApplication::processEvents();
        overlay = showPinsAndInk(app, liveView);
        QCoreApplication::processEvents();
    }
    if (!liveView || !liveView->isVisible() || liveView->videoRect().isEmpty()) {
        state.SkipWithError("the live view shows no picture");
        return;
    }
    if (focus && (!window->focusModeActive || !overlay || !overlay->isVisible() || overlay->pins().size() != 8
                  || overlay->ink().shapes().empty())) {
        state.SkipWithError("no Focus Mode with pins and ink");
        return;
    }
    PaintCounter livePaints, overlayPaints;
    liveView->installEventFilter(&livePaints);
    if (overlay)
        overlay->installEventFilter(&overlayPaints);
    std::size_t i = 0;
    for (auto _ : state) {
        app.onMirrorFrameReady(frames[i++ % frames.size()]);
        // The paint the frame's arrival asked for, now rather than at the
        // window's next update request.
        liveView->repaint();
    }
    const double n = double(state.iterations());
    if (livePaints.paints < state.iterations())
        state.SkipWithError("the live view was not painted for every frame");
    state.counters["ms/frame"] = benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["of_16.7ms"] = benchmark::Counter(n * kFrameBudgetMs / 1000.0,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["live_paints/frame"] = double(livePaints.paints) / n;
    state.counters["overlay_paints/frame"] = double(overlayPaints.paints) / n;
    state.counters["picture_w"] = liveView->videoRect().width();
    state.counters["picture_h"] = liveView->videoRect().height();
}
BENCHMARK(BM_GuiThreadPerFrame)->ArgName("focus")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_BareQImageScaled(benchmark::State &state)
{
    const auto &frames = phoneFrames();
    MainWindow window(false, nullptr);
    window.resize(1440, 860);
    const QSize target = liveViewPictureSize(window, frames.front()->size());
    std::size_t i = 0;
    for (auto _ : state) {
        const QImage scaled = frames[i++ % frames.size()]->image().scaled(target, Qt::KeepAspectRatio,
                                                                         Qt::SmoothTransformation);
        benchmark::DoNotOptimize(scaled.constBits());
    }
    state.counters["target_w"] = target.width();
    state.counters["target_h"] = target.height();
}
BENCHMARK(BM_BareQImageScaled)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// ---- latency from the receiver to the live view --------------------------------------

bool needsPrivateNetwork(benchmark::State &state)
{
    if (test::NetworkLab::isolated())
        return true;
    state.SkipWithError(qPrintable(test::NetworkLab::skipReason()));
    return false;
}

void BM_UnitToLiveView(benchmark::State &state)
{
    if (!needsPrivateNetwork(state))
        return;
    const int fps = int(state.range(0));
    const int frames = fps * 4;
    const QString clip = makeClip(1170, 2532, fps, frames);

    const VelmarinthApp::NetworkPorts ports = VelmarinthApp::NetworkPorts::anyOnLoopback();
    // The phone is never offered Focus Mode: the offer's modal question
    // would hold the event loop the measurement runs in.
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    std::vector<double> latenciesMs;
    for (auto _ : state) {
        VelmarinthApp app(ports);
        app.init();
        std::vector<qint64> arrival(std::size_t(frames) + 16, 0), shown(std::size_t(frames) + 16, 0);
        std::atomic<int> units {0};
        int shownCount = 0;
        QObject::connect(app.videoReceiver(), &media::VideoReceiver::nalDataReady, app.videoReceiver(),
                         [&](const QByteArray &, bool) {
                             const int n = units.fetch_add(1);
                             if (n < int(arrival.size()))
                                 arrival[std::size_t(n)] = nowNs();
                         },
                         Qt::DirectConnection);
        // The frame holder is fed right after the live view, in the same slot.
        QEventLoop streaming;
        QObject::connect(app.frameCapture(), &media::FrameCapture::frameUpdated, &app, [&] {
            if (shownCount < int(shown.size()))
                shown[std::size_t(shownCount)] = nowNs();
            if (++shownCount >= frames)
                streaming.quit();
        });
        // The window is up, so the live view paints while frames arrive.
        app.mainWindow()->resize(1440, 860);
        app.mainWindow()->show();

        test::PhoneSender phone;
        phone.start();
        phone.call("connect", {{"port", app.controlPort()}});
        phone.call("pair_transient");
        phone.call("verify");
        phone.call("setup_session");
        phone.call("setup_streams", {{"stream_connection_id", 1}});
        phone.call("record");
        phone.call("stream", {{"clip", clip}, {"fps", fps}});
        // A real event loop from here: nothing but the program's own work
        // stands between a queued frame and its delivery.
        QTimer::singleShot(60000, &streaming, &QEventLoop::quit);
        streaming.exec();
        phone.call("wait_stream", {{"timeout", 60}}, 90000);
        phone.call("teardown");
        phone.stop();
        const int n = std::min(units.load(), shownCount);
        if (units.load() != shownCount)
            state.SkipWithError("a unit did not become a frame");
        for (int i = 0; i < n; ++i)
            latenciesMs.push_back(double(shown[std::size_t(i)] - arrival[std::size_t(i)]) / 1e6);
    }
    std::sort(latenciesMs.begin(), latenciesMs.end());
    if (!latenciesMs.empty()) {
        state.counters["median_ms"] = latenciesMs[latenciesMs.size() / 2];
        state.counters["p95_ms"] = latenciesMs[std::min(latenciesMs.size() - 1, latenciesMs.size() * 95 / 100)];
        state.counters["frames"] = double(latenciesMs.size());
    }
}
BENCHMARK(BM_UnitToLiveView)->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- the real program --------------------------------------------------------------

// A benchmark of the real program runs in the private network on its own X
// server; false (the benchmark skipped) when either is missing.
bool startProgramStage(benchmark::State &state, test::XvfbServer &x)
{
    if (!needsPrivateNetwork(state))
        return false;
    if (!x.start(QSize(1920, 1080))) {
        state.SkipWithError("no Xvfb");
        return false;
    }
    return true;
}

QProcessEnvironment programEnvironment(const QString &root, const QString &display)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), root);
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root);
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QDir().mkpath(root + QStringLiteral("/data/Velmarinth/Velmarinth"));
    QFile settings(root + QStringLiteral("/data/Velmarinth/Velmarinth/settings.json"));
    if (settings.open(QIODevice::WriteOnly))
        settings.write(R"({"update_feed_url": "http://127.0.0.1:9/appcast.xml"})");
    return env;
}

// Milliseconds from starting `program` to the first top-level window mapped
// on the display; -1 on failure.
double msToFirstMappedWindow(const QString &display, const QString &program, const QStringList &args,
                             const QProcessEnvironment &env, QProcess *process)
{
    xcb_connection_t *c = xcb_connect(display.toLatin1().constData(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return -1;
    }
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);

    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::MergedChannels);
    const qint64 start = nowNs();
    process->start(program, args);
    double ms = -1;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000) {
        xcb_generic_event_t *e = xcb_poll_for_event(c);
        if (!e) {
            QThread::usleep(200);
            continue;
        }
        const bool mapped = (e->response_type & 0x7F) == XCB_MAP_NOTIFY;
        std::free(e);
        if (mapped) {
            ms = double(nowNs() - start) / 1e6;
            break;
        }
    }
    xcb_disconnect(c);
    return ms;
}

QString baselineProgram() { return QStringLiteral(VELMARINTH_BASELINE_WINDOW); }
QString velmarinthProgram() { return QStringLiteral(VELMARINTH_PROGRAM); }

void BM_StartToFirstWindow(benchmark::State &state, bool baseline)
{
    test::XvfbServer x;
    if (!startProgramStage(state, x))
        return;
    for (auto _ : state) {
        QTemporaryDir root;
        QProcess p;
        const double ms = msToFirstMappedWindow(x.display(), baseline ? baselineProgram() : velmarinthProgram(), {},
                                                programEnvironment(root.path(), x.display()), &p);
        state.SetIterationTime(ms / 1000.0);
        p.terminate();
        if (!p.waitForFinished(10000))
            p.kill();
        p.waitForFinished(3000);
        if (ms < 0) {
            state.SkipWithError("no window appeared");
            return;
        }
    }
}
BENCHMARK_CAPTURE(BM_StartToFirstWindow, velmarinth, false)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartToFirstWindow, bare_qt_window, true)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Resident, anonymous resident and proportional memory (KiB) of a process.
struct Memory {
    double rss = 0, anon = 0, pss = 0;
};
Memory memoryKiB(qint64 pid)
{
    Memory m;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                m.rss = line.mid(6).trimmed().split(' ').first().toDouble();
            if (line.startsWith("RssAnon:"))
                m.anon = line.mid(8).trimmed().split(' ').first().toDouble();
        }
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (rollup.open(QIODevice::ReadOnly))
        for (const QByteArray &line : rollup.readAll().split('\n'))
            if (line.startsWith("Pss:"))
                m.pss = line.mid(4).trimmed().split(' ').first().toDouble();
    return m;
}

void BM_IdleMemoryAfterInit(benchmark::State &state, bool baseline)
{
    test::XvfbServer x;
    if (!startProgramStage(state, x))
        return;
    Memory mem;
    for (auto _ : state) {
        QTemporaryDir root;
        QProcess p;
        p.setProcessEnvironment(programEnvironment(root.path(), x.display()));
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(baseline ? baselineProgram() : velmarinthProgram(), {});
        QByteArray out;
        const QByteArray ready = baseline ? QByteArray("window shown") : QByteArray("Velmarinth initialisation complete.");
        while (!out.contains(ready) && p.waitForReadyRead(20000))
            out += p.readAll();
        // Let the event loop settle (first paints, the refused update check).
        QThread::msleep(1500);
        mem = memoryKiB(p.processId());
        p.terminate();
        if (!p.waitForFinished(10000))
            p.kill();
        p.waitForFinished(3000);
    }
    state.counters["RSS_MiB"] = mem.rss / 1024.0;
    state.counters["anon_MiB"] = mem.anon / 1024.0;
    state.counters["PSS_MiB"] = mem.pss / 1024.0;
}
BENCHMARK_CAPTURE(BM_IdleMemoryAfterInit, velmarinth, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IdleMemoryAfterInit, bare_qt_window, true)->Iterations(1)->Unit(benchmark::kMillisecond);

void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(msg));
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread exists.
    test::NetworkLab::enterPrivateNetwork();
    qInstallMessageHandler(quietHandler);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("VELMARINTH_SOURCE_DIR"))
        qputenv("VELMARINTH_SOURCE_DIR", VELMARINTH_DEFAULT_SOURCE_DIR);
    test::TestEnv::setUp();
    QApplication app(argc, argv);
    applyApplicationIdentity();
    SettingsStore::instance().save({{QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});
    g_dir = std::make_unique<QTemporaryDir>();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_dir.reset();
    return 0;
}
