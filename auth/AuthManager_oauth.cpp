// The OAuth sign-in in the system browser: PKCE, the provider's
// authorization URL, the one-shot loopback listener and the callback
// checks. GUI thread; the code exchange runs on a worker like every other
// sign-in.
//
// A callback counts only while an attempt is live, and only once: the
// attempt ends with the first callback (whatever it says), the time-out,
// sign-out or the next attempt. Codes, states and the verifier never reach
// the log.

#include "auth/AuthManager.h"

#include "auth/Liveness.h"
#include "foundation/SettingsStore.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>

Q_DECLARE_LOGGING_CATEGORY(lcAuth)

namespace velmarinth::Auth {

namespace {

// Draws 32-bit words from the system generator and unpacks each one low byte first. The inner
// bound handles counts that are not multiples of four: for 6 bytes the second word supplies only
// two. Every position is overwritten, so starting from an uninitialized array leaves no stale
// bytes in the result.
QByteArray systemRandomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    for (int i = 0; i < count; i += 4) {
        const quint32 word = QRandomGenerator::system()->generate();
        for (int b = 0; b < 4 && i + b < count; ++b)
            bytes[i + b] = char((word >> (8 * b)) & 0xFF);
    }
    return bytes;
}

const QString kMismatch = QStringLiteral("OAuth state mismatch -- possible CSRF attack");

// What a request line may show in the log: its method and path, printable,
// without the query (which carries the code and the state).
QString requestLineForLog(const QByteArray &line)
{
    // The cut to 120 bytes comes first; if the '?' lies beyond it, the query is already gone.
    // Everything from the '?' on is dropped, the HTTP version included.
    QByteArray shown = line.left(120);
    const qsizetype query = shown.indexOf('?');
    if (query >= 0)
        shown = shown.left(query) + "?…";
    // Works byte by byte, so control characters cannot break up the log line. The UTF-8 ellipsis
    // added above is three bytes over 0x7E and turns into three dots: "GET /cb?code=x HTTP/1.1" is
    // logged as "GET /cb?...".
    for (char &c : shown)
        if (uchar(c) < 0x20 || uchar(c) > 0x7E)
            c = '.';
    return QString::fromLatin1(shown);
}

} // namespace

PkcePair generatePkce()
{
    PkcePair pair;
    const QByteArray random = systemRandomBytes(64);
    // 64 bytes are 21 groups of three plus one byte: 84 characters and 2 more, 86 once the padding
    // is left off. The URL-safe alphabet lets the text go into a query unescaped.
    pair.verifier = QString::fromLatin1(random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    // The hash is taken over the verifier's text, not over the 64 raw bytes, because the text is
    // what the exchange sends later. The 32-byte digest encodes to 43 characters.
    const QByteArray digest = QCryptographicHash::hash(pair.verifier.toUtf8(), QCryptographicHash::Sha256);
    pair.challenge = QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    return pair;
}

QString randomHex(int bytes)
{
    return QString::fromLatin1(systemRandomBytes(bytes).toHex());
}

QString randomUuid()
{
    // 16 random bytes, of which six bits are then fixed for version and variant. For example, 0xAB
    // in byte 6 becomes 0x4B and 0xFF in byte 8 becomes 0xBF.
    QByteArray bytes = systemRandomBytes(16);
    bytes[6] = char((uchar(bytes[6]) & 0x0F) | 0x40); // version 4
    bytes[8] = char((uchar(bytes[8]) & 0x3F) | 0x80); // RFC 4122 variant
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces);
}

QUrl loopbackCallbackUrl(const QByteArray &requestLine)
{
    const QList<QByteArray> parts = requestLine.split(' ');
    if (parts.size() < 2)
        return {};
    return QUrl(QStringLiteral("http://127.0.0.1") + QString::fromUtf8(parts.at(1)));
}

QByteArray loopbackCompletionResponse()
{
    const QByteArray page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Velmarinth Sign-in</title>"
        "<style>body{font-family:-apple-system,'Segoe UI',sans-serif;max-width:480px;margin:80px auto;"
        "text-align:center;color:#222}h1{font-weight:500}</style></head><body>"
        "<h1>Sign-in complete.</h1><p>You can close this window and return to Velmarinth.</p></body></html>\n";
    // Content-Length has to count bytes, which QByteArray::size() does. "Connection: close"
    // matches the caller, which disconnects right after writing.
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: text/html; charset=utf-8\r\n"
           "Content-Length: " + QByteArray::number(page.size()) + "\r\n"
           "Connection: close\r\n"
           "Cache-Control: no-store\r\n"
           "\r\n" + page;
}

QString appleCallbackAddress()
{
    // A fixed address on the service's own host: Apple only posts to a
    // registered one, whatever base URL this copy is configured with.
    return QString::fromLatin1(SettingsStore::kDefaultBackendUrl) + QStringLiteral("/api/v1/auth/oauth/apple/callback");
}

// Starts a new attempt, replacing one still running. The listener must be bound before the
// redirect address and the state are built, because both may carry its port. The members set here
// are what authorizationUrl() reads now and handleOAuthCallback() reads once the browser returns.
void AuthManager::startOAuth(const QString &provider)
{
    stopLoopbackListener();
    m_attemptLive = false;
    setState(AuthState::Authenticating);

    const PkcePair pkce = generatePkce();
    m_codeVerifier = pkce.verifier;
    m_codeChallenge = pkce.challenge;
    m_oauthProvider = provider;

    const quint16 port = startLoopbackListener();
    if (port == 0) {
        emit authError(QStringLiteral("Could not start local sign-in listener."));
        setState(AuthState::SignedOut);
        return;
    }
    if (provider == QLatin1String("apple")) {
        m_expectedState = randomHex(16);
        // Apple redirects to the web service instead of the listener, so the port travels in the
        // state: 32 hex digits, a dot, then for example 49152. The callback check compares only
        // the part before the dot.
        m_sentState = QStringLiteral("%1.%2").arg(m_expectedState).arg(port);
        m_redirectUri = appleCallbackAddress();
    } else {
        m_expectedState = randomUuid();
        m_sentState = m_expectedState;
        m_redirectUri = QStringLiteral("http://127.0.0.1:%1/oauth/callback").arg(port);
    }

    const QUrl url = authorizationUrl();
    // An unknown provider shows up only here, as an empty URL, when the listener and its timer are
    // already running; both are stopped again.
    if (!url.isValid() || url.isEmpty()) {
        stopLoopbackListener();
        m_expectedState.clear();
        emit authError(QStringLiteral("Unknown OAuth provider: %1").arg(provider));
        setState(AuthState::SignedOut);
        return;
    }
    // Set only once the URL is known to be good, and before the browser opens, so that a quick
    // callback finds the attempt live.
    m_attemptLive = true;
    qCInfo(lcAuth).noquote() << "Opening" << provider << "OAuth URL in browser; " << "loopback listener on"
                             << QStringLiteral("http://127.0.0.1:%1/oauth/callback").arg(port);
    QDesktopServices::openUrl(url);
}

// Builds the provider's URL from the members startOAuth() has just filled in, so it must run after
// them. An empty URL means the provider is unknown.
QUrl AuthManager::authorizationUrl() const
{
    SettingsStore &settings = SettingsStore::instance();
    QUrl url;
    QUrlQuery query;
    if (m_oauthProvider == QLatin1String("google")) {
        url = QUrl(QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth"));
        query.addQueryItem(QStringLiteral("client_id"), settings.googleClientId());
        query.addQueryItem(QStringLiteral("redirect_uri"), m_redirectUri);
        query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
        query.addQueryItem(QStringLiteral("scope"), QStringLiteral("openid email profile"));
        query.addQueryItem(QStringLiteral("code_challenge"), m_codeChallenge);
        query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
        // Google hands out a refresh token only for offline access, and "consent" makes it do so
        // again for an account that has already agreed.
        query.addQueryItem(QStringLiteral("access_type"), QStringLiteral("offline"));
        query.addQueryItem(QStringLiteral("prompt"), QStringLiteral("consent"));
        query.addQueryItem(QStringLiteral("state"), m_expectedState);
    } else if (m_oauthProvider == QLatin1String("microsoft")) {
        url = QUrl(QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/authorize"));
        query.addQueryItem(QStringLiteral("client_id"), settings.microsoftClientId());
        query.addQueryItem(QStringLiteral("redirect_uri"), m_redirectUri);
        query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
        query.addQueryItem(QStringLiteral("scope"), QStringLiteral("openid email profile User.Read"));
        query.addQueryItem(QStringLiteral("code_challenge"), m_codeChallenge);
        query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
        query.addQueryItem(QStringLiteral("response_mode"), QStringLiteral("query"));
        query.addQueryItem(QStringLiteral("state"), m_expectedState);
    } else if (m_oauthProvider == QLatin1String("apple")) {
        url = QUrl(QStringLiteral("https://appleid.apple.com/auth/authorize"));
        query.addQueryItem(QStringLiteral("client_id"), settings.appleClientId());
        query.addQueryItem(QStringLiteral("redirect_uri"), m_redirectUri);
        query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code id_token"));
        // Apple requires form_post as soon as a name or e-mail scope is requested; the answer is
        // therefore posted to the redirect address, not placed in its query.
        query.addQueryItem(QStringLiteral("response_mode"), QStringLiteral("form_post"));
        query.addQueryItem(QStringLiteral("scope"), QStringLiteral("name email"));
        query.addQueryItem(QStringLiteral("state"), m_sentState);
        query.addQueryItem(QStringLiteral("nonce"), randomHex(16));
    } else {
        return {};
    }
    url.setQuery(query);
    return url;
}

quint16 AuthManager::startLoopbackListener()
{
    auto *server = new QTcpServer(this);
    // Port 0 lets the system choose a free port, and the loopback address keeps other machines
    // out. A bound port is never 0, which leaves 0 free to report failure.
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), 0)) {
        qCWarning(lcAuth).noquote() << "Loopback OAuth listener failed to bind:" << server->errorString();
        server->deleteLater();
        return 0;
    }
    qCInfo(lcAuth) << "Loopback OAuth listener bound on 127.0.0.1:" << server->serverPort();
    connect(server, &QTcpServer::newConnection, this, &AuthManager::acceptLoopbackConnection);
    m_listener = server;
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(m_timings.signInTimeoutMs);
    connect(timer, &QTimer::timeout, this, &AuthManager::onSignInTimeout);
    m_signInTimer = timer;
    timer->start();
    return server->serverPort();
}

// May be called at any time, also twice, as the pointers are null after the first call. It can run
// inside the timer's own timeout signal, hence deleteLater instead of a direct delete.
void AuthManager::stopLoopbackListener()
{
    if (m_signInTimer) {
        m_signInTimer->stop();
        m_signInTimer->deleteLater();
        m_signInTimer = nullptr;
    }
    if (m_listener) {
        m_listener->close();
        m_listener->deleteLater();
        m_listener = nullptr;
    }
}

void AuthManager::acceptLoopbackConnection()
{
    // One newConnection signal may stand for several waiting connections, so the queue is emptied.
    // The listener pointer is checked on every round.
    while (m_listener && m_listener->hasPendingConnections()) {
        QTcpSocket *socket = m_listener->nextPendingConnection();
        // The socket outlives the listener (which goes with the callback)
        // until its answer is out.
        socket->setParent(this);
        socket->setReadBufferSize(kMaxRequestBytes);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The timer is a child of the socket and goes with it. It is not restarted by partial
        // data: the whole request line has to arrive within the limit.
        auto *idle = new QTimer(socket);
        idle->setSingleShot(true);
        connect(idle, &QTimer::timeout, socket, [socket] { socket->disconnectFromHost(); });
        idle->start(m_timings.idleConnectionMs);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this,
                [this, socket, idle, buffer] { handleLoopbackRequest(socket, idle, buffer); });
    }
}

void AuthManager::handleLoopbackRequest(QTcpSocket *socket, QTimer *idle, const std::shared_ptr<QByteArray> &buffer)
{
    if (buffer->size() > kMaxRequestBytes) {
        // Answered already: whatever follows is not read.
        socket->read(socket->bytesAvailable());
        return;
    }
    // Reads no more than the room left: with 1000 bytes held, at most 3096 more. Collecting in the
    // buffer also finds a line ending split between two reads.
    buffer->append(socket->read(kMaxRequestBytes - buffer->size()));
    const qsizetype end = buffer->indexOf("\r\n");
    if (end < 0) {
        if (buffer->size() >= kMaxRequestBytes) {
            qCWarning(lcAuth) << "Loopback OAuth: request line too long; connection closed";
            socket->abort();
        }
        return;
    }
    idle->stop();
    // The line is copied out first, because the buffer is overwritten next.
    const QByteArray line = buffer->left(end);
    buffer->fill('\0');
    // Reading stops at 4096 bytes, so a size of 4097 can only come from here, and the check at the
    // top can rely on it.
    buffer->resize(kMaxRequestBytes + 1); // marks the connection answered

    const QUrl callback = loopbackCallbackUrl(line);
    socket->write(loopbackCompletionResponse());
    socket->flush();
    // Closes only after the pending bytes are written, so the browser still gets the whole page.
    socket->disconnectFromHost();

    // A request without a query, such as a browser's "GET /favicon.ico HTTP/1.1", gets the page
    // but does not use up the attempt; the listener keeps waiting.
    if (callback.isValid() && callback.hasQuery())
        handleOAuthCallback(callback);
    else
        qCWarning(lcAuth).noquote() << "Loopback OAuth: malformed request line:" << requestLineForLog(line);
}

void AuthManager::onSignInTimeout()
{
    if (m_listener) {
        qCInfo(lcAuth) << "OAuth loopback timeout (no callback in 5 min)";
        stopLoopbackListener();
    }
    m_attemptLive = false;
    m_expectedState.clear();
    // Only a sign-in still waiting is reported as failed; if the state has moved on, it stays as
    // it is.
    if (m_state == AuthState::Authenticating) {
        setState(AuthState::SignedOut);
        emit authError(QStringLiteral("Sign-in timed out. Please try again."));
    }
}

// Reached from the listener and from a callback URL passed in directly. The expected state is
// copied before the members are cleared, since the comparison further down still needs it.
void AuthManager::handleOAuthCallback(const QUrl &url)
{
    stopLoopbackListener();
    // One callback per attempt: whatever it says, the attempt ends here.
    const bool live = m_attemptLive && !m_expectedState.isEmpty();
    const QString expected = m_expectedState;
    m_attemptLive = false;
    m_expectedState.clear();
    if (!live) {
        // Nobody asked for this one (a crafted link, a replay, a callback
        // after the time-out): refused, and the sign-in state is left as it
        // is.
        qCWarning(lcAuth) << "OAuth callback without a sign-in in progress; ignored";
        emit authError(kMismatch);
        return;
    }

    const QUrlQuery query(url);
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    const QString state = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    const QString error = query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
    if (!error.isEmpty()) {
        emit authError(QStringLiteral("OAuth error: %1").arg(error.left(200)));
        setState(AuthState::SignedOut);
        return;
    }
    if (code.isEmpty()) {
        emit authError(QStringLiteral("OAuth callback missing authorization code."));
        setState(AuthState::SignedOut);
        return;
    }
    // Cuts off the port Apple's state carries; a UUID has no dot and comes through whole.
    const QString received = state.section(QLatin1Char('.'), 0, 0);
    if (received != expected) {
        emit authError(kMismatch);
        setState(AuthState::SignedOut);
        return;
    }

    const QString provider = m_oauthProvider.isEmpty() ? QStringLiteral("google") : m_oauthProvider;
    qCInfo(lcAuth).noquote() << "Exchanging OAuth code for" << provider << "...";
    // The values are captured as copies, so the worker does not read the manager's members and a
    // new attempt may overwrite them meanwhile. The exchange gets the full state as sent, port
    // included.
    runWorker([provider, code, verifier = m_codeVerifier, redirect = m_redirectUri,
               sent = m_sentState](ApiClient &api, const Return &back) {
        try {
            api.exchangeOAuthCode(provider, code, verifier, redirect, sent);
            // Runs before the profile request, so an ApiError from that request comes after the
            // token has been dealt with.
            keepRefreshToken(api, back);
            fetchProfileAndNotify(api, back);
        } catch (const ApiError &e) {
            back.post([message = e.message](AuthManager *m) { m->onWorkerError(message); });
        }
    });
}

} // namespace velmarinth::Auth
