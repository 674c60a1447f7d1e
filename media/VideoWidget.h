#pragma once
// The main window's live view of the mirrored phone screen.
//
// Keeps the latest frame (a QImage or a MirrorFramePtr) and shows it
// aspect-fitted with rounded corners and a thin bezel, optionally zoomed
// into a window around a chosen centre. Texture-backed mirror frames are
// drawn by an OpenGL presenter child (RhiVideoView, "texture mode") where
// RhiVideoView::textureFrameDrawing() chooses it (a GPU renderer, or asked
// for); the presenter is made for the first such frame, never before,
// because a window that has held an OpenGL widget is composed through OpenGL
// from then on. Everything else, and every frame once the presenter is
// unavailable, failed or not chosen, is painted with QPainter: frames that
// keep their decoded picture are converted straight to the size they are
// drawn at, when they are painted. Without a frame it paints an idle screen
// that invites the user to connect a phone. VELMARINTH_SHOW_FPS (any value)
// adds a frame-rate box. A frame repaints at once (only the picture's
// rectangle when it has not moved); frames that come before Qt gets to
// paint share one paint. Changes of zoom, background and size reach the
// presenter at once too.
//
// Threads: everything runs on the GUI thread, frames arriving through queued
// connections from the decoder's thread, except currentFrame, frameSize and
// hasFrame, which may be called from any thread: mutex guards image,
// mirrorFrame and idle, and texture read-backs for currentFrame happen
// outside it. videoRect and mapToFrame take the mutex too but read the
// widget's size and zoom, which belong to the GUI thread.

#include "media/MirrorFrame.h"

#include <QElapsedTimer>
#include <QImage>
#include <QMutex>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <atomic>
#include <cstdint>

class QPainter;

namespace velmarinth {

class RhiVideoView;
class VideoOverlayChild;

// The largest rectangle of content's aspect ratio centred in area, sides
// rounded down to even numbers; empty when either size is empty.
QRect aspectFitRect(const QSize &content, const QSize &area);

// The normalised window of the frame shown at a zoom around a centre:
// (left, top, width, height) in 0..1, the whole frame at zoom 1.05 or below.
QRectF zoomWindow(float zoom, float centerX, float centerY);

class VideoWidget : public QWidget {
    Q_OBJECT
public:
    // One frame at 60 Hz: what callers wait for a repaint to have happened.
    static constexpr int kRepaintIntervalMs = 16;
    // The bezel and its antialiased edge around the picture.
    static constexpr int kBezelMargin = 3;

    explicit VideoWidget(QWidget *parent = nullptr);
    ~VideoWidget() override;

    // The frame shown: in texture mode the mirror frame's pixels (read back
    // outside the lock), otherwise a copy of the image; null when idle.
    QImage currentFrame() const;
    QSize frameSize() const;
    bool hasFrame() const;
    // Where the frame sits inside the widget; empty without a frame.
    QRect videoRect() const;
    // The frame pixel under a widget point, (-1, -1) outside the picture.
    QPoint mapToFrame(const QPoint &widgetPoint) const;
    // The size a frame of frameSize that keeps its decoded picture is
    // converted to when painted now: the picture's device pixels, at most
    // the frame's own size; empty when none is: zoomed in (the window needs
    // the full frame), in texture mode, without room. GUI thread.
    QSize drawnSize(const QSize &frameSize) const;

    void setZoom(float zoom, float centerX, float centerY);
    void resetZoom();
    void setTransparentBackground(bool on);

    float zoomLevel() const { return zoom; }
    QPointF zoomCenter() const { return {zoomCenterX, zoomCenterY}; }
    bool isTextureMode() const { return textureMode; }
    bool isPresenterFailed() const { return presenterFailed; }
    RhiVideoView *presenterView() const { return presenter; }
    QWidget *overlayView() const;
    double framesPerSecond() const { return fps; }
    // Frames received since construction: the frame trace's number of the
    // latest (see FrameTrace.h). GUI thread.
    std::uint64_t framesReceivedCount() const { return framesReceived; }

signals:
    void clicked();
    void frameRendered();
    void videoRectChanged(QRect rect);
    void textureModeChanged(bool on);

public slots:
    void updateFrame(QImage frame);
    void updateMirrorFrame(velmarinth::media::MirrorFramePtr frame);
    void clearFrame();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private slots:
    void repaintTick();
    void onPresenterFailed(const QString &why);

private:
    friend class VideoOverlayChild;

    void showImage(QImage frame);
    void showInTextureMode(const media::MirrorFramePtr &frame);
    bool presenterChosen();
    void noteFrameArrived();
    void markDirty();
    QRect frameRateBox() const;
    void tracePaint(std::uint64_t number);
    void pushToPresenter();
    void ensurePresenter();
    void leaveTextureMode();
    void resetZoomState();
    QSize frameSizeLocked() const;
    void emitVideoRectIfChanged();

    void paintIdle(QPainter &painter);
    void fillBackground(QPainter &painter, const QRect &area) const;
    void paintPicture(QPainter &painter, const media::MirrorFrame &frame);
    // frame is the whole frame of frameSize, or already scaled to the
    // picture's device pixels.
    void paintFrame(QPainter &painter, const QImage &frame, const QSize &frameSize);
    void paintBezel(QPainter &painter, const QRect &r);
    void paintDecorations(QPainter &painter);

    mutable QMutex mutex;
    QImage image;
    media::MirrorFramePtr mirrorFrame;
    // The latest CPU frame that keeps its decoded picture (painter mode;
    // image is null then).
    media::MirrorFramePtr pictureFrame;
    // Frames received since construction, and the number of the one held
    // (image or mirrorFrame), for the frame trace.
    std::uint64_t framesReceived = 0;
    std::uint64_t imageNumber = 0;
    std::uint64_t presentedNumber = 0;
    std::uint64_t lastTracedPaint = 0;
    bool idle = true;
    float zoom = 1.0f;
    float zoomCenterX = 0.5f;
    float zoomCenterY = 0.5f;
    std::atomic<bool> dirty{false};
    bool transparentBackground = false;
    QElapsedTimer fpsTimer;
    int framesInWindow = 0;
    double fps = 0.0;
    bool showFps = false;
    QRect lastVideoRect;
    RhiVideoView *presenter = nullptr;
    VideoOverlayChild *overlayChild = nullptr;
    bool textureMode = false;
    bool presenterFailed = false;
    // How texture frames are drawn: chosen at the first one, for the
    // widget's life.
    enum class TextureDrawing { Undecided, Painter, Presenter };
    TextureDrawing textureDrawing = TextureDrawing::Undecided;
    // What lies outside the rounded picture in each corner (background and
    // bezel), and for a transparent background a mask that keeps the picture
    // inside the corner; made again when the corner radius changes.
    struct CornerTiles {
        double radius = -1;
        int size = 0;
        qreal dpr = 0;
        bool transparent = false;
        QImage tiles[4];
        QImage masks[4];
    };
    CornerTiles cornerTiles;
};

} // namespace velmarinth
