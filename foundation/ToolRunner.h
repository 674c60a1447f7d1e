#pragma once
// The one synchronous way to run an external tool: argument list (no shell),
// bounded waits, terminate-then-kill, only the tail of the output kept, and
// the tool ended with the program.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class QProcess;

namespace velmarinth::recording {

struct ToolResult {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;  // -1 unless the process exited normally
    QByteArray output;  // last kOutputTail bytes of stdout+stderr, when asked for
    bool outputTruncated = false; // more was written than `output` keeps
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
