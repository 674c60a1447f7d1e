/*
 * Wraps OpenSSL's EVP interface in functions that return byte vectors or owned keys and keep no
 * state between calls. The hashes share digestParts, the ciphers run their data through
 * cipherSlices, and both authenticated decryptions finish in aeadOpen. Failures come in two
 * styles: an OpenSSL step that fails throws std::runtime_error naming that step, while signature
 * verification and authenticated decryption return false or an empty vector. Both styles empty
 * OpenSSL's error queue, so one failure does not show up in the message of the next.
 */
#include "airplay/Crypto.h"

#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace velmarinth::crypto {

namespace {

// A step can fail without OpenSSL queuing an error, for example when a null key is caught by the
// caller's own test; with an empty queue the message then ends in "unknown OpenSSL error".
[[noreturn]] void fail(const char *step)
{
    throw std::runtime_error(std::string(step) + ": " + openssl_error_text());
}

// Failures that are reported as a result must not leave errors behind for
// the next caller's message.
void dropErrors() noexcept { ERR_clear_error(); }

// Creation can fail and leave p null, so each user of this and the next two owners tests p before
// its first call. Freeing null does nothing, which lets the destructor run without a test.
struct MdCtx {
    EVP_MD_CTX *p = EVP_MD_CTX_new();
    ~MdCtx() { EVP_MD_CTX_free(p); }
};
struct CipherCtx {
    EVP_CIPHER_CTX *p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};
struct PKeyCtx {
    EVP_PKEY_CTX *p;
    ~PKeyCtx() { EVP_PKEY_CTX_free(p); }
};

// OpenSSL's update calls count in int; longer inputs go in slices.
constexpr size_t kMaxSlice = size_t(1) << 30;

// The cipher over the whole input, slice by slice, in the direction the
// context was set up for: the bytes written, or -1 when OpenSSL refuses.
ptrdiff_t cipherSlices(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t length)
{
    size_t produced = 0;
    for (size_t done = 0; done < length;) {
        // 2^30 fits an int and is a multiple of the 16-byte AES block. An input of 2.5 GiB goes in
        // as two slices of 1073741824 bytes and one of 536870912. With length 0 the loop is
        // skipped and neither pointer is used.
        const size_t slice = std::min(length - done, kMaxSlice);
        int n = 0;
        if (EVP_CipherUpdate(ctx, out + produced, &n, in + done, int(slice)) != 1)
            return -1;
        // Output advances by what OpenSSL wrote and input by what it was given, as a block mode
        // may hold bytes back. The caller must provide room for all of it, and after -1 the output
        // may be partly written.
        produced += size_t(n);
        done += slice;
    }
    return ptrdiff_t(produced);
}

// Opens a sealed message (ciphertext, then the 16-byte tag) on a decryption
// context set up with its key and nonce; empty when anything fails,
// authentication included. OpenSSL's error queue is left empty.
Bytes aeadOpen(EVP_CIPHER_CTX *ctx, const uint8_t *input, size_t cipherLength, const uint8_t *aad, size_t aadLength)
{
    // The spare block gives the final call room and keeps the buffer from being empty when the
    // ciphertext is. A message of just the 16-byte tag has an empty plaintext, so its result is
    // empty whether or not the tag matches.
    Bytes out(cipherLength + kAesBlockSize);
    size_t produced = 0;
    int n = 0;
    // The expected tag has to be in the context before the final call, which compares it. The cast
    // is there only because the control call takes a non-const pointer for setting and getting
    // alike.
    bool ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kAeadTagSize),
                                  const_cast<uint8_t *>(input + cipherLength)) == 1;
    // A null output marks these bytes as associated data: they are authenticated but not
    // decrypted, and must go in before the ciphertext.
    if (ok && aad && aadLength > 0)
        ok = aadLength <= size_t(INT_MAX) && EVP_DecryptUpdate(ctx, nullptr, &n, aad, int(aadLength)) == 1;
    if (ok) {
        const ptrdiff_t sliced = cipherSlices(ctx, out.data(), input, cipherLength);
        ok = sliced >= 0;
        produced = ok ? size_t(sliced) : 0;
    }
    // Only this call checks the tag. Until it returns 1 the bytes in out are unauthenticated, so
    // on failure they are dropped with the buffer and not handed to the caller.
    ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + produced, &n) == 1;
    if (!ok) {
        dropErrors();
        return {};
    }
    out.resize(produced + size_t(n));
    return out;
}

// The step names digestParts puts into its error text, so that one routine can report under the
// name of each hash.
struct DigestSteps {
    const char *ctx, *init, *update, *final;
};

Bytes digestParts(const EVP_MD *md, std::span<const ByteView> parts, const DigestSteps &steps)
{
    MdCtx ctx;
    if (!ctx.p)
        fail(steps.ctx);
    if (EVP_DigestInit_ex(ctx.p, md, nullptr) != 1)
        fail(steps.init);
    // Parts are hashed one after another with nothing between them, so "ab", "c" gives the same
    // digest as "abc"; where the boundary matters, callers must fix the lengths. Empty parts are
    // skipped because their pointer may be null.
    for (ByteView part : parts) {
        if (part.empty())
            continue;
        if (EVP_DigestUpdate(ctx.p, part.data(), part.size()) != 1)
            fail(steps.update);
    }
    Bytes out(size_t(EVP_MD_get_size(md)));
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.p, out.data(), &len) != 1)
        fail(steps.final);
    out.resize(len);
    return out;
}

const DigestSteps kSha512Steps {"sha512: ctx", "sha512: init", "sha512: update", "sha512: final"};
const DigestSteps kSha512MultiSteps {"sha512(multi): ctx", "sha512(multi): init", "sha512(multi): update",
                                     "sha512(multi): final"};
const DigestSteps kSha256Steps {"sha256: ctx", "sha256: init", "sha256: update", "sha256: final"};
const DigestSteps kSha256MultiSteps {"sha256(multi): ctx", "sha256(multi): init", "sha256(multi): update",
                                     "sha256(multi): final"};
const DigestSteps kSha1Steps {"sha1: ctx", "sha1: init", "sha1: update", "sha1: final"};
const DigestSteps kSha1MultiSteps {"sha1(multi): ctx", "sha1(multi): init", "sha1(multi): update",
                                   "sha1(multi): final"};

Bytes rawPublicKey(EVP_PKEY *key, const char *step)
{
    Bytes out(32);
    // On entry len is the room in out, on return the bytes written. Raw X25519 and Ed25519 public
    // keys both have 32 bytes.
    size_t len = out.size();
    if (!key || EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1)
        fail(step);
    out.resize(len);
    return out;
}

PKeyPtr generateKey(int type, const char *ctxStep, const char *initStep, const char *keygenStep)
{
    PKeyCtx ctx {EVP_PKEY_CTX_new_id(type, nullptr)};
    if (!ctx.p)
        fail(ctxStep);
    if (EVP_PKEY_keygen_init(ctx.p) != 1)
        fail(initStep);
    // Must start as null: keygen then allocates a new key, which PKeyPtr takes over on return.
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_keygen(ctx.p, &key) != 1)
        fail(keygenStep);
    return PKeyPtr(key);
}

PKeyPtr publicFromBytes(int type, const uint8_t *bytes, const char *step)
{
    // Reads exactly 32 bytes, so the caller must have that many behind the pointer; no length
    // reaches this function to check.
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(type, nullptr, bytes, 32);
    if (!key)
        fail(step);
    return PKeyPtr(key);
}

} // namespace

// ---- hashes -------------------------------------------------------------

Bytes sha512(const uint8_t *data, size_t length)
{
    // One buffer is passed as a span of one part, so single and multi-part hashing run the same
    // code and differ only in their step names.
    const ByteView part(data, length);
    return digestParts(EVP_sha512(), {&part, 1}, kSha512Steps);
}
Bytes sha512(ByteView data) { return sha512(data.data(), data.size()); }
Bytes sha512(std::initializer_list<ByteView> parts)
{
    return digestParts(EVP_sha512(), {parts.begin(), parts.size()}, kSha512MultiSteps);
}
Bytes sha512(std::span<const ByteView> parts) { return digestParts(EVP_sha512(), parts, kSha512MultiSteps); }

Bytes sha256(const uint8_t *data, size_t length)
{
    const ByteView part(data, length);
    return digestParts(EVP_sha256(), {&part, 1}, kSha256Steps);
}
Bytes sha256(ByteView data) { return sha256(data.data(), data.size()); }
Bytes sha256(std::initializer_list<ByteView> parts)
{
    return digestParts(EVP_sha256(), {parts.begin(), parts.size()}, kSha256MultiSteps);
}

Bytes sha1(const uint8_t *data, size_t length)
{
    const ByteView part(data, length);
    return digestParts(EVP_sha1(), {&part, 1}, kSha1Steps);
}
Bytes sha1(ByteView data) { return sha1(data.data(), data.size()); }
Bytes sha1(std::initializer_list<ByteView> parts)
{
    return digestParts(EVP_sha1(), {parts.begin(), parts.size()}, kSha1MultiSteps);
}

// ---- HKDF ---------------------------------------------------------------

Bytes hkdf_sha512(const uint8_t *ikm, int ikmLength, const uint8_t *salt, size_t saltLength,
                  const uint8_t *info, size_t infoLength, size_t outputLength)
{
    PKeyCtx ctx {EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr)};
    if (!ctx.p)
        fail("hkdf_sha512: ctx");
    if (EVP_PKEY_derive_init(ctx.p) != 1)
        fail("hkdf_sha512: derive_init");
    if (EVP_PKEY_CTX_set_hkdf_md(ctx.p, EVP_sha512()) != 1)
        fail("hkdf_sha512: set_md");
    // A missing or empty salt is not set at all, and the same goes for info below. The length is
    // compared with INT_MAX before the cast, since OpenSSL takes it as an int.
    if (salt && saltLength > 0) {
        if (saltLength > INT_MAX || EVP_PKEY_CTX_set1_hkdf_salt(ctx.p, salt, int(saltLength)) != 1)
            fail("hkdf_sha512: set_salt");
    }
    if (EVP_PKEY_CTX_set1_hkdf_key(ctx.p, ikm, ikmLength) != 1)
        fail("hkdf_sha512: set_key");
    if (info && infoLength > 0) {
        if (infoLength > INT_MAX || EVP_PKEY_CTX_add1_hkdf_info(ctx.p, info, int(infoLength)) != 1)
            fail("hkdf_sha512: add_info");
    }
    Bytes out(outputLength);
    size_t len = outputLength;
    // HKDF can give at most 255 hash lengths, with SHA-512 255 * 64 = 16320 bytes; asking for more
    // makes this call fail and throw.
    if (EVP_PKEY_derive(ctx.p, out.data(), &len) != 1)
        fail("hkdf_sha512: derive");
    out.resize(len);
    return out;
}

Bytes hkdf_sha512(ByteView ikm, ByteView salt, ByteView info, size_t outputLength)
{
    // The pointer overload takes the key length as an int, so the size has to be tested before the
    // cast. No OpenSSL call has failed here, hence the direct throw instead of fail.
    if (ikm.size() > size_t(INT_MAX))
        throw std::runtime_error("hkdf_sha512: set_key: input key material too long");
    return hkdf_sha512(ikm.data(), int(ikm.size()), salt.data(), salt.size(), info.data(), info.size(),
                       outputLength);
}

// ---- X25519 -------------------------------------------------------------

PKeyPtr x25519_generate()
{
    return generateKey(EVP_PKEY_X25519, "x25519_generate: ctx", "x25519_generate: keygen_init",
                       "x25519_generate: keygen");
}

Bytes x25519_get_public(EVP_PKEY *key) { return rawPublicKey(key, "x25519_get_public"); }

PKeyPtr x25519_public_from_bytes(const uint8_t *publicKey)
{
    return publicFromBytes(EVP_PKEY_X25519, publicKey, "x25519_public_from_bytes");
}

Bytes x25519_derive(EVP_PKEY *ownKey, EVP_PKEY *peerKey)
{
    // A null own key gives a null context and is reported as a failed ctx step; a null peer key is
    // reported under set_peer.
    PKeyCtx ctx {ownKey ? EVP_PKEY_CTX_new(ownKey, nullptr) : nullptr};
    if (!ctx.p)
        fail("x25519_derive: ctx");
    if (EVP_PKEY_derive_init(ctx.p) != 1)
        fail("x25519_derive: init");
    if (!peerKey || EVP_PKEY_derive_set_peer(ctx.p, peerKey) != 1)
        fail("x25519_derive: set_peer");
    size_t len = 0;
    // With a null output the call only reports the size of the secret, 32 bytes for X25519. The
    // second call does the work and takes len as the room available.
    if (EVP_PKEY_derive(ctx.p, nullptr, &len) != 1)
        fail("x25519_derive: size query");
    Bytes out(len);
    if (EVP_PKEY_derive(ctx.p, out.data(), &len) != 1)
        fail("x25519_derive: derive");
    out.resize(len);
    return out;
}

// ---- Ed25519 ------------------------------------------------------------

PKeyPtr ed25519_generate()
{
    return generateKey(EVP_PKEY_ED25519, "ed25519_generate: ctx", "ed25519_generate: keygen_init",
                       "ed25519_generate: keygen");
}

Bytes ed25519_get_public(EVP_PKEY *key) { return rawPublicKey(key, "ed25519_get_public"); }

Bytes ed25519_get_seed(EVP_PKEY *key)
{
    // The raw private key of Ed25519 is its 32-byte seed. Feeding these bytes to
    // ed25519_key_from_seed gives back the same key pair, so the seed is all that needs storing,
    // and it is as secret as the key.
    Bytes out(32);
    size_t len = out.size();
    if (!key || EVP_PKEY_get_raw_private_key(key, out.data(), &len) != 1)
        fail("ed25519_get_seed");
    out.resize(len);
    return out;
}

PKeyPtr ed25519_key_from_seed(const uint8_t *seed)
{
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
    if (!key)
        fail("ed25519_key_from_seed");
    return PKeyPtr(key);
}

PKeyPtr ed25519_public_from_bytes(const uint8_t *publicKey)
{
    return publicFromBytes(EVP_PKEY_ED25519, publicKey, "ed25519_public_from_bytes");
}

Bytes ed25519_sign(EVP_PKEY *privateKey, const uint8_t *message, size_t length)
{
    MdCtx ctx;
    if (!ctx.p)
        fail("ed25519_sign: ctx");
    // The digest argument stays null because Ed25519 does its own hashing; naming a digest would
    // make the init fail.
    if (!privateKey || EVP_DigestSignInit(ctx.p, nullptr, nullptr, nullptr, privateKey) != 1)
        fail("ed25519_sign: init");
    size_t len = 0;
    // Ed25519 signs in one call over the whole message, with no update steps. This first call only
    // asks for the size, 64 bytes, and the next one signs.
    if (EVP_DigestSign(ctx.p, nullptr, &len, message, length) != 1)
        fail("ed25519_sign: size query");
    Bytes out(len);
    if (EVP_DigestSign(ctx.p, out.data(), &len, message, length) != 1)
        fail("ed25519_sign: sign");
    out.resize(len);
    return out;
}

Bytes ed25519_sign(EVP_PKEY *privateKey, ByteView message)
{
    return ed25519_sign(privateKey, message.data(), message.size());
}

bool ed25519_verify(EVP_PKEY *publicKey, const uint8_t *signature, size_t signatureLength,
                    const uint8_t *message, size_t messageLength) noexcept
{
    MdCtx ctx;
    // The chain stops at the first failure, so a null context or key never reaches OpenSSL.
    // EVP_DigestVerify returns 0 for a wrong signature and can return a negative value for other
    // errors, so only exactly 1 counts as verified.
    bool ok = ctx.p && publicKey && EVP_DigestVerifyInit(ctx.p, nullptr, nullptr, nullptr, publicKey) == 1
        && EVP_DigestVerify(ctx.p, signature, signatureLength, message, messageLength) == 1;
    if (!ok)
        dropErrors();
    return ok;
}

bool ed25519_verify(EVP_PKEY *publicKey, ByteView signature, ByteView message) noexcept
{
    return ed25519_verify(publicKey, signature.data(), signature.size(), message.data(), message.size());
}

// ---- AES-128 ------------------------------------------------------------

Bytes aes128_ctr(const uint8_t *key, const uint8_t *iv, const uint8_t *data, size_t length)
{
    CipherCtx ctx;
    if (!ctx.p)
        fail("aes128_ctr: ctx");
    // Counter mode combines the data with a key stream, so this one function both encrypts and
    // decrypts. key and iv must each have 16 bytes. Every call starts the key stream at iv again,
    // so a stream cut into several calls needs an advanced counter for each, and one key and iv
    // must not serve two different messages.
    if (EVP_EncryptInit_ex(ctx.p, EVP_aes_128_ctr(), nullptr, key, iv) != 1)
        fail("aes128_ctr: init");
    Bytes out(length + 16);
    const ptrdiff_t sliced = cipherSlices(ctx.p, out.data(), data, length);
    if (sliced < 0)
        fail("aes128_ctr: update");
    const size_t produced = size_t(sliced);
    int n = 0;
    if (EVP_EncryptFinal_ex(ctx.p, out.data() + produced, &n) != 1)
        fail("aes128_ctr: final");
    out.resize(produced + size_t(n));
    return out;
}

Bytes aes128_ctr(const uint8_t *key, const uint8_t *iv, ByteView data)
{
    return aes128_ctr(key, iv, data.data(), data.size());
}

void aes128_cbc_decrypt_into(const uint8_t *key, const uint8_t *iv, const uint8_t *data, size_t length,
                             uint8_t *out)
{
    // CBC works on whole blocks: 32 bytes pass, 33 throw before out is touched. The caller's out
    // needs room for length bytes.
    if (length % kAesBlockSize != 0)
        throw std::runtime_error("aes128_cbc_decrypt: length");
    if (length == 0)
        return;
    CipherCtx ctx;
    if (!ctx.p)
        fail("aes128_cbc_decrypt: ctx");
    if (EVP_DecryptInit_ex(ctx.p, EVP_aes_128_cbc(), nullptr, key, iv) != 1)
        fail("aes128_cbc_decrypt: init");
    // With padding on, OpenSSL would hold back the last block and strip padding from it. Off, each
    // block comes out as it is, output is as long as input, and the final call adds nothing.
    EVP_CIPHER_CTX_set_padding(ctx.p, 0);
    // Slices are whole blocks, so none leaves a block behind.
    const ptrdiff_t sliced = cipherSlices(ctx.p, out, data, length);
    if (sliced < 0)
        fail("aes128_cbc_decrypt: update");
    const size_t produced = size_t(sliced);
    int n = 0;
    if (EVP_DecryptFinal_ex(ctx.p, out + produced, &n) != 1)
        fail("aes128_cbc_decrypt: final");
}

Bytes aes128_cbc_decrypt(const uint8_t *key, const uint8_t *iv, const uint8_t *data, size_t length)
{
    Bytes out(length);
    aes128_cbc_decrypt_into(key, iv, data, length, out.data());
    return out;
}

Bytes aes128_gcm_encrypt(const uint8_t *key, const uint8_t *iv, const uint8_t *plaintext, size_t length)
{
    CipherCtx ctx;
    if (!ctx.p)
        fail("aes128_gcm_encrypt: ctx");
    // The cipher is chosen first without key or IV, because the IV length has to be set before the
    // IV is read. Changing this order would make OpenSSL read the IV with its default length.
    if (EVP_EncryptInit_ex(ctx.p, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1)
        fail("aes128_gcm_encrypt: cipher init");
    if (EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, int(kAesGcmIvSize), nullptr) != 1)
        fail("aes128_gcm_encrypt: set ivlen");
    if (EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, key, iv) != 1)
        fail("aes128_gcm_encrypt: key/iv init");
    Bytes out(length + kAeadTagSize);
    const ptrdiff_t sliced = cipherSlices(ctx.p, out.data(), plaintext, length);
    if (sliced < 0)
        fail("aes128_gcm_encrypt: update");
    size_t produced = size_t(sliced);
    int n = 0;
    if (EVP_EncryptFinal_ex(ctx.p, out.data() + produced, &n) != 1)
        fail("aes128_gcm_encrypt: final");
    produced += size_t(n);
    // The tag exists only after the final call. It goes straight behind the ciphertext, the layout
    // aeadOpen expects: 100 bytes of plaintext give 116 bytes. With GCM an IV must not be used
    // twice under the same key.
    if (EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, int(kAeadTagSize), out.data() + produced) != 1)
        fail("aes128_gcm_encrypt: get tag");
    out.resize(produced + kAeadTagSize);
    return out;
}

Bytes aes128_gcm_encrypt(const uint8_t *key, const uint8_t *iv, ByteView plaintext)
{
    return aes128_gcm_encrypt(key, iv, plaintext.data(), plaintext.size());
}

Bytes aes128_gcm_decrypt(const uint8_t *key, const uint8_t *iv, const uint8_t *input, size_t length) noexcept
{
    // Anything shorter than the tag cannot be a sealed message, and the subtraction below would
    // wrap around. Of 116 bytes, 100 are ciphertext and the last 16 the tag.
    if (!input || length < kAeadTagSize)
        return {};
    // aeadOpen allocates its output, and an exception leaving a noexcept function would end the
    // process.
    try {
        const size_t cipherLength = length - kAeadTagSize;
        CipherCtx ctx;
        const bool ready = ctx.p && EVP_DecryptInit_ex(ctx.p, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1
            && EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, int(kAesGcmIvSize), nullptr) == 1
            && EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, key, iv) == 1;
        if (!ready) {
            dropErrors();
            return {};
        }
        return aeadOpen(ctx.p, input, cipherLength, nullptr, 0);
    } catch (...) { // allocation failure
        dropErrors();
        return {};
    }
}

Bytes aes128_gcm_decrypt(const uint8_t *key, const uint8_t *iv, ByteView input) noexcept
{
    return aes128_gcm_decrypt(key, iv, input.data(), input.size());
}

// ---- ChaCha20-Poly1305 --------------------------------------------------

Bytes chacha20_poly1305_encrypt(const uint8_t *key, const uint8_t *nonce, const uint8_t *plaintext,
                                size_t length, const uint8_t *aad, size_t aadLength)
{
    CipherCtx ctx;
    if (!ctx.p)
        fail("chacha20_poly1305_encrypt: ctx");
    if (EVP_EncryptInit_ex(ctx.p, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1)
        fail("chacha20_poly1305_encrypt: cipher init");
    // Key and nonce are read at the cipher's own lengths, 32 and 12 bytes, since no other nonce
    // length is set. As with GCM, a nonce must not repeat under one key.
    if (EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, key, nonce) != 1)
        fail("chacha20_poly1305_encrypt: key/nonce init");
    int n = 0;
    if (aad && aadLength > 0) {
        // Goes in before the plaintext and produces no output, so the associated data is not part
        // of the result; the receiver must pass the same bytes to chacha20_poly1305_decrypt or the
        // tag will not match.
        if (aadLength > size_t(INT_MAX) || EVP_EncryptUpdate(ctx.p, nullptr, &n, aad, int(aadLength)) != 1)
            fail("chacha20_poly1305_encrypt: aad");
    }
    Bytes out(length + kAeadTagSize);
    const ptrdiff_t sliced = cipherSlices(ctx.p, out.data(), plaintext, length);
    if (sliced < 0)
        fail("chacha20_poly1305_encrypt: update");
    size_t produced = size_t(sliced);
    if (EVP_EncryptFinal_ex(ctx.p, out.data() + produced, &n) != 1)
        fail("chacha20_poly1305_encrypt: final");
    produced += size_t(n);
    if (EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_AEAD_GET_TAG, int(kAeadTagSize), out.data() + produced) != 1)
        fail("chacha20_poly1305_encrypt: get tag");
    out.resize(produced + kAeadTagSize);
    return out;
}

Bytes chacha20_poly1305_encrypt(const uint8_t *key, const uint8_t *nonce, ByteView plaintext, ByteView aad)
{
    return chacha20_poly1305_encrypt(key, nonce, plaintext.data(), plaintext.size(), aad.data(), aad.size());
}

Bytes chacha20_poly1305_decrypt(const uint8_t *key, const uint8_t *nonce, const uint8_t *input,
                                size_t length, const uint8_t *aad, size_t aadLength) noexcept
{
    if (!input || length < kAeadTagSize)
        return {};
    try {
        const size_t cipherLength = length - kAeadTagSize;
        CipherCtx ctx;
        const bool ready = ctx.p && EVP_DecryptInit_ex(ctx.p, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1
            && EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, key, nonce) == 1;
        if (!ready) {
            dropErrors();
            return {};
        }
        return aeadOpen(ctx.p, input, cipherLength, aad, aadLength);
    } catch (...) { // allocation failure
        dropErrors();
        return {};
    }
}

Bytes chacha20_poly1305_decrypt(const uint8_t *key, const uint8_t *nonce, ByteView input, ByteView aad) noexcept
{
    return chacha20_poly1305_decrypt(key, nonce, input.data(), input.size(), aad.data(), aad.size());
}

// ---- randomness and text ------------------------------------------------

Bytes random_bytes(size_t count)
{
    Bytes out(count);
    for (size_t done = 0; done < count;) {
        // RAND_bytes counts in int, hence the same slice limit as the ciphers. A failure in any
        // slice throws, so a partly filled buffer is not returned.
        const size_t slice = std::min(count - done, kMaxSlice);
        if (RAND_bytes(out.data() + done, int(slice)) != 1)
            fail("random_bytes");
        done += slice;
    }
    return out;
}

std::string to_hex(const uint8_t *data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(length * 2);
    for (size_t i = 0; i < length; ++i) {
        // High digit first: 3c gives '3' from 3c >> 4 and 'c' from 3c & 0f, two characters per
        // byte.
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

std::string to_hex(ByteView data) { return to_hex(data.data(), data.size()); }

std::string openssl_error_text()
{
    // Takes the oldest queued error, usually the closest to the cause, and drops the rest so that
    // later messages start from an empty queue.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown OpenSSL error";
    char buffer[256] = {};
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

} // namespace velmarinth::crypto
