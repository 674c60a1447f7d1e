/*
 * Turns user operations into JSON POSTs and the streamed answers into Qt signals. Each streamed
 * operation runs admit, its own argument checks, prepareRequest, begin and postStream in that
 * order, because m_busy is set from prepareRequest on and a plain return after it would leave the
 * service blocked. Answers come back through handleSseEvent, and the end of the stream through
 * onStreamComplete or onStreamError, where m_busy tells whether a request still waits. A first
 * authentication failure goes through retryAfterRefresh and settleRefresh, which post m_lastPath
 * and m_lastBody again. Two serial numbers let late work notice that its request is gone.
 */
#include "ai/AIService.h"

#include "ai/SSEClient.h"
#include "auth/ApiClient.h"
#include "auth/ApiError.h"
#include "foundation/ThreadHandOff.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>
#include <QUuid>

Q_LOGGING_CATEGORY(lcAi, "velmarinth.ai.service")

namespace velmarinth::ai {

namespace {
const QString kSignInExpired = QStringLiteral("Sign-in expired. Please sign out and back in.");
constexpr qsizetype kMaxRefundReplyBytes = 64 * 1024;

// Looks at the Qt error, then the status, then the wording. The wording catches a failure whose
// status says nothing: "Token has expired" with status 0 still counts.
bool isAuthFailure(const QString &message, QNetworkReply::NetworkError netError, int httpStatus)
{
    if (netError == QNetworkReply::AuthenticationRequiredError || httpStatus == 401)
        return true;
    static const char *const kPhrases[] = {"not authenticated", "could not validate credentials", "invalid token",
                                           "token has expired", "token expired", "unauthorized",
                                           "requires authentication", "authentication required"};
    // The message is lowered before the search, so a new phrase must be written in lower case or
    // it cannot match.
    const QString lower = message.toLower();
    for (const char *phrase : kPhrases) {
        if (lower.contains(QLatin1String(phrase)))
            return true;
    }
    return false;
}

// The hints of a keyframe, under the conditions both the snapshot write-up
// and the session summary send them.
struct MetaHints {
    bool pinSent = false;
    bool zoomSent = false;
};

// Writes just the hints that carry a value and reports which geometry went in, so that
// describeSnapshot crops by the same hints it sent.
MetaHints addMetaHints(QJsonObject &body, const QString &keyframeType, int pinNumber, double pinX, double pinY,
                       const QRectF &zoomRect, const QString &userNote, double timestampSec)
{
    MetaHints sent;
    // Without a keyframe type no other hint is sent, even a valid pin or zoom.
    if (keyframeType.isEmpty())
        return sent;
    body.insert(QStringLiteral("keyframe_type"), keyframeType);
    // Negative means no pin; 0 is a number like any other.
    if (pinNumber >= 0)
        body.insert(QStringLiteral("pin_number"), pinNumber);
    // The position needs both coordinates. With pinX 0.4 and pinY -1 no pin_xy is written, though
    // pin_number may already be in the body.
    if (pinX >= 0 && pinY >= 0) {
        body.insert(QStringLiteral("pin_xy"), QJsonObject {{QStringLiteral("x"), pinX}, {QStringLiteral("y"), pinY}});
        sent.pinSent = true;
    }
    // isValid asks for a width and height above zero, so a rectangle 0.5 wide and 0 high is left
    // out although it is not null.
    if (!zoomRect.isNull() && zoomRect.isValid()) {
        body.insert(QStringLiteral("zoom_rect"),
                    QJsonObject {{QStringLiteral("x"), zoomRect.x()},
                                 {QStringLiteral("y"), zoomRect.y()},
                                 {QStringLiteral("w"), zoomRect.width()},
                                 {QStringLiteral("h"), zoomRect.height()}});
        sent.zoomSent = true;
    }
    // A note of blanks is skipped; any other note goes out as typed, with its outer blanks.
    if (!userNote.trimmed().isEmpty())
        body.insert(QStringLiteral("user_note"), userNote);
    // A timestamp of 0 is a real position and is sent; a negative one means unknown.
    if (timestampSec >= 0)
        body.insert(QStringLiteral("timestamp"), timestampSec);
    return sent;
}
} // namespace

AIService::AIService(QObject *parent)
    : QObject(parent)
    , m_network(new QNetworkAccessManager(this))
    , m_sse(new SSEClient(this))
{
    // Qt counts this time-out from the last bytes transferred, so a long answer may take more than
    // 30 seconds in all as long as data keeps coming.
    m_network->setTransferTimeout(30000);
    // A direct connection runs the handler inside the reader's emit, so the abort in
    // handleSseEvent has happened before the reader gets control back.
    connect(m_sse, &SSEClient::eventReceived, this, &AIService::handleSseEvent, Qt::DirectConnection);
    connect(m_sse, &SSEClient::streamComplete, this, &AIService::onStreamComplete, Qt::DirectConnection);
    connect(m_sse, &SSEClient::streamError, this, &AIService::onStreamError, Qt::DirectConnection);
}

AIService::~AIService()
{
    // Cancelling comes before the wait: it disconnects the refresh signals and bumps the refresh
    // serial, so an outcome that arrives late is ignored by settleRefresh.
    cancelRequest();
    // A refresh job still running uses the account layer and posts back to
    // this object: wait for it (the account layer bounds it).
    handoff::waitFor(m_refreshJob);
}

// Keeps a plain pointer and takes no ownership. With null there is neither a proactive refresh nor
// a retry. A running refresh job holds its own copy of the pointer, so the client must outlive
// that job.
void AIService::setApiClient(Auth::ApiClient *client) { m_apiClient = client; }

void AIService::setBackendUrl(const QString &url)
{
    QString stored = url;
    // The request paths begin with a slash, so a base ending in "//" loses both; otherwise the
    // joined URL would contain a double slash.
    while (stored.endsWith(QLatin1Char('/')))
        stored.chop(1);
    m_backendUrl = stored;
    qCDebug(lcAi).noquote() << "Backend URL set to" << Auth::ApiClient::redactedForLog(QUrl(stored));
}

// This copy is also replaced after a refresh, in prepareRequest, requestUndoRefund and
// settleRefresh. An empty token makes isReady false, so new requests are refused.
void AIService::setAccessToken(const QString &token)
{
    m_accessToken = token;
    qCDebug(lcAi) << "Access token" << (token.isEmpty() ? "cleared" : "set");
}

void AIService::setTransferTimeout(int ms) { m_network->setTransferTimeout(ms); }

// Tells that both values are present, not that the token is still accepted; expiry is looked at in
// prepareRequest.
bool AIService::isReady() const { return !m_backendUrl.isEmpty() && !m_accessToken.isEmpty(); }

QString AIService::notReadyReason() const
{
    if (isReady())
        return {};
    // The URL is checked first, so with both values missing the message names the URL.
    if (m_backendUrl.isEmpty())
        return QStringLiteral("Backend URL not configured.");
    return QStringLiteral("Not signed in. Please sign in to use AI features.");
}

void AIService::cancelRequest()
{
    if (m_sse->isActive())
        m_sse->abort();
    dropPendingRefresh();
    // Stops a prepareRequest that still waits for its token. If request 5 waits, cancelling makes
    // the serial 6 and a new request makes it 7; when the first one wakes, m_busy is true again,
    // and only the serial shows that it must give up.
    ++m_requestSerial;
    m_busy = false;
    m_accumulated.clear();
}

// Forgets the refresh without stopping its job. The job's outcome still arrives, but with the old
// serial, and settleRefresh drops it.
void AIService::dropPendingRefresh()
{
    // An empty connection handle tests false, so this can be called when no refresh was ever
    // started.
    if (m_onRefreshed)
        disconnect(m_onRefreshed);
    if (m_onRefused)
        disconnect(m_onRefused);
    m_onRefreshed = {};
    m_onRefused = {};
    m_refreshPending = false;
    ++m_refreshSerial;
}

void AIService::fail(const QString &message)
{
    // Cleared before the signal, so a slot connected to error can start the next request at once.
    m_busy = false;
    emit error(message);
}

// A refusal leaves m_busy and the other request state alone, so a second request that is turned
// away does not disturb the one in flight.
bool AIService::admit()
{
    if (!isReady()) {
        emit error(notReadyReason());
        return false;
    }
    if (isBusy()) {
        emit error(QStringLiteral("An AI request is already in progress."));
        return false;
    }
    return true;
}

bool AIService::prepareRequest()
{
    // Busy from here: the proactive refresh below waits in a nested event
    // loop, and a second request started from there must be refused.
    m_busy = true;
    // Remembered to find out, after the wait below, whether this is still the current request.
    const quint64 serial = ++m_requestSerial;
    // The resend in settleRefresh does not come through here, which is how both attempts carry one
    // key while a new request gets its own.
    m_idempotencyKey = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_retried = false;
    // A failed refresh does not end the request: it goes out with the old token, and a 401 answer
    // then leads to the retry.
    if (m_apiClient && m_apiClient->isAccessTokenExpired()) {
        qCInfo(lcAi) << "Access token expired/near-expiry — refreshing proactively before AI request";
        // The nested event loop can run code that deletes this service, so self must be checked
        // before any member is touched after the wait, on the exception path too.
        QPointer<AIService> self(this);
        try {
            const QString token = m_apiClient->validAccessToken();
            if (!self)
                return false;
            // An empty result keeps the old token instead of clearing it.
            if (!token.isEmpty())
                m_accessToken = token;
        } catch (const std::exception &) {
            if (!self)
                return false;
            qCWarning(lcAi) << "Proactive token refresh failed — request will fall through to the reactive 401 path";
        }
    }
    // Cancelled while the refresh waited.
    return m_requestSerial == serial && m_busy;
}

// Call it after prepareRequest has returned true. A request that was overtaken during its wait
// would otherwise replace the kind and wipe the text of the newer one.
void AIService::begin(const QString &kind)
{
    m_currentKind = kind;
    m_accumulated.clear();
    m_busy = true;
}

// The one gate for the bearer token: postStream and requestUndoRefund both ask it before they
// build the Authorization header.
bool AIService::mayCarryToken(const QUrl &url) const { return Auth::ApiClient::isSecureTarget(url); }

void AIService::postStream(const QString &path, const QJsonObject &body)
{
    // Stored before anything can fail, because settleRefresh repeats the request from these two
    // values.
    m_lastPath = path;
    m_lastBody = body;
    const QUrl url(m_backendUrl + path);
    if (!mayCarryToken(url)) {
        qCWarning(lcAi).noquote() << "Not sending the AI request to" << Auth::ApiClient::redactedForLog(url)
                                  << "(neither HTTPS nor loopback)";
        m_retried = false;
        // Names just the host, not the whole URL, in the message shown to the user.
        fail(QStringLiteral("Refusing to send the sign-in token over an unencrypted connection to %1.").arg(url.host()));
        return;
    }
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + m_accessToken.toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Accept", "text/event-stream");
    if (!m_idempotencyKey.isEmpty())
        request.setRawHeader("X-Idempotency-Key", m_idempotencyKey.toUtf8());
    const QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
    qCDebug(lcAi).noquote() << "POST" << Auth::ApiClient::redactedForLog(url) << "payload:" << payload.size() / 1024
                            << "KB";
    QNetworkReply *reply = m_network->post(request, payload);
    m_sse->start(reply);
    // The reply is the receiver here, so these connections disappear with it and do not pile up on
    // the reader, which lives as long as the service. deleteLater waits for the event loop, so
    // handlers still running can use the reply.
    connect(m_sse, &SSEClient::streamComplete, reply, &QObject::deleteLater);
    connect(m_sse, &SSEClient::streamError, reply, &QObject::deleteLater);
    // A reply the reader stopped following is released when it ends.
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

// ---- event routing -----------------------------------------------------------

void AIService::handleSseEvent(const QJsonObject &event)
{
    // An event with a missing or unknown type matches no branch below and is ignored.
    const QString type = event.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("chunk")) {
        const QString text = event.value(QStringLiteral("text")).toString();
        m_accumulated += text;
        // Snapshot text carries its key so the receiver can place it. The text of an edit command
        // is collected silently and handed out whole at the end; other kinds pass each piece on as
        // it comes.
        if (m_currentKind == QLatin1String("keyframe_describe"))
            emit snapshotDescriptionChunk(m_snapshotKey, text);
        else if (m_currentKind != QLatin1String("edit_command"))
            emit tokenReceived(text);
    } else if (type == QLatin1String("token_update")) {
        m_tokensRemaining = event.value(QStringLiteral("tokens_remaining")).toInt(0);
        emit tokensChanged(m_tokensRemaining);
    } else if (type == QLatin1String("done")) {
        // -1 stands for an absent balance, which leaves the stored one as it is. A balance of 0 is
        // real and is announced.
        const int remaining = event.value(QStringLiteral("tokens_remaining")).toInt(-1);
        if (remaining >= 0) {
            m_tokensRemaining = remaining;
            emit tokensChanged(remaining);
        }
        qCInfo(lcAi) << "Analysis complete:" << m_accumulated.size() << "chars,"
                     << "in=" << event.value(QStringLiteral("input_tokens")).toInt(0)
                     << "out=" << event.value(QStringLiteral("output_tokens")).toInt(0);
        // The request is closed before its result is emitted, so a slot that receives the answer
        // may start another request without being refused.
        m_busy = false;
        m_retried = false;
        // The request has its answer: whatever else this stream carries (a
        // second "done", an "error", more text) belongs to no request.
        m_sse->abort();
        // A local copy stays the same even if a slot begins a new request and so replaces
        // m_currentKind while the signal is still being delivered.
        const QString kind = m_currentKind;
        if (kind == QLatin1String("smart_extract")) {
            emit smartExtractReady(m_accumulated.trimmed(), m_extractFormat);
        } else if (kind == QLatin1String("keyframe_describe")) {
            emit snapshotDescriptionReady(m_snapshotKey, m_accumulated.trimmed());
        } else if (kind == QLatin1String("edit_command")) {
            // Stored before the signal, so a slot of editCommandReady can already read it through
            // lastEditUsageId and use it for an undo refund.
            m_editUsageId = event.value(QStringLiteral("usage_id")).toString();
            emit editCommandReady(m_accumulated.trimmed());
        } else if (kind == QLatin1String("create_content")) {
            emit contentReady(m_accumulated.trimmed(), m_contentFormat);
        } else if (kind == QLatin1String("polish_script") || kind == QLatin1String("highlight")
                   || kind == QLatin1String("highlight_skim")) {
            QJsonParseError parseError;
            // These kinds promise a JSON object, so the collected text is parsed as a whole. Text
            // such as [1] parses without error but is an array, and takes the fallback with the
            // reason "not an object".
            const QJsonDocument document = QJsonDocument::fromJson(m_accumulated.toUtf8(), &parseError);
            if (parseError.error == QJsonParseError::NoError && document.isObject()) {
                if (kind == QLatin1String("polish_script"))
                    emit polishScriptReady(document.object());
                else if (kind == QLatin1String("highlight"))
                    emit highlightReady(document.object());
                else
                    emit highlightSkimReady(document.object());
            } else {
                const QString reason = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                                    : QStringLiteral("not an object");
                qCWarning(lcAi).noquote()
                    << kind + QStringLiteral(": JSON parse failed (") + reason
                           + (kind == QLatin1String("polish_script") ? QStringLiteral(") — emitting analysisComplete fallback")
                                                                     : QStringLiteral(") — falling back to analysisComplete"));
                // The raw text still goes out with its kind, so the caller gets an answer even
                // when it cannot be parsed.
                emit analysisComplete(m_accumulated, kind);
            }
        } else {
            // Kinds without a signal of their own end here: the three analyse actions, "ask" and
            // "session_summary".
            emit analysisComplete(m_accumulated, kind);
        }
    } else if (type == QLatin1String("error")) {
        const int code = event.value(QStringLiteral("code")).toInt(0);
        const QString message = event.value(QStringLiteral("message")).toString();
        qCWarning(lcAi).noquote() << "SSE error: code=" << code << "msg=" << message;
        m_busy = false;
        // The request is over (or about to be sent again): whatever else
        // this stream carries belongs to no request.
        m_sse->abort();
        // The flag is set before the refresh, so a 401 on the resent request skips this branch and
        // ends in the sign-in message. m_busy is already false here; m_refreshPending keeps isBusy
        // true meanwhile.
        if (code == 401 && m_apiClient && !m_retried) {
            m_retried = true;
            qCInfo(lcAi) << "401 — refreshing token and retrying";
            retryAfterRefresh();
            return;
        }
        m_retried = false;
        if (code == 402) {
            emit tokensExhausted();
            emit error(QStringLiteral("No AI tokens remaining."));
        } else if (code == 401) {
            // Reached by a second 401, or by the first one when no account client is set.
            emit error(kSignInExpired);
        } else {
            emit error(message.isEmpty() ? QStringLiteral("AI service error.") : message);
        }
    }
}

void AIService::onStreamComplete()
{
    // "done" and "error" events clear m_busy, so it is still set here just for a stream that ended
    // without either.
    if (!m_busy)
        return;
    m_busy = false;
    m_retried = false;
    // Text that arrived without a closing "done" is delivered as the answer; no text at all is an
    // error. The kinds that normally get parsed JSON or a format receive their text through
    // analysisComplete here.
    if (m_accumulated.isEmpty()) {
        emit error(QStringLiteral("AI response ended unexpectedly."));
    } else if (m_currentKind == QLatin1String("keyframe_describe")) {
        emit snapshotDescriptionReady(m_snapshotKey, m_accumulated.trimmed());
    } else if (m_currentKind == QLatin1String("edit_command")) {
        emit editCommandReady(m_accumulated.trimmed());
    } else {
        emit analysisComplete(m_accumulated, m_currentKind);
    }
}

void AIService::onStreamError(const QString &message, QNetworkReply::NetworkError netError, int httpStatus)
{
    // A stream that was cancelled, or whose request already ended by an
    // event, has nobody waiting for it.
    if (!m_busy)
        return;
    m_busy = false;
    // Worked out once, because both the retry and the final sign-in message depend on it.
    const bool authFailure = isAuthFailure(message, netError, httpStatus);
    if (authFailure && m_apiClient && !m_retried) {
        m_retried = true;
        qCInfo(lcAi) << "HTTP-level 401 on AI request — refreshing token and retrying";
        retryAfterRefresh();
        return;
    }
    // The resent request was refused as well, so refreshing again would not help and the user has
    // to sign in.
    if (authFailure && m_retried) {
        m_retried = false;
        emit error(kSignInExpired);
        return;
    }
    m_retried = false;
    if (httpStatus == 402) {
        // Refused for lack of tokens at the HTTP level: the same news as the
        // 402 event, not a network fault.
        emit tokensExhausted();
        emit error(QStringLiteral("No AI tokens remaining."));
        return;
    }
    emit error(QStringLiteral("Network error: ") + message);
}

// ---- refresh and retry -------------------------------------------------------

void AIService::retryAfterRefresh()
{
    // Clears what an earlier refresh left and bumps the serial. The serial must be read after this
    // call, or settleRefresh would take this refresh for an old one.
    dropPendingRefresh();
    const quint64 serial = m_refreshSerial;
    // From here isBusy is true through this flag, so admit refuses other requests until the
    // refresh is settled.
    m_refreshPending = true;
    // Up to three reports can come for one refresh: this signal, the one below and the job itself.
    // The first to reach settleRefresh decides, and the captured serial makes it ignore the
    // others.
    m_onRefreshed = connect(
        m_apiClient, &Auth::ApiClient::tokensRefreshed, this,
        [this, serial] { settleRefresh(serial, RefreshOutcome::Refreshed, {}); }, Qt::SingleShotConnection);
    m_onRefused = connect(
        m_apiClient, &Auth::ApiClient::authFailed, this,
        [this, serial](const QString &) { settleRefresh(serial, RefreshOutcome::Refused, {}); },
        Qt::SingleShotConnection);
    // The job also reports how the refresh ended, because the account layer
    // emits neither signal when the refresh fails otherwise (or joined a
    // refresh someone else ran): no request is left waiting.
    Auth::ApiClient *client = m_apiClient;
    // The job runs off the GUI thread, so it works on copies of the pointer and the serial and
    // uses the service just as the target of the posted call.
    m_refreshJob = handoff::runJob([this, client, serial] {
        RefreshOutcome outcome = RefreshOutcome::Refreshed;
        QString failure;
        try {
            // Returning normally counts as refreshed. An authentication error means refused,
            // another account-layer error keeps its message, and anything else fails with an empty
            // text.
            client->refreshTokens(QString());
        } catch (const Auth::AuthenticationError &) {
            outcome = RefreshOutcome::Refused;
        } catch (const Auth::ApiError &e) {
            outcome = RefreshOutcome::Failed;
            failure = e.message;
        } catch (...) {
            outcome = RefreshOutcome::Failed;
        }
        handoff::postTo(
            this, [this, serial, outcome, failure] { settleRefresh(serial, outcome, failure); }, Qt::QueuedConnection);
    });
}

// Acts on the first report. If serial 8 is pending, the first call bumps it to 9 through
// dropPendingRefresh, and a later report that still carries 8 returns at once.
void AIService::settleRefresh(quint64 serial, RefreshOutcome outcome, const QString &failure)
{
    if (!m_refreshPending || serial != m_refreshSerial)
        return; // an older request's refresh, or already settled
    // Done before the outcome is handled, so isBusy is already false when fail emits its error.
    dropPendingRefresh();
    if (outcome == RefreshOutcome::Refreshed) {
        const QString token = m_apiClient ? m_apiClient->accessToken() : QString();
        // A refresh that reports success but leaves no token is treated as an expired sign-in, so
        // no request goes out with an empty bearer value.
        if (token.isEmpty()) {
            m_retried = false;
            fail(kSignInExpired);
            return;
        }
        m_accessToken = token;
        qCInfo(lcAi) << "Token refreshed — resending original request";
        // Drops the text of the failed attempt; otherwise the new answer would be appended to it.
        m_accumulated.clear();
        // The failure handler had cleared it. Without it the end of the resent stream would be
        // ignored.
        m_busy = true;
        // Goes straight to postStream: prepareRequest would make a new idempotency key and reset
        // m_retried, which would allow endless retries.
        postStream(m_lastPath, m_lastBody);
        return;
    }
    m_retried = false;
    // A failure without a text has nothing to show, so it gets the sign-in message too.
    if (outcome == RefreshOutcome::Refused || failure.isEmpty())
        fail(kSignInExpired);
    else
        fail(QStringLiteral("Network error: ") + failure);
}

// ---- undo refund -------------------------------------------------------------

void AIService::requestUndoRefund(const QString &usageId)
{
    // This call neither checks nor sets m_busy, so it can run beside a stream. Unless the service
    // is destroyed first, each path ends in editUndoRefundResult, where -1 means that the balance
    // is not known.
    if (usageId.isEmpty() || m_backendUrl.isEmpty() || m_accessToken.isEmpty()) {
        emit editUndoRefundResult(false, -1);
        return;
    }
    if (m_apiClient && m_apiClient->isAccessTokenExpired()) {
        // The same guard as in prepareRequest: the wait for the token may outlive this object.
        QPointer<AIService> self(this);
        try {
            const QString token = m_apiClient->validAccessToken();
            if (!self)
                return;
            if (!token.isEmpty())
                m_accessToken = token;
        } catch (const std::exception &) {
            if (!self)
                return;
            qCWarning(lcAi) << "undo refund: proactive token refresh failed";
        }
    }
    const QUrl url(m_backendUrl + QStringLiteral("/api/v1/ai/edit_command/undo_refund"));
    if (!mayCarryToken(url)) {
        qCWarning(lcAi).noquote() << "undo refund not sent to" << Auth::ApiClient::redactedForLog(url)
                                  << "(neither HTTPS nor loopback)";
        emit editUndoRefundResult(false, -1);
        return;
    }
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + m_accessToken.toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QByteArray payload =
        QJsonDocument(QJsonObject {{QStringLiteral("usage_id"), usageId}}).toJson(QJsonDocument::Compact);
    QNetworkReply *reply = m_network->post(request, payload);
    // With this as context the lambda is not run once the service is gone; the reply then goes
    // with the network manager, its parent.
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        // There is no refresh and retry here: a 401 is reported as not refunded like any other
        // failure.
        if (reply->error() != QNetworkReply::NoError) {
            qCInfo(lcAi).noquote() << "undo refund not granted:" << reply->errorString();
            emit editUndoRefundResult(false, -1);
            return;
        }
        // Reads at most 65536 bytes. JSON cut off at that point no longer parses and gives an
        // empty object, which reads as not refunded with an unknown balance.
        const QJsonObject answer = QJsonDocument::fromJson(reply->read(kMaxRefundReplyBytes)).object();
        const bool refunded = answer.value(QStringLiteral("refunded")).toBool(false);
        const int remaining = answer.value(QStringLiteral("tokens_remaining")).toInt(-1);
        if (remaining >= 0) {
            m_tokensRemaining = remaining;
            emit tokensChanged(remaining);
        }
        qCInfo(lcAi) << "undo refund result: refunded=" << refunded << "remaining=" << remaining;
        emit editUndoRefundResult(refunded, remaining);
    });
}

// ---- request operations --------------------------------------------------------

void AIService::analyse(const QString &action, const QImage &frame)
{
    if (!admit())
        return;
    // The action becomes the request kind that routes the answer, so a free value such as
    // "edit_command" would send the result to the wrong signal.
    if (action != QLatin1String("summarise") && action != QLatin1String("explain")
        && action != QLatin1String("extract")) {
        emit error(QStringLiteral("Unknown AI action: %1").arg(action));
        return;
    }
    if (!prepareRequest())
        return;
    begin(action);
    const QJsonObject body {{QStringLiteral("action"), action}, {QStringLiteral("image_base64"), encodeFrame(frame)}};
    postStream(QStringLiteral("/api/v1/ai/analyse"), body);
}

void AIService::ask(const QString &question, const QImage &frame)
{
    if (!admit())
        return;
    const QString trimmed = question.trimmed();
    if (trimmed.isEmpty()) {
        emit error(QStringLiteral("Type a question first — the box is empty."));
        return;
    }
    if (!prepareRequest())
        return;
    begin(QStringLiteral("ask"));
    // Trimmed first and then cut, so outer blanks do not use up the 2000 characters.
    QJsonObject body {{QStringLiteral("question"), cutText(trimmed, kMaxQuestionChars)}};
    const QString image = encodeFrame(frame);
    // The frame is optional here: an empty encoding leaves the field out, while analyse sends the
    // field in any case.
    if (!image.isEmpty())
        body.insert(QStringLiteral("image_base64"), image);
    postStream(QStringLiteral("/api/v1/ai/ask"), body);
}

void AIService::describeSnapshot(const QImage &frame, const QString &key, const KeyframeMeta &meta)
{
    if (!admit())
        return;
    if (frame.isNull()) {
        emit error(QStringLiteral("AI write-up: no frame to analyse for this snapshot."));
        return;
    }
    if (key.isEmpty()) {
        emit error(QStringLiteral("AI write-up: missing snapshot key."));
        return;
    }
    if (!prepareRequest())
        return;
    begin(QStringLiteral("keyframe_describe"));
    // Set once the request is certain to go ahead. Set earlier, a refused call would relabel the
    // chunks of the stream that is running.
    m_snapshotKey = key;
    QJsonObject body {{QStringLiteral("action"), QStringLiteral("keyframe_writeup")},
                      {QStringLiteral("image_base64"), encodeFrame(frame)}};
    const MetaHints sent = addMetaHints(body, meta.keyframeType, meta.pinNumber, meta.pinX, meta.pinY, meta.zoomRect,
                                        meta.userNote, meta.timestampSec);
    // The crop goes along with the full frame and follows the hints that were really sent. A hint
    // that was left out is passed as an empty rectangle or as the point (-1, -1).
    if (sent.zoomSent || sent.pinSent) {
        const QRect crop = cropRectFor(frame.size(), sent.zoomSent ? meta.zoomRect : QRectF(),
                                       sent.pinSent ? QPointF(meta.pinX, meta.pinY) : QPointF(-1, -1));
        if (!crop.isNull() && crop.isValid()) {
            const QString encoded = encodeFrame(frame, crop);
            // A crop that cannot be computed or encoded is left out, and the request goes on with
            // the full frame.
            if (!encoded.isEmpty())
                body.insert(QStringLiteral("crop_base64"), encoded);
        }
    }
    postStream(QStringLiteral("/api/v1/ai/analyse"), body);
}

void AIService::summariseSession(const QString &sessionId, const QList<SummaryFrame> &frames)
{
    if (!admit())
        return;
    if (!prepareRequest())
        return;
    begin(QStringLiteral("session_summary"));
    QJsonArray images;
    QJsonArray frameMeta;
    // Takes the first five frames and ignores the rest; an empty list sends two empty arrays.
    for (qsizetype i = 0; i < frames.size() && i < kMaxSummaryImages; ++i) {
        const SummaryFrame &frame = frames.at(i);
        images.append(encodeFrame(frame.image));
        QJsonObject meta;
        addMetaHints(meta, frame.keyframeType, frame.pinNumber, frame.pinX, frame.pinY, frame.zoomRect, frame.userNote,
                     frame.timestampSec);
        // Appended even when it is empty, so that entry i of frame_meta describes entry i of
        // images.
        frameMeta.append(meta);
    }
    const QJsonObject body {{QStringLiteral("action"), QStringLiteral("session_summary")},
                            {QStringLiteral("session_id"), sessionId},
                            {QStringLiteral("images"), images},
                            {QStringLiteral("frame_meta"), frameMeta}};
    postStream(QStringLiteral("/api/v1/ai/analyse"), body);
}

void AIService::smartExtract(const QImage &frame, const QString &formatHint)
{
    if (!admit())
        return;
    if (frame.isNull()) {
        emit error(QStringLiteral("Smart Extract: no frame to send."));
        return;
    }
    if (!prepareRequest())
        return;
    begin(QStringLiteral("smart_extract"));
    // Kept until the answer arrives, because smartExtractReady hands it back with the text.
    m_extractFormat = formatHint;
    const QJsonObject body {{QStringLiteral("image_base64"), encodeFrame(frame)},
                            {QStringLiteral("format_hint"), formatHint}};
    postStream(QStringLiteral("/api/v1/ai/smart-extract"), body);
}

void AIService::resolveEditCommand(const QString &instruction, const QString &contextJson, const QImage &frame,
                                   bool *instructionTrimmed)
{
    // Reset before any check, so the caller reads false after a refusal too. It may be written
    // again after prepareRequest, so the pointer must stay valid through that wait.
    if (instructionTrimmed)
        *instructionTrimmed = false;
    if (!admit())
        return;
    QString trimmed = instruction.trimmed();
    if (trimmed.isEmpty()) {
        emit error(QStringLiteral("Type an editing command first — the box is empty."));
        return;
    }
    if (!prepareRequest())
        return;
    begin(QStringLiteral("edit_command"));
    // Forgets the id of the previous command, so that a failure of this one does not leave an id
    // behind that belongs to another edit.
    m_editUsageId.clear();
    if (trimmed.size() > kMaxInstructionChars) {
        trimmed = cutText(trimmed, kMaxInstructionChars);
        if (instructionTrimmed)
            *instructionTrimmed = true;
        qCWarning(lcAi) << "edit command instruction trimmed to fit the" << kMaxInstructionChars << "char cap";
    }
    QJsonObject body {{QStringLiteral("instruction"), trimmed}};
    // A context that is too long is dropped whole, because cut JSON would no longer parse: 2000
    // characters are sent, 2001 are not.
    if (!contextJson.isEmpty() && contextJson.size() <= kMaxContextChars)
        body.insert(QStringLiteral("context_json"), contextJson);
    const QString image = encodeFrame(frame);
    if (!image.isEmpty())
        body.insert(QStringLiteral("image_base64"), image);
    postStream(QStringLiteral("/api/v1/ai/edit_command"), body);
}

void AIService::polishScript(const QString &format, const QString &audience,
                             const QList<recording::PolishFrame> &frames, const QString &userHint,
                             const QString &sessionTitle, qint64 recordingDurationMs)
{
    if (!admit())
        return;
    // The frames and the format are checked before prepareRequest, so a refusal costs no token
    // refresh and leaves the service free.
    if (frames.isEmpty()) {
        emit error(QStringLiteral("Polish needs at least one frame from the recording — this session looks empty."));
        return;
    }
    if (format != QLatin1String("tutorial") && format != QLatin1String("bug_report")
        && format != QLatin1String("social")) {
        emit error(QStringLiteral("Unknown Polish format: %1").arg(format));
        return;
    }
    if (!prepareRequest())
        return;
    begin(QStringLiteral("polish_script"));
    QJsonObject body {{QStringLiteral("format"), format}};
    if (!audience.isEmpty())
        body.insert(QStringLiteral("audience"), audience);
    // The frames are encoded side by side on the pool (each encoding is
    // independent): twenty large frames one after the other would hold the
    // GUI thread for several live-view frames.
    const qsizetype count = std::min<qsizetype>(frames.size(), kMaxPolishFrames);
    // At most the first 20 frames are taken; their order is kept.
    const QList<recording::PolishFrame> taken = frames.mid(0, count);
    QList<QFuture<QString>> encodings;
    encodings.reserve(count);
    // Each job captures its image by value. QImage shares its pixels between copies, so this is
    // cheap and the job does not depend on the list.
    for (const recording::PolishFrame &frame : taken)
        encodings.append(handoff::runJob([image = frame.image] { return encodeFrame(image); }));
    QList<QString> encoded;
    encoded.reserve(count);
    // Collected in the order the jobs were started, whichever finishes first, so encoded.at(i)
    // belongs to frames.at(i) below.
    for (QFuture<QString> &encoding : encodings) {
        handoff::waitFor(encoding);
        encoded.append(encoding.result());
    }
    QJsonArray sampled;
    for (qsizetype i = 0; i < count; ++i) {
        const recording::PolishFrame &frame = frames.at(i);
        // A frame without a source is sent as "uniform", so the field is present in every entry,
        // while ocr_title is left out when empty.
        QJsonObject entry {{QStringLiteral("id"), frame.id},
                           {QStringLiteral("timestamp_ms"), frame.timestampMs},
                           {QStringLiteral("source"), frame.source.isEmpty() ? QStringLiteral("uniform") : frame.source}};
        if (!frame.ocrTitle.isEmpty())
            entry.insert(QStringLiteral("ocr_title"), frame.ocrTitle);
        entry.insert(QStringLiteral("image_base64"), encoded.at(i));
        sampled.append(entry);
    }
    body.insert(QStringLiteral("sampled_frames"), sampled);
    if (!userHint.isEmpty())
        body.insert(QStringLiteral("user_hint"), userHint);
    if (!sessionTitle.isEmpty())
        body.insert(QStringLiteral("session_title"), sessionTitle);
    // Sent without a check, unlike the optional texts above, so a duration of 0 goes out as 0.
    body.insert(QStringLiteral("recording_duration_ms"), recordingDurationMs);
    postStream(QStringLiteral("/api/v1/ai/polish-script"), body);
}

} // namespace velmarinth::ai
