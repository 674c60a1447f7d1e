#pragma once
// TLV8: the type-length-value format of the pairing messages ("/pair-setup",
// "/pair-verify"). Each item is a type byte, a length byte and up to 255
// value bytes; a longer value travels as consecutive fragments of the same
// type, which the decoder joins again.
//
// Plain values and free functions; no state, any thread.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace velmarinth {

enum class Tlv8Type : uint8_t {
    Identifier = 1,    // pairing identifier (text bytes)
    Salt = 2,          // SRP salt
    PublicKey = 3,     // SRP public value or Ed25519 long-term key
    Proof = 4,         // SRP proof
    EncryptedData = 5, // ChaCha20-Poly1305 ciphertext and tag
    State = 6,         // message number 1..6
    Error = 7,         // error code
    Signature = 10,    // Ed25519 signature
};

// The only error code the receiver sends.
enum class Tlv8Error : uint8_t {
    Authentication = 2,
};

struct Tlv8Item {
    uint8_t type = 0;
    std::vector<uint8_t> value;

    Tlv8Item() = default;
    Tlv8Item(uint8_t type, std::vector<uint8_t> value) : type(type), value(std::move(value)) {}
    Tlv8Item(Tlv8Type type, std::vector<uint8_t> value) : type(uint8_t(type)), value(std::move(value)) {}
};

// Every item of one type, its values joined in the order they appeared.
using Tlv8Map = std::unordered_map<uint8_t, std::vector<uint8_t>>;

// Items in the given order; values over 255 bytes are split into fragments
// and an empty value becomes the two bytes type, 0.
std::vector<uint8_t> encodeTlv8(const std::vector<Tlv8Item> &items);

// Never fails: a truncated item and everything after it are dropped, a
// single trailing byte is ignored, and input under two bytes gives an empty
// map. The result never holds more bytes than the input.
Tlv8Map decodeTlv8(const uint8_t *data, size_t size);
Tlv8Map decodeTlv8(const std::vector<uint8_t> &bytes);

// The value of a type, or null when the message has no item of that type.
const std::vector<uint8_t> *tlv8Find(const Tlv8Map &map, Tlv8Type type);

} // namespace velmarinth
