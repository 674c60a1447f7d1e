// The take layers' entry points on the controller: each slot and accessor
// forwards to the owner (TakeLayers.h).

#include "app/controller/TakeLayers.h"
#include "app/controller/VelmarinthApp.h"

#include <QDir>

namespace velmarinth {

// Gives the rest of the controller one surface for the take layers while their state lives in the
// object behind m_layers. Simple accessors read or write the owner's fields directly; the slots
// and longer operations pass their arguments unchanged to the owner's method of the same name and
// return its result where there is one. No state is kept here, so a change in behaviour belongs in
// the owner. Every call dereferences m_layers without a check, so the owner must exist before the
// first call, including any signal delivered to these slots.
void VelmarinthApp::setPresenterViews(const PresenterViews &views)
{
    m_layers->m_presenterViews = views;
}

// Returned by value: editing the result changes nothing in the owner until it goes back through
// setPresenterViews().
PresenterViews VelmarinthApp::presenterViews() const
{
    return m_layers->m_presenterViews;
}

// Takes a callable rather than a device, so the output can be chosen when the function is run
// instead of being fixed at this call. The parameter is already a copy of its own, hence the move.
void VelmarinthApp::setMicTestOutput(std::function<QAudioDevice()> output)
{
    m_layers->m_micTestOutput = std::move(output);
}

bool VelmarinthApp::isPresenterMuted() const
{
    return m_layers->m_presenterMuted;
}

// Only stores the flag; this call itself starts or stops no audio.
void VelmarinthApp::setPresenterMuted(bool muted)
{
    m_layers->m_presenterMuted = muted;
}

bool VelmarinthApp::isPresenterPausedForViewer() const
{
    return m_layers->m_presenterPausedForViewer;
}

// Reads m_sidecarEndMs; the field and the accessor go by different names.
qint64 VelmarinthApp::webcamLayerEndMs() const
{
    return m_layers->m_sidecarEndMs;
}

int VelmarinthApp::micTestState() const
{
    return m_layers->m_micTestState;
}

bool VelmarinthApp::stripMicAvailable() const
{
    return m_layers->m_stripMicAvailable;
}

bool VelmarinthApp::isCameraBubbleStowed() const
{
    return m_layers->m_bubbleStowed;
}

// The owner keeps the exporter: callers borrow the pointer, must not delete it, and get null while
// none is held.
recording::VideoExporter *VelmarinthApp::smartCaptureExporter() const
{
    return m_layers->m_smartCaptureExporter.get();
}

QList<recording::CameraSegmentFile> VelmarinthApp::pendingCameraSegments(const QString &sessionDir) const
{
    // Entries are looked up by cleaned path, so "/takes/a/" and "/takes/b/../a" both find the key
    // "/takes/a". Code that fills the map has to clean its keys the same way or the lookup misses.
    // An unknown directory gives an empty list and adds no entry.
    return m_layers->m_pendingCameraSegments.value(QDir::cleanPath(sessionDir));
}

void VelmarinthApp::setWebcamSwitchOffMs(qint64 ms)
{
    m_layers->m_webcamSwitchOffMs = ms;
}

bool VelmarinthApp::isCameraBubbleFloating() const
{
    return m_layers->m_cameraBubbleFloating;
}

QList<quint64> VelmarinthApp::exceptedWindowIds() const
{
    return m_layers->m_exceptedWindowIds;
}

// Returns a reference into the owner, so callers edit the pending state in place; it must not be
// kept beyond the owner's lifetime.
VelmarinthApp::PendingCursorComposite &VelmarinthApp::pendingCursorComposite()
{
    return m_layers->m_pendingCursorComposite;
}

void VelmarinthApp::connectMicToRecorder()
{
    m_layers->connectMicToRecorder();
}

VelmarinthApp::CameraCompositeSnapshot VelmarinthApp::cameraCompositeSnapshot() const
{
    return m_layers->cameraCompositeSnapshot();
}

void VelmarinthApp::installCameraComposite()
{
    m_layers->installCameraComposite();
}

void VelmarinthApp::onPresenterClicked()
{
    m_layers->onPresenterClicked();
}

void VelmarinthApp::onPageChanged(MainWindow::Page page)
{
    m_layers->onPageChanged(page);
}

void VelmarinthApp::setPresenterTimings(const PresenterTimings &timings)
{
    m_layers->setPresenterTimings(timings);
}

void VelmarinthApp::setChosenCaptureDevices(const QByteArray &cameraId, const QByteArray &micId)
{
    m_layers->setChosenCaptureDevices(cameraId, micId);
}

QAudioSink *VelmarinthApp::micTestSink() const
{
    return m_layers->micTestSink();
}

void VelmarinthApp::onTestMicClicked()
{
    m_layers->onTestMicClicked();
}

void VelmarinthApp::finishMicTest()
{
    m_layers->finishMicTest();
}

void VelmarinthApp::playMicTestRecording()
{
    m_layers->playMicTestRecording();
}

void VelmarinthApp::onMicTestPlaybackStateChanged(QAudio::State state)
{
    m_layers->onMicTestPlaybackStateChanged(state);
}

QString VelmarinthApp::sidecarTempDir() const
{
    return m_layers->sidecarTempDir();
}

void VelmarinthApp::startIphoneSidecar(qlonglong offsetMs)
{
    m_layers->startIphoneSidecar(offsetMs);
}

void VelmarinthApp::sampleIphonePipGeometry()
{
    m_layers->sampleIphonePipGeometry();
}

void VelmarinthApp::stopIphoneSidecar(bool discard, const QString &sessionDir)
{
    m_layers->stopIphoneSidecar(discard, sessionDir);
}

void VelmarinthApp::foldIPhoneSidecarIntoSession(const QString &tmpPath, const QString &sessionDir)
{
    m_layers->foldIPhoneSidecarIntoSession(tmpPath, sessionDir);
}

// The owner's result is handed back, so the caller can tell whether it answered true or false.
bool VelmarinthApp::startDesktopCameraSegment(qlonglong offsetMs)
{
    return m_layers->startDesktopCameraSegment(offsetMs);
}

// wireTakes() connects the desktop controller's cameraToggleRequested signal here.
void VelmarinthApp::onDesktopRecordingCamera(bool on)
{
    m_layers->onDesktopRecordingCamera(on);
}

// Both outcomes are passed on: a call with ok false still reaches the owner.
void VelmarinthApp::onWebcamSidecarFinalized(const QString &tmpPath, bool ok)
{
    m_layers->onWebcamSidecarFinalized(tmpPath, ok);
}

void VelmarinthApp::foldReadyDesktopCameraSegments()
{
    m_layers->foldReadyDesktopCameraSegments();
}

void VelmarinthApp::foldWebcamSidecarIntoSession(const QString &tmpPath, const QString &sessionDir, double camSize, qlonglong endMs)
{
    m_layers->foldWebcamSidecarIntoSession(tmpPath, sessionDir, camSize, endMs);
}

void VelmarinthApp::exceptCameraBubbleIntoCapture()
{
    m_layers->exceptCameraBubbleIntoCapture();
}

void VelmarinthApp::promoteCameraBubbleToFloat(bool useDefaultPosition)
{
    m_layers->promoteCameraBubbleToFloat(useDefaultPosition);
}

void VelmarinthApp::restoreCameraBubbleToChild(bool keepRunning)
{
    m_layers->restoreCameraBubbleToChild(keepRunning);
}

void VelmarinthApp::applyIPhoneFocusRecordingChrome(bool on)
{
    m_layers->applyIPhoneFocusRecordingChrome(on);
}

void VelmarinthApp::reanchorCameraBubble()
{
    m_layers->reanchorCameraBubble();
}

// emitProject and extractSnapshots are neighbouring bools, so swapping them at a call site would
// still compile.
void VelmarinthApp::runSmartCapturePostProcess(const QString &dir, bool emitProject, bool extractSnapshots, int cursorStyle)
{
    m_layers->runSmartCapturePostProcess(dir, emitProject, extractSnapshots, cursorStyle);
}

void VelmarinthApp::onSmartCaptureKeyframesReady(QFutureWatcher<QJsonArray> *watcher, const QString &sessionDir)
{
    m_layers->onSmartCaptureKeyframesReady(watcher, sessionDir);
}

void VelmarinthApp::emitSmartProject(const QString &sessionDir)
{
    m_layers->emitSmartProject(sessionDir);
}

void VelmarinthApp::onPolishedVideoReady(const QString &path)
{
    m_layers->onPolishedVideoReady(path);
}

} // namespace velmarinth
