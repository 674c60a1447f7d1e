#pragma once
// The one synchronous way to run an external tool: argument list (no shell),
// bounded waits, terminate-then-kill, only the tail of the output kept, and
// the tool ended with the program.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

class QProcess;

namespace velmarinth::recording {

struct ToolResult {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;  // -1 unless the process exited normally
    QByteArray output;  // last kOutputTail bytes of stdout+stderr, when asked for
    bool outputTruncated = false; // more was written than `output` keeps
    bool cancelled = false; // ended because the caller's cancel flag was set
    QString error;      // why it did not start, when it did not
};

inline constexpr qsizetype kToolOutputTail = 65536;

// Blocks the calling thread (any thread) until the tool ends or finishMs
// passes; then TERM, 3 s, KILL, 3 s. The tool is ended with the program
// (endWithProgram).
ToolResult runTool(const QString &program, const QStringList &args, int finishMs, bool captureOutput);

// Which of a tool's output channels end up in ToolResult::output.
enum class ToolCapture {
    None,           // both discarded
    Merged,         // stdout and stderr interleaved
    StandardOutput, // stdout only (stderr discarded), for tools whose stdout is a document
};

struct ToolOptions {
    int finishMs = -1; // -1: no limit
    ToolCapture capture = ToolCapture::None;
    qsizetype outputLimit = kToolOutputTail; // the tail kept, in bytes
    // Runs on the process object before it starts, on the calling thread
    // (a child-process modifier, a working folder).
    std::function<void(QProcess &)> prepare;
    // When set, stdout is handed over in chunks of at most sinkChunk bytes as
    // it arrives (a decoder's raw output, never held whole) and `output`
    // keeps the tail of stderr only; `capture` is then ignored.
    std::function<void(const QByteArray &)> standardOutputSink;
    qsizetype sinkChunk = 262144;
    // Polled about once a second (and whenever output arrives): once true the
    // tool is ended as on a time-out and the result says `cancelled`. Lets a
    // job that nobody waits for any more stop its child instead of running it
    // to the end. Owned by the caller, alive until runTool returns.
    const std::atomic<bool> *cancel = nullptr;
};

// The same, with the channel choice and a hook before the start.
ToolResult runTool(const QString &program, const QStringList &args, const ToolOptions &options);

// Makes `process` end (SIGKILL) when the thread that starts it ends, as it
// does when the program is killed: a tool or an encoder left running would
// go on writing into the user's folder with nobody to finish or remove its
// file. Call before start(), on the thread that waits for the process. A
// modifier set earlier keeps running, before the new one.
void endWithProgram(QProcess &process);

// How child exits are observed here; recorders append it when a tool's exit
// went unreported.
QString sigchldHandlerInfo();

} // namespace velmarinth::recording
