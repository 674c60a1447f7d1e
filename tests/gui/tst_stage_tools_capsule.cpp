// The preview tools capsule on its own, offscreen: the starting row, the
// signals, the owner's device-frame control and the compact form.

#include "stage/StageToolsCapsule.h"
#include "tests/support/TestMain.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalSpy>

using namespace velmarinth;
using velmarinth::stage::StageToolsCapsule;

namespace {

// The row's widgets left to right, as "sep" or the button's text / "icon".
QStringList visibleRow(StageToolsCapsule &capsule)
{
    QStringList out;
    QLayout *row = capsule.layout();
    for (int i = 0; i < row->count(); ++i) {
        // Spacer items in the layout have no widget and are passed over. The test is isHidden()
        // and not !isVisible(), because most tests here never show the capsule: its children then
        // all report isVisible() false, while isHidden() is true just for a widget that was hidden
        // explicitly or never shown as a window.
        QWidget *w = row->itemAt(i)->widget();
        if (!w || w->isHidden())
            continue;
        if (auto *b = qobject_cast<QPushButton *>(w))
            out << (b->text().isEmpty() ? QStringLiteral("icon") : b->text());
        else
            out << QStringLiteral("sep");
    }
    return out;
}

// Takes the first button whose text matches exactly, leading spaces included, hidden buttons too.
// Null when nothing matches, and the callers use the result directly.
QPushButton *byText(StageToolsCapsule &capsule, const QString &text)
{
    for (QPushButton *b : capsule.findChildren<QPushButton *>())
        if (b->text() == text)
            return b;
    return nullptr;
}

} // namespace

class StageToolsCapsuleTest : public QObject {
    Q_OBJECT

private slots:
    void startingRow();
    void buttonsEmit();
    void deviceFrameFromOutsideEmits();
    void compactKeepsFullscreenAndShrinks();
};

void StageToolsCapsuleTest::startingRow()
{
    StageToolsCapsule capsule;
    QCOMPARE(capsule.objectName(), QStringLiteral("stageToolsCapsule"));
    // The safe-area button is hidden at the start, so it adds no entry here; seven entries remain,
    // the last one being the button without text.
    QCOMPARE(visibleRow(capsule), QStringList({QStringLiteral("  Device frame"), QStringLiteral("sep"),
                                               QStringLiteral("\u2212"), QStringLiteral("Fit"), QStringLiteral("+"),
                                               QStringLiteral("sep"), QStringLiteral("icon")}));
    QVERIFY(capsule.deviceFrameButton()->isChecked());
    QVERIFY(!capsule.deviceFrameButton()->icon().isNull());
    QVERIFY(capsule.safeAreaButton()->isHidden());
    QVERIFY(!capsule.safeAreaButton()->isChecked());
    QVERIFY(capsule.deviceFrameButton()->styleSheet().contains(
        QStringLiteral("QPushButton#stageTool:checked { background-color: rgba(124,108,245,0.18)")));
    // The pointer is kept because the lookup goes by text: while the zoom text is "120%", byText()
    // with "Fit" would no longer find this button.
    QPushButton *fit = byText(capsule, QStringLiteral("Fit"));
    QCOMPARE(fit->objectName(), QStringLiteral("stageToolMono"));
    QCOMPARE(fit->accessibleName(), QStringLiteral("Fit to window"));
    capsule.setZoomText(QStringLiteral("120%"));
    QCOMPARE(fit->text(), QStringLiteral("120%"));
    capsule.setZoomText(QStringLiteral("Fit"));
    QCOMPARE(fit->text(), QStringLiteral("Fit"));
    // A ":/" path is looked up in the resources linked into the test program, so this fails when
    // the icons are not built in.
    QVERIFY(QFile::exists(QStringLiteral(":/icons/stage/iphone.svg")));
    QVERIFY(QFile::exists(QStringLiteral(":/icons/stage/fullscreen.svg")));
}

void StageToolsCapsuleTest::buttonsEmit()
{
    StageToolsCapsule capsule;
    // The spies count from their construction on, so all six are attached before the first click.
    QSignalSpy frame(&capsule, &StageToolsCapsule::deviceFrameToggled);
    QSignalSpy out(&capsule, &StageToolsCapsule::zoomOutClicked);
    QSignalSpy fit(&capsule, &StageToolsCapsule::fitClicked);
    QSignalSpy in(&capsule, &StageToolsCapsule::zoomInClicked);
    QSignalSpy safe(&capsule, &StageToolsCapsule::safeAreaToggled);
    QSignalSpy full(&capsule, &StageToolsCapsule::fullscreenClicked);
    byText(capsule, QStringLiteral("\u2212"))->click();
    byText(capsule, QStringLiteral("Fit"))->click();
    byText(capsule, QStringLiteral("+"))->click();
    // The empty text selects the button without a label; the count of fullscreenClicked below
    // proves which one that is.
    byText(capsule, QString())->click();
    // click() works on a hidden button as long as it is enabled. The button starts unchecked, so
    // this single click reports true.
    capsule.safeAreaButton()->click();
    // The frame button starts checked: the first click switches it off and the second on again,
    // hence false and then true in the spy.
    static_cast<QPushButton *>(capsule.deviceFrameButton())->click();
    static_cast<QPushButton *>(capsule.deviceFrameButton())->click();
    QCOMPARE(out.count(), 1);
    QCOMPARE(fit.count(), 1);
    QCOMPARE(in.count(), 1);
    QCOMPARE(full.count(), 1);
    QCOMPARE(safe.count(), 1);
    QCOMPARE(safe.at(0).at(0).toBool(), true);
    QCOMPARE(frame.count(), 2);
    QCOMPARE(frame.at(0).at(0).toBool(), false);
    QCOMPARE(frame.at(1).at(0).toBool(), true);
}

void StageToolsCapsuleTest::deviceFrameFromOutsideEmits()
{
    StageToolsCapsule capsule;
    QSignalSpy frame(&capsule, &StageToolsCapsule::deviceFrameToggled);
    capsule.deviceFrameButton()->setChecked(true); // no change
    QCOMPARE(frame.count(), 0);
    // The state is changed on the button itself, without a click, and the capsule must still
    // report it once. An owner that drives the control through deviceFrameButton() relies on this.
    capsule.deviceFrameButton()->setChecked(false);
    QCOMPARE(frame.count(), 1);
    QCOMPARE(frame.at(0).at(0).toBool(), false);
}

void StageToolsCapsuleTest::compactKeepsFullscreenAndShrinks()
{
    QWidget host;
    host.resize(800, 600);
    // The host owns the capsule and deletes it at the end of the test.
    auto *capsule = new StageToolsCapsule(&host);
    host.show();
    // Without this the width read next could be one from before the layout was settled, and both
    // comparisons with it would mean nothing.
    capsule->adjustSize();
    const int fullWidth = capsule->width();
    capsule->setCompact(true);
    QCOMPARE(visibleRow(*capsule), QStringList({QStringLiteral("icon")}));
    QVERIFY(capsule->width() < fullWidth / 3);
    // Leaving compact brings back the seven entries of the starting row, yet must not reveal the
    // safe-area button, which was hidden before. The width is the old one to the pixel without
    // another adjustSize() here, so setCompact() has to resize the capsule itself.
    capsule->setCompact(false);
    QCOMPARE(visibleRow(*capsule).size(), 7);
    QVERIFY(capsule->safeAreaButton()->isHidden());
    QCOMPARE(capsule->width(), fullWidth);
    // A shown safe-area button stays through compact.
    capsule->safeAreaButton()->show();
    capsule->setCompact(true);
    QCOMPARE(visibleRow(*capsule), QStringList({QStringLiteral("\u229E Safe area"), QStringLiteral("icon")}));
}

VELMARINTH_TEST_MAIN(StageToolsCapsuleTest)
#include "tst_stage_tools_capsule.moc"
