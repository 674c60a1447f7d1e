/*
 * Sends JSON requests to the service and keeps the session's tokens. Calls block: a network
 * exchange runs a nested event loop in the calling thread until the reply, a timeout or abortAll
 * ends it. An authenticated request renews an expiring token first, and after a 401 it renews and
 * retries once; one caller does the renewing while others wait for its result. m_mutex guards
 * tokens and refresh state, m_flightMutex the running replies, and neither is held while waiting.
 * m_epoch grows whenever tokens are dropped, which lets late answers for an ended session be
 * recognised.
 */
#include "auth/ApiClient.h"

#include "foundation/ThreadHandOff.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

Q_LOGGING_CATEGORY(lcApi, "velmarinth.api")

namespace velmarinth::Auth {

namespace {

// Replies are JSON objects of a few KiB; anything past this is not one.
constexpr qint64 kMaxReplyBytes = 4 * 1024 * 1024;

// An empty object gives no bytes at all instead of "{}", so executeRequest can tell a DELETE
// without a body from one with a body.
QByteArray compactJson(const QJsonObject &body)
{
    return body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// Looks at top-level keys only, and the key's presence is enough whatever its value. A hit makes
// executeRequest refuse a target that is neither HTTPS nor loopback, so a new request field that
// holds a credential has to be added here.
bool bodyCarriesSecret(const QJsonObject &body)
{
    for (const char *key : {"password", "refresh_token", "code", "code_verifier"})
        if (body.contains(QLatin1String(key)))
            return true;
    return false;
}

// Used when no HTTP status came and neither our own time limit nor an earlier shutdown explains
// it.
QString transportFailure(QNetworkReply *reply)
{
    switch (reply->error()) {
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("The request was cancelled.");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("Could not make a secure connection to the server (%1).").arg(reply->errorString());
    default:
        return QStringLiteral("Could not reach the server (%1).").arg(reply->errorString());
    }
}

} // namespace

// One trailing slash is cut off because executeRequest appends "/api/v1" and the path: "host/"
// then gives "host/api/v1/auth/me" without a double slash.
ApiClient::ApiClient(const QString &baseUrl, QObject *parent)
    : QObject(parent)
    , m_baseUrl(baseUrl.endsWith(QLatin1Char('/')) ? baseUrl.chopped(1) : baseUrl)
    , m_nam(new QNetworkAccessManager(this))
{
    qCInfo(lcApi).noquote() << "ApiClient initialised:" << redactedForLog(QUrl(m_baseUrl));
}

ApiClient::~ApiClient() = default;

// The last owner may let go in any thread, but a QObject has to be destroyed in its own. From
// another thread the deletion is therefore posted, and it happens once the client's thread runs
// its event loop.
std::shared_ptr<ApiClient> ApiClient::create(const QString &baseUrl)
{
    return std::shared_ptr<ApiClient>(new ApiClient(baseUrl), [](ApiClient *client) {
        if (QThread::currentThread() == client->thread())
            delete client;
        else
            client->deleteLater();
    });
}

// ---- tokens --------------------------------------------------------------------

qint64 ApiClient::now() const
{
    return m_now ? m_now() : QDateTime::currentSecsSinceEpoch();
}

void ApiClient::setClock(std::function<qint64()> nowSeconds)
{
    QMutexLocker lock(&m_mutex);
    m_now = std::move(nowSeconds);
}

// The value bounds each exchange in executeRequest and, with a margin, the wait for another
// caller's refresh. Zero or a negative number restores 30 seconds.
void ApiClient::setTransferTimeout(int ms)
{
    QMutexLocker lock(&m_mutex);
    m_transferTimeoutMs = ms > 0 ? ms : 30000;
}

int ApiClient::transferTimeout() const
{
    QMutexLocker lock(&m_mutex);
    return m_transferTimeoutMs;
}

// The caller holds m_mutex. A token counts as expiring 60 seconds early, so it does not run out on
// the way to the server: issued at 1000 with a lifetime of 900, it is renewed from 1840 on instead
// of 1900.
bool ApiClient::expiringLocked() const
{
    return now() >= m_tokens.issuedAt + m_tokens.expiresIn - 60;
}

// The caller holds m_mutex and emits the fitting signal after releasing it. The raised epoch tells
// a refresh or sign-in still under way that its session is gone.
void ApiClient::resetTokensLocked()
{
    m_tokens = AuthTokens();
    m_hasTokens = false;
    ++m_epoch;
}

// Returns what is held, even if it has expired; validAccessToken is the one that renews.
QString ApiClient::accessToken() const
{
    QMutexLocker lock(&m_mutex);
    return m_tokens.accessToken;
}

QString ApiClient::refreshToken() const
{
    QMutexLocker lock(&m_mutex);
    return m_tokens.refreshToken;
}

// Copies both tokens under one lock, so they belong together; separate calls to accessToken and
// refreshToken could fall on either side of a renewal.
AuthTokens ApiClient::heldTokens() const
{
    QMutexLocker lock(&m_mutex);
    return m_hasTokens ? m_tokens : AuthTokens();
}

bool ApiClient::hasTokens() const
{
    QMutexLocker lock(&m_mutex);
    return m_hasTokens;
}

// A missing or nonsensical lifetime is taken as 900 seconds. The signal is emitted outside the
// locked scope, so a directly connected slot does not run with m_mutex held.
void ApiClient::setTokens(const QString &access, const QString &refresh, int expiresIn)
{
    const int lifetime = expiresIn < 1 ? 900 : expiresIn;
    {
        QMutexLocker lock(&m_mutex);
        m_tokens = AuthTokens {access, refresh, lifetime, now()};
        m_hasTokens = true;
    }
    qCInfo(lcApi).noquote() << "Tokens set (expires in" << lifetime << "s)";
    emit tokensChanged(access);
}

// Drops the session locally without telling the server, which is what logout adds.
void ApiClient::clearTokens()
{
    {
        QMutexLocker lock(&m_mutex);
        resetTokensLocked();
    }
    emit tokensChanged(QString());
}

// Also true when there is no token at all, so false means one that can be used now.
bool ApiClient::isAccessTokenExpired() const
{
    QMutexLocker lock(&m_mutex);
    return !(m_hasTokens && !m_tokens.accessToken.isEmpty() && !expiringLocked());
}

QString ApiClient::validAccessToken()
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_hasTokens && !m_tokens.accessToken.isEmpty() && !expiringLocked())
            return m_tokens.accessToken;
    }
    // The outcome is not looked at: after Busy the token returned is the one held so far, which
    // may be about to expire. A failed renewal leaves here as an exception.
    refreshInternal(QString());
    return accessToken();
}

void ApiClient::refreshTokens(const QString &reason)
{
    refreshInternal(reason);
}

// The first caller does the renewal and the others wait for it, so a refresh token is not spent
// several times at once. Joined means another caller's renewal succeeded, Busy that this thread is
// already inside one. The reason, if given, replaces the server's text when the refresh itself is
// answered with 401.
ApiClient::RefreshOutcome ApiClient::refreshInternal(const QString &reason)
{
    QMutexLocker lock(&m_mutex);
    if (m_refreshing) {
        // This thread is already inside that refresh (a nested event loop):
        // waiting here would wait for ourselves.
        if (m_refreshOwner == QThread::currentThread())
            return RefreshOutcome::Busy;
        // Each settled refresh raises the serial. If it is unchanged after the wait, the refresh
        // did not end: the timer fired, or abortAll woke the waiters without settling anything.
        const quint64 serial = m_refreshSerial;
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        // Connected before the mutex is released, so the end of the refresh
        // cannot slip between the check and the wait.
        connect(this, &ApiClient::refreshSettled, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        // One second more than the refresh request itself may take, so its owner has time to
        // settle before the waiters give up: 31 seconds for a limit of 30.
        const int bound = m_transferTimeoutMs + 1000;
        lock.unlock();
        limit.start(bound);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        lock.relock();
        if (m_refreshSerial == serial)
            throw ApiError(0, QStringLiteral("Renewing the session took too long. Please try again."));
        // The waiter takes over the owner's result, so both see the same status and message.
        if (m_lastRefreshStatus == 200)
            return RefreshOutcome::Joined;
        const QString message = m_lastRefreshMessage;
        if (m_lastRefreshStatus == 401)
            throw AuthenticationError(message);
        throw ApiError(m_lastRefreshStatus, message);
    }

    m_refreshing = true;
    m_refreshOwner = QThread::currentThread();
    // Still under the lock that set m_refreshing, so no other thread has seen the flag and nobody
    // needs waking.
    if (!m_hasTokens || m_tokens.refreshToken.isEmpty()) {
        m_refreshing = false;
        m_refreshOwner = nullptr;
        throw AuthenticationError(QStringLiteral("No refresh token available."));
    }
    const QByteArray body = compactJson(QJsonObject {{QStringLiteral("refresh_token"), m_tokens.refreshToken}});
    // Remembered to notice a sign-out during the request. The lock has to go before
    // executeRequest, which takes m_mutex itself and then waits.
    const quint64 epoch = m_epoch;
    lock.unlock();

    // Ends the refresh for everyone: the state, how it ended, the waiters.
    auto settle = [this](int status, const QString &message) {
        {
            QMutexLocker settleLock(&m_mutex);
            m_refreshing = false;
            m_refreshOwner = nullptr;
            m_lastRefreshStatus = status;
            m_lastRefreshMessage = message;
            ++m_refreshSerial;
        }
        emit refreshSettled();
    };

    Attempt attempt;
    // Sent without the old access token, but marked as secret because the body holds the refresh
    // token. An exception has to be settled before it travels on, or the waiters would sit out
    // their time limit.
    try {
        attempt = executeRequest(QStringLiteral("POST"), QStringLiteral("/auth/refresh"), body, {}, false, true);
    } catch (const ApiError &e) {
        settle(e.status, e.message);
        throw;
    }

    // No HTTP answer says nothing about the session, so the tokens are kept for a later try.
    if (attempt.status == 0) {
        settle(0, attempt.failure);
        throw ApiError(0, attempt.failure);
    }

    lock.relock();
    if (epoch != m_epoch) {
        // Signed out (or the tokens were dropped) while the refresh ran: its
        // answer belongs to a session that no longer exists.
        lock.unlock();
        const QString message = QStringLiteral("Signed out while the session was being renewed.");
        settle(0, message);
        throw ApiError(0, message);
    }
    // The server rejected the refresh token, so the session is over and the tokens go. Listeners
    // of authFailed get the bare message, which may be empty, while the exception carries a text
    // fit to show.
    if (attempt.status == 401) {
        resetTokensLocked();
        lock.unlock();
        const QString message = reason.isEmpty() ? extractErrorMessage(attempt.body) : reason;
        const QString shown = message.isEmpty() ? QStringLiteral("Session expired. Please sign in again.") : message;
        settle(401, shown);
        emit authFailed(message);
        throw AuthenticationError(shown);
    }
    // Other statuses, such as 500, fail this attempt but leave the tokens in place.
    if (attempt.status != 200) {
        lock.unlock();
        const QString text = extractErrorMessage(attempt.body);
        const QString message = text.isEmpty() ? QStringLiteral("Token refresh failed") : text;
        settle(attempt.status, message);
        throw ApiError(attempt.status, message);
    }
    m_tokens = parseTokens(parseReplyObject(attempt.body), now());
    m_hasTokens = true;
    lock.unlock();
    settle(200, QString());
    emit tokensRefreshed();
    qCInfo(lcApi) << "Tokens refreshed successfully";
    return RefreshOutcome::Refreshed;
}

// ---- requests ------------------------------------------------------------------

QString ApiClient::userAgent()
{
    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty())
        version = QStringLiteral("1.0.35");
    return QStringLiteral("Velmarinth/%1 (%2)").arg(version, QStringLiteral("linux"));
}

QString ApiClient::redactedForLog(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

// Plain HTTP is accepted only where the traffic stays on this machine. Names other than localhost
// are not looked up: QHostAddress parses numeric addresses only, so a host name gives a null
// address and is refused.
bool ApiClient::isSecureTarget(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Closes the client for good: m_closed is not cleared again, and later requests come back as
// cancelled. Aborts are posted to the replies, not called here, because a reply may live in
// another thread. The final signal wakes callers waiting for a refresh.
void ApiClient::abortAll()
{
    {
        QMutexLocker lock(&m_flightMutex);
        m_closed = true;
        for (auto it = m_inFlight.cbegin(); it != m_inFlight.cend(); ++it) {
            QNetworkReply *reply = it.key();
            handoff::postTo(reply, [reply] { reply->abort(); });
        }
    }
    emit refreshSettled();
}

// Makes one attempt without judging the answer. Status 0 means no usable HTTP reply, with the
// explanation in failure; otherwise body holds the reply, also for statuses such as 404. It throws
// only when no reply object could be made, for instance for an unknown method. A bearer replaces
// the stored token and works even without one.
ApiClient::Attempt ApiClient::executeRequest(const QString &method, const QString &path, const QByteArray &body,
                                             const QUrlQuery &query, bool withAuth, bool carriesSecret,
                                             const QString *bearer)
{
    Attempt attempt;
    QUrl url(m_baseUrl + QStringLiteral("/api/v1") + path);
    if (!query.isEmpty())
        url.setQuery(query);

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Accept", "application/json");
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent());
    int timeoutMs = 30000;
    {
        QMutexLocker lock(&m_mutex);
        timeoutMs = m_transferTimeoutMs;
        if (withAuth && (bearer || m_hasTokens)) {
            // Recorded so that request() can see after a 401 whether the stored token has changed
            // since.
            attempt.sentToken = bearer ? *bearer : m_tokens.accessToken;
            request.setRawHeader("Authorization", "Bearer " + attempt.sentToken.toUtf8());
        }
    }
    request.setTransferTimeout(timeoutMs);

    // Checked before anything is sent, and by the header as well as the flag, so a token is
    // covered even when the body holds no secret.
    if ((carriesSecret || request.hasRawHeader("Authorization")) && !isSecureTarget(url)) {
        attempt.failure = QStringLiteral("Refusing to send sign-in details over an unencrypted connection to %1.")
                              .arg(url.host());
        qCWarning(lcApi).noquote() << "Not sending" << method << path << "to" << redactedForLog(url)
                                   << "(neither HTTPS nor loopback)";
        return attempt;
    }
    {
        QMutexLocker lock(&m_flightMutex);
        if (m_closed) {
            attempt.failure = QStringLiteral("The request was cancelled.");
            return attempt;
        }
    }

    // An access manager serves only its own thread.
    std::unique_ptr<QNetworkAccessManager> ownManager;
    QNetworkAccessManager *nam = m_nam;
    if (QThread::currentThread() != thread()) {
        ownManager = std::make_unique<QNetworkAccessManager>();
        nam = ownManager.get();
    }

    QNetworkReply *reply = nullptr;
    if (method == QLatin1String("GET"))
        reply = nam->get(request);
    else if (method == QLatin1String("POST"))
        reply = nam->post(request, body);
    else if (method == QLatin1String("DELETE"))
        reply = body.isEmpty() ? nam->deleteResource(request) : nam->sendCustomRequest(request, "DELETE", body);
    else if (method == QLatin1String("PUT"))
        reply = nam->put(request, body);
    if (!reply)
        throw ApiError(0, QStringLiteral("Failed to create network request"));

    // The nested loop also delivers unrelated events, so a slot may call into this client again
    // while it runs; refreshInternal recognises that case by m_refreshOwner.
    QEventLoop loop;
    bool tooLarge = false;
    const auto finished = connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Aborts as soon as the limit of 4194304 bytes is passed instead of buffering the rest. The
    // flag is set first because abort reports progress to the code below only as a finished reply.
    // The loop is the context object, so the connection to these local variables ends with it.
    connect(reply, &QNetworkReply::downloadProgress, &loop, [&tooLarge, reply](qint64 received, qint64) {
        if (received > kMaxReplyBytes && !tooLarge) {
            tooLarge = true;
            reply->abort();
        }
    });
    // Bounds the whole exchange. The request's transfer timeout does not, since it starts again
    // whenever data moves.
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);

    bool closed = false;
    {
        // Checked again under the lock that guards the insert: either abortAll finds this reply in
        // the map, or this code sees m_closed. The earlier check alone would leave a gap between
        // the two.
        QMutexLocker lock(&m_flightMutex);
        closed = m_closed;
        if (!closed)
            m_inFlight.insert(reply, &loop);
    }
    // A reply that has already finished will not signal again, and the loop would run until the
    // time limit.
    if (!closed && !reply->isFinished()) {
        limit.start(timeoutMs);
        loop.exec();
    }
    {
        // Taken out before the reply can be destroyed, so abortAll does not meet a dangling
        // pointer.
        QMutexLocker lock(&m_flightMutex);
        m_inFlight.remove(reply);
    }

    bool timedOut = false;
    if (!reply->isFinished()) {
        // No answer in time (or shutting down): the reply is ended here, so
        // nothing of it arrives later.
        disconnect(finished);
        timedOut = !closed;
        reply->abort();
    }
    // The attribute is unset when no HTTP status arrived, and toInt turns that into 0.
    attempt.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The headers may already have brought a status such as 200, so it is reset to mark the
    // attempt as failed.
    if (tooLarge) {
        attempt.status = 0;
        attempt.failure = QStringLiteral("The server's reply was too large.");
    } else if (attempt.status == 0) {
        // Rounds up to whole seconds: 30000 ms gives 30, 1500 ms gives 2, and a limit under a
        // second gives 1 instead of 0.
        attempt.failure = timedOut ? QStringLiteral("The server did not answer within %1 seconds.").arg((timeoutMs + 999) / 1000)
                        : closed   ? QStringLiteral("The request was cancelled.")
                                   : transportFailure(reply);
    } else {
        attempt.body = reply->readAll();
    }
    // A temporary manager owns its reply and deletes it on return; only replies of the shared
    // manager need this.
    if (!ownManager)
        reply->deleteLater();
    return attempt;
}

// Throws for failures and otherwise returns the reply object. With withAuth but no tokens the
// request goes out without an Authorization header, and the server decides.
QJsonObject ApiClient::request(const QString &method, const QString &path, const QJsonObject &body,
                               const QUrlQuery &query, bool withAuth)
{
    if (withAuth) {
        bool expiring = false;
        {
            QMutexLocker lock(&m_mutex);
            expiring = m_hasTokens && expiringLocked();
        }
        // Renewing ahead saves a round trip that would end in 401. A failed renewal throws, so the
        // request itself is not sent.
        if (expiring)
            refreshInternal(QString());
    }

    const QByteArray bytes = compactJson(body);
    const bool secret = bodyCarriesSecret(body);
    Attempt attempt = executeRequest(method, path, bytes, query, withAuth, secret);
    // One retry only: a second 401 goes on to judgeReply. Requests without auth skip this, so a
    // wrong password at sign-in does not set off a refresh.
    if (attempt.status == 401 && withAuth) {
        const QString text = extractErrorMessage(attempt.body);
        bool renewedMeanwhile = false;
        {
            QMutexLocker lock(&m_mutex);
            renewedMeanwhile = m_hasTokens && !m_tokens.accessToken.isEmpty()
                            && m_tokens.accessToken != attempt.sentToken;
        }
        // Another caller renewed the token while this request was on its
        // way: retry with that one instead of spending the refresh token.
        if (!renewedMeanwhile && refreshInternal(text) == RefreshOutcome::Busy)
            throw ApiError(0, QStringLiteral("The session is being renewed. Please try again."));
        // executeRequest reads the stored token anew, so the retry carries the renewed one.
        attempt = executeRequest(method, path, bytes, query, withAuth, secret);
    }
    if (attempt.status == 0)
        throw ApiError(0, attempt.failure);

    const ReplyVerdict verdict = judgeReply(attempt.status, attempt.body);
    if (attempt.status >= 400)
        qCWarning(lcApi).noquote() << "API" << method << path << "failed · HTTP" << attempt.status;
    // Announced before throwVerdict, because an exception from there would skip the signal.
    if (verdict.kind == ReplyErrorKind::Authentication)
        emit authFailed(extractErrorMessage(attempt.body));
    throwVerdict(verdict);
    return parseReplyObject(attempt.body);
}

QJsonObject ApiClient::getJson(const QString &path, const QUrlQuery &query, bool withAuth)
{
    return request(QStringLiteral("GET"), path, {}, query, withAuth);
}

QJsonObject ApiClient::postJson(const QString &path, const QJsonObject &body, bool withAuth)
{
    return request(QStringLiteral("POST"), path, body, {}, withAuth);
}

// ---- account requests ----------------------------------------------------------

QJsonObject ApiClient::signInRequest(const QString &path, const QJsonObject &body)
{
    // Taken before the request, so a sign-out while it runs shows as a changed epoch and the new
    // tokens are not stored. The request goes out without auth, since an old session has no part
    // in a sign-in.
    quint64 epoch = 0;
    {
        QMutexLocker lock(&m_mutex);
        epoch = m_epoch;
    }
    const QJsonObject reply = request(QStringLiteral("POST"), path, body, {}, false);
    const AuthTokens tokens = parseTokens(reply, now());
    // A reply without an access token (a proxy's page, a broken service) is
    // not a sign-in.
    if (tokens.accessToken.isEmpty())
        throw ApiError(0, QStringLiteral("The server's reply could not be read. Please try again."));
    {
        QMutexLocker lock(&m_mutex);
        if (epoch != m_epoch)
            throw ApiError(0, QStringLiteral("Signed out before the sign-in finished."));
    }
    setTokens(tokens.accessToken, tokens.refreshToken, tokens.expiresIn);
    return reply;
}

void ApiClient::login(const QString &email, const QString &password)
{
    signInRequest(QStringLiteral("/auth/login"),
                  {{QStringLiteral("email"), email}, {QStringLiteral("password"), password}});
}

void ApiClient::registerAccount(const QString &email, const QString &password, const QString &displayName)
{
    // An empty display name falls back to the part of the address before the "@", and then to
    // "User" if that is empty too.
    QString name = displayName;
    if (name.isEmpty())
        name = email.section(QLatin1Char('@'), 0, 0);
    if (name.isEmpty())
        name = QStringLiteral("User");
    signInRequest(QStringLiteral("/auth/register"), {{QStringLiteral("email"), email},
                                                     {QStringLiteral("password"), password},
                                                     {QStringLiteral("display_name"), name}});
}

void ApiClient::exchangeOAuthCode(const QString &provider, const QString &code, const QString &codeVerifier,
                                  const QString &redirectUri, const QString &state)
{
    // OAuth expects the redirect URI to match the one used to obtain the code, so a caller that
    // used another than the default has to pass it.
    QJsonObject body {{QStringLiteral("code"), code},
                      {QStringLiteral("code_verifier"), codeVerifier},
                      {QStringLiteral("redirect_uri"),
                       redirectUri.isEmpty() ? QStringLiteral("velmarinth://oauth/callback") : redirectUri}};
    if (!state.isEmpty())
        body.insert(QStringLiteral("state"), state);
    signInRequest(QStringLiteral("/auth/oauth/%1").arg(provider), body);
}

// Takes the tokens as an argument and leaves the stored ones alone. Failures are logged and not
// thrown, which lets logout finish when the server cannot be reached.
void ApiClient::revokeTokens(const AuthTokens &held)
{
    if (held.accessToken.isEmpty() && held.refreshToken.isEmpty())
        return;
    const QByteArray body = compactJson(QJsonObject {{QStringLiteral("refresh_token"), held.refreshToken}});
    // One attempt, with the token held at sign-out: a refresh here would
    // renew the very session that is being ended.
    Attempt attempt;
    try {
        attempt = executeRequest(QStringLiteral("POST"), QStringLiteral("/auth/logout"), body, {}, true, true,
                                 &held.accessToken);
    } catch (const ApiError &e) {
        attempt.failure = e.message;
    }
    if (attempt.status == 0 || attempt.status >= 400)
        qCWarning(lcApi).noquote() << "Logout request failed (non-fatal):"
                                   << (attempt.status == 0 ? attempt.failure : QStringLiteral("HTTP %1").arg(attempt.status));
}

void ApiClient::logout()
{
    AuthTokens held;
    {
        QMutexLocker lock(&m_mutex);
        if (!m_hasTokens)
            return;
        held = m_tokens;
    }
    // Runs on a copy with the lock released, because the request may block up to the time limit.
    // The local session is dropped afterwards whether or not the server answered.
    revokeTokens(held);
    {
        QMutexLocker lock(&m_mutex);
        resetTokensLocked();
    }
    emit tokensChanged(QString());
}

// Needs no session, and the reply's content is dropped; a failure still reaches the caller as an
// exception.
void ApiClient::requestPasswordReset(const QString &email)
{
    postJson(QStringLiteral("/auth/password-reset"), {{QStringLiteral("email"), email}}, false);
}

QJsonObject ApiClient::getMe()
{
    return getJson(QStringLiteral("/auth/me"), {}, true);
}

// The empty object means that the POST carries no body.
QJsonObject ApiClient::requestPortalToken()
{
    return postJson(QStringLiteral("/auth/portal-token"), {}, true);
}

QJsonObject ApiClient::syncSessions(const QJsonObject &body)
{
    return postJson(QStringLiteral("/sessions/sync"), body, true);
}

QJsonObject ApiClient::linkDevice(const QString &deviceId, const QString &platform)
{
    return postJson(QStringLiteral("/analytics/link-device"),
                    {{QStringLiteral("device_id"), deviceId}, {QStringLiteral("platform"), platform}}, true);
}

} // namespace velmarinth::Auth
