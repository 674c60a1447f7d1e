// Time queries of the smart composite: zoom, background, output mapping,
// cursor, clicks, blurs, captions and audio arguments.

#include "tests/edit/CompositeFixtures.h"
#include "tests/support/TestMain.h"

#include <QRandomGenerator>

#include <cmath>
#include <limits>

using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

// A spring cursor written straight from its definition: always from the
// first sample, linear search, no cache. The composite must agree with it
// to the last bit.
QPointF referenceSpring(const QList<CursorSample> &track, double t, double k, double c)
{
    // The two end cases also keep the search in range: past them, at lies strictly between the
    // first and last times, so the loop stops at an index from 1 to the last.
    auto interpolate = [&track](double at) {
        if (at <= track.first().t)
            return QPointF(track.first().x, track.first().y);
        if (at >= track.last().t)
            return QPointF(track.last().x, track.last().y);
        qsizetype i = 0;
        while (at > track.at(i).t)
            ++i;
        const CursorSample &a = track.at(i - 1);
        const CursorSample &b = track.at(i);
        // Samples closer than a microsecond count as one moment and the earlier position holds,
        // which avoids dividing by a gap near zero.
        const double f = (b.t - a.t) < 1e-6 ? 0.0 : (at - a.t) / (b.t - a.t);
        return QPointF(a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f);
    };
    // The spring starts at rest on the first sample. A t at or before that sample skips the loop
    // and returns this position.
    double time = track.first().t, x = track.first().x, y = track.first().y, vx = 0, vy = 0;
    while (t > time) {
        // Steps are 1 ms long except the last, which covers what is left. For t 2.4 ms after the
        // first sample the steps are 1, 1 and about 0.4 ms.
        const double dt = std::min(t - time, 0.001);
        // The target is taken at the start of the step, not at its end; sampling it elsewhere
        // would give a different curve.
        const QPointF target = interpolate(time);
        // The velocity is updated first and the new velocity then moves the position. From rest,
        // with k = 200 and a target 100 px away, one full step gives a velocity of 0.001 * 200 *
        // 100 = 20 px/s and a move of 0.02 px.
        const double nvx = vx + dt * (k * (target.x() - x) - c * vx);
        const double nvy = vy + dt * (k * (target.y() - y) - c * vy);
        const double nx = x + dt * nvx;
        const double ny = y + dt * nvy;
        // A partial step ends the query, so its state is not carried on: later times are reached
        // through full steps only.
        if (dt < 0.001)
            return QPointF(nx, ny);
        // The clock is summed step by step rather than computed as start + n * 0.001, because the
        // two round differently. springCacheHitStoresNothing builds its lattice time by the same
        // sums.
        time += 0.001;
        x = nx;
        y = ny;
        vx = nvx;
        vy = nvy;
    }
    return QPointF(x, y);
}

// A wandering pointer with clicks, samples every 1/30 s on average.
QList<CursorSample> wanderingTrack(double seconds, quint32 seed)
{
    // A fixed seed gives the same track on each run, so a failing time can be reproduced.
    QRandomGenerator rng(seed);
    QList<CursorSample> track;
    // The first sample is at 0.25 s, not 0, which leaves room for queries before the track begins.
    double t = 0.25, x = 900, y = 500;
    while (t < seconds) {
        // Each step moves at most 40 px across and 30 px down or up, and the clamp keeps the
        // pointer on a 1920 x 1080 frame.
        x = std::clamp(x + rng.bounded(80.0) - 40.0, 0.0, 1919.0);
        y = std::clamp(y + rng.bounded(60.0) - 30.0, 0.0, 1079.0);
        if (rng.bounded(20) == 0) { // sometimes a jump
            x = rng.bounded(1920.0);
            y = rng.bounded(1080.0);
        }
        track.append(CursorSample{t, x, y, rng.bounded(25) == 0});
        // Gaps run from 1 ms to just under 66 ms. The fixed millisecond keeps the times strictly
        // increasing, so no two samples share a time.
        t += 0.001 + rng.bounded(0.065);
    }
    return track;
}

} // namespace

// Slots build their own project and track and share no fields, so any of them can be run alone.
class TestSmartComposite : public QObject {
    Q_OBJECT

private slots:
    void zoomTable_data();
    void zoomTable();
    void withoutSmartCapture();
    void backgroundAndMapping();
    void backgroundPhase();
    void interpolateCursor_data();
    void interpolateCursor();
    void cursorPositionEdges();
    void springLagsAndSettles();
    void springCacheHitStoresNothing();
    void springCacheRecyclesOldestSlot();
    void springMatchesReferenceForEveryQueryOrder();
    void springOnLongTrackMatchesFreshComposite();
    void cursorVisibility_data();
    void cursorVisibility();
    void clickEffect_data();
    void clickEffect();
    void blurs();
    void wrapCaptionText_data();
    void wrapCaptionText();
    void captionSelection();
    void captionBanner_data();
    void captionBanner();
    void captionFades_data();
    void captionFades();
    void captionColors_data();
    void captionColors();
    void captionStyledAndPlaced();
    void captionShrinksLongLines();
    void exportAudioArgs();
    void nonFiniteNumbers();
    void unsortedTrackIsOrdered();
    void copiesStartWithEmptyCache();
};

void TestSmartComposite::zoomTable_data()
{
    QTest::addColumn<QList<ZoomSegment>>("segments");
    QTest::addColumn<bool>("autoZoom");
    QTest::addColumn<double>("t");
    QTest::addColumn<int>("index");
    QTest::addColumn<double>("level");
    QTest::addColumn<RectN>("rect");

    // A rect is the part of the source frame on view, in fractions of the frame; this one is the
    // whole frame, that is, no zoom.
    const RectN full{0, 0, 1, 1};
    const QList<ZoomSegment> one{zoomSegment(0, 1000)};
    // The view is 1 / level wide and high. At level 1.5 that is 0.667, and centred on 0.5 it
    // starts at 0.5 - 0.333 = 0.167.
    const double s15 = 1.0 / 1.5;
    const RectN at15{0.5 - s15 / 2, 0.5 - s15 / 2, s15, s15};
    QTest::newRow("start of segment") << one << true << 0.0 << 0 << 1.0 << full;
    // 0.175 s is half of the 350 ms ease, and the level is then half way from 1 to 2.
    QTest::newRow("half way into ease in") << one << true << 0.175 << 0 << 1.5 << at15;
    QTest::newRow("end of ease in") << one << true << 0.35 << 0 << 2.0 << RectN{0.25, 0.25, 0.5, 0.5};
    QTest::newRow("middle") << one << true << 0.5 << 0 << 2.0 << RectN{0.25, 0.25, 0.5, 0.5};
    QTest::newRow("start of ease out") << one << true << 0.65 << 0 << 2.0 << RectN{0.25, 0.25, 0.5, 0.5};
    QTest::newRow("half way out") << one << true << 0.825 << 0 << 1.5 << at15;
    // The end is inclusive: the segment is still the active one at 1000 ms, though its level is
    // already back at 1.
    QTest::newRow("end of segment") << one << true << 1.0 << 0 << 1.0 << full;
    QTest::newRow("after segment") << one << true << 1.0015 << -1 << 1.0 << full;
    // 499.9 ms must not be rounded up to 500, or the segment would start early.
    QTest::newRow("before any") << QList<ZoomSegment>{zoomSegment(500, 1000)} << true << 0.4999 << -1 << 1.0 << full;

    // 400 ms with 550 ms eases: each ease takes half, 200 ms.
    const QList<ZoomSegment> shortSeg{zoomSegment(0, 400, 2.0, 0.5, 0.5, 550, 550)};
    // 0.1 s is half of the shortened 200 ms ease, so the level is 1.5. With the full 550 ms the
    // segment would end before the top was reached.
    QTest::newRow("short: quarter") << shortSeg << true << 0.1 << 0 << 1.5 << at15;
    QTest::newRow("short: top") << shortSeg << true << 0.2 << 0 << 2.0 << RectN{0.25, 0.25, 0.5, 0.5};
    QTest::newRow("short: three quarters") << shortSeg << true << 0.3 << 0 << 1.5 << at15;

    // An ease of 0 ms means the full level from the first moment, and must not lead to a division
    // by zero.
    QTest::newRow("no ease in") << QList<ZoomSegment>{zoomSegment(0, 1000, 3.0, 0.5, 0.5, 0, 350)} << true << 0.0 << 0
                                << 3.0 << RectN{1.0 / 3, 1.0 / 3, 1.0 / 3, 1.0 / 3};
    // The segment is still reported as active, index 0, but a level of 0.5 is raised to 1: the
    // view cannot grow past the frame.
    QTest::newRow("level below one is none") << QList<ZoomSegment>{zoomSegment(0, 1000, 0.5)} << true << 0.5 << 0
                                             << 1.0 << full;

    // The viewport stays inside the frame; the centre is honoured as far as it can be.
    QTest::newRow("centre near right edge") << QList<ZoomSegment>{zoomSegment(0, 1000, 2.0, 0.95, 0.5)} << true << 0.5
                                            << 0 << 2.0 << RectN{0.5, 0.25, 0.5, 0.5};
    // At level 4 the view is 0.25 wide, and 0.01 - 0.125 is negative, so both edges stop at 0.
    QTest::newRow("centre near top-left") << QList<ZoomSegment>{zoomSegment(0, 1000, 4.0, 0.01, 0.02)} << true << 0.5
                                          << 0 << 4.0 << RectN{0.0, 0.0, 0.25, 0.25};
    QTest::newRow("centre off the frame") << QList<ZoomSegment>{zoomSegment(0, 1000, 2.0, 1.7, -0.3)} << true << 0.5
                                          << 0 << 2.0 << RectN{0.5, 0.0, 0.5, 0.5};

    // Overlaps: the later segment in the list wins.
    const QList<ZoomSegment> overlap{zoomSegment(0, 2000, 2.0, 0.3, 0.5), zoomSegment(1000, 3000, 3.0, 0.7, 0.5)};
    QTest::newRow("overlap: first alone") << overlap << true << 0.5 << 0 << 2.0 << RectN{0.05, 0.25, 0.5, 0.5};
    // Index and level come from the later segment alone; the levels of the two are not mixed.
    QTest::newRow("overlap: later wins") << overlap << true << 1.5 << 1 << 3.0
                                         << RectN{0.7 - 1.0 / 6, 0.5 - 1.0 / 6, 1.0 / 3, 1.0 / 3};
    // At 1.0 s the later segment has only begun its ease, so the level is 1 even though the first
    // is still at 2. Taking over means a jump, not a blend.
    QTest::newRow("overlap: later wins at its start") << overlap << true << 1.0 << 1 << 1.0 << full;
    const QList<ZoomSegment> reversed{zoomSegment(1000, 3000, 3.0, 0.7, 0.5), zoomSegment(0, 2000, 2.0, 0.3, 0.5)};
    // "Later" means the position in the list, not the start time: here the segment that starts at
    // 0 is last and wins.
    QTest::newRow("overlap: order decides") << reversed << true << 1.5 << 1 << 2.0 << RectN{0.05, 0.25, 0.5, 0.5};

    // With automatic zoom off only edited segments count.
    const QList<ZoomSegment> mixed{zoomSegment(0, 2000, 2.0, 0.5, 0.5, 350, 350, true),
                                   zoomSegment(500, 1500, 3.0), zoomSegment(3000, 4000, 2.0)};
    // At 1.0 s both the first and the second segment cover the time. The second would win by
    // order, but it is automatic and is passed over, so the search has to go on to the edited one.
    QTest::newRow("auto off: edited counts") << mixed << false << 1.0 << 0 << 2.0 << RectN{0.25, 0.25, 0.5, 0.5};
    QTest::newRow("auto off: automatic skipped") << mixed << false << 3.5 << -1 << 1.0 << full;
    QTest::newRow("auto on: automatic later wins") << mixed << true << 1.0 << 1 << 3.0
                                                   << RectN{1.0 / 3, 1.0 / 3, 1.0 / 3, 1.0 / 3};
}

void TestSmartComposite::zoomTable()
{
    QFETCH(QList<ZoomSegment>, segments);
    QFETCH(bool, autoZoom);
    QFETCH(double, t);
    QFETCH(int, index);
    QFETCH(double, level);
    QFETCH(RectN, rect);
    SmartProject p = smartProject();
    p.zoom.segments = segments;
    p.zoom.autoZoom = autoZoom;
    const auto c = composite(std::move(p));
    QCOMPARE(c->activeZoomSegmentAt(t), index);
    // The level goes through divisions by ease lengths, so it is compared within a tolerance,
    // while the index must match exactly.
    COMPARE_NEAR(c->zoomLevelAt(t), level, 1e-12);
    COMPARE_RECT(c->zoomRectAt(t), rect);
    QVERIFY(c->zoomLevelAt(t) >= 1.0);
}

void TestSmartComposite::withoutSmartCapture()
{
    SmartProject p = smartProject();
    // Zoom, blur and caption below all cover 2.0 s. The neutral answers can therefore come only
    // from this switch, not from an empty project.
    p.smartCapture = false;
    p.zoom.segments = {zoomSegment(0, 5000)};
    p.background.enabled = true;
    p.background.padding = 0.1;
    BlurItem blur;
    blur.endMs = 5000;
    p.blurs = {blur};
    CaptionItem caption;
    caption.tEnd = 5;
    caption.text = QStringLiteral("Hello");
    p.captions = {caption};
    const auto c = composite(std::move(p));
    QCOMPARE(c->activeZoomSegmentAt(2.0), -1);
    QCOMPARE(c->zoomLevelAt(2.0), 1.0);
    COMPARE_RECT(c->zoomRectAt(2.0), (RectN{0, 0, 1, 1}));
    QCOMPARE(c->sourceScaleAt(2.0), 1.0);
    // The output point comes back unchanged although a padding of 0.1 is set, so mapping and
    // content rectangle do not go together when smart capture is off.
    QCOMPARE(c->mapFromOutput(2.0, 0.3, 0.7), QPointF(0.3, 0.7));
    QVERIFY(c->blursAt(2.0).isEmpty());
    QVERIFY(!c->captionLayoutAt(2.0, 42).active);
    // The content rectangle does not depend on smart capture.
    COMPARE_RECT(c->backgroundContentRect(), (RectN{0.1, 0.1, 0.8, 0.8}));
}

void TestSmartComposite::backgroundAndMapping()
{
    SmartProject p = smartProject();
    p.zoom.segments = {zoomSegment(0, 2000)};
    const auto plain = composite(p);
    COMPARE_RECT(plain->backgroundContentRect(), (RectN{0, 0, 1, 1}));
    // The scale is the source width on view per unit of output width: at level 2 half the frame
    // fills the whole output.
    QCOMPARE(plain->sourceScaleAt(1.0), 0.5);
    QCOMPARE(plain->mapFromOutput(1.0, 0.0, 0.0), QPointF(0.25, 0.25));
    QCOMPARE(plain->mapFromOutput(1.0, 1.0, 1.0), QPointF(0.75, 0.75));
    // At 5.0 s the segment is over and there is no padding, so output and source coordinates are
    // the same.
    QCOMPARE(plain->mapFromOutput(5.0, 0.3, 0.6), QPointF(0.3, 0.6));

    p.background.enabled = true;
    p.background.padding = 0.1;
    const auto inset = composite(p);
    COMPARE_RECT(inset->backgroundContentRect(), (RectN{0.1, 0.1, 0.8, 0.8}));
    // With padding the half frame on view is drawn into 0.8 of the output, so one unit of output
    // width stands for 0.5 / 0.8 = 0.625 of the source.
    COMPARE_NEAR(inset->sourceScaleAt(1.0), 0.5 / 0.8, 1e-12);
    COMPARE_NEAR(inset->sourceScaleAt(5.0), 1.0 / 0.8, 1e-12);
    // Mapping goes in two steps: first into the content rectangle, then into the zoomed view. Here
    // (0.1 - 0.1) / 0.8 = 0, which is the view's left edge at 0.25.
    const QPointF corner = inset->mapFromOutput(1.0, 0.1, 0.1);
    COMPARE_NEAR(corner.x(), 0.25, 1e-12);
    COMPARE_NEAR(corner.y(), 0.25, 1e-12);
    // For x, (0.9 - 0.1) / 0.8 = 1 and 0.25 + 1 * 0.5 = 0.75. For y, 0.4 / 0.8 = 0.5 and the
    // result is the view's middle.
    const QPointF far = inset->mapFromOutput(1.0, 0.9, 0.5);
    COMPARE_NEAR(far.x(), 0.75, 1e-12);
    COMPARE_NEAR(far.y(), 0.5, 1e-12);
    // Points in the padding are not clamped: (0 - 0.1) / 0.8 = -0.125 and (1 - 0.1) / 0.8 = 1.125.
    // Callers can tell from values outside 0..1 that the point misses the content.
    const QPointF outside = inset->mapFromOutput(5.0, 0.0, 1.0);
    COMPARE_NEAR(outside.x(), -0.125, 1e-12);
    COMPARE_NEAR(outside.y(), 1.125, 1e-12);

    // Padding is clamped to 0..0.45.
    p.background.padding = 0.7;
    // The upper limit leaves a content rectangle of 1 - 2 * 0.45 = 0.1, so its size, a divisor in
    // the mapping, stays above zero.
    COMPARE_RECT(composite(p)->backgroundContentRect(), (RectN{0.45, 0.45, 0.1, 0.1}));
    p.background.padding = -0.2;
    COMPARE_RECT(composite(p)->backgroundContentRect(), (RectN{0, 0, 1, 1}));
}

void TestSmartComposite::backgroundPhase()
{
    SmartProject p = smartProject();
    QPointF p1, p2;
    // Unless the style is animated the two points are fixed corners, whatever the time.
    composite(p)->backgroundPhase(3.0, p1, p2);
    QCOMPARE(p1, QPointF(0, 0));
    QCOMPARE(p2, QPointF(1, 1));

    p.background.style = QStringLiteral("animated");
    const auto c = composite(p);
    c->backgroundPhase(0.0, p1, p2);
    // The two points sit opposite each other on a circle of radius 0.85 around (0.5, 0.5): 0.5 +
    // 0.85 = 1.35 and 0.5 - 0.85 = -0.35. One turn takes 16 s.
    COMPARE_NEAR(p1.x(), 1.35, 1e-12);
    COMPARE_NEAR(p1.y(), 0.5, 1e-12);
    COMPARE_NEAR(p2.x(), -0.35, 1e-12);
    COMPARE_NEAR(p2.y(), 0.5, 1e-12);
    c->backgroundPhase(4.0, p1, p2); // a quarter turn
    COMPARE_NEAR(p1.x(), 0.5, 1e-12);
    COMPARE_NEAR(p1.y(), 1.35, 1e-12);
    COMPARE_NEAR(p2.y(), -0.35, 1e-12);
    c->backgroundPhase(16.0, p1, p2); // one full turn
    COMPARE_NEAR(p1.x(), 1.35, 1e-12);

    // The style is compared with its case, so "Animated" gets the fixed corners.
    p.background.style = QStringLiteral("Animated");
    composite(p)->backgroundPhase(4.0, p1, p2);
    QCOMPARE(p1, QPointF(0, 0));
}

void TestSmartComposite::interpolateCursor_data()
{
    QTest::addColumn<double>("t");
    QTest::addColumn<QPointF>("expected");
    QTest::newRow("before first") << 0.5 << QPointF(100, 100);
    QTest::newRow("at first") << 1.0 << QPointF(100, 100);
    QTest::newRow("between") << 1.5 << QPointF(150, 200);
    QTest::newRow("at a sample") << 2.0 << QPointF(200, 300);
    // The samples at 2.0 and 2.0000001 s are closer than a microsecond, so the earlier one holds.
    // Plain interpolation would give about (350, 400) here.
    QTest::newRow("inside a sub-microsecond gap") << 2.00000005 << QPointF(200, 300);
    // Just past the gap the second of the close samples is the start: half way from (500, 500) to
    // (600, 600).
    QTest::newRow("after the gap") << 2.5000001 << QPointF(550, 550);
    QTest::newRow("at last") << 3.0 << QPointF(600, 600);
    QTest::newRow("after last") << 99.0 << QPointF(600, 600);
}

void TestSmartComposite::interpolateCursor()
{
    QFETCH(double, t);
    QFETCH(QPointF, expected);
    const QList<CursorSample> track{{1.0, 100, 100, false},
                                    {2.0, 200, 300, true},
                                    {2.0000001, 500, 500, false},
                                    {3.0, 600, 600, false}};
    const auto c = composite(smartProject(), track);
    const QPointF p = c->interpolateCursor(t);
    // The tolerance is wide because the close samples put the middle slightly off: the exact x in
    // the "after the gap" row is about 550.000005.
    COMPARE_NEAR(p.x(), expected.x(), 1e-4);
    COMPARE_NEAR(p.y(), expected.y(), 1e-4);
}

void TestSmartComposite::cursorPositionEdges()
{
    // With no samples the pointer is reported in the middle of the frame.
    QCOMPARE(composite(smartProject())->cursorPositionAt(1.0), QPointF(0.5, 0.5));
    const QList<CursorSample> track{{1.0, 192, 108, false}, {2.0, 960, 540, false}};
    // A width or height of 0 cannot divide the pixel position, so the middle is returned here too,
    // for both axes.
    QCOMPARE(composite(smartProject(0, 1080), track)->cursorPositionAt(1.5), QPointF(0.5, 0.5));
    QCOMPARE(composite(smartProject(1920, 0), track)->cursorPositionAt(1.5), QPointF(0.5, 0.5));

    const auto c = composite(smartProject(), track);
    // Positions are fractions of the video size: 192 / 1920 = 0.1 and 108 / 1080 = 0.1. Before the
    // first sample its position holds, and after the last that of the last.
    QCOMPARE(c->cursorPositionAt(0.0), QPointF(0.1, 0.1));
    QCOMPARE(c->cursorPositionAt(1.0), QPointF(0.1, 0.1));
    QCOMPARE(c->cursorPositionAt(2.0), QPointF(0.5, 0.5));
    QCOMPARE(c->cursorPositionAt(7.0), QPointF(0.5, 0.5));
    QCOMPARE(c->springCacheCount(), 0); // shortcuts outside the track take no state

    // Stiffness 0 or 4000 and beyond: the linear position, no smoothing.
    for (double k : {0.0, -5.0, 4000.0, 9000.0}) {
        SmartProject p = smartProject();
        p.cursor.stiffness = k;
        const auto linear = composite(p, track);
        const QPointF pos = linear->cursorPositionAt(1.25);
        // A quarter of the way between the samples: 192 + 0.25 * 768 = 384 px, which is 0.2 of the
        // width.
        COMPARE_NEAR(pos.x(), (192 + 0.25 * 768) / 1920.0, 1e-12);
        COMPARE_NEAR(pos.y(), (108 + 0.25 * 432) / 1080.0, 1e-12);
        // The linear path does not step the spring, so it has no state to store.
        QCOMPARE(linear->springCacheCount(), 0);
    }
}

void TestSmartComposite::springLagsAndSettles()
{
    // The pointer rests, jumps 1000 px at 1 s and rests again.
    const QList<CursorSample> track{{0.0, 0, 0, false}, {1.0, 0, 0, false}, {1.001, 1000, 500, false},
                                    {5.0, 1000, 500, false}};
    // The frame is 2000 x 1000, so the jump of 1000 px across and 500 px down ends at 0.5 on both
    // axes.
    const auto c = composite(smartProject(2000, 1000), track);
    QCOMPARE(c->cursorPositionAt(0.9), QPointF(0, 0));
    // 50 ms after the jump the cursor must have moved but be less than half way; a position
    // already at 0.5 would mean that no smoothing took place.
    const QPointF early = c->cursorPositionAt(1.05);
    QVERIFY2(early.x() > 0.0 && early.x() < 0.25, qPrintable(QString::number(early.x())));
    // About half a second after the jump the spring must be within 0.01 of its target, and by 3 s
    // the rest of the motion has died out.
    const QPointF settled = c->cursorPositionAt(1.55);
    QVERIFY2(std::abs(settled.x() - 0.5) < 0.01, qPrintable(QString::number(settled.x())));
    QVERIFY(std::abs(settled.y() - 0.5) < 0.01);
    const QPointF later = c->cursorPositionAt(3.0);
    COMPARE_NEAR(later.x(), 0.5, 1e-5);
}

void TestSmartComposite::springCacheHitStoresNothing()
{
    const QList<CursorSample> track = wanderingTrack(3.0, 7);
    const auto c = composite(smartProject(), track);
    // A time on the 1 ms lattice that starts at the first sample.
    double lattice = track.first().t;
    // Added one by one, as the spring's own clock is; 700 * 0.001 in one go could round to a
    // neighbouring value and call for a partial step.
    for (int i = 0; i < 700; ++i)
        lattice += 0.001;
    const QPointF first = c->cursorPositionAt(lattice);
    QCOMPARE(c->springCacheCount(), 1);
    // The state stored by the first call already stands at this time, so the repeat takes no step
    // and no new slot.
    const QPointF again = c->cursorPositionAt(lattice);
    QCOMPARE(c->springCacheCount(), 1);
    QCOMPARE(again, first);
    // Half a step later: a partial step from the stored state, not stored itself.
    const QPointF partial = c->cursorPositionAt(lattice + 0.0005);
    QCOMPARE(c->springCacheCount(), 1);
    // Shows that the half step was really taken and the stored position was not just returned
    // again.
    QVERIFY(partial != first);
}

void TestSmartComposite::springCacheRecyclesOldestSlot()
{
    const QList<CursorSample> track = wanderingTrack(4.0, 11);
    const auto c = composite(smartProject(), track);
    for (int i = 1; i <= 20; ++i) {
        c->cursorPositionAt(0.25 + i * 0.1);
        // Each query goes 0.1 s further and takes one more slot until all are in use. From then on
        // the count stands still because slots are reused, which bounds the memory of a long
        // playback.
        QCOMPARE(c->springCacheCount(), std::min(i, SmartComposite::kSpringCacheSlots));
    }
}

// Playback forward at 30 and 60 fps, backward seeks, repeats, random jumps
// and steps of less than a millisecond: every answer is the one a fresh
// composite (and the plain definition) gives for that time alone.
void TestSmartComposite::springMatchesReferenceForEveryQueryOrder()
{
    const QList<CursorSample> track = wanderingTrack(6.0, 1234);
    SmartProject project = smartProject();
    // This composite answers all the queries and so carries its cache from one to the next; the
    // ones built inside the loop start with none.
    const auto shared = composite(project, track);

    QRandomGenerator rng(99);
    QList<double> times;
    // Starts at 0.2 s, before the first sample at 0.25, so the first queries take the shortcut and
    // the following ones begin the spring.
    for (double t = 0.2; t < 2.0; t += 1.0 / 30)
        times << t;
    // Begins a second behind the end of the loop above, which makes the first query a backward
    // seek.
    for (double t = 1.0; t < 2.0; t += 1.0 / 60)
        times << t;
    times << 1.5 << 1.5 << 0.9 << 0.9 << 0.3;
    // The range runs past the end of the 6 s track, so some of these times may fall beyond the
    // last sample.
    for (int i = 0; i < 40; ++i)
        times << rng.bounded(6.5);
    // Several of these times fall within the same 1 ms step, so they share a full-step state and
    // differ only in the partial step.
    for (int i = 0; i < 20; ++i)
        times << 3.0 + i * 0.0003;
    // Goes back by 170 ms at a time, so a state stored by the previous query is ahead of the one
    // asked for and must not be used.
    for (int i = 0; i < 20; ++i)
        times << 5.0 - i * 0.17;

    const CursorSettings &cs = project.cursor;
    for (double t : times) {
        const QPointF got = shared->cursorPositionAt(t);
        const QPointF fresh = composite(project, track)->cursorPositionAt(t);
        QVERIFY2(got == fresh, qPrintable(QStringLiteral("t=%1").arg(t, 0, 'g', 17)));
        // The reference holds only inside the track. At or after the last sample the composite
        // returns that sample, while the spring could still be on its way there.
        if (t > track.first().t && t < track.last().t) {
            const QPointF ref = referenceSpring(track, t, cs.stiffness, cs.damping);
            // The reference works in pixels; the composite returns fractions of the 1920 x 1080
            // frame.
            QVERIFY2(got == QPointF(ref.x() / 1920.0, ref.y() / 1080.0),
                     qPrintable(QStringLiteral("reference differs at t=%1").arg(t, 0, 'g', 17)));
        }
    }
}

// Past many checkpoints and after the 16 slots have been recycled many times,
// answers still equal a fresh composite's.
void TestSmartComposite::springOnLongTrackMatchesFreshComposite()
{
    const QList<CursorSample> track = wanderingTrack(40.0, 77);
    SmartProject project = smartProject();
    const auto shared = composite(project, track);
    // About 108 queries in rising order, several times the number of slots, so the early states
    // have been replaced before the random ones start.
    for (double t = 0.3; t < 40.0; t += 0.37)
        shared->cursorPositionAt(t);
    QRandomGenerator rng(5);
    for (int i = 0; i < 25; ++i) {
        // These times jump in both directions, so many lie well before the states left in the
        // cache and have to be reached some other way.
        const double t = rng.bounded(40.0);
        QCOMPARE(shared->cursorPositionAt(t), composite(project, track)->cursorPositionAt(t));
    }
}

void TestSmartComposite::cursorVisibility_data()
{
    QTest::addColumn<QList<CursorSample>>("track");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("hideWhenIdle");
    QTest::addColumn<double>("t");
    QTest::addColumn<bool>("visible");

    // The two tracks differ only in the length of one move, 1.4 or 1.6 px, which puts the
    // threshold for movement between them.
    const QList<CursorSample> small{{0, 100, 100, false}, {1, 100, 100, false}, {2, 101.4, 100, false},
                                    {10, 101.4, 100, false}};
    const QList<CursorSample> enough{{0, 100, 100, false}, {1, 100, 100, false}, {2, 101.6, 100, false},
                                     {10, 101.6, 100, false}};
    QList<CursorSample> clicked = small;
    // Inserted at index 3 to keep the samples in time order, and at the resting position, so that
    // the click adds no movement of its own.
    clicked.insert(3, CursorSample{4.0, 101.4, 100, true});

    QTest::newRow("moved 1.4 px: idle") << small << true << true << 3.0 << false;
    QTest::newRow("moved 1.6 px: shown") << enough << true << true << 3.0 << true;
    // The move ended at 2 s, so by 5 s there has been no movement for 3 s and the cursor is hidden
    // again.
    QTest::newRow("at rest later") << enough << true << true << 5.0 << false;
    QTest::newRow("click at t") << clicked << true << true << 4.0 << true;
    // The limit is inclusive: a click at 4.0 s still shows the cursor at 6.5 s, but no longer at
    // 6.6.
    QTest::newRow("click 2.5 s ago") << clicked << true << true << 6.5 << true;
    QTest::newRow("click 2.6 s ago") << clicked << true << true << 6.6 << false;
    // A click counts only once it has happened; the cursor must not appear ahead of it.
    QTest::newRow("click still ahead") << clicked << true << true << 3.9 << false;
    QTest::newRow("hide off") << small << true << false << 3.0 << true;
    // Switching the cursor off wins over movement: this track is shown at the same time when the
    // cursor is on.
    QTest::newRow("cursor off") << enough << false << false << 3.0 << false;
    // With no samples there is nothing to judge idleness by, and the cursor counts as visible.
    QTest::newRow("empty track") << QList<CursorSample>{} << true << true << 3.0 << true;
}

void TestSmartComposite::cursorVisibility()
{
    QFETCH(QList<CursorSample>, track);
    QFETCH(bool, enabled);
    QFETCH(bool, hideWhenIdle);
    QFETCH(double, t);
    QFETCH(bool, visible);
    SmartProject p = smartProject();
    p.cursor.enabled = enabled;
    p.cursor.hideWhenIdle = hideWhenIdle;
    QCOMPARE(composite(p, track)->cursorVisibleAt(t), visible);
}

void TestSmartComposite::clickEffect_data()
{
    QTest::addColumn<QString>("clickFx");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("videoW");
    QTest::addColumn<double>("t");
    QTest::addColumn<bool>("active");
    QTest::addColumn<double>("progress");
    QTest::addColumn<double>("x");

    // An effect lasts 0.45 s, and progress is the share of that already gone: 0.2 / 0.45 = 0.444.
    // The click was at x = 480, and 480 / 1920 = 0.25.
    QTest::newRow("0.2 s after") << "ring" << true << 1920 << 1.2 << true << 0.2 / 0.45 << 0.25;
    QTest::newRow("at the click") << "ring" << true << 1920 << 1.0 << true << 0.0 << 0.25;
    // The clicks are at 1.0 and 1.2 s. At 1.7 s they are 0.7 and 0.5 s old, both over 0.45.
    QTest::newRow("0.5 s after both") << "ring" << true << 1920 << 1.7 << false << 0.0 << 0.0;
    QTest::newRow("before") << "ring" << true << 1920 << 0.99 << false << 0.0 << 0.0;
    // At 1.3 s both clicks are recent enough, 0.3 and 0.1 s old. The earlier one is reported, so a
    // running effect is not cut off by a new click.
    QTest::newRow("earliest of two") << "ring" << true << 1920 << 1.3 << true << 0.3 / 0.45 << 0.25;
    // At 1.6 s the first click is 0.6 s old and out, which leaves the second, at 1440 / 1920 =
    // 0.75.
    QTest::newRow("second alone") << "ring" << true << 1920 << 1.6 << true << 0.4 / 0.45 << 0.75;
    // Only "none" switches the effect off; names are otherwise not checked here.
    QTest::newRow("any other effect") << "glow" << true << 1920 << 1.2 << true << 0.2 / 0.45 << 0.25;
    QTest::newRow("none") << "none" << true << 1920 << 1.2 << false << 0.0 << 0.0;
    QTest::newRow("cursor off") << "ring" << false << 1920 << 1.2 << false << 0.0 << 0.0;
    // Without a width the position cannot be scaled and stays 0, but the effect itself is still
    // active.
    QTest::newRow("no video size") << "ring" << true << 0 << 1.2 << true << 0.2 / 0.45 << 0.0;
}

void TestSmartComposite::clickEffect()
{
    QFETCH(QString, clickFx);
    QFETCH(bool, enabled);
    QFETCH(int, videoW);
    QFETCH(double, t);
    QFETCH(bool, active);
    QFETCH(double, progress);
    QFETCH(double, x);
    SmartProject p = smartProject(videoW, 1080);
    p.cursor.clickFx = clickFx;
    p.cursor.enabled = enabled;
    const QList<CursorSample> track{{0.5, 100, 100, false}, {1.0, 480, 540, true}, {1.1, 600, 540, false},
                                    {1.2, 1440, 270, true}, {3.0, 10, 10, false}};
    const ClickEffect fx = composite(p, track)->clickEffectAt(t);
    QCOMPARE(fx.active, active);
    COMPARE_NEAR(fx.progress, progress, 1e-12);
    COMPARE_NEAR(fx.x, x, 1e-12);
}

void TestSmartComposite::blurs()
{
    SmartProject p = smartProject();
    auto blur = [](qint64 s, qint64 e, double x, double y, double w, double h) {
        BlurItem b;
        b.startMs = s;
        b.endMs = e;
        b.x = x;
        b.y = y;
        b.w = w;
        b.h = h;
        return b;
    };
    // The second blur starts at the right edge, so no width is left after cutting, and the fourth
    // is only 0.00005 wide. Both are dropped, which leaves two at 0 s; the fifth begins at 500 ms.
    p.blurs = {blur(0, 1000, 0.9, 0.1, 0.3, 0.2), blur(0, 1000, 1.0, 0.1, 0.3, 0.2),
               blur(0, 1000, -0.5, 0.95, 0.4, 0.4), blur(0, 1000, 0.2, 0.2, 0.00005, 0.5),
               blur(500, 2000, 0.1, 0.1, 0.2, 0.2)};
    p.blurs[4].strength = 0.9;
    p.blurs[4].shape = QStringLiteral("ellipse");
    const auto c = composite(p);

    const QList<BlurItem> at0 = c->blursAt(0.0);
    QCOMPARE(at0.size(), 2);
    COMPARE_NEAR(at0[0].x, 0.9, 1e-12);
    COMPARE_NEAR(at0[0].w, 0.1, 1e-12); // cut at the right edge
    QCOMPARE(at0[1].x, 0.0);            // negative x clamped, width kept
    COMPARE_NEAR(at0[1].w, 0.4, 1e-12);
    // y starts at 0.95, so of the height of 0.4 only 0.05 is left above the bottom edge.
    COMPARE_NEAR(at0[1].h, 0.05, 1e-12);

    const QList<BlurItem> at1 = c->blursAt(1.0); // both ends are inclusive
    QCOMPARE(at1.size(), 3);
    // Strength and shape pass through unchanged; only the rectangle is cut to the frame.
    QCOMPARE(at1[2].strength, 0.9);
    QCOMPARE(at1[2].shape, QStringLiteral("ellipse"));
    QCOMPARE(at1[2].startMs, 500);
    QCOMPARE(c->blursAt(1.0009).size(), 3); // truncated to 1000 ms
    // 1.0015 s falls in millisecond 1001, past the blurs that end at 1000, so only the one ending
    // at 2000 remains.
    QCOMPARE(c->blursAt(1.0015).size(), 1);
    QCOMPARE(c->blursAt(2.0).size(), 1);
    QCOMPARE(c->blursAt(2.0015).size(), 0);
}

void TestSmartComposite::wrapCaptionText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("n");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("empty") << "" << 20 << QStringList{};
    QTest::newRow("only spaces") << "  \t \n" << 20 << QStringList{};
    QTest::newRow("one line") << "hello world" << 20 << QStringList{"hello world"};
    // Line breaks and tabs count as spaces, runs shrink to one, and both ends are trimmed, so
    // breaks typed by the user are not kept.
    QTest::newRow("white space runs") << "  a\n\n b\t c  " << 20 << QStringList{"a b c"};
    // Four letters, a space and four letters make 9 characters, and a line may be as long as the
    // limit.
    QTest::newRow("exact fit") << "aaaa bbbb" << 9 << QStringList{"aaaa bbbb"};
    QTest::newRow("one over") << "aaaa bbbbb" << 9 << QStringList{"aaaa", "bbbbb"};
    // The limit of 2 is raised to 8: "aaaa bbbb" has 9 characters and breaks, while "bbbb cc" has
    // 7 and stays together.
    QTest::newRow("limit never below 8") << "aaaa bbbb cc" << 2 << QStringList{"aaaa", "bbbb cc"};
    // Words are not split. One longer than the limit gets a line of its own, so a line can exceed
    // the limit and callers must allow for that.
    QTest::newRow("long word alone") << "a supercalifragilistic b" << 8 << QStringList{"a", "supercalifragilistic", "b"};
    // At most three lines are kept. The ellipsis replaces the last character of the third, so that
    // line is still 7 characters long.
    QTest::newRow("five lines to three") << "aaaaaaa bbbbbbb ccccccc ddddddd eeeeeee" << 8
                                         << QStringList{"aaaaaaa", "bbbbbbb", QStringLiteral("cccccc\u2026")};
    // The fourth word is dropped here as well, but a third line of one character is left as it is,
    // without an ellipsis.
    QTest::newRow("short third line keeps its text") << "aaaaaaaa bbbbbbbb c dddddddd" << 8
                                                     << QStringList{"aaaaaaaa", "bbbbbbbb", "c"};
}

void TestSmartComposite::wrapCaptionText()
{
    QFETCH(QString, text);
    QFETCH(int, n);
    QFETCH(QStringList, lines);
    // Written with its namespace because the slot of the same name hides the free function inside
    // the class.
    QCOMPARE(velmarinth::recording::wrapCaptionText(text, n), lines);
}

void TestSmartComposite::captionSelection()
{
    SmartProject p = smartProject();
    CaptionItem a;
    a.tStart = 0;
    a.tEnd = 4;
    a.text = QStringLiteral("first");
    // Covers 1 to 4 s and comes after the first caption, so at 2.0 s it would win if blank text
    // were not passed over.
    CaptionItem blank = a;
    blank.tStart = 1;
    blank.text = QStringLiteral("    ");
    CaptionItem b = a;
    b.tStart = 3;
    b.tEnd = 6;
    b.text = QStringLiteral("second");
    p.captions = {a, blank, b};
    const auto c = composite(p);
    QCOMPARE(c->captionLayoutAt(2.0, 42).index, 0); // the blank one is skipped
    QCOMPARE(c->captionLayoutAt(2.0, 42).lines, QStringList{"first"});
    // The index counts captions as they stand in the project, the blank one included, so it can be
    // used to look the caption up there.
    QCOMPARE(c->captionLayoutAt(3.5, 42).index, 2); // later wins
    // The end of a caption is inclusive, as it is for zoom segments and blurs.
    QCOMPARE(c->captionLayoutAt(6.0, 42).index, 2);
    // With no caption the layout keeps its neutral values, a full width and an alpha of 1. Callers
    // have to look at active, not at the alpha.
    const CaptionLayout none = c->captionLayoutAt(6.5, 42);
    QVERIFY(!none.active);
    QCOMPARE(none.index, -1);
    QCOMPARE(none.w, 1.0);
    QCOMPARE(none.alpha, 1.0);
    QVERIFY(none.color.isEmpty());

    p.captionsEnabled = false;
    QVERIFY(!composite(p)->captionLayoutAt(2.0, 42).active);
}

void TestSmartComposite::captionBanner_data()
{
    QTest::addColumn<QString>("position");
    QTest::addColumn<double>("y");
    // One line of text at scale 1 takes 0.055 of the frame height, and 0.04 is added once for the
    // margins: 0.095 in all.
    const double h = 0.055 + 0.04;
    // The lower edge is what is fixed, at 0.94; the box starts at 0.94 - 0.095 = 0.845 and would
    // grow upwards with more lines.
    QTest::newRow("bottom") << "bottom" << 0.94 - h;
    QTest::newRow("anything else") << "left" << 0.94 - h;
    QTest::newRow("top") << "top" << 0.06;
    // The box is centred, not its top edge: (1 - 0.095) / 2 = 0.4525.
    QTest::newRow("center") << "center" << (1 - h) / 2;
    // Positions are compared with their case, and an unknown one falls back to the bottom.
    QTest::newRow("Top is not top") << "Top" << 0.94 - h;
}

void TestSmartComposite::captionBanner()
{
    QFETCH(QString, position);
    QFETCH(double, y);
    SmartProject p = smartProject();
    CaptionItem item;
    item.tStart = 0;
    item.tEnd = 2;
    item.text = QStringLiteral("Hello world");
    item.position = position;
    p.captions = {item};
    // 42 is the number of characters allowed on a line at scale 1 in the default font; the styled
    // captions below derive their own limit from it.
    const CaptionLayout l = composite(p)->captionLayoutAt(1.0, 42);
    QVERIFY(l.active);
    QCOMPARE(l.lines, QStringList{"Hello world"});
    QCOMPARE(l.index, 0);
    QCOMPARE(l.color, QStringLiteral("#FFFFFF"));
    QVERIFY(l.font.isEmpty());
    QCOMPARE(l.alpha, 1.0);
    COMPARE_NEAR(l.x, 0.07, 1e-12);
    COMPARE_NEAR(l.w, 0.86, 1e-12);
    COMPARE_NEAR(l.h, 0.095, 1e-12);
    COMPARE_NEAR(l.y, y, 1e-12);
    // "Hello world": one capital (1.3 em units) and ten other characters.
    const double em = 1.3 * 0.55 + 10 * 0.55;
    // The font size is 0.62 of the box height for one line. Times the em width it is a length in
    // frame heights; dividing by the aspect ratio turns it into a share of the frame width, and
    // 1.08 adds some room. Here em = 6.215 and the result is about 0.222.
    COMPARE_NEAR(l.textWidth, 0.095 * 0.62 * em / (16.0 / 9.0) * 1.08, 1e-12);
}

void TestSmartComposite::captionFades_data()
{
    QTest::addColumn<double>("tEnd");
    QTest::addColumn<double>("t");
    QTest::addColumn<double>("alpha");
    QTest::newRow("2 s: start") << 2.0 << 0.0 << 0.0;
    QTest::newRow("2 s: half into the fade") << 2.0 << 0.125 << 0.5;
    QTest::newRow("2 s: fade done") << 2.0 << 0.25 << 1.0;
    QTest::newRow("2 s: middle") << 2.0 << 1.0 << 1.0;
    // Near the end the time left counts: 0.1 s of the 0.25 s fade remain, so the alpha is 0.1 /
    // 0.25 = 0.4.
    QTest::newRow("2 s: fading out") << 2.0 << 1.9 << 0.4;
    QTest::newRow("2 s: end") << 2.0 << 2.0 << 0.0;
    // A short caption gets a shorter fade, 0.2 s instead of 0.25, so that 0.1 s of the 0.5 s
    // remain at full alpha between the two fades.
    QTest::newRow("0.5 s: fades over 0.2 s") << 0.5 << 0.1 << 0.5;
    // 0.05 s are left of a 0.2 s fade: 0.05 / 0.2 = 0.25.
    QTest::newRow("0.5 s: out") << 0.5 << 0.45 << 0.25;
}

void TestSmartComposite::captionFades()
{
    QFETCH(double, tEnd);
    QFETCH(double, t);
    QFETCH(double, alpha);
    SmartProject p = smartProject();
    CaptionItem item;
    item.tEnd = tEnd;
    item.text = QStringLiteral("fade");
    p.captions = {item};
    const CaptionLayout l = composite(p)->captionLayoutAt(t, 42);
    QVERIFY(l.active);
    COMPARE_NEAR(l.alpha, alpha, 1e-12);
}

void TestSmartComposite::captionColors_data()
{
    QTest::addColumn<QString>("color");
    QTest::addColumn<QString>("used");
    // An accepted colour is returned as it was typed, with the case of its digits unchanged.
    QTest::newRow("six digits") << "#A1b2C3" << "#A1b2C3";
    QTest::newRow("eight digits") << "#11223344" << "#11223344";
    // The short form of a colour is not expanded; like the other refused texts it becomes white.
    QTest::newRow("four characters") << "#abc" << "#FFFFFF";
    QTest::newRow("colour word") << "red" << "#FFFFFF";
    QTest::newRow("not hexadecimal") << "#12345G" << "#FFFFFF";
    // Seven characters, the right length for "#" and six digits, so this row fails on the hash
    // alone.
    QTest::newRow("no hash") << "1122334" << "#FFFFFF";
    QTest::newRow("empty") << "" << "#FFFFFF";
}

void TestSmartComposite::captionColors()
{
    QFETCH(QString, color);
    QFETCH(QString, used);
    SmartProject p = smartProject();
    CaptionItem item;
    item.tEnd = 2;
    item.text = QStringLiteral("colour");
    item.color = color;
    p.captions = {item};
    QCOMPARE(composite(p)->captionLayoutAt(1.0, 42).color, used);
}

void TestSmartComposite::captionStyledAndPlaced()
{
    SmartProject p = smartProject();
    CaptionItem item;
    item.tEnd = 2;
    item.text = QStringLiteral("Hi");
    item.font = QStringLiteral("mono");
    item.position = QStringLiteral("top");
    p.captions = {item};

    // A styled caption sizes its box to the text: 2 mono characters.
    const double h = 0.055 + 0.04;
    // Each mono character counts 0.6, so the text is only about 0.043 wide. That is far below both
    // box widths checked here, 0.86 and 0.12, so the lower limits decide.
    const double width = h * 0.62 * (2 * 0.6) / (16.0 / 9.0) * 1.08;
    CaptionLayout l = composite(p)->captionLayoutAt(1.0, 42);
    QCOMPARE(l.font, QStringLiteral("mono"));
    COMPARE_NEAR(l.textWidth, width, 1e-12);
    COMPARE_NEAR(l.w, 0.86, 1e-12); // not placed: at least 0.86 wide
    COMPARE_NEAR(l.x, 0.07, 1e-12);
    COMPARE_NEAR(l.y, 0.06, 1e-12);

    // Placed by hand near the left edge: narrow box pushed inside.
    p.captions[0].cx = 0.01;
    l = composite(p)->captionLayoutAt(1.0, 42);
    // A box placed by hand is at least 0.12 wide. Centred on 0.01 it would start at -0.05 and is
    // moved right to the margin of 0.02.
    COMPARE_NEAR(l.w, 0.12, 1e-12);
    COMPARE_NEAR(l.x, 0.02, 1e-12);
    COMPARE_NEAR(l.y, 0.06, 1e-12); // cy not placed: "top" centre h/2 + 0.06

    // Placed low: clamped to 0.97 - h/2.
    p.captions[0].cx = 0.5;
    p.captions[0].cy = 0.99;
    l = composite(p)->captionLayoutAt(1.0, 42);
    // With cx at 0.5 nothing has to be moved: 0.5 - 0.12 / 2 = 0.44. Only the vertical position is
    // clamped in this case.
    COMPARE_NEAR(l.x, 0.44, 1e-12);
    COMPARE_NEAR(l.y, 0.97 - h, 1e-12);

    // A negative cx with a placed cy lands at the left limit.
    p.captions[0].cx = -1;
    p.captions[0].cy = 0.5;
    l = composite(p)->captionLayoutAt(1.0, 42);
    COMPARE_NEAR(l.x, 0.02, 1e-12);
    // A cy in range is the centre of the box, so its top is half the height above it.
    COMPARE_NEAR(l.y, 0.5 - h / 2, 1e-12);

    // Unknown fonts are the default font; a scale other than 1 leaves the banner.
    p.captions[0] = item;
    p.captions[0].font = QStringLiteral("comic");
    p.captions[0].position = QStringLiteral("bottom");
    l = composite(p)->captionLayoutAt(1.0, 42);
    QVERIFY(l.font.isEmpty());
    COMPARE_NEAR(l.w, 0.86, 1e-12);
    p.captions[0].scale = 0.9;
    // Ten letters, a space and 49 letters: the only place to break is after the tenth letter.
    p.captions[0].text = QString(60, QLatin1Char('a')).replace(10, 1, QLatin1Char(' '));
    l = composite(p)->captionLayoutAt(1.0, 42);
    // Line limit floor(0.55 / 0.55 * 42 / 0.9) = 46: the 49-character word stands alone.
    QCOMPARE(l.lines.size(), 2);
}

// A large caption whose first wrap is too wide is wrapped again with a
// smaller line limit until it fits.
void TestSmartComposite::captionShrinksLongLines()
{
    SmartProject p = smartProject();
    CaptionItem item;
    item.tEnd = 2;
    item.text = QStringLiteral("AAAAAAAAAA BBBBBBBBBB");
    item.scale = 3.0; // clamped to 2: limit floor(42 / 2) = 21 fits the whole text on one line
    p.captions = {item};
    const CaptionLayout l = composite(p)->captionLayoutAt(1.0, 42);
    // One line of 21 characters is 1.06 wide, over 0.92 - 0.1; the limit
    // becomes floor(21 * 0.82 / 1.0627) = 16 and the words split.
    QCOMPARE(l.lines, (QStringList{"AAAAAAAAAA", "BBBBBBBBBB"}));
    // Scale 2 doubles both parts of the height, 0.055 to 0.11 for each line and 0.04 to 0.08 for
    // the margins; two lines give 0.3.
    const double h = 2 * 0.11 + 0.08;
    COMPARE_NEAR(l.h, h, 1e-12);
    // The height is divided by the number of lines before the font size is taken from it. Only the
    // longest line counts, ten capitals of 1.3 * 0.55, and its width is about 0.404.
    const double width = h * 0.62 / 2 * (10 * 1.3 * 0.55) / (16.0 / 9.0) * 1.08;
    COMPARE_NEAR(l.textWidth, width, 1e-12);
    // The wrapped text is narrower than 0.86, so the unplaced box keeps its least width.
    COMPARE_NEAR(l.w, 0.86, 1e-12);
    COMPARE_NEAR(l.y, 0.94 - h, 1e-12);

    // The line limit never drops below 8 characters.
    p.captions[0].text = QStringLiteral("WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW");
    const CaptionLayout wide = composite(p)->captionLayoutAt(1.0, 1);
    // A single word cannot be broken, so it stays too wide at any limit. Getting an answer at all
    // shows that the shrinking stops at the lower limit instead of going on.
    QCOMPARE(wide.lines.size(), 1);
}

void TestSmartComposite::exportAudioArgs()
{
    AudioTrackMix plain;
    AudioTrackMix denoised;
    denoised.denoise = true;
    // With nothing to filter the list is empty, which tells the caller that the audio needs no
    // processing.
    QVERIFY(velmarinth::recording::exportAudioArgs(plain, plain).isEmpty());
    // The picture is copied as it is. The sound has to be encoded again because a filter works on
    // decoded audio and cannot be combined with a stream copy.
    const QStringList expected{"-c:v", "copy", "-af", "afftdn=nf=-25", "-c:a", "aac", "-b:a", "192k"};
    QCOMPARE(velmarinth::recording::exportAudioArgs(plain, denoised), expected);
    // One track with denoising is enough, and it does not matter which of the two it is.
    QCOMPARE(velmarinth::recording::exportAudioArgs(denoised, plain), expected);
}

// Numbers that are not finite never reach geometry or integers.
void TestSmartComposite::nonFiniteNumbers()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    SmartProject p = smartProject();
    p.zoom.segments = {zoomSegment(0, 2000, inf, nan, 0.5)};
    p.background.enabled = true;
    p.background.padding = nan;
    CaptionItem item;
    item.tEnd = 2;
    item.text = QStringLiteral("scaled");
    item.scale = nan;
    p.captions = {item};
    BlurItem blur;
    blur.endMs = 2000;
    blur.x = nan;
    p.blurs = {blur};
    p.cursor.stiffness = nan;
    // Not finite, or weeks away from the take: not credible, dropped.
    const QList<CursorSample> track{{0.0, 0, 0, false}, {0.5, nan, 10, false}, {1.0, 100, 100, false},
                                    {inf, 5, 5, false}, {2.0, 200, 200, false}, {2.0e6, 7, 7, false}};
    // The samples at 0, 1 and 2 s survive. Dropped are the one with x not a number, the one at
    // infinity, and the one at 2.0e6 s, about 23 days into the take.
    const auto c = composite(p, track);

    QCOMPARE(c->cursor().size(), 3);
    // A value that is not finite is replaced when the composite is built, so project() already
    // shows the replacement: 2 for the level.
    QCOMPARE(c->project().zoom.segments[0].level, 2.0);
    // The view is centred on 0.5, so the centre that was not a number has been replaced by the
    // middle of the frame.
    COMPARE_RECT(c->zoomRectAt(1.0), (RectN{0.25, 0.25, 0.5, 0.5}));
    // Padding falls back to 0.05 rather than to 0, and 1 - 2 * 0.05 = 0.9 is left for the content.
    COMPARE_RECT(c->backgroundContentRect(), (RectN{0.05, 0.05, 0.9, 0.9}));
    const CaptionLayout l = c->captionLayoutAt(1.0, 42);
    QVERIFY(l.active);
    COMPARE_NEAR(l.w, 0.86, 1e-12); // scale back to 1: the banner
    QCOMPARE(c->blursAt(1.0).size(), 1);
    // Only the broken field is replaced; the blur itself is kept and still shown.
    QCOMPARE(c->blursAt(1.0)[0].x, 0.0);
    QVERIFY(std::isfinite(c->cursorPositionAt(0.7).x()));

    // A time that is not a number is outside everything.
    for (double t : {nan, inf, -inf}) {
        QCOMPARE(c->activeZoomSegmentAt(t), -1);
        QCOMPARE(c->zoomLevelAt(t), 1.0);
        QVERIFY(c->blursAt(t).isEmpty());
        QVERIFY(!c->captionLayoutAt(t, 42).active);
        QVERIFY(!c->clickEffectAt(t).active);
        const QPointF pos = c->cursorPositionAt(t);
        QVERIFY(std::isfinite(pos.x()) && std::isfinite(pos.y()));
    }
    // Comparisons with a NaN are false, so it has to be handled on purpose; it gives the first
    // sample, as a time before the track would.
    QCOMPARE(c->cursorPositionAt(nan), QPointF(0, 0));
    // Infinity gives the last sample that was kept, (200, 200), not the dropped one at infinity.
    QCOMPARE(c->cursorPositionAt(inf), QPointF(200.0 / 1920, 200.0 / 1080));
    // Finite, but far too large for a 64-bit count of milliseconds, so it has to be caught before
    // the conversion, whose result would be undefined.
    QCOMPARE(c->activeZoomSegmentAt(1e300), -1);
}

void TestSmartComposite::unsortedTrackIsOrdered()
{
    const QList<CursorSample> shuffled{{2.0, 200, 0, false}, {0.0, 0, 0, false}, {1.0, 100, 0, true},
                                       {1.0, 150, 0, false}, {3.0, 300, 0, false}};
    const auto c = composite(smartProject(), shuffled);
    QCOMPARE(c->cursor().size(), 5);
    QCOMPARE(c->cursor()[0].t, 0.0);
    QCOMPARE(c->cursor()[1].x, 100.0); // equal times keep their file order
    QCOMPARE(c->cursor()[2].x, 150.0);
    // Of the two samples at 1.0 s the later one is where the next stretch starts: half way from
    // 150 to 200 is 175. Starting from 100 would give 150.
    QCOMPARE(c->interpolateCursor(1.5).x(), 175.0);
    // The click flag moved along with its sample: the click at 1.0 s is 0.2 s old here.
    QVERIFY(c->clickEffectAt(1.2).active);
}

void TestSmartComposite::copiesStartWithEmptyCache()
{
    const QList<CursorSample> track = wanderingTrack(3.0, 3);
    SmartComposite original(smartProject(), QList<CursorSample>(track));
    const QPointF a = original.cursorPositionAt(1.0);
    QCOMPARE(original.springCacheCount(), 1);
    SmartComposite copy(original);
    // The cached states are not copied along, so the copy starts from the track and must still
    // reach the same position by itself.
    QCOMPARE(copy.springCacheCount(), 0);
    QCOMPARE(copy.cursorPositionAt(1.0), a);

    SmartProject other = smartProject();
    // A stiffness unlike the original's 200 makes it visible if the assignment left any of the old
    // settings in place.
    other.cursor.stiffness = 50;
    SmartComposite assigned(std::move(other), {});
    assigned.cursorPositionAt(1.0);
    assigned = original;
    QCOMPARE(assigned.springCacheCount(), 0);
    QCOMPARE(assigned.project().cursor.stiffness, 200.0);
    // Equal to the original's answer only if both the settings and the track were taken over,
    // since the assigned object had no samples before.
    QCOMPARE(assigned.cursorPositionAt(1.0), a);
}

VELMARINTH_TEST_MAIN_CORE(TestSmartComposite)
#include "tst_smart_composite.moc"
