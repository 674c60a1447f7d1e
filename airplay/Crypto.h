#pragma once
// The AirPlay code's only door to libcrypto: hashes, HKDF, X25519, Ed25519,
// AES-128 (CTR, CBC, GCM) and ChaCha20-Poly1305 over OpenSSL 3's EVP interfaces.
//
// Every function is stateless: each call makes its own OpenSSL context and
// frees it before returning, so any thread may call any function.
//
// Errors: a function that fails throws std::runtime_error whose text is
// "<function>: <step>: <OpenSSL error text>" (or "<function>: <text>" for
// one-step functions). Verification and decryption never throw: they report
// failure as false or as an empty result, so an empty plaintext always means
// "rejected".
//
// Key, IV and nonce arguments are pointers to buffers of the documented size;
// their lengths are not checked. Key handles are OpenSSL EVP_PKEY objects
// owned through PKeyPtr.
//
// For streaming AES-128-CTR over many packets see AesCtrContinuous.h.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmarinth::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

struct PKeyDeleter {
    void operator()(EVP_PKEY *key) const noexcept { EVP_PKEY_free(key); }
};
// An owned key handle. Functions that create a key hand it over in one of these.
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

inline constexpr size_t kSha1Size = 20;
inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha512Size = 64;
inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kEd25519KeySize = 32;      // public key and seed alike
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kAes128KeySize = 16;
inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kAesGcmIvSize = 16;         // the IV length AirPlay uses, not GCM's usual 12
inline constexpr size_t kChaChaKeySize = 32;
inline constexpr size_t kChaChaNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;          // GCM and Poly1305 tags

// The bytes of a text or a QByteArray (std::string_view(ba.constData(), ba.size())),
// without a copy: bytesOf("Control-Salt").
inline ByteView bytesOf(std::string_view text)
{
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

// ---- hashes -------------------------------------------------------------
// The digest of one buffer, or of the concatenation of several parts (empty
// parts are skipped): sha512({a, b, c}).
Bytes sha512(const uint8_t *data, size_t length);
Bytes sha512(ByteView data);
Bytes sha512(std::initializer_list<ByteView> parts);
Bytes sha512(std::span<const ByteView> parts);

Bytes sha256(const uint8_t *data, size_t length);
Bytes sha256(ByteView data);
Bytes sha256(std::initializer_list<ByteView> parts);

Bytes sha1(const uint8_t *data, size_t length);
Bytes sha1(ByteView data);
Bytes sha1(std::initializer_list<ByteView> parts);

// ---- HKDF (RFC 5869, extract then expand) over SHA-512 ------------------
// A null or empty salt means the RFC's default (a hash-length string of
// zeros); a null or empty info means no info.
Bytes hkdf_sha512(const uint8_t *ikm, int ikmLength, const uint8_t *salt, size_t saltLength,
                  const uint8_t *info, size_t infoLength, size_t outputLength);
Bytes hkdf_sha512(ByteView ikm, ByteView salt, ByteView info, size_t outputLength);

// ---- X25519 -------------------------------------------------------------
PKeyPtr x25519_generate();
Bytes x25519_get_public(EVP_PKEY *key);                // 32 bytes
PKeyPtr x25519_public_from_bytes(const uint8_t *publicKey); // 32 bytes in
Bytes x25519_derive(EVP_PKEY *ownKey, EVP_PKEY *peerKey);   // 32-byte shared secret

// ---- Ed25519 (pure, over the whole message) -----------------------------
PKeyPtr ed25519_generate();
Bytes ed25519_get_public(EVP_PKEY *key);                 // 32 bytes
Bytes ed25519_get_seed(EVP_PKEY *key);                   // the 32-byte private seed
PKeyPtr ed25519_key_from_seed(const uint8_t *seed);      // 32 bytes in
PKeyPtr ed25519_public_from_bytes(const uint8_t *publicKey); // 32 bytes in
Bytes ed25519_sign(EVP_PKEY *privateKey, const uint8_t *message, size_t length); // 64 bytes
Bytes ed25519_sign(EVP_PKEY *privateKey, ByteView message);
// True only when the signature verifies; never throws.
bool ed25519_verify(EVP_PKEY *publicKey, const uint8_t *signature, size_t signatureLength,
                    const uint8_t *message, size_t messageLength) noexcept;
bool ed25519_verify(EVP_PKEY *publicKey, ByteView signature, ByteView message) noexcept;

// ---- AES-128 ------------------------------------------------------------
// One-shot CTR: data XOR the keystream that starts at the IV's counter
// block; encrypts and decrypts alike.
Bytes aes128_ctr(const uint8_t *key, const uint8_t *iv, const uint8_t *data, size_t length);
Bytes aes128_ctr(const uint8_t *key, const uint8_t *iv, ByteView data);

// CBC decryption without padding over whole 16-byte blocks (the RTP audio
// payloads): `length` must be a multiple of 16, else it throws
// "aes128_cbc_decrypt: length". Every call starts a fresh chain from the IV.
// The _into form writes the `length` plaintext bytes to `out`, which may be
// `data` itself.
Bytes aes128_cbc_decrypt(const uint8_t *key, const uint8_t *iv, const uint8_t *data, size_t length);
void aes128_cbc_decrypt_into(const uint8_t *key, const uint8_t *iv, const uint8_t *data, size_t length,
                             uint8_t *out);

// GCM with a 16-byte IV and no associated data. Encryption returns the
// ciphertext followed by the 16-byte tag; decryption takes that form and
// returns the plaintext, or an empty result when anything is wrong
// (shorter than a tag, bad tag, wrong key or IV).
Bytes aes128_gcm_encrypt(const uint8_t *key, const uint8_t *iv, const uint8_t *plaintext, size_t length);
Bytes aes128_gcm_encrypt(const uint8_t *key, const uint8_t *iv, ByteView plaintext);
Bytes aes128_gcm_decrypt(const uint8_t *key, const uint8_t *iv, const uint8_t *input, size_t length) noexcept;
Bytes aes128_gcm_decrypt(const uint8_t *key, const uint8_t *iv, ByteView input) noexcept;

// ---- ChaCha20-Poly1305 (RFC 8439) ---------------------------------------
// 32-byte key, 12-byte nonce; the output is the ciphertext followed by the
// 16-byte tag. Decryption returns an empty result on any failure, including
// a valid tag over an empty plaintext.
Bytes chacha20_poly1305_encrypt(const uint8_t *key, const uint8_t *nonce, const uint8_t *plaintext,
                                size_t length, const uint8_t *aad, size_t aadLength);
Bytes chacha20_poly1305_encrypt(const uint8_t *key, const uint8_t *nonce, ByteView plaintext,
                                ByteView aad = {});
Bytes chacha20_poly1305_decrypt(const uint8_t *key, const uint8_t *nonce, const uint8_t *input,
                                size_t length, const uint8_t *aad, size_t aadLength) noexcept;
Bytes chacha20_poly1305_decrypt(const uint8_t *key, const uint8_t *nonce, ByteView input,
                                ByteView aad = {}) noexcept;

// ---- randomness and text ------------------------------------------------
// Bytes from OpenSSL's CSPRNG; throws when the generator fails.
Bytes random_bytes(size_t count);

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string to_hex(const uint8_t *data, size_t length);
std::string to_hex(ByteView data);

// The earliest error of this thread's OpenSSL error queue as text, or
// "unknown OpenSSL error" when the queue is empty. The queue is cleared.
std::string openssl_error_text();

} // namespace velmarinth::crypto
