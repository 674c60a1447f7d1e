// What the controller's update checks tell the user, against a loopback
// appcast signed by tests/shell/sign_feed.py: an interactive check answers
// up to date, a newer version with its page, or why it failed; a background
// check speaks only of a newer version, once per version in a run, and
// holds it back while a take records (a real mirror take, and a desktop
// take that fails) until the take ends. An update key the updater refuses
// is reported only to a user who asks. The default box: plain text from
// the feed, its page button through the desktop's URL handler, no button
// for a page that is not a web page; "Check now" reaches it through the
// window.

#include "app/controller/VelmarinthApp.h"
#include "app/shell/SparkleUpdater.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "recording/capture/SessionRecorder.h"
#include "tests/shell/SignedFeed.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>

using namespace velmarinth;
using Kind = VelmarinthApp::UpdateNotice::Kind;

class ControllerUpdatesTest : public QObject {
    Q_OBJECT
public slots:
    void openInBrowser(const QUrl &url) { m_opened << url; }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void notices_data();
    void notices();
    void backgroundOncePerVersion();
    void refusedKeyAnswersOnlyWhenAsked();
    void backgroundHeldDuringATake();
    void theBoxAndItsPageButton();

private:
    // The feed at `path` for the next app's first check.
    void useFeed(const QString &path);
    // A route serving `versions` signed with the right key.
    QString servedFeed(const QString &path, const QList<QPair<QString, QString>> &versions);
    // Captures the app's notices instead of boxes.
    void capture(VelmarinthApp &app) { app.setUpdatePrompts({[this](const auto &n) { m_notices << n; }}); }
    // Waits for the app's running check to end.
    static bool finished(QSignalSpy &spy) { return !spy.isEmpty() || spy.wait(20000); }

    test::HttpTestServer m_server;
    test::FeedSigner m_signer;
    QString m_priv, m_pub, m_otherPriv;
    QString m_newer;
    QList<VelmarinthApp::UpdateNotice> m_notices;
    QList<QUrl> m_opened;
};

void ControllerUpdatesTest::initTestCase()
{
    // No Focus Mode offer waits for a click in the take below.
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    std::tie(m_priv, m_pub) = m_signer.keygen();
    m_otherPriv = m_signer.keygen().first;
    QVERIFY(!m_priv.isEmpty() && !m_pub.isEmpty() && !m_otherPriv.isEmpty());
    // A version ahead of whatever this build calls itself.
    m_newer = QString::number(SparkleUpdater::currentVersion().section(QLatin1Char('.'), 0, 0).toInt() + 7)
        + QStringLiteral(".0.1");
    const QString current = SparkleUpdater::currentVersion();
    servedFeed(QStringLiteral("/newer.xml"), {{current, ""}, {m_newer, ""}});
    servedFeed(QStringLiteral("/same.xml"), {{current, ""}, {QStringLiteral("0.9"), ""}});
    m_server.addRoute(QStringLiteral("GET"), QStringLiteral("/badsig.xml"), 200,
                      m_signer.sign(test::appcastWith({{m_newer, ""}}), m_otherPriv));
    QVERIFY(m_server.start());
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openInBrowser");
}

void ControllerUpdatesTest::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

QString ControllerUpdatesTest::servedFeed(const QString &path, const QList<QPair<QString, QString>> &versions)
{
    m_server.addRoute(QStringLiteral("GET"), path, 200, m_signer.sign(test::appcastWith(versions), m_priv));
    return path;
}

void ControllerUpdatesTest::useFeed(const QString &path)
{
    // A closed loopback port stands for an unreachable server.
    const QString url = path.isEmpty() ? QStringLiteral("http://127.0.0.1:9/appcast.xml") : m_server.baseUrl() + path;
    SettingsStore::instance().save({{QStringLiteral("update_feed_url"), url},
                                    {QStringLiteral("update_public_key"), m_pub}});
}

void ControllerUpdatesTest::notices_data()
{
    QTest::addColumn<bool>("interactive");
    QTest::addColumn<QString>("feed"); // empty: nothing listens
    QTest::addColumn<int>("kind");     // -1: no notice
    QTest::addColumn<QString>("says"); // a fragment of the notice's text

    QTest::newRow("interactive, newer") << true << "/newer.xml" << int(Kind::UpdateAvailable) << "is available";
    QTest::newRow("interactive, same") << true << "/same.xml" << int(Kind::UpToDate) << "up to date";
    QTest::newRow("interactive, bad signature")
        << true << "/badsig.xml" << int(Kind::Failed) << "The feed's signature does not verify.";
    QTest::newRow("interactive, unreachable") << true << "" << int(Kind::Failed) << "Connection refused";
    QTest::newRow("background, newer") << false << "/newer.xml" << int(Kind::UpdateAvailable) << "is available";
    QTest::newRow("background, same") << false << "/same.xml" << -1 << "";
    QTest::newRow("background, bad signature") << false << "/badsig.xml" << -1 << "";
    QTest::newRow("background, unreachable") << false << "" << -1 << "";
}

void ControllerUpdatesTest::notices()
{
    QFETCH(bool, interactive);
    QFETCH(QString, feed);
    QFETCH(int, kind);
    QFETCH(QString, says);
    useFeed(feed);
    m_notices.clear();
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    capture(app);
    QVERIFY(!app.updater());
    if (interactive)
        app.checkForUpdatesInteractive();
    else
        app.checkForUpdatesInBackground();
    QVERIFY(app.updater() && app.updater()->isStarted());
    QSignalSpy done(app.updater(), &SparkleUpdater::checkFinished);
    QVERIFY(finished(done));

    if (kind < 0) {
        QVERIFY2(m_notices.isEmpty(), qPrintable(m_notices.value(0).text));
        return;
    }
    QCOMPARE(m_notices.size(), 1);
    const auto &notice = m_notices.at(0);
    QCOMPARE(int(notice.kind), kind);
    QCOMPARE(notice.userInitiated, interactive);
    QVERIFY2(notice.text.contains(says, Qt::CaseInsensitive), qPrintable(notice.text));
    if (kind == int(Kind::UpdateAvailable)) {
        QCOMPARE(notice.version, m_newer);
        QVERIFY(notice.text.contains(m_newer));
        QVERIFY(notice.text.contains(SparkleUpdater::currentVersion()));
        QCOMPARE(notice.pageUrl, QUrl(QStringLiteral("https://velmarinth.app/notes/") + m_newer));
    } else {
        QVERIFY(notice.pageUrl.isEmpty());
    }
    QVERIFY(m_opened.isEmpty()); // nothing opens by itself
}

// Start-up and sign-in both check in the background: one notice for a
// version, a newer one is news again, and the user's own check always
// answers.
void ControllerUpdatesTest::backgroundOncePerVersion()
{
    const QString later = QString::number(m_newer.section(QLatin1Char('.'), 0, 0).toInt() + 1) + QStringLiteral(".0");
    servedFeed(QStringLiteral("/moving.xml"), {{m_newer, ""}});
    useFeed(QStringLiteral("/moving.xml"));
    m_notices.clear();
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    capture(app);
    app.checkForUpdatesInBackground();
    QSignalSpy done(app.updater(), &SparkleUpdater::checkFinished);
    QVERIFY(finished(done));
    app.checkForUpdatesInBackground();
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 2, 20000);
    QCOMPARE(m_notices.size(), 1);
    QCOMPARE(m_notices.at(0).version, m_newer);

    app.checkForUpdatesInteractive();
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 3, 20000);
    QCOMPARE(m_notices.size(), 2);
    QVERIFY(m_notices.at(1).userInitiated);

    servedFeed(QStringLiteral("/moving.xml"), {{m_newer, ""}, {later, ""}});
    app.checkForUpdatesInBackground();
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 4, 20000);
    QCOMPARE(m_notices.size(), 3);
    QCOMPARE(m_notices.at(2).version, later);
    QVERIFY(!m_notices.at(2).userInitiated);
}

// An update key the updater refuses turns checks off: the silent check
// stays silent, the user's own check says why.
void ControllerUpdatesTest::refusedKeyAnswersOnlyWhenAsked()
{
    SettingsStore::instance().save({{QStringLiteral("update_feed_url"), m_server.baseUrl() + QStringLiteral("/newer.xml")},
                                    {QStringLiteral("update_public_key"), QStringLiteral("AAAA")}});
    m_notices.clear();
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    capture(app);
    app.checkForUpdatesInBackground();
    QVERIFY(app.updater() && !app.updater()->isStarted());
    QVERIFY(m_notices.isEmpty());
    app.checkForUpdatesInteractive();
    QCOMPARE(m_notices.size(), 1);
    QCOMPARE(m_notices.at(0).kind, Kind::Failed);
    QVERIFY2(m_notices.at(0).text.contains(QStringLiteral("turned off")), qPrintable(m_notices.at(0).text));
}

// A background notice found while a take records waits for its end; the
// user's own check answers at once. A mirror take as the user makes one,
// then a desktop take that fails to start.
void ControllerUpdatesTest::backgroundHeldDuringATake()
{
    // Start-up checks too: it finds nothing new.
    servedFeed(QStringLiteral("/take.xml"), {{SparkleUpdater::currentVersion(), ""}});
    useFeed(QStringLiteral("/take.xml"));
    m_notices.clear();
    qint64 now = 100000;
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.setClock([&now] { return now; });
    capture(app);
    app.init();
    QVERIFY(app.updater());
    QSignalSpy done(app.updater(), &SparkleUpdater::checkFinished);
    QVERIFY(finished(done));
    QVERIFY(m_notices.isEmpty());

    servedFeed(QStringLiteral("/take.xml"), {{m_newer, ""}});
    recording::SessionRecorder *recorder = app.sessionRecorder();
    QVERIFY(recorder);
    app.startOrStopIphoneRecording();
    QTRY_VERIFY_WITH_TIMEOUT(recorder->isRecording(), 20000);
    QVERIFY(SparkleUpdater::recordingInFlight());

    app.checkForUpdatesInBackground();
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 2, 20000);
    QVERIFY(m_notices.isEmpty());
    app.checkForUpdatesInBackground(); // found again: still one to show
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 3, 20000);
    QVERIFY(m_notices.isEmpty());

    QSignalSpy stopped(recorder, &recording::SessionRecorder::recordingStopped);
    app.onStopClicked();
    QTRY_VERIFY_WITH_TIMEOUT(stopped.size() == 1, 60000);
    QVERIFY(!SparkleUpdater::recordingInFlight());
    QCOMPARE(m_notices.size(), 1);
    QCOMPARE(m_notices.at(0).kind, Kind::UpdateAvailable);
    QCOMPARE(m_notices.at(0).version, m_newer);
    QVERIFY(!m_notices.at(0).userInitiated);
    QTRY_VERIFY_WITH_TIMEOUT(!recorder->isFinishing(), 60000);

    // A desktop take: the user's own check answers during it; a newer
    // version found in the background waits, and a take that fails to
    // start ends it too.
    const QString later = QString::number(m_newer.section(QLatin1Char('.'), 0, 0).toInt() + 1) + QStringLiteral(".0");
    servedFeed(QStringLiteral("/take.xml"), {{m_newer, ""}, {later, ""}});
    app.onDesktopRecordingStarted(recording::CaptureMode::FullDisplay);
    QVERIFY(SparkleUpdater::recordingInFlight());
    app.checkForUpdatesInteractive();
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 4, 20000);
    QCOMPARE(m_notices.size(), 2);
    QVERIFY(m_notices.at(1).userInitiated);
    QCOMPARE(m_notices.at(1).version, later);
    m_notices.clear();
    servedFeed(QStringLiteral("/take.xml"), {{m_newer, ""}, {later, ""}, {later + QStringLiteral(".1"), ""}});
    app.checkForUpdatesInBackground();
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 5, 20000);
    QVERIFY(m_notices.isEmpty());
    app.onDesktopRecordingFailed(QStringLiteral("no display"));
    QVERIFY(!SparkleUpdater::recordingInFlight());
    QCOMPARE(m_notices.size(), 1);
    QCOMPARE(m_notices.at(0).version, later + QStringLiteral(".1"));
    if (QWidget *warning = app.takeWarningBox())
        warning->close();
}

// The box the user sees: plain text from the feed, "View Release Page"
// opens the page in the browser; a page that is not a web page gets no
// button. "Check now" on the settings page reaches it through the window.
void ControllerUpdatesTest::theBoxAndItsPageButton()
{
    const QString current = SparkleUpdater::currentVersion();
    QByteArray feed = test::appcastWith({{m_newer, ""}});
    feed.replace("<title>Velmarinth " + m_newer.toUtf8() + "</title>", "<title>&lt;b&gt;Faster&lt;/b&gt; %1</title>");
    // The start-up check finds nothing new; the user's check then does.
    servedFeed(QStringLiteral("/styled.xml"), {{current, ""}});
    useFeed(QStringLiteral("/styled.xml"));
    m_opened.clear();

    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    MainWindow *window = app.mainWindow();
    window->resize(1200, 800);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    app.init();
    QVERIFY(app.updater());
    QSignalSpy done(app.updater(), &SparkleUpdater::checkFinished);
    QVERIFY(finished(done));
    QVERIFY(!app.updateNoticeBox());
    m_server.addRoute(QStringLiteral("GET"), QStringLiteral("/styled.xml"), 200, m_signer.sign(feed, m_priv));
    window->requestUpdateCheck(); // what "Check now" and the Help menu do
    QTRY_VERIFY_WITH_TIMEOUT(app.updateNoticeBox() && app.updateNoticeBox()->isVisible(), 20000);
    auto *box = qobject_cast<QMessageBox *>(app.updateNoticeBox());
    QVERIFY(box);
    QCOMPARE(box->windowTitle(), QStringLiteral("Software Update"));
    QCOMPARE(box->textFormat(), Qt::PlainText);
    QCOMPARE(box->text(), QStringLiteral("A new version of Velmarinth is available."));
    auto *detail = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    QVERIFY(detail);
    QCOMPARE(detail->textFormat(), Qt::PlainText);
    QVERIFY2(detail->text().contains(QStringLiteral("<b>Faster</b> %1")), qPrintable(detail->text()));
    QVERIFY(detail->text().contains(m_newer) && detail->text().contains(current));
    // For a person to look at.
    if (const QString shots = qEnvironmentVariable("VELMARINTH_GUI_SHOTS"); !shots.isEmpty())
        box->grab().save(shots + QStringLiteral("/update_notice_box.png"));

    auto *open = box->findChild<QPushButton *>(QStringLiteral("updatePageButton"));
    QVERIFY(open);
    open->click();
    QCOMPARE(m_opened, QList<QUrl>({QUrl(QStringLiteral("https://velmarinth.app/notes/") + m_newer)}));
    QTRY_VERIFY(!app.updateNoticeBox());

    // Only web pages are opened: a feed naming a file gets no page button.
    QCOMPARE(UpdateNotices::openPage(QUrl(QStringLiteral("file:///usr/bin/xterm"))), false);
    AppcastItem local;
    local.version = m_newer;
    local.infoUrl = QStringLiteral("file:///usr/bin/xterm");
    QVERIFY(UpdateNotices::availableNotice(local, true).pageUrl.isEmpty());
    local.infoUrl = QStringLiteral("javascript:alert(1)");
    QVERIFY(UpdateNotices::availableNotice(local, true).pageUrl.isEmpty());
    QCOMPARE(m_opened.size(), 1);
}

VELMARINTH_TEST_MAIN(ControllerUpdatesTest)
#include "tst_controller_updates.moc"
