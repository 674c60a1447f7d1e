// The live overlay on its own clock: clicks against double clicks, the pin
// cap, Escape's layers (and Escape reaching the window's shortcut once they
// are gone), the spotlight, the wheel, Alt before any move, Ctrl+Z, the
// pass-through while not interactive, the trail, the three Ctrl-drags with
// the written PNG, and composeOnto on real frames (letterbox, round pins,
// what burns and what does not, frames a painter cannot open).

#include "ai/ocr/OCREngine.h"
#include "gui/OverlayWidget.h"
#include "media/VideoWidget.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QShortcut>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <thread>

using namespace velmarinth;

namespace {

// A hand-turned time source for the overlay. The closure that clock() returns holds a pointer to
// this object and reads t at call time, so a test moves the overlay's time by changing t. The
// object has to outlive the overlay's use of it, which is why tests declare it before the overlay:
// locals are destroyed in reverse order.
struct TestClock {
    double t = 100.0;
    OverlayWidget::Clock clock()
    {
        return [this] { return t; };
    }
};

// Builds one mouse event and delivers it synchronously and straight to the widget, skipping the
// hit testing that a real pointer goes through. A release reports no held buttons, as Qt does, and
// so does a move, because moveTo passes NoButton. A drag therefore works here only through what
// the overlay remembers from the press.
void send(QWidget *w, QEvent::Type type, QPointF pos, Qt::MouseButton button = Qt::LeftButton,
          Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, pos, w->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : button, buttons,
                      mods);
    QApplication::sendEvent(w, &event);
}

void press(QWidget *w, QPointF p, Qt::KeyboardModifiers m = Qt::NoModifier)
{
    send(w, QEvent::MouseButtonPress, p, Qt::LeftButton, m);
}
void release(QWidget *w, QPointF p, Qt::KeyboardModifiers m = Qt::NoModifier)
{
    send(w, QEvent::MouseButtonRelease, p, Qt::LeftButton, m);
}
void moveTo(QWidget *w, QPointF p, Qt::KeyboardModifiers m = Qt::NoModifier)
{
    send(w, QEvent::MouseMove, p, Qt::NoButton, m);
}
void doubleClick(QWidget *w, QPointF p)
{
    send(w, QEvent::MouseButtonDblClick, p);
}

// Sends one wheel event at the fixed point (50, 50), with delta as the vertical angle, and returns
// whether it was accepted. A fixed position lets a test tell the pointer the overlay tracks from
// the position in the event.
bool wheel(QWidget *w, int delta, Qt::KeyboardModifiers m = Qt::NoModifier)
{
    QWheelEvent event(QPointF(50, 50), w->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, delta), Qt::NoButton, m,
                      Qt::NoScrollPhase, false);
    // Qt events start out accepted, so the flag is cleared first; otherwise a true result would
    // not prove that a handler took the wheel.
    event.setAccepted(false);
    QApplication::sendEvent(w, &event);
    return event.isAccepted();
}

// Delivers a key press or release directly to the widget, without offering it to shortcuts first.
// Tests where a QShortcut competes for the key use QTest::keyClick instead. For a modifier key the
// caller passes the state Qt would report: Alt going down carries AltModifier, Alt coming up
// carries none.
void key(QWidget *w, int k, Qt::KeyboardModifiers m = Qt::NoModifier, bool down = true)
{
    QKeyEvent event(down ? QEvent::KeyPress : QEvent::KeyRelease, k, m);
    QApplication::sendEvent(w, &event);
}

// A stroke with Shift held: press, moves, release.
void shiftStroke(QWidget *w, const std::vector<QPointF> &points)
{
    // The list must hold at least one point, since front() and back() are read unconditionally.
    // The release repeats the last point, so it adds no new position to the stroke.
    press(w, points.front(), Qt::ShiftModifier);
    for (std::size_t i = 1; i < points.size(); ++i)
        moveTo(w, points[i], Qt::ShiftModifier);
    release(w, points.back(), Qt::ShiftModifier);
}

// Samples a hand-drawn square as 41 points: ten on each of four edges, then the end point. The
// last corner lies 4 px below the origin, so the outline is nearly but not quite closed. With
// origin (50, 50) and side 100 it runs 50, 60 up to 140 along the top and ends at (50, 54).
std::vector<QPointF> squareStroke(QPointF origin, double side)
{
    std::vector<QPointF> out;
    const QPointF corners[] = {origin, origin + QPointF(side, 0), origin + QPointF(side, side),
                               origin + QPointF(0, side), origin + QPointF(0, 4)};
    for (int e = 0; e < 4; ++e) {
        // k stops at 9, so an edge ends at nine tenths of its length and the next edge supplies
        // the shared corner. No corner is pushed twice.
        for (int k = 0; k < 10; ++k)
            out.push_back(corners[e] + (corners[e + 1] - corners[e]) * (k / 10.0));
    }
    out.push_back(corners[4]);
    return out;
}

// An engine that claims to be available and returns the text a test has set, whatever the image.
// This lets the drag tests choose the recognised text, including blank text, without a real
// recogniser.
class StandInOcr : public ai::OCREngine {
public:
    QString text;
    bool isAvailable() const override { return true; }
    QString extractText(const QImage &) override { return text; }
};

// What one drag handed over, copied out so it can be checked after the mime data is gone. The
// fields keep the values of the latest drag; count tells whether there was one at all.
struct DragRecord {
    int count = 0;
    QStringList formats;
    QString text;
    QList<QUrl> urls;
    QImage image;
    QSize preview;
    QPoint hotSpot;
};

// Replaces the platform drag, which would block in its own event loop, with a function that notes
// the payload and returns at once. The record is captured by reference and must still exist
// whenever a drag starts.
void recordDrags(OverlayWidget &overlay, DragRecord &record)
{
    overlay.setDragRunner([&record](QMimeData *data, const QPixmap &preview, QPoint hotSpot) {
        ++record.count;
        record.formats = data->formats();
        record.text = data->text();
        record.urls = data->urls();
        // A text drag carries no image; the cast then gives a null QImage instead of failing.
        record.image = qvariant_cast<QImage>(data->imageData());
        record.preview = preview.size();
        record.hotSpot = hotSpot;
        // The runner owns the mime data it is handed, so it frees it here, after the fields above
        // have been copied.
        delete data;
    });
}

QColor pixel(const QImage &image, int x, int y)
{
    return image.pixelColor(x, y);
}

// Compares red, green and blue, each within the tolerance, and leaves alpha out. Tests that care
// about transparency check alpha separately. A tolerance of 0 asks for the exact colour, which is
// how untouched pixels are proven.
bool near(const QColor &a, const QColor &b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

// Qt Test runs the private slots one by one. A slot whose name ends in _data fills a table, and
// its namesake then runs once per row and reads the row with QFETCH. The tests share no overlay:
// each builds its own and sets the clock, size and interactivity it needs.
class OverlayWidgetTest : public QObject {
    Q_OBJECT
private slots:
    void clickThenPinAndDoubleClickZoom();
    void pinCapAndReset();
    void controllerInterface();
    void escapePeelsLayersThenReachesTheWindow();
    void spotlightRectangleCommit_data();
    void spotlightRectangleCommit();
    void wheelStepsAndLimits();
    void altNeedsAKnownPointer();
    void undoWithoutShapes();
    void passesThroughWhileNotInteractive();
    void trailAndAnimationClock();
    void toolModeLooks_data();
    void toolModeLooks();
    void strokesAndToolModes();
    void textDrag();
    void imageDragWritesPrivatePngAtomically();
    void smartExtractAndCancelledPress();
    void dragHintDiesWithTheOverlay();
    void contextMenu();
    void composeLetterboxedPinAtTargetCentre();
    void composeKeepsPinsRoundAndStretchesInk();
    void composeBurnsOnlyWhatIsBurnable();
    void composeLeavesUnpaintableFramesAlone();
    void burnPainterKeepsItsMomentOnAnotherThread();
    void livePaintingIdleAndBusy();
};

void OverlayWidgetTest::clickThenPinAndDoubleClickZoom()
{
    TestClock clock;
    OverlayWidget overlay;
    overlay.setClock(clock.clock());
    overlay.resize(400, 300);
    overlay.setInteractive(true);
    QSignalSpy clicks(&overlay, &OverlayWidget::clickRecorded);
    QSignalSpy pins(&overlay, &OverlayWidget::pinPlaced);
    QSignalSpy zoom(&overlay, &OverlayWidget::zoomChanged);

    press(&overlay, {100.4, 50.6});
    release(&overlay, {100.4, 50.6});
    QCOMPARE(clicks.count(), 1);
    // The recorded position is rounded to whole pixels: 100.4 becomes 100 and 50.6 becomes 51. The
    // pin's position below rounds the same way.
    QCOMPARE(clicks.first().first().toPoint(), QPoint(100, 51));
    QCOMPARE(pins.count(), 0);
    QVERIFY(overlay.isClickPending());
    // The real 250 ms timer commits it.
    QTRY_COMPARE(pins.count(), 1);
    QCOMPARE(pins.first().at(0).toInt(), 1);
    QCOMPARE(pins.first().at(1).toPoint(), QPoint(100, 51));
    QCOMPARE(overlay.pins().size(), std::size_t(1));
    QCOMPARE(overlay.ripples().size(), std::size_t(1));
    QCOMPARE(overlay.ripples().front().color, QColor(QStringLiteral("#6C63FF")));
    // The pin leaves the overlay one second after it was placed.
    clock.t += 0.99;
    overlay.onAnimTick();
    QCOMPARE(overlay.pins().size(), std::size_t(1));
    QVERIFY(overlay.ripples().empty()); // 0.45 s
    // The two steps add up to 1.00 s since the pin was placed. The test clock stood still while
    // the real timer ran, so the pin's age counts from t = 100 however long the wait took.
    clock.t += 0.01;
    overlay.onAnimTick();
    QVERIFY(overlay.pins().empty());

    // A double click: one click recorded, no pin, zoom toggles 2.0 and back.
    press(&overlay, {200, 100});
    release(&overlay, {200, 100});
    // This is Qt's own order for a double click: press, release, double-click event, release. The
    // first press has already been recorded and is waiting to become a pin, and the double-click
    // event has to call that off.
    doubleClick(&overlay, {200, 100});
    release(&overlay, {200, 100});
    QCOMPARE(clicks.count(), 2);
    QVERIFY(!overlay.isClickPending());
    // Calls the commit by hand, as if the timer had fired late. With nothing pending it must not
    // place a pin, so the count stays at 1.
    overlay.onCommitSingleClick();
    QCOMPARE(pins.count(), 1);
    QVERIFY(overlay.isZoomed());
    QCOMPARE(overlay.zoomLevel(), 2.0f);
    QCOMPARE(overlay.zoomCenter(), QPointF(200, 100));
    QCOMPARE(zoom.last().first().toFloat(), 2.0f);
    doubleClick(&overlay, {10, 10});
    QVERIFY(!overlay.isZoomed());
    QCOMPARE(zoom.last().first().toFloat(), 1.0f);
    // Zooming out keeps the old centre; the point (10, 10) of the second double click is not taken
    // over.
    QCOMPARE(overlay.zoomCenter(), QPointF(200, 100));
    // Not while the pen or the spotlight is on.
    overlay.setToolMode(QStringLiteral("annotate"));
    doubleClick(&overlay, {10, 10});
    QVERIFY(!overlay.isZoomed());
}

// The controller reaches the overlay only through LiveOverlayInterface: the
// pin numbering a resumed recap sets, and the scene change that fades the
// ink, must act on the widget itself.
void OverlayWidgetTest::controllerInterface()
{
    TestClock clock;
    OverlayWidget overlay;
    overlay.setClock(clock.clock());
    overlay.resize(400, 300);
    overlay.setInteractive(true);
    // The calls below go through the interface type, so they prove that the widget overrides these
    // methods and that they change its real state.
    LiveOverlayInterface &seam = overlay;
    QSignalSpy pins(&overlay, &OverlayWidget::pinPlaced);
    overlay.setToolMode(QStringLiteral("pin"));

    seam.resetPinNumbering(5);
    // With the pin tool a press places the pin straight away, with no release and no pending
    // click.
    press(&overlay, {20, 20});
    QCOMPARE(pins.last().first().toInt(), 5);
    seam.resetPinNumbering(0); // ignored: numbering goes on
    seam.resetPinNumbering(-3);
    press(&overlay, {40, 20});
    QCOMPARE(pins.last().first().toInt(), 6);
    // Unlike 0 and -3, a number of 1 is taken, and it moves the count backwards from 7 to 1.
    seam.resetPinNumbering(1);
    QCOMPARE(overlay.nextPinNumber(), 1);

    overlay.setToolMode(QStringLiteral("annotate"));
    press(&overlay, {10, 100});
    for (int x = 30; x <= 130; x += 20)
        moveTo(&overlay, {double(x), 100});
    release(&overlay, {130, 100});
    QCOMPARE(overlay.ink().shapes().size(), std::size_t(1));
    QVERIFY(!overlay.ink().shapes().front().fading);
    seam.onSceneChanged();
    QVERIFY(overlay.ink().shapes().front().fading);
    // The shape was only just drawn, so without the scene change it would still be visible here.
    // 0.41 s is just past the 0.4 s that the fade lasts.
    clock.t += 0.41;
    overlay.onAnimTick();
    QVERIFY(overlay.ink().shapes().empty());
}

void OverlayWidgetTest::pinCapAndReset()
{
    TestClock clock;
    OverlayWidget overlay;
    overlay.setClock(clock.clock());
    overlay.resize(400, 300);
    overlay.setInteractive(true);
    QSignalSpy clicks(&overlay, &OverlayWidget::clickRecorded);
    QSignalSpy pins(&overlay, &OverlayWidget::pinPlaced);
    // A full single click: press and release record it and leave it pending, and the direct commit
    // stands in for the 250 ms timer, so 21 clicks need no real waiting.
    const auto click = [&](QPointF at) {
        press(&overlay, at);
        release(&overlay, at);
        overlay.onCommitSingleClick();
    };
    for (int i = 0; i < 21; ++i)
        click({10.0 + i, 10});
    QCOMPARE(clicks.count(), 21);
    // The cap is 20 numbered pins. The 21st click is still recorded and still ripples, but places
    // no pin.
    QCOMPARE(pins.count(), 20);
    QCOMPARE(pins.last().first().toInt(), 20);
    QCOMPARE(overlay.ripples().size(), std::size_t(21)); // the 21st click still ripples
    overlay.resetPinNumbering(0);                         // ignored
    click({1, 1});
    QCOMPARE(pins.count(), 20);
    // Starting the numbering over lifts the cap. The click before this was the 22nd and still
    // placed nothing, because resetting to 0 had no effect; the 23rd becomes pin 21 in the count
    // and carries number 1.
    overlay.resetPinNumbering(1);
    click({1, 1});
    QCOMPARE(pins.count(), 21);
    QCOMPARE(pins.last().first().toInt(), 1);
    // The pin tool places at once.
    overlay.setToolMode(QStringLiteral("pin"));
    press(&overlay, {5, 5});
    QCOMPARE(pins.last().first().toInt(), 2);
    // 21 + 1 + 1 clicks came from the helper. The press with the pin tool placed a pin but is not
    // recorded as a click.
    QCOMPARE(clicks.count(), 23);

    // These spies are created after the setup so that they count nothing but what clearAll emits.
    QSignalSpy cleared(&overlay, &OverlayWidget::pinsCleared);
    QSignalSpy tool(&overlay, &OverlayWidget::toolModeChanged);
    QSignalSpy zoom(&overlay, &OverlayWidget::zoomChanged);
    overlay.clearAll();
    QCOMPARE(cleared.count(), 1);
    QCOMPARE(tool.count(), 1);
    QCOMPARE(tool.first().first().toString(), QString());
    // The zoom signal comes even though the overlay was not zoomed, so listeners are told the
    // state again after a clear.
    QCOMPARE(zoom.count(), 1);
    QCOMPARE(overlay.nextPinNumber(), 1);
    QVERIFY(overlay.pins().empty());
    QVERIFY(overlay.ripples().empty());
}

// Presses Escape repeatedly and checks that one press removes one layer: the tool, the zoom, the
// ink, then pins and all the rest. While a layer remains, the overlay must take the key before the
// window's shortcut sees it.
void OverlayWidgetTest::escapePeelsLayersThenReachesTheWindow()
{
    TestClock clock;
    QWidget window;
    window.resize(400, 300);
    int windowEscapes = 0;
    auto *shortcut = new QShortcut(QKeySequence(Qt::Key_Escape), &window);
    connect(shortcut, &QShortcut::activated, &window, [&windowEscapes] { ++windowEscapes; });
    auto *overlay = new OverlayWidget(&window);
    overlay->setClock(clock.clock());
    overlay->resize(400, 300);
    overlay->setInteractive(true);
    window.show();
    // A window shortcut fires only in the active window, and the overlay needs the focus to
    // receive the key. Without this wait the count of window escapes could stay at 0 for the wrong
    // reason.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    overlay->setFocus();
    QSignalSpy tool(overlay, &OverlayWidget::toolModeChanged);
    QSignalSpy zoom(overlay, &OverlayWidget::zoomChanged);
    QSignalSpy cleared(overlay, &OverlayWidget::pinsCleared);

    // Zoom tool on and zoomed: the first Escape clears the tool only.
    overlay->setToolMode(QStringLiteral("zoom"));
    press(overlay, {100, 100});
    release(overlay, {100, 100});
    QVERIFY(overlay->isZoomed());
    QTest::keyClick(overlay, Qt::Key_Escape);
    // The spy was already listening when setToolMode chose the zoom tool, so a count of 1 means
    // that the Escape signalled and setToolMode did not.
    QCOMPARE(tool.count(), 1);
    // Escape drops the zoom tool but leaves the zoom as its own layer. That differs from
    // setToolMode with an empty name, which ends the zoom when it leaves the zoom tool.
    QVERIFY(overlay->isZoomed());
    QTest::keyClick(overlay, Qt::Key_Escape);
    QVERIFY(!overlay->isZoomed());
    QCOMPARE(zoom.last().first().toFloat(), 1.0f);

    // Ink and a pin: shapes go first, then everything with pinsCleared.
    shiftStroke(overlay, squareStroke({50, 50}, 100));
    QCOMPARE(overlay->ink().shapes().size(), std::size_t(1));
    press(overlay, {300, 200});
    release(overlay, {300, 200});
    overlay->onCommitSingleClick();
    QCOMPARE(overlay->pins().size(), std::size_t(1));
    QTest::keyClick(overlay, Qt::Key_Escape);
    QVERIFY(overlay->ink().shapes().empty());
    QCOMPARE(overlay->pins().size(), std::size_t(1));
    QCOMPARE(cleared.count(), 0);
    QTest::keyClick(overlay, Qt::Key_Escape);
    QCOMPARE(cleared.count(), 1);
    QVERIFY(overlay->pins().empty());
    QCOMPARE(overlay->nextPinNumber(), 1);
    // Four Escapes so far, and the overlay has used up each of them.
    QCOMPARE(windowEscapes, 0);
    // Nothing left to peel: Escape is the window's again.
    QVERIFY(!overlay->hasLayerToPeel());
    QTest::keyClick(overlay, Qt::Key_Escape);
    QCOMPARE(windowEscapes, 1);
    // A stroke in progress is cancelled by Escape.
    press(overlay, {10, 10}, Qt::ShiftModifier);
    moveTo(overlay, {30, 30}, Qt::ShiftModifier);
    QVERIFY(overlay->ink().drawing());
    QTest::keyClick(overlay, Qt::Key_Escape);
    QVERIFY(!overlay->ink().drawing());
    // Still 1: the unfinished stroke counted as a layer, so the overlay kept this Escape for
    // itself.
    QCOMPARE(windowEscapes, 1);
}

// Both sides have to be longer than 8 px for a commit, so one side of exactly 8 is enough to
// refuse it. The negative row drags up and to the left, to show that the length counts and not the
// direction.
void OverlayWidgetTest::spotlightRectangleCommit_data()
{
    QTest::addColumn<QSizeF>("size");
    QTest::addColumn<bool>("committed");
    QTest::newRow("8 x 20") << QSizeF(8, 20) << false;
    QTest::newRow("20 x 8") << QSizeF(20, 8) << false;
    QTest::newRow("9 x 9") << QSizeF(9, 9) << true;
    QTest::newRow("dragged up-left 50 x 30") << QSizeF(-50, -30) << true;
}

void OverlayWidgetTest::spotlightRectangleCommit()
{
    QFETCH(QSizeF, size);
    QFETCH(bool, committed);
    OverlayWidget overlay;
    overlay.resize(400, 300);
    overlay.setInteractive(true);
    QSignalSpy commits(&overlay, &OverlayWidget::spotlightCommitted);
    const QPointF anchor(200, 150);
    // For the row -50 x -30 the drag ends at (150, 120), above and to the left of the anchor. The
    // overlay must then report the normalised rectangle from (150, 120), 50 wide and 30 high.
    const QPointF end = anchor + QPointF(size.width(), size.height());
    // Alt-drag, released with Alt held: the rectangle stays on.
    moveTo(&overlay, anchor, Qt::AltModifier);
    press(&overlay, anchor, Qt::AltModifier);
    QVERIFY(overlay.isSpotlightActive());
    moveTo(&overlay, end, Qt::AltModifier);
    QCOMPARE(overlay.spotlightRect(), QRectF(anchor, end).normalized());
    release(&overlay, end, Qt::AltModifier);
    QCOMPARE(commits.count(), committed ? 1 : 0);
    // Whether or not the rectangle was big enough to commit, it stays up as long as Alt is held.
    QVERIFY(overlay.isSpotlightActive());
    // Alt released: gone.
    key(&overlay, Qt::Key_Alt, Qt::NoModifier, false);
    QVERIFY(!overlay.isSpotlightActive());
    QVERIFY(overlay.spotlightRect().isNull());

    // With the spotlight tool, a plain drag and release keep it.
    overlay.setToolMode(QStringLiteral("spotlight"));
    press(&overlay, anchor);
    moveTo(&overlay, end);
    release(&overlay, end);
    // The second drag adds a second commit for the rows that qualify; the others stay at 0.
    QCOMPARE(commits.count(), committed ? 2 : 0);
    QVERIFY(overlay.isSpotlightActive());
    moveTo(&overlay, {10, 10}); // a move without Alt keeps the tool's spotlight
    QVERIFY(overlay.isSpotlightActive());
    overlay.setToolMode(QString());
    QVERIFY(!overlay.isSpotlightActive());
}

void OverlayWidgetTest::wheelStepsAndLimits()
{
    OverlayWidget overlay;
    overlay.resize(400, 300);
    overlay.setInteractive(true);
    QSignalSpy zoom(&overlay, &OverlayWidget::zoomChanged);
    // Not zoomed: the wheel belongs to the widgets below.
    QVERIFY(!wheel(&overlay, 120));
    QCOMPARE(zoom.count(), 0);
    doubleClick(&overlay, {100, 100});
    QCOMPARE(overlay.zoomLevel(), 2.0f);
    moveTo(&overlay, {150, 120});
    // A notch is 0.25, so 2.0 reaches the limit of 5.0 after 12 of these 20. The wheel is still
    // accepted at the limit, so it does not suddenly act on something below.
    for (int i = 0; i < 20; ++i)
        QVERIFY(wheel(&overlay, 120));
    QCOMPARE(overlay.zoomLevel(), 5.0f);
    // The centre is the last place the pointer moved to. It is neither the double-click point
    // (100, 100) nor the wheel event's own (50, 50).
    QCOMPARE(overlay.zoomCenter(), QPointF(150, 120));
    // 15 notches down take 3.75 off: 5.0 - 3.75 = 1.25. The next one reaches 1.0, which counts as
    // not zoomed. Quarter steps are exact in a float, so plain comparison works.
    for (int i = 0; i < 15; ++i)
        wheel(&overlay, -120);
    QCOMPARE(overlay.zoomLevel(), 1.25f);
    QVERIFY(overlay.isZoomed());
    wheel(&overlay, -120);
    QVERIFY(!overlay.isZoomed());
    QCOMPARE(overlay.zoomLevel(), 1.0f);
    QCOMPARE(zoom.last().first().toFloat(), 1.0f);

    // Alt + wheel sizes the round spotlight within 40..400.
    moveTo(&overlay, {200, 150}, Qt::AltModifier);
    QVERIFY(overlay.isSpotlightActive());
    QCOMPARE(overlay.spotlightRadius(), 120.0);
    wheel(&overlay, 120, Qt::AltModifier);
    QCOMPARE(overlay.spotlightRadius(), 135.0);
    // A notch changes the radius by 15, so 30 notches would add 450; from 135 the radius stops at
    // the limit of 400.
    for (int i = 0; i < 30; ++i)
        wheel(&overlay, 120, Qt::AltModifier);
    QCOMPARE(overlay.spotlightRadius(), 400.0);
    // A delta of 0 shrinks the radius as well: growing takes a positive delta. Going from 400 down
    // to 40 needs 360 / 15 = 24 notches, and the other 16 show that the lower limit holds.
    for (int i = 0; i < 40; ++i)
        wheel(&overlay, 0, Qt::AltModifier);
    QCOMPARE(overlay.spotlightRadius(), 40.0);
}

void OverlayWidgetTest::altNeedsAKnownPointer()
{
    OverlayWidget overlay;
    overlay.resize(400, 300);
    overlay.setInteractive(true);
    // No move has arrived yet, so the overlay has no place to centre a spotlight on and the Alt
    // key does nothing.
    key(&overlay, Qt::Key_Alt, Qt::AltModifier);
    QVERIFY(!overlay.isSpotlightActive());
    moveTo(&overlay, {120, 80});
    key(&overlay, Qt::Key_Alt, Qt::AltModifier);
    QVERIFY(overlay.isSpotlightActive());
    key(&overlay, Qt::Key_Alt, Qt::NoModifier, false);
    QVERIFY(!overlay.isSpotlightActive());
    // Leaving forgets the pointer again.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&overlay, &leave);
    // A null point is how the overlay says that the pointer position is unknown.
    QCOMPARE(overlay.cursorPos(), QPointF());
    key(&overlay, Qt::Key_Alt, Qt::AltModifier);
    QVERIFY(!overlay.isSpotlightActive());
}

void OverlayWidgetTest::undoWithoutShapes()
{
    OverlayWidget overlay;
    overlay.resize(400, 300);
    overlay.setInteractive(true);
    QSignalSpy added(&overlay, &OverlayWidget::annotationAdded);
    QSignalSpy completed(&overlay, &OverlayWidget::annotationCompleted);
    // Undo on an empty canvas stays silent; without that check the counts below would be off by
    // one.
    key(&overlay, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(added.count(), 0);
    shiftStroke(&overlay, squareStroke({50, 50}, 100));
    QCOMPARE(added.count(), 1);
    QCOMPARE(completed.count(), 1);
    QCOMPARE(int(overlay.ink().shapes().front().kind), int(InkShapeKind::Rectangle));
    QVERIFY(!overlay.isPenActive()); // no annotate tool: the pen drops with the stroke
    key(&overlay, Qt::Key_Z, Qt::ControlModifier);
    // An undo that removes a shape emits annotationAdded again, while annotationCompleted is kept
    // for finished strokes. A listener therefore cannot read annotationAdded as one more shape.
    QCOMPARE(added.count(), 2);
    QCOMPARE(completed.count(), 1);
    QVERIFY(overlay.ink().shapes().empty());
    key(&overlay, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(added.count(), 2);
}

void OverlayWidgetTest::passesThroughWhileNotInteractive()
{
    // The widget under the overlay. It counts presses, double clicks and wheel events, so the test
    // sees what comes through and not just what the overlay ignores.
    struct Below : QWidget {
        int presses = 0;
        int wheels = 0;
        void mousePressEvent(QMouseEvent *) override { ++presses; }
        void mouseDoubleClickEvent(QMouseEvent *) override { ++presses; }
        void wheelEvent(QWheelEvent *) override { ++wheels; }
    } below;
    below.resize(300, 200);
    // Owned by its parent, which lives on the stack and deletes the overlay at the end of the
    // test.
    auto *overlay = new OverlayWidget(&below);
    overlay->resize(300, 200);
    below.show();
    QVERIFY(QTest::qWaitForWindowExposed(&below));
    QSignalSpy clicks(overlay, &OverlayWidget::clickRecorded);
    QSignalSpy zoom(overlay, &OverlayWidget::zoomChanged);
    QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(50, 50));
    QTest::mouseDClick(overlay, Qt::LeftButton, {}, QPoint(50, 50));
    QTest::mouseMove(overlay, QPoint(60, 60));
    QCOMPARE(clicks.count(), 0);
    QCOMPARE(zoom.count(), 0);
    // A lower bound, because a simulated double click may bring more than one press of its own
    // besides the one from the single click.
    QVERIFY(below.presses >= 2);
    QVERIFY(overlay->trail().empty());
    // Sent straight to it, the overlay still ignores them.
    press(overlay, {10, 10});
    doubleClick(overlay, {10, 10});
    // False means that nobody accepted the wheel: the overlay passes it up, and the counting
    // widget does not accept it either.
    QVERIFY(!wheel(overlay, 120));
    QCOMPARE(clicks.count(), 0);
    // Keys work all the same.
    overlay->setToolMode(QStringLiteral("pin"));
    // Created after the tool was set, so it can only count what Escape does.
    QSignalSpy tool(overlay, &OverlayWidget::toolModeChanged);
    key(overlay, Qt::Key_Escape);
    QCOMPARE(tool.count(), 1);

    overlay->setInteractive(true);
    const int before = below.presses;
    QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(50, 50));
    QCOMPARE(clicks.count(), 1);
    // Once interactive, the overlay accepts the press, and Qt no longer passes it on to the
    // parent.
    QCOMPARE(below.presses, before);
}

void OverlayWidgetTest::trailAndAnimationClock()
{
    TestClock clock;
    OverlayWidget overlay;
    overlay.setClock(clock.clock());
    overlay.resize(400, 300);
    overlay.setInteractive(true);
    for (int i = 0; i < 50; ++i) {
        clock.t += 0.01;
        moveTo(&overlay, {10.0 + i, 20});
    }
    // Fifty moves were made, but the trail keeps the newest 20: x from 40 to 59, with ages from 0
    // to 0.19 s.
    QCOMPARE(overlay.trail().size(), std::size_t(20));
    QCOMPARE(overlay.trail().back().pos, QPointF(59, 20));
    QVERIFY(overlay.isAnimating());
    clock.t += 0.3; // the oldest are 0.49 s old
    overlay.onAnimTick();
    QCOMPARE(overlay.trail().size(), std::size_t(20));
    // The youngest point is now 0.6 s old and the oldest 0.79 s. At 0.49 s the oldest was still
    // kept, so age empties the trail here and not the size limit.
    clock.t += 0.3;
    overlay.onAnimTick();
    QVERIFY(overlay.trail().empty());
    // Still inside: the animation keeps running; leaving stops it.
    QVERIFY(overlay.isAnimating());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&overlay, &leave);
    QVERIFY(!overlay.isAnimating());
    // The flash fades by 0.06 a tick.
    overlay.playCaptureFlash();
    QVERIFY(overlay.isAnimating());
    // The flash is counted in ticks and not in time: the clock stands still here. Sixteen ticks
    // take off 0.96 and leave less than one step; the seventeenth has to land on exactly 0 and not
    // below it.
    for (int i = 0; i < 16; ++i)
        overlay.onAnimTick();
    QVERIFY(overlay.flashAlpha() > 0.0f && overlay.flashAlpha() < 0.06f);
    overlay.onAnimTick();
    QCOMPARE(overlay.flashAlpha(), 0.0f);
    // The pointer has left and the trail is empty, so the flash was the last reason for the
    // animation to run.
    QVERIFY(!overlay.isAnimating());
    // No trail while the pen or the spotlight is on, or the laser is off.
    overlay.setToolMode(QStringLiteral("annotate"));
    moveTo(&overlay, {5, 5});
    QVERIFY(overlay.trail().empty());
    overlay.setToolMode(QString());
    moveTo(&overlay, {6, 6});
    QCOMPARE(overlay.trail().size(), std::size_t(1));
    overlay.setLaserPointer(false);
    // Switching the laser off drops the existing trail at once, without waiting for a tick.
    QVERIFY(overlay.trail().empty());
    moveTo(&overlay, {7, 7});
    QVERIFY(overlay.trail().empty());
}

// Pairs a requested tool name with the mode it ends up as and with the state that follows from it.
// Only the pen and the spotlight keep the animation running before the pointer has entered; the
// zoom and pin tools change just the cursor.
void OverlayWidgetTest::toolModeLooks_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("pen");
    QTest::addColumn<bool>("spotlight");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<bool>("animating");
    QTest::newRow("annotate") << "annotate" << "annotate" << true << false << int(Qt::CrossCursor) << true;
    QTest::newRow("spotlight") << "spotlight" << "spotlight" << false << true << int(Qt::CrossCursor) << true;
    QTest::newRow("zoom") << "zoom" << "zoom" << false << false << int(Qt::CrossCursor) << false;
    QTest::newRow("pin") << "pin" << "pin" << false << false << int(Qt::PointingHandCursor) << false;
    // Anything else is no tool: the interactive overlay hides the pointer.
    QTest::newRow("none") << "none" << "" << false << false << int(Qt::BlankCursor) << false;
    QTest::newRow("empty") << "" << "" << false << false << int(Qt::BlankCursor) << false;
    QTest::newRow("case matters") << "Pin" << "" << false << false << int(Qt::BlankCursor) << false;
}

void OverlayWidgetTest::toolModeLooks()
{
    QFETCH(QString, id);
    QFETCH(QString, mode);
    QFETCH(bool, pen);
    QFETCH(bool, spotlight);
    QFETCH(int, cursor);
    QFETCH(bool, animating);
    TestClock clock;
    OverlayWidget overlay;
    overlay.setClock(clock.clock());
    overlay.resize(400, 300);
    overlay.setInteractive(true);
    overlay.setToolMode(id);
    QCOMPARE(overlay.toolMode(), mode);
    QCOMPARE(overlay.isPenActive(), pen);
    QCOMPARE(overlay.isSpotlightActive(), spotlight);
    QCOMPARE(int(overlay.cursor().shape()), cursor);
    QCOMPARE(overlay.isAnimating(), animating);
}

void OverlayWidgetTest::strokesAndToolModes()
{
    TestClock clock;
    OverlayWidget overlay;
    overlay.setClock(clock.clock());
    overlay.resize(400, 300);
    overlay.setInteractive(true);
    overlay.setAnnotateColor(QColor(Qt::blue));
    // A Shift-drag square is a rectangle, faded and gone after 5.4 s.
    shiftStroke(&overlay, squareStroke({50, 50}, 100));
    QCOMPARE(overlay.ink().shapes().size(), std::size_t(1));
    QCOMPARE(overlay.ink().shapes().front().color, QColor(Qt::blue));
    QCOMPARE(overlay.ink().shapes().front().createdAt, 100.0);
    clock.t = 105.2;
    overlay.onAnimTick();
    // The fade runs from 5.0 s to 5.4 s after the stroke, so at 5.2 s the opacity is (5.4 - 5.2) /
    // 0.4 = 0.5. The small tolerance is for 105.2, which has no exact binary form.
    QVERIFY(std::abs(overlay.ink().shapes().front().opacity - 0.5) < 1e-9);
    clock.t = 105.4;
    overlay.onAnimTick();
    QVERIFY(overlay.ink().shapes().empty());

    // The annotate tool draws without Shift and keeps the pen armed; Alt
    // keeps the annotate tool from starting a stroke.
    overlay.setToolMode(QStringLiteral("annotate"));
    QVERIFY(overlay.isPenActive());
    press(&overlay, {10, 10});
    for (int x = 30; x <= 130; x += 20)
        moveTo(&overlay, {double(x), 10});
    release(&overlay, {130, 10});
    QCOMPARE(int(overlay.ink().shapes().back().kind), int(InkShapeKind::Line));
    QVERIFY(overlay.isPenActive());
    // A scene change starts every shape's fade at once.
    overlay.onSceneChanged();
    QVERIFY(overlay.ink().shapes().back().fading);
    clock.t += 0.41;
    overlay.onAnimTick();
    QVERIFY(overlay.ink().shapes().empty());
    // Leaving the annotate tool cancels a stroke in progress.
    press(&overlay, {10, 10});
    QVERIFY(overlay.ink().drawing());
    // Any name that is not a tool clears the mode, so "none" ends the annotate tool here.
    overlay.setToolMode(QStringLiteral("none"));
    QVERIFY(!overlay.ink().drawing());
    QVERIFY(!overlay.isPenActive());
    // Shift arms the pen until it is released.
    key(&overlay, Qt::Key_Shift, Qt::ShiftModifier);
    QVERIFY(overlay.isPenActive());
    key(&overlay, Qt::Key_Shift, Qt::NoModifier, false);
    QVERIFY(!overlay.isPenActive());
    // Leaving the zoom tool ends the zoom; switching tools keeps it.
    QSignalSpy zoom(&overlay, &OverlayWidget::zoomChanged);
    overlay.setToolMode(QStringLiteral("zoom"));
    press(&overlay, {40, 40});
    press(&overlay, {80, 40}); // zoomed already: the level stays, the centre moves
    QCOMPARE(overlay.zoomLevel(), 2.0f);
    QCOMPARE(overlay.zoomCenter(), QPointF(80, 40));
    overlay.setToolMode(QStringLiteral("pin"));
    // Zoom to pin keeps the zoom. Below, going from the zoom tool to no tool ends it, so the tool
    // being left and the one being chosen both matter.
    QVERIFY(overlay.isZoomed());
    overlay.setToolMode(QStringLiteral("zoom"));
    overlay.setToolMode(QString());
    QVERIFY(!overlay.isZoomed());
    QCOMPARE(zoom.last().first().toFloat(), 1.0f);
}

void OverlayWidgetTest::textDrag()
{
    OverlayWidget overlay;
    overlay.resize(400, 300);
    overlay.setInteractive(true);
    DragRecord drags;
    recordDrags(overlay, drags);
    // One whole gesture. The distance is compared squared: at (105, 105) it is 25 + 25 = 50, at
    // (108, 107) it is 64 + 49 = 113, which is over 100 and starts the drag.
    const auto ctrlShiftDrag = [&overlay] {
        const Qt::KeyboardModifiers m = Qt::ControlModifier | Qt::ShiftModifier;
        press(&overlay, {100, 100}, m);
        moveTo(&overlay, {105, 105}, m); // not yet: 50 is not over 100
        moveTo(&overlay, {108, 107}, m);
        release(&overlay, {108, 107}, m);
    };
    // The conditions are checked in a fixed order, and each failure leaves its own log line: first
    // the frame provider, then the OCR backend, then the recognised text. The test removes one
    // obstacle at a time.
    test::LogCapture log;
    ctrlShiftDrag();
    QCOMPARE(log.count(QStringLiteral("Text drag: no frame provider")), 1);
    overlay.setFrameProvider([] {
        QImage frame(64, 64, QImage::Format_RGB32);
        frame.fill(Qt::white);
        return frame;
    });
    // The program's engine has no backend.
    ai::OCREngine none;
    overlay.setOcrEngine(&none);
    ctrlShiftDrag();
    QCOMPARE(log.count(QStringLiteral("Text drag: OCR backend unavailable")), 1);
    QCOMPARE(drags.count, 0);
    QVERIFY(!overlay.dragHint()->isVisible());

    StandInOcr engine;
    overlay.setOcrEngine(&engine);
    // Blank space alone counts as no text, because the result is trimmed before it is tested.
    engine.text = QStringLiteral("   \n ");
    ctrlShiftDrag();
    QCOMPARE(log.count(QStringLiteral("Text drag: no text recognised in current frame")), 1);
    QCOMPARE(drags.count, 0);
    engine.text = QStringLiteral("  Settings — Wi-Fi and a rather long first line of text\nsecond line \n");
    ctrlShiftDrag();
    QCOMPARE(drags.count, 1);
    // Trimming takes the blanks off both ends, including the newline at the end, and keeps the
    // line break in the middle.
    QCOMPARE(drags.text, QStringLiteral("Settings — Wi-Fi and a rather long first line of text\nsecond line"));
    QCOMPARE(drags.preview.height(), 30);
    // The pointer holds the preview at its centre: half its width, and half of the 30 px height.
    QCOMPARE(drags.hotSpot, QPoint(drags.preview.width() / 2, 15));
    QCOMPARE(log.count(QStringLiteral("Drag start (text)")), 1);
    // The logged preview stops before the second line, so that part of the screen text does not
    // reach the log.
    QCOMPARE(log.matching(QStringLiteral("preview:")).first().contains(QStringLiteral("second")), false);
    QVERIFY(!overlay.isDragPending());
}

void OverlayWidgetTest::imageDragWritesPrivatePngAtomically()
{
    const QString path = OverlayWidget::dragImagePath();
    QVERIFY(!path.startsWith(QDir::tempPath() + QStringLiteral("/Velmarinth")));
    QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("Velmarinth_screen.png"));
    // Masks out the read and write bits for the group and for others and expects none of them on
    // the directory. The image is a picture of the screen, so other accounts must not be able to
    // read it or replace it.
    QCOMPARE(QFileInfo(QFileInfo(path).absolutePath()).permissions() & (QFile::ReadOther | QFile::WriteOther
                                                                        | QFile::ReadGroup | QFile::WriteGroup),
             QFile::Permissions());
    // Something planted a link at the name: the drag replaces the link and
    // never writes through it.
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath(QStringLiteral("victim.txt"));
    {
        QFile f(victim);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("keep me");
    }
    // A link cannot be created over an existing name, so whatever an earlier run left there goes
    // first.
    QFile::remove(path);
    QVERIFY(QFile::link(victim, path));

    OverlayWidget overlay;
    overlay.resize(400, 300);
    overlay.setInteractive(true);
    DragRecord drags;
    recordDrags(overlay, drags);
    test::LogCapture log;
    press(&overlay, {10, 10}, Qt::ControlModifier);
    QVERIFY(overlay.dragHint() && overlay.dragHint()->isVisible());
    QCOMPARE(overlay.dragHint()->text(), QStringLiteral("\u2318  Drag image"));
    moveTo(&overlay, {30, 10}, Qt::ControlModifier);
    QCOMPARE(log.count(QStringLiteral("No frame provider configured")), 1);
    QVERIFY(!overlay.dragHint()->isVisible());
    // The failed attempt has already ended the gesture; the release resets the button state before
    // the next press.
    release(&overlay, {30, 10});

    overlay.setFrameProvider([] { return QImage(); });
    press(&overlay, {10, 10}, Qt::ControlModifier);
    moveTo(&overlay, {30, 10}, Qt::ControlModifier);
    QCOMPARE(log.count(QStringLiteral("Frame provider returned null image")), 1);

    QImage frame(117, 253, QImage::Format_RGB32);
    frame.fill(QColor(10, 120, 200));
    overlay.setFrameProvider([frame] { return frame; });
    // From here on a real frame is available, and a move of 20 px is well over the threshold.
    press(&overlay, {10, 10}, Qt::ControlModifier);
    moveTo(&overlay, {30, 10}, Qt::ControlModifier);
    QCOMPARE(drags.count, 1);
    QCOMPARE(drags.urls, QList<QUrl>{QUrl::fromLocalFile(path)});
    QCOMPARE(drags.image.size(), frame.size());
    // The preview is scaled to 200 px high: 117 * 200 / 253 = 92.49, cut to 92. The hot spot is
    // half of that, (46, 100).
    QCOMPARE(drags.preview, QSize(92, 200));
    QCOMPARE(drags.hotSpot, QPoint(46, 100));
    // The finished file was put in place of the name, so the link itself is gone. Opening the path
    // for writing would have followed the link and changed the victim instead.
    QVERIFY(!QFileInfo(path).isSymLink());
    QImage written(path);
    QCOMPARE(written.size(), frame.size());
    // PNG is lossless, so the colour can be compared exactly.
    QCOMPARE(written.pixelColor(5, 5), QColor(10, 120, 200));
    QFile v(victim);
    QVERIFY(v.open(QIODevice::ReadOnly));
    QCOMPARE(v.readAll(), QByteArray("keep me"));
    // No temporary file is left beside it.
    QCOMPARE(QDir(QFileInfo(path).absolutePath())
                 .entryList({QStringLiteral("Velmarinth_screen.png.*")}, QDir::Files | QDir::Hidden)
                 .size(),
             0);
}

void OverlayWidgetTest::smartExtractAndCancelledPress()
{
    OverlayWidget overlay;
    overlay.resize(400, 300);
    overlay.setInteractive(true);
    DragRecord drags;
    recordDrags(overlay, drags);
    QSignalSpy extract(&overlay, &OverlayWidget::smartExtractRequested);
    QSignalSpy clicks(&overlay, &OverlayWidget::clickRecorded);
    QImage frame(40, 80, QImage::Format_RGB32);
    frame.fill(Qt::red);
    overlay.setFrameProvider([frame] { return frame; });
    const Qt::KeyboardModifiers m = Qt::ControlModifier | Qt::AltModifier;
    press(&overlay, {50, 50}, m);
    QCOMPARE(overlay.dragHint()->text(), QStringLiteral("\u2318\u2325  Smart extract  \u00b7  1 token"));
    QVERIFY(overlay.dragHint()->styleSheet().contains(QStringLiteral("#8E24AA")));
    // 11 px straight down: 121 is over 100, so the gesture fires. With Ctrl and Alt it hands the
    // frame out through a signal and starts no drag.
    moveTo(&overlay, {50, 61}, m);
    QCOMPARE(extract.count(), 1);
    QCOMPARE(extract.first().first().value<QImage>().size(), QSize(40, 80));
    QCOMPARE(drags.count, 0);
    release(&overlay, {50, 61}, m);
    // Pressed and released within 10 px: no drag, the hint goes.
    press(&overlay, {50, 50}, Qt::ControlModifier);
    // 6 across and 8 down give 36 + 64 = 100. The distance has to be greater than the limit, so
    // the press is still pending.
    moveTo(&overlay, {56, 58}, Qt::ControlModifier); // exactly 10 px
    QVERIFY(overlay.isDragPending());
    release(&overlay, {56, 58});
    QVERIFY(!overlay.isDragPending());
    QVERIFY(!overlay.dragHint()->isVisible());
    QCOMPARE(drags.count, 0);
    // Neither press became a click: a press with Ctrl belongs to the drag gestures even when no
    // drag follows.
    QCOMPARE(clicks.count(), 0);
}

void OverlayWidgetTest::dragHintDiesWithTheOverlay()
{
    auto *overlay = new OverlayWidget;
    overlay->resize(200, 200);
    overlay->setInteractive(true);
    press(overlay, {10, 10}, Qt::ControlModifier);
    QPointer<QLabel> hint = overlay->dragHint();
    QVERIFY(hint);
    // The hint is a window of its own without a parent, so Qt's parent-child cleanup will not
    // delete it. The overlay has to do that itself.
    QVERIFY(hint->parent() == nullptr);
    QVERIFY(hint->windowFlags() & Qt::ToolTip);
    delete overlay;
    // The QPointer clears when its object is destroyed. It is null right after the delete, so the
    // hint goes in the overlay's destruction and not in a later pass of the event loop.
    QVERIFY(hint.isNull());
}

void OverlayWidgetTest::contextMenu()
{
    OverlayWidget overlay;
    QSignalSpy copy(&overlay, &OverlayWidget::copyFrameRequested);
    QSignalSpy save(&overlay, &OverlayWidget::saveFrameRequested);
    QSignalSpy text(&overlay, &OverlayWidget::copyTextFromScreenRequested);
    QSignalSpy record(&overlay, &OverlayWidget::recordingToggleRequested);
    for (bool recording : {false, true}) {
        overlay.setRecording(recording);
        // The caller owns the menu. It is built anew for either state because the recording label
        // is chosen when the menu is created.
        std::unique_ptr<QMenu> menu(overlay.createContextMenu());
        const QList<QAction *> actions = menu->actions();
        QCOMPARE(actions.size(), 5);
        QStringList texts;
        for (QAction *a : actions)
            texts << a->text();
        QCOMPARE(texts, QStringList({QStringLiteral("Copy Frame to Clipboard"), QStringLiteral("Save Frame as PNG\u2026"),
                                     QStringLiteral("Copy Text from Screen"), QString(),
                                     recording ? QStringLiteral("Stop Recording") : QStringLiteral("Start Recording")}));
        QVERIFY(actions[3]->isSeparator());
        // Triggers the separator too; it is connected to none of the four signals. Two rounds give
        // each signal a count of 2, so starting and stopping a recording share one signal.
        for (QAction *a : actions)
            a->trigger();
    }
    QCOMPARE(copy.count(), 2);
    QCOMPARE(save.count(), 2);
    QCOMPARE(text.count(), 2);
    QCOMPARE(record.count(), 2);
}

void OverlayWidgetTest::composeLetterboxedPinAtTargetCentre()
{
    // The live view is 400 x 400 and shows a 1170 x 2532 picture in the
    // letterbox (146..254 wide); a pin at the picture's centre burns at the
    // centre of the frame's capture rectangle.
    OverlayWidget overlay;
    overlay.resize(400, 400);
    overlay.setInteractive(true);
    QImage live(1170, 2532, QImage::Format_RGB32);
    // Only the size of this picture matters here, so its pixels are left unset.
    overlay.setFrameProvider([&live] { return live; });
    const QRect fit = aspectFitRect(live.size(), overlay.size());
    // The height fills the view, and the width is 1170 * 400 / 2532 = 184.8, cut to 184. That
    // leaves (400 - 184) / 2 = 108 px on either side, so the picture spans x = 108 to 292 and its
    // centre is (200, 200).
    QCOMPARE(fit, QRect(16 * 0 + 108, 0, 184, 400));
    press(&overlay, QPointF(fit.x() + fit.width() / 2.0, fit.y() + fit.height() / 2.0));
    release(&overlay, {200, 200});
    // No event loop runs between here and the frames below, so neither the click timer nor an
    // animation tick can come in between.
    overlay.onCommitSingleClick();
    QImage frame(1170, 2532, QImage::Format_RGB32);
    frame.fill(QColor(0, 80, 0));
    overlay.setCaptureRect(QRect(0, 0, 1170, 2532));
    overlay.composeOnto(frame);
    QVERIFY(overlay.overlaysBurned());
    // k = min(1170 / 184, 2532 / 400): radius 14 * 6.33 = 88 px, the white
    // ring from 82 px out, the digit within about 48 px of the centre.
    const QColor body(108, 99, 255); // the live pin's violet
    QVERIFY(near(pixel(frame, 585 + 60, 1266), body));
    QVERIFY(near(pixel(frame, 585 - 60, 1266), body));
    QVERIFY(near(pixel(frame, 585, 1266 + 60), body));
    QVERIFY(near(pixel(frame, 585, 1266 - 60), body));
    QVERIFY(near(pixel(frame, 585 + 86, 1266), Qt::white, 40));
    QVERIFY(near(pixel(frame, 585 + 100, 1266), QColor(0, 80, 0), 0));
    QVERIFY(near(pixel(frame, 585, 1266 - 100), QColor(0, 80, 0), 0));

    // A capture rectangle inside a bigger frame: the same, around its centre,
    // and nothing outside it.
    QImage wide(1600, 2700, QImage::Format_ARGB32_Premultiplied);
    wide.fill(QColor(0, 80, 0));
    // Half the size of the picture, so the scale is 1266 / 400 = 3.165 and the radius 14 * 3.165 =
    // 44 px. That puts 30 px from the centre inside the body and 50 px outside the pin.
    const QRect t(300, 100, 585, 1266);
    overlay.setCaptureRect(t);
    overlay.composeOnto(wide);
    QVERIFY(near(pixel(wide, t.center().x() + 30, t.center().y()), body));
    QVERIFY(near(pixel(wide, t.center().x() - 30, t.center().y()), body));
    QVERIFY(near(pixel(wide, t.center().x() + 50, t.center().y()), QColor(0, 80, 0), 0));
}

void OverlayWidgetTest::composeKeepsPinsRoundAndStretchesInk()
{
    // The view 200 x 200, the frame 800 x 400 (sx 4, sy 2): pins scale by 2
    // both ways, ink by 4 across and 2 down.
    OverlayWidget overlay;
    overlay.resize(200, 200);
    overlay.setInteractive(true);
    overlay.setLaserPointer(false);
    overlay.setToolMode(QStringLiteral("pin"));
    press(&overlay, {100, 100});
    // The pin is down, so the tool is switched off; otherwise the next press could place another
    // pin instead of starting the stroke.
    overlay.setToolMode(QString());
    // A near-horizontal line of ink at y = 20 from x = 20 to 180.
    overlay.setAnnotateColor(QColor(0, 0, 255));
    shiftStroke(&overlay, {{20, 20}, {60, 20}, {100, 20}, {140, 20}, {180, 20}, {180.5, 20}});
    QCOMPARE(int(overlay.ink().shapes().front().kind), int(InkShapeKind::Line));
    QImage frame(800, 400, QImage::Format_RGB32);
    frame.fill(Qt::black);
    // With no frame provider and no capture rectangle, the whole view maps onto the whole frame.
    overlay.composeOnto(frame);
    const QColor body(108, 99, 255); // the live pin's violet
    // Drawn with a scale of min(4, 2) = 2, the pin has a radius of 28 px. So 22 px out is body in
    // both directions, and 34 px out is untouched background.
    QVERIFY(near(pixel(frame, 400 + 22, 200), body));
    QVERIFY(near(pixel(frame, 400, 200 + 22), body));
    QVERIFY(near(pixel(frame, 400 + 34, 200), Qt::black, 0)); // a stretched pin would reach 456
    QVERIFY(near(pixel(frame, 400, 200 + 34), Qt::black, 0));
    // The ink spans 80..720 across the frame, around y = 40.
    int blueRows = 0;
    // Counts the rows with clear ink in one column, since antialiasing may spread the line over
    // neighbouring rows.
    for (int y = 30; y <= 50; ++y)
        blueRows += pixel(frame, 400, y).blue() > 100 ? 1 : 0;
    QVERIFY(blueRows >= 2);
    QVERIFY(pixel(frame, 700, 40).blue() > 60 || pixel(frame, 700, 39).blue() > 60 || pixel(frame, 700, 41).blue() > 60);
    // 760 lies beyond the end of the ink at 180 * 4 = 720.
    QVERIFY(pixel(frame, 760, 40).blue() == 0);
}

void OverlayWidgetTest::composeBurnsOnlyWhatIsBurnable()
{
    TestClock clock;
    OverlayWidget overlay;
    overlay.setClock(clock.clock());
    overlay.resize(300, 300);
    overlay.setInteractive(true);
    overlay.setLaserPointer(false);
    QImage frame(300, 300, QImage::Format_RGB32);
    frame.fill(QColor(20, 30, 40));
    const QImage clean = frame;

    // A lone ripple (a double click's) burns nothing.
    doubleClick(&overlay, {150, 150});
    // The second double click ends the zoom that the first one started, so the ripples are the
    // only thing left on the overlay.
    doubleClick(&overlay, {150, 150});
    QVERIFY(!overlay.ripples().empty());
    QVERIFY(!overlay.isZoomed());
    overlay.composeOnto(frame);
    QCOMPARE(frame, clean);
    QVERIFY(!overlay.overlaysBurned());

    // A spotlight rectangle set while the pointer is unknown: not burned.
    overlay.setToolMode(QStringLiteral("spotlight"));
    press(&overlay, {50, 50});
    moveTo(&overlay, {150, 150});
    release(&overlay, {150, 150});
    // The rectangle stays active when the pointer leaves, but the overlay no longer knows where
    // the pointer is, and that keeps it out of the frame.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&overlay, &leave);
    QVERIFY(overlay.isSpotlightActive());
    overlay.composeOnto(frame);
    QCOMPARE(frame, clean);
    QVERIFY(!overlay.overlaysBurned());
    // With the pointer known: dimmed outside the plain rectangle.
    moveTo(&overlay, {100, 100});
    overlay.composeOnto(frame);
    QVERIFY(overlay.overlaysBurned());
    QCOMPARE(pixel(frame, 100, 100), QColor(20, 30, 40));
    QVERIFY(pixel(frame, 10, 10).blue() < 10);
    overlay.setToolMode(QString());
    // Clears the flag, so that the next true can only come from the pin.
    overlay.resetOverlaysBurned();

    // A pin 0.8 s old is burned at full strength.
    frame = clean;
    overlay.setToolMode(QStringLiteral("pin"));
    press(&overlay, {150, 150});
    clock.t += 0.8;
    overlay.onAnimTick();
    overlay.composeOnto(frame);
    // View and frame are both 300 x 300, so 10 px from the centre is inside the 14 px body. The
    // live pin is already half transparent at this age; the burned one must show the plain colour.
    QCOMPARE(pixel(frame, 150 + 10, 150), QColor(108, 99, 255));
    QVERIFY(overlay.overlaysBurned());
    overlay.resetOverlaysBurned();
    QVERIFY(!overlay.overlaysBurned());
    clock.t += 0.2;
    overlay.onAnimTick();
    QVERIFY(overlay.pins().empty());

    // Ink: burned while visible; once faded out and purged, nothing.
    overlay.setToolMode(QString());
    shiftStroke(&overlay, squareStroke({60, 60}, 150));
    frame = clean;
    overlay.composeOnto(frame);
    QVERIFY(frame != clean);
    QVERIFY(overlay.overlaysBurned());
    overlay.resetOverlaysBurned();
    clock.t += 5.4;
    overlay.onAnimTick();
    // Takes a fresh copy, because the earlier frame already carries the ink.
    frame = clean;
    overlay.composeOnto(frame);
    QCOMPARE(frame, clean);
    QVERIFY(!overlay.overlaysBurned());

    // The pointer glow burns (white centre dot) with the laser on.
    overlay.setLaserPointer(true);
    moveTo(&overlay, {200, 220});
    overlay.composeOnto(frame);
    QVERIFY(overlay.overlaysBurned());
    QVERIFY(pixel(frame, 200, 220).red() > 200 && pixel(frame, 200, 220).blue() > 150);
}

void OverlayWidgetTest::composeLeavesUnpaintableFramesAlone()
{
    OverlayWidget overlay;
    overlay.resize(100, 100);
    overlay.setInteractive(true);
    overlay.setToolMode(QStringLiteral("pin"));
    press(&overlay, {50, 50});
    QImage indexed(100, 100, QImage::Format_Indexed8);
    indexed.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    indexed.fill(1);
    const QImage before = indexed;
    test::LogCapture log; // QPainter complains about the format; fine
    overlay.composeOnto(indexed);
    QCOMPARE(indexed, before);
    QCOMPARE(indexed.format(), QImage::Format_Indexed8);
    // The flag reports what was really painted. There was a pin to burn, but no painter could be
    // opened on the image, so it stays false.
    QVERIFY(!overlay.overlaysBurned());
    QImage null;
    overlay.composeOnto(null);
    QVERIFY(null.isNull());
    QVERIFY(!overlay.overlaysBurned());
}

// A recorder paints a frame's burned layers on its own thread, after the
// overlay may have changed: the painter burns what composeOnto burned at the
// moment it was taken, pixel for pixel, and nothing the overlay did since.
void OverlayWidgetTest::burnPainterKeepsItsMomentOnAnotherThread()
{
    OverlayWidget overlay;
    overlay.resize(200, 200);
    overlay.setInteractive(true);
    overlay.setLaserPointer(false);
    QImage live(1170, 2532, QImage::Format_RGB32);
    // This provider supplies only the size, which is enough for the mapping. It reads live by
    // reference, so replacing that image later changes what the overlay sees.
    overlay.setFrameSizeProvider([&live] { return live.size(); });
    overlay.setToolMode(QStringLiteral("pin"));
    press(&overlay, {100, 100});
    overlay.setToolMode(QString());
    overlay.setAnnotateColor(QColor(0, 0, 255));
    shiftStroke(&overlay, {{60, 40}, {80, 40}, {100, 40}, {120, 40}, {140, 40}, {140.5, 40}});
    // The picture is 92 px wide in the view, from x = 54 to 146. The pin at x = 100 lands at 711 +
    // 46 / 92 * 498 = 960, the middle of the 1920 px frame.
    overlay.setCaptureRect(QRect(711, 0, 498, 1080));
    QImage clean(1920, 1080, QImage::Format_RGB32);
    clean.fill(QColor(20, 30, 40));
    QImage expected = clean;
    overlay.composeOnto(expected);
    QVERIFY(expected != clean);
    overlay.resetOverlaysBurned();

    const std::function<void(QImage &)> painter = overlay.burnPainter();
    QVERIFY(painter);
    // Taking the painter already counts as burned, before a single pixel is painted, so the flag
    // does not depend on when the other thread runs.
    QVERIFY(overlay.overlaysBurned());
    // The overlay moves on before the frame is painted.
    overlay.setCaptureRect(QRect(0, 0, 1920, 1080));
    live = QImage(2532, 1170, QImage::Format_RGB32);
    overlay.clearAll();
    QImage frame = clean;
    // A joined std::thread: its end orders the painting before what follows
    // for ThreadSanitizer too (QThread::wait() returns on a flag of Qt's own).
    std::thread thread([&painter, &frame] { painter(frame); });
    thread.join();
    // The same marks in the same places; only the pin's digit may be
    // rasterised a little differently by another thread's glyph cache.
    int differ = 0;
    int maxDiff = 0;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x) {
            const QColor a = frame.pixelColor(x, y);
            const QColor b = expected.pixelColor(x, y);
            const int d = std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                                    std::abs(a.blue() - b.blue())});
            differ += d > 0 ? 1 : 0;
            maxDiff = std::max(maxDiff, d);
        }
    // The pin alone covers about 18,000 px here (radius 14 * 5.4 = 76), so a pin that is missing
    // or moved goes far over 200, while small differences at the digit's edges stay under it.
    QVERIFY2(differ <= 200, qPrintable(QStringLiteral("%1 pixels differ, by up to %2").arg(differ).arg(maxDiff)));

    // Nothing left to burn: no painter, and nothing counts as burned.
    overlay.resetOverlaysBurned();
    // clearAll removed the marks, so an empty function comes back, and asking for it leaves the
    // flag alone.
    QVERIFY(!overlay.burnPainter());
    QVERIFY(!overlay.overlaysBurned());
}

void OverlayWidgetTest::livePaintingIdleAndBusy()
{
    TestClock clock;
    OverlayWidget overlay;
    overlay.setClock(clock.clock());
    overlay.resize(300, 200);
    // Renders the overlay onto a transparent image. DrawChildren alone leaves out the window
    // background, which would otherwise fill the image and hide what the overlay itself paints.
    const auto render = [&overlay] {
        QImage image(overlay.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        overlay.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    };
    QImage idle = render();
    QImage transparent(overlay.size(), QImage::Format_ARGB32_Premultiplied);
    transparent.fill(Qt::transparent);
    // With nothing to show, the overlay must paint nothing at all, so what lies below it stays
    // fully visible.
    QCOMPARE(idle, transparent);

    overlay.setInteractive(true);
    doubleClick(&overlay, {100, 100}); // zoom badge at the top right
    overlay.setToolMode(QStringLiteral("pin"));
    press(&overlay, {60, 150});
    clock.t += 0.2;
    QImage busy = render();
    // The pin body in #6C63FF at full opacity, the badge's dark box.
    QVERIFY(near(busy.pixelColor(60 + 8, 150), QColor(QStringLiteral("#6C63FF")), 4));
    QVERIFY(busy.pixelColor(300 - 22, 16).alpha() > 100);
    // A point away from the marks stays fully transparent even while the overlay is busy.
    QCOMPARE(busy.pixelColor(150, 60).alpha(), 0);
    QCOMPARE(busy.pixelColor(60 + 8, 150).alpha(), 255);
    // 0.8 s old: half transparent live (over its half-faded shadow).
    clock.t += 0.6;
    busy = render();
    const int alpha = busy.pixelColor(60 + 8, 150).alpha();
    QVERIFY2(alpha > 120 && alpha < 160, qPrintable(QString::number(alpha)));
}

VELMARINTH_TEST_MAIN(OverlayWidgetTest)
#include "tst_overlay_widget.moc"
