// Live view benchmarks, each against the 16 ms repaint tick of the live
// video widget (one repaint per tick at most):
//
// - the painter's cost per frame: a 1170x2532 frame (a new one each time)
//   painted into a 1000x800 widget with smooth scaling, the rounded clip and
//   the bezel, at zoom 1 and zoom 2; beside it the same scaling with a plain
//   QPainter::drawImage (no clip, no bezel) and QImage::scaled with
//   Qt::SmoothTransformation;
// - the OpenGL presenter on Mesa's software renderer (llvmpipe through GLX
//   on a private Xvfb): upload of a new 1170x2532 frame plus the draw into a
//   1000x800 target, the draw alone (frame already uploaded), and a memcpy
//   of the frame's 11.9 MB as the upload's floor. glFinish ends each
//   iteration, so the renderer's threads are included.
//
// - a repaint of a window showing a painted frame, in a window that never
//   held an OpenGL widget and in one whose live view presented a texture
//   frame and went back to painting (Qt keeps composing it through OpenGL);
//   CPU per repaint beside the wall time.
//
// --cores=N (default 2) pins the process (and llvmpipe's threads, which
// inherit it) to the first N CPUs; LP_NUM_THREADS is set to N.

#include "bench/support/BenchCores.h"
#include "media/MirrorFrame.h"
#include "media/RhiVideoView.h"
#include "media/VideoWidget.h"
#include "recording/dx/DxDevice.h"
#include "tests/support/XvfbServer.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLoggingCategory>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>


#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

using namespace velmarinth;

namespace {

int g_cores = 2;
constexpr QSize kFrame(1170, 2532);
constexpr QSize kWidget(1000, 800);

// Fine detail everywhere, so no fast path for flat areas applies.
QImage detailedFrame(int seed)
{
    QImage image(kFrame, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgb((x * 7 + seed) & 255, (y * 3 + x) & 255, (x ^ y ^ seed) & 255);
    }
    return image;
}

// Exposes the presenter's draw to the benchmark.
class BenchPresenter : public RhiVideoView {
public:
    using RhiVideoView::paintGL;
};

void BM_PainterFrame(benchmark::State &state)
{
    const float zoom = float(state.range(0)) / 100.0f;
    const QImage frames[2] = {detailedFrame(1), detailedFrame(2)};
    VideoWidget widget;
    widget.resize(kWidget);
    QImage target(kWidget, QImage::Format_ARGB32_Premultiplied);
    // What the first paint of a process loads and makes stays out of it.
    widget.updateFrame(frames[0]);
    widget.render(&target, QPoint(), QRegion(), QWidget::DrawChildren);
    int i = 0;
    for (auto _ : state) {
        // A new frame each time: nothing of the last paint can be reused.
        QImage frame = frames[i++ & 1].copy(0, 0, kFrame.width(), kFrame.height());
        state.PauseTiming();
        widget.updateFrame(frame);
        widget.setZoom(zoom, 0.4f, 0.6f);
        state.ResumeTiming();
        widget.render(&target, QPoint(), QRegion(), QWidget::DrawChildren);
    }
}

void BM_PlainDrawImage(benchmark::State &state)
{
    const QImage frames[2] = {detailedFrame(1), detailedFrame(2)};
    QImage target(kWidget, QImage::Format_ARGB32_Premultiplied);
    const QRect r = aspectFitRect(kFrame, kWidget);
    int i = 0;
    for (auto _ : state) {
        QPainter p(&target);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        p.drawImage(QRectF(r), frames[i++ & 1]);
    }
}

void BM_ImageScaledSmooth(benchmark::State &state)
{
    const QImage frames[2] = {detailedFrame(1), detailedFrame(2)};
    const QRect r = aspectFitRect(kFrame, kWidget);
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(frames[i++ & 1].scaled(r.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

struct PresenterRig {
    std::unique_ptr<media::MirrorFramePool> pool;
    std::unique_ptr<BenchPresenter> view;
};

PresenterRig *g_rig = nullptr;

PresenterRig &presenterRig()
{
    if (!g_rig)
        g_rig = new PresenterRig;
    PresenterRig &rig = *g_rig;
    if (!rig.view) {
        rig.pool = std::make_unique<media::MirrorFramePool>(recording::dx::DxDevice::acquireShared(), 4);
        // Every slot holds the detailed picture once; later acquires of the
        // same size keep the texture (and its pixels) with a new serial.
        std::vector<media::MirrorFramePtr> held;
        for (int i = 0; i < 4; ++i) {
            media::MirrorFramePtr f = rig.pool->acquire(kFrame.width(), kFrame.height());
            const QImage src = detailedFrame(i);
            auto device = recording::dx::DxDevice::acquireShared();
            std::lock_guard<std::mutex> lock(device->contextMutex());
            device->context()->updateSubresource(f->texture(), 0, nullptr, src.constBits(), int(src.bytesPerLine()));
            held.push_back(std::move(f));
        }
        rig.view = std::make_unique<BenchPresenter>();
        rig.view->resize(kWidget);
        rig.view->show();
        QTest::qWaitForWindowExposed(rig.view.get());
        RhiVideoView::ViewState view;
        view.videoRect = QRectF(aspectFitRect(kFrame, kWidget));
        rig.view->setView(view);
    }
    return rig;
}

void drawOnce(BenchPresenter &view)
{
    view.makeCurrent();
    view.paintGL();
    view.context()->functions()->glFinish();
    view.doneCurrent();
}

void BM_PresenterUploadDraw(benchmark::State &state)
{
    PresenterRig &rig = presenterRig();
    if (rig.view->hasFailed() || !rig.view->isValid()) {
        state.SkipWithError("no OpenGL presenter");
        return;
    }
    media::MirrorFramePtr frame;
    const std::uint64_t uploadsBefore = rig.view->uploads();
    for (auto _ : state) {
        state.PauseTiming();
        // A new pool acquire: same texture, new pixels to upload.
        frame.reset();
        rig.view->setFrame(nullptr);
        drawOnce(*rig.view); // lets go of the last frame
        frame = rig.pool->acquire(kFrame.width(), kFrame.height());
        rig.view->setFrame(frame);
        state.ResumeTiming();
        drawOnce(*rig.view);
    }
    state.counters["uploads"] = double(rig.view->uploads() - uploadsBefore);
    rig.view->setFrame(nullptr);
}

void BM_PresenterDrawOnly(benchmark::State &state)
{
    PresenterRig &rig = presenterRig();
    if (rig.view->hasFailed() || !rig.view->isValid()) {
        state.SkipWithError("no OpenGL presenter");
        return;
    }
    media::MirrorFramePtr frame = rig.pool->acquire(kFrame.width(), kFrame.height());
    rig.view->setFrame(frame);
    drawOnce(*rig.view);
    const std::uint64_t uploadsBefore = rig.view->uploads();
    for (auto _ : state)
        drawOnce(*rig.view);
    state.counters["uploads"] = double(rig.view->uploads() - uploadsBefore);
    rig.view->setFrame(nullptr);
    drawOnce(*rig.view);
}

void BM_PresenterClearOnly(benchmark::State &state)
{
    PresenterRig &rig = presenterRig();
    if (rig.view->hasFailed() || !rig.view->isValid()) {
        state.SkipWithError("no OpenGL presenter");
        return;
    }
    rig.view->setFrame(nullptr);
    for (auto _ : state)
        drawOnce(*rig.view);
}

// A repaint of a 1440x860 window showing a painted frame: in a window that
// never held an OpenGL widget, and in one whose live view presented one
// texture frame and then went back to memory frames (Qt 6.4 keeps composing
// such a window through OpenGL, here Mesa's software renderer). cpu_ms is
// the process's CPU time per repaint, the renderer's threads included.
void BM_WindowRepaint(benchmark::State &state)
{
    const bool presenterBefore = state.range(0) != 0;
    qputenv("VELMARINTH_MIRROR_PRESENT", presenterBefore ? "gl" : "");
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *view = new VideoWidget(&window);
    layout->addWidget(view);
    window.resize(1440, 860);
    window.show();
    QTest::qWaitForWindowExposed(&window);
    media::MirrorFramePool pool(recording::dx::DxDevice::acquireShared(), 2);
    if (presenterBefore) {
        media::MirrorFramePtr frame = pool.acquire(kFrame.width(), kFrame.height());
        const QImage src = detailedFrame(5);
        auto device = recording::dx::DxDevice::acquireShared();
        {
            std::lock_guard<std::mutex> lock(device->contextMutex());
            device->context()->updateSubresource(frame->texture(), 0, nullptr, src.constBits(),
                                                 int(src.bytesPerLine()));
        }
        view->updateMirrorFrame(frame);
        QTest::qWait(100);
        if (!view->presenterView() || view->presenterView()->framesDrawn() == 0) {
            state.SkipWithError("no OpenGL presenter");
            qunsetenv("VELMARINTH_MIRROR_PRESENT");
            return;
        }
    }
    // Back to (or only ever) memory frames, small enough that the paint
    // itself costs little next to the window's composition.
    view->updateFrame(detailedFrame(6).scaled(390, 844));
    QTest::qWait(50);
    timespec begin {}, end {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &begin);
    // What a new frame asks of the window: the live view's repaint.
    for (auto _ : state) {
        view->repaint();
        QCoreApplication::processEvents();
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
    const double cpuMs = double(end.tv_sec - begin.tv_sec) * 1e3 + double(end.tv_nsec - begin.tv_nsec) / 1e6;
    state.counters["cpu_ms"] = cpuMs / double(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["opengl_composed"] = window.windowHandle()->surfaceType() != QSurface::RasterSurface ? 1 : 0;
    qunsetenv("VELMARINTH_MIRROR_PRESENT");
}

void BM_FrameMemcpy(benchmark::State &state)
{
    const QImage src = detailedFrame(3);
    QImage dst(kFrame, QImage::Format_RGB32);
    for (auto _ : state) {
        std::memcpy(dst.bits(), src.constBits(), std::size_t(src.sizeInBytes()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * src.sizeInBytes());
}

} // namespace

BENCHMARK(BM_PainterFrame)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainDrawImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageScaledSmooth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PresenterUploadDraw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PresenterDrawOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PresenterClearOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WindowRepaint)->ArgName("after_presenter")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    std::vector<char *> rest;
    g_cores = bench::takeCoresArgument(argc, argv, rest, g_cores);
    int restCount = int(rest.size());
    if (g_cores > 0)
        qputenv("LP_NUM_THREADS", QByteArray::number(g_cores));
    test::XvfbServer xvfb;
    if (!xvfb.start()) {
        std::fprintf(stderr, "bench_liveview: no private X server: %s\n", qPrintable(xvfb.error()));
        return 1;
    }
    qputenv("DISPLAY", xvfb.display().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    {
        QApplication app(argc, argv);
        QLoggingCategory::setFilterRules(QStringLiteral("velmarinth.*=false"));
        benchmark::Initialize(&restCount, rest.data());
        benchmark::AddCustomContext("cores", std::to_string(g_cores));
        benchmark::AddCustomContext("repaint_tick_ms", std::to_string(VideoWidget::kRepaintIntervalMs));
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        delete g_rig;
        g_rig = nullptr;
    }
    return 0;
}
