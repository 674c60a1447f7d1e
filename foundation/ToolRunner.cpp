/*
 * Runs one external program to its end with QProcess and reports the outcome as a ToolResult. The
 * overload taking a bool only fills a ToolOptions and forwards. The other one sets up the
 * channels, lets the caller's hook adjust the process, ties the child to the program and starts
 * it. It then waits in slices of at most about a second, draining output and checking the deadline
 * and the cancel flag between slices.
 */
#include "foundation/ToolRunner.h"

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QProcess>

#include <csignal>
#include <functional>

#include <sys/prctl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcTool, "velmarinth.recording.tool")

namespace velmarinth::recording {
namespace {

// Appends a chunk and drops the oldest bytes beyond the limit. With a limit of 4, a tail "abc" and
// a chunk "de" leave "bcde" and set the truncated flag.
void keepTail(ToolResult &result, const QByteArray &chunk, qsizetype limit)
{
    QByteArray &tail = result.output;
    // Such a chunk replaces the tail outright. One of exactly `limit` bytes arriving on an empty
    // tail loses nothing, so it does not count as truncation.
    if (chunk.size() >= limit) {
        result.outputTruncated = result.outputTruncated || chunk.size() > limit || !tail.isEmpty();
        tail = chunk.right(limit);
        return;
    }
    tail += chunk;
    if (tail.size() > limit) {
        tail.remove(0, tail.size() - limit);
        result.outputTruncated = true;
    }
}

} // namespace

ToolResult runTool(const QString &program, const QStringList &args, int finishMs, bool captureOutput)
{
    ToolOptions options;
    options.finishMs = finishMs;
    options.capture = captureOutput ? ToolCapture::Merged : ToolCapture::None;
    return runTool(program, args, options);
}

ToolResult runTool(const QString &program, const QStringList &args, const ToolOptions &options)
{
    ToolResult result;
    const int finishMs = options.finishMs;
    const bool streaming = bool(options.standardOutputSink);
    const bool captureOutput = streaming || options.capture != ToolCapture::None;
    // Both sizes are at least 1: a sink chunk of 0 would read nothing and keep the drain loop
    // spinning.
    const qsizetype limit = qMax<qsizetype>(options.outputLimit, 1);
    const qsizetype sinkChunk = qMax<qsizetype>(options.sinkChunk, 1);
    const auto cancelled = [&options] { return options.cancel && options.cancel->load(); };
    QProcess proc;
    switch (streaming ? ToolCapture::Merged : options.capture) {
    case ToolCapture::Merged:
        if (!streaming)
            proc.setProcessChannelMode(QProcess::MergedChannels);
        break;
    case ToolCapture::StandardOutput:
        proc.setStandardErrorFile(QProcess::nullDevice());
        break;
    case ToolCapture::None:
        proc.setStandardOutputFile(QProcess::nullDevice());
        proc.setStandardErrorFile(QProcess::nullDevice());
        break;
    }
    proc.setStandardInputFile(QProcess::nullDevice());
    // Runs before endWithProgram, which chains a child modifier set here instead of replacing it.
    if (options.prepare)
        options.prepare(proc);
    endWithProgram(proc);
    proc.start(program, args);
    // Start-up has its own 10 s bound; the deadline for finishMs is created only afterwards.
    if (!proc.waitForStarted(10000)) {
        qCWarning(lcTool) << "could not start" << program << proc.errorString();
        result.error = proc.errorString();
        return result;
    }
    result.started = true;

    // Drain as we go so a chatty tool neither blocks on a full pipe nor
    // piles its output up in memory.
    QDeadlineTimer deadline(finishMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(finishMs));
    // Streaming: stdout goes to the sink, stderr's tail is kept.
    const auto drain = [&] {
        if (!streaming) {
            keepTail(result, proc.readAll(), limit);
            return;
        }
        proc.setReadChannel(QProcess::StandardOutput);
        while (proc.bytesAvailable() > 0 && !cancelled())
            options.standardOutputSink(proc.read(sinkChunk));
        keepTail(result, proc.readAllStandardError(), limit);
    };
    bool finished = false;
    while (!finished) {
        if (deadline.hasExpired())
            break;
        if (cancelled()) {
            result.cancelled = true;
            break;
        }
        // A deadline without limit reports -1 and gets a full slice. With 2500 ms left the slice
        // is 1000, with 300 left it is 300.
        const int slice = int(qMin<qint64>(deadline.remainingTime() < 0 ? 1000 : deadline.remainingTime(), 1000));
        if (captureOutput) {
            // waitForReadyRead returns at once when the tool closed its
            // output but keeps running; then wait for the exit instead.
            if (!proc.waitForReadyRead(qMax(slice, 1)) && proc.state() != QProcess::NotRunning
                && !deadline.hasExpired()) {
                const qint64 left = deadline.remainingTime();
                proc.waitForFinished(int(left < 0 ? 1000 : qBound<qint64>(qint64(1), left, qint64(1000))));
            }
            drain();
        } else {
            proc.waitForFinished(qMax(slice, 1));
        }
        finished = proc.state() == QProcess::NotRunning;
    }

    if (!finished) {
        // The exit code stays -1 on this path, even when the tool exits by itself after
        // terminate().
        result.timedOut = !result.cancelled;
        proc.terminate();
        if (!proc.waitForFinished(3000)) {
            proc.kill();
            proc.waitForFinished(3000);
        }
    } else if (proc.exitStatus() == QProcess::NormalExit) {
        // A crashed tool also keeps -1, but with neither timedOut nor cancelled set.
        result.exitCode = proc.exitCode();
    }
    // Collects what arrived after the loop's last drain, including output written while the tool
    // was being ended.
    if (captureOutput && !result.cancelled)
        drain();
    return result;
}

void endWithProgram(QProcess &process)
{
    // A QProcess holds a single modifier, so the earlier one is fetched before it is replaced and
    // called from the new one.
    std::function<void()> previous = process.childProcessModifier();
    // Taken before the fork, because the child needs the original value to notice that it has been
    // reparented.
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([previous = std::move(previous), parent] {
        if (previous)
            previous();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The program may have died before the request took hold.
        if (::getppid() != parent)
            ::_exit(127);
    });
}

QString sigchldHandlerInfo()
{
    struct sigaction sa {};
    // With a null new action the call only reads the current handler.
    if (::sigaction(SIGCHLD, nullptr, &sa) != 0)
        return QStringLiteral("SIGCHLD state unknown");
    if (sa.sa_handler == SIG_IGN)
        return QStringLiteral("SIGCHLD is ignored: child exits are reaped by the kernel and never reported");
    return QStringLiteral("child exits observed through Qt's process monitor");
}

} // namespace velmarinth::recording
