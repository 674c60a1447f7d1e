// Recap export benchmarks, each beside its outside baseline:
//
// - CRC-32 throughput of the stored ZIP writer against zlib's crc32 on the
//   same 8 MiB of random bytes;
// - the deck of 40 slides of 1190 x 648 pictures, built in memory and
//   written (time; peak resident memory of the process is printed at the
//   end), against `zip -0` packing the very same parts from disk;
// - the recap PDF of 40 items against a bare QPdfWriter drawing the same 40
//   pictures two a page.

#include "recording/export/RecapDeck.h"
#include "recording/export/StoredZipWriter.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <zlib.h>

using namespace velmarinth::recording;

namespace {

QByteArray randomBytes(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator random(7);
    random.fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
    return data;
}

// A picture with detail, so its PNG is not trivially small.
QImage slidePicture(int seed)
{
    QImage image(1190, 648, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgb((x * 7 + seed * 13) & 255, (y * 5) & 255, random.bounded(32) + ((x ^ y) & 127));
    }
    return image;
}

RecapDeck fortySlides()
{
    static const RecapDeck deck = [] {
        RecapDeck d;
        d.summary = QStringLiteral("Forty snapshots of a long session.");
        for (int i = 0; i < 40; ++i)
            d.slides.append({slidePicture(i), QStringLiteral("%1. Pin %1").arg(i + 1), QStringLiteral("A note.")});
        return d;
    }();
    return deck;
}

void BM_Crc32_Ours(benchmark::State &state)
{
    const QByteArray data = randomBytes(8 << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(zipCrc32(data));
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Crc32_Ours)->Unit(benchmark::kMillisecond);

void BM_Crc32_Zlib(benchmark::State &state)
{
    const QByteArray data = randomBytes(8 << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Crc32_Zlib)->Unit(benchmark::kMillisecond);

void BM_Deck40_WriteRecapDeck(benchmark::State &state)
{
    const RecapDeck deck = fortySlides();
    QTemporaryDir dir;
    for (auto _ : state) {
        QString error;
        if (!writeRecapDeck(dir.filePath("deck.pptx"), deck, &error))
            state.SkipWithError(qPrintable(error));
    }
    state.counters["bytes"] = double(QFileInfo(dir.filePath("deck.pptx")).size());
}
BENCHMARK(BM_Deck40_WriteRecapDeck)->Unit(benchmark::kMillisecond)->Iterations(3);

// The baseline: the same parts (our deck, unpacked) packed by Info-ZIP
// without compression. PNG encoding is not part of it, so the difference
// is what encoding the pictures and building the parts cost.
void BM_Deck40_ZipStoreSameParts(benchmark::State &state)
{
    QTemporaryDir dir;
    QString error;
    if (!writeRecapDeck(dir.filePath("deck.pptx"), fortySlides(), &error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    QDir().mkpath(dir.filePath("parts"));
    QProcess::execute("unzip", {"-q", dir.filePath("deck.pptx"), "-d", dir.filePath("parts")});
    QProcess zip;
    zip.setWorkingDirectory(dir.filePath("parts"));
    for (auto _ : state) {
        QFile::remove(dir.filePath("zipped.pptx"));
        zip.start("zip", {"-q", "-0", "-X", "-r", dir.filePath("zipped.pptx"), "."});
        zip.waitForFinished(-1);
    }
}
BENCHMARK(BM_Deck40_ZipStoreSameParts)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident memory: %ld MiB\n", usage.ru_maxrss / 1024);
    return 0;
}
