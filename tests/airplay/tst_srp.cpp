// The two SRP-6a exchanges of pairing (HomeKitSRP: SHA-512, 3072-bit group;
// LegacySRP: SHA-1, 2048-bit group), checked against an independent Python
// implementation written from the protocol description, with fixtures where
// the minimal and padded forms of salt, A, B and S differ.

#include "PairingTestSupport.h"

#include "airplay/HomeKitSRP.h"
#include "airplay/LegacySRP.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <openssl/bn.h>

using namespace velmarinth;
using namespace velmarinth::test;
using crypto::Bytes;

namespace {

// QByteArray::fromHex skips characters that are not hex digits and does not fail, so a field
// absent from the reference, which reads as an empty string, becomes empty Bytes.
Bytes fromHex(const QString &text)
{
    const QByteArray b = QByteArray::fromHex(text.toLatin1());
    return Bytes(b.begin(), b.end());
}

// The comparisons below are made on this text, so leading zero bytes count: "00ab" and "ab" differ
// although they are the same number.
QString hexOf(const Bytes &b) { return QString::fromStdString(crypto::to_hex(b)); }

// Every value of one exchange as the reference computes it.
QJsonObject reference(const QString &group, const QString &user, const QString &password, const QString &salt,
                      const QString &b, const QString &a)
{
    const QJsonObject params {{"group", group}, {"user", user}, {"password", password},
                              {"salt_hex", salt}, {"b_hex", b}, {"a_hex", a}};
    QByteArray out;
    const int rc = runPython({TestEnv::sourceDir() + "/tests/airplay/srp_reference.py", "exchange"}, &out, 60000,
                             QJsonDocument(params).toJson());
    // A failed run only warns here. Output that is not a JSON object comes back as an empty
    // object, which the data-driven tests catch with QVERIFY(!ref.isEmpty()).
    if (rc != 0)
        qWarning().noquote() << out;
    return QJsonDocument::fromJson(out).object();
}

// The caller owns the result and must release it with BN_free.
BIGNUM *bn(const char *hex)
{
    // Must start as null: BN_hex2bn then allocates the number itself, whereas a non-null pointer
    // would be taken as an existing BIGNUM to write into.
    BIGNUM *n = nullptr;
    BN_hex2bn(&n, hex);
    return n;
}

// Big-endian, filled with zero bytes on the left up to length. A number that does not fit makes
// BN_bn2binpad return -1, and the result is then empty.
Bytes padded(const BIGNUM *n, int length)
{
    Bytes out(size_t(length), 0);
    if (BN_bn2binpad(n, out.data(), length) != length)
        return {};
    return out;
}

const char *kSalt0 = "00112233445566778899aabbccddeeff"; // leading zero byte
// Starts with a non-zero byte, so its minimal and full forms are the same 16 bytes. The salt above
// shrinks to 15 bytes when written minimally.
const char *kSaltPlain = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
// The private values of the receiver (b) and the sender (a), 32 bytes each. Fixing both makes an
// exchange repeatable, so the reference and the class under test must reach the same numbers.
const char *kPlainB = "b13f7fd6a6c76f4c2ad5e1c08b0d9a1f53c7e30d6a59a4b1ab6a3d1c2e4f5a6b";
const char *kPlainA = "9a3c7e2b5d1f4a6c8e0b2d4f6a8c0e1b3d5f7a9c1e3b5d7f9a1c3e5b7d9f1a3c";

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name. The exchange tests give the reference and the class the same salt and b,
// then play the sender with the reference's A and M1.
class TestSrp : public QObject {
    Q_OBJECT

private slots:
    void groupsAreTheRfcPrimes()
    {
        BIGNUM *homeKit = bn(HomeKitSRP::kGroupPrimeHex);
        BIGNUM *legacy = bn(LegacySRP::kGroupPrimeHex);
        // Passing null makes OpenSSL allocate the number, so it is freed below like the other two.
        BIGNUM *rfc3526 = BN_get_rfc3526_prime_3072(nullptr);
        QCOMPARE(BN_num_bits(homeKit), 3072);
        QCOMPARE(BN_num_bits(legacy), 2048);
        QCOMPARE(BN_cmp(homeKit, rfc3526), 0);
        BN_CTX *ctx = BN_CTX_new();
        // 1 means probably prime, 0 composite and -1 an error, so comparing with 1 refuses both
        // other outcomes. The legacy prime is checked for size and primality only, not against a
        // second copy.
        QCOMPARE(BN_check_prime(legacy, ctx, nullptr), 1);
        QCOMPARE(BN_check_prime(homeKit, ctx, nullptr), 1);
        BN_CTX_free(ctx);
        BN_free(homeKit);
        BN_free(legacy);
        BN_free(rfc3526);
    }

    void homeKitAgainstReference_data()
    {
        QTest::addColumn<QString>("salt");
        QTest::addColumn<QString>("b");
        QTest::addColumn<QString>("a");
        // Chooses how A is written on the wire. It does not reach the reference, so both forms
        // must lead to the same M1, M2 and K.
        QTest::addColumn<bool>("sendPaddedA");

        QTest::newRow("no leading zeros") << kSaltPlain << kPlainB << kPlainA << false;
        // Salt, B and S all start with a zero byte: the salt and B are sent
        // at full length, x hashes all 16 salt bytes, M1 hashes MIN(B) and
        // K hashes MIN(S).
        QTest::newRow("salt, B and S with leading zero")
            << kSalt0 << "c579bc9343dfe99a98e7b67efe387937d56febcfad6b5f3edbe046f423633cd4"
            << "83df7000b46c793836c098893bcabe6d73a47971c5e53fcdd546c9fb9c4d2dce" << false;
        QTest::newRow("A with leading zero, sent minimal")
            << kSaltPlain << kPlainB << "ce5dfa0ab8d76a4536278b8e4a2f03806eb733e58adf02076882b7964287c48c" << false;
        // The same exchange as the row above. Only the encoding of A differs, so a receiver that
        // hashed A exactly as it arrived would fail one of the two rows.
        QTest::newRow("A with leading zero, sent padded")
            << kSaltPlain << kPlainB << "ce5dfa0ab8d76a4536278b8e4a2f03806eb733e58adf02076882b7964287c48c" << true;
    }

    void homeKitAgainstReference()
    {
        QFETCH(QString, salt);
        QFETCH(QString, b);
        QFETCH(QString, a);
        QFETCH(bool, sendPaddedA);
        const QJsonObject ref = reference("homekit", "Pair-Setup", "4821", salt, b, a);
        QVERIFY(!ref.isEmpty());

        // This constructor takes the salt and b from the caller; the two-argument form used
        // further down draws them at random.
        HomeKitSRP srp("Pair-Setup", "4821", fromHex(salt), fromHex(b));
        const SrpChallenge challenge = srp.get_challenge();
        QCOMPARE(challenge.salt.size(), size_t(16));
        // 3072 bits are 384 bytes. The row whose B starts with a zero byte passes only if that
        // byte is sent too.
        QCOMPARE(challenge.B.size(), size_t(384));
        QCOMPARE(hexOf(challenge.salt), salt);
        QCOMPARE(hexOf(challenge.B), ref["B"].toString());

        const Bytes A = fromHex(ref[sendPaddedA ? "A_pad" : "A"].toString());
        const Bytes M2 = srp.verify(A, fromHex(ref["M1"].toString()));
        // verify returns the receiver's own proof on success and an empty value on refusal, so
        // this one comparison covers acceptance and the content of M2.
        QCOMPARE(hexOf(M2), ref["M2"].toString());
        QCOMPARE(M2.size(), size_t(64));
        QVERIFY(srp.proof_verified());
        QCOMPARE(hexOf(srp.session_key()), ref["K"].toString());
        // Only the length of the derived key is checked here; its value is not compared with the
        // reference.
        QCOMPARE(srp.encryption_key().size(), size_t(32));
    }

    void legacyAgainstReference_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("salt");
        QTest::addColumn<QString>("b");
        QTest::addColumn<QString>("a");

        QTest::newRow("no leading zeros") << "Pair-Setup" << kSaltPlain << kPlainB << kPlainA;
        // The salt is sent without its zero byte (15 bytes) and hashed that
        // way; B is sent minimal; K and M1 use MIN(S).
        QTest::newRow("salt, B and S with leading zero")
            << "Pair-Setup" << kSalt0 << "9d3577689af770ccf0b21c42c634398799dfd97886d33b4252181f7e53d8eb63"
            << "e2ad09ebce109334b2889b1d7c8bf46d5287d67a4dc01e23048bc286b0114d0d";
        QTest::newRow("A with leading zero")
            << "Pair-Setup" << kSaltPlain << kPlainB << "94cb155e00c2de1b35f5872cb098cd51324713a02ce99d2b501f2cfa94a73460";
        // In SRP-6a the user name is hashed into the password-derived x, so a receiver that
        // assumed "Pair-Setup" would compute another key and refuse this sender.
        QTest::newRow("sender's own username") << "ipad-of-kim" << kSaltPlain << kPlainB << kPlainA;
    }

    void legacyAgainstReference()
    {
        QFETCH(QString, user);
        QFETCH(QString, salt);
        QFETCH(QString, b);
        QFETCH(QString, a);
        const QJsonObject ref = reference("legacy", user, "0917", salt, b, a);
        QVERIFY(!ref.isEmpty());

        LegacySRP srp(user.toStdString(), "0917", fromHex(salt), fromHex(b));
        const SrpChallenge challenge = srp.get_challenge();
        // Two hex digits are one byte: "0011…" is expected as "11…", 15 bytes. Dropping a single
        // byte is enough because the next one, 0x11, is not zero.
        QCOMPARE(hexOf(challenge.salt), salt.startsWith("00") ? salt.mid(2) : salt);
        QCOMPARE(hexOf(challenge.B), ref["B"].toString());

        // The sender's side uses the minimal A, as the legacy reference gives it; there is no
        // padded row as for HomeKit.
        const Bytes M2 = srp.verify(fromHex(ref["A"].toString()), fromHex(ref["M1"].toString()));
        QCOMPARE(hexOf(M2), ref["M2"].toString());
        QCOMPARE(M2.size(), size_t(20));
        QCOMPARE(hexOf(srp.session_key()), ref["K"].toString());
        // Twice the 20 bytes of a SHA-1 digest, unlike M2, which is a single digest long.
        QCOMPARE(srp.session_key().size(), size_t(40));
    }

    void randomChallengesHaveFixedShapes()
    {
        // B is always sent at 384 bytes (also when it has leading zero bytes);
        // every exchange draws its own salt and private value.
        std::set<Bytes> salts, Bs;
        // About one B in 256 starts with a zero byte, so 40 draws meet one in roughly one run out
        // of seven. The fixed row above covers that case every time.
        for (int i = 0; i < 40; ++i) {
            HomeKitSRP srp("Pair-Setup", "1234");
            const SrpChallenge c = srp.get_challenge();
            QCOMPARE(c.salt.size(), size_t(16));
            QCOMPARE(c.B.size(), size_t(384));
            salts.insert(c.salt);
            Bs.insert(c.B);
            // Before verify has run there is neither a key nor a verified proof.
            QVERIFY(srp.session_key().empty());
            QVERIFY(!srp.proof_verified());
        }
        // A set drops duplicates, so 40 entries after 40 inserts mean that no value was repeated.
        QCOMPARE(salts.size(), size_t(40));
        QCOMPARE(Bs.size(), size_t(40));
        for (int i = 0; i < 20; ++i) {
            LegacySRP srp("Pair-Setup", "1234");
            const SrpChallenge c = srp.get_challenge();
            QVERIFY(c.salt.size() >= 1 && c.salt.size() <= 16);
            // Leading zeros are stripped but at least one byte stays, so a lone zero byte is the
            // only form allowed to start with zero.
            QVERIFY(c.salt.size() == 1 || c.salt[0] != 0);
            QVERIFY(c.B.size() <= 256 && c.B[0] != 0);
        }
    }

    // If A is a multiple of N, the shared secret S is 0 whatever the password, and a matching
    // proof could be made without the PIN. Such values must be refused before any key exists.
    void rejectedPublicValues_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("log");
        QTest::newRow("all-zero A") << "zero" << "A mod N == 0, rejecting";
        // No branch below handles this kind: A simply stays empty, and zero bytes read as the
        // number 0.
        QTest::newRow("empty A") << "empty" << "A mod N == 0, rejecting";
        QTest::newRow("A = N") << "N" << "A mod N == 0, rejecting";
        // 2N takes 385 bytes, the same as the "long" value, yet must be refused for its remainder.
        // The zero check therefore has to come before the one that limits the length.
        QTest::newRow("A = 2N") << "2N" << "A mod N == 0, rejecting";
        QTest::newRow("A longer than N") << "long" << "failed to convert A";
    }

    void rejectedPublicValues()
    {
        QFETCH(QString, kind);
        QFETCH(QString, log);
        // Every row runs against both classes, but the log text is compared for HomeKitSRP only.
        for (const bool legacy : {false, true}) {
            BIGNUM *N = bn(legacy ? LegacySRP::kGroupPrimeHex : HomeKitSRP::kGroupPrimeHex);
            const int length = legacy ? 256 : 384;
            Bytes A;
            if (kind == "zero")
                A.assign(size_t(length), 0);
            else if (kind == "N")
                A = padded(N, length);
            else if (kind == "2N") {
                // Doubles N in place. For the 3072-bit prime the result has 3073 bits, which is
                // why one more byte is needed below.
                BN_lshift1(N, N);
                A = padded(N, length + 1);
            } else if (kind == "long")
                A = Bytes(size_t(length + 1), 0x11);
            BN_free(N);

            LogCapture capture;
            // A proof of the proper digest length, so that the refusal comes from A and not from a
            // malformed M1.
            const Bytes M1(legacy ? 20 : 64, 0xAB);
            if (legacy) {
                LegacySRP srp("Pair-Setup", "1234");
                QVERIFY(srp.verify(A, M1).empty());
                QVERIFY(srp.session_key().empty());
            } else {
                HomeKitSRP srp("Pair-Setup", "1234");
                QVERIFY(srp.verify(A, M1).empty());
                QVERIFY(srp.session_key().empty());
                QVERIFY(capture.contains("[HomeKitSRP] verify: " + log));
            }
        }
    }

    void wrongProofThenRightProof()
    {
        const QJsonObject ref = reference("homekit", "Pair-Setup", "4821", kSaltPlain, kPlainB, kPlainA);
        // Same password, salt and b, so the same B. Only the first byte of a changes, from 9a to
        // 77, which gives another A, M1 and K for the one receiver object.
        const QJsonObject other = reference("homekit", "Pair-Setup", "4821", kSaltPlain, kPlainB,
                                            "77" + QString(kPlainA).mid(2));
        HomeKitSRP srp("Pair-Setup", "4821", fromHex(kSaltPlain), fromHex(kPlainB));

        // A wrong proof: refused, but K is that A's key (kept, not verified).
        Bytes badM1 = fromHex(ref["M1"].toString());
        // XOR with 1 always changes the byte, so the proof cannot come out right by chance.
        badM1[0] ^= 1;
        {
            LogCapture capture;
            QVERIFY(srp.verify(fromHex(ref["A"].toString()), badM1).empty());
            QVERIFY(capture.contains("[HomeKitSRP] PROOF MISMATCH"));
        }
        QCOMPARE(hexOf(srp.session_key()), ref["K"].toString());
        QVERIFY(!srp.proof_verified());
        // A shorter proof never matches.
        QVERIFY(srp.verify(fromHex(ref["A"].toString()), Bytes(badM1.begin(), badM1.begin() + 63)).empty());

        // The same exchange then accepts a right proof with another A.
        QCOMPARE(hexOf(srp.verify(fromHex(other["A"].toString()), fromHex(other["M1"].toString()))),
                 other["M2"].toString());
        // The key of the refused attempt has been replaced by the one belonging to the new A.
        QCOMPARE(hexOf(srp.session_key()), other["K"].toString());
        QVERIFY(srp.proof_verified());

        // Legacy keeps no key after a mismatch.
        const QJsonObject legacyRef = reference("legacy", "Pair-Setup", "4821", kSaltPlain, kPlainB, kPlainA);
        LegacySRP legacy("Pair-Setup", "4821", fromHex(kSaltPlain), fromHex(kPlainB));
        // A right proof comes first so that a key exists; the empty key at the end then shows that
        // the mismatch cleared it.
        QVERIFY(!legacy.verify(fromHex(legacyRef["A"].toString()), fromHex(legacyRef["M1"].toString())).empty());
        QVERIFY(!legacy.session_key().empty());
        Bytes legacyBad = fromHex(legacyRef["M1"].toString());
        // Changes one bit in the last of the 20 bytes, so a comparison that stopped early would
        // wrongly accept it.
        legacyBad[19] ^= 0x80;
        QVERIFY(legacy.verify(fromHex(legacyRef["A"].toString()), legacyBad).empty());
        QVERIFY(legacy.session_key().empty());
    }

    void secretsStayOutOfTheLog()
    {
        // The wrong attempt uses its own a: what the receiver expects for it
        // (the proof of a sender with the right PIN and that a) is never sent,
        // and would let a reader of the log test PINs offline.
        const QString otherA = "5b" + QString(kPlainA).mid(2);
        const QJsonObject right = reference("homekit", "Pair-Setup", "4821", kSaltPlain, kPlainB, kPlainA);
        const QJsonObject wrong = reference("homekit", "Pair-Setup", "4822", kSaltPlain, kPlainB, otherA);
        // The right PIN with the wrong attempt's a: these are the S, K and M1 the receiver works
        // out for itself when it checks that attempt.
        const QJsonObject expectedForWrong = reference("homekit", "Pair-Setup", "4821", kSaltPlain, kPlainB, otherA);
        const QJsonObject legacyRight = reference("legacy", "Pair-Setup", "4821", kSaltPlain, kPlainB, kPlainA);
        const QJsonObject legacyWrong = reference("legacy", "Pair-Setup", "4822", kSaltPlain, kPlainB, otherA);
        const QJsonObject legacyExpectedForWrong = reference("legacy", "Pair-Setup", "4821", kSaltPlain, kPlainB, otherA);

        LogCapture capture;
        {
            HomeKitSRP srp("Pair-Setup", "4821", fromHex(kSaltPlain), fromHex(kPlainB));
            // The refused attempt runs before the accepted one on the same object, so the lines of
            // both outcomes are in the capture that is scanned.
            QVERIFY(srp.verify(fromHex(wrong["A"].toString()), fromHex(wrong["M1"].toString())).empty());
            QVERIFY(!srp.verify(fromHex(right["A"].toString()), fromHex(right["M1"].toString())).empty());
            LegacySRP legacy("Pair-Setup", "4821", fromHex(kSaltPlain), fromHex(kPlainB));
            QVERIFY(legacy.verify(fromHex(legacyWrong["A"].toString()), fromHex(legacyWrong["M1"].toString())).empty());
            QVERIFY(!legacy.verify(fromHex(legacyRight["A"].toString()), fromHex(legacyRight["M1"].toString())).empty());
        }
        // Public values are there at debug level, so the scan looks at real lines.
        QVERIFY(capture.contains("[HomeKitSRP] DIAG B= " + right["B"].toString()));
        // A of the refused attempt is expected, since that is the exchange whose S, K and M1 must
        // not appear beside it.
        QVERIFY(capture.contains("[HomeKitSRP] DIAG A= " + wrong["A"].toString()));
        QVERIFY(capture.contains("[SRP] get_challenge") || capture.contains("[SRP] verify: user="));

        // Covers b, the password-derived x, and S and K of the accepted exchange, plus the values
        // expected for the refused one. The PIN is passed to leakingLines separately.
        const QStringList secrets {QString(kPlainB),
                                   right["x"].toString(), right["S"].toString(), right["K"].toString(),
                                   expectedForWrong["S"].toString(), expectedForWrong["K"].toString(),
                                   expectedForWrong["M1"].toString(),
                                   legacyRight["x"].toString(), legacyRight["S"].toString(), legacyRight["K"].toString(),
                                   legacyExpectedForWrong["K"].toString(), legacyExpectedForWrong["M1"].toString()};
        const QStringList leaks = leakingLines(capture.lines(), "4821", secrets);
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join('\n')));
        // '4', '8', '2' and '1' are 0x34, 0x38, 0x32 and 0x31, so a hex dump of the PIN would pass
        // a search for "4821" and needs this search of its own.
        for (const QString &line : capture.lines())
            QVERIFY2(!line.contains("34383231"), qPrintable(line)); // the password's bytes in hexadecimal
    }
};

// The class has Q_OBJECT but is defined in a .cpp file, so the moc output has to be included after
// it.
VELMARINTH_TEST_MAIN_CORE(TestSrp)
#include "tst_srp.moc"
