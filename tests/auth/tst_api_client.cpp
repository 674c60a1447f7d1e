// The REST client against the fake web service: how every status and body
// becomes an exception (and what "no status at all" becomes), what a request
// looks like to the peer, the token refresh rules (the 60 s margin, one
// refresh and retry after a 401, a refused refresh, rotation, two threads
// at once, a refresh in flight when the tokens are dropped), sign-out's
// revoke, and that no secret reaches the log.

#include "auth/ApiClient.h"
#include "foundation/WorkerThread.h"
#include "tests/support/FakeService.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>
#include <QSignalSpy>

#include <atomic>

using namespace velmarinth;
using namespace velmarinth::Auth;

namespace {

// The outcome of one call as plain values, so that a test can compare them after the exception is
// gone. A status of -1 means nothing was thrown; that differs from 0, the status an exception
// carries when the request ended without a usable reply. Comparing status with 0 therefore also
// shows that the call threw.
struct Caught {
    QString kind; // "none", "ApiError", "AuthenticationError", "InsufficientTokensError"
    int status = -1;
    QString message;
};

// Runs fn and turns what it throws into a Caught. Handlers are tried in order, so ApiError has to
// stay last: a handler for a base class placed first would also take the types derived from it,
// and the kind would be lost. Anything other than these three types passes through to the caller.
template <typename Fn>
Caught capture(Fn fn)
{
    Caught c;
    try {
        fn();
        // Reached only when fn returns normally, so "none" cannot hide an exception.
        c.kind = QStringLiteral("none");
    } catch (const AuthenticationError &e) {
        c = {QStringLiteral("AuthenticationError"), e.status, e.message};
    } catch (const InsufficientTokensError &e) {
        c = {QStringLiteral("InsufficientTokensError"), e.status, e.message};
    } catch (const ApiError &e) {
        c = {QStringLiteral("ApiError"), e.status, e.message};
    }
    return c;
}

QJsonObject header(const QJsonValue &request) { return request.toObject().value("headers").toObject(); }

} // namespace

// Qt Test runs the slots in the order they are declared, with init() and cleanup() around each
// test and each data row. nothingSecretLogged() has to stay last, because it judges the log lines
// and secrets that the tests before it gathered.
class ApiClientTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void statusTable_data();
    void statusTable();
    void noStatusAtAll_data();
    void noStatusAtAll();
    void secretsOnlyOverHttpsOrLoopback();
    void requestShape();
    void baseUrlLosesOneTrailingSlash();
    void tokenLifetimes();
    void refreshMargin_data();
    void refreshMargin();
    void unauthorizedRefreshesOnceAndRetries();
    void refusedRefreshClearsTokens();
    void refreshWithoutStatusKeepsTokens();
    void refreshWithoutRefreshToken();
    void twoThreadsOneRefresh();
    void signOutDuringRefreshStoresNothing();
    void logoutRevokesHeldToken();
    void abortAllEndsWaits();
    void nothingSecretLogged();

private:
    // Makes a client for the given base URL; an empty one means the fake service.
    std::shared_ptr<ApiClient> client(const QString &base = {});
    void signIn(ApiClient &api);

    test::FakeService m_fake;
    // Lives for one test or data row: init() creates it and cleanup() drops it after copying its
    // lines to m_allLines.
    std::unique_ptr<test::LogCapture> m_log;
    // Texts that must not appear in the log: the password and the tokens of each signIn(). The
    // list grows over the whole run.
    QStringList m_secrets;
    QStringList m_allLines;
};

// The service and its one account are shared by all tests, so each test signs in with the same
// address and password.
void ApiClientTest::initTestCase()
{
    QVERIFY(m_fake.start());
    m_fake.addAccount("ada@example.com", "correct horse battery");
    m_secrets << "correct horse battery";
}

void ApiClientTest::init()
{
    // Rules that were not used up, such as the "dropped" row with its times of -1, would otherwise
    // answer the next test. The request record is emptied too, because the tests compare absolute
    // counts.
    m_fake.command("clear_script");
    m_fake.command("clear_requests");
    // Puts the shared service back to rotating refresh tokens, 900 s lifetimes and tokens at the
    // top level of the reply.
    m_fake.command("config", {{"rotation", true}, {"expires_in", 900}, {"tokens_nested", false}});
    m_log = std::make_unique<test::LogCapture>();
}

void ApiClientTest::cleanup()
{
    // The lines must be copied before the capture is destroyed on the next line.
    m_allLines += m_log->lines();
    m_log.reset();
}

std::shared_ptr<ApiClient> ApiClientTest::client(const QString &base)
{
    auto api = ApiClient::create(base.isEmpty() ? m_fake.baseUrl() : base);
    // A general limit for tests that do not depend on timing. Tests that do depend on it set their
    // own value after calling client(), since a value set earlier would be replaced here.
    api->setTransferTimeout(8000);
    return api;
}

// Signs in through the real login request, so it also adds one entry to the service's request
// record. The tokens are noted as secrets right away, before a test can replace or drop them.
void ApiClientTest::signIn(ApiClient &api)
{
    api.login("ada@example.com", "correct horse battery");
    m_secrets << api.accessToken() << api.refreshToken();
}

void ApiClientTest::statusTable_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    // Made longer than the 200 bytes that a message keeps. The opening tags and title take 55
    // bytes, so the expected text in the "502 html" row is those 55 followed by 145 of the 300
    // x's.
    const QByteArray page = "<html><head><title>502 Bad Gateway</title></head><body>" + QByteArray(300, 'x') + "</body></html>";
    QTest::newRow("200") << 200 << QByteArray(R"({"a":1})") << "none" << "";
    QTest::newRow("401 detail") << 401 << QByteArray(R"({"detail":"Invalid email or password"})") << "AuthenticationError" << "Invalid email or password";
    QTest::newRow("401 empty") << 401 << QByteArray() << "AuthenticationError" << "Authentication failed.";
    QTest::newRow("402 detail") << 402 << QByteArray(R"({"detail":"Out of tokens"})") << "InsufficientTokensError" << "Out of tokens";
    QTest::newRow("402 empty") << 402 << QByteArray() << "InsufficientTokensError" << QString::fromLatin1(kNoTokensLeftMessage);
    QTest::newRow("429 empty") << 429 << QByteArray() << "ApiError" << "Rate limited. Please try again.";
    // Valid JSON without a "detail" gives the raw body as the message; the fixed rate limit text
    // is for an empty body only.
    QTest::newRow("429 no detail") << 429 << QByteArray(R"({"retry_after":30})") << "ApiError" << R"({"retry_after":30})";
    // Each entry of a detail array becomes "field: msg", with the last element of "loc" as the
    // field, and the entries are joined by "; ". So ["body","email"] with "field required" gives
    // "email: field required".
    QTest::newRow("422 detail array") << 422
        << QByteArray(R"({"detail":[{"loc":["body","email"],"msg":"field required"},{"loc":["body","password"],"msg":"too short"}]})")
        << "ApiError" << "email: field required; password: too short";
    // An empty "loc" and an absent one both give "?" as the field, so the msg is still shown.
    QTest::newRow("422 empty loc") << 422 << QByteArray(R"({"detail":[{"loc":[],"msg":"bad"},{"msg":"worse"}]})")
                                   << "ApiError" << "?: bad; ?: worse";
    QTest::newRow("502 html") << 502 << page << "ApiError" << QString::fromUtf8(page.left(200));
    QTest::newRow("502 empty") << 502 << QByteArray() << "ApiError" << "Server error (502)";
    QTest::newRow("500 detail") << 500 << QByteArray(R"({"detail":"Boom"})") << "ApiError" << "Boom";
    // A detail that is neither text nor an array is not interpreted: the whole body becomes the
    // message.
    QTest::newRow("404 detail not text") << 404 << QByteArray(R"({"detail":{"x":1}})") << "ApiError" << R"({"detail":{"x":1}})";
}

void ApiClientTest::statusTable()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QJsonObject rule {{"method", "GET"}, {"path", "/api/v1/probe"}, {"status", status}};
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    // A body that parses as a JSON object is handed over as an object, and anything else, the HTML
    // page and the empty body included, as text. The rows that expect the raw body back are
    // therefore written as compact JSON, without spaces.
    rule.insert("body", doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(QString::fromUtf8(body)));
    m_fake.script(rule);

    auto api = client();
    QSignalSpy failed(api.get(), &ApiClient::authFailed);
    QJsonObject result;
    // The client puts /api/v1 in front of the path, which is why the rule above names
    // /api/v1/probe. The last argument sends the request without a token.
    const Caught c = capture([&] { result = api->getJson("/probe", {}, false); });
    QCOMPARE(c.kind, kind);
    // A success leaves status at -1 and the message empty, so the comparisons below would not hold
    // for it.
    if (kind == "none") {
        QCOMPARE(result.value("a").toInt(), 1);
        return;
    }
    QCOMPARE(c.status, status);
    QCOMPARE(c.message, message);
    // A request without the token is not retried; a 401 still tells the owner.
    QCOMPARE(m_fake.requestsTo("/api/v1/probe").size(), 1);
    QCOMPARE(failed.size(), status == 401 ? 1 : 0);
}

void ApiClientTest::noStatusAtAll_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QJsonObject>("rule");
    QTest::addColumn<QString>("expected");
    QTest::newRow("refused") << test::closedLoopbackUrl() << QJsonObject() << "Could not reach the server";
    QTest::newRow("dropped") << QString() << QJsonObject {{"path", "/api/v1/auth/login"}, {"drop", true}, {"times", -1}}
                             << "Could not reach the server";
    // The answer comes after 4000 ms while the test sets a limit of 1000 ms, so the client gives
    // up first and names the limit in seconds.
    QTest::newRow("no answer in time") << QString()
                                       << QJsonObject {{"path", "/api/v1/auth/login"}, {"delay_ms", 4000}, {"pass", true}}
                                       << "did not answer within 1 seconds";
    // The port is the fake's own, which speaks plain HTTP. The connection opens but the TLS
    // handshake cannot succeed, and the message must differ from that of an unreachable server.
    QTest::newRow("tls to a plain server") << QStringLiteral("https://127.0.0.1:%1").arg(m_fake.port()) << QJsonObject()
                                           << "secure connection";
}

void ApiClientTest::noStatusAtAll()
{
    QFETCH(QString, base);
    QFETCH(QJsonObject, rule);
    QFETCH(QString, expected);
    if (!rule.isEmpty())
        m_fake.script(rule);
    auto api = client(base);
    // Replaces the 8000 ms set by client(). It has to stay well below the 4000 ms delay of the "no
    // answer in time" row and match the "1 seconds" expected there.
    api->setTransferTimeout(1000);
    QSignalSpy changed(api.get(), &ApiClient::tokensChanged);
    QSignalSpy failed(api.get(), &ApiClient::authFailed);
    const Caught c = capture([&] { api->login("ada@example.com", "correct horse battery"); });
    QCOMPARE(c.kind, QStringLiteral("ApiError"));
    QCOMPARE(c.status, 0);
    QVERIFY2(c.message.contains(expected, Qt::CaseInsensitive), qPrintable(c.message));
    // Nobody is signed in because of it.
    QVERIFY(!api->hasTokens());
    QCOMPARE(changed.size(), 0);
    QCOMPARE(failed.size(), 0);
}

void ApiClientTest::secretsOnlyOverHttpsOrLoopback()
{
    // https passes for any host in these cases, plain http only for the loopback names and
    // addresses, and another scheme such as ftp not even for loopback.
    QVERIFY(ApiClient::isSecureTarget(QUrl("https://api.example.com/x")));
    QVERIFY(ApiClient::isSecureTarget(QUrl("http://127.0.0.1:8000/x")));
    QVERIFY(ApiClient::isSecureTarget(QUrl("http://localhost:8000/x")));
    QVERIFY(ApiClient::isSecureTarget(QUrl("http://[::1]:8000/x")));
    QVERIFY(!ApiClient::isSecureTarget(QUrl("http://api.example.com/x")));
    QVERIFY(!ApiClient::isSecureTarget(QUrl("http://198.18.0.1/x")));
    QVERIFY(!ApiClient::isSecureTarget(QUrl("ftp://127.0.0.1/x")));

    // Refused before any connection is made: nothing leaves the machine.
    auto api = client(QStringLiteral("http://198.18.0.1:9"));
    const Caught c = capture([&] { api->login("ada@example.com", "correct horse battery"); });
    QCOMPARE(c.status, 0);
    QVERIFY2(c.message.contains("unencrypted"), qPrintable(c.message));
    // Sets tokens without any request, so that getMe() has a bearer token to protect. The call
    // must then be refused just as the login with its password was.
    api->setTokens("at_x", "rt_x", 900);
    QCOMPARE(capture([&] { api->getMe(); }).status, 0);
    // User name, password, query and fragment can all carry secrets, so only scheme, host and path
    // remain.
    QCOMPARE(ApiClient::redactedForLog(QUrl("https://user:pw@host/p?code=1#token=2")), QStringLiteral("https://host/p"));
}

// The order of the calls matters, since the checks below address the recorded requests by
// position: 0 login, 1 profile, 2 portal token, 3 device link, 4 password reset.
void ApiClientTest::requestShape()
{
    auto api = client();
    signIn(*api);
    api->getMe();
    api->requestPortalToken();
    api->linkDevice("dev-1", "linux");
    api->requestPasswordReset("ada@example.com");

    const QJsonArray seen = m_fake.requests();
    QCOMPARE(seen.size(), 5);
    for (const QJsonValue &r : seen) {
        const QJsonObject h = header(r);
        QCOMPARE(r.toObject().value("http_version").toString(), QStringLiteral("1.1"));
        QCOMPARE(h.value("content-type").toString(), QStringLiteral("application/json"));
        QCOMPARE(h.value("accept").toString(), QStringLiteral("application/json"));
        QCOMPARE(h.value("user-agent").toString(), QStringLiteral("Velmarinth/1.0.35 (linux)"));
    }
    // A header that was not sent reads as an empty string, so isEmpty() below means that no token
    // went out.
    const auto bearer = [&](int i) { return header(seen[i]).value("authorization").toString(); };
    QVERIFY(bearer(0).isEmpty());                                   // login
    QCOMPARE(bearer(1), QStringLiteral("Bearer ") + api->accessToken()); // /auth/me
    QCOMPARE(bearer(2), QStringLiteral("Bearer ") + api->accessToken()); // portal token
    QVERIFY(bearer(4).isEmpty());                                   // password reset
    QCOMPARE(seen[0].toObject().value("body").toString(),
             QStringLiteral(R"({"email":"ada@example.com","password":"correct horse battery"})"));
    // An empty object goes as no body at all, still typed as JSON.
    QCOMPARE(seen[2].toObject().value("path").toString(), QStringLiteral("/api/v1/auth/portal-token"));
    QCOMPARE(seen[2].toObject().value("body_length").toInt(), 0);
    // Parsed before comparing, so the order of the keys does not matter here, unlike in the exact
    // text check of the login body.
    const QJsonObject link = QJsonDocument::fromJson(seen[3].toObject().value("body").toString().toUtf8()).object();
    QCOMPARE(link, (QJsonObject {{"device_id", "dev-1"}, {"platform", "linux"}}));
}

void ApiClientTest::baseUrlLosesOneTrailingSlash()
{
    QCOMPARE(ApiClient("http://127.0.0.1:1/").baseUrl(), QStringLiteral("http://127.0.0.1:1"));
    // Only the last slash goes: two at the end leave one.
    QCOMPARE(ApiClient("http://127.0.0.1:1//").baseUrl(), QStringLiteral("http://127.0.0.1:1/"));
    // Requests still reach the fake with its slash removed.
    auto api = client(m_fake.baseUrl() + "/");
    signIn(*api);
    // With the slash kept, the path would have started with two slashes.
    QCOMPARE(m_fake.requests().first().toObject().value("path").toString(), QStringLiteral("/api/v1/auth/login"));
}

void ApiClientTest::tokenLifetimes()
{
    auto api = client();
    QSignalSpy changed(api.get(), &ApiClient::tokensChanged);
    // A lifetime of zero or less is replaced by 900 s; taken literally, it would make the new
    // token expired at once.
    api->setTokens("a", "r", 0);
    QCOMPARE(api->heldTokens().expiresIn, 900);
    api->setTokens("a", "r", -5);
    QCOMPARE(api->heldTokens().expiresIn, 900);
    QCOMPARE(changed.size(), 2);
    QCOMPARE(changed.last().first().toString(), QStringLiteral("a"));
    // A sign-in reply without "expires_in", tokens nested under "tokens".
    m_fake.script({{"path", "/api/v1/auth/login"},
                   {"body", QJsonObject {{"tokens", QJsonObject {{"access_token", "at_n"}, {"refresh_token", "rt_n"}}}}}});
    api->login("ada@example.com", "correct horse battery");
    QCOMPARE(api->accessToken(), QStringLiteral("at_n"));
    QCOMPARE(api->heldTokens().expiresIn, 900);
    // A 200 without tokens is no sign-in.
    m_fake.script({{"path", "/api/v1/auth/login"}, {"body", "<html>captive portal</html>"}});
    // Drops the tokens of the sign-in above, so that hasTokens() below can only report what the
    // failing login stored.
    api->clearTokens();
    const Caught c = capture([&] { api->login("ada@example.com", "correct horse battery"); });
    QCOMPARE(c.status, 0);
    QVERIFY(!api->hasTokens());
}

void ApiClientTest::refreshMargin_data()
{
    QTest::addColumn<int>("secondsLeft");
    QTest::addColumn<int>("refreshes");
    QTest::newRow("61 s left") << 61 << 0;
    QTest::newRow("60 s left") << 60 << 1;
    QTest::newRow("expired") << -10 << 1;
}

// Moves the client's clock instead of waiting. The token is set at 1,700,000,000 with 600 s to
// live. For 61 s left the clock advances by 539 s and the token is used as it is; for 60 s it
// advances by 540 s and a refresh comes first; for -10 it advances by 610 s, past the expiry.
void ApiClientTest::refreshMargin()
{
    QFETCH(int, secondsLeft);
    QFETCH(int, refreshes);
    // The service grants 3600 s on its own clock, so it still accepts the token in each row. A
    // refresh seen here comes from the client's clock, not from a 401.
    const QJsonObject issued = m_fake.command("tokens", {{"email", "ada@example.com"}, {"expires_in", 3600}});
    auto api = client();
    std::atomic<qint64> now {1'700'000'000};
    // The clock goes in before the tokens, so that their expiry is counted from the same time base
    // that is moved later.
    api->setClock([&now] { return now.load(); });
    api->setTokens(issued.value("access_token").toString(), issued.value("refresh_token").toString(), 600);
    now += 600 - secondsLeft;
    QCOMPARE(api->isAccessTokenExpired(), refreshes == 1);
    api->getMe();
    QCOMPARE(m_fake.requestsTo("/api/v1/auth/refresh").size(), refreshes);
    // The request went out with the token held after the refresh.
    QCOMPARE(header(m_fake.requestsTo("/api/v1/auth/me").last()).value("authorization").toString(),
             QStringLiteral("Bearer ") + api->accessToken());
    QCOMPARE(api->accessToken() != issued.value("access_token").toString(), refreshes == 1);
}

void ApiClientTest::unauthorizedRefreshesOnceAndRetries()
{
    auto api = client();
    signIn(*api);
    const QString oldAccess = api->accessToken();
    const QString oldRefresh = api->refreshToken();
    QSignalSpy refreshed(api.get(), &ApiClient::tokensRefreshed);
    QSignalSpy changed(api.get(), &ApiClient::tokensChanged);
    QSignalSpy failed(api.get(), &ApiClient::authFailed);
    // Ends the access token at the service only. The client still takes it for valid, so it learns
    // of this from the 401 and not from its own expiry check.
    m_fake.command("expire_access");
    const QJsonObject me = api->getMe();
    QCOMPARE(me.value("email").toString(), QStringLiteral("ada@example.com"));
    const QJsonArray calls = m_fake.requestsTo("/api/v1/auth/me");
    QCOMPARE(calls.size(), 2);
    QCOMPARE(header(calls[0]).value("authorization").toString(), "Bearer " + oldAccess);
    QCOMPARE(header(calls[1]).value("authorization").toString(), "Bearer " + api->accessToken());
    QCOMPARE(m_fake.requestsTo("/api/v1/auth/refresh").size(), 1);
    // Rotation: the client holds the new refresh token; the old one is dead.
    QVERIFY(api->refreshToken() != oldRefresh);
    const QJsonArray valid = m_fake.state().value("refresh_tokens").toArray();
    QVERIFY(valid.contains(api->refreshToken()));
    QVERIFY(!valid.contains(oldRefresh));
    QCOMPARE(refreshed.size(), 1);
    QCOMPARE(changed.size(), 0); // a refresh is not a sign-in
    QCOMPARE(failed.size(), 0);

    // A second 401 after the retry ends the request and tells the owner.
    m_fake.script({{"method", "GET"}, {"path", "/api/v1/auth/me"}, {"status", 401},
                   {"body", QJsonObject {{"detail", "Account disabled"}}}, {"times", 2}});
    // The rule above answers twice, for the first try and for the retry. With a single 401 the
    // retry would succeed and nothing would be thrown.
    const Caught c = capture([&] { api->getMe(); });
    QCOMPARE(c.kind, QStringLiteral("AuthenticationError"));
    QCOMPARE(c.message, QStringLiteral("Account disabled"));
    QCOMPARE(failed.size(), 1);
    // The count covers the whole test: one refresh for the expired token above and one for this
    // request. The second 401 did not start another.
    QCOMPARE(m_fake.requestsTo("/api/v1/auth/refresh").size(), 2);
}

void ApiClientTest::refusedRefreshClearsTokens()
{
    auto api = client();
    signIn(*api);
    m_fake.command("expire_access");
    m_fake.script({{"path", "/api/v1/auth/refresh"}, {"status", 401}, {"body", QJsonObject {{"detail", "Refresh token revoked"}}}});
    QSignalSpy failed(api.get(), &ApiClient::authFailed);
    const Caught c = capture([&] { api->getMe(); });
    QCOMPARE(c.kind, QStringLiteral("AuthenticationError"));
    QCOMPARE(c.message, QStringLiteral("Not authenticated")); // the reason: the refused request's own text
    QCOMPARE(failed.size(), 1);
    QVERIFY(!api->hasTokens());
    QVERIFY(api->isAccessTokenExpired());
    // With no refresh token left, the call fails without asking the service, and authFailed stays
    // at one: the loss of the sign-in has been reported already.
    const Caught again = capture([&] { api->validAccessToken(); });
    QCOMPARE(again.kind, QStringLiteral("AuthenticationError"));
    QCOMPARE(again.message, QStringLiteral("No refresh token available."));
    QCOMPARE(failed.size(), 1);

    // Refused with an empty reason and an empty body: the fixed text.
    api->setTokens(QString(), "rt_dead", 900);
    m_fake.script({{"path", "/api/v1/auth/refresh"}, {"status", 401}, {"body", ""}});
    const Caught fixed = capture([&] { api->refreshTokens(QString()); });
    QCOMPARE(fixed.message, QStringLiteral("Session expired. Please sign in again."));
}

void ApiClientTest::refreshWithoutStatusKeepsTokens()
{
    auto api = client();
    api->setTransferTimeout(1500);
    signIn(*api);
    const AuthTokens before = api->heldTokens();
    QSignalSpy failed(api.get(), &ApiClient::authFailed);
    // Neither a dropped connection nor a 503 says that the refresh token is bad. Both must leave
    // the tokens as they were, so that a later refresh can still succeed; the 401 in
    // refusedRefreshClearsTokens() is what ends a sign-in.
    for (const QJsonObject &rule : {QJsonObject {{"path", "/api/v1/auth/refresh"}, {"drop", true}, {"times", 2}},
                                   QJsonObject {{"path", "/api/v1/auth/refresh"}, {"status", 503}, {"body", ""}}}) {
        m_fake.script(rule);
        const Caught c = capture([&] { api->refreshTokens(QString()); });
        QCOMPARE(c.kind, QStringLiteral("ApiError"));
        QCOMPARE(c.status, rule.contains("drop") ? 0 : 503);
        if (!rule.contains("drop"))
            QCOMPARE(c.message, QStringLiteral("Token refresh failed"));
        QVERIFY(api->hasTokens());
        QCOMPARE(api->refreshToken(), before.refreshToken);
        QCOMPARE(api->accessToken(), before.accessToken);
    }
    QCOMPARE(failed.size(), 0);
}

// A reply with an access token only is accepted, but the old refresh token is not carried over.
// The new access token can be used, while the next refresh fails for want of a refresh token.
void ApiClientTest::refreshWithoutRefreshToken()
{
    auto api = client();
    api->setTokens("at", "rt", 900);
    m_fake.script({{"path", "/api/v1/auth/refresh"}, {"body", QJsonObject {{"access_token", "at_2"}}}});
    api->refreshTokens(QString());
    QCOMPARE(api->accessToken(), QStringLiteral("at_2"));
    QVERIFY(api->refreshToken().isEmpty());
    QCOMPARE(capture([&] { api->refreshTokens(QString()); }).message, QStringLiteral("No refresh token available."));
}

void ApiClientTest::twoThreadsOneRefresh()
{
    auto api = client();
    signIn(*api);
    QSignalSpy failed(api.get(), &ApiClient::authFailed);
    QSignalSpy refreshed(api.get(), &ApiClient::tokensRefreshed);
    m_fake.command("expire_access");
    // The refresh takes a while, so the second caller finds it in flight.
    m_fake.script({{"path", "/api/v1/auth/refresh"}, {"delay_ms", 800}, {"pass", true}});

    std::atomic<int> ok {0};
    std::atomic<int> errors {0};
    WorkerThread a(QStringLiteral("caller-a"));
    WorkerThread b(QStringLiteral("caller-b"));
    // Runs on both threads. A failure is caught here and counted, so that it reaches the checks on
    // the test thread instead of leaving the thread's function as an exception.
    auto body = [&] {
        try {
            if (api->getMe().value("email").toString() == QLatin1String("ada@example.com"))
                ++ok;
        } catch (const ApiError &e) {
            qWarning() << "caller failed:" << e.status << e.message;
            ++errors;
        }
    };
    QVERIFY(a.start(body));
    QVERIFY(b.start(body));
    QTRY_VERIFY_WITH_TIMEOUT(!a.isRunning() && !b.isRunning(), 30000);
    a.stop();
    b.stop();
    QCOMPARE(errors.load(), 0);
    QCOMPARE(ok.load(), 2);
    // Both calls succeeded with one refresh between them, so the second caller used its result. A
    // second refresh would present a refresh token that rotation had already made invalid.
    QCOMPARE(m_fake.requestsTo("/api/v1/auth/refresh").size(), 1);
    QTRY_COMPARE(refreshed.size(), 1); // only the refresh's owner emits
    QCOMPARE(failed.size(), 0);
    QVERIFY(api->hasTokens());
    const QJsonArray me = m_fake.requestsTo("/api/v1/auth/me");
    QCOMPARE(header(me.last()).value("authorization").toString(), "Bearer " + api->accessToken());
}

void ApiClientTest::signOutDuringRefreshStoresNothing()
{
    auto api = client();
    signIn(*api);
    m_fake.script({{"path", "/api/v1/auth/refresh"}, {"delay_ms", 600}, {"pass", true}});
    QSignalSpy refreshed(api.get(), &ApiClient::tokensRefreshed);
    WorkerThread worker(QStringLiteral("refresher"));
    std::atomic<int> status {-1};
    QVERIFY(worker.start([&] {
        try {
            api->refreshTokens(QString());
            status = 200;
        } catch (const ApiError &e) {
            status = e.status;
        }
    }));
    // Waits until the refresh has reached the service; clearing the tokens earlier would test a
    // refresh that had not begun. The 600 ms delay leaves time to clear them before the answer
    // arrives.
    QTRY_COMPARE(m_fake.requestsTo("/api/v1/auth/refresh").size(), 1);
    api->clearTokens();
    QTRY_VERIFY_WITH_TIMEOUT(!worker.isRunning(), 20000);
    worker.stop();
    // The service did issue new tokens, yet the caller gets an exception with status 0. A value of
    // 200 would mean that the refresh counted as done after the sign-out, and -1 that the worker
    // recorded no outcome.
    QCOMPARE(status.load(), 0);
    QVERIFY(!api->hasTokens());
    QVERIFY(api->refreshToken().isEmpty());
    QCOMPARE(refreshed.size(), 0);
}

void ApiClientTest::logoutRevokesHeldToken()
{
    auto api = client();
    QSignalSpy changed(api.get(), &ApiClient::tokensChanged);
    api->logout(); // nothing held: nothing sent, nothing emitted
    QCOMPARE(m_fake.requests().size(), 0);
    QCOMPARE(changed.size(), 0);

    signIn(*api);
    // Copied before logout(), which clears the client's tokens; the checks below need the old
    // values.
    const AuthTokens held = api->heldTokens();
    api->logout();
    const QJsonArray calls = m_fake.requestsTo("/api/v1/auth/logout");
    QCOMPARE(calls.size(), 1);
    QCOMPARE(header(calls[0]).value("authorization").toString(), "Bearer " + held.accessToken);
    QCOMPARE(QJsonDocument::fromJson(calls[0].toObject().value("body").toString().toUtf8()).object().value("refresh_token").toString(),
             held.refreshToken);
    QVERIFY(m_fake.state().value("revoked").toArray().contains(held.refreshToken));
    QVERIFY(!api->hasTokens());
    // Sign-out is announced by tokensChanged with an empty access token.
    QCOMPARE(changed.last().first().toString(), QString());

    // A failing service still ends the local sign-in, without throwing.
    signIn(*api);
    m_fake.script({{"path", "/api/v1/auth/logout"}, {"status", 500}, {"body", ""}});
    api->logout();
    QVERIFY(!api->hasTokens());
}

void ApiClientTest::abortAllEndsWaits()
{
    auto api = client();
    // The limit of 60 s and the service's delay of 30 s both lie beyond the 10 s waited below. If
    // the worker ends in that time, abortAll() ended it.
    api->setTransferTimeout(60000);
    m_fake.script({{"path", "/api/v1/auth/password-reset"}, {"delay_ms", 30000}, {"pass", true}});
    WorkerThread worker(QStringLiteral("waiting"));
    std::atomic<int> status {-1};
    QVERIFY(worker.start([&] {
        try {
            api->requestPasswordReset("ada@example.com");
            status = 200;
        } catch (const ApiError &e) {
            status = e.status;
        }
    }));
    QTRY_COMPARE(m_fake.requestsTo("/api/v1/auth/password-reset").size(), 1);
    api->abortAll();
    QTRY_VERIFY_WITH_TIMEOUT(!worker.isRunning(), 10000);
    worker.stop();
    QCOMPARE(status.load(), 0);
    // And nothing new goes out.
    QCOMPARE(capture([&] { api->requestPasswordReset("ada@example.com"); }).status, 0);
}

void ApiClientTest::nothingSecretLogged()
{
    // Adds what this test's own capture holds so far, since cleanup() has not run for it yet.
    m_allLines += m_log->lines();
    // Guards against an empty pass: if the capture had collected nothing, the loops below would
    // find no secret either.
    QVERIFY(m_allLines.size() > 10);
    for (const QString &line : std::as_const(m_allLines))
        for (const QString &secret : std::as_const(m_secrets))
            QVERIFY2(secret.isEmpty() || !line.contains(secret), qPrintable(line));
    // Also covers tokens that are not in m_secrets, such as those given directly to setTokens(): a
    // logged authorization header would show by this word.
    for (const QString &line : std::as_const(m_allLines))
        QVERIFY2(!line.contains(QLatin1String("Bearer")), qPrintable(line));
}

VELMARINTH_TEST_MAIN_CORE(ApiClientTest)
#include "tst_api_client.moc"
