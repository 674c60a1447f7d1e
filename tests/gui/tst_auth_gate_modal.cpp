// The sign-in modal over a stand-in content area: the first failing check
// of each form, showGate's fresh form, Esc and a click outside the card
// (dismissed, action kept), a click on the card's own background (kept
// open), onAuthenticated running the action once and surviving its
// exception, busy submissions ignored, a second gate after a fade-out, the
// service's message as plain text, and the dimmed backdrop.

#include "gui/AuthGateModal.h"
#include "tests/support/TestMain.h"

#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>

#include <stdexcept>

using namespace velmarinth;

namespace {

struct Host {
    QWidget content;
    AuthGateModal *modal;
    Host()
    {
        content.setStyleSheet("background: white;");
        content.resize(900, 820);
        modal = new AuthGateModal(&content);
        content.show();
        QVERIFY(QTest::qWaitForWindowExposed(&content));
    }
};

void fill(AuthGateModal *m, const QString &name, const QString &email, const QString &password, const QString &confirm)
{
    m->nameEdit()->setText(name);
    m->emailEdit()->setText(email);
    m->passwordEdit()->setText(password);
    m->confirmEdit()->setText(confirm);
}

void toCreate(AuthGateModal *m)
{
    emit m->switchLabel()->linkActivated(QStringLiteral("register"));
}

} // namespace

class AuthGateModalTest : public QObject {
    Q_OBJECT
private slots:
    void firstFailingCheck_data();
    void firstFailingCheck();
    void showGateGivesAFreshForm();
    void dismissKeepsTheAction_data();
    void dismissKeepsTheAction();
    void cardBackgroundClickKeepsItOpen();
    void authenticatedRunsTheActionOnce();
    void busySubmissionsAreIgnored();
    void secondGateAfterFadeOutStaysVisible();
    void serviceMessageIsPlainText();
    void dimsTheContent();
};

void AuthGateModalTest::firstFailingCheck_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("inputs"); // name, email, password, confirm
    QTest::addColumn<QString>("message");    // empty: the request goes out
    QTest::newRow("create, all empty") << 1 << QStringList {"", "", "", ""} << "Please enter your name.";
    QTest::newRow("create, name only") << 1 << QStringList {"Ada", " ", "", ""} << "Please enter your email.";
    QTest::newRow("create, no password") << 1 << QStringList {"Ada", "a@b", "", "x"} << "Please enter a password.";
    QTest::newRow("create, seven characters")
        << 1 << QStringList {"Ada", "a@b", "1234567", "1234567"} << "Password must be at least 8 characters.";
    QTest::newRow("create, confirmation differs")
        << 1 << QStringList {"Ada", "a@b", "12345678", "12345670"} << "Passwords do not match.";
    QTest::newRow("create, valid") << 1 << QStringList {" Ada ", " a@b ", "12345678", "12345678"} << "";
    QTest::newRow("sign in, all empty") << 0 << QStringList {"", "", "", ""} << "Please enter your email.";
    QTest::newRow("sign in, no password") << 0 << QStringList {"", "a@b", "", ""} << "Please enter your password.";
    // The address's shape is the service's to judge here.
    QTest::newRow("sign in, any address") << 0 << QStringList {"", "not-an-address", "x", ""} << "";
}

void AuthGateModalTest::firstFailingCheck()
{
    QFETCH(int, mode);
    QFETCH(QStringList, inputs);
    QFETCH(QString, message);
    Host host;
    AuthGateModal *m = host.modal;
    m->showGate(QString(), nullptr);
    if (mode == 1)
        toCreate(m);
    QCOMPARE(m->mode(), mode);
    QSignalSpy login(m, &AuthGateModal::loginRequested);
    QSignalSpy reg(m, &AuthGateModal::registerRequested);
    fill(m, inputs[0], inputs[1], inputs[2], inputs[3]);
    QTest::mouseClick(m->primaryButton(), Qt::LeftButton);
    if (!message.isEmpty()) {
        QVERIFY(!m->errorLabel()->isHidden());
        QCOMPARE(m->errorLabel()->text(), message);
        QVERIFY(!m->isBusy() && m->primaryButton()->isEnabled());
        QCOMPARE(login.size() + reg.size(), 0);
        return;
    }
    QVERIFY(m->errorLabel()->isHidden());
    QVERIFY(m->isBusy() && !m->primaryButton()->isEnabled());
    if (mode == 1) {
        QCOMPARE(reg.size(), 1);
        QCOMPARE(reg.first(), (QList<QVariant> {"a@b", "12345678", "Ada"}));
        QCOMPARE(m->primaryButton()->text(), QStringLiteral("Creating account..."));
    } else {
        QCOMPARE(login.size(), 1);
        QCOMPARE(login.first(), (QList<QVariant> {"not-an-address", "x"}));
        QCOMPARE(m->primaryButton()->text(), QStringLiteral("Signing in..."));
    }
}

void AuthGateModalTest::showGateGivesAFreshForm()
{
    Host host;
    AuthGateModal *m = host.modal;
    QVERIFY(m->isHidden());
    m->showGate(QStringLiteral("Sign in to use AI"), [] {});
    QVERIFY(m->isVisible());
    QCOMPARE(m->geometry(), host.content.rect());
    QCOMPARE(m->messageLabel()->text(), QStringLiteral("Sign in to use AI"));
    QVERIFY(!m->messageLabel()->isHidden());
    QCOMPARE(m->messageLabel()->textFormat(), Qt::PlainText);
    QVERIFY(m->nameEdit()->isHidden() && m->confirmEdit()->isHidden());
    QVERIFY(m->switchLabel()->text().contains("href=\"register\""));

    // Leave it dirty: create mode, fields filled, busy, an error shown.
    toCreate(m);
    QCOMPARE(m->titleLabel()->text(), QStringLiteral("Create Account"));
    QVERIFY(!m->nameEdit()->isHidden());
    QVERIFY(m->switchLabel()->text().contains("href=\"login\""));
    fill(m, "Ada", "a@b", "12345678", "12345678");
    QTest::mouseClick(m->primaryButton(), Qt::LeftButton);
    QVERIFY(m->isBusy());
    QTest::keyClick(m, Qt::Key_Escape);
    QTRY_VERIFY(m->isHidden());

    m->showGate(QString(), [] {});
    QVERIFY(m->isVisible());
    QCOMPARE(m->mode(), 0);
    QVERIFY(!m->isBusy() && m->primaryButton()->isEnabled());
    QCOMPARE(m->primaryButton()->text(), QStringLiteral("Sign In"));
    QVERIFY(m->messageLabel()->isHidden() && m->errorLabel()->isHidden());
    for (QLineEdit *e : {m->nameEdit(), m->emailEdit(), m->passwordEdit(), m->confirmEdit()})
        QVERIFY(e->text().isEmpty());
    QTRY_VERIFY(m->emailEdit()->hasFocus());
    QTRY_COMPARE(m->windowOpacity(), 1.0);
}

void AuthGateModalTest::dismissKeepsTheAction_data()
{
    QTest::addColumn<bool>("byEscape");
    QTest::newRow("Esc") << true;
    QTest::newRow("click on the dimmed area") << false;
}

void AuthGateModalTest::dismissKeepsTheAction()
{
    QFETCH(bool, byEscape);
    Host host;
    AuthGateModal *m = host.modal;
    // The window's own Escape shortcut must not take Esc from the modal.
    int shortcutRuns = 0;
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), &host.content);
    connect(escape, &QShortcut::activated, [&shortcutRuns] { ++shortcutRuns; });
    int runs = 0;
    m->showGate(QStringLiteral("reason"), [&runs] { ++runs; });
    QSignalSpy dismissed(m, &AuthGateModal::dismissed);
    QSignalSpy authenticated(m, &AuthGateModal::authenticated);
    if (byEscape)
        QTest::keyClick(m->emailEdit(), Qt::Key_Escape);
    else
        QTest::mouseClick(m, Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(dismissed.size(), 1);
    QCOMPARE(shortcutRuns, 0);
    // Closed at once, though it stays on screen while it fades: an owner
    // asking whether to run the action gets "no" from now on.
    QVERIFY(m->isVisible() && !m->isOpen());
    QTRY_VERIFY(m->isHidden());
    QCOMPARE(runs, 0);
    QCOMPARE(authenticated.size(), 0);
    QVERIFY(m->hasPendingAction());
    // A new gate replaces the kept action without running it.
    int second = 0;
    m->showGate(QString(), [&second] { ++second; });
    m->onAuthenticated();
    QCOMPARE(runs, 0);
    QCOMPARE(second, 1);
}

void AuthGateModalTest::cardBackgroundClickKeepsItOpen()
{
    Host host;
    AuthGateModal *m = host.modal;
    m->showGate(QString(), [] {});
    QSignalSpy dismissed(m, &AuthGateModal::dismissed);
    QTRY_VERIFY(m->card()->width() == 420);
    // The card's top-left corner region: padding, no child widget there.
    QTest::mouseClick(m->card(), Qt::LeftButton, {}, QPoint(8, 8));
    // Just inside the card's edge, seen from the modal.
    QTest::mouseClick(m, Qt::LeftButton, {}, m->card()->geometry().topLeft());
    QTest::qWait(300);
    QCOMPARE(dismissed.size(), 0);
    QVERIFY(m->isVisible());
}

void AuthGateModalTest::authenticatedRunsTheActionOnce()
{
    Host host;
    AuthGateModal *m = host.modal;
    int runs = 0;
    m->showGate(QString(), [&runs] {
        ++runs;
        throw std::runtime_error("the caller's own failure");
    });
    QSignalSpy authenticated(m, &AuthGateModal::authenticated);
    QVERIFY(m->isOpen());
    m->onAuthenticated();
    QCOMPARE(runs, 1);
    QCOMPARE(authenticated.size(), 1);
    QVERIFY(!m->hasPendingAction());
    QVERIFY(!m->isOpen());
    QTRY_VERIFY(m->isHidden());
    m->onAuthenticated();
    QCOMPARE(runs, 1);
    QCOMPARE(authenticated.size(), 2);
}

void AuthGateModalTest::busySubmissionsAreIgnored()
{
    Host host;
    AuthGateModal *m = host.modal;
    m->showGate(QString(), [] {});
    QSignalSpy login(m, &AuthGateModal::loginRequested);
    QSignalSpy oauth(m, &AuthGateModal::oauthRequested);
    fill(m, "", "kay@example.com", "pw", "");
    QTest::keyClick(m->passwordEdit(), Qt::Key_Return);
    QCOMPARE(login.size(), 1);
    QVERIFY(m->isBusy());
    // Return in any field and the button (even if it were enabled) do
    // nothing while the request runs.
    QTest::keyClick(m->passwordEdit(), Qt::Key_Return);
    QTest::keyClick(m->emailEdit(), Qt::Key_Return);
    m->primaryButton()->setEnabled(true);
    m->primaryButton()->click();
    QCOMPARE(login.size(), 1);
    // The provider buttons stay clickable.
    QVERIFY(m->providerButton("apple")->isEnabled());
    m->providerButton("apple")->click();
    QCOMPARE(oauth.size(), 1);
    QCOMPARE(oauth.first().first().toString(), QStringLiteral("apple"));

    // The owner's error ends busy; the form stays filled for a retry.
    m->showError(QStringLiteral("Authentication failed."));
    QVERIFY(!m->isBusy() && m->primaryButton()->isEnabled());
    QCOMPARE(m->emailEdit()->text(), QStringLiteral("kay@example.com"));
    QTest::keyClick(m->passwordEdit(), Qt::Key_Return);
    QCOMPARE(login.size(), 2);
}

void AuthGateModalTest::secondGateAfterFadeOutStaysVisible()
{
    Host host;
    AuthGateModal *m = host.modal;
    m->showGate(QString(), [] {});
    QTest::keyClick(m, Qt::Key_Escape);
    QTRY_VERIFY(m->isHidden());
    m->showGate(QString(), [] {});
    QTRY_COMPARE(m->fadeAnimation()->state(), QAbstractAnimation::Stopped);
    QTest::qWait(100);
    QVERIFY(m->isVisible());
    // A gate shown again in the middle of a fade-out also stays.
    QTest::keyClick(m, Qt::Key_Escape);
    QTest::qWait(60);
    m->showGate(QString(), [] {});
    QTest::qWait(400);
    QVERIFY(m->isVisible());
}

void AuthGateModalTest::serviceMessageIsPlainText()
{
    Host host;
    AuthGateModal *m = host.modal;
    m->showGate(QString(), [] {});
    const QString message = QStringLiteral("<b>x</b><img src=\"file:///etc/passwd\">");
    m->showError(message);
    QCOMPARE(m->errorLabel()->text(), message);
    QCOMPARE(m->errorLabel()->textFormat(), Qt::PlainText);
    QVERIFY(!m->errorLabel()->isHidden());
}

void AuthGateModalTest::dimsTheContent()
{
    Host host;
    AuthGateModal *m = host.modal;
    m->showGate(QString(), [] {});
    QTRY_COMPARE(m->windowOpacity(), 1.0);
    const QImage image = host.content.grab().toImage();
    // White under black at 170/255: 85 in each channel.
    const QColor dimmed = image.pixelColor(10, 10);
    QVERIFY2(qAbs(dimmed.red() - 85) <= 2 && dimmed.red() == dimmed.blue(), qPrintable(dimmed.name()));
    // The card is opaque: its own background (dark or light by the palette).
    const QPoint inside = m->card()->geometry().topLeft() + QPoint(20, 20);
    const QColor card = image.pixelColor(inside);
    QVERIFY2(card.name() == "#1a1a1a" || card.name() == "#ffffff", qPrintable(card.name()));
}

VELMARINTH_TEST_MAIN(AuthGateModalTest)
#include "tst_auth_gate_modal.moc"
