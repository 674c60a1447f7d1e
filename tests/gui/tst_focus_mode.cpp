// Focus Mode on the main window, offscreen: the setting against
// availability (menu entry, signals, the stored key), entering and leaving
// (flags, attributes, chrome, the exact geometry back), the full-screen
// guard with its settle and fallback waits, the window geometry for a video
// size, the mask, the top bar's reveal and fade (also under the live
// overlay), its red dot, and Escape.

#include "gui/FloatingToolbar.h"
#include "gui/FocusTopBar.h"
#include "gui/MainWindow.h"
#include "gui/Sidebar.h"
#include "gui/OverlayWidget.h"
#include "media/VideoWidget.h"
#include "tests/support/TestMain.h"

#include <QElapsedTimer>
#include <QMenuBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>

using namespace velmarinth;

namespace {

FocusTimings quickTimings()
{
    FocusTimings t;
    t.settleMs = 40;
    t.fullScreenFallbackMs = 400;
    t.fadeMs = 20;
    t.hideMs = 60;
    return t;
}

QVariant storedSetting()
{
    return QSettings().value(QStringLiteral("FocusMode/enabled"));
}

void moveOver(QWidget *w, QPointF at)
{
    QMouseEvent move(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &move);
}

// A window on the live console showing a phone picture.
struct LiveWindow {
    MainWindow window;
    LiveWindow()
    {
        window.setTimings(quickTimings());
        window.resize(1000, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.showMainPage();
        window.setMainPageLive(true);
        QImage phone(1170, 2532, QImage::Format_RGB32);
        phone.fill(qRgb(40, 60, 200));
        window.videoWidget->updateFrame(phone);
        QTRY_VERIFY(!window.liveVideoRect().isEmpty());
        window.setFocusModeAvailable(true);
    }
};

} // namespace

class FocusModeTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void settingAndAvailability();
    void menuEntryTogglesTheSetting();
    void windowGeometryForVideo_data();
    void windowGeometryForVideo();
    void enterAndLeave();
    void fullScreenGuardSettlesThenEntersOnce();
    void fullScreenGuardFallsBackWithoutAStateChange();
    void maskCoversPictureAndToolbar();
    void selfOpeningSidebarStaysOut();
    void topBarRevealAndFade();
    void topBarRevealsUnderTheOverlay();
    void redDot();
    void escapeLeavesFocusMode();
};

void FocusModeTest::init()
{
    QSettings().remove(QStringLiteral("FocusMode/enabled"));
}

void FocusModeTest::settingAndAvailability()
{
    MainWindow window;
    QSignalSpy changed(&window, &MainWindow::focusModeChanged);
    QSignalSpy available(&window, &MainWindow::focusModeAvailableChanged);

    // Unavailable: turning on is refused, the entry keeps its check mark.
    window.setFocusMode(true, FocusModeReason::Console);
    QVERIFY(!window.focusModeSetting);
    QVERIFY(!window.focusModeAction->isChecked());
    window.toggleFocusMode(FocusModeReason::RecordingIPhone);
    QVERIFY(!window.focusModeSetting);
    QCOMPARE(window.focusModeReason, int(FocusModeReason::RecordingIPhone));
    QCOMPARE(changed.count(), 0);
    QVERIFY(!storedSetting().isValid());

    window.setFocusModeAvailable(true);
    window.setFocusModeAvailable(true); // unchanged: nothing
    QCOMPARE(available.count(), 1);
    QVERIFY(window.focusModeAction->isEnabled());
    window.setFocusMode(true, FocusModeReason::Console);
    QVERIFY(window.focusModeSetting);
    QVERIFY(window.focusModeAction->isChecked());
    QCOMPARE(storedSetting().toBool(), true);
    QCOMPARE(changed.count(), 1);
    window.setFocusMode(true, FocusModeReason::Console); // no change, no signal
    QCOMPARE(changed.count(), 1);

    // Losing availability while armed turns the setting off without
    // writing the stored key.
    window.setFocusModeAvailable(false);
    QVERIFY(!window.focusModeSetting);
    QVERIFY(!window.focusModeAction->isChecked());
    QVERIFY(!window.focusModeAction->isEnabled());
    QCOMPARE(changed.last().first().toBool(), false);
    QCOMPARE(storedSetting().toBool(), true);
    QCOMPARE(available.last().first().toBool(), false);

    // Turning off is allowed while unavailable (toggle from on).
    window.setFocusModeAvailable(true);
    window.toggleFocusMode(FocusModeReason::Console);
    QVERIFY(window.focusModeSetting);
    window.setFocusModeAvailable(false);
    window.setFocusModeAvailable(true);
    window.setFocusMode(true, FocusModeReason::Console);
    window.setFocusModeAvailable(false);
    QVERIFY(!window.focusModeSetting);
}

void FocusModeTest::menuEntryTogglesTheSetting()
{
    MainWindow window;
    QSignalSpy changed(&window, &MainWindow::focusModeChanged);
    QVERIFY(!window.focusModeAction->isEnabled());
    window.setFocusModeAvailable(true);
    window.focusModeAction->trigger();
    QVERIFY(window.focusModeSetting);
    QVERIFY(window.focusModeAction->isChecked());
    QCOMPARE(storedSetting().toBool(), true);
    window.focusModeAction->trigger();
    QVERIFY(!window.focusModeSetting);
    QVERIFY(!window.focusModeAction->isChecked());
    QCOMPARE(storedSetting().toBool(), false);
    QCOMPARE(changed.count(), 2);
    // Armed, but not entered: the entry changes the setting only.
    QVERIFY(!window.focusModeActive);
}

void FocusModeTest::windowGeometryForVideo_data()
{
    QTest::addColumn<QSize>("video");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("geometry");
    // 2532 * (960 / 2532) is just below 960 in doubles: 959 + 80.
    QTest::newRow("phone on 1920 x 1040") << QSize(1170, 2532) << QRect(0, 0, 1920, 1040) << QRect(738, 0, 443, 1039);
    QTest::newRow("tiny video, floor 320 x 400") << QSize(100, 100) << QRect(0, 0, 1920, 1040)
                                                 << QRect(800, 320, 320, 400);
    QTest::newRow("landscape, truncated width") << QSize(2532, 1170) << QRect(0, 0, 1920, 1040)
                                                << QRect(0, 36, 1919, 967);
    QTest::newRow("second monitor below a panel") << QSize(1170, 2532) << QRect(1920, 24, 1280, 776)
                                                  << QRect(2399, 24, 321, 776);
    QTest::newRow("never scaled up") << QSize(600, 400) << QRect(0, 0, 1920, 1040) << QRect(660, 280, 600, 480);
}

void FocusModeTest::windowGeometryForVideo()
{
    QFETCH(QSize, video);
    QFETCH(QRect, available);
    QFETCH(QRect, geometry);
    QCOMPARE(focusWindowGeometry(video, available), geometry);
}

void FocusModeTest::enterAndLeave()
{
    LiveWindow live;
    MainWindow &window = live.window;
    QSignalSpy entered(&window, &MainWindow::focusModeEntered);
    QSignalSpy exited(&window, &MainWindow::focusModeExited);
    QSignalSpy changed(&window, &MainWindow::focusModeChanged);
    window.setGeometry(100, 80, 1000, 800);
    QTRY_COMPARE(window.geometry(), QRect(100, 80, 1000, 800));
    const QRect before = window.geometry();

    // Setting off: nothing; geometry while inactive: nothing.
    window.activateFocusMode(FocusModeReason::Console);
    QVERIFY(!window.focusModeActive);
    window.adaptFocusGeometry(1170, 2532);
    QCOMPARE(window.geometry(), before);

    window.activateFocusModeAndEnable(FocusModeReason::RecordingIPhone);
    QVERIFY(window.focusModeActive);
    QVERIFY(window.focusModeSetting);
    QCOMPARE(changed.count(), 1);
    QVERIFY(!storedSetting().isValid()); // entering this way does not store it
    QCOMPARE(entered.count(), 1);
    QCOMPARE(window.focusModeReason, int(FocusModeReason::RecordingIPhone));
    QCOMPARE(window.savedNormalGeometry, before);
    QVERIFY(window.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(window.windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(window.testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(window.testAttribute(Qt::WA_MouseTracking));
    QVERIFY(window.isVisible());
    QVERIFY(window.menuBar()->isHidden());
    QVERIFY(window.focusTopBar->isHidden());
    // Already active: a second request does nothing.
    window.activateFocusMode(FocusModeReason::Console);
    QCOMPARE(entered.count(), 1);

    const QScreen *screen = window.screen();
    window.adaptFocusGeometry(1170, 2532);
    QTRY_COMPARE(window.geometry(), focusWindowGeometry(QSize(1170, 2532), screen->availableGeometry()));
    window.adaptFocusGeometry(0, 2532); // ignored
    QCOMPARE(window.geometry(), focusWindowGeometry(QSize(1170, 2532), screen->availableGeometry()));
    // Losing the phone while active changes nothing.
    window.setFocusModeAvailable(false);
    QVERIFY(window.focusModeActive);
    QVERIFY(window.focusModeSetting);

    window.deactivateFocusMode();
    QVERIFY(!window.focusModeActive);
    QCOMPARE(exited.count(), 1);
    QVERIFY(!(window.windowFlags() & Qt::FramelessWindowHint));
    QVERIFY(!(window.windowFlags() & Qt::WindowStaysOnTopHint));
    QVERIFY(!window.testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(!window.testAttribute(Qt::WA_MouseTracking));
    QVERIFY(!window.menuBar()->isHidden());
    QVERIFY(window.mask().isEmpty());
    QTRY_COMPARE(window.geometry(), before);
    QVERIFY(!window.savedNormalGeometry.isValid());
    QCOMPARE(window.minimumSize(), QSize(900, 760));
    QVERIFY(window.focusModeSetting); // leaving keeps the setting
    window.deactivateFocusMode();     // inactive: nothing
    QCOMPARE(exited.count(), 1);

    // A window built frameless stays frameless.
    MainWindow frameless(true);
    frameless.setFocusModeAvailable(true);
    frameless.activateFocusModeAndEnable(FocusModeReason::Console);
    frameless.deactivateFocusMode();
    QVERIFY(frameless.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(!(frameless.windowFlags() & Qt::WindowStaysOnTopHint));
}

void FocusModeTest::fullScreenGuardSettlesThenEntersOnce()
{
    LiveWindow live;
    MainWindow &window = live.window;
    window.setFocusMode(true, FocusModeReason::Console);
    QSignalSpy entered(&window, &MainWindow::focusModeEntered);
    window.showFullScreen();
    QTRY_VERIFY(window.isFullScreen());
    QElapsedTimer clock;
    clock.start();
    window.activateFocusMode(FocusModeReason::RecordingIPhone);
    QVERIFY(!window.focusModeActive);
    QTRY_VERIFY(window.focusModeActive);
    // The settle time after the state change, not the fallback.
    QVERIFY(clock.elapsed() >= quickTimings().settleMs);
    QVERIFY(!window.isFullScreen());
    QCOMPARE(window.focusModeReason, int(FocusModeReason::RecordingIPhone));
    // The fallback timer finds nothing pending.
    QTest::qWait(quickTimings().fullScreenFallbackMs + 100);
    QCOMPARE(entered.count(), 1);
    // The full-screen toggle does nothing in Focus Mode.
    window.toggleFullScreen();
    QVERIFY(!window.isFullScreen());
}

void FocusModeTest::fullScreenGuardFallsBackWithoutAStateChange()
{
    // A window manager that never reports the state change: the action runs
    // at the fallback, once; a newer request supersedes a waiting one.
    struct SwallowStateChanges : QObject {
        bool eventFilter(QObject *, QEvent *e) override { return e->type() == QEvent::WindowStateChange; }
    } swallow;
    LiveWindow live;
    MainWindow &window = live.window;
    window.showFullScreen();
    QTRY_VERIFY(window.isFullScreen());
    window.installEventFilter(&swallow);
    int first = 0;
    QElapsedTimer clock;
    clock.start();
    window.leaveFullScreenThen([&first] { ++first; });
    QCOMPARE(first, 0);
    QTRY_COMPARE(first, 1);
    QVERIFY(clock.elapsed() >= quickTimings().fullScreenFallbackMs);
    QTest::qWait(quickTimings().fullScreenFallbackMs + 100);
    QCOMPARE(first, 1);

    window.showFullScreen();
    QTRY_VERIFY(window.isFullScreen());
    int waiting = 0;
    int newer = 0;
    window.leaveFullScreenThen([&waiting] { ++waiting; });
    // This platform leaves full screen at once, so the newer request runs
    // now; the waiting one must not run after it.
    window.leaveFullScreenThen([&newer] { ++newer; });
    QCOMPARE(newer, 1);
    QTest::qWait(quickTimings().fullScreenFallbackMs + 100);
    QCOMPARE(waiting, 0);
    window.removeEventFilter(&swallow);
    // Not full screen: at once.
    int now = 0;
    window.leaveFullScreenThen([&now] { ++now; });
    QCOMPARE(now, 1);
    window.leaveFullScreenThen({}); // an empty action does nothing
}

void FocusModeTest::maskCoversPictureAndToolbar()
{
    LiveWindow live;
    MainWindow &window = live.window;
    window.activateFocusModeAndEnable(FocusModeReason::Console);
    window.adaptFocusGeometry(1170, 2532);
    window.floatingToolbar->showTransient();
    QTRY_VERIFY(window.floatingToolbar->isVisible());
    const QRect picture = window.liveVideoRect();
    QVERIFY(!picture.isEmpty());
    QTRY_VERIFY(!window.mask().isEmpty());
    window.refreshFocusMask();
    const QRect pictureInWindow(window.videoWidget->mapTo(&window, picture.topLeft()), picture.size());
    const QRect toolbar(window.floatingToolbar->mapTo(&window, QPoint(0, 0)), window.floatingToolbar->size());
    QCOMPARE(window.mask(), QRegion(pictureInWindow) + QRegion(toolbar.adjusted(-4, -4, 4, 4)));
    // The toolbar sits at the bottom of the picture in Focus Mode.
    QVERIFY(pictureInWindow.contains(toolbar.center()));
    QVERIFY(!window.mask().contains(QPoint(pictureInWindow.x() - 2, pictureInWindow.y() - 2)));
    window.deactivateFocusMode();
    QVERIFY(window.mask().isEmpty());
}

void FocusModeTest::selfOpeningSidebarStaysOut()
{
    // An AI card opens the sidebar by itself (the summary after a take ends
    // in Focus Mode): the picture keeps the whole window.
    LiveWindow live;
    MainWindow &window = live.window;
    window.activateFocusModeAndEnable(FocusModeReason::Console);
    window.adaptFocusGeometry(1170, 2532);
    QTRY_VERIFY(!window.liveVideoRect().isEmpty());
    QTest::qWait(100);
    const QRect picture = window.liveVideoRect();
    const QRect geometry = window.geometry();

    window.sidebar->addAiFeedCard(QStringLiteral("session_summary"), QStringLiteral("Session Summary"), QString(), 0);
    QVERIFY(window.sidebar->isHidden());
    QVERIFY(!window.sidebarOpen);
    QTest::qWait(300); // past the sidebar's open and close animations
    QVERIFY(window.sidebar->isHidden());
    QCOMPARE(window.geometry(), geometry);
    QCOMPARE(window.liveVideoRect(), picture);

    // The top bar's reveal still shows it, and leaving Focus Mode finds the
    // card in the feed.
    window.setTransientSidebar(true);
    QVERIFY(window.sidebar->isVisible());
    QVERIFY(window.sidebarOpen);
    window.setTransientSidebar(false);
    QVERIFY(window.sidebar->isHidden());
    window.deactivateFocusMode();
    QVERIFY(!window.focusModeActive);
}

void FocusModeTest::topBarRevealAndFade()
{
    LiveWindow live;
    MainWindow &window = live.window;
    window.activateFocusModeAndEnable(FocusModeReason::Console);
    window.adaptFocusGeometry(1170, 2532);
    QTest::qWait(50);
    const QRect picture = window.liveVideoRect();
    FocusTopBar *bar = window.focusTopBar;
    QCOMPARE(bar->parentWidget(), window.contentArea);
    QCOMPARE(bar->objectName(), QStringLiteral("focusTopBar"));
    QCOMPARE(bar->height(), 36);

    // More than 12 px below the picture's top: nothing.
    moveOver(window.contentArea, {picture.center().x() * 1.0, picture.top() + 13.0});
    QVERIFY(bar->isHidden());
    // At the top edge: placed over the picture's top and fading in.
    moveOver(window.contentArea, {picture.center().x() * 1.0, picture.top() + 3.0});
    QVERIFY(bar->isVisible());
    QVERIFY(bar->isRevealed());
    QCOMPARE(bar->geometry(), QRect(picture.topLeft(), QSize(picture.width(), 36)));
    QTRY_COMPARE(bar->opacity(), 1.0);
    // Between 12 and 60: stays; below 60: fades out after the hide time.
    moveOver(window.contentArea, {10, picture.top() + 40.0});
    QVERIFY(!bar->isHidePending());
    moveOver(window.contentArea, {10, picture.top() + 61.0});
    QVERIFY(bar->isHidePending());
    // The pointer on the bar keeps it.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), bar->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(bar, &enter);
    QVERIFY(!bar->isHidePending());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(bar, &leave);
    QVERIFY(bar->isHidePending());
    QTRY_VERIFY(bar->isHidden());
    QVERIFY(!bar->isRevealed());
    QCOMPARE(bar->opacity(), 0.0);

    // A transient sidebar keeps the bar still.
    const int contentWidth = window.contentArea->width();
    window.setTransientSidebar(true);
    moveOver(window.contentArea, {10, picture.top() + 1.0});
    QVERIFY(bar->isHidden());
    window.setTransientSidebar(false);
    // The sidebar gives its room back at the next layout pass.
    QTRY_COMPARE(window.contentArea->width(), contentWidth);
    moveOver(window.contentArea, {10, picture.top() + 1.0});
    QVERIFY(bar->isVisible());
    // Leaving resets it.
    window.deactivateFocusMode();
    QVERIFY(bar->isHidden());
    QVERIFY(!bar->isRevealed());
}

void FocusModeTest::topBarRevealsUnderTheOverlay()
{
    LiveWindow live;
    MainWindow &window = live.window;
    auto *overlay = new OverlayWidget(window.contentArea);
    overlay->setGeometry(window.videoWidget->geometry());
    overlay->setInteractive(true);
    overlay->show();
    window.attachLiveOverlay(overlay);
    window.activateFocusModeAndEnable(FocusModeReason::Console);
    window.adaptFocusGeometry(1170, 2532);
    QTest::qWait(50);
    overlay->setGeometry(window.videoWidget->geometry());
    const QRect picture = window.liveVideoRect();
    const QPointF atTop = overlay->mapFrom(window.contentArea, QPoint(picture.center().x(), picture.top() + 2));
    QSignalSpy clicks(overlay, &OverlayWidget::clickRecorded);
    moveOver(overlay, atTop);
    QVERIFY(window.focusTopBar->isRevealed());
    QCOMPARE(overlay->cursorPos(), atTop); // the overlay still had the move
    delete overlay;                         // the window lets go of it
    moveOver(window.contentArea, {10, picture.top() + 100.0});
    QVERIFY(window.focusTopBar->isHidePending());
}

void FocusModeTest::redDot()
{
    LiveWindow live;
    MainWindow &window = live.window;
    QSignalSpy endSession(&window, &MainWindow::endSessionRequested);
    QSignalSpy quit(&window, &MainWindow::quitRequested);
    window.activateFocusModeAndEnable(FocusModeReason::Console);
    FocusTopBar *bar = window.focusTopBar;
    QCOMPARE(bar->closeButton()->toolTip(), QStringLiteral("Close"));
    QCOMPARE(bar->minimiseButton()->accessibleName(), QStringLiteral("Minimise"));
    QVERIFY(bar->fullScreenButton()->isHidden());
    bar->closeButton()->click();
    QCOMPARE(endSession.count(), 1);
    QVERIFY(window.isVisible());
    QCOMPARE(quit.count(), 0);
    window.deactivateFocusMode();
    bar->closeButton()->click();
    QCOMPARE(endSession.count(), 1);
    QCOMPARE(quit.count(), 1);
    QVERIFY(!window.isVisible());
}

void FocusModeTest::escapeLeavesFocusMode()
{
    LiveWindow live;
    MainWindow &window = live.window;
    window.activateFocusModeAndEnable(FocusModeReason::Console);
    QVERIFY(window.focusModeActive);
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Escape);
    QVERIFY(!window.focusModeActive);
}

VELMARINTH_TEST_MAIN(FocusModeTest)
#include "tst_focus_mode.moc"
