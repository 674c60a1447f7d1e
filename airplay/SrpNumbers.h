#pragma once
// Big-number plumbing shared by the two SRP-6a exchanges (HomeKitSRP and
// LegacySRP): owned OpenSSL numbers that are wiped when freed, and the two
// byte encodings the protocol hashes (minimal and padded big-endian).
//
// Plain functions; any thread, on its own numbers.

#include "airplay/Crypto.h"

#include <openssl/bn.h>

#include <memory>

namespace velmarinth::srp {

using crypto::Bytes;
using crypto::ByteView;

struct BigNumDeleter {
    // Clearing free: the private values and the verifier must not linger in freed memory.
    void operator()(BIGNUM *n) const noexcept { BN_clear_free(n); }
};
using BigNum = std::unique_ptr<BIGNUM, BigNumDeleter>;

struct BnContextDeleter {
    void operator()(BN_CTX *c) const noexcept { BN_CTX_free(c); }
};
using BnContext = std::unique_ptr<BN_CTX, BnContextDeleter>;

// Every function below throws std::runtime_error ("<what>: <OpenSSL error>")
// when OpenSSL fails, which in practice means it ran out of memory.
BigNum newNumber(const char *what);
BigNum numberFromHex(const char *hex, const char *what);
BigNum numberFromBytes(ByteView bytes, const char *what);
BigNum numberFromWord(BN_ULONG word, const char *what);

// x as unsigned big-endian bytes without leading zeros; zero is one 0x00 byte.
Bytes minBytes(const BIGNUM *x);
// x left-padded with zeros to length bytes. Throws when x is longer.
Bytes padBytes(const BIGNUM *x, size_t length);
// The byte length of x in minimal form.
size_t minLength(const BIGNUM *x);

// Marks a secret exponent, so that modular exponentiation with it runs in
// constant time.
void markSecret(BIGNUM *x);

// The receiver's side of SRP-6a's arithmetic, modulo N. `what` names the
// exchange in errors ("HomeKitSRP", "LegacySRP").
// B = (k*v + g^b) mod N
BigNum publicValueB(const BIGNUM *k, const BIGNUM *v, const BIGNUM *g, const BIGNUM *b, const BIGNUM *N,
                    BN_CTX *ctx, const char *what);
// S = (A * v^u mod N)^b mod N
BigNum premasterSecretS(const BIGNUM *A, const BIGNUM *v, const BIGNUM *u, const BIGNUM *b, const BIGNUM *N,
                        BN_CTX *ctx, const char *what);

// Throws "<what>: <OpenSSL error>" when ok is not 1.
void check(int ok, const char *what);

// Equal length and equal bytes, compared in constant time.
bool sameBytes(ByteView a, ByteView b);

// A short hexadecimal prefix for logs: the first n bytes, then "..." when
// the value is longer.
std::string hexPrefix(ByteView bytes, size_t n);

} // namespace velmarinth::srp
