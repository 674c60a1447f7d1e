#pragma once
// The server side of one SRP-6a exchange of the TLV8 pair-setup: SHA-512,
// the 3072-bit group of RFC 5054 with generator 5, the username
// "Pair-Setup" and the PIN shown on screen as password.
//
// Construction draws the salt and the private value and computes B for M2;
// verify checks the sender's proof from M3 and answers the proof for M4;
// encryption_key gives the key of the M5/M6 sub-messages.
//
// Threads: one thread at a time (the control server's, the GUI thread).
// Each step is about 1.5 ms of 3072-bit arithmetic on a 2.6 GHz core
// (bench/airplay/bench_srp.cpp), so the handlers run it inline.
// The object owns its numbers and wipes the secret ones when destroyed. The
// password, x, b, S and K never reach the log; public values (salt, B, A, u,
// the sender's proof) are logged at debug level only.

#include "airplay/Crypto.h"
#include "airplay/SrpNumbers.h"

#include <string>

namespace velmarinth {

// What M2 carries.
struct SrpChallenge {
    crypto::Bytes salt;
    crypto::Bytes B;
};

class HomeKitSRP {
public:
    using Bytes = crypto::Bytes;

    static constexpr size_t kPadLength = 384; // the length of N
    static constexpr size_t kSaltLength = 16;
    // RFC 5054 appendix A, 3072 bits (the MODP prime of RFC 3526).
    static const char *const kGroupPrimeHex;
    static constexpr unsigned kGenerator = 5;

    // Throws std::runtime_error ("HomeKitSRP: ...") when OpenSSL fails.
    HomeKitSRP(std::string username, std::string password);
    // A reproducible exchange: the given salt (16 bytes) and private value
    // (big-endian, not zero) in place of random ones.
    HomeKitSRP(std::string username, std::string password, crypto::ByteView salt, crypto::ByteView b);
    ~HomeKitSRP();
    HomeKitSRP(const HomeKitSRP &) = delete;
    HomeKitSRP &operator=(const HomeKitSRP &) = delete;

    // The 16-byte salt and B padded to 384 bytes.
    SrpChallenge get_challenge() const;

    // M2 (64 bytes) when the sender's proof is right, empty otherwise. Each
    // call that gets past the checks of A and u recomputes K from that A.
    // The proof is accepted with A, B and S hashed in minimal form (leading
    // zero bytes dropped, K = H(MIN(S))) or padded to 384 bytes
    // (K = H(PAD(S))); K and M2 then follow the form that matched. After a
    // wrong proof K is the minimal-form key.
    Bytes verify(crypto::ByteView A, crypto::ByteView M1);

    // HKDF-SHA512 over K with the pair-setup encryption salt and info; 32 bytes.
    Bytes encryption_key() const;

    // K: empty until a verify got past the checks of A and u, then 64 bytes.
    // After a failed proof it holds the key of that attempt's A, which only
    // a sender that knows the PIN could compute; use it only when
    // proof_verified() says the latest proof was right.
    const Bytes &session_key() const { return m_K; }
    bool proof_verified() const { return m_verified; }

private:
    void initialise();

    std::string m_username;
    std::string m_password;
    Bytes m_salt;
    Bytes m_K;
    srp::BigNum m_N;
    srp::BigNum m_g;
    srp::BigNum m_v;
    srp::BigNum m_b;
    srp::BigNum m_B;
    srp::BigNum m_k;
    srp::BnContext m_context;
    bool m_verified = false; // the latest verify accepted the proof
};

} // namespace velmarinth
