// The crop overlay on its own, offscreen: video-pixel results, even
// coordinates, the 40 px minimum, edge clamping, following the parent, keys
// and the label and button placement.

#include "gui/CropOverlay.h"
#include "tests/support/TestMain.h"

#include <QPushButton>
#include <QSignalSpy>

using namespace velmarinth;

namespace {

struct Fixture {
    QWidget parent;
    CropOverlay *overlay = nullptr;
    explicit Fixture(QSize area = QSize(960, 540))
    {
        parent.resize(area);
        overlay = new CropOverlay(&parent);
        parent.show();
    }
};

void mouse(QWidget *w, QEvent::Type type, QPointF pos, Qt::MouseButtons buttons)
{
    QMouseEvent e(type, pos, w->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

void drag(QWidget *w, QPointF from, QPointF to)
{
    mouse(w, QEvent::MouseButtonPress, from, Qt::LeftButton);
    mouse(w, QEvent::MouseMove, (from + to) / 2, Qt::LeftButton);
    mouse(w, QEvent::MouseMove, to, Qt::LeftButton);
    mouse(w, QEvent::MouseButtonRelease, to, Qt::NoButton);
}

} // namespace

class CropOverlayTest : public QObject {
    Q_OBJECT

private slots:
    void videoPixels_data();
    void videoPixels();
    void startCropCoversTheParent();
    void drawnRectangleConfirmedWithReturn();
    void resizeHandlesKeepFortyPixels();
    void moveStaysInsideTheVideo();
    void followsTheParentResize();
    void escapeEmitsOnlyCancelled();
    void buttonsAndLabelPlacement();
    void sizeLabelStaysInside();
};

void CropOverlayTest::videoPixels_data()
{
    QTest::addColumn<QRectF>("crop");
    QTest::addColumn<QRect>("expected");
    QTest::newRow("quarter inset") << QRectF(240, 135, 480, 270) << QRect(480, 270, 960, 540);
    QTest::newRow("odd start is made even") << QRectF(241, 135, 480, 270) << QRect(482, 270, 960, 540);
    QTest::newRow("whole video") << QRectF(0, 0, 960, 540) << QRect(0, 0, 1920, 1080);
    QTest::newRow("clipped to the video") << QRectF(900, 500, 400, 400) << QRect(1800, 1000, 120, 80);
    QTest::newRow("odd sizes made even") << QRectF(10.5, 10.5, 100.75, 50.75) << QRect(20, 20, 200, 100);
}

void CropOverlayTest::videoPixels()
{
    QFETCH(QRectF, crop);
    QFETCH(QRect, expected);
    Fixture f;
    f.overlay->startCrop(QSize(1920, 1080), crop);
    QCOMPARE(f.overlay->videoCropRect(), expected);
}

void CropOverlayTest::startCropCoversTheParent()
{
    Fixture f(QSize(1000, 540));
    QVERIFY(f.overlay->isHidden());
    QVERIFY(f.overlay->videoCropRect().isNull());
    f.overlay->startCrop(QSize(1920, 1080));
    QVERIFY(f.overlay->isVisible());
    QCOMPARE(f.overlay->geometry(), QRect(0, 0, 1000, 540));
    QCOMPARE(f.overlay->videoRect(), QRectF(20, 0, 960, 540));
    QVERIFY(!f.overlay->isActive());
    QVERIFY(f.overlay->videoCropRect().isNull());
    // A press outside the video area starts nothing.
    mouse(f.overlay, QEvent::MouseButtonPress, QPointF(5, 100), Qt::LeftButton);
    QVERIFY(!f.overlay->isActive());
    // A video without size covers the whole overlay.
    f.overlay->startCrop(QSize(0, 0));
    QCOMPARE(f.overlay->videoRect(), QRectF(0, 0, 1000, 540));
}

void CropOverlayTest::drawnRectangleConfirmedWithReturn()
{
    Fixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.parent));
    f.overlay->startCrop(QSize(1920, 1080));
    QSignalSpy confirmed(f.overlay, &CropOverlay::cropConfirmed);
    drag(f.overlay, QPointF(241, 135), QPointF(721, 405));
    QCOMPARE(f.overlay->cropRect(), QRectF(241, 135, 480, 270));
    QTest::keyClick(f.overlay, Qt::Key_Return);
    QCOMPARE(confirmed.count(), 1);
    const QRect r = confirmed.at(0).at(0).toRect();
    QCOMPARE(r, QRect(482, 270, 960, 540));
    QVERIFY(r.x() % 2 == 0 && r.y() % 2 == 0 && r.width() % 2 == 0 && r.height() % 2 == 0);
    QVERIFY(f.overlay->isHidden());
    QVERIFY(!f.overlay->isActive());
}

void CropOverlayTest::resizeHandlesKeepFortyPixels()
{
    Fixture f;
    f.overlay->startCrop(QSize(1920, 1080), QRectF(200, 100, 300, 200));
    // "tl" dragged far to the bottom-right stops 40 px from the other corner.
    drag(f.overlay, QPointF(200, 100), QPointF(900, 500));
    QCOMPARE(f.overlay->cropRect(), QRectF(460, 260, 40, 40));
    // ... and past the video's top-left corner it stops at the corner.
    drag(f.overlay, QPointF(460, 260), QPointF(-300, -300));
    QCOMPARE(f.overlay->cropRect(), QRectF(0, 0, 500, 300));
    // An edge handle moves only its edge.
    drag(f.overlay, QPointF(500, 150), QPointF(700, 400)); // "mr"
    QCOMPARE(f.overlay->cropRect(), QRectF(0, 0, 700, 300));
    drag(f.overlay, QPointF(350, 300), QPointF(100, 10)); // "bc"
    QCOMPARE(f.overlay->cropRect(), QRectF(0, 0, 700, 40));
    // 40 overlay pixels are 80 video pixels here.
    QCOMPARE(f.overlay->videoCropRect().height(), 80);
}

void CropOverlayTest::moveStaysInsideTheVideo()
{
    Fixture f(QSize(1000, 540)); // video area (20, 0, 960, 540)
    f.overlay->startCrop(QSize(1920, 1080), QRectF(300, 200, 200, 100));
    drag(f.overlay, QPointF(400, 250), QPointF(-500, -500));
    QCOMPARE(f.overlay->cropRect(), QRectF(20, 0, 200, 100));
    drag(f.overlay, QPointF(100, 50), QPointF(2000, 2000));
    QCOMPARE(f.overlay->cropRect(), QRectF(780, 440, 200, 100));
}

void CropOverlayTest::followsTheParentResize()
{
    Fixture f;
    f.overlay->startCrop(QSize(1920, 1080), QRectF(240, 135, 480, 270));
    const QRect before = f.overlay->videoCropRect();
    f.parent.resize(1920, 1200);
    QTRY_COMPARE(f.overlay->size(), QSize(1920, 1200));
    QCOMPARE(f.overlay->videoRect(), QRectF(0, 60, 1920, 1080));
    QCOMPARE(f.overlay->cropRect(), QRectF(480, 330, 960, 540));
    QCOMPARE(f.overlay->videoCropRect(), before);
}

void CropOverlayTest::escapeEmitsOnlyCancelled()
{
    Fixture f;
    f.overlay->startCrop(QSize(1920, 1080), QRectF(240, 135, 480, 270));
    QSignalSpy confirmed(f.overlay, &CropOverlay::cropConfirmed);
    QSignalSpy cancelled(f.overlay, &CropOverlay::cropCancelled);
    for (Qt::Key key : {Qt::Key_A, Qt::Key_Space, Qt::Key_Left}) {
        QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(f.overlay, &e);
        QVERIFY(e.isAccepted());
    }
    QVERIFY(f.overlay->isVisible());
    QCOMPARE(f.overlay->cropRect(), QRectF(240, 135, 480, 270));
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(f.overlay, &escape);
    QCOMPARE(cancelled.count(), 1);
    QCOMPARE(confirmed.count(), 0);
    QVERIFY(f.overlay->isHidden());
    QVERIFY(!f.overlay->isActive());

    // The buttons do the same as the keys.
    f.overlay->startCrop(QSize(1920, 1080), QRectF(240, 135, 480, 270));
    f.overlay->cancelButton()->click();
    QCOMPARE(cancelled.count(), 2);
    f.overlay->startCrop(QSize(1920, 1080), QRectF(240, 135, 480, 270));
    f.overlay->confirmButton()->click();
    QCOMPARE(confirmed.count(), 1);
    QCOMPARE(confirmed.at(0).at(0).toRect(), QRect(480, 270, 960, 540));
}

void CropOverlayTest::buttonsAndLabelPlacement()
{
    Fixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.parent));
    QPushButton *confirm = f.overlay->confirmButton();
    QPushButton *cancel = f.overlay->cancelButton();
    const int bw = cancel->width();
    QVERIFY(bw >= 80);
    QCOMPARE(cancel->height(), 32);
    f.overlay->startCrop(QSize(1920, 1080), QRectF(240, 135, 480, 270));
    f.overlay->repaint();
    QVERIFY(confirm->isVisible() && cancel->isVisible());
    // Inside the rectangle's bottom-right corner.
    QCOMPARE(confirm->pos(), QPoint(int(240 + 480) - bw - 8, int(135 + 270) - 32 - 8));
    QCOMPARE(cancel->pos(), QPoint(confirm->x() - bw - 8, confirm->y()));

    // Too narrow for both: below it, from 8 px inside its left edge.
    f.overlay->startCrop(QSize(1920, 1080), QRectF(100, 100, 120, 100));
    f.overlay->repaint();
    QCOMPARE(cancel->pos(), QPoint(108, 208));
    QCOMPARE(confirm->pos(), QPoint(100 + bw + 16, 208));
}

void CropOverlayTest::sizeLabelStaysInside()
{
    Fixture f;
    f.parent.setStyleSheet(QStringLiteral("background: #F0F0F0;"));
    QVERIFY(QTest::qWaitForWindowExposed(&f.parent));
    // Near the top edge the label sits inside the rectangle, 6 px below its
    // top: its dark box shows where the rectangle is otherwise clear.
    f.overlay->startCrop(QSize(1920, 1080), QRectF(300, 10, 400, 300));
    QImage shot = f.parent.grab().toImage();
    QVERIFY2(qGray(shot.pixel(303, 20)) < 90, qPrintable(QString::number(qGray(shot.pixel(303, 20)))));
    QVERIFY(qGray(shot.pixel(303, 60)) > 200); // the clear inside, below it
    QVERIFY(qGray(shot.pixel(303, 13)) > 200); // above the box: 6 px of clear inside

    // Near the right edge it moves left to stay 4 px inside the overlay: the
    // last 4 px show the plain shade, lighter than the box.
    f.overlay->startCrop(QSize(1920, 1080), QRectF(920, 200, 40, 100));
    shot = f.parent.grab().toImage();
    const int y = 200 - 24 + 10;
    QVERIFY2(qGray(shot.pixel(957, y)) - qGray(shot.pixel(954, y)) > 30,
             qPrintable(QStringLiteral("%1 %2").arg(qGray(shot.pixel(957, y))).arg(qGray(shot.pixel(954, y)))));
    // Without the shift the box would start at the rectangle's left edge
    // (920); shifted, its 80 px or more start at 876 or further left.
    QVERIFY(qGray(shot.pixel(880, y)) < qGray(shot.pixel(880, y + 40)) - 30);
}

VELMARINTH_TEST_MAIN(CropOverlayTest)
#include "tst_crop_overlay.moc"
