// Edit model figures: the spring cursor over a one-hour track (playback at
// 30 and 60 fps, seeks), the track look-up against a linear scan, and caption
// layout plus the annotation overlay per 1920x1080 frame against the 33 ms
// frame budget (and against allocating and clearing the same image).

#include "bench/edit/BenchTracks.h"
#include "recording/edit/AnnotationOverlay.h"

#include <QGuiApplication>
#include <QImage>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

using namespace velmarinth::recording;
using namespace velmarinth::bench;

namespace {

const QList<CursorSample> &track()
{
    static const QList<CursorSample> t = oneHourTrack();
    return t;
}

std::unique_ptr<SmartComposite> freshComposite()
{
    return std::make_unique<SmartComposite>(benchProject(), QList<CursorSample>(track()));
}

// Plays the hour from its start at `fps`, one query per iteration.
void playback(benchmark::State &state, double fps)
{
    auto c = freshComposite();
    const double end = track().last().t;
    double t = 0.0;
    for (auto _ : state) {
        t += 1.0 / fps;
        if (t >= end) {
            state.PauseTiming();
            c = freshComposite();
            t = 1.0 / fps;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(c->cursorPositionAt(t));
    }
    state.counters["budget_ms"] = 1000.0 / fps;
}

void BM_CursorPlayback30(benchmark::State &state)
{
    playback(state, 30.0);
}
BENCHMARK(BM_CursorPlayback30);

void BM_CursorPlayback60(benchmark::State &state)
{
    playback(state, 60.0);
}
BENCHMARK(BM_CursorPlayback60);

// Random seeks on a composite that has already played the hour once (the
// preview after a first pass): each seek starts from the nearest stored state.
void BM_CursorRandomSeekAfterPlayback(benchmark::State &state)
{
    auto c = freshComposite();
    for (double t = 0.0; t < track().last().t; t += 1.0 / 30)
        c->cursorPositionAt(t);
    QRandomGenerator rng(7);
    for (auto _ : state)
        benchmark::DoNotOptimize(c->cursorPositionAt(rng.bounded(3600.0)));
}
BENCHMARK(BM_CursorRandomSeekAfterPlayback);

// Random seeks on one composite from its first query on, as an export or a
// scrub through an unplayed take does: stored states fill in as it goes.
void BM_CursorRandomSeekFromNew(benchmark::State &state)
{
    auto c = freshComposite();
    QRandomGenerator rng(8);
    for (auto _ : state)
        benchmark::DoNotOptimize(c->cursorPositionAt(rng.bounded(3600.0)));
}
BENCHMARK(BM_CursorRandomSeekFromNew)->Iterations(2000);

// The worst case: a seek into an unplayed composite, integrated from the first sample.
void BM_CursorSeekColdComposite(benchmark::State &state)
{
    QRandomGenerator rng(9);
    for (auto _ : state) {
        state.PauseTiming();
        auto c = freshComposite();
        const double t = rng.bounded(3600.0);
        state.ResumeTiming();
        benchmark::DoNotOptimize(c->cursorPositionAt(t));
    }
}
BENCHMARK(BM_CursorSeekColdComposite)->Iterations(20)->Unit(benchmark::kMillisecond);

// Track look-up: the binary search against a scan from the first sample.
void BM_InterpolateCursor(benchmark::State &state)
{
    auto c = freshComposite();
    QRandomGenerator rng(10);
    for (auto _ : state)
        benchmark::DoNotOptimize(c->interpolateCursor(rng.bounded(3600.0)));
}
BENCHMARK(BM_InterpolateCursor);

void BM_InterpolateLinearScanBaseline(benchmark::State &state)
{
    const QList<CursorSample> &samples = track();
    QRandomGenerator rng(10);
    for (auto _ : state) {
        const double t = rng.bounded(3600.0);
        qsizetype i = 0;
        while (i < samples.size() && samples.at(i).t < t)
            ++i;
        benchmark::DoNotOptimize(i);
    }
}
BENCHMARK(BM_InterpolateLinearScanBaseline);

SmartProject overlayProject()
{
    SmartProject p = benchProject();
    p.background.enabled = true;
    p.background.padding = 0.05;
    p.zoom.segments = {ZoomSegment{0, 100000, 0.4, 0.6, 2.0, 550, 550, false}};
    CaptionItem caption;
    caption.tStart = 0;
    caption.tEnd = 100;
    caption.text = QStringLiteral("Open the settings page and switch the receiver name to something you will recognise");
    caption.font = QStringLiteral("rounded");
    caption.scale = 1.3;
    p.captions = {caption};
    AnnotationMark stroke;
    for (int i = 0; i < 60; ++i)
        stroke.points.append(QPointF(0.2 + i * 0.005, 0.3 + 0.05 * std::sin(i * 0.2)));
    AnnotationMark arrow;
    arrow.kind = AnnotationMark::Arrow;
    arrow.points = {QPointF(0.6, 0.7), QPointF(0.5, 0.55)};
    arrow.barbs = {QPointF(0.52, 0.6), QPointF(0.54, 0.56)};
    AnnotationMark text;
    text.kind = AnnotationMark::Text;
    text.points = {QPointF(0.45, 0.45)};
    text.text = QStringLiteral("Click here");
    AnnotationMark pin;
    pin.kind = AnnotationMark::Pin;
    pin.points = {QPointF(0.5, 0.5)};
    pin.number = 3;
    AnnotationSpan span;
    span.startMs = 0;
    span.endMs = 100000;
    span.marks = {stroke, arrow, text, pin};
    p.annotations = {span};
    return p;
}

void BM_CaptionLayoutPlusOverlay1080p(benchmark::State &state)
{
    const SmartComposite c(overlayProject(), {});
    int frame = 0;
    for (auto _ : state) {
        const double t = 1.0 + (frame++ % 2900) / 30.0; // inside the caption and the span
        benchmark::DoNotOptimize(c.captionLayoutAt(t, 42));
        benchmark::DoNotOptimize(annotationOverlayKey(c, t));
        benchmark::DoNotOptimize(renderAnnotationOverlay(c, t, QSize(1920, 1080)));
    }
    state.counters["budget_ms"] = 33.3;
}
BENCHMARK(BM_CaptionLayoutPlusOverlay1080p)->Unit(benchmark::kMillisecond);

void BM_CaptionLayout(benchmark::State &state)
{
    const SmartComposite c(overlayProject(), {});
    int frame = 0;
    for (auto _ : state) {
        const double t = 1.0 + (frame++ % 2900) / 30.0;
        const CaptionLayout layout = c.captionLayoutAt(t, 42);
        if (!layout.active)
            state.SkipWithError("the caption is not shown");
        benchmark::DoNotOptimize(layout);
    }
}
BENCHMARK(BM_CaptionLayout);

// The floor under any overlay: a transparent 1920x1080 ARGB image, allocated and cleared.
void BM_ClearImage1080pBaseline(benchmark::State &state)
{
    for (auto _ : state) {
        QImage image(1920, 1080, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_ClearImage1080pBaseline)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
