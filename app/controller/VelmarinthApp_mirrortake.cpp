// The mirror take: start, pause, resume and stop of the recording of the
// mirrored phone, its take clock, and what the interface does around it.

#include "app/controller/VelmarinthApp.h"
#include "app/controller/SessionReview.h"
#include "app/controller/TakeLayers.h"

#include "app/controller/ControllerLog_p.h"
#include "gui/FloatingWindow.h"
#include "gui/stagekit/MessageBoxStyle.h"
#include "gui/OverlayWidget.h"
#include "media/VideoWidget.h"
#include "recording/capture/WindowUtilities.h"
#include "recording/archive/OverlayEventLog.h"
#include "recording/archive/SceneDetector.h"
#include "recording/archive/SessionRecap.h"
#include "recording/archive/SnapshotTracker.h"
#include "recording/capture/DesktopRecordingController.h"
#include "recording/capture/SessionRecorder.h"
#include "recording/capture/WebcamSidecarRecorder.h"
#include "foundation/ThreadHandOff.h"

#include <QDialog>
#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QSaveFile>

// The record flow of both kinds of take.
Q_LOGGING_CATEGORY(lcRecFlow, "velmarinth.recflow")

namespace velmarinth {

namespace {
// A record press this soon after a stop request is a double click, not a
// new take.
constexpr qint64 kPostStopGuardMs = 1200;
} // namespace

qint64 VelmarinthApp::presenterElapsedMs() const
{
    if (m_mirrorTakeStartMs < 0)
        return 0;
    const qint64 now = m_clock() - m_mirrorTakeStartMs;
    return qMax<qint64>(0, now - (m_mirrorTakePauses.pausedBefore(now) - m_mirrorTakePauses.pausedBefore(0)));
}

void VelmarinthApp::startOrStopIphoneRecording()
{
    recording::SessionRecorder *recorder = m_sessionRecorder.get();
    qCInfo(lcRecFlow) << "startOrStopIphoneRecording: sessionRecorder!=null=" << (recorder != nullptr)
                      << "alreadyRecording=" << (recorder && recorder->isRecording());
    if (!recorder) {
        qCWarning(lcRecFlow) << "iPhone record: no sessionRecorder_ \u2014 cannot record the mirror.";
        return;
    }
    // Record during the countdown cancels the take.
    if (m_desktopRecording && m_desktopRecording->cancelIphoneCountdown())
        return;
    if (recorder->isRecording()) {
        qCInfo(lcRecFlow) << "iPhone path: already recording -> stop.";
        m_stopRequestedAtMs = m_clock();
        onRecordClicked();
        return;
    }
    if (m_stopRequestedAtMs >= 0 && m_clock() - m_stopRequestedAtMs < kPostStopGuardMs) {
        qCInfo(lcRecFlow) << "iPhone record press ignored:" << (m_clock() - m_stopRequestedAtMs)
                          << "ms after the stop request, within the post-stop guard window.";
        return;
    }
    if (recorder->isFinishing()) {
        qCInfo(lcRecFlow) << "iPhone record press deferred: previous take is still finalizing its A/V merge.";
        showRecordingFinishingCard();
        return;
    }
    hideRecordAgainPill();
    m_reviewDeferred = false;
    if (MainWindow *window = m_mainWindow.get()) {
        qCInfo(lcRecFlow) << "iPhone path: promoting live mirror to full canvas (setMainPageLive(true)) before Focus "
                             "Mode \u2014 matching manual bay-Focus path so the mask lands on the live video, not the "
                             "legacy SessionViewer.";
        window->setMainPageLive(true);
        qCInfo(lcRecFlow) << "iPhone path: entering Focus Mode (RecordingIPhone) before countdown.";
        window->activateFocusModeAndEnable(FocusModeReason::RecordingIPhone);
        if (m_liveView)
            m_liveView->update();
        QTimer::singleShot(m_focusTimings.overlayPlaceMs, this, &VelmarinthApp::placeLiveOverlay);
    }
    if (m_desktopRecording) {
        qCInfo(lcRecFlow) << "iPhone path: starting shared 3-2-1 countdown.";
        m_desktopRecording->runIPhoneCountdown();
        return;
    }
    qCWarning(lcRecFlow) << "iPhone path: no desktopRecording_ controller; starting recorder without countdown.";
    onRecordClicked();
}

void VelmarinthApp::onRecordClicked()
{
    recording::SessionRecorder *recorder = m_sessionRecorder.get();
    qCInfo(lcRecFlow) << "onRecordClicked: sessionRecorder!=null=" << (recorder != nullptr)
                      << "isRecording=" << (recorder && recorder->isRecording());
    if (!recorder) {
        qCWarning(lcRecFlow) << "onRecordClicked: sessionRecorder_ is null -> no-op (recorder never constructed).";
        return;
    }
    recorder->toggleRecording();
}

void VelmarinthApp::onStopClicked()
{
    if (m_desktopRecording && m_desktopRecording->cancelIphoneCountdown())
        return;
    if (m_sessionRecorder && m_sessionRecorder->isRecording()) {
        m_stopRequestedAtMs = m_clock();
        m_sessionRecorder->stopRecording(false);
        return;
    }
    // Until the recording strip exists, the stop commands also end a
    // desktop take: nothing else on screen can.
    if (m_desktopRecording && m_desktopRecording->isRecording())
        m_desktopRecording->requestStop();
}

void VelmarinthApp::onPauseClicked()
{
    if (!m_sessionRecorder || !m_sessionRecorder->isRecording())
        return;
    int state;
    if (m_sessionRecorder->isPaused()) {
        m_sessionRecorder->resumeRecording();
        state = 1;
    } else {
        m_sessionRecorder->pauseRecording();
        state = 2;
    }
    if (m_controlPanel)
        m_controlPanel->setRecordingState(state);
    if (m_floatingToolbar)
        m_floatingToolbar->setRecordingState(state);
    if (m_desktopRecording)
        m_desktopRecording->setIPhoneStripPaused(m_sessionRecorder->isPaused());
}

void VelmarinthApp::onResumeClicked()
{
    if (!m_sessionRecorder || !m_sessionRecorder->isRecording())
        return;
    m_sessionRecorder->resumeRecording();
    if (m_controlPanel)
        m_controlPanel->setRecordingState(1);
    if (m_floatingToolbar)
        m_floatingToolbar->setRecordingState(1);
    if (m_desktopRecording)
        m_desktopRecording->setIPhoneStripPaused(false);
}

void VelmarinthApp::onMirrorRecordingPaused()
{
    if (m_mirrorTakeStartMs >= 0)
        m_mirrorTakePauses.beginPause(m_clock() - m_mirrorTakeStartMs);
    if (m_mirrorTakeTelemetry.clock.isValid())
        m_mirrorTakeTelemetry.pauses.beginPause(m_mirrorTakeTelemetry.clock.elapsed());
    if (m_overlayEventLog)
        m_overlayEventLog->setPaused(true);
    if (m_snapshotTracker)
        m_snapshotTracker->setPaused(true);
    if (m_sidecarActive && m_webcamSidecar && m_webcamSidecar->isActive())
        m_webcamSidecar->setPaused(true);
}

void VelmarinthApp::onMirrorRecordingResumed()
{
    if (m_mirrorTakeStartMs >= 0)
        m_mirrorTakePauses.endPause(m_clock() - m_mirrorTakeStartMs);
    if (m_mirrorTakeTelemetry.clock.isValid())
        m_mirrorTakeTelemetry.pauses.endPause(m_mirrorTakeTelemetry.clock.elapsed());
    if (m_overlayEventLog)
        m_overlayEventLog->setPaused(false);
    if (m_snapshotTracker)
        m_snapshotTracker->setPaused(false);
    if (m_sidecarActive && m_webcamSidecar && m_webcamSidecar->isActive())
        m_webcamSidecar->setPaused(false);
}

void VelmarinthApp::onRecordingStarted()
{
    qCInfo(lcApp) << "Recording started";
    m_mirrorTakeInFlight = true;
    updateRecordingInFlight();
    m_screenshotCounter = 0;
    // The live recap now gathers this take's items: a summary still
    // waiting for the previous take would be made from them.
    cancelTakeRecapSummary();
    // The overlay's marks burned into this take's frames are its own.
    if (m_liveOverlayWidget) {
        m_liveOverlayWidget->setRecording(true);
        m_liveOverlayWidget->resetOverlaysBurned();
    }
    if (m_snapshotTracker && m_sessionRecorder) {
        m_snapshotTracker->setSessionDir(m_sessionRecorder->sessionDir());
        m_snapshotTracker->start();
    }
    m_snapshotCards.clear();
    // Live pins, annotations and zooms made during the take belong to it:
    // their pictures and recap.json go into the take's folder. A take that
    // starts with an empty recap starts with an empty feed.
    if (m_liveRecap && m_sessionRecorder)
        m_liveRecap->setSessionDir(m_sessionRecorder->sessionDir());
    if (m_liveRecap && m_liveRecap->items().isEmpty() && m_views.sidebar)
        m_views.sidebar->clearSession();
    // The take clock: monotonic, so a step of the wall clock does not move
    // the times of clicks and camera stretches.
    m_mirrorTakeStartMs = m_clock();
    m_mirrorTakePauses.clear();
    beginRecordingTelemetry(QStringLiteral("mirror"));
    if (m_controlPanel)
        m_controlPanel->setRecordingState(1);
    if (m_floatingToolbar)
        m_floatingToolbar->setRecordingState(1);
    // The take has the whole width; the pull tab brings the sidebar back.
    closeSidebarForTake();
    if (m_overlayEventLog)
        m_overlayEventLog->start();
    if (m_sceneDetector)
        m_sceneDetector->reset();
    // The take's taps start empty; presenter mode joins the take.
    m_taps.clear();
    m_layers->presenterTakeStarted();
    // A take started in Focus Mode for it gets the strip and the stowed
    // bubble once the window has settled.
    if (m_mainWindow && m_mainWindow->focusModeActive
        && m_mainWindow->focusModeReason == int(FocusModeReason::RecordingIPhone))
        QTimer::singleShot(150, this, [this] {
            if (m_mainWindow && m_mainWindow->focusModeActive
                && m_mainWindow->focusModeReason == int(FocusModeReason::RecordingIPhone))
                applyIPhoneFocusRecordingChrome(true);
        });
}

void VelmarinthApp::onDurationUpdated(int seconds)
{
    if (m_floatingToolbar)
        m_floatingToolbar->setElapsed(seconds);
}

void VelmarinthApp::onRecordingStopped()
{
    qCInfo(lcApp) << "Recording stopped";
    recording::SessionRecorder *recorder = m_sessionRecorder.get();
    // Stopped in the iPhone take's Focus Mode: the user chooses between
    // another take and the review (unless that choice was made already).
    const bool stopChoicePending = m_mainWindow && m_mainWindow->focusModeActive
        && m_mainWindow->focusModeReason == int(FocusModeReason::RecordingIPhone) && !m_endSessionRequested;
    if (recorder) {
        recorder->setCaptureMode(QStringLiteral("iphone"));
        recorder->setToolsBaked(m_liveOverlayWidget && m_liveOverlayWidget->overlaysBurned());
    }
    if (m_liveOverlayWidget)
        m_liveOverlayWidget->setRecording(false);
    applyIPhoneFocusRecordingChrome(false);
    if (m_snapshotTracker && recorder) {
        const QJsonArray keyframes = m_snapshotTracker->finalise();
        recorder->setKeyframes(keyframes);
        qCInfo(lcApp) << "Snapshots captured this session:" << keyframes.size();
    }
    endRecordingTelemetry(true);
    m_mirrorTakeInFlight = false;
    updateRecordingInFlight();
    if (m_controlPanel)
        m_controlPanel->setRecordingState(0);
    if (m_floatingToolbar)
        m_floatingToolbar->setRecordingState(0);
    // A take paused for its phone said so in the status and the sidebar;
    // now that it is over, they say that no phone is connected.
    if (!m_iphoneConnected)
        showNoPhoneIndicators(false);
    const QString folder = recorder ? recorder->sessionDir() : QString();
    // The webcam layer stops with the take; Smart Capture's taps become
    // the take's clicks.json.
    const bool webcamLayer = m_sidecarActive || m_sidecarRanThisTake;
    m_layers->stopMirrorWebcamLayer(folder, 0, true);
    const bool clicksWritten = writeTakeTaps(folder);
    m_layers->presenterTakeStopped(folder, webcamLayer && !clicksWritten);
    if (m_overlayEventLog && !folder.isEmpty()) {
        const QJsonArray events = m_overlayEventLog->toJson();
        handoff::startJob([events, folder] { writeOverlayEventsFile(folder, events); });
        m_overlayEventLog->finish();
    }
    // The take's folder is closed: the next live item starts a recap folder
    // of its own (what the take got stays in the take's recap.json, once
    // the captures made just before the stop are written).
    if (m_liveRecap) {
        settleRecapCaptures();
        m_liveRecap->waitForPendingWrites();
        m_liveRecap->setSessionDir(QString());
    }
    // The recap's summary, once the recorder has written session.json.
    if (m_liveRecap && !m_liveRecap->items().isEmpty())
        scheduleTakeRecapSummary(folder);
    else
        cancelTakeRecapSummary();

    // What the user sees next.
    if (!folder.isEmpty())
        m_lastTakeFolder = folder;
    if (folder.isEmpty())
        return;
    if (stopChoicePending) {
        QTimer::singleShot(0, this, [this, folder] { showIphoneStopChoice(folder); });
    } else if (!m_reviewDeferred) {
        QTimer::singleShot(0, this, [this, folder] { enterReviewAfterTake(folder); });
    }
}

void VelmarinthApp::scheduleTakeRecapSummary(const QString &takeFolder)
{
    const quint64 serial = ++m_takeRecapSummarySerial;
    QTimer::singleShot(m_timings.recapSummaryDelayMs, this, [this, serial, takeFolder] {
        if (serial != m_takeRecapSummarySerial)
            return;
        m_review->requestRecapSummary(takeFolder);
    });
}

void VelmarinthApp::cancelTakeRecapSummary()
{
    ++m_takeRecapSummarySerial;
}

void VelmarinthApp::onSessionMetadataReady(const QJsonObject &metadata)
{
    qCInfo(lcApp) << "Session metadata ready, syncing to backend...";
    // The take's folder is complete only now: a scan at the stop would
    // miss its session.json, so the library and the local lists would go
    // on without it until something else rescans.
    refreshSessionsList();
    syncSessionMetadata(metadata);
}

void VelmarinthApp::onTakeInterrupted(const QString &message)
{
    qCWarning(lcApp).noquote() << "Take interrupted:" << message;
    showTakeWarning(tr("Recording interrupted"), tr("Your recording was stopped and saved."), message);
}

void VelmarinthApp::onTakeStartFailed(const QString &message)
{
    qCWarning(lcApp).noquote() << "Take could not start:" << message;
    showTakeWarning(tr("Recording couldn’t start"), tr("Your recording wasn’t saved."), message);
}

void VelmarinthApp::showTakeWarning(const QString &title, const QString &text, const QString &informative)
{
    // Tests and scripted runs answer nothing: the box is modeless over the
    // main window, so the take's end goes on while it shows.
    auto *box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::NoButton, m_mainWindow.get());
    box->setInformativeText(informative);
    box->addButton(tr("OK"), QMessageBox::AcceptRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    widenMessageBox(box, 380);
    m_takeWarningBox = box;
    box->open();
}

// ---- prompts, pills and cards -------------------------------------------------

void VelmarinthApp::showIphoneStopChoice(const QString &sessionDir)
{
    auto *dialog = new QDialog(m_mainWindow.get());
    dialog->setObjectName(QStringLiteral("iphoneStopChoice"));
    // Frameless: the title is for the window list and accessibility only.
    dialog->setWindowTitle(tr("Recording saved"));
    // "&&": a lone ampersand would be read as a shortcut mark and drawn as an underline.
    const ChoiceCardButtons buttons = buildChoiceCard(
        dialog, QStringLiteral("stop"), tr("Recording saved"),
        tr("Keep mirroring to record another take, or disconnect to review what you just recorded."),
        tr("Keep mirroring"), tr("Disconnect && review"));
    QPushButton *keep = buttons.quiet;
    QPushButton *review = buttons.primary;

    connect(keep, &QPushButton::clicked, this, [this, dialog] {
        qCInfo(lcRecFlow) << "iPhone stop choice: KEEP mirroring (defer review).";
        m_reviewDeferred = true;
        dialog->accept();
        showRecordAgainPill();
    });
    connect(review, &QPushButton::clicked, this, [this, dialog, sessionDir] {
        qCInfo(lcRecFlow) << "iPhone stop choice: DISCONNECT & review" << sessionDir;
        m_reviewDeferred = false;
        hideRecordAgainPill();
        m_endSessionRequested = true;
        dialog->accept();
        disconnectIphone("user");
        QTimer::singleShot(0, this, [this, sessionDir] { enterReviewAfterTake(sessionDir); });
    });

    dialog->show();
    dialog->adjustSize();
    if (m_mainWindow) {
        QRect frame = dialog->geometry();
        frame.moveCenter(m_mainWindow->geometry().center());
        dialog->move(frame.topLeft());
    }
    // Focus Mode keeps the main window on top: the question goes above it.
    dialog->raise();
    dialog->activateWindow();
    qCInfo(lcRecFlow).noquote() << "iPhone stop choice: shown for" << sessionDir;
}

void VelmarinthApp::showRecordAgainPill()
{
    if (m_recordAgainPill) {
        m_recordAgainPill->show();
        m_recordAgainPill->raise();
        return;
    }
    auto *pill = new QWidget;
    pill->setObjectName(QStringLiteral("recordAgainPill"));
    pill->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    pill->setAttribute(Qt::WA_TranslucentBackground);
    pill->setAttribute(Qt::WA_ShowWithoutActivating);
    auto *layout = new QHBoxLayout(pill);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto *again = new QPushButton(tr("\u25cf Record again"), pill);
    again->setObjectName(QStringLiteral("recordAgainBtn"));
    again->setStyleSheet(dialogButtonStyle(QStringLiteral("QPushButton#recordAgainBtn"), 1));
    again->setCursor(Qt::PointingHandCursor);
    layout->addWidget(again);
    auto *dismiss = new QPushButton(QStringLiteral("\u2715"), pill);
    dismiss->setObjectName(QStringLiteral("recordAgainDismiss"));
    dismiss->setStyleSheet(dialogButtonStyle(QStringLiteral("QPushButton#recordAgainDismiss"), 2));
    dismiss->setCursor(Qt::PointingHandCursor);
    dismiss->setToolTip(tr("Dismiss \u2014 keep mirroring without recording"));
    dismiss->setAccessibleName(tr("Dismiss Record again"));
    layout->addWidget(dismiss);
    connect(again, &QPushButton::clicked, this, [this] {
        qCInfo(lcRecFlow) << "Record again pill \u2192 startOrStopIphoneRecording (new take).";
        startOrStopIphoneRecording();
    });
    connect(dismiss, &QPushButton::clicked, this, [this] {
        qCInfo(lcRecFlow) << "Record again pill dismissed \u2014 mirror session kept running.";
        hideRecordAgainPill();
    });

    pill->adjustSize();
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        pill->move(area.center().x() - pill->width() / 2, area.y() + area.height() - 48 - pill->height());
    }
    recording::trackOwnWindows();
    pill->show();
    // Without a compositing manager the transparent corners would show
    // black: only the two buttons are shown then (laid out by now).
    if (!compositorPresent()) {
        QRegion shape;
        shape += again->geometry();
        shape += dismiss->geometry();
        pill->setMask(shape);
    }
    pill->raise();
    recording::raiseWindowTopmost(quint64(pill->winId()), true);
    m_recordAgainPill = pill;
    qCInfo(lcRecFlow) << "Record again pill: shown.";
}

void VelmarinthApp::hideRecordAgainPill()
{
    if (!m_recordAgainPill)
        return;
    qCInfo(lcRecFlow) << "Record again pill: hiding.";
    m_recordAgainPill->hide();
    m_recordAgainPill->deleteLater();
    m_recordAgainPill = nullptr;
}

void VelmarinthApp::showRecordingFinishingCard()
{
    if (m_recordingFinishingCard) {
        m_recordingFinishingCard->show();
        m_recordingFinishingCard->raise();
        return;
    }
    auto *card = new QDialog(m_mainWindow.get());
    card->setObjectName(QStringLiteral("recordingFinishing"));
    card->setWindowTitle(tr("Saving your recording"));
    card->setModal(false);
    card->setAttribute(Qt::WA_DeleteOnClose);
    card->setStyleSheet(
        QStringLiteral("QDialog#recordingFinishing { background: %1; border: 1px solid %2; border-radius: 14px; "
                       "}QLabel#title { color: %3; font-size: 17px; font-weight: 700; }QLabel#body { color: %4; "
                       "font-size: 13px; }QProgressBar { background: %2; border: none; border-radius: 3px; "
                       "}QProgressBar::chunk { background: %5; border-radius: 3px; }")
            .arg(QStringLiteral("#1D1F27"), QStringLiteral("#2A2C34"), QStringLiteral("#F4F5F8"),
                 QStringLiteral("#9A9EA8"), QStringLiteral("#7C6CF5")));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 22, 24, 22);
    layout->setSpacing(10);
    const QString titleText = tr("Finishing your recording\u2026");
    auto *title = new QLabel(titleText, card);
    title->setObjectName(QStringLiteral("title"));
    layout->addWidget(title);
    auto *body = new QLabel(tr("Saving the video and sound. The editor opens as soon as it's ready."), card);
    body->setObjectName(QStringLiteral("body"));
    body->setWordWrap(true);
    body->setFixedWidth(340);
    layout->addWidget(body);
    auto *busy = new QProgressBar(card);
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedHeight(6);
    layout->addWidget(busy);
    m_recordingFinishingCard = card;
    card->ensurePolished();
    layout->activate();
    card->setMinimumSize(card->sizeHint());
    card->adjustSize();
    card->show();
    if (m_mainWindow && m_mainWindow->isVisible()) {
        QRect frame = card->geometry();
        frame.moveCenter(m_mainWindow->geometry().center());
        card->move(frame.topLeft());
    }
    qCInfo(lcApp).noquote() << "Recording finishing: \"" + titleText + "\" shown";
}

void VelmarinthApp::closeRecordingFinishingCard()
{
    if (m_recordingFinishingCard)
        m_recordingFinishingCard->close();
}

} // namespace velmarinth
