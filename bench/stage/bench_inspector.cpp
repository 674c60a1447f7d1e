// The inspector's work on a viewer's selection change, and its background
// picture on a resize, each beside its baseline:
//
// - setSmartProject + setSelection + the object view for a project of 1,000
//   zooms, 300 banners, 200 camera stretches and 100 blurs, against the
//   16.7 ms of a frame at 60 Hz and against one copy of that project (the
//   least any hand-over costs);
// - a Background Image tile resized with a 24-megapixel picture: the cached
//   decode rescaled against decoding the file again on every resize.

#include "recording/edit/SmartProject.h"
#include "recording/render/WallpaperImage.h"
#include "stage/InspectorWidgets_p.h"
#include "stage/StageControlPanel.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>

using namespace velmarinth;

namespace {

constexpr double kFrameBudgetMs = 1000.0 / 60.0;

recording::SmartProject bigProject()
{
    recording::SmartProject p;
    p.duration = 3600;
    p.geometry.videoW = 2560;
    p.geometry.videoH = 1440;
    for (int i = 0; i < 1000; ++i)
        p.zoom.segments.append({qint64(i) * 3000, qint64(i) * 3000 + 2000, 0.5, 0.5, 2.0, 350, 350, i % 2 == 0});
    for (int i = 0; i < 300; ++i) {
        recording::CaptionItem c;
        c.tStart = i * 10;
        c.tEnd = i * 10 + 3;
        c.text = QStringLiteral("Banner number %1 with some words").arg(i);
        p.captions.append(c);
    }
    p.camera.track = QStringLiteral("webcam.mov");
    for (int i = 0; i < 200; ++i)
        p.camera.segments.append({QStringLiteral("webcam_%1.mov").arg(i), qint64(i) * 18000, qint64(i) * 18000 + 9000});
    for (int i = 0; i < 100; ++i) {
        recording::BlurItem b;
        b.startMs = qint64(i) * 30000;
        b.endMs = b.startMs + 5000;
        p.blurs.append(b);
    }
    return p;
}

void BM_SelectionChange(benchmark::State &state)
{
    const recording::SmartProject project = bigProject();
    stage::StageControlPanel panel;
    panel.resize(380, 1000);
    panel.show();
    QCoreApplication::processEvents();
    int i = 0;
    double totalMs = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        panel.setSmartProject(project);
        panel.setSelection(1, i % 1000);
        panel.setSelectionContext(3, -1);
        totalMs += t.nsecsElapsed() / 1e6;
        ++i;
    }
    state.counters["ms"] = totalMs / double(i);
    state.counters["budget_share"] = totalMs / double(i) / kFrameBudgetMs;
}

void BM_ProjectCopy(benchmark::State &state)
{
    const recording::SmartProject project = bigProject();
    for (auto _ : state) {
        recording::SmartProject copy = project;
        // A write detaches the lists, as the panel's edits would.
        copy.zoom.segments.detach();
        copy.captions.detach();
        copy.camera.segments.detach();
        copy.blurs.detach();
        benchmark::DoNotOptimize(copy);
    }
}

struct Picture {
    QTemporaryDir dir;
    QString path;
};

Picture &picture()
{
    static Picture p = [] {
        Picture made;
        QImage image(6000, 4000, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x)
                line[x] = qRgb(x % 256, y % 256, (x ^ y) % 256);
        }
        made.path = made.dir.filePath(QStringLiteral("wall.jpg"));
        image.save(made.path, "JPEG", 90);
        return made;
    }();
    return p;
}

void BM_TileResizeCached(benchmark::State &state)
{
    stage::anon::StyleTile tile(stage::anon::StyleTile::Image);
    tile.resize(56, 42);
    tile.show(); // a hidden widget gets its resize events only when shown
    tile.setImagePath(picture().path);
    int w = 56;
    for (auto _ : state) {
        w = w == 56 ? 80 : 56;
        tile.resize(w, w * 42 / 56);
    }
    state.counters["decodes"] = tile.decodes;
}

void BM_TileResizeRereading(benchmark::State &state)
{
    int w = 56;
    for (auto _ : state) {
        w = w == 56 ? 80 : 56;
        const QImage decoded = recording::loadWallpaper(picture().path);
        benchmark::DoNotOptimize(
            decoded.scaled(QSize(w, w * 42 / 56), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
    }
}

} // namespace

BENCHMARK(BM_SelectionChange)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ProjectCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TileResizeCached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TileResizeRereading)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
