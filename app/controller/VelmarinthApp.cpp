#include "app/controller/VelmarinthApp.h"

#include "app/shell/SparkleUpdater.h"
#include "app/shell/UrlScheme.h"
#include "gui/DarkTooltip.h"

#include <QStackedWidget>

#include <QLoggingCategory>
#include <QWidget>

Q_LOGGING_CATEGORY(lcApp, "velmarinth.app.controller")

namespace velmarinth {

VelmarinthApp::VelmarinthApp(QObject *parent)
    : QObject(parent)
{
    qCInfo(lcApp) << "Creating VelmarinthApp...";

    m_mainWindow = std::make_unique<MainWindow>(false, nullptr);
    MainWindow::applyAppStyleSheet();
    DarkTooltip::install();
    m_controlPanel = m_mainWindow->controlPanel;
    m_floatingToolbar = m_mainWindow->floatingToolbar;

    if (QWidget *consolePage = m_mainWindow->pageStack->widget(MainWindow::MainPage)) {
        m_pinOverlay = new PinOverlay(consolePage);
        m_pinOverlay->hide();
    }

    // There is no sign-in page in this build, so the window opens on the
    // console instead of waiting for an account.
    m_mainWindow->showMainPage();

    qCInfo(lcApp) << "All components created.";
}

VelmarinthApp::~VelmarinthApp()
{
    shutdown();
}

void VelmarinthApp::init()
{
    if (m_initialised)
        return;
    m_initialised = true;

    urlscheme::setHandler(urlscheme::handlerStorage(), [this](const QUrl &url) { onUrlReceived(url); });
    urlscheme::registerScheme();
    urlscheme::handleCommandLineUrl(urlscheme::handlerStorage());

    checkForUpdatesInBackground();
}

void VelmarinthApp::shutdown()
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    qCInfo(lcApp) << "Shutting down VelmarinthApp...";
    urlscheme::setHandler(urlscheme::handlerStorage(), {});
    m_updater.reset();
    qCInfo(lcApp) << "VelmarinthApp stopped.";
}

QWidget *VelmarinthApp::mainWidget() const
{
    return m_mainWindow.get();
}

void VelmarinthApp::onUrlReceived(const QUrl &url)
{
    qCInfo(lcApp).noquote() << "URL received:" << urlscheme::redactedForLog(url);
}

void VelmarinthApp::ensureUpdater(bool userInitiated)
{
    if (m_updater)
        return;
    m_updater = std::make_unique<SparkleUpdater>();
    qCInfo(lcApp).noquote() << (userInitiated ? "Sparkle updater initialized (user-initiated). Feed:"
                                              : "Sparkle updater initialized. Feed:")
                            << urlscheme::redactedForLog(QUrl(QString::fromStdString(m_updater->feedUrl())));
    connect(m_updater.get(), &SparkleUpdater::updateAvailable, this,
            [](const AppcastItem &item, bool) {
                qCInfo(lcApp).noquote() << "An update is available:"
                                        << (item.shortVersion.isEmpty() ? item.version : item.shortVersion);
            });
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
    m_updater->checkForUpdates();
}

} // namespace velmarinth
