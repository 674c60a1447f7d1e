// The control server's plaintext read path with every route behind it: the
// bytes of one connection cut into requests and answered by the real
// handlers (description, pairing, pair-verify, SETUP, stream control), on a
// server with the fixed test identity.
//
// Input: a flags byte (bit 0: PIN mode; the rest seeds how the stream is cut
// into reads), then the stream.
//
// Checked: every byte the client receives is a sequence of whole replies;
// nothing follows a "Connection: close" reply; the server holds at most the
// one connection and one session for it, and never more than the stream in
// buffered bytes.

#include "fuzz/airplay/ServerHarness.h"

using namespace velmarinth;
using namespace velmarinth::fuzz;

VELMARINTH_FUZZ_PROCESS_INITIALIZER()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    const uint8_t flags = in.u8();
    const QByteArray stream = in.rest();

    ServerHarness harness(flags & 1);
    uint32_t seed = (flags >> 1) * 2654435761u + 7;
    for (qsizetype at = 0; at < stream.size() && harness.held();) {
        seed = seed * 1103515245u + 12345u;
        const qsizetype n = (flags >> 1) == 0 ? stream.size() : std::min<qsizetype>(stream.size() - at, 1 + (seed >> 16) % 1500);
        harness.feed(stream.mid(at, n));
        at += n;
        FUZZ_CHECK(harness.server().connectionCount() <= 1);
        FUZZ_CHECK(harness.server().sessionCount() <= 1);
    }

    const std::vector<ParsedReply> replies = parseReplies(harness.takeReceived());
    for (size_t i = 0; i + 1 < replies.size(); ++i)
        FUZZ_CHECK(!replies[i].close);
    return 0;
}
