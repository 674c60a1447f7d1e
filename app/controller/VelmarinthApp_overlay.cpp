// The live overlay's gestures turned into data: during a mirror take with
// Smart Capture on, clicks and finished annotations become the take's taps
// (its clicks.json, for the automatic zooms); outside a take, clicks become
// zoomed captures; pins, annotations, spotlights and held zooms become recap
// items, a still of the mirror frame with the overlay burned in. A take's
// overlay event log becomes overlay_events.json when the take stops.
//
// GUI thread, except the events file, which a pool job writes from a copy,
// and the stills of recap captures, which a job of their own makes from the
// shared picture and the overlay's painter (a phone frame's pixels take a
// tenth of a second and more: the GUI thread would miss frames).

#include "app/controller/VelmarinthApp.h"
#include "recording/edit/SessionLayout.h"

#include "app/controller/ControllerLog_p.h"
#include "gui/OverlayWidget.h"
#include "media/FrameCapture.h"
#include "media/VideoWidget.h"
#include "platform/fs/SaveFile.h"
#include "recording/archive/SessionRecap.h"
#include "recording/capture/SessionRecorder.h"
#include "foundation/ThreadHandOff.h"

#include <QDir>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTimer>

#include <algorithm>

namespace velmarinth {

namespace {

// A zoom at or below this level counts as not zoomed.
constexpr float kZoomThreshold = 1.05f;
// From a take's stop to its smart-capture work (its files are complete).
constexpr int kTapsPostProcessDelayMs = 800;

// A point of the overlay in the live view's pixels (the same point when
// either is missing, as with a double of the overlay).
QPoint overlayPointInView(const OverlayWidget *overlay, const QWidget *view, const QPoint &point)
{
    if (!overlay || !view)
        return point;
    return view->mapFromGlobal(overlay->mapToGlobal(point));
}

} // namespace

// ---- the overlay itself ----------------------------------------------------------------

void VelmarinthApp::setLiveOverlay(OverlayWidget *overlay)
{
    for (const QMetaObject::Connection &connection : std::as_const(m_overlayConnections))
        disconnect(connection);
    m_overlayConnections.clear();
    if (m_overlayAdapter && m_overlayCapture == m_overlayAdapter.get())
        m_overlayCapture = nullptr;
    m_overlayAdapter.reset();
    if (!overlay)
        return;
    m_overlayAdapter = std::make_unique<LiveOverlayCaptureAdapter>(overlay);
    m_overlayCapture = m_overlayAdapter.get();
    // The overlay lies over the live view but need not share its corner:
    // clicks are taken into the view's pixels, which the taps and click zooms
    // map onto the picture.
    m_overlayConnections << connect(overlay, &OverlayWidget::clickRecorded, this, [this, overlay](QPoint position) {
        onOverlayClickRecorded(overlayPointInView(overlay, m_liveView, position));
    });
    m_overlayConnections << connect(overlay, &OverlayWidget::pinPlaced, this, &VelmarinthApp::onOverlayPinPlaced);
    m_overlayConnections << connect(overlay, &OverlayWidget::annotationCompleted, this,
                                    &VelmarinthApp::onOverlayAnnotationCompleted);
    m_overlayConnections << connect(overlay, &OverlayWidget::spotlightCommitted, this,
                                    &VelmarinthApp::onOverlaySpotlightCommitted);
    m_overlayConnections << connect(overlay, &OverlayWidget::zoomChanged, this, &VelmarinthApp::onOverlayZoomChanged);
}

OverlayWidget *VelmarinthApp::liveOverlay() const
{
    return m_overlayAdapter ? m_overlayAdapter->overlay() : nullptr;
}

// ---- taps of a mirror take --------------------------------------------------------

bool VelmarinthApp::smartCaptureTapPoint(const QPoint &viewPoint, QPointF *fraction) const
{
    if (!m_sessionRecorder || !m_sessionRecorder->isRecording())
        return false;
    if (!m_views.consoleHome || !m_views.consoleHome->smartCaptureEnabled())
        return false;
    VideoWidget *view = m_liveView;
    if (!view)
        return false;
    const QSize frame = view->frameSize();
    if (frame.width() < 1 || frame.height() < 1)
        return false;
    // A click on the bars beside the picture is not on the phone's screen.
    const QPoint pixel = view->mapToFrame(viewPoint);
    if (pixel.x() < 0 || pixel.y() < 0)
        return false;
    if (m_sessionRecorder->isPaused() || m_mirrorTakePauses.isPaused())
        return false;
    *fraction = QPointF(std::clamp(double(pixel.x()) / frame.width(), 0.0, 1.0),
                        std::clamp(double(pixel.y()) / frame.height(), 0.0, 1.0));
    return true;
}

void VelmarinthApp::onOverlayClickRecorded(const QPoint &position)
{
    // The take's tap.
    QPointF fraction;
    if (smartCaptureTapPoint(position, &fraction))
        m_taps.append(recording::MirrorTap{double(presenterElapsedMs()), fraction.x(), fraction.y()});

    // Outside a take: a zoomed capture of where the click went, at most one
    // per guard interval.
    const bool recording = m_sessionRecorder && m_sessionRecorder->isRecording();
    if (recording || !m_views.consoleHome || !m_views.consoleHome->smartCaptureEnabled())
        return;
    VideoWidget *view = m_liveView;
    if (!m_frameCapture || !view || !m_liveRecap)
        return;
    const qint64 now = m_clock();
    if (m_lastClickZoomMs >= 0 && now - m_lastClickZoomMs < m_presenterTimings.clickZoomGuardMs)
        return;
    if (!m_frameCapture->hasFrame())
        return;
    m_lastClickZoomMs = now;
    const QPoint pixel = view->mapToFrame(position);
    if (pixel.x() < 0 || pixel.y() < 0)
        return;
    queueRecapCapture(
        "click zoom", false, [pixel](const QSize &frame) { return clickZoomRect(frame, pixel); },
        [](recording::SessionRecap &recap, const QImage &still) { recap.addZoom(still, QRectF()); });
}

QRect VelmarinthApp::clickZoomRect(const QSize &frame, const QPoint &at)
{
    const int w = std::max(2, int(frame.width() / 1.8));
    const int h = std::max(2, int(frame.height() / 1.8));
    const int left = std::clamp(at.x() - w / 2, 0, std::max(0, frame.width() - w));
    const int top = std::clamp(at.y() - h / 2, 0, std::max(0, frame.height() - h));
    return QRect(left, top, w, h);
}

void VelmarinthApp::onOverlayAnnotationCompleted()
{
    // The take's tap at the centre of the newest shape.
    if (m_overlayCapture) {
        const QRectF bounds = m_overlayCapture->newestInkShapeBounds();
        QPointF fraction;
        const QPoint centre = overlayPointInView(liveOverlay(), m_liveView, bounds.center().toPoint());
        if (!bounds.isEmpty() && smartCaptureTapPoint(centre, &fraction))
            m_taps.append(recording::MirrorTap{double(presenterElapsedMs()), fraction.x(), fraction.y()});
    }
    captureRecapItem(QStringLiteral("annotation"), -1, QPointF(-1, -1));
}

bool VelmarinthApp::writeTakeTaps(const QString &folder)
{
    bool written = false;
    recording::SessionRecorder *recorder = m_sessionRecorder.get();
    const bool smart = m_views.consoleHome && m_views.consoleHome->smartCaptureEnabled();
    if (smart && !m_taps.isEmpty() && !folder.isEmpty() && recorder && recorder->canvasWidth() > 0
        && recorder->canvasHeight() > 0) {
        const QString path = QDir(folder).filePath(recording::SessionLayout::clicksJson());
        QString error;
        if (recording::writeMirrorClicksJson(path, m_taps, QSize(recorder->canvasWidth(), recorder->canvasHeight()),
                                             QRectF(recorder->contentRect()), &error)) {
            written = true;
            qCInfo(lcApp) << "Smart capture (mirror): clicks.json \u00b7" << m_taps.size() << "taps \u2192 auto-zoom";
            const int cursorStyle = m_views.consoleHome->cursorStyle();
            QTimer::singleShot(kTapsPostProcessDelayMs, this, [this, folder, cursorStyle] {
                runSmartCapturePostProcess(folder, true, false, cursorStyle);
            });
        } else {
            qCWarning(lcApp).noquote() << "Smart capture (mirror): clicks.json not written \u00b7" << error;
        }
    }
    m_taps.clear();
    return written;
}

// ---- recap captures -----------------------------------------------------------------

void VelmarinthApp::onOverlayPinPlaced(int number, const QPoint &position)
{
    QPointF at(-1, -1);
    if (m_overlayCapture) {
        const QSize size = m_overlayCapture->overlaySize();
        if (size.width() > 0 && size.height() > 0)
            at = QPointF(std::clamp(double(position.x()) / size.width(), 0.0, 1.0),
                         std::clamp(double(position.y()) / size.height(), 0.0, 1.0));
    }
    captureRecapItem(QStringLiteral("pin"), number, at);
}

void VelmarinthApp::onOverlaySpotlightCommitted()
{
    captureRecapItem(QStringLiteral("spotlight"), -1, QPointF(-1, -1));
}

void VelmarinthApp::captureRecapItem(const QString &kind, int number, const QPointF &position)
{
    if (!m_liveRecap || !m_frameCapture)
        return;
    RecapStillAdder add;
    if (kind == QLatin1String("pin"))
        add = [number, position](recording::SessionRecap &recap, const QImage &still) {
            recap.addPin(number, still, position);
        };
    else if (kind == QLatin1String("spotlight"))
        add = [](recording::SessionRecap &recap, const QImage &still) { recap.addSpotlight(still); };
    else
        add = [](recording::SessionRecap &recap, const QImage &still) { recap.addAnnotation(still); };
    queueRecapCapture(kind == QLatin1String("pin") ? "pin" : kind == QLatin1String("spotlight") ? "spotlight"
                                                                                                : "annotation",
                      true, {}, std::move(add));
}

// ---- the stills of recap captures ------------------------------------------------------

struct VelmarinthApp::PendingRecapCapture {
    RecapStillAdder add;
    QPointer<recording::SessionRecap> recap; // the recap the capture was made for
    QImage still;                            // set by the job before `made`
    std::atomic<bool> made {false};
};

bool VelmarinthApp::queueRecapCapture(const char *kind, bool burn, std::function<QRect(const QSize &)> crop,
                                      RecapStillAdder add)
{
    // Shared values only: the frame holder never changes a stored picture in
    // place, and the overlay's painter holds a copy of its marks.
    const media::FrameCapture::Latest latest = m_frameCapture->latest();
    if (!latest.frame && latest.image.isNull()) {
        qCWarning(lcApp).noquote() << "Recap capture: no frame for" << kind;
        return false;
    }
    std::function<void(QImage &)> painter = burn && m_overlayCapture ? m_overlayCapture->burnPainter()
                                                                      : std::function<void(QImage &)>();
    auto capture = std::make_shared<PendingRecapCapture>();
    capture->add = std::move(add);
    capture->recap = m_liveRecap.get();
    m_recapCaptures.push_back(capture);
    m_recapCapturePool.setMaxThreadCount(1); // one at a time, in order
    handoff::startJob(m_recapCapturePool, [this, capture, latest, painter = std::move(painter),
                                           crop = std::move(crop)] {
        QImage still = latest.frame ? latest.frame->image() : latest.image;
        if (crop && !still.isNull())
            still = still.copy(crop(still.size()).intersected(still.rect()));
        if (painter && !still.isNull())
            painter(still); // detaches a shared picture first
        capture->still = std::move(still);
        capture->made.store(true, std::memory_order_release);
        handoff::postTo(this, [this] { deliverRecapCaptures(); }, Qt::QueuedConnection);
    });
    return true;
}

void VelmarinthApp::deliverRecapCaptures()
{
    while (!m_recapCaptures.empty() && m_recapCaptures.front()->made.load(std::memory_order_acquire)) {
        const std::shared_ptr<PendingRecapCapture> capture = m_recapCaptures.front();
        m_recapCaptures.pop_front();
        if (capture->recap && !capture->still.isNull())
            capture->add(*capture->recap, capture->still);
    }
}

void VelmarinthApp::settleRecapCaptures()
{
    if (m_recapCaptures.empty())
        return;
    handoff::waitForDone(m_recapCapturePool);
    deliverRecapCaptures();
}

// ---- held zooms ------------------------------------------------------------------------

bool VelmarinthApp::isZoomDwellActive() const
{
    return m_zoomDwellTimer && m_zoomDwellTimer->isActive();
}

void VelmarinthApp::onOverlayZoomChanged(float level)
{
    if (!m_zoomDwellTimer) {
        m_zoomDwellTimer = new QTimer(this);
        m_zoomDwellTimer->setSingleShot(true);
        connect(m_zoomDwellTimer, &QTimer::timeout, this, &VelmarinthApp::onZoomDwellElapsed);
    }
    m_zoomDwellTimer->setInterval(m_presenterTimings.zoomDwellMs);
    if (level > kZoomThreshold)
        m_zoomDwellTimer->start();
    else
        m_zoomDwellTimer->stop();
}

QRectF VelmarinthApp::dwellZoomRect(float level, const QPointF &centre, const QSize &overlay)
{
    if (level <= 1.0f || overlay.width() <= 0 || overlay.height() <= 0)
        return {};
    const double side = 1.0 / level;
    const double left = std::max(0.0, std::min(1.0 - side, centre.x() / overlay.width() - side / 2));
    const double top = std::max(0.0, std::min(1.0 - side, centre.y() / overlay.height() - side / 2));
    return QRectF(left, top, side, side);
}

void VelmarinthApp::onZoomDwellElapsed()
{
    LiveOverlayCaptureInterface *overlay = m_overlayCapture;
    if (!overlay || !m_liveRecap || !m_frameCapture)
        return;
    if (!overlay->isZoomed() || overlay->zoomLevel() <= kZoomThreshold)
        return;
    const QRectF zoom = dwellZoomRect(overlay->zoomLevel(), overlay->zoomCenter(), overlay->overlaySize());
    queueRecapCapture("zoom", true, {}, [zoom](recording::SessionRecap &recap, const QImage &still) {
        recap.addZoom(still, zoom);
    });
}

// ---- overlay_events.json -------------------------------------------------------------

bool VelmarinthApp::writeOverlayEventsFile(const QString &folder, const QJsonArray &events)
{
    const QString path = QDir(folder).filePath(QStringLiteral("overlay_events.json"));
    const QByteArray json = QJsonDocument(events).toJson(QJsonDocument::Indented);
    // Replaced whole: a reader never sees half a file, and a failed write
    // keeps the earlier one.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(json) == json.size() && velmarinth::platform::commitSaveFile(file)) {
        qCInfo(lcApp) << "Overlay events saved:" << path;
        return true;
    }
    qCWarning(lcApp) << "Overlay events not saved:" << path << file.errorString();
    return false;
}

} // namespace velmarinth
