// The connection-attempt funnel, driven through the controller's slots with
// an injected clock and a shortened watchdog: each stage's time-out with its
// reason, a teardown in the middle of an attempt, success, a reconnect long
// after success and a quick one, and the stage rules at the edges.

#include "app/controller/VelmarinthApp.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QElapsedTimer>
#include <QImage>
#include <QSettings>

using namespace velmarinth;

namespace {

constexpr int kWatchdogMs = 40;

struct Funnel {
    VelmarinthApp app;
    qint64 now = 1000000;

    Funnel()
    {
        app.setClock([this] { return now; });
        VelmarinthApp::Timings t;
        t.attemptWatchdogMs = kWatchdogMs;
        app.setTimings(t);
    }
    // Runs the session's slots up to the stage.
    void reach(int stage)
    {
        if (stage >= 1)
            app.onClientConnecting(QStringLiteral("Test iPhone"));
        if (stage >= 2)
            app.onClientConnected(QStringLiteral("Test iPhone"));
        if (stage >= 3)
            app.onRecordStarted();
        if (stage >= 4)
            app.onVideoKeysReady(QByteArray(16, 'k'), QByteArray(16, 'v'));
        if (stage >= 5)
            app.onMirrorFrameReady(picture());
    }
    static media::MirrorFramePtr picture()
    {
        QImage image(64, 128, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        return media::MirrorFrame::fromImage(image);
    }
    // Lets the (real-time) watchdog fire if it is going to.
    static void pastTheWatchdog() { QTest::qWait(kWatchdogMs * 4); }
};

QStringList failures(const test::LogCapture &log)
{
    return log.matching(QStringLiteral("AirPlay attempt failed at stage"));
}

} // namespace

class AttemptFunnelTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The phone these tests connect is never offered Focus Mode: no modal
        // offer waits for a click in the middle of a test.
        QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    }
    void stallReportsStageAndReason_data();
    void stallReportsStageAndReason();
    void teardownMidAttempt_data();
    void teardownMidAttempt();
    void successReportsNothing();
    void reconnectLongAfterSuccessOpensANewAttempt();
    void quickReconnectSharesTheAttempt();
    void secondConnectingKeepsTheAttemptRunning();
    void recordOnlyMovesEarlyStages();
    void emptyFrameChangesNothing();
};

void AttemptFunnelTest::stallReportsStageAndReason_data()
{
    QTest::addColumn<int>("stage");
    QTest::addColumn<QString>("reason");
    QTest::newRow("never passes pairing") << 1 << QStringLiteral("pair_verify_failed");
    QTest::newRow("paired, no RECORD") << 2 << QStringLiteral("setup_rejected");
    QTest::newRow("RECORD, no video keys") << 3 << QStringLiteral("fairplay_failed");
    QTest::newRow("keys, no picture") << 4 << QStringLiteral("no_video_frames");
}

void AttemptFunnelTest::stallReportsStageAndReason()
{
    QFETCH(int, stage);
    QFETCH(QString, reason);
    test::LogCapture log;
    Funnel f;
    f.reach(stage);
    QCOMPARE(f.app.airPlayAttemptStage(), stage);
    QVERIFY(f.app.isAttemptWatchdogActive());

    // The sender goes quiet; the attempt clock reads 20 s when the watchdog fires.
    f.now += 20000;
    QTRY_COMPARE_WITH_TIMEOUT(failures(log).size(), 1, 2000);
    QCOMPARE(failures(log).first(), QStringLiteral("AirPlay attempt failed at stage %1 %2 after 20000 ms ( timeout )")
                                        .arg(stage)
                                        .arg(reason));
    QCOMPARE(f.app.airPlayAttemptStage(), 0);
    QVERIFY(!f.app.isAttemptWatchdogActive());

    // Reported once: neither a later teardown nor more time adds a report.
    f.app.onTeardown();
    Funnel::pastTheWatchdog();
    QCOMPARE(failures(log).size(), 1);
}

void AttemptFunnelTest::teardownMidAttempt_data()
{
    QTest::addColumn<int>("stage");
    QTest::addColumn<QString>("expected");
    QTest::newRow("at stage 2") << 2 << QStringLiteral("AirPlay attempt failed at stage 2 setup_rejected after 3000 ms ( teardown )");
    QTest::newRow("at stage 4") << 4 << QStringLiteral("AirPlay attempt failed at stage 4 no_video_frames after 3000 ms ( teardown )");
}

void AttemptFunnelTest::teardownMidAttempt()
{
    QFETCH(int, stage);
    QFETCH(QString, expected);
    test::LogCapture log;
    Funnel f;
    f.reach(stage);
    f.now += 3000;
    f.app.onTeardown();
    QCOMPARE(failures(log), QStringList {expected});
    QCOMPARE(f.app.airPlayAttemptStage(), 0);
    // The watchdog does not fire afterwards.
    Funnel::pastTheWatchdog();
    QCOMPARE(failures(log).size(), 1);
}

void AttemptFunnelTest::successReportsNothing()
{
    test::LogCapture log;
    Funnel f;
    f.reach(5);
    QCOMPARE(f.app.airPlayAttemptStage(), 5);
    QVERIFY(!f.app.isAttemptWatchdogActive());
    f.now += 25000;
    Funnel::pastTheWatchdog();
    f.app.onTeardown();
    QVERIFY(failures(log).isEmpty());
    QCOMPARE(f.app.airPlayAttemptStage(), 0);
}

void AttemptFunnelTest::reconnectLongAfterSuccessOpensANewAttempt()
{
    test::LogCapture log;
    Funnel f;
    f.reach(5);
    // The same sender connects again 11 s later (no teardown in between):
    // a fresh session, so a new attempt opens at once and moves to stage 2.
    f.now += 11000;
    f.app.onClientConnected(QStringLiteral("Test iPhone"));
    QCOMPARE(f.app.airPlayAttemptStage(), 2);
    QVERIFY(f.app.isAttemptWatchdogActive());
    f.now += 20000;
    QTRY_COMPARE_WITH_TIMEOUT(failures(log).size(), 1, 2000);
    QCOMPARE(failures(log).first(), QStringLiteral("AirPlay attempt failed at stage 2 setup_rejected after 20000 ms ( timeout )"));

    // And long after a teardown too: the next sender opens its own attempt.
    f.reach(5);
    f.app.onTeardown();
    f.now += 600000;
    f.reach(4);
    f.now += 1500;
    f.app.onTeardown();
    QCOMPARE(failures(log).size(), 2);
    QCOMPARE(failures(log).last(), QStringLiteral("AirPlay attempt failed at stage 4 no_video_frames after 1500 ms ( teardown )"));
}

void AttemptFunnelTest::quickReconnectSharesTheAttempt()
{
    test::LogCapture log;
    Funnel f;
    f.reach(5);
    f.now += 5000;
    f.app.onClientConnected(QStringLiteral("Test iPhone"));
    QCOMPARE(f.app.airPlayAttemptStage(), 5);
    QVERIFY(!f.app.isAttemptWatchdogActive());
    // 9.9 s after the counted connection is still the same session.
    f.now += 4900;
    f.app.onClientConnected(QStringLiteral("Test iPhone"));
    QCOMPARE(f.app.airPlayAttemptStage(), 5);
    Funnel::pastTheWatchdog();
    QVERIFY(failures(log).isEmpty());
}

void AttemptFunnelTest::secondConnectingKeepsTheAttemptRunning()
{
    test::LogCapture log;
    Funnel f;
    // The watchdog runs on real time, the attempt clock on the test's. The
    // second announcement comes halfway through the watchdog's time, so a
    // loaded machine's late timers cannot fire it first, and a restarted
    // watchdog would fire a whole watchdog time after it.
    constexpr int kWatchdog = 4000;
    VelmarinthApp::Timings t;
    t.attemptWatchdogMs = kWatchdog;
    f.app.setTimings(t);
    QElapsedTimer real;
    real.start();
    f.reach(1);
    QTest::qWait(kWatchdog / 2);
    QVERIFY(failures(log).isEmpty());
    // The same sender announces itself again: neither the watchdog nor the
    // attempt clock restarts.
    f.now += 7000;
    const qint64 againAt = real.elapsed();
    f.app.onClientConnecting(QStringLiteral("Test iPhone"));
    QCOMPARE(f.app.airPlayAttemptStage(), 1);
    f.now += 13000;
    QTRY_COMPARE_WITH_TIMEOUT(failures(log).size(), 1, 3 * kWatchdog);
    QVERIFY2(real.elapsed() < againAt + kWatchdog,
             qPrintable(QStringLiteral("fired %1 ms after the second announcement").arg(real.elapsed() - againAt)));
    QCOMPARE(failures(log).first(), QStringLiteral("AirPlay attempt failed at stage 1 pair_verify_failed after 20000 ms ( timeout )"));
}

void AttemptFunnelTest::recordOnlyMovesEarlyStages()
{
    Funnel f;
    // No attempt: RECORD changes nothing.
    f.app.onRecordStarted();
    QCOMPARE(f.app.airPlayAttemptStage(), 0);
    // From stage 1 it jumps to 3.
    f.reach(1);
    f.app.onRecordStarted();
    QCOMPARE(f.app.airPlayAttemptStage(), 3);
    // At 4 it stays.
    f.app.onVideoKeysReady(QByteArray(16, 'k'), QByteArray(16, 'v'));
    f.app.onRecordStarted();
    QCOMPARE(f.app.airPlayAttemptStage(), 4);
    // Keys of a wrong length still count as the keys step of the funnel.
    f.app.onTeardown();
    f.reach(1);
    f.app.onVideoKeysReady(QByteArray(32, 'k'), QByteArray(16, 'v'));
    QCOMPARE(f.app.airPlayAttemptStage(), 4);
}

void AttemptFunnelTest::emptyFrameChangesNothing()
{
    Funnel f;
    f.reach(4);
    f.app.onMirrorFrameReady(nullptr);
    f.app.onMirrorFrameReady(media::MirrorFrame::fromImage(QImage()));
    QCOMPARE(f.app.airPlayAttemptStage(), 4);
    QVERIFY(f.app.isAttemptWatchdogActive());
    QVERIFY(!f.app.latestMirrorFrame());
}

VELMARINTH_TEST_MAIN(AttemptFunnelTest)
#include "tst_attempt_funnel.moc"
