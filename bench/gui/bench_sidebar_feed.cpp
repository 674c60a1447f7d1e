// The sidebar's live feed, offscreen: one recap tile added as the
// controller adds it (addLiveSnapshotCard with a 320 x 180 picture, then
// the delete button and the note footer) while the feed already holds
// 0 and 499 tiles, against the 16.7 ms frame of a 60 Hz display
// ("of_frame" below 1 fits in a frame). Beside it, the same tile without
// its thumbnail (a null picture) to show what the rendering costs, and the
// feed's layout and paint with 500 tiles after the last one landed.

#include "gui/Sidebar.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <memory>

using namespace velmarinth;

namespace {

constexpr double kFrameSeconds = 1.0 / 60.0;

QImage recapThumbnail()
{
    QImage image(320, 180, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 320, 180);
    g.setColorAt(0, QColor(30, 60, 120));
    g.setColorAt(1, QColor(220, 180, 40));
    p.fillRect(image.rect(), g);
    p.setPen(Qt::white);
    for (int y = 0; y < 180; y += 16)
        p.drawText(8, y + 12, QStringLiteral("Settings · General · %1").arg(y));
    return image;
}

void addRecapTile(Sidebar &sidebar, const QImage &image, int n)
{
    const QString key = QStringLiteral("/sessions/take/pin_%1.jpg").arg(n);
    QWidget *tile = sidebar.addLiveSnapshotCard(image, QStringLiteral("Pin %1").arg(n), qint64(n) * 1000,
                                                QStringLiteral("pin"));
    sidebar.attachRecapDelete(tile, key);
    sidebar.attachSnapshotTile(tile, key, n % 3 ? QString() : QStringLiteral("A note for pin %1").arg(n));
}

// A shown sidebar whose feed already holds `existing` recap tiles.
std::unique_ptr<Sidebar> feedWith(int existing, const QImage &image)
{
    auto sidebar = std::make_unique<Sidebar>();
    sidebar->resize(Sidebar::kOpenWidth, 900);
    sidebar->show();
    for (int i = 0; i < existing; ++i)
        addRecapTile(*sidebar, image, i);
    QCoreApplication::processEvents();
    return sidebar;
}

// One tile added, laid out and the feed repainted, as the next frame would.
void BM_AddRecapTile(benchmark::State &state)
{
    const bool thumbnail = state.range(1) != 0;
    const QImage image = thumbnail ? recapThumbnail() : QImage();
    std::unique_ptr<Sidebar> sidebar = feedWith(int(state.range(0)), image);
    int n = int(state.range(0));
    for (auto _ : state) {
        addRecapTile(*sidebar, image, n++);
        sidebar->feedContainer->layout()->activate();
        sidebar->repaint();
        state.PauseTiming();
        // Back to the same count, so each round adds the same tile.
        sidebar->removeLiveSnapshot(QStringLiteral("/sessions/take/pin_%1.jpg").arg(n - 1));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["of_frame"] = benchmark::Counter(double(state.iterations()) * kFrameSeconds,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AddRecapTile)
    ->ArgNames({"existing", "thumbnail"})
    ->Args({0, 1})
    ->Args({499, 1})
    ->Args({499, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);

// All 500 tiles added in one go (a recap replayed when the sidebar binds
// to it), per tile.
void BM_Replay500(benchmark::State &state)
{
    const QImage image = recapThumbnail();
    for (auto _ : state) {
        state.PauseTiming();
        auto sidebar = feedWith(0, image);
        state.ResumeTiming();
        for (int i = 0; i < 500; ++i)
            addRecapTile(*sidebar, image, i);
        sidebar->feedContainer->layout()->activate();
        sidebar->repaint();
        state.PauseTiming();
        sidebar.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["per_tile_of_frame"] =
        benchmark::Counter(double(state.iterations()) * 500 * kFrameSeconds,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Replay500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
