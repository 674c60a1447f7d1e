// Dragging and scrubbing on the editor timeline of a one-hour project
// (216,000 cursor samples in clicks.json, 500 objects, duration 3600 s),
// offscreen, each figure beside its baseline:
//
// - one drag preview as the timeline sends it 62.5 times a second: the
//   viewer's onLaneSegmentPreview (setProjectSpan, the copy of project and
//   cursor track into a fresh composite, updateComposite, the inspector's
//   label) against the 16 ms between previews and a bare memcpy of the
//   bytes the copy moves (the cursor samples plus the objects' records);
// - scrubbing across the hour: the viewer's onScrubSeek to a new time plus a
//   synchronous repaint of the composite preview, against the same 16 ms.
//   The decoder delivers the new picture later on its own; what is timed is
//   the GUI thread's share, which is what holds a drag back.
//
// The recording is a cheap 60 s 640 x 360 H.264 file made by ffmpeg into a
// temporary folder: the cost under test lies in the project and the cursor
// track, which are those of an hour.

#include "foundation/AppPaths.h"
#include "foundation/ToolRunner.h"
#include "gui/SessionViewer.h"
#include "recording/edit/ProjectFile.h"
#include "stage/CompositorPreview.h"
#include "stage/CompositorView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace velmarinth;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kCursorSamples = 216000;
constexpr int kObjects = 500;
constexpr double kPreviewIntervalMs = 16.0; // 62.5 previews a second

struct Take {
    QTemporaryDir dir;
    QString error;
    std::unique_ptr<SessionViewer> viewer;
};

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray clicksJson()
{
    QRandomGenerator rng(62);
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

// 500 objects: zooms, blurs and banners in turn, one every 7.2 s.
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
    for (int i = 0; i < kObjects; ++i) {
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
             QStringLiteral("testsrc2=s=%1x%2:r=25:d=60").arg(kWidth).arg(kHeight), "-c:v", "libx264", "-preset",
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
                                                    {"duration", 60.0}})
                              .toJson())) {
            made.error = QStringLiteral("cannot write the take's files");
            return made;
        }
        made.viewer = std::make_unique<SessionViewer>();
        made.viewer->resize(1600, 900);
        made.viewer->show();
        made.viewer->inspector();
        made.viewer->loadSession(dir);
        if (!made.viewer->isCompositeMounted())
            made.error = QStringLiteral("the take did not mount");
        else if (made.viewer->project().zoom.segments.isEmpty())
            made.error = QStringLiteral("the project has no zoom to drag");
        return made;
    }();
    return t;
}

// The bytes one composite copy moves: the cursor track and the timed objects.
size_t copiedBytes(const SessionViewer &viewer)
{
    const recording::SmartProject &p = viewer.project();
    return size_t(kCursorSamples) * sizeof(recording::CursorSample)
           + size_t(p.zoom.segments.size()) * sizeof(recording::ZoomSegment)
           + size_t(p.blurs.size()) * sizeof(recording::BlurItem)
           + size_t(p.captions.size()) * sizeof(recording::CaptionItem);
}

void BM_DragPreview(benchmark::State &state)
{
    Take &t = take();
    if (!t.error.isEmpty()) {
        state.SkipWithError(qPrintable(t.error));
        return;
    }
    SessionViewer &viewer = *t.viewer;
    const recording::ZoomSegment first = viewer.project().zoom.segments.at(0);
    const double start = first.startMs / 1000.0;
    const double length = (first.endMs - first.startMs) / 1000.0;
    int n = 0;
    for (auto _ : state) {
        // The chip's right half moves back and forth by a frame's worth.
        const double s = start + ((n++ % 40) - 20) * 0.016;
        viewer.onLaneSegmentPreview(1, 0, std::max(0.0, s), std::max(0.0, s) + length);
    }
    // The drag ends where it began (after the timed loop).
    viewer.onLaneSegmentEdited(1, 0, start, start + length);
    viewer.discardPendingSave();
    state.counters["cursor_samples"] = kCursorSamples;
    state.counters["objects"] = kObjects;
    state.counters["copied_MB"] = copiedBytes(viewer) / 1.0e6;
}
BENCHMARK(BM_DragPreview)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// The floor of the copy: the same bytes through memcpy.
void BM_MemcpyOfTheCopiedBytes(benchmark::State &state)
{
    Take &t = take();
    if (!t.error.isEmpty()) {
        state.SkipWithError(qPrintable(t.error));
        return;
    }
    const size_t bytes = copiedBytes(*t.viewer);
    std::vector<char> from(bytes, 1);
    std::vector<char> to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.counters["copied_MB"] = bytes / 1.0e6;
}
BENCHMARK(BM_MemcpyOfTheCopiedBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_ScrubToPaintedComposite(benchmark::State &state)
{
    Take &t = take();
    if (!t.error.isEmpty()) {
        state.SkipWithError(qPrintable(t.error));
        return;
    }
    SessionViewer &viewer = *t.viewer;
    stage::CompositorView *view = viewer.compositor()->view();
    const double duration = std::max(viewer.duration(), 1.0);
    int n = 0;
    for (auto _ : state) {
        // Across the whole take, 1/97 of it per step.
        const double at = std::fmod(n++ * duration / 97.0, duration);
        viewer.onScrubSeek(at);
        view->repaint();
    }
    state.counters["cursor_samples"] = kCursorSamples;
}
BENCHMARK(BM_ScrubToPaintedComposite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    std::printf("time between two previews of a drag (62.5 a second): %.0f ms\n", kPreviewIntervalMs);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    take().viewer.reset();
    return 0;
}
