// POST /pair-verify: the sender and the receiver prove who they are before
// streaming, and agree on the X25519 secret that keys the encrypted control
// channel and is hashed into the mirroring stream key.
//
// Two flavours share the path. The TLV8 flavour (states 1 to 4, sub-messages
// sealed with ChaCha20-Poly1305) switches the connection to encrypted control
// frames. The legacy flavour (fixed 68- and 96-byte bodies, the receiver's
// signature under AES-128-CTR) leaves the connection in plain text.
//
// Trust: in PIN mode only a controller whose key was trusted by a pairing
// and whose signature verifies gets through, and only such a verification
// lets the sender SETUP or RECORD. Outside PIN mode a sender without a known
// key is accepted (that mode is open), but a signature that fails against
// a key it names is refused.
//
// Secrets (the X25519 secret, the session key, the AES key and IV) never go
// to the log; public keys are logged by their first bytes.

#include "airplay/AirPlayServer.h"
#include "airplay/PairingMessages.h"

#include <QDebug>
#include <QTcpSocket>

#include <openssl/crypto.h>

#include <array>
#include <cstring>

namespace velmarinth {

namespace {

using crypto::Bytes;
using crypto::ByteView;
using crypto::bytesOf;
using pairing::tlvError;
using pairing::wipe;
using pairing::Wiped;
using pairing::tlvReply;

constexpr size_t kLegacyPhase1Size = 68;

QString prefixHex(const uint8_t *data, size_t size)
{
    return QString::fromStdString(crypto::to_hex(data, std::min<size_t>(8, size))) + "...";
}

} // namespace

bool AirPlayServer::senderMayStream(QTcpSocket *connection, const ClientSession &session) const
{
    if (!m_pinRequired)
        return true;
    if (!session.pairingVerified)
        return false;
    // The verified channel itself, not merely a connection from the same address.
    const Connection *record = connectionFor(connection);
    return record && record->channel.get() == &session;
}

AirPlayResponse AirPlayServer::handlePairVerify(const AirPlayRequest &request, QTcpSocket *connection)
{
    if (request.body.empty())
        return AirPlayResponse(400, "Bad Request");
    const std::shared_ptr<ClientSession> session = sessionForSocket(connection);
    if (!session)
        return AirPlayResponse(503, "Service Unavailable");

    // A legacy phase-1 body carries two raw keys, which can happen to read
    // as a TLV8 state item; it goes the TLV8 way only when it also holds
    // what that state needs.
    const bool legacyShape = request.body[0] == 1 && request.body.size() == kLegacyPhase1Size;
    const Tlv8Map message = decodeTlv8(request.body);
    if (const Bytes *stateItem = tlv8Find(message, Tlv8Type::State)) {
        const int state = stateItem->empty() ? 0 : (*stateItem)[0];
        const Bytes *key = tlv8Find(message, Tlv8Type::PublicKey);
        const Bytes *sealed = tlv8Find(message, Tlv8Type::EncryptedData);
        const bool usable = state == 1 ? key && key->size() == crypto::kX25519KeySize
                                       : sealed && sealed->size() >= crypto::kAeadTagSize;
        if ((state == 1 || state == 3) && (usable || !legacyShape)) {
            qInfo().noquote() << "[AirPlay] TLV8 pair-verify state:" << state << "body=" << request.body.size()
                              << "bytes";
            if (state == 1)
                return handlePairVerifyM1(*session, message);
            AirPlayResponse reply = handlePairVerifyM3(session, message, connection);
            // A failed verification ends this sender's attempt: it was
            // reported connecting at state 1 and goes no further.
            if (tlv8Find(decodeTlv8(reply.body), Tlv8Type::Error))
                emit pairingRefused();
            return reply;
        }
    }

    const uint8_t flag = request.body[0];
    if (flag == 1 && request.body.size() == kLegacyPhase1Size)
        return handleLegacyPairVerifyPhase1(*session, request.body);
    if (flag == 0 || !session->sharedSecret.empty())
        return handleLegacyPairVerifyPhase2(request.body);
    qWarning().noquote() << "[AirPlay] Unexpected pair-verify:" << request.body.size()
                         << QStringLiteral("bytes, flag=0x%1").arg(flag, 2, 16, QLatin1Char('0'));
    return AirPlayResponse();
}

AirPlayResponse AirPlayServer::handlePairVerifyM1(ClientSession &session, const Tlv8Map &message)
{
    const Bytes *clientKey = tlv8Find(message, Tlv8Type::PublicKey);
    if (!clientKey || clientKey->size() != crypto::kX25519KeySize) {
        qWarning().noquote() << "[AirPlay] pair-verify state 1: missing/bad X25519 pk";
        return tlvError(2);
    }
    qInfo().noquote() << "[AirPlay] pair-verify state 1: client X25519=" << prefixHex(clientKey->data(), clientKey->size());

    try {
        if (!m_identityKey)
            throw std::runtime_error("the receiver has no identity key");
        crypto::PKeyPtr ecdh = crypto::x25519_generate();
        const Bytes ownPublic = crypto::x25519_get_public(ecdh.get());
        const crypto::PKeyPtr peer = crypto::x25519_public_from_bytes(clientKey->data());
        Wiped shared = crypto::x25519_derive(ecdh.get(), peer.get());
        Wiped sessionKey = crypto::hkdf_sha512(shared, bytesOf("Pair-Verify-Encrypt-Salt"),
                                               bytesOf("Pair-Verify-Encrypt-Info"), 32);

        Bytes signedData = ownPublic;
        signedData.insert(signedData.end(), m_deviceId.begin(), m_deviceId.end());
        signedData.insert(signedData.end(), clientKey->begin(), clientKey->end());
        const Bytes signature = crypto::ed25519_sign(m_identityKey.get(), signedData);
        const Wiped sub = encodeTlv8({{Tlv8Type::Identifier, Bytes(m_deviceId.begin(), m_deviceId.end())},
                                      {Tlv8Type::Signature, signature}});
        const auto nonce = pairing::labelNonce("PV-Msg02");
        const Bytes sealed = crypto::chacha20_poly1305_encrypt(sessionKey.data(), nonce.data(), sub);

        // Stored only once every step has worked, so a failure leaves the
        // session as it was.
        wipe(session.sharedSecret);
        wipe(session.verifySessionKey);
        session.sharedSecret = shared;
        session.ecdhKey = std::move(ecdh);
        session.clientEcdhPublic = *clientKey;
        session.ownEcdhPublic = ownPublic;
        session.verifySessionKey = sessionKey;
        // A new verification begins: whatever the last one proved no longer holds.
        session.pairingVerified = false;

        AirPlayResponse response = tlvReply(
            {{Tlv8Type::State, {2}}, {Tlv8Type::PublicKey, ownPublic}, {Tlv8Type::EncryptedData, sealed}});
        qInfo().noquote() << "[AirPlay] pair-verify state 2: sent" << response.body.size() << "bytes";
        emit clientConnecting(session.deviceName.isEmpty() ? QStringLiteral("device") : session.deviceName);
        return response;
    } catch (const std::exception &e) {
        qCritical().noquote() << "[AirPlay] pair-verify state 1 error:" << e.what();
        return tlvError(2);
    }
}

AirPlayResponse AirPlayServer::handlePairVerifyM3(const std::shared_ptr<ClientSession> &sessionRef,
                                                  const Tlv8Map &message, QTcpSocket *connection)
{
    ClientSession &session = *sessionRef;
    const Bytes *encrypted = tlv8Find(message, Tlv8Type::EncryptedData);
    if (!encrypted || encrypted->size() < crypto::kAeadTagSize) {
        qWarning().noquote() << "[AirPlay] pair-verify state 3: missing encrypted data";
        return tlvError(4);
    }
    if (session.verifySessionKey.empty()) {
        qWarning().noquote() << "[AirPlay] pair-verify state 3: no session key (state 1 not done?)";
        return tlvError(4);
    }
    const auto nonce = pairing::labelNonce("PV-Msg03");
    const Bytes plain = crypto::chacha20_poly1305_decrypt(session.verifySessionKey.data(), nonce.data(), *encrypted);
    if (plain.empty()) {
        qWarning().noquote() << "[AirPlay] pair-verify state 3: decryption failed";
        return tlvError(4);
    }
    qInfo().noquote() << "[AirPlay] pair-verify state 3: decrypted" << plain.size() << "bytes";
    const Tlv8Map sub = decodeTlv8(plain);

    const Bytes *identifier = tlv8Find(sub, Tlv8Type::Identifier);
    const Bytes *signature = tlv8Find(sub, Tlv8Type::Signature);
    if (!identifier || !signature) {
        qWarning().noquote() << "[AirPlay] pair-verify state 3: missing id or signature";
        return tlvError(4);
    }
    const std::string controllerId(identifier->begin(), identifier->end());
    qInfo().noquote() << "[AirPlay] pair-verify state 3: controller="
                      << QString::fromUtf8(controllerId.data(), qsizetype(controllerId.size()));

    Bytes controllerKey;
    if (const auto it = m_controllerKeysById.find(controllerId); it != m_controllerKeysById.end()) {
        controllerKey = it->second;
        qInfo().noquote() << "[AirPlay] pair-verify: found controller by ID";
    } else if (const Bytes *embedded = tlv8Find(sub, Tlv8Type::PublicKey);
               embedded && embedded->size() == crypto::kEd25519KeySize) {
        controllerKey = *embedded;
        qInfo().noquote() << "[AirPlay] pair-verify: using embedded controller pk";
    }

    const bool trusted = !controllerKey.empty() && m_trustedControllers.count(controllerKey) == 1;
    if (m_pinRequired && controllerKey.empty()) {
        qWarning().noquote() << "[AirPlay] pair-verify REJECTED — unknown controller (PIN mode)";
        return tlvError(4);
    }
    if (m_pinRequired && !trusted) {
        qWarning().noquote() << "[AirPlay] pair-verify REJECTED — controller not trusted (PIN mode)";
        return tlvError(4);
    }

    if (!controllerKey.empty()) {
        Bytes signedData = session.clientEcdhPublic;
        signedData.insert(signedData.end(), identifier->begin(), identifier->end());
        signedData.insert(signedData.end(), session.ownEcdhPublic.begin(), session.ownEcdhPublic.end());
        if (!pairing::senderSignatureValid(controllerKey, *signature, signedData)) {
            // A sender that names a key must hold it, in either mode.
            qWarning().noquote() << "[AirPlay] pair-verify REJECTED — state 3: signature verification failed";
            return tlvError(4);
        }
        qInfo().noquote() << "[AirPlay] pair-verify state 3: signature VERIFIED";
        session.clientPublicKey = controllerKey;
    }

    // Without working control keys the sender would go on encrypting while
    // the receiver reads plain text: that is a failed verification.
    if (!session.deriveControlKeys()) {
        qWarning().noquote() << "[AirPlay] pair-verify state 3: control channel keys could not be derived";
        return tlvError(4);
    }
    // A named key has been checked above; only a trusted one verifies.
    session.pairingVerified = trusted;
    qInfo().noquote() << "[AirPlay] *** TLV8 pair-verify COMPLETE — PAIRED! ***"
                      << (session.pairingVerified ? "(trusted controller)" : "(no trusted controller key)");
    if (connection) {
        enableEncryptedChannel(connection, sessionRef);
        if (isEncrypted(connection))
            qInfo().noquote() << "[AirPlay] Socket registered for encrypted control channel";
    }
    if (!m_currentPin.isEmpty()) {
        m_currentPin.clear();
        emit pinDismissRequested();
    }
    // M4 itself leaves in plain text; the connection's next request is framed.
    return tlvReply({{Tlv8Type::State, {4}}});
}

AirPlayResponse AirPlayServer::handleLegacyPairVerifyPhase1(ClientSession &session, const Bytes &body)
{
    const Bytes clientX25519(body.begin() + 4, body.begin() + 36);
    const Bytes clientEd25519(body.begin() + 36, body.begin() + 68);
    qInfo().noquote() << "[AirPlay] pair-verify phase 1 (legacy):"
                      << "client X25519=" << prefixHex(clientX25519.data(), clientX25519.size())
                      << "client Ed25519=" << prefixHex(clientEd25519.data(), clientEd25519.size());

    if (m_pinRequired) {
        if (m_trustedControllers.count(clientEd25519) == 0) {
            qWarning().noquote() << "[AirPlay] pair-verify REJECTED (legacy) — PIN required, responding with TLV8 "
                                    "auth error to steer toward HomeKit pair-setup";
            emit pairingRefused();
            return tlvError(2);
        }
        qInfo().noquote() << "[AirPlay] pair-verify: client is trusted (PIN mode)";
    }
    emit clientConnecting(session.deviceName.isEmpty() ? QStringLiteral("device") : session.deviceName);

    try {
        if (!m_identityKey)
            throw std::runtime_error("the receiver has no identity key");
        crypto::PKeyPtr ecdh = crypto::x25519_generate();
        const Bytes ownPublic = crypto::x25519_get_public(ecdh.get());
        const crypto::PKeyPtr peer = crypto::x25519_public_from_bytes(clientX25519.data());
        Wiped shared = crypto::x25519_derive(ecdh.get(), peer.get());

        Wiped aesKey = crypto::sha512({bytesOf("Pair-Verify-AES-Key"), ByteView(shared)});
        Wiped aesIv = crypto::sha512({bytesOf("Pair-Verify-AES-IV"), ByteView(shared)});
        aesKey.resize(crypto::kAes128KeySize);
        aesIv.resize(crypto::kAesBlockSize);

        Bytes signedData = ownPublic;
        signedData.insert(signedData.end(), clientX25519.begin(), clientX25519.end());
        const Bytes signature = crypto::ed25519_sign(m_identityKey.get(), signedData);
        const Bytes sealed = crypto::aes128_ctr(aesKey.data(), aesIv.data(), signature);

        wipe(session.sharedSecret);
        session.sharedSecret = shared;
        session.ecdhKey = std::move(ecdh);
        session.clientPublicKey = clientEd25519;
        // The sender's own signature is never checked in this flavour, so it
        // proves nothing about the sender.
        session.pairingVerified = false;

        Bytes reply = ownPublic;
        reply.insert(reply.end(), sealed.begin(), sealed.end());
        AirPlayResponse response;
        response.setBinaryBody(reply);
        qInfo().noquote() << "[AirPlay] pair-verify phase 1 complete (" << reply.size() << "bytes)";
        return response;
    } catch (const std::exception &e) {
        qCritical().noquote() << "[AirPlay] pair-verify phase 1 error:" << e.what();
        return AirPlayResponse(500, "Internal Server Error");
    }
}

AirPlayResponse AirPlayServer::handleLegacyPairVerifyPhase2(const Bytes &body)
{
    qInfo().noquote() << "[AirPlay] pair-verify phase 2 (legacy):" << body.size() << "bytes";
    AirPlayResponse response;
    response.headers.insert_or_assign("Content-Length", std::string("0"));
    qInfo().noquote() << "[AirPlay] pair-verify phase 2 complete -- PAIRED!";
    return response;
}

} // namespace velmarinth
