// The camera bubble and the recording strip while the phone is recorded in
// Focus Mode. The window then shows nothing but the phone's picture, so the
// presenter's camera bubble is tucked into the picture's bottom-right
// corner, sized to the picture, and the take's controls come from the
// iPhone recording strip over the desktop. When the take ends the bubble
// goes back to the place and size the user gave it. While it is stowed,
// every new picture rectangle (the phone rotated, the window refitted) puts
// it back into the corner.

#include "app/controller/TakeLayers.h"

#include "app/controller/ControllerLog_p.h"
#include "media/VideoWidget.h"
#include "recording/capture/DesktopRecordingController.h"

#include <algorithm>

namespace velmarinth {

CameraBubbleStow cameraBubbleStowPlace(const QRect &picture)
{
    CameraBubbleStow stow;
    const int side = std::min(picture.width(), picture.height());
    stow.diameter = std::clamp(int(0.22 * side), CameraBubble::kMinDiameter, CameraBubble::kMaxDiameter);
    stow.position = QPoint(picture.right() - stow.diameter - 20, picture.bottom() - stow.diameter - 20);
    return stow;
}

QRect TakeLayers::liveRectForCameraBubble() const
{
    VideoWidget *view = m_app.m_liveView;
    CameraBubble *bubble = m_app.m_cameraBubble;
    if (!view || !bubble)
        return {};
    const QRect picture = view->videoRect();
    if (picture.isEmpty())
        return {};
    // The picture is measured in the live view; the bubble is placed in its
    // parent (the console page), which need not start where the view does.
    QWidget *parent = bubble->isWindow() ? nullptr : bubble->parentWidget();
    QPoint topLeft;
    if (parent && (parent == view || parent->isAncestorOf(view)))
        topLeft = view->mapTo(parent, picture.topLeft());
    else if (parent)
        topLeft = parent->mapFromGlobal(view->mapToGlobal(picture.topLeft()));
    else
        topLeft = view->mapToGlobal(picture.topLeft());
    return QRect(topLeft, picture.size());
}

CameraBubbleStow TakeLayers::stowCameraBubbleIn(const QRect &picture)
{
    const CameraBubbleStow stow = cameraBubbleStowPlace(picture);
    m_app.m_cameraBubble->setDiameter(stow.diameter);
    m_app.m_cameraBubble->setPosition(stow.position);
    m_app.m_cameraBubble->raise();
    return stow;
}

void TakeLayers::applyIPhoneFocusRecordingChrome(bool on)
{
    if (m_focusChromeRunning) {
        qCInfo(lcRecFlow) << "applyIPhoneFocusRecordingChrome: re-entry blocked.";
        return;
    }
    m_focusChromeRunning = true;
    qCInfo(lcRecFlow) << "applyIPhoneFocusRecordingChrome: begin on=" << on;
    CameraBubble *bubble = m_app.m_cameraBubble;
    recording::DesktopRecordingController *desktop = m_app.m_desktopRecording.get();

    if (on) {
        if (desktop) {
            const bool cameraOn = bubble && bubble->isRunning();
            qCInfo(lcRecFlow) << "strip: showing iPhone RecordingStrip, cameraOn=" << cameraOn;
            desktop->showIPhoneStrip(cameraOn);
            m_stripMicOff = m_app.m_mainWindow && m_presenterViews.stageHome && !m_presenterViews.stageHome->micEnabled();
            desktop->setIPhoneStripMicOn(!m_stripMicOff);
            if (desktop->iPhoneStripActive()) {
                m_stripMicAvailable = m_app.m_presenterActive && m_app.m_micCapture && m_app.m_micCapture->isRunning();
                m_stripMicReported = m_stripMicAvailable;
                desktop->setIPhoneStripMicAvailable(m_stripMicAvailable);
            }
        }
        const bool cameraActive = bubble && bubble->isRunning();
        qCInfo(lcRecFlow) << "chrome: webcam block — camera active=" << cameraActive << "stowed=" << m_bubbleStowed;
        if (cameraActive && !m_bubbleStowed && m_app.m_liveView) {
            const QRect picture = liveRectForCameraBubble();
            if (!picture.isEmpty()) {
                // Saved before the first stow only: re-anchoring never
                // overwrites the user's own place and size.
                m_bubbleSavedPosition = bubble->pos();
                m_bubbleSavedDiameter = bubble->diameter();
                m_bubbleStowed = true;
                const CameraBubbleStow stow = cameraBubbleStowPlace(picture);
                qCInfo(lcRecFlow) << "chrome: webcam setDiameter" << stow.diameter << "…";
                bubble->setDiameter(stow.diameter);
                qCInfo(lcRecFlow) << "chrome: webcam setPosition…";
                bubble->setPosition(stow.position);
                bubble->raise();
                qCInfo(lcApp) << "iPhone focus recording: webcam stowed inside videoRect" << picture
                              << "-> bubble d=" << stow.diameter << "at" << stow.position;
            }
        }
    } else {
        if (desktop) {
            qCInfo(lcRecFlow) << "strip: hiding iPhone RecordingStrip";
            desktop->hideIPhoneStrip();
        }
        m_stripMicOff = false;
        if (bubble && m_bubbleStowed) {
            bubble->setDiameter(m_bubbleSavedDiameter);
            bubble->setPosition(m_bubbleSavedPosition);
            m_bubbleStowed = false;
            qCInfo(lcApp) << "iPhone focus recording ended: webcam restored to" << m_bubbleSavedPosition
                          << "d=" << m_bubbleSavedDiameter;
        }
    }

    m_focusChromeRunning = false;
    qCInfo(lcRecFlow) << "applyIPhoneFocusRecordingChrome: done on=" << on;
}

void TakeLayers::reanchorCameraBubble()
{
    CameraBubble *bubble = m_app.m_cameraBubble;
    if (m_reanchorRunning || !bubble || m_cameraBubbleFloating || bubble->isWindow() || m_focusChromeRunning)
        return;
    if (!m_app.m_mainWindow || !m_app.m_mainWindow->focusModeActive || !m_app.m_liveView)
        return;
    const QRect picture = liveRectForCameraBubble();
    if (picture.isEmpty())
        return;
    m_reanchorRunning = true;
    if (!m_bubbleStowed) {
        if (bubble->isVisible()) {
            // setPosition keeps the bubble inside the live area as it is now.
            bubble->setPosition(bubble->pos());
            bubble->raise();
        }
    } else {
        const CameraBubbleStow stow = stowCameraBubbleIn(picture);
        qCInfo(lcApp) << "Focus bubble re-anchor (stowed, rotation):" << picture << "d=" << stow.diameter;
    }
    m_reanchorRunning = false;
}

void TakeLayers::wireFocusChrome()
{
    // A new picture rectangle (the phone rotated, the window refitted) and
    // the window entering Focus Mode move a stowed bubble back into the
    // corner. Entered rather than the setting's change: only then is the
    // window in Focus Mode.
    if (m_app.m_liveView)
        connect(m_app.m_liveView, &VideoWidget::videoRectChanged, this, [this](const QRect &) { reanchorCameraBubble(); });
    if (m_app.m_mainWindow)
        connect(m_app.m_mainWindow.get(), &MainWindow::focusModeEntered, this, &TakeLayers::reanchorCameraBubble);
}

} // namespace velmarinth
