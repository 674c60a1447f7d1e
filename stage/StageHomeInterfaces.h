#pragma once
// What the application controller calls on the console home: the shelf of
// recent sessions, the capture choices read when a take starts, and the
// presenter and microphone switches. The console implements both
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

} // namespace velmarinth
