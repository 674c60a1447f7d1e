// The desktop take as the application controller sees it: the main window
// and the presenter microphone around the take, the desktop take clock and
// its pauses, the take's telemetry and the console's record requests. The
// take itself is the desktop-recording controller's; its end lands in the
// review of the new session (SessionReview). The sidecar layers and the
// floating camera bubble are TakeLayers_sidecars.cpp's.

#include "app/controller/VelmarinthApp.h"
#include "app/controller/SessionReview.h"
#include "app/controller/TakeLayers.h"
#include "gui/Sidebar.h"

#include "analytics/AnalyticsManager.h"
#include "app/controller/ControllerLog_p.h"
#include "recording/capture/DesktopRecordingController.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTimer>

namespace velmarinth {

qint64 VelmarinthApp::currentTakeElapsedMs() const
{
    if (m_desktopRecording && m_desktopRecording->providesRecordingTime())
        return qMax<qint64>(0, m_desktopRecording->recordingTimeMs());
    if (!m_desktopTakeClock.isValid())
        return 0;
    const qint64 a = m_desktopTakeClock.elapsed();
    return a - (m_desktopTakePauses.pausedBefore(a) - m_desktopTakePauses.pausedBefore(0));
}

void VelmarinthApp::beginRecordingTelemetry(const QString &source)
{
    recording::PausableTimer &record =
        source == QLatin1String("mirror") ? m_mirrorTakeTelemetry : m_desktopTakeTelemetry;
    if (record.clock.isValid())
        return;
    record.clock.start();
    record.pauses.clear();
    record.source = source;
    track(QStringLiteral("recording_started"), {{QStringLiteral("source"), source}});
}

void VelmarinthApp::endRecordingTelemetry(bool mirrorPath)
{
    reportRecordingEnded(mirrorPath ? m_mirrorTakeTelemetry : m_desktopTakeTelemetry, nullptr);
}

void VelmarinthApp::onDesktopRecordingStarted(recording::CaptureMode)
{
    // The strip's camera chip starts in the state of the presenter camera.
    if (m_desktopRecording)
        m_desktopRecording->setCameraOn(m_cameraBubble && m_cameraBubble->isRunning());
    m_desktopRecordingActive = true;
    updateRecordingInFlight();
    m_desktopCaptureRunning = false;
    // The take holds the input device from here: the presenter microphone
    // lets go of it, so the capture source can open it.
    m_desktopTakeOwnsMic = true;
    if (m_micCapture && m_micCapture->isRunning()) {
        m_micCapture->stop();
        qCInfo(lcApp) << "Released presenter mic for desktop recording (frees the audio input device).";
    }
    if (m_mainWindow) {
        QPointer<MainWindow> window = m_mainWindow.get();
        m_mainWindow->leaveFullScreenThen([this, window] {
            if (window && m_desktopRecordingActive)
                window->hide();
        });
    }
    m_layers->sidecarsOnTakeStarted();
}

void VelmarinthApp::onDesktopCaptureBegan(recording::CaptureMode)
{
    // The capture mode says nothing about the phone; the flag set when the
    // phone joined the take does.
    const bool withIphone = m_desktopRecording && m_desktopRecording->iPhoneConnected();
    beginRecordingTelemetry(withIphone ? QStringLiteral("desktop_plus_iphone") : QStringLiteral("desktop"));
    m_desktopCaptureRunning = true;
    m_desktopTakeClock.start();
    m_desktopTakePauses.clear();
    m_layers->sidecarsOnCaptureBegan();
}

void VelmarinthApp::onDesktopCaptureEnding()
{
    // The sidecars stop with the capture; nothing else ends before the
    // file is complete.
    qCInfo(lcRecFlow) << "Desktop take: capture ending";
    m_layers->sidecarsOnCaptureEnding();
}

void VelmarinthApp::restoreMainWindowAfterDesktopTake()
{
    // The phone was shown over the desktop for the take only.
    if (m_iPhoneBubble)
        m_iPhoneBubble->hideBubble();
    if (!m_mainWindow)
        return;
    m_mainWindow->show();
    m_mainWindow->raise();
    m_mainWindow->activateWindow();
    if (m_desktopRecording && m_desktopRecording->iPhoneConnected())
        m_mainWindow->setMainPageLive(false);
    if (m_mainWindow->sidebar && m_mainWindow->sidebar->isOpen())
        m_mainWindow->toggleSidebar();
}

void VelmarinthApp::onDesktopRecordingStopped()
{
    const qint64 takeDurationMs = currentTakeElapsedMs();
    m_desktopTakePauses.clear();
    reportRecordingEnded(m_desktopTakeTelemetry, nullptr);
    restoreMainWindowAfterDesktopTake();
    // The camera bubble is back in the window before the review shows it,
    // and the library's lists pick the new take up once their scan is done.
    restoreCameraBubbleToChild(false);
    refreshSessionsList();
    m_desktopRecordingActive = false;
    m_desktopCaptureRunning = false;
    updateRecordingInFlight();
    m_desktopTakeOwnsMic = false;
    m_desktopTakeClock.invalidate();

    const QString folder =
        m_review->takeFolderOrNewest(m_desktopRecording ? m_desktopRecording->lastSessionDir() : QString());
    qCInfo(lcRecFlow).noquote() << "Desktop take stopped \u00b7 dir=" << folder;
    // A smart-capture take opens as its project: the project is written
    // before the review loads the folder.
    const bool smart = m_views.consoleHome && m_views.consoleHome->smartCaptureEnabled();
    if (smart && !folder.isEmpty())
        emitSmartProject(folder);
    enterReviewAfterTake(folder);
    m_layers->sidecarsOnTakeStopped(folder, takeDurationMs);

    // A smart-capture take is post-processed a moment later, with the
    // console's choices at its end.
    if (smart && !folder.isEmpty()) {
        const int style = m_views.consoleHome->cursorStyle();
        QTimer::singleShot(m_timings.smartPostProcessDelayMs, this,
                           [this, folder, style] { runSmartCapturePostProcess(folder, true, true, style); });
    }

    // The presenter microphone comes back once the take has let it go.
    restartPresenterMicAfterDesktopTake();
}

void VelmarinthApp::restartPresenterMicAfterDesktopTake()
{
    // On the microphone the user chose, and not while the review page holds
    // presenter mode (leaving it brings the microphone back).
    if (m_presenterActive && m_micCapture && !m_micCapture->isRunning() && !isPresenterPausedForViewer())
        m_micCapture->start(chosenMicId());
}

void VelmarinthApp::onDesktopRecordingFailed(const QString &reason)
{
    restoreMainWindowAfterDesktopTake();
    if (m_floatingToolbar)
        m_floatingToolbar->show();
    m_desktopCaptureRunning = false;
    m_desktopRecordingActive = false;
    m_desktopTakeOwnsMic = false;
    m_desktopTakeClock.invalidate();
    updateRecordingInFlight();
    m_layers->sidecarsOnTakeFailed();
    restartPresenterMicAfterDesktopTake();
    showTakeWarning(tr("Recording couldn\u2019t start"), tr("Your recording wasn\u2019t saved."), reason);
}

void VelmarinthApp::onDesktopPauseChanged(bool paused)
{
    const qint64 t = m_desktopTakeClock.isValid() ? m_desktopTakeClock.elapsed() : 0;
    if (paused)
        m_desktopTakePauses.beginPause(t);
    else
        m_desktopTakePauses.endPause(t);
    if (m_desktopTakeTelemetry.clock.isValid()) {
        const qint64 own = m_desktopTakeTelemetry.clock.elapsed();
        if (paused)
            m_desktopTakeTelemetry.pauses.beginPause(own);
        else
            m_desktopTakeTelemetry.pauses.endPause(own);
    }
    qCInfo(lcRecFlow) << "Desktop take" << (paused ? "PAUSED" : "RESUMED") << "at take time"
                      << currentTakeElapsedMs() << "ms";
    m_layers->sidecarsOnPauseChanged(paused);
}

void VelmarinthApp::onConsoleRecordRequested(const QString &mode, bool micEnabled, bool systemAudioEnabled)
{
    if (!m_desktopRecording || m_desktopRecording->isRecording())
        return;
    if (mode == QLatin1String("iphone")) {
        if (m_desktopRecording->iPhoneConnected()) {
            qCInfo(lcRecFlow) << "Stage Record (iphone) -> iPhone recording flow.";
            startOrStopIphoneRecording();
        } else {
            qCInfo(lcRecFlow) << "Stage Record (iphone) but no iPhone connected -> ignoring.";
        }
        return;
    }
    recording::CaptureMode captureMode = recording::CaptureMode::FullDisplay;
    if (mode == QLatin1String("window"))
        captureMode = recording::CaptureMode::Window;
    else if (mode == QLatin1String("region"))
        captureMode = recording::CaptureMode::Region;
    qCInfo(lcApp).noquote() << "Console record requested (mode:" << mode << "mic:" << micEnabled
                            << "sysAudio:" << systemAudioEnabled << ") \u2014 preset flow, no picker.";
    if (mode == QLatin1String("full"))
        trackFeatureFirstUse(QStringLiteral("full_screen_capture"));
    // Both smart-capture flags follow the console's Smart Capture switch
    // (off while there is no console), the cursor style its choice.
    const bool smart = m_views.consoleHome && m_views.consoleHome->smartCaptureEnabled();
    m_desktopRecording->setSmartCapture(smart, smart);
    if (m_views.consoleHome)
        m_desktopRecording->setCursorStyle(m_views.consoleHome->cursorStyle());
    m_desktopRecording->beginPresetFlow(captureMode, systemAudioEnabled, micEnabled);
}

void VelmarinthApp::onConsoleSourceChanged(const QString &source)
{
    qCInfo(lcApp).noquote() << "Console source changed:" << source;
    if (source == QLatin1String("full"))
        trackFeatureFirstUse(QStringLiteral("full_screen_capture"));
    else if (source == QLatin1String("window"))
        trackFeatureFirstUse(QStringLiteral("window_capture"));
    else if (source == QLatin1String("region"))
        trackFeatureFirstUse(QStringLiteral("region_capture"));
}

} // namespace velmarinth
