// The console control panel: recording states with a driven take clock,
// signals of its buttons, the confirmation after a take, the webcam look,
// dragging inside the parent and its painted body.

#include "gui/ControlPanel.h"
#include "gui/MainWindow.h"
#include "tests/support/TestMain.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>

using namespace velmarinth;

// Drives a ControlPanel through its setters, synthetic clicks and mouse events, and checks what
// its child widgets, signals, position and pixels show. Each test builds its own panel, so
// recording state, clock and timings do not carry over from one test to the next. Children are
// looked up by object name through child(), which makes those names part of what the tests rely
// on. The two tests with a matching _data function run once per row, and Qt Test calls the _data
// function first to fill the table.
class ControlPanelTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { MainWindow::applyAppStyleSheet(); }
    void construction();
    void clockExcludesPauses();
    void stopShowsConfirmationForItsTime();
    void stopWhilePausedKeepsResumeTip();
    void pauseButtonSignalsByState_data();
    void pauseButtonSignalsByState();
    void buttonSignals();
    void presenterLook();
    void dragStaysInsideParent_data();
    void dragStaysInsideParent();
    void paintedBody();

private:
    // Searches the panel's children recursively by object name and type. A missing widget ends the
    // whole test program through qFatal, so callers may use the result without a null check.
    template <typename T> static T *child(ControlPanel &panel, const char *name)
    {
        T *w = panel.findChild<T *>(QLatin1String(name));
        if (!w)
            qFatal("missing child %s", name);
        return w;
    }
};

void ControlPanelTest::construction()
{
    ControlPanel panel;
    QCOMPARE(panel.height(), 64);
    QCOMPARE(panel.minimumWidth(), 360);
    QVERIFY(panel.testAttribute(Qt::WA_TranslucentBackground));
    QCOMPARE(child<QStackedWidget>(panel, "recordingStack")->currentIndex(), 0);
    QCOMPARE(child<QLabel>(panel, "timeLabel")->text(), QStringLiteral("00:00"));
    // isVisible() would prove nothing here: the panel is not shown, so it is false for each child
    // whatever the label's own state.
    QVERIFY(child<QLabel>(panel, "confirmationLabel")->isHidden());
    struct Row {
        const char *name;
        QString text;
        QString toolTip;
        QString accessible;
        QSize size;
    } rows[] = {
        {"screenshotButton", QStringLiteral("\U0001F4F7"), QStringLiteral("Take screenshot  (S)"), QStringLiteral("Take screenshot"), {36, 36}},
        {"webcamButton", QStringLiteral("\U0001F464"), QStringLiteral("Webcam"), QStringLiteral("Webcam"), {36, 36}},
        {"recordButton", QString(), QStringLiteral("Start recording  (R)"), QStringLiteral("Start recording"), {52, 52}},
        {"pauseButton", QStringLiteral("\u275A\u275A"), QStringLiteral("Pause recording  (P)"), QStringLiteral("Pause recording"), {36, 36}},
        {"stopButton", QStringLiteral("\u25A0"), QStringLiteral("Stop recording  (Shift+R)"), QStringLiteral("Stop recording"), {36, 36}},
        {"sessionsButton", QStringLiteral("\U0001F552"), QStringLiteral("Saved recordings"), QStringLiteral("Saved recordings"), {36, 36}},
    };
    // The panel has not been shown, so texts and sizes must already be right after the
    // constructor. The first mismatch ends the test, and the rows after it go unchecked.
    for (const Row &row : rows) {
        auto *button = child<QPushButton>(panel, row.name);
        QCOMPARE(button->text(), row.text);
        QCOMPARE(button->toolTip(), row.toolTip);
        QCOMPARE(button->accessibleName(), row.accessible);
        QCOMPARE(button->size(), row.size);
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
    }
}

void ControlPanelTest::clockExcludesPauses()
{
    // Declared before the panel because the clock lambda holds a reference to it, and locals are
    // destroyed in reverse order. The start is not zero, so a label showing the raw clock instead
    // of the time since the start would not read 00:00.
    qint64 now = 1'000'000;
    ControlPanel panel;
    panel.setClock([&now] { return now; });
    // Real time only drives the 5 ms refresh; the value shown comes from now. That lets the test
    // jump over minutes without waiting for them.
    panel.setTimings({/*tickMs*/ 5, /*confirmationMs*/ 4000});
    auto *time = child<QLabel>(panel, "timeLabel");
    auto *stack = child<QStackedWidget>(panel, "recordingStack");

    panel.setRecordingState(RecordingActive);
    QCOMPARE(stack->currentIndex(), 1);
    QCOMPARE(time->text(), QStringLiteral("00:00"));
    now += 12'400;
    // Runs the event loop until a tick has refreshed the label. 12,400 ms is shown as 00:12, with
    // the fraction cut off.
    QTRY_COMPARE(time->text(), QStringLiteral("00:12"));

    panel.setRecordingState(RecordingPaused);
    now += 5'000; // the pause: the label stands still
    // Long enough for several 5 ms ticks. Had the pause been counted, the label would read 17.4 s,
    // so 00:17.
    QTest::qWait(30);
    QCOMPARE(time->text(), QStringLiteral("00:12"));

    panel.setRecordingState(RecordingActive);
    // The resume is the other half of the rule: 17.4 s have passed on the clock, but the 5 s of
    // pause must be taken off, which leaves 12.4 s.
    QTest::qWait(30);
    QCOMPARE(time->text(), QStringLiteral("00:12"));
    now += 48'000;
    // 12.4 s + 48 s = 60.4 s, so the seconds roll over into the first minute.
    QTRY_COMPARE(time->text(), QStringLiteral("01:00"));

    // Minutes are not capped.
    now += (100 * 60 + 5 - 60) * 1000LL;
    // The step is 5,945 s, so 60.4 s becomes 6,005.4 s: 100 minutes and 5 seconds.
    QTRY_COMPARE(time->text(), QStringLiteral("100:05"));

    // A second take starts from zero again.
    panel.setRecordingState(RecordingIdle);
    // Compared without waiting, so the reset has to happen inside setRecordingState and not at a
    // later tick.
    QCOMPARE(time->text(), QStringLiteral("00:00"));
    panel.setRecordingState(RecordingActive);
    now += 3'000;
    QTRY_COMPARE(time->text(), QStringLiteral("00:03"));
}

void ControlPanelTest::stopShowsConfirmationForItsTime()
{
    ControlPanel panel;
    panel.setTimings({200, 80});
    // isVisible() on the label is true only when its ancestors are visible too, so the panel must
    // be shown.
    panel.show();
    auto *confirmation = child<QLabel>(panel, "confirmationLabel");

    panel.setRecordingState(RecordingIdle); // idle → idle: nothing to confirm
    QVERIFY(confirmation->isHidden());

    panel.setRecordingState(RecordingActive);
    panel.setRecordingState(RecordingIdle);
    QCOMPARE(child<QStackedWidget>(panel, "recordingStack")->currentIndex(), 0);
    QCOMPARE(confirmation->text(), QStringLiteral("Your screen recording is saved"));
    // Checked before the event loop runs again; the 80 ms timer can therefore not have hidden the
    // label yet. The next line then runs the loop until it has.
    QVERIFY(confirmation->isVisible());
    QTRY_VERIFY(confirmation->isHidden());
}

void ControlPanelTest::stopWhilePausedKeepsResumeTip()
{
    ControlPanel panel;
    auto *pause = child<QPushButton>(panel, "pauseButton");
    panel.setRecordingState(RecordingActive);
    panel.setRecordingState(RecordingPaused);
    QCOMPARE(pause->toolTip(), QStringLiteral("Resume \u2014 click to continue recording"));
    QCOMPARE(pause->text(), QStringLiteral("\u275A\u275A"));
    QVERIFY(pause->styleSheet().contains(QStringLiteral("#FBBF24")));
    panel.setRecordingState(RecordingIdle);
    // Going idle drops the paused colour but leaves the resume tip in place. The next active state
    // is what brings the pause tip back, as checked below.
    QCOMPARE(pause->toolTip(), QStringLiteral("Resume \u2014 click to continue recording"));
    QVERIFY(!pause->styleSheet().contains(QStringLiteral("#FBBF24")));
    panel.setRecordingState(RecordingActive);
    QCOMPARE(pause->toolTip(), QStringLiteral("Pause recording  (P)"));
}

void ControlPanelTest::pauseButtonSignalsByState_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("pauses");
    QTest::addColumn<int>("resumes");
    // The states are 0 idle, 1 recording and 2 paused. One button serves two signals, so each row
    // also checks that the other signal stays silent.
    QTest::newRow("idle") << 0 << 0 << 0;
    QTest::newRow("recording") << 1 << 1 << 0;
    QTest::newRow("paused") << 2 << 0 << 1;
}

void ControlPanelTest::pauseButtonSignalsByState()
{
    QFETCH(int, state);
    QFETCH(int, pauses);
    QFETCH(int, resumes);
    ControlPanel panel;
    QSignalSpy pauseSpy(&panel, &ControlPanel::pauseClicked);
    QSignalSpy resumeSpy(&panel, &ControlPanel::resumeClicked);
    // Paused is reached through recording, as in a real take: row 2 sets 1, then 2. Row 1 sets the
    // same state twice, and the button must still act as in recording.
    if (state != 0)
        panel.setRecordingState(1);
    panel.setRecordingState(state);
    child<QPushButton>(panel, "pauseButton")->click();
    QCOMPARE(pauseSpy.count(), pauses);
    QCOMPARE(resumeSpy.count(), resumes);
}

void ControlPanelTest::buttonSignals()
{
    ControlPanel panel;
    const struct {
        const char *button;
        // The pause button is not in this table because its signal depends on the state;
        // pauseButtonSignalsByState covers it.
        void (ControlPanel::*signal)();
    } rows[] = {
        {"recordButton", &ControlPanel::recordClicked},       {"stopButton", &ControlPanel::stopClicked},
        {"screenshotButton", &ControlPanel::screenshotClicked}, {"webcamButton", &ControlPanel::presenterClicked},
        {"sessionsButton", &ControlPanel::sessionsClicked},
    };
    for (const auto &row : rows) {
        QSignalSpy spy(&panel, row.signal);
        // click() does not need a visible button, so a panel that is never shown is enough.
        child<QPushButton>(panel, row.button)->click();
        QVERIFY2(spy.count() == 1, row.button);
    }
    // Clicks change no state by themselves.
    QCOMPARE(panel.recordingState(), 0);
}

void ControlPanelTest::presenterLook()
{
    ControlPanel panel;
    auto *webcam = child<QPushButton>(panel, "webcamButton");
    panel.setPresenterActive(true);
    QVERIFY(panel.presenterActive());
    QCOMPARE(webcam->toolTip(), QStringLiteral("Webcam ON \u2014 click to disable"));
    // Only the start of the style sheet is compared, which ties the background colour but leaves
    // the rest free to change.
    QVERIFY(webcam->styleSheet().startsWith(QStringLiteral("QPushButton { background-color: #6C63FF;")));
    panel.setPresenterActive(false);
    QCOMPARE(webcam->toolTip(), QStringLiteral("Webcam"));
    QVERIFY(webcam->styleSheet().startsWith(QStringLiteral("QPushButton { background-color: #242428;")));
    QCOMPARE(webcam->text(), QStringLiteral("\U0001F464"));
}

void ControlPanelTest::dragStaysInsideParent_data()
{
    QTest::addColumn<int>("parentWidth");
    QTest::addColumn<QPoint>("dragBy");
    QTest::addColumn<QPoint>("expected");
    // The panel starts at (100, 100), 400 wide, in a 600-high parent.
    QTest::newRow("inside") << 1000 << QPoint(50, -30) << QPoint(150, 70);
    // The largest x that keeps the panel inside is 1000 - 400 = 600.
    QTest::newRow("past the right edge") << 1000 << QPoint(900, 0) << QPoint(600, 100);
    QTest::newRow("past the top left") << 1000 << QPoint(-500, -500) << QPoint(0, 0);
    // The panel is 64 high, so y stops at 600 - 64 = 536.
    QTest::newRow("past the bottom") << 1000 << QPoint(0, 900) << QPoint(100, 536);
    // Here 300 - 400 gives an upper limit of -100, below the lower limit of 0. The left edge wins,
    // and x becomes 0.
    QTest::newRow("wider than its parent") << 300 << QPoint(40, 0) << QPoint(0, 100);
}

void ControlPanelTest::dragStaysInsideParent()
{
    QFETCH(int, parentWidth);
    QFETCH(QPoint, dragBy);
    QFETCH(QPoint, expected);
    QWidget parent;
    parent.resize(parentWidth, 600);
    auto *panel = new ControlPanel(&parent);
    panel->setFixedWidth(400);
    panel->move(100, 100);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));

    // Press on the panel's own body (left of its buttons), then move.
    const QPoint grip(6, 32);
    QTest::mousePress(panel, Qt::LeftButton, {}, grip);
    // Built by hand so that it reports the left button as held. The global position is mapped
    // while the panel is still at its old place, so it is where the pointer would really be.
    QMouseEvent move(QEvent::MouseMove, QPointF(grip + dragBy), panel->mapToGlobal(QPointF(grip + dragBy)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(panel, &move);
    QTest::mouseRelease(panel, Qt::LeftButton, {}, grip + dragBy);
    QCOMPARE(panel->pos(), expected);

    // After the release a move does nothing.
    const QPoint before = panel->pos();
    QMouseEvent later(QEvent::MouseMove, QPointF(grip + QPoint(30, 30)), panel->mapToGlobal(QPointF(grip + QPoint(30, 30))),
                      Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(panel, &later);
    QCOMPARE(panel->pos(), before);
}

void ControlPanelTest::paintedBody()
{
    QWidget parent;
    parent.setObjectName(QStringLiteral("host"));
    // The selector names the host, which keeps the black background from passing down to the
    // panel.
    parent.setStyleSheet(QStringLiteral("QWidget#host { background: #000000; }"));
    parent.resize(500, 100);
    auto *panel = new ControlPanel(&parent);
    panel->setGeometry(20, 18, 440, 64);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    const QImage image = parent.grab().toImage();
    if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        image.save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/control_panel.png"));
    // Rounded corners leave the parent showing; the body is (30,30,30) at 85 %.
    QCOMPARE(image.pixelColor(20, 18), QColor(0, 0, 0));
    const QColor body = image.pixelColor(20 + 6, 18 + 32);
    // 30 × 0.85 over black is 25.5; the margin of 2 absorbs rounding. The equal channels make sure
    // the body stays a neutral grey.
    QVERIFY2(qAbs(body.red() - 25) <= 2 && body.red() == body.green() && body.green() == body.blue(),
             qPrintable(body.name()));
}

VELMARINTH_TEST_MAIN(ControlPanelTest)
#include "tst_control_panel.moc"
