/*
 * Reads a local video through libav and hands out its pictures at a constant rate, whatever the
 * timing of the file. After a successful start, repeated readFrame calls compute the time of the
 * next output slot, let decodeNext fetch frames up to it, and turn the newest fitting frame into a
 * QImage through convert. Slots without a new frame repeat the last picture. When readFrame
 * returns false, an empty error text means the end and a filled one a failure. Picture memory
 * comes from a locked pool that may outlive the source; probe works apart from this, with its own
 * format context.
 */
#include "recording/render/LibavFrameSource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

Q_LOGGING_CATEGORY(lcLibavSource, "velmarinth.recording.libavsrc")

namespace velmarinth::recording {

QString ffmpegErrorText(int code)
{
    char buffer[64] = {};
    if (av_strerror(code, buffer, sizeof buffer) < 0)
        return QStringLiteral("ffmpeg error %1").arg(code);
    return QString::fromUtf8(buffer);
}

// On success the caller owns *format and closes it with avformat_close_input; on failure libav has
// freed it already.
int openLocalMediaFile(AVFormatContext **format, const QString &path)
{
    // The explicit "file:" keeps libav from reading a name that contains a colon as some other
    // protocol.
    const QByteArray url = QByteArrayLiteral("file:") + QFile::encodeName(QFileInfo(path).absoluteFilePath());
    AVDictionary *options = nullptr;
    // Some formats, playlists for example, make the demuxer open further resources by itself. The
    // whitelist holds those to local files too.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int ret = avformat_open_input(format, url.constData(), nullptr, &options);
    // avformat_open_input leaves the options it did not use in the dictionary, so it is freed on
    // success and on failure.
    av_dict_free(&options);
    return ret;
}

int findBoundedStreamInfo(AVFormatContext *format)
{
    // Counted before the call, because libav may add streams while it reads. The array and the
    // clean-up must both cover the streams known now.
    const unsigned count = format->nb_streams;
    std::vector<AVDictionary *> options(count, nullptr);
    // Probing can open decoders and decode frames, so the pixel limit has to be in place here,
    // before start sets it on its own decoder.
    for (AVDictionary *&o : options)
        av_dict_set_int(&o, "max_pixels", kMaxVideoPixels, 0);
    const int ret = avformat_find_stream_info(format, count ? options.data() : nullptr);
    for (AVDictionary *&o : options)
        av_dict_free(&o);
    return ret;
}

namespace {

// Taking 64-bit values and checking the sides first keeps w * h from overflowing.
bool sizeAllowed(qint64 w, qint64 h)
{
    return w >= 1 && h >= 1 && w <= kMaxVideoSide && h <= kMaxVideoSide && w * h <= kMaxVideoPixels;
}

// Length of the frame in ticks of the stream's time base, from whichever field this libavutil has;
// 0 means unknown.
double frameDurationTicks(const AVFrame *frame)
{
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 43, 100)
    return double(frame->duration);
#else
    return double(frame->pkt_duration);
#endif
}

// The buffers of the pictures handed out. A picture's buffer comes back
// here when the last QImage sharing it is destroyed, on whichever thread
// drops it, and the next picture of the same size is written into it. A
// fresh allocation per picture (8 MB at 1080p) made every conversion pay
// the kernel's page faults and zeroing for the whole buffer, which made
// conversion, not decoding, the slowest step of reading a file. At most
// kMaxIdle buffers wait here; the ones in use are bounded by the callers
// as before.
class PictureBufferPool : public std::enable_shared_from_this<PictureBufferPool> {
public:
    static constexpr size_t kMaxIdle = 2;
    // libswscale's vector converters write whole blocks of pixels: on a row
    // whose width is not a multiple of the block (444 pixels, an iPhone
    // recording) the last row's block runs past the picture's end, which
    // corrupted the heap. The buffers carry that much more.
    static constexpr size_t kScalerSlack = 256;

    // No lock is needed: each picture still in use holds a shared pointer to the pool, so none can
    // be returning a buffer when this runs.
    ~PictureBufferPool()
    {
        for (uchar *buffer : m_idle)
            std::free(buffer);
    }

    // A Format_ARGB32 picture of `size` on a pooled buffer; null when no
    // memory is left.
    QImage take(const QSize &size)
    {
        const qsizetype bytesPerLine = qsizetype(size.width()) * 4;
        const size_t bytes = size_t(bytesPerLine) * size_t(size.height());
        uchar *buffer = nullptr;
        {
            std::lock_guard lock(m_mutex);
            // Waiting buffers of another size are dropped here. Those of the old size still in use
            // are freed by release later, because their byte count no longer matches.
            if (bytes != m_bytes) {
                for (uchar *old : m_idle)
                    std::free(old);
                m_idle.clear();
                m_bytes = bytes;
            }
            if (!m_idle.empty()) {
                buffer = m_idle.back();
                m_idle.pop_back();
            }
        }
        // Allocated outside the lock, so a thread returning a picture does not wait for malloc.
        if (!buffer)
            buffer = static_cast<uchar *>(std::malloc(bytes + kScalerSlack));
        if (!buffer)
            return {};
        // The handle's shared pointer keeps the pool alive until the last picture is gone, even
        // after the source has been destroyed.
        auto *handle = new Handle{shared_from_this(), buffer, bytes};
        QImage image(buffer, size.width(), size.height(), bytesPerLine, QImage::Format_ARGB32,
                     &PictureBufferPool::release, handle);
        // A null image has not taken over the buffer, so release will not run for it and both
        // parts are freed here.
        if (image.isNull()) {
            std::free(buffer);
            delete handle;
        }
        return image;
    }

private:
    struct Handle {
        std::shared_ptr<PictureBufferPool> pool;
        uchar *buffer;
        size_t bytes;
    };

    // Called by Qt when the last QImage sharing the buffer goes, on that thread, hence the lock.
    // The buffer either goes back to the idle list or is freed.
    static void release(void *info)
    {
        auto *handle = static_cast<Handle *>(info);
        {
            PictureBufferPool &pool = *handle->pool;
            std::lock_guard lock(pool.m_mutex);
            if (handle->bytes == pool.m_bytes && pool.m_idle.size() < kMaxIdle) {
                pool.m_idle.push_back(handle->buffer);
                // Cleared once the pool has it, which turns the free below into a no-op.
                handle->buffer = nullptr;
            }
        }
        std::free(handle->buffer);
        // May destroy the pool when its source is gone: after the lock.
        delete handle;
    }

    std::mutex m_mutex;
    std::vector<uchar *> m_idle; // guarded by m_mutex
    size_t m_bytes = 0;          // guarded by m_mutex
};

} // namespace

struct LibavFrameSource::Private {
    Options options;
    QString error;

    AVFormatContext *format = nullptr;
    AVCodecContext *codec = nullptr;
    AVPacket *packet = nullptr;
    // The frame decoded last and not yet used by readFrame.
    AVFrame *pending = nullptr;
    // The newest frame found so far for the current output slot.
    AVFrame *held = nullptr;
    SwsContext *sws = nullptr;
    // Size and pixel format the scaler was built for; convert rebuilds it when a frame differs.
    int swsWidth = 0;
    int swsHeight = 0;
    int swsFormat = -1;

    int streamIndex = -1;
    AVRational timeBase{0, 1};
    // Start time of the file in ticks of the video stream; frame times count from here.
    qint64 startTs = 0;
    // Stands in where a frame carries no timestamp or no duration.
    double nominalFrameSec = 1.0 / 30.0;
    QSize sourceSize;
    QSize outputSize;

    bool hasPending = false;
    bool hasHeld = false;
    // Set once the file is read to its end and the decoder has been told to give out its delayed
    // frames.
    bool flushSent = false;
    bool endOfStream = false;
    bool anyDecoded = false;
    double pendingTime = 0.0;
    double heldTime = 0.0;
    double lastTime = 0.0;
    double lastDuration = 0.0;
    // End of the last frame in seconds, set together with endOfStream.
    double endTime = 0.0;
    qint64 decodedCount = 0;

    // Kept for repeats; it shares its buffer with the picture handed out, so that buffer stays out
    // of the pool meanwhile.
    QImage lastPicture;
    bool hasLastPicture = false;
    // Also the index of the next output slot, so it must grow by one for each picture delivered.
    qint64 handedOut = 0;
    std::shared_ptr<PictureBufferPool> pictures = std::make_shared<PictureBufferPool>();

    // Works on a source that was never opened, and a second call finds nothing left to free. The
    // error text is left alone, so a failed start can close and still report why. The picture pool
    // also stays for the next file.
    void free()
    {
        if (sws)
            sws_freeContext(sws);
        sws = nullptr;
        swsWidth = swsHeight = 0;
        swsFormat = -1;
        av_frame_free(&pending);
        av_frame_free(&held);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        streamIndex = -1;
        timeBase = {0, 1};
        startTs = 0;
        sourceSize = outputSize = QSize();
        resetState();
    }

    void resetState()
    {
        hasPending = hasHeld = flushSent = endOfStream = anyDecoded = false;
        pendingTime = heldTime = lastTime = lastDuration = endTime = 0.0;
        decodedCount = 0;
        lastPicture = QImage();
        hasLastPicture = false;
        handedOut = 0;
    }
};

LibavFrameSource::LibavFrameSource() : d(std::make_unique<Private>()) {}

LibavFrameSource::~LibavFrameSource()
{
    close();
}

void LibavFrameSource::close()
{
    d->free();
}

QString LibavFrameSource::errorString() const
{
    return d->error;
}

QSize LibavFrameSource::targetSize() const
{
    return d->outputSize;
}

// Returns false so that callers can report and leave in one statement.
bool LibavFrameSource::fail(const QString &text)
{
    d->error = text;
    qCWarning(lcLibavSource).noquote() << text;
    return false;
}

bool LibavFrameSource::start(const QString &path, const Options &options)
{
    close();
    d->error.clear();
    d->options = options;
    // Checked before anything is opened, because readFrame divides by fps.
    if (options.fps <= 0)
        return fail(QStringLiteral("LibavFrameSource: fps must be > 0 (got %1)").arg(options.fps));

    const auto failClosed = [this](const QString &text) {
        fail(text);
        close();
        return false;
    };

    int ret = path.isEmpty() ? AVERROR(ENOENT) : openLocalMediaFile(&d->format, path);
    if (ret < 0) {
        d->format = nullptr;
        return failClosed(QStringLiteral("cannot open '%1': %2").arg(path, ffmpegErrorText(ret)));
    }
    ret = findBoundedStreamInfo(d->format);
    if (ret < 0)
        return failClosed(QStringLiteral("cannot read stream info of '%1': %2").arg(path, ffmpegErrorText(ret)));

    const AVCodec *decoder = nullptr;
    ret = av_find_best_stream(d->format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (ret < 0)
        return failClosed(QStringLiteral("no decodable video stream in '%1': %2").arg(path, ffmpegErrorText(ret)));
    if (!decoder)
        return failClosed(QStringLiteral("no decodable video stream in '%1': %2").arg(path, QStringLiteral("no decoder")));

    d->streamIndex = ret;
    AVStream *stream = d->format->streams[ret];
    d->timeBase = stream->time_base;
    // Lets the demuxer skip packets of the other streams; decodeNext still filters by index, as
    // some may come through.
    for (unsigned i = 0; i < d->format->nb_streams; ++i) {
        if (int(i) != d->streamIndex)
            d->format->streams[i]->discard = AVDISCARD_ALL;
    }

    const AVCodecParameters *par = stream->codecpar;
    if (par->width < 1 || par->height < 1)
        return failClosed(QStringLiteral("video stream has no size in '%1'").arg(path));
    if (!sizeAllowed(par->width, par->height))
        return failClosed(QStringLiteral("video stream too large in '%1' (%2x%3)").arg(path).arg(par->width).arg(par->height));
    d->sourceSize = QSize(par->width, par->height);
    // A missing or empty output size means the source's own size.
    d->outputSize = options.outputSize.isValid() && !options.outputSize.isEmpty() ? options.outputSize : d->sourceSize;
    if (!sizeAllowed(d->outputSize.width(), d->outputSize.height()))
        return failClosed(QStringLiteral("output size too large: %1x%2").arg(d->outputSize.width()).arg(d->outputSize.height()));

    // The file's start time is preferred over the stream's, so a video that begins after the audio
    // keeps its offset. The value is in microseconds: 1.4 s becomes 126000 ticks at a time base of
    // 1/90000.
    if (d->format->start_time == AV_NOPTS_VALUE)
        d->startTs = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    else
        d->startTs = av_rescale_q(d->format->start_time, AVRational{1, AV_TIME_BASE}, stream->time_base);

    // Average rate first, then the stream's base rate, then the output rate; 30000/1001 gives
    // about 0.0334 s.
    if (stream->avg_frame_rate.num >= 1 && stream->avg_frame_rate.den >= 1)
        d->nominalFrameSec = 1.0 / av_q2d(stream->avg_frame_rate);
    else if (stream->r_frame_rate.num >= 1 && stream->r_frame_rate.den >= 1)
        d->nominalFrameSec = 1.0 / av_q2d(stream->r_frame_rate);
    else
        d->nominalFrameSec = 1.0 / options.fps;

    d->codec = avcodec_alloc_context3(decoder);
    if (!d->codec)
        return failClosed(QStringLiteral("avcodec_alloc_context3 failed"));
    ret = avcodec_parameters_to_context(d->codec, par);
    if (ret < 0)
        return failClosed(QStringLiteral("avcodec_parameters_to_context failed: %1").arg(ffmpegErrorText(ret)));
    d->codec->pkt_timebase = stream->time_base;
    d->codec->thread_count = std::max(1, options.decoderThreads < 2 ? 1 : options.decoderThreads);
    // Frame threading delays output by some frames, which is why decodeNext has to drain the
    // decoder at the end.
    d->codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    // The decoder refuses larger pictures before it allocates them.
    d->codec->max_pixels = kMaxVideoPixels;
    ret = avcodec_open2(d->codec, decoder, nullptr);
    if (ret < 0)
        return failClosed(QStringLiteral("cannot open decoder %1: %2").arg(QString::fromUtf8(decoder->name), ffmpegErrorText(ret)));

    d->packet = av_packet_alloc();
    d->pending = av_frame_alloc();
    d->held = av_frame_alloc();
    if (!d->packet || !d->pending || !d->held)
        return failClosed(QStringLiteral("cannot allocate packet/frame"));

    // Goes back to a key frame at or before the wanted time, since decoding cannot begin between
    // key frames. The frames up to startSec are then decoded and dropped by readFrame's loop,
    // which is also why a failed seek is a warning and not an error.
    if (options.startSec > 0) {
        const qint64 us = qint64(std::llround(options.startSec * 1000000.0));
        const qint64 target = d->startTs + av_rescale_q(us, AVRational{1, AV_TIME_BASE}, stream->time_base);
        ret = av_seek_frame(d->format, d->streamIndex, target, AVSEEK_FLAG_BACKWARD);
        if (ret < 0)
            qCWarning(lcLibavSource).noquote() << "seek to" << options.startSec << "s failed (" << ffmpegErrorText(ret)
                                               << "); decoding from the start";
        avcodec_flush_buffers(d->codec);
    }

    // Counters and times start from zero for the new file; readFrame adds startSec itself.
    d->resetState();
    return true;
}

// Makes sure a frame is waiting in `pending`. It does not advance until readFrame clears
// hasPending, so repeated calls return the same frame. False means the end, with endOfStream set,
// or a failure with the error text set.
bool LibavFrameSource::decodeNext()
{
    Private &p = *d;
    if (p.hasPending)
        return true;
    if (p.endOfStream)
        return false;
    av_frame_unref(p.pending);

    const auto exhausted = [&p] {
        p.endOfStream = true;
        // A last frame at 9.967 s lasting 0.033 s puts the end at 10 s.
        p.endTime = p.anyDecoded ? p.lastTime + p.lastDuration : 0.0;
        return false;
    };

    for (;;) {
        // Output is asked for before input is sent: one packet can yield several frames or none,
        // and EAGAIN says that more input is needed.
        int ret = avcodec_receive_frame(p.codec, p.pending);
        if (ret == 0)
            break;
        if (ret == AVERROR_EOF)
            return exhausted();
        if (ret != AVERROR(EAGAIN))
            return fail(QStringLiteral("decode failed: %1").arg(ffmpegErrorText(ret)));
        // A drained decoder that still asks for input has nothing more to give; going on would
        // loop forever.
        if (p.flushSent)
            return exhausted();
        // Feed packets until the decoder takes one of ours.
        for (;;) {
            ret = av_read_frame(p.format, p.packet);
            if (ret == AVERROR_EOF) {
                p.flushSent = true;
                // A null packet starts draining: the delayed frames come out of the following
                // receive calls, then AVERROR_EOF.
                ret = avcodec_send_packet(p.codec, nullptr);
                if (ret < 0 && ret != AVERROR_EOF)
                    return fail(QStringLiteral("decode failed: %1").arg(ffmpegErrorText(ret)));
                break;
            }
            if (ret < 0)
                return fail(QStringLiteral("decode failed: %1").arg(ffmpegErrorText(ret)));
            if (p.packet->stream_index != p.streamIndex) {
                av_packet_unref(p.packet);
                continue;
            }
            ret = avcodec_send_packet(p.codec, p.packet);
            // The decoder keeps its own reference, so the packet is released whatever the result
            // was.
            av_packet_unref(p.packet);
            if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
                return fail(QStringLiteral("decode failed: %1").arg(ffmpegErrorText(ret)));
            break;
        }
    }

    AVFrame *f = p.pending;
    qint64 ts = f->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE)
        ts = f->pts;
    double time = 0.0;
    // Without any timestamp the time is estimated from the count: the fourth frame at 30 fps gets
    // 3 / 30 = 0.1 s. Otherwise ticks count from the file's start: 216000 - 126000 at 1/90000 is 1
    // s.
    if (ts == AV_NOPTS_VALUE)
        time = double(p.decodedCount) * p.nominalFrameSec;
    else
        time = p.timeBase.den == 0 ? 0.0 : double(ts - p.startTs) * av_q2d(p.timeBase);
    ++p.decodedCount;
    p.anyDecoded = true;
    const double ticks = frameDurationTicks(f);
    p.lastTime = time;
    p.lastDuration = ticks >= 1 && p.timeBase.den != 0 ? ticks * av_q2d(p.timeBase) : p.nominalFrameSec;
    p.pendingTime = time;
    p.hasPending = true;
    return true;
}

bool LibavFrameSource::convert(void *frameHandle, QImage &out)
{
    Private &p = *d;
    const AVFrame *frame = static_cast<const AVFrame *>(frameHandle);
    if (frame->width < 1 || frame->height < 1 || frame->format == AV_PIX_FMT_NONE)
        return fail(QStringLiteral("decoder produced an empty frame"));
    // Checked again per frame, because the size can change in the middle of a stream.
    if (!sizeAllowed(frame->width, frame->height))
        return fail(QStringLiteral("decoder produced a frame too large (%1x%2)").arg(frame->width).arg(frame->height));

    if (!p.sws || p.swsWidth != frame->width || p.swsHeight != frame->height || p.swsFormat != frame->format) {
        if (p.sws)
            sws_freeContext(p.sws);
        // BGRA names the byte order in memory, which is how QImage's ARGB32 lies on a
        // little-endian machine.
        p.sws = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), p.outputSize.width(),
                               p.outputSize.height(), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!p.sws) {
            const char *name = av_get_pix_fmt_name(AVPixelFormat(frame->format));
            p.swsWidth = p.swsHeight = 0;
            p.swsFormat = -1;
            return fail(QStringLiteral("sws_getContext failed: %1x%2 %3 -> %4x%5 bgra")
                            .arg(frame->width)
                            .arg(frame->height)
                            .arg(name ? QString::fromUtf8(name) : QStringLiteral("?"))
                            .arg(p.outputSize.width())
                            .arg(p.outputSize.height()));
        }
        p.swsWidth = frame->width;
        p.swsHeight = frame->height;
        p.swsFormat = frame->format;

        int space = -1;
        switch (frame->colorspace) {
        case AVCOL_SPC_BT709: space = SWS_CS_ITU709; break;
        // Untagged video follows the usual convention: below 720 lines BT.601, from 720 lines up
        // BT.709.
        case AVCOL_SPC_UNSPECIFIED: space = frame->height < 720 ? SWS_CS_ITU601 : SWS_CS_ITU709; break;
        case AVCOL_SPC_FCC: space = SWS_CS_FCC; break;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M: space = SWS_CS_ITU601; break;
        case AVCOL_SPC_SMPTE240M: space = SWS_CS_SMPTE240M; break;
        case AVCOL_SPC_BT2020_NCL: space = SWS_CS_BT2020; break;
        default: break; // the scaler's defaults
        }
        if (space >= 0) {
            // Only a frame marked as full range is read as such; an unspecified range counts as
            // limited. The output is full range, and 1 << 16 is a factor of 1.0 for contrast and
            // saturation.
            const int srcRange = frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
            sws_setColorspaceDetails(p.sws, sws_getCoefficients(space), srcRange, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                     0, 1 << 16, 1 << 16);
        }
    }

    QImage image = p.pictures->take(p.outputSize);
    if (image.isNull())
        return fail(QStringLiteral("cannot allocate %1x%2 output image").arg(p.outputSize.width()).arg(p.outputSize.height()));
    // Nothing else shares the new image yet, so bits() returns the pooled buffer itself and makes
    // no copy.
    uint8_t *dst[4] = {image.bits(), nullptr, nullptr, nullptr};
    int dstStride[4] = {int(image.bytesPerLine()), 0, 0, 0};
    const int rows = sws_scale(p.sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    if (rows <= 0)
        return fail(QStringLiteral("sws_scale failed (%1)").arg(rows));
    out = image;
    return true;
}

bool LibavFrameSource::readFrame(QImage &out)
{
    Private &p = *d;
    if (!p.format || !p.codec) {
        if (p.error.isEmpty())
            p.error = QStringLiteral("LibavFrameSource: not open");
        return false;
    }
    const double fps = p.options.fps;
    // Computed from the count and not added up, so rounding errors do not grow. With startSec 2
    // and 30 fps, the picture after 15 others belongs to 2.5 s.
    const double target = p.options.startSec + double(p.handedOut) / fps;
    // Ends when the middle of the slot lies past the wanted duration. One second at 30 fps gives
    // slots 0 to 29: slot 29 has its middle at 0.983, slot 30 at 1.017. A duration of 0 or less
    // sets no limit.
    if (p.options.durationSec > 0 && target + 0.5 / fps > p.options.startSec + p.options.durationSec)
        return false;

    for (;;) {
        if (!decodeNext()) {
            if (!p.error.isEmpty())
                return false;
            break;
        }
        // A frame may come up to a quarter slot late and still count for this slot, which absorbs
        // timestamp jitter. With a 60 fps file at 30 fps, slot 1 accepts frames up to 41.7 ms: the
        // one at 16.7 is replaced by the one at 33.3, and the one at 50 waits.
        if (p.pendingTime > target + 0.25 / fps)
            break;
        // av_frame_move_ref does not release what its target holds, so the older frame must be
        // dropped first.
        av_frame_unref(p.held);
        av_frame_move_ref(p.held, p.pending);
        p.hasHeld = true;
        p.heldTime = p.pendingTime;
        p.hasPending = false;
    }

    // The video has to last at least to the middle of the slot. With an end at 1.0 s and 30 fps,
    // slot 29 (middle 0.983) is still delivered and slot 30 (1.017) is not.
    if (p.endOfStream && p.endTime < target + 0.5 / fps) {
        if (!p.anyDecoded && p.handedOut == 0)
            qCWarning(lcLibavSource) << "no video frames decoded";
        return false;
    }

    const auto handOut = [&](QImage &picture) {
        out = picture;
        p.lastPicture = picture;
        p.hasLastPicture = true;
        ++p.handedOut;
        return true;
    };

    if (p.hasHeld) {
        QImage picture;
        const bool ok = convert(p.held, picture);
        // Released right after conversion, so the decoder gets its buffer back early.
        av_frame_unref(p.held);
        p.hasHeld = false;
        if (!ok)
            return false;
        return handOut(picture);
    }
    // The first frame lies later than the first slot. It is used ahead of its time so that the
    // output begins with a picture, and it is repeated until a newer frame is due.
    if (!p.hasLastPicture) {
        if (!p.hasPending)
            return false;
        QImage picture;
        const bool ok = convert(p.pending, picture);
        av_frame_unref(p.pending);
        p.hasPending = false;
        if (!ok)
            return false;
        return handOut(picture);
    }
    // No new frame is due, as happens at every second slot for a 15 fps file read at 30 fps. The
    // deep copy gives the caller separate pixels, and lastPicture stays for further repeats.
    QImage repeat = p.lastPicture.copy();
    if (repeat.isNull())
        return fail(QStringLiteral("cannot allocate repeat image"));
    out = repeat;
    ++p.handedOut;
    return true;
}

// Reads a file's properties without opening a decoder of its own or touching the object's state.
// `ok` says that a video stream was found, not that it can be decoded or fits the size limits.
// Without one, duration and hasAudio are still filled in.
LibavProbe LibavFrameSource::probe(const QString &path)
{
    LibavProbe result;
    AVFormatContext *format = nullptr;
    int ret = path.isEmpty() ? AVERROR(ENOENT) : openLocalMediaFile(&format, path);
    if (ret < 0) {
        result.error = QStringLiteral("cannot open '%1': %2").arg(path, ffmpegErrorText(ret));
        qCWarning(lcLibavSource).noquote() << result.error;
        return result;
    }
    ret = findBoundedStreamInfo(format);
    if (ret < 0) {
        result.error = QStringLiteral("cannot read stream info of '%1': %2").arg(path, ffmpegErrorText(ret));
        qCWarning(lcLibavSource).noquote() << result.error;
        avformat_close_input(&format);
        return result;
    }
    const AVStream *firstVideo = nullptr;
    const AVStream *firstMovingVideo = nullptr;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream *s = format->streams[i];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            if (!firstVideo)
                firstVideo = s;
            // An attached picture is cover art stored as a video stream; it is chosen only when
            // there is no other video.
            if (!firstMovingVideo && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC))
                firstMovingVideo = s;
        } else if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            result.hasAudio = true;
        }
    }
    const AVStream *chosen = firstMovingVideo ? firstMovingVideo : firstVideo;
    // The container's duration is in microseconds; if it is missing, the stream's own duration in
    // ticks is used.
    if (format->duration >= 1)
        result.durationSec = double(format->duration) / 1000000.0;
    else if (chosen && chosen->duration > 0)
        result.durationSec = double(chosen->duration) * av_q2d(chosen->time_base);
    if (!chosen) {
        result.error = QStringLiteral("no video stream in '%1'").arg(path);
        qCWarning(lcLibavSource).noquote() << result.error;
    } else {
        result.width = chosen->codecpar->width;
        result.height = chosen->codecpar->height;
        for (const AVRational rate : {chosen->avg_frame_rate, chosen->r_frame_rate}) {
            if (rate.num >= 1 && rate.den >= 1) {
                result.frameRate = av_q2d(rate);
                break;
            }
        }
        result.ok = true;
    }
    avformat_close_input(&format);
    return result;
}

} // namespace velmarinth::recording
