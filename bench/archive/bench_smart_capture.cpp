// Smart capture after a desktop take, measured beside outside baselines:
// - the cursor overlay stream at 1920 × 1080 (clear, marker, conversion,
//   sink) in frames per second, against 30 fps real time, a memcpy of the
//   8 MB frame, and ffmpeg's own consumption of the same raw RGBA stream
//   through the overlay filter (the compositing's command, output thrown
//   away);
// - the resident memory over a long stream (flat: one canvas, one frame);
// - one click snapshot (a segment's frame and thumbnail) against the same
//   ffmpeg command run by hand.
//
// The recording is made once by ffmpeg (testsrc2, 1920 × 1080, 30 fps).

#include "foundation/AppPaths.h"
#include "recording/archive/ClickSnapshots.h"
#include "recording/archive/CursorOverlayStream.h"
#include "recording/edit/ClickPoint.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;

QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

// A pointer wandering over the screen for `seconds`, 60 events a second,
// a press every 3 s.
QString clicksFile(double seconds)
{
    const QString path = workDir().filePath(QStringLiteral("clicks_%1.json").arg(seconds));
    if (QFile::exists(path))
        return path;
    QJsonArray events;
    const int n = int(seconds * 60);
    for (int i = 0; i < n; ++i) {
        const double t = i * 1000.0 / 60;
        events.append(QJsonObject {{"t", t},
                                   {"x", 960 + 800 * std::sin(t / 1700.0)},
                                   {"y", 540 + 450 * std::cos(t / 2300.0)},
                                   {"type", i % 180 == 90 ? 1 : 0}});
    }
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(QJsonDocument(QJsonObject {{"geometry", QJsonObject {{"videoW", kW}, {"videoH", kH}}},
                                              {"events", events}})
                       .toJson(QJsonDocument::Compact));
    return path;
}

std::vector<ZoomSegment> zoomsOf(const QString &clicks)
{
    std::vector<ClickPoint> points;
    readClicksJson(clicks, points);
    return buildAutoZoomSegments(points, AutoZoomParams {});
}

long residentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

void BM_CursorOverlayStream1080p(benchmark::State &state)
{
    const QString clicks = clicksFile(10);
    const std::vector<ZoomSegment> zooms = zoomsOf(clicks);
    const int style = int(state.range(0));
    qint64 frames = 0;
    for (auto _ : state) {
        frames += streamCursorOverlay(clicks, zooms, style, kW, kH, 30, 3.0, [](const QImage &frame) {
            benchmark::DoNotOptimize(frame.constBits());
            return true;
        });
    }
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["realtime_fps"] = 30;
    state.SetLabel(style == 3 ? "spotlight (whole frame)" : "glow");
}
BENCHMARK(BM_CursorOverlayStream1080p)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: copying one 8 MB frame.
void BM_Memcpy8MB(benchmark::State &state)
{
    std::vector<char> from(size_t(kW) * kH * 4, 1);
    std::vector<char> to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Memcpy8MB)->Unit(benchmark::kMillisecond);

// Baseline: ffmpeg reading 90 prepared raw frames from a pipe and laying
// them over a black 1080p video (the compositing's filter), output
// discarded.
void BM_FfmpegOverlayConsumption(benchmark::State &state)
{
    QByteArray frame(kW * kH * 4, '\0');
    qint64 frames = 0;
    for (auto _ : state) {
        QProcess ffmpeg;
        ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        ffmpeg.start(AppPaths::ffmpegPath(),
                     {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                      "color=c=black:size=1920x1080:rate=30:duration=3", "-f", "rawvideo", "-pixel_format", "rgba",
                      "-video_size", "1920x1080", "-framerate", "30.000", "-i", "pipe:0", "-filter_complex",
                      "[0:v][1:v]overlay=0:0:eof_action=repeat[v]", "-map", "[v]", "-f", "null", "-"});
        ffmpeg.waitForStarted();
        for (int i = 0; i < 90; ++i) {
            ffmpeg.write(frame);
            while (ffmpeg.bytesToWrite() > 0)
                ffmpeg.waitForBytesWritten(30000);
        }
        ffmpeg.closeWriteChannel();
        ffmpeg.waitForFinished(120000);
        frames += 90;
    }
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FfmpegOverlayConsumption)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Memory over a long stream (range: seconds; 600 for ten minutes): the
// growth of the resident set from the first frame to the last.
void BM_CursorOverlayStreamMemory(benchmark::State &state)
{
    const double seconds = double(state.range(0));
    const QString clicks = clicksFile(seconds);
    const std::vector<ZoomSegment> zooms = zoomsOf(clicks);
    long first = -1;
    long peak = 0;
    long last = 0;
    for (auto _ : state) {
        int k = 0;
        streamCursorOverlay(clicks, zooms, 1, kW, kH, 30, seconds, [&](const QImage &frame) {
            benchmark::DoNotOptimize(frame.constBits());
            if (++k % 300 == 1) {
                last = residentKb();
                if (first < 0)
                    first = last;
                peak = std::max(peak, last);
            }
            return true;
        });
    }
    state.counters["rss_first_MB"] = first / 1024.0;
    state.counters["rss_last_MB"] = last / 1024.0;
    state.counters["rss_peak_MB"] = peak / 1024.0;
}
BENCHMARK(BM_CursorOverlayStreamMemory)->Arg(60)->Arg(600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

QString testRecording()
{
    const QString path = workDir().filePath(QStringLiteral("source.mp4"));
    if (!QFile::exists(path)) {
        QProcess::execute(AppPaths::ffmpegPath(),
                          {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                           "testsrc2=size=1920x1080:rate=30:duration=12", "-c:v", "libx264", "-preset", "ultrafast",
                           "-pix_fmt", "yuv420p", "-y", path});
    }
    return path;
}

// One segment: the extraction (ffmpeg, decode, crop, thumbnail, renames).
void BM_ClickSnapshotPerSegment(benchmark::State &state)
{
    const QString video = testRecording();
    const QString dir = workDir().filePath(QStringLiteral("take"));
    QDir().mkpath(dir);
    // A hard link: the recording must be a file inside the take's folder.
    QFile::remove(dir + "/recording.mp4");
    ::link(QFile::encodeName(video).constData(), QFile::encodeName(dir + "/recording.mp4").constData());
    QFile clicks(dir + "/clicks.json");
    if (clicks.open(QIODevice::WriteOnly))
        clicks.write(R"({"geometry":{"videoW":1920,"videoH":1080},"events":[{"t":5000,"x":960,"y":540,"type":1}]})");
    clicks.close();
    for (auto _ : state) {
        const QJsonArray result =
            extractClickSnapshots(dir, dir + "/clicks.json", dir + "/recording.mp4", AppPaths::ffmpegPath());
        if (result.size() != 1)
            state.SkipWithError("no snapshot");
    }
}
BENCHMARK(BM_ClickSnapshotPerSegment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Baseline: the same ffmpeg command run by hand.
void BM_FfmpegFrameByHand(benchmark::State &state)
{
    const QString video = testRecording();
    const QString out = workDir().filePath(QStringLiteral("by_hand.png"));
    for (auto _ : state) {
        QProcess::execute(AppPaths::ffmpegPath(), {"-hide_banner", "-loglevel", "error", "-ss", "5.375", "-i", video,
                                                   "-frames:v", "1", "-update", "1", "-y", out});
    }
}
BENCHMARK(BM_FfmpegFrameByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication::setAttribute(Qt::AA_Use96Dpi);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
