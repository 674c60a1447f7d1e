#include "media/AudioDecoder.h"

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

bool formatSupported(int sampleRate, int channels)
{
    return channels >= 1 && channels <= 8 && sampleRate >= 8000 && sampleRate <= 192000;
}

} // namespace

AudioDecoder::AudioDecoder(QObject *parent)
    : QObject(parent)
    , frame(av_frame_alloc())
    , packet(av_packet_alloc())
{
}

AudioDecoder::~AudioDecoder()
{
    freeResampler();
    freeCodec();
    av_frame_free(&frame);
    av_packet_free(&packet);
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
    QMutexLocker lock(&mutex);
    Counters c;
    c.framesIn = framesIn;
    c.errorCount = errorCount;
    c.decodedCount = decodedCount;
    c.bufferingCount = bufferingCount;
    c.resetCount = resetCount;
    c.consecutiveErrors = consecutiveErrors;
    c.strategyIndex = strategyIndex;
    c.decoderName = codecContext ? decoderName : QString();
    return c;
}

std::vector<AscStrategy> AudioDecoder::strategies() const
{
    QMutexLocker lock(&mutex);
    return ascStrategies;
}

void AudioDecoder::configure(int codecType_, int sampleRate_, int channels_, int samplesPerFrame_)
{
    QMutexLocker lock(&mutex);
    codecType = codecType_;
    sampleRate = sampleRate_;
    channels = channels_;
    samplesPerFrame = samplesPerFrame_;
    framesIn = 0;
    errorCount = 0;
    decodedCount = 0;
    bufferingCount = 0;
    consecutiveErrors = 0;
    firstDecodeLogged = false;
    openDecoder();
}

void AudioDecoder::freeResampler()
{
    swr_free(&resampler);
    resamplerOutRate = 0;
    resamplerInFormat = -1;
    resamplerInRate = 0;
    resamplerInChannels = 0;
    resamplerInMask = 0;
}

void AudioDecoder::freeCodec()
{
    avcodec_free_context(&codecContext);
}

void AudioDecoder::openDecoder()
{
    freeResampler();
    freeCodec();
    decoderName.clear();

    if (!formatSupported(sampleRate, channels)) {
        // The values come from the sender; nothing sensible can be opened.
        qCritical("AudioDecoder: unsupported stream format (rate=%d, ch=%d) -- no decoder opened", sampleRate,
                  channels);
        return;
    }

    if (codecType == kCodecAlac) {
        ascStrategies.clear();
        strategyIndex = 0;
        // libavcodec refuses ALAC without its configuration record, so it is
        // built from the SETUP values.
        const QByteArray config = buildAlacConfig(samplesPerFrame, channels, sampleRate);
        if (tryOpenDecoder(QStringLiteral("alac"), config))
            qInfo("AudioDecoder: ALAC decoder initialized (%dHz, %dch)", sampleRate, channels);
        else
            qCritical("AudioDecoder: failed to open ALAC decoder");
        return;
    }

    if (codecType == kCodecAacEld) {
        ascStrategies = buildEldAscStrategies(sampleRate, channels, samplesPerFrame);
        strategyIndex = 0;
        for (int i = 0; i < int(ascStrategies.size()); ++i)
            qInfo("AudioDecoder: ASC strategy %d: %s -> %s", i, qPrintable(ascStrategies[i].description),
                  qPrintable(hexOrNone(ascStrategies[i].asc)));
        if (openCandidate(0))
            qInfo("AudioDecoder: opened %s with strategy 0 (%s)", qPrintable(decoderName),
                  qPrintable(ascStrategies[0].description));
        else
            qCritical("AudioDecoder: no suitable decoder found for AAC-ELD");
        return;
    }

    // AAC-LC, also for types this decoder has no codec of its own for.
    ascStrategies.clear();
    strategyIndex = 0;
    const QByteArray asc = buildAacLcAudioSpecificConfig(sampleRate, channels);
    const QStringList names = candidateDecoders(codecType);
    for (const QString &name : names) {
        if (tryOpenDecoder(name, asc)) {
            qInfo("AudioDecoder: opened %s for AAC-LC (%dHz, %dch)", qPrintable(name), sampleRate, channels);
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
    const QByteArray asc = ascStrategies[size_t(index)].asc;
    for (const QString &name : candidateDecoders(codecType))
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
    ctx->sample_rate = sampleRate;
    av_channel_layout_default(&ctx->ch_layout, channels);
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
    codecContext = ctx;
    decoderName = name;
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
        QMutexLocker lock(&mutex);
        outChannels = channels;
        const quint64 previous = framesIn++;
        if (previous == 0)
            qInfo("AudioDecoder: first frame received (%dB, codec=%s, ctx=%s)", int(input.size()),
                  qPrintable(decoderName), codecContext ? "valid" : "NULL");
        if (framesIn % 500 == 0)
            qInfo("AudioDecoder: stats: framesIn=%llu decoded=%d errors=%d buffering=%d resets=%d (codec=%s)",
                  static_cast<unsigned long long>(framesIn), decodedCount, errorCount, bufferingCount, resetCount,
                  qPrintable(decoderName));

        if (!codecContext) {
            if (errorCount == 0)
                qCritical("AudioDecoder: no decoder initialized");
            ++errorCount;
            return;
        }

        av_packet_unref(packet);
        if (av_new_packet(packet, int(input.size())) < 0) {
            ++errorCount;
            return;
        }
        if (!input.isEmpty())
            std::memcpy(packet->data, input.constData(), size_t(input.size()));
        const int sent = sendPacketToCodec(codecContext, packet);
        av_packet_unref(packet);

        if (sent < 0) {
            ++errorCount;
            ++consecutiveErrors;
            if (errorCount <= 10)
                qWarning("AudioDecoder: decode error #%d: %s (codec=%s, payload=%dB, hex=%s)", errorCount,
                         qPrintable(media::avErrorString(sent)), qPrintable(decoderName), int(input.size()),
                         input.left(8).toHex().constData());
            if (consecutiveErrors == kResetAfterErrors) {
                ++resetCount;
                qWarning("AudioDecoder: %d consecutive errors, resetting (reset #%d)", consecutiveErrors, resetCount);
                freeResampler();
                freeCodec();
                openDecoder();
            }
            return;
        }

        int produced = 0;
        for (;;) {
            const int got = receiveFrameFromCodec(codecContext, frame);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                break;
            if (got < 0) {
                ++errorCount;
                break;
            }
            ++produced;
            ++decodedCount;
            consecutiveErrors = 0;
            if (decodedCount == 1 && !firstDecodeLogged) {
                firstDecodeLogged = true;
                qInfo("AudioDecoder: first frame decoded (codec=%s, after %d errors, fmt=%d rate=%d samples=%d)",
                      qPrintable(decoderName), errorCount, frame->format, frame->sample_rate, frame->nb_samples);
            }
            QByteArray pcm = toInterleavedFloat(frame);
            if (!pcm.isEmpty())
                decoded.push_back(std::move(pcm));
            av_frame_unref(frame);
        }

        if (produced == 0) {
            ++bufferingCount;
            if (bufferingCount <= 5 || bufferingCount % 50 == 0)
                qInfo("AudioDecoder: buffering #%d (no output yet, decoded=%d, strategy=%d)", bufferingCount,
                      decodedCount, strategyIndex);
            // Only AAC-ELD has candidates to walk through.
            if (codecType == kCodecAacEld && bufferingCount > 0 && bufferingCount % kPacketsPerCandidate == 0
                && decodedCount == 0) {
                qWarning("AudioDecoder: %d frames buffered with 0 output (strategy=%d) -- trying next ASC",
                         bufferingCount, strategyIndex);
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
    QMutexLocker lock(&mutex);
    for (;;) {
        ++strategyIndex;
        if (strategyIndex >= int(ascStrategies.size())) {
            qWarning("AudioDecoder: all ASC strategies exhausted");
            return false;
        }
        const AscStrategy &s = ascStrategies[size_t(strategyIndex)];
        qWarning("AudioDecoder: switching to ASC strategy %d: %s", strategyIndex, qPrintable(s.description));
        errorCount = 0;
        decodedCount = 0;
        bufferingCount = 0;
        consecutiveErrors = 0;
        freeResampler();
        freeCodec();
        decoderName.clear();
        if (openCandidate(strategyIndex)) {
            qInfo("AudioDecoder: opened %s with strategy %d (%s)", qPrintable(decoderName), strategyIndex,
                  qPrintable(s.description));
            return true;
        }
        // A candidate no decoder accepts must not end the trial with no
        // decoder at all: the next one is tried at once.
        qWarning("AudioDecoder: ASC strategy %d failed to open any decoder", strategyIndex);
    }
}

QByteArray AudioDecoder::toInterleavedFloat(const AVFrame *in)
{
    if (in->nb_samples < 1)
        return {};
    const int inChannels = in->ch_layout.nb_channels;
    if (in->format == AV_SAMPLE_FMT_FLT && in->sample_rate == kOutputRate && inChannels == channels)
        return QByteArray(reinterpret_cast<const char *>(in->data[0]), qsizetype(in->nb_samples) * channels * 4);

    const quint64 inMask = in->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? in->ch_layout.u.mask : 0;
    if (resampler && (resamplerInFormat != in->format || resamplerInRate != in->sample_rate
                      || resamplerInChannels != inChannels || resamplerInMask != inMask)) {
        // A stream that changes its layout mid-way (AAC may) would otherwise
        // be read with the old plane count.
        freeResampler();
    }
    if (!resampler) {
        AVChannelLayout outLayout{};
        av_channel_layout_default(&outLayout, channels);
        AVChannelLayout inLayout{};
        if (in->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&in->ch_layout) == 0)
            av_channel_layout_default(&inLayout, inChannels);
        else
            av_channel_layout_copy(&inLayout, &in->ch_layout);
        int ret = swr_alloc_set_opts2(&resampler, &outLayout, AV_SAMPLE_FMT_FLT, kOutputRate, &inLayout,
                                      AVSampleFormat(in->format), in->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&outLayout);
        av_channel_layout_uninit(&inLayout);
        if (ret >= 0 && resampler)
            ret = swr_init(resampler);
        if (ret < 0 || !resampler) {
            freeResampler();
            qWarning("AudioDecoder: failed to init resampler");
            return {};
        }
        resamplerOutRate = kOutputRate;
        resamplerInFormat = in->format;
        resamplerInRate = in->sample_rate;
        resamplerInChannels = inChannels;
        resamplerInMask = inMask;
    }

    const int capacity = swr_get_out_samples(resampler, in->nb_samples);
    if (capacity < 1)
        return {};
    QByteArray out(qsizetype(capacity) * channels * 4, Qt::Uninitialized);
    auto *outPtr = reinterpret_cast<uint8_t *>(out.data());
    const int n = swr_convert(resampler, &outPtr, capacity, const_cast<const uint8_t **>(in->extended_data),
                              in->nb_samples);
    if (n <= 0)
        return {};
    out.truncate(qsizetype(n) * channels * 4);
    return out;
}

} // namespace velmarinth
