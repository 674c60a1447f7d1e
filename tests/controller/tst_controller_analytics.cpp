// The controller's usage analytics, local HTTP interface and session sync,
// against the fake web service (and a private keyring for the signed-in
// parts): launch and update events, the connection funnel's and teardown's
// events on an injected clock, first use, take reports, quit with the
// service down and the next run sending what was kept, the pending-sync
// queue and the device link.

#include "analytics/AnalyticsManager.h"
#include "app/controller/VelmarinthApp.h"
#include "auth/AuthManager.h"
#include "auth/Credentials.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "mcp/LocalApiServer.h"
#include "tests/support/FakeService.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"
#include "tests/support/netns/NetworkLab.h"

#include <QDesktopServices>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>

using namespace velmarinth;

namespace {

// Keeps queue order and duplicates: the tests compare whole name lists with it, and countOf()
// counts repeats in its result.
QStringList namesOf(const QList<analytics::AnalyticsEvent> &events)
{
    QStringList names;
    for (const auto &e : events)
        names << e.eventName;
    return names;
}

// Walks the queue from its end, so the newest event of that name wins when several are queued. An
// event that was not found and one with an empty payload look alike: both give an empty object.
// updateReports() reads that as "not reported".
QJsonObject lastPayload(analytics::AnalyticsManager *manager, const QString &name)
{
    // One named list serves both ends of the loop, because crbegin() and crend() must belong to
    // the same container.
    const auto events = manager->queuedEvents();
    for (auto it = events.crbegin(); it != events.crend(); ++it)
        if (it->eventName == name)
            return it->payload;
    return {};
}

// Sees only what still waits in the queue; events that a flush has sent no longer count. The cast
// lets QCOMPARE set the result against plain int literals.
int countOf(analytics::AnalyticsManager *manager, const QString &name)
{
    return int(namesOf(manager->queuedEvents()).count(name));
}

// Reads the stored queue in the same shape as the records the tests write, so the two can be
// compared directly. Each value is converted to a fixed type because a settings file may hand
// numbers back as text: a stored "12.5" has to become the number 12.5 to equal the original
// record.
QList<QJsonObject> pendingSyncs()
{
    QSettings settings;
    QList<QJsonObject> out;
    // The stored size, or 0 when the array does not exist, which makes the result an empty list.
    const int n = settings.beginReadArray(QStringLiteral("pendingSessionSyncs"));
    for (int i = 0; i < n; ++i) {
        settings.setArrayIndex(i);
        out.append({{QStringLiteral("session_id"), settings.value(QStringLiteral("session_id")).toString()},
                    {QStringLiteral("duration"), settings.value(QStringLiteral("duration")).toDouble()},
                    {QStringLiteral("device_id"), settings.value(QStringLiteral("device_id")).toString()}});
    }
    settings.endArray();
    return out;
}

// Replaces the whole queue, so a test starts from exactly the records given. Each record's own
// keys become the settings keys and must therefore be the three names pendingSyncs() reads.
void writePendingSyncs(const QList<QJsonObject> &records)
{
    QSettings settings;
    // Writing an array does not delete higher entries from an earlier, longer one: going from
    // three records to one would leave the keys of entries 2 and 3 behind.
    settings.remove(QStringLiteral("pendingSessionSyncs"));
    settings.beginWriteArray(QStringLiteral("pendingSessionSyncs"), int(records.size()));
    for (int i = 0; i < records.size(); ++i) {
        settings.setArrayIndex(i);
        for (const QString &key : records.at(i).keys())
            settings.setValue(key, records.at(i).value(key).toVariant());
    }
    settings.endArray();
}

// The fake service records a request's body as text under "body". A body that is not a JSON object
// gives an empty object, so the comparison in the test fails instead of the parsing.
QJsonObject bodyOf(const QJsonValue &request)
{
    return QJsonDocument::fromJson(request.toObject().value(QLatin1String("body")).toString().toUtf8()).object();
}

} // namespace

// Qt Test runs the slots in the order they are declared. They share one fake service, one keyring
// and the process's QSettings, so each test resets the keys and recorded requests it depends on
// before it builds its VelmarinthApp.
class ControllerAnalyticsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The phone these tests connect is never offered Focus Mode: no modal
        // offer waits for a click in the middle of a test.
        QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
        // A skip in initTestCase() skips every test of the class, so the tests themselves need no
        // check of their own.
        if (!test::NetworkLab::isolated())
            QSKIP(qPrintable(test::NetworkLab::skipReason()));
        QVERIFY(m_fake.start());
        // Set before the first VelmarinthApp is built, so that the controller talks to the fake
        // service from the start.
        qputenv("VELMARINTH_BACKEND_URL", m_fake.baseUrl().toUtf8());
        // The feed address is on loopback, so a check for updates stays on this machine.
        SettingsStore::instance().save(
            {{QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});
    }

    // A failed check returns from signedInSyncAndDeviceLink() before its own stop(), so the
    // keyring is stopped here as well. After a full run this is a second call, and it also happens
    // when the keyring was never started.
    void cleanupTestCase() { m_keyring.stop(); }

    void launchSessionAndQuitAcrossTwoRuns();
    void updateReports_data();
    void updateReports();
    void firstUseAndTakeReports();
    void signedInSyncAndDeviceLink();

private:
    test::FakeService m_fake;
    test::KeyringSession m_keyring;
};

// Two controllers run one after the other in this process, sharing QSettings and the pending file.
// The inner block destroys the first before the second is built, as between two real launches;
// only the device id is carried out of it for comparison.
void ControllerAnalyticsTest::launchSessionAndQuitAcrossTwoRuns()
{
    const QString pending = AppPaths::userDataDir() + QStringLiteral("/analytics_pending.json");
    // Events left by an earlier run would join the queue and break the exact name lists compared
    // below.
    QFile::remove(pending);
    // A first launch ever: no tour was completed either. The tour's own
    // start-up check is tested elsewhere; here it stays out of the counts.
    QSettings().remove(QStringLiteral("wizard/completedVersion"));
    VelmarinthApp::Timings noTour;
    // 24 * 3600 * 1000 is 86,400,000 ms, one day: far longer than the test runs, and still within
    // a 32-bit int.
    noTour.startupWizardDelayMs = 24 * 3600 * 1000;
    QString deviceId;
    {
        VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
        app.setTimings(noTour);
        qint64 now = 5000000;
        // The lambda reads now by reference, so adding to now moves the controller's clock at
        // once, without any real waiting.
        app.setClock([&now] { return now; });
        analytics::AnalyticsManager *analytics = app.analytics();
        QVERIFY(analytics && app.localApi());
        app.init();
        deviceId = analytics->deviceId();
        // A first launch ever: launched, not updated; the version is kept.
        QCOMPARE(namesOf(analytics->queuedEvents()), QStringList {QStringLiteral("app_launched")});
        // The literal has to match the version the application is built with, here and in
        // updateReports().
        QCOMPARE(QSettings().value(QStringLiteral("analytics/lastRunVersion")).toString(), QStringLiteral("1.0.35"));
        QCOMPARE(lastPayload(analytics, QStringLiteral("app_launched")).value(QLatin1String("platform")).toString(),
                 QStringLiteral("linux"));

        // The local interface runs on loopback and serves the sessions folder.
        QVERIFY(app.localApi()->port() != 0);
        QProcess curl;
        // The interface being asked lives in this same process. qWaitFor() keeps the event loop
        // turning while curl runs, whereas QProcess::waitForFinished() would block this thread.
        curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("http://127.0.0.1:%1/api/status").arg(app.localApi()->port())});
        // An upper bound for a loaded, sanitized machine; the wait ends
        // with curl.
        QVERIFY(QTest::qWaitFor([&] { return curl.state() == QProcess::NotRunning; }, 120000));
        const QJsonObject status = QJsonDocument::fromJson(curl.readAllStandardOutput()).object();
        QCOMPARE(status.value(QLatin1String("sessions_root")).toString(), SettingsStore::instance().sessionsFolder());

        // A mirroring session: attempt, start, a stall at stage 2 ended by the
        // sender's teardown after 12.34 s.
        app.onClientConnecting(QStringLiteral("Test iPhone"));
        app.onClientConnected(QStringLiteral("Test iPhone"));
        QCOMPARE(countOf(analytics, QStringLiteral("airplay_connect_attempted")), 1);
        QCOMPARE(countOf(analytics, QStringLiteral("mirroring_started")), 1);
        // From 5000000 to 5012340: nothing else moves the clock, so the failure report must say
        // exactly 12340 ms since the attempt.
        now += 12340;
        app.onTeardown();
        // The whole object is compared, so an additional key fails the test just as a missing or
        // wrong one does.
        QCOMPARE(lastPayload(analytics, QStringLiteral("airplay_connect_failed")),
                 (QJsonObject {{QStringLiteral("last_stage"), 2},
                               {QStringLiteral("reason"), QStringLiteral("setup_rejected")},
                               {QStringLiteral("trigger"), QStringLiteral("teardown")},
                               {QStringLiteral("ms_since_attempt"), 12340},
                               {QStringLiteral("tier"), QStringLiteral("anonymous")},
                               {QStringLiteral("signed_in"), false}}));
        // The duration is text with one decimal: 12340 ms is 12.34 s, reported as "12.3".
        QCOMPARE(lastPayload(analytics, QStringLiteral("session_duration")).value(QLatin1String("duration")).toString(),
                 QStringLiteral("12.3"));
        QCOMPARE(lastPayload(analytics, QStringLiteral("mirroring_ended")).value(QLatin1String("reason")).toString(),
                 QStringLiteral("iphone"));
        // A teardown without a session reports nothing more.
        const int before = int(analytics->queuedEvents().size());
        app.onTeardown();
        QCOMPARE(int(analytics->queuedEvents().size()), before);

        // A reconnect within 10 s is the same session: no second start.
        app.onClientConnecting(QStringLiteral("Test iPhone"));
        app.onClientConnected(QStringLiteral("Test iPhone"));
        now += 3000;
        app.onClientConnected(QStringLiteral("Test iPhone"));
        // Two in all. The teardown closed the first session, so the connect after it counts as a
        // new start even though the clock has not moved; the repeated onClientConnected() 3000 ms
        // later adds nothing.
        QCOMPARE(countOf(analytics, QStringLiteral("mirroring_started")), 2);

        // What is queued goes out with a flush, as the service expects it.
        QSignalSpy sent(analytics, &analytics::AnalyticsManager::flushCompleted);
        analytics->onFlushTimer();
        QVERIFY(sent.wait(20000));
        const QJsonArray batches = m_fake.requestsTo(QStringLiteral("/api/v1/analytics/events"));
        QCOMPARE(batches.size(), 1);
        // Python's json reads the batch as the service would.
        QProcess check;
        // Comparing the sorted key lists catches both missing and extra keys. The timestamp must
        // be UTC in whole seconds, such as 2026-01-01T10:00:00Z. A failed assert ends Python with
        // a non-zero exit code, which is checked below.
        check.start(test::TestEnv::python(),
                    {QStringLiteral("-c"),
                     QStringLiteral("import json,sys,re\n"
                                    "b=json.loads(sys.stdin.read())\n"
                                    "assert sorted(b)==['device_id','events'], b.keys()\n"
                                    "for e in b['events']:\n"
                                    "  assert sorted(e)==['app_version','client_timestamp','event_name','os_version','payload','platform'], e\n"
                                    "  assert e['platform']=='linux'\n"
                                    "  assert re.fullmatch(r'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ', e['client_timestamp']), e\n"
                                    "print(b['device_id'], len(b['events']))\n")});
        check.write(batches.at(0).toObject().value(QLatin1String("body")).toString().toUtf8());
        // sys.stdin.read() returns only at the end of input; with the channel left open the script
        // would sit there until the wait runs out.
        check.closeWriteChannel();
        QVERIFY(check.waitForFinished(30000));
        QCOMPARE(check.exitCode(), 0);
        // The script prints the device id and the event count, separated by a space; the first
        // field is the id.
        QCOMPARE(QString::fromUtf8(check.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0), deviceId);

        // Quit with the service down, during a session: the quit's reports
        // stay on disk.
        m_fake.stop();
        now += 4000;
        app.shutdown();
        QVERIFY(QFile::exists(pending));
    }
    QFile file(pending);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonArray kept = QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("events")).toArray();
    file.close();
    QStringList keptNames;
    for (const QJsonValue &e : kept)
        keptNames << e.toObject().value(QLatin1String("event_name")).toString();
    // Only the quit's own two events: the earlier ones left the queue with the successful flush,
    // so they must not be kept and sent again.
    QCOMPARE(keptNames, (QStringList {QStringLiteral("session_duration"), QStringLiteral("mirroring_ended")}));
    QCOMPARE(kept.at(1).toObject().value(QLatin1String("payload")).toObject().value(QLatin1String("reason")).toString(),
             QStringLiteral("quit"));

    // The next run sends them, under the same device id.
    QVERIFY(m_fake.start());
    // The restarted service may listen at another address, so the variable is set again before the
    // next controller is built.
    qputenv("VELMARINTH_BACKEND_URL", m_fake.baseUrl().toUtf8());
    VelmarinthApp next(VelmarinthApp::NetworkPorts::anyOnLoopback());
    next.setTimings(noTour);
    next.init();
    // init() has taken the kept events into the queue and removed the file, so a later launch
    // cannot load them a second time.
    QVERIFY(!QFile::exists(pending));
    QCOMPARE(next.analytics()->deviceId(), deviceId);
    QSignalSpy sent(next.analytics(), &analytics::AnalyticsManager::flushCompleted);
    next.analytics()->onFlushTimer();
    QVERIFY(sent.wait(20000));
    // last(), because the service may still list the first run's batch as well.
    const QJsonObject batch = bodyOf(m_fake.requestsTo(QStringLiteral("/api/v1/analytics/events")).last());
    QCOMPARE(batch.value(QLatin1String("device_id")).toString(), deviceId);
    QStringList sentNames;
    for (const QJsonValue &e : batch.value(QLatin1String("events")).toArray())
        sentNames << e.toObject().value(QLatin1String("event_name")).toString();
    // Kept events go ahead of the new launch event. There is no app_updated, since the first run
    // stored the same version.
    QCOMPARE(sentNames, (QStringList {QStringLiteral("session_duration"), QStringLiteral("mirroring_ended"),
                                      QStringLiteral("app_launched")}));
    next.shutdown();
}

// Two stored traces decide the outcome: the version of the last run and the mark of a completed
// tour. With neither, it is a first launch and nothing is reported. A completed tour without a
// stored version means an older installation, reported as coming from "unknown".
void ControllerAnalyticsTest::updateReports_data()
{
    QTest::addColumn<QString>("lastRun");
    QTest::addColumn<bool>("wizardDone");
    QTest::addColumn<QString>("from"); // empty: no report
    QTest::newRow("first launch") << QString() << false << QString();
    QTest::newRow("same version") << QStringLiteral("1.0.35") << true << QString();
    QTest::newRow("update") << QStringLiteral("1.0.20") << false << QStringLiteral("1.0.20");
    QTest::newRow("before the key existed") << QString() << true << QStringLiteral("unknown");
}

// Calls trackAppUpdated() without init(), so no start-up work mixes with the result.
void ControllerAnalyticsTest::updateReports()
{
    QFETCH(QString, lastRun);
    QFETCH(bool, wizardDone);
    QFETCH(QString, from);
    {
        QSettings settings;
        settings.remove(QStringLiteral("analytics/lastRunVersion"));
        settings.remove(QStringLiteral("wizard/completedVersion"));
        if (!lastRun.isEmpty())
            settings.setValue(QStringLiteral("analytics/lastRunVersion"), lastRun);
        if (wizardDone)
            settings.setValue(QStringLiteral("wizard/completedVersion"), QStringLiteral("1"));
    }
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.trackAppUpdated();
    // The current version is stored in every row, including those without a report; otherwise the
    // next launch would judge by an outdated value.
    QCOMPARE(QSettings().value(QStringLiteral("analytics/lastRunVersion")).toString(), QStringLiteral("1.0.35"));
    const QJsonObject payload = lastPayload(app.analytics(), QStringLiteral("app_updated"));
    if (from.isEmpty()) {
        QVERIFY(payload.isEmpty());
    } else {
        QCOMPARE(payload.value(QLatin1String("from")).toString(), from);
        QCOMPARE(payload.value(QLatin1String("to")).toString(), QStringLiteral("1.0.35"));
        QCOMPARE(payload.value(QLatin1String("new_version")).toString(), QStringLiteral("1.0.35"));
    }
    app.analytics()->setEnabled(false); // nothing to keep from this case
    // Switched back on because the later tests' first-use reports and device link depend on
    // sharing.
    app.analytics()->setEnabled(true);
    app.analytics()->shutdown();
}

void ControllerAnalyticsTest::firstUseAndTakeReports()
{
    // Removing the group's name removes all keys below it, so every feature counts as unused
    // again.
    QSettings().remove(QStringLiteral("analytics/firstUse"));
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    analytics::AnalyticsManager *analytics = app.analytics();

    // Sharing off: neither reported nor remembered.
    analytics->setEnabled(false);
    app.trackFeatureFirstUse(QStringLiteral("settings"));
    QVERIFY(!QSettings().contains(QStringLiteral("analytics/firstUse/settings")));
    analytics->setEnabled(true);
    app.trackFeatureFirstUse(QStringLiteral("settings"));
    app.trackFeatureFirstUse(QStringLiteral("settings"));
    QVERIFY(QSettings().value(QStringLiteral("analytics/firstUse/settings")).toBool());
    // Three calls, one event: the first came while sharing was off, the second was reported and
    // set the flag, the third found the flag.
    QCOMPARE(countOf(analytics, QStringLiteral("ux_feature_first_use")), 1);
    QCOMPARE(lastPayload(analytics, QStringLiteral("ux_feature_first_use")).value(QLatin1String("feature")).toString(),
             QStringLiteral("settings"));
    // The user's own disconnect is a feature's first use.
    app.disconnectIphone("user");
    QCOMPARE(lastPayload(analytics, QStringLiteral("ux_feature_first_use")).value(QLatin1String("feature")).toString(),
             QStringLiteral("disconnect_iphone"));

    // A take is reported once: the second report finds its clock invalid.
    recording::PausableTimer &take = app.mirrorTakeTelemetry();
    // take refers to the controller's own timer, so starting its clock here looks to the
    // controller like a running take. A copy would not, and its invalidation would go unseen.
    take.source = QStringLiteral("mirror");
    take.clock.start();
    app.reportRecordingEnded(take, nullptr);
    app.reportRecordingEnded(take, "quit");
    QCOMPARE(countOf(analytics, QStringLiteral("recording_ended")), 1);
    // The first call passed no reason and the take was never paused, so both keys are absent
    // rather than empty. The duration is a JSON number here, unlike the text in session_duration;
    // its value depends on how fast the test runs, so only the type is checked.
    const QJsonObject ended = lastPayload(analytics, QStringLiteral("recording_ended"));
    QCOMPARE(ended.value(QLatin1String("source")).toString(), QStringLiteral("mirror"));
    QVERIFY(ended.value(QLatin1String("duration_s")).isDouble());
    QVERIFY(!ended.contains(QLatin1String("reason")));
    QVERIFY(!ended.contains(QLatin1String("paused_s")));

    // Quit reports a running desktop take with its reason.
    recording::PausableTimer &desktop = app.desktopTakeTelemetry();
    desktop.source = QStringLiteral("desktop");
    desktop.clock.start();
    app.trackQuit();
    // One from the mirror take and one from the desktop take; the mirror take's clock is already
    // invalid, so quitting does not report it again.
    QCOMPARE(countOf(analytics, QStringLiteral("recording_ended")), 2);
    QCOMPARE(lastPayload(analytics, QStringLiteral("recording_ended")).value(QLatin1String("reason")).toString(),
             QStringLiteral("quit"));
    QVERIFY(!desktop.clock.isValid());
    analytics->setEnabled(false);
    analytics->setEnabled(true);
    analytics->shutdown();
}

// The credential, the stored queue and the scripted answers must all be in place before init(),
// because restoring the sign-in starts the uploads on its own.
void ControllerAnalyticsTest::signedInSyncAndDeviceLink()
{
    QString error;
    QVERIFY2(m_keyring.startBus(&error), qPrintable(error));
    QVERIFY2(m_keyring.startKeyring(&error), qPrintable(error));
    m_fake.addAccount(QStringLiteral("ada@example.com"), QStringLiteral("analytical-engine-1843"));
    const QJsonObject issued = m_fake.command(QStringLiteral("tokens"), {{QStringLiteral("email"), QStringLiteral("ada@example.com")}});
    QCOMPARE(Auth::writeCredential(QStringLiteral("refresh_token"), issued.value(QLatin1String("refresh_token")).toString().toUtf8()),
             Auth::CredentialStatus::Ok);
    // Drops what earlier tests sent, so the request counts below start from zero.
    m_fake.command(QStringLiteral("clear_requests"));

    const QList<QJsonObject> records {
        {{QStringLiteral("session_id"), QStringLiteral("20260101_100000")}, {QStringLiteral("duration"), 12.5}, {QStringLiteral("device_id"), QStringLiteral("d1")}},
        {{QStringLiteral("session_id"), QStringLiteral("20260101_110000")}, {QStringLiteral("duration"), 3.0}, {QStringLiteral("device_id"), QStringLiteral("d1")}},
        {{QStringLiteral("session_id"), QStringLiteral("20260101_120000")}, {QStringLiteral("duration"), 7.25}, {QStringLiteral("device_id"), QStringLiteral("d1")}},
    };
    writePendingSyncs(records);
    // The second upload fails.
    m_fake.script({{QStringLiteral("path"), QStringLiteral("/api/v1/sessions/sync")}, {QStringLiteral("pass"), true}});
    // Scripted answers are used up one per request, in the order given: 20260101_100000 passes,
    // 20260101_110000 gets this 500, and 20260101_120000 finds no entry left and is answered
    // normally.
    m_fake.script({{QStringLiteral("path"), QStringLiteral("/api/v1/sessions/sync")}, {QStringLiteral("status"), 500},
                   {QStringLiteral("body"), QJsonObject {{QStringLiteral("detail"), QStringLiteral("busy")}}}});

    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.init();
    Auth::AuthManager *auth = app.authManager();
    // Signing in flushes the queue and links the device (sharing is on).
    QTRY_COMPARE_WITH_TIMEOUT(auth->state(), Auth::AuthState::SignedIn, 20000);
    // Three requests, so the failed second upload does not hold back the third.
    QTRY_COMPARE_WITH_TIMEOUT(m_fake.requestsTo(QStringLiteral("/api/v1/sessions/sync")).size(), 3, 20000);
    // Waited for separately: the service has seen a request before the controller has handled its
    // answer and rewritten the queue.
    QTRY_COMPARE_WITH_TIMEOUT(pendingSyncs().size(), 1, 20000);
    QCOMPARE(pendingSyncs().at(0), records.at(1));
    const QJsonArray syncs = m_fake.requestsTo(QStringLiteral("/api/v1/sessions/sync"));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(bodyOf(syncs.at(i)), records.at(i));
    QTRY_COMPARE_WITH_TIMEOUT(m_fake.requestsTo(QStringLiteral("/api/v1/analytics/link-device")).size(), 1, 20000);
    QCOMPARE(bodyOf(m_fake.requestsTo(QStringLiteral("/api/v1/analytics/link-device")).at(0)),
             (QJsonObject {{QStringLiteral("device_id"), app.analytics()->deviceId()}, {QStringLiteral("platform"), QStringLiteral("linux")}}));
    // The user context follows the account.
    QCOMPARE(lastPayload(app.analytics(), QStringLiteral("app_launched")).contains(QLatin1String("signed_in")), true);
    // The launch event may have been queued before the sign-in finished, so only its key is
    // checked. A new event has to carry the value true.
    app.analytics()->track(QStringLiteral("probe"));
    QCOMPARE(lastPayload(app.analytics(), QStringLiteral("probe")).value(QLatin1String("signed_in")), QJsonValue(true));

    // All succeed: the queue is rewritten empty.
    app.flushSessionSyncQueue();
    // Three earlier uploads plus the one that had failed; those that succeeded are not sent again.
    QTRY_COMPARE_WITH_TIMEOUT(m_fake.requestsTo(QStringLiteral("/api/v1/sessions/sync")).size(), 4, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(pendingSyncs().isEmpty(), 20000);
    QCOMPARE(QSettings().value(QStringLiteral("pendingSessionSyncs/size")).toInt(), 0);

    // A finished take's own sync job.
    app.syncSessionMetadata({{QStringLiteral("session_id"), QStringLiteral("20260102_080000")}});
    QTRY_COMPARE_WITH_TIMEOUT(m_fake.requestsTo(QStringLiteral("/api/v1/sessions/sync")).size(), 5, 20000);

    // Sharing off: no device link.
    app.analytics()->setEnabled(false);
    // That no second link request goes out is checked at the end, after the wait.
    app.linkAnalyticsDeviceToAccount();
    app.analytics()->setEnabled(true);
    // Signed out: the queue is left alone.
    auth->logout();
    QCOMPARE(auth->state(), Auth::AuthState::SignedOut);
    writePendingSyncs(records);
    app.flushSessionSyncQueue();
    // A fixed wait, because something that must not happen cannot be polled for: a QTRY check on
    // the unchanged count would pass at once.
    QTest::qWait(500);
    QCOMPARE(pendingSyncs(), records);
    // Still the four queue uploads and the single take, although three records are waiting again.
    QCOMPARE(m_fake.requestsTo(QStringLiteral("/api/v1/sessions/sync")).size(), 5);
    QCOMPARE(m_fake.requestsTo(QStringLiteral("/api/v1/analytics/link-device")).size(), 1);
    app.shutdown();
    // Only after the controller has shut down, since its sign-in uses the keyring.
    m_keyring.stop();
}

VELMARINTH_NETNS_TEST_MAIN(ControllerAnalyticsTest)
#include "tst_controller_analytics.moc"
