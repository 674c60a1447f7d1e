// The stroke-to-shape ink model: what each kind of synthetic stroke is
// recognised as, the hand-drawn redraw (exact ends, the arrowhead on the
// shaft's end, closed outlines, the same wobble for the same stroke), the
// seed hash against Python's own FNV-1a, the simplification against its
// recursive definition and on strokes far too long for recursion, and the
// fade, undo and clock rules.

#include "gui/ink/AnnotationInk.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <pthread.h>

#include <cmath>
#include <functional>
#include <random>

using namespace velmarinth;
using Points = std::vector<QPointF>;

Q_DECLARE_METATYPE(Points)
Q_DECLARE_METATYPE(velmarinth::InkShapeKind)

namespace {

// A polyline through the given corners with `perEdge` points per edge (the
// last corner included once).
Points along(const Points &corners, int perEdge)
{
    Points out;
    for (std::size_t i = 0; i + 1 < corners.size(); ++i) {
        for (int k = 0; k < perEdge; ++k)
            out.push_back(corners[i] + (corners[i + 1] - corners[i]) * (double(k) / perEdge));
    }
    out.push_back(corners.back());
    return out;
}

Points ellipseStroke(QPointF c, double rx, double ry, int count, double sweepDegrees)
{
    Points out;
    for (int k = 0; k < count; ++k) {
        const double a = sweepDegrees * M_PI / 180.0 * k / (count - 1);
        out.emplace_back(c.x() + rx * std::cos(a), c.y() + ry * std::sin(a));
    }
    return out;
}

// A straight stroke along x with a small hook (up 6, back down) that starts
// at point `hookAt`; the hook's segments turn 50 degrees away from the line.
Points lineWithHook(int count, int hookAt)
{
    Points out;
    double x = 0;
    double y = 100;
    for (int i = 0; i < count; ++i) {
        out.emplace_back(x, y);
        if (i == hookAt) {
            x += 4;
            y -= 5;
        } else if (i == hookAt + 1) {
            x += 4;
            y += 5;
        } else {
            x += 5;
        }
    }
    return out;
}

// The recursive definition, as a reference.
double chordDistance(QPointF p, QPointF a, QPointF b)
{
    const double dx = b.x() - a.x();
    const double dy = b.y() - a.y();
    const double l = std::hypot(dx, dy);
    if (l < 1e-9)
        return std::hypot(p.x() - a.x(), p.y() - a.y());
    return std::abs(dy * (p.x() - a.x()) - dx * (p.y() - a.y())) / l;
}

Points recursiveSimplify(const Points &p, double eps)
{
    if (p.size() < 3)
        return p;
    double best = -1;
    std::size_t split = 0;
    for (std::size_t i = 1; i + 1 < p.size(); ++i) {
        const double d = chordDistance(p[i], p.front(), p.back());
        if (d > best) {
            best = d;
            split = i;
        }
    }
    if (best > eps) {
        Points left = recursiveSimplify(Points(p.begin(), p.begin() + split + 1), eps);
        const Points right = recursiveSimplify(Points(p.begin() + split, p.end()), eps);
        left.pop_back();
        left.insert(left.end(), right.begin(), right.end());
        return left;
    }
    return {p.front(), p.back()};
}

// Runs `work` on a thread with a deliberately small stack: a recursion as
// deep as the input is long would not fit.
// A plain POSIX thread, joined: its work is ordered before the checks that
// follow for every tool, a thread sanitizer included.
void onSmallStack(const std::function<void()> &work)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attributes,
        [](void *argument) -> void * {
            (*static_cast<const std::function<void()> *>(argument))();
            return nullptr;
        },
        const_cast<std::function<void()> *>(&work));
    pthread_attr_destroy(&attributes);
    QCOMPARE(started, 0);
    pthread_join(thread, nullptr);
}

} // namespace

class AnnotationInkTest : public QObject {
    Q_OBJECT
private slots:
    void recognition_data();
    void recognition();
    void lineEndsExactlyOnTheStroke();
    void arrowHeadMeetsTheShaft();
    void geometrySeedMatchesPythonFnv1a();
    void simplificationMatchesTheRecursiveDefinition();
    void simplificationOfVeryLongStrokes();
    void smoothingHelpers();
    void strokeLifecycle();
    void fades_data();
    void fades();
    void expireAllUndoAndClear();
};

void AnnotationInkTest::recognition_data()
{
    QTest::addColumn<Points>("stroke");
    QTest::addColumn<InkShapeKind>("kind");
    using K = InkShapeKind;
    QTest::newRow("line") << along({{10, 10}, {210, 110}}, 30) << K::Line;
    QTest::newRow("straight but under 20 px") << along({{0, 0}, {18, 0}}, 10) << K::Freehand;
    QTest::newRow("rectangle under 15 px diagonal")
        << along({{0, 0}, {9, 0}, {9, 9}, {0, 9}, {0, 1}}, 4) << K::Freehand;
    QTest::newRow("arrow: hook after 75 % of the points") << lineWithHook(60, 50) << K::Arrow;
    QTest::newRow("line: the same hook before 75 %") << lineWithHook(60, 20) << K::Line;
    QTest::newRow("rectangle") << along({{50, 50}, {250, 50}, {250, 170}, {50, 170}, {50, 60}}, 10) << K::Rectangle;
    QTest::newRow("triangle") << along({{100, 200}, {200, 30}, {300, 200}, {108, 192}}, 10) << K::Triangle;
    QTest::newRow("ellipse") << ellipseStroke({200, 150}, 100, 60, 40, 350) << K::Ellipse;
    QTest::newRow("open zigzag") << along({{0, 0}, {40, 60}, {80, 0}, {120, 60}, {160, 0}}, 8) << K::Freehand;
    QTest::newRow("closed star stays freehand")
        << along({{100, 0}, {130, 90}, {200, 90}, {145, 140}, {170, 220}, {100, 170}, {30, 220}, {55, 140},
                  {0, 90}, {70, 90}, {98, 6}},
                 6)
        << K::Freehand;
    QTest::newRow("five points are freehand") << along({{0, 0}, {100, 0}}, 4) << K::Freehand;
}

void AnnotationInkTest::recognition()
{
    QFETCH(Points, stroke);
    QFETCH(InkShapeKind, kind);
    const InkShape shape = AnnotationInk::recognize(stroke, QColor(Qt::blue), 4.0f, RecognizerParams());
    QCOMPARE(int(shape.kind), int(kind));
    QCOMPARE(shape.rawPoints, stroke);
    QCOMPARE(shape.color, QColor(Qt::blue));
    QCOMPARE(shape.width, 4.0f);
    QVERIFY(shape.points.size() >= 2);
    QCOMPARE(shape.bounds, ink::boundsOf(shape.points));
    QCOMPARE(shape.headPoints.size(), kind == InkShapeKind::Arrow ? std::size_t(2) : std::size_t(0));
    // The wobble comes from the geometry: the same stroke, the same picture.
    const InkShape again = AnnotationInk::recognize(stroke, QColor(Qt::red), 2.0f, RecognizerParams());
    QCOMPARE(again.points, shape.points);
    QCOMPARE(again.headPoints, shape.headPoints);
    // Outlines come back to where they started.
    if (kind == InkShapeKind::Rectangle || kind == InkShapeKind::Triangle || kind == InkShapeKind::Ellipse)
        QCOMPARE(shape.points.front(), shape.points.back());
    // A recognised outline keeps near the drawn one (the wobble is a few px;
    // an arrow's shaft stops where the stroke turned into its head).
    if (kind != InkShapeKind::Freehand && kind != InkShapeKind::Arrow) {
        const QRectF drawn = ink::boundsOf(stroke);
        QVERIFY2(shape.bounds.adjusted(-8, -8, 8, 8).contains(drawn.adjusted(8, 8, -8, -8)),
                 qPrintable(QStringLiteral("bounds %1,%2 %3x%4")
                                .arg(shape.bounds.x())
                                .arg(shape.bounds.y())
                                .arg(shape.bounds.width())
                                .arg(shape.bounds.height())));
    }
}

void AnnotationInkTest::lineEndsExactlyOnTheStroke()
{
    for (const Points &stroke : {along({{0, 0}, {0, 40}}, 12), along({{13.25, -7.5}, {313.5, 92.125}}, 40)}) {
        const InkShape shape = AnnotationInk::recognize(stroke, QColor(Qt::red), 3.0f, RecognizerParams());
        QCOMPARE(int(shape.kind), int(InkShapeKind::Line));
        QCOMPARE(shape.points.front(), stroke.front());
        QCOMPARE(shape.points.back(), stroke.back());
        // The middle wobbles: a straight redraw would look machine-made.
        bool offLine = false;
        for (const QPointF &p : shape.points)
            offLine = offLine || chordDistance(p, stroke.front(), stroke.back()) > 0.05;
        QVERIFY(offLine);
    }
}

void AnnotationInkTest::arrowHeadMeetsTheShaft()
{
    const Points stroke = lineWithHook(60, 50);
    const InkShape shape = AnnotationInk::recognize(stroke, QColor(Qt::red), 3.0f, RecognizerParams());
    QCOMPARE(int(shape.kind), int(InkShapeKind::Arrow));
    // The shaft runs from the first point to where the stroke turned, and
    // both barbs hang from that same point.
    const QPointF tip = stroke[50];
    QCOMPARE(shape.points.front(), stroke.front());
    QCOMPARE(shape.points.back(), tip);
    const double length = std::hypot(stroke.back().x() - stroke.front().x(), stroke.back().y() - stroke.front().y());
    const double barb = std::min(0.2 * length, 20.0);
    QCOMPARE(barb, 20.0);
    for (const QPointF &head : shape.headPoints) {
        // Back along the shaft (it points to +x), 28 degrees off it, give or
        // take the jitter.
        const QPointF d = head - tip;
        QVERIFY2(std::abs(std::hypot(d.x(), d.y()) - barb) < 4.0, "barb length");
        QVERIFY(d.x() < -barb * std::cos(0.4887) + 4.0);
        QVERIFY(std::abs(std::abs(d.y()) - barb * std::sin(0.4887)) < 4.0);
    }
    QVERIFY(shape.headPoints[0].y() * shape.headPoints[1].y() != 0);
    QVERIFY((shape.headPoints[0].y() - tip.y()) * (shape.headPoints[1].y() - tip.y()) < 0);
}

void AnnotationInkTest::geometrySeedMatchesPythonFnv1a()
{
    const QList<double> values{0.0, -0.0, 1.0, -1.0, 0.5, 123456.789, 1e300, -2.5e-310, 210000.0 + 110.0,
                               1000.0 * 313.5 + 92.125, std::nan(""), INFINITY};
    QStringList args;
    args << QStringLiteral("-c")
         << QStringLiteral(
                "import struct,sys\n"
                "for a in sys.argv[1:]:\n"
                "    v=float(a)\n"
                "    if v==0.0: v=0.0\n"
                "    h=0xcbf29ce484222325\n"
                "    for b in struct.pack('<d',v):\n"
                "        h^=b; h=(h*0x100000001b3)&0xffffffffffffffff\n"
                "    print(h&0xffffffff)\n")
         << QStringLiteral("--");
    args.removeLast();
    for (double v : values)
        args << QString::number(v, 'g', 17);
    QByteArray out;
    QCOMPARE(test::runProcess(test::TestEnv::python(), args, &out), 0);
    const QList<QByteArray> lines = out.trimmed().split('\n');
    QCOMPARE(lines.size(), values.size());
    for (int i = 0; i < values.size(); ++i)
        QCOMPARE(ink::geometrySeed(values[i]), std::uint32_t(lines[i].trimmed().toULongLong()));
    QCOMPARE(ink::geometrySeed(-0.0), ink::geometrySeed(0.0));
}

void AnnotationInkTest::simplificationMatchesTheRecursiveDefinition()
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> coordinate(-200, 200);
    std::uniform_int_distribution<int> length(0, 120);
    for (int run = 0; run < 300; ++run) {
        Points p;
        const int n = length(random);
        for (int i = 0; i < n; ++i)
            p.emplace_back(std::round(coordinate(random)), std::round(coordinate(random) / 8)); // ties happen
        if (run % 10 == 0 && n > 1)
            p.back() = p.front(); // closed, as recognition simplifies them
        for (double eps : {0.0, 1.0, 5.0, 40.0})
            QCOMPARE(ink::simplifyPolyline(p, eps), recursiveSimplify(p, eps));
    }
}

void AnnotationInkTest::simplificationOfVeryLongStrokes()
{
    // A sawtooth whose amplitude grows: each split peels one point off the
    // end, so a recursion would nest 10,000 deep; every point is kept.
    Points sawtooth;
    for (int i = 0; i < 10000; ++i)
        sawtooth.emplace_back(i, (i % 2 ? 1.0 : -1.0) * i);
    // A 100,000-point scribble, recognised as a whole.
    Points scribble;
    std::mt19937 random(11);
    std::normal_distribution<double> step(0, 3);
    QPointF at(500, 500);
    for (int i = 0; i < 100000; ++i) {
        at += QPointF(step(random), step(random));
        scribble.push_back(at);
    }
    Points simplified;
    InkShape shape;
    onSmallStack([&] {
        simplified = ink::simplifyPolyline(sawtooth, 0.5);
        shape = AnnotationInk::recognize(scribble, QColor(Qt::red), 3.0f, RecognizerParams());
    });
    QCOMPARE(simplified, sawtooth);
    QVERIFY(!shape.points.empty());
    QCOMPARE(shape.rawPoints.size(), scribble.size());
}

void AnnotationInkTest::smoothingHelpers()
{
    // All points on one spot resample to the first and last point.
    QCOMPARE(ink::resampleByArcLength(Points(7, QPointF(3, 4)), 50), Points({{3, 4}, {3, 4}}));
    // Evenly spaced by arc length, ends kept.
    const Points r = ink::resampleByArcLength({{0, 0}, {5, 0}, {10, 0}, {10, 1}, {10, 25}, {10, 30}}, 5);
    QCOMPARE(r, Points({{0, 0}, {10, 0}, {10, 10}, {10, 20}, {10, 30}}));
    // Never more points than the stroke has.
    QCOMPARE(ink::resampleByArcLength({{0, 0}, {10, 0}, {10, 30}}, 50).size(), std::size_t(3));
    // Window not below the point count: unchanged; otherwise the ends stay.
    const Points four{{0, 0}, {10, 0}, {20, 10}, {30, 0}};
    QCOMPARE(ink::movingAverage(four, 5), four);
    const Points avg = ink::movingAverage({{0, 0}, {3, 3}, {6, 0}, {9, 3}, {12, 0}, {15, 3}}, 3);
    QCOMPARE(avg.front(), QPointF(0, 0));
    QCOMPARE(avg.back(), QPointF(15, 3));
    QCOMPARE(avg[2], QPointF(6, 2));
    // The spline passes through every input point.
    const Points spline = ink::catmullRomSpline(four, 8);
    QCOMPARE(spline.size(), std::size_t(1 + 3 * 8));
    for (int i = 0; i < 4; ++i)
        QCOMPARE(spline[std::size_t(i * 8)], four[std::size_t(i)]);
    // A 3-to-5-point stroke: freehand through its first and last points.
    const InkShape small = AnnotationInk::recognize(four, QColor(Qt::red), 3.0f, RecognizerParams());
    QCOMPARE(int(small.kind), int(InkShapeKind::Freehand));
    QCOMPARE(small.points.front(), four.front());
    QCOMPARE(small.points.back(), four.back());
    QCOMPARE(small.points.size(), std::size_t(1 + 3 * 16));
}

void AnnotationInkTest::strokeLifecycle()
{
    AnnotationInk ink;
    ink.addPoint({1, 1}); // not drawing: ignored
    QVERIFY(ink.strokePoints().empty());
    ink.beginStroke({0, 0}, QColor(Qt::green), 5.0f);
    QVERIFY(ink.drawing());
    ink.addPoint({40, 0});
    QCOMPARE(ink.finishStroke(10.0), nullptr); // two points: nothing
    QVERIFY(!ink.drawing());
    QCOMPARE(ink.strokePoints().size(), std::size_t(2)); // kept until the next stroke
    QVERIFY(ink.shapes().empty());

    ink.beginStroke({0, 0}, QColor(Qt::green), 5.0f);
    QCOMPARE(ink.strokePoints().size(), std::size_t(1));
    for (int x = 5; x <= 100; x += 5)
        ink.addPoint({double(x), 0});
    const InkShape *shape = ink.finishStroke(12.5);
    QVERIFY(shape);
    QCOMPARE(int(shape->kind), int(InkShapeKind::Line));
    QCOMPARE(shape->createdAt, 12.5);
    QCOMPARE(shape->color, QColor(Qt::green));
    QCOMPARE(shape->width, 5.0f);
    QVERIFY(ink.strokePoints().empty());

    // No time given: the model's own clock.
    ink.beginStroke({0, 0}, QColor(Qt::green), 5.0f);
    ink.addPoint({1, 1});
    ink.addPoint({2, 0});
    const double before = AnnotationInk::monotonicSeconds();
    shape = ink.finishStroke(0.0);
    QVERIFY(shape);
    QVERIFY(shape->createdAt >= before && shape->createdAt <= AnnotationInk::monotonicSeconds());

    ink.beginStroke({0, 0}, QColor(Qt::green), 5.0f);
    ink.cancelStroke();
    QVERIFY(!ink.drawing());
    QVERIFY(ink.strokePoints().empty());
}

void AnnotationInkTest::fades_data()
{
    QTest::addColumn<double>("age");
    QTest::addColumn<double>("opacity");
    QTest::addColumn<bool>("fading");
    QTest::addColumn<bool>("expired");
    QTest::addColumn<bool>("anyFading");
    QTest::newRow("4.99 s") << 4.99 << 1.0 << false << false << false;
    QTest::newRow("5 s") << 5.0 << 1.0 << true << false << true;
    QTest::newRow("5.2 s") << 5.2 << 0.5 << true << false << true;
    QTest::newRow("5.4 s") << 5.4 << 0.0 << true << true << false;
    QTest::newRow("60 s") << 60.0 << 0.0 << true << true << false;
}

void AnnotationInkTest::fades()
{
    QFETCH(double, age);
    QFETCH(double, opacity);
    QFETCH(bool, fading);
    QFETCH(bool, expired);
    QFETCH(bool, anyFading);
    AnnotationInk ink;
    ink.beginStroke({0, 0}, QColor(Qt::red), 3.0f);
    ink.addPoint({30, 0});
    ink.addPoint({60, 0});
    QVERIFY(ink.finishStroke(100.0));
    QCOMPARE(ink.updateFades(100.0 + age), anyFading);
    const InkShape &shape = ink.shapes().front();
    QVERIFY(std::abs(shape.opacity - opacity) < 1e-9);
    QCOMPARE(shape.fading, fading);
    QCOMPARE(shape.expired, expired);
    ink.purgeExpired();
    QCOMPARE(ink.shapes().size(), std::size_t(expired ? 0 : 1));
}

void AnnotationInkTest::expireAllUndoAndClear()
{
    AnnotationInk ink;
    QVERIFY(!ink.undoLast());
    const auto add = [&ink](double at, double y) {
        ink.beginStroke({0, y}, QColor(Qt::red), 3.0f);
        ink.addPoint({30, y});
        ink.addPoint({60, y});
        QVERIFY(ink.finishStroke(at));
    };
    add(10.0, 0);
    add(20.0, 10);
    add(21.0, 20);
    ink.updateFades(15.2); // the first is half faded
    ink.expireAll(16.0);
    // The fading one keeps its fade; the others fade from now on.
    QCOMPARE(ink.shapes()[0].createdAt, 10.0);
    QCOMPARE(ink.shapes()[1].createdAt, 11.0);
    QVERIFY(ink.shapes()[2].fading);
    QVERIFY(ink.updateFades(16.2));
    QVERIFY(ink.shapes()[0].expired);
    QVERIFY(std::abs(ink.shapes()[1].opacity - 0.5) < 1e-9);
    ink.purgeExpired();
    QCOMPARE(ink.shapes().size(), std::size_t(2));
    QCOMPARE(ink.shapes()[0].rawPoints.front().y(), 10.0); // order kept
    QVERIFY(ink.undoLast());
    QCOMPARE(ink.shapes().size(), std::size_t(1));
    QCOMPARE(ink.shapes()[0].rawPoints.front().y(), 10.0);
    ink.clearShapes();
    QVERIFY(ink.shapes().empty());
}

VELMARINTH_TEST_MAIN_CORE(AnnotationInkTest)
#include "tst_annotation_ink.moc"
