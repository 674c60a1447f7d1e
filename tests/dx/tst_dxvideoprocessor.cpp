// The video processor: conversions agree with the ffmpeg command line, the
// argument checks give their texts before touching pixels, and a
// destination rectangle leaves the rest of the output alone.

#include "recording/dx/DxVideoProcessor.h"
#include "tests/dx/DxTestUtil.h"
#include "tests/support/TestMain.h"

#include <QPainter>

using namespace velmarinth::recording::dx;
using namespace velmarinth::test::dx;
namespace gpu = velmarinth::platform::gpu;

// Drives DxVideoProcessor::blit between small textures and judges the pixels read back afterwards.
// Colour conversion is compared with ffmpeg's output for the same bytes, while rectangles, slices
// and scaling are checked with flat colours whose expected place is known. The remaining tests
// cover refused arguments and the number of cached converters. All tests share one device, but
// each creates its own processor, so converter counts start from zero.
class TstDxVideoProcessor : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void bgraToNv12MatchesFfmpeg_data();
    void bgraToNv12MatchesFfmpeg();
    void nv12ToBgraMatchesFfmpeg_data();
    void nv12ToBgraMatchesFfmpeg();
    void roundTripStaysClose();
    void matrixFlagChangesTheResult();
    void argumentChecks_data();
    void argumentChecks();
    void destinationRectLeavesTheRestUntouched();
    void scalesBgraIntoARect();
    void sourceRectPicksThePart();
    void convertersAreCachedPerSize();
    void arraySlicesAreAddressed();

private:
    // Set once by initTestCase and then used by every other test.
    std::shared_ptr<DxDevice> m_device;
};

// Qt Test calls this before any other slot and skips the rest if it fails, so the tests can
// dereference m_device without checking it again.
void TstDxVideoProcessor::initTestCase()
{
    m_device = DxDevice::acquireShared();
    QVERIFY(m_device);
}

void TstDxVideoProcessor::bgraToNv12MatchesFfmpeg_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("bt601");
    QTest::newRow("1920x1080 bt709") << 1920 << 1080 << false;
    QTest::newRow("1920x1080 bt601") << 1920 << 1080 << true;
    // The "odd" sizes are still even, as NV12 requires, but not multiples of 4: 1366 is 4 x 341 +
    // 2 and 318 is 4 x 79 + 2. They exercise rows that do not end on a convenient boundary.
    QTest::newRow("odd size 1366x766 bt709") << 1366 << 766 << false;
    QTest::newRow("odd size 318x238 bt601") << 318 << 238 << true;
}

void TstDxVideoProcessor::bgraToNv12MatchesFfmpeg()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, bt601);
    const QImage bars = colourBars(width, height, 3);
    gpu::TexturePtr in = uploadImage(*m_device, bars);
    gpu::TexturePtr out = m_device->createTexture(width, height, gpu::Format::NV12, 0x28);
    QVERIFY(in && out);
    DxVideoProcessor vp(m_device);
    QString why;
    // Each texture is followed by its slice, a flag saying whether it is YUV, and a rectangle,
    // where {} means the whole texture. The last two arguments choose BT.601 instead of BT.709 and
    // full instead of limited range.
    QVERIFY2(vp.blit(in.get(), 0, false, {}, out.get(), 0, true, {}, &why, bt601, false), qPrintable(why));

    const QByteArray ours = readTexture(*m_device, out.get());
    const QByteArray theirs = ffmpegBgraToNv12(packedBgra(bars), width, height,
                                               bt601 ? QStringLiteral("bt601") : QStringLiteral("bt709"));
    // NV12 takes one luma byte per pixel plus half as much chroma, so 1920x1080 gives 2073600 +
    // 1036800 = 3110400 bytes. A failed ffmpeg run is caught here, before the comparison.
    QCOMPARE(theirs.size(), qsizetype(width) * height * 3 / 2);
    // Two steps per byte are allowed for different rounding; a single byte further off fails the
    // test, and the message tells how many there were and where the first one lies.
    const Difference diff = compareBytes(ours, theirs, 2);
    qInfo() << "max difference" << diff.maxAbs;
    QVERIFY2(diff.over == 0, qPrintable(QStringLiteral("%1 bytes differ by more than 2 (max %2, first at %3)")
                                            .arg(diff.over).arg(diff.maxAbs).arg(diff.first)));

    // Limited range: white bars' luma sits well inside 16..235.
    const auto luma = static_cast<unsigned char>(ours[0]);
    QVERIFY(luma >= 16 && luma <= 235);
}

void TstDxVideoProcessor::nv12ToBgraMatchesFfmpeg_data()
{
    QTest::addColumn<bool>("bt601");
    QTest::addColumn<bool>("fullRange");
    QTest::newRow("bt709 limited") << false << false;
    QTest::newRow("bt601 limited") << true << false;
    QTest::newRow("bt709 full") << false << true;
}

// The range flag plays no part in making the source. It only decides how both sides read the same
// NV12 bytes back, so the full-range row is a fair comparison although those bytes were not
// produced as full range.
void TstDxVideoProcessor::nv12ToBgraMatchesFfmpeg()
{
    QFETCH(bool, bt601);
    QFETCH(bool, fullRange);
    const int width = 1920, height = 1080;
    const QString matrix = bt601 ? QStringLiteral("bt601") : QStringLiteral("bt709");
    // ffmpeg makes the NV12 source, so both sides start from the same bytes.
    const QByteArray nv12 = ffmpegBgraToNv12(packedBgra(colourBars(width, height, 5)), width, height, matrix);
    // Stops here if ffmpeg gave nothing, since the upload below needs a complete frame.
    QVERIFY(!nv12.isEmpty());
    gpu::TexturePtr in = uploadNv12(*m_device, nv12, width, height);
    gpu::TexturePtr out = m_device->createTexture(width, height, gpu::Format::BGRA8, 0x28);
    DxVideoProcessor vp(m_device);
    QString why;
    QVERIFY2(vp.blit(in.get(), 0, true, {}, out.get(), 0, false, {}, &why, bt601, fullRange), qPrintable(why));
    const QByteArray ours = readTexture(*m_device, out.get());
    const QByteArray theirs = ffmpegNv12ToBgra(nv12, width, height, matrix, fullRange);
    QCOMPARE(theirs.size(), ours.size());
    const Difference diff = compareBytes(ours, theirs, 2);
    qInfo() << "max difference" << diff.maxAbs;
    QVERIFY2(diff.over == 0, qPrintable(QStringLiteral("%1 bytes differ by more than 2 (max %2, first at %3)")
                                            .arg(diff.over).arg(diff.maxAbs).arg(diff.first)));
}

void TstDxVideoProcessor::roundTripStaysClose()
{
    // Flat colours survive BGRA -> NV12 -> BGRA within the rounding of
    // limited-range 8-bit video.
    const QRgb colours[] = {qRgb(200, 40, 30), qRgb(20, 180, 60), qRgb(30, 60, 220), qRgb(255, 255, 255), qRgb(0, 0, 0)};
    DxVideoProcessor vp(m_device);
    // Every colour goes through both matrices. The same flag is used in both directions, because
    // encoding with one matrix and decoding with the other would shift the colours far beyond the
    // tolerance.
    for (QRgb c : colours) {
        for (bool bt601 : {false, true}) {
            gpu::TexturePtr in = uploadImage(*m_device, solidImage(64, 32, c));
            gpu::TexturePtr mid = m_device->createTexture(64, 32, gpu::Format::NV12, 0x28);
            gpu::TexturePtr back = m_device->createTexture(64, 32, gpu::Format::BGRA8, 0x28);
            QVERIFY(vp.blit(in.get(), 0, false, {}, mid.get(), 0, true, {}, nullptr, bt601));
            QVERIFY(vp.blit(mid.get(), 0, true, {}, back.get(), 0, false, {}, nullptr, bt601));
            const QImage img = textureImage(*m_device, back.get());
            // A pixel near the middle stands for the whole flat picture. Each channel may move by
            // 3, so a red of 200 may come back as 197 to 203.
            const QRgb got = img.pixel(31, 15);
            QVERIFY2(std::abs(qRed(got) - qRed(c)) <= 3 && std::abs(qGreen(got) - qGreen(c)) <= 3
                         && std::abs(qBlue(got) - qBlue(c)) <= 3,
                     qPrintable(QStringLiteral("%1 came back as %2").arg(c, 0, 16).arg(got, 0, 16)));
        }
    }
}

void TstDxVideoProcessor::matrixFlagChangesTheResult()
{
    // Guards the comparisons above: the two matrices really differ.
    gpu::TexturePtr in = uploadImage(*m_device, colourBars(128, 64));
    gpu::TexturePtr a = m_device->createTexture(128, 64, gpu::Format::NV12, 0x28);
    gpu::TexturePtr b = m_device->createTexture(128, 64, gpu::Format::NV12, 0x28);
    DxVideoProcessor vp(m_device);
    QVERIFY(vp.blit(in.get(), 0, false, {}, a.get(), 0, true, {}, nullptr, false));
    QVERIFY(vp.blit(in.get(), 0, false, {}, b.get(), 0, true, {}, nullptr, true));
    // The limit of 10 is well above the 2 steps allowed elsewhere, so a converter that ignored the
    // flag could not slip through as rounding noise.
    QVERIFY(compareBytes(readTexture(*m_device, a.get()), readTexture(*m_device, b.get()), 2).maxAbs > 10);
}

// The rows fix the exact wording of each refusal; caseName selects the matching call in
// argumentChecks.
void TstDxVideoProcessor::argumentChecks_data()
{
    QTest::addColumn<QString>("caseName");
    QTest::addColumn<QString>("error");
    QTest::newRow("no device") << "nodevice" << "video processor has no device";
    QTest::newRow("no input") << "noinput" << "blit needs an input and an output texture";
    // Slices count from zero, so with 2 slices the valid indices are 0 and 1, and asking for 2 is
    // the first one out of range.
    QTest::newRow("input slice") << "slice" << "slice out of range (in 2 of 2, out 0 of 1)";
    // The numbers in brackets are the input and output formats, here BGRA8 and NV12. Flags 1/1 are
    // wrong about the input, and 0/0 in the next row are wrong about the output.
    QTest::newRow("yuv flag on bgra input") << "inyuv" << "inYuv/outYuv (1/1) disagree with the texture formats (87/103)";
    QTest::newRow("yuv flag missing on nv12 output") << "outyuv" << "inYuv/outYuv (0/0) disagree with the texture formats (87/103)";
    QTest::newRow("source one pixel too wide") << "srcrect" << "source rect 0,0 65x32 lies outside the 64x32 texture";
    // The rectangle starts inside but ends at 60 + 8 = 68, past the width of 64; it must be
    // refused, not clipped.
    QTest::newRow("destination outside") << "dstrect" << "destination rect 60,0 8x8 lies outside the 64x32 texture";
    QTest::newRow("same sub-resource") << "same" << "blit cannot read and write the same sub-resource";
}

void TstDxVideoProcessor::argumentChecks()
{
    QFETCH(QString, caseName);
    QFETCH(QString, error);
    gpu::TexturePtr bgra = uploadImage(*m_device, solidImage(64, 32, qRgb(1, 2, 3)));
    // Copies the plain texture's description and changes only the slice count, so nothing but the
    // slice index can be at fault in that case.
    gpu::TextureDesc arrayDesc = bgra->desc();
    arrayDesc.arraySize = 2;
    gpu::TexturePtr array = m_device->device()->createTexture(arrayDesc);
    gpu::TexturePtr nv12 = m_device->createTexture(64, 32, gpu::Format::NV12, 0x28);
    gpu::TexturePtr target = m_device->createTexture(64, 32, gpu::Format::BGRA8, 0x28);
    // Taken before any call, to show afterwards that a refused blit wrote nothing to its output.
    const QByteArray before = readTexture(*m_device, nv12.get());

    DxVideoProcessor vp(m_device);
    DxVideoProcessor orphan(nullptr);
    QString why;
    // Starts as true so that a caseName matching none of the branches fails the check below
    // instead of passing unnoticed.
    bool ok = true;
    if (caseName == QLatin1String("nodevice"))
        ok = orphan.blit(bgra.get(), 0, false, {}, nv12.get(), 0, true, {}, &why);
    else if (caseName == QLatin1String("noinput"))
        ok = vp.blit(nullptr, 0, false, {}, nv12.get(), 0, true, {}, &why);
    else if (caseName == QLatin1String("slice"))
        ok = vp.blit(array.get(), 2, false, {}, target.get(), 0, false, {}, &why);
    else if (caseName == QLatin1String("inyuv"))
        ok = vp.blit(bgra.get(), 0, true, {}, nv12.get(), 0, true, {}, &why);
    else if (caseName == QLatin1String("outyuv"))
        ok = vp.blit(bgra.get(), 0, false, {}, nv12.get(), 0, false, {}, &why);
    else if (caseName == QLatin1String("srcrect"))
        ok = vp.blit(bgra.get(), 0, false, QRect(0, 0, 65, 32), nv12.get(), 0, true, {}, &why);
    else if (caseName == QLatin1String("dstrect"))
        ok = vp.blit(bgra.get(), 0, false, {}, target.get(), 0, false, QRect(60, 0, 8, 8), &why);
    else if (caseName == QLatin1String("same"))
        ok = vp.blit(bgra.get(), 0, false, {}, bgra.get(), 0, false, {}, &why);
    QVERIFY(!ok);
    QCOMPARE(why, error);
    QCOMPARE(readTexture(*m_device, nv12.get()), before);
    QCOMPARE(vp.converterCount(), 0); // checks come before any converter
    // A null error pointer fails the same way.
    QVERIFY(!vp.blit(nullptr, 0, false, {}, nv12.get(), 0, true, {}, nullptr));
}

void TstDxVideoProcessor::destinationRectLeavesTheRestUntouched()
{
    // A grey NV12 frame; a red picture converted into its middle.
    QByteArray grey(64 * 48 * 3 / 2, char(128));
    // The first 64 x 48 = 3072 bytes are luma and become 100; the remaining 1536 are chroma and
    // stay at the neutral 128.
    std::fill(grey.begin(), grey.begin() + 64 * 48, char(100));
    gpu::TexturePtr out = uploadNv12(*m_device, grey, 64, 48);
    gpu::TexturePtr in = uploadImage(*m_device, solidImage(32, 16, qRgb(220, 20, 20)));
    DxVideoProcessor vp(m_device);
    // All edges are even, so the rectangle covers whole chroma samples and no sample is shared
    // between the picture and the grey around it.
    const QRect dest(16, 16, 32, 16);
    QString why;
    QVERIFY2(vp.blit(in.get(), 0, false, {}, out.get(), 0, true, dest, &why), qPrintable(why));
    const QByteArray bytes = readTexture(*m_device, out.get());
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            // The red converts to a luma of about 70 with BT.709 or 85 with BT.601, so 100 can
            // only mean that the background is still there.
            const auto v = static_cast<unsigned char>(bytes[y * 64 + x]);
            if (dest.contains(x, y))
                QVERIFY2(v != 100, qPrintable(QStringLiteral("inside %1,%2").arg(x).arg(y)));
            else
                QVERIFY2(v == 100, qPrintable(QStringLiteral("outside %1,%2 became %3").arg(x).arg(y).arg(v)));
        }
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 64; ++x) {
            const auto v = static_cast<unsigned char>(bytes[64 * 48 + y * 64 + x]);
            // Chroma has half the resolution, so pixels 16 to 47 across become samples 8 to 23 and
            // rows 16 to 31 become 8 to 15. x counts bytes, and dividing by 2 joins the two bytes
            // of one U/V pair.
            const bool inside = x / 2 >= 8 && x / 2 < 24 && y >= 8 && y < 16;
            if (!inside)
                QCOMPARE(int(v), 128);
        }
}

void TstDxVideoProcessor::scalesBgraIntoARect()
{
    gpu::TexturePtr in = uploadImage(*m_device, solidImage(40, 30, qRgb(10, 200, 90)));
    gpu::TexturePtr out = m_device->createTexture(100, 100, gpu::Format::BGRA8, 0x28);
    const float white[4] = {1, 1, 1, 1};
    // A known white background makes any pixel written outside the rectangle visible.
    QVERIFY(m_device->context()->clearRenderTarget(out.get(), 0, white));
    DxVideoProcessor vp(m_device);
    // The 40x30 picture is doubled to 80x60 and fills columns 10 to 89 and rows 20 to 79. The
    // checks below take the first and last covered pixels and their neighbours just outside, which
    // catches an edge that is off by one.
    QVERIFY(vp.blit(in.get(), 0, false, {}, out.get(), 0, false, QRect(10, 20, 80, 60)));
    const QImage img = textureImage(*m_device, out.get());
    // The mask drops alpha, so only the colour is compared; the untouched white pixels below are
    // compared with their alpha.
    QCOMPARE(img.pixel(50, 50) & 0xffffff, qRgb(10, 200, 90) & 0xffffff);
    QCOMPARE(img.pixel(10, 20) & 0xffffff, qRgb(10, 200, 90) & 0xffffff);
    QCOMPARE(img.pixel(89, 79) & 0xffffff, qRgb(10, 200, 90) & 0xffffff);
    QCOMPARE(img.pixel(9, 50), 0xffffffffu);
    QCOMPARE(img.pixel(90, 50), 0xffffffffu);
    QCOMPARE(img.pixel(50, 19), 0xffffffffu);
    QCOMPARE(img.pixel(50, 80), 0xffffffffu);
}

void TstDxVideoProcessor::sourceRectPicksThePart()
{
    QImage src = solidImage(64, 64, qRgb(0, 0, 255));
    // The temporary painter is destroyed at the end of this statement, so the drawing is finished
    // before the image is uploaded.
    QPainter(&src).fillRect(QRect(32, 0, 32, 64), QColor(255, 0, 0));
    gpu::TexturePtr in = uploadImage(*m_device, src);
    gpu::TexturePtr out = m_device->createTexture(16, 16, gpu::Format::BGRA8, 0x28);
    DxVideoProcessor vp(m_device);
    // Columns 40 to 55 lie wholly in the red right half, which begins at 32. If the rectangle were
    // ignored, the whole picture would be shrunk into the output and its left side would be blue.
    QVERIFY(vp.blit(in.get(), 0, false, QRect(40, 8, 16, 16), out.get(), 0, false, {}));
    const QImage img = textureImage(*m_device, out.get());
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            QCOMPARE(img.pixel(x, y) & 0xffffff, 0xff0000u);
}

void TstDxVideoProcessor::convertersAreCachedPerSize()
{
    gpu::TexturePtr in = uploadImage(*m_device, colourBars(64, 64));
    gpu::TexturePtr out = m_device->createTexture(64, 64, gpu::Format::NV12, 0x28);
    gpu::TexturePtr other = m_device->createTexture(32, 32, gpu::Format::NV12, 0x28);
    DxVideoProcessor vp(m_device);
    QCOMPARE(vp.converterCount(), 0);
    QVERIFY(vp.blit(in.get(), 0, false, {}, out.get(), 0, true, {}));
    QVERIFY(vp.blit(in.get(), 0, false, {}, out.get(), 0, true, {}));
    // The second identical blit must find the converter made by the first; the smaller output
    // after it needs one of its own.
    QCOMPARE(vp.converterCount(), 1);
    QVERIFY(vp.blit(in.get(), 0, false, {}, other.get(), 0, true, {}));
    QCOMPARE(vp.converterCount(), 2);
    // The cache is bounded: many sizes do not pile up.
    for (int w = 2; w <= 40; w += 2)
        QVERIFY(vp.blit(in.get(), 0, false, {}, out.get(), 0, true, QRect(0, 0, w, 8)));
    // The loop asks for 20 different widths, 2 to 40. Keeping a converter for each of them and the
    // two before would make 22, so older ones have to be dropped to stay within 8.
    QVERIFY(vp.converterCount() <= 8);
}

void TstDxVideoProcessor::arraySlicesAreAddressed()
{
    gpu::TextureDesc desc;
    desc.width = 32;
    desc.height = 16;
    desc.format = gpu::Format::NV12;
    desc.arraySize = 3;
    desc.bindFlags = 0x28;
    gpu::TexturePtr array = m_device->device()->createTexture(desc);
    gpu::TexturePtr red = uploadImage(*m_device, solidImage(32, 16, qRgb(230, 10, 10)));
    gpu::TexturePtr back = m_device->createTexture(32, 16, gpu::Format::BGRA8, 0x28);
    DxVideoProcessor vp(m_device);
    QVERIFY(vp.blit(red.get(), 0, false, {}, array.get(), 2, true, {}));
    // Slice 1 must still be all zero after writing slice 2, which relies on a new texture starting
    // out zeroed. Its size is 32 x 16 x 3 / 2 = 768 bytes, written here as 32 x 24.
    QCOMPARE(readTexture(*m_device, array.get(), 1), QByteArray(32 * 24, 0));
    QVERIFY(vp.blit(array.get(), 2, true, {}, back.get(), 0, false, {}));
    // Reading a blank slice by mistake would give no red at all, because zero luma and chroma
    // decode to a red of 0. The limit of 200 leaves the original 230 ample room for rounding.
    QVERIFY(qRed(textureImage(*m_device, back.get()).pixel(5, 5)) > 200);
}

VELMARINTH_TEST_MAIN(TstDxVideoProcessor)
#include "tst_dxvideoprocessor.moc"
