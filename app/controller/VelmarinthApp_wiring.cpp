// Every connection between the components and the controller, made once by
// init in a fixed order. A connection to a component that does not exist is
// skipped; several connections on one signal run in the order made here.

#include "app/controller/VelmarinthApp.h"
#include "app/controller/TakeLayers.h"

#include "airplay/AirPlayDiscovery.h"
#include "airplay/AirPlayServer.h"
#include "airplay/NtpTimingServer.h"
#include "app/controller/ControllerLog_p.h"
#include "media/MirrorVideoChain.h"
#include "media/AudioDecoder.h"
#include "media/AudioPlayer.h"
#include "media/AudioReceiver.h"
#include "media/VideoDecoder.h"
#include "media/VideoReceiver.h"
#include "recording/archive/SceneDetector.h"
#include "gui/RegionSelectOverlay.h"
#include "gui/WindowSelectOverlay.h"
#include "recording/capture/DesktopRecordingController.h"
#include "recording/capture/SessionRecorder.h"
#include "recording/archive/SnapshotTracker.h"
#include "recording/capture/ClickTracker.h"
#include "gui/OverlayWidget.h"
#include "media/VideoWidget.h"

#include <QColor>
#include <algorithm>
#include <QMetaType>
#include <QTimer>

namespace velmarinth {

namespace {
// At or below this overlay zoom the live view shows the whole picture.
constexpr float kLiveZoomThreshold = 1.05f;
} // namespace

void VelmarinthApp::wireSignals()
{
    qCInfo(lcApp) << "Wiring signal/slot connections...";

    // The decoder's frames: emitted on "video-decode", consumed on the GUI
    // thread. Every frame reaches its consumers from mirrorFrameReady.
    qRegisterMetaType<media::MirrorFramePtr>("velmarinth::media::MirrorFramePtr");
    if (m_videoDecoder)
        connect(m_videoDecoder.get(), &media::VideoDecoder::mirrorFrameReady, this, &VelmarinthApp::onMirrorFrameReady,
                Qt::QueuedConnection);

    // The stream receiver: the producer runs on the receiver's own thread.
    if (m_videoReceiver) {
        m_nalConnection = connect(m_videoReceiver.get(), &media::VideoReceiver::nalDataReady, this,
                                  &VelmarinthApp::onNalDataReady, Qt::DirectConnection);
    }
    startVideoDecodeThread();
    if (m_videoReceiver)
        connect(m_videoReceiver.get(), &media::VideoReceiver::resolutionChanged, this,
                &VelmarinthApp::onResolutionChanged);

    // The audio chain: "audio-process" → "AudioDecodeThread" → GUI thread.
    AudioDecoder *chainDecoder = audioDecoder();
    if (m_audioReceiver && chainDecoder) {
        AudioDecoder *decoder = chainDecoder;
        connect(m_audioReceiver.get(), &AudioReceiver::audioFrameReceived, decoder,
                [decoder](const QByteArray &frame, uint32_t) { decoder->decode(frame); });
    }
    if (chainDecoder)
        connect(chainDecoder, &AudioDecoder::audioDecoded, this, &VelmarinthApp::onAudioDecoded);
    if (m_audioReceiver)
        connect(m_audioReceiver.get(), &AudioReceiver::receiverError, this,
                [](const QString &message) { qCWarning(lcApp).noquote() << "[Audio][Receiver]" << message; });
    if (chainDecoder)
        connect(chainDecoder, &AudioDecoder::decoderError, this,
                [](const QString &message) { qCWarning(lcApp).noquote() << "[Audio][Decoder]" << message; });
    if (AudioPlayer *player = audioPlayer()) {
        connect(player, &AudioPlayer::playbackError, this,
                [](const QString &message) { qCWarning(lcApp).noquote() << "[Audio][Player]" << message; });
        connect(player, &AudioPlayer::underrunDetected, this,
                [] { qCWarning(lcApp) << "[Audio][Player] underrun"; });
    }
    if (m_server)
        connect(m_server.get(), &AirPlayServer::airplayVolumeChanged, this, [this](float linearGain) {
            if (AudioPlayer *player = audioPlayer())
                player->setVolume(linearGain);
            qCInfo(lcApp) << "[Audio] AirPlay volume applied:" << linearGain << "(linear)";
        });

    // The control server (GUI thread: every handler runs inside the request).
    if (AirPlayServer *server = m_server.get()) {
        connect(server, &AirPlayServer::clientConnecting, this, &VelmarinthApp::onClientConnecting);
        connect(server, &AirPlayServer::clientConnected, this, &VelmarinthApp::onClientConnected);
        connect(server, &AirPlayServer::pairingRefused, this, &VelmarinthApp::onPairingRefused);
        connect(server, &AirPlayServer::teardown, this, &VelmarinthApp::onTeardown);
        connect(server, &AirPlayServer::recordStarted, this, &VelmarinthApp::onRecordStarted);
        connect(server, &AirPlayServer::selectiveTeardown, this, &VelmarinthApp::onSelectiveTeardown);
        connect(server, &AirPlayServer::videoKeysReady, this, &VelmarinthApp::onVideoKeysReady);
        connect(server, &AirPlayServer::audioKeysReady, this, &VelmarinthApp::onAudioKeysReady);
        connect(server, &AirPlayServer::audioStreamReady, this, &VelmarinthApp::onAudioStreamReady);
        connect(server, &AirPlayServer::pinDisplayRequested, this, &VelmarinthApp::onPinDisplayRequested);
        connect(server, &AirPlayServer::pinDismissRequested, this, &VelmarinthApp::onPinDismissRequested);
        connect(server, &AirPlayServer::clientTimingReady, this, &VelmarinthApp::onClientTimingReady);
    }

    // The timing server emits on its worker thread.
    if (m_timingServer)
        connect(m_timingServer.get(), &NtpTimingServer::syncEstablished, this, &VelmarinthApp::onNtpSyncEstablished);

    // The live overlay's tool, zoom and place, then its frame actions and
    // marks (its captures were connected when it was given to the
    // controller).
    wireLiveView();
    wireLiveOverlayActions();

    // The take's snapshots reach the sidebar's feed.
    if (m_snapshotTracker)
        connect(m_snapshotTracker.get(), &recording::SnapshotTracker::snapshotCaptured, this,
                &VelmarinthApp::onSnapshotCaptured);
    // The live picture's scene changes, and the screenshot buttons and menu.
    if (m_sceneDetector)
        connect(m_sceneDetector.get(), &recording::SceneDetector::sceneChanged, this, &VelmarinthApp::onSceneChanged);
    if (m_floatingToolbar)
        connect(m_floatingToolbar, &FloatingToolbar::screenshotClicked, this, &VelmarinthApp::onScreenshotClicked);
    if (m_mainWindow)
        connect(m_mainWindow.get(), &MainWindow::screenshotRequested, this, &VelmarinthApp::takeScreenshot);
    wireMainWindowCommands();

    // The sign-in page and the modal.
    wireAccount();

    wireTakes();
    wireSidebar();
    wireConsole();
    wireSessionsDrawer();

    // The feed starts on the live session's recap.
    bindSidebarToRecap(m_liveRecap.get());

    qCInfo(lcApp) << "Signal wiring complete.";

    // The AI service's answers, balances and errors.
    wireAiService();
}

void VelmarinthApp::wireTakes()
{
    using recording::DesktopRecordingController;
    using recording::SessionRecorder;

    // The mirror take recorder.
    if (SessionRecorder *recorder = m_sessionRecorder.get()) {
        connect(recorder, &SessionRecorder::recordingStarted, this, &VelmarinthApp::onRecordingStarted);
        connect(recorder, &SessionRecorder::recordingStopped, this, &VelmarinthApp::onRecordingStopped);
        connect(recorder, &SessionRecorder::sessionMetadataReady, this, &VelmarinthApp::onSessionMetadataReady);
        connect(recorder, &SessionRecorder::recordingPaused, this, &VelmarinthApp::onMirrorRecordingPaused);
        connect(recorder, &SessionRecorder::recordingResumed, this, &VelmarinthApp::onMirrorRecordingResumed);
        connect(recorder, &SessionRecorder::durationUpdated, this, &VelmarinthApp::onDurationUpdated);
        connect(recorder, &SessionRecorder::recordingInterrupted, this, &VelmarinthApp::onTakeInterrupted);
        connect(recorder, &SessionRecorder::recordingFailedToStart, this, &VelmarinthApp::onTakeStartFailed);
        connect(recorder, &SessionRecorder::recordingFinishing, this, [this] {
            QTimer::singleShot(400, this, [this] {
                if (m_sessionRecorder && m_sessionRecorder->isFinishing())
                    showRecordingFinishingCard();
            });
        });
        connect(recorder, &SessionRecorder::recordingStopped, this, &VelmarinthApp::closeRecordingFinishingCard);
    }

    // The iPhone picture over the desktop, a window of its own. It carries
    // the controller as event filter: the iPhone layer of a desktop take
    // samples the bubble's moves and resizes there once that layer exists.
    m_iPhoneBubble = std::make_unique<IPhonePipBubble>();
    m_iPhoneBubble->installEventFilter(this);

    // The desktop-recording controller, only with a floating toolbar (its
    // flows start from it and come back to it).
    if (!m_floatingToolbar)
        return;
    QWidget *content = m_mainWindow ? m_mainWindow->contentArea : nullptr;
    m_desktopRecording = std::make_unique<DesktopRecordingController>(content, m_floatingToolbar.data());
    DesktopRecordingController *desktop = m_desktopRecording.get();

    // Its windows: made once, reused by every take. All but the picker float
    // over the desktop without a parent, so they stay while the main window
    // is hidden.
    m_countdownOverlay = std::make_unique<CountdownOverlay>();
    m_recordingStrip = std::make_unique<RecordingStrip>();
    m_annotationOverlay = std::make_unique<DesktopAnnotationOverlay>();
    if (m_mainWindow)
        m_sourcePicker = new SourcePickerPopover(m_mainWindow.get(), true);
    DesktopRecordingController::TakeWindows windows;
    windows.picker = m_sourcePicker.data();
    windows.countdown = m_countdownOverlay.get();
    windows.strip = m_recordingStrip.get();
    windows.annotationOverlay = m_annotationOverlay.get();
    windows.regionSelector = new RegionSelectOverlay;
    windows.windowSelector = new WindowSelectOverlay;
    desktop->setTakeWindows(windows);

    // The record button: the phone's take while a phone is connected, else
    // the screen picker.
    connect(m_floatingToolbar, &FloatingToolbar::recordClicked, this, [this] {
        const bool connected = m_desktopRecording && m_desktopRecording->iPhoneConnected();
        qCInfo(lcRecFlow) << "recordClicked (floating toolbar): iPhoneConnected=" << connected;
        if (connected) {
            startOrStopIphoneRecording();
            return;
        }
        qCInfo(lcRecFlow) << "No iPhone connected -> trimmed screen picker.";
        if (m_desktopRecording)
            m_desktopRecording->beginScreenOnlyFlow();
    });
    connect(desktop, &DesktopRecordingController::iPhoneCountdownCancelled, this, [this] {
        qCInfo(lcRecFlow) << "iPhone countdown cancelled -> restoring toolbar, no take.";
        if (m_floatingToolbar)
            m_floatingToolbar->show();
    });
    connect(desktop, &DesktopRecordingController::iPhoneCountdownFinished, this, [this] {
        qCInfo(lcRecFlow)
            << "iPhoneCountdownFinished -> starting mirror recorder (T0/sidecars align here, in onRecordingStarted).";
        // The countdown hid the toolbar, and its fade-in when the take
        // starts only changes the opacity: the widget itself must come back,
        // or the take's pause, stop and time are nowhere on screen (and after
        // a failed start the record button is gone).
        if (m_floatingToolbar)
            m_floatingToolbar->show();
        onRecordClicked();
    });
    connect(desktop, &DesktopRecordingController::iPhoneStripStop, this, [this] {
        qCInfo(lcRecFlow) << "iPhoneStripStop -> stop mirror take.";
        onStopClicked();
    });
    connect(desktop, &DesktopRecordingController::iPhoneStripPause, this, [this](bool) {
        qCInfo(lcRecFlow) << "iPhoneStripPause -> onPauseClicked.";
        onPauseClicked();
    });
    // The strip's pen draws on the live overlay; the tool changes after the
    // strip's click is over, so the overlay does not take that click.
    connect(desktop, &DesktopRecordingController::iPhoneStripAnnotate, this, [this](bool on) {
        qCInfo(lcRecFlow) << "iPhoneStripAnnotate on=" << on << "-> deferring setToolMode off the strip click event.";
        if (!m_liveOverlayWidget)
            return;
        QTimer::singleShot(0, this, [this, on] {
            qCInfo(lcApp) << "iPhoneStripAnnotate: setToolMode begin.";
            if (m_liveOverlayWidget)
                m_liveOverlayWidget->setToolMode(on ? QStringLiteral("annotate") : QString());
            qCInfo(lcApp) << "iPhoneStripAnnotate: setToolMode done.";
        });
    });
    // The strip's camera and microphone chips, and the microphone's level.
    m_layers->wirePresenterStrip();
    connect(m_floatingToolbar, &FloatingToolbar::recordScreenInsteadClicked, desktop,
            &DesktopRecordingController::beginScreenOnlyFlow);
    connect(desktop, &DesktopRecordingController::recordingStarted, this, &VelmarinthApp::onDesktopRecordingStarted);
    connect(desktop, &DesktopRecordingController::recordingFailed, this, &VelmarinthApp::onDesktopRecordingFailed);
    connect(desktop, &DesktopRecordingController::recordingFinishing, this, [this] {
        restoreMainWindowAfterDesktopTake();
        // A save that takes a moment gets the "Finishing your recording…"
        // card; a quick one never shows it.
        QTimer::singleShot(400, this, [this] {
            if (m_desktopRecording && m_desktopRecording->isFinishing())
                showRecordingFinishingCard();
        });
    });
    connect(desktop, &DesktopRecordingController::startRefusedWhileFinishing, this,
            &VelmarinthApp::showRecordingFinishingCard);
    connect(desktop, &DesktopRecordingController::recordingStopped, this,
            &VelmarinthApp::closeRecordingFinishingCard);
    connect(desktop, &DesktopRecordingController::recordingStopped, this, &VelmarinthApp::onDesktopRecordingStopped);
    connect(desktop, &DesktopRecordingController::desktopPauseChanged, this, &VelmarinthApp::onDesktopPauseChanged);
    connect(desktop, &DesktopRecordingController::stripControlUsed, this, &VelmarinthApp::trackFeatureFirstUse);
    connect(desktop, &DesktopRecordingController::captureBegan, this, &VelmarinthApp::onDesktopCaptureBegan);
    connect(desktop, &DesktopRecordingController::captureEnding, this, &VelmarinthApp::onDesktopCaptureEnding);
    connect(desktop, &DesktopRecordingController::cameraToggleRequested, this, &VelmarinthApp::onDesktopRecordingCamera);
    connect(desktop, &DesktopRecordingController::recordingInterrupted, this, &VelmarinthApp::onTakeInterrupted);

    // The toolbar's and the window's pause and stop act on the mirror take.
    connect(m_floatingToolbar, &FloatingToolbar::pauseClicked, this, &VelmarinthApp::onPauseClicked);
    connect(m_floatingToolbar, &FloatingToolbar::resumeClicked, this, &VelmarinthApp::onResumeClicked);
    connect(m_floatingToolbar, &FloatingToolbar::stopClicked, this, &VelmarinthApp::onStopClicked);
    connect(m_floatingToolbar, &FloatingToolbar::sessionsClicked, this, &VelmarinthApp::onSessionsClicked);
    if (m_mainWindow) {
        MainWindow *window = m_mainWindow.get();
        connect(m_floatingToolbar, &FloatingToolbar::focusModeClicked, window,
                [window] { window->toggleFocusMode(FocusModeReason::Console); });
    }
    // The toolbar's tools are the live overlay's.
    connect(m_floatingToolbar, &FloatingToolbar::toolActivated, this, [this](const QString &toolId) {
        if (m_liveOverlayWidget)
            m_liveOverlayWidget->setToolMode(toolId);
    });
    connect(m_floatingToolbar, &FloatingToolbar::annotateColorChanged, this, [this](const QString &colour) {
        if (m_liveOverlayWidget)
            m_liveOverlayWidget->setAnnotateColor(QColor(colour));
    });

    // Focus Mode: the toolbar and the overlay follow it; a toggle enters or
    // leaves it only while a phone makes it available.
    if (m_mainWindow) {
        FloatingToolbar *toolbar = m_floatingToolbar;
        connect(m_mainWindow.get(), &MainWindow::focusModeChanged, toolbar, &FloatingToolbar::setFocusModeActive);
        connect(m_mainWindow.get(), &MainWindow::focusModeChanged, this, &VelmarinthApp::onFocusModeToggled);
    }
    if (m_mainWindow) {
        connect(m_mainWindow.get(), &MainWindow::toggleRecordingRequested, this, [this] {
            const bool connected = m_desktopRecording && m_desktopRecording->iPhoneConnected();
            qCInfo(lcRecFlow) << "Menu Toggle Recording: iPhoneConnected=" << connected;
            if (connected)
                startOrStopIphoneRecording();
            else if (m_desktopRecording && !m_desktopRecording->isRecording())
                m_desktopRecording->beginScreenOnlyFlow();
        });
        connect(m_mainWindow.get(), &MainWindow::pauseRecordingRequested, this, &VelmarinthApp::onPauseClicked);
        connect(m_mainWindow.get(), &MainWindow::stopRecordingRequested, this, &VelmarinthApp::onStopClicked);
    }
}

void VelmarinthApp::wireLiveView()
{
    OverlayWidget *overlay = m_liveOverlayWidget;
    VideoWidget *view = m_liveView;
    // A tool the overlay drops (Esc, a finished gesture) unlights the toolbar.
    if (overlay && m_floatingToolbar) {
        FloatingToolbar *toolbar = m_floatingToolbar;
        connect(overlay, &OverlayWidget::toolModeChanged, toolbar, [toolbar](const QString &toolId) {
            if (toolId.isEmpty())
                toolbar->clearActiveTool();
        });
    }
    if (overlay && view)
        connect(overlay, &OverlayWidget::zoomChanged, this, &VelmarinthApp::onLiveZoomChanged);
    if (view && overlay) {
        // (The camera bubble follows the same signal from its own
        // connection, made with the bubble.)
        connect(view, &VideoWidget::videoRectChanged, this, [this](const QRect &rect) {
            if (m_mainWindow && m_mainWindow->focusModeActive && !rect.isEmpty())
                placeLiveOverlay();
        });
    }
}

void VelmarinthApp::onLiveZoomChanged(float level)
{
    OverlayWidget *overlay = m_liveOverlayWidget;
    VideoWidget *view = m_liveView;
    if (!overlay || !view)
        return;
    if (level <= kLiveZoomThreshold) {
        view->resetZoom();
        return;
    }
    const QPointF centre = overlay->zoomCenter();
    view->setZoom(level, float(centre.x() / std::max(1, overlay->width())),
                  float(centre.y() / std::max(1, overlay->height())));
}

void VelmarinthApp::wireLiveOverlayActions()
{
    OverlayWidget *overlay = m_liveOverlayWidget;
    if (!overlay)
        return;
    connect(overlay, &OverlayWidget::copyFrameRequested, this, &VelmarinthApp::onCopyFrameRequested);
    connect(overlay, &OverlayWidget::saveFrameRequested, this, &VelmarinthApp::onSaveFrameRequested);
    connect(overlay, &OverlayWidget::copyTextFromScreenRequested, this, &VelmarinthApp::onCopyTextFromScreenRequested);
    connect(overlay, &OverlayWidget::recordingToggleRequested, this, &VelmarinthApp::onRecordClicked);
    connect(overlay, &OverlayWidget::smartExtractRequested, this, &VelmarinthApp::onSmartExtractRequested);
    // The take's snapshots and clicks.
    recording::SnapshotTracker *snapshots = m_snapshotTracker.get();
    recording::ClickTracker *clicks = m_clickTracker.get();
    if (!snapshots || !clicks)
        return;
    connect(overlay, &OverlayWidget::pinPlaced, snapshots, &recording::SnapshotTracker::onPinPlaced);
    connect(overlay, &OverlayWidget::clickRecorded, clicks, &recording::ClickTracker::onClickRecorded);
    connect(overlay, &OverlayWidget::annotationAdded, snapshots,
            [snapshots] { snapshots->onAnnotationAdded(QStringLiteral("annotation")); });
    connect(overlay, &OverlayWidget::spotlightCommitted, snapshots,
            [snapshots] { snapshots->onAnnotationAdded(QStringLiteral("spotlight")); });
}

void VelmarinthApp::wireMainWindowCommands()
{
    MainWindow *window = m_mainWindow.get();
    if (!window)
        return;
    connect(window, &MainWindow::snapshotsTabClicked, this,
            [this] { trackFeatureFirstUse(QStringLiteral("snapshots_tab")); });
    connect(window, &MainWindow::focusModeEntered, this, &VelmarinthApp::placeLiveOverlay);
    connect(window, &MainWindow::focusModeEntered, this,
            [this] { QTimer::singleShot(m_focusTimings.tipsDelayMs, this, &VelmarinthApp::maybeShowFocusTips); });
    connect(window, &MainWindow::focusModeExited, this, &VelmarinthApp::onFocusModeExited);
    connect(window, &MainWindow::checkForUpdatesRequested, this, &VelmarinthApp::checkForUpdatesInteractive);
    connect(window, &MainWindow::aiReportRequested, this, [this] { openAiReport(QString()); });
    connect(window, &MainWindow::endSessionRequested, this, &VelmarinthApp::onEndSessionRequested);
    connect(window, &MainWindow::showWelcomeWizardRequested, this, [this] { showStartupWizard(true); });
}

void VelmarinthApp::wireSidebar()
{
    // The sidebar's own connections join when the sidebar exists. The
    // control plane's identity reactions do not depend on it: without them a
    // pairing reset would never rotate anything.
    wireSidebarAccountRows();
    if (m_discovery) {
        connect(m_discovery.get(), &AirPlayDiscovery::inboundStatusReady, this, &VelmarinthApp::onInboundStatusReady);
        connect(m_discovery.get(), &AirPlayDiscovery::identityChanged, this, &VelmarinthApp::onIdentityChanged);
    }
    if (m_server)
        connect(m_server.get(), &AirPlayServer::pairingResetNeeded, this, &VelmarinthApp::onPairingResetNeeded);
    wireSidebarSettingsRows();
    wireSidebarRecapRows();
    wireSidebarLibraryRows();
    wireStageSettings();
}

} // namespace velmarinth
