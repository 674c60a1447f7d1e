// The mirroring stream as the receiver reads it from its connection: 128-byte
// headers, codec packets with avcC records and SPS, video packets decrypted
// with the continuing AES-CTR keystream and turned into Annex-B. The bytes go
// through one end of a socket pair into the receiver's own connection reader.
//
// Input: a flags byte, then the stream.
//   bit 0: the receiver has no keys
//   bit 1: the stream's video payloads are plaintext, and the harness seals
//          them with the stream key (so the receiver's output is the
//          fuzzer's access units); otherwise the bytes go as they are
// With keys, the harness runs the same keystream over every video payload to
// know what the receiver must see after decryption.
//
// Checked: the access units the receiver emits, with their IDR flags, are
// exactly those the stream format gives (written out plainly in
// H264Reference.h), in order; every announced picture size is positive; the
// packet count is that of the whole packets in the stream.

#include "fuzz/media/H264Reference.h"
#include "fuzz/support/FuzzSupport.h"

#include "airplay/AesCtrContinuous.h"
#include "media/H264Bitstream.h"
#include "media/MirrorPacketHeader.h"
#include "media/VideoReceiver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

using namespace velmarinth;
using namespace velmarinth::fuzz;
using namespace velmarinth::media;

namespace {

const uint8_t kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
const uint8_t kIv[16] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};

struct Unit {
    QByteArray data;
    bool idr = false;
    bool operator==(const Unit &o) const { return idr == o.idr && data == o.data; }
};

// Walks the stream as the format defines it: the bytes to put on the wire,
// the units the receiver must emit and the number of whole packets.
struct Expected {
    QByteArray wire;
    std::vector<Unit> units;
    uint64_t packets = 0;
};

Expected walk(const QByteArray &stream, bool keys, bool seal)
{
    Expected out;
    crypto::AesCtrContinuous keystream(kKey, kIv);
    QByteArray sps, pps;
    qsizetype at = 0;
    while (stream.size() - at >= qsizetype(MirrorPacketHeader::kSize)) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(stream.constData() + at);
        const MirrorPacketHeader header = MirrorPacketHeader::parse(bytes);
        out.wire.append(stream.constData() + at, MirrorPacketHeader::kSize);
        at += MirrorPacketHeader::kSize;
        if (header.payloadSize == 0)
            continue;
        if (header.payloadSize > VideoReceiver::kMaxPayloadSize)
            break;
        QByteArray payload = stream.mid(at, qsizetype(header.payloadSize));
        at += payload.size();
        if (payload.size() < qsizetype(header.payloadSize)) {
            out.wire += payload; // the connection ends inside this payload
            break;
        }
        ++out.packets;
        if (header.type == uint8_t(MirrorPacketType::Video) && keys) {
            // CTR runs both ways: sealing the plaintext or opening the wire.
            QByteArray other = payload;
            keystream.decrypt_packet(reinterpret_cast<uint8_t *>(other.data()), size_t(other.size()));
            const QByteArray &plain = seal ? payload : other;
            out.wire += seal ? other : payload;
            const bool idr = header.option == MirrorPacketHeader::kIdrOption;
            const QByteArray unit = referenceAnnexB(plain, idr, sps, pps);
            if (!unit.isEmpty())
                out.units.push_back({unit, idr});
            continue;
        }
        out.wire += payload;
        if (header.type == uint8_t(MirrorPacketType::CodecData)
            && !(payload.size() > 8 && payload.mid(4, 4) == "hvc1")) {
            const AvcCParameterSets sets =
                parseAvcC(reinterpret_cast<const uint8_t *>(payload.constData()), size_t(payload.size()));
            if (!sets.sps.isEmpty() && !sets.pps.isEmpty()) {
                sps = sets.sps;
                pps = sets.pps;
            }
        }
    }
    out.wire.append(stream.constData() + at, stream.size() - at); // a partial header at the end
    return out;
}

// Writes everything and closes the sending side.
void sendAll(int fd, const QByteArray &bytes)
{
    for (qsizetype at = 0; at < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        at += n;
    }
    ::shutdown(fd, SHUT_WR);
}

} // namespace

VELMARINTH_FUZZ_PROCESS_INITIALIZER()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    const uint8_t flags = in.u8();
    const bool keys = !(flags & 1);
    const bool seal = flags & 2;
    const Expected expected = walk(in.rest(), keys, seal);

    VideoReceiver receiver(0);
    if (keys)
        receiver.setDecryptionKeys(kKey, kIv);
    std::vector<Unit> emitted;
    QObject::connect(&receiver, &VideoReceiver::nalDataReady, [&](const QByteArray &unit, bool idr) {
        FUZZ_CHECK(unit.startsWith(kStartCode));
        emitted.push_back({unit, idr});
    });
    QObject::connect(&receiver, &VideoReceiver::resolutionChanged, [](int width, int height) {
        FUZZ_CHECK(width >= 1 && height >= 1);
    });

    int pair[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    // Small streams fit the socket buffer; larger ones are written alongside.
    std::thread writer;
    if (expected.wire.size() <= 65536)
        sendAll(pair[0], expected.wire);
    else
        writer = std::thread(sendAll, pair[0], expected.wire);
    receiver.readConnection(pair[1]);
    if (writer.joinable()) {
        ::shutdown(pair[1], SHUT_RDWR); // the reader may have stopped early
        writer.join();
    }
    ::close(pair[0]);
    ::close(pair[1]);

    FUZZ_CHECK(emitted == expected.units);
    FUZZ_CHECK(receiver.statistics().packets == expected.packets);
    return 0;
}
