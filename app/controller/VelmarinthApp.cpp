#include "app/controller/VelmarinthApp.h"

#include "airplay/AirPlayDiscovery.h"
#include "airplay/AirPlayServer.h"
#include "app/shell/SettingsStore.h"
#include "app/shell/SparkleUpdater.h"
#include "app/shell/UrlScheme.h"
#include "gui/DarkTooltip.h"
#include "media/AudioReceiver.h"

#include <QLoggingCategory>
#include <QStackedWidget>
#include <QWidget>

Q_LOGGING_CATEGORY(lcApp, "velmarinth.app.controller")

namespace velmarinth {

VelmarinthApp::VelmarinthApp(QObject *parent)
    : QObject(parent)
    , m_discovery(std::make_unique<AirPlayDiscovery>())
    , m_controlServer(std::make_unique<AirPlayServer>())
    , m_audioReceiver(std::make_unique<AudioReceiver>())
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
    qCInfo(lcApp) << "Initialising VelmarinthApp...";
    qCInfo(lcApp).noquote() << "Identity public key:" << m_discovery->publicKeyHex().left(16) + QStringLiteral("...");

    wireAirPlaySignals();

    urlscheme::setHandler(urlscheme::handlerStorage(), [this](const QUrl &url) { onUrlReceived(url); });
    urlscheme::registerScheme();
    urlscheme::handleCommandLineUrl(urlscheme::handlerStorage());

    // Name and PIN mode before the first registration, so that it already
    // carries the final identity.
    const SettingsStore &settings = SettingsStore::instance();
    m_discovery->updateReceiverName(settings.receiverName());
    m_discovery->setPinMode(settings.requirePin());
    qCInfo(lcApp).noquote() << "PIN mode:" << (settings.requirePin() ? "ON" : "OFF") << "| Receiver:"
                            << settings.receiverName();
    m_discovery->start();

    handIdentityToServer();

    // Media ports are known before the control server takes its first
    // request, so every SETUP answer names real ports.
    const MediaPorts ports = bindMediaSockets();
    m_controlServer->setDeviceId(m_discovery->deviceId());
    m_controlServer->setPinRequired(settings.requirePin());
    m_controlServer->videoDataPort = ports.video;
    m_controlServer->timingPort = ports.timing;
    m_controlServer->setAudioPorts(ports.audioData, ports.audioControl);
    qCInfo(lcApp) << "Ports: video=" << ports.video << "ntp=" << ports.timing << "audio=" << ports.audioData
                  << "audioCtrl=" << ports.audioControl;

    if (!m_controlServer->start(kControlPort))
        qCCritical(lcApp) << "Failed to start AirPlay server on port" << kControlPort;

    checkForUpdatesInBackground();

    m_initialised = true;
    qCInfo(lcApp) << "VelmarinthApp initialised. Waiting for AirPlay connections...";
}

void VelmarinthApp::shutdown()
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    qCInfo(lcApp) << "Shutting down VelmarinthApp...";
    urlscheme::setHandler(urlscheme::handlerStorage(), {});
    if (m_discovery)
        m_discovery->stop();
    if (m_controlServer)
        m_controlServer->stop();
    if (m_audioReceiver)
        m_audioReceiver->stop();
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
