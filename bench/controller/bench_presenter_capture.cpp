// Presenter mode's per-frame and per-gesture costs on the GUI thread:
// - the camera composite painted into one 1920 x 1080 recorded frame,
//   against its baseline, a bare QPainter::drawImage of the same, already
//   scaled camera picture clipped to the same circle, and against the
//   recorder's 33 ms frame pacing (counter "of_33ms");
// - one recap capture of a live pin, the phone's picture as the software
//   decoder leaves it (1170 x 2532 YUV 4:2:0, turned into pixels by whoever
//   asks), against one 60 Hz frame, 16.7 ms (counter "of_16_7ms") and
//   against the baseline BM_MemcpyPhoneFrame, one memcpy of the same
//   frame's RGB32 bytes into reused memory (counter "of_memcpy"):
//   BM_RecapCaptureInLine is what the GUI thread paid when the capture made
//   its still in line (the frame's pixels, the overlay burned in, the item
//   added); BM_RecapCaptureGuiThread is what it pays now (taking the
//   picture and the overlay's marks, and adding the finished still when its
//   job hands it back), the still made by a job meanwhile;
//   BM_RecapCaptureWritten waits for each capture's files as well.

#include "app/controller/VelmarinthApp.h"
#include "bench/support/DecodedPictures.h"
#include "gui/LiveOverlayCaptureInterface.h"
#include "media/FrameCapture.h"
#include "media/MirrorFrame.h"
#include "recording/archive/SessionRecap.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QPainter>
#include <QPainterPath>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace velmarinth;

namespace {

QImage cameraPicture()
{
    QImage image(640, 480, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgb((x * 3) & 255, (y * 2) & 255, (x ^ y) & 255);
    }
    return image;
}

// The bubble (140 px) near the lower right of a 1200 x 800 console with a
// portrait phone picture, as a presenter usually places it.
VelmarinthApp::CameraCompositeSnapshot snapshot()
{
    VelmarinthApp::CameraCompositeSnapshot s;
    s.camera = cameraPicture();
    s.reference = QRect(380, 20, 440, 760);
    s.bubble = QRect(640, 600, 140, 140);
    s.diameter = 140;
    s.mirrorSize = QSize(1170, 2532);
    return s;
}

void BM_CameraComposite(benchmark::State &state)
{
    const VelmarinthApp::CameraCompositeSnapshot s = snapshot();
    QImage frame(1920, 1080, QImage::Format_RGB888);
    frame.fill(Qt::black);
    for (auto _ : state)
        VelmarinthApp::paintCameraComposite(frame, s);
    state.counters["of_33ms"] = benchmark::Counter(double(state.iterations()) * 0.0333,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CameraComposite)->Unit(benchmark::kMillisecond);

// The same circle at the same place, the picture scaled once beforehand.
void BM_BareCircleDrawImage(benchmark::State &state)
{
    const QImage scaled = cameraPicture().scaled(304, 304, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QImage frame(1920, 1080, QImage::Format_RGB888);
    frame.fill(Qt::black);
    const QPointF centre(1250, 880);
    for (auto _ : state) {
        QPainter painter(&frame);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath circle;
        circle.addEllipse(centre, 152, 152);
        painter.setClipPath(circle);
        painter.drawImage(QPointF(centre.x() - scaled.width() / 2.0, centre.y() - scaled.height() / 2.0), scaled);
    }
    state.counters["of_33ms"] = benchmark::Counter(double(state.iterations()) * 0.0333,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareCircleDrawImage)->Unit(benchmark::kMillisecond);

// Pins and a stroke, as the live overlay burns them in.
void paintMarks(QImage &frame)
{
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(255, 82, 82), 12));
    painter.drawLine(QPointF(200, 600), QPointF(900, 1400));
    painter.setBrush(QColor(255, 82, 82));
    for (int i = 0; i < 5; ++i)
        painter.drawEllipse(QPointF(150 + i * 180, 300 + i * 240), 36, 36);
}

class BenchOverlay : public LiveOverlayCaptureInterface {
public:
    void composeOnto(QImage &frame) override { paintMarks(frame); }
    std::function<void(QImage &)> burnPainter() override { return paintMarks; }
    bool isZoomed() const override { return false; }
    float zoomLevel() const override { return 1.0f; }
    QPointF zoomCenter() const override { return {}; }
    QRectF newestInkShapeBounds() const override { return {}; }
    QSize overlaySize() const override { return {440, 760}; }
};

constexpr int kPhoneWidth = 1170;
constexpr int kPhoneHeight = 2532;
constexpr int kDistinct = 8;
constexpr int kCaptures = 20;

double g_memcpyMs = 0.0;

const std::vector<std::shared_ptr<const media::MirrorFramePicture>> &phonePictures()
{
    static const std::vector<std::shared_ptr<const media::MirrorFramePicture>> all =
        bench::decodedTestsrcPictures(kPhoneWidth, kPhoneHeight, kDistinct);
    return all;
}

// A new phone picture, as each decoded frame is.
void showNextPicture(media::FrameCapture &frames, int i)
{
    frames.updateMirrorFrame(media::MirrorFrame::fromPicture(QSize(kPhoneWidth, kPhoneHeight),
                                                             phonePictures()[size_t(i) % phonePictures().size()]));
}

void setCounters(benchmark::State &state, double meanMs)
{
    state.counters["of_16_7ms"] = meanMs / 16.7;
    if (g_memcpyMs > 0)
        state.counters["of_memcpy"] = meanMs / g_memcpyMs;
}

// The baseline: one phone frame's RGB32 bytes copied into memory reused
// from the last copy.
void BM_MemcpyPhoneFrame(benchmark::State &state)
{
    const size_t bytes = size_t(kPhoneWidth) * kPhoneHeight * 4;
    std::vector<char> from(bytes, 7);
    std::vector<char> to(bytes);
    QElapsedTimer clock;
    clock.start();
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    g_memcpyMs = double(clock.nsecsElapsed()) / 1e6 / double(state.iterations());
    state.counters["of_16_7ms"] = g_memcpyMs / 16.7;
}
BENCHMARK(BM_MemcpyPhoneFrame)->Unit(benchmark::kMillisecond);

// Before: the still made in line on the GUI thread (the latest frame's
// pixels, the overlay burned in, the pin added to the live recap, whose
// writer job then encodes and saves it).
void BM_RecapCaptureInLine(benchmark::State &state)
{
    QTemporaryDir folder;
    VelmarinthApp app;
    BenchOverlay overlay;
    recording::SessionRecap *recap = app.liveRecap();
    recap->setSessionDir(folder.path());
    double totalMs = 0;
    int pin = 1;
    for (auto _ : state) {
        state.PauseTiming();
        showNextPicture(*app.frameCapture(), pin);
        state.ResumeTiming();
        QElapsedTimer clock;
        clock.start();
        QImage frame = app.frameCapture()->currentFrame();
        overlay.composeOnto(frame);
        recap->addPin(pin++, frame, QPointF(0.5, 0.5));
        totalMs += double(clock.nsecsElapsed()) / 1e6;
    }
    recap->waitForPendingWrites();
    setCounters(state, totalMs / double(state.iterations()));
}
BENCHMARK(BM_RecapCaptureInLine)->Unit(benchmark::kMillisecond)->Iterations(kCaptures);

// After, `written` false: the GUI thread's share of a capture, the pin's
// handler and the hand-back that adds the still, timed by hand (the wait
// for the job between them is not the GUI thread's). `written`: each
// capture is also waited for until its files are on disk.
void recapCapture(benchmark::State &state, bool written)
{
    QTemporaryDir folder;
    VelmarinthApp app;
    BenchOverlay overlay;
    app.setLiveOverlayCapture(&overlay);
    recording::SessionRecap *recap = app.liveRecap();
    recap->setSessionDir(folder.path());
    bool added = false;
    QObject::connect(recap, &recording::SessionRecap::itemAdded, recap, [&added] { added = true; });
    double totalMs = 0;
    double worstMs = 0;
    int pin = 1;
    for (auto _ : state) {
        showNextPicture(*app.frameCapture(), pin);
        added = false;
        QElapsedTimer clock;
        clock.start();
        app.onOverlayPinPlaced(pin++, QPoint(220, 380));
        qint64 gui = clock.nsecsElapsed();
        QElapsedTimer waited;
        waited.start();
        while (!added && waited.elapsed() < 60000) {
            clock.restart();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (added)
                gui += clock.nsecsElapsed();
            else
                QThread::usleep(200);
        }
        if (!added)
            state.SkipWithError("the capture's still never came");
        if (written)
            recap->waitForPendingWrites();
        const double ms = double(gui) / 1e6;
        totalMs += ms;
        worstMs = std::max(worstMs, ms);
        state.SetIterationTime(written ? double(waited.nsecsElapsed()) / 1e9 : ms / 1e3);
    }
    recap->waitForPendingWrites();
    setCounters(state, totalMs / double(state.iterations()));
    state.counters["gui_worst_ms"] = worstMs;
}

void BM_RecapCaptureGuiThread(benchmark::State &state)
{
    recapCapture(state, false);
}
BENCHMARK(BM_RecapCaptureGuiThread)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kCaptures);

void BM_RecapCaptureWritten(benchmark::State &state)
{
    recapCapture(state, true);
}
BENCHMARK(BM_RecapCaptureWritten)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kCaptures);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
