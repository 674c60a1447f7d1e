// The PIN overlay: card geometry in small and large parents, covering the
// parent, fades, the dismissed signal, and a showPin during a fade-out.

#include "gui/PinOverlay.h"
#include "tests/support/TestMain.h"

#include <QSignalSpy>

using namespace velmarinth;

class PinOverlayTest : public QObject {
    Q_OBJECT
private slots:
    void cardGeometry_data();
    void cardGeometry();
    void coversTheParentAndSnapsBack();
    void fadeOutHidesAndDismissesOnce();
    void showPinDuringFadeOutCancelsIt();
    void paintedCard();
};

void PinOverlayTest::cardGeometry_data()
{
    QTest::addColumn<QSize>("overlay");
    QTest::addColumn<QRect>("card");
    QTest::addColumn<QRect>("caption");
    QTest::newRow("300x200") << QSize(300, 200) << QRect(20, 20, 260, 160) << QRect(20, 125, 260, 30);
    QTest::newRow("1000x800") << QSize(1000, 800) << QRect(300, 280, 400, 240) << QRect(300, 465, 400, 30);
    QTest::newRow("odd sizes") << QSize(1001, 281) << QRect(300, 20, 400, 240) << QRect(300, 205, 400, 30);
}

void PinOverlayTest::cardGeometry()
{
    QFETCH(QSize, overlay);
    QFETCH(QRect, card);
    QFETCH(QRect, caption);
    QCOMPARE(PinOverlay::cardRect(overlay), card);
    QCOMPARE(PinOverlay::captionRect(overlay), caption);
    // A full-height card puts the caption at y + 185.
    if (card.height() == 240)
        QCOMPARE(caption.y(), card.y() + 185);
}

void PinOverlayTest::coversTheParentAndSnapsBack()
{
    QWidget parent;
    parent.resize(640, 480);
    auto *overlay = new PinOverlay(&parent);
    QVERIFY(overlay->isHidden());
    QCOMPARE(overlay->pinText(), QStringLiteral("0000"));
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));

    overlay->showPin(QStringLiteral("4821"));
    QVERIFY(overlay->isVisible());
    QCOMPARE(overlay->geometry(), parent.rect());
    QCOMPARE(overlay->pinText(), QStringLiteral("4821"));

    overlay->setGeometry(10, 10, 100, 100);
    QCOMPARE(overlay->geometry(), parent.rect());

    parent.resize(800, 500);
    overlay->showPin(QStringLiteral("4821"));
    QCOMPARE(overlay->geometry(), QRect(0, 0, 800, 500));

    // The page widening while the card shows (a sidebar closing beside
    // it): the overlay follows, the card stays centred on the page.
    parent.resize(1060, 600);
    QTRY_COMPARE(overlay->geometry(), QRect(0, 0, 1060, 600));
    QCOMPARE(PinOverlay::cardRect(overlay->size()).center(), QRect(0, 0, 1060, 600).center());
}

void PinOverlayTest::fadeOutHidesAndDismissesOnce()
{
    QWidget parent;
    parent.resize(400, 300);
    auto *overlay = new PinOverlay(&parent);
    overlay->setFadeDuration(30);
    parent.show();
    QSignalSpy dismissed(overlay, &PinOverlay::dismissed);

    overlay->showPin(QStringLiteral("1234"));
    QCOMPARE(overlay->opacity(), 0.0);
    QTRY_COMPARE(overlay->opacity(), 1.0);

    overlay->hideAnimated();
    overlay->hideAnimated();
    QVERIFY(overlay->isVisible());
    QTRY_COMPARE(dismissed.count(), 1);
    QVERIFY(overlay->isHidden());
    QTest::qWait(80);
    QCOMPARE(dismissed.count(), 1);
    // The PIN stays until the next showPin.
    QCOMPARE(overlay->pinText(), QStringLiteral("1234"));
}

void PinOverlayTest::showPinDuringFadeOutCancelsIt()
{
    QWidget parent;
    parent.resize(400, 300);
    auto *overlay = new PinOverlay(&parent);
    overlay->setFadeDuration(30);
    parent.show();
    QSignalSpy dismissed(overlay, &PinOverlay::dismissed);

    overlay->showPin(QStringLiteral("1111"));
    QTRY_COMPARE(overlay->opacity(), 1.0);
    // A slow fade-out, so that a loaded machine still catches it midway.
    overlay->setFadeDuration(10000);
    overlay->hideAnimated();
    QTRY_VERIFY_WITH_TIMEOUT(overlay->opacity() < 1.0, 5000);
    overlay->setFadeDuration(100);
    overlay->showPin(QStringLiteral("2222"));
    QTRY_COMPARE(overlay->opacity(), 1.0);
    QTest::qWait(150);
    QVERIFY(overlay->isVisible());
    QCOMPARE(dismissed.count(), 0);
    QCOMPARE(overlay->pinText(), QStringLiteral("2222"));

    // A later fade-out still ends in exactly one dismissal.
    overlay->hideAnimated();
    QTRY_COMPARE(dismissed.count(), 1);
}

void PinOverlayTest::paintedCard()
{
    QWidget parent;
    parent.setStyleSheet(QStringLiteral("background: #FFFFFF;"));
    parent.resize(1000, 800);
    auto *overlay = new PinOverlay(&parent);
    overlay->setFadeDuration(1);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    overlay->showPin(QStringLiteral("7305"));
    QTRY_COMPARE(overlay->opacity(), 1.0);
    const QImage image = parent.grab().toImage();

    // The veil darkens white to 75 / 255 grey; the card is near-black grey.
    const QColor veil = image.pixelColor(50, 50);
    QVERIFY2(qAbs(veil.red() - 75) <= 3, qPrintable(veil.name()));
    const QColor card = image.pixelColor(310, 290);
    QVERIFY2(qAbs(card.red() - 32) <= 4 && card.red() == card.blue(), qPrintable(card.name()));
    // Just outside the card is veil again.
    QVERIFY(qAbs(image.pixelColor(295, 400).red() - 75) <= 3);

    // The digits are violet (106, 99, 255) in the band y + 60 .. y + 160.
    int violet = 0;
    for (int y = 340; y < 440; ++y)
        for (int x = 300; x < 700; ++x) {
            const QColor c = image.pixelColor(x, y);
            violet += c.blue() > 200 && c.red() < 140 && c.green() < 130;
        }
    QVERIFY2(violet > 300, qPrintable(QString::number(violet)));
    // The title and caption are light grey text, not violet.
    int titleInk = 0;
    for (int y = 300; y < 340; ++y)
        for (int x = 300; x < 700; ++x)
            titleInk += image.pixelColor(x, y).red() > 120;
    QVERIFY(titleInk > 50);
}

VELMARINTH_TEST_MAIN(PinOverlayTest)
#include "tst_pin_overlay.moc"
