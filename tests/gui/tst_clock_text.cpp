// The stage helpers' library on its own: the truncating clock texts, the
// mono font, the focus border and the stage icons' resources, linked
// without the main window's library.

#include "gui/stagekit/ClockText.h"
#include "gui/stagekit/MessageBoxStyle.h"
#include "gui/stagekit/StageIcons.h"
#include "tests/support/TestMain.h"

#include <limits>

using namespace velmarinth;

// Feeds fixed inputs to free helper functions and compares the exact strings, font attributes and
// pixel sizes they return. The clock checks are table-driven: the data slot fills three columns
// and the test slot runs once per row, so column names and types must agree between the two. No
// state passes from one slot to another.
class ClockTextTest : public QObject {
    Q_OBJECT

private slots:
    void clock_data();
    void clock();
    void monoFontAndFocusBorder();
    void stageIconsComeWithTheLibrary();
};

void ClockTextTest::clock_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("whole");
    QTest::addColumn<QString>("tenths");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 75.95 s is 1 min 15 s plus .95; rounding to tenths would give 1:16.0 instead of 1:15.9.
    QTest::newRow("75.95") << 75.95 << "1:15" << "1:15.9";
    QTest::newRow("75.9 truncates") << 75.9 << "1:15" << "1:15.9";
    QTest::newRow("59.99 stays in its second") << 59.99 << "0:59" << "0:59.9";
    QTest::newRow("an hour has no hour field") << 3600.0 << "60:00" << "60:00.0";
    QTest::newRow("below 1 s") << 0.99 << "0:00" << "0:00.9";
    QTest::newRow("0.05") << 0.05 << "0:00" << "0:00.0";
    // Taking the fraction first, 2.3 - 2 falls just short of 0.3, and truncating ten times that
    // would show 0:02.2.
    QTest::newRow("2.3 is stored a hair low") << 2.3 << "0:02" << "0:02.3";
    QTest::newRow("negative") << -3.0 << "0:00" << "0:00.0";
    // NaN compares false with everything, so a plain "less than zero" test would let it through.
    QTest::newRow("not a number") << nan << "0:00" << "0:00.0";
    QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity() << "0:00" << "0:00.0";
}

void ClockTextTest::clock()
{
    QFETCH(double, seconds);
    QFETCH(QString, whole);
    QFETCH(QString, tenths);
    QCOMPARE(formatClock(seconds), whole);
    QCOMPARE(formatClockTenths(seconds), tenths);
    // Beyond any integer type the texts stay well formed.
    QVERIFY(formatClock(1e300).endsWith(QLatin1String(":40")));
    // Positive infinity has no pinned text, unlike the minus infinity row; the result just has to
    // be non-empty.
    QVERIFY(!formatClockTenths(std::numeric_limits<double>::infinity()).isEmpty());
}

void ClockTextTest::monoFontAndFocusBorder()
{
    QFont base;
    base.setPixelSize(13);
    base.setBold(true);
    const QFont mono = monoFont(base, 10);
    QCOMPARE(mono.families(), QStringList({"SF Mono", "Menlo", "Monaco", "monospace"}));
    // The requested 10 replaces the base font's 13, while bold carries over.
    QCOMPARE(mono.pixelSize(), 10);
    QVERIFY(mono.bold());
    QCOMPARE(focusBorderStyle(), QStringLiteral("border: 2px solid #7C6CF5;"));
    // Each padding comes out one pixel smaller (8 to 7, 16 to 15), so a box whose border grows
    // from 1px to 2px keeps its size.
    QCOMPARE(focusRingStyle(8, 16, 1), QStringLiteral("border: 2px solid #7C6CF5; padding: 7px 15px;"));
}

void ClockTextTest::stageIconsComeWithTheLibrary()
{
    const QPixmap icon = stageIcon(QStringLiteral("play"), 20, 2.0, QColor(Qt::white));
    QVERIFY(!icon.isNull());
    // QPixmap::size() counts device pixels: 20 at a ratio of 2.0 gives 40.
    QCOMPARE(icon.size(), QSize(40, 40));
    QVERIFY(QFile::exists(QStringLiteral(":/icons/stage/check.svg")));
}

VELMARINTH_TEST_MAIN(ClockTextTest)
#include "tst_clock_text.moc"
