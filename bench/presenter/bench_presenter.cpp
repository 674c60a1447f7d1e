// The presenter devices' costs against their real-time budgets:
// - per 256-sample frame (5.8 ms at 44.1 kHz): the echo canceller with a
//   running reference, the denoiser, and a memcpy of the frame (baseline);
// - per 10 ms block (441 samples): the whole device chain (level, echo,
//   denoiser, gate, drive) as the audio source pushes it;
// - per 1280 × 720 camera picture: QVideoFrame::toImage alone (baseline)
//   and with the bubble's crop, mirror and conversion, against 33 ms.
// Each reports "budget×": how many times the work fits in its real time.

#include "gui/CameraBubble.h"
#include "recording/presenter/EchoCanceller.h"
#include "recording/presenter/MicCapture.h"
#include "recording/presenter/VoiceClarity.h"

#include <QApplication>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace velmarinth;

namespace {

constexpr int kRate = 44100;
constexpr double kFrameSeconds = 256.0 / kRate;
constexpr double kBlockSeconds = 441.0 / kRate;

std::vector<float> noise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> white(0.0f, 0.1f);
    std::vector<float> v(n);
    for (float &x : v)
        x = white(rng);
    return v;
}

void budget(benchmark::State &state, double seconds)
{
    // Seconds of real time handled per second of work (CPU time): how many
    // times the work fits in its budget.
    state.counters["budget×"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FrameMemcpy(benchmark::State &state)
{
    const std::vector<float> in = noise(256, 1);
    std::vector<float> out(256);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), 256 * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    budget(state, kFrameSeconds);
}
BENCHMARK(BM_FrameMemcpy);

void BM_EchoCancelFrame(benchmark::State &state)
{
    EchoCanceller canceller(kRate, 256, 8192);
    const std::vector<float> far = noise(kRate, 2);
    const std::vector<float> mic = noise(kRate, 3);
    std::vector<float> frame(256);
    qint64 t = 1'000'000'000'000;
    size_t at = 0;
    for (auto _ : state) {
        if (at + 256 > far.size())
            at = 0;
        t += 5'804'988;
        canceller.feedPlayback(far.data() + at, 256, 1, kRate, t);
        std::memcpy(frame.data(), mic.data() + at, 256 * sizeof(float));
        canceller.process(frame.data(), 256, t);
        benchmark::DoNotOptimize(frame.data());
        at += 256;
    }
    budget(state, kFrameSeconds);
}
BENCHMARK(BM_EchoCancelFrame);

void BM_DenoiseFrame(benchmark::State &state)
{
    VoiceClarity clarity(kRate);
    const std::vector<float> mic = noise(kRate, 4);
    std::vector<float> frame(256);
    size_t at = 0;
    for (auto _ : state) {
        if (at + 256 > mic.size())
            at = 0;
        std::memcpy(frame.data(), mic.data() + at, 256 * sizeof(float));
        clarity.process(frame.data(), 256);
        benchmark::DoNotOptimize(frame.data());
        at += 256;
    }
    budget(state, kFrameSeconds);
}
BENCHMARK(BM_DenoiseFrame);

void BM_WriteDataChain10ms(benchmark::State &state)
{
    EchoCanceller canceller(kRate, 256, 8192);
    VoiceClarity clarity(kRate);
    MicCaptureIODevice device;
    device.open(QIODevice::WriteOnly);
    device.setEchoCanceller(&canceller);
    device.setVoiceClarity(&clarity);
    const std::vector<float> mic = noise(441, 5);
    const std::vector<float> far = noise(441, 6);
    for (auto _ : state) {
        canceller.feedPlayback(far.data(), 441, 1, kRate, EchoCanceller::nowNs());
        device.write(reinterpret_cast<const char *>(mic.data()), 441 * 4);
    }
    budget(state, kBlockSeconds);
}
BENCHMARK(BM_WriteDataChain10ms);

QVideoFrame cameraFrame()
{
    QVideoFrame frame(QVideoFrameFormat(QSize(1280, 720), QVideoFrameFormat::Format_YUYV));
    frame.map(QVideoFrame::WriteOnly);
    std::memset(frame.bits(0), 0x80, size_t(frame.mappedBytes(0)));
    frame.unmap();
    return frame;
}

// A frame keeps the picture it converted once: every round gets a new one.
void BM_CameraToImage(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        const QVideoFrame frame = cameraFrame();
        state.ResumeTiming();
        QImage image = frame.toImage();
        benchmark::DoNotOptimize(image.constBits());
    }
    budget(state, 1.0 / 30.0);
}
BENCHMARK(BM_CameraToImage)->Unit(benchmark::kMillisecond);

void BM_CameraBubblePicture(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        const QVideoFrame frame = cameraFrame();
        state.ResumeTiming();
        QImage image = bubblePicture(frame.toImage());
        benchmark::DoNotOptimize(image.constBits());
    }
    budget(state, 1.0 / 30.0);
}
BENCHMARK(BM_CameraBubblePicture)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
