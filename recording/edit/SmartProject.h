#pragma once
// The edit project of one session folder: everything the editor and the
// exporters need besides the recorded media and the cursor track. The
// in-memory form of project.json; a plain value, copied freely into export
// requests, composites and the viewer's edit history.
//
// Times are on the take timeline (paused spans already removed): qint64
// milliseconds for zoom segments, spans, camera segments, blurs, iPhone track
// samples and annotation spans; double seconds for captions. Positions and
// sizes are fractions (0..1) of the video frame unless a field says otherwise.
//
// Not shared between threads; every holder owns its copy.

#include "recording/edit/AnnotationMark.h"

#include <QList>
#include <QString>
#include <QtGlobal>

namespace velmarinth::recording {

// Resting place of the camera and iPhone layers. Codes outside 1..8 place a
// layer like BottomRight.
enum class CameraLayout : int {
    BottomRight = 0,  // "br"
    BottomLeft = 1,   // "bl"
    TopRight = 2,     // "tr"
    TopLeft = 3,      // "tl"
    TopCenter = 4,    // "tc"
    MiddleLeft = 5,   // "ml"
    MiddleRight = 6,  // "mr"
    BottomCenter = 7, // "bc"
    Center = 8,       // "cc"
};

// Exact, case-sensitive; every unknown text (the empty one included) is BottomRight.
CameraLayout cameraLayoutFromString(const QString &text);
// "br" for BottomRight and for every code outside 1..8.
QString cameraLayoutToString(CameraLayout layout);

struct BackgroundSettings {
    bool enabled = false;
    double padding = 0.05;       // inset per side, fraction of the output frame (used clamped to 0..0.45)
    double round = 0.04;
    double shadowOpacity = 0.8;
    QString image;
    QString color = QStringLiteral("#0B0B0F");
    QString style = QStringLiteral("solid"); // "solid", "gradient", "animated" or "image"
    QString color2 = QStringLiteral("#1C2230");
};

struct ZoomSegment {
    qint64 startMs = 0;
    qint64 endMs = 0;
    double cx = 0.5;
    double cy = 0.5;
    double level = 2.0;   // magnification, 1 = none
    qint64 easeInMs = 350;
    qint64 easeOutMs = 350;
    bool edit = false;    // made or changed by hand or by an edit command (stored as source "edit")
};

struct ZoomSettings {
    bool autoZoom = true; // false: only segments with `edit` set take effect
    QString style = QStringLiteral("smooth");
    double level = 2.0;   // magnification of new segments
    QList<ZoomSegment> segments;
};

struct CursorSettings {
    bool enabled = true;
    double size = 1.4;
    double stiffness = 200.0;
    double damping = 28.0;
    bool hideWhenIdle = true;
    QString clickFx = QStringLiteral("ring"); // "none" switches click effects off
    QString styleId = QStringLiteral("glow"); // "arrow", "glow", "ring" or "spotlight"
    QString color = QStringLiteral("#FFFFFF");
};

// A timed mode change of the camera or iPhone layer.
struct CameraSpan {
    qint64 start = 0;
    qint64 end = 0;
    QString mode = QStringLiteral("hidden"); // "hidden", "focus" or "layout"
    QString layout;                           // layout text for mode "layout"
    qint64 easeMs = 300;
};

// One webcam file of a take recorded in several pieces.
struct CameraSegmentFile {
    QString path;        // file name in the session folder
    qint64 offsetMs = 0; // where the file starts on the take timeline
    qint64 endMs = 0;    // where it stops; 0 = open to the end of the take
};

struct CameraLayer {
    bool enabled = false;
    QString track;                          // first webcam file
    CameraLayout layout = CameraLayout::BottomRight;
    double size = 0.15;                     // bubble width, fraction of the frame width (used clamped to 0.05..0.6)
    double round = 0.5;                     // 0.5 = circle
    bool scaleWhenZoom = false;
    bool mirror = false;
    bool border = true;
    qint64 offsetMs = 0;                    // where the webcam file starts on the take timeline
    QList<CameraSpan> spans;
    QList<CameraSegmentFile> segments;      // normalised by every composite
    double cx = -1.0;                       // centre placed by hand; -1 = not placed
    double cy = -1.0;
};

struct AudioTrackMix {
    bool muted = false;
    double gain = 1.0;   // linear
    bool denoise = false;
};

// Where the phone picture sat on the screen at one moment.
struct TrackSample {
    qint64 tMs = 0;
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;
};

struct IphoneLayer {
    bool enabled = false;
    QString path;            // iPhone recording in the session folder
    qint64 offsetMs = 0;
    bool frame = false;      // draw a device frame
    double size = -1.0;      // width fraction; not positive = automatic
    QString layout;          // CameraLayout text; empty = follow the tracked rectangle
    double cx = -1.0;
    double cy = -1.0;
    QList<TrackSample> track;
    QList<CameraSpan> spans; // "hidden", "focus"
};

struct BlurItem {
    qint64 startMs = 0;
    qint64 endMs = 0;
    double x = 0.0;
    double y = 0.0;
    double w = 0.2;
    double h = 0.2;
    double strength = 0.6;
    QString shape = QStringLiteral("rect");
};

struct CaptionItem {
    double tStart = 0.0; // seconds
    double tEnd = 0.0;
    QString text;
    QString position = QStringLiteral("bottom"); // "top", "center", anything else = bottom
    double cx = -1.0;
    double cy = -1.0;
    double scale = 1.0;  // used clamped to 0.5..2.0
    QString font;        // "serif", "rounded", "mono"; anything else = default
    QString color;       // "#" + 6 or 8 hex digits; anything else = white
    int weight = 0;      // 0 = not set
};

struct AnnotationSpan {
    qint64 startMs = 0;
    qint64 endMs = 0;
    QList<AnnotationMark> marks;
};

struct SmartProject {
    struct Geometry {
        int videoW = 0;
        int videoH = 0;
        double pxPerPt = 1.0;
    };
    struct Sources {
        QString screen;
        QString camera;
        QString audioMic;
        QString audioSystem;
        QString events;
    };
    struct Audio {
        AudioTrackMix system;
        AudioTrackMix mic;
    };

    int version = 1;
    bool smartCapture = false; // recorded with a cursor track; gates zoom, blurs, captions and the output mapping
    QString createdBy = QStringLiteral("sck");
    Geometry geometry;
    double duration = 0.0;     // seconds
    Sources sources;
    BackgroundSettings background;
    ZoomSettings zoom;
    CursorSettings cursor;
    CameraLayer camera;
    Audio audio;
    IphoneLayer iphone;
    QList<BlurItem> blurs;
    QList<CaptionItem> captions;
    bool captionsEnabled = true;
    QList<AnnotationSpan> annotations;
    QString annotationEntrance = QStringLiteral("appear"); // or "animate"
};

} // namespace velmarinth::recording
