/*
 * Accepts a raw 16-byte stream key and hashes it with the connection id into an AES key and an IV;
 * the two hashes differ only in their leading label.
 */
#include "airplay/StreamKeys.h"

#include <QDebug>

#include <charconv>
#include <stdexcept>

namespace velmarinth {

std::string streamConnectionIdText(uint64_t streamConnectionId)
{
    char digits[24];
    // A 64-bit number has at most 20 digits, so the buffer cannot run out. to_chars writes no
    // terminator; result.ptr marks the end.
    const auto result = std::to_chars(digits, digits + sizeof digits, streamConnectionId);
    return std::string(digits, result.ptr);
}

StreamKeys derive_stream_keys(uint64_t streamConnectionId, const crypto::Bytes &rawKey)
{
    if (rawKey.size() != crypto::kAes128KeySize)
        throw std::invalid_argument("derive_stream_keys: the raw key must be 16 bytes");
    const std::string id = streamConnectionIdText(streamConnectionId);
    StreamKeys keys;
    keys.key = crypto::sha512({crypto::bytesOf("AirPlayStreamKey"), crypto::bytesOf(id), crypto::ByteView(rawKey)});
    keys.iv = crypto::sha512({crypto::bytesOf("AirPlayStreamIV"), crypto::bytesOf(id), crypto::ByteView(rawKey)});
    // SHA-512 gives 64 bytes, of which the first 16 stay. The key size also fits the IV, since an
    // AES block is 16 bytes too.
    keys.key.resize(crypto::kAes128KeySize);
    keys.iv.resize(crypto::kAes128KeySize);
    return keys;
}

std::optional<crypto::Bytes> rawStreamKey(const crypto::Bytes &ekey)
{
    if (ekey.size() == crypto::kAes128KeySize)
        return ekey;
    qWarning().noquote() << "[AirPlay] Stream key arrives wrapped (" << ekey.size()
                         << "bytes): unwrapping a sender's stream key is not supported, so this stream cannot be"
                            " decrypted";
    return std::nullopt;
}

} // namespace velmarinth
