/*
 * Plays the sender in both pairing exchanges, so that a harness can get past them. pairController
 * runs the whole pair-setup through ServerHarness::dispatch, answering the challenge with
 * srpClientProof and signing with the fixed controller key. Pair-verify is split into steps that
 * share a VerifyState: verifyM1 resets it and builds the first message, verifyReadM2 fills it from
 * the reply, and verifySignature and verifyM3 then use it, so that order must be kept. Private
 * values come from fixed formulas or the caller's seed, which keeps the sender's side repeatable.
 */
#pragma once
// The sender's side of pairing and pair-verify, for harnesses that need a
// trusted controller or want to seal what the fuzzer chose: SRP-6a of the
// TLV8 pair-setup (SHA-512, the 3072-bit group, g = 5, values hashed in
// minimal form), the controller's fixed Ed25519 key, and the X25519 key
// agreement and sealed sub-messages of pair-verify.

#include "fuzz/airplay/ServerHarness.h"

#include "airplay/HomeKitSRP.h"
#include "airplay/SrpNumbers.h"
#include "airplay/Tlv8.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace velmarinth::fuzz {

using crypto::Bytes;
using crypto::ByteView;

inline constexpr const char *kControllerId = "fuzz-controller-0001";

// The controller's long-term Ed25519 key (fixed seed).
inline EVP_PKEY *controllerKey()
{
    // Built on first use and kept for the life of the process. Callers borrow the pointer and must
    // not free it.
    static const crypto::PKeyPtr key = [] {
        uint8_t seed[32];
        for (int i = 0; i < 32; ++i)
            seed[i] = uint8_t(0x31 + 3 * i);
        return crypto::ed25519_key_from_seed(seed);
    }();
    return key.get();
}

inline const Bytes &controllerPublicKey()
{
    static const Bytes key = crypto::ed25519_get_public(controllerKey());
    return key;
}

inline Bytes toBytes(const std::vector<uint8_t> &v) { return Bytes(v.begin(), v.end()); }

inline QByteArray tlv(const std::vector<Tlv8Item> &items) { return toQ(encodeTlv8(items)); }

// Builds a 12-byte nonce of four zero bytes followed by eight label characters, so "PS-Msg05"
// fills bytes 4 to 11. The label must have at least eight characters, because the copy does not
// look for its end.
inline std::array<uint8_t, 12> labelNonce(const char *label)
{
    std::array<uint8_t, 12> nonce {};
    std::memcpy(nonce.data() + 4, label, 8);
    return nonce;
}

// A sender's X25519 key from 32 fixed bytes.
inline crypto::PKeyPtr x25519FromPrivate(const uint8_t *bytes)
{
    return crypto::PKeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes, 32));
}

// The sender's public value, its proof and the session key. K is never sent; pairController
// derives the signing prefix and the sealing key from it.
struct SrpProof {
    Bytes A;
    Bytes M1;
    Bytes K;
};

// What a sender computes from M2 (salt, B) and the PIN.
inline SrpProof srpClientProof(const Bytes &salt, const Bytes &Bbytes, const std::string &pin)
{
    using namespace srp;
    srp::BnContext context(BN_CTX_new());
    BN_CTX *ctx = context.get();
    const size_t pad = HomeKitSRP::kPadLength;
    const BigNum N = numberFromHex(HomeKitSRP::kGroupPrimeHex, "N");
    const BigNum g = numberFromWord(HomeKitSRP::kGenerator, "g");
    const BigNum B = numberFromBytes(Bbytes, "B");
    // The sender's private exponent, the same on each call, so A is the same too. The bytes start
    // 0x77, 0x7a.
    uint8_t aBytes[32];
    for (int i = 0; i < 32; ++i)
        aBytes[i] = uint8_t(0x77 ^ (i * 13));
    const BigNum a = numberFromBytes(ByteView(aBytes, 32), "a");

    BigNum A = newNumber("A");
    check(BN_mod_exp(A.get(), g.get(), a.get(), N.get(), ctx), "A");
    // k and u hash their numbers padded to the group's length, while K and M1 below use the
    // shortest form. The generator is therefore one byte in hg but a full-length block here, and
    // mixing the two forms would change the proof.
    const Bytes k = crypto::sha512({ByteView(padBytes(N.get(), pad)), ByteView(padBytes(g.get(), pad))});
    const Bytes u = crypto::sha512({ByteView(padBytes(A.get(), pad)), ByteView(padBytes(B.get(), pad))});
    const std::string user = "Pair-Setup";
    const Bytes inner = crypto::sha512({crypto::bytesOf(user), crypto::bytesOf(":"), crypto::bytesOf(pin)});
    // The salt is hashed with the digest of "Pair-Setup:PIN", so x depends on both the PIN and
    // this exchange's salt.
    const Bytes xh = crypto::sha512({ByteView(salt), ByteView(inner)});
    const BigNum x = numberFromBytes(xh, "x");
    const BigNum kn = numberFromBytes(k, "k");
    const BigNum un = numberFromBytes(u, "u");

    // S = (B - k * g^x) ^ (a + u * x) mod N
    BigNum gx = newNumber("gx"), kgx = newNumber("kgx"), base = newNumber("base");
    BigNum ux = newNumber("ux"), exponent = newNumber("exp"), S = newNumber("S");
    check(BN_mod_exp(gx.get(), g.get(), x.get(), N.get(), ctx), "g^x");
    check(BN_mod_mul(kgx.get(), kn.get(), gx.get(), N.get(), ctx), "k*g^x");
    // BN_mod_sub brings a negative difference back into range: with N = 23, 3 - 5 becomes 21.
    check(BN_mod_sub(base.get(), B.get(), kgx.get(), N.get(), ctx), "B-kg^x");
    // A plain product, not one modulo N: this is part of an exponent, and reducing it by N would
    // change the power.
    check(BN_mul(ux.get(), un.get(), x.get(), ctx), "u*x");
    check(BN_add(exponent.get(), a.get(), ux.get()), "a+ux");
    check(BN_mod_exp(S.get(), base.get(), exponent.get(), N.get(), ctx), "S");

    SrpProof proof;
    proof.A = minBytes(A.get());
    proof.K = crypto::sha512(ByteView(minBytes(S.get())));
    const Bytes hn = crypto::sha512(ByteView(minBytes(N.get())));
    const Bytes hg = crypto::sha512(ByteView(minBytes(g.get())));
    // The first field of M1 is the hash of N XORed byte by byte with the hash of g.
    Bytes mixed(hn.size());
    for (size_t i = 0; i < hn.size(); ++i)
        mixed[i] = hn[i] ^ hg[i];
    const Bytes hu = crypto::sha512(crypto::bytesOf(user));
    // The order of the fields is part of the proof, and swapping two of them gives a different
    // hash.
    proof.M1 = crypto::sha512({ByteView(mixed), ByteView(hu), ByteView(salt), ByteView(proof.A),
                               ByteView(minBytes(B.get())), ByteView(proof.K)});
    return proof;
}

// The whole TLV8 pair-setup with the PIN the server shows: afterwards the
// controller's key is trusted and stored under kControllerId.
inline bool pairController(ServerHarness &harness)
{
    QString pin;
    AirPlayServer &server = harness.server();
    // Connected before the first request, since the PIN is picked up while that request is
    // handled. Empty strings are skipped so that a signal clearing the display does not erase it.
    const auto shown = QObject::connect(&server, &AirPlayServer::pinDisplayRequested,
                                        [&](const QString &p) { if (!p.isEmpty()) pin = p; });
    const AirPlayResponse m2 = harness.dispatch("POST", "/pair-setup", tlv({{Tlv8Type::State, {1}}}));
    // The slot writes to a local variable, so it must not outlive this call.
    QObject::disconnect(shown);
    const Tlv8Map challenge = decodeTlv8(m2.body);
    const std::vector<uint8_t> *salt = tlv8Find(challenge, Tlv8Type::Salt);
    const std::vector<uint8_t> *B = tlv8Find(challenge, Tlv8Type::PublicKey);
    // The proof needs salt, server key and PIN, so the exchange stops if one is absent.
    if (!salt || !B || pin.isEmpty())
        return false;
    const SrpProof proof = srpClientProof(toBytes(*salt), toBytes(*B), pin.toStdString());
    const AirPlayResponse m4 = harness.dispatch(
        "POST", "/pair-setup",
        tlv({{Tlv8Type::State, {3}}, {Tlv8Type::PublicKey, proof.A}, {Tlv8Type::Proof, proof.M1}}));
    // A reply without a Proof item is taken as a refusal.
    if (!tlv8Find(decodeTlv8(m4.body), Tlv8Type::Proof))
        return false;

    const std::string id = kControllerId;
    // The signature covers 32 derived bytes, the 20-character identifier and the 32-byte public
    // key, 84 bytes in this order.
    Bytes signedData = crypto::hkdf_sha512(proof.K, crypto::bytesOf("Pair-Setup-Controller-Sign-Salt"),
                                           crypto::bytesOf("Pair-Setup-Controller-Sign-Info"), 32);
    signedData.insert(signedData.end(), id.begin(), id.end());
    signedData.insert(signedData.end(), controllerPublicKey().begin(), controllerPublicKey().end());
    const Bytes sub = encodeTlv8({{Tlv8Type::Identifier, Bytes(id.begin(), id.end())},
                                  {Tlv8Type::PublicKey, controllerPublicKey()},
                                  {Tlv8Type::Signature, crypto::ed25519_sign(controllerKey(), signedData)}});
    // Other salt and info labels give a key independent of the signing prefix, though both start
    // from K.
    const Bytes key = crypto::hkdf_sha512(proof.K, crypto::bytesOf("Pair-Setup-Encrypt-Salt"),
                                          crypto::bytesOf("Pair-Setup-Encrypt-Info"), 32);
    const auto nonce = labelNonce("PS-Msg05");
    const Bytes sealed = crypto::chacha20_poly1305_encrypt(key.data(), nonce.data(), sub);
    harness.dispatch("POST", "/pair-setup", tlv({{Tlv8Type::State, {5}}, {Tlv8Type::EncryptedData, sealed}}));
    // The last reply is not examined; success is read from the server's list of trusted keys.
    return server.trustedControllerKeys().count(controllerPublicKey()) == 1;
}

// One pair-verify from the sender's side: its X25519 key, and what it
// learns from M2.
struct VerifyState {
    crypto::PKeyPtr ecdh;
    Bytes ownPublic;
    Bytes serverPublic;
    Bytes sessionKey;
    Bytes sharedSecret;
    // Separate from verifyReadM2's return value, which can be true while this stays false.
    bool m2Authentic = false;
};

inline QByteArray verifyM1(VerifyState &state, uint8_t keySeed)
{
    uint8_t priv[32];
    for (int i = 0; i < 32; ++i)
        priv[i] = uint8_t(keySeed + 7 * i);
    // Clears what an earlier exchange left, so old keys or an old m2Authentic cannot carry over.
    state = VerifyState {};
    state.ecdh = x25519FromPrivate(priv);
    state.ownPublic = crypto::x25519_get_public(state.ecdh.get());
    return tlv({{Tlv8Type::State, {1}}, {Tlv8Type::PublicKey, state.ownPublic}});
}

// Reads M2: derives the session key and checks the receiver's signature
// with the test identity. False when M2 is not a state-2 reply with a key.
inline bool verifyReadM2(VerifyState &state, const std::vector<uint8_t> &reply)
{
    const Tlv8Map m2 = decodeTlv8(reply);
    const std::vector<uint8_t> *serverKey = tlv8Find(m2, Tlv8Type::PublicKey);
    const std::vector<uint8_t> *sealed = tlv8Find(m2, Tlv8Type::EncryptedData);
    // The length is checked before the key is passed on as a bare pointer. An empty ecdh means
    // verifyM1 has not run on this state.
    if (!state.ecdh || !serverKey || serverKey->size() != 32 || !sealed)
        return false;
    state.serverPublic = toBytes(*serverKey);
    const crypto::PKeyPtr peer = crypto::x25519_public_from_bytes(serverKey->data());
    state.sharedSecret = crypto::x25519_derive(state.ecdh.get(), peer.get());
    state.sessionKey = crypto::hkdf_sha512(state.sharedSecret, crypto::bytesOf("Pair-Verify-Encrypt-Salt"),
                                           crypto::bytesOf("Pair-Verify-Encrypt-Info"), 32);
    const auto nonce = labelNonce("PV-Msg02");
    const Bytes sub = crypto::chacha20_poly1305_decrypt(state.sessionKey.data(), nonce.data(), toBytes(*sealed));
    const Tlv8Map inner = decodeTlv8(sub);
    const std::vector<uint8_t> *id = tlv8Find(inner, Tlv8Type::Identifier);
    const std::vector<uint8_t> *signature = tlv8Find(inner, Tlv8Type::Signature);
    if (id && signature) {
        // The receiver signs its own public key, its identifier, then the sender's key.
        // verifySignature mirrors this with the sender's key first.
        Bytes signedData = state.serverPublic;
        signedData.insert(signedData.end(), id->begin(), id->end());
        signedData.insert(signedData.end(), state.ownPublic.begin(), state.ownPublic.end());
        const crypto::PKeyPtr identity = crypto::ed25519_public_from_bytes(crypto::ed25519_get_public(testIdentityKey()).data());
        // Both the identifier and the signature must match the test identity.
        state.m2Authentic = std::string(id->begin(), id->end()) == kTestDeviceId
            && crypto::ed25519_verify(identity.get(), toBytes(*signature), signedData);
    }
    return true;
}

// M3 with the given sub-message sealed under the session key.
inline QByteArray verifyM3(const VerifyState &state, const Bytes &sub)
{
    // The sub-message is sealed as given, so a harness can pass well-formed items or arbitrary
    // bytes. The session key must already have been derived by verifyReadM2.
    const auto nonce = labelNonce("PV-Msg03");
    const Bytes sealed = crypto::chacha20_poly1305_encrypt(state.sessionKey.data(), nonce.data(), sub);
    return tlv({{Tlv8Type::State, {3}}, {Tlv8Type::EncryptedData, sealed}});
}

// The controller's signature over the exchange, for an identifier.
inline Bytes verifySignature(const VerifyState &state, const std::string &identifier, EVP_PKEY *key)
{
    // Identifier and key are parameters, so a harness can also sign for an unknown controller or
    // with a key that does not belong to the identifier.
    Bytes signedData = state.ownPublic;
    signedData.insert(signedData.end(), identifier.begin(), identifier.end());
    signedData.insert(signedData.end(), state.serverPublic.begin(), state.serverPublic.end());
    return crypto::ed25519_sign(key, signedData);
}

} // namespace velmarinth::fuzz
