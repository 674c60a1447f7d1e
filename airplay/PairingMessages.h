#pragma once
// Pieces the pair-setup and pair-verify handlers share. Free functions, any
// thread.

#include "airplay/AirPlayRequest.h"
#include "airplay/Crypto.h"
#include "airplay/Tlv8.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace velmarinth::pairing {

using Bytes = crypto::Bytes;

// A byte buffer of secret material, wiped when it goes.
struct Wiped : Bytes {
    using Bytes::Bytes;
    Wiped(Bytes &&b) : Bytes(std::move(b)) {}
    ~Wiped() { OPENSSL_cleanse(data(), size()); }
};

// Wipes secret bytes and empties their buffer.
inline void wipe(Bytes &b)
{
    OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

// A reply whose body is the given TLV8 items.
AirPlayResponse tlvReply(const std::vector<Tlv8Item> &items);

// State = the number of the reply message, Error = authentication.
AirPlayResponse tlvError(uint8_t state);

// The ChaCha20-Poly1305 nonce of a sealed pairing sub-message: four zero
// bytes, then the message's 8-byte label ("PS-Msg05", "PV-Msg02", ...).
std::array<uint8_t, crypto::kChaChaNonceSize> labelNonce(const char *label);

// Whether a sender's Ed25519 signature over the data checks out under its
// key; keys and signatures of the wrong size, or not a key at all, do not.
bool senderSignatureValid(const Bytes &publicKey, const Bytes &signature, const Bytes &signedData);

} // namespace velmarinth::pairing
