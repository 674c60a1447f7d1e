// Pair-verify fed arbitrary messages, on two long-lived servers (open and
// PIN mode) that have paired with a test controller through the full SRP
// pair-setup, so that trusted and untrusted paths are both reachable. The
// harness plays the sender where the fuzzer cannot: it makes M1 with its own
// X25519 key, reads M2, and seals the fuzzer's M3 sub-message, or a properly
// signed one, under the session key.
//
// Input: a flags byte (bit 0: PIN mode), then messages until the input ends,
// each an operation byte and a record:
//   kind 0: the record as the /pair-verify body
//   kind 1: the harness's M1 (key chosen by the record's first byte)
//   kind 2: the harness's M3 with the record as the sealed sub-message
//   kind 3: the harness's M3, signed: identifier kControllerId (bit 3 clear)
//           or the record; signed by the controller (bit 4 clear) or by the
//           receiver's own key; with the controller's key embedded (bit 5)
//   kind 4: legacy phase 1 with the harness's X25519 key and the record (bit
//           3 clear: the controller's key) as the sender's Ed25519 key
//   kind 5: SETUP (mirroring, phase 1); kind 6: RECORD
//   kind 7: the record as the /pair-verify body, sent twice
//
// Checked: M2 always carries the receiver's valid signature over the
// exchange; a verification counts only after a properly signed M3 by the
// trusted controller; in PIN mode no M3 the fuzzer made gets M4, and SETUP
// and RECORD pass only on the verified, encrypted channel.

#include "fuzz/airplay/FuzzSender.h"

#include "airplay/BinaryPlist.h"

using namespace velmarinth;
using namespace velmarinth::fuzz;

namespace {

AirPlayServer *g_servers[2] = {nullptr, nullptr};

bool replyHasError(const AirPlayResponse &reply)
{
    return tlv8Find(decodeTlv8(reply.body), Tlv8Type::Error) != nullptr;
}

bool replyIsM4(const AirPlayResponse &reply)
{
    const Tlv8Map message = decodeTlv8(reply.body);
    const std::vector<uint8_t> *state = tlv8Find(message, Tlv8Type::State);
    return reply.status == 200 && state && state->size() == 1 && (*state)[0] == 4 && !tlv8Find(message, Tlv8Type::Error);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setUpProcess();
    for (int pin = 0; pin < 2; ++pin) {
        auto *server = new AirPlayServer; // lives as long as the process
        ServerHarness::configure(*server, pin == 1);
        FUZZ_CHECK(server->listen(QHostAddress::LocalHost, 0));
        ServerHarness harness(pin == 1, server);
        FUZZ_CHECK(pairController(harness));
        g_servers[pin] = server;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    const bool pin = in.u8() & 1;
    ServerHarness harness(pin, g_servers[pin]);
    AirPlayServer &server = harness.server();
    const std::shared_ptr<ClientSession> session = harness.session();
    FUZZ_CHECK(session);

    static const QByteArray setupBody = [] {
        const std::vector<uint8_t> b = bplist::serialize(bplist::Dict {{"isScreenMirroringSession", true},
                                                                       {"timingPort", bplist::UInt(7011)}});
        return QByteArray(reinterpret_cast<const char *>(b.data()), qsizetype(b.size()));
    }();

    VerifyState state;
    bool signedByController = false;
    for (int messages = 0; !in.empty() && messages < 12; ++messages) {
        const uint8_t op = in.u8();
        const QByteArray record = in.record();
        const int kind = op & 7;
        switch (kind) {
        case 0:
        case 7: {
            for (int n = kind == 7 ? 2 : 1; n > 0; --n) {
                const AirPlayResponse reply = harness.dispatch("POST", "/pair-verify", record);
                FUZZ_CHECK(reply.status == 200 || reply.status == 400 || reply.status == 500);
                if (replyIsM4(reply))
                    FUZZ_CHECK(!pin); // nobody but the harness can seal an M3 that passes
            }
            signedByController = signedByController && session->pairingVerified;
            break;
        }
        case 1: {
            const AirPlayResponse reply = harness.dispatch("POST", "/pair-verify", verifyM1(state, uint8_t(record.isEmpty() ? 0 : record[0])));
            FUZZ_CHECK(reply.status == 200);
            FUZZ_CHECK(verifyReadM2(state, reply.body));
            FUZZ_CHECK(state.m2Authentic);
            FUZZ_CHECK(!session->pairingVerified);
            signedByController = false;
            break;
        }
        case 2: {
            if (state.sessionKey.empty())
                break;
            const AirPlayResponse reply = harness.dispatch("POST", "/pair-verify", verifyM3(state, toBytes(fuzz::toVector(record))));
            FUZZ_CHECK(replyIsM4(reply) || replyHasError(reply));
            if (pin)
                FUZZ_CHECK(replyHasError(reply));
            if (replyIsM4(reply))
                signedByController = false;
            break;
        }
        case 3: {
            if (state.sessionKey.empty())
                break;
            const std::string id = (op & 8) ? record.toStdString() : std::string(kControllerId);
            EVP_PKEY *signer = (op & 16) ? testIdentityKey() : controllerKey();
            std::vector<Tlv8Item> sub {{Tlv8Type::Identifier, Bytes(id.begin(), id.end())},
                                       {Tlv8Type::Signature, verifySignature(state, id, signer)}};
            if (op & 32)
                sub.emplace_back(Tlv8Type::PublicKey, controllerPublicKey());
            const AirPlayResponse reply = harness.dispatch("POST", "/pair-verify", verifyM3(state, encodeTlv8(sub)));
            const bool knownController = id == kControllerId || (op & 32);
            if (replyIsM4(reply))
                signedByController = signer == controllerKey() && knownController;
            // Unless the fuzzer's own M1 has replaced the exchange since.
            if (signer == controllerKey() && knownController && session->verifySessionKey == state.sessionKey)
                FUZZ_CHECK(replyIsM4(reply));
            break;
        }
        case 4: {
            VerifyState legacy;
            verifyM1(legacy, uint8_t(record.isEmpty() ? 0 : record[0]));
            Bytes body {1, 0, 0, 0};
            body.insert(body.end(), legacy.ownPublic.begin(), legacy.ownPublic.end());
            const Bytes sender = (op & 8) ? toBytes(fuzz::toVector(record.leftJustified(32, '\0', true)))
                                          : controllerPublicKey();
            body.insert(body.end(), sender.begin(), sender.end());
            const bool before = session->pairingVerified;
            const AirPlayResponse reply = harness.dispatch("POST", "/pair-verify", toQ(body));
            FUZZ_CHECK(reply.status == 200);
            if (reply.body == std::vector<uint8_t> {6, 1, 2, 7, 1, 2}) {
                // Refused (PIN mode, untrusted key): nothing changes.
                FUZZ_CHECK(pin && session->pairingVerified == before);
            } else {
                FUZZ_CHECK(!session->pairingVerified);
                signedByController = false;
            }
            break;
        }
        case 5:
        case 6: {
            const AirPlayResponse reply = kind == 5 ? harness.dispatch("SETUP", "/stream", setupBody)
                                                    : harness.dispatch("RECORD", "/stream", QByteArray());
            const bool allowed = !pin || (session->pairingVerified && server.isEncrypted(harness.connection()));
            FUZZ_CHECK((reply.status != 470) == allowed);
            break;
        }
        }
        FUZZ_CHECK(!session->pairingVerified || signedByController);
    }
    return 0;
}
