/*
 * Runs the receiver's half of a PIN-based key agreement, one object per exchange. Both
 * constructors settle the salt and the private value and then call initialise, which derives the
 * verifier and the public value B. get_challenge hands out salt and B, and verify combines them
 * with the sender's A to check its proof and answer with one of its own. The same m_salt and m_B
 * feed the challenge and the later hashes, so they must not change in between. m_K is filled only
 * by a matching proof.
 */
#include "airplay/LegacySRP.h"

#include "airplay/SrpText_p.h"

#include <QDebug>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace velmarinth {

using crypto::ByteView;
using crypto::bytesOf;
using crypto::sha1;
using namespace srp;

const char *const LegacySRP::kGroupPrimeHex =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13D"
    "D52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481"
    "F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F5475"
    "9B65E372FCD68EF20FA7111F9E4AFF73";

namespace {

QString text(const std::string &s) { return QString::fromStdString(s); }

} // namespace

LegacySRP::LegacySRP(std::string user, std::string pass)
    : m_username(std::move(user))
    , m_password(std::move(pass))
    , m_context(BN_CTX_new())
{
    if (!m_context)
        throw std::runtime_error("BN_CTX_new failed");

    // generate_salt: a random 128-bit number, sent in minimal form.
    BigNum s = newNumber("LegacySRP: salt");
    // TOP_ANY leaves the top bits free to be zero, so a value below 2^120 gives a salt of at most
    // 15 bytes.
    check(BN_rand(s.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "LegacySRP: salt");
    m_salt = minBytes(s.get());
    qDebug().noquote() << "[SRP] generate_salt:" << m_salt.size() << "bytes," << hexN(m_salt, 8);

    // b: 32 random bytes, drawn again in the (theoretical) case of zero.
    do {
        Bytes raw = crypto::random_bytes(32);
        m_b = numberFromBytes(raw, "LegacySRP: b");
        OPENSSL_cleanse(raw.data(), raw.size());
    } while (BN_is_zero(m_b.get()));
    initialise();
}

LegacySRP::LegacySRP(std::string user, std::string pass, ByteView fixedSalt, ByteView fixedB)
    : m_username(std::move(user))
    , m_password(std::move(pass))
    , m_context(BN_CTX_new())
{
    if (!m_context)
        throw std::runtime_error("BN_CTX_new failed");
    // Goes through a number to drop leading zero bytes: 00 00 12 34 becomes 12 34, the form that
    // is sent and hashed.
    m_salt = minBytes(numberFromBytes(fixedSalt, "LegacySRP: salt").get());
    m_b = numberFromBytes(fixedB, "LegacySRP: b");
    if (BN_is_zero(m_b.get()))
        throw std::runtime_error("LegacySRP: b must not be zero");
    initialise();
}

LegacySRP::~LegacySRP()
{
    OPENSSL_cleanse(m_password.data(), m_password.size());
    OPENSSL_cleanse(m_K.data(), m_K.size());
}

// Needs m_context, m_salt and m_b to be set. The order follows the dependencies: x from salt and
// password, v = g^x mod N, then k, and B last because it uses both v and k.
void LegacySRP::initialise()
{
    BN_CTX *ctx = m_context.get();
    markSecret(m_b.get());
    m_N = numberFromHex(kGroupPrimeHex, "LegacySRP: N");
    m_g = numberFromWord(kGenerator, "LegacySRP: g");

    // compute_x: H(MIN(salt), H(username ":" password))
    Bytes inner = sha1({bytesOf(m_username), bytesOf(":"), bytesOf(m_password)});
    Bytes xHash = sha1({ByteView(m_salt), ByteView(inner)});
    BigNum x = numberFromBytes(xHash, "LegacySRP: x");
    markSecret(x.get());
    // Either hash would be enough to work out x again, so both go once x holds the value.
    OPENSSL_cleanse(inner.data(), inner.size());
    OPENSSL_cleanse(xHash.data(), xHash.size());
    qDebug().noquote() << QStringLiteral("[SRP] compute_x: salt_raw=%1B, salt_min=%1B").arg(m_salt.size());

    m_v = newNumber("LegacySRP: v");
    check(BN_mod_exp(m_v.get(), m_g.get(), x.get(), m_N.get(), ctx), "LegacySRP: v");

    // compute_k: H(PAD(N), PAD(g))
    const Bytes kHash = sha1({ByteView(padBytes(m_N.get(), kPadLength)), ByteView(padBytes(m_g.get(), kPadLength))});
    // The hash covers 512 bytes: N in 256, then g as 255 zero bytes and a 2.
    m_k = numberFromBytes(kHash, "LegacySRP: k");

    m_B = publicValueB(m_k.get(), m_v.get(), m_g.get(), m_b.get(), m_N.get(), ctx, "LegacySRP");

    qDebug().noquote() << "[SRP] Initialised: user=" << text(m_username) << "k=" << hexN(minBytes(m_k.get()), 6)
                       << "B=" << hexN(minBytes(m_B.get()), 8);
}

SrpChallenge LegacySRP::get_challenge() const
{
    SrpChallenge challenge {m_salt, minBytes(m_B.get())};
    qInfo().noquote() << QStringLiteral("[SRP] get_challenge: salt=%1B, B=%2B").arg(m_salt.size()).arg(challenge.B.size());
    return challenge;
}

// Rejections return empty bytes, while a failing OpenSSL step throws through check. Wiping m_K
// first means that no early return leaves the key of a previous attempt behind.
LegacySRP::Bytes LegacySRP::verify(ByteView Abytes, ByteView M1)
{
    BN_CTX *ctx = m_context.get();
    qInfo().noquote() << "[SRP] verify: user=" << text(m_username) << "A=" << Abytes.size() << "bytes"
                      << "M1=" << M1.size() << "bytes";
    OPENSSL_cleanse(m_K.data(), m_K.size());
    m_K.clear();

    BigNum A;
    try {
        // When the conversion throws, A stays null and the sender gets a plain rejection instead
        // of an exception reaching the caller.
        A = numberFromBytes(Abytes, "LegacySRP: A");
    } catch (const std::exception &) {
    }
    if (!A)
        return {};
    BigNum rem = newNumber("LegacySRP: A mod N");
    check(BN_nnmod(rem.get(), A.get(), m_N.get(), ctx), "LegacySRP: A mod N");
    // An A that is a multiple of N (0, N, 2N) would make S zero whatever the PIN is, so anyone
    // could compute K. An A longer than 256 bytes does not fit the padded form hashed for u.
    if (BN_is_zero(rem.get()) || minLength(A.get()) > kPadLength)
        return {};

    const Bytes minB = minBytes(m_B.get());
    // u hashes A and B padded to 256 bytes, while the proof below hashes their minimal forms;
    // mixing the two up breaks only the exchanges where a value starts with a zero byte.
    const Bytes uHash = sha1({ByteView(padBytes(A.get(), kPadLength)), ByteView(padBytes(m_B.get(), kPadLength))});
    BigNum u = numberFromBytes(uHash, "LegacySRP: u");
    qDebug().noquote() << "[SRP] salt=" << hex(m_salt);
    qDebug().noquote() << "[SRP] A=" << hexN(Abytes, 8);
    qDebug().noquote() << "[SRP] B=" << hexN(minB, 8) << "(" << minB.size() << "bytes)";
    qDebug().noquote() << "[SRP] u=" << hexN(minBytes(u.get()), 8);
    // With u = 0 the factor v^u is 1, and S would no longer depend on the PIN.
    if (BN_is_zero(u.get())) {
        qWarning().noquote() << "[SRP] u is zero — aborting";
        return {};
    }

    // SRP-6a gives the server S = (A * v^u)^b mod N, which equals the sender's value only if both
    // used the same password.
    const BigNum S = premasterSecretS(A.get(), m_v.get(), u.get(), m_b.get(), m_N.get(), ctx, "LegacySRP");

    // compute_session_key: SHA-1(MIN(S) 00000000) || SHA-1(MIN(S) 00000001)
    Bytes minS = minBytes(S.get());
    static const uint8_t kCounter0[4] = {0, 0, 0, 0};
    static const uint8_t kCounter1[4] = {0, 0, 0, 1};
    Bytes key = sha1({ByteView(minS), ByteView(kCounter0)});
    const Bytes second = sha1({ByteView(minS), ByteView(kCounter1)});
    // Two 20-byte digests, counter 0 first, make the 40 bytes of K.
    key.insert(key.end(), second.begin(), second.end());
    OPENSSL_cleanse(minS.data(), minS.size());

    // compute_m1: H( H(MIN(N)) xor H(MIN(g)), H(username), MIN(salt), MIN(A), MIN(B), K )
    Bytes hN = sha1(minBytes(m_N.get()));
    // For g this is the single byte 2, unlike the padded g in k. N starts with AC, so its minimal
    // form is the full 256 bytes anyway.
    const Bytes hG = sha1(minBytes(m_g.get()));
    for (size_t i = 0; i < hN.size(); ++i)
        hN[i] ^= hG[i];
    const Bytes hU = sha1(bytesOf(m_username));
    const Bytes minA = minBytes(A.get());
    const Bytes expected = sha1({ByteView(hN), ByteView(hU), ByteView(m_salt), ByteView(minA), ByteView(minB),
                                 ByteView(key)});
    qDebug().noquote() << "[SRP] M_received=" << hex(M1);

    if (!sameBytes(M1, expected)) {
        qWarning().noquote() << "[SRP] PROOF MISMATCH — M_computed != M_received";
        // The key stays local until the proof matches, so m_K remains empty here; HomeKitSRP keeps
        // its key in this case.
        OPENSSL_cleanse(key.data(), key.size());
        return {};
    }
    qInfo().noquote() << "[SRP] *** PROOF MATCHED! ***";
    // key is moved from and must not be read afterwards, which is why the answer hashes m_K.
    m_K = std::move(key);
    return sha1({ByteView(minA), M1, ByteView(m_K)});
}

} // namespace velmarinth
