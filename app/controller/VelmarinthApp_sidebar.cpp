// The sidebar and the connection pill: the sidebar's account, session, AI
// and settings signals to the controller's handlers, the settings that take
// effect at once (system audio, sessions folder, devices, voice stages), the
// camera test, and the pill's Disconnect.

#include "app/controller/ControllerLog_p.h"
#include "app/controller/VelmarinthApp.h"
#include "app/controller/TakeLayers.h"

#include "gui/Sidebar.h"
#include "gui/SystemBar.h"
#include "gui/TokenDisplay.h"
#include "stage/StageSettingsPage.h"
#include "analytics/AnalyticsManager.h"
#include "mcp/LocalApiServer.h"
#include "media/VideoWidget.h"
#include "recording/archive/SessionArchive.h"
#include "recording/archive/SessionRecap.h"
#include "app/controller/SessionReview.h"
#include "recording/capture/SessionRecorder.h"

#include <QTimer>

#include <algorithm>

namespace velmarinth {

Sidebar *VelmarinthApp::sidebarView() const
{
    return m_mainWindow ? m_mainWindow->sidebar : nullptr;
}

void VelmarinthApp::adoptSidebar()
{
    // The sidebar is the presenter flows' device view (microphone test,
    // device lists), the stage's settings page their second microphone test;
    // the rest of the set stays as it is.
    if (Sidebar *sidebar = sidebarView())
        m_layers->m_presenterViews.sidebar = sidebar;
    // The sidebar is also the library flows' live feed.
    if (Sidebar *sidebar = sidebarView(); sidebar && !m_views.sidebar) {
        LibraryViews views = m_views;
        views.sidebar = sidebar;
        setLibraryViews(views);
    }
    if (auto *page = m_mainWindow ? qobject_cast<stage::StageSettingsPage *>(m_mainWindow->settingsPage) : nullptr)
        m_layers->m_presenterViews.settingsPage = page;
}

void VelmarinthApp::wireSidebarAccountRows()
{
    Sidebar *sidebar = sidebarView();
    if (!sidebar)
        return;
    connect(sidebar, &Sidebar::signOutClicked, this, &VelmarinthApp::onSignOut);
    connect(sidebar, &Sidebar::manageAccountClicked, this, &VelmarinthApp::onManageAccountClicked);
    connect(sidebar, &Sidebar::sessionClicked, this, &VelmarinthApp::onSessionClicked);
    connect(sidebar, &Sidebar::sessionDeleteRequested, this, &VelmarinthApp::onSessionDeleteRequested);
    connect(sidebar, &Sidebar::aiActionRequested, this, [this](const QString &action) {
        handleAIAction(action, m_liveView ? m_liveView->currentFrame() : QImage(), QPoint());
    });
    connect(sidebar, &Sidebar::tourRequested, this, [this] { showStartupWizard(true); });
    connect(sidebar, &Sidebar::signInClicked, this, [this] {
        if (m_mainWindow)
            m_mainWindow->showWelcome();
    });
    connect(sidebar, &Sidebar::receiverNameChanged, this, &VelmarinthApp::onReceiverNameChanged);
    connect(sidebar, &Sidebar::pinToggleChanged, this, &VelmarinthApp::onPinToggleChanged);
}

void VelmarinthApp::wireSidebarRecapRows()
{
    Sidebar *sidebar = sidebarView();
    if (!sidebar)
        return;
    connect(sidebar, &Sidebar::summaryRequested, this, &VelmarinthApp::onRecapSummaryRequested);
    connect(sidebar, &Sidebar::extractTextRequested, this, &VelmarinthApp::onRecapExtractTextRequested);
    connect(sidebar, &Sidebar::exportRequested, this, &VelmarinthApp::onRecapExportRequested);
    // A tile's × removes the item from the recap the feed shows; the
    // recap's itemRemoved then takes the tile out.
    connect(sidebar, &Sidebar::recapDeleteRequested, this, [this](const QString &key) {
        recording::SessionRecap *recap = m_review->recapInUse();
        if (!recap)
            return;
        const QList<recording::RecapItem> &items = recap->items();
        const bool listed = std::any_of(items.cbegin(), items.cend(),
                                        [&key](const recording::RecapItem &item) { return item.path == key; });
        // A listed item that could not go (a read-only folder) or whose list
        // could not be written: the user hears why.
        if (listed && !recap->removeByPath(key))
            showTakeWarning(tr("Snapshot not deleted"), recap->lastSaveError(), QString());
    });
    connect(sidebar, &Sidebar::snapshotCardActivated, this, &VelmarinthApp::onSnapshotCardActivated);
    connect(sidebar, &Sidebar::aiReportRequested, this, &VelmarinthApp::openAiReport);
}

void VelmarinthApp::wireSidebarLibraryRows()
{
    // A deleted session's folder: the feed looks at its empty state again.
    // (The drawer and the shelf follow the same signal in their own
    // connections.)
    recording::SessionArchive *archive = m_sessionArchive.get();
    if (!archive)
        return;
    connect(archive, &recording::SessionArchive::sessionDeleted, this, [this, archive](const QString &sessionId) {
        if (m_views.sidebar)
            m_views.sidebar->removeRecapItem(archive->root() + QLatin1Char('/') + sessionId);
    });
}

void VelmarinthApp::wireSidebarSettingsRows()
{
    Sidebar *sidebar = sidebarView();
    if (!sidebar)
        return;
    connect(sidebar, &Sidebar::systemAudioChanged, this, &VelmarinthApp::setSystemAudioCaptured);
    connect(sidebar, &Sidebar::sessionsFolderChanged, this, &VelmarinthApp::onSessionsFolderChanged);
    connect(sidebar, &Sidebar::analyticsToggleChanged, this, [this](bool on) {
        if (!m_analytics)
            return;
        m_analytics->setEnabled(on);
        qInfo().noquote() << "Analytics" << (on ? "enabled" : "disabled") << "by user";
    });
    connect(sidebar, &Sidebar::cameraDeviceChanged, this, &VelmarinthApp::onCameraDeviceChanged);
    connect(sidebar, &Sidebar::micDeviceChanged, this, &VelmarinthApp::onMicDeviceChanged);
    connect(sidebar, &Sidebar::testCameraClicked, this, &VelmarinthApp::onTestCameraClicked);
    connect(sidebar, &Sidebar::testMicClicked, this, &VelmarinthApp::onTestMicClicked);
    connect(sidebar, &Sidebar::voiceClarityChanged, this, [this](bool on) {
        if (!m_voiceClarity)
            return;
        on ? m_voiceClarity->enable() : m_voiceClarity->disable();
        qCInfo(lcApp) << "Voice clarity" << (on ? "enabled" : "disabled");
    });
    connect(sidebar, &Sidebar::echoCancellationChanged, this, [this](bool on) {
        if (!m_echoCanceller)
            return;
        on ? m_echoCanceller->enable() : m_echoCanceller->disable();
        qCInfo(lcApp) << "Echo cancellation" << (on ? "enabled" : "disabled");
    });

    // What the sidebar shows of the rest of the program.
    connect(this, &VelmarinthApp::tokenBalanceChanged, sidebar->tokenDisplay, &TokenDisplay::setBalance);
    if (MainWindow *window = m_mainWindow.get()) {
        connect(window, &MainWindow::focusModeChanged, sidebar, &Sidebar::setFocusModeChecked);
        connect(window, &MainWindow::focusModeAvailableChanged, sidebar, &Sidebar::setFocusModeAvailable);
        sidebar->setFocusModeAvailable(window->focusModeAvailable);
        if (SystemBar *bar = window->systemBar)
            connect(bar, &SystemBar::disconnectClicked, this, [this] {
                qCInfo(lcApp) << "User clicked Disconnect \u2014 tearing down AirPlay session";
                disconnectIphone("user");
            });
    }

    // The initial device choice: what the lists show now.
    setChosenCaptureDevices(sidebar->currentCameraId(), sidebar->currentMicId());
    m_layers->m_selectedCamera = m_layers->m_chosenCameraId;
    qCInfo(lcApp) << "Initial camera ID:" << m_layers->m_chosenCameraId << "mic ID:" << m_layers->m_chosenMicId;
}

void VelmarinthApp::setSystemAudioCaptured(bool on)
{
    m_captureSystemAudio = on;
    qCInfo(lcApp) << "System audio in mirror takes:" << (on ? "on" : "off");
}

void VelmarinthApp::onSessionsFolderChanged(const QString &path)
{
    qInfo().noquote() << "[App] Sessions folder changed to:" << path;
    // Every reader of the library follows at once; sessions already made
    // stay where they are, and a running take keeps its folder.
    if (m_sessionRecorder)
        m_sessionRecorder->setSessionsRoot(path);
    if (m_sessionArchive)
        m_sessionArchive->setRoot(path);
    if (m_localApi)
        m_localApi->setSessionsRoot(path);
}

void VelmarinthApp::onCameraDeviceChanged(const QByteArray &id)
{
    m_layers->m_chosenCameraId = id;
    m_layers->m_selectedCamera = id;
    if (m_presenterActive && m_cameraBubble) {
        m_cameraBubble->stop();
        m_cameraBubble->start(id);
    }
}

void VelmarinthApp::onMicDeviceChanged(const QByteArray &id)
{
    m_layers->m_chosenMicId = id;
    // A microphone lent to a desktop take comes back with the new choice
    // when the take lets it go.
    if (m_presenterActive && m_micCapture && !m_desktopTakeOwnsMic) {
        m_micCapture->stop();
        m_micCapture->start(id);
    }
}

void VelmarinthApp::onTestCameraClicked()
{
    if (!m_cameraBubble)
        return;
    if (Sidebar *sidebar = sidebarView())
        sidebar->populateDeviceLists();
    if (m_cameraBubble->isRunning()) {
        m_cameraBubble->stop();
        return;
    }
    m_cameraBubble->start(m_layers->m_chosenCameraId);
    QPointer<CameraBubble> bubble = m_cameraBubble;
    QTimer::singleShot(m_cameraTestMs, this, [this, bubble] {
        if (bubble && !m_presenterActive)
            bubble->stop();
    });
}

void VelmarinthApp::noteSettingNotSaved()
{
    if (Sidebar *sidebar = sidebarView())
        sidebar->showSaveWarning();
}

void VelmarinthApp::showSidebarConnection(const QString &text, const QString &state)
{
    if (Sidebar *sidebar = sidebarView())
        sidebar->updateConnectionState(text, state);
}

void VelmarinthApp::closeSidebarForTake()
{
    if (Sidebar *sidebar = sidebarView())
        sidebar->closeSidebar();
}

QByteArray VelmarinthApp::chosenCameraId() const
{
    return m_layers->m_chosenCameraId;
}

QByteArray VelmarinthApp::chosenMicId() const
{
    return m_layers->m_chosenMicId;
}

} // namespace velmarinth
