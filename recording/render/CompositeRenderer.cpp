/*
 * Renders a frame in three stages on one target image: the layers through paintCompositeLayers,
 * then the blurs, then the captions, which therefore stay sharp over a blurred area. The blurs
 * change the image's pixels themselves, so the frame painter is closed around them and opened
 * again. marksOverlayImage produces the annotation picture that callers hand in as the fourth
 * layer, and keeps the last one in the caller's cache. Frame painting shares no buffers between
 * threads here: blur scratch memory is per thread.
 */
#include "recording/render/CompositeRenderer.h"

#include "recording/edit/AnnotationOverlay.h"
#include "recording/render/BoxBlur.h"

#include <QHash>
#include <QJsonDocument>
#include <QPainter>

#include <algorithm>
#include <cstring>

namespace velmarinth::recording {
namespace {

constexpr quint64 kFnvPrime = 0x100000001b3ULL;

// The renderer's own steps: the background through this thread's caches and
// the overlay image the caller made.
class RendererSteps final : public CompositeLayerSteps {
public:
    // Keeps a reference, not a copy: the overlay image must outlive this object, as it does in
    // renderLayers, where the steps live for one call.
    explicit RendererSteps(const QImage &overlay) : m_overlay(overlay) {}

    void background(QPainter &painter, const QRectF &video, const QRectF &content, const BackgroundSettings &settings,
                    const QString &style, QPointF p1, QPointF p2) override
    {
        paintBackgroundLayer(painter, video, content, settings, style, p1, p2);
    }

    void overlay(QPainter &painter, const QRectF &video) override
    {
        if (!m_overlay.isNull())
            painter.drawImage(video, m_overlay, QRectF(m_overlay.rect()));
    }

private:
    const QImage &m_overlay;
};

// begin() resets a painter to its defaults, so the hints have to be set again each time a frame's
// painter is reopened.
void beginFramePainter(QPainter &painter, QImage &target)
{
    painter.begin(&target);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
}

BoxBlurScratch &threadBlurScratch()
{
    // Reused by later blurs on the same thread; since no other thread sees it, blurRect needs no
    // lock.
    thread_local BoxBlurScratch scratch;
    return scratch;
}

} // namespace

void renderSmartFrame(QImage &target, const SmartComposite &composite, double t, const QImage layers[4])
{
    if (target.isNull())
        return;
    QPainter painter;
    beginFramePainter(painter, target);
    // target.size() is in device pixels while the painter counts logical units, so at a ratio of 2
    // this rectangle is larger than the frame and is clipped to it.
    painter.fillRect(QRect(QPoint(0, 0), target.size()), QColor::fromRgb(kFrameClearColor));
    const QImage &screen = layers[0];
    if (screen.isNull())
        return;
    const double ratio = target.devicePixelRatio() > 0.0 ? target.devicePixelRatio() : 1.0;
    // Layout works in logical units: a 3840x2160 target with ratio 2 has bounds of 1920x1080. The
    // ratio goes to blurBoxesAt as well, which turns the boxes back into device pixels.
    const QRectF bounds(QPointF(0.0, 0.0), QSizeF(target.size()) / ratio);
    const QRectF video = videoRectFor(QSizeF(screen.size()), bounds);
    if (video.isEmpty())
        return;
    if (!renderLayers(painter, video, composite, t, layers))
        return;
    const QList<BlurBox> boxes = blurBoxesAt(composite, t, video, ratio);
    if (!boxes.isEmpty()) {
        // blurRect writes to the pixels directly or opens a painter of its own on the target, and
        // an image can have only one active painter.
        painter.end();
        for (const BlurBox &box : boxes)
            blurRect(target, box.rect, box.radius);
        beginFramePainter(painter, target);
    }
    renderCaptions(painter, video, composite, t);
}

bool renderLayers(QPainter &painter, const QRectF &videoRect, const SmartComposite &composite, double t,
                  const QImage layers[4])
{
    RendererSteps steps(layers[3]);
    return paintCompositeLayers(painter, videoRect, composite, t, layers[0], layers[1], layers[2], steps);
}

void applyBlurs(QImage &image, const QRectF &videoRect, const SmartComposite &composite, double t,
                double pixelRatio)
{
    // No painter may be active on the image during this loop. Boxes are blurred one after another,
    // so where two overlap the second works on pixels already blurred.
    for (const BlurBox &box : blurBoxesAt(composite, t, videoRect, pixelRatio))
        blurRect(image, box.rect, box.radius);
}

// RGB32 and ARGB32 images are blurred in place; other formats go through an ARGB32 copy of the
// rectangle, which is then written back in the image's own format.
void blurRect(QImage &image, const QRect &deviceRect, int radius)
{
    if (radius <= 0 || image.isNull())
        return;
    const QRect work = deviceRect.intersected(image.rect());
    if (work.width() <= 1 || work.height() <= 1)
        return;
    // The radius is held to half the shorter side: a 100x40 box with radius 30 is blurred with
    // radius 20.
    const int rad = std::min(std::min(work.width(), work.height()) / 2, radius);
    if (rad <= 0)
        return;
    BoxBlurScratch &scratch = threadBlurScratch();

    const QImage::Format format = image.format();
    if (format == QImage::Format_RGB32 || format == QImage::Format_ARGB32) {
        // These already hold opaque-alpha-agnostic 0xAARRGGBB words: blur in place.
        uchar *bits = image.bits();
        if (!bits)
            return;
        // The start address is the rectangle's top left pixel: whole rows down by the stride, then
        // 4 bytes for each pixel across. The full image stride lets the blur step over pixels
        // outside the rectangle.
        boxBlur3(bits + qsizetype(work.y()) * image.bytesPerLine() + qsizetype(work.x()) * 4, image.bytesPerLine(),
                 work.width(), work.height(), rad, scratch);
        return;
    }

    QImage part = image.copy(work).convertToFormat(QImage::Format_ARGB32);
    if (part.isNull())
        return; // no memory for the copy: the rectangle stays sharp this frame
    if (!boxBlur3(part.bits(), part.bytesPerLine(), part.width(), part.height(), rad, scratch))
        return;
    QImage result = part.convertToFormat(format);
    // After the conversion both images have the same 32-bit format, so the rows can be copied byte
    // for byte.
    if (!result.isNull() && image.depth() == 32 && result.depth() == 32) {
        for (int y = 0; y < work.height(); ++y)
            std::memcpy(image.scanLine(work.y() + y) + qsizetype(work.x()) * 4, result.constScanLine(y),
                        size_t(work.width()) * 4);
        return;
    }
    // When converting back fails, the ARGB32 pixels are drawn instead and the painter does the
    // conversion.
    if (result.isNull())
        result = part;
    const double ratio = image.devicePixelRatio() > 0.0 ? image.devicePixelRatio() : 1.0;
    // The rectangle is in device pixels, but a painter on an image with ratio 2 doubles its
    // coordinates. Scaling by 1/ratio cancels that, and a ratio of 1 on the copy keeps it at its
    // pixel size. Source mode replaces the sharp pixels instead of blending over them.
    result.setDevicePixelRatio(1.0);
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.scale(1.0 / ratio, 1.0 / ratio);
    painter.drawImage(work.topLeft(), result);
}

void renderCaptions(QPainter &painter, const QRectF &videoRect, const SmartComposite &composite, double t)
{
    paintCaption(painter, videoRect, composite.captionLayoutAt(t, 42), nullptr);
}

quint64 annotationMarksFingerprint(const SmartProject &project)
{
    // Each span mixes in its marks, start and end in turn, so moving a span or reordering the list
    // changes the result as well as editing marks. The products wrap at 64 bits. A project without
    // spans returns this start value.
    quint64 h = 0x14650fb0739d0383ULL;
    for (const AnnotationSpan &span : project.annotations) {
        const QByteArray json = QJsonDocument(marksToJson(span.marks)).toJson(QJsonDocument::Compact);
        const quint64 j = quint64(qHash(json, size_t(0)));
        h = ((((h ^ j) * kFnvPrime) ^ quint64(span.startMs)) * kFnvPrime ^ quint64(span.endMs)) * kFnvPrime;
    }
    return h;
}

QImage marksOverlayImage(MarksOverlayCache &cache, const SmartComposite &composite, double t, const QSize &size)
{
    const SmartProject &project = composite.project();
    if (project.annotations.isEmpty() || size.width() < 2 || size.height() < 2)
        return QImage();
    const QString key = annotationOverlayKey(composite, t);
    if (key.isEmpty())
        return QImage();
    // The fingerprint makes an edit to the annotations miss the cache even if annotationOverlayKey
    // returns the same text as before.
    const QString fullKey = key + QLatin1Char('#') + QString::number(annotationMarksFingerprint(project), 16);

    // Held through the rendering, so a second thread asking for the same overlay waits and then
    // gets the finished image. The cache has one slot: alternating between two sizes renders each
    // time. A null image does not count as a hit and is tried again.
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.key == fullKey && cache.size == size && !cache.image.isNull())
        return cache.image;
    cache.image = renderAnnotationOverlay(composite, t, size);
    cache.key = fullKey;
    cache.size = size;
    ++cache.renders;
    return cache.image;
}

} // namespace velmarinth::recording
