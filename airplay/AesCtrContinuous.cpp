/*
 * Applies AES-128 in counter mode as one unbroken keystream across packets, changing each packet
 * in place. decrypt_packet first spends keystream saved from the previous packet, then runs whole
 * blocks through OpenSSL, then handles a partial tail and saves what that block has left. Packets
 * must therefore come in stream order with none left out.
 */
#include "airplay/AesCtrContinuous.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velmarinth::crypto {

namespace {

[[noreturn]] void throwCipherError(const char *step)
{
    char text[256] = {};
    // Takes the oldest queued error and then empties the queue, so that a later failure does not
    // report a stale one.
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error(std::string(step) + ": " + text);
}

// EVP counts in int; runs of whole blocks longer than this go in slices that
// stay block-aligned.
constexpr size_t kMaxBlockSlice = size_t(1) << 30;

} // namespace

// OpenSSL reads 16 bytes from `key` and 16 from `iv`.
AesCtrContinuous::AesCtrContinuous(const uint8_t *key, const uint8_t *iv)
{
    m_ctx = EVP_CIPHER_CTX_new();
    if (!m_ctx)
        throw std::runtime_error("AesCtrContinuous: ctx alloc");
    if (EVP_EncryptInit_ex(m_ctx, EVP_aes_128_ctr(), nullptr, key, iv) != 1) {
        // A constructor that throws runs no destructor, so the context is freed here.
        EVP_CIPHER_CTX_free(m_ctx);
        m_ctx = nullptr;
        throwCipherError("AesCtrContinuous: EncryptInit");
    }
    EVP_CIPHER_CTX_set_padding(m_ctx, 0);
}

AesCtrContinuous::~AesCtrContinuous() { EVP_CIPHER_CTX_free(m_ctx); }

void AesCtrContinuous::start_fresh_block()
{
    if (m_blockOffset == 0)
        return;
    // Encrypting filler moves the cipher to the next block boundary; the output is thrown away.
    uint8_t scratch[16] = {};
    int n = 0;
    if (EVP_EncryptUpdate(m_ctx, scratch, &n, scratch, 16 - m_blockOffset) != 1)
        throwCipherError("AesCtrContinuous::start_fresh_block");
    m_blockOffset = 0;
}

void AesCtrContinuous::decrypt_packet(uint8_t *buffer, size_t length)
{
    if (length == 0)
        return;

    // Keystream left over from the previous packet's last partial block.
    const size_t carried = std::min(length, size_t(m_leftover));
    // Unused keystream sits at the end of m_keystream. After a 5-byte tail 11 bytes remain, from
    // index 5. A following 20-byte packet uses them all, and its last 9 bytes form a new tail that
    // leaves 7.
    const uint8_t *ks = m_keystream.data() + (16 - m_leftover);
    for (size_t i = 0; i < carried; ++i)
        buffer[i] ^= ks[i];
    m_leftover -= int32_t(carried);

    start_fresh_block();

    const size_t rest = length - carried;
    const size_t whole = rest & ~size_t(15);
    for (size_t done = 0; done < whole;) {
        const size_t slice = std::min(whole - done, kMaxBlockSlice);
        uint8_t *p = buffer + carried + done;
        int n = 0;
        // Counter mode XORs data with a keystream, so the encrypt call also decrypts.
        if (EVP_EncryptUpdate(m_ctx, p, &n, p, int(slice)) != 1)
            throwCipherError("AesCtrContinuous::decrypt_packet: full blocks");
        done += slice;
    }
    m_blockOffset = int32_t((size_t(m_blockOffset) + whole) % 16);

    // A partial tail: encrypt one whole block whose unused input is zero, so
    // the rest of its output is pure keystream for the next packet.
    const size_t tail = rest % 16;
    if (tail > 0) {
        uint8_t *p = buffer + carried + whole;
        std::array<uint8_t, 16> block {};
        std::memcpy(block.data(), p, tail);
        int n = 0;
        if (EVP_EncryptUpdate(m_ctx, m_keystream.data(), &n, block.data(), 16) != 1)
            throwCipherError("AesCtrContinuous::decrypt_packet: partial block");
        std::memcpy(p, m_keystream.data(), tail);
        m_leftover = int32_t(16 - tail);
        m_blockOffset = (m_blockOffset + 16) % 16;
    }
}

std::vector<uint8_t> AesCtrContinuous::decrypt(const uint8_t *data, size_t length)
{
    // Works on a copy, leaving the input untouched, but advances the same keystream as
    // decrypt_packet.
    std::vector<uint8_t> out(data, data + length);
    decrypt_packet(out.data(), out.size());
    return out;
}

} // namespace velmarinth::crypto
