#include "media/DecodedPicture.h"

#include "media/FfmpegUtil.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cstdlib>

#include <libyuv.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

Q_LOGGING_CATEGORY(lcDecodedPicture, "velmarinth.media.picture")

namespace velmarinth::media {

namespace {

// One plane of 8-bit samples.
struct Plane {
    const std::uint8_t *data = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
};

// Rows of `from` resampled to `rows` rows of the same width: each output row
// is the linear blend of the two source rows around its centre (libyuv's
// row interpolation, vectorised). `extent` is how many source rows the
// output spans: the plane's height, or a little more where a halving left
// out an odd last row, whose place the edge row then takes.
void blendRows(const Plane &from, double extent, std::uint8_t *out, int outStride, int rows)
{
    const double step = extent / rows;
    for (int y = 0; y < rows; ++y) {
        const double centre = std::clamp((y + 0.5) * step - 0.5, 0.0, double(from.height - 1));
        int top = int(centre);
        int weight = int((centre - top) * 256.0 + 0.5);
        if (weight > 255) {
            weight = 0;
            ++top;
        }
        const int bottom = std::min(top + 1, from.height - 1);
        libyuv::InterpolatePlane(from.data + std::ptrdiff_t(top) * from.stride, from.stride,
                                 from.data + std::ptrdiff_t(bottom) * from.stride, from.stride,
                                 out + std::ptrdiff_t(y) * outStride, outStride, from.width, 1, weight);
    }
}

// How a plane of `in` is brought down to `out` (no larger): the exact
// halvings first, while the plane stays at least twice the size asked, then
// the blend to the exact size. The scratch holds the first two halvings (the
// later ones reuse their places) and three planes of the halved size for the
// blend.
struct PlanePlan {
    int halvings = 0;
    std::size_t firstHalf = 0;
    std::size_t secondHalf = 0;
    std::size_t blendArea = 0;

    PlanePlan(QSize in, QSize out)
    {
        while (in.width() / 2 >= out.width() && in.height() / 2 >= out.height()) {
            // Whole samples, as the halvings make them (QSize's own division
            // rounds).
            in = QSize(in.width() / 2, in.height() / 2);
            const std::size_t bytes = std::size_t(in.width()) * std::size_t(in.height());
            if (halvings == 0)
                firstHalf = bytes;
            else if (halvings == 1)
                secondHalf = bytes;
            ++halvings;
        }
        blendArea = std::size_t(in.width()) * std::size_t(in.height());
    }
    std::size_t scratchBytes() const { return firstHalf + secondHalf + 3 * blendArea; }
};

// A plane averaged down to outSize (no larger than the plane) for drawing:
// halved by libyuv's 2 x 2 box (4 x 4 where two halvings are due) while it
// stays at least twice the size asked (the exact halving is vectorised end
// to end; odd last rows or columns are left out of it), then blended to the exact size with two-tap filters, rows
// first, then the columns as the rows of the plane turned a quarter
// (libyuv's own arbitrary-ratio filters walk the columns one sample at a
// time and cost several times all the rest). After the halvings the ratio
// is below 2, so every source sample still counts. The blend spans the
// plane's whole extent, so a row or column left out by a halving is stood
// in for by its neighbour rather than stretched away. `scratch` holds
// PlanePlan(in, outSize).scratchBytes().
void scalePlaneDown(Plane in, std::uint8_t *out, int outStride, QSize outSize, std::uint8_t *scratch)
{
    const PlanePlan plan(QSize(in.width, in.height), outSize);
    std::uint8_t *halves[2] = {scratch, scratch + plan.firstHalf};
    double extentX = in.width;
    double extentY = in.height;
    for (int i = 0, pass = 0; i < plan.halvings; ++pass) {
        // Two halvings at once where two are due: one pass over the plane.
        const int step = i + 1 < plan.halvings ? 4 : 2;
        const int w = in.width / step;
        const int h = in.height / step;
        const bool exact = step * w == in.width && step * h == in.height && extentX == in.width
            && extentY == in.height;
        i += step / 2;
        const bool last = i == plan.halvings && exact && QSize(w, h) == outSize;
        // Passes take turns between the two places: each output is smaller
        // than the first place's first one and the second's first one.
        std::uint8_t *target = last ? out : halves[pass % 2];
        const int targetStride = last ? outStride : w;
        libyuv::ScalePlane(in.data, in.stride, step * w, step * h, target, targetStride, w, h, libyuv::kFilterBox);
        if (last)
            return;
        in = {target, targetStride, w, h};
        extentX /= step;
        extentY /= step;
    }
    const bool columns = outSize.width() != in.width || extentX != in.width;
    const bool rows = outSize.height() != in.height || extentY != in.height;
    if (!columns && !rows) {
        libyuv::CopyPlane(in.data, in.stride, out, outStride, in.width, in.height);
        return;
    }
    if (!columns) {
        blendRows(in, extentY, out, outStride, outSize.height());
        return;
    }
    std::uint8_t *blended = scratch + plan.firstHalf + plan.secondHalf;
    std::uint8_t *turned = blended + plan.blendArea;
    std::uint8_t *narrowed = turned + plan.blendArea;
    Plane source = in;
    if (rows) {
        blendRows(in, extentY, blended, in.width, outSize.height());
        source = {blended, in.width, in.width, outSize.height()};
    }
    // Turned clockwise, column i of the plane becomes row i (read bottom to
    // top), and turning back anticlockwise puts every sample in its place.
    libyuv::RotatePlane(source.data, source.stride, turned, source.height, source.width, source.height,
                        libyuv::kRotate90);
    blendRows({turned, source.height, source.height, source.width}, extentX, narrowed, source.height,
              outSize.width());
    libyuv::RotatePlane(narrowed, source.height, out, outStride, source.height, outSize.width(), libyuv::kRotate270);
}

} // namespace

struct PictureConverter::Lease {
    std::shared_ptr<PictureConverter> owner;
    std::size_t bytes = 0;
    void *data = nullptr;
};

PictureConverter::~PictureConverter()
{
    for (IdleContext &c : m_contexts)
        sws_freeContext(c.context);
    for (IdleBuffer &b : m_buffers)
        std::free(b.data);
}

std::uint64_t PictureConverter::contextsMade() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_contextsMade;
}

SwsContext *PictureConverter::takeContext(const ContextKey &key)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_contexts.begin(); it != m_contexts.end(); ++it) {
            if (it->key == key) {
                SwsContext *context = it->context;
                m_contexts.erase(it);
                return context;
            }
        }
        ++m_contextsMade;
    }
    // Same size in and out: swscale's unscaled converters (the flags do not
    // matter there).
    SwsContext *context = sws_getContext(key.width, key.height, AVPixelFormat(key.format), key.outWidth,
                                         key.outHeight, AV_PIX_FMT_BGR0, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!context) {
        qCWarning(lcDecodedPicture).noquote() << "sws_getContext failed for" << pixelFormatName(key.format) << "->"
                                              << pixelFormatName(AV_PIX_FMT_BGR0);
        return nullptr;
    }
    const int *coefficients = sws_getCoefficients(key.bt601 ? SWS_CS_ITU601 : SWS_CS_ITU709);
    sws_setColorspaceDetails(context, coefficients, key.fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    qCDebug(lcDecodedPicture).noquote().nospace()
        << "swscale context: " << key.width << "x" << key.height << " " << pixelFormatName(key.format)
        << " -> RGB32 (FAST_BILINEAR, " << (key.bt601 ? "BT.601" : "BT.709")
        << (key.fullRange ? " full range)" : " limited range)");
    return context;
}

void PictureConverter::giveContext(const ContextKey &key, SwsContext *context)
{
    SwsContext *evicted = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_contexts.size() >= kIdleContexts) {
            evicted = m_contexts.front().context;
            m_contexts.erase(m_contexts.begin());
        }
        m_contexts.push_back({key, context});
    }
    sws_freeContext(evicted);
}

void *PictureConverter::takeBuffer(std::size_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_buffers.begin(); it != m_buffers.end(); ++it) {
            if (it->bytes == bytes) {
                void *data = it->data;
                m_buffers.erase(it);
                return data;
            }
        }
    }
    return std::malloc(bytes);
}

void PictureConverter::giveBuffer(std::size_t bytes, void *data)
{
    void *evicted = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_buffers.size() >= kIdleBuffers) {
            evicted = m_buffers.front().data;
            m_buffers.erase(m_buffers.begin());
        }
        m_buffers.push_back({bytes, data});
    }
    std::free(evicted);
}

void PictureConverter::releaseLease(void *info)
{
    auto *lease = static_cast<Lease *>(info);
    lease->owner->giveBuffer(lease->bytes, lease->data);
    delete lease;
}

QImage PictureConverter::newImage(const QSize &size)
{
    // swscale's vector converters write whole groups of 8 pixels and leave
    // the last pixels of a row unwritten when the row has no room for the
    // rest of a group: rows are padded to a multiple of 8 pixels (and 64
    // bytes).
    const qsizetype stride = ((qsizetype(size.width()) + 7) / 8 * 8 * 4 + 63) / 64 * 64;
    const std::size_t bytes = std::size_t(stride) * std::size_t(size.height());
    void *buffer = takeBuffer(bytes);
    if (!buffer)
        return {};
    auto *lease = new Lease {shared_from_this(), bytes, buffer};
    QImage image(static_cast<uchar *>(buffer), size.width(), size.height(), stride, QImage::Format_RGB32,
                 &PictureConverter::releaseLease, lease);
    if (image.isNull())
        releaseLease(lease);
    return image;
}

QImage PictureConverter::scaleI420(const AVFrame *picture, PictureColour colour, const QSize &size)
{
    // The planes are scaled first (a third of the bytes of RGB), then
    // converted at the small size by the same converter as full-size
    // pictures, so both have the same colours.
    // Planes of an even size: at an odd one the chroma plane would be scaled
    // by another ratio than the luma and colours would drift off edges. An
    // odd picture is the even one less its last row or column.
    const int w = std::min(size.width() + (size.width() & 1), picture->width);
    const int h = std::min(size.height() + (size.height() & 1), picture->height);
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    const QSize luma(picture->width, picture->height);
    const QSize chroma((picture->width + 1) / 2, (picture->height + 1) / 2);
    const std::size_t planeBytes = std::size_t(w) * std::size_t(h) + 2 * std::size_t(cw) * std::size_t(ch);
    // One scratch area serves the three planes in turn; the luma's is the
    // largest.
    const std::size_t scratchBytes =
        std::max(PlanePlan(luma, QSize(w, h)).scratchBytes(), PlanePlan(chroma, QSize(cw, ch)).scratchBytes());
    auto *planes = static_cast<std::uint8_t *>(takeBuffer(planeBytes + scratchBytes));
    if (!planes)
        return {};
    std::uint8_t *y = planes;
    std::uint8_t *u = y + std::size_t(w) * std::size_t(h);
    std::uint8_t *v = u + std::size_t(cw) * std::size_t(ch);
    std::uint8_t *scratch = planes + planeBytes;
    scalePlaneDown({picture->data[0], picture->linesize[0], luma.width(), luma.height()}, y, w, QSize(w, h), scratch);
    scalePlaneDown({picture->data[1], picture->linesize[1], chroma.width(), chroma.height()}, u, cw, QSize(cw, ch),
                   scratch);
    scalePlaneDown({picture->data[2], picture->linesize[2], chroma.width(), chroma.height()}, v, cw, QSize(cw, ch),
                   scratch);
    const std::uint8_t *const data[4] = {y, u, v, nullptr};
    const int linesize[4] = {w, cw, cw, 0};
    QImage image = convertPlanes(data, linesize, QSize(w, h), picture->format, colour);
    if (image.size() != size && !image.isNull())
        image = image.copy(QRect(QPoint(0, 0), size));
    giveBuffer(planeBytes + scratchBytes, planes);
    return image;
}

QImage PictureConverter::convert(const AVFrame *picture, PictureColour colour, const QSize &size)
{
    if (!picture || picture->width < 1 || picture->height < 1 || size.isEmpty() || size.width() > picture->width
        || size.height() > picture->height)
        return {};
    if (size == QSize(picture->width, picture->height))
        return convertPlanes(picture->data, picture->linesize, size, picture->format, colour);
    if (DecodedPicture::canKeep(picture->format))
        return scaleI420(picture, colour, size);
    return {};
}

QImage PictureConverter::convertPlanes(const std::uint8_t *const data[], const int linesize[], const QSize &size,
                                       int format, PictureColour colour)
{
    const ContextKey key {size.width(), size.height(), format, size.width(), size.height(), colour.bt601,
                          colour.fullRange};
    SwsContext *context = takeContext(key);
    if (!context)
        return {};
    QImage image = newImage(size);
    if (!image.isNull()) {
        std::uint8_t *dst[4] = {image.bits(), nullptr, nullptr, nullptr};
        int dstStride[4] = {int(image.bytesPerLine()), 0, 0, 0};
        sws_scale(context, data, linesize, 0, size.height(), dst, dstStride);
    }
    giveContext(key, context);
    return image;
}

// ---- DecodedPicture ----

bool DecodedPicture::canKeep(int format)
{
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

std::shared_ptr<DecodedPicture> DecodedPicture::keep(const AVFrame *picture, PictureColour colour,
                                                     std::shared_ptr<PictureConverter> converter)
{
    if (!picture || !converter || !canKeep(picture->format) || picture->width < 1 || picture->height < 1)
        return nullptr;
    AVFrame *reference = av_frame_clone(picture);
    if (!reference)
        return nullptr;
    std::shared_ptr<DecodedPicture> kept(new DecodedPicture);
    kept->m_picture = reference;
    kept->m_colour = colour;
    kept->m_converter = std::move(converter);
    return kept;
}

DecodedPicture::~DecodedPicture()
{
    av_frame_free(&m_picture);
}

QImage DecodedPicture::toImage(const QSize &size) const
{
    return m_converter->convert(m_picture, m_colour, size);
}

} // namespace velmarinth::media
