// Desktop take at 1080p30 on a private Xvfb showing moving content (ffplay
// playing testsrc2 full screen), each figure beside its baseline:
//
// - per writer path (the video device's encoder, the in-process CPU writer):
//   frames written, repeated (a late tick writing an index more than once)
//   and skipped indices (gaps in the file), and the process's CPU share,
//   against `ffmpeg -f x11grab -framerate 30 -video_size 1920x1080 -i :N
//   -c:v libx264 -preset veryfast -profile:v main -pix_fmt yuv420p -b:v
//   6220800` over the same seconds (its dup/drop counts and CPU), as ratios;
//   the runs take turns (ffmpeg, device, CPU, ffmpeg, ...), so each pair saw
//   the same load;
// - stop()'s time on the GUI thread against one 60 Hz frame (16.7 ms);
// - finishing a take with its system sound (finalizeTake: video finish, the
//   sound mix, thumbnail and session.json) against the same mix run by hand
//   with ffmpeg.
//
// Options: --cores=N (default 2) pins this process and the programs it
// starts for measuring (ffmpeg) to the first N CPUs; the X server and the
// moving content are started before that and run on the others.
// --seconds=S per run (default 60), --rounds=R (default 1); --finish-only
// times only the finishing, on an S-second 1080p testsrc2 video.

#include "bench/support/BenchCores.h"
#include "foundation/AppPaths.h"
#include "foundation/ToolRunner.h"
#include "recording/capture/DesktopTakeFinalizer.h"
#include "recording/capture/DesktopTakeMath.h"
#include "recording/capture/WgcDesktopCaptureSource.h"
#include "tests/support/XvfbServer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QString loadText()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2);
}

// Presentation times of the video packets, by ffprobe.
std::vector<double> packetTimes(const QString &path)
{
    const ToolResult r = runTool(AppPaths::ffprobePath(),
                                 {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of",
                                  "csv=p=0", "file:" + path},
                                 120000, true);
    std::vector<double> times;
    for (const QByteArray &line : r.output.split('\n'))
        if (!line.trimmed().isEmpty())
            times.push_back(line.trimmed().toDouble());
    std::sort(times.begin(), times.end());
    return times;
}

struct Figures {
    double seconds = 0; // of the take
    qint64 frames = 0;  // in the file
    qint64 repeated = 0;
    qint64 skipped = 0;
    double cpuShare = 0; // of one core
    QString load;
};

// Indices the file lacks between its first and last frame.
qint64 skippedIndices(const std::vector<double> &times)
{
    if (times.empty())
        return 0;
    const qint64 span = qint64(std::llround((times.back() - times.front()) * 30.0)) + 1;
    return std::max<qint64>(0, span - qint64(times.size()));
}

Figures runFfmpeg(const QString &display, int seconds, const QString &dir)
{
    Figures f;
    f.load = loadText();
    const QString out = dir + QStringLiteral("/x11grab.mp4");
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    p.start(AppPaths::ffmpegPath(),
            {"-hide_banner", "-nostdin", "-y", "-f", "x11grab", "-framerate", "30", "-video_size", "1920x1080", "-i",
             display, "-t", QString::number(seconds), "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main",
             "-pix_fmt", "yuv420p", "-b:v", "6220800", out});
    p.waitForFinished(seconds * 1000 + 120000);
    const double cpu = cpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
    const QString log = QString::fromLocal8Bit(p.readAll());
    // The last progress line: "frame= ... dup=D drop=K speed=...".
    const auto dup = QRegularExpression(QStringLiteral("dup=\\s*(\\d+)")).globalMatch(log);
    const auto drop = QRegularExpression(QStringLiteral("drop=\\s*(\\d+)")).globalMatch(log);
    auto last = [](QRegularExpressionMatchIterator it) {
        qint64 v = 0;
        while (it.hasNext())
            v = it.next().captured(1).toLongLong();
        return v;
    };
    f.repeated = last(dup);
    f.skipped = last(drop);
    f.seconds = seconds;
    f.frames = qint64(packetTimes(out).size());
    f.cpuShare = cpu / seconds;
    QFile::remove(out);
    return f;
}

struct OursExtra {
    double stopMs = 0;
    double finalizeMs = 0;
    QString folder;
};

Figures runOurs(bool cpuPath, int seconds, const QString &sessions, OursExtra *extra)
{
    if (cpuPath)
        qputenv("VELMARINTH_RECORD_CPU", "1");
    else
        qunsetenv("VELMARINTH_RECORD_CPU");
    Figures f;
    f.load = loadText();
    WgcDesktopCaptureSource source;
    source.setCaptureMode(CaptureMode::FullDisplay);
    source.setSessionsDir(sessions);
    source.setCaptureSystemAudio(false);
    source.setCaptureMicrophone(false);
    bool ready = false;
    source.setFileReadyCallback([&ready] { ready = true; });
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer wall;
    wall.start();
    if (!source.start()) {
        std::fprintf(stderr, "the take did not start\n");
        return f;
    }
    if (source.usesGpuPath() == cpuPath)
        std::fprintf(stderr, "note: the %s path was asked for, the other one runs\n", cpuPath ? "CPU" : "device");
    while (wall.elapsed() < qint64(seconds) * 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    f.seconds = double(source.recordingTimeMs()) / 1000.0;
    QElapsedTimer stopTimer;
    stopTimer.start();
    source.stop();
    extra->stopMs = double(stopTimer.nsecsElapsed()) / 1e6;
    // The CPU of the take itself: capture thread, writer, GUI thread, up to
    // stop (the finish in the background is timed on its own).
    f.cpuShare = (cpuSeconds(RUSAGE_SELF) - cpuBefore) / (double(wall.nsecsElapsed()) / 1e9);
    QElapsedTimer fin;
    fin.start();
    while (!ready && fin.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    extra->finalizeMs = double(fin.nsecsElapsed()) / 1e6;
    source.waitForFinalize();
    extra->folder = source.sessionDir();
    const std::vector<double> times = packetTimes(source.outputPath());
    f.frames = qint64(times.size());
    f.repeated = source.framesRepeated();
    f.skipped = skippedIndices(times);
    return f;
}

void printRun(const char *name, const Figures &f, const Figures *baseline)
{
    std::printf("%-22s %7.1f %8lld %9lld %8lld %8.1f%%", name, f.seconds, static_cast<long long>(f.frames),
                static_cast<long long>(f.repeated), static_cast<long long>(f.skipped), f.cpuShare * 100.0);
    if (baseline) {
        auto ratio = [](double a, double b) { return b > 0 ? QString::number(a / b, 'f', 2) : QStringLiteral("-"); };
        std::printf("  %7s %7s %7s", qPrintable(ratio(double(f.repeated + f.skipped), double(baseline->repeated + baseline->skipped))),
                    qPrintable(ratio(f.cpuShare, baseline->cpuShare)),
                    qPrintable(ratio(double(f.frames) / std::max(0.1, f.seconds),
                                     double(baseline->frames) / std::max(0.1, baseline->seconds))));
    } else {
        std::printf("  %7s %7s %7s", "", "", "");
    }
    std::printf("  load %s\n", qPrintable(f.load));
    std::fflush(stdout);
}

// A take folder as stop leaves it with system sound: the video of a take
// and `seconds` of a 440 Hz tone in the tracks' format.
void makeSoundTrack(const QString &path, double seconds)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    const int rate = 48000;
    std::vector<float> block(size_t(rate) * 2);
    for (int s = 0; s < int(std::ceil(seconds)); ++s) {
        for (int i = 0; i < rate; ++i)
            block[size_t(i) * 2] = block[size_t(i) * 2 + 1] = float(0.2 * std::sin(2 * M_PI * 440.0 * i / rate));
        f.write(reinterpret_cast<const char *>(block.data()), qint64(block.size() * sizeof(float)));
    }
}

void benchFinalisation(const QString &video, double seconds, const QString &dir)
{
    std::printf("\nfinishing a %.0f s take with system sound (video %s)\n", seconds, qPrintable(QFileInfo(video).fileName()));
    // The poster: a picture of the take, as stop hands it over.
    const QString posterPath = dir + QStringLiteral("/poster.png");
    runTool(AppPaths::ffmpegPath(), {"-v", "error", "-y", "-ss", "1", "-i", video, "-frames:v", "1", posterPath}, 60000,
            false);
    const QImage poster = QImage(posterPath).convertToFormat(QImage::Format_RGB32);
    for (int round = 0; round < 2; ++round) {
        const QString folder = dir + QStringLiteral("/fin%1").arg(round);
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        QFile::copy(video, folder + QStringLiteral("/_video_noaudio.mp4"));
        makeSoundTrack(folder + QStringLiteral("/_system.pcm"), seconds);
        const QString load = loadText();
        double ours = 0;
        {
            FinalizeJob job;
            job.audioWanted = true;
            job.assumeTracksPresent = true;
            job.ffmpegPath = AppPaths::ffmpegPath();
            job.sessionFolder = folder;
            job.sessionId = QStringLiteral("fin%1").arg(round);
            job.takeKind = QStringLiteral("desktop_wgc_fulldisplay");
            job.outputPath = folder + QStringLiteral("/recording.mp4");
            job.videoTempPath = folder + QStringLiteral("/_video_noaudio.mp4");
            job.systemPcmPath = folder + QStringLiteral("/_system.pcm");
            job.startTime = QDateTime::currentDateTimeUtc().addSecs(-qint64(seconds));
            job.endTime = QDateTime::currentDateTimeUtc();
            job.takeSeconds = seconds;
            job.pictureSeconds = seconds;
            job.fileSeconds = seconds;
            job.outputWidth = kWidth;
            job.outputHeight = kHeight;
            job.poster = poster;
            QElapsedTimer t;
            t.start();
            finalizeTake(job);
            ours = double(t.nsecsElapsed()) / 1e6;
            if (!job.hasAudio)
                std::fprintf(stderr, "finalizeTake did not mix the sound in\n");
        }
        // The same mix by hand (finalizeTake removed its tracks once mixed).
        QFile::copy(video, folder + QStringLiteral("/hand_video.mp4"));
        makeSoundTrack(folder + QStringLiteral("/hand_system.pcm"), seconds);
        desktoptake::AudioMuxSpec spec;
        spec.videoPath = folder + QStringLiteral("/hand_video.mp4");
        spec.outputPath = folder + QStringLiteral("/hand.mp4");
        spec.inputs.append({folder + QStringLiteral("/hand_system.pcm"), QStringLiteral("f32le"), 48000, 2});
        spec.pictureSeconds = seconds;
        QElapsedTimer t;
        t.start();
        const ToolResult hand = runTool(AppPaths::ffmpegPath(), desktoptake::buildAudioMuxArgs(spec), 600000, true);
        const double byHand = double(t.nsecsElapsed()) / 1e6;
        if (hand.exitCode != 0)
            std::fprintf(stderr, "the mix by hand failed: %s\n", hand.output.right(2000).constData());
        std::printf("finalizeTake %9.1f ms   mix by hand %9.1f ms   ratio %.2f   load %s\n", ours, byHand,
                    byHand > 0 ? ours / byHand : 0.0, qPrintable(load));
        QDir(folder).removeRecursively();
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<char *> rest;
    int seconds = 60;
    int rounds = 1;
    int cores = 2;
    bool finishOnly = false;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0)
            seconds = std::max(2, std::atoi(argv[i] + 10));
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else if (std::strcmp(argv[i], "--finish-only") == 0)
            finishOnly = true;
        else if (std::strncmp(argv[i], "--cores=", 8) == 0)
            cores = std::atoi(argv[i] + 8);
        else
            rest.push_back(argv[i]);
    }

    if (finishOnly) {
        int restCount = int(rest.size());
        QCoreApplication app(restCount, rest.data());
        QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\nvelmarinth.*=false\ndefault.warning=true"));
        if (cores > 0)
            bench::pinToCores(cores);
        QTemporaryDir dir;
        const QString video = dir.filePath(QStringLiteral("take.mp4"));
        const ToolResult made = runTool(AppPaths::ffmpegPath(),
                                        {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
                                         "-t", QString::number(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                                         "-profile:v", "main", "-pix_fmt", "yuv420p", "-b:v", "6220800", video},
                                        600000, false);
        if (made.exitCode != 0) {
            std::fprintf(stderr, "could not make the video\n");
            return 1;
        }
        benchFinalisation(video, seconds, dir.path());
        return 0;
    }

    // The X server and the moving content run outside the measured cores.
    test::XvfbServer xvfb;
    if (!xvfb.start(QSize(kWidth, kHeight))) {
        std::fprintf(stderr, "no Xvfb: %s\n", qPrintable(xvfb.error()));
        return 1;
    }
    qputenv("DISPLAY", xvfb.display().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    int restCount = int(rest.size());
    QGuiApplication app(restCount, rest.data());
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\nvelmarinth.*=false\ndefault.warning=true"));
    QProcess content;
    content.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    content.start(QStringLiteral("ffplay"), {"-hide_banner", "-loglevel", "error", "-an", "-f", "lavfi", "-i",
                                             "testsrc2=size=1920x1080:rate=30", "-noborder", "-left", "0", "-top", "0"});
    if (!content.waitForStarted()) {
        std::fprintf(stderr, "ffplay did not start\n");
        return 1;
    }
    QThread::sleep(3);
    if (cores > 0)
        bench::pinToCores(cores);

    QTemporaryDir dir;
    std::printf("1080p30 desktop take, %d s per run, %d round(s), pinned to %d core(s); moving content: ffplay testsrc2\n",
                seconds, rounds, cores);
    std::printf("baseline: ffmpeg -f x11grab -framerate 30 -video_size 1920x1080 -c:v libx264 -preset veryfast "
                "-profile:v main -pix_fmt yuv420p -b:v 6220800 (dup = repeated, drop = skipped)\n");
    std::printf("%-22s %7s %8s %9s %8s %9s  %7s %7s %7s\n", "run", "secs", "frames", "repeated", "skipped", "cpu",
                "drops/b", "cpu/b", "fps/b");
    QString lastCpuVideo;
    double lastCpuSeconds = 0;
    std::vector<double> stopMs;
    for (int round = 0; round < rounds; ++round) {
        const Figures base = runFfmpeg(xvfb.display(), seconds, dir.path());
        printRun("ffmpeg x11grab", base, nullptr);
        for (bool cpuPath : {false, true}) {
            OursExtra extra;
            const QString sessions = dir.path() + QStringLiteral("/sessions");
            const Figures ours = runOurs(cpuPath, seconds, sessions, &extra);
            printRun(cpuPath ? "ours, CPU writer" : "ours, video device", ours, &base);
            std::printf("%-22s stop on the GUI thread %.2f ms (%.2f of 16.7 ms); finish after stop %.0f ms\n", "",
                        extra.stopMs, extra.stopMs / 16.7, extra.finalizeMs);
            std::fflush(stdout);
            stopMs.push_back(extra.stopMs);
            if (cpuPath) {
                const QString kept = dir.path() + QStringLiteral("/take.mp4");
                QFile::remove(kept);
                QFile::rename(extra.folder + QStringLiteral("/recording.mp4"), kept);
                lastCpuVideo = kept;
                lastCpuSeconds = ours.seconds;
            }
            QDir(extra.folder).removeRecursively();
        }
    }
    if (!lastCpuVideo.isEmpty())
        benchFinalisation(lastCpuVideo, lastCpuSeconds, dir.path());

    content.terminate();
    if (!content.waitForFinished(5000)) {
        content.kill();
        content.waitForFinished(5000);
    }
    return 0;
}
