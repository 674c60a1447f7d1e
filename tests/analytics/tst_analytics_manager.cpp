// Usage analytics against the fake web service on loopback.

#include "analytics/AnalyticsManager.h"
#include "foundation/SettingsStore.h"
#include "tests/support/FakeService.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace velmarinth;
using analytics::AnalyticsManager;

// Drives AnalyticsManager through its queue, its flushes, its pending file and the sharing switch.
// The fake service is shared by the whole run, while each test or data row gets its own data
// directory. The sharing setting and the device id live outside that directory and outlast a
// manager, so tests that switch sharing off have to switch it back on.
class TestAnalyticsManager : public QObject {
    Q_OBJECT

private:
    test::FakeService m_fake;
    // Held by pointer so that init can replace it; assigning a new directory deletes the previous
    // one with any pending file left in it.
    std::unique_ptr<QTemporaryDir> m_data;

    AnalyticsManager::Options options(int transferTimeoutMs = 15000) const
    {
        AnalyticsManager::Options o;
        o.dataDir = m_data->path();
        o.transferTimeoutMs = transferTimeoutMs;
        return o;
    }

    // Points the manager at the fake before anything can be sent, but does not start it. Tests
    // call start() themselves, because the launch event and the loading of the pending file depend
    // on it.
    std::unique_ptr<AnalyticsManager> makeManager(const AnalyticsManager::Options &o)
    {
        auto manager = std::make_unique<AnalyticsManager>(o);
        manager->setBaseUrl(m_fake.baseUrl());
        return manager;
    }

    // Holds what arrived since the last clear_requests, which is why init and some tests clear the
    // log before counting.
    QJsonArray batches() { return m_fake.requestsTo(QStringLiteral("/api/v1/analytics/events")); }

    // The fake records a request's body as text inside its own JSON, so it has to be parsed a
    // second time. Text that is no JSON object gives an empty object, and the comparisons on it
    // then fail.
    static QJsonObject bodyOf(const QJsonValue &request)
    {
        return QJsonDocument::fromJson(request.toObject().value(QLatin1String("body")).toString().toUtf8()).object();
    }

    static QStringList names(const QList<analytics::AnalyticsEvent> &events)
    {
        QStringList out;
        for (const auto &e : events)
            out << e.eventName;
        return out;
    }

    // Shutdown of a manager that still holds events would wait for the fake.
    static void discard(std::unique_ptr<AnalyticsManager> &manager)
    {
        // Has to come before the reset, since the destructor of an enabled manager would try to
        // deliver its queue.
        manager->setEnabled(false);
        manager.reset();
        // setEnabled(false) also wrote the shared setting. Without this line a second manager in
        // the same test would come up switched off.
        SettingsStore::instance().setAnalyticsEnabled(true);
    }

    // Replaces the pending file with the given events in the format the manager reads. A failed
    // QVERIFY leaves only this helper, though the test is still marked as failed.
    void writePending(const QJsonArray &events)
    {
        QFile file(m_data->path() + QStringLiteral("/analytics_pending.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject {{QStringLiteral("version"), 1}, {QStringLiteral("events"), events}})
                       .toJson(QJsonDocument::Compact));
    }

    QString pendingPath() const { return m_data->path() + QStringLiteral("/analytics_pending.json"); }

private slots:
    // If this fails, Qt Test runs none of the test functions.
    void initTestCase() { QVERIFY(m_fake.start()); }

    // Runs before each test function and each data row, so no row sees the files, requests or
    // scripted answers of the one before.
    void init()
    {
        m_data = std::make_unique<QTemporaryDir>();
        QVERIFY(m_data->isValid());
        SettingsStore::instance().setAnalyticsEnabled(true);
        m_fake.command(QStringLiteral("clear_requests"));
        m_fake.command(QStringLiteral("clear_script"));
    }

    void launchBatchHasTheServiceShape()
    {
        auto manager = makeManager(options());
        manager->setUserContext(QStringLiteral("free"), QJsonValue(QStringLiteral("unknown")));
        manager->start();
        // start() has done two things by now: armed the timer and queued the launch event.
        QVERIFY(manager->isFlushTimerActive());
        QCOMPARE(names(manager->queuedEvents()), QStringList {QStringLiteral("app_launched")});

        // The spy has to exist before the flush, or an early signal would be missed.
        QSignalSpy done(manager.get(), &AnalyticsManager::flushCompleted);
        // Called directly so that the test need not wait for the flush interval.
        manager->onFlushTimer();
        QVERIFY(done.wait(20000));
        // The signal carries the number of events that left the queue.
        QCOMPARE(done.at(0).at(0).toInt(), 1);
        QVERIFY(manager->queuedEvents().isEmpty());

        const QJsonArray sent = batches();
        QCOMPARE(sent.size(), 1);
        const QJsonObject headers = sent.at(0).toObject().value(QLatin1String("headers")).toObject();
        QCOMPARE(headers.value(QLatin1String("content-type")).toString(), QStringLiteral("application/json"));
        // Anonymous: no account credential goes with usage data.
        QVERIFY(!headers.contains(QLatin1String("authorization")));

        const QJsonObject batch = bodyOf(sent.at(0));
        // keys() returns all keys in sorted order, so this comparison also fails on an additional
        // field, not just on a missing one.
        QCOMPARE(batch.keys(), (QStringList {QStringLiteral("device_id"), QStringLiteral("events")}));
        QCOMPARE(batch.value(QLatin1String("device_id")).toString(), manager->deviceId());
        const QJsonObject event = batch.value(QLatin1String("events")).toArray().at(0).toObject();
        QCOMPARE(event.keys(), (QStringList {QStringLiteral("app_version"), QStringLiteral("client_timestamp"),
                                             QStringLiteral("event_name"), QStringLiteral("os_version"),
                                             QStringLiteral("payload"), QStringLiteral("platform")}));
        QCOMPARE(event.value(QLatin1String("event_name")).toString(), QStringLiteral("app_launched"));
        QCOMPARE(event.value(QLatin1String("platform")).toString(), QStringLiteral("linux"));
        // A literal, so a change of the application's version fails here until the text is
        // updated.
        QCOMPARE(event.value(QLatin1String("app_version")).toString(), QStringLiteral("1.0.35"));
        const QString stamp = event.value(QLatin1String("client_timestamp")).toString();
        // On the wire the time is UTC in whole seconds; the pending file keeps milliseconds, as
        // the shutdown test checks.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")).match(stamp).hasMatch(),
                 qPrintable(stamp));
        const QJsonObject payload = event.value(QLatin1String("payload")).toObject();
        QCOMPARE(payload.value(QLatin1String("platform")).toString(), QStringLiteral("linux"));
        QCOMPARE(payload.value(QLatin1String("tier")).toString(), QStringLiteral("free"));
        QCOMPARE(payload.value(QLatin1String("signed_in")).toString(), QStringLiteral("unknown"));
        discard(manager);
    }

    void callerContextIsKeptAndDeviceIdIsStable()
    {
        auto manager = makeManager(options());
        manager->setUserContext(QStringLiteral("pro"), QJsonValue(true));
        // Each event overrides a different half of the user context: the first brings its own tier
        // and the second its own signed_in. The key left out is filled in from the context.
        manager->track(QStringLiteral("a"), {{QStringLiteral("tier"), QStringLiteral("mine")}});
        manager->track(QStringLiteral("b"), {{QStringLiteral("signed_in"), false}});
        const auto events = manager->queuedEvents();
        QCOMPARE(events.at(0).payload.value(QLatin1String("tier")).toString(), QStringLiteral("mine"));
        QCOMPARE(events.at(0).payload.value(QLatin1String("signed_in")).toBool(), true);
        QCOMPARE(events.at(1).payload.value(QLatin1String("tier")).toString(), QStringLiteral("pro"));
        QCOMPARE(events.at(1).payload.value(QLatin1String("signed_in")).toBool(), false);

        const QString id = manager->deviceId();
        // Lower-case UUID text without the braces that QUuid adds by default.
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                     .match(id)
                     .hasMatch(),
                 qPrintable(id));
        discard(manager);
        // A new manager has to find the same id in the settings, even though the first one was
        // switched off before it went away.
        auto again = makeManager(options());
        QCOMPARE(again->deviceId(), id);
        discard(again);
    }

    void queueBoundShrinksTheOutstandingBatch()
    {
        // The batch stays outstanding while the queue overflows.
        m_fake.script({{QStringLiteral("method"), QStringLiteral("POST")},
                       {QStringLiteral("path"), QStringLiteral("/api/v1/analytics/events")},
                       {QStringLiteral("pass"), true},
                       {QStringLiteral("delay_ms"), 1500}});
        auto manager = makeManager(options());
        // Fills the queue exactly to its bound, e0 to e449, without dropping anything yet.
        for (int i = 0; i < AnalyticsManager::kMaxQueued; ++i)
            manager->track(QStringLiteral("e%1").arg(i));
        QSignalSpy done(manager.get(), &AnalyticsManager::flushCompleted);
        manager->onFlushTimer();
        // The scripted delay of 1500 ms keeps the answer away while the next events are tracked.
        QVERIFY(manager->isBatchInFlight());
        // The 451st drops the oldest (which the batch carried); two more
        // arrive while the batch is out.
        manager->track(QStringLiteral("late1"));
        manager->track(QStringLiteral("late2"));
        QCOMPARE(manager->queuedEvents().size(), AnalyticsManager::kMaxQueued);
        // The two late events pushed out e0 and e1, so the queue now runs from e2 to e449,
        // followed by late1 and late2.
        QCOMPARE(manager->queuedEvents().first().eventName, QStringLiteral("e2"));

        QVERIFY(done.wait(20000));
        // 450 were sent, two of them were dropped meanwhile: 448 removed.
        QCOMPARE(done.at(0).at(0).toInt(), AnalyticsManager::kMaxQueued - 2);
        // Had the manager removed the 450 events it sent, counted from the front, the two late
        // ones would have gone unsent.
        QCOMPARE(names(manager->queuedEvents()), (QStringList {QStringLiteral("late1"), QStringLiteral("late2")}));
        // The request itself was complete when it left; dropping events afterwards changes only
        // how many are removed on success.
        QCOMPARE(bodyOf(batches().at(0)).value(QLatin1String("events")).toArray().size(), AnalyticsManager::kMaxQueued);
        discard(manager);
    }

    // Other than success, an answer either rejects the batch for good (400, 404) or leaves it
    // queued for another try (408, 429, 5xx, time-out). Keeping a rejected batch would send the
    // same refused events over and over.
    void answersDropOrKeepTheBatch_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QString>("error");
        QTest::newRow("201 sent") << 201 << 0 << false << QString();
        QTest::newRow("400 rejected") << 400 << 0 << false << QStringLiteral("Rejected (HTTP 400)");
        QTest::newRow("404 rejected") << 404 << 0 << false << QStringLiteral("Rejected (HTTP 404)");
        QTest::newRow("408 retried") << 408 << 0 << true << QStringLiteral("HTTP 408");
        QTest::newRow("429 retried") << 429 << 0 << true << QStringLiteral("HTTP 429");
        QTest::newRow("500 retried") << 500 << 0 << true << QStringLiteral("HTTP 500");
        QTest::newRow("503 retried") << 503 << 0 << true << QStringLiteral("HTTP 503");
        // The 200 comes after 4000 ms, far beyond the 500 ms transfer time-out, so it counts as a
        // failure. The error column stays empty because that text is not compared.
        QTest::newRow("time-out retried") << 200 << 4000 << true << QString();
    }

    void answersDropOrKeepTheBatch()
    {
        QFETCH(int, status);
        QFETCH(int, delayMs);
        QFETCH(bool, kept);
        QFETCH(QString, error);
        // The later flush of the kept rows succeeds without clearing the script, so the test
        // relies on this answer serving one request only.
        m_fake.script({{QStringLiteral("method"), QStringLiteral("POST")},
                       {QStringLiteral("path"), QStringLiteral("/api/v1/analytics/events")},
                       {QStringLiteral("status"), status},
                       {QStringLiteral("delay_ms"), delayMs}});
        // A short time-out keeps the time-out row quick; the default would wait for 15 s and let
        // the delayed 200 through.
        auto manager = makeManager(options(500));
        manager->track(QStringLiteral("one"));
        manager->track(QStringLiteral("two"));
        QSignalSpy done(manager.get(), &AnalyticsManager::flushCompleted);
        QSignalSpy failed(manager.get(), &AnalyticsManager::flushFailed);
        manager->onFlushTimer();
        // Waits for whichever signal comes, so that a wrong outcome fails in the checks below and
        // not as a plain time-out.
        QTRY_VERIFY_WITH_TIMEOUT(done.size() + failed.size() == 1, 20000);
        QCOMPARE(manager->queuedEvents().size(), kept ? 2 : 0);
        QVERIFY(!manager->isBatchInFlight());
        // The status alone does not decide: the time-out row also has a 2xx status but must end in
        // flushFailed.
        if (status / 100 == 2 && delayMs == 0) {
            QCOMPARE(done.size(), 1);
        } else {
            QCOMPARE(failed.size(), 1);
            if (!error.isEmpty())
                QCOMPARE(failed.at(0).at(0).toString(), error);
        }
        // What was kept goes out with the next flush.
        if (kept) {
            QSignalSpy again(manager.get(), &AnalyticsManager::flushCompleted);
            manager->onFlushTimer();
            QVERIFY(again.wait(20000));
            // Both events go out again, which shows that the failed flush neither lost nor doubled
            // them.
            QCOMPARE(again.at(0).at(0).toInt(), 2);
        }
        discard(manager);
    }

    void refusedConnectionKeepsTheBatch()
    {
        auto manager = std::make_unique<AnalyticsManager>(options());
        // Nothing accepts connections at this address, so the request fails before any HTTP status
        // exists. The message comes from the network layer, hence the check only that there is
        // one.
        manager->setBaseUrl(test::closedLoopbackUrl());
        manager->track(QStringLiteral("one"));
        QSignalSpy failed(manager.get(), &AnalyticsManager::flushFailed);
        manager->onFlushTimer();
        QVERIFY(failed.wait(20000));
        QVERIFY(!failed.at(0).at(0).toString().isEmpty());
        QCOMPARE(manager->queuedEvents().size(), 1);
        discard(manager);
    }

    void builtInEndpointWithoutBaseUrl()
    {
        AnalyticsManager manager(options());
        // Without a base URL the built-in backend applies. Nothing is tracked or flushed here, so
        // the test only compares addresses.
        QCOMPARE(manager.eventsUrl(), QString::fromLatin1(SettingsStore::kDefaultBackendUrl)
                                          + QStringLiteral("/api/v1/analytics/events"));
        manager.setBaseUrl(QStringLiteral("http://127.0.0.1:9"));
        QCOMPARE(manager.eventsUrl(), QStringLiteral("http://127.0.0.1:9/api/v1/analytics/events"));
        // The manager is on the stack and cannot go through discard(). It is switched off before
        // its destructor runs, and the shared setting is restored by hand.
        manager.setEnabled(false);
        SettingsStore::instance().setAnalyticsEnabled(true);
    }

    // Covers what survives loading: events from 7 days old up to 1 day ahead, the 7-day limit
    // itself included, with names of 1 to 100 characters.
    void pendingFileWindow_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("offsetSecs");
        QTest::addColumn<bool>("withFraction");
        QTest::addColumn<bool>("kept");
        QTest::newRow("7 d + 1 s old") << "old" << -(7 * 86400LL + 1) << true << false;
        QTest::newRow("exactly 7 d old") << "edge" << -(7 * 86400LL) << true << true;
        QTest::newRow("6 d old") << "six" << -(6 * 86400LL) << true << true;
        QTest::newRow("6 d old, no fraction") << "six" << -(6 * 86400LL) << false << true;
        QTest::newRow("1 d ahead") << "ahead" << 86400LL << true << true;
        QTest::newRow("2 d ahead") << "future" << 2 * 86400LL << true << false;
        // The name rows use events that are 60 s old, so only the length of the name can decide.
        QTest::newRow("100-character name") << QString(100, QLatin1Char('n')) << -60LL << true << true;
        QTest::newRow("101-character name") << QString(101, QLatin1Char('n')) << -60LL << true << false;
        QTest::newRow("empty name") << QString() << -60LL << true << false;
    }

    void pendingFileWindow()
    {
        QFETCH(QString, name);
        QFETCH(qint64, offsetSecs);
        QFETCH(bool, withFraction);
        QFETCH(bool, kept);
        // The 250 ms make the two text forms differ: without a fraction the stored time is 250 ms
        // earlier than stamp. The comparison at the end therefore uses whole seconds.
        const QDateTime now = QDateTime(QDate(2026, 3, 10), QTime(12, 0, 0, 250), Qt::UTC);
        const QDateTime stamp = now.addSecs(offsetSecs);
        // Leaves out os_version, so a stored event without that field must still load.
        writePending({QJsonObject {
            {QStringLiteral("event_name"), name},
            {QStringLiteral("payload"), QJsonObject {{QStringLiteral("k"), 1}}},
            {QStringLiteral("client_timestamp"), stamp.toString(withFraction ? Qt::ISODateWithMs : Qt::ISODate)},
            {QStringLiteral("app_version"), QStringLiteral("1.0.20")},
        }});
        AnalyticsManager::Options o = options();
        // Freezes the manager's time at the moment the offsets were computed from. With a running
        // clock, the event exactly 7 days old would already be too old when it is loaded.
        o.clock = [now] { return now; };
        auto manager = makeManager(o);
        manager->start();
        // The file is consumed at start.
        QVERIFY(!QFile::exists(pendingPath()));
        const auto events = manager->queuedEvents();
        // The launch event is there in either case. Loaded events stand before it, so the oldest
        // are sent first and are the first to go on overflow.
        QCOMPARE(events.size(), kept ? 2 : 1);
        QCOMPARE(events.last().eventName, QStringLiteral("app_launched"));
        if (kept) {
            QCOMPARE(events.first().eventName, name);
            // The stored version stays with the event; it is not replaced by that of the running
            // application.
            QCOMPARE(events.first().appVersion, QStringLiteral("1.0.20"));
            QCOMPARE(events.first().payload.value(QLatin1String("k")).toInt(), 1);
            QCOMPARE(events.first().clientTimestamp.toSecsSinceEpoch(), stamp.toSecsSinceEpoch());
        }
        discard(manager);
    }

    void unreadablePendingFileIsDropped()
    {
        QFile file(pendingPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{not json");
        // Closed before the manager starts, so that the buffered text is really on disk when it is
        // read.
        file.close();
        auto manager = makeManager(options());
        manager->start();
        // A file that cannot be parsed is removed as well, otherwise each start would stumble over
        // it again.
        QVERIFY(!QFile::exists(pendingPath()));
        QCOMPARE(names(manager->queuedEvents()), QStringList {QStringLiteral("app_launched")});
        discard(manager);
    }

    void shutdownKeepsWhatADelayedServiceDidNotTake()
    {
        // Slower than the 3 s budget: the batch is still out when time ends.
        m_fake.script({{QStringLiteral("method"), QStringLiteral("POST")},
                       {QStringLiteral("path"), QStringLiteral("/api/v1/analytics/events")},
                       {QStringLiteral("pass"), true},
                       {QStringLiteral("delay_ms"), 3500}});
        auto manager = makeManager(options());
        manager->start();
        manager->track(QStringLiteral("screenshot_taken"), {{QStringLiteral("n"), 2}});
        // Nothing was flushed by hand, so shutdown() itself sends the queue and waits for the
        // answer. The answer needs 3500 ms, so the events have to go to the file.
        manager->shutdown();
        QVERIFY(QFile::exists(pendingPath()));
        // The destructor runs after shutdown() and must leave the file as it is; the contents are
        // read only afterwards.
        manager.reset();

        QFile file(pendingPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject stored = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        QCOMPARE(stored.value(QLatin1String("version")).toInt(), 1);
        // The device id belongs to the batch and is added on sending, so the file does not hold
        // it.
        QVERIFY(!stored.contains(QLatin1String("device_id")));
        const QJsonArray events = stored.value(QLatin1String("events")).toArray();
        QCOMPARE(events.size(), 2);
        const QJsonObject second = events.at(1).toObject();
        // Stored events also lack the platform field that the sent ones carry.
        QCOMPARE(second.keys(), (QStringList {QStringLiteral("app_version"), QStringLiteral("client_timestamp"),
                                              QStringLiteral("event_name"), QStringLiteral("os_version"),
                                              QStringLiteral("payload")}));
        QCOMPARE(second.value(QLatin1String("event_name")).toString(), QStringLiteral("screenshot_taken"));
        // Three decimals and a Z: the file keeps the milliseconds that the wire format drops.
        QVERIFY(QRegularExpression(QStringLiteral("\\.\\d{3}Z$"))
                    .match(second.value(QLatin1String("client_timestamp")).toString())
                    .hasMatch());

        // The next run sends them first.
        m_fake.command(QStringLiteral("clear_script"));
        // The unanswered batch may already be in the log; without clearing it the count of one
        // below could include it.
        m_fake.command(QStringLiteral("clear_requests"));
        auto next = makeManager(options());
        next->start();
        // The two kept events come first, followed by the launch event of this run.
        QCOMPARE(names(next->queuedEvents()),
                 (QStringList {QStringLiteral("app_launched"), QStringLiteral("screenshot_taken"),
                               QStringLiteral("app_launched")}));
        // The fake now answers within the budget, so all three events are delivered and no file is
        // left behind.
        next->shutdown();
        QVERIFY(!QFile::exists(pendingPath()));
        QTRY_COMPARE_WITH_TIMEOUT(batches().size(), 1, 20000);
        QCOMPARE(bodyOf(batches().at(0)).value(QLatin1String("events")).toArray().size(), 3);
    }

    void shutdownWithEmptyQueueRemovesTheFile()
    {
        // This file exists but lists no events, so deleting it loses nothing. The next test covers
        // a file that does hold one.
        writePending({});
        auto manager = makeManager(options());
        manager->shutdown();
        QVERIFY(!QFile::exists(pendingPath()));
    }

    void aRunThatNeverStartedKeepsTheEarlierFile()
    {
        // A run that ends before start (no init) must neither delete nor
        // replace what an earlier run kept.
        const QString stamp = QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODateWithMs);
        // The event is a minute old, well inside the loading window, so its age cannot be why it
        // would disappear.
        writePending({QJsonObject {{QStringLiteral("event_name"), QStringLiteral("earlier")},
                                   {QStringLiteral("client_timestamp"), stamp}}});
        {
            // The inner scope destroys the manager without start() or an explicit shutdown(), so
            // only the destructor is at work.
            auto idle = makeManager(options());
            idle->setBaseUrl(test::closedLoopbackUrl());
        }
        QVERIFY(QFile::exists(pendingPath()));
        {
            // This manager holds an event of its own but never loaded the file. With no service
            // reachable, its destructor has to join both, the earlier event first.
            auto brief = makeManager(options());
            brief->setBaseUrl(test::closedLoopbackUrl());
            brief->track(QStringLiteral("later"));
        }
        QFile file(pendingPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonArray events = QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("events")).toArray();
        QCOMPARE(events.size(), 2);
        QCOMPARE(events.at(0).toObject().value(QLatin1String("event_name")).toString(), QStringLiteral("earlier"));
        QCOMPARE(events.at(1).toObject().value(QLatin1String("event_name")).toString(), QStringLiteral("later"));
    }

    // The analytics settings are removed first because earlier tests have stored a device id,
    // which would hide whether this manager creates one.
    void sharingOffCollectsAndKeepsNothing()
    {
        // A fresh installation whose user switched sharing off.
        QSettings(QStringLiteral("Velmarinth"), QCoreApplication::organizationDomain()).remove(QStringLiteral("analytics"));
        // Set before the manager is built, since its constructor already takes the setting into
        // account: isEnabled() is checked right after.
        SettingsStore::instance().setAnalyticsEnabled(false);
        // A valid recent event, so it can vanish only because sharing is off.
        writePending({QJsonObject {{QStringLiteral("event_name"), QStringLiteral("x")},
                                   {QStringLiteral("client_timestamp"),
                                    QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}}});
        auto manager = makeManager(options());
        QVERIFY(!manager->isEnabled());
        QVERIFY(manager->deviceId().isEmpty());
        manager->start();
        QVERIFY(!manager->isFlushTimerActive());
        manager->track(QStringLiteral("ignored"));
        QVERIFY(manager->queuedEvents().isEmpty());
        manager->shutdown();
        QVERIFY(!QFile::exists(pendingPath()));
        manager.reset();
        // Read after the manager is gone, so an id written by its destructor would be noticed too.
        QVERIFY(QSettings(QStringLiteral("Velmarinth"), QCoreApplication::organizationDomain())
                    .value(QStringLiteral("analytics/deviceId"))
                    .toString()
                    .isEmpty());
        QVERIFY(batches().isEmpty());
        SettingsStore::instance().setAnalyticsEnabled(true);
    }

    void switchingOffAndOnKeepsTheQueue()
    {
        auto manager = makeManager(options());
        manager->start();
        manager->track(QStringLiteral("before"));
        // start() consumed any earlier file, so a new one is placed here to show that switching
        // off deletes it at once.
        writePending({});
        manager->setEnabled(false);
        QVERIFY(!SettingsStore::instance().analyticsEnabled());
        QVERIFY(!manager->isFlushTimerActive());
        QVERIFY(!QFile::exists(pendingPath()));
        // Tracked while off and therefore discarded; it must not turn up when sharing is switched
        // on again.
        manager->track(QStringLiteral("while_off"));
        manager->setEnabled(true);
        QVERIFY(SettingsStore::instance().analyticsEnabled());
        QVERIFY(manager->isFlushTimerActive());
        // The events queued before the switch are still there, and the launch event is not queued
        // a second time.
        QCOMPARE(names(manager->queuedEvents()), (QStringList {QStringLiteral("app_launched"), QStringLiteral("before")}));
        QSignalSpy done(manager.get(), &AnalyticsManager::flushCompleted);
        manager->onFlushTimer();
        QVERIFY(done.wait(20000));
        // The flush empties the queue with sharing on, so the manager can be destroyed without
        // discard().
        QCOMPARE(done.at(0).at(0).toInt(), 2);
    }

    void flushTimerSendsOnItsOwn()
    {
        AnalyticsManager::Options o = options();
        // Short enough for the timer to fire during the test; this is the one test where
        // onFlushTimer() is not called by hand.
        o.flushIntervalMs = 200;
        auto manager = makeManager(o);
        manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(batches().size(), 1, 20000);
        // The fake logs the request before the manager has handled the answer, so the emptied
        // queue needs a wait of its own.
        QTRY_VERIFY_WITH_TIMEOUT(manager->queuedEvents().isEmpty(), 20000);
    }
};

VELMARINTH_TEST_MAIN_CORE(TestAnalyticsManager)
#include "tst_analytics_manager.moc"
