/*
 * Derives a stable device id from a MAC address, holds the Ed25519 key that goes with it, and
 * swaps both for a temporary pair when PIN mode is switched on. The constructor settles the
 * original identity; setPinMode moves it into the saved members and back. A non-null
 * m_savedIdentityKey is what marks a rotated identity as current, so the key, its hex text and the
 * device id have to change together.
 */
#include "airplay/ReceiverIdentity.h"

#include "airplay/IdentityKeyFile.h"
#include "airplay/StdText_p.h"

#include <QDebug>
#include <QNetworkInterface>

#include <cstdio>

namespace velmarinth {

namespace {

std::string publicKeyTextOf(EVP_PKEY *key) { return crypto::to_hex(crypto::ed25519_get_public(key)); }

} // namespace

QString ReceiverIdentity::primaryMacAddress()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const auto flags = iface.flags();
        if (flags.testFlag(QNetworkInterface::IsLoopBack) || !flags.testFlag(QNetworkInterface::IsUp))
            continue;
        const QString mac = iface.hardwareAddress();
        // Some interfaces have no hardware address; hashing an empty or all-zero one would give
        // different machines the same id.
        if (mac.isEmpty() || mac == QLatin1String("00:00:00:00:00:00"))
            continue;
        return mac.toUpper();
    }
    return QString::fromLatin1(kFallbackMac);
}

QString ReceiverIdentity::deriveDeviceId(const QString &macText)
{
    const QByteArray input = QByteArrayLiteral("Tovex-v2-") + macText.toUpper().toLatin1();
    crypto::Bytes digest = crypto::sha256(crypto::bytesOf(std::string_view(input.constData(), size_t(input.size()))));
    // Clears the multicast bit, then sets the local one: 0x35 becomes 0x34, then 0x36.
    digest[0] = uint8_t((digest[0] & 0xFE) | 0x02); // unicast, locally administered
    // Six pairs of digits, five colons and the terminator make 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", digest[0], digest[1], digest[2], digest[3],
                  digest[4], digest[5]);
    return QString::fromLatin1(text);
}

ReceiverIdentity::ReceiverIdentity(const QString &identityKeyPath, bool pinMode, const QString &macText)
    : m_pinFlag(pinMode)
    , m_deviceIdText(deriveDeviceId(macText).toStdString())
{
    try {
        // Without a path the identity is this run's only: nothing is read or written.
        m_currentKey = identityKeyPath.isEmpty() ? crypto::ed25519_generate()
                                                 : load_or_create_identity(identityKeyPath.toUtf8().toStdString());
        if (m_currentKey)
            m_publicKeyText = publicKeyTextOf(m_currentKey.get());
    } catch (const std::exception &e) {
        qWarning().noquote() << "AirPlayDiscovery: key generation failed:" << e.what();
        // The hex text can fail after the key was obtained; clearing both keeps them in step. The
        // device id stays valid.
        m_currentKey.reset();
        m_publicKeyText.clear();
    }
    if (!m_currentKey) {
        qWarning().noquote() << "AirPlayDiscovery: failed to load/generate Ed25519 identity";
        return;
    }
    qInfo().noquote() << QStringLiteral("AirPlayDiscovery: deviceId=%1 pk=%2...")
                             .arg(q(m_deviceIdText), q(m_publicKeyText.substr(0, 16)));
}

QString ReceiverIdentity::deviceId() const { return q(m_deviceIdText); }

QString ReceiverIdentity::publicKeyHex() const { return q(m_publicKeyText); }

// A borrowed pointer: switching PIN mode off frees the rotated key, so code that holds a key
// across setPinMode needs identityKeyReference.
EVP_PKEY *ReceiverIdentity::identityKey() const { return m_currentKey.get(); }

crypto::PKeyPtr ReceiverIdentity::identityKeyReference() const
{
    // The count goes up before a second owner is made; otherwise two owners would release one
    // reference.
    if (!m_currentKey || EVP_PKEY_up_ref(m_currentKey.get()) != 1)
        return nullptr;
    return crypto::PKeyPtr(m_currentKey.get());
}

bool ReceiverIdentity::setPinMode(bool on)
{
    // An object constructed with pinMode true has the flag set already, so a first
    // setPinMode(true) rotates nothing.
    if (on == m_pinFlag)
        return false;
    m_pinFlag = on;

    if (on) {
        crypto::PKeyPtr fresh;
        std::string freshText;
        try {
            // Both results go into locals first, so a throw leaves the current identity whole.
            fresh = crypto::ed25519_generate();
            freshText = publicKeyTextOf(fresh.get());
        } catch (const std::exception &e) {
            // Senders still see the original identity; PIN mode itself is on.
            qWarning().noquote() << "AirPlayDiscovery: PIN ON — could not generate a rotated key:" << e.what();
            return true;
        }
        m_savedDeviceId = m_deviceIdText;
        m_savedPublicKeyText = m_publicKeyText;
        std::swap(m_savedIdentityKey, m_currentKey);
        m_currentKey = std::move(fresh);
        m_publicKeyText = std::move(freshText);
        if (m_deviceIdText.size() >= 2) {
            bool ok = false;
            const int first = QString::fromStdString(m_deviceIdText.substr(0, 2)).toInt(&ok, 16);
            if (ok) {
                char octet[3];
                // Flips bit 2 and leaves the unicast and local bits alone: 36 becomes 32.
                std::snprintf(octet, sizeof octet, "%02X", unsigned(first ^ 0x04));
                m_deviceIdText.replace(0, 2, octet);
            }
        }
        qInfo().noquote() << QStringLiteral("AirPlayDiscovery: PIN ON — rotated identity (deviceId=%1, pk=%2...)")
                                 .arg(q(m_deviceIdText), q(m_publicKeyText.substr(0, 16)));
    } else if (m_savedIdentityKey) {
        // Frees the temporary key and leaves the saved one null, so isRotated is false again. An
        // object that never rotated has nothing saved and skips this.
        m_currentKey = std::move(m_savedIdentityKey);
        m_savedIdentityKey.reset();
        m_deviceIdText = m_savedDeviceId;
        m_publicKeyText = m_savedPublicKeyText;
        qInfo().noquote() << "AirPlayDiscovery: PIN OFF — restored original identity";
    }
    return true;
}

} // namespace velmarinth
