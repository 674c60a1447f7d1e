#pragma once
// Turns the phone's compressed audio frames (ALAC, AAC-LC, AAC-ELD) into
// interleaved 32-bit float PCM at 44100 Hz through libavcodec and
// libswresample. AirPlay senders describe AAC-ELD only loosely, so for ELD the
// decoder walks a list of AudioSpecificConfig candidates and moves on when one
// accepts packets but never produces audio.
//
// Threads: the object lives on "AudioDecodeThread"; `configure` and `decode`
// are called there (queued), and `audioDecoded` is emitted there. Every
// member is guarded by `mutex`; `counters` and `strategies` may be read from
// any thread.

#include "media/AudioCodecConfig.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>

#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace velmarinth {

class AudioDecoder : public QObject {
    Q_OBJECT
public:
    static constexpr int kCodecAlac = 2;
    static constexpr int kCodecAacEld = 8;
    static constexpr int kOutputRate = 44100;
    // Consecutive rejected packets that re-open the decoder.
    static constexpr int kResetAfterErrors = 50;
    // Accepted packets without any output before the next ELD candidate.
    static constexpr int kPacketsPerCandidate = 200;

    explicit AudioDecoder(QObject *parent = nullptr);
    ~AudioDecoder() override;

    void configure(int codecType, int sampleRate, int channels, int samplesPerFrame);
    void decode(const QByteArray &frame);

    // Decoder names tried for a codec type, in order.
    static QStringList candidateDecoders(int codecType);

    struct Counters {
        quint64 framesIn = 0;
        int errorCount = 0;
        int decodedCount = 0;
        int bufferingCount = 0;
        int resetCount = 0;
        int consecutiveErrors = 0;
        int strategyIndex = 0;
        QString decoderName; // empty: no decoder open
    };
    Counters counters() const;
    std::vector<AscStrategy> strategies() const;

signals:
    void audioDecoded(QByteArray pcmData, int sampleRate, int channels);
    void decoderError(QString message);

protected:
    // The two libavcodec calls of the decode loop. Tests override them to
    // script what the codec answers.
    virtual int sendPacketToCodec(AVCodecContext *ctx, const AVPacket *pkt);
    virtual int receiveFrameFromCodec(AVCodecContext *ctx, AVFrame *frame);

private:
    void openDecoder();
    bool tryOpenDecoder(const QString &name, const QByteArray &extradata);
    bool openCandidate(int index);
    bool advanceAscStrategy();
    QByteArray toInterleavedFloat(const AVFrame *frame);
    void freeResampler();
    void freeCodec();

    int m_codecType = kCodecAacEld;
    int m_sampleRate = 44100;
    int m_channels = 2;
    int m_samplesPerFrame = 480;

    AVCodecContext *m_codecContext = nullptr;
    AVFrame *m_frame = nullptr;
    AVPacket *m_packet = nullptr;
    SwrContext *m_resampler = nullptr;
    int m_resamplerOutRate = 0;
    // What the resampler was built for; a frame that differs rebuilds it.
    int m_resamplerInFormat = -1;
    int m_resamplerInRate = 0;
    int m_resamplerInChannels = 0;
    quint64 m_resamplerInMask = 0;

    mutable QMutex m_mutex;
    std::vector<AscStrategy> m_ascStrategies;
    int m_strategyIndex = 0;
    QString m_decoderName;
    quint64 m_framesIn = 0;
    int m_errorCount = 0;
    int m_decodedCount = 0;
    int m_bufferingCount = 0;
    int m_resetCount = 0;
    int m_consecutiveErrors = 0;
    bool m_firstDecodeLogged = false;
};

} // namespace velmarinth
