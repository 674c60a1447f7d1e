/*
 * Paints a composite's frame with QPainter straight into the target texture's memory. render()
 * wraps the target and source textures as QImages, clears the target, then hands the painter and
 * its Impl to paintCompositeLayers, for which Impl supplies the background and overlay steps;
 * blurs and the caption follow on top. Trouble on the way is noted by record(), and render() turns
 * it into its result at the end. Wallpaper, overlay, caption and blur caches live in Impl across
 * frames. init() must have succeeded before the first render().
 */
#include "recording/dx/DxRaster.h"

#include "platform/ErrorOut.h"
#include "recording/edit/SmartComposite.h"
#include "recording/render/BoxBlur.h"
#include "recording/render/CompositeDrawing.h"
#include "recording/render/CompositeRenderer.h"
#include "recording/render/LayerPainters.h"
#include "recording/render/WallpaperImage.h"

#include <QImage>
#include <QLoggingCategory>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdint>

Q_LOGGING_CATEGORY(lcRecordingDxRaster, "velmarinth.recording.dx.raster")

namespace velmarinth::recording::dx {
namespace {

// Status codes in the numbering the device's other failure texts use.
constexpr std::uint32_t kStatusFailed = 0x80004005u;      // unspecified failure
constexpr std::uint32_t kStatusInvalidArg = 0x80070057u;  // a texture the raster cannot draw with
constexpr std::uint32_t kStatusOutOfMemory = 0x8007000eu; // a picture that cannot be allocated

QString statusText(std::uint32_t status)
{
    return QStringLiteral("0x%1").arg(status, 8, 16, QLatin1Char('0'));
}

} // namespace

struct DxRaster::Impl final : public CompositeLayerSteps {
    std::shared_ptr<DxDevice> device;
    bool ready = false;

    // The first failure of the current frame.
    std::uint32_t status = 0;
    QString step;
    QString failStep; // test hook

    // The frame being drawn (valid during render only).
    const SmartComposite *composite = nullptr;
    double t = 0.0;

    // The wallpaper once per path and size; a failing path stays failed.
    WallpaperCache wallpaper{true};

    MarksOverlayCache overlayCache;
    QImage overlayPicture;
    // The cacheKey of the image marksOverlayImage returned, kept separately because overlayPicture
    // may be a converted image with another key.
    qint64 overlayKey = 0;

    CaptionFontCache captionCache;
    BoxBlurScratch blurScratch;

    // A status of zero means no failure yet, so the first code and name stay and later ones, which
    // may be mere consequences, are ignored until render() resets them.
    void record(const QString &what, std::uint32_t code)
    {
        if (status != 0)
            return;
        status = code;
        step = what;
    }

    // True when the test hook names this step; the failure is then already recorded and the caller
    // just skips its work.
    bool forcedToFail(const QString &what)
    {
        if (failStep.isEmpty() || failStep != what)
            return false;
        record(what, kStatusFailed);
        return true;
    }

    // A QImage over a texture's memory; false (recorded) for a texture the
    // raster cannot draw into or from.
    bool wrap(gpu::Texture *texture, bool asTarget, QImage &out)
    {
        const QString what = QStringLiteral("CreateBitmapFromDxgiSurface");
        if (forcedToFail(what))
            return false;
        const std::uint32_t needed = asTarget ? std::uint32_t(gpu::BindRenderTarget) : std::uint32_t(gpu::BindShaderResource);
        if (!texture || texture->format() != gpu::Format::BGRA8 || texture->desc().usage != gpu::Usage::Default
            || !(texture->desc().bindFlags & needed) || !texture->plane(0, 0) || texture->width() < 1
            || texture->height() < 1) {
            record(what, kStatusInvalidArg);
            return false;
        }
        // The QImage doesn't own the memory, so the texture has to outlive it. The const overload
        // makes a source read-only: writing to it would detach into a copy and leave the texture
        // alone. rowPitch is passed as the line length because rows may be padded.
        if (asTarget)
            out = QImage(texture->plane(0, 0), texture->width(), texture->height(), texture->rowPitch(),
                         QImage::Format_RGB32);
        else
            out = QImage(static_cast<const uchar *>(texture->plane(0, 0)), texture->width(), texture->height(),
                         texture->rowPitch(), QImage::Format_RGB32);
        return true;
    }

    void background(QPainter &painter, const QRectF &video, const QRectF &content, const BackgroundSettings &settings,
                    const QString &style, QPointF p1, QPointF p2) override
    {
        QImage cover;
        if (backgroundWantsPicture(settings, style) && !settings.image.isEmpty()) {
            // Comparing the read count limits the warning to the call that tried the file; later
            // frames get the same null cover without logging again.
            const int reads = wallpaper.reads();
            QString why;
            cover = wallpaper.coverPicture(settings.image, video.size().toSize(), &why);
            if (cover.isNull() && wallpaper.reads() != reads)
                qCWarning(lcRecordingDxRaster).noquote() << "wallpaper unreadable:" << settings.image << why;
        }
        // The still background and its shadow are one picture per thread,
        // as on the renderer's paint threads: painting them anew is most of
        // a frame's work here.
        paintBackgroundLayerWith(painter, video, content, settings, style, p1, p2, cover);
    }

    // Draws the annotations picture and keeps a premultiplied version of it between frames. That
    // version is replaced only when marksOverlayImage returns an image with a new cacheKey; a null
    // image drops it.
    void overlay(QPainter &painter, const QRectF &video) override
    {
        if (composite->project().annotations.isEmpty())
            return;
        // The picture is made in whole pixels and then drawn into the exact video rectangle: a
        // width of 1279.6 gives a 1280-pixel picture scaled to 1279.6.
        const QSize size(int(std::lround(video.width())), int(std::lround(video.height())));
        if (size.width() < 2 || size.height() < 2)
            return;
        const QImage image = marksOverlayImage(overlayCache, *composite, t, size);
        if (image.isNull()) {
            overlayPicture = QImage();
            overlayKey = 0;
            return;
        }
        if (overlayPicture.isNull() || image.cacheKey() != overlayKey) {
            const QString what = QStringLiteral("annotation overlay upload");
            if (forcedToFail(what))
                return;
            QImage picture = image.format() == QImage::Format_ARGB32_Premultiplied
                ? image
                : image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            if (picture.isNull()) {
                record(what, kStatusOutOfMemory);
                return;
            }
            overlayPicture = std::move(picture);
            overlayKey = image.cacheKey();
        }
        painter.drawImage(video, overlayPicture, QRectF(overlayPicture.rect()));
    }

    // Blurs regions of what is painted so far; the caption stays sharp because it comes later.
    // Boxes run in list order on the same pixels, so a later box blurs the result of an earlier
    // one it overlaps. The painter comes back with fresh state, or inactive if it can't be
    // reopened.
    void drawBlurs(QPainter &painter, QImage &target, const QRectF &video)
    {
        const QList<BlurBox> boxes = blurBoxesAt(*composite, t, video, 1.0);
        if (boxes.isEmpty())
            return;
        // Pixels are about to be changed through bits(), so the painter must be finished with the
        // image first.
        painter.end();
        const QRect output = target.rect();
        for (const BlurBox &box : boxes) {
            if (box.radius < 1)
                continue;
            const QRect clip = box.rect.intersected(output);
            if (clip.width() < 2 || clip.height() < 2)
                continue;
            // Keeps the radius within half the shorter side: a 40 x 10 clip with radius 8 gives
            // min(5, 8) = 5, a sigma of about 5.5.
            const int k = std::min(std::min(clip.width(), clip.height()) / 2, box.radius);
            if (k < 1)
                continue;
            const QString what = QStringLiteral("blur scratch CreateBitmap");
            // Leaves the loop, not the method, so the painter is still reopened for the caption.
            if (forcedToFail(what))
                break;
            if (!blurScratch.reserve(clip.width(), clip.height(), k)) {
                record(what, kStatusOutOfMemory);
                break;
            }
            // Three box passes of radius k: the Gaussian of sigma sqrt(k(k+1)).
            uchar *origin = target.bits() + qsizetype(clip.y()) * target.bytesPerLine() + qsizetype(clip.x()) * 4;
            // origin is the clip's first pixel: for a clip at (10, 3) and 1024-byte lines it lies
            // 3 * 1024 + 10 * 4 = 3112 bytes in.
            boxBlur3(origin, target.bytesPerLine(), clip.width(), clip.height(), k, blurScratch);
        }
        beginPainter(painter, target);
    }

    bool beginPainter(QPainter &painter, QImage &target)
    {
        if (forcedToFail(QStringLiteral("BeginDraw")) || !painter.begin(&target)) {
            record(QStringLiteral("BeginDraw"), kStatusFailed);
            return false;
        }
        // begin() resets the render hints, which is why they are set here and not once per frame.
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        return true;
    }
};

DxRaster::DxRaster(std::shared_ptr<DxDevice> device) : m_d(std::make_unique<Impl>())
{
    m_d->device = std::move(device);
}

DxRaster::~DxRaster() = default;

// Only checks the device and opens render() through ready. A failure sets ready back to false, so
// even a raster that worked before refuses to render until init succeeds again.
bool DxRaster::init(QString *error)
{
    const auto fail = [&](const QString &message) {
        qCWarning(lcRecordingDxRaster).noquote() << "init failed:" << message;
        m_d->ready = false;
        return failWith(error, message);
    };
    if (!m_d->device || !m_d->device->device())
        return fail(QStringLiteral("no DxDevice"));
    const std::uint32_t bgra = m_d->device->device()->formatSupport(gpu::Format::BGRA8);
    if (!(bgra & gpu::SupportRenderTarget))
        return fail(QStringLiteral("D3D11 device lacks BGRA support (Direct2D interop)"));
    m_d->ready = true;
    qCInfo(lcRecordingDxRaster).noquote() << "raster ready on" << m_d->device->adapterName();
    return true;
}

bool DxRaster::render(gpu::Texture *target, const SmartComposite &composite, double t, const DxRasterSources &sources,
                      QString *error)
{
    const auto fail = [&](const QString &message) {
        qCWarning(lcRecordingDxRaster).noquote() << "render failed:" << message;
        return failWith(error, message);
    };
    if (!m_d->ready)
        return fail(QStringLiteral("not initialised"));
    if (!target)
        return fail(QStringLiteral("no target texture"));

    Impl &d = *m_d;
    d.status = 0;
    d.step.clear();
    d.composite = &composite;
    d.t = t;

    // frame must stay the only QImage sharing this data: with a second copy alive, painting or
    // bits() would detach and the drawing would miss the texture.
    QImage frame;
    if (!d.wrap(target, true, frame))
        return fail(QStringLiteral("target ") + d.step + QLatin1Char(' ') + statusText(d.status));

    QImage screen, camera, iphone;
    if (sources.screen)
        d.wrap(sources.screen.get(), false, screen);
    if (sources.camera)
        d.wrap(sources.camera.get(), false, camera);
    if (sources.iphone)
        d.wrap(sources.iphone.get(), false, iphone);

    {
        static const float kClear[4] = {11.0f / 255.0f, 11.0f / 255.0f, 15.0f / 255.0f, 1.0f};
        std::lock_guard<std::mutex> lock(d.device->contextMutex());
        if (!d.device->context()->clearRenderTarget(target, 0, kClear))
            d.record(QStringLiteral("Clear"), kStatusFailed);
    }

    QPainter painter;
    if (d.beginPainter(painter, frame)) {
        // Without a screen texture the frame is just the clear colour and counts as success. A
        // source that couldn't be wrapped or a failed clear has set status by now, which skips all
        // layers and makes render() return false below.
        if (!screen.isNull() && d.status == 0) {
            const QRectF video = videoRectFor(QSizeF(screen.size()), QRectF(0.0, 0.0, frame.width(), frame.height()));
            if (!video.isEmpty() && paintCompositeLayers(painter, video, composite, t, screen, camera, iphone, d)) {
                d.drawBlurs(painter, frame, video);
                if (painter.isActive() && !d.forcedToFail(QStringLiteral("CreateTextFormat")))
                    paintCaption(painter, video, composite.captionLayoutAt(t, 42), &d.captionCache);
            }
        }
        // When drawBlurs could not reopen the painter there is nothing to end; that failure is in
        // status and is reported further down.
        const bool ended = painter.isActive() ? painter.end() : true;
        if (!ended || d.failStep == QLatin1String("EndDraw")) {
            d.composite = nullptr;
            return fail((d.step.isEmpty() ? QStringLiteral("EndDraw") : d.step) + QLatin1Char(' ')
                        + statusText(kStatusFailed));
        }
    }
    d.composite = nullptr;
    if (d.status != 0)
        return fail(d.step + QLatin1Char(' ') + statusText(d.status));
    return true;
}

int DxRaster::overlayRenders() const
{
    std::lock_guard<std::mutex> lock(m_d->overlayCache.mutex);
    return m_d->overlayCache.renders;
}

int DxRaster::captionFontBuilds() const
{
    // Read without a lock, so ask from the thread that renders.
    return m_d->captionCache.builds;
}

void DxRaster::failStepForTesting(const QString &step)
{
    m_d->failStep = step;
}

} // namespace velmarinth::recording::dx
