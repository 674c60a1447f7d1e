// The take windows over the desktop, offscreen: the region arithmetic and
// the region selector, the card grid and the window selector (own windows
// left out, long names bounded), the recording strip's clock, labels, meter
// and chips, the source picker's placement and modes, the iPhone bubble's
// shape and drag clamp, the pen overlay's strokes and keys, the countdown,
// each window's compositor-less form, and that each offers the slots and
// signals the desktop-recording controller calls by name.

#include "gui/CountdownOverlay.h"
#include "gui/DesktopAnnotationOverlay.h"
#include "gui/FloatingWindow.h"
#include "gui/IPhonePipBubble.h"
#include "gui/RecordingStrip.h"
#include "gui/RegionSelectOverlay.h"
#include "gui/SelectionOverlayLook.h"
#include "gui/SourcePickerPopover.h"
#include "gui/stagekit/StageIcons.h"
#include "gui/WindowSelectOverlay.h"
#include "tests/support/TestMain.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>

#include <cmath>
#include <limits>

using namespace velmarinth;
using recording::WindowRecord;

namespace {

// Delivers a mouse event synchronously, so the handler has finished when this returns and the
// caller can check the result at once. The event goes straight to the given widget, even where a
// child lies under the point. The global position is derived from the widget's current place, so a
// window that moves while being dragged gets consistent coordinates.
void sendMouse(QWidget *w, QEvent::Type type, const QPoint &local, Qt::MouseButton button, Qt::MouseButtons buttons,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    const QPointF globalPos = QPointF(w->mapToGlobal(local));
    QMouseEvent event(type, QPointF(local), globalPos, button, buttons, modifiers);
    QApplication::sendEvent(w, &event);
}

// A press lists its button twice, as the cause and among the buttons now held, which is how Qt
// reports a real one.
void press(QWidget *w, const QPoint &p, Qt::MouseButton b = Qt::LeftButton)
{
    sendMouse(w, QEvent::MouseButtonPress, p, b, b);
}
// A move has no causing button. The default is a drag with the left button held; pass Qt::NoButton
// for plain hovering.
void move(QWidget *w, const QPoint &p, Qt::MouseButtons held = Qt::LeftButton)
{
    sendMouse(w, QEvent::MouseMove, p, Qt::NoButton, held);
}
// By the time of a release the button is no longer held, so the set of held buttons is empty.
void release(QWidget *w, const QPoint &p, Qt::MouseButton b = Qt::LeftButton)
{
    sendMouse(w, QEvent::MouseButtonRelease, p, b, Qt::NoButton);
}
// Sends a key press only, with no release and no text, so handlers must go by the key code and the
// modifiers.
void key(QWidget *w, int k, Qt::KeyboardModifiers m = Qt::NoModifier)
{
    QKeyEvent event(QEvent::KeyPress, k, m);
    QApplication::sendEvent(w, &event);
}

// Looks a signal, slot or invokable method up by name, base classes included, so QWidget's own
// hide() and raise() are found too. The signature is normalised first, so spaces and const
// references in it do not matter. A plain member function without a meta-object entry is not
// found.
bool hasMethod(const QObject &o, const char *signature)
{
    return o.metaObject()->indexOfMethod(QMetaObject::normalizedSignature(signature).constData()) >= 0;
}

// Fills the four fields the selector tests use and leaves the rest of the record at its defaults.
WindowRecord record(quint64 handle, QRect geometry, QString process, QString title)
{
    WindowRecord r;
    r.handle = handle;
    r.geometry = geometry;
    r.processName = std::move(process);
    r.title = std::move(title);
    return r;
}

// A settable clock for the strip.
struct FakeClock {
    // Starts at 1000 rather than 0, so a strip that forgot to subtract the start of the take would
    // show a second too many.
    qint64 now = 1000;
    // The returned function reads this object's now at each call, so a test moves time by changing
    // the field. It holds a bare pointer: the clock has to outlive the strip, which is why the
    // tests declare it first.
    std::function<qint64()> source()
    {
        return [this] { return now; };
    }
};

} // namespace

class TakeWindowsTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test and each data row. It makes the windows behave as if a compositor were
    // present, whatever the machine has; the one test of the other case overrides it itself.
    void init() { setCompositorPresentForTests(1); }
    // Runs after a failed test as well, so an override left behind by an early return does not
    // reach the next one.
    void cleanup() { setCompositorPresentForTests(-1); }

    void windowsOfferTheControllersInterface();
    void everyWindowFloatsWithoutStealingFocus();

    void regionArithmetic_data();
    void regionArithmetic();
    void buttonPlacement_data();
    void buttonPlacement();
    void labelNearTheTopGoesInside();
    void regionDragConfirmCancel();
    void regionCarriesTheOverlayOffset();

    void cardGrid_data();
    void cardGrid();
    void windowSelectorDropsOwnWindowsAndBoundsText();
    void windowSelectorChoosesByCardAndByDesktop();

    void stripLabels_data();
    void stripLabels();
    void stripClockSkipsPauses();
    void stripSetPausedTwiceIsOneInterval();
    void stripMeter();
    void stripMicUnavailable();
    void stripChipsAndPauseSignals();
    void stripDragStaysOnScreenAndButtonsNeverDrag();
    void stripPlacedTopCentre();

    void pickerPlacement_data();
    void pickerPlacement();
    void pickerScreenOnlyModes();
    void pickerFullVariantModesAndIphoneRows();
    void pickerAudioBoxesPersistAndEscapeCancels();
    void pickerWithoutParentShowsNothing();

    void bubbleSizes_data();
    void bubbleSizes();
    void bubbleShapeAndCorner();
    void bubbleIgnoresFramesWhileHidden();
    void dragClamp_data();
    void dragClamp();

    void penClickWithoutMoveLeavesNoStroke();
    void penOnePixelDragAtGlobalOffset();
    void penUndoWhileDrawingKeepsLiveStroke();
    void penRightPressOnlyInteracts();
    void penKeysWhileInactivePassThrough();
    void penStrokesSurviveOffOn();

    void countdownCountsFromOneAtLeast();
    void countdownRestartGivesOneFinished();
    void countdownCancelIsSilent();
    void countdownLetsInputThrough();

    void withoutCompositorNothingBlacksOut();

    void scaledSizeRoundsAndClamps();
    void stageIconsTint();
};

void TakeWindowsTest::windowsOfferTheControllersInterface()
{
    // The controller reaches every window by slot and signal names only: a
    // renamed slot would silently skip a step of the take.
    SourcePickerPopover picker(nullptr, true);
    CountdownOverlay countdown;
    RecordingStrip strip;
    DesktopAnnotationOverlay pen;
    RegionSelectOverlay region;
    WindowSelectOverlay window;
    struct Need {
        QObject *object;
        const char *signature;
    };
    // The signatures are written as a by-name connection needs them: argument types must be
    // spelled like the declarations, including the namespaces of CaptureMode. When a slot's
    // arguments change, both this table and the place that connects by name have to follow.
    const Need needs[] = {
        {&picker, "popUpAbove(QWidget*)"},
        {&picker, "hide()"},
        {&picker, "sourceChosen(velmarinth::recording::CaptureMode,bool,bool)"},
        {&picker, "cancelled()"},
        {&countdown, "start(int)"},
        {&countdown, "cancel()"},
        {&countdown, "finished()"},
        {&strip, "startTake(bool)"},
        {&strip, "endTake()"},
        {&strip, "moveToTopCentre()"},
        {&strip, "setPaused(bool)"},
        {&strip, "setPenOn(bool)"},
        {&strip, "setMicOn(bool)"},
        {&strip, "setMicAvailable(bool,QString)"},
        {&strip, "setMicLevel(float)"},
        {&strip, "raise()"},
        {&strip, "pauseToggled(bool)"},
        {&strip, "stopPressed()"},
        {&strip, "annotateToggled(bool)"},
        {&strip, "cameraToggled(bool)"},
        {&strip, "micToggled(bool)"},
        {&strip, "tick(int)"},
        {&pen, "setActive(bool)"},
        {&pen, "clearStrokes()"},
        {&pen, "screenStrokes()"},
        {&pen, "penColor()"},
        {&pen, "penWidth()"},
        {&pen, "exitRequested()"},
        {&pen, "interacted()"},
        {&region, "begin()"},
        {&region, "reset()"},
        {&region, "regionConfirmed(QRect)"},
        {&region, "regionCancelled()"},
        {&window, "begin()"},
        {&window, "reset()"},
        {&window, "windowConfirmed(quint64,QRect)"},
        {&window, "windowCancelled()"},
    };
    for (const Need &need : needs)
        QVERIFY2(hasMethod(*need.object, need.signature), need.signature);
    // The camera state is read as a property and not through a call, so it needs its own lookup.
    QVERIFY(strip.metaObject()->indexOfProperty("cameraOn") >= 0);

    // Starts with one stroke in the list, so the isEmpty() check below proves that the call really
    // wrote its result.
    QList<QList<QPointF>> strokes {{QPointF(1, 1)}};
    QVERIFY(QMetaObject::invokeMethod(&pen, "screenStrokes", Qt::DirectConnection,
                                      Q_RETURN_ARG(QList<QList<QPointF>>, strokes)));
    QVERIFY(strokes.isEmpty());
    QColor colour;
    // A return value needs a direct call, and the type named here must match the method's own
    // return type, or invokeMethod() returns false.
    QVERIFY(QMetaObject::invokeMethod(&pen, "penColor", Qt::DirectConnection, Q_RETURN_ARG(QColor, colour)));
    QCOMPARE(colour, QColor(108, 99, 255, 255));
}

void TakeWindowsTest::everyWindowFloatsWithoutStealingFocus()
{
    CountdownOverlay countdown;
    RecordingStrip strip;
    DesktopAnnotationOverlay pen;
    IPhonePipBubble bubble;
    RegionSelectOverlay region;
    WindowSelectOverlay window;
    const QList<QWidget *> all {&countdown, &strip, &pen, &bubble, &region, &window};
    for (QWidget *w : all) {
        // Without a parent each of them is a window of its own and does not vanish together with
        // the main window.
        QVERIFY(!w->parentWidget());
        const Qt::WindowFlags f = w->windowFlags();
        QVERIFY(f.testFlag(Qt::Tool) && f.testFlag(Qt::FramelessWindowHint) && f.testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(w->testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(!w->isVisible());
    }
    // These four must appear without taking the focus from the program being recorded. The two
    // selectors are not held to that here.
    for (QWidget *w : {(QWidget *)&countdown, (QWidget *)&strip, (QWidget *)&pen, (QWidget *)&bubble})
        QVERIFY(w->testAttribute(Qt::WA_ShowWithoutActivating));
}

void TakeWindowsTest::regionArithmetic_data()
{
    QTest::addColumn<QPoint>("anchor");
    QTest::addColumn<QPoint>("current");
    QTest::addColumn<QRect>("selection");
    QTest::addColumn<bool>("usable");
    // Both end pixels belong to the selection, so a drag from 0 to 100 covers 101 columns.
    QTest::newRow("0 to 100 is 101 wide") << QPoint(0, 0) << QPoint(100, 100) << QRect(0, 0, 101, 101) << true;
    QTest::newRow("dragged up-left") << QPoint(50, 60) << QPoint(10, 20) << QRect(10, 20, 41, 41) << true;
    QTest::newRow("click is 1x1") << QPoint(7, 7) << QPoint(7, 7) << QRect(7, 7, 1, 1) << false;
    // From 0 to 14 is 15 pixels, one short of the 16 needed in each direction. The height of 41
    // does not make up for it.
    QTest::newRow("15 wide") << QPoint(0, 0) << QPoint(14, 40) << QRect(0, 0, 15, 41) << false;
    QTest::newRow("16 x 16") << QPoint(0, 0) << QPoint(15, 15) << QRect(0, 0, 16, 16) << true;
    QTest::newRow("15 high") << QPoint(0, 0) << QPoint(40, 14) << QRect(0, 0, 41, 15) << false;
}

void TakeWindowsTest::regionArithmetic()
{
    QFETCH(QPoint, anchor);
    QFETCH(QPoint, current);
    QFETCH(QRect, selection);
    QFETCH(bool, usable);
    // The helper orders the two corners itself, so the anchor may lie on any side of the current
    // point.
    QCOMPARE(selection::selectionRect(anchor, current), selection);
    QCOMPARE(selection::isUsableSelection(selection::selectionRect(anchor, current)), usable);
}

void TakeWindowsTest::buttonPlacement_data()
{
    QTest::addColumn<QRect>("sel");
    QTest::addColumn<QPoint>("start");
    QTest::addColumn<QPoint>("cancel");
    // Overlay 1000 x 800, Start 120 x 36, Cancel 80 x 34.
    // Below the selection, right-aligned with it, Cancel 6 px to the left.
    QTest::newRow("middle") << QRect(300, 200, 400, 300) << QPoint(699 - 120, 511) << QPoint(699 - 120 - 80 - 6, 511);
    // Too close to the bottom: inside the selection's lower edge.
    QTest::newRow("bottom edge") << QRect(300, 500, 400, 290) << QPoint(579, 789 - 48) << QPoint(493, 789 - 48);
    // At the left edge Cancel goes to 12 and Start after it.
    QTest::newRow("left edge") << QRect(0, 100, 100, 100) << QPoint(98, 211) << QPoint(12, 211);
    // Past the right edge: both shift left of width - 12.
    QTest::newRow("right edge") << QRect(900, 100, 200, 100) << QPoint(1000 - 120 - 12, 211)
                                << QPoint(1000 - 120 - 80 - 18, 211);
    // A selection as wide as the overlay keeps the buttons inside its right edge.
    QTest::newRow("full width") << QRect(0, 0, 1000, 30) << QPoint(868, 41) << QPoint(782, 41);
}

void TakeWindowsTest::buttonPlacement()
{
    QFETCH(QRect, sel);
    QFETCH(QPoint, start);
    QFETCH(QPoint, cancel);
    const auto place = selection::placeButtons(sel, QSize(1000, 800), QSize(120, 36), QSize(80, 34));
    QCOMPARE(place.start, start);
    QCOMPARE(place.cancel, cancel);
}

void TakeWindowsTest::labelNearTheTopGoesInside()
{
    // 26 px above the area, or 6 px inside its top when that leaves the
    // overlay; kept 4 px inside the right edge.
    QCOMPARE(selection::labelRect(QRect(100, 200, 50, 50), 60, 1000), QRect(100, 174, 76, 22));
    // 25 - 26 is -1, above the overlay, so the label moves to 25 + 6 = 31. With a top of 26, as in
    // the next check, it lands exactly on 0 and may stay outside the area. Its width is the text's
    // 60 px plus 16.
    QCOMPARE(selection::labelRect(QRect(100, 25, 50, 50), 60, 1000), QRect(100, 31, 76, 22));
    QCOMPARE(selection::labelRect(QRect(100, 26, 50, 50), 60, 1000), QRect(100, 0, 76, 22));
    // 950 + 76 would pass the right edge, so x becomes 1000 - 76 - 4 = 920.
    QCOMPARE(selection::labelRect(QRect(950, 200, 50, 50), 60, 1000), QRect(920, 174, 76, 22));
    // A label wider than the overlay cannot meet both limits. The left one wins, so the start of
    // the text stays readable.
    QCOMPARE(selection::labelRect(QRect(0, 200, 50, 50), 2000, 1000).x(), 4);
}

void TakeWindowsTest::regionDragConfirmCancel()
{
    RegionSelectOverlay overlay;
    QSignalSpy confirmed(&overlay, &RegionSelectOverlay::regionConfirmed);
    QSignalSpy cancelled(&overlay, &RegionSelectOverlay::regionCancelled);
    overlay.begin();
    QVERIFY(overlay.isVisible());
    QCOMPARE(overlay.geometry(), desktopGeometry());

    // A click without a drag: 1 x 1, no buttons, Enter does nothing.
    press(&overlay, QPoint(30, 30));
    release(&overlay, QPoint(30, 30));
    QCOMPARE(overlay.selection(), QRect(30, 30, 1, 1));
    QVERIFY(!overlay.startButton()->isVisible());
    key(&overlay, Qt::Key_Return);
    QCOMPARE(confirmed.count(), 0);
    QVERIFY(overlay.isVisible());

    // 15 wide: still no buttons; 16 x 16: the buttons appear.
    press(&overlay, QPoint(100, 100));
    // 100 to 114 is 15 columns, one too few, although the 41 rows would do.
    move(&overlay, QPoint(114, 140));
    release(&overlay, QPoint(114, 140));
    QVERIFY(!overlay.startButton()->isVisible());
    press(&overlay, QPoint(100, 100));
    move(&overlay, QPoint(200, 150));
    QVERIFY(!overlay.startButton()->isVisible()); // only laid out on release
    // The release point decides, not the last move: 100 to 215 is 116 wide, and 100 to 115 is
    // exactly the minimum height of 16.
    release(&overlay, QPoint(215, 115));
    QCOMPARE(overlay.selection(), QRect(100, 100, 116, 16));
    QVERIFY(overlay.startButton()->isVisible() && overlay.cancelButton()->isVisible());

    // A right press changes nothing.
    press(&overlay, QPoint(400, 400), Qt::RightButton);
    QCOMPARE(overlay.selection(), QRect(100, 100, 116, 16));

    overlay.startButton()->click();
    QCOMPARE(confirmed.count(), 1);
    // The selection is kept in overlay coordinates, but the signal carries desktop coordinates.
    // The two differ whenever the desktop does not start at (0, 0).
    QCOMPARE(confirmed.at(0).at(0).toRect(), QRect(100, 100, 116, 16).translated(desktopGeometry().topLeft()));
    QVERIFY(!overlay.isVisible());

    // Escape cancels once; reset hides silently.
    overlay.begin();
    key(&overlay, Qt::Key_Escape);
    QCOMPARE(cancelled.count(), 1);
    QVERIFY(!overlay.isVisible());
    overlay.begin();
    overlay.reset();
    QVERIFY(!overlay.isVisible());
    // Both counts stay as they were, so reset() reports neither a choice nor a cancellation.
    QCOMPARE(cancelled.count(), 1);
    QCOMPARE(confirmed.count(), 1);
}

void TakeWindowsTest::regionCarriesTheOverlayOffset()
{
    // An overlay whose top-left is a second monitor's (1920, 0): the emitted
    // rectangle is global.
    RegionSelectOverlay overlay;
    QSignalSpy confirmed(&overlay, &RegionSelectOverlay::regionConfirmed);
    overlay.begin();
    // Set after begin(), because begin() itself fits the overlay to the whole desktop and would
    // undo an earlier geometry.
    overlay.setGeometry(QRect(1920, 0, 800, 600));
    press(&overlay, QPoint(10, 20));
    move(&overlay, QPoint(109, 119));
    release(&overlay, QPoint(109, 119));
    key(&overlay, Qt::Key_Enter);
    QCOMPARE(confirmed.count(), 1);
    // 10 to 109 is 100 pixels, and the overlay's left edge adds 1920 to the x of 10. Enter on the
    // number pad confirms just as the Start button does.
    QCOMPARE(confirmed.at(0).at(0).toRect(), QRect(1930, 20, 100, 100));
}

void TakeWindowsTest::cardGrid_data()
{
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("x0");
    QTest::addColumn<int>("y0");
    QTest::addColumn<QString>("more");
    // Cards are 240 x 164 and repeat every 254 x 178 px. Six columns take 6 * 254 - 14 = 1510, so
    // x0 is (1920 - 1510) / 2 = 205. All columns that fit count here, so three windows start at
    // the left instead of being centred. One used row gives y0 = (1080 - 164) / 2 = 458.
    QTest::newRow("1080p, three windows") << 1920 << 1080 << 3 << 6 << 5 << 3 << 205 << 458 << QString();
    // Two columns and two rows fit, so 4 of the 40 windows get a card and the text reports the
    // other 36.
    QTest::newRow("800x600, forty windows") << 800 << 600 << 40 << 2 << 2 << 4 << 153 << 129
                                            << QStringLiteral("+36 more window(s) \u2014 close or resize some to see them");
    // At least one column and one row remain however small the overlay is, so the selector still
    // has something to offer.
    QTest::newRow("tiny overlay keeps one card") << 300 << 200 << 2 << 1 << 1 << 1 << 30 << 18
                                                 << QStringLiteral("+1 more window(s) \u2014 close or resize some to see them");
    // With no rows in use the height comes out as 0 * 178 - 14 = -14, hence 1094 / 2 = 547. No
    // card is drawn from it.
    QTest::newRow("no windows") << 1920 << 1080 << 0 << 6 << 5 << 0 << 205 << 547 << QString();
    // The seventh window opens a second row: 2 * 178 - 14 = 342, and (1080 - 342) / 2 = 369.
    QTest::newRow("seven on two rows") << 1920 << 1080 << 7 << 6 << 5 << 7 << 205 << 369 << QString();
}

void TakeWindowsTest::cardGrid()
{
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(int, n);
    const auto grid = selection::cardGrid(w, h, n);
    QTEST(grid.columns, "columns");
    QTEST(grid.rows, "rows");
    QTEST(grid.count, "count");
    QTEST(grid.x0, "x0");
    QTEST(grid.y0, "y0");
    QCOMPARE(grid.cards.size(), grid.count);
    if (grid.count > 0) {
        // The cards begin 24 px below y0.
        QCOMPARE(grid.cards.first(), QRect(grid.x0, grid.y0 + 24, 240, 164));
        const int last = grid.count - 1;
        // Cards fill a row from left to right before the next one starts, so the index alone gives
        // the column by remainder and the row by division.
        QCOMPARE(grid.cards.last().topLeft(),
                 QPoint(grid.x0 + (last % grid.columns) * 254, grid.y0 + (last / grid.columns) * 178 + 24));
    }
    QFETCH(QString, more);
    if (!more.isEmpty())
        QCOMPARE(WindowSelectOverlay::moreWindowsText(n - grid.count), more);
}

void TakeWindowsTest::windowSelectorDropsOwnWindowsAndBoundsText()
{
    WindowSelectOverlay overlay;
    QList<quint64> thumbnailsAsked;
    const QString longTitle(2000, QLatin1Char('t'));
    // The three services are the window list, the thumbnail maker and the test for our own
    // windows. Faking them keeps the test independent of the windows really open on the desktop.
    overlay.setWindowServices(
        [&] {
            return QList<WindowRecord> {
                record(1, QRect(0, 0, 300, 200), QStringLiteral("Velmarinth"), QStringLiteral("ours by name")),
                record(2, QRect(10, 10, 300, 200), QStringLiteral("xterm"), longTitle),
                record(3, QRect(20, 20, 300, 200), QStringLiteral("velmarinth"), QStringLiteral("ours by pid")),
                record(4, QRect(30, 30, 0, 200), QStringLiteral("xterm"), QStringLiteral("empty")),
                record(5, QRect(40, 40, 300, 200), QString(2000, QLatin1Char('p')), QStringLiteral("two")),
            };
        },
        [&](quint64 id, QSize size) {
            thumbnailsAsked << id;
            // On failure QCOMPARE leaves its function with a plain return, which a lambda
            // returning a QImage does not allow. The inner lambda returns nothing, so the macro
            // compiles there.
            [&] { QCOMPARE(size, QSize(240, 118)); }();
            // Window 5 gets a null image, so the grab() below has to paint a placeholder for it.
            return id == 2 ? QImage(480, 236, QImage::Format_RGB32) : QImage();
        },
        [](quint64 id) { return id == 3; });
    overlay.begin();
    // Window 1 goes by its process name, window 3 is claimed by the own-window test and window 4
    // has no width. Windows 2 and 5 remain, in their original order.
    QCOMPARE(overlay.windows().size(), 2);
    QCOMPARE(overlay.windows().at(0).handle, quint64(2));
    QCOMPARE(overlay.windows().at(1).handle, quint64(5));
    // 2000 characters come back as 511, so a program with a huge title cannot make the painting of
    // its card expensive.
    QCOMPARE(overlay.windows().at(0).title.size(), 511);
    QCOMPARE(overlay.windows().at(1).processName.size(), 511);
    // Thumbnails are requested only after the filtering, one for each window that is left.
    QCOMPARE(thumbnailsAsked, (QList<quint64> {2, 5}));
    // The failed thumbnail counts too: there is an entry per card, whether or not it holds a
    // picture.
    QCOMPARE(overlay.thumbnailCount(), 2);
    overlay.grab(); // paints the cards, a thumbnail and a placeholder
    overlay.reset();
    QVERIFY(!overlay.isVisible());
    QCOMPARE(overlay.thumbnailCount(), 0);
}

void TakeWindowsTest::windowSelectorChoosesByCardAndByDesktop()
{
    WindowSelectOverlay overlay;
    QSignalSpy confirmed(&overlay, &WindowSelectOverlay::windowConfirmed);
    QSignalSpy cancelled(&overlay, &WindowSelectOverlay::windowCancelled);
    // Topmost first: window 7 lies over window 8 at (5, 5).
    const QList<WindowRecord> list {record(7, QRect(0, 0, 60, 60), QStringLiteral("a"), QStringLiteral("top")),
                                    record(8, QRect(0, 0, 400, 300), QStringLiteral("b"), QStringLiteral("below"))};
    overlay.setWindowServices([&] { return list; }, [](quint64, QSize) { return QImage(); },
                              [](quint64) { return false; });
    overlay.begin();
    const QPoint origin = overlay.geometry().topLeft();
    // The overlay's size depends on the screen, so the card positions are computed with the same
    // helper rather than written down.
    const auto grid = selection::cardGrid(overlay.width(), overlay.height(), 2);

    // Over a card, that card's window; hovering the desktop chooses the
    // topmost window there.
    move(&overlay, grid.cards.at(1).center(), Qt::NoButton);
    QCOMPARE(overlay.hoveredCard(), 1);
    QCOMPARE(overlay.hoveredWindow(), -1);
    // A press alone confirms; no release is needed. The second card belongs to window 8, even
    // though window 7 lies above it on the desktop.
    press(&overlay, grid.cards.at(1).center());
    QCOMPARE(confirmed.count(), 1);
    QCOMPARE(confirmed.at(0).at(0).value<quint64>(), quint64(8));
    QCOMPARE(confirmed.at(0).at(1).toRect(), QRect(0, 0, 400, 300));
    QVERIFY(!overlay.isVisible());

    overlay.begin();
    // Window records are in desktop coordinates and mouse events in overlay coordinates, so the
    // overlay's own position is taken off.
    const QPoint onDesktop = QPoint(5, 5) - origin;
    move(&overlay, onDesktop, Qt::NoButton);
    QCOMPARE(overlay.hoveredWindow(), 0);
    overlay.grab(); // the hovered look
    press(&overlay, onDesktop);
    QCOMPARE(confirmed.count(), 2);
    // Both windows contain (5, 5). The first in the list wins, so the list has to come topmost
    // first.
    QCOMPARE(confirmed.at(1).at(0).value<quint64>(), quint64(7));

    // Nothing under the pointer: nothing happens. Enter does not confirm.
    overlay.begin();
    // This corner is meant to lie outside both windows, which end at 400 x 300, and outside the
    // cards.
    press(&overlay, QPoint(overlay.width() - 2, overlay.height() - 2));
    key(&overlay, Qt::Key_Return);
    QCOMPARE(confirmed.count(), 2);
    QVERIFY(overlay.isVisible());
    key(&overlay, Qt::Key_Escape);
    QCOMPARE(cancelled.count(), 1);
    QVERIFY(!overlay.isVisible());
}

void TakeWindowsTest::stripLabels_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0 << "00:00";
    QTest::newRow("425") << 425 << "07:05";
    QTest::newRow("59:59") << 3599 << "59:59";
    // The hours appear from exactly 3600 seconds on; one second earlier the text still has two
    // parts.
    QTest::newRow("one hour") << 3600 << "01:00:00";
    QTest::newRow("3723") << 3723 << "01:02:03";
    QTest::newRow("3725") << 3725 << "01:02:05";
    // Hours are padded to two digits but not limited to them, and they do not wrap into days.
    QTest::newRow("100 hours") << 360000 << "100:00:00";
}

void TakeWindowsTest::stripLabels()
{
    QFETCH(int, seconds);
    QFETCH(QString, text);
    QCOMPARE(RecordingStrip::formatTakeTime(seconds), text);
}

void TakeWindowsTest::stripClockSkipsPauses()
{
    FakeClock clock;
    RecordingStrip strip;
    // Set before startTake(), so the start of the take is read from the fake clock as well. Mixing
    // two clocks would give a meaningless difference.
    strip.setTimeSource(clock.source());
    QSignalSpy ticks(&strip, &RecordingStrip::tick);
    QSignalSpy toggled(&strip, &RecordingStrip::pauseToggled);
    strip.startTake(false);
    QVERIFY(strip.isVisible());
    QCOMPARE(strip.timeText(), QStringLiteral("00:00"));

    clock.now += 999;
    // Called by hand because no event loop runs here to fire a timer.
    strip.refreshTime();
    QCOMPARE(ticks.count(), 0); // no change of the whole seconds
    // 999 + 9001 makes exactly 10 seconds. The tick carries the new total, not the number of
    // seconds that were skipped.
    clock.now += 9001;
    strip.refreshTime();
    strip.refreshTime();
    QCOMPARE(ticks.count(), 1); // once per change
    QCOMPARE(ticks.last().at(0).toInt(), 10);

    strip.pauseButton()->click();
    QCOMPARE(toggled.count(), 1);
    QCOMPARE(strip.statusText(), QStringLiteral("PAUSED"));
    QCOMPARE(strip.pauseButton()->text(), QStringLiteral("Resume"));
    // 30 seconds pass while paused. They must not show up now, nor after resuming.
    clock.now += 30000;
    strip.refreshTime();
    QCOMPARE(ticks.count(), 1);
    QCOMPARE(strip.timeText(), QStringLiteral("00:10"));
    strip.pauseButton()->click();
    QCOMPARE(toggled.last().at(0).toBool(), false);
    strip.refreshTime();
    QCOMPARE(strip.timeText(), QStringLiteral("00:10"));
    // 41 seconds have gone by on the clock, 30 of them paused, which leaves 11.
    clock.now += 1000;
    strip.refreshTime();
    QCOMPARE(strip.timeText(), QStringLiteral("00:11"));
    QCOMPARE(ticks.last().at(0).toInt(), 11);

    // A paused span injected by the controller counts the same way.
    strip.setPaused(true);
    // Another 5 seconds are left out, so the following second brings the text to 12.
    clock.now += 5000;
    strip.setPaused(false);
    clock.now += 1000;
    strip.refreshTime();
    QCOMPARE(strip.timeText(), QStringLiteral("00:12"));

    // A new take starts from zero with an empty ledger.
    strip.endTake();
    QVERIFY(!strip.isVisible());
    strip.startTake(true);
    QCOMPARE(strip.timeText(), QStringLiteral("00:00"));
    QVERIFY(strip.pauseIntervals().isEmpty());
    QVERIFY(strip.cameraOn());
    strip.endTake();
}

void TakeWindowsTest::stripSetPausedTwiceIsOneInterval()
{
    FakeClock clock;
    RecordingStrip strip;
    strip.setTimeSource(clock.source());
    QSignalSpy toggled(&strip, &RecordingStrip::pauseToggled);
    strip.startTake(false);
    clock.now += 2000;
    strip.setPaused(true);
    clock.now += 500;
    strip.setPaused(true);
    // The second call falls into the open interval and neither starts a new one nor moves its
    // beginning.
    QCOMPARE(strip.pauseIntervals().size(), 1);
    // Interval times count from the start of the take in milliseconds: 3000 on the clock less the
    // start at 1000.
    QCOMPARE(strip.pauseIntervals().at(0).start, qint64(2000));
    // -1 marks an interval that is still open. Code that adds up the pauses must handle it before
    // using the end.
    QCOMPARE(strip.pauseIntervals().at(0).end, qint64(-1));
    // setPaused() is the controller's way in and stays silent; only a click on the button emits
    // pauseToggled.
    QCOMPARE(toggled.count(), 0);
    strip.setPaused(false);
    QCOMPARE(strip.pauseIntervals().at(0).end, qint64(2500));
    // After endTake the clock is invalid: only the look changes.
    strip.endTake();
    strip.setPaused(true);
    // The ledger outlives endTake(), so the controller can still read the pauses of the finished
    // take.
    QCOMPARE(strip.pauseIntervals().size(), 1);
    QCOMPARE(strip.statusText(), QStringLiteral("PAUSED"));
}

void TakeWindowsTest::stripMeter()
{
    RecordingStrip strip;
    strip.startTake(false);
    // A fresh take starts with the microphone unavailable, so the chip and its meter are off until
    // setMicAvailable(true).
    auto *meter = strip.micChip()->meter;
    // Unavailable: levels are ignored.
    strip.setMicLevel(0.8f);
    QCOMPARE(meter->level, 0.0f);
    strip.setMicAvailable(true, QString());
    QVERIFY(strip.micChip()->isEnabled());
    QCOMPARE(strip.micChip()->text(), QStringLiteral("Mic \u00b7 On"));

    struct Case {
        float in;
        float level;
    };
    // Levels are limited to the range 0 to 1. A NaN must count as silence: it fails ordinary
    // comparisons and could otherwise slip through the limits.
    for (const Case c : {Case {2.5f, 1.0f}, Case {-1.0f, 0.0f}, Case {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                         Case {0.25f, 0.25f}}) {
        strip.setMicLevel(c.in);
        QCOMPARE(meter->level, c.level);
    }
    // The last case left the level at 0.25. Its square root of 0.5 fills half of the range above
    // the floor: 0.3 + 0.7 * 0.5 = 0.65. Quiet speech thus moves the meter visibly.
    QCOMPARE(meter->scale(), 0.3 + 0.7 * 0.5);
    strip.setMicLevel(1.0f);
    QCOMPARE(meter->scale(), 1.0);
    strip.setMicLevel(-1);
    QCOMPARE(meter->scale(), 0.3); // the floor of a silent live microphone

    strip.setMicLevel(0.5f);
    strip.setPaused(true);
    // Live, a level of 0.5 would give about 0.79. While paused the meter rests at 0.5 instead.
    QCOMPARE(meter->scale(), 0.5);
    strip.setMicLevel(0.9f);
    QCOMPARE(meter->level, 0.5f); // unchanged while paused
    strip.setPaused(false);

    // The click mutes because setMicAvailable(true) had switched the microphone on.
    strip.micChip()->click(); // mute
    QCOMPARE(strip.micOn(), false);
    QVERIFY(meter->muted);
    QCOMPARE(meter->scale(), 0.3);
    strip.setMicLevel(0.9f);
    // Muting sets the level to 0 and ignores new ones, so unmuting does not flash an old value.
    QCOMPARE(meter->level, 0.0f);
    strip.micChip()->click(); // unmute: starts from 0
    QVERIFY(!meter->muted);
    QCOMPARE(meter->level, 0.0f);
    strip.grab();
    strip.endTake();
}

void TakeWindowsTest::stripMicUnavailable()
{
    RecordingStrip strip;
    strip.startTake(false);
    QVERIFY(!strip.micChip()->isEnabled());
    QCOMPARE(strip.micChip()->text(), QStringLiteral("Mic \u00b7 Off"));
    // Compares only the start, so the advice that follows in the tooltip can change freely.
    QVERIFY(strip.micChip()->toolTip().startsWith(QStringLiteral("This recording isn\u2019t using your microphone.")));
    QCOMPARE(strip.micChip()->accessibleName(), QStringLiteral("Microphone not recording"));
    QVERIFY(!strip.micChip()->icon().isNull()); // the grey slashed icon
    strip.setMicAvailable(false, QStringLiteral("Custom reason"));
    // A given reason replaces the whole default tooltip. An empty one is passed along when the
    // microphone is available.
    QCOMPARE(strip.micChip()->toolTip(), QStringLiteral("Custom reason"));
    strip.endTake();
}

void TakeWindowsTest::stripChipsAndPauseSignals()
{
    RecordingStrip strip;
    QSignalSpy camera(&strip, &RecordingStrip::cameraToggled);
    QSignalSpy pen(&strip, &RecordingStrip::annotateToggled);
    QSignalSpy mic(&strip, &RecordingStrip::micToggled);
    QSignalSpy stop(&strip, &RecordingStrip::stopPressed);
    strip.startTake(false);
    // Without this the microphone chip stays disabled and its click below would do nothing.
    strip.setMicAvailable(true, QString());
    strip.cameraChip()->click();
    QCOMPARE(camera.count(), 1);
    // The signal carries the state after the click. The cameraOn property and the chip's chipOn
    // property must agree with it.
    QCOMPARE(camera.at(0).at(0).toBool(), true);
    QCOMPARE(strip.property("cameraOn").toBool(), true);
    QCOMPARE(strip.cameraChip()->property("chipOn").toBool(), true);
    QCOMPARE(strip.cameraChip()->text(), QStringLiteral("Cam \u00b7 On"));
    strip.penChip()->click();
    strip.penChip()->click();
    QCOMPARE(pen.count(), 2);
    // The first click turned the pen on, the second turned it off again.
    QCOMPARE(pen.at(1).at(0).toBool(), false);
    strip.micChip()->click();
    QCOMPARE(mic.at(0).at(0).toBool(), false);
    strip.stopButton()->click();
    QCOMPARE(stop.count(), 1);
    // Setters never emit.
    strip.setPenOn(true);
    strip.setCameraOn(false);
    strip.setMicOn(true);
    QCOMPARE(pen.count(), 2);
    QCOMPARE(camera.count(), 1);
    QCOMPARE(mic.count(), 1);
    // A new take puts the pen off and the camera as asked.
    strip.startTake(true);
    // The setters above left the pen on and the camera off, so both values here come from
    // startTake().
    QVERIFY(!strip.penOn());
    QVERIFY(strip.cameraOn());
    strip.endTake();
}

void TakeWindowsTest::stripDragStaysOnScreenAndButtonsNeverDrag()
{
    RecordingStrip strip;
    strip.startTake(false);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint before = strip.pos();

    // A press on the Stop button never drags.
    const QPoint onStop = strip.stopButton()->geometry().center();
    // Sent to the strip and not to the button, so the strip's own check of what lies under the
    // pointer is what refuses the drag.
    sendMouse(&strip, QEvent::MouseButtonPress, onStop, Qt::LeftButton, Qt::LeftButton);
    sendMouse(&strip, QEvent::MouseMove, onStop + QPoint(40, 40), Qt::NoButton, Qt::LeftButton);
    release(&strip, onStop + QPoint(40, 40));
    QCOMPARE(strip.pos(), before);

    // From the grip, far past the bottom-right corner: clamped.
    const QPoint onGrip = strip.grip()->geometry().center();
    press(&strip, onGrip);
    // The events take strip coordinates, so subtracting the strip's position puts the pointer 500
    // px beyond the corner of the screen.
    const QPoint farAway = area.bottomRight() + QPoint(500, 500) - strip.pos();
    move(&strip, farAway);
    // QRect's right() and bottom() name the last pixel inside, so the clamped strip ends one pixel
    // before the edge of the usable area.
    QCOMPARE(strip.pos(), QPoint(area.right() - strip.width(), area.bottom() - strip.height()));
    release(&strip, farAway);
    strip.endTake();
}

void TakeWindowsTest::stripPlacedTopCentre()
{
    RecordingStrip strip;
    strip.startTake(false);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // availableGeometry() leaves out panels and docks, so the 16 px count from below a panel at
    // the top.
    QCOMPARE(strip.pos(), QPoint(area.center().x() - strip.width() / 2, area.top() + 16));
    strip.move(5, 300);
    strip.moveToTopCentre();
    QCOMPARE(strip.y(), area.top() + 16);
    strip.endTake();
}

void TakeWindowsTest::pickerPlacement_data()
{
    QTest::addColumn<QRect>("anchor");
    QTest::addColumn<QPoint>("pos");
    // Parent 1200 x 800, card 340 x 400.
    QTest::newRow("anchor centred") << QRect(580, 700, 40, 30) << QPoint(600 - 170, 700 - 10 - 400);
    // The anchor's centre is 10, and 10 - 170 would be -160. The card is held 8 px inside the left
    // edge.
    QTest::newRow("anchor at the left edge") << QRect(0, 700, 20, 30) << QPoint(8, 290);
    // 1190 - 170 = 1020 would pass the right edge, so x stops at 1200 - 340 - 8 = 852.
    QTest::newRow("anchor at the right edge") << QRect(1180, 700, 20, 30) << QPoint(1200 - 348, 290);
    // 100 - 10 - 400 is negative, so the card goes to 8 from the top and may cover its anchor.
    QTest::newRow("too little room above") << QRect(580, 100, 40, 30) << QPoint(430, 8);
    // A null rectangle stands for no anchor: the card is centred and placed 16 px above the
    // parent's bottom.
    QTest::newRow("no anchor") << QRect() << QPoint(430, 800 - 16 - 400);
}

void TakeWindowsTest::pickerPlacement()
{
    QFETCH(QRect, anchor);
    QFETCH(QPoint, pos);
    QCOMPARE(SourcePickerPopover::placement(QSize(1200, 800), anchor, QSize(340, 400)), pos);
}

void TakeWindowsTest::pickerScreenOnlyModes()
{
    QWidget window;
    window.resize(1200, 800);
    auto *anchor = new QPushButton(QStringLiteral("Start recording"), &window);
    anchor->setGeometry(0, 760, 30, 30);
    auto *picker = new SourcePickerPopover(&window, true);
    window.show();
    QCOMPARE(picker->options().size(), 3);
    QSignalSpy chosen(picker, &SourcePickerPopover::sourceChosen);
    for (int row = 0; row < 3; ++row) {
        picker->popUpAbove(anchor);
        QVERIFY(picker->isVisible());
        QCOMPARE(picker->x(), 8);
        // The card ends 10 px above the anchor's top of 760, whatever height its rows give it.
        QCOMPARE(picker->y() + picker->height(), 750);
        // A release on the row's label selects it (propagates to the row).
        release(picker->options().at(row).rowWidget, QPoint(2, 2));
        QCOMPARE(picker->selectedIndex(), row);
        picker->startButton()->click();
        QVERIFY(!picker->isVisible());
        // In this variant the row number equals the value of the mode. The full variant breaks
        // that rule for its last two rows.
        QCOMPARE(chosen.last().at(0).value<recording::CaptureMode>(), recording::CaptureMode(row));
    }
    QCOMPARE(chosen.count(), 3);
}

void TakeWindowsTest::pickerFullVariantModesAndIphoneRows()
{
    QWidget window;
    window.resize(1200, 800);
    auto *picker = new SourcePickerPopover(&window, false);
    QSignalSpy chosen(picker, &SourcePickerPopover::sourceChosen);
    QCOMPARE(picker->options().size(), 5);
    QVERIFY(!picker->options().at(3).rowWidget->isEnabled());
    QCOMPARE(picker->options().at(4).rowWidget->toolTip(),
             QStringLiteral("Connect an iPhone via AirPlay to enable this option."));
    // The row is disabled without an iPhone, and selectOption() refuses it as well, so code cannot
    // choose what the user cannot.
    picker->selectOption(4);
    QCOMPARE(picker->selectedIndex(), 0);

    picker->setIphoneConnected(true);
    // The two iPhone rows map crosswise: row 3 gives mode 4 and row 4 gives mode 3. Casting the
    // row index to a CaptureMode would start the wrong kind of recording.
    const QList<QPair<int, int>> rows {{3, 4}, {4, 3}}; // row -> mode
    for (const auto &[row, mode] : rows) {
        picker->popUpAbove(nullptr);
        picker->selectOption(row);
        picker->startButton()->click();
        QCOMPARE(int(chosen.last().at(0).value<recording::CaptureMode>()), mode);
    }
    // Losing the iPhone while its row is selected returns to Full screen.
    picker->selectOption(3);
    picker->setIphoneConnected(false);
    // Without this fallback Start would still emit a mode that needs the lost iPhone.
    QCOMPARE(picker->selectedIndex(), 0);
    QVERIFY(!picker->options().at(3).rowWidget->isEnabled());
}

void TakeWindowsTest::pickerAudioBoxesPersistAndEscapeCancels()
{
    QWidget window;
    window.resize(1200, 800);
    auto *picker = new SourcePickerPopover(&window, true);
    QSignalSpy chosen(picker, &SourcePickerPopover::sourceChosen);
    QSignalSpy cancelled(picker, &SourcePickerPopover::cancelled);
    picker->popUpAbove(nullptr);
    picker->systemAudioBox()->setChecked(false);
    picker->microphoneBox()->setChecked(false);
    picker->startButton()->click();
    // The second and third arguments carry the states of the two audio boxes.
    QCOMPARE(chosen.at(0).at(1).toBool(), false);
    QCOMPARE(chosen.at(0).at(2).toBool(), false);
    picker->popUpAbove(nullptr);
    // The picker is reused, and popUpAbove() does not reset the boxes, so the user's choice holds
    // for the next take.
    QVERIFY(!picker->systemAudioBox()->isChecked() && !picker->microphoneBox()->isChecked());
    key(picker, Qt::Key_Escape);
    QCOMPARE(cancelled.count(), 1);
    QVERIFY(!picker->isVisible());
    picker->popUpAbove(nullptr);
    picker->cancelButton()->click();
    QCOMPARE(cancelled.count(), 2);
    // Escape and Cancel both report a cancellation, and neither adds a choice to the one made with
    // Start.
    QCOMPARE(chosen.count(), 1);
}

void TakeWindowsTest::pickerWithoutParentShowsNothing()
{
    SourcePickerPopover picker(nullptr, true);
    picker.popUpAbove(nullptr);
    // The card is placed inside its parent, so with none there is nowhere to put it, and the call
    // does nothing visible.
    QVERIFY(!picker.isVisible());
}

void TakeWindowsTest::bubbleSizes_data()
{
    QTest::addColumn<QSize>("native");
    QTest::addColumn<QSize>("bubble");
    // The longer side becomes 660 and the other follows: 1170 * 660 / 2532 = 304.98, rounded to
    // 305.
    QTest::newRow("portrait phone") << QSize(1170, 2532) << QSize(305, 660);
    QTest::newRow("landscape phone") << QSize(2532, 1170) << QSize(660, 305);
    // The short side would round to 0, and an empty window could not be shown, so it is kept at 1.
    QTest::newRow("1 x 2000 keeps one pixel") << QSize(1, 2000) << QSize(1, 660);
    QTest::newRow("2000 x 1") << QSize(2000, 1) << QSize(660, 1);
    // Small pictures are enlarged too, so 660 is a fixed size for the longer side and not just an
    // upper limit.
    QTest::newRow("square") << QSize(500, 500) << QSize(660, 660);
}

void TakeWindowsTest::bubbleSizes()
{
    QFETCH(QSize, native);
    QFETCH(QSize, bubble);
    QCOMPARE(IPhonePipBubble::bubbleSizeFor(native), bubble);
}

void TakeWindowsTest::bubbleShapeAndCorner()
{
    IPhonePipBubble bubble;
    // Before the first frame the bubble already has an upright phone shape, so it need not open
    // empty.
    QCOMPARE(bubble.size(), QSize(297, 660));
    bubble.showOverDesktop();
    QVERIFY(bubble.isVisible());
    const QRect area = bubble.screen()->availableGeometry();
    QImage frame(1170, 2532, QImage::Format_RGB32);
    frame.fill(Qt::red);
    bubble.updateFrame(frame);
    QCOMPARE(bubble.size(), QSize(305, 660));
    // right() and bottom() are the last pixels inside the area, so 16 px stay free beside and
    // below the bubble.
    QCOMPARE(bubble.pos(), QPoint(area.right() - 305 - 15, area.bottom() - 660 - 15));

    // A scaled-down picture with the phone's size: the shape follows the
    // given size. Rotating snaps back to the corner.
    bubble.move(0, 0);
    // The picture itself is still upright. Only the given native size is turned, and the bubble
    // must follow that one.
    bubble.updatePicture(frame.scaled(350, 700), QSize(2532, 1170));
    QCOMPARE(bubble.size(), QSize(660, 305));
    QCOMPARE(bubble.pos(), QPoint(area.right() - 660 - 15, area.bottom() - 305 - 15));
    // The same shape again does not move a dragged bubble.
    bubble.move(10, 10);
    bubble.updatePicture(frame, QSize(2532, 1170));
    // Snapping depends on a change of shape. If each frame did it, the user could not keep the
    // bubble where it was dragged.
    QCOMPARE(bubble.pos(), QPoint(10, 10));
    const QImage shown = bubble.grab().toImage();
    QCOMPARE(QColor(shown.pixel(shown.width() / 2, shown.height() / 2)).red(), 255);
    bubble.hideBubble();
    QVERIFY(!bubble.isVisible());
}

void TakeWindowsTest::bubbleIgnoresFramesWhileHidden()
{
    IPhonePipBubble bubble;
    QImage portrait(1170, 2532, QImage::Format_RGB32);
    portrait.fill(Qt::blue);
    bubble.updateFrame(portrait);
    // A frame that arrives while hidden is dropped altogether: neither the picture nor the shape
    // is taken from it.
    QVERIFY(bubble.picture().isNull());
    QCOMPARE(bubble.size(), QSize(297, 660));
    bubble.showOverDesktop();
    bubble.updateFrame(portrait);
    bubble.hideBubble();
    // A sideways frame and a null one, both after hiding; neither may change the shape kept from
    // the last visible frame.
    bubble.updateFrame(portrait.scaled(2532, 1170));
    bubble.updateFrame(QImage());
    bubble.showOverDesktop();
    QCOMPARE(bubble.size(), QSize(305, 660)); // the shape before hiding
}

void TakeWindowsTest::dragClamp_data()
{
    QTest::addColumn<QPoint>("target");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QPoint>("clamped");
    // A second monitor right of a 1920-wide one, 40 px taken by a panel.
    const QRect second(1920, 40, 1280, 984);
    QTest::newRow("inside") << QPoint(2000, 100) << second << QPoint(2000, 100);
    QTest::newRow("off the left") << QPoint(1800, 100) << second << QPoint(1920, 100);
    // The area's last column is 1920 + 1280 - 1 = 3199, so the largest x is 3199 - 305 = 2894.
    QTest::newRow("off the right") << QPoint(3190, 100) << second << QPoint(3199 - 305, 100);
    QTest::newRow("above the panel") << QPoint(2000, 0) << second << QPoint(2000, 40);
    // The last row is 40 + 984 - 1 = 1023, so the largest y is 1023 - 660 = 363.
    QTest::newRow("off the bottom") << QPoint(2000, 900) << second << QPoint(2000, 1023 - 660);
    // The bubble does not fit, and the upper limits fall below the lower ones. The area's top-left
    // corner wins, so the bubble's own corner stays reachable.
    QTest::newRow("larger than the area") << QPoint(2000, 100) << QRect(0, 0, 200, 200) << QPoint(0, 0);
}

void TakeWindowsTest::dragClamp()
{
    QFETCH(QPoint, target);
    QFETCH(QRect, area);
    QTEST(clampTopLeft(target, QSize(305, 660), area), "clamped");
}

void TakeWindowsTest::penClickWithoutMoveLeavesNoStroke()
{
    DesktopAnnotationOverlay pen;
    pen.setActive(true);
    QVERIFY(pen.isVisible());
    QCOMPARE(pen.geometry(), QGuiApplication::primaryScreen()->geometry());
    press(&pen, QPoint(10, 20));
    release(&pen, QPoint(10, 20));
    // A press records one point only. A stroke needs a second one, so clicks leave no dots in the
    // recording.
    QCOMPARE(pen.strokeCount(), 0);
    QVERIFY(pen.screenStrokes().isEmpty());
}

void TakeWindowsTest::penOnePixelDragAtGlobalOffset()
{
    DesktopAnnotationOverlay pen;
    pen.setActive(true);
    // Moved after setActive(), which itself fits the window to the primary screen.
    pen.move(100, 50); // a primary screen that does not start at the origin
    const QPointF offset(100, 50);
    press(&pen, QPoint(10, 20));
    move(&pen, QPoint(11, 20));
    // The live stroke is reported while drawing.
    QCOMPARE(pen.screenStrokes(), (QList<QList<QPointF>> {{QPointF(10, 20) + offset, QPointF(11, 20) + offset}}));
    release(&pen, QPoint(11, 20));
    QCOMPARE(pen.strokeCount(), 1);
    // The points are reported in desktop coordinates: (10, 20) in the window becomes (110, 70).
    // Releasing does not alter or repeat them.
    QCOMPARE(pen.screenStrokes(), (QList<QList<QPointF>> {{QPointF(10, 20) + offset, QPointF(11, 20) + offset}}));
    pen.clearStrokes();
    QVERIFY(pen.screenStrokes().isEmpty());
}

void TakeWindowsTest::penUndoWhileDrawingKeepsLiveStroke()
{
    DesktopAnnotationOverlay pen;
    pen.setActive(true);
    // Taken from the window rather than assumed to be (0, 0), since the primary screen may start
    // elsewhere.
    const QPointF o = pen.geometry().topLeft();
    // Ctrl+Z with nothing drawn is consumed and changes nothing.
    key(&pen, Qt::Key_Z, Qt::ControlModifier);
    press(&pen, QPoint(1, 1));
    move(&pen, QPoint(5, 5));
    release(&pen, QPoint(5, 5));
    press(&pen, QPoint(20, 20));
    move(&pen, QPoint(30, 20));
    move(&pen, QPoint(30, 30));
    key(&pen, Qt::Key_Z, Qt::ControlModifier);
    // strokeCount() covers finished strokes only. The undo took the first stroke and left the one
    // under the pointer alone.
    QCOMPARE(pen.strokeCount(), 0);
    QVERIFY(pen.isDrawing());
    QCOMPARE(pen.screenStrokes(),
             (QList<QList<QPointF>> {{QPointF(20, 20) + o, QPointF(30, 20) + o, QPointF(30, 30) + o}}));
    release(&pen, QPoint(30, 30));
    // The stroke that survived the undo is finished as usual on release, and only then can it be
    // undone.
    QCOMPARE(pen.strokeCount(), 1);
    // The Windows key's undo is Meta+Z here.
    key(&pen, Qt::Key_Z, Qt::MetaModifier);
    QCOMPARE(pen.strokeCount(), 0);
    pen.grab();
}

void TakeWindowsTest::penRightPressOnlyInteracts()
{
    DesktopAnnotationOverlay pen;
    QSignalSpy interacted(&pen, &DesktopAnnotationOverlay::interacted);
    pen.setActive(true);
    press(&pen, QPoint(10, 10), Qt::RightButton);
    QCOMPARE(interacted.count(), 1);
    QVERIFY(!pen.isDrawing());
    // A drag with the right button adds no points, because no stroke was started by the press.
    move(&pen, QPoint(40, 40), Qt::RightButton);
    release(&pen, QPoint(40, 40), Qt::RightButton);
    QCOMPARE(pen.strokeCount(), 0);
    // A left press interacts too, before it starts the stroke.
    press(&pen, QPoint(10, 10));
    QCOMPARE(interacted.count(), 2);
    QVERIFY(pen.isDrawing());
}

void TakeWindowsTest::penKeysWhileInactivePassThrough()
{
    DesktopAnnotationOverlay pen;
    QSignalSpy exit(&pen, &DesktopAnnotationOverlay::exitRequested);
    QSignalSpy interacted(&pen, &DesktopAnnotationOverlay::interacted);
    // The pen has not been activated yet. The events are delivered directly all the same, so its
    // handlers must check the active state themselves.
    key(&pen, Qt::Key_Escape);
    press(&pen, QPoint(1, 1));
    QCOMPARE(exit.count(), 0);
    QCOMPARE(interacted.count(), 0);
    pen.setActive(true);
    key(&pen, Qt::Key_Escape);
    QCOMPARE(exit.count(), 1);
    QVERIFY(pen.isActive()); // the controller switches it off
}

void TakeWindowsTest::penStrokesSurviveOffOn()
{
    DesktopAnnotationOverlay pen;
    pen.setActive(true);
    press(&pen, QPoint(1, 1));
    move(&pen, QPoint(9, 9));
    release(&pen, QPoint(9, 9));
    // A second stroke is left unfinished on purpose, to be dropped when the pen goes off.
    press(&pen, QPoint(50, 50));
    move(&pen, QPoint(60, 60));
    pen.setActive(false); // drops the stroke in progress
    QVERIFY(!pen.isVisible());
    QVERIFY(!pen.isDrawing());
    pen.setActive(true);
    // Only the finished stroke returns. A half-drawn one would otherwise carry on with no button
    // held.
    QCOMPARE(pen.strokeCount(), 1);
    QCOMPARE(pen.screenStrokes().size(), 1);
}

void TakeWindowsTest::countdownCountsFromOneAtLeast()
{
    // Zero and negative lengths are raised to 1, so finished() still arrives and the take does not
    // wait for it in vain.
    for (int seconds : {0, -5}) {
        CountdownOverlay countdown;
        QSignalSpy finished(&countdown, &CountdownOverlay::finished);
        countdown.start(seconds);
        QCOMPARE(countdown.remaining(), 1);
        QVERIFY(countdown.isVisible());
        QCOMPARE(countdown.accessibleName(), QStringLiteral("Recording countdown"));
        countdown.grab();
        // wait() returns as soon as the signal comes; the 10 seconds only limit how long a slow
        // machine may take.
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.count(), 1);
        QVERIFY(!countdown.isVisible());
    }
}

void TakeWindowsTest::countdownRestartGivesOneFinished()
{
    CountdownOverlay countdown;
    QSignalSpy finished(&countdown, &CountdownOverlay::finished);
    // Long enough that a starved machine cannot see it end before the
    // restart; the first animation frame may come late there.
    countdown.start(10);
    // Waits until the first run is really under way, so the restart interrupts a running
    // animation.
    QTRY_VERIFY_WITH_TIMEOUT(countdown.progress() > 0, 5000);
    QVERIFY(finished.isEmpty());
    countdown.start(2);
    QCOMPARE(countdown.remaining(), 2);
    // A restart begins from zero rather than carrying over the progress of the run it replaces.
    QCOMPARE(countdown.progress(), 0.0);
    // The countdown covers the screen with the pointer, or the primary screen when the pointer is
    // on none.
    QCOMPARE(countdown.geometry(), QGuiApplication::screenAt(QCursor::pos()) ?
             QGuiApplication::screenAt(QCursor::pos())->geometry() : QGuiApplication::primaryScreen()->geometry());
    QVERIFY(finished.wait(10000));
    // Leaves another second in which a second finished() would be counted.
    QTest::qWait(1000);
    QCOMPARE(finished.count(), 1);
}

void TakeWindowsTest::countdownCancelIsSilent()
{
    CountdownOverlay countdown;
    QSignalSpy finished(&countdown, &CountdownOverlay::finished);
    countdown.start(1);
    countdown.cancel();
    QVERIFY(!countdown.isVisible());
    // Longer than the one second asked for, so a timer that survived cancel() would have fired by
    // now.
    QTest::qWait(1300);
    QCOMPARE(finished.count(), 0);
}

void TakeWindowsTest::countdownLetsInputThrough()
{
    CountdownOverlay countdown;
    // The window flag lets input through to other programs below, while the attribute does the
    // same for mouse events inside Qt. The countdown covers a whole screen, so without them it
    // would block the desktop.
    QVERIFY(countdown.windowFlags().testFlag(Qt::WindowTransparentForInput));
    QVERIFY(countdown.testAttribute(Qt::WA_TransparentForMouseEvents));
}

void TakeWindowsTest::withoutCompositorNothingBlacksOut()
{
    // Without a compositor the see-through parts of a window are painted solid. The small windows
    // therefore cut their shape out with a mask, and the desktop-wide ones paint a picture of the
    // desktop behind them.
    setCompositorPresentForTests(0);
    // Small windows cut their shape out: the corners are outside the mask.
    CountdownOverlay countdown;
    countdown.start(3);
    const QRegion countdownMask = countdown.mask();
    QVERIFY(!countdownMask.isEmpty());
    QVERIFY(!countdownMask.contains(QPoint(0, 0)));
    QVERIFY(countdownMask.contains(countdown.rect().center()));
    // The countdown's window is as large as the screen, so its mask must be far smaller, or it
    // would hide the desktop.
    QVERIFY(countdownMask.boundingRect().height() < countdown.height() / 2);
    countdown.cancel();

    RecordingStrip strip;
    strip.startTake(false);
    QVERIFY(!strip.mask().isEmpty());
    QVERIFY(!strip.mask().contains(QPoint(0, 0)));
    QVERIFY(strip.mask().contains(strip.rect().center()));
    strip.endTake();

    IPhonePipBubble bubble;
    bubble.showOverDesktop();
    QVERIFY(!bubble.mask().contains(QPoint(0, 0)));
    // Close to the corner but inside the curve: the mask rounds the corner and does not cut away
    // more than that.
    QVERIFY(bubble.mask().contains(QPoint(20, 20)));

    // With a compositor again, the masks are lifted at the next show.
    setCompositorPresentForTests(1);
    // The mask is decided at each show, so a compositor that starts later takes effect without a
    // new bubble.
    bubble.showOverDesktop();
    QVERIFY(bubble.mask().isEmpty());

    // The desktop-wide windows paint a still of the desktop.
    setCompositorPresentForTests(0);
    // A red window over the whole desktop gives the still a known colour to look for.
    QWidget red;
    red.setStyleSheet(QStringLiteral("background: red"));
    red.setGeometry(desktopGeometry());
    red.show();
    QCoreApplication::processEvents();
    const QImage still = grabDesktopStill(desktopGeometry());
    // QSKIP leaves the whole test, so the checks below run only where the desktop can be grabbed.
    if (still.isNull())
        QSKIP("this platform cannot grab the desktop");
    // The still is taken a moment after begin, once what we hid is
    // repainted over; the window shows with it.
    RegionSelectOverlay region;
    region.begin();
    // The window must not be up yet, or the still would show the overlay itself.
    QVERIFY(!region.isVisible());
    QTRY_VERIFY(region.showsDesktopStill());
    QVERIFY(region.isVisible());
    const QImage shown = region.grab().toImage();
    const QColor middle = shown.pixelColor(shown.width() / 2, shown.height() / 3);
    // The selector may darken the still, so a clear amount of red is enough, but the pixel has to
    // be fully opaque.
    QVERIFY2(middle.red() > 100 && middle.alpha() == 255, qPrintable(middle.name(QColor::HexArgb)));
    region.reset();
    QVERIFY(!region.showsDesktopStill());

    WindowSelectOverlay window;
    window.setWindowServices([] { return QList<WindowRecord>(); }, [](quint64, QSize) { return QImage(); },
                             [](quint64) { return false; });
    window.begin();
    QTRY_VERIFY(window.showsDesktopStill());
    window.reset();
    // A reset before the still arrives keeps the selector hidden.
    window.begin();
    window.reset();
    // Gives the delayed still time to arrive. If reset() did not call it off, the selector would
    // pop up again here.
    QTest::qWait(400);
    QVERIFY(!window.isVisible());

    DesktopAnnotationOverlay pen;
    pen.setActive(true);
    QTRY_VERIFY(pen.showsDesktopStill());
    QVERIFY(pen.isVisible());
    // Switching off drops the still, so the next activation takes a fresh one and not an outdated
    // desktop.
    pen.setActive(false);
    QVERIFY(!pen.showsDesktopStill());
    pen.setActive(true);
    pen.setActive(false); // off before the still: stays hidden
    QTest::qWait(400);
    QVERIFY(!pen.isVisible());
}

void TakeWindowsTest::scaledSizeRoundsAndClamps()
{
    QCOMPARE(scaledSize(QSize(14, 14), 1.5), QSize(21, 21));
    // 1.5 becomes 2 and 2.5 becomes 3. Rounding to the nearest even number would give 2 for both.
    QCOMPARE(scaledSize(QSize(3, 5), 0.5), QSize(2, 3));      // halves away from zero
    QCOMPARE(scaledSize(QSize(-3, -5), 0.5), QSize(-2, -3));  // also below zero
    // 2^30 * 8 is 2^33, too large for an int. Each side is limited on its own, so the height is
    // still 10 * 8 = 80.
    QCOMPARE(scaledSize(QSize(1 << 30, 10), 8.0), QSize(std::numeric_limits<int>::max(), 80));
    // Converting a NaN to int is undefined in C++, so it has to be caught before the conversion.
    QCOMPARE(scaledSize(QSize(10, 10), std::nan("")), QSize(0, 0));
}

void TakeWindowsTest::stageIconsTint()
{
    for (const char *name : {"pause", "play", "stop", "camera", "pen", "mic"}) {
        const QPixmap icon = stageIcon(QLatin1String(name), 14, 2.0, QColor("#C9C2FF"));
        QVERIFY2(!icon.isNull(), name);
        // 14 logical pixels at a ratio of 2 make 28 real ones. The ratio is stored in the pixmap,
        // so it is still drawn 14 wide.
        QCOMPARE(icon.size(), QSize(28, 28));
        QCOMPARE(icon.devicePixelRatio(), 2.0);
        const QImage image = icon.toImage();
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Only fully opaque pixels must match exactly. At the smoothed edges, rounding
                // with partial alpha can shift the colour slightly.
                if (c.alpha() == 255) {
                    ++drawn;
                    QCOMPARE(c.rgb(), QColor("#C9C2FF").rgb());
                }
            }
        }
        // Guards against an empty picture, which would pass the colour check without a single
        // comparison.
        QVERIFY2(drawn > 0, name);
    }
    // An unknown name gives a null pixmap, so callers can tell it from an icon that merely looks
    // empty.
    QVERIFY(stageIcon(QStringLiteral("no-such-icon"), 14, 1.0, Qt::white).isNull());
}

// As with any Q_OBJECT class declared in a source file, the .moc include below has to stay, and
// its name must match this file's.
VELMARINTH_TEST_MAIN(TakeWindowsTest)
#include "tst_take_windows.moc"
