#pragma once
// The account's secrets between runs, by key ("refresh_token",
// "user_profile"), in the desktop's keyring under the program's
// reverse-domain schema. These calls block on D-Bus and may prompt: the
// account manager runs them on its keyring thread, never on the GUI thread.

#include "platform/credentials/CredentialStore.h"

#include <QByteArray>
#include <QString>

namespace velmarinth::Auth {

using platform::CredentialResult;
using platform::CredentialStatus;

// The schema name of the program's keyring items.
inline constexpr const char *kCredentialSchema = "app.velmarinth.Velmarinth";

CredentialStatus writeCredential(const QString &key, const QByteArray &bytes);
CredentialResult readCredential(const QString &key);
CredentialStatus deleteCredential(const QString &key);

} // namespace velmarinth::Auth
