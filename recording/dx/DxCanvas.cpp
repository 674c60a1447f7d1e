/*
 * Holds one fixed-size texture and fills it in two ways: source pictures are scaled in by the
 * device's video processor, annotation strokes are painted by QPainter directly into the texture's
 * memory. init creates the texture and the processor that the other calls depend on, so drawing
 * before a successful init is refused with an error. Strokes land on whatever the texture holds at
 * that moment, so they have to come after renderSource, which would paint over them.
 */
#include "recording/dx/DxCanvas.h"

#include "platform/ErrorOut.h"
#include "recording/dx/DxVideoProcessor.h"

#include <QImage>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <algorithm>

Q_LOGGING_CATEGORY(lcRecordingDxCanvas, "velmarinth.recording.dx.canvas")

namespace velmarinth::recording::dx {
namespace {

const float kOpaqueBlack[4] = {0.0f, 0.0f, 0.0f, 1.0f};

} // namespace

struct DxCanvas::Impl {
    std::shared_ptr<DxDevice> device;
    std::unique_ptr<DxVideoProcessor> videoProcessor;
    gpu::TexturePtr texture;
    int width = 0;
    int height = 0;
};

DxCanvas::DxCanvas(std::shared_ptr<DxDevice> device) : m_d(std::make_unique<Impl>())
{
    m_d->device = std::move(device);
}

// Defaulted here, not in the header, because unique_ptr can only delete Impl where the struct is
// complete.
DxCanvas::~DxCanvas() = default;

bool DxCanvas::init(int width, int height, QString *error)
{
    if (!m_d->device)
        return failWith(error, QStringLiteral("no device"));
    if (width < 2 || height < 2 || width % 2 || height % 2)
        return failWith(error, QStringLiteral("canvas size must be even and at least 2x2 (got %1x%2)").arg(width).arg(height));
    m_d->width = width;
    m_d->height = height;
    // Dropped before the texture is replaced, so a failed re-init leaves neither a processor nor a
    // texture and the drawing calls refuse to run. The new size is already stored by then, so
    // width() and height() alone don't prove that a canvas exists.
    m_d->videoProcessor.reset();
    QString why;
    m_d->texture = m_d->device->createTexture(width, height, gpu::Format::BGRA8, gpu::kBindRenderTargetShaderResource, &why);
    if (!m_d->texture)
        return failWith(error, QStringLiteral("canvas texture: ") + why);
    m_d->videoProcessor = std::make_unique<DxVideoProcessor>(m_d->device);
    qCInfo(lcRecordingDxCanvas).noquote() << "GPU capture canvas" << width << "x" << height << "on"
                                          << m_d->device->adapterName();
    return true;
}

bool DxCanvas::clear(QString *error)
{
    if (!m_d->texture)
        return failWith(error, QStringLiteral("canvas not initialised"));
    std::lock_guard<std::mutex> lock(m_d->device->contextMutex());
    return m_d->device->context()->clearRenderTarget(m_d->texture.get(), 0, kOpaqueBlack, error);
}

bool DxCanvas::renderSource(gpu::Texture *source, const QRect &sourceRect, QString *error)
{
    if (!m_d->texture || !source || !m_d->videoProcessor)
        return failWith(error, QStringLiteral("canvas not initialised or no source"));
    const QRect whole(0, 0, source->width(), source->height());
    QRect r = sourceRect.isEmpty() ? whole : sourceRect.intersected(whole);
    // A rect wholly outside the source ends here too. One pixel is also too small, since rounding
    // down to even would make it 0.
    if (r.width() <= 1 || r.height() <= 1)
        return failWith(error, QStringLiteral("empty source rect"));
    // Clearing the lowest bit rounds down to even, 101 to 100; the top-left corner stays and the
    // last column is dropped.
    r.setWidth(r.width() & ~1);
    r.setHeight(r.height() & ~1);

    QRect dest;
    if (r.width() >= 1 && r.height() >= 1 && m_d->width >= 1 && m_d->height >= 1) {
        // A 1280x1024 source on a 1920x1080 canvas scales to 1350x1080 and starts at x = (1920 -
        // 1350) / 2 = 285, leaving bars left and right.
        const QSize s = r.size().scaled(m_d->width, m_d->height, Qt::KeepAspectRatio);
        dest = QRect((m_d->width - s.width()) / 2, (m_d->height - s.height()) / 2, s.width(), s.height());
    }
    // Black bars only where the picture does not cover the canvas.
    if (dest != QRect(0, 0, m_d->width, m_d->height)) {
        // The lock must end with this block: blit takes the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_d->device->contextMutex());
        if (!m_d->device->context()->clearRenderTarget(m_d->texture.get(), 0, kOpaqueBlack, error))
            return false;
    }
    return m_d->videoProcessor->blit(source, 0, false, r, m_d->texture.get(), 0, false, dest, error, false, false);
}

bool DxCanvas::drawStrokes(const QList<QList<QPointF>> &strokes, const QColor &color, double width, QString *error)
{
    if (!m_d->texture)
        return failWith(error, QStringLiteral("canvas not initialised"));
    // With nothing to draw the call succeeds without taking the lock.
    const bool anyStroke = std::any_of(strokes.begin(), strokes.end(), [](const QList<QPointF> &s) { return s.size() >= 2; });
    if (!anyStroke)
        return true;

    std::lock_guard<std::mutex> lock(m_d->device->contextMutex());
    // The painter draws straight into the texture's memory: no copy.
    QImage target(m_d->texture->plane(0, 0), m_d->width, m_d->height, m_d->texture->rowPitch(), QImage::Format_RGB32);
    // Declared after the image so that it is destroyed first on every return path.
    QPainter painter;
    if (!painter.begin(&target)) {
        qCWarning(lcRecordingDxCanvas) << "annotation strokes failed:" << "the painter could not start";
        return failWith(error, QStringLiteral("EndDraw the painter could not start on the canvas"));
    }
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(color);
    pen.setWidthF(std::max(width, 1.0));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setMiterLimit(10);
    pen.setStyle(Qt::SolidLine);
    painter.setPen(pen);
    // With a brush, an open path would be filled as if it were closed.
    painter.setBrush(Qt::NoBrush);
    for (const QList<QPointF> &stroke : strokes) {
        if (stroke.size() < 2)
            continue;
        // One path per stroke gives proper joins and keeps a translucent colour even where its
        // segments meet.
        QPainterPath path(stroke.first());
        for (qsizetype i = 1; i < stroke.size(); ++i)
            path.lineTo(stroke[i]);
        painter.drawPath(path);
    }
    if (!painter.end()) {
        qCWarning(lcRecordingDxCanvas) << "annotation strokes failed:" << "the painter did not finish";
        return failWith(error, QStringLiteral("EndDraw the painter did not finish"));
    }
    return true;
}

// init replaces the texture, so fetch this pointer again afterwards.
gpu::Texture *DxCanvas::texture() const
{
    return m_d->texture.get();
}

int DxCanvas::width() const
{
    return m_d->width;
}

int DxCanvas::height() const
{
    return m_d->height;
}

} // namespace velmarinth::recording::dx
