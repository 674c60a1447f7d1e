/*
 * Paints the newest frame of each layer as the composite lays them out at the current paint time.
 * CompositorPreview writes the frames, time and overlay state straight into the members and then
 * asks for an update; nothing here asks for a repaint. Each paint first tries the optional GPU
 * renderer and otherwise draws with QPainter. Both ways share the overlay drawing and feed the
 * running statistics, which are logged and restarted from time to time.
 */
#include "stage/CompositorView.h"

#include "media/NormRectGeometry.h"
#include "recording/dx/DxPreview.h"
#include "recording/edit/SmartComposite.h"
#include "recording/render/CompositeRenderer.h"
#include "recording/render/LayerPainters.h"

#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

Q_LOGGING_CATEGORY(lcCompositorView, "velmarinth.stage.compositor.win")

namespace velmarinth::stage {

CompositorView::CompositorView(QWidget *parent)
    : QWidget(parent)
{
    // Qt no longer clears the widget before a paint, so each paint has to cover the whole area
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
}

CompositorView::~CompositorView() = default;

QRectF CompositorView::videoRect() const
{
    if (!m_videoSize.isValid() || m_videoSize.isEmpty())
        return {};
    return recording::videoRectFor(QSizeF(m_videoSize), QRectF(rect()));
}

// Rounds to the nearest device pixel: 801x601 at a ratio of 1.5 gives 1202x902. The lower bound of
// 1 keeps a collapsed view from asking for an empty target.
QSize CompositorView::deviceTargetSize(const QSize &logical, qreal devicePixelRatio)
{
    return QSize(std::max(1, qRound(logical.width() * devicePixelRatio)),
                 std::max(1, qRound(logical.height() * devicePixelRatio)));
}

void CompositorView::paintEvent(QPaintEvent *)
{
    QElapsedTimer timer;
    timer.start();
    bool onDevice = false;
    {
        // The inner scope ends this painter before the CPU path opens its own, as a widget takes
        // one active painter at a time.
        QPainter painter(this);
        onDevice = paintWithGpu(painter);
    }
    if (!onDevice)
        paintWithCpu();
    m_lastPaintOnDevice = onDevice;
    notePaintTime(double(timer.nsecsElapsed()) / 1e6, onDevice);
}

bool CompositorView::paintWithGpu(QPainter &painter)
{
    // Decided at the first paint and never again. The variable counts as soon as it is set,
    // whatever its value, and a failed init leaves the view on the CPU path.
    if (!m_gpuDecided) {
        m_gpuDecided = true;
        if (qEnvironmentVariableIsSet("VELMARINTH_PREVIEW_GPU")) {
            auto gpu = std::make_unique<recording::dx::DxPreview>();
            QString error;
            if (gpu->init(&error))
                m_gpu = std::move(gpu);
            else
                qCInfo(lcCompositorView).noquote() << "GPU preview requested but unavailable:" << error;
        }
    }
    // Without a screen frame the CPU path takes over and paints the plain background.
    if (!m_gpu || m_screenFrame.isNull() || !m_composite)
        return false;
    const QSize target = deviceTargetSize(size(), devicePixelRatioF());
    QString error;
    if (!m_gpu->render(*m_composite, m_paintTime, m_screenFrame, m_cameraFrame, m_iphoneFrame, target, &m_gpuImage,
                       &error)) {
        qCWarning(lcCompositorView).noquote() << "GPU preview failed — CPU raster from now on:" << error;
        // Dropping the renderer makes the switch final, so a broken device doesn't cost a failed
        // attempt at each paint. Nothing has been drawn yet, so the CPU path starts clean.
        m_gpu.reset();
        return false;
    }
    // Makes the picture's device pixels count as logical ones; without it the image would be drawn
    // too large on a scaled screen.
    m_gpuImage.setDevicePixelRatio(devicePixelRatioF());
    painter.drawImage(QPointF(0, 0), m_gpuImage);
    painter.setRenderHint(QPainter::Antialiasing, true);
    paintOverlays(painter, videoRect());
    return true;
}

// Blurs work on pixels already painted, so while one is active the picture is built in an
// offscreen image and copied to the widget at the end. Otherwise it is painted straight onto the
// widget.
void CompositorView::paintWithCpu()
{
    const bool hasBlurs = m_composite && !m_composite->blursAt(m_paintTime).isEmpty();
    const qreal dpr = devicePixelRatioF();
    if (hasBlurs) {
        const QSize device(int(width() * dpr), int(height() * dpr));
        // The image is reused from paint to paint and allocated again only when its size or format
        // no longer fits.
        if (m_offscreen.size() != device || m_offscreen.format() != QImage::Format_ARGB32_Premultiplied)
            m_offscreen = QImage(device, QImage::Format_ARGB32_Premultiplied);
        m_offscreen.setDevicePixelRatio(dpr);
        m_offscreen.fill(Qt::transparent);
    } else {
        m_offscreen = QImage(); // only kept while blurs are active
    }
    QPaintDevice *target = hasBlurs ? static_cast<QPaintDevice *>(&m_offscreen) : this;

    QPainter painter(target);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    painter.fillRect(QRectF(rect()), QColor(11, 11, 15));
    const QRectF video = videoRect();
    if (!m_screenFrame.isNull() && m_composite && !video.isEmpty()) {
        const QImage layers[4] = {m_screenFrame, m_cameraFrame, m_iphoneFrame, m_annotationImage};
        // If no layers were rendered, blurs, captions and overlays are left out as well.
        if (recording::renderLayers(painter, video, *m_composite, m_paintTime, layers)) {
            if (hasBlurs) {
                // The painter must let go of the image while the blurs change it. Beginning again
                // resets its state, so the render hints are set a second time.
                painter.end();
                recording::applyBlurs(m_offscreen, video, *m_composite, m_paintTime, dpr);
                painter.begin(&m_offscreen);
                painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
            }
            // Drawn after the blurs, so captions and overlays stay sharp above a blurred area.
            recording::renderCaptions(painter, video, *m_composite, m_paintTime);
            paintOverlays(painter, video);
        }
    }
    painter.end();
    if (hasBlurs) {
        QPainter onView(this);
        onView.drawImage(QPointF(0, 0), m_offscreen);
    }
}

void CompositorView::paintOverlays(QPainter &painter, const QRectF &video)
{
    // The region is drawn first, so the selection and the guides lie over it.
    if (m_regionShown && !m_regionRect.isEmpty())
        drawSelectionRect(painter, m_regionRect, m_regionHandleMask, m_regionDashed, QColor(0x7C, 0x6C, 0xF5),
                          m_regionRadius);
    if (m_selectionShown && !m_selectionRect.isEmpty()) {
        painter.save();
        painter.setPen(QPen(QColor(108, 99, 255), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(m_selectionRect, m_selectionRadius, m_selectionRadius);
        painter.restore();
    }
    // Each guide is independent and 0 is a valid place, the view's edge; negative means none. The
    // lines span the video, not the whole view.
    if (m_guideX >= 0 || m_guideY >= 0) {
        painter.save();
        painter.setPen(QPen(QColor(108, 99, 255, 180), 1));
        if (m_guideX >= 0)
            painter.drawLine(QPointF(m_guideX, video.top()), QPointF(m_guideX, video.bottom()));
        if (m_guideY >= 0)
            painter.drawLine(QPointF(video.left(), m_guideY), QPointF(video.right(), m_guideY));
        painter.restore();
    }
}

void CompositorView::noteDecode(double ms)
{
    m_decodeSumMs += ms;
    ++m_decodeCount;
}

void CompositorView::resetStatistics()
{
    m_paintCount = 0;
    m_paintSumMs = m_paintMaxMs = 0.0;
    m_uploadSumMs = m_renderSumMs = m_readbackSumMs = 0.0;
    m_decodeSumMs = 0.0;
    m_decodeCount = 0;
    // The next paint starts the clock again, so idle time before it doesn't count towards the
    // measured span.
    m_statsTimer.invalidate();
}

void CompositorView::notePaintTime(double ms, bool gpu)
{
    if (!m_statsTimer.isValid())
        m_statsTimer.start();
    ++m_paintCount;
    m_paintSumMs += ms;
    m_paintMaxMs = std::max(m_paintMaxMs, ms);
    if (gpu && m_gpu) {
        const recording::dx::DxPreviewTimings timings = m_gpu->lastTimings();
        m_uploadSumMs += timings.uploadMs;
        m_renderSumMs += timings.renderMs;
        m_readbackSumMs += timings.readbackMs;
    }
    const qint64 elapsed = m_statsTimer.elapsed();
    // Logs after 150 paints, or after 5 s once there are at least 30: 40 paints in 6 s are logged,
    // 20 in 6 s go on collecting. The count is thus never 0 in the divisions below.
    if (m_paintCount < 150 && !(elapsed > 5000 && m_paintCount >= 30))
        return;
    QString line = QStringLiteral("preview %1: %2 paints in %3 ms · paint avg %4 ms, max %5")
                       .arg(gpu ? QStringLiteral("gpu") : QStringLiteral("cpu"))
                       .arg(m_paintCount)
                       .arg(elapsed)
                       .arg(m_paintSumMs / m_paintCount, 0, 'f', 2)
                       .arg(m_paintMaxMs, 0, 'f', 1);
    if (gpu)
        line += QStringLiteral(" (upload %1, render %2, readback %3)")
                    .arg(m_uploadSumMs / m_paintCount, 0, 'f', 2)
                    .arg(m_renderSumMs / m_paintCount, 0, 'f', 2)
                    .arg(m_readbackSumMs / m_paintCount, 0, 'f', 2);
    // Repaints can happen without any new frame, so the decode count may be 0 and is checked
    // before dividing.
    line += QStringLiteral(" · decode avg %1 ms over %2 frames · view %3x%4")
                .arg(m_decodeCount > 0 ? m_decodeSumMs / m_decodeCount : 0.0, 0, 'f', 2)
                .arg(m_decodeCount)
                .arg(width())
                .arg(height());
    qCInfo(lcCompositorView).noquote() << line;
    resetStatistics();
}

} // namespace velmarinth::stage
