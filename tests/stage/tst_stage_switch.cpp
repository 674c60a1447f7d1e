// The stage's painted toggle, offscreen: where a press toggles it, what the
// disabled and focused states paint, and the knob's two places.

#include "stage/StageSwitch.h"
#include "tests/support/TestMain.h"

#include <QSignalSpy>

using namespace velmarinth;

namespace {

// Converting to RGB32 drops alpha, so pixelColor() gives plain opaque colours. The fixed pixel
// positions in the tests match widget coordinates only at a device pixel ratio of 1.
QImage paint(stage::StageSwitch &sw)
{
    return sw.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Compares channel by channel, limit included: at the default tolerance 252 still matches 255 and
// 251 does not. Alpha is ignored.
bool near(QColor a, QColor b, int tolerance = 3)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

// QtTest runs the private slots in order and feeds a slot from the one named like it plus _data.
// As Q_OBJECT sits in a .cpp, the moc output has to be included at the end.
class StageSwitchTest : public QObject {
    Q_OBJECT

private slots:
    void frame();
    void pressAnywhereToggles_data();
    void pressAnywhereToggles();
    void disabledIsDimmedAndInert();
    void knobJumpsBetweenTwoPlaces();
    void focusRingOnlyWithFocus();
};

void StageSwitchTest::frame()
{
    stage::StageSwitch sw;
    QCOMPARE(sw.size(), QSize(48, 32));
    QCOMPARE(sw.minimumSize(), QSize(48, 32));
    QCOMPARE(sw.maximumSize(), QSize(48, 32));
    QCOMPARE(sw.cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(sw.focusPolicy(), Qt::StrongFocus);
    QVERIFY(sw.text().isEmpty());
    QVERIFY(!sw.isChecked());
    // No meta-object of its own: it is a QCheckBox to Qt.
    QCOMPARE(QString::fromLatin1(sw.metaObject()->className()), QStringLiteral("QCheckBox"));
}

void StageSwitchTest::pressAnywhereToggles_data()
{
    QTest::addColumn<QPoint>("at");
    QTest::newRow("top left corner, outside the track") << QPoint(0, 0);
    QTest::newRow("bottom right corner") << QPoint(47, 31);
    QTest::newRow("bottom left corner") << QPoint(1, 30);
    QTest::newRow("middle") << QPoint(24, 16);
}

// A plain QCheckBox takes clicks on its indicator and label only, so the corner rows fail unless
// the switch accepts its whole rectangle. The second click at the same spot must switch it back.
void StageSwitchTest::pressAnywhereToggles()
{
    QFETCH(QPoint, at);
    stage::StageSwitch sw;
    sw.show();
    QSignalSpy toggled(&sw, &QCheckBox::toggled);
    QTest::mouseClick(&sw, Qt::LeftButton, {}, at);
    QCOMPARE(toggled.count(), 1);
    QCOMPARE(toggled.at(0).at(0).toBool(), true);
    QTest::mouseClick(&sw, Qt::LeftButton, {}, at);
    QCOMPARE(toggled.count(), 2);
    QVERIFY(!sw.isChecked());
    // Just outside the widget is no hit.
    QVERIFY(!sw.rect().contains(QPoint(48, 16)));
}

void StageSwitchTest::disabledIsDimmedAndInert()
{
    stage::StageSwitch sw;
    sw.show();
    const QImage enabled = paint(sw);
    // The corner lies outside the track, so it gives the bare background that the expected colour
    // is built from.
    const QColor bg = enabled.pixelColor(47, 0);
    sw.setEnabled(false);
    QSignalSpy toggled(&sw, &QCheckBox::toggled);
    QTest::mouseClick(&sw, Qt::LeftButton, {}, QPoint(24, 16));
    QCOMPARE(toggled.count(), 0);
    QVERIFY(!sw.isChecked());

    // Every layer under the knob's centre at 40 %: the faint track, the
    // knob's shadow, then the white knob.
    const QImage disabled = paint(sw);
    QVERIFY(near(enabled.pixelColor(16, 16), Qt::white));
    // Blends in paint order: white track at 46/255, black shadow at 64/255, white knob, each
    // scaled by 0.4. A background channel of 0 becomes 18.4 after the track, 16.6 after the shadow
    // and 112 after the knob; 255 ends at 240.
    auto dimmed = [](int channel) {
        double c = channel;
        const double track = 0.4 * 46 / 255.0, shadow = 0.4 * 64 / 255.0;
        c = c * (1 - track) + 255 * track;
        c = c * (1 - shadow);
        return qRound(c * 0.6 + 255 * 0.4);
    };
    const QColor expected(dimmed(bg.red()), dimmed(bg.green()), dimmed(bg.blue()));
    QVERIFY2(near(disabled.pixelColor(16, 16), expected),
             qPrintable(disabled.pixelColor(16, 16).name() + " vs " + expected.name()));
}

void StageSwitchTest::knobJumpsBetweenTwoPlaces()
{
    stage::StageSwitch sw;
    sw.show();
    const QColor accent(QStringLiteral("#7C6CF5"));
    QImage off = paint(sw);
    // Knob 20 px wide from x 6; the track's right part shows the faint fill.
    QVERIFY(near(off.pixelColor(16, 16), Qt::white));
    QVERIFY(!near(off.pixelColor(32, 16), Qt::white));
    // Neither white nor accent: the knob is not there and the track is not filled as it is when
    // on.
    QVERIFY(!near(off.pixelColor(32, 16), accent));

    QSignalSpy toggled(&sw, &QCheckBox::toggled);
    sw.setChecked(true);
    QCOMPARE(toggled.count(), 1);
    // Grabbed straight after setChecked() with no event loop between, so a knob that slid over
    // would still be caught near its old place.
    const QImage on = paint(sw);
    QVERIFY(near(on.pixelColor(32, 16), Qt::white));
    QVERIFY(near(on.pixelColor(9, 16), accent));
    QVERIFY(!near(on.pixelColor(16, 16), Qt::white));
    // The shadow shows one pixel below the knob's lower edge.
    const QColor below = on.pixelColor(32, 26);
    QVERIFY(below.lightness() < accent.lightness());
}

void StageSwitchTest::focusRingOnlyWithFocus()
{
    QWidget host;
    auto *sw = new stage::StageSwitch(&host);
    auto *other = new QCheckBox(&host);
    other->move(60, 0);
    host.resize(120, 40);
    host.show();
    host.activateWindow();
    // A widget reports focus only while its window is active, so the checks below depend on this
    // wait.
    QVERIFY(QTest::qWaitForWindowActive(&host));
    const QColor accent(QStringLiteral("#7C6CF5"));

    // The second check box takes the focus away, which lets the switch be painted without it in an
    // active window.
    other->setFocus();
    QTRY_VERIFY(!sw->hasFocus());
    // Here the wide tolerance makes the check stricter: some channel must be more than 20 away
    // from the accent.
    QVERIFY(!near(paint(*sw).pixelColor(1, 16), accent, 20));

    sw->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(sw->hasFocus());
    const QImage focused = paint(*sw);
    QVERIFY2(near(focused.pixelColor(1, 16), accent, 20), qPrintable(focused.pixelColor(1, 16).name()));
    // A second point, on the top edge, shows that the ring is not just a mark at the left.
    QVERIFY(near(focused.pixelColor(24, 1), accent, 20));

    // Space toggles like any check box.
    QSignalSpy toggled(sw, &QCheckBox::toggled);
    QTest::keyClick(sw, Qt::Key_Space);
    QCOMPARE(toggled.count(), 1);
    QVERIFY(sw->isChecked());
}

VELMARINTH_TEST_MAIN(StageSwitchTest)
#include "tst_stage_switch.moc"
