// SETUP and the stream keys: the key derivation against Python's hashlib,
// the raw-key step, phase 1 and phase 2 with bodies written by plistlib and
// replies read back with it, the order of the signals, one owner of the
// streams at a time, and the whole path from pair-verify to the derived keys
// with the scripted Python sender over the encrypted channel.

#include "SenderTestSupport.h"

#include "airplay/BinaryPlist.h"
#include "airplay/StreamKeys.h"
#include "tests/support/TestMain.h"

#include <QtTest>

#include <limits>

using namespace velmarinth;
using namespace velmarinth::test;

namespace {

// The four ports all differ, so a reply or signal that mixed two of them up would fail its
// comparison. The timing port also differs from 7010, which most tests send as the sender's own.
constexpr quint16 kVideoPort = 7321;
constexpr quint16 kAudioDataPort = 6100;
constexpr quint16 kAudioControlPort = 6101;
constexpr quint16 kTimingPort = 7011;

// A connection whose peer is whatever address a case needs, with no network.
class PeerSocket : public QTcpSocket {
public:
    // setPeerAddress() is protected in Qt, so a subclass is needed to call it. The socket is never
    // connected; the tests read the answer from what dispatchRequest() returns.
    explicit PeerSocket(const QHostAddress &address) { setPeerAddress(address); }
};

// Turns a JSON object into a binary property list: the JSON goes to the Python script on its
// standard input, and the result comes back as hex text. A failed run only prints a warning here,
// so the failure itself shows up in the caller's checks.
std::vector<uint8_t> plistOf(const QJsonObject &body)
{
    QByteArray out;
    const int rc = runProcess(TestEnv::python(), {senderScript(), "plist"}, &out, 20000,
                              QJsonDocument(body).toJson(QJsonDocument::Compact));
    if (rc != 0)
        qWarning() << "plistlib:" << out;
    const QByteArray bytes = QByteArray::fromHex(out.trimmed());
    return {bytes.begin(), bytes.end()};
}

// The way back: the plist goes out as hex and returns as a JSON description with entries such as
// "kind", "keys", "items" and "value". Integer values arrive as text, so the tests compare
// strings. Output that is not JSON gives an empty object, which fails the comparisons that follow.
QJsonObject describe(const std::vector<uint8_t> &plist)
{
    QByteArray out;
    runProcess(TestEnv::python(), {senderScript(), "describe"}, &out, 20000, toQ(plist).toHex());
    return QJsonDocument::fromJson(out).object();
}

// Builds the request as already parsed, so a test can hand it straight to dispatchRequest().
// TEARDOWN requests are made from it too, by changing the method.
AirPlayRequest setupRequest(const std::vector<uint8_t> &body)
{
    AirPlayRequest r;
    r.method = "SETUP";
    r.path = "/1234";
    r.protocol = "RTSP/1.0";
    r.isRtsp = true;
    r.headers["Content-Type"] = "application/x-apple-binary-plist";
    r.body = body;
    return r;
}

// Consecutive byte values, for example bytesOf(3, 'a') is "abc". No two neighbouring bytes are
// equal, so a shifted or reordered key is noticed, and a different first letter keeps keys of the
// same length apart.
QByteArray bytesOf(int n, char first)
{
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b.append(char(first + i));
    return b;
}

// Every signal of the server, in the order emitted, with its arguments.
struct SignalLog {
    // events[i] and args[i] describe the same signal. Clear both lists together before using of()
    // again, or names and arguments no longer line up.
    QStringList events;
    QList<QVariantList> args;

    explicit SignalLog(AirPlayServer *s)
    {
        // The lambdas below copy this helper, and with it the address of the log, so a SignalLog
        // must stay where it was built. The connections name no receiver object, so Qt calls them
        // directly at the emit, which is what makes the recorded order the order of emission.
        auto add = [this](const QString &name, QVariantList a) {
            events << name;
            args << a;
        };
        QObject::connect(s, &AirPlayServer::clientConnected, [=](const QString &n) { add("clientConnected", {n}); });
        QObject::connect(s, &AirPlayServer::clientTimingReady, [=](const QString &a, quint16 p) {
            add("clientTimingReady", {a, p});
        });
        QObject::connect(s, &AirPlayServer::videoKeysReady, [=](const QByteArray &k, const QByteArray &iv) {
            add("videoKeysReady", {k, iv});
        });
        QObject::connect(s, &AirPlayServer::videoStreamReady, [=](qint64 id) { add("videoStreamReady", {id}); });
        QObject::connect(s, &AirPlayServer::audioKeysReady, [=](const QByteArray &k, const QByteArray &iv) {
            add("audioKeysReady", {k, iv});
        });
        QObject::connect(s, &AirPlayServer::audioStreamReady, [=](int ct, int sr, int sc, int spf) {
            add("audioStreamReady", {ct, sr, sc, spf});
        });
        QObject::connect(s, &AirPlayServer::setupComplete, [=](quint16 v, quint16 a) { add("setupComplete", {v, a}); });
        QObject::connect(s, &AirPlayServer::teardown, [=] { add("teardown", {}); });
    }
    // Finds the first signal of that name since the last clear; later ones are not seen. A signal
    // that never came gives an empty list, so check the events before indexing into the result.
    QVariantList of(const QString &name) const
    {
        const qsizetype i = events.indexOf(name);
        return i < 0 ? QVariantList() : args[i];
    }
};

struct SetupServer : PairingServer {
    SetupServer()
    {
        // The ports have to be set before the first SETUP, because the replies and setupComplete
        // carry them.
        server->videoDataPort = kVideoPort;
        server->setAudioPorts(kAudioDataPort, kAudioControlPort);
        server->timingPort = kTimingPort;
    }
};

// The hashlib computation, written out here rather than shared with the sender.
QJsonArray hashlibStreamKeys(const QJsonArray &cases)
{
    // Takes pairs of id text and key hex, and returns pairs of key hex and IV hex in the same
    // order. Each value is the first 16 bytes of SHA-512 over a label, the id in decimal and the
    // key. The id travels as text because a JSON number may lose digits near 2^64, while Python's
    // int keeps them all.
    const QString script = QStringLiteral(
        "import hashlib, json, sys\n"
        "out = []\n"
        "for sid, raw in json.load(sys.stdin):\n"
        "    d = str(int(sid)).encode(); k = bytes.fromhex(raw)\n"
        "    out.append([hashlib.sha512(b'AirPlayStreamKey' + d + k).digest()[:16].hex(),\n"
        "                hashlib.sha512(b'AirPlayStreamIV' + d + k).digest()[:16].hex()])\n"
        "print(json.dumps(out))\n");
    QByteArray out;
    runProcess(TestEnv::python(), {"-c", script}, &out, 20000, QJsonDocument(cases).toJson());
    return QJsonDocument::fromJson(out).array();
}

QJsonArray oneCase(const QString &id, const QString &keyHex)
{
    // Appended rather than written as nested braces: a braced list holding a single QJsonArray can
    // be taken for a copy of that array, which would lose the outer level.
    QJsonArray cases;
    cases.append(QJsonArray {id, keyHex});
    return cases;
}

QString hex(const crypto::Bytes &b) { return QString::fromStdString(crypto::to_hex(b)); }

// An integer the JSON number type cannot hold exactly, for the sender's plistlib.
QJsonObject bigUInt(const QString &digits) { return {{"$uint", digits}}; }

} // namespace

// The class has no fields. Tests that need a server build their own, once per data row, so
// sessions and stream ownership do not pass from one test to another.
class TestSetup : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs the private slots in the order declared here. A slot ending in _data is not a
    // test of its own: it fills the table for the test of the same name, which then runs once for
    // each row.
    void streamKeysMatchHashlib();
    void idText_data();
    void idText();
    void rawKeyStep_data();
    void rawKeyStep();
    void sessionKeyHelpers();
    void phaseOneMirroring_data();
    void phaseOneMirroring();
    void phaseOneAudioOnly_data();
    void phaseOneAudioOnly();
    void phaseTwoOrderAndKeys();
    void typeFortyTwoAlone();
    void audioDefaultsAndKeyChoice();
    void audioStreamRecordsStayBounded();
    void streamDictKeyAndLaterSetups();
    void wrappedOrMissingKey_data();
    void wrappedOrMissingKey();
    void badBodies_data();
    void badBodies();
    void pinModeRefusesBeforeVerify();
    void encryptedSetupEndToEnd_data();
    void encryptedSetupEndToEnd();
    void oneOwnerOfTheStreams();
    void noKeyMaterialInTheLog();
};

void TestSetup::streamKeysMatchHashlib()
{
    // The ids include both sides of 2^63, where a signed 64-bit number would turn negative, and
    // the largest unsigned value. Zero is there because it is an id like the others, not a mark
    // for a missing one.
    const QList<quint64> ids {0, 1, 1234, 9223372036854775807ull, 9223372036854775808ull,
                              std::numeric_limits<quint64>::max()};
    const QList<QByteArray> keys {QByteArray(16, 0), bytesOf(16, 'A'), QByteArray::fromHex("ff00ff00ff00ff00ff00ff00ff00ff00")};
    QJsonArray cases;
    for (quint64 id : ids)
        for (const QByteArray &k : keys)
            cases.append(QJsonArray {QString::number(id), QString::fromLatin1(k.toHex())});
    const QJsonArray expected = hashlibStreamKeys(cases);
    QCOMPARE(expected.size(), cases.size());
    // Counts through the expected results, so these loops must nest in the same order as the ones
    // that filled cases: ids outside, keys inside. With three keys per id, the second key of the
    // third id is result 7.
    int i = 0;
    for (quint64 id : ids) {
        for (const QByteArray &k : keys) {
            const StreamKeys got = derive_stream_keys(id, crypto::Bytes(k.begin(), k.end()));
            QCOMPARE(hex(got.key), expected[i].toArray()[0].toString());
            QCOMPARE(hex(got.iv), expected[i].toArray()[1].toString());
            ++i;
        }
    }
    // A key of the wrong length is refused with an exception, neither padded nor cut. Callers have
    // to check the size first.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, derive_stream_keys(1, crypto::Bytes(15, 0)));
}

void TestSetup::idText_data()
{
    QTest::addColumn<quint64>("id");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << quint64(0) << "0";
    QTest::newRow("1234") << quint64(1234) << "1234";
    // Read as a signed number this id would print as -9223372036854775808, and since the text goes
    // into the hash, the key would come out different.
    QTest::newRow("2^63") << quint64(9223372036854775808ull) << "9223372036854775808";
    QTest::newRow("2^64-1") << std::numeric_limits<quint64>::max() << "18446744073709551615";
}

void TestSetup::idText()
{
    QFETCH(quint64, id);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(streamConnectionIdText(id)), text);
}

void TestSetup::rawKeyStep_data()
{
    QTest::addColumn<int>("size");
    // Only exactly 16 bytes count as a raw key. The rows at 15 and 17 fix both edges of that rule,
    // and 0 shows that an empty key is treated like any other wrong length.
    QTest::newRow("16: the key itself") << 16;
    QTest::newRow("empty") << 0;
    QTest::newRow("15") << 15;
    QTest::newRow("17") << 17;
    QTest::newRow("72, wrapped") << 72;
}

void TestSetup::rawKeyStep()
{
    QFETCH(int, size);
    const QByteArray ekey = bytesOf(size, 'a');
    // The capture has to exist before the call, since the log line is part of what is checked.
    LogCapture log;
    const std::optional<crypto::Bytes> raw = rawStreamKey(crypto::Bytes(ekey.begin(), ekey.end()));
    if (size == 16) {
        QVERIFY(raw);
        QCOMPARE(toQ(*raw), ekey);
        // A usable key passes without a log line, so a line about a wrapped key always means that
        // no key was returned.
        QVERIFY(log.lines().isEmpty());
    } else {
        QVERIFY(!raw);
        // The blank after the opening bracket belongs to the expected message, and log searches
        // elsewhere in this test use the same form.
        QVERIFY(log.contains(QStringLiteral("Stream key arrives wrapped ( %1 bytes)").arg(size)));
    }
}

void TestSetup::sessionKeyHelpers()
{
    const QByteArray raw = bytesOf(16, 'k');
    const crypto::Bytes secret(32, 0x5C);

    ClientSession s;
    s.videoAesKey.assign(raw.begin(), raw.end());
    // Hashing needs both the key and the secret. Without pair-verify there is no secret, and the
    // key stays in use as the sender gave it.
    s.hashVideoKeyWithSharedSecret(); // no secret: unchanged
    QCOMPARE(toQ(s.videoAesKey), raw);
    s.sharedSecret = secret;
    s.hashVideoKeyWithSharedSecret();
    // The order of the parts matters: key first, then secret, and of the 64 bytes of SHA-512 only
    // the first 16 are kept. The result replaces videoAesKey in place, so the key as sent is no
    // longer held there.
    const QByteArray expected =
        QCryptographicHash::hash(raw + toQ(secret), QCryptographicHash::Sha512).left(16);
    QCOMPARE(toQ(s.videoAesKey), expected);

    ClientSession odd;
    odd.sharedSecret = secret;
    // A 15-byte key is left alone even though a secret is present, so a key of the wrong length
    // does not become a plausible 16-byte one through hashing.
    odd.videoAesKey = crypto::Bytes(15, 1);
    odd.hashVideoKeyWithSharedSecret();
    QCOMPARE(odd.videoAesKey, crypto::Bytes(15, 1));

    LogCapture log;
    // The key is ready by now, so the missing id alone makes this fail. A separate flag says
    // whether an id was given, because 0 is a valid id for the derivation.
    QVERIFY(!s.deriveVideoKeys()); // no stream connection id yet
    QVERIFY(log.contains("Cannot derive video keys: videoAesKey= 16 bytes, hasStreamConnectionId= false"));
    s.streamConnectionId = 1234;
    s.hasStreamConnectionId = true;
    QVERIFY(s.deriveVideoKeys());
    // The derivation starts from the hashed key, not from the raw one:
    // hashVideoKeyWithSharedSecret() has to run before deriveVideoKeys().
    const StreamKeys keys = derive_stream_keys(1234, s.videoAesKey);
    QCOMPARE(s.videoKey, keys.key);
    QCOMPARE(s.videoIv, keys.iv);
    // This session lacks an id as well as a 16-byte key.
    QVERIFY(!odd.deriveVideoKeys());
}

void TestSetup::phaseOneMirroring_data()
{
    QTest::addColumn<QString>("peer");
    // The address expected in clientTimingReady. An empty text means that the signal must not come
    // at all.
    QTest::addColumn<QString>("reported");
    QTest::addColumn<int>("senderTimingPort");
    QTest::newRow("IPv4-mapped") << "::ffff:127.0.0.1" << "127.0.0.1" << 7010;
    // An IPv4 address in its IPv6-mapped form is reported as plain IPv4; a real IPv6 address, two
    // rows further on, is passed through unchanged.
    QTest::newRow("IPv4-mapped, other host") << "::ffff:10.0.0.7" << "10.0.0.7" << 50001;
    QTest::newRow("plain IPv6") << "fe80::1" << "fe80::1" << 7010;
    // 65535 is the highest port number and still has to be accepted.
    QTest::newRow("plain IPv4") << "192.168.1.20" << "192.168.1.20" << 65535;
    QTest::newRow("no timing port") << "::ffff:127.0.0.1" << "" << 0;
    // Cut down to 16 bits, 70000 would become 4464 (70000 - 65536), a port the sender never named.
    // The signal must stay away instead.
    QTest::newRow("timing port out of range") << "::ffff:127.0.0.1" << "" << 70000;
}

void TestSetup::phaseOneMirroring()
{
    QFETCH(QString, peer);
    QFETCH(QString, reported);
    QFETCH(int, senderTimingPort);

    SetupServer s;
    SignalLog signalLog(s.server.get());
    PeerSocket socket {QHostAddress(peer)};
    QJsonObject body {{"isScreenMirroringSession", true}, {"name", "Ana's iPhone"},
                      {"sessionUUID", "8D3B7A57-2C4E-4F0B-9E2A-6C1D5B4A3F21"}};
    // Zero stands for a sender that names no port, so the entry is left out of the body rather
    // than sent as 0.
    if (senderTimingPort)
        body["timingPort"] = senderTimingPort;
    // The request goes straight to the dispatcher, with neither network nor pairing. Without PIN
    // mode the server accepts that, which keeps this test to SETUP alone.
    const AirPlayResponse r = s.server->dispatchRequest(setupRequest(plistOf(body)), &socket);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.header("Content-Type"), std::string("application/x-apple-binary-plist"));

    const QJsonObject reply = describe(r.body);
    // Comparing the whole key list also catches an entry that should not be there, which looking
    // up single items would miss.
    QCOMPARE(reply["keys"].toArray(), (QJsonArray {"eventPort", "timingPort"}));
    QCOMPARE(plistItem(reply, "eventPort"), (QJsonObject {{"kind", "int"}, {"value", "0"}}));
    // The reply names the server's own timing port, not the one the sender gave in its body.
    QCOMPARE(plistItem(reply, "timingPort"), (QJsonObject {{"kind", "int"}, {"value", QString::number(kTimingPort)}}));

    // clientConnected comes whether or not the sender has a usable timing port; only
    // clientTimingReady depends on it.
    QStringList expected {"clientConnected"};
    if (!reported.isEmpty())
        expected << "clientTimingReady";
    QCOMPARE(signalLog.events, expected);
    QCOMPARE(signalLog.of("clientConnected"), (QVariantList {"Ana's iPhone"}));
    if (!reported.isEmpty())
        QCOMPARE(signalLog.of("clientTimingReady"), (QVariantList {reported, quint16(senderTimingPort)}));

    // The session is filed under the peer address as the socket gives it, with no conversion from
    // the mapped form, although clientTimingReady reports the plain IPv4 address.
    const auto session = s.server->findSession(QHostAddress(peer).toString().toStdString());
    QVERIFY(session);
    QVERIFY(session->isScreenMirroringSession);
    QCOMPARE(session->sessionUUID, std::string("8D3B7A57-2C4E-4F0B-9E2A-6C1D5B4A3F21"));
    // A mirroring session owns the streams from phase 1 on, before any stream has been described.
    QCOMPARE(s.server->streamSenderAddress(), QHostAddress(peer));
}

void TestSetup::phaseOneAudioOnly_data()
{
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<QStringList>("keys");
    QTest::newRow("no timing protocol") << QJsonObject {{"sessionUUID", "X"}} << QStringList {"eventPort", "timingPort"};
    QTest::newRow("NTP") << QJsonObject {{"timingProtocol", "NTP"}} << QStringList {"eventPort", "timingPort"};
    // A timing protocol of "None" removes timingPort from the reply altogether, instead of sending
    // it as 0.
    QTest::newRow("None") << QJsonObject {{"timingProtocol", "None"}} << QStringList {"eventPort"};
    // A false flag counts the same as a missing one. The sender's timing port is then not
    // announced, although the body holds a valid number.
    QTest::newRow("mirroring false") << QJsonObject {{"isScreenMirroringSession", false}, {"timingPort", 7010}}
                                     << QStringList {"eventPort", "timingPort"};
}

void TestSetup::phaseOneAudioOnly()
{
    QFETCH(QJsonObject, body);
    QFETCH(QStringList, keys);
    SetupServer s;
    SignalLog signalLog(s.server.get());
    PeerSocket socket {QHostAddress("::ffff:127.0.0.1")};
    LogCapture log;
    const AirPlayResponse r = s.server->dispatchRequest(setupRequest(plistOf(body)), &socket);
    QCOMPARE(r.status, 200);
    const QJsonObject reply = describe(r.body);
    QCOMPARE(reply["keys"].toVariant().toStringList(), keys);
    // Both ports are 0 here, even though the server has a timing port set: kTimingPort is only
    // told to a mirroring sender.
    for (const QString &k : keys)
        QCOMPARE(plistItem(reply, k), (QJsonObject {{"kind", "int"}, {"value", "0"}}));
    QVERIFY(signalLog.events.isEmpty());
    QVERIFY(log.contains("SETUP: audio-only session establishment"));
    QVERIFY(s.server->streamSenderAddress().isNull()); // nothing is streamed yet
}

void TestSetup::phaseTwoOrderAndKeys()
{
    SetupServer s;
    SignalLog signalLog(s.server.get());
    PeerSocket socket {QHostAddress("::ffff:127.0.0.1")};
    // This is the session dispatchRequest() will use for the same socket, so a secret placed here
    // takes part in the key hashing below without a real pairing.
    const auto session = s.server->sessionForSocket(&socket);
    session->sharedSecret = crypto::Bytes(32, 0x77); // as pair-verify leaves it

    const QByteArray ekey = bytesOf(16, 'E'), eiv = bytesOf(16, 'i');
    const QByteArray shk = bytesOf(16, 's'), shiv = bytesOf(16, 'v');
    // Key and IV come in phase 1 and the stream id in phase 2, so the session has to keep the key
    // between two requests. This body has no streams, hence nothing can be derived from it yet.
    QJsonObject phase1 {{"isScreenMirroringSession", true}, {"timingPort", 7010}, {"ekey", plistData(ekey)},
                        {"eiv", plistData(eiv)}};
    QCOMPARE(s.server->dispatchRequest(setupRequest(plistOf(phase1)), &socket).status, 200);
    signalLog.events.clear();
    signalLog.args.clear();

    // Three entries that must be handled differently: a video stream, an audio stream with its own
    // key, and a string, which is skipped without failing the request.
    const QJsonObject phase2 {
        {"name", "Desk iPad"},
        {"streams", QJsonArray {
                        QJsonObject {{"type", 110}, {"streamConnectionID", 1234}},
                        QJsonObject {{"type", 96}, {"ct", 2}, {"sr", 48000}, {"sc", 1}, {"spf", 352},
                                     {"shk", plistData(shk)}, {"shiv", plistData(shiv)}},
                        "not a dictionary",
                    }},
    };
    const AirPlayResponse r = s.server->dispatchRequest(setupRequest(plistOf(phase2)), &socket);
    QCOMPARE(r.status, 200);

    // The order is a contract with the receivers: keys come before the stream they belong to,
    // video before audio as in the request, and setupComplete last, once everything has been
    // announced.
    QCOMPARE(signalLog.events, (QStringList {"clientConnected", "videoKeysReady", "videoStreamReady", "audioKeysReady",
                                             "audioStreamReady", "setupComplete"}));
    // The raw key is hashed with the pair-verify secret, then derived with the id.
    const crypto::Bytes hashed(
        [&] {
            // Repeats the hashing step apart from the code under test: 16 key bytes and 32 secret
            // bytes go in, and the first 16 of the 64 result bytes are kept.
            const QByteArray h = QCryptographicHash::hash(ekey + QByteArray(32, 0x77), QCryptographicHash::Sha512);
            return crypto::Bytes(h.begin(), h.begin() + 16);
        }());
    const QJsonArray expected = hashlibStreamKeys(oneCase("1234", hex(hashed)));
    QCOMPARE(signalLog.of("videoKeysReady")[0].toByteArray().toHex(), expected[0].toArray()[0].toString().toLatin1());
    QCOMPARE(signalLog.of("videoKeysReady")[1].toByteArray().toHex(), expected[0].toArray()[1].toString().toLatin1());
    QCOMPARE(signalLog.of("videoStreamReady"), (QVariantList {qint64(1234)}));
    // The audio stream's own key and IV are handed on as sent, without hashing or derivation,
    // although the session has a secret.
    QCOMPARE(signalLog.of("audioKeysReady"), (QVariantList {shk, shiv}));
    QCOMPARE(signalLog.of("audioStreamReady"), (QVariantList {2, 48000, 1, 352}));
    // The signal carries the video port and the audio data port. The audio control port is told
    // only to the sender, in the reply.
    QCOMPARE(signalLog.of("setupComplete"), (QVariantList {kVideoPort, kAudioDataPort}));

    const QJsonObject reply = describe(r.body);
    QCOMPARE(reply["keys"].toArray(), QJsonArray {"streams"});
    const QJsonArray streams = plistItem(reply, "streams")["items"].toArray();
    // Two replies for three entries: the string gets none, and the others keep the order of the
    // request.
    QCOMPARE(streams.size(), 2);
    const QJsonObject video = streams[0].toObject(), audio = streams[1].toObject();
    QCOMPARE(plistItem(video, "type")["value"].toString(), QString("110"));
    QCOMPARE(plistItem(video, "dataPort"), (QJsonObject {{"kind", "int"}, {"value", QString::number(kVideoPort)}}));
    // Exactly type and dataPort; a video stream has no control port.
    QCOMPARE(video["keys"].toArray().size(), 2);
    QCOMPARE(plistItem(audio, "type")["value"].toString(), QString("96"));
    QCOMPARE(plistItem(audio, "dataPort")["value"].toString(), QString::number(kAudioDataPort));
    QCOMPARE(plistItem(audio, "controlPort")["value"].toString(), QString::number(kAudioControlPort));

    // Only the audio stream leaves a record here; the video stream is held in the session's own
    // key and id fields.
    QCOMPARE(session->audioStreams.size(), size_t(1));
    const AudioStreamRecord &rec = session->audioStreams[0];
    QCOMPARE(rec.type, 96);
    QCOMPARE(int(rec.dataPort), int(kAudioDataPort));
    QCOMPARE(int(rec.controlPort), int(kAudioControlPort));
    QCOMPARE((QList<int> {rec.ct, rec.sr, rec.sc, rec.spf}), (QList<int> {2, 48000, 1, 352}));
    QCOMPARE(s.server->streamSenderAddress(), QHostAddress("::ffff:127.0.0.1"));
    // The sender's address as the media receivers compare it.
    QVERIFY(s.server->streamSenderAddress().isEqual(QHostAddress("127.0.0.1"), QHostAddress::ConvertV4MappedToIPv4));

    // The top of the id range: decimal digits, never a sign; the signal carries the same 64 bits.
    signalLog.events.clear();
    signalLog.args.clear();
    const QJsonObject top {{"streams", QJsonArray {QJsonObject {
                                           {"type", 110}, {"streamConnectionID", bigUInt("18446744073709551615")}}}}};
    LogCapture log;
    QCOMPARE(s.server->dispatchRequest(setupRequest(plistOf(top)), &socket).status, 200);
    // The same hashed key as before is expected with the new id. A later SETUP without "ekey" must
    // therefore keep the held key and not hash it a second time.
    const QJsonArray top64 = hashlibStreamKeys(oneCase("18446744073709551615", hex(hashed)));
    QCOMPARE(signalLog.of("videoKeysReady")[0].toByteArray().toHex(), top64[0].toArray()[0].toString().toLatin1());
    QCOMPARE(signalLog.of("videoKeysReady")[1].toByteArray().toHex(), top64[0].toArray()[1].toString().toLatin1());
    // Qt signal and log differ on purpose: as a signed 64-bit value 2^64-1 is -1, while the log
    // prints the unsigned number. Receivers must cast back before they print or hash it.
    QCOMPARE(signalLog.of("videoStreamReady"), (QVariantList {qint64(-1)}));
    QVERIFY(log.contains("streamConnectionID: 18446744073709551615"));
}

void TestSetup::typeFortyTwoAlone()
{
    SetupServer s;
    SignalLog signalLog(s.server.get());
    PeerSocket socket {QHostAddress("127.0.0.1")};
    const AirPlayResponse r = s.server->dispatchRequest(
        setupRequest(plistOf({{"streams", QJsonArray {QJsonObject {{"type", 42}}}}})), &socket);
    QCOMPARE(r.status, 200);
    const QJsonObject reply = describe(r.body);
    QCOMPARE(reply["kind"].toString(), QString("dict"));
    // A type that is neither 110 nor 96 gets no entry, and the reply then leaves out "streams"
    // entirely instead of sending an empty list.
    QVERIFY(reply["keys"].toArray().isEmpty());
    QCOMPARE(signalLog.events, QStringList {"setupComplete"});
    // Such a SETUP succeeds but does not make the sender the owner of the streams, so it could not
    // push out one that is really streaming.
    QVERIFY(s.server->streamSenderAddress().isNull());
}

void TestSetup::audioDefaultsAndKeyChoice()
{
    SetupServer s;
    SignalLog signalLog(s.server.get());
    PeerSocket socket {QHostAddress("127.0.0.1")};
    const QJsonObject audioOnly {{"streams", QJsonArray {QJsonObject {{"type", 96}}}}};

    LogCapture log;
    QCOMPARE(s.server->dispatchRequest(setupRequest(plistOf(audioOnly)), &socket).status, 200);
    // Missing keys do not stop an audio stream: it is announced without audioKeysReady before it,
    // and the receivers can tell from that.
    QCOMPARE(signalLog.events, (QStringList {"audioStreamReady", "setupComplete"}));
    // The values used when the sender leaves out ct, sr, sc and spf, in that order.
    QCOMPARE(signalLog.of("audioStreamReady"), (QVariantList {8, 44100, 2, 480}));
    QVERIFY(log.contains("Audio: NO encryption keys available!"));

    // Without shk/shiv the video key and IV stand in.
    signalLog.events.clear();
    signalLog.args.clear();
    const QByteArray ekey = bytesOf(16, 'q'), eiv = bytesOf(16, 'r');
    QJsonObject withVideoKey = audioOnly;
    withVideoKey["ekey"] = plistData(ekey);
    withVideoKey["eiv"] = plistData(eiv);
    // A real where an integer belongs is truncated, as the property-list getter does.
    withVideoKey["streams"] = QJsonArray {QJsonObject {{"type", 96}, {"sr", 48000.7}}};
    QCOMPARE(s.server->dispatchRequest(setupRequest(plistOf(withVideoKey)), &socket).status, 200);
    QCOMPARE(signalLog.events, (QStringList {"audioKeysReady", "audioStreamReady", "setupComplete"}));
    QCOMPARE(signalLog.of("audioKeysReady"), (QVariantList {ekey, eiv})); // no secret: used as sent
    QCOMPARE(signalLog.of("audioStreamReady"), (QVariantList {8, 48000, 2, 480}));
    // Each SETUP adds its audio record to those already there, even for the same type, which is
    // why the list needs a limit.
    QCOMPARE(s.server->findSession("127.0.0.1")->audioStreams.size(), size_t(2));
}

void TestSetup::audioStreamRecordsStayBounded()
{
    SetupServer s;
    SignalLog signalLog(s.server.get());
    PeerSocket socket {QHostAddress("127.0.0.1")};
    // One SETUP describing 40 audio streams, then one more: every stream is
    // announced, but the session keeps only the latest records.
    QJsonArray streams;
    for (int i = 0; i < 40; ++i)
        streams.append(QJsonObject {{"type", 96}, {"sr", 8000 + i}});
    QCOMPARE(s.server->dispatchRequest(setupRequest(plistOf({{"streams", streams}})), &socket).status, 200);
    QCOMPARE(signalLog.events.count("audioStreamReady"), 40);
    const std::shared_ptr<ClientSession> session = s.server->findSession("127.0.0.1");
    // The whole test needs a limit between 4 and 40. Above 40 the first batch would not fill the
    // list, and below 4 the three later records would push out all of that batch.
    QCOMPARE(session->audioStreams.size(), ClientSession::kMaxAudioStreamRecords);
    // The oldest records go first. With a limit of 10, say, streams 30 to 39 would remain and the
    // front would be 8030.
    QCOMPARE(session->audioStreams.front().sr, 8000 + 40 - int(ClientSession::kMaxAudioStreamRecords));
    QCOMPARE(session->audioStreams.back().sr, 8039);

    const QJsonArray one {QJsonObject {{"type", 96}, {"sr", 44100}}};
    for (int i = 0; i < 3; ++i)
        QCOMPARE(s.server->dispatchRequest(setupRequest(plistOf({{"streams", one}})), &socket).status, 200);
    QCOMPARE(session->audioStreams.size(), ClientSession::kMaxAudioStreamRecords);
    QCOMPARE(session->audioStreams.back().sr, 44100);
    // Three more records push out three old ones, so the front moves on by 3, and by 33 in all
    // with the limit of 10 used above.
    QCOMPARE(session->audioStreams.front().sr, 8000 + 40 - int(ClientSession::kMaxAudioStreamRecords) + 3);

    // An audio TEARDOWN still removes them all.
    AirPlayRequest teardown = setupRequest(plistOf({{"streams", QJsonArray {QJsonObject {{"type", 96}}}}}));
    // With "streams" in its body, a TEARDOWN ends the listed types only; the session itself stays,
    // so the pointer above can still be read.
    teardown.method = "TEARDOWN";
    QCOMPARE(s.server->dispatchRequest(teardown, &socket).status, 200);
    QVERIFY(session->audioStreams.empty());
}

void TestSetup::streamDictKeyAndLaterSetups()
{
    SetupServer s;
    SignalLog signalLog(s.server.get());
    PeerSocket socket {QHostAddress("127.0.0.1")};
    const auto session = s.server->sessionForSocket(&socket);
    // The secret has to be in place before the first SETUP, because the key is hashed when it is
    // taken in.
    session->sharedSecret = crypto::Bytes(32, 0x21);
    const QByteArray first = bytesOf(16, 'A'), second = bytesOf(16, 'a'), iv = bytesOf(16, '0');
    auto hashedWithSecret = [](const QByteArray &k) {
        return QCryptographicHash::hash(k + QByteArray(32, 0x21), QCryptographicHash::Sha512).left(16);
    };

    // The key only in the stream dictionary: taken and hashed once.
    QJsonObject body {{"streams", QJsonArray {QJsonObject {{"type", 110}, {"streamConnectionID", 77},
                                                            {"ekey", plistData(first)}, {"eiv", plistData(iv)}}}}};
    QCOMPARE(s.server->dispatchRequest(setupRequest(plistOf(body)), &socket).status, 200);
    QCOMPARE(toQ(session->videoAesKey), hashedWithSecret(first));
    QCOMPARE(toQ(session->videoAesIv), iv);
    QCOMPARE(signalLog.events.count("videoKeysReady"), 1);

    // A later stream "ekey" is not looked at while a key is held.
    body["streams"] = QJsonArray {QJsonObject {{"type", 110}, {"streamConnectionID", 78}, {"ekey", plistData(second)}}};
    QCOMPARE(s.server->dispatchRequest(setupRequest(plistOf(body)), &socket).status, 200);
    // The old hash is still there unchanged, which rules out both the new key and a second round
    // of hashing.
    QCOMPARE(toQ(session->videoAesKey), hashedWithSecret(first));
    // The id is taken from every video stream even when its "ekey" is passed over, so the next
    // derivation joins the old key with the new id.
    QCOMPARE(session->streamConnectionId, quint64(78));

    // A top-level "ekey" always replaces it.
    QCOMPARE(s.server->dispatchRequest(setupRequest(plistOf({{"ekey", plistData(second)}})), &socket).status, 200);
    QCOMPARE(toQ(session->videoAesKey), hashedWithSecret(second));
}

void TestSetup::wrappedOrMissingKey_data()
{
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<qint64>("streamId");
    const QJsonArray video {QJsonObject {{"type", 110}, {"streamConnectionID", 99}}};
    // The place of the key decides the message: a wrong size at the top level is reported as
    // unexpected, in a stream dictionary as wrapped. Neither one is stored as a key.
    QTest::newRow("72-byte ekey") << QJsonObject {{"ekey", plistData(QByteArray(72, 'w'))}, {"streams", video}}
                                  << "Unexpected ekey size: 72" << qint64(99);
    QTest::newRow("no ekey anywhere") << QJsonObject {{"streams", video}}
                                      << "CRITICAL: No video AES key available!" << qint64(99);
    QTest::newRow("wrapped stream ekey")
        << QJsonObject {{"streams", QJsonArray {QJsonObject {{"type", 110}, {"streamConnectionID", 99},
                                                             {"ekey", plistData(QByteArray(40, 'w'))}}}}}
        << "Stream key arrives wrapped ( 40 bytes)" << qint64(99);
    // The only row with a usable key. The id is what is missing, and the signal then carries 0.
    QTest::newRow("no stream connection id")
        << QJsonObject {{"ekey", plistData(bytesOf(16, 'k'))}, {"streams", QJsonArray {QJsonObject {{"type", 110}}}}}
        << "deriveVideoKeys() FAILED! videoAesKey.size()= 16 (need 16), hasStreamConnectionId= false" << qint64(0);
}

void TestSetup::wrappedOrMissingKey()
{
    QFETCH(QJsonObject, body);
    QFETCH(QString, logLine);
    QFETCH(qint64, streamId);
    SetupServer s;
    SignalLog signalLog(s.server.get());
    PeerSocket socket {QHostAddress("127.0.0.1")};
    LogCapture log;
    const AirPlayResponse r = s.server->dispatchRequest(setupRequest(plistOf(body)), &socket);
    QCOMPARE(r.status, 200); // SETUP still succeeds
    QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
    // No videoKeysReady in any row, yet the stream is still announced and the SETUP completed. A
    // receiver must not take videoStreamReady as proof that it has keys.
    QCOMPARE(signalLog.events, (QStringList {"videoStreamReady", "setupComplete"}));
    QCOMPARE(signalLog.of("videoStreamReady"), (QVariantList {streamId}));
    const QJsonObject reply = describe(r.body);
    QCOMPARE(plistItem(reply, "streams")["items"].toArray().size(), 1);
}

void TestSetup::badBodies_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("logLine");
    // A missing body is the sender's error and gets 400, while a body that cannot be parsed gets
    // 500.
    QTest::newRow("empty") << QByteArray() << 400 << "";
    QTest::newRow("not a property list") << QByteArray("ekey=0123") << 500 << "SETUP plist parse error: bplist:";
    QTest::newRow("XML property list")
        << QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>") << 500
        << "SETUP plist parse error: bplist: not a binary property list";
    // The length is given by hand: the eight-byte header and three bytes more, far too short for
    // the 32-byte trailer a binary property list ends with.
    QTest::newRow("truncated") << QByteArray("bplist00\xd1\x01\x02", 11) << 500 << "SETUP plist parse error: bplist:";
    // plistlib's {"name": "iPh\u014dne\0", "streams": [{"type": 110}]}: a UTF-16
    // string holding U+0000 once made libplist abort the whole program.
    QTest::newRow("name holding U+0000")
        << QByteArray::fromHex("62706c6973743030d201020304546e616d655773747265616d7367006900500068014d006e00650000a105d1"
                               "06075474797065106e080d121a292b2e330000000000000101000000000000000800000000000000000000"
                               "000000000035")
        << 500 << "SETUP plist parse error: bplist: string holds a NUL character";
}

void TestSetup::badBodies()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, logLine);
    SetupServer s;
    SignalLog signalLog(s.server.get());
    PeerSocket socket {QHostAddress("127.0.0.1")};
    LogCapture log;
    // The bytes go in as they are, since plistOf() could only produce well-formed lists.
    QCOMPARE(s.server->dispatchRequest(setupRequest({body.begin(), body.end()}), &socket).status, status);
    if (!logLine.isEmpty())
        QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
    // Parsing has to succeed as a whole before anything is announced. Even the last row, which
    // holds a name and a stream, must not cause a signal.
    QVERIFY(signalLog.events.isEmpty());
}

void TestSetup::pinModeRefusesBeforeVerify()
{
    SetupServer s;
    s.server->setPinRequired(true);
    SignalLog signalLog(s.server.get());
    PeerSocket socket {QHostAddress("127.0.0.1")};
    // Without PIN mode a body of this form would be accepted, so the refusal comes from the
    // missing pair-verify alone.
    const QJsonObject body {{"name", "x"}, {"streams", QJsonArray {QJsonObject {{"type", 96}}}}};
    const AirPlayResponse r = s.server->dispatchRequest(setupRequest(plistOf(body)), &socket);
    QCOMPARE(r.status, 470);
    QCOMPARE(r.reason, std::string("Connection Authorization Required"));
    QVERIFY(signalLog.events.isEmpty());
    // The refused request still leaves a session for the address, but with no stream recorded in
    // it.
    QVERIFY(s.server->findSession("127.0.0.1")->audioStreams.empty());
}

void TestSetup::encryptedSetupEndToEnd_data()
{
    QTest::addColumn<QString>("streamId");
    QTest::newRow("1234") << "1234";
    QTest::newRow("2^63") << "9223372036854775808";
    QTest::newRow("2^64-1") << "18446744073709551615";
}

void TestSetup::encryptedSetupEndToEnd()
{
    QFETCH(QString, streamId);
    SetupServer s;
    SignalLog signalLog(s.server.get());
    ScriptedSender sender;
    QVERIFY(sender.open(s.port()));
    // Pairing gives both ends the shared secret. It turns on the encrypted channel for the SETUP
    // requests and also goes into the hash of the video key.
    QVERIFY(sender.pairAndVerify());

    const QByteArray ekey = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QJsonObject phase1 = sender.setup({{"isScreenMirroringSession", true}, {"timingPort", 7010},
                                             {"ekey", plistData(ekey)}, {"eiv", plistData(bytesOf(16, 'v'))},
                                             {"name", "Test iPhone"}});
    QCOMPARE(phase1["status"].toInt(), 200);
    QVERIFY(!phase1["frames_in"].toArray().isEmpty()); // the reply came in frames
    QCOMPARE(plistItem(phase1["plist"].toObject(), "timingPort")["value"].toString(), QString::number(kTimingPort));
    // The address now comes from a real connection and still arrives in plain IPv4 form.
    QCOMPARE(signalLog.of("clientTimingReady"), (QVariantList {"127.0.0.1", quint16(7010)}));

    const QJsonObject phase2 = sender.setup(
        {{"streams", QJsonArray {QJsonObject {{"type", 110}, {"streamConnectionID", bigUInt(streamId)}}}}});
    // Checked before the status so that a failure in the script shows its own message instead of a
    // bare number.
    QVERIFY2(!phase2.contains("error"), qPrintable(phase2["error"].toString()));
    QCOMPARE(phase2["status"].toInt(), 200);
    const QJsonObject stream = plistItem(phase2["plist"].toObject(), "streams")["items"].toArray()[0].toObject();
    QCOMPARE(plistItem(stream, "dataPort")["value"].toString(), QString::number(kVideoPort));

    // The sender derives the same key and IV from what it sent and its secret.
    const QJsonObject keys = sender.call({{"op", "video_keys"}});
    // Both sides start from their own copy of the secret. If pairing, hashing or the text form of
    // the id differed at either end, the results would not match.
    QCOMPARE(signalLog.of("videoKeysReady")[0].toByteArray().toHex(), keys["key"].toString().toLatin1());
    QCOMPARE(signalLog.of("videoKeysReady")[1].toByteArray().toHex(), keys["iv"].toString().toLatin1());
    // Going through an unsigned number is needed: 2^63 and above do not fit a signed parse. The
    // cast then gives the same 64 bits, for example -1 for 2^64-1.
    QCOMPARE(signalLog.of("videoStreamReady"), (QVariantList {qint64(streamId.toULongLong())}));
    QCOMPARE(signalLog.events.last(), QString("setupComplete"));
}

void TestSetup::oneOwnerOfTheStreams()
{
    SetupServer s;
    SignalLog signalLog(s.server.get());
    ScriptedSender a, b;
    // Sessions are told apart by address, so each sender gets a loopback address of its own; with
    // the same one they would share a session.
    QVERIFY(a.open(s.port(), "127.0.0.1"));
    QVERIFY(b.open(s.port(), "127.0.0.2"));
    QVERIFY(a.pairAndVerify());
    // Both senders are verified before either sets up streams, so the takeover below can only come
    // from the SETUP and not from the pairing.
    QVERIFY(b.pairAndVerify());
    const QJsonObject streams {{"ekey", plistData(bytesOf(16, 'K'))},
                               {"streams", QJsonArray {QJsonObject {{"type", 110}, {"streamConnectionID", 5}},
                                                       QJsonObject {{"type", 96}}}}};
    QCOMPARE(a.setup(streams)["status"].toInt(), 200);
    QCOMPARE(s.server->streamSenderAddress(), QHostAddress("127.0.0.1"));

    LogCapture log;
    // The newcomer wins: its SETUP is accepted and the earlier owner loses its streams without
    // being asked.
    QCOMPARE(b.setup(streams)["status"].toInt(), 200);
    QVERIFY(log.contains("SETUP from 127.0.0.2 takes the streams over from 127.0.0.1"));
    QCOMPARE(s.server->streamSenderAddress(), QHostAddress("127.0.0.2"));
    const auto first = s.server->findSession("127.0.0.1");
    // The old session stays and can be found, but its derived key and audio records are gone, so
    // nothing of the old streams can be picked up again.
    QVERIFY(!first->hasStreams());
    QVERIFY(first->videoKey.empty());
    QVERIFY(first->audioStreams.empty());
    QVERIFY(s.server->findSession("127.0.0.2")->hasStreams());

    // The old sender's TEARDOWN ends only its own session.
    signalLog.events.clear();
    const QJsonObject teardown = a.request("TEARDOWN", "rtsp://127.0.0.1/1");
    QCOMPARE(teardown["status"].toInt(), 200);
    // The teardown signal tells the receivers to stop. Sent for a sender that no longer owns the
    // streams, it would stop the new owner's.
    QVERIFY(!signalLog.events.contains("teardown"));
    QCOMPARE(s.server->streamSenderAddress(), QHostAddress("127.0.0.2"));
    QCOMPARE(b.request("TEARDOWN", "rtsp://127.0.0.1/1")["status"].toInt(), 200);
    // One signal for two TEARDOWN requests: only the one from the owner counts, and it also clears
    // the owner.
    QCOMPARE(signalLog.events.count("teardown"), 1);
    QVERIFY(s.server->streamSenderAddress().isNull());
}

void TestSetup::noKeyMaterialInTheLog()
{
    SetupServer s;
    // Capturing starts before the pairing, so the lines written while the secrets are agreed are
    // searched as well.
    LogCapture log;
    QByteArray videoKey, videoIv;
    // The derived key and IV are picked up from the signal, so that they can be searched for along
    // with the keys that were sent.
    QObject::connect(s.server.get(), &AirPlayServer::videoKeysReady, [&](const QByteArray &k, const QByteArray &iv) {
        videoKey = k;
        videoIv = iv;
    });
    ScriptedSender sender;
    QVERIFY(sender.open(s.port()));
    QVERIFY(sender.pairAndVerify());
    const QByteArray ekey = bytesOf(16, 'E'), eiv = bytesOf(16, 'I'), shk = bytesOf(16, 'S'), shiv = bytesOf(16, 'V');
    const QJsonObject r = sender.setup(
        {{"ekey", plistData(ekey)}, {"eiv", plistData(eiv)},
         {"streams", QJsonArray {QJsonObject {{"type", 110}, {"streamConnectionID", 4321}},
                                 QJsonObject {{"type", 96}, {"shk", plistData(shk)}, {"shiv", plistData(shiv)}}}}});
    QCOMPARE(r["status"].toInt(), 200);
    // The derived key must really have been caught, or the search below would not cover it.
    QVERIFY(!videoKey.isEmpty());
    const auto session = s.server->findSession("127.0.0.1");
    // All are in hex, the form in which bytes would be likely to turn up in a log line. The
    // session's videoAesKey is the hashed key by now, so it is a different value from ekey.
    QStringList secrets {QString::fromLatin1(ekey.toHex()), QString::fromLatin1(eiv.toHex()),
                         QString::fromLatin1(shk.toHex()), QString::fromLatin1(shiv.toHex()),
                         QString::fromLatin1(videoKey.toHex()), QString::fromLatin1(videoIv.toHex()),
                         hex(session->videoAesKey), hex(session->sharedSecret)};
    // The sender's own secrets from pair-verify are added, whatever entries the script reports, so
    // a new one there is covered without a change here.
    const QJsonObject verifySecrets = sender.lastVerify["secrets"].toObject();
    for (const QString &k : verifySecrets.keys())
        secrets << verifySecrets[k].toString();
    const QStringList leaks = leakingLines(log.lines(), QString(), secrets);
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join('\n')));
    // The two sizes must be in the log. This shows that the capture saw the key handling, so the
    // empty list of leaks is not merely the result of an empty log.
    QVERIFY(log.contains("[AirPlay] Encrypted AES key: 16 bytes"));
    QVERIFY(log.contains("[AirPlay] Derived video key: 16 bytes"));
}

VELMARINTH_TEST_MAIN_CORE(TestSetup)
#include "tst_setup.moc"
