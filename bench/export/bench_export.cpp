// Video exporter benchmarks, each beside its outside baseline:
//
// - a trim-only export (a stream copy) of a one-minute 1080p file at
//   16 Mbit/s, against `cp` of the same file and against the same ffmpeg
//   command run by hand;
// - an edited re-encode (crop, click ripples, speed) of a 10 s 1080p file
//   through the exporter, against the very same ffmpeg arguments run by
//   hand (the exporter's overhead: probe, worker, watchdog, rename);
// - libx264 presets at 1080p30 and 16 Mbit/s on ffmpeg's testsrc2: encoding
//   speed and SSIM against the source, to choose the export preset;
// - the cost of the media probe, the drawtext probe and the encoder
//   decision (measured, then remembered).
//
// --cores=N (default 2) pins the process, and the processes it starts, to
// the first N CPUs.

#include "bench/support/BenchCores.h"
#include "foundation/AppPaths.h"
#include "recording/export/VideoExporter.h"
#include "recording/render/ExportEncoderProbe.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

// Shared by all benchmarks here, so each output needs a file name of its own. The directory is
// deleted at exit.
QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

// Runs a program to its end; wall seconds, or -1 on failure.
double runTimed(const QString &program, const QStringList &args, QByteArray *output = nullptr)
{
    QProcess p;
    // ffmpeg logs to stderr, and the SSIM result is read from that log, so both channels are
    // merged into one output.
    p.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    if (!p.waitForStarted() || !p.waitForFinished(-1))
        return -1;
    // Taken before the output is read, so the time ends with the process.
    const double seconds = t.nsecsElapsed() / 1e9;
    if (output)
        *output = p.readAll();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 ? seconds : -1;
}

// A 1080p30 H.264 file of `seconds` at 16 Mbit/s with AAC sound, made once.
QString source(int seconds)
{
    // Keyed by length, so the 10 second file serves the re-encode and probe benchmarks and the 60
    // second one the trims. Callers ask for it ahead of their timed loop.
    static QHash<int, QString> made;
    if (made.contains(seconds))
        return made[seconds];
    const QString path = workDir().filePath(QStringLiteral("source-%1s.mp4").arg(seconds));
    // A GOP of 60 puts a key frame at least every 2 seconds at 30 fps, which matters to a stream
    // copy, as it can start cleanly just at a key frame. At the target rate 60 seconds come to
    // about 120 MB of video.
    const double t = runTimed(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               QStringLiteral("testsrc2=s=1920x1080:r=30:d=%1").arg(seconds), "-f", "lavfi", "-i",
                               QStringLiteral("sine=f=440:d=%1").arg(seconds), "-c:v", "libx264", "-preset",
                               "ultrafast", "-b:v", "16M", "-maxrate", "16M", "-bufsize", "32M", "-g", "60", "-c:a",
                               "aac", "-shortest", path});
    // qFatal ends the process, so callers never get the path of a file that was not made.
    if (t < 0)
        qFatal("could not make the source file with ffmpeg");
    made[seconds] = path;
    return path;
}

// Runs one export to its end; wall seconds, or -1 on an error. The event
// loop sleeps while ffmpeg works, so the measuring process takes no CPU from
// it.
double exportTimed(VideoExporter &exporter, const std::function<void()> &start)
{
    bool ok = false;
    QEventLoop loop;
    // The loop is the context object, so both connections vanish with it on return. The exporter
    // outlives this call, and without that its next signal would run a lambda on dead locals.
    QObject::connect(&exporter, &VideoExporter::exportComplete, &loop, [&] {
        ok = true;
        loop.quit();
    });
    QObject::connect(&exporter, &VideoExporter::exportError, &loop, [&](const QString &m) {
        qWarning("export failed: %s", qPrintable(m));
        loop.quit();
    });
    QElapsedTimer t;
    t.start();
    start();
    // An export that ended inside start() has already emitted its signal, and a quit() before
    // exec() has no effect. Entering the loop then would wait forever.
    if (exporter.isRunning())
        loop.exec();
    return ok ? t.nsecsElapsed() / 1e9 : -1;
}

VideoExporter &exporter()
{
    // Never deleted, so its destructor can't run during static destruction, when main's
    // QCoreApplication is already gone.
    static VideoExporter *e = [] {
        auto *x = new VideoExporter;
        x->setFfmpegPath(AppPaths::ffmpegPath());
        return x;
    }();
    return *e;
}

void BM_TrimRemux_1080p_60s_Exporter(benchmark::State &state)
{
    const QString input = source(60);
    EditSpec spec;
    // Keeps 50 of the 60 seconds and asks for no other edit, which lets the exporter copy the
    // stream. BM_TrimRemux_1080p_60s_ByHand must use the same times to stay comparable.
    spec.trimStart = 5.0f;
    spec.trimEnd = 55.0f;
    spec.outputPath = workDir().filePath("trimmed.mp4");
    for (auto _ : state) {
        const double s = exportTimed(exporter(), [&] { exporter().startExport(input, spec); });
        if (s < 0)
            state.SkipWithError("export failed");
        state.SetIterationTime(s);
    }
    // Size of the source in MiB, to relate the times to the amount of data.
    state.counters["MB"] = double(QFileInfo(input).size()) / 1048576.0;
}

void BM_TrimRemux_1080p_60s_Cp(benchmark::State &state)
{
    const QString input = source(60);
    const QString copy = workDir().filePath("copy.mp4");
    for (auto _ : state) {
        // Removed before runTimed starts its clock, so cp creates a new file on each pass and the
        // deletion is not counted.
        QFile::remove(copy);
        const double s = runTimed("cp", {input, copy});
        if (s < 0)
            state.SkipWithError("cp failed");
        state.SetIterationTime(s);
    }
}

// The exporter's remux command run by hand: what ffmpeg itself costs.
void BM_TrimRemux_1080p_60s_ByHand(benchmark::State &state)
{
    const QString input = source(60);
    EditSpec spec;
    spec.trimStart = 5.0f;
    spec.trimEnd = 55.0f;
    DrawtextFiles texts(workDir().path());
    // The probe and the building of the command happen once, outside the timing. What
    // BM_TrimRemux_1080p_60s_Exporter takes beyond this benchmark is therefore the exporter's own
    // overhead.
    QStringList args = VideoExporter::buildExportCommand(AppPaths::ffmpegPath(), input,
                                                         workDir().filePath("trimmed-by-hand.mp4"), spec,
                                                         exporter().probeMedia(input), true, texts);
    // The list starts with the program itself, which QProcess wants apart from its arguments.
    const QString program = args.takeFirst();
    for (auto _ : state) {
        const double s = runTimed(program, args);
        if (s < 0)
            state.SkipWithError("ffmpeg failed");
        state.SetIterationTime(s);
    }
}

// Shared by both re-encode benchmarks so that they do the same work. The crop is centred, with 160
// pixels off each side and 90 off top and bottom, and a speed of 1.25 turns the 10 seconds into 8.
// The output path serves the exporter alone; the run by hand passes its own.
EditSpec editedSpec()
{
    EditSpec spec;
    spec.crop = QRect(160, 90, 1600, 900);
    spec.clicks = {ClickPoint{2000, 0.5, 0.5}, ClickPoint{6000, 0.3, 0.7}};
    spec.speed = 1.25f;
    spec.outputPath = workDir().filePath("edited.mp4");
    return spec;
}

void BM_EditedReencode_1080p_10s_Exporter(benchmark::State &state)
{
    const QString input = source(10);
    const EditSpec spec = editedSpec();
    for (auto _ : state) {
        const double s = exportTimed(exporter(), [&] { exporter().startExport(input, spec); });
        if (s < 0)
            state.SkipWithError("export failed");
        state.SetIterationTime(s);
    }
}

void BM_EditedReencode_1080p_10s_ByHand(benchmark::State &state)
{
    const QString input = source(10);
    const EditSpec spec = editedSpec();
    DrawtextFiles texts(workDir().path());
    QStringList args = VideoExporter::buildExportCommand(AppPaths::ffmpegPath(), input,
                                                         workDir().filePath("by-hand.mp4"), spec,
                                                         exporter().probeMedia(input), true, texts);
    const QString program = args.takeFirst();
    for (auto _ : state) {
        const double s = runTimed(program, args);
        if (s < 0)
            state.SkipWithError("ffmpeg failed");
        state.SetIterationTime(s);
    }
}

// Encoding speed and quality of one preset at the exports' rate.
void BM_X264Preset_1080p30_16M(benchmark::State &state, const char *preset)
{
    // 240 frames are 8 seconds at 30 fps. Keep it a multiple of 30, as the integer division below
    // would otherwise shorten the pattern while the fps counter still used the full number.
    const int frames = 240;
    const QString out = workDir().filePath(QStringLiteral("preset-%1.mp4").arg(preset));
    // Used for the encode and again as the SSIM reference. testsrc2 generates the same frames each
    // time, so no lossless copy of the source has to be stored.
    const QString pattern = QStringLiteral("testsrc2=s=1920x1080:r=30:d=%1").arg(frames / 30);
    for (auto _ : state) {
        const double s = runTimed(AppPaths::ffmpegPath(),
                                  {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", pattern, "-c:v",
                                   "libx264", "-profile:v", "main", "-pix_fmt", "yuv420p", "-preset", preset, "-b:v",
                                   "16M", "-g", "60", out});
        if (s < 0)
            state.SkipWithError("ffmpeg failed");
        state.SetIterationTime(s);
    }
    state.counters["fps"] = benchmark::Counter(double(frames) * double(state.iterations()), benchmark::Counter::kIsRate);
    QByteArray log;
    // Runs after the timed loop, so it does not count as encoding time. Unlike the encode it
    // leaves the log level alone, because the SSIM summary is an info message that "error" would
    // hide.
    runTimed(AppPaths::ffmpegPath(), {"-hide_banner", "-i", out, "-f", "lavfi", "-i", pattern, "-lavfi",
                                      "[0:v][1:v]ssim", "-f", "null", "-"},
             &log);
    // The summary has the form "All:0.987654 (19.08)", of which the first number is taken. If the
    // comparison fails nothing matches and the counter shows -1.
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("All:([0-9.]+)")).match(QString::fromUtf8(log));
    state.counters["ssim"] = m.hasMatch() ? m.captured(1).toDouble() : -1.0;
    state.SetLabel(preset);
}

void BM_MediaProbe_1080p(benchmark::State &state)
{
    const QString input = source(10);
    for (auto _ : state)
        benchmark::DoNotOptimize(exporter().probeMedia(input));
}

void BM_DrawtextProbe(benchmark::State &state)
{
    for (auto _ : state)
        exporter().probeDrawtext();
}

void BM_EncoderDecision_Measured(benchmark::State &state)
{
    for (auto _ : state) {
        // The decision is remembered in two places, the stored settings and a cache in the
        // process. Both have to go, or the call below would return the old answer without
        // measuring.
        QSettings().remove(QStringLiteral("export"));
        clearH264MfDecisionCache();
        const H264MfDecision d = chooseH264MfMode(AppPaths::ffmpegPath());
        state.counters["softwareFps"] = d.softwareFps;
    }
}

void BM_EncoderDecision_Remembered(benchmark::State &state)
{
    // Makes sure a decision is stored before timing starts, even when this benchmark runs alone.
    // The loop then clears just the cache in the process, so it times reading the decision back
    // from the settings.
    chooseH264MfMode(AppPaths::ffmpegPath());
    for (auto _ : state) {
        clearH264MfDecisionCache();
        benchmark::DoNotOptimize(chooseH264MfMode(AppPaths::ffmpegPath()));
    }
}

} // namespace

// Manual time means that the seconds passed to SetIterationTime are reported. The work is done by
// ffmpeg in another process, so this process's CPU time would say little.
BENCHMARK(BM_TrimRemux_1080p_60s_Exporter)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrimRemux_1080p_60s_ByHand)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrimRemux_1080p_60s_Cp)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditedReencode_1080p_10s_Exporter)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditedReencode_1080p_10s_ByHand)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
// One entry per preset, from fastest to slowest. The captured string is both the -preset value and
// part of the output name, so the presets do not overwrite each other's files.
BENCHMARK_CAPTURE(BM_X264Preset_1080p30_16M, ultrafast, "ultrafast")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_X264Preset_1080p30_16M, superfast, "superfast")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_X264Preset_1080p30_16M, veryfast, "veryfast")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_X264Preset_1080p30_16M, faster, "faster")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_X264Preset_1080p30_16M, fast, "fast")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_X264Preset_1080p30_16M, medium, "medium")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// With no fixed count, the library repeats the probe until the timing is steady enough.
BENCHMARK(BM_MediaProbe_1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawtextProbe)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncoderDecision_Measured)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncoderDecision_Remembered)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    std::vector<char *> rest;
    // Runs ahead of the library's own parsing, so --cores does not reach it as an unknown flag.
    const int cores = bench::takeCoresArgument(argc, argv, rest, 2);
    int restCount = int(rest.size());
    QCoreApplication app(argc, argv);
    // The benchmark's own settings, never the user's.
    QCoreApplication::setOrganizationName(QStringLiteral("velmarinth-bench"));
    // Both names must be set before the first QSettings object, since a default-constructed one
    // picks its storage by them. The removals of "export" in this program therefore touch the
    // benchmark's own store.
    QCoreApplication::setApplicationName(QStringLiteral("bench_export"));
    // Silences the application's logging categories during timing. The warning in exportTimed uses
    // Qt's default category and still appears.
    QLoggingCategory::setFilterRules(QStringLiteral("velmarinth.*=false"));
    benchmark::Initialize(&restCount, rest.data());
    // Printed with the results, so that figures taken with different core counts can be told
    // apart.
    benchmark::AddCustomContext("cores", std::to_string(cores));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Drops the encoder decision left by this run, so the next one starts without it.
    QSettings().remove(QStringLiteral("export"));
    return 0;
}
