#pragma once
// The editor's timeline: time ruler, STORY strip of snapshot markers, VIDEO
// row with thumbnails and trim handles, the effect lanes (zoom, blur,
// camera, iPhone, marks, one to four text rows) and two audio waveform
// rows, with a gutter of lane labels, the playhead and an insert button.
//
// It holds a display copy of the project's timed objects and never edits
// the project: the owner fills it after every change, the timeline reports
// what the user does by signals, and changes only its own copy while a
// gesture runs. GUI thread only; every timer and animation is a child.
//
// Split over three files: TimelineBar.cpp (model, geometry, view window),
// TimelineBar_input.cpp (pointer and keys, signals) and
// TimelineBar_paint.cpp (painting).

#include "foundation/MonotonicClock.h"
#include "recording/edit/TimelineRecords.h"

#include <QImage>
#include <QList>
#include <QPair>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QWidget>

class QTimer;
class QVariantAnimation;
class QPainter;

namespace velmarinth {

class TimelineBar : public QWidget
{
    Q_OBJECT

public:
    using Span = QPair<double, double>;

    explicit TimelineBar(QWidget *parent = nullptr);
    ~TimelineBar() override;

    // The pacing of previews and scrub seeks and the scroll indicator read
    // this clock (a steady one by default), never the wall clock.
    void setClock(MonotonicClock clock);

    // --- Filling by the owner ---------------------------------------------
    void setDuration(double seconds);
    void setPlayhead(double seconds);
    void setSpans(EditObjectKind kind, const QList<Span> &spans);
    void setSegments(EditObjectKind kind, const QList<recording::TimelineSegment> &segments);
    void setZoomLevels(const QList<double> &levels);
    void setEvents(const QList<recording::TimelineEvent> &events);
    void setMarkers(const QList<recording::TimelineMarker> &markers);
    void setSelectedMarker(int index);
    void setThumbnails(const QList<QImage> &frames, double interval);
    void setAudioPeaks(const QList<float> &system, const QList<float> &mic);
    void setAudioMuted(bool system, bool mic);
    void setClickTimes(const QList<double> &times);
    void setCameraEnabled(bool on);
    void setIphoneEnabled(bool on);
    void setCameraSegments(const QList<Span> &segments);
    void setIphoneOffset(double seconds);
    void setTrim(double in, double out);
    void setSnapEnabled(bool on);
    void setCollapsed(bool collapsed, bool animated);
    void clearMedia();
    void selectAndReveal(EditObjectKind kind, int index);

    // --- Queries and the view window ----------------------------------------
    int laneCount(EditObjectKind kind) const;
    Span laneSpan(EditObjectKind kind, int index) const;
    int rowForSegment(EditObjectKind kind, int index) const;
    double timeToX(double t) const;
    double xToTime(double x) const;
    QRectF chipRect(EditObjectKind kind, int index) const;
    double visibleLaneHeight() const;
    double maxLaneScroll() const;
    double zoomAnchor() const;
    void zoomAt(double factor, double anchorSec);
    void setViewStart(double seconds);
    void setLaneScroll(double px);
    void ensureRowVisible(int row);
    QList<double> stripItems() const;
    void notifyViewChanged();
    double thumbStepForZoom() const;

    // --- Interaction helpers -------------------------------------------------
    void selectSegment(EditObjectKind kind, int index, bool seek);
    void clearSelection(bool notify);
    void cycleSelection(int step);
    void setLaneSpan(EditObjectKind kind, int index, double start, double end);
    // The chip under a point: kind, index and edge (-1 start, +1 end, 0 body).
    bool hitTest(const QPointF &pos, int &kind, int &index, int &edge) const;
    int stripIndexAt(const QPointF &pos) const;
    double snapTime(double t, bool bypass, EditObjectKind excludedKind, int excludedIndex) const;
    Span neighbourBounds(EditObjectKind kind, int index, double start, double end) const;
    bool cameraSpanAt(double t, double *segStart, double *segEnd) const;
    bool cameraHover() const;
    bool iphoneHover() const;
    QRectF muteBadgeRect(int row) const;
    QRectF insertButtonRect() const;
    QPoint insertAnchor() const;
    QString selectionDescription() const;

    // --- Read-only state (owner and tests) --------------------------------
    double duration() const { return durationSec; }
    double playhead() const { return playheadSec; }
    Span viewWindow() const { return {viewStart, viewEnd}; }
    Span trimRange() const { return {trimIn, trimOut}; }
    QPair<int, int> selection() const { return {selKind, selIndex}; }
    int gestureMode() const { return dragMode; }
    double laneScrollPx() const { return laneScroll; }
    bool isCollapsed() const { return collapsed; }
    int textRowCount() const { return textLaneCount; }
    QList<int> textRowList() const { return textRows; }
    int highlightedMarker() const { return selectedMarker; }
    double thumbnailStep() const { return thumbStep; }
    // The text of the playhead label and its rectangle (null without a clip).
    QRectF playheadLabelRect() const;

    // Minimum lengths while resizing, by kind.
    static double minimumLength(int kind);

signals:
    void snapshotSelected(int index);
    void openSnapshotInGuide(int index);
    void audioMuteToggled(bool sys);
    void thumbnailsNeeded(double secPerThumb, int thumbH);
    void audioPeaksNeeded();
    void viewZoomChanged(double factor);
    void seekRequested(double seconds);
    void scrubSeek(double seconds);
    void trimChanged(double start, double end);
    void scrubBegan();
    void scrubEnded();
    void markerSelected(const QString &type, double seconds);
    void segmentSelected(int kind, int index);
    void segmentPreview(int kind, int index, double start, double end);
    void segmentEdited(int kind, int index, double start, double end);
    void segmentDeleted(int kind, int index);
    void cameraOffCarved(double startSec, double endSec);
    void iphoneOffCarved(double startSec, double endSec);
    void laneClicked(const QString &lane);
    void insertAtPlayheadRequested(double sec, const QPoint &globalPos);

protected:
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    double span() const { return viewEnd - viewStart; }
    double timeWidth() const;
    double contentHeight() const;
    bool windowNarrowerThanClip() const;
    bool validSelection() const;
    const QList<Span> *spanList(int kind) const;
    QList<Span> *spanList(int kind);
    const QList<recording::TimelineSegment> *segmentList(int kind) const;
    QList<recording::TimelineSegment> *segmentList(int kind);
    void relayoutTextRows();
    void updateTrackHeight();
    void onThumbTimer();
    void emitSegmentPreview(int kind, int index);
    bool paceElapsed(qint64 &last);
    qint64 nowMs() const;
    void endGestureCursor();
    bool anyGestureRunning() const;
    QRectF trimHandleRect(int which) const;
    QString laneNameAt(const QPointF &pos) const;

    // Painting steps (TimelineBar_paint.cpp).
    void paintRuler(QPainter &p, const QRectF &playheadLabel);
    void paintStrip(QPainter &p);
    void paintVideoRow(QPainter &p);
    void paintLanes(QPainter &p);
    void paintAudioRows(QPainter &p);
    void paintGutter(QPainter &p);
    void paintOverlays(QPainter &p, const QRectF &playheadLabel);
    void drawLaneTag(QPainter &p, double y, double h, const QString &text, const QColor &colour, bool active,
                     bool empty, int alpha);

    // Model, in the order the owner and the gestures use them.
    double durationSec = 1.0;
    double playheadSec = 0;
    QList<recording::TimelineEvent> events;
    QList<Span> zoomSpans;
    QList<Span> blurSpans;
    QList<Span> annotationSpans;
    QList<recording::TimelineSegment> cameraSpans;
    QList<recording::TimelineSegment> iphoneSpans;
    QList<recording::TimelineSegment> textSpans;
    QList<int> textRows;
    int textLaneCount = 1;
    double laneScroll = 0;
    qint64 laneScrollTouchedMs = 0;
    QPointF hoverPos;
    bool hovering = false;
    int selKind = 0;
    int selIndex = -1;
    int dragMode = 0;
    int dragKind = 0;
    int dragIndex = -1;
    QPointF pressPos;
    double grabOffset = 0;
    double dragOrigStart = 0;
    double dragOrigEnd = 0;
    qint64 lastPreviewMs = 0;
    int hoverKind = 0;
    int hoverIndex = -1;
    int hoverEdge = 0;
    bool hasCamera = false;
    QList<Span> cameraSegments{Span(0, -1)};
    double carveSegStart = 0;
    double carveSegEnd = -1;
    bool hasIphone = false;
    double iphoneOffsetSec = 0;
    int carveKind = 3;
    double carveStart = 0;
    double carveEnd = 0;
    double trimIn = -1;
    double trimOut = -1;
    int trimDrag = 0;
    bool scrubbing = false;
    qint64 lastScrubMs = 0;
    double viewStart = 0;
    double viewEnd = 1.0;
    bool panning = false;
    double panPressX = 0;
    double panStartView = 0;
    QList<recording::TimelineMarker> markers;
    int selectedMarker = -1;
    QList<QImage> thumbnails;
    double thumbInterval = 0;
    double thumbStep = 0;
    QTimer *thumbTimer = nullptr;
    QList<float> systemPeaks;
    QList<float> micPeaks;
    float systemPeakMax = 0;
    float micPeakMax = 0;
    bool systemMuted = false;
    bool micMuted = false;
    QList<double> clickTimes;
    QList<double> zoomLevels;
    bool snapEnabled = true;
    bool collapsed = false;
    QPointer<QVariantAnimation> collapseAnimation;
    double lastZoomFactor = 1.0;

    bool collapseTarget = false; // what a running collapse animation heads for
    QTimer *scrollIndicatorTimer = nullptr;
    MonotonicClock clock;
    // Whether a pacing stamp has been taken (a clock may start at 0).
    bool previewStamped = false;
    bool scrubStamped = false;
};

} // namespace velmarinth
