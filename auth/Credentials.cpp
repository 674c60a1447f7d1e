/*
 * Passes reads, writes and deletes by key to one shared secret store and notes in QSettings
 * whether a secret is there afterwards. The note follows the store's answer, which lets
 * credentialLikelyStored() reply from the settings alone.
 */
#include "auth/Credentials.h"

#include <QSettings>

namespace velmarinth::Auth {

namespace {

QString hintKey(const QString &key)
{
    return QStringLiteral("keyring/%1_stored").arg(key);
}

// Runs on the keyring thread; QSettings is safe to use from several threads.
void noteStored(const QString &key, CredentialStatus status, bool present)
{
    if (status == CredentialStatus::Unavailable)
        return;
    QSettings settings;
    if (present)
        settings.setValue(hintKey(key), true);
    else
        settings.remove(hintKey(key));
}

platform::CredentialStore &store()
{
    // Created on first use; C++ guarantees a single initialization even when threads race.
    static const std::unique_ptr<platform::CredentialStore> instance =
        platform::makeSecretServiceStore(QString::fromLatin1(kCredentialSchema));
    return *instance;
}

} // namespace

CredentialStatus writeCredential(const QString &key, const QByteArray &bytes)
{
    const CredentialStatus status = store().write(key, bytes).status;
    // A failed write leaves the hint alone; writing empty bytes successfully removes it.
    if (status == CredentialStatus::Ok)
        noteStored(key, status, !bytes.isEmpty());
    return status;
}

CredentialResult readCredential(const QString &key)
{
    CredentialResult result = store().read(key);
    // An empty secret counts as not stored, as does any failure other than Unavailable.
    noteStored(key, result.status, result.status == CredentialStatus::Ok && !result.secret.isEmpty());
    return result;
}

CredentialStatus deleteCredential(const QString &key)
{
    const CredentialStatus status = store().remove(key).status;
    noteStored(key, status, false);
    return status;
}

bool credentialLikelyStored(const QString &key)
{
    return QSettings().value(hintKey(key), false).toBool();
}

} // namespace velmarinth::Auth
