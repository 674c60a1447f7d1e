// The paint workers: batches smaller than the pool, a slot that fails, a
// pool of one, and stopping.

#include "recording/export/PaintPool.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using namespace velmarinth::recording;

namespace {

// The cursor is off and has no samples, so the luma the tests read follows from the frame's colour
// alone. The composite is const and shared, as all the workers paint from the same one.
std::shared_ptr<const SmartComposite> plainComposite()
{
    SmartProject p;
    p.smartCapture = true;
    p.geometry.videoW = 64;
    p.geometry.videoH = 36;
    p.duration = 1.0;
    p.cursor.enabled = false;
    return std::make_shared<const SmartComposite>(std::move(p), QList<CursorSample>{});
}

QImage flat(QRgb colour)
{
    QImage image(64, 36, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

} // namespace

class TestPaintPool : public QObject {
    Q_OBJECT

private slots:
    void smallerBatch()
    {
        auto composite = plainComposite();
        auto paintSlots = makeCompositeSlots(4, QSize(64, 36));
        PaintPool pool(4);
        // The calling thread paints as well, so a pool of 4 needs only 3 more.
        QCOMPARE(pool.extraWorkers(), 3);
        const QRgb colours[4] = {qRgb(255, 255, 255), qRgb(0, 0, 0), qRgb(255, 0, 0), qRgb(0, 0, 255)};
        for (int k = 0; k < 4; ++k)
            (*paintSlots)[size_t(k)].frames[0] = flat(colours[k]);

        // All four slots hold a frame but the batch is 2, so the last two must be left alone.
        // Worker k paints slot k, which makes the counts below predictable.
        pool.runBatch(paintSlots, composite, 2);
        QCOMPARE(pool.paintedBatches(), (std::vector<int>{1, 1, 0, 0}));
        // Slot 0 white, slot 1 black; the others untouched.
        QCOMPARE((*paintSlots)[0].nv12.size(), 64 * 36 * 3 / 2);
        // NV12 starts with one luma byte per pixel, so row 18, column 32 of a 64-wide frame is
        // byte 64 * 18 + 32. In video range white is 235 and black 16.
        QCOMPARE(uchar((*paintSlots)[0].nv12.at(64 * 18 + 32)), uchar(235));
        QCOMPARE(uchar((*paintSlots)[1].nv12.at(64 * 18 + 32)), uchar(16));
        QVERIFY((*paintSlots)[2].nv12.isEmpty());
        QVERIFY(!(*paintSlots)[2].frames[0].isNull());
        // Painted slots let go of their inputs.
        QVERIFY((*paintSlots)[0].frames[0].isNull());
        QVERIFY((*paintSlots)[1].frames[0].isNull());

        // A full batch next: every worker paints once more, none twice.
        for (int k = 0; k < 4; ++k)
            (*paintSlots)[size_t(k)].frames[0] = flat(colours[k]);
        // The counts add up over the pool's life: {1, 1, 0, 0} becomes {2, 2, 1, 1}.
        pool.runBatch(paintSlots, composite, 4);
        QCOMPARE(pool.paintedBatches(), (std::vector<int>{2, 2, 1, 1}));
        // Blue tells the matrix apart: BT.709 gives 16 + 219 * 0.0722, about 32, where BT.601
        // would give 41.
        QCOMPARE(uchar((*paintSlots)[3].nv12.at(64 * 18 + 32)), uchar(32));
        for (const CompositeSlot &slot : *paintSlots)
            QVERIFY2(slot.ok, qPrintable(slot.error));
    }

    void failingSlot()
    {
        auto composite = plainComposite();
        auto paintSlots = makeCompositeSlots(4, QSize(64, 36));
        (*paintSlots)[2].canvas = QImage(3, 2, QImage::Format_RGB32); // cannot become NV12
        for (CompositeSlot &slot : *paintSlots)
            slot.frames[0] = flat(qRgb(40, 80, 120));
        PaintPool pool(4);
        pool.runBatch(paintSlots, composite, 4);
        // A failed slot still counts as painted, and its error stays in that slot while the other
        // three succeed.
        QCOMPARE(pool.paintedBatches(), (std::vector<int>{1, 1, 1, 1}));
        QVERIFY((*paintSlots)[0].ok && (*paintSlots)[1].ok && (*paintSlots)[3].ok);
        QVERIFY(!(*paintSlots)[2].ok);
        QCOMPARE((*paintSlots)[2].error, QStringLiteral("could not convert a frame: BgraToNv12: size must be even, got 3x2"));
        // The inputs are released on failure too.
        QVERIFY((*paintSlots)[2].frames[0].isNull());
    }

    void poolOfOne()
    {
        auto composite = plainComposite();
        auto paintSlots = makeCompositeSlots(1, QSize(64, 36));
        PaintPool pool(1);
        QCOMPARE(pool.extraWorkers(), 0);
        // Painting releases the slot's frame, so each round has to set it again.
        for (int round = 0; round < 3; ++round) {
            (*paintSlots)[0].frames[0] = flat(qRgb(0, 0, 0));
            pool.runBatch(paintSlots, composite, 1);
        }
        // With no extra workers, all three batches were painted by the calling thread.
        QCOMPARE(pool.paintedBatches(), (std::vector<int>{3}));
        QVERIFY((*paintSlots)[0].paintNs > 0);
    }

    void stopWhileIdle()
    {
        PaintPool pool(4);
        pool.stop();
        // Stopping takes the count from 3 to 0, and no batch has to have run before it.
        QCOMPARE(pool.extraWorkers(), 0);
        pool.stop(); // harmless again
    }
};

VELMARINTH_TEST_MAIN(TestPaintPool)
#include "tst_paint_pool.moc"
