// Start-up (init) and the ordered shutdown.

#include "app/controller/VelmarinthApp.h"
#include "app/controller/TakeLayers.h"
#include "app/controller/SessionReview.h"
#include "media/MirrorAudioChain.h"

#include "airplay/AirPlayDiscovery.h"
#include "analytics/AnalyticsManager.h"
#include "airplay/AirPlayServer.h"
#include "airplay/NtpTimingServer.h"
#include "ai/AIService.h"
#include "app/controller/ControllerLog_p.h"
#include "app/shell/SparkleUpdater.h"
#include "app/shell/UrlScheme.h"
#include "auth/AuthManager.h"
#include "foundation/SettingsStore.h"
#include "media/MirrorVideoChain.h"
#include "media/AudioDecoder.h"
#include "media/AudioPlayer.h"
#include "media/AudioReceiver.h"
#include "media/VideoDecoder.h"
#include "media/VideoReceiver.h"
#include "recording/capture/DesktopRecordingController.h"
#include "recording/capture/DesktopTakeFinalizer.h"
#include "recording/capture/SessionRecorder.h"
#include "recording/export/ExportOutputFile.h"
#include "foundation/AppPaths.h"
#include "foundation/ThreadHandOff.h"

#include <QDateTime>
#include <QDir>
#include <QSet>
#include <QThread>
#include <QTimer>

namespace velmarinth {

void VelmarinthApp::init()
{
    if (m_initCalled) {
        qCWarning(lcApp) << "VelmarinthApp::init called twice; ignored";
        return;
    }
    m_initCalled = true;

    qCInfo(lcApp) << "Initialising VelmarinthApp...";
    if (m_discovery)
        qCInfo(lcApp).noquote() << "Identity public key:" << m_discovery->publicKeyHex().left(16) + QStringLiteral("...");

    // The audio decoder is on its thread before any signal can reach it.
    if (m_audioChain)
        m_audioChain->startDecodeThread();
    qCInfo(lcApp) << "Audio decode thread started";

    wireSignals();
    startAccountServices();

    // URLs handed to the program (command line, later instances) reach the
    // routing on the GUI thread.
    urlscheme::setHandler(urlscheme::handlerStorage(), [this](const QUrl &url) {
        qCInfo(lcApp).noquote() << "URL scheme callback received:" << urlscheme::redactedForLog(url);
        handoff::postTo(this, [this, url] { routeSchemeUrl(url); }, Qt::QueuedConnection);
    });
    urlscheme::registerScheme();
    urlscheme::handleCommandLineUrl(urlscheme::handlerStorage());

    // Discovery gets the name and PIN mode before it registers, so the first
    // advertisement already carries the final identity.
    ReceiverConfig config = receiverConfigFromSettings();
    applyReceiverConfig(config);
    qCInfo(lcApp).noquote() << "PIN mode:" << (config.requirePin ? "ON" : "OFF") << "| Receiver:" << config.receiverName;
    if (m_discovery)
        m_discovery->start();
    handIdentityToServer();

    // The media sockets are bound and their ports written into the control
    // server before it accepts its first request, so every SETUP answer
    // names real ports.
    if (m_videoReceiver)
        m_videoReceiver->bind();
    if (m_timingServer)
        m_timingServer->bindSocket();
    if (m_audioReceiver)
        m_audioReceiver->bind();
    if (m_server && m_discovery)
        m_server->setDeviceId(m_discovery->deviceId());
    if (m_videoReceiver)
        config.videoDataPort = m_videoReceiver->localPort();
    if (m_timingServer)
        config.timingPort = m_timingServer->localPort();
    if (m_audioReceiver) {
        config.audioDataPort = m_audioReceiver->dataPort();
        config.audioControlPort = m_audioReceiver->controlPort();
    }
    applyReceiverConfig(config);
    qCInfo(lcApp).noquote() << "Ports: video=" << (m_videoReceiver ? m_videoReceiver->localPort() : 0)
                            << "ntp=" << (m_timingServer ? m_timingServer->localPort() : 0)
                            << "audio=" << (m_audioReceiver ? m_audioReceiver->dataPort() : 0)
                            << "audioCtrl=" << (m_audioReceiver ? m_audioReceiver->controlPort() : 0);

    if (!listenForSenders())
        qCCritical(lcApp) << "Failed to start AirPlay server on port" << m_ports.control;

    // The mirroring stream's worker starts only once the control server listens.
    if (m_videoReceiver)
        m_videoReceiver->start();
    if (m_timingServer)
        m_timingServer->start();

    checkForUpdatesInBackground();

    // Usage analytics: the account context first, so the launch event
    // carries it; then what the launch reports.
    syncAnalyticsUserContext();
    if (m_analytics && SettingsStore::instance().analyticsEnabled())
        m_analytics->start();
    trackAppUpdated();

    m_initialised = true;
    recoverInterruptedTakes();
    applyIdleConnectionStatus();
    scheduleStartupWizard();
    qCInfo(lcApp) << "VelmarinthApp initialised. Waiting for AirPlay connections...";
}

void VelmarinthApp::recoverInterruptedTakes()
{
    // Takes can start as soon as init returns, and a take's folder looks
    // like a killed one's until its session.json is written. Only the
    // folders present now are candidates: every take folder is made
    // exclusively (mkdir), so no take of this run can have one of them.
    // The folder both kinds of take are written to.
    const QString root = QDir(SettingsStore::instance().sessionsFolder()).absolutePath();
    QSet<QString> before;
    for (const QString &name : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks))
        before.insert(root + QLatin1Char('/') + name);
    const QString ffmpeg = AppPaths::ffmpegPath();
    std::function<void()> gate = m_takeRecoveryGate;
    // Partial files of exports the killed program was writing; an export of
    // this run may start meanwhile, and its partial file is newer than this.
    const QDateTime startedAt = QDateTime::currentDateTimeUtc();
    m_takeRecovery = handoff::runJob([this, root, before, ffmpeg, gate, startedAt] {
        if (gate)
            gate();
        // Those in the sessions folder, and those its record lists in any
        // folder the user exported to.
        QStringList partials = recording::removeLeftoverPartialFiles(root, startedAt);
        partials += recording::removeRecordedPartialFiles(startedAt);
        for (const QString &file : std::as_const(partials))
            qCInfo(lcApp).noquote() << "Removed the partial file of an interrupted export:" << file;
        if (before.isEmpty())
            return;
        const auto listedBefore = [&before](const QString &folder) { return before.contains(folder); };
        // Mirror takes first: the desktop step leaves a folder with a mirror
        // take's video alone, and the mirror step only takes folders with
        // the mirror's microphone track.
        QStringList finished = recording::SessionRecorder::recoverInterruptedTakes(root, ffmpeg, listedBefore);
        finished += recording::recoverInterruptedDesktopTakes(root, ffmpeg, listedBefore);
        // Shutdown waits for this job, so the object is still here.
        handoff::postTo(this, [this, finished] {
            for (const QString &folder : finished)
                qCInfo(lcApp).noquote() << "Finished an interrupted take:" << folder;
            emit interruptedTakesRecovered(finished);
        }, Qt::QueuedConnection);
    });
}

void VelmarinthApp::waitForTakeRecovery()
{
    if (m_takeRecovery.isRunning()) {
        qCInfo(lcApp) << "Waiting for the interrupted takes being finished";
        handoff::waitFor(m_takeRecovery);
    }
}

bool VelmarinthApp::listenForSenders()
{
    if (!m_server)
        return false;
    // The product listens on every interface on its fixed port; other
    // addresses and port 0 (any free port) are for tests.
    if (m_ports.controlAddress == QHostAddress(QHostAddress::Any) && m_ports.control != 0)
        return m_server->start(m_ports.control);
    return m_server->listen(m_ports.controlAddress, m_ports.control);
}

void VelmarinthApp::routeSchemeUrl(const QUrl &url)
{
    // Sign-in callbacks belong to the account manager.
    if (url.host(QUrl::FullyDecoded).toLower() == QLatin1String("oauth")
        || url.path(QUrl::FullyDecoded).toLower().contains(QLatin1String("oauth"))) {
        if (m_authManager)
            m_authManager->handleOAuthCallback(url);
        return;
    }
    qCWarning(lcApp).noquote() << "Unrouted velmarinth:// URL:" << urlscheme::redactedForLog(url);
}

void VelmarinthApp::shutdown()
{
    if (!m_initialised)
        return;
    m_initialised = false;

    qCInfo(lcApp) << "Shutting down VelmarinthApp...";
    trackQuit();
    // Captures made just before the quit still become recap items.
    settleRecapCaptures();

    // Takes are saved before anything they read from goes away: the mirror
    // take is finished here on the GUI thread; a desktop take is stopped and
    // its file waited for.
    if (m_sessionRecorder && m_sessionRecorder->isRecording()) {
        qCInfo(lcApp) << "Shutdown: saving the running mirror take.";
        m_sessionRecorder->stopRecording(true);
    }
    if (m_desktopRecording) {
        m_desktopRecording->requestStop();
        m_desktopRecording->waitForFinishing();
    }
    m_layers->sidecarsOnShutdown();
    // Interrupted takes being finished are finished: a merge cut off now
    // would leave its take as broken as the kill did.
    waitForTakeRecovery();

    urlscheme::setHandler(urlscheme::handlerStorage(), {});
    // The takes are stopped: no notice is held for a window about to go,
    // and the process-wide take flag does not outlive this controller.
    if (m_updater)
        m_updater->disconnect(this);
    m_updater.reset();
    m_updateNotices.reset();
    m_mirrorTakeInFlight = false;
    SparkleUpdater::setRecordingInFlight(false);
    // An answer still streaming has nobody left to show it to.
    if (m_aiService)
        m_aiService->cancelRequest();
    // No recap change reaches the feed of a window about to go.
    if (m_review)
        m_review->dropSidebarBinding();
    if (m_attemptWatchdog)
        m_attemptWatchdog->stop();

    if (m_discovery)
        m_discovery->stop();
    if (m_server)
        m_server->stop();
    if (m_timingServer)
        m_timingServer->stop();

    // From here on no unit enters the queue: the producer is cut off and the
    // receiver stopped before the consumer is told to stop.
    if (m_nalConnection)
        disconnect(m_nalConnection);
    if (m_videoReceiver)
        m_videoReceiver->stop();
    if (m_audioReceiver)
        m_audioReceiver->stop();

    stopVideoDecodeThread();

    if (AudioPlayer *player = audioPlayer())
        player->stop();
    stopAudioDecodeThread();

    // The presenter's devices release the microphone and the camera; the
    // take's microphone connection goes with them.
    disconnect(m_micTakeConnection);
    if (m_micCapture)
        m_micCapture->stop();
    if (m_cameraBubble)
        m_cameraBubble->stop();

    // Last: a final batch of at most its budget; what is not sent stays on disk.
    if (m_analytics)
        m_analytics->shutdown();

    qCInfo(lcApp) << "VelmarinthApp stopped.";
}

void VelmarinthApp::stopAudioDecodeThread()
{
    // A decoder stuck in a call is abandoned with its thread, which keeps it.
    if (m_audioChain)
        m_audioChain->stopDecodeThread(std::chrono::milliseconds(m_timings.audioThreadStopMs));
}

} // namespace velmarinth
