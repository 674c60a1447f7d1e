// The smart-capture bubble composite (the webcam bubble burnt into a take's
// polished video) against the same ffmpeg command run bare: what the
// composite adds around ffmpeg (the probe of its result, the rename, the
// bubble's removal). Fixtures: a 4 s 1920 x 1080 video with a tone and a
// 3 s 256 x 256 bubble, made by ffmpeg's test sources once per run.
//
// --cores=N (default 2) pins the process and the programs it starts to the
// first N CPUs.

#include "app/controller/SmartCaptureComposites.h"
#include "bench/support/BenchCores.h"
#include "foundation/AppPaths.h"
#include "recording/export/ExportCommand.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <string>
#include <vector>

using namespace velmarinth;

namespace {

bool run(const QStringList &args, int timeoutMs = 300000)
{
    QProcess p;
    p.start(AppPaths::ffmpegPath(), args);
    return p.waitForFinished(timeoutMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

struct Fixtures {
    QTemporaryDir dir;
    QString video;
    QString bubble;
    bool ok = false;
    Fixtures()
    {
        video = dir.filePath(QStringLiteral("fixture.mp4"));
        bubble = dir.filePath(QStringLiteral("fixture_webcam.mov"));
        ok = run({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "4", "-c:v", "libx264",
                  "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", video})
            && run({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=256x256:rate=30",
                    "-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", bubble});
    }
};

Fixtures &fixtures()
{
    static Fixtures f;
    return f;
}

void BM_BubbleComposite(benchmark::State &state)
{
    Fixtures &f = fixtures();
    if (!f.ok) {
        state.SkipWithError("ffmpeg could not make the fixtures");
        return;
    }
    const bool bare = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString video = f.dir.filePath(QStringLiteral("polished.mp4"));
        const QString bubble = f.dir.filePath(QStringLiteral("webcam.mov"));
        QFile::remove(video);
        QFile::remove(bubble);
        QFile::copy(f.video, video);
        QFile::copy(f.bubble, bubble);
        state.ResumeTiming();
        bool ok = false;
        if (bare) {
            // The composite's own command line, output to a file of its own.
            QStringList args{QStringLiteral("-y"), QStringLiteral("-i"), recording::ffmpegFileArgument(video),
                             QStringLiteral("-i"), recording::ffmpegFileArgument(bubble),
                             QStringLiteral("-filter_complex"),
                             QStringLiteral("[0:v][1:v]overlay=W-w-24:H-h-24:eof_action=repeat[v]"),
                             QStringLiteral("-map"), QStringLiteral("[v]"), QStringLiteral("-map"),
                             QStringLiteral("0:a?")};
            args << recording::h264MfEncoderArgs(30.0) << QStringLiteral("-c:a") << QStringLiteral("copy")
                 << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p") << QStringLiteral("-movflags")
                 << QStringLiteral("+faststart")
                 << recording::ffmpegFileArgument(f.dir.filePath(QStringLiteral("bare.mp4")));
            ok = run(QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error")}
                     + args);
        } else {
            ok = smartcapture::compositeBubbleOverlay(video, bubble, AppPaths::ffmpegPath());
        }
        if (!ok) {
            state.SkipWithError(bare ? "the bare command failed" : "the composite failed");
            return;
        }
    }
    state.SetLabel(bare ? "bare ffmpeg command (baseline)" : "compositeBubbleOverlay");
}
BENCHMARK(BM_BubbleComposite)->Arg(1)->Arg(0)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    std::vector<char *> rest;
    const int cores = bench::takeCoresArgument(argc, argv, rest, 2);
    QCoreApplication app(argc, argv);
    int restCount = int(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    benchmark::AddCustomContext("cores", std::to_string(cores));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
