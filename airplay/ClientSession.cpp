/*
 * Resets and derives the stream and control-channel state of one sender. Each derivation checks
 * its inputs before it changes a field. For video the order of calls matters:
 * hashVideoKeyWithSharedSecret replaces videoAesKey in place, and deriveVideoKeys then builds
 * videoKey and videoIv from whatever videoAesKey holds. The two resets each clear one kind of
 * stream, and hasStreams reports what is still set up.
 */
#include "airplay/ClientSession.h"

#include "airplay/StreamKeys.h"

#include <QDebug>

#include <openssl/crypto.h>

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
    // The same secret gives the same keys, so a second call with it would rewind the counters
    // under keys already in use; call this once per secret.
    controlReadNonce = 0;
    controlWriteNonce = 0;
    // Key material never goes to the log: only that the keys exist.
    qInfo().noquote() << "[Session] Control channel encryption keys derived (read and write keys,"
                      << controlReadKey.size() << "bytes each)";
    return true;
}

void ClientSession::hashVideoKeyWithSharedSecret()
{
    if (videoAesKey.size() != crypto::kAes128KeySize || sharedSecret.empty())
        return;
    // The raw key goes in before the secret, and the first 16 of the 64 hash bytes become the new
    // key. A second call would hash that result again, so call it once per raw key.
    crypto::Bytes hashed = crypto::sha512({crypto::ByteView(videoAesKey), crypto::ByteView(sharedSecret)});
    OPENSSL_cleanse(videoAesKey.data(), videoAesKey.size());
    videoAesKey.assign(hashed.begin(), hashed.begin() + crypto::kAes128KeySize);
    OPENSSL_cleanse(hashed.data(), hashed.size());
    qDebug().noquote() << "[Session] Hashed video AES key with ECDH shared secret";
}

bool ClientSession::deriveVideoKeys()
{
    // The flag decides, not the id, since an unset id also reads as 0.
    if (videoAesKey.size() != crypto::kAes128KeySize || !hasStreamConnectionId) {
        qWarning().noquote() << "[Session] Cannot derive video keys: videoAesKey=" << videoAesKey.size()
                             << "bytes, hasStreamConnectionId=" << hasStreamConnectionId;
        return false;
    }
    StreamKeys keys = derive_stream_keys(streamConnectionId, videoAesKey);
    // Assigned only after the derivation has returned, so a throw there leaves the old key and IV
    // together.
    videoKey = std::move(keys.key);
    videoIv = std::move(keys.iv);
    qDebug().noquote() << "[Session] Derived video keys from streamConnectionID"
                       << QString::fromStdString(streamConnectionIdText(streamConnectionId));
    return true;
}

} // namespace velmarinth
