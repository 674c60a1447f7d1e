// The edit panel, offscreen: trim clamping, the export request, mute and
// reset, non-finite input, and where the audio popover opens.

#include "gui/EditPanel.h"
#include "tests/support/TestMain.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QtTest>

#include <limits>

using velmarinth::EditPanel;
using velmarinth::EditSpec;

namespace {

// Clicks the export button and returns the spec it sent. If either signal did not fire exactly
// once, all four fields come back as -99. No test expects that number, so the caller's own
// comparisons fail.
EditSpec exportOnce(EditPanel &panel)
{
    // Both spies have to exist before the click, as a spy records only what is emitted after it is
    // built. The counts are read with no event loop in between, so the panel must emit during
    // click().
    QSignalSpy spy(&panel, &EditPanel::exportRequested);
    QSignalSpy pre(&panel, &EditPanel::preExport);
    panel.findChild<QPushButton *>(QStringLiteral("exportBtn"))->click();
    if (spy.size() != 1 || pre.size() != 1)
        return EditSpec{-99, -99, -99, -99};
    return spy[0][0].value<EditSpec>();
}

} // namespace

// Qt Test runs each private slot as a test. A slot named with _data fills the rows for its
// namesake, which then runs once per row.
class TestEditPanel : public QObject {
    Q_OBJECT
private slots:
    // Every row is for a 10 s clip. An expected out of -1 means the export runs to the end of the
    // clip.
    void trimEnd_data()
    {
        QTest::addColumn<double>("in");
        QTest::addColumn<double>("out");
        QTest::addColumn<double>("expectIn");
        QTest::addColumn<double>("expectOut");
        QTest::newRow("whole") << 0.0 << 10.0 << 0.0 << -1.0;
        // 9.96 is 0.04 s short of the end and counts as the end, while 9.9 in the next row is 0.1
        // s short and is kept. The panel's tolerance has to lie between the two.
        QTest::newRow("near the end") << 2.0 << 9.96 << 2.0 << -1.0;
        QTest::newRow("kept") << 2.0 << 9.9 << 2.0 << 9.9;
        QTest::newRow("negative in, zero out") << -3.0 << 0.0 << 0.0 << -1.0;
        QTest::newRow("past the end") << 1.0 << 12.0 << 1.0 << -1.0;
        // Neither value may reach the spec: the in point falls back to 0 and the out point to the
        // end.
        QTest::newRow("not finite") << std::numeric_limits<double>::quiet_NaN()
                                    << std::numeric_limits<double>::infinity() << 0.0 << -1.0;
    }
    void trimEnd()
    {
        QFETCH(double, in);
        QFETCH(double, out);
        QFETCH(double, expectIn);
        QFETCH(double, expectOut);
        EditPanel panel;
        panel.setDuration(10);
        // The getter gives the end in seconds, 10, where the exported spec says -1 for the same
        // range.
        QCOMPARE(panel.trimOut(), 10.0);
        panel.setTrim(in, out);
        const EditSpec spec = exportOnce(panel);
        QCOMPARE(spec.trimIn, expectIn);
        QCOMPARE(spec.trimOut, expectOut);
        QCOMPARE(spec.systemVolume, 1.0);
        QCOMPARE(spec.micVolume, 1.0);
    }

    // Covers lengths that arrive after a trim, or that make no sense. Until a length is known,
    // trimOut() is -1.
    void durationAfterTrim()
    {
        EditPanel panel;
        QCOMPARE(panel.trimOut(), -1.0);
        panel.setDuration(10);
        panel.setTrim(6, 8);
        // The kept range 6 to 8 lies wholly past the new end at 5. The panel opens up to 0 to 5
        // instead of leaving an empty range at the end.
        panel.setDuration(5);
        QCOMPARE(panel.trimOut(), 5.0);
        QCOMPARE(panel.trimIn(), 0.0);
        panel.setDuration(-4);
        QCOMPARE(panel.duration(), 0.0);
        // NaN fails every ordered comparison, so a plain less-than-zero test would let it through.
        // It has to end as length 0, like the negative length above.
        panel.setDuration(std::numeric_limits<double>::quiet_NaN());
        QCOMPARE(panel.duration(), 0.0);
        QCOMPARE(panel.trimOut(), 0.0);
    }

    // The owner resets the panel before a take opens and gives it the
    // take's length after: the range then runs to the end of that take,
    // whichever was longer.
    void resetBeforeTheLengthKeepsTheWholeClip_data()
    {
        QTest::addColumn<double>("earlier");
        QTest::addColumn<double>("next");
        // The -1 is no length at all: the test skips the first setDuration for it, leaving a panel
        // that never held a take.
        QTest::newRow("first take") << -1.0 << 8.0;
        QTest::newRow("longer take") << 5.0 << 12.0;
        QTest::newRow("shorter take") << 12.0 << 5.0;
    }
    void resetBeforeTheLengthKeepsTheWholeClip()
    {
        QFETCH(double, earlier);
        QFETCH(double, next);
        EditPanel panel;
        if (earlier > 0)
            panel.setDuration(earlier);
        // The reset runs while the earlier length is still set. In the "longer take" row, an out
        // point pinned at 5 here would survive setDuration(12) and cut off the last 7 s.
        panel.resetEdits();
        panel.setDuration(next);
        QCOMPARE(panel.trimIn(), 0.0);
        QCOMPARE(panel.trimOut(), next);
        const EditSpec spec = exportOnce(panel);
        QCOMPARE(spec.trimIn, 0.0);
        QCOMPARE(spec.trimOut, -1.0);
        // A kept range of the same take stays where it was.
        panel.setTrim(1, next - 1);
        // Setting the same length again must not widen the range: with a length of 8, the trim 1
        // to 7 still ends at 7.
        panel.setDuration(next);
        QCOMPARE(panel.trimOut(), next - 1);
    }

    void muteAndReset()
    {
        EditPanel panel;
        panel.setDuration(10);
        auto *system = panel.findChild<QSlider *>(QStringLiteral("systemSlider"));
        auto *mic = panel.findChild<QSlider *>(QStringLiteral("micSlider"));
        auto *mute = panel.findChild<QPushButton *>(QStringLiteral("muteBtn"));
        system->setValue(120);
        QCOMPARE(panel.findChild<QLabel *>(QStringLiteral("systemSliderValue"))->text(), QStringLiteral("120%"));
        mute->click();
        QVERIFY(panel.isMuted());
        QCOMPARE(mute->text(), QStringLiteral("🔇 Unmute"));
        EditSpec spec = exportOnce(panel);
        QCOMPARE(spec.systemVolume, 0.0);
        QCOMPARE(spec.micVolume, 0.0);
        // Moving a slider while muted does not change what unmuting restores. The 120 saved by the
        // mute click comes back and the 150 is dropped.
        system->setValue(150);
        mute->click();
        QCOMPARE(system->value(), 120);
        QCOMPARE(mic->value(), 100);
        // Reset while muted.
        mute->click();
        // With the trim changed and the panel muted, one reset click has to undo both, yet keep
        // the 10 s length that trimOut() reports below.
        panel.setTrim(2, 5);
        QSignalSpy reset(&panel, &EditPanel::resetRequested);
        panel.findChild<QPushButton *>(QStringLiteral("resetBtn"))->click();
        QCOMPARE(reset.size(), 1);
        QVERIFY(!panel.isMuted());
        QCOMPARE(system->value(), 100);
        QCOMPARE(mic->value(), 100);
        QCOMPARE(mute->text(), QStringLiteral("🔊 Mute"));
        QCOMPARE(panel.trimIn(), 0.0);
        QCOMPARE(panel.trimOut(), 10.0);
        // The saved volumes are 100 again: muting and unmuting gives 100.
        mute->click();
        mute->click();
        QCOMPARE(system->value(), 100);
    }

    void popoverPlacement()
    {
        // Worked numbers: the button's right edge is 600 + 64 = 664, less 260 gives x 404. Above,
        // y is 500 - 120 - 6 = 374; from a button at y 20 that would be -106, so it goes below at
        // 20 + 30 + 6 = 56. A button at x 10 would give -186, which is moved to 8.
        const QRect bounds(0, 0, 1280, 800);
        const QSize pop(260, 120);
        // Near the top: below the button, 6 px under it.
        QCOMPARE(EditPanel::popoverPosition(pop, QPoint(600, 20), QSize(64, 30), bounds), QPoint(600 + 64 - 260, 56));
        // Room above: above, right edges aligned.
        QCOMPARE(EditPanel::popoverPosition(pop, QPoint(600, 500), QSize(64, 30), bounds), QPoint(404, 374));
        // Near the left edge: kept 8 px inside.
        QCOMPARE(EditPanel::popoverPosition(pop, QPoint(10, 500), QSize(64, 30), bounds).x(), 8);
        // Real widgets: a window at the top of the screen opens it below.
        QWidget window;
        window.setGeometry(100, 0, 900, 200);
        // The window is the parent and deletes the panel when it goes out of scope.
        EditPanel *panel = new EditPanel(&window);
        panel->setGeometry(0, 0, 900, 52);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *audio = panel->findChild<QPushButton *>(QStringLiteral("audioBtn"));
        audio->click();
        QTRY_VERIFY(panel->audioPopover()->isVisible());
        const QPoint buttonTop = audio->mapToGlobal(QPoint(0, 0));
        // Below the button (the exact offsets are checked above).
        const int gap = panel->audioPopover()->pos().y() - (buttonTop.y() + audio->height());
        // The range leaves a few pixels for the real popover's placement, but a popover above the
        // button gives a negative gap and fails.
        QVERIFY2(gap >= 0 && gap <= 10, qPrintable(QString::number(gap)));
        panel->audioPopover()->hide();
    }
};

// The moc include has to come after the class, since a Q_OBJECT class defined in a .cpp file gets
// its generated code from there.
VELMARINTH_TEST_MAIN(TestEditPanel)
#include "tst_edit_panel.moc"
