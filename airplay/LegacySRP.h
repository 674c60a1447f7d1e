#pragma once
// The server side of one SRP-6a exchange of the property-list PIN pairing
// ("/pair-setup-pin"): SHA-1, the 2048-bit group of RFC 5054 with
// generator 2, the PIN shown on screen as password. The SHA-1 member of the
// family whose SHA-512 member is HomeKitSRP; unlike it, the salt and B are
// sent in minimal form and K is the 40-byte interleaved SHA-1 of S.
//
// Threads: one thread at a time (the control server's, the GUI thread).
// The password, x, b, S and K never reach the log; public values are
// logged at debug level only.

#include "airplay/Crypto.h"
#include "airplay/HomeKitSRP.h" // SrpChallenge
#include "airplay/SrpNumbers.h"

#include <string>

namespace velmarinth {

class LegacySRP {
public:
    using Bytes = crypto::Bytes;

    static constexpr size_t kPadLength = 256; // the length of N
    // RFC 5054 appendix A, 2048 bits.
    static const char *const kGroupPrimeHex;
    static constexpr unsigned kGenerator = 2;

    // Throws std::runtime_error ("BN_CTX_new failed", "LegacySRP: ...") when OpenSSL fails.
    LegacySRP(std::string username, std::string password);
    // A reproducible exchange: the given salt and private value (big-endian,
    // not zero) in place of random ones. The salt is used in minimal form.
    LegacySRP(std::string username, std::string password, crypto::ByteView salt, crypto::ByteView b);
    ~LegacySRP();
    LegacySRP(const LegacySRP &) = delete;
    LegacySRP &operator=(const LegacySRP &) = delete;

    // The salt (16 bytes, fewer when its leading bytes are zero) and MIN(B).
    SrpChallenge get_challenge() const;

    // M2 (20 bytes) when the sender's proof is right, empty otherwise.
    Bytes verify(crypto::ByteView A, crypto::ByteView M1);

    // K (40 bytes) after a matching proof; empty otherwise.
    const Bytes &session_key() const { return m_K; }

private:
    void initialise();

    std::string m_username;
    std::string m_password;
    Bytes m_salt; // minimal form
    Bytes m_K;
    srp::BigNum m_N;
    srp::BigNum m_g;
    srp::BigNum m_v;
    srp::BigNum m_b;
    srp::BigNum m_B;
    srp::BigNum m_k;
    srp::BnContext m_context;
};

} // namespace velmarinth
