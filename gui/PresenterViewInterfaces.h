#pragma once
// What the application controller calls on the widgets around presenter
// mode: the microphone test of the sidebar's and the stage settings page's
// settings, the sidebar's device lists, and the console home's presenter and
// microphone switches. Each widget implements its interface; the controller
// holds a pointer per widget that may be null and skips a missing one.
// Tests drive the flows through doubles of exactly these operations.
//
// GUI thread only, like the widgets themselves.

#include "stage/StageHomeInterfaces.h"

#include <QByteArray>
#include <QString>

namespace velmarinth {

// The microphone test's controls on a settings page.
class MicTestViewInterface {
public:
    virtual ~MicTestViewInterface() = default;
    // Level 0..1, shown as 0..100.
    virtual void setMicLevel(float level) = 0;
    // Shows or hides the level bar (reset to 0).
    virtual void setMicTestActive(bool active) = 0;
    // The test button's text and accessible name.
    virtual void setMicTestButton(const QString &text) = 0;
    // The status line's text and colour ("#RRGGBB").
    virtual void setMicTestLabel(const QString &text, const QString &color) = 0;
};

// The sidebar's settings: the microphone test plus the device lists.
class SidebarDevicesInterface : public MicTestViewInterface {
public:
    // Refills the camera and microphone choices from the system's devices,
    // keeping the current choice.
    virtual void populateDeviceLists() = 0;
};

struct PresenterViews {
    SidebarDevicesInterface *sidebar = nullptr;
    MicTestViewInterface *settingsPage = nullptr;
    StageHomePresenterInterface *stageHome = nullptr;
};

} // namespace velmarinth
