// The receiver's description as a sender sees it: GET /info and the other
// description routes fetched over loopback by a Python client and decoded by
// plistlib, checked key by key (names, kinds, values, TXT record bytes).

#include "airplay/AirPlayServer.h"
#include "airplay/BinaryPlist.h"
#include "airplay/ReceiverConfig.h"
#include "airplay/ReceiverConstants.h"

#include "tests/airplay/AirPlayTestSupport.h"
#include "tests/support/TestMain.h"

#include <QDebug>
#include <QSignalSpy>

using namespace velmarinth;
using namespace velmarinth::test;

namespace {

// The name holds a two-byte UTF-8 character, so a route that cut it down to ASCII or Latin-1 bytes
// would fail the comparison. The space after \xbc also ends the escape: a hex escape takes in
// every hex digit that follows it, and the 2 would be one.
const QString kReceiverName = QString::fromUtf8("Konferenzraum \xc3\xbc 2");
const QByteArray kSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
// Hex of the public key the receiver must advertise when its identity comes from kSeed. The two
// belong together, so a new seed needs a new value here.
const QByteArray kPublicKey = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// "key=value" entries of a DNS-SD TXT record; fails on a malformed record.
QStringList txtEntries(const QByteArray &record, bool *ok)
{
    // Entries keep the order of the record, so callers can compare order as well as content.
    QStringList out;
    *ok = true;
    // The step is missing from the loop head because each entry has its own length; the last
    // statement of the body moves past it.
    for (qsizetype i = 0; i < record.size();) {
        // The cast matters where char is signed: a length byte of 255 would otherwise become -1
        // and send the walk backwards.
        const int n = uint8_t(record[i]);
        // The length byte itself takes one place, hence the 1. A four-byte record starting with
        // the length 4 would need 5 bytes, so it is refused.
        if (i + 1 + n > record.size()) {
            *ok = false;
            // The entries read before the broken one are still returned, so a caller has to look
            // at ok as well as at the list.
            return out;
        }
        out << QString::fromUtf8(record.mid(i + 1, n));
        i += 1 + n;
    }
    return out;
}

// The receiver as its owner names it.
ReceiverConfig namedReceiver()
{
    // Whatever is not set here stays at the defaults of ReceiverConfig, which the tables below
    // rely on.
    ReceiverConfig config;
    config.receiverName = kReceiverName;
    return config;
}

// A decoded dictionary carries its members under "items", with each member an object of its own. A
// missing key or a wrong kind of parent yields an empty object instead of a failure, so calls can
// be nested and the check falls to the caller.
QJsonObject item(const QJsonObject &dict, const QString &key) { return dict["items"].toObject()[key].toObject(); }

// Compares one member by kind first and then by its text. A failing QVERIFY2 returns from this
// helper only: the test is marked as failed, but the caller runs on to its next check.
void checkScalar(const QJsonObject &dict, const QString &key, const QString &kind, const QString &value)
{
    const QJsonObject v = item(dict, key);
    QVERIFY2(!v.isEmpty(), qPrintable("missing " + key));
    // Kind is checked apart from value because an integer 1 and a real or boolean can look alike
    // once they are text.
    QVERIFY2(v["kind"].toString() == kind, qPrintable(key + " is " + v["kind"].toString() + ", not " + kind));
    // Both sides are compared as text. Expected values such as "-30.0" match only when the client
    // hands reals over as strings, since a JSON number would lose its ".0" here.
    QVERIFY2(v["value"].toVariant().toString() == value,
             qPrintable(key + " = " + v["value"].toVariant().toString() + ", not " + value));
}

// Demands the exact key list, so an additional key fails just as a missing one does. The list is
// taken by value because it is sorted in place, which lets callers write the keys in whatever
// order reads best.
void checkKeys(const QJsonObject &dict, QStringList expected)
{
    // The writer lists keys in ascending byte order, which plistlib keeps.
    std::sort(expected.begin(), expected.end(), [](const QString &a, const QString &b) { return a.toUtf8() < b.toUtf8(); });
    // Taken from the "keys" array and not from "items", because a QJsonObject sorts its keys
    // itself and would hide the order in which they were sent.
    QStringList got;
    for (const QJsonValue &k : dict["keys"].toArray())
        got << k.toString();
    QCOMPARE(got, expected);
}

} // namespace

// Each test starts its own AirPlayServer on a free loopback port, so no state passes from one to
// the next. Most replies come through runPythonClient as JSON, where every plist value is an
// object with its kind, and the helpers above take that apart. The sender-naming test uses a raw
// socket instead because it needs several requests on one connection, and the encoder test needs
// no socket at all.
class ServerDescriptionTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test finds this by the _data suffix and runs infoMatchesTables once for each row it adds.
    void infoMatchesTables_data();
    void infoMatchesTables();
    void otherDescriptionRoutes();
    void infoBodyNamesTheConnectionsOwnSender();
    void ownersConfigurationReachesTheDescription();
    void txtRecordEncoding();
};

void ServerDescriptionTest::infoMatchesTables_data()
{
    // Column names must match the variable names in QFETCH, which looks them up by name when the
    // test runs.
    QTest::addColumn<bool>("pin");
    QTest::addColumn<bool>("withIdentity");
    QTest::newRow("open receiver, nothing configured") << false << false;
    QTest::newRow("PIN mode with identity and device id") << true << true;
}

void ServerDescriptionTest::infoMatchesTables()
{
    QFETCH(bool, pin);
    QFETCH(bool, withIdentity);
    // Settings are made before listen, so the first request already sees the final description.
    AirPlayServer server(namedReceiver());
    server.setPinRequired(pin);
    // What both address fields must show as long as no device id has been set.
    QString id = receiver::kFallbackDeviceId;
    // Stays empty without an identity: the reply must then still carry "pk", as data of length
    // zero, and the TXT record a bare "pk=".
    QString pkHex;
    if (withIdentity) {
        const QByteArray seed = QByteArray::fromHex(kSeed);
        // Only a pointer is passed, with no length, so the seed has to be a full 32 bytes; the 64
        // hex digits of kSeed give exactly that.
        server.setIdentityKey(crypto::ed25519_key_from_seed(reinterpret_cast<const uint8_t *>(seed.constData())));
        id = "C2:2E:61:98:E2:F0";
        server.setDeviceId(id);
        pkHex = kPublicKey;
    }
    // Port 0 lets the system pick a free port, which serverPort() then reports, so parallel test
    // runs do not collide.
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));

    QByteArray errors;
    const QJsonArray replies = runPythonClient(server.serverPort(), {request("GET", "/info")}, &errors);
    // Checked before replies[0] is used; on failure it prints what the client wrote to its error
    // output.
    QVERIFY2(replies.size() == 1, errors.constData());
    const QJsonObject reply = replies[0].toObject();
    QCOMPARE(reply["status_line"].toString(), QString("HTTP/1.1 200 OK"));
    const QJsonObject info = reply["plist"].toObject();
    QCOMPARE(info["kind"].toString(), QString("dict"));

    checkKeys(info, {"deviceID", "features", "model", "name", "pi", "sourceVersion", "statusFlags", "vv", "pk",
                     "macAddress", "txtAirPlay", "txtRAOP", "keepAliveLowPower", "keepAliveSendStatsAsBody",
                     "initialVolume", "audioLatencies", "displays", "audioFormats"});
    checkScalar(info, "deviceID", "string", id);
    // The same number as in the TXT records below, where it is written in hex: 1518337766 is
    // 0x5A7FFEE6.
    checkScalar(info, "features", "int", "1518337766");
    checkScalar(info, "model", "string", "AppleTV3,2");
    checkScalar(info, "name", "string", kReceiverName);
    checkScalar(info, "pi", "string", receiver::kPairingIdentity);
    checkScalar(info, "sourceVersion", "string", "220.68");
    // The PIN adds 640, or 0x280, to the number. The TXT flags below grow by the same amount, from
    // 0x4 to 0x284, yet both values here are 0x40 higher than their TXT counterparts.
    checkScalar(info, "statusFlags", "int", pin ? "708" : "68");
    checkScalar(info, "vv", "int", "2");
    checkScalar(info, "pk", "data", pkHex);
    // One id feeds both deviceID and macAddress, so setDeviceId has to change the two together.
    checkScalar(info, "macAddress", "string", id);
    checkScalar(info, "keepAliveLowPower", "int", "1");
    // A boolean here, while keepAliveLowPower just above is an integer; the kinds are part of what
    // is pinned.
    checkScalar(info, "keepAliveSendStatsAsBody", "bool", "true");
    checkScalar(info, "initialVolume", "real", "-30.0");

    const QJsonArray latencies = item(info, "audioLatencies")["items"].toArray();
    QCOMPARE(latencies.size(), 2);
    // Both entries are alike except for the type, so the order 100, 101 is checked too.
    for (int i = 0; i < 2; ++i) {
        const QJsonObject d = latencies[i].toObject();
        checkKeys(d, {"type", "audioType", "inputLatencyMicros", "outputLatencyMicros"});
        checkScalar(d, "type", "int", i == 0 ? "100" : "101");
        checkScalar(d, "audioType", "string", "default");
        checkScalar(d, "inputLatencyMicros", "int", "0");
        // Boolean false, although the input latency beside it is the integer 0. Making the two
        // kinds uniform would break this check.
        checkScalar(d, "outputLatencyMicros", "bool", "false");
    }
    const QJsonArray formats = item(info, "audioFormats")["items"].toArray();
    QCOMPARE(formats.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const QJsonObject d = formats[i].toObject();
        checkKeys(d, {"type", "audioInputFormats", "audioOutputFormats"});
        checkScalar(d, "type", "int", i == 0 ? "100" : "101");
        checkScalar(d, "audioInputFormats", "int", "67108860");
        checkScalar(d, "audioOutputFormats", "int", "67108860");
    }
    const QJsonArray displays = item(info, "displays")["items"].toArray();
    QCOMPARE(displays.size(), 1);
    const QJsonObject display = displays[0].toObject();
    checkKeys(display, {"uuid", "widthPhysical", "heightPhysical", "width", "height", "widthPixels", "heightPixels",
                        "rotation", "refreshRate", "maxFPS", "overscanned", "features"});
    checkScalar(display, "uuid", "string", "e0ff8a27-6738-3d56-8a16-cc53aacee925");
    checkScalar(display, "widthPhysical", "int", "0");
    checkScalar(display, "heightPhysical", "int", "0");
    checkScalar(display, "width", "int", "1920");
    checkScalar(display, "height", "int", "1080");
    checkScalar(display, "widthPixels", "int", "1920");
    checkScalar(display, "heightPixels", "int", "1080");
    checkScalar(display, "rotation", "bool", "false");
    // This is 1/60 written with all the digits of a double, so a value rounded on the way, for
    // instance to a float, does not match.
    checkScalar(display, "refreshRate", "real", "0.016666666666666666");
    checkScalar(display, "maxFPS", "int", "30");
    checkScalar(display, "overscanned", "bool", "false");
    checkScalar(display, "features", "int", "14");

    // The TXT records, byte for byte.
    const QString flags = pin ? "0x284" : "0x4";
    bool ok = false;
    // The client delivers data values as hex text, which has to be turned back into bytes before
    // the length prefixes can be read.
    const QByteArray airplayTxt = QByteArray::fromHex(item(info, "txtAirPlay")["value"].toString().toLatin1());
    // The list comparison fixes the order of the entries too, and an entry must be present even
    // when its value is empty.
    QCOMPARE(txtEntries(airplayTxt, &ok),
             (QStringList {"deviceid=" + id, "features=0x5A7FFEE6,0x0", "flags=" + flags, "model=AppleTV3,2",
                           "pk=" + pkHex, QString("pi=") + receiver::kPairingIdentity, "srcvers=220.68", "vv=2",
                           pin ? "pw=1" : "pw=0"}));
    QVERIFY(ok);
    // For the configured id of 17 characters the length byte is 9 + 17 = 26.
    QCOMPARE(int(uint8_t(airplayTxt[0])), 9 + id.size()); // "deviceid=" and the id behind one length byte
    QVERIFY(airplayTxt.mid(1).startsWith(("deviceid=" + id).toUtf8()));
    // The byte just before "pk=" is the length of that entry: 3 without an identity, because only
    // the key and the equals sign are left.
    const qsizetype pkAt = airplayTxt.indexOf("pk=");
    QCOMPARE(int(uint8_t(airplayTxt[pkAt - 1])), 3 + pkHex.size());
    // 3 characters for "pk=" and 64 hex digits: the TXT record holds the key as text, whereas the
    // plist holds it as 32 raw bytes.
    if (withIdentity)
        QCOMPARE(int(uint8_t(airplayTxt[pkAt - 1])), 67);

    const QByteArray raopTxt = QByteArray::fromHex(item(info, "txtRAOP")["value"].toString().toLatin1());
    // The password entry is spelled true or false here but 1 or 0 in the other record, while "sf"
    // repeats that record's flags value unchanged.
    QCOMPARE(txtEntries(raopTxt, &ok),
             (QStringList {"txtvers=1", "ch=2", "cn=0,1,2,3", "da=true", "et=0,3,5", "ft=0x5A7FFEE6,0x0", "md=0,1,2",
                           "rhd=5.6.0.0", "am=AppleTV3,2", pin ? "pw=true" : "pw=false", "sf=" + flags, "sv=false",
                           "sr=44100", "ss=16", "tp=UDP", "vn=65537", "vs=220.68", "vv=2"}));
    QVERIFY(ok);
}

// Covers the routes beside /info on a server with default settings. Replies are picked by position
// further down, so a request added in the middle shifts the indices.
void ServerDescriptionTest::otherDescriptionRoutes()
{
    AirPlayServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const QJsonArray replies = runPythonClient(server.serverPort(),
                                               {request("GET", "/server-info"),
                                                request("GET", "/playback-info"),
                                                request("GET", "/playback-info?session=1&x=2"),
                                                request("POST", "/getProperty?playbackAccessLog"),
                                                request("POST", "/getProperty?somethingElse"),
                                                request("POST", "/getProperty?playbackErrorLog+playbackAccessLog"),
                                                request("POST", "/getProperty")});
    // Has to hold before the fixed indices 0 to 6 are used.
    QCOMPARE(replies.size(), 7);
    for (const QJsonValue &r : replies) {
        QCOMPARE(r.toObject()["status_line"].toString(), QString("HTTP/1.1 200 OK"));
        // Headers arrive as name and value pairs; the reply passes when at least one pair matches
        // exactly, including the case of the name.
        bool typed = false;
        for (const QJsonValue &h : r.toObject()["headers"].toArray())
            typed |= h.toArray()[0].toString() == "Content-Type"
                && h.toArray()[1].toString() == "application/x-apple-binary-plist";
        QVERIFY(typed);
    }

    const QJsonObject serverInfo = replies[0].toObject()["plist"].toObject();
    checkKeys(serverInfo, {"deviceid", "features", "macAddress", "model", "osBuildVersion", "protovers", "srcvers", "vv"});
    checkScalar(serverInfo, "deviceid", "string", receiver::kFallbackDeviceId);
    // Differs from the features number of /info, so the two routes must not be made to share one
    // value.
    checkScalar(serverInfo, "features", "int", "639");
    checkScalar(serverInfo, "macAddress", "string", receiver::kFallbackDeviceId);
    checkScalar(serverInfo, "model", "string", "AppleTV3,2");
    checkScalar(serverInfo, "osBuildVersion", "string", "18L203");
    checkScalar(serverInfo, "protovers", "string", "1.0");
    checkScalar(serverInfo, "srcvers", "string", "220.68");
    checkScalar(serverInfo, "vv", "int", "2");

    // Replies 1 and 2 are the same route without and with a query string.
    for (int i : {1, 2}) {
        const QJsonObject playback = replies[i].toObject()["plist"].toObject();
        checkKeys(playback, {"duration", "position", "rate", "readyToPlay", "playbackBufferEmpty", "playbackBufferFull",
                             "playbackLikelyToKeepUp"});
        checkScalar(playback, "duration", "real", "0.0");
        checkScalar(playback, "position", "real", "0.0");
        checkScalar(playback, "rate", "real", "0.0");
        checkScalar(playback, "readyToPlay", "bool", "false");
        checkScalar(playback, "playbackBufferEmpty", "bool", "true");
        checkScalar(playback, "playbackBufferFull", "bool", "false");
        checkScalar(playback, "playbackLikelyToKeepUp", "bool", "false");
    }
    // Compares the raw bytes, so the query must not influence the body in a way the key checks
    // would miss.
    QCOMPARE(replies[1].toObject()["body_hex"], replies[2].toObject()["body_hex"]);

    // Unwraps the "value" dictionary in which /getProperty puts its answer; i is the position of
    // the request in the list above.
    auto value = [&](int i) { return item(replies[i].toObject()["plist"].toObject(), "value"); };
    QCOMPARE(value(3)["keys"].toArray(), QJsonArray {"accessLog"});
    // The log is present but empty, which differs from leaving the key out.
    QCOMPARE(item(value(3), "accessLog")["kind"].toString(), QString("array"));
    QCOMPARE(item(value(3), "accessLog")["items"].toArray().size(), 0);
    // An unknown property is no error: the status is still 200, with nothing inside "value".
    QCOMPARE(value(4)["keys"].toArray().size(), 0);
    // When the query contains both names, only the error log is answered.
    QCOMPARE(value(5)["keys"].toArray(), QJsonArray {"errorLog"});
    QCOMPARE(value(6)["keys"].toArray().size(), 0);
    // A missing "value" would also count zero keys, so the kind shows that the empty dictionary
    // was really sent.
    QCOMPARE(value(6)["kind"].toString(), QString("dict"));
}

void ServerDescriptionTest::infoBodyNamesTheConnectionsOwnSender()
{
    AirPlayServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // Attached before the first request so that an early signal is counted too.
    QSignalSpy connecting(&server, &AirPlayServer::clientConnecting);
    RawClient c;
    QVERIFY(c.connectTo(server.serverPort()));
    // Sends one /info request on the shared connection and accepts only status 200 with a binary
    // plist as the body. An extra header must bring its own line ending, because it is pasted
    // straight in front of Content-Length.
    auto infoWith = [&](const QByteArray &body, const QByteArray &extraHeader = {}) {
        c.send("GET /info HTTP/1.1\r\n" + extraHeader + "Content-Length: " + QByteArray::number(body.size())
               + "\r\n\r\n" + body);
        const auto r = c.readReply();
        return r && r->status() == 200 && r->body.startsWith("bplist00");
    };

    // Not a property list: answered as usual, nobody named.
    QVERIFY(infoWith("definitely not a plist"));
    QCOMPARE(connecting.count(), 0);
    // The session exists after the first request, even though that request gave no name.
    QVERIFY(server.findSession("127.0.0.1"));
    QVERIFY(server.findSession("127.0.0.1")->deviceName.isEmpty());

    // A header naming another address does not choose the session: the body
    // names the sender on this connection.
    const QByteArray named = toQ(bplist::serialize({{"name", ""}, {"deviceName", "Ana's iPhone"}, {"clientName", "x"}}));
    QVERIFY(infoWith(named, "X-Apple-Client-Address: 10.9.9.9\r\n"));
    // Looking the address up must find nothing, so the header has not created a session either.
    QVERIFY(!server.findSession("10.9.9.9"));
    QCOMPARE(connecting.count(), 1);
    // The empty "name" is passed over and "deviceName" wins over "clientName".
    QCOMPARE(connecting.at(0).at(0).toString(), QString("Ana's iPhone"));
    QCOMPARE(server.findSession("127.0.0.1")->deviceName, QString("Ana's iPhone"));

    // Once named, a session keeps its name and nothing is emitted again.
    QVERIFY(infoWith(toQ(bplist::serialize({{"name", "Other"}}))));
    QCOMPARE(connecting.count(), 1);
    QCOMPARE(server.findSession("127.0.0.1")->deviceName, QString("Ana's iPhone"));
    // All three requests came from one address and therefore share one session.
    QCOMPARE(server.sessionCount(), 1);
}

// Follows the configuration along both ways in, the constructor and setReceiverConfig, up to what
// a sender reads.
void ServerDescriptionTest::ownersConfigurationReachesTheDescription()
{
    ReceiverConfig config;
    config.receiverName = QStringLiteral("Lounge");
    config.requirePin = true;
    config.videoDataPort = 7300;
    config.timingPort = 7011;
    config.audioDataPort = 6100;
    config.audioControlPort = 6101;
    AirPlayServer server(config);
    QCOMPARE(server.receiverName(), QString("Lounge"));
    // The ports are read from the server's own fields, as /info does not list them.
    QCOMPARE(server.videoDataPort, quint16(7300));
    QCOMPARE(server.timingPort, quint16(7011));
    QCOMPARE(server.audioDataPort, quint16(6100));
    QCOMPARE(server.audioControlPort, quint16(6101));
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));

    // Fetches a fresh description at each call. On failure it returns an empty object, so the
    // checks that follow report a missing key instead of reading past the end.
    auto info = [&] {
        QByteArray errors;
        const QJsonArray replies = runPythonClient(server.serverPort(), {request("GET", "/info")}, &errors);
        if (replies.size() != 1)
            qWarning().noquote() << errors;
        return replies.isEmpty() ? QJsonObject() : replies[0].toObject()["plist"].toObject();
    };
    QJsonObject described = info();
    checkScalar(described, "name", "string", "Lounge");
    // The same number as for setPinRequired(true) in the table test, this time reached through
    // requirePin.
    checkScalar(described, "statusFlags", "int", "708");

    // A changed configuration; an empty name keeps the one in place.
    config.receiverName.clear();
    config.requirePin = false;
    config.videoDataPort = 7301;
    // The server is already listening here: the change must show in the next reply without a
    // restart.
    server.setReceiverConfig(config);
    described = info();
    checkScalar(described, "name", "string", "Lounge");
    // Back to 68, so the PIN can also be switched off again. Only the name treats an empty value
    // as "leave it".
    checkScalar(described, "statusFlags", "int", "68");
    QCOMPARE(server.videoDataPort, quint16(7301));

    config.receiverName = kReceiverName;
    server.setReceiverConfig(config);
    checkScalar(info(), "name", "string", kReceiverName);
}

// Tests the encoder's limit directly: the length of an entry has to fit in one byte, so 255 bytes
// for key, equals sign and value together is the most it can hold.
void ServerDescriptionTest::txtRecordEncoding()
{
    const std::string longValue(256 - 2, 'v'); // "k=" + 254 = 256 bytes: too long
    const std::string fits(255 - 2, 'w');      // exactly 255 bytes: kept
    const QByteArray record =
        AirPlayServer::encodeTxtRecord({{"a", "1"}, {"k", longValue}, {"b", ""}, {"f", fits}});
    bool ok = false;
    // "k" is left out whole instead of being cut short, its neighbours stay in order, and an empty
    // value keeps its equals sign.
    QCOMPARE(txtEntries(record, &ok),
             (QStringList {"a=1", "b=", QString::fromStdString("f=" + fits)}));
    QVERIFY(ok);
    // No entries give no bytes at all, not a single zero length byte.
    QCOMPARE(AirPlayServer::encodeTxtRecord({}), QByteArray());
}

// The class with Q_OBJECT is defined in this .cpp, so the moc output must be included below;
// without it the link fails for lack of the meta-object.
VELMARINTH_TEST_MAIN_CORE(ServerDescriptionTest)
#include "tst_server_description.moc"
