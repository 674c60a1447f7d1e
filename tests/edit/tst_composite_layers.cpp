// The camera bubble and the iPhone layer of the composite: placement,
// camera segments, spans, fades and focus.

#include "tests/edit/CompositeFixtures.h"
#include "tests/support/TestMain.h"

// Lets a whole project be a column of test data, as iphoneRect_data needs. The macro has to stand
// outside any namespace and before the first use.
Q_DECLARE_METATYPE(velmarinth::recording::SmartProject)

using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

// On a 1920 by 1080 video the bubble is 288 pixels wide, and 288 / 1080 gives a height of about
// 0.2667.
const double kBubbleH = 1920.0 * 0.15 / 1080.0; // a 0.15-wide bubble, square in pixels

// Switched on and with a track, the two things a bubble needs to be placed; without either,
// cameraRect expects the full frame instead.
SmartProject cameraProject()
{
    SmartProject p = smartProject();
    p.camera.enabled = true;
    p.camera.track = QStringLiteral("webcam.mov");
    return p;
}

CameraSegmentFile seg(const QString &path, qint64 offsetMs, qint64 endMs)
{
    return CameraSegmentFile{path, offsetMs, endMs};
}

// Writes the list as one line, such as "a.mov@0-5000 b.mov@5000-0", so one comparison covers
// order, offsets and ends, and a failure shows the whole list. An end of 0 is an open segment.
QString segmentsText(const QList<CameraSegmentFile> &list)
{
    QStringList parts;
    for (const CameraSegmentFile &s : list)
        parts << QStringLiteral("%1@%2-%3").arg(s.path).arg(s.offsetMs).arg(s.endMs);
    return parts.join(QLatin1Char(' '));
}

// Has a file but neither samples nor a layout, so on its own this phone has no place and its
// rectangle is empty.
SmartProject iphoneProject()
{
    SmartProject p = smartProject();
    p.iphone.enabled = true;
    p.iphone.path = QStringLiteral("iphone.mp4");
    return p;
}

// The time is in milliseconds, the rectangle in fractions of the video.
TrackSample sample(qint64 tMs, double x, double y, double w, double h)
{
    return TrackSample{tMs, x, y, w, h};
}

} // namespace

class TestCompositeLayers : public QObject {
    Q_OBJECT

private slots:
    void cornerPositions_data();
    void cornerPositions();
    void normalizedSegments_data();
    void normalizedSegments();
    void segmentAtTime_data();
    void segmentAtTime();
    void webcamFileNames();
    void hiddenSpans_data();
    void hiddenSpans();
    void cameraWaitsForItsFootage();
    void cameraRect_data();
    void cameraRect();
    void cameraSpans_data();
    void cameraSpans();
    void cameraScalesWithZoom();
    void iphoneRect_data();
    void iphoneRect();
    void iphoneVisibility();
};

void TestCompositeLayers::cornerPositions_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QPointF>("position");
    // The margin of 0.03 is a fraction of either side: right is 0.82 and bottom about 0.7033.
    const double right = 1 - 0.15 - 0.03, bottom = 1 - kBubbleH - 0.03;
    const double centreX = (1 - 0.15) / 2, middleY = (1 - kBubbleH) / 2;
    QTest::newRow("br") << 0 << QPointF(right, bottom);
    QTest::newRow("bl") << 1 << QPointF(0.03, bottom);
    QTest::newRow("tr") << 2 << QPointF(right, 0.03);
    QTest::newRow("tl") << 3 << QPointF(0.03, 0.03);
    QTest::newRow("tc") << 4 << QPointF(centreX, 0.03);
    QTest::newRow("ml") << 5 << QPointF(0.03, middleY);
    QTest::newRow("mr") << 6 << QPointF(right, middleY);
    QTest::newRow("bc") << 7 << QPointF(centreX, bottom);
    QTest::newRow("cc") << 8 << QPointF(centreX, middleY);
    // Codes outside 0 to 8 fall back to the bottom right corner.
    QTest::newRow("out of range") << 9 << QPointF(right, bottom);
    QTest::newRow("negative") << -3 << QPointF(right, bottom);
}

void TestCompositeLayers::cornerPositions()
{
    QFETCH(int, code);
    QFETCH(QPointF, position);
    const QPointF p = layerCornerPosition(CameraLayout(code), 0.15, kBubbleH, 0.03);
    COMPARE_NEAR(p.x(), position.x(), 1e-12);
    COMPARE_NEAR(p.y(), position.y(), 1e-12);
    // cameraCornerRect takes no margin; it must use the same 0.03 and return the size unchanged.
    COMPARE_RECT(cameraCornerRect(CameraLayout(code), 0.15, kBubbleH), (RectN{position.x(), position.y(), 0.15, kBubbleH}));
}

void TestCompositeLayers::normalizedSegments_data()
{
    QTest::addColumn<QList<CameraSegmentFile>>("segments");
    QTest::addColumn<QString>("track");
    QTest::addColumn<qint64>("offsetMs");
    QTest::addColumn<QString>("expected");

    // An end of 0 is open, and the next segment's start at 5000 closes it.
    QTest::newRow("open segment ends at the next") << QList<CameraSegmentFile>{seg("a.mov", 0, 0), seg("b.mov", 5000, 0)}
                                                   << "" << qint64(0) << "a.mov@0-5000 b.mov@5000-0";
    QTest::newRow("gap kept") << QList<CameraSegmentFile>{seg("a.mov", 0, 3000), seg("b.mov", 5000, 0)} << ""
                              << qint64(0) << "a.mov@0-3000 b.mov@5000-0";
    // The list is given in reverse, so the end of 9000 can be cut to 5000 only after sorting.
    QTest::newRow("overrun cut") << QList<CameraSegmentFile>{seg("b.mov", 5000, 0), seg("a.mov", 0, 9000)} << ""
                                 << qint64(0) << "a.mov@0-5000 b.mov@5000-0";
    // The order of steps shows here: the offset -50 becomes 0, the end -3 becomes 0 and so open,
    // and then the next start closes it at 2000.
    QTest::newRow("empty path dropped, negatives zero")
        << QList<CameraSegmentFile>{seg("", 0, 0), seg("a.mov", -50, -3), seg("b.mov", 2000, 0)} << "" << qint64(0)
        << "a.mov@0-2000 b.mov@2000-0";
    // Sorting has to be stable. a.mov stays before b.mov and is closed by b.mov's start, which
    // leaves it with no length: 1000 to 1000.
    QTest::newRow("equal offsets keep their order")
        << QList<CameraSegmentFile>{seg("a.mov", 1000, 0), seg("b.mov", 1000, 0), seg("c.mov", 0, 0)} << ""
        << qint64(0) << "c.mov@0-1000 a.mov@1000-1000 b.mov@1000-0";
    QTest::newRow("last keeps its end") << QList<CameraSegmentFile>{seg("a.mov", 0, 0), seg("b.mov", 1000, 3000)}
                                        << "" << qint64(0) << "a.mov@0-1000 b.mov@1000-3000";
    QTest::newRow("segments win over the track") << QList<CameraSegmentFile>{seg("a.mov", 10, 0)} << "webcam.mov"
                                                 << qint64(400) << "a.mov@10-0";
    // The track stands in for a list without entries, not for one whose entries all drop out, so
    // nothing is left here.
    QTest::newRow("only empty paths") << QList<CameraSegmentFile>{seg("", 0, 0)} << "webcam.mov" << qint64(0) << "";
    // The track becomes one open segment that starts at the camera's offset.
    QTest::newRow("track alone") << QList<CameraSegmentFile>{} << "webcam.mov" << qint64(2000) << "webcam.mov@2000-0";
    QTest::newRow("track with negative offset") << QList<CameraSegmentFile>{} << "webcam.mov" << qint64(-5)
                                                << "webcam.mov@0-0";
    QTest::newRow("nothing") << QList<CameraSegmentFile>{} << "" << qint64(0) << "";
}

void TestCompositeLayers::normalizedSegments()
{
    QFETCH(QList<CameraSegmentFile>, segments);
    QFETCH(QString, track);
    QFETCH(qint64, offsetMs);
    QFETCH(QString, expected);
    SmartProject p = smartProject();
    p.camera.segments = segments;
    p.camera.track = track;
    p.camera.offsetMs = offsetMs;
    QCOMPARE(segmentsText(normalizedCameraSegments(p.camera)), expected);
    // Every composite works on the normalised list.
    QCOMPARE(segmentsText(composite(p)->project().camera.segments), expected);
    // Works on the project in place, so it has to come after the composite above, which must get
    // the raw list to show that it normalises by itself.
    normalizeCameraTracks(p);
    QCOMPARE(segmentsText(p.camera.segments), expected);
}

void TestCompositeLayers::segmentAtTime_data()
{
    QTest::addColumn<QList<CameraSegmentFile>>("segments");
    QTest::addColumn<double>("t");
    QTest::addColumn<int>("index");
    const QList<CameraSegmentFile> chained{seg("a.mov", 0, 0), seg("b.mov", 5000, 0)};
    QTest::newRow("first") << chained << 4.9 << 0;
    // Normalising closes a.mov at 5000. Its end is exclusive and b.mov's start inclusive, so
    // exactly one segment covers 5.0.
    QTest::newRow("boundary belongs to the next") << chained << 5.0 << 1;
    QTest::newRow("second, open") << chained << 6.0 << 1;
    QTest::newRow("long after") << chained << 9999.0 << 1;
    const QList<CameraSegmentFile> gap{seg("a.mov", 0, 3000), seg("b.mov", 5000, 0)};
    QTest::newRow("in the gap") << gap << 4.0 << -1;
    QTest::newRow("at the end of the first") << gap << 3.0 << -1;
    QTest::newRow("just before its end") << gap << 2.999 << 0;
    const QList<CameraSegmentFile> late{seg("a.mov", 2000, 0)};
    QTest::newRow("before any") << late << 1.9 << -1;
    QTest::newRow("at the start") << late << 2.0 << 0;
    QTest::newRow("none") << QList<CameraSegmentFile>{} << 1.0 << -1;
}

void TestCompositeLayers::segmentAtTime()
{
    QFETCH(QList<CameraSegmentFile>, segments);
    QFETCH(double, t);
    QFETCH(int, index);
    SmartProject p = cameraProject();
    // With the track left in, the row without segments would get one made from it and give 0
    // instead of -1.
    p.camera.track.clear();
    p.camera.segments = segments;
    QCOMPARE(composite(p)->cameraTrackIndexAt(t), index);
}

void TestCompositeLayers::webcamFileNames()
{
    // The number appears in the name from 2 on; 1, 0 and negative numbers share the plain name.
    QCOMPARE(cameraTrackFileName(-4), QStringLiteral("webcam.mov"));
    QCOMPARE(cameraTrackFileName(0), QStringLiteral("webcam.mov"));
    QCOMPARE(cameraTrackFileName(1), QStringLiteral("webcam.mov"));
    QCOMPARE(cameraTrackFileName(2), QStringLiteral("webcam_2.mov"));
    QCOMPARE(cameraTrackFileName(3), QStringLiteral("webcam_3.mov"));
}

void TestCompositeLayers::hiddenSpans_data()
{
    QTest::addColumn<QList<CameraSpan>>("spans");
    QTest::addColumn<double>("t");
    // Despite the names of the methods, 1 is fully visible and 0 is hidden.
    QTest::addColumn<double>("visible");
    // Both fades lie inside the span: out from 10.0 to 10.3, back in from 11.7 to 12.0. At 10.15,
    // 150 of 300 ms have passed, so half is left.
    const QList<CameraSpan> hidden{span(10000, 12000, "hidden", 300)};
    QTest::newRow("before") << hidden << 9.999 << 1.0;
    QTest::newRow("at start") << hidden << 10.0 << 1.0;
    QTest::newRow("half faded") << hidden << 10.15 << 0.5;
    QTest::newRow("faded out") << hidden << 10.3 << 0.0;
    QTest::newRow("inside") << hidden << 11.0 << 0.0;
    QTest::newRow("before fading in") << hidden << 11.7 << 0.0;
    QTest::newRow("half back") << hidden << 11.85 << 0.5;
    QTest::newRow("at end") << hidden << 12.0 << 1.0;
    QTest::newRow("after") << hidden << 12.5 << 1.0;
    // Two fades of 300 ms do not fit into 400 ms, so each is cut to half the span, 200 ms. The
    // layer reaches 0 at 0.2 and is half back at 0.3.
    const QList<CameraSpan> shortSpan{span(0, 400, "hidden", 300)};
    QTest::newRow("short: quarter") << shortSpan << 0.1 << 0.5;
    QTest::newRow("short: middle") << shortSpan << 0.2 << 0.0;
    QTest::newRow("short: three quarters") << shortSpan << 0.3 << 0.5;
    // Without an ease the layer is gone from the first moment of the span.
    QTest::newRow("no ease") << QList<CameraSpan>{span(0, 400, "hidden", 0)} << 0.0 << 0.0;
    // A negative ease acts like 0. The time is the span's very end, which still belongs to it.
    QTest::newRow("negative ease") << QList<CameraSpan>{span(0, 400, "hidden", -50)} << 0.4 << 0.0;
    QTest::newRow("focus does not hide") << QList<CameraSpan>{span(0, 4000, "focus")} << 2.0 << 1.0;
    // The mode is matched with its exact case.
    QTest::newRow("Hidden is not hidden") << QList<CameraSpan>{span(0, 4000, "Hidden")} << 2.0 << 1.0;
    // The focus span is passed over. At 1.5 the second span is 500 ms into an ease of 1000, which
    // gives 0.5; the third would give 0 but is not asked.
    QTest::newRow("first hidden span decides")
        << QList<CameraSpan>{span(0, 4000, "focus"), span(1000, 3000, "hidden", 1000), span(0, 4000, "hidden", 0)}
        << 1.5 << 0.5;
}

void TestCompositeLayers::hiddenSpans()
{
    QFETCH(QList<CameraSpan>, spans);
    QFETCH(double, t);
    QFETCH(double, visible);
    SmartProject p = cameraProject();
    p.camera.spans = spans;
    // Both layers get the same spans, since the fade rule must be the same for the two.
    p.iphone.spans = spans;
    const auto c = composite(p);
    COMPARE_NEAR(c->cameraHiddenAt(t), visible, 1e-9);
    COMPARE_NEAR(c->iphoneHiddenAt(t), visible, 1e-9);
}

void TestCompositeLayers::cameraWaitsForItsFootage()
{
    SmartProject p = cameraProject();
    p.camera.offsetMs = 2000;
    const auto c = composite(p);
    QCOMPARE(c->cameraHiddenAt(1.9), 0.0);
    // The camera is fully there from its first frame: footage that begins does not fade in.
    QCOMPARE(c->cameraHiddenAt(2.0), 1.0);
    // Waiting for footage gives an empty rectangle, unlike a camera that is off, for which
    // cameraRect expects the full frame.
    COMPARE_RECT(c->cameraStateAt(1.9), (RectN{0, 0, 0, 0}));

    SmartProject gap = cameraProject();
    gap.camera.track.clear();
    // Nothing covers 3 to 5 s, so at 4.0 the camera has to vanish just as it does before its
    // offset.
    gap.camera.segments = {seg("a.mov", 0, 3000), seg("b.mov", 5000, 0)};
    const auto g = composite(gap);
    QCOMPARE(g->cameraHiddenAt(4.0), 0.0);
    COMPARE_RECT(g->cameraStateAt(4.0), (RectN{0, 0, 0, 0}));
    QCOMPARE(g->cameraHiddenAt(6.0), 1.0);

    // Without segments or a track only the offset matters for the fade.
    SmartProject none = smartProject();
    none.camera.offsetMs = 1000;
    QCOMPARE(composite(none)->cameraHiddenAt(0.5), 0.0);
    QCOMPARE(composite(none)->cameraHiddenAt(1.5), 1.0);
}

void TestCompositeLayers::cameraRect_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("track");
    QTest::addColumn<int>("videoW");
    QTest::addColumn<double>("size");
    // cx and cy are the centre of the bubble as fractions of the video; -1 means not placed, and
    // then the layout decides.
    QTest::addColumn<double>("cx");
    QTest::addColumn<double>("cy");
    QTest::addColumn<int>("layout");
    QTest::addColumn<RectN>("rect");
    QTest::newRow("resting bottom right") << true << "webcam.mov" << 1920 << 0.15 << -1.0 << -1.0 << 0
                                          << RectN{0.82, 1 - kBubbleH - 0.03, 0.15, kBubbleH};
    QTest::newRow("top left") << true << "webcam.mov" << 1920 << 0.15 << -1.0 << -1.0 << 3
                              << RectN{0.03, 0.03, 0.15, kBubbleH};
    // The left edge is 0.5 - 0.15 / 2 = 0.425. Once placed, the layout is ignored.
    QTest::newRow("placed") << true << "webcam.mov" << 1920 << 0.15 << 0.5 << 0.5 << 0
                            << RectN{0.425, 0.5 - kBubbleH / 2, 0.15, kBubbleH};
    // The centre would put the left edge at 0.915, which is held at 1 - 0.15 = 0.85. The top would
    // be negative and is held at 0.
    QTest::newRow("placed past the edge") << true << "webcam.mov" << 1920 << 0.15 << 0.99 << 0.01 << 0
                                          << RectN{0.85, 0.0, 0.15, kBubbleH};
    QTest::newRow("one coordinate placed is not placed") << true << "webcam.mov" << 1920 << 0.15 << 0.5 << -1.0 << 3
                                                         << RectN{0.03, 0.03, 0.15, kBubbleH};
    // The width is held at 0.6. A square would then need a height of 1.067, which is held at 0.9,
    // so the largest bubble is no longer square.
    QTest::newRow("size ceiling") << true << "webcam.mov" << 1920 << 0.9 << -1.0 << -1.0 << 3
                                  << RectN{0.03, 0.03, 0.6, 0.9};
    // The width is raised to 0.05, which is 96 pixels and so about 0.0889 of the height.
    QTest::newRow("size floor") << true << "webcam.mov" << 1920 << 0.01 << -1.0 << -1.0 << 3
                                << RectN{0.03, 0.03, 0.05, 1920 * 0.05 / 1080.0};
    // Off, without footage or without a video size, the answer is the full frame and not an empty
    // one.
    QTest::newRow("off") << false << "webcam.mov" << 1920 << 0.15 << -1.0 << -1.0 << 0 << RectN{0, 0, 1, 1};
    QTest::newRow("no footage") << true << "" << 1920 << 0.15 << -1.0 << -1.0 << 0 << RectN{0, 0, 1, 1};
    QTest::newRow("no video size") << true << "webcam.mov" << 0 << 0.15 << -1.0 << -1.0 << 0 << RectN{0, 0, 1, 1};
}

void TestCompositeLayers::cameraRect()
{
    QFETCH(bool, enabled);
    QFETCH(QString, track);
    QFETCH(int, videoW);
    QFETCH(double, size);
    QFETCH(double, cx);
    QFETCH(double, cy);
    QFETCH(int, layout);
    QFETCH(RectN, rect);
    SmartProject p = cameraProject();
    p.geometry.videoW = videoW;
    p.camera.enabled = enabled;
    p.camera.track = track;
    p.camera.size = size;
    p.camera.cx = cx;
    p.camera.cy = cy;
    p.camera.layout = CameraLayout(layout);
    COMPARE_RECT(composite(p)->cameraStateAt(3.0), rect);
}

void TestCompositeLayers::cameraSpans_data()
{
    QTest::addColumn<QList<CameraSpan>>("spans");
    QTest::addColumn<double>("t");
    QTest::addColumn<RectN>("rect");
    const RectN rest{0.82, 1 - kBubbleH - 0.03, 0.15, kBubbleH};
    // Focus is 0.72 of the height and square in pixels: 0.72 * 1080 / 1920 = 0.405 wide. Centring
    // it gives 0.2975 and 0.14.
    const RectN focus{0.2975, 0.14, 0.405, 0.72};
    // Position and size move together; in the middle of an ease each value is the mean of both
    // ends.
    const RectN half{(rest.x + focus.x) / 2, (rest.y + focus.y) / 2, (rest.w + focus.w) / 2, (rest.h + focus.h) / 2};
    const QList<CameraSpan> focusSpan{span(1000, 5000, "focus", 300)};
    QTest::newRow("focus: before") << focusSpan << 0.5 << rest;
    QTest::newRow("focus: at its start") << focusSpan << 1.0 << rest;
    QTest::newRow("focus: half way in") << focusSpan << 1.15 << half;
    QTest::newRow("focus: full") << focusSpan << 3.0 << focus;
    // 150 ms before the end of the span, half of the 300 ms ease back is done.
    QTest::newRow("focus: half way out") << focusSpan << 4.85 << half;
    QTest::newRow("focus: no ease") << QList<CameraSpan>{span(1000, 5000, "focus", 0)} << 1.0 << focus;
    QTest::newRow("layout span") << QList<CameraSpan>{span(1000, 5000, "layout", 300, "tl")} << 3.0
                                 << RectN{0.03, 0.03, 0.15, kBubbleH};
    // A layout text that is not known leaves the bubble at the bottom right.
    QTest::newRow("layout span, unknown text") << QList<CameraSpan>{span(1000, 5000, "layout", 300, "middle")} << 3.0
                                               << rest;
    // Hiding is left to cameraHiddenAt; the rectangle does not change, so a fading bubble stays
    // where it is.
    QTest::newRow("hidden span keeps the place") << QList<CameraSpan>{span(1000, 5000, "hidden")} << 3.0 << rest;
    QTest::newRow("unknown mode") << QList<CameraSpan>{span(1000, 5000, "zoom")} << 3.0 << rest;
    // Both spans cover 3.0. The hidden one comes first and so keeps the focus span from moving the
    // bubble, whereas cameraHiddenAt looks past spans of other modes.
    QTest::newRow("first span in the list decides")
        << QList<CameraSpan>{span(0, 10000, "hidden"), span(1000, 5000, "focus")} << 3.0 << rest;
}

void TestCompositeLayers::cameraSpans()
{
    QFETCH(QList<CameraSpan>, spans);
    QFETCH(double, t);
    QFETCH(RectN, rect);
    SmartProject p = cameraProject();
    p.camera.spans = spans;
    COMPARE_RECT(composite(p)->cameraStateAt(t), rect);
}

void TestCompositeLayers::cameraScalesWithZoom()
{
    SmartProject p = cameraProject();
    p.camera.scaleWhenZoom = true;
    // In this corner x and y are just the margin whatever the size, so the expected rectangles
    // differ in width and height alone.
    p.camera.layout = CameraLayout::TopLeft;
    p.zoom.segments = {zoomSegment(0, 10000, 4.0), zoomSegment(20000, 30000, 1.5)};
    const auto c = composite(p);
    // Level 4 would shrink to 0.25; the floor is 0.45.
    COMPARE_RECT(c->cameraStateAt(5.0), (RectN{0.03, 0.03, 0.15 * 0.45, kBubbleH * 0.45}));
    // The bubble shrinks by the zoom level: 0.15 / 1.5 = 0.1 wide. The margin is not scaled.
    COMPARE_RECT(c->cameraStateAt(25.0), (RectN{0.03, 0.03, 0.15 / 1.5, kBubbleH / 1.5}));
    // Between the two zooms the bubble has its full size again.
    COMPARE_RECT(c->cameraStateAt(15.0), (RectN{0.03, 0.03, 0.15, kBubbleH}));

    p.camera.scaleWhenZoom = false;
    COMPARE_RECT(composite(p)->cameraStateAt(5.0), (RectN{0.03, 0.03, 0.15, kBubbleH}));
}

void TestCompositeLayers::iphoneRect_data()
{
    QTest::addColumn<SmartProject>("project");
    QTest::addColumn<double>("t");
    QTest::addColumn<RectN>("rect");

    const RectN zero{0, 0, 0, 0};
    // The phone moves from y 0.1 to 0.2 within the first second and keeps its size.
    const QList<TrackSample> track{sample(0, 0.6, 0.1, 0.2, 0.5), sample(1000, 0.6, 0.2, 0.2, 0.5)};
    // The tracked shape in pixels, 384 by 540, which is about 0.711.
    const double aspect = (0.2 * 1920) / (0.5 * 1080);
    // Without a track there is no shape to measure, so a width of 0.24 and an aspect of 0.4615
    // apply: 460.8 pixels wide and about 998 high, or 0.9245 of the height.
    const double defaultH = 0.24 * 1920 / 0.4615 / 1080;

    SmartProject p = iphoneProject();
    p.iphone.enabled = false;
    p.iphone.track = track;
    // The row stores a copy of p, so the project can be changed for the next rows without touching
    // this one.
    QTest::newRow("off") << p << 0.5 << zero;
    p = iphoneProject();
    p.iphone.path.clear();
    p.iphone.track = track;
    QTest::newRow("no file") << p << 0.5 << zero;
    p = iphoneProject();
    p.iphone.track = track;
    p.geometry.videoH = 0;
    QTest::newRow("no video size") << p << 0.5 << zero;
    p = iphoneProject();
    p.iphone.track = track;
    p.iphone.offsetMs = 2000;
    QTest::newRow("before its offset") << p << 1.9 << zero;

    p = iphoneProject();
    // With no samples and no layout there is nothing to place the phone by.
    QTest::newRow("no track, nothing chosen") << p << 3.0 << zero;
    p.iphone.layout = QStringLiteral("tl");
    QTest::newRow("no track, layout") << p << 3.0 << RectN{0.03, 0.03, 0.24, defaultH};

    p = iphoneProject();
    p.iphone.track = track;
    QTest::newRow("follows the track") << p << 0.5 << RectN{0.6, 0.15, 0.2, 0.5};
    QTest::newRow("before the first sample") << p << 0.0 << RectN{0.6, 0.1, 0.2, 0.5};
    // The last sample is at 1.0 s and is held for 1.5 s, with 2.5 still included; one millisecond
    // later the phone is gone.
    QTest::newRow("last sample held") << p << 2.5 << RectN{0.6, 0.2, 0.2, 0.5};
    QTest::newRow("gone 1.5 s after the last sample") << p << 2.501 << zero;

    p.iphone.size = 0.3;
    p.iphone.layout = QStringLiteral("br");
    // 576 pixels wide at an aspect of 0.711 is 810 high, so h3 is 0.75.
    const double h3 = 0.3 * 1920 / aspect / 1080;
    QTest::newRow("size and layout keep the tracked aspect") << p << 0.5 << RectN{0.67, 1 - h3 - 0.03, 0.3, h3};
    p.iphone.cx = 0.95;
    p.iphone.cy = 0.5;
    // The phone reaches from 0.8 to 1.1, past the right edge. The camera bubble would be pushed
    // back inside.
    QTest::newRow("placed, not clamped") << p << 0.5 << RectN{0.8, 0.5 - h3 / 2, 0.3, h3};
    p.iphone.size = 2.0;
    // The width is held at 0.9. The aspect would ask for a height of 2.25, held at 0.98, and the
    // rectangle is centred with these limited sizes.
    QTest::newRow("size ceiling, height ceiling") << p << 0.5 << RectN{0.95 - 0.45, 0.5 - 0.49, 0.9, 0.98};

    p = iphoneProject();
    p.iphone.size = 0.3;
    // A size is no place: without samples the phone stays absent, and with them the tracked
    // rectangle is used unscaled.
    QTest::newRow("size alone follows the tracked rectangle") << p << 3.0 << zero;
    p.iphone.track = track;
    QTest::newRow("size alone, tracked") << p << 0.5 << RectN{0.6, 0.15, 0.2, 0.5};

    p = iphoneProject();
    // An empty sample marks a phone that is not seen. Blending with it would shrink the phone
    // towards the corner, so the nearer sample is taken whole: the first at 0.4, the empty one at
    // 0.6.
    p.iphone.track = {sample(0, 0.6, 0.1, 0.2, 0.5), sample(1000, 0, 0, 0, 0)};
    QTest::newRow("empty neighbour: nearer earlier") << p << 0.4 << RectN{0.6, 0.1, 0.2, 0.5};
    QTest::newRow("empty neighbour: nearer later") << p << 0.6 << zero;

    p = iphoneProject();
    p.iphone.track = track;
    p.iphone.spans = {span(0, 10000, "focus", 300)};
    // Focus keeps the tracked aspect and is not square: 777.6 pixels high, about 553 wide, so tw
    // is 0.288.
    const double tw = 1080 * 0.72 * aspect / 1920;
    const RectN focus{(1 - tw) / 2, 0.14, tw, 0.72};
    // The last sample ran out at 2.5 s, and a focus span does not bring the phone back.
    QTest::newRow("focus after the phone left") << p << 5.0 << RectN{0, 0, 0, 0};
    // A later sample at the same place makes the phone present at 5.0, since samples 8 s apart are
    // still joined.
    p.iphone.track.append(sample(9000, 0.6, 0.2, 0.2, 0.5));
    QTest::newRow("focus, tracked") << p << 5.0 << focus;
    // The ease starts from where the phone is at that moment: at 0.15 s the track has reached y =
    // 0.115.
    const RectN start{0.6, 0.1 + 0.1 * 0.15, 0.2, 0.5};
    QTest::newRow("focus, half way in")
        << p << 0.15 << RectN{(start.x + focus.x) / 2, (start.y + focus.y) / 2, (start.w + focus.w) / 2, (start.h + focus.h) / 2};
    p.iphone.spans = {span(0, 10000, "hidden", 300)};
    QTest::newRow("hidden span leaves the place") << p << 5.0 << RectN{0.6, 0.2, 0.2, 0.5};

    // Samples out of time order are read as they stand.
    p = iphoneProject();
    // At 0.5 the time lies before the first listed sample, so that one is used. At 1.5 the
    // neighbours are the samples at 0 and 2000, three quarters of the way, which gives x 0.65 and
    // y 0.35. Sorting the track would change both answers.
    p.iphone.track = {sample(1000, 0.1, 0.1, 0.2, 0.2), sample(0, 0.5, 0.5, 0.2, 0.2), sample(2000, 0.7, 0.3, 0.2, 0.2)};
    QTest::newRow("unordered: before the first") << p << 0.5 << RectN{0.1, 0.1, 0.2, 0.2};
    QTest::newRow("unordered: between") << p << 1.5 << RectN{0.5 + 0.2 * 0.75, 0.5 - 0.2 * 0.75, 0.2, 0.2};
}

void TestCompositeLayers::iphoneRect()
{
    QFETCH(SmartProject, project);
    QFETCH(double, t);
    QFETCH(RectN, rect);
    COMPARE_RECT(composite(project)->iphoneStateAt(t), rect);
}

void TestCompositeLayers::iphoneVisibility()
{
    SmartProject p = iphoneProject();
    p.iphone.offsetMs = 5000;
    p.iphone.spans = {span(0, 1000, "hidden", 0)};
    const auto c = composite(p);
    // No footage test for the phone's fade: the span alone decides.
    QCOMPARE(c->iphoneHiddenAt(0.5), 0.0);
    // The offset of 5 s is not reached yet, and the phone still counts as visible; cameraHiddenAt
    // gives 0 in the same position.
    QCOMPARE(c->iphoneHiddenAt(2.0), 1.0);
    // The rectangle is empty because of the offset; the hidden span alone would have left the
    // place as it is.
    COMPARE_RECT(c->iphoneStateAt(0.5), (RectN{0, 0, 0, 0}));
}

VELMARINTH_TEST_MAIN_CORE(TestCompositeLayers)
#include "tst_composite_layers.moc"
