// POST /pair-setup-pin, the property-list PIN pairing, against a Python
// sender written from the protocol description (plistlib, hashlib, integer
// arithmetic, `cryptography` for AES-GCM and Ed25519): the three messages,
// the failure counter and the pairing reset, refused keys and messages.

#include "PairingTestSupport.h"

#include "airplay/BinaryPlist.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using namespace velmarinth;
using namespace velmarinth::test;

namespace {

bool startPythonPeer(LinePeer &peer, quint16 port, const QString &localAddress = {})
{
    QStringList args {TestEnv::sourceDir() + "/tests/airplay/legacy_pin_peer.py", QString::number(port)};
    if (!localAddress.isEmpty())
        args << localAddress;
    return peer.start(TestEnv::python(), args);
}

bool startNodePeer(LinePeer &peer, quint16 port)
{
    return peer.start(nodeProgram(), {TestEnv::sourceDir() + "/tests/airplay/srp_peer.js", QString::number(port)});
}

// Commands to the peer are JSON, so the raw body travels as hex and may hold arbitrary bytes,
// including none. The returned object is the peer's view of the HTTP reply, not the server's
// state.
QJsonObject post(LinePeer &peer, const QString &path, const QByteArray &body = {})
{
    return peer.call({{"op", "post"}, {"path", path}, {"body_hex", QString::fromLatin1(body.toHex())}});
}

// An empty user is sent as JSON null, not as an empty string. msg2 then has to use "Pair-Setup",
// its own default, for the proof to match; a test that names a user here must name the same one in
// msg2.
QJsonObject msg1(LinePeer &peer, const QString &user = {})
{
    QJsonObject cmd {{"op", "msg1"}};
    cmd["user"] = user.isEmpty() ? QJsonValue() : QJsonValue(user);
    return peer.call(cmd);
}

QJsonObject msg2(LinePeer &peer, const QString &pin, const QString &user = {})
{
    return peer.call({{"op", "msg2"}, {"pin", pin}, {"user", user.isEmpty() ? QString("Pair-Setup") : user}});
}

// The defaults give a valid message. keyLength and tamper let a test break one thing at a time:
// the size of the key inside the sealed data, or the sealed data itself.
QJsonObject msg3(LinePeer &peer, int keyLength = 32, bool tamper = false)
{
    return peer.call({{"op", "msg3"}, {"key_len", keyLength}, {"tamper", tamper}});
}

// The QByteArray constructor copies the bytes, so the result stays valid after the local vector is
// destroyed.
QByteArray plist(const bplist::Dict &dict)
{
    const std::vector<uint8_t> bytes = bplist::serialize(dict);
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

} // namespace

// Each test builds its own PairingServer, so PINs, trust and the failure counter do not carry over
// from one test to the next. Senders drive it over the network while signal spies, log captures
// and direct reads of the server's state check the inside.
class TestPairSetupPin : public QObject {
    Q_OBJECT

private slots:
    void threeMessages()
    {
        PairingServer s;
        QSignalSpy shown(s.server.get(), &AirPlayServer::pinDisplayRequested);
        QSignalSpy dismissed(s.server.get(), &AirPlayServer::pinDismissRequested);
        LinePeer peer;
        QVERIFY(startPythonPeer(peer, s.port()));
        QCOMPARE(post(peer, "/pair-pin-start")["status"].toInt(), 200);
        // The PIN can be read only after /pair-pin-start has been answered, since that request
        // draws it. Copying it keeps the value this exchange was started with.
        const QString pin = s.lastPin;

        const QJsonObject one = msg1(peer);
        QCOMPARE(one["status"].toInt(), 200);
        QCOMPARE(one["content_type"].toString(), QString("application/x-apple-binary-plist"));
        // These checks fit numbers sent without leading zero bytes: 2 to 32 hex digits allow a
        // salt of 1 to 16 bytes, and the public key must not begin with a 00 byte.
        QVERIFY(one["salt_hex"].toString().size() <= 32 && one["salt_hex"].toString().size() >= 2);
        QVERIFY(!one["pk_hex"].toString().startsWith("00"));

        const QJsonObject two = msg2(peer, pin);
        QCOMPARE(two["status"].toInt(), 200);
        QVERIFY(two["m2_ok"].toBool());
        QCOMPARE(two["m2_length"].toInt(), 20);
        QCOMPARE(shown.last().at(0).toString(), QString()); // prompt hidden after the proof
        // The two sides must have reached the same session key on their own. The server's copy
        // comes from the session of the sender's address, the other one from the peer's
        // arithmetic.
        QCOMPARE(QString::fromStdString(crypto::to_hex(s.server->findSession("127.0.0.1")->legacySessionKey)),
                 two["secrets"].toObject()["K"].toString());

        const QJsonObject three = msg3(peer);
        QCOMPARE(three["status"].toInt(), 200);
        QCOMPARE(three["receiver_pk"].toString(), s.publicKeyHex());
        QCOMPARE(three["auth_tag_length"].toInt(), 16);
        QVERIFY(s.trusts(three["client_pk"].toString()));
        QCOMPARE(QString::fromStdString(crypto::to_hex(s.server->findSession("127.0.0.1")->clientPublicKey)),
                 three["client_pk"].toString());
        // The spy has run since before the first request, so this is one dismissal for the whole
        // exchange. Pairing also uses up the PIN, as the next line checks.
        QCOMPARE(dismissed.count(), 1);
        QVERIFY(!s.server->hasPendingPin());
        // Not keyed by an identifier: this flavour sends none.
        QVERIFY(s.server->controllerKeyForIdentifier("").empty());
    }

    // The username given in message 1 is part of the proof. The wrong proof raises the counter to
    // 1, and the right one on the same exchange sets it back to 0, without a second message 1.
    void sendersUsername()
    {
        PairingServer s;
        LinePeer peer;
        QVERIFY(startPythonPeer(peer, s.port()));
        post(peer, "/pair-pin-start");
        QCOMPARE(msg1(peer, "kims-ipad")["status"].toInt(), 200);
        // A proof built with another username is a wrong proof.
        QCOMPARE(msg2(peer, s.lastPin)["status"].toInt(), 470);
        QVERIFY(msg2(peer, s.lastPin, "kims-ipad")["m2_ok"].toBool());
        QCOMPARE(s.server->pinFailureCount(), 0);
    }

    // The rows separate 400, for a body that is no known message, from 403, for a known message
    // that comes too early. The log column is a substring to look for; an empty one skips that
    // check.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("log");
        using bplist::Data;
        QTest::newRow("empty body") << QByteArray() << 400 << "";
        QTest::newRow("not a plist") << QByteArray("method=pin") << 400 << "[AirPlay] pair-setup-pin: invalid plist:";
        QTest::newRow("XML plist") << QByteArray("<?xml version=\"1.0\"?><plist><dict/></plist>") << 400
                                   << "[AirPlay] pair-setup-pin: invalid plist:";
        QTest::newRow("no message keys") << plist({{"user", "x"}}) << 400 << "[AirPlay] pair-setup-pin: unknown message";
        // A proof alone does not make message 2. Without pk the body matches no message and gets
        // 400, where the complete pair below gets 403.
        QTest::newRow("proof without pk") << plist({{"proof", Data(20, 1)}}) << 400
                                          << "[AirPlay] pair-setup-pin: unknown message";
        QTest::newRow("msg1 before pair-pin-start") << plist({{"method", "pin"}}) << 403
                                                    << "[AirPlay] pair-setup-pin: no PIN (pair-pin-start not called)";
        // Both readings of this body would give 403, so the log line alone tells them apart:
        // message 1 complains about the PIN, message 2 about the missing exchange.
        QTest::newRow("method wins over pk and proof")
            << plist({{"method", "pin"}, {"pk", Data(256, 2)}, {"proof", Data(20, 1)}}) << 403
            << "[AirPlay] pair-setup-pin: no PIN";
        QTest::newRow("msg2 without an exchange") << plist({{"pk", Data(256, 2)}, {"proof", Data(20, 1)}}) << 403
                                                  << "[AirPlay] pair-setup-pin msg2: no SRP session";
        QTest::newRow("msg3 without a session key") << plist({{"epk", Data(32, 2)}, {"authTag", Data(16, 1)}}) << 403
                                                    << "[AirPlay] pair-setup-pin msg3: no SRP session key";
    }

    void refusals()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, log);
        PairingServer s;
        LinePeer peer;
        QVERIFY(startPythonPeer(peer, s.port()));
        // The capture starts after the peer is running, so the lines it holds belong to the one
        // request under test.
        LogCapture capture;
        const QJsonObject r = post(peer, "/pair-setup-pin", body);
        QCOMPARE(r["status"].toInt(), status);
        QCOMPARE(r["body_hex"].toString(), QString());
        if (!log.isEmpty())
            QVERIFY2(capture.contains(log), qPrintable(capture.lines().join('\n')));
        // Malformed or early messages are not wrong PINs and must not bring the pairing reset
        // closer.
        QCOMPARE(s.server->pinFailureCount(), 0);
    }

    // Five wrong proofs in a row cause a reset, and a right proof starts the count again. The test
    // makes 3 wrong, 1 right and 5 wrong attempts, all with the PIN drawn at the start.
    void failureCounter()
    {
        PairingServer s;
        QSignalSpy shown(s.server.get(), &AirPlayServer::pinDisplayRequested);
        QSignalSpy reset(s.server.get(), &AirPlayServer::pairingResetNeeded);
        QSignalSpy refused(s.server.get(), &AirPlayServer::pairingRefused);
        LinePeer peer;
        QVERIFY(startPythonPeer(peer, s.port()));
        post(peer, "/pair-pin-start");
        const QString pin = s.lastPin;
        // This one message 1 serves all the proofs up to the reset. Neither a wrong nor a right
        // proof ends the exchange, otherwise the later attempts would get 403 instead of 470.
        msg1(peer);

        // Three wrong, one right: the count starts again at 0.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            // A new capture for each round keeps the line of an earlier attempt from satisfying
            // the check on the attempt number.
            LogCapture capture;
            const QJsonObject r = msg2(peer, wrongPin(pin));
            QCOMPARE(r["status_line"].toString(), QString("HTTP/1.1 470 Connection Authorization Required"));
            QVERIFY(capture.contains(QStringLiteral("[AirPlay] pair-setup-pin: PIN verification FAILED (attempt %1 )")
                                         .arg(attempt)));
        }
        QVERIFY(msg2(peer, pin)["m2_ok"].toBool());
        QCOMPARE(s.server->pinFailureCount(), 0);
        // Each wrong PIN is announced as a refusal; the right one is not.
        QCOMPARE(refused.count(), 3);

        // Four wrong: 470 each; the fifth resets.
        for (int attempt = 1; attempt <= 4; ++attempt) {
            QCOMPARE(msg2(peer, wrongPin(pin))["status"].toInt(), 470);
            QCOMPARE(s.server->pinFailureCount(), attempt);
        }
        // Seven proofs have been wrong by now, 3 before the right one and 4 after it. Had the
        // right one not cleared the counter, the second of these four would have been the fifth
        // failure.
        QCOMPARE(reset.count(), 0);
        // Earlier steps have already emitted this signal, so the check below is relative: the
        // reset adds exactly one emission, with an empty PIN that hides the prompt.
        const int prompts = shown.count();
        LogCapture capture;
        QCOMPARE(msg2(peer, wrongPin(pin))["status_line"].toString(), QString("HTTP/1.1 403 Forbidden"));
        QVERIFY(capture.contains("[AirPlay] Too many SRP failures — resetting"));
        QCOMPARE(reset.count(), 1);
        QCOMPARE(shown.count(), prompts + 1);
        QCOMPARE(shown.last().at(0).toString(), QString());
        QCOMPARE(s.server->pinFailureCount(), 0);
        QVERIFY(!s.server->hasPendingPin());

        // The reset dropped the exchange and the key of the earlier right
        // proof: neither the old PIN nor message 3 works any more.
        QCOMPARE(msg2(peer, pin)["status"].toInt(), 403);
        QCOMPARE(msg3(peer)["status"].toInt(), 403);
        QVERIFY(s.server->trustedControllerKeys().empty());
        // Message 1 is refused until a new PIN is drawn; then pairing works.
        QCOMPARE(msg1(peer)["status"].toInt(), 403);
        post(peer, "/pair-pin-start");
        QVERIFY(s.lastPin.size() == 4);
        QCOMPARE(msg1(peer)["status"].toInt(), 200);
        QVERIFY(msg2(peer, s.lastPin)["m2_ok"].toBool());
        QCOMPARE(msg3(peer)["status"].toInt(), 200);
    }

    void resetDropsEveryPendingExchange()
    {
        // One counter for both flavours and all senders: legacy failures
        // from one sender and SRP failures from another add up, and the
        // reset also ends the other sender's exchange.
        PairingServer s;
        QSignalSpy reset(s.server.get(), &AirPlayServer::pairingResetNeeded);
        LinePeer legacy, homeKit, bystander;
        QVERIFY(startPythonPeer(legacy, s.port()));
        QVERIFY(startPythonPeer(bystander, s.port(), "127.0.0.2"));
        QVERIFY(startNodePeer(homeKit, s.port()));

        post(legacy, "/pair-pin-start");
        const QString pin = s.lastPin;
        msg1(legacy);
        msg1(bystander);
        // This success has to come before the wrong proofs, because a right proof sets the shared
        // counter back to 0. It also shows that the PIN drawn for one sender works for another.
        QVERIFY(msg2(bystander, pin)["m2_ok"].toBool()); // verified, message 3 still to come
        for (int i = 0; i < 3; ++i)
            QCOMPARE(msg2(legacy, wrongPin(pin))["status"].toInt(), 470);
        QCOMPARE(homeKit.call({{"op", "m1"}})["status"].toInt(), 200); // reuses the pending PIN
        QCOMPARE(homeKit.call({{"op", "m3"}, {"pin", wrongPin(pin)}})["body_hex"].toString(), QString("060104070102"));
        QCOMPARE(s.server->pinFailureCount(), 4);
        // The fifth failure, after 3 legacy and 1 SRP, gets the same error reply as the fourth. In
        // this flavour the reset shows in the signal, not in the answer.
        QCOMPARE(homeKit.call({{"op", "m3"}, {"pin", wrongPin(pin)}})["body_hex"].toString(), QString("060104070102"));
        QCOMPARE(reset.count(), 1);

        // The bystander had given a right proof and made no mistake, yet its session key went with
        // the reset, so it has to start over.
        QCOMPARE(msg3(bystander)["status"].toInt(), 403);
        QVERIFY(s.server->trustedControllerKeys().empty());
        QVERIFY(!s.server->findSession("127.0.0.2")->legacySrp);
        QVERIFY(!s.server->findSession("127.0.0.1")->homeKitSrp);
    }

    void refusedKeys()
    {
        PairingServer s;
        LinePeer peer;
        QVERIFY(startPythonPeer(peer, s.port()));
        post(peer, "/pair-pin-start");
        msg1(peer);
        QVERIFY(msg2(peer, s.lastPin)["m2_ok"].toBool());
        // The spy is created after message 2, so the zero count below covers just the refused
        // forms of message 3.
        QSignalSpy dismissed(s.server.get(), &AirPlayServer::pinDismissRequested);

        // A 31-byte key is no Ed25519 key: refused, nothing trusted.
        LogCapture capture;
        QCOMPARE(msg3(peer, 31)["status"].toInt(), 403);
        QVERIFY(capture.contains("[AirPlay] pair-setup-pin msg3: client key is not 32 bytes"));
        QCOMPARE(msg3(peer, 33)["status"].toInt(), 403);
        // A sealed key that was tampered with does not decrypt.
        QCOMPARE(msg3(peer, 32, true)["status"].toInt(), 403);
        QVERIFY(capture.contains("[AirPlay] pair-setup-pin msg3: GCM decrypt failed"));
        QVERIFY(s.server->trustedControllerKeys().empty());
        QCOMPARE(dismissed.count(), 0);
        // A refused message 3 leaves the PIN pending, because the sender may still finish the
        // pairing with a correct one.
        QVERIFY(s.server->hasPendingPin());

        // The session key is kept through those failures.
        const QJsonObject good = msg3(peer, 32);
        QCOMPARE(good["status"].toInt(), 200);
        QVERIFY(s.trusts(good["client_pk"].toString()));
    }

    void pinModeOnForgetsTrustAndPendingPairings()
    {
        PairingServer s;
        LinePeer peer;
        QVERIFY(startPythonPeer(peer, s.port()));
        post(peer, "/pair-pin-start");
        msg1(peer);
        QVERIFY(msg2(peer, s.lastPin)["m2_ok"].toBool());
        QCOMPARE(msg3(peer)["status"].toInt(), 200);
        QCOMPARE(s.server->trustedControllerKeys().size(), size_t(1));

        // Off: nothing forgotten. On: trust, the PIN and exchanges are gone.
        s.server->setPinRequired(false);
        QCOMPARE(s.server->trustedControllerKeys().size(), size_t(1));
        // This second exchange stops after message 2, so that switching PIN mode on meets a
        // pending PIN and a session key still waiting for message 3.
        post(peer, "/pair-pin-start");
        msg1(peer);
        QVERIFY(msg2(peer, s.lastPin)["m2_ok"].toBool());
        s.server->setPinRequired(true);
        QVERIFY(s.server->trustedControllerKeys().empty());
        QVERIFY(!s.server->hasPendingPin());
        QCOMPARE(msg3(peer)["status"].toInt(), 403);
        // On again: nothing more to forget, nothing new is dropped.
        post(peer, "/pair-pin-start");
        msg1(peer);
        // PIN mode is already on, so this call changes nothing: the PIN stays and the proof for
        // the message 1 sent before it is still accepted.
        s.server->setPinRequired(true);
        QVERIFY(s.server->hasPendingPin());
        QVERIFY(msg2(peer, s.lastPin)["m2_ok"].toBool());
    }

    void logHoldsNoSecrets()
    {
        PairingServer s;
        LinePeer peer;
        QVERIFY(startPythonPeer(peer, s.port()));
        // The capture begins before the first request, so the drawing of the PIN and all three
        // messages, with a wrong proof among them, are searched for secrets.
        LogCapture capture;
        post(peer, "/pair-pin-start");
        const QString pin = s.lastPin;
        msg1(peer);
        const QJsonObject failed = msg2(peer, wrongPin(pin));
        const QJsonObject good = msg2(peer, pin);
        const QJsonObject done = msg3(peer);
        QCOMPARE(done["status"].toInt(), 200);

        QStringList secrets;
        for (const QJsonObject &r : {failed, good, done})
            for (const QString &key : r["secrets"].toObject().keys())
                if (key != "password_hex")
                    secrets << r["secrets"].toObject()[key].toString();
        // A short list would let the search below pass without having looked for much. The next
        // check likewise proves that the capture did receive the lines of a completed pairing.
        QVERIFY(secrets.size() >= 8);
        QVERIFY(capture.contains("[AirPlay] pair-setup-pin msg3: key exchange complete, PAIRED!"));
        const QStringList leaks = leakingLines(capture.lines(), pin, secrets);
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join('\n')));
        // The PIN in hex form was left out of the list above and is searched for on its own, line
        // by line.
        const QString pinHex = good["secrets"].toObject()["password_hex"].toString();
        for (const QString &line : capture.lines())
            QVERIFY2(!line.contains(pinHex), qPrintable(line));
    }
};

// The Q_OBJECT class is defined in this .cpp file, so the moc output has to be included below it.
VELMARINTH_TEST_MAIN_CORE(TestPairSetupPin)
#include "tst_pair_setup_pin.moc"
