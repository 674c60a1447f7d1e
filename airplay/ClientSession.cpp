#include "airplay/ClientSession.h"

#include <QDebug>

#include <algorithm>

namespace velmarinth {

namespace {

void removeStreamsOfType(std::vector<AudioStreamRecord> &streams, int32_t type)
{
    streams.erase(std::remove_if(streams.begin(), streams.end(),
                                 [type](const AudioStreamRecord &r) { return r.type == type; }),
                  streams.end());
}

} // namespace

void ClientSession::resetVideo()
{
    isScreenMirroringSession = false;
    streamConnectionId = 0;
    hasStreamConnectionId = false;
    videoKey.clear();
    videoIv.clear();
    removeStreamsOfType(audioStreams, 110);
}

void ClientSession::resetAudio()
{
    audioAesKey.clear();
    audioAesIv.clear();
    removeStreamsOfType(audioStreams, 96);
}

bool ClientSession::hasStreams() const
{
    return isScreenMirroringSession || hasStreamConnectionId || !videoKey.empty() || !audioStreams.empty()
        || !audioAesKey.empty();
}

bool ClientSession::deriveControlKeys()
{
    if (sharedSecret.size() != 32) {
        qWarning().noquote() << "[Session] Cannot derive control keys — no shared secret";
        return false;
    }
    const auto salt = crypto::bytesOf("Control-Salt");
    // The receiver reads with the key named for the sender's writing, and
    // writes with the one named for the sender's reading.
    controlReadKey = crypto::hkdf_sha512(sharedSecret, salt, crypto::bytesOf("Control-Write-Encryption-Key"), 32);
    controlWriteKey = crypto::hkdf_sha512(sharedSecret, salt, crypto::bytesOf("Control-Read-Encryption-Key"), 32);
    controlReadNonce = 0;
    controlWriteNonce = 0;
    // Key material never goes to the log: only that the keys exist.
    qInfo().noquote() << "[Session] Control channel encryption keys derived (read and write keys,"
                      << controlReadKey.size() << "bytes each)";
    return true;
}

} // namespace velmarinth
