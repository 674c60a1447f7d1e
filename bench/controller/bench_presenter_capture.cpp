// Presenter mode's per-frame and per-gesture costs on the GUI thread:
// - the camera composite painted into one 1920 x 1080 recorded frame,
//   against its baseline, a bare QPainter::drawImage of the same, already
//   scaled camera picture clipped to the same circle, and against the
//   recorder's 33 ms frame pacing (counter "of_33ms");
// - one recap capture of a live pin as the GUI thread pays for it (copy of
//   the latest mirror frame, the overlay burned in, the item added to the
//   live recap, whose picture and recap.json a writer job then saves)
//   against one 60 Hz frame, 16.7 ms (counter "of_16_7ms"); the same capture
//   waited for until its files are written, which is what the GUI thread
//   paid when the recap encoded and wrote in line; and the controller's own
//   share (the copy and the burn-in, without the recap).

#include "app/controller/VelmarinthApp.h"
#include "gui/LiveOverlayCaptureInterface.h"
#include "media/FrameCapture.h"
#include "recording/archive/SessionRecap.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTemporaryDir>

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
class BenchOverlay : public LiveOverlayCaptureInterface {
public:
    void composeOnto(QImage &frame) override
    {
        QPainter painter(&frame);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(255, 82, 82), 12));
        painter.drawLine(QPointF(200, 600), QPointF(900, 1400));
        painter.setBrush(QColor(255, 82, 82));
        for (int i = 0; i < 5; ++i)
            painter.drawEllipse(QPointF(150 + i * 180, 300 + i * 240), 36, 36);
    }
    bool isZoomed() const override { return false; }
    float zoomLevel() const override { return 1.0f; }
    QPointF zoomCenter() const override { return {}; }
    QRectF newestInkShapeBounds() const override { return {}; }
    QSize overlaySize() const override { return {440, 760}; }
};

// `written`: each capture also waits for its picture and recap.json.
void recapPinCapture(benchmark::State &state, bool written)
{
    QTemporaryDir folder;
    VelmarinthApp app;
    BenchOverlay overlay;
    app.setLiveOverlayCapture(&overlay);
    app.liveRecap()->setSessionDir(folder.path());
    QImage phone(1170, 2532, QImage::Format_RGB32);
    phone.fill(QColor(40, 90, 160));
    app.frameCapture()->updateFrame(phone);
    int pin = 1;
    for (auto _ : state) {
        app.onOverlayPinPlaced(pin++, QPoint(220, 380));
        if (written)
            app.liveRecap()->waitForPendingWrites();
    }
    state.counters["of_16_7ms"] = benchmark::Counter(double(state.iterations()) * 0.0167,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    app.liveRecap()->waitForPendingWrites();
}

void BM_RecapPinCapture(benchmark::State &state)
{
    recapPinCapture(state, false);
}
BENCHMARK(BM_RecapPinCapture)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_RecapPinCaptureWritten(benchmark::State &state)
{
    recapPinCapture(state, true);
}
BENCHMARK(BM_RecapPinCaptureWritten)->Unit(benchmark::kMillisecond)->Iterations(20);

// The controller's own share of that capture: the copy of the latest frame
// and the burn-in, without the recap's file.
void BM_RecapCaptureCopyAndBurn(benchmark::State &state)
{
    media::FrameCapture frames;
    QImage phone(1170, 2532, QImage::Format_RGB32);
    phone.fill(QColor(40, 90, 160));
    frames.updateFrame(phone);
    BenchOverlay overlay;
    for (auto _ : state) {
        QImage frame = frames.currentFrame();
        overlay.composeOnto(frame);
        benchmark::DoNotOptimize(frame.constBits());
    }
    state.counters["of_16_7ms"] = benchmark::Counter(double(state.iterations()) * 0.0167,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecapCaptureCopyAndBurn)->Unit(benchmark::kMillisecond);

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
