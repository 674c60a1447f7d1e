// The annotation overlay: active spans, entrance, cache key and the
// rasterised image under zoom and background inset.

#include "recording/edit/AnnotationOverlay.h"
#include "tests/edit/CompositeFixtures.h"
#include "tests/support/TestMain.h"

#include <cmath>
#include <limits>

using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

// The position is a fraction of the source frame, not of the output image. The default red is what
// redPinAt looks for.
AnnotationMark pinAt(double x, double y, const QColor &color = QColor(255, 0, 0))
{
    AnnotationMark m;
    m.kind = AnnotationMark::Pin;
    m.points = {QPointF(x, y)};
    m.color = color;
    return m;
}

// Times are in milliseconds, while the functions under test take the playback time in seconds.
AnnotationSpan spanOf(qint64 startMs, qint64 endMs, const QList<AnnotationMark> &marks)
{
    AnnotationSpan s;
    s.startMs = startMs;
    s.endMs = endMs;
    s.marks = marks;
    return s;
}

// The pin's disc colour close to its centre (the digit sits in the middle).
bool redPinAt(const QImage &image, double x, double y)
{
    // Six pixels to the side is still inside the disc, whose radius is at least 9 px, but clear of
    // the digit.
    const QRgb p = image.pixel(int(std::lround(x + 6)), int(std::lround(y)));
    return qAlpha(p) == 255 && qRed(p) > 200 && qGreen(p) < 40;
}

// Checks a square of 2 * radius + 1 pixels per side for an alpha of exactly 0. Positions outside
// the image are skipped and count as clear, so the centre may lie on the border, as with x 0 in
// marksUnderZoom.
bool clearAround(const QImage &image, double x, double y, int radius)
{
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            const int px = int(std::lround(x)) + dx, py = int(std::lround(y)) + dy;
            if (image.rect().contains(px, py) && qAlpha(image.pixel(px, py)) != 0)
                return false;
        }
    return true;
}

} // namespace

// Most tests build a SmartProject, wrap it with composite, and render one moment at 400 by 200.
// Expected pixel positions come from mapping a mark's source fraction through the zoom and then
// the background inset. The key tests use the same kind of project, because the key has to change
// whenever the rendered spans would.
class TestAnnotationOverlay : public QObject {
    Q_OBJECT

private slots:
    void activeSpans_data();
    void activeSpans();
    void entranceProgress();
    void overlayKeys_data();
    void overlayKeys();
    void nothingToDraw();
    void marksWithoutZoom();
    void marksUnderZoom();
    void marksUnderInset();
    void marksUnderZoomAndInset();
    void extraMarksDrawOverEverything();
    void animatedEntrance();
};

// The time is rounded to whole milliseconds before it is compared: 0.9994 s becomes 999 and is too
// early, 0.9995 s becomes 1000 and is active. The start belongs to the span and the end does not.
void TestAnnotationOverlay::activeSpans_data()
{
    QTest::addColumn<double>("t");
    QTest::addColumn<QList<int>>("active");
    QTest::newRow("before") << 0.9994 << QList<int>{};
    QTest::newRow("rounds up to the start") << 0.9995 << QList<int>{0};
    QTest::newRow("start") << 1.0 << QList<int>{0};
    QTest::newRow("overlap in list order") << 2.0 << QList<int>{0, 2};
    QTest::newRow("just before the end") << 2.9994 << QList<int>{0, 2};
    QTest::newRow("rounds to the end") << 2.9995 << QList<int>{2};
    QTest::newRow("end excluded") << 3.0 << QList<int>{2};
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << QList<int>{};
}

void TestAnnotationOverlay::activeSpans()
{
    QFETCH(double, t);
    QFETCH(QList<int>, active);
    // The middle span covers every finite time in the table but has no marks, so index 1 never
    // appears in an expected list.
    const QList<AnnotationSpan> spans{spanOf(1000, 3000, {pinAt(0.5, 0.5)}), spanOf(0, 9000, {}),
                                      spanOf(1500, 4000, {pinAt(0.2, 0.2)})};
    QCOMPARE(activeAnnotationSpans(spans, t), active);
}

// Only the exact lower-case "animate" gives a gradual entrance; "Animate" behaves like "appear".
// The ramp lasts 0.45 s from the span's start, so 0.1 s in gives about 0.222. Before the start the
// progress is 0, and after the ramp it stays at 1.
void TestAnnotationOverlay::entranceProgress()
{
    const AnnotationSpan s = spanOf(1000, 3000, {pinAt(0.5, 0.5)});
    QCOMPARE(annotationEntranceProgress(s, 1.1, QStringLiteral("appear")), 1.0);
    QCOMPARE(annotationEntranceProgress(s, 1.1, QStringLiteral("Animate")), 1.0);
    COMPARE_NEAR(annotationEntranceProgress(s, 1.1, QStringLiteral("animate")), 0.1 / 0.45, 1e-12);
    QCOMPARE(annotationEntranceProgress(s, 0.5, QStringLiteral("animate")), 0.0);
    QCOMPARE(annotationEntranceProgress(s, 1.45, QStringLiteral("animate")), 1.0);
    QCOMPARE(annotationEntranceProgress(s, 2.0, QStringLiteral("animate")), 1.0);
}

// A key joins the active span indices, the entrance progress, the visible source rectangle and a
// background flag. Two moments with the same key can share one rasterised image.
void TestAnnotationOverlay::overlayKeys_data()
{
    QTest::addColumn<bool>("smart");
    QTest::addColumn<bool>("background");
    QTest::addColumn<QString>("entrance");
    QTest::addColumn<double>("t");
    QTest::addColumn<QString>("key");
    QTest::newRow("two spans, no zoom") << true << false << "appear" << 2.5 << "0,2,|p1.000|z0.0000,0.0000,1.0000,1.0000|b0";
    QTest::newRow("zoomed") << true << false << "appear" << 5.5 << "2,|p1.000|z0.2500,0.2500,0.5000,0.5000|b0";
    QTest::newRow("zoomed with background") << true << true << "appear" << 5.5
                                            << "2,|p1.000|z0.2500,0.2500,0.5000,0.5000|b1";
    // The background is switched on in this row, yet the flag is 0 and the rectangle is the full
    // frame, because both effects depend on smart capture.
    QTest::newRow("no smart capture: no zoom, no inset") << false << true << "appear" << 5.5
                                                         << "2,|p1.000|z0.0000,0.0000,1.0000,1.0000|b0";
    // Progress is cut down to steps of 1/30 so that nearby moments share a key: 0.1 / 0.45 * 30 =
    // 6.67, which drops to 6, giving 0.200.
    QTest::newRow("entering: 0.1 s is 6/30") << true << false << "animate" << 2.1
                                             << "0,2,|p0.200|z0.0000,0.0000,1.0000,1.0000|b0";
    // Span 0 has long finished entering, but span 2 is 0.31 s in: 0.31 / 0.45 * 30 = 20.67, cut to
    // 20, giving 0.667. The smallest progress goes into the key.
    QTest::newRow("entering: slowest span decides") << true << false << "animate" << 2.31
                                                    << "0,2,|p0.667|z0.0000,0.0000,1.0000,1.0000|b0";
    QTest::newRow("entered") << true << false << "animate" << 2.6 << "0,2,|p1.000|z0.0000,0.0000,1.0000,1.0000|b0";
    // With no active span the key is an empty string, not a key with an empty index list.
    QTest::newRow("nothing active") << true << false << "appear" << 9.5 << "";
}

void TestAnnotationOverlay::overlayKeys()
{
    QFETCH(bool, smart);
    QFETCH(bool, background);
    QFETCH(QString, entrance);
    QFETCH(double, t);
    QFETCH(QString, key);
    SmartProject p = smartProject(400, 200);
    p.smartCapture = smart;
    p.background.enabled = background;
    p.annotationEntrance = entrance;
    p.annotations = {spanOf(0, 3000, {pinAt(0.5, 0.5)}), spanOf(3000, 4000, {pinAt(0.5, 0.5)}),
                     spanOf(2000, 8000, {pinAt(0.2, 0.2)})};
    p.zoom.segments = {zoomSegment(5000, 7000)};
    const auto c = composite(p);
    // The list starts with a value no row expects, so the comparison below fails if the function
    // appends to it or leaves it alone when nothing is active.
    QList<int> active{99};
    QCOMPARE(annotationOverlayKey(*c, t, &active), key);
    QCOMPARE(active, activeAnnotationSpans(c->project().annotations, t));
    // The output list is optional, and leaving it out must not change the key.
    QCOMPARE(annotationOverlayKey(*c, t), key);
}

// A null image means there is nothing to lay over the frame. That is the result outside every span
// and for an empty or invalid size, so callers can skip the overlay without looking at pixels.
void TestAnnotationOverlay::nothingToDraw()
{
    SmartProject p = smartProject(400, 200);
    p.annotations = {spanOf(1000, 2000, {pinAt(0.5, 0.5)})};
    const auto c = composite(p);
    QVERIFY(renderAnnotationOverlay(*c, 5.0, QSize(400, 200)).isNull());
    QVERIFY(annotationOverlayKey(*c, 5.0).isEmpty());
    QVERIFY(renderAnnotationOverlay(*c, 1.5, QSize(0, 200)).isNull());
    QVERIFY(renderAnnotationOverlay(*c, 1.5, QSize()).isNull());
    const QImage image = renderAnnotationOverlay(*c, 1.5, QSize(400, 200));
    QCOMPARE(image.size(), QSize(400, 200));
    QCOMPARE(image.format(), QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(qAlpha(image.pixel(5, 5)), 0);
}

// With neither zoom nor inset a mark's fraction maps straight to the output: (0.25, 0.25) lands on
// (100, 50) and (0.75, 0.5) on (300, 100).
void TestAnnotationOverlay::marksWithoutZoom()
{
    SmartProject p = smartProject(400, 200);
    p.annotations = {spanOf(0, 5000, {pinAt(0.25, 0.25), pinAt(0.75, 0.5)})};
    const QImage image = renderAnnotationOverlay(*composite(p), 1.0, QSize(400, 200));
    QVERIFY(redPinAt(image, 100, 50));
    QVERIFY(redPinAt(image, 300, 100));
    QVERIFY(clearAround(image, 200, 150, 20));
}

void TestAnnotationOverlay::marksUnderZoom()
{
    // Zoom 2 on the middle: the visible source is {0.25, 0.25, 0.5, 0.5}.
    SmartProject p = smartProject(400, 200);
    p.zoom.segments = {zoomSegment(0, 5000)};
    // The third pin maps to (0.2 - 0.25) / 0.5 = -0.1 of the width, which is x -40, so it falls
    // outside the image.
    p.annotations = {spanOf(0, 5000, {pinAt(0.5, 0.5), pinAt(0.3, 0.3), pinAt(0.2, 0.5)})};
    const QImage image = renderAnnotationOverlay(*composite(p), 1.0, QSize(400, 200));
    QVERIFY(redPinAt(image, 200, 100));           // the centre stays at the centre
    QVERIFY(redPinAt(image, 40, 20));             // (0.3 - 0.25) / 0.5 of the output
    QVERIFY(clearAround(image, 100, 50, 20));     // where (0.25, 0.25) would sit unzoomed
    QVERIFY(clearAround(image, 0, 100, 5));       // (0.2, 0.5) lies left of the visible part
}

void TestAnnotationOverlay::marksUnderInset()
{
    // Padding 0.1: the picture fills {40, 20, 320, 160}; marks outside it are clipped.
    SmartProject p = smartProject(400, 200);
    p.background.enabled = true;
    p.background.padding = 0.1;
    // The two corner pins are centred on the picture's own corners, (40, 20) and (360, 180), so
    // clipping has to cut away the outer part of each.
    p.annotations = {spanOf(0, 5000, {pinAt(0.5, 0.5), pinAt(0.0, 0.0), pinAt(1.0, 1.0)})};
    const QImage image = renderAnnotationOverlay(*composite(p), 1.0, QSize(400, 200));
    QVERIFY(redPinAt(image, 200, 100));
    QVERIFY(qAlpha(image.pixel(45, 25)) == 255); // the part of the corner pin inside the picture
    // The scanned columns and rows lie about 2 px outside the picture, so a soft clip edge does
    // not fail the test.
    for (int y = 0; y < 200; ++y) {
        QCOMPARE(qAlpha(image.pixel(38, y)), 0); // nothing left of the picture
        QCOMPARE(qAlpha(image.pixel(361, y)), 0);
    }
    for (int x = 0; x < 400; ++x) {
        QCOMPARE(qAlpha(image.pixel(x, 18)), 0);
        QCOMPARE(qAlpha(image.pixel(x, 181)), 0);
    }
    QVERIFY(qAlpha(image.pixel(355, 175)) > 0);

    // Without smart capture the background is not applied to the marks.
    p.smartCapture = false;
    // The corner pin is now centred on pixel (0, 0), so (4, 4) is inside its disc. With the inset
    // this pixel would lie in the clipped border.
    const QImage plain = renderAnnotationOverlay(*composite(p), 1.0, QSize(400, 200));
    QVERIFY(qAlpha(plain.pixel(4, 4)) > 0);
}

// The zoom is applied inside the inset picture. At zoom 2 the 320 px wide picture shows half the
// source, so the full frame is 640 px wide and starts at 40 - 0.25 * 640 = -120.
void TestAnnotationOverlay::marksUnderZoomAndInset()
{
    // Inset {40, 20, 320, 160}; zoom 2 on the middle: the source frame spans {-120, -60, 640, 320}.
    SmartProject p = smartProject(400, 200);
    p.background.enabled = true;
    p.background.padding = 0.1;
    p.zoom.segments = {zoomSegment(0, 5000)};
    // The second pin lands at x -120 + 0.22 * 640 = 20.8. That is on the image, but left of the
    // picture's edge at 40, so it must be clipped away.
    p.annotations = {spanOf(0, 5000, {pinAt(0.5, 0.5), pinAt(0.22, 0.5), pinAt(0.3, 0.3)})};
    const QImage image = renderAnnotationOverlay(*composite(p), 1.0, QSize(400, 200));
    QVERIFY(redPinAt(image, 200, 100));
    QVERIFY(clearAround(image, 20.8, 100, 8)); // inside the image but outside the picture
    QVERIFY(redPinAt(image, 72, 36));          // -120 + 0.3 * 640, -60 + 0.3 * 320
}

// Extra marks ignore zoom, inset and clipping: x 0.05 is pixel 20 of the output, inside the border
// where a span's mark would be cut off.
void TestAnnotationOverlay::extraMarksDrawOverEverything()
{
    SmartProject p = smartProject(400, 200);
    p.background.enabled = true;
    p.background.padding = 0.1;
    p.zoom.segments = {zoomSegment(0, 5000)};
    const auto c = composite(p);
    // No span active: the extra marks alone, on the whole image, unclipped.
    const QImage image = renderAnnotationOverlay(*c, 1.0, QSize(400, 200), {pinAt(0.05, 0.5, QColor(0, 0, 255))});
    QVERIFY(!image.isNull());
    const QRgb px = image.pixel(26, 100);
    QVERIFY(qAlpha(px) == 255 && qBlue(px) > 200 && qRed(px) < 40);
    // The key stays empty although an image was drawn. It does not cover extra marks, so it cannot
    // tell whether they changed.
    QVERIFY(annotationOverlayKey(*c, 1.0).isEmpty());

    // Over a span's mark at the same place.
    p.annotations = {spanOf(0, 5000, {pinAt(0.5, 0.5)})};
    const QImage both = renderAnnotationOverlay(*composite(p), 1.0, QSize(400, 200), {pinAt(0.5, 0.5, QColor(0, 0, 255))});
    QVERIFY(qBlue(both.pixel(206, 100)) > 200);
}

// The span is already active at its first millisecond, so an image and a key exist, but progress 0
// leaves that image blank. Half a second later the 0.45 s entrance is over and the pin is
// complete.
void TestAnnotationOverlay::animatedEntrance()
{
    SmartProject p = smartProject(400, 200);
    p.annotationEntrance = QStringLiteral("animate");
    p.annotations = {spanOf(1000, 5000, {pinAt(0.5, 0.5)})};
    const auto c = composite(p);
    const QImage start = renderAnnotationOverlay(*c, 1.0, QSize(400, 200));
    QVERIFY(!start.isNull());
    QVERIFY(clearAround(start, 200, 100, 20)); // progress 0 draws nothing
    QVERIFY(redPinAt(renderAnnotationOverlay(*c, 1.5, QSize(400, 200)), 200, 100));
    QCOMPARE(annotationOverlayKey(*c, 1.0), QStringLiteral("0,|p0.000|z0.0000,0.0000,1.0000,1.0000|b0"));
}

VELMARINTH_TEST_MAIN(TestAnnotationOverlay)
#include "tst_annotation_overlay.moc"
