// SETUP bodies: raw bytes, or property lists built from the input by a small
// grammar that knows SETUP's keys (so that the fuzzer reaches stream
// descriptions, keys and parameters of every kind), sent one after another
// by one sender, with TEARDOWN between them when asked.
//
// Input: a flags byte, then SETUP messages until the input ends, each an
// operation byte and a record:
//   flags bit 0: PIN mode; bit 1: the sender's pair-verify proved a trusted
//   key on its encrypted channel; bit 2: the session has a pair-verify
//   secret; bit 3: another sender holds the streams first
//   operation bit 0: the record is the raw body (else built by the grammar);
//   bit 1: a TEARDOWN (with the record as its body) follows
//
// Checked: in PIN mode an unverified sender gets 470 and no signal; every
// video key and IV emitted is 16 bytes and is the derivation of the stream
// id and the key the receiver holds; audio parameters are never negative;
// after a SETUP that set streams up, this sender alone owns them; the reply
// is a property list of the expected shape; and a session's stream records
// stay bounded however many SETUPs arrive.

#include "fuzz/airplay/ServerHarness.h"

#include "airplay/BinaryPlist.h"
#include "airplay/StreamKeys.h"

using namespace velmarinth;
using namespace velmarinth::fuzz;
using namespace velmarinth::bplist;

namespace {

const char *const kTopKeys[] = {"ekey", "eiv", "sessionUUID", "isScreenMirroringSession", "name", "timingPort",
                                "timingProtocol", "streams", "deviceID", "et", "model"};
const char *const kStreamKeys[] = {"type", "streamConnectionID", "ekey", "eiv", "ct", "spf", "sr", "sc", "shk", "shiv",
                                   "audioFormat", "latencyMin", "controlPort"};

// A value of the kind the next byte picks; containers go at most depth deep.
Value grammarValue(Reader &in, int depth, bool streamLevel);

Dict grammarDict(Reader &in, int depth, bool streamLevel)
{
    Dict dict;
    const int count = in.u8() % 8;
    for (int i = 0; i < count && !in.empty(); ++i) {
        const uint8_t pick = in.u8();
        std::string key;
        if (pick & 0x80) {
            key = in.bytes(in.u8() % 16).toStdString();
        } else if (streamLevel) {
            key = kStreamKeys[pick % std::size(kStreamKeys)];
        } else {
            key = kTopKeys[pick % std::size(kTopKeys)];
        }
        dict[key] = grammarValue(in, depth + 1, !streamLevel && key == "streams");
    }
    return dict;
}

Value grammarValue(Reader &in, int depth, bool streamLevel)
{
    const uint8_t kind = in.u8();
    switch (kind % 9) {
    case 0: return Value(UInt(in.u8()));
    case 1: return Value(UInt(in.u32()) | (UInt(in.u32()) << 32));
    case 2: {
        const uint64_t bits = UInt(in.u32()) | (UInt(in.u32()) << 32);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return Value(d);
    }
    case 3: return Value(bool(kind & 0x80));
    case 4: return Value(toVector(in.bytes(kind & 0x80 ? 16 : in.u8())));
    case 5: return Value(in.bytes(in.u8() % 32).toStdString());
    case 6:
        if (depth < 6) {
            Array items;
            const int count = in.u8() % 4;
            for (int i = 0; i < count && !in.empty(); ++i)
                items.push_back(streamLevel ? Value(grammarDict(in, depth + 1, true)) : grammarValue(in, depth + 1, false));
            return Value(std::move(items));
        }
        return Value(UInt(0));
    case 7:
        if (depth < 6)
            return Value(grammarDict(in, depth + 1, streamLevel));
        return Value(false);
    default: {
        // Stream types the receiver knows.
        static const UInt types[] = {110, 96, 42, 0};
        return Value(types[(kind >> 4) % 4]);
    }
    }
}

struct Emitted {
    std::vector<std::pair<QByteArray, QByteArray>> videoKeys;
    std::vector<qint64> videoStreams;
    std::vector<std::array<int, 4>> audioStreams;
    int count = 0;
};

} // namespace

VELMARINTH_FUZZ_PROCESS_INITIALIZER()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    const uint8_t flags = in.u8();
    const bool pin = flags & 1;
    ServerHarness harness(pin);
    AirPlayServer &server = harness.server();
    std::shared_ptr<ClientSession> session = harness.session();
    FUZZ_CHECK(session);
    if (flags & 2) {
        session->sharedSecret.assign(32, 0x42);
        FUZZ_CHECK(session->deriveControlKeys());
        session->pairingVerified = true;
        server.enableEncryptedChannel(harness.connection(), session);
    }
    if (flags & 4)
        session->sharedSecret.assign(32, 0x17);
    if (flags & 8) {
        const std::shared_ptr<ClientSession> other = server.sessionForAddress("10.0.0.9");
        other->audioAesKey.assign(16, 1);
        other->isScreenMirroringSession = true;
    }

    Emitted emitted;
    QObject::connect(&server, &AirPlayServer::videoKeysReady, [&](const QByteArray &key, const QByteArray &iv) {
        emitted.videoKeys.emplace_back(key, iv);
        ++emitted.count;
    });
    QObject::connect(&server, &AirPlayServer::videoStreamReady, [&](qint64 id) {
        emitted.videoStreams.push_back(id);
        ++emitted.count;
    });
    QObject::connect(&server, &AirPlayServer::audioStreamReady, [&](int ct, int sr, int ch, int spf) {
        emitted.audioStreams.push_back({ct, sr, ch, spf});
        ++emitted.count;
    });
    QObject::connect(&server, &AirPlayServer::audioKeysReady, [&](const QByteArray &, const QByteArray &) { ++emitted.count; });
    QObject::connect(&server, &AirPlayServer::setupComplete, [&](quint16, quint16) { ++emitted.count; });
    QObject::connect(&server, &AirPlayServer::clientTimingReady, [&](const QString &address, quint16 port) {
        FUZZ_CHECK(address == QLatin1String("127.0.0.1") && port != 0);
        ++emitted.count;
    });

    for (int messages = 0; !in.empty() && messages < 8; ++messages) {
        const uint8_t op = in.u8();
        QByteArray body;
        if (op & 1) {
            body = in.record();
        } else {
            const QByteArray source = in.record();
            Reader built(reinterpret_cast<const uint8_t *>(source.constData()), size_t(source.size()));
            const std::vector<uint8_t> bytes = serialize(grammarDict(built, 0, false));
            body = QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
        }

        // A full TEARDOWN ends the session; the next request starts a new one.
        const std::shared_ptr<ClientSession> before = server.findSession("127.0.0.1");
        const bool mayStream = !pin || (before && before->pairingVerified && server.isEncrypted(harness.connection()));
        emitted = Emitted {};
        const AirPlayResponse reply = harness.dispatch("SETUP", "rtsp://127.0.0.1/1", body);
        session = harness.session();
        if (!mayStream) {
            FUZZ_CHECK((reply.status == 470 || (reply.status == 400 && body.isEmpty())) && emitted.count == 0);
            continue;
        }
        FUZZ_CHECK(reply.status == 200 || reply.status == 400 || reply.status == 500);
        FUZZ_CHECK(emitted.videoKeys.size() <= emitted.videoStreams.size());
        for (const auto &[key, iv] : emitted.videoKeys) {
            FUZZ_CHECK(key.size() == 16 && iv.size() == 16);
            FUZZ_CHECK(session->videoAesKey.size() == 16 && session->hasStreamConnectionId);
            const StreamKeys expected = derive_stream_keys(session->streamConnectionId, session->videoAesKey);
            FUZZ_CHECK(key == toQ(expected.key) && iv == toQ(expected.iv));
        }
        for (const auto &a : emitted.audioStreams)
            FUZZ_CHECK(a[0] >= 0 && a[1] >= 0 && a[2] >= 0 && a[3] >= 0);
        if (!emitted.videoStreams.empty() || !emitted.audioStreams.empty()) {
            // The other sender lost its streams; this one owns them when it set any up.
            if (flags & 8)
                FUZZ_CHECK(!server.findSession("10.0.0.9")->hasStreams());
            const QHostAddress owner = server.streamSenderAddress();
            FUZZ_CHECK(owner == QHostAddress(QStringLiteral("127.0.0.1")) || (owner.isNull() && !session->hasStreams()));
        }
        if (reply.status == 200) {
            const Dict answer = parse(reply.body);
            if (const std::optional<Array> streams = getArray(answer, "streams")) {
                for (const Value &stream : *streams) {
                    const UInt type = getUInt(std::get<Dict>(stream), "type").value_or(0);
                    FUZZ_CHECK(type == 110 || type == 96);
                }
            }
        }
        FUZZ_CHECK(session->audioStreams.size() <= 64);

        if (op & 2) {
            const QByteArray teardown = in.record();
            const AirPlayResponse r = harness.dispatch("TEARDOWN", "rtsp://127.0.0.1/1", teardown);
            FUZZ_CHECK(r.status == 200);
        }
    }
    return 0;
}
