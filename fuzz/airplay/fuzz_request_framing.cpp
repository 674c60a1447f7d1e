// The control connection's request framing on any byte stream.
//
// Input: one byte choosing the limits (the real ones, or small ones so that
// both limits are reached often), one byte seeding how the stream is cut
// into reads, then the stream.
//
// Checked: the stream read whole and read in pieces gives the same requests
// and ends in the same state (incomplete or the same limit broken); each
// request's body is exactly its Content-Length; a request never takes more
// than the buffer held; a limit is never exceeded by what was taken; and a
// reply to each request serializes with its CSeq.

#include "fuzz/support/FuzzSupport.h"

#include "airplay/AirPlayRequest.h"

#include <vector>

using namespace velmarinth;
using namespace velmarinth::fuzz;

namespace {

struct Outcome {
    std::vector<AirPlayRequest> requests;
    FramingError error = FramingError::None;
    qsizetype leftOver = 0;
};

bool sameRequest(const AirPlayRequest &a, const AirPlayRequest &b)
{
    return a.method == b.method && a.path == b.path && a.protocol == b.protocol && a.isRtsp == b.isRtsp
        && a.headers == b.headers && a.body == b.body;
}

// Takes every request the buffer holds; stops at a limit like the server,
// which closes the connection.
bool drain(QByteArray &buffer, const FramingLimits &limits, Outcome &out)
{
    for (;;) {
        const qsizetype before = buffer.size();
        FramingError error = FramingError::None;
        std::optional<AirPlayRequest> request = parseRequest(buffer, limits, &error);
        if (!request) {
            FUZZ_CHECK(buffer.size() == before);
            if (error != FramingError::None) {
                out.error = error;
                return false;
            }
            return true;
        }
        FUZZ_CHECK(error == FramingError::None);
        const qsizetype taken = before - buffer.size();
        FUZZ_CHECK(taken >= 4 && taken <= before);
        const int64_t length = contentLength(*request);
        FUZZ_CHECK(int64_t(request->body.size()) == std::max<int64_t>(0, length));
        FUZZ_CHECK(length <= limits.maxBodyBytes);
        FUZZ_CHECK(taken - qsizetype(request->body.size()) - 4 <= limits.maxHeaderBytes);
        FUZZ_CHECK(request->method.find_first_of(" \t\r\n") == std::string::npos);
        FUZZ_CHECK(request->path.find_first_of(" \t\r\n") == std::string::npos);
        FUZZ_CHECK(request->path.rfind("rtsp://", 0) != 0);
        FUZZ_CHECK(request->isRtsp == (request->protocol.find("RTSP") != std::string::npos));

        AirPlayResponse response(404, "Not Found");
        response.setBinaryBody(request->body);
        const QByteArray reply = serializeResponse(response, request->headerValue("CSeq"), request->isRtsp);
        FUZZ_CHECK(reply.startsWith("HTTP/1.1 404 Not Found\r\n"));
        FUZZ_CHECK(reply.endsWith(QByteArray(reinterpret_cast<const char *>(request->body.data()),
                                             qsizetype(request->body.size()))));
        out.requests.push_back(std::move(*request));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    const uint8_t limitChoice = in.u8();
    uint32_t seed = in.u8() * 2654435761u + 1;
    const QByteArray stream = in.rest();

    FramingLimits limits;
    if (limitChoice & 1) {
        limits.maxHeaderBytes = 16 + (limitChoice >> 1);
        limits.maxBodyBytes = limitChoice >> 2;
    }

    Outcome whole;
    QByteArray buffer = stream;
    drain(buffer, limits, whole);
    whole.leftOver = whole.error == FramingError::None ? buffer.size() : 0;

    Outcome pieces;
    QByteArray pending;
    for (qsizetype at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        const qsizetype n = std::min<qsizetype>(stream.size() - at, 1 + (seed >> 16) % 64);
        pending.append(stream.constData() + at, n);
        at += n;
        if (!drain(pending, limits, pieces))
            break;
    }
    pieces.leftOver = pieces.error == FramingError::None ? pending.size() : 0;

    FUZZ_CHECK(whole.error == pieces.error);
    FUZZ_CHECK(whole.leftOver == pieces.leftOver);
    FUZZ_CHECK(whole.requests.size() == pieces.requests.size());
    for (size_t i = 0; i < whole.requests.size(); ++i)
        FUZZ_CHECK(sameRequest(whole.requests[i], pieces.requests[i]));
    return 0;
}
