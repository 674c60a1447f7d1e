#pragma once
// Reading the web service's replies: the status rules, the error text, the
// tokens. Pure functions of the status and the reply bytes (untrusted), so
// that they can be checked and fuzzed without a network.

#include "auth/ApiError.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace velmarinth::Auth {

struct AuthTokens {
    QString accessToken;
    QString refreshToken;
    int expiresIn = 900;  // seconds
    qint64 issuedAt = 0;  // seconds since the Unix epoch; 0 when none
};

// The readable error text of a reply: "detail" as a string, "detail" as a
// list of {loc, msg} objects ("field: message; ..."), else the first 200
// bytes of the body.
QString extractErrorMessage(const QByteArray &body);

// The reply's top-level object, or an empty object.
QJsonObject parseReplyObject(const QByteArray &body);

// "tokens" when present, else the reply itself; expires_in 900 when absent.
AuthTokens parseTokens(const QJsonObject &reply, qint64 now);

enum class ReplyErrorKind { None, Authentication, InsufficientTokens, RateLimited, Other };

// The exception a status of 400 or above maps to (None below 400). The
// message is the server's text, else the fixed text of the status.
struct ReplyVerdict {
    ReplyErrorKind kind = ReplyErrorKind::None;
    int status = 0;
    QString message;
    QJsonObject body;
};
ReplyVerdict judgeReply(int status, const QByteArray &body);

// Throws what judgeReply decided (nothing for None).
void throwVerdict(const ReplyVerdict &verdict);

inline constexpr const char *kNoTokensLeftMessage =
    "You have no AI tokens left. They renew with your monthly allowance.";

} // namespace velmarinth::Auth
