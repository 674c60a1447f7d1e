#include "airplay/ReceiverIdentity.h"

#include "airplay/IdentityKeyFile.h"

#include <QDebug>
#include <QNetworkInterface>

#include <cstdio>

namespace velmarinth {

namespace {

QString q(const std::string &s) { return QString::fromStdString(s); }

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
    digest[0] = uint8_t((digest[0] & 0xFE) | 0x02); // unicast, locally administered
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", digest[0], digest[1], digest[2], digest[3],
                  digest[4], digest[5]);
    return QString::fromLatin1(text);
}

ReceiverIdentity::ReceiverIdentity(const QString &identityKeyPath, bool pinMode, const QString &macText)
    : pinFlag(pinMode)
    , deviceIdText(deriveDeviceId(macText).toStdString())
{
    try {
        currentKey = load_or_create_identity(identityKeyPath.toUtf8().toStdString());
        if (currentKey)
            publicKeyText = publicKeyTextOf(currentKey.get());
    } catch (const std::exception &e) {
        qWarning().noquote() << "AirPlayDiscovery: key generation failed:" << e.what();
        currentKey.reset();
        publicKeyText.clear();
    }
    if (!currentKey) {
        qWarning().noquote() << "AirPlayDiscovery: failed to load/generate Ed25519 identity";
        return;
    }
    qInfo().noquote() << QStringLiteral("AirPlayDiscovery: deviceId=%1 pk=%2...")
                             .arg(q(deviceIdText), q(publicKeyText.substr(0, 16)));
}

QString ReceiverIdentity::deviceId() const { return q(deviceIdText); }

QString ReceiverIdentity::publicKeyHex() const { return q(publicKeyText); }

EVP_PKEY *ReceiverIdentity::identityKey() const { return currentKey.get(); }

crypto::PKeyPtr ReceiverIdentity::identityKeyReference() const
{
    if (!currentKey || EVP_PKEY_up_ref(currentKey.get()) != 1)
        return nullptr;
    return crypto::PKeyPtr(currentKey.get());
}

bool ReceiverIdentity::setPinMode(bool on)
{
    if (on == pinFlag)
        return false;
    pinFlag = on;

    if (on) {
        crypto::PKeyPtr fresh;
        std::string freshText;
        try {
            fresh = crypto::ed25519_generate();
            freshText = publicKeyTextOf(fresh.get());
        } catch (const std::exception &e) {
            // Senders still see the original identity; PIN mode itself is on.
            qWarning().noquote() << "AirPlayDiscovery: PIN ON — could not generate a rotated key:" << e.what();
            return true;
        }
        savedDeviceId = deviceIdText;
        savedPublicKeyText = publicKeyText;
        std::swap(savedIdentityKey, currentKey);
        currentKey = std::move(fresh);
        publicKeyText = std::move(freshText);
        if (deviceIdText.size() >= 2) {
            bool ok = false;
            const int first = QString::fromStdString(deviceIdText.substr(0, 2)).toInt(&ok, 16);
            if (ok) {
                char octet[3];
                std::snprintf(octet, sizeof octet, "%02X", unsigned(first ^ 0x04));
                deviceIdText.replace(0, 2, octet);
            }
        }
        qInfo().noquote() << QStringLiteral("AirPlayDiscovery: PIN ON — rotated identity (deviceId=%1, pk=%2...)")
                                 .arg(q(deviceIdText), q(publicKeyText.substr(0, 16)));
    } else if (savedIdentityKey) {
        currentKey = std::move(savedIdentityKey);
        savedIdentityKey.reset();
        deviceIdText = savedDeviceId;
        publicKeyText = savedPublicKeyText;
        qInfo().noquote() << "AirPlayDiscovery: PIN OFF — restored original identity";
    }
    return true;
}

} // namespace velmarinth
