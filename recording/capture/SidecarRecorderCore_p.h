#pragma once
// The one design both sidecar recorders share: a frame timer pulls a
// picture, places it on a fixed canvas and encodes it at a nominal 30 fps
// into its own file, with the in-process image encoder or an ffmpeg child
// fed raw RGBA. Each recorder owns one core and differs only in the Traits
// (colours, placement, bit rate, texts) and in the phone's texture path.
//
// Threads: everything on the GUI thread except the in-process encoder's
// finishing job (Qt's global pool), which owns the encoder until close()
// returns; its result comes back through a QFutureWatcher. The pause spans
// have their own mutex.

#include "foundation/MonotonicClock.h"
#include "media/MirrorFrame.h"
#include "recording/capture/SidecarPictureFitter_p.h"
#include "recording/edit/PauseLedger.h"

#include <QColor>
#include <QImage>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QSize>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

namespace velmarinth::recording::dx {
class DxImageEncoder;
}

namespace velmarinth::recording::sidecar {

struct Traits {
    const QLoggingCategory &(*category)() = nullptr;
    QString name;              // "iphone sidecar" / "webcam sidecar"
    QString gpuUnavailable;    // start of the info line when the GPU path is not taken
    QString sizeWords;         // how the start line names the canvas
    QColor fill;
    Qt::AspectRatioMode placement = Qt::KeepAspectRatio;
    bool antialias = false;
    int gpuBitrate = 0;
    QString ffmpegBitrate;
    bool faststart = false;
    QString offsetKey;         // "iphone.offset_ms" / "camera.offset_ms"
    QString immediateExitTail; // what follows the code of an ffmpeg that exits at once
    bool watchEncoderWhileRecording = false;
};

// The ffmpeg arguments of a sidecar's CPU path.
QStringList ffmpegArguments(const Traits &traits, const QSize &canvas, const QString &outputPath);

class SidecarRecorderCore : public QObject {
    Q_OBJECT
public:
    explicit SidecarRecorderCore(Traits traits, QObject *parent);
    ~SidecarRecorderCore() override;

    using FrameSource = std::function<QImage()>;
    using HostClock = std::function<qint64()>;
    using MirrorFrameProvider = std::function<media::MirrorFramePtr()>;

    void setMirrorFrameProvider(MirrorFrameProvider provider) { m_mirrorFrameProvider = std::move(provider); }
    void setRecordingClock(HostClock clock) { m_pendingRecordingClock = std::move(clock); }

    // Test hooks: the recorder's own clock, the frame timer's interval and
    // the ffmpeg watchdog's tick and limit.
    void setTimeSource(MonotonicClock clock) { m_timeSource = std::move(clock); }
    void setFrameIntervalMs(int ms) { m_frameIntervalMs = ms; }
    void setWatchdogTimes(int tickMs, int giveUpMs)
    {
        m_watchdogTickMs = tickMs;
        m_watchdogGiveUpMs = giveUpMs;
    }

    // canvas: already made even and at least 64.
    bool start(const QString &outputPath, FrameSource source, const QSize &canvas, qint64 startOffsetMs,
               const QString &ffmpegPath);
    void stop(const QString &extraStopWords = QString());
    void setPaused(bool paused);
    void pumpFrame();

    bool isActive() const { return m_active; }
    qint64 framesWritten() const { return m_framesWritten; }
    QString outputPath() const { return m_outputPath; }
    qint64 startOffsetMs() const { return m_startOffsetMs; }
    qint64 measuredOffsetMs() const { return m_measuredOffsetMs; }
    qint64 effectiveOffsetMs() const { return m_measuredOffsetMs >= 0 ? m_measuredOffsetMs : m_startOffsetMs; }
    QSize canvasSize() const { return m_canvas; }
    bool usesGpuEncoder() const { return m_gpuEncoder != nullptr; }

    bool hasPauseOpen() const { return m_pauses.isPaused(); }
    qint64 clockMs() const;
    qint64 unpausedClockMs() const;
    bool hasRecordingClock() const { return bool(m_recordingClock); }
    qint64 recordingClockMs() const { return m_recordingClock(); }
    const Traits &traits() const { return m_traits; }

signals:
    void finalized(const QString &path, bool ok);

private:
    struct FfmpegFinish;

    void beginRecording();
    void noteFirstFrame(qint64 hostMs);
    bool ffmpegRunning() const;
    void writeImageFrames(const QImage &canvas, bool fresh, qint64 due, qint64 now);
    void writeFfmpegFrames(const QImage &canvas, qint64 due, qint64 now);
    void onEncoderExitedEarly(int exitCode);
    void finishGpu();
    void finishFfmpeg(QProcess *process);
    void releaseFrameTimer();

    Traits m_traits;
    QProcess *m_ffmpeg = nullptr;
    QTimer *m_frameTimer = nullptr;
    FrameSource m_frameSource;
    QSize m_canvas;
    bool m_active = false;
    QString m_outputPath;
    QString m_ffmpegPath;
    qint64 m_startOffsetMs = 0;
    MonotonicClock m_timeSource;
    qint64 m_clockOrigin = 0;
    PauseLedger m_pauses;
    qint64 m_firstFrameTime = -1;
    qint64 m_framesWritten = 0;
    HostClock m_pendingRecordingClock;
    HostClock m_recordingClock;
    qint64 m_measuredOffsetMs = -1;
    std::unique_ptr<dx::DxImageEncoder> m_gpuEncoder;
    bool m_gpuWriteFailureLogged = false;
    MirrorFrameProvider m_mirrorFrameProvider;
    QMetaObject::Connection m_earlyExitConnection;
    // The canvas lives as long as the recorder and is redrawn only when the
    // source hands over a different picture (QImage::cacheKey).
    QImage m_canvasImage;
    PictureFitter m_fitter;
    qint64 m_canvasPictureKey = -1;  // the picture the canvas shows, -1: none yet
    qint64 m_encodedPictureKey = -1; // the picture last handed to the in-process encoder
    // The texture-backed frame the canvas shows (compared, never used: the
    // pool recycles it, so its serial tells one use from the next).
    const media::MirrorFrame *m_canvasFrame = nullptr;
    std::uint64_t m_canvasFrameSerial = 0;
    int m_frameIntervalMs = 33;
    int m_watchdogTickMs = 500;
    int m_watchdogGiveUpMs = 30000;
};

} // namespace velmarinth::recording::sidecar
