#pragma once
// The one client of the web service's REST interface (base URL +
// "/api/v1"). It holds the signed-in user's tokens, performs every request
// synchronously on the calling thread (a local event loop, at most the
// transfer time-out per attempt), refreshes the access token shortly before
// it expires and once more when the service answers 401, and reports HTTP
// failures as exceptions of the ApiError family.
//
// Threads: every operation may be called from any thread. The client and
// its own QNetworkAccessManager belong to the thread that made it (the GUI
// thread); a call from another thread uses an access manager of its own,
// made for that call. One mutex guards the tokens and the refresh state; no
// network wait and no signal emission happens while it is held. At most one
// refresh is in flight: another caller that needs one waits for it (bounded
// by the transfer time-out) and then uses the new token; only the caller
// that ran the refresh emits its signals. Callers on worker threads share
// the client (create() hands out a shared pointer), so a worker never uses
// a destroyed client; abortAll() ends every wait at once (shutdown).
//
// Secrets (passwords, tokens, codes, the Bearer header) are only sent over
// HTTPS or to a loopback address; TLS certificate checks are never relaxed.

#include "auth/ApiError.h"
#include "auth/ApiReply.h"

#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <memory>

class QEventLoop;
class QNetworkAccessManager;
class QNetworkReply;
class QThread;

namespace velmarinth::Auth {

class ApiClient : public QObject {
    Q_OBJECT
public:
    explicit ApiClient(const QString &baseUrl, QObject *parent = nullptr);
    ~ApiClient() override;

    // A client shared with worker threads: whichever holder lets go last,
    // the client is deleted on its own thread.
    static std::shared_ptr<ApiClient> create(const QString &baseUrl);

    QString baseUrl() const { return m_baseUrl; }

    // ---- tokens (thread-safe) --------------------------------------------
    QString accessToken() const;
    QString refreshToken() const;
    AuthTokens heldTokens() const;
    bool hasTokens() const;
    void setTokens(const QString &access, const QString &refresh, int expiresIn);
    void clearTokens();
    bool isAccessTokenExpired() const;
    // The access token, refreshed first when 60 s or less of it remain.
    QString validAccessToken();
    // The refresh exchange; `reason` is the message reported when the
    // service refuses it. Throws the ApiError family.
    void refreshTokens(const QString &reason);

    // ---- endpoints (synchronous; throw the ApiError family) ---------------
    void login(const QString &email, const QString &password);
    void registerAccount(const QString &email, const QString &password, const QString &displayName);
    void exchangeOAuthCode(const QString &provider, const QString &code, const QString &codeVerifier,
                           const QString &redirectUri, const QString &state);
    // Revokes the held refresh token on the service (failures only logged)
    // and clears the tokens. Never throws.
    void logout();
    // Revokes `held` (the tokens someone held when signing out) without
    // touching what the client holds now. Never throws.
    void revokeTokens(const AuthTokens &held);
    void requestPasswordReset(const QString &email);
    QJsonObject getMe();
    QJsonObject requestPortalToken();
    QJsonObject syncSessions(const QJsonObject &body);
    QJsonObject linkDevice(const QString &deviceId, const QString &platform);

    QJsonObject getJson(const QString &path, const QUrlQuery &query = {}, bool withAuth = true);
    QJsonObject postJson(const QString &path, const QJsonObject &body, bool withAuth = true);
    QJsonObject request(const QString &method, const QString &path, const QJsonObject &body,
                        const QUrlQuery &query, bool withAuth);

    // ---- control ------------------------------------------------------------
    // Seconds since the Unix epoch (tests fix it).
    void setClock(std::function<qint64()> nowSeconds);
    // The per-attempt wait (30000 ms).
    void setTransferTimeout(int ms);
    int transferTimeout() const;
    // Ends every request in flight (they fail with status 0) and refuses new
    // ones. For shutdown; cannot be undone.
    void abortAll();

    // The User-Agent every request carries.
    static QString userAgent();
    // A URL as it may appear in the log: no user info, query or fragment.
    static QString redactedForLog(const QUrl &url);
    // Whether secrets may be sent to `url`: HTTPS, or plain HTTP to loopback.
    static bool isSecureTarget(const QUrl &url);

signals:
    void tokensRefreshed();
    void authFailed(const QString &message);
    void tokensChanged(const QString &accessToken);
    // A refresh has ended, whichever way (callers waiting for it wake up).
    void refreshSettled();

private:
    struct Attempt {
        int status = 0;
        QByteArray body;
        QString failure; // readable reason when no status came back
        QString sentToken;
    };
    enum class RefreshOutcome { Refreshed, Joined, Busy };

    Attempt executeRequest(const QString &method, const QString &path, const QByteArray &body,
                           const QUrlQuery &query, bool withAuth, bool carriesSecret,
                           const QString *bearer = nullptr);
    RefreshOutcome refreshInternal(const QString &reason);
    QJsonObject signInRequest(const QString &path, const QJsonObject &body);
    qint64 now() const;
    bool expiringLocked() const;
    void resetTokensLocked();

    QString m_baseUrl;
    QNetworkAccessManager *m_nam = nullptr;

    mutable QMutex m_mutex;
    AuthTokens m_tokens;
    bool m_hasTokens = false;
    bool m_refreshing = false;
    QThread *m_refreshOwner = nullptr;
    // Bumped whenever the tokens are dropped (sign-out, refused refresh):
    // a sign-in or refresh that started before must not store its tokens.
    quint64 m_epoch = 0;
    // How the last refresh ended, for the callers that waited for it.
    quint64 m_refreshSerial = 0;
    int m_lastRefreshStatus = 200;
    QString m_lastRefreshMessage;
    std::function<qint64()> m_now;
    int m_transferTimeoutMs = 30000;

    // Requests waiting now, so that abortAll can end them.
    QMutex m_flightMutex;
    QHash<QNetworkReply *, QEventLoop *> m_inFlight;
    bool m_closed = false;
};

} // namespace velmarinth::Auth
