// The editor's device preview: a view-sized frame with its timings, nothing
// uploaded for a repeated frame, layers that come and go, resizing, RGB888
// input, and the switch that turns the preview off.

#include "recording/dx/DxPreview.h"
#include "recording/dx/DxRaster.h"
#include "recording/render/CompositeRenderer.h"
#include "tests/render/RenderTestSupport.h"
#include "tests/support/TestMain.h"

using namespace velmarinth::recording;
using namespace velmarinth::recording::dx;
using namespace velmarinth::test::render;

namespace {

// The camera has no rounding and no border, so its centre pixel carries the camera image's own
// colour and can be compared without tolerance.
SmartProject previewProject()
{
    SmartProject p = plainProject();
    p.background.enabled = true;
    p.background.padding = 0.05;
    p.background.color = QStringLiteral("#203050");
    p.camera.enabled = true;
    p.camera.track = QStringLiteral("camera.mp4");
    p.camera.round = 0.0;
    p.camera.border = false;
    return p;
}

} // namespace

class DxPreviewTest : public QObject {
    Q_OBJECT

private slots:
    // Each refusal is checked twice, by the return value and by the exact error text. The first
    // render comes before init on purpose, and the same object is then initialised and used for
    // the view sizes.
    void refusals()
    {
        const auto composite = makeComposite(previewProject());
        const QImage screen = flatImage(320, 180, 0xffd02020);
        QImage out;
        QString error;
        DxPreview preview;
        QVERIFY(!preview.render(*composite, 1.0, screen, {}, {}, QSize(320, 180), &out, &error));
        QCOMPARE(error, QStringLiteral("not initialised"));
        QVERIFY(preview.init(&error));
        // One bad side is enough for a refusal: the sizes cover both sides zero, only the width
        // zero, and a negative height.
        for (const QSize &view : {QSize(0, 0), QSize(0, 100), QSize(100, -1)}) {
            QVERIFY(!preview.render(*composite, 1.0, screen, {}, {}, view, &out, &error));
            QCOMPARE(error, QStringLiteral("empty view"));
        }
        // Still usable after a refusal.
        QVERIFY(preview.render(*composite, 1.0, screen, {}, {}, QSize(160, 90), &out, &error));

        // The variable belongs to the whole process, so it is cleared again for the later test
        // functions, which initialise previews of their own. A second object is needed because the
        // first has already passed init.
        qputenv("VELMARINTH_DX_OFF", "preview");
        DxPreview off;
        QVERIFY(!off.init(&error));
        qunsetenv("VELMARINTH_DX_OFF");
        QCOMPARE(error, QStringLiteral("the GPU preview is switched off by VELMARINTH_DX_OFF=preview"));
        // A preview whose init was refused must answer like one that was never initialised, not
        // crash or draw.
        QVERIFY(!off.render(*composite, 1.0, screen, {}, {}, QSize(160, 90), &out, &error));
        QCOMPARE(error, QStringLiteral("not initialised"));
    }

    void framesUploadsAndResizing()
    {
        const auto composite = makeComposite(previewProject());
        const QImage screen = detailImage(1280, 720);
        const QImage camera = flatImage(200, 200, 0xff20c040);
        DxPreview preview;
        QVERIFY(preview.init());
        QImage out;
        QString error;
        QVERIFY2(preview.render(*composite, 1.0, screen, camera, {}, QSize(640, 360), &out, &error), qPrintable(error));
        QCOMPARE(out.size(), QSize(640, 360));
        QCOMPARE(out.format(), QImage::Format_RGB32);
        DxPreviewTimings timings = preview.lastTimings();
        // One upload for the screen and one for the camera; the empty third image adds none.
        QCOMPARE(timings.uploads, 2);
        QVERIFY(timings.uploadMs >= 0.0 && timings.renderMs > 0.0 && timings.readbackMs >= 0.0);

        // The preview shows what the renderer paints.
        const QImage expected = renderFrame(*composite, 1.0, QSize(640, 360), layersFor(*composite, 1.0, QSize(640, 360), screen, camera));
        // Counts pixels, not distances: the comparison adds 0 or 1 for each pixel.
        qint64 far = 0;
        for (int y = 0; y < 360; ++y)
            for (int x = 0; x < 640; ++x)
                far += colourDistance(out.pixel(x, y), expected.pixel(x, y)) > 3;
        // The integer limit is 230400 / 1000 = 230, so at most 229 pixels may be off by more than
        // 3.
        QVERIFY2(far < 640 * 360 / 1000, qPrintable(QString::number(far)));
        // The camera's rectangle in view pixels. Its centre is reused below to see whether the
        // bubble is there.
        const QRectF c = mapRect(composite->cameraStateAt(1.0), QRectF(0, 0, 640, 360));
        COMPARE_COLOUR(out.pixel(c.center().toPoint()), 0xff20c040, 0);

        // The same paused frame again: nothing uploaded, the same picture.
        const QImage first = out.copy();
        QVERIFY(preview.render(*composite, 1.0, screen, camera, {}, QSize(640, 360), &out, &error));
        QCOMPARE(preview.lastTimings().uploads, 0);
        // The match must be exact. The deep copy taken before the call keeps the reference
        // independent of whatever render does to out.
        QCOMPARE(out, first);

        // The camera goes away: its slot empties and the bubble is gone.
        QVERIFY(preview.render(*composite, 1.0, screen, QImage(), {}, QSize(640, 360), &out, &error));
        // Emptying a slot does not count as an upload, and the screen is unchanged, so the count
        // is 0.
        QCOMPARE(preview.lastTimings().uploads, 0);
        QVERIFY(colourDistance(out.pixel(c.center().toPoint()), 0xff20c040) > 40);
        // ...and comes back: one upload.
        QVERIFY(preview.render(*composite, 1.0, screen, camera, {}, QSize(640, 360), &out, &error));
        // Only the camera is sent again; the screen's slot has to survive the frame without a
        // camera.
        QCOMPARE(preview.lastTimings().uploads, 1);

        // Resizing the view gives a frame of the new size.
        QVERIFY(preview.render(*composite, 1.0, screen, camera, {}, QSize(333, 201), &out, &error));
        QCOMPARE(out.size(), QSize(333, 201));
        // Uploads follow the source images, not the view, so a new view size alone must cost none.
        QCOMPARE(preview.lastTimings().uploads, 0);
        QVERIFY(preview.render(*composite, 1.0, screen, camera, {}, QSize(640, 360), &out, &error));
        // Returning to the first size must give the first picture exactly, with nothing left over
        // from the 333 by 201 frame.
        QCOMPARE(out, first);

        // A changed picture of the same size is uploaded again.
        QImage moved = detailImage(1280, 720, 7);
        QVERIFY(preview.render(*composite, 1.0, moved, camera, {}, QSize(640, 360), &out, &error));
        // With equal dimensions only the image's identity tells the change. The camera is the
        // same, hence 1 and not 2.
        QCOMPARE(preview.lastTimings().uploads, 1);
        QVERIFY(out != first);
    }

    // The RGB32 frame is the reference, and the other formats hold the same colours, so their
    // frames must equal it exactly.
    void otherFormats()
    {
        const auto composite = makeComposite(previewProject());
        const QImage rgb32 = detailImage(640, 360);
        DxPreview preview;
        QVERIFY(preview.init());
        QImage fromRgb32, fromRgb888, fromArgb;
        QVERIFY(preview.render(*composite, 1.0, rgb32, {}, {}, QSize(320, 180), &fromRgb32));
        // RGB888 is converted first; its slot keeps the caller's image key.
        const QImage rgb888 = rgb32.convertToFormat(QImage::Format_RGB888);
        QVERIFY(preview.render(*composite, 1.0, rgb888, {}, {}, QSize(320, 180), &fromRgb888));
        QCOMPARE(preview.lastTimings().uploads, 1);
        QCOMPARE(fromRgb888, fromRgb32);
        QVERIFY(preview.render(*composite, 1.0, rgb888, {}, {}, QSize(320, 180), &fromRgb888));
        // The conversion makes a new image on its own; a slot keyed by that copy would upload
        // again here.
        QCOMPARE(preview.lastTimings().uploads, 0);
        // Alpha is ignored: a half-transparent ARGB32 picture shows its colours.
        QImage argb = rgb32.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < argb.height(); ++y) {
            auto *row = reinterpret_cast<quint32 *>(argb.scanLine(y));
            // Keeps the three colour bytes and sets alpha to 0x80, so 0xffd02020 would become
            // 0x80d02020. ARGB32 is not premultiplied, so the colour bytes need no scaling to
            // match.
            for (int x = 0; x < argb.width(); ++x)
                row[x] = (row[x] & 0x00ffffffu) | 0x80000000u;
        }
        QVERIFY(preview.render(*composite, 1.0, argb, {}, {}, QSize(320, 180), &fromArgb));
        QCOMPARE(fromArgb, fromRgb32);
    }
};

// The test class is declared in a source file, so its moc output has to be included below for the
// slots to be found and the program to link.
VELMARINTH_TEST_MAIN(DxPreviewTest)
#include "tst_dx_preview.moc"
