// A 1080p30 mirror take with the camera bubble on, as the GUI thread pays
// for each recorded frame:
// - BM_TakeFrameGuiThread: the recorder's frame tick (grabFrame) timed on the
//   GUI thread, ticks paced at 33 ms like the frame timer's. Every tick has a
//   new phone picture as the software decoder leaves it (1170 x 2532 YUV
//   4:2:0 kept in the frame, turned into pixels by whoever asks), the camera
//   circle is composed into the frame as presenter mode installs it, and the
//   take encodes on the video device path. Counters: mean and p99 per tick,
//   "ratio_to_33ms" (the share of the frame pacing the GUI thread spends),
//   "ratio_to_bare_drawImage" (against BM_BareDrawImage below) and
//   "frames_composed_ratio" (frames the camera compositor painted per tick:
//   whether the take kept up).
// - BM_BareDrawImage, the baseline: one QPainter::drawImage of the same
//   1920 x 1080 frame onto a 1920 x 1080 canvas.
//
// --cores=N (default 2) pins the process to the first N CPUs.

#include "app/controller/VelmarinthApp.h"
#include "bench/support/BenchCores.h"
#include "bench/support/DecodedPictures.h"
#include "bench/support/TestFrames.h"
#include "foundation/AppPaths.h"
#include "media/DecodedPicture.h"
#include "media/FrameCapture.h"
#include "media/MirrorFrame.h"
#include "recording/capture/MirrorTakeMath.h"
#include "recording/capture/SessionRecorder.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

using namespace velmarinth;

namespace {

constexpr int kPhoneWidth = 1170;
constexpr int kPhoneHeight = 2532;
constexpr int kDistinct = 30;
constexpr int kTicks = 300; // 10 s of take

double g_bareDrawImageMs = 0.0;

// testsrc2 frames as the software decoder keeps them.
const std::vector<std::shared_ptr<const media::MirrorFramePicture>> &decodedPictures()
{
    static const std::vector<std::shared_ptr<const media::MirrorFramePicture>> all =
        bench::decodedTestsrcPictures(kPhoneWidth, kPhoneHeight, kDistinct);
    return all;
}

// The bubble (140 px) near the lower right of a 1200 x 800 console with a
// portrait phone picture, as a presenter usually places it.
VelmarinthApp::CameraCompositeSnapshot cameraSnapshot()
{
    QImage camera(640, 480, QImage::Format_RGB32);
    for (int y = 0; y < camera.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(camera.scanLine(y));
        for (int x = 0; x < camera.width(); ++x)
            line[x] = qRgb((x * 3) & 255, (y * 2) & 255, (x ^ y) & 255);
    }
    VelmarinthApp::CameraCompositeSnapshot s;
    s.camera = camera;
    s.reference = QRect(380, 20, 440, 760);
    s.bubble = QRect(640, 600, 140, 140);
    s.diameter = 140;
    s.mirrorSize = QSize(kPhoneWidth, kPhoneHeight);
    return s;
}

void BM_TakeFrameGuiThread(benchmark::State &state)
{
    qunsetenv("VELMARINTH_RECORD_CPU");
    const auto &pictures = decodedPictures();
    QTemporaryDir dir;
    media::FrameCapture frames;
    frames.updateMirrorFrame(media::MirrorFrame::fromPicture(QSize(kPhoneWidth, kPhoneHeight), pictures.front()));
    recording::SessionRecorder recorder(dir.path());
    recorder.setFrameCapture(&frames);
    const VelmarinthApp::CameraCompositeSnapshot camera = cameraSnapshot();
    auto composed = std::make_shared<std::atomic<int>>(0);
    // As presenter mode installs it: a snapshot taken at the tick, painted
    // into the recorded frame.
    recorder.setCameraCompositor([camera, composed]() -> recording::SessionRecorder::FramePainter {
        VelmarinthApp::CameraCompositeSnapshot snapshot = camera;
        return [snapshot, composed](QImage &frame) {
            VelmarinthApp::paintCameraComposite(frame, snapshot);
            composed->fetch_add(1);
        };
    });
    qint64 now = 1000000;
    qint64 tick = 0;
    recorder.setClock([&] { return now; });
    if (recorder.startRecording().isEmpty()) {
        state.SkipWithError("the take did not start");
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        ++tick;
        // The decoder's next picture, then the frame timer's tick at the
        // start of the next slot.
        frames.updateMirrorFrame(media::MirrorFrame::fromPicture(QSize(kPhoneWidth, kPhoneHeight),
                                                                 pictures[size_t(tick % kDistinct)]));
        now = 1000000 + (tick * 1000 + 29) / 30;
        QElapsedTimer t;
        t.start();
        recorder.grabFrame();
        const double seconds = double(t.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1000.0);
        const int rest = 33 - int(seconds * 1000.0);
        if (rest > 0)
            QThread::msleep(rest);
        QCoreApplication::processEvents();
    }
    recorder.stopRecording(true);
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms)
        sum += v;
    const double mean = sum / double(ms.size());
    state.counters["mean_ms"] = mean;
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
    state.counters["ratio_to_33ms"] = mean / 33.0;
    if (g_bareDrawImageMs > 0)
        state.counters["ratio_to_bare_drawImage"] = mean / g_bareDrawImageMs;
    state.counters["frames_composed_ratio"] = double(composed->load()) / double(ms.size());
}

void BM_BareDrawImage(benchmark::State &state)
{
    const QImage picture = bench::testsrcFrames(recording::mirrortake::kCanvasWidth,
                                                recording::mirrortake::kCanvasHeight, 1)
                               .front();
    QImage canvas(recording::mirrortake::kCanvasWidth, recording::mirrortake::kCanvasHeight, QImage::Format_RGB32);
    canvas.fill(Qt::black);
    QElapsedTimer t;
    t.start();
    qint64 n = 0;
    for (auto _ : state) {
        QPainter painter(&canvas);
        painter.drawImage(0, 0, picture);
        ++n;
    }
    g_bareDrawImageMs = double(t.nsecsElapsed()) / 1e6 / double(std::max<qint64>(1, n));
    state.counters["ratio_to_33ms"] = g_bareDrawImageMs / 33.0;
}

} // namespace

// The baseline first: the take's ratio is taken against it.
BENCHMARK(BM_BareDrawImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakeFrameGuiThread)->UseManualTime()->Iterations(kTicks)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    std::vector<char *> rest;
    const int cores = bench::takeCoresArgument(argc, argv, rest, 2);
    int restCount = int(rest.size());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\nvelmarinth.*=false\ndefault.warning=true"));
    av_log_set_level(AV_LOG_ERROR);
    benchmark::Initialize(&restCount, rest.data());
    benchmark::AddCustomContext("cores", std::to_string(cores));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
