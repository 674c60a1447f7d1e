#pragma once
// The one synchronous way to run an external tool: argument list (no shell),
// bounded waits, terminate-then-kill, and only the tail of the output kept.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace velmarinth::recording {

struct ToolResult {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;  // -1 unless the process exited normally
    QByteArray output;  // last kOutputTail bytes of stdout+stderr, when asked for
};

inline constexpr qsizetype kToolOutputTail = 65536;

// Blocks the calling thread (any thread) until the tool ends or finishMs
// passes; then TERM, 3 s, KILL, 3 s.
ToolResult runTool(const QString &program, const QStringList &args, int finishMs, bool captureOutput);

// How child exits are observed here; recorders append it when a tool's exit
// went unreported.
QString sigchldHandlerInfo();

} // namespace velmarinth::recording
