/*
 * Opens libx264 for one frame size, feeds it NV12 leases wrapped as libav frames and hands the
 * packets back as byte arrays. The open step checks the config and builds the codec context;
 * encoding and flushing both push into the codec and then pull through one shared drain routine.
 * The state of a run sits in Impl, and once a run is flushed it takes no more frames until the
 * next open. The hardware probe is a quiet trial open along the same path, its answer kept in a
 * process-wide map.
 */
#include "recording/dx/DxH264Encoder.h"

#include "platform/gpu/Switches.h"
#include "recording/dx/DxAvError_p.h"
#include "recording/dx/DxEncoderName_p.h"
#include "recording/render/ExportEncoderProbe.h"

#include <QLoggingCategory>

#include <map>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

Q_LOGGING_CATEGORY(lcDxEncoder, "velmarinth.recording.dx.encoder")

namespace velmarinth::recording::dx {
namespace {

constexpr int kProfileMain = 77;

// Returns false in every case, so a caller can set the reason and leave in one return statement. A
// null error drops the text.
bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// Whether the encoder takes NV12 frames, asked the way this libavcodec answers.
bool acceptsNv12(const AVCodec *codec)
{
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
    // The list stays libavcodec's property and is not freed here. A null list counts as a refusal,
    // because it names no format to find.
    const void *configs = nullptr;
    int count = 0;
    if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_PIX_FORMAT, 0, &configs, &count) < 0 || !configs)
        return false;
    const auto *formats = static_cast<const AVPixelFormat *>(configs);
    for (int i = 0; i < count; ++i) {
        if (formats[i] == AV_PIX_FMT_NV12)
            return true;
    }
    return false;
#else
    if (!codec->pix_fmts)
        return false;
    // This list carries no count; AV_PIX_FMT_NONE marks its end.
    for (const AVPixelFormat *f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == AV_PIX_FMT_NV12)
            return true;
    }
    return false;
#endif
}

// Result of one trial open. detail keeps the success line or the failure reason, so a cache hit
// reports the same text as the first probe.
struct ProbeAnswer {
    bool ok = false;
    QString detail;
};

// Held for the whole trial open, not just the lookup: a second thread asking about the same device
// waits and then finds the answer.
std::mutex g_probeCacheMutex;
std::map<const DxDevice *, ProbeAnswer> g_probeCache; // entries live as long as the process

} // namespace

// State of one run. codec and packet are owned raw pointers that only release() frees.
struct DxH264Encoder::Impl {
    std::shared_ptr<DxDevice> device;
    AVCodecContext *codec = nullptr;
    AVPacket *packet = nullptr;
    Config config;
    bool open = false;
    bool flushed = false;
    // Set by the probe before open(). release() leaves it alone, so it survives the close() that
    // open() starts with.
    bool quiet = false;
    // Both counters are zeroed by a successful open, not by release(), so the totals can still be
    // read after close().
    qint64 framesIn = 0;
    qint64 packetsOut = 0;

    // Both free calls accept null and reset the pointer, so this works after a half-finished open
    // and twice in a row. The codec goes before the device reference.
    void release()
    {
        avcodec_free_context(&codec);
        av_packet_free(&packet);
        device.reset();
        open = false;
        flushed = false;
    }

    // Pulls until the codec wants more input (EAGAIN) or has ended (EOF). Both count as success,
    // so a call may append nothing. On another error the packets already appended stay in the
    // vector.
    bool drain(std::vector<QByteArray> &packets, QString *error)
    {
        for (;;) {
            const int ret = avcodec_receive_packet(codec, packet);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                return true;
            if (ret < 0)
                return fail(error, QStringLiteral("avcodec_receive_packet: ") + detail::avErrorText(ret));
            // QByteArray copies the bytes, which is what allows the unref below and the reuse of
            // one packet for the whole run.
            packets.emplace_back(reinterpret_cast<const char *>(packet->data), packet->size);
            ++packetsOut;
            av_packet_unref(packet);
        }
    }
};

DxH264Encoder::DxH264Encoder() : m_d(std::make_unique<Impl>()) {}

// Frees without draining: packets still inside the codec are dropped unless flush() ran before.
DxH264Encoder::~DxH264Encoder()
{
    m_d->release();
}

bool DxH264Encoder::isOpen() const
{
    return m_d->open;
}

qint64 DxH264Encoder::framesIn() const
{
    return m_d->framesIn;
}

qint64 DxH264Encoder::packetsOut() const
{
    return m_d->packetsOut;
}

bool DxH264Encoder::open(std::shared_ptr<DxDevice> device, const Config &config, QString *error)
{
    // Runs ahead of the checks, so a rejected config ends the previous run too.
    close();
    Impl &d = *m_d;
    if (!device)
        return fail(error, QStringLiteral("no device"));
    // NV12 keeps one chroma pair per 2x2 block of pixels, so an odd side has no whole number of
    // blocks: 1280x721 is refused because 721 % 2 is 1.
    if (config.width < 1 || config.height < 1 || config.width % 2 || config.height % 2)
        return fail(error, QStringLiteral("encoder size %1x%2 must be positive and even (NV12)")
                               .arg(config.width)
                               .arg(config.height));
    if (config.fps < 1)
        return fail(error, QStringLiteral("encoder fps %1 must be positive").arg(config.fps));
    const AVCodec *h264 = avcodec_find_encoder_by_name(kEncoderName);
    if (!h264)
        return fail(error, QStringLiteral("libx264 encoder missing from libavcodec"));
    if (!acceptsNv12(h264))
        return fail(error, QStringLiteral("libx264 does not accept AV_PIX_FMT_NV12 in this libavcodec build"));

    // Exit for failures that deserve a log line: it warns unless quiet, and frees whatever was
    // built so far.
    const auto failOpen = [&](const QString &text) {
        if (!d.quiet)
            qCWarning(lcDxEncoder).noquote() << text;
        d.release();
        return fail(error, text);
    };
    // The device's own encoder stands for the hardware one; switched off, a
    // caller that wants hardware only is told there is none.
    if (config.hardwareOnly && platform::gpu::isForcedOff(platform::gpu::Capability::Encoder))
        return failOpen(QStringLiteral("no hardware H.264 encoder on this machine: libx264 open: ")
                        + platform::gpu::forcedOffReason(platform::gpu::Capability::Encoder));

    // The parameter is empty after this move; code further down has to use d.device.
    d.device = std::move(device);
    d.config = config;
    d.codec = avcodec_alloc_context3(h264);
    if (!d.codec) {
        d.release();
        return fail(error, QStringLiteral("avcodec_alloc_context3 failed"));
    }
    AVCodecContext *c = d.codec;
    c->width = config.width;
    c->height = config.height;
    c->pix_fmt = AV_PIX_FMT_NV12;
    // One pts unit lasts one frame: at 30 fps, pts 45 means 1.5 seconds.
    c->time_base = AVRational{1, config.fps};
    c->framerate = AVRational{config.fps, 1};
    c->bit_rate = config.bitRate;
    c->gop_size = config.gop;
    // Without B-frames the packets leave in the order the frames came in. The byte arrays carry no
    // pts by which a caller could reorder them.
    c->max_b_frames = 0;
    c->profile = kProfileMain;
    // These four values only label the stream. They convert no pixels, so the leases must already
    // hold BT.709 limited-range data.
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    // Private libx264 options are read while the codec opens, so they must be set before
    // avcodec_open2.
    av_opt_set(c->priv_data, "preset", kExportX264Preset, 0);
    av_opt_set(c->priv_data, "profile", "main", 0);
    // AV_CODEC_FLAG_GLOBAL_HEADER is not set, which keeps the parameter sets in the stream instead
    // of moving them to extradata.
    const int ret = avcodec_open2(c, h264, nullptr);
    if (ret < 0)
        return failOpen(QStringLiteral("libx264 open (%1x%2, nv12): ").arg(config.width).arg(config.height)
                        + detail::avErrorText(ret));
    d.packet = av_packet_alloc();
    if (!d.packet) {
        d.release();
        return fail(error, QStringLiteral("av_packet_alloc failed"));
    }
    // Set after the last step that can fail, so encode() and flush() never work on a half-built
    // encoder.
    d.open = true;
    d.flushed = false;
    d.framesIn = 0;
    d.packetsOut = 0;
    const QString line = QStringLiteral("libx264 %1 encoder opened: %2x%3 @ %4 fps, %5 kbit/s, gop %6, on \"%7\"")
                             .arg(config.hardwareOnly ? QStringLiteral("hardware") : QStringLiteral("hardware-or-software"))
                             .arg(config.width)
                             .arg(config.height)
                             .arg(config.fps)
                             .arg(config.bitRate / 1000)
                             .arg(config.gop)
                             .arg(d.device->adapterName());
    if (d.quiet)
        qCDebug(lcDxEncoder).noquote() << line;
    else
        qCInfo(lcDxEncoder).noquote() << line;
    return true;
}

bool DxH264Encoder::encode(const std::shared_ptr<DxTexture> &lease, qint64 pts, std::vector<QByteArray> &packets,
                           QString *error)
{
    Impl &d = *m_d;
    if (!d.open)
        return fail(error, QStringLiteral("encoder is not open"));
    if (d.flushed)
        return fail(error, QStringLiteral("encoder was flushed; open() again to encode more"));
    if (!lease || !lease->texture)
        return fail(error, QStringLiteral("encode: no texture"));
    // The codec was opened for exactly this size and format, and nothing here scales or converts.
    if (lease->format != gpu::Format::NV12 || lease->width != d.config.width || lease->height != d.config.height)
        return fail(error, QStringLiteral("encode: texture is %1x%2 format %3, encoder wants NV12 %4x%5")
                               .arg(lease->width)
                               .arg(lease->height)
                               .arg(std::uint32_t(lease->format))
                               .arg(d.config.width)
                               .arg(d.config.height));
    AVFrame *frame = wrapForLibav(lease);
    if (!frame)
        return fail(error, QStringLiteral("encode: could not wrap the texture as an AVFrame"));
    frame->pts = pts;
    // Copied from the context so that the frame's tags agree with the stream's.
    frame->color_range = d.codec->color_range;
    frame->colorspace = d.codec->colorspace;
    frame->color_primaries = d.codec->color_primaries;
    frame->color_trc = d.codec->color_trc;

    int ret = 0;
    // EAGAIN means the codec takes no input until its output is read. Draining makes room and the
    // second attempt sends the same frame. If that one gets EAGAIN as well, the loop ends with ret
    // negative and the call fails below.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ret = avcodec_send_frame(d.codec, frame);
        if (ret != AVERROR(EAGAIN))
            break;
        if (!d.drain(packets, error)) {
            av_frame_free(&frame);
            return false;
        }
    }
    // Drops only this function's hold on the frame; the encoder keeps its own reference if it
    // still needs the picture. Placed ahead of the error check so both outcomes free it.
    av_frame_free(&frame);
    if (ret < 0) {
        const QString text = QStringLiteral("avcodec_send_frame (pts %1): ").arg(pts) + detail::avErrorText(ret);
        qCWarning(lcDxEncoder).noquote() << text;
        return fail(error, text);
    }
    // Counted once the codec has accepted the frame, even if the drain that follows fails.
    ++d.framesIn;
    return d.drain(packets, error);
}

bool DxH264Encoder::flush(std::vector<QByteArray> &packets, QString *error)
{
    Impl &d = *m_d;
    if (!d.open)
        return fail(error, QStringLiteral("encoder is not open"));
    if (!d.flushed) {
        // A null frame announces the end of the stream; from then on drain() finishes on EOF
        // instead of EAGAIN. An EOF here means the codec was already told.
        const int ret = avcodec_send_frame(d.codec, nullptr);
        if (ret < 0 && ret != AVERROR_EOF)
            return fail(error, QStringLiteral("avcodec_send_frame(flush): ") + detail::avErrorText(ret));
        // Set before draining, so a flush() repeated after a failed drain only pulls again and
        // does not signal twice.
        d.flushed = true;
    }
    if (!d.drain(packets, error))
        return false;
    qCDebug(lcDxEncoder) << "flushed:" << d.framesIn << "frames in," << d.packetsOut << "packets out";
    return true;
}

// Throws away what the codec still holds; a caller that wants the last packets calls flush()
// first.
void DxH264Encoder::close()
{
    Impl &d = *m_d;
    if (d.open && !d.quiet)
        qCDebug(lcDxEncoder) << "libx264 closed after" << d.framesIn << "frames," << d.packetsOut << "packets";
    d.release();
}

bool DxH264Encoder::probeHardware(const std::shared_ptr<DxDevice> &device, QString *detail)
{
    if (!device) {
        if (detail)
            *detail = QStringLiteral("no device");
        return false;
    }
    std::lock_guard<std::mutex> lock(g_probeCacheMutex);
    const auto hit = g_probeCache.find(device.get());
    if (hit != g_probeCache.end()) {
        if (detail)
            *detail = hit->second.detail;
        return hit->second.ok;
    }
    DxH264Encoder trial;
    trial.m_d->quiet = true;
    Config config;
    config.width = 320;
    config.height = 240;
    config.fps = 30;
    config.bitRate = 2000000;
    config.gop = 30;
    // Sends the trial through the switch check in open(), so a switched-off encoder is reported as
    // absent.
    config.hardwareOnly = true;
    QString why;
    ProbeAnswer answer;
    answer.ok = trial.open(device, config, &why);
    answer.detail = answer.ok ? QStringLiteral("libx264 hardware encoder opened on \"%1\"").arg(device->adapterName()) : why;
    trial.close();
    g_probeCache[device.get()] = answer;
    // Reached only on a cache miss, so a device's probe result is logged once however often
    // callers ask.
    if (answer.ok)
        qCInfo(lcDxEncoder).noquote() << "probe:" << answer.detail;
    else
        qCWarning(lcDxEncoder).noquote() << "probe: no hardware H.264 encoder:" << answer.detail;
    if (detail)
        *detail = answer.detail;
    return answer.ok;
}

} // namespace velmarinth::recording::dx
