#pragma once
// The transparent layer over the live mirror view that turns the presenter's
// mouse and keys into live effects: numbered pins, click ripples, a pointer
// glow with a fading trail, ink recognised into shapes, a spotlight, a zoom
// state with its level badge, and Ctrl-drags that carry the current frame,
// its text or a Smart Extract request out of the window. It never changes
// the video: zoom levels, clicks, pins and requests leave as signals and the
// controller acts on them. composeOnto burns pins, ink, spotlight and pointer
// glow into captured frames where the live view shows them.
//
// Time: every time stamp (pins, ripples, trail, ink) is seconds on the
// overlay's clock, the process's monotonic clock unless a test sets its own
// (setClock); the 16 ms animation tick and the 250 ms single-click commit are
// public slots, so tests drive both without waiting.
//
// Threads: GUI thread only. The frame provider and the text engine are
// called synchronously on it. The painters burnPainter returns are the
// exception: they hold copies of the layers and may run on any thread
// (a recorder's worker), their shared cache of ink pictures under its own
// mutex.

#include "gui/LibraryViewInterfaces.h"
#include "gui/ink/AnnotationInk.h"

#include <QByteArray>
#include <QColor>
#include <QHash>
#include <QImage>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QMenu;
class QMimeData;
class QPainter;
class QPixmap;

namespace velmarinth {

namespace ai {
class OCREngine;
}

class OverlayWidget : public QWidget, public LiveOverlayInterface {
    Q_OBJECT
public:
    struct TrailPoint {
        QPointF pos;
        double time = 0.0;
    };
    struct LivePin {
        int number = 0;
        QPointF pos;
        double placedAt = 0.0;
    };
    struct Ripple {
        QPointF pos;
        double startedAt = 0.0;
        double duration = 0.45;
        double maxRadius = 28.0;
        QColor color;
    };
    enum DragKind { ImageDrag = 0, TextDrag = 1, SmartExtractDrag = 2 };

    using Clock = std::function<double()>;
    using FrameProvider = std::function<QImage()>;
    // Starts a drag with the given data (ownership passes), preview and hot
    // spot; the default runs a QDrag with the copy action.
    using DragRunner = std::function<void(QMimeData *data, const QPixmap &preview, QPoint hotSpot)>;

    explicit OverlayWidget(QWidget *parent = nullptr);
    ~OverlayWidget() override;

    void setInteractive(bool on);
    bool isInteractive() const { return m_interactive; }
    void setLaserPointer(bool on);
    // "annotate", "pin", "zoom", "spotlight"; anything else clears the tool.
    void setToolMode(const QString &id);
    QString toolMode() const { return m_toolId; }
    void setAnnotateColor(const QColor &color) { m_annotateColor = color; }
    void setFrameProvider(FrameProvider provider) { m_frameProvider = std::move(provider); }
    // The size of the frame the live view shows, for composeOnto's letterbox
    // alone; when set, composeOnto asks it instead of the frame provider
    // (which may read a whole texture back just for the size).
    void setFrameSizeProvider(std::function<QSize()> provider) { m_frameSizeProvider = std::move(provider); }
    void setOcrEngine(ai::OCREngine *engine) { m_ocrEngine = engine; }
    void setRecording(bool on) { m_recording = on; }
    // The number the next pin gets (0 or below: ignored).
    void resetPinNumbering(int n) override;
    void playCaptureFlash();
    // Starts the fade of every live annotation at once.
    void onSceneChanged() override;
    void clearAll();

    bool isZoomed() const { return m_zoomed; }
    float zoomLevel() const { return m_zoomLevel; }
    QPointF zoomCenter() const { return m_zoomCenter; }

    // Paints the burned layers (pins, ink, spotlight, pointer glow) into the
    // frame in place, mapped from the overlay to captureRect (the whole
    // frame when empty), letterbox-aware when a frame provider is set. A
    // frame a painter cannot open (null, indexed) is left as it is.
    void composeOnto(QImage &frame);
    // The burned layers as they are now, for a frame painted later on
    // another thread: a painter holding a copy of them (pins, ink,
    // spotlight, pointer glow, the sizes and captureRect composeOnto maps
    // them with). Empty when there is nothing to burn; otherwise the layers
    // count as burned, as after composeOnto.
    std::function<void(QImage &)> burnPainter();
    void setCaptureRect(const QRect &rect) { m_captureRect = rect; }
    QRect captureRect() const { return m_captureRect; }
    bool overlaysBurned() const { return m_overlaysBurned; }
    void resetOverlaysBurned() { m_overlaysBurned = false; }

    static void drawInkShape(QPainter &painter, const InkShape &shape);
    static void drawInkArrow(QPainter &painter, const InkShape &shape);

    // Where image drags put the frame: a private per-user folder, replaced
    // atomically by each drag.
    static QString dragImagePath();

    // ---- injection and read access (tests, controller) ----
    void setClock(Clock clock);
    double now() const;
    void setDragRunner(DragRunner runner) { m_dragRunner = std::move(runner); }
    // The context menu as the right button opens it (the caller owns it).
    QMenu *createContextMenu();
    const std::vector<LivePin> &pins() const { return m_pins; }
    const std::vector<Ripple> &ripples() const { return m_ripples; }
    const std::deque<TrailPoint> &trail() const { return m_trail; }
    const AnnotationInk &ink() const { return m_ink; }
    int nextPinNumber() const { return m_nextPinNumber; }
    bool isClickPending() const { return m_clickPending; }
    bool isSpotlightActive() const { return m_spotlightActive; }
    QRectF spotlightRect() const { return m_spotlightRect; }
    double spotlightRadius() const { return m_spotlightRadius; }
    bool isPenActive() const { return m_penActive; }
    QPointF cursorPos() const { return m_cursorPos; }
    float flashAlpha() const { return m_flashAlpha; }
    bool isAnimating() const { return m_animRunning; }
    bool isDragPending() const { return m_dragPending; }
    QLabel *dragHint() const { return m_dragHint.get(); }
    // True while Escape would peel a visible layer (a tool, a stroke, the
    // spotlight, the zoom, ink or pins); otherwise the window's own Escape
    // (leaving Focus Mode) gets the key.
    bool hasLayerToPeel() const;

signals:
    void copyFrameRequested();
    void saveFrameRequested();
    void copyTextFromScreenRequested();
    void recordingToggleRequested();
    void clickRecorded(QPoint position);
    void smartExtractRequested(QImage frame);
    void pinPlaced(int number, QPoint position);
    void annotationAdded();
    void annotationCompleted();
    void spotlightCommitted();
    void zoomChanged(float level);
    void pinsCleared();
    void toolModeChanged(QString toolId);

public slots:
    void onAnimTick();
    void onCommitSingleClick();

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    bool cursorKnown() const { return !m_cursorPos.isNull(); }
    bool nothingVisible() const;
    void startAnimation();
    void stopAnimationIfIdle();
    void resetCursor();
    void clearSpotlight();
    void clearEverything();
    void startStroke(QPointF at);
    void placePin(QPointF at);
    void addRipple(QPointF at, const QColor &color);
    void showDragHint(QPoint globalPos);
    void hideDragHint();
    void startDrag(int kind);
    void startImageDrag();
    void startTextDrag();
    void startSmartExtract();
    void paintSpotlight(QPainter &painter) const;
    void paintPins(QPainter &painter, double t) const;
    void paintPointerGlow(QPainter &painter, bool burned) const;
    bool pointerGlowShown() const;
    struct InkLayer {
        QImage image;
        QRect origin; // where the layer lies on the painter's device
        QByteArray key;
    };
    using InkCache = QHash<QByteArray, InkLayer>;
    void paintInk(QPainter &painter, InkCache &cache, bool burned);
    static void paintInkShapes(QPainter &painter, const std::vector<InkShape> &shapes, InkCache &cache, bool burned);
    static void paintGlow(QPainter &painter, QPointF at, double radius, const QColor &colour, bool burned);
    // What composeOnto burns, as values.
    struct BurnLayers {
        QSize overlaySize;
        QSize shownSize; // of the frame the live view shows; empty when unknown
        QRect captureRect;
        std::vector<LivePin> pins;
        std::vector<InkShape> ink; // the shapes not yet expired
        bool spotlight = false;
        QRectF spotlightRect;
        QPointF cursorPos;
        double spotlightRadius = 0.0;
        double spotlightDim = 0.0;
        bool glow = false;
        double laserRadius = 0.0;
        QColor laserColor;
    };
    // False, leaving `layers` as it was, when there is nothing to burn.
    bool burnLayers(BurnLayers *layers) const;
    // False when a painter cannot open the frame.
    static bool paintBurnLayers(QImage &frame, const BurnLayers &layers, InkCache &cache);
    struct SharedInkCache;

    QPointF m_cursorPos;
    bool m_mouseInside = false;
    bool m_interactive = false;
    bool m_laserPointer = true;
    int m_laserRadius = 18;
    QColor m_laserColor = QColor(255, 120, 60, 160);
    std::deque<TrailPoint> m_trail;
    std::vector<LivePin> m_pins;
    int m_nextPinNumber = 1;
    float m_zoomLevel = 1.0f;
    QPointF m_zoomCenter;
    bool m_zoomed = false;
    std::vector<Ripple> m_ripples;
    float m_flashAlpha = 0.0f;
    bool m_spotlightActive = false;
    double m_spotlightRadius = 120.0;
    double m_spotlightDim = 0.9;
    QRectF m_spotlightRect;
    bool m_spotlightDragging = false;
    QPointF m_spotlightAnchor;
    AnnotationInk m_ink;
    bool m_penActive = false;
    QColor m_annotateColor = QColor(QStringLiteral("#E74C3C"));
    bool m_recording = false;
    bool m_overlaysBurned = false;
    QRect m_captureRect;
    bool m_dragPending = false;
    int m_dragKind = ImageDrag;
    QPointF m_dragStart;
    FrameProvider m_frameProvider;
    std::function<QSize()> m_frameSizeProvider;
    ai::OCREngine *m_ocrEngine = nullptr;
    // A parentless tool-tip window: owned here so it dies with the overlay.
    std::unique_ptr<QLabel> m_dragHint;
    QPointF m_pendingClickPos;
    bool m_clickPending = false;
    QTimer m_singleClickTimer;
    QString m_toolId;
    QTimer m_animTimer;
    bool m_animRunning = false;
    Clock m_clock;
    DragRunner m_dragRunner;
    InkCache m_liveInk;   // one layer per ink shape, live
    InkCache m_burnedInk; // the same for captured frames
    std::shared_ptr<SharedInkCache> m_paintersInk; // the same for burnPainter's painters
};

} // namespace velmarinth
