// Editing on the video of a one-hour project (216,000 cursor samples in
// clicks.json, 500 objects, duration 3600 s), offscreen, each figure beside
// its baseline:
//
// - a blur dragged on the picture with the mouse sampled at 120 Hz: the
//   event filter's move (hit geometry, the new rectangle, snapping, the
//   outline and the throttled preview) per sample, against the 16 ms of a
//   60 Hz frame; and the composite rebuilds a second of drag, which the
//   throttle holds to 30 at most. The throttle's clock is stepped by 1/120 s
//   per sample, so the rate is that of a real 120 Hz drag however fast the
//   machine runs the loop;
// - a stroke drawn with the annotate tool over a moment of 40 marks: the
//   overlay's rebuild per new stroke point (key, render of the moment's
//   marks and the stroke, hand-over to the preview), against paintMarks of
//   the same marks and stroke on a bare transparent image of the video size.

#include "foundation/AppPaths.h"
#include "foundation/ToolRunner.h"
#include "gui/SessionViewer.h"
#include "gui/SnapshotAnnotator.h"
#include "recording/edit/AnnotationMark.h"
#include "recording/edit/ProjectFile.h"
#include "stage/CompositorPreview.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

using namespace velmarinth;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kCursorSamples = 216000;
constexpr int kObjects = 500;
constexpr int kMarks = 40;
constexpr double kFrameMs = 16.0;
constexpr double kSampleMs = 1000.0 / 120.0;

struct Take {
    QTemporaryDir dir;
    QString error;
    std::unique_ptr<SessionViewer> viewer;
    qint64 clockMs = 0;
};

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray clicksJson()
{
    QRandomGenerator rng(66);
    QJsonArray events;
    double x = kWidth / 2.0, y = kHeight / 2.0;
    for (int i = 0; i < kCursorSamples; ++i) {
        x = std::clamp(x + rng.bounded(8.0) - 4.0, 0.0, double(kWidth));
        y = std::clamp(y + rng.bounded(6.0) - 3.0, 0.0, double(kHeight));
        events.append(QJsonObject{{"t", i * 1000.0 / 60.0}, {"x", x}, {"y", y}, {"type", 0}});
    }
    return QJsonDocument(QJsonObject{{"geometry", QJsonObject{{"originXpts", 0},
                                                              {"originYpts", 0},
                                                              {"pxPerPt", 1},
                                                              {"videoW", kWidth},
                                                              {"videoH", kHeight}}},
                                     {"events", events}})
        .toJson(QJsonDocument::Compact);
}

QList<recording::AnnotationMark> someMarks(int count)
{
    QList<recording::AnnotationMark> marks;
    for (int i = 0; i < count; ++i) {
        recording::AnnotationMark m;
        m.kind = recording::AnnotationMark::Stroke;
        for (int k = 0; k < 24; ++k)
            m.points.append(QPointF(0.05 + 0.02 * (i % 20) + 0.01 * k, 0.1 + 0.02 * (i / 2) + 0.004 * (k % 5)));
        marks.append(m);
    }
    return marks;
}

// 500 objects: zooms, blurs and banners in turn, one every 7.2 s; the blur
// dragged and the annotation moment lie at 2 s.
recording::SmartProject hourProject()
{
    recording::SmartProject p;
    p.smartCapture = true;
    p.captionsEnabled = true;
    p.duration = 3600;
    p.geometry.videoW = kWidth;
    p.geometry.videoH = kHeight;
    p.sources.screen = QStringLiteral("recording.mp4");
    p.sources.events = QStringLiteral("clicks.json");
    p.background.enabled = true;
    recording::BlurItem dragged;
    dragged.startMs = 0;
    dragged.endMs = 6000;
    dragged.x = 0.1;
    dragged.y = 0.1;
    p.blurs.append(dragged);
    recording::AnnotationSpan moment;
    moment.startMs = 0;
    moment.endMs = 6000;
    moment.marks = someMarks(kMarks);
    p.annotations.append(moment);
    for (int i = 1; i < kObjects; ++i) {
        const qint64 start = qint64(i) * 7200 + 1000;
        if (i % 3 == 0) {
            recording::ZoomSegment z;
            z.startMs = start;
            z.endMs = start + 3000;
            z.level = 2.0;
            p.zoom.segments.append(z);
        } else if (i % 3 == 1) {
            recording::BlurItem b;
            b.startMs = start;
            b.endMs = start + 3000;
            p.blurs.append(b);
        } else {
            recording::CaptionItem c;
            c.tStart = start / 1000.0;
            c.tEnd = c.tStart + 3;
            c.text = QStringLiteral("Step %1: open the settings").arg(i);
            p.captions.append(c);
        }
    }
    return p;
}

Take &take()
{
    static Take t = [] {
        Take made;
        const QString dir = made.dir.path();
        const recording::ToolResult video = recording::runTool(
            AppPaths::ffmpegPath(),
            {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             QStringLiteral("testsrc2=s=%1x%2:r=25:d=20").arg(kWidth).arg(kHeight), "-c:v", "libx264", "-preset",
             "ultrafast", "-g", "50", "-pix_fmt", "yuv420p", "file:" + dir + "/recording.mp4"},
            300000, false);
        if (video.exitCode != 0) {
            made.error = QStringLiteral("ffmpeg could not make the recording");
            return made;
        }
        if (!recording::saveProject(dir, hourProject(), &made.error))
            return made;
        if (!writeFile(dir + "/clicks.json", clicksJson())
            || !writeFile(dir + "/session.json",
                          QJsonDocument(QJsonObject{{"format", "project"},
                                                    {"project_path", "project.json"},
                                                    {"duration", 20.0}})
                              .toJson())) {
            made.error = QStringLiteral("cannot write the take's files");
            return made;
        }
        made.viewer = std::make_unique<SessionViewer>();
        made.viewer->resize(1600, 900);
        made.viewer->show();
        made.viewer->inspector();
        made.viewer->loadSession(dir);
        if (!made.viewer->isCompositeMounted()) {
            made.error = QStringLiteral("the take did not mount");
            return made;
        }
        made.viewer->onSeek(2.0);
        for (int i = 0; i < 200 && made.viewer->compositor()->videoRect().width() < 100; ++i)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (made.viewer->compositor()->videoRect().width() < 100)
            made.error = QStringLiteral("the picture was never laid out");
        return made;
    }();
    return t;
}

void send(QWidget *w, QEvent::Type type, const QPointF &at, Qt::MouseButtons buttons)
{
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, w->mapToGlobal(at), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

void BM_BlurDragAt120Hz(benchmark::State &state)
{
    Take &t = take();
    if (!t.error.isEmpty()) {
        state.SkipWithError(qPrintable(t.error));
        return;
    }
    SessionViewer &viewer = *t.viewer;
    viewer.setPreviewClock([&t] { return t.clockMs; });
    QWidget *host = viewer.compositorHost();
    const QRectF blur = viewer.blurOverlayRect(0);
    const QPointF from = blur.center();
    send(host, QEvent::MouseButtonPress, from, Qt::LeftButton);
    const int before = viewer.previewRefreshCount();
    qint64 moves = 0;
    for (auto _ : state) {
        // A slow circle around the grab point: every sample moves.
        const double a = moves * 0.05;
        t.clockMs = qint64(moves * kSampleMs);
        send(host, QEvent::MouseMove, from + QPointF(60 * std::cos(a), 40 * std::sin(a)) + QPointF(8, 0),
             Qt::LeftButton);
        ++moves;
    }
    const int rebuilds = viewer.previewRefreshCount() - before;
    send(host, QEvent::MouseButtonRelease, from, Qt::NoButton);
    viewer.discardPendingSave();
    viewer.setPreviewClock({});
    const double seconds = moves * kSampleMs / 1000.0;
    state.counters["rebuilds_per_s"] = seconds > 0 ? rebuilds / seconds : 0;
    state.counters["frame_budget_ms"] = kFrameMs;
    state.counters["cursor_samples"] = kCursorSamples;
}
BENCHMARK(BM_BlurDragAt120Hz)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1200);

void BM_OverlayPerStrokePoint(benchmark::State &state)
{
    Take &t = take();
    if (!t.error.isEmpty()) {
        state.SkipWithError(qPrintable(t.error));
        return;
    }
    SessionViewer &viewer = *t.viewer;
    QWidget *host = viewer.compositorHost();
    viewer.setAnnotateTool(QStringLiteral("draw"));
    const QRectF area = viewer.compositor()->videoRect();
    const QPointF start = area.topLeft() + QPointF(area.width() * 0.2, area.height() * 0.6);
    send(host, QEvent::MouseButtonPress, start, Qt::LeftButton);
    const int before = viewer.overlayRebuildCount();
    int n = 0;
    for (auto _ : state) {
        // Each sample a new point of the stroke, 2 px further on.
        ++n;
        send(host, QEvent::MouseMove, start + QPointF(2.0 * n, 12 * std::sin(n * 0.1)), Qt::LeftButton);
    }
    state.counters["rebuilds"] = viewer.overlayRebuildCount() - before;
    // The stroke is dropped again, not committed.
    if (SnapshotAnnotator *annotator = viewer.videoAnnotator())
        annotator->setMarks(annotator->marks());
    viewer.setAnnotateTool(QString());
    state.counters["marks"] = kMarks;
}
BENCHMARK(BM_OverlayPerStrokePoint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

// The baseline: the same marks and a stroke of as many points painted on a
// bare transparent image of the video size.
void BM_PaintMarksOnBareImage(benchmark::State &state)
{
    QList<recording::AnnotationMark> marks = someMarks(kMarks);
    recording::AnnotationMark stroke;
    for (int k = 0; k < 150; ++k)
        stroke.points.append(QPointF(0.2 + k * 0.002, 0.6 + 0.01 * std::sin(k * 0.1)));
    marks.append(stroke);
    for (auto _ : state) {
        QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        recording::paintMarks(painter, QRectF(0, 0, kWidth, kHeight), marks, 1.0);
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["marks"] = kMarks + 1;
}
BENCHMARK(BM_PaintMarksOnBareImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    std::printf("a 60 Hz frame: %.0f ms; a 120 Hz mouse sample: %.2f ms; composite rebuilds allowed: 30 a second\n",
                kFrameMs, kSampleMs);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    take().viewer.reset();
    return 0;
}
