#pragma once
// AES-128-CTR whose keystream runs on from one packet to the next: byte k of
// everything fed through one object (counted from construction) is XORed
// with byte k of the AES-128-CTR keystream of its key and IV, however the
// bytes are cut into packets. The mirroring receiver keeps one per video key
// set and decrypts every payload with it.
//
// Not locked: the owner serialises its use (one thread at a time). There is
// no reset: a new key, IV or stream means a new object. Constructing throws
// std::runtime_error ("AesCtrContinuous: ctx alloc", "AesCtrContinuous:
// EncryptInit: <OpenSSL text>"); a failing cipher call throws too, after
// which the object's keystream position is undefined and it must be dropped.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmarinth::crypto {

class AesCtrContinuous {
public:
    // key and iv: 16 bytes each; the IV is the first counter block, counted
    // up as one big-endian 128-bit number per block.
    AesCtrContinuous(const uint8_t *key, const uint8_t *iv);
    ~AesCtrContinuous();

    AesCtrContinuous(const AesCtrContinuous &) = delete;
    AesCtrContinuous &operator=(const AesCtrContinuous &) = delete;

    // Decrypts (or encrypts: CTR is symmetric) in place; allocates nothing.
    void decrypt_packet(uint8_t *buffer, size_t length);
    // A decrypted copy of the data.
    std::vector<uint8_t> decrypt(const uint8_t *data, size_t length);

private:
    void start_fresh_block();

    EVP_CIPHER_CTX *m_ctx = nullptr;
    int32_t m_blockOffset = 0; // position inside the cipher's counter block; 0 between calls
    int32_t m_leftover = 0;    // unused keystream bytes at the end of `keystream` (0..15)
    std::array<uint8_t, 16> m_keystream {};
};

} // namespace velmarinth::crypto
