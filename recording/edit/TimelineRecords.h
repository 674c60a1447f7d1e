#pragma once
// The records the editor's timeline shows: lane entries, snapshot markers
// and session events, and the kind numbers of the edit's timed objects that
// the timeline, the viewer and the inspector share for their selection.
// Plain values; times are seconds on the clip's time base.

#include <QString>

namespace velmarinth {

// A selection is (kind, index into that kind's list); (None, -1) is
// nothing selected. Signals carry the number as an int.
enum class EditObjectKind : int {
    None = 0,         // the whole clip
    Zoom = 1,         // zoom segment, lane row 0
    Blur = 2,         // blur region, row 1
    CameraMoment = 3, // camera span, row 2
    TextBanner = 4,   // text banner, row 5 + its text row
    IphoneMoment = 5, // iPhone span, row 3
    Annotation = 6,   // annotation span (marks), row 4
};

} // namespace velmarinth

namespace velmarinth::recording {

// A lane entry: for camera and iPhone spans the label is the span's mode as
// stored in the project (only "focus" counts as featured); for a text
// banner it is the banner's text.
struct TimelineSegment {
    double startSec = 0;
    double endSec = 0;
    QString label;
};

// One snapshot marker, one per recap item in the recap store's order. A
// negative time marks an item without a place on the clip.
struct TimelineMarker {
    double timeSec = -1;
    QString imagePath;
    QString caption;
    bool captionIsGeneric = false;
};

// One session event: a snapshot ("screenshot", "keyframe", "pin"), a
// text-recognition result or an overlay event. The timeline reads only the
// time and the type.
struct TimelineEvent {
    double timeSec = 0;
    QString eventType;
    QString label;
    QString data;
    double endSec = -1; // events with a duration; -1 for a moment
};

} // namespace velmarinth::recording
