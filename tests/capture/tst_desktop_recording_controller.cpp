// The desktop-recording controller's sequences against a source of the
// capture-source interface whose background finalisation ends only when the
// test releases it, and doubles of the take windows' interfaces.

#include "recording/capture/DesktopRecordingController.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <latch>
#include <thread>

using namespace velmarinth::recording;

namespace {

// A capture source whose finalisation after stop runs until `finish` (the
// file-ready callback) or until another thread opens its latch (for
// waitForFinalize).
class LatchedSource : public QObject, public DesktopCaptureSource {
    Q_OBJECT
public:
    // The source copies its plan when it is built, so changing the fixture's plan affects sources
    // made afterwards and not the one already recording. The defaults describe a take that starts,
    // has a microphone and is finished as soon as it is stopped.
    struct Plan {
        bool startSucceeds = true;
        QString startFailure; // what a failed start says
        bool finalizesInBackground = false;
        bool capturesMic = true;
        // waitForFinalize waits until another thread opens the latch;
        // otherwise it opens it itself (the save ends on its own).
        bool holdFinalizeUntilReleased = false;
    };

    LatchedSource(Plan plan, QObject *parent)
        : QObject(parent)
        , m_plan(plan)
    {
    }

    void setFrameSink(DesktopFrameSink) override {}
    // A refused start is counted too and leaves the source not running, which in turn decides what
    // the following stop does.
    bool start() override
    {
        ++starts;
        m_running = m_plan.startSucceeds;
        return m_running;
    }
    // The running flag is read before it is cleared, because a source that was not running has
    // nothing to save. A stop after a failed start therefore leaves isFinalizing false even when
    // the plan asks for background finalisation.
    void stop() override
    {
        ++stops;
        if (m_running && m_plan.finalizesInBackground)
            m_finalizing = true;
        m_running = false;
    }
    QString startFailure() const override { return m_plan.startFailure; }
    bool isRunning() const override { return m_running; }
    QSize frameSize() const override { return m_running ? QSize(1280, 720) : QSize(-1, -1); }
    void setExceptedWindowIds(const QList<quint64> &ids) override { excepted = ids; }
    void refreshCaptureExceptions() override {}
    bool captureGeometry(double &, double &, double &, int &, int &) const override { return false; }
    bool capturesMicrophone() const override { return m_plan.capturesMic; }
    bool canStartMicrophoneLate() const override { return false; }
    void startMicrophoneLate() override {}
    bool microphoneFailed() const override { return false; }
    void setMicMuted(bool muted) override { micMuted = muted; }
    float takeMicLevel() override { return 0.5f; }
    bool isFinalizing() const override { return m_finalizing; }
    void setFileReadyCallback(std::function<void()> callback) override { m_fileReady = std::move(callback); }
    // This is the silent way to end finalisation: it clears the flag without calling the
    // file-ready callback, whereas finish calls it. With the default plan the call opens the latch
    // itself and returns; with the hold set it blocks the calling thread until another thread
    // counts the latch down.
    void waitForFinalize() override
    {
        if (!m_finalizing)
            return;
        // The latch starts at one and its count may not go below zero, so it is lowered here only
        // while it still reads as closed.
        if (!m_plan.holdFinalizeUntilReleased && !finalizeLatch.try_wait())
            finalizeLatch.count_down();
        finalizeLatch.wait();
        m_finalizing = false;
        // Counted after the early return above, so a wait with nothing to finalise leaves the
        // number unchanged and tests can tell the two apart.
        ++waitedFinalizations;
    }
    QString sessionDir() const override { return QStringLiteral("/tmp/take"); }
    void setPaused(bool paused) override { pausedCalls << paused; }
    bool providesRecordingTime() const override { return true; }
    qint64 recordingTimeMs() const override { return 4200; }

    // The background job ends on the GUI thread.
    void finish()
    {
        // Makes a second finish, or one after waitForFinalize, harmless: the callback runs at most
        // once for a finalisation.
        if (!m_finalizing)
            return;
        // Cleared before the callback runs, so that code called from there which asks isFinalizing
        // already sees the save as over.
        m_finalizing = false;
        if (m_fileReady)
            m_fileReady();
    }

    int starts = 0;
    int stops = 0;
    int waitedFinalizations = 0;
    bool micMuted = false;
    QList<quint64> excepted;
    QList<bool> pausedCalls;
    // Public so that a test's own thread can open it. A latch cannot be closed again, so a source
    // can hold back one finalisation; a new take gets a new source and with it a fresh latch.
    std::latch finalizeLatch {1};

private:
    Plan m_plan;
    bool m_running = false;
    bool m_finalizing = false;
    std::function<void()> m_fileReady;
};

// The countdown window's interface.
class CountdownDouble : public QObject, public TakeCountdownInterface {
    Q_OBJECT
public:
    QObject *takeWindowObject() override { return this; }
    // The context object bounds the connection: Qt drops it when either the double or the context
    // is destroyed, so the handler is not called on a context that is gone.
    void connectTakeSignals(QObject *context, const Handlers &handlers) override
    {
        connect(this, &CountdownDouble::finished, context, handlers.finished);
    }
    QList<int> starts;
    int cancels = 0;
public slots:
    // No timer runs here. The countdown lasts until the test emits finished, which lets a test
    // look at the state in between without waiting real seconds.
    void start(int seconds) override { starts << seconds; }
    void cancel() override { ++cancels; }
signals:
    void finished();
};

// The region selector's interface.
class RegionSelectorDouble : public QObject, public TakeRegionSelectorInterface {
    Q_OBJECT
public:
    QObject *takeWindowObject() override { return this; }
    void connectTakeSignals(QObject *context, const Handlers &handlers) override
    {
        connect(this, &RegionSelectorDouble::regionConfirmed, context, handlers.regionConfirmed);
        connect(this, &RegionSelectorDouble::regionCancelled, context, handlers.regionCancelled);
    }
    int begins = 0;
    int resets = 0;
public slots:
    // Opening the selector is merely counted; the user's answer is played by the test, which emits
    // regionConfirmed or regionCancelled.
    void begin() override { ++begins; }
    void reset() override { ++resets; }
signals:
    void regionConfirmed(const QRect &globalRect);
    void regionCancelled();
};

// The recording strip's interface (the calls are written down in order).
class StripDouble : public QObject, public TakeStripInterface {
    Q_OBJECT
public:
    // Flags are written as numbers, so startTake(true) appears as "startTake(1)" and
    // setPaused(false) as "setPaused(0)". Expected strings in the tests must use that form.
    QStringList calls;
    // Set by the test to play the state of the strip's camera button, which is read through
    // cameraOn.
    bool cameraOnFlag = false;
    QObject *takeWindowObject() override { return this; }
    void connectTakeSignals(QObject *context, const Handlers &handlers) override
    {
        connect(this, &StripDouble::pauseToggled, context, handlers.pauseToggled);
        connect(this, &StripDouble::stopPressed, context, handlers.stopPressed);
        connect(this, &StripDouble::annotateToggled, context, handlers.annotateToggled);
        connect(this, &StripDouble::cameraToggled, context, handlers.cameraToggled);
        connect(this, &StripDouble::micToggled, context, handlers.micToggled);
        connect(this, &StripDouble::tick, context, handlers.tick);
    }
    bool cameraOn() const override { return cameraOnFlag; }
    void startTake(bool camera) override { calls << QStringLiteral("startTake(%1)").arg(camera); }
    void endTake() override { calls << QStringLiteral("endTake"); }
    void moveToTopCentre() override { calls << QStringLiteral("moveToTopCentre"); }
    void setPaused(bool paused) override { calls << QStringLiteral("setPaused(%1)").arg(paused); }
    void setPenOn(bool on) override { calls << QStringLiteral("setPenOn(%1)").arg(on); }
    void setMicOn(bool on) override { calls << QStringLiteral("setMicOn(%1)").arg(on); }
    void setMicAvailable(bool available, const QString &tip) override
    {
        // The tip is reduced to whether there is one, so tests do not depend on its wording:
        // available without a tip gives "setMicAvailable(1,)", unavailable with one gives
        // "setMicAvailable(0,tip)".
        calls << QStringLiteral("setMicAvailable(%1,%2)").arg(available).arg(tip.isEmpty() ? "" : "tip");
    }
    void setMicLevel(float) override { calls << QStringLiteral("setMicLevel"); }
    void raiseStrip() override { calls << QStringLiteral("raise"); }
signals:
    void pauseToggled(bool paused);
    void stopPressed();
    void annotateToggled(bool on);
    void cameraToggled(bool on);
    void micToggled(bool on);
    void tick(int seconds);
};

// Every signal of the controller, written down in the order they came.
struct SignalLog {
    QStringList entries;

    // Build the log before starting a flow, since signals sent earlier are lost to it. The lambdas
    // keep this object's address, so a log must not be copied or moved. Strip signals such as
    // stripControlUsed and durationTick are not noted here and are watched with QSignalSpy
    // instead.
    explicit SignalLog(DesktopRecordingController &c)
    {
        const auto note = [this](const QString &name) { entries << name; };
        // The mode is logged as its number: FullDisplay appears as 0 and Region as 2.
        QObject::connect(&c, &DesktopRecordingController::recordingStarted, [note](CaptureMode m) {
            note(QStringLiteral("recordingStarted(%1)").arg(int(m)));
        });
        QObject::connect(&c, &DesktopRecordingController::captureBegan, [note](CaptureMode m) {
            note(QStringLiteral("captureBegan(%1)").arg(int(m)));
        });
        QObject::connect(&c, &DesktopRecordingController::captureEnding, [note] { note("captureEnding"); });
        QObject::connect(&c, &DesktopRecordingController::recordingStopped, [note] { note("recordingStopped"); });
        QObject::connect(&c, &DesktopRecordingController::recordingFinishing, [note] { note("recordingFinishing"); });
        QObject::connect(&c, &DesktopRecordingController::startRefusedWhileFinishing,
                         [note] { note("startRefusedWhileFinishing"); });
        QObject::connect(&c, &DesktopRecordingController::recordingFailed, [note] { note("recordingFailed"); });
        QObject::connect(&c, &DesktopRecordingController::recordingInterrupted,
                         [note](const QString &r) { note("recordingInterrupted:" + r); });
        QObject::connect(&c, &DesktopRecordingController::iPhoneCountdownFinished,
                         [note] { note("iPhoneCountdownFinished"); });
        QObject::connect(&c, &DesktopRecordingController::iPhoneCountdownCancelled,
                         [note] { note("iPhoneCountdownCancelled"); });
    }
};

// A main window (with its content widget) and a toolbar whose record button
// anchors the picker.
struct Fixture {
    // Member order matters. Members are destroyed in reverse, so the controller goes before the
    // countdown, the toolbar and the main window it was given pointers to. The content widget
    // belongs to the main window and is deleted with it.
    QWidget mainWindow;
    QWidget *content = new QWidget(&mainWindow);
    QWidget toolbar;
    CountdownDouble countdown;
    DesktopRecordingController controller {content, &toolbar};
    // One entry for each source the factory made, so the size counts the takes that got a source.
    // The guarded pointers turn null when a source is deleted, which lets a test check that an old
    // one is gone.
    QList<QPointer<LatchedSource>> sources;
    // The interruption callback of the newest source; a test calls it to play a capture that
    // breaks off. The factory overwrites it for each new source, so keep a copy to use an older
    // one.
    std::function<void(const QString &)> interrupt;
    LatchedSource::Plan plan;

    // Without a countdown window beginPresetFlow goes straight to the capture within the same
    // call, which suits tests that are not about the countdown.
    explicit Fixture(bool withCountdown = true)
    {
        // Both windows must be visible at the start, otherwise a later isHidden check would pass
        // without the controller having hidden anything.
        mainWindow.show();
        toolbar.show();
        DesktopRecordingController::TakeWindows windows;
        if (withCountdown)
            windows.countdown = &countdown;
        controller.setTakeWindows(windows);
        controller.setSourceFactory(
            [this](CaptureMode, QObject *parent, std::function<void(const QString &)> interrupted) {
                // The plan is read at this moment, when the take starts, and the source is owned
                // by the parent passed in. The fixture keeps guarded pointers and must not delete
                // sources itself.
                auto *source = new LatchedSource(plan, parent);
                sources << source;
                interrupt = std::move(interrupted);
                return source;
            });
    }
    LatchedSource *source() const { return sources.isEmpty() ? nullptr : sources.last().data(); }
};

} // namespace

// Qt Test runs the private slots one by one, and the one ending in _data supplies rows to its
// namesake. Every test builds its own fixture, so no take or log carries over between them.
class TestDesktopRecordingController : public QObject {
    Q_OBJECT
private slots:
    void presetFlowRunsTheCountdownThenCapturesAndStops();
    void requestStopDuringTheCountdownRestoresTheWindows();
    void recordWhileFinishingIsRefusedWithTheMilliseconds();
    void failingStartGivesRecordingFailedAndNoCaptureBegan();
    void modeThreeRecordsNothingWithAStub();
    void waitForFinishingBlocksAndEmitsNoRecordingStopped();
    void regionFlowWithAndWithoutASelector();
    void interruptionEndsTheTakeAsAStop();
    void stripControlsServeEitherTake();
    void mirrorCountdown();
    void microphoneIsMutedUnlessChosenOrCameraOn_data();
    void microphoneIsMutedUnlessChosenOrCameraOn();
    void presetFlowIsIgnoredWhileATakeRuns();
};

void TestDesktopRecordingController::presetFlowRunsTheCountdownThenCapturesAndStops()
{
    Fixture f;
    SignalLog log(f.controller);
    f.controller.beginPresetFlow(CaptureMode::FullDisplay, true, true);
    // The countdown runs; the toolbar recedes, the main window stays.
    QCOMPARE(f.countdown.starts, QList<int> {3});
    QVERIFY(f.controller.isCountingDown());
    QVERIFY(f.toolbar.isHidden());
    QVERIFY(f.mainWindow.isVisible());
    // recordingStarted announces the flow at the start of the countdown, while captureBegan
    // follows once the source runs. Listeners thus have the countdown in which to prepare.
    QCOMPARE(log.entries, QStringList {"recordingStarted(0)"});
    // The source is created when the countdown ends, so a take given up before then leaves nothing
    // to stop or save.
    QVERIFY(!f.source());

    emit f.countdown.finished();
    QVERIFY(f.controller.isRecording());
    QVERIFY(f.source());
    QCOMPARE(f.source()->starts, 1);
    QVERIFY(f.controller.providesRecordingTime());
    // The value is the fixed 4200 ms of the source, which shows that the controller passes on the
    // source's clock. After the stop below it answers -1 for no time.
    QCOMPARE(f.controller.recordingTimeMs(), 4200);
    QCOMPARE(f.controller.lastSessionDir(), QStringLiteral("/tmp/take"));

    f.controller.requestStop();
    QCOMPARE(log.entries,
             (QStringList {"recordingStarted(0)", "captureBegan(0)", "captureEnding", "recordingStopped"}));
    QVERIFY(!f.controller.isRecording());
    QVERIFY(f.toolbar.isVisible());
    QCOMPARE(f.controller.recordingTimeMs(), -1);
}

void TestDesktopRecordingController::requestStopDuringTheCountdownRestoresTheWindows()
{
    Fixture f;
    SignalLog log(f.controller);
    f.controller.beginPresetFlow(CaptureMode::FullDisplay, true, false);
    // A full-display flow leaves the main window visible, so the test hides it by hand; otherwise
    // the visibility check after the stop would prove nothing.
    f.mainWindow.hide();
    f.controller.requestStop();
    QCOMPARE(f.countdown.cancels, 1);
    QVERIFY(!f.controller.isCountingDown());
    QVERIFY(f.mainWindow.isVisible());
    QVERIFY(f.toolbar.isVisible());
    // A late end of the countdown window must not start a take either.
    QCOMPARE(log.entries, QStringList {"recordingStarted(0)"});
    QVERIFY(!f.source());
}

void TestDesktopRecordingController::recordWhileFinishingIsRefusedWithTheMilliseconds()
{
    Fixture f(false);
    // Must be set before the flow begins, because without a countdown the source is made, with its
    // copy of the plan, inside beginPresetFlow.
    f.plan.finalizesInBackground = true;
    SignalLog log(f.controller);
    f.controller.beginPresetFlow(CaptureMode::FullDisplay, true, true);
    QVERIFY(f.controller.isRecording());
    f.controller.requestStop();
    QVERIFY(f.controller.isFinishing());
    QVERIFY(f.toolbar.isVisible()); // finishing does not hold the toolbar
    // Gives the save a measurable age. The pattern below accepts 30 to 99 or any number of three
    // or more digits, so 30 and 120 match while 9 and 29 do not.
    QTest::qWait(30);

    // The expectation has to be set before the call that warns. It covers one message, hence a
    // second one for the next flow, and Qt Test fails the test if the message does not come.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("previous take is still being saved \\(([3-9]\\d|\\d{3,})ms so far\\)")));
    f.controller.beginPresetFlow(CaptureMode::FullDisplay, true, true);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("still being saved")));
    f.controller.beginScreenOnlyFlow();
    QCOMPARE(f.sources.size(), 1);
    QCOMPARE(log.entries, (QStringList {"recordingStarted(0)", "captureBegan(0)", "captureEnding",
                                        "recordingFinishing", "startRefusedWhileFinishing",
                                        "startRefusedWhileFinishing"}));

    // The file is ready: the take is over and the next one may start.
    f.source()->finish();
    // finish calls the file-ready callback directly, so the state and the last signal can be
    // checked without running the event loop.
    QVERIFY(!f.controller.isFinishing());
    QCOMPARE(log.entries.last(), QStringLiteral("recordingStopped"));
    f.controller.beginPresetFlow(CaptureMode::FullDisplay, true, true);
    QVERIFY(f.controller.isRecording());
    QCOMPARE(f.sources.size(), 2);
    QVERIFY(!f.sources.first()); // the old source went with the new take
}

void TestDesktopRecordingController::failingStartGivesRecordingFailedAndNoCaptureBegan()
{
    Fixture f(false);
    f.plan.startSucceeds = false;
    QSignalSpy failed(&f.controller, &DesktopRecordingController::recordingFailed);
    SignalLog log(f.controller);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("failed to start \\(mode=0")));
    f.controller.beginPresetFlow(CaptureMode::FullDisplay, true, true);
    QCOMPARE(log.entries, (QStringList {"recordingStarted(0)", "recordingFailed"}));
    // The plan gives no reason here, so the controller supplies its own sentence. The apostrophe
    // is the typographic one, U+2019; a plain one would not match.
    QVERIFY(failed.first().at(0).toString().contains(QStringLiteral("couldn\u2019t start screen capture")));
    QVERIFY(!f.controller.isRecording());
    QVERIFY(!f.controller.isCountingDown());
    QVERIFY(f.source()); // stopped, kept until the next take
    // The controller stops the source even though its start failed. As that source never ran, the
    // stop begins no finalisation and the next flow is not refused.
    QCOMPARE(f.source()->stops, 1);
    QVERIFY(f.toolbar.isHidden()); // the application controller answers the failure
    // Stop after a failed start does nothing.
    f.controller.requestStop();
    QCOMPARE(log.entries.size(), 2);

    // A source that knows why passes it on as it stands: the folder it could
    // not write and the system's reason.
    const QString why = QStringLiteral("Velmarinth couldn\u2019t create the take\u2019s folder in /media/ro/sessions: "
                                       "Read-only file system.");
    // Takes effect with the next flow, which makes a new source from the changed plan.
    f.plan.startFailure = why;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("failed to start \\(mode=0")));
    f.controller.beginPresetFlow(CaptureMode::FullDisplay, true, true);
    QCOMPARE(failed.size(), 2);
    QCOMPARE(failed.last().at(0).toString(), why);
    QVERIFY(!f.controller.isRecording());
}

void TestDesktopRecordingController::modeThreeRecordsNothingWithAStub()
{
    Fixture f(false);
    SignalLog log(f.controller);
    // The cast makes a value without a source behind it. The controller still goes through the
    // whole signal sequence, so start and stop must both cope with having no source.
    f.controller.beginPresetFlow(CaptureMode(3), false, false);
    QVERIFY(f.controller.isRecording());
    QVERIFY(f.sources.isEmpty()); // no capture source for a mode that names none
    f.controller.requestStop();
    QCOMPARE(log.entries, (QStringList {"recordingStarted(3)", "captureBegan(3)", "captureEnding", "recordingStopped"}));
    QVERIFY(!f.controller.isFinishing());
}

void TestDesktopRecordingController::waitForFinishingBlocksAndEmitsNoRecordingStopped()
{
    Fixture f(false);
    f.plan.finalizesInBackground = true;
    f.plan.holdFinalizeUntilReleased = true;
    f.controller.beginPresetFlow(CaptureMode::FullDisplay, true, true);
    f.controller.requestStop();
    QVERIFY(f.controller.isFinishing());
    // Created after the stop so that it counts what comes from the waiting itself.
    QSignalSpy stopped(&f.controller, &DesktopRecordingController::recordingStopped);

    // Fetched before the thread starts, so the thread works with a plain pointer and does not
    // touch the fixture's list or the guarded pointer, which belong to the GUI thread.
    LatchedSource *source = f.source();
    std::atomic<bool> released {false};
    std::thread saver([source, &released] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // Set before the latch opens. A wait that ended through the latch is then sure to see
        // true, while one that returned too early would most likely find false during the 150 ms
        // sleep.
        released = true;
        source->finalizeLatch.count_down();
    });
    f.controller.waitForFinishing();
    // Read before the join: once the thread has ended the flag is true in either case and would
    // say nothing about how long the wait lasted.
    const bool returnedAfterRelease = released.load();
    saver.join();
    QVERIFY(returnedAfterRelease);
    QCOMPARE(source->waitedFinalizations, 1);
    QVERIFY(!f.controller.isFinishing());
    // The wait has already cleared the source's finalising flag, so this returns before the
    // callback. Processing events afterwards gives a queued signal the chance to show up in the
    // spy.
    source->finish(); // nothing left to report
    QCoreApplication::processEvents();
    QCOMPARE(stopped.size(), 0);
    // Without a take being finished it returns at once.
    f.controller.waitForFinishing();
    QCOMPARE(source->waitedFinalizations, 1);
}

void TestDesktopRecordingController::regionFlowWithAndWithoutASelector()
{
    {
        Fixture f;
        SignalLog log(f.controller);
        QTest::ignoreMessage(QtWarningMsg, "Region selector unavailable; aborting flow");
        f.controller.beginPresetFlow(CaptureMode::Region, true, true);
        QVERIFY(f.mainWindow.isVisible());
        QVERIFY(f.toolbar.isVisible());
        QVERIFY(!f.controller.isCountingDown());
        // The flow gives up before recordingStarted, so listeners need no matching end signal.
        QVERIFY(log.entries.isEmpty());
    }
    Fixture f;
    RegionSelectorDouble selector;
    DesktopRecordingController::TakeWindows windows;
    windows.countdown = &f.countdown;
    windows.regionSelector = &selector;
    f.controller.setTakeWindows(windows);
    SignalLog log(f.controller);

    // Cancelled with Escape: the windows come back.
    f.controller.beginPresetFlow(CaptureMode::Region, true, true);
    QCOMPARE(selector.begins, 1);
    // Choosing a region hides the main window as well as the toolbar, unlike the full-display
    // flow, which leaves the main window in place.
    QVERIFY(f.mainWindow.isHidden());
    QVERIFY(f.toolbar.isHidden());
    emit selector.regionCancelled();
    QVERIFY(f.mainWindow.isVisible());
    QVERIFY(f.toolbar.isVisible());
    QVERIFY(log.entries.isEmpty());

    // Confirmed: countdown, then a take of that region.
    f.controller.beginPresetFlow(CaptureMode::Region, true, true);
    emit selector.regionConfirmed(QRect(10, 20, 300, 200));
    QCOMPARE(log.entries, QStringList {"recordingStarted(2)"});
    emit f.countdown.finished();
    QVERIFY(f.controller.isRecording());
    QCOMPARE(f.controller.mode(), CaptureMode::Region);
    f.controller.requestStop();
}

void TestDesktopRecordingController::interruptionEndsTheTakeAsAStop()
{
    Fixture f(false);
    f.plan.finalizesInBackground = true;
    SignalLog log(f.controller);
    f.controller.beginPresetFlow(CaptureMode::FullDisplay, true, true);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("interrupted")));
    f.interrupt(QStringLiteral("The disk holding /tmp/take is full."));
    // The reason is reported first, while the take has not yet begun to end; from captureEnding
    // on, the order is that of an ordinary stop with background saving.
    QCOMPARE(log.entries, (QStringList {"recordingStarted(0)", "captureBegan(0)",
                                        "recordingInterrupted:The disk holding /tmp/take is full.",
                                        "captureEnding", "recordingFinishing"}));
    f.source()->finish();
    QCOMPARE(log.entries.last(), QStringLiteral("recordingStopped"));
    QVERIFY(f.toolbar.isVisible());

    // A late relay from the source of an earlier take is not this take's.
    const auto staleInterrupt = f.interrupt;
    f.controller.beginPresetFlow(CaptureMode::FullDisplay, true, true);
    const auto before = log.entries.size();
    staleInterrupt(QStringLiteral("old"));
    QCOMPARE(log.entries.size(), before);
    f.controller.requestStop();
}

void TestDesktopRecordingController::stripControlsServeEitherTake()
{
    Fixture f(false);
    StripDouble strip;
    DesktopRecordingController::TakeWindows windows;
    windows.strip = &strip;
    f.controller.setTakeWindows(windows);
    QSignalSpy used(&f.controller, &DesktopRecordingController::stripControlUsed);
    QSignalSpy pauseChanged(&f.controller, &DesktopRecordingController::desktopPauseChanged);
    QSignalSpy ticks(&f.controller, &DesktopRecordingController::durationTick);

    // Desktop take.
    f.controller.setCameraOn(true);
    f.controller.beginPresetFlow(CaptureMode::FullDisplay, true, true);
    QVERIFY(strip.calls.contains("startTake(0)")); // a preset flow starts without the camera
    QVERIFY(strip.calls.contains("setMicAvailable(1,)"));
    emit strip.pauseToggled(true);
    emit strip.pauseToggled(true); // the same value changes nothing
    emit strip.pauseToggled(false);
    // Three presses reach the source as two calls, pause and resume. The repeated one is dropped
    // before the source, the pause signal and the usage signal, so both counts below are two.
    QCOMPARE(f.source()->pausedCalls, (QList<bool> {true, false}));
    QCOMPARE(pauseChanged.size(), 2);
    QCOMPARE(used.size(), 2);
    QCOMPARE(used.at(1).at(0).toString(), QStringLiteral("recording_pause"));
    emit strip.tick(5);
    QCOMPARE(ticks.size(), 1);
    emit strip.micToggled(false);
    QVERIFY(f.source()->micMuted);
    QCOMPARE(used.last().at(0).toString(), QStringLiteral("recording_mic_mute"));
    // The strip's camera state is taken at the stop and kept, so stripCameraOnAtStop can be asked
    // after the take has ended.
    strip.cameraOnFlag = true;
    emit strip.stopPressed();
    QVERIFY(!f.controller.isRecording());
    QVERIFY(f.controller.stripCameraOnAtStop());
    QCOMPARE(strip.calls.last(), QStringLiteral("endTake"));

    // Mirror take: every control becomes a mirror signal; ticks stay silent.
    QSignalSpy mirrorStop(&f.controller, &DesktopRecordingController::iPhoneStripStop);
    QSignalSpy mirrorPause(&f.controller, &DesktopRecordingController::iPhoneStripPause);
    QSignalSpy mirrorCamera(&f.controller, &DesktopRecordingController::iPhoneStripCamera);
    QSignalSpy desktopCamera(&f.controller, &DesktopRecordingController::cameraToggleRequested);
    f.controller.showIPhoneStrip(true);
    // Looks at the last three calls, since the list still holds those of the desktop take. Their
    // order counts too.
    QCOMPARE(strip.calls.mid(strip.calls.size() - 3),
             (QStringList {"startTake(1)", "moveToTopCentre", "raise"}));
    emit strip.tick(6);
    emit strip.pauseToggled(true);
    emit strip.cameraToggled(false);
    emit strip.stopPressed();
    // Still one from the desktop take: the mirror tick added nothing. The pause count further down
    // likewise stays at two.
    QCOMPARE(ticks.size(), 1);
    QCOMPARE(mirrorPause.size(), 1);
    QCOMPARE(mirrorCamera.size(), 1);
    QCOMPARE(mirrorStop.size(), 1);
    QCOMPARE(desktopCamera.size(), 0);
    QCOMPARE(pauseChanged.size(), 2);
    f.controller.setIPhoneStripPaused(true);
    QCOMPARE(strip.calls.last(), QStringLiteral("setPaused(1)"));
    f.controller.hideIPhoneStrip();
    QVERIFY(!f.controller.iPhoneStripActive());
    // The count is compared rather than the last call, so that an extra call would be noticed
    // whatever its text.
    const auto callsAfterHide = strip.calls.size();
    f.controller.setIPhoneStripPaused(false);
    QCOMPARE(strip.calls.size(), callsAfterHide);
}

void TestDesktopRecordingController::mirrorCountdown()
{
    {
        // Without a countdown window the mirror countdown is over at once.
        Fixture f(false);
        SignalLog log(f.controller);
        f.controller.runIPhoneCountdown();
        QCOMPARE(log.entries, QStringList {"iPhoneCountdownFinished"});
        // With no countdown running, cancel answers false and sends no signal; further down it
        // answers true and reports the cancellation.
        QVERIFY(!f.controller.cancelIphoneCountdown());
        QCOMPARE(log.entries.size(), 1);
    }
    Fixture f;
    SignalLog log(f.controller);
    f.controller.runIPhoneCountdown();
    f.controller.runIPhoneCountdown(); // ignored: one already runs
    QCOMPARE(f.countdown.starts, QList<int> {3});
    QVERIFY(f.toolbar.isHidden());
    QVERIFY(f.controller.cancelIphoneCountdown());
    QCOMPARE(f.countdown.cancels, 1);
    QVERIFY(f.toolbar.isHidden()); // the mirror flow brings it back
    f.controller.runIPhoneCountdown();
    emit f.countdown.finished();
    // The first countdown was cancelled and the second ran out, one signal for each. A cancelled
    // countdown does not also report itself as finished.
    QCOMPARE(log.entries, (QStringList {"iPhoneCountdownCancelled", "iPhoneCountdownFinished"}));
    QVERIFY(!f.controller.isRecording()); // the mirror countdown starts no desktop capture
    QVERIFY(f.sources.isEmpty());
}

void TestDesktopRecordingController::microphoneIsMutedUnlessChosenOrCameraOn_data()
{
    // Row values follow the order of the columns. The expected mute is true only when both
    // microphone and cameraOn are false.
    QTest::addColumn<bool>("microphone");
    QTest::addColumn<bool>("cameraOn");
    QTest::addColumn<bool>("muted");
    QTest::newRow("chosen") << true << false << false;
    QTest::newRow("camera bubble on") << false << true << false;
    QTest::newRow("neither") << false << false << true;
}

void TestDesktopRecordingController::microphoneIsMutedUnlessChosenOrCameraOn()
{
    QFETCH(bool, microphone);
    QFETCH(bool, cameraOn);
    QFETCH(bool, muted);
    Fixture f;
    f.controller.beginPresetFlow(CaptureMode::FullDisplay, true, microphone);
    // The application controller sets the camera when recordingStarted arrives.
    f.controller.setCameraOn(cameraOn);
    // The mute state is settled when the capture starts, so the camera must be set before this. In
    // the row "camera bubble on" the microphone was not chosen, yet the source ends up unmuted.
    emit f.countdown.finished();
    QCOMPARE(f.source()->micMuted, muted);
    f.controller.requestStop();
}

void TestDesktopRecordingController::presetFlowIsIgnoredWhileATakeRuns()
{
    Fixture f;
    SignalLog log(f.controller);
    // No source exists yet, so the controller has to keep the list and hand it to the source it
    // makes after the countdown.
    f.controller.setExceptedWindowIds({7, 9});
    f.controller.beginPresetFlow(CaptureMode::FullDisplay, true, true);
    f.controller.beginPresetFlow(CaptureMode::FullDisplay, true, true); // counting down
    emit f.countdown.finished();
    QCOMPARE(f.source()->excepted, (QList<quint64> {7, 9}));
    f.controller.setExceptedWindowIds({11}); // passed on at once while running
    QCOMPARE(f.source()->excepted, QList<quint64> {11});
    f.controller.beginPresetFlow(CaptureMode::FullDisplay, true, true); // recording
    f.controller.runIPhoneCountdown();                                   // recording
    // One countdown and one source after three preset flows and a mirror countdown: the extra
    // requests were dropped without a signal, as the log below shows.
    QCOMPARE(f.countdown.starts.size(), 1);
    QCOMPARE(f.sources.size(), 1);
    QCOMPARE(log.entries, (QStringList {"recordingStarted(0)", "captureBegan(0)"}));
    f.controller.requestStop();
}

// Supplies main with the application object that the widgets need. The moc file is included after
// it because the classes with Q_OBJECT are defined in this source file and not in a header.
QTEST_MAIN(TestDesktopRecordingController)
#include "tst_desktop_recording_controller.moc"
