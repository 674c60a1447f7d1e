#pragma once
// What the control server knows about one sender, kept per sender address
// for as long as the sender's session lasts (across reconnections): pairing
// state, the pair-verify secret, the control-channel keys and counters, and
// the stream keys learned at SETUP.
//
// GUI thread only. A session is shared (std::shared_ptr) by the server's
// session map and by any connection that still speaks its encrypted control
// channel, so removing it from the map never leaves a connection holding a
// dangling record.

#include "airplay/Crypto.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmarinth {

class LegacySRP;
class HomeKitSRP;

// One audio stream set up by SETUP.
struct AudioStreamRecord {
    int32_t type = 96;
    uint16_t dataPort = 0;
    uint16_t controlPort = 0;
    int ct = 0;  // compression type
    int sr = 0;  // sample rate
    int sc = 0;  // channels
    int spf = 0; // samples per frame
};

struct ClientSession {
    using Bytes = crypto::Bytes;

    QString deviceName;        // the sender's display name
    std::string clientAddress; // the session's key: the sender's address text
    Bytes clientPublicKey;     // the controller's Ed25519 public key
    // The SRP exchanges of pairing, null when none is in progress. Shared
    // pointers so that this header needs no SRP header, and so that a
    // handler keeps the exchange it is using alive while a pairing reset
    // drops every session's exchange.
    std::shared_ptr<LegacySRP> legacySrp;
    Bytes legacySessionKey;
    std::shared_ptr<HomeKitSRP> homeKitSrp;
    Bytes homeKitSessionKey;
    Bytes sharedSecret;        // X25519 secret of pair-verify (32)
    crypto::PKeyPtr ecdhKey;   // the receiver's ephemeral X25519 key
    Bytes clientEcdhPublic;    // 32
    Bytes ownEcdhPublic;       // 32
    Bytes verifySessionKey;    // key of the pair-verify messages (32)
    Bytes controlReadKey;      // frames from the sender (32)
    Bytes controlWriteKey;     // frames to the sender (32)
    uint64_t controlReadNonce = 0;
    uint64_t controlWriteNonce = 0;
    Bytes videoAesKey;         // the raw video stream key
    Bytes videoAesIv;          // the sender's "eiv"
    Bytes audioAesKey;         // the sender's "shk"
    Bytes audioAesIv;          // the sender's "shiv"
    std::string sessionUUID;
    bool isScreenMirroringSession = false;
    uint64_t streamConnectionId = 0;
    bool hasStreamConnectionId = false;
    // The latest kMaxAudioStreamRecords audio streams set up; older records
    // are dropped, so repeated SETUPs cannot grow the session without end.
    std::vector<AudioStreamRecord> audioStreams;
    static constexpr size_t kMaxAudioStreamRecords = 16;
    Bytes videoKey;            // derived AES key of the mirroring stream (16)
    Bytes videoIv;             // derived AES IV of the mirroring stream (16)
    // Set by a TLV8 pair-verify whose controller key was trusted and whose
    // signature verified; cleared by the next pair-verify and when PIN mode
    // is turned on. In PIN mode SETUP and RECORD need it.
    bool pairingVerified = false;

    // TEARDOWN of the mirroring stream: its id, keys and type-110 records.
    void resetVideo();
    // TEARDOWN of the audio stream: its key, IV and type-96 records.
    void resetAudio();
    // Whether anything of a stream is set up (a mirroring SETUP, a stream id,
    // derived video keys, an audio stream or audio key).
    bool hasStreams() const;

    // The encrypted control channel's keys from the pair-verify secret, with
    // both frame counters back at 0. False (and nothing changed) without a
    // 32-byte secret.
    bool deriveControlKeys();

    // When videoAesKey is 16 bytes and there is a pair-verify secret, the key
    // becomes SHA-512(videoAesKey || sharedSecret)[0..16); otherwise nothing.
    void hashVideoKeyWithSharedSecret();
    // videoKey and videoIv from the stream connection id and the 16-byte
    // videoAesKey. False (and nothing changed) when either is missing.
    bool deriveVideoKeys();
};

} // namespace velmarinth
