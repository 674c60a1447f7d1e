/*
 * Runs the updater from feed download to signal, with feeds that are built and signed in the test
 * and served by a local HTTP server. initTestCase makes the keys first, because the data rows sign
 * their feeds with them. The feed cases give an updater the public key, start a check and read its
 * result from signal spies, while the server's request log shows how often the feed was fetched.
 * The other cases need no server: refused configuration, version order and the shutdown rules.
 */
#include "app/shell/SparkleUpdater.h"
#include "tests/shell/SignedFeed.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <tuple>

using namespace velmarinth;

using test::appcastWith;

class TestUpdater : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void feedOutcomes_data();
    void feedOutcomes();
    void askingDuringASilentCheckGetsItsAnswer();
    void plainHttpOffLoopbackIsRefused();
    void rejectedKeyDisablesChecks();
    void versionOrder_data();
    void versionOrder();
    void shutdownRules();

private:
    QByteArray sign(const QByteArray &feed, const QString &priv) { return m_signer.sign(feed, priv); }
    test::FeedSigner m_signer;
    QString m_priv, m_pub, m_otherPriv;
};

void TestUpdater::initTestCase()
{
    std::tie(m_priv, m_pub) = m_signer.keygen();
    QVERIFY(!m_priv.isEmpty() && !m_pub.isEmpty());
    // The second call has to give a fresh pair; with the same key again, the "other key" row would
    // verify and offer an update.
    m_otherPriv = m_signer.keygen().first;
    QVERIFY(!m_otherPriv.isEmpty());
}

void TestUpdater::feedOutcomes_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("detail"); // version offered, or a fragment of the failure

    // The newest item stands between two older ones, so taking the first or the last would give
    // the wrong version. With the next feed this also bounds the running version: at least 1.0.35,
    // or that feed would offer an update, and below 1.2.0, or this one would not.
    const QByteArray newer = appcastWith({{"1.0.35", ""}, {"1.2.0", "linux"}, {"1.1.9", ""}});
    const QByteArray same = appcastWith({{"1.0.35", ""}, {"1.0.9", ""}});
    const QByteArray otherOs = appcastWith({{"1.0.35", ""}, {"9.0", "windows"}});
    const QByteArray signedNewer = sign(newer, m_priv);
    // Edited after signing: 1.3.0 is as long as 1.2.0, so the byte count stays the same and only
    // the content disagrees with the signature.
    QByteArray tampered = signedNewer;
    tampered.replace("1.2.0", "1.3.0");
    QByteArray appended = signedNewer + "<!-- more -->\n";

    QTest::newRow("update available") << signedNewer << 200 << int(SparkleUpdater::Outcome::UpdateAvailable) << "1.2.0";
    QTest::newRow("up to date") << sign(same, m_priv) << 200 << int(SparkleUpdater::Outcome::UpToDate) << "";
    QTest::newRow("other platform ignored") << sign(otherOs, m_priv) << 200 << int(SparkleUpdater::Outcome::UpToDate) << "";
    QTest::newRow("unsigned") << newer << 200 << int(SparkleUpdater::Outcome::Failed) << "not signed";
    QTest::newRow("tampered") << tampered << 200 << int(SparkleUpdater::Outcome::Failed) << "does not verify";
    QTest::newRow("other key") << sign(newer, m_otherPriv) << 200 << int(SparkleUpdater::Outcome::Failed) << "does not verify";
    QTest::newRow("bytes after signature") << appended << 200 << int(SparkleUpdater::Outcome::Failed) << "malformed";
    QTest::newRow("http error") << signedNewer << 404 << int(SparkleUpdater::Outcome::Failed) << "404";
    // The signature is good here, so the failure has to come from the parser.
    QTest::newRow("signed garbage") << sign("<rss><channel><item>", m_priv) << 200 << int(SparkleUpdater::Outcome::Failed)
                                    << "not valid XML";
}

void TestUpdater::feedOutcomes()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(int, outcome);
    QFETCH(QString, detail);
    QVERIFY(!body.isEmpty());

    test::HttpTestServer server;
    server.addRoute(QStringLiteral("GET"), QStringLiteral("/api/v1/updates/appcast.xml"), status, body);
    QVERIFY(server.start());

    SparkleUpdater updater(server.baseUrl() + QStringLiteral("/api/v1/updates/appcast.xml?platform=linux"), m_pub);
    QVERIFY(updater.isStarted());
    QSignalSpy finished(&updater, &SparkleUpdater::checkFinished);
    QSignalSpy available(&updater, &SparkleUpdater::updateAvailable);
    QSignalSpy failed(&updater, &SparkleUpdater::checkFailed);
    // Must be set before the check starts. Qt Test also fails the case when an announced message
    // never comes, so this demands the warning as well as tolerating it.
    if (outcome == int(SparkleUpdater::Outcome::Failed))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("error during the update check")));
    updater.checkForUpdates();
    QVERIFY(finished.wait(10000));
    QCOMPARE(int(finished.at(0).at(0).value<SparkleUpdater::Outcome>()), outcome);
    if (outcome == int(SparkleUpdater::Outcome::UpdateAvailable)) {
        const auto item = available.at(0).at(0).value<AppcastItem>();
        QCOMPARE(item.version, detail);
        // A fixed address is enough because a single row reaches this branch; a row offering
        // another version would fail here.
        QCOMPARE(item.infoUrl, QStringLiteral("https://velmarinth.app/notes/1.2.0"));
        QCOMPARE(available.at(0).at(1).toBool(), true);
    } else if (outcome == int(SparkleUpdater::Outcome::Failed)) {
        QVERIFY2(failed.at(0).at(0).toString().contains(detail), qPrintable(failed.at(0).at(0).toString()));
    }
    // The check only reads the feed: nothing else is fetched.
    const QJsonArray reqs = server.requests();
    QCOMPARE(reqs.size(), 1);
    QCOMPARE(reqs.at(0).toObject().value(QStringLiteral("query")).toString(), QStringLiteral("platform=linux"));
}

// "Check now" pressed while the silent check at start-up still waits for
// the feed: one request, and its answer is the user's (shown, not dropped).
void TestUpdater::askingDuringASilentCheckGetsItsAnswer()
{
    test::HttpTestServer server;
    server.addRoute(QStringLiteral("GET"), QStringLiteral("/appcast.xml"), 200,
                    sign(appcastWith({{"1.2.0", ""}}), m_priv), {}, 300);
    QVERIFY(server.start());
    SparkleUpdater updater(server.baseUrl() + QStringLiteral("/appcast.xml"), m_pub);
    QSignalSpy finished(&updater, &SparkleUpdater::checkFinished);
    QSignalSpy available(&updater, &SparkleUpdater::updateAvailable);
    updater.checkInBackground();
    // No event loop runs here between the two calls, so the silent check's reply has not been
    // handled yet.
    updater.checkForUpdates();
    QVERIFY(finished.wait(10000));
    QCOMPARE(available.size(), 1);
    QCOMPARE(available.at(0).at(1).toBool(), true);
    QCOMPARE(server.requests().size(), 1);
    // The next silent check is silent again.
    updater.checkInBackground();
    // wait() needs a new emission; the one recorded for the first check does not satisfy it.
    QVERIFY(finished.wait(10000));
    QCOMPARE(available.size(), 2);
    QCOMPARE(available.at(1).at(1).toBool(), false);
}

void TestUpdater::plainHttpOffLoopbackIsRefused()
{
    SparkleUpdater updater(QStringLiteral("http://updates.example.com/appcast.xml"), m_pub);
    QSignalSpy failed(&updater, &SparkleUpdater::checkFailed);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(".*")));
    // One ignoreMessage covers one message, so the pair demands two warnings.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(".*")));
    updater.checkInBackground();
    // Read without waiting: the refusal has to be emitted before checkInBackground returns.
    QCOMPARE(failed.size(), 1);
    QVERIFY(failed.at(0).at(0).toString().contains(QLatin1String("https")));
}

void TestUpdater::rejectedKeyDisablesChecks()
{
    for (const QString &bad : {QStringLiteral("not base64!"), QStringLiteral("AAAA"), QString()}) {
        // The key is judged in the constructor, so the message has to be announced before the
        // updater is built.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("REJECTED the EdDSA public key")));
        SparkleUpdater updater(QStringLiteral("https://example.com/feed"), bad);
        QVERIFY(!updater.isStarted());
        QCOMPARE(updater.feedUrl(), std::string());
        QSignalSpy finished(&updater, &SparkleUpdater::checkFinished);
        QTest::ignoreMessage(QtInfoMsg, "Background check skipped — updater not started");
        updater.checkInBackground();
        // A skipped check still emits checkFinished, and does so before the call returns, so a
        // caller waiting for the end is not left hanging.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0).value<SparkleUpdater::Outcome>(), SparkleUpdater::Outcome::Skipped);
    }
}

void TestUpdater::versionOrder_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("expected");
    QTest::newRow("equal") << "1.0.35" << "1.0.35" << 0;
    // Part by part, 100 is greater than 35; as text, "1.0.100" would sort before "1.0.35".
    QTest::newRow("numeric not lexical") << "1.0.100" << "1.0.35" << 1;
    QTest::newRow("missing part is zero") << "1.0" << "1.0.0" << 0;
    QTest::newRow("older") << "1.0.9" << "1.0.35" << -1;
    QTest::newRow("major") << "2" << "1.9.9" << 1;
}

void TestUpdater::versionOrder()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, expected);
    QCOMPARE(appcast::compareVersions(a, b), expected);
    // Swapped arguments must give the opposite result; QCOMPARE wants exactly -1, 0 or 1, not just
    // any negative or positive number.
    QCOMPARE(appcast::compareVersions(b, a), -expected);
}

void TestUpdater::shutdownRules()
{
    SparkleUpdater::setRecordingInFlight(true);
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("REFUSED, a recording is in flight")));
    QVERIFY(!SparkleUpdater::canShutdown());
    QTest::ignoreMessage(QtWarningMsg, "WinSparkle requested shutdown while recording — IGNORED.");
    SparkleUpdater::requestShutdown();
    QCoreApplication::processEvents(); // nothing was scheduled
    // The flag is static and outlives this case, so it is cleared again; the same question then
    // gets the opposite answer.
    SparkleUpdater::setRecordingInFlight(false);
    QVERIFY(SparkleUpdater::canShutdown());
}

VELMARINTH_TEST_MAIN_CORE(TestUpdater)
#include "tst_updater.moc"
