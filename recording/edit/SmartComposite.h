#pragma once
// An edit project made ready for rendering: the project and its cursor track,
// answering what the picture looks like at a time t (seconds on the take
// timeline) for the editor preview, the composite exporters and the viewer.
// Geometry is normalised to the output frame or to the source frame (0..1).
//
// Threads: built once per project state, then shared read-only between
// threads (std::shared_ptr<const SmartComposite>); a changed project needs a
// new composite. Every query is const. The only mutable state is the
// spring-cursor cache, guarded by cacheMutex_ and touched only by
// cursorPositionAt; it holds exact states of the one integration that a fresh
// composite would run, so it can never change a result.
//
// A time that is not a finite number is outside every segment and span (no
// zoom, blur, caption, click or footage); the cursor then rests on its first
// sample (its last for +infinity).

#include "recording/edit/RectN.h"
#include "recording/edit/EditRecords.h"
#include "recording/edit/SmartProject.h"

#include <QList>
#include <QPointF>
#include <QString>
#include <QStringList>

#include <array>
#include <mutex>
#include <vector>

namespace velmarinth::recording {

struct ClickEffect {
    bool active = false;
    double progress = 0.0; // 0..1 over the 0.45 s ripple
    double x = 0.0;        // normalised to the video frame
    double y = 0.0;
};

// The caption shown at a time, laid out in output-frame fractions.
struct CaptionLayout {
    bool active = false;
    double x = 0.0;
    double y = 0.0;
    double w = 1.0;
    double h = 1.0;
    QStringList lines;
    double alpha = 1.0;
    int index = -1;         // position in the project's captions
    QString font;           // "serif", "rounded", "mono" or empty
    QString color;          // empty when inactive; "#FFFFFF" when the item's colour is unusable
    double textWidth = 0.0; // widest line, fraction of the output width (estimate)
};

class SmartComposite {
public:
    // Takes both by move. Normalises the camera segments; drops cursor samples
    // whose numbers are not finite and puts the rest in time order (file
    // order kept for equal times); replaces project numbers that are not
    // finite by their defaults.
    SmartComposite(SmartProject &&project, QList<CursorSample> &&cursor);
    // Copies project and track; the copy starts with an empty cache.
    SmartComposite(const SmartComposite &other);
    SmartComposite &operator=(const SmartComposite &other);

    const SmartProject &project() const { return m_project; }
    const QList<CursorSample> &cursor() const { return m_cursor; }

    // Background and zoom.
    RectN backgroundContentRect() const;
    void backgroundPhase(double t, QPointF &p1, QPointF &p2) const;
    int activeZoomSegmentAt(double t) const;
    double zoomLevelAt(double t) const;
    RectN zoomRectAt(double t) const;
    double sourceScaleAt(double t) const;
    QPointF mapFromOutput(double t, double x, double y) const;
    QPointF mapFromOutput(double t, const QPointF &p) const { return mapFromOutput(t, p.x(), p.y()); }

    // Cursor and clicks.
    QPointF interpolateCursor(double t) const; // video pixels
    QPointF cursorPositionAt(double t) const;  // normalised to the video frame
    bool cursorVisibleAt(double t) const;
    ClickEffect clickEffectAt(double t) const;

    // Blurs and captions.
    QList<BlurItem> blursAt(double t) const;
    CaptionLayout captionLayoutAt(double t, int maxChars) const;

    // Camera and iPhone layers.
    int cameraTrackIndexAt(double t) const;
    double cameraHiddenAt(double t) const; // visibility, 1 = fully shown
    RectN cameraStateAt(double t) const;
    double iphoneHiddenAt(double t) const; // visibility, 1 = fully shown
    RectN iphoneStateAt(double t) const;   // all zero = not shown

    // Spring states currently held in the 16-slot cache (tests).
    int springCacheCount() const;

    static constexpr int kSpringCacheSlots = 16;

private:
    struct SpringState {
        double t = 0.0;
        double x = 0.0;
        double y = 0.0;
        double vx = 0.0;
        double vy = 0.0;
        qint64 step = 0; // 1 ms steps from the first sample
    };

    void prepare();
    qsizetype cursorLowerBound(double t) const;
    QPointF interpolateFrom(double t, qsizetype index) const;
    QPointF integrateSpring(double t, double stiffness, double damping) const;
    const SpringState *nearestCheckpoint(double t) const;
    void storeSpringState(const SpringState &s) const;
    void resetCaches();
    double hiddenFactor(const QList<CameraSpan> &spans, double ms) const;
    bool iphoneTrackedRect(double ms, RectN &rect, bool &found) const;

    SmartProject m_project;
    QList<CursorSample> m_cursor;
    bool m_iphoneTrackSorted = true;

    mutable std::mutex m_cacheMutex;
    mutable std::array<SpringState, kSpringCacheSlots> m_springCache{};
    mutable int m_springCacheCount = 0;
    // Exact states every kCheckpointSteps steps, filled as integrations pass
    // them, so a seek far back does not start over from the first sample.
    // A state's t is NaN until it has been reached.
    mutable std::vector<SpringState> m_checkpoints;
};

// ffmpeg arguments for the composite exports' audio: the denoise filter
// when either mix asks for it, else nothing.
QStringList exportAudioArgs(const AudioTrackMix &system, const AudioTrackMix &mic);
// At most three lines of at most max(n, 8) characters (a longer word stands
// alone); a cut third line ends in "…".
QStringList wrapCaptionText(const QString &text, int n);

// Layer placement.
QPointF layerCornerPosition(CameraLayout layout, double w, double h, double margin);
RectN cameraCornerRect(CameraLayout layout, double w, double h);
QList<CameraSegmentFile> normalizedCameraSegments(const CameraLayer &camera);
void normalizeCameraTracks(SmartProject &project);
QString cameraTrackFileName(int n);

} // namespace velmarinth::recording
