// The console home's per-frame and paint costs, each beside its baseline:
//
// - the bay's path for one mirrored 1170 x 2532 frame (decoder's 4:2:0
//   picture): the frame converted straight to the bay's size (imageAt),
//   handed to the bay (setIphoneFrame) and the bay's screen painted at about
//   261 x 556, against the 16.7 ms of a frame at 60 fps and against a bare
//   QImage::scaled of the full RGB32 picture to the same size;
// - one paint of the recent-sessions shelf with four thumbnail cards, with
//   and without the hover shadow on one card.

#include "media/DecodedPicture.h"
#include "media/MirrorFrame.h"
#include "stage/StageHomeWidget.h"
#include "stage/StageIphoneBay.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGridLayout>
#include <QPainter>

extern "C" {
#include <libavutil/frame.h>
}

#include <cstring>
#include <memory>

using namespace velmarinth;

namespace {

constexpr double kFrameBudgetMs = 1000.0 / 60.0;
const QSize kPhone(1170, 2532);

// A decoded 4:2:0 picture of the phone's size with a gradient on every plane.
media::MirrorFramePtr decodedFrame()
{
    AVFrame *frame = av_frame_alloc();
    frame->format = 0; // AV_PIX_FMT_YUV420P
    frame->width = kPhone.width();
    frame->height = kPhone.height();
    if (av_frame_get_buffer(frame, 32) < 0)
        qFatal("no frame buffer");
    for (int plane = 0; plane < 3; ++plane) {
        const int h = plane ? frame->height / 2 : frame->height;
        for (int y = 0; y < h; ++y)
            std::memset(frame->data[plane] + qsizetype(y) * frame->linesize[plane], (y * 7 + plane * 40) & 0xFF,
                        size_t(frame->linesize[plane]));
    }
    static auto converter = std::make_shared<media::PictureConverter>();
    auto picture = media::DecodedPicture::keep(frame, media::PictureColour {}, converter);
    av_frame_free(&frame);
    if (!picture)
        qFatal("cannot keep the picture");
    return media::MirrorFrame::fromPicture(kPhone, picture);
}

struct Bay {
    stage::StageIphoneBay bay;
    Bay()
    {
        bay.resize(320, 680);
        bay.setConnectionState(true, QStringLiteral("Phone"));
        bay.show();
        QApplication::processEvents();
    }
};

void BM_BayFramePath(benchmark::State &state)
{
    Bay rig;
    const QSize size = rig.bay.frameSizeFor(kPhone);
    stage::StripeSurface *surface = rig.bay.surface();
    QImage target(surface->size(), QImage::Format_ARGB32_Premultiplied);
    double totalMs = 0;
    for (auto _ : state) {
        // A fresh frame each time: nothing cached from the last one.
        state.PauseTiming();
        const media::MirrorFramePtr frame = decodedFrame();
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        rig.bay.setIphoneFrame(frame->imageAt(size));
        surface->render(&target);
        totalMs += timer.nsecsElapsed() / 1e6;
    }
    const double ms = totalMs / double(state.iterations());
    state.counters["ms_per_frame"] = ms;
    state.counters["budget_share_60fps"] = ms / kFrameBudgetMs;
    state.counters["bay_w"] = size.width();
    state.counters["bay_h"] = size.height();
}

void BM_BareScaleOfFullPicture(benchmark::State &state)
{
    Bay rig;
    const QSize size = rig.bay.frameSizeFor(kPhone);
    const QImage full = decodedFrame()->image();
    for (auto _ : state) {
        QImage scaled = full.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        benchmark::DoNotOptimize(scaled.constBits());
    }
}

void BM_ShelfPaint(benchmark::State &state)
{
    stage::StageHomeWidget home;
    QImage poster(640, 360, QImage::Format_RGB32);
    poster.fill(QColor(40, 90, 160));
    QList<stage::StageSessionInfo> sessions;
    for (int i = 0; i < 4; ++i)
        sessions << stage::StageSessionInfo {QStringLiteral("/s/%1").arg(i), QStringLiteral("Screen recording"),
                                             QStringLiteral("2:0%1 · Today, 10:00").arg(i),
                                             QPixmap::fromImage(poster), QString()};
    home.setSessions(sessions, 12);
    QWidget *shelf = home.sessionsShelf();
    shelf->resize(1400, 190);
    shelf->show();
    QApplication::processEvents();
    if (state.range(0)) {
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(home.shelfGrid()->itemAtPosition(0, 0)->widget(), &enter);
    }
    QImage target(shelf->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        shelf->render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
    state.SetLabel(state.range(0) ? "hover shadow on one card" : "no hover");
}

} // namespace

BENCHMARK(BM_BayFramePath)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareScaleOfFullPicture)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ShelfPaint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
