#pragma once
// The decisions of the stage page that read the session viewer's state,
// kept as functions of plain values so that they hold whatever surface
// shows the session: the header's title and details line, the slide
// header's meta line and button states, the Video/Guide buttons' widths,
// the phone-frame zoom, and what the Guide view does when the playhead
// moves. GUI thread only (font metrics).

#include <QList>
#include "gui/stagekit/ClockText.h"

#include <QString>

class QFont;

namespace velmarinth {

// The editor header's title: "Snapshot capture", "Screen Recording" (desktop
// takes) or "iOS Recording".
QString stageHeaderTitle(bool snapshotOnly, const QString &deviceKind);

// The editor header's details: file name · length · capture mode · size,
// joined with " · ". Empty for a snapshot-only session, without a recording
// path, or for a length that is not a positive finite number. The size part
// is left out when fileBytes is not positive; the capture mode falls back to
// "Desktop" or "iPhone" by device kind.
QString stageHeaderDetails(bool snapshotOnly, const QString &recordingPath, double durationSec,
                           const QString &captureModeText, const QString &deviceKind, qint64 fileBytes);

// The slide header's meta line: the caller's prefix when set, else
// "Snapshot a+1 of n" while a snapshot is current, else nothing.
QString slideMetaText(const QString &prefix, int current, int count);

struct SlideButtons {
    bool previous = false;
    bool next = false;
    bool showInVideo = false;
};
SlideButtons slideButtonStates(int current, int count, bool hasRecording);

// The minimum width of a Video/Guide switch button: the text measured at
// 12 px, weight 600, plus 36; with a snapshot count beside it, the count
// measured at 11 px, weight 600, plus 40.
int modeButtonMinimumWidth(const QFont &buttonFont, const QString &text, const QString &countText);

// The phone-frame zoom in percent, 25..400 (100 = fit), and its label.
int clampPhoneFrameZoom(int percent);
QString phoneFrameZoomText(int percent);

// What the Guide view does with a playhead position (seconds) reported by
// the viewer. `times` are the snapshots' times in list order (negative when
// unknown), `current` the current snapshot (-1 for none).
struct GuideTrackingStep {
    enum class Action {
        Ignore, // the position is not a number: nothing changes
        Settle, // on a snapshot (or back on one): leave scanning, hide the prompt
        Select, // stopped near another snapshot: select `snapshot`
        Scan,   // stopped away from every snapshot: show the scanning state
        Play,   // playing: the meta line reads "playing"
    };
    Action action = Action::Ignore;
    int snapshot = -1;
    QString title;  // Scan: the playhead as "m:ss"
    QString meta;   // Scan and Play
    QString prompt; // Scan: "Keep this frame as snapshot N"
};
GuideTrackingStep guideTrackingStep(int current, const QList<double> &times, bool playing, double positionSec);

// The snapshot whose time is nearest to t within 0.75 s (the later one on
// a tie), or -1.
int nearestSnapshot(const QList<double> &times, double positionSec);

} // namespace velmarinth
