/*
 * Encodes pictures on the CPU with libx264 and writes them to a fragmented MP4. open sets up
 * muxer, encoder, converter and file; writeFrame converts a picture and sends it to the encoder,
 * and drain moves the packets that are ready into the file. finalize flushes the encoder and keeps
 * the file, while close discards an unfinished one. The state lives in Impl and is freed in
 * release, after which open may be called again. Nothing here locks, so calls must not overlap.
 */
#include "recording/capture/CpuH264Writer.h"

#include "recording/capture/DesktopTakeMath.h"
#include "recording/dx/DxCaptureEncoder.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace velmarinth::recording {

namespace {

QString avText(int code)
{
    char buffer[64] = {};
    if (av_strerror(code, buffer, sizeof buffer) < 0)
        return QStringLiteral("ffmpeg error %1").arg(code);
    return QString::fromUtf8(buffer);
}

// Returns false so that a caller can report and leave in one statement; error may be null.
bool failWith(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

struct CpuH264Writer::Impl {
    QString path;
    int width = 0;
    int height = 0;
    int fps = 30;
    AVFormatContext *format = nullptr;
    AVCodecContext *codec = nullptr;
    // Owned by format and freed with it.
    AVStream *stream = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;
    SwsContext *sws = nullptr;
    bool writing = false;
    bool headerWritten = false;
    // Set once the output has been opened. Until then a failed open must not delete a file that
    // already has this name.
    bool fileCreated = false;
    // Frame index of the last picture the encoder took; -1 lets the first picture have index 0.
    qint64 lastPts = -1;
    // The picture last converted: a repeat of it (a tick that fills missed
    // indices) skips the colour conversion.
    qint64 lastImageKey = 0;
    // Pictures offered to the encoder, packets it returned and packets written; the first two
    // differ while the encoder holds pictures back.
    qint64 received = 0;
    qint64 encoded = 0;
    qint64 processed = 0;

    // Frees everything; removes the file when asked.
    void release(bool removeFile)
    {
        // Freeing the format context does not close its output, so that comes first. The calls
        // below accept null, which lets release clean up an open that stopped halfway.
        if (format && format->pb)
            avio_closep(&format->pb);
        avformat_free_context(format);
        format = nullptr;
        stream = nullptr;
        avcodec_free_context(&codec);
        av_packet_free(&packet);
        av_frame_free(&frame);
        sws_freeContext(sws);
        sws = nullptr;
        writing = false;
        headerWritten = false;
        // Done after the output is closed, since Windows refuses to delete a file that is held
        // open this way.
        if (removeFile && fileCreated)
            QFile::remove(path);
        fileCreated = false;
    }

    // Takes packets until the encoder wants more input (EAGAIN) or, after a flush, has no more
    // (EOF). Both are normal ends, and one call may write no packet or several.
    bool drain(QString *error)
    {
        for (;;) {
            const int ret = avcodec_receive_packet(codec, packet);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                return true;
            if (ret < 0)
                return failWith(error, QStringLiteral("avcodec_receive_packet failed: %1").arg(avText(ret)));
            ++encoded;
            // One unit of the encoder's time base is one frame. It is filled in before the
            // rescaling so that it is converted along with the time stamps.
            if (packet->duration <= 0)
                packet->duration = 1;
            // The muxer may replace the stream's time base when it writes the header. If it picks
            // 1/15360 at 30 fps, frame 2 becomes 1024.
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            const int w = av_interleaved_write_frame(format, packet);
            av_packet_unref(packet);
            if (w < 0)
                return failWith(error, QStringLiteral("writing \"%1\" failed: %2").arg(path, avText(w)));
            ++processed;
        }
    }
};

CpuH264Writer::CpuH264Writer()
    : m_d(std::make_unique<Impl>())
{
}

CpuH264Writer::~CpuH264Writer()
{
    // A writer destroyed without finalize loses its file.
    if (m_d->writing || m_d->format)
        close();
}

bool CpuH264Writer::open(const QString &path, int width, int height, int fps, int bitrate, QString *error)
{
    if (m_d->writing || m_d->format)
        return failWith(error, QStringLiteral("the writer is already open"));
    // 4:2:0 chroma has half the width and half the height, so both must be even; the OR has its
    // lowest bit set as soon as one of them is odd.
    if (width < 2 || height < 2 || (width | height) & 1 || fps <= 0)
        return failWith(error, QStringLiteral("bad frame size %1x%2 at %3 fps").arg(width).arg(height).arg(fps));
    Impl &d = *m_d;
    d.path = QFileInfo(path).absoluteFilePath();
    d.width = width;
    d.height = height;
    d.fps = fps;
    d.lastPts = -1;
    d.lastImageKey = 0;
    d.received = d.encoded = d.processed = 0;

    // Gives back whatever has been built so far, so a failed open leaves the writer closed and
    // ready for another try.
    auto fail = [&](const QString &text) {
        d.release(true);
        return failWith(error, text);
    };
    const QByteArray utf8 = d.path.toUtf8();
    int ret = avformat_alloc_output_context2(&d.format, nullptr, "mp4", utf8.constData());
    if (ret < 0 || !d.format)
        return fail(QStringLiteral("no MP4 muxer: %1").arg(avText(ret)));
    // Chosen by name because the preset set below belongs to this encoder; a lookup by codec id
    // could return another one.
    const AVCodec *h264 = avcodec_find_encoder_by_name("libx264");
    if (!h264)
        return fail(QStringLiteral("libavcodec was built without libx264"));
    d.codec = avcodec_alloc_context3(h264);
    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
    if (!d.codec || !d.packet || !d.frame)
        return fail(QStringLiteral("out of memory"));
    d.codec->width = width;
    d.codec->height = height;
    d.codec->pix_fmt = AV_PIX_FMT_YUV420P;
    // With this time base a frame's pts is simply its index, which writeFrame relies on.
    d.codec->time_base = AVRational{1, fps};
    d.codec->framerate = AVRational{fps, 1};
    d.codec->sample_aspect_ratio = AVRational{1, 1};
    d.codec->bit_rate = bitrate > 0 ? bitrate : desktoptake::captureBitrate(width, height, fps);
    d.codec->profile = 77; // H.264 Main (the constant's name moved between FFmpeg versions)
    // No B-frames: frame i starts at i / fps from the file's first frame on
    // (with them a fragmented file shows its first frame two frames late).
    d.codec->max_b_frames = 0;
    // Frames between keyframes. The muxer starts a fragment at each keyframe, so this also sets
    // the fragment length: 2000 ms at 30 fps would be 60 frames.
    d.codec->gop_size = std::max(1, fps * desktoptake::kFragmentMs / 1000);
    // 0 leaves the number of threads to the encoder.
    d.codec->thread_count = QThread::idealThreadCount() > 4 ? 4 : 0;
    // Shifts the encoder's info messages to verbose, which FFmpeg's default log level does not
    // print.
    d.codec->log_level_offset = AV_LOG_VERBOSE - AV_LOG_INFO;
    // swscale writes limited range; BT.601 below 720 lines, else BT.709.
    const bool bt601 = height < 720;
    d.codec->color_range = AVCOL_RANGE_MPEG;
    d.codec->colorspace = bt601 ? AVCOL_SPC_SMPTE170M : AVCOL_SPC_BT709;
    d.codec->color_primaries = bt601 ? AVCOL_PRI_SMPTE170M : AVCOL_PRI_BT709;
    d.codec->color_trc = bt601 ? AVCOL_TRC_SMPTE170M : AVCOL_TRC_BT709;
    // MP4 keeps the parameter sets in its header instead of in the stream. The encoder must know
    // this before it is opened.
    if (d.format->oformat->flags & AVFMT_GLOBALHEADER)
        d.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(d.codec->priv_data, "preset", dx::DxCaptureEncoder::kX264Preset, 0);
    av_opt_set(d.codec->priv_data, "profile", "main", 0);
    ret = avcodec_open2(d.codec, h264, nullptr);
    if (ret < 0)
        return fail(QStringLiteral("libx264 %1x%2 did not open: %3").arg(width).arg(height).arg(avText(ret)));

    d.frame->format = AV_PIX_FMT_YUV420P;
    d.frame->width = width;
    d.frame->height = height;
    d.frame->color_range = d.codec->color_range;
    d.frame->colorspace = d.codec->colorspace;
    // The buffer is sized from the format, width and height, so those have to be set first.
    if ((ret = av_frame_get_buffer(d.frame, 0)) < 0)
        return fail(QStringLiteral("frame buffer: %1").arg(avText(ret)));
    // Input and output have the same size; only the pixel format changes.
    d.sws = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                           nullptr, nullptr);
    if (!d.sws)
        return fail(QStringLiteral("no colour converter for %1x%2").arg(width).arg(height));
    const int *coefficients = sws_getCoefficients(bt601 ? SWS_CS_ITU601 : SWS_CS_ITU709);
    // The source is full range (1) and the result limited (0), with neutral brightness, contrast
    // and saturation (1 << 16 is 1.0). Matrix and range must agree with the tags set on the codec
    // above, or players show shifted colours.
    sws_setColorspaceDetails(d.sws, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);

    d.stream = avformat_new_stream(d.format, nullptr);
    if (!d.stream)
        return fail(QStringLiteral("out of memory"));
    // Must follow avcodec_open2, which produces the parameter sets copied here.
    if ((ret = avcodec_parameters_from_context(d.stream->codecpar, d.codec)) < 0)
        return fail(QStringLiteral("stream parameters: %1").arg(avText(ret)));
    d.stream->time_base = d.codec->time_base;
    d.stream->avg_frame_rate = d.codec->framerate;

    // Only the local file protocol: a path is never read as a URL.
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const QByteArray url = "file:" + utf8;
    ret = avio_open2(&d.format->pb, url.constData(), AVIO_FLAG_WRITE, nullptr, &options);
    av_dict_free(&options);
    if (ret < 0)
        return fail(QStringLiteral("cannot create \"%1\": %2").arg(d.path, avText(ret)));
    d.fileCreated = true;
    AVDictionary *muxerOptions = nullptr;
    // empty_moov writes the index header before any picture and frag_keyframe closes a fragment at
    // each keyframe, so a recording that is cut off stays playable up to its last complete
    // fragment.
    av_dict_set(&muxerOptions, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    av_dict_set(&muxerOptions, "flush_packets", "1", 0);
    ret = avformat_write_header(d.format, &muxerOptions);
    av_dict_free(&muxerOptions);
    if (ret < 0)
        return fail(QStringLiteral("cannot write \"%1\": %2").arg(d.path, avText(ret)));
    d.headerWritten = true;
    d.writing = true;
    return true;
}

bool CpuH264Writer::writeFrame(const QImage &image, qint64 sampleTime, qint64 duration, QString *error)
{
    Q_UNUSED(duration) // every frame lasts until the next; the rate fixes the last one
    Impl &d = *m_d;
    if (!d.writing)
        return failWith(error, QStringLiteral("the writer is not open"));
    if (image.width() != d.width || image.height() != d.height)
        return failWith(error, QStringLiteral("frame of %1x%2 for a %3x%4 writer")
                                   .arg(image.width()).arg(image.height()).arg(d.width).arg(d.height));
    // Rounds ticks to the nearest frame index. At 30 fps, 0.049 s is 1.47 frames and gives 1,
    // while 0.051 s is 1.53 and gives 2.
    const qint64 pts = (sampleTime * d.fps + desktoptake::kTicksPerSecond / 2) / desktoptake::kTicksPerSecond;
    // The encoder needs rising time stamps. A second picture that rounds to the same index is
    // refused, and the writer stays open for later ones.
    if (pts <= d.lastPts)
        return failWith(error, QStringLiteral("frame at %1 is not after the last one").arg(sampleTime));
    // These two formats have the same byte layout, which on little-endian machines is the BGRA the
    // converter expects.
    const QImage rgb = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32
                           ? image
                           : image.convertToFormat(QImage::Format_RGB32);
    // Writable keeps the pixels (copying them when the encoder still holds
    // the buffer), so a repeat needs no new conversion.
    int ret = av_frame_make_writable(d.frame);
    if (ret < 0)
        return failWith(error, QStringLiteral("frame buffer: %1").arg(avText(ret)));
    // The key comes from the caller's image, not from rgb, because a format conversion yields a
    // new key each time. 0 means that nothing has been converted yet.
    if (image.cacheKey() != d.lastImageKey || d.lastImageKey == 0) {
        const uint8_t *src[1] = {rgb.constBits()};
        const int srcStride[1] = {int(rgb.bytesPerLine())};
        sws_scale(d.sws, src, srcStride, 0, d.height, d.frame->data, d.frame->linesize);
        d.lastImageKey = image.cacheKey();
    }
    d.frame->pts = pts;
    ++d.received;
    ret = avcodec_send_frame(d.codec, d.frame);
    if (ret < 0)
        return failWith(error, QStringLiteral("avcodec_send_frame failed: %1").arg(avText(ret)));
    // Moved on only after the encoder took the picture, so a refused one does not use up its
    // index.
    d.lastPts = pts;
    return d.drain(error);
}

bool CpuH264Writer::finalize(QString *error)
{
    Impl &d = *m_d;
    if (!d.writing)
        return failWith(error, QStringLiteral("the writer is not open"));
    bool ok = true;
    QString why;
    // A null frame tells the encoder to hand out what it still holds. AVERROR_EOF means it was
    // already told so and is no failure.
    int ret = avcodec_send_frame(d.codec, nullptr);
    if (ret < 0 && ret != AVERROR_EOF) {
        ok = false;
        why = QStringLiteral("flush: %1").arg(avText(ret));
    }
    if (ok && !d.drain(&why))
        ok = false;
    // Written even if the flush failed, to complete the file with what did arrive. The tests of ok
    // keep the first error as the one reported.
    ret = av_write_trailer(d.format);
    if (ret < 0 && ok) {
        ok = false;
        why = QStringLiteral("writing the end of \"%1\" failed: %2").arg(d.path, avText(ret));
    }
    // What is still buffered reaches the file only now: a full disk shows
    // here, not in any earlier call.
    if (d.format->pb) {
        avio_flush(d.format->pb);
        // Read before closing, which frees the context that holds it.
        const int flushError = d.format->pb->error;
        const int closed = avio_closep(&d.format->pb);
        if ((flushError < 0 || closed < 0) && ok) {
            ok = false;
            why = QStringLiteral("writing \"%1\" failed: %2").arg(d.path, avText(flushError < 0 ? flushError : closed));
        }
    }
    d.fileCreated = false; // the file is the take's now, whatever happened
    d.release(false);
    if (!ok)
        return failWith(error, why);
    return true;
}

void CpuH264Writer::close()
{
    // Deletes the file of an open writer. After finalize there is nothing left to free or remove,
    // so the call has no effect.
    m_d->release(true);
}

bool CpuH264Writer::isWriting() const
{
    return m_d->writing;
}

QString CpuH264Writer::stats() const
{
    if (!m_d->writing)
        return QStringLiteral("n/a");
    // The muxer's current position in the output, counting bytes that may still sit in its buffer.
    const qint64 bytes = m_d->format && m_d->format->pb ? avio_tell(m_d->format->pb) : 0;
    return QStringLiteral("received=%1 encoded=%2 processed=%3 queuedBytes=%4")
        .arg(m_d->received).arg(m_d->encoded).arg(m_d->processed).arg(bytes);
}

QString CpuH264Writer::path() const
{
    // Stays set after finalize or close, until the next open replaces it.
    return m_d->path;
}

} // namespace velmarinth::recording
