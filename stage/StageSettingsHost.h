#pragma once
// What the stage settings page asks of the window that holds it: Focus Mode
// and an update check the user asked for. The main window implements it; the
// page finds it as its top-level window, and with no host both requests do
// nothing. Declared here so the page never links up to the window's library.
// GUI thread only.

namespace velmarinth::stage {

class StageSettingsHost {
public:
    virtual ~StageSettingsHost() = default;
    // reason 0: the user switched it on the settings page.
    virtual void setFocusModeFromSettings(bool enabled) = 0;
    virtual void requestUpdateCheck() = 0;
};

} // namespace velmarinth::stage
