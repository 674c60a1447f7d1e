// The main road of the real program, measured from outside: the program as a
// user starts it, on its own Xvfb display in a private network namespace,
// mirroring a moving clip (testsrc2, libx264 veryfast, 12 Mbit/s, no
// B-frames, one IDR a second) that the scripted iPhone streams over loopback
// at the clip's rate. For each clip and drawing path it reports, beside the
// bare decode of the same clip:
//
// - the program's CPU time per frame sent (utime + stime of the whole
//   process from /proc, from the first unit sent to the last frame drawn),
// - the bare decode's CPU time per frame, `ffmpeg -threads 2 -i CLIP
//   -pix_fmt bgra -f null -` (user + system of the child), and the ratio,
// - frames drawn by the live view against units sent (a frame replaced
//   before the view drew it counts as not shown),
// - the 50th and 95th percentile from a unit leaving the receiver to its
//   frame drawn (the program's frame trace, see media/FrameTrace.h),
// - the program's resident memory when the stream ends and its peak,
// - the X server's CPU time per frame (what the program hands to it).
//
// Paths: "default" (nothing set), "painter" (VELMARINTH_MIRROR_PRESENT=cpu),
// "presenter" (VELMARINTH_MIRROR_PRESENT=gl with VELMARINTH_MIRROR_TEXTURES=1,
// so that there are texture frames for it to draw) and "textures"
// (VELMARINTH_MIRROR_TEXTURES=1 alone: the program's own choice for texture
// frames).
//
// Usage: bench_mirror_road [--cores=N] [--seconds=S] [--sizes=WxH,...]
//        [--rates=F,...] [--paths=NAME,...] [--repeat=R] [--keep] [--perf=DIR]
//        [--program=PATH]
// --cores=N pins this process and everything it starts to the first N CPUs
// (0, the default, keeps the affinity it was started with: run it under
// `taskset -c 4-7` to choose the CPUs). --repeat runs every case R times and
// reports the range. --keep leaves each run's folder (log, stderr) in place.
// --perf=DIR records a profile of the program while it streams (`perf record
// -g`, one file per run, named by clip and path) to find what a frame costs.
// --program runs another build of the program (an earlier one kept aside,
// to compare before and after on the same machine in one sitting).
// Needs root (the private network namespace); exits with 77 otherwise.

#include "auth/Credentials.h"
#include "foundation/AppPaths.h"
#include "bench/support/BenchCores.h"
#include "tests/support/FakeService.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/PhoneSender.h"
#include "tests/support/TestEnv.h"
#include "tests/support/XvfbServer.h"
#include "tests/support/netns/NetworkLab.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <optional>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace velmarinth;

namespace {

struct Options {
    int seconds = 10;
    QList<QSize> sizes {QSize(1170, 2532), QSize(1920, 1080)};
    QList<int> rates {30, 60};
    QStringList paths {QStringLiteral("default"), QStringLiteral("painter"), QStringLiteral("presenter")};
    int repeat = 1;
    bool keep = false;
    int cores = 0;
    QString perfDir; // a perf profile of each run's streaming goes here
    QString program = QStringLiteral(VELMARINTH_PROGRAM);
};

struct DrawingPath {
    QString name;
    QList<QPair<QString, QString>> environment;
};

DrawingPath drawingPath(const QString &name)
{
    if (name == QLatin1String("painter"))
        return {name, {{"VELMARINTH_MIRROR_PRESENT", "cpu"}}};
    if (name == QLatin1String("presenter"))
        return {name, {{"VELMARINTH_MIRROR_PRESENT", "gl"}, {"VELMARINTH_MIRROR_TEXTURES", "1"}}};
    if (name == QLatin1String("textures"))
        return {name, {{"VELMARINTH_MIRROR_TEXTURES", "1"}}};
    return {QStringLiteral("default"), {}};
}

// One run of the program on one clip and path.
struct RunResult {
    bool ok = false;
    QString error;
    int sent = 0;
    int units = 0;    // units the receiver handed on
    int received = 0; // frames that reached the live view
    int shown = 0;    // frames the live view drew
    double cpuMsPerFrame = 0;
    double xMsPerFrame = 0;
    std::optional<double> p50, p95;
    double rssMiB = 0, peakMiB = 0;
};

// ---- processes ---------------------------------------------------------------------

// utime + stime of a live process, in seconds.
double processCpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // The command name may hold spaces; the fields start after its ')'.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    static const double tick = double(sysconf(_SC_CLK_TCK));
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) / tick;
}

// VmRSS and VmHWM of a live process, in MiB.
std::pair<double, double> residentMiB(qint64 pid)
{
    double rss = 0, peak = 0;
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray &line : f.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                rss = line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
            if (line.startsWith("VmHWM:"))
                peak = line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
        }
    return {rss, peak};
}

// Runs a program to its end (argument list, no shell) and returns the CPU
// seconds (user + system) it and its threads used; -1 when it failed.
double childCpuSeconds(const QString &program, const QStringList &args)
{
    std::vector<QByteArray> storage {program.toLocal8Bit()};
    for (const QString &a : args)
        storage.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ---- the clip and its bare decode --------------------------------------------------

QString workDir()
{
    const QString dir = QStringLiteral(VELMARINTH_BENCH_WORK_DIR) + QStringLiteral("/mirror_road");
    QDir().mkpath(dir);
    return dir;
}

QString makeClip(const QSize &size, int fps, int frames)
{
    const QString path = workDir() + QStringLiteral("/testsrc2_%1x%2_%3fps_%4.h264")
                                         .arg(size.width()).arg(size.height()).arg(fps).arg(frames);
    if (QFile::exists(path))
        return path;
    const QString partial = path + QStringLiteral(".part.h264");
    QByteArray output;
    const int rc = test::runProcess(
        AppPaths::ffmpegPath(),
        {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
         QStringLiteral("testsrc2=size=%1x%2:rate=%3").arg(size.width()).arg(size.height()).arg(fps), "-frames:v",
         QString::number(frames), "-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g", QString::number(fps),
         "-b:v", "12M", "-maxrate", "12M", "-bufsize", "12M", "-pix_fmt", "yuv420p", "-colorspace", "bt709",
         "-color_primaries", "bt709", "-color_trc", "bt709", "-f", "h264", QStringLiteral("file:") + partial},
        &output, 600000);
    if (rc != 0 || !QFile::rename(partial, path)) {
        std::fprintf(stderr, "ffmpeg could not make the clip: %s\n", output.constData());
        QFile::remove(partial);
        return {};
    }
    return path;
}

// The baseline: ffmpeg's own decode of the clip into BGRA pictures on two
// threads, CPU ms per frame (the median of three runs).
double bareDecodeMsPerFrame(const QString &clip, int frames)
{
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
        const double cpu = childCpuSeconds(AppPaths::ffmpegPath(),
                                           {"-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "2", "-i",
                                            QStringLiteral("file:") + clip, "-pix_fmt", "bgra", "-f", "null", "-"});
        if (cpu < 0)
            return -1;
        runs.push_back(cpu * 1000.0 / frames);
    }
    std::sort(runs.begin(), runs.end());
    return runs[1];
}

// ---- the program's frame trace -----------------------------------------------------

struct Trace {
    std::map<quint64, qint64> unit, frame, paint;
};

Trace readTrace(const QString &logPath)
{
    Trace trace;
    QFile f(logPath);
    if (!f.open(QIODevice::ReadOnly))
        return trace;
    static const QRegularExpression line(QStringLiteral("velmarinth\\.trace\\.frames\\s*\\| (unit|frame|paint) (\\d+) (\\d+)$"));
    for (const QByteArray &raw : f.readAll().split('\n')) {
        if (!raw.contains("velmarinth.trace.frames"))
            continue;
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(raw.trimmed()));
        if (!m.hasMatch())
            continue;
        const quint64 n = m.captured(2).toULongLong();
        const qint64 ns = m.captured(3).toLongLong();
        const QString event = m.captured(1);
        (event == QLatin1String("unit") ? trace.unit : event == QLatin1String("frame") ? trace.frame : trace.paint)[n] = ns;
    }
    return trace;
}

bool waitForLog(const QString &logPath, const QByteArray &text, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        QFile f(logPath);
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// ---- one run -------------------------------------------------------------------------

// The account every run signs in with: the live view shows the mirrored
// phone only to a signed-in user (signed out, the window stays on the
// welcome page and draws no frame).
const char kBenchEmail[] = "bench@example.com";

RunResult runProgram(const Options &options, const test::XvfbServer &x, test::FakeService &service,
                     const QString &clip, int fps, int frames, const DrawingPath &path, const QString &perfFile)
{
    const bool keep = options.keep;
    RunResult result;
    QTemporaryDir root;
    root.setAutoRemove(!keep);
    const QString dataDir = root.path() + QStringLiteral("/data/Velmarinth/Velmarinth");
    QDir().mkpath(dataDir);
    {
        QFile settings(dataDir + QStringLiteral("/settings.json"));
        if (!settings.open(QIODevice::WriteOnly))
            return result;
        // Update checks stay on loopback (refused at once).
        settings.write(R"({"update_feed_url": "http://127.0.0.1:9/appcast.xml"})");
    }
    const QString logPath = root.path() + QStringLiteral("/program.log");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"VELMARINTH_MIRROR_PRESENT", "VELMARINTH_MIRROR_TEXTURES", "VELMARINTH_PRESENTER_FAIL",
                             "VELMARINTH_SHOW_FPS", "QT_LOGGING_RULES", "VELMARINTH_DEBUG"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), root.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.path() + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.path() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root.path() + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.path());
    env.insert(QStringLiteral("DISPLAY"), x.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("VELMARINTH_LOG"), logPath);
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("velmarinth.trace.frames.debug=true"));
    for (const auto &[name, value] : path.environment)
        env.insert(name, value);

    const QJsonObject issued = service.command("tokens", {{"email", QString::fromLatin1(kBenchEmail)}});
    if (Auth::writeCredential("refresh_token", issued.value("refresh_token").toString().toUtf8())
        != Auth::CredentialStatus::Ok) {
        result.error = QStringLiteral("the refresh token could not be stored in the keyring");
        return result;
    }

    QProcess program;
    program.setProcessEnvironment(env);
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardErrorFile(root.path() + QStringLiteral("/program.stderr"));
    program.start(options.program, {});
    const auto finish = [&](const QString &error) {
        result.error = error;
        if (program.state() != QProcess::NotRunning) {
            ::kill(pid_t(program.processId()), SIGTERM);
            if (!program.waitForFinished(15000)) {
                program.kill();
                program.waitForFinished(3000);
            }
        }
        if (keep)
            std::fprintf(stderr, "  run folder: %s\n", qPrintable(root.path()));
        return result;
    };
    if (!program.waitForStarted(10000)
        || !waitForLog(logPath, QByteArrayLiteral("Velmarinth initialisation complete."), 30000))
        return finish(QStringLiteral("the program did not start"));
    if (!waitForLog(logPath, QByteArrayLiteral("Auth state changed: 3"), 30000))
        return finish(QStringLiteral("the program did not sign in"));
    const qint64 pid = program.processId();

    test::PhoneSender phone;
    if (!phone.start() || !phone.call("connect", {{"port", 7100}, {"name", "Bench iPhone"}}).value("connected").toBool()
        || phone.call("info").value("status").toInt() != 200
        || phone.call("pair_transient").value("status").toInt() != 200
        || !phone.call("verify").value("encrypted").toBool()
        || phone.call("setup_session").value("status").toInt() != 200
        || phone.call("setup_streams", {{"stream_connection_id", 20}}).value("status").toInt() != 200
        || phone.call("record").value("status").toInt() != 200)
        return finish(QStringLiteral("the session did not start: ") + phone.errors());
    // The window settles with its connection shown.
    QThread::msleep(1500);

    QProcess perf;
    if (!perfFile.isEmpty()) {
        perf.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        perf.setStandardOutputFile(QProcess::nullDevice());
        perf.start(QStringLiteral("perf"), {"record", "-q", "-g", "-F", "1999", "-o", perfFile, "-p", QString::number(pid)});
        perf.waitForStarted(5000);
        QThread::msleep(300);
    }
    const double cpu0 = processCpuSeconds(pid);
    const double x0 = processCpuSeconds(x.pid());
    if (!phone.call("stream", {{"clip", clip}, {"fps", fps}}).value("started").toBool())
        return finish(QStringLiteral("the stream did not start"));
    const QJsonObject streamed = phone.call("wait_stream", {{"timeout", frames / fps * 3 + 30}}, (frames / fps * 3 + 60) * 1000);
    result.sent = streamed.value("video_units").toInt();
    // Until the last unit's frame is drawn, or nothing more comes.
    QElapsedTimer settle;
    settle.start();
    qsizetype painted = -1;
    QElapsedTimer quiet;
    quiet.start();
    while (settle.elapsed() < 5000) {
        const Trace t = readTrace(logPath);
        if (!t.unit.empty() && t.paint.count(t.unit.rbegin()->first))
            break;
        if (qsizetype(t.paint.size()) != painted) {
            painted = qsizetype(t.paint.size());
            quiet.restart();
        } else if (quiet.elapsed() > 700) {
            break;
        }
        QThread::msleep(20);
    }
    const double cpu1 = processCpuSeconds(pid);
    const double x1 = processCpuSeconds(x.pid());
    std::tie(result.rssMiB, result.peakMiB) = residentMiB(pid);
    if (perf.state() != QProcess::NotRunning) {
        ::kill(pid_t(perf.processId()), SIGINT);
        perf.waitForFinished(30000);
    }
    phone.call("teardown");
    phone.stop();

    const Trace trace = readTrace(logPath);
    result.units = int(trace.unit.size());
    result.received = int(trace.frame.size());
    result.shown = int(trace.paint.size());
    if (result.sent > 0) {
        result.cpuMsPerFrame = (cpu1 - cpu0) * 1000.0 / result.sent;
        result.xMsPerFrame = (x1 - x0) * 1000.0 / result.sent;
    }
    // Unit n becomes frame n when nothing was lost between them.
    if (result.units == result.received) {
        std::vector<double> latencies;
        for (const auto &[n, ns] : trace.paint) {
            const auto unit = trace.unit.find(n);
            if (unit != trace.unit.end())
                latencies.push_back(double(ns - unit->second) / 1e6);
        }
        std::sort(latencies.begin(), latencies.end());
        if (!latencies.empty()) {
            result.p50 = latencies[latencies.size() / 2];
            result.p95 = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
        }
    }
    result.ok = result.sent == frames;
    finish(result.ok ? QString() : QStringLiteral("the sender sent %1 of %2 units").arg(result.sent).arg(frames));
    return result;
}

// ---- the table ---------------------------------------------------------------------

QString range(const std::vector<double> &values, int decimals)
{
    if (values.empty())
        return QStringLiteral("n/a");
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    const QString a = QString::number(*lo, 'f', decimals);
    const QString b = QString::number(*hi, 'f', decimals);
    return a == b ? a : a + QStringLiteral("–") + b;
}

QString intRange(const std::vector<int> &values)
{
    if (values.empty())
        return QStringLiteral("n/a");
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    return *lo == *hi ? QString::number(*lo) : QStringLiteral("%1–%2").arg(*lo).arg(*hi);
}

bool parseOptions(const std::vector<char *> &args, Options *o)
{
    for (std::size_t i = 1; i < args.size(); ++i) {
        const QString a = QString::fromLocal8Bit(args[i]);
        const QString value = a.section(QLatin1Char('='), 1);
        if (a.startsWith(QLatin1String("--seconds="))) {
            o->seconds = std::max(2, value.toInt());
        } else if (a.startsWith(QLatin1String("--sizes="))) {
            o->sizes.clear();
            for (const QString &s : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
                o->sizes << QSize(s.section(QLatin1Char('x'), 0, 0).toInt(), s.section(QLatin1Char('x'), 1).toInt());
        } else if (a.startsWith(QLatin1String("--rates="))) {
            o->rates.clear();
            for (const QString &s : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
                o->rates << s.toInt();
        } else if (a.startsWith(QLatin1String("--paths="))) {
            o->paths = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
        } else if (a.startsWith(QLatin1String("--repeat="))) {
            o->repeat = std::max(1, value.toInt());
        } else if (a.startsWith(QLatin1String("--perf="))) {
            o->perfDir = value;
            QDir().mkpath(value);
        } else if (a.startsWith(QLatin1String("--program="))) {
            o->program = QFileInfo(value).absoluteFilePath();
        } else if (a == QLatin1String("--keep")) {
            o->keep = true;
        } else {
            std::fprintf(stderr, "unknown option %s\n", args[i]);
            return false;
        }
    }
    return true;
}

QString cpuList()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return QStringLiteral("?");
    QStringList cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set))
            cpus << QString::number(i);
    return cpus.join(QLatin1Char(','));
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread exists.
    const bool isolated = test::NetworkLab::enterPrivateNetwork();
    std::vector<char *> args;
    Options options;
    options.cores = bench::takeCoresArgument(argc, argv, args, 0);
    if (!parseOptions(args, &options))
        return 2;
    if (!isolated) {
        std::fprintf(stderr, "bench_mirror_road: %s\n", qPrintable(test::NetworkLab::skipReason()));
        return 77;
    }
    if (qEnvironmentVariableIsEmpty("VELMARINTH_SOURCE_DIR"))
        qputenv("VELMARINTH_SOURCE_DIR", VELMARINTH_DEFAULT_SOURCE_DIR);
    test::TestEnv::setUp();
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);

    test::KeyringSession keyring;
    test::FakeService service;
    QString keyringError;
    if (!keyring.startBus(&keyringError) || !keyring.startKeyring(&keyringError)) {
        std::fprintf(stderr, "no keyring: %s\n", qPrintable(keyringError));
        return 1;
    }
    if (!service.start()) {
        std::fprintf(stderr, "the fake web service did not start\n");
        return 1;
    }
    qputenv("VELMARINTH_BACKEND_URL", service.baseUrl().toUtf8());
    service.addAccount(QString::fromLatin1(kBenchEmail), QStringLiteral("bench-password-1"));

    test::XvfbServer x;
    if (!x.start(QSize(1920, 1080))) {
        std::fprintf(stderr, "no Xvfb: %s\n", qPrintable(x.error()));
        return 1;
    }

    std::printf("%s\nCPUs: %s; %d s clips; each case %d time(s)\n\n", qPrintable(options.program),
                qPrintable(cpuList()), options.seconds, options.repeat);
    std::printf("| clip | path | program CPU ms/frame | bare decode ms/frame | ratio | shown/sent | p50 ms | p95 ms "
                "| RSS MiB (peak) | X server ms/frame |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    int failures = 0;
    for (const QSize &size : std::as_const(options.sizes)) {
        for (int fps : std::as_const(options.rates)) {
            const int frames = fps * options.seconds;
            const QString clip = makeClip(size, fps, frames);
            if (clip.isEmpty())
                return 1;
            const double bare = bareDecodeMsPerFrame(clip, frames);
            for (const QString &name : std::as_const(options.paths)) {
                const DrawingPath path = drawingPath(name);
                std::vector<double> cpu, ratio, p50, p95, rss, peak, xcpu;
                std::vector<int> shown;
                QStringList errors;
                for (int r = 0; r < options.repeat; ++r) {
                    const QString perfFile = options.perfDir.isEmpty()
                        ? QString()
                        : QStringLiteral("%1/%2x%3_%4fps_%5_%6.data").arg(QDir(options.perfDir).absolutePath())
                              .arg(size.width()).arg(size.height()).arg(fps).arg(path.name).arg(r);
                    const RunResult run = runProgram(options, x, service, clip, fps, frames, path, perfFile);
                    if (!run.ok) {
                        errors << run.error;
                        ++failures;
                        continue;
                    }
                    cpu.push_back(run.cpuMsPerFrame);
                    ratio.push_back(bare > 0 ? run.cpuMsPerFrame / bare : 0);
                    shown.push_back(run.shown);
                    if (run.p50)
                        p50.push_back(*run.p50), p95.push_back(*run.p95);
                    else
                        errors << QStringLiteral("%1 units became %2 frames").arg(run.units).arg(run.received);
                    rss.push_back(run.rssMiB);
                    peak.push_back(run.peakMiB);
                    xcpu.push_back(run.xMsPerFrame);
                }
                std::printf("| %dx%d %d fps | %s | %s | %.2f | %s | %s/%d | %s | %s | %s (%s) | %s |%s\n",
                            size.width(), size.height(), fps, qPrintable(path.name), qPrintable(range(cpu, 2)), bare,
                            qPrintable(range(ratio, 2)), qPrintable(intRange(shown)), frames,
                            qPrintable(range(p50, 1)), qPrintable(range(p95, 1)), qPrintable(range(rss, 0)),
                            qPrintable(range(peak, 0)), qPrintable(range(xcpu, 2)),
                            errors.isEmpty() ? "" : qPrintable(QStringLiteral(" ") + errors.join(QStringLiteral("; "))));
                std::fflush(stdout);
            }
        }
    }
    std::printf("\nbare decode: ffmpeg -threads 2 -i CLIP -pix_fmt bgra -f null - (CPU of the child, median of 3)\n");
    x.stop();
    return failures == 0 ? 0 : 1;
}
