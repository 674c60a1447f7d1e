// The editor timeline's hot paths for a one-hour take, offscreen, against a
// 60 Hz frame (16.7 ms): 5,000 objects over the lanes, 600 thumbnails,
// 360,000 peaks per audio row and 500 STORY markers.
// - BM_TimelinePaint/0 paints the whole clip, /1 a 10x window, into a
//   1920 px wide image;
// - BM_BareChipsAndThumbnails/0 and /1 are the baseline: a bare QPainter
//   drawing only the visible chips (rounded rectangles) and thumbnails;
// - BM_HitTestAndSnap is what one mouse move over the lanes costs while a
//   chip is dragged (hitTest plus snapTime over every candidate).
// The counter "of_budget" is the measured time over the 16.7 ms budget
// (below 1 is within it).

#include "gui/TimelineBar.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

using namespace velmarinth;

namespace {

constexpr double kDuration = 3600;
constexpr int kWidth = 1920;

void fill(TimelineBar &bar)
{
    bar.resize(kWidth, 284);
    bar.setDuration(kDuration);
    // 5,000 objects: each lane's entries side by side, none overlapping.
    auto spans = [](int count) {
        QList<TimelineBar::Span> out;
        const double step = kDuration / count;
        for (int i = 0; i < count; ++i)
            out.append({i * step, i * step + step * 0.6});
        return out;
    };
    auto segments = [&](int count, const QString &label) {
        QList<recording::TimelineSegment> out;
        for (const auto &s : spans(count))
            out.append({s.first, s.second, label});
        return out;
    };
    bar.setSpans(EditObjectKind::Zoom, spans(1000));
    bar.setZoomLevels(QList<double>(1000, 2.0));
    bar.setSpans(EditObjectKind::Blur, spans(1000));
    bar.setSpans(EditObjectKind::Annotation, spans(800));
    bar.setSegments(EditObjectKind::CameraMoment, segments(800, QStringLiteral("hidden")));
    bar.setSegments(EditObjectKind::IphoneMoment, segments(800, QStringLiteral("focus")));
    bar.setSegments(EditObjectKind::TextBanner, segments(600, QStringLiteral("A banner over the take")));
    bar.setCameraEnabled(true);
    bar.setIphoneEnabled(true);
    QImage frame(96, 54, QImage::Format_RGB32);
    frame.fill(QColor(40, 90, 160));
    bar.setThumbnails(QList<QImage>(600, frame), kDuration / 600);
    QList<float> peaks(360000);
    for (int i = 0; i < peaks.size(); ++i)
        peaks[i] = float((i * 7919) % 1000) / 1000.0f;
    bar.setAudioPeaks(peaks, peaks);
    QList<recording::TimelineMarker> markers;
    for (int i = 0; i < 500; ++i) {
        recording::TimelineMarker m;
        m.timeSec = i * kDuration / 500;
        markers.append(m);
    }
    bar.setMarkers(markers);
    bar.setClickTimes(QList<double>(2000, 1800.0));
    bar.setPlayhead(1800);
}

void zoomed(TimelineBar &bar, bool tenTimes)
{
    if (tenTimes)
        bar.zoomAt(10, 1800);
}

void BM_TimelinePaint(benchmark::State &state)
{
    TimelineBar bar;
    fill(bar);
    zoomed(bar, state.range(0) == 1);
    QImage target(kWidth, 284, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        target.fill(Qt::black);
        QPainter painter(&target);
        bar.render(&painter);
        painter.end();
        benchmark::DoNotOptimize(target.constBits());
    }
    state.counters["of_budget"] = benchmark::Counter(double(state.iterations()) * 0.0167,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TimelinePaint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareChipsAndThumbnails(benchmark::State &state)
{
    TimelineBar bar;
    fill(bar);
    zoomed(bar, state.range(0) == 1);
    // What is visible, found once: the baseline draws only that.
    QList<QRectF> chips;
    const int kinds[] = {1, 2, 3, 5, 6, 4};
    for (int k : kinds)
        for (int i = 0; i < bar.laneCount(EditObjectKind(k)); ++i) {
            const QRectF r = bar.chipRect(EditObjectKind(k), i);
            if (r.right() >= 122 && r.left() <= kWidth - 10 && r.top() <= 92 + bar.visibleLaneHeight())
                chips.append(r);
        }
    QList<QRectF> cells;
    const auto window = bar.viewWindow();
    for (int i = 0; i < 600; ++i) {
        const double x0 = bar.timeToX(i * kDuration / 600);
        const double x1 = bar.timeToX((i + 1) * kDuration / 600);
        if (x1 >= 123 && x0 <= kWidth - 11)
            cells.append(QRectF(x0, 52, std::max(x1 - x0, 1.0), 36));
    }
    Q_UNUSED(window);
    QImage frame(96, 54, QImage::Format_RGB32);
    frame.fill(QColor(40, 90, 160));
    QImage target(kWidth, 284, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        target.fill(Qt::black);
        QPainter painter(&target);
        painter.setRenderHint(QPainter::Antialiasing, true);
        for (const QRectF &cell : cells)
            painter.drawImage(cell, frame);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(124, 108, 245, 217));
        for (const QRectF &r : chips)
            painter.drawRoundedRect(r, 5, 5);
        painter.end();
        benchmark::DoNotOptimize(target.constBits());
    }
    state.counters["chips"] = double(chips.size());
    state.counters["of_budget"] = benchmark::Counter(double(state.iterations()) * 0.0167,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareChipsAndThumbnails)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HitTestAndSnap(benchmark::State &state)
{
    TimelineBar bar;
    fill(bar);
    int step = 0;
    for (auto _ : state) {
        // A pointer sweeping the lanes, as while a chip is dragged.
        const QPointF p(124 + (step * 37) % (kWidth - 136), 100 + (step * 26) % 150);
        ++step;
        int kind = 0, index = -1, edge = 0;
        benchmark::DoNotOptimize(bar.hitTest(p, kind, index, edge));
        benchmark::DoNotOptimize(bar.snapTime(bar.xToTime(p.x()), false, EditObjectKind::Zoom, 10));
    }
    state.counters["of_budget"] = benchmark::Counter(double(state.iterations()) * 0.0167,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HitTestAndSnap)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
