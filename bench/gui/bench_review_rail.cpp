// The review rail's rebuild, offscreen: setSnapshots with 100 snapshots of
// 1920 x 1080 (PNG, as the recorder writes them) against a 100 ms UI budget
// ("of_budget" below 1 is within it), rows and collapsed cells included;
// the pictures are decoded on a pool thread, so the time until all of them
// have landed is measured apart.
// Rows alone, at 500, 1,000 and 2,000 snapshots, with the events the
// rebuild leaves handled, show how the rebuild grows with the count.
// Beside it, one thumbnail decoded two ways: the whole picture then scaled
// (what the rail does), and QImageReader::setScaledSize at the thumbnail's
// cover size; "psnr_db" is how closely the second agrees with the first.

#include "gui/StageReviewLeftRail.h"

#include <QApplication>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cmath>

using namespace velmarinth;

namespace {

struct Fixture {
    QTemporaryDir dir;
    QList<SnapshotRailEntry> items;
    Fixture()
    {
        // A picture with detail (gradients, text, lines) so scaling has work.
        QImage image(1920, 1080, QImage::Format_RGB32);
        QPainter p(&image);
        QLinearGradient g(0, 0, 1920, 1080);
        g.setColorAt(0, QColor(30, 60, 120));
        g.setColorAt(1, QColor(220, 180, 40));
        p.fillRect(image.rect(), g);
        p.setPen(Qt::white);
        for (int y = 0; y < 1080; y += 24)
            p.drawText(20, y + 18, QStringLiteral("Settings · General · About · %1").arg(y));
        for (int x = 0; x < 1920; x += 37)
            p.drawLine(x, 0, 1920 - x, 1080);
        p.end();
        for (int i = 0; i < 100; ++i) {
            const QString path = dir.filePath(QStringLiteral("snap_%1.png").arg(i, 3, 10, QLatin1Char('0')));
            image.save(path);
            items.append({path, QStringLiteral("Snapshot %1").arg(i + 1), QStringLiteral("iPhone · 0:%1").arg(i), i % 3 == 0});
        }
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void BM_RailRebuild100(benchmark::State &state)
{
    Fixture &f = fixture();
    StageReviewLeftRail rail;
    rail.resize(248, 900);
    rail.show();
    for (auto _ : state) {
        rail.setSnapshots(f.items);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    state.counters["of_budget"] = benchmark::Counter(double(state.iterations()) * 0.100,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RailRebuild100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Until every picture of the rebuild has landed (decoded on a pool thread
// while the GUI thread stays free).
void BM_RailThumbnailsLanded100(benchmark::State &state)
{
    Fixture &f = fixture();
    StageReviewLeftRail rail;
    rail.resize(248, 900);
    rail.show();
    for (auto _ : state) {
        rail.setSnapshots(f.items);
        while (rail.thumbnailsPending())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
BENCHMARK(BM_RailThumbnailsLanded100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Rows alone, without pictures, at 500, 1,000 and 2,000 snapshots: a
// rebuild grows with the count, never with its square ("BigO" below).
void BM_RailRebuildRows(benchmark::State &state)
{
    QList<SnapshotRailEntry> items;
    for (int i = 0; i < state.range(0); ++i)
        items.append({QString(), QStringLiteral("Snapshot %1").arg(i + 1), QStringLiteral("0:%1").arg(i), i % 3 == 0});
    StageReviewLeftRail rail;
    rail.resize(248, 900);
    rail.show();
    rail.setSnapshots(items);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The rebuild and the events it leaves (layout, showing, deleting the
    // old rows), as the event loop of a running program handles them.
    for (auto _ : state) {
        rail.setSnapshots(items);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RailRebuildRows)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The rail's way: the whole picture, then a smooth scale to cover 72 x 50.
QImage fullThenScaled(const QString &path)
{
    QImageReader reader(path);
    return reader.read().scaled(QSize(72, 50), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
}

// Decoding at the cover size directly.
QImage decodedScaled(const QString &path)
{
    QImageReader reader(path);
    const QSize full = reader.size();
    reader.setScaledSize(full.scaled(QSize(72, 50), Qt::KeepAspectRatioByExpanding));
    return reader.read();
}

double psnr(const QImage &a0, const QImage &b0)
{
    const QImage a = a0.convertToFormat(QImage::Format_RGB32);
    const QImage b = b0.convertToFormat(QImage::Format_RGB32).scaled(a.size());
    double se = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int dr = qRed(p) - qRed(q), dg = qGreen(p) - qGreen(q), db = qBlue(p) - qBlue(q);
            se += dr * dr + dg * dg + db * db;
        }
    const double mse = se / (3.0 * a.width() * a.height());
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

void BM_ThumbnailFullDecode(benchmark::State &state)
{
    const QString path = fixture().items.first().imagePath;
    for (auto _ : state)
        benchmark::DoNotOptimize(fullThenScaled(path));
}
BENCHMARK(BM_ThumbnailFullDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThumbnailScaledDecode(benchmark::State &state)
{
    const QString path = fixture().items.first().imagePath;
    for (auto _ : state)
        benchmark::DoNotOptimize(decodedScaled(path));
    state.counters["psnr_db"] = psnr(fullThenScaled(path), decodedScaled(path));
}
BENCHMARK(BM_ThumbnailScaledDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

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
