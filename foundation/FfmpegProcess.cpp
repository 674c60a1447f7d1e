/*
 * Runs ffmpeg under supervision: start it, watch it in short slices until it exits or breaks a
 * limit, then judge the run. Two clocks steer the loop: one measures the whole run and is never
 * restarted, the other measures silence and restarts on console output or a change in the output
 * file. A run counts as ok only when the process ended by itself with code 0 and left a non-empty
 * file. The function blocks its calling thread throughout.
 */
#include "foundation/FfmpegProcess.h"

#include "foundation/ToolRunner.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>

Q_LOGGING_CATEGORY(lcFfmpegRun, "velmarinth.recording.ffmpegrun")

namespace velmarinth::recording {
namespace {

struct FileState {
    bool exists = false;
    qint64 size = 0;
    QDateTime modified;
};

FileState fileState(const QString &path)
{
    QFileInfo info(path);
    // Size and time must come from the disk at each poll, not from values QFileInfo remembered.
    info.setCaching(false);
    FileState s;
    s.exists = info.exists();
    if (s.exists) {
        s.size = info.size();
        s.modified = info.lastModified();
    }
    return s;
}

void endProcess(QProcess &proc, int terminateWaitMs)
{
    // Asks first, so the process can finish its own work, and kills only after the wait runs out.
    // The floor of 1 ms matters because QProcess takes -1 as waiting without limit.
    proc.terminate();
    if (!proc.waitForFinished(qMax(terminateWaitMs, 1))) {
        proc.kill();
        proc.waitForFinished(qMax(terminateWaitMs, 1));
    }
}

} // namespace

FfmpegRunResult superviseFfmpegProcess(const QString &program, const QStringList &args, const QString &outputPath,
                                       const FfmpegRunTimings &timings)
{
    FfmpegRunResult result;
    QProcess proc;
    // ffmpeg reports progress on standard error; merging the channels lets one read call see it
    // and drain both.
    proc.setProcessChannelMode(QProcess::MergedChannels);
    endWithProgram(proc);
    proc.start(program, args, QIODevice::ReadWrite);
    if (!proc.waitForStarted(qMax(timings.startMs, 1))) {
        qCWarning(lcFfmpegRun).noquote() << "ffmpeg did not start:" << program << proc.errorString();
        if (proc.state() != QProcess::NotRunning)
            endProcess(proc, timings.terminateWaitMs);
        return result;
    }

    const int slice = qMax(timings.sliceMs, 1);
    QElapsedTimer overall;
    overall.start();
    QElapsedTimer idle;
    idle.start();
    // Starts at size 0, so the first non-empty file seen always counts as progress.
    FileState seen;
    result.end = FfmpegRunEnd::Exited;
    while (proc.state() != QProcess::NotRunning) {
        // Checked at the top of each round, so even a process that keeps printing, and thus skips
        // the file check through continue, meets this limit.
        if (overall.elapsed() > timings.overallMs) {
            qCWarning(lcFfmpegRun).noquote() << "ffmpeg still running after" << overall.elapsed()
                                             << "ms, the limit; ending it:" << outputPath;
            result.end = FfmpegRunEnd::OverLimit;
            endProcess(proc, timings.terminateWaitMs);
            break;
        }
        QElapsedTimer waited;
        waited.start();
        if (proc.waitForReadyRead(slice)) {
            proc.readAll(); // progress lines: only their arrival matters
            idle.restart();
            continue;
        }
        // A process that closed its output returns from the wait at once;
        // spend the rest of the slice waiting for its exit instead.
        const qint64 rest = slice - waited.elapsed();
        if (rest > 0 && proc.state() != QProcess::NotRunning)
            proc.waitForFinished(int(rest));
        // Output that came meanwhile is progress all the same.
        if (!proc.readAll().isEmpty())
            idle.restart();

        const FileState now = fileState(outputPath);
        // A missing or empty file never leads to the stall verdict; until bytes appear, only the
        // overall limit ends the run.
        if (now.exists && now.size > 0) {
            // The time is compared as well as the size: a file rewritten in place may stay at
            // 4,096 bytes and still be progressing. With stallMs at 30000, the run is ended once
            // idle time passes 30,000 ms, not at exactly that value.
            if (now.size != seen.size || now.modified != seen.modified) {
                seen = now;
                idle.restart();
            } else if (idle.elapsed() > timings.stallMs && proc.state() != QProcess::NotRunning) {
                qCWarning(lcFfmpegRun).noquote() << "ffmpeg stalled: no output and" << now.size << "bytes unchanged for"
                                                 << idle.elapsed() << "ms; ending it:" << outputPath;
                result.end = FfmpegRunEnd::Stalled;
                endProcess(proc, timings.terminateWaitMs);
                break;
            }
        }
    }

    if (proc.state() != QProcess::NotRunning)
        proc.waitForFinished(qMax(timings.finishWaitMs, 1));
    proc.readAll();
    if (proc.state() != QProcess::NotRunning) {
        // Not even the kill has been reported yet; the run has failed
        // either way, and QProcess reaps it when it goes.
        result.normalExit = false;
    } else {
        result.normalExit = proc.exitStatus() == QProcess::NormalExit;
        // After a crash the exit code has no meaning, so -1 stands in for it.
        result.exitCode = result.normalExit ? proc.exitCode() : -1;
    }
    const FileState last = fileState(outputPath);
    result.outputBytes = last.exists ? last.size : 0;
    // A run the runner ended has failed, however much it wrote: the file of
    // a killed encoder is cut short.
    result.ok = result.end == FfmpegRunEnd::Exited && result.normalExit && result.exitCode == 0
        && result.outputBytes > 0;
    // The limit and stall cases have already logged their own warning.
    if (!result.ok && result.end == FfmpegRunEnd::Exited)
        qCWarning(lcFfmpegRun).noquote() << "ffmpeg failed: exit" << (result.normalExit ? "normal" : "crashed")
                                         << "code" << result.exitCode << "output bytes" << result.outputBytes << ":"
                                         << outputPath;
    return result;
}

bool runFfmpegProcess(const QString &program, const QStringList &args, const QString &outputPath,
                      const FfmpegRunTimings &timings)
{
    return superviseFfmpegProcess(program, args, outputPath, timings).ok;
}

} // namespace velmarinth::recording
