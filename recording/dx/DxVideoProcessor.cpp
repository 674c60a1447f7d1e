/*
 * Scales and converts pixels between textures on the CPU, through libswscale contexts that are
 * kept for reuse. A blit first validates its arguments without a lock, then takes the device's
 * context mutex, asks the device whether it supports both formats, fetches or builds a converter,
 * and runs it on plane pointers moved to the rectangles' origins. The same mutex guards the
 * converter list, so a context stays alive for as long as the blit that looked it up is using it.
 * Failures come back as false with a text in error, and those met under the mutex are also logged.
 */
#include "recording/dx/DxVideoProcessor.h"

#include "platform/ErrorOut.h"

#include <QLoggingCategory>

#include <list>
#include <tuple>

extern "C" {
#include <libswscale/swscale.h>
}

Q_LOGGING_CATEGORY(lcRecordingDxVp, "velmarinth.recording.dx.vp")

namespace velmarinth::recording::dx {
namespace {

// A handful covers every caller (one or two rectangle sizes each) while a
// stream that changes size does not keep old converters forever.
constexpr std::size_t kMaxConverters = 8;

// Everything that is fixed when a converter is built. Only the rectangles' sizes count, not their
// positions, so a rectangle that moves without resizing keeps its converter. The formats are
// AVPixelFormat values held as int. A new setting that affects the conversion must join both the
// fields and operator==, or a blit would pick up a converter set up differently.
struct ConverterKey {
    int inW, inH, inFormat, outW, outH, outFormat;
    bool bt601, fullRange;

    bool operator==(const ConverterKey &o) const
    {
        return std::tie(inW, inH, inFormat, outW, outH, outFormat, bt601, fullRange)
            == std::tie(o.inW, o.inH, o.inFormat, o.outW, o.outH, o.outFormat, o.bt601, o.fullRange);
    }
};

// Holds the context as a raw pointer with no destructor: copying a Converter does not copy the
// context, and the list's owner frees it, on eviction or in ~Impl.
struct Converter {
    ConverterKey key;
    SwsContext *sws = nullptr;
};

// Any format but NV12 counts as BGRA. planesAt makes the same split, so a further format has to be
// added in both places.
AVPixelFormat pixelFormat(gpu::Format format)
{
    return format == gpu::Format::NV12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA;
}

// An empty rectangle is the whole texture; anything else must lie inside it.
bool resolveRect(const char *which, const QRect &rect, const gpu::Texture &texture, QRect *out, QString *error)
{
    const QRect whole(0, 0, texture.width(), texture.height());
    if (rect.width() <= 0 || rect.height() <= 0) {
        *out = whole;
        return true;
    }
    // The rectangle must fit entirely. In a texture 1920 wide, x 1900 with width 40 would reach
    // column 1939 and is refused, not clipped.
    if (whole.contains(rect)) {
        *out = rect;
        return true;
    }
    setError(error, QStringLiteral("%1 rect %2,%3 %4x%5 lies outside the %6x%7 texture")
                        .arg(QLatin1String(which)).arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height())
                        .arg(texture.width()).arg(texture.height()));
    return false;
}

// Plane pointers at a rectangle's origin.
void planesAt(const gpu::Texture &texture, unsigned slice, const QRect &rect, std::uint8_t *data[4], int stride[4])
{
    // Widened before the multiplications below, so row offsets are not computed in int.
    const std::size_t pitch = std::size_t(texture.rowPitch());
    data[0] = data[1] = data[2] = data[3] = nullptr;
    stride[0] = stride[1] = stride[2] = stride[3] = 0;
    if (texture.format() == gpu::Format::NV12) {
        data[0] = texture.plane(int(slice), 0) + std::size_t(rect.y()) * pitch + std::size_t(rect.x());
        // NV12 chroma has one two-byte pair per 2x2 block of pixels. An origin of 5,3 gives chroma
        // row 1, byte 4, the same pair as for 4,2, so an odd origin takes its colour from the
        // block it falls in.
        data[1] = texture.plane(int(slice), 1) + std::size_t(rect.y() / 2) * pitch + std::size_t(rect.x() / 2) * 2;
        stride[0] = stride[1] = int(pitch);
    } else {
        data[0] = texture.plane(int(slice), 0) + std::size_t(rect.y()) * pitch + std::size_t(rect.x()) * 4;
        stride[0] = int(pitch);
    }
}

} // namespace

struct DxVideoProcessor::Impl {
    std::shared_ptr<DxDevice> device;
    std::list<Converter> converters; // most recently used first; touched only under the context mutex

    ~Impl()
    {
        // Runs without the context mutex, so no blit may still be in progress when the processor
        // is destroyed.
        for (Converter &c : converters)
            sws_freeContext(c.sws);
    }

    SwsContext *converterFor(const ConverterKey &key, QString *error)
    {
        for (auto it = converters.begin(); it != converters.end(); ++it) {
            if (it->key == key) {
                // splice relinks the node without copying it, so the iterator still points at the
                // same converter for the return below.
                converters.splice(converters.begin(), converters, it);
                return it->sws;
            }
        }
        // Bicubic, as the ffmpeg command line scales by default, so our
        // conversions and the tools' agree.
        SwsContext *sws = sws_getContext(key.inW, key.inH, AVPixelFormat(key.inFormat), key.outW, key.outH,
                                         AVPixelFormat(key.outFormat), SWS_BICUBIC, nullptr, nullptr, nullptr);
        // A failure is not cached: the next blit with the same key tries again.
        if (!sws) {
            const QString text = QStringLiteral("CreateVideoProcessor %1x%2 -> %3x%4 failed: no converter between formats %5 and %6")
                                     .arg(key.inW).arg(key.inH).arg(key.outW).arg(key.outH)
                                     .arg(key.inFormat).arg(key.outFormat);
            qCWarning(lcRecordingDxVp).noquote() << text;
            setError(error, text);
            return nullptr;
        }
        const int matrix = key.bt601 ? SWS_CS_ITU601 : SWS_CS_ITU709;
        const int *coefficients = sws_getCoefficients(matrix);
        const bool inYuv = key.inFormat == AV_PIX_FMT_NV12;
        const bool outYuv = key.outFormat == AV_PIX_FMT_NV12;
        // 1 means full range, 0 limited. RGB is full on either side, and fullRange matters only
        // for NV12 input.
        const int srcRange = inYuv ? (key.fullRange ? 1 : 0) : 1;
        const int dstRange = outYuv ? 0 : 1;
        // Both sides get the same coefficients, so NV12 to NV12 never changes matrix. Brightness 0
        // and 1 << 16 for contrast and saturation (1.0 in 16.16 fixed point) leave the picture
        // unadjusted.
        sws_setColorspaceDetails(sws, coefficients, srcRange, coefficients, dstRange, 0, 1 << 16, 1 << 16);
        qCDebug(lcRecordingDxVp) << "video processor created for" << key.inW << "x" << key.inH << "->" << key.outW
                                 << "x" << key.outH;
        // Added at the front before trimming, so the eviction below takes the back entry and never
        // the context about to be returned. A ninth key drops the one unused for longest.
        converters.push_front(Converter{key, sws});
        while (converters.size() > kMaxConverters) {
            sws_freeContext(converters.back().sws);
            converters.pop_back();
        }
        return sws;
    }
};

DxVideoProcessor::DxVideoProcessor(std::shared_ptr<DxDevice> device) : m_d(std::make_unique<Impl>())
{
    m_d->device = std::move(device);
}

DxVideoProcessor::~DxVideoProcessor() = default;

int DxVideoProcessor::converterCount() const
{
    if (!m_d->device)
        return 0;
    // The mutex is not recursive, so a caller already holding it must not ask for the count.
    std::lock_guard<std::mutex> lock(m_d->device->contextMutex());
    return int(m_d->converters.size());
}

bool DxVideoProcessor::blit(gpu::Texture *input, unsigned inputSlice, bool inYuv, const QRect &inputRect,
                            gpu::Texture *output, unsigned outputSlice, bool outYuv, const QRect &outputRect,
                            QString *error, bool bt601, bool fullRange)
{
    if (!m_d->device) {
        setError(error, QStringLiteral("video processor has no device"));
        return false;
    }
    if (!input || !output) {
        setError(error, QStringLiteral("blit needs an input and an output texture"));
        return false;
    }
    if (inputSlice >= unsigned(input->arraySize()) || outputSlice >= unsigned(output->arraySize())) {
        setError(error, QStringLiteral("slice out of range (in %1 of %2, out %3 of %4)")
                            .arg(inputSlice).arg(input->arraySize()).arg(outputSlice).arg(output->arraySize()));
        return false;
    }
    const auto inFormat = std::uint32_t(input->format());
    const auto outFormat = std::uint32_t(output->format());
    // The flags are a cross-check on the caller. The pixel formats handed to the converter come
    // from the textures.
    if (inYuv != gpu::isYuvFormat(inFormat) || outYuv != gpu::isYuvFormat(outFormat)) {
        setError(error, QStringLiteral("inYuv/outYuv (%1/%2) disagree with the texture formats (%3/%4)")
                            .arg(inYuv ? 1 : 0).arg(outYuv ? 1 : 0).arg(inFormat).arg(outFormat));
        return false;
    }
    QRect src, dst;
    if (!resolveRect("source", inputRect, *input, &src, error)
        || !resolveRect("destination", outputRect, *output, &dst, error))
        return false;
    // Two slices of one texture are fine. Within one slice even rectangles that do not overlap are
    // refused.
    if (input == output && inputSlice == outputSlice) {
        setError(error, QStringLiteral("blit cannot read and write the same sub-resource"));
        return false;
    }

    std::lock_guard<std::mutex> lock(m_d->device->contextMutex());

    // What the device's video processing accepts (its capabilities, which a
    // developer switch can narrow).
    gpu::Device *device = m_d->device->device();
    // A missing gpu device counts as no support, so it is reported as an unsupported input format.
    const std::uint32_t inSupport = device ? device->formatSupport(input->format()) : 0;
    const std::uint32_t outSupport = device ? device->formatSupport(output->format()) : 0;
    if (!(inSupport & gpu::SupportVideoProcessorInput)) {
        const QString text = QStringLiteral("CreateVideoProcessorInputView failed: unsupported%1")
                                 .arg(QStringLiteral(" (format %1 is not supported as video-processor %2)")
                                          .arg(inFormat).arg(QLatin1String("input")));
        qCWarning(lcRecordingDxVp).noquote() << text;
        setError(error, text);
        return false;
    }
    if (!(outSupport & gpu::SupportVideoProcessorOutput)) {
        const QString text = QStringLiteral("CreateVideoProcessorOutputView failed: unsupported%1")
                                 .arg(QStringLiteral(" (format %1 is not supported as video-processor %2)")
                                          .arg(outFormat).arg(QLatin1String("output")));
        qCWarning(lcRecordingDxVp).noquote() << text;
        setError(error, text);
        return false;
    }

    // Built from the resolved rectangles, so an empty rectangle and one spelling out the whole
    // texture share a converter. Masking fullRange with inYuv keeps BGRA input from getting a
    // second, identical converter.
    const ConverterKey key{src.width(), src.height(), pixelFormat(input->format()),
                           dst.width(), dst.height(), pixelFormat(output->format()),
                           bt601, inYuv && fullRange};
    SwsContext *sws = m_d->converterFor(key, error);
    if (!sws)
        return false;

    std::uint8_t *srcData[4], *dstData[4];
    int srcStride[4], dstStride[4];
    planesAt(*input, inputSlice, src, srcData, srcStride);
    planesAt(*output, outputSlice, dst, dstData, dstStride);
    // The source goes in as one slice from row 0, because the pointers already start at the
    // rectangle's origin. The strides remain the full texture pitch, which steps over the pixels
    // beside the rectangle.
    const int rows = sws_scale(sws, srcData, srcStride, 0, src.height(), dstData, dstStride);
    if (rows <= 0) {
        const QString text = QStringLiteral("VideoProcessorBlt %1x%2 -> %3x%4 failed: %5")
                                 .arg(src.width()).arg(src.height()).arg(dst.width()).arg(dst.height())
                                 .arg(QStringLiteral("the converter wrote no rows (%1)").arg(rows));
        qCWarning(lcRecordingDxVp).noquote() << text;
        setError(error, text);
        return false;
    }
    return true;
}

} // namespace velmarinth::recording::dx
