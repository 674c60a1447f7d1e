// The take windows' hot paths, offscreen, each against its budget:
// - the region selector's full repaint at 3840 x 2160 while the user drags,
//   against one 60 Hz frame (16.7 ms);
// - the pen overlay's strokes in desktop coordinates (screenStrokes), which
//   the capture asks for once per recorded frame, with 10,000 points drawn,
//   against one 30 fps frame (33 ms).
// The counter "of_budget" is the measured time over the budget (below 1 is
// within it).

#include "gui/DesktopAnnotationOverlay.h"
#include "gui/FloatingWindow.h"
#include "gui/RegionSelectOverlay.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include <benchmark/benchmark.h>

using namespace velmarinth;

namespace {

void send(QWidget *w, QEvent::Type type, const QPoint &p, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, QPointF(p), QPointF(w->mapToGlobal(p)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

void BM_RegionRepaint4K(benchmark::State &state)
{
    setCompositorPresentForTests(1);
    RegionSelectOverlay overlay;
    overlay.resize(3840, 2160);
    send(&overlay, QEvent::MouseButtonPress, QPoint(600, 400), Qt::LeftButton, Qt::LeftButton);
    send(&overlay, QEvent::MouseMove, QPoint(2400, 1500), Qt::NoButton, Qt::LeftButton);
    QImage target(3840, 2160, QImage::Format_ARGB32_Premultiplied);
    int step = 0;
    for (auto _ : state) {
        // Each frame of a drag moves the corner and repaints everything.
        send(&overlay, QEvent::MouseMove, QPoint(2400 + (step++ % 200), 1500), Qt::NoButton, Qt::LeftButton);
        target.fill(Qt::transparent);
        QPainter painter(&target);
        overlay.render(&painter);
        painter.end();
        benchmark::DoNotOptimize(target.constBits());
    }
    state.counters["of_budget"] = benchmark::Counter(double(state.iterations()) * 0.0167,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RegionRepaint4K)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 0: the primary screen at the origin (the strokes are handed out
// as they are); 1: a primary screen at (1920, 0) (every point is moved).
void BM_ScreenStrokes10k(benchmark::State &state)
{
    setCompositorPresentForTests(1);
    DesktopAnnotationOverlay pen;
    pen.setActive(true);
    if (state.range(0) == 1)
        pen.move(1920, 0);
    // Ten finished strokes of 999 segments each, plus one being drawn.
    for (int s = 0; s < 10; ++s) {
        send(&pen, QEvent::MouseButtonPress, QPoint(10, 10 + s * 40), Qt::LeftButton, Qt::LeftButton);
        for (int i = 1; i < 1000; ++i)
            send(&pen, QEvent::MouseMove, QPoint(10 + i, 10 + s * 40 + (i % 7)), Qt::NoButton, Qt::LeftButton);
        send(&pen, QEvent::MouseButtonRelease, QPoint(1009, 10 + s * 40), Qt::LeftButton, Qt::NoButton);
    }
    send(&pen, QEvent::MouseButtonPress, QPoint(10, 500), Qt::LeftButton, Qt::LeftButton);
    for (int i = 1; i < 100; ++i)
        send(&pen, QEvent::MouseMove, QPoint(10 + i, 500), Qt::NoButton, Qt::LeftButton);
    qsizetype points = 0;
    for (auto _ : state) {
        const auto strokes = pen.screenStrokes();
        points = 0;
        for (const auto &line : strokes)
            points += line.size();
        benchmark::DoNotOptimize(points);
    }
    state.counters["points"] = double(points);
    state.counters["of_budget"] = benchmark::Counter(double(state.iterations()) * 0.033,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScreenStrokes10k)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
