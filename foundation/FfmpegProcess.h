#pragma once
// Supervised run of one ffmpeg process that writes a file: the process is
// judged by the growth of its output file and by what it prints, ended
// when it stalls or runs past an overall limit or the program dies, and
// counted as a success only when it exited normally with code 0 and left a
// non-empty output.
//
// Blocks the calling thread (a pool job); holds nothing between calls.

#include <QString>
#include <QStringList>

namespace velmarinth::recording {

// Every wait of the runner, in milliseconds (tests shorten them).
struct FfmpegRunTimings {
    int startMs = 5000;          // the process must have started by then
    int sliceMs = 500;           // one wait for output before the file is looked at
    int stallMs = 9000;          // no output and an unchanged non-empty file this long: stalled
    int terminateWaitMs = 3000;  // after asking it to end, before killing it
    int finishWaitMs = 2000;     // for the exit once the supervision loop has ended
    // Longest run, whatever the process does: ends one that never writes
    // its file (the stall rule only watches a file that has bytes) and one
    // that keeps printing without ever finishing. Generous, since a long
    // take's composite may re-encode for hours.
    qint64 overallMs = 6ll * 60 * 60 * 1000;
};

enum class FfmpegRunEnd {
    Exited,      // ended by itself (see exit status and code)
    NotStarted,  // could not be started
    Stalled,     // ended by the runner: no progress for stallMs
    OverLimit,   // ended by the runner: ran longer than overallMs
};

struct FfmpegRunResult {
    bool ok = false;          // normal exit, code 0, output file exists with bytes
    FfmpegRunEnd end = FfmpegRunEnd::NotStarted;
    bool normalExit = false;  // false for a crash or a kill
    int exitCode = -1;        // meaningful only with normalExit
    qint64 outputBytes = 0;   // size of the output file when the run ended
};

// Runs `program` with `args` (no shell) and supervises it as above. The
// output file is never deleted here: on failure the caller removes what
// the process left and keeps its own original.
FfmpegRunResult superviseFfmpegProcess(const QString &program, const QStringList &args, const QString &outputPath,
                                       const FfmpegRunTimings &timings = {});

// The same, reduced to its success flag.
bool runFfmpegProcess(const QString &program, const QStringList &args, const QString &outputPath,
                      const FfmpegRunTimings &timings = {});

} // namespace velmarinth::recording
