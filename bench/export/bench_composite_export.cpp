// Composite export benchmarks, each beside its outside baseline:
//
// - the CPU composite export of a 1080p project (background, zoom, camera,
//   cursor, blur, caption) in frames per second, against the ffmpeg command
//   line running an equivalent graph on the same inputs (pad onto a colour,
//   overlay the camera, boxblur a region, drawtext from a file) with the
//   same libx264 preset, bit rate and GOP, as a ratio; the export's stages
//   in ms per frame at 1, 2 and 4 paint threads; peak memory of both;
// - LibavFrameSource reading a 1080p60 file at 30 fps into BGRA, against
//   `ffmpeg -vf fps=30,format=bgra -f null -`;
// - BgraToNv12 on a 1080p frame (scalar, SSE2, AVX2) against swscale's
//   BGRA to NV12 (BT.709, limited) and a memcpy of the same bytes.
//
// - the same project by the device path (runDxExport) in frames per second,
//   as ratios to the ffmpeg command line and to the CPU export at 2 paint
//   threads, with its five stage means and peak memory;
// - DxFrameSource (one decoder thread) reading the 1080p60 file, against
//   LibavFrameSource at the export's decoder budget.
//
// --cores=N (default 4) pins the process and the processes it starts;
// --seconds=S (default 60) sets the project's length.

#include "bench/support/BenchCores.h"
#include "recording/dx/DxFrameSource.h"
#include "recording/export/CompositeExportJob.h"
#include "recording/export/DxCompositeExport.h"
#include "recording/export/ExportCommand.h"
#include "recording/render/BgraToNv12.h"
#include "recording/render/ExportEncoderProbe.h"
#include "recording/render/LibavFrameSource.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstring>

#include <sys/resource.h>
#include <sys/wait.h>

extern "C" {
#include <libswscale/swscale.h>
}

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

// Project length in seconds. main sets it before any benchmark runs, because inputs() encodes its
// files from it once and keeps them; a later change would leave the project and its files at
// different lengths.
int g_seconds = 60;
// Stays 0 until BM_CompositeExport has run with argument 2. BM_CompositeExport_Device divides by
// it, so a run filtered down to the device benchmark reports a ratio of 0 instead of dividing by
// zero.
double g_cpuFps2 = 0; // the CPU export at 2 paint threads
double g_cliFps = 0;  // the ffmpeg command line

// Made on first use and kept until the process exits, when QTemporaryDir deletes the directory
// with every input and export in it.
QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

// Looked up once on the PATH. When ffmpeg is not found the path is empty, runTimed then fails to
// start it and returns -1, and inputs().ok stays false, so the export benchmarks skip themselves.
QString ffmpeg()
{
    static const QString path = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    return path;
}

// Runs a program to its end: wall seconds (-1 on failure) and the child's
// peak resident size in KiB. The peak comes from GNU time when installed:
// getrusage(RUSAGE_CHILDREN) would give the largest child so far, which may
// be the ffmpeg run that made the inputs.
double runTimed(const QStringList &args, long *peakKb = nullptr)
{
    const QString gnuTime = QStringLiteral("/usr/bin/time");
    const QString peakFile = workDir().filePath(QStringLiteral("peak.txt"));
    // GNU time wraps the command just when the caller wants a peak and the tool is installed. It
    // passes the child's exit code through, so the success test at the end works the same with or
    // without it.
    const bool measured = peakKb && QFileInfo(gnuTime).isExecutable();
    QStringList command = args;
    if (measured)
        command = QStringList{gnuTime, QStringLiteral("-f"), QStringLiteral("%M"), QStringLiteral("-o"), peakFile}
                  + args;
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(command.first(), command.mid(1));
    // The timeout of -1 waits without limit; QProcess's default of 30 seconds would cut off a long
    // encode.
    if (!p.waitForStarted() || !p.waitForFinished(-1))
        return -1;
    // Read before the peak file is opened, so the bookkeeping below is not part of the measured
    // time.
    const double seconds = t.nsecsElapsed() / 1e9;
    if (measured) {
        // GNU time writes an extra line about a non-zero exit before the figure, so the last line
        // is the one to parse. An empty file splits into one empty element, so last() is still
        // valid and the peak becomes 0.
        QFile f(peakFile);
        *peakKb = f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().split('\n').last().toLong() : 0;
    } else if (peakKb) {
        // Without GNU time the peak is the largest among the children waited for so far, not
        // necessarily this one. On Linux both sources give KiB.
        rusage usage{};
        getrusage(RUSAGE_CHILDREN, &usage);
        *peakKb = usage.ru_maxrss;
    }
    // A crash or a non-zero exit code also gives -1, so callers need to test just the sign of the
    // result.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 ? seconds : -1;
}

// The files both export pipelines and the command line read. The camera lies in the session
// directory because the project names its track by file name alone, while the caption text is
// needed as a file by drawtext.
struct Inputs {
    QString session;
    QString recording;
    QString camera;
    QString captionFile;
    bool ok = false;
};

const Inputs &inputs()
{
    // The lambda runs once, on the first call. A failure is remembered too: later benchmarks see
    // ok as false and skip without trying the encodes again.
    static Inputs in = [] {
        Inputs i;
        i.session = workDir().filePath(QStringLiteral("session"));
        QDir().mkpath(i.session);
        i.recording = QDir(i.session).filePath(QStringLiteral("recording.mp4"));
        i.camera = QDir(i.session).filePath(QStringLiteral("webcam.mov"));
        i.captionFile = workDir().filePath(QStringLiteral("caption.txt"));
        QFile caption(i.captionFile);
        caption.open(QIODevice::WriteOnly);
        caption.write("Composite export");
        // Closing flushes the text to disk before an ffmpeg process reads it. It has no trailing
        // newline and equals the caption text set in projectSpec.
        caption.close();
        const QString length = QString::number(g_seconds);
        // The && skips the camera encode when the recording could not be made. The recording
        // carries a sine track because the command line baseline maps 0:a and would fail without
        // sound.
        i.ok = runTimed({ffmpeg(), "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc2=s=1920x1080:r=30:d=" + length, "-f", "lavfi", "-i",
                         "sine=f=440:sample_rate=48000:d=" + length, "-c:v", "libx264", "-preset", "veryfast", "-b:v",
                         "8M", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", i.recording})
                   > 0
               && runTimed({ffmpeg(), "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=s=640x480:r=30:d=" + length, "-c:v", "libx264", "-preset", "veryfast",
                            "-pix_fmt", "yuv420p", i.camera})
                      > 0;
        return i;
    }();
    return in;
}

// Builds the one project that the CPU and device exports share, so their frame rates can be
// compared. It calls inputs(), so the first call may encode the input files; the benchmarks check
// inputs().ok beforehand, which keeps that out of their timing.
EditSpec projectSpec(const QString &output)
{
    EditSpec spec;
    spec.smartComposite = true;
    spec.sessionDir = inputs().session;
    spec.outputPath = output;
    SmartProject &p = spec.project;
    p.smartCapture = true;
    p.geometry.videoW = 1920;
    p.geometry.videoH = 1080;
    p.duration = g_seconds;
    p.background.enabled = true;
    p.background.color = QStringLiteral("#20232A");
    p.background.padding = 0.06;
    p.zoom.autoZoom = false;
    // One three-second zoom in every ten seconds, with times in milliseconds. At 60 seconds s
    // takes 2, 12, 22, 32, 42 and 52, and the first segment runs from 2000 to 5000. Projects of 5
    // seconds or less get none, as s + 3 must stay below the length.
    for (int s = 2; s + 3 < g_seconds; s += 10)
        p.zoom.segments << ZoomSegment{s * 1000, (s + 3) * 1000, 0.4, 0.4, 1.8, 350, 350, true};
    p.cursor.enabled = true;
    // The blur covers the whole project. The cast comes before the multiplication so that the
    // product is computed in 64 bits.
    p.blurs << BlurItem{0, qint64(g_seconds) * 1000, 0.05, 0.05, 0.25, 0.2, 0.6, QStringLiteral("rect")};
    CaptionItem caption;
    caption.tEnd = g_seconds;
    caption.text = QStringLiteral("Composite export");
    p.captions << caption;
    p.camera.enabled = true;
    p.camera.track = QStringLiteral("webcam.mov");
    p.camera.size = 0.2;
    // Ten cursor samples a second, 600 for a 60 second project. x sweeps from 400 to 1390 and
    // starts over after 100 samples, y from 300 to 545 after 50. The last field is true for every
    // twentieth sample, which is once in two seconds.
    for (int i = 0; i < g_seconds * 10; ++i)
        spec.cursor << CursorSample{i * 0.1, 400.0 + (i % 100) * 10, 300.0 + (i % 50) * 5, i % 20 == 0};
    return spec;
}

// The stage line of the last export.
QMutex g_stageMutex;
QString g_stageLine;
// Set by main from qInstallMessageHandler. captureStages checks it for null because a message can
// arrive before that assignment is done.
QtMessageHandler g_previousHandler = nullptr;

// Qt calls the handler on whichever thread logs, so the stored line is guarded by the mutex. The
// message comes without category or pattern prefix, which is why the test on its beginning works.
void captureStages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QLatin1String("Composite export stages"))) {
        QMutexLocker lock(&g_stageMutex);
        g_stageLine = message;
    }
    if (type >= QtWarningMsg && g_previousHandler)
        g_previousHandler(type, context, message);
}

// Finds the name, one space and a number, and returns the number: "screen decode 3.25" gives 3.25.
// The first match in the line wins, so the name has to be specific enough. A missing stage gives
// -1, which can't be mistaken for a measured time.
double stageValue(const QString &line, const QString &name)
{
    const QRegularExpression re(QRegularExpression::escape(name) + QStringLiteral(" ([0-9.]+)"));
    const QRegularExpressionMatch m = re.match(line);
    return m.hasMatch() ? m.captured(1).toDouble() : -1.0;
}

// The export at `paint` paint threads (the policy's cores give it).
void BM_CompositeExport(benchmark::State &state)
{
    if (!inputs().ok) {
        state.SkipWithError("could not make the inputs");
        return;
    }
    const int paint = int(state.range(0));
    const QString output = workDir().filePath(QStringLiteral("composite_%1.mp4").arg(paint));
    double fps = 0;
    for (auto _ : state) {
        CompositeJob job;
        job.ffmpegPath = ffmpeg();
        job.sourcePath = inputs().recording;
        job.spec = projectSpec(output);
        job.videoEncoderArgs = h264MfEncoderArgs(30);
        // An argument of 2 asks for 6 cores here, from which the policy derives 2 paint threads.
        // This figure is separate from the CPUs that --cores pins the process to.
        job.threadPolicy.cores = paint * 3; // paint = cores / 3
        job.liveFlags = std::make_shared<LiveFlags>();
        job.cancelFlag = std::make_shared<std::atomic<bool>>(false);
        bool ok = false;
        QString text;
        JobReport report;
        // The callback writes to locals by reference, and ok is read as soon as runCompositeJob
        // returns. This relies on the job reporting its end before it returns; without a report,
        // ok stays false and the benchmark is skipped with an error.
        report.onFinished = [&](bool o, const QString &t) {
            ok = o;
            text = t;
        };
        QElapsedTimer t;
        t.start();
        qputenv("VELMARINTH_EXPORT_CPU", "1"); // this figure is the CPU pipeline's
        runCompositeJob(job, report);
        // Cleared straight after the run, since the environment belongs to the whole process and
        // BM_CompositeExport_Device runs later in it.
        qunsetenv("VELMARINTH_EXPORT_CPU");
        const double seconds = t.nsecsElapsed() / 1e9;
        if (!ok) {
            state.SkipWithError(qPrintable(text));
            return;
        }
        // Frames of the project over wall time at 30 fps: 60 seconds are 1800 frames, so an export
        // that takes 45 seconds gives 40 fps.
        fps = g_seconds * 30 / seconds;
        state.SetIterationTime(seconds);
    }
    QString line;
    {
        // The line is copied under the lock and parsed afterwards, so a thread that logs is not
        // held up by the regular expressions.
        QMutexLocker lock(&g_stageMutex);
        line = g_stageLine;
    }
    rusage self{};
    // The peak of this process since it started, without its ffmpeg children. ru_maxrss is in KiB
    // on Linux, so dividing by 1024 gives MiB.
    getrusage(RUSAGE_SELF, &self);
    state.counters["fps"] = fps;
    if (paint == 2)
        g_cpuFps2 = fps;
    state.counters["screen_ms"] = stageValue(line, QStringLiteral("screen decode"));
    state.counters["layer_ms"] = stageValue(line, QStringLiteral("layer decode"));
    // The separator is part of the name so that the pattern passes over any earlier "paint" in the
    // line that does not follow one.
    state.counters["paint_ms"] = stageValue(line, QStringLiteral("· paint"));
    state.counters["convert_ms"] = stageValue(line, QStringLiteral("to-encoder convert"));
    state.counters["write_ms"] = stageValue(line, QStringLiteral("encoder write+wait"));
    state.counters["peak_rss_mb_self"] = self.ru_maxrss / 1024.0;
}
// Benchmarks run in the order of registration, which is how the device benchmark finds the earlier
// frame rates. Manual time reports what SetIterationTime was given, so building the job is left
// out, and Iterations(1) keeps the library from repeating a long export to fill its minimum time.
BENCHMARK(BM_CompositeExport)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Baseline: the ffmpeg command line with an equivalent graph.
void BM_CompositeExport_FfmpegCli(benchmark::State &state)
{
    if (!inputs().ok) {
        state.SkipWithError("could not make the inputs");
        return;
    }
    // The numbers follow projectSpec. Padding of 0.06 on each side leaves about 1688x950, centred
    // at (1920-1688)/2 = 116 and (1080-950)/2 = 65. The blurred region is 0.25 x 1688 = 422 by 0.2
    // x 950 = 190, at 5 percent from the left and top. The camera is 0.2 x 1920 = 384 wide, with
    // 288 keeping its 4:3 shape. A change to the project has to be carried over here by hand.
    const QString graph = QStringLiteral(
        "[0:v]scale=1688:950,boxblur=10:3:enable='1'[s];"
        "[s]split[a][b];[b]crop=422:190:84:47,boxblur=20:3[bl];[a][bl]overlay=84:47[sb];"
        "[sb]pad=1920:1080:116:65:color=0x20232A[bg];"
        "[1:v]scale=384:288[c];[bg][c]overlay=W-w-40:H-h-40[o];"
        "[o]drawtext=textfile=%1:fontcolor=white:fontsize=48:x=(w-tw)/2:y=h-120:expansion=none[v]")
                              .arg(inputs().captionFile);
    QStringList args{ffmpeg(), "-loglevel", "error", "-y", "-i", inputs().recording, "-i", inputs().camera,
                     "-filter_complex", graph, "-map", "[v]", "-map", "0:a"};
    // The same helper and frame rate as in BM_CompositeExport, so both encode with identical video
    // settings.
    args << h264MfEncoderArgs(30) << "-c:a" << "aac" << "-b:a" << "192k"
         << workDir().filePath(QStringLiteral("cli.mp4"));
    double fps = 0;
    long peak = 0;
    for (auto _ : state) {
        const double seconds = runTimed(args, &peak);
        if (seconds < 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        fps = g_seconds * 30 / seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["fps"] = fps;
    g_cliFps = fps;
    state.counters["peak_rss_mb_cli"] = peak / 1024.0;
}
BENCHMARK(BM_CompositeExport_FfmpegCli)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The device path on the same project; runs after the two baselines above.
void BM_CompositeExport_Device(benchmark::State &state)
{
    if (!inputs().ok) {
        state.SkipWithError("could not make the inputs");
        return;
    }
    // Declared outside the loop because the stage means are read from it once timing is over.
    dx::DxExportResult result;
    double fps = 0;
    for (auto _ : state) {
        dx::DxExportRequest request;
        request.ffmpegPath = ffmpeg();
        request.sourcePath = inputs().recording;
        request.spec = projectSpec(workDir().filePath(QStringLiteral("device.mp4")));
        // Matches the CPU run at 2 paint threads, the one vs_cpu2 compares with.
        request.threads = 2;
        QElapsedTimer t;
        t.start();
        result = dx::runDxExport(request, {});
        const double seconds = t.nsecsElapsed() / 1e9;
        if (result.status != 0) {
            state.SkipWithError(qPrintable(result.message));
            return;
        }
        fps = g_seconds * 30 / seconds;
        state.SetIterationTime(seconds);
    }
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    state.counters["fps"] = fps;
    // Above 1 means the device path is faster: 90 fps against 60 gives 1.5. The ratio is 0 when
    // the baseline did not run.
    state.counters["vs_cli"] = g_cliFps > 0 ? fps / g_cliFps : 0;
    state.counters["vs_cpu2"] = g_cpuFps2 > 0 ? fps / g_cpuFps2 : 0;
    state.counters["decode_ms"] = result.decodeMs;
    state.counters["raster_ms"] = result.rasterMs;
    state.counters["convert_ms"] = result.convertMs;
    state.counters["encode_ms"] = result.encodeMs;
    state.counters["muxwrite_ms"] = result.muxWriteMs;
    state.counters["peak_rss_mb_self"] = self.ru_maxrss / 1024.0;
}
BENCHMARK(BM_CompositeExport_Device)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Ten seconds at 60 fps, encoded once and shared by the frame source benchmarks. Reading it at 30
// fps yields 300 pictures. A failed encode is remembered as an empty path.
QString source60()
{
    static const QString path = [] {
        const QString p = workDir().filePath(QStringLiteral("source60.mp4"));
        const bool ok = runTimed({ffmpeg(), "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=s=1920x1080:r=60:d=10", "-c:v", "libx264", "-preset", "veryfast",
                                  "-pix_fmt", "yuv420p", p})
                        > 0;
        return ok ? p : QString();
    }();
    return path;
}

void BM_LibavFrameSource(benchmark::State &state)
{
    // Made before the timed loop: its encoding is not part of the read.
    if (source60().isEmpty()) {
        state.SkipWithError("could not make the 1080p60 input");
        return;
    }
    int pictures = 0;
    for (auto _ : state) {
        // A new source for each pass, so opening the file and starting the decoder count towards
        // the time, as they do for the command line baseline.
        LibavFrameSource source;
        LibavFrameSource::Options options;
        options.decoderThreads = int(state.range(0));
        if (!source.start(source60(), options)) {
            state.SkipWithError(qPrintable(source.errorString()));
            return;
        }
        QImage picture;
        // Reset on every pass, so the count is that of one pass. The rate counter multiplies it by
        // the iterations itself: 300 pictures in 3 passes over 1.5 seconds give 600 fps.
        pictures = 0;
        while (source.readFrame(picture))
            ++pictures;
    }
    state.counters["pictures"] = pictures;
    state.counters["fps"] = benchmark::Counter(pictures, benchmark::Counter::kIsIterationInvariantRate);
}
// Real time is needed because decoder threads do much of the work, and the default CPU time covers
// just the benchmark's own thread.
BENCHMARK(BM_LibavFrameSource)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The device frame source: one decoder thread, straight into BGRA leases
// (compare with BM_LibavFrameSource at 1 and at the export's budget of 2).
void BM_DxFrameSource(benchmark::State &state)
{
    QString error;
    // Acquired ahead of the loop, so creating the device is not counted as reading.
    const std::shared_ptr<dx::DxDevice> device = dx::DxDevice::acquireShared(&error);
    if (!device) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    int pictures = 0;
    for (auto _ : state) {
        dx::DxFrameSource source(device);
        if (!source.open(source60(), {})) {
            state.SkipWithError(qPrintable(source.errorString()));
            return;
        }
        std::shared_ptr<dx::DxTexture> lease;
        pictures = 0;
        while (source.readFrame(lease)) {
            // Gives the texture back before the next read, so this loop holds at most one lease at
            // a time.
            lease.reset();
            ++pictures;
        }
    }
    state.counters["pictures"] = pictures;
    state.counters["fps"] = benchmark::Counter(pictures, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DxFrameSource)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LibavFrameSource_FfmpegCli(benchmark::State &state)
{
    if (source60().isEmpty()) {
        state.SkipWithError("could not make the 1080p60 input");
        return;
    }
    for (auto _ : state) {
        // Placed before -i, -threads applies to the decoder of that input. The time includes
        // starting the process.
        const double seconds = runTimed({ffmpeg(), "-loglevel", "error", "-threads", QString::number(state.range(0)),
                                         "-i", source60(), "-vf", "fps=30,format=bgra", "-f", "null", "-"});
        if (seconds < 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    // The fps=30 filter turns 10 seconds of input into 300 frames.
    state.counters["fps"] = benchmark::Counter(300, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LibavFrameSource_FfmpegCli)->Arg(2)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

QImage frame1080()
{
    static const QImage image = [] {
        QImage i(1920, 1080, QImage::Format_RGB32);
        // A fixed seed gives the same noise on every run, so results from different runs stay
        // comparable.
        QRandomGenerator rng(7);
        for (int y = 0; y < i.height(); ++y) {
            auto *row = reinterpret_cast<quint32 *>(i.scanLine(y));
            for (int x = 0; x < i.width(); ++x)
                row[x] = rng.generate();
        }
        return i;
    }();
    return image;
}

void BM_BgraToNv12(benchmark::State &state)
{
    const auto path = BgraToNv12::Path(state.range(0));
    const QImage image = frame1080();
    QByteArray out;
    BgraToNv12 converter;
    for (auto _ : state) {
        // The output array is kept across iterations.
        converter.convert(image, out, nullptr, path);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the BGRA input, 1920 x 1080 x 4 = 8,294,400 bytes a frame, and not the smaller NV12
    // output. The swscale and memcpy baselines count the same way, so the three rates compare
    // directly.
    state.SetBytesProcessed(state.iterations() * image.sizeInBytes());
}
BENCHMARK(BM_BgraToNv12)
    ->Arg(int(BgraToNv12::Path::Scalar))
    ->Arg(int(BgraToNv12::Path::Sse2))
    ->Arg(int(BgraToNv12::Path::Avx2))
    ->Unit(benchmark::kMicrosecond);

void BM_BgraToNv12_Swscale(benchmark::State &state)
{
    const QImage image = frame1080();
    SwsContext *sws = sws_getContext(1920, 1080, AV_PIX_FMT_BGRA, 1920, 1080, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                                     nullptr, nullptr);
    // The 1 marks the source as full range and the 0 the destination as limited range with BT.709
    // coefficients. Brightness 0 and 1 << 16, which is 1.0 in 16.16 fixed point, leave the picture
    // otherwise unchanged.
    sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                             1 << 16, 1 << 16);
    QByteArray out(1920 * 1080 * 3 / 2, Qt::Uninitialized);
    const uint8_t *src[4] = {image.constBits(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {int(image.bytesPerLine()), 0, 0, 0};
    // NV12 is a full luma plane of 2,073,600 bytes followed by interleaved chroma at half height,
    // 3,110,400 bytes in all. A chroma row holds 960 pairs of two bytes, so both strides are 1920.
    // The pointers stay valid because out is not resized in the loop.
    uint8_t *dst[4] = {reinterpret_cast<uint8_t *>(out.data()), reinterpret_cast<uint8_t *>(out.data()) + 1920 * 1080,
                       nullptr, nullptr};
    const int dstStride[4] = {1920, 1920, 0, 0};
    for (auto _ : state) {
        sws_scale(sws, src, srcStride, 0, 1080, dst, dstStride);
        benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(sws);
    state.SetBytesProcessed(state.iterations() * image.sizeInBytes());
}
BENCHMARK(BM_BgraToNv12_Swscale)->Unit(benchmark::kMicrosecond);

void BM_BgraToNv12_Memcpy(benchmark::State &state)
{
    const QImage image = frame1080();
    QByteArray out(image.sizeInBytes(), Qt::Uninitialized);
    for (auto _ : state) {
        std::memcpy(out.data(), image.constBits(), size_t(image.sizeInBytes()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * image.sizeInBytes());
}
BENCHMARK(BM_BgraToNv12_Memcpy)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    std::vector<char *> rest;
    bench::takeCoresArgument(argc, argv, rest, 4);
    std::vector<char *> args;
    for (char *a : rest) {
        // Taken out here, as the benchmark library does not know this flag. Text that is not a
        // number parses as 0 and becomes the minimum of 2 seconds.
        if (std::strncmp(a, "--seconds=", 10) == 0)
            g_seconds = std::max(2, std::atoi(a + 10));
        else
            args.push_back(a);
    }
    // Must be set before QGuiApplication is built, which picks its platform plugin then; offscreen
    // needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt sees just the program name and so leaves the benchmark flags alone. QGuiApplication keeps
    // a reference to this variable, so it has to outlive app.
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    // Turns on the info category that carries the stage line; without it captureStages would have
    // nothing to store and the stage counters would read -1.
    QLoggingCategory::setFilterRules(QStringLiteral("velmarinth.recording.compositeexport.info=true"));
    g_previousHandler = qInstallMessageHandler(captureStages);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
