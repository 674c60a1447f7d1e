#pragma once
// Value records that travel between the edit model, the edit language, the
// viewer, the exporters and the recorders. All are plain values with
// member-wise copy and move, except PausableTimer, which holds a ledger.
// None is shared between threads; an EditSpec crosses to an export thread as
// a copy.

#include "recording/edit/ClickPoint.h"
#include "recording/edit/RectN.h"
#include "recording/edit/AnnotationMark.h"
#include "recording/edit/PauseLedger.h"
#include "recording/edit/SmartProject.h"

#include <QElapsedTimer>
#include <QList>
#include <QMetaType>
#include <QRect>
#include <QSize>
#include <QString>

namespace velmarinth::recording {

// Timed text drawn over the video by the video exporter.
struct TextCard {
    double start = 0.0;    // seconds
    double duration = 0.0; // seconds
    QString text;
    QString subtext;       // empty = no second line
};

// One sample of the cursor track, in video pixels.
struct CursorSample {
    double t = 0.0; // seconds on the take timeline
    double x = 0.0;
    double y = 0.0;
    bool down = false; // the event is a button press
};

// One export request. Registered as the metatype "velmarinth::recording::EditSpec".
struct EditSpec {
    float trimStart = 0.0f;   // seconds; <= 0 = the start
    float trimEnd = -1.0f;    // seconds; -1 = to the end
    float systemVolume = 1.0f;
    float micVolume = 1.0f;
    float speed = 1.0f;
    QRect crop;               // source pixels; null = none
    QSize outputSize;         // invalid = the source size
    QString outputPath;
    QString systemAudioPath;  // raw s16le PCM at 44100 Hz, used when it exists
    QString micAudioPath;
    QString introTitle;       // empty = no intro card
    QString introSubtitle;
    QString outroTitle;       // empty = no outro card
    QList<TextCard> textCards;
    QList<ZoomSegment> zoomSegments;
    QList<ClickPoint> clicks;
    bool smartComposite = false; // export through the smart composite exporter
    SmartProject project;
    QList<CursorSample> cursor;
    QString sessionDir;
    int outputWidth = 0;      // even; 0 = the source size
    int outputHeight = 0;
    QString narrationPath;
    QString audioMode = QStringLiteral("duck"); // or "replace"
};

// Registers EditSpec for queued connections and QVariant; safe to call more than once.
void registerEditSpecMetaType();

// One operation of the edit language; its target names the effect.
struct EditOp {
    QString target;       // for example "zoom.add"
    double value = 0.0;
    QString str;
    QString pos;          // placement word
    double atSec = -1.0;  // -1 = not given
    double endSec = -1.0; // -1 = not given
    RectN rect{0.0, 0.0, 1.0, 1.0};
    bool hasRect = false;
    bool spatial = false; // refers to a place in the picture
};

// One proposed step of a polish plan, as the viewer hands it to the Director
// drawer's checklist.
struct PolishStep {
    QString label;   // the row text
    QString kind;    // "zoom", "blur", "text", "camera", "iphone" or anything else
    bool checked = false;
    bool timed = false; // maps to a timeline edit; only timed steps can be applied
    EditOp op;
};

// What the controller hands to the project builder for the first
// project.json of a smart-capture take.
struct SmartProjectSeed {
    QString createdBy = QStringLiteral("sck");
    bool smartCapture = false;
    int videoW = 0;
    int videoH = 0;
    double pxPerPt = 1.0;
    double duration = 0.0; // seconds
    QString screen = QStringLiteral("recording.mp4");
    QString camera;        // first webcam file
    double cameraSize = 0.15;
    qint64 cameraOffsetMs = 0;
    QList<CameraSegmentFile> cameraSegments;
    QString audioMic;
    QString audioSystem;
    QString events = QStringLiteral("clicks.json");
};

// A take clock of the controller: a timer and the take's pauses in the
// timer's elapsed milliseconds. Lives on the GUI thread.
struct PausableTimer {
    QElapsedTimer clock; // invalid while no take is measured
    QString source;      // the source name given when the measurement began
    PauseLedger pauses;
};

} // namespace velmarinth::recording

Q_DECLARE_METATYPE(velmarinth::recording::EditSpec)
