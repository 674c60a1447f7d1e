#pragma once
// What the application controller calls on the console home: the shelf of
// recent sessions, the capture choices read when a take starts, and the
// presenter and microphone switches; and on a settings page's microphone
// test (the sidebar's and the stage settings page's). The console implements both
// interfaces; the controller holds pointers that may be null and skips a
// missing console. Tests drive the flows through doubles of exactly these
// operations.
//
// GUI thread only, like the console itself.

#include <QList>
#include <QPixmap>
#include <QString>

namespace velmarinth {

namespace stage {

// One entry of the console home's recent-sessions shelf.
struct StageSessionInfo {
    QString sessionDir;
    QString kindLabel;
    QString metaText;
    QPixmap thumbnail;
    QString badgeText;
};

} // namespace stage

class StageHomeInterface {
public:
    virtual ~StageHomeInterface() = default;
    // totalCount: the number of sessions in the whole library.
    virtual void setSessions(const QList<stage::StageSessionInfo> &entries, int totalCount) = 0;
    // The Smart Capture switch of the console's capture settings, and the
    // cursor style chosen there (a console without them: off, style 1).
    virtual bool smartCaptureEnabled() const { return false; }
    virtual int cursorStyle() const { return 1; }
};

// The console home's presenter switch and microphone switch.
class StageHomePresenterInterface {
public:
    virtual ~StageHomePresenterInterface() = default;
    // Turning the camera on also turns the microphone switch on.
    virtual void setPresenterActive(bool on) = 0;
    virtual bool micEnabled() const = 0;
};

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

} // namespace velmarinth
