// The capture canvas: size rules, letterboxing with black bars that stay
// black, trimmed source rectangles, and strokes drawn straight into the
// texture, seen both in the texture and in an encoded file.

#include "recording/dx/DxCanvas.h"
#include "recording/dx/DxCaptureEncoder.h"
#include "tests/dx/DxTestUtil.h"
#include "tests/support/TestMain.h"

#include <QTemporaryDir>

using namespace velmarinth::recording::dx;
using namespace velmarinth::test::dx;
namespace gpu = velmarinth::platform::gpu;

namespace {

// Alpha is ignored. The default tolerance of 0 demands exact black, which suits pixels read
// straight from the texture.
bool isBlack(QRgb p, int tolerance = 0)
{
    return qRed(p) <= tolerance && qGreen(p) <= tolerance && qBlue(p) <= tolerance;
}

// Width of the run of non-black pixels of a column crossing a horizontal
// stroke, measured on an image.
int strokeThickness(const QImage &image, int x)
{
    // Counts every pixel in the column with red above 128, connected or not, so pick a column that
    // a single stroke crosses. The stroke's colour needs a strong red part.
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        if (qRed(image.pixel(x, y)) > 128)
            ++n;
    return n;
}

} // namespace

// Qt Test runs initTestCase first and then each test slot, feeding initChecksTheSize from its
// _data slot. The tests share one device but build their own canvas, so nothing drawn in one can
// affect another.
class TstDxCanvas : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void initChecksTheSize_data();
    void initChecksTheSize();
    void callsBeforeInitFail();
    void letterboxesAFourByThreeSource();
    void barsStayBlackEveryFrame();
    void oddSourceRectIsTrimmedToEven();
    void sourceRectOutsideTheSource();
    void strokesAreDrawnIntoTheTexture();
    void singlePointStrokesLeaveTheCanvasAlone();
    void thinStrokesAreOnePixel();
    void letterboxAndStrokesSurviveEncoding();

private:
    // Acquired once in initTestCase and shared by the canvases, the texture helpers and the
    // encoder.
    std::shared_ptr<DxDevice> m_device;
};

void TstDxCanvas::initTestCase()
{
    m_device = DxDevice::acquireShared();
    // A failure here makes Qt Test skip all the test slots, so they can dereference m_device
    // without checking it.
    QVERIFY(m_device);
}

void TstDxCanvas::initChecksTheSize_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("ok");
    // The rows cover an odd width, a size that is even but below the minimum, the minimum itself
    // and a common video size.
    QTest::newRow("1921x1080") << 1921 << 1080 << false;
    QTest::newRow("0x0") << 0 << 0 << false;
    QTest::newRow("2x2") << 2 << 2 << true;
    QTest::newRow("1920x1080") << 1920 << 1080 << true;
}

void TstDxCanvas::initChecksTheSize()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, ok);
    DxCanvas canvas(m_device);
    QString why;
    QCOMPARE(canvas.init(width, height, &why), ok);
    if (ok) {
        QVERIFY(canvas.texture());
        // The texture must have the requested size, without rounding, and exactly these bind
        // flags: one more or one less fails.
        QCOMPARE(canvas.texture()->width(), width);
        QCOMPARE(canvas.texture()->format(), gpu::Format::BGRA8);
        QCOMPARE(canvas.texture()->desc().bindFlags, 0x28u);
    } else {
        QCOMPARE(why, QStringLiteral("canvas size must be even and at least 2x2 (got %1x%2)").arg(width).arg(height));
        QVERIFY(!canvas.texture());
    }
    // The size is valid here, so the missing device is the one reason left for init to fail.
    DxCanvas orphan(nullptr);
    QVERIFY(!orphan.init(2, 2, &why));
    QCOMPARE(why, QStringLiteral("no device"));
}

void TstDxCanvas::callsBeforeInitFail()
{
    DxCanvas canvas(m_device);
    QString why;
    QVERIFY(!canvas.clear(&why));
    QCOMPARE(why, QStringLiteral("canvas not initialised"));
    QVERIFY(!canvas.drawStrokes({{QPointF(0, 0), QPointF(1, 1)}}, Qt::red, 2, &why));
    QCOMPARE(why, QStringLiteral("canvas not initialised"));
    // The source is valid, so the first renderSource can fail for the missing init alone. After
    // init the same message must come back for a null source.
    gpu::TexturePtr src = uploadImage(*m_device, solidImage(8, 8, qRgb(9, 9, 9)));
    QVERIFY(!canvas.renderSource(src.get(), {}, &why));
    QCOMPARE(why, QStringLiteral("canvas not initialised or no source"));
    QVERIFY(canvas.init(16, 16));
    QVERIFY(!canvas.renderSource(nullptr, {}, &why));
    QCOMPARE(why, QStringLiteral("canvas not initialised or no source"));
}

// The scale is the smaller of 1280 / 640 = 2 and 720 / 480 = 1.5, so the picture fills the height
// and leaves (1280 - 960) / 2 = 160 columns on each side.
void TstDxCanvas::letterboxesAFourByThreeSource()
{
    DxCanvas canvas(m_device);
    QVERIFY(canvas.init(1280, 720));
    gpu::TexturePtr src = uploadImage(*m_device, solidImage(640, 480, qRgb(30, 200, 60)));
    QString why;
    QVERIFY2(canvas.renderSource(src.get(), {}, &why), qPrintable(why));
    const QImage out = textureImage(*m_device, canvas.texture());
    // 4:3 into 16:9: 960x720 centred, 160-pixel bars left and right.
    for (int y : {0, 360, 719}) {
        // Columns 159 and 160, and 1119 and 1120, sit on either side of the picture's edges, so a
        // shift or blur of one pixel fails. The mask drops alpha from the comparison.
        QVERIFY(isBlack(out.pixel(0, y)));
        QVERIFY(isBlack(out.pixel(159, y)));
        QCOMPARE(out.pixel(160, y) & 0xffffff, qRgb(30, 200, 60) & 0xffffffu);
        QCOMPARE(out.pixel(1119, y) & 0xffffff, qRgb(30, 200, 60) & 0xffffffu);
        QVERIFY(isBlack(out.pixel(1120, y)));
        QVERIFY(isBlack(out.pixel(1279, y)));
    }
    QCOMPARE(canvas.width(), 1280);
    QCOMPARE(canvas.height(), 720);
}

void TstDxCanvas::barsStayBlackEveryFrame()
{
    DxCanvas canvas(m_device);
    QVERIFY(canvas.init(320, 180));
    gpu::TexturePtr wide = uploadImage(*m_device, solidImage(320, 180, qRgb(250, 250, 250)));
    // Scaled by 180 / 200 = 0.9 this becomes 90x180 and covers columns 115 to 204. Columns 5 and
    // 314 are therefore bars, and column 160 is picture.
    gpu::TexturePtr tall = uploadImage(*m_device, solidImage(100, 200, qRgb(250, 0, 0)));
    QVERIFY(canvas.renderSource(wide.get(), {}));
    QVERIFY(canvas.renderSource(tall.get(), {}));
    const QImage out = textureImage(*m_device, canvas.texture());
    // The earlier white frame does not show through the bars of the next.
    QVERIFY(isBlack(out.pixel(5, 90)));
    QVERIFY(isBlack(out.pixel(314, 90)));
    QCOMPARE(out.pixel(160, 90) & 0xffffff, 0xfa0000u);
    // The centre was red a moment ago, so black there shows that clear wipes the picture as well
    // as the bars.
    QVERIFY(canvas.clear());
    QVERIFY(isBlack(textureImage(*m_device, canvas.texture()).pixel(160, 90)));
}

void TstDxCanvas::oddSourceRectIsTrimmedToEven()
{
    // A 1919x1079 part of a frame whose last column and row are red: the
    // trim to 1918x1078 leaves them out, so no red reaches the canvas.
    QImage src = solidImage(1920, 1080, qRgb(0, 0, 200));
    // Column 1918 and row 1078 are the last ones inside the 1919x1079 rectangle, counting from 0.
    for (int y = 0; y < 1080; ++y)
        src.setPixel(1918, y, qRgb(255, 0, 0));
    for (int x = 0; x < 1920; ++x)
        src.setPixel(x, 1078, qRgb(255, 0, 0));
    gpu::TexturePtr texture = uploadImage(*m_device, src);
    DxCanvas canvas(m_device);
    // The canvas has exactly the trimmed size, so the picture is drawn 1:1. Without the trim, 1919
    // columns would be squeezed into 1918 and red would bleed into the edge.
    QVERIFY(canvas.init(1918, 1078));
    QVERIFY(canvas.renderSource(texture.get(), QRect(0, 0, 1919, 1079)));
    const QImage out = textureImage(*m_device, canvas.texture());
    // These pixels lie on the canvas's last column and last row, next to where the red was cut
    // off; 0xc8 is the blue value 200.
    QCOMPARE(out.pixel(1917, 500) & 0xffffff, 0x0000c8u);
    QCOMPARE(out.pixel(900, 1077) & 0xffffff, 0x0000c8u);
}

void TstDxCanvas::sourceRectOutsideTheSource()
{
    gpu::TexturePtr texture = uploadImage(*m_device, solidImage(64, 64, qRgb(1, 2, 3)));
    DxCanvas canvas(m_device);
    QVERIFY(canvas.init(32, 32));
    QString why;
    // The rectangle misses the 64x64 source completely. The next one does overlap it, but its
    // single remaining column is trimmed to an even width of 0, so it counts as empty too.
    QVERIFY(!canvas.renderSource(texture.get(), QRect(100, 100, 20, 20), &why));
    QCOMPARE(why, QStringLiteral("empty source rect"));
    QVERIFY(!canvas.renderSource(texture.get(), QRect(63, 0, 10, 10), &why)); // one column left after clipping
    QCOMPARE(why, QStringLiteral("empty source rect"));
    QVERIFY(canvas.renderSource(texture.get(), QRect(-10, -10, 40, 40), &why)); // clipped to the source
}

// One call draws two strokes, the second with a corner, so both separate strokes and joined
// segments are covered.
void TstDxCanvas::strokesAreDrawnIntoTheTexture()
{
    DxCanvas canvas(m_device);
    QVERIFY(canvas.init(200, 100));
    QVERIFY(canvas.clear());
    QString why;
    QVERIFY2(canvas.drawStrokes({{QPointF(20, 50), QPointF(180, 50)}, {QPointF(100, 10), QPointF(100, 90), QPointF(150, 90)}},
                                QColor(255, 0, 0), 8, &why),
             qPrintable(why));
    const QImage out = textureImage(*m_device, canvas.texture());
    QCOMPARE(out.pixel(60, 50) & 0xffffff, 0xff0000u);
    // This pixel is on the second segment of the second stroke, so it fails if just the first two
    // points are drawn.
    QCOMPARE(out.pixel(125, 90) & 0xffffff, 0xff0000u);
    // Width 8 centred on y = 50 covers rows 46 to 53. Column 60 is clear of the other stroke,
    // which starts near column 96.
    QCOMPARE(strokeThickness(out, 60), 8);
    // Round caps reach past the end point by half the width.
    QVERIFY(qRed(out.pixel(183, 50)) > 128);
    QVERIFY(isBlack(out.pixel(190, 50)));
    QVERIFY(isBlack(out.pixel(10, 10)));
}

void TstDxCanvas::singlePointStrokesLeaveTheCanvasAlone()
{
    DxCanvas canvas(m_device);
    QVERIFY(canvas.init(64, 64));
    QVERIFY(canvas.clear());
    // The raw bytes are compared, so a change in any pixel, alpha included, is noticed.
    const QByteArray before = readTexture(*m_device, canvas.texture());
    QString why = QStringLiteral("untouched");
    // A single point, a stroke without points and an empty list all count as success, and success
    // must leave the message string as it was.
    QVERIFY(canvas.drawStrokes({{QPointF(10, 10)}, {}}, Qt::white, 10, &why));
    QVERIFY(canvas.drawStrokes({}, Qt::white, 10, &why));
    QCOMPARE(why, QStringLiteral("untouched"));
    QCOMPARE(readTexture(*m_device, canvas.texture()), before);
}

void TstDxCanvas::thinStrokesAreOnePixel()
{
    DxCanvas canvas(m_device);
    QVERIFY(canvas.init(100, 40));
    QVERIFY(canvas.clear());
    // On a pixel centre, so the 1-pixel line covers exactly one row.
    QVERIFY(canvas.drawStrokes({{QPointF(10, 20.5), QPointF(90, 20.5)}}, QColor(255, 0, 0), 0.3));
    QCOMPARE(strokeThickness(textureImage(*m_device, canvas.texture()), 50), 1);
}

void TstDxCanvas::letterboxAndStrokesSurviveEncoding()
{
    const int w = 640, h = 360;
    DxCanvas canvas(m_device);
    QVERIFY(canvas.init(w, h));
    gpu::TexturePtr src = uploadImage(*m_device, solidImage(480, 360, qRgb(40, 90, 200))); // 4:3
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("canvas.mp4"));
    DxCaptureEncoder enc;
    QString why;
    QVERIFY(enc.open(m_device, {file, w, h, 30, 8000000}, &why));
    for (int i = 0; i < 3; ++i) {
        // The source goes first, because it repaints the whole canvas and would cover the stroke.
        // The encoder then takes the finished texture.
        QVERIFY(canvas.renderSource(src.get(), {}, &why));
        QVERIFY(canvas.drawStrokes({{QPointF(200, 180.5), QPointF(440, 180.5)}}, QColor(255, 255, 255), 12, &why));
        QVERIFY(enc.writeFrame(canvas.texture(), i, &why));
    }
    // The file must be finished before it is decoded below.
    QVERIFY(enc.finish(&why));
    const QList<QByteArray> frames = decodeFrames(file, w, h);
    QCOMPARE(frames.size(), 3);
    for (const QByteArray &f : frames) {
        // Bars: 80 pixels each side, black after decoding.
        QVERIFY(meanChannel(f, w, QRect(0, 0, 70, h), 1) < 4);
        QVERIFY(meanChannel(f, w, QRect(570, 0, 70, h), 1) < 4);
        QVERIFY(meanChannel(f, w, QRect(100, 20, 80, 40), 0) > 180); // the blue picture
        // The 12-pixel white stroke: bright across its width, not beyond.
        int bright = 0;
        // Centred on 180.5, the stroke spans 174.5 to 186.5: 11 whole rows, 175 to 185, and half
        // of rows 174 and 186. The range 11 to 14 leaves room for those and for encoding loss. The
        // limit of 200 is far above the picture's green of 90.
        for (int y = 150; y < 210; ++y)
            if (static_cast<unsigned char>(f[(qsizetype(y) * w + 320) * 4 + 1]) > 200)
                ++bright;
        QVERIFY2(bright >= 11 && bright <= 14, qPrintable(QString::number(bright)));
    }
}

VELMARINTH_TEST_MAIN(TstDxCanvas)
#include "tst_dxcanvas.moc"
