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
    void setClock(MonotonicClock m_clock);

    // --- Filling by the owner ---------------------------------------------
    void setDuration(double seconds);
    void setPlayhead(double seconds);
    void setSpans(EditObjectKind kind, const QList<Span> &spans);
    void setSegments(EditObjectKind kind, const QList<recording::TimelineSegment> &segments);
    void setZoomLevels(const QList<double> &levels);
    void setEvents(const QList<recording::TimelineEvent> &m_events);
    void setMarkers(const QList<recording::TimelineMarker> &m_markers);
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
    void setCollapsed(bool m_collapsed, bool animated);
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
    double duration() const { return m_durationSec; }
    double playhead() const { return m_playheadSec; }
    Span viewWindow() const { return {m_viewStart, m_viewEnd}; }
    Span trimRange() const { return {m_trimIn, m_trimOut}; }
    QPair<int, int> selection() const { return {m_selKind, m_selIndex}; }
    int gestureMode() const { return m_dragMode; }
    double laneScrollPx() const { return m_laneScroll; }
    bool isCollapsed() const { return m_collapsed; }
    int textRowCount() const { return m_textLaneCount; }
    QList<int> textRowList() const { return m_textRows; }
    int highlightedMarker() const { return m_selectedMarker; }
    const QList<double> &clickTimes() const { return m_clickTimes; }
    bool hasCamera() const { return m_hasCamera; }
    QList<Span> cameraSegments() const { return m_cameraSegments; }
    bool hasIphone() const { return m_hasIphone; }
    double iphoneOffset() const { return m_iphoneOffsetSec; }
    double thumbnailStep() const { return m_thumbStep; }
    int thumbnailCount() const { return int(m_thumbnails.size()); }
    double thumbnailInterval() const { return m_thumbInterval; }
    // How many system and microphone peaks the waveform rows draw.
    QPair<int, int> audioPeakCounts() const { return {int(m_systemPeaks.size()), int(m_micPeaks.size())}; }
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
    double span() const { return m_viewEnd - m_viewStart; }
    double timeWidth() const;
    double contentHeight() const;
    bool windowNarrowerThanClip() const;
    bool validSelection() const;
    bool usable(int kind, int index) const; // both times are numbers
    const QList<Span> *spanList(int kind) const;
    QList<Span> *spanList(int kind);
    const QList<recording::TimelineSegment> *segmentList(int kind) const;
    QList<recording::TimelineSegment> *segmentList(int kind);
    void relayoutTextRows();
    void updateTrackHeight();
    void onThumbTimer();
    void emitSegmentPreview(int kind, int index);
    // True (and `last` restamped) when 16 ms have passed since `last`, or
    // no stamp was taken yet.
    bool paceElapsed(qint64 &last, bool &stamped);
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
    double m_durationSec = 1.0;
    double m_playheadSec = 0;
    QList<recording::TimelineEvent> m_events;
    QList<Span> m_zoomSpans;
    QList<Span> m_blurSpans;
    QList<Span> m_annotationSpans;
    QList<recording::TimelineSegment> m_cameraSpans;
    QList<recording::TimelineSegment> m_iphoneSpans;
    QList<recording::TimelineSegment> m_textSpans;
    QList<int> m_textRows;
    int m_textLaneCount = 1;
    double m_laneScroll = 0;
    qint64 m_laneScrollTouchedMs = 0;
    QPointF m_hoverPos;
    bool m_hovering = false;
    int m_selKind = 0;
    int m_selIndex = -1;
    int m_dragMode = 0;
    int m_dragKind = 0;
    int m_dragIndex = -1;
    QPointF m_pressPos;
    double m_grabOffset = 0;
    double m_dragOrigStart = 0;
    double m_dragOrigEnd = 0;
    qint64 m_lastPreviewMs = 0;
    int m_hoverKind = 0;
    int m_hoverIndex = -1;
    int m_hoverEdge = 0;
    bool m_hasCamera = false;
    QList<Span> m_cameraSegments{Span(0, -1)};
    double m_carveSegStart = 0;
    double m_carveSegEnd = -1;
    bool m_hasIphone = false;
    double m_iphoneOffsetSec = 0;
    int m_carveKind = 3;
    double m_carveStart = 0;
    double m_carveEnd = 0;
    double m_trimIn = -1;
    double m_trimOut = -1;
    int m_trimDrag = 0;
    bool m_scrubbing = false;
    qint64 m_lastScrubMs = 0;
    double m_viewStart = 0;
    double m_viewEnd = 1.0;
    bool m_panning = false;
    double m_panPressX = 0;
    double m_panStartView = 0;
    QList<recording::TimelineMarker> m_markers;
    int m_selectedMarker = -1;
    QList<QImage> m_thumbnails;
    double m_thumbInterval = 0;
    double m_thumbStep = 0;
    QTimer *m_thumbTimer = nullptr;
    QList<float> m_systemPeaks;
    QList<float> m_micPeaks;
    float m_systemPeakMax = 0;
    float m_micPeakMax = 0;
    bool m_systemMuted = false;
    bool m_micMuted = false;
    QList<double> m_clickTimes;
    QList<double> m_zoomLevels;
    bool m_snapEnabled = true;
    bool m_collapsed = false;
    QPointer<QVariantAnimation> m_collapseAnimation;
    double m_lastZoomFactor = 1.0;

    bool m_collapseTarget = false; // what a running collapse animation heads for
    QTimer *m_scrollIndicatorTimer = nullptr;
    MonotonicClock m_clock;
    // Whether a pacing stamp has been taken (a clock may start at 0).
    bool m_previewStamped = false;
    bool m_scrubStamped = false;
};

} // namespace velmarinth
