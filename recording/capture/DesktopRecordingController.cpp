/*
 * Leads a desktop take from the choice of a source to the saved recording, between the take
 * windows and one DesktopCaptureSource. A chosen mode passes through a selector if it needs one,
 * then the countdown, then startCapture, which builds and starts a new source. stopCapture either
 * reports recordingStopped at once or leaves that to onFileReady when the source finishes in the
 * background. m_countingDown, m_recording and m_finishing mark the stage, and m_sourceGeneration
 * silences callbacks of replaced sources. The strip and countdown also serve mirror takes, whose
 * input is passed on as iPhone signals instead of reaching the source.
 */
#include "recording/capture/DesktopRecordingController.h"

#include "foundation/SettingsStore.h"
#include "recording/capture/DesktopTakeMath.h"
#include "recording/capture/StubDesktopCaptureSource.h"
#include "recording/capture/WgcDesktopCaptureSource.h"
#include "recording/dx/DxCaptureEncoder.h"
#include "foundation/ThreadHandOff.h"

#include <QLoggingCategory>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QVariant>

namespace velmarinth::recording {

Q_LOGGING_CATEGORY(lcDesktopRecording, "velmarinth.recording.desktop")

namespace {

// Uses the controller's tr because a free function has no translation context of its own.
QString micUnavailableTip()
{
    return DesktopRecordingController::tr(
        "Velmarinth couldn\u2019t open your microphone, so this recording has no voice. Check the input device "
        "in your system\u2019s Sound settings.");
}

} // namespace

DesktopRecordingController::DesktopRecordingController(QWidget *window, QWidget *toolbar, QObject *parent)
    : QObject(parent)
    , m_window(window)
    , m_toolbar(toolbar)
{
    // Lets signals such as recordingStarted and captureBegan carry the mode through queued
    // connections, which need a registered type.
    qRegisterMetaType<CaptureMode>("velmarinth::recording::CaptureMode");
    // Fills the encoder's once-per-process answer now, so the first take
    // does not wait for the probe.
    handoff::startJob([] { dx::DxCaptureEncoder::isAvailable(nullptr); });

    m_micPollTimer = new QTimer(this);
    m_micPollTimer->setInterval(100);
    connect(m_micPollTimer, &QTimer::timeout, this, &DesktopRecordingController::micChipPoll);

    // Gives m_source an object to call before the first take; buildSourceForMode deletes it when
    // it makes a real source.
    auto *stub = new StubDesktopCaptureSource(this);
    stub->setFrameSink({});
    m_source = stub;
}

DesktopRecordingController::~DesktopRecordingController()
{
    if (m_source) {
        m_source->stop();
        // Cleared before the wait so that a file-ready callback would find nothing to report and
        // no recordingStopped leaves a controller that is being destroyed.
        m_finishing = false;
        m_source->waitForFinalize();
    }
    m_source = nullptr; // dies as a child
    // The selectors are the only windows the controller deletes; the others
    // live until the process ends.
    delete m_regionOverlay.object.data();
    delete m_windowOverlay.object.data();
}

// A window that is not given is skipped here, and the flow checks for each window where it uses
// it: without a selector the flow is aborted, without a countdown the capture starts at once.
void DesktopRecordingController::setTakeWindows(const TakeWindows &windows)
{
    m_picker.set(windows.picker);
    m_countdown.set(windows.countdown);
    m_strip.set(windows.strip);
    m_annotationOverlay.set(windows.annotationOverlay);
    m_regionOverlay.set(windows.regionSelector);
    m_windowOverlay.set(windows.windowSelector);
    // Each window connects its own signals (a window given again keeps one
    // set: its earlier connections to this controller are dropped first).
    const auto relink = [this](QObject *window) {
        if (window)
            window->disconnect(this);
    };
    if (auto *picker = m_picker.get()) {
        relink(m_picker.object);
        picker->connectTakeSignals(this, {[this](CaptureMode mode, bool systemAudio,
                                                 bool microphone) { onSourceChosen(mode, systemAudio, microphone); },
                                          [this] { cancelFlow(); }});
    }
    if (auto *countdown = m_countdown.get()) {
        relink(m_countdown.object);
        countdown->connectTakeSignals(this, {[this] { onCountdownFinished(); }});
    }
    if (auto *strip = m_strip.get()) {
        relink(m_strip.object);
        strip->connectTakeSignals(this, {[this](bool paused) { onStripPause(paused); }, [this] { onStripStop(); },
                                         [this](bool on) { onStripAnnotate(on); },
                                         [this](bool on) { onStripCamera(on); }, [this](bool on) { onStripMic(on); },
                                         [this](int seconds) { onStripTick(seconds); }});
    }
    if (auto *pen = m_annotationOverlay.get()) {
        relink(m_annotationOverlay.object);
        pen->connectTakeSignals(this, {[this] { onAnnotationExitRequested(); }, [this] { raiseStrip(); }});
    }
    if (auto *region = m_regionOverlay.get()) {
        relink(m_regionOverlay.object);
        region->connectTakeSignals(this, {[this](const QRect &rect) { onRegionConfirmed(rect); },
                                          [this] { onRegionCancelled(); }});
    }
    if (auto *window = m_windowOverlay.get()) {
        relink(m_windowOverlay.object);
        window->connectTakeSignals(this, {[this](quint64 id, const QRect &bounds) { onWindowConfirmed(id, bounds); },
                                          [this] { onWindowCancelled(); }});
    }
}

// Takes the place of the X11 source for the three known modes. The region, window id, audio and
// format settings are applied to the X11 source only, so a factory has to configure its own
// source; excepted windows, the mute state, the frame sink and the file-ready callback are set for
// both.
void DesktopRecordingController::setSourceFactory(SourceFactory factory)
{
    m_sourceFactory = std::move(factory);
}

// Still answers after a stop, because the source is kept until the next take replaces it.
QString DesktopRecordingController::lastSessionDir() const
{
    return m_source ? m_source->sessionDir() : QString();
}

void DesktopRecordingController::waitForFinishing()
{
    if (!m_finishing)
        return;
    // Clearing the flag first makes onFileReady return early, so this path ends without
    // recordingStopped; the caller knows the file is finished when the call returns.
    m_finishing = false;
    qCInfo(lcDesktopRecording) << "Shutdown: waiting for the last desktop recording to finish saving.";
    if (m_source)
        m_source->waitForFinalize();
}

// A new take deletes the old source, and that deletion waits for its finalisation. Refusing here
// keeps the GUI thread from blocking on the save.
bool DesktopRecordingController::canStartTake()
{
    if (!m_finishing)
        return true;
    qCWarning(lcDesktopRecording).nospace()
        << "Desktop recording not started: the previous take is still being saved (" << m_stopClock.elapsed()
        << "ms so far).";
    emit startRefusedWhileFinishing();
    return false;
}

QWidget *DesktopRecordingController::topLevelWindow() const
{
    return m_window ? m_window->window() : nullptr;
}

// Opens the picker with the choices of an earlier flow cleared, so an old region or window id
// cannot reach the new take. The flow goes on in onSourceChosen when the picker reports a choice.
void DesktopRecordingController::beginScreenOnlyFlow()
{
    if (m_recording || !canStartTake() || !m_picker || !m_toolbar)
        return;
    m_cameraOn = false;
    m_region = QRect();
    if (m_regionOverlay)
        m_regionOverlay->reset();
    m_windowId = 0;
    if (m_windowOverlay)
        m_windowOverlay->reset();
    QWidget *anchor = m_toolbar;
    const auto buttons = m_toolbar->findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        // The button is found by the beginning of its accessible name. If that text changes, the
        // picker still opens, but above the toolbar as a whole.
        if (button->accessibleName().startsWith(QLatin1String("Start recording"))) {
            anchor = button;
            break;
        }
    }
    if (m_picker)
        m_picker->popUpAbove(anchor);
    qCInfo(lcDesktopRecording) << "Trimmed screen picker opened (Record screen instead)";
}

// Enters the flow with the choices already made and joins the picker's path at onSourceChosen.
// Unlike the picker flow it also refuses during a countdown, since it would otherwise change the
// mode and audio choices of the take about to start.
void DesktopRecordingController::beginPresetFlow(CaptureMode mode, bool systemAudio, bool microphone)
{
    if (m_recording || m_countingDown) {
        qCInfo(lcDesktopRecording) << "Preset flow ignored: flow already in progress" << "recording=" << m_recording
                                   << "countingDown=" << m_countingDown;
        return;
    }
    if (!canStartTake())
        return;
    m_cameraOn = false;
    m_region = QRect();
    if (m_regionOverlay)
        m_regionOverlay->reset();
    m_windowId = 0;
    if (m_windowOverlay)
        m_windowOverlay->reset();
    if (m_picker)
        m_picker->hidePicker();
    qCInfo(lcDesktopRecording).nospace() << "Preset flow (stage record bar): mode=" << int(mode)
                                         << " systemAudio=" << systemAudio << " microphone=" << microphone;
    onSourceChosen(mode, systemAudio, microphone);
}

// Stores the choices that buildSourceForMode reads after the countdown. Region and Window first
// need a selector, whose confirm handler continues to the countdown; the full display goes there
// directly.
void DesktopRecordingController::onSourceChosen(CaptureMode mode, bool systemAudio, bool microphone)
{
    m_mode = mode;
    m_systemAudio = systemAudio;
    m_microphone = microphone;
    switch (mode) {
    case CaptureMode::Region:
        m_region = QRect();
        qCInfo(lcDesktopRecording) << "Source chosen: Region -> hide UI + region selector";
        hideForSelection();
        if (m_regionOverlay) {
            m_regionOverlay->begin();
        } else {
            qCWarning(lcDesktopRecording) << "Region selector unavailable; aborting flow";
            // The window and toolbar were hidden just above, and cancelFlow does not show them
            // again.
            restoreUi();
            cancelFlow();
        }
        return;
    case CaptureMode::Window:
        m_windowId = 0;
        qCInfo(lcDesktopRecording) << "Source chosen: Window -> hide UI + window selector";
        hideForSelection();
        if (m_windowOverlay) {
            m_windowOverlay->begin();
        } else {
            qCWarning(lcDesktopRecording) << "Window selector unavailable; aborting flow";
            restoreUi();
            cancelFlow();
        }
        return;
    // Also reached by values outside the enum: a mode of 5 goes through the countdown and then
    // gets the stub source.
    default:
        qCInfo(lcDesktopRecording) << "Source chosen:" << int(mode) << "-> recede + countdown";
        beginRecedeAndCountdown();
        return;
    }
}

// Clears the program's own window off the desktop while the user selects. After a confirmed
// selection the window stays hidden as far as this class is concerned: stopCapture shows the
// toolbar only, and restoreUi runs on the cancel paths.
void DesktopRecordingController::hideForSelection()
{
    if (m_toolbar)
        m_toolbar->hide();
    if (QWidget *top = topLevelWindow())
        top->hide();
}

void DesktopRecordingController::restoreUi()
{
    if (QWidget *top = topLevelWindow()) {
        top->show();
        top->raise();
        top->activateWindow();
    }
    if (m_toolbar)
        m_toolbar->show();
}

void DesktopRecordingController::onRegionConfirmed(const QRect &globalRect)
{
    // Kept until buildSourceForMode hands it to the source.
    m_region = globalRect;
    qCInfo(lcDesktopRecording) << "Region locked:" << globalRect << "-> recede + countdown";
    beginRecedeAndCountdown();
}

void DesktopRecordingController::onRegionCancelled()
{
    qCInfo(lcDesktopRecording) << "Region selection cancelled -> restore UI + idle toolbar";
    m_region = QRect();
    restoreUi();
    cancelFlow();
}

// The bounds are not used; the source is given the window by its id alone.
void DesktopRecordingController::onWindowConfirmed(quint64 windowId, const QRect &)
{
    m_windowId = windowId;
    qCInfo(lcDesktopRecording) << "Window locked: id=" << windowId << "-> recede + countdown";
    beginRecedeAndCountdown();
}

void DesktopRecordingController::onWindowCancelled()
{
    qCInfo(lcDesktopRecording) << "Window selection cancelled -> restore UI + idle toolbar";
    m_windowId = 0;
    restoreUi();
    cancelFlow();
}

void DesktopRecordingController::beginRecedeAndCountdown()
{
    if (m_countingDown || m_recording)
        return;
    // Set before the signal below, so a slot that tries to start another countdown is turned away.
    m_countingDown = true;
    if (m_toolbar)
        m_toolbar->hide();
    // Announces the countdown, not the picture: captureBegan follows once the source really runs,
    // and a cancelled countdown ends without it.
    emit recordingStarted(m_mode);
    // Without a countdown window the countdown is over at once.
    if (m_countdown)
        m_countdown->start(3);
    else
        onCountdownFinished();
}

// Both kinds of take share one countdown window, and m_iPhoneCountdown tells whose countdown has
// ended. It is cleared before the signal so that a slot finds the countdown over.
void DesktopRecordingController::onCountdownFinished()
{
    if (m_iPhoneCountdown) {
        m_iPhoneCountdown = false;
        qCInfo(lcDesktopRecording) << "iPhone countdown finished";
        emit iPhoneCountdownFinished();
        return;
    }
    startCapture();
}

// Clears the strokes as well as the mode, since the source paints whatever strokes the overlay
// still holds into the frames and they would otherwise carry over into a later take.
void DesktopRecordingController::penOff()
{
    if (m_annotationOverlay)
        m_annotationOverlay->setActive(false);
    if (m_annotationOverlay)
        m_annotationOverlay->clearStrokes();
}

// Takes back everything a flow has set up before capture starts. It neither stops a source nor
// shows the hidden window, so callers that hid the window call restoreUi themselves.
void DesktopRecordingController::cancelFlow()
{
    m_countingDown = false;
    m_iPhoneCountdown = false;
    if (m_picker)
        m_picker->hidePicker();
    if (m_countdown)
        m_countdown->cancel();
    if (m_regionOverlay)
        m_regionOverlay->reset();
    m_region = QRect();
    if (m_windowOverlay)
        m_windowOverlay->reset();
    m_windowId = 0;
    penOff();
    qCInfo(lcDesktopRecording) << "Desktop recording flow cancelled";
}

// During the countdown there is no source for this take yet, so the flow is cancelled rather than
// stopped. When idle, stopCapture returns without doing anything.
void DesktopRecordingController::requestStop()
{
    if (m_countingDown) {
        cancelFlow();
        restoreUi();
        return;
    }
    stopCapture();
}

void DesktopRecordingController::destroySource()
{
    if (!m_source)
        return;
    DesktopCaptureSource *old = m_source;
    old->stop();
    // Cleared before the deletion, so a call that arrives while the source is being destroyed
    // finds no source instead of a half-destroyed one.
    m_source = nullptr;
    // A source is a QObject first (see DesktopCaptureSource); deleting it
    // waits for a finalisation it still runs.
    delete dynamic_cast<QObject *>(old);
}

// Replaces the source with a configured but not yet started one, and always leaves m_source set:
// the stub steps in for an unknown mode and for a factory that returns null.
void DesktopRecordingController::buildSourceForMode(CaptureMode mode)
{
    destroySource();
    // Each source's callbacks remember the number it was built with. If source 4 reports after
    // source 5 was built, 4 no longer equals m_sourceGeneration and the report is dropped.
    const quint64 generation = ++m_sourceGeneration;
    const auto interrupted = [this, generation](const QString &reason) {
        if (generation == m_sourceGeneration)
            onSourceInterrupted(reason);
    };
    const int modeValue = int(mode);
    DesktopCaptureSource *source = nullptr;
    if (modeValue >= 0 && modeValue <= 2) {
        if (m_sourceFactory) {
            source = m_sourceFactory(mode, this, interrupted);
        } else {
            auto *x11 = new WgcDesktopCaptureSource(this);
            x11->setCaptureMode(mode);
            x11->setSessionsDir(SettingsStore::instance().sessionsFolder());
            if (mode == CaptureMode::Region)
                x11->setRegion(m_region);
            else if (mode == CaptureMode::Window)
                x11->setWindowId(m_windowId);
            // Clicks and other input are needed by either smart option, the extra layers by the
            // animation alone.
            x11->setInputCapture(m_smartAnimate || m_smartSnapshot);
            x11->setExtraLayers(m_smartAnimate);
            x11->setInterruptionCallback(interrupted);
            x11->setCaptureSystemAudio(m_systemAudio);
            x11->setCaptureMicrophone(true);
            // The settings page's resolution and frame rate, as they stand
            // when this take starts.
            const QSettings settings;
            // Only the exact value "1080p" scales the picture down; a missing or different setting
            // records at native size.
            const bool fit1080 = settings.value(QStringLiteral("Recording/resolution")).toString() == QLatin1String("1080p");
            const int fps = desktoptake::takeFps(settings.value(QStringLiteral("Recording/frameRate"), 30).toInt());
            x11->setFitTo1080(fit1080);
            x11->setFrameRate(fps);
            qCInfo(lcDesktopRecording).nospace()
                << "Take format: " << (fit1080 ? "1080p" : "native") << " at " << fps << " fps";
            if (m_annotationOverlay) {
                // The provider holds its own copy of the handle and asks for the overlay at each
                // call. When the overlay is gone it returns a snapshot without strokes.
                const TakeWindow<TakeAnnotationInterface> overlay = m_annotationOverlay;
                x11->setAnnotationProvider([overlay] {
                    AnnotationSnapshot snapshot;
                    if (TakeAnnotationInterface *pen = overlay.get()) {
                        snapshot.strokes = pen->screenStrokes();
                        snapshot.color = pen->penColor();
                        snapshot.width = pen->penWidth();
                    }
                    return snapshot;
                });
            }
            source = x11;
        }
        if (source) {
            // Passed on here because setExceptedWindowIds only stores the list while no source is
            // running.
            source->setExceptedWindowIds(m_exceptedWindowIds);
            qCInfo(lcDesktopRecording).nospace()
                << "Smart capture: animate=" << m_smartAnimate << " snapshot=" << m_smartSnapshot
                << " layers=" << m_smartAnimate << " cursorStyle=" << m_cursorStyle
                << " exceptedWindows=" << m_exceptedWindowIds.size();
            // The microphone track is always opened; it records the voice when
            // the microphone was chosen or the camera bubble is on, and
            // silence otherwise.
            const bool micEnabled = m_microphone || m_cameraOn;
            // With the microphone not chosen but the camera on, micEnabled is true and the voice
            // is recorded; with both off the track stays silent until onStripMic unmutes it.
            source->setMicMuted(!micEnabled);
            qCInfo(lcDesktopRecording).nospace()
                << "Audio: systemAudio=" << m_systemAudio << " micRequested=" << m_microphone
                << " cameraOn=" << m_cameraOn << " micEnabled=" << micEnabled;
            source->setFrameSink({});
            qCInfo(lcDesktopRecording).nospace()
                << "Capture source: X11 desktop capture (" << captureModeName(mode) << ")";
        }
    }
    if (!source) {
        auto *stub = new StubDesktopCaptureSource(this);
        stub->setFrameSink({});
        source = stub;
        qCInfo(lcDesktopRecording).nospace() << "Capture source: stub (mode=" << modeValue << ")";
    }
    m_source = source;
    // Installed before start() so that the end of a finalisation cannot be missed.
    m_source->setFileReadyCallback([this, generation] {
        if (generation == m_sourceGeneration)
            onFileReady();
    });
}

void DesktopRecordingController::startCapture()
{
    m_countingDown = false;
    if (m_recording)
        return;
    // Set before the source is built and started, so a second call made in the meantime returns
    // above instead of replacing the source. A failed start takes it back.
    m_recording = true;
    m_paused = false;
    buildSourceForMode(m_mode);
    if (!m_source->start()) {
        qCWarning(lcDesktopRecording).nospace() << "Capture source failed to start (mode=" << int(m_mode) << ")";
        m_recording = false;
        // The source's own words when it knows why (a sessions folder it
        // cannot write), as the mirror take's box gives them.
        const QString why = m_source->startFailure();
        // Comes after startFailure() has been read, as it releases what the failed start left
        // behind.
        m_source->stop();
        // The toolbar stays hidden: the application controller answers the
        // failure.
        emit recordingFailed(why.isEmpty() ? tr("Velmarinth couldn\u2019t start screen capture. Make sure a display "
                                                "or window is available, then try recording again. If this keeps "
                                                "happening, restart Velmarinth.")
                                           : why);
        return;
    }
    if (m_strip)
        m_strip->startTake(m_cameraOn);
    if (m_strip) {
        // Counts as live when the microphone is already captured or can still be opened on demand.
        // The tip explains a missing microphone only to a user who asked for one.
        const bool live = m_source->capturesMicrophone() || m_source->canStartMicrophoneLate();
        if (m_strip)
            m_strip->setMicOn(m_microphone);
        const QString tip = (m_microphone && !live) ? micUnavailableTip() : QString();
        if (m_strip)
            m_strip->setMicAvailable(live, tip);
        m_micLive = live;
        // Also polls when the microphone was requested but is not live yet, so that micChipPoll
        // can notice if it becomes available during the take.
        if (live || m_microphone)
            m_micPollTimer->start();
        qCInfo(lcDesktopRecording).nospace() << "Mic chip: requested=" << m_microphone << " live=" << live;
    }
    emit captureBegan(m_mode);
    qCInfo(lcDesktopRecording).nospace() << "Desktop recording started, mode=" << int(m_mode)
                                         << " cameraInitiallyOn=" << m_cameraOn;
}

void DesktopRecordingController::stopCapture()
{
    if (!m_recording)
        return;
    // Cleared first, so a stop requested again from one of the slots or calls below returns at
    // once and the take ends only once.
    m_recording = false;
    m_paused = false;
    // On a normal stop the source is still running here, so a listener can still read
    // captureGeometry. recordingTimeMs already answers -1, because m_recording is false.
    emit captureEnding();
    // Read before endTake, while the strip still shows the state of this take.
    m_stripCameraOnAtStop = m_strip ? m_strip->cameraOn() : false;
    penOff();
    m_micPollTimer->stop();
    if (m_source)
        m_source->stop();
    if (m_strip)
        m_strip->endTake();
    if (m_toolbar)
        m_toolbar->show();
    // With a finalisation running, recordingStopped is held back until onFileReady and m_finishing
    // refuses new takes. A source with nothing left to finish falls through and reports the end
    // right away.
    if (m_source && m_source->isFinalizing()) {
        m_finishing = true;
        m_stopClock.start();
        qCInfo(lcDesktopRecording)
            << "Desktop recording stopped capturing; finishing the file in the background (recordingStopped "
               "follows), stripCameraOn="
            << m_stripCameraOnAtStop;
        emit recordingFinishing();
        return;
    }
    emit recordingStopped();
    qCInfo(lcDesktopRecording) << "Desktop recording stopped, stripCameraOn=" << m_stripCameraOnAtStop;
}

void DesktopRecordingController::onFileReady()
{
    // False after waitForFinishing or the destructor took over the wait, in which case nothing is
    // announced.
    if (!m_finishing)
        return;
    // Cleared before the signal, so a slot that starts the next take is not refused by
    // canStartTake.
    m_finishing = false;
    qCInfo(lcDesktopRecording) << "Desktop recording file ready" << m_stopClock.elapsed()
                               << "ms after stop -> recordingStopped (opening the editor)";
    emit recordingStopped();
}

void DesktopRecordingController::onSourceInterrupted(const QString &reason)
{
    qCWarning(lcDesktopRecording) << "Desktop take interrupted:" << reason;
    // Sent before the stop, so listeners know the reason by the time recordingFinishing or
    // recordingStopped arrives.
    emit recordingInterrupted(reason);
    // The source already stopped itself as stop() does; the take ends as a
    // normal stop, so its file is finished and opened like any other.
    stopCapture();
}

void DesktopRecordingController::setExceptedWindowIds(const QList<quint64> &ids)
{
    // Stored in any case; a source that is not running gets the list when buildSourceForMode makes
    // the next one.
    m_exceptedWindowIds = ids;
    if (m_source && m_source->isRunning())
        m_source->setExceptedWindowIds(ids);
}

void DesktopRecordingController::refreshCaptureExceptions()
{
    if (m_source && m_source->isRunning())
        m_source->refreshCaptureExceptions();
}

// When this returns false the outputs keep their old values, so the caller must check the result
// before using them.
bool DesktopRecordingController::captureGeometry(double &originXpts, double &originYpts, double &pxPerPt, int &videoW,
                                                 int &videoH) const
{
    return m_source && m_source->captureGeometry(originXpts, originYpts, pxPerPt, videoW, videoH);
}

bool DesktopRecordingController::providesRecordingTime() const
{
    return m_recording && m_source && m_source->providesRecordingTime();
}

// The source is kept after a take, so m_recording is checked to keep the time of an ended take
// from being reported as current.
qint64 DesktopRecordingController::recordingTimeMs() const
{
    return (m_recording && m_source) ? m_source->recordingTimeMs() : -1;
}

void DesktopRecordingController::onStripTick(int seconds)
{
    // The mirror recorder reports its own duration.
    if (!m_iPhoneStripActive)
        emit durationTick(seconds);
}

void DesktopRecordingController::raiseStrip()
{
    if (m_strip)
        m_strip->raiseStrip();
}

void DesktopRecordingController::onStripPause(bool paused)
{
    // Reported for both kinds of take, and only for pausing, not for resuming.
    if (paused)
        emit stripControlUsed(QStringLiteral("recording_pause"));
    if (m_iPhoneStripActive) {
        qCInfo(lcDesktopRecording) << (paused ? "iPhone strip: pause" : "iPhone strip: resume");
        emit iPhoneStripPause(paused);
        return;
    }
    // A repeated state is dropped, so the source and desktopPauseChanged see changes only.
    // startCapture resets m_paused, so each take begins unpaused.
    if (!m_recording || paused == m_paused)
        return;
    m_paused = paused;
    if (m_source)
        m_source->setPaused(paused);
    qCInfo(lcDesktopRecording) << (paused ? "Recording paused" : "Recording resumed")
                               << "(desktop take: screen, sound, clicks and layers)";
    emit desktopPauseChanged(paused);
}

void DesktopRecordingController::onStripStop()
{
    if (m_iPhoneStripActive) {
        qCInfo(lcDesktopRecording) << "iPhone strip: stop -> mirror recorder.";
        emit iPhoneStripStop();
        return;
    }
    stopCapture();
}

void DesktopRecordingController::onStripAnnotate(bool on)
{
    if (m_iPhoneStripActive) {
        qCInfo(lcDesktopRecording) << (on ? "iPhone strip: annotate ON" : "iPhone strip: annotate OFF");
        emit iPhoneStripAnnotate(on);
        return;
    }
    if (!m_annotationOverlay)
        return;
    if (on) {
        if (m_annotationOverlay)
            m_annotationOverlay->setActive(true);
        // Comes after the overlay is activated, so that the strip ends up above it and its buttons
        // stay within reach while drawing.
        raiseStrip();
    } else {
        penOff();
    }
    qCInfo(lcDesktopRecording) << (on ? "Annotate mode ON" : "Annotate mode OFF") << "(desktop recording)";
}

// The controller does not run the camera itself; it passes the wish on as a signal. The
// microphone's mute state does not follow the camera during a take.
void DesktopRecordingController::onStripCamera(bool on)
{
    emit stripControlUsed(QStringLiteral("recording_camera_toggle"));
    if (m_iPhoneStripActive) {
        qCInfo(lcDesktopRecording) << (on ? "iPhone strip: camera on" : "iPhone strip: camera off");
        emit iPhoneStripCamera(on);
        return;
    }
    qCInfo(lcDesktopRecording) << (on ? "Webcam toggled on" : "Webcam toggled off") << "(desktop recording)";
    emit cameraToggleRequested(on);
}

void DesktopRecordingController::onStripMic(bool on)
{
    if (!on)
        emit stripControlUsed(QStringLiteral("recording_mic_mute"));
    if (m_iPhoneStripActive) {
        qCInfo(lcDesktopRecording) << (on ? "iPhone strip: mic unmuted" : "iPhone strip: mic muted");
        emit iPhoneStripMic(on);
        return;
    }
    if (m_source) {
        // A microphone that is not open yet is opened before it is unmuted. Switching off only
        // mutes it, so switching on again needs no second opening.
        if (on && m_source->canStartMicrophoneLate() && !m_source->capturesMicrophone())
            m_source->startMicrophoneLate();
        m_source->setMicMuted(!on);
    }
    qCInfo(lcDesktopRecording) << (on ? "Microphone unmuted" : "Microphone muted") << "(desktop recording)";
}

// The exit came from the overlay, not the strip, so the strip's pen button has to be set back
// here.
void DesktopRecordingController::onAnnotationExitRequested()
{
    if (m_strip)
        m_strip->setPenOn(false);
    penOff();
    qCInfo(lcDesktopRecording) << "Annotate mode exited via Esc (desktop recording)";
}

// Runs every 100 ms during a desktop take and moves the strip's microphone chip between two
// states. While not live it waits for the source to report a captured microphone; while live it
// watches for a failed opening and otherwise shows the level. The timer goes on after a failure,
// so the chip can become live again.
void DesktopRecordingController::micChipPoll()
{
    if (!m_recording || m_iPhoneStripActive || !m_source || !m_strip)
        return;
    if (!m_micLive) {
        if (!m_source->capturesMicrophone())
            return;
        m_micLive = true;
        if (m_strip)
            m_strip->setMicAvailable(true, QString());
        qCInfo(lcDesktopRecording) << "Mic chip: microphone granted mid-take \u2014 live";
    } else if (m_source->microphoneFailed()) {
        m_micLive = false;
        if (m_strip)
            m_strip->setMicAvailable(false, micUnavailableTip());
        qCWarning(lcDesktopRecording) << "Mic chip: on-demand microphone failed to open";
        return;
    }
    // Reading the level also resets it in the source, so each poll shows the loudest moment since
    // the previous one. A second reader would take peaks away from the chip.
    if (m_strip)
        m_strip->setMicLevel(m_source->takeMicLevel());
}

// Borrows the countdown window for a mirror take. m_countingDown stays false and no source is
// built; the end is reported as iPhoneCountdownFinished, at once when there is no countdown
// window.
void DesktopRecordingController::runIPhoneCountdown()
{
    if (m_countingDown || m_recording || m_iPhoneCountdown) {
        qCInfo(lcDesktopRecording).nospace()
            << "runIPhoneCountdown ignored: a flow is already in progress (countingDown=" << m_countingDown
            << " recording=" << m_recording << " iPhoneCountdown=" << m_iPhoneCountdown << ")";
        return;
    }
    m_iPhoneCountdown = true;
    if (m_toolbar)
        m_toolbar->hide();
    if (m_countdown) {
        m_countdown->start(3);
    } else {
        m_iPhoneCountdown = false;
        emit iPhoneCountdownFinished();
    }
}

// The result tells the caller whether there was a mirror countdown to cancel. Unlike cancelFlow it
// leaves the picker, the selectors and the pen alone, and it does not show the toolbar that
// runIPhoneCountdown hid.
bool DesktopRecordingController::cancelIphoneCountdown()
{
    if (!m_iPhoneCountdown)
        return false;
    m_iPhoneCountdown = false;
    if (m_countdown)
        m_countdown->cancel();
    qCInfo(lcDesktopRecording) << "iPhone countdown CANCELLED by the user -> no take.";
    emit iPhoneCountdownCancelled();
    return true;
}

void DesktopRecordingController::showIPhoneStrip(bool cameraOn)
{
    if (!m_strip) {
        qCWarning(lcDesktopRecording) << "showIPhoneStrip: no strip_ (shouldn't happen).";
        return;
    }
    // Set before the strip starts, so anything the strip signals from then on goes to the mirror
    // recorder and not to the desktop source.
    m_iPhoneStripActive = true;
    if (m_strip)
        m_strip->startTake(cameraOn);
    if (m_strip)
        m_strip->moveToTopCentre();
    if (m_strip)
        m_strip->raiseStrip();
    qCInfo(lcDesktopRecording) << "iPhone strip: shown (mirror take), cameraOn=" << cameraOn;
}

void DesktopRecordingController::hideIPhoneStrip()
{
    if (!m_iPhoneStripActive)
        return;
    if (m_strip)
        m_strip->endTake();
    // Cleared after endTake, so signals the strip sends while ending still count as the mirror
    // take's.
    m_iPhoneStripActive = false;
    qCInfo(lcDesktopRecording) << "iPhone strip: hidden (mirror take ended).";
}

// Like the other mirror setters below, does nothing unless the mirror strip is active, so a late
// call from the mirror side cannot change the strip of a desktop take.
void DesktopRecordingController::setIPhoneStripPaused(bool paused)
{
    if (m_iPhoneStripActive)
        if (m_strip)
            m_strip->setPaused(paused);
}

void DesktopRecordingController::setIPhoneStripMicAvailable(bool available)
{
    if (m_iPhoneStripActive)
        if (m_strip)
            m_strip->setMicAvailable(available, tr("This recording isn\u2019t using your microphone. Turn on the camera bubble to "
                                     "record your voice."));
}

// The mirror take has to supply its own level, because micChipPoll returns early while the mirror
// strip is active.
void DesktopRecordingController::setIPhoneStripMicLevel(float level)
{
    if (m_iPhoneStripActive)
        if (m_strip)
            m_strip->setMicLevel(level);
}

void DesktopRecordingController::setIPhoneStripMicOn(bool on)
{
    if (m_iPhoneStripActive)
        if (m_strip)
            m_strip->setMicOn(on);
}

} // namespace velmarinth::recording
