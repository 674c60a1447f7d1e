/*
 * Builds the TLV8 replies and nonces of the pairing messages and checks sender signatures, with
 * error replies built by the same path as ordinary ones.
 */
#include "airplay/PairingMessages.h"

#include <cstring>

namespace velmarinth::pairing {

AirPlayResponse tlvReply(const std::vector<Tlv8Item> &items)
{
    AirPlayResponse response;
    response.setBinaryBody(encodeTlv8(items));
    return response;
}

AirPlayResponse tlvError(uint8_t state)
{
    // tlvError(4) gives the body 06 01 04 07 01 02.
    return tlvReply({{Tlv8Type::State, {state}}, {Tlv8Type::Error, {uint8_t(Tlv8Error::Authentication)}}});
}

std::array<uint8_t, crypto::kChaChaNonceSize> labelNonce(const char *label)
{
    std::array<uint8_t, crypto::kChaChaNonceSize> nonce {};
    // Copies exactly 8 bytes and no terminator, so label must hold at least that many.
    std::memcpy(nonce.data() + 4, label, 8);
    return nonce;
}

bool senderSignatureValid(const Bytes &publicKey, const Bytes &signature, const Bytes &signedData)
{
    if (publicKey.size() != crypto::kEd25519KeySize || signature.size() != crypto::kEd25519SignatureSize)
        return false;
    try {
        // The key goes in without a length, so the size check has to come first.
        const crypto::PKeyPtr key = crypto::ed25519_public_from_bytes(publicKey.data());
        return crypto::ed25519_verify(key.get(), signature, signedData);
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace velmarinth::pairing
