// AirPlay sessions as the controller sees them: the connection-attempt
// funnel, connect and disconnect, the pairing PIN and identity, the stream
// keys and audio set-up, and the teardown.

#include "app/controller/VelmarinthApp.h"
#include "gui/SystemBar.h"

#include "recording/archive/SessionRecap.h"
#include "recording/edit/SessionLayout.h"

#include "airplay/AirPlayDiscovery.h"
#include "airplay/AirPlayServer.h"
#include "airplay/NtpTimingServer.h"
#include "gui/OverlayWidget.h"
#include "app/controller/ControllerLog_p.h"
#include "recording/capture/IPhoneSidecarRecorder.h"
#include "recording/capture/DesktopRecordingController.h"
#include "recording/capture/SessionRecorder.h"
#include "recording/archive/SceneDetector.h"
#include "recording/archive/SessionRecap.h"
#include "foundation/SettingsStore.h"
#include "foundation/UserText.h"
#include "media/MirrorVideoChain.h"
#include "media/AudioDecoder.h"
#include "media/AudioPlayer.h"
#include "media/AudioReceiver.h"
#include "media/VideoDecoder.h"
#include "media/VideoReceiver.h"
#include "media/VideoWidget.h"
#include "foundation/ThreadHandOff.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <stdexcept>
#include <utility>

namespace velmarinth {

using analytics::AirPlayFunnel;

namespace {

constexpr int kStreamKeyBytes = 16;

const char *const kIdleStatusText = "Waiting for AirPlay connection...";
const char *const kIdleStatusColour = "#888888";
// The firewall verdicts from which inbound connections are taken to be dropped.
constexpr int kInboundBlocked = 2;

} // namespace

// ---- the connection-attempt funnel ----------------------------------------------

void VelmarinthApp::beginAirPlayAttempt()
{
    if (m_attemptStage != AirPlayFunnel::NoAttempt)
        return;
    m_attemptStage = AirPlayFunnel::Connecting;
    startAttemptClock();
    if (!m_attemptWatchdog) {
        m_attemptWatchdog = new QTimer(this);
        m_attemptWatchdog->setSingleShot(true);
        // A coarse timer may fire 5 % early; the report says how long the attempt ran.
        m_attemptWatchdog->setTimerType(Qt::PreciseTimer);
        connect(m_attemptWatchdog, &QTimer::timeout, this, [this] { resolveAirPlayAttempt("timeout"); });
    }
    m_attemptWatchdog->start(m_timings.attemptWatchdogMs);
    track(QStringLiteral("airplay_connect_attempted"));
}

void VelmarinthApp::startAttemptClock()
{
    m_attemptStartMs = m_clock();
}

bool VelmarinthApp::isAttemptWatchdogActive() const
{
    return m_attemptWatchdog && m_attemptWatchdog->isActive();
}

void VelmarinthApp::noteAirPlayStage(int stage)
{
    if (m_attemptStage == AirPlayFunnel::NoAttempt || stage <= m_attemptStage)
        return;
    m_attemptStage = stage;
    if (stage >= AirPlayFunnel::FirstFrame) {
        m_attemptStartMs = -1;
        if (m_attemptWatchdog)
            m_attemptWatchdog->stop();
    }
}

void VelmarinthApp::resolveAirPlayAttempt(const char *trigger)
{
    AirPlayFunnel::Outcome outcome;
    if (m_attemptStage >= AirPlayFunnel::Connecting && m_attemptStage < AirPlayFunnel::FirstFrame)
        outcome = {m_attemptStage, AirPlayFunnel::reasonForStage(m_attemptStage)};
    m_attemptStage = AirPlayFunnel::NoAttempt;
    if (m_attemptWatchdog)
        m_attemptWatchdog->stop();
    if (outcome.stage != AirPlayFunnel::NoAttempt)
        emitAirPlayFailure(outcome, trigger);
}

void VelmarinthApp::emitAirPlayFailure(const AirPlayFunnel::Outcome &outcome, const char *trigger)
{
    const qint64 ms = m_attemptStartMs >= 0 ? qMax<qint64>(0, m_clock() - m_attemptStartMs) : 0;
    m_attemptStartMs = -1;
    qCInfo(lcApp).noquote() << "AirPlay attempt failed at stage" << outcome.stage << outcome.reason << "after" << ms
                            << "ms (" << trigger << ")";
    track(QStringLiteral("airplay_connect_failed"), {{QStringLiteral("last_stage"), outcome.stage},
                                                     {QStringLiteral("reason"), QString::fromLatin1(outcome.reason)},
                                                     {QStringLiteral("trigger"), QString::fromLatin1(trigger)},
                                                     {QStringLiteral("ms_since_attempt"), ms}});
}

// ---- connect and disconnect -----------------------------------------------------

void VelmarinthApp::onClientConnecting(const QString &deviceName)
{
    qCInfo(lcApp) << "Device connecting:" << deviceName;
    beginAirPlayAttempt();
    if (m_mainWindow) {
        showConnectionStatus(tr("Connecting: %1").arg(deviceName), QStringLiteral("#FFA500"));
        showSidebarConnection(tr("Connecting to %1...").arg(deviceName), QStringLiteral("connecting"));
        if (m_mainWindow->systemBar)
            m_mainWindow->systemBar->setConnecting(deviceName);
    }
}

void VelmarinthApp::onClientConnected(const QString &deviceName)
{
    qCInfo(lcApp) << "Device connected:" << deviceName;
    m_iphoneConnected = true;

    // A connection long after the last counted one (or the first after a
    // teardown) is a fresh session; after a successful attempt it opens a
    // new one, because the connecting signal only opens one from no attempt.
    const qint64 now = m_clock();
    const bool fresh = m_lastCountedConnectionMs < 0 || now - m_lastCountedConnectionMs >= m_timings.freshConnectionGapMs;
    m_mirroringStartPending = fresh;
    if (fresh) {
        m_lastCountedConnectionMs = now;
        if (m_attemptStage == AirPlayFunnel::FirstFrame) {
            m_attemptStage = AirPlayFunnel::NoAttempt;
            beginAirPlayAttempt();
        }
    }
    if (m_attemptStage == AirPlayFunnel::Connecting)
        noteAirPlayStage(AirPlayFunnel::Connected);
    // A take of an earlier mirroring session is not this session's to review.
    m_lastTakeFolder.clear();
    // A desktop take running: the console page makes way for the live
    // picture before the console learns of the phone.
    const bool desktopTake = m_desktopRecording && m_desktopRecording->isRecording();
    if (desktopTake && m_mainWindow)
        m_mainWindow->setMainPageLive(true);
    showConsoleConnection(true, deviceName);

    // While a desktop take records, the phone joins it and the window stays
    // out of the way.
    if (desktopTake) {
        qCInfo(lcApp) << "iPhone connected during desktop recording — the phone joins the take.";
        m_desktopRecording->setIPhoneConnected(true);
        if (m_mainWindow)
            m_mainWindow->setFocusModeAvailable(true);
        m_mirroringStartMs = now;
        trackMirroringStarted();
        // The phone is shown over the desktop. A layer take records it from
        // here, at the take's time (before its capture began, captureBegan
        // starts it); a baked take keeps the bubble in the running capture.
        if (m_iPhoneBubble) {
            m_iPhoneBubble->showOverDesktop();
            if (m_iphoneLayerTake) {
                if (m_desktopCaptureRunning)
                    startIphoneSidecar(m_desktopRecording->providesRecordingTime()
                                           ? qMax<qint64>(0, m_desktopRecording->recordingTimeMs())
                                           : currentTakeElapsedMs());
            } else {
                m_desktopRecording->refreshCaptureExceptions();
            }
        }
        return;
    }
    if (m_mainWindow) {
        m_mainWindow->showMainPage();
        showConnectionStatus(tr("Connected: %1").arg(deviceName), QStringLiteral("#2ECC71"));
        showSidebarConnection(tr("Connected: %1").arg(deviceName), QStringLiteral("connected"));
        closeSidebarForTake();
    }
    // The presenter's camera comes back with the phone, unless the review
    // page holds it or it floats over a desktop take.
    if (m_cameraBubble && m_presenterActive && !isPresenterPausedForViewer() && !isCameraBubbleFloating())
        m_cameraBubble->show();
    offerLastSnapshotsOnConnect();
    if (m_mainWindow && m_mainWindow->systemBar)
        m_mainWindow->systemBar->setConnected(deviceName);
    // The overlay takes the pointer only in Focus Mode.
    if (m_liveOverlayWidget && m_mainWindow)
        m_liveOverlayWidget->setInteractive(m_mainWindow->focusModeActive);
    if (m_desktopRecording)
        m_desktopRecording->setIPhoneConnected(true);
    if (m_mainWindow)
        m_mainWindow->setFocusModeAvailable(true);
    bindSidebarToRecap(m_liveRecap.get());
    if (m_floatingToolbar) {
        m_floatingToolbar->setPinned(false);
        m_floatingToolbar->setConnected(true);
    }
    // The mirroring session's clock restarts on every connection; its start
    // is reported once per fresh connection.
    m_mirroringStartMs = now;
    trackMirroringStarted();
    if (fresh)
        maybeOfferFocusOnConnect();
}

void VelmarinthApp::offerLastSnapshotsOnConnect()
{
    if (!m_liveRecap || !m_views.sidebar)
        return;
    settleRecapCaptures();
    // A reconnect within the same run keeps what the feed shows.
    if (const qsizetype held = m_liveRecap->items().size(); held > 0) {
        qCInfo(lcApp) << "Reconnect: recap panel has" << held << "live snapshots — preserving, no prompt.";
        return;
    }
    int count = 0;
    const QString draft = findLatestRecapDraft(&count);
    const QString recapJson =
        draft.isEmpty() ? QString() : QDir(draft).filePath(recording::SessionLayout::recapJson());
    if (draft.isEmpty() || count <= 0 || !QFileInfo::exists(recapJson)) {
        startFreshRecap();
        return;
    }
    // The draft is offered back only when its session ended a moment ago:
    // later, the phone is starting a session of its own.
    const qint64 ageSeconds = QFileInfo(recapJson).lastModified().secsTo(QDateTime::currentDateTime());
    if (ageSeconds < 0) {
        startFreshRecap();
        return;
    }
    if (ageSeconds > m_timings.resumeDraftWindowS) {
        qCInfo(lcApp) << "Reconnect: latest draft ended" << ageSeconds << "s ago (> resume window) — starting fresh.";
        startFreshRecap();
        return;
    }
    qCInfo(lcApp).noquote() << "Reconnect: draft" << draft << "ended" << ageSeconds << "s ago — offering resume.";
    // Asked once the connection's own handling is over.
    QTimer::singleShot(0, this, [this, draft, count] {
        if (m_initialised)
            offerResumeRecap(draft, count);
    });
}

void VelmarinthApp::onPairingRefused()
{
    // A refused sender goes no further, so nothing would ever take the
    // indicators out of "Connecting to …": they return to the idle state a
    // teardown leaves. A phone mirroring meanwhile keeps its session and
    // its indicators. The attempt itself stays open for the watchdog, which
    // reports where it stopped.
    if (m_iphoneConnected || !m_mainWindow)
        return;
    qCInfo(lcApp) << "Pairing refused -- the connection indicators return to idle";
    showNoPhoneIndicators(m_sessionRecorder && m_sessionRecorder->isRecording() && m_sessionRecorder->isPaused());
}

void VelmarinthApp::showNoPhoneIndicators(bool takePausedForPhone)
{
    // A take paused for its phone keeps saying so.
    if (m_mainWindow && takePausedForPhone) {
        showConnectionStatus(tr("Recording paused — iPhone disconnected"), QStringLiteral("#E0A030"));
        showSidebarConnection(tr("Recording paused — reconnect to resume"), QStringLiteral("connected"));
    } else if (m_mainWindow) {
        applyIdleConnectionStatus();
        showSidebarConnection(tr("Waiting for connection"), QStringLiteral("disconnected"));
    }
    showConsoleConnection(false, QString());
    if (m_mainWindow && m_mainWindow->systemBar)
        m_mainWindow->systemBar->setDisconnected();
}

void VelmarinthApp::onRecordStarted()
{
    if (m_attemptStage == AirPlayFunnel::Connecting || m_attemptStage == AirPlayFunnel::Connected)
        noteAirPlayStage(AirPlayFunnel::RecordStarted);
}

void VelmarinthApp::disconnectIphone(const char *reason)
{
    m_pendingDisconnectReason = QString::fromLatin1(reason ? reason : "");
    if (m_pendingDisconnectReason == QLatin1String("user"))
        trackFeatureFirstUse(QStringLiteral("disconnect_iphone"));
    // The server closes every sender connection, keeps listening and emits
    // teardown, which runs onTeardown.
    if (m_server)
        m_server->disconnectAllClients();
}

void VelmarinthApp::applyIdleConnectionStatus()
{
    if (!m_mainWindow)
        return;
    // The firewall check's warning replaces the idle text while inbound
    // connections are probably dropped.
    if (m_discovery && m_discovery->inboundVerdict >= kInboundBlocked && !m_discovery->inboundStatusText.isEmpty()) {
        showConnectionStatus(m_discovery->inboundStatusText, QStringLiteral("#E0A030"));
        return;
    }
    showConnectionStatus(QString::fromLatin1(kIdleStatusText), QString::fromLatin1(kIdleStatusColour));
}

void VelmarinthApp::onInboundStatusReady()
{
    // A new firewall verdict changes the idle text, never a phone's status.
    if (!m_iphoneConnected)
        applyIdleConnectionStatus();
}

void VelmarinthApp::showConnectionStatus(const QString &text, const QString &colour)
{
    if (!m_mainWindow)
        return;
    // The log keeps what the window said, for support and for tests of the
    // running program.
    qCInfo(lcApp).noquote() << "Connection status:" << text;
    m_mainWindow->setConnectionStatus(text, colour);
}

// ---- pairing PIN, identity and receiver settings -----------------------------------

void VelmarinthApp::onPinDisplayRequested(const QString &pin)
{
    // The PIN is shown on screen only; the log says that it is.
    qCInfo(lcApp).noquote() << "PIN display requested:" << (pin.isEmpty() ? "HIDE" : "SHOW");
    if (!m_pinOverlay) {
        qCWarning(lcApp) << "PIN overlay not created!";
        return;
    }
    if (pin.isEmpty()) {
        m_pinOverlay->hideAnimated();
        return;
    }
    if (QWidget *parent = m_pinOverlay->parentWidget())
        m_pinOverlay->setGeometry(parent->rect());
    m_pinOverlay->showPin(pin);
    m_pinOverlay->raise();
}

void VelmarinthApp::onPinDismissRequested()
{
    qCInfo(lcApp) << "PIN dismiss requested";
    if (m_pinOverlay)
        m_pinOverlay->hideAnimated();
}

void VelmarinthApp::onPairingResetNeeded()
{
    qCInfo(lcApp) << "Pairing reset: rotating identity after repeated SRP failures";
    // Off, then on: whatever the mode was, PIN mode ends up on with a fresh
    // identity (announced through identityChanged) and every trusted
    // controller forgotten; settings.json keeps the user's choice.
    if (!m_discovery || !m_server)
        return;
    ReceiverConfig config = m_receiverConfig;
    config.requirePin = false;
    applyReceiverConfig(config);
    config.requirePin = true;
    applyReceiverConfig(config);
}

void VelmarinthApp::handIdentityToServer()
{
    if (!m_discovery || !m_server)
        return;
    // The server keeps a reference of its own.
    EVP_PKEY *key = m_discovery->identityKey();
    if (key && EVP_PKEY_up_ref(key) == 1)
        m_server->setIdentityKey(crypto::PKeyPtr(key));
}

void VelmarinthApp::onIdentityChanged()
{
    if (!m_discovery || !m_server)
        return;
    handIdentityToServer();
    m_server->setDeviceId(m_discovery->deviceId());
    qCInfo(lcApp) << "Server identity updated from discovery rotation";
}

void VelmarinthApp::onSettingsApplied(const AppSettings &settings)
{
    qCInfo(lcApp) << "Settings applied";
    ReceiverConfig config = m_receiverConfig;
    // A pasted name is kept as one bounded line.
    const QString name = oneLineText(settings.receiverName, kMaxReceiverNameUnits);
    if (!name.isEmpty())
        config.receiverName = name;
    config.requirePin = settings.requirePin;
    applyReceiverConfig(config);
    if (!name.isEmpty())
        SettingsStore::instance().save({{QStringLiteral("receiver_name"), name}});
    SettingsStore::instance().save({{QStringLiteral("require_pin"), settings.requirePin}});
    showPinOnSettingsViews(settings.requirePin);
    showConsoleReceiverName();
}

void VelmarinthApp::onReceiverNameChanged(const QString &typed)
{
    // A pasted name is kept as one bounded line.
    const QString name = oneLineText(typed, kMaxReceiverNameUnits);
    if (name.isEmpty())
        return;
    ReceiverConfig config = m_receiverConfig;
    config.receiverName = name;
    applyReceiverConfig(config);
    if (!SettingsStore::instance().save({{QStringLiteral("receiver_name"), name}}))
        noteSettingNotSaved();
    showConsoleReceiverName();
}

void VelmarinthApp::onPinToggleChanged(bool on)
{
    qCInfo(lcApp).noquote() << "PIN toggle changed:" << (on ? "ON" : "OFF");
    ReceiverConfig config = m_receiverConfig;
    config.requirePin = on;
    applyReceiverConfig(config);
    // Both views were built from the stored value: the one not clicked would
    // otherwise go on showing the old state, and a click on it would send
    // that state again instead of changing it.
    showPinOnSettingsViews(on);
    if (!SettingsStore::instance().save({{QStringLiteral("require_pin"), on}}))
        noteSettingNotSaved();
}

// ---- stream set-up ----------------------------------------------------------------

void VelmarinthApp::onVideoKeysReady(const QByteArray &key, const QByteArray &iv)
{
    qCInfo(lcApp).noquote() << "Video encryption keys received: key=" << key.size() << "bytes, iv=" << iv.size()
                            << "bytes";
    noteAirPlayStage(AirPlayFunnel::VideoKeysReady);

    if (!m_videoReceiver || key.size() != kStreamKeyBytes || iv.size() != kStreamKeyBytes) {
        qCCritical(lcApp).noquote() << "Cannot set video keys! receiver=" << (m_videoReceiver ? "OK" : "NULL")
                                    << "key.size()=" << key.size() << "iv.size()=" << iv.size();
        return;
    }
    qCInfo(lcApp) << "Setting video decryptor on VideoReceiver";
    try {
        m_videoReceiver->setDecryptionKeys(reinterpret_cast<const std::uint8_t *>(key.constData()),
                                           reinterpret_cast<const std::uint8_t *>(iv.constData()));
    } catch (const std::exception &e) {
        qCCritical(lcApp).noquote() << "Cannot set video keys!" << e.what();
        return;
    }
    // Only the sender whose SETUP produced these keys may stream to us.
    const QHostAddress sender = m_server ? m_server->streamSenderAddress() : QHostAddress();
    if (sender.isNull()) {
        qCWarning(lcApp) << "Video keys without a stream sender; no mirroring connection will be taken";
        m_videoReceiver->clearStreamSender();
    } else {
        m_videoReceiver->setStreamSender(sender);
    }
    m_videoChain->openStream();
}

void VelmarinthApp::onAudioKeysReady(const QByteArray &key, const QByteArray &iv)
{
    qCInfo(lcApp) << "Audio encryption keys received";
    if (!m_audioReceiver)
        return;
    if (key.size() != kStreamKeyBytes || iv.size() != kStreamKeyBytes) {
        qCCritical(lcApp).noquote() << "Cannot set audio keys! key.size()=" << key.size() << "iv.size()=" << iv.size();
        // Whatever key an earlier set-up left must not decrypt this stream:
        // without a valid key the receiver drops the stream's payloads.
        m_audioReceiver->setEncryptionKeys(QByteArray(), QByteArray());
        return;
    }
    m_audioReceiver->setEncryptionKeys(key, iv);
}

void VelmarinthApp::onAudioStreamReady(int codecType, int sampleRate, int channels, int samplesPerFrame)
{
    if (audioPlayer() && audioPlayer()->isPlaying()) {
        qCInfo(lcApp).noquote() << "Audio stream configured (DUPLICATE, skipping): codec=" << codecType
                                << "rate=" << sampleRate;
        return;
    }
    qCInfo(lcApp).noquote() << "Audio stream configured: codec=" << codecType << "rate=" << sampleRate
                            << "ch=" << channels << "spf=" << samplesPerFrame;
    if (m_audioReceiver) {
        // Datagrams are taken from the sender that set the stream up only.
        m_audioReceiver->setSenderAddress(m_server ? m_server->streamSenderAddress() : QHostAddress());
        m_audioReceiver->configureCodec(codecType, sampleRate, channels, samplesPerFrame);
        qCInfo(lcApp).noquote() << "AudioReceiver: starting (running=" << m_audioReceiver->counters().received
                                << "pkts so far)";
        m_audioReceiver->start();
    }
    if (AudioDecoder *decoder = audioDecoder()) {
        qCInfo(lcApp) << "AudioDecoder: queuing configure on decode thread";
        handoff::postTo(
            decoder,
            [decoder, codecType, sampleRate, channels, samplesPerFrame] {
                qCInfo(lcApp, "AudioDecoder: configure executing on decode thread (ct=%d, rate=%d, ch=%d, spf=%d)",
                       codecType, sampleRate, channels, samplesPerFrame);
                decoder->configure(codecType, sampleRate, channels, samplesPerFrame);
            },
            Qt::QueuedConnection);
    }
    if (AudioPlayer *player = audioPlayer()) {
        player->configure(sampleRate, channels);
        player->start();
        qCInfo(lcApp) << "AudioPlayer: started, playing=" << player->isPlaying();
    }
}

void VelmarinthApp::onClientTimingReady(const QString &clientAddress, quint16 clientTimingPort)
{
    qCInfo(lcApp).noquote() << "Client timing endpoint:" << clientAddress << ":" << clientTimingPort;
    if (m_timingServer)
        m_timingServer->setClientTimingEndpoint(clientAddress, clientTimingPort);
}

void VelmarinthApp::onNtpSyncEstablished()
{
    qCInfo(lcApp) << "NTP sync established with client";
}

// ---- teardown -----------------------------------------------------------------

void VelmarinthApp::onSelectiveTeardown(int streamType)
{
    qCInfo(lcApp) << "Selective teardown, stream type:" << streamType;
    // Whichever stream ended, the picture goes (and the scene with it); the
    // session goes on.
    if (m_sceneDetector)
        m_sceneDetector->reset();
    if (m_liveView)
        m_liveView->clearFrame();
}

void VelmarinthApp::onTeardown()
{
    qCInfo(lcApp) << "Full teardown -- resetting for reconnection";
    resolveAirPlayAttempt("teardown");
    hideRecordAgainPill();
    m_reviewDeferred = false;
    // No Focus Mode prompt outlives the mirroring session.
    closeFocusPromptsForTeardown();

    // The reason goes with the end of the mirroring session ("iphone": the
    // sender ended it).
    const QString reason =
        m_pendingDisconnectReason.isEmpty() ? QStringLiteral("iphone") : m_pendingDisconnectReason;
    m_pendingDisconnectReason.clear();
    if (m_mirroringStartMs >= 0) {
        const double seconds = double(qMax<qint64>(0, m_clock() - m_mirroringStartMs)) / 1000.0;
        track(QStringLiteral("session_duration"), {{QStringLiteral("duration"), QString::number(seconds, 'f', 1)}});
        track(QStringLiteral("mirroring_ended"), {{QStringLiteral("reason"), reason}});
    }

    if (m_desktopRecording)
        m_desktopRecording->setIPhoneConnected(false);
    if (m_iphoneSidecar && m_iphoneSidecar->isActive()) {
        qCInfo(lcRecFlow) << "Sidecar(iphone): iPhone disconnected mid-take \u2192 parking sidecar (fold happens at "
                             "take stop)";
        stopIphoneSidecar(false, QString());
    }
    // No picture for the bubble.
    if (m_iPhoneBubble)
        m_iPhoneBubble->hideBubble();

    // A mirror take survives the phone going away: it is paused, and the
    // user resumes it after reconnecting or stops it. Not when the user
    // ended the session: the take is being finished then.
    const bool endRequested = std::exchange(m_endSessionRequested, false);
    bool autoPaused = false;
    if (!endRequested && m_sessionRecorder && m_sessionRecorder->isRecording() && !m_sessionRecorder->isPaused()) {
        qCInfo(lcRecFlow) << "iPhone disconnected mid-recording -- auto-pausing the take (resumable; freezing last "
                             "frame).";
        m_sessionRecorder->pauseRecording();
        if (m_desktopRecording)
            m_desktopRecording->setIPhoneStripPaused(true);
        if (m_floatingToolbar)
            m_floatingToolbar->setRecordingState(2);
        if (m_controlPanel)
            m_controlPanel->setRecordingState(2);
        autoPaused = true;
    }

    // The media path, in this order: no connection and no sender for the
    // video receiver, no unit of the ended stream left for the decoder (nor
    // let in until the next keys), a fresh decoder, the audio side stopped.
    if (m_videoReceiver) {
        m_videoReceiver->dropCurrentClient();
        m_videoReceiver->clearStreamSender();
    }
    m_lastCountedConnectionMs = -1;
    m_videoChain->closeStream();
    if (AudioPlayer *player = audioPlayer())
        player->stop();
    if (m_audioReceiver)
        m_audioReceiver->reset();
    if (m_sceneDetector)
        m_sceneDetector->reset();
    if (m_liveView)
        m_liveView->clearFrame();

    // The overlay's marks belong to the session that ended; Focus Mode
    // needs a phone.
    if (m_liveOverlayWidget) {
        m_liveOverlayWidget->setInteractive(false);
        m_liveOverlayWidget->clearAll();
    }
    if (m_mainWindow) {
        if (m_mainWindow->focusModeActive)
            m_mainWindow->deactivateFocusMode();
        m_mainWindow->setFocusModeAvailable(false);
    }
    applyIPhoneFocusRecordingChrome(false);
    placeLiveOverlay();

    if (m_floatingToolbar) {
        m_floatingToolbar->setPinned(true);
        m_floatingToolbar->setConnected(false);
    }
    m_iphoneConnected = false;

    if (m_mainWindow && !autoPaused)
        m_mainWindow->setMainPageLive(false);
    // The console's camera bubble follows the presenter switch again (one
    // floating over a desktop take stays where it is).
    if (!autoPaused && m_cameraBubble && !isCameraBubbleFloating()) {
        if (m_presenterActive && !isPresenterPausedForViewer())
            m_cameraBubble->show();
        else if (!m_presenterActive && m_cameraBubble->isVisible())
            m_cameraBubble->hide();
    }
    showNoPhoneIndicators(autoPaused);
    // What the session captured is read before the recap lets go of its
    // folder: the question below is about that folder. Without a take to
    // collect them, the next session's live items start a recap folder of
    // their own.
    settleRecapCaptures();
    if (m_liveRecap)
        m_liveRecap->waitForPendingWrites();
    const QString snapshotFolder = m_liveRecap ? m_liveRecap->recapDir() : QString();
    const int snapshotCount = m_liveRecap ? int(m_liveRecap->items().size()) : 0;
    if (m_liveRecap && !(m_sessionRecorder && m_sessionRecorder->isRecording()))
        m_liveRecap->setSessionDir(QString());
    m_mirroringStartMs = -1;
    // Where the user lands, once the teardown is over: not while a paused
    // take waits for the phone to come back, nor when the user's own end of
    // the session opens the review itself. Snapshots captured while
    // mirroring are asked about; else the session's last take is reviewed.
    const QString lastTake = std::exchange(m_lastTakeFolder, QString());
    if (endRequested || autoPaused)
        return;
    // A take still open (paused by the user, or a desktop take) keeps its
    // snapshots: its folder is the recorder's, it is only ever ended by its
    // own stop, and its review follows that stop.
    if (anyTakeRecording()) {
        qCInfo(lcApp) << "Teardown: a take is still open — its snapshots stay with it; nothing is asked now.";
        return;
    }
    if (!snapshotFolder.isEmpty() && snapshotCount > 0 && !takeOwnsFolder(snapshotFolder)) {
        // Not once the program is quitting: the folder then stays as it is,
        // a draft the next start can offer back.
        QTimer::singleShot(0, this, [this, snapshotFolder, snapshotCount] {
            if (m_initialised)
                promptSaveSnapshots(snapshotFolder, snapshotCount);
        });
        return;
    }
    if (!lastTake.isEmpty()) {
        QTimer::singleShot(0, this, [this, lastTake] { enterReviewAfterTake(lastTake); });
        return;
    }
    qCInfo(lcApp) << "Teardown: no content captured this mirror session — staying on the Console (no viewer).";
}

} // namespace velmarinth
