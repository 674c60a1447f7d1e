// Normalised-rectangle editing geometry: handle hit tests and cursors,
// clamping, moving and resizing (minimum sizes, fixed aspect), snapping to
// guides and to the nine preset positions, mapping into widgets, and the
// selection outline's pixels.

#include "media/NormRectGeometry.h"
#include "tests/support/TestMain.h"

#include <QImage>
#include <QPainter>
#include <QtTest>

using namespace velmarinth;

namespace {

bool fuzzyRect(const QRectF &a, const QRectF &b)
{
    const double e = 1e-9;
    return qAbs(a.x() - b.x()) < e && qAbs(a.y() - b.y()) < e && qAbs(a.width() - b.width()) < e
           && qAbs(a.height() - b.height()) < e;
}

QString text(const QRectF &r)
{
    return QStringLiteral("(%1, %2, %3 x %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

} // namespace

// Lets RectHandle travel through a QVariant, which the RectHandle columns of hitTest_data and
// resize_data and their QFETCH calls need. It stands at global scope, ahead of those uses, with
// the name fully qualified.
Q_DECLARE_METATYPE(velmarinth::RectHandle)

class NormRectGeometryTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs a slot with the one of the same name plus _data and runs it once per row.
    // Renaming one without the other breaks the pairing. Slots with no such partner run once.
    void hitTest_data();
    void hitTest();
    void cursors();
    void clampAndMove_data();
    void clampAndMove();
    void resize_data();
    void resize();
    void snapToGuides_data();
    void snapToGuides();
    void snapMove();
    void presets_data();
    void presets();
    void normToWidget();
    void selectionPixels();
};

void NormRectGeometryTest::hitTest_data()
{
    QTest::addColumn<QRectF>("rect");
    QTest::addColumn<QPointF>("point");
    // One bit per handle that may be hit. The rows show bit 0 for TopLeft, bit 2 for TopRight and
    // bit 7 for Left; 0xFF enables all eight and 0 leaves only the body.
    QTest::addColumn<int>("mask");
    QTest::addColumn<double>("radius");
    QTest::addColumn<double>("margin");
    QTest::addColumn<RectHandle>("expected");
    const QRectF r(0, 0, 10, 10);
    // The point lies on the rectangle and every handle is enabled, yet zero width alone is enough
    // for None.
    QTest::newRow("empty rectangle") << QRectF(5, 5, 0, 10) << QPointF(5, 5) << 0xFF << 3.0 << 0.0
                                     << RectHandle::None;
    // (9, 9) is about 1.41 from the corner (10, 10), inside the radius of 3.
    QTest::newRow("corner within radius") << r << QPointF(9, 9) << 0xFF << 3.0 << 0.0 << RectHandle::BottomRight;
    // Two anchors are within the radius of 5: Top at (5, 0), about 1.12 away, and TopRight at (10,
    // 0), about 4.03 away.
    QTest::newRow("nearest wins") << r << QPointF(6, 0.5) << 0xFF << 5.0 << 0.0 << RectHandle::Top;
    // Exactly between two enabled handles: the later one.
    QTest::newRow("tie goes to the later") << r << QPointF(5, 0) << 0x5 << 6.0 << 0.0 << RectHandle::TopRight;
    // Only TopLeft is enabled and it is about 14.1 away. The point sits on the far corner, and the
    // edges count as inside, so the answer falls back to Body.
    QTest::newRow("disabled handle is skipped") << r << QPointF(10, 10) << 0x1 << 3.0 << 0.0 << RectHandle::Body;
    // TopLeft at (0, 0) and Left at (0, 2) are both exactly 1 away from the point, and Left has to
    // win.
    QTest::newRow("left returned at once") << QRectF(0, 0, 10, 4) << QPointF(0, 1) << 0x81 << 3.0 << 0.0
                                           << RectHandle::Left;
    // With a height of 10 the Left anchor is at (0, 5), about 4.53 away and beyond the radius, so
    // TopLeft at about 0.71 is taken.
    QTest::newRow("left out of reach") << r << QPointF(0.5, 0.5) << 0x81 << 3.0 << 0.0 << RectHandle::TopLeft;
    QTest::newRow("mask 0, inside") << r << QPointF(0, 0) << 0 << 3.0 << 0.0 << RectHandle::Body;
    // x = 11 is 1 past the right edge and within the margin of 2. The next row's x = 13 is 3 past
    // it and misses.
    QTest::newRow("mask 0, in the margin") << r << QPointF(11, 5) << 0 << 3.0 << 2.0 << RectHandle::Body;
    QTest::newRow("mask 0, outside") << r << QPointF(13, 5) << 0 << 3.0 << 2.0 << RectHandle::None;
    QTest::newRow("no handle near, outside") << r << QPointF(20, 20) << 0xFF << 3.0 << 0.0 << RectHandle::None;
}

void NormRectGeometryTest::hitTest()
{
    QFETCH(QRectF, rect);
    QFETCH(QPointF, point);
    QFETCH(int, mask);
    QFETCH(double, radius);
    QFETCH(double, margin);
    QFETCH(RectHandle, expected);
    // Compared as int so that a failure message can show the two values as numbers.
    QCOMPARE(int(hitTestHandle(rect, point, mask, radius, margin)), int(expected));
}

void NormRectGeometryTest::cursors()
{
    // The flag switches Body between the closed and the open hand. BottomRight below is asked with
    // true and still gets its diagonal cursor.
    QCOMPARE(cursorForHandle(RectHandle::Body, true), Qt::ClosedHandCursor);
    QCOMPARE(cursorForHandle(RectHandle::Body, false), Qt::OpenHandCursor);
    QCOMPARE(cursorForHandle(RectHandle::TopLeft, false), Qt::SizeFDiagCursor);
    QCOMPARE(cursorForHandle(RectHandle::BottomRight, true), Qt::SizeFDiagCursor);
    QCOMPARE(cursorForHandle(RectHandle::TopRight, false), Qt::SizeBDiagCursor);
    QCOMPARE(cursorForHandle(RectHandle::BottomLeft, false), Qt::SizeBDiagCursor);
    QCOMPARE(cursorForHandle(RectHandle::Top, false), Qt::SizeVerCursor);
    QCOMPARE(cursorForHandle(RectHandle::Bottom, false), Qt::SizeVerCursor);
    QCOMPARE(cursorForHandle(RectHandle::Left, false), Qt::SizeHorCursor);
    QCOMPARE(cursorForHandle(RectHandle::Right, false), Qt::SizeHorCursor);
    QCOMPARE(cursorForHandle(RectHandle::None, false), Qt::ArrowCursor);
    // The rectangle is not square, so mixing up width and height would show. Edge handles anchor
    // at the middle of their edge and Body at the centre: Right is (10, 20 / 2).
    QCOMPARE(handleAnchor(QRectF(0, 0, 10, 20), RectHandle::Right), QPointF(10, 10));
    QCOMPARE(handleAnchor(QRectF(0, 0, 10, 20), RectHandle::Bottom), QPointF(5, 20));
    QCOMPARE(handleAnchor(QRectF(0, 0, 10, 20), RectHandle::Body), QPointF(5, 10));
}

void NormRectGeometryTest::clampAndMove_data()
{
    QTest::addColumn<QRectF>("rect");
    QTest::addColumn<QPointF>("delta");
    QTest::addColumn<QSizeF>("minSize");
    QTest::addColumn<QRectF>("expected");
    // The right edge would be 0.9 + 0.3 = 1.2, so the position moves back to 1 - 0.3 = 0.7 and the
    // size is kept.
    QTest::newRow("clamp into the frame") << QRectF(0.9, 0.9, 0.3, 0.3) << QPointF() << QSizeF(0.05, 0.05)
                                          << QRectF(0.7, 0.7, 0.3, 0.3);
    // A minimum of 1.5 x 2 could never fit the frame. Capped to 1 x 1 it fills the frame, which
    // forces the origin to (0, 0).
    QTest::newRow("minimum above 1 counts as 1") << QRectF(0.2, 0.2, 0.3, 0.3) << QPointF() << QSizeF(1.5, 2)
                                                 << QRectF(0, 0, 1, 1);
    // Growth goes right and down; the top-left corner stays where it was.
    QTest::newRow("grown to the minimum") << QRectF(0.5, 0.5, 0.01, 0.02) << QPointF() << QSizeF(0.1, 0.1)
                                          << QRectF(0.5, 0.5, 0.1, 0.1);
    // QSizeF() is -1 x -1 in Qt, so these rows set no minimum that would change their sizes. Here
    // the width 3 is cut to 1, which leaves 0 as the only possible x.
    QTest::newRow("too large shrinks to the frame") << QRectF(-0.5, 0.2, 3, 0.5) << QPointF() << QSizeF()
                                                    << QRectF(0, 0.2, 1, 0.5);
    QTest::newRow("move inside") << QRectF(0.1, 0.1, 0.2, 0.2) << QPointF(0.3, 0.1) << QSizeF()
                                 << QRectF(0.4, 0.2, 0.2, 0.2);
    // x would be 0.1 - 0.5 = -0.4 and stops at 0; y would be 2.1 and stops at 1 - 0.2 = 0.8. The
    // size never shrinks to make room.
    QTest::newRow("move stops at the edge") << QRectF(0.1, 0.1, 0.2, 0.2) << QPointF(-0.5, 2) << QSizeF()
                                            << QRectF(0, 0.8, 0.2, 0.2);
}

void NormRectGeometryTest::clampAndMove()
{
    QFETCH(QRectF, rect);
    QFETCH(QPointF, delta);
    QFETCH(QSizeF, minSize);
    QFETCH(QRectF, expected);
    // A null delta selects clampNormRect, so a row meant to test moving must have a non-zero delta
    // in at least one direction.
    const QRectF got = delta.isNull() ? clampNormRect(rect, minSize) : moveNormRect(rect, delta.x(), delta.y(), minSize);
    QVERIFY2(fuzzyRect(got, expected), qPrintable(text(got)));
}

void NormRectGeometryTest::resize_data()
{
    QTest::addColumn<QRectF>("rect");
    QTest::addColumn<RectHandle>("handle");
    QTest::addColumn<QPointF>("delta");
    QTest::addColumn<bool>("keepAspect");
    QTest::addColumn<QSizeF>("minSize");
    QTest::addColumn<QRectF>("expected");
    // Dragging TopLeft past the opposite corner stops at the minimum with
    // the right and bottom edges fixed.
    QTest::newRow("top-left past the minimum") << QRectF(0.2, 0.2, 0.4, 0.4) << RectHandle::TopLeft
                                               << QPointF(0.5, 0.5) << false << QSizeF(0.1, 0.1)
                                               << QRectF(0.5, 0.5, 0.1, 0.1);
    // The vertical part of the drag, 0.3, is ignored because Right moves only its own edge: 0.4 +
    // 0.1 = 0.5 wide.
    QTest::newRow("right edge") << QRectF(0.2, 0.2, 0.4, 0.4) << RectHandle::Right << QPointF(0.1, 0.3) << false
                                << QSizeF() << QRectF(0.2, 0.2, 0.5, 0.4);
    // The bottom edge would reach 0.6 + 0.9 = 1.5. It stops at 1, which leaves a height of 0.8
    // from the fixed top at 0.2.
    QTest::newRow("bottom limited to the frame") << QRectF(0.2, 0.2, 0.4, 0.4) << RectHandle::Bottom
                                                 << QPointF(0, 0.9) << false << QSizeF() << QRectF(0.2, 0.2, 0.4, 0.8);
    // The left edge would land at 0.8, beyond the fixed right edge at 0.6. It stops one minimum
    // width short, at 0.6 - 0.05 = 0.55, and the rectangle does not flip over.
    QTest::newRow("left past the right edge") << QRectF(0.2, 0.2, 0.4, 0.4) << RectHandle::Left
                                              << QPointF(0.6, 0) << false << QSizeF(0.05, 0.05)
                                              << QRectF(0.55, 0.2, 0.05, 0.4);
    // With a fixed aspect the right handle keeps the vertical centre.
    QTest::newRow("right, aspect, vertical centre kept") << QRectF(0.2, 0.3, 0.4, 0.2) << RectHandle::Right
                                                         << QPointF(0.2, 0) << true << QSizeF()
                                                         << QRectF(0.2, 0.25, 0.6, 0.3);
    // The height grows from 0.2 to 0.3, and the 2:1 aspect makes the width 0.6. Keeping the
    // horizontal centre at 0.4 puts x at 0.1.
    QTest::newRow("bottom, aspect, horizontal centre kept") << QRectF(0.2, 0.3, 0.4, 0.2) << RectHandle::Bottom
                                                            << QPointF(0, 0.1) << true << QSizeF()
                                                            << QRectF(0.1, 0.3, 0.6, 0.3);
    // Both edges move: the larger relative change leads (height here).
    QTest::newRow("bottom-right, aspect, height leads") << QRectF(0.2, 0.2, 0.4, 0.2) << RectHandle::BottomRight
                                                        << QPointF(0.04, 0.1) << true << QSizeF()
                                                        << QRectF(0.2, 0.2, 0.6, 0.3);
    // The width grows by a factor of 1.5 and the height by only 1.05, so width leads and the
    // height becomes 0.3. The fixed corner is (0.8, 0.6), which gives the origin (0.2, 0.3).
    QTest::newRow("top-left, aspect, width leads") << QRectF(0.4, 0.4, 0.4, 0.2) << RectHandle::TopLeft
                                                   << QPointF(-0.2, -0.01) << true << QSizeF()
                                                   << QRectF(0.2, 0.3, 0.6, 0.3);
    // The drag would leave a width of 0.02. Both minimums are 0.1, but at 2:1 a height of 0.1
    // needs a width of 0.2, so the height decides. The vertical centre stays at 0.3.
    QTest::newRow("aspect held at the minimum") << QRectF(0.2, 0.2, 0.4, 0.2) << RectHandle::Right
                                                << QPointF(-0.38, 0) << true << QSizeF(0.1, 0.1)
                                                << QRectF(0.2, 0.25, 0.2, 0.1);
    // Body is not a resize handle, so the delta is dropped: y stays 0.2 instead of becoming 0.5.
    // Only x changes, from 0.9 to 1 - 0.4 = 0.6.
    QTest::newRow("body only clamps") << QRectF(0.9, 0.2, 0.4, 0.4) << RectHandle::Body << QPointF(0.3, 0.3)
                                      << false << QSizeF() << QRectF(0.6, 0.2, 0.4, 0.4);
}

void NormRectGeometryTest::resize()
{
    QFETCH(QRectF, rect);
    QFETCH(RectHandle, handle);
    QFETCH(QPointF, delta);
    QFETCH(bool, keepAspect);
    QFETCH(QSizeF, minSize);
    QFETCH(QRectF, expected);
    const QRectF got = resizeNormRect(rect, handle, delta.x(), delta.y(), keepAspect, minSize);
    QVERIFY2(fuzzyRect(got, expected), qPrintable(text(got)));
}

void NormRectGeometryTest::snapToGuides_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("size");
    QTest::addColumn<QList<double>>("guides");
    QTest::addColumn<double>("tolerance");
    QTest::addColumn<double>("expected");
    QTest::addColumn<double>("guide"); // -1 = untouched
    // Start, centre and end of the span are all candidates. Here the centre is 0.39 + 0.1 = 0.49,
    // which is 0.01 from the guide, so the start shifts to 0.4. The result is always the new
    // start, whichever candidate matched.
    QTest::newRow("centre to the middle") << 0.39 << 0.2 << QList<double>{0.5} << 0.02 << 0.4 << 0.5;
    QTest::newRow("start to a guide") << 0.31 << 0.1 << QList<double>{0.3} << 0.02 << 0.3 << 0.3;
    // The end is 0.705, so the span moves back by 0.005. The guide reported is 0.7, not the
    // returned start of 0.5.
    QTest::newRow("end to a guide") << 0.505 << 0.2 << QList<double>{0.7} << 0.02 << 0.5 << 0.7;
    QTest::newRow("nothing within tolerance") << 0.2 << 0.1 << QList<double>{0.5, 0.9} << 0.02 << 0.2 << -1.0;
    // Two guides at the same distance from the nearest candidate: the
    // earlier one stays (a later one must be strictly closer).
    QTest::newRow("tie keeps the earlier guide") << 0.40 << 0.2 << QList<double>{0.49, 0.51} << 0.02 << 0.39
                                                 << 0.49;
    // The centre 0.5 is 0.01 from the first guide and 0.005 from the second, so the shift is
    // +0.005.
    QTest::newRow("strictly closer later guide") << 0.40 << 0.2 << QList<double>{0.49, 0.505} << 0.02 << 0.405
                                                 << 0.505;
    QTest::newRow("at the tolerance is out") << 0.40 << 0.2 << QList<double>{0.52} << 0.02 << 0.40 << -1.0;
}

void NormRectGeometryTest::snapToGuides()
{
    QFETCH(double, start);
    QFETCH(double, size);
    QFETCH(QList<double>, guides);
    QFETCH(double, tolerance);
    QFETCH(double, expected);
    QFETCH(double, guide);
    // Starts at -1 so that a call which finds no guide and leaves the variable alone matches the
    // rows that expect -1.
    double snapped = -1.0;
    // The qualified name is required: inside this method the plain name finds the test slot, which
    // hides the free function. The guides are copied because the function takes a std::vector
    // while the column holds a QList.
    const double got = velmarinth::snapToGuides(start, size, std::vector<double>(guides.begin(), guides.end()),
                                                tolerance, &snapped);
    QVERIFY2(qAbs(got - expected) < 1e-12, qPrintable(QString::number(got, 'g', 17)));
    QVERIFY2(qAbs(snapped - guide) < 1e-12, qPrintable(QString::number(snapped)));
}

void NormRectGeometryTest::snapMove()
{
    // The moved rectangle snaps on x to the centre line and on y to the top
    // guide; no guide near gives -1 and the rectangle as it is.
    GuideSnapResult r = snapMoveNormRect(QRectF(0.41, 0.11, 0.2, 0.2), {0.5}, {0.1}, 0.02, 0.02, QSizeF());
    // On x the centre 0.51 moves to 0.5, which puts the left edge at 0.4; on y the top edge 0.11
    // moves to 0.1.
    QVERIFY(fuzzyRect(r.rect, QRectF(0.4, 0.1, 0.2, 0.2)));
    QCOMPARE(r.guideX, 0.5);
    QCOMPARE(r.guideY, 0.1);
    r = snapMoveNormRect(QRectF(0.2, 0.2, 0.2, 0.2), {0.9}, {}, 0.02, 0.02, QSizeF());
    QVERIFY(fuzzyRect(r.rect, QRectF(0.2, 0.2, 0.2, 0.2)));
    QCOMPARE(r.guideX, -1.0);
    // An empty guide list gives the same -1 as a list whose guides are too far away.
    QCOMPARE(r.guideY, -1.0);
    // Snapping past the frame is clamped back.
    r = snapMoveNormRect(QRectF(0.85, 0.2, 0.2, 0.2), {1.04}, {}, 0.1, 0.1, QSizeF());
    // The right edge 1.05 snaps to 1.04, giving x = 0.84, and clamping then pulls x back to 0.8.
    // The guide is still reported, although the final right edge at 1 no longer touches it.
    QVERIFY2(fuzzyRect(r.rect, QRectF(0.8, 0.2, 0.2, 0.2)), qPrintable(text(r.rect)));
    QCOMPARE(r.guideX, 1.04);
}

void NormRectGeometryTest::presets_data()
{
    QTest::addColumn<QPointF>("centre");
    QTest::addColumn<QSizeF>("item");
    QTest::addColumn<double>("tolerance");
    QTest::addColumn<QPointF>("expected");
    // The coordinate each axis snapped to, or -1 for an axis that did not snap.
    QTest::addColumn<QPointF>("snapped");
    // Index of the preset position, or -1 unless both axes snapped. The rows fix 0 as bottom
    // right, 3 as top left, 4 as top centre and 8 as the centre.
    QTest::addColumn<int>("preset");
    QTest::newRow("centre") << QPointF(0.5, 0.5) << QSizeF(0.3, 0.3) << 0.02 << QPointF(0.5, 0.5)
                            << QPointF(0.5, 0.5) << 8;
    QTest::newRow("near the centre") << QPointF(0.51, 0.49) << QSizeF(0.3, 0.3) << 0.02 << QPointF(0.5, 0.5)
                                     << QPointF(0.5, 0.5) << 8;
    // Top-left with its 0.03 margin: centre (0.13, 0.13) for a 0.2 item.
    QTest::newRow("top left") << QPointF(0.14, 0.125) << QSizeF(0.2, 0.2) << 0.02 << QPointF(0.13, 0.13)
                              << QPointF(0.13, 0.13) << 3;
    // The far side mirrors the margin: 1 - 0.03 - 0.2 / 2 = 0.87.
    QTest::newRow("bottom right") << QPointF(0.86, 0.875) << QSizeF(0.2, 0.2) << 0.02 << QPointF(0.87, 0.87)
                                  << QPointF(0.87, 0.87) << 0;
    QTest::newRow("top centre") << QPointF(0.505, 0.12) << QSizeF(0.2, 0.2) << 0.02 << QPointF(0.5, 0.13)
                                << QPointF(0.5, 0.13) << 4;
    // y is 0.001 from the top position 0.13 and snaps. x is 0.17 from the left position and 0.2
    // from the middle, so it stays, and no preset is named.
    QTest::newRow("one axis only") << QPointF(0.3, 0.131) << QSizeF(0.2, 0.2) << 0.02 << QPointF(0.3, 0.13)
                                   << QPointF(-1, 0.13) << -1;
    QTest::newRow("nothing near") << QPointF(0.3, 0.3) << QSizeF(0.2, 0.2) << 0.02 << QPointF(0.3, 0.3)
                                  << QPointF(-1, -1) << -1;
}

void NormRectGeometryTest::presets()
{
    QFETCH(QPointF, centre);
    QFETCH(QSizeF, item);
    QFETCH(double, tolerance);
    QFETCH(QPointF, expected);
    QFETCH(QPointF, snapped);
    QFETCH(int, preset);
    const PresetSnapResult r =
        snapToPresetPositions(centre.x(), centre.y(), item.width(), item.height(), tolerance, tolerance);
    QVERIFY2(qAbs(r.x - expected.x()) < 1e-12 && qAbs(r.y - expected.y()) < 1e-12,
             qPrintable(QStringLiteral("%1 %2").arg(r.x).arg(r.y)));
    QVERIFY(qAbs(r.snappedX - snapped.x()) < 1e-12);
    QVERIFY(qAbs(r.snappedY - snapped.y()) < 1e-12);
    QCOMPARE(r.preset, preset);
}

void NormRectGeometryTest::normToWidget()
{
    // A widget area without width cannot hold a mapped rectangle, so the result is null.
    QVERIFY(normToWidgetRect(QRectF(0.1, 0.1, 0.5, 0.5), QRectF(10, 10, 0, 100)).isNull());
    // The area's origin is added after scaling: x = 10 + 0.25 * 400 = 110 and y = 20 + 0.5 * 200 =
    // 120.
    QCOMPARE(normToWidgetRect(QRectF(0.25, 0.5, 0.5, 0.25), QRectF(10, 20, 400, 200)), QRectF(110, 120, 200, 50));
}

void NormRectGeometryTest::selectionPixels()
{
    QImage image(200, 200, QImage::Format_RGB32);
    image.fill(Qt::black);
    {
        // The inner block ends the painter before the pixels are read below.
        QPainter p(&image);
        // Half-pixel coordinates put a 1 px line on whole pixels. Mask 0x81 enables only TopLeft,
        // at (50.5, 50.5), and Left, at (50.5, 80.5).
        drawSelectionRect(p, QRectF(50.5, 50.5, 100, 60), 0x81, false, QColor(0x7C, 0x6C, 0xF5), 0);
        // Nothing for an empty rectangle; the painter's state is restored.
        drawSelectionRect(p, QRectF(10, 10, 0, 30), 0xFF, false, Qt::red, 0);
        // A black pen and no antialiasing are the defaults of a new painter, so these two checks
        // catch settings left behind by either call.
        QCOMPARE(p.pen().color(), QColor(Qt::black));
        QVERIFY(!p.testRenderHint(QPainter::Antialiasing));
    }
    QCOMPARE(image.pixelColor(50, 50), QColor(Qt::white));  // TopLeft
    QCOMPARE(image.pixelColor(50, 80), QColor(Qt::white));  // Left
    QVERIFY(image.pixelColor(150, 50) != QColor(Qt::white)); // TopRight not drawn
    QVERIFY(image.pixelColor(100, 110) != QColor(Qt::white)); // Bottom not drawn
    // The outline colour has a blue part of 0xF5, or 245, against 0 for the black background.
    QVERIFY(image.pixelColor(100, 50).blue() > 200);          // outline
    QCOMPARE(image.pixelColor(100, 80), QColor(Qt::black));   // no fill
    // This pixel lies on the line where the zero-width red rectangle would have been drawn.
    QCOMPARE(image.pixelColor(10, 20), QColor(Qt::black));
    // The handle squares are 7 x 7 around the anchor, with a 1 px outline.
    QCOMPARE(image.pixelColor(48, 52), QColor(Qt::white));
    // A 7 pixel square around pixel 50 spans 47 to 53, so 48 above is in its white interior and 46
    // is outside.
    QVERIFY(image.pixelColor(46, 50) != QColor(Qt::white));
}

// The Q_OBJECT class is defined in this source file, so its moc output has to be included here,
// after the class definition.
VELMARINTH_TEST_MAIN(NormRectGeometryTest)
#include "tst_norm_rect_geometry.moc"
