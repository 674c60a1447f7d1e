// POST /pair-verify over loopback TCP against an independent Python sender
// (cryptography): the TLV8 flavour and the encrypted control channel it
// opens (frames checked byte by byte by the sender), the legacy flavour, the
// routing of odd bodies, and who is let through in PIN mode and outside it.

#include "SenderTestSupport.h"

#include "airplay/Tlv8.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using namespace velmarinth;
using namespace velmarinth::test;

namespace {

// Replies to a refused M1 and M3 as TLV8 items of type, length and value: 06 01 02 is state 2 and
// 06 01 04 is state 4, each followed by the error item 07 01 02. The digits are lower case because
// they are compared with toHex output.
const QString kErrorAfterM1 = "060102070102";
const QString kErrorAfterM3 = "060104070102";

std::shared_ptr<ClientSession> localSession(PairingServer &s) { return s.server->findSession("127.0.0.1"); }

QByteArray tlv(const std::vector<Tlv8Item> &items) { return toQ(encodeTlv8(items)); }

// Builds the request by hand for RawClient, which sends bytes as they are. Content-Length is taken
// from the body, so even an empty or odd body is framed correctly and reaches the routing under
// test.
QByteArray post(const QByteArray &path, const QByteArray &body)
{
    return "POST " + path + " HTTP/1.1\r\nContent-Type: application/octet-stream\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Frames of one reply, as the sender saw them: [length, nonce] pairs from index `from` on.
QList<QPair<int, qint64>> framesFrom(const QJsonObject &reply, int from)
{
    QList<QPair<int, qint64>> out;
    const QJsonArray frames = reply["frames_in"].toArray();
    for (int i = from; i < frames.size(); ++i)
        out.append({frames[i].toArray()[0].toInt(), qint64(frames[i].toArray()[1].toDouble())});
    return out;
}

// Pairs the sender with the PIN shown by the server (the full SRP flavour).
bool pairWithPin(ScriptedSender &sender, PairingServer &s, const QString &identifier = {})
{
    const QJsonObject m2 = sender.call({{"op", "srp_m1"}});
    if (m2["status"].toInt() != 200 || s.lastPin.isEmpty())
        return false;
    QJsonObject finish {{"op", "srp_finish"}, {"pin", s.lastPin}};
    if (!identifier.isEmpty())
        finish["identifier"] = identifier;
    const QJsonObject done = sender.call(finish);
    return done["m2_ok"].toBool() && done["m6_ok"].toBool();
}

} // namespace

// Each test starts a fresh PairingServer. ScriptedSender performs the real cryptography and
// reports what it saw; RawClient sends prepared bytes where no valid sender would do. Slots ending
// in _data supply the rows for the test of the same name.
class TestPairVerify : public QObject {
    Q_OBJECT

private slots:
    void tlv8VerifyOpensTheEncryptedChannel();
    void legacyVerifyStaysInPlainText();
    void bodyRouting_data();
    void bodyRouting();
    void shortFlagOneBodyAfterPhaseOneIsPhaseTwo();
    void badM1ChangesNothing();
    void whoIsLetThrough_data();
    void whoIsLetThrough();
    void setupAndRecordNeedTheVerifiedChannelInPinMode();
    void pinModeOnForgetsEarlierVerification();
    void legacyVerifyInPinMode();
    void pinIsDismissedOnlyByTlv8Success();
    void controlKeyFailureIsAnError();
    void m3CanBeRetriedAfterAFailure();
    void failedFrameClosesTheConnection();
    void emptyDeviceId();
    void noSecretInTheLog();
};

void TestPairVerify::tlv8VerifyOpensTheEncryptedChannel()
{
    PairingServer s;
    // An echo route, and one whose whole reply is exactly 2500 bytes.
    s.server->addRoute("POST", AirPlayServer::PathMatch::Equals, "/echo", [](const AirPlayRequest &r, QTcpSocket *) {
        AirPlayResponse response;
        response.setBinaryBody(r.body);
        return response;
    });
    auto sized = [](size_t bodySize) {
        AirPlayResponse r;
        r.setBinaryBody(std::vector<uint8_t>(bodySize, 0x5A));
        return r;
    };
    // The head is measured with a 1000-byte body and then used to choose the body that brings the
    // reply to 2500 bytes. This works as long as Content-Length keeps four digits: a head of 120
    // bytes, say, gives a body of 2380. The check below confirms it.
    const qsizetype head = serializeResponse(sized(1000), "7", false).size() - 1000;
    const size_t bodyFor2500 = size_t(2500 - head);
    QCOMPARE(serializeResponse(sized(bodyFor2500), "7", false).size(), 2500);
    s.server->addRoute("GET", AirPlayServer::PathMatch::Equals, "/sized",
                       [sized, bodyFor2500](const AirPlayRequest &, QTcpSocket *) { return sized(bodyFor2500); });
    QSignalSpy connecting(s.server.get(), &AirPlayServer::clientConnecting);

    ScriptedSender sender;
    QVERIFY(sender.open(s.port()));
    // A transient setup gives the sender the receiver's identity key, which it needs to check the
    // signature in M2, but does not make the sender's own key a trusted one.
    const QJsonObject setup = sender.call({{"op", "pair_setup_transient"}});
    QCOMPARE(setup["receiver_pk"].toString(), s.publicKeyHex());
    const QJsonObject verify = sender.call({{"op", "pair_verify"}});
    QCOMPARE(verify["m2_status"].toInt(), 200);
    QVERIFY(verify["m2_signature_ok"].toBool()); // signed with the identity key /pair-setup returned
    QCOMPARE(verify["receiver_identifier"].toString(), QString("C2:2E:61:98:E2:F0"));
    // State 4 alone, without an error item, is the success reply.
    QCOMPARE(verify["m4_hex"].toString(), QString("060104"));
    QVERIFY(verify["encrypted"].toBool());
    QCOMPARE(connecting.count(), 1);
    QCOMPARE(connecting[0][0].toString(), QString("device"));

    const auto session = localSession(s);
    QVERIFY(session);
    // Tests in this file read a non-empty controlReadKey as the sign that the session has its
    // channel keys; the legacy flavour leaves it empty.
    QCOMPARE(session->controlReadKey.size(), size_t(32));
    QCOMPARE(toQ(session->sharedSecret).toHex(), verify["secrets"].toObject()["shared"].toString().toLatin1());
    const QJsonObject identity = sender.call({{"op", "identity"}});
    QCOMPARE(QString::fromStdString(crypto::to_hex(session->clientPublicKey)), identity["public_key"].toString());
    QVERIFY(!session->pairingVerified); // a transient sender's key is not a trusted one

    // An encrypted GET /info gets an encrypted, correct answer.
    const QJsonObject info = sender.request("GET", "/info");
    QVERIFY2(!info.contains("error"), qPrintable(info["error"].toString()));
    QCOMPARE(info["status"].toInt(), 200);
    const QJsonObject plist = info["plist"].toObject();
    QCOMPARE(plistItem(plist, "deviceID")["value"].toString(), QString("C2:2E:61:98:E2:F0"));
    QCOMPARE(plistItem(plist, "pk")["value"].toString(), s.publicKeyHex());
    // The first frames in both directions use nonce 0, then count up.
    QCOMPARE(info["frames_out"].toArray()[0].toArray()[1].toInt(), 0);
    const auto infoFrames = framesFrom(info, 0);
    QVERIFY(!infoFrames.isEmpty());
    // On a new channel the index in the list equals the nonce, so a skipped or repeated nonce
    // shows at once. No frame may carry more than 1024 bytes of plain text.
    for (int i = 0; i < infoFrames.size(); ++i) {
        QCOMPARE(infoFrames[i].second, qint64(i));
        QVERIFY(infoFrames[i].first <= 1024);
    }

    // A request longer than one frame, its bytes split across two writes in
    // the middle of a frame.
    QByteArray payload;
    // The alphabet repeats every 26 bytes and 1024 is not a multiple of 26 (it leaves 10), so a
    // lost or swapped frame would change the echoed text.
    for (int i = 0; i < 3500; ++i)
        payload.append(char('a' + i % 26));
    // frames_out also counts over the whole connection, so the frames of the earlier request are
    // subtracted below.
    const int sentBefore = info["frames_out"].toArray().size();
    const QJsonObject echo = sender.request(
        "POST", "/echo", {{"body_hex", QString::fromLatin1(payload.toHex())}, {"writes", QJsonArray {1500}}});
    QCOMPARE(echo["status"].toInt(), 200);
    QCOMPARE(hexBytes(echo["body_hex"]), payload);
    const QJsonArray out = echo["frames_out"].toArray();
    // The 3500 bytes of body and the request head together exceed 3 x 1024 = 3072 but stay within
    // 4096, hence four frames.
    QCOMPARE(out.size() - sentBefore, 4); // three full frames and a short one
    for (int i = sentBefore; i < sentBefore + 3; ++i)
        QCOMPARE(out[i].toArray()[0].toInt(), 1024);

    // Exactly 2500 bytes of reply: 1024 + 1024 + 452, consecutive nonces.
    const int seen = echo["frames_in"].toArray().size();
    // The CSeq must be the "7" used when the reply was measured. If it is echoed at another
    // length, the reply is no longer 2500 bytes and the frame sizes below do not hold.
    const QJsonObject big = sender.request("GET", "/sized", {{"headers", QJsonArray {QJsonValue(QJsonArray {"CSeq", "7"})}}});
    QCOMPARE(big["status"].toInt(), 200);
    const auto frames = framesFrom(big, seen);
    QCOMPARE(frames.size(), 3);
    QCOMPARE(frames[0].first, 1024);
    QCOMPARE(frames[1].first, 1024);
    QCOMPARE(frames[2].first, 452);
    QCOMPARE(frames[1].second, frames[0].second + 1);
    QCOMPARE(frames[2].second, frames[0].second + 2);
    // Nonces run on across replies: with `seen` frames received so far, numbered from 0, the next
    // one carries nonce `seen`.
    QCOMPARE(frames[0].second, qint64(seen));
}

void TestPairVerify::legacyVerifyStaysInPlainText()
{
    PairingServer s;
    QSignalSpy connecting(s.server.get(), &AirPlayServer::clientConnecting);
    ScriptedSender sender;
    QVERIFY(sender.open(s.port()));
    // No pair-setup came before on this connection, so the sender has to be told the receiver's
    // identity key to check the signature with.
    const QJsonObject r = sender.call({{"op", "legacy_pair_verify"}, {"receiver_pk", s.publicKeyHex()}});
    QCOMPARE(r["phase1_status"].toInt(), 200);
    // 96 bytes are a 32-byte X25519 key and a 64-byte Ed25519 signature, the latter encrypted.
    QCOMPARE(r["phase1_length"].toInt(), 96);
    QVERIFY(r["signature_ok"].toBool()); // decrypted with the SHA-512 key and IV and checked
    QCOMPARE(r["phase2_status"].toInt(), 200);
    QCOMPARE(r["phase2_length"].toInt(), 0);
    QCOMPARE(r["phase2_content_length"].toString(), QString("0"));
    // The two phases are two requests, but the client is announced once.
    QCOMPARE(connecting.count(), 1);

    const auto session = localSession(s);
    QCOMPARE(toQ(session->sharedSecret).toHex(), r["secrets"].toObject()["shared"].toString().toLatin1());
    const QJsonObject identity = sender.call({{"op", "identity"}});
    QCOMPARE(QString::fromStdString(crypto::to_hex(session->clientPublicKey)), identity["public_key"].toString());
    // Without control keys there is no switch to frames, so the GET below goes out and comes back
    // unencrypted.
    QVERIFY(session->controlReadKey.empty());
    // The connection still speaks plain text.
    const QJsonObject info = sender.request("GET", "/info");
    QCOMPARE(info["status"].toInt(), 200);
    QVERIFY(info["frames_in"].toArray().isEmpty());
}

// Each row is sent as the first request to a new server, so no row has an earlier phase to build
// on. Except for the empty body, bad input is answered with status 200; the reply body and the log
// line tell the cases apart.
void TestPairVerify::bodyRouting_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("replyHex"); // "*96" for any 96 bytes
    QTest::addColumn<QString>("logLine");

    const QByteArray key31(31, 0x11), key33(33, 0x11);
    QTest::newRow("empty body") << QByteArray() << 400 << "" << "";
    QTest::newRow("M1, 31-byte key")
        << tlv({{Tlv8Type::State, {1}}, {Tlv8Type::PublicKey, std::vector<uint8_t>(31, 0x11)}}) << 200 << kErrorAfterM1
        << "pair-verify state 1: missing/bad X25519 pk";
    QTest::newRow("M1, 33-byte key")
        << tlv({{Tlv8Type::State, {1}}, {Tlv8Type::PublicKey, std::vector<uint8_t>(33, 0x11)}}) << 200 << kErrorAfterM1
        << "missing/bad X25519 pk";
    QTest::newRow("M1 without a key") << tlv({{Tlv8Type::State, {1}}}) << 200 << kErrorAfterM1 << "missing/bad X25519 pk";
    // 40 bytes are more than the 16-byte tag, so the message passes the length check and fails on
    // the missing session key instead.
    QTest::newRow("M3 before M1")
        << tlv({{Tlv8Type::State, {3}}, {Tlv8Type::EncryptedData, std::vector<uint8_t>(40, 0x22)}}) << 200
        << kErrorAfterM3 << "no session key (state 1 not done?)";
    // 15 bytes cannot hold the 16-byte tag. There is no session key here either, so the log line
    // also shows that the length is checked first.
    QTest::newRow("M3, sealed data under a tag")
        << tlv({{Tlv8Type::State, {3}}, {Tlv8Type::EncryptedData, std::vector<uint8_t>(15, 0x22)}}) << 200
        << kErrorAfterM3 << "pair-verify state 3: missing encrypted data";
    // The 37 bytes are 3 for the state item and 2 + 32 for the key item. The logged flag is the
    // body's first byte, 0x06, the type of the state item: states other than 1 and 3 are not
    // handled as TLV8 messages.
    QTest::newRow("TLV8 state 2 goes by its first byte")
        << tlv({{Tlv8Type::State, {2}}, {Tlv8Type::PublicKey, std::vector<uint8_t>(32, 0x11)}}) << 200 << ""
        << "Unexpected pair-verify: 37 bytes, flag=0x06";
    QTest::newRow("TLV8 state 4 goes by its first byte") << tlv({{Tlv8Type::State, {4}}}) << 200 << ""
                                                         << "Unexpected pair-verify: 3 bytes, flag=0x06";
    // A state item with length 0 is just its type and length bytes, hence 2 bytes in the log.
    QTest::newRow("empty state counts as 0") << tlv({{Tlv8Type::State, {}}}) << 200 << ""
                                             << "Unexpected pair-verify: 2 bytes, flag=0x06";
    // The legacy phase 1 layout is a 4-byte header beginning with 1, then two 32-byte keys: 4 + 32
    // + 32 = 68.
    QByteArray legacy(68, 0x33);
    legacy[0] = 1;
    QTest::newRow("legacy phase 1, 68 bytes") << legacy << 200 << "*96" << "pair-verify phase 1 complete";
    // Legacy bodies whose raw keys read as whole TLV8 messages: after the
    // header's two empty items, a state 1 (06 01 01) and one item to the end;
    // or an item over the X25519 key, then a state 3 inside the Ed25519 key.
    QByteArray state1InKeys(68, 0x55);
    // Read as TLV8, 01 00 and 00 00 are empty items, 06 01 01 is state 1, and 55 3b opens an item
    // of 59 bytes: 4 + 3 + 2 + 59 = 68. The body parses without a remainder, so a clean parse must
    // not be enough to choose the TLV8 flavour.
    state1InKeys.replace(0, 9, QByteArray::fromHex("01000000060101553b"));
    QTest::newRow("legacy phase 1 whose keys read as TLV8 state 1") << state1InKeys << 200 << "*96"
                                                                     << "pair-verify phase 1 complete";
    QByteArray state3InKeys(68, 0x55);
    // Here 56 1e opens an item of 30 bytes that ends at offset 4 + 2 + 30 = 36, where the second
    // key begins. There 06 01 03 is state 3 and 55 1b an item of 27 bytes: 36 + 3 + 2 + 27 = 68.
    state3InKeys.replace(0, 6, QByteArray::fromHex("01000000561e"));
    state3InKeys.replace(36, 5, QByteArray::fromHex("060103551b"));
    QTest::newRow("legacy phase 1 whose keys read as TLV8 state 3") << state3InKeys << 200 << "*96"
                                                                     << "pair-verify phase 1 complete";
    // Phase 1 needs exactly 68 bytes. One byte less or more is reported as unexpected here,
    // because no shared secret exists yet; after a phase 1 the same 67 bytes count as phase 2.
    QTest::newRow("flag 1, 67 bytes, no secret") << legacy.left(67) << 200 << ""
                                                  << "Unexpected pair-verify: 67 bytes, flag=0x01";
    QTest::newRow("flag 1, 69 bytes, no secret") << legacy + 'x' << 200 << "" << "Unexpected pair-verify: 69 bytes";
    // A first byte of 0 selects phase 2, at both lengths tried here, and the answer has an empty
    // body.
    QTest::newRow("legacy phase 2") << QByteArray(68, 0) << 200 << "" << "pair-verify phase 2 complete -- PAIRED!";
    QTest::newRow("legacy phase 2, one byte") << QByteArray(1, 0) << 200 << "" << "pair-verify phase 2 (legacy): 1 bytes";
}

void TestPairVerify::bodyRouting()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, replyHex);
    QFETCH(QString, logLine);

    PairingServer s;
    LogCapture log;
    RawClient c;
    QVERIFY(c.connectTo(s.port()));
    c.send(post("/pair-verify", body));
    const auto r = c.readReply();
    QVERIFY(r);
    QCOMPARE(r->status(), status);
    // A phase 1 reply cannot be predicted byte for byte, since it depends on the server's keys, so
    // just its length is checked.
    if (replyHex == "*96")
        QCOMPARE(r->body.size(), 96);
    else
        QCOMPARE(QString::fromLatin1(r->body.toHex()), replyHex);
    if (!logLine.isEmpty())
        QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
    if (status == 200 && !replyHex.isEmpty() && replyHex != "*96")
        QCOMPARE(r->header("Content-Type"), QByteArray("application/octet-stream"));
}

// With a shared secret in the session, bodies that the table above lists as unexpected are taken
// as phase 2. Phase 2 leaves the secret in place, so the second body of the loop is routed like
// the first.
void TestPairVerify::shortFlagOneBodyAfterPhaseOneIsPhaseTwo()
{
    PairingServer s;
    LogCapture log;
    RawClient c;
    QVERIFY(c.connectTo(s.port()));
    QByteArray legacy(68, 0x44);
    legacy[0] = 1;
    c.send(post("/pair-verify", legacy));
    auto r = c.readReply();
    QVERIFY(r && r->body.size() == 96);
    QCOMPARE(localSession(s)->sharedSecret.size(), size_t(32));
    for (const QByteArray &body : {legacy.left(67), tlv({{Tlv8Type::State, {2}}})}) {
        // Clearing the log makes both checks below speak about this body and not about an earlier
        // request.
        log.clear();
        c.send(post("/pair-verify", body));
        r = c.readReply();
        QVERIFY(r);
        QCOMPARE(r->status(), 200);
        QCOMPARE(r->header("Content-Length"), QByteArray("0"));
        QVERIFY(log.contains("pair-verify phase 2 (legacy):"));
        QVERIFY(!log.contains("Unexpected pair-verify"));
    }
}

void TestPairVerify::badM1ChangesNothing()
{
    PairingServer s;
    ScriptedSender sender;
    QVERIFY(sender.open(s.port()));
    QVERIFY(sender.pairAndVerify());
    const auto session = localSession(s);
    // These are copies on purpose. The session pointer refers to the live object, so the values
    // from before the bad M1 have to be kept apart for the comparison.
    const crypto::Bytes secret = session->sharedSecret;
    const crypto::Bytes verifyKey = session->verifySessionKey;

    // A second M1 inside the channel with a 31-byte key: the error reply, nothing replaced.
    const QJsonObject bad = sender.call({{"op", "pair_verify"}, {"m1_key_len", 31}});
    QCOMPARE(bad["m2_hex"].toString(), kErrorAfterM1);
    QCOMPARE(session->sharedSecret, secret);
    QCOMPARE(session->verifySessionKey, verifyKey);
    // The channel goes on.
    QCOMPARE(sender.request("GET", "/info")["status"].toInt(), 200);
}

// `accepted` says whether M3 succeeds and the channel opens; `verified` whether the session counts
// as paired with a trusted key. Outside PIN mode the first can be true without the second. The
// verify column holds the options for the sender.
void TestPairVerify::whoIsLetThrough_data()
{
    QTest::addColumn<bool>("pinMode");
    QTest::addColumn<bool>("pairWithPin");
    QTest::addColumn<QJsonObject>("verify");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("verified");
    QTest::addColumn<QString>("logLine");

    const QJsonObject valid {{"embed_key", true}, {"sign", "valid"}};
    // With no embedded key and an identifier the server has not stored, there is no key to check a
    // signature with. The open mode accepts that, PIN mode refuses it.
    const QJsonObject noKey {{"embed_key", false}, {"identifier", "AAAAAAAA-0000-0000-0000-unknown"}};
    QTest::newRow("open: embedded key, good signature") << false << false << valid << true << false
                                                        << "using embedded controller pk";
    QTest::newRow("open: no key at all") << false << false << noKey << true << false << "PAIRED!";
    // The open mode does not need a known key, but a signature that can be checked and is wrong is
    // still refused.
    QTest::newRow("open: bad signature") << false << false << QJsonObject {{"sign", "bad"}} << false << false
                                         << "signature verification failed";
    QTest::newRow("open: signed by another key") << false << false << QJsonObject {{"sign", "other"}} << false
                                                 << false << "signature verification failed";
    QTest::newRow("open: paired, found by identifier") << false << true << QJsonObject {{"embed_key", false}} << true
                                                       << true << "found controller by ID";
    QTest::newRow("pin: unknown controller") << true << false << noKey << false << false << "unknown controller";
    QTest::newRow("pin: untrusted key") << true << false << valid << false << false << "controller not trusted";
    QTest::newRow("pin: trusted key, bad signature") << true << true << QJsonObject {{"sign", "bad"}} << false
                                                     << false << "signature verification failed";
    QTest::newRow("pin: trusted key, another signer") << true << true << QJsonObject {{"sign", "other"}} << false
                                                      << false << "signature verification failed";
    QTest::newRow("pin: trusted, found by identifier") << true << true << QJsonObject {{"embed_key", false}} << true
                                                       << true << "signature VERIFIED";
    // Trust belongs to the key, not to the identifier: a trusted key is accepted under an
    // identifier that was not used when pairing.
    QTest::newRow("pin: trusted key embedded under a new identifier")
        << true << true << QJsonObject {{"identifier", "11111111-2222-3333-4444-555555555555"}} << true << true
        << "using embedded controller pk";
}

void TestPairVerify::whoIsLetThrough()
{
    QFETCH(bool, pinMode);
    QFETCH(bool, pairWithPin);
    QFETCH(QJsonObject, verify);
    QFETCH(bool, accepted);
    QFETCH(bool, verified);
    QFETCH(QString, logLine);

    PairingServer s;
    // The mode is set before pairing because switching it on forgets trusted keys. In the other
    // order the paired rows would be refused.
    s.server->setPinRequired(pinMode);
    ScriptedSender sender;
    QVERIFY(sender.open(s.port()));
    // The fetched bool pairWithPin hides the helper function of the same name, so the call needs
    // the leading ::. Rows without a PIN use the transient setup, which still lets the sender
    // check the receiver's signature.
    if (pairWithPin)
        QVERIFY(::pairWithPin(sender, s));
    else
        QCOMPARE(sender.call({{"op", "pair_setup_transient"}})["status"].toInt(), 200);

    // The log and the spy start after pairing, so they hold what pair-verify alone caused.
    LogCapture log;
    QSignalSpy refused(s.server.get(), &AirPlayServer::pairingRefused);
    verify["op"] = "pair_verify";
    const QJsonObject r = sender.call(verify);
    // A refusal is announced once, so the owner can end the attempt.
    QCOMPARE(refused.count(), accepted ? 0 : 1);
    QCOMPARE(r["m2_status"].toInt(), 200);
    // The receiver proves itself in M2, before it judges the sender in M3, so this holds for
    // refused rows too.
    QVERIFY(r["m2_signature_ok"].toBool());
    QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
    QCOMPARE(r["encrypted"].toBool(), accepted);
    QCOMPARE(r["m4_hex"].toString(), accepted ? QString("060104") : kErrorAfterM3);
    const auto session = localSession(s);
    QCOMPARE(session->pairingVerified, verified);
    QCOMPARE(session->controlReadKey.empty(), !accepted);

    // What the sender may do next in this mode.
    const QJsonObject setup = sender.setup({{"isScreenMirroringSession", true}, {"timingPort", 7010}});
    const QJsonObject record = sender.request("RECORD", "rtsp://127.0.0.1/1");
    // Outside PIN mode even a sender whose M3 failed may stream, over the connection that stayed
    // in plain text. In PIN mode both flags are needed, and the refusal is status 470.
    const bool mayStream = !pinMode || (accepted && verified);
    QCOMPARE(setup["status"].toInt(), mayStream ? 200 : 470);
    QCOMPARE(record["status"].toInt(), mayStream ? 200 : 470);
    if (!mayStream)
        QCOMPARE(setup["status_line"].toString(), QString("HTTP/1.1 470 Connection Authorization Required"));
}

void TestPairVerify::setupAndRecordNeedTheVerifiedChannelInPinMode()
{
    PairingServer s;
    s.server->setPinRequired(true);
    QSignalSpy recordStarted(s.server.get(), &AirPlayServer::recordStarted);
    QSignalSpy timing(s.server.get(), &AirPlayServer::clientTimingReady);

    // Before any pair-verify: refused, and nothing reaches the owner.
    ScriptedSender early;
    QVERIFY(early.open(s.port()));
    LogCapture log;
    QCOMPARE(early.setup({{"isScreenMirroringSession", true}, {"timingPort", 7010}})["status"].toInt(), 470);
    QCOMPARE(early.request("RECORD", "rtsp://127.0.0.1/1")["status"].toInt(), 470);
    QVERIFY(log.contains("SETUP refused: PIN mode needs a verified pairing"));
    QVERIFY(log.contains("RECORD refused"));
    QCOMPARE(recordStarted.count(), 0);
    QCOMPARE(timing.count(), 0);
    // The first sender is stopped so that the rest of the test begins without its connection.
    early.stop();

    // Verified on one connection: allowed there, not on a second plain
    // connection from the same address.
    ScriptedSender sender;
    QVERIFY(sender.open(s.port()));
    QVERIFY(pairWithPin(sender, s));
    QVERIFY(sender.call({{"op", "pair_verify"}})["encrypted"].toBool());
    QVERIFY(localSession(s)->pairingVerified);

    // This connection shares its address, and so the verified session, with the other one. The 470
    // shows that the verified flag of the session is not enough: the request must also come
    // through the encrypted channel.
    RawClient plain;
    QVERIFY(plain.connectTo(s.port()));
    plain.send("RECORD rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    const auto refused = plain.readReply();
    QVERIFY(refused);
    QCOMPARE(refused->status(), 470);

    QCOMPARE(sender.setup({{"isScreenMirroringSession", true}, {"timingPort", 7010}})["status"].toInt(), 200);
    // Counts of exactly one show that the refused SETUP and RECORD requests above did not reach
    // the owner.
    QCOMPARE(timing.count(), 1);
    QCOMPARE(sender.request("RECORD", "rtsp://127.0.0.1/1")["status"].toInt(), 200);
    QCOMPARE(recordStarted.count(), 1);
}

void TestPairVerify::pinModeOnForgetsEarlierVerification()
{
    PairingServer s;
    ScriptedSender sender;
    QVERIFY(sender.open(s.port()));
    QVERIFY(pairWithPin(sender, s)); // outside PIN mode M1 still draws a PIN
    QVERIFY(sender.call({{"op", "pair_verify"}})["encrypted"].toBool());
    QVERIFY(localSession(s)->pairingVerified);

    // Switching the mode on clears the flag of a live session. The encrypted connection stays open
    // and still answers, but RECORD on it is refused from now on.
    s.server->setPinRequired(true);
    QVERIFY(!localSession(s)->pairingVerified);
    QCOMPARE(sender.request("RECORD", "rtsp://127.0.0.1/1")["status"].toInt(), 470);
    // Its key is no longer trusted either, so a new verification is refused.
    QCOMPARE(sender.call({{"op", "pair_verify"}})["m4_hex"].toString(), kErrorAfterM3);
}

void TestPairVerify::legacyVerifyInPinMode()
{
    PairingServer s;
    s.server->setPinRequired(true);
    QSignalSpy connecting(s.server.get(), &AirPlayServer::clientConnecting);
    QSignalSpy refused(s.server.get(), &AirPlayServer::pairingRefused);
    ScriptedSender sender;
    QVERIFY(sender.open(s.port()));
    const QJsonObject r = sender.call({{"op", "legacy_pair_verify"}, {"receiver_pk", s.publicKeyHex()}});
    QCOMPARE(r["phase1_status"].toInt(), 200);
    // The refusal comes as the TLV8 error reply although the request was a legacy one. No shared
    // secret is stored, so this phase 1 leaves nothing for a phase 2 to build on.
    QCOMPARE(r["phase1_hex"].toString(), kErrorAfterM1);
    QCOMPARE(connecting.count(), 0);
    QCOMPARE(refused.count(), 1);
    QVERIFY(localSession(s)->sharedSecret.empty());

    // A trusted key passes phase 1, but the legacy flavour never checks the
    // sender's signature, so it does not open SETUP in PIN mode.
    QVERIFY(pairWithPin(sender, s));
    // No receiver_pk is passed this time, since the sender got the key from the PIN pairing just
    // before.
    const QJsonObject trusted = sender.call({{"op", "legacy_pair_verify"}});
    QCOMPARE(trusted["phase1_length"].toInt(), 96);
    QVERIFY(trusted["signature_ok"].toBool());
    QCOMPARE(trusted["phase2_status"].toInt(), 200);
    // The count is still the 1 from the first attempt: passing both phases with a trusted key is
    // not announced as a refusal, even though SETUP stays closed.
    QCOMPARE(refused.count(), 1);
    QCOMPARE(sender.setup({{"isScreenMirroringSession", true}})["status"].toInt(), 470);
}

// The PIN has to survive a finished legacy verification and a failed TLV8 one, and goes with the
// first TLV8 success. The order matters, because that success ends the pending PIN the earlier
// checks rely on.
void TestPairVerify::pinIsDismissedOnlyByTlv8Success()
{
    PairingServer s;
    QSignalSpy dismissed(s.server.get(), &AirPlayServer::pinDismissRequested);
    ScriptedSender sender;
    QVERIFY(sender.open(s.port()));
    QCOMPARE(sender.call({{"op", "request"}, {"method", "POST"}, {"path", "/pair-pin-start"}})["status"].toInt(), 200);
    QVERIFY(s.server->hasPendingPin());

    QCOMPARE(sender.call({{"op", "legacy_pair_verify"}, {"receiver_pk", s.publicKeyHex()}})["phase2_status"].toInt(),
             200);
    QVERIFY(s.server->hasPendingPin());
    QCOMPARE(dismissed.count(), 0);

    QCOMPARE(sender.call({{"op", "pair_verify"}, {"sign", "bad"}})["m4_hex"].toString(), kErrorAfterM3);
    QVERIFY(s.server->hasPendingPin());

    QVERIFY(sender.call({{"op", "pair_verify"}})["encrypted"].toBool());
    QVERIFY(!s.server->hasPendingPin());
    QCOMPARE(dismissed.count(), 1);
}

void TestPairVerify::controlKeyFailureIsAnError()
{
    PairingServer s;
    ScriptedSender sender;
    QVERIFY(sender.open(s.port()));
    QCOMPARE(sender.call({{"op", "pair_setup_transient"}})["status"].toInt(), 200);
    // stop_after_m1 and skip_m1 split one verification into two calls, so the test can change the
    // session between M2 and M3.
    QCOMPARE(sender.call({{"op", "pair_verify"}, {"stop_after_m1", true}})["m2_status"].toInt(), 200);
    // The secret is gone before M3 (nothing a sender can do; the point is
    // that the failure is reported, never a success in plain text).
    localSession(s)->sharedSecret.clear();
    LogCapture log;
    const QJsonObject r = sender.call({{"op", "pair_verify"}, {"skip_m1", true}});
    QCOMPARE(r["m4_hex"].toString(), kErrorAfterM3);
    QVERIFY(!r["encrypted"].toBool());
    QVERIFY(log.contains("Cannot derive control keys"));
    // The success line must be missing as well: M3 itself is good here, and what fails is the step
    // after it, deriving the channel keys.
    QVERIFY(!log.contains("PAIRED!"));
    QCOMPARE(sender.request("GET", "/info")["status"].toInt(), 200); // still plain text, still served
}

// A failed M3 keeps the state set up by M1, so a correct M3 may follow without a new key exchange.
// The GET at the end shows that the channel opened by the retry works.
void TestPairVerify::m3CanBeRetriedAfterAFailure()
{
    PairingServer s;
    ScriptedSender sender;
    QVERIFY(sender.open(s.port()));
    QCOMPARE(sender.call({{"op", "pair_setup_transient"}})["status"].toInt(), 200);
    QCOMPARE(sender.call({{"op", "pair_verify"}, {"stop_after_m1", true}})["m2_status"].toInt(), 200);
    QCOMPARE(sender.call({{"op", "pair_verify"}, {"skip_m1", true}, {"sign", "bad"}})["m4_hex"].toString(),
             kErrorAfterM3);
    const QJsonObject retry = sender.call({{"op", "pair_verify"}, {"skip_m1", true}});
    QVERIFY(retry["encrypted"].toBool());
    QCOMPARE(sender.request("GET", "/info")["status"].toInt(), 200);
}

void TestPairVerify::failedFrameClosesTheConnection()
{
    PairingServer s;
    ScriptedSender sender;
    QVERIFY(sender.open(s.port()));
    QVERIFY(sender.pairAndVerify());

    // A frame sealed without its length as associated data is still taken.
    LogCapture log;
    // The request travels as hex and is sealed by the sender, once without associated data and
    // once damaged, so that both outcomes concern the same plain text.
    const QByteArray options = "OPTIONS * RTSP/1.0\r\nCSeq: 40\r\n\r\n";
    QVERIFY(!sender.call({{"op", "send_frame"}, {"plain_hex", QString::fromLatin1(options.toHex())}, {"aad", false}})
                 .contains("error"));
    const QJsonObject r = sender.call({{"op", "read_reply"}});
    QCOMPARE(r["status"].toInt(), 200);
    QVERIFY(log.contains("Control frame decrypted OK without AAD"));

    // One that authenticates neither way ends the connection.
    QVERIFY(!sender.call({{"op", "send_frame"}, {"plain_hex", QString::fromLatin1(options.toHex())}, {"tamper", true}})
                 .contains("error"));
    QVERIFY(sender.call({{"op", "expect_closed"}, {"timeout", 3}})["closed"].toBool());
    QVERIFY(log.contains("Control frame decryption FAILED (also without AAD)"));
    QVERIFY(log.contains("control frame failed authentication"));
    // The server runs in this process and drops the connection from its event loop, so the count
    // may reach 0 a little after the sender has seen the close. spinUntil waits for it.
    QVERIFY(spinUntil([&] { return s.server->connectionCount() == 0; }));
}

void TestPairVerify::emptyDeviceId()
{
    // The braces matter: with QString() in their place the line would declare a function instead
    // of creating a server.
    PairingServer s(QString {});
    ScriptedSender sender;
    QVERIFY(sender.open(s.port()));
    QVERIFY(sender.pairAndVerify());
    // The signature covers the two X25519 keys alone and still verifies.
    QVERIFY(sender.lastVerify["m2_signature_ok"].toBool());
    QCOMPARE(sender.lastVerify["receiver_identifier"].toString(), QString());
}

void TestPairVerify::noSecretInTheLog()
{
    PairingServer s;
    // The capture is created before the first connection, so pairing, verification and the
    // encrypted request are all covered.
    LogCapture log;
    ScriptedSender sender;
    QVERIFY(sender.open(s.port()));
    QVERIFY(pairWithPin(sender, s));
    const QJsonObject secrets = sender.call({{"op", "pair_verify"}})["secrets"].toObject();
    QCOMPARE(sender.request("GET", "/info")["status"].toInt(), 200);
    // The second address gives the legacy sender a session of its own, so its shared secret does
    // not replace the one of the first sender.
    ScriptedSender second; // legacy, from another sender
    QVERIFY(second.open(s.port(), "127.0.0.2"));
    const QJsonObject legacy = second.call({{"op", "legacy_pair_verify"}, {"receiver_pk", s.publicKeyHex()}});
    QCOMPARE(legacy["phase2_status"].toInt(), 200);
    QStringList values;
    for (const QJsonObject &o : {secrets, legacy["secrets"].toObject()})
        for (const QString &k : o.keys())
            values << o[k].toString();
    // Guards against a search that passes because the senders reported too few secrets to look
    // for.
    QVERIFY(values.size() >= 7);
    const QStringList leaks = leakingLines(log.lines(), s.lastPin, values);
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join('\n')));
}

// As the test class is defined in this .cpp file, the moc output that implements its Q_OBJECT
// parts is included right after.
VELMARINTH_TEST_MAIN_CORE(TestPairVerify)
#include "tst_pair_verify.moc"
