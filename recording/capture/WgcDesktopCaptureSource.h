#pragma once
// The desktop capture source of a take on X11: the primary display, one
// window or a region of the desktop (any monitor), with the system sound,
// the microphone and pointer clicks, written into a take folder of its own
// under the sessions folder and finished in the background after stop.
//
// Picture: start() reads the first picture itself, so the take opens on the
// screen as it was when it started; then a capture thread reads the screen
// 50 times a second (62 times for a 60 fps take; MIT-SHM, else GetImage; a
// window through its Composite pixmap, so covered parts are right) with the
// pointer drawn in, and keeps the latest picture. A timer on the GUI thread
// turns those pictures into a steady 30 (or 60) frames per second for the
// video writer, at the picture's size or scaled down to fit 1920x1080: the
// video device's encoder and canvas (the "GPU path"), or, when that is
// unavailable or VELMARINTH_RECORD_CPU is set, the in-process CPU writer.
// Frame i lasts from i/fps s: a frame the encoder refuses while busy is
// written by the next ticks, so the frame times run evenly from 0. Both
// write fragmented MP4, so a killed program leaves a playable file that
// recoverInterruptedDesktopTakes finishes at the next start.
//
// Own windows: with setExtraLayers(true) the program's own visible windows
// (ownWindowSet(), less the excepted ids and the captured window) are masked
// out of the picture; without it they are recorded as they are.
//
// A full disk (a failed write, a failed sound track, or less free space on
// the take's disk than the reserve, checked once a second) stops the take
// as stop() does, keeps what was written and calls the interruption
// callback with the reason.
//
// Desktop capture is X11 only: in a Wayland session (or on another Qt
// platform) start() fails with a message saying so.
//
// Threads: every public call on the GUI thread; the pace and disk timers run
// there too. The capture thread owns its X connection and shares only the
// latest picture, its counter, the poster and the frame size under the
// frame mutex, and the masking lists under the same mutex. The frame sink is
// called on the capture thread. The sound tracks have threads of their own
// (WasapiCapture). stop() only asks the capture thread and the pointer
// reader to end and hands them, the writers and the tracks to a job on Qt's
// global thread pool (finalizeTake), which joins them first; pictures the
// capture thread still reads after stop() are turned away (the shared take
// serial). The finishing flag is atomic.

#include "recording/capture/DesktopCaptureSource.h"

#include <QObject>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>

namespace velmarinth::recording {

class WgcDesktopCaptureSource : public QObject, public DesktopCaptureSource {
    Q_OBJECT
public:
    explicit WgcDesktopCaptureSource(QObject *parent = nullptr);
    // Stops, then waits for a pending finalisation (the file-ready callback
    // is then not called).
    ~WgcDesktopCaptureSource() override;

    // Configuration, before start.
    void setCaptureMode(CaptureMode mode);
    void setRegion(const QRect &region); // logical desktop coordinates
    void setWindowId(quint64 windowId);  // an X11 client window id
    void setSessionsDir(const QString &dir); // empty: the default sessions folder
    void setCaptureSystemAudio(bool on);
    void setCaptureMicrophone(bool on);
    void setInputCapture(bool on);
    void setExtraLayers(bool on); // mask the program's own windows
    void setAnnotationProvider(AnnotationProvider provider);
    // Called on the GUI thread when the take stopped itself (a full disk),
    // with the reason for the user; the take was stopped as stop() does.
    void setInterruptionCallback(std::function<void(const QString &reason)> callback);
    // Free bytes the take's disk must keep; below that the take stops.
    void setDiskReserveBytes(qint64 bytes);
    void setFfmpegPath(const QString &path); // empty: AppPaths' ffmpeg
    // The video's rate (60, else 30) and, with fit, a picture larger than
    // 1920x1080 scaled down to fit it; the default is 30 at the picture's
    // own size.
    void setFrameRate(int fps);
    void setFitTo1080(bool fit);

    void setFrameSink(DesktopFrameSink sink) override;
    bool start() override;
    void stop() override;
    bool isRunning() const override;
    QSize frameSize() const override;
    void setExceptedWindowIds(const QList<quint64> &ids) override;
    void refreshCaptureExceptions() override;
    bool captureGeometry(double &originXpts, double &originYpts, double &pxPerPt, int &videoW,
                         int &videoH) const override;
    bool capturesMicrophone() const override;
    bool canStartMicrophoneLate() const override { return false; }
    void startMicrophoneLate() override {}
    bool microphoneFailed() const override { return false; }
    void setMicMuted(bool muted) override;
    float takeMicLevel() override;
    bool isFinalizing() const override;
    void setFileReadyCallback(std::function<void()> callback) override;
    void waitForFinalize() override;
    QString sessionDir() const override;
    QString startFailure() const override;
    void setPaused(bool paused) override;
    bool providesRecordingTime() const override;
    qint64 recordingTimeMs() const override;

    // What the last take wrote and how ("desktop_wgc_fulldisplay", ...).
    QString takeKind() const;
    QString outputPath() const;
    bool usesGpuPath() const;
    qint64 framesWritten() const;
    qint64 framesRepeated() const;
    // Own windows masked in the last picture.
    int maskedWindowCount() const;

    // Finishes desktop takes a killed program left (see DesktopTakeFinalizer).
    static QStringList recoverInterruptedTakes(const QString &sessionsRoot, const QString &ffmpegPath = QString(),
                                               const std::function<bool(const QString &)> &onlyFolders = {});

    // Test hooks. The take clock in 100-ns ticks (default CLOCK_MONOTONIC,
    // the sound tracks' clock); with the pace timer off, paceTickForTesting
    // runs one tick; the video device's encoder taking no frames while held
    // (a busy encoder; a hold can be let go after stop(), while the take
    // finishes); a fixed time limit for the audio mix.
    void setClockForTesting(std::function<qint64()> ticks);
    void setPaceTimerEnabledForTesting(bool enabled);
    void paceTickForTesting();
    void holdEncoderForTesting(bool hold);
    void setMuxTimeoutMsForTesting(int ms);

private:
    void onPaceTick();
    void encodeGpuTick(qint64 end, qint64 first);
    QImage cpuFrame();
    void paintAnnotations(QImage &frame);
    void refreshOwnWindowMasks();
    void checkDiskSpace();
    void interrupt(const QString &reason);
    void releaseHalfStarted();
    void onFinalizeFinished();
    void waitForPending(bool fromDestructor);

    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace velmarinth::recording
