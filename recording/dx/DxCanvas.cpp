#include "recording/dx/DxCanvas.h"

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

bool failWith(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

const float kOpaqueBlack[4] = {0.0f, 0.0f, 0.0f, 1.0f};

} // namespace

struct DxCanvas::Impl {
    std::shared_ptr<DxDevice> device;
    std::unique_ptr<DxVideoProcessor> videoProcessor;
    gpu::TexturePtr texture;
    int width = 0;
    int height = 0;
};

DxCanvas::DxCanvas(std::shared_ptr<DxDevice> device) : d(std::make_unique<Impl>())
{
    d->device = std::move(device);
}

DxCanvas::~DxCanvas() = default;

bool DxCanvas::init(int width, int height, QString *error)
{
    if (!d->device)
        return failWith(error, QStringLiteral("no device"));
    if (width < 2 || height < 2 || width % 2 || height % 2)
        return failWith(error, QStringLiteral("canvas size must be even and at least 2x2 (got %1x%2)").arg(width).arg(height));
    d->width = width;
    d->height = height;
    d->videoProcessor.reset();
    QString why;
    d->texture = d->device->createTexture(width, height, gpu::Format::BGRA8, gpu::kBindRenderTargetShaderResource, &why);
    if (!d->texture)
        return failWith(error, QStringLiteral("canvas texture: ") + why);
    d->videoProcessor = std::make_unique<DxVideoProcessor>(d->device);
    qCInfo(lcRecordingDxCanvas).noquote() << "GPU capture canvas" << width << "x" << height << "on"
                                          << d->device->adapterName();
    return true;
}

bool DxCanvas::clear(QString *error)
{
    if (!d->texture)
        return failWith(error, QStringLiteral("canvas not initialised"));
    std::lock_guard<std::mutex> lock(d->device->contextMutex());
    return d->device->context()->clearRenderTarget(d->texture.get(), 0, kOpaqueBlack, error);
}

bool DxCanvas::renderSource(gpu::Texture *source, const QRect &sourceRect, QString *error)
{
    if (!d->texture || !source || !d->videoProcessor)
        return failWith(error, QStringLiteral("canvas not initialised or no source"));
    const QRect whole(0, 0, source->width(), source->height());
    QRect r = sourceRect.isEmpty() ? whole : sourceRect.intersected(whole);
    if (r.width() <= 1 || r.height() <= 1)
        return failWith(error, QStringLiteral("empty source rect"));
    r.setWidth(r.width() & ~1);
    r.setHeight(r.height() & ~1);

    QRect dest;
    if (r.width() >= 1 && r.height() >= 1 && d->width >= 1 && d->height >= 1) {
        const QSize s = r.size().scaled(d->width, d->height, Qt::KeepAspectRatio);
        dest = QRect((d->width - s.width()) / 2, (d->height - s.height()) / 2, s.width(), s.height());
    }
    {
        std::lock_guard<std::mutex> lock(d->device->contextMutex());
        if (!d->device->context()->clearRenderTarget(d->texture.get(), 0, kOpaqueBlack, error))
            return false;
    }
    return d->videoProcessor->blit(source, 0, false, r, d->texture.get(), 0, false, dest, error, false, false);
}

bool DxCanvas::drawStrokes(const QList<QList<QPointF>> &strokes, const QColor &color, double width, QString *error)
{
    if (!d->texture)
        return failWith(error, QStringLiteral("canvas not initialised"));
    const bool anyStroke = std::any_of(strokes.begin(), strokes.end(), [](const QList<QPointF> &s) { return s.size() >= 2; });
    if (!anyStroke)
        return true;

    std::lock_guard<std::mutex> lock(d->device->contextMutex());
    // The painter draws straight into the texture's memory: no copy.
    QImage target(d->texture->plane(0, 0), d->width, d->height, d->texture->rowPitch(), QImage::Format_RGB32);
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
    painter.setBrush(Qt::NoBrush);
    for (const QList<QPointF> &stroke : strokes) {
        if (stroke.size() < 2)
            continue;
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

gpu::Texture *DxCanvas::texture() const
{
    return d->texture.get();
}

int DxCanvas::width() const
{
    return d->width;
}

int DxCanvas::height() const
{
    return d->height;
}

} // namespace velmarinth::recording::dx
