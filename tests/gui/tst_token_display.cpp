// The "AI Tokens" card: its state before any balance, setBalance's gauge,
// number, colours, breakdown, status line, tooltip and pulse for a table of
// balances, checked also in the pixels of the rendered ring.

#include "gui/TokenDisplay.h"
#include "tests/support/TestMain.h"

#include <QLabel>
#include <QtMath>

using namespace velmarinth;

namespace {

// The ring on black: the colour at the given clock angle (degrees counter-
// clockwise from 3 o'clock) on the arc's centre line.
QColor ringAt(TokenRing *ring, double degrees)
{
    QImage image(ring->size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    ring->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    const double r = (ring->width() - 8) / 2.0;
    const QPointF c(ring->width() / 2.0, ring->height() / 2.0);
    const QPoint at = (c + QPointF(r * qCos(qDegreesToRadians(degrees)), -r * qSin(qDegreesToRadians(degrees)))).toPoint();
    return image.pixelColor(at);
}

bool near(const QColor &a, const QColor &b, int tolerance = 12)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

class TokenDisplayTest : public QObject {
    Q_OBJECT
private slots:
    void beforeAnyBalance();
    void setBalance_data();
    void setBalance();
    void samePulseRepeats();
};

void TokenDisplayTest::beforeAnyBalance()
{
    TokenDisplay card;
    QCOMPARE(card.height(), 140);
    QCOMPARE(card.ring()->size(), QSize(100, 100));
    QCOMPARE(card.ring()->fraction, 1.0);
    QCOMPARE(card.ring()->color.name(), QStringLiteral("#6c63ff"));
    QCOMPARE(card.ring()->text, QStringLiteral("0"));
    QCOMPARE(card.breakdownLabel()->text(), QStringLiteral("0 monthly\n0 bonus"));
    QVERIFY(card.statusLabel()->text().isEmpty());
    QVERIFY(card.toolTip().isEmpty());
    QCOMPARE(card.monthlyTokenLimit(), 10);
    // A full ring: the accent all the way round.
    for (double angle : {90.0, 0.0, 200.0, 300.0})
        QVERIFY2(near(ringAt(card.ring(), angle), QColor("#6C63FF"), 30), qPrintable(QString::number(angle)));
}

void TokenDisplayTest::setBalance_data()
{
    QTest::addColumn<int>("monthly");
    QTest::addColumn<int>("bonus");
    QTest::addColumn<int>("limit");
    QTest::addColumn<double>("fraction");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("statusColour");
    QTest::addColumn<bool>("pulse");

    const QString accent = "#6C63FF", amber = "#FBBF24", red = "#FF453A", muted = "#71717a";
    QTest::newRow("150 of 500") << 120 << 30 << 500 << 0.3 << accent << "150" << "150 tokens this cycle" << muted << true;
    QTest::newRow("600 of 500: full, no pulse")
        << 500 << 100 << 500 << 1.0 << accent << "600" << "600 tokens this cycle" << muted << false;
    QTest::newRow("4 tokens") << 4 << 0 << 500 << 0.008 << accent << "4" << "4 tokens this cycle" << muted << true;
    QTest::newRow("3 tokens") << 1 << 2 << 500 << 0.006 << amber << "3" << "Running low on tokens" << amber << true;
    QTest::newRow("1 token") << 1 << 0 << 500 << 0.002 << amber << "1" << "Running low on tokens" << amber << true;
    QTest::newRow("0 tokens") << 0 << 0 << 500 << 0.0 << red << "0" << "No tokens remaining" << red << true;
    QTest::newRow("negative total") << -5 << 2 << 500 << 0.0 << red << "-3" << "No tokens remaining" << red << true;
    QTest::newRow("limit 0, tokens left") << 40 << 0 << 0 << 0.0 << accent << "40" << "40 tokens this cycle" << muted
                                          << false;
    QTest::newRow("limit 0, nothing left") << 0 << 0 << 0 << 0.0 << red << "0" << "No tokens remaining" << red << true;
    QTest::newRow("negative limit") << 10 << 0 << -1 << 0.0 << accent << "10" << "10 tokens this cycle" << muted << false;
}

void TokenDisplayTest::setBalance()
{
    QFETCH(int, monthly);
    QFETCH(int, bonus);
    QFETCH(int, limit);
    QFETCH(double, fraction);
    QFETCH(QString, colour);
    QFETCH(QString, number);
    QFETCH(QString, status);
    QFETCH(QString, statusColour);
    QFETCH(bool, pulse);

    TokenDisplay card;
    card.resize(360, 140);
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card));
    card.setBalance(monthly, bonus, limit);
    TokenRing *ring = card.ring();
    QVERIFY(qAbs(ring->fraction - fraction) < 1e-9);
    QCOMPARE(ring->color.name(), QColor(colour).name());
    QCOMPARE(ring->text, number);
    QCOMPARE(card.breakdownLabel()->text(), QStringLiteral("%1 monthly\n%2 bonus").arg(monthly).arg(bonus));
    QCOMPARE(card.toolTip(), QStringLiteral("%1 monthly + %2 bonus = %3 total").arg(monthly).arg(bonus).arg(number));
    QCOMPARE(card.statusLabel()->text(), status);
    QVERIFY2(card.statusLabel()->styleSheet().contains(statusColour), qPrintable(card.statusLabel()->styleSheet()));
    QCOMPARE(card.pulseCount(), pulse ? 1 : 0);

    // The pixels: the arc starts at 12 o'clock and runs counter-clockwise;
    // beyond its end only the faint track shows.
    const QColor arc(colour);
    const QColor track = ringAt(ring, -60); // 4 o'clock: past every arc here but the full one
    if (fraction >= 1.0) {
        QVERIFY(near(track, arc, 30));
    } else {
        QVERIFY2(track.red() < 40 && track.green() < 40 && track.blue() < 40, qPrintable(track.name()));
    }
    if (fraction >= 0.3 && fraction < 1.0) {
        // 0.3 of the turn ends 108° past 12 o'clock: 150° is on the arc,
        // 60° (before its start, clockwise of 12) is not.
        QVERIFY(near(ringAt(ring, 150), arc, 30));
        QVERIFY(!near(ringAt(ring, 60), arc, 60));
    }
    if (fraction == 0.0) {
        // Nothing but the track: the 12 o'clock point is as faint as the rest.
        const QColor top = ringAt(ring, 90);
        QVERIFY2(top.red() < 40 && top.green() < 40 && top.blue() < 40, qPrintable(top.name()));
    }
    // The number is drawn in the ring's colour at its centre.
    QImage image(ring->size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    ring->render(&image);
    int inked = 0;
    for (int y = 35; y < 65; ++y)
        for (int x = 25; x < 75; ++x)
            inked += near(image.pixelColor(x, y), arc, 20);
    QVERIFY2(inked > 20, qPrintable(QString::number(inked)));
}

void TokenDisplayTest::samePulseRepeats()
{
    // Hidden, no pulse: it would fight the layout that places the card.
    QWidget sidebar;
    auto *hidden = new TokenDisplay(&sidebar);
    hidden->setBalance(120, 30, 500);
    QCOMPARE(hidden->pulseCount(), 0);

    TokenDisplay card;
    card.setGeometry(10, 10, 360, 140);
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card));
    card.setGeometry(10, 10, 360, 140);
    card.setBalance(120, 30, 500);
    // One pixel larger each side (the height is fixed).
    QCOMPARE(card.geometry(), QRect(9, 9, 362, 140));
    // Again while the first pulse runs: the card still ends where it was.
    card.setBalance(120, 30, 500);
    QCOMPARE(card.pulseCount(), 2);
    // The pulse runs from one pixel larger back to the card's own geometry.
    QTRY_COMPARE_WITH_TIMEOUT(card.geometry(), QRect(10, 10, 360, 140), 10000);
    card.setBalance(500, 100, 500);
    QCOMPARE(card.pulseCount(), 2);
}

VELMARINTH_TEST_MAIN(TokenDisplayTest)
#include "tst_token_display.moc"
