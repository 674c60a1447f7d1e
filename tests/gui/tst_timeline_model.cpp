// The editor timeline's model: what the owner's setters keep, the time and
// pixel geometry, the view window (zoom, pan, playhead follow), the lane
// scroll, track height and collapse, the text rows and the thumbnail step.

#include "gui/TimelineBar.h"
#include "tests/gui/TimelineSignalLog.h"
#include "tests/support/PaintChecks.h"
#include "tests/support/TestMain.h"

#include <QKeyEvent>
#include <QSignalSpy>

#include <limits>

using namespace velmarinth;
using namespace velmarinth::test;
using Seg = recording::TimelineSegment;
using Span = TimelineBar::Span;

namespace {

// NaN compares false with everything, itself included, so a range test such as x < 0 lets it
// through. The setters have to test for it explicitly, and a result can't be checked against it
// with QCOMPARE.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Text banners go in as full segments, since the row tests need the same path the owner uses for
// text. Every segment gets the same label, so only the times can decide the row. The list order is
// kept, and the tests rely on that for their indices.
void setSpanList(TimelineBar &bar, const QList<Span> &spans)
{
    QList<Seg> segs;
    for (const Span &s : spans)
        segs.append(Seg{s.first, s.second, QStringLiteral("t")});
    bar.setSegments(EditObjectKind::TextBanner, segs);
}

} // namespace

// Qt Test runs the private slots in declaration order and pairs each name with its _data slot,
// once per row. Every test builds its own bar, so the process environment is the only state that
// could pass from one test to the next.
class TimelineModelTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test function and every data row. It undoes the variable that
    // collapseAtOnceWithReducedMotion sets; without it collapseAnimates, which runs right after,
    // would see the collapse happen at once.
    void init() { qunsetenv("VELMARINTH_REDUCED_MOTION"); }

    void constructionState();
    void durationAndWindow();
    void geometryOfAOneRowBar();
    void zoomAt_data();
    void zoomAt();
    void thumbStepForZoom_data();
    void thumbStepForZoom();
    void thumbnailRequestIsDebounced();
    void setTrim_data();
    void setTrim();
    void setCameraSegments();
    void textRows_data();
    void textRows();
    void playheadFollow();
    void revealScrollsAndPans();
    void selectionSurvivesARefreshWhileValid();
    void stripItemsPreferMarkers();
    void nonFiniteNumbersNeverReachTheGeometry();
    void collapseAtOnceWithReducedMotion();
    void collapseAnimates();
};

void TimelineModelTest::constructionState()
{
    TimelineBar bar;
    QCOMPARE(bar.duration(), 1.0);
    QCOMPARE(bar.viewWindow(), Span(0, 1));
    // Kind 0 with index -1 stands for no selection; later tests compare against the same pair.
    QCOMPARE(bar.selection(), qMakePair(0, -1));
    QCOMPARE(bar.height(), 284);
    QCOMPARE(bar.accessibleName(), QStringLiteral("Playback timeline"));
    QCOMPARE(bar.focusPolicy(), Qt::StrongFocus);
    QVERIFY(bar.hasMouseTracking());
    QCOMPARE(bar.cursor().shape(), Qt::PointingHandCursor);
    // -1 for both ends means no trim is held, as opposed to a trim that starts at 0.
    QCOMPARE(bar.trimRange(), Span(-1, -1));
}

void TimelineModelTest::durationAndWindow()
{
    TimelineBar bar;
    bar.resize(1036, 284);
    // Durations have a floor of 0.1 s, so the time scale never has a zero or near-zero length to
    // divide by.
    bar.setDuration(0.05);
    QCOMPARE(bar.duration(), 0.1);
    bar.setDuration(100);
    // Zooming first makes a reset visible: the window is now 25 to 75, so a setter that wrongly
    // went back to the whole clip would fail the next comparison.
    bar.zoomAt(2, 50);
    const Span zoomed = bar.viewWindow();
    bar.setDuration(100 + 1e-10); // the same duration keeps the window
    QCOMPARE(bar.viewWindow(), zoomed);
    // A real change of duration drops the zoom and shows the whole new clip, because the old
    // window belonged to another time scale.
    bar.setDuration(200);
    QCOMPARE(bar.viewWindow(), Span(0, 200));
}

void TimelineModelTest::geometryOfAOneRowBar()
{
    TimelineBar bar;
    bar.resize(1036, 284);
    bar.setDuration(100);
    // The lanes show 190 px, and the scroll limit of 26 is what the content exceeds that by: one
    // 26 px row.
    QCOMPARE(bar.visibleLaneHeight(), 190.0);
    QCOMPARE(bar.maxLaneScroll(), 26.0);
    // At 1036 px wide the time axis runs from x = 124 to x = 1024, which leaves 12 px on the
    // right. That is 900 px for 100 s, or 9 px per second; the positions below follow from it,
    // such as 124 + 50 * 9 = 574.
    QCOMPARE(bar.timeToX(0), 124.0);
    QCOMPARE(bar.timeToX(100), 1024.0);
    QCOMPARE(bar.xToTime(0), 0.0);       // clamped
    QCOMPARE(bar.xToTime(5000), 100.0);  // clamped
    QCOMPARE(bar.xToTime(574), 50.0);
    bar.setSpans(EditObjectKind::Blur, {{10, 20}});
    // Left is 124 + 10 * 9 = 214 and the width 10 * 9 = 90. Blur sits one 26 px row below the zoom
    // row. Scrolling the lanes by 10 then lifts the chip by the same 10 px, from 123 to 113.
    QCOMPARE(bar.chipRect(EditObjectKind::Blur, 0), QRectF(214, 123, 90, 16));
    bar.setLaneScroll(10);
    QCOMPARE(bar.chipRect(EditObjectKind::Blur, 0).top(), 113.0);
    // Kinds and indices outside the lists.
    QCOMPARE(bar.laneCount(EditObjectKind(9)), 0);
    QCOMPARE(bar.laneSpan(EditObjectKind::Blur, 1), Span(0, 0));
    QCOMPARE(bar.laneSpan(EditObjectKind::None, 0), Span(0, 0));
    // A text banner index outside the list falls back to row 5, the first text row, so callers get
    // a usable row even without such a banner.
    QCOMPARE(bar.rowForSegment(EditObjectKind::TextBanner, 7), 5);
    QCOMPARE(bar.rowForSegment(EditObjectKind::Zoom, 0), 0);
    QCOMPARE(bar.rowForSegment(EditObjectKind::Annotation, 0), 4);
    // A very narrow widget never divides by zero.
    bar.resize(50, 284);
    QVERIFY(std::isfinite(bar.timeToX(3)));
    QVERIFY(std::isfinite(bar.xToTime(60)));
}

void TimelineModelTest::zoomAt_data()
{
    QTest::addColumn<double>("factor");
    QTest::addColumn<double>("anchor");
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("end");
    QTest::addColumn<QStringList>("signalsOut");
    // The anchor keeps its relative place in the window. 75 lies at 75 % of 0 to 100, the new
    // window is 50 s long, so it starts at 75 - 0.75 * 50 = 37.5.
    QTest::newRow("2x around 75") << 2.0 << 75.0 << 37.5 << 87.5 << QStringList({"viewZoomChanged(2)"});
    // The factor is capped before the window is placed: 10 s long, starting at 75 - 7.5 = 67.5.
    // The signal carries the zoom reached, not the factor asked for.
    QTest::newRow("100x stops at 10x") << 100.0 << 75.0 << 67.5 << 77.5 << QStringList({"viewZoomChanged(10)"});
    // The whole clip is the widest view, so zooming out from it changes nothing and must not emit
    // a signal either.
    QTest::newRow("0.5x of the whole clip: nothing") << 0.5 << 75.0 << 0.0 << 100.0 << QStringList();
    QTest::newRow("anchor at the end stays on screen") << 4.0 << 100.0 << 75.0 << 100.0 << QStringList({"viewZoomChanged(4)"});
}

void TimelineModelTest::zoomAt()
{
    QFETCH(double, factor);
    QFETCH(double, anchor);
    QFETCH(double, start);
    QFETCH(double, end);
    QFETCH(QStringList, signalsOut);
    TimelineBar bar;
    bar.resize(1036, 284);
    bar.setDuration(100);
    TimelineSignalLog log(&bar);
    bar.zoomAt(factor, anchor);
    QVERIFY(qAbs(bar.viewWindow().first - start) < 1e-9);
    QVERIFY(qAbs(bar.viewWindow().second - end) < 1e-9);
    QCOMPARE(log.take(), signalsOut);
}

void TimelineModelTest::thumbStepForZoom_data()
{
    QTest::addColumn<double>("duration");
    QTest::addColumn<double>("factor");
    QTest::addColumn<int>("width");
    QTest::addColumn<double>("step");
    // The ideal step is the time covered by 52 px: 600 s / 900 px * 52 = 34.7 s. The bar then
    // picks the nearest value from a fixed set of steps, and the row names give the ideal before
    // the choice.
    QTest::newRow("600 s, whole clip: 34.7 s → 30") << 600.0 << 1.0 << 1036 << 30.0;
    QTest::newRow("600 s at 10x: 3.47 s → 3 on a log scale") << 600.0 << 10.0 << 1036 << 3.0;
    // The axis is 4000 - 136 = 3864 px wide and shows 720 s, so 720 / 3864 * 52 = 9.7 s. This row
    // covers the lower bound on the step, which here overrides the nearest choice.
    QTest::newRow("7200 s at 10x, 3864 px: 9.7 s → 10, raised to 12") << 7200.0 << 10.0 << 4000 << 12.0;
    QTest::newRow("7200 s at 10x: 41.6 s → 30") << 7200.0 << 10.0 << 1036 << 30.0;
    QTest::newRow("7200 s whole: 416 s → 300") << 7200.0 << 1.0 << 1036 << 300.0;
    QTest::newRow("4 s whole: 0.23 s → 0.25") << 4.0 << 1.0 << 1036 << 0.25;
}

void TimelineModelTest::thumbStepForZoom()
{
    QFETCH(double, duration);
    QFETCH(double, factor);
    QFETCH(int, width);
    QFETCH(double, step);
    TimelineBar bar;
    bar.resize(width, 284);
    bar.setDuration(duration);
    // Anchored at 0 so the window starts at the clip's start; a factor of 1 leaves the whole clip
    // in view.
    bar.zoomAt(factor, 0);
    QCOMPARE(bar.thumbStepForZoom(), step);
}

void TimelineModelTest::thumbnailRequestIsDebounced()
{
    TimelineBar bar;
    bar.resize(1036, 284);
    bar.setDuration(600);
    QSignalSpy spy(&bar, &TimelineBar::thumbnailsNeeded);
    // Three view changes in a row must merge into one request. The two zooms multiply to 10x, so
    // the request carries the step for the final view, 3 s, and none for the 2x view in between.
    bar.notifyViewChanged();
    bar.zoomAt(2, 0);
    bar.zoomAt(5, 0);
    QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
    QCOMPARE(spy.at(0).at(0).toDouble(), 3.0);
    QCOMPARE(spy.at(0).at(1).toInt(), 36);
    QCOMPARE(bar.thumbnailStep(), 3.0);
    // The same step again asks for nothing.
    bar.notifyViewChanged();
    // An absent signal can only be checked by waiting: the pause gives a delayed second request
    // time to arrive before the count is compared.
    QTest::qWait(400);
    QCOMPARE(spy.size(), 1);
}

void TimelineModelTest::setTrim_data()
{
    QTest::addColumn<double>("in");
    QTest::addColumn<double>("out");
    QTest::addColumn<double>("heldIn");
    QTest::addColumn<double>("heldOut");
    // A trim that covers the clip to within 0.05 s counts as no trim: 99.99 is 0.01 s short of
    // 100, so -1 and -1 are held.
    QTest::newRow("whole clip within 0.05 s") << 0.0 << 99.99 << -1.0 << -1.0;
    QTest::newRow("reversed") << 2.0 << 1.0 << -1.0 << -1.0;
    QTest::newRow("negative in") << -1.0 << 5.0 << -1.0 << -1.0;
    QTest::newRow("out beyond the clip") << 1.0 << 200.0 << 1.0 << 100.0;
    QTest::newRow("inside") << 10.0 << 20.0 << 10.0 << 20.0;
    QTest::newRow("from the start") << 0.0 << 50.0 << 0.0 << 50.0;
    QTest::newRow("not a number") << kNaN << 50.0 << -1.0 << -1.0;
}

void TimelineModelTest::setTrim()
{
    QFETCH(double, in);
    QFETCH(double, out);
    QFETCH(double, heldIn);
    QFETCH(double, heldOut);
    TimelineBar bar;
    bar.setDuration(100);
    TimelineSignalLog log(&bar);
    bar.setTrim(in, out);
    QCOMPARE(bar.trimRange(), Span(heldIn, heldOut));
    // The owner's own setter must not echo back as a signal, or the owner would be told of its own
    // change.
    QVERIFY(log.take().isEmpty());
}

void TimelineModelTest::setCameraSegments()
{
    TimelineBar bar;
    bar.resize(1036, 284);
    bar.setDuration(100);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    // Three cases in one list: a negative start is clamped to 0, an empty span is dropped, and an
    // end of -1 means open and runs to the clip's end at 100.
    bar.setCameraSegments({{-3, 10}, {12, 12}, {20, -1}});
    double s = 0, e = 0;
    QVERIFY(bar.cameraSpanAt(5, &s, &e));
    QCOMPARE(Span(s, e), Span(0, 10));
    QVERIFY(!bar.cameraSpanAt(12, &s, &e));
    QVERIFY(bar.cameraSpanAt(60, &s, &e));
    QCOMPARE(Span(s, e), Span(20, 100));
    // Delivers paints still queued from showing the bar and from the first list, so the counter
    // installed next sees only what the second call causes.
    QCoreApplication::processEvents();
    PaintCounter counter;
    bar.installEventFilter(&counter);
    // This differs from the first list as written but is equal once clamped and with the empty
    // span dropped, so the comparison has to be made on the cleaned list for the repaint to be
    // skipped.
    bar.setCameraSegments({{0, 10}, {20, -1}}); // the same list
    QTest::qWait(50);
    QCOMPARE(counter.paints, 0);
    bar.setCameraSegments({{0, 11}});
    QTRY_VERIFY(counter.paints > 0);
}

void TimelineModelTest::textRows_data()
{
    QTest::addColumn<QList<Span>>("banners");
    QTest::addColumn<QList<int>>("rows");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("maxScroll");
    QTest::newRow("none") << QList<Span>() << QList<int>() << 1 << 26;
    QTest::newRow("touching banners share a row") << QList<Span>{{0, 5}, {5, 9}} << QList<int>{0, 0} << 1 << 26;
    // Text rows stop at four. The first four banners take rows 0 to 3, and the fifth, with no free
    // row left, shares the last one. Each row beyond the first adds 26 px of scroll: 26 + 3 * 26 =
    // 104.
    QTest::newRow("five overlapping") << QList<Span>{{0, 9}, {1, 9}, {2, 9}, {3, 9}, {4, 9}} << QList<int>{0, 1, 2, 3, 3}
                                      << 4 << 104;
    // Rows are given out by start time but reported in list order: the banner at 0 gets row 0, the
    // one at 2 row 1 and the one at 4 row 2, which reads as 2, 0, 1.
    QTest::newRow("three rows, listed late first") << QList<Span>{{4, 9}, {0, 9}, {2, 9}} << QList<int>{2, 0, 1} << 3 << 78;
}

void TimelineModelTest::textRows()
{
    QFETCH(QList<Span>, banners);
    QFETCH(QList<int>, rows);
    QFETCH(int, count);
    QFETCH(int, maxScroll);
    TimelineBar bar;
    bar.resize(1036, 284);
    bar.setDuration(100);
    setSpanList(bar, banners);
    QCOMPARE(bar.textRowList(), rows);
    QCOMPARE(bar.textRowCount(), count);
    // Extra text rows lengthen the scroll range, not the widget, so the height stays the same for
    // every data row.
    QCOMPARE(bar.height(), 284);
    QCOMPARE(bar.maxLaneScroll(), double(maxScroll));
    for (int i = 0; i < rows.size(); ++i)
        QCOMPARE(bar.rowForSegment(EditObjectKind::TextBanner, i), 5 + rows[i]);
}

void TimelineModelTest::playheadFollow()
{
    TimelineBar bar;
    bar.resize(1036, 284);
    bar.setDuration(100);
    bar.zoomAt(10, 0);
    QCOMPARE(bar.viewWindow(), Span(0, 10));
    bar.setPlayhead(8); // inside 85 %
    QCOMPARE(bar.viewWindow(), Span(0, 10));
    // 9 is past 85 % of the 10 s window, so the window moves just enough to put the playhead at
    // that mark: 9 - 8.5 = 0.5.
    bar.setPlayhead(9);
    QVERIFY(qAbs(bar.viewWindow().first - 0.5) < 1e-9);
    bar.setViewStart(40);
    bar.setPlayhead(30); // left of the window: at 15 %
    // On the left the playhead is placed 15 % in: 30 - 0.15 * 10 = 28.5.
    QVERIFY(qAbs(bar.viewWindow().first - 28.5) < 1e-9);
    // Never while the user scrubs.
    press(&bar, {bar.timeToX(30), 70});
    // Taken after the press, so whatever the press itself does to the view is not mistaken for
    // following.
    const Span during = bar.viewWindow();
    bar.setPlayhead(80);
    QCOMPARE(bar.viewWindow(), during);
    release(&bar, {bar.timeToX(30), 70});
    // The whole clip in view: nothing to follow.
    bar.zoomAt(0.01, 0);
    bar.setPlayhead(99);
    QCOMPARE(bar.viewWindow(), Span(0, 100));
}

void TimelineModelTest::revealScrollsAndPans()
{
    TimelineBar bar;
    bar.resize(1036, 284);
    bar.setDuration(100);
    // The first three banners overlap and take three rows. The fourth starts after all of them
    // have ended and goes back to the first text row, so revealing it calls for a pan, not a lane
    // scroll.
    setSpanList(bar, {{0, 9}, {1, 9}, {2, 9}, {70, 80}});
    QCOMPARE(bar.textRowCount(), 3);
    bar.zoomAt(10, 0);
    TimelineSignalLog log(&bar);
    bar.selectAndReveal(EditObjectKind::TextBanner, 2); // row 7: scrolled into view
    // The least scroll that shows the whole chip: its bottom lies at 26 * 7 + 16 = 198, 8 px below
    // the 190 px on show.
    QCOMPARE(bar.laneScrollPx(), 26.0 * 7 + 16 - 190);
    QCOMPARE(bar.viewWindow(), Span(0, 10));
    bar.selectAndReveal(EditObjectKind::TextBanner, 3); // far right: the window moves
    // The new window is 61 to 71, so the chip's start at 70 lies 9 s in, at 90 % of the width.
    QVERIFY(qAbs(bar.viewWindow().first - 61) < 1e-9);
    QCOMPARE(log.take(), QStringList({"segmentSelected(4,2)", "segmentSelected(4,3)"}));
    bar.selectAndReveal(EditObjectKind::TextBanner, 9); // out of range: nothing
    bar.selectAndReveal(EditObjectKind::None, 0);
    QVERIFY(log.take().isEmpty());
}

void TimelineModelTest::selectionSurvivesARefreshWhileValid()
{
    TimelineBar bar;
    bar.setDuration(100);
    bar.setSpans(EditObjectKind::Zoom, {{1, 2}, {3, 4}});
    bar.selectSegment(EditObjectKind::Zoom, 1, false);
    TimelineSignalLog log(&bar);
    // The selection is held as kind and index, so a changed end time at index 1 leaves it alone. A
    // refresh of another kind does too; only a list too short for the index clears it.
    bar.setSpans(EditObjectKind::Zoom, {{1, 2}, {3, 5}});
    QCOMPARE(bar.selection(), qMakePair(1, 1));
    bar.setSpans(EditObjectKind::Blur, {});
    QCOMPARE(bar.selection(), qMakePair(1, 1));
    bar.setSpans(EditObjectKind::Zoom, {{1, 2}});
    QCOMPARE(bar.selection(), qMakePair(0, -1));
    QVERIFY(log.take().isEmpty()); // cleared without notification
}

void TimelineModelTest::stripItemsPreferMarkers()
{
    TimelineBar bar;
    bar.setDuration(100);
    auto event = [](double t, const char *type) {
        recording::TimelineEvent e;
        e.timeSec = t;
        e.eventType = QString::fromLatin1(type);
        return e;
    };
    // Only keyframe, screenshot and pin events reach the strip. The match is case-sensitive, so
    // "Pin" is left out, and an event with a negative time keeps its place.
    bar.setEvents({event(5, "keyframe"), event(6, "ocr"), event(7, "screenshot"), event(-1, "pin"), event(8, "Pin")});
    QCOMPARE(bar.stripItems(), QList<double>({5, 7, -1}));
    bar.setSelectedMarker(2);
    QCOMPARE(bar.highlightedMarker(), 2);
    recording::TimelineMarker m;
    m.timeSec = 40;
    // Once there are markers they replace the events entirely. The selected index 2 is then past
    // the single item, so nothing is highlighted.
    bar.setMarkers({m});
    QCOMPARE(bar.stripItems(), QList<double>({40}));
    QCOMPARE(bar.highlightedMarker(), -1); // no longer below the count
}

void TimelineModelTest::nonFiniteNumbersNeverReachTheGeometry()
{
    TimelineBar bar;
    bar.resize(1036, 284);
    bar.setDuration(100);
    bar.setDuration(kNaN);
    bar.setDuration(std::numeric_limits<double>::infinity());
    QCOMPARE(bar.duration(), 100.0);
    bar.setPlayhead(kNaN);
    QCOMPARE(bar.playhead(), 0.0);
    // Such entries keep their place, so every index reported is the
    // owner's, but nothing can hit, snap to, bound or cycle to them.
    bar.setSpans(EditObjectKind::Zoom, {{kNaN, 3}, {1, 2}, {4, std::numeric_limits<double>::infinity()}});
    QCOMPARE(bar.laneCount(EditObjectKind::Zoom), 3);
    TimelineSignalLog log(&bar);
    // y = 105 is the middle of the zoom row. The hit reports index 1, the owner's index, although
    // it is the only usable entry.
    press(&bar, {bar.timeToX(1.5), 105});
    release(&bar, {bar.timeToX(1.5), 105});
    QCOMPARE(log.take(), QStringList({"segmentSelected(1,1)", "seekRequested(1)"}));
    // Neither broken neighbour limits the span, so it may use the whole clip. At 9 px per second
    // the finite ends 3 and 4 lie only 2.7 and 6.3 px from 3.3, yet they must not attract it
    // either.
    QCOMPARE(bar.neighbourBounds(EditObjectKind::Zoom, 1, 1, 2), Span(0, 100));
    QCOMPARE(bar.snapTime(3.3, false, EditObjectKind::Zoom, 1), 3.3); // neither 3 nor 4
    bar.cycleSelection(1);
    QCOMPARE(log.take(), QStringList({"segmentSelected(1,1)", "seekRequested(1)"})); // the only one
    bar.selectSegment(EditObjectKind::Zoom, 0, true); // the owner may still select it
    // The start of entry 0 is NaN, so the seek goes to 0 instead of passing the NaN on to the
    // owner.
    QCOMPARE(log.take(), QStringList({"segmentSelected(1,0)", "seekRequested(0)"}));
    QCOMPARE(bar.selectionDescription(), QStringLiteral("Whole clip"));
    QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    QCoreApplication::sendEvent(&bar, &right);
    QVERIFY(log.take().isEmpty()); // no nudge to a time that is not a number
    setSpanList(bar, {{kNaN, 4}, {0, 1}});
    QCOMPARE(bar.textRowList().size(), 2);
    recording::TimelineMarker nanMarker, marker;
    nanMarker.timeSec = kNaN;
    marker.timeSec = 50;
    bar.setMarkers({nanMarker, marker});
    press(&bar, {bar.timeToX(50), 35});
    // The marker press first clears the zoom selection left from above, then reports the marker.
    // The snapshot index is 1 because the NaN marker still holds place 0.
    QCOMPARE(log.take(), QStringList({"segmentSelected(0,-1)", "markerSelected(keyframe,50)", "snapshotSelected(1)",
                                      "seekRequested(50)"}));
    bar.setCameraSegments({{kNaN, 5}, {1, kNaN}});
    QVERIFY(!bar.cameraSpanAt(3, nullptr, nullptr));
    bar.setTrim(kNaN, kNaN);
    QCOMPARE(bar.trimRange(), Span(-1, -1));
    bar.zoomAt(kNaN, 5);
    bar.zoomAt(2, kNaN);
    bar.setViewStart(kNaN);
    bar.setLaneScroll(kNaN);
    QCOMPARE(bar.viewWindow(), Span(0, 100));
    // Peaks that are NaN, above 1 or negative are stored here so the grab below has to paint them.
    bar.setAudioPeaks({float(kNaN), 3.0f, -1.0f, 0.5f}, {});
    bar.setIphoneOffset(kNaN);
    bar.setClickTimes({kNaN, 5});
    // Painting all of this must not fault (the sanitizer build judges it).
    const QImage img = bar.grab().toImage();
    QVERIFY(!img.isNull());
}

void TimelineModelTest::collapseAtOnceWithReducedMotion()
{
    qputenv("VELMARINTH_REDUCED_MOTION", ""); // any value, even empty
    TimelineBar bar;
    bar.resize(1036, 284);
    bar.setDuration(100);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    bar.setCollapsed(true, true);
    // 94 px is what remains of 284 once the 190 px of lanes are gone.
    QCOMPARE(bar.height(), 94);
    QCOMPARE(bar.visibleLaneHeight(), 0.0);
    QVERIFY(bar.isCollapsed());
    bar.setCollapsed(false, true);
    QCOMPARE(bar.height(), 284);
}

void TimelineModelTest::collapseAnimates()
{
    TimelineBar bar;
    bar.resize(1036, 284);
    bar.setDuration(100);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    // A gesture in progress ends.
    bar.setSpans(EditObjectKind::Zoom, {{10, 20}});
    // Starts a drag on the zoom chip, so the collapse has a live gesture to end; no release
    // follows in this test.
    press(&bar, {bar.timeToX(15), 105});
    QCOMPARE(bar.gestureMode(), 1);
    bar.setCollapsed(true, true);
    QCOMPARE(bar.gestureMode(), 0);
    QVERIFY(!bar.isCollapsed()); // collapses when the animation ends
    // The animation drives the maximum height, which still has its full value right after the
    // call. The tests below therefore poll it instead of reading it once.
    QCOMPARE(bar.maximumHeight(), 284);
    QTRY_COMPARE_WITH_TIMEOUT(bar.maximumHeight(), 94, 10000);
    QTRY_VERIFY(bar.isCollapsed());
    // Expanding: the lanes paint at once while the track grows.
    bar.setCollapsed(false, true);
    // The flag is not symmetric: it turns true only when a collapse has finished, but false as
    // soon as an expansion starts, so the lanes are there to paint while the bar grows.
    QVERIFY(!bar.isCollapsed());
    QTRY_COMPARE_WITH_TIMEOUT(bar.maximumHeight(), 284, 10000);
    // Expanding while a collapse runs is not lost: the bar ends expanded.
    bar.setCollapsed(true, true);
    bar.setCollapsed(false, true);
    QTRY_COMPARE_WITH_TIMEOUT(bar.maximumHeight(), 284, 10000);
    // The maximum height may already be 284 when polled, so this pause lets a leftover end of the
    // interrupted collapse show itself before the final state is checked.
    QTest::qWait(400);
    QVERIFY(!bar.isCollapsed());
    QCOMPARE(bar.maximumHeight(), 284);
    // Not shown: no animation.
    bar.hide();
    bar.setCollapsed(true, true);
    QCOMPARE(bar.maximumHeight(), 94);
}

// The test class is declared in a .cpp file, so its moc output has to be included after it;
// without the include below, the Q_OBJECT members would be undefined at link time.
VELMARINTH_TEST_MAIN(TimelineModelTest)
#include "tst_timeline_model.moc"
