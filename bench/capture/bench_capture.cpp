// Mirror take recorder benchmarks, each beside its baseline:
//
// - the frame pump's cost on the GUI thread per tick (a 1170 x 2532 phone
//   picture fitted onto the 1920 x 1080 canvas and handed to the encoder),
//   on the video device path and on the ffmpeg pipe path, against the 33 ms
//   between ticks;
// - in-process encoding (the image encoder, fragmented MP4, 12 Mbit/s) in
//   frames per second, against `ffmpeg -f rawvideo -pix_fmt bgra -s 1920x1080
//   -r 30 -i - -c:v libx264 -preset veryfast -pix_fmt yuv420p -b:v 12M` on
//   the same canvases;
// - peak memory of the pipe path while ffmpeg takes one frame in five,
//   against the 8 frames the pipe may hold;
// - finishing a 10-minute take (phone audio and microphone, the mixed merge
//   list), against the same ffmpeg command run by hand.
//
// --cores=N (default 2) pins the process and the programs it starts to the
// first N CPUs.

#include "bench/support/BenchCores.h"
#include "bench/support/TestFrames.h"
#include "foundation/AppPaths.h"
#include "media/FrameCapture.h"
#include "media/MirrorFrame.h"
#include "recording/capture/MirrorTakeMath.h"
#include "recording/capture/SessionRecorder.h"
#include "recording/dx/DxImageEncoder.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLoggingCategory>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kDistinct = 30;

// testsrc2 frames from the ffmpeg command line, w x h, RGB32.
// Canvases as a mirror take paints them: the phone picture, fitted, on black.
const std::vector<QImage> &canvases()
{
    static std::vector<QImage> all = [] {
        std::vector<QImage> v;
        const QRect fitted = mirrortake::fitIntoCanvas(QSize(1170, 2532));
        for (const QImage &phone : bench::testsrcFrames(fitted.width(), fitted.height(), kDistinct)) {
            QImage canvas(kWidth, kHeight, QImage::Format_RGB32);
            canvas.fill(Qt::black);
            QPainter(&canvas).drawImage(fitted.topLeft(), phone);
            v.push_back(canvas);
        }
        return v;
    }();
    return all;
}

const QImage &phonePicture()
{
    static QImage picture = bench::testsrcFrames(1170, 2532, 1).front();
    return picture;
}

qint64 statusKb(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(std::strlen(field))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Makes VmHWM start again from the current resident size.
void resetPeakRss()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

QString writeScript(const QString &dir, const QString &name, const QByteArray &text)
{
    const QString path = dir + QLatin1Char('/') + name;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(text);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// The pump's work for one tick, timed on the calling (GUI) thread; the ticks
// are paced at 33 ms like the frame timer's.
void BM_PumpTick(benchmark::State &state)
{
    const bool cpu = state.range(0) == 1;
    if (cpu)
        qputenv("VELMARINTH_RECORD_CPU", "");
    else
        qunsetenv("VELMARINTH_RECORD_CPU");
    QTemporaryDir dir;
    media::FrameCapture frames;
    frames.updateMirrorFrame(media::MirrorFrame::fromImage(phonePicture()));
    SessionRecorder recorder(dir.path());
    recorder.setFrameCapture(&frames);
    qint64 now = 1000000;
    qint64 tick = 0;
    recorder.setClock([&] { return now; });
    if (recorder.startRecording().isEmpty()) {
        state.SkipWithError("the take did not start");
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        ++tick;
        now = 1000000 + (tick * 1000 + 29) / 30; // the start of the next slot
        QElapsedTimer t;
        t.start();
        recorder.grabFrame();
        const double seconds = double(t.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1000.0);
        const int rest = 33 - int(seconds * 1000.0);
        if (rest > 0)
            QThread::msleep(rest);
    }
    recorder.stopRecording(true);
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms)
        sum += v;
    state.counters["mean_ms"] = sum / double(ms.size());
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
    state.counters["ratio_to_33ms"] = sum / double(ms.size()) / 33.0;
    state.SetLabel(cpu ? "ffmpeg pipe" : "video device");
    qunsetenv("VELMARINTH_RECORD_CPU");
}

// The image encoder as the recorder opens it, fed as fast as it takes frames.
void BM_InProcessEncode(benchmark::State &state)
{
    const int frameCount = int(state.range(0));
    QTemporaryDir dir;
    qint64 refused = 0;
    for (auto _ : state) {
        dx::DxImageEncoder encoder;
        dx::DxImageEncoder::Config config;
        config.path = dir.filePath(QStringLiteral("bench.mp4"));
        config.width = kWidth;
        config.height = kHeight;
        config.fps = 30;
        config.bitrate = mirrortake::kGpuBitrate;
        config.fragmentMs = 1000;
        QElapsedTimer t;
        t.start();
        if (!encoder.open(config)) {
            state.SkipWithError("open failed");
            return;
        }
        for (int i = 0; i < frameCount; ++i)
            while (!encoder.writeImage(canvases()[size_t(i % kDistinct)], i))
                ++refused;
        encoder.close();
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
    }
    state.counters["fps"] = benchmark::Counter(double(frameCount) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["refused"] = double(refused);
}

void BM_FfmpegCliEncode(benchmark::State &state)
{
    const int frameCount = int(state.range(0));
    QByteArray raw;
    raw.reserve(qsizetype(frameCount) * kWidth * kHeight * 4);
    for (int i = 0; i < frameCount; ++i) {
        const QImage &img = canvases()[size_t(i % kDistinct)];
        raw.append(reinterpret_cast<const char *>(img.constBits()), img.sizeInBytes());
    }
    QTemporaryDir dir;
    for (auto _ : state) {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer t;
        t.start();
        p.start(AppPaths::ffmpegPath(),
                {"-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", "1920x1080",
                 "-r", "30", "-i", "-", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-b:v", "12M",
                 dir.filePath(QStringLiteral("cli.mp4"))});
        p.waitForStarted();
        for (qsizetype written = 0; written < raw.size();) {
            const qsizetype chunk = std::min<qsizetype>(4 << 20, raw.size() - written);
            p.write(raw.constData() + written, chunk);
            written += chunk;
            while (p.bytesToWrite() > (8 << 20))
                p.waitForBytesWritten(100);
        }
        p.closeWriteChannel();
        p.waitForFinished(-1);
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            state.SkipWithError("ffmpeg failed");
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
    }
    state.counters["fps"] = benchmark::Counter(double(frameCount) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The pipe path with an ffmpeg that takes a frame every 200 ms: resident
// memory above the level before the take, at its peak over 5 s of ticks.
void BM_PipePeakMemory(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString slow = writeScript(dir.path(), QStringLiteral("slow-ffmpeg"),
                                     "#!/usr/bin/python3\n"
                                     "import sys, time\n"
                                     "if 'pipe:0' not in sys.argv:\n"
                                     "    sys.exit(1)\n"
                                     "open(sys.argv[-1], 'wb').close()\n"
                                     "while len(sys.stdin.buffer.read(1920 * 1080 * 3)) == 1920 * 1080 * 3:\n"
                                     "    time.sleep(0.2)\n");
    qputenv("VELMARINTH_RECORD_CPU", "");
    media::FrameCapture frames;
    frames.updateMirrorFrame(media::MirrorFrame::fromImage(phonePicture()));
    const double frameMb = double(kWidth) * kHeight * 3 / 1048576.0;
    for (auto _ : state) {
        SessionRecorder recorder(dir.filePath(QStringLiteral("sessions")));
        recorder.setFrameCapture(&frames);
        recorder.setFfmpegPath(slow);
        qint64 now = 1000000;
        recorder.setClock([&] { return now; });
        recorder.grabFrame();
        const qint64 before = statusKb("VmRSS:");
        resetPeakRss();
        recorder.startRecording();
        for (int tick = 1; tick <= 150; ++tick) {
            now = 1000000 + (tick * 1000 + 29) / 30;
            recorder.grabFrame();
            QThread::msleep(33);
        }
        const qint64 peak = statusKb("VmHWM:");
        recorder.stopRecording(true);
        state.counters["peak_above_start_MB"] = double(peak - before) / 1024.0;
        state.counters["cap_8_frames_MB"] = 8 * frameMb;
        state.counters["ratio_to_cap"] = double(peak - before) / 1024.0 / (8 * frameMb);
    }
    qunsetenv("VELMARINTH_RECORD_CPU");
}

// A 10-minute take folder: video made once by the ffmpeg command line,
// phone audio and microphone as tones.
QString tenMinuteTake(const QString &cache)
{
    const QString video = cache + QStringLiteral("/_video_only.mp4");
    if (QFileInfo::exists(video))
        return cache;
    QDir().mkpath(cache);
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(AppPaths::ffmpegPath(), {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=1920x1080:rate=30", "-t", "600", "-c:v", "libx264", "-preset",
                                     "ultrafast", "-pix_fmt", "yuv420p", "-b:v", "12M", "-g", "30", video});
    p.waitForFinished(-1);
    auto tone = [](const QString &path, int channels, double hz) {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        std::vector<qint16> block(size_t(44100) * channels);
        for (int second = 0; second < 600; ++second) {
            for (int i = 0; i < 44100; ++i)
                for (int c = 0; c < channels; ++c)
                    block[size_t(i) * channels + c] = qint16(8000 * std::sin(2 * M_PI * hz * i / 44100.0));
            f.write(reinterpret_cast<const char *>(block.data()), qint64(block.size() * 2));
        }
    };
    tone(cache + QStringLiteral("/_audio.pcm"), 2, 440);
    tone(cache + QStringLiteral("/mic_audio.pcm"), 1, 220);
    return cache;
}

QString freshCopy(const QString &cache, const QString &root, const QString &name)
{
    const QString folder = root + QLatin1Char('/') + name;
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    for (const char *file : {"_video_only.mp4", "_audio.pcm", "mic_audio.pcm"})
        QFile::copy(cache + QLatin1Char('/') + QLatin1String(file), folder + QLatin1Char('/') + QLatin1String(file));
    return folder;
}

QString g_cache;

void BM_Merge10Min_Recorder(benchmark::State &state)
{
    const QString cache = tenMinuteTake(g_cache);
    QTemporaryDir root;
    for (auto _ : state) {
        state.PauseTiming();
        freshCopy(cache, root.path(), QStringLiteral("20250101_000000"));
        state.ResumeTiming();
        QElapsedTimer t;
        t.start();
        const QStringList done = SessionRecorder::recoverInterruptedTakes(root.path());
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        if (done.size() != 1 || !QFileInfo::exists(done.first() + QStringLiteral("/recording.mp4")))
            state.SkipWithError("the merge failed");
        state.PauseTiming();
        QDir(done.value(0)).removeRecursively();
        state.ResumeTiming();
    }
}

void BM_Merge10Min_ByHand(benchmark::State &state)
{
    const QString cache = tenMinuteTake(g_cache);
    QTemporaryDir root;
    for (auto _ : state) {
        state.PauseTiming();
        const QString folder = freshCopy(cache, root.path(), QStringLiteral("by_hand"));
        state.ResumeTiming();
        mirrortake::MergePaths paths{folder + "/_video_only.mp4", folder + "/_audio.pcm", folder + "/mic_audio.pcm",
                                     folder + "/recording.mp4"};
        QElapsedTimer t;
        t.start();
        QProcess p;
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start(AppPaths::ffmpegPath(), mirrortake::mergeArguments(paths, QStringLiteral("1.000000")));
        p.waitForFinished(-1);
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        if (p.exitCode() != 0)
            state.SkipWithError("ffmpeg failed");
    }
}

} // namespace

BENCHMARK(BM_PumpTick)->Arg(0)->Arg(1)->UseManualTime()->Iterations(150)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcessEncode)->Arg(300)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegCliEncode)->Arg(300)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipePeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Merge10Min_Recorder)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Merge10Min_ByHand)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char **argv)
{
    std::vector<char *> rest;
    const int cores = bench::takeCoresArgument(argc, argv, rest, 2);
    int restCount = int(rest.size());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\nvelmarinth.*=false\ndefault.warning=true"));
    av_log_set_level(AV_LOG_ERROR);
    // The 10-minute take is made once and kept beside the benchmark.
    g_cache = QCoreApplication::applicationDirPath() + QStringLiteral("/bench-work/capture-10min");
    benchmark::Initialize(&restCount, rest.data());
    benchmark::AddCustomContext("cores", std::to_string(cores));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
