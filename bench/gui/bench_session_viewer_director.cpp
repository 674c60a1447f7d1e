// The editor's AI director in the session viewer, offscreen, each figure
// beside its outside baseline:
//
// - applyEditDeltas of one "zoom.add" on a project the size of a one-hour
//   take (216,000 cursor samples in clicks.json, 500 objects, duration
//   3600 s) against the 33 ms refresh of a 30 fps preview. Every edit is
//   undone, untimed, so each
//   iteration applies the same edit to the same project; the preview the
//   edit starts is paused, untimed, too.
// - what happens between submitting an instruction and the request
//   leaving: the composited still frame at the playhead (renderStillFrame)
//   plus the context text (buildEditContext), against
//   `ffmpeg -ss t -frames:v 1` of the same recording into a PNG.
//
// The recording is a cheap 60 s 640 x 360 H.264 file made by ffmpeg into a
// temporary folder: the edit's cost lies in the project and the cursor
// track, which are those of an hour.

#include "foundation/AppPaths.h"
#include "foundation/ToolRunner.h"
#include "gui/SessionViewer.h"
#include "recording/edit/ProjectFile.h"
#include "stage/CompositorPreview.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

using namespace velmarinth;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kCursorSamples = 216000;
constexpr int kObjects = 500;
constexpr double kRefreshMs = 33.0;
constexpr double kStillAt = 12.4;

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
    QRandomGenerator rng(60);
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

recording::SmartProject hourProject()
{
    recording::SmartProject p;
    p.smartCapture = true;
    p.duration = 3600;
    p.geometry.videoW = kWidth;
    p.geometry.videoH = kHeight;
    p.sources.screen = QStringLiteral("recording.mp4");
    p.sources.events = QStringLiteral("clicks.json");
    p.background.enabled = true;
    for (int i = 0; i < kObjects; ++i) {
        const qint64 start = qint64(i) * 7200 + 1000;
        if (i % 2 == 0) {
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
        return made;
    }();
    return t;
}

void BM_ApplyEditDeltas(benchmark::State &state)
{
    Take &t = take();
    if (!t.error.isEmpty()) {
        state.SkipWithError(qPrintable(t.error));
        return;
    }
    SessionViewer &viewer = *t.viewer;
    recording::EditOp zoom;
    zoom.target = QStringLiteral("zoom.add");
    zoom.atSec = 20;
    zoom.endSec = 23;
    zoom.value = 2;
    const std::vector<recording::EditOp> ops{zoom};
    for (auto _ : state) {
        viewer.applyEditDeltas(ops, false, QString());
        state.PauseTiming();
        if (!viewer.isAiUndoAvailable()) {
            state.SkipWithError("the edit was not applied");
            break;
        }
        viewer.pauseAndRemember();
        viewer.onCommandUndo();
        viewer.discardPendingSave();
        state.ResumeTiming();
    }
    state.counters["cursor_samples"] = kCursorSamples;
}
BENCHMARK(BM_ApplyEditDeltas)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_SubmitToRequest(benchmark::State &state)
{
    Take &t = take();
    if (!t.error.isEmpty()) {
        state.SkipWithError(qPrintable(t.error));
        return;
    }
    SessionViewer &viewer = *t.viewer;
    viewer.onSeek(kStillAt);
    qint64 chars = 0;
    for (auto _ : state) {
        const QImage frame = viewer.compositor()->renderStillFrame(kStillAt);
        const QString context = viewer.buildEditContext();
        benchmark::DoNotOptimize(frame.constBits());
        chars = context.size();
        if (frame.isNull()) {
            state.SkipWithError("no still frame");
            break;
        }
    }
    state.counters["context_chars"] = double(chars);
}
BENCHMARK(BM_SubmitToRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The outside baseline of the still frame: ffmpeg seeking to the same time
// and writing one frame.
void BM_FfmpegOneFrame(benchmark::State &state)
{
    Take &t = take();
    if (!t.error.isEmpty()) {
        state.SkipWithError(qPrintable(t.error));
        return;
    }
    const QString out = t.dir.filePath(QStringLiteral("frame.png"));
    for (auto _ : state) {
        const recording::ToolResult r = recording::runTool(
            AppPaths::ffmpegPath(),
            {"-hide_banner", "-loglevel", "error", "-y", "-ss", QString::number(kStillAt), "-i",
             "file:" + t.dir.filePath(QStringLiteral("recording.mp4")), "-frames:v", "1", "file:" + out},
            60000, false);
        if (r.exitCode != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
    }
}
BENCHMARK(BM_FfmpegOneFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    std::printf("refresh of a 30 fps preview: %.0f ms\n", kRefreshMs);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    take().viewer.reset();
    return 0;
}
