#include "media/AudioDecoder.h"

#include "media/AudioFormatLimits_p.h"
#include "media/FfmpegUtil.h"

#include <QMutexLocker>
#include <QStringList>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cstring>

namespace velmarinth {
namespace {

QString hexOrNone(const QByteArray &bytes)
{
    return bytes.isEmpty() ? QStringLiteral("None") : QString::fromLatin1(bytes.toHex());
}

} // namespace

AudioDecoder::AudioDecoder(QObject *parent)
    : QObject(parent)
    , m_frame(av_frame_alloc())
    , m_packet(av_packet_alloc())
{
}

AudioDecoder::~AudioDecoder()
{
    freeResampler();
    freeCodec();
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
}

QStringList AudioDecoder::candidateDecoders(int codecType)
{
    if (codecType == kCodecAlac)
        return {QStringLiteral("alac")};
    if (codecType == kCodecAacEld)
        return {QStringLiteral("libfdk_aac"), QStringLiteral("aac_at"), QStringLiteral("aac")};
    return {QStringLiteral("aac"), QStringLiteral("libfdk_aac"), QStringLiteral("aac_at")};
}

AudioDecoder::Counters AudioDecoder::counters() const
{
    QMutexLocker lock(&m_mutex);
    Counters c;
    c.framesIn = m_framesIn;
    c.errorCount = m_errorCount;
    c.decodedCount = m_decodedCount;
    c.bufferingCount = m_bufferingCount;
    c.resetCount = m_resetCount;
    c.consecutiveErrors = m_consecutiveErrors;
    c.strategyIndex = m_strategyIndex;
    c.decoderName = m_codecContext ? m_decoderName : QString();
    return c;
}

std::vector<AscStrategy> AudioDecoder::strategies() const
{
    QMutexLocker lock(&m_mutex);
    return m_ascStrategies;
}

void AudioDecoder::configure(int codecType_, int sampleRate_, int channels_, int samplesPerFrame_)
{
    QMutexLocker lock(&m_mutex);
    m_codecType = codecType_;
    m_sampleRate = sampleRate_;
    m_channels = channels_;
    m_samplesPerFrame = samplesPerFrame_;
    m_framesIn = 0;
    m_errorCount = 0;
    m_decodedCount = 0;
    m_bufferingCount = 0;
    m_consecutiveErrors = 0;
    m_firstDecodeLogged = false;
    openDecoder();
}

void AudioDecoder::freeResampler()
{
    swr_free(&m_resampler);
    m_resamplerOutRate = 0;
    m_resamplerInFormat = -1;
    m_resamplerInRate = 0;
    m_resamplerInChannels = 0;
    m_resamplerInMask = 0;
}

void AudioDecoder::freeCodec()
{
    avcodec_free_context(&m_codecContext);
}

void AudioDecoder::openDecoder()
{
    freeResampler();
    freeCodec();
    m_decoderName.clear();

    if (!formatSupported(m_sampleRate, m_channels)) {
        // The values come from the sender; nothing sensible can be opened.
        qCritical("AudioDecoder: unsupported stream format (rate=%d, ch=%d) -- no decoder opened", m_sampleRate,
                  m_channels);
        return;
    }

    if (m_codecType == kCodecAlac) {
        m_ascStrategies.clear();
        m_strategyIndex = 0;
        // libavcodec refuses ALAC without its configuration record, so it is
        // built from the SETUP values.
        const QByteArray config = buildAlacConfig(m_samplesPerFrame, m_channels, m_sampleRate);
        if (tryOpenDecoder(QStringLiteral("alac"), config))
            qInfo("AudioDecoder: ALAC decoder initialized (%dHz, %dch)", m_sampleRate, m_channels);
        else
            qCritical("AudioDecoder: failed to open ALAC decoder");
        return;
    }

    if (m_codecType == kCodecAacEld) {
        m_ascStrategies = buildEldAscStrategies(m_sampleRate, m_channels, m_samplesPerFrame);
        m_strategyIndex = 0;
        for (int i = 0; i < int(m_ascStrategies.size()); ++i)
            qInfo("AudioDecoder: ASC strategy %d: %s -> %s", i, qPrintable(m_ascStrategies[i].description),
                  qPrintable(hexOrNone(m_ascStrategies[i].asc)));
        if (openCandidate(0))
            qInfo("AudioDecoder: opened %s with strategy 0 (%s)", qPrintable(m_decoderName),
                  qPrintable(m_ascStrategies[0].description));
        else
            qCritical("AudioDecoder: no suitable decoder found for AAC-ELD");
        return;
    }

    // AAC-LC, also for types this decoder has no codec of its own for.
    m_ascStrategies.clear();
    m_strategyIndex = 0;
    const QByteArray asc = buildAacLcAudioSpecificConfig(m_sampleRate, m_channels);
    const QStringList names = candidateDecoders(m_codecType);
    for (const QString &name : names) {
        if (tryOpenDecoder(name, asc)) {
            qInfo("AudioDecoder: opened %s for AAC-LC (%dHz, %dch)", qPrintable(name), m_sampleRate, m_channels);
            return;
        }
    }
    for (const QString &name : names) {
        if (tryOpenDecoder(name, QByteArray())) {
            qWarning("AudioDecoder: opened %s for AAC-LC WITHOUT ASC (probe mode)", qPrintable(name));
            return;
        }
    }
    qCritical("AudioDecoder: no suitable decoder found for AAC-LC");
}

bool AudioDecoder::openCandidate(int index)
{
    const QByteArray asc = m_ascStrategies[size_t(index)].asc;
    for (const QString &name : candidateDecoders(m_codecType))
        if (tryOpenDecoder(name, asc))
            return true;
    return false;
}

bool AudioDecoder::tryOpenDecoder(const QString &name, const QByteArray &extradata)
{
    const AVCodec *codec = avcodec_find_decoder_by_name(name.toLatin1().constData());
    if (!codec)
        return false;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (!ctx)
        return false;
    ctx->sample_rate = m_sampleRate;
    av_channel_layout_default(&ctx->ch_layout, m_channels);
    if (!extradata.isEmpty()) {
        auto *buf = static_cast<uint8_t *>(av_mallocz(size_t(extradata.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!buf) {
            avcodec_free_context(&ctx);
            return false;
        }
        std::memcpy(buf, extradata.constData(), size_t(extradata.size()));
        ctx->extradata = buf;
        ctx->extradata_size = int(extradata.size());
    }
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->flags2 |= AV_CODEC_FLAG2_FAST;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return false;
    }
    freeResampler();
    freeCodec();
    m_codecContext = ctx;
    m_decoderName = name;
    return true;
}

int AudioDecoder::sendPacketToCodec(AVCodecContext *ctx, const AVPacket *pkt)
{
    return avcodec_send_packet(ctx, pkt);
}

int AudioDecoder::receiveFrameFromCodec(AVCodecContext *ctx, AVFrame *out)
{
    return avcodec_receive_frame(ctx, out);
}

void AudioDecoder::decode(const QByteArray &input)
{
    std::vector<QByteArray> decoded;
    bool tryNextCandidate = false;
    int outChannels = 0;
    {
        QMutexLocker lock(&m_mutex);
        outChannels = m_channels;
        const quint64 previous = m_framesIn++;
        if (previous == 0)
            qInfo("AudioDecoder: first frame received (%dB, codec=%s, ctx=%s)", int(input.size()),
                  qPrintable(m_decoderName), m_codecContext ? "valid" : "NULL");
        if (m_framesIn % 500 == 0)
            qInfo("AudioDecoder: stats: framesIn=%llu decoded=%d errors=%d buffering=%d resets=%d (codec=%s)",
                  static_cast<unsigned long long>(m_framesIn), m_decodedCount, m_errorCount, m_bufferingCount, m_resetCount,
                  qPrintable(m_decoderName));

        if (!m_codecContext) {
            if (m_errorCount == 0)
                qCritical("AudioDecoder: no decoder initialized");
            ++m_errorCount;
            return;
        }

        av_packet_unref(m_packet);
        if (av_new_packet(m_packet, int(input.size())) < 0) {
            ++m_errorCount;
            return;
        }
        if (!input.isEmpty())
            std::memcpy(m_packet->data, input.constData(), size_t(input.size()));
        const int sent = sendPacketToCodec(m_codecContext, m_packet);
        av_packet_unref(m_packet);

        if (sent < 0) {
            ++m_errorCount;
            ++m_consecutiveErrors;
            if (m_errorCount <= 10)
                qWarning("AudioDecoder: decode error #%d: %s (codec=%s, payload=%dB, hex=%s)", m_errorCount,
                         qPrintable(media::avErrorString(sent)), qPrintable(m_decoderName), int(input.size()),
                         input.left(8).toHex().constData());
            if (m_consecutiveErrors == kResetAfterErrors) {
                ++m_resetCount;
                qWarning("AudioDecoder: %d consecutive errors, resetting (reset #%d)", m_consecutiveErrors, m_resetCount);
                freeResampler();
                freeCodec();
                openDecoder();
            }
            return;
        }

        int produced = 0;
        for (;;) {
            const int got = receiveFrameFromCodec(m_codecContext, m_frame);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                break;
            if (got < 0) {
                ++m_errorCount;
                break;
            }
            ++produced;
            ++m_decodedCount;
            m_consecutiveErrors = 0;
            if (m_decodedCount == 1 && !m_firstDecodeLogged) {
                m_firstDecodeLogged = true;
                qInfo("AudioDecoder: first frame decoded (codec=%s, after %d errors, fmt=%d rate=%d samples=%d)",
                      qPrintable(m_decoderName), m_errorCount, m_frame->format, m_frame->sample_rate, m_frame->nb_samples);
            }
            QByteArray pcm = toInterleavedFloat(m_frame);
            if (!pcm.isEmpty())
                decoded.push_back(std::move(pcm));
            av_frame_unref(m_frame);
        }

        if (produced == 0) {
            ++m_bufferingCount;
            if (m_bufferingCount <= 5 || m_bufferingCount % 50 == 0)
                qInfo("AudioDecoder: buffering #%d (no output yet, decoded=%d, strategy=%d)", m_bufferingCount,
                      m_decodedCount, m_strategyIndex);
            // Only AAC-ELD has candidates to walk through.
            if (m_codecType == kCodecAacEld && m_bufferingCount > 0 && m_bufferingCount % kPacketsPerCandidate == 0
                && m_decodedCount == 0) {
                qWarning("AudioDecoder: %d frames buffered with 0 output (strategy=%d) -- trying next ASC",
                         m_bufferingCount, m_strategyIndex);
                tryNextCandidate = true;
            }
        }
    }

    // Emitted outside the lock so a direct receiver may call back in.
    for (const QByteArray &pcm : decoded)
        emit audioDecoded(pcm, kOutputRate, outChannels);
    if (tryNextCandidate)
        advanceAscStrategy();
}

bool AudioDecoder::advanceAscStrategy()
{
    QMutexLocker lock(&m_mutex);
    for (;;) {
        ++m_strategyIndex;
        if (m_strategyIndex >= int(m_ascStrategies.size())) {
            qWarning("AudioDecoder: all ASC strategies exhausted");
            return false;
        }
        const AscStrategy &s = m_ascStrategies[size_t(m_strategyIndex)];
        qWarning("AudioDecoder: switching to ASC strategy %d: %s", m_strategyIndex, qPrintable(s.description));
        m_errorCount = 0;
        m_decodedCount = 0;
        m_bufferingCount = 0;
        m_consecutiveErrors = 0;
        freeResampler();
        freeCodec();
        m_decoderName.clear();
        if (openCandidate(m_strategyIndex)) {
            qInfo("AudioDecoder: opened %s with strategy %d (%s)", qPrintable(m_decoderName), m_strategyIndex,
                  qPrintable(s.description));
            return true;
        }
        // A candidate no decoder accepts must not end the trial with no
        // decoder at all: the next one is tried at once.
        qWarning("AudioDecoder: ASC strategy %d failed to open any decoder", m_strategyIndex);
    }
}

QByteArray AudioDecoder::toInterleavedFloat(const AVFrame *in)
{
    if (in->nb_samples < 1)
        return {};
    const int inChannels = in->ch_layout.nb_channels;
    if (in->format == AV_SAMPLE_FMT_FLT && in->sample_rate == kOutputRate && inChannels == m_channels)
        return QByteArray(reinterpret_cast<const char *>(in->data[0]), qsizetype(in->nb_samples) * m_channels * 4);

    const quint64 inMask = in->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? in->ch_layout.u.mask : 0;
    if (m_resampler && (m_resamplerInFormat != in->format || m_resamplerInRate != in->sample_rate
                      || m_resamplerInChannels != inChannels || m_resamplerInMask != inMask)) {
        // A stream that changes its layout mid-way (AAC may) would otherwise
        // be read with the old plane count.
        freeResampler();
    }
    if (!m_resampler) {
        AVChannelLayout outLayout{};
        av_channel_layout_default(&outLayout, m_channels);
        AVChannelLayout inLayout{};
        if (in->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&in->ch_layout) == 0)
            av_channel_layout_default(&inLayout, inChannels);
        else
            av_channel_layout_copy(&inLayout, &in->ch_layout);
        int ret = swr_alloc_set_opts2(&m_resampler, &outLayout, AV_SAMPLE_FMT_FLT, kOutputRate, &inLayout,
                                      AVSampleFormat(in->format), in->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&outLayout);
        av_channel_layout_uninit(&inLayout);
        if (ret >= 0 && m_resampler)
            ret = swr_init(m_resampler);
        if (ret < 0 || !m_resampler) {
            freeResampler();
            qWarning("AudioDecoder: failed to init resampler");
            return {};
        }
        m_resamplerOutRate = kOutputRate;
        m_resamplerInFormat = in->format;
        m_resamplerInRate = in->sample_rate;
        m_resamplerInChannels = inChannels;
        m_resamplerInMask = inMask;
    }

    const int capacity = swr_get_out_samples(m_resampler, in->nb_samples);
    if (capacity < 1)
        return {};
    QByteArray out(qsizetype(capacity) * m_channels * 4, Qt::Uninitialized);
    auto *outPtr = reinterpret_cast<uint8_t *>(out.data());
    const int n = swr_convert(m_resampler, &outPtr, capacity, const_cast<const uint8_t **>(in->extended_data),
                              in->nb_samples);
    if (n <= 0)
        return {};
    out.truncate(qsizetype(n) * m_channels * 4);
    return out;
}

} // namespace velmarinth
