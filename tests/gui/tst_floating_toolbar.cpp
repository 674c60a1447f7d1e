// The floating toolbar: pinning and auto-hide, tools holding the hide, tool
// and colour signals, the connection rules, the take clock, Focus Mode
// availability, and its icons and body as pixels; in a narrow room, the
// "More actions" menu that takes what does not fit.

#include "gui/FloatingToolbar.h"
#include "gui/MainWindow.h"
#include "tests/support/TestMain.h"

#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSvgRenderer>

using namespace velmarinth;

namespace {

// Short timers: hide after 40 ms, fades of 20 ms, "Saved" for 60 ms.
const FloatingToolbar::Timings kFast{40, 20, 60, 5};

// Looks up a part of the bar by object name and stops the whole run with its name if there is
// none, so callers can use the result unchecked. T defaults to QPushButton; QWidget is enough
// where a test only asks whether something is hidden.
template <typename T = QPushButton> T *child(FloatingToolbar &bar, const char *name)
{
    T *w = bar.findChild<T *>(QLatin1String(name));
    if (!w)
        qFatal("missing child %s", name);
    return w;
}

// Sent straight to the bar, so hover does not depend on where the real pointer is. sendEvent()
// delivers at once: the bar has reacted when this returns.
void enter(FloatingToolbar &bar)
{
    QEnterEvent event(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&bar, &event);
}

// The counterpart of enter(). Tests that show a window also call it first, to undo a hover that
// the real pointer may have caused by resting where the window opened.
void leave(FloatingToolbar &bar)
{
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(&bar, &event);
}

// Waits long enough for an auto-hide plus its fade to have happened.
void waitPastHide()
{
    // 40 + 20 + 60 = 120 ms, so a bar that is still shown afterwards was held and not just slow.
    QTest::qWait(kFast.autoHideMs + kFast.fadeMs + 60);
}

// An action that may leave the row: its widget there and its entry in the
// "More actions" menu. Listed least important first, the order in which
// they leave; "Record screen instead" has its own row.
struct Spare {
    // Object name of the widget in the row, also the key that offered() decides by.
    const char *widget;
    const char *entry; // object name of the menu entry; empty: the colour submenu
};
// The order is part of the test: checkFit() walks it from the first to go to the last and reports
// an action that left before a less important one. Reordering the bar's priorities means
// reordering this table.
const Spare kSpares[] = {{"sessionsButton", "sessionsButtonAction"}, {"zoomButton", "zoomButtonAction"},
                         {"spotlightButton", "spotlightButtonAction"}, {"webcamButton", "webcamButtonAction"},
                         {"screenshotButton", "screenshotButtonAction"}, {"swatchRow", ""},
                         {"annotateButton", "annotateButtonAction"}};

// Finds an entry by object name. An empty name stands for the colour submenu, whose entry is the
// submenu's own menuAction(). Like child(), it ends the run when nothing matches; the return after
// qFatal() is only there for the compiler.
QAction *menuEntry(FloatingToolbar &bar, const char *entry)
{
    auto *menu = bar.findChild<QMenu *>(QStringLiteral("moreActionsMenu"));
    if (!menu)
        qFatal("no More actions menu");
    if (!*entry)
        return bar.findChild<QMenu *>(QStringLiteral("annotateColourMenu"))->menuAction();
    for (QAction *a : menu->actions()) {
        if (a->objectName() == QLatin1String(entry))
            return a;
    }
    qFatal("no menu entry %s", entry);
    return nullptr;
}

// Which actions the toolbar's state offers, decided here from the rules,
// not read back from the toolbar.
bool offered(const FloatingToolbar &bar, const QString &widget)
{
    // Zoom and spotlight need a connected phone.
    if (widget == QLatin1String("zoomButton") || widget == QLatin1String("spotlightButton"))
        return bar.isConnected();
    // Saved recordings goes away only when Focus Mode and a connection come together; either alone
    // leaves it.
    if (widget == QLatin1String("sessionsButton"))
        return !(bar.focusModeActive() && bar.isConnected());
    if (widget == QLatin1String("swatchRow"))
        return bar.activeTool() == QLatin1String("annotate");
    if (widget == QLatin1String("recordScreenInsteadButton"))
        return bar.isConnected() && bar.recordingState() == RecordingIdle;
    // Webcam, screenshot and annotate are offered in every state.
    return true;
}

// Every offered action sits in exactly one place, row or menu, the ones in
// the menu are the least important, and the bar is no wider than its room.
// Returns what is wrong, or an empty string.
QString checkFit(FloatingToolbar &bar, int room)
{
    // Problems are collected instead of stopping at the first, so one failure message shows the
    // whole state of the bar.
    QStringList wrong;
    // The hint counts as well as the current width: a hint over the room would let the next
    // adjustSize() widen the bar past it.
    if (bar.width() > room || bar.sizeHint().width() > room)
        wrong << QStringLiteral("width %1 (hint %2) over the room").arg(bar.width()).arg(bar.sizeHint().width());
    bool anyInMenu = false;
    bool rowSeen = false;
    // The extra button joins the list for the one-place check only; the order check below leaves
    // it out by name.
    QList<Spare> spares(std::begin(kSpares), std::end(kSpares));
    spares.append(Spare{"recordScreenInsteadButton", "recordScreenInsteadButtonAction"});
    for (const Spare &spare : spares) {
        const QString name = QLatin1String(spare.widget);
        // isHidden() reads the widget's own flag, which holds even for a bar that was never shown;
        // isVisible() would be false there. The menu action likewise reports its own flag, so the
        // menu need not be open.
        const bool inRow = !child<QWidget>(bar, spare.widget)->isHidden();
        const bool inMenu = menuEntry(bar, spare.entry)->isVisible();
        // Equal flags are wrong both ways: true and true means shown twice, false and false means
        // lost.
        if (offered(bar, name) && inRow == inMenu)
            wrong << QStringLiteral("%1 in the row %2, in the menu %3").arg(name).arg(inRow).arg(inMenu);
        if (!offered(bar, name) && (inRow || inMenu))
            wrong << QStringLiteral("%1 shown but not offered").arg(name);
        anyInMenu = anyInMenu || inMenu;
        // Least important first: once one offered action stays, so do all
        // the more important ones (the hint row's button stands apart).
        if (name != QLatin1String("recordScreenInsteadButton") && offered(bar, name)) {
            // If sessions is still in the row and zoom is in the menu, rowSeen is already true
            // when zoom's turn comes, and zoom is reported.
            if (inMenu && rowSeen)
                wrong << QStringLiteral("%1 left before a less important action").arg(name);
            rowSeen = rowSeen || inRow;
        }
    }
    // The button has to be hidden exactly when the menu has no entry, so equal values are the
    // error.
    if (child(bar, "moreButton")->isHidden() == anyInMenu)
        wrong << QStringLiteral("More actions button does not match the menu");
    if (bar.isCompact() != anyInMenu)
        wrong << QStringLiteral("isCompact %1").arg(bar.isCompact());
    // Always in the row: record or the take's own controls, and Focus Mode.
    if (child(bar, "focusModeButton")->isHidden())
        wrong << QStringLiteral("Focus Mode button gone");
    // Idle needs the record button; a running or paused take needs the group with its controls.
    if (bar.recordingState() == RecordingIdle ? child(bar, "recordButton")->isHidden()
                                              : child<QWidget>(bar, "recordingGroup")->isHidden())
        wrong << QStringLiteral("record / stop gone");
    // With nothing collected this is the empty string, which callers take as a pass.
    return wrong.join(QStringLiteral("; "));
}

} // namespace

// Each test builds its own bar, drives it through its setters, button clicks or sent events, and
// reads it back through getters, signal spies and named children. Tests about hiding use the short
// kFast timings. Where the bar is never shown, checks go by isHidden().
class FloatingToolbarTest : public QObject {
    Q_OBJECT
private slots:
    // Applied before a bar is built, so that the measured sizes and the grabbed pixels include the
    // application's style.
    void initTestCase() { MainWindow::applyAppStyleSheet(); }
    void construction();
    void pinnedNeverHides();
    void unpinnedIdleHidesAndLetsClicksThrough();
    void hoverHoldsTheHide();
    void annotateHoldsTheHide();
    void recordingHoldsTheHideButNotHideAnimated();
    void toolSignals();
    void swatchColour();
    void disconnectClearsSpotlightAndZoom_data();
    void disconnectClearsSpotlightAndZoom();
    void connectedTwiceResizesOnce();
    void recordTargetFollowsConnection();
    void takeClockExcludesPauses();
    void stopShowsSavedForItsTime();
    void setElapsedFormats_data();
    void setElapsedFormats();
    void pauseButtonByState();
    void focusModeAvailabilityRestoresTip();
    void focusModeHidesSavedRecordingsWhileConnected();
    void iconsAndBodyPixels();
    void sizeIsFinalWhenResizedIsEmitted();
    void fitsItsRoom_data();
    void fitsItsRoom();
    void menuEntriesActLikeTheirButtons_data();
    void menuEntriesActLikeTheirButtons();
    void menuFollowsTheButtonsState();
    void openMenuHoldsTheHide();
};

// Eight rooms, Focus Mode off and on, idle and recording: 32 rows. The smallest room comes from
// the toolbar's own constant, so the test follows it when that limit moves.
void FloatingToolbarTest::fitsItsRoom_data()
{
    QTest::addColumn<int>("room");
    QTest::addColumn<bool>("focusAvailable");
    QTest::addColumn<bool>("recording");
    for (int room : {FloatingToolbar::kMinimumRoom, 340, 380, 440, 520, 640, 800, 1400}) {
        for (bool focus : {false, true}) {
            for (bool recording : {false, true}) {
                QTest::addRow("%d px, Focus %s, %s", room, focus ? "on" : "off", recording ? "recording" : "idle")
                    << room << focus << recording;
            }
        }
    }
}

// Through every state the bar meets in a room: connected or not, tools,
// swatches, a pause, "Saved" after the take.
void FloatingToolbarTest::fitsItsRoom()
{
    QFETCH(int, room);
    QFETCH(bool, focusAvailable);
    QFETCH(bool, recording);
    FloatingToolbar bar;
    bar.setFocusModeAvailable(focusAvailable);
    bar.setRoom(room);
    QCOMPARE(bar.availableWidth(), room);
    // QVERIFY2 leaves only this lambda, so a failed step is recorded under its name and the test
    // goes on to the next.
    const auto fits = [&](const char *step) {
        const QString wrong = checkFit(bar, room);
        QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(step), wrong)));
    };
    fits("fresh");
    bar.setConnected(true);
    // With the connection this takes saved recordings out of the offer, so that action must be in
    // neither the row nor the menu.
    if (focusAvailable)
        bar.setFocusModeActive(true);
    fits("connected");
    if (recording) {
        bar.setRecordingState(RecordingActive);
        bar.setElapsed(6005); // the widest time the pill shows in practice
        fits("recording");
    }
    // The tools, whether in the row or the menu.
    for (const char *tool : {"annotate", "zoom", "spotlight", "annotate"}) {
        // The tool's button is named after it, "annotate" giving "annotateButton". No tool in the
        // list follows itself, so each activation switches one on and none toggles off.
        QPushButton *button = child(bar, (QByteArray(tool) + "Button").constData());
        // Uses whichever way in is open at this width, as a user would; the result must be the
        // same.
        if (button->isHidden())
            menuEntry(bar, (QByteArray(tool) + "ButtonAction").constData())->trigger();
        else
            button->click();
        QCOMPARE(bar.activeTool(), QLatin1String(tool));
        fits(tool);
    }
    if (recording) {
        bar.setRecordingState(RecordingPaused);
        fits("paused");
        bar.setRecordingState(RecordingIdle);
        // isVisibleTo() asks whether the label would show along with the bar, as the bar itself is
        // not on screen. The "Saved" label needs room too, hence another fit check.
        QVERIFY(child<QLabel>(bar, "savedLabel")->isVisibleTo(&bar));
        fits("saved");
    }
    // Annotate is the last tool chosen and survives the disconnect, so the swatches are still
    // offered here. They leave with clearActiveTool() below.
    bar.setConnected(false);
    fits("disconnected");
    bar.clearActiveTool();
    fits("no tool");

    // The widest rooms take everything in the row; the narrowest cannot.
    if (room >= 800)
        QVERIFY(!bar.isCompact());
    // Connected again, because that adds zoom, spotlight and "Record screen instead"; the
    // narrowest room cannot hold those as well.
    if (room == FloatingToolbar::kMinimumRoom) {
        bar.setConnected(true);
        QVERIFY(bar.isCompact());
    }
    // No limit at all gives the full row back.
    bar.setRoom(0);
    // A room of 0 means no limit, and it reads back as Qt's largest widget width, not as 0.
    QCOMPARE(bar.availableWidth(), QWIDGETSIZE_MAX);
    QVERIFY(!bar.isCompact());
    QVERIFY(checkFit(bar, QWIDGETSIZE_MAX).isEmpty());
}

void FloatingToolbarTest::menuEntriesActLikeTheirButtons_data()
{
    QTest::addColumn<QByteArray>("entry");
    // Kept as SIGNAL() text so that one test body can spy on different signals. The tool column is
    // empty for entries that are plain actions.
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<QString>("tool");
    QTest::newRow("screenshot") << QByteArray("screenshotButtonAction") << QByteArray(SIGNAL(screenshotClicked()))
                                << QString();
    QTest::newRow("webcam") << QByteArray("webcamButtonAction") << QByteArray(SIGNAL(presenterClicked())) << QString();
    QTest::newRow("saved recordings") << QByteArray("sessionsButtonAction") << QByteArray(SIGNAL(sessionsClicked()))
                                      << QString();
    QTest::newRow("record screen instead") << QByteArray("recordScreenInsteadButtonAction")
                                           << QByteArray(SIGNAL(recordScreenInsteadClicked())) << QString();
    QTest::newRow("spotlight") << QByteArray("spotlightButtonAction")
                               << QByteArray(SIGNAL(toolActivated(QString))) << QStringLiteral("spotlight");
    QTest::newRow("annotate") << QByteArray("annotateButtonAction") << QByteArray(SIGNAL(toolActivated(QString)))
                              << QStringLiteral("annotate");
    QTest::newRow("zoom") << QByteArray("zoomButtonAction") << QByteArray(SIGNAL(toolActivated(QString)))
                          << QStringLiteral("zoom");
}

// Squeezed to its narrowest, the bar's menu entries emit what the buttons
// do, and a tool chosen from the menu is checked there and toggles off again.
void FloatingToolbarTest::menuEntriesActLikeTheirButtons()
{
    QFETCH(QByteArray, entry);
    QFETCH(QByteArray, signal);
    QFETCH(QString, tool);
    FloatingToolbar bar;
    // Without a connection zoom, spotlight and "Record screen instead" would not be offered, and
    // their rows would fail at the visibility check.
    bar.setConnected(true);
    bar.setRoom(10); // below any real room: everything that can leave has left
    QCOMPARE(bar.availableWidth(), 10);
    QAction *action = menuEntry(bar, entry.constData());
    QVERIFY(action->isVisible());
    QVERIFY(action->isEnabled());
    // The signal is watched on the bar, not on the action: what counts is that users of the
    // toolbar cannot tell the menu from the button.
    QSignalSpy spy(&bar, signal.constData());
    action->trigger();
    QCOMPARE(spy.count(), 1);
    if (!tool.isEmpty()) {
        QCOMPARE(spy.at(0).at(0).toString(), tool);
        QCOMPARE(bar.activeTool(), tool);
        QVERIFY(action->isChecked());
        // A second choice switches the tool off: the same signal again, now with an empty name,
        // and the check mark goes.
        action->trigger();
        QCOMPARE(spy.count(), 2);
        QVERIFY(spy.at(1).at(0).toString().isEmpty());
        QVERIFY(!action->isChecked());
    } else {
        // A plain action must not pick up a check mark from being triggered.
        QVERIFY(!action->isChecked());
    }
}

// Follows the webcam entry and the colour submenu through changes made from outside, from the menu
// and by the buttons, to show that both views stay in step.
void FloatingToolbarTest::menuFollowsTheButtonsState()
{
    FloatingToolbar bar;
    bar.setConnected(true);
    bar.setRoom(10); // everything that can leave has left
    QVERIFY(bar.isCompact());
    QAction *webcam = menuEntry(bar, "webcamButtonAction");
    QVERIFY(webcam->isVisible());
    // The entry carries the short name, while the tip keeps the button's longer text.
    QCOMPARE(webcam->text(), QStringLiteral("Webcam"));
    QCOMPARE(webcam->toolTip(), QStringLiteral("Webcam  (show your camera)"));
    QVERIFY(!webcam->icon().isNull());

    // Checked with the presenter, however it was turned on.
    bar.setPresenterActive(true);
    QVERIFY(webcam->isChecked());
    // Triggering a checkable action flips its mark by itself, so the bar has to put it back: the
    // mark shows the presenter's state, and only setPresenterActive() changes that.
    webcam->trigger(); // the controller has not answered yet
    QVERIFY(webcam->isChecked());
    bar.setPresenterActive(false);
    QVERIFY(!webcam->isChecked());

    // A disabled button has a disabled entry.
    child(bar, "webcamButton")->setEnabled(false);
    // The menu is opened before the check, so it is enough for the entry to take over the disabled
    // state on opening. The click has to return while the menu is open, or the test would stop
    // here.
    child(bar, "moreButton")->click();
    QVERIFY(!webcam->isEnabled());
    bar.findChild<QMenu *>(QStringLiteral("moreActionsMenu"))->hide();
    child(bar, "webcamButton")->setEnabled(true);

    // Annotating from the menu: the colours come as a submenu, the chosen one
    // checked, and picking one emits what a swatch emits.
    QSignalSpy colours(&bar, &FloatingToolbar::annotateColorChanged);
    menuEntry(bar, "annotateButtonAction")->trigger();
    // Annotate is active, but the row has no room, so the colours must appear in the menu instead.
    QVERIFY(child<QWidget>(bar, "swatchRow")->isHidden());
    QAction *colourEntry = menuEntry(bar, "");
    QVERIFY(colourEntry->isVisible());
    QList<QAction *> swatches = colourEntry->menu()->actions();
    QCOMPARE(swatches.size(), 6);
    // The first colour is the one the bar starts with.
    QVERIFY(swatches.at(0)->isChecked());
    // Index 3 is #3498DB, the same place it has in the swatch row.
    swatches.at(3)->trigger();
    QCOMPARE(colours.count(), 1);
    QCOMPARE(colours.at(0).at(0).toString(), QStringLiteral("#3498DB"));
    QCOMPARE(bar.annotateColor(), QStringLiteral("#3498DB"));
    QVERIFY(swatches.at(3)->isChecked());
    QVERIFY(!swatches.at(0)->isChecked());

    // Room again: the swatch row is back beside annotate, the menu empty.
    bar.setRoom(0);
    // The tool stayed active through the change of room, so the swatches return without another
    // click.
    QVERIFY(!child<QWidget>(bar, "swatchRow")->isHidden());
    QVERIFY(!colourEntry->isVisible());
    QVERIFY(child(bar, "moreButton")->isHidden());
}

// An open menu has to hold the bar as hovering does. The narrow room and the connection make sure
// there is a "More actions" button to open it with.
void FloatingToolbarTest::openMenuHoldsTheHide()
{
    QWidget parent;
    // Owned by the parent, which deletes it at the end of the test.
    auto *bar = new FloatingToolbar(&parent);
    bar->setTimings(kFast);
    bar->setConnected(true);
    bar->setRoom(FloatingToolbar::kMinimumRoom);
    parent.resize(600, 200);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QCoreApplication::processEvents();
    // Clears a hover that opening the window may have caused; it would hold the bar and hide
    // whether the menu does.
    leave(*bar);
    bar->setPinned(false);
    bar->showTransient();
    // The pointer rests beside the bar, not on it: closing the menu must not
    // hand the bar an enter event.
    QCursor::setPos(parent.mapToGlobal(QPoint(590, 190)));
    auto *menu = bar->findChild<QMenu *>(QStringLiteral("moreActionsMenu"));
    child(*bar, "moreButton")->click();
    QTRY_VERIFY(menu->isVisible());
    // Three times the 40 ms hide delay, with no pointer on the bar, so only the open menu can be
    // what keeps it shown.
    waitPastHide();
    QVERIFY(bar->isShown());
    // Closed, with the pointer gone elsewhere, the idle bar hides as usual.
    menu->hide();
    QTRY_VERIFY(!menu->isVisible());
    // Events left over from closing the popup are handled first; the leave below then has the last
    // word on hover and lets the hide begin.
    QCoreApplication::processEvents();
    leave(*bar);
    QTRY_VERIFY(!bar->isShown());
}

// Whoever places the bar reads its size when toolbarResized arrives, so the layout has to be done
// before the signal goes out.
void FloatingToolbarTest::sizeIsFinalWhenResizedIsEmitted()
{
    QWidget parent;
    auto *bar = new FloatingToolbar(&parent);
    parent.resize(1200, 300);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QList<QSize> seen;
    // The size is read inside the handler: a signal sent too early would record the old size.
    connect(bar, &FloatingToolbar::toolbarResized, bar, [&] { seen << bar->size(); });
    bar->setConnected(true);
    bar->setRecordingState(RecordingActive);
    bar->setRecordingState(RecordingPaused);
    bar->setRecordingState(RecordingIdle);
    bar->setFocusModeActive(true);
    // Five state changes, five signals: none may be left out and none sent twice.
    QCOMPARE(seen.size(), 5);
    // Runs any layout work still waiting; if that changed the size, the last recorded one would no
    // longer match.
    QCoreApplication::processEvents();
    QCOMPARE(seen.last(), bar->size());
    // Connected and idle offers "Record screen instead": taller than while recording.
    QVERIFY(seen.at(0).height() > seen.at(1).height());
    // Pausing changes colours and icons but not the height.
    QCOMPARE(seen.at(1).height(), seen.at(2).height());
}

// Pins down the state of a new bar before any setter has run: pinned, no connection, no take, no
// tool. The other tests start from these values.
void FloatingToolbarTest::construction()
{
    FloatingToolbar bar;
    QVERIFY(bar.isPinned());
    // isShown() is the bar's own auto-hide state, not the widget's visibility: it is true here
    // though show() was never called.
    QVERIFY(bar.isShown());
    QCOMPARE(bar.opacity(), 1.0);
    QCOMPARE(bar.annotateColor(), QStringLiteral("#E74C3C"));
    QVERIFY(bar.activeTool().isEmpty());
    QCOMPARE(child<QLabel>(bar, "hintLabel")->text(), QStringLiteral("Records your screen"));
    QCOMPARE(child(bar, "recordButton")->accessibleName(), QStringLiteral("Start recording screen"));
    QVERIFY(child(bar, "spotlightButton")->isHidden());
    QVERIFY(child(bar, "zoomButton")->isHidden());
    QVERIFY(!child(bar, "annotateButton")->isHidden());
    QVERIFY(child<QWidget>(bar, "swatchRow")->isHidden());
    QVERIFY(child<QWidget>(bar, "recordingGroup")->isHidden());
    QVERIFY(child(bar, "recordScreenInsteadButton")->isHidden());
    QCOMPARE(child(bar, "webcamButton")->toolTip(), QStringLiteral("Webcam  (show your camera)"));
    // The shortcut is spelled as the platform writes it, so the expected text is built at run time
    // and not fixed.
    QCOMPARE(child(bar, "focusModeButton")->toolTip(),
             QStringLiteral("Focus Mode  (%1)").arg(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F).toString(QKeySequence::NativeText)));
    for (const char *name : {"screenshotButton", "webcamButton", "annotateButton", "focusModeButton", "sessionsButton"}) {
        QCOMPARE(child(bar, name)->size(), QSize(36, 36));
        // The buttons can be reached with Tab, but a click does not move the keyboard focus to
        // them.
        QCOMPARE(child(bar, name)->focusPolicy(), Qt::TabFocus);
        QCOMPARE(child(bar, name)->iconSize(), QSize(17, 17));
        QVERIFY(!child(bar, name)->icon().isNull());
    }
    // Every icon resource is a valid SVG.
    for (const char *icon : {"record", "pause", "play", "stop", "camera", "person", "sun", "pen", "zoom-in", "eye", "monitor", "more"}) {
        // iconSvg() returns a template with a place for the colour, which has to be filled in
        // before the text is parsed.
        QSvgRenderer renderer(FloatingToolbar::iconSvg(QLatin1String(icon)).arg(QStringLiteral("#E5484D")).toUtf8());
        QVERIFY2(renderer.isValid(), icon);
        QCOMPARE(renderer.viewBox(), QRect(0, 0, 24, 24));
    }
}

void FloatingToolbarTest::pinnedNeverHides()
{
    FloatingToolbar bar;
    bar.setTimings(kFast);
    bar.show();
    // Each of these would start the hide on an unpinned bar: a transient show, and the pointer
    // leaving.
    bar.showTransient();
    enter(bar);
    leave(bar);
    waitPastHide();
    QVERIFY(bar.isShown());
    QCOMPARE(bar.opacity(), 1.0);
}

void FloatingToolbarTest::unpinnedIdleHidesAndLetsClicksThrough()
{
    FloatingToolbar bar;
    bar.setTimings(kFast);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    QCoreApplication::processEvents();
    // The window may have opened under the real pointer. The waits let such an enter event arrive,
    // and this leave then cancels it, so nothing holds the bar.
    leave(bar);
    bar.setPinned(false);
    bar.showTransient();
    QVERIFY(bar.isShown());
    // The order matters: isShown() turns false as the hide starts, the opacity then fades to 0,
    // and mouse events pass through at the end. Each is polled for itself.
    QTRY_VERIFY(!bar.isShown());
    QTRY_COMPARE(bar.opacity(), 0.0);
    QTRY_VERIFY(bar.testAttribute(Qt::WA_TransparentForMouseEvents));

    // showTransient brings it back and takes clicks again. The pointer over
    // it holds it there while its fade-in is read (its hide is only 40 ms
    // away here, less than a poll on a loaded machine).
    bar.showTransient();
    QVERIFY(bar.isShown());
    // Clicks are taken again at once, not after the fade-in, or the first click on a returning bar
    // would be lost.
    QVERIFY(!bar.testAttribute(Qt::WA_TransparentForMouseEvents));
    enter(bar);
    QTRY_COMPARE(bar.opacity(), 1.0);
    leave(bar);
    // Pinning stops the pending hide.
    bar.setPinned(true);
    // The leave above started a hide; waiting past its time shows that pinning cancelled it.
    waitPastHide();
    QVERIFY(bar.isShown());
}

void FloatingToolbarTest::hoverHoldsTheHide()
{
    FloatingToolbar bar;
    bar.setTimings(kFast);
    bar.show();
    bar.setPinned(false);
    enter(bar);
    // Waits three times the hide delay, so only the hover can be holding the bar. The leave that
    // follows starts the timer.
    waitPastHide();
    QVERIFY(bar.isShown());
    leave(bar);
    QTRY_VERIFY(!bar.isShown());
}

void FloatingToolbarTest::annotateHoldsTheHide()
{
    FloatingToolbar bar;
    bar.setTimings(kFast);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    QCoreApplication::processEvents();
    // Removes any hover first; otherwise it could be the pointer, and not the annotate tool, that
    // keeps the bar shown.
    leave(bar);
    bar.setPinned(false);
    bar.showTransient();
    child(bar, "annotateButton")->click();
    waitPastHide();
    QVERIFY(bar.isShown());
    // Switching the tool off starts the timer again.
    child(bar, "annotateButton")->click();
    // The click must not hide the bar at once: it only starts the delay, and the hide comes later.
    QVERIFY(bar.isShown());
    QTRY_VERIFY(!bar.isShown());
}

void FloatingToolbarTest::recordingHoldsTheHideButNotHideAnimated()
{
    FloatingToolbar bar;
    bar.setTimings(kFast);
    bar.show();
    bar.setPinned(false);
    bar.setRecordingState(RecordingActive);
    // The pointer is away and the bar is unpinned, so only the take keeps it. A paused take counts
    // as well.
    leave(bar);
    waitPastHide();
    QVERIFY(bar.isShown());
    bar.setRecordingState(RecordingPaused);
    waitPastHide();
    QVERIFY(bar.isShown());
    // An explicit request overrides what holds the automatic hide: the state changes at once and
    // the opacity follows.
    bar.hideAnimated();
    QVERIFY(!bar.isShown());
    QTRY_COMPARE(bar.opacity(), 0.0);
    // Hiding an already hidden toolbar does nothing.
    bar.hideAnimated();
    QVERIFY(!bar.isShown());
}

void FloatingToolbarTest::toolSignals()
{
    FloatingToolbar bar;
    // Zoom and spotlight are hidden until a phone is connected.
    bar.setConnected(true);
    QSignalSpy tools(&bar, &FloatingToolbar::toolActivated);
    auto *swatches = child<QWidget>(bar, "swatchRow");

    child(bar, "annotateButton")->click();
    QCOMPARE(bar.activeTool(), QStringLiteral("annotate"));
    QVERIFY(!swatches->isHidden());
    // This colour marks the active button, and its absence from the style sheet later shows that
    // the button was released.
    QVERIFY(child(bar, "annotateButton")->styleSheet().contains(QStringLiteral("rgba(108,99,255,0.45)")));

    child(bar, "annotateButton")->click();
    QVERIFY(bar.activeTool().isEmpty());
    QVERIFY(swatches->isHidden());

    child(bar, "annotateButton")->click();
    child(bar, "zoomButton")->click();
    QCOMPARE(bar.activeTool(), QStringLiteral("zoom"));
    QVERIFY(swatches->isHidden());
    QVERIFY(!child(bar, "annotateButton")->styleSheet().contains(QStringLiteral("rgba(108,99,255,0.45)")));

    child(bar, "spotlightButton")->click();
    // Going from annotate to zoom sends only "zoom", with no empty name in between. Five clicks
    // therefore give "annotate", "", "annotate", "zoom", "spotlight".
    QCOMPARE(tools.count(), 5);
    const QStringList expected{QStringLiteral("annotate"), QString(), QStringLiteral("annotate"), QStringLiteral("zoom"),
                               QStringLiteral("spotlight")};
    for (int i = 0; i < tools.count(); ++i)
        QCOMPARE(tools.at(i).at(0).toString(), expected.at(i));

    // clearActiveTool says nothing.
    bar.clearActiveTool();
    QVERIFY(bar.activeTool().isEmpty());
    // The count is unchanged: a caller that clears the tool already knows about it and gets no
    // signal back.
    QCOMPARE(tools.count(), 5);
}

void FloatingToolbarTest::swatchColour()
{
    FloatingToolbar bar;
    child(bar, "annotateButton")->click();
    QSignalSpy colours(&bar, &FloatingToolbar::annotateColorChanged);
    // The swatches come in the order they were added, which the tips below confirm; only then does
    // index 3 stand for #3498DB.
    QList<QPushButton *> swatches = child<QWidget>(bar, "swatchRow")->findChildren<QPushButton *>();
    QCOMPARE(swatches.size(), 6);
    QStringList tips;
    for (QPushButton *s : swatches)
        tips << s->toolTip();
    QCOMPARE(tips, (QStringList{"#E74C3C", "#F39C12", "#2ECC71", "#3498DB", "#9B59B6", "#FFFFFF"}));
    QVERIFY(swatches.at(0)->styleSheet().contains(QStringLiteral("border: 2px solid #FFFFFF; border-radius")));

    swatches.at(3)->click();
    QCOMPARE(colours.count(), 1);
    QCOMPARE(colours.at(0).at(0).toString(), QStringLiteral("#3498DB"));
    QCOMPARE(bar.annotateColor(), QStringLiteral("#3498DB"));
    // Choosing a colour must not end the tool it belongs to.
    QCOMPARE(bar.activeTool(), QStringLiteral("annotate"));
    QVERIFY(swatches.at(3)->styleSheet().contains(QStringLiteral("border: 2px solid #FFFFFF; border-radius")));
    // The old swatch swaps its white ring for a transparent one of the same width, so only one
    // swatch looks chosen.
    QVERIFY(swatches.at(0)->styleSheet().contains(QStringLiteral("border: 2px solid transparent")));
}

// The second column is the tool expected after the disconnect: empty for the two that need the
// phone, unchanged for annotate.
void FloatingToolbarTest::disconnectClearsSpotlightAndZoom_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("after");
    QTest::newRow("zoom") << QStringLiteral("zoom") << QString();
    QTest::newRow("spotlight") << QStringLiteral("spotlight") << QString();
    QTest::newRow("annotate stays") << QStringLiteral("annotate") << QStringLiteral("annotate");
}

void FloatingToolbarTest::disconnectClearsSpotlightAndZoom()
{
    QFETCH(QString, tool);
    QFETCH(QString, after);
    FloatingToolbar bar;
    bar.setConnected(true);
    QVERIFY(!child(bar, "zoomButton")->isHidden());
    QVERIFY(!child(bar, "spotlightButton")->isHidden());
    child(bar, (tool + QStringLiteral("Button")).toLatin1().constData())->click();
    // Created after the tool was chosen, so a count of 0 means that the disconnect cleared the
    // tool without a signal.
    QSignalSpy tools(&bar, &FloatingToolbar::toolActivated);
    bar.setConnected(false);
    QCOMPARE(bar.activeTool(), after);
    QCOMPARE(tools.count(), 0);
    QVERIFY(child(bar, "zoomButton")->isHidden());
    QVERIFY(child(bar, "spotlightButton")->isHidden());
    // Only annotate has swatches, so they are hidden exactly when no tool is left.
    QCOMPARE(child<QWidget>(bar, "swatchRow")->isHidden(), after.isEmpty());
}

void FloatingToolbarTest::connectedTwiceResizesOnce()
{
    FloatingToolbar bar;
    QSignalSpy resized(&bar, &FloatingToolbar::toolbarResized);
    bar.setConnected(true);
    // The state is the same, so no signal follows; an extra one would make listeners place the bar
    // again for nothing.
    bar.setConnected(true);
    QCOMPARE(resized.count(), 1);
    bar.setConnected(false);
    QCOMPARE(resized.count(), 2);
}

void FloatingToolbarTest::recordTargetFollowsConnection()
{
    FloatingToolbar bar;
    auto *hint = child<QLabel>(bar, "hintLabel");
    auto *instead = child(bar, "recordScreenInsteadButton");
    QSignalSpy insteadSpy(&bar, &FloatingToolbar::recordScreenInsteadClicked);

    bar.setConnected(true);
    QCOMPARE(hint->text(), QStringLiteral("Records your iPhone"));
    QCOMPARE(child(bar, "recordButton")->accessibleName(), QStringLiteral("Start recording iPhone"));
    QVERIFY(!instead->isHidden());
    instead->click();
    QCOMPARE(insteadSpy.count(), 1);

    // During a take the texts stay and the alternative goes.
    bar.setRecordingState(RecordingActive);
    QVERIFY(instead->isHidden());
    // The phone goes away during the take, but the hint keeps naming what is being recorded. It
    // switches to the screen only once the take has ended.
    bar.setConnected(false);
    QCOMPARE(hint->text(), QStringLiteral("Records your iPhone"));
    bar.setRecordingState(RecordingIdle);
    QCOMPARE(hint->text(), QStringLiteral("Records your screen"));
    QVERIFY(instead->isHidden());
}

void FloatingToolbarTest::takeClockExcludesPauses()
{
    // Milliseconds on a clock the test moves by hand. It starts above 0, so a bar that showed the
    // clock's own value instead of the time since the start would be caught. Declared before the
    // bar, because the bar's clock reads it by reference.
    qint64 now = 50'000;
    FloatingToolbar bar;
    bar.setTimings(kFast);
    bar.setClock([&now] { return now; });
    auto *time = child<QLabel>(bar, "timeLabel");

    bar.setRecordingState(RecordingActive);
    QVERIFY(child(bar, "recordButton")->isHidden());
    QVERIFY(!child<QWidget>(bar, "recordingGroup")->isHidden());
    QVERIFY(!child<QWidget>(bar, "separatorB")->isHidden());
    // 20.9 s shows as 00:20: part seconds are cut off, not rounded up.
    now += 20'900;
    QTRY_COMPARE(time->text(), QStringLiteral("00:20"));

    bar.setRecordingState(RecordingPaused);
    QVERIFY(child<QFrame>(bar, "recordingPill")->styleSheet().contains(QStringLiteral("rgba(251, 191, 36, 0.15)")));
    QVERIFY(time->styleSheet().contains(QStringLiteral("#FBBF24")));
    // Ten seconds pass while paused, and the short wait gives the label a chance to change if it
    // were still running.
    now += 10'000;
    QTest::qWait(20);
    QCOMPARE(time->text(), QStringLiteral("00:20"));

    bar.setRecordingState(RecordingActive);
    QVERIFY(time->styleSheet().contains(QStringLiteral("#E5484D")));
    // 20.9 s before the pause plus 40 s after it makes 60.9 s, shown as 01:00. Had the pause
    // counted, the label would read 01:10.
    now += 40'000;
    QTRY_COMPARE(time->text(), QStringLiteral("01:00"));
    // The total is now 3600.9 s. Minutes run on past 59 and there is no hour field, so it reads
    // 60:00.
    now += 3540'000;
    QTRY_COMPARE(time->text(), QStringLiteral("60:00"));
}

void FloatingToolbarTest::stopShowsSavedForItsTime()
{
    FloatingToolbar bar;
    bar.setTimings(kFast);
    bar.show();
    auto *saved = child<QLabel>(bar, "savedLabel");
    // Idle to idle is not a stop, so "Saved" must not appear.
    bar.setRecordingState(RecordingIdle);
    QVERIFY(saved->isHidden());

    bar.setRecordingState(RecordingActive);
    bar.setElapsed(75);
    bar.setRecordingState(RecordingPaused);
    // Stopping from a pause counts as the end of a take, just as stopping from a running one. The
    // time set to 75 s goes back to 00:00 for the next take.
    bar.setRecordingState(RecordingIdle);
    QVERIFY(saved->isVisible());
    QCOMPARE(child<QLabel>(bar, "timeLabel")->text(), QStringLiteral("00:00"));
    QVERIFY(!child(bar, "recordButton")->isHidden());
    QVERIFY(child<QWidget>(bar, "recordingGroup")->isHidden());
    // The label goes away by itself after the 60 ms set in kFast.
    QTRY_VERIFY(saved->isHidden());
}

void FloatingToolbarTest::setElapsedFormats_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0 << QStringLiteral("00:00");
    QTest::newRow("59") << 59 << QStringLiteral("00:59");
    QTest::newRow("an hour") << 3600 << QStringLiteral("60:00");
    QTest::newRow("100 minutes 5") << 6005 << QStringLiteral("100:05");
}

void FloatingToolbarTest::setElapsedFormats()
{
    QFETCH(int, seconds);
    QFETCH(QString, text);
    FloatingToolbar bar;
    bar.setElapsed(seconds);
    QCOMPARE(child<QLabel>(bar, "timeLabel")->text(), text);
    // The label and the free function formatTakeTime() have to agree. 6005 s is 100 minutes and 5
    // seconds, so the minutes may take three digits.
    QCOMPARE(formatTakeTime(seconds), text);
}

void FloatingToolbarTest::pauseButtonByState()
{
    FloatingToolbar bar;
    QSignalSpy pauses(&bar, &FloatingToolbar::pauseClicked);
    QSignalSpy resumes(&bar, &FloatingToolbar::resumeClicked);
    auto *pause = child(bar, "pauseButton");
    // Without a take the button sends neither signal, even when clicked from code while it is
    // hidden.
    pause->click();
    QCOMPARE(pauses.count() + resumes.count(), 0);

    bar.setRecordingState(RecordingActive);
    QCOMPARE(pause->iconSize(), QSize(20, 20));
    pause->click();
    QCOMPARE(pauses.count(), 1);

    // One button serves both ways: a click asks to pause while recording and to resume while
    // paused. The clicks only emit; the state changes when setRecordingState() is called.
    bar.setRecordingState(RecordingPaused);
    QCOMPARE(pause->toolTip(), QStringLiteral("Resume recording"));
    QVERIFY(pause->styleSheet().contains(QStringLiteral("#FBBF24")));
    pause->click();
    QCOMPARE(resumes.count(), 1);

    bar.setRecordingState(RecordingActive);
    QCOMPARE(pause->toolTip(), QStringLiteral("Pause recording  (P)"));
    // The amber style of the pause has to be replaced when the take goes on, or the button would
    // still look paused.
    QVERIFY(pause->styleSheet().contains(QStringLiteral("padding: 0;")));
}

void FloatingToolbarTest::focusModeAvailabilityRestoresTip()
{
    FloatingToolbar bar;
    auto *focus = child(bar, "focusModeButton");
    const QString original = focus->toolTip();
    bar.setFocusModeAvailable(false);
    QVERIFY(!focus->isEnabled());
    QCOMPARE(focus->toolTip(), QStringLiteral("Focus Mode \u2014 connect your iPhone first"));
    // The second call must not save the "connect your iPhone first" text as the tip to restore;
    // the comparison with the original at the end would then fail.
    bar.setFocusModeAvailable(false);
    bar.setFocusModeAvailable(true);
    QVERIFY(focus->isEnabled());
    QCOMPARE(focus->toolTip(), original);
}

void FloatingToolbarTest::focusModeHidesSavedRecordingsWhileConnected()
{
    FloatingToolbar bar;
    QSignalSpy resized(&bar, &FloatingToolbar::toolbarResized);
    auto *sessions = child(bar, "sessionsButton");
    // Focus Mode alone leaves saved recordings in place; it goes when the connection is added and
    // returns when Focus Mode ends.
    bar.setFocusModeActive(true);
    QVERIFY(!sessions->isHidden());
    QVERIFY(child(bar, "focusModeButton")->styleSheet().contains(QStringLiteral("rgba(108,99,255,0.30)")));
    bar.setConnected(true);
    QVERIFY(sessions->isHidden());
    bar.setFocusModeActive(false);
    QVERIFY(!sessions->isHidden());
    // One signal for each of the three changes, including the first, which hides nothing.
    QCOMPARE(resized.count(), 3);
}

void FloatingToolbarTest::iconsAndBodyPixels()
{
    QWidget parent;
    // A plain black ground makes the see-through parts of the bar predictable. The object name set
    // below is what this rule selects by.
    parent.setStyleSheet(QStringLiteral("QWidget#host { background: #000000; }"));
    parent.setObjectName(QStringLiteral("host"));
    parent.resize(900, 140);
    auto *bar = new FloatingToolbar(&parent);
    bar->move(20, 20);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QCoreApplication::processEvents();
    // Widget positions are used below as pixel positions in this image, which holds at a device
    // pixel ratio of 1.
    const QImage image = parent.grab().toImage();
    // Setting the variable to a folder keeps the picture for a look by eye; the checks do not
    // depend on it.
    if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        image.save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/toolbar.png"));

    // The record button: a red disc on a red round button.
    QPushButton *record = child(*bar, "recordButton");
    const QPoint recordCentre = record->mapTo(&parent, record->rect().center());
    const QColor red = image.pixelColor(recordCentre);
    QVERIFY2(red.red() > 200 && red.green() < 110 && red.blue() < 110, qPrintable(red.name()));

    // The annotate pen is drawn in the light icon colour somewhere on its button.
    QPushButton *pen = child(*bar, "annotateButton");
    const QRect penRect(pen->mapTo(&parent, QPoint(0, 0)), pen->size());
    int light = 0;
    // Leaves out 6 px on each side, so the button's edge cannot be counted as part of the pen.
    for (int y = penRect.top() + 6; y < penRect.bottom() - 6; ++y)
        for (int x = penRect.left() + 6; x < penRect.right() - 6; ++x)
            light += image.pixelColor(x, y).lightness() > 180;
    QVERIFY2(light > 10, qPrintable(QString::number(light)));

    // The rounded body: transparent corner, (34, 34, 40) near-opaque inside.
    QCOMPARE(image.pixelColor(20, 20), QColor(0, 0, 0));
    // 4 px in from the left at half height: inside the rounded body, away from its corners.
    const QColor body = image.pixelColor(bar->x() + 4, bar->y() + bar->height() / 2);
    // The body lets a little of the black ground through, so 34 comes out near 32 and 40 near 38.
    // The margin of 3 allows for rounding when the colours are blended.
    QVERIFY2(qAbs(body.red() - 32) <= 3 && qAbs(body.blue() - 38) <= 3, qPrintable(body.name()));
}

VELMARINTH_TEST_MAIN(FloatingToolbarTest)
#include "tst_floating_toolbar.moc"
