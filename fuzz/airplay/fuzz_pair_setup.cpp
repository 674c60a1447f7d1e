// Pair-setup fed arbitrary messages: the transient flavour, the SRP flavour's
// M1/M3/M5 and the property-list PIN pairing, in any order and mixed with
// /pair-pin-start, on a server with the fixed test identity.
//
// Input: a flags byte (bit 0: PIN mode), then messages until the input ends,
// each an operation byte and a record (the body):
//   kind 0: POST /pair-setup
//   kind 1: POST /pair-setup-pin
//   kind 2: POST /pair-pin-start
//   kind 3: POST /pair-setup with the record as the values of a TLV8 message
//           of state 1, 3 or 5 (bits 2-3 of the operation byte): the record
//           is split in half into public key and proof (state 3) or is the
//           encrypted data (state 5)
//
// Checked: no message sequence makes a controller trusted (the fuzzer cannot
// know the PIN); the wrong-PIN count stays below the limit and a reset drops
// the PIN and the count; every reply has a status the handlers give, and every TLV8 reply
// carries the state that follows the request's; a transient reply is the
// receiver's public key.

#include "fuzz/airplay/ServerHarness.h"

#include "airplay/Tlv8.h"

#include <set>

using namespace velmarinth;
using namespace velmarinth::fuzz;

VELMARINTH_FUZZ_PROCESS_INITIALIZER()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    const uint8_t flags = in.u8();
    ServerHarness harness(flags & 1);
    AirPlayServer &server = harness.server();

    int resets = 0;
    QObject::connect(&server, &AirPlayServer::pairingResetNeeded, [&] { ++resets; });
    const crypto::Bytes ownKey = crypto::ed25519_get_public(testIdentityKey());
    static const std::set<int> statuses {200, 400, 403, 470, 500, 503};

    for (int messages = 0; !in.empty() && messages < 8; ++messages) {
        const uint8_t op = in.u8();
        QByteArray body = in.record();
        std::string path = "/pair-setup";
        int state = 0;
        switch (op & 3) {
        case 1:
            path = "/pair-setup-pin";
            break;
        case 2:
            path = "/pair-pin-start";
            break;
        case 3: {
            state = 1 + 2 * (((op >> 2) & 3) % 3);
            std::vector<Tlv8Item> items {{Tlv8Type::State, {uint8_t(state)}}};
            const std::vector<uint8_t> value(body.begin(), body.end());
            if (state == 3) {
                const size_t half = value.size() / 2;
                items.emplace_back(Tlv8Type::PublicKey, std::vector<uint8_t>(value.begin(), value.begin() + half));
                items.emplace_back(Tlv8Type::Proof, std::vector<uint8_t>(value.begin() + half, value.end()));
            } else if (state == 5) {
                items.emplace_back(Tlv8Type::EncryptedData, value);
            }
            const std::vector<uint8_t> encoded = encodeTlv8(items);
            body = QByteArray(reinterpret_cast<const char *>(encoded.data()), qsizetype(encoded.size()));
            break;
        }
        default:
            break;
        }

        const int resetsBefore = resets;
        const AirPlayResponse reply = harness.dispatch("POST", path, body);
        if (resets != resetsBefore)
            FUZZ_CHECK(!server.hasPendingPin() && server.pinFailureCount() == 0);
        FUZZ_CHECK(statuses.count(reply.status));
        if (path == "/pair-setup" && reply.status == 200 && !body.isEmpty()) {
            if (body.size() == 32) {
                FUZZ_CHECK(reply.body == ownKey);
            } else if (!reply.body.empty()) {
                const Tlv8Map message = decodeTlv8(reply.body);
                const std::vector<uint8_t> *replyState = tlv8Find(message, Tlv8Type::State);
                FUZZ_CHECK(replyState && replyState->size() == 1);
                const Tlv8Map request = decodeTlv8(reinterpret_cast<const uint8_t *>(body.constData()), size_t(body.size()));
                const std::vector<uint8_t> *requestState = tlv8Find(request, Tlv8Type::State);
                FUZZ_CHECK(requestState && !requestState->empty() && (*replyState)[0] == (*requestState)[0] + 1);
            }
        }
        FUZZ_CHECK(server.trustedControllerKeys().empty());
        FUZZ_CHECK(server.pinFailureCount() < AirPlayServer::kMaxPinFailures);
    }
    return 0;
}
