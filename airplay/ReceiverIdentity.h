#pragma once
// Who the receiver is to senders: a device id shaped like a MAC address and
// an Ed25519 key. The Bonjour advertisement publishes both and the control
// server signs with the key. The discovery object (AirPlayDiscovery) owns
// one of these, answers deviceId / publicKeyHex / identityKey from it, and
// after an effective setPinMode re-advertises and emits identityChanged.
//
// The device id is the SHA-256 of the PC's MAC address, so the hardware
// address is never published and the same PC always gets the same id. The
// key is the long-lived one of identity.key. Switching PIN mode on presents
// a different device: a fresh in-memory key and a device id whose first
// octet differs; switching it off brings the original identity back.
//
// Threads: GUI thread only; no lock.

#include "airplay/Crypto.h"

#include <QString>

#include <string>

namespace velmarinth {

class ReceiverIdentity {
public:
    // The MAC text used when no network interface qualifies.
    static constexpr const char *kFallbackMac = "02:00:00:00:00:01";

    // Loads or creates the key of identity.key at identityKeyPath (an empty
    // path: a fresh key kept in memory only) and derives the device id from
    // macText. pinMode sets the PIN flag without rotating anything. Without a
    // key (generation failed) the identity has an empty public key text and
    // a null key.
    ReceiverIdentity(const QString &identityKeyPath, bool pinMode, const QString &macText = primaryMacAddress());

    // The hardware address of the first interface (in the system's order)
    // that is up, not loopback, and has a non-zero address; upper case.
    static QString primaryMacAddress();
    // "XX:XX:XX:XX:XX:XX" from the first six bytes of SHA-256 over
    // "Tovex-v2-" and the MAC text in upper case, made unicast and locally
    // administered.
    static QString deriveDeviceId(const QString &macText);

    QString deviceId() const;
    QString publicKeyHex() const;
    // The current key, still owned here; null when there is none.
    EVP_PKEY *identityKey() const;
    // A reference of its own to the current key (for AirPlayServer::setIdentityKey); null when none.
    crypto::PKeyPtr identityKeyReference() const;
    bool pinMode() const { return m_pinFlag; }
    // True while a rotated identity is current.
    bool isRotated() const { return m_savedIdentityKey != nullptr; }

    // Switches the identity for PIN mode: on rotates (fresh key, first octet
    // of the device id XOR 0x04), off restores the original identity when a
    // rotated one is current. Returns false, changing nothing, when the mode
    // is already on; true otherwise (the caller then re-advertises).
    bool setPinMode(bool on);

private:
    bool m_pinFlag = false;
    std::string m_deviceIdText;
    std::string m_publicKeyText;
    crypto::PKeyPtr m_currentKey;
    std::string m_savedDeviceId;
    std::string m_savedPublicKeyText;
    crypto::PKeyPtr m_savedIdentityKey;
};

} // namespace velmarinth
