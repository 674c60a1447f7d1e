#pragma once
// Runs a desktop take from the user's choice to the saved file: a preset
// choice (or the source picker), the region or window selector, a 3-2-1
// countdown, the capture source, the recording strip, stop, and the wait
// without blocking until the source reports the file complete. It also lends
// its countdown and strip to the mirror take, whose recorder lives in the
// application controller: for that take it only relays the strip's controls.
//
// The take windows (picker, countdown, strip, pen overlay, selectors) are
// attached with setTakeWindows; each step skips a window that is missing:
// no countdown means the countdown is over at once, a region or window take
// without its selector warns and is cancelled, no strip and no chip. The
// windows are reached only through their typed interfaces
// (TakeWindowInterfaces.h), so any object with the window's interface serves
// (the test doubles do).
//
// The controller never writes the session files: its capture source does.
//
// Threads: everything, the file-ready callback and the interruption relay
// included, runs on the GUI thread. The only pool task is the encoder probe
// started by the constructor.

#include "recording/capture/DesktopCaptureSource.h"
#include "recording/capture/DesktopCaptureTypes.h"
#include "recording/capture/TakeWindowInterfaces.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>

class QTimer;

namespace velmarinth::recording {

class DesktopRecordingController : public QObject {
    Q_OBJECT
public:
    // The optional take windows, each reached through its interface in
    // TakeWindowInterfaces.h.
    struct TakeWindows {
        TakeSourcePickerInterface *picker = nullptr;
        TakeCountdownInterface *countdown = nullptr;
        TakeStripInterface *strip = nullptr;
        TakeAnnotationInterface *annotationOverlay = nullptr;
        TakeRegionSelectorInterface *regionSelector = nullptr;
        TakeWindowSelectorInterface *windowSelector = nullptr;
    };

    // Builds the source of a take for the modes 0..2 in place of the X11
    // source (tests). The source must be a QObject; parent becomes its parent.
    // `interrupted` relays a take that stopped itself (a full disk).
    using SourceFactory = std::function<DesktopCaptureSource *(CaptureMode mode, QObject *parent,
                                                               std::function<void(const QString &)> interrupted)>;

    // window: a widget inside the main window; toolbar: the floating
    // toolbar. Both may be null and may die later.
    DesktopRecordingController(QWidget *window, QWidget *toolbar, QObject *parent = nullptr);
    // Stops the source and waits for a save in progress.
    ~DesktopRecordingController() override;

    void setTakeWindows(const TakeWindows &windows);
    void setSourceFactory(SourceFactory factory);

    bool isRecording() const { return m_recording; }
    bool isCountingDown() const { return m_countingDown; }
    bool isFinishing() const { return m_finishing; }
    bool isPaused() const { return m_paused; }
    CaptureMode mode() const { return m_mode; }

    // Written by the application controller before a flow.
    void setCameraOn(bool on) { m_cameraOn = on; }
    bool cameraOn() const { return m_cameraOn; }
    void setSmartCapture(bool animate, bool snapshot)
    {
        m_smartAnimate = animate;
        m_smartSnapshot = snapshot;
    }
    // The cursor style the console chose for the take (-1: none given),
    // read with the other options when the capture source is built.
    void setCursorStyle(int style) { m_cursorStyle = style; }
    int cursorStyle() const { return m_cursorStyle; }
    bool stripCameraOnAtStop() const { return m_stripCameraOnAtStop; }

    // The iPhone joined the desktop take (stored for the application
    // controller, never read here).
    void setIPhoneConnected(bool connected) { m_iPhoneConnected = connected; }
    bool iPhoneConnected() const { return m_iPhoneConnected; }

    // The source's session folder of the current or last take.
    QString lastSessionDir() const;
    // For shutdown: when a stopped take is still being finished, waits for
    // it; recordingStopped is then not emitted.
    void waitForFinishing();

public slots:
    void beginScreenOnlyFlow();
    void beginPresetFlow(velmarinth::recording::CaptureMode mode, bool systemAudio, bool microphone);
    void cancelFlow();
    void requestStop();
    void runIPhoneCountdown();
    bool cancelIphoneCountdown();
    void setExceptedWindowIds(const QList<quint64> &ids);
    void refreshCaptureExceptions();
    bool captureGeometry(double &originXpts, double &originYpts, double &pxPerPt, int &videoW, int &videoH) const;
    bool providesRecordingTime() const;
    qint64 recordingTimeMs() const;
    void showIPhoneStrip(bool cameraOn);
    void hideIPhoneStrip();
    void setIPhoneStripPaused(bool paused);
    bool iPhoneStripActive() const { return m_iPhoneStripActive; }
    void setIPhoneStripMicAvailable(bool available);
    void setIPhoneStripMicLevel(float level);
    void setIPhoneStripMicOn(bool on);

signals:
    void recordingStarted(velmarinth::recording::CaptureMode mode);
    void captureBegan(velmarinth::recording::CaptureMode mode);
    void captureEnding();
    void recordingStopped();
    void recordingFinishing();
    void startRefusedWhileFinishing();
    void iPhoneCountdownFinished();
    void iPhoneCountdownCancelled();
    void recordingFailed(const QString &reason);
    void durationTick(int seconds);
    void desktopPauseChanged(bool paused);
    void stripControlUsed(const QString &feature);
    void cameraToggleRequested(bool on);
    void iPhoneStripStop();
    void iPhoneStripPause(bool paused);
    void iPhoneStripAnnotate(bool on);
    void iPhoneStripCamera(bool on);
    void iPhoneStripMic(bool on);
    // The take stopped itself (a full disk); the reason is for the user. The
    // take then ends as a normal stop.
    void recordingInterrupted(const QString &reason);

private slots:
    void onSourceChosen(velmarinth::recording::CaptureMode mode, bool systemAudio, bool microphone);
    void onRegionConfirmed(const QRect &globalRect);
    void onRegionCancelled();
    void onWindowConfirmed(quint64 windowId, const QRect &bounds);
    void onWindowCancelled();
    void onCountdownFinished();
    void onStripPause(bool paused);
    void onStripStop();
    void onStripAnnotate(bool on);
    void onStripCamera(bool on);
    void onStripMic(bool on);
    void onAnnotationExitRequested();
    void onStripTick(int seconds);
    void raiseStrip();
    void micChipPoll();

private:
    bool canStartTake();
    QWidget *topLevelWindow() const;
    void hideForSelection();
    void restoreUi();
    void beginRecedeAndCountdown();
    void startCapture();
    void stopCapture();
    void buildSourceForMode(CaptureMode mode);
    void destroySource();
    void onFileReady();
    void onSourceInterrupted(const QString &reason);
    void penOff();

    QPointer<QWidget> m_window;
    QPointer<QWidget> m_toolbar;
    // A take window: its interface while its object lives, else null.
    template<typename Interface>
    struct TakeWindow {
        QPointer<QObject> object;
        Interface *calls = nullptr;
        void set(Interface *window)
        {
            calls = window;
            object = window ? window->takeWindowObject() : nullptr;
        }
        Interface *get() const { return object ? calls : nullptr; }
        Interface *operator->() const { return get(); }
        explicit operator bool() const { return get() != nullptr; }
    };
    TakeWindow<TakeSourcePickerInterface> m_picker;
    TakeWindow<TakeCountdownInterface> m_countdown;
    TakeWindow<TakeStripInterface> m_strip;
    TakeWindow<TakeAnnotationInterface> m_annotationOverlay;
    TakeWindow<TakeRegionSelectorInterface> m_regionOverlay;
    TakeWindow<TakeWindowSelectorInterface> m_windowOverlay;
    DesktopCaptureSource *m_source = nullptr;
    SourceFactory m_sourceFactory;
    QTimer *m_micPollTimer = nullptr;
    bool m_finishing = false;
    QElapsedTimer m_stopClock;
    bool m_micLive = false;
    bool m_iPhoneConnected = false;
    bool m_recording = false;
    bool m_countingDown = false;
    bool m_iPhoneCountdown = false;
    QList<quint64> m_exceptedWindowIds;
    bool m_iPhoneStripActive = false;
    bool m_paused = false;
    bool m_cameraOn = false;
    bool m_stripCameraOnAtStop = false;
    bool m_smartAnimate = false;
    bool m_smartSnapshot = false;
    int m_cursorStyle = -1;
    bool m_systemAudio = true;
    bool m_microphone = true;
    CaptureMode m_mode = CaptureMode::FullDisplay;
    QRect m_region;
    quint64 m_windowId = 0;
    // Bumped with every new source, so a late relay of an old source's
    // interruption is not taken for the current take's.
    quint64 m_sourceGeneration = 0;
};

} // namespace velmarinth::recording
