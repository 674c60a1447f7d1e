// Pairing: the PIN shown on screen, POST /pair-setup (the transient key
// exchange and the six-message SRP flavour) and the property-list PIN
// pairing POST /pair-setup-pin. Completed pairings add the controller's
// Ed25519 key to the trusted set that pair-verify consults in PIN mode.
//
// The PIN and every secret derived from it (SRP values, session and
// encryption keys) stay out of the log.

#include "airplay/AirPlayServer.h"
#include "airplay/PairingMessages.h"

#include "airplay/BinaryPlist.h"
#include "airplay/HomeKitSRP.h"
#include "airplay/LegacySRP.h"
#include "airplay/StdText_p.h"

#include <QDebug>
#include <QRandomGenerator>

#include <openssl/crypto.h>

#include <array>
#include <cstring>

namespace velmarinth {

namespace {

using crypto::Bytes;
using crypto::ByteView;
using crypto::bytesOf;
using pairing::tlvError;
using pairing::Wiped;
using pairing::tlvReply;

// SRP mixes the user name into the proof, so both sides must use the same one. The property-list
// pairing falls back to it when the sender gives no "user".
constexpr const char *kSrpUsername = "Pair-Setup";
// The receiver's pairing identifier when no device id is set.
constexpr const char *kFallbackPairingId = "Velmarinth";

// The salt and info labels separate the values drawn from one session key: the controller's and
// the receiver's signatures each start from their own 32 bytes.
Bytes hkdf32(const Bytes &key, const char *salt, const char *info)
{
    return crypto::hkdf_sha512(key, bytesOf(salt), bytesOf(info), 32);
}

} // namespace

// Maps the whole 32-bit range onto 0 to 9999 by taking the upper half of r * 10000. An r of 0
// gives 0, 2147483648 gives 5000 and 4294967295 gives 9999. The product must be 64 bits wide, or
// its upper half would be lost.
QString AirPlayServer::pinFromRandom(quint32 r)
{
    const quint32 n = quint32((quint64(r) * 10000u) >> 32);
    // Padding keeps the PIN at four digits: 7 becomes "0007". The same text is shown and fed to
    // SRP, so the zeros are part of the secret.
    return QStringLiteral("%1").arg(n, 4, 10, QLatin1Char('0'));
}

QString AirPlayServer::drawPin()
{
    // The PIN guards pairing: drawn from the operating system's CSPRNG.
    return pinFromRandom(QRandomGenerator::system()->generate());
}

// An empty result means the identifier is unknown, so a caller has to test for it. A controller
// paired through /pair-setup-pin is not entered under an identifier by that pairing.
crypto::Bytes AirPlayServer::controllerKeyForIdentifier(const std::string &identifier) const
{
    const auto it = m_controllerKeysById.find(identifier);
    return it == m_controllerKeysById.end() ? crypto::Bytes() : it->second;
}

// Ends the unfinished exchanges of every session, not just the one that failed, since they may
// rest on a PIN that is being withdrawn. Wiping the session keys also shuts out a sender that had
// passed the proof but not yet sent its key. Controllers already trusted stay trusted.
void AirPlayServer::dropPendingPairings()
{
    for (auto &[address, entry] : m_sessions) {
        ClientSession &s = *entry.session;
        s.legacySrp.reset();
        pairing::wipe(s.legacySessionKey);
        s.homeKitSrp.reset();
        pairing::wipe(s.homeKitSessionKey);
    }
}

// The count is shared by both pairing routes and all senders, so changing route or connection
// gives no fresh attempts. Returns true only when this failure reached the limit and reset
// everything.
bool AirPlayServer::countPinFailure(const char *route)
{
    ++m_srpFailureCount;
    qWarning().noquote() << QStringLiteral("[AirPlay] %1: PIN verification FAILED").arg(QLatin1String(route))
                         << "(attempt" << m_srpFailureCount << ")";
    emit pairingRefused();
    if (m_srpFailureCount < kMaxPinFailures)
        return false;
    qWarning().noquote() << "[AirPlay] Too many SRP failures — resetting";
    // These steps belong together. The zeroed count gives the next PIN its full number of
    // attempts, the cleared PIN makes the next M1 draw a new one, and dropping the pending
    // exchanges stops proofs against the old PIN.
    m_srpFailureCount = 0;
    m_currentPin.clear();
    dropPendingPairings();
    emit pinDisplayRequested(QString());
    emit pairingResetNeeded();
    return true;
}

// ---- POST /pair-pin-start ------------------------------------------------------

AirPlayResponse AirPlayServer::handlePairPinStart(const AirPlayRequest &)
{
    // Draws a new PIN on every call, replacing one still in force, whereas handlePairSetupM1 keeps
    // it. Exchanges already begun are left alone; only those started afterwards take the new PIN.
    m_currentPin = drawPin();
    qInfo().noquote() << "[AirPlay] PIN generated";
    emit pinDisplayRequested(m_currentPin);
    AirPlayResponse response;
    response.headers.insert_or_assign("Content-Length", std::string("0"));
    return response;
}

// ---- POST /pair-setup ------------------------------------------------------------

AirPlayResponse AirPlayServer::handlePairSetup(const AirPlayRequest &request, QTcpSocket *connection)
{
    if (request.body.empty())
        return AirPlayResponse(400, "Bad Request");
    const std::shared_ptr<ClientSession> session = sessionForSocket(connection);
    if (!session)
        return AirPlayResponse(503, "Service Unavailable");

    // Length alone picks the flavour: exactly 32 bytes are a raw Ed25519 key, anything else is
    // read as TLV8. This branch merely swaps public keys. It does not add to m_trustedControllers,
    // so it earns the sender nothing in PIN mode.
    if (request.body.size() == crypto::kEd25519KeySize) {
        if (m_identityPublicKey.size() != crypto::kEd25519KeySize) {
            qCritical().noquote() << "[AirPlay] Transient pair-setup: the receiver has no identity key";
            return AirPlayResponse(500, "Internal Server Error");
        }
        session->clientPublicKey = request.body;
        qInfo().noquote() << "[AirPlay] Transient pair-setup: client pk="
                          << q(crypto::to_hex(request.body.data(), 8)) + "...";
        AirPlayResponse response;
        response.setBinaryBody(m_identityPublicKey);
        qInfo().noquote() << "[AirPlay] Transient pair-setup complete";
        return response;
    }

    const Tlv8Map message = decodeTlv8(request.body);
    for (const auto &[type, value] : message)
        qInfo().noquote() << "[AirPlay] SRP pair-setup TLV type=" << type << "len=" << value.size();
    const Bytes *stateItem = tlv8Find(message, Tlv8Type::State);
    // A missing or empty state item becomes 0, which falls to the default case and gets a reply
    // without a TLV8 body.
    const int state = stateItem && !stateItem->empty() ? (*stateItem)[0] : 0;
    qInfo().noquote() << "[AirPlay] SRP pair-setup state:" << state;
    // The switch does not enforce the order of messages; the handlers do. M3 needs the exchange
    // that M1 created, and M5 needs the proof that M3 accepted.
    switch (state) {
    case 1:
        return handlePairSetupM1(*session);
    case 3:
        return handlePairSetupM3(*session, message);
    case 5:
        return handlePairSetupM5(*session, message);
    default:
        qWarning().noquote() << "[AirPlay] Unknown pair-setup state:" << state;
        return AirPlayResponse();
    }
}

AirPlayResponse AirPlayServer::handlePairSetupM1(ClientSession &session)
{
    // A PIN already in force is reused, so a repeated M1, or one that follows /pair-pin-start,
    // does not change the digits while the user is typing them.
    if (m_currentPin.isEmpty()) {
        m_currentPin = drawPin();
        qInfo().noquote() << "[AirPlay] HomeKit SRP: generated PIN";
        emit pinDisplayRequested(m_currentPin);
    }
    qInfo().noquote() << "[AirPlay] HomeKit SRP M1: creating session";
    // Each M1 replaces the session's exchange, so a proof must answer the latest challenge. The
    // failure count is left as it is: starting over does not buy more attempts. A session key from
    // an earlier exchange can still be present, which is why M5 also asks the new exchange whether
    // its proof was verified.
    session.homeKitSrp = std::make_shared<HomeKitSRP>(kSrpUsername, m_currentPin.toStdString());
    const SrpChallenge challenge = session.homeKitSrp->get_challenge();
    qInfo().noquote() << "[AirPlay] HomeKit SRP M2: salt=" << challenge.salt.size() << "B=" << challenge.B.size()
                      << "bytes";
    return tlvReply({{Tlv8Type::State, {2}}, {Tlv8Type::Salt, challenge.salt}, {Tlv8Type::PublicKey, challenge.B}});
}

AirPlayResponse AirPlayServer::handlePairSetupM3(ClientSession &session, const Tlv8Map &message)
{
    // Our own reference: a reset triggered below drops the session's.
    const std::shared_ptr<HomeKitSRP> srp = session.homeKitSrp;
    // The number given to tlvError is the state the reply would have had on success: 4 here, 6 in
    // handlePairSetupM5.
    if (!srp) {
        qWarning().noquote() << "[AirPlay] HomeKit SRP M3: no active session";
        return tlvError(4);
    }
    const Bytes *A = tlv8Find(message, Tlv8Type::PublicKey);
    const Bytes *proof = tlv8Find(message, Tlv8Type::Proof);
    // An incomplete message is refused without counting as a PIN failure; only a proof that was
    // checked and found wrong does.
    if (!A || !proof) {
        qWarning().noquote() << "[AirPlay] HomeKit SRP M3: missing A or M1";
        return tlvError(4);
    }
    qInfo().noquote() << "[AirPlay] HomeKit SRP M3: A=" << A->size() << "M1=" << proof->size() << "bytes";

    // The result is the receiver's own proof, which lets the sender check that this side knows the
    // PIN too. Empty means the sender's proof did not match.
    const Bytes M2 = srp->verify(*A, *proof);
    if (M2.empty()) {
        qWarning().noquote() << "[AirPlay] HomeKit SRP M3: PROOF MISMATCH";
        // The return value is not needed, because the sender gets the same error whether or not
        // the limit was reached.
        countPinFailure("pair-setup");
        return tlvError(4);
    }
    m_srpFailureCount = 0;
    qInfo().noquote() << "[AirPlay] HomeKit SRP M4: proof verified! Sending M2 (" << M2.size() << "bytes)";
    // Opens the way to M5, which derives the signed data from this key. The sender is not trusted
    // yet: its long-term key has still to arrive.
    session.homeKitSessionKey = srp->session_key();
    return tlvReply({{Tlv8Type::State, {4}}, {Tlv8Type::Proof, M2}});
}

// Takes the controller's long-term key out of the sealed message, prepares the receiver's sealed
// answer, and only then records the trust. An error return before that point leaves the trusted
// set unchanged and the SRP exchange in place.
AirPlayResponse AirPlayServer::handlePairSetupM5(ClientSession &session, const Tlv8Map &message)
{
    const std::shared_ptr<HomeKitSRP> srp = session.homeKitSrp;
    if (!srp) {
        qWarning().noquote() << "[AirPlay] HomeKit SRP M5: no active session";
        return tlvError(6);
    }
    // Until M3's proof is accepted, K is not a secret shared with this
    // sender (or is none at all), and M5 would be an unlimited PIN oracle.
    if (!srp->proof_verified() || session.homeKitSessionKey.empty()) {
        qWarning().noquote() << "[AirPlay] HomeKit SRP M5: no verified proof";
        return tlvError(6);
    }
    const Bytes *encrypted = tlv8Find(message, Tlv8Type::EncryptedData);
    // The authentication tag is part of the sealed data, so anything shorter cannot be opened.
    // Data of exactly the tag's size would hold an empty message, which the check after decryption
    // refuses.
    if (!encrypted || encrypted->size() < crypto::kAeadTagSize) {
        qWarning().noquote() << "[AirPlay] HomeKit SRP M5: missing encrypted data";
        return tlvError(6);
    }
    // Checked before decrypting, since the answer needs both halves of the identity: the private
    // key to sign and the public key to send.
    if (!m_identityKey || m_identityPublicKey.size() != crypto::kEd25519KeySize) {
        qCritical().noquote() << "[AirPlay] HomeKit SRP M5: the receiver has no identity key";
        return AirPlayResponse(500, "Internal Server Error");
    }

    const Wiped setupKey = srp->encryption_key();
    // One key serves both directions, M5 coming in and M6 going out. The differing nonce labels
    // keep the two apart, as ChaCha20-Poly1305 must not use a nonce twice under one key.
    const auto nonce5 = pairing::labelNonce("PS-Msg05");
    const Wiped plain = crypto::chacha20_poly1305_decrypt(setupKey.data(), nonce5.data(), *encrypted);
    if (plain.empty()) {
        qWarning().noquote() << "[AirPlay] HomeKit SRP M5: decryption failed";
        return tlvError(6);
    }
    qInfo().noquote() << "[AirPlay] HomeKit SRP M5: decrypted" << plain.size() << "bytes";
    const Tlv8Map sub = decodeTlv8(plain);

    const Bytes *controllerKey = tlv8Find(sub, Tlv8Type::PublicKey);
    if (!controllerKey) {
        qWarning().noquote() << "[AirPlay] HomeKit SRP M5: missing controller public key";
        return tlvError(6);
    }
    qInfo().noquote() << "[AirPlay] HomeKit SRP M5: controller pk=" << controllerKey->size() << "bytes";
    // Only an Ed25519 key is a key pair-verify can ever check a signature with.
    if (controllerKey->size() != crypto::kEd25519KeySize) {
        qWarning().noquote() << "[AirPlay] HomeKit SRP M5: controller public key is not" << crypto::kEd25519KeySize
                             << "bytes";
        return tlvError(6);
    }

    const Bytes *signature = tlv8Find(sub, Tlv8Type::Signature);
    const Bytes *identifier = tlv8Find(sub, Tlv8Type::Identifier);
    if (signature && identifier) {
        // Rebuilds the bytes the controller signed: 32 derived bytes, its identifier, then its
        // public key. A 17-byte identifier gives 32 + 17 + 32 = 81 bytes. The order must match the
        // sender's exactly, and the derived part ties the signature to this SRP session.
        Wiped signedData = hkdf32(session.homeKitSessionKey, "Pair-Setup-Controller-Sign-Salt",
                                  "Pair-Setup-Controller-Sign-Info");
        signedData.insert(signedData.end(), identifier->begin(), identifier->end());
        signedData.insert(signedData.end(), controllerKey->begin(), controllerKey->end());
        if (!pairing::senderSignatureValid(*controllerKey, *signature, signedData)) {
            qWarning().noquote() << "[AirPlay] HomeKit SRP M5: controller signature INVALID";
            return tlvError(6);
        }
        qInfo().noquote() << "[AirPlay] HomeKit SRP M5: controller signature verified";
    }

    // The receiver's proof, made before anything is stored: a failure here
    // must not leave a trusted key behind.
    const std::string receiverId = m_deviceId.empty() ? std::string(kFallbackPairingId) : m_deviceId;
    // Same layout as the controller's data, but with labels of its own, so the two signatures
    // cover different bytes. The identifier and key added here are the ones sent in the reply,
    // which lets the sender rebuild the data.
    Wiped accessoryInfo = hkdf32(session.homeKitSessionKey, "Pair-Setup-Accessory-Sign-Salt",
                                 "Pair-Setup-Accessory-Sign-Info");
    accessoryInfo.insert(accessoryInfo.end(), receiverId.begin(), receiverId.end());
    accessoryInfo.insert(accessoryInfo.end(), m_identityPublicKey.begin(), m_identityPublicKey.end());
    const Bytes receiverSignature = crypto::ed25519_sign(m_identityKey.get(), accessoryInfo);
    const Wiped subReply = encodeTlv8({{Tlv8Type::Identifier, Bytes(receiverId.begin(), receiverId.end())},
                                       {Tlv8Type::PublicKey, m_identityPublicKey},
                                       {Tlv8Type::Signature, receiverSignature}});
    const auto nonce6 = pairing::labelNonce("PS-Msg06");
    const Bytes sealed = crypto::chacha20_poly1305_encrypt(setupKey.data(), nonce6.data(), subReply);

    session.clientPublicKey = *controllerKey;
    m_trustedControllers.insert(*controllerKey);
    if (identifier) {
        const std::string id(identifier->begin(), identifier->end());
        // Pairing again under the same identifier replaces the key, so pair-verify looks up the
        // newest one.
        m_controllerKeysById[id] = *controllerKey;
        qInfo().noquote() << "[AirPlay] HomeKit SRP M5: stored identity:" << QString::fromUtf8(id.data(), qsizetype(id.size()));
    }
    qInfo().noquote() << "[AirPlay] HomeKit SRP M5: controller added to trusted clients";

    // Ends the exchange: a repeated M5 now finds no active session and gets error 6. With the PIN
    // cleared as well, the next M1 draws a new one.
    session.homeKitSrp.reset();
    m_currentPin.clear();
    emit pinDismissRequested();
    qInfo().noquote() << "[AirPlay] HomeKit SRP pair-setup COMPLETE! Client is now trusted.";
    return tlvReply({{Tlv8Type::State, {6}}, {Tlv8Type::EncryptedData, sealed}});
}

// ---- POST /pair-setup-pin ----------------------------------------------------------

AirPlayResponse AirPlayServer::handlePairSetupPin(const AirPlayRequest &request, QTcpSocket *connection)
{
    using namespace bplist;
    if (request.body.empty())
        return AirPlayResponse(400, "Bad Request");
    Dict message;
    try {
        message = parse(request.body);
    } catch (const std::exception &e) {
        qWarning().noquote() << "[AirPlay] pair-setup-pin: invalid plist:" << e.what();
        return AirPlayResponse(400, "Bad Request");
    }
    const std::shared_ptr<ClientSession> session = sessionForSocket(connection);
    if (!session)
        return AirPlayResponse(503, "Service Unavailable");

    // A missing key reads as empty data, which leaves it to the steps below to refuse the message.
    const auto data = [&](const char *key) {
        std::optional<Data> d = getData(message, key);
        return d ? std::move(*d) : Data();
    };

    // The three messages carry no state number and are told apart by their keys: "method" asks for
    // a challenge, "proof" with "pk" answers it, "epk" brings the sealed key. "method" is tested
    // first and wins if several are present. Each step relies on what the one before left in the
    // session.
    if (has(message, "method")) {
        const std::string method = getString(message, "method").value_or(std::string());
        const std::string user = getString(message, "user").value_or(std::string(kSrpUsername));
        qInfo().noquote() << "[AirPlay] pair-setup-pin msg1: method=" << q(method) << "user=" << q(user);
        // Unlike M1 of /pair-setup, this step does not draw a PIN itself, so one must already be
        // in force.
        if (m_currentPin.isEmpty()) {
            qCritical().noquote() << "[AirPlay] pair-setup-pin: no PIN (pair-pin-start not called)";
            return AirPlayResponse(403, "Forbidden");
        }
        try {
            session->legacySrp = std::make_shared<LegacySRP>(user, m_currentPin.toStdString());
            const SrpChallenge challenge = session->legacySrp->get_challenge();
            const std::vector<uint8_t> body = serialize(Dict {{"salt", challenge.salt}, {"pk", challenge.B}});
            qInfo().noquote() << QStringLiteral("[AirPlay] pair-setup-pin msg1 response: salt=%1B, pk=%2B, plist=%3B")
                                     .arg(challenge.salt.size())
                                     .arg(challenge.B.size())
                                     .arg(body.size());
            AirPlayResponse response;
            response.setPlistBody(body);
            return response;
        } catch (const std::exception &e) {
            qCritical().noquote() << "[AirPlay] pair-setup-pin msg1 SRP error:" << e.what();
            return AirPlayResponse(500, "Internal Server Error");
        }
    }

    if (has(message, "proof") && has(message, "pk")) {
        try {
            const Data A = data("pk");
            const Data M1 = data("proof");
            qInfo().noquote() << QStringLiteral("[AirPlay] pair-setup-pin msg2: A=%1B, proof=%2B").arg(A.size()).arg(M1.size());
            const std::shared_ptr<LegacySRP> srp = session->legacySrp;
            if (!srp) {
                qCritical().noquote() << "[AirPlay] pair-setup-pin msg2: no SRP session";
                return AirPlayResponse(403, "Forbidden");
            }
            const Bytes M2 = srp->verify(A, M1);
            if (M2.empty()) {
                // The status tells the sender what to do next: 470 means the same PIN can be tried
                // again, 403 that the limit was reached and the PIN is gone.
                if (countPinFailure("pair-setup-pin"))
                    return AirPlayResponse(403, "Forbidden");
                return AirPlayResponse(470, "Connection Authorization Required");
            }
            m_srpFailureCount = 0;
            session->legacySessionKey = srp->session_key();
            AirPlayResponse response;
            response.setPlistBody(serialize(Dict {{"proof", M2}}));
            qInfo().noquote() << "[AirPlay] pair-setup-pin msg2: PIN verified OK!";
            // Empties the display once the PIN has been typed correctly. m_currentPin itself stays
            // set until the last message completes the pairing.
            emit pinDisplayRequested(QString());
            return response;
        } catch (const std::exception &e) {
            qCritical().noquote() << "[AirPlay] pair-setup-pin msg2 error:" << e.what();
            return AirPlayResponse(403, "Forbidden");
        }
    }

    if (has(message, "epk")) {
        try {
            const Data ciphertext = data("epk");
            const Data tag = data("authTag");
            qInfo().noquote() << QStringLiteral("[AirPlay] pair-setup-pin msg3: epk=%1B, authTag=%2B")
                                     .arg(ciphertext.size())
                                     .arg(tag.size());
            // The key exists only after an accepted proof, so the last message cannot come first.
            // A reset by countPinFailure wipes it too, and the sender must then start again.
            if (session->legacySessionKey.empty()) {
                qCritical().noquote() << "[AirPlay] pair-setup-pin msg3: no SRP session key";
                return AirPlayResponse(403, "Forbidden");
            }
            if (m_identityPublicKey.size() != crypto::kEd25519KeySize) {
                qCritical().noquote() << "[AirPlay] pair-setup-pin msg3: the receiver has no identity key";
                return AirPlayResponse(403, "Forbidden");
            }
            // Both values come from the one session key, kept apart by their labels. SHA-512
            // yields 64 bytes, of which only the leading ones are kept for the key and the IV.
            Wiped aesKey = crypto::sha512({bytesOf("Pair-Setup-AES-Key"), ByteView(session->legacySessionKey)});
            Wiped aesIv = crypto::sha512({bytesOf("Pair-Setup-AES-IV"), ByteView(session->legacySessionKey)});
            aesKey.resize(crypto::kAes128KeySize);
            aesIv.resize(crypto::kAesGcmIvSize);
            // The sender has to step its IV in the same way, so the wrap matters: a last byte of
            // 0xFF becomes 0x00 and the byte before it stays as it was.
            aesIv[15] = uint8_t(aesIv[15] + 1); // no carry into byte 14

            Data sealedIn = ciphertext;
            // The property list carries ciphertext and tag separately, while the decryption takes
            // them joined with the tag last. A 32-byte key with its 16-byte tag makes 48 bytes.
            sealedIn.insert(sealedIn.end(), tag.begin(), tag.end());
            const Bytes clientKey = crypto::aes128_gcm_decrypt(aesKey.data(), aesIv.data(), sealedIn);
            if (clientKey.empty()) {
                qCritical().noquote() << "[AirPlay] pair-setup-pin msg3: GCM decrypt failed";
                return AirPlayResponse(403, "Forbidden");
            }
            qInfo().noquote() << QStringLiteral("[AirPlay] pair-setup-pin msg3: decrypted client Ed25519 pk=%1B")
                                     .arg(clientKey.size());
            if (clientKey.size() != crypto::kEd25519KeySize) {
                qCritical().noquote() << "[AirPlay] pair-setup-pin msg3: client key is not" << crypto::kEd25519KeySize
                                      << "bytes";
                return AirPlayResponse(403, "Forbidden");
            }
            session->clientPublicKey = clientKey;

            // A second step gives the reply an IV of its own, which GCM requires under the same
            // key. If the derived last byte was 0x10, the request is opened with 0x11 and the
            // reply sealed with 0x12.
            aesIv[15] = uint8_t(aesIv[15] + 1);
            Bytes sealedOut = crypto::aes128_gcm_encrypt(aesKey.data(), aesIv.data(), m_identityPublicKey);
            // The tag is copied out before the resize cuts it off. For the 32-byte identity key,
            // the 48 sealed bytes split into 32 for "epk" and 16 for "authTag".
            const Data replyTag(sealedOut.end() - ptrdiff_t(crypto::kAeadTagSize), sealedOut.end());
            sealedOut.resize(sealedOut.size() - crypto::kAeadTagSize);
            AirPlayResponse response;
            response.setPlistBody(serialize(Dict {{"epk", Data(std::move(sealedOut))}, {"authTag", replyTag}}));
            qInfo().noquote() << "[AirPlay] pair-setup-pin msg3: key exchange complete, PAIRED!";
            // Trust is recorded only after the reply has been built, so an exception in sealing or
            // serializing leaves the key untrusted. Inserting a key that is already trusted
            // changes nothing.
            m_trustedControllers.insert(clientKey);
            m_currentPin.clear();
            emit pinDismissRequested();
            return response;
        } catch (const std::exception &e) {
            qCritical().noquote() << "[AirPlay] pair-setup-pin msg3 error:" << e.what();
            return AirPlayResponse(403, "Forbidden");
        }
    }

    // Reached when no step recognises the keys, for example a "proof" that comes without its "pk".
    qWarning().noquote() << "[AirPlay] pair-setup-pin: unknown message";
    return AirPlayResponse(400, "Bad Request");
}

} // namespace velmarinth
