// The controller's start-up tour and the settings page, in a private network
// with Avahi: the start-up check 400 ms after init for each stored
// "wizard/completedVersion", what a dismissal stores for an automatic and a
// manual showing (also both in one run), Escape, the Help menu's replay,
// the Google sign-in it starts, the usage-event forwarder as Python's json
// reads its payload, and the settings page fed into onSettingsApplied:
// settings.json (Python's json) and the new name on the network
// (avahi-browse).

#include "analytics/AnalyticsManager.h"
#include "app/controller/VelmarinthApp.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/SettingsDialog.h"
#include "gui/StartupWizard.h"
#include "tests/support/TestMain.h"
#include "tests/support/netns/NetworkLab.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QDateTime>
#include <QDesktopServices>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>

#include <memory>

using namespace velmarinth;
using namespace velmarinth::test;

namespace {

const QString kCompleted = QStringLiteral("wizard/completedVersion");
const QString kLastShown = QStringLiteral("wizard/lastShownAt");

// The stored value, or "<absent>".
QString storedCompleted()
{
    QSettings settings;
    return settings.contains(kCompleted) ? settings.value(kCompleted).toString() : QStringLiteral("<absent>");
}

void store(const QString &value)
{
    QSettings settings;
    if (value == QLatin1String("<absent>"))
        settings.remove(kCompleted);
    else
        settings.setValue(kCompleted, value);
    settings.remove(kLastShown);
}

QList<analytics::AnalyticsEvent> eventsNamed(VelmarinthApp &app, const QString &name)
{
    QList<analytics::AnalyticsEvent> out;
    for (const auto &e : app.analytics()->queuedEvents())
        if (e.eventName == name)
            out << e;
    return out;
}

} // namespace

class ControllerFirstStartTest : public QObject {
    Q_OBJECT
public slots:
    void openInBrowser(const QUrl &url) { m_opened << url; }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void startupCheck_data();
    void startupCheck();
    void manualReplayAndLaterAutomaticShowing();
    void escapeStoresNothing();
    void signInFromTheTour();
    void telemetryForwarder();
    void settingsPageFeedsTheController();

private:
    std::unique_ptr<NetworkLab> m_lab;
    QList<QUrl> m_opened;
};

void ControllerFirstStartTest::initTestCase()
{
    if (!NetworkLab::isolated())
        QSKIP(qPrintable(NetworkLab::skipReason()));
    QString error;
    m_lab = NetworkLab::withLan(QStringLiteral("198.18.0.2/24"), &error);
    QVERIFY2(m_lab, qPrintable(error));
    NetworkLab::AvahiOptions options;
    options.allowInterfaces = {QStringLiteral("eth0")};
    QVERIFY2(m_lab->startAvahi(options, &error), qPrintable(error));
    QVERIFY(SettingsStore::instance().save({{QStringLiteral("receiver_name"), QStringLiteral("First Start")},
                                            {QStringLiteral("update_feed_url"),
                                             QStringLiteral("http://127.0.0.1:9/appcast.xml")}}));
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openInBrowser");
}

void ControllerFirstStartTest::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

void ControllerFirstStartTest::startupCheck_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<int>("trigger");
    QTest::addColumn<QString>("fromVersion");
    QTest::newRow("key absent") << "<absent>" << true << 0 << "";
    QTest::newRow("0") << "0" << true << 1 << "0";
    QTest::newRow("not a number") << "abc" << true << 1 << "abc";
    QTest::newRow("1: current") << "1" << false << 0 << "";
    QTest::newRow("2: newer") << "2" << false << 0 << "";
}

void ControllerFirstStartTest::startupCheck()
{
    QFETCH(QString, stored);
    QFETCH(bool, shown);
    QFETCH(int, trigger);
    QFETCH(QString, fromVersion);
    store(stored);
    // Only this run's events: none kept from an earlier row.
    QFile::remove(AppPaths::userDataDir() + QStringLiteral("/analytics_pending.json"));
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    // No delay: the check still waits for the event loop, and a call posted
    // after init runs after it, however slow the machine.
    VelmarinthApp::Timings timings;
    timings.startupWizardDelayMs = 0;
    app.setTimings(timings);
    app.mainWindow()->resize(1100, 760);
    app.mainWindow()->show();
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    app.init();
    // Not at once: after the start-up delay, on the event loop.
    QVERIFY(!app.startupWizard());
    if (!shown) {
        // Past the start-up check, and nothing shows.
        bool pastTheCheck = false;
        QMetaObject::invokeMethod(&app, [&pastTheCheck] { pastTheCheck = true; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(pastTheCheck, 20000);
        QVERIFY(!app.startupWizard());
        QVERIFY(!QSettings().contains(kLastShown));
        QCOMPARE(storedCompleted(), stored);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(app.startupWizard() && app.startupWizard()->isVisible(), 20000);
    StartupWizard *wizard = app.startupWizard();
    QCOMPARE(wizard->parentWidget(), app.mainWindow());
    QCOMPARE(wizard->trigger(), trigger);
    QCOMPARE(wizard->fromVersion(), fromVersion);
    const QDateTime shownAt = QDateTime::fromString(QSettings().value(kLastShown).toString(), Qt::ISODate);
    QVERIFY(shownAt.isValid());
    QCOMPARE(shownAt.timeSpec(), Qt::UTC);
    QVERIFY(shownAt >= before && shownAt <= QDateTime::currentDateTimeUtc().addSecs(1));
    // Shown and not yet dismissed: nothing is recorded.
    QCOMPARE(storedCompleted(), stored);
    // Sharing is on: the tour's events reach usage analytics by name.
    const auto shownEvents = eventsNamed(app, QStringLiteral("wizard_shown"));
    QCOMPARE(shownEvents.size(), 1);
    QCOMPARE(shownEvents.first().payload.value(QLatin1String("trigger")).toString(),
             StartupWizard::triggerName(trigger));
    QCOMPARE(shownEvents.first().payload.value(QLatin1String("from_version")).toString(), fromVersion);

    wizard->onSkipClicked();
    QCOMPARE(storedCompleted(), QStringLiteral("1"));
    QCOMPARE(eventsNamed(app, QStringLiteral("wizard_completed")).size(), 1);

    // The Help menu's "Show Welcome…" replays it and leaves the key alone.
    store(QStringLiteral("0"));
    emit app.mainWindow()->showWelcomeWizardRequested();
    QVERIFY(wizard->isVisible());
    QCOMPARE(app.startupWizard(), wizard); // the same instance
    QCOMPARE(wizard->trigger(), int(StartupWizard::Manual));
    QCOMPARE(wizard->fromVersion(), QString());
    wizard->onSkipClicked();
    QCOMPARE(storedCompleted(), QStringLiteral("0"));
    app.shutdown();
}

void ControllerFirstStartTest::manualReplayAndLaterAutomaticShowing()
{
    store(QStringLiteral("1"));
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.showStartupWizard(true);
    StartupWizard *wizard = app.startupWizard();
    QVERIFY(wizard && wizard->isVisible());
    QCOMPARE(wizard->trigger(), int(StartupWizard::Manual));
    wizard->onPrimaryClicked();
    wizard->onSkipClicked();
    QCOMPARE(storedCompleted(), QStringLiteral("1"));

    // An automatic showing later in the same run (the key was lost since):
    // its dismissal is its own, so completion is recorded.
    store(QStringLiteral("<absent>"));
    app.showStartupWizard(false);
    QCOMPARE(wizard->trigger(), int(StartupWizard::FirstLaunch));
    for (int i = 0; i < 5; ++i)
        wizard->onPrimaryClicked();
    QVERIFY(!wizard->isVisible());
    QCOMPARE(wizard->dismissReason(), StartupWizard::Completed);
    QCOMPARE(storedCompleted(), QStringLiteral("1"));

    // And a manual one after that records nothing again.
    store(QStringLiteral("0"));
    app.showStartupWizard(true);
    wizard->onSkipClicked();
    QCOMPARE(storedCompleted(), QStringLiteral("0"));

    // markWizardCompleted writes the running major version.
    app.markWizardCompleted();
    QCOMPARE(storedCompleted(), QStringLiteral("1"));
    QVERIFY(VelmarinthApp::startupWizardDue(QVariant(), 1));
    QVERIFY(VelmarinthApp::startupWizardDue(QStringLiteral("0"), 1));
    QVERIFY(VelmarinthApp::startupWizardDue(QStringLiteral("x1"), 1));
    QVERIFY(VelmarinthApp::startupWizardDue(QString(), 1));
    QVERIFY(!VelmarinthApp::startupWizardDue(QStringLiteral("1"), 1));
    QVERIFY(!VelmarinthApp::startupWizardDue(QStringLiteral(" 3 "), 2));
    QVERIFY(VelmarinthApp::startupWizardDue(QStringLiteral("2"), 3));
}

void ControllerFirstStartTest::escapeStoresNothing()
{
    store(QStringLiteral("<absent>"));
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.mainWindow()->show();
    app.showStartupWizard(false);
    StartupWizard *wizard = app.startupWizard();
    QVERIFY(QTest::qWaitForWindowExposed(wizard));
    QTest::keyClick(wizard, Qt::Key_Escape);
    QVERIFY(!wizard->isVisible());
    QCOMPARE(storedCompleted(), QStringLiteral("<absent>"));
    QVERIFY(QSettings().contains(kLastShown));
    QVERIFY(eventsNamed(app, QStringLiteral("wizard_completed")).isEmpty());
}

void ControllerFirstStartTest::signInFromTheTour()
{
    store(QStringLiteral("<absent>"));
    m_opened.clear();
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.showStartupWizard(false);
    StartupWizard *wizard = app.startupWizard();
    while (wizard->currentScreenId() != 4)
        wizard->onPrimaryClicked();
    QTest::mouseClick(wizard->findChild<QStackedWidget *>()->currentWidget()->findChild<QPushButton *>(
                          QStringLiteral("signInButton")),
                      Qt::LeftButton);
    QVERIFY(app.isWizardSignIn());
    // The Google sign-in opens its authorization page in the browser.
    QTRY_COMPARE_WITH_TIMEOUT(m_opened.size(), 1, 20000);
    QVERIFY2(m_opened.first().host().contains(QLatin1String("google")), qPrintable(m_opened.first().host()));
    // An automatic showing left by signing in counts as completed.
    QCOMPARE(storedCompleted(), QStringLiteral("1"));
    QCOMPARE(eventsNamed(app, QStringLiteral("wizard_signin_clicked")).size(), 1);
}

void ControllerFirstStartTest::telemetryForwarder()
{
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    QVERIFY(app.analytics()->isEnabled());
    const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7, 890), Qt::UTC);
    const QVariantMap props {
        {QStringLiteral("count"), 3},
        {QStringLiteral("big"), qint64(1) << 40},
        {QStringLiteral("ratio"), 0.25},
        {QStringLiteral("flag"), true},
        {QStringLiteral("text"), QStringLiteral("\"quoted\" — ü")},
        {QStringLiteral("none"), QVariant()},
        {QStringLiteral("when"), when},
        {QStringLiteral("list"), QVariantList {1, QStringLiteral("two"), QVariantList {3.5}}},
        {QStringLiteral("nested"), QVariantMap {{QStringLiteral("inner"), QVariantMap {{QStringLiteral("deep"), 7}}},
                                                {QStringLiteral("strings"), QStringList {"a", "b"}}}},
    };
    app.forwardTelemetry(QStringLiteral("forwarded_event"), props);
    const auto events = eventsNamed(app, QStringLiteral("forwarded_event"));
    QCOMPARE(events.size(), 1);
    QJsonObject payload = events.first().payload;
    // track() adds the account context; the rest is the map.
    payload.remove(QStringLiteral("tier"));
    payload.remove(QStringLiteral("signed_in"));
    QCOMPARE(payload, VelmarinthApp::telemetryPayload(props));

    const QByteArray json = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    QByteArray out;
    const QString script = QStringLiteral(
        "import json,sys\n"
        "d=json.loads(sys.stdin.read())\n"
        "assert d['count']==3 and isinstance(d['count'],int), d['count']\n"
        "assert d['big']==2**40, d['big']\n"
        "assert d['ratio']==0.25 and d['flag'] is True and d['none'] is None\n"
        "assert d['text']=='\"quoted\" \\u2014 \\u00fc', d['text']\n"
        "assert d['when']=='2026-03-04T05:06:07.890Z', d['when']\n"
        "assert d['list']==[1,'two',[3.5]], d['list']\n"
        "assert d['nested']=={'inner':{'deep':7},'strings':['a','b']}, d['nested']\n"
        "assert len(d)==9, sorted(d)\n"
        "print('ok')\n");
    QCOMPARE(runPython({QStringLiteral("-c"), script}, &out, 60000, json), 0);
    QCOMPARE(out.trimmed(), QByteArray("ok"));

    // With sharing off the analytics manager drops it.
    app.analytics()->setEnabled(false);
    app.forwardTelemetry(QStringLiteral("forwarded_while_off"), props);
    QVERIFY(eventsNamed(app, QStringLiteral("forwarded_while_off")).isEmpty());
    app.analytics()->setEnabled(true);
}

void ControllerFirstStartTest::settingsPageFeedsTheController()
{
    store(QStringLiteral("1"));
    VelmarinthApp app;
    app.init();
    QVERIFY(m_lab->browse(QStringLiteral("_airplay._tcp"), QStringLiteral("First Start")).size() > 0);

    // A harness window holding the page, wired as an owner would.
    QWidget harness;
    harness.resize(560, 1100);
    auto *page = new SettingsDialog(&harness);
    page->setGeometry(harness.rect());
    QObject::connect(page, &SettingsDialog::applied, &app, &VelmarinthApp::onSettingsApplied);
    harness.show();
    QVERIFY(QTest::qWaitForWindowExposed(&harness));
    QLineEdit *name = page->findChild<QLineEdit *>(QStringLiteral("receiverNameEdit"));
    QCOMPARE(name->text(), QStringLiteral("First Start"));
    name->clear();
    QTest::keyClicks(name, QStringLiteral("   Harness Receiver  "));
    QCheckBox *pin = page->findChild<QCheckBox *>(QStringLiteral("pinCheck"));
    QVERIFY(!pin->isChecked());
    pin->click();
    const QImage shot = harness.grab().toImage();
    QVERIFY(!shot.isNull());
    if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        shot.save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/settings_page.png"));
    // The page's dark background, not the default window colour.
    QCOMPARE(shot.pixelColor(shot.width() / 2, shot.height() - 3).name(), QStringLiteral("#111114"));
    QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("applyButton")), Qt::LeftButton);

    QByteArray out;
    const QString script = QStringLiteral("import json,sys\n"
                                          "d=json.load(open(sys.argv[1]))\n"
                                          "print(json.dumps([d['receiver_name'], d['require_pin']]))\n");
    QCOMPARE(runPython({QStringLiteral("-c"), script, AppPaths::userDataDir() + QStringLiteral("/settings.json")},
                       &out),
             0);
    QCOMPARE(QJsonDocument::fromJson(out).array(), (QJsonArray {QStringLiteral("Harness Receiver"), true}));

    // Phones on the network see the new name.
    // The program's own events run between the looks (its discovery answers
    // the daemon from them); a loaded machine may take a while to announce.
    bool seen = false;
    QElapsedTimer looking;
    looking.start();
    while (!seen && looking.elapsed() < 90000) {
        for (const NetworkLab::Service &s :
             m_lab->browse(QStringLiteral("_airplay._tcp"), QStringLiteral("Harness Receiver"), 5000))
            seen = seen || s.name == QLatin1String("Harness Receiver");
        if (!seen)
            QTest::qWait(250);
    }
    QVERIFY(seen);
    app.shutdown();
}

VELMARINTH_NETNS_TEST_MAIN(ControllerFirstStartTest)
#include "tst_controller_first_start.moc"
