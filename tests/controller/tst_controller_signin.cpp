// Signing in from the window, through the controller, against the fake web
// service and a private keyring: the page start-up shows (the
// create-account form from the first frame when nothing is stored; the
// restoring view from the first frame, then the main page, when a stored
// sign-in comes back), e-mail sign-in with Return, a wrong
// password and a service message with markup in the banner, the OAuth
// button's spinner until its attempt ends, signing out, the gated action of
// the modal (run once after sign-in, never after Esc), the analytics of a
// completed sign-in, the wizard flag, the profile timer started once and
// the token balance from the profile; against the real local account
// service, guessing answered on the page with the service's wait; and with
// no Secret Service on the session bus, a sign-in that says on screen that
// it will not be remembered.

#include "analytics/AnalyticsManager.h"
#include "app/controller/VelmarinthApp.h"
#include "auth/AuthManager.h"
#include "auth/Credentials.h"
#include "foundation/SettingsStore.h"
#include "gui/AuthGateModal.h"
#include "gui/WelcomeScreen.h"
#include "tests/support/FakeService.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/LocalAccountService.h"
#include "tests/support/PaintChecks.h"
#include "tests/support/TestMain.h"
#include "tests/support/netns/NetworkLab.h"

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTimer>

using namespace velmarinth;

namespace {

int countOf(VelmarinthApp &app, const QString &name)
{
    int n = 0;
    for (const auto &e : app.analytics()->queuedEvents())
        n += e.eventName == name;
    return n;
}

QString lastSource(VelmarinthApp &app)
{
    const auto events = app.analytics()->queuedEvents();
    for (auto it = events.crbegin(); it != events.crend(); ++it)
        if (it->eventName == QLatin1String("sign_in_completed"))
            return it->payload.value(QLatin1String("source")).toString();
    return {};
}

// Waits for the account manager's errors after `before` to arrive and stop.
void settle(QSignalSpy &errors, qsizetype before)
{
    QTRY_VERIFY_WITH_TIMEOUT(errors.size() > before, 20000);
    qsizetype seen = -1;
    while (seen != errors.size()) {
        seen = errors.size();
        QTest::qWait(300);
    }
}

bool shown(const QWidget *widget)
{
    return widget->isVisibleTo(widget->window());
}

void signInOnPage(WelcomeScreen *page, const QString &email, const QString &password)
{
    if (page->mode() != WelcomeScreen::SignIn)
        page->haveAccountButton()->click();
    page->emailEdit()->setText(email);
    page->passwordEdit()->setText(password);
    QTest::keyClick(page->passwordEdit(), Qt::Key_Return);
}

// Shows the window of a start with nothing stored and waits until the
// start-up has found no sign-in: the sign-in page, ready for typing.
void startSignedOut(VelmarinthApp &app)
{
    MainWindow *window = app.mainWindow();
    window->resize(1200, 900);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    app.init();
    QTRY_COMPARE_WITH_TIMEOUT(app.authManager()->state(), Auth::AuthState::SignedOut, 20000);
}

} // namespace

class ControllerSignInTest : public QObject {
    Q_OBJECT
public slots:
    void openInBrowser(const QUrl &url) { m_opened << url; }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void signInFromTheWindow();
    void restoredSignInGoesStraightToTheMainPage();
    void guessingShowsTheServiceWaitOnThePage();
    void withoutAKeyringTheUserIsToldOnScreen();

private:
    test::KeyringSession m_keyring;
    test::FakeService m_fake;
    QList<QUrl> m_opened;
};

void ControllerSignInTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    QString error;
    QVERIFY2(m_keyring.startBus(&error), qPrintable(error));
    QVERIFY2(m_keyring.startKeyring(&error), qPrintable(error));
    QVERIFY(m_fake.start());
    qputenv("VELMARINTH_BACKEND_URL", m_fake.baseUrl().toUtf8());
    SettingsStore::instance().save({{QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openInBrowser");
    m_fake.addAccount("kay@example.com", "alan-kay-1940");
}

void ControllerSignInTest::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    m_keyring.stop();
}

void ControllerSignInTest::signInFromTheWindow()
{
    Auth::deleteCredential("refresh_token");
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    VelmarinthApp::Timings timings;
    timings.profileRefreshMs = 4999; // no other timer of the controller has this period
    app.setTimings(timings);
    Auth::AuthManager *auth = app.authManager();
    WelcomeScreen *page = app.welcomeScreen();
    AuthGateModal *gate = app.authGate();
    MainWindow *window = app.mainWindow();
    QVERIFY(auth && page && gate && window);
    QCOMPARE(gate->parentWidget(), window->contentArea);
    QVERIFY(gate->isHidden());
    Auth::AuthManager::Timings authTimings;
    authTimings.signInTimeoutMs = 1500;
    auth->setTimings(authTimings);
    // A first start: nothing to restore, so the create-account form from
    // the first frame on, and no spinner at any time.
    QVERIFY(shown(page->card()) && !shown(page->restoringView()));
    test::PaintCounter restoringPaints;
    page->restoringView()->installEventFilter(&restoringPaints);
    window->resize(1200, 900);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));

    QCOMPARE(window->currentPage(), MainWindow::WelcomePage);
    app.init();
    QVERIFY(shown(page->card()) && !shown(page->restoringView()));
    // The profile timer exists from start-up. A coarse timer may fire up to
    // a twentieth of its period late (Qt moves it to a round time), so what
    // is left of it tells nothing exact about when it was started: the test
    // makes it precise, and a restart then always shows as time that grew
    // back.
    QTimer *profileTimer = nullptr;
    int periodTimers = 0;
    for (QTimer *t : app.findChildren<QTimer *>(Qt::FindDirectChildrenOnly)) {
        if (t->interval() == 4999) {
            profileTimer = t;
            ++periodTimers;
        }
    }
    QCOMPARE(periodTimers, 1);
    QVERIFY(profileTimer && !profileTimer->isActive());
    profileTimer->setTimerType(Qt::PreciseTimer);
    QTRY_COMPARE_WITH_TIMEOUT(auth->state(), Auth::AuthState::SignedOut, 20000);
    QVERIFY(shown(page->card()) && !shown(page->restoringView()));
    QCOMPARE(restoringPaints.paints, 0);
    page->restoringView()->removeEventFilter(&restoringPaints);
    QCOMPARE(page->mode(), int(WelcomeScreen::CreateAccount));
    QCOMPARE(window->currentPage(), MainWindow::WelcomePage);
    QVERIFY(!app.isProfileRefreshActive());
    QCOMPARE(countOf(app, "sign_in_completed"), 0);

    // A wrong password: busy while it runs, then the service's text in the
    // banner and a usable form; a wizard sign-in that fails clears the flag.
    QSignalSpy errors(auth, &Auth::AuthManager::authError);
    app.setWizardSignIn(true);
    signInOnPage(page, " kay@example.com ", "wrong-password");
    QVERIFY(page->isBusy() && !page->primaryButton()->isEnabled());
    // A refused sign-in is reported twice (session handler, then the
    // request's own error): the page shows the last.
    settle(errors, 0);
    QVERIFY(shown(page->errorBanner()));
    QCOMPARE(page->errorLabel()->text(), errors.last().first().toString());
    QVERIFY(!page->errorLabel()->text().isEmpty());
    QVERIFY(!page->isBusy() && page->primaryButton()->isEnabled());
    QCOMPARE(auth->state(), Auth::AuthState::SignedOut);
    QVERIFY(!app.isWizardSignIn());
    QCOMPARE(countOf(app, "sign_in_completed"), 0);
    QCOMPARE(countOf(app, "wizard_signin_completed"), 0);

    // A service message with markup shows exactly as written.
    const QString markup = QStringLiteral("<b>x</b><img src=\"file:///etc/hostname\">");
    m_fake.script({{"path", "/api/v1/auth/login"}, {"status", 400}, {"body", QJsonObject {{"detail", markup}}}});
    const qsizetype beforeMarkup = errors.size();
    signInOnPage(page, "kay@example.com", "alan-kay-1940");
    settle(errors, beforeMarkup);
    QVERIFY2(page->errorLabel()->text().contains(markup), qPrintable(page->errorLabel()->text()));
    QCOMPARE(page->errorLabel()->textFormat(), Qt::PlainText);

    // An OAuth button spins until its attempt ends (here by the time-out).
    OAuthButton *google = page->oauthButton("google");
    google->click();
    QVERIFY(google->isLoading() && !google->isEnabled());
    QVERIFY(page->primaryButton()->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!m_opened.isEmpty(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!google->isLoading(), 20000);
    QVERIFY(google->isEnabled());
    QVERIFY(shown(page->errorBanner()));
    QTRY_COMPARE(auth->state(), Auth::AuthState::SignedOut);

    // The right password with Return: the main page, the profile refresh,
    // one "sign_in_completed" from the wizard, and the wizard's own event.
    app.setWizardSignIn(true);
    signInOnPage(page, "kay@example.com", "alan-kay-1940");
    QTRY_COMPARE_WITH_TIMEOUT(auth->state(), Auth::AuthState::SignedIn, 20000);
    QCOMPARE(window->currentPage(), MainWindow::MainPage);
    QVERIFY(app.isProfileRefreshActive());
    QVERIFY(!page->isBusy());
    QCOMPARE(countOf(app, "sign_in_completed"), 1);
    QCOMPARE(lastSource(app), QStringLiteral("wizard"));
    QCOMPARE(countOf(app, "wizard_signin_completed"), 1);
    QVERIFY(!app.isWizardSignIn());

    // A second SignedIn does not restart the running profile timer: what
    // is left of its period does not grow back.
    QVERIFY(profileTimer->isActive());
    QVERIFY2(profileTimer->remainingTime() <= 4999, qPrintable(QString::number(profileTimer->remainingTime())));
    QTest::qWait(400);
    const int leftBefore = profileTimer->remainingTime();
    QVERIFY2(leftBefore <= 4599, qPrintable(QString::number(leftBefore)));
    app.onAuthStateChanged(Auth::AuthState::SignedIn);
    QVERIFY(profileTimer->isActive());
    QVERIFY2(profileTimer->remainingTime() <= leftBefore,
             qPrintable(QStringLiteral("%1 after, %2 before").arg(profileTimer->remainingTime()).arg(leftBefore)));
    QCOMPARE(countOf(app, "sign_in_completed"), 1);

    // The balance from the profile; a negative limit keeps the last one.
    QSignalSpy balance(&app, &VelmarinthApp::tokenBalanceChanged);
    Auth::UserProfile profile;
    profile.email = QStringLiteral("kay@example.com");
    profile.tokensRemaining = 150;
    profile.bonusTokens = 30;
    profile.monthlyRemaining = 120;
    profile.monthlyTokenLimit = 500;
    app.onUserProfileUpdated(profile);
    QCOMPARE(app.tokenBalance().monthlyLimit, 500);
    QCOMPARE(app.tokenBalance().monthlyRemaining, 120);
    QCOMPARE(app.tokenBalance().totalTokens, 150);
    QCOMPARE(balance.last(), (QList<QVariant> {120, 30, 500}));
    profile.monthlyTokenLimit = -1;
    app.onUserProfileUpdated(profile);
    QCOMPARE(app.tokenBalance().monthlyLimit, 500);

    // Signing out returns to the page and stops the refresh.
    app.onSignOut();
    QTRY_COMPARE(auth->state(), Auth::AuthState::SignedOut);
    QCOMPARE(window->currentPage(), MainWindow::WelcomePage);
    QVERIFY(!app.isProfileRefreshActive());

    // A gated action over the console: dismissed with Esc, it never runs,
    // even after a later sign-in from the page.
    int dismissedRuns = 0;
    window->showMainPage();
    gate->showGate(QStringLiteral("Sign in to ask the AI"), [&dismissedRuns] { ++dismissedRuns; });
    QTRY_VERIFY(gate->isVisible());
    QTest::keyClick(gate->emailEdit(), Qt::Key_Escape);
    QTRY_VERIFY(gate->isHidden());
    window->showWelcome();
    signInOnPage(page, "kay@example.com", "alan-kay-1940");
    QTRY_COMPARE_WITH_TIMEOUT(auth->state(), Auth::AuthState::SignedIn, 20000);
    QCOMPARE(dismissedRuns, 0);
    QCOMPARE(countOf(app, "sign_in_completed"), 2);
    QCOMPARE(lastSource(app), QStringLiteral("other"));
    app.onSignOut();
    QTRY_COMPARE(auth->state(), Auth::AuthState::SignedOut);

    // Signed in from the modal: a wrong password shows in the modal (and on
    // the page), then the right one runs the action once.
    int runs = 0;
    window->showMainPage();
    gate->showGate(QString(), [&runs] { ++runs; });
    QTRY_VERIFY(gate->isVisible());
    gate->emailEdit()->setText("kay@example.com");
    gate->passwordEdit()->setText("nope");
    const qsizetype beforeModal = errors.size();
    QTest::keyClick(gate->passwordEdit(), Qt::Key_Return);
    QVERIFY(gate->isBusy());
    settle(errors, beforeModal);
    QVERIFY(!gate->errorLabel()->isHidden());
    QCOMPARE(gate->errorLabel()->text(), errors.last().first().toString());
    QVERIFY(!gate->isBusy());
    QCOMPARE(page->errorLabel()->text(), errors.last().first().toString());
    gate->passwordEdit()->setText("alan-kay-1940");
    QTest::keyClick(gate->passwordEdit(), Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(auth->state(), Auth::AuthState::SignedIn, 20000);
    QCOMPARE(runs, 1);
    QTRY_VERIFY(gate->isHidden());
    QCOMPARE(window->currentPage(), MainWindow::MainPage);
    app.onAuthStateChanged(Auth::AuthState::SignedIn);
    QCOMPARE(runs, 1);
    QCOMPARE(dismissedRuns, 0);

    // A sign-in that completes while a dismissed modal is still fading out
    // (Esc pressed while its request runs) does not run the action either.
    // The change to SignedIn is given straight to the controller, inside
    // the fade's 250 ms.
    int fadingRuns = 0;
    gate->showGate(QString(), [&fadingRuns] { ++fadingRuns; });
    QTRY_VERIFY(gate->isVisible());
    QTest::keyClick(gate->emailEdit(), Qt::Key_Escape);
    QVERIFY(gate->isVisible());
    app.onAuthStateChanged(Auth::AuthState::SignedIn);
    QCOMPARE(fadingRuns, 0);
    QTRY_VERIFY(gate->isHidden());
    QCOMPARE(fadingRuns, 0);
    app.shutdown();
}

void ControllerSignInTest::restoredSignInGoesStraightToTheMainPage()
{
    const QJsonObject issued = m_fake.command("tokens", {{"email", "kay@example.com"}});
    QCOMPARE(Auth::writeCredential("refresh_token", issued.value("refresh_token").toString().toUtf8()),
             Auth::CredentialStatus::Ok);
    // A slow service: the restoring view stays long enough to be seen.
    m_fake.script({{"path", "/api/v1/auth/refresh"}, {"delay_ms", 800}, {"pass", true}, {"times", 1}});
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    WelcomeScreen *page = app.welcomeScreen();
    MainWindow *window = app.mainWindow();
    // The page is built in its restoring view: the form never paints, not
    // even in the frames between showing the window and init.
    QVERIFY(shown(page->restoringView()) && !shown(page->card()));
    test::PaintCounter cardPaints;
    test::PaintCounter restoringPaints;
    page->card()->installEventFilter(&cardPaints);
    page->restoringView()->installEventFilter(&restoringPaints);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTRY_VERIFY(restoringPaints.paints > 0);
    QCOMPARE(cardPaints.paints, 0);
    app.init();
    QVERIFY(shown(page->restoringView()));
    QVERIFY(!shown(page->card()));
    QCOMPARE(window->currentPage(), MainWindow::WelcomePage);
    QTRY_COMPARE_WITH_TIMEOUT(app.authManager()->state(), Auth::AuthState::SignedIn, 20000);
    QCOMPARE(window->currentPage(), MainWindow::MainPage);
    QVERIFY(!shown(page->restoringView()));
    QCOMPARE(cardPaints.paints, 0);
    page->card()->removeEventFilter(&cardPaints);
    page->restoringView()->removeEventFilter(&restoringPaints);
    QVERIFY(app.isProfileRefreshActive());
    // A restore is no sign-in the user made.
    QCOMPARE(countOf(app, "sign_in_completed"), 0);
    app.shutdown();
}

void ControllerSignInTest::guessingShowsTheServiceWaitOnThePage()
{
    test::LocalAccountService service;
    QString error;
    QVERIFY2(service.start(QStringLiteral("local-service"), {}, &error), qPrintable(error));
    const QByteArray fakeUrl = qgetenv("VELMARINTH_BACKEND_URL");
    qputenv("VELMARINTH_BACKEND_URL", service.baseUrl().toUtf8());
    const auto restoreUrl = qScopeGuard([&fakeUrl] { qputenv("VELMARINTH_BACKEND_URL", fakeUrl); });
    Auth::deleteCredential("refresh_token");
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    Auth::AuthManager *auth = app.authManager();
    WelcomeScreen *page = app.welcomeScreen();
    MainWindow *window = app.mainWindow();
    startSignedOut(app);
    if (QTest::currentTestFailed())
        return;

    // Five wrong passwords are checked and refused as such; the sixth try
    // waits, and the page says for how long, in the service's words.
    QSignalSpy errors(auth, &Auth::AuthManager::authError);
    for (int i = 0; i < 5; ++i) {
        const qsizetype before = errors.size();
        signInOnPage(page, "grace@example.org", QStringLiteral("guess-%1").arg(i));
        settle(errors, before);
        QCOMPARE(page->errorLabel()->text(), QStringLiteral("Invalid email or password"));
    }
    const qsizetype before = errors.size();
    signInOnPage(page, "grace@example.org", "guess-5");
    QVERIFY(page->isBusy());
    settle(errors, before);
    QVERIFY(shown(page->errorBanner()));
    QCOMPARE(page->errorLabel()->text(), QStringLiteral("Too many failed sign-in attempts. Try again in 30 seconds."));
    QVERIFY(!page->isBusy() && page->primaryButton()->isEnabled());
    QCOMPARE(auth->state(), Auth::AuthState::SignedOut);
    QCOMPARE(window->currentPage(), MainWindow::WelcomePage);
    app.shutdown();
}

void ControllerSignInTest::withoutAKeyringTheUserIsToldOnScreen()
{
    // A session bus with nobody owning the Secret Service name.
    m_keyring.stopKeyring();
    QVERIFY(!m_keyring.serviceRunning());
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    Auth::AuthManager *auth = app.authManager();
    WelcomeScreen *page = app.welcomeScreen();
    MainWindow *window = app.mainWindow();
    startSignedOut(app);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(window->findChildren<QMessageBox *>().isEmpty());

    signInOnPage(page, "kay@example.com", "alan-kay-1940");
    QTRY_COMPARE_WITH_TIMEOUT(auth->state(), Auth::AuthState::SignedIn, 20000);
    QCOMPARE(window->currentPage(), MainWindow::MainPage);
    // Signed in, and told over the main page that it lasts this run only.
    QMessageBox *box = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((box = window->findChild<QMessageBox *>(QStringLiteral("signInNotRememberedBox")))
                                 && box->isVisible(),
                             20000);
    QCOMPARE(box->text(), Auth::AuthManager::notRememberedMessage());
    QCOMPARE(box->textFormat(), Qt::PlainText);
    QVERIFY(!box->isModal());
    QVERIFY(box->text().contains(QStringLiteral("sign in again")));
    // Closed by its button, it goes; a second sign-in this run says nothing more.
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    QTRY_VERIFY(!window->findChild<QMessageBox *>(QStringLiteral("signInNotRememberedBox")));
    app.onSignOut();
    QTRY_COMPARE(auth->state(), Auth::AuthState::SignedOut);
    signInOnPage(page, "kay@example.com", "alan-kay-1940");
    QTRY_COMPARE_WITH_TIMEOUT(auth->state(), Auth::AuthState::SignedIn, 20000);
    QVERIFY(auth->waitForKeyring(20000));
    QCoreApplication::processEvents();
    QVERIFY(!window->findChild<QMessageBox *>(QStringLiteral("signInNotRememberedBox")));
    app.shutdown();
    QString error;
    QVERIFY2(m_keyring.startKeyring(&error), qPrintable(error));
}

VELMARINTH_NETNS_TEST_MAIN(ControllerSignInTest)
#include "tst_controller_signin.moc"
