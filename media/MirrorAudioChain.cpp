/*
 * Runs a decoder on its own worker thread, passes decoded blocks to a player, and makes a copy of
 * a block scaled to the playback level.
 */
#include "media/MirrorAudioChain.h"

#include "media/AudioDecoder.h"
#include "media/AudioPlayer.h"

namespace velmarinth::media {

MirrorAudioChain::MirrorAudioChain()
    : m_decoder(std::make_shared<AudioDecoder>())
    , m_player(std::make_unique<AudioPlayer>())
{
}

MirrorAudioChain::~MirrorAudioChain() = default;

void MirrorAudioChain::startDecodeThread()
{
    // Qt lets an object be moved only from the thread it lives in, so this runs before the event
    // loop starts.
    m_decoder->moveToThread(m_decodeWorker.thread());
    m_decodeWorker.keepAlive(m_decoder);
    m_decodeWorker.startEventLoop();
}

void MirrorAudioChain::stopDecodeThread(std::chrono::milliseconds bound)
{
    m_decodeWorker.stop(bound);
}

void MirrorAudioChain::play(const QByteArray &pcm)
{
    m_player->play(pcm);
}

QByteArray MirrorAudioChain::echoReference(const QByteArray &pcm) const
{
    return scaledSamples(pcm, m_player->volume() * AudioPlayer::kHeadroomGain);
}

QByteArray MirrorAudioChain::scaledSamples(const QByteArray &pcm, float gain)
{
    QByteArray scaled(pcm.size(), Qt::Uninitialized);
    // The bytes are read as 32-bit floats: a block of 4096 bytes holds 1024 samples, counted
    // across channels.
    const qsizetype count = pcm.size() / qsizetype(sizeof(float));
    const auto *in = reinterpret_cast<const float *>(pcm.constData());
    auto *out = reinterpret_cast<float *>(scaled.data());
    for (qsizetype i = 0; i < count; ++i)
        out[i] = in[i] * gain;
    return scaled;
}

} // namespace velmarinth::media
