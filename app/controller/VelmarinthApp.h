#pragma once
// The application controller: owns every component, starts the receiver,
// wires the signals and carries the product's flows. GUI thread only.

#include "gui/ControlPanel.h"
#include "gui/FloatingToolbar.h"
#include "gui/MainWindow.h"
#include "gui/PinOverlay.h"

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <memory>


namespace velmarinth {

class AirPlayDiscovery;
class AirPlayServer;
class AudioReceiver;
class SparkleUpdater;

class VelmarinthApp : public QObject {
    Q_OBJECT
public:
    explicit VelmarinthApp(QObject *parent = nullptr);
    ~VelmarinthApp() override;

    // Completes start-up once the main window is shown.
    void init();
    // Stops everything in order; safe to call twice.
    void shutdown();

    // The window the process entry shows; null when none could be built.
    QWidget *mainWidget() const;
    MainWindow *mainWindow() const { return m_mainWindow.get(); }
    PinOverlay *pinOverlay() const { return m_pinOverlay; }

    void checkForUpdatesInBackground();
    void checkForUpdatesInteractive();

    // The receiver's network front (owned here; GUI thread).
    AirPlayDiscovery *discovery() const { return m_discovery.get(); }
    AirPlayServer *controlServer() const { return m_controlServer.get(); }

    // The control server's port.
    static constexpr quint16 kControlPort = 7100;

private:
    void onUrlReceived(const QUrl &url);
    void ensureUpdater(bool userInitiated);

    // Discovery and control-server reactions (VelmarinthAppAirPlay.cpp).
    void wireAirPlaySignals();
    void handIdentityToServer();
    void onDiscoveryIdentityChanged();
    void onPairingResetNeeded();
    // The media sockets bound before the control server listens, and the
    // ports it announces for them.
    struct MediaPorts {
        quint16 video = 0;
        quint16 timing = 0;
        quint16 audioData = 0;
        quint16 audioControl = 0;
    };
    MediaPorts bindMediaSockets();

    std::unique_ptr<AirPlayDiscovery> m_discovery;
    std::unique_ptr<AirPlayServer> m_controlServer;
    std::unique_ptr<AudioReceiver> m_audioReceiver;
    // Widgets owned by the main window's tree; taken from it after it is built.
    QPointer<ControlPanel> m_controlPanel;
    QPointer<FloatingToolbar> m_floatingToolbar;
    QPointer<PinOverlay> m_pinOverlay;
    std::unique_ptr<MainWindow> m_mainWindow;
    std::unique_ptr<SparkleUpdater> m_updater;
    bool m_initialised = false;
    bool m_shutDown = false;
};

} // namespace velmarinth
