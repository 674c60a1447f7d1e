#pragma once
// The signed-in account as the web service describes it, and the sign-in
// state. Value types, registered with Qt's meta-type system so that they
// travel in signals and queued calls.

#include <QJsonObject>
#include <QMetaType>
#include <QString>

namespace velmarinth::Auth {

enum class AuthState {
    Unknown = 0,
    SignedOut = 1,
    Authenticating = 2,
    SignedIn = 3,
    Refreshing = 4,
};

struct UserProfile {
    QString userId;
    QString email;
    QString displayName;
    int tokensRemaining = 0;
    int monthlyRemaining = 0;
    int bonusTokens = 0;
    int monthlyTokenLimit = 500;

    // A value of the wrong type counts as missing.
    static UserProfile fromJson(const QJsonObject &object);
    QJsonObject toJson() const;

    bool operator==(const UserProfile &) const = default;
};

} // namespace velmarinth::Auth

Q_DECLARE_METATYPE(velmarinth::Auth::AuthState)
Q_DECLARE_METATYPE(velmarinth::Auth::UserProfile)
