#include "media/VideoWidget.h"

#include "media/FrameTrace.h"
#include "media/RhiVideoView.h"

#include <QLinearGradient>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QMutexLocker>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>

Q_LOGGING_CATEGORY(lcVideoWidget, "velmarinth.gui.videowidget")

namespace velmarinth {

// Paints the owner's decorations above the presenter in texture mode.
class VideoOverlayChild : public QWidget {
public:
    explicit VideoOverlayChild(VideoWidget *owner) : QWidget(owner), owner(owner)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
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

constexpr float kZoomThreshold = 1.05f;
constexpr float kMinZoom = 1.0f;
constexpr float kMaxZoom = 5.0f;
constexpr float kWheelStep = 0.25f;
constexpr float kWheelResetBelow = 1.5f;

double cornerRadius(int shortSide)
{
    return shortSide < 1 ? 44.0 : 44.0 * shortSide / 540.0;
}

} // namespace

QRect aspectFitRect(const QSize &content, const QSize &area)
{
    if (content.isEmpty() || area.isEmpty())
        return {};
    const float ratio = float(content.width()) / float(content.height());
    int width = 0;
    int height = 0;
    if (ratio > float(area.width()) / float(area.height())) {
        width = area.width();
        height = int(float(area.width()) / ratio);
    } else {
        height = area.height();
        width = int(float(area.height()) * ratio);
    }
    width -= width % 2;
    height -= height % 2;
    return {(area.width() - width) / 2, (area.height() - height) / 2, width, height};
}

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
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Video display"));
    setAccessibleDescription(QStringLiteral("Shows the AirPlay mirrored screen or video playback"));
    fpsTimer.start();
    showFps = qEnvironmentVariableIsSet("VELMARINTH_SHOW_FPS");

    repaintTimer = new QTimer(this);
    repaintTimer->setTimerType(Qt::PreciseTimer);
    repaintTimer->setInterval(kRepaintIntervalMs);
    connect(repaintTimer, &QTimer::timeout, this, &VideoWidget::repaintTick);
    repaintTimer->start();

    if (!RhiVideoView::disabledByEnvironment())
        ensurePresenter();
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
    return mirrorFrame ? mirrorFrame->size() : image.size();
}

QImage VideoWidget::currentFrame() const
{
    media::MirrorFramePtr frame;
    {
        QMutexLocker lock(&mutex);
        if (!mirrorFrame)
            return image;
        frame = mirrorFrame;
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
    const int x = std::clamp(int(float(frame.width()) * fx), 0, frame.width() - 1);
    const int y = std::clamp(int(float(frame.height()) * fy), 0, frame.height() - 1);
    return {x, y};
}

void VideoWidget::updateFrame(QImage frame)
{
    if (frame.isNull())
        return;
    media::traceFrameEvent("frame", ++framesReceived);
    showImage(std::move(frame));
}

void VideoWidget::showImage(QImage frame)
{
    if (frame.isNull())
        return;
    if (frame.format() != QImage::Format_RGB32 && frame.format() != QImage::Format_RGB888)
        frame = frame.convertToFormat(QImage::Format_RGB32);
    {
        QMutexLocker lock(&mutex);
        image = std::move(frame);
        imageNumber = framesReceived;
        idle = false;
        mirrorFrame.reset();
    }
    noteFrameArrived();
}

void VideoWidget::updateMirrorFrame(velmarinth::media::MirrorFramePtr frame)
{
    if (!frame || frame->size().isEmpty())
        return;
    media::traceFrameEvent("frame", ++framesReceived);
    const auto paintInstead = [this, &frame] {
        leaveTextureMode();
        showImage(frame->image());
    };
    if (!frame->hasTexture() || presenterFailed || RhiVideoView::disabledByEnvironment()) {
        paintInstead();
        return;
    }
    ensurePresenter();
    if (!presenter) {
        paintInstead();
        return;
    }
    {
        QMutexLocker lock(&mutex);
        mirrorFrame = frame;
        image = QImage();
        imageNumber = framesReceived;
        idle = false;
    }
    if (!textureMode) {
        textureMode = true;
        presenter->setGeometry(rect());
        overlayChild->setGeometry(rect());
        pushToPresenter();
        presenter->show();
        overlayChild->show();
        overlayChild->raise();
        update();
        qCInfo(lcVideoWidget) << "texture mode: frames are drawn from their GPU texture";
        emit textureModeChanged(true);
    }
    noteFrameArrived();
}

void VideoWidget::clearFrame()
{
    leaveTextureMode();
    {
        QMutexLocker lock(&mutex);
        image = QImage();
        idle = true;
        mirrorFrame.reset();
    }
    resetZoomState();
    framesInWindow = 0;
    fps = 0.0;
    fpsTimer.restart();
    dirty = true;
    update();
}

void VideoWidget::noteFrameArrived()
{
    ++framesInWindow;
    const qint64 elapsed = fpsTimer.elapsed();
    if (elapsed > 999) {
        fps = framesInWindow * 1000.0 / double(elapsed);
        framesInWindow = 0;
        fpsTimer.restart();
    }
    dirty = true;
    emit frameRendered();
}

void VideoWidget::repaintTick()
{
    if (!dirty.exchange(false))
        return;
    if (textureMode && presenter) {
        pushToPresenter();
        presenter->update();
        overlayChild->update();
    } else {
        update();
    }
    emitVideoRectIfChanged();
}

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
    media::MirrorFramePtr frame;
    std::uint64_t number = 0;
    {
        QMutexLocker lock(&mutex);
        frame = mirrorFrame;
        number = imageNumber;
    }
    presenter->setFrame(std::move(frame));
    presentedNumber = number;
    RhiVideoView::ViewState view;
    view.videoRect = QRectF(videoRect());
    view.zoom = zoom;
    view.centerX = zoomCenterX;
    view.centerY = zoomCenterY;
    view.transparent = transparentBackground;
    presenter->setView(view);
}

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
    overlayChild = new VideoOverlayChild(this);
    overlayChild->setGeometry(rect());
    overlayChild->hide();
    qCInfo(lcVideoWidget) << "OpenGL presenter created";
}

void VideoWidget::leaveTextureMode()
{
    if (!textureMode)
        return;
    textureMode = false;
    if (presenter) {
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

void VideoWidget::onPresenterFailed(const QString &why)
{
    if (presenterFailed)
        return;
    qCWarning(lcVideoWidget).noquote() << "presenter failed:" << why << "— QPainter for this session";
    presenterFailed = true;
    media::MirrorFramePtr held;
    {
        QMutexLocker lock(&mutex);
        held = mirrorFrame;
    }
    leaveTextureMode();
    if (held)
        showImage(held->image());
}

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
    zoom = std::clamp(newZoom, kMinZoom, kMaxZoom);
    zoomCenterX = std::clamp(centerX, 0.0f, 1.0f);
    zoomCenterY = std::clamp(centerY, 0.0f, 1.0f);
    dirty = true;
    update();
}

void VideoWidget::resetZoomState()
{
    zoom = 1.0f;
    zoomCenterX = 0.5f;
    zoomCenterY = 0.5f;
}

void VideoWidget::resetZoom()
{
    resetZoomState();
    dirty = true;
    update();
}

void VideoWidget::setTransparentBackground(bool on)
{
    transparentBackground = on;
    dirty = true;
    update();
}

// ---- events -------------------------------------------------------------------

void VideoWidget::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        emit clicked();
    QWidget::mousePressEvent(event);
}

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
    if (zoom < 1.49f && !up) {
        QWidget::wheelEvent(event);
        return;
    }
    const float next = zoom + (up ? kWheelStep : -kWheelStep);
    if (next < kWheelResetBelow) {
        resetZoom();
    } else {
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
    dirty = true;
    emitVideoRectIfChanged();
    update();
}

// ---- painting -----------------------------------------------------------------

void VideoWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (transparentBackground) {
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    } else {
        painter.fillRect(rect(), Qt::black);
    }
    if (textureMode)
        return;

    QImage frame;
    std::uint64_t number = 0;
    bool showIdle = true;
    {
        QMutexLocker lock(&mutex);
        showIdle = idle || image.isNull();
        if (!showIdle) {
            frame = image;
            number = imageNumber;
        }
    }
    if (showIdle) {
        painter.setRenderHint(QPainter::Antialiasing, true);
        paintIdle(painter);
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        paintFrame(painter, frame);
    }
    paintDecorations(painter);
    if (!showIdle)
        tracePaint(number);
}

void VideoWidget::paintFrame(QPainter &painter, const QImage &frame)
{
    const QRect r = aspectFitRect(frame.size(), size());
    if (r.isEmpty())
        return;
    const double a = cornerRadius(std::min(r.width(), r.height()));
    const QRectF picture(r);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(39, 39, 42));
    painter.drawRoundedRect(picture.adjusted(-1.5, -1.5, 1.5, 1.5), a + 1.5, a + 1.5);
    QPainterPath clip;
    clip.addRoundedRect(picture, a, a);
    painter.setClipPath(clip);
    if (zoom > kZoomThreshold) {
        const double iw = frame.width();
        const double ih = frame.height();
        const double w = iw / zoom;
        const double h = ih / zoom;
        const double left = std::clamp(iw * zoomCenterX - w / 2.0, 0.0, iw - w);
        const double top = std::clamp(ih * zoomCenterY - h / 2.0, 0.0, ih - h);
        painter.drawImage(picture, frame, QRectF(left, top, w, h));
    } else {
        painter.drawImage(picture, frame);
    }
    painter.setClipping(false);
    painter.setRenderHint(QPainter::Antialiasing, false);
}

void VideoWidget::paintIdle(QPainter &painter)
{
    const int W = width();
    const int H = height();
    const double cx = W / 2.0;
    const double cy = H / 2.0;

    const double radius = cornerRadius(std::min(W, H));
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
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
    painter.drawRoundedRect(QRectF(monitor.right() - 10.5, monitor.bottom() - 13.5, 7.5, 11.5), 2.0, 2.0);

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
    painter.drawText(QRectF(left, cy + 52, columnWidth, 200), flags,
                     QStringLiteral("Record your screen. Mirror your iPhone. Or both."), &bounds);
    const double h1 = bounds.height();

    font.setPixelSize(14);
    font.setWeight(QFont::Normal);
    painter.setFont(font);
    painter.setPen(QColor(154, 154, 160));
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

void VideoWidget::paintDecorations(QPainter &painter)
{
    if (!showFps)
        return;
    const QRectF box(width() - 90, 8, 82, 22);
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
