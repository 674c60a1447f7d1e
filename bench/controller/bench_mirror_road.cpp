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
// - frames drawn (by the view that shows the phone: the console's bay or
//   the live view) against units sent (a frame replaced before the view
//   drew it counts as not shown),
// - the 50th and 95th percentile from a unit leaving the receiver to its
//   frame drawn (the program's frame trace, see media/FrameTrace.h),
// - the program's resident memory when the stream ends and its peak,
// - the X server's CPU time per frame (what the program hands to it),
// - where the program's time goes: CPU ms per frame of each of its threads
//   (utime + stime from /proc/<pid>/task/*/stat over the same span), and
//   with --perf the share of each thread's libraries in a profile.
//
// Views: what shows the phone while it streams, each reached as a user
// reaches it: "bay" (the console after connecting: the phone in the
// console's iPhone bay), "focus" (Ctrl+Shift+F on the console: Focus Mode,
// the live view alone in a frameless window). Frames drawn are counted from
// the program's frame trace by whichever view draws them.
//
// Paths: "default" (nothing set), "painter" (VELMARINTH_MIRROR_PRESENT=cpu),
// "presenter" (VELMARINTH_MIRROR_PRESENT=gl with VELMARINTH_MIRROR_TEXTURES=1,
// so that there are texture frames for it to draw) and "textures"
// (VELMARINTH_MIRROR_TEXTURES=1 alone: the program's own choice for texture
// frames).
//
// Usage: bench_mirror_road [--cores=N] [--seconds=S] [--sizes=WxH,...]
//        [--rates=F,...] [--views=NAME,...] [--paths=NAME,...] [--repeat=R]
//        [--keep] [--perf=DIR] [--perf-graph=fp|dwarf] [--shots=DIR]
//        [--program=PATH,...]
// --cores=N pins this process and everything it starts to the first N CPUs
// (0, the default, keeps the affinity it was started with: run it under
// `taskset -c 4-7` to choose the CPUs). --repeat runs every case R times and
// reports the range. --keep leaves each run's folder (log, stderr) in place.
// --perf=DIR records a profile of the program while it streams (`perf record
// -g`, one file per run, named by clip and path) to find what a frame costs.
// --perf-graph=dwarf unwinds through libraries built without frame pointers
// (Qt's), at a larger file. --shots=DIR keeps a screenshot of the screen as
// each run's stream ended (taken after the measurement), to see what was
// measured. --program runs another build of the program (an
// earlier one kept aside); with several, comma-separated, every case runs
// each program in turn, repeat by repeat, so that before and after share the
// machine's load and the bare decode beside them.
// Needs root (the private network namespace); exits with 77 otherwise.

#include "foundation/AppPaths.h"
#include "bench/controller/SignedInProgram.h"
#include "bench/support/BenchCores.h"
#include "tests/support/FakeService.h"
#include "tests/support/PhoneSender.h"
#include "tests/support/TestEnv.h"
#include "tests/gui/DesktopSession.h"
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
using bench::onDisplay;
using bench::programWindow;
using bench::waitForLog;

namespace {

struct Options {
    int seconds = 10;
    QList<QSize> sizes {QSize(1170, 2532), QSize(1920, 1080)};
    QList<int> rates {30, 60};
    QStringList views {QStringLiteral("bay"), QStringLiteral("focus")};
    QStringList paths {QStringLiteral("default"), QStringLiteral("painter"), QStringLiteral("presenter")};
    int repeat = 1;
    bool keep = false;
    int cores = 0;
    QString perfDir; // a perf profile of each run's streaming goes here
    QString perfGraph = QStringLiteral("fp");
    QString shotDir; // a screenshot of each run's last frame drawn goes here
    QStringList programs {QStringLiteral(VELMARINTH_PROGRAM)};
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

// CPU seconds of each thread of a process, by thread id, with its name.
struct ThreadCpu {
    QString name;
    double seconds = 0;
};
using ThreadTimes = std::map<qint64, ThreadCpu>;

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
    // CPU ms per frame sent, by thread name (threads of one name summed).
    std::map<QString, double> threadMs;
    // With --perf: the profile's share by thread and library, in ms per frame.
    QList<QPair<QString, double>> steps;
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

// Every thread of a live process (utime + stime), read from
// /proc/<pid>/task/<tid>/stat. A thread's name is its comm, which Qt sets
// from the thread's object name (truncated to 15 characters by the kernel).
ThreadTimes threadCpuSeconds(qint64 pid)
{
    ThreadTimes times;
    static const double tick = double(sysconf(_SC_CLK_TCK));
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(tid) + QStringLiteral("/stat"));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = f.readAll();
        const qsizetype open = stat.indexOf('(');
        const qsizetype close = stat.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() < 13)
            continue;
        times[tid.toLongLong()] = {QString::fromUtf8(stat.mid(open + 1, close - open - 1)),
                                   (fields.at(11).toDouble() + fields.at(12).toDouble()) / tick};
    }
    return times;
}

// What each thread name used between two readings, in ms per frame. A
// thread that ended between them is missing (its time is in neither).
std::map<QString, double> threadMsPerFrame(const ThreadTimes &before, const ThreadTimes &after, int frames)
{
    std::map<QString, double> ms;
    if (frames <= 0)
        return ms;
    for (const auto &[tid, thread] : after) {
        const auto earlier = before.find(tid);
        const double used = thread.seconds - (earlier != before.end() ? earlier->second.seconds : 0.0);
        if (used > 0)
            ms[thread.name] += used * 1000.0 / frames;
    }
    return ms;
}

// The profile's samples by thread and library ("perf report --sort
// comm,dso"), as shares of the program's CPU time turned into ms per frame.
QList<QPair<QString, double>> profileSteps(const QString &perfFile, double cpuMsPerFrame)
{
    QList<QPair<QString, double>> steps;
    QProcess report;
    report.setStandardErrorFile(QProcess::nullDevice());
    report.start(QStringLiteral("perf"), {"report", "-i", perfFile, "--no-children", "--sort", "comm,dso", "-g",
                                          "none", "--stdio", "--percent-limit", "1"});
    if (!report.waitForFinished(120000))
        return steps;
    static const QRegularExpression row(QStringLiteral("^\\s*([0-9.]+)%\\s+(.+?)\\s{2,}(\\S.*?)\\s*$"));
    for (const QByteArray &raw : report.readAllStandardOutput().split('\n')) {
        const QRegularExpressionMatch m = row.match(QString::fromUtf8(raw));
        if (m.hasMatch())
            steps.append({m.captured(2).trimmed() + QStringLiteral(" · ") + m.captured(3).trimmed(),
                          m.captured(1).toDouble() / 100.0 * cpuMsPerFrame});
    }
    return steps;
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
// threads, CPU ms per frame (the median of `count` runs).
double bareDecodeMsPerFrame(const QString &clip, int frames, int count)
{
    std::vector<double> runs;
    for (int i = 0; i < count; ++i) {
        const double cpu = childCpuSeconds(AppPaths::ffmpegPath(),
                                           {"-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "2", "-i",
                                            QStringLiteral("file:") + clip, "-pix_fmt", "bgra", "-f", "null", "-"});
        if (cpu < 0)
            return -1;
        runs.push_back(cpu * 1000.0 / frames);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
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

// ---- one run -------------------------------------------------------------------------

// Brings the view forward as a user does. "bay" is where the program
// lands after connecting; "focus" is Ctrl+Shift+F there, done once the
// window manager keeps the window above the others (Focus Mode's frame).
bool showView(const test::DesktopSession &x, qint64 pid, const QString &view, QString *error)
{
    if (view == QLatin1String("bay"))
        return true;
    if (view != QLatin1String("focus")) {
        *error = QStringLiteral("unknown view %1").arg(view);
        return false;
    }
    const QString window = programWindow(x, pid);
    if (window.isEmpty()) {
        *error = QStringLiteral("no program window");
        return false;
    }
    onDisplay(x, QStringLiteral("xdotool"), {"windowactivate", "--sync", window});
    onDisplay(x, QStringLiteral("xdotool"), {"key", "--clearmodifiers", "ctrl+shift+f"});
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 15000) {
        const QString now = programWindow(x, pid);
        if (!now.isEmpty()
            && onDisplay(x, QStringLiteral("xprop"), {"-id", now, "_NET_WM_STATE"}).contains("_NET_WM_STATE_ABOVE"))
            return true;
        QThread::msleep(100);
    }
    *error = QStringLiteral("Focus Mode did not come up");
    return false;
}

RunResult runProgram(const Options &options, const test::DesktopSession &x, test::FakeService &service,
                     const QString &programPath, const QString &clip, int fps, int frames, const QString &view,
                     const DrawingPath &path, const QString &perfFile, const QString &shotFile)
{
    RunResult result;
    bench::SignedInProgram program(options.keep);
    QList<QPair<QString, QString>> environment = path.environment;
    environment.append({QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("velmarinth.trace.frames.debug=true")});
    const QString logPath = program.logPath();
    const auto finish = [&](const QString &error) {
        result.error = error;
        program.stop();
        return result;
    };
    if (!program.start(programPath, x, service, environment))
        return finish(program.error());
    const qint64 pid = program.pid();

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
    QString viewError;
    if (!showView(x, pid, view, &viewError))
        return finish(viewError);
    QThread::msleep(500);

    QProcess perf;
    if (!perfFile.isEmpty()) {
        perf.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        perf.setStandardOutputFile(QProcess::nullDevice());
        const QStringList graph = options.perfGraph == QLatin1String("dwarf")
            ? QStringList {"--call-graph", "dwarf,16384", "-F", "499"}
            : QStringList {"-g", "-F", "1999"};
        perf.start(QStringLiteral("perf"),
                   QStringList {"record", "-q"} + graph + QStringList {"-o", perfFile, "-p", QString::number(pid)});
        perf.waitForStarted(5000);
        QThread::msleep(300);
    }
    const double cpu0 = processCpuSeconds(pid);
    const ThreadTimes threads0 = threadCpuSeconds(pid);
    const double x0 = processCpuSeconds(x.serverPid());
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
    const ThreadTimes threads1 = threadCpuSeconds(pid);
    const double x1 = processCpuSeconds(x.serverPid());
    std::tie(result.rssMiB, result.peakMiB) = residentMiB(pid);
    if (!shotFile.isEmpty())
        onDisplay(x, AppPaths::ffmpegPath(),
                  {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "x11grab", "-video_size", "1920x1080",
                   "-i", x.display(), "-frames:v", "1", QStringLiteral("file:") + shotFile});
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
        result.threadMs = threadMsPerFrame(threads0, threads1, result.sent);
        if (!perfFile.isEmpty())
            result.steps = profileSteps(perfFile, result.cpuMsPerFrame);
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
        } else if (a.startsWith(QLatin1String("--views="))) {
            o->views = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
        } else if (a.startsWith(QLatin1String("--perf-graph="))) {
            o->perfGraph = value;
        } else if (a.startsWith(QLatin1String("--shots="))) {
            o->shotDir = QFileInfo(value).absoluteFilePath();
            QDir().mkpath(o->shotDir);
        } else if (a.startsWith(QLatin1String("--repeat="))) {
            o->repeat = std::max(1, value.toInt());
        } else if (a.startsWith(QLatin1String("--perf="))) {
            o->perfDir = value;
            QDir().mkpath(value);
        } else if (a.startsWith(QLatin1String("--program="))) {
            o->programs.clear();
            for (const QString &path : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
                o->programs << QFileInfo(path).absoluteFilePath();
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
    if (const int rc = bench::prepareBenchProcess("bench_mirror_road", isolated))
        return rc;
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);

    bench::BenchServices services;
    if (!services.start(QSize(1920, 1080)))
        return 1;
    const test::DesktopSession &x = services.desktop;
    test::FakeService &service = services.service;

    std::printf("%s\nCPUs: %s; %d s clips; each case %d time(s)\n\n", qPrintable(options.programs.join(QStringLiteral(", "))),
                qPrintable(cpuList()), options.seconds, options.repeat);
    std::printf("| clip | view | path | program | program CPU ms/frame | bare decode ms/frame | ratio | shown/sent "
                "| p50 ms | p95 ms | RSS MiB (peak) | X server ms/frame |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    // Where the time went, printed after the table: one block per case.
    QStringList breakdowns;
    int failures = 0;
    for (const QSize &size : std::as_const(options.sizes)) {
        for (int fps : std::as_const(options.rates)) {
            const int frames = fps * options.seconds;
            const QString clip = makeClip(size, fps, frames);
            if (clip.isEmpty())
                return 1;
            for (const QString &view : std::as_const(options.views)) {
                for (const QString &name : std::as_const(options.paths)) {
                    const DrawingPath path = drawingPath(name);
                    struct Figures {
                        std::vector<double> cpu, bare, ratio, p50, p95, rss, peak, xcpu;
                        std::vector<int> shown;
                        std::map<QString, std::vector<double>> threads;
                        std::map<QString, std::vector<double>> steps;
                        QStringList errors;
                    };
                    std::vector<Figures> figures(std::size_t(options.programs.size()));
                    // Repeat by repeat, each program beside a bare decode
                    // of its own, so both meet the same load.
                    for (int r = 0; r < options.repeat; ++r) {
                        for (qsizetype p = 0; p < options.programs.size(); ++p) {
                            Figures &f = figures[std::size_t(p)];
                            const QString perfFile = options.perfDir.isEmpty()
                                ? QString()
                                : QStringLiteral("%1/%2x%3_%4fps_%5_%6_p%7_%8.data")
                                      .arg(QDir(options.perfDir).absolutePath())
                                      .arg(size.width()).arg(size.height()).arg(fps).arg(view, path.name)
                                      .arg(p).arg(r);
                            const QString shotFile = options.shotDir.isEmpty()
                                ? QString()
                                : QStringLiteral("%1/%2x%3_%4fps_%5_%6_p%7_%8.png")
                                      .arg(options.shotDir)
                                      .arg(size.width()).arg(size.height()).arg(fps).arg(view, path.name)
                                      .arg(p).arg(r);
                            const double bare = bareDecodeMsPerFrame(clip, frames, 1);
                            const RunResult run = runProgram(options, x, service, options.programs.at(p), clip, fps,
                                                             frames, view, path, perfFile, shotFile);
                            if (!run.ok) {
                                f.errors << run.error;
                                ++failures;
                                continue;
                            }
                            f.cpu.push_back(run.cpuMsPerFrame);
                            f.bare.push_back(bare);
                            f.ratio.push_back(bare > 0 ? run.cpuMsPerFrame / bare : 0);
                            f.shown.push_back(run.shown);
                            if (run.p50)
                                f.p50.push_back(*run.p50), f.p95.push_back(*run.p95);
                            else
                                f.errors << QStringLiteral("%1 units became %2 frames").arg(run.units).arg(run.received);
                            f.rss.push_back(run.rssMiB);
                            f.peak.push_back(run.peakMiB);
                            f.xcpu.push_back(run.xMsPerFrame);
                            for (const auto &[thread, ms] : run.threadMs)
                                f.threads[thread].push_back(ms);
                            for (const auto &[step, ms] : run.steps)
                                f.steps[step].push_back(ms);
                        }
                    }
                    for (qsizetype p = 0; p < options.programs.size(); ++p) {
                        const Figures &f = figures[std::size_t(p)];
                        const QString program = options.programs.size() > 1 ? QStringLiteral("#%1").arg(p + 1)
                                                                            : QStringLiteral("-");
                        std::printf("| %dx%d %d fps | %s | %s | %s | %s | %s | %s | %s/%d | %s | %s | %s (%s) | %s |%s\n",
                                    size.width(), size.height(), fps, qPrintable(view), qPrintable(path.name),
                                    qPrintable(program), qPrintable(range(f.cpu, 2)), qPrintable(range(f.bare, 2)),
                                    qPrintable(range(f.ratio, 2)), qPrintable(intRange(f.shown)), frames,
                                    qPrintable(range(f.p50, 1)), qPrintable(range(f.p95, 1)),
                                    qPrintable(range(f.rss, 0)), qPrintable(range(f.peak, 0)),
                                    qPrintable(range(f.xcpu, 2)),
                                    f.errors.isEmpty() ? "" : qPrintable(QStringLiteral(" ") + f.errors.join(QStringLiteral("; "))));
                        std::fflush(stdout);
                        // Threads by their share, largest first; those under
                        // 0.05 ms a frame are left out.
                        QList<QPair<double, QString>> rows;
                        for (const auto &[thread, values] : f.threads) {
                            double sum = 0;
                            for (double v : values)
                                sum += v;
                            if (sum / double(values.size()) >= 0.05)
                                rows.append({sum / double(values.size()), thread});
                        }
                        std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
                        QStringList lines;
                        for (const auto &[mean, thread] : rows)
                            lines << QStringLiteral("  %1: %2").arg(thread, range(f.threads.at(thread), 2));
                        QList<QPair<double, QString>> stepRows;
                        for (const auto &[step, values] : f.steps) {
                            double sum = 0;
                            for (double v : values)
                                sum += v;
                            stepRows.append({sum / double(values.size()), step});
                        }
                        std::sort(stepRows.begin(), stepRows.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
                        if (!stepRows.isEmpty())
                            lines << QStringLiteral("  profile (thread · library):");
                        for (const auto &[mean, step] : stepRows)
                            lines << QStringLiteral("    %1: %2").arg(step, range(f.steps.at(step), 2));
                        breakdowns << QStringLiteral("%1x%2 %3 fps, %4, %5, program %6 — CPU ms per frame sent, by thread:\n%7")
                                          .arg(size.width()).arg(size.height()).arg(fps).arg(view, path.name, program,
                                                                                              lines.join(QLatin1Char('\n')));
                    }
                }
            }
        }
    }
    std::printf("\nbare decode: ffmpeg -threads 2 -i CLIP -pix_fmt bgra -f null - (CPU of the child, run beside "
                "each program run)\n");
    if (options.programs.size() > 1)
        for (qsizetype p = 0; p < options.programs.size(); ++p)
            std::printf("program #%lld: %s\n", static_cast<long long>(p + 1), qPrintable(options.programs.at(p)));
    std::printf("\n%s\n", qPrintable(breakdowns.join(QStringLiteral("\n\n"))));
    services.desktop.stop();
    return failures == 0 ? 0 : 1;
}
