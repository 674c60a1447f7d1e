// The frames a polish request samples, against the 100 ms the GUI thread
// may be held ("of_100ms" below 1 is within it), offscreen:
// - 8 evenly spread frames rendered from a one-minute 1280 x 720 recording
//   (a take without snapshots), beside the outside baseline of the same 8
//   `ffmpeg -ss t -i recording -frames:v 1` runs started by hand;
// - 8 snapshot pictures (1920 x 1080 JPEG) read from the session folder,
//   beside a bare QImageReader::read of the same files.
// The viewer samples on a pool job whenever it has to render: these figures
// say why.

#include "foundation/AppPaths.h"
#include "gui/SessionViewer.h"

#include <QApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace velmarinth;

namespace {

constexpr double kDurationSec = 60;

struct Fixture {
    QTemporaryDir dir;
    QString recording;
    SessionViewer::PolishSampling uniform;
    SessionViewer::PolishSampling snapshots;
    Fixture()
    {
        recording = dir.filePath("recording.mp4");
        QProcess ffmpeg;
        ffmpeg.start(AppPaths::ffmpegPath(),
                     {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                      QStringLiteral("testsrc2=s=1280x720:r=30:d=%1").arg(kDurationSec), "-c:v", "libx264",
                      "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p", "file:" + recording});
        ffmpeg.waitForFinished(300000);
        uniform.sessionDir = dir.path();
        uniform.recordingPath = recording;
        uniform.durationSec = kDurationSec;
        snapshots.sessionDir = dir.path();
        for (int i = 0; i < 8; ++i) {
            QImage picture(1920, 1080, QImage::Format_RGB32);
            picture.fill(QColor::fromHsv(i * 40, 180, 200));
            QPainter painter(&picture);
            painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 48));
            for (int line = 0; line < 12; ++line)
                painter.drawText(40, 90 + line * 80, QStringLiteral("Settings · Network · Wi-Fi · step %1").arg(line));
            painter.end();
            const QString path = dir.filePath(QStringLiteral("kf_%1.jpg").arg(i));
            picture.save(path, "JPEG", 90);
            snapshots.snapshots.append({i, path, i * 7000, QString()});
        }
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void budget(benchmark::State &state)
{
    state.counters["of_100ms"] = benchmark::Counter(double(state.iterations()) * 0.100,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Eight frames of one sampling, as a polish request makes them.
void sampleEight(benchmark::State &state, const SessionViewer::PolishSampling &sampling)
{
    for (auto _ : state) {
        const QList<recording::PolishFrame> frames = SessionViewer::samplePolishFrames(sampling);
        if (frames.size() != 8)
            state.SkipWithError("not 8 frames");
        benchmark::DoNotOptimize(frames);
    }
    budget(state);
}

void BM_PolishUniform8(benchmark::State &state)
{
    sampleEight(state, fixture().uniform);
}
BENCHMARK(BM_PolishUniform8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FfmpegStill8ByHand(benchmark::State &state)
{
    const QString recording = fixture().recording;
    QTemporaryDir out;
    for (auto _ : state) {
        for (double t : SessionViewer::uniformPolishTimes(kDurationSec)) {
            QProcess ffmpeg;
            ffmpeg.start(AppPaths::ffmpegPath(),
                         {"-nostdin", "-loglevel", "error", "-ss", QString::number(t, 'f', 3), "-i",
                          "file:" + recording, "-frames:v", "1", "-update", "1", "-y", "file:" + out.filePath("f.png")});
            ffmpeg.waitForFinished(60000);
        }
    }
    budget(state);
}
BENCHMARK(BM_FfmpegStill8ByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PolishSnapshots8(benchmark::State &state)
{
    sampleEight(state, fixture().snapshots);
}
BENCHMARK(BM_PolishSnapshots8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_BareImageReader8(benchmark::State &state)
{
    const SessionViewer::PolishSampling &sampling = fixture().snapshots;
    for (auto _ : state) {
        for (const SessionViewer::PolishSampling::Snapshot &snapshot : sampling.snapshots) {
            QImageReader reader(snapshot.path);
            benchmark::DoNotOptimize(reader.read());
        }
    }
    budget(state);
}
BENCHMARK(BM_BareImageReader8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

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
