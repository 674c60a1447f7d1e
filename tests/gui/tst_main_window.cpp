// The main window's frame: key-chord labels, the console page's placement
// rules (as arithmetic and on real widgets), pages, live/idle switching and
// the application style sheet.

#include "gui/ConsolePlacement.h"
#include "gui/ControlPanel.h"
#include "gui/FloatingToolbar.h"
#include "gui/stagekit/KeyChord.h"
#include "gui/MainWindow.h"
#include "gui/SystemBar.h"
#include "media/VideoWidget.h"
#include "stage/StageHomeWidget.h"
#include "stage/StageSettingsPage.h"
#include "stage/StageTopBar.h"
#include "tests/support/TestMain.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QPushButton>
#include <QVBoxLayout>

using namespace velmarinth;

namespace {

// Stands in for the sessions drawer: all the placement rules read of it is
// its maximum height, which its slide animation drives.
class DrawerDouble : public QWidget {
public:
    using QWidget::QWidget;
};

// Compares red, green and blue separately and ignores alpha. The default tolerance of 6 absorbs
// rounding in alpha blending, so an expected 25 accepts 19 to 31 in each channel.
bool near(const QColor &a, const QColor &b, int tolerance = 6)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance;
}

// The window shown at `size` on its live main page; false when it was
// never exposed.
bool showLiveMainPage(MainWindow &window, const QSize &size)
{
    window.resize(size);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return false;
    window.showMainPage();
    window.setMainPageLive(true);
    return true;
}

} // namespace

// Qt Test runs the private slots in declaration order. A slot whose name ends in _data is not a
// test itself: it fills the table for the slot of the same name without the suffix, which then
// runs once per row. The early pairs check the placement functions on plain numbers, and the later
// slots check the same rules on a real MainWindow. Each window test builds its own window, but the
// application style sheet is shared by the whole process.
class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void stageSettingsPlacement();
    void keyChordText_data();
    void keyChordText();

    void systemBarPosition_data();
    void systemBarPosition();
    void bottomGapAndPanel_data();
    void bottomGapAndPanel();
    void toolbarRoom_data();
    void toolbarRoom();
    void toolbarPlacement_data();
    void toolbarPlacement();
    void clampToScreen_data();
    void clampToScreen();

    void construction();
    void placesWidgetsAboveTheDrawer();
    void systemBarStaysOnScreenInANarrowArea();
    void liveAndIdleConsole();
    void bayCaptionGivesWayToTheConnectionPill();
    void liveViewReportsItsVideoRect();
    void toolbarFitsANarrowPortraitPicture();
    void pointerNearTheBottomShowsTheToolbar();
    void pageSwitching();
    void stageShortcutsFollowThePage();
    void connectionStatus();
    void styleSheetPixels();
    void buildingWindowsLeavesTheAppSheetAlone();
};

// Each row pairs a hint written with modifier glyphs with the text expected for it. Together the
// rows pin down which parts are rewritten and which pass through: white space, brackets, closing
// punctuation and text without glyphs stay as they were.
void MainWindowTest::keyChordText_data()
{
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QString>("expected");
    QTest::newRow("two spaces kept") << QStringLiteral("Video  \u23181") << QStringLiteral("Video  Ctrl+1");
    QTest::newRow("brackets stay") << QStringLiteral("Undo the last AI change or snapshot (\u2318Z)")
                                   << QStringLiteral("Undo the last AI change or snapshot (Ctrl+Z)");
    QTest::newRow("option arrow") << QStringLiteral("Previous snapshot  \u2325\u2190")
                                  << QStringLiteral("Previous snapshot  Alt+\u2190");
    // This row and the next give the modifiers in opposite orders and expect the same text, so the
    // output order is fixed and does not follow the input. The row with three modifiers settles it
    // as Ctrl, Alt, Shift.
    QTest::newRow("shift command") << QStringLiteral("\u21E7\u2318Z") << QStringLiteral("Ctrl+Shift+Z");
    QTest::newRow("command shift") << QStringLiteral("\u2318\u21E7Z") << QStringLiteral("Ctrl+Shift+Z");
    QTest::newRow("all three, fixed order") << QStringLiteral("\u21E7\u2325\u2318S") << QStringLiteral("Ctrl+Alt+Shift+S");
    // When the key is itself a plus or a minus, a space replaces the joining plus, since "Ctrl++"
    // or "Ctrl+-" would be hard to read. The typographic minus sign is treated like the hyphen.
    QTest::newRow("plus key") << QStringLiteral("\u2318+") << QStringLiteral("Ctrl +");
    QTest::newRow("minus key") << QStringLiteral("\u2318-") << QStringLiteral("Ctrl -");
    QTest::newRow("minus sign key") << QStringLiteral("\u2318\u2212") << QStringLiteral("Ctrl \u2212");
    // Here the plus is followed by another key, so it counts as a joiner and is dropped. The
    // result is the same as for the equals key alone, in contrast to the row where plus is the
    // whole key.
    QTest::newRow("leading plus dropped") << QStringLiteral("\u2318+=") << QStringLiteral("Ctrl+=");
    QTest::newRow("equals key") << QStringLiteral("\u2318=") << QStringLiteral("Ctrl+=");
    QTest::newRow("lone command") << QStringLiteral("\u2318") << QStringLiteral("Ctrl");
    // Each side of a slash is converted as a chord of its own, which is why both halves get their
    // own "Ctrl" and both keep the space before their sign.
    QTest::newRow("slash joined") << QStringLiteral("Zoom \u2318+/\u2318-") << QStringLiteral("Zoom Ctrl +/Ctrl -");
    // Two slashes in a row leave an empty piece between them. It has to survive the split and
    // join, or one slash would be lost.
    QTest::newRow("empty piece kept") << QStringLiteral("\u23181//\u23182") << QStringLiteral("Ctrl+1//Ctrl+2");
    QTest::newRow("trailing punctuation") << QStringLiteral("press \u2318K.") << QStringLiteral("press Ctrl+K.");
    QTest::newRow("nested brackets") << QStringLiteral("((\u2318Z));") << QStringLiteral("((Ctrl+Z));");
    QTest::newRow("no glyphs, odd white space") << QStringLiteral("Saved  recordings\n\tand (more):")
                                               << QStringLiteral("Saved  recordings\n\tand (more):");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("only white space") << QStringLiteral(" \n ") << QStringLiteral(" \n ");
}

// The qualified name is needed: inside the class, the plain name would find this test slot and not
// the function under test. systemBarPosition below has the same clash.
void MainWindowTest::keyChordText()
{
    QFETCH(QString, hint);
    QFETCH(QString, expected);
    QCOMPARE(velmarinth::keyChordText(hint), expected);
}

// The bar is 190 px wide and stands 12 px from the right edge, but its x is not allowed below 8. A
// width of 1000 gives 1000 - 190 - 12 = 798 and 211 gives 9, while 200 would give -2 and so
// becomes 8.
void MainWindowTest::systemBarPosition_data()
{
    QTest::addColumn<int>("areaWidth");
    QTest::addColumn<QPoint>("expected");
    QTest::newRow("wide") << 1000 << QPoint(798, 8);
    QTest::newRow("just fits") << 211 << QPoint(9, 8);
    QTest::newRow("narrower than bar + 20") << 200 << QPoint(8, 8);
    QTest::newRow("narrower than the bar") << 100 << QPoint(8, 8);
}

void MainWindowTest::systemBarPosition()
{
    // The 190 passed here is the width that systemBarStaysOnScreenInANarrowArea checks on the real
    // bar, so the two must change together.
    QFETCH(int, areaWidth);
    QFETCH(QPoint, expected);
    QCOMPARE(velmarinth::systemBarPosition(areaWidth, 190), expected);
}

// The gap is the drawer's height plus 16, with -1 standing for no drawer at all and giving the
// same 16 as a closed one. The panel is centred, (1000 - 360) / 2 = 320, and its top is 800 - 64 -
// gap: a drawer of 95 gives a gap of 111 and a top of 625.
void MainWindowTest::bottomGapAndPanel_data()
{
    QTest::addColumn<int>("drawer");
    QTest::addColumn<int>("gap");
    QTest::addColumn<QPoint>("panel");
    QTest::newRow("no drawer") << -1 << 16 << QPoint(320, 720);
    QTest::newRow("drawer closed") << 0 << 16 << QPoint(320, 720);
    QTest::newRow("drawer half open") << 95 << 111 << QPoint(320, 625);
    QTest::newRow("drawer open") << 240 << 256 << QPoint(320, 480);
}

void MainWindowTest::bottomGapAndPanel()
{
    QFETCH(int, drawer);
    QFETCH(int, gap);
    QFETCH(QPoint, panel);
    QCOMPARE(consoleBottomGap(drawer), gap);
    QCOMPARE(controlPanelPosition(QSize(1000, 800), QSize(360, 64), gap), panel);
    // The drawer's top edge lies its own height above the bottom of the area. The -1 of the "no
    // drawer" row is raised to 0 first, because it is a marker for consoleBottomGap and not a
    // height.
    QCOMPARE(sessionsDrawerPosition(QSize(1000, 800), std::max(drawer, 0)), QPoint(0, 800 - std::max(drawer, 0)));
}

// The room is the width the toolbar may use: the area, or in Focus Mode a non-empty video
// rectangle, less 8 px on each side, and at least the floor passed by the test.
void MainWindowTest::toolbarRoom_data()
{
    QTest::addColumn<int>("areaWidth");
    QTest::addColumn<bool>("focus");
    QTest::addColumn<QRect>("video");
    QTest::addColumn<int>("room");
    QTest::newRow("by the area") << 1000 << false << QRect() << 984;
    QTest::newRow("video ignored outside Focus Mode") << 1000 << false << QRect(350, 0, 396, 800) << 984;
    // A 1170 by 2532 phone picture fitted into a height of 857 comes out 396 wide, and centred in
    // 1000 it starts at 302. The room is then 396 - 16 = 380.
    QTest::newRow("Focus Mode, portrait phone") << 1000 << true << QRect(302, 0, 396, 857) << 380;
    QTest::newRow("Focus Mode, empty video rectangle") << 1000 << true << QRect() << 984;
    // 200 - 16 = 184 lies under the floor of 300, so the room is wider than the picture itself.
    // The toolbar may then stand out past it, as the thin video row of toolbarPlacement expects.
    QTest::newRow("Focus Mode, picture below the floor") << 1000 << true << QRect(400, 0, 200, 800) << 300;
    QTest::newRow("area below the floor") << 150 << false << QRect() << 300;
}

void MainWindowTest::toolbarRoom()
{
    QFETCH(int, areaWidth);
    QFETCH(bool, focus);
    QFETCH(QRect, video);
    QFETCH(int, room);
    QCOMPARE(floatingToolbarRoom(areaWidth, focus, video, 300), room);
}

// Outside Focus Mode the toolbar is centred in the area with its lower edge `gap` above the area's
// bottom. In Focus Mode with a non-empty video rectangle, both the centring and the gap are
// measured from that rectangle, and followsVideo reports which of the two was used.
void MainWindowTest::toolbarPlacement_data()
{
    QTest::addColumn<QSize>("area");
    QTest::addColumn<int>("hint");
    QTest::addColumn<int>("gap");
    QTest::addColumn<bool>("focus");
    QTest::addColumn<QRect>("video");
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<bool>("followsVideo");

    const QSize area(1000, 800);
    // x is (1000 - 460) / 2 = 270 and y is 800 - 56 - 16 = 728, where 56 is the toolbar height the
    // test passes in.
    QTest::newRow("drawer closed") << area << 460 << 16 << false << QRect() << QPoint(270, 728) << false;
    QTest::newRow("drawer open 200") << area << 460 << 216 << false << QRect() << QPoint(270, 528) << false;
    QTest::newRow("video ignored outside Focus Mode")
        << area << 460 << 16 << false << QRect(350, 0, 300, 800) << QPoint(270, 728) << false;
    // The hint of 284 is the picture's 300 less 8 px on each side, so the toolbar starts at 350 +
    // 8 = 358.
    QTest::newRow("Focus Mode, toolbar at its room centred on the video")
        << area << 284 << 16 << true << QRect(350, 0, 300, 800) << QPoint(358, 728) << true;
    // The picture ends at 50 + 700 = 750, above the bottom of the area, so y is 750 - 56 - 16 =
    // 678. Measured from the area it would be 728.
    QTest::newRow("Focus Mode, wide video")
        << area << 400 << 16 << true << QRect(100, 50, 800, 700) << QPoint(300, 678) << true;
    QTest::newRow("Focus Mode, drawer open")
        << area << 400 << 116 << true << QRect(100, 50, 800, 700) << QPoint(300, 578) << true;
    QTest::newRow("Focus Mode, empty video rectangle")
        << area << 460 << 16 << true << QRect() << QPoint(270, 728) << false;
    // Never clipped: a picture thinner than the toolbar's narrowest form has
    // it standing out evenly on both sides.
    QTest::newRow("Focus Mode, video thinner than the toolbar")
        << area << 280 << 16 << true << QRect(500, 0, 10, 800) << QPoint(365, 728) << true;
    // A toolbar wider than the area stays centred even though x goes negative: (300 - 460) / 2 =
    // -80. Unlike the system bar, it is not pushed back to the left edge.
    QTest::newRow("area narrower than the toolbar")
        << QSize(300, 400) << 460 << 16 << false << QRect() << QPoint(-80, 328) << false;
}

void MainWindowTest::toolbarPlacement()
{
    QFETCH(QSize, area);
    QFETCH(int, hint);
    QFETCH(int, gap);
    QFETCH(bool, focus);
    QFETCH(QRect, video);
    QFETCH(QPoint, position);
    QFETCH(bool, followsVideo);
    const ToolbarPlacement placement = floatingToolbarPlacement(area, hint, 56, gap, focus, video);
    QCOMPARE(placement.position, position);
    QCOMPARE(placement.followsVideo, followsVideo);
}

// The window is moved first and shrunk only when it is larger than the screen. The top 30 px of
// the screen are kept free above it, so y is at least 30 and the greatest height is 1080 - 30 =
// 1050.
void MainWindowTest::clampToScreen_data()
{
    QTest::addColumn<QRect>("window");
    QTest::addColumn<QRect>("expected");
    const QRect screen(0, 0, 1920, 1080);
    QTest::newRow("inside stays") << QRect(240, 110, 1440, 860) << QRect(240, 110, 1440, 860);
    QTest::newRow("top above the screen") << QRect(240, -50, 1440, 860) << QRect(240, 30, 1440, 860);
    // Moving is enough here: the window ends flush with the right edge at x = 1920 - 1440 = 480,
    // and keeps its size and its y.
    QTest::newRow("off the right edge") << QRect(1800, 100, 1440, 860) << QRect(480, 100, 1440, 860);
    QTest::newRow("saved on a second screen") << QRect(2500, 200, 1440, 860) << QRect(480, 200, 1440, 860);
    QTest::newRow("larger than the screen") << QRect(0, 0, 2560, 1440) << QRect(0, 30, 1920, 1050);
}

void MainWindowTest::clampToScreen()
{
    QFETCH(QRect, window);
    QFETCH(QRect, expected);
    QCOMPARE(clampWindowToScreen(window, QRect(0, 0, 1920, 1080)), expected);
}

void MainWindowTest::construction()
{
    MainWindow window;
    QCOMPARE(window.windowTitle(), QStringLiteral("Velmarinth"));
    QCOMPARE(window.minimumSize(), QSize(900, 760));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The default size is only checked where it fits. 890 is the height of 860 plus the 30 px that
    // clampWindowToScreen keeps free at the top; on a smaller screen the window may be cut down.
    if (available.width() >= 1440 && available.height() >= 890)
        QCOMPARE(window.size(), QSize(1440, 860));
    // The window uses the system's own frame: both its own flag and the Qt window flag have to say
    // so.
    QVERIFY(!window.frameless);
    QVERIFY(!(window.windowFlags() & Qt::FramelessWindowHint));

    QCOMPARE(window.pageStack->count(), 4);
    QCOMPARE(window.currentPage(), MainWindow::WelcomePage);
    QCOMPARE(window.pageStack->widget(MainWindow::MainPage)->objectName(), QStringLiteral("mainPage"));
    QCOMPARE(window.pageStack->widget(MainWindow::StagePage)->objectName(), QStringLiteral("sessionViewerPage"));
    QCOMPARE(window.contentArea->objectName(), QStringLiteral("contentArea"));
    // Without mouse tracking Qt sends move events only while a button is held, so the pointer
    // nearing the bottom edge could not bring up the toolbar.
    QVERIFY(window.contentArea->testAttribute(Qt::WA_MouseTracking));

    QVERIFY(window.controlPanel);
    QCOMPARE(window.controlPanel->parentWidget(), window.contentArea);
    QCOMPARE(window.controlPanel->height(), 64);
    QVERIFY(window.controlPanel->isHidden());
    QVERIFY(window.floatingToolbar);
    QCOMPARE(window.floatingToolbar->parentWidget(), window.contentArea);
    QVERIFY(window.videoWidget);
    QVERIFY(!window.mainPageLive);
    QVERIFY(window.sidebarOpen);
    QVERIFY(window.statusBar()->isHidden());
    QCOMPARE(window.statusText->text(), QStringLiteral("Not Connected"));

    // The application style sheet is set by the constructor.
    QVERIFY(qApp->styleSheet().contains(QStringLiteral("QWidget { background-color: #111114; color: #FFFFFF; font-size: 16px; }")));
    QVERIFY(qApp->styleSheet().contains(QStringLiteral("QPushButton:focus { border: 3px solid #6C63FF; padding: 6px 14px; }")));
    // The sheet holds no literal percent sign, so one found here would be a placeholder such as %1
    // that was left unfilled.
    QVERIFY(!qApp->styleSheet().contains(QLatin1Char('%')));
}

void MainWindowTest::placesWidgetsAboveTheDrawer()
{
    MainWindow window;
    QVERIFY(showLiveMainPage(window, QSize(1200, 900)));
    QWidget *area = window.contentArea;
    // Layout runs through events after the window is shown, so the content area may not have its
    // final height yet.
    QTRY_VERIFY(area->height() > 300);

    // The content area is the parent and so deletes the double with the window. The window's
    // pointer to it is set by hand, because the placement methods find the drawer through that
    // member.
    auto *drawer = new DrawerDouble(area);
    drawer->setMaximumHeight(0);
    window.sessionsDrawer = drawer;
    window.controlPanel->show();

    // QRect::bottom() is y + height - 1, hence the extra 1: a widget that touches the area's
    // bottom edge gives 0.
    const auto bottomGapOf = [area](QWidget *w) { return area->height() - w->geometry().bottom() - 1; };

    window.placeSessionsDrawer();
    window.placeControlPanel();
    window.placeFloatingToolbar();
    QCOMPARE(bottomGapOf(window.controlPanel), 16);
    QCOMPARE(bottomGapOf(window.floatingToolbar), 16);
    QCOMPARE(window.controlPanel->x(), (area->width() - window.controlPanel->width()) / 2);
    QCOMPARE(window.floatingToolbar->x(), (area->width() - window.floatingToolbar->sizeHint().width()) / 2);

    // The drawer opens: both stand 16 px above its top edge, at every step.
    for (int height : {60, 190, 240}) {
        // The maximum height is what the placement reads. The resize is still needed, since
        // raising a maximum does not make a widget grow, and the geometry check below wants the
        // full height.
        drawer->setMaximumHeight(height);
        drawer->resize(area->width(), height);
        window.placeSessionsDrawer();
        window.placeControlPanel();
        window.placeFloatingToolbar();
        QCOMPARE(drawer->geometry(), QRect(0, area->height() - height, area->width(), height));
        QCOMPARE(bottomGapOf(window.controlPanel), height + 16);
        QCOMPARE(bottomGapOf(window.floatingToolbar), height + 16);
    }

    // A resize of the content area re-places everything through the filter.
    window.resize(1000, 820);
    // Nothing calls the placement methods here: the resize event alone must trigger them. The
    // waiting forms are used because a top-level resize may reach the content area only after
    // further events. The drawer is still 240 high, so the gap stays at 256.
    QTRY_COMPARE(drawer->width(), area->width());
    QTRY_COMPARE(bottomGapOf(window.controlPanel), 240 + 16);
    QCOMPARE(bottomGapOf(window.floatingToolbar), 240 + 16);
    QCOMPARE(window.controlPanel->x(), (area->width() - window.controlPanel->width()) / 2);

    // Focus Mode without a video rectangle places the toolbar by the area,
    // with the area's room.
    window.focusModeActive = true;
    window.placeFloatingToolbar();
    QCOMPARE(window.floatingToolbar->availableWidth(), area->width() - 16);
    QCOMPARE(bottomGapOf(window.floatingToolbar), 240 + 16);
}

void MainWindowTest::systemBarStaysOnScreenInANarrowArea()
{
    MainWindow window;
    // On the idle main page the area is wide enough for the normal rule, so the bar's first
    // position is the plain 12 px from the right edge. The squeeze further down then reaches the
    // lower limit: 150 - 190 - 12 = -52 becomes 8.
    window.resize(1200, 900);
    window.show();
    window.showMainPage();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    SystemBar *bar = window.systemBar;
    QVERIFY(bar);
    QCOMPARE(bar->parentWidget(), window.contentArea);
    QCOMPARE(bar->width(), 190);
    window.placeSystemBar();
    QCOMPARE(bar->pos(), QPoint(window.contentArea->width() - 190 - 12, 8));

    // The window cannot get that narrow; squeeze the content area itself. The
    // resize event arrives at once and the filter re-places the bar.
    window.contentArea->resize(150, 400);
    QCOMPARE(bar->pos(), QPoint(8, 8));
}

void MainWindowTest::liveAndIdleConsole()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.showMainPage();

    // Idle console: the toolbar stays hidden even when something shows it.
    QVERIFY(!window.floatingToolbar->isVisible());
    // Calling show() directly stands for any code that tries to reveal the toolbar. The window has
    // to keep it hidden for as long as the page is idle.
    window.floatingToolbar->show();
    QVERIFY(!window.floatingToolbar->isVisible());
    // The idle console in its scroll area, its shelf below; no live view.
    QVERIFY(window.stageScroll->isVisible());
    // The cast gives both sides of QCOMPARE the same pointer type, which its template needs.
    QCOMPARE(window.stageScroll->widget(), static_cast<QWidget *>(window.stageConsole));
    QVERIFY(window.stageConsole->sessionsShelf()->isVisible());
    // The shelf is reached through the console but is a child of the content area, so hiding the
    // console does not hide it. That is why its visibility is checked again once the page is live.
    QCOMPARE(window.stageConsole->sessionsShelf()->parentWidget(), window.contentArea);
    QVERIFY(!window.videoWidget->isVisible());
    // Its keys work at once: the console holds the focus.
    QVERIFY(window.stageConsole->isAncestorOf(QApplication::focusWidget())
            || QApplication::focusWidget() == window.stageConsole);

    window.setMainPageLive(true);
    QVERIFY(window.mainPageLive);
    QVERIFY(window.floatingToolbar->isVisible());
    // isVisible() is Qt's state of the widget and isShown() is the toolbar's own. They are checked
    // together so that a switch of state cannot leave them disagreeing.
    QVERIFY(window.floatingToolbar->isShown());
    QVERIFY(window.videoWidget->isVisible());
    QVERIFY(!window.stageScroll->isVisible());
    QVERIFY(!window.stageConsole->sessionsShelf()->isVisible());

    window.setMainPageLive(false);
    QVERIFY(window.stageScroll->isVisible());
    QVERIFY(!window.videoWidget->isVisible());
    QVERIFY(!window.floatingToolbar->isVisible());
    QVERIFY(!window.floatingToolbar->isShown());
    window.setMainPageLive(false); // unchanged: nothing happens
    QVERIFY(!window.mainPageLive);
}

void MainWindowTest::bayCaptionGivesWayToTheConnectionPill()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.showMainPage();
    QLabel *caption = nullptr;
    // The caption is found by its exact text, so changing that wording in the console means
    // changing it here too.
    for (QLabel *label : window.stageConsole->findChildren<QLabel *>())
        if (label->text() == QStringLiteral("SECOND SCREEN \u00b7 IPHONE"))
            caption = label;
    QVERIFY(caption);
    QVERIFY(caption->isVisible());

    // The pill names the phone; the caption under the bay would repeat it.
    window.systemBar->setConnected(QStringLiteral("Ada's iPhone"));
    QVERIFY(window.systemBar->isVisible());
    QVERIFY(!caption->isVisible());
    // Focus Mode sends the pill away: the caption comes back.
    window.systemBar->setBarVisible(false);
    QVERIFY(caption->isVisible());
    window.systemBar->setBarVisible(true);
    window.systemBar->setDisconnected();
    QVERIFY(caption->isVisible());
}

void MainWindowTest::liveViewReportsItsVideoRect()
{
    MainWindow window;
    window.resize(1200, 900);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.showMainPage();
    VideoWidget *live = window.videoWidget;
    QCOMPARE(live->parentWidget(), window.contentArea);
    QCOMPARE(live->objectName(), QStringLiteral("liveView"));
    // Live, it fills the content area; no picture yet.
    window.setMainPageLive(true);
    // The live view gets its size from the layout, so this waits for it. The picture rectangle
    // below is worked out from that size.
    QTRY_COMPARE(live->size(), window.contentArea->size());
    QVERIFY(window.liveVideoRect().isEmpty());

    QImage phone(1170, 2532, QImage::Format_RGB32);
    phone.fill(qRgb(40, 60, 200));
    live->updateFrame(phone);
    // Read straight after updateFrame with no events in between, so the rectangle must already
    // describe the new frame.
    const QRect r = window.liveVideoRect();
    QCOMPARE(r, live->videoRect());
    QCOMPARE(r, aspectFitRect(QSize(1170, 2532), live->size()));

    // Focus Mode gives the toolbar the picture's room and centres it there.
    window.focusModeActive = true;
    window.placeFloatingToolbar();
    FloatingToolbar *bar = window.floatingToolbar;
    // The same rule as in toolbarRoom, now on real widgets: the picture's width less 16, or the
    // toolbar's own minimum if that is larger.
    QCOMPARE(bar->availableWidth(), std::max(r.width() - 16, FloatingToolbar::kMinimumRoom));
    QVERIFY(bar->width() <= bar->availableWidth());
    QCOMPARE(bar->x(), r.x() + (r.width() - bar->sizeHint().width()) / 2);
    QCOMPARE(bar->geometry().bottom() + 1, r.y() + r.height() - 16);

    // The session ends: no picture, placement by the area again.
    live->clearFrame();
    QVERIFY(window.liveVideoRect().isEmpty());
    window.placeFloatingToolbar();
    QCOMPARE(bar->availableWidth(), window.contentArea->width() - 16);
}

// A portrait iPhone mirrored in a 1080p window is a picture 396 px wide.
// Whatever the toolbar shows, it stays inside that picture, 8 px in, and
// what does not fit is one click away in its "More actions" menu.
void MainWindowTest::toolbarFitsANarrowPortraitPicture()
{
    MainWindow window;
    QVERIFY(showLiveMainPage(window, QSize(1200, 900)));
    VideoWidget *live = window.videoWidget;
    QTRY_COMPARE(live->size(), window.contentArea->size());
    // A height above 396 keeps the test picture portrait, which is the case under test.
    QVERIFY(live->height() >= 400);
    // A picture as tall as the view and 396 px wide shows unscaled.
    QImage phone(396, live->height(), QImage::Format_RGB32);
    phone.fill(qRgb(40, 60, 200));
    live->updateFrame(phone);
    const QRect picture = window.liveVideoRect();
    QCOMPARE(picture.width(), 396);

    // The window's flag has to be set before the toolbar's, because setFocusModeActive on the bar
    // triggers the placement and the placement reads the window's flag. The room is then 396 - 16
    // = 380.
    window.focusModeActive = true;
    FloatingToolbar *bar = window.floatingToolbar;
    bar->setFocusModeAvailable(true);
    bar->setFocusModeActive(true); // re-placed through toolbarResized
    QCOMPARE(bar->availableWidth(), 380);
    const QRect inside = picture.adjusted(8, 0, -8, 0);
    // Pending events are run first, so that layout and re-centring caused by the last change have
    // taken effect. A failed check leaves only this lambda: the failure is recorded against the
    // test and the steps after it still run.
    const auto check = [&](const char *step) {
        QCoreApplication::processEvents();
        const QRect at(bar->pos(), bar->size());
        QVERIFY2(inside.contains(at), qPrintable(QStringLiteral("%1: toolbar %2,%3 %4x%5 outside %6,%7 %8x%9")
                                                     .arg(QLatin1String(step))
                                                     .arg(at.x()).arg(at.y()).arg(at.width()).arg(at.height())
                                                     .arg(inside.x()).arg(inside.y()).arg(inside.width())
                                                     .arg(inside.height())));
        // The actual width is used and not the size hint, so this also catches a bar that changed
        // its width without being moved. At the full 380 px the offset from the picture's edge is
        // 8.
        QCOMPARE(bar->x(), picture.x() + (picture.width() - bar->width()) / 2);
    };
    check("idle");
    bar->setConnected(true);
    check("connected");

    // The annotate tool's swatches widen the bar without toolbarResized: the
    // window centres it again all the same.
    auto *annotate = bar->findChild<QPushButton *>(QStringLiteral("annotateButton"));
    QVERIFY(annotate);
    // Selecting the tool must really change the width, or the centring check after it would prove
    // nothing.
    const int before = bar->width();
    annotate->click();
    QCOMPARE(bar->activeTool(), QStringLiteral("annotate"));
    QVERIFY(bar->width() != before);
    QVERIFY(bar->isCompact());
    check("annotating");
    bar->setRecordingState(RecordingActive);
    bar->setElapsed(6005);
    check("recording, annotating");
    bar->setRecordingState(RecordingPaused);
    check("paused, annotating");
    bar->setRecordingState(RecordingIdle);
    check("take saved");

    // The exit from Focus Mode and the menu stay in the row.
    auto *focus = bar->findChild<QPushButton *>(QStringLiteral("focusModeButton"));
    auto *more = bar->findChild<QPushButton *>(QStringLiteral("moreButton"));
    QVERIFY(focus && more);
    QVERIFY(focus->isVisible());
    QVERIFY(more->isVisible());
    // The button's own position is relative to its parent, while `inside` is in content area
    // coordinates, so it has to be mapped first.
    QVERIFY(inside.contains(QRect(more->mapTo(window.contentArea, QPoint(0, 0)), more->size())));

    // Out of Focus Mode, the content area's room brings everything back.
    window.focusModeActive = false;
    bar->clearActiveTool();
    bar->setFocusModeActive(false);
    QCOMPARE(bar->availableWidth(), window.contentArea->width() - 16);
    QVERIFY(!bar->isCompact());
}

void MainWindowTest::pointerNearTheBottomShowsTheToolbar()
{
    MainWindow window;
    QVERIFY(showLiveMainPage(window, QSize(1000, 800)));
    FloatingToolbar *bar = window.floatingToolbar;
    bar->hideAnimated();
    QVERIFY(!bar->isShown());

    // Sends the move straight to the content area with no button held, as hovering does. The real
    // pointer is not touched, so its position on the machine has no effect.
    const auto moveTo = [&window](int y) {
        const QPointF local(300, y);
        QMouseEvent move(QEvent::MouseMove, local, window.contentArea->mapToGlobal(local), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(window.contentArea, &move);
    };
    const int h = window.contentArea->height();
    // The strip that brings the toolbar up is the lowest 60 px, counted from its upper edge: in an
    // area 700 px high, y = 639 does nothing and y = 640 shows it.
    moveTo(h - 61);
    QVERIFY(!bar->isShown());
    moveTo(h - 60);
    QVERIFY(bar->isShown());

    // On the idle console the same move does nothing.
    bar->hideAnimated();
    window.setMainPageLive(false);
    moveTo(h - 5);
    QVERIFY(!bar->isShown());
}

// The top bar leads the window's column; the settings page is page 3, goes
// back to the console and reaches the window through its host interface.
void MainWindowTest::stageSettingsPlacement()
{
    MainWindow window;
    auto *bar = qobject_cast<stage::StageTopBar *>(window.stageTopBar);
    QVERIFY(bar);
    auto *column = qobject_cast<QVBoxLayout *>(window.centralWidget()->layout());
    QVERIFY(column);
    QCOMPARE(column->itemAt(0)->widget(), bar);
    auto *page = qobject_cast<stage::StageSettingsPage *>(window.pageStack->widget(MainWindow::SettingsPage));
    QVERIFY(page);
    QCOMPARE(window.settingsPage, page);

    // The device lists are read when the page's Capture section is first on
    // screen, never when the window shows (reading cameras wakes the
    // desktop's device monitor).
    int reads = 0;
    // The page gets a made-up device source before the window is shown, so no real camera is
    // touched and every camera read is counted from the start.
    CaptureDeviceSource devices;
    devices.cameras = [&reads] {
        ++reads;
        return QList<CaptureDevice>{{"cam", QStringLiteral("Camera"), true}};
    };
    devices.microphones = [] { return QList<CaptureDevice>{}; };
    page->setDeviceSource(devices);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(reads, 0);

    window.showStageSettings();
    QCOMPARE(window.currentPage(), MainWindow::SettingsPage);
    // The lists are read off the GUI thread: wait for them to come back.
    QVERIFY(page->devicesPopulated());
    QTRY_VERIFY_WITH_TIMEOUT(!page->devicesLoading(), 30000);
    QCOMPARE(reads, 1);
    QCOMPARE(page->currentCameraId(), QByteArray("cam"));
    emit page->backRequested();
    QCOMPARE(window.currentPage(), MainWindow::MainPage);

    QSignalSpy checks(&window, &MainWindow::checkForUpdatesRequested);
    // The page is no longer the current one, but click() works on a hidden button as long as it is
    // enabled.
    page->checkNowButton()->click();
    QCOMPARE(checks.count(), 1);
    // The page's Focus Mode switch goes through the window's own rule: not
    // available, nothing changes.
    QSignalSpy focus(&window, &MainWindow::focusModeChanged);
    // While Focus Mode is unavailable the request is dropped and not remembered: making it
    // available later does not switch it on, so the call is repeated.
    window.setFocusModeFromSettings(true);
    QCOMPARE(focus.count(), 0);
    window.setFocusModeAvailable(true);
    window.setFocusModeFromSettings(true);
    QCOMPARE(focus.count(), 1);
    QVERIFY(window.focusModeSetting);
}

void MainWindowTest::pageSwitching()
{
    MainWindow window;
    QSignalSpy pages(&window, &MainWindow::pageChanged);
    window.showMainPage();
    window.showMainPage();
    // pageChanged is emitted for every call, even when the page asked for is already the current
    // one. The welcome page set during construction is not counted, since the spy is attached
    // later.
    QCOMPARE(pages.count(), 2);
    QCOMPARE(pages.at(1).at(0).value<MainWindow::Page>(), MainWindow::MainPage);

    // The view has to be chosen before showStage, which builds the window title from it.
    window.stageView = 1;
    window.showStage();
    QCOMPARE(window.currentPage(), MainWindow::StagePage);
    QCOMPARE(window.windowTitle(), QStringLiteral("Velmarinth \u2014 Guide"));
    const QRect available = window.screen()->availableGeometry();
    // The stage page asks for at least 1360 by 820 but no more than the screen offers. On 1920 by
    // 1040 that is 1360 by 820, and on 1280 by 700 it is the whole 1280 by 700.
    QCOMPARE(window.minimumSize(), QSize(std::min(available.width(), 1360), std::min(available.height(), 820)));

    window.showStageSettings();
    QCOMPARE(window.currentPage(), MainWindow::SettingsPage);
    // The settings page keeps the title it was opened from but puts the smaller minimum size back,
    // so the two are handled separately.
    QCOMPARE(window.windowTitle(), QStringLiteral("Velmarinth \u2014 Guide"));
    QCOMPARE(window.minimumSize(), QSize(900, 760));

    window.showWelcome();
    QCOMPARE(window.currentPage(), MainWindow::WelcomePage);
    QCOMPARE(window.windowTitle(), QStringLiteral("Velmarinth"));
    // Two calls for the main page and one each for stage, settings and welcome.
    QCOMPARE(pages.count(), 5);
}

void MainWindowTest::stageShortcutsFollowThePage()
{
    MainWindow window;
    int fired = 0;
    // The window may already have shortcuts of its own in the list, so only the increase by one is
    // checked.
    const qsizetype before = window.stageShortcuts.size();
    QShortcut *shortcut = window.addStageShortcut(QKeySequence(Qt::CTRL | Qt::Key_F9), [&fired] { ++fired; });
    QCOMPARE(window.stageShortcuts.size(), before + 1);
    // A shortcut added while another page is showing starts out disabled. Otherwise it would work
    // on the welcome page until the first page switch.
    QVERIFY(!shortcut->isEnabled());
    QCOMPARE(shortcut->context(), Qt::WindowShortcut);
    window.showStage();
    QVERIFY(shortcut->isEnabled());
    // Emitting the signal by hand tests the connection to the callback without needing keyboard
    // focus or an active window.
    emit shortcut->activated();
    QCOMPARE(fired, 1);
    // The three methods share one signature, so their pointers can stand in one list. From the
    // second round on the shortcut is already off, and the check is that it stays off.
    for (auto show : {&MainWindow::showMainPage, &MainWindow::showWelcome, &MainWindow::showStageSettings}) {
        (window.*show)();
        QVERIFY(!shortcut->isEnabled());
    }
}

void MainWindowTest::connectionStatus()
{
    MainWindow window;
    QSignalSpy status(&window, &MainWindow::connectionStatusChanged);
    window.setConnectionStatus(QStringLiteral("Connected: Ana's iPhone"), QStringLiteral("#2ECC71"));
    QCOMPARE(window.statusText->text(), QStringLiteral("Connected: Ana's iPhone"));
    QVERIFY(window.statusDot->styleSheet().contains(QStringLiteral("#2ECC71")));
    // Without a colour argument the dot falls back to the default grey and does not keep the green
    // of the call before.
    window.setConnectionStatus(QStringLiteral("Waiting"));
    QVERIFY(window.statusDot->styleSheet().contains(QStringLiteral("#71717a")));
    // Device names are outside text: never interpreted as markup.
    QCOMPARE(window.statusText->textFormat(), Qt::PlainText);
    // setConnectionStatus only changes the labels and does not emit connectionStatusChanged, so a
    // caller cannot count on the signal from it.
    QCOMPARE(status.count(), 0);
}

void MainWindowTest::styleSheetPixels()
{
    MainWindow window;
    QVERIFY(showLiveMainPage(window, QSize(1000, 800)));
    window.controlPanel->show();
    window.placeControlPanel();
    QCoreApplication::processEvents();

    // grab() paints the area with its children into an image. The positions used below are widget
    // coordinates, which match image pixels at a device pixel ratio of 1.
    const QImage shot = window.contentArea->grab().toImage();
    // The content area is black; the control panel's body is its dark grey
    // (30, 30, 30 at alpha 217) over it, its round record button red.
    QVERIFY(near(shot.pixelColor(5, 5), QColor(0, 0, 0)));
    const QRect panel = window.controlPanel->geometry();
    // The expected grey is 30 * 217 / 255, about 25.5, over black. The sample is taken 6 px in
    // from the left edge at mid-height, on the panel's own body.
    QVERIFY2(near(shot.pixelColor(panel.left() + 6, panel.center().y()), QColor(25, 25, 25)),
             qPrintable(shot.pixelColor(panel.left() + 6, panel.center().y()).name()));
    auto *record = window.controlPanel->findChild<QWidget *>(QStringLiteral("recordButton"));
    const QPoint recordCentre = record->mapTo(window.contentArea, record->rect().center());
    QVERIFY2(near(shot.pixelColor(recordCentre), QColor(0xE5, 0x48, 0x4D)), qPrintable(shot.pixelColor(recordCentre).name()));
}

namespace {

// Counts the style changes a widget is told of: each change of the
// application's sheet re-polishes every widget there is.
class StyleChangeCounter : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::StyleChange)
            ++count;
        // Returning false lets the event go on to the widget, so counting does not change how it
        // behaves.
        return false;
    }
};

} // namespace

void MainWindowTest::buildingWindowsLeavesTheAppSheetAlone()
{
    // The sheet belongs to the whole process, so the old one is kept and put back at the end for
    // whatever runs next.
    const QString before = qApp->styleSheet();
    MainWindow::applyAppStyleSheet();
    const QString sheet = qApp->styleSheet();
    QCOMPARE(sheet, MainWindow::appStyleSheet());
    // The dark tooltip rule is in the sheet once, so the console finds it.
    QCOMPARE(sheet.count(QStringLiteral("vm-tooltip-dark")), 1);
    QCOMPARE(sheet.count(QStringLiteral("QToolTip {")), 1);

    QWidget bystander;
    // Polishing the widget now keeps its own first styling out of the count, since the filter is
    // installed only afterwards.
    bystander.ensurePolished();
    StyleChangeCounter counter;
    bystander.installEventFilter(&counter);
    {
        // Two windows, as a program test builds one after the other.
        MainWindow first;
        MainWindow second;
        QCOMPARE(qApp->styleSheet(), sheet);
    }
    // Comparing the sheet's text is not enough: setting an identical sheet again would leave the
    // text equal and still restyle every widget. The count shows that neither window set it at
    // all.
    QCOMPARE(counter.count, 0);
    qApp->setStyleSheet(before);
}

// The test class uses Q_OBJECT inside a .cpp file, so the code that moc generates for it has to be
// included here, after the class definition.
VELMARINTH_TEST_MAIN(MainWindowTest)
#include "tst_main_window.moc"
