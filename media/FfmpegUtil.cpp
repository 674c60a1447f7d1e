/*
 * Wraps FFmpeg's C calls so that callers get Qt strings, plain flags or null pointers, with failed
 * allocations and device creation already logged. The only state kept between calls is the flag
 * that limits initialisation to one run. Pointers handed out belong to the caller, who releases
 * them with FFmpeg's matching functions.
 */
#include "media/FfmpegUtil.h"

#include <QLoggingCategory>

#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

Q_LOGGING_CATEGORY(lcMediaFfmpeg, "velmarinth.media.ffmpeg")

namespace velmarinth::media {

void initFfmpegOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        avformat_network_init();
        qCInfo(lcMediaFfmpeg).noquote() << "FFmpeg initialised:" << "libavcodec" << avcodec_version() << "libavformat"
                                        << avformat_version() << "libavutil" << avutil_version();
    });
}

QString avErrorString(int error)
{
    // An unknown code still gets a generic text from av_strerror, so its result needs no check; a
    // longer message is cut to fit.
    char text[64] = {};
    av_strerror(error, text, sizeof text);
    return QString::fromUtf8(text);
}

QString pixelFormatName(int format)
{
    const char *name = av_get_pix_fmt_name(AVPixelFormat(format));
    return name ? QString::fromLatin1(name) : QStringLiteral("unknown");
}

bool isHwPixelFormat(int format)
{
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(format));
    return desc && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL);
}

AVFrame *allocFrame()
{
    AVFrame *frame = av_frame_alloc();
    if (!frame)
        qCWarning(lcMediaFfmpeg) << "av_frame_alloc() failed";
    return frame;
}

AVPacket *allocPacket()
{
    AVPacket *packet = av_packet_alloc();
    if (!packet)
        qCWarning(lcMediaFfmpeg) << "av_packet_alloc() failed";
    return packet;
}

int sendPacketDraining(AVCodecContext *context, const AVPacket *packet, const std::function<void()> &drain)
{
    int ret = avcodec_send_packet(context, packet);
    // Two retries make at most three sends and two drains. Errors other than AVERROR(EAGAIN) leave
    // the loop at once, and the last result may still be AVERROR(EAGAIN) if draining freed
    // nothing.
    for (int attempt = 0; ret == AVERROR(EAGAIN) && attempt < 2; ++attempt) {
        drain();
        ret = avcodec_send_packet(context, packet);
    }
    return ret;
}

AVBufferRef *createHwDeviceContext(AVHWDeviceType type)
{
    AVBufferRef *context = nullptr;
    // Null for a type FFmpeg does not know, hence the fallback in both log lines.
    const char *name = av_hwdevice_get_type_name(type);
    const int ret = av_hwdevice_ctx_create(&context, type, nullptr, nullptr, 0);
    if (ret < 0) {
        qCWarning(lcMediaFfmpeg).noquote() << "Failed to create HW device context for" << (name ? name : "?") << ":"
                                           << avErrorString(ret);
        return nullptr;
    }
    qCInfo(lcMediaFfmpeg).noquote() << "Created HW device context:" << (name ? name : "?");
    return context;
}

} // namespace velmarinth::media
