// Routing by method and path, the stream-control requests (SET_PARAMETER,
// TEARDOWN, /feedback, /reverse, /play, RECORD) and the per-sender sessions.

#include "airplay/AirPlayServer.h"
#include "airplay/BinaryPlist.h"

#include "tests/airplay/AirPlayTestSupport.h"
#include "tests/support/TestMain.h"

#include <QSignalSpy>

using namespace velmarinth;
using namespace velmarinth::test;

namespace {

// Builds a parsed request for dispatchRequest, skipping the socket and the parser. It is marked as
// RTSP whatever the method, so the GET and POST rows go through with that mark as well.
AirPlayRequest makeRequest(const std::string &method, const std::string &path, const QByteArray &body = {},
                           std::map<std::string, std::string> headers = {})
{
    AirPlayRequest r;
    r.method = method;
    r.path = path;
    r.protocol = "RTSP/1.0";
    r.isRtsp = true;
    r.headers = std::move(headers);
    // Copies the bytes into the request, so the caller's array need not outlive the call.
    r.body.assign(body.begin(), body.end());
    return r;
}

// Builds the wire form of a request for the tests that use a real connection. Extra headers must
// each end in CRLF, since the blank line is added directly after them.
QByteArray rtsp(const QByteArray &method, const QByteArray &body = {}, const QByteArray &headers = {})
{
    QByteArray out = method + " rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 1\r\n" + headers;
    // A request without a body carries no Content-Length, so the server has to take the blank line
    // as its end. That is what lets several of these be sent back to back.
    if (!body.isEmpty())
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

// Gives a sender's session everything a mirroring SETUP with audio leaves behind.
void giveStreams(ClientSession &s)
{
    s.isScreenMirroringSession = true;
    s.streamConnectionId = 77;
    s.hasStreamConnectionId = true;
    // Each key is filled with a byte of its own, so a mix-up between them would be visible when
    // debugging.
    s.videoAesKey = crypto::Bytes(16, 1);
    s.videoKey = crypto::Bytes(16, 2);
    s.videoIv = crypto::Bytes(16, 3);
    s.audioAesKey = crypto::Bytes(16, 4);
    s.audioAesIv = crypto::Bytes(16, 5);
    // One record each for the types 96 and 110. The teardown test counts how many of the two are
    // left.
    s.audioStreams = {AudioStreamRecord {96, 6000, 6001, 2, 44100, 2, 352}, AudioStreamRecord {110, 0, 0, 0, 0, 0, 0}};
}

// Records the teardown signals in the order they come.
struct TeardownLog {
    // One list for both signals, because the order between them is part of what the tests check.
    QStringList events;
    // The lambdas hold this object's address, so it must not be copied or moved after
    // construction. It has to be created before the request whose signals are wanted.
    explicit TeardownLog(AirPlayServer &server)
    {
        QObject::connect(&server, &AirPlayServer::selectiveTeardown,
                         [this](int type) { events << QStringLiteral("stream %1").arg(type); });
        QObject::connect(&server, &AirPlayServer::teardown, [this] { events << QStringLiteral("teardown"); });
    }
};

} // namespace

// Two styles of test share this class. Routing and parameter checks call dispatchRequest directly
// with a null socket and look at the returned response. Those about sessions, signals and closing
// connections listen on loopback and talk through RawClient, because a session is tied to the
// sender's address and needs a real connection. Tests reach into a session through findSession to
// prepare state that would otherwise take a full SETUP.
class ServerDispatchTest : public QObject {
    Q_OBJECT
private slots:
    void routing_data();
    void routing();
    void routeTableIsExtensible();
    void options();
    void setParameterVolume_data();
    void setParameterVolume();
    void setParameterOtherContent();
    void teardown_data();
    void teardown();
    void teardownNeverEndsAnotherSendersStreams();
    void feedback();
    void reverseAndPlay();
    void recordNamesTheSender();
    void sessionsPerAddressOutliveConnections();
    void disconnectAllClients();
    void clientsDroppedInsideARequest();
    void sessionLimit();
};

// One row per route, each with the status and a trace that tells which handler ran. The trace is
// needed because so many rows answer 200, including unknown POST and PUT paths.
void ServerDispatchTest::routing_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("evidence"); // a log line only the expected handler writes, or "plist:<key>"

    QTest::newRow("GET /info") << QByteArray("GET") << QByteArray("/info") << QByteArray() << 200 << "/info served";
    // The path has to match whole: a longer one is not served by /info. An unknown GET gives 404,
    // unlike an unknown POST or PUT.
    QTest::newRow("GET /info/x") << QByteArray("GET") << QByteArray("/info/x") << QByteArray() << 404
                                 << "Unhandled GET: /info/x";
    QTest::newRow("GET /server-info") << QByteArray("GET") << QByteArray("/server-info") << QByteArray() << 200
                                      << "plist:osBuildVersion";
    // The query is no part of the match but stays available to the handler, as the logged paths in
    // the next rows show.
    QTest::newRow("GET /playback-info?q") << QByteArray("GET") << QByteArray("/playback-info?session=3") << QByteArray()
                                          << 200 << "plist:readyToPlay";
    QTest::newRow("GET /rate?q") << QByteArray("GET") << QByteArray("/rate?value=1.0") << QByteArray() << 200
                                 << "Rate: /rate?value=1.0";
    // The same handler answers GET and POST for this path, and likewise for /scrub.
    QTest::newRow("POST /rate?q") << QByteArray("POST") << QByteArray("/rate?value=0.0") << QByteArray() << 200
                                  << "Rate: /rate?value=0.0";
    QTest::newRow("GET /scrub") << QByteArray("GET") << QByteArray("/scrub") << QByteArray() << 200 << "Scrub: /scrub";
    QTest::newRow("POST /scrub?q") << QByteArray("POST") << QByteArray("/scrub?position=3") << QByteArray() << 200
                                   << "Scrub: /scrub?position=3";
    // Without a connection there is no sender, so no session to pair or verify.
    QTest::newRow("POST /pair-verify logs 5 bytes")
        << QByteArray("POST") << QByteArray("/pair-verify") << QByteArray("\x01\x02\x03\xab\xff", 5) << 503
        << "first8= 010203abff";
    // Ten bytes go in, and only the first eight are logged: "0" to "7" are 0x30 to 0x37.
    QTest::newRow("POST /pair-setup logs the first 8")
        << QByteArray("POST") << QByteArray("/pair-setup") << QByteArray("0123456789") << 503
        << "first8= 3031323334353637";
    // The shorter path is a prefix of this one, so matching by prefix would send the request to
    // the wrong handler. The 400 and the log line show that its own handler read the body.
    QTest::newRow("POST /pair-setup-pin is not /pair-setup")
        << QByteArray("POST") << QByteArray("/pair-setup-pin") << QByteArray("0123") << 400
        << "[AirPlay] pair-setup-pin: invalid plist:";
    QTest::newRow("POST /pair-pin-start") << QByteArray("POST") << QByteArray("/pair-pin-start") << QByteArray()
                                          << 200 << "[AirPlay] PIN generated";
    QTest::newRow("POST /feedback") << QByteArray("POST") << QByteArray("/feedback") << QByteArray() << 200
                                    << "[AirPlay] POST /feedback (0 bytes )";
    QTest::newRow("POST /command") << QByteArray("POST") << QByteArray("/command") << QByteArray("abc") << 200
                                   << "Command: 3 bytes";
    QTest::newRow("POST /action") << QByteArray("POST") << QByteArray("/action") << QByteArray("ab") << 200
                                  << "Action: 2 bytes";
    // The status changes the protocol on a real connection; here only the response object is
    // looked at.
    QTest::newRow("POST /reverse") << QByteArray("POST") << QByteArray("/reverse") << QByteArray() << 101
                                   << "Reverse HTTP channel requested";
    QTest::newRow("POST /play") << QByteArray("POST") << QByteArray("/play") << QByteArray() << 501 << "Play: 0 bytes";
    QTest::newRow("POST /stop") << QByteArray("POST") << QByteArray("/stop") << QByteArray() << 200 << "[AirPlay] Stop";
    QTest::newRow("POST /getProperty?q") << QByteArray("POST") << QByteArray("/getProperty?playbackAccessLog")
                                         << QByteArray() << 200 << "GetProperty: playbackAccessLog";
    QTest::newRow("POST /setProperty?q") << QByteArray("POST") << QByteArray("/setProperty?actionAtItemEnd")
                                         << QByteArray("xy") << 200 << "SetProperty: 2 bytes";
    QTest::newRow("PUT /setProperty?q") << QByteArray("PUT") << QByteArray("/setProperty?forwardEndTime")
                                        << QByteArray() << 200 << "SetProperty: 0 bytes";
    // Falls through to the PUT default, which accepts the request with 200.
    QTest::newRow("PUT elsewhere") << QByteArray("PUT") << QByteArray("/other") << QByteArray() << 200
                                   << "Unhandled PUT: /other";
    QTest::newRow("POST /audioMode") << QByteArray("POST") << QByteArray("/audioMode") << QByteArray("zz") << 200
                                     << "AudioMode: 2 bytes";
    QTest::newRow("POST unknown") << QByteArray("POST") << QByteArray("/nothing") << QByteArray() << 200
                                  << "Unhandled POST: /nothing";
    // Routes belong to a method: /info exists for GET only, so a POST ends in the default for
    // unknown POST paths.
    QTest::newRow("POST of a GET path") << QByteArray("POST") << QByteArray("/info") << QByteArray() << 200
                                        << "Unhandled POST: /info";
    // Method names are compared with their case, so "get" is not GET. An unknown method is still
    // answered with 200.
    QTest::newRow("lower-case method") << QByteArray("get") << QByteArray("/info") << QByteArray() << 200
                                       << "Unknown method: get";
    QTest::newRow("PAUSE") << QByteArray("PAUSE") << QByteArray("/") << QByteArray() << 200 << "Unknown method: PAUSE";
    // An empty method must reach the default as well instead of upsetting the lookup.
    QTest::newRow("empty method") << QByteArray("") << QByteArray("") << QByteArray() << 200 << "Unknown method:";
    QTest::newRow("FLUSH") << QByteArray("FLUSH") << QByteArray("/1") << QByteArray() << 200 << "[AirPlay] FLUSH";
    QTest::newRow("GET_PARAMETER") << QByteArray("GET_PARAMETER") << QByteArray("/1") << QByteArray() << 200
                                   << "GET_PARAMETER (keepalive)";
    QTest::newRow("RECORD") << QByteArray("RECORD") << QByteArray("/1") << QByteArray() << 200
                            << "RECORD -- streaming started";
    QTest::newRow("SET_PARAMETER") << QByteArray("SET_PARAMETER") << QByteArray("/1") << QByteArray() << 200
                                   << "SET_PARAMETER, type=";
    // An empty body means that everything ends, so the handler reports a full teardown even
    // without a connection.
    QTest::newRow("TEARDOWN") << QByteArray("TEARDOWN") << QByteArray("/1") << QByteArray() << 200
                              << "full teardown";
}

void ServerDispatchTest::routing()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, evidence);
    AirPlayServer server;
    // Installed after the server is built and before the request, so the captured lines come from
    // the dispatch.
    LogCapture log;
    // The null socket stands for a request without a sender. Handlers must cope with it, and those
    // that need a session answer with an error status.
    const AirPlayResponse r = server.dispatchRequest(makeRequest(method.toStdString(), path.toStdString(), body), nullptr);
    QCOMPARE(r.status, status);
    if (evidence.startsWith("plist:")) {
        // Routes that leave no distinctive log line are recognised by a key in their reply.
        const bplist::Dict d = bplist::parse(r.body);
        // The prefix "plist:" is six characters long, so "plist:readyToPlay" leaves "readyToPlay".
        QVERIFY(bplist::has(d, evidence.mid(6).toStdString()));
    } else {
        // On failure the whole captured log is printed, which shows the handler that ran instead.
        QVERIFY2(log.contains(evidence), qPrintable(log.lines().join('\n')));
    }
}

// Pins the order of precedence among routes. Every added handler answers with a status of its own,
// so the number alone tells which one was chosen.
void ServerDispatchTest::routeTableIsExtensible()
{
    AirPlayServer server;
    // Makes a handler that returns a fixed status. The inner lambda copies the number, because the
    // server keeps the handler long after this call has returned.
    auto answer = [](int status) {
        return [status](const AirPlayRequest &, QTcpSocket *) { return AirPlayResponse(status, "T"); };
    };
    // Registered ahead of the exact route on purpose: the exact one must win although the prefix
    // route came first.
    server.addRoute("POST", AirPlayServer::PathMatch::StartsWith, "/pair", answer(401));
    server.addRoute("POST", AirPlayServer::PathMatch::Equals, "/pair-add", answer(470));
    server.addMethodRoute("PAUSE", answer(471));
    server.addMethodRoute("SETUP", answer(472)); // SETUP is built in, and the first route of a method wins
    QCOMPARE(server.dispatchRequest(makeRequest("POST", "/pair-add"), nullptr).status, 470); // exact first
    // No exact route has this path, so the prefix route takes it.
    QCOMPARE(server.dispatchRequest(makeRequest("POST", "/pair-list"), nullptr).status, 401);
    QCOMPARE(server.dispatchRequest(makeRequest("PAUSE", "/1"), nullptr).status, 471);
    // 400 comes from the built-in SETUP handler; 472 would mean that the later route had replaced
    // it.
    QCOMPARE(server.dispatchRequest(makeRequest("SETUP", "/1"), nullptr).status, 400); // empty body
    // The added path is bound to POST, so a GET for it is unknown.
    QCOMPARE(server.dispatchRequest(makeRequest("GET", "/pair-add"), nullptr).status, 404);
    // A built-in exact route keeps its path: the empty body is its own 400.
    QCOMPARE(server.dispatchRequest(makeRequest("POST", "/pair-setup"), nullptr).status, 400);
}

// The list of methods is compared as one string, so its order and spacing count too.
void ServerDispatchTest::options()
{
    AirPlayServer server;
    const AirPlayResponse r = server.dispatchRequest(makeRequest("OPTIONS", "*"), nullptr);
    // Public must be the only header the handler sets at this level.
    QCOMPARE(r.headers.size(), size_t(1));
    QCOMPARE(r.header("Public"),
             std::string("SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, SET_PARAMETER, POST, GET, PUT"));
    QVERIFY(r.body.empty());
}

// Rows pair a text body with the gains that must be emitted; an empty list means no signal at all.
void ServerDispatchTest::setParameterVolume_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QList<float>>("gains");
    // Decibels become a linear gain of 10^(dB/20): -20 gives 10^-1 = 0.1, and -15 gives 10^-0.75,
    // about 0.178.
    QTest::newRow("-20 dB") << QByteArray("volume: -20.000000\n") << QList<float> {0.1f};
    QTest::newRow("-15 dB") << QByteArray("volume: -15") << QList<float> {0.17782794f};
    // Exactly zero, where the formula would leave a tiny remainder above it. Anything lower is
    // treated the same way.
    QTest::newRow("-144 dB") << QByteArray("volume: -144") << QList<float> {0.0f};
    QTest::newRow("below -144") << QByteArray("volume: -200.5") << QList<float> {0.0f};
    QTest::newRow("0 dB") << QByteArray("volume: 0") << QList<float> {1.0f};
    // Levels above 0 dB are held at full gain: 6 dB would come out near 2 without the limit.
    QTest::newRow("above 0") << QByteArray("volume: 6") << QList<float> {1.0f};
    // The volume line need not come first, and the carriage return must not spoil the number.
    QTest::newRow("CRLF lines") << QByteArray("progress: 1/2/3\r\nvolume: -20\r\n") << QList<float> {0.1f};
    QTest::newRow("capital V") << QByteArray("Volume: -20") << QList<float> {};
    // The search stops at the first volume line even when its value is no number, so the valid
    // second line is not used.
    QTest::newRow("first line does not convert") << QByteArray("volume: loud\nvolume: -20") << QList<float> {};
    QTest::newRow("only the first counts") << QByteArray("volume: -20\nvolume: 0") << QList<float> {0.1f};
    // "nan" can pass as a floating-point value, yet it must not reach listeners: it compares false
    // with both limits and would slip through a plain range check.
    QTest::newRow("not a number") << QByteArray("volume: nan") << QList<float> {};
    QTest::newRow("no volume") << QByteArray("progress: 1/2/3") << QList<float> {};
}

void ServerDispatchTest::setParameterVolume()
{
    QFETCH(QByteArray, body);
    QFETCH(QList<float>, gains);
    AirPlayServer server;
    QSignalSpy spy(&server, &AirPlayServer::airplayVolumeChanged);
    const AirPlayResponse r = server.dispatchRequest(
        makeRequest("SET_PARAMETER", "/1", body, {{"Content-Type", "text/parameters"}}), nullptr);
    QCOMPARE(r.status, 200);
    QVERIFY(r.body.empty());
    // The counts have to agree before the signals are read by index.
    QCOMPARE(spy.count(), gains.size());
    for (int i = 0; i < gains.size(); ++i)
        QCOMPARE(spy.at(i).at(0).toFloat(), gains[i]);
}

// Sends a body that would set the volume if it were read as parameters, under content types that
// must not treat it so.
void ServerDispatchTest::setParameterOtherContent()
{
    AirPlayServer server;
    QSignalSpy spy(&server, &AirPlayServer::airplayVolumeChanged);
    LogCapture log;
    // "volume: -20" is 11 bytes long, which is the size each log line repeats. The header name is
    // in lower case here and capitalised in the volume test, so the lookup has to ignore case.
    for (const auto &[type, line] : std::vector<std::pair<std::string, QString>> {
             {"image/jpeg", "Cover art received: 11 bytes"},
             {"image/png", "Cover art received: 11 bytes"},
             {"application/x-dmap-tagged", "DMAP metadata received: 11 bytes"},
             {"application/octet-stream", "SET_PARAMETER, type= application/octet-stream 11 bytes"}}) {
        const AirPlayResponse r =
            server.dispatchRequest(makeRequest("SET_PARAMETER", "/1", "volume: -20", {{"content-type", type}}), nullptr);
        QCOMPARE(r.status, 200);
        QVERIFY2(log.contains(line), qPrintable(line));
    }
    QCOMPARE(spy.count(), 0); // a volume line only counts in text/parameters
}

// Rows give the body, the signals in order and the Connection header. That header separates the
// two outcomes: "close" for a full teardown, "keep-alive" for a selective one.
void ServerDispatchTest::teardown_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QByteArray>("connection");

    // Wraps the given items as a plist holding only a "streams" array.
    auto streams = [](bplist::Array items) { return toQ(bplist::serialize({{"streams", std::move(items)}})); };
    // In a full teardown the video stream ends first, then the audio, and the general signal comes
    // last.
    const QStringList full {"stream 110", "stream 96", "teardown"};
    QTest::newRow("empty body: full") << QByteArray() << full << QByteArray("close");
    QTest::newRow("video only") << streams({bplist::Dict {{"type", 110}}}) << QStringList {"stream 110"}
                                << QByteArray("keep-alive");
    QTest::newRow("audio only") << streams({bplist::Dict {{"type", 96}}}) << QStringList {"stream 96"}
                                << QByteArray("keep-alive");
    // The body lists audio first, yet the signals come in the fixed order, so the handler does not
    // simply walk the list.
    QTest::newRow("audio then video: video first")
        << streams({bplist::Dict {{"type", 96}}, bplist::Dict {{"type", 110}}})
        << QStringList {"stream 110", "stream 96"} << QByteArray("keep-alive");
    // A list that names only unknown types is still selective: nothing ends and the connection
    // stays. Only an empty or unreadable list means everything.
    QTest::newRow("type 42 names nothing") << streams({bplist::Dict {{"type", 42}}}) << QStringList {}
                                           << QByteArray("keep-alive");
    // An element of the wrong kind is skipped without making the request a full teardown.
    QTest::newRow("non-dictionary element") << streams({bplist::Value(5)}) << QStringList {} << QByteArray("keep-alive");
    QTest::newRow("real type is read") << streams({bplist::Dict {{"type", 110.0}}}) << QStringList {"stream 110"}
                                       << QByteArray("keep-alive");
    // An empty list counts as no list. Sending one to mean "nothing" would end the whole session.
    QTest::newRow("empty streams: full") << streams({}) << full << QByteArray("close");
    QTest::newRow("no streams key: full") << toQ(bplist::serialize({{"other", 1}})) << full << QByteArray("close");
    QTest::newRow("not a plist: full") << QByteArray("garbage!") << full << QByteArray("close");
}

// Runs each body against a session that has both streams, then checks the signals, the session's
// remaining state and the connection.
void ServerDispatchTest::teardown()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, events);
    QFETCH(QByteArray, connection);
    AirPlayServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    TeardownLog log(server);
    RawClient c;
    QVERIFY(c.connectTo(server.serverPort()));
    // This first request is what creates the session for the address, so it has to come before
    // findSession.
    c.send(rtsp("RECORD"));
    QVERIFY(c.readReply());
    // Holding the shared pointer keeps the object alive, so it can still be compared and inspected
    // after the teardown.
    const std::shared_ptr<ClientSession> session = server.findSession("127.0.0.1");
    QVERIFY(session);
    // Writes to the server's own session object, so the next request finds the streams as if they
    // had been set up.
    giveStreams(*session);

    c.send(rtsp("TEARDOWN", body));
    const auto r = c.readReply();
    QVERIFY(r);
    QCOMPARE(r->status(), 200);
    QVERIFY(r->body.isEmpty());
    QCOMPARE(r->header("Connection"), connection);
    // Signals are emitted while the request is handled, so the list is complete once the reply has
    // arrived.
    QCOMPARE(log.events, events);

    const bool isFull = connection == "close";
    if (isFull) {
        // A full teardown also removes the session, and with it the sender's pairing state.
        QVERIFY(!server.findSession("127.0.0.1"));
        QVERIFY(c.waitDisconnected());
        // The checks below are about what a selective teardown keeps, and the connection they use
        // is gone.
        return;
    }
    QCOMPARE(server.findSession("127.0.0.1"), session); // kept, with what was not torn down
    const bool video = events.contains("stream 110");
    const bool audio = events.contains("stream 96");
    // Each stream's state must be cleared if, and only if, that stream was named, so the expected
    // value is the flag itself.
    QCOMPARE(session->videoKey.empty(), video);
    QCOMPARE(session->hasStreamConnectionId, !video);
    QCOMPARE(session->audioAesKey.empty(), audio);
    QCOMPARE(session->videoAesKey.size(), size_t(16)); // the raw key survives a selective teardown
    // Starts from two records: ending one leaves 1, ending both leaves 0, and a list that names
    // nothing known leaves 2.
    QCOMPARE(session->audioStreams.size(), size_t(2 - int(video) - int(audio)));
    // The connection stays open.
    c.send(rtsp("GET_PARAMETER"));
    // A reply to another request proves that the socket was really left open, whatever the header
    // said.
    QVERIFY(c.readReply());
}

// Two senders with different addresses get separate sessions. Signals speak for the whole server
// and name no sender, so one from B would stop what A is streaming.
void ServerDispatchTest::teardownNeverEndsAnotherSendersStreams()
{
    AirPlayServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    TeardownLog log(server);
    RawClient a, b;
    QVERIFY(a.connectTo(server.serverPort()));
    // The second client binds to another loopback address. Not every system has one ready for use,
    // hence the skip instead of a failure.
    if (!b.connectTo(server.serverPort(), QHostAddress("127.0.0.2")))
        QSKIP("127.0.0.2 is not usable as a loopback source address here");
    // Both need a request of their own, since a connection alone is not what these tests rely on
    // to get a session.
    for (RawClient *c : {&a, &b}) {
        c->send(rtsp("RECORD"));
        QVERIFY(c->readReply());
    }
    QCOMPARE(server.sessionCount(), 2);
    giveStreams(*server.findSession("127.0.0.1"));

    // B, which streams nothing, ends its own session only.
    b.send(rtsp("TEARDOWN", toQ(bplist::serialize({{"streams", bplist::Array {bplist::Dict {{"type", 110}}}}}))));
    // Waiting for the reply makes sure that the selective request has been handled before the full
    // one follows.
    QVERIFY(b.readReply());
    b.send(rtsp("TEARDOWN"));
    const auto rb = b.readReply();
    QVERIFY(rb);
    QCOMPARE(rb->header("Connection"), QByteArray("close"));
    // Neither request from B may emit anything, not even the general teardown signal.
    QVERIFY(log.events.isEmpty());
    QVERIFY(!server.findSession("127.0.0.2"));
    const auto sessionA = server.findSession("127.0.0.1");
    // Both parts matter: the session is still there and its streams are untouched.
    QVERIFY(sessionA && sessionA->hasStreams());

    // A, whose streams they are, ends them.
    a.send(rtsp("TEARDOWN"));
    QVERIFY(a.readReply());
    QCOMPARE(log.events, (QStringList {"stream 110", "stream 96", "teardown"}));
    // B's session went with its own teardown and A's with this one.
    QCOMPARE(server.sessionCount(), 0);
}

// Goes through three states on one connection: nothing running, audio only, then audio and video.
void ServerDispatchTest::feedback()
{
    AirPlayServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    RawClient c;
    QVERIFY(c.connectTo(server.serverPort()));
    c.send("POST /feedback HTTP/1.1\r\n\r\n");
    auto r = c.readReply();
    QVERIFY(r);
    QCOMPARE(r->status(), 200);
    QVERIFY(r->body.isEmpty());
    // With no stream the reply has no body, so neither header may appear.
    QVERIFY(!r->hasHeader("Content-Type"));
    QVERIFY(!r->hasHeader("Content-Length"));

    // Audio appears with its port alone; video once the sender mirrors.
    server.setAudioPorts(6000, 6001);
    c.send("POST /feedback HTTP/1.1\r\n\r\n");
    r = c.readReply();
    QVERIFY(r);
    auto streams = bplist::getArray(bplist::parse(reinterpret_cast<const uint8_t *>(r->body.constData()),
                                                  size_t(r->body.size())),
                                    "streams");
    // Exactly one entry: a video stream must not be listed before the sender mirrors and a video
    // port is set.
    QVERIFY(streams && streams->size() == 1);
    QCOMPARE(bplist::getUInt(std::get<bplist::Dict>((*streams)[0]), "type"), std::optional<uint64_t>(96));

    // Prepared by hand, on the session that the earlier requests created for this address.
    server.findSession("127.0.0.1")->isScreenMirroringSession = true;
    server.videoDataPort = 7300;
    c.send("POST /feedback HTTP/1.1\r\n\r\n");
    r = c.readReply();
    QVERIFY(r);
    QCOMPARE(r->header("Content-Type"), QByteArray("application/x-apple-binary-plist"));
    const bplist::Dict body = bplist::parse(reinterpret_cast<const uint8_t *>(r->body.constData()), size_t(r->body.size()));
    QCOMPARE(body.size(), size_t(1));
    streams = bplist::getArray(body, "streams");
    // Video is expected first, so the two entries can be read by index.
    QVERIFY(streams && streams->size() == 2);
    const bplist::Dict video = std::get<bplist::Dict>((*streams)[0]);
    const bplist::Dict audio = std::get<bplist::Dict>((*streams)[1]);
    // Compares the complete dictionary, so an additional key would fail. The port is the one just
    // set on the server.
    QVERIFY(video == (bplist::Dict {{"type", 110}, {"dataPort", 7300}, {"streamID", 1}}));
    // The first argument of setAudioPorts, 6000, is the one reported; 6001 does not appear.
    QVERIFY(audio == (bplist::Dict {{"type", 96}, {"dataPort", 6000}, {"streamID", 2}}));
}

// Both requests share one connection, which shows that a 101 answer does not stop the server from
// reading further requests on it.
void ServerDispatchTest::reverseAndPlay()
{
    AirPlayServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    RawClient c;
    QVERIFY(c.connectTo(server.serverPort()));
    c.send("POST /reverse HTTP/1.1\r\nX-Apple-Purpose: event\r\n\r\n");
    auto r = c.readReply();
    QVERIFY(r);
    // Compared byte for byte: there is no Content-Length here, and the header order is fixed.
    QCOMPARE(r->raw, QByteArray("HTTP/1.1 101 Switching Protocols\r\nServer: AirTunes/220.68\r\nConnection: Upgrade\r\n"
                                "Upgrade: PTTH/1.0\r\n\r\n"));
    // The connection keeps being read as a request connection.
    LogCapture log;
    // The address carries a query and a fragment, so the log check below can tell whether they
    // were cut off.
    const QByteArray play = toQ(bplist::serialize(
        {{"Content-Location", "https://media.example/movie.m3u8?token=SECRET123#t=5"}, {"Start-Position", 0.0}}));
    c.send("POST /play HTTP/1.1\r\nContent-Length: " + QByteArray::number(play.size()) + "\r\n\r\n" + play);
    r = c.readReply();
    QVERIFY(r);
    // The request is understood and logged, but playback itself is refused.
    QCOMPARE(r->statusLine, QByteArray("HTTP/1.1 501 Not Implemented"));
    QVERIFY(log.contains("Play URL: https://media.example/movie.m3u8"));
    // Searches all captured lines, so the query value must not turn up in another message either.
    QVERIFY(!log.lines().join('\n').contains("SECRET123"));
    c.send("POST /play HTTP/1.1\r\nContent-Length: 4\r\n\r\nnope");
    r = c.readReply();
    QVERIFY(r);
    // A body that cannot be parsed gets the same status; only the log tells the two cases apart.
    QCOMPARE(r->status(), 501);
    QVERIFY(log.contains("Play: couldn't parse plist"));
}

// Each RECORD announces the sender by name and then reports the start, in that order.
void ServerDispatchTest::recordNamesTheSender()
{
    AirPlayServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QStringList events;
    connect(&server, &AirPlayServer::clientConnected, this, [&](const QString &n) { events << "connected " + n; });
    connect(&server, &AirPlayServer::recordStarted, this, [&] { events << "record"; });
    RawClient c;
    QVERIFY(c.connectTo(server.serverPort()));
    c.send(rtsp("RECORD"));
    QVERIFY(c.readReply());
    // A session without a name is announced under a general label instead of an empty string.
    QCOMPARE(events, (QStringList {"connected AirPlay device", "record"}));
    // Sets the name directly, where a sender would normally give it in a request.
    server.findSession("127.0.0.1")->deviceName = "Kitchen iPad";
    c.send(rtsp("RECORD"));
    QVERIFY(c.readReply());
    // The first two events belong to the earlier RECORD. The second one announces the sender
    // again, now by its name.
    QCOMPARE(events.mid(2), (QStringList {"connected Kitchen iPad", "record"}));
}

// A session belongs to the address and not to the connection, so a sender that drops and returns
// does not have to pair again.
void ServerDispatchTest::sessionsPerAddressOutliveConnections()
{
    AirPlayServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    std::shared_ptr<ClientSession> first;
    {
        // The inner scope ends the first connection: the client is destroyed at its end, while the
        // session pointer lives on outside.
        RawClient c;
        QVERIFY(c.connectTo(server.serverPort()));
        c.send(rtsp("RECORD"));
        QVERIFY(c.readReply());
        first = server.findSession("127.0.0.1");
        QVERIFY(first);
        QCOMPARE(QString::fromStdString(first->clientAddress), QString("127.0.0.1"));
        first->sharedSecret = crypto::Bytes(32, 9);
    }
    // The server learns of the closed socket through its event loop, so the test has to let events
    // run until the count falls.
    QVERIFY(spinUntil([&] { return server.connectionCount() == 0; }));
    RawClient again;
    QVERIFY(again.connectTo(server.serverPort()));
    again.send(rtsp("RECORD"));
    QVERIFY(again.readReply());
    // Comparing pointers proves that it is the same object, with its shared secret, and not a new
    // one for the same address.
    QCOMPARE(server.findSession("127.0.0.1"), first); // the same sender finds its pairing state again
    QCOMPARE(server.sessionCount(), 1);
    // An empty address must give no session and, as the next count shows, leave none behind.
    QVERIFY(!server.sessionForAddress(""));
    QCOMPARE(server.sessionCount(), 1);
}

// The owner ends everything from outside a request: connections and sessions go, but the server
// stays open for newcomers.
void ServerDispatchTest::disconnectAllClients()
{
    AirPlayServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QSignalSpy teardown(&server, &AirPlayServer::teardown);
    RawClient a, b;
    QVERIFY(a.connectTo(server.serverPort()));
    QVERIFY(b.connectTo(server.serverPort()));
    a.send(rtsp("RECORD"));
    QVERIFY(a.readReply());
    // Keeping a reference also stops the memory from being reused, so the inequality at the end
    // cannot fail by chance.
    const std::shared_ptr<ClientSession> old = server.findSession("127.0.0.1");
    server.disconnectAllClients();
    // One signal for the whole call, although two connections are open. It comes even though no
    // stream was ever set up.
    QCOMPARE(teardown.count(), 1);
    QCOMPARE(server.sessionCount(), 0);
    QVERIFY(a.waitDisconnected());
    // This client never sent a request and must be closed all the same.
    QVERIFY(b.waitDisconnected());
    QVERIFY(server.isListening());
    // A reconnecting sender starts with a new, empty session.
    RawClient c;
    QVERIFY(c.connectTo(server.serverPort()));
    c.send(rtsp("RECORD"));
    QVERIFY(c.readReply());
    QVERIFY(server.findSession("127.0.0.1"));
    QVERIFY(server.findSession("127.0.0.1") != old);
}

void ServerDispatchTest::clientsDroppedInsideARequest()
{
    // The owner may drop every sender from a slot of a signal a request
    // emits: the connection's record goes while its bytes are being read,
    // and what that sender pipelined behind the request is not answered.
    AirPlayServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // Runs inside the handling of RECORD, because the signal is delivered directly within the same
    // thread.
    QObject::connect(&server, &AirPlayServer::recordStarted, &server, [&] { server.disconnectAllClients(); });
    QSignalSpy teardown(&server, &AirPlayServer::teardown);
    LogCapture log;
    RawClient a, b;
    QVERIFY(a.connectTo(server.serverPort()));
    QVERIFY(b.connectTo(server.serverPort()));
    // Both connections must be accepted first; otherwise B could arrive after the drop and stay
    // connected.
    QVERIFY(spinUntil([&] { return server.connectionCount() == 2; }));

    // All three requests leave in one write, so the later two may already be in the server's
    // buffer when the first one drops the connection.
    a.send(rtsp("RECORD") + rtsp("OPTIONS") + rtsp("GET_PARAMETER"));
    QVERIFY(a.waitDisconnected());
    QVERIFY(b.waitDisconnected());
    // The slot runs for the first request only. A second teardown would mean that reading had gone
    // on.
    QCOMPARE(teardown.count(), 1);
    QCOMPARE(server.connectionCount(), 0);
    QCOMPARE(server.sessionCount(), 0);
    QVERIFY(log.contains("[AirPlay] RECORD -- streaming started"));
    // OPTIONS logs a line when it is handled, so its absence shows that the rest of the buffer was
    // discarded.
    QVERIFY(!log.contains("[AirPlay] OPTIONS"));

    // The server goes on serving the next sender.
    RawClient c;
    QVERIFY(c.connectTo(server.serverPort()));
    // OPTIONS and not RECORD, since RECORD would trigger the slot again and drop this client too.
    c.send(rtsp("OPTIONS"));
    const auto reply = c.readReply();
    QVERIFY(reply && reply->status() == 200);
    QCOMPARE(server.connectionCount(), 1);
}

// With room for one session, a newcomer is refused while the holder is connected and replaces it
// once the holder has left.
void ServerDispatchTest::sessionLimit()
{
    AirPlayServer server;
    AirPlayServer::Limits limits;
    limits.maxSessions = 1;
    // Set before listening, so the limit holds from the first connection on.
    server.setLimits(limits);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));

    RawClient a;
    QVERIFY(a.connectTo(server.serverPort()));
    a.send(rtsp("RECORD"));
    // Waiting for the reply guarantees that A holds the only place before B asks for it.
    QVERIFY(a.readReply());
    RawClient b;
    if (!b.connectTo(server.serverPort(), QHostAddress("127.0.0.2")))
        QSKIP("127.0.0.2 is not usable as a loopback source address here");

    // A is still connected: its session stays, and B is turned away.
    b.send(rtsp("RECORD"));
    const auto refused = b.readReply();
    QVERIFY(refused);
    // The refusal is still a complete reply, and the connection is closed after it.
    QCOMPARE(refused->header("Connection"), QByteArray("close"));
    QVERIFY(b.waitDisconnected());
    QVERIFY(server.findSession("127.0.0.1"));
    // The refused sender must not leave a session behind, or the limit would be exceeded.
    QVERIFY(!server.findSession("127.0.0.2"));

    // Once A has gone, its idle session makes room for a new sender.
    a.socket().disconnectFromHost();
    // Zero connections means that A's is gone as well, which is what makes its session idle and
    // free to be replaced.
    QVERIFY(spinUntil([&] { return server.connectionCount() == 0; }));
    // A new client is needed because the server closed B's first connection when it refused it.
    RawClient b2;
    QVERIFY(b2.connectTo(server.serverPort(), QHostAddress("127.0.0.2")));
    b2.send(rtsp("RECORD"));
    const auto accepted = b2.readReply();
    QVERIFY(accepted);
    QCOMPARE(accepted->header("Connection"), QByteArray("keep-alive"));
    QVERIFY(server.findSession("127.0.0.2"));
    // A's session had to go to make room, so unlike in the reconnect test above, A would lose its
    // pairing state if it returned now.
    QVERIFY(!server.findSession("127.0.0.1"));
    QCOMPARE(server.sessionCount(), 1);
}

// Supplies main for this test program; the moc include after it is needed because the Q_OBJECT
// class lives in this .cpp.
VELMARINTH_TEST_MAIN_CORE(ServerDispatchTest)
#include "tst_server_dispatch.moc"
