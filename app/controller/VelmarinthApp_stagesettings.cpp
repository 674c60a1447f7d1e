// The stage top bar and the full-page settings: the page's signals are
// passed on as the sidebar's, so one set of handlers serves both views; the
// bar's requests open the page; profile, balance, receiver name and Focus
// Mode reach both as they reach the sidebar.

#include "app/controller/ControllerLog_p.h"
#include "app/controller/VelmarinthApp.h"

#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "gui/Sidebar.h"
#include "stage/StageSettingsPage.h"
#include "stage/StageTopBar.h"

namespace velmarinth {

namespace {

// Gives null when there is no window or its settingsPage is unset, so callers test only the
// returned pointer. The cast is unchecked: whatever the window keeps in settingsPage must really
// be a StageSettingsPage.
stage::StageSettingsPage *settingsPageOf(MainWindow *window)
{
    return window ? static_cast<stage::StageSettingsPage *>(window->settingsPage) : nullptr;
}

// Same contract as settingsPageOf, for the window's stageTopBar.
stage::StageTopBar *topBarOf(MainWindow *window)
{
    return window ? static_cast<stage::StageTopBar *>(window->stageTopBar) : nullptr;
}

} // namespace

// Meant to run once per window: these are plain connects, so a second call would deliver each
// signal twice.
void VelmarinthApp::wireStageSettings()
{
    MainWindow *window = m_mainWindow.get();
    stage::StageSettingsPage *page = settingsPageOf(window);
    stage::StageTopBar *bar = topBarOf(window);
    if (!window)
        return;
    using Page = stage::StageSettingsPage;
    if (page) {
        // Signal to signal: a sign-out click on the page re-emits Sidebar::signOutClicked, which
        // wireSidebarAccountRows ties to onSignOut. Without a sidebar these page signals reach no
        // handler, while the connections further down are still made.
        if (Sidebar *sidebar = sidebarView()) {
            connect(page, &Page::receiverNameChanged, sidebar, &Sidebar::receiverNameChanged);
            connect(page, &Page::pinToggleChanged, sidebar, &Sidebar::pinToggleChanged);
            connect(page, &Page::sessionsFolderChanged, sidebar, &Sidebar::sessionsFolderChanged);
            connect(page, &Page::tourRequested, sidebar, &Sidebar::tourRequested);
            connect(page, &Page::signInClicked, sidebar, &Sidebar::signInClicked);
            connect(page, &Page::signOutClicked, sidebar, &Sidebar::signOutClicked);
            connect(page, &Page::analyticsToggleChanged, sidebar, &Sidebar::analyticsToggleChanged);
            connect(page, &Page::cameraDeviceChanged, sidebar, &Sidebar::cameraDeviceChanged);
            connect(page, &Page::micDeviceChanged, sidebar, &Sidebar::micDeviceChanged);
            connect(page, &Page::testMicClicked, sidebar, &Sidebar::testMicClicked);
            connect(page, &Page::voiceClarityChanged, sidebar, &Sidebar::voiceClarityChanged);
            connect(page, &Page::echoCancellationChanged, sidebar, &Sidebar::echoCancellationChanged);
            connect(page, &Page::systemAudioChanged, sidebar, &Sidebar::systemAudioChanged);
        }
        // Goes straight to the controller, so it works without a sidebar too.
        connect(page, &Page::aiReportRequested, this, [this] { openAiReport(QString()); });
        connect(window, &MainWindow::focusModeChanged, page, &Page::setFocusModeChecked);
        connect(window, &MainWindow::focusModeAvailableChanged, page, &Page::setFocusModeAvailable);
        // The signal reports only later changes, so the present value is handed over once here.
        page->setFocusModeAvailable(window->focusModeAvailable);
        connect(this, &VelmarinthApp::tokenBalanceChanged, page, &Page::setTokenBalance);
    }
    if (bar) {
        // The window is tested again because the click comes long after the wiring. Opening
        // through the account button does not count as a first use of settings.
        connect(bar, &stage::StageTopBar::settingsRequested, this, [this] {
            trackFeatureFirstUse(QStringLiteral("settings"));
            if (m_mainWindow)
                m_mainWindow->showStageSettings();
        });
        connect(bar, &stage::StageTopBar::accountRequested, this, &VelmarinthApp::showStageAccount);
        connect(this, &VelmarinthApp::tokenBalanceChanged, bar, &stage::StageTopBar::setTokenBalance);
        // First fill only; later renames arrive through showReceiverNameOnStage.
        bar->setReceiverName(SettingsStore::instance().receiverName());
    }
}

void VelmarinthApp::showStageAccount()
{
    if (!m_mainWindow)
        return;
    // The page is opened first and looked up afterwards, then switched to its section.
    m_mainWindow->showStageSettings();
    if (stage::StageSettingsPage *page = settingsPageOf(m_mainWindow.get()))
        page->showSection(3);
}

// Bar and page are tested separately, so either one is updated when the other is absent.
void VelmarinthApp::showProfileOnStage(const QString &email)
{
    if (stage::StageTopBar *bar = topBarOf(m_mainWindow.get()))
        bar->setUserProfile(email);
    if (stage::StageSettingsPage *page = settingsPageOf(m_mainWindow.get()))
        page->setUserProfile(email);
}

// Reads the name from the settings store, so a rename must be stored before this is called.
void VelmarinthApp::showReceiverNameOnStage()
{
    const QString name = SettingsStore::instance().receiverName();
    if (stage::StageTopBar *bar = topBarOf(m_mainWindow.get()))
        bar->setReceiverName(name);
    // The page's field was filled when it was built: after a rename in the
    // sidebar it would show, and on Enter send back, the old name.
    if (stage::StageSettingsPage *page = settingsPageOf(m_mainWindow.get()))
        page->setReceiverName(name);
}

// The page's pinToggleChanged is forwarded to onPinToggleChanged, so a setter that emitted it
// would feed the value back into the handler.
void VelmarinthApp::showPinOnSettingsViews(bool on)
{
    if (Sidebar *sidebar = sidebarView())
        sidebar->setPinChecked(on);
    if (stage::StageSettingsPage *page = settingsPageOf(m_mainWindow.get()))
        page->setPinChecked(on);
}

// Updates the bar alone; the sidebar's connection text goes separately through
// showSidebarConnection.
void VelmarinthApp::showConnectionOnStage(bool connected, const QString &deviceName)
{
    if (stage::StageTopBar *bar = topBarOf(m_mainWindow.get()))
        bar->setConnectionState(connected, deviceName);
}

} // namespace velmarinth
