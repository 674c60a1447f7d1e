// Scene detector and snapshot tracker benchmarks, on a 1170 x 2532 phone
// picture (ffmpeg's testsrc2), each beside its baseline and the 16.7 ms a
// frame lasts at 60 fps:
//
// - SceneDetector::processFrame for an analysed frame (reduce, compare,
//   keep the reduced copy), against a bare QImage::scaled(256, 256) plus
//   convertToFormat(Grayscale8) of the same frame;
// - the GUI-thread cost of a new snapshot (the slot's own work; pictures
//   and recognition go to a pool job), against what writing both pictures
//   in the slot would cost (full PNG plus the 320-wide thumbnail) and a bare
//   QImage::save of the frame as PNG.
//
// --cores=N (default 2) pins the process to the first N CPUs.

#include "bench/support/BenchCores.h"
#include "bench/support/TestFrames.h"
#include "recording/archive/SceneDetector.h"
#include "recording/archive/SnapshotTracker.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <vector>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

constexpr int kWidth = 1170;
constexpr int kHeight = 2532;

const std::vector<QImage> &frames()
{
    static const std::vector<QImage> f = bench::testsrcFrames(kWidth, kHeight, 8);
    return f;
}

void BM_ProcessFrame(benchmark::State &state)
{
    SceneDetector detector;
    auto now = std::make_shared<qint64>(0);
    detector.setClock([now] { return *now; });
    detector.processFrame(frames()[0]); // starts the clock
    std::size_t i = 1;
    for (auto _ : state) {
        *now += 200; // every call is analysed
        const QImage &frame = frames()[i++ % frames().size()];
        QElapsedTimer t;
        t.start();
        detector.processFrame(frame);
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
    }
    state.counters["budget_ms"] = 16.7;
}

void BM_BareReduce(benchmark::State &state)
{
    std::size_t i = 0;
    for (auto _ : state) {
        const QImage &frame = frames()[i++ % frames().size()];
        QElapsedTimer t;
        t.start();
        QImage grey = frame.scaled(256, 256).convertToFormat(QImage::Format_Grayscale8);
        benchmark::DoNotOptimize(grey.constBits());
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
    }
}

void BM_NewSnapshotGuiThread(benchmark::State &state)
{
    QTemporaryDir dir;
    SnapshotTracker tracker;
    auto now = std::make_shared<qint64>(1'700'000'000'000);
    tracker.setWallClock([now] { return *now; });
    tracker.setSessionDir(dir.path());
    tracker.start();
    std::size_t i = 0;
    for (auto _ : state) {
        *now += 1000; // never merged
        const QImage &frame = frames()[i++ % frames().size()];
        QElapsedTimer t;
        t.start();
        tracker.onSceneChanged(frame, 0.1);
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        // The pictures are written off this thread; wait outside the timing
        // so jobs do not pile up.
        while (tracker.pendingJobs() > 0) {
            QCoreApplication::processEvents();
            QThread::usleep(200);
        }
    }
    tracker.finalise();
    state.counters["budget_ms"] = 16.7;
}

void BM_PicturesInSlot(benchmark::State &state)
{
    QTemporaryDir dir;
    std::size_t i = 0;
    for (auto _ : state) {
        const QImage &frame = frames()[i++ % frames().size()];
        QElapsedTimer t;
        t.start();
        frame.save(dir.filePath("full.png"), "PNG");
        frame.scaledToWidth(320, Qt::SmoothTransformation).save(dir.filePath("thumb.png"), "PNG");
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
    }
    state.counters["budget_ms"] = 16.7;
}

void BM_BareSave(benchmark::State &state)
{
    QTemporaryDir dir;
    std::size_t i = 0;
    for (auto _ : state) {
        const QImage &frame = frames()[i++ % frames().size()];
        QElapsedTimer t;
        t.start();
        frame.save(dir.filePath("bare.png"), "PNG");
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
    }
}

} // namespace

BENCHMARK(BM_ProcessFrame)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReduce)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewSnapshotGuiThread)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PicturesInSlot)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSave)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    std::vector<char *> rest;
    const int cores = bench::takeCoresArgument(argc, argv, rest, 2);
    int restCount = int(rest.size());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\nvelmarinth.*=false\ndefault.warning=true"));
    benchmark::Initialize(&restCount, rest.data());
    benchmark::AddCustomContext("cores", std::to_string(cores));
    frames();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
