/*
 * Decodes the H.264 stream of a local file and hands it out as BGRA textures at a constant frame
 * rate, whatever the timing in the file. For each output tick readFrame pulls pictures through
 * decodeNext until one lies beyond the tick, then converts the latest picture, copies the previous
 * texture again or reports the end. One decoded picture of look-ahead waits in pending, while
 * current holds the choice for the tick. open has to succeed first and already decodes one
 * picture. When readFrame returns false, an empty errorString means the end and any other text a
 * failure.
 */
#include "recording/dx/DxFrameSource.h"

#include "recording/dx/DxAvError_p.h"
#include "recording/render/LibavFrameSource.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

Q_LOGGING_CATEGORY(lcDxFrameSource, "velmarinth.recording.dx.framesource")

namespace velmarinth::recording::dx {
namespace {

// The 64-bit parameters keep the product from overflowing, and the side limits are checked before
// it is formed.
bool sizeAllowed(qint64 w, qint64 h)
{
    return w >= 1 && h >= 1 && w <= kMaxVideoSide && h <= kMaxVideoSide && w * h <= kMaxVideoPixels;
}

// The duration counts in units of the stream's time base and may be 0 when the file does not give
// one; decodeNext then falls back to the nominal frame duration. The field's name depends on the
// libavutil version.
double frameDurationTicks(const AVFrame *frame)
{
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 43, 100)
    return double(frame->duration);
#else
    return double(frame->pkt_duration);
#endif
}

bool isBt601(const AVFrame *frame)
{
    switch (frame->colorspace) {
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_SMPTE240M: return true;
    // Untagged video is judged by its height: 480 lines count as BT.601, 720 and more as BT.709.
    case AVCOL_SPC_UNSPECIFIED: return frame->height < 720;
    default: return false;
    }
}

} // namespace

struct DxFrameSource::Impl {
    std::shared_ptr<DxDevice> device;
    Options options;
    // release() leaves this text alone, so the reason for a failed open can still be read after
    // everything has been freed.
    QString error;

    AVFormatContext *format = nullptr;
    AVCodecContext *codec = nullptr;
    AVPacket *packet = nullptr;
    // pending is the next picture not yet due, valid only while pendingValid is set. current is
    // the newest picture already due. Each is moved or unreferenced after use so that the decoder
    // gets its buffers back.
    AVFrame *pending = nullptr;
    AVFrame *current = nullptr;
    std::unique_ptr<DxTexturePool> pool;
    SwsContext *sws = nullptr;
    // What the cached scaler was built for. convert compares these with each frame and builds a
    // new scaler when one of them differs.
    int swsWidth = 0, swsHeight = 0, swsFormat = -1;
    bool swsBt601 = false;

    int streamIndex = -1;
    AVRational timeBase{0, 1};
    // The file's start in time base units. It is subtracted from each timestamp, so that times in
    // seconds count from 0.
    qint64 startPts = 0;
    // Nominal seconds per frame, used for pictures without a timestamp or a duration of their own.
    double frameDuration = 1.0 / 30.0;
    QSize sourceSize;
    QSize outputSize;

    bool pendingValid = false;
    // True from the moment a picture moves into current until it is delivered. It decides between
    // converting a picture and repeating the last texture.
    bool currentIsNew = false;
    bool inputEnded = false;
    bool drained = false;
    bool gotAnyFrame = false;
    double pendingTime = 0.0;
    double currentTime = 0.0;
    double lastFrameTime = 0.0;
    double lastFrameDuration = 0.0;
    // Where the last decoded picture stops being shown, in seconds; it is settled once the decoder
    // is drained.
    double streamEnd = 0.0;
    qint64 decodedCount = 0;
    // Counts delivered textures, repeats included. The time of the next tick is derived from it,
    // so it must advance only on success.
    qint64 delivered = 0;
    // Keeps the last converted texture out of the pool as the source for repeats, even after the
    // caller has let go of it.
    std::shared_ptr<DxTexture> lastLease;

    bool fail(const QString &text)
    {
        error = text;
        qCWarning(lcDxFrameSource).noquote() << text;
        return false;
    }

    // Clears only the playback position and the picture references. The open file, the decoder and
    // the scaler stay, which lets open call this before it decodes the first picture.
    void resetState()
    {
        pendingValid = currentIsNew = inputEnded = drained = gotAnyFrame = false;
        pendingTime = currentTime = lastFrameTime = lastFrameDuration = streamEnd = 0.0;
        decodedCount = delivered = 0;
        lastLease.reset();
        if (pending)
            av_frame_unref(pending);
        if (current)
            av_frame_unref(current);
    }

    // Frees everything open may have created and works from any half-open state, since the libav
    // free functions used here accept null and reset the pointers. Those cleared frame pointers
    // are also what resetState checks for.
    void release()
    {
        if (sws)
            sws_freeContext(sws);
        sws = nullptr;
        swsWidth = swsHeight = 0;
        swsFormat = -1;
        av_frame_free(&pending);
        av_frame_free(&current);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        pool.reset();
        streamIndex = -1;
        timeBase = {0, 1};
        startPts = 0;
        sourceSize = outputSize = QSize();
        resetState();
    }

    // Fills the pending frame; false at the end (error empty) or on an error.
    bool decodeNext()
    {
        // A picture nobody has taken yet stays in place, so repeated calls do not skip any.
        if (pendingValid)
            return true;
        if (drained)
            return false;
        av_frame_unref(pending);
        // The end is the last picture's time plus its duration: a picture at 0.9667 s that lasts
        // 0.0333 s puts it at 1.0 s.
        const auto finish = [this] {
            drained = true;
            streamEnd = gotAnyFrame ? lastFrameTime + lastFrameDuration : 0.0;
            return false;
        };
        const auto decodeFailed = [this](int code) {
            return fail(QStringLiteral("decode failed: %1").arg(detail::avErrorText(code)));
        };
        // The decoder is asked for a picture first and fed only when it reports EAGAIN. One packet
        // may yield no picture yet, so receiving and sending alternate until a picture comes out
        // or the stream ends.
        for (;;) {
            int ret = avcodec_receive_frame(codec, pending);
            if (ret == 0)
                break;
            if (ret == AVERROR_EOF)
                return finish();
            if (ret != AVERROR(EAGAIN))
                return decodeFailed(ret);
            if (inputEnded)
                return finish();
            for (;;) {
                ret = av_read_frame(format, packet);
                if (ret == AVERROR_EOF) {
                    inputEnded = true;
                    // A null packet switches the decoder to draining: it gives out the pictures it
                    // still holds back, then AVERROR_EOF. Without it the last pictures of a stream
                    // with reordering would be lost.
                    ret = avcodec_send_packet(codec, nullptr);
                    if (ret < 0 && ret != AVERROR_EOF)
                        return decodeFailed(ret);
                    break;
                }
                if (ret < 0)
                    return decodeFailed(ret);
                // Packets of other streams are dropped here, because discard is only a hint to the
                // demuxer.
                if (packet->stream_index != streamIndex) {
                    av_packet_unref(packet);
                    continue;
                }
                ret = avcodec_send_packet(codec, packet);
                av_packet_unref(packet);
                if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
                    return decodeFailed(ret);
                break;
            }
        }
        qint64 ts = pending->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE)
            ts = pending->pts;
        double time = 0.0;
        // Without a timestamp the position comes from the running count: at 30 fps the fourth
        // picture, with a count of 3, gets 0.1 s.
        if (ts == AV_NOPTS_VALUE)
            time = double(decodedCount) * frameDuration;
        else
            time = timeBase.den == 0 ? 0.0 : double(ts - startPts) * av_q2d(timeBase);
        pendingTime = time;
        lastFrameTime = time;
        ++decodedCount;
        gotAnyFrame = true;
        const double ticks = frameDurationTicks(pending);
        // With a time base of 1/90000, 3000 ticks make 0.0333 s.
        lastFrameDuration = ticks >= 1 && timeBase.den != 0 ? ticks * av_q2d(timeBase) : frameDuration;
        pendingValid = true;
        return true;
    }

    // One scaling and colour pass from the decoded picture into a new lease.
    bool convert(AVFrame *frame, std::shared_ptr<DxTexture> &out)
    {
        if (frame->width < 1 || frame->height < 1 || frame->format == AV_PIX_FMT_NONE)
            return fail(QStringLiteral("decoder produced an empty frame"));
        if (!sizeAllowed(frame->width, frame->height))
            return fail(QStringLiteral("decoder produced a frame too large (%1x%2)").arg(frame->width).arg(frame->height));
        // The decoder normally crops already; a frame that still carries
        // crop fields is cropped here, before the scaler sees it.
        if ((frame->crop_left || frame->crop_top || frame->crop_right || frame->crop_bottom)
            && av_frame_apply_cropping(frame, 0) < 0)
            return fail(QStringLiteral("decoder produced a frame with an invalid crop"));
        // The lease is taken before the scaler runs, as the scaler writes straight into the
        // texture's memory. If a later step fails, the lease goes out of scope and out stays
        // untouched.
        QString poolError;
        std::shared_ptr<DxTexture> lease = pool->acquire(&poolError);
        if (!lease)
            return fail(QStringLiteral("too many frames in flight (%1 of %2 BGRA textures leased): %3")
                            .arg(pool->leasedCount())
                            .arg(pool->capacity())
                            .arg(poolError));
        const bool bt601 = isBt601(frame);
        // Building a scaler is costly, so it is kept while size, pixel format and colour matrix
        // stay the same. All of them can change in the middle of a stream.
        if (!sws || swsWidth != frame->width || swsHeight != frame->height || swsFormat != frame->format
            || swsBt601 != bt601) {
            if (sws)
                sws_freeContext(sws);
            sws = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), outputSize.width(),
                                 outputSize.height(), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
            if (!sws) {
                swsWidth = swsHeight = 0;
                swsFormat = -1;
                const char *name = av_get_pix_fmt_name(AVPixelFormat(frame->format));
                return fail(QStringLiteral("video processor NV12->BGRA failed: no converter for %1x%2 %3")
                                .arg(frame->width)
                                .arg(frame->height)
                                .arg(name ? QString::fromUtf8(name) : QStringLiteral("?")));
            }
            swsWidth = frame->width;
            swsHeight = frame->height;
            swsFormat = frame->format;
            swsBt601 = bt601;
            const int *matrix = sws_getCoefficients(bt601 ? SWS_CS_ITU601 : SWS_CS_ITU709);
            // The 0 after the source matrix means limited-range input, the 1 after the second one
            // full-range output. Brightness stays at 0, and contrast and saturation at 1.0, which
            // is 1 << 16 in 16.16 fixed point.
            sws_setColorspaceDetails(sws, matrix, 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        }
        uint8_t *dst[4] = {lease->texture->plane(0, 0), nullptr, nullptr, nullptr};
        int dstStride[4] = {lease->texture->rowPitch(), 0, 0, 0};
        const int rows = sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
        if (rows <= 0)
            return fail(QStringLiteral("video processor NV12->BGRA failed: sws_scale returned %1").arg(rows));
        out = std::move(lease);
        return true;
    }

    // Unreferences the frame whether or not the conversion worked, so a picture can be delivered
    // just once; a later tick needs lastLease. On success the caller and lastLease share the same
    // texture.
    bool deliver(AVFrame *frame, std::shared_ptr<DxTexture> &out)
    {
        std::shared_ptr<DxTexture> lease;
        const bool ok = convert(frame, lease);
        av_frame_unref(frame);
        if (!ok)
            return false;
        lastLease = lease;
        out = std::move(lease);
        ++delivered;
        return true;
    }
};

DxFrameSource::DxFrameSource(std::shared_ptr<DxDevice> device) : m_d(std::make_unique<Impl>())
{
    m_d->device = std::move(device);
}

DxFrameSource::~DxFrameSource()
{
    close();
}

void DxFrameSource::close()
{
    m_d->release();
}

QString DxFrameSource::errorString() const
{
    return m_d->error;
}

QSize DxFrameSource::sourceSize() const
{
    return m_d->sourceSize;
}

QSize DxFrameSource::outputSize() const
{
    return m_d->outputSize;
}

bool DxFrameSource::open(const QString &path, const Options &options)
{
    close();
    Impl &d = *m_d;
    d.error.clear();
    d.options = options;
    if (!d.device)
        return d.fail(QStringLiteral("DxFrameSource: no Direct3D 11 device"));
    if (!d.device->caps().h264Decode)
        return d.fail(QStringLiteral("DxFrameSource: no H.264 decoder on '%1'").arg(d.device->adapterName()));
    if (options.fps <= 0)
        return d.fail(QStringLiteral("DxFrameSource: fps must be > 0 (got %1)").arg(options.fps));

    // For failures once the file may be open: it records the reason, then frees whatever exists so
    // far.
    const auto failClosed = [&d](const QString &text) {
        d.fail(text);
        d.release();
        return false;
    };
    int ret = path.isEmpty() ? AVERROR(ENOENT) : recording::openLocalMediaFile(&d.format, path);
    if (ret < 0) {
        d.format = nullptr;
        return failClosed(QStringLiteral("cannot open '%1': %2").arg(path, detail::avErrorText(ret)));
    }
    ret = avformat_find_stream_info(d.format, nullptr);
    if (ret < 0)
        return failClosed(QStringLiteral("cannot read stream info of '%1': %2").arg(path, detail::avErrorText(ret)));
    const AVCodec *decoder = nullptr;
    ret = av_find_best_stream(d.format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (ret < 0)
        return failClosed(QStringLiteral("no decodable video stream in '%1': %2").arg(path, detail::avErrorText(ret)));
    if (!decoder)
        return failClosed(QStringLiteral("no decodable video stream in '%1': no decoder").arg(path));
    AVStream *stream = d.format->streams[ret];
    if (stream->codecpar->codec_id != AV_CODEC_ID_H264) {
        const char *name = avcodec_get_name(stream->codecpar->codec_id);
        return failClosed(QStringLiteral("'%1' is %2, not H.264; hardware decode is H.264-only")
                              .arg(path, QString::fromUtf8(name ? name : "?")));
    }
    d.streamIndex = ret;
    d.timeBase = stream->time_base;
    for (unsigned i = 0; i < d.format->nb_streams; ++i) {
        // Tells the demuxer to skip audio and other streams, which saves reading packets that
        // decodeNext would throw away.
        if (int(i) != d.streamIndex)
            d.format->streams[i]->discard = AVDISCARD_ALL;
    }
    const AVCodecParameters *par = stream->codecpar;
    if (par->width < 1 || par->height < 1)
        return failClosed(QStringLiteral("video stream has no size in '%1'").arg(path));
    if (!sizeAllowed(par->width, par->height))
        return failClosed(QStringLiteral("video stream too large in '%1' (%2x%3)").arg(path).arg(par->width).arg(par->height));
    d.sourceSize = QSize(par->width, par->height);
    const QSize wanted = options.outputSize.isValid() && !options.outputSize.isEmpty() ? options.outputSize : d.sourceSize;
    // Clearing the lowest bit rounds down to an even size, with 2 as the minimum: 1281x721 becomes
    // 1280x720.
    d.outputSize = QSize(std::max(2, wanted.width() & ~1), std::max(2, wanted.height() & ~1));
    if (!sizeAllowed(d.outputSize.width(), d.outputSize.height()))
        return failClosed(QStringLiteral("output size too large: %1x%2").arg(d.outputSize.width()).arg(d.outputSize.height()));

    // The container's start is preferred over the stream's own, so a video track that begins later
    // than the file keeps its offset. It is given in microseconds: 1400000 becomes 126000 at a
    // time base of 1/90000.
    if (d.format->start_time != AV_NOPTS_VALUE)
        d.startPts = av_rescale_q(d.format->start_time, AVRational{1, AV_TIME_BASE}, stream->time_base);
    else
        d.startPts = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    if (stream->avg_frame_rate.num >= 1 && stream->avg_frame_rate.den >= 1)
        d.frameDuration = 1.0 / av_q2d(stream->avg_frame_rate);
    else if (stream->r_frame_rate.num >= 1 && stream->r_frame_rate.den >= 1)
        d.frameDuration = 1.0 / av_q2d(stream->r_frame_rate);
    else
        d.frameDuration = 1.0 / options.fps;

    d.codec = avcodec_alloc_context3(decoder);
    if (!d.codec)
        return failClosed(QStringLiteral("avcodec_alloc_context3 failed"));
    ret = avcodec_parameters_to_context(d.codec, par);
    if (ret < 0)
        return failClosed(QStringLiteral("avcodec_parameters_to_context failed: %1").arg(detail::avErrorText(ret)));
    d.codec->pkt_timebase = stream->time_base;
    d.codec->thread_count = 1;
    // The size check above covers only what the file's header announces; this limit makes the
    // decoder itself refuse larger pictures found in the stream.
    d.codec->max_pixels = kMaxVideoPixels;
    ret = avcodec_open2(d.codec, decoder, nullptr);
    if (ret < 0)
        return failClosed(QStringLiteral("cannot open decoder %1: %2").arg(QString::fromUtf8(decoder->name), detail::avErrorText(ret)));
    d.packet = av_packet_alloc();
    d.pending = av_frame_alloc();
    d.current = av_frame_alloc();
    if (!d.packet || !d.pending || !d.current)
        return failClosed(QStringLiteral("cannot allocate packet/frame"));
    // Two textures beyond maxInFlight: lastLease can hold one that the caller has already returned
    // while another is being acquired for the next picture.
    d.pool = std::make_unique<DxTexturePool>(d.device, d.outputSize.width(), d.outputSize.height(), gpu::Format::BGRA8,
                                             gpu::kBindRenderTargetShaderResource, std::max(1, options.maxInFlight) + 2);

    if (options.startSec > 0) {
        const qint64 us = qint64(std::llround(options.startSec * 1000000.0));
        const qint64 target = d.startPts + av_rescale_q(us, AVRational{1, AV_TIME_BASE}, stream->time_base);
        // Lands on a keyframe at or before the target, since decoding cannot start in between.
        // readFrame passes over the pictures before startSec without converting them. A failed
        // seek ends the same way, only with more pictures to pass over.
        ret = av_seek_frame(d.format, d.streamIndex, target, AVSEEK_FLAG_BACKWARD);
        if (ret < 0)
            qCWarning(lcDxFrameSource).noquote() << "seek to" << options.startSec << "s failed (" << detail::avErrorText(ret)
                                                 << "); decoding from the start";
        avcodec_flush_buffers(d.codec);
    }
    d.resetState();

    // Decoding one picture now makes a broken stream fail in open, while the caller can still
    // choose another source. The picture waits in pending for the first readFrame. A stream
    // without pictures is no error here; readFrame reports its end.
    if (!d.decodeNext() && !d.error.isEmpty()) {
        qCWarning(lcDxFrameSource).noquote() << "decode of" << path << "refused on the first frame; the caller should use the CPU source";
        const QString kept = d.error;
        d.release();
        d.error = kept;
        return false;
    }
    qCInfo(lcDxFrameSource).noquote() << QStringLiteral("open '%1': %2x%3 -> %4x%5, decoder %6 via %7 on %8")
                                             .arg(path)
                                             .arg(d.sourceSize.width())
                                             .arg(d.sourceSize.height())
                                             .arg(d.outputSize.width())
                                             .arg(d.outputSize.height())
                                             .arg(QString::fromUtf8(decoder->name), QStringLiteral("swscale"),
                                                  d.device->adapterName());
    return true;
}

bool DxFrameSource::readFrame(std::shared_ptr<DxTexture> &lease)
{
    Impl &d = *m_d;
    if (!d.format || !d.codec) {
        // After a failed open the original reason is kept instead of being replaced by this
        // general one.
        if (d.error.isEmpty())
            d.error = QStringLiteral("DxFrameSource: not open");
        return false;
    }
    const double fps = d.options.fps;
    // Computed from the count instead of adding up steps, so rounding errors do not accumulate:
    // with startSec 2 and 30 fps, 15 delivered textures give 2.5 s.
    const double target = d.options.startSec + double(d.delivered) / fps;
    // Half a tick of tolerance makes the count come out right: 1 s at 30 fps ends after exactly 30
    // textures, as tick 29 gives 0.983 and tick 30 gives 1.017.
    if (d.options.durationSec > 0 && target + 0.5 / fps > d.options.startSec + d.options.durationSec)
        return false;

    for (;;) {
        if (!d.decodeNext()) {
            if (!d.error.isEmpty())
                return false;
            break;
        }
        // A picture may be up to a quarter tick early. With 25 fps input and 30 fps output, tick 1
        // accepts pictures up to 0.0417 s and takes the one at 0.04. Tick 2 reaches 0.075 s, so
        // the picture at 0.08 waits and the last texture is repeated.
        if (d.pendingTime > target + 0.25 / fps)
            break;
        // av_frame_move_ref expects an empty destination; without the unref a picture that was
        // passed over would leak.
        av_frame_unref(d.current);
        av_frame_move_ref(d.current, d.pending);
        d.currentTime = d.pendingTime;
        d.currentIsNew = true;
        d.pendingValid = false;
    }

    // The input is used up, but the last picture still fills ticks until its duration is over.
    // With an end at 1.0 s and 30 fps, the tick at 0.9667 s is served and the one at 1.0 s is not.
    if (d.drained && d.streamEnd < target + 0.5 / fps) {
        if (!d.gotAnyFrame && d.delivered == 0)
            qCWarning(lcDxFrameSource) << "no video frames decoded";
        return false;
    }
    if (d.currentIsNew) {
        d.currentIsNew = false;
        return d.deliver(d.current, lease);
    }
    // No new picture is due, so the last one is shown again. It is copied into a texture of its
    // own, which gives each call a separate lease.
    if (d.lastLease) {
        QString poolError;
        std::shared_ptr<DxTexture> copy = d.pool->acquire(&poolError);
        if (!copy)
            return d.fail(QStringLiteral("too many frames in flight (%1 of %2 BGRA textures leased): %3")
                              .arg(d.pool->leasedCount())
                              .arg(d.pool->capacity())
                              .arg(poolError));
        QString copyError;
        {
            // Keeps the copy from interleaving with another thread's sequence of context calls.
            std::lock_guard<std::mutex> lock(d.device->contextMutex());
            if (!d.device->context()->copyResource(copy->texture.get(), d.lastLease->texture.get(), &copyError))
                return d.fail(QStringLiteral("repeat copy failed: %1").arg(copyError));
        }
        lease = std::move(copy);
        ++d.delivered;
        return true;
    }
    // Reached when the first picture lies after the tick and there is nothing to repeat. A video
    // that starts at 0.5 s thus shows its first picture from tick 0 on, and the following ticks
    // repeat it.
    if (d.pendingValid) {
        d.pendingValid = false;
        return d.deliver(d.pending, lease);
    }
    return false;
}

} // namespace velmarinth::recording::dx
