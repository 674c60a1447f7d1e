#pragma once
// Take layers: what a take adds beside the picture. The presenter (the
// microphone into the mirror take, the microphone test, the console's and
// the strip's switches, the camera composite), the sidecar recordings (the
// iPhone and webcam layers of a desktop take, the camera segments, the camera
// bubble floating over the desktop and its place on the video), the Focus
// chrome of an iPhone take (the bubble stowed in the live picture, the
// strip) and smart capture (a take's project, the composites of the
// polished file, the post-processing). The application controller owns it,
// creates it before it wires the presenter and keeps its public slots as
// thin entry points that forward here; the devices and windows it drives
// (camera bubble, microphone, recorders, sidecar recorders, take windows)
// stay the controller's and are reached through it.
//
// Owns: the chosen capture devices, the presenter's mute and viewer pause,
// the microphone test (its run, samples, playback sink and device), the
// strip's microphone state, the stowed bubble's saved place, the camera
// ledger and the pending camera segments, the parked iPhone recordings, the
// excepted windows, the geometry sampling timer, the smart-capture bake
// exporter, the projects already written and the pending cursor composite.
//
// Threads: a QObject of the GUI thread; every member runs there. The
// recorders' and the exporter's signals arrive there; its pool jobs (the
// smart-capture post-processing, the folding of sidecar files) report back
// through a guarded pointer to this object or to the controller.

#include "app/controller/VelmarinthApp.h"

#include <QAudio>
#include <QAudioDevice>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

class QAudioSink;
class QBuffer;
class QTimer;

namespace velmarinth {

class TakeLayers : public QObject {
    // The controller's accessors read and set this object's state.
    friend class VelmarinthApp;

public:
    using CameraCompositeSnapshot = VelmarinthApp::CameraCompositeSnapshot;
    using PendingCursorComposite = VelmarinthApp::PendingCursorComposite;
    using MicTestPlayback = VelmarinthApp::MicTestPlayback;
    using PresenterTimings = VelmarinthApp::PresenterTimings;

    // A child of the controller (so its jobs' watchers are the
    // controller's descendants), released by it as an owned member.
    explicit TakeLayers(VelmarinthApp &app);
    ~TakeLayers() override;

    // ---- Presenter mode: the microphone into the take, the microphone test, the console and strip switches (TakeLayers_presenter.cpp)
    void connectMicToRecorder();
    void presenterTakeStarted();
    void presenterTakeStopped(const QString &folder, bool emitProject);
    void startMirrorWebcamLayer(bool midTake);
    void stopMirrorWebcamLayer(const QString &folder, qint64 endMs, bool atTakeStop);
    CameraCompositeSnapshot cameraCompositeSnapshot() const;
    void installCameraComposite();
    void onPresenterClicked();
    void wirePresenter();
    void wirePresenterStrip();
    void onPageChanged(velmarinth::MainWindow::Page page);
    void setPresenterTimings(const PresenterTimings &timings);
    void setChosenCaptureDevices(const QByteArray &cameraId, const QByteArray &micId);
    QAudioSink *micTestSink() const;
    void onTestMicClicked();
    void finishMicTest();
    void restartPresenterMicAfterTest();
    void playMicTestRecording();
    void onMicTestPlaybackStateChanged(QAudio::State state);
    void releaseMicTestPlayback(QAudioSink *sink, QBuffer *buffer);

    // ---- Sidecar layers of a take: the iPhone and webcam recordings, the camera segments, the camera bubble floating over the desktop (TakeLayers_sidecars.cpp)
    void constructSidecars();
    QString sidecarTempDir() const;
    qint64 sidecarHostClockMs() const;
    void startIphoneSidecar(qlonglong offsetMs);
    void sampleIphonePipGeometry();
    void stopIphoneSidecar(bool discard, const QString &sessionDir);
    void foldParkedIphoneSidecars(const QString &sessionDir);
    void foldIPhoneSidecarIntoSession(const QString &tmpPath, const QString &sessionDir);
    bool startDesktopCameraSegment(qlonglong offsetMs);
    void onDesktopRecordingCamera(bool on);
    void onWebcamSidecarFinalized(const QString &tmpPath, bool ok = true);
    void foldReadyDesktopCameraSegments();
    void foldWebcamSidecarIntoSession(const QString &tmpPath, const QString &sessionDir, double camSize, qlonglong endMs = 0);
    void exceptCameraBubbleIntoCapture();
    void promoteCameraBubbleToFloat(bool useDefaultPosition);
    void restoreCameraBubbleToChild(bool keepRunning);
    void sidecarsOnTakeStarted();
    void sidecarsOnCaptureBegan();
    void sidecarsOnCaptureEnding();
    void sidecarsOnTakeStopped(const QString &sessionDir, qint64 takeDurationMs);
    void sidecarsOnTakeFailed();
    void sidecarsOnPauseChanged(bool paused);
    void sidecarsOnShutdown();

    // ---- The camera bubble and the strip in an iPhone take in Focus Mode (TakeLayers_focuschrome.cpp)
    QRect liveRectForCameraBubble() const;
    CameraBubbleStow stowCameraBubbleIn(const QRect &picture);
    void applyIPhoneFocusRecordingChrome(bool on);
    void reanchorCameraBubble();
    void wireFocusChrome();

    // ---- Smart capture: the project, the composites, the post-processing (TakeLayers_smartcapture.cpp)
    void runSmartCapturePostProcess(const QString &dir, bool emitProject, bool extractSnapshots, int cursorStyle);
    void onSmartCaptureKeyframesReady(QFutureWatcher<QJsonArray> *watcher, const QString &sessionDir);
    void emitSmartProject(const QString &sessionDir);
    void refreshAfterComposite(const QString &sessionDir);
    void onPolishedVideoReady(const QString &path);
    void startCursorStage(const QString &sessionDir, bool wanted, const PendingCursorComposite &record);

private:
    VelmarinthApp &m_app;

    // Presenter mode.
    QByteArray m_chosenCameraId;
    QByteArray m_chosenMicId;
    bool m_presenterMuted = false;
    bool m_presenterPausedForViewer = false;
    PresenterViews m_presenterViews;
    qint64 m_sidecarEndMs = 0;
    bool m_stripMicAvailable = false;
    bool m_stripMicReported = false;
    // The microphone test: its state (0 idle, 1 recording, 2 playing back),
    // each run's number (a limit timer of an earlier run finds a different
    // number and does nothing), what it recorded and how it is played back.
    QList<QMetaObject::Connection> m_micTestConnections;
    QPointer<QBuffer> m_micTestDevice;
    std::function<QAudioDevice()> m_micTestOutput;
    int m_micTestRate = 44100;
    int m_micTestRun = 0;
    QByteArray m_micTestSamples;
    QPointer<QAudioSink> m_micTestSink;
    int m_micTestState = 0;

    // Focus chrome: the stowed bubble's earlier place, and the guards that
    // keep the bubble's own signals from calling back in.
    int m_bubbleSavedDiameter = 0;
    QPoint m_bubbleSavedPosition;
    bool m_bubbleStowed = false;
    bool m_focusChromeRunning = false;
    bool m_reanchorRunning = false;
    bool m_stripMicOff = false;

    // Sidecar layers and smart capture. One iPhone recording of the take is
    // parked until the take's folder is known and its file finished.
    struct ParkedIphone {
        QString path;
        bool finalized = false;
        bool ok = false;
    };
    bool m_cameraBaked = false;
    bool m_cameraBubbleFloating = false;
    recording::DesktopCameraSegments m_cameraLedger;
    QSet<QString> m_emittedProjects;
    QList<quint64> m_exceptedWindowIds;
    QTimer *m_geometryTimer = nullptr;
    QString m_iphoneFoldDir; // the saved take the parked recordings go to
    int m_iphoneRecordings = 0;
    QString m_lastPolishedPath;
    QList<ParkedIphone> m_parkedIphone;
    QHash<QString, QList<recording::CameraSegmentFile>> m_pendingCameraSegments;
    PendingCursorComposite m_pendingCursorComposite;
    QByteArray m_selectedCamera;
    std::unique_ptr<recording::VideoExporter> m_smartCaptureExporter;
    qint64 m_webcamSwitchOffMs = 0;
};

} // namespace velmarinth
