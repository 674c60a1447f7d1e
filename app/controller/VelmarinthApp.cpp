// Construction, ownership and destruction of the controller, and the update
// checks it owns.

#include "app/controller/VelmarinthApp.h"
#include "app/controller/TakeLayers.h"
#include "app/controller/SessionReview.h"
#include "media/MirrorAudioChain.h"

#include "airplay/AirPlayDiscovery.h"
#include "analytics/AnalyticsManager.h"
#include "mcp/LocalApiServer.h"
#include "airplay/AirPlayServer.h"
#include "airplay/NtpTimingServer.h"
#include "ai/ocr/OCREngine.h"
#include "ai/AIService.h"
#include "app/controller/ControllerLog_p.h"
#include "app/shell/SparkleUpdater.h"
#include "app/shell/UrlScheme.h"
#include "auth/AuthManager.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/AuthGateModal.h"
#include "gui/DarkTooltip.h"
#include "gui/EditPanel.h"
#include "gui/SessionDetailPanel.h"
#include "gui/MainWindow.h"
#include "gui/SessionViewer.h"
#include "gui/StageReviewLeftRail.h"
#include "stage/StageControlPanel.h"
#include "gui/OverlayWidget.h"
#include "media/MirrorVideoChain.h"
#include "media/AudioDecoder.h"
#include "media/AudioPlayer.h"
#include "media/AudioReceiver.h"
#include "media/FrameCapture.h"
#include "media/VideoDecoder.h"
#include "media/VideoReceiver.h"
#include "media/VideoWidget.h"
#include "recording/archive/OverlayEventLog.h"
#include "recording/archive/SceneDetector.h"
#include "recording/archive/SessionArchive.h"
#include "recording/archive/SessionRecap.h"
#include "recording/archive/SnapshotTracker.h"
#include "recording/capture/ClickTracker.h"
#include "recording/capture/DesktopRecordingController.h"
#include "recording/capture/SessionRecorder.h"
#include "recording/export/SmartCompositeExporter.h"
#include "recording/export/VideoExporter.h"

#include <QMessageBox>
#include <QSettings>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>

Q_LOGGING_CATEGORY(lcApp, "velmarinth.app")

namespace velmarinth {

VelmarinthApp::VelmarinthApp(QObject *parent)
    : VelmarinthApp(NetworkPorts(), parent)
{
}

VelmarinthApp::VelmarinthApp(const NetworkPorts &ports, QObject *parent)
    : QObject(parent)
    , m_ports(ports)
    , m_clock(steadyClock())
{
    construct();
}

void VelmarinthApp::construct()
{
    qCInfo(lcApp) << "Creating VelmarinthApp...";
    // The take layers come first: the presenter's devices are wired into
    // them while the window is built.
    m_layers = std::make_unique<TakeLayers>(*this);
    createAccountServices();
    createAiServices();

    // The control plane, made with the receiver's settings. Nothing listens
    // or advertises before init; discovery loads (or makes) the receiver's
    // identity now.
    m_receiverConfig = receiverConfigFromSettings();
    m_discovery = std::make_unique<AirPlayDiscovery>(m_receiverConfig);
    m_server = std::make_unique<AirPlayServer>(m_receiverConfig);
    // No parent: the timing server moves itself onto its worker thread.
    m_timingServer = std::make_unique<NtpTimingServer>(m_ports.timing);

    // The media path. The receivers bind their sockets in init.
    m_videoReceiver = std::make_unique<media::VideoReceiver>(m_ports.video);
    m_videoDecoder = std::make_shared<media::VideoDecoder>();
    m_frameCapture = std::make_unique<media::FrameCapture>();
    m_videoChain = std::make_unique<media::MirrorVideoChain>(m_videoDecoder, m_frameCapture.get());
    m_audioReceiver = std::make_unique<AudioReceiver>();
    m_audioReceiver->setPorts(m_ports.audioData, m_ports.audioControl);
    // Its decoder moves onto "AudioDecodeThread" in init.
    m_audioChain = std::make_unique<media::MirrorAudioChain>();
    constructTakeCompanions();

    // Usage analytics and the local HTTP interface for local tools.
    createLocalTools();

    // The main window builds its pages and panels; the controller takes the
    // ones it drives.
    // The application's style sheet first: widgets made under it are
    // polished once as they are made, where setting it afterwards re-polishes
    // the whole window.
    MainWindow::applyAppStyleSheet();
    m_mainWindow = std::make_unique<MainWindow>(false, nullptr);
    DarkTooltip::install();
    m_liveView = m_mainWindow->videoWidget;
    m_controlPanel = m_mainWindow->controlPanel;
    m_floatingToolbar = m_mainWindow->floatingToolbar;

    if (QWidget *consolePage = m_mainWindow->pageStack->widget(MainWindow::MainPage)) {
        m_pinOverlay = new PinOverlay(consolePage);
        m_pinOverlay->hide();
    }
    constructPresenterDevices();
    m_layers->wirePresenter();
    m_review = std::make_unique<SessionReview>(*this);
    m_layers->constructSidecars();
    m_updateNotices = std::make_unique<UpdateNotices>([this]() -> QWidget * { return m_mainWindow.get(); });

    // The window stays on its sign-in page (restoring a stored sign-in from
    // init on); the sign-in state decides the page from then on. The modal
    // covers the content area whenever a gate is shown.
    m_welcomeScreen = m_mainWindow->signInPage;
    // A start that will restore a stored sign-in says "Signing you in…"
    // from the window's first frame: the create-account form must not flash
    // up before init asks for the restore. A first start has nothing to
    // restore and shows the form at once.
    if (m_welcomeScreen && expectsStoredSignIn())
        m_welcomeScreen->setRestoring(true);
    if (m_mainWindow->contentArea) {
        m_authGate = new AuthGateModal(m_mainWindow->contentArea);
        m_authGate->hide();
    }
    createLiveOverlay();
    adoptWindowViews();
    m_review->wireWriteUpRows();

    qCInfo(lcApp) << "All components created.";
}

void VelmarinthApp::setLibraryViews(const LibraryViews &views)
{
    const bool newRail = views.reviewRail && views.reviewRail != m_views.reviewRail;
    const bool newViewer = views.viewer && views.viewer != m_views.viewer;
    m_views = views;
    if (newRail)
        m_views.reviewRail->setSessionArchive(m_sessionArchive.get());
    // The editor's director sends its commands through the one AI service;
    // its balance arrives with the next profile.
    if (newViewer)
        m_views.viewer->setAiService(m_aiService.get());
}

void VelmarinthApp::adoptWindowViews()
{
    if (!m_mainWindow)
        return;
    // The one place the window's library widgets reach the controller: a
    // second setLibraryViews call replaces the whole set.
    adoptSidebar();
    LibraryViews views = m_views;
    views.reviewRail = m_mainWindow->leftRail;
    views.editPanel = m_mainWindow->editPanel;
    if (SessionViewer *viewer = m_mainWindow->sessionViewer) {
        views.viewer = viewer;
        viewer->setOcrEngine(m_ocrEngine.get());
        wireGuideIntro(viewer);
    }
    if (m_mainWindow->snapshotDetailPanel)
        views.detailPanel = m_mainWindow->snapshotDetailPanel;
    // The overlay the window carries over the live picture: scene changes
    // fade its ink, a resumed or fresh recap sets its pin numbers.
    if (m_liveOverlayWidget)
        views.liveOverlay = m_liveOverlayWidget.data();
    setLibraryViews(views);
    if (SessionDetailPanel *panel = m_mainWindow->snapshotDetailPanel) {
        connect(panel, &SessionDetailPanel::prevSnapshotRequested, this, [this] { stepSnapshot(-1, false); });
        connect(panel, &SessionDetailPanel::nextSnapshotRequested, this, [this] { stepSnapshot(1, false); });
        connect(panel, &SessionDetailPanel::firstSnapshotRequested, this, [this] { stepSnapshot(-1, true); });
        connect(panel, &SessionDetailPanel::lastSnapshotRequested, this, [this] { stepSnapshot(1, true); });
        connect(panel, &SessionDetailPanel::snapshotWriteUpEdited, this,
                [this, panel](const QString &key, const QString &note) {
                    recording::SessionRecap *recap = m_review->recapInUse();
                    // The panel says "Auto-saved" only for a note that is on disk.
                    if (recap && !recap->setUserNote(key, note) && recap->hasUnsavedChanges())
                        panel->reportWriteUpNotSaved(key, recap->lastSaveError());
                });
    }
    // The viewer's exports run through the controller's exporters.
    if (m_mainWindow->sessionViewer) {
        setSessionViewer(m_mainWindow->sessionViewer);
        // A session deleted from the viewer leaves its page for the library.
        connect(m_mainWindow->sessionViewer, &SessionViewer::closed, this, [this] {
            if (m_mainWindow && m_mainWindow->currentPage() == MainWindow::StagePage)
                m_mainWindow->showMainPage();
        });
        // Its folder removed while it was open: the user hears which, and the
        // library (shown by the close above) is listed afresh.
        connect(m_mainWindow->sessionViewer, &SessionViewer::sessionFolderLost, this, [this](const QString &message) {
            showTakeWarning(tr("Session folder removed"), message, tr("The session is no longer in the library."));
            refreshSessionsList();
        });
    }
    if (m_mainWindow->editPanel)
        setEditPanel(m_mainWindow->editPanel);
    // A pin dropped in the viewer, or taken back, changes the snapshots the
    // rail and the Guide tab count. One refresh per turn of the event loop:
    // opening a take adds its items one by one.
    if (SessionViewer *viewer = m_mainWindow->sessionViewer; viewer && viewer->recap()) {
        auto pending = std::make_shared<bool>(false);
        const auto refreshSoon = [this, pending] {
            if (*pending)
                return;
            *pending = true;
            QTimer::singleShot(0, this, [this, pending] {
                *pending = false;
                refreshSnapshotRail(m_views.viewer, m_views.reviewRail);
            });
        };
        connect(viewer->recap(), &recording::SessionRecap::itemAdded, this, refreshSoon);
        connect(viewer->recap(), &recording::SessionRecap::itemRemoved, this, refreshSoon);
    }
    if (StageReviewLeftRail *rail = m_mainWindow->leftRail) {
        connect(rail, &StageReviewLeftRail::sessionActivated, this, &VelmarinthApp::onSessionClicked);
        connect(rail, &StageReviewLeftRail::duplicateSnapshotRequested, this,
                &VelmarinthApp::onDuplicateSnapshotRequested);
        connect(rail, &StageReviewLeftRail::deleteSnapshotRequested, this, &VelmarinthApp::onDeleteSnapshotRequested);
    }
    // The review page's remaining rows (VelmarinthApp_reviewwiring.cpp).
    wireReviewRows();
}

void VelmarinthApp::wireGuideIntro(SessionViewer *viewer)
{
    // The guide's intro is the session recap: written through the viewer
    // (which keeps summary.json), edited by hand in the inspector.
    const auto wire = [this, viewer](stage::StageControlPanel *panel) {
        connect(panel, &stage::StageControlPanel::guideWriteIntroRequested, this, [this, panel] {
            if (!m_views.viewer)
                return;
            panel->setGuideIntroWriting(true);
            m_views.viewer->generateSessionRecap();
        });
        connect(panel, &stage::StageControlPanel::guideIntroEdited, viewer, &SessionViewer::setRecapText);
        connect(viewer, &SessionViewer::recapTextChanged, panel, [panel](const QString &text) {
            panel->setGuideIntroWriting(false);
            panel->setGuideIntro(text);
        });
    };
    if (viewer->hasInspector())
        wire(viewer->inspector());
    else
        connect(viewer, &SessionViewer::inspectorMade, this, wire, Qt::SingleShotConnection);
}

void VelmarinthApp::constructTakeCompanions()
{
    const QString sessionsFolder = SettingsStore::instance().sessionsFolder();
    m_sessionRecorder = std::make_unique<recording::SessionRecorder>(sessionsFolder);
    m_sceneDetector = std::make_unique<recording::SceneDetector>();
    m_overlayEventLog = std::make_unique<recording::OverlayEventLog>();
    m_snapshotTracker = std::make_unique<recording::SnapshotTracker>();
    m_snapshotTracker->setFrameCapture(m_frameCapture.get());
    m_clickTracker = std::make_unique<recording::ClickTracker>();
    m_clickTracker->setFrameCapture(m_frameCapture.get());
    m_clickTracker->setSnapshotTracker(m_snapshotTracker.get());
    m_sessionRecorder->setFfmpegPath(AppPaths::ffmpegPath());
    m_sessionRecorder->setFrameCapture(m_frameCapture.get());
    setOcrEngine(std::make_unique<ai::OCREngine>());
    // The live recap's items go into a recap_ folder of the sessions folder
    // until a take gives it the take's folder.
    m_liveRecap = std::make_unique<recording::SessionRecap>();
    m_sessionArchive = std::make_unique<recording::SessionArchive>(sessionsFolder);
    // A repaired poster shows in the sessions lists.
    connect(m_sessionArchive.get(), &recording::SessionArchive::posterThumbnailReady, this,
            &VelmarinthApp::refreshSessionsList);
    // Each finished scan shows in the sessions lists.
    connect(m_sessionArchive.get(), &recording::SessionArchive::sessionsLoaded, this,
            &VelmarinthApp::showSessionsLists);
    // A sessions folder that goes (deleted, its disk unplugged) or comes
    // back while the program runs shows in the lists at once.
    m_sessionArchive->watchRoot();
}

void VelmarinthApp::setOcrEngine(std::unique_ptr<ai::OCREngine> engine)
{
    // The trackers hold the engine through guarded pointers; the old one
    // goes only after they have the new one.
    waitForEngineJobs();
    std::unique_ptr<ai::OCREngine> old = std::move(m_ocrEngine);
    m_ocrEngine = std::move(engine);
    m_snapshotTracker->setOcrEngine(m_ocrEngine.get());
    m_clickTracker->setOcrEngine(m_ocrEngine.get());
    if (m_liveOverlayWidget)
        m_liveOverlayWidget->setOcrEngine(m_ocrEngine.get());
    if (m_mainWindow && m_mainWindow->sessionViewer)
        m_mainWindow->sessionViewer->setOcrEngine(m_ocrEngine.get());
}

void VelmarinthApp::createLiveOverlay()
{
    QWidget *content = m_mainWindow ? m_mainWindow->contentArea : nullptr;
    if (!content)
        return;
    auto *overlay = new OverlayWidget(content);
    // Clicks pass through until Focus Mode lays it over the picture.
    overlay->setInteractive(false);
    overlay->setGeometry(0, 0, content->width(), content->height());
    overlay->show();
    overlay->raise();
    if (VideoWidget *view = m_liveView) {
        QPointer<VideoWidget> guarded(view);
        overlay->setFrameProvider([guarded] { return guarded ? guarded->currentFrame() : QImage(); });
        // The size alone, for burning marks into recorded frames: no read-back.
        overlay->setFrameSizeProvider([guarded] { return guarded ? guarded->frameSize() : QSize(); });
    }
    if (m_ocrEngine)
        overlay->setOcrEngine(m_ocrEngine.get());
    m_liveOverlayWidget = overlay;
    // The content area's resizes keep the overlay over it; the window sees
    // the pointer moving over the overlay (Focus Mode's top bar reveals).
    content->installEventFilter(this);
    m_mainWindow->attachLiveOverlay(overlay);
    setLiveOverlay(overlay);
    // Pins and ink are burned into the mirror take's frames where the
    // picture lies on the recording canvas.
    if (m_sessionRecorder) {
        recording::SessionRecorder *recorder = m_sessionRecorder.get();
        recorder->setOverlayPainter([this, recorder]() -> recording::SessionRecorder::FramePainter {
            OverlayWidget *live = m_liveOverlayWidget;
            if (!live)
                return {};
            live->setCaptureRect(recorder->contentRect());
            return live->burnPainter();
        });
    }
    raiseChromeAboveOverlay();
}

AudioDecoder *VelmarinthApp::audioDecoder() const
{
    return m_audioChain ? m_audioChain->decoder() : nullptr;
}

AudioPlayer *VelmarinthApp::audioPlayer() const
{
    return m_audioChain ? m_audioChain->player() : nullptr;
}

VelmarinthApp::~VelmarinthApp()
{
    // Captures made before the end still become items of the live recap.
    settleRecapCaptures();
    dropReviewRows();
    // The sessions lists are not rebuilt while the controller goes: a
    // library scan that ends while the teardown turns the event loop finds
    // nobody listening (the widgets it would fill may be gone).
    if (m_sessionArchive)
        m_sessionArchive->disconnect(this);
    shutdown();
    waitForTakeRecovery();
    // A write-up the detail panel still holds (typed, or a draft just
    // placed) is saved now, while the recap flows are whole; the panel's
    // own teardown, after the members below have gone, then has nothing to
    // report to this controller.
    if (m_mainWindow && m_mainWindow->snapshotDetailPanel) {
        m_mainWindow->snapshotDetailPanel->clearSnapshot();
        m_mainWindow->snapshotDetailPanel->disconnect(this);
    }
    // A controller that was never initialised still ends analytics here,
    // while every component is whole: its final flush turns the event loop.
    if (m_analytics && !m_analytics->isShutDown())
        m_analytics->shutdown();
    stopAccountServices();
    waitForEngineJobs();
    // The viewer's text jobs may outlive the window; they read no more from
    // the engine once it is withdrawn here, before it goes.
    if (m_mainWindow && m_mainWindow->sessionViewer)
        m_mainWindow->sessionViewer->setOcrEngine(nullptr);
    stopShutterSounds();
    // The window's teardown below still sends events through the filter on
    // its content area, and this controller is no longer whole by then.
    if (m_mainWindow && m_mainWindow->contentArea)
        m_mainWindow->contentArea->removeEventFilter(this);
    // Members go in reverse order of declaration: the window (and with it
    // the PIN overlay and every page) before the media components, which go
    // before the control plane. The decoders' threads have finished by now
    // (or were abandoned, and then keep their decoder), so the decoders may
    // be released from here.
}

void VelmarinthApp::constructPresenterDevices()
{
    // The camera bubble sits on the console page, inside the stage area.
    if (QWidget *consolePage = m_mainWindow->pageStack->widget(MainWindow::MainPage)) {
        m_cameraBubble = new CameraBubble(consolePage);
        m_cameraBubbleHome = consolePage;
        m_cameraBubble->restoreSettings();
        m_cameraBubble->setAnchorRectProvider([this] { return cameraBubbleAnchor(); });
        connect(m_cameraBubble, &CameraBubble::visibilityChanged, this, [this](bool visible) {
            // Shown again: back inside the stage area as it is now, and in
            // Focus Mode into the picture's corner when it is stowed there.
            if (!visible || !m_cameraBubble)
                return;
            m_cameraBubble->setPosition(m_cameraBubble->pos());
            reanchorCameraBubble();
        });
        m_layers->wireFocusChrome();
        connect(m_cameraBubble, &CameraBubble::cameraError, this, [this](const QString &message) {
            qCWarning(lcApp).noquote() << "Camera error:" << message;
            onPresenterDeviceError(tr("Camera Error"), message);
        });
    }

    m_micCapture = std::make_unique<MicCapture>();
    m_voiceClarity = std::make_unique<VoiceClarity>(44100);
    m_echoCanceller = std::make_unique<EchoCanceller>(44100, 256, 8192);
    m_micCapture->setVoiceClarity(m_voiceClarity.get());
    m_micCapture->setEchoCanceller(m_echoCanceller.get());
    // A failed presenter microphone is otherwise silent: it gets the same
    // box as a failed camera.
    connect(m_micCapture.get(), &MicCapture::micError, this, [this](const QString &message) {
        qCWarning(lcApp).noquote() << "Microphone error:" << message;
        onPresenterDeviceError(tr("Microphone Error"), message);
    });

    QSettings settings;
    if (settings.value(QStringLiteral("Audio/voiceClarity"), true).toBool())
        m_voiceClarity->enable();
    else
        m_voiceClarity->disable();
    if (settings.value(QStringLiteral("Audio/echoCancellation"), true).toBool())
        m_echoCanceller->enable();
    else
        m_echoCanceller->disable();
    // Say what runs: an engine that is set up is never reported as missing.
    qCInfo(lcApp).noquote() << "Voice clarity:"
                            << (m_voiceClarity->isBypassed() ? QStringLiteral("bypassed (noise gate only)")
                                                             : QStringLiteral("speexdsp denoiser"))
                            << (m_voiceClarity->isEnabled() ? "(on)" : "(off in settings)");
    qCInfo(lcApp).noquote() << "Echo cancellation:"
                            << (m_echoCanceller->isActive() ? QStringLiteral("speexdsp adaptive filter")
                                                            : QStringLiteral("unavailable"))
                            << (m_echoCanceller->isEnabled() ? "(on)" : "(off in settings)");
}

QRect VelmarinthApp::cameraBubbleAnchor() const
{
    QWidget *home = m_cameraBubbleHome;
    VideoWidget *view = m_liveView;
    if (!home || !view || !view->isVisible() || !home->isAncestorOf(view))
        return {};
    return QRect(view->mapTo(home, QPoint(0, 0)), view->size());
}

void VelmarinthApp::onPresenterDeviceError(const QString &title, const QString &message)
{
    // Not modal to the event loop: the message waits while mirroring goes on.
    auto *box = new QMessageBox(QMessageBox::Warning, title, message, QMessageBox::Ok, m_mainWindow.get());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    m_presenterErrorBox = box;
    // Presenter mode ends the way its switch ends it: every switch (panel,
    // toolbar, console) shows it off, and the other device stops too, so
    // nothing goes on recording the user behind a switch that reads off.
    // A device fails inside presenter mode's own start: the switch goes off
    // once that start is over.
    if (m_presenterActive)
        QTimer::singleShot(0, this, [this] {
            if (m_presenterActive)
                m_layers->onPresenterClicked();
        });
}

ReceiverConfig VelmarinthApp::receiverConfigFromSettings() const
{
    const SettingsStore &settings = SettingsStore::instance();
    ReceiverConfig config = m_receiverConfig;
    config.receiverName = settings.receiverName();
    config.requirePin = settings.requirePin();
    config.identityKeyPath = AppPaths::identityKeyPath();
    // Port 0 (any free port, for tests) is not known before the server
    // listens, which is after the first advertisement: the product's port is
    // advertised then.
    config.controlPort = m_ports.control != 0 ? m_ports.control : receiver::kDefaultControlPort;
    return config;
}

void VelmarinthApp::applyReceiverConfig(const ReceiverConfig &config)
{
    m_receiverConfig = config;
    if (m_discovery)
        m_discovery->setReceiverConfig(config);
    if (m_server)
        m_server->setReceiverConfig(config);
}

void VelmarinthApp::setClock(MonotonicClock clock)
{
    m_clock = clock ? std::move(clock) : steadyClock();
}

void VelmarinthApp::setTimings(const Timings &timings)
{
    m_timings = timings;
    if (m_attemptWatchdog)
        m_attemptWatchdog->setInterval(m_timings.attemptWatchdogMs);
}

QWidget *VelmarinthApp::mainWidget() const
{
    return m_mainWindow.get();
}

quint16 VelmarinthApp::controlPort() const
{
    return m_server && m_server->isListening() ? m_server->serverPort() : 0;
}

// ---- update checks --------------------------------------------------------------

void VelmarinthApp::ensureUpdater(bool userInitiated)
{
    if (m_updater)
        return;
    m_updater = std::make_unique<SparkleUpdater>();
    qCInfo(lcApp).noquote() << (userInitiated ? "Sparkle updater initialized (user-initiated). Feed:"
                                              : "Sparkle updater initialized. Feed:")
                            << urlscheme::redactedForLog(QUrl(QString::fromStdString(m_updater->feedUrl())));
    UpdateNotices *notices = m_updateNotices.get();
    if (!notices)
        return;
    connect(m_updater.get(), &SparkleUpdater::updateAvailable, this,
            [notices](const AppcastItem &item, bool userInitiated) { notices->updateAvailable(item, userInitiated); });
    connect(m_updater.get(), &SparkleUpdater::upToDate, this,
            [notices](bool userInitiated) { notices->upToDate(userInitiated); });
    connect(m_updater.get(), &SparkleUpdater::checkFailed, this,
            [notices](const QString &reason, bool userInitiated) { notices->checkFailed(reason, userInitiated); });
}

void VelmarinthApp::checkForUpdatesInBackground()
{
    qCInfo(lcApp) << "Checking for updates...";
    ensureUpdater(false);
    m_updater->checkInBackground();
}

void VelmarinthApp::checkForUpdatesInteractive()
{
    qCInfo(lcApp) << "User-initiated update check requested";
    ensureUpdater(true);
    if (!m_updater->isStarted() && m_updateNotices) {
        // Asked for and refused before any network: the user hears why.
        m_updateNotices->checkFailed(tr("updates are turned off: the update key in the settings is not valid"),
                                     true);
    }
    m_updater->checkForUpdates();
}

void VelmarinthApp::setUpdatePrompts(UpdatePrompts prompts)
{
    if (m_updateNotices)
        m_updateNotices->setPresenter(std::move(prompts.show));
}

QWidget *VelmarinthApp::updateNoticeBox() const
{
    return m_updateNotices ? m_updateNotices->box() : nullptr;
}

void VelmarinthApp::updateRecordingInFlight()
{
    const bool inFlight = m_mirrorTakeInFlight || m_desktopRecordingActive;
    SparkleUpdater::setRecordingInFlight(inFlight);
    if (!inFlight && m_updateNotices)
        m_updateNotices->recordingEnded();
}

} // namespace velmarinth
