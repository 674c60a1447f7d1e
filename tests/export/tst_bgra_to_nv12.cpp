// The BGRA-to-NV12 conversion: exact values, refusals, every SIMD path
// against the scalar form, and the bytes against ffmpeg's BT.709 limited
// range conversion.

#include "recording/render/BgraToNv12.h"
#include "tests/export/ExportTestSupport.h"
#include "tests/support/TestMain.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

// Checks the converter by forcing its scalar and SIMD paths on the same pictures and comparing
// whole buffers. Flat colours fix the absolute values, seeded random pictures test that the paths
// agree, and an ffmpeg run over the same pixels gives an outside reference. The output is read as
// one buffer: a full-size luma plane, then a half-height plane of interleaved U and V bytes. Fixed
// seeds give the same pixels on each run, so a failure can be repeated.
QImage randomImage(int width, int height, quint32 seed, QImage::Format format = QImage::Format_ARGB32)
{
    QRandomGenerator rng(seed);
    QImage image(width, height, format);
    for (int y = 0; y < height; ++y) {
        // Pixels are written as 32-bit words, so the format must have 32 bits per pixel. The top
        // byte is random too, which also exercises the converter with arbitrary alpha.
        auto *row = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] = rng.generate();
    }
    return image;
}

} // namespace

// Qt Test calls each slot once per row that its _data slot adds, and a new column needs a matching
// QFETCH of the same type.
class TestBgraToNv12 : public QObject {
    Q_OBJECT

private slots:
    void flatColours_data()
    {
        QTest::addColumn<QRgb>("colour");
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("u");
        QTest::addColumn<int>("v");
        // Limited range runs from luma 16 for black to 235 for white, with chroma centred on 128.
        // White's U of 127 is compared exactly, so a change in the converter's rounding shows up
        // here.
        QTest::newRow("white") << qRgb(255, 255, 255) << 235 << 127 << 128;
        QTest::newRow("black") << qRgb(0, 0, 0) << 16 << 128 << 128;
        // BT.709 worked by hand: Y = 16 + 219 * 0.2126 = 62.6, rounded to 63, and V reaches its
        // limit of 240.
        QTest::newRow("red") << qRgb(255, 0, 0) << 63 << 102 << 240;
        QTest::newRow("blue") << qRgb(0, 0, 255) << 32 << 240 << 118;
    }

    void flatColours()
    {
        QFETCH(QRgb, colour);
        QFETCH(int, y);
        QFETCH(int, u);
        QFETCH(int, v);
        // 36 wide: two SIMD blocks and a scalar rest on every path.
        for (const auto path : {BgraToNv12::Path::Scalar, BgraToNv12::Path::Sse2, BgraToNv12::Path::Avx2}) {
            QImage image(36, 4, QImage::Format_RGB32);
            image.fill(colour);
            QByteArray out;
            QString error;
            QVERIFY(BgraToNv12().convert(image, out, &error, path));
            // 36 x 4 pixels give 144 luma bytes and 72 chroma bytes, 216 in all, because each 2x2
            // block shares one U and one V.
            QCOMPARE(out.size(), 36 * 4 * 3 / 2);
            const auto *bytes = reinterpret_cast<const uchar *>(out.constData());
            for (int i = 0; i < 36 * 4; ++i)
                QCOMPARE(int(bytes[i]), y);
            // Chroma starts at byte 144 and alternates U, V, hence the step of two.
            for (int i = 36 * 4; i < out.size(); i += 2) {
                QCOMPARE(int(bytes[i]), u);
                QCOMPARE(int(bytes[i + 1]), v);
            }
        }
    }

    void refusals_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("expected");
        QTest::newRow("null") << QSize() << "BgraToNv12: null image";
        QTest::newRow("1x2") << QSize(1, 2) << "BgraToNv12: size must be even, got 1x2";
        QTest::newRow("3x2") << QSize(3, 2) << "BgraToNv12: size must be even, got 3x2";
        QTest::newRow("4x3") << QSize(4, 3) << "BgraToNv12: size must be even, got 4x3";
    }

    void refusals()
    {
        QFETCH(QSize, size);
        QFETCH(QString, expected);
        // A default QSize is invalid (-1 x -1), so the "null" row turns into a null QImage.
        const QImage image = size.isValid() ? QImage(size, QImage::Format_RGB32) : QImage();
        QByteArray out;
        QString error;
        QVERIFY(!BgraToNv12().convert(image, out, &error));
        QCOMPARE(error, expected);
        QVERIFY(!BgraToNv12().convert(image, out, nullptr)); // no text wanted
    }

    void otherFormatsAreConverted()
    {
        const QImage argb = randomImage(34, 6, 7, QImage::Format_RGB32);
        QByteArray expected, got;
        QVERIFY(BgraToNv12().convert(argb, expected, nullptr, BgraToNv12::Path::Scalar));
        // RGB888 has no fourth byte, so this input holds the same colours without the random top
        // byte and must give the same NV12 bytes.
        QVERIFY(BgraToNv12().convert(argb.convertToFormat(QImage::Format_RGB888), got, nullptr));
        QCOMPARE(got, expected);
        // Alpha is ignored.
        QImage transparent = argb.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < transparent.height(); ++y)
            for (int x = 0; x < transparent.width(); ++x)
                transparent.setPixel(x, y, transparent.pixel(x, y) & 0x00FFFFFF);
        QVERIFY(BgraToNv12().convert(transparent, got, nullptr));
        QCOMPARE(got, expected);
    }

    // Random pictures of widths around the 16-pixel blocks: every path gives
    // the scalar form's bytes, also from images whose rows are padded.
    void simdEqualsScalar()
    {
        QRandomGenerator rng(12345);
        for (int round = 0; round < 60; ++round) {
            // Even widths from 2 to 278 and heights from 2 to 10. Widths below 16 have no full
            // block at all, so they test the remainder handling by itself.
            const int width = 2 * int(rng.bounded(1, 140));
            const int height = 2 * int(rng.bounded(1, 6));
            const QImage image = randomImage(width, height, rng.generate());
            QByteArray scalar;
            QVERIFY(BgraToNv12().convert(image, scalar, nullptr, BgraToNv12::Path::Scalar));
            for (const auto path : {BgraToNv12::Path::Sse2, BgraToNv12::Path::Avx2, BgraToNv12::Path::Auto}) {
                QByteArray simd;
                QVERIFY(BgraToNv12().convert(image, simd, nullptr, path));
                QVERIFY2(simd == scalar, qPrintable(QStringLiteral("width %1 path %2").arg(width).arg(int(path))));
            }
        }
        // A view into a wider picture: rows longer than the width.
        const QImage wide = randomImage(100, 8, 99);
        // This QImage constructor borrows the pixels, so wide must outlive view. Each row uses 192
        // of its 400 bytes, and a path that stepped by width instead of bytesPerLine would read
        // the wrong pixels from the second row on.
        const QImage view(wide.constBits(), 48, 8, wide.bytesPerLine(), QImage::Format_ARGB32);
        QByteArray a, b;
        QVERIFY(BgraToNv12().convert(view, a, nullptr, BgraToNv12::Path::Scalar));
        QVERIFY(BgraToNv12().convert(view, b, nullptr, BgraToNv12::Path::Auto));
        QCOMPARE(a, b);
    }

    // ffmpeg's BT.709 limited-range conversion of a picture of flat 16x16
    // blocks: within 1 everywhere inside the blocks (away from the reach of
    // the scaler's chroma filter).
    void matchesFfmpeg()
    {
        QTemporaryDir dir;
        const int w = 256, h = 128;
        QRandomGenerator rng(4242);
        QImage image(w, h, QImage::Format_ARGB32);
        for (int by = 0; by < h; by += 16)
            for (int bx = 0; bx < w; bx += 16) {
                // Each block gets one opaque colour, so averaging a 2x2 group inside a block
                // changes nothing.
                const QRgb c = 0xFF000000 | (rng.generate() & 0xFFFFFF);
                for (int y = by; y < by + 16; ++y)
                    for (int x = bx; x < bx + 16; ++x)
                        image.setPixel(x, y, c);
            }
        const QString in = dir.filePath("in.bgra");
        // ARGB32 lies in memory as B, G, R, A on a little-endian machine, which is ffmpeg's bgra.
        // Rows of 256 * 4 bytes need no padding, so the buffer is exactly one raw frame.
        QVERIFY(writeFile(in, QByteArray(reinterpret_cast<const char *>(image.constBits()), image.sizeInBytes())));
        QByteArray ref;
        QCOMPARE(runProcess("ffmpeg", {"-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", "256x128", "-i",
                                       in, "-vf", "scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int",
                                       "-pix_fmt", "nv12", "-f", "rawvideo", "-"},
                            &ref),
                 0);
        QCOMPARE(ref.size(), w * h * 3 / 2);
        QByteArray ours;
        QVERIFY(BgraToNv12().convert(image, ours, nullptr));
        const auto *a = reinterpret_cast<const uchar *>(ours.constData());
        const auto *b = reinterpret_cast<const uchar *>(ref.constData());
        int worst = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (x % 16 < 2 || x % 16 > 13 || y % 16 < 2 || y % 16 > 13)
                    continue;
                worst = std::max(worst, std::abs(a[y * w + x] - b[y * w + x]));
            }
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w; ++x) {
                // U and V of a pair belong to the same two pixel columns, so both bytes take the
                // even column for the distance test.
                const int px = x & ~1;
                if (px % 16 < 4 || px % 16 > 10 || (2 * y) % 16 < 4 || (2 * y) % 16 > 10)
                    continue;
                worst = std::max(worst, std::abs(a[w * h + y * w + x] - b[w * h + y * w + x]));
            }
        QVERIFY2(worst <= 1, qPrintable(QStringLiteral("largest difference %1").arg(worst)));
    }
};

VELMARINTH_TEST_MAIN_CORE(TestBgraToNv12)
#include "tst_bgra_to_nv12.moc"
