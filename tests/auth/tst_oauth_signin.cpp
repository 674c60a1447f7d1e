// The OAuth sign-in in the browser, with a test object standing in for the
// browser (the https URL handler) and for the provider (the fake web
// service hands out codes bound to the PKCE challenge it was shown, and
// checks the verifier with npm pkce-challenge at the exchange). The
// authorization URL per provider; the loopback listener as a browser meets
// it; the callback checks (error, no code, mismatch, no attempt, replay,
// Apple's "hex.port" state, "Google", an idle connection, the time-out, a
// request without a query, an oversized request line); no code, state or
// verifier in the log. No Secret Service runs: the sign-in lives in memory.

#include "auth/AuthManager.h"
#include "tests/support/FakeService.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QUrlQuery>

using namespace velmarinth;
using namespace velmarinth::Auth;

// Drives the account manager through OAuth sign-ins in one process: a start opens a URL that
// openInBrowser stores, a case reads state, challenge and redirect address back from it, and then
// plays the browser over the loopback listener or hands over a callback URL directly. Cases check
// the resulting state, the error texts and the requests the fake service recorded. Each case
// builds its own manager and client, while log lines and secret values pile up in members across
// cases. Qt Test runs the slots in declaration order, so the log check has to stay last to see
// what the others left.
class OAuthSignInTest : public QObject {
    Q_OBJECT
public slots:
    // The "browser": every https URL the program opens lands here.
    void openInBrowser(const QUrl &url) { m_opened << url; }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void pkcePairsCheckOut();
    void authorizationUrls_data();
    void authorizationUrls();
    void googleThroughTheListener();
    void wrongVerifierIsRefused();
    void appleThroughTheSchemeUrl();
    void callbackTable_data();
    void callbackTable();
    void unknownProviderOpensNothing();
    void idleConnectionIsClosed();
    void requestWithoutQueryKeepsWaiting();
    void oversizedRequestLineIsDropped();
    void timeOut();
    void nothingSecretLogged();

private:
    std::unique_ptr<AuthManager> manager();
    // Needs at least one opened URL, since last() on an empty list is invalid. Call it only after
    // a start that was accepted.
    QUrlQuery lastQuery() const { return QUrlQuery(m_opened.last()); }
    QByteArray browse(const QUrl &url);
    bool waitForState(AuthManager &m, AuthState state, int timeoutMs = 20000);

    test::KeyringSession m_bus;
    test::FakeService m_fake;
    // Shared with the manager under test, so that a case can read the tokens the sign-in left
    // behind. Calling manager() replaces it.
    std::shared_ptr<ApiClient> m_api;
    // URLs in the order they were opened. Emptied before each case and each data row, so the size
    // counts the openings of that row alone.
    QList<QUrl> m_opened;
    std::unique_ptr<test::LogCapture> m_log;
    // Log lines of finished cases. cleanup() moves them here because each case has a capture of
    // its own.
    QStringList m_lines;
    // Values that must not turn up in the log. Cases add them as they learn them, and an entry may
    // be empty.
    QStringList m_secrets;
};

void OAuthSignInTest::initTestCase()
{
    QString error;
    QVERIFY2(m_bus.startBus(&error), qPrintable(error));
    QVERIFY(m_fake.start());
    // The ids are built as provider name plus "-client-for-tests", which lets authorizationUrls()
    // derive the expected id from its provider column. They are set before the first manager
    // exists.
    qputenv("VELMARINTH_GOOGLE_CLIENT_ID", "google-client-for-tests");
    qputenv("VELMARINTH_MICROSOFT_CLIENT_ID", "microsoft-client-for-tests");
    qputenv("VELMARINTH_APPLE_CLIENT_ID", "apple-client-for-tests");
    // The handler is found by its name at run time, so openInBrowser has to remain a slot with a
    // single QUrl parameter. Without the handler a start would reach the desktop's real browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openInBrowser");
}

void OAuthSignInTest::cleanupTestCase()
{
    // The handler points at this object, so it is taken out while the object still exists.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    m_bus.stop();
}

void OAuthSignInTest::init()
{
    m_opened.clear();
    // Lets request counts start at zero for each case and data row. callbackTable() depends on
    // this when it expects no request.
    m_fake.command("clear_requests");
    m_log = std::make_unique<test::LogCapture>();
}

void OAuthSignInTest::cleanup()
{
    // The lines have to be copied before the capture is dropped in the next step.
    m_lines += m_log->lines();
    m_log.reset();
    m_api.reset();
}

std::unique_ptr<AuthManager> OAuthSignInTest::manager()
{
    m_api = ApiClient::create(m_fake.baseUrl());
    auto m = std::make_unique<AuthManager>(m_api);
    AuthManager::Timings timings;
    // Short enough for idleConnectionIsClosed() to see the close well inside its five-second wait.
    timings.idleConnectionMs = 300;
    m->setTimings(timings);
    return m;
}

bool OAuthSignInTest::waitForState(AuthManager &m, AuthState state, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    // Waiting in 20 ms steps keeps the event loop turning, so replies and timers can move the
    // state. If the state is already the wanted one, it returns at once, so a case must make sure
    // the old state differs.
    while (m.state() != state && t.elapsed() < timeoutMs)
        QTest::qWait(20);
    return m.state() == state;
}

// Fetches the page as a browser would and returns its body. A refused connection yields an empty
// array, which googleThroughTheListener() uses to tell that the listener has gone.
QByteArray OAuthSignInTest::browse(const QUrl &url)
{
    QNetworkAccessManager nam;
    QNetworkReply *reply = nam.get(QNetworkRequest(url));
    QSignalSpy done(reply, &QNetworkReply::finished);
    // The wait runs the event loop, which network replies need to make progress. After ten seconds
    // it gives up, and whatever has arrived is returned.
    done.wait(10000);
    const QByteArray page = reply->readAll();
    reply->deleteLater();
    return page;
}

void OAuthSignInTest::pkcePairsCheckOut()
{
    QSet<QString> verifiers;
    QJsonArray pairs;
    for (int i = 0; i < 20; ++i) {
        const PkcePair p = generatePkce();
        // 86 is the length of 64 bytes in base64url without padding: 512 bits at 6 per character
        // is 85.3, rounded up. A SHA-256 digest has 256 bits, which gives the 43 characters of the
        // challenge.
        QCOMPARE(p.verifier.size(), 86);
        QCOMPARE(p.challenge.size(), 43);
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]+$")).match(p.verifier).hasMatch());
        verifiers.insert(p.verifier);
        pairs.append(QJsonArray {p.verifier, p.challenge});
    }
    // A set drops duplicates, so a count of 20 means that no verifier came twice.
    QCOMPARE(verifiers.size(), 20);
    // The npm package's own check of every pair, plus a wrong one.
    pairs.append(QJsonArray {pairs[0].toArray()[0], pairs[1].toArray()[1]});
    QByteArray out;
    QCOMPARE(test::runProcess(QStringLiteral("node"),
                              {test::TestEnv::sourceDir() + QStringLiteral("/tests/auth/pkce_check.js"),
                               QString::fromUtf8(QJsonDocument(pairs).toJson(QJsonDocument::Compact))},
                              &out, 30000),
             0);
    const QJsonArray verdicts = QJsonDocument::fromJson(out.trimmed()).array();
    // Twenty generated pairs and the mixed one, which joins the verifier of pair 0 to the
    // challenge of pair 1 and sits at index 20.
    QCOMPARE(verdicts.size(), 21);
    for (int i = 0; i < 20; ++i)
        QVERIFY(verdicts[i].toBool());
    // Shows that the checker can say no; otherwise the twenty positive verdicts would prove
    // little.
    QVERIFY(!verdicts[20].toBool());
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(randomHex(16)).hasMatch());
    // The fixed 4 and the 8, 9, a or b after the third hyphen are the version and variant marks of
    // a random UUID.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                .match(randomUuid())
                .hasMatch());
}

void OAuthSignInTest::authorizationUrls_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("endpoint");
    // The query keys in the exact order in which the URL must carry them.
    QTest::addColumn<QStringList>("keys");
    QTest::newRow("google") << "google" << "https://accounts.google.com/o/oauth2/v2/auth"
                            << QStringList {"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                            "code_challenge_method", "access_type", "prompt", "state"};
    QTest::newRow("microsoft") << "microsoft" << "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"
                               << QStringList {"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                               "code_challenge_method", "response_mode", "state"};
    QTest::newRow("apple") << "apple" << "https://appleid.apple.com/auth/authorize"
                           << QStringList {"client_id", "redirect_uri", "response_type", "response_mode", "scope", "state", "nonce"};
}

void OAuthSignInTest::authorizationUrls()
{
    QFETCH(QString, provider);
    QFETCH(QString, endpoint);
    QFETCH(QStringList, keys);
    auto m = manager();
    m->startOAuth(provider);
    QCOMPARE(m->state(), AuthState::Authenticating);
    QCOMPARE(m_opened.size(), 1);
    const QUrl url = m_opened.first();
    QCOMPARE(url.adjusted(QUrl::RemoveQuery).toString(), endpoint);
    const QUrlQuery q(url);
    QStringList seen;
    for (const auto &item : q.queryItems())
        seen << item.first;
    // Comparing lists checks order as well as content, so an added, missing or moved parameter
    // fails here.
    QCOMPARE(seen, keys);
    QCOMPARE(q.queryItemValue("client_id"), provider + QStringLiteral("-client-for-tests"));
    const QString state = q.queryItemValue("state");
    if (provider == QLatin1String("apple")) {
        QCOMPARE(q.queryItemValue("redirect_uri", QUrl::FullyDecoded), appleCallbackAddress());
        // Decoded fully because the value contains a space, which a URL carries in encoded form.
        QCOMPARE(q.queryItemValue("response_type", QUrl::FullyDecoded), QStringLiteral("code id_token"));
        QCOMPARE(q.queryItemValue("response_mode"), QStringLiteral("form_post"));
        // Apple's state has two parts, 32 hex digits and a decimal number, joined by a dot.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}\\.[0-9]+$")).match(state).hasMatch());
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(q.queryItemValue("nonce")).hasMatch());
    } else {
        QVERIFY(QRegularExpression(QStringLiteral("^http://127\\.0\\.0\\.1:[0-9]+/oauth/callback$"))
                    .match(q.queryItemValue("redirect_uri", QUrl::FullyDecoded))
                    .hasMatch());
        QCOMPARE(q.queryItemValue("code_challenge").size(), 43);
        QCOMPARE(q.queryItemValue("code_challenge_method"), QStringLiteral("S256"));
        // 36 is the length of a UUID as text: 32 hex digits and 4 hyphens.
        QCOMPARE(state.size(), 36);
    }
    // Apple's URL has no code_challenge, so an empty string is added for that row.
    // nothingSecretLogged() skips empty entries.
    m_secrets << state << q.queryItemValue("code_challenge");
}

void OAuthSignInTest::googleThroughTheListener()
{
    auto m = manager();
    QSignalSpy profiles(m.get(), &AuthManager::userProfileUpdated);
    m->startOAuth("google");
    const QUrlQuery q = lastQuery();
    // The challenge is taken from the opened URL, not from the manager. The exchange can therefore
    // succeed only if the verifier sent later belongs to what the browser was shown.
    const QString code = m_fake.command("authorize", {{"provider", "google"}, {"email", "oauth.google@example.com"},
                                                      {"challenge", q.queryItemValue("code_challenge")}})
                             .value("code").toString();
    // The address must come from the URL, since it names the port of this attempt's listener.
    QUrl redirect(q.queryItemValue("redirect_uri", QUrl::FullyDecoded));
    redirect.setQuery(QUrlQuery {{"state", q.queryItemValue("state")}, {"code", code}, {"scope", "email openid"}});
    m_secrets << code << q.queryItemValue("state");
    const QByteArray page = browse(redirect);
    QVERIFY2(page.contains("Sign-in complete."), page.constData());
    QVERIFY(waitForState(*m, AuthState::SignedIn));
    QCOMPARE(profiles.last().first().value<UserProfile>().email, QStringLiteral("oauth.google@example.com"));
    const QJsonObject body = QJsonDocument::fromJson(
        m_fake.requestsTo("/api/v1/auth/oauth/google").first().toObject().value("body").toString().toUtf8()).object();
    // The exchange must repeat the redirect address of the authorization request, without the
    // query that the callback added.
    QCOMPARE(body.value("redirect_uri").toString(), redirect.adjusted(QUrl::RemoveQuery).toString());
    QCOMPARE(body.value("state").toString(), q.queryItemValue("state"));
    // The verifier never appears in the opened URL, so the recorded exchange body is where the
    // test learns it.
    m_secrets << body.value("code_verifier").toString() << m_api->refreshToken() << m_api->accessToken();
    // The listener is gone once the callback came.
    QVERIFY(browse(redirect).isEmpty());
}

void OAuthSignInTest::wrongVerifierIsRefused()
{
    auto m = manager();
    QSignalSpy errors(m.get(), &AuthManager::authError);
    m->startOAuth("microsoft");
    const QUrlQuery q = lastQuery();
    // The "provider" remembers another challenge than the one sent.
    const QString code = m_fake.command("authorize", {{"provider", "microsoft"}, {"email", "ms@example.com"},
                                                      {"challenge", generatePkce().challenge}})
                             .value("code").toString();
    QUrl redirect(q.queryItemValue("redirect_uri", QUrl::FullyDecoded));
    redirect.setQuery(QUrlQuery {{"code", code}, {"state", q.queryItemValue("state")}});
    browse(redirect);
    QVERIFY(waitForState(*m, AuthState::SignedOut));
    // State and error arrive as separate signals, and the wait above ends on the state alone, so
    // the error gets time to follow.
    QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("PKCE verification failed"));
    QVERIFY(!m_api->hasTokens());
}

void OAuthSignInTest::appleThroughTheSchemeUrl()
{
    auto m = manager();
    m->startOAuth("apple");
    const QString sent = lastQuery().queryItemValue("state");
    // No challenge is given, because Apple's URL carries none. The exchange below still contains a
    // verifier.
    const QString code = m_fake.command("authorize", {{"provider", "apple"}, {"email", "apple@example.com"}}).value("code").toString();
    QUrl callback(QStringLiteral("velmarinth://oauth/callback"));
    callback.setQuery(QUrlQuery {{"code", code}, {"state", sent}});
    m->handleOAuthCallback(callback);
    QVERIFY(waitForState(*m, AuthState::SignedIn));
    const QJsonObject body = QJsonDocument::fromJson(
        m_fake.requestsTo("/api/v1/auth/oauth/apple").first().toObject().value("body").toString().toUtf8()).object();
    QCOMPARE(body.value("state").toString(), sent); // "hex.port", as sent
    QCOMPARE(body.value("redirect_uri").toString(), appleCallbackAddress());
    QCOMPARE(body.value("code_verifier").toString().size(), 86);
    m_secrets << code << sent << body.value("code_verifier").toString() << m_api->refreshToken();
}

void OAuthSignInTest::callbackTable_data()
{
    QTest::addColumn<QString>("provider"); // empty: no attempt started
    QTest::addColumn<QString>("query");    // "STATE" stands for the state sent
    QTest::addColumn<QString>("message");
    // The AuthState as a number: 1 is SignedOut, as timeOut() shows, and 0 is what a manager
    // reports when no attempt was started.
    QTest::addColumn<int>("endState");
    const QString mismatch = QStringLiteral("OAuth state mismatch -- possible CSRF attack");
    // Carries a code and the right state as well, so it shows that a reported error wins over
    // both.
    QTest::newRow("error") << "google" << "error=access_denied&code=abc&state=STATE" << "OAuth error: access_denied" << 1;
    QTest::newRow("no code") << "google" << "state=STATE" << "OAuth callback missing authorization code." << 1;
    QTest::newRow("mismatch") << "google" << "code=abc&state=somebody-else" << mismatch << 1;
    QTest::newRow("no state") << "microsoft" << "code=abc" << mismatch << 1;
    QTest::newRow("no attempt") << "" << "code=abc&state=anything" << mismatch << 0;
    // Has the same hex-and-port shape as a genuine Apple state, so the refusal must come from
    // comparing the value, not its form.
    QTest::newRow("apple wrong hex") << "apple" << "code=abc&state=00ff.1234" << mismatch << 1;
}

void OAuthSignInTest::callbackTable()
{
    QFETCH(QString, provider);
    QFETCH(QString, query);
    QFETCH(QString, message);
    QFETCH(int, endState);
    auto m = manager();
    QSignalSpy errors(m.get(), &AuthManager::authError);
    QString state;
    if (!provider.isEmpty()) {
        m->startOAuth(provider);
        state = lastQuery().queryItemValue("state", QUrl::FullyDecoded);
    }
    QUrl url(QStringLiteral("velmarinth://oauth/callback"));
    // Only the capital STATE is replaced, since the match is case-sensitive. With a sent state of
    // 12ab, "state=STATE" becomes "state=12ab".
    url.setQuery(QString(query).replace(QLatin1String("STATE"), state));
    m->handleOAuthCallback(url);
    // Read without waiting: these refusals must be reported before handleOAuthCallback() returns.
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().first().toString(), message);
    QCOMPARE(int(m->state()), endState);
    // Gives an exchange started by mistake time to reach the service before the requests are
    // counted.
    QTest::qWait(200);
    QCOMPARE(m_fake.requests().size(), 0); // no exchange was tried
}

void OAuthSignInTest::unknownProviderOpensNothing()
{
    auto m = manager();
    QSignalSpy errors(m.get(), &AuthManager::authError);
    // Provider names are matched with their case, so the capital G makes this an unknown one.
    m->startOAuth("Google");
    QCOMPARE(m_opened.size(), 0);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Unknown OAuth provider: Google"));
    QCOMPARE(m->state(), AuthState::SignedOut);

    // Replay: a callback that passed once does not pass twice.
    m->startOAuth("google");
    const QUrlQuery q = lastQuery();
    QUrl url(QStringLiteral("velmarinth://oauth/callback"));
    // The state is right and the code invented, so this callback passes the check and uses up the
    // attempt, leaving the service to refuse the code.
    url.setQuery(QUrlQuery {{"code", "not-a-real-code"}, {"state", q.queryItemValue("state")}});
    m->handleOAuthCallback(url);
    QVERIFY(waitForState(*m, AuthState::SignedOut)); // the exchange is refused by the service
    errors.clear();
    m->handleOAuthCallback(url);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("OAuth state mismatch -- possible CSRF attack"));
    QTest::qWait(200);
    // One request in total: the first callback caused an exchange and the repeated one did not.
    QCOMPARE(m_fake.requestsTo("/api/v1/auth/oauth/google").size(), 1);
}

void OAuthSignInTest::idleConnectionIsClosed()
{
    auto m = manager();
    m->startOAuth("google");
    const QUrl redirect(lastQuery().queryItemValue("redirect_uri", QUrl::FullyDecoded));
    // Connects and sends nothing, so only the listener's idle limit of 300 ms, set in manager(),
    // can end the connection.
    QTcpSocket idle;
    idle.connectToHost(QHostAddress::LocalHost, quint16(redirect.port()));
    QVERIFY(idle.waitForConnected(5000));
    QSignalSpy closed(&idle, &QTcpSocket::disconnected);
    QVERIFY(closed.wait(5000));
    // The listener still takes the next connection, which completes.
    QUrl callback = redirect;
    callback.setQuery(QUrlQuery {{"error", "access_denied"}, {"state", lastQuery().queryItemValue("state")}});
    // The page reads the same for a callback that reports an error. It shows that the request was
    // answered, and the state tells how the sign-in ended.
    QVERIFY(browse(callback).contains("Sign-in complete."));
    QCOMPARE(m->state(), AuthState::SignedOut);
}

void OAuthSignInTest::requestWithoutQueryKeepsWaiting()
{
    auto m = manager();
    m->startOAuth("google");
    const QUrl redirect(lastQuery().queryItemValue("redirect_uri", QUrl::FullyDecoded));
    QVERIFY(browse(redirect.adjusted(QUrl::RemoveQuery)).contains("Sign-in complete."));
    // The page looks like that of a real callback, so the log line is what shows that the request
    // was recognised as malformed.
    QTRY_COMPARE(m_log->count(QStringLiteral("Loopback OAuth: malformed request line:")), 1);
    QCOMPARE(m->state(), AuthState::Authenticating);
    // The real callback still works.
    QUrl callback = redirect;
    // The wrong state is enough here: its refusal ends the attempt, which proves that the listener
    // took a second request.
    callback.setQuery(QUrlQuery {{"code", "abc"}, {"state", "wrong"}});
    browse(callback);
    QCOMPARE(m->state(), AuthState::SignedOut);
}

void OAuthSignInTest::oversizedRequestLineIsDropped()
{
    auto m = manager();
    m->startOAuth("google");
    const QUrl redirect(lastQuery().queryItemValue("redirect_uri", QUrl::FullyDecoded));
    QTcpSocket flood;
    flood.connectToHost(QHostAddress::LocalHost, quint16(redirect.port()));
    QVERIFY(flood.waitForConnected(5000));
    QSignalSpy closed(&flood, &QTcpSocket::disconnected);
    // There is no line ending, so the listener has 25 + 65536 = 65561 bytes and still no complete
    // request line.
    flood.write("GET /oauth/callback?code=" + QByteArray(64 * 1024, 'a'));
    QVERIFY(closed.wait(5000));
    QVERIFY(!flood.readAll().contains("200 OK"));
    // Dropping the connection must not end the attempt; the user may still be busy in the browser.
    QCOMPARE(m->state(), AuthState::Authenticating);
}

void OAuthSignInTest::timeOut()
{
    auto m = manager();
    // A fresh set replaces the one from manager(), so the 300 ms idle limit no longer applies
    // here.
    AuthManager::Timings timings;
    timings.signInTimeoutMs = 400;
    m->setTimings(timings);
    // Both signals write into one list, which allows their relative order to be checked.
    QList<QString> order;
    connect(m.get(), &AuthManager::authStateChanged, this, [&](AuthState s) { order << QStringLiteral("state %1").arg(int(s)); });
    connect(m.get(), &AuthManager::authError, this, [&](const QString &e) { order << e; });
    m->startOAuth("google");
    QTRY_COMPARE(m->state(), AuthState::SignedOut);
    // 2 is Authenticating and 1 is SignedOut. The error has to come after the state change, so a
    // listener that shows it already finds the user signed out.
    QCOMPARE(order, (QList<QString> {"state 2", "state 1", "Sign-in timed out. Please try again."}));
    // A callback after the time-out is refused.
    QUrl url(QStringLiteral("velmarinth://oauth/callback"));
    // Uses the state that was really sent, so the refusal can only mean that the time-out ended
    // the attempt.
    url.setQuery(QUrlQuery {{"code", "abc"}, {"state", lastQuery().queryItemValue("state")}});
    m->handleOAuthCallback(url);
    QCOMPARE(order.last(), QStringLiteral("OAuth state mismatch -- possible CSRF attack"));

    // A sign-in that finished before the time-out is left alone by it.
    m->startOAuth("google");
    m_fake.addAccount("quick@example.com", "quick-pass-1");
    // Signs in by password while the browser attempt is still open and its 400 ms limit is
    // running.
    m->login("quick@example.com", "quick-pass-1");
    QVERIFY(waitForState(*m, AuthState::SignedIn));
    // 700 ms is well past the 400 ms limit, so a timer left running would have fired by now.
    QTest::qWait(700);
    QCOMPARE(m->state(), AuthState::SignedIn);
    m_secrets << m_api->refreshToken();
}

void OAuthSignInTest::nothingSecretLogged()
{
    m_lines += m_log->lines();
    // Guards against an empty pass: with no captured lines the loops below would find nothing to
    // object to.
    QVERIFY(m_lines.size() > 20);
    // An empty secret is let through because each string contains the empty one. A failure prints
    // the offending line.
    for (const QString &line : std::as_const(m_lines))
        for (const QString &secret : std::as_const(m_secrets))
            QVERIFY2(secret.isEmpty() || !line.contains(secret), qPrintable(line));
}

VELMARINTH_TEST_MAIN(OAuthSignInTest)
#include "tst_oauth_signin.moc"
