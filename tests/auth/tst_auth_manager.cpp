// The account manager on a real keyring: a private session bus and
// gnome-keyring-daemon, read back with python3-secretstorage and
// secret-tool. Sign-in, account creation, reset and sign-out against the
// fake web service; a restored sign-in; a refused restore deletes both
// items, while an unreachable service, a locked keyring or no Secret
// Service at all delete nothing; a sign-in that ends after sign-out stores
// nothing; workers outlive the manager safely; nothing secret is logged.

#include "auth/AuthManager.h"
#include "auth/Credentials.h"
#include "tests/support/FakeService.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QSignalSpy>

using namespace velmarinth;
using namespace velmarinth::Auth;

namespace {

const QString kEmail = QStringLiteral("grace@example.com");
const QString kPassword = QStringLiteral("hopper-1906-navy");

QList<int> states(const QSignalSpy &spy)
{
    QList<int> out;
    for (const QList<QVariant> &args : spy)
        out << int(args.first().value<AuthState>());
    return out;
}

// Whether `needle` appears in any file of the private tree outside the
// keyring's own (encrypted) folder.
QString fileContaining(const QByteArray &needle)
{
    QDirIterator it(test::TestEnv::root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.contains(QLatin1String("/keyrings/")))
            continue;
        QFile f(path);
        if (f.size() < 4 * 1024 * 1024 && f.open(QIODevice::ReadOnly) && f.readAll().contains(needle))
            return path;
    }
    return {};
}

} // namespace

class AuthManagerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void signInStoresAndSignOutRemoves();
    void createAccountAndReset();
    void restoreSignsInAgain();
    void refusedRestoreDeletesBoth();
    void staleStartUpHintIsCorrected();
    void unreachableServiceDeletesNothing();
    void signInEndingAfterSignOutStoresNothing_data();
    void signInEndingAfterSignOutStoresNothing();
    void workersOutliveTheManager();
    void lockedKeyringKeepsSignInInMemory();
    void noSecretServiceDeletesNothing();
    void nothingSecretLogged();

private:
    std::unique_ptr<AuthManager> manager(const QString &base = {});
    bool waitForState(AuthManager &m, AuthState state, int timeoutMs = 20000);
    QByteArray stored(const QString &key, bool *found = nullptr) { return m_keyring.lookup(key, found); }
    void storeToken(const QByteArray &token);

    test::KeyringSession m_keyring;
    test::FakeService m_fake;
    std::shared_ptr<ApiClient> m_api;
    std::unique_ptr<test::LogCapture> m_log;
    QStringList m_lines;
    QStringList m_secrets {kPassword};
};

void AuthManagerTest::initTestCase()
{
    QString error;
    QVERIFY2(m_keyring.startBus(&error), qPrintable(error));
    QVERIFY2(m_keyring.startKeyring(&error), qPrintable(error));
    QVERIFY(m_fake.start());
    m_fake.addAccount(kEmail, kPassword, {{"display_name", "Grace"}, {"tokens_remaining", 321}});
}

void AuthManagerTest::cleanupTestCase()
{
    m_api.reset();
    m_keyring.stop();
    QVERIFY(!m_keyring.serviceRunning());
}

void AuthManagerTest::init()
{
    m_fake.command("clear_script");
    m_fake.command("clear_requests");
    m_log = std::make_unique<test::LogCapture>();
}

void AuthManagerTest::cleanup()
{
    m_lines += m_log->lines();
    m_log.reset();
    if (m_api)
        m_api->abortAll();
    m_api.reset();
    QTest::qWait(50); // deferred deletes of the clients
}

std::unique_ptr<AuthManager> AuthManagerTest::manager(const QString &base)
{
    m_api = ApiClient::create(base.isEmpty() ? m_fake.baseUrl() : base);
    m_api->setTransferTimeout(5000);
    return std::make_unique<AuthManager>(m_api);
}

bool AuthManagerTest::waitForState(AuthManager &m, AuthState state, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (m.state() != state && t.elapsed() < timeoutMs)
        QTest::qWait(20);
    return m.state() == state;
}

void AuthManagerTest::storeToken(const QByteArray &token)
{
    QCOMPARE(writeCredential(QStringLiteral("refresh_token"), token), CredentialStatus::Ok);
}

void AuthManagerTest::signInStoresAndSignOutRemoves()
{
    auto m = manager();
    QSignalSpy stateSpy(m.get(), &AuthManager::authStateChanged);
    QSignalSpy profiles(m.get(), &AuthManager::userProfileUpdated);
    QSignalSpy balance(m.get(), &AuthManager::tokenBalanceUpdated);
    QSignalSpy done(m.get(), &AuthManager::logoutComplete);
    QSignalSpy notRemembered(m.get(), &AuthManager::signInNotRemembered);
    m->login(kEmail, kPassword);
    QVERIFY(waitForState(*m, AuthState::SignedIn));
    QCOMPARE(states(stateSpy), (QList<int> {int(AuthState::Authenticating), int(AuthState::SignedIn)}));
    QCOMPARE(profiles.size(), 1);
    QCOMPARE(profiles.first().first().value<UserProfile>().displayName, QStringLiteral("Grace"));
    QCOMPARE(balance.first().first().toInt(), 321);
    QCOMPARE(m->currentProfile()->email, kEmail);

    QVERIFY(m->waitForKeyring(10000));
    const AuthTokens held = m_api->heldTokens();
    m_secrets << held.accessToken << held.refreshToken;
    QCOMPARE(QString::fromUtf8(stored("refresh_token")), held.refreshToken);
    // Kept by the keyring: nothing to tell the user.
    QCoreApplication::processEvents();
    QCOMPARE(notRemembered.size(), 0);
    QByteArray out;
    QCOMPARE(m_keyring.secretTool("refresh_token", &out), 0);
    QCOMPARE(QString::fromUtf8(out.trimmed()), held.refreshToken);
    const QJsonObject profile = QJsonDocument::fromJson(stored("user_profile")).object();
    QCOMPARE(profile.value("email").toString(), kEmail);
    QCOMPARE(profile.value("tokens_remaining").toInt(), 321);
    // The start-up hint follows the keyring without asking it.
    QVERIFY(AuthManager::hasStoredSignIn());

    m->logout();
    QCOMPARE(m->state(), AuthState::SignedOut);
    QCOMPARE(done.size(), 1);
    QCOMPARE(states(stateSpy).last(), int(AuthState::SignedOut));
    QVERIFY(!m->currentProfile());
    QVERIFY(!m_api->hasTokens());
    QVERIFY(m->waitForKeyring(10000));
    bool found = true;
    stored("refresh_token", &found);
    QVERIFY(!found);
    stored("user_profile", &found);
    QVERIFY(!found);
    QVERIFY(m_keyring.secretTool("refresh_token", &out) != 0 && out.trimmed().isEmpty());
    QVERIFY(!AuthManager::hasStoredSignIn());
    // The revoke carried the tokens held when sign-out was asked for.
    QTRY_COMPARE(m_fake.requestsTo("/api/v1/auth/logout").size(), 1);
    const QJsonObject revoke = m_fake.requestsTo("/api/v1/auth/logout").first().toObject();
    QCOMPARE(revoke.value("headers").toObject().value("authorization").toString(), "Bearer " + held.accessToken);
    QVERIFY(m_fake.state().value("revoked").toArray().contains(held.refreshToken));
}

void AuthManagerTest::createAccountAndReset()
{
    auto m = manager();
    QSignalSpy errors(m.get(), &AuthManager::authError);
    m->registerAccount("linus@example.com", "penguin-power", QString());
    QVERIFY(waitForState(*m, AuthState::SignedIn));
    const QJsonObject body = QJsonDocument::fromJson(
        m_fake.requestsTo("/api/v1/auth/register").first().toObject().value("body").toString().toUtf8()).object();
    QCOMPARE(body.value("display_name").toString(), QStringLiteral("linus"));
    m_secrets << "penguin-power" << m_api->refreshToken() << m_api->accessToken();

    // An address that exists already: the service's text, signed out.
    m->registerAccount("linus@example.com", "penguin-power", "Linus");
    QVERIFY(waitForState(*m, AuthState::SignedOut));
    QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Email already registered"));

    // A reset always reports "sent" and never changes the state, whatever
    // the service says or whether it answers at all.
    QSignalSpy sent(m.get(), &AuthManager::passwordResetSent);
    QSignalSpy stateSpy(m.get(), &AuthManager::authStateChanged);
    m->requestPasswordReset("linus@example.com");
    QTRY_COMPARE(sent.size(), 1);
    m_fake.script({{"path", "/api/v1/auth/password-reset"}, {"status", 404}, {"body", QJsonObject {{"detail", "No such user"}}}});
    m->requestPasswordReset("nobody@example.com");
    QTRY_COMPARE(sent.size(), 2);
    auto offline = manager(test::closedLoopbackUrl());
    QSignalSpy offlineSent(offline.get(), &AuthManager::passwordResetSent);
    offline->requestPasswordReset("linus@example.com");
    QTRY_COMPARE(offlineSent.size(), 1);
    QCOMPARE(stateSpy.size(), 0);
    QCOMPARE(errors.size(), 1);
    m->waitForKeyring(10000);
}

void AuthManagerTest::restoreSignsInAgain()
{
    {
        auto first = manager();
        first->login(kEmail, kPassword);
        QVERIFY(waitForState(*first, AuthState::SignedIn));
        QVERIFY(first->waitForKeyring(10000));
    }
    const QByteArray before = stored("refresh_token");
    QVERIFY(!before.isEmpty());

    // A second start: a new client and manager.
    auto m = manager();
    QSignalSpy stateSpy(m.get(), &AuthManager::authStateChanged);
    QSignalSpy profiles(m.get(), &AuthManager::userProfileUpdated);
    QSignalSpy balance(m.get(), &AuthManager::tokenBalanceUpdated);
    m->tryRestoreSession();
    QVERIFY(waitForState(*m, AuthState::SignedIn));
    // Starting from Unknown reports no change; the cached profile comes
    // first, from the keyring, then the service's.
    QCOMPARE(states(stateSpy), (QList<int> {int(AuthState::Refreshing), int(AuthState::SignedIn)}));
    QCOMPARE(profiles.size(), 2);
    QCOMPARE(balance.size(), 1);
    QCOMPARE(m_fake.requestsTo("/api/v1/auth/refresh").size(), 1);
    // The rotated token replaced the stored one.
    QVERIFY(m->waitForKeyring(10000));
    const QByteArray after = stored("refresh_token");
    QCOMPARE(QString::fromUtf8(after), m_api->refreshToken());
    QVERIFY(after != before);
    m_secrets << QString::fromUtf8(before) << QString::fromUtf8(after) << m_api->accessToken();
}

void AuthManagerTest::refusedRestoreDeletesBoth()
{
    storeToken("rt_revoked_long_ago");
    QCOMPARE(writeCredential("user_profile", R"({"email":"grace@example.com"})"), CredentialStatus::Ok);
    auto m = manager();
    QSignalSpy errors(m.get(), &AuthManager::authError);
    QSignalSpy profiles(m.get(), &AuthManager::userProfileUpdated);
    m->tryRestoreSession();
    QVERIFY(waitForState(*m, AuthState::SignedOut));
    QTRY_VERIFY(errors.size() >= 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Invalid or expired refresh token"));
    QCOMPARE(profiles.size(), 1); // the cached one, before the refusal
    QVERIFY(m->waitForKeyring(10000));
    bool found = true;
    stored("refresh_token", &found);
    QVERIFY(!found);
    stored("user_profile", &found);
    QVERIFY(!found);
    QVERIFY(!AuthManager::hasStoredSignIn());
}

void AuthManagerTest::staleStartUpHintIsCorrected()
{
    storeToken("rt_soon_gone");
    QVERIFY(AuthManager::hasStoredSignIn());
    // Removed behind the program's back (another tool, a reset keyring): the
    // hint still expects it until the next restore looks.
    QCOMPARE(platform::makeSecretServiceStore(QString::fromLatin1(kCredentialSchema))->remove("refresh_token").status,
             CredentialStatus::Ok);
    QVERIFY(AuthManager::hasStoredSignIn());
    auto m = manager();
    m->tryRestoreSession();
    QVERIFY(waitForState(*m, AuthState::SignedOut));
    QVERIFY(m->waitForKeyring(10000));
    QCOMPARE(m_fake.requestsTo("/api/v1/auth/refresh").size(), 0);
    QVERIFY(!AuthManager::hasStoredSignIn());
}

void AuthManagerTest::unreachableServiceDeletesNothing()
{
    storeToken("rt_still_good");
    for (const QString &base : {test::closedLoopbackUrl(), m_fake.baseUrl()}) {
        if (base == m_fake.baseUrl())
            m_fake.script({{"path", "/api/v1/auth/refresh"}, {"status", 503}, {"body", ""}});
        auto m = manager(base);
        m->tryRestoreSession();
        QVERIFY(waitForState(*m, AuthState::SignedOut));
        QVERIFY(m->waitForKeyring(10000));
        QCOMPARE(stored("refresh_token"), QByteArray("rt_still_good"));
        QVERIFY(AuthManager::hasStoredSignIn());
    }
}

void AuthManagerTest::signInEndingAfterSignOutStoresNothing_data()
{
    QTest::addColumn<QString>("slowPath");
    QTest::newRow("sign-in request") << QStringLiteral("/api/v1/auth/login");
    QTest::newRow("profile request") << QStringLiteral("/api/v1/auth/me");
}

void AuthManagerTest::signInEndingAfterSignOutStoresNothing()
{
    QFETCH(QString, slowPath);
    deleteCredential("refresh_token");
    deleteCredential("user_profile");
    m_fake.script({{"path", slowPath}, {"delay_ms", 700}, {"pass", true}});
    auto m = manager();
    QSignalSpy profiles(m.get(), &AuthManager::userProfileUpdated);
    m->login(kEmail, kPassword);
    QTRY_COMPARE(m_fake.requestsTo(slowPath).size(), 1);
    m->logout();
    QTest::qWait(1500);
    QCOMPARE(m->state(), AuthState::SignedOut);
    QCOMPARE(profiles.size(), 0);
    QVERIFY(!m->currentProfile());
    QVERIFY(!m_api->hasTokens());
    QVERIFY(m->waitForKeyring(10000));
    bool found = true;
    stored("refresh_token", &found);
    QVERIFY(!found);
    stored("user_profile", &found);
    QVERIFY(!found);
}

void AuthManagerTest::workersOutliveTheManager()
{
    m_fake.script({{"path", "/api/v1/auth/login"}, {"delay_ms", 800}, {"pass", true}});
    auto m = manager();
    m->login(kEmail, kPassword);
    m->requestPasswordReset(kEmail);
    QTRY_COMPARE(m_fake.requestsTo("/api/v1/auth/login").size(), 1);
    std::weak_ptr<ApiClient> weak = m_api;
    m.reset();
    m_api.reset();
    // The workers still hold the client; they finish and let go of it.
    QVERIFY(!weak.expired());
    QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), 15000);
}

void AuthManagerTest::lockedKeyringKeepsSignInInMemory()
{
    storeToken("rt_locked_away");
    QString error;
    QVERIFY2(m_keyring.lock(&error), qPrintable(error));

    // The restore cannot read it: signed out for now, nothing deleted.
    auto m = manager();
    m->tryRestoreSession();
    QVERIFY(waitForState(*m, AuthState::SignedOut));
    QCOMPARE(m_fake.requestsTo("/api/v1/auth/refresh").size(), 0);

    // A sign-in works from memory; one warning for the whole run, and the
    // user is told once that it will not outlive the program.
    QSignalSpy notRemembered(m.get(), &AuthManager::signInNotRemembered);
    m->login(kEmail, kPassword);
    QVERIFY(waitForState(*m, AuthState::SignedIn));
    QVERIFY(m->waitForKeyring(10000));
    QTRY_COMPARE_WITH_TIMEOUT(notRemembered.size(), 1, 20000);
    QCOMPARE(notRemembered.first().first().toString(), AuthManager::notRememberedMessage());
    const QString token = m_api->refreshToken();
    m_secrets << token << m_api->accessToken();
    QVERIFY(m_api->getMe().contains("email"));
    m->logout();
    QVERIFY(m->waitForKeyring(10000));
    QCOMPARE(m_log->count(QStringLiteral("the sign-in is kept in memory for this run")), 1);
    // Never a file instead.
    QCOMPARE(fileContaining(token.toUtf8()), QString());

    // A keyring that could not be asked says nothing about what it holds:
    // the next start still expects the stored sign-in.
    QVERIFY(AuthManager::hasStoredSignIn());

    QVERIFY2(m_keyring.unlock(&error), qPrintable(error));
    QCOMPARE(stored("refresh_token"), QByteArray("rt_locked_away"));
}

void AuthManagerTest::noSecretServiceDeletesNothing()
{
    m_keyring.stopKeyring();
    QVERIFY(!m_keyring.serviceRunning());
    auto m = manager();
    QSignalSpy notRemembered(m.get(), &AuthManager::signInNotRemembered);
    m->tryRestoreSession();
    QVERIFY(waitForState(*m, AuthState::SignedOut));
    m->login(kEmail, kPassword);
    QVERIFY(waitForState(*m, AuthState::SignedIn));
    m_secrets << m_api->refreshToken() << m_api->accessToken();
    // Signed in, and told (on the GUI thread) that it lasts this run only.
    QTRY_COMPARE_WITH_TIMEOUT(notRemembered.size(), 1, 20000);
    QCOMPARE(notRemembered.first().first().toString(), AuthManager::notRememberedMessage());
    QCOMPARE(m->state(), AuthState::SignedIn);
    m->logout();
    QVERIFY(m->waitForKeyring(15000));
    // Once a run: a second sign-in is not announced again.
    m->login(kEmail, kPassword);
    QVERIFY(waitForState(*m, AuthState::SignedIn));
    QVERIFY(m->waitForKeyring(15000));
    QCoreApplication::processEvents();
    QCOMPARE(notRemembered.size(), 1);
    m_secrets << m_api->refreshToken() << m_api->accessToken();
    m->logout();
    QVERIFY(m->waitForKeyring(15000));
    QCOMPARE(m_log->count(QStringLiteral("the sign-in is kept in memory for this run")), 1);
    QCOMPARE(fileContaining(m_secrets.last().toUtf8()), QString());

    // A keyring that appears later is found, with what it held untouched.
    QString error;
    QVERIFY2(m_keyring.startKeyring(&error), qPrintable(error));
    QCOMPARE(readCredential("refresh_token").secret, QByteArray("rt_locked_away"));
}

void AuthManagerTest::nothingSecretLogged()
{
    m_lines += m_log->lines();
    QVERIFY(m_lines.size() > 20);
    for (const QString &line : std::as_const(m_lines))
        for (const QString &secret : std::as_const(m_secrets))
            QVERIFY2(secret.isEmpty() || !line.contains(secret), qPrintable(line));
}

VELMARINTH_TEST_MAIN(AuthManagerTest)
#include "tst_auth_manager.moc"
