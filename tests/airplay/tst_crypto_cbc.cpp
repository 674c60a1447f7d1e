// AES-128-CBC decryption (no padding, whole blocks) against NIST SP 800-38A
// F.2.2 and against Python's `cryptography` package.

#include "airplay/Crypto.h"

#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <stdexcept>

using namespace velmarinth::crypto;

namespace {

// Malformed digits are skipped and not reported, so a vector that decodes to the wrong length
// points to a typing error in it.
Bytes hex(const char *text)
{
    const QByteArray raw = QByteArray::fromHex(QByteArray(text));
    return Bytes(raw.begin(), raw.end());
}

QByteArray qhex(const Bytes &b) { return QByteArray::fromStdString(to_hex(b)); }

} // namespace

// Checks decryption only, from three sides: published vectors, random data that Python decrypts as
// well, and lengths that must be refused. Key and IV are passed on each call, and the tests keep
// no state between them.
class CryptoCbcTest : public QObject {
    Q_OBJECT
private slots:
    void sp80038aVectors();
    void inPlaceAndChainPerCall();
    void agreesWithPythonCryptography();
    void rejectsPartialBlocks_data();
    void rejectsPartialBlocks();
};

void CryptoCbcTest::sp80038aVectors()
{
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes ct = hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    const QByteArray pt("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    QCOMPARE(qhex(aes128_cbc_decrypt(key.data(), iv.data(), ct.data(), ct.size())), pt);
    // The first block alone decrypts the same way.
    QCOMPARE(qhex(aes128_cbc_decrypt(key.data(), iv.data(), ct.data(), 16)), pt.left(32));
    // Zero is a whole number of blocks, so it gives an empty result and no exception, unlike the
    // lengths in rejectsPartialBlocks().
    QVERIFY(aes128_cbc_decrypt(key.data(), iv.data(), ct.data(), 0).empty());
}

void CryptoCbcTest::inPlaceAndChainPerCall()
{
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
    Bytes buf = hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
    // Input and output are the same buffer. CBC needs each ciphertext block again to decrypt the
    // one after it, so the function has to keep that block before plaintext overwrites it.
    aes128_cbc_decrypt_into(key.data(), iv.data(), buf.data(), buf.size(), buf.data());
    QCOMPARE(qhex(buf), QByteArray("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"));
    // Each call restarts from the IV: the second block alone is not the
    // second plaintext block.
    const Bytes second = hex("5086cb9b507219ee95db113a917678b2");
    // The second plaintext block needs the first ciphertext block for its XOR. A separate call
    // uses the IV in that place, so a caller who splits a message must pass the previous
    // ciphertext block as the IV.
    QVERIFY(qhex(aes128_cbc_decrypt(key.data(), iv.data(), second.data(), 16))
            != QByteArray("ae2d8a571e03ac9c9eb76fac45af8e51"));
}

// Random bytes serve as ciphertext: without padding, any whole number of blocks decrypts to
// something, and both sides must agree on what.
void CryptoCbcTest::agreesWithPythonCryptography()
{
    QRandomGenerator rng(97);
    QJsonArray cases;
    std::vector<Bytes> keys, ivs, cts;
    for (int len : {16, 32, 48, 160, 1024, 4096}) {
        Bytes key(16), iv(16), ct = Bytes(size_t(len));
        // Iterates over pointers so that the draws land in the three buffers themselves and not in
        // copies of them.
        for (auto *v : {&key, &iv, &ct})
            for (auto &b : *v)
                b = uint8_t(rng.bounded(256));
        // The three vectors and the JSON array grow together, so index i means the same case in
        // each of them and in the script's answer.
        keys.push_back(key);
        ivs.push_back(iv);
        cts.push_back(ct);
        cases.append(QJsonObject{{"key", QString::fromStdString(to_hex(key))},
                                 {"iv", QString::fromStdString(to_hex(iv))},
                                 {"data", QString::fromStdString(to_hex(ct))}});
    }
    // The script reads the cases from standard input and prints one lowercase hex string per case,
    // in the same order.
    const QString script = QStringLiteral(
        "import json, sys\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "out = []\n"
        "for c in json.load(sys.stdin):\n"
        "    d = Cipher(algorithms.AES(bytes.fromhex(c['key'])), modes.CBC(bytes.fromhex(c['iv']))).decryptor()\n"
        "    out.append((d.update(bytes.fromhex(c['data'])) + d.finalize()).hex())\n"
        "print(json.dumps(out))\n");
    QByteArray output;
    QCOMPARE(velmarinth::test::runPython({QStringLiteral("-c"), script}, &output, 60000,
                                         QJsonDocument(cases).toJson()),
             0);
    const QJsonArray expected = QJsonDocument::fromJson(output).array();
    // Has to come before the loop, which runs over the answers: an empty reply would otherwise
    // check nothing and pass.
    QCOMPARE(expected.size(), cases.size());
    for (qsizetype i = 0; i < expected.size(); ++i)
        QCOMPARE(qhex(aes128_cbc_decrypt(keys[size_t(i)].data(), ivs[size_t(i)].data(), cts[size_t(i)].data(),
                                         cts[size_t(i)].size())),
                 expected[i].toString().toLatin1());
}

// One byte, one short of a block, one past a block and one past two blocks.
void CryptoCbcTest::rejectsPartialBlocks_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("1") << 1;
    QTest::newRow("15") << 15;
    QTest::newRow("17") << 17;
    QTest::newRow("33") << 33;
}

void CryptoCbcTest::rejectsPartialBlocks()
{
    QFETCH(int, length);
    const Bytes key(16, 1), iv(16, 2), data(size_t(length), 3);
    try {
        aes128_cbc_decrypt(key.data(), iv.data(), data.data(), data.size());
        QFAIL("no exception");
    } catch (const std::runtime_error &e) {
        // The text is compared in full, so it shows that the length check refused the data and not
        // a later OpenSSL step.
        QCOMPARE(QByteArray(e.what()), QByteArray("aes128_cbc_decrypt: length"));
    }
}

// The moc output for the class follows directly, since the class is defined in a .cpp and not in a
// header.
VELMARINTH_TEST_MAIN_CORE(CryptoCbcTest)
#include "tst_crypto_cbc.moc"
