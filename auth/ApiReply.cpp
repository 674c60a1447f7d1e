/*
 * Turns a reply's status and raw bytes into either tokens or an error that can be thrown. A failed
 * reply goes through judgeReply, which takes its text from extractErrorMessage and picks a kind;
 * throwVerdict then turns that kind into the matching exception. An empty text means "nothing
 * readable", and judgeReply fills in a fixed message for it. The functions share no state, so
 * results depend on the arguments alone.
 */
#include "auth/ApiReply.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace velmarinth::Auth {

namespace {

QString firstBytes(const QByteArray &body)
{
    // The limit counts bytes before decoding: 200 ASCII letters fit, but only 100 two-byte
    // characters.
    return QString::fromUtf8(body.left(200));
}

} // namespace

QString extractErrorMessage(const QByteArray &body)
{
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    // A body that is not JSON, such as a proxy's HTML page, is shown as it came. An empty body
    // also ends here and yields an empty text.
    if (error.error != QJsonParseError::NoError)
        return firstBytes(body);
    const QJsonValue detail = doc.object().value(QLatin1String("detail"));
    if (detail.isString())
        return detail.toString();
    if (detail.isArray()) {
        const QJsonArray items = detail.toArray();
        bool allObjects = true;
        for (const QJsonValue &item : items)
            allObjects = allObjects && item.isObject();
        // One entry that is not an object sends the whole reply to the raw text below. An empty
        // list passes this test and gives an empty string.
        if (allObjects) {
            QStringList pieces;
            for (const QJsonValue &item : items) {
                const QJsonObject entry = item.toObject();
                const QJsonArray loc = entry.value(QLatin1String("loc")).toArray();
                QString where = QStringLiteral("?");
                if (!loc.isEmpty()) {
                    // The last element names the field itself: loc ["body", "email"] with msg
                    // "field required" becomes "email: field required", and a trailing list index
                    // 2 becomes "2".
                    const QJsonValue last = loc.last();
                    where = last.isString() ? last.toString()
                          : last.isDouble() ? QString::number(last.toDouble())
                                            : QStringLiteral("?");
                }
                const QJsonValue msg = entry.value(QLatin1String("msg"));
                // Both values go into one arg() call, so a "%1" or "%2" inside the server's text
                // is not replaced in turn.
                pieces << QStringLiteral("%1: %2").arg(where, msg.isString() ? msg.toString() : QStringLiteral("?"));
            }
            return pieces.join(QLatin1String("; "));
        }
    }
    return firstBytes(body);
}

QJsonObject parseReplyObject(const QByteArray &body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    return doc.isObject() ? doc.object() : QJsonObject();
}

AuthTokens parseTokens(const QJsonObject &reply, qint64 now)
{
    const QJsonObject tokens = reply.contains(QLatin1String("tokens"))
                                   ? reply.value(QLatin1String("tokens")).toObject()
                                   : reply;
    AuthTokens out;
    out.accessToken = tokens.value(QLatin1String("access_token")).toString();
    out.refreshToken = tokens.value(QLatin1String("refresh_token")).toString();
    // 3600.7 becomes 3600, while 0, 0.5, 4e9 and the string "3600" all give 900.
    const QJsonValue expires = tokens.value(QLatin1String("expires_in"));
    // Out-of-range numbers are treated like a missing value rather than
    // wrapped into a negative or tiny lifetime.
    out.expiresIn = expires.isDouble() && expires.toDouble() >= 1 && expires.toDouble() <= 315360000.0
                        ? int(expires.toDouble())
                        : 900;
    out.issuedAt = now;
    return out;
}

ReplyVerdict judgeReply(int status, const QByteArray &body)
{
    ReplyVerdict verdict;
    verdict.status = status;
    // Status 0 passes as None too, so a caller must handle a missing answer before relying on the
    // verdict.
    if (status < 400)
        return verdict;
    const QString text = extractErrorMessage(body);
    switch (status) {
    case 401:
        verdict.kind = ReplyErrorKind::Authentication;
        verdict.message = text.isEmpty() ? QStringLiteral("Authentication failed.") : text;
        break;
    case 402:
        verdict.kind = ReplyErrorKind::InsufficientTokens;
        verdict.message = text.isEmpty() ? QString::fromLatin1(kNoTokensLeftMessage) : text;
        break;
    case 429:
        verdict.kind = ReplyErrorKind::RateLimited;
        verdict.message = text.isEmpty() ? QStringLiteral("Rate limited. Please try again.") : text;
        // The body is kept for this kind and for Other only; the 401 and 402 exceptions are built
        // from a message alone.
        verdict.body = parseReplyObject(body);
        break;
    default:
        verdict.kind = ReplyErrorKind::Other;
        verdict.message = text.isEmpty() ? QStringLiteral("Server error (%1)").arg(status) : text;
        verdict.body = parseReplyObject(body);
        break;
    }
    return verdict;
}

void throwVerdict(const ReplyVerdict &verdict)
{
    switch (verdict.kind) {
    case ReplyErrorKind::None:
        return;
    case ReplyErrorKind::Authentication:
        // This type and the next derive from ApiError, so a caller that treats them apart must
        // catch them before the base class.
        throw AuthenticationError(verdict.message);
    case ReplyErrorKind::InsufficientTokens:
        throw InsufficientTokensError(verdict.message);
    case ReplyErrorKind::RateLimited:
    case ReplyErrorKind::Other:
        throw ApiError(verdict.status, verdict.message, verdict.body);
    }
}

} // namespace velmarinth::Auth
