// Focus Mode from the console: when to offer it after a phone connects,
// entering it, the tips its first uses show, the question before closing it
// ends the mirroring, and leaving it back to the console.
//
// The offer and the tips run modally. Whatever happens while one of them
// runs (the phone goes, the program quits, the window goes), nothing is read
// from a dialog that is gone: each is held through a guarded pointer and
// looked at again after its run.
//
// GUI thread only.

#include "app/controller/VelmarinthApp.h"

#include "app/controller/ControllerLog_p.h"
#include "gui/FocusPromptDialog.h"
#include "gui/stagekit/MessageBoxStyle.h"
#include "gui/OverlayWidget.h"
#include "recording/capture/DesktopRecordingController.h"
#include "recording/capture/SessionRecorder.h"

#include <QDialog>
#include <QPushButton>
#include <QSettings>
#include <QDir>
#include <QTimer>

#include <utility>

namespace velmarinth {

namespace {

const char *const kPromptDismissedKey = "ui/focusPromptDismissed";
const char *const kTipsDismissedKey = "ui/focusTipsDismissed";

bool settingSet(const char *key)
{
    return QSettings().value(QLatin1String(key), false).toBool();
}

} // namespace

void VelmarinthApp::setDialogRunner(DialogRunner runner)
{
    m_dialogRunner = std::move(runner);
}

int VelmarinthApp::runDialog(QDialog *dialog)
{
    if (m_dialogRunner)
        return m_dialogRunner(dialog);
    return dialog->exec();
}

bool VelmarinthApp::iphoneConnectedForFocus() const
{
    if (m_desktopRecording)
        return m_desktopRecording->iPhoneConnected();
    return m_iphoneConnected;
}

bool VelmarinthApp::anyTakeRecording() const
{
    if (m_sessionRecorder && m_sessionRecorder->isRecording())
        return true;
    return m_desktopRecording && (m_desktopRecording->isRecording() || m_desktopRecording->isCountingDown());
}

bool VelmarinthApp::takeOwnsFolder(const QString &folder) const
{
    if (folder.isEmpty())
        return false;
    const QString wanted = QDir::cleanPath(folder);
    const auto same = [&wanted](const QString &dir) { return !dir.isEmpty() && QDir::cleanPath(dir) == wanted; };
    if (m_sessionRecorder && (m_sessionRecorder->isRecording() || m_sessionRecorder->isFinishing())
        && same(m_sessionRecorder->sessionDir()))
        return true;
    return m_desktopRecording && (m_desktopRecording->isRecording() || m_desktopRecording->isFinishing())
        && same(m_desktopRecording->lastSessionDir());
}

// ---- entering from the console -----------------------------------------------------

void VelmarinthApp::enterConsoleFocus()
{
    MainWindow *window = m_mainWindow.get();
    if (!window)
        return;
    qCInfo(lcApp) << "Console Focus \u2192 full-screen iPhone mirror.";
    m_consoleFocusEntered = true;
    window->setMainPageLive(true);
    if (!window->focusModeActive)
        window->activateFocusModeAndEnable(FocusModeReason::Console);
    QTimer::singleShot(m_focusTimings.overlayPlaceMs, this, &VelmarinthApp::placeLiveOverlay);
}

// ---- the offer after a connect ---------------------------------------------------------

void VelmarinthApp::maybeOfferFocusOnConnect()
{
    if (settingSet(kPromptDismissedKey))
        return;
    if (anyTakeRecording())
        return;
    if (!m_mainWindow || m_mainWindow->focusModeActive)
        return;
    QTimer::singleShot(m_focusTimings.offerDelayMs, this, &VelmarinthApp::showFocusPrompt);
}

void VelmarinthApp::showFocusPrompt()
{
    // A program that is quitting asks nothing: the offer's timer can come due
    // inside one of the shutdown's own waits, and a modal question there
    // holds the quit until somebody answers it.
    if (!m_initialised)
        return;
    MainWindow *window = m_mainWindow.get();
    if (!window || window->focusModeActive || !iphoneConnectedForFocus())
        return;
    // A take started meanwhile is not interrupted by a modal question.
    if (anyTakeRecording())
        return;
    // Two connects close together schedule two offers: the one open stays.
    if (m_focusPrompt) {
        m_focusPrompt->raise();
        m_focusPrompt->activateWindow();
        return;
    }
    QPointer<FocusPromptDialog> dialog = new FocusPromptDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    m_focusPrompt = dialog.data();
    m_focusPromptClosedByDisconnect = false;
    QPointer<VelmarinthApp> self(this);
    runDialog(dialog);
    // The program may have ended, or the window with the dialog, meanwhile.
    if (!self)
        return;
    if (!dialog) {
        qCInfo(lcApp) << "Focus prompt: closed with its window.";
        m_focusPromptClosedByDisconnect = false;
        return;
    }
    const bool fullScreen = dialog->fullScreenChosen();
    const bool dontAsk = dialog->dontAskAgain();
    const bool disconnected = std::exchange(m_focusPromptClosedByDisconnect, false);
    m_focusPrompt = nullptr;
    dialog->deleteLater();

    if (dontAsk)
        QSettings().setValue(QLatin1String(kPromptDismissedKey), true);
    const QString choice = disconnected ? QStringLiteral("disconnected")
        : fullScreen                    ? QStringLiteral("full_screen")
                                        : QStringLiteral("stay");
    track(QStringLiteral("focus_prompt"),
          {{QStringLiteral("choice"), choice}, {QStringLiteral("dont_show_again"), dontAsk}});
    if (fullScreen && !disconnected && iphoneConnectedForFocus())
        enterConsoleFocus();
}

// ---- the tips ---------------------------------------------------------------------------

void VelmarinthApp::maybeShowFocusTips()
{
    if (!m_initialised || settingSet(kTipsDismissedKey))
        return;
    MainWindow *window = m_mainWindow.get();
    if (!window || !window->focusModeActive || m_focusTips)
        return;
    if (window->focusModeReason != int(FocusModeReason::Console))
        return;
    if (!iphoneConnectedForFocus() || anyTakeRecording())
        return;
    QPointer<FocusTipsDialog> dialog = new FocusTipsDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    m_focusTips = dialog.data();
    QPointer<VelmarinthApp> self(this);
    runDialog(dialog);
    if (!self || !dialog)
        return;
    const bool dontShow = dialog->dontAskAgain();
    m_focusTips = nullptr;
    dialog->deleteLater();
    if (dontShow)
        QSettings().setValue(QLatin1String(kTipsDismissedKey), true);
}

// ---- closing Focus Mode outside a take ---------------------------------------------------

void VelmarinthApp::showFocusDisconnectPrompt()
{
    if (m_focusDisconnectPrompt) {
        m_focusDisconnectPrompt->raise();
        m_focusDisconnectPrompt->activateWindow();
        return;
    }
    auto *dialog = new QDialog(m_mainWindow.get());
    dialog->setObjectName(QStringLiteral("focusDisconnectPrompt"));
    const ChoiceCardButtons buttons = buildChoiceCard(
        dialog, QStringLiteral("disc"), tr("Do you want to disconnect your iPhone?"),
        tr("Disconnect ends mirroring. \u201cNo\u201d keeps your iPhone connected and returns to the main screen."),
        tr("No \u2014 keep mirroring"), tr("Disconnect"));
    QPushButton *keep = buttons.quiet;
    QPushButton *disconnect = buttons.primary;

    connect(keep, &QPushButton::clicked, this, [this, dialog] {
        qCInfo(lcApp) << "Focus close prompt: KEEP mirroring \u2014 exiting Focus Mode to the connected Console.";
        dialog->close();
        if (MainWindow *window = m_mainWindow.get()) {
            if (window->focusModeActive)
                window->deactivateFocusMode();
            window->setMainPageLive(false);
        }
        placeLiveOverlay();
        hideRecordAgainPill();
    });
    connect(disconnect, &QPushButton::clicked, this, [this, dialog] {
        qCInfo(lcApp) << "Focus close prompt: DISCONNECT \u2014 tearing down the iPhone session.";
        dialog->close();
        if (m_presenterActive)
            onPresenterClicked();
        hideRecordAgainPill();
        m_reviewDeferred = false;
        disconnectIphone("user");
    });

    m_focusDisconnectPrompt = dialog;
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
}

void VelmarinthApp::closeFocusPromptsForTeardown()
{
    if (m_focusDisconnectPrompt)
        m_focusDisconnectPrompt->close();
    if (m_focusPrompt) {
        m_focusPromptClosedByDisconnect = true;
        m_focusPrompt->reject();
    }
    if (m_focusTips)
        m_focusTips->reject();
    m_consoleFocusEntered = false;
}

// ---- the window's Focus Mode signals ------------------------------------------------------

void VelmarinthApp::onFocusModeToggled(bool enabled)
{
    MainWindow *window = m_mainWindow.get();
    if (!window || !window->focusModeAvailable)
        return;
    if (enabled) {
        // Focus Mode frames the live picture: from the idle console (the
        // phone in its bay) the live view comes forward first, and leaving
        // goes back to the console, as the bay's Focus button does.
        if (!window->focusModeActive && !window->mainPageLive && window->currentPage() == MainWindow::MainPage
            && iphoneConnectedForFocus()) {
            m_consoleFocusEntered = true;
            window->setMainPageLive(true);
        }
        window->activateFocusMode(FocusModeReason::Console);
    } else {
        window->deactivateFocusMode();
    }
    placeLiveOverlay();
    reanchorCameraBubble();
}

void VelmarinthApp::onFocusModeExited()
{
    if (!std::exchange(m_consoleFocusEntered, false))
        return;
    MainWindow *window = m_mainWindow.get();
    if (!window || !iphoneConnectedForFocus() || anyTakeRecording() || window->currentPage() != MainWindow::MainPage)
        return;
    qCInfo(lcApp) << "Focus exited \u2192 back to the Console (phone live in the bay).";
    window->setMainPageLive(false);
    placeLiveOverlay();
}

void VelmarinthApp::onEndSessionRequested()
{
    if (m_sessionRecorder && m_sessionRecorder->isRecording()) {
        qCInfo(lcApp) << "Focus close during recording \u2192 ending iPhone session (stop webcam + finalize recording + "
                         "teardown)";
        if (m_presenterActive)
            onPresenterClicked();
        hideRecordAgainPill();
        // The take ends in its review, not in the stop choice.
        m_reviewDeferred = false;
        m_endSessionRequested = true;
        onStopClicked();
        disconnectIphone("user");
        return;
    }
    qCInfo(lcApp) << "Focus close \u2192 disconnect confirm prompt";
    showFocusDisconnectPrompt();
}

} // namespace velmarinth
