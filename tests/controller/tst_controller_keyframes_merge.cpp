// The merge of a smart-capture post-process's generated snapshots into the
// take's session.json: what the file holds afterwards (read back with
// Python's json), which files are left alone, and who is refreshed.

#include "analytics/AnalyticsManager.h"
#include "app/controller/VelmarinthApp.h"
#include "foundation/SettingsStore.h"
#include "recording/archive/SessionArchive.h"
#include "recording/archive/SessionRecap.h"
#include "tests/controller/LibraryViewDoubles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QPromise>
#include <QTemporaryDir>
#include <QTest>

using namespace velmarinth;
using namespace velmarinth::testing;

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Two click snapshots as the click-snapshot job reports them.
QJsonArray generatedKeyframes()
{
    return QJsonArray {
        QJsonObject {{"frame_path", "keyframes/kf_001.png"}, {"timestamp", 1.25}, {"source", "click"}},
        QJsonObject {{"frame_path", "keyframes/kf_002.png"}, {"timestamp", 7.5}, {"source", "click"}},
    };
}

// A finished watcher that reports `result`, as the post-process job's does.
QFutureWatcher<QJsonArray> *finishedWatcher(const QJsonArray &result)
{
    QPromise<QJsonArray> promise;
    promise.start();
    promise.addResult(result);
    promise.finish();
    auto *watcher = new QFutureWatcher<QJsonArray>;
    watcher->setFuture(promise.future());
    return watcher;
}

struct Fixture {
    QTemporaryDir dir;
    QString root;
    QString take;
    std::unique_ptr<VelmarinthApp> app;
    LibraryDoubles doubles;
    recording::SessionRecap recap;

    Fixture()
    {
        root = dir.path() + "/sessions";
        take = root + "/20260310_091500";
        QDir().mkpath(take);
        SettingsStore::instance().save({{QStringLiteral("sessions_folder"), root}});
        app = std::make_unique<VelmarinthApp>();
        doubles.viewer.openRecap = &recap;
        app->setLibraryViews(doubles.views());
        app->analytics()->setEnabled(true);
    }
    QString sessionJson() const { return take + "/session.json"; }
    int events(const QString &name, QJsonObject *payload = nullptr) const
    {
        int n = 0;
        for (const analytics::AnalyticsEvent &event : app->analytics()->queuedEvents()) {
            if (event.eventName == name) {
                ++n;
                if (payload)
                    *payload = event.payload;
            }
        }
        return n;
    }
};

// session.json parsed by Python, so the written bytes are checked by a
// reader that is not ours.
QJsonObject pythonRead(const QString &path)
{
    QByteArray output;
    const int code = test::runProcess(
        test::TestEnv::python(), {"-c", "import json,sys; d=json.load(open(sys.argv[1])); print(json.dumps(d))", path},
        &output);
    if (code != 0)
        return {};
    return QJsonDocument::fromJson(output).object();
}

} // namespace

class TestControllerKeyframesMerge : public QObject {
    Q_OBJECT

private slots:
    // The array replaces "keyframes"; every other key of the take stays;
    // the file is compact JSON; the event and the log line name the count;
    // the library is refreshed.
    void mergeReplacesKeyframesAndKeepsTheRest()
    {
        Fixture f;
        const QJsonObject before {{"session_id", "20260310_091500"},
                                  {"duration", 42.5},
                                  {"keyframes", QJsonArray {QJsonObject {{"frame_path", "old.png"}}}},
                                  {"keyframe_count", 1},
                                  {"screenshots", QJsonArray {QJsonObject {{"path", "/x/pin.jpg"}}}}};
        writeBytes(f.sessionJson(), QJsonDocument(before).toJson());
        test::LogCapture log;

        QPointer<QFutureWatcher<QJsonArray>> watcher = finishedWatcher(generatedKeyframes());
        f.app->onSmartCaptureKeyframesReady(watcher, f.take);

        const QJsonObject after = pythonRead(f.sessionJson());
        QCOMPARE(after.value("keyframes").toArray(), generatedKeyframes());
        for (const char *key : {"session_id", "duration", "keyframe_count", "screenshots"})
            QCOMPARE(after.value(key), before.value(key));
        QVERIFY(!readAll(f.sessionJson()).contains('\n'));
        QCOMPARE(log.count("Smart capture: merged 2 snapshots · " + f.sessionJson()), 1);
        QJsonObject payload;
        QCOMPARE(f.events("snapshots_generated", &payload), 1);
        QCOMPARE(payload.value("count").toInt(), 2);
        QCOMPARE(payload.value("source").toString(), QString("smart_capture"));
        // The lists are rescanned off the GUI thread and reloaded after.
        QTRY_VERIFY(!f.doubles.log.starting("drawer.loadSessions").isEmpty());
        // The watcher is released (later, by the event loop).
        QTRY_VERIFY(watcher.isNull());
        QVERIFY(QDir(f.take).entryList({"*.tmp", ".*session*"}, QDir::Files | QDir::Hidden).isEmpty());
    }

    // What is left alone: an empty result, and a session.json that is there
    // but cannot be read (kept byte for byte, with a warning, nothing
    // refreshed). A missing session.json gets one holding the snapshots.
    void filesLeftAloneOrCreated_data()
    {
        QTest::addColumn<QByteArray>("existing"); // "-" means no file
        QTest::addColumn<bool>("emptyResult");
        QTest::addColumn<bool>("merged");
        QTest::newRow("empty result") << QByteArray("{\"session_id\":\"a\",\"keyframes\":[]}") << true << false;
        QTest::newRow("malformed json") << QByteArray("{\"session_id\": \"a\", \"dur") << false << false;
        QTest::newRow("array, not an object") << QByteArray("[1,2,3]") << false << false;
        QTest::newRow("missing file") << QByteArray("-") << false << true;
    }
    void filesLeftAloneOrCreated()
    {
        QFETCH(QByteArray, existing);
        QFETCH(bool, emptyResult);
        QFETCH(bool, merged);
        Fixture f;
        if (existing != "-")
            writeBytes(f.sessionJson(), existing);
        test::LogCapture log;

        f.app->onSmartCaptureKeyframesReady(finishedWatcher(emptyResult ? QJsonArray() : generatedKeyframes()),
                                            f.take);

        if (merged) {
            QCOMPARE(pythonRead(f.sessionJson()), (QJsonObject {{"keyframes", generatedKeyframes()}}));
            QCOMPARE(f.events("snapshots_generated"), 1);
            return;
        }
        QCOMPARE(readAll(f.sessionJson()), existing);
        QCOMPARE(f.events("snapshots_generated"), 0);
        QTRY_VERIFY(!f.app->sessionArchive()->isScanning());
        QVERIFY(f.doubles.log.starting("drawer.loadSessions").isEmpty());
        QCOMPARE(log.count("Smart capture: snapshots not merged"), emptyResult ? 0 : 1);
    }

    // An editor showing the take (its folder written another way) reloads
    // its recap and snapshots and the rail is rebuilt; an editor showing
    // another take is not touched.
    void editorShowingTheTakeIsReloaded_data()
    {
        QTest::addColumn<bool>("sameTake");
        QTest::newRow("same take") << true;
        QTest::newRow("other take") << false;
    }
    void editorShowingTheTakeIsReloaded()
    {
        QFETCH(bool, sameTake);
        Fixture f;
        writeBytes(f.sessionJson(), "{\"session_id\":\"a\"}");
        f.doubles.viewer.openDir = sameTake ? f.take + "/../20260310_091500/" : f.root + "/20260311_080000";

        f.app->onSmartCaptureKeyframesReady(finishedWatcher(generatedKeyframes()), f.take);

        const QStringList expected {"viewer.reloadRecap", "viewer.reloadSnapshots"};
        QStringList reloads = f.doubles.log.starting("viewer.reload");
        QCOMPARE(reloads, sameTake ? expected : QStringList());
        QCOMPARE(f.doubles.log.starting("rail.setSnapshots").isEmpty(), !sameTake);
    }

    // A watcher whose job reported nothing (cancelled) is released and
    // changes nothing.
    void watcherWithoutResult()
    {
        Fixture f;
        writeBytes(f.sessionJson(), "{\"session_id\":\"a\"}");
        QPromise<QJsonArray> promise;
        promise.start();
        promise.finish();
        QPointer<QFutureWatcher<QJsonArray>> watcher = new QFutureWatcher<QJsonArray>;
        watcher->setFuture(promise.future());
        f.app->onSmartCaptureKeyframesReady(watcher, f.take);
        QCOMPARE(readAll(f.sessionJson()), QByteArray("{\"session_id\":\"a\"}"));
        QTRY_VERIFY(watcher.isNull());
    }
};

VELMARINTH_TEST_MAIN(TestControllerKeyframesMerge)
#include "tst_controller_keyframes_merge.moc"
