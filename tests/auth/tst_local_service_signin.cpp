// The program's own account code (the account manager, the REST client and
// the AI service) against the real local account service
// (service/velmarinth_local_service.py) on a private keyring: signing up,
// out and back in, a restored sign-in at the next start, the service's
// refusals as the user reads them, guessing answered with the service's
// wait (429 and its text), an expired access token renewed on the way, and
// AI requests told that they need the online service.

#include "ai/AIService.h"
#include "auth/AuthManager.h"
#include "auth/Credentials.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/LocalAccountService.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QImage>
#include <QProcess>
#include <QSignalSpy>

using namespace velmarinth;
using namespace velmarinth::Auth;

namespace {

const QString kEmail = QStringLiteral("ada@example.org");
const QString kPassword = QStringLiteral("analytical-engine-1843");

} // namespace

class LocalServiceSignInTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void signUpOutAndBackIn();
    void nextStartSignsInWithoutTyping();
    void refusalsReadAsTheServiceSays_data();
    void refusalsReadAsTheServiceSays();
    void guessingWaitsAsTheServiceSays();
    void expiredAccessTokenIsRenewed();
    void aiRequestsNeedTheOnlineService();

private:
    std::unique_ptr<AuthManager> manager();
    bool waitForState(AuthManager &m, AuthState state, int timeoutMs = 60000);
    void expireTokens(const QString &kind);

    test::KeyringSession m_keyring;
    test::LocalAccountService m_service;
    QString m_base;
    std::shared_ptr<ApiClient> m_api;
};

void LocalServiceSignInTest::initTestCase()
{
    QString error;
    QVERIFY2(m_keyring.startBus(&error), qPrintable(error));
    QVERIFY2(m_keyring.startKeyring(&error), qPrintable(error));
    QVERIFY2(m_service.start(QStringLiteral("local-service"), {}, &error), qPrintable(error));
    m_base = m_service.baseUrl();
}

void LocalServiceSignInTest::cleanupTestCase()
{
    m_api.reset();
    QVERIFY(m_service.stop());
    m_keyring.stop();
}

void LocalServiceSignInTest::cleanup()
{
    if (m_api)
        m_api->abortAll();
    m_api.reset();
    QTest::qWait(50); // deferred deletes of the clients
}

std::unique_ptr<AuthManager> LocalServiceSignInTest::manager()
{
    m_api = ApiClient::create(m_base);
    return std::make_unique<AuthManager>(m_api);
}

bool LocalServiceSignInTest::waitForState(AuthManager &m, AuthState state, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (m.state() != state && t.elapsed() < timeoutMs)
        QTest::qWait(20);
    return m.state() == state;
}

// The test plays the clock: the stored expiry of every token of one kind is
// moved into the past with Python's sqlite3, an outside client of the file.
void LocalServiceSignInTest::expireTokens(const QString &kind)
{
    QProcess sql;
    sql.start(test::TestEnv::python(), {QStringLiteral("-c"),
                         QStringLiteral("import sqlite3, sys\n"
                                        "db = sqlite3.connect(sys.argv[1])\n"
                                        "db.execute('UPDATE tokens SET expires_at = 1 WHERE kind = ?', (sys.argv[2],))\n"
                                        "db.commit()\n"),
                         m_service.databasePath(), kind});
    QVERIFY(sql.waitForFinished(60000));
    QCOMPARE(sql.exitCode(), 0);
}

void LocalServiceSignInTest::signUpOutAndBackIn()
{
    auto m = manager();
    QSignalSpy errors(m.get(), &AuthManager::authError);
    QSignalSpy balance(m.get(), &AuthManager::tokenBalanceUpdated);
    m->registerAccount(kEmail, kPassword, QStringLiteral("Ada"));
    QVERIFY(waitForState(*m, AuthState::SignedIn));
    QVERIFY(m->currentProfile());
    QCOMPARE(m->currentProfile()->email, kEmail);
    QCOMPARE(m->currentProfile()->displayName, QStringLiteral("Ada"));
    QCOMPARE(m->currentProfile()->monthlyTokenLimit, 500);
    QTRY_VERIFY_WITH_TIMEOUT(!balance.isEmpty(), 30000);
    QCOMPARE(balance.last().first().toInt(), 500);
    QVERIFY(m->waitForKeyring(20000));
    const QString firstRefresh = m_api->refreshToken();
    QCOMPARE(QString::fromUtf8(m_keyring.lookup(QStringLiteral("refresh_token"))), firstRefresh);

    m->logout();
    QCOMPARE(m->state(), AuthState::SignedOut);
    QVERIFY(m->waitForKeyring(20000));
    bool found = true;
    m_keyring.lookup(QStringLiteral("refresh_token"), &found);
    QVERIFY(!found);
    // The service revoked the refresh token of the session that ended.
    auto probe = ApiClient::create(m_base);
    probe->setTokens(QStringLiteral("stale"), firstRefresh, 900);
    QVERIFY_THROWS_EXCEPTION(AuthenticationError, probe->refreshTokens(QString()));

    m->login(kEmail, kPassword);
    QVERIFY(waitForState(*m, AuthState::SignedIn));
    QCOMPARE(m->currentProfile()->email, kEmail);
    QVERIFY(m->waitForKeyring(20000));
    QCOMPARE(errors.size(), 0);
}

void LocalServiceSignInTest::nextStartSignsInWithoutTyping()
{
    // Signed in by the previous case; a new start reads the refresh token
    // from the keyring.
    const QByteArray before = m_keyring.lookup(QStringLiteral("refresh_token"));
    QVERIFY(!before.isEmpty());
    auto m = manager();
    m->tryRestoreSession();
    QVERIFY(waitForState(*m, AuthState::SignedIn));
    QCOMPARE(m->currentProfile()->email, kEmail);
    QVERIFY(m->waitForKeyring(20000));
    // The service rotated it, and the rotated one was stored.
    const QByteArray after = m_keyring.lookup(QStringLiteral("refresh_token"));
    QVERIFY(after != before);
    QCOMPARE(QString::fromUtf8(after), m_api->refreshToken());
}

void LocalServiceSignInTest::refusalsReadAsTheServiceSays_data()
{
    QTest::addColumn<bool>("create");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message");
    QTest::newRow("wrong password") << false << kEmail << QStringLiteral("not-the-password") << "Invalid email or password";
    QTest::newRow("unknown address") << false << "nobody@example.org" << kPassword << "Invalid email or password";
    QTest::newRow("address taken") << true << kEmail << kPassword << "Email already registered";
    QTest::newRow("short password") << true << "new@example.org" << "short" << "password: must be at least 8 characters";
    QTest::newRow("not an address") << true << "no-at-sign" << kPassword << "email: value is not a valid email address";
}

void LocalServiceSignInTest::refusalsReadAsTheServiceSays()
{
    QFETCH(bool, create);
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, message);
    auto m = manager();
    QSignalSpy errors(m.get(), &AuthManager::authError);
    if (create)
        m->registerAccount(email, password, QString());
    else
        m->login(email, password);
    QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 60000);
    QCOMPARE(errors.first().first().toString(), message);
    QVERIFY(m->state() != AuthState::SignedIn);
}

void LocalServiceSignInTest::guessingWaitsAsTheServiceSays()
{
    const QString wait = QStringLiteral("Too many failed sign-in attempts. Try again in 30 seconds.");
    auto m = manager();
    QSignalSpy errors(m.get(), &AuthManager::authError);
    // The previous case spent one of the five free tries on this address.
    for (int i = 0; i < 4; ++i) {
        errors.clear();
        m->login(kEmail, QStringLiteral("guess-%1").arg(i));
        QVERIFY(waitForState(*m, AuthState::SignedOut));
        QTRY_VERIFY_WITH_TIMEOUT(errors.size() >= 2, 60000);
        QCOMPARE(errors.last().first().toString(), QStringLiteral("Invalid email or password"));
    }
    // The next one waits, whatever the password: the service's own text,
    // as the client read it from the 429.
    for (const QString &password : {QStringLiteral("guess-4"), kPassword}) {
        errors.clear();
        m->login(kEmail, password);
        QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 60000);
        QCOMPARE(errors.first().first().toString(), wait);
        QVERIFY(waitForState(*m, AuthState::SignedOut));
    }
    try {
        m_api->login(kEmail, kPassword);
        QFAIL("a waiting sign-in went through");
    } catch (const ApiError &e) {
        QCOMPARE(e.status, 429);
        QCOMPARE(e.message, wait);
    }
    // Once the wait is over (the clock moved past it), the password signs in.
    QVERIFY(m_service.advanceClock(30));
    m->login(kEmail, kPassword);
    QVERIFY(waitForState(*m, AuthState::SignedIn));
    QVERIFY(m->waitForKeyring(20000));
}

void LocalServiceSignInTest::expiredAccessTokenIsRenewed()
{
    auto m = manager();
    m->login(kEmail, kPassword);
    QVERIFY(waitForState(*m, AuthState::SignedIn));
    QVERIFY(m->waitForKeyring(20000));
    const QString access = m_api->accessToken();
    expireTokens(QStringLiteral("access"));
    // The client still thinks the token fresh; the service's 401 makes it
    // refresh once and send again.
    QSignalSpy refreshed(m_api.get(), &ApiClient::tokensRefreshed);
    const QJsonObject me = m_api->getMe();
    QCOMPARE(me.value(QStringLiteral("email")).toString(), kEmail);
    QCOMPARE(refreshed.size(), 1);
    QVERIFY(m_api->accessToken() != access);

    // With the refresh token expired too, the session ends as signed out.
    expireTokens(QStringLiteral("access"));
    expireTokens(QStringLiteral("refresh"));
    QSignalSpy failed(m_api.get(), &ApiClient::authFailed);
    QVERIFY_THROWS_EXCEPTION(AuthenticationError, m_api->getMe());
    QVERIFY(!failed.isEmpty());
    QVERIFY(waitForState(*m, AuthState::SignedOut));
}

void LocalServiceSignInTest::aiRequestsNeedTheOnlineService()
{
    auto m = manager();
    m->login(kEmail, kPassword);
    QVERIFY(waitForState(*m, AuthState::SignedIn));
    QVERIFY(m->waitForKeyring(20000));
    ai::AIService service;
    service.setApiClient(m_api.get());
    service.setBackendUrl(m_base);
    service.setAccessToken(m_api->accessToken());
    QSignalSpy errors(&service, &ai::AIService::error);
    QSignalSpy tokens(&service, &ai::AIService::tokenReceived);
    QImage frame(64, 48, QImage::Format_RGB32);
    frame.fill(Qt::darkCyan);
    service.ask(QStringLiteral("What is on the screen?"), frame);
    QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 60000);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("AI answers need the online service."));
    QCOMPARE(tokens.size(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!service.isBusy(), 30000);
}

VELMARINTH_TEST_MAIN_CORE(LocalServiceSignInTest)
#include "tst_local_service_signin.moc"
