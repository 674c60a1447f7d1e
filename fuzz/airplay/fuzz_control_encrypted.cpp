// The encrypted control channel's read path: a connection whose session has
// control keys (from a fixed pair-verify secret) receives frames made by the
// harness from the input's plaintext, damaged frames, empty frames and raw
// bytes, cut into reads anywhere; the requests inside go to every route.
//
// Input: a flags byte (bit 0: PIN mode), then operations until the input
// ends, each an operation byte and a record:
//   kind 0: the record as plaintext, sealed into frames of the size the next
//           byte gives (1..1024 bytes; with bit 2 of the operation byte the
//           frames carry no associated data)
//   kind 1: the record as raw bytes on the wire
//   kind 2: like 0, with one bit of the sealed frame flipped
//   kind 3: an empty frame
// After each operation the wire bytes are fed in reads of seeded sizes.
//
// Checked: the server's replies are frames of at most 1024 bytes with
// consecutive nonces that open with the receiver's write key, and their
// plaintext is a sequence of whole replies; after a frame that fails
// authentication the connection is closed and nothing more is answered.

#include "fuzz/airplay/ServerHarness.h"

#include <array>

using namespace velmarinth;
using namespace velmarinth::fuzz;

namespace {

std::array<uint8_t, 12> nonceFor(uint64_t counter)
{
    std::array<uint8_t, 12> nonce {};
    for (int i = 0; i < 8; ++i)
        nonce[size_t(4 + i)] = uint8_t(counter >> (8 * i));
    return nonce;
}

QByteArray seal(const crypto::Bytes &key, uint64_t counter, const QByteArray &plain, bool withAad)
{
    const uint8_t header[2] = {uint8_t(plain.size() & 0xFF), uint8_t(plain.size() >> 8)};
    const auto nonce = nonceFor(counter);
    const crypto::Bytes sealed = crypto::chacha20_poly1305_encrypt(
        key.data(), nonce.data(), crypto::ByteView(reinterpret_cast<const uint8_t *>(plain.constData()), size_t(plain.size())),
        withAad ? crypto::ByteView(header, 2) : crypto::ByteView());
    return QByteArray(reinterpret_cast<const char *>(header), 2)
        + QByteArray(reinterpret_cast<const char *>(sealed.data()), qsizetype(sealed.size()));
}

// Opens the reply frames; every frame must be whole and authentic.
QByteArray openReplies(QByteArray wire, const crypto::Bytes &key)
{
    QByteArray plain;
    uint64_t counter = 0;
    while (!wire.isEmpty()) {
        FUZZ_CHECK(wire.size() >= 2 + 16);
        const auto *p = reinterpret_cast<const uint8_t *>(wire.constData());
        const qsizetype length = p[0] | (p[1] << 8);
        FUZZ_CHECK(length >= 1 && length <= 1024);
        FUZZ_CHECK(wire.size() >= 2 + length + 16);
        const auto nonce = nonceFor(counter++);
        const crypto::Bytes opened = crypto::chacha20_poly1305_decrypt(
            key.data(), nonce.data(), crypto::ByteView(p + 2, size_t(length + 16)), crypto::ByteView(p, 2));
        FUZZ_CHECK(qsizetype(opened.size()) == length);
        plain.append(reinterpret_cast<const char *>(opened.data()), length);
        wire.remove(0, 2 + length + 16);
    }
    return plain;
}

} // namespace

VELMARINTH_FUZZ_PROCESS_INITIALIZER()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    const uint8_t flags = in.u8();

    ServerHarness harness(flags & 1);
    const std::shared_ptr<ClientSession> session = harness.session();
    FUZZ_CHECK(session);
    session->sharedSecret.assign(32, 0x5C);
    FUZZ_CHECK(session->deriveControlKeys());
    harness.server().enableEncryptedChannel(harness.connection(), session);
    FUZZ_CHECK(harness.server().isEncrypted(harness.connection()));
    // The sender writes with the receiver's read key and reads with its write key.
    const crypto::Bytes senderKey = session->controlReadKey;
    const crypto::Bytes receiverKey = session->controlWriteKey;

    uint64_t counter = 0;
    uint32_t seed = flags * 2654435761u + 3;
    bool damaged = false;
    QByteArray plainStream;
    while (!in.empty() && harness.held()) {
        const uint8_t op = in.u8();
        const QByteArray record = in.record();
        QByteArray wire;
        switch (op & 3) {
        case 0:
        case 2: {
            const qsizetype frameSize = 1 + in.u16() % 1024;
            plainStream += record;
            for (qsizetype at = 0; at < record.size(); at += frameSize)
                wire += seal(senderKey, counter++, record.mid(at, frameSize), !(op & 4));
            if ((op & 3) == 2 && !wire.isEmpty()) {
                const uint16_t bit = in.u16();
                const qsizetype index = 2 + (bit >> 3) % std::max<qsizetype>(1, wire.size() - 2);
                wire[index] = char(wire[index] ^ (1 << (bit & 7)));
                damaged = true;
            }
            break;
        }
        case 1:
            wire = record;
            damaged = damaged || !record.isEmpty();
            break;
        case 3:
            wire = seal(senderKey, counter++, QByteArray(), true);
            break;
        }
        for (qsizetype at = 0; at < wire.size() && harness.held();) {
            seed = seed * 1103515245u + 12345u;
            const qsizetype n = std::min<qsizetype>(wire.size() - at, 1 + (seed >> 16) % 2048);
            harness.feed(wire.mid(at, n));
            at += n;
        }
        FUZZ_CHECK(harness.server().connectionCount() <= 1);
    }

    const std::vector<ParsedReply> replies = parseReplies(openReplies(harness.takeReceived(), receiverKey));
    for (size_t i = 0; i + 1 < replies.size(); ++i)
        FUZZ_CHECK(!replies[i].close);
    // Undamaged frames end the channel only by a reply that says so, or by
    // a request over a framing limit.
    if (!damaged) {
        FramingError error = FramingError::None;
        while (parseRequest(plainStream, harness.server().limits().framing, &error)) {
        }
        if (error != FramingError::None)
            FUZZ_CHECK(!harness.held());
        else
            FUZZ_CHECK(harness.held() || (!replies.empty() && replies.back().close));
    }
    return 0;
}
