#include "airplay/HomeKitSRP.h"

#include "airplay/SrpText_p.h"

#include <QDebug>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace velmarinth {

using crypto::ByteView;
using crypto::bytesOf;
using crypto::sha512;
using namespace srp;

const char *const HomeKitSRP::kGroupPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF";

HomeKitSRP::HomeKitSRP(std::string user, std::string pass)
    : m_username(std::move(user))
    , m_password(std::move(pass))
    , m_context(BN_CTX_new())
{
    if (!m_context)
        throw std::runtime_error("HomeKitSRP: BN_CTX_new failed");
    m_salt = crypto::random_bytes(kSaltLength);
    m_b = newNumber("HomeKitSRP: b");
    // 2^255 <= b < 2^256
    check(BN_rand(m_b.get(), 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY), "HomeKitSRP: BN_rand");
    initialise();
}

HomeKitSRP::HomeKitSRP(std::string user, std::string pass, ByteView fixedSalt, ByteView fixedB)
    : m_username(std::move(user))
    , m_password(std::move(pass))
    , m_salt(fixedSalt.begin(), fixedSalt.end())
    , m_context(BN_CTX_new())
{
    if (!m_context)
        throw std::runtime_error("HomeKitSRP: BN_CTX_new failed");
    m_b = numberFromBytes(fixedB, "HomeKitSRP: b");
    if (BN_is_zero(m_b.get()))
        throw std::runtime_error("HomeKitSRP: b must not be zero");
    initialise();
}

HomeKitSRP::~HomeKitSRP()
{
    OPENSSL_cleanse(m_password.data(), m_password.size());
    OPENSSL_cleanse(m_K.data(), m_K.size());
}

void HomeKitSRP::initialise()
{
    BN_CTX *ctx = m_context.get();
    markSecret(m_b.get());
    m_N = numberFromHex(kGroupPrimeHex, "HomeKitSRP: N");
    m_g = numberFromWord(kGenerator, "HomeKitSRP: g");

    // x = H(salt, H(username ":" password)); all 16 salt bytes, leading zeros included.
    Bytes inner = sha512({bytesOf(m_username), bytesOf(":"), bytesOf(m_password)});
    Bytes xHash = sha512({ByteView(m_salt), ByteView(inner)});
    BigNum x = numberFromBytes(xHash, "HomeKitSRP: x");
    markSecret(x.get());
    OPENSSL_cleanse(inner.data(), inner.size());
    OPENSSL_cleanse(xHash.data(), xHash.size());

    m_v = newNumber("HomeKitSRP: v");
    check(BN_mod_exp(m_v.get(), m_g.get(), x.get(), m_N.get(), ctx), "HomeKitSRP: v");

    const Bytes kHash = sha512({ByteView(padBytes(m_N.get(), kPadLength)), ByteView(padBytes(m_g.get(), kPadLength))});
    m_k = numberFromBytes(kHash, "HomeKitSRP: k");

    m_B = publicValueB(m_k.get(), m_v.get(), m_g.get(), m_b.get(), m_N.get(), ctx, "HomeKitSRP");

    const Bytes padB = padBytes(m_B.get(), kPadLength);
    qDebug().noquote() << "[HomeKitSRP] Initialized: salt=" << hex(m_salt) << "B=" << hexN(padB, 16);
    qDebug().noquote() << "[HomeKitSRP] DIAG username=" << QString::fromStdString(m_username);
    qDebug().noquote() << "[HomeKitSRP] DIAG salt=" << hex(m_salt);
    qDebug().noquote() << "[HomeKitSRP] DIAG k=" << hex(minBytes(m_k.get()));
    qDebug().noquote() << "[HomeKitSRP] DIAG B=" << hex(padB);
}

SrpChallenge HomeKitSRP::get_challenge() const { return {m_salt, padBytes(m_B.get(), kPadLength)}; }

HomeKitSRP::Bytes HomeKitSRP::verify(ByteView Abytes, ByteView M1)
{
    BN_CTX *ctx = m_context.get();
    m_verified = false;
    qInfo().noquote() << "[HomeKitSRP] verify: A_size=" << Abytes.size() << "M1_size=" << M1.size();

    BigNum A;
    try {
        A = numberFromBytes(Abytes, "HomeKitSRP: A");
    } catch (const std::exception &) {
    }
    if (!A) {
        qWarning().noquote() << "[HomeKitSRP] verify: failed to convert A";
        return {};
    }

    BigNum rem = newNumber("HomeKitSRP: A mod N");
    check(BN_nnmod(rem.get(), A.get(), m_N.get(), ctx), "HomeKitSRP: A mod N");
    if (BN_is_zero(rem.get())) {
        qWarning().noquote() << "[HomeKitSRP] verify: A mod N == 0, rejecting";
        return {};
    }
    // A must fit the padded form that u hashes.
    if (minLength(A.get()) > kPadLength) {
        qWarning().noquote() << "[HomeKitSRP] verify: failed to convert A";
        return {};
    }

    const Bytes uHash = sha512({ByteView(padBytes(A.get(), kPadLength)), ByteView(padBytes(m_B.get(), kPadLength))});
    BigNum u = numberFromBytes(uHash, "HomeKitSRP: u");
    if (BN_is_zero(u.get())) {
        qWarning().noquote() << "[HomeKitSRP] verify: u == 0, rejecting";
        return {};
    }

    const BigNum S = premasterSecretS(A.get(), m_v.get(), u.get(), m_b.get(), m_N.get(), ctx, "HomeKitSRP");

    // Senders hash A, B and S in one of two byte forms: minimal (leading zero
    // bytes dropped) or padded to the length of N, as fast-srp-hap and the
    // HomeKit-style senders built on it do. The forms differ only when one of
    // the three values starts with a zero byte (about 3 exchanges in 256), and
    // a sender with the right PIN must not be refused then. Both proofs are
    // always computed and compared, so the time taken does not tell which
    // form a sender uses.
    Bytes minS = minBytes(S.get());
    Bytes padS = padBytes(S.get(), kPadLength);
    OPENSSL_cleanse(m_K.data(), m_K.size());
    m_K = sha512(minS);
    Bytes paddedK = sha512(padS);
    OPENSSL_cleanse(minS.data(), minS.size());
    OPENSSL_cleanse(padS.data(), padS.size());

    // H( H(PAD(N)) xor H(MIN(g)), H(username), salt, A, B, K ) in either form
    Bytes hN = sha512(padBytes(m_N.get(), kPadLength));
    const Bytes hG = sha512(minBytes(m_g.get()));
    for (size_t i = 0; i < hN.size(); ++i)
        hN[i] ^= hG[i];
    const Bytes hU = sha512(bytesOf(m_username));
    const Bytes minA = minBytes(A.get());
    const Bytes minB = minBytes(m_B.get());
    const Bytes padA = padBytes(A.get(), kPadLength);
    const Bytes padB = padBytes(m_B.get(), kPadLength);
    Bytes expectedMin = sha512({ByteView(hN), ByteView(hU), ByteView(m_salt), ByteView(minA), ByteView(minB),
                                ByteView(m_K)});
    Bytes expectedPad = sha512({ByteView(hN), ByteView(hU), ByteView(m_salt), ByteView(padA), ByteView(padB),
                                ByteView(paddedK)});

    qDebug().noquote() << "[HomeKitSRP] M1_received=" << hexN(M1, 16);
    qDebug().noquote() << "[HomeKitSRP] DIAG A=" << hex(Abytes);
    qDebug().noquote() << "[HomeKitSRP] DIAG u=" << hex(minBytes(u.get()));
    qDebug().noquote() << "[HomeKitSRP] DIAG M1_received=" << hex(M1);

    // Both comparisons run whatever the first one gives; the minimal form wins
    // when the two coincide.
    const bool minimalMatches = sameBytes(M1, expectedMin);
    const bool paddedMatches = sameBytes(M1, expectedPad);
    OPENSSL_cleanse(expectedMin.data(), expectedMin.size());
    OPENSSL_cleanse(expectedPad.data(), expectedPad.size());

    if (!minimalMatches && !paddedMatches) {
        // K stays the minimal-form key of this A.
        OPENSSL_cleanse(paddedK.data(), paddedK.size());
        qWarning().noquote() << "[HomeKitSRP] PROOF MISMATCH — M1 does not match";
        return {};
    }
    if (!minimalMatches) {
        // The sender's K is the padded one: M5 and M6 are sealed with keys derived from it.
        m_K.swap(paddedK);
        qDebug().noquote() << "[HomeKitSRP] proof matched with A, B and S padded to" << kPadLength << "bytes";
    }
    OPENSSL_cleanse(paddedK.data(), paddedK.size());
    qInfo().noquote() << "[HomeKitSRP] *** PROOF VERIFIED *** M1 matches!";
    m_verified = true;
    // M2 = H(A, M1, K), with A in the form the sender's proof used.
    return sha512({ByteView(minimalMatches ? minA : padA), M1, ByteView(m_K)});
}

HomeKitSRP::Bytes HomeKitSRP::encryption_key() const
{
    return crypto::hkdf_sha512(m_K, bytesOf("Pair-Setup-Encrypt-Salt"), bytesOf("Pair-Setup-Encrypt-Info"), 32);
}

} // namespace velmarinth
