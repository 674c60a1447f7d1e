// The recap PDF of 40 snapshots (two a page, headings, dates, write-ups in
// their column) against its baseline: a bare QPdfWriter drawing the same 40
// pictures at the same size and place, nothing else. Time per document and
// the file sizes.

#include "app/controller/VelmarinthApp.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFileInfo>
#include <QPainter>
#include <QPdfWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>

using namespace velmarinth;

namespace {

// Draws the same set of synthetic pictures through two routes so that their time and output size
// can be compared. The items are built once, on the first call, and handed out by reference; the
// app's PDF writer takes them whole, while the bare loop reads just their images. Each benchmark
// writes into its own temporary folder and reads the file size after its loop, before that folder
// is deleted.
const QList<recording::RecapItem> &fortyItems()
{
    static const QList<recording::RecapItem> items = [] {
        QList<recording::RecapItem> list;
        for (int i = 0; i < 40; ++i) {
            QImage image(1190, 648, QImage::Format_RGB32);
            // Seeding with the index gives every picture its own noise yet the same pixels on each
            // run, so file sizes stay comparable.
            QRandomGenerator random(i);
            for (int y = 0; y < image.height(); ++y) {
                auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
                for (int x = 0; x < image.width(); ++x)
                    line[x] = qRgb((x * 7 + i * 13) & 255, (y * 5) & 255, random.bounded(32) + ((x ^ y) & 127));
            }
            recording::RecapItem item;
            item.type = QStringLiteral("pin");
            item.pinNumber = i + 1;
            item.image = image;
            item.timestamp = QDateTime(QDate(2026, 12, 13), QTime(10, 0).addSecs(i * 30));
            item.userNote = QStringLiteral("The checkout button overlaps the total on narrow screens.");
            list.append(item);
        }
        return list;
    }();
    return items;
}

void BM_RecapPdf40(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("recap.pdf");
    for (auto _ : state)
        VelmarinthApp::writeRecapPdf(path, QStringLiteral("A summary of the session."), fortyItems());
    state.counters["bytes"] = double(QFileInfo(path).size());
}
BENCHMARK(BM_RecapPdf40)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BareQPdfWriter40(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("bare.pdf");
    for (auto _ : state) {
        QPdfWriter writer(path);
        // Page size, resolution and margins are set before the painter begins, so they already
        // hold for the first page.
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setResolution(300);
        writer.setPageMargins(QMarginsF(36, 36, 36, 36), QPageLayout::Point);
        QPainter painter(&writer);
        for (int i = 0; i < 40; ++i) {
            // The painter opens page one itself, so i = 0 is skipped; i = 2, 4 ... 38 add 19 more,
            // 20 pages in all.
            if (i % 2 == 0 && i != 0)
                writer.newPage();
            const QRect v = painter.viewport();
            const int half = v.height() / 2;
            const QImage &picture = fortyItems().at(i).image;
            const QSize size = picture.size().scaled(QSize(int(v.width() * 0.56), half), Qt::KeepAspectRatio);
            // Even items start at the top, odd ones at half the height.
            painter.drawImage(QRect(QPoint(v.left(), v.top() + (i % 2) * half), size), picture);
        }
    }
    state.counters["bytes"] = double(QFileInfo(path).size());
}
BENCHMARK(BM_BareQPdfWriter40)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char **argv)
{
    // Qt picks its platform plugin while QApplication is constructed, so this must come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
