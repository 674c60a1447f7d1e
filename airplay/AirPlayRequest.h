#pragma once
// The control connection's wire format: HTTP/RTSP requests cut out of a
// byte buffer, and replies written back in the same text form. Every request
// handler receives an AirPlayRequest and returns an AirPlayResponse.
//
// Plain values and free functions; no state, any thread.

#include <QByteArray>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmarinth {

struct AirPlayRequest {
    std::string method;   // first word of the request line, compared case-sensitively
    std::string path;     // second word; an rtsp:// URL is reduced to its path
    std::string protocol; // third word ("HTTP/1.1", "RTSP/1.0"); empty when missing
    bool isRtsp = false;  // protocol contains "RTSP"
    // Names exactly as received; a repeated name keeps its last value.
    std::map<std::string, std::string> headers;
    std::vector<uint8_t> body; // exactly Content-Length bytes

    // Case-insensitive lookup; empty when absent.
    std::string headerValue(const std::string &name) const;
};

struct AirPlayResponse {
    int status = 200;
    std::string reason = "OK";
    // Looked up by exact name when the reply is written, so handlers spell
    // "Connection", "Content-Type", "Content-Length", "Audio-Jack-Status".
    std::map<std::string, std::string> headers;
    std::vector<uint8_t> body;

    AirPlayResponse() = default;
    AirPlayResponse(int status, std::string reason) : status(status), reason(std::move(reason)) {}

    // Body plus "Content-Type: application/x-apple-binary-plist" and its length.
    void setPlistBody(std::vector<uint8_t> bytes);
    // Body plus "Content-Type: application/octet-stream" and its length.
    void setBinaryBody(std::vector<uint8_t> bytes);
    // The value of a header set by the handler (exact name), empty when absent.
    std::string header(const std::string &name) const;
};

// What one connection may make the server hold before a request is complete.
struct FramingLimits {
    qsizetype maxHeaderBytes = 64 * 1024;     // request line and headers
    int64_t maxBodyBytes = 16 * 1024 * 1024;  // Content-Length
};

enum class FramingError {
    None,
    HeaderTooLarge, // no blank line within maxHeaderBytes
    BodyTooLarge,   // Content-Length above maxBodyBytes
};

// Takes one complete request off the front of the buffer. Returns nothing
// and leaves the buffer untouched while the request is incomplete, or when
// it breaks a limit (then *error says which; the connection must be closed).
std::optional<AirPlayRequest> parseRequest(QByteArray &buffer, const FramingLimits &limits = {},
                                           FramingError *error = nullptr);

// The decimal number at the start of the Content-Length value, read like
// strtoll: leading white space and a sign allowed, trailing text ignored,
// values beyond the 64-bit range saturated. No number gives 0; a negative
// number means "no body".
int64_t contentLength(const AirPlayRequest &request);

// The reply bytes: an "HTTP/1.1" status line (also for RTSP requests), the
// server line, CSeq for RTSP, the handler's headers, the default
// "Connection" and, for RTSP, "Audio-Jack-Status" lines, a blank line, body.
QByteArray serializeResponse(const AirPlayResponse &response, const std::string &cseq, bool isRtsp);

} // namespace velmarinth
