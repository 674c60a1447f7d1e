// The sidebar's signals through the controller, on the real main window
// offscreen: each setting reaches its component once, a new sessions folder
// reaches every reader of the library, the connection steps drive the
// sidebar's header and the pill, the pill's Disconnect ends the session,
// a pairing refused in PIN mode (a real scripted phone) takes every
// indicator back out of "connecting", and a microphone lent to a desktop
// take only records the new choice.

#include "app/controller/VelmarinthApp.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "gui/Sidebar.h"
#include "stage/StageSettingsPage.h"
#include "gui/SystemBar.h"
#include "gui/TokenDisplay.h"
#include "gui/PinOverlay.h"
#include "stage/StageKit.h"
#include "stage/StageTopBar.h"
#include "mcp/LocalApiServer.h"
#include "recording/archive/SessionArchive.h"
#include "recording/capture/SessionRecorder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PhoneSender.h"
#include "tests/support/TestMain.h"

#include <QCheckBox>
#include <QLabel>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>

using namespace velmarinth;

class ControllerSidebarTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void settingsReachTheirComponentsOnce();
    void newSessionsFolderReachesEveryReader();
    void connectionStepsDriveHeaderAndPill();
    void refusedPairingEndsConnecting_data();
    void refusedPairingEndsConnecting();
    void accountAndSignIn();
    void initialDeviceChoice();
    void stageSettingsPageSharesTheHandlers();
    void pinSwitchesOfBothViewsAgree();

private:
    std::unique_ptr<VelmarinthApp> m_app;
    Sidebar *sidebar() const { return m_app->mainWindow()->sidebar; }
};

void ControllerSidebarTest::init()
{
    m_app.reset();
    // A connected phone is offered Focus Mode in a modal dialog 900 ms
    // later; on a slow machine that comes due inside a phone call's wait,
    // where nobody answers it.
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    m_app = std::make_unique<VelmarinthApp>(VelmarinthApp::NetworkPorts::anyOnLoopback());
    m_app->init();
    QVERIFY(sidebar());
}

void ControllerSidebarTest::settingsReachTheirComponentsOnce()
{
    test::LogCapture log;
    Sidebar *s = sidebar();
    emit s->pinToggleChanged(true);
    QCOMPARE(log.count(QStringLiteral("PIN toggle changed: ON")), 1);
    QVERIFY(SettingsStore::instance().requirePin());
    emit s->pinToggleChanged(false);

    emit s->receiverNameChanged(QStringLiteral("Kitchen Screen"));
    QCOMPARE(SettingsStore::instance().receiverName(), QStringLiteral("Kitchen Screen"));

    QVERIFY(m_app->systemAudioCaptured());
    emit s->systemAudioChanged(false);
    QVERIFY(!m_app->systemAudioCaptured());
    emit s->systemAudioChanged(true);

    QVERIFY(m_app->analytics());
    emit s->analyticsToggleChanged(false);
    QCOMPARE(log.count(QStringLiteral("Analytics disabled by user")), 1);
    QVERIFY(!SettingsStore::instance().analyticsEnabled());
    emit s->analyticsToggleChanged(true);

    QVERIFY(m_app->voiceClarity()->isEnabled());
    emit s->voiceClarityChanged(false);
    QVERIFY(!m_app->voiceClarity()->isEnabled());
    // The stage says it once and the controller once.
    QCOMPARE(log.count(QStringLiteral("Voice clarity disabled")), 2);
    emit s->echoCancellationChanged(false);
    QVERIFY(!m_app->echoCanceller()->isEnabled());
    QCOMPARE(log.count(QStringLiteral("Echo cancellation disabled")), 2);

    emit s->cameraDeviceChanged(QByteArray("cam-7"));
    QCOMPARE(m_app->chosenCameraId(), QByteArray("cam-7"));
    // Presenter mode off: the microphone only records the choice.
    emit s->micDeviceChanged(QByteArray("mic-7"));
    QCOMPARE(m_app->chosenMicId(), QByteArray("mic-7"));
    QVERIFY(!m_app->micCapture()->isRunning());
}

// The stage's settings page reaches the sidebar's handlers, and its
// microphone test is the presenter flows' second view.
void ControllerSidebarTest::stageSettingsPageSharesTheHandlers()
{
    auto *page = qobject_cast<stage::StageSettingsPage *>(m_app->mainWindow()->settingsPage);
    QVERIFY(page);
    QCOMPARE(m_app->presenterViews().settingsPage, static_cast<MicTestViewInterface *>(page));
    QCOMPARE(m_app->presenterViews().sidebar, static_cast<SidebarDevicesInterface *>(sidebar()));

    test::LogCapture log;
    page->voiceClaritySwitch()->click();
    QCOMPARE(m_app->voiceClarity()->isEnabled(), page->voiceClaritySwitch()->isChecked());
    page->echoCancellationSwitch()->click();
    QCOMPARE(m_app->echoCanceller()->isEnabled(), page->echoCancellationSwitch()->isChecked());
    page->voiceClaritySwitch()->click();
    page->echoCancellationSwitch()->click();

    QVERIFY(m_app->systemAudioCaptured());
    page->systemAudioSwitch()->click();
    QVERIFY(!m_app->systemAudioCaptured());
    page->systemAudioSwitch()->click();
    QVERIFY(m_app->systemAudioCaptured());

    const bool analytics = SettingsStore::instance().analyticsEnabled();
    page->analyticsSwitch()->click();
    QCOMPARE(SettingsStore::instance().analyticsEnabled(), !analytics);
    QCOMPARE(log.count(analytics ? QStringLiteral("Analytics disabled by user") : QStringLiteral("Analytics enabled by user")),
             1);
    page->analyticsSwitch()->click();
    QCOMPARE(SettingsStore::instance().analyticsEnabled(), analytics);

    emit page->cameraDeviceChanged(QByteArray("cam-8"));
    QCOMPARE(m_app->chosenCameraId(), QByteArray("cam-8"));
    emit page->micDeviceChanged(QByteArray("mic-8"));
    QCOMPARE(m_app->chosenMicId(), QByteArray("mic-8"));
}

// The PIN requirement changed in one settings view shows in the other, so
// that a click there changes it rather than sending the same state again;
// following it sends nothing back to the receiver.
void ControllerSidebarTest::pinSwitchesOfBothViewsAgree()
{
    auto *page = qobject_cast<stage::StageSettingsPage *>(m_app->mainWindow()->settingsPage);
    QVERIFY(page);
    const auto pinSwitchOf = [](QWidget *view) -> QCheckBox * {
        QCheckBox *found = nullptr;
        for (QCheckBox *box : view->findChildren<QCheckBox *>())
            if (box->accessibleName() == QLatin1String("Require PIN for pairing"))
                found = box;
        return found;
    };
    QCheckBox *inSidebar = pinSwitchOf(sidebar());
    QCheckBox *onPage = pinSwitchOf(page);
    QVERIFY(inSidebar && onPage);
    const bool stored = SettingsStore::instance().requirePin();
    QCOMPARE(inSidebar->isChecked(), stored);
    QCOMPARE(onPage->isChecked(), stored);

    test::LogCapture log;
    inSidebar->click();
    QCOMPARE(SettingsStore::instance().requirePin(), !stored);
    QCOMPARE(onPage->isChecked(), !stored);
    onPage->click();
    QCOMPARE(SettingsStore::instance().requirePin(), stored);
    QCOMPARE(inSidebar->isChecked(), stored);
    // One line per click: the view that follows does not answer.
    QCOMPARE(log.count(QStringLiteral("PIN toggle changed:")), 2);
    QCOMPARE(log.count(stored ? QStringLiteral("PIN toggle changed: OFF") : QStringLiteral("PIN toggle changed: ON")), 1);
}

void ControllerSidebarTest::newSessionsFolderReachesEveryReader()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QSignalSpy loaded(m_app->sessionArchive(), &recording::SessionArchive::sessionsLoaded);
    QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral("20260101_120000"))));
    emit sidebar()->sessionsFolderChanged(folder.path());
    QCOMPARE(m_app->sessionRecorder()->sessionsRoot(), folder.path());
    QCOMPARE(m_app->sessionArchive()->root(), folder.path());
    QCOMPARE(m_app->localApi()->sessionsRoot(), folder.path());
    // The library reads the new folder again.
    QTRY_VERIFY_WITH_TIMEOUT(loaded.count() >= 1, 10000);
}

void ControllerSidebarTest::connectionStepsDriveHeaderAndPill()
{
    MainWindow *window = m_app->mainWindow();
    window->resize(1200, 800);
    window->show();
    SystemBar *bar = window->systemBar;
    QVERIFY(bar);
    m_app->onClientConnecting(QStringLiteral("Ann's iPhone"));
    QCOMPARE(sidebar()->statusLabel->text(), QStringLiteral("Connecting to Ann's iPhone..."));
    QCOMPARE(bar->nameLabel->text(), QStringLiteral("Connecting to Ann's iPhone\u2026"));
    QVERIFY(!bar->isHidden());
    m_app->onClientConnected(QStringLiteral("Ann's iPhone"));
    QCOMPARE(sidebar()->statusLabel->text(), QStringLiteral("Connected: Ann's iPhone"));
    QVERIFY(sidebar()->connected);
    QVERIFY(!sidebar()->isOpen()); // a connection gives the picture the room
    QCOMPARE(bar->nameLabel->text(), QStringLiteral("Ann's iPhone"));
    QVERIFY(!bar->disconnectButton->isHidden());

    test::LogCapture log;
    bar->disconnectButton->click();
    QCOMPARE(log.count(QStringLiteral("User clicked Disconnect")), 1);

    m_app->onTeardown();
    QCOMPARE(sidebar()->statusLabel->text(), QStringLiteral("Waiting for connection"));
    QVERIFY(!sidebar()->connected);
    QVERIFY(bar->isHidden());
    QCOMPARE(bar->nameLabel->text(), QStringLiteral("No connection"));
}

void ControllerSidebarTest::refusedPairingEndsConnecting_data()
{
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<bool>("phoneMirroring");
    // A phone that skips the PIN is refused at verification; one that types
    // a wrong PIN is refused at pairing and may try again on its connection.
    QTest::newRow("verify without pairing") << QStringLiteral("verify") << false;
    QTest::newRow("wrong PIN") << QStringLiteral("wrong pin") << false;
    QTest::newRow("wrong PIN while another phone mirrors") << QStringLiteral("wrong pin") << true;
}

void ControllerSidebarTest::refusedPairingEndsConnecting()
{
    QFETCH(QString, refusal);
    QFETCH(bool, phoneMirroring);
    MainWindow *window = m_app->mainWindow();
    window->resize(1200, 800);
    window->show();
    SystemBar *bar = window->systemBar;
    auto *topBar = qobject_cast<stage::StageTopBar *>(window->stageTopBar);
    QVERIFY(bar && topBar);
    const QString ready = topBar->connectionChip()->text();
    QVERIFY2(ready.startsWith(QStringLiteral("AirPlay ready · visible as “")), qPrintable(ready));
    const bool pinBefore = SettingsStore::instance().requirePin();
    m_app->onPinToggleChanged(true);
    auto restorePin = qScopeGuard([&] { m_app->onPinToggleChanged(pinBefore); });
    if (phoneMirroring)
        m_app->onClientConnected(QStringLiteral("Ann's iPhone"));

    test::PhoneSender phone;
    QVERIFY(phone.start());
    QVERIFY(phone.call("connect", {{"port", int(m_app->controlPort())}, {"name", QStringLiteral("Bob's iPhone")}})
                .value("connected")
                .toBool());
    QCOMPARE(phone.call("info").value("status").toInt(), 200);
    QCOMPARE(bar->nameLabel->text(), QStringLiteral("Connecting to Bob's iPhone\u2026"));
    test::LogCapture log;
    if (refusal == QLatin1String("verify")) {
        QCOMPARE(phone.call("pair_transient").value("status").toInt(), 200);
        QVERIFY(!phone.call("verify").value("encrypted").toBool());
    } else {
        QCOMPARE(phone.call("pin_start").value("status").toInt(), 200);
        const QString pin = m_app->pinOverlay()->pinText();
        QCOMPARE(pin.size(), 4);
        QString wrong;
        for (const QChar digit : pin)
            wrong += QString::number((digit.digitValue() + 1) % 10);
        QVERIFY(!phone.call("pair_pin", {{"pin", wrong}}).value("m6_ok").toBool());
        QVERIFY(log.count(QStringLiteral("PIN verification FAILED")) >= 1);
    }

    if (phoneMirroring) {
        // The mirroring phone's session goes on; a stranger's refusal does
        // not call it idle.
        QVERIFY(m_app->isIphoneConnected());
        QCOMPARE(topBar->connectionChip()->text(), QStringLiteral("Ann's iPhone · LIVE"));
        QCOMPARE(log.count(QStringLiteral("Pairing refused")), 0);
        phone.stop();
        return;
    }
    // Back to the idle state, as after a session that ended.
    QCOMPARE(sidebar()->statusLabel->text(), QStringLiteral("Waiting for connection"));
    QVERIFY(!sidebar()->connected);
    QVERIFY(bar->isHidden());
    QCOMPARE(bar->nameLabel->text(), QStringLiteral("No connection"));
    QCOMPARE(topBar->connectionChip()->text(), ready);
    QVERIFY(log.count(QStringLiteral("Connection status: Waiting for AirPlay connection...")) >= 1);
    QCOMPARE(log.count(QStringLiteral("Pairing refused")), 1);

    // A wrong PIN leaves the phone its connection: the right one pairs and
    // its verification reports it connecting again.
    if (refusal != QLatin1String("verify")) {
        const QString pin = m_app->pinOverlay()->pinText();
        QVERIFY(phone.call("pair_pin", {{"pin", pin}}).value("m6_ok").toBool());
        QVERIFY(phone.call("verify").value("encrypted").toBool());
        QCOMPARE(sidebar()->statusLabel->text(), QStringLiteral("Connecting to Bob's iPhone..."));
        QCOMPARE(bar->nameLabel->text(), QStringLiteral("Connecting to Bob's iPhone\u2026"));
    }
    phone.stop();
}

void ControllerSidebarTest::accountAndSignIn()
{
    MainWindow *window = m_app->mainWindow();
    window->showMainPage();
    emit sidebar()->signInClicked();
    QCOMPARE(window->currentPage(), MainWindow::WelcomePage);
    emit m_app->tokenBalanceChanged(120, 30, 500);
    QCOMPARE(sidebar()->tokenDisplay->monthlyRemaining(), 120);
    QCOMPARE(sidebar()->tokenDisplay->bonusTokens(), 30);
}

void ControllerSidebarTest::initialDeviceChoice()
{
    // Nothing filled yet: the prompt entries, empty ids.
    QCOMPARE(m_app->chosenCameraId(), QByteArray());
    QCOMPARE(m_app->chosenMicId(), QByteArray());
}

VELMARINTH_TEST_MAIN(ControllerSidebarTest)
#include "tst_controller_sidebar.moc"
