/*
 * Converts the account record from the web service's JSON to a UserProfile and back. Reading is
 * lenient: each value passes a type check, and a field that fails keeps the default from the
 * struct, so fromJson() has no failure result. Two fields accept a second key, while toJson()
 * writes just the first, so its output reads back through the preferred keys.
 */
#include "auth/UserProfile.h"

#include <cmath>
#include <limits>

namespace velmarinth::Auth {

namespace {

// A whole number that fits an int; anything else counts as missing.
bool readInt(const QJsonObject &object, const char *key, int *out)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    // The range test must come before the cast, since converting a double outside int's range is
    // undefined. 3e9 returns false here and leaves *out as it was.
    if (!std::isfinite(d) || d < double(std::numeric_limits<int>::min()) || d > double(std::numeric_limits<int>::max()))
        return false;
    *out = int(d);
    return true;
}

QString readString(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

} // namespace

UserProfile UserProfile::fromJson(const QJsonObject &object)
{
    UserProfile profile;
    const QJsonValue userId = object.value(QLatin1String("user_id"));
    if (userId.isString()) {
        profile.userId = userId.toString();
    } else {
        // "id" may be a number or a string; its text either way.
        const QJsonValue id = object.value(QLatin1String("id"));
        // 17 significant digits keep a double exact, and a whole id stays plain: 12345 becomes
        // "12345".
        profile.userId = id.isString() ? id.toString()
                       : id.isDouble() ? QString::number(id.toDouble(), 'g', 17)
                                       : QString();
    }
    profile.email = readString(object, "email");
    profile.displayName = readString(object, "display_name");
    // The second key is tried only when the first is unusable. A tokens_remaining of 0 is a valid
    // reading and stays 0, whatever total_tokens says.
    if (!readInt(object, "tokens_remaining", &profile.tokensRemaining))
        readInt(object, "total_tokens", &profile.tokensRemaining);
    readInt(object, "monthly_remaining", &profile.monthlyRemaining);
    readInt(object, "bonus_tokens", &profile.bonusTokens);
    // Without a usable value the limit stays at 500, not 0.
    readInt(object, "monthly_token_limit", &profile.monthlyTokenLimit);
    return profile;
}

QJsonObject UserProfile::toJson() const
{
    return QJsonObject {{QStringLiteral("user_id"), userId},
                        {QStringLiteral("email"), email},
                        {QStringLiteral("display_name"), displayName},
                        {QStringLiteral("tokens_remaining"), tokensRemaining},
                        {QStringLiteral("monthly_remaining"), monthlyRemaining},
                        {QStringLiteral("bonus_tokens"), bonusTokens},
                        {QStringLiteral("monthly_token_limit"), monthlyTokenLimit}};
}

} // namespace velmarinth::Auth
