// The live overlay's costs per captured frame and per stroke, offscreen:
// - composeOnto on a 1170 x 2532 frame (nothing visible, 20 pins, 20 ink
//   shapes, the spotlight, all of them) beside the baseline of one bare
//   QPainter::drawImage of that frame, with its share of a 60 fps frame
//   (16.7 ms) in "of_60fps";
// - the frame provider's call alone, when it is a read-back of the whole
//   frame (a deep copy, as a texture read-back is) and when it hands over an
//   image it already holds: composeOnto asks it for the size on every frame;
// - one live repaint with everything on, against one 16 ms animation tick;
// - recognising a 2,000-point stroke against one 16 ms animation tick.

#include "gui/OverlayWidget.h"
#include "gui/ink/AnnotationInk.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cmath>

using namespace velmarinth;

namespace {

const QSize kFrame(1170, 2532);
const QSize kView(442, 958); // the picture in Focus Mode on a 1040 px screen

void send(QWidget *w, QEvent::Type type, QPointF p, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
    QMouseEvent event(type, p, w->mapToGlobal(p), button, buttons, mods);
    QApplication::sendEvent(w, &event);
}

QImage phoneFrame()
{
    QImage frame(kFrame, QImage::Format_RGB32);
    frame.fill(qRgb(40, 60, 200));
    return frame;
}

enum Scene { Nothing = 0, Pins = 1, Ink = 2, Spotlight = 3, All = 4 };

void build(OverlayWidget &overlay, int scene)
{
    overlay.setClock([] { return 100.0; }); // nothing ages while measured
    overlay.resize(kView);
    overlay.setInteractive(true);
    overlay.setLaserPointer(scene == All);
    if (scene == Pins || scene == All) {
        overlay.setToolMode(QStringLiteral("pin"));
        for (int i = 0; i < 20; ++i)
            send(&overlay, QEvent::MouseButtonPress, QPointF(30 + (i % 5) * 90, 40 + (i / 5) * 220));
        overlay.setToolMode(QString());
    }
    if (scene == Ink || scene == All) {
        for (int s = 0; s < 20; ++s) {
            const QPointF c(60 + (s % 4) * 100, 60 + (s / 4) * 180);
            send(&overlay, QEvent::MouseButtonPress, c, Qt::ShiftModifier);
            for (int k = 1; k <= 40; ++k) {
                const double a = 2 * M_PI * k / 42;
                send(&overlay, QEvent::MouseMove, c + QPointF(40 * std::cos(a), 60 * std::sin(a)), Qt::ShiftModifier);
            }
            send(&overlay, QEvent::MouseButtonRelease, c + QPointF(40, -2), Qt::ShiftModifier);
        }
    }
    if (scene == Spotlight || scene == All) {
        send(&overlay, QEvent::MouseMove, QPointF(220, 480));
        overlay.setToolMode(QStringLiteral("spotlight"));
    }
    if (scene == All)
        overlay.setToolMode(QString()), send(&overlay, QEvent::MouseMove, QPointF(220, 480), Qt::AltModifier);
}

void sixtyFps(benchmark::State &state)
{
    state.counters["of_60fps"] = benchmark::Counter(double(state.iterations()) * (1.0 / 60.0),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Baseline: one bare drawImage of the frame onto a frame of the same size.
void BM_DrawImageBaseline(benchmark::State &state)
{
    const QImage source = phoneFrame();
    QImage target = phoneFrame();
    for (auto _ : state) {
        QPainter painter(&target);
        painter.drawImage(0, 0, source);
        painter.end();
        benchmark::DoNotOptimize(target.constBits());
    }
    sixtyFps(state);
}
BENCHMARK(BM_DrawImageBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument: the scene (0 nothing, 1 20 pins, 2 20 ink shapes, 3 spotlight,
// 4 all with the pointer glow); the frame provider hands over its image.
void BM_ComposeOnto(benchmark::State &state)
{
    OverlayWidget overlay;
    build(overlay, int(state.range(0)));
    const QImage held = phoneFrame();
    overlay.setFrameProvider([held] { return held; });
    QImage frame = phoneFrame();
    overlay.composeOnto(frame); // the ink layer is made once, then reused
    for (auto _ : state) {
        overlay.composeOnto(frame);
        benchmark::DoNotOptimize(frame.constBits());
    }
    state.counters["ink_shapes"] = double(overlay.ink().shapes().size());
    state.counters["pins"] = double(overlay.pins().size());
    sixtyFps(state);
}
BENCHMARK(BM_ComposeOnto)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

// One live repaint of the overlay (every 16 ms tick while it animates)
// with everything on, against the tick.
void BM_LiveRepaint(benchmark::State &state)
{
    OverlayWidget overlay;
    build(overlay, All);
    QImage target(kView, QImage::Format_ARGB32_Premultiplied);
    overlay.render(&target);
    for (auto _ : state) {
        target.fill(Qt::transparent);
        overlay.render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
    state.counters["of_16ms_tick"] = benchmark::Counter(double(state.iterations()) * 0.016,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LiveRepaint)->Unit(benchmark::kMillisecond)->UseRealTime();

// 20 ink shapes fading out: their opacity changes on every frame, so the
// ink layer is painted anew each time (the 0.4 s of a fade).
void BM_ComposeOntoInkFading(benchmark::State &state)
{
    OverlayWidget overlay;
    build(overlay, Ink);
    double now = 105.0;
    overlay.setClock([&now] { return now; });
    QImage frame = phoneFrame();
    long step = 0;
    for (auto _ : state) {
        // Between 5.0 and 5.3 s old: fading, never gone.
        now = 105.0 + 0.3 * double(++step % 1000) / 1000.0;
        overlay.onAnimTick();
        overlay.composeOnto(frame);
        benchmark::DoNotOptimize(frame.constBits());
    }
    sixtyFps(state);
}
BENCHMARK(BM_ComposeOntoInkFading)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with a provider that reads the frame back (a deep copy) on
// every call, as one reading a texture does.
void BM_ComposeOntoWithReadBack(benchmark::State &state)
{
    OverlayWidget overlay;
    build(overlay, int(state.range(0)));
    const QImage held = phoneFrame();
    overlay.setFrameProvider([held] { return held.copy(); });
    QImage frame = phoneFrame();
    overlay.composeOnto(frame);
    for (auto _ : state) {
        overlay.composeOnto(frame);
        benchmark::DoNotOptimize(frame.constBits());
    }
    sixtyFps(state);
}
BENCHMARK(BM_ComposeOntoWithReadBack)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// With the frame's size given alone (setFrameSizeProvider), everything on.
void BM_ComposeOntoWithSizeOnly(benchmark::State &state)
{
    OverlayWidget overlay;
    build(overlay, All);
    const QImage held = phoneFrame();
    overlay.setFrameProvider([held] { return held.copy(); });
    overlay.setFrameSizeProvider([] { return kFrame; });
    QImage frame = phoneFrame();
    overlay.composeOnto(frame);
    for (auto _ : state) {
        overlay.composeOnto(frame);
        benchmark::DoNotOptimize(frame.constBits());
    }
    sixtyFps(state);
}
BENCHMARK(BM_ComposeOntoWithSizeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The provider's call alone: argument 1 reads back, 0 hands over.
void BM_FrameProviderCall(benchmark::State &state)
{
    const QImage held = phoneFrame();
    const bool readBack = state.range(0) != 0;
    for (auto _ : state) {
        QImage image = readBack ? held.copy() : held;
        benchmark::DoNotOptimize(image.size());
    }
    sixtyFps(state);
}
BENCHMARK(BM_FrameProviderCall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A 2,000-point closed scribble (the costliest path: two simplifications,
// then the ellipse test, then freehand smoothing) against one 16 ms tick.
void BM_Recognize2000(benchmark::State &state)
{
    std::vector<QPointF> stroke;
    for (int i = 0; i < 2000; ++i) {
        const double a = 2 * M_PI * i / 2000.0;
        const double r = 150 + 25 * std::sin(a * 13);
        stroke.emplace_back(400 + r * std::cos(a), 400 + 0.7 * r * std::sin(a));
    }
    InkShape shape;
    for (auto _ : state) {
        shape = AnnotationInk::recognize(stroke, QColor(Qt::red), 3.0f, RecognizerParams());
        benchmark::DoNotOptimize(shape.points.data());
    }
    state.counters["kind"] = double(int(shape.kind));
    state.counters["of_16ms_tick"] = benchmark::Counter(double(state.iterations()) * 0.016,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Recognize2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
