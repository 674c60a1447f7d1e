#pragma once
// The mirror audio pipeline between the receiver and the speakers, as one
// object the controller owns beside MirrorVideoChain: the decoder on its
// "AudioDecodeThread", the player, and the echo reference handed to the
// voice path (the phone's sound at the level the player puts out).
//
// Threads:
// - The decoder lives on "AudioDecodeThread" from startDecodeThread on and
//   is reached only through queued calls; its audioDecoded signal is
//   connected by the owner, which calls play with each block on its own
//   thread.
// - Everything else, the player included, runs on the owner's (GUI) thread.
// - The decoder is shared with the thread, so a decoder stuck in a call when
//   the thread stops is abandoned with it (see WorkerThread) and stays valid
//   until the call returns.

#include "foundation/WorkerThread.h"

#include <QByteArray>

#include <chrono>
#include <memory>

namespace velmarinth {

class AudioDecoder;
class AudioPlayer;

namespace media {

class MirrorAudioChain {
public:
    MirrorAudioChain();
    ~MirrorAudioChain();

    MirrorAudioChain(const MirrorAudioChain &) = delete;
    MirrorAudioChain &operator=(const MirrorAudioChain &) = delete;

    AudioDecoder *decoder() const { return m_decoder.get(); }
    AudioPlayer *player() const { return m_player.get(); }

    // Moves the decoder onto "AudioDecodeThread" and starts its event loop;
    // called before any signal can reach the decoder.
    void startDecodeThread();
    // Stops the thread within the bound; a decoder stuck in a call is
    // abandoned with its thread, which keeps it.
    void stopDecodeThread(std::chrono::milliseconds bound);

    // A decoded block on the owner's thread, to the player.
    void play(const QByteArray &pcm);

    // The block as the echo canceller's reference: every sample times the
    // player's volume times its headroom, the level the speakers get, so the
    // filter need not re-learn when the volume moves near full.
    QByteArray echoReference(const QByteArray &pcm) const;
    static QByteArray scaledSamples(const QByteArray &pcm, float gain);

private:
    std::shared_ptr<AudioDecoder> m_decoder;
    std::unique_ptr<AudioPlayer> m_player;
    // Last: stopped and destroyed before the decoder it runs.
    WorkerThread m_decodeWorker {QStringLiteral("AudioDecodeThread"), QThread::HighestPriority};
};

} // namespace media
} // namespace velmarinth
