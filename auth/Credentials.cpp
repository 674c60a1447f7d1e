#include "auth/Credentials.h"

namespace velmarinth::Auth {

namespace {

platform::CredentialStore &store()
{
    static const std::unique_ptr<platform::CredentialStore> instance =
        platform::makeSecretServiceStore(QString::fromLatin1(kCredentialSchema));
    return *instance;
}

} // namespace

CredentialStatus writeCredential(const QString &key, const QByteArray &bytes)
{
    return store().write(key, bytes).status;
}

CredentialResult readCredential(const QString &key)
{
    return store().read(key);
}

CredentialStatus deleteCredential(const QString &key)
{
    return store().remove(key).status;
}

} // namespace velmarinth::Auth
