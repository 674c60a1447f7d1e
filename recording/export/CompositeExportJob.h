#pragma once
// One composite export of an edited session to MP4. The video device's
// path (runDxExport) is tried first unless VELMARINTH_EXPORT_CPU is set; when
// it is unavailable or fails (and the user has not cancelled), the export is
// done on the CPU: decoder
// threads read the recording and the layer videos, the job thread gathers
// each output frame's layers, paint workers draw the frames and convert
// them to NV12, and an ffmpeg child process encodes them from its standard
// input with the recording's audio. 30 frames per second.
//
// The encoder writes a partial file beside the target, which replaces the
// target only after a clean exit with a non-empty file: a failed or
// cancelled export leaves the earlier file as it was and removes its own.
// An output that names the recording or a layer video is refused. Layer
// videos and the wallpaper are taken only from inside the session folder.
//
// Threads: runCompositeJob runs on the exporter's job thread and owns
// everything it makes (decoders, paint workers, the encoder process). The
// cancel flag and the live flags are written by the GUI thread and read
// here without locks. The report callbacks are called on the job thread.

#include "recording/edit/EditRecords.h"
#include "recording/render/ExportProcess.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

namespace velmarinth::recording {

// Live mirroring or recording, which slows an export down to leave the
// processor to them.
struct LiveFlags {
    std::atomic<bool> mirroring{false};
    std::atomic<bool> recording{false};
};

struct JobReport {
    std::function<void(int percent)> onProgress;
    std::function<void(const QString &text)> onNote;
    std::function<void(bool ok, const QString &text)> onFinished;
};

// The waits and limits of a run; tests shorten them, the defaults are the
// product's.
struct CompositeJobTimings {
    int encoderStartMs = 10000;      // the encoder must have started within this
    int killWaitMs = 3000;           // after killing the encoder
    int writeWaitMs = 500;           // one wait for the encoder to take input
    int stallMs = 60000;             // no input taken for this long: not responding
    int finishWaitMs = 500;          // one wait for the encoder to finish
    qint64 finishBudgetMinMs = 60000; // the whole finish wait: 2 s per second of video within these
    qint64 finishBudgetMaxMs = 1800000;
    int paceMs = 50;                 // a batch during mirroring or recording takes at least this
    qint64 memoryGrowthLimit = 0x60000000; // more growth than this over frame 0 ends the export
    int memorySampleFrames = 32;
    // The process's memory in bytes; 0 skips a sample. Empty: processMemoryBytes.
    std::function<qint64()> memoryReading;
};

struct CompositeJob {
    QString ffmpegPath;
    QString sourcePath;
    EditSpec spec;
    QStringList videoEncoderArgs;
    ExportThreadPolicy threadPolicy;
    std::shared_ptr<LiveFlags> liveFlags;
    std::shared_ptr<std::atomic<bool>> cancelFlag;
    JobReport report;
    CompositeJobTimings timings;
};

// Runs the export; returns when it completed, failed or was cancelled and
// every thread it started has ended. Exactly one onFinished per run; on
// success the last two reports are onProgress(100) and onFinished(true,
// outputPath).
void runCompositeJob(const CompositeJob &job, const JobReport &report);

// Anonymous resident plus swapped bytes of this process (/proc/self/status
// "RssAnon" and "VmSwap"): the memory the export itself allocated, which a
// runaway queue grows. 0 when unreadable.
qint64 processMemoryBytes();

} // namespace velmarinth::recording
