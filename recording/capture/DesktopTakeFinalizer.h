#pragma once
// Finishing a desktop take after stop, in the background: the video file is
// completed, the sound tracks (raw PCM) are mixed in by ffmpeg, and
// thumbnail.png and session.json are written into the take folder. Also the
// take folder itself (never shared with another take) and the recovery of
// takes a killed program left unfinished.
//
// Take folder files: recording.mp4; while the take runs or after a failed
// mix also "_video_noaudio.mp4", "_system.pcm" and "_mic.pcm" (float32
// little-endian, 48000 Hz, stereo), and "_take.json" (what recovery needs
// to know of a take it did not see end); clicks.json; after finishing
// thumbnail.png and session.json.
//
// Threads: finalizeTake runs on a pool thread and owns everything in its
// job; the other functions run on any thread and share nothing.

#include "recording/capture/DesktopTakeMath.h"

#include <QDateTime>
#include <QImage>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace velmarinth {
class WorkerThread;
}

namespace velmarinth::recording {

namespace dx {
class DxCaptureEncoder;
}
class CpuH264Writer;
class InputCapture;
class WasapiCapture;

namespace desktoptake {
inline constexpr auto kRecordingName = "recording.mp4";
inline constexpr auto kVideoTempName = "_video_noaudio.mp4";
inline constexpr auto kSystemPcmName = "_system.pcm";
inline constexpr auto kMicPcmName = "_mic.pcm";
inline constexpr auto kTakeInfoName = "_take.json";
// A mirror take's intermediate video: a folder holding it is never touched
// by the desktop recovery.
inline constexpr auto kMirrorVideoName = "_video_only.mp4";
} // namespace desktoptake

// One take's finalisation: what stop hands over to the pool.
struct FinalizeJob {
    FinalizeJob();
    ~FinalizeJob(); // stops and joins what it still owns
    FinalizeJob(const FinalizeJob &) = delete;
    FinalizeJob &operator=(const FinalizeJob &) = delete;

    // The take's capture thread and its X connection, and the pointer
    // reader: asked to end by stop(), joined here first.
    std::unique_ptr<WorkerThread> captureThread;
    std::shared_ptr<void> captureConnection;
    std::unique_ptr<InputCapture> inputCapture;
    QString clicksPath; // where the pointer track goes; empty: none
    std::unique_ptr<CpuH264Writer> cpuWriter;
    // The last frames, owed at stop, for the indices tailFirst..tailEnd (none
    // when tailEnd < tailFirst): the CPU writer's tailFrame, or the video
    // device's encoder's last picture again (what it refused while busy).
    QImage tailFrame;
    qint64 tailFirst = 0;
    qint64 tailEnd = -1;
    std::unique_ptr<dx::DxCaptureEncoder> gpuEncoder;
    std::unique_ptr<WasapiCapture> systemCapture;
    std::unique_ptr<WasapiCapture> micCapture;
    bool audioWanted = false;
    QString ffmpegPath;
    QString outputPath;
    QString videoTempPath;
    QString systemPcmPath;
    QString micPcmPath;
    QString sessionFolder;
    QString sessionId;
    QString takeKind;
    QDateTime startTime;
    QDateTime endTime;
    double takeSeconds = 0.0;
    double pictureSeconds = 0.0;
    // Frames per second of the video (30 or 60).
    int fps = desktoptake::kFps;
    double fileSeconds = 0.0;
    int outputWidth = 0;
    int outputHeight = 0;
    QImage poster;
    bool hasAudio = false;
    // Where the finished video lies: the output path, or the temporary file
    // when it could not be moved there.
    QString finalVideoPath;
    // 0: the rule by take length (muxTimeoutMs).
    int muxTimeoutOverrideMs = 0;
    // Used when a system or microphone track was recorded but its capture
    // object is gone (recovery): the format every track is written in.
    bool assumeTracksPresent = false;
};

// The whole job: joins the sound threads, finishes the video, mixes the
// sound in, writes thumbnail.png and session.json, removes "_take.json".
void finalizeTake(FinalizeJob &job);
// Sets hasAudio, fileSeconds and finalVideoPath.
void muxAudio(FinalizeJob &job);
// thumbnail.png and session.json; false when session.json was not written.
bool writeSessionJson(const FinalizeJob &job);

// Moves the video-only temporary file to `target`: a rename that replaces
// the target in one step, else a copy (the temporary file is removed once
// the copy is complete), else nothing. Returns where the video is: target,
// or `temp` when it stayed (with a warning).
QString promoteVideoFile(const QString &temp, const QString &target);

// Makes the take folder `base` under `root` (created with its parents),
// or "base_2", "base_3", ... when that exists, each made exclusively so two
// takes never share one. False with the reason when none can be made: for
// the log in `error`, and in `forUser` the words the user reads, naming the
// sessions folder and, where the system gave one, its reason.
bool createTakeFolder(const QString &root, const QString &base, QString *id, QString *folder,
                      QString *error = nullptr, QString *forUser = nullptr);

// Records what recovery needs to know of a running take ("_take.json").
bool writeTakeInfo(const QString &folder, const QString &kind, const QDateTime &start, int width, int height,
                   int fps = desktoptake::kFps);

// Finishes the desktop takes under `sessionsRoot` that a killed program left
// behind: a folder without session.json that holds "_video_noaudio.mp4",
// "_system.pcm" or "_mic.pcm", or "_take.json" with recording.mp4 (a take
// without sound), and no "_video_only.mp4" (a mirror take's, which the
// mirror recorder finishes). The kept tracks are mixed into the
// readable part of the video, then session.json is written. Blocks; returns
// the folders finished. Call before any take starts, or pass `onlyFolders`:
// then only the folders (absolute paths) it accepts are looked at, so a
// program whose takes may start meanwhile passes the folders it found before
// start-up.
QStringList recoverInterruptedDesktopTakes(const QString &sessionsRoot, const QString &ffmpegPath = QString(),
                                           const std::function<bool(const QString &)> &onlyFolders = {});

} // namespace velmarinth::recording
