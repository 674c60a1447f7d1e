/*
 * Shows the live camera picture as a round bubble that can be dragged and resized, inside a parent
 * widget or as a window of its own. start settles permission, device and format and then connects
 * camera, capture session and video sink; arriving frames are cropped, mirrored and stored under a
 * mutex, and a timer repaints from the latest one. The chosen diameter and the hidden flag are
 * separate, so hiding the bubble keeps its size and leaves the camera running until stop. Size,
 * hidden state and relative place are kept in QSettings. Code that changes the size must resize
 * first and call keepInside afterwards, since the clamping uses the current widget size.
 */
#include "gui/CameraBubble.h"

#include "platform/permission/DevicePermission.h"
#include "platform/x11/XcbConnection.h"

#include <QCamera>
#include <QCameraDevice>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSettings>
#include <QVideoSink>
#include <QWheelEvent>

#include <algorithm>
#include <atomic>

Q_LOGGING_CATEGORY(lcBubble, "velmarinth.presenter.camera_bubble")

namespace velmarinth {

namespace {

constexpr auto kGroup = "CameraBubble";

// Brings wheel steps, requested sizes and stored settings into the permitted range, so a damaged
// settings value cannot produce an unusable bubble.
int clampDiameter(int diameter)
{
    return std::clamp(diameter, CameraBubble::kMinDiameter, CameraBubble::kMaxDiameter);
}

bool isJpeg(const CameraFormatInfo &format)
{
    return format.pixelFormat == QVideoFrameFormat::Format_Jpeg;
}

// Raw here means a known pixel format other than JPEG; an invalid format counts as neither.
bool isRaw(const CameraFormatInfo &format)
{
    return !isJpeg(format) && format.pixelFormat != QVideoFrameFormat::Format_Invalid;
}

// Whether translucent top-level windows blend with the desktop: only under
// a compositing manager. Without one their transparent corners show black,
// so a floating bubble cuts itself to its circle instead.
bool desktopComposites()
{
    // On platforms other than xcb the answer is false, and a floating bubble gets the circular
    // mask. A connection that cannot be opened leads to the same answer.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    platform::x11::XcbConnection connection;
    return connection.open(QString()) && connection.compositingManagerRunning();
}

} // namespace

// Prefers a small raw format, then the smallest raw format of any size, and JPEG last; formats
// under 15 frames per second are ignored. Given raw 640x480, JPEG 320x240 and raw 1280x720, each
// at 30 fps, the first pass finds just the JPEG, the second finds raw 640x480 with the smaller
// area, and the result is Raw with index 0.
CameraFormatChoice chooseCameraFormat(const QList<CameraFormatInfo> &formats)
{
    int raw = -1;
    int jpeg = -1;
    for (int i = 0; i < formats.size(); ++i) {
        const CameraFormatInfo &format = formats[i];
        // Both sides must fit within 320x240, and exactly 15 fps is still accepted. Among the
        // formats that pass, the first of each kind in the camera's own order is taken.
        if (format.resolution.width() > 320 || format.resolution.height() > 240 || format.maxFrameRate < 15.0f)
            continue;
        if (raw < 0 && isRaw(format))
            raw = i;
        if (jpeg < 0 && isJpeg(format))
            jpeg = i;
    }
    // No small raw format was found, so the size limit is dropped. A small JPEG from the first
    // pass keeps its place, because the JPEG index is set here just when it is still empty.
    if (raw < 0) {
        qint64 best = 0;
        for (int i = 0; i < formats.size(); ++i) {
            const CameraFormatInfo &format = formats[i];
            if (format.maxFrameRate < 15.0f)
                continue;
            // The area is computed in 64 bits so the product cannot overflow an int. The strict
            // comparison below keeps the earlier of two equally large formats.
            const qint64 area = qint64(format.resolution.width()) * format.resolution.height();
            if (isRaw(format) && (raw < 0 || area < best)) {
                raw = i;
                best = area;
            }
            if (jpeg < 0 && isJpeg(format))
                jpeg = i;
        }
    }
    if (raw >= 0)
        return {CameraFormatChoice::Kind::Raw, raw};
    if (jpeg >= 0)
        return {CameraFormatChoice::Kind::JpegFallback, jpeg};
    // Reached when the list is empty or holds no usable format that is fast enough.
    return {};
}

// Copies the Qt formats into plain records in the same order and number, so the index in the
// result is valid for the caller's list too.
CameraFormatChoice chooseCameraFormat(const QList<QCameraFormat> &formats)
{
    QList<CameraFormatInfo> infos;
    infos.reserve(formats.size());
    for (const QCameraFormat &format : formats)
        infos.append({format.resolution(), format.maxFrameRate(), format.pixelFormat()});
    return chooseCameraFormat(infos);
}

// Turns a camera picture into the square the bubble shows: cropped around the centre, mirrored
// left to right like a looking glass, and converted to RGB888. A null picture gives a null result.
QImage bubblePicture(const QImage &picture)
{
    if (picture.isNull())
        return {};
    const int side = std::min(picture.width(), picture.height());
    // For a 640x480 picture the side is 480 and the square starts at x = 80, y = 0.
    const QRect square((picture.width() - side) / 2, (picture.height() - side) / 2, side, side);
    return picture.copy(square).mirrored(true, false).convertToFormat(QImage::Format_RGB888);
}

CameraBubble::CameraBubble(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(tr("Camera bubble"));
    setToolTip(tr("Your camera bubble — it is recorded into the take. Drag to move, scroll to resize, "
                  "double-click to hide."));
    // The state is remembered so that event() can tell on a parent change whether the bubble
    // really moved between desktop and parent. The shadow is for the embedded form; a window asks
    // about compositing instead.
    m_wasTopLevel = isWindow();
    if (!m_wasTopLevel)
        installShadow();
    else
        m_desktopComposites = desktopComposites();
    // 66 ms gives about 15 repaints a second, in line with the lowest frame rate that
    // chooseCameraFormat accepts.
    m_paintTimer.setInterval(66);
    connect(&m_paintTimer, &QTimer::timeout, this, &CameraBubble::onPaintTimerTick);
    resize(m_diameter + kMargin, m_diameter + kMargin);
    // An explicit hide keeps the parent's own show() from revealing the bubble before the camera
    // has been started.
    hide();
}

// Stops the camera while the mutex and the stored frame still exist. Left to QObject's child
// cleanup, the camera objects would go after these members were destroyed.
CameraBubble::~CameraBubble()
{
    stop();
}

// The widget takes ownership of the effect and deletes the one set before it.
void CameraBubble::installShadow()
{
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(16);
    shadow->setOffset(0, 2);
    shadow->setColor(QColor(0, 0, 0, 80));
    setGraphicsEffect(shadow);
}

// Returns true once the camera has been told to start. False can mean a failure, reported through
// cameraError, or that the permission question is still open; in that case the bubble starts
// itself when the answer is yes. Calling it while running restarts with the given device.
bool CameraBubble::start(const QByteArray &deviceId)
{
    if (m_running)
        stop();

    using platform::DeviceAccess;
    using platform::PermissionStatus;
    switch (platform::devicePermission(DeviceAccess::Camera)) {
    case PermissionStatus::Undetermined:
        qCInfo(lcBubble) << "Requesting camera permission...";
        // The device id is captured by value because the answer may come after this call has
        // returned. A granted answer runs start again from the top, including the permission
        // check.
        platform::requestDevicePermission(DeviceAccess::Camera, this, [this, deviceId](PermissionStatus answer) {
            if (answer == PermissionStatus::Granted)
                start(deviceId);
            else
                emit cameraError(tr("Camera permission denied."));
        });
        return false;
    case PermissionStatus::Denied:
        emit cameraError(tr("Camera access denied."));
        return false;
    case PermissionStatus::Granted:
        break;
    }

    QCameraDevice device;
    if (!deviceId.isEmpty()) {
        const QList<QCameraDevice> inputs = QMediaDevices::videoInputs();
        for (const QCameraDevice &input : inputs) {
            if (input.id() == deviceId) {
                device = input;
                break;
            }
        }
    }
    // An empty id, or one that matches no connected camera, falls back to the system's default
    // camera, so a remembered device that is unplugged does not prevent the start.
    if (device.isNull())
        device = QMediaDevices::defaultVideoInput();
    if (device.isNull()) {
        qCWarning(lcBubble) << "No camera device available";
        emit cameraError(tr("No camera found on this device."));
        return false;
    }
    qCInfo(lcBubble) << "Opening camera:" << device.description() << "id:" << device.id();

    m_camera = new QCamera(device, this);
    m_session = new QMediaCaptureSession(this);
    m_sink = new QVideoSink(this);
    m_session->setCamera(m_camera);
    m_session->setVideoSink(m_sink);
    connect(m_sink, &QVideoSink::videoFrameChanged, this, &CameraBubble::onVideoFrameChanged);
    // Errors are passed on as a signal and the running state is left alone, so ending the capture
    // is up to whoever receives it.
    connect(m_camera, &QCamera::errorOccurred, this, [this](QCamera::Error error, const QString &text) {
        qCWarning(lcBubble) << "Camera error:" << error << text;
        emit cameraError(text);
    });

    const QList<QCameraFormat> formats = device.videoFormats();
    const CameraFormatChoice choice = chooseCameraFormat(formats);
    switch (choice.kind) {
    case CameraFormatChoice::Kind::CameraDefault:
        qCInfo(lcBubble) << "Using default camera format";
        break;
    case CameraFormatChoice::Kind::JpegFallback:
        qCWarning(lcBubble) << "No raw camera format available — falling"
                            << "back to Format_Jpeg. Bubble may paint"
                            << "black with some camera drivers.";
        [[fallthrough]];
    // JPEG falls through to here, so both kinds use the chosen index. The format is set before the
    // camera starts.
    case CameraFormatChoice::Kind::Raw:
        qCInfo(lcBubble) << "Selected format:" << formats[choice.index].resolution()
                         << "fps:" << formats[choice.index].maxFrameRate()
                         << "pixel:" << formats[choice.index].pixelFormat();
        m_camera->setCameraFormat(formats[choice.index]);
        break;
    }

    m_camera->start();
    m_running = true;
    // With the bubble hidden by the user the camera still starts and frames are still stored; the
    // widget just stays out of sight.
    if (!m_hiddenByUser) {
        resize(m_diameter + kMargin, m_diameter + kMargin);
        keepInside();
        show();
        raise();
        qCInfo(lcBubble) << "Bubble geometry:" << geometry() << "parent:"
                         << (parentWidget() ? parentWidget()->objectName() : QStringLiteral("none"))
                         << "parentSize:" << (parentWidget() ? parentWidget()->size() : QSize())
                         << "isVisible:" << isVisible() << "isHidden:" << isHidden();
    }
    m_paintTimer.start();
    qCInfo(lcBubble) << "Camera bubble started:" << device.description() << "diameter=" << m_diameter
                     << "cameraActive:" << m_camera->isActive() << "cameraError:" << m_camera->error();
    return true;
}

// Can be called repeatedly and without a prior start, since deleting null pointers does nothing.
// The running flag falls first so that a frame arriving during teardown is dropped, and the camera
// goes before the session and the sink it feeds. The user's hidden choice is not changed.
void CameraBubble::stop()
{
    const bool wasRunning = m_running || m_camera;
    m_running = false;
    m_paintTimer.stop();
    hide();
    if (m_camera) {
        m_camera->stop();
        delete m_camera;
        m_camera = nullptr;
    }
    delete m_session;
    m_session = nullptr;
    delete m_sink;
    m_sink = nullptr;
    {
        // Without this the next start would show the last picture of the previous session until a
        // new frame arrived.
        QMutexLocker lock(&m_frameMutex);
        m_latestFrame = QImage();
    }
    if (wasRunning)
        qCInfo(lcBubble) << "Camera bubble stopped";
}

// Returns a deep copy made under the lock, so the caller can use its pixels freely while newer
// frames replace the stored one. The copy is null as long as no frame has arrived.
QImage CameraBubble::latestFrame() const
{
    QMutexLocker lock(&m_frameMutex);
    return m_latestFrame.copy();
}

void CameraBubble::onVideoFrameChanged(const QVideoFrame &frame)
{
    if (!m_running)
        return;
    // toImage maps the frame read-only and unmaps it again.
    const QImage picture = frame.toImage();
    if (picture.isNull())
        return;
    // The flag is shared by all bubbles of the process, so this line is logged once per run.
    // exchange returns the previous value, which is false for the first frame alone.
    static std::atomic<bool> firstSeen {false};
    if (!firstSeen.exchange(true))
        qCInfo(lcBubble) << "First camera frame received!" << "size:" << picture.size() << "format:"
                         << frame.pixelFormat();
    // The conversion is done before taking the lock, which is then held just for the move, so a
    // reader in latestFrame waits very briefly.
    QImage square = bubblePicture(picture);
    QMutexLocker lock(&m_frameMutex);
    m_latestFrame = std::move(square);
}

// Repaints at the timer's pace and not once per frame, so a fast camera does not cause extra
// painting. The timer keeps ticking for a hidden bubble, and the tick then does nothing.
void CameraBubble::onPaintTimerTick()
{
    if (!m_running || m_hiddenByUser || !isVisible())
        return;
    // Inside a parent, siblings may have been raised above the bubble, so it is put back on top. A
    // window is not raised, as that would restack it on the desktop again and again.
    if (!isWindow())
        raise();
    update();
}

// Zero means hide: the last diameter is kept and 0 is announced. Other values are clamped and also
// undo a hide, and listeners receive the clamped value, which may differ from the one requested.
// The widget is shown just when the camera runs. Nothing is saved here; that is left to the
// caller.
void CameraBubble::setDiameter(int diameter)
{
    if (diameter == 0) {
        m_hiddenByUser = true;
        hide();
        emit diameterChanged(0);
        return;
    }
    m_hiddenByUser = false;
    m_diameter = clampDiameter(diameter);
    resize(m_diameter + kMargin, m_diameter + kMargin);
    keepInside();
    if (m_running) {
        show();
        raise();
    }
    emit diameterChanged(m_diameter);
    qCDebug(lcBubble) << "Bubble diameter:" << m_diameter;
}

void CameraBubble::setPosition(const QPoint &position)
{
    // From now on a Show event must not send the bubble back to its default corner.
    m_defaultPlace = false;
    move(position);
    keepInside();
    // pos() is read after clamping, so listeners learn where the bubble really ended up.
    emit positionMoved(pos());
}

void CameraBubble::setAnchorRectProvider(std::function<QRect()> provider)
{
    m_anchorProvider = std::move(provider);
}

// The area the bubble may occupy, in the parent's coordinates, or an empty rectangle for a window.
// The provider is asked on each call, so a moving anchor is followed. In an 800x600 parent, an
// anchor of 300x300 at (700, 500) is cut to 100x100; an empty anchor or one entirely outside gives
// the whole parent.
QRect CameraBubble::anchorArea() const
{
    const QWidget *parent = parentWidget();
    if (!parent || isWindow())
        return {};
    const QRect whole(0, 0, parent->width(), parent->height());
    if (m_anchorProvider) {
        const QRect anchor = m_anchorProvider();
        if (!anchor.isEmpty() && anchor.intersects(whole))
            return anchor.intersected(whole);
    }
    return whole;
}

void CameraBubble::keepInside()
{
    if (!parentWidget() || isWindow())
        return;
    const QRect area = anchorArea();
    // With an area 800 wide from 0 and a bubble 200 wide, x = 700 becomes 600. If the area is just
    // 100 wide, the upper limit would be -100; the inner max lifts it to 0, so an oversized bubble
    // lines up with the left edge. The next line does the same for y.
    const int x = std::max(area.x(), std::min(std::max(area.x(), area.x() + area.width() - width()), this->x()));
    const int y = std::max(area.y(), std::min(std::max(area.y(), area.y() + area.height() - height()), this->y()));
    move(x, y);
}

// Loads size, hidden flag and place without showing the bubble; start does that. The final
// keepInside comes after the resize, because the stored place may not fit the present parent or
// anchor.
void CameraBubble::restoreSettings()
{
    QSettings settings;
    settings.beginGroup(QLatin1String(kGroup));
    m_diameter = clampDiameter(settings.value(QStringLiteral("diameter"), kDefaultDiameter).toInt());
    m_hiddenByUser = settings.value(QStringLiteral("hidden"), false).toBool();
    if (QWidget *parent = parentWidget(); parent && !isWindow()) {
        const double fx = settings.value(QStringLiteral("posXFrac"), -1.0).toDouble();
        const double fy = settings.value(QStringLiteral("posYFrac"), -1.0).toDouble();
        // The fallback of -1 marks a place that was not stored, and both fractions are needed.
        // With 0.25 stored for x and a parent 800 wide, the bubble goes to x = 200.
        m_defaultPlace = !(fx >= 0 && fy >= 0);
        if (m_defaultPlace)
            moveToDefaultPlace();
        else
            move(int(parent->width() * fx), int(parent->height() * fy));
    }
    if (!m_hiddenByUser)
        resize(m_diameter + kMargin, m_diameter + kMargin);
    keepInside();
}

void CameraBubble::moveToDefaultPlace()
{
    // Near the bottom left corner: with a parent 600 high and a diameter of 160, y is 600 - 160 -
    // 36 = 404. It uses the diameter and not the widget's height, so it also works before the
    // resize.
    if (QWidget *parent = parentWidget(); parent && !isWindow())
        move(20, parent->height() - m_diameter - 36);
}

void CameraBubble::saveSettings() const
{
    QSettings settings;
    settings.beginGroup(QLatin1String(kGroup));
    settings.setValue(QStringLiteral("diameter"), m_diameter);
    settings.setValue(QStringLiteral("hidden"), m_hiddenByUser);
    // The place is stored as a fraction of the parent, so it still fits after the parent's size
    // has changed. A parent without width or height gives 0.0 instead of a division by zero. A
    // window leaves the stored fractions as they are.
    if (const QWidget *parent = parentWidget(); parent && !isWindow()) {
        settings.setValue(QStringLiteral("posXFrac"), parent->width() < 1 ? 0.0 : double(x()) / parent->width());
        settings.setValue(QStringLiteral("posYFrac"), parent->height() < 1 ? 0.0 : double(y()) / parent->height());
    }
}

// show() and hide() both pass through this virtual method, so this one override reports them. The
// signal follows each call, even when the visibility was already as asked.
void CameraBubble::setVisible(bool visible)
{
    QWidget::setVisible(visible);
    emit visibilityChanged(visible);
}

void CameraBubble::paintEvent(QPaintEvent *)
{
    if (m_hiddenByUser || m_diameter <= 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QPointF centre = QRectF(rect()).center();
    const double radius = m_diameter / 2.0;
    QPainterPath circle;
    circle.addEllipse(centre, radius, radius);
    // The saved state is restored before the ring is drawn, so the circular clip applies to the
    // picture and not to the outline.
    painter.save();
    painter.setClipPath(circle);
    const QImage frame = latestFrame();
    // Until the first frame arrives, a dark disc with a simple camera sign is drawn.
    if (frame.isNull()) {
        painter.fillRect(rect(), QColor(28, 31, 38));
        painter.setPen(QPen(QColor(107, 112, 128), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(centre.x() - 10, centre.y() - 7, 20, 14), 3, 3);
        painter.drawEllipse(centre, 4, 4);
    } else {
        // Stored frames are square, so this gives a picture exactly one diameter wide and high.
        const QImage scaled =
            frame.scaled(m_diameter, m_diameter, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        painter.drawImage(QPointF(centre.x() - scaled.width() / 2.0, centre.y() - scaled.height() / 2.0), scaled);
    }
    painter.restore();
    painter.setPen(QPen(QColor(58, 63, 77), 1.5));
    painter.setBrush(Qt::NoBrush);
    // The pen is 1.5 wide and half of it lies outside the path, so shrinking the radius by 0.75
    // makes the ring end exactly at the circle's edge.
    painter.drawEllipse(centre, radius - 0.75, radius - 0.75);
}

void CameraBubble::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_dragging = true;
    // The point inside the bubble that was grabbed. mouseMoveEvent subtracts it so this point
    // stays under the cursor: grabbed at (30, 40) with the cursor at (200, 150) in the parent, the
    // bubble moves to (170, 110).
    m_pressPos = event->position().toPoint();
    m_pressGlobalPos = event->globalPosition().toPoint();
    setCursor(Qt::ClosedHandCursor);
    event->accept();
}

void CameraBubble::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragging) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPoint global = event->globalPosition().toPoint();
    if (!isWindow() && parentWidget()) {
        move(parentWidget()->mapFromGlobal(global) - m_pressPos);
        keepInside();
    } else {
        // screenAt returns null when the cursor is in a gap between monitors, so the bubble's
        // current screen and then the primary one stand in. The available geometry keeps the
        // window clear of panels and taskbars.
        QScreen *screen = QGuiApplication::screenAt(global);
        if (!screen)
            screen = this->screen();
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        QPoint top = global - m_pressPos;
        if (screen) {
            const QRect area = screen->availableGeometry();
            top.setX(std::max(area.left(), std::min(top.x(), area.right() - width())));
            top.setY(std::max(area.top(), std::min(top.y(), area.bottom() - height())));
        }
        move(top);
    }
    event->accept();
}

void CameraBubble::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_dragging) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_dragging = false;
    // The bubble now has a place chosen by the user, which the next Show event must respect.
    // Saving waits for the release so that settings are not written on each mouse move.
    m_defaultPlace = false;
    setCursor(Qt::PointingHandCursor);
    saveSettings();
    emit positionMoved(pos());
    event->accept();
}

void CameraBubble::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (m_hiddenByUser) {
        setDiameter(m_diameter < 1 ? kDefaultDiameter : m_diameter);
    } else {
        // The same steps as setDiameter(0): the size is kept for the next showing and 0 tells
        // listeners that the bubble is hidden. The save below makes the choice last across runs.
        m_hiddenByUser = true;
        hide();
        emit diameterChanged(0);
    }
    saveSettings();
    event->accept();
}

void CameraBubble::wheelEvent(QWheelEvent *event)
{
    const int delta = event->angleDelta().y();
    if (delta == 0) {
        event->ignore();
        return;
    }
    // One wheel event changes the diameter by 10 pixels however large its delta is. When a limit
    // has already been reached the event is ignored, so the parent may use it for scrolling.
    const int next = clampDiameter(m_diameter + (delta > 0 ? 10 : -10));
    if (next == m_diameter) {
        event->ignore();
        return;
    }
    const QPoint centre = geometry().center();
    m_diameter = next;
    const int side = m_diameter + kMargin;
    // Grows or shrinks around the centre so the bubble does not drift away from the cursor;
    // keepInside may then shift it near an edge. m_diameter is set beforehand because the resize
    // event builds the window shape from it.
    setGeometry(QRect(centre - QPoint(side / 2, side / 2), QSize(side, side)));
    keepInside();
    saveSettings();
    emit diameterChanged(m_diameter);
    event->accept();
}

bool CameraBubble::event(QEvent *event)
{
    // The parent may have had another size when the settings were restored, so a bubble the user
    // has not placed is put in its default corner again on showing.
    if (event->type() == QEvent::Show && m_defaultPlace) {
        moveToDefaultPlace();
        keepInside();
    }
    if (event->type() == QEvent::ParentChange) {
        // Comparing with the remembered state means that a move from one parent to another does
        // not replace the shadow. Becoming a window removes it, and returning to a parent installs
        // a new one.
        const bool topLevel = isWindow();
        if (topLevel && !m_wasTopLevel) {
            setGraphicsEffect(nullptr);
        } else if (!topLevel && m_wasTopLevel) {
            installShadow();
        }
        m_wasTopLevel = topLevel;
        // Asked once per move to the desktop, not on every resize.
        m_desktopComposites = topLevel && desktopComposites();
        // Runs after the compositing flag has been refreshed, since the shape depends on it.
        updateWindowShape();
    }
    return QWidget::event(event);
}

void CameraBubble::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateWindowShape();
}

// Cuts a window to its circle when the desktop does not blend translucency. The circle is centred
// in the widget: if the widget is 20 pixels wider than the diameter, it starts 10 pixels in. In
// the other cases the mask is cleared, which matters when a masked window returns to a parent,
// where the shadow needs the margin around the circle.
void CameraBubble::updateWindowShape()
{
    if (isWindow() && !m_desktopComposites) {
        const int side = std::max(0, m_diameter);
        const QRect circle((width() - side) / 2, (height() - side) / 2, side, side);
        setMask(QRegion(circle, QRegion::Ellipse));
    } else {
        clearMask();
    }
}

} // namespace velmarinth
