// POST /pair-pin-start and /pair-setup over loopback TCP: the transient key
// exchange and the six-message SRP flavour, with fast-srp-hap (npm) as the
// sender's SRP side and Node's own HKDF, ChaCha20-Poly1305 and Ed25519 for
// the rest.

#include "PairingTestSupport.h"

#include "airplay/HomeKitSRP.h"
#include "airplay/ReceiverIdentity.h"
#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

using namespace velmarinth;
using namespace velmarinth::test;

namespace {

const QString kAuthErrorAfterM3 = "060104070102";
const QString kAuthErrorAfterM5 = "060106070102";

bool startNodePeer(LinePeer &peer, quint16 port, const QString &localAddress = {})
{
    QStringList args {TestEnv::sourceDir() + "/tests/airplay/srp_peer.js", QString::number(port)};
    if (!localAddress.isEmpty())
        args << localAddress;
    return peer.start(nodeProgram(), args);
}

// M1; with bLeadingZero, repeated until the receiver's B does (true) or
// does not (false) start with a zero byte, so a case is the same on every
// run (by chance about one B in 256 does).
QJsonObject m1(LinePeer &peer, std::optional<bool> bLeadingZero = {})
{
    QJsonObject cmd {{"op", "m1"}};
    if (bLeadingZero)
        cmd["b_leading_zero"] = *bLeadingZero;
    return peer.call(cmd);
}

// M3 with a fresh a; want "A_zero" or "S_zero" draws an a whose A or S
// (padded to 384 bytes) starts with a zero byte.
QJsonObject m3(LinePeer &peer, const QString &pin, int challenge = -1, const QString &want = {})
{
    QJsonObject cmd {{"op", "m3"}, {"pin", pin}};
    if (challenge >= 0)
        cmd["challenge"] = challenge;
    if (!want.isEmpty())
        cmd["want"] = want;
    return peer.call(cmd);
}

QJsonObject m5(LinePeer &peer, const QString &receiverPk, const QString &sign = "valid", int keyLength = 32,
               const QString &identifier = "0E6C4A52-7F3B-4C1D-9A8E-3B5F2D1C0A99")
{
    return peer.call({{"op", "m5"}, {"receiver_pk", receiverPk}, {"sign", sign}, {"key_len", keyLength},
                      {"identifier", identifier}});
}

// The receiver's public key as /info reports it, read with plistlib.
QString infoPublicKey(quint16 port)
{
    const QJsonArray replies = runPythonClient(port, {request("GET", "/info")});
    return replies[0].toObject()["plist"].toObject()["items"].toObject()["pk"].toObject()["value"].toString();
}

std::shared_ptr<ClientSession> localSession(PairingServer &s) { return s.server->findSession("127.0.0.1"); }

} // namespace

class TestPairSetup : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(!nodeProgram().isEmpty(), "node is not installed (scripts/deps.sh installs it)");
        QVERIFY2(srpPackageInstalled(), "fast-srp-hap is missing: run scripts/deps.sh (npm ci in tests/)");
    }

    void transientKeyExchange()
    {
        PairingServer s;
        LinePeer peer;
        QVERIFY(startNodePeer(peer, s.port()));
        const QString clientKey = "a1a2a3a4a5a6a7a8b1b2b3b4b5b6b7b8c1c2c3c4c5c6c7c8d1d2d3d4d5d6d7d8";
        LogCapture capture;
        const QJsonObject r = peer.call({{"op", "post"}, {"path", "/pair-setup"}, {"body_hex", clientKey}});
        QCOMPARE(r["status"].toInt(), 200);
        QCOMPARE(r["headers"].toObject()["Content-Type"].toString(), QString("application/octet-stream"));
        QCOMPARE(r["body_hex"].toString(), s.publicKeyHex());
        QCOMPARE(QString::fromStdString(crypto::to_hex(localSession(s)->clientPublicKey)), clientKey);
        QVERIFY(capture.contains("[AirPlay] Transient pair-setup: client pk= a1a2a3a4a5a6a7a8..."));
        // No trust, no PIN.
        QVERIFY(s.server->trustedControllerKeys().empty());
        QVERIFY(!s.server->hasPendingPin());
    }

    void oddBodies_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reply");
        QTest::newRow("empty body") << "" << 400 << "";
        // 33 bytes are TLV8, whatever they decode to: here an unknown state.
        QTest::newRow("33 bytes, state 7") << "060107" + QString(60, '0') << 200 << "";
        QTest::newRow("no state item") << "0101aa" << 200 << "";
        QTest::newRow("empty state item") << "0600" << 200 << "";
        QTest::newRow("state 2 from a sender") << "060102" << 200 << "";
        QTest::newRow("M3 without an exchange") << "060103" << 200 << kAuthErrorAfterM3;
        QTest::newRow("M5 without an exchange") << "060105" << 200 << kAuthErrorAfterM5;
    }

    void oddBodies()
    {
        QFETCH(QString, body);
        QFETCH(int, status);
        QFETCH(QString, reply);
        PairingServer s;
        LinePeer peer;
        QVERIFY(startNodePeer(peer, s.port()));
        const QJsonObject r = peer.call({{"op", "post"}, {"path", "/pair-setup"}, {"body_hex", body}});
        QCOMPARE(r["status"].toInt(), status);
        QCOMPARE(r["body_hex"].toString(), reply);
    }

    void srpFlavourEndToEnd()
    {
        PairingServer s;
        const QString receiverPk = infoPublicKey(s.port());
        QCOMPARE(receiverPk, s.publicKeyHex());
        QSignalSpy shown(s.server.get(), &AirPlayServer::pinDisplayRequested);
        QSignalSpy dismissed(s.server.get(), &AirPlayServer::pinDismissRequested);
        LinePeer peer;
        QVERIFY(startNodePeer(peer, s.port()));

        // M1 without /pair-pin-start draws the PIN and shows it once.
        const QJsonObject m2 = m1(peer);
        QCOMPARE(m2["status"].toInt(), 200);
        QCOMPARE(m2["content_type"].toString(), QString("application/octet-stream"));
        QCOMPARE(shown.count(), 1);
        const QString pin = shown.at(0).at(0).toString();
        QVERIFY(QRegularExpression("^[0-9]{4}$").match(pin).hasMatch());
        // State 2, a 16-byte salt, and B in two fragments: 255 + 129 bytes.
        QCOMPARE(m2["fragments"].toArray(), (QJsonArray {QJsonArray {6, 1}, QJsonArray {2, 16}, QJsonArray {3, 255},
                                                         QJsonArray {3, 129}}));
        QCOMPARE(m2["items"].toObject()["6"].toString(), QString("02"));
        QCOMPARE(m2["items"].toObject()["2"].toString().size(), 32);
        QCOMPARE(m2["items"].toObject()["3"].toString().size(), 768);

        // M3 with the shown PIN: fast-srp-hap accepts the receiver's proof.
        const QJsonObject m4 = m3(peer, pin);
        QCOMPARE(m4["status"].toInt(), 200);
        QCOMPARE(m4["items"].toObject()["6"].toString(), QString("04"));
        QCOMPARE(m4["items"].toObject()["4"].toString().size(), 128);
        QVERIFY(m4["m2_ok"].toBool());
        QCOMPARE(QString::fromStdString(crypto::to_hex(localSession(s)->homeKitSessionKey)),
                 m4["secrets"].toObject()["K"].toString());

        // M5/M6: the controller's key becomes trusted, the receiver's
        // signature verifies against the key /info published.
        const QJsonObject m6 = m5(peer, receiverPk);
        QCOMPARE(m6["status"].toInt(), 200);
        QCOMPARE(m6["items"].toObject()["6"].toString(), QString("06"));
        const QJsonObject sub = m6["m6"].toObject();
        QCOMPARE(sub["identifier"].toString(), QString("C2:2E:61:98:E2:F0"));
        QCOMPARE(sub["pk"].toString(), receiverPk);
        QCOMPARE(sub["signature_length"].toInt(), 64);
        QVERIFY(sub["signature_ok"].toBool());
        const QString controllerPk = m6["controller_pk"].toString();
        QVERIFY(s.trusts(controllerPk));
        QCOMPARE(QString::fromStdString(crypto::to_hex(
                     s.server->controllerKeyForIdentifier("0E6C4A52-7F3B-4C1D-9A8E-3B5F2D1C0A99"))),
                 controllerPk);
        QCOMPARE(QString::fromStdString(crypto::to_hex(localSession(s)->clientPublicKey)), controllerPk);

        // Done: PIN gone and hidden once, exchange gone, a new M1 draws a fresh PIN.
        QCOMPARE(dismissed.count(), 1);
        QVERIFY(!s.server->hasPendingPin());
        QVERIFY(!localSession(s)->homeKitSrp);
        QCOMPARE(peer.call({{"op", "m1"}})["status"].toInt(), 200);
        QCOMPARE(shown.count(), 2);
    }

    void rightPinPairsInEitherForm_data()
    {
        // fast-srp-hap hashes A, B and S padded to 384 bytes, the receiver's
        // own form drops leading zero bytes; a value that starts with a zero
        // byte (about 3 exchanges in 256) is where the two differ. Each row
        // forces one such value, so the padded comparison is what accepts it;
        // the rows that force none in B draw a B without one.
        QTest::addColumn<QString>("zero");
        QTest::addColumn<bool>("wrongPinFirst");
        for (const bool wrongFirst : {false, true})
            for (const char *zero : {"", "A", "B", "S"})
                QTest::addRow("%s%s", *zero ? zero : "none", wrongFirst ? ", wrong PIN first" : "")
                    << QString(zero) << wrongFirst;
    }

    void rightPinPairsInEitherForm()
    {
        QFETCH(QString, zero);
        QFETCH(bool, wrongPinFirst);
        PairingServer s;
        LinePeer peer;
        QVERIFY(startNodePeer(peer, s.port()));
        const QJsonObject m2 = m1(peer, zero == "B");
        QCOMPARE(m2["b_leading_zero"].toBool(), zero == "B");
        const QString pin = s.lastPin;
        const QString want = zero == "A" || zero == "S" ? zero + "_zero" : QString();

        if (wrongPinFirst) {
            // Refused in both forms, and counted once. (With a wrong PIN the
            // sender's S is not the receiver's, so only A can be forced.)
            LogCapture capture;
            const QJsonObject wrong = m3(peer, wrongPin(pin), -1, zero == "A" ? want : QString());
            QCOMPARE(wrong["body_hex"].toString(), kAuthErrorAfterM3);
            QCOMPARE(s.server->pinFailureCount(), 1);
            QCOMPARE(capture.count("PIN verification FAILED"), 1);
            QCOMPARE(capture.count("[HomeKitSRP] PROOF MISMATCH"), 1);
            QVERIFY(!localSession(s)->homeKitSrp->proof_verified());
        }

        const QJsonObject m4 = m3(peer, pin, -1, want);
        QCOMPARE(m4["status"].toInt(), 200);
        if (!zero.isEmpty()) // the forced value, as fast-srp-hap computed it
            QVERIFY(m4["leading_zero"].toObject()[zero].toBool());
        QCOMPARE(m4["items"].toObject()["6"].toString(), QString("04"));
        QVERIFY(m4["m2_ok"].toBool()); // M2 in the sender's form
        QCOMPARE(s.server->pinFailureCount(), 0);
        // The receiver keeps the sender's K: M5 opens and M6 is sealed with it.
        QCOMPARE(QString::fromStdString(crypto::to_hex(localSession(s)->homeKitSessionKey)),
                 m4["secrets"].toObject()["K"].toString());
        const QJsonObject m6 = m5(peer, s.publicKeyHex());
        QVERIFY(m6["m6"].toObject()["signature_ok"].toBool());
        QVERIFY(s.trusts(m6["controller_pk"].toString()));
    }

    void pinStartThenM1ReusesThePin()
    {
        PairingServer s;
        QSignalSpy shown(s.server.get(), &AirPlayServer::pinDisplayRequested);
        LinePeer peer;
        QVERIFY(startNodePeer(peer, s.port()));
        const QJsonObject started = peer.call({{"op", "post"}, {"path", "/pair-pin-start"}, {"body_hex", "ffff"}});
        QCOMPARE(started["status"].toInt(), 200);
        QCOMPARE(started["headers"].toObject()["Content-Length"].toString(), QString("0"));
        QCOMPARE(shown.count(), 1);
        const QString pin = shown.at(0).at(0).toString();
        QVERIFY(s.server->hasPendingPin());

        m1(peer);
        QCOMPARE(shown.count(), 1); // no second prompt
        QVERIFY(m3(peer, pin)["m2_ok"].toBool());

        // Another /pair-pin-start replaces the PIN and shows the new one.
        peer.call({{"op", "post"}, {"path", "/pair-pin-start"}});
        QCOMPARE(shown.count(), 2);
    }

    void pinFromRandomValue_data()
    {
        QTest::addColumn<quint32>("r");
        QTest::addColumn<QString>("pin");
        QTest::newRow("zero") << 0u << "0000";
        QTest::newRow("largest") << 0xFFFFFFFFu << "9999";
        QTest::newRow("below 1000") << 429496u << "0000"; // (r * 10000) >> 32 = 0.99...
        QTest::newRow("leading zeros") << 42949673u << "0100";
        QTest::newRow("middle") << 0x80000000u << "5000";
    }

    void pinFromRandomValue()
    {
        QFETCH(quint32, r);
        QFETCH(QString, pin);
        QCOMPARE(AirPlayServer::pinFromRandom(r), pin);
    }

    void wrongPinThenRightPin()
    {
        PairingServer s;
        LinePeer peer;
        QVERIFY(startNodePeer(peer, s.port()));
        m1(peer);
        const QString pin = s.lastPin;
        LogCapture capture;
        QSignalSpy refused(s.server.get(), &AirPlayServer::pairingRefused);
        const QJsonObject wrong = m3(peer, wrongPin(pin));
        QCOMPARE(wrong["status"].toInt(), 200);
        QCOMPARE(wrong["body_hex"].toString(), kAuthErrorAfterM3);
        QVERIFY(!wrong["m2_ok"].toBool());
        QCOMPARE(s.server->pinFailureCount(), 1);
        QCOMPARE(refused.count(), 1);
        QVERIFY(capture.contains("[AirPlay] HomeKit SRP M3: PROOF MISMATCH"));
        QVERIFY(capture.contains("[AirPlay] pair-setup: PIN verification FAILED (attempt 1 )"));

        // The exchange and the PIN stay: the right PIN still pairs, and the
        // count starts again.
        QVERIFY(m3(peer, pin)["m2_ok"].toBool());
        QCOMPARE(s.server->pinFailureCount(), 0);
        QCOMPARE(m5(peer, s.publicKeyHex())["status"].toInt(), 200);
        QCOMPARE(s.server->trustedControllerKeys().size(), size_t(1));
        QCOMPARE(refused.count(), 1);
    }

    void secondM1InvalidatesTheFirstChallenge()
    {
        PairingServer s;
        LinePeer peer;
        QVERIFY(startNodePeer(peer, s.port()));
        const QJsonObject first = m1(peer);
        const QJsonObject second = m1(peer);
        QVERIFY(first["items"].toObject()["2"] != second["items"].toObject()["2"]);
        QVERIFY(first["items"].toObject()["3"] != second["items"].toObject()["3"]);
        // The right PIN (drawn once, used by both), but on the first challenge: refused.
        const QString pin = s.lastPin;
        QCOMPARE(m3(peer, pin, first["index"].toInt())["body_hex"].toString(), kAuthErrorAfterM3);
        // The current challenge works.
        QVERIFY(m3(peer, pin, second["index"].toInt())["m2_ok"].toBool());
    }

    void wrongPinLimitResetsThePairing()
    {
        PairingServer s;
        QSignalSpy shown(s.server.get(), &AirPlayServer::pinDisplayRequested);
        QSignalSpy reset(s.server.get(), &AirPlayServer::pairingResetNeeded);
        LinePeer peer;
        QVERIFY(startNodePeer(peer, s.port()));
        m1(peer);
        const QString pin = s.lastPin;

        for (int attempt = 1; attempt <= AirPlayServer::kMaxPinFailures; ++attempt) {
            QCOMPARE(m3(peer, wrongPin(pin))["body_hex"].toString(), kAuthErrorAfterM3);
            if (attempt < AirPlayServer::kMaxPinFailures) {
                QCOMPARE(s.server->pinFailureCount(), attempt);
                QCOMPARE(reset.count(), 0);
            }
        }
        // At the limit: count back to 0, PIN and exchange dropped, the
        // prompt hidden and the owner asked for a reset.
        QCOMPARE(s.server->pinFailureCount(), 0);
        QCOMPARE(reset.count(), 1);
        QCOMPARE(shown.last().at(0).toString(), QString());
        QVERIFY(!s.server->hasPendingPin());
        QVERIFY(!localSession(s)->homeKitSrp);

        // The old PIN does not work any more, even though it is right.
        LogCapture capture;
        QCOMPARE(m3(peer, pin, 0)["body_hex"].toString(), kAuthErrorAfterM3);
        QVERIFY(capture.contains("[AirPlay] HomeKit SRP M3: no active session"));
        // A new M1 shows a new PIN, with which pairing works.
        const int prompts = shown.count();
        m1(peer);
        QCOMPARE(shown.count(), prompts + 1);
        QVERIFY(m3(peer, s.lastPin)["m2_ok"].toBool());
    }

    void pinModeOnDropsPendingExchanges()
    {
        PairingServer s;
        LinePeer peer;
        QVERIFY(startNodePeer(peer, s.port()));
        m1(peer);
        QVERIFY(m3(peer, s.lastPin)["m2_ok"].toBool());
        s.server->setPinRequired(true);
        QVERIFY(!s.server->hasPendingPin());
        QCOMPARE(m5(peer, s.publicKeyHex())["body_hex"].toString(), kAuthErrorAfterM5);
        QVERIFY(s.server->trustedControllerKeys().empty());
    }

    void m5Variants_data()
    {
        QTest::addColumn<QString>("sign");
        QTest::addColumn<int>("keyLength");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("signed key") << "valid" << 32 << true;
        QTest::newRow("no signature") << "none" << 32 << true;
        QTest::newRow("signature over other data") << "bad" << 32 << false;
        QTest::newRow("31-byte key, unsigned") << "none" << 31 << false;
        QTest::newRow("33-byte key, signed") << "valid" << 33 << false;
    }

    void m5Variants()
    {
        QFETCH(QString, sign);
        QFETCH(int, keyLength);
        QFETCH(bool, accepted);
        PairingServer s;
        LinePeer peer;
        QVERIFY(startNodePeer(peer, s.port()));
        m1(peer);
        QVERIFY(m3(peer, s.lastPin)["m2_ok"].toBool());
        const QJsonObject r = m5(peer, s.publicKeyHex(), sign, keyLength);
        QCOMPARE(r["status"].toInt(), 200);
        if (accepted) {
            QVERIFY(r["m6"].toObject()["signature_ok"].toBool());
            QVERIFY(s.trusts(r["controller_pk"].toString()));
            QVERIFY(!localSession(s)->homeKitSrp);
        } else {
            QCOMPARE(r["body_hex"].toString(), kAuthErrorAfterM5);
            QVERIFY(s.server->trustedControllerKeys().empty());
            QVERIFY(s.server->controllerKeyForIdentifier("0E6C4A52-7F3B-4C1D-9A8E-3B5F2D1C0A99").empty());
            // A refused M5 leaves the exchange: a good M5 still completes.
            QVERIFY(localSession(s)->homeKitSrp);
            QVERIFY(s.trusts(m5(peer, s.publicKeyHex())["controller_pk"].toString()));
        }
    }

    void m5NeedsAVerifiedProof()
    {
        // Without an accepted M3 the encryption key would be known (no K) or
        // testable per PIN guess, bypassing the failure count.
        PairingServer s;
        LinePeer peer;
        QVERIFY(startNodePeer(peer, s.port()));
        m1(peer);
        QCOMPARE(m3(peer, wrongPin(s.lastPin))["body_hex"].toString(), kAuthErrorAfterM3);
        LogCapture capture;
        // The peer seals M5 with the key of its wrong-PIN attempt.
        QCOMPARE(m5(peer, s.publicKeyHex())["body_hex"].toString(), kAuthErrorAfterM5);
        QVERIFY(capture.contains("[AirPlay] HomeKit SRP M5: no verified proof"));
        // Correct M3 afterwards, then M5 works.
        QVERIFY(m3(peer, s.lastPin)["m2_ok"].toBool());
        QCOMPARE(m5(peer, s.publicKeyHex())["status"].toInt(), 200);
        QCOMPARE(s.server->trustedControllerKeys().size(), size_t(1));
    }

    void emptyDeviceIdSignsAsVelmarinth()
    {
        PairingServer s(QString {});
        LinePeer peer;
        QVERIFY(startNodePeer(peer, s.port()));
        m1(peer);
        QVERIFY(m3(peer, s.lastPin)["m2_ok"].toBool());
        const QJsonObject sub = m5(peer, s.publicKeyHex())["m6"].toObject();
        QCOMPARE(sub["identifier"].toString(), QString("Velmarinth"));
        QVERIFY(sub["signature_ok"].toBool());
    }

    void sendersPairIndependently()
    {
        // Two senders (127.0.0.1 and 127.0.0.2) share the PIN but not the exchange.
        PairingServer s;
        LinePeer one, two;
        QVERIFY(startNodePeer(one, s.port()));
        QVERIFY(startNodePeer(two, s.port(), "127.0.0.2"));
        m1(one);
        m1(two);
        QVERIFY(m3(one, s.lastPin)["m2_ok"].toBool());
        QVERIFY(m3(two, s.lastPin)["m2_ok"].toBool());
        QVERIFY(s.trusts(m5(one, s.publicKeyHex())["controller_pk"].toString()));
        // The PIN is used up by the first pairing, but the second exchange was
        // verified with it before, so it still completes.
        QVERIFY(s.trusts(m5(two, s.publicKeyHex())["controller_pk"].toString()));
        QCOMPARE(s.server->trustedControllerKeys().size(), size_t(2));
    }

    void pairsWithTheStoredAndTheRotatedIdentity()
    {
        // The owner hands the identity of identity.key to the server; after a
        // PIN-mode rotation it hands over the rotated one, and senders then
        // pair with (and check signatures against) that.
        QTemporaryDir dir;
        ReceiverIdentity identity(dir.filePath("identity.key"), false, "02:00:00:00:00:01");
        AirPlayServer server;
        server.setIdentityKey(identity.identityKeyReference());
        server.setDeviceId(identity.deviceId());
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QString pin;
        connect(&server, &AirPlayServer::pinDisplayRequested, this, [&](const QString &p) { pin = p; });

        for (int round = 0; round < 2; ++round) {
            const QString published = infoPublicKey(server.serverPort());
            QCOMPARE(published, identity.publicKeyHex());
            LinePeer peer;
            QVERIFY(startNodePeer(peer, server.serverPort()));
            m1(peer);
            QVERIFY(m3(peer, pin)["m2_ok"].toBool());
            const QJsonObject sub = m5(peer, published)["m6"].toObject();
            QVERIFY(sub["signature_ok"].toBool());
            QCOMPARE(sub["identifier"].toString(), identity.deviceId());
            peer.stop();
            if (round == 1)
                break;

            QVERIFY(identity.setPinMode(true));
            server.setIdentityKey(identity.identityKeyReference());
            server.setDeviceId(identity.deviceId());
            server.setPinRequired(true);
            QCOMPARE(identity.deviceId(), QString("C6:2E:61:98:E2:F0"));
        }
    }

    void logHoldsNoSecrets()
    {
        PairingServer s;
        LinePeer peer;
        QVERIFY(startNodePeer(peer, s.port()));
        LogCapture capture;
        peer.call({{"op", "post"}, {"path", "/pair-pin-start"}});
        const QString pin = s.lastPin;
        m1(peer);
        const QJsonObject failed = m3(peer, wrongPin(pin));
        const QJsonObject good = m3(peer, pin);
        QVERIFY(good["m2_ok"].toBool());
        const QJsonObject done = m5(peer, s.publicKeyHex());
        QVERIFY(done["m6"].toObject()["signature_ok"].toBool());

        QStringList secrets;
        for (const QJsonObject &r : {failed, good, done})
            for (const char *key : {"K", "S", "x", "SK"})
                if (r["secrets"].toObject().contains(key))
                    secrets << r["secrets"].toObject()[key].toString();
        QVERIFY(secrets.size() >= 7);
        QVERIFY(capture.contains("[AirPlay] PIN generated"));
        QVERIFY(capture.contains("[AirPlay] HomeKit SRP pair-setup COMPLETE!"));
        const QStringList leaks = leakingLines(capture.lines(), pin, secrets);
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join('\n')));
        const QString pinHex = good["secrets"].toObject()["password_hex"].toString();
        for (const QString &line : capture.lines())
            QVERIFY2(!line.contains(pinHex), qPrintable(line));
    }
};

VELMARINTH_TEST_MAIN_CORE(TestPairSetup)
#include "tst_pair_setup.moc"
