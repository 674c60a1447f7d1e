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

// Whether the keyring held a secret under `key` when the program last wrote,
// read or deleted it, without asking the keyring: a plain yes/no kept in the
// settings beside each of those calls (never the secret). The GUI thread may
// call it, e.g. to show "Signing you in…" from the first frame of a start
// that will restore a sign-in. Only a hint: the keyring may have changed
// behind the program's back, and a keyring that could not be reached leaves
// the hint as it was.
bool credentialLikelyStored(const QString &key);

} // namespace velmarinth::Auth
