// The editor's preview and media jobs, each beside its baseline:
//
// - waveform peaks of a long take (one hour by default) against the ffmpeg
//   command alone ("ffmpeg -i take -map 0:a:0 -vn -ac 1 -ar 8000 -f s16le"
//   to the null device), and a cache hit;
// - the thumbnail strip of a 1080p take against its
//   "fps=…,scale=-2:36" command alone, and a cached open;
// - one preview paint of a 1080p frame on the painter, without and with a
//   blur, against the 33 ms of a frame at 30 fps;
// - a decoded 1080p frame (I420) turned into an image against a memcpy of
//   the frame;
// - renderStillFrame against its ffmpeg command;
// - the preview's libav player: a seek until its frame reaches the GUI
//   thread (beside the still frame's ffmpeg command), and each 1080p frame
//   of playback decoded, turned into BGRA and copied into the frame handed
//   over (beside the memcpy of a frame).
//
// VELMARINTH_BENCH_TAKE_SECONDS sets the length of the peaks' take (3600).

#include "foundation/AppPaths.h"
#include "foundation/ToolRunner.h"
#include "media/AudioPeaks.h"
#include "media/ThumbnailStrip.h"
#include "recording/edit/SmartComposite.h"
#include "stage/CompositorPreview.h"
#include "stage/CompositorView.h"
#include "stage/LibavPreviewPlayer.h"
#include "recording/render/LibavFrameSource.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPainter>
#include <QTemporaryDir>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using namespace velmarinth;

namespace {

// Times the editor's media jobs on takes that ffmpeg generates once, on the first call of media().
// The job benchmarks differ mainly in their cache directory: a new one per iteration forces the
// work, while a shared one filled before the loop gives hits. The paint benchmark feeds a prepared
// frame through a stub player, and the player benchmarks run the real libav code on the video
// take. Benchmarks that read a take check media().ok first, which also keeps its generation out of
// their loops.
constexpr double kBudgetMs = 1000.0 / 30.0;

// Owns the temporary directory and the paths of the takes inside it. The directory goes away with
// this object, so the paths are good only as long as it lives; ok stays false until both takes are
// written.
struct Media {
    QTemporaryDir dir;
    QString audioTake;
    QString videoTake;
    bool ok = false;
};

// Runs ffmpeg to its end and returns true only for exit code 0. The shared options keep it from
// reading stdin and let it overwrite an existing output without asking.
bool ffmpeg(const QStringList &args)
{
    const recording::ToolResult r = recording::runTool(
        AppPaths::ffmpegPath(), QStringList{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"} + args, -1, false);
    return r.exitCode == 0;
}

// The first call encodes both takes and can run long; later calls return the same object. Call it
// before a loop, never for the first time inside one.
Media &media()
{
    static Media m = [] {
        Media made;
        // An unset, non-numeric, zero or negative value falls back to 3600, because
        // qEnvironmentVariableIntValue gives 0 when it cannot read a number.
        const int seconds = qEnvironmentVariableIntValue("VELMARINTH_BENCH_TAKE_SECONDS") > 0
                                ? qEnvironmentVariableIntValue("VELMARINTH_BENCH_TAKE_SECONDS")
                                : 3600;
        made.audioTake = made.dir.filePath("session/take.m4a");
        made.videoTake = made.dir.filePath("session/screen.mp4");
        // ffmpeg does not create missing directories, so this comes before the takes are written.
        QDir().mkpath(made.dir.filePath("session"));
        // The video is encoded only if the audio succeeded, and ok needs both. The video has a
        // fixed length of 300 s at 30 fps, or 9000 frames; the environment variable changes the
        // audio alone.
        made.ok = ffmpeg({"-f", "lavfi", "-i", QStringLiteral("sine=f=440:d=%1:sample_rate=48000").arg(seconds),
                          "-c:a", "aac", "-b:a", "64k", made.audioTake})
                  && ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=300", "-c:v", "libx264", "-preset",
                             "ultrafast", "-pix_fmt", "yuv420p", made.videoTake});
        return made;
    }();
    return m;
}

// The caller's cache directory decides what is measured: an empty one makes decodePeaks do the
// work, a filled one lets it answer from the cache.
media::AudioPeaks::Job peaksJob(const QString &cacheDir)
{
    media::AudioPeaks::Job job;
    job.videoPath = media().audioTake;
    job.cacheDir = cacheDir;
    job.ffmpeg = AppPaths::ffmpegPath();
    job.ffprobe = AppPaths::ffprobePath();
    return job;
}

void BM_PeaksDecode(benchmark::State &state)
{
    if (!media().ok)
        return state.SkipWithError("no take");
    qsizetype values = 0;
    for (auto _ : state) {
        // A new directory for each iteration, so no run finds the peaks of the one before.
        // Creating and removing it is part of the measured time.
        QTemporaryDir cache;
        values = media::AudioPeaks::decodePeaks(peaksJob(cache.filePath(".editor-cache")), media().audioTake, 0,
                                                "sys")
                     .size();
    }
    // The number of values from the last run, which shows at a glance whether the decode produced
    // anything.
    state.counters["peaks"] = double(values);
}

void BM_PeaksFfmpegAlone(benchmark::State &state)
{
    if (!media().ok)
        return state.SkipWithError("no take");
    // Decodes to mono 16-bit samples at 8000 Hz and throws them away: for an hour that is 3600 *
    // 8000 * 2 = 57.6 MB. The difference to BM_PeaksDecode is what the program adds to the
    // command.
    for (auto _ : state)
        ffmpeg({"-i", media().audioTake, "-map", "0:a:0", "-vn", "-ac", "1", "-ar", "8000", "-f", "s16le",
                "/dev/null"});
}

void BM_PeaksCacheHit(benchmark::State &state)
{
    if (!media().ok)
        return state.SkipWithError("no take");
    const QString cache = media().dir.filePath("session/.editor-cache");
    // Fills the cache before the loop, so the iterations measure the hit and not the decode.
    media::AudioPeaks::decodePeaks(peaksJob(cache), media().audioTake, 0, "sys");
    for (auto _ : state)
        benchmark::DoNotOptimize(media::AudioPeaks::decodePeaks(peaksJob(cache), media().audioTake, 0, "sys"));
}

media::ThumbnailStrip::Job stripJob(const QString &cacheDir)
{
    media::ThumbnailStrip::Job job;
    job.sourcePath = media().videoTake;
    job.cacheDir = cacheDir;
    // 300 is the length in seconds of the generated video take and has to follow it if that
    // changes.
    job.intervalSec = media::ThumbnailStrip::intervalFor(300, 1.0);
    job.height = 36;
    job.ffmpeg = AppPaths::ffmpegPath();
    return job;
}

void BM_StripBuild(benchmark::State &state)
{
    if (!media().ok)
        return state.SkipWithError("no take");
    qsizetype frames = 0;
    for (auto _ : state) {
        // An empty cache directory per iteration again, so the strip is built each time.
        QTemporaryDir session;
        frames = media::ThumbnailStrip::buildStrip(stripJob(session.filePath(".editor-cache"))).frames.size();
    }
    state.counters["frames"] = double(frames);
}

void BM_StripFfmpegAlone(benchmark::State &state)
{
    if (!media().ok)
        return state.SkipWithError("no take");
    for (auto _ : state) {
        QTemporaryDir out;
        // Scales to the same height of 36 as stripJob; -2 keeps the aspect ratio with an even
        // width, here 1920 * 36 / 1080 = 64. At one frame per second the 300 s take gives about
        // 300 pictures.
        ffmpeg({"-threads", "2", "-i", media().videoTake, "-an", "-vf", "fps=1.000000,scale=-2:36", "-q:v", "4",
                "-start_number", "0", out.filePath("%05d.jpg")});
    }
}

void BM_StripCachedOpen(benchmark::State &state)
{
    if (!media().ok)
        return state.SkipWithError("no take");
    const QString cache = media().dir.filePath("session/.editor-cache");
    // Builds the strip once ahead of the loop, so the iterations only open it.
    media::ThumbnailStrip::buildStrip(stripJob(cache));
    for (auto _ : state)
        benchmark::DoNotOptimize(media::ThumbnailStrip::buildStrip(stripJob(cache)));
}

// A player that only hands over the frames it is given.
class FramePlayer final : public stage::PreviewPlayer {
public:
    void setSource(const QString &path) override { m_src = path; }
    QString source() const override { return m_src; }
    // The answers are constants: ready, paused, one minute long and at 1000 ms, which fits the
    // seek to 1.0 s in the paint benchmark.
    MediaState mediaState() const override { return MediaState::Ready; }
    qint64 durationMs() const override { return 60000; }
    qint64 positionMs() const override { return 1000; }
    bool isPlaying() const override { return false; }
    void play() override {}
    void pause() override {}
    void stop() override {}
    void setPositionMs(qint64) override {}
    QSize resolution() const override { return QSize(1920, 1080); }
    void setAudio(bool, double) override {}
    // Stored in a public member so that the benchmark can call it and play the part of the
    // decoder.
    void setFrameHandler(std::function<void(const QVideoFrame &)> h) override { handler = std::move(h); }
    void setMediaHandler(std::function<void()>) override {}
    std::function<void(const QVideoFrame &)> handler;

private:
    QString m_src;
};

// Writes every plane of a 4:2:0 frame: h rows for luma and h / 2 for each chroma plane. The value
// changes by 7 per row and wraps at 256, so luma row 40 holds 280 & 255 = 24. Whole strides are
// filled, padding included.
QVideoFrame i420Frame(int w, int h)
{
    QVideoFrame frame(QVideoFrameFormat(QSize(w, h), QVideoFrameFormat::Format_YUV420P));
    if (frame.map(QVideoFrame::WriteOnly)) {
        for (int plane = 0; plane < frame.planeCount(); ++plane) {
            const int rows = plane == 0 ? h : h / 2;
            for (int y = 0; y < rows; ++y)
                std::memset(frame.bits(plane) + qsizetype(y) * frame.bytesPerLine(plane), (y * 7 + plane * 50) & 255,
                            size_t(frame.bytesPerLine(plane)));
        }
        frame.unmap();
    }
    return frame;
}

void BM_PreviewPaint1080p(benchmark::State &state)
{
    const bool blur = state.range(0) != 0;
    // A borrowed pointer to the player that the factory hands to the preview. It is usable only
    // while the preview keeps that player.
    FramePlayer *screen = nullptr;
    QWidget host;
    host.resize(1920, 1080);
    stage::CompositorPreview preview(&host, [&screen](QObject *, bool sound) {
        auto player = std::make_unique<FramePlayer>();
        // The factory is called for more than one kind of player; the one asked for with sound is
        // taken as the screen's.
        if (sound)
            screen = player.get();
        return std::unique_ptr<stage::PreviewPlayer>(std::move(player));
    });
    recording::SmartProject project;
    project.smartCapture = true;
    project.background.enabled = true;
    if (blur) {
        recording::BlurItem item;
        // Ends at 60000 ms, so the blur is active at the stub's position of 1000 ms.
        item.endMs = 60000;
        item.w = 0.4;
        item.h = 0.4;
        project.blurs.append(item);
    }
    recording::CaptionItem caption;
    caption.tEnd = 60;
    caption.text = QStringLiteral("A caption over the frame");
    project.captions.append(caption);
    // FramePlayer only stores this path. The picture comes from the frame handed over below.
    preview.load(media().dir.filePath("session/screen.mp4"), QString(), recording::SmartComposite(std::move(project), {}));
    preview.seek(1.0);
    // Needs the preview to have set its handler by now, because calling an empty std::function
    // throws. The frame is delivered once, so the loop measures repeated paints of the same
    // picture.
    screen->handler(i420Frame(1920, 1080));
    QImage target(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    QElapsedTimer timer;
    double seconds = 0;
    for (auto _ : state) {
        timer.start();
        // Paints the widget into the image synchronously, without waiting for a window or a paint
        // event.
        preview.view()->render(&target);
        seconds += double(timer.nsecsElapsed()) / 1e9;
    }
    const double ms = seconds * 1000.0 / double(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["ms_per_frame"] = ms;
    state.counters["budget_share"] = ms / kBudgetMs;
}

void BM_DecodeToImage1080p(benchmark::State &state)
{
    // A frame keeps the image it was turned into: a fresh one each time.
    for (auto _ : state) {
        // Filling the new frame is setup and stays out of the measured time.
        state.PauseTiming();
        const QVideoFrame frame = i420Frame(1920, 1080);
        state.ResumeTiming();
        QImage image = frame.toImage();
        // A conversion runs only when toImage() gives another format than these two, and it then
        // counts as part of the cost.
        if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
            image = image.convertToFormat(QImage::Format_ARGB32);
        benchmark::DoNotOptimize(image.constBits());
    }
}

void BM_Memcpy1080pFrame(benchmark::State &state)
{
    // 1920 * 1080 * 4 = 8,294,400 bytes: one frame in BGRA, the form the decoded picture ends in,
    // and not the smaller I420 input.
    std::vector<uchar> from(size_t(1920) * 1080 * 4, 7), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
    }
}

void BM_RenderStillFrame(benchmark::State &state)
{
    if (!media().ok)
        return state.SkipWithError("no take");
    QWidget host;
    // The stub players never deliver a frame by themselves, so playback adds nothing to the still
    // frame's time.
    stage::CompositorPreview preview(&host, [](QObject *, bool) { return std::make_unique<FramePlayer>(); });
    preview.load(media().videoTake, QString(), recording::SmartComposite(recording::SmartProject{}, {}));
    for (auto _ : state)
        benchmark::DoNotOptimize(preview.renderStillFrame(123.4567));
}

void BM_StillFrameFfmpegAlone(benchmark::State &state)
{
    if (!media().ok)
        return state.SkipWithError("no take");
    for (auto _ : state) {
        QTemporaryDir out;
        // The time is the 123.4567 s of BM_RenderStillFrame rounded to milliseconds. With -ss
        // ahead of -i, ffmpeg seeks in the input instead of decoding everything before that point.
        ffmpeg({"-ss", "123.457", "-i", media().videoTake, "-frames:v", "1", "-update", "1", out.filePath("f.png")});
    }
}

void BM_PlayerSeekToFrame(benchmark::State &state)
{
    if (!media().ok)
        return state.SkipWithError("no take");
    QObject root;
    auto player = stage::makeLibavPreviewPlayer(&root, false);
    int frames = 0;
    // Runs from the event loop pumped by waitFor, so the plain int is changed and read on the same
    // thread.
    player->setFrameHandler([&frames](const QVideoFrame &) { ++frames; });
    player->setSource(media().videoTake);
    // Pumps events until the condition holds or 30 s have passed. Blocking here instead would stop
    // the delivery of the very frames it waits for. The last done() tells success from timeout.
    const auto waitFor = [](const std::function<bool()> &done) {
        QElapsedTimer cap;
        cap.start();
        while (!done() && cap.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
    };
    // Waits for the duration and then for a first frame, so loading is not timed and that first
    // frame is not taken for the answer to a seek.
    if (!waitFor([&] { return player->durationMs() > 0; }) || !waitFor([&] { return frames > 0; }))
        return state.SkipWithError("player did not load");
    qint64 at = 1000;
    for (auto _ : state) {
        // A repeatable scatter of positions below 290 s, inside the 300 s take: from 1000 the next
        // is 7,931,345 % 290000 = 101,345. The product can pass 2.2 billion, which is why at is 64
        // bits wide.
        at = (at * 7919 + 12345) % 290000;
        // Taken before the seek, so only a frame that arrives afterwards ends the wait.
        const int before = frames;
        player->setPositionMs(at);
        if (!waitFor([&] { return frames > before; }))
            return state.SkipWithError("no frame after a seek");
    }
}

void BM_PlayerDecodeToFrame1080p(benchmark::State &state)
{
    if (!media().ok)
        return state.SkipWithError("no take");
    recording::LibavFrameSource source;
    recording::LibavFrameSource::Options options;
    options.fps = 30;
    if (!source.start(media().videoTake, options))
        return state.SkipWithError("cannot open the take");
    for (auto _ : state) {
        QImage picture;
        // False once the take runs out of frames. The source is then started again with the timing
        // paused, so a long run can go round the take.
        if (!source.readFrame(picture)) {
            state.PauseTiming();
            source.start(media().videoTake, options);
            state.ResumeTiming();
            continue;
        }
        QVideoFrame frame(QVideoFrameFormat(picture.size(), QVideoFrameFormat::Format_BGRA8888));
        if (frame.map(QVideoFrame::WriteOnly)) {
            // Copied row by row because the frame and the picture may have different strides; only
            // width * 4 bytes of each row are pixels.
            for (int y = 0; y < picture.height(); ++y)
                std::memcpy(frame.bits(0) + qsizetype(y) * frame.bytesPerLine(0), picture.constScanLine(y),
                            size_t(picture.width()) * 4);
            frame.unmap();
        }
        benchmark::DoNotOptimize(frame);
    }
}

} // namespace

// The long jobs get a fixed count of two, since the library would otherwise choose its own number
// of repetitions.
BENCHMARK(BM_PeaksDecode)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PeaksFfmpegAlone)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PeaksCacheHit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripBuild)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StripFfmpegAlone)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StripCachedOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewPaint1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeToImage1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy1080pFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderStillFrame)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StillFrameFfmpegAlone)->Unit(benchmark::kMillisecond)->Iterations(5);
// Each run starts from the same position, so the twenty seeks go to the same places every time.
BENCHMARK(BM_PlayerSeekToFrame)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PlayerDecodeToFrame1080p)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt gets its own count of one and leaves the benchmark flags in argv for Initialize. The
    // variable must outlive app, which keeps a reference to it.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
