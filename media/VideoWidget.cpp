/*
 * Shows the newest video frame, scaled to fit and centred with a bezel, or an idle screen when
 * there is none. Frames arrive as plain images or as mirror frames: a texture frame goes to a
 * child OpenGL presenter when one is chosen and works, and other frames are kept and painted here
 * with QPainter. The stored frame, its number and the idle flag are shared under one mutex, which
 * is released before converting or painting. Storing a frame or changing the view sets a dirty
 * flag and calls repaintTick, which decides what has to be redrawn. Layout, mouse mapping and both
 * drawing paths start from aspectFitRect, so they agree on where the picture lies.
 */
#include "media/VideoWidget.h"

#include "media/FrameTrace.h"
#include "media/RhiVideoView.h"

#include <QLinearGradient>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QMutexLocker>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcVideoWidget, "velmarinth.gui.videowidget")

namespace velmarinth {

// Paints the owner's decorations above the presenter in texture mode.
class VideoOverlayChild : public QWidget {
public:
    // The owner is also the parent, so the raw pointer stays valid for the child's lifetime.
    explicit VideoOverlayChild(VideoWidget *owner) : QWidget(owner), owner(owner)
    {
        // The overlay covers the whole widget, so without this it would take the clicks and wheel
        // turns meant for what lies beneath it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // With no background of its own, the presenter's picture stays visible wherever no
        // decoration is painted.
        setAttribute(Qt::WA_NoSystemBackground);
        setAutoFillBackground(false);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        owner->paintDecorations(painter);
    }

private:
    VideoWidget *owner;
};

namespace {

// Zooms up to this value are treated as no zoom in the mapping and in the painting, so a factor
// such as 1.02 still shows the whole frame.
constexpr float kZoomThreshold = 1.05f;
constexpr float kMinZoom = 1.0f;
constexpr float kMaxZoom = 5.0f;
constexpr float kWheelStep = 0.25f;
// A wheel step that lands below this value snaps back to the whole picture instead of leaving a
// slight zoom.
constexpr float kWheelResetBelow = 1.5f;

// The radius grows with the shorter side of the picture: 540 pixels give 44, 1080 give 88. A side
// below 1 falls back to 44.
double cornerRadius(int shortSide)
{
    return shortSide < 1 ? 44.0 : 44.0 * shortSide / 540.0;
}

} // namespace

// Largest centred rectangle with the content's proportions that fits in the area. Content of
// 1000x2000 in an area of 800x600 has ratio 0.5, below the area's 1.33, so the height fills 600,
// the width becomes 300 and the result is (250, 0, 300, 600). Empty content or an empty area gives
// an empty rectangle, which callers must check before dividing by its size.
QRect aspectFitRect(const QSize &content, const QSize &area)
{
    if (content.isEmpty() || area.isEmpty())
        return {};
    const float ratio = float(content.width()) / float(content.height());
    int width = 0;
    int height = 0;
    // Content relatively wider than the area is limited by the width and gets bars above and
    // below; otherwise the height is the limit and the bars are at the sides.
    if (ratio > float(area.width()) / float(area.height())) {
        width = area.width();
        height = int(float(area.width()) / ratio);
    } else {
        height = area.height();
        width = int(float(area.height()) * ratio);
    }
    // Both sides are rounded down to even numbers. Very thin content can reach zero here, which
    // again makes the rectangle empty.
    width -= width % 2;
    height -= height % 2;
    return {(area.width() - width) / 2, (area.height() - height) / 2, width, height};
}

// The visible part of the frame in shares of its width and height. The clamp keeps the window
// inside the frame: zoom 2 around centre 0.9 has width 0.5 and would start at 0.65, so it is moved
// back to 0.5 and ends exactly at 1.0.
QRectF zoomWindow(float zoom, float centerX, float centerY)
{
    if (zoom <= kZoomThreshold)
        return {0.0, 0.0, 1.0, 1.0};
    const float w = 1.0f / zoom;
    return {std::clamp(centerX - w / 2.0f, 0.0f, 1.0f - w), std::clamp(centerY - w / 2.0f, 0.0f, 1.0f - w), w, w};
}

VideoWidget::VideoWidget(QWidget *parent) : QWidget(parent)
{
    setMinimumSize(640, 360);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAutoFillBackground(false);
    setAttribute(Qt::WA_MouseTracking);
    // Qt then does not erase the widget before paintEvent, so the painting code has to cover every
    // pixel itself, including the bars around the picture.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Video display"));
    setAccessibleDescription(QStringLiteral("Shows the AirPlay mirrored screen or video playback"));
    // The timer must be running before the first frame, because noteFrameArrived reads its elapsed
    // time.
    fpsTimer.start();
    // What counts is that the variable is set, not its value, so setting it to 0 also turns the
    // display on. It is read once, and ensurePresenter relies on it not changing later.
    showFps = qEnvironmentVariableIsSet("VELMARINTH_SHOW_FPS");

    // No timer: frames and changes of zoom, background and size repaint
    // when they happen. No presenter yet: an OpenGL widget in the window would make Qt compose
    // the whole window through OpenGL on every repaint, for good. The first
    // texture frame the presenter is chosen for makes it.
}

VideoWidget::~VideoWidget() = default;

QWidget *VideoWidget::overlayView() const
{
    return overlayChild;
}

// ---- frames -----------------------------------------------------------------

QSize VideoWidget::frameSizeLocked() const
{
    // A mirror frame is held only in texture mode.
    if (mirrorFrame)
        return mirrorFrame->size();
    // With no frame at all the null image gives an empty size, which is how hasFrame and videoRect
    // recognise that there is nothing to show.
    return pictureFrame ? pictureFrame->size() : image.size();
}

// The frame pointer is copied under the lock and turned into an image after the lock is released,
// so a slow conversion does not hold up whoever wants to store the next frame. The result is a
// null image when no frame is held.
QImage VideoWidget::currentFrame() const
{
    media::MirrorFramePtr frame;
    {
        QMutexLocker lock(&mutex);
        frame = mirrorFrame ? mirrorFrame : pictureFrame;
        if (!frame)
            return image;
    }
    return frame->image();
}

QSize VideoWidget::frameSize() const
{
    QMutexLocker lock(&mutex);
    return frameSizeLocked();
}

bool VideoWidget::hasFrame() const
{
    return !frameSize().isEmpty();
}

QRect VideoWidget::videoRect() const
{
    QMutexLocker lock(&mutex);
    const QSize frame = frameSizeLocked();
    return frame.isEmpty() ? QRect() : aspectFitRect(frame, size());
}

// Converts a widget position to a pixel of the frame, or (-1, -1) outside the picture. With a
// 1000x2000 frame drawn at (250, 0, 300, 600), the point (325, 150) lies a quarter of the way in
// on both axes and gives (250, 500). At zoom 2 around the middle the window runs from 0.25 to
// 0.75, so the same point becomes 0.375 and gives (375, 750).
QPoint VideoWidget::mapToFrame(const QPoint &p) const
{
    QSize frame;
    {
        QMutexLocker lock(&mutex);
        frame = frameSizeLocked();
    }
    const QRect r = frame.isEmpty() ? QRect() : aspectFitRect(frame, size());
    if (r.isEmpty() || !r.contains(p))
        return {-1, -1};
    float fx = float(p.x() - r.x()) / float(r.width());
    float fy = float(p.y() - r.y()) / float(r.height());
    if (zoom > kZoomThreshold) {
        const QRectF window = zoomWindow(zoom, zoomCenterX, zoomCenterY);
        fx = float(window.width()) * fx + float(window.left());
        fy = float(window.height()) * fy + float(window.top());
    }
    // The clamp keeps a value rounded up to the far edge within the last valid column or row.
    const int x = std::clamp(int(float(frame.width()) * fx), 0, frame.width() - 1);
    const int y = std::clamp(int(float(frame.height()) * fy), 0, frame.height() - 1);
    return {x, y};
}

void VideoWidget::updateFrame(QImage frame)
{
    if (frame.isNull())
        return;
    // Frames are counted here and in updateMirrorFrame but not in showImage, so showing a held
    // frame again keeps its number.
    media::traceFrameEvent("frame", ++framesReceived);
    showImage(std::move(frame));
}

// Stores an image as the current picture and drops any mirror frame, since frameSizeLocked and
// currentFrame would otherwise prefer that one.
void VideoWidget::showImage(QImage frame)
{
    if (frame.isNull())
        return;
    // Formats other than these two are converted once on arrival, outside the lock, rather than on
    // each repaint.
    if (frame.format() != QImage::Format_RGB32 && frame.format() != QImage::Format_RGB888)
        frame = frame.convertToFormat(QImage::Format_RGB32);
    {
        QMutexLocker lock(&mutex);
        image = std::move(frame);
        imageNumber = framesReceived;
        idle = false;
        mirrorFrame.reset();
        pictureFrame.reset();
    }
    noteFrameArrived();
}

// Tries three ways in order: hand the texture to the presenter, keep the frame and convert it at
// paint time, or turn it into an image now. Null and empty frames are ignored and leave the
// current picture in place.
void VideoWidget::updateMirrorFrame(velmarinth::media::MirrorFramePtr frame)
{
    if (!frame || frame->size().isEmpty())
        return;
    media::traceFrameEvent("frame", ++framesReceived);
    if (frame->hasTexture() && presenterChosen()) {
        ensurePresenter();
        if (presenter) {
            showInTextureMode(frame);
            return;
        }
    }
    // Must come before the new frame is stored: it drops the held mirror frame, which would
    // otherwise hide the new picture from the size and frame getters.
    leaveTextureMode();
    if (frame->keepsPicture()) {
        // Converted when painted, straight to the size it is drawn at.
        {
            QMutexLocker lock(&mutex);
            pictureFrame = std::move(frame);
            image = QImage();
            imageNumber = framesReceived;
            idle = false;
        }
        noteFrameArrived();
        return;
    }
    // Texture frames are read back here (the decoder has usually done it).
    showImage(frame->image());
}

// Stores the frame first and then, on the first one only, switches the widgets over. Needs an
// existing presenter, which updateMirrorFrame has checked.
void VideoWidget::showInTextureMode(const media::MirrorFramePtr &frame)
{
    {
        QMutexLocker lock(&mutex);
        mirrorFrame = frame;
        image = QImage();
        pictureFrame.reset();
        imageNumber = framesReceived;
        idle = false;
    }
    if (!textureMode) {
        textureMode = true;
        presenter->setGeometry(rect());
        // The presenter gets its frame and view before it becomes visible, so it has something to
        // draw at once. Later frames reach it through noteFrameArrived and repaintTick.
        pushToPresenter();
        presenter->show();
        if (overlayChild) {
            overlayChild->setGeometry(rect());
            overlayChild->show();
            overlayChild->raise();
        }
        update();
        qCInfo(lcVideoWidget) << "texture mode: frames are drawn from their GPU texture";
        emit textureModeChanged(true);
    }
    noteFrameArrived();
}

// The choice between presenter and QPainter is made at the first call and then remembered. A
// presenter failure overrides it for good.
bool VideoWidget::presenterChosen()
{
    if (presenterFailed)
        return false;
    if (textureDrawing == TextureDrawing::Undecided) {
        const RhiVideoView::Drawing drawing = RhiVideoView::textureFrameDrawing();
        textureDrawing = drawing.presenter ? TextureDrawing::Presenter : TextureDrawing::Painter;
        qCInfo(lcVideoWidget).noquote() << (drawing.presenter ? "texture frames: drawn by the OpenGL presenter —"
                                                              : "texture frames: read back and painted with QPainter —")
                                        << drawing.reason;
    }
    return textureDrawing == TextureDrawing::Presenter;
}

// Returns to the idle screen: drops the held frames, resets the zoom and restarts the frame-rate
// count, so that the pause before the next frame does not lower the first reading.
void VideoWidget::clearFrame()
{
    leaveTextureMode();
    {
        QMutexLocker lock(&mutex);
        image = QImage();
        idle = true;
        mirrorFrame.reset();
        pictureFrame.reset();
    }
    resetZoomState();
    framesInWindow = 0;
    fps = 0.0;
    fpsTimer.restart();
    markDirty();
    update();
}

// Common last step for each stored frame: counts it, announces it and asks for the repaint.
// frameRendered is emitted before the frame is painted.
void VideoWidget::noteFrameArrived()
{
    ++framesInWindow;
    const qint64 elapsed = fpsTimer.elapsed();
    // The rate is worked out over windows of at least one second: 50 frames in 1250 ms give 40.0.
    // Until the first window ends, the rate keeps its earlier value.
    if (elapsed > 999) {
        fps = framesInWindow * 1000.0 / double(elapsed);
        framesInWindow = 0;
        fpsTimer.restart();
    }
    dirty = true;
    emit frameRendered();
    // At once: waiting for a tick would show a frame up to a tick late and
    // skip it when the next one comes before the tick. Frames that arrive
    // together still cost one paint, because Qt paints once for all the
    // updates asked before it gets to paint.
    repaintTick();
}

void VideoWidget::markDirty()
{
    dirty = true;
    // The presenter gets the new view state now, not on a later tick.
    repaintTick();
}

// Leaves 8 pixels to the right edge and to the top: at a width of 640 it spans from 550 to 632.
// repaintTick uses the same box, so text drawn outside it would not be refreshed in a partial
// repaint.
QRect VideoWidget::frameRateBox() const
{
    return {width() - 90, 8, 82, 22};
}

void VideoWidget::repaintTick()
{
    // Reads and clears the flag in one step, so a change noted after this point sets it again and
    // is not lost.
    if (!dirty.exchange(false))
        return;
    const QRect r = videoRect();
    if (textureMode && presenter) {
        pushToPresenter();
        presenter->update();
        if (overlayChild && showFps)
            overlayChild->update(frameRateBox());
    } else if (!r.isEmpty() && r == lastVideoRect) {
        // Only the picture changed: the black around it and the window's
        // other widgets are not repainted (nor sent to the display).
        QRegion changed(r.adjusted(-kBezelMargin, -kBezelMargin, kBezelMargin, kBezelMargin));
        if (showFps)
            changed += frameRateBox();
        update(changed);
    } else {
        update();
    }
    // Must follow the comparison above. If the new rectangle were recorded first, it would equal
    // lastVideoRect at once and a moved picture would get a partial repaint, leaving the old
    // surroundings on screen.
    emitVideoRectIfChanged();
}

// Empty rectangles are not reported, so clearing the frame emits nothing, and a next frame with
// the same rectangle does not either.
void VideoWidget::emitVideoRectIfChanged()
{
    const QRect r = videoRect();
    if (!r.isEmpty() && r != lastVideoRect) {
        lastVideoRect = r;
        emit videoRectChanged(r);
    }
}

// ---- presenter ----------------------------------------------------------------

void VideoWidget::pushToPresenter()
{
    // Callers must have checked that the presenter exists. The frame and its number are taken
    // under one lock so that they belong together.
    media::MirrorFramePtr frame;
    std::uint64_t number = 0;
    {
        QMutexLocker lock(&mutex);
        frame = mirrorFrame;
        number = imageNumber;
    }
    presenter->setFrame(std::move(frame));
    // Kept for the frameDrawn handler, which traces the paint under this number.
    presentedNumber = number;
    RhiVideoView::ViewState view;
    // videoRect takes the mutex itself, so it is called after the block above has released it.
    view.videoRect = QRectF(videoRect());
    view.zoom = zoom;
    view.centerX = zoomCenterX;
    view.centerY = zoomCenterY;
    view.transparent = transparentBackground;
    presenter->setView(view);
}

// Creates the presenter, hidden, at the first texture frame that needs it. It may return without
// one, so updateMirrorFrame tests the pointer afterwards and falls back to QPainter.
void VideoWidget::ensurePresenter()
{
    if (presenter || presenterFailed)
        return;
    QString why;
    if (!RhiVideoView::openGLAvailable(&why)) {
        // Creating an OpenGL widget here would take the whole window down.
        onPresenterFailed(why);
        return;
    }
    presenter = new RhiVideoView(this);
    presenter->setGeometry(rect());
    presenter->hide();
    // Queued: failures are found while the presenter paints.
    connect(presenter, &RhiVideoView::presentFailed, this, &VideoWidget::onPresenterFailed, Qt::QueuedConnection);
    connect(presenter, &RhiVideoView::frameDrawn, this, [this] { tracePaint(presentedNumber); });
    // The decorations need a widget above the presenter; without any, such
    // a widget would only add a repaint of the window for every frame.
    if (showFps) {
        overlayChild = new VideoOverlayChild(this);
        overlayChild->setGeometry(rect());
        overlayChild->hide();
    }
    qCInfo(lcVideoWidget) << "OpenGL presenter created";
}

// Does nothing outside texture mode, so callers need not check and textureModeChanged is emitted
// just for real changes. The presenter is hidden but kept for the next texture frame.
void VideoWidget::leaveTextureMode()
{
    if (!textureMode)
        return;
    textureMode = false;
    if (presenter) {
        // Lets go of the frame on the presenter's side; the widget's own reference is dropped
        // below.
        presenter->setFrame(nullptr);
        presenter->hide();
    }
    if (overlayChild)
        overlayChild->hide();
    {
        QMutexLocker lock(&mutex);
        mirrorFrame.reset();
    }
    update();
    qCInfo(lcVideoWidget) << "texture mode off: frames are painted with QPainter";
    emit textureModeChanged(false);
}

// Switches to QPainter permanently: with presenterFailed set, presenterChosen refuses and later
// texture frames are read back. Repeated reports are ignored.
void VideoWidget::onPresenterFailed(const QString &why)
{
    if (presenterFailed)
        return;
    qCWarning(lcVideoWidget).noquote() << "presenter failed:" << why << "— QPainter for this session";
    presenterFailed = true;
    media::MirrorFramePtr held;
    {
        QMutexLocker lock(&mutex);
        // Taken before leaveTextureMode, which drops the held frame. Showing it again as an image
        // keeps the picture on screen instead of a blank until the next frame.
        held = mirrorFrame;
    }
    leaveTextureMode();
    if (held)
        showImage(held->image());
}

// A frame painted several times, for instance after a resize, is traced once.
void VideoWidget::tracePaint(std::uint64_t number)
{
    if (number != lastTracedPaint) {
        lastTracedPaint = number;
        media::traceFrameEvent("paint", number);
    }
}

// ---- zoom ---------------------------------------------------------------------

void VideoWidget::setZoom(float newZoom, float centerX, float centerY)
{
    // Values outside the range are limited rather than refused: a wheel step from 5.0 asks for
    // 5.25 and stays at 5.0.
    zoom = std::clamp(newZoom, kMinZoom, kMaxZoom);
    zoomCenterX = std::clamp(centerX, 0.0f, 1.0f);
    zoomCenterY = std::clamp(centerY, 0.0f, 1.0f);
    markDirty();
    // The repaint from markDirty may cover just the picture or the presenter; this one asks for
    // the whole widget.
    update();
}

// Sets the values without repainting, so that clearFrame can reset the zoom among its other
// changes and repaint once they are all made.
void VideoWidget::resetZoomState()
{
    zoom = 1.0f;
    zoomCenterX = 0.5f;
    zoomCenterY = 0.5f;
}

void VideoWidget::resetZoom()
{
    resetZoomState();
    markDirty();
    update();
}

void VideoWidget::setTransparentBackground(bool on)
{
    transparentBackground = on;
    markDirty();
    update();
}

// ---- events -------------------------------------------------------------------

void VideoWidget::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        emit clicked();
    // The base class passes a double click on to mousePressEvent, so clicked is emitted for the
    // second press too.
    QWidget::mousePressEvent(event);
}

// Toggles between the whole picture and zoom 2 around the clicked point. A click a quarter of the
// way across gives centre 0.25 and shows the left half. Clicks on the bars do not zoom.
void VideoWidget::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        if (zoom > kZoomThreshold) {
            resetZoom();
        } else {
            const QRect r = videoRect();
            const QPoint p = event->position().toPoint();
            if (!r.isEmpty() && r.contains(p))
                setZoom(2.0f, float(p.x() - r.x()) / float(r.width()), float(p.y() - r.y()) / float(r.height()));
        }
    }
    QWidget::mouseDoubleClickEvent(event);
}

void VideoWidget::wheelEvent(QWheelEvent *event)
{
    const bool up = event->angleDelta().y() > 0;
    // With nothing left to zoom out of, the event goes to the base class so that a parent can use
    // it. The limit lies just under 1.5, so a zoom of 1.5 still counts as zoomed in.
    if (zoom < 1.49f && !up) {
        QWidget::wheelEvent(event);
        return;
    }
    const float next = zoom + (up ? kWheelStep : -kWheelStep);
    // Wheeling down from 1.75 first gives 1.5, which is kept; the next step would give 1.25 and
    // resets to the whole picture.
    if (next < kWheelResetBelow) {
        resetZoom();
    } else {
        // With the cursor off the picture, the previous centre is kept and the zoom alone changes.
        float cx = zoomCenterX;
        float cy = zoomCenterY;
        const QRect r = videoRect();
        const QPoint p = event->position().toPoint();
        if (!r.isEmpty() && r.contains(p)) {
            cx = float(p.x() - r.x()) / float(r.width());
            cy = float(p.y() - r.y()) / float(r.height());
        }
        setZoom(next, cx, cy);
    }
    event->accept();
}

void VideoWidget::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (presenter)
        presenter->setGeometry(rect());
    if (overlayChild)
        overlayChild->setGeometry(rect());
    // The presenter redraws at its new size right away; give it the new
    // picture rectangle first.
    if (textureMode && presenter)
        pushToPresenter();
    markDirty();
    emitVideoRectIfChanged();
    update();
}

// ---- painting -----------------------------------------------------------------

void VideoWidget::fillBackground(QPainter &painter, const QRect &area) const
{
    if (area.isEmpty())
        return;
    if (transparentBackground) {
        // Blending a fully transparent colour over the old pixels would leave them as they are;
        // Source mode replaces them, so old content disappears. Normal blending is restored for
        // the drawing that follows.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(area, Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    } else {
        painter.fillRect(area, Qt::black);
    }
}

void VideoWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // In texture mode the presenter draws the picture and the overlay the decorations, so just the
    // background beneath them is painted here.
    if (textureMode) {
        fillBackground(painter, rect());
        return;
    }

    QImage frame;
    media::MirrorFramePtr picture;
    std::uint64_t number = 0;
    bool showIdle = true;
    {
        QMutexLocker lock(&mutex);
        // An image that is null with no picture frame counts as idle even when the flag says
        // otherwise, so there is always something to paint.
        showIdle = idle || (image.isNull() && !pictureFrame);
        if (!showIdle) {
            frame = image;
            picture = pictureFrame;
            number = imageNumber;
        }
    }
    if (showIdle) {
        fillBackground(painter, rect());
        painter.setRenderHint(QPainter::Antialiasing, true);
        paintIdle(painter);
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        if (picture)
            paintPicture(painter, *picture);
        else
            paintFrame(painter, frame, frame.size());
    }
    paintDecorations(painter);
    if (!showIdle)
        tracePaint(number);
}

// Size in device pixels at which a kept frame should be converted, or empty when its full
// resolution is needed. A 1000x2000 frame drawn at 300x600 with a pixel ratio of 1.5 gives
// 450x900; at a ratio of 4 the 1200x2400 is limited to the frame's own 1000x2000.
QSize VideoWidget::drawnSize(const QSize &frameSize) const
{
    if (textureMode || zoom > kZoomThreshold)
        return {};
    const QRect r = aspectFitRect(frameSize, size());
    if (r.isEmpty())
        return {};
    const qreal dpr = devicePixelRatioF();
    // A picture drawn larger than the frame is the whole frame, scaled up
    // as it is drawn.
    return QSize(qRound(r.width() * dpr), qRound(r.height() * dpr)).boundedTo(frameSize);
}

void VideoWidget::paintPicture(QPainter &painter, const media::MirrorFrame &frame)
{
    const QRect r = aspectFitRect(frame.size(), size());
    if (r.isEmpty())
        return;
    const QSize drawn = drawnSize(frame.size());
    if (!drawn.isEmpty()) {
        // One conversion straight to the device pixels of the picture, drawn
        // without scaling.
        QImage pixels = frame.imageAt(drawn);
        if (!pixels.isNull()) {
            // Marks the image as already being in device pixels, so its logical size matches the
            // rectangle it is drawn into.
            pixels.setDevicePixelRatio(devicePixelRatioF());
            paintFrame(painter, pixels, frame.size());
            return;
        }
    }
    // Zoomed in: the window of the frame needs its full resolution.
    const QImage full = frame.image();
    if (!full.isNull())
        paintFrame(painter, full, frame.size());
}

// frameSize is the size of the original frame and sets the layout; the image passed in may be a
// smaller conversion of it. Comparing the two sizes tells which case it is.
void VideoWidget::paintFrame(QPainter &painter, const QImage &frame, const QSize &frameSize)
{
    const QRect r = aspectFitRect(frameSize, size());
    if (r.isEmpty()) {
        fillBackground(painter, rect());
        return;
    }
    // The background only around the picture, which covers the rest.
    fillBackground(painter, QRect(0, 0, width(), r.top()));
    // QRect::bottom and right are the last row and column inside the rectangle, hence the added 1.
    // A picture at (250, 0, 300, 600) in an 800x600 widget gets no bottom band and a right band
    // from 550 that is 250 wide.
    fillBackground(painter, QRect(0, r.bottom() + 1, width(), height() - r.bottom() - 1));
    fillBackground(painter, QRect(0, r.top(), r.left(), r.height()));
    fillBackground(painter, QRect(r.right() + 1, r.top(), width() - r.right() - 1, r.height()));

    const QRectF picture(r);
    if (frame.size() != frameSize) {
        // Already at the picture's size: a plain copy of the rows (with
        // smoothing on, Qt would sample it like a scaled image, on its
        // helper threads).
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.drawImage(picture, frame);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    } else if (zoom > kZoomThreshold) {
        const double iw = frame.width();
        const double ih = frame.height();
        const double w = iw / zoom;
        const double h = ih / zoom;
        // The same clamped window as zoomWindow, but in frame pixels: 1000 pixels at zoom 2 around
        // 0.9 start at 500. The two must stay in step, or mapToFrame would return points other
        // than those on screen.
        const double left = std::clamp(iw * zoomCenterX - w / 2.0, 0.0, iw - w);
        const double top = std::clamp(ih * zoomCenterY - h / 2.0, 0.0, ih - h);
        painter.drawImage(picture, frame, QRectF(left, top, w, h));
    } else {
        painter.drawImage(picture, frame);
    }
    // Comes after the picture because the corner tiles have to cover its square corners.
    paintBezel(painter, r);
}

// The rounded corners and the 1.5 px bezel around a picture drawn into r.
// Clipping the picture to a rounded path would send every row of it through
// coverage spans (and Qt's helper threads); instead the straight runs of
// the bezel are filled (a full pixel and a half-covered one, as the
// antialiased rounded rectangle covers them) and each corner gets a tile
// that holds what lies outside the rounded picture there (background and
// bezel, antialiased), drawn over the picture.
void VideoWidget::paintBezel(QPainter &painter, const QRect &r)
{
    const double a = cornerRadius(std::min(r.width(), r.height()));
    // Length of a corner along each edge: the radius rounded up plus 2, at most half the shorter
    // side so that opposite corners do not overlap. A 540x960 picture has radius 44 and c = 46,
    // which leaves straight runs of 868 down and 448 across.
    const int c = std::min(int(std::ceil(a)) + 2, std::min(r.width(), r.height()) / 2);
    const QColor bezel(39, 39, 42);
    QColor half = bezel;
    painter.save();
    if (transparentBackground) {
        // On a transparent background the outer line has to carry real half opacity, and Source
        // mode writes it unchanged. On black, the halved colour gives the same look without
        // blending.
        half.setAlphaF(0.5f);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
    } else {
        half = QColor(bezel.red() / 2, bezel.green() / 2, bezel.blue() / 2);
    }
    const int down = r.height() - 2 * c;
    const int across = r.width() - 2 * c;
    if (down > 0) {
        painter.fillRect(QRect(r.left() - 1, r.top() + c, 1, down), bezel);
        painter.fillRect(QRect(r.right() + 1, r.top() + c, 1, down), bezel);
        painter.fillRect(QRect(r.left() - 2, r.top() + c, 1, down), half);
        painter.fillRect(QRect(r.right() + 2, r.top() + c, 1, down), half);
    }
    if (across > 0) {
        painter.fillRect(QRect(r.left() + c, r.top() - 1, across, 1), bezel);
        painter.fillRect(QRect(r.left() + c, r.bottom() + 1, across, 1), bezel);
        painter.fillRect(QRect(r.left() + c, r.top() - 2, across, 1), half);
        painter.fillRect(QRect(r.left() + c, r.bottom() + 2, across, 1), half);
    }

    // A tile reaches from the bezel margin outside the picture to c pixels inside it, so it ends
    // exactly where the straight runs begin.
    const int outer = c + kBezelMargin;
    const QRect grown = r.adjusted(-kBezelMargin, -kBezelMargin, kBezelMargin, kBezelMargin);
    const QRect corners[4] = {QRect(grown.left(), grown.top(), outer, outer),
                              QRect(grown.right() + 1 - outer, grown.top(), outer, outer),
                              QRect(grown.left(), grown.bottom() + 1 - outer, outer, outer),
                              QRect(grown.right() + 1 - outer, grown.bottom() + 1 - outer, outer, outer)};
    const qreal dpr = devicePixelRatioF();
    CornerTiles &t = cornerTiles;
    // The tiles are redrawn when one of these four values changes; moving the picture alone reuses
    // them. Anything new that affects how a tile looks has to join this test.
    if (t.radius != a || t.size != outer || t.dpr != dpr || t.transparent != transparentBackground) {
        t.radius = a;
        t.size = outer;
        t.dpr = dpr;
        t.transparent = transparentBackground;
        // Made for this picture's corners; every picture with the same
        // corner radius has the same tiles.
        const QRectF picture(r);
        for (int i = 0; i < 4; ++i) {
            // Tiles are made in device pixels but drawn in logical ones, so the rounding stays
            // sharp on scaled displays.
            QImage tile(QSize(outer, outer) * dpr, QImage::Format_ARGB32_Premultiplied);
            tile.setDevicePixelRatio(dpr);
            tile.fill(Qt::transparent);
            // Copied while still blank, so the mask has the tile's size and pixel ratio but none
            // of its drawing.
            QImage mask = tile;
            {
                QPainter p(&tile);
                // Moves the tile's corner to the origin, so the shapes below can use the picture's
                // widget coordinates for all four corners.
                p.translate(-corners[i].topLeft());
                p.setRenderHint(QPainter::Antialiasing, true);
                p.setPen(Qt::NoPen);
                if (!transparentBackground)
                    p.fillRect(corners[i], Qt::black);
                p.setBrush(bezel);
                p.drawRoundedRect(picture.adjusted(-1.5, -1.5, 1.5, 1.5), a + 1.5, a + 1.5);
                // Cuts the rounded picture out of what was drawn before. What remains is the 1.5
                // pixel ring and, on black, the background outside it.
                p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
                p.setBrush(Qt::black);
                p.drawRoundedRect(picture, a, a);
            }
            if (transparentBackground) {
                // Keeps the picture inside the rounded corner and clears it
                // outside, where the tile has nothing opaque to cover it.
                QPainter p(&mask);
                p.translate(-corners[i].topLeft());
                p.setRenderHint(QPainter::Antialiasing, true);
                p.setPen(Qt::NoPen);
                p.setBrush(Qt::black);
                p.drawRoundedRect(picture, a, a);
            }
            t.tiles[i] = tile;
            t.masks[i] = transparentBackground ? mask : QImage();
        }
    }
    for (int i = 0; i < 4; ++i) {
        if (!t.masks[i].isNull()) {
            // The mask has to go first: it multiplies what is already there by its own opacity, so
            // it would erase the bezel if drawn after the tile.
            painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            painter.drawImage(corners[i].topLeft(), t.masks[i]);
        }
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.drawImage(corners[i].topLeft(), t.tiles[i]);
    }
    painter.restore();
}

// Expects the background to be filled already. The texts below the icon are stacked by their
// measured heights, so a line that wraps pushes the following ones down.
void VideoWidget::paintIdle(QPainter &painter)
{
    const int W = width();
    const int H = height();
    const double cx = W / 2.0;
    const double cy = H / 2.0;

    const double radius = cornerRadius(std::min(W, H));
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    // With a transparent background the area outside these rounded corners stays clear; on black
    // the shape blends in.
    painter.drawRoundedRect(QRectF(rect()), radius, radius);

    QLinearGradient gradient(cx - 40, cy - 40, cx + 40, cy + 40);
    gradient.setColorAt(0.0, QColor(QStringLiteral("#6C63FF")));
    gradient.setColorAt(1.0, QColor(QStringLiteral("#7B73FF")));
    painter.setBrush(gradient);
    painter.drawEllipse(QPointF(cx, cy), 32.0, 32.0);

    const QRectF monitor(cx - 16, cy - 12, 32, 21);
    QPen outline(Qt::white, 2.2);
    outline.setJoinStyle(Qt::RoundJoin);
    painter.setPen(outline);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(monitor, 3.5, 3.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    // A small upright shape inside the outline, 3 pixels from its right edge and 2 from its
    // bottom.
    painter.drawRoundedRect(QRectF(monitor.right() - 10.5, monitor.bottom() - 13.5, 7.5, 11.5), 2.0, 2.0);

    // At the minimum width of 640 the column is 560 wide and starts at 40; wider widgets keep 560
    // and centre it.
    const double columnWidth = std::min(W - 80, 560);
    const double left = (W - columnWidth) / 2.0;
    const int flags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap;
    QFont font = painter.font();
    font.setLetterSpacing(QFont::PercentageSpacing, 100.0);

    font.setPixelSize(20);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(QColor(232, 232, 234));
    QRectF bounds;
    // The height given is just room to wrap in; bounds returns what the text really used.
    painter.drawText(QRectF(left, cy + 52, columnWidth, 200), flags,
                     QStringLiteral("Record your screen. Mirror your iPhone. Or both."), &bounds);
    const double h1 = bounds.height();

    font.setPixelSize(14);
    font.setWeight(QFont::Normal);
    painter.setFont(font);
    painter.setPen(QColor(154, 154, 160));
    // The previous text ends at cy + 52 + h1, so this one starts 12 pixels below it. The next
    // starts 16 pixels below the end of this one.
    painter.drawText(QRectF(left, cy + h1 + 64, columnWidth, 200), flags,
                     QStringLiteral("Capture your %1 desktop — bring your iPhone in as a floating bubble, add your "
                                    "webcam, and annotate live.")
                         .arg(QStringLiteral("PC")),
                     &bounds);
    const double h2 = bounds.height();

    font.setPixelSize(12);
    painter.setFont(font);
    painter.setPen(QColor(106, 106, 112));
    painter.drawText(QRectF(left, cy + h1 + h2 + 80, columnWidth, 60), flags,
                     QStringLiteral("Your iPhone connects automatically over AirPlay — no setup."));

    font.setPixelSize(14);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 2.0);
    painter.setFont(font);
    painter.setPen(QColor(68, 68, 68));
    painter.drawText(QRectF(0, 20, W, 24), Qt::AlignHCenter, QStringLiteral("VELMARINTH"));
}

// Called from paintEvent in QPainter mode and from the overlay in texture mode. Drawing must stay
// inside frameRateBox, and the painter's state is restored for the caller.
void VideoWidget::paintDecorations(QPainter &painter)
{
    if (!showFps)
        return;
    const QRectF box(frameRateBox());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 180));
    painter.drawRoundedRect(box, 4, 4);
    QFont font = painter.font();
    font.setPixelSize(14);
    font.setBold(true);
    font.setLetterSpacing(QFont::PercentageSpacing, 100.0);
    painter.setFont(font);
    painter.setPen(QColor(0, 255, 0));
    painter.drawText(box, Qt::AlignCenter, QStringLiteral("FPS: %1").arg(fps, 0, 'f', 1));
    painter.restore();
}

} // namespace velmarinth
