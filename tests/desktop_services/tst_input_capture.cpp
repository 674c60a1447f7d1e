// Pointer input of a desktop take on a private Xvfb with openbox, driven by
// xdotool (whose XTEST events reach XInput2 as raw events of the master
// pointer, the first case shows), and clicks.json read back by ClickLog and
// by Python's json. The test runs on Qt's xcb platform, so its own widgets
// are real X windows for the own-window cases; the probe program records
// at another scale factor and on the offscreen platform.

#include "foundation/WorkerThread.h"
#include "recording/capture/InputCapture.h"
#include "recording/capture/WindowUtilities.h"
#include "recording/edit/ClickLog.h"
#include "tests/desktop_services/DesktopTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/XvfbServer.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QWidget>

#include <atomic>

// Each case starts an InputCapture here or in the probe, or writes a mirror take's taps directly,
// and then compares the events in memory or in clicks.json with the expected ones. Where exact
// times matter, the capture gets a clock that reads m_now, so an event's t is m_now minus its
// value at start, less pauses. Such a case sets m_now first, then runs xdotool, then waits for the
// raw-event counter before touching m_now again; otherwise a late event would get the next step's
// time. The metatype lets the mirror rows carry a MirrorTap as a data column.
Q_DECLARE_METATYPE(velmarinth::recording::MirrorTap)

using namespace velmarinth;
using namespace velmarinth::recording;
using test::ChildPrograms;

namespace {

// Receiver for readClickLog that keeps the events in file order, so the cases can index and
// compare them.
struct CollectedEvents : ClickLogReceiver {
    QList<ClickLogEvent> events;
    void beginEvents(qsizetype count) override
    {
        // Cleared first, so a receiver used twice holds only the latest reading.
        events.clear();
        events.reserve(count);
    }
    void event(const ClickLogEvent &e) override { events.append(e); }
};

// Text for QVERIFY2: the cases compare whole lists with ==, which alone would report only that
// they differ, not which event is wrong.
QString describe(const QList<InputEvent> &events)
{
    QStringList parts;
    for (const InputEvent &e : events)
        parts << QStringLiteral("{t=%1 type=%2 x=%3 y=%4}").arg(e.t).arg(e.type).arg(e.x).arg(e.y);
    return parts.join(QLatin1Char(' '));
}

// What Python's json module makes of a clicks.json: the key sets, the
// types, the values.
const char *const kPythonReader = R"(
import json, sys
with open(sys.argv[1], 'rb') as f:
    text = f.read()
doc = json.loads(text)
out = {
    'lines': text.count(b'\n') + 1,
    'keys': sorted(doc.keys()),
    'version': doc['version'],
    't0_basis': doc['t0_basis'],
    'geometry': doc['geometry'],
    'geometry_types': {k: type(v).__name__ for k, v in doc['geometry'].items()},
    'events': [[e['t'], e['type'], e['x'], e['y']] for e in doc['events']],
    'event_keys': sorted({k for e in doc['events'] for k in e}),
}
print(json.dumps(out))
)";

} // namespace

// m_desktop holds the window manager for the whole run, while m_programs holds what a single case
// starts and is emptied in cleanup(). The folder and the clock are renewed before each case, so no
// case sees the files or the time of the one before.
class InputCaptureTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void xdotoolEventsArriveRaw();
    void movesAreThinnedAndPressesKept();
    void onlyLeftAndRightPressesAreRecorded();
    void nothingOverOurOwnWindows();
    void pausedTimeIsLeftOut();
    void positionsAreInScreenPoints();
    void withoutXInputTheTakeGoesOnWithoutEvents_data();
    void withoutXInputTheTakeGoesOnWithoutEvents();
    void clicksJsonIsCompactAtomicAndReadable();
    void writingWhileRecording();
    void mirrorTakeClicks_data();
    void mirrorTakeClicks();

private:
    bool xdotool(const QStringList &args);
    // `count` is the value the capture's counter must reach, not a number of further events. The
    // counter also rises for events that are then thinned, paused or ignored, so this works where
    // nothing is recorded.
    bool waitRaw(const InputCapture &capture, qint64 count);
    // Moves the pointer to (x, y) with a raw motion: an absolute XTEST
    // move (which makes no raw event) next to it, then one pixel over.
    bool moveRaw(const InputCapture &capture, int x, int y);
    QJsonObject readWithPython(const QString &path);
    QString probe() const;
    QProcessEnvironment probeEnvironment() const;

    ChildPrograms m_desktop;
    ChildPrograms m_programs;
    std::unique_ptr<QTemporaryDir> m_dir;
    // Milliseconds. Atomic because the capture has threads of its own that may read the clock
    // while the test thread sets it.
    std::atomic<qint64> m_now{0};
    QString m_display;
};

void InputCaptureTest::initTestCase()
{
    m_display = QString::fromLocal8Bit(qgetenv("DISPLAY"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    m_desktop.setEnvironment(env);
    m_programs.setEnvironment(env);
    QVERIFY(test::startWindowManager(m_desktop, m_display));
}

void InputCaptureTest::cleanupTestCase()
{
    // The window manager goes last, so the programs that have windows on the display end while it
    // is still there.
    m_programs.stopAll();
    m_desktop.stopAll();
}

void InputCaptureTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Not zero, so that a clock reading and a take time cannot be mixed up unnoticed: with a take
    // started here, 1100 must come out as t = 100.
    m_now.store(1000);
}

void InputCaptureTest::cleanup()
{
    // Programs are stopped before the folder is deleted, since they may still have files open in
    // it.
    m_programs.stopAll();
    m_dir.reset();
}

bool InputCaptureTest::xdotool(const QStringList &args)
{
    return m_programs.run(QStringLiteral("xdotool"), args) == 0;
}

bool InputCaptureTest::waitRaw(const InputCapture &capture, qint64 count)
{
    return test::waitUntil([&] { return capture.counters().rawEvents >= count; });
}

bool InputCaptureTest::moveRaw(const InputCapture &capture, int x, int y)
{
    // Read before xdotool runs. Read afterwards, the count might already include the new event,
    // and the wait for one more would time out.
    const qint64 before = capture.counters().rawEvents;
    // Both moves go into one xdotool run. For (400, 300) the pointer jumps to (399, 300) and then
    // steps one pixel right, so exactly one raw event is expected, with the pointer at the
    // requested place.
    return xdotool({QStringLiteral("mousemove"), QString::number(x - 1), QString::number(y),
                    QStringLiteral("mousemove_relative"), QStringLiteral("1"), QStringLiteral("0")})
           && waitRaw(capture, before + 1);
}

QJsonObject InputCaptureTest::readWithPython(const QString &path)
{
    // If Python fails, for example because the file is not valid JSON, the result is an empty
    // object. The callers then fail on their value checks, as a missing "lines" reads as 0 and not
    // 1.
    QByteArray output;
    if (test::runProcess(test::TestEnv::python(), {QStringLiteral("-c"), QString::fromUtf8(kPythonReader), path},
                         &output)
        != 0)
        return {};
    return QJsonDocument::fromJson(output).object();
}

QString InputCaptureTest::probe() const
{
    return test::TestEnv::binaryDir() + QStringLiteral("/tests/desktop_services/desktop_probe");
}

// The probe is a peer program here. Under ThreadSanitizer it reports
// nothing: Qt's xcb platform starts a D-Bus thread in every GUI process
// whose event hand-over TSan cannot follow (Qt's own futex locks), which
// would end the probe at random; the capture's own threads are checked
// under TSan in this process.
QProcessEnvironment InputCaptureTest::probeEnvironment() const
{
    QProcessEnvironment env = m_programs.environment();
    // Appended, so the options already set stay in the string. Without the variable the
    // environment is passed on unchanged.
    if (env.contains(QStringLiteral("TSAN_OPTIONS")))
        env.insert(QStringLiteral("TSAN_OPTIONS"), env.value(QStringLiteral("TSAN_OPTIONS")) + QStringLiteral(" report_bugs=0"));
    return env;
}

void InputCaptureTest::xdotoolEventsArriveRaw()
{
    InputCapture capture;
    // The arguments are the origin in points (x, y), the pixels per point and the video's width
    // and height, as they later appear under "geometry" in clicks.json.
    capture.start(0, 0, 1, 1920, 1080);
    QVERIFY(capture.isRunning());
    // One raw event per XTEST action: the master pointer's only (the
    // physical device's copy is not selected).
    QVERIFY(xdotool({QStringLiteral("mousemove_relative"), QStringLiteral("5"), QStringLiteral("5")}));
    QVERIFY(waitRaw(capture, 1));
    QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
    QVERIFY(waitRaw(capture, 2));
    // waitRaw returns as soon as the count is reached. The pause gives a surplus event, such as
    // the button release or a second copy, time to arrive before the exact comparison below.
    QTest::qWait(200);
    QCOMPARE(capture.counters().rawEvents, 2);
    // One query for each recorded event: the raw event itself does not supply the position, the
    // server is asked for it.
    QCOMPARE(capture.counters().pointerQueries, 2);
    const QList<InputEvent> events = capture.events();
    QCOMPARE(events.size(), 2);
    QCOMPARE(events[0].type, 0);
    QCOMPARE(events[1].type, 1);
    QCOMPARE(capture.clickCount(), 1);
}

void InputCaptureTest::movesAreThinnedAndPressesKept()
{
    // The clock is injected because the gaps tested here are a few milliseconds wide, far less
    // than the time an xdotool run may take.
    InputCapture capture([this] { return m_now.load(); });
    capture.start(0, 0, 1, 1920, 1080); // the take clock starts at 1000
    QVERIFY(capture.isRunning());
    QVERIFY(moveRaw(capture, 400, 300)); // t = 0: the first event is always kept
    struct Step {
        qint64 now;
        const char *action;
    };
    const Step steps[] = {
        {1100, "move"},  // kept (100 ms after)
        {1120, "move"},  // dropped: 20 ms after the last event
        {1125, "press"}, // kept: presses are never thinned
        {1140, "move"},  // dropped: 15 ms after the press, which restarts the window
        {1160, "move"},  // kept: 35 ms after the press
    };
    int x = 400;
    for (const Step &step : steps) {
        // The clock is set before the action and stands still until the raw event has been
        // counted, so each event is stamped with its own step's time however slow the machine is.
        m_now.store(step.now);
        const qint64 before = capture.counters().rawEvents;
        if (qstrcmp(step.action, "move") == 0)
            QVERIFY(xdotool({QStringLiteral("mousemove_relative"), QStringLiteral("3"), QStringLiteral("0")}));
        else
            QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
        x += qstrcmp(step.action, "move") == 0 ? 3 : 0;
        QVERIFY(waitRaw(capture, before + 1));
    }
    const QList<InputEvent> events = capture.events();
    // Dropped moves still shift the pointer by 3 pixels. The moves reach 403 (kept), 406
    // (dropped), 409 (dropped) and 412 (kept), and the press in between happens at 406. So the
    // last event reads 412 and not 406: a kept move carries the pointer's real position, not a sum
    // of kept steps.
    const QList<InputEvent> expected = {{0, 0, 400, 300}, {100, 0, 403, 300}, {125, 1, 406, 300}, {160, 0, 412, 300}};
    QVERIFY2(events == expected, qPrintable(describe(events)));
    // Dropped moves cost no round trip to the server.
    QCOMPARE(capture.counters().pointerQueries, 4);
}

void InputCaptureTest::onlyLeftAndRightPressesAreRecorded()
{
    InputCapture capture([this] { return m_now.load(); });
    capture.start(0, 0, 1, 1920, 1080);
    QVERIFY(capture.isRunning());
    // An absolute move makes no raw event, so the count below starts at zero and rises by one for
    // each click.
    QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("640"), QStringLiteral("480")}));
    // Each click is a press and a release; the wheel is buttons 4 to 7, the
    // side buttons 8 and 9.
    qint64 raw = 0;
    // Button n is clicked at clock 1000 + 100 n, so its take time is 100 n. Button 1 becomes type
    // 1 at 100 and button 3 becomes type 2 at 300, while the middle button in between leaves
    // nothing although its raw event is counted.
    for (int button : {1, 2, 3, 4, 5, 6, 7, 8, 9}) {
        m_now.fetch_add(100);
        QVERIFY(xdotool({QStringLiteral("click"), QString::number(button)}));
        QVERIFY(waitRaw(capture, ++raw));
    }
    // Time for stray release events to come in, which would push the count above 9.
    QTest::qWait(200);
    QCOMPARE(capture.counters().rawEvents, 9); // presses only: releases are never selected
    const QList<InputEvent> events = capture.events();
    const QList<InputEvent> expected = {{100, 1, 640, 480}, {300, 2, 640, 480}};
    QVERIFY2(events == expected, qPrintable(describe(events)));
    QCOMPARE(capture.clickCount(), 2);
}

// The raw counter proves that the events reached the capture, so an empty event list means they
// were left out on purpose and not that they never came.
void InputCaptureTest::nothingOverOurOwnWindows()
{
    QWidget own;
    own.setWindowTitle(QStringLiteral("Velmarinth toolbar"));
    own.setGeometry(100, 100, 400, 300);
    own.show();
    QVERIFY(QTest::qWaitForWindowExposed(&own));
    QVERIFY(m_programs.start(QStringLiteral("xterm"), {QStringLiteral("-T"), QStringLiteral("Other program"),
                                                       QStringLiteral("-geometry"), QStringLiteral("40x10+900+500")}));

    InputCapture capture([this] { return m_now.load(); });
    capture.start(0, 0, 1, 1920, 1080);
    QVERIFY(capture.isRunning());
    QRect frame;
    // Waits until the window manager has put the widget into a frame of its own. Before that the
    // frame and the client are the same window, and there would be no title bar to click on.
    QVERIFY(test::waitUntil([&] {
        for (const platform::x11::OwnWindow &w : ownWindowSet().windows()) {
            if (w.client == own.winId() && w.frame != w.client)
                frame = w.frameBounds;
        }
        return !frame.isEmpty();
    }));
    // Over the client area and over the title bar openbox drew for it.
    const QPoint inside = own.geometry().center();
    // Three pixels below the frame's top edge, which lies in the title bar.
    const QPoint titleBar(frame.center().x(), frame.top() + 3);
    // geometry() excludes the frame, so this makes sure the second point is really outside the
    // client area. Otherwise both points would test the same thing.
    QVERIFY(titleBar.y() < own.geometry().top());
    qint64 raw = capture.counters().rawEvents;
    for (const QPoint &p : {inside, titleBar}) {
        // Steps of 100 ms are well past the thinning window, so a missing move can only be due to
        // the window under the pointer.
        m_now.fetch_add(100);
        // This absolute move makes no raw event, the relative one after it makes one and the click
        // another: the count rises by two for each point.
        QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y())}));
        QVERIFY(xdotool({QStringLiteral("mousemove_relative"), QStringLiteral("1"), QStringLiteral("0")}));
        QVERIFY(waitRaw(capture, ++raw));
        m_now.fetch_add(100);
        QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
        QVERIFY(waitRaw(capture, ++raw));
    }
    QCOMPARE(capture.events().size(), 0);
    QCOMPARE(capture.clickCount(), 0);

    // Over another program's window and over the bare desktop: recorded.
    quint64 terminal = 0;
    // xterm starts in its own time, so its window is looked up by title until it shows up in the
    // enumeration.
    QVERIFY(test::waitUntil([&] {
        for (const WindowRecord &r : enumerateWindows()) {
            if (r.title == QLatin1String("Other program"))
                terminal = r.handle;
        }
        return terminal != 0;
    }));
    const QRect other = [&] {
        for (const WindowRecord &r : enumerateWindows()) {
            if (r.handle == terminal)
                return r.geometry;
        }
        return QRect();
    }();
    // (1700, 100) is bare desktop: the widget's client area ends near x = 500, and the terminal
    // starts at y = 500.
    for (const QPoint &p : {other.center(), QPoint(1700, 100)}) {
        m_now.fetch_add(100);
        QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y()),
                         QStringLiteral("click"), QStringLiteral("1")}));
        QVERIFY(waitRaw(capture, ++raw));
    }
    const QList<InputEvent> events = capture.events();
    QCOMPARE(events.size(), 2);
    // With the origin at 0 and a scale of 1, screen points and pixels are the same numbers, so the
    // positions compare directly.
    QCOMPARE(QPointF(events[0].x, events[0].y), QPointF(other.center()));
    QCOMPARE(QPointF(events[1].x, events[1].y), QPointF(1700, 100));
    own.hide();
}

void InputCaptureTest::pausedTimeIsLeftOut()
{
    InputCapture capture([this] { return m_now.load(); });
    capture.start(0, 0, 1, 1920, 1080);
    QVERIFY(capture.isRunning());
    QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("200"), QStringLiteral("200")}));
    // Waits for the raw event before returning, so the clock and the pause state stay as they are
    // until the press has been seen. It also works while paused, because raw events are still
    // counted then.
    auto press = [&] {
        const qint64 before = capture.counters().rawEvents;
        return xdotool({QStringLiteral("click"), QStringLiteral("1")}) && waitRaw(capture, before + 1);
    };
    m_now.store(1100);
    QVERIFY(press()); // t = 100
    // The clock is moved before setPaused() on both sides of the pause, so the pause runs from
    // 1200 to 2200 and takes out exactly 1000 ms.
    m_now.store(1200);
    capture.setPaused(true);
    m_now.store(1500);
    QVERIFY(press()); // paused: neither recorded nor counted
    m_now.store(2200);
    capture.setPaused(false);
    m_now.store(2300);
    QVERIFY(press()); // 1300 ms after the start, 1000 of them paused
    const QList<InputEvent> events = capture.events();
    const QList<InputEvent> expected = {{100, 1, 200, 200}, {300, 1, 200, 200}};
    QVERIFY2(events == expected, qPrintable(describe(events)));
    QCOMPARE(capture.clickCount(), 2);

    // A new take forgets the old one's events and pauses.
    capture.stop();
    m_now.store(5000);
    // The new take starts at 5000, so a press at 5050 must read t = 50. If the old pause of 1000
    // ms were still subtracted, it would come out as -950.
    capture.start(0, 0, 1, 1920, 1080);
    QCOMPARE(capture.events().size(), 0);
    m_now.store(5050);
    QVERIFY(press());
    QCOMPARE(capture.events(), (QList<InputEvent>{{50, 1, 200, 200}}));
}

// An xdotool session recorded by another process at 150 %: physical pixels
// (1500, 900) are screen points (1000, 600); clicks.json is read back by
// ClickLog and by Python.
void InputCaptureTest::positionsAreInScreenPoints()
{
    // A separate process is needed because Qt reads the scale factor and the platform when the
    // application starts, so this process cannot change its own.
    QProcessEnvironment env = probeEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("1.5"));
    ChildPrograms programs;
    programs.setEnvironment(env);
    const QString path = m_dir->filePath(QStringLiteral("clicks.json"));
    QProcess *recorder = programs.start(probe(), {QStringLiteral("record"), path}, false);
    QVERIFY(recorder);
    QVERIFY(test::waitUntil([&] { return recorder->canReadLine(); }));
    // The probe's first line says whether its capture runs: "ready 1" here, "ready 0" when there
    // is no XInput2.
    QCOMPARE(recorder->readLine().trimmed(), QByteArray("ready 1"));
    // Asks the probe over its standard input how many events it has and takes the second word of
    // the reply. Without a reply within 5 seconds it gives -1, which matches no expected count, so
    // the polling around it goes on.
    auto events = [&] {
        recorder->write("count\n");
        recorder->waitForBytesWritten(1000);
        if (!test::waitUntil([&] { return recorder->canReadLine(); }, 5000))
            return -1;
        return recorder->readLine().split(' ').value(1).toInt();
    };
    QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("1499"), QStringLiteral("900"),
                     QStringLiteral("mousemove_relative"), QStringLiteral("1"), QStringLiteral("0")}));
    // The raw counter belongs to the other process, so the case polls the probe's event count
    // instead. Each action waits for the one before it to be recorded, which keeps the order in
    // the file certain.
    QVERIFY(test::waitUntil([&] { return events() == 1; }));
    QTest::qWait(50); // past the 33 ms thinning
    QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("3")}));
    QVERIFY(test::waitUntil([&] { return events() == 2; }));
    // Divided by the scale of 1.5, pixel (300, 150) is point (200, 100). Only the click makes a
    // raw event.
    QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("300"), QStringLiteral("150"),
                     QStringLiteral("click"), QStringLiteral("1")}));
    QVERIFY(test::waitUntil([&] { return events() == 3; }));
    recorder->write("stop\n");
    // The file is read only after the probe has ended, so it can no longer change.
    QVERIFY(recorder->waitForFinished(10000));
    QCOMPARE(recorder->exitCode(), 0);

    ClickLogGeometry geometry;
    CollectedEvents read;
    QCOMPARE(readClickLog(path, geometry, read), ClickLogStatus::Read);
    QCOMPARE(read.events.size(), 3);
    QCOMPARE(read.events[0].type, 0);
    QCOMPARE(QPointF(read.events[0].x, read.events[0].y), QPointF(1000, 600));
    QCOMPARE(read.events[1].type, 2);
    QCOMPARE(QPointF(read.events[1].x, read.events[1].y), QPointF(1000, 600));
    QCOMPARE(read.events[2].type, 1);
    QCOMPARE(QPointF(read.events[2].x, read.events[2].y), QPointF(200, 100));
    // The probe runs on real time, so only the order of the times can be checked, not their
    // values.
    QVERIFY(read.events[0].t <= read.events[1].t && read.events[1].t <= read.events[2].t);
    // The video size stays in physical pixels; unlike the positions it is not divided by 1.5.
    QCOMPARE(geometry.videoW, 1920);
    QCOMPARE(geometry.videoH, 1080);

    const QJsonObject python = readWithPython(path);
    // The reader counts line breaks plus one, so 1 means the file contains no line break at all.
    QCOMPARE(python[QLatin1String("lines")].toInt(), 1);
    QCOMPARE(python[QLatin1String("version")].toInt(), 1);
    QCOMPARE(python[QLatin1String("t0_basis")].toString(), QStringLiteral("recording_start"));
    QCOMPARE(python[QLatin1String("events")].toArray().size(), 3);
    QCOMPARE(python[QLatin1String("events")].toArray()[2].toArray(),
             (QJsonArray{read.events[2].t, 1, 200, 100}));
}

void InputCaptureTest::withoutXInputTheTakeGoesOnWithoutEvents_data()
{
    // "where" chooses how X is made unavailable; "reason" is the text that must appear word for
    // word inside the warning.
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("reason");
    QTest::newRow("offscreen program") << QStringLiteral("offscreen")
                                       << QStringLiteral("the Qt platform is \"offscreen\", not X11");
    QTest::newRow("no display") << QStringLiteral("nodisplay") << QStringLiteral("no X display (DISPLAY is not set)");
}

// Both ways of losing X must end alike: start() reports the reason, the capture is not running,
// and the take still gets a valid clicks.json with an empty event list.
void InputCaptureTest::withoutXInputTheTakeGoesOnWithoutEvents()
{
    QFETCH(QString, where);
    QFETCH(QString, reason);
    const QString expected = QStringLiteral("XInput2 raw events unavailable (%1) -- cursor/click effects and auto-zoom "
                                            "will be unavailable.")
                                 .arg(reason);
    const QString path = m_dir->filePath(QStringLiteral("clicks.json"));
    if (where == QLatin1String("offscreen")) {
        // This process already runs on the xcb platform, so the offscreen case has to be another
        // program.
        QProcessEnvironment env = probeEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        ChildPrograms programs;
        programs.setEnvironment(env);
        QProcess *recorder = programs.start(probe(), {QStringLiteral("record"), path});
        QVERIFY(recorder);
        QByteArray output;
        QVERIFY(test::waitUntil([&] {
            // Collected across reads, because the warning may come before or after the "ready 0"
            // line and readAll() hands out each byte only once.
            output += recorder->readAll();
            return output.contains("ready 0");
        }));
        recorder->write("stop\n");
        QVERIFY(recorder->waitForFinished(10000));
        output += recorder->readAll();
        QCOMPARE(recorder->exitCode(), 0);
        QVERIFY2(output.contains(expected.toUtf8()), output.constData());
    } else {
        test::LogCapture log;
        const QByteArray display = qgetenv("DISPLAY");
        // DISPLAY is missing only while start() runs and is put back at once, before any check can
        // leave the function early: the programs started by later cases need it.
        qunsetenv("DISPLAY");
        InputCapture capture;
        capture.start(0, 0, 1, 1920, 1080);
        qputenv("DISPLAY", display);
        QVERIFY(!capture.isRunning());
        QCOMPARE(log.count(expected), 1);
        QVERIFY(capture.writeJson(path));
    }
    const QJsonObject doc = QJsonDocument::fromJson([&] {
                                QFile f(path);
                                f.open(QIODevice::ReadOnly);
                                return f.readAll();
                            }())
                                .object();
    QCOMPARE(doc[QLatin1String("events")].toArray().size(), 0);
    // This check makes the one above meaningful: a missing or broken file would also show zero
    // events, but its version would read as 0.
    QCOMPARE(doc[QLatin1String("version")].toInt(), 1);
}

void InputCaptureTest::clicksJsonIsCompactAtomicAndReadable()
{
    InputCapture capture([this] { return m_now.load(); });
    // Odd values, so that each geometry field can be told apart in the file. They are written but
    // not applied to the events: the click below stays at (333, 222) in spite of the offset and
    // the scale of 1.25.
    capture.start(12.5, 40, 1.25, 1280, 720);
    QVERIFY(capture.isRunning());
    QVERIFY(moveRaw(capture, 333, 222));
    // The take started at 1000, so the click gets t = 234, which the Python check below expects.
    m_now.store(1234);
    QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("3")}));
    QVERIFY(waitRaw(capture, 2));
    capture.stop();
    // Read after stop(): the events of a finished take must stay available, for this list and for
    // writeJson().
    const QList<InputEvent> events = capture.events();
    QCOMPARE(events.size(), 2);

    test::LogCapture log;
    const QString path = m_dir->filePath(QStringLiteral("clicks.json"));
    QVERIFY(capture.writeJson(path));
    QCOMPARE(log.count(QStringLiteral("Wrote")), 1);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    file.close();

    // Byte for byte what a QJsonDocument of the same values writes.
    QJsonArray array;
    for (const InputEvent &e : events)
        array.append(QJsonObject{{"t", e.t}, {"type", e.type}, {"x", e.x}, {"y", e.y}});
    // QJsonObject keeps its keys sorted, so the comparison of the bytes below also fixes the order
    // of the keys and how numbers are written, for instance 40 and not 40.0.
    const QJsonObject expected{{"version", 1},
                               {"t0_basis", "recording_start"},
                               {"geometry", QJsonObject{{"originXpts", 12.5}, {"originYpts", 40}, {"pxPerPt", 1.25},
                                                        {"videoW", 1280}, {"videoH", 720}}},
                               {"events", array}};
    QCOMPARE(text, QJsonDocument(expected).toJson(QJsonDocument::Compact));

    const QJsonObject python = readWithPython(path);
    QCOMPARE(python[QLatin1String("lines")].toInt(), 1);
    QCOMPARE(python[QLatin1String("keys")].toArray(),
             (QJsonArray{"events", "geometry", "t0_basis", "version"}));
    QCOMPARE(python[QLatin1String("event_keys")].toArray(), (QJsonArray{"t", "type", "x", "y"}));
    // Python tells 1280 from 1280.0, so this shows that the size is written as a whole number.
    QCOMPARE(python[QLatin1String("geometry_types")].toObject()[QLatin1String("videoW")].toString(),
             QStringLiteral("int"));
    QCOMPARE(python[QLatin1String("events")].toArray()[1].toArray(), (QJsonArray{234, 2, 333, 222}));

    // Nothing but the file in the folder: the temporary file was renamed.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList{QStringLiteral("clicks.json")});

    // A file that holds something else is left alone; a folder that does
    // not exist cannot be written to.
    const QString other = m_dir->filePath(QStringLiteral("other.json"));
    QFile foreign(other);
    QVERIFY(foreign.open(QIODevice::WriteOnly));
    foreign.write("not json at all");
    foreign.close();
    QVERIFY(!capture.writeJson(other));
    QVERIFY(foreign.open(QIODevice::ReadOnly));
    QCOMPARE(foreign.readAll(), QByteArray("not json at all"));
    QVERIFY(!capture.writeJson(m_dir->filePath(QStringLiteral("missing/clicks.json"))));
    // One message for the foreign file and one for the missing folder.
    QCOMPARE(log.count(QStringLiteral("Could not write")), 2);
}

// Events keep coming while clicks.json is written from another thread; the
// file always holds a whole snapshot.
void InputCaptureTest::writingWhileRecording()
{
    InputCapture capture;
    capture.start(0, 0, 1, 1920, 1080);
    QVERIFY(capture.isRunning());
    const QString path = m_dir->filePath(QStringLiteral("clicks.json"));
    std::atomic<int> written{0};
    std::atomic<int> failures{0};
    // Declared after the capture, the path and the counters, which its function uses by reference,
    // so it is destroyed before them if a check leaves the case early.
    WorkerThread writer(QStringLiteral("clicks-writer"));
    QVERIFY(writer.start([&](const std::atomic<bool> &stop) {
        while (!stop.load()) {
            if (capture.writeJson(path))
                ++written;
            else
                ++failures;
            QThread::msleep(5);
        }
    }));
    // Each round makes two raw events, one for the relative move and one for the press, hence the
    // 40 awaited after 20 rounds.
    for (int i = 0; i < 20; ++i) {
        QVERIFY(xdotool({QStringLiteral("mousemove_relative"), QStringLiteral("4"), QStringLiteral("2"),
                         QStringLiteral("click"), QStringLiteral("1")}));
        QTest::qWait(40);
    }
    QVERIFY(waitRaw(capture, 40));
    // The writer ends first, so the counters are final and the last writeJson() below has the file
    // to itself.
    QVERIFY(writer.stop());
    capture.stop();
    // Without at least one successful write, zero failures would prove nothing.
    QVERIFY(written.load() > 0);
    QCOMPARE(failures.load(), 0);
    // Written once more after the capture has stopped, because the writer's last snapshot may miss
    // the latest events. Only now must the file and the list agree in size.
    QVERIFY(capture.writeJson(path));
    ClickLogGeometry geometry;
    CollectedEvents read;
    QCOMPARE(readClickLog(path, geometry, read), ClickLogStatus::Read);
    QCOMPARE(read.events.size(), capture.events().size());
    // Only the presses have a fixed number here. On the real clock it depends on timing which
    // moves are thinned.
    QCOMPARE(capture.clickCount(), 20);
}

void InputCaptureTest::mirrorTakeClicks_data()
{
    QTest::addColumn<QRectF>("content");
    QTest::addColumn<MirrorTap>("tap");
    QTest::addColumn<QPointF>("expected");
    // Taps are fractions of the content rectangle: x = 711 + 0.5 * 498 = 960 and y = 0 + 0.5 *
    // 1080 = 540.
    QTest::newRow("portrait phone in a landscape canvas")
        << QRectF(711, 0, 498, 1080) << MirrorTap{1234.5, 0.5, 0.5} << QPointF(960, 540);
    // A null rectangle stands for the full 1920 x 1080 canvas: 0.25 * 1920 = 480 and 0.75 * 1080 =
    // 810.
    QTest::newRow("no content rectangle: the whole canvas")
        << QRectF() << MirrorTap{10, 0.25, 0.75} << QPointF(480, 810);
    // A fraction of 1 is allowed and lands on the far edge: 100 + 200 = 300 and 50 + 400 = 450.
    QTest::newRow("corner of the content") << QRectF(100, 50, 200, 400) << MirrorTap{0, 1, 1} << QPointF(300, 450);
}

void InputCaptureTest::mirrorTakeClicks()
{
    QFETCH(QRectF, content);
    QFETCH(MirrorTap, tap);
    QFETCH(QPointF, expected);
    const QString path = m_dir->filePath(QStringLiteral("clicks.json"));
    QString error;
    // The second tap differs only in its time, 500 ms later, so the checks below show that taps
    // keep their order and their own times.
    QVERIFY2(writeMirrorClicksJson(path, {tap, MirrorTap{tap.t + 500, tap.x, tap.y}}, QSize(1920, 1080), content, &error),
             qPrintable(error));
    ClickLogGeometry geometry;
    CollectedEvents read;
    QCOMPARE(readClickLog(path, geometry, read), ClickLogStatus::Read);
    // An origin of 0 and a scale of 1 mean that mirror positions are already pixels of the video
    // and need no conversion by a reader.
    QCOMPARE(geometry.originXpts, 0.0);
    QCOMPARE(geometry.originYpts, 0.0);
    QCOMPARE(geometry.pxPerPt, 1.0);
    QCOMPARE(geometry.videoW, 1920);
    QCOMPARE(geometry.videoH, 1080);
    QCOMPARE(read.events.size(), 2);
    QCOMPARE(read.events[0].t, tap.t);
    QCOMPARE(read.events[0].type, 1);
    QCOMPARE(QPointF(read.events[0].x, read.events[0].y), expected);
    QCOMPARE(read.events[1].t, tap.t + 500);
    const QJsonObject python = readWithPython(path);
    QCOMPARE(python[QLatin1String("lines")].toInt(), 1);
    // Compared as a double: the first row's 1234.5 must keep its half millisecond in the file.
    QCOMPARE(python[QLatin1String("events")].toArray()[0].toArray()[0].toDouble(), tap.t);
}

VELMARINTH_TEST_MAIN_XVFB(InputCaptureTest)
#include "tst_input_capture.moc"
