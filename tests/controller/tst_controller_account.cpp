// The controller's account plumbing with the fake web service and a private
// keyring: a stored sign-in is restored by init and starts the profile
// refresh, "velmarinth://" URLs with "oauth" reach the account manager (a
// crafted callback signs nobody out), "Manage account" opens the account
// page with "#token=" only when a portal token came, and nothing while
// signed out; signing out stops the profile refresh.

#include "app/controller/VelmarinthApp.h"
#include "app/shell/UrlScheme.h"
#include "auth/AuthManager.h"
#include "auth/Credentials.h"
#include "foundation/SettingsStore.h"
#include "tests/support/FakeService.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"
#include "tests/support/netns/NetworkLab.h"

#include <QDesktopServices>
#include <QSignalSpy>

using namespace velmarinth;

class ControllerAccountTest : public QObject {
    Q_OBJECT
public slots:
    void openInBrowser(const QUrl &url) { m_opened << url; }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void accountFlows();

private:
    test::KeyringSession m_keyring;
    test::FakeService m_fake;
    QList<QUrl> m_opened;
};

void ControllerAccountTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    QString error;
    QVERIFY2(m_keyring.startBus(&error), qPrintable(error));
    QVERIFY2(m_keyring.startKeyring(&error), qPrintable(error));
    QVERIFY(m_fake.start());
    qputenv("VELMARINTH_BACKEND_URL", m_fake.baseUrl().toUtf8());
    qputenv("VELMARINTH_ACCOUNT_URL", "https://account.velmarinth.test/account");
    SettingsStore::instance().save({{QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openInBrowser");
}

void ControllerAccountTest::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    m_keyring.stop();
}

void ControllerAccountTest::accountFlows()
{
    m_fake.addAccount("kay@example.com", "alan-kay-1940");
    const QJsonObject issued = m_fake.command("tokens", {{"email", "kay@example.com"}});
    QCOMPARE(Auth::writeCredential("refresh_token", issued.value("refresh_token").toString().toUtf8()),
             Auth::CredentialStatus::Ok);
    test::LogCapture log;

    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    VelmarinthApp::Timings timings;
    timings.profileRefreshMs = 300;
    app.setTimings(timings);
    Auth::AuthManager *auth = app.authManager();
    QVERIFY(auth && app.apiClient());
    QVERIFY(!app.isProfileRefreshActive());

    // init restores the stored sign-in; signed in, the profile refresh runs.
    app.init();
    QTRY_COMPARE_WITH_TIMEOUT(auth->state(), Auth::AuthState::SignedIn, 20000);
    QVERIFY(app.isProfileRefreshActive());
    QTRY_VERIFY_WITH_TIMEOUT(m_fake.requestsTo("/api/v1/auth/me").size() >= 3, 20000);

    // Manage account: the page with a one-time token.
    app.onManageAccountClicked();
    QTRY_COMPARE_WITH_TIMEOUT(m_opened.size(), 1, 20000);
    const QString portal = m_fake.state().value("portal_tokens").toArray().last().toString();
    QCOMPARE(m_opened.last().toString(), QStringLiteral("https://account.velmarinth.test/account#token=") + portal);
    QVERIFY(log.count(QStringLiteral("Opening account page in browser")) == 1);
    // No token from the service: the page all the same, without the suffix.
    m_fake.script({{"path", "/api/v1/auth/portal-token"}, {"status", 500}, {"body", ""}});
    app.onManageAccountClicked();
    QTRY_COMPARE_WITH_TIMEOUT(m_opened.size(), 2, 20000);
    QCOMPARE(m_opened.last().toString(), QStringLiteral("https://account.velmarinth.test/account"));

    // URL routing: "oauth" as host (any case) or in the path reaches the
    // account manager; a crafted callback is refused and signs nobody out.
    QSignalSpy errors(auth, &Auth::AuthManager::authError);
    urlscheme::dispatchUrl(urlscheme::handlerStorage(), QUrl("velmarinth://OAuth/callback?code=forged&state=forged"));
    urlscheme::dispatchUrl(urlscheme::handlerStorage(), QUrl("velmarinth://login/finish/oauth?code=forged2&state=x"));
    urlscheme::dispatchUrl(urlscheme::handlerStorage(), QUrl("velmarinth://settings/open?secret=s3cr3t"));
    QTRY_COMPARE(errors.size(), 2);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("OAuth state mismatch -- possible CSRF attack"));
    QCOMPARE(auth->state(), Auth::AuthState::SignedIn);
    QTRY_COMPARE(log.count(QStringLiteral("Unrouted velmarinth:// URL: velmarinth://settings/open")), 1);

    // Signed out: the refresh stops and "Manage account" opens nothing.
    auth->logout();
    QCOMPARE(auth->state(), Auth::AuthState::SignedOut);
    QVERIFY(!app.isProfileRefreshActive());
    app.onManageAccountClicked();
    QTest::qWait(300);
    QCOMPARE(m_opened.size(), 2);
    QCOMPARE(log.count(QStringLiteral("Manage clicked but not signed in")), 1);

    for (const QString &line : log.lines())
        for (const QString &secret : {portal, QStringLiteral("forged"), QStringLiteral("s3cr3t"),
                                      issued.value("refresh_token").toString()})
            QVERIFY2(!line.contains(secret), qPrintable(line));
    app.shutdown();
}

VELMARINTH_NETNS_TEST_MAIN(ControllerAccountTest)
#include "tst_controller_account.moc"
