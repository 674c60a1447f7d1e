/*
 * Turns up to three CPU images into one composed frame and brings that frame back to the CPU.
 * init() has to succeed first, because it creates the raster that render() checks for. render()
 * then runs three timed stages: each image goes into its layer slot's texture, the raster draws
 * those textures into a target texture, and the target is copied through a staging texture into
 * the caller's QImage. Slots, target and staging texture persist between calls, so repeating the
 * same images and view size creates no new ones. A failing stage ends the call with its reason.
 */
#include "recording/dx/DxPreview.h"

#include "platform/ErrorOut.h"
#include "platform/gpu/Switches.h"
#include "recording/dx/DxRaster.h"

#include <QElapsedTimer>
#include <QLoggingCategory>

#include <cstring>

Q_LOGGING_CATEGORY(lcRecordingDxPreview, "velmarinth.recording.dx.preview")

namespace velmarinth::recording::dx {
namespace {

// Fractional milliseconds from the nanosecond count, so short stages don't round to zero:
// 2,500,000 ns gives 2.5.
double elapsedMs(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1.0e6;
}

// One layer's uploaded image. cacheKey is the key of the caller's image, not of a converted copy,
// and counts only together with a texture of the same size.
struct LayerSlot {
    gpu::TexturePtr texture;
    qint64 cacheKey = 0;
    QSize size;

    void empty()
    {
        texture.reset();
        cacheKey = 0;
        size = QSize();
    }
};

} // namespace

struct DxPreview::Impl {
    std::shared_ptr<DxDevice> device;
    std::unique_ptr<DxRaster> raster;
    LayerSlot layers[3]; // screen, camera, iPhone
    gpu::TexturePtr target;
    gpu::TexturePtr staging;
    QSize targetSize;
    DxPreviewTimings timings;

    // Brings a slot in line with image: null empties it, an unchanged image returns early,
    // anything else is brought to opaque 32-bit pixels and uploaded. Failing to create or fill the
    // texture empties the slot, so a half-written layer can't be taken for current on the next
    // call.
    bool uploadLayer(LayerSlot &slot, const QImage &image, QString *error)
    {
        if (image.isNull()) {
            slot.empty();
            return true;
        }
        if (slot.texture && image.cacheKey() == slot.cacheKey && image.size() == slot.size)
            return true;

        QImage pixels;
        switch (image.format()) {
        case QImage::Format_RGB32:
            pixels = image;
            break;
        case QImage::Format_ARGB32:
        case QImage::Format_ARGB32_Premultiplied: {
            // The raster ignores alpha: keep the colour bytes as they are and
            // make every pixel opaque, as its BGRA sources are.
            pixels = image.copy();
            if (!pixels.isNull()) {
                // Both formats are 32 bits per pixel, so only the label changes and the loop can
                // edit in place, e.g. 0x80102030 becomes 0xff102030. The caller's image is
                // untouched because copy() made separate pixels.
                pixels.reinterpretAsFormat(QImage::Format_RGB32);
                for (int y = 0; y < pixels.height(); ++y) {
                    auto *row = reinterpret_cast<quint32 *>(pixels.scanLine(y));
                    for (int x = 0; x < pixels.width(); ++x)
                        row[x] |= 0xff000000u;
                }
            }
            break;
        }
        default:
            pixels = image.convertToFormat(QImage::Format_RGB32);
            break;
        }
        if (pixels.isNull())
            return failWith(error, QStringLiteral("source conversion failed"));

        if (!slot.texture || slot.size != image.size()) {
            QString why;
            slot.texture = device->createTexture(image.width(), image.height(), gpu::Format::BGRA8,
                                                 gpu::BindShaderResource, &why);
            if (!slot.texture) {
                slot.empty();
                return failWith(error, QStringLiteral("source texture %1x%2: %3").arg(image.width()).arg(image.height()).arg(why));
            }
            slot.size = image.size();
            slot.cacheKey = 0;
        }
        {
            std::lock_guard<std::mutex> lock(device->contextMutex());
            QString why;
            if (!device->context()->updateSubresource(slot.texture.get(), 0, nullptr, pixels.constBits(),
                                                      int(pixels.bytesPerLine()), &why)) {
                slot.empty();
                return failWith(error, QStringLiteral("source upload: ") + why);
            }
        }
        // Recorded only after the upload succeeded, and from image rather than pixels: a
        // conversion yields an image with its own key, which the next call could never match.
        slot.cacheKey = image.cacheKey();
        ++timings.uploads;
        return true;
    }

    // Makes target and staging match the view. If the new target can't be created, the old pair
    // stays for its old size; if only the staging copy fails, both are dropped and the next call
    // starts over.
    bool ensureTarget(const QSize &view, QString *error)
    {
        if (target && targetSize == view)
            return true;
        QString why;
        gpu::TexturePtr fresh = device->createTexture(view.width(), view.height(), gpu::Format::BGRA8,
                                                      gpu::kBindRenderTargetShaderResource, &why);
        if (!fresh)
            return failWith(error, QStringLiteral("target %1x%2: %3").arg(view.width()).arg(view.height()).arg(why));
        // Same size and format as the target, as copyResource needs, but CPU-readable and without
        // bind flags, which a staging texture may not have.
        gpu::TextureDesc desc = fresh->desc();
        desc.usage = gpu::Usage::Staging;
        desc.bindFlags = 0;
        desc.cpuAccessFlags = gpu::CpuAccessRead;
        gpu::TexturePtr copy = device->device()->createTexture(desc, &why);
        if (!copy) {
            target.reset();
            staging.reset();
            targetSize = QSize();
            return failWith(error, QStringLiteral("staging texture: 0x%1 (%2)").arg(0x8007000eu, 8, 16, QLatin1Char('0')).arg(why));
        }
        target = std::move(fresh);
        staging = std::move(copy);
        targetSize = view;
        return true;
    }

    bool readback(QImage *out, QString *error)
    {
        if (out->size() != targetSize || out->format() != QImage::Format_RGB32) {
            *out = QImage(targetSize, QImage::Format_RGB32);
            if (out->isNull())
                return failWith(error, QStringLiteral("output image allocation failed"));
        }
        std::lock_guard<std::mutex> lock(device->contextMutex());
        gpu::ImmediateContext *context = device->context();
        QString why;
        if (!context->copyResource(staging.get(), target.get(), &why))
            return failWith(error, QStringLiteral("Map: ") + why);
        gpu::MappedSubresource mapped;
        if (!context->map(staging.get(), 0, gpu::MapMode::Read, &mapped, &why))
            return failWith(error, QStringLiteral("Map: ") + why);
        // Mapped rows may be padded, so they are copied one by one: a 1001-pixel row holds 4004
        // bytes, while the next one starts rowPitch bytes further on.
        const size_t rowBytes = size_t(targetSize.width()) * 4;
        for (int y = 0; y < targetSize.height(); ++y)
            std::memcpy(out->scanLine(y), mapped.data + qsizetype(y) * mapped.rowPitch, rowBytes);
        context->unmap(staging.get(), 0);
        return true;
    }
};

DxPreview::DxPreview() : m_d(std::make_unique<Impl>()) {}

DxPreview::~DxPreview() = default;

bool DxPreview::init(QString *error)
{
    if (platform::gpu::isForcedOff(platform::gpu::Capability::Preview))
        return failWith(error, QStringLiteral("the GPU preview is %1").arg(platform::gpu::forcedOffReason(platform::gpu::Capability::Preview)));
    QString why;
    m_d->device = DxDevice::acquireShared(&why);
    if (!m_d->device)
        return failWith(error, QStringLiteral("no D3D11 device: ") + why);
    m_d->raster = std::make_unique<DxRaster>(m_d->device);
    // If the raster can't start, raster and device are both dropped, so render() keeps answering
    // "not initialised" instead of using a half-built pair.
    if (!m_d->raster->init(&why)) {
        m_d->raster.reset();
        m_d->device.reset();
        return failWith(error, QStringLiteral("Direct2D raster: ") + why);
    }
    qCInfo(lcRecordingDxPreview).noquote() << "GPU preview on" << m_d->device->adapterName();
    return true;
}

bool DxPreview::render(const SmartComposite &composite, double t, const QImage &screen, const QImage &camera,
                       const QImage &iphone, QSize view, QImage *out, QString *error)
{
    if (!m_d->raster)
        return failWith(error, QStringLiteral("not initialised"));
    if (view.width() <= 0 || view.height() <= 0)
        return failWith(error, QStringLiteral("empty view"));
    if (!out)
        return failWith(error, QStringLiteral("no output image"));

    QElapsedTimer timer;
    timer.start();
    // Counted afresh for each render, while the times are overwritten only as their stage
    // finishes.
    m_d->timings.uploads = 0;
    const QImage *images[3] = {&screen, &camera, &iphone};
    // A failure here keeps the layers already uploaded, so a retry with the same images skips
    // them.
    for (int i = 0; i < 3; ++i) {
        if (!m_d->uploadLayer(m_d->layers[i], *images[i], error))
            return false;
    }
    m_d->timings.uploadMs = elapsedMs(timer);
    timer.restart();

    if (!m_d->ensureTarget(view, error))
        return false;
    const DxRasterSources sources{m_d->layers[0].texture, m_d->layers[1].texture, m_d->layers[2].texture};
    if (!m_d->raster->render(m_d->target.get(), composite, t, sources, error))
        return false;
    m_d->timings.renderMs = elapsedMs(timer);
    timer.restart();

    if (!m_d->readback(out, error))
        return false;
    m_d->timings.readbackMs = elapsedMs(timer);
    return true;
}

DxPreviewTimings DxPreview::lastTimings() const
{
    return m_d->timings;
}

} // namespace velmarinth::recording::dx
