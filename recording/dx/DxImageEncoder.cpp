/*
 * Records QImages or GPU textures as H.264 through a DxCaptureEncoder, which receives the output
 * path and the finished pictures. An image is uploaded into one reused texture, while a texture is
 * first drawn onto a canvas of the encoder's size; both routes end in the same writeFrame call.
 * The presence of the encoder object marks the recording as open. Closing finishes the recording,
 * whereas destroying an open object aborts it.
 */
#include "recording/dx/DxImageEncoder.h"

#include "platform/ErrorOut.h"
#include "recording/dx/DxCanvas.h"
#include "recording/dx/DxCaptureEncoder.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcRecordingDxImageenc, "velmarinth.recording.dx.imageenc")

namespace velmarinth::recording::dx {

// upload, width and height are set together with encoder. canvas stays null until the first
// writeTexture().
struct DxImageEncoder::Impl {
    std::shared_ptr<DxDevice> device;
    std::unique_ptr<DxCaptureEncoder> encoder;
    gpu::TexturePtr upload;
    std::unique_ptr<DxCanvas> canvas;
    int width = 0;
    int height = 0;

    // Drops what was made with the device before the device reference itself, and leaves the
    // object ready for another open().
    void release()
    {
        encoder.reset();
        canvas.reset();
        upload.reset();
        device.reset();
        width = height = 0;
    }
};

DxImageEncoder::DxImageEncoder() : m_d(std::make_unique<Impl>()) {}

DxImageEncoder::~DxImageEncoder()
{
    if (m_d->encoder && m_d->encoder->isOpen())
        m_d->encoder->abort();
    m_d->release();
}

// Builds everything in locals and moves it into Impl only at the end, so a failure at any step
// leaves the object closed and open() can be tried again.
bool DxImageEncoder::open(const Config &config, QString *error)
{
    if (m_d->encoder)
        return failWith(error, QStringLiteral("already open"));
    // Odd sides are refused, not rounded: 1919x1080 fails because 1919 % 2 is 1.
    if (config.width < 2 || config.height < 2 || config.width % 2 || config.height % 2)
        return failWith(error, QStringLiteral("size must be even and at least 2x2 (got %1x%2)").arg(config.width).arg(config.height));
    QString why;
    if (!DxCaptureEncoder::isAvailable(&why))
        return failWith(error, QStringLiteral("no hardware H.264 encoder: ") + why);
    std::shared_ptr<DxDevice> device = DxDevice::acquireShared(&why);
    if (!device)
        return failWith(error, QStringLiteral("no D3D11 device: ") + why);
    gpu::TexturePtr upload = device->createTexture(config.width, config.height, gpu::Format::BGRA8,
                                                   gpu::kBindRenderTargetShaderResource, &why);
    if (!upload)
        return failWith(error, QStringLiteral("upload texture: ") + why);

    auto encoder = std::make_unique<DxCaptureEncoder>();
    DxCaptureEncoder::Config c;
    c.path = config.path;
    c.width = config.width;
    c.height = config.height;
    c.fps = config.fps;
    c.bitrate = config.bitrate;
    c.fragmentMs = config.fragmentMs;
    // device is passed without a move because Impl still needs it below.
    if (!encoder->open(device, c, &why))
        return failWith(error, why);

    m_d->device = std::move(device);
    m_d->upload = std::move(upload);
    m_d->encoder = std::move(encoder);
    m_d->width = config.width;
    m_d->height = config.height;
    qCInfo(lcRecordingDxImageenc).noquote() << "GPU image encoder" << m_d->width << "x" << m_d->height << "@" << config.fps
                                            << "fps →" << config.path;
    return true;
}

// The image must have exactly the size given to open(); a null image has size 0x0 and is turned
// away by the same check.
bool DxImageEncoder::writeImage(const QImage &image, qint64 frameIndex, QString *error)
{
    if (!m_d->encoder || !m_d->upload)
        return failWith(error, QStringLiteral("not open"));
    if (image.width() != m_d->width || image.height() != m_d->height)
        return failWith(error, QStringLiteral("image is %1x%2, encoder is %3x%4")
                                   .arg(image.width()).arg(image.height()).arg(m_d->width).arg(m_d->height));
    // These formats are B, G, R, A in memory, the texture's layout.
    const QImage::Format f = image.format();
    // Taking the image as it is shares its pixels without a copy. Other formats, such as RGBA8888
    // with its red byte first, are converted, which allocates a new image and can fail.
    const QImage bits = (f == QImage::Format_RGB32 || f == QImage::Format_ARGB32 || f == QImage::Format_ARGB32_Premultiplied)
        ? image
        : image.convertToFormat(QImage::Format_RGB32);
    if (bits.isNull())
        return failWith(error, QStringLiteral("image conversion failed"));
    {
        // The device is shared, and a D3D11 immediate context must not be used by two threads at
        // once. The block ends the lock before writeFrame() is called.
        std::lock_guard<std::mutex> lock(m_d->device->contextMutex());
        // bytesPerLine() is the row pitch: a QImage can have rows longer than width * 4 bytes, so
        // at width 640 the step is 2560 or more.
        if (!m_d->device->context()->updateSubresource(m_d->upload.get(), 0, nullptr, bits.constBits(),
                                                     int(bits.bytesPerLine()), error))
            return false;
    }
    return m_d->encoder->writeFrame(m_d->upload.get(), frameIndex, error);
}

// The encoder gets the canvas's texture, never the caller's, so the source need not have the
// encoder's size.
bool DxImageEncoder::writeTexture(gpu::Texture *texture, const QRect &sourceRect, qint64 frameIndex, QString *error)
{
    if (!m_d->encoder || !m_d->device)
        return failWith(error, QStringLiteral("not open"));
    if (!texture)
        return failWith(error, QStringLiteral("no texture"));
    // Created on first use, so a recording fed only with images goes without one. It is stored
    // only after init() succeeded; a failed init() is therefore tried again on the next call.
    if (!m_d->canvas) {
        auto canvas = std::make_unique<DxCanvas>(m_d->device);
        if (!canvas->init(m_d->width, m_d->height, error))
            return false;
        m_d->canvas = std::move(canvas);
    }
    if (!m_d->canvas->renderSource(texture, sourceRect, error))
        return false;
    return m_d->encoder->writeFrame(m_d->canvas->texture(), frameIndex, error);
}

bool DxImageEncoder::repeatLastFrame(qint64 frameIndex, QString *error)
{
    if (!m_d->encoder)
        return failWith(error, QStringLiteral("not open"));
    return m_d->encoder->repeatLastFrame(frameIndex, error);
}

QString DxImageEncoder::stats() const
{
    return m_d->encoder ? m_d->encoder->stats() : QStringLiteral("closed");
}

// The members are released whether or not finish() succeeded, so the object ends up closed either
// way and a second call reports "not open". The reason is kept in a local, which outlives the
// encoder.
bool DxImageEncoder::close(QString *error)
{
    if (!m_d->encoder)
        return failWith(error, QStringLiteral("not open"));
    QString why;
    const bool ok = m_d->encoder->finish(&why);
    m_d->release();
    if (!ok)
        return failWith(error, why);
    return true;
}

bool DxImageEncoder::isOpen() const
{
    return bool(m_d->encoder);
}

} // namespace velmarinth::recording::dx
