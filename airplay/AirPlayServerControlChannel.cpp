// The encrypted control channel after pair-verify: every request and reply
// travels in ChaCha20-Poly1305 frames {length (2 bytes, little-endian, also
// the AAD), ciphertext, 16-byte tag}, with a per-direction frame counter as
// the nonce (four zero bytes, then the counter as 64-bit little-endian).

#include "airplay/AirPlayServer.h"

#include <QDebug>

#include <openssl/crypto.h>

#include <array>

namespace velmarinth {

namespace {

// Bounds outgoing frames only; decryptControlFrames takes whatever length the two-byte header can
// carry, up to 65535.
constexpr qsizetype kMaxFramePayloadOut = 1024;
constexpr qsizetype kTagSize = 16;

// The peer must arrive at the same twelve bytes, because the nonce is not sent with the frame.
// Counter 258 (0x0102) gives 02 01 at indexes 4 and 5 and zeros elsewhere.
std::array<uint8_t, 12> nonceFor(uint64_t counter)
{
    std::array<uint8_t, 12> nonce {};
    for (int i = 0; i < 8; ++i)
        nonce[size_t(4 + i)] = uint8_t(counter >> (8 * i));
    return nonce;
}

} // namespace

// The read counter lives in the session, so frames must be fed in the order received, and a call
// resumes where the last one stopped. On a failed frame the plaintext of frames already opened in
// this call is still returned, so callers need to look at failed and not just at the result.
QByteArray AirPlayServer::decryptControlFrames(QByteArray &pending, ClientSession &session, bool *failed)
{
    QByteArray result;
    if (failed)
        *failed = false;
    // The key is passed to the cipher below as a bare pointer, so its size has to be settled here.
    if (session.controlReadKey.size() != crypto::kChaChaKeySize) {
        qWarning().noquote() << "[AirPlay] Encrypted connection without control keys; dropping" << pending.size()
                             << "bytes";
        pending.clear();
        if (failed)
            *failed = true;
        return result;
    }
    // Frames are consumed by offset and the buffer cut once: cutting it
    // after every frame would move the rest again for each small frame.
    qsizetype offset = 0;
    while (pending.size() - offset >= 2) {
        const auto *p = reinterpret_cast<const uint8_t *>(pending.constData()) + offset;
        const qsizetype length = qsizetype(p[0]) | (qsizetype(p[1]) << 8);
        // A length of 5 needs 23 bytes in all. With 22 the loop stops before the counter or offset
        // moves, and the same frame is tried again once more bytes arrive.
        if (pending.size() - offset < length + 2 + kTagSize)
            break;
        const auto nonce = nonceFor(session.controlReadNonce);
        const uint8_t *key = session.controlReadKey.data();
        const crypto::ByteView sealed(p + 2, size_t(length + kTagSize));
        const crypto::ByteView aad(p, 2);

        crypto::Bytes plain;
        bool ok = false;
        // Decryption reports failure as an empty result, which a valid empty frame would also
        // produce. Sealing nothing yields just the 16-byte tag, which is compared instead.
        if (length == 0) {
            // An empty frame has no plaintext to tell success by: check its tag.
            const crypto::Bytes tag = crypto::chacha20_poly1305_encrypt(key, nonce.data(), crypto::ByteView(), aad);
            ok = CRYPTO_memcmp(tag.data(), sealed.data(), size_t(kTagSize)) == 0;
        } else {
            plain = crypto::chacha20_poly1305_decrypt(key, nonce.data(), sealed, aad);
            ok = !plain.empty();
            if (!ok) {
                qWarning().noquote() << "[AirPlay] Control frame decryption FAILED at nonce=" << session.controlReadNonce
                                     << "payloadLen=" << length << "bufferSize=" << pending.size() - offset;
                // The counter has not moved yet, so the retry uses the same nonce and the frame
                // still counts once whichever attempt succeeds.
                plain = crypto::chacha20_poly1305_decrypt(key, nonce.data(), sealed);
                ok = !plain.empty();
                if (ok)
                    qInfo().noquote() << "[AirPlay] Control frame decrypted OK without AAD";
            }
        }
        if (!ok) {
            qWarning().noquote() << "[AirPlay] Control frame decryption FAILED (also without AAD)";
            pending.clear();
            if (failed)
                *failed = true;
            return result;
        }
        const uint64_t used = session.controlReadNonce++;
        result.append(reinterpret_cast<const char *>(plain.data()), qsizetype(plain.size()));
        offset += length + 2 + kTagSize;
        qInfo().noquote() << "[AirPlay] Decrypted control frame:" << plain.size() << "bytes (nonce=" << used << ")";
    }
    // Leaves a partial frame at the front of the buffer, where the next call expects a length
    // header.
    pending.remove(0, offset);
    return result;
}

// Empty plaintext produces no frame and uses up no nonce.
QByteArray AirPlayServer::encryptControlFrames(const QByteArray &plaintext, ClientSession &session)
{
    QByteArray out;
    if (plaintext.isEmpty())
        return out;
    if (session.controlWriteKey.size() != crypto::kChaChaKeySize) {
        qWarning().noquote() << "[AirPlay] Encrypted connection without control keys; reply dropped";
        return out;
    }
    // For 2500 bytes this reserves three frames' overhead: 2500 + 3 * 18 = 2554. An exact multiple
    // of 1024 reserves 18 bytes too many, which is harmless.
    out.reserve(plaintext.size() + (plaintext.size() / kMaxFramePayloadOut + 1) * (2 + kTagSize));
    for (qsizetype at = 0; at < plaintext.size(); at += kMaxFramePayloadOut) {
        const qsizetype n = std::min(kMaxFramePayloadOut, plaintext.size() - at);
        const uint8_t header[2] = {uint8_t(n & 0xFF), uint8_t(n >> 8)};
        const auto nonce = nonceFor(session.controlWriteNonce);
        const crypto::Bytes sealed = crypto::chacha20_poly1305_encrypt(
            session.controlWriteKey.data(), nonce.data(),
            crypto::ByteView(reinterpret_cast<const uint8_t *>(plaintext.constData()) + at, size_t(n)),
            crypto::ByteView(header, 2));
        // Must advance for each frame: reusing a nonce under one key breaks ChaCha20-Poly1305, and
        // the receiver counts frames the same way.
        ++session.controlWriteNonce;
        out.append(reinterpret_cast<const char *>(header), 2);
        out.append(reinterpret_cast<const char *>(sealed.data()), qsizetype(sealed.size()));
    }
    return out;
}

} // namespace velmarinth
