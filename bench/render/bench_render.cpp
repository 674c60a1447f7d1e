// Composite frame benchmarks, each beside its baseline:
//
// - a 1080p frame with every layer on the renderer and on the device raster,
//   against the 33 ms budget of 30 fps and against a bare smooth drawImage
//   of the screen into the same content rectangle (ratio);
// - the still background with its shadow through the per-thread cache
//   against painting it every frame;
// - the box blur of a 960x540 rectangle at radius 60 with running sums
//   against summing every window anew;
// - the editor preview's 1280x720 round trip (upload, raster, readback)
//   against the budget and against a memcpy of one frame;
// - a recorder's 1080p BGRA -> NV12 blit while a raster renders on another
//   thread, against the blit alone and against a renderer that would hold
//   the device's context mutex for a whole frame.
//
// --cores=N (default 0: not pinned) pins the process to the first N CPUs.

#include "bench/support/BenchCores.h"
#include "foundation/WorkerThread.h"
#include "recording/dx/DxPreview.h"
#include "recording/dx/DxRaster.h"
#include "recording/dx/DxVideoProcessor.h"
#include "recording/edit/SmartComposite.h"
#include "recording/render/BoxBlur.h"
#include "recording/render/CompositeRenderer.h"
#include "recording/render/LayerPainters.h"
#include "tests/render/BoxBlurReference.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

using namespace velmarinth;
using namespace velmarinth::recording;
using namespace velmarinth::recording::dx;
namespace gpu = velmarinth::platform::gpu;

namespace {

// Builds fixed inputs once and then times one operation per iteration, so both sides of a
// comparison see the same pixels. composite(), pictures() and device() are built on first use and
// shared by the benchmarks, including the worker thread of the blit benchmark. The frame
// benchmarks add up their own QElapsedTimer readings around the measured call alone and hand the
// sum to frameCounters. main must construct the QGuiApplication before any benchmark runs, because
// the pictures are painted with text.
constexpr double kBudgetMs = 1000.0 / 30.0;

// The phase moves the vertical lines and goes into the text, so pictures of different phases
// differ while costing the same to draw. Phase 3 puts lines at x = 3, 43, 83 and so on; phases 40
// apart share their lines and differ only in the text.
QImage screenPicture(int w, int h, int phase)
{
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, w, h);
    g.setColorAt(0.0, QColor(30, 60, 120));
    g.setColorAt(1.0, QColor(220, 140, 60));
    p.fillRect(image.rect(), g);
    p.setPen(QPen(Qt::white, 2));
    for (int x = phase % 40; x < w; x += 40)
        p.drawLine(x, 0, x, h);
    p.setFont(QFont(QStringLiteral("DejaVu Sans"), 18));
    for (int y = 40; y < h; y += 60)
        p.drawText(20, y, QStringLiteral("A line of screen text that the editor records, frame %1").arg(phase));
    return image;
}

// Switches on every layer the benchmarks draw. The item spans run from 0 to 60000 while duration
// and the caption's end are 60.0, so both describe the same minute in milliseconds and in seconds.
// The benchmarks start at t = 10.0, which is inside all of them.
SmartProject everyLayer()
{
    SmartProject p;
    p.smartCapture = true;
    p.geometry.videoW = 1920;
    p.geometry.videoH = 1080;
    p.duration = 60.0;
    p.background.enabled = true;
    p.background.padding = 0.06;
    p.background.round = 0.04;
    p.background.style = QStringLiteral("gradient");
    p.background.color = QStringLiteral("#18203A");
    p.background.color2 = QStringLiteral("#6A3A7A");
    p.zoom.autoZoom = false;
    p.zoom.segments = {ZoomSegment{0, 60000, 0.45, 0.45, 1.6, 300, 300, true}};
    p.cursor.hideWhenIdle = false;
    p.cursor.styleId = QStringLiteral("glow");
    p.camera.enabled = true;
    // Only a name here: the benchmarks pass the camera and phone pixels in as images or textures,
    // so neither path has to lead to a file.
    p.camera.track = QStringLiteral("camera.mp4");
    p.camera.mirror = true;
    p.iphone.enabled = true;
    p.iphone.path = QStringLiteral("phone.mp4");
    p.iphone.frame = true;
    p.iphone.size = 0.14;
    p.iphone.cx = 0.16;
    p.iphone.cy = 0.5;
    p.blurs = {BlurItem{0, 60000, 0.6, 0.12, 0.22, 0.18, 0.6, QStringLiteral("rect")}};
    CaptionItem caption;
    caption.tEnd = 60.0;
    caption.text = QStringLiteral("Every layer of a composite frame, drawn at 1080p");
    p.captions = {caption};
    AnnotationMark mark;
    mark.points = {{0.2, 0.7}, {0.35, 0.6}, {0.5, 0.72}};
    mark.width = 0.005;
    p.annotations = {AnnotationSpan{0, 60000, {mark}}};
    return p;
}

// A function-local static, so the first caller builds it and later callers get the same object.
// C++ guards that initialisation, which matters because the blit benchmark's worker calls this
// from a second thread. It is const, so the threads only share reads through this reference.
const SmartComposite &composite()
{
    static const SmartComposite c(everyLayer(), QList<CursorSample>{CursorSample{0.0, 600.0, 400.0, false},
                                                                    CursorSample{30.0, 1400.0, 700.0, true},
                                                                    CursorSample{60.0, 900.0, 500.0, false}});
    return c;
}

// Holds eight different screens so that a loop can show a new one each iteration with i % 8 and no
// painting inside the measured time. The camera and phone pictures are member initialisers and are
// ready before the constructor body fills the screens.
struct Pictures {
    std::vector<QImage> screens;
    QImage camera = screenPicture(640, 480, 3);
    QImage phone = screenPicture(390, 844, 5);
    Pictures()
    {
        for (int i = 0; i < 8; ++i)
            screens.push_back(screenPicture(1920, 1080, i));
    }
};

// The benchmarks call this before their loops, which keeps the painting of ten pictures out of the
// results. The reference stays valid until the process exits.
const Pictures &pictures()
{
    static const Pictures p;
    return p;
}

// One device for the whole process. The blit benchmark depends on that: the processor and the
// worker's raster can only compete for a context mutex if they use the same device.
std::shared_ptr<DxDevice> device()
{
    static std::shared_ptr<DxDevice> d = DxDevice::acquireShared();
    return d;
}

// Copies an image into a new texture. The context is used under the device's context mutex, since
// the blit benchmark's worker uploads while the main thread may use the same device; creating the
// texture stays outside the lock.
gpu::TexturePtr upload(const QImage &image)
{
    gpu::TexturePtr t = device()->createTexture(image.width(), image.height(), gpu::Format::BGRA8,
                                                gpu::kBindRenderTargetShaderResource);
    std::lock_guard<std::mutex> lock(device()->contextMutex());
    // RGB32 keeps its bytes as B, G, R, X on a little-endian machine, the order of BGRA8, so rows
    // go over without conversion. The image's own bytesPerLine is passed as the row pitch, so
    // padded rows would also be read correctly.
    device()->context()->updateSubresource(t.get(), 0, nullptr, image.constBits(), int(image.bytesPerLine()));
    return t;
}

// Takes the summed seconds of a whole loop and must be called after it, when state.iterations() is
// final. 0.5 s over 100 iterations gives 5 ms per frame and a budget share of 0.15. The max with 1
// avoids a division by zero.
void frameCounters(benchmark::State &state, double seconds)
{
    const double ms = seconds * 1000.0 / double(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["ms_per_frame"] = ms;
    state.counters["budget_share"] = ms / kBudgetMs;
}

void BM_RendererFrame1080p(benchmark::State &state)
{
    const Pictures &pics = pictures();
    QImage target(1920, 1080, QImage::Format_RGB32);
    // Lives outside the loop so that the overlay cache carries over from one frame to the next, as
    // in a running render.
    MarksOverlayCache cache;
    QElapsedTimer timer;
    double seconds = 0.0;
    int i = 0;
    for (auto _ : state) {
        const double t = 10.0 + i / 30.0;
        // Made before timer.start(), so ms_per_frame covers renderSmartFrame alone. The library's
        // own time per iteration covers the overlay too, and the two figures can therefore differ.
        const QImage overlay = marksOverlayImage(cache, composite(), t, QSize(1920, 1080));
        // The order is fixed: screen, camera, phone, overlay. The blit benchmark passes a null
        // QImage in the third place to keep the overlay in the fourth.
        const QImage layers[4] = {pics.screens[size_t(i % 8)], pics.camera, pics.phone, overlay};
        timer.start();
        renderSmartFrame(target, composite(), t, layers);
        seconds += double(timer.nsecsElapsed()) / 1e9;
        ++i;
    }
    frameCounters(state, seconds);
}

void BM_RasterFrame1080p(benchmark::State &state)
{
    const Pictures &pics = pictures();
    // All textures are uploaded before the loop, so the result holds no upload cost;
    // BM_PreviewRoundTrip720p is the one that includes it.
    std::vector<gpu::TexturePtr> screens;
    for (const QImage &s : pics.screens)
        screens.push_back(upload(s));
    const gpu::TexturePtr camera = upload(pics.camera);
    const gpu::TexturePtr phone = upload(pics.phone);
    gpu::TexturePtr target = device()->createTexture(1920, 1080, gpu::Format::BGRA8, gpu::kBindRenderTargetShaderResource);
    DxRaster raster(device());
    raster.init();
    int i = 0;
    QElapsedTimer timer;
    double seconds = 0.0;
    for (auto _ : state) {
        timer.start();
        // Advances 1/30 s per iteration: iteration 0 draws t = 10.0 and iteration 30 draws t =
        // 11.0. Unlike the renderer's benchmark, no overlay image is passed in, only the composite
        // and three textures.
        raster.render(target.get(), composite(), 10.0 + i / 30.0, DxRasterSources{screens[size_t(i % 8)], camera, phone});
        seconds += double(timer.nsecsElapsed()) / 1e9;
        ++i;
    }
    frameCounters(state, seconds);
}

// The baseline: the screen alone, scaled smoothly into the padded content
// rectangle, which is the bulk of any composite frame's pixels.
void BM_BareSmoothDrawImage1080p(benchmark::State &state)
{
    const Pictures &pics = pictures();
    QImage target(1920, 1080, QImage::Format_RGB32);
    // The 1080p frame less the project's padding of 0.06 on each side: 1920 * 0.06 = 115.2 and
    // 1080 * 0.06 = 64.8, leaving 1689.6 x 950.4. Change it together with the padding in
    // everyLayer(), or the ratio compares different areas.
    const QRectF content(115.2, 64.8, 1689.6, 950.4);
    int i = 0;
    QElapsedTimer timer;
    double seconds = 0.0;
    for (auto _ : state) {
        timer.start();
        QPainter p(&target);
        // Without this hint QPainter samples the nearest pixel, which is cheaper and would make
        // the baseline look too fast.
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(content, pics.screens[size_t(i % 8)], QRectF(0, 0, 1920, 1080));
        // Ends the painter before the timer is read, so its closing work is counted and the target
        // is free for the next iteration's painter.
        p.end();
        seconds += double(timer.nsecsElapsed()) / 1e9;
        ++i;
    }
    frameCounters(state, seconds);
}

// Runs both variants with the same target, hints and rectangles, so the cache is the only
// difference. The settings never change between iterations, which is the case of a still
// background.
void backgroundBench(benchmark::State &state, bool cached)
{
    QImage target(1920, 1080, QImage::Format_RGB32);
    const BackgroundSettings settings = everyLayer().background;
    const QRectF video(0, 0, 1920, 1080);
    const QRectF content(115.2, 64.8, 1689.6, 950.4);
    for (auto _ : state) {
        QPainter p(&target);
        p.setRenderHint(QPainter::Antialiasing);
        if (cached) {
            // One call takes both rectangles because it stands for the two calls of the other
            // branch, background and shadow together.
            paintBackgroundLayer(p, video, content, settings, QStringLiteral("gradient"), {0, 0}, {1, 1});
        } else {
            // The background covers the whole video rectangle, so it has to come first; painted
            // second it would hide the shadow.
            paintBackground(p, video, settings, QStringLiteral("gradient"), {0, 0}, {1, 1});
            paintShadow(p, content, settings);
        }
    }
}

void BM_BackgroundCached(benchmark::State &state)
{
    backgroundBench(state, true);
}

void BM_BackgroundUncached(benchmark::State &state)
{
    backgroundBench(state, false);
}

QImage blurSource()
{
    // Converting from RGB32 sets every alpha byte to 255, so both blurs start from the same opaque
    // four-channel picture.
    QImage image = screenPicture(960, 540, 1).convertToFormat(QImage::Format_ARGB32);
    return image;
}

void BM_BlurRunningSums960x540r60(benchmark::State &state)
{
    const QImage source = blurSource();
    // Kept across iterations, so the blur is measured with a scratch object that has been used
    // before, except on the first run.
    BoxBlurScratch scratch;
    for (auto _ : state) {
        // A deep copy, because the blur works in place and would otherwise blur its own last
        // result. BM_BlurLiteralWindow960x540r60 makes the same copy, so its cost is in both
        // figures.
        QImage image = source.copy();
        boxBlur3(image.bits(), image.bytesPerLine(), image.width(), image.height(), 60, scratch);
        benchmark::DoNotOptimize(image.constBits());
    }
}

void BM_BlurLiteralWindow960x540r60(benchmark::State &state)
{
    const QImage source = blurSource();
    for (auto _ : state) {
        QImage image = source.copy();
        test::render::literalBoxBlur3(image, 60);
        benchmark::DoNotOptimize(image.constBits());
    }
}

void BM_PreviewRoundTrip720p(benchmark::State &state)
{
    std::vector<QImage> screens;
    for (int i = 0; i < 8; ++i)
        screens.push_back(screenPicture(1280, 720, i));
    const QImage camera = pictures().camera;
    DxPreview preview;
    // Skips the benchmark with an error when the preview cannot start; the return is needed
    // because SkipWithError does not leave the function.
    if (!preview.init()) {
        state.SkipWithError("no preview");
        return;
    }
    QImage out;
    double upload = 0, render = 0, readback = 0;
    QElapsedTimer timer;
    double seconds = 0.0;
    int i = 0;
    for (auto _ : state) {
        timer.start();
        // A new screen picture every frame, as in playback.
        preview.render(composite(), 10.0 + i / 30.0, screens[size_t(i % 8)], camera, QImage(), QSize(1280, 720), &out);
        seconds += double(timer.nsecsElapsed()) / 1e9;
        // Read after each render and summed, so the three counters at the end are means over the
        // loop that split up ms_per_frame.
        const DxPreviewTimings t = preview.lastTimings();
        upload += t.uploadMs;
        render += t.renderMs;
        readback += t.readbackMs;
        ++i;
    }
    frameCounters(state, seconds);
    const double n = double(std::max(1, i));
    state.counters["upload_ms"] = upload / n;
    state.counters["render_ms"] = render / n;
    state.counters["readback_ms"] = readback / n;
}

void BM_Memcpy720pFrame(benchmark::State &state)
{
    // 1280 * 720 * 4 = 3,686,400 bytes, one BGRA frame. Both vectors are filled before the loop,
    // so no first touch of their pages is timed.
    std::vector<uchar> a(size_t(1280) * 720 * 4, 7), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
    }
}

// A recorder's blit of a 1080p BGRA frame into NV12, timed while another
// thread renders frames on the same device. mode 0: nothing else runs;
// 1: the device raster renders; 2: a renderer holds the context mutex for
// each whole frame (what the raster avoids).
void BM_RecorderBlitWhileRendering(benchmark::State &state)
{
    const int mode = int(state.range(0));
    const gpu::TexturePtr source = upload(pictures().screens[0]);
    const gpu::TexturePtr nv12 = device()->createTexture(1920, 1080, gpu::Format::NV12, gpu::BindRenderTarget);
    DxVideoProcessor processor(device());

    WorkerThread worker(QStringLiteral("bench raster"));
    // Counts the worker's finished frames. The lambda holds it by reference, so it has to outlive
    // the thread.
    std::atomic<int> framesRendered{0};
    if (mode != 0) {
        worker.start([mode, &framesRendered](const std::atomic<bool> &stop) {
            const Pictures &pics = pictures();
            gpu::TexturePtr target = device()->createTexture(1920, 1080, gpu::Format::BGRA8,
                                                             gpu::kBindRenderTargetShaderResource);
            const gpu::TexturePtr screen = upload(pics.screens[1]);
            const gpu::TexturePtr camera = upload(pics.camera);
            DxRaster raster(device());
            raster.init();
            // Wraps the texture's own memory without copying or owning it, so mode 2 draws
            // straight into the target. The target is declared first and therefore outlives the
            // image.
            QImage frame(target->plane(0, 0), 1920, 1080, target->rowPitch(), QImage::Format_RGB32);
            MarksOverlayCache cache;
            int i = 0;
            while (!stop.load()) {
                const double t = 10.0 + i / 30.0;
                if (mode == 1) {
                    raster.render(target.get(), composite(), t, DxRasterSources{screen, camera, {}});
                } else {
                    // The overlay is made before the lock is taken, so the mutex is held for
                    // renderSmartFrame alone.
                    const QImage layers[4] = {pics.screens[1], pics.camera, QImage(),
                                              marksOverlayImage(cache, composite(), t, QSize(1920, 1080))};
                    std::lock_guard<std::mutex> lock(device()->contextMutex());
                    renderSmartFrame(frame, composite(), t, layers);
                }
                ++framesRendered;
                ++i;
            }
        });
        // Waits until the worker has finished two frames. Otherwise the first blits would run
        // against its setup, the uploads and the raster's init, and not against rendering.
        while (framesRendered.load() < 2)
            QThread::msleep(5);
    }
    std::vector<double> waits;
    QElapsedTimer timer;
    for (auto _ : state) {
        timer.start();
        processor.blit(source.get(), 0, false, QRect(), nv12.get(), 0, true, QRect());
        // Milliseconds for one blit, including any time it waits for the device. The sleep that
        // follows is outside this timer but inside the library's time per iteration, so the blit
        // counters are the figures to compare.
        waits.push_back(double(timer.nsecsElapsed()) / 1e6);
        // A recorder blits once per 30 fps frame.
        QThread::msleep(8);
    }
    worker.stop(std::chrono::seconds(10));
    // The percentile and the maximum below are read by position and need ascending order.
    std::sort(waits.begin(), waits.end());
    double sum = 0;
    for (double w : waits)
        sum += w;
    state.counters["blit_mean_ms"] = waits.empty() ? 0.0 : sum / double(waits.size());
    // With 150 samples the index is 149 * 0.95 = 141.55, cut to 141. Using size - 1 keeps the
    // index within the vector for any non-empty run.
    state.counters["blit_p95_ms"] = waits.empty() ? 0.0 : waits[size_t(double(waits.size() - 1) * 0.95)];
    state.counters["blit_max_ms"] = waits.empty() ? 0.0 : waits.back();
}

} // namespace

BENCHMARK(BM_RendererFrame1080p)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_RasterFrame1080p)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_BareSmoothDrawImage1080p)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BackgroundCached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackgroundUncached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlurRunningSums960x540r60)->Unit(benchmark::kMillisecond);
// Summing every window anew is slow at this radius, so the count is fixed at three instead of
// being left to the library.
BENCHMARK(BM_BlurLiteralWindow960x540r60)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PreviewRoundTrip720p)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Memcpy720pFrame)->Unit(benchmark::kMillisecond);
// The argument is the mode, and the fixed count gives each mode the same 150 samples for its
// percentile.
BENCHMARK(BM_RecorderBlitWhileRendering)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(150);

int main(int argc, char **argv)
{
    std::vector<char *> rest;
    // Takes the cores option out first and leaves the other arguments in rest, which is what
    // benchmark::Initialize gets to parse.
    velmarinth::bench::takeCoresArgument(argc, argv, rest, 0);
    // Has to be set before the application object exists, because Qt picks its platform plugin in
    // that constructor.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt sees only the program name, so it cannot take benchmark flags. The application keeps a
    // reference to this variable, which must live as long as app does.
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    int benchArgc = int(rest.size());
    benchmark::Initialize(&benchArgc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
