// The console home's connections: what its buttons, cards and shortcuts ask
// for reaches the existing handlers; the connection, the receiver name and
// the mirrored picture are pushed into it.

#include "app/controller/VelmarinthApp.h"

#include "app/controller/ControllerLog_p.h"
#include "app/controller/TakeLayers.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "gui/OverlayWidget.h"
#include "media/MirrorFrame.h"
#include "media/VideoWidget.h"
#include "stage/StageHomeWidget.h"
#include "stage/StageIphoneBay.h"

#include <QLoggingCategory>

namespace velmarinth {

namespace {

stage::StageHomeWidget *consoleOf(MainWindow *window)
{
    return window ? window->stageConsole : nullptr;
}

} // namespace

void VelmarinthApp::wireConsole()
{
    MainWindow *window = m_mainWindow.get();
    stage::StageHomeWidget *home = consoleOf(window);
    if (!home)
        return;

    // The controller reads the console's choices and fills its shelf
    // through the typed views; views given before init (another home, a
    // test's double) are kept.
    if (!m_views.consoleHome) {
        LibraryViews views = m_views;
        views.consoleHome = home;
        setLibraryViews(views);
    }
    if (!m_layers->m_presenterViews.stageHome) {
        PresenterViews presenter = m_layers->m_presenterViews;
        presenter.stageHome = home;
        setPresenterViews(presenter);
    }

    using Home = stage::StageHomeWidget;
    connect(home, &Home::recordRequested, this, &VelmarinthApp::onConsoleRecordRequested);
    connect(home, &Home::sourceChanged, this, &VelmarinthApp::onConsoleSourceChanged);
    connect(home, &Home::focusRequested, this, [this] {
        trackFeatureFirstUse(QStringLiteral("focus_window"));
        enterConsoleFocus();
    });
    connect(home, &Home::presenterRequested, this, &VelmarinthApp::onPresenterClicked);
    connect(home, &Home::presenterRequested, this, [this] { trackFeatureFirstUse(QStringLiteral("camera")); });
    connect(home, &Home::micToggled, this, [this] { trackFeatureFirstUse(QStringLiteral("microphone")); });
    connect(home, &Home::systemAudioToggled, this, [this] { trackFeatureFirstUse(QStringLiteral("system_audio")); });
    connect(home, &Home::screenshotRequested, this, &VelmarinthApp::onScreenshotClicked);
    connect(home, &Home::laserPointerToggled, this, [this](bool on) {
        if (m_liveOverlayWidget)
            m_liveOverlayWidget->setLaserPointer(on);
    });
    if (m_liveOverlayWidget)
        m_liveOverlayWidget->setLaserPointer(false);
    connect(home, &Home::animateClicksToggled, this, [this](bool on) {
        qCInfo(lcApp).noquote() << "Smart capture · Animate clicks" << (on ? "ON" : "OFF")
                                << "— applied post-recording.";
        if (on)
            trackFeatureFirstUse(QStringLiteral("smart_capture"));
    });
    connect(home, &Home::snapshotOnClickToggled, this, [this](bool on) {
        qCInfo(lcApp).noquote() << "Smart capture · Snapshot on click" << (on ? "ON" : "OFF")
                                << "— captured during the take.";
        if (on)
            trackFeatureFirstUse(QStringLiteral("smart_capture"));
    });
    connect(home, &Home::sessionActivated, this, &VelmarinthApp::onSessionClicked);
    connect(home, &Home::viewAllRequested, this, [this] {
        MainWindow *window = m_mainWindow.get();
        if (!window || window->currentPage() != MainWindow::MainPage)
            return;
        trackFeatureFirstUse(QStringLiteral("sessions_browser"));
        if (!m_views.sessionsDrawer || !m_views.sessionsDrawer->isOpen())
            onSessionsClicked();
        if (window->sessionsDrawer) {
            window->sessionsDrawer->show();
            window->sessionsDrawer->raise();
        }
    });
    connect(home, &Home::settingsRequested, this, [this] {
        trackFeatureFirstUse(QStringLiteral("settings"));
        if (m_mainWindow)
            m_mainWindow->showStageSettings();
    });
    connect(home, &Home::accountRequested, this, &VelmarinthApp::showStageAccount);

    // The menu's library command behaves like the console's view-all link.
    connect(window, &MainWindow::libraryDrawerRequested, home, &Home::viewAllRequested);
    home->setPresenterActive(m_presenterActive);
    showConsoleReceiverName();
    if (m_sessionArchive)
        buildHomeSessions(m_sessionArchive.get(), home);
}

void VelmarinthApp::showConsoleConnection(bool connected, const QString &deviceName)
{
    if (stage::StageHomeWidget *home = consoleOf(m_mainWindow.get()))
        home->setConnectionState(connected, deviceName);
    showConnectionOnStage(connected, deviceName);
}

void VelmarinthApp::showConsoleReceiverName()
{
    // The name the phone lists is the stored one, whatever the user set.
    if (stage::StageHomeWidget *home = consoleOf(m_mainWindow.get()))
        home->setReceiverName(SettingsStore::instance().receiverName());
    showReceiverNameOnStage();
}

QSize VelmarinthApp::feedConsoleBay(const media::MirrorFramePtr &frame)
{
    MainWindow *window = m_mainWindow.get();
    stage::StageHomeWidget *home = consoleOf(window);
    // In the live layout the live view shows the mirror; a hidden console
    // needs no picture.
    if (!home || !frame || window->currentPage() != MainWindow::MainPage || window->mainPageLive
        || !home->isVisible())
        return {};
    // Nor does a bay nobody can see: a minimised window, or a bay scrolled
    // out of the console's view or under another of its panels. It shows
    // the next frame when it comes back.
    stage::StageIphoneBay *bay = home->iphoneBay();
    if (window->isMinimized() || bay->surface()->visibleRegion().isEmpty())
        return {};
    const QSize size = bay->frameSizeFor(frame->size());
    if (size.isEmpty())
        return {};
    // Converted straight to the bay's size (made on the decode thread when
    // the decoder knew the size): a full-size copy of every frame would
    // cost more than the whole bay.
    QImage picture = frame->imageAt(size);
    if (picture.isNull())
        picture = frame->scaledImage(size);
    if (picture.isNull())
        return {};
    home->setIphoneFrame(picture);
    // Numbered as the live view numbers the frames it is handed (every
    // frame, the hidden view too), for the frame trace.
    if (m_liveView)
        bay->surface()->traceNumber = m_liveView->framesReceivedCount();
    return size;
}

} // namespace velmarinth
