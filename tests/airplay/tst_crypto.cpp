// Crypto wrappers against published test vectors (RFC 8032, RFC 7748,
// RFC 8439, NIST SP 800-38A) and against Python's `cryptography` package.

#include "airplay/AesCtrContinuous.h"
#include "airplay/Crypto.h"

#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <openssl/err.h>

#include <cstring>
#include <optional>

using namespace velmarinth::crypto;

namespace {

// Decodes hex text into bytes, two digits to a byte, so "0d00" gives 0x0d and 0x00.
// QByteArray::fromHex skips characters that are not hex digits and reports no error, so a mistyped
// vector shows up only as a failed comparison later.
Bytes hex(const char *text)
{
    const QByteArray raw = QByteArray::fromHex(QByteArray(text));
    return Bytes(raw.begin(), raw.end());
}

// The result is lowercase hex, and the comparisons are exact, so expected digests, keys and
// signatures have to be typed in lowercase too.
QByteArray qhex(const Bytes &b) { return QByteArray::fromStdString(to_hex(b)); }

// Takes one draw from the generator per byte, each in the range 0 to 255. With a fixed seed the
// data is the same on each run, but it depends on the order of calls: a new call placed before
// existing ones changes the bytes they get. For n = 0 nothing is drawn and the result is empty.
Bytes randomBytes(QRandomGenerator &rng, size_t n)
{
    Bytes out(n);
    for (auto &b : out)
        b = uint8_t(rng.bounded(256));
    return out;
}

// Goes straight to OpenSSL because the RFC vectors need a given private key, while x25519_generate
// makes a fresh one each time. OpenSSL returns null if it refuses the bytes, so the caller checks
// the pointer before using it.
PKeyPtr x25519FromPrivate(const Bytes &priv)
{
    return PKeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
}

// Copies the characters without the terminating NUL. With the NUL included, a label such as
// "Control-Salt" would be 13 bytes instead of 12 and give a different HKDF result. Because strlen
// stops at the first NUL, this suits text only, not binary data.
Bytes bytesOfCopy(const char *text) { return Bytes(text, text + strlen(text)); }

// A null pointer gives a null QString, which QJsonValue would still store as a string and not as a
// JSON null. Callers with an optional value therefore test it themselves and write QJsonValue()
// when it is absent.
QString hexOrNull(const Bytes *b) { return b ? QString::fromStdString(to_hex(*b)) : QString(); }

} // namespace

// QTest runs the slots in declaration order, and a slot with a matching _data slot runs once for
// each row of that table. The tests build their own keys and buffers, so the state they share is
// OpenSSL's per-thread error queue. Several of them require that queue to be empty, so an entry
// left behind by one call can make a later test fail.
class CryptoTest : public QObject {
    Q_OBJECT
private slots:
    void digests_data();
    void digests();
    void multiPartDigestSkipsEmptyParts();

    void ed25519Rfc8032_data();
    void ed25519Rfc8032();
    void ed25519GeneratedKeyRoundTrip();
    void x25519Rfc7748();
    void x25519GeneratedPairAgrees();

    void chachaRfc8439();
    void chachaRejects_data();
    void chachaRejects();
    void chachaEmptyPlaintextIsTagOnly();

    void aesCtrSp80038a();
    void aesGcmRoundTripAndRejects();
    void agreesWithPythonCryptography();

    void aesCtrContinuousFixedSplits_data();
    void aesCtrContinuousFixedSplits();
    void aesCtrContinuousRandomSplits();
    void aesCtrContinuousCounterCarry();

    void hexAndErrorText();
    void failingCallThrowsWithStepAndOpenSslText();
};

// The name in the first column picks the branch in digests(). The expected digests are hex, so
// they hold 128 digits for SHA-512, 64 for SHA-256 and 40 for SHA-1.
void CryptoTest::digests_data()
{
    QTest::addColumn<QString>("algorithm");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("digest");
    QTest::newRow("sha512 abc") << "sha512" << QByteArray("abc")
                                << QByteArray("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    QTest::newRow("sha512 empty") << "sha512" << QByteArray()
                                  << QByteArray("cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                                                "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
    QTest::newRow("sha256 abc") << "sha256" << QByteArray("abc")
                                << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    QTest::newRow("sha1 abc") << "sha1" << QByteArray("abc") << QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d");
}

void CryptoTest::digests()
{
    QFETCH(QString, algorithm);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, digest);
    // The hash functions take a byte pointer with an explicit length, so the input needs no
    // terminator and may hold NUL bytes.
    const auto *p = reinterpret_cast<const uint8_t *>(input.constData());
    Bytes out;
    // Any name other than "sha512" or "sha256" ends up in the SHA-1 branch. A row for a further
    // algorithm needs its own branch here, or it would be compared with a SHA-1 digest.
    if (algorithm == "sha512")
        out = sha512(p, size_t(input.size()));
    else if (algorithm == "sha256")
        out = sha256(p, size_t(input.size()));
    else
        out = sha1(p, size_t(input.size()));
    QCOMPARE(qhex(out), digest);
}

// Hashing parts one after another has to equal hashing their concatenation: 0102, nothing, then
// 030405 must match 0102030405. An empty part in the middle must neither end the input early nor
// add anything to it.
void CryptoTest::multiPartDigestSkipsEmptyParts()
{
    const Bytes a = hex("0102"), empty, b = hex("030405");
    const Bytes whole = hex("0102030405");
    QCOMPARE(sha512({ByteView(a), ByteView(empty), ByteView(b)}), sha512(whole));
    // The same parts again through the span overload. The vector holds views and not copies of the
    // bytes, so a, empty and b have to outlive it.
    const std::vector<ByteView> parts {a, empty, b};
    QCOMPARE(sha512(std::span<const ByteView>(parts)), sha512(whole));
    QCOMPARE(sha256({ByteView(a), ByteView(b)}), sha256(whole));
    QCOMPARE(sha1({ByteView(a), ByteView(b)}), sha1(whole));
    // No parts at all is the boundary case and must give the digest of zero bytes of input.
    QCOMPARE(sha512({}), sha512(nullptr, 0));
}

// The columns are hex, the message included: "72" stands for the single byte 0x72 and not for two
// characters. Seeds and public keys are 32 bytes. Signatures are 64 bytes, written as two adjacent
// literals that the compiler joins into one.
void CryptoTest::ed25519Rfc8032_data()
{
    QTest::addColumn<QByteArray>("seed");
    QTest::addColumn<QByteArray>("publicKey");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("signature");
    QTest::newRow("test 1") << QByteArray("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
                            << QByteArray("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
                            << QByteArray("")
                            << QByteArray("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                                          "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    QTest::newRow("test 2") << QByteArray("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb")
                            << QByteArray("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c")
                            << QByteArray("72")
                            << QByteArray("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                                          "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    QTest::newRow("test 3") << QByteArray("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7")
                            << QByteArray("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025")
                            << QByteArray("af82")
                            << QByteArray("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
                                          "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a");
}

// Follows one key through its whole life: seed to key pair, key pair to public key and signature,
// then verification with a key rebuilt from the public bytes alone, as a peer would do it. The
// refusals after that change one thing at a time, so a failure points to its cause.
void CryptoTest::ed25519Rfc8032()
{
    QFETCH(QByteArray, seed);
    QFETCH(QByteArray, publicKey);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, signature);
    const Bytes seedBytes = hex(seed.constData());
    const Bytes msg = hex(message.constData());

    PKeyPtr key = ed25519_key_from_seed(seedBytes.data());
    QVERIFY(key);
    QCOMPARE(qhex(ed25519_get_public(key.get())), publicKey);
    // The raw private form of an Ed25519 key is its seed, so reading it back must return the 32
    // bytes the key was made from.
    QCOMPARE(ed25519_get_seed(key.get()), seedBytes);
    const Bytes sig = ed25519_sign(key.get(), msg);
    QCOMPARE(qhex(sig), signature);

    const Bytes pubBytes = hex(publicKey.constData());
    PKeyPtr pub = ed25519_public_from_bytes(pubBytes.data());
    QVERIFY(ed25519_verify(pub.get(), sig, msg));

    Bytes badSig = sig;
    // Byte 10 lies in the first 32 bytes of the signature, the R half, so the S half stays valid
    // and a single wrong bit in R has to be enough for a refusal.
    badSig[10] ^= 0x01;
    QVERIFY(!ed25519_verify(pub.get(), badSig, msg));
    Bytes otherMsg = msg;
    // Even a trailing zero byte changes the message: af82 becomes af8200, which the signature does
    // not cover.
    otherMsg.push_back(0x00);
    QVERIFY(!ed25519_verify(pub.get(), sig, otherMsg));
    // One byte short of the 64 a signature needs. Wrong lengths are reported as a plain false, as
    // a wrong signature is.
    QVERIFY(!ed25519_verify(pub.get(), ByteView(sig.data(), 63), msg));
    // A missing key also gives false here, unlike x25519_get_public, which throws when it is
    // handed a null key.
    QVERIFY(!ed25519_verify(nullptr, sig, msg));
    QCOMPARE(ERR_peek_error(), 0ul); // a refused signature leaves no stale error behind
}

// Checks what fixed vectors cannot: that two generated keys differ, that a signature verifies
// under its own key and that the other key refuses it.
void CryptoTest::ed25519GeneratedKeyRoundTrip()
{
    PKeyPtr a = ed25519_generate();
    PKeyPtr b = ed25519_generate();
    QVERIFY(a && b);
    QCOMPARE(ed25519_get_seed(a.get()).size(), kEd25519KeySize);
    QVERIFY(ed25519_get_public(a.get()) != ed25519_get_public(b.get()));
    const Bytes msg = hex("00112233445566778899");
    const Bytes sig = ed25519_sign(a.get(), msg);
    QCOMPARE(sig.size(), kEd25519SignatureSize);
    // A full key pair contains the public half, so it can verify directly without being reduced to
    // a public-only key first.
    QVERIFY(ed25519_verify(a.get(), sig, msg));
    QVERIFY(!ed25519_verify(b.get(), sig, msg));
    // A key rebuilt from its seed signs identically (Ed25519 is deterministic).
    PKeyPtr again = ed25519_key_from_seed(ed25519_get_seed(a.get()).data());
    QCOMPARE(ed25519_sign(again.get(), msg), sig);
}

// Derives the secret from both sides, Alice's private key with Bob's public one and the reverse,
// and both must give the value in the RFC. The peer keys are rebuilt from raw public bytes, so the
// path that accepts a received key is tested as well.
void CryptoTest::x25519Rfc7748()
{
    PKeyPtr alice = x25519FromPrivate(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    PKeyPtr bob = x25519FromPrivate(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    QVERIFY(alice && bob);
    const Bytes alicePub = x25519_get_public(alice.get());
    const Bytes bobPub = x25519_get_public(bob.get());
    QCOMPARE(qhex(alicePub), QByteArray("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    QCOMPARE(qhex(bobPub), QByteArray("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));

    PKeyPtr bobPublicOnly = x25519_public_from_bytes(bobPub.data());
    PKeyPtr alicePublicOnly = x25519_public_from_bytes(alicePub.data());
    const QByteArray shared("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    QCOMPARE(qhex(x25519_derive(alice.get(), bobPublicOnly.get())), shared);
    QCOMPARE(qhex(x25519_derive(bob.get(), alicePublicOnly.get())), shared);
}

void CryptoTest::x25519GeneratedPairAgrees()
{
    PKeyPtr a = x25519_generate();
    PKeyPtr b = x25519_generate();
    const Bytes pa = x25519_get_public(a.get()), pb = x25519_get_public(b.get());
    QCOMPARE(pa.size(), kX25519KeySize);
    // The temporary key from x25519_public_from_bytes lives until the end of the full expression,
    // so the raw pointer from get() stays valid for the whole derive call. Storing that pointer in
    // a variable and using it in a later statement would leave it dangling.
    const Bytes ab = x25519_derive(a.get(), x25519_public_from_bytes(pb.data()).get());
    const Bytes ba = x25519_derive(b.get(), x25519_public_from_bytes(pa.data()).get());
    QCOMPARE(ab.size(), size_t(32));
    QCOMPARE(ab, ba);
}

// The sealed output is the ciphertext followed by the 16-byte tag. The text has 114 bytes, so 130
// come out, and the last literal of the expected value is the tag.
void CryptoTest::chachaRfc8439()
{
    const QByteArray text("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                          "future, sunscreen would be it.");
    const Bytes pt(text.begin(), text.end());
    Bytes key(32);
    // Fills the key with 0x80, 0x81 and so on up to 0x9f, the key of the RFC example.
    for (int i = 0; i < 32; ++i)
        key[size_t(i)] = uint8_t(0x80 + i);
    const Bytes nonce = hex("070000004041424344454647");
    const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");

    const Bytes sealed = chacha20_poly1305_encrypt(key.data(), nonce.data(), pt, aad);
    QCOMPARE(qhex(sealed),
             QByteArray("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
                        "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585"
                        "808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
                        "1ae10b594f09e26a7e902ecbd0600691"));
    QCOMPARE(chacha20_poly1305_decrypt(key.data(), nonce.data(), sealed, aad), pt);
}

// The second word of each row selects what chachaRejects() alters. Only "key" has no test of its
// own there and falls into the final else, so a new or misspelt word would flip a key bit instead
// of doing what its row name says.
void CryptoTest::chachaRejects_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("15 bytes") << "short";
    QTest::newRow("flipped tag bit") << "tag";
    QTest::newRow("flipped ciphertext bit") << "cipher";
    QTest::newRow("other aad") << "aad";
    QTest::newRow("no aad") << "noaad";
    QTest::newRow("other nonce") << "nonce";
    QTest::newRow("other key") << "key";
}

// Seals a message once with good parameters, alters a single item and expects the decryption to
// return nothing. The plaintext is 13 bytes, so the sealed message has 29: byte 0 belongs to the
// ciphertext and the last byte to the tag.
void CryptoTest::chachaRejects()
{
    QFETCH(QString, change);
    Bytes key(32, 0x11), nonce(12, 0x22);
    const Bytes pt = hex("48656c6c6f2c20776f726c6421"), aad = hex("0d00");
    Bytes sealed = chacha20_poly1305_encrypt(key.data(), nonce.data(), pt, aad);
    // The message is already sealed under the original AAD. Changes go to this copy, so only the
    // decrypting side sees them.
    Bytes useAad = aad;
    // Fifteen bytes cannot even hold the 16-byte tag, so this row tests the length check: working
    // out a ciphertext length of 15 - 16 with unsigned sizes would wrap to a huge value.
    if (change == "short")
        sealed.resize(15);
    else if (change == "tag")
        sealed.back() ^= 0x80;
    else if (change == "cipher")
        sealed[0] ^= 0x01;
    else if (change == "aad")
        useAad[0] ^= 0x01;
    else if (change == "noaad")
        useAad.clear();
    else if (change == "nonce")
        nonce[11] ^= 0x01;
    else
        key[0] ^= 0x01;
    QVERIFY(chacha20_poly1305_decrypt(key.data(), nonce.data(), sealed, useAad).empty());
    // A refused tag is an expected outcome and must not stay in the OpenSSL queue, where it would
    // be mistaken for the cause of some later failure.
    QCOMPARE(ERR_peek_error(), 0ul);

    // The same cases for AES-GCM where they apply (it takes no AAD).
    if (change == "aad" || change == "noaad")
        return;
    // AES-128-GCM takes a 16-byte key and is used here with a 16-byte IV, which is why the nonce
    // case below flips byte 15 and not byte 11.
    Bytes gkey(16, 0x33), iv(16, 0x44);
    Bytes gsealed = aes128_gcm_encrypt(gkey.data(), iv.data(), pt);
    if (change == "short")
        gsealed.resize(15);
    else if (change == "tag")
        gsealed.back() ^= 0x80;
    else if (change == "cipher")
        gsealed[0] ^= 0x01;
    else if (change == "nonce")
        iv[15] ^= 0x01;
    else
        gkey[0] ^= 0x01;
    QVERIFY(aes128_gcm_decrypt(gkey.data(), iv.data(), gsealed).empty());
}

// Without plaintext the sealed message is just the 16-byte tag, which still authenticates the key
// and the nonce.
void CryptoTest::chachaEmptyPlaintextIsTagOnly()
{
    const Bytes key(32, 0x05), nonce(12, 0x06);
    const Bytes sealed = chacha20_poly1305_encrypt(key.data(), nonce.data(), ByteView());
    QCOMPARE(sealed.size(), kAeadTagSize);
    // A valid tag over nothing still decrypts to "nothing", which callers read as failure.
    QVERIFY(chacha20_poly1305_decrypt(key.data(), nonce.data(), sealed).empty());
}

// CTR mode XORs the data with a keystream, so one function both encrypts and decrypts. The test
// runs it in each direction over four blocks and then feeds the same data through the streaming
// class.
void CryptoTest::aesCtrSp80038a()
{
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    // The first increment already carries into the next byte: the counter ends in feff for the
    // first block and in ff00 for the second.
    const Bytes iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const Bytes pt = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                         "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const Bytes ct = hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
                         "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
    QCOMPARE(aes128_ctr(key.data(), iv.data(), pt), ct);
    QCOMPARE(aes128_ctr(key.data(), iv.data(), ct), pt);
    // A length that is not a whole number of blocks keeps its length.
    QCOMPARE(aes128_ctr(key.data(), iv.data(), ByteView(pt.data(), 21)), Bytes(ct.begin(), ct.begin() + 21));
    QVERIFY(aes128_ctr(key.data(), iv.data(), ByteView()).empty());

    // The split at 7 falls inside the first block. The second call must begin with the 9 keystream
    // bytes left over from that block before it moves to the next counter, or byte 7 onwards would
    // come out wrong.
    AesCtrContinuous stream(key.data(), iv.data());
    Bytes buf = pt;
    stream.decrypt_packet(buf.data(), 7);
    stream.decrypt_packet(buf.data() + 7, buf.size() - 7);
    QCOMPARE(buf, ct);
}

// GCM does not pad, so the sealed size is the plaintext length plus the 16-byte tag: 33 bytes
// become 49.
void CryptoTest::aesGcmRoundTripAndRejects()
{
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes iv = hex("f0e0d0c0b0a090807060504030201000");
    // The lengths cover no data, less than a block, exactly one block, two blocks and a byte, and
    // a longer run that ends inside a block.
    for (size_t len : {size_t(0), size_t(1), size_t(16), size_t(33), size_t(1000)}) {
        Bytes pt(len);
        // The cast keeps the low 8 bits, so the pattern wraps: i = 37 gives 259, stored as 3.
        for (size_t i = 0; i < len; ++i)
            pt[i] = uint8_t(i * 7);
        const Bytes sealed = aes128_gcm_encrypt(key.data(), iv.data(), pt);
        QCOMPARE(sealed.size(), len + kAeadTagSize);
        const Bytes back = aes128_gcm_decrypt(key.data(), iv.data(), sealed);
        QCOMPARE(back, pt); // empty for len 0: callers treat that as failure
    }
}

// Collects the cases of three algorithms in one JSON array, hands them to a Python script in a
// single run and compares its answers with the results computed here. Answers are matched by
// position alone, so the checking loops must follow the order in which the cases were appended:
// HKDF, GCM, then ChaCha.
void CryptoTest::agreesWithPythonCryptography()
{
    // The fixed seed makes a failure repeatable. Values in a braced list are evaluated left to
    // right, so the draws for each case happen in a defined order too.
    QRandomGenerator rng(20240521);
    // An absent salt or info is kept apart from a present one: it travels as a JSON null to
    // Python, and as a null pointer with length 0 to the function tested here.
    struct HkdfCase {
        Bytes ikm;
        std::optional<Bytes> salt, info;
        size_t length;
    };
    // The output lengths matter as well. HKDF with SHA-512 produces 64 bytes per step, so 16 and
    // 32 use part of one step, 64 uses exactly one, and 100 needs a second step of which 36 bytes
    // are kept.
    std::vector<HkdfCase> hkdfCases {
        {randomBytes(rng, 32), bytesOfCopy("Pair-Verify-Encrypt-Salt"), bytesOfCopy("Pair-Verify-Encrypt-Info"), 32},
        {randomBytes(rng, 32), bytesOfCopy("Control-Salt"), bytesOfCopy("Control-Write-Encryption-Key"), 32},
        {randomBytes(rng, 64), std::nullopt, bytesOfCopy("info only"), 64},
        {randomBytes(rng, 20), randomBytes(rng, 80), std::nullopt, 100},
        {randomBytes(rng, 1), std::nullopt, std::nullopt, 16},
    };
    struct GcmCase {
        Bytes key, iv, data;
    };
    std::vector<GcmCase> gcmCases;
    for (size_t len : {size_t(0), size_t(5), size_t(16), size_t(31), size_t(300)})
        gcmCases.push_back({randomBytes(rng, 16), randomBytes(rng, 16), randomBytes(rng, len)});
    // An empty aad means there is none, and it is sent as a JSON null. The second case covers
    // this.
    struct ChaChaCase {
        Bytes key, nonce, data, aad;
    };
    std::vector<ChaChaCase> chachaCases {
        {randomBytes(rng, 32), randomBytes(rng, 12), randomBytes(rng, 1024), hex("0004")},
        {randomBytes(rng, 32), randomBytes(rng, 12), randomBytes(rng, 77), {}},
    };

    QJsonArray cases;
    for (const auto &c : hkdfCases)
        cases.append(QJsonObject {{"op", "hkdf"},
                                  {"ikm", hexOrNull(&c.ikm)},
                                  {"salt", c.salt ? QJsonValue(hexOrNull(&*c.salt)) : QJsonValue()},
                                  {"info", c.info ? QJsonValue(hexOrNull(&*c.info)) : QJsonValue()},
                                  {"length", int(c.length)}});
    for (const auto &c : gcmCases)
        cases.append(QJsonObject {{"op", "gcm_encrypt"},
                                  {"key", hexOrNull(&c.key)},
                                  {"iv", hexOrNull(&c.iv)},
                                  {"data", hexOrNull(&c.data)}});
    for (const auto &c : chachaCases)
        cases.append(QJsonObject {{"op", "chacha_encrypt"},
                                  {"key", hexOrNull(&c.key)},
                                  {"nonce", hexOrNull(&c.nonce)},
                                  {"data", hexOrNull(&c.data)},
                                  {"aad", c.aad.empty() ? QJsonValue() : QJsonValue(hexOrNull(&c.aad))}});

    QByteArray out;
    const int rc = velmarinth::test::runPython({velmarinth::test::TestEnv::sourceDir() + "/tests/airplay/crypto_peer.py"},
                                               &out, 60000, QJsonDocument(cases).toJson());
    // Shows what the script printed if it ended with an error, so the reason appears in the test
    // log.
    QVERIFY2(rc == 0, out.constData());
    const QJsonArray answers = QJsonDocument::fromJson(out).array();
    // Output that is not valid JSON parses to an empty array. Checking the count first reports
    // that as one clear failure and keeps the indexing below within range.
    QCOMPARE(answers.size(), cases.size());

    // One index runs through the three loops and is never reset, so each answer has to be consumed
    // exactly once.
    int i = 0;
    for (const auto &c : hkdfCases) {
        // Cases with a salt or info use the overload that takes pointers and lengths, with null
        // and 0 for the missing one. The last case has neither and goes through the overload that
        // takes views, so both are compared with Python.
        const Bytes ours = c.salt || c.info
            ? hkdf_sha512(c.ikm.data(), int(c.ikm.size()), c.salt ? c.salt->data() : nullptr,
                          c.salt ? c.salt->size() : 0, c.info ? c.info->data() : nullptr,
                          c.info ? c.info->size() : 0, c.length)
            : hkdf_sha512(c.ikm, {}, {}, c.length);
        QCOMPARE(ours.size(), c.length);
        QCOMPARE(QString::fromStdString(to_hex(ours)), answers[i++].toString());
    }
    for (const auto &c : gcmCases) {
        const Bytes ours = aes128_gcm_encrypt(c.key.data(), c.iv.data(), c.data);
        // The index stays put here because the same answer is needed again for the decryption
        // below, which then advances it.
        QCOMPARE(QString::fromStdString(to_hex(ours)), answers[i].toString());
        // And Python's output decrypts here.
        const Bytes theirs = hex(answers[i++].toString().toLatin1().constData());
        // An empty result is also how a refused message looks, so for empty data this comparison
        // could not tell success from failure.
        if (!c.data.empty())
            QCOMPARE(aes128_gcm_decrypt(c.key.data(), c.iv.data(), theirs), c.data);
    }
    for (const auto &c : chachaCases) {
        const Bytes ours = chacha20_poly1305_encrypt(c.key.data(), c.nonce.data(), c.data, c.aad);
        QCOMPARE(QString::fromStdString(to_hex(ours)), answers[i++].toString());
    }
}

// Each row is a list of packet sizes for one stream. The rows differ in where the packet borders
// fall relative to the 16-byte blocks, since that decides how many unused keystream bytes are
// carried over to the next packet.
void CryptoTest::aesCtrContinuousFixedSplits_data()
{
    QTest::addColumn<QList<int>>("packets");
    QTest::newRow("5,20,3,11,100") << QList<int> {5, 20, 3, 11, 100};
    QTest::newRow("20 then 3 uses carried bytes") << QList<int> {20, 3, 50};
    // The 20 bytes use one block and 4 bytes of the next, leaving 12. The 16-byte packet takes
    // those 12 and 4 from a new block, so again 12 are left, even though the packet itself was a
    // whole block long.
    QTest::newRow("20 then 16 carries 12 again") << QList<int> {20, 16, 30};
    // Empty packets at the start, in the middle and back to back must leave the keystream position
    // where it was.
    QTest::newRow("zero-length packets") << QList<int> {0, 7, 0, 0, 9, 0, 40};
    QTest::newRow("single bytes") << QList<int> {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    QTest::newRow("whole blocks") << QList<int> {16, 32, 48};
    // 4105 bytes are 256 whole blocks and 9 bytes more.
    QTest::newRow("one large") << QList<int> {4096 + 9};
}

// Decrypting packet by packet must give the same bytes as one aes128_ctr call over the joined
// input, whatever the split. The in-place and the copying methods are both held to that.
void CryptoTest::aesCtrContinuousFixedSplits()
{
    QFETCH(QList<int>, packets);
    QRandomGenerator rng(7);
    const Bytes key = randomBytes(rng, 16), iv = randomBytes(rng, 16);
    size_t total = 0;
    for (int n : packets)
        total += size_t(n);
    const Bytes input = randomBytes(rng, total);
    const Bytes expected = aes128_ctr(key.data(), iv.data(), input);

    // Two separate streams, because each call moves the keystream position. With one object
    // shared, the second method would decrypt each packet with the wrong part of the keystream.
    AesCtrContinuous inPlace(key.data(), iv.data());
    AesCtrContinuous copying(key.data(), iv.data());
    Bytes buffer = input;
    Bytes copied;
    size_t at = 0;
    for (int n : packets) {
        inPlace.decrypt_packet(buffer.data() + at, size_t(n));
        const Bytes part = copying.decrypt(input.data() + at, size_t(n));
        QCOMPARE(part.size(), size_t(n));
        copied.insert(copied.end(), part.begin(), part.end());
        at += size_t(n);
    }
    QCOMPARE(buffer, expected);
    QCOMPARE(copied, expected);
}

// Repeats the comparison with the one-shot call for 200 random keys and splits, to reach
// combinations the fixed rows do not list.
void CryptoTest::aesCtrContinuousRandomSplits()
{
    QRandomGenerator rng(424242);
    for (int round = 0; round < 200; ++round) {
        const Bytes key = randomBytes(rng, 16), iv = randomBytes(rng, 16);
        // bounded(5000) returns 0 to 4999, so the input has 1 to 5000 bytes and the loop below has
        // something to do in each round.
        const Bytes input = randomBytes(rng, 1 + rng.bounded(5000));
        const Bytes expected = aes128_ctr(key.data(), iv.data(), input);
        AesCtrContinuous stream(key.data(), iv.data());
        Bytes buffer = input;
        size_t at = 0;
        while (at < buffer.size()) {
            // Mostly short packets, now and then a long one, sometimes empty.
            const size_t want = rng.bounded(10) == 0 ? rng.bounded(2000) : rng.bounded(40);
            // Cuts the last packet to what is left of the buffer. A size of 0 makes no progress,
            // but the next pass draws a new size, so the loop still ends.
            const size_t n = std::min(want, buffer.size() - at);
            stream.decrypt_packet(buffer.data() + at, n);
            at += n;
        }
        // The round number is enough to find the failing case again, since the fixed seed repeats
        // the same rounds.
        QVERIFY2(buffer == expected, qPrintable(QString("round %1").arg(round)));
    }
}

void CryptoTest::aesCtrContinuousCounterCarry()
{
    // The counter block is one 128-bit big-endian number: the block after
    // ff..ff wraps to 00..00, and after 00..00ffffffffffffffff the carry runs
    // into the upper half.
    for (const char *ivHex : {"ffffffffffffffffffffffffffffffff", "0000000000000000ffffffffffffffff"}) {
        const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
        const Bytes iv = hex(ivHex);
        // A separate copy is counted up by hand, so the expected bytes do not depend on how the
        // streaming class increments its own counter.
        Bytes counter = iv;
        Bytes expected;
        for (int block = 0; block < 3; ++block) {
            // Keystream block = AES(counter), taken from one-shot CTR over zeros at that counter.
            const Bytes ks = aes128_ctr(key.data(), counter.data(), Bytes(16, 0));
            expected.insert(expected.end(), ks.begin(), ks.end());
            // Adds one to the big-endian number: the last byte is incremented, and the loop moves
            // left only while a byte wraps to 0. From ff..ff all 16 bytes wrap. From
            // 00..00ffffffffffffffff the low eight wrap, byte 7 becomes 01 and the loop stops
            // there.
            for (int i = 15; i >= 0 && ++counter[size_t(i)] == 0; --i) {
            }
        }
        AesCtrContinuous stream(key.data(), iv.data());
        // XOR with zeros leaves the keystream itself, so the buffer can be compared directly with
        // the blocks gathered above.
        Bytes zeros(48, 0);
        // Ten bytes first, then 38: the second call starts with 6 bytes left in block 0 and
        // crosses both counter steps.
        stream.decrypt_packet(zeros.data(), 10);
        stream.decrypt_packet(zeros.data() + 10, 38);
        QCOMPARE(zeros, expected);
    }
}

void CryptoTest::hexAndErrorText()
{
    QCOMPARE(to_hex(Bytes {}), std::string());
    QCOMPARE(to_hex(hex("00abff")), std::string("00abff"));
    // The fallback text appears only when the queue holds nothing, so whatever earlier tests may
    // have left there is removed first.
    ERR_clear_error();
    QCOMPARE(openssl_error_text(), std::string("unknown OpenSSL error"));
    const Bytes r1 = random_bytes(32), r2 = random_bytes(32);
    QCOMPARE(r1.size(), size_t(32));
    // Two 32-byte random values match by chance with a probability of 1 in 2^256, so equality
    // would mean the generator repeats itself.
    QVERIFY(r1 != r2);
}

void CryptoTest::failingCallThrowsWithStepAndOpenSslText()
{
    // A peer key of the wrong type cannot be used for X25519.
    PKeyPtr own = x25519_generate();
    PKeyPtr ed = ed25519_generate();
    try {
        x25519_derive(own.get(), ed.get());
        QFAIL("x25519_derive accepted an Ed25519 peer");
    } catch (const std::runtime_error &e) {
        const QString what = QString::fromUtf8(e.what());
        QVERIFY2(what.startsWith("x25519_derive: set_peer: "), qPrintable(what));
        // Something must follow the prefix, namely the reason from OpenSSL. Its wording is left
        // open because it can differ between OpenSSL versions.
        QVERIFY2(what.size() > int(strlen("x25519_derive: set_peer: ")), qPrintable(what));
    }
    // An all-zero (low-order) peer point gives no shared secret.
    const Bytes zero(32, 0);
    // Building a key from these bytes works, as X25519 public keys are accepted in raw form. The
    // refusal comes only when the secret is derived.
    PKeyPtr lowOrder = x25519_public_from_bytes(zero.data());
    try {
        x25519_derive(own.get(), lowOrder.get());
        QFAIL("x25519_derive accepted a low-order point");
    } catch (const std::runtime_error &e) {
        QVERIFY2(QString::fromUtf8(e.what()).startsWith("x25519_derive: "), e.what());
    }
    // Throwing must also have emptied the error queue. The next check depends on it: with a
    // leftover entry, the message for the null key would carry that old reason instead of the
    // fallback text.
    QCOMPARE(ERR_peek_error(), 0ul);
    try {
        x25519_get_public(nullptr);
        QFAIL("no key accepted");
    } catch (const std::runtime_error &e) {
        QCOMPARE(QString::fromUtf8(e.what()), QString("x25519_get_public: unknown OpenSSL error"));
    }
}

// The class with Q_OBJECT is defined in this .cpp, so the moc output has to be included here,
// after the class. Without it the meta-object code is missing and the program does not link.
VELMARINTH_TEST_MAIN_CORE(CryptoTest)
#include "tst_crypto.moc"
