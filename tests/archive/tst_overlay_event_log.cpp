// The overlay event log: the JSON element of every event type, and the
// pause-free clock with its pause rules.

#include "recording/archive/OverlayEventLog.h"
#include "tests/archive/ArchiveTestSupport.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>
#include <QTest>

using namespace velmarinth;
using namespace velmarinth::recording;

// Checks OverlayEventLog from two independent sides. Event conversion is table-driven: hand-built
// events are paired with the exact compact JSON text they must give, so a stray key or a changed
// number format fails its row. The clock rules run on a ManualClock that moves only when told,
// which makes the expected times exact milliseconds. Each test that needs a log builds its own, so
// the slots share no state.
class OverlayEventLogTest : public QObject {
    Q_OBJECT
private slots:
    void elementPerType_data();
    void elementPerType();
    void pausesLeaveTheClock();
    void emptyLogGivesEmptyArray();
};

// QJsonObject keeps its keys sorted, so the expected texts list them alphabetically, not in the
// order the fields are set.
void OverlayEventLogTest::elementPerType_data()
{
    QTest::addColumn<OverlayEvent>("event");
    QTest::addColumn<QByteArray>("json");

    OverlayEvent pin;
    pin.type = OverlayEvent::Pin;
    pin.time = 1.5;
    pin.number = 3;
    pin.x = 0.25;
    pin.y = 0.75;
    pin.scale = 9; // not a pin's key
    QTest::newRow("pin") << pin << QByteArray(R"({"number":3,"time":1.5,"type":"pin","x":0.25,"y":0.75})");

    OverlayEvent zoom;
    zoom.type = OverlayEvent::Zoom;
    zoom.time = 2;
    zoom.x = 0.5;
    zoom.y = 0.5;
    zoom.scale = 2.5;
    QTest::newRow("zoom") << zoom << QByteArray(R"({"scale":2.5,"time":2,"type":"zoom","x":0.5,"y":0.5})");

    // The time is left unset, so this row also holds the default: 0 is written out, not dropped.
    OverlayEvent spot;
    spot.type = OverlayEvent::Spotlight;
    spot.x = 0.1;
    spot.y = 0.2;
    spot.radius = 0.3;
    QTest::newRow("spotlight") << spot << QByteArray(R"({"radius":0.3,"time":0,"type":"spotlight","x":0.1,"y":0.2})");

    // The width of 2.5 in the expected text is the default, as nothing sets it here.
    OverlayEvent ink;
    ink.type = OverlayEvent::Annotation;
    ink.time = 4;
    ink.points = {QPointF(0.1, 0.2), QPointF(0.3, 0.4), QPointF(0.5, 0.6)};
    ink.color = QStringLiteral("#7B6CF6");
    QTest::newRow("annotation") << ink
                                << QByteArray(R"({"color":"#7B6CF6","points":[[0.1,0.2],[0.3,0.4],[0.5,0.6]],)"
                                              R"("time":4,"type":"annotation","width":2.5})");

    OverlayEvent clear;
    clear.type = OverlayEvent::Clear;
    clear.time = 5;
    // Set only to show that a clear event leaves it out.
    clear.number = 4;
    QTest::newRow("clear") << clear << QByteArray(R"({"time":5,"type":"clear"})");

    OverlayEvent ai;
    ai.type = OverlayEvent::AiAction;
    ai.time = 6;
    ai.action = QStringLiteral("summarise");
    // Text that happens to be JSON stays a string: its quotes come out escaped, not as a nested
    // object.
    ai.data = QStringLiteral("{\"n\":1}");
    QTest::newRow("ai_action") << ai << QByteArray(R"({"action":"summarise","data":"{\"n\":1}","time":6,"type":"ai_action"})");
    ai.data.clear();
    QTest::newRow("ai_action without data") << ai << QByteArray(R"({"action":"summarise","time":6,"type":"ai_action"})");

    OverlayEvent other;
    other.type = OverlayEvent::Type(17);
    other.time = 7;
    other.x = 1;
    QTest::newRow("unknown") << other << QByteArray(R"({"time":7,"type":"unknown"})");
}

void OverlayEventLogTest::elementPerType()
{
    QFETCH(OverlayEvent, event);
    QFETCH(QByteArray, json);
    QCOMPARE(QJsonDocument(OverlayEventLog::eventToJson(event)).toJson(QJsonDocument::Compact), json);
}

void OverlayEventLogTest::pausesLeaveTheClock()
{
    test::ManualClock clock;
    clock.set(100000);
    OverlayEventLog log;
    log.setClock(clock.function());

    // Before start, pauses change nothing.
    log.setPaused(true);
    QVERIFY(!log.isPaused());
    QVERIFY(log.pauses().isEmpty());

    // Time counts from start, so this jump must not show in the values below.
    clock.set(200000);
    log.start();
    clock.advance(1000);
    log.setPaused(false); // a resume without a pause
    QVERIFY(log.pauses().isEmpty());
    log.setPaused(true);
    clock.advance(500);
    log.setPaused(true); // a second pause opens nothing new
    QCOMPARE(log.pauses().size(), 1);
    clock.advance(1500);
    // 3000 ms since start, less 2000 ms paused since 1000, gives 1000.
    QCOMPARE(log.takeTimeMs(), 1000); // the open pause counts up to now
    log.setPaused(false);
    clock.advance(250);
    // Intervals are in ms since start with pauses included; the repeated pause at 1500 did not
    // move the beginning.
    QCOMPARE(log.pauses(), (QList<PauseLedger::Interval> {{1000, 3000}}));
    // 3250 ms since start less the closed 2000 ms pause.
    QCOMPARE(log.takeTimeMs(), 1250);

    // start restarts the clock and forgets pauses.
    log.start();
    QVERIFY(log.pauses().isEmpty());
    QCOMPARE(log.takeTimeMs(), 0);

    log.finish();
    QVERIFY(!log.isActive());
    log.setPaused(true); // after finish: nothing
    QVERIFY(log.pauses().isEmpty());
}

// The array is empty before start, while active and after finish alike.
void OverlayEventLogTest::emptyLogGivesEmptyArray()
{
    OverlayEventLog log;
    QCOMPARE(log.toJson(), QJsonArray());
    log.start();
    QCOMPARE(log.toJson(), QJsonArray());
    log.finish();
    QCOMPARE(log.toJson(), QJsonArray());
}

VELMARINTH_TEST_MAIN_CORE(OverlayEventLogTest)
#include "tst_overlay_event_log.moc"
