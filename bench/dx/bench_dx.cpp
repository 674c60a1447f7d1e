// Video device stack benchmarks, each beside its outside baseline:
//
// - BGRA -> NV12 at 1080p with the video processor, against a memcpy of the
//   same BGRA bytes and against the ffmpeg command line's swscale
//   conversion of the same frames;
// - sustained capture-encoder frames per second at 1080p and 12 Mbit/s,
//   against `ffmpeg -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 -i -
//   -c:v libx264 -preset P -b:v 12M` on the same frames, for several presets;
// - resident memory of an open 1080p writer with all its slots in flight.
//
// --cores=N (default 2) pins the process, and the ffmpeg processes it
// starts, to the first N CPUs. VELMARINTH_X264_PRESET picks the writer's
// preset for a run (see DxCaptureEncoder).

#include "foundation/AppPaths.h"
#include "bench/support/BenchCores.h"
#include "recording/dx/DxCaptureEncoder.h"
#include "recording/dx/DxVideoProcessor.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

using namespace velmarinth;
using namespace velmarinth::recording::dx;
namespace gpu = velmarinth::platform::gpu;

namespace {

// Measures colour conversion, encoding speed and memory use of the in-process video classes, with
// a memcpy and ffmpeg processes as yardsticks. frames() makes one set of pictures; upload() turns
// them into textures for the in-process side, and rawFrames() strings them together as bytes for
// ffmpeg's stdin, so both sides work on the same pixels. Pictures, textures and raw buffers are
// prepared before the timed loops. Runs that involve ffmpeg or the encoder time themselves with a
// wall clock and hand the result to the benchmark library.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 240; // 8 s of 30 fps video
// The clip repeats these pictures, 240 / 30 = 8 times over. One picture is 1920 * 1080 * 4 =
// 8,294,400 bytes, so the set holds about 249 MB, where 240 separate ones would need almost 2 GB.
constexpr int kDistinct = 30;

// ffmpeg's testsrc2 pattern: full-frame motion, harder on the encoder than
// most screens. Made once by the ffmpeg command line.
const std::vector<QImage> &frames()
{
    static std::vector<QImage> all = [] {
        std::vector<QImage> v;
        QProcess p;
        p.start(AppPaths::ffmpegPath(),
                {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
                 "-frames:v", QString::number(kDistinct), "-pix_fmt", "bgra", "-f", "rawvideo", "-"});
        // No time limit: ffmpeg ends by itself after kDistinct frames, and QProcess collects its
        // output during the wait.
        p.waitForFinished(-1);
        const QByteArray raw = p.readAllStandardOutput();
        const qsizetype bytes = qsizetype(kWidth) * kHeight * 4;
        // Takes whole pictures only. Short or empty output, as when ffmpeg can't start, leaves
        // fewer than kDistinct and ends the program below.
        for (int i = 0; i < kDistinct && (i + 1) * bytes <= raw.size(); ++i) {
            // On a little-endian machine Format_RGB32 lies in memory as B, G, R and an unused
            // byte, so ffmpeg's bgra rows can be copied unchanged.
            QImage image(kWidth, kHeight, QImage::Format_RGB32);
            for (int y = 0; y < kHeight; ++y)
                std::memcpy(image.scanLine(y), raw.constData() + i * bytes + qsizetype(y) * kWidth * 4, kWidth * 4);
            v.push_back(image);
        }
        if (v.size() != size_t(kDistinct))
            qFatal("could not make the test frames with ffmpeg");
        return v;
    }();
    return all;
}

// Frame i is picture i % kDistinct, so frame 30 is picture 0 again, the same sequence the encoder
// benchmark writes. The size is computed in qsizetype because an int would overflow from 259
// frames on.
QByteArray rawFrames(int count)
{
    QByteArray raw;
    raw.reserve(qsizetype(count) * kWidth * kHeight * 4);
    for (int i = 0; i < count; ++i) {
        const QImage &img = frames()[size_t(i % kDistinct)];
        for (int y = 0; y < kHeight; ++y)
            raw.append(reinterpret_cast<const char *>(img.constScanLine(y)), kWidth * 4);
    }
    return raw;
}

gpu::TexturePtr upload(DxDevice &device, const QImage &image)
{
    gpu::TexturePtr t = device.createTexture(image.width(), image.height(), gpu::Format::BGRA8, 0x28);
    // The device is shared, so its context is used only with this mutex held; the lock lasts until
    // the return.
    std::lock_guard<std::mutex> lock(device.contextMutex());
    device.context()->updateSubresource(t.get(), 0, nullptr, image.constBits(), int(image.bytesPerLine()));
    return t;
}

// Runs ffmpeg with the raw frames on stdin; returns wall seconds or -1.
double runFfmpeg(const QStringList &args, const QByteArray &input)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    // Started before the process, so ffmpeg's own start-up counts in the result.
    t.start();
    p.start(AppPaths::ffmpegPath(), args);
    if (!p.waitForStarted())
        return -1;
    qsizetype written = 0;
    while (written < input.size()) {
        const qsizetype chunk = std::min<qsizetype>(4 << 20, input.size() - written);
        p.write(input.constData() + written, chunk);
        written += chunk;
        // QProcess::write only queues data. Waiting here until at most 8 MiB are pending keeps the
        // queue to about 12 MiB with the next chunk; without it, nearly 2 GB of input would be
        // copied into memory.
        while (p.bytesToWrite() > (8 << 20))
            p.waitForBytesWritten(100);
    }
    // End of input is what lets ffmpeg finish; with stdin left open the unlimited wait below would
    // not return.
    p.closeWriteChannel();
    p.waitForFinished(-1);
    const double seconds = t.nsecsElapsed() / 1e9;
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 ? seconds : -1;
}

// Returns the number after `field` in /proc/self/status, or -1 when the file or the field is
// missing. The field includes its colon: for "VmRSS:   123456 kB", cutting off "VmRSS:" and
// trimming leaves "123456 kB", and the first word gives 123456.
qint64 statusKb(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(strlen(field))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

void BM_BgraToNv12_VideoProcessor(benchmark::State &state)
{
    auto device = DxDevice::acquireShared();
    gpu::TexturePtr in = upload(*device, frames()[0]);
    gpu::TexturePtr out = device->createTexture(kWidth, kHeight, gpu::Format::NV12, 0x28);
    DxVideoProcessor vp(device);
    for (auto _ : state)
        vp.blit(in.get(), 0, false, {}, out.get(), 0, true, {}, nullptr, false, false);
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BgraToNv12_Memcpy(benchmark::State &state)
{
    const QImage &img = frames()[0];
    // Same size as the picture, since a row of 1920 four-byte pixels needs no padding. Filling it
    // with zeros touches its pages before the timing starts.
    QByteArray dst(qsizetype(kWidth) * kHeight * 4, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), img.constBits(), size_t(dst.size()));
        // Makes the compiler treat the copied bytes as read, so it can't drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BgraToNv12_FfmpegCli(benchmark::State &state)
{
    const int count = 120;
    const QByteArray raw = rawFrames(count);
    for (auto _ : state) {
        const double seconds = runFfmpeg({"-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgra",
                                          "-s", "1920x1080", "-r", "30", "-i", "-", "-vf",
                                          "scale=out_color_matrix=bt709:out_range=tv", "-pix_fmt", "nv12", "-f", "null", "-"},
                                         raw);
        if (seconds < 0)
            state.SkipWithError("ffmpeg failed");
        // One iteration stands for one frame, as in the two benchmarks above: a run of 0.6 s
        // counts as 0.6 / 120 = 5 ms, or 200 fps. ffmpeg's start-up is spread over the 120 frames.
        state.SetIterationTime(seconds / count);
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Sustained writer throughput: frames are written as fast as the writer
// accepts them (a refused frame is retried), then finished.
void BM_CaptureEncoder_1080p_12M(benchmark::State &state)
{
    auto device = DxDevice::acquireShared();
    std::vector<gpu::TexturePtr> textures;
    for (const QImage &img : frames())
        textures.push_back(upload(*device, img));
    QTemporaryDir dir;
    qint64 refused = 0;
    for (auto _ : state) {
        DxCaptureEncoder enc;
        QElapsedTimer t;
        // The time covers open and finish as well as the writes, so frames still queued after the
        // last writeFrame are paid for too.
        t.start();
        if (!enc.open(device, {dir.filePath("bench.mp4"), kWidth, kHeight, 30, 12000000})) {
            state.SkipWithError("open failed");
            return;
        }
        for (int i = 0; i < kFrames; ++i) {
            // Tries the same index until it is accepted, so no frame is lost. `refused` counts the
            // failed tries, not frames, and one frame can add many.
            while (!enc.writeFrame(textures[size_t(i % kDistinct)].get(), i))
                ++refused;
        }
        enc.finish();
        state.SetIterationTime(t.nsecsElapsed() / 1e9);
    }
    // With manual time the rate divides by the seconds set above: 240 frames in 4 s give 60 fps.
    state.counters["fps"] = benchmark::Counter(double(kFrames) * double(state.iterations()),
                                               benchmark::Counter::kIsRate);
    state.counters["refused"] = double(refused);
    // Names the preset in the result line; a variable that is set but empty counts as not set.
    state.SetLabel(qEnvironmentVariableIsEmpty("VELMARINTH_X264_PRESET")
                       ? QByteArray(DxCaptureEncoder::kX264Preset).toStdString()
                       : qgetenv("VELMARINTH_X264_PRESET").toStdString());
}

void BM_FfmpegCli_x264_1080p_12M(benchmark::State &state, const char *preset)
{
    // About 2 GB for 240 frames, built once outside the timed part.
    const QByteArray raw = rawFrames(kFrames);
    for (auto _ : state) {
        const double seconds = runFfmpeg({"-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgra",
                                          "-s", "1920x1080", "-r", "30", "-i", "-", "-c:v", "libx264", "-preset", preset,
                                          "-b:v", "12M", "-f", "mp4", "-y", "/dev/null"},
                                         raw);
        if (seconds < 0)
            state.SkipWithError("ffmpeg failed");
        // Time of the whole clip, not of one frame as in the NV12 run, so the counter below
        // multiplies by kFrames.
        state.SetIterationTime(seconds);
    }
    state.counters["fps"] = benchmark::Counter(double(kFrames) * double(state.iterations()),
                                               benchmark::Counter::kIsRate);
}

// Resident memory of a 1080p writer: after open, and with every slot queued
// while the worker is held back (the most it holds before refusing frames).
void BM_CaptureEncoder_MemoryAllSlotsInFlight(benchmark::State &state)
{
    auto device = DxDevice::acquireShared();
    gpu::TexturePtr texture = upload(*device, frames()[1]);
    QTemporaryDir dir;
    for (auto _ : state) {
        // Read after the test pictures and the texture exist, so their memory is not charged to
        // the writer.
        const qint64 before = statusKb("VmRSS:");
        DxCaptureEncoder enc;
        enc.open(device, {dir.filePath("mem.mp4"), kWidth, kHeight, 30, 12000000});
        const qint64 opened = statusKb("VmRSS:");
        enc.workerHoldForTesting()(true);
        for (int i = 0; i < DxCaptureEncoder::kSlotCount; ++i)
            enc.writeFrame(texture.get(), i);
        const qint64 full = statusKb("VmRSS:");
        // The hold must end before the next loop, which spins until a slot is free; with the
        // worker still held and the slots full it would never get on.
        enc.workerHoldForTesting()(false);
        for (int i = DxCaptureEncoder::kSlotCount; i < 60; ++i)
            while (!enc.writeFrame(texture.get(), i)) {
            }
        // Read before finish, with the encoder still open after 60 frames.
        const qint64 running = statusKb("VmRSS:");
        enc.finish();
        // The three rss figures share one starting point, so they are totals since `before`, not
        // steps from one to the next. kB / 1024 gives MB.
        state.counters["rss_open_MB"] = double(opened - before) / 1024.0;
        state.counters["rss_slots_full_MB"] = double(full - before) / 1024.0;
        state.counters["rss_encoding_MB"] = double(running - before) / 1024.0;
        // The computed size of the slots alone, for comparison: NV12 takes 1.5 bytes per pixel, so
        // a slot is 3,110,400 bytes, or about 2.97 MB.
        state.counters["slot_MB"] = double(kWidth) * kHeight * 3 / 2 / 1048576.0 * DxCaptureEncoder::kSlotCount;
    }
}

} // namespace

// Registered first so that it runs first: heap freed but kept by the process after the other
// benchmarks could be reused here and hide the writer's growth.
BENCHMARK(BM_CaptureEncoder_MemoryAllSlotsInFlight)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgraToNv12_VideoProcessor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgraToNv12_Memcpy)->Unit(benchmark::kMillisecond);
// Manual time is needed because the work happens in another process, whose CPU time this one's
// clock doesn't include.
BENCHMARK(BM_BgraToNv12_FfmpegCli)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureEncoder_1080p_12M)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FfmpegCli_x264_1080p_12M, ultrafast, "ultrafast")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FfmpegCli_x264_1080p_12M, superfast, "superfast")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FfmpegCli_x264_1080p_12M, veryfast, "veryfast")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FfmpegCli_x264_1080p_12M, faster, "faster")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    std::vector<char *> rest;
    // Comes before the application object and the benchmarks, since on Linux threads and child
    // processes inherit the CPU set of the thread that creates them.
    const int cores = bench::takeCoresArgument(argc, argv, rest, 2);
    int restCount = int(rest.size());
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("velmarinth.*=false"));
    av_log_set_level(AV_LOG_ERROR);
    benchmark::Initialize(&restCount, rest.data());
    // Puts the core count in the report header, as the figures can be compared only between runs
    // with the same count.
    benchmark::AddCustomContext("cores", std::to_string(cores));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
