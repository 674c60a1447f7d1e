// Request framing and reply lines of the control server: the parser and
// writer on their own, then the same behaviour over real loopback TCP
// (split, pipelined and oversized requests, closing, limits).

#include "airplay/AirPlayServer.h"
#include "airplay/BinaryPlist.h"

#include "tests/airplay/AirPlayTestSupport.h"
#include "tests/support/TestMain.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace velmarinth;
using namespace velmarinth::test;

// Feeds byte strings to the request parser and the reply writer, first as direct calls on a buffer
// and then through an AirPlayServer listening on loopback. The direct tests check what
// parseRequest takes out of the buffer, what it leaves behind and which FramingError it reports,
// and compare serializeResponse output byte for byte. The socket tests build their own server and
// clients on the stack, so no state passes from one test to the next. Limits are set before the
// server starts to listen. Server and clients share one event loop, so a test has to keep that
// loop turning while it waits for a reply, a log line or a disconnect.
Q_DECLARE_METATYPE(velmarinth::FramingError)

namespace {

// The exact value expected in the Public header of an OPTIONS reply. Order and spacing count,
// because httpAndRtspReplyLines compares whole replies with it.
const QByteArray kPublic = "SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, SET_PARAMETER, POST, GET, PUT";

} // namespace

// Qt Test runs each private slot as a test, except that a slot named like another plus _data
// supplies the rows for that other one. A new test therefore needs only a slot here and its body.
class ServerFramingTest : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void parseHeaders();
    void parseLimits_data();
    void parseLimits();
    void replyLines();

    void splitInsideBlankLine();
    void pipelinedAndPartial();
    void bodyInPieces();
    void lowerCaseHeaderNames();
    void badContentLengthStartsNextRequest();
    void rtspUrlPaths();
    void httpAndRtspReplyLines();
    void oversizedRequestsCloseOnlyThatConnection_data();
    void oversizedRequestsCloseOnlyThatConnection();
    void connectionCloseDropsBufferedRequests();
    void connectionLimit();
    void silentConnectionsMakeRoom();
    void unreadRequestIsNotTakenForRoom();
    void senderThatDoesNotReadIsHeldBack();
    void handlerExceptionAnswers500();
    void startTwiceAndStop();

private:
    // Port 0 lets the system pick a free port, so parallel runs do not collide; tests read the
    // real one from serverPort(). A test that wants its own limits or routes sets them up before
    // calling this.
    void startServer(AirPlayServer &server)
    {
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QVERIFY(server.serverPort() != 0);
    }
};

void ServerFramingTest::parse_data()
{
    // The values streamed into a row must follow the order and types of these columns, and parse()
    // fetches them by these names.
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("protocol");
    QTest::addColumn<bool>("rtsp");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("rest");

    QTest::newRow("simple GET") << QByteArray("GET /info HTTP/1.1\r\n\r\n") << true << QByteArray("GET")
                                << QByteArray("/info") << QByteArray("HTTP/1.1") << false << QByteArray()
                                << QByteArray();
    // The input ends after three of the four bytes of the blank line, so the request is not
    // complete. Rows with complete set to false leave the other columns empty, since parse()
    // returns before it fetches them.
    QTest::newRow("split inside the blank line") << QByteArray("GET /info HTTP/1.1\r\nA: b\r\n\r") << false
                                                 << QByteArray() << QByteArray() << QByteArray() << false
                                                 << QByteArray() << QByteArray();
    QTest::newRow("no line end yet") << QByteArray("GET /in") << false << QByteArray() << QByteArray()
                                     << QByteArray() << false << QByteArray() << QByteArray();
    QTest::newRow("rtsp url with path") << QByteArray("OPTIONS rtsp://192.168.1.5/1234567 RTSP/1.0\r\nCSeq: 3\r\n\r\n")
                                        << true << QByteArray("OPTIONS") << QByteArray("/1234567")
                                        << QByteArray("RTSP/1.0") << true << QByteArray() << QByteArray();
    // Without a slash after the host there is no path to cut out, and the result is "/" rather
    // than an empty path. The bare scheme in the next row ends the same way.
    QTest::newRow("rtsp url without path") << QByteArray("OPTIONS rtsp://host RTSP/1.0\r\n\r\n") << true
                                           << QByteArray("OPTIONS") << QByteArray("/") << QByteArray("RTSP/1.0")
                                           << true << QByteArray() << QByteArray();
    QTest::newRow("bare rtsp scheme") << QByteArray("SETUP rtsp:// RTSP/1.0\r\n\r\n") << true << QByteArray("SETUP")
                                      << QByteArray("/") << QByteArray("RTSP/1.0") << true << QByteArray()
                                      << QByteArray();
    // Two words are enough for a request: the protocol stays empty and the request does not count
    // as RTSP.
    QTest::newRow("two words") << QByteArray("FOO /bar\r\n\r\n") << true << QByteArray("FOO") << QByteArray("/bar")
                               << QByteArray() << false << QByteArray() << QByteArray();
    // Words are split on runs of blanks and tabs, so the double space yields no empty path, and
    // the fourth word is dropped.
    QTest::newRow("extra words ignored") << QByteArray("GET  /x\tHTTP/1.0 extra\r\n\r\n") << true
                                         << QByteArray("GET") << QByteArray("/x") << QByteArray("HTTP/1.0") << false
                                         << QByteArray() << QByteArray();
    QTest::newRow("lower-case content-length, spaces")
        << QByteArray("POST /x HTTP/1.1\r\ncontent-length:    5\r\n\r\nhelloNEXT") << true << QByteArray("POST")
        << QByteArray("/x") << QByteArray("HTTP/1.1") << false << QByteArray("hello") << QByteArray("NEXT");
    QTest::newRow("body incomplete") << QByteArray("POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel") << false
                                     << QByteArray() << QByteArray() << QByteArray() << false << QByteArray()
                                     << QByteArray();
    // A length that is not a number counts as 0. The request is complete at its blank line, and
    // "GET /" stays in the buffer as the start of the next one.
    QTest::newRow("length x: no body") << QByteArray("POST /x HTTP/1.1\r\nContent-Length: x\r\n\r\nGET /")
                                       << true << QByteArray("POST") << QByteArray("/x") << QByteArray("HTTP/1.1")
                                       << false << QByteArray() << QByteArray("GET /");
    // contentLength() hands back a negative number as it is, so parseRequest has to treat it as no
    // body by itself. The three bytes stay in the buffer.
    QTest::newRow("negative length: no body") << QByteArray("POST /x HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc")
                                              << true << QByteArray("POST") << QByteArray("/x")
                                              << QByteArray("HTTP/1.1") << false << QByteArray()
                                              << QByteArray("abc");
    // The leading digits are used and the letters ignored: of the 13 bytes after the blank line,
    // 12 become the body and "+" is left over.
    QTest::newRow("12abc reads 12") << QByteArray("POST /x HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n0123456789ab+")
                                    << true << QByteArray("POST") << QByteArray("/x") << QByteArray("HTTP/1.1")
                                    << false << QByteArray("0123456789ab") << QByteArray("+");
    // Three line ends make 6 bytes. The body is taken by its length and not searched for a blank
    // line, otherwise it would be cut short here.
    QTest::newRow("body with blank lines inside")
        << QByteArray("POST /x HTTP/1.1\r\nContent-Length: 6\r\n\r\n\r\n\r\n\r\n") << true << QByteArray("POST")
        << QByteArray("/x") << QByteArray("HTTP/1.1") << false << QByteArray("\r\n\r\n\r\n") << QByteArray();
}

void ServerFramingTest::parse()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, complete);
    QByteArray buffer = input;
    // Starts with a value that none of these rows expects, so the check for None also proves that
    // parseRequest sets the error itself, even when the request is merely incomplete.
    FramingError error = FramingError::HeaderTooLarge;
    const std::optional<AirPlayRequest> r = parseRequest(buffer, {}, &error);
    QCOMPARE(error, FramingError::None);
    QCOMPARE(r.has_value(), complete);
    if (!complete) {
        QCOMPARE(buffer, input); // left untouched
        return;
    }
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, protocol);
    QFETCH(bool, rtsp);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, rest);
    QCOMPARE(QByteArray::fromStdString(r->method), method);
    QCOMPARE(QByteArray::fromStdString(r->path), path);
    QCOMPARE(QByteArray::fromStdString(r->protocol), protocol);
    QCOMPARE(r->isRtsp, rtsp);
    QCOMPARE(toQ(r->body), body);
    // A complete request is removed from the front of the buffer and nothing more, which is what
    // lets pipelined requests be parsed one after another.
    QCOMPARE(buffer, rest);
}

void ServerFramingTest::parseHeaders()
{
    QByteArray buffer("GET / HTTP/1.1\r\n"
                      "X-Case: One\r\n"
                      "no colon here\r\n"
                      "X-Blank: \t \r\n"
                      "X-Tabs:\t\tvalue with: colon \r\n"
                      "X-Case: Two\r\n"
                      "\r\n");
    const auto r = parseRequest(buffer);
    QVERIFY(r);
    // Five header lines leave three entries: the line without a colon is dropped and the two
    // X-Case lines share one entry.
    QCOMPARE(r->headers.size(), size_t(3));
    QCOMPARE(r->headerValue("x-case"), std::string("Two")); // repeated name keeps the last value
    QCOMPARE(r->headerValue("X-BLANK"), std::string(" \t ")); // white space only is kept as it is
    // The line is split at its first colon, so the later one belongs to the value. Leading tabs
    // are stripped, but the trailing space stays.
    QCOMPARE(r->headerValue("x-tabs"), std::string("value with: colon "));
    QCOMPARE(r->headerValue("missing"), std::string());
    // Lookup through headerValue() ignores case, while the map itself keeps the spelling that was
    // sent.
    QCOMPARE(r->headers.count("X-Case"), size_t(1)); // stored under the name as received

    AirPlayRequest lengths;
    // Headers are set directly here, so a value with leading blanks reaches contentLength()
    // without the parser trimming it first. A number too large for 64 bits stops at INT64_MAX
    // instead of wrapping round to a small length that would pass the body limit.
    for (const auto &[text, value] : std::vector<std::pair<std::string, int64_t>> {
             {"", 0}, {"7", 7}, {"  +7", 7}, {"-7", -7}, {"x", 0}, {"12abc", 12}, {"99999999999", 99999999999},
             {"99999999999999999999999", INT64_MAX}}) {
        lengths.headers = {{"Content-Length", text}};
        QCOMPARE(contentLength(lengths), value);
    }
}

void ServerFramingTest::parseLimits_data()
{
    QTest::addColumn<QByteArray>("input");
    // A custom type can be a test data column only if it is known to Qt's meta type system, which
    // is why FramingError is declared as one at the top.
    QTest::addColumn<FramingError>("error");
    // Default limits, the same that parseLimits() passes as {}. The rows are sized from them and
    // so keep their meaning if the defaults change.
    const FramingLimits limits;
    // The request line and "X: " add 19 bytes to the padding, so the block is over the limit
    // although its end has not arrived. Without this case a sender could make the buffer grow for
    // ever by never sending a blank line.
    QTest::newRow("header block without end over the limit")
        << (QByteArray("GET / HTTP/1.1\r\nX: ") + QByteArray(limits.maxHeaderBytes, 'a')) << FramingError::HeaderTooLarge;
    // Here the blank line is present, but too far in. Finding the end must not excuse the size.
    QTest::newRow("header block ends past the limit")
        << (QByteArray("GET / HTTP/1.1\r\nX: ") + QByteArray(limits.maxHeaderBytes, 'a') + "\r\n\r\n")
        << FramingError::HeaderTooLarge;
    QTest::newRow("length over the body limit") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n")
                                                << FramingError::BodyTooLarge;
    // This number is ten times 2^64, so arithmetic that wraps at 64 bits would read it as 0 and
    // take the request for one without a body.
    QTest::newRow("length beyond 64 bits")
        << QByteArray("POST / HTTP/1.1\r\nContent-Length: 184467440737095516160\r\n\r\n") << FramingError::BodyTooLarge;
    // 19 bytes before the padding and 4 after it, less the 100 held back, put the block 77 bytes
    // below the limit.
    QTest::newRow("header block just under the limit")
        << (QByteArray("GET / HTTP/1.1\r\nX: ") + QByteArray(limits.maxHeaderBytes - 100, 'a') + "\r\n\r\n")
        << FramingError::None;
}

void ServerFramingTest::parseLimits()
{
    QFETCH(QByteArray, input);
    QFETCH(FramingError, error);
    QByteArray buffer = input;
    FramingError got = FramingError::None;
    const auto r = parseRequest(buffer, {}, &got);
    QCOMPARE(got, error);
    QCOMPARE(r.has_value(), error == FramingError::None);
    // A refused request is not taken out of the buffer. Closing the connection is left to the
    // caller, as the server tests further down show.
    if (error != FramingError::None)
        QCOMPARE(buffer, input);
}

void ServerFramingTest::replyLines()
{
    AirPlayResponse empty;
    // The last argument says whether the request was RTSP. It decides on the CSeq and
    // Audio-Jack-Status lines, while the status line says HTTP/1.1 in both cases. An empty body
    // gets no Content-Length line.
    QCOMPARE(serializeResponse(empty, "3", true),
             QByteArray("HTTP/1.1 200 OK\r\nServer: AirTunes/220.68\r\nCSeq: 3\r\nConnection: keep-alive\r\n"
                        "Audio-Jack-Status: connected; type=digital\r\n\r\n"));
    QCOMPARE(serializeResponse(empty, "3", false),
             QByteArray("HTTP/1.1 200 OK\r\nServer: AirTunes/220.68\r\nConnection: keep-alive\r\n\r\n"));
    // RTSP without a CSeq has no CSeq line.
    QVERIFY(!serializeResponse(empty, "", true).contains("CSeq"));

    AirPlayResponse plist;
    // The two bytes are the letters "bp", seen again at the end of the expected text and counted
    // as Content-Length 2.
    plist.setPlistBody({0x62, 0x70});
    QCOMPARE(serializeResponse(plist, "", false),
             QByteArray("HTTP/1.1 200 OK\r\nServer: AirTunes/220.68\r\nContent-Length: 2\r\n"
                        "Content-Type: application/x-apple-binary-plist\r\nConnection: keep-alive\r\n\r\nbp"));
    AirPlayResponse bin;
    bin.setBinaryBody({1, 2, 3});
    QVERIFY(serializeResponse(bin, "", false).contains("Content-Type: application/octet-stream\r\n"));

    AirPlayResponse own(101, "Switching Protocols");
    // Headers set by a handler take the place of the writer's defaults. Were they added beside
    // them, Connection and Audio-Jack-Status would each appear twice, which the two counts below
    // rule out.
    own.headers["Connection"] = "Upgrade";
    own.headers["Audio-Jack-Status"] = "disconnected";
    const QByteArray text = serializeResponse(own, "9", true);
    QVERIFY(text.startsWith("HTTP/1.1 101 Switching Protocols\r\nServer: AirTunes/220.68\r\nCSeq: 9\r\n"));
    QVERIFY(!text.contains("keep-alive"));
    QCOMPARE(text.count("Audio-Jack-Status"), 1);
    QCOMPARE(text.count("Connection"), 1);
}

void ServerFramingTest::splitInsideBlankLine()
{
    AirPlayServer server;
    startServer(server);
    RawClient c;
    QVERIFY(c.connectTo(server.serverPort()));
    c.send("GET /server-info HTTP/1.1\r\nX-Test: 1\r\n\r");
    // The silence shows that the server waits for the last byte. It also keeps the two sends
    // apart, so the "\n" really arrives in a later read.
    QVERIFY(c.silentFor(150));
    c.send("\n");
    const auto r = c.readReply();
    QVERIFY(r);
    QCOMPARE(r->statusLine, QByteArray("HTTP/1.1 200 OK"));
    QVERIFY(r->body.startsWith("bplist00"));
    QVERIFY(c.silentFor(100)); // answered once
}

void ServerFramingTest::pipelinedAndPartial()
{
    AirPlayServer server;
    startServer(server);
    RawClient c;
    QVERIFY(c.connectTo(server.serverPort()));
    // Two whole requests and a third cut off in the middle of a header name, all in one send. The
    // server has to answer the first two from its buffer without waiting for more data, and keep
    // the rest.
    c.send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nGET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\n\r\nOPTIONS * RTSP/1.0\r\nCSe");
    const auto first = c.readReply();
    const auto second = c.readReply();
    QVERIFY(first && second);
    QCOMPARE(first->header("CSeq"), QByteArray("1"));
    QCOMPARE(first->header("Public"), kPublic);
    QCOMPARE(second->header("CSeq"), QByteArray("2"));
    // Only the OPTIONS reply lists the methods, so this confirms that the second reply belongs to
    // the second request and carries nothing over from the first.
    QVERIFY(!second->hasHeader("Public"));
    QVERIFY(c.silentFor(150)); // the third is still incomplete
    c.send("q: 3\r\n\r\n");
    const auto third = c.readReply();
    QVERIFY(third);
    QCOMPARE(third->header("CSeq"), QByteArray("3"));
}

void ServerFramingTest::bodyInPieces()
{
    AirPlayServer server;
    startServer(server);
    QSignalSpy volume(&server, &AirPlayServer::airplayVolumeChanged);
    RawClient c;
    QVERIFY(c.connectTo(server.serverPort()));
    // These 20 bytes go out in pieces of 3, 10 and 7. After the second piece the server holds
    // "volume: -20.0", which already reads as a number, so the signal count of 0 shows that it
    // goes by the declared length and not by what the text looks like.
    const QByteArray body = "volume: -20.000000\r\n";
    c.send("SET_PARAMETER rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 8\r\nContent-Type: text/parameters\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\n\r\n" + body.left(3));
    QVERIFY(c.silentFor(100));
    c.send(body.mid(3, 10));
    QVERIFY(c.silentFor(100));
    QCOMPARE(volume.count(), 0);
    c.send(body.mid(13));
    const auto r = c.readReply();
    QVERIFY(r);
    QCOMPARE(r->header("CSeq"), QByteArray("8"));
    QCOMPARE(volume.count(), 1);
    // The signal carries a linear level, not the number sent: -20 becomes 0.1, in line with
    // 10^(-20/20).
    QCOMPARE(volume.at(0).at(0).toFloat(), 0.1f);
}

void ServerFramingTest::lowerCaseHeaderNames()
{
    AirPlayServer server;
    startServer(server);
    QSignalSpy volume(&server, &AirPlayServer::airplayVolumeChanged);
    RawClient c;
    QVERIFY(c.connectTo(server.serverPort()));
    // The body is exactly 11 bytes and has no line end, so it is read in full only if the
    // lower-case length is found and the blanks before its value are skipped. The volume signal
    // also depends on the lower-case content type.
    c.send("SET_PARAMETER * RTSP/1.0\r\ncseq: 12\r\ncontent-type: text/parameters\r\ncontent-length:   11\r\n\r\n"
           "volume: -15");
    const auto r = c.readReply();
    QVERIFY(r);
    QCOMPARE(r->header("CSeq"), QByteArray("12"));
    QCOMPARE(volume.count(), 1);
}

void ServerFramingTest::badContentLengthStartsNextRequest()
{
    AirPlayServer server;
    startServer(server);
    RawClient c;
    QVERIFY(c.connectTo(server.serverPort()));
    // The same rule as in the "length x" row, seen from outside: the bytes after the first blank
    // line are a request of their own and get their own reply.
    c.send("POST /stop HTTP/1.1\r\nContent-Length: x\r\n\r\nGET /server-info HTTP/1.1\r\n\r\n");
    const auto first = c.readReply();
    const auto second = c.readReply();
    QVERIFY(first && second);
    QCOMPARE(first->statusLine, QByteArray("HTTP/1.1 200 OK"));
    QVERIFY(first->body.isEmpty());
    QVERIFY(second->body.startsWith("bplist00"));
}

void ServerFramingTest::rtspUrlPaths()
{
    AirPlayServer server;
    startServer(server);
    RawClient c;
    QVERIFY(c.connectTo(server.serverPort()));
    // Routes are matched on the path alone, so scheme and host have to be gone before the lookup.
    // The second request shows that an unknown path still gets a reply, with its CSeq, and does
    // not end the connection.
    c.send("GET rtsp://127.0.0.1/server-info RTSP/1.0\r\nCSeq: 4\r\n\r\n"
           "GET rtsp://127.0.0.1/nothing-here RTSP/1.0\r\nCSeq: 5\r\n\r\n");
    const auto served = c.readReply();
    const auto missing = c.readReply();
    QVERIFY(served && missing);
    QCOMPARE(served->status(), 200);
    QVERIFY(served->body.startsWith("bplist00"));
    QCOMPARE(missing->statusLine, QByteArray("HTTP/1.1 404 Not Found"));
    QCOMPARE(missing->header("CSeq"), QByteArray("5"));
}

void ServerFramingTest::httpAndRtspReplyLines()
{
    AirPlayServer server;
    startServer(server);
    RawClient c;
    QVERIFY(c.connectTo(server.serverPort()));
    c.send("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    auto r = c.readReply();
    QVERIFY(r);
    QCOMPARE(r->raw, "HTTP/1.1 200 OK\r\nServer: AirTunes/220.68\r\nCSeq: 3\r\nPublic: " + kPublic
                         + "\r\nConnection: keep-alive\r\nAudio-Jack-Status: connected; type=digital\r\n\r\n");
    // The protocol is judged for each request, not once for the connection. This one repeats the
    // CSeq header as HTTP, and the reply must carry neither CSeq nor Audio-Jack-Status.
    c.send("OPTIONS * HTTP/1.1\r\nCSeq: 3\r\n\r\n");
    r = c.readReply();
    QVERIFY(r);
    QCOMPARE(r->raw, "HTTP/1.1 200 OK\r\nServer: AirTunes/220.68\r\nPublic: " + kPublic
                         + "\r\nConnection: keep-alive\r\n\r\n");
    c.send("GET_PARAMETER rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 44\r\n\r\n");
    r = c.readReply();
    QVERIFY(r);
    QCOMPARE(r->raw, QByteArray("HTTP/1.1 200 OK\r\nServer: AirTunes/220.68\r\nCSeq: 44\r\nConnection: keep-alive\r\n"
                                "Audio-Jack-Status: connected; type=digital\r\n\r\n"));
}

void ServerFramingTest::oversizedRequestsCloseOnlyThatConnection_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // 5000 bytes of padding with no blank line after them: over the 4096 set below before the end
    // of the headers is seen.
    QTest::newRow("header block over the limit") << (QByteArray("GET /info HTTP/1.1\r\nX-Pad: ") + QByteArray(5000, 'p'));
    // One byte over the body limit. Only three body bytes are sent, so the server has to refuse on
    // the declared length without waiting for the body.
    QTest::newRow("body over the limit") << QByteArray("POST /action HTTP/1.1\r\nContent-Length: 4097\r\n\r\nabc");
    // The request behind the oversized one must not be answered either. The test checks this by
    // the empty client buffer.
    QTest::newRow("length beyond 32 bits") << QByteArray("POST /action HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"
                                                         "GET /server-info HTTP/1.1\r\n\r\n");
}

void ServerFramingTest::oversizedRequestsCloseOnlyThatConnection()
{
    QFETCH(QByteArray, bytes);
    AirPlayServer server;
    AirPlayServer::Limits limits;
    limits.framing.maxHeaderBytes = 4096;
    limits.framing.maxBodyBytes = 4096;
    server.setLimits(limits);
    startServer(server);

    RawClient bystander;
    QVERIFY(bystander.connectTo(server.serverPort()));
    // Leaves half a request waiting in the server, so that a buffer shared or cleared across
    // connections would show up at the end of the test.
    bystander.send("GET /server-info HTTP/1.1\r\n");

    RawClient offender;
    QVERIFY(offender.connectTo(server.serverPort()));
    // Both connections must be accepted before the bytes go out, otherwise the later count of 1
    // would not prove that just the offender was dropped.
    QVERIFY(spinUntil([&] { return server.connectionCount() == 2; }));
    LogCapture log;
    offender.send(bytes);
    QVERIFY(offender.waitDisconnected());
    QVERIFY(offender.buffer().isEmpty()); // closed without an answer
    QVERIFY(log.contains("[AirPlay] Closing connection from 127.0.0.1"));
    QCOMPARE(server.connectionCount(), 1);

    // The other sender's half-sent request is still there and gets its answer.
    bystander.send("\r\n");
    const auto r = bystander.readReply();
    QVERIFY(r);
    QCOMPARE(r->status(), 200);
}

void ServerFramingTest::connectionCloseDropsBufferedRequests()
{
    AirPlayServer server;
    startServer(server);
    RawClient c;
    QVERIFY(c.connectTo(server.serverPort()));
    // The OPTIONS request arrives together with the TEARDOWN, so it is probably buffered when the
    // closing reply is written; it must be thrown away, not answered.
    c.send("TEARDOWN rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 6\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    const auto r = c.readReply();
    QVERIFY(r);
    QCOMPARE(r->header("Connection"), QByteArray("close"));
    QVERIFY(c.waitDisconnected());
    QVERIFY(!takeReply(c.buffer())); // the OPTIONS behind it was not answered
}

void ServerFramingTest::connectionLimit()
{
    AirPlayServer server;
    AirPlayServer::Limits limits;
    limits.maxConnections = 2;
    server.setLimits(limits);
    startServer(server);
    RawClient a, b, extra;
    QVERIFY(a.connectTo(server.serverPort()));
    QVERIFY(b.connectTo(server.serverPort()));
    QVERIFY(spinUntil([&] { return server.connectionCount() == 2; }));
    // Both have been served, so neither gives up its place.
    for (RawClient *c : {&a, &b}) {
        c->send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        QVERIFY(c->readReply());
    }
    LogCapture log;
    // Connects on the bare socket without waiting for success, since this connection is meant to
    // be turned away. The log line and the disconnect are what count.
    extra.socket().connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(spinUntil([&] { return log.contains("[AirPlay] Refusing connection from 127.0.0.1"); }));
    QVERIFY(extra.waitDisconnected());
    QCOMPARE(server.connectionCount(), 2);
    for (RawClient *c : {&a, &b}) {
        c->send("GET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        QVERIFY(c->readReply());
    }
    // A closed connection frees its place.
    a.socket().disconnectFromHost();
    // Closing runs through the event loop. Until the server has noticed it, both places are still
    // taken, b has been served, and the next client would be refused.
    QVERIFY(spinUntil([&] { return server.connectionCount() == 1; }));
    RawClient later;
    QVERIFY(later.connectTo(server.serverPort()));
    later.send("GET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    QVERIFY(later.readReply());
}

void ServerFramingTest::silentConnectionsMakeRoom()
{
    AirPlayServer server;
    AirPlayServer::Limits limits;
    limits.maxConnections = 3;
    server.setLimits(limits);
    startServer(server);
    // One served connection, then two that never finish a request: an idle
    // one, and one that drips a header a byte at a time.
    RawClient served, idle, drip;
    // The order of arrival decides who goes first, so each connection is accepted before the next
    // one is opened: served, idle, drip.
    QVERIFY(served.connectTo(server.serverPort()));
    served.send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    QVERIFY(served.readReply());
    QVERIFY(idle.connectTo(server.serverPort()));
    QVERIFY(spinUntil([&] { return server.connectionCount() == 2; }));
    QVERIFY(drip.connectTo(server.serverPort()));
    QVERIFY(spinUntil([&] { return server.connectionCount() == 3; }));
    // Bytes alone do not protect a connection. The header is never finished, so this one still
    // counts as silent although it arrived last and keeps sending.
    for (char c : QByteArray("GET /info HTTP/1.1\r\nX-Drip: 1"))
        drip.send(QByteArray(1, c));

    // A new sender takes the place of the oldest silent connection, then the next.
    LogCapture log;
    RawClient first;
    QVERIFY(first.connectTo(server.serverPort()));
    QVERIFY(idle.waitDisconnected());
    // The newcomer has to be served as well: the refusal checked further down needs all three
    // places held by connections that have had a request answered.
    first.send("GET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    QVERIFY(first.readReply());
    RawClient second;
    QVERIFY(second.connectTo(server.serverPort()));
    QVERIFY(drip.waitDisconnected());
    second.send("GET_PARAMETER * RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    QVERIFY(second.readReply());
    // One line for idle and one for drip, so no other connection was closed to make room.
    QCOMPARE(log.count("no request since it connected; making room for 127.0.0.1"), 2);

    // Now every connection has been served: a fourth is refused, nobody is dropped.
    RawClient refused;
    refused.socket().connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(spinUntil([&] { return log.contains("[AirPlay] Refusing connection from 127.0.0.1"); }));
    QVERIFY(refused.waitDisconnected());
    QCOMPARE(server.connectionCount(), 3);
    for (RawClient *c : {&served, &first, &second}) {
        c->send("GET_PARAMETER * RTSP/1.0\r\nCSeq: 4\r\n\r\n");
        QVERIFY(c->readReply());
    }
}

void ServerFramingTest::unreadRequestIsNotTakenForRoom()
{
    AirPlayServer server;
    AirPlayServer::Limits limits;
    limits.maxConnections = 2;
    server.setLimits(limits);
    startServer(server);
    RawClient served;
    QVERIFY(served.connectTo(server.serverPort()));
    served.send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    QVERIFY(served.readReply());

    // While the event loop is away, a sender connects and sends its request,
    // then two idle connections arrive: the server accepts all three in one
    // burst, before it has read the sender's request.
    auto open = [&](const QByteArray &request) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.serverPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return -1;
        if (!request.isEmpty() && ::send(fd, request.constData(), size_t(request.size()), 0) != request.size())
            return -1;
        return fd;
    };
    LogCapture log;
    const int sender = open("GET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    const int idle1 = open({}), idle2 = open({});
    QVERIFY(sender >= 0 && idle1 >= 0 && idle2 >= 0);

    // The sender is answered; the newcomers find no room.
    QByteArray reply;
    // The receive must not block, because the server answers from the same event loop that
    // spinUntil turns. A return of 0 means the server closed the connection; the wait then ends
    // early and the check of the status line fails with the log already gathered.
    QVERIFY2(spinUntil([&] {
                 char buffer[512];
                 const ssize_t n = ::recv(sender, buffer, sizeof buffer, MSG_DONTWAIT);
                 if (n > 0)
                     reply.append(buffer, int(n));
                 return reply.contains("\r\n\r\n") || n == 0;
             }),
             qPrintable(log.lines().join('\n')));
    QVERIFY2(reply.left(reply.indexOf("\r\n")).endsWith(" 200 OK"), reply.constData());
    QCOMPARE(log.count("making room"), 0);
    // With room for two, served and sender hold both places. The sender looks silent when the idle
    // ones are accepted, but its request is waiting unread, so both newcomers are refused and none
    // pushes it out.
    QCOMPARE(log.count("[AirPlay] Refusing connection from 127.0.0.1"), 2);
    for (int fd : {sender, idle1, idle2})
        ::close(fd);
}

void ServerFramingTest::senderThatDoesNotReadIsHeldBack()
{
    AirPlayServer server;
    AirPlayServer::Limits limits;
    // 262144 bytes. The check below allows 8192 more for the reply that crosses the limit, 270336
    // in all, while 20000 replies of over a kilobyte come to more than 20 million bytes. A server
    // that did not hold back would be far past the mark.
    limits.maxPendingReplyBytes = 256 * 1024;
    server.setLimits(limits);
    startServer(server);

    // A raw client that pipelines 20000 requests (each reply is over a
    // kilobyte) and reads nothing for two seconds.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    QVERIFY(fd >= 0);
    // A small receive buffer, set before connecting, lets the kernel take in little, so unread
    // replies soon pile up in the server where they can be measured.
    const int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.serverPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const int requests = 20000;
    const QByteArray all = QByteArray("GET /info HTTP/1.1\r\n\r\n").repeated(requests);
    qsizetype sent = 0;
    // Sends as much as the socket takes and continues from the same offset next time. A return of
    // 0 or less, also while the connection is still being set up, just means trying again after
    // the event loop has run. MSG_NOSIGNAL turns a closed connection into an error instead of a
    // signal that would end the test program.
    auto sendSome = [&] {
        while (sent < all.size()) {
            const ssize_t n = ::send(fd, all.constData() + sent, size_t(all.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
    };
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    QTcpSocket *connection = nullptr;
    qint64 mostPending = 0;
    while (clock.elapsed() < 2000) {
        sendSome();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!connection) {
            // Looks up the server's end of the connection through the object tree, since
            // QTcpServer is the parent of the sockets it accepts. Only that end knows, through
            // bytesToWrite(), how much Qt holds that the kernel has not taken.
            const auto sockets = server.findChild<QTcpServer *>()->findChildren<QTcpSocket *>();
            connection = sockets.isEmpty() ? nullptr : sockets.first();
        }
        if (connection)
            mostPending = std::max(mostPending, connection->bytesToWrite());
    }
    QVERIFY(connection);
    // At most the limit and the reply that crossed it wait in the server.
    QVERIFY2(mostPending <= limits.maxPendingReplyBytes + 8192, qPrintable(QString::number(mostPending)));
    QVERIFY(log.contains("does not read its replies"));
    // Holding back means pausing, not closing: the slow sender keeps its connection.
    QCOMPARE(server.connectionCount(), 1);

    // Once the sender reads, every request is answered, in order.
    QByteArray received;
    int replies = 0;
    char chunk[65536];
    // Judged by progress, not by the clock: a slow machine answers more
    // slowly, a stuck server not at all.
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    while (replies < requests && sinceProgress.elapsed() < 15000) {
        // Requests may still be unsent, because a server that stops reading also fills the
        // sender's side. The loop must go on sending or the count would never reach 20000.
        sendSome();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
            received.append(chunk, n);
        // Takes whole replies off the front of the received bytes; a partial one waits for the
        // next round. Each reply restarts the 15 second allowance, so only a standstill ends the
        // loop early, and the count after it then fails.
        while (const std::optional<Reply> r = takeReply(received)) {
            QCOMPARE(r->status(), 200);
            ++replies;
            sinceProgress.restart();
        }
    }
    ::close(fd);
    QCOMPARE(replies, requests);
    QVERIFY(log.contains("reads its replies again"));
}

void ServerFramingTest::handlerExceptionAnswers500()
{
    AirPlayServer server;
    // The route throws before it returns, so the empty return value only satisfies the signature.
    // The exception has to be caught around the handler: if it reached the event loop, it would
    // take down more than this one request.
    server.addRoute("GET", AirPlayServer::PathMatch::Equals, "/boom",
                    [](const AirPlayRequest &, QTcpSocket *) -> AirPlayResponse {
                        bplist::parse(nullptr, 0); // throws "bplist: empty input"
                        return {};
                    });
    startServer(server);
    RawClient c;
    QVERIFY(c.connectTo(server.serverPort()));
    LogCapture log;
    // Both requests are in one send, to show that the failure costs only its own request and the
    // connection goes on with the next.
    c.send("GET /boom HTTP/1.1\r\n\r\nGET /server-info HTTP/1.1\r\n\r\n");
    const auto failed = c.readReply();
    const auto next = c.readReply();
    QVERIFY(failed && next);
    QCOMPARE(failed->statusLine, QByteArray("HTTP/1.1 500 Internal Server Error"));
    QCOMPARE(next->status(), 200);
    QVERIFY(log.contains("bplist: empty input"));
}

void ServerFramingTest::startTwiceAndStop()
{
    AirPlayServer server;
    startServer(server);
    LogCapture log;
    // The second call must fail without disturbing the first listener, which is why isListening()
    // is checked right after it.
    QVERIFY(!server.listen(QHostAddress::LocalHost, 0));
    QVERIFY(log.contains("[AirPlay] Server already running"));
    QVERIFY(server.isListening());

    RawClient c;
    QVERIFY(c.connectTo(server.serverPort()));
    // RECORD opens a session, so there is one for stop() to clear away.
    c.send("RECORD * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    QVERIFY(c.readReply());
    QCOMPARE(server.sessionCount(), 1);
    server.stop();
    QVERIFY(!server.isListening());
    // Both counts are read without turning the event loop, so stop() has to clear sessions and
    // connections before it returns. The client learns of the close only once events run.
    QCOMPARE(server.sessionCount(), 0);
    QCOMPARE(server.connectionCount(), 0);
    QVERIFY(c.waitDisconnected());
    // It can listen again after a stop.
    startServer(server);
}

// The class with Q_OBJECT lives in this source file, so the code moc generates for it is included
// after the class. Without that include the program would not link.
VELMARINTH_TEST_MAIN_CORE(ServerFramingTest)
#include "tst_server_framing.moc"
