// Project-file figures. Each has its outside floor beside it: a bare
// QJsonDocument parse or serialisation of the same bytes.
// - A large project (5,000 zoom segments, 1,000 annotation spans of 10
//   marks): loadProject and saveProject against QJsonDocument::fromJson and
//   QJsonDocument::toJson of the same file, with the parts in between
//   (the project from a parsed object; projectToJson, the object route that
//   writeProjectJson takes; the check that the file to replace holds an
//   object; an atomic write of the same bytes).
// - The cursor track of a one-hour take logged at 60 Hz (216,000 events):
//   readCursorSamples and readClicksJson against QJsonDocument::fromJson.
// Peak heap of each (bytes in use above the start of the call, counted by a
// malloc wrapper) is printed first.

#include "recording/edit/ClickPoint.h"
#include "recording/edit/ClickLog.h"
#include "recording/edit/CursorTrack.h"
#include "recording/edit/SessionFile.h"
#include "recording/edit/JsonScanner.h"
#include "recording/edit/ProjectFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include <atomic>
#include <cerrno>

#include <malloc.h>

using namespace velmarinth::recording;

// Counting malloc: glibc's own allocator underneath, with the bytes in use
// tracked while heapCounting is set.
std::atomic<bool> heapCounting{false};
// Signed, because a block allocated before counting began may be freed while it is on. The count
// then drops below zero, so it is a balance since the last reset and not the size of the whole
// heap.
std::atomic<long long> heapLive{0};
// Highest value heapLive has reached since peakMiB last zeroed both. It is only ever raised while
// counting, so a run that frees more than it allocates leaves it at 0.
std::atomic<long long> heapPeak{0};

extern "C" {
// glibc's own entry points. The replacements below have to call these names, since a plain malloc
// inside malloc would call itself without end.
void *__libc_malloc(size_t);
void __libc_free(void *);
void *__libc_realloc(void *, size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace {

// Adds (sign 1) or removes (sign -1) one block and raises the peak if needed. The size comes from
// malloc_usable_size, so it is what the allocator really set aside, which may exceed the request.
// The block must still be allocated when this is called. It must not allocate anything itself, as
// that would come straight back here.
inline void counted(void *p, long long sign)
{
    if (!p || !heapCounting.load(std::memory_order_relaxed))
        return;
    // fetch_add returns the value before the addition, so the size is added once more to get the
    // new total: with 100 bytes live and a 32-byte block, it returns 100 and live becomes 132.
    const long long live = heapLive.fetch_add(sign * (long long)malloc_usable_size(p)) + sign * (long long)malloc_usable_size(p);
    long long peak = heapPeak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak with the value another thread stored, so the loop ends once
    // this thread's total is in place or a higher one is already there.
    while (live > peak && !heapPeak.compare_exchange_weak(peak, live)) {
    }
}

} // namespace

extern "C" {
void *malloc(size_t n)
{
    void *p = __libc_malloc(n);
    counted(p, 1);
    return p;
}
void free(void *p)
{
    // Counted before the release, because the size of a block can't be asked for once it has been
    // freed.
    counted(p, -1);
    __libc_free(p);
}
void *calloc(size_t n, size_t size)
{
    void *p = __libc_calloc(n, size);
    counted(p, 1);
    return p;
}
void *realloc(void *old, size_t n)
{
    // Taken before the call, since old may no longer be a valid block afterwards. A null old makes
    // realloc act as malloc and counts as 0 bytes.
    const long long before = old ? (long long)malloc_usable_size(old) : 0;
    void *p = __libc_realloc(old, n);
    // When growing fails, the old block stays allocated and the balance must not move. Otherwise
    // the old size goes out before the new one comes in, so a resize from 64 to 96 usable bytes
    // raises the total by 32.
    if (p && heapCounting.load(std::memory_order_relaxed)) {
        heapLive.fetch_sub(before);
        counted(p, 1);
    }
    return p;
}
void *memalign(size_t alignment, size_t n)
{
    void *p = __libc_memalign(alignment, n);
    counted(p, 1);
    return p;
}
void *aligned_alloc(size_t alignment, size_t n)
{
    // Goes through the memalign above, which does the counting. Counting here as well would enter
    // the block twice.
    return memalign(alignment, n);
}
int posix_memalign(void **out, size_t alignment, size_t n)
{
    void *p = memalign(alignment, n);
    // posix_memalign reports failure through its return value, and the caller's pointer is left as
    // it was.
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
}

namespace {

// Builds the same project on each run, because the generator has a fixed seed. Adding or
// reordering a draw changes all the values after it, and so the bytes that the figures are
// measured on.
SmartProject largeProject()
{
    QRandomGenerator rng(5000);
    SmartProject p;
    p.smartCapture = true;
    p.duration = 3600.0;
    p.geometry.videoW = 2560;
    p.geometry.videoH = 1440;
    p.sources.screen = QStringLiteral("recording.mp4");
    p.sources.events = QStringLiteral("clicks.json");
    p.camera.track = QStringLiteral("webcam.mov");
    for (int i = 0; i < 5000; ++i) {
        ZoomSegment z;
        // 5,000 starts 720 ms apart fill the 3,600 s duration exactly. A segment lasts 400 to 699
        // ms, so at least 21 ms stay free before the next and none overlap.
        z.startMs = qint64(i) * 720;
        z.endMs = z.startMs + 400 + rng.bounded(300);
        z.cx = rng.generateDouble();
        z.cy = rng.generateDouble();
        z.level = 1.5 + rng.generateDouble();
        z.easeInMs = z.easeOutMs = 550;
        z.edit = rng.bounded(4) == 0;
        p.zoom.segments.append(z);
    }
    for (int i = 0; i < 1000; ++i) {
        AnnotationSpan span;
        // 1,000 starts 3,600 ms apart also span the whole hour, and a length of 3,000 ms leaves
        // 600 ms between spans.
        span.startMs = qint64(i) * 3600;
        span.endMs = span.startMs + 3000;
        for (int m = 0; m < 10; ++m) {
            AnnotationMark mark;
            // The ten marks cycle through kinds 0 to 3, so kinds 0 and 1 occur three times in a
            // span and kinds 2 and 3 twice.
            mark.kind = m % 4;
            const int points = mark.kind <= AnnotationMark::Arrow ? 12 : 1;
            double x = rng.generateDouble(), y = rng.generateDouble();
            // The points drift right and down by less than 0.02 a step. After the loop x and y lie
            // one step past the last point, and the barbs are placed from there.
            for (int k = 0; k < points; ++k) {
                mark.points.append(QPointF(x, y));
                x += rng.generateDouble() * 0.02;
                y += rng.generateDouble() * 0.02;
            }
            if (mark.kind == AnnotationMark::Arrow)
                mark.barbs = {QPointF(x - 0.01, y - 0.02), QPointF(x - 0.02, y - 0.01)};
            if (mark.kind == AnnotationMark::Text)
                mark.text = QStringLiteral("Note %1").arg(i);
            mark.number = m + 1;
            mark.width = 0.004 + rng.generateDouble() * 0.004;
            span.marks.append(mark);
        }
        p.annotations.append(span);
    }
    return p;
}

// Builds the click log as a random walk of the cursor, again from a fixed seed. The walk is
// clamped to 1600 by 900, which is the 3200 by 1800 video size divided by the pxPerPt of 2.
QByteArray oneHourClicksJson()
{
    QRandomGenerator rng(60);
    QJsonArray events;
    double x = 800, y = 450;
    for (int i = 0; i < 216000; ++i) {
        x = std::clamp(x + rng.bounded(20.0) - 10.0, 0.0, 1600.0);
        y = std::clamp(y + rng.bounded(14.0) - 7.0, 0.0, 900.0);
        // Milliseconds at 60 events a second, rounded to three decimals: event 1 gets 16.667 and
        // event 60 gets 1000. About one event in a hundred has type 1.
        events.append(QJsonObject{{"t", std::round(i * 1000.0 / 60.0 * 1000.0) / 1000.0},
                                  {"x", std::round(x * 10) / 10},
                                  {"y", std::round(y * 10) / 10},
                                  {"type", rng.bounded(100) == 0 ? 1 : 0}});
    }
    const QJsonObject root{
        {"geometry", QJsonObject{{"originXpts", 0}, {"originYpts", 0}, {"pxPerPt", 2}, {"videoW", 3200}, {"videoH", 1800}}},
        {"events", events}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Inputs shared by all the benchmarks and the memory table, on disk and in memory. The temporary
// directories are deleted with the object, so it has to outlive every use of their paths.
struct Fixture {
    QTemporaryDir projectDir;
    QTemporaryDir takeDir;
    SmartProject project;
    QByteArray projectBytes;
    QJsonObject projectObject;
    QByteArray clicksBytes;

    Fixture()
    {
        project = largeProject();
        saveProject(projectDir.path(), project);
        QFile f(projectDir.filePath("project.json"));
        f.open(QIODevice::ReadOnly);
        // Read back from the file that saveProject wrote, so the bare parse and serialisation work
        // on the very content that loadProject reads.
        projectBytes = f.readAll();
        projectObject = QJsonDocument::fromJson(projectBytes).object();
        clicksBytes = oneHourClicksJson();
        QFile c(takeDir.filePath("clicks.json"));
        c.open(QIODevice::WriteOnly);
        c.write(clicksBytes);
    }
};

// Built on the first call and kept until exit. printMemory makes that call before any benchmark
// runs, so the costly setup falls outside the timings.
Fixture &fixture()
{
    static Fixture f;
    return f;
}

void BM_ProjectLoad(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        // A fresh project for each pass, so that nothing loaded earlier is reused. Its destruction
        // is part of the measured time.
        SmartProject p;
        benchmark::DoNotOptimize(loadProject(f.projectDir.path(), p));
    }
    state.SetBytesProcessed(state.iterations() * f.projectBytes.size());
}
BENCHMARK(BM_ProjectLoad)->Unit(benchmark::kMillisecond);

void BM_ProjectLoad_FloorParse(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(QJsonDocument::fromJson(f.projectBytes));
    state.SetBytesProcessed(state.iterations() * f.projectBytes.size());
}
BENCHMARK(BM_ProjectLoad_FloorParse)->Unit(benchmark::kMillisecond);

// Starts from an object that is already parsed, so it times only the conversion. It reports no
// byte rate because it reads no text.
void BM_ProjectLoad_StepFromObject(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(projectFromJson(f.projectObject));
}
BENCHMARK(BM_ProjectLoad_StepFromObject)->Unit(benchmark::kMillisecond);

// The fixture has already saved once, so each pass replaces an existing project.json and never
// times a first save.
void BM_ProjectSave(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(saveProject(f.projectDir.path(), f.project));
    state.SetBytesProcessed(state.iterations() * f.projectBytes.size());
}
BENCHMARK(BM_ProjectSave)->Unit(benchmark::kMillisecond);

void BM_ProjectSave_FloorSerialise(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(QJsonDocument(f.projectObject).toJson(QJsonDocument::Indented));
    state.SetBytesProcessed(state.iterations() * f.projectBytes.size());
}
BENCHMARK(BM_ProjectSave_FloorSerialise)->Unit(benchmark::kMillisecond);

void BM_ProjectSave_FloorWriteFile(benchmark::State &state)
{
    Fixture &f = fixture();
    // A name of its own keeps project.json untouched for the load benchmarks. QSaveFile writes to
    // a temporary file and puts it in place only on commit, so the commit belongs in the timed
    // loop.
    const QString path = f.projectDir.filePath("floor.json");
    for (auto _ : state) {
        QSaveFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(f.projectBytes);
        benchmark::DoNotOptimize(file.commit());
    }
    state.SetBytesProcessed(state.iterations() * f.projectBytes.size());
}
BENCHMARK(BM_ProjectSave_FloorWriteFile)->Unit(benchmark::kMillisecond);

void BM_ProjectSave_StepToObject(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(projectToJson(f.project));
}
BENCHMARK(BM_ProjectSave_StepToObject)->Unit(benchmark::kMillisecond);

void BM_ProjectSave_StepCheckExisting(benchmark::State &state)
{
    Fixture &f = fixture();
    // Runs on the bytes in memory, so reading the file is not part of this figure.
    for (auto _ : state)
        benchmark::DoNotOptimize(jsonTextIsObject(f.projectBytes.constData(), f.projectBytes.size()));
}
BENCHMARK(BM_ProjectSave_StepCheckExisting)->Unit(benchmark::kMillisecond);

void BM_CursorTrackOneHour(benchmark::State &state)
{
    Fixture &f = fixture();
    QList<CursorSample> samples;
    for (auto _ : state) {
        QList<CursorSample> fresh;
        benchmark::DoNotOptimize(readCursorSamples(f.takeDir.path(), fresh));
        // Keeps the last result for the event counter. Moving avoids copying the list, but
        // dropping the previous one is still timed.
        samples = std::move(fresh);
    }
    state.counters["events"] = double(samples.size());
    state.SetBytesProcessed(state.iterations() * f.clicksBytes.size());
}
BENCHMARK(BM_CursorTrackOneHour)->Unit(benchmark::kMillisecond);

void BM_ClicksOneHour(benchmark::State &state)
{
    Fixture &f = fixture();
    const QString path = f.takeDir.filePath("clicks.json");
    size_t n = 0;
    for (auto _ : state) {
        std::vector<ClickPoint> clicks;
        benchmark::DoNotOptimize(readClicksJson(path, clicks));
        n = clicks.size();
    }
    state.counters["clicks"] = double(n);
    state.SetBytesProcessed(state.iterations() * f.clicksBytes.size());
}
BENCHMARK(BM_ClicksOneHour)->Unit(benchmark::kMillisecond);

void BM_ClicksOneHour_FloorParse(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(QJsonDocument::fromJson(f.clicksBytes));
    state.SetBytesProcessed(state.iterations() * f.clicksBytes.size());
}
BENCHMARK(BM_ClicksOneHour_FloorParse)->Unit(benchmark::kMillisecond);

// Peak heap in use while `work` runs, above what was in use when it began,
// in MiB. Every allocation of the process goes through the counting malloc
// below; counting is on only inside this call.
double peakMiB(const std::function<void()> &work)
{
    // Each piece of work therefore runs twice and must be repeatable.
    work(); // first-use statics are not the work's own
    heapLive.store(0);
    heapPeak.store(0);
    // Switched on only after both totals are zeroed, and off before the peak is read, so this
    // function's own bookkeeping stays out of the figure.
    heapCounting.store(true);
    work();
    heapCounting.store(false);
    return double(heapPeak.load()) / 1048576.0;
}

void printMemory()
{
    Fixture &f = fixture();
    std::printf("project.json: %.1f MiB, %lld zoom segments, %lld annotation spans of 10 marks\n",
                f.projectBytes.size() / 1048576.0, qlonglong(f.project.zoom.segments.size()),
                qlonglong(f.project.annotations.size()));
    std::printf("clicks.json: %.1f MiB, 216000 events\n", f.clicksBytes.size() / 1048576.0);
    std::printf("peak heap in use above the start of the call (MiB):\n");
    // The project lives until the lambda returns, so the peak covers the finished result as well
    // as the temporary memory used to build it.
    std::printf("  loadProject                         %7.1f\n", peakMiB([&] {
                    SmartProject p;
                    loadProject(f.projectDir.path(), p);
                }));
    std::printf("  floor: QJsonDocument::fromJson       %7.1f\n",
                peakMiB([&] { benchmark::DoNotOptimize(QJsonDocument::fromJson(f.projectBytes)); }));
    std::printf("  saveProject                         %7.1f\n",
                peakMiB([&] { saveProject(f.projectDir.path(), f.project); }));
    std::printf("  floor: QJsonDocument::toJson         %7.1f\n",
                peakMiB([&] { benchmark::DoNotOptimize(QJsonDocument(f.projectObject).toJson()); }));
    std::printf("  readCursorSamples (one hour)        %7.1f\n", peakMiB([&] {
                    QList<CursorSample> s;
                    readCursorSamples(f.takeDir.path(), s);
                }));
    std::printf("  readClicksJson (one hour)           %7.1f\n", peakMiB([&] {
                    std::vector<ClickPoint> c;
                    readClicksJson(f.takeDir.filePath("clicks.json"), c);
                }));
    std::printf("  floor: QJsonDocument::fromJson       %7.1f\n",
                peakMiB([&] { benchmark::DoNotOptimize(QJsonDocument::fromJson(f.clicksBytes)); }));
    std::printf("  reading the bytes alone             %7.1f\n", peakMiB([&] {
                    FileBytes b;
                    b.open(f.takeDir.filePath("clicks.json"), kMaxClickLogBytes);
                }));
    // Computed as one sample per event, to show how much of the readCursorSamples peak is the
    // result itself.
    std::printf("  (the cursor track itself: %.1f MiB)\n", 216000.0 * sizeof(CursorSample) / 1048576.0);
    // Pushes the table out before the benchmark library starts to print its own results.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Runs before the benchmark flags are parsed, so the table is printed whatever filter is
    // given.
    printMemory();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
