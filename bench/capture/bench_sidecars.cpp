// Sidecar recorder benchmarks, each beside its baseline:
//
// - the phone sidecar's GUI-thread cost per tick on the image path (a
//   1170 x 2532 picture fitted onto the 444 x 960 canvas and handed to the
//   in-process encoder), against the 33 ms between ticks;
// - the same tick on the texture path: the same picture handed as a
//   texture-backed mirror frame, as the controller installs it (the frame
//   provider for the in-process encoder, the frame's read-back pixels as the
//   picture for the ffmpeg child), against the 33 ms and beside the image
//   path's tick of the same run;
// - phone sidecar encoding in frames per second, in process and through the
//   ffmpeg child, against `ffmpeg -f rawvideo -pix_fmt rgba -s 444x960 -r 30
//   -i - -c:v libx264 -profile:v main -pix_fmt yuv420p -b:v 6M` on the same
//   frames;
// - the webcam sidecar (256 x 256) in frames per second, against the same
//   command at 256x256 and 1M;
// - both sidecars on their own 30 fps timers beside a 1080p desktop take's
//   encoder (the in-process writer fed a 1920 x 1080 picture every 33 ms),
//   in frames per second each, against the 30 fps every one of them is
//   asked for.
//
// --cores=N (default 2) pins the process and the programs it starts to the
// first N CPUs.

#include "bench/support/BenchCores.h"
#include "foundation/AppPaths.h"
#include "foundation/MonotonicClock.h"
#include "media/MirrorFrame.h"
#include "recording/capture/IPhoneSidecarRecorder.h"
#include "recording/capture/WebcamSidecarRecorder.h"
#include "recording/dx/DxDevice.h"
#include "recording/dx/DxImageEncoder.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QLoggingCategory>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

constexpr int kFrames = 150; // 5 s at 30 fps

QImage phonePicture(int i)
{
    QImage image(1170, 2532, QImage::Format_RGB32);
    image.fill(QColor::fromHsv((i * 7) % 360, 160, 200));
    QPainter p(&image);
    p.fillRect(QRect((i * 13) % 900, (i * 29) % 2200, 270, 330), Qt::white);
    return image;
}

// Drives a recorder's pump with a clock that moves one frame per call.
struct Driven {
    std::shared_ptr<qint64> now = std::make_shared<qint64>(0);
    MonotonicClock clock() const
    {
        auto n = now;
        return [n] { return *n; };
    }
};

bool waitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// A mirror frame of the pool holding the picture, as the decoder leaves it:
// the upload is the decoder's work, not the recorder's, and stays outside
// the timed tick.
media::MirrorFramePtr textureFrame(media::MirrorFramePool &pool, const QImage &picture)
{
    QString error;
    media::MirrorFramePtr frame = pool.acquire(picture.width(), picture.height(), &error);
    if (!frame)
        return nullptr;
    const QImage src = picture.convertToFormat(QImage::Format_RGB32);
    auto device = dx::DxDevice::acquireShared();
    std::lock_guard<std::mutex> lock(device->contextMutex());
    if (!device->context()->updateSubresource(frame->texture(), 0, nullptr, src.constBits(), int(src.bytesPerLine()),
                                              &error))
        return nullptr;
    return frame;
}

// Encodes kFrames through the phone recorder; returns frames per second of
// wall time up to the finished file. With `texture` the picture comes as a
// texture-backed mirror frame, a new frame per picture as the mirror
// pipeline hands them; the provider and the picture source are the
// controller's.
double phoneRecorderFps(bool cpu, bool texture, double *tickMs, QString *error = nullptr)
{
    if (cpu)
        qputenv("VELMARINTH_RECORD_CPU", "1");
    else
        qunsetenv("VELMARINTH_RECORD_CPU");
    QTemporaryDir dir;
    Driven driven;
    IPhoneSidecarRecorder recorder;
    recorder.setTimeSource(driven.clock());
    recorder.setFrameIntervalMs(3600 * 1000);
    std::vector<QImage> pictures;
    for (int i = 0; i < 30; ++i)
        pictures.push_back(phonePicture(i));
    auto index = std::make_shared<int>(0);
    // The mirror pipeline's pool (the decoder's few slots); the frame on
    // show is the latest one handed out.
    std::unique_ptr<media::MirrorFramePool> pool;
    auto latest = std::make_shared<media::MirrorFramePtr>();
    if (texture) {
        pool = std::make_unique<media::MirrorFramePool>(dx::DxDevice::acquireShared(), 4);
        *latest = textureFrame(*pool, pictures[0]);
        if (!*latest || !(*latest)->hasTexture()) {
            if (error)
                *error = QStringLiteral("no texture-backed mirror frame");
            return 0;
        }
        recorder.setMirrorFrameProvider([latest] { return *latest; });
    }
    bool finished = false;
    QObject::connect(&recorder, &IPhoneSidecarRecorder::finalized, [&finished](const QString &, bool) { finished = true; });
    std::function<QImage()> source;
    if (texture)
        source = [latest] { return *latest ? (*latest)->image() : QImage(); };
    else
        source = [&pictures, index] { return pictures[*index % 30]; };
    recorder.start(dir.filePath(QStringLiteral("phone.mp4")), source, 0, AppPaths::ffmpegPath());
    QElapsedTimer wall;
    wall.start();
    qint64 pumpNs = 0;
    while (recorder.framesWritten() < kFrames && wall.elapsed() < 60000) {
        QElapsedTimer tick;
        tick.start();
        recorder.pumpFrame();
        pumpNs += tick.nsecsElapsed();
        // The clock moves to the next frame's time once a frame is written:
        // one frame due per tick.
        if (recorder.framesWritten() > *index) {
            *index = int(recorder.framesWritten());
            *driven.now = (recorder.framesWritten() * 1000 + 29) / 30 + 1;
            if (texture) {
                // The next decoded picture: a fresh frame of the pool (the
                // old one goes back once the recorder lets go of it).
                latest->reset();
                *latest = textureFrame(*pool, pictures[std::size_t(*index % 30)]);
                if (!*latest) {
                    // A recorder holding pool frames would starve the
                    // decoder: that is a fault here, not a figure.
                    if (error)
                        *error = QStringLiteral("the pool had no free frame");
                    break;
                }
            }
        }
        QCoreApplication::processEvents();
    }
    if (tickMs)
        *tickMs = double(pumpNs) / 1e6 / std::max<qint64>(1, recorder.framesWritten());
    const qint64 written = recorder.framesWritten();
    const qint64 elapsed = wall.elapsed();
    recorder.stop();
    waitFor([&] { return finished; }, 120000);
    latest->reset();
    qunsetenv("VELMARINTH_RECORD_CPU");
    return written * 1000.0 / std::max<qint64>(1, elapsed);
}

// The baseline command on the same canvases.
double ffmpegCommandFps(const QSize &canvas, const QString &bitrate)
{
    QTemporaryDir dir;
    QByteArray frames;
    for (int i = 0; i < 30; ++i) {
        QImage c(canvas, QImage::Format_RGBA8888);
        c.fill(Qt::black);
        QPainter p(&c);
        p.drawImage(QRect(QPoint(), canvas), phonePicture(i));
        p.end();
        frames.append(reinterpret_cast<const char *>(c.constBits()), c.sizeInBytes());
    }
    QProcess ffmpeg;
    ffmpeg.start(AppPaths::ffmpegPath(),
                 {"-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgba", "-s",
                  QStringLiteral("%1x%2").arg(canvas.width()).arg(canvas.height()), "-r", "30", "-i", "-", "-c:v",
                  "libx264", "-profile:v", "main", "-pix_fmt", "yuv420p", "-b:v", bitrate,
                  dir.filePath(QStringLiteral("baseline.mp4"))});
    QElapsedTimer wall;
    wall.start();
    if (!ffmpeg.waitForStarted(5000))
        return 0;
    for (int i = 0; i < kFrames / 30; ++i) {
        ffmpeg.write(frames);
        ffmpeg.waitForBytesWritten(-1);
    }
    ffmpeg.closeWriteChannel();
    ffmpeg.waitForFinished(120000);
    return kFrames * 1000.0 / std::max<qint64>(1, wall.elapsed());
}

double webcamRecorderFps(bool cpu)
{
    if (cpu)
        qputenv("VELMARINTH_RECORD_CPU", "1");
    else
        qunsetenv("VELMARINTH_RECORD_CPU");
    QTemporaryDir dir;
    Driven driven;
    WebcamSidecarRecorder recorder;
    recorder.setTimeSource(driven.clock());
    recorder.setFrameIntervalMs(3600 * 1000);
    const QImage face = phonePicture(3).scaled(640, 480);
    bool finished = false;
    QObject::connect(&recorder, &WebcamSidecarRecorder::finalized, [&finished](const QString &, bool) { finished = true; });
    recorder.start(dir.filePath(QStringLiteral("cam.mov")), [face] { return face; }, 256, AppPaths::ffmpegPath(), 0);
    QElapsedTimer wall;
    wall.start();
    while (recorder.framesWritten() < kFrames && wall.elapsed() < 60000) {
        recorder.pumpFrame();
        *driven.now = (recorder.framesWritten() * 1000 + 29) / 30 + 1;
        QCoreApplication::processEvents();
    }
    recorder.stop();
    waitFor([&] { return finished; }, 120000);
    qunsetenv("VELMARINTH_RECORD_CPU");
    return recorder.framesWritten() * 1000.0 / std::max<qint64>(1, wall.elapsed());
}

void BM_PhoneSidecar(benchmark::State &state)
{
    const bool cpu = state.range(0) != 0;
    double fps = 0;
    double tick = 0;
    for (auto _ : state)
        fps = phoneRecorderFps(cpu, false, &tick);
    const double baseline = ffmpegCommandFps(QSize(444, 960), QStringLiteral("6M"));
    state.counters["fps"] = fps;
    state.counters["baseline_ffmpeg_fps"] = baseline;
    state.counters["fps_ratio_vs_ffmpeg"] = baseline > 0 ? fps / baseline : 0;
    state.counters["tick_ms"] = tick;
    state.counters["tick_ratio_vs_33ms"] = tick / 33.0;
    state.SetLabel(cpu ? "ffmpeg child" : "in-process image path");
}
BENCHMARK(BM_PhoneSidecar)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The phone tick on the texture path beside the image path's tick measured
// in the same run (same encoder path, same pictures, same clock).
void BM_PhoneSidecarTexture(benchmark::State &state)
{
    const bool cpu = state.range(0) != 0;
    double textureFps = 0;
    double textureTick = 0;
    double imageTick = 0;
    QString error;
    for (auto _ : state) {
        textureFps = phoneRecorderFps(cpu, true, &textureTick, &error);
        if (!error.isEmpty()) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        phoneRecorderFps(cpu, false, &imageTick);
    }
    state.counters["fps"] = textureFps;
    state.counters["tick_ms"] = textureTick;
    state.counters["tick_ratio_vs_33ms"] = textureTick / 33.0;
    state.counters["image_tick_ms"] = imageTick;
    state.counters["image_tick_ratio_vs_33ms"] = imageTick / 33.0;
    state.SetLabel(cpu ? "ffmpeg child, texture read back" : "in-process texture path");
}
BENCHMARK(BM_PhoneSidecarTexture)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WebcamSidecar(benchmark::State &state)
{
    const bool cpu = state.range(0) != 0;
    double fps = 0;
    for (auto _ : state)
        fps = webcamRecorderFps(cpu);
    const double baseline = ffmpegCommandFps(QSize(256, 256), QStringLiteral("1M"));
    state.counters["fps"] = fps;
    state.counters["baseline_ffmpeg_fps"] = baseline;
    state.counters["fps_ratio_vs_ffmpeg"] = baseline > 0 ? fps / baseline : 0;
    state.SetLabel(cpu ? "ffmpeg child" : "in-process image path");
}
BENCHMARK(BM_WebcamSidecar)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Real time, real timers: the phone and webcam recorders each at their own
// 30 fps tick, the desktop writer at 30 fps, all on the GUI thread as in the
// program, for `seconds`.
void BM_SidecarsBesideDesktopTake(benchmark::State &state)
{
    const bool cpu = state.range(0) != 0;
    if (cpu)
        qputenv("VELMARINTH_RECORD_CPU", "1");
    else
        qunsetenv("VELMARINTH_RECORD_CPU");
    constexpr int seconds = 6;
    double phoneFps = 0;
    double webcamFps = 0;
    double desktopFps = 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        QImage desktop(1920, 1080, QImage::Format_RGB32);
        desktop.fill(QColor(40, 90, 160));
        {
            QPainter p(&desktop);
            p.fillRect(QRect(200, 150, 900, 600), Qt::white);
        }
        dx::DxImageEncoder desktopWriter;
        dx::DxImageEncoder::Config config;
        config.path = dir.filePath(QStringLiteral("desktop.mp4"));
        config.width = 1920;
        config.height = 1080;
        config.fps = 30;
        config.fragmentMs = 1000;
        QString error;
        if (!desktopWriter.open(config, &error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        std::vector<QImage> pictures;
        for (int i = 0; i < 30; ++i)
            pictures.push_back(phonePicture(i));
        const QImage face = phonePicture(3).scaled(640, 480);
        auto tick = std::make_shared<int>(0);
        IPhoneSidecarRecorder phone;
        WebcamSidecarRecorder webcam;
        int finished = 0;
        QObject::connect(&phone, &IPhoneSidecarRecorder::finalized, [&finished](const QString &, bool) { ++finished; });
        QObject::connect(&webcam, &WebcamSidecarRecorder::finalized, [&finished](const QString &, bool) { ++finished; });

        QElapsedTimer wall;
        wall.start();
        qint64 desktopFrames = 0;
        QTimer desktopTimer;
        desktopTimer.setTimerType(Qt::PreciseTimer);
        desktopTimer.setInterval(33);
        QObject::connect(&desktopTimer, &QTimer::timeout, [&] {
            // The frame the clock says is due; a busy encoder's refusal is
            // made up by the next tick's repeat, as the desktop take does.
            const qint64 due = wall.elapsed() * 30 / 1000;
            if (due < desktopFrames)
                return;
            const bool ok = desktopFrames == 0 || due > desktopFrames
                ? desktopWriter.writeImage(desktop, desktopFrames, nullptr)
                : desktopWriter.repeatLastFrame(desktopFrames, nullptr);
            if (ok)
                ++desktopFrames;
        });
        desktopTimer.start();
        phone.start(dir.filePath(QStringLiteral("phone.mp4")),
                    [&pictures, tick] { return pictures[std::size_t(++*tick % 30)]; }, 0, AppPaths::ffmpegPath());
        webcam.start(dir.filePath(QStringLiteral("cam.mov")), [face] { return face; }, 256, AppPaths::ffmpegPath(), 0);
        while (wall.elapsed() < seconds * 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        desktopTimer.stop();
        const double elapsed = wall.elapsed() / 1000.0;
        phoneFps = phone.framesWritten() / elapsed;
        webcamFps = webcam.framesWritten() / elapsed;
        desktopFps = desktopFrames / elapsed;
        phone.stop();
        webcam.stop();
        desktopWriter.close();
        waitFor([&] { return finished >= 2; }, 120000);
    }
    qunsetenv("VELMARINTH_RECORD_CPU");
    state.counters["phone_fps"] = phoneFps;
    state.counters["webcam_fps"] = webcamFps;
    state.counters["desktop_fps"] = desktopFps;
    state.counters["phone_ratio_vs_30"] = phoneFps / 30.0;
    state.counters["webcam_ratio_vs_30"] = webcamFps / 30.0;
    state.SetLabel(cpu ? "sidecars through ffmpeg children" : "sidecars in process");
}
BENCHMARK(BM_SidecarsBesideDesktopTake)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    std::vector<char *> rest;
    const int cores = bench::takeCoresArgument(argc, argv, rest, 2);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("velmarinth.*=false"));
    int restCount = int(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    benchmark::AddCustomContext("cores", std::to_string(cores));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
