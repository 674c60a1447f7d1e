// The transport bar above the editor's timeline, offscreen: the readout
// across trims and both forms, the zoom slider's echo rules, the play
// button's owner-driven state, guide mode and the compact switch at 980 px.

#include "gui/PlaybackControlBar.h"
#include "tests/support/TestMain.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSlider>

using namespace velmarinth;

namespace {

// The time label's text as a reader sees it. The label holds rich text, so the pattern removes
// each run from "<" to the next ">", and the expected strings can be written without styling. The
// label is found by its object name, which must stay "playbackTime" for every caller below.
QString readout(PlaybackControlBar &bar)
{
    auto *label = bar.findChild<QLabel *>(QStringLiteral("playbackTime"));
    QString text = label->text();
    text.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
    return text;
}

// Finds a button by accessible name, because the visible text shrinks to a bare glyph in the
// compact form while this name stays the same. The play button is the exception: its name turns to
// "Pause" while playing, so "Play" finds it only when stopped. Gives nullptr if no button matches.
QPushButton *button(PlaybackControlBar &bar, const QString &accessibleName)
{
    for (QPushButton *b : bar.findChildren<QPushButton *>())
        if (b->accessibleName() == accessibleName)
            return b;
    return nullptr;
}

} // namespace

// Each test builds its own bar, so no state passes from one to the next and their order does not
// matter. Qt Test pairs readout_data() with readout() by name and runs the latter once per row.
class PlaybackControlBarTest : public QObject {
    Q_OBJECT

private slots:
    void readout_data();
    void readout();
    void compactDropsTheRawLengthAndComesBack();
    void zoomSliderEchoRules();
    void zoomStepsClampAtTheEnds();
    void playClickTheOwnerIgnoresKeepsTheState();
    void controlsEmitTheirSignals();
    void guideModeInBothForms();
    void tracksToggleAndSetCollapsed();
    void skipTooltipsNameNoFrameStepKeys();
};

// Trim values of -1 mean no trim is set. The rows fix the format: tenths on the position only,
// whole seconds on the lengths, and the raw length added only when the trim applies.
void PlaybackControlBarTest::readout_data()
{
    QTest::addColumn<double>("position");
    QTest::addColumn<double>("duration");
    QTest::addColumn<double>("trimIn");
    QTest::addColumn<double>("trimOut");
    QTest::addColumn<QString>("expected");
    // The kept length is 70 - 10 = 60 s, shown as 1:00, and the raw 200 s as 3:20. The position
    // stays on the recording's own clock: 75.35 s reads 1:15.3 although it lies past the trim out.
    QTest::newRow("trimmed") << 75.35 << 200.0 << 10.0 << 70.0 << "1:15.3 / 1:00 (3:20 raw)";
    QTest::newRow("no trim") << 75.35 << 200.0 << -1.0 << -1.0 << "1:15.3 / 3:20";
    // With in and out both at 70 the kept length would be zero, so the trim is ignored and the
    // full length is shown.
    QTest::newRow("trim in not before out") << 5.0 << 200.0 << 70.0 << 70.0 << "0:05.0 / 3:20";
    QTest::newRow("negative position") << -1.0 << 10.0 << -1.0 << -1.0 << "0:00.0 / 0:10";
    // Tenths are cut, not rounded: rounding 59.99 would give 60.0.
    QTest::newRow("59.99") << 59.99 << 60.0 << -1.0 << -1.0 << "0:59.9 / 1:00";
    // Minutes run on past 59: 4500 / 60 = 75.
    QTest::newRow("no hour field") << 0.0 << 4500.0 << -1.0 << -1.0 << "0:00.0 / 75:00";
}

void PlaybackControlBarTest::readout()
{
    QFETCH(double, position);
    QFETCH(double, duration);
    QFETCH(double, trimIn);
    QFETCH(double, trimOut);
    QFETCH(QString, expected);
    PlaybackControlBar bar;
    // Wide enough for the full form; the compact one would leave out the raw length that the first
    // row expects.
    bar.resize(1200, 46);
    // The leading :: is needed because the test slot of the same name hides the helper inside this
    // class.
    QCOMPARE(::readout(bar), QStringLiteral("0:00.0 / 0:00"));
    // The four values are set together and then brought to the label by one refreshTimeLabel()
    // call.
    bar.positionSec = position;
    bar.durationSec = duration;
    bar.trimInSec = trimIn;
    bar.trimOutSec = trimOut;
    bar.refreshTimeLabel();
    QCOMPARE(::readout(bar), expected);
}

void PlaybackControlBarTest::compactDropsTheRawLengthAndComesBack()
{
    // A child, as in the viewer: a top-level window would keep its layout's
    // minimum width.
    QWidget host;
    host.resize(1300, 60);
    // The host owns the bar and deletes it, so the reference must not outlive the host.
    PlaybackControlBar &bar = *new PlaybackControlBar(&host);
    bar.resize(1200, 46);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    bar.positionSec = 75.35;
    bar.durationSec = 200;
    bar.trimInSec = 10;
    bar.trimOutSec = 70;
    bar.refreshTimeLabel();
    // Looked up once and kept: the same buttons and label must change with the width, not be
    // replaced.
    auto *insert = button(bar, QStringLiteral("Insert at playhead"));
    auto *snapshot = button(bar, QStringLiteral("Drop a snapshot at the playhead"));
    auto *zoomText = bar.findChild<QLabel *>(QStringLiteral("zoomReadout"));
    QCOMPARE(insert->text(), QStringLiteral("\u2295 Insert at playhead"));
    QCOMPARE(snapshot->text(), QStringLiteral("\u25C7 Snapshot (K)"));

    // One pixel below the switch; 980, tried next, is the first width with the full form. Each
    // change is waited for, as it may need the event loop.
    bar.resize(979, 46);
    QTRY_VERIFY(bar.isCompact());
    QCOMPARE(::readout(bar), QStringLiteral("1:15.3 / 3:20"));
    QCOMPARE(insert->text(), QStringLiteral("\u2295"));
    QCOMPARE(snapshot->text(), QStringLiteral("\u25C7"));
    QVERIFY(zoomText->isHidden());

    bar.resize(980, 46);
    QTRY_VERIFY(!bar.isCompact());
    QCOMPARE(::readout(bar), QStringLiteral("1:15.3 / 1:00 (3:20 raw)"));
    QVERIFY(!zoomText->isHidden());

    // The narrowest full form holds the longest readouts whole: a trimmed
    // take and an hour-long one (the label's margins are 6 px a side).
    auto *label = bar.findChild<QLabel *>(QStringLiteral("playbackTime"));
    // The last case is the longest: 5900 - 100 = 5800 s, so it reads "59:59.9 / 96:40 (99:59
    // raw)". The bar is still 980 px wide here.
    const struct { double position, duration, trimIn, trimOut; } longest[] = {
        {75.35, 200, 10, 70}, {3599.9, 5999, -1, -1}, {3599.9, 5999, 100, 5900}};
    for (const auto &c : longest) {
        bar.positionSec = c.position;
        bar.durationSec = c.duration;
        bar.trimInSec = c.trimIn;
        bar.trimOutSec = c.trimOut;
        bar.refreshTimeLabel();
        const int needed = QFontMetrics(label->font()).horizontalAdvance(::readout(bar)) + 12;
        QTRY_VERIFY2(label->width() >= needed,
                     qPrintable(QStringLiteral("%1: %2 px for %3").arg(::readout(bar)).arg(label->width()).arg(needed)));
    }
}

// The slider counts hundredths of the zoom factor, from 100 to 1000. A factor set by the owner
// moves the slider silently; a move of the slider itself asks the owner for a new factor.
void PlaybackControlBarTest::zoomSliderEchoRules()
{
    PlaybackControlBar bar;
    auto *slider = bar.findChild<QSlider *>(QStringLiteral("timelineZoom"));
    auto *zoomText = bar.findChild<QLabel *>(QStringLiteral("zoomReadout"));
    QSignalSpy requested(&bar, &PlaybackControlBar::zoomFactorRequested);

    // 12 is above the range and is held at 10, so the slider stands at 1000; 0.5 below is raised
    // to 1 in the same way.
    bar.setZoomFactor(12);
    QCOMPARE(slider->value(), 1000);
    QCOMPARE(zoomText->text(), QStringLiteral("10.0\u00D7"));
    bar.setZoomFactor(0.5);
    QCOMPARE(slider->value(), 100);
    QCOMPARE(zoomText->text(), QStringLiteral("1.0\u00D7"));
    bar.setZoomFactor(2.345);
    QCOMPARE(slider->value(), 235); // halves away from zero
    // None of the three calls may come back as a request, or the owner would be answering its own
    // change.
    QCOMPARE(requested.count(), 0);

    // The user's move is a request.
    slider->setValue(250);
    QCOMPARE(requested.count(), 1);
    QCOMPARE(requested.at(0).at(0).toDouble(), 2.5);
    // The text follows the slider at once, without waiting for the owner to call setZoomFactor().
    QCOMPARE(zoomText->text(), QStringLiteral("2.5\u00D7"));
}

// A step multiplies or divides the current factor by 1.5, holds the result within 1 to 10 and only
// requests it. At either end the click still emits, with the limit as its value.
void PlaybackControlBarTest::zoomStepsClampAtTheEnds()
{
    PlaybackControlBar bar;
    QSignalSpy requested(&bar, &PlaybackControlBar::zoomFactorRequested);
    auto *out = button(bar, QStringLiteral("Zoom timeline out"));
    auto *in = button(bar, QStringLiteral("Zoom timeline in"));
    out->click();
    // The owner has not answered the first request, so this step starts from 1 and asks for 1.5.
    in->click();
    bar.setZoomFactor(10);
    in->click();
    bar.setZoomFactor(4);
    out->click();
    QCOMPARE(requested.count(), 4);
    QCOMPARE(requested.at(0).at(0).toDouble(), 1.0);
    QCOMPARE(requested.at(1).at(0).toDouble(), 1.5);
    QCOMPARE(requested.at(2).at(0).toDouble(), 10.0);
    // 4 / 1.5 has no exact binary form, hence the tolerance.
    QVERIFY(qAbs(requested.at(3).at(0).toDouble() - 4.0 / 1.5) < 1e-9);
    // The steps never move the slider themselves.
    QCOMPARE(bar.findChild<QSlider *>(QStringLiteral("timelineZoom"))->value(), 400);
}

// A click on a checkable button flips it before its signal goes out. The bar must undo that, since
// only setPlaying() may change the shown state.
void PlaybackControlBarTest::playClickTheOwnerIgnoresKeepsTheState()
{
    PlaybackControlBar bar;
    auto *play = button(bar, QStringLiteral("Play"));
    QSignalSpy clicked(&bar, &PlaybackControlBar::playPauseClicked);
    // Starts as true so that the check below fails if the slot never runs.
    bool checkedWhenEmitted = true;
    connect(&bar, &PlaybackControlBar::playPauseClicked, &bar,
            [&] { checkedWhenEmitted = play->isChecked(); });
    play->click();
    QCOMPARE(clicked.count(), 1);
    QVERIFY(!checkedWhenEmitted); // put back before the owner hears of it
    QVERIFY(!play->isChecked());

    bar.setPlaying(true);
    QVERIFY(play->isChecked());
    QCOMPARE(play->accessibleName(), QStringLiteral("Pause"));
    QCOMPARE(play->toolTip(), QStringLiteral("Pause the recording. Shortcut: Space."));
    // The pointer from the start is still used, as a lookup for "Play" would now find nothing.
    play->click();
    QVERIFY(play->isChecked());
    QCOMPARE(clicked.count(), 2);
    bar.setPlaying(false);
    QCOMPARE(play->accessibleName(), QStringLiteral("Play"));
    QCOMPARE(play->toolTip(), QStringLiteral("Play the recording. Shortcut: Space."));
}

// Clicks the controls by accessible name and expects one signal from each. The 11 buttons counted
// at the end are the six in the table, play, the two zoom steps, snap and the tracks toggle.
void PlaybackControlBarTest::controlsEmitTheirSignals()
{
    PlaybackControlBar bar;
    struct Case {
        const char *name;
        QString accessible;
        // Not owned: it points at a spy on this function's stack.
        QSignalSpy *spy;
    };
    QSignalSpy back(&bar, &PlaybackControlBar::stepBackClicked);
    QSignalSpy forward(&bar, &PlaybackControlBar::stepForwardClicked);
    QSignalSpy trimIn(&bar, &PlaybackControlBar::trimInClicked);
    QSignalSpy trimOut(&bar, &PlaybackControlBar::trimOutClicked);
    QSignalSpy insert(&bar, &PlaybackControlBar::insertClicked);
    QSignalSpy snapshot(&bar, &PlaybackControlBar::dropSnapshotClicked);
    QSignalSpy snap(&bar, &PlaybackControlBar::snapToggled);
    const QList<Case> cases = {
        {"back", QStringLiteral("Back 5 seconds"), &back},
        {"forward", QStringLiteral("Forward 5 seconds"), &forward},
        {"trim in", QStringLiteral("Set trim in point"), &trimIn},
        {"trim out", QStringLiteral("Set trim out point"), &trimOut},
        {"insert", QStringLiteral("Insert at playhead"), &insert},
        {"snapshot", QStringLiteral("Drop a snapshot at the playhead"), &snapshot},
    };
    for (const Case &c : cases) {
        QPushButton *b = button(bar, c.accessible);
        QVERIFY2(b, c.name);
        b->click();
        // Exactly one, so an earlier button that also set off this signal would show up here as a
        // second.
        QVERIFY2(c.spy->count() == 1, c.name);
    }
    // Snapping is on from the start, so the first click reports false.
    auto *snapButton = button(bar, QStringLiteral("Snap while dragging"));
    QVERIFY(snapButton->isChecked());
    QVERIFY(snapButton->toolTip().contains(QStringLiteral("Alt")));
    QVERIFY(!snapButton->toolTip().contains(QChar(0x2325)));
    snapButton->click();
    QCOMPARE(snap.count(), 1);
    QCOMPARE(snap.at(0).at(0).toBool(), false);
    QCOMPARE(button(bar, QStringLiteral("Zoom timeline in"))->toolTip(),
             QStringLiteral("Zoom the timeline in. Shortcut: Ctrl +."));
    // 17 controls: 11 buttons (play included), the slider, two labels, the
    // trim group and two separators.
    QCOMPARE(bar.findChildren<QPushButton *>().size(), 11);
    // Nothing has resized this bar, so 46 is the height it gives itself.
    QCOMPARE(bar.height(), 46);
}

// The two name lists together cover all 11 buttons. The host has to be on screen, because
// isVisible() is false for any child of a hidden window.
void PlaybackControlBarTest::guideModeInBothForms()
{
    QWidget host;
    host.resize(1300, 60);
    PlaybackControlBar &bar = *new PlaybackControlBar(&host);
    bar.resize(1200, 46);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    const QStringList editing = {QStringLiteral("Set trim in point"), QStringLiteral("Set trim out point"),
                                 QStringLiteral("Insert at playhead"), QStringLiteral("Snap while dragging"),
                                 QStringLiteral("Drop a snapshot at the playhead"), QStringLiteral("Collapse tracks")};
    const QStringList staying = {QStringLiteral("Back 5 seconds"), QStringLiteral("Play"),
                                 QStringLiteral("Forward 5 seconds"), QStringLiteral("Zoom timeline out"),
                                 QStringLiteral("Zoom timeline in")};
    const auto separators = [&] {
        QList<QWidget *> list;
        for (QWidget *w : bar.findChildren<QWidget *>(QStringLiteral("transportSeparator")))
            list.append(w);
        return list;
    };
    QCOMPARE(separators().size(), 2);
    // Guide mode is turned off at the end of each pass, so the compact pass also starts with every
    // control back. The zoom readout is left out of the checks because the compact form hides it
    // anyway.
    for (bool compactForm : {false, true}) {
        bar.resize(compactForm ? 900 : 1200, 46);
        QTRY_COMPARE(bar.isCompact(), compactForm);
        bar.setGuideMode(true);
        for (const QString &name : editing)
            QVERIFY2(!button(bar, name)->isVisible(), qPrintable(name));
        for (const QString &name : staying)
            QVERIFY2(button(bar, name)->isVisible(), qPrintable(name));
        QVERIFY(bar.findChild<QSlider *>(QStringLiteral("timelineZoom"))->isVisible());
        QVERIFY(bar.findChild<QLabel *>(QStringLiteral("playbackTime"))->isVisible());
        for (QWidget *s : separators())
            QVERIFY(!s->isVisible());
        bar.setGuideMode(false);
        for (const QString &name : editing)
            QVERIFY2(button(bar, name)->isVisible(), qPrintable(name));
        for (QWidget *s : separators())
            QVERIFY(s->isVisible());
    }
}

void PlaybackControlBarTest::tracksToggleAndSetCollapsed()
{
    PlaybackControlBar bar;
    auto *tracks = button(bar, QStringLiteral("Collapse tracks"));
    QSignalSpy collapsed(&bar, &PlaybackControlBar::collapseToggled);
    // Taken before setCollapsed(), to show that the call leaves the tooltip alone.
    const QString initialTip = tracks->toolTip();
    bar.setCollapsed(true);
    QCOMPARE(tracks->text(), QStringLiteral("Tracks \u2303"));
    QCOMPARE(tracks->toolTip(), initialTip);
    // Setting the state from outside is silent; only the click below emits.
    QCOMPARE(collapsed.count(), 0);
    tracks->click();
    QCOMPARE(collapsed.count(), 1);
    // The signal carries the new state: the bar was collapsed, so the click gives false.
    QCOMPARE(collapsed.at(0).at(0).toBool(), false);
    QCOMPARE(tracks->text(), QStringLiteral("Tracks \u2304"));
    QCOMPARE(tracks->toolTip(), QStringLiteral("Hide the tracks"));
    bar.setCollapsed(true);
    QCOMPARE(tracks->toolTip(), QStringLiteral("Hide the tracks"));
    QCOMPARE(collapsed.count(), 1);
}

// The texts are compared whole, so a shortcut hint added to either tooltip fails the test.
void PlaybackControlBarTest::skipTooltipsNameNoFrameStepKeys()
{
    PlaybackControlBar bar;
    QCOMPARE(button(bar, QStringLiteral("Back 5 seconds"))->toolTip(), QStringLiteral("Skip back five seconds."));
    QCOMPARE(button(bar, QStringLiteral("Forward 5 seconds"))->toolTip(),
             QStringLiteral("Skip forward five seconds."));
    // U+FE0E asks for the plain text glyph in place of the colour emoji.
    QCOMPARE(button(bar, QStringLiteral("Back 5 seconds"))->text(), QStringLiteral("\u23EE\uFE0E"));
}

// The Q_OBJECT class is defined in this .cpp, so the moc output has to be included below it.
VELMARINTH_TEST_MAIN(PlaybackControlBarTest)
#include "tst_playback_control_bar.moc"
