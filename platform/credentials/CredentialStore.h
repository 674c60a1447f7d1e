#pragma once
// Secrets kept between runs (sign-in tokens and the cached account profile),
// by key. An implementation may block for a long time (a keyring on D-Bus
// may ask the user to unlock it): call it off the GUI thread.
//
// "Missing" and "unavailable" are different answers on purpose: a keyring
// that is locked or not running says nothing about whether a secret is
// stored, so nobody may treat it as "signed out for good" and delete or
// forget anything because of it.

#include <QByteArray>
#include <QString>

#include <memory>

namespace velmarinth::platform {

enum class CredentialStatus {
    Ok,          // read: the secret is in `secret`; write/remove: done
    Missing,     // read: nothing stored under the key; remove: nothing to remove
    Unavailable, // no keyring service, locked, or an error talking to it
};

struct CredentialResult {
    CredentialStatus status = CredentialStatus::Unavailable;
    QByteArray secret; // read only
    QString error;     // why it was unavailable (no secret in it)
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual CredentialResult read(const QString &key) = 0;
    virtual CredentialResult write(const QString &key, const QByteArray &secret) = 0;
    virtual CredentialResult remove(const QString &key) = 0;
};

// The desktop's Secret Service (GNOME Keyring, KWallet's bridge, KeePassXC)
// through libsecret. Items carry the schema `schemaName` (a reverse-domain
// name) and one attribute, "key". Never falls back to a file.
// Thread-safe; calls are serialised inside.
std::unique_ptr<CredentialStore> makeSecretServiceStore(const QString &schemaName);

} // namespace velmarinth::platform
