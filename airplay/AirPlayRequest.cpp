/*
 * Turns the bytes of a control connection into requests, and replies back into bytes. The parser
 * finds the blank line after the headers, splits the request line and the header lines, works out
 * the body length and cuts the request off the buffer once the whole body is there, so a caller
 * can append more bytes and try again. Replies go the other way: the body setters store type and
 * length headers together with the bytes, and the serializer writes the header map and adds
 * defaults for lines it lacks. Nothing is kept between calls; unfinished input stays in the
 * caller's buffer.
 */
#include "airplay/AirPlayRequest.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace velmarinth {

namespace {

std::string lower(std::string s)
{
    // std::tolower accepts only unsigned char values and EOF, hence the parameter type: a byte
    // such as 0xE9 would be negative as a signed char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

} // namespace

std::string AirPlayRequest::headerValue(const std::string &name) const
{
    const std::string wanted = lower(name);
    // The map orders its keys case-sensitively, so find() cannot serve here and every name is
    // lowered in turn. If two stored names differ only in case, the one that sorts first wins:
    // "CSEQ" before "CSeq".
    for (const auto &[key, value] : headers) {
        if (lower(key) == wanted)
            return value;
    }
    return {};
}

void AirPlayResponse::setPlistBody(std::vector<uint8_t> bytes)
{
    body = std::move(bytes);
    headers["Content-Type"] = "application/x-apple-binary-plist";
    // The length is taken from body because bytes has been moved from by now.
    headers["Content-Length"] = std::to_string(body.size());
}

void AirPlayResponse::setBinaryBody(std::vector<uint8_t> bytes)
{
    body = std::move(bytes);
    headers["Content-Type"] = "application/octet-stream";
    headers["Content-Length"] = std::to_string(body.size());
}

std::string AirPlayResponse::header(const std::string &name) const
{
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

int64_t contentLength(const AirPlayRequest &request)
{
    const std::string text = request.headerValue("Content-Length");
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const size_t firstDigit = i;
    int64_t value = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Tests for overflow before multiplying, since signed overflow is undefined. With
        // 922337203685477580 read so far, a digit 7 still fits and gives exactly the maximum; for
        // a digit 8 the bound drops to 922337203685477579 and the value saturates. The loop goes
        // on over the remaining digits without using them.
        if (!saturated && value > (std::numeric_limits<int64_t>::max() - digit) / 10)
            saturated = true;
        if (!saturated)
            value = value * 10 + digit;
    }
    if (i == firstDigit)
        return 0;
    if (saturated)
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return negative ? -value : value;
}

std::optional<AirPlayRequest> parseRequest(QByteArray &buffer, const FramingLimits &limits, FramingError *error)
{
    if (error)
        *error = FramingError::None;
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        // Nothing complete yet; refuse to keep waiting for a header block
        // that has already outgrown its limit.
        if (buffer.size() > limits.maxHeaderBytes + 3 && error)
            *error = FramingError::HeaderTooLarge;
        return std::nullopt;
    }
    if (headerEnd > limits.maxHeaderBytes) {
        if (error)
            *error = FramingError::HeaderTooLarge;
        return std::nullopt;
    }
    const qsizetype lineEnd = buffer.indexOf("\r\n");

    AirPlayRequest request;
    {
        const std::string line = buffer.left(lineEnd).toStdString();
        std::string *words[3] = {&request.method, &request.path, &request.protocol};
        size_t pos = 0;
        for (std::string *word : words) {
            while (pos < line.size() && isSpace(line[pos]))
                ++pos;
            const size_t start = pos;
            while (pos < line.size() && !isSpace(line[pos]))
                ++pos;
            *word = line.substr(start, pos - start);
        }
    }
    request.isRtsp = request.protocol.find("RTSP") != std::string::npos;
    if (request.path.compare(0, 7, "rtsp://") == 0) {
        const size_t slash = request.path.size() >= 8 ? request.path.find('/', 7) : std::string::npos;
        request.path = slash == std::string::npos ? std::string("/") : request.path.substr(slash);
    }

    for (qsizetype pos = lineEnd + 2;;) {
        const qsizetype next = buffer.indexOf("\r\n", pos);
        // The last header line ends at headerEnd itself, so only a line end beyond it stops the
        // loop. A request without headers stops at once.
        if (next < 0 || next > headerEnd)
            break;
        const QByteArray line = buffer.mid(pos, next - pos);
        pos = next + 2;
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            continue;
        std::string name = line.left(colon).toStdString();
        std::string value = line.mid(colon + 1).toStdString();
        const size_t firstText = value.find_first_not_of(" \t");
        if (firstText != std::string::npos)
            value.erase(0, firstText);
        request.headers[std::move(name)] = std::move(value);
    }

    const int64_t length = contentLength(request);
    if (length > limits.maxBodyBytes) {
        if (error)
            *error = FramingError::BodyTooLarge;
        return std::nullopt;
    }
    const int64_t bodyStart = int64_t(headerEnd) + 4;
    int64_t total = bodyStart;
    if (length > 0) {
        total += length;
        if (int64_t(buffer.size()) < total)
            return std::nullopt;
        const auto *p = reinterpret_cast<const uint8_t *>(buffer.constData()) + bodyStart;
        request.body.assign(p, p + length);
    }
    // Removal comes after the last early return, which keeps an incomplete request whole. Bytes of
    // a following request move to the front of the buffer.
    buffer.remove(0, qsizetype(total));
    return request;
}

QByteArray serializeResponse(const AirPlayResponse &response, const std::string &cseq, bool isRtsp)
{
    QByteArray out;
    out.reserve(256 + qsizetype(response.body.size()));
    out += "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + QByteArray::fromStdString(response.reason)
        + "\r\n";
    out += "Server: AirTunes/220.68\r\n";
    if (isRtsp && !cseq.empty())
        out += "CSeq: " + QByteArray::fromStdString(cseq) + "\r\n";
    for (const auto &[name, value] : response.headers)
        out += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
    // Defaults are added only if the handler set no such header, so a "Connection: close" is not
    // contradicted by a second line.
    if (!response.headers.count("Connection"))
        out += "Connection: keep-alive\r\n";
    if (isRtsp && !response.headers.count("Audio-Jack-Status"))
        out += "Audio-Jack-Status: connected; type=digital\r\n";
    out += "\r\n";
    out.append(reinterpret_cast<const char *>(response.body.data()), qsizetype(response.body.size()));
    return out;
}

} // namespace velmarinth
