#pragma once
// Records a mirror take: the mirrored phone screen, read from the latest-frame
// holder, painted onto a 1920 x 1080 canvas at 30 frames per second and
// encoded to an intermediate "_video_only.mp4", with the phone's audio and the
// presenter microphone written beside it as raw PCM ("_audio.pcm", stereo;
// "mic_audio.pcm", mono; both signed 16-bit at 44100 Hz). Stopping merges the
// three into "recording.mp4" and writes "session.json".
//
// Encoders: the video device's image encoder (fragmented MP4, so a killed
// program still leaves a playable file), or, when it cannot open or
// VELMARINTH_RECORD_CPU is set (to anything, even empty), an ffmpeg process
// fed raw frames through a pipe.
//
// Time: one take clock, milliseconds from the start with paused spans taken
// out (a PauseLedger). Frame i of the video covers take time i/30 s; each
// tick of the frame timer fills the slot its take time falls in, repeating
// the last picture for slots a late tick skipped, so the picture stays in
// step with the audio even when the GUI thread stalls. Audio that starts late
// gets its leading silence when its first buffer arrives; the microphone's
// track never runs ahead of the take clock (what its source kept from before
// the take arrives in a burst as the take starts, and is dropped); the
// merge pads the ends and stretches the video to the take time when the
// frame count and the take time disagree.
//
// Frames: the tick decides the slot and hands the frame worker a ticket: the
// slot, the frame holder's picture as it is stored (shared; no pixels are
// made on the GUI thread) and, from the overlay and camera sources, painters
// holding small snapshots of what they draw. The worker turns the picture
// into pixels (once per new picture), scales it onto the canvas, runs the
// painters and gives the canvas to the encoder, so each frame shows what
// its tick saw however late the worker paints it. Tickets the worker could
// not keep up with are dropped oldest first; their slots show the picture
// before, as a late tick's do.
//
// A full disk ends the take: every write is checked, and free space on the
// take's disk is compared with a reserve once a second. The take then stops
// as an asynchronous stop does and recordingInterrupted() tells why.
//
// Threads: a QObject of the GUI thread. Every public call, the frame timer
// (slot, late slots, the overlay and camera sources) and the audio buffers
// run there. Each take has a frame worker ("take-frames", a WorkerThread)
// that owns the picture's pixels, the canvas, the painters' runs and the
// encoders' writes from the take's start until the stop; the tickets and
// the latest picture reach it through two BoundedQueues. The worker tells
// the GUI thread of the take's first frame written and of failed writes
// through posted calls (ThreadHandOff), which the GUI thread ignores once
// their take has ended. stopRecording(false) hands the worker and the
// encoders to a job on Qt's global thread pool, which lets the worker
// encode the tickets it still holds and end, closes the encoders, merges
// the files and reports back on the GUI thread (recordingStopped, then
// session.json and sessionMetadataReady); until then a new take is refused.
// A synchronous stop does the same on the GUI thread. The ffmpeg pipe runs
// its own writer thread (FfmpegFramePipe). The recording and paused flags
// are atomic; the mutex orders start against stop and guards the content
// rectangle, which contentRect() copies for any thread.

#include "foundation/MonotonicClock.h"
#include "foundation/WorkerThread.h"
#include "recording/edit/PauseLedger.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFuture>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStorageInfo>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QTimer;

namespace velmarinth::media {
class FrameCapture;
}

namespace velmarinth::recording {

namespace dx {
class DxImageEncoder;
}
class FfmpegFramePipe;
class PcmFile;

class SessionRecorder : public QObject {
    Q_OBJECT
public:
    // An empty sessions root means the default sessions folder.
    explicit SessionRecorder(const QString &sessionsRoot, QObject *parent = nullptr);
    // Stops a running take synchronously, then waits for a finishing one.
    ~SessionRecorder() override;

    void setFrameCapture(media::FrameCapture *frameCapture);
    void setFfmpegPath(const QString &path); // empty: ignored
    // Paints into one recorded frame on the frame worker, from what it holds
    // itself: never from widgets or anything else the GUI thread changes.
    using FramePainter = std::function<void(QImage &canvas)>;
    // Called on the GUI thread at each frame tick: a snapshot of what the
    // frame needs, as the painter that paints it (empty: nothing to paint).
    using FramePainterSource = std::function<FramePainter()>;

    // Pins and ink over the picture; asked only for frames with a picture.
    void setOverlayPainter(FramePainterSource source);
    // A painter that needs nothing of the GUI thread's serves every frame.
    void setOverlayPainter(FramePainter painter);
    // The camera circle; asked for every frame.
    void setCameraCompositor(FramePainterSource source);
    // Where the next take's folder goes (empty: the default sessions
    // folder); a running take keeps its own.
    void setSessionsRoot(const QString &root);
    QString sessionsRoot() const { return m_sessionsRoot; }

    // Set by the controller when a take stops, before session.json is written.
    void setCaptureMode(const QString &mode);
    void setToolsBaked(bool baked);
    void setKeyframes(const QJsonArray &keyframes);

    // Free bytes the take's disk must keep; below it the take stops.
    void setDiskReserveBytes(qint64 bytes);
    qint64 diskReserveBytes() const { return m_diskReserve; }

    // The id of the new take, the running take's id, or empty when the take
    // could not start (the reason is logged).
    QString startRecording();
    // Empty when no take runs. Synchronous: finishes on the calling thread and
    // returns the recording's path, or empty when no recording was saved
    // (its folder went meanwhile). Otherwise returns empty at once.
    QString stopRecording(bool synchronous);
    void toggleRecording();
    void pauseRecording();
    void resumeRecording();
    void addScreenshot(const QString &path);
    // Signed 16-bit mono PCM at 44100 Hz.
    void writeMicAudio(const QByteArray &pcm);

    // Writes session.json for the last take (duration in seconds, pauses
    // excluded) and emits sessionMetadataReady.
    void writeSessionMetadata(double durationSeconds);

    bool isRecording() const { return m_recording.load(); }
    bool isPaused() const { return m_paused.load(); }
    // A stopped take whose files are still being finished.
    bool isFinishing() const { return m_finishing; }
    QString sessionId() const { return m_sessionId; }
    QString sessionDir() const { return m_sessionDir; }
    int canvasWidth() const { return m_canvasWidth; }
    int canvasHeight() const { return m_canvasHeight; }
    QRect contentRect() const;
    double elapsedSeconds() const;

    // Finishes the mirror takes under `sessionsRoot` that a killed program
    // left behind (a take folder with "mic_audio.pcm" and a video but no
    // session.json): the same merge, without time correction, then
    // session.json. Blocks for the merges; returns the folders finished.
    // Call at program start, off the GUI thread. With `onlyFolders`, only
    // the folders (absolute paths) it accepts are looked at: a program that
    // lets takes start while this runs passes the folders it found before
    // start-up, so a take of its own is never taken for a killed one.
    static QStringList recoverInterruptedTakes(const QString &sessionsRoot, const QString &ffmpegPath = QString(),
                                               const std::function<bool(const QString &)> &onlyFolders = {});

    // Test and benchmark hooks: the take clock (milliseconds, monotonic) and
    // a fixed time limit for the merge (0: the rule by take length).
    void setClock(MonotonicClock clock);
    void setMergeTimeoutMs(int ms);

public slots:
    // Interleaved 32-bit float stereo at 44100 Hz, as the audio decoder
    // delivers it.
    void writeAudio(const QByteArray &pcm);
    void grabFrame();

signals:
    void recordingStarted();
    void recordingStopped();
    void recordingFinishing();
    void recordingPaused();
    void recordingResumed();
    void sessionMetadataReady(const QJsonObject &metadata);
    void durationUpdated(int seconds);
    // The take's first picture has gone to the encoder (once per take, from
    // the frame timer's tick): where the time to the first frame ends.
    void firstFrameWritten();
    // The take was stopped for want of disk space; the text is for the user.
    void recordingInterrupted(const QString &message);
    // startRecording could not make the take's folder (a read-only or
    // vanished sessions folder); the text is for the user and names the
    // folder.
    void recordingFailedToStart(const QString &message);

private:
    struct Screenshot {
        QString path;
        double time = 0.0;
        QString timestamp;
    };
    struct Finish;

    struct FramePump;
    struct ReportLink;

    qint64 rawMs() const;
    qint64 takeTimeMs() const;
    bool makeTakeFolder(const QDateTime &startUtc, QString *why);
    void startFrameWorker();
    // Posted by the frame worker.
    void onFirstFrameEncoded(quint64 serial);
    void onVideoWriteFailed(quint64 serial);
    void noteWriteFailure(const QString &what, int error);
    void checkDiskSpace();
    // Free bytes the merge of the take so far needs beside the reserve.
    qint64 mergeRoomBytes() const;
    void interruptForFullDisk();
    void completeStop(double durationSeconds, qint64 framesWritten);
    QJsonObject buildSessionObject(double durationSeconds) const;

    QPointer<media::FrameCapture> m_frameCapture;
    QString m_sessionsRoot;
    QString m_ffmpegPath;
    std::atomic<bool> m_recording{false};
    std::atomic<bool> m_paused{false};
    PauseLedger m_pauses;
    QString m_sessionId;
    QString m_sessionDir;
    int m_canvasWidth = 1920;
    int m_canvasHeight = 1080;
    QRect m_contentRect;
    std::shared_ptr<FfmpegFramePipe> m_pipe;
    QString m_videoOnlyPath;
    std::shared_ptr<dx::DxImageEncoder> m_gpuEncoder;
    // The running take's frame worker and what it shares with the GUI thread.
    std::shared_ptr<FramePump> m_pump;
    std::unique_ptr<WorkerThread> m_frameWorker;
    // Where the workers' posted calls go; emptied when the recorder goes.
    std::shared_ptr<ReportLink> m_reports;
    QString m_recordingPath;
    QFuture<void> m_finalisation;
    bool m_finishing = false;
    std::shared_ptr<Finish> m_pendingFinish; // the finishing take's job, until it reports back
    double m_pendingDuration = 0.0;
    std::unique_ptr<PcmFile> m_systemFile;
    QString m_systemPath;
    qint64 m_systemBytes = 0;
    QTimer *m_frameTimer = nullptr;
    MonotonicClock m_clock;
    qint64 m_clockStart = 0;
    int m_lastSecond = -1;
    qint64 m_framesWritten = 0;
    qint64 m_nextSlot = 0;  // the first slot of the take's time not yet given a frame
    // Slots a late tick (a busy GUI thread) gave the picture before: a change
    // on screen can show up in the file that many slots late.
    qint64 m_lateSlots = 0;
    qint64 m_longestLateRun = 0;
    // Tickets the frame worker was too far behind to paint (their slots
    // show the picture before), and the longest run of them in a row.
    qint64 m_droppedSlots = 0;
    qint64 m_dropRun = 0;
    qint64 m_longestDropRun = 0;
    QList<Screenshot> m_screenshots;
    QJsonArray m_keyframes;
    QString m_captureMode;
    bool m_toolsBaked = false;
    std::unique_ptr<PcmFile> m_micFile;
    QString m_micPath;
    qint64 m_micBytes = 0;      // written since the first buffer, gaps included
    qint64 m_micTrackBytes = 0; // the whole file, leading silence included
    qint64 m_micFirstWrite = -1;
    qint64 m_firstAudio = -1;
    FramePainterSource m_cameraSource;
    FramePainterSource m_overlaySource;
    QDateTime m_startTime;
    mutable QMutex m_mutex;

    // Disk space.
    QTimer *m_diskTimer = nullptr;
    QStorageInfo m_storage;
    qint64 m_diskReserve;
    bool m_diskFull = false;
    bool m_writeFailureLogged = false;
    quint64 m_takeSerial = 0;
    int m_mergeTimeoutMs = 0;
};

} // namespace velmarinth::recording
