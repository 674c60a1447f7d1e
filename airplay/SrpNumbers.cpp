/*
 * Wraps OpenSSL's big-number calls so that failures become exceptions and results have an owner,
 * then builds the SRP values B and S on them. The arithmetic borrows its inputs and the caller's
 * BN_CTX, returns a new number and reduces each step modulo N.
 */
#include "airplay/SrpNumbers.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace velmarinth::srp {

void check(int ok, const char *what)
{
    if (ok != 1)
        throw std::runtime_error(std::string(what) + ": " + crypto::openssl_error_text());
}

BigNum newNumber(const char *what)
{
    BigNum n(BN_new());
    // OpenSSL reports this failure as a null pointer, so check gets a plain 0 in order to throw.
    if (!n)
        check(0, what);
    return n;
}

BigNum numberFromHex(const char *hex, const char *what)
{
    BIGNUM *raw = nullptr;
    // Success is the number of digits read, not 1, so the result cannot go to check itself. A null
    // raw makes OpenSSL allocate the number.
    if (BN_hex2bn(&raw, hex) == 0)
        check(0, what);
    return BigNum(raw);
}

BigNum numberFromBytes(ByteView bytes, const char *what)
{
    // BN_bin2bn takes an int length, which the cast below would otherwise cut.
    if (bytes.size() > size_t(std::numeric_limits<int>::max()))
        throw std::runtime_error(std::string(what) + ": value too long");
    BigNum n(BN_bin2bn(bytes.data(), int(bytes.size()), nullptr));
    if (!n)
        check(0, what);
    return n;
}

BigNum numberFromWord(BN_ULONG word, const char *what)
{
    BigNum n = newNumber(what);
    check(BN_set_word(n.get(), word), what);
    return n;
}

// Zero gives 0 here, although minBytes encodes it as one byte.
size_t minLength(const BIGNUM *x) { return size_t(BN_num_bytes(x)); }

Bytes minBytes(const BIGNUM *x)
{
    const int n = BN_num_bytes(x);
    if (n == 0)
        return Bytes {0};
    Bytes out(size_t(n), 0);
    BN_bn2bin(x, out.data());
    return out;
}

Bytes padBytes(const BIGNUM *x, size_t length)
{
    Bytes out(length, 0);
    // The number 5 padded to 4 bytes is 00 00 00 05; one that does not fit returns -1.
    if (BN_bn2binpad(x, out.data(), int(length)) != int(length))
        throw std::runtime_error("srp: number longer than " + std::to_string(length) + " bytes");
    return out;
}

// Has to run before the number serves as an exponent: publicValueB and premasterSecretS do not set
// the flag on b themselves.
void markSecret(BIGNUM *x) { BN_set_flags(x, BN_FLG_CONSTTIME); }

bool sameBytes(ByteView a, ByteView b)
{
    // CRYPTO_memcmp reads a.size() bytes from both sides, so the lengths are compared first.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hexPrefix(ByteView bytes, size_t n)
{
    std::string text = crypto::to_hex(bytes.data(), std::min(n, bytes.size()));
    if (bytes.size() > n)
        text += "...";
    return text;
}

BigNum publicValueB(const BIGNUM *k, const BIGNUM *v, const BIGNUM *g, const BIGNUM *b, const BIGNUM *N,
                    BN_CTX *ctx, const char *what)
{
    const std::string name(what);
    BigNum kv = newNumber((name + ": kv").c_str());
    BigNum gb = newNumber((name + ": g^b").c_str());
    BigNum B = newNumber((name + ": B").c_str());
    // With N = 23, g = 5, k = 3, v = 4 and b = 6: kv = 12, g^b = 8, B = 20.
    check(BN_mod_mul(kv.get(), k, v, N, ctx), (name + ": k*v").c_str());
    check(BN_mod_exp(gb.get(), g, b, N, ctx), (name + ": g^b").c_str());
    check(BN_mod_add(B.get(), kv.get(), gb.get(), N, ctx), (name + ": B").c_str());
    return B;
}

BigNum premasterSecretS(const BIGNUM *A, const BIGNUM *v, const BIGNUM *u, const BIGNUM *b, const BIGNUM *N,
                        BN_CTX *ctx, const char *what)
{
    const std::string name(what);
    BigNum vu = newNumber((name + ": v^u").c_str());
    BigNum base = newNumber((name + ": A*v^u").c_str());
    BigNum S = newNumber((name + ": S").c_str());
    // With N = 23, v = 4, u = 3, A = 10 and b = 6: v^u = 18, the base is 19, S = 2. An A that is a
    // multiple of N gives zero whatever the other values are.
    check(BN_mod_exp(vu.get(), v, u, N, ctx), (name + ": v^u").c_str());
    check(BN_mod_mul(base.get(), A, vu.get(), N, ctx), (name + ": A*v^u").c_str());
    check(BN_mod_exp(S.get(), base.get(), b, N, ctx), (name + ": S").c_str());
    return S;
}

} // namespace velmarinth::srp
