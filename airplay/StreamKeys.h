#pragma once
// The keys of the streams a sender sets up: the raw stream key taken from
// SETUP's "ekey", and the AES-128-CTR key and IV of the mirroring stream
// derived from it and the stream's connection id.
//
// Free functions, no state; any thread.

#include "airplay/Crypto.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmarinth {

struct StreamKeys {
    crypto::Bytes key; // 16
    crypto::Bytes iv;  // 16
};

// The decimal text of the id as an unsigned 64-bit number ("0" for zero,
// never a sign): the form both derivations hash.
std::string streamConnectionIdText(uint64_t streamConnectionId);

// key = SHA-512("AirPlayStreamKey" || D || rawKey)[0..16),
// iv  = SHA-512("AirPlayStreamIV"  || D || rawKey)[0..16), where D is
// streamConnectionIdText(id). rawKey must be 16 bytes; anything else throws
// std::invalid_argument.
StreamKeys derive_stream_keys(uint64_t streamConnectionId, const crypto::Bytes &rawKey);

// The raw 16-byte stream key in a sender's "ekey". A 16-byte "ekey" is the
// key itself. Senders that send the key wrapped (any other size) cannot be
// keyed here: unwrapping is not built, so such data yields no key and the
// reason is logged. This is the one place an unwrapper would go.
std::optional<crypto::Bytes> rawStreamKey(const crypto::Bytes &ekey);

} // namespace velmarinth
