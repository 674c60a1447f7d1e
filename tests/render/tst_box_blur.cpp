// The running-sum box blur against the window summed anew: byte for byte on
// random pictures, sizes and radii, in place and through blurRect for every
// image format it meets.

#include "recording/render/BoxBlur.h"
#include "recording/render/CompositeRenderer.h"
#include "tests/render/BoxBlurReference.h"
#include "tests/support/TestMain.h"

#include <QRandomGenerator>

using namespace velmarinth::recording;
using namespace velmarinth::test::render;

namespace {

// One 32-bit draw fills all four channels, so alpha is random too wherever the format keeps it.
QImage randomImage(QRandomGenerator &rng, int w, int h, QImage::Format format)
{
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        auto *row = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            row[x] = rng.generate();
    }
    return format == QImage::Format_ARGB32 ? image : image.convertToFormat(format);
}

} // namespace

class BoxBlurTest : public QObject {
    Q_OBJECT

private slots:
    // Both blurs start from the same pixels and work in place, hence the copy taken before the
    // reference runs.
    void runningSumsEqualTheLiteralWindow()
    {
        const quint32 seed = 20240611;
        QRandomGenerator rng(seed);
        BoxBlurScratch scratch; // one scratch for every size: it must grow and be reused right
        for (int i = 0; i < 300; ++i) {
            const int w = 1 + int(rng.bounded(70));
            const int h = 1 + int(rng.bounded(70));
            // Every fifth case draws from 1 to 200 while no side exceeds 70, so many windows are
            // cut off at both ends; the others stay at 40 or below.
            const int rad = 1 + int(rng.bounded(i % 5 == 0 ? 200 : 40));
            QImage expected = randomImage(rng, w, h, QImage::Format_ARGB32);
            QImage actual = expected.copy();
            literalBoxBlur3(expected, rad);
            QVERIFY(boxBlur3(actual.bits(), actual.bytesPerLine(), w, h, rad, scratch));
            QVERIFY2(actual == expected, qPrintable(QStringLiteral("seed %1 case %2: %3x%4 radius %5").arg(seed).arg(i).arg(w).arg(h).arg(rad)));
        }
        // A large block with a large radius: the reciprocal division stays exact.
        QImage big = randomImage(rng, 700, 300, QImage::Format_ARGB32);
        QImage expected = big.copy();
        // Radius 150 gives windows of up to 301 pixels across, with channel sums up to 301 * 255 =
        // 76755.
        literalBoxBlur3(expected, 150);
        QVERIFY(boxBlur3(big.bits(), big.bytesPerLine(), big.width(), big.height(), 150, scratch));
        QVERIFY(big == expected);
        // Extreme sums: all white, the widest window.
        QImage white(400, 3, QImage::Format_ARGB32);
        white.fill(0xffffffff);
        // With radius 399 every horizontal window is the whole row: 400 * 255 = 102000, divided by
        // 400 is exactly 255. A quotient rounded one too low would show as 254.
        QVERIFY(boxBlur3(white.bits(), white.bytesPerLine(), 400, 3, 399, scratch));
        QCOMPARE(white.pixel(200, 1), 0xffffffffu);
    }

    // The first three and RGBA8888 are 32 bits deep, so the reference copies their rows back;
    // RGB888 has 24 and goes through its QPainter branch.
    void blurRectEqualsTheStepByStepBlur_data()
    {
        QTest::addColumn<int>("format");
        QTest::newRow("RGB32") << int(QImage::Format_RGB32);
        QTest::newRow("ARGB32") << int(QImage::Format_ARGB32);
        QTest::newRow("ARGB32 premultiplied") << int(QImage::Format_ARGB32_Premultiplied);
        QTest::newRow("RGB888") << int(QImage::Format_RGB888);
        QTest::newRow("RGBA8888") << int(QImage::Format_RGBA8888);
    }

    void blurRectEqualsTheStepByStepBlur()
    {
        QFETCH(int, format);
        // A fixed seed for each format, so a failing case number can be reproduced.
        QRandomGenerator rng(7u + quint32(format));
        for (int i = 0; i < 60; ++i) {
            // Sources are 50 to 79 wide and 40 to 69 high; a rectangle may start at -20 and may be
            // empty.
            const QImage source = randomImage(rng, 50 + int(rng.bounded(30)), 40 + int(rng.bounded(30)), QImage::Format(format));
            // Rectangles inside, across the edges and outside; radii below
            // and above half the shorter side.
            const QRect rect(int(rng.bounded(80)) - 20, int(rng.bounded(70)) - 20, int(rng.bounded(60)), int(rng.bounded(60)));
            // From -2 to 27: zero and negative radii must leave the picture as it was, as the
            // reference does.
            const int radius = int(rng.bounded(30)) - 2;
            QImage expected = source.copy();
            QImage actual = source.copy();
            literalBlurRect(expected, rect, radius);
            blurRect(actual, rect, radius);
            QVERIFY2(actual == expected, qPrintable(QStringLiteral("case %1: rect %2,%3 %4x%5 radius %6").arg(i).arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height()).arg(radius)));
        }
    }

    // No radius or no width is success without work, not failure.
    void nothingToBlur()
    {
        BoxBlurScratch scratch;
        QImage image(8, 8, QImage::Format_ARGB32);
        // Blurring a flat colour gives the same colour, so only alpha can betray a write: the blur
        // sets it to 255, and here it starts at 0x10.
        image.fill(0x10203040);
        const QImage before = image.copy();
        QVERIFY(boxBlur3(image.bits(), image.bytesPerLine(), 8, 8, 0, scratch));
        QVERIFY(boxBlur3(image.bits(), image.bytesPerLine(), 0, 8, 3, scratch));
        QCOMPARE(image, before);
        // The scratch must be this test's own: one used by an earlier blur would already have a
        // size.
        QCOMPARE(scratch.byteSize(), 0);
    }
};

VELMARINTH_TEST_MAIN_CORE(BoxBlurTest)
#include "tst_box_blur.moc"
