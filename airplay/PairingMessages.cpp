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
    return tlvReply({{Tlv8Type::State, {state}}, {Tlv8Type::Error, {uint8_t(Tlv8Error::Authentication)}}});
}

std::array<uint8_t, crypto::kChaChaNonceSize> labelNonce(const char *label)
{
    std::array<uint8_t, crypto::kChaChaNonceSize> nonce {};
    std::memcpy(nonce.data() + 4, label, 8);
    return nonce;
}

} // namespace velmarinth::pairing
