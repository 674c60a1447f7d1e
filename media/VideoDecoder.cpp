/*
 * Turns H.264 access units into mirror frames, one unit per decode() call, and emits each finished
 * picture as mirrorFrameReady. The first unit opens a codec, hardware first and then software, and
 * any later unit does the same once the codec was closed. receiveFrames() drains the codec into
 * handleFrame(), which sends a picture down one of three routes: a pooled texture, the decoded
 * planes kept as they are, or a full RGB32 image. Codec state is guarded by m_mutex, which the
 * public entry points take before calling the private helpers, while the sizes the views draw at
 * have a mutex of their own.
 */
#include "media/VideoDecoder.h"

#include "media/DecodedPicture.h"
#include "media/FfmpegUtil.h"
#include "recording/dx/DxDevice.h"
#include "recording/dx/DxVideoProcessor.h"

#include <QLoggingCategory>
#include <QMetaType>

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

Q_LOGGING_CATEGORY(lcMediaVideoDec, "velmarinth.media.videodec")

namespace velmarinth::media {

using recording::dx::DxDevice;
using recording::dx::DxVideoProcessor;

namespace {

// Timing totals are logged and reset once per this many converted pictures, so each average covers
// only the latest batch.
constexpr std::uint64_t kStatsEvery = 300;

// An unset variable, an empty one or an unknown word all give false, so only an explicit "0",
// "off", "no" or "false" disables a feature that is on by default.
bool switchedOff(const char *variable)
{
    if (!qEnvironmentVariableIsSet(variable))
        return false;
    const QString value = qEnvironmentVariable(variable).trimmed().toLower();
    return value == QLatin1String("0") || value == QLatin1String("off") || value == QLatin1String("no")
        || value == QLatin1String("false");
}

// The counterpart for features that are off by default: an unset variable reads as an empty
// string, matches nothing and gives false.
bool switchedOn(const char *variable)
{
    const QString value = qEnvironmentVariable(variable).trimmed().toLower();
    return value == QLatin1String("1") || value == QLatin1String("on") || value == QLatin1String("yes")
        || value == QLatin1String("true");
}

const char *hwTypeName(int type)
{
    // libavutil returns null for a type it has no name for, such as 0, the value m_hwDeviceType
    // has while no hardware decoder is open.
    const char *name = av_hwdevice_get_type_name(AVHWDeviceType(type));
    return name ? name : "none";
}

// The colour conversion a frame asks for: its own matrix tag, else BT.601
// below 720 visible lines and BT.709 from there; full range when tagged so.
struct ColourChoice {
    bool bt601 = false;
    bool fullRange = false;
};

// Both the RGB32 and the texture conversion take their matrix from here, so a stream keeps its
// colours when it changes route.
ColourChoice chooseColour(const AVFrame *frame, int visibleHeight)
{
    ColourChoice c;
    switch (frame->colorspace) {
    case AVCOL_SPC_BT709:
        c.bt601 = false;
        break;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_SMPTE240M:
        c.bt601 = true;
        break;
    default:
        // Untagged frames and tags not listed above are judged by height: 640x480 gets BT.601,
        // while 1280x720 is not below 720 and gets BT.709.
        c.bt601 = visibleHeight < 720;
        break;
    }
    // The YUVJ formats mean full range by definition, so they count even when the range tag was
    // left unset.
    c.fullRange = frame->color_range == AVCOL_RANGE_JPEG || frame->format == AV_PIX_FMT_YUVJ420P
        || frame->format == AV_PIX_FMT_YUVJ422P || frame->format == AV_PIX_FMT_YUVJ444P;
    return c;
}

// Planar 8-bit 4:2:0 pictures are what the texture route can take (the
// video processor reads NV12, the layout of a hardware decoder's surface).
bool isTextureRouteFormat(int format)
{
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

// The get_format callback libavcodec calls with the formats it can deliver, in a list ended by
// AV_PIX_FMT_NONE. The wanted format comes through context->opaque, which must point at an int
// that lives as long as the context; without it -1 equals AV_PIX_FMT_NONE and matches no entry.
AVPixelFormat pickHwFormat(AVCodecContext *context, const AVPixelFormat *formats)
{
    const int wanted = context->opaque ? *static_cast<const int *>(context->opaque) : -1;
    for (const AVPixelFormat *f = formats; *f != AV_PIX_FMT_NONE; ++f)
        if (*f == wanted)
            return *f;
    qCWarning(lcMediaVideoDec) << "HW pixel format not available, falling back to SW";
    // Taking the first offer keeps decoding going; handleFrame() then notices that the frames do
    // not have the hardware format and asks for a software decoder.
    return formats[0];
}

// Shared by all decoders in the process and not reset, so the log of early sends stops after ten
// in total, not ten per decoder. Atomic because each decoder holds only its own mutex.
std::atomic<int> g_sendsBeforeFirstFrame {0};

} // namespace

// Everything the texture route needs, present only while a software decoder uses it. Members are
// destroyed in reverse order, so the device, declared first, is released after the objects made
// with it.
struct VideoDecoder::TexturePath {
    std::shared_ptr<DxDevice> device;
    std::unique_ptr<DxVideoProcessor> videoProcessor;
    std::unique_ptr<MirrorFramePool> framePool;
    // The decoded picture in NV12, as a hardware decoder's output surface
    // would hold it; input of the video processor.
    gpu::TexturePtr surface;
    // One flag for every kind of failure: after the first warning this path stays quiet until a
    // new TexturePath is made.
    bool warned = false;
    std::uint64_t framesConverted = 0;
};

VideoDecoder::VideoDecoder(QObject *parent) : QObject(parent)
{
    initFfmpegOnce();
    m_packet = allocPacket();
    // Registered by name so that frames can travel through queued connections to a receiver on
    // another thread.
    qRegisterMetaType<MirrorFramePtr>("velmarinth::media::MirrorFramePtr");
    m_textureRoute = switchedOn("VELMARINTH_MIRROR_TEXTURES");
    // Held by shared pointer because the pictures kept in handleFrame() are given the same
    // converter, to make their RGB32 on demand.
    m_converter = std::make_shared<PictureConverter>();
}

VideoDecoder::~VideoDecoder()
{
    {
        // Taking the lock waits for a decode() still running on another thread before the codec is
        // freed.
        QMutexLocker lock(&m_mutex);
        closeDecoder();
    }
    av_packet_free(&m_packet);
}

// Takes effect the next time openSoftware() runs; a decoder that is already open keeps its route.
// Turning it on does not undo dropTexturePath().
void VideoDecoder::setTextureRoute(bool on)
{
    QMutexLocker lock(&m_mutex);
    m_textureRoute = on;
}

bool VideoDecoder::textureRoute() const
{
    QMutexLocker lock(&m_mutex);
    return m_textureRoute;
}

QString VideoDecoder::activePath() const
{
    QMutexLocker lock(&m_mutex);
    if (!m_codec)
        return QStringLiteral("closed");
    if (m_hwActive)
        return QString::fromLatin1(hwTypeName(m_hwDeviceType));
    return m_texturePath ? QStringLiteral("software (texture route)") : QStringLiteral("software");
}

// True when this unit led to at least one emitted frame. False need not be an error, since the
// codec may want more units before it can output a picture.
bool VideoDecoder::decode(const QByteArray &accessUnit)
{
    QMutexLocker lock(&m_mutex);
    return decodeBytes(accessUnit);
}

void VideoDecoder::reset()
{
    QMutexLocker lock(&m_mutex);
    closeDecoder();
}

// Call with m_mutex held. It leaves m_codec null, which is the closed state that makes the next
// unit open a decoder. m_softwareOnly and m_textureRouteDisabled are deliberately not among the
// fields cleared, so what was learnt about hardware or the texture route outlasts a reset().
void VideoDecoder::closeDecoder()
{
    m_texturePath.reset();
    avcodec_free_context(&m_codec);
    m_conversionFailures = 0;
    m_hwActive = false;
    m_hwPixelFormat = -1;
    m_hwDeviceType = 0;
    m_reopenRequested = false;
    m_notAcceleratedWarned = false;
}

bool VideoDecoder::decodeBytes(const QByteArray &accessUnit)
{
    // An empty packet would tell libavcodec that the stream has ended; every
    // unit after it would be refused until the decoder is reset.
    if (!m_packet || accessUnit.isEmpty())
        return false;
    if (!m_codec) {
        bool ok;
        if (m_softwareOnly) {
            ok = openSoftware();
        } else {
            ok = openHardware();
            if (!ok) {
                qCInfo(lcMediaVideoDec) << "Hardware acceleration unavailable, using software decoder";
                ok = openSoftware();
            }
        }
        if (!ok)
            return false;
    }

    // The packet borrows the caller's bytes without owning them, so its pointer and size are
    // cleared on every way out below; otherwise m_packet would point at memory the caller may free
    // after the call.
    m_packet->data = reinterpret_cast<std::uint8_t *>(const_cast<char *>(accessUnit.constData()));
    m_packet->size = int(accessUnit.size());

    AVFrame *frame = allocFrame();
    if (!frame) {
        m_packet->data = nullptr;
        m_packet->size = 0;
        return false;
    }

    // Gathers results from both the draining callback and the final receive, since either may
    // deliver frames for this call.
    bool emitted = false;
    // A decoder that still holds output refuses new input with EAGAIN: its
    // frames are taken first and the unit is handed over again.
    const int ret = sendPacketDraining(m_codec, m_packet, [&] { emitted |= receiveFrames(frame); });
    m_packet->data = nullptr;
    m_packet->size = 0;

    if (ret < 0 && ret != AVERROR_EOF) {
        if (m_framesDecoded.load() == 0)
            qCWarning(lcMediaVideoDec).noquote() << "avcodec_send_packet failed:" << avErrorString(ret)
                                                 << "pkt_size=" << accessUnit.size();
        av_frame_free(&frame);
        // Frames taken while draining have already been emitted, so a failed send can still report
        // true.
        return emitted;
    }
    if (m_framesDecoded.load() == 0 && !accessUnit.isEmpty()) {
        const int sends = ++g_sendsBeforeFirstFrame;
        if (sends <= 10)
            qCInfo(lcMediaVideoDec).noquote().nospace()
                << "send_packet #" << sends << ": ret=" << ret << " pkt_size=" << accessUnit.size();
    }

    emitted |= receiveFrames(frame);

    // The switch to software waits until here because receiveFrames() is still looping over
    // m_codec when handleFrame() asks for it. The next unit then finds no codec and, with
    // m_softwareOnly set, goes straight to openSoftware().
    if (m_reopenRequested)
        closeDecoder();
    av_frame_free(&frame);
    return emitted;
}

// Takes out every picture the codec has ready. EAGAIN is the normal end, meaning that more input
// is needed; the one AVFrame is reused and unreferenced after each round.
bool VideoDecoder::receiveFrames(AVFrame *frame)
{
    bool emitted = false;
    while (m_codec) {
        const int ret = avcodec_receive_frame(m_codec, frame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            break;
        if (ret < 0) {
            qCWarning(lcMediaVideoDec).noquote() << "avcodec_receive_frame failed:" << avErrorString(ret);
            break;
        }
        if (handleFrame(frame)) {
            // Counted after handleFrame(), so that the first-frame messages in there still see
            // zero. Pictures that could not be delivered are not counted.
            m_framesDecoded.fetch_add(1);
            emitted = true;
        }
        av_frame_unref(frame);
    }
    return emitted;
}

// Tries the D3D11 route unless it is switched off by environment, then DXVA2. On false m_codec is
// untouched and decodeBytes() goes on to openSoftware().
bool VideoDecoder::openHardware()
{
    const AVCodec *codec = nullptr;
    if (!switchedOff("VELMARINTH_MIRROR_DX")) {
        codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (codec && openD3D11va(codec))
            return true;
        qCInfo(lcMediaVideoDec) << "D3D11VA path unavailable, trying DXVA2";
    }

    m_hwDeviceType = AV_HWDEVICE_TYPE_DXVA2;
    codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        qCWarning(lcMediaVideoDec) << "H.264 decoder not found";
        return false;
    }
    // Looks for the surface format the codec produces with DXVA2 through a device context, the
    // only method that fits the hw_device_ctx set below. The list ends with a null config; a codec
    // without such an entry leaves -1.
    int wanted = -1;
    for (int i = 0;; ++i) {
        const AVCodecHWConfig *config = avcodec_get_hw_config(codec, i);
        if (!config)
            break;
        if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->device_type == AV_HWDEVICE_TYPE_DXVA2) {
            wanted = config->pix_fmt;
            break;
        }
    }
    if (wanted < 0) {
        qCInfo(lcMediaVideoDec).noquote() << "No HW config found for" << hwTypeName(AV_HWDEVICE_TYPE_DXVA2);
        return false;
    }

    AVBufferRef *device = createHwDeviceContext(AV_HWDEVICE_TYPE_DXVA2);
    if (!device)
        return false;
    AVCodecContext *context = avcodec_alloc_context3(codec);
    if (!context) {
        av_buffer_unref(&device);
        return false;
    }
    // The context gets a reference of its own and the local one is dropped at once, so freeing the
    // context on any later path also lets go of the device.
    context->hw_device_ctx = av_buffer_ref(device);
    av_buffer_unref(&device);
    // Kept in a member and not a local, because libavcodec may call pickHwFormat() again long
    // after this function returned, for instance when the stream changes its size.
    m_wantedHwFormat = wanted;
    context->opaque = &m_wantedHwFormat;
    context->get_format = pickHwFormat;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->flags2 |= AV_CODEC_FLAG2_FAST;
    // libavcodec refuses pictures with more pixels than this, which bounds the memory a stream can
    // ask for through its headers.
    context->max_pixels = kMaxPicturePixels;
    context->thread_count = 1;
    const int ret = avcodec_open2(context, codec, nullptr);
    if (ret < 0) {
        qCWarning(lcMediaVideoDec).noquote() << "Failed to open HW decoder:" << avErrorString(ret);
        avcodec_free_context(&context);
        return false;
    }
    // The old context is replaced only once the new one has opened; freeing a null context does
    // nothing.
    avcodec_free_context(&m_codec);
    m_codec = context;
    m_hwActive = true;
    m_hwPixelFormat = wanted;
    qCInfo(lcMediaVideoDec).noquote() << "HW-accelerated H.264 decoder opened:" << hwTypeName(m_hwDeviceType)
                                      << "pix_fmt=" << pixelFormatName(wanted);
    return true;
}

bool VideoDecoder::openD3D11va(const AVCodec *codec)
{
    Q_UNUSED(codec);
    QString error;
    const std::shared_ptr<DxDevice> device = DxDevice::acquireShared(&error);
    if (!device) {
        qCInfo(lcMediaVideoDec).noquote() << "no D3D11 device for the mirroring decoder:" << error;
        return false;
    }
    // The video device of this platform converts, scales and encodes but
    // does not decode: it reports no H.264 decoding and has no libav hardware
    // device context, so the decoder always continues with the next path
    // here. The software decoder's texture route puts its frames into the
    // same pooled textures this path would.
    if (!device->caps().d3d11vaH264 || !device->hwDeviceContext()) {
        qCInfo(lcMediaVideoDec).noquote() << "no D3D11VA H.264 decoding on" << device->adapterName();
        return false;
    }
    qCInfo(lcMediaVideoDec) << "libavcodec has no D3D11VA config for H.264";
    return false;
}

bool VideoDecoder::openSoftware()
{
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        qCCritical(lcMediaVideoDec) << "H.264 decoder not found in FFmpeg build";
        return false;
    }
    AVCodecContext *context = avcodec_alloc_context3(codec);
    if (!context) {
        qCCritical(lcMediaVideoDec) << "Failed to allocate codec context";
        return false;
    }
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->flags2 |= AV_CODEC_FLAG2_FAST;
    context->max_pixels = kMaxPicturePixels;
    // With the low-delay flag libavcodec does not use frame threading, which would hold pictures
    // back, so the second thread can only help within one picture.
    context->thread_count = 2;
    const int ret = avcodec_open2(context, codec, nullptr);
    if (ret < 0) {
        qCCritical(lcMediaVideoDec).noquote() << "Failed to open SW decoder:" << avErrorString(ret);
        avcodec_free_context(&context);
        return false;
    }
    avcodec_free_context(&m_codec);
    m_codec = context;
    // Also clears the device type that a failed openHardware() left at DXVA2, so that the state
    // describes the decoder really in use.
    m_hwActive = false;
    m_hwDeviceType = 0;
    m_hwPixelFormat = -1;
    qCInfo(lcMediaVideoDec) << "Software H.264 decoder opened";
    if (m_textureRoute && !m_textureRouteDisabled)
        openTexturePath();
    return true;
}

// Optional by design: without a device m_texturePath stays null, the software decoder stays open
// and handleFrame() uses the memory routes.
void VideoDecoder::openTexturePath()
{
    QString error;
    std::shared_ptr<DxDevice> device = DxDevice::acquireShared(&error);
    if (!device) {
        qCInfo(lcMediaVideoDec).noquote() << "texture route unavailable:" << error << "- frames stay in memory";
        return;
    }
    auto path = std::make_unique<TexturePath>();
    path->device = device;
    path->videoProcessor = std::make_unique<DxVideoProcessor>(device);
    path->framePool = std::make_unique<MirrorFramePool>(device, kPoolFrames);
    m_texturePath = std::move(path);
    // Timing starts afresh with each path, so that averages do not mix with those of an earlier
    // one.
    m_blitSumMs = m_blitMaxMs = 0;
    m_blitCount = m_readbackCount = 0;
    qCInfo(lcMediaVideoDec).noquote() << "Software frames take the texture route on" << device->adapterName()
                                      << "\u2014 frames converted by the video processor into shared textures";
}

// Stores the sizes for which handleFrame() prepares images in advance. Empty sizes, enlargements,
// duplicates and anything past kMaxDrawnSizes are dropped: for a 1920x1080 frame, 960x540 twice
// and 2560x1440 leave a single 960x540.
void VideoDecoder::setDrawnSizes(const QSize &frameSize, const QList<QSize> &sizes)
{
    QList<QSize> kept;
    for (const QSize &size : sizes)
        if (!size.isEmpty() && size.width() <= frameSize.width() && size.height() <= frameSize.height()
            && !kept.contains(size) && kept.size() < kMaxDrawnSizes)
            kept.append(size);
    // A separate mutex lets a view update its sizes without waiting for a decode in progress,
    // which holds m_mutex throughout.
    QMutexLocker lock(&m_drawnMutex);
    m_drawnFor = kept.isEmpty() ? QSize() : frameSize;
    m_drawnSizes = kept;
}

QList<QSize> VideoDecoder::drawnSizes(const QSize &frameSize) const
{
    QMutexLocker lock(&m_drawnMutex);
    // The sizes were checked against one frame size only, so after a resolution change none are
    // used until setDrawnSizes() is called for the new size.
    return frameSize == m_drawnFor ? m_drawnSizes : QList<QSize>();
}

// Gives the route up for the life of this decoder object: the flag stops openSoftware() from
// building the path again after a reset.
void VideoDecoder::dropTexturePath()
{
    m_texturePath.reset();
    m_textureRouteDisabled = true;
}

// Delivers one decoded picture by the first route that suits it, and returns true only if a frame
// was emitted. Signals go out with m_mutex held, so a directly connected slot runs inside
// decode().
bool VideoDecoder::handleFrame(AVFrame *frame)
{
    // The hardware decoder handed out ordinary frames, so it brings no gain. This picture is still
    // delivered below; only the units after it go to the new decoder.
    if (m_hwActive && m_hwPixelFormat != -1 && frame->format != m_hwPixelFormat && !m_notAcceleratedWarned) {
        m_notAcceleratedWarned = true;
        qCWarning(lcMediaVideoDec).noquote().nospace()
            << "the stream is not accelerated by " << hwTypeName(m_hwDeviceType) << " (got "
            << pixelFormatName(frame->format) << " frames) \u2014 switching to the software decoder for this session";
        m_hwActive = false;
        m_reopenRequested = true;
        m_softwareOnly = true;
    }

    // Other layouts, such as 4:2:2, skip this block and take a memory route even while the texture
    // path is open.
    if (m_texturePath && isTextureRouteFormat(frame->format)) {
        MirrorFramePtr out = frameToTexture(frame);
        if (out) {
            // Only consecutive failures count, so one success restarts the count and scattered
            // misses do not end the route.
            m_conversionFailures = 0;
            // In eager mode the pixels are requested here, on the decoding thread, instead of when
            // a reader first wants them.
            if (m_eagerPixels) {
                if (out->image().isNull())
                    return false;
                ++m_readbackCount;
            }
            if (++m_texturePath->framesConverted == 1)
                qCInfo(lcMediaVideoDec).noquote().nospace()
                    << "*** FIRST FRAME DECODED *** " << out->size().width() << "x" << out->size().height()
                    << " as a shared texture \u00b7 eager pixels: " << (m_eagerPixels ? "true" : "false");
            emit mirrorFrameReady(out);
            return true;
        }
        if (++m_conversionFailures >= kMaxConversionFailures) {
            qCWarning(lcMediaVideoDec) << "Texture path: 30 consecutive conversion failures \u2014 frames stay in "
                                          "memory from now on";
            dropTexturePath();
            m_conversionFailures = 0;
        }
        // A failed conversion drops this picture; it does not fall through to the memory routes,
        // which take over only after the path is gone.
        return false;
    }

    // A software picture stays as libavcodec made it: whoever wants pixels
    // converts it, once, at the size they need (the live view straight to
    // the size it draws at). Nobody pays for a full-size RGB32 copy of every
    // frame that nothing reads.
    if (DecodedPicture::canKeep(frame->format)) {
        const ColourChoice colour = chooseColour(frame, frame->height);
        if (auto picture = DecodedPicture::keep(frame, {colour.bt601, colour.fullRange}, m_converter)) {
            if (m_framesDecoded.load() == 0)
                qCInfo(lcMediaVideoDec).noquote().nospace()
                    << "*** FIRST FRAME DECODED *** " << frame->width << "x" << frame->height << " "
                    << pixelFormatName(frame->format) << " kept as decoded; RGB32 made on demand";
            const MirrorFramePtr out = MirrorFrame::fromPicture(QSize(frame->width, frame->height), std::move(picture));
            // Made here, where the picture was just decoded, for the views
            // that will draw it.
            for (const QSize &size : drawnSizes(out->size()))
                out->imageAt(size);
            emit mirrorFrameReady(out);
            return true;
        }
    }

    // Last resort, for hardware surfaces and other formats that cannot be kept as decoded: a
    // full-size RGB32 image is made right away.
    const QImage image = frameToImage(frame);
    if (image.isNull())
        return false;
    if (m_framesDecoded.load() == 0)
        qCInfo(lcMediaVideoDec).noquote().nospace()
            << "*** FIRST FRAME DECODED *** " << image.width() << "x" << image.height() << " format: " << image.format()
            << " hw: " << (m_hwActive ? "yes" : "no");
    emit mirrorFrameReady(MirrorFrame::fromImage(image));
    return true;
}

// Interleaves the planes into an NV12 surface, then has the video processor convert that into a
// pooled texture. Null means that this picture is lost, and handleFrame() counts it as a failure.
MirrorFramePtr VideoDecoder::frameToTexture(const AVFrame *frame)
{
    TexturePath &path = *m_texturePath;
    const int width = frame->width;
    const int height = frame->height;
    // Below 2 pixels the even size computed next would be 0; all three planes are needed for the
    // copy.
    if (width < 2 || height < 2 || !frame->data[0] || !frame->data[1] || !frame->data[2])
        return nullptr;
    // Output is rounded down to even, the surface further down is rounded up. A 1279x719 picture
    // gives a 1278x718 texture from a 1280x720 surface with 640x360 chroma pairs.
    const int w = width & ~1;
    const int h = height & ~1;

    const auto warnOnce = [&path](const QString &text) {
        if (!path.warned) {
            qCWarning(lcMediaVideoDec).noquote() << text;
            path.warned = true;
        }
    };

    QString error;
    MirrorFramePtr out = path.framePool->acquire(w, h, &error);
    if (!out) {
        warnOnce(QStringLiteral("Texture path: no free frame: ") + error);
        return nullptr;
    }
    const ColourChoice colour = chooseColour(frame, height);

    // The measured time covers the plane copy and the wait for the texture lock as well as the
    // blit itself.
    QElapsedTimer timer;
    timer.start();

    // Copy the picture into the NV12 surface (even-sized; the rows and
    // columns past an odd edge are never read).
    const int surfaceWidth = (width + 1) & ~1;
    const int surfaceHeight = (height + 1) & ~1;
    // The surface is reused from picture to picture and made anew only when the stream's size
    // changes.
    if (!path.surface || path.surface->width() != surfaceWidth || path.surface->height() != surfaceHeight) {
        path.surface = path.device->createTexture(surfaceWidth, surfaceHeight, gpu::Format::NV12,
                                                  gpu::BindShaderResource, &error);
        if (!path.surface) {
            warnOnce(QStringLiteral("Texture path: decoder surface: ") + error);
            return nullptr;
        }
    }
    const std::size_t pitch = std::size_t(path.surface->rowPitch());
    std::uint8_t *luma = path.surface->plane(0, 0);
    // Copied row by row because the surface pitch and the decoder's linesize may differ. The
    // signed offset also keeps a negative linesize, used for bottom-up pictures, correct.
    for (int y = 0; y < height; ++y)
        std::memcpy(luma + std::size_t(y) * pitch, frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0],
                    std::size_t(width));
    std::uint8_t *chroma = path.surface->plane(0, 1);
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    for (int y = 0; y < chromaHeight; ++y) {
        const std::uint8_t *u = frame->data[1] + std::ptrdiff_t(y) * frame->linesize[1];
        const std::uint8_t *v = frame->data[2] + std::ptrdiff_t(y) * frame->linesize[2];
        std::uint8_t *uv = chroma + std::size_t(y) * pitch;
        for (int x = 0; x < chromaWidth; ++x) {
            // NV12 holds chroma as U,V byte pairs, so column x lands at bytes 2x and 2x + 1: x = 3
            // fills bytes 6 and 7.
            uv[2 * x] = u[x];
            uv[2 * x + 1] = v[x];
        }
    }

    // Taken only after the slow copy, so the shared texture is locked just for the blit, and with
    // a time limit so that a reader holding it cannot stall decoding.
    MirrorFrame::TextureLock lock = out->lockTexture(kBlitLockWaitMs);
    if (!lock) {
        warnOnce(QStringLiteral("Texture path: a free frame's texture is busy"));
        return nullptr;
    }
    const bool ok = path.videoProcessor->blit(path.surface.get(), 0, true, QRect(0, 0, w, h), out->texture(), 0, false,
                                              QRect(0, 0, w, h), &error, colour.bt601, colour.fullRange);
    // Released before the frame is handed out, so that receivers can lock the texture at once.
    lock.release();
    if (!ok) {
        warnOnce(QStringLiteral("Texture path: NV12 -> BGRA failed: ") + error);
        return nullptr;
    }

    const double ms = timer.nsecsElapsed() / 1e6;
    m_blitSumMs += ms;
    m_blitMaxMs = std::max(m_blitMaxMs, ms);
    if (++m_blitCount % kStatsEvery == 0) {
        qCInfo(lcMediaVideoDec).noquote().nospace()
            << "frame->texture: " << m_blitCount << " frames \u00b7 blit avg "
            << QString::number(m_blitSumMs / double(m_blitCount), 'f', 2) << " ms, max "
            << QString::number(m_blitMaxMs, 'f', 1) << " ms \u00b7 readbacks on this thread " << m_readbackCount
            << (m_eagerPixels ? " (eager)" : " (on demand)") << " \u00b7 software \u00b7 " << w << "x" << h
            << " \u00b7 free slots " << path.framePool->freeCount() << "/" << path.framePool->size();
        m_blitSumMs = m_blitMaxMs = 0;
        m_blitCount = m_readbackCount = 0;
    }
    return out;
}

// Makes a full-size RGB32 image, first bringing a hardware surface into ordinary memory. Null when
// the transfer or the conversion fails.
QImage VideoDecoder::frameToImage(AVFrame *frame)
{
    QElapsedTimer timer;
    timer.start();
    AVFrame *source = frame;
    AVFrame *transferred = nullptr;
    if (isHwPixelFormat(frame->format)) {
        transferred = allocFrame();
        if (!transferred)
            return {};
        const int ret = av_hwframe_transfer_data(transferred, frame, 0);
        if (ret < 0) {
            qCWarning(lcMediaVideoDec).noquote() << "HW frame transfer failed:" << avErrorString(ret);
            av_frame_free(&transferred);
            return {};
        }
        transferred->pts = frame->pts;
        // The transfer moves pixels only. The properties carry the colour tags chooseColour()
        // reads and the crop fields, so they must be copied before the cropping is applied.
        av_frame_copy_props(transferred, frame);
        av_frame_apply_cropping(transferred, AV_FRAME_CROP_UNALIGNED);
        source = transferred;
    }

    const QImage image = convertToRgb32(source);
    // Still null for a picture that was already in memory, and av_frame_free() then does nothing;
    // the caller's frame is not freed here.
    av_frame_free(&transferred);

    const double ms = timer.nsecsElapsed() / 1e6;
    m_cpuSumMs += ms;
    m_cpuMaxMs = std::max(m_cpuMaxMs, ms);
    if (++m_cpuCount % kStatsEvery == 0) {
        qCInfo(lcMediaVideoDec).noquote().nospace()
            << "surface->image: " << m_cpuCount << " frames \u00b7 avg "
            << QString::number(m_cpuSumMs / double(m_cpuCount), 'f', 2) << " ms, max "
            << QString::number(m_cpuMaxMs, 'f', 1) << " ms \u00b7 "
            << (m_hwActive ? hwTypeName(m_hwDeviceType) : "software")
            << (source != frame ? " (transfer + swscale)" : " (swscale)") << " \u00b7 " << image.width() << "x"
            << image.height();
        m_cpuSumMs = m_cpuMaxMs = 0;
        m_cpuCount = 0;
    }
    return image;
}

QImage VideoDecoder::convertToRgb32(const AVFrame *frame)
{
    if (frame->width < 1 || frame->height < 1)
        return {};
    // The same colour choice as the texture route, so both give one picture.
    const ColourChoice colour = chooseColour(frame, frame->height);
    return m_converter->convert(frame, {colour.bt601, colour.fullRange}, QSize(frame->width, frame->height));
}

} // namespace velmarinth::media
