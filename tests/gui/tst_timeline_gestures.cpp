// Pointer and key gestures of the editor timeline, judged by the whole
// sequence of signals each emits: the viewer applies them in that order.
// A 1036 px wide bar has a 900 px time area from x 124.

#include "gui/TimelineBar.h"
#include "tests/gui/TimelineSignalLog.h"
#include "tests/support/TestMain.h"

#include <QKeyEvent>

using namespace velmarinth;
using namespace velmarinth::test;
using Seg = recording::TimelineSegment;

namespace {

// One bar under test with a hand-driven clock and a log of what it emits. The members depend on
// their order: log is built from the address of bar, so bar has to come first. The clock lambda
// keeps this, so a Rig has to stay where it was constructed; a copied or moved one would read the
// clock of the old object.
struct Rig {
    TimelineBar bar;
    // Milliseconds handed to the bar as its clock. It stands still until a test changes it, so two
    // moves in a row happen at the same instant and the 16 ms pacing is exact, not dependent on
    // machine speed.
    qint64 now = 1000;
    TimelineSignalLog log{&bar};

    // The time area is the width less 136 px: 1036 leaves 900 px, 736 leaves 600 px. The duration
    // therefore sets the scale, for example 100 s at the default width gives 9 px per second.
    explicit Rig(double duration, int width = 1036)
    {
        bar.setClock([this] { return now; });
        bar.resize(width, 284);
        bar.setDuration(duration);
        // Drops whatever the set-up emitted, so a test's first take() starts with its own
        // gestures.
        log.take();
    }
    // Follows the current view window, so a position has to be computed after a zoom or pan, not
    // before it.
    double x(double t) const { return bar.timeToX(t); }
    // Delivers the key straight to the bar, synchronously. No focus or shown window is needed, and
    // the signals are in the log when this returns.
    void key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QKeyEvent e(QEvent::KeyPress, k, mods);
        QCoreApplication::sendEvent(&bar, &e);
    }
};

// Vertical centre of a lane row's chips.
double rowY(int row)
{
    // Row 0 gives 105, row 2 gives 157 and row 3 gives 183; the last two are the camera and iPhone
    // heights that the carving tests write out as numbers.
    return 97 + 26 * row + 8;
}

} // namespace

// The tests use the bar's plain numbers. Kinds are 1 zoom, 2 blur, 3 camera, 4 text banner, 5
// iPhone, 6 marks, and (0,-1) is no selection. An edge is -1 for the start, 0 for the body and 1
// for the end. Gesture modes checked here are 0 idle or scrubbing, 1 pressed on a chip's body, 3
// and 4 dragging the start or end edge, 5 a pressed carve and 6 a moving one.
class TimelineGesturesTest : public QObject {
    Q_OBJECT

private slots:
    void twentySignalsInTheirOrder();
    void hitTestPicksTheNearestEdge_data();
    void hitTestPicksTheNearestEdge();
    void hitTestScansKindsInOrder();
    void snappingWithinSevenPixels();
    void movingStopsAtTheNeighbour();
    void blurRegionsPassEachOther();
    void resizingKeepsTheMinimumLength_data();
    void resizingKeepsTheMinimumLength();
    void previewsArePacedOnTheSteadyClock();
    void cameraSpanStaysInItsFootage();
    void trimHandles();
    void carving_data();
    void carving();
    void carveEndsWhenTheCameraGoes();
    void pressOnEmptySpaceClearsThenScrubs();
    void scrubSeeksArePacedOnTheSteadyClock();
    void rulerPans();
    void clickOnAChipSelectsAndSeeks();
    void storyMarkerPressAndDoubleClick();
    void cyclingWrapsAndOrdersTiesByKind();
    void deleteEmitsOnlyTheDeletion();
    void arrowsNudgeWithinNeighbours();
    void escapeAndKeysWithoutSelectionPassOn();
    void descriptionOfTheSelection_data();
    void descriptionOfTheSelection();
    void laneLabelsInTheGutter_data();
    void laneLabelsInTheGutter();
    void muteBadgesAndInsertButton();
    void zoomKeysAndWheel();
    void hoverCursors_data();
    void hoverCursors();
};

// Walks the meta-object from methodOffset(), which leaves out what QWidget brings. The list
// follows declaration order, so adding, renaming or reordering a signal fails here, and so does a
// changed parameter type.
void TimelineGesturesTest::twentySignalsInTheirOrder()
{
    const QMetaObject &mo = TimelineBar::staticMetaObject;
    QStringList names;
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
        // An invokable method would fail here as well as a slot, since moc registers both beside
        // the signals.
        QCOMPARE(mo.method(i).methodType(), QMetaMethod::Signal); // no slots
        names.append(QString::fromLatin1(mo.method(i).methodSignature()));
    }
    QCOMPARE(names, QStringList({"snapshotSelected(int)", "openSnapshotInGuide(int)", "audioMuteToggled(bool)",
                                 "thumbnailsNeeded(double,int)", "audioPeaksNeeded()", "viewZoomChanged(double)",
                                 "seekRequested(double)", "scrubSeek(double)", "trimChanged(double,double)",
                                 "scrubBegan()", "scrubEnded()", "markerSelected(QString,double)",
                                 "segmentSelected(int,int)", "segmentPreview(int,int,double,double)",
                                 "segmentEdited(int,int,double,double)", "segmentDeleted(int,int)",
                                 "cameraOffCarved(double,double)", "iphoneOffCarved(double,double)",
                                 "laneClicked(QString)", "insertAtPlayheadRequested(double,QPoint)"}));
    // Equal count and offset mean that the class declares no property of its own.
    QCOMPARE(mo.propertyCount(), mo.propertyOffset());
}

// At 1 px per second x is 124 + t, so the spans 176–276 and 280–376 of the test below become the
// chips at 300–400 and 404–500. The 4 px gap lets the grab zones of both chips overlap, which
// makes the choice between them visible.
void TimelineGesturesTest::hitTestPicksTheNearestEdge_data()
{
    QTest::addColumn<double>("x");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("edge");
    // Chips at x 300–400 and 404–500.
    QTest::newRow("401: first chip's end, 1 against 3") << 401.0 << 0 << 1;
    QTest::newRow("403: second chip's start") << 403.0 << 1 << -1;
    QTest::newRow("402: a tie goes to the earlier chip") << 402.0 << 0 << 1;
    QTest::newRow("350: body") << 350.0 << 0 << 0;
    QTest::newRow("296: start edge from 4 px outside") << 296.0 << 0 << -1;
}

void TimelineGesturesTest::hitTestPicksTheNearestEdge()
{
    QFETCH(double, x);
    QFETCH(int, index);
    QFETCH(int, edge);
    Rig rig(900); // 1 px per second
    rig.bar.setSpans(EditObjectKind::Zoom, {{176, 276}, {280, 376}});
    // Starting values that no expected row has in full: kind 0 and edge 9 would show up if hitTest
    // returned true without filling its results.
    int k = 0, i = -1, e = 9;
    QVERIFY(rig.bar.hitTest(QPointF(x, rowY(0)), k, i, e));
    QCOMPARE(k, 1);
    QCOMPARE(i, index);
    QCOMPARE(e, edge);
}

// Covers chips too small for full edge zones: the zone shrinks to a third of the chip's width, so
// that a body remains to grab between the two ends.
void TimelineGesturesTest::hitTestScansKindsInOrder()
{
    Rig rig(900);
    // A 0.5 s chip is 6 px wide; its end zone is 2 px.
    rig.bar.setSpans(EditObjectKind::Zoom, {{10, 10.5}, {100, 110}});
    // At 1 px per second half a second would be 0.5 px; the chip is widened to 6 px so that it can
    // still be seen and hit.
    const QRectF narrow = rig.bar.chipRect(EditObjectKind::Zoom, 0);
    QCOMPARE(narrow.width(), 6.0);
    int k = 0, i = -1, e = 0;
    // 5.5 px into a 6 px chip lies in its last third, from 4 px on, so this is the end edge.
    QVERIFY(rig.bar.hitTest(QPointF(narrow.left() + 5.5, rowY(0)), k, i, e));
    QCOMPARE(e, 1);
    // A 10 px chip has 3.3 px edge zones.
    QVERIFY(rig.bar.hitTest(QPointF(rig.x(100) + 3, rowY(0)), k, i, e));
    QCOMPARE(QList<int>({k, i, e}), QList<int>({1, 1, -1}));
    // One pixel further in than the hit above: 4 px is past the 3.3 px zone, so the body answers.
    QVERIFY(rig.bar.hitTest(QPointF(rig.x(100) + 4, rowY(0)), k, i, e));
    QCOMPARE(e, 0);
    // Outside the lanes (above y 89) nothing is hit.
    QVERIFY(!rig.bar.hitTest(QPointF(rig.x(100) + 5, 88), k, i, e));
    // Rows: text banners lie below the marks row.
    rig.bar.setSegments(EditObjectKind::TextBanner, {Seg{200, 300, QStringLiteral("t")}});
    // Row 5 while the kind is 4: row order on screen and kind numbers differ, so neither may be
    // used in place of the other.
    QVERIFY(rig.bar.hitTest(QPointF(rig.x(250), rowY(5)), k, i, e));
    QCOMPARE(QList<int>({k, i, e}), QList<int>({4, 0, 0}));
}

// snapTime takes a time, whether snapping is bypassed, and the object to leave out of the
// candidates. The reach is fixed in pixels, so in seconds it depends on the scale. At 10 px per
// second 30.69 is 6.9 px from the event and snaps, while 30.71 is 7.1 px away and stays.
void TimelineGesturesTest::snappingWithinSevenPixels()
{
    Rig rig(60, 736); // 60 s over 600 px: 7 px are 0.7 s
    recording::TimelineEvent event;
    event.timeSec = 30;
    event.eventType = QStringLiteral("screenshot");
    rig.bar.setEvents({event});
    rig.bar.setPlayhead(50);
    QCOMPARE(rig.bar.snapTime(30.69, false, EditObjectKind::None, -1), 30.0);
    QCOMPARE(rig.bar.snapTime(29.35, false, EditObjectKind::None, -1), 30.0);
    QCOMPARE(rig.bar.snapTime(30.71, false, EditObjectKind::None, -1), 30.71);
    QCOMPARE(rig.bar.snapTime(30.5, true, EditObjectKind::None, -1), 30.5); // Alt
    // The clamp to the clip holds even where snapping is bypassed.
    QCOMPARE(rig.bar.snapTime(-3, true, EditObjectKind::None, -1), 0.0);
    // Objects' ends snap, except the excluded object's own.
    rig.bar.setSpans(EditObjectKind::Zoom, {{10, 20}});
    QCOMPARE(rig.bar.snapTime(19.6, false, EditObjectKind::None, -1), 20.0);
    // Without this exclusion a dragged object would stick to the place it is being dragged from.
    QCOMPARE(rig.bar.snapTime(19.6, false, EditObjectKind::Zoom, 0), 19.6);
    // The nearest candidate wins; the playhead is one.
    QCOMPARE(rig.bar.snapTime(49.5, false, EditObjectKind::None, -1), 50.0);
    rig.bar.setSnapEnabled(false);
    QCOMPARE(rig.bar.snapTime(30.2, false, EditObjectKind::None, -1), 30.2);
}

// Grabbed 1 s into the 10–12 chip, so the pointer at 16 s asks for 15–17. The next zoom starts at
// 15, so the chip is held at 13–15 with its 2 s length kept.
void TimelineGesturesTest::movingStopsAtTheNeighbour()
{
    Rig rig(100); // 9 px per second
    rig.bar.setSpans(EditObjectKind::Zoom, {{10, 12}, {15, 20}});
    // The middle of an 18 px chip, clear of both edge zones, so this is a press on the body and
    // not a resize.
    press(&rig.bar, {rig.x(11), rowY(0)});
    QCOMPARE(rig.bar.gestureMode(), 1);
    QVERIFY(rig.log.take().isEmpty()); // nothing until it moves or is released
    move(&rig.bar, {rig.x(11) + 2, rowY(0) + 1}); // below 4 px: still pressed
    QCOMPARE(rig.bar.gestureMode(), 1);
    // Alt switches snapping off, so the expected times come from the pointer and the neighbour
    // alone. The selection is announced with this first real move, ahead of the preview.
    move(&rig.bar, {rig.x(16), rowY(0)}, Qt::AltModifier);
    // More than the 16 ms between previews, so the next move sends one too, although the held span
    // has not changed.
    rig.now += 20;
    move(&rig.bar, {rig.x(19), rowY(0)}, Qt::AltModifier);
    release(&rig.bar, {rig.x(19), rowY(0)});
    QCOMPARE(rig.log.take(), QStringList({"segmentSelected(1,0)", "segmentPreview(1,0,13,15)",
                                          "segmentPreview(1,0,13,15)", "segmentEdited(1,0,13,15)"}));
    QCOMPARE(rig.bar.laneSpan(EditObjectKind::Zoom, 0), TimelineBar::Span(13, 15));
    QCOMPARE(rig.bar.gestureMode(), 0);
    // The pointer was released over the second chip, where hovering would give a different shape;
    // letting go puts the resting cursor back.
    QCOMPARE(rig.bar.cursor().shape(), Qt::PointingHandCursor);
}

// Same kind of drag as for zooms, but blur spans may overlap: grabbed 1 s in, the pointer at 17 s
// gives 16–18, inside the neighbour's 15–20, and nothing holds it back.
void TimelineGesturesTest::blurRegionsPassEachOther()
{
    Rig rig(100);
    rig.bar.setSpans(EditObjectKind::Blur, {{10, 12}, {15, 20}});
    rig.bar.selectSegment(EditObjectKind::Blur, 0, false);
    // Clears what selecting may have logged, so the expected list holds the drag alone.
    rig.log.take();
    press(&rig.bar, {rig.x(11), rowY(1)});
    move(&rig.bar, {rig.x(17), rowY(1)}, Qt::AltModifier);
    release(&rig.bar, {rig.x(17), rowY(1)});
    // Already selected: no second segmentSelected.
    QCOMPARE(rig.log.take(), QStringList({"segmentPreview(2,0,16,18)", "segmentEdited(2,0,16,18)"}));
}

void TimelineGesturesTest::resizingKeepsTheMinimumLength_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<double>("minimum");
    QTest::newRow("text banner") << 4 << 1.0;
    QTest::newRow("camera") << 3 << 0.5;
    QTest::newRow("iPhone") << 5 << 0.5;
    QTest::newRow("zoom") << 1 << 0.3;
    QTest::newRow("blur") << 2 << 0.3;
    QTest::newRow("marks") << 6 << 0.3;
}

// Drags each end of a 10–20 object too far inwards and checks that the span stops at its kind's
// shortest length. The clock does not advance here, so the second half also shows that a new
// gesture previews at once, whatever the last one sent.
void TimelineGesturesTest::resizingKeepsTheMinimumLength()
{
    QFETCH(int, kind);
    QFETCH(double, minimum);
    Rig rig(100);
    const EditObjectKind k = EditObjectKind(kind);
    // These three kinds are plain spans; the others carry a label and are set as segments.
    if (kind == 1 || kind == 2 || kind == 6)
        rig.bar.setSpans(k, {{10, 20}});
    else
        rig.bar.setSegments(k, {Seg{10, 20, QStringLiteral("focus")}});
    const double y = rowY(rig.bar.rowForSegment(k, 0));
    press(&rig.bar, {rig.x(20), y});
    QCOMPARE(rig.bar.gestureMode(), 4);
    // Asks for an end at 2 s, before the start at 10 s. It stops at start plus minimum: 11 for a
    // text banner, 10.5 for the camera, 10.3 for a zoom.
    move(&rig.bar, {rig.x(2), y}, Qt::AltModifier);
    release(&rig.bar, {rig.x(2), y});
    const QString end = num(10 + minimum);
    QCOMPARE(rig.log.take(), QStringList({QStringLiteral("segmentSelected(%1,0)").arg(kind),
                                          QStringLiteral("seekRequested(%1)").arg(end),
                                          QStringLiteral("segmentPreview(%1,0,10,%2)").arg(kind).arg(end),
                                          QStringLiteral("segmentEdited(%1,0,10,%2)").arg(kind).arg(end)}));
    // The start edge the other way, paced: a second move within 16 ms seeks
    // but sends no preview.
    press(&rig.bar, {rig.x(10), y});
    QCOMPARE(rig.bar.gestureMode(), 3);
    move(&rig.bar, {rig.x(5), y}, Qt::AltModifier);
    // At the same clock value as the move before it, so its preview is withheld. The release still
    // sends segmentEdited with the last span, so a withheld preview loses nothing.
    move(&rig.bar, {rig.x(40), y}, Qt::AltModifier);
    release(&rig.bar, {rig.x(40), y});
    // The dragged start stops at the end less the minimum. Written in the same steps as that
    // calculation: for a text banner the end is 11, and 11 - 1 gives 10.
    const QString start = num(10 + minimum - minimum);
    QCOMPARE(rig.log.take(), QStringList({"seekRequested(5)", QStringLiteral("segmentPreview(%1,0,5,%2)").arg(kind).arg(end),
                                          QStringLiteral("seekRequested(%1)").arg(start),
                                          QStringLiteral("segmentEdited(%1,0,%2,%3)").arg(kind).arg(start, end)}));
}

// While an edge is dragged each move seeks, but previews need 16 ms between them. Clock values are
// 1000 for the first move, 1015 for the second (withheld), then a minute earlier (sent, because
// time running backwards restarts the pacing), then exactly 16 ms later (sent).
void TimelineGesturesTest::previewsArePacedOnTheSteadyClock()
{
    Rig rig(100);
    rig.bar.setSpans(EditObjectKind::Zoom, {{10, 20}});
    rig.bar.selectSegment(EditObjectKind::Zoom, 0, false);
    rig.log.take();
    press(&rig.bar, {rig.x(20), rowY(0)});
    move(&rig.bar, {rig.x(30), rowY(0)}, Qt::AltModifier);
    rig.now += 15;
    move(&rig.bar, {rig.x(31), rowY(0)}, Qt::AltModifier); // 15 ms: no preview
    rig.now -= 60 * 1000;                                  // a clock stepped back
    move(&rig.bar, {rig.x(32), rowY(0)}, Qt::AltModifier);
    rig.now += 16;
    move(&rig.bar, {rig.x(33), rowY(0)}, Qt::AltModifier);
    release(&rig.bar, {rig.x(33), rowY(0)});
    QCOMPARE(rig.log.take(), QStringList({"seekRequested(30)", "segmentPreview(1,0,10,30)", "seekRequested(31)",
                                          "seekRequested(32)", "segmentPreview(1,0,10,32)", "seekRequested(33)",
                                          "segmentPreview(1,0,10,33)", "segmentEdited(1,0,10,33)"}));
}

// A camera span is bounded by the stretch of footage it lies in as well as by its neighbours.
// Grabbed 2 s into 20–25, the pointer at 60 s asks for 58–63; the footage ends at 30, so the span
// stops at 25–30 and does not jump into the stretch from 40.
void TimelineGesturesTest::cameraSpanStaysInItsFootage()
{
    Rig rig(100);
    rig.bar.setCameraEnabled(true);
    rig.bar.setCameraSegments({{0, 30}, {40, -1}});
    rig.bar.setSegments(EditObjectKind::CameraMoment, {Seg{20, 25, QStringLiteral("focus")}});
    QCOMPARE(rig.bar.neighbourBounds(EditObjectKind::CameraMoment, 0, 20, 25), TimelineBar::Span(0, 30));
    press(&rig.bar, {rig.x(22), rowY(2)});
    move(&rig.bar, {rig.x(60), rowY(2)}, Qt::AltModifier);
    release(&rig.bar, {rig.x(60), rowY(2)});
    QCOMPARE(rig.bar.laneSpan(EditObjectKind::CameraMoment, 0), TimelineBar::Span(25, 30));
    // A carve looks at no entry of its own lane.
    QCOMPARE(rig.bar.neighbourBounds(EditObjectKind::CameraMoment, -1, 50, 50), TimelineBar::Span(30, 100));
}

// The trim is changed on each move and sent once more on release. Signals appear in the log only
// for the drags: setTrim, called from code between them, adds nothing to it.
void TimelineGesturesTest::trimHandles()
{
    Rig rig(100);
    // An untrimmed clip: the out handle sits at the end; pressing it makes
    // the trim explicit before any move, and emits nothing yet.
    press(&rig.bar, {rig.x(100), 70});
    QCOMPARE(rig.bar.trimRange(), TimelineBar::Span(0, 100));
    QVERIFY(rig.log.take().isEmpty());
    move(&rig.bar, {rig.x(50), 70});
    release(&rig.bar, {rig.x(50), 70});
    QCOMPARE(rig.log.take(), QStringList({"trimChanged(0,50)", "seekRequested(50)", "trimChanged(0,50)"}));
    // The in handle dragged past the out handle stops 0.1 s before it.
    rig.bar.setTrim(20, 30);
    press(&rig.bar, {rig.x(20), 70});
    move(&rig.bar, {rig.x(60), 70});
    release(&rig.bar, {rig.x(60), 70});
    QCOMPARE(rig.log.take(), QStringList({"trimChanged(29.9,30)", "seekRequested(29.9)", "trimChanged(29.9,30)"}));
}

// The ends are put in order, so dragging back from 12 to 8 reports (8,12). Too short a carve is
// dropped and seeks back to where it was pressed: 0.4 s is 18 px, enough to count as a drag but
// not as a cut.
void TimelineGesturesTest::carving_data()
{
    QTest::addColumn<bool>("iphone");
    QTest::addColumn<double>("to");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("camera, 12 s back to 8 s") << false << 8.0 << QStringList({"seekRequested(8)", "cameraOffCarved(8,12)"});
    QTest::newRow("camera, 0.4 s only seeks") << false << 12.4 << QStringList({"seekRequested(12.4)", "seekRequested(12)"});
    QTest::newRow("iPhone, 12 s to 15 s") << true << 15.0 << QStringList({"seekRequested(15)", "iphoneOffCarved(12,15)"});
    QTest::newRow("pressed, not moved") << false << 12.0 << QStringList({"seekRequested(12)"});
}

// Uses bands without objects in them, since a press on a chip would select or move that chip. With
// no camera stretches set, the camera's whole row counts as footage.
void TimelineGesturesTest::carving()
{
    QFETCH(bool, iphone);
    QFETCH(double, to);
    QFETCH(QStringList, expected);
    Rig rig(20); // 45 px per second
    rig.bar.setCameraEnabled(true);
    rig.bar.setIphoneEnabled(true);
    const double y = iphone ? 183 : 157;
    press(&rig.bar, {rig.x(12), y});
    QCOMPARE(rig.bar.gestureMode(), 5);
    move(&rig.bar, {rig.x(to), y});
    // Mode 5 turns into 6 once the pointer has really moved. In the row that ends at 12 s the move
    // goes nowhere, so the release is treated as a click and just seeks.
    QCOMPARE(rig.bar.gestureMode(), to == 12.0 ? 5 : 6);
    release(&rig.bar, {rig.x(to), y});
    QCOMPARE(rig.log.take(), expected);
    QCOMPARE(rig.bar.gestureMode(), 0);
}

// A carve depends on there being camera footage under the press and on the camera staying enabled
// until the release; losing it half-way ends the gesture with no carve reported.
void TimelineGesturesTest::carveEndsWhenTheCameraGoes()
{
    Rig rig(20);
    rig.bar.setCameraEnabled(true);
    // Only where footage exists.
    rig.bar.setCameraSegments({{0, 5}});
    press(&rig.bar, {rig.x(12), 157});
    QCOMPARE(rig.bar.gestureMode(), 0); // a scrub instead
    release(&rig.bar, {rig.x(12), 157});
    // An end of -1 leaves the stretch open, so 12 s now has footage where the stretch 0–5 had
    // none.
    rig.bar.setCameraSegments({{0, -1}});
    // Discards the signals of the scrub that the refused carve became.
    rig.log.take();
    press(&rig.bar, {rig.x(12), 157});
    move(&rig.bar, {rig.x(14), 157});
    QCOMPARE(rig.bar.gestureMode(), 6);
    // Switches the camera off in mid-drag. The later release finds no gesture, so the log keeps
    // the move's seek to 14 and no cameraOffCarved.
    rig.bar.setCameraEnabled(false);
    QCOMPARE(rig.bar.gestureMode(), 0);
    release(&rig.bar, {rig.x(14), 157});
    QCOMPARE(rig.log.take(), QStringList({"seekRequested(14)"}));
    // Escape ends a carve silently.
    rig.bar.setCameraEnabled(true);
    press(&rig.bar, {rig.x(12), 157});
    // A press alone has emitted nothing yet, so cancelling here leaves the log empty.
    rig.key(Qt::Key_Escape);
    QCOMPARE(rig.bar.gestureMode(), 0);
    QVERIFY(rig.log.take().isEmpty());
}

// Clearing comes before scrubBegan, so a listener has dropped the old selection when the scrub
// starts. A scrub seeks on the press and again on the release, which gives the same time twice
// when the pointer has not moved.
void TimelineGesturesTest::pressOnEmptySpaceClearsThenScrubs()
{
    Rig rig(100);
    rig.bar.setSpans(EditObjectKind::Zoom, {{10, 12}});
    // Nothing selected: no segmentSelected.
    press(&rig.bar, {rig.x(50), 70});
    release(&rig.bar, {rig.x(50), 70});
    QCOMPARE(rig.log.take(), QStringList({"scrubBegan()", "seekRequested(50)", "seekRequested(50)", "scrubEnded()"}));
    rig.bar.selectSegment(EditObjectKind::Zoom, 0, false);
    rig.log.take();
    press(&rig.bar, {rig.x(50), 70});
    QCOMPARE(rig.log.take(), QStringList({"segmentSelected(0,-1)", "scrubBegan()", "seekRequested(50)"}));
    QCOMPARE(rig.bar.selection(), qMakePair(0, -1));
    QCOMPARE(rig.bar.accessibleDescription(), QStringLiteral("Whole clip"));
}

// Moves send scrubSeek at least 16 ms apart, while the press and release send seekRequested
// unpaced. The first move goes out at the clock value of the press, so the press does not delay
// it.
void TimelineGesturesTest::scrubSeeksArePacedOnTheSteadyClock()
{
    Rig rig(100);
    press(&rig.bar, {rig.x(10), 70});
    rig.log.take();
    move(&rig.bar, {rig.x(20), 70});
    rig.now += 5;
    move(&rig.bar, {rig.x(30), 70}); // within 16 ms: the playhead moves, no seek
    QCOMPARE(rig.bar.playhead(), 30.0);
    // 5 + 11 makes 16 ms since the seek to 20, just enough for the next one.
    rig.now += 11;
    move(&rig.bar, {rig.x(40), 70});
    // A clock that steps back (as a wall clock may) must not hold back
    // every later seek: pacing starts afresh.
    rig.now -= 3600 * 1000;
    move(&rig.bar, {rig.x(50), 70});
    rig.now += 20;
    move(&rig.bar, {rig.x(60), 70});
    release(&rig.bar, {rig.x(60), 70});
    QCOMPARE(rig.log.take(), QStringList({"scrubSeek(20)", "scrubSeek(40)", "scrubSeek(50)", "scrubSeek(60)",
                                          "seekRequested(60)", "scrubEnded()"}));
}

// Panning needs a zoomed view. With 50 s over 900 px, 18 px are one second, so dragging 90 px left
// moves the window 5 s later, to 5–55. The window keeps its length, which is why no
// viewZoomChanged follows.
void TimelineGesturesTest::rulerPans()
{
    Rig rig(100);
    // The ruler of the whole clip scrubs instead.
    press(&rig.bar, {rig.x(50), 10});
    release(&rig.bar, {rig.x(50), 10});
    QVERIFY(rig.log.take().contains("scrubBegan()"));
    rig.bar.zoomAt(2, 0);
    QCOMPARE(rig.bar.viewWindow(), TimelineBar::Span(0, 50));
    // Drops the viewZoomChanged of zoomAt, so the last check speaks for the pan alone.
    rig.log.take();
    press(&rig.bar, {500, 10});
    QCOMPARE(rig.bar.cursor().shape(), Qt::ClosedHandCursor);
    move(&rig.bar, {410, 10});
    QCOMPARE(rig.bar.viewWindow(), TimelineBar::Span(5, 55));
    move(&rig.bar, {2000, 10}); // clamped at the clip's start
    QCOMPARE(rig.bar.viewWindow(), TimelineBar::Span(0, 50));
    release(&rig.bar, {2000, 10});
    QCOMPARE(rig.bar.cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(rig.log.take().isEmpty()); // the factor did not change
}

// A press and release without movement seeks to the start of the object, 30, not to the 35 s under
// the pointer.
void TimelineGesturesTest::clickOnAChipSelectsAndSeeks()
{
    Rig rig(100);
    rig.bar.setSpans(EditObjectKind::Annotation, {{30, 40}});
    press(&rig.bar, {rig.x(35), rowY(4)});
    release(&rig.bar, {rig.x(35), rowY(4)});
    QCOMPARE(rig.log.take(), QStringList({"segmentSelected(6,0)", "seekRequested(30)"}));
    QCOMPARE(rig.bar.accessibleDescription(), QStringLiteral("Marks \u00b7 0:30\u20130:40"));
}

// A marker without a place is passed over but keeps its position in the list, so the one at 40 s
// is reported as 1. Renumbering the visible markers would open the wrong snapshot.
void TimelineGesturesTest::storyMarkerPressAndDoubleClick()
{
    Rig rig(100);
    recording::TimelineMarker a, b;
    a.timeSec = -1; // no place on the clip: skipped
    b.timeSec = 40;
    rig.bar.setMarkers({a, b});
    rig.bar.setSpans(EditObjectKind::Zoom, {{10, 12}});
    rig.bar.selectSegment(EditObjectKind::Zoom, 0, false);
    rig.log.take();
    press(&rig.bar, {rig.x(40) + 5, 37});
    QCOMPARE(rig.log.take(), QStringList({"segmentSelected(0,-1)", "markerSelected(keyframe,40)", "snapshotSelected(1)",
                                          "seekRequested(40)"}));
    QCOMPARE(rig.bar.highlightedMarker(), 1);
    release(&rig.bar, {rig.x(40) + 5, 37});
    // Sent after a full press and release because Qt delivers a double click in place of the
    // second press; it must not repeat the selection and seek.
    sendMouse(&rig.bar, QEvent::MouseButtonDblClick, {rig.x(40) + 5, 37}, Qt::LeftButton, Qt::LeftButton);
    QCOMPARE(rig.log.take(), QStringList({"openSnapshotInGuide(1)"}));
    // 9 px away is no longer on the marker.
    QCOMPARE(rig.bar.stripIndexAt({rig.x(40) + 9, 35}), -1);
}

// Objects are ordered by start and then by kind number: 4, 5 and 6 at 10 s, then the zoom at 20 s.
// Five steps forward therefore visit those four and come round to the text banner again.
void TimelineGesturesTest::cyclingWrapsAndOrdersTiesByKind()
{
    Rig rig(100);
    rig.bar.setSpans(EditObjectKind::Zoom, {{20, 22}});
    rig.bar.setSpans(EditObjectKind::Annotation, {{10, 12}});
    rig.bar.setSegments(EditObjectKind::IphoneMoment, {Seg{10, 12, QStringLiteral("focus")}});
    rig.bar.setSegments(EditObjectKind::TextBanner, {Seg{10, 12, QStringLiteral("hi")}});
    rig.key(Qt::Key_BracketLeft); // nothing selected: the latest
    QCOMPARE(rig.log.take(), QStringList({"segmentSelected(1,0)", "seekRequested(20)"}));
    // Silent with false: no segmentSelected(0,-1) comes before the five steps in the log below.
    rig.bar.clearSelection(false);
    for (int i = 0; i < 5; ++i)
        rig.key(Qt::Key_BracketRight);
    QCOMPARE(rig.log.take(), QStringList({"segmentSelected(4,0)", "seekRequested(10)", "segmentSelected(5,0)",
                                          "seekRequested(10)", "segmentSelected(6,0)", "seekRequested(10)",
                                          "segmentSelected(1,0)", "seekRequested(20)", "segmentSelected(4,0)",
                                          "seekRequested(10)"}));
    rig.key(Qt::Key_BracketLeft); // wraps backwards
    QCOMPARE(rig.bar.selection(), qMakePair(1, 0));
}

// The selection is dropped without a segmentSelected(0,-1), so a listener has to take
// segmentDeleted as the end of the selection too.
void TimelineGesturesTest::deleteEmitsOnlyTheDeletion()
{
    Rig rig(100);
    rig.bar.setSegments(EditObjectKind::TextBanner, {Seg{1, 3, QStringLiteral("a")}, Seg{5, 8, QStringLiteral("b")}});
    rig.bar.selectSegment(EditObjectKind::TextBanner, 1, false);
    rig.log.take();
    rig.key(Qt::Key_Delete);
    QCOMPARE(rig.log.take(), QStringList({"segmentDeleted(4,1)"}));
    QCOMPARE(rig.bar.selection(), qMakePair(0, -1));
    // Nothing selected: Backspace does nothing and passes on.
    rig.key(Qt::Key_Backspace);
    QVERIFY(rig.log.take().isEmpty());
}

// An arrow moves by 0.1 s, with Shift by 1 s, and sends segmentEdited without a preview. The bar
// applies each step itself, so the next one starts from the result: 20.1, then 20.5 where the end
// meets the neighbour at 22.5, then 19.5.
void TimelineGesturesTest::arrowsNudgeWithinNeighbours()
{
    Rig rig(100);
    rig.bar.setSpans(EditObjectKind::Zoom, {{20, 22}, {22.5, 25}});
    rig.bar.selectSegment(EditObjectKind::Zoom, 0, false);
    rig.log.take();
    rig.key(Qt::Key_Right);
    rig.key(Qt::Key_Right, Qt::ShiftModifier); // 1 s would overlap: stops at 20.5
    rig.key(Qt::Key_Left, Qt::ShiftModifier);
    QCOMPARE(rig.log.take(), QStringList({"segmentEdited(1,0,20.1,22.1)", "segmentEdited(1,0,20.5,22.5)",
                                          "segmentEdited(1,0,19.5,21.5)"}));
}

// Escape clears the selection first. After that the arrow has nothing to move and must be left
// unaccepted, so that a parent widget gets to handle it.
void TimelineGesturesTest::escapeAndKeysWithoutSelectionPassOn()
{
    Rig rig(100);
    rig.bar.setSpans(EditObjectKind::Zoom, {{20, 22}});
    rig.bar.selectSegment(EditObjectKind::Zoom, 0, false);
    rig.log.take();
    rig.key(Qt::Key_Escape);
    QCOMPARE(rig.log.take(), QStringList({"segmentSelected(0,-1)"}));
    QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
    // Set beforehand so that the check below can only pass if the bar itself ignored the event.
    left.setAccepted(true);
    QCoreApplication::sendEvent(&rig.bar, &left);
    QVERIFY(!left.isAccepted());
    rig.bar.setPlayhead(7);
    rig.key(Qt::Key_Plus);
    // The equals key inserts as well, since on many keyboards plus is its shifted form. The log
    // shows the time and leaves out the signal's point.
    rig.key(Qt::Key_Equal);
    QCOMPARE(rig.log.take(), QStringList({"insertAtPlayheadRequested(7)", "insertAtPlayheadRequested(7)"}));
}

// The spans run from 3.9 to 7.99 s and read 0:03–0:07, so times are cut to whole seconds, not
// rounded. Banner text has its outer spaces removed and inner runs joined; over 18 characters it
// is cut to 17 plus an ellipsis, so the result is again 18 long.
void TimelineGesturesTest::descriptionOfTheSelection_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("expected");
    QTest::newRow("zoom") << 1 << QString() << QStringLiteral("Zoom \u00b7 0:03\u20130:07");
    QTest::newRow("blur") << 2 << QString() << QStringLiteral("Blur \u00b7 0:03\u20130:07");
    QTest::newRow("camera featured") << 3 << QStringLiteral("focus") << QStringLiteral("Camera featured \u00b7 0:03\u20130:07");
    QTest::newRow("camera off") << 3 << QStringLiteral("hidden") << QStringLiteral("Camera off \u00b7 0:03\u20130:07");
    QTest::newRow("iPhone") << 5 << QStringLiteral("focus") << QStringLiteral("iPhone featured \u00b7 0:03\u20130:07");
    QTest::newRow("long banner cut at 17") << 4 << QStringLiteral("  Hello   world,  this   is long")
                                           << QStringLiteral("Text \u00b7 0:03\u20130:07 \u00b7 \"Hello world, this\u2026\"");
    QTest::newRow("18 characters stay") << 4 << QStringLiteral("abcdefghijklmnopqr")
                                        << QStringLiteral("Text \u00b7 0:03\u20130:07 \u00b7 \"abcdefghijklmnopqr\"");
}

void TimelineGesturesTest::descriptionOfTheSelection()
{
    QFETCH(int, kind);
    QFETCH(QString, label);
    QFETCH(QString, expected);
    Rig rig(100);
    const EditObjectKind k = EditObjectKind(kind);
    if (kind == 1 || kind == 2)
        rig.bar.setSpans(k, {{3.9, 7.99}});
    else
        rig.bar.setSegments(k, {Seg{3.9, 7.99, label}});
    // Read before anything is selected; the screen-reader text then has to follow the selection
    // word for word.
    QCOMPARE(rig.bar.accessibleDescription(), QStringLiteral("Whole clip. Press + to insert an effect at the playhead."));
    rig.bar.selectSegment(k, 0, false);
    QCOMPARE(rig.bar.selectionDescription(), expected);
    QCOMPARE(rig.bar.accessibleDescription(), expected);
}

void TimelineGesturesTest::laneLabelsInTheGutter_data()
{
    QTest::addColumn<double>("y");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("STORY: nothing") << 35.0 << QStringList();
    QTest::newRow("VIDEO") << 70.0 << QStringList({"laneClicked(video)"});
    QTest::newRow("ZOOM") << 100.0 << QStringList({"laneClicked(zoom)"});
    QTest::newRow("IPHONE") << 175.0 << QStringList({"laneClicked(iphone)"});
    QTest::newRow("TEXT") << 225.0 << QStringList({"laneClicked(text)"});
    QTest::newRow("system audio") << 260.0 << QStringList({"laneClicked(sound)"});
}

// x 50 lies in the gutter, left of the time area at 124, so the press names the lane and neither
// scrubs nor carves, even in the camera and iPhone rows.
void TimelineGesturesTest::laneLabelsInTheGutter()
{
    QFETCH(double, y);
    QFETCH(QStringList, expected);
    Rig rig(100);
    press(&rig.bar, {50, y});
    release(&rig.bar, {50, y});
    QCOMPARE(rig.log.take(), expected);
}

// Badge 0 logs true and badge 1 false. Badge rectangles move with the lanes, so the second is
// asked for after scrolling; the insert button is fixed to the bar's lower edge and stays put.
void TimelineGesturesTest::muteBadgesAndInsertButton()
{
    Rig rig(100);
    const QRectF system = rig.bar.muteBadgeRect(0);
    QCOMPARE(system.right(), 116.0);
    QCOMPARE(system.height(), 17.0);
    press(&rig.bar, system.center());
    release(&rig.bar, system.center());
    // The microphone badge lies below the viewport until the lanes scroll.
    rig.bar.setLaneScroll(100);
    // The 100 asked for is limited to 26, the furthest the lanes go at this height.
    QCOMPARE(rig.bar.laneScrollPx(), 26.0);
    press(&rig.bar, rig.bar.muteBadgeRect(1).center());
    release(&rig.bar, rig.bar.muteBadgeRect(1).center());
    rig.bar.setPlayhead(50);
    const QRectF insert = rig.bar.insertButtonRect();
    QCOMPARE(insert, QRectF(rig.x(50) - 9, 284 - 21, 18, 18));
    press(&rig.bar, insert.topLeft() - QPointF(1.5, 1.5)); // within the 2 px margin
    QCOMPARE(rig.log.take(), QStringList({"audioMuteToggled(true)", "audioMuteToggled(false)",
                                          "insertAtPlayheadRequested(50)"}));
}

// Covers the ways to zoom: keys step by 1.5, a wheel notch by 1.25 and a pinch by one plus its
// value. Wheel and pinch keep the time under the pointer in place.
void TimelineGesturesTest::zoomKeysAndWheel()
{
    Rig rig(100);
    rig.bar.setPlayhead(40);
    rig.key(Qt::Key_Plus, Qt::ControlModifier);
    QCOMPARE(rig.log.take(), QStringList({"viewZoomChanged(1.5)"}));
    rig.key(Qt::Key_0, Qt::ControlModifier);
    QCOMPARE(rig.bar.viewWindow(), TimelineBar::Span(0, 100));
    rig.log.take();
    // Ctrl + wheel: one notch is 1.25 around the pointer's time.
    QWheelEvent wheel(QPointF(rig.x(20), 150), rig.bar.mapToGlobal(QPointF(rig.x(20), 150)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&rig.bar, &wheel);
    QVERIFY(wheel.isAccepted());
    QCOMPARE(rig.log.take(), QStringList({"viewZoomChanged(1.25)"}));
    // The window is 100 / 1.25 = 80 s long. The pointer sits a fifth of the way across, so the
    // start is 20 - 0.2 * 80 = 4.
    QVERIFY(qAbs(rig.bar.viewWindow().first - 4) < 1e-9);
    // A plain wheel on the lanes scrolls them.
    QWheelEvent down(QPointF(300, 150), rig.bar.mapToGlobal(QPointF(300, 150)), QPoint(), QPoint(0, -80),
                     Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    // Zooming out this far stops at the whole clip, which gives the pinch below a known window of
    // 0–100.
    rig.bar.zoomAt(0.1, 0);
    QCoreApplication::sendEvent(&rig.bar, &down);
    // An eighth of the wheel's 80 units, and within the limit of 26.
    QCOMPARE(rig.bar.laneScrollPx(), 10.0);
    // Pinch.
    QNativeGestureEvent pinch(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, QPointF(rig.x(50), 150),
                              QPointF(rig.x(50), 150), rig.bar.mapToGlobal(QPointF(rig.x(50), 150)), 1.0, QPointF(), 0);
    QCoreApplication::sendEvent(&rig.bar, &pinch);
    // A value of 1.0 doubles the zoom: 50 s around the 50 s under the pointer.
    QCOMPARE(rig.bar.viewWindow(), TimelineBar::Span(25, 75));
}

// The shape tells what a press there would start: moving a chip, dragging an edge or trim handle,
// carving, panning or scrubbing. The ruler's shape depends on the zoom because the whole clip
// leaves nothing to pan.
void TimelineGesturesTest::hoverCursors_data()
{
    QTest::addColumn<double>("t");
    QTest::addColumn<double>("y");
    QTest::addColumn<bool>("zoomed");
    QTest::addColumn<int>("cursor");
    QTest::newRow("chip body") << 15.0 << rowY(0) << false << int(Qt::OpenHandCursor);
    QTest::newRow("chip edge") << 20.0 << rowY(0) << false << int(Qt::SizeHorCursor);
    QTest::newRow("trim handle") << 0.0 << 70.0 << false << int(Qt::SizeHorCursor);
    QTest::newRow("camera footage") << 50.0 << 157.0 << false << int(Qt::CrossCursor);
    QTest::newRow("iPhone band") << 50.0 << 183.0 << false << int(Qt::CrossCursor);
    QTest::newRow("ruler of the whole clip") << 50.0 << 10.0 << false << int(Qt::PointingHandCursor);
    QTest::newRow("ruler of a zoomed window") << 5.0 << 10.0 << true << int(Qt::OpenHandCursor);
    QTest::newRow("empty lane") << 50.0 << rowY(1) << false << int(Qt::PointingHandCursor);
}

void TimelineGesturesTest::hoverCursors()
{
    QFETCH(double, t);
    QFETCH(double, y);
    QFETCH(bool, zoomed);
    QFETCH(int, cursor);
    Rig rig(100);
    rig.bar.setSpans(EditObjectKind::Zoom, {{10, 20}});
    rig.bar.setCameraEnabled(true);
    rig.bar.setIphoneEnabled(true);
    if (zoomed)
        rig.bar.zoomAt(2, 0);
    rig.log.take();
    // The position is computed after the zoom: 5 s is then at x 214, not 169. No button is held,
    // so this is a hover and not a drag.
    sendMouse(&rig.bar, QEvent::MouseMove, {rig.x(t), y}, Qt::NoButton, Qt::NoButton);
    QCOMPARE(int(rig.bar.cursor().shape()), cursor);
    QVERIFY(rig.log.take().isEmpty()); // hovering emits nothing
}

VELMARINTH_TEST_MAIN(TimelineGesturesTest)
#include "tst_timeline_gestures.moc"
