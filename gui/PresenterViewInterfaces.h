#pragma once
// What the application controller calls on the widgets around presenter
// mode: the microphone test of the sidebar's and the stage settings page's
// settings (its interface lives beside the console's, so the stage's page
// can implement it), the sidebar's device lists, and the console home's
// presenter and microphone switches. Each widget implements its interface;
// the controller holds a pointer per widget that may be null and skips a
// missing one.
// Tests drive the flows through doubles of exactly these operations.
//
// GUI thread only, like the widgets themselves.

#include "stage/StageHomeInterfaces.h"

#include <QByteArray>
#include <QString>

namespace velmarinth {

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
