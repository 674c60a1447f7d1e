#pragma once
// The composite export on the video device: for every output frame the
// screen recording, the iPhone layer and the camera segments are read as
// BGRA leases, the frame is drawn by the device raster, converted to NV12 by
// the video processor, encoded by the device's H.264 encoder, and the
// packets are written into an ffmpeg child process that copies the stream
// into an MP4 with the recording's audio. The composite export job calls it
// first and falls back to its CPU pipeline when this path is unavailable
// (status 1) or fails (status 2).
//
// Files: the muxer writes a partial file beside the target, which replaces
// the target only after a clean exit with a non-empty file; an earlier file
// at the target survives every failure and cancel. An output that names the
// recording or a layer video is refused. Layer videos are taken only from
// inside the session folder.
//
// Threads: runDxExport runs entirely on the caller's thread (the job's
// thread) and owns everything it makes; the hooks are called there.
// dxExportAvailable may be called from any thread: it probes once per
// process under its own mutex.

#include "recording/edit/EditRecords.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace velmarinth::recording::dx {

// Waits and limits of the muxer; tests shorten them, the defaults are the
// product's.
struct DxExportTimings {
    int muxerStartMs = 10000;
    int killWaitMs = 3000;
    int writeWaitMs = 500;
    int stallMs = 60000;
    int finishWaitMs = 500;
    qint64 finishBudgetMinMs = 60000;
    qint64 finishBudgetMaxMs = 1800000;
    int paceMs = 50;
    qint64 queueLimitBytes = 4194304; // packets waiting for the muxer before the export waits
};

struct DxExportRequest {
    QString ffmpegPath;
    QString sourcePath;
    EditSpec spec;
    int fps = 30;
    int bitRate = 16000000;
    int gop = 60;
    int threads = 4;
    DxExportTimings timings;
};

struct DxExportHooks {
    std::function<bool()> cancelled;
    std::function<bool()> live;
    std::function<void(int percent)> progress;
    std::function<void(const QString &text)> note;
};

struct DxExportResult {
    int status = 1; // 0 done, 1 device path unavailable, 2 failed, 3 cancelled
    QString message;
    QString gpuInfo;
    qint64 frames = 0;
    qint64 elapsedMs = 0;
    double decodeMs = 0.0;
    double rasterMs = 0.0;
    double convertMs = 0.0;
    double encodeMs = 0.0;
    double muxWriteMs = 0.0;
};

// Blocks until the file is written or the export is abandoned. Never throws.
DxExportResult runDxExport(const DxExportRequest &request, const DxExportHooks &hooks);

// Whether this machine can run the device path; the detail (available) or
// the reason (not). The first call probes; VELMARINTH_DX_OFF=export is read
// on every call.
bool dxExportAvailable(QString *detail = nullptr);

// The muxer's arguments: the raw H.264 stream from standard input at `fps`,
// copied; the recording's audio from `audioStart` for `duration` (each when
// above 0) through `audioFilter`, or no audio when `audioPath` is empty;
// BT.709 limited-range tags; the index first; MP4 into `outputPath`.
QStringList muxerArguments(int fps, const QString &audioPath, double audioStart, double duration,
                           const QString &audioFilter, int threads, const QString &outputPath);

// Developer switch for the fallback tests: VELMARINTH_DX_EXPORT_FAIL_AT=<n>
// makes the raster fail at output frame n, as a device failure would.
inline constexpr const char *kFailAtFrameVariable = "VELMARINTH_DX_EXPORT_FAIL_AT";

} // namespace velmarinth::recording::dx
