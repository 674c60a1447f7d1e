// The stage page and the window's behaviour around it: the texts and
// decisions read from the session viewer (header title and details, slide
// meta line and buttons, Guide playhead tracking, mode-button widths,
// phone-frame zoom), the page's widgets and header setters, the view switch,
// the menus and shortcut bindings, the Esc chain, the shortcuts help sheet.

#include "gui/stagekit/KeyChord.h"
#include "gui/EditPanel.h"
#include "gui/SessionDetailPanel.h"
#include "gui/SnapshotAnnotator.h"
#include "recording/archive/RecapItem.h"
#include "gui/SessionViewer.h"
#include "gui/MainWindow.h"
#include "gui/SidebarPullTab.h"
#include "gui/Sidebar.h"
#include "gui/StageReviewLeftRail.h"
#include "gui/ShortcutsHelp.h"
#include "gui/StagePageRules.h"
#include "media/VideoWidget.h"
#include "stage/ShortcutsSheet.h"
#include "stage/StageControlPanel.h"
#include "stage/StageToolsCapsule.h"
#include "tests/support/TestMain.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QFile>

#include <cmath>
#include <limits>

using namespace velmarinth;

// Checks run at two levels: plain functions get inputs from data tables and have their results
// compared, and window behaviour is checked on a MainWindow built inside the test function that
// uses it. The window tests change state through setters, clicks or directly emitted signals, then
// read the window's fields and widgets and count its signals with QSignalSpy. Order matters in
// them: page, view and live state are set first, because shortcuts, sidebar and panels react
// according to those. Tests that compare real geometry or visibility show the window and wait for
// it to be exposed first.
Q_DECLARE_METATYPE(velmarinth::GuideTrackingStep::Action)

namespace {

// Inputs for the rows with unusable numbers. NaN never equals itself, so those rows compare the
// resulting text or action, not a number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Finds a binding by its key sequence so that a test can emit activated() on it without sending
// key events. Emitting the signal runs the connected code even on a disabled shortcut, so whether
// a key would really work has to be checked separately through isEnabled().
QShortcut *shortcutFor(MainWindow &window, const QKeySequence &keys)
{
    // The window's own (pages such as the settings page hold their own Esc).
    for (QShortcut *shortcut : window.findChildren<QShortcut *>())
        if (shortcut->key() == keys && shortcut->parent() == &window)
            return shortcut;
    return nullptr;
}

// The phone's width in a grab of the detail panel's frame view: the run of
// pixels through the middle row that differ from the view's left edge.
int drawnPhoneWidth(SessionDetailPanel *panel)
{
    // The view is found by object name, and -1 reports that it was not there. That stays distinct
    // from 0, which means the view was grabbed but its middle row has one colour throughout.
    auto *view = panel->findChild<QLabel *>(QStringLiteral("detailFrameView"));
    if (!view)
        return -1;
    const QImage grab = view->grab().toImage();
    const int y = grab.height() / 2;
    // The leftmost pixel stands for the background. The measurement holds while the phone leaves
    // that edge free; a phone filling the full width would be taken for background itself.
    const QRgb edge = grab.pixel(0, y);
    int first = -1;
    int last = -1;
    for (int x = 0; x < grab.width(); ++x) {
        // Tracking the first and the last differing pixel, instead of counting them, keeps pixels
        // inside the phone that happen to match the background from shortening the width.
        if (grab.pixel(x, y) != edge) {
            if (first < 0)
                first = x;
            last = x;
        }
    }
    // Both ends are included: a first pixel at 100 and a last one at 159 give 159 - 100 + 1 = 60.
    return first < 0 ? 0 : last - first + 1;
}

// Looks one level deep, through the entries of each menu on the bar but not into submenus. The
// text must match exactly, including the & mnemonic and a closing ellipsis character. Each entry
// on the bar has to own a menu, since its actions are read without a check.
QAction *actionNamed(MainWindow &window, const QString &text)
{
    for (QAction *menu : window.menuBar()->actions())
        for (QAction *action : menu->menu()->actions())
            if (action->text() == text)
                return action;
    return nullptr;
}

} // namespace

// Qt Test runs the private slots as test functions in the order declared. A slot whose name ends
// in _data is no test itself: it fills the table for the slot of the same name without the suffix,
// which then runs once per row.
class StagePageTest : public QObject {
    Q_OBJECT
private slots:
    void clockTexts_data();
    void clockTexts();
    void headerTexts_data();
    void headerTexts();
    void slideHeaderLine_data();
    void slideHeaderLine();
    void guideTracking_data();
    void guideTracking();
    void modeButtonWidths();
    void phoneFrameZoom();

    void pageStructure();
    void inspectorIsMadeOnFirstUse();
    void headerButtonsAndToolTips();
    void headerSettersShowPlainText();
    void viewSwitch();
    void takeWithoutVideoKeepsTheGuideView();
    void railAndShowInVideo();
    void reviewRailFollowsTheView();
    void tokenBalance();
    void menusAndBindings();
    void ctrlEFollowsThePage();
    void escapeChain();
    void sidebarToggle();
    void aiCardsOpenTheSidebarOnlyOnTheLiveConsole();
    void shortcutsHelpSheet();
    void stageShortcutsSheet();
    void toolsCapsule();
    void detailPanelOnTheStage();
};

void StagePageTest::clockTexts_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("expected");
    // 75.4 rounds to 75 seconds, which is one minute and 15; the seconds part keeps two digits.
    QTest::newRow("75.4 s") << 75.4 << QStringLiteral("1:15");
    QTest::newRow("half rounds up") << 74.5 << QStringLiteral("1:15");
    // Rounding has to come before the split into minutes: 59.6 becomes 60 and then 1:00. Splitting
    // first would leave 0 minutes and 60 seconds.
    QTest::newRow("just under a minute") << 59.6 << QStringLiteral("1:00");
    // There is no hours field: 3725 = 62 * 60 + 5, so the minutes simply run past 59.
    QTest::newRow("minutes not capped") << 3725.0 << QStringLiteral("62:05");
    QTest::newRow("zero") << 0.0 << QStringLiteral("0:00");
    QTest::newRow("negative reads zero") << -3.0 << QStringLiteral("0:00");
    // A time that is not finite gives an empty text, unlike a negative one, which reads as zero.
    // Callers can therefore tell "no time" from "at the start".
    QTest::newRow("NaN") << kNaN << QString();
    QTest::newRow("infinite") << kInf << QString();
    // Far beyond an int's seconds: bounded, no overflow.
    QTest::newRow("huge") << 1e300 << QStringLiteral("525960000:00");
}

// At the bound expected by the "huge" row, 525960000 minutes are 31557600000 seconds. That is
// above the 2147483647 a 32-bit int can hold, so a seconds count up to the bound needs a wider
// type.
void StagePageTest::clockTexts()
{
    QFETCH(double, seconds);
    QFETCH(QString, expected);
    QCOMPARE(clockText(seconds), expected);
}

void StagePageTest::headerTexts_data()
{
    QTest::addColumn<bool>("snapshotOnly");
    QTest::addColumn<QString>("path");
    QTest::addColumn<double>("duration");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("device");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("details");
    const QString take = QStringLiteral("/s/20260301_101500/recording.mp4");
    // With no capture mode given, the device name fills that place in the details. The size counts
    // 1048576 bytes as one MB, so 3 * 1048576 reads 3.0 MB.
    QTest::newRow("desktop take, 3 MB")
        << false << take << 75.4 << QString() << QStringLiteral("desktop") << qint64(3 * 1048576)
        << QStringLiteral("Screen Recording") << QStringLiteral("recording.mp4 \u00B7 1:15 \u00B7 Desktop \u00B7 3.0 MB");
    // A given capture mode replaces the device name in the details, while the title still follows
    // the device. 1572864 / 1048576 = 1.5, hence 1.5 MB.
    QTest::newRow("iPhone take, capture mode given")
        << false << take << 8.0 << QStringLiteral("Window \u00B7 Safari") << QStringLiteral("iphone") << qint64(1572864)
        << QStringLiteral("iOS Recording") << QStringLiteral("recording.mp4 \u00B7 0:08 \u00B7 Window \u00B7 Safari \u00B7 1.5 MB");
    // A size of 0 drops out together with its separator, so the line ends after the device name
    // instead of reading 0.0 MB.
    QTest::newRow("empty file: no size")
        << false << take << 8.0 << QString() << QStringLiteral("iphone") << qint64(0) << QStringLiteral("iOS Recording")
        << QStringLiteral("recording.mp4 \u00B7 0:08 \u00B7 iPhone");
    // Being snapshot-only takes precedence over the device in the title, and the details stay
    // empty although a duration of 12 s is passed.
    QTest::newRow("snapshot-only") << true << QString() << 12.0 << QString() << QStringLiteral("iphone") << qint64(0)
                                   << QStringLiteral("Snapshot capture") << QString();
    // An unusable length empties the whole details line, file name and size included, and not just
    // the time part. The title does not depend on the length and stays.
    QTest::newRow("NaN length") << false << take << kNaN << QString() << QStringLiteral("desktop") << qint64(10)
                                << QStringLiteral("Screen Recording") << QString();
    QTest::newRow("infinite length") << false << take << kInf << QString() << QStringLiteral("desktop") << qint64(10)
                                     << QStringLiteral("Screen Recording") << QString();
    // Zero is treated as no length here, although clockText turns 0.0 into 0:00. The details
    // therefore need their own test for a positive length and cannot rely on an empty clock text.
    QTest::newRow("zero length") << false << take << 0.0 << QString() << QStringLiteral("desktop") << qint64(10)
                                 << QStringLiteral("Screen Recording") << QString();
    QTest::newRow("no recording path") << false << QString() << 5.0 << QString() << QStringLiteral("desktop")
                                       << qint64(10) << QStringLiteral("Screen Recording") << QString();
    // A name from a folder someone sent stays the text it is.
    QTest::newRow("markup in the file name")
        << false << QStringLiteral("/s/x/<b>take&amp;<i>.mp4") << 61.0 << QString() << QStringLiteral("desktop") << qint64(0)
        << QStringLiteral("Screen Recording") << QStringLiteral("<b>take&amp;<i>.mp4 \u00B7 1:01 \u00B7 Desktop");
}

void StagePageTest::headerTexts()
{
    QFETCH(bool, snapshotOnly);
    QFETCH(QString, path);
    QFETCH(double, duration);
    QFETCH(QString, mode);
    QFETCH(QString, device);
    QFETCH(qint64, bytes);
    QFETCH(QString, title);
    QFETCH(QString, details);
    // The title is derived from two inputs alone, so the rows with a bad length or path still
    // expect a normal title.
    QCOMPARE(stageHeaderTitle(snapshotOnly, device), title);
    QCOMPARE(stageHeaderDetails(snapshotOnly, path, duration, mode, device, bytes), details);
}

void StagePageTest::slideHeaderLine_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<int>("current");
    // The current index counts from 0 and the shown number from 1: index 1 with a count of 3 reads
    // "Snapshot 2 of 3". An index of -1 means that no snapshot is current.
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("recording");
    QTest::addColumn<QString>("meta");
    QTest::addColumn<QList<bool>>("buttons"); // previous, next, show in video
    QTest::newRow("1 of 1") << QString() << 0 << 1 << true << QStringLiteral("Snapshot 1 of 1") << QList<bool>{false, false, true};
    QTest::newRow("2 of 3") << QString() << 1 << 3 << true << QStringLiteral("Snapshot 2 of 3") << QList<bool>{true, true, true};
    // Index 2 is the last of 3, so there is no next one. Show in video is off because the
    // recording flag is false, independently of the position.
    QTest::newRow("last of 3, no recording")
        << QString() << 2 << 3 << false << QStringLiteral("Snapshot 3 of 3") << QList<bool>{true, false, false};
    // Without a current snapshot there is nothing to step from or seek to, so the three buttons
    // are off even though a recording exists and the count is 3.
    QTest::newRow("none current") << QString() << -1 << 3 << true << QString() << QList<bool>{false, false, false};
    // A prefix replaces the computed text and is used even when nothing is current. It has no
    // effect on the buttons, which are worked out from index, count and recording alone.
    QTest::newRow("prefix wins") << QStringLiteral("Intro slide") << -1 << 0 << true << QStringLiteral("Intro slide")
                                 << QList<bool>{false, false, false};
}

void StagePageTest::slideHeaderLine()
{
    QFETCH(QString, prefix);
    QFETCH(int, current);
    QFETCH(int, count);
    QFETCH(bool, recording);
    QFETCH(QString, meta);
    QFETCH(QList<bool>, buttons);
    QCOMPARE(slideMetaText(prefix, current, count), meta);
    const SlideButtons states = slideButtonStates(current, count, recording);
    // The inner parentheses keep the commas of the braced list from being read as separators
    // between the macro's arguments.
    QCOMPARE((QList<bool>{states.previous, states.next, states.showInVideo}), buttons);
}

void StagePageTest::guideTracking_data()
{
    using A = GuideTrackingStep::Action;
    QTest::addColumn<int>("current");
    QTest::addColumn<QList<double>>("times");
    QTest::addColumn<bool>("playing");
    QTest::addColumn<double>("t");
    // The column holds the enum itself. QTest stores table cells by metatype, which is why the
    // type is declared as one at the top of the file.
    QTest::addColumn<A>("action");
    QTest::addColumn<int>("snapshot");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("prompt");
    // Shared by most rows: index 0 is at 4 s, index 1 at 10 s and index 2 at 20 s, so expected
    // snapshot numbers are indices into this list.
    const QList<double> three{4.0, 10.0, 20.0};
    // 9.5 is half a second from index 1 at 10.0, within reach. Nothing is current yet, so the
    // result is to select it; being slightly before the snapshot counts the same as being after
    // it.
    QTest::newRow("stopped 0.5 s before a snapshot selects it")
        << -1 << three << false << 9.5 << A::Select << 1 << QString() << QString();
    // 10.6 is nearest to index 1, which is already current. The answer is Settle instead of a
    // second Select, so resting near a snapshot does not pick it again.
    QTest::newRow("stopped on the current snapshot settles")
        << 1 << three << false << 10.6 << A::Settle << -1 << QString() << QString();
    // The reach includes its limit: 10.75 - 10.0 is exactly 0.75, a value that a double holds
    // without rounding, and it still selects.
    QTest::newRow("0.75 s away still counts") << 0 << three << false << 10.75 << A::Select << 1 << QString() << QString();
    // 15.0 lies 5 s from both 10.0 and 20.0, so nothing is in reach and scanning starts even
    // though index 1 is current. The prompt offers the next number, the list's size plus one: 3 +
    // 1 = 4.
    QTest::newRow("1 s away from every snapshot scans")
        << 1 << three << false << 15.0 << A::Scan << -1 << QStringLiteral("0:15") << QStringLiteral("Keep this frame as snapshot 4");
    // An empty list is valid and leads straight to scanning, with the first snapshot on offer.
    // 64.5 rounds up to 65 seconds, giving 1:05 as in clockText.
    QTest::newRow("scanning title rounds") << -1 << QList<double>{} << false << 64.5 << A::Scan << -1
                                           << QStringLiteral("1:05") << QStringLiteral("Keep this frame as snapshot 1");
    // 5.5 is equally far from 5.0 and 6.0. The later index has to win, so the comparison inside
    // the search must let an equal distance replace the earlier find.
    QTest::newRow("a tie picks the later") << -1 << QList<double>{5.0, 6.0} << false << 5.5 << A::Select << 1 << QString()
                                           << QString();
    // A negative time marks a snapshot whose moment is unknown. It is no candidate for the
    // playhead but still counts towards the number on offer: two entries make the next one
    // snapshot 3.
    QTest::newRow("unknown times are skipped")
        << -1 << QList<double>{-1.0, 30.0} << false << 0.2 << A::Scan << -1 << QStringLiteral("0:00")
        << QStringLiteral("Keep this frame as snapshot 3");
    // Playing is decided before distance: 10.0 is exactly on index 1, yet the result is Play with
    // no title or prompt.
    QTest::newRow("playing") << 1 << three << true << 10.0 << A::Play << -1 << QString() << QString();
    QTest::newRow("NaN playhead ignored") << 1 << three << false << kNaN << A::Ignore << -1 << QString() << QString();
    QTest::newRow("infinite playhead ignored") << -1 << three << false << kInf << A::Ignore << -1 << QString() << QString();
    // Index 7 does not exist in a list of three. It has to be treated as no current snapshot and
    // never used to read the list; 4.2 is 0.2 s from index 0, which is selected.
    QTest::newRow("current index outside the list")
        << 7 << three << false << 4.2 << A::Select << 0 << QString() << QString();
}

void StagePageTest::guideTracking()
{
    QFETCH(int, current);
    QFETCH(QList<double>, times);
    QFETCH(bool, playing);
    QFETCH(double, t);
    QFETCH(GuideTrackingStep::Action, action);
    QFETCH(int, snapshot);
    QFETCH(QString, title);
    QFETCH(QString, prompt);
    const GuideTrackingStep step = guideTrackingStep(current, times, playing, t);
    QCOMPARE(step.action, action);
    // The index has a meaning for Select only, so the -1 in the other rows is a filler and is not
    // compared.
    if (action == GuideTrackingStep::Action::Select)
        QCOMPARE(step.snapshot, snapshot);
    QCOMPARE(step.title, title);
    QCOMPARE(step.prompt, prompt);
    // The meta line has no column of its own because it depends on the action alone; it is checked
    // here for the two actions that have a fixed text.
    if (action == GuideTrackingStep::Action::Scan)
        QCOMPARE(step.meta, QStringLiteral("not a snapshot yet \u00B7 scanning the video"));
    if (action == GuideTrackingStep::Action::Play)
        QCOMPARE(step.meta, QStringLiteral("playing"));
    // A playhead that is not a number must be turned away before any text is formatted from it.
    QVERIFY(!step.title.contains(QLatin1String("nan")));
}

void StagePageTest::modeButtonWidths()
{
    QFont font;
    QFont at12 = font;
    at12.setPixelSize(12);
    at12.setWeight(QFont::Weight(600));
    QFont at11 = font;
    at11.setPixelSize(11);
    at11.setWeight(QFont::Weight(600));
    const QString guide = QStringLiteral("\u25C6 Guide");
    // The expected width is built from the same font metrics instead of a fixed number, so the
    // test holds whatever font the machine has. 36 px are added to the label's width.
    const int plain = QFontMetrics(at12).horizontalAdvance(guide) + 36;
    QCOMPARE(modeButtonMinimumWidth(font, guide, QString()), plain);
    const QString count = QStringLiteral("\u00B7 12");
    // The count is measured at its own smaller size of 11 px and brings a gap of 4 px. If the
    // label measured 50 and the count 22, the widths would be 50 + 36 = 86 without it and 86 + 22
    // + 4 = 112 with it.
    QCOMPARE(modeButtonMinimumWidth(font, guide, count), plain + QFontMetrics(at11).horizontalAdvance(count) + 4);
    // The button's own size does not matter: the text is measured at 12 px.
    QFont big = font;
    big.setPixelSize(30);
    QCOMPARE(modeButtonMinimumWidth(big, guide, QString()), plain);

    // On the window: a count of 12 widens the Guide button by the count's
    // width + 4; a count of 0 shrinks it back.
    MainWindow window;
    const int before = window.guideButton->minimumWidth();
    // A new window starts without a count, so its minimum width already equals the plain formula.
    // This value is what a count of 0 has to restore below.
    QCOMPARE(before, modeButtonMinimumWidth(window.guideButton->font(), window.guideButton->text(), QString()));
    window.setSnapshotCount(12);
    QCOMPARE(window.snapshotCountLabel->text(), count);
    QCOMPARE(window.guideButton->minimumWidth(), modeButtonMinimumWidth(window.guideButton->font(), guide, count));
    QVERIFY(window.guideButton->minimumWidth() > before);
    window.setSnapshotCount(0);
    QCOMPARE(window.snapshotCountLabel->text(), QString());
    QCOMPARE(window.guideButton->minimumWidth(), before);
    // A negative count is shown like 0, with no text at all, so no minus sign can reach the
    // button.
    window.setSnapshotCount(-3);
    QCOMPARE(window.snapshotCountLabel->text(), QString());
}

void StagePageTest::phoneFrameZoom()
{
    // 100 is the one value among these with a name instead of a percentage.
    QCOMPARE(phoneFrameZoomText(100), QStringLiteral("Fit"));
    QCOMPARE(phoneFrameZoomText(25), QStringLiteral("25%"));
    QCOMPARE(phoneFrameZoomText(400), QStringLiteral("400%"));
    QCOMPARE(phoneFrameZoomText(110), QStringLiteral("110%"));

    MainWindow window;
    QCOMPARE(window.phoneFrameZoom, 100);
    // Zooming out in steps of 10 stops at 25, zooming in at 400.
    for (int i = 0; i < 12; ++i)
        window.setPhoneFrameZoom(window.phoneFrameZoom - 10);
    // From 100, seven steps reach 30; the eighth asks for 20 and is held at 25, and the remaining
    // four ask for 15 and are held as well. The limit itself is stored, not the last multiple of
    // ten.
    QCOMPARE(window.phoneFrameZoom, 25);
    for (int i = 0; i < 60; ++i)
        window.setPhoneFrameZoom(window.phoneFrameZoom + 10);
    // Starting from 25 the values run 35, 45 and so on up to 395 after 37 steps. The 38th asks for
    // 405 and is held at 400, so 60 steps are more than enough to reach the limit.
    QCOMPARE(window.phoneFrameZoom, 400);
    window.setPhoneFrameZoom(100);
    QCOMPARE(phoneFrameZoomText(window.phoneFrameZoom), QStringLiteral("Fit"));
    // The limit also has to hold for a value set directly, however far outside the range it is.
    window.setPhoneFrameZoom(std::numeric_limits<int>::min());
    QCOMPARE(window.phoneFrameZoom, 25);
}

void StagePageTest::pageStructure()
{
    MainWindow window;
    // The page is taken from the stack by its enum position, so this also checks that the page
    // sits at the index the window uses to show it.
    QWidget *page = window.pageStack->widget(MainWindow::StagePage);
    QCOMPARE(page->objectName(), QStringLiteral("sessionViewerPage"));
    QVERIFY(page->styleSheet().contains(QStringLiteral("#15161B")));
    QCOMPARE(window.editorHeader->objectName(), QStringLiteral("stageEditorHeader"));
    QCOMPARE(window.editorHeader->height(), 48);
    QCOMPARE(window.videoStackContainer->objectName(), QStringLiteral("videoStackContainer"));
    QCOMPARE(window.guidePrompt->objectName(), QStringLiteral("guideAddCta"));
    auto *rail = page->findChild<QWidget *>(QStringLiteral("stageReviewRecapRail"));
    QVERIFY(rail);
    QCOMPARE(rail->maximumWidth(), 340);
    QCOMPARE(window.aiTokenLabel->parentWidget(), rail);
    QCOMPARE(window.inspectorStack->currentIndex(), 1);
    QCOMPARE(window.slideHeaderContainer->layout()->contentsMargins(), QMargins(22, 16, 22, 0));
    QCOMPARE(window.videoColumn->layout()->contentsMargins(), QMargins(18, 18, 18, 10));
    // After construction: Video view, everything the Guide view shows hidden.
    QCOMPARE(window.stageView, 0);
    QVERIFY(window.videoButton->isChecked());
    QVERIFY(!window.guideButton->isChecked());
    // The window has not been shown yet, so isVisible() would be false for each child and prove
    // nothing. isHidden() reads the widget's own hide flag and so tells what was hidden on
    // purpose. The casts give the braced list one element type.
    for (QWidget *hidden : {window.slideHeaderContainer, window.safeAreaOverlay, static_cast<QWidget *>(window.emptyGuideHint),
                            window.guidePrompt, static_cast<QWidget *>(window.aiTokenLabel)})
        QVERIFY2(hidden->isHidden(), qPrintable(hidden->objectName()));
    QVERIFY(window.redoButton->isHidden());
    QVERIFY(!window.redoButton->isEnabled());
    for (QPushButton *b : {window.previousButton, window.nextButton, window.showInVideoButton})
        QVERIFY(b->isHidden());
    QCOMPARE(window.headerTitle->text(), QStringLiteral("Screen Recording"));
    QVERIFY(window.headerDetails->text().isEmpty());
    QCOMPARE(window.slideTitleLabel->text(), QStringLiteral("Snapshot"));
    QVERIFY(!window.renameButton->icon().isNull());
    QCOMPARE(window.emptyGuideHint->text(),
             QStringLiteral("No pins were dropped while recording.\nScan the video below and press \uFF0B (or K) at each "
                            "moment you want in the guide."));

    // The page and the prompt on a real layout: the prompt 18 px above the
    // container's bottom, centred.
    window.resize(1440, 900);
    window.showStage();
    window.show();
    // The geometry checks below need real sizes, and the layouts settle once the window is
    // exposed.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.guidePrompt->show();
    // Called by hand so that the prompt, shown just now, is placed at once instead of on some
    // later event.
    window.layoutStageSurfaces();
    const QRect c = window.videoStackContainer->rect();
    const QRect p = window.guidePrompt->geometry();
    // QRect::bottom() is the last row inside the rectangle, one less than top plus height, hence
    // the + 1. In a container 700 px high the prompt has to end at 682.
    QCOMPARE(p.bottom() + 1, c.height() - 18);
    QCOMPARE(p.x(), (c.width() - p.width()) / 2);
    QCOMPARE(window.safeAreaOverlay->geometry(), c);
    // A resize of the container re-places it through the filter.
    window.resize(1500, 960);
    // The new size arrives through events, so the check is repeated until the prompt has moved.
    // layoutStageSurfaces() is deliberately not called here, as the point is that the resize alone
    // places it.
    QTRY_COMPARE(window.guidePrompt->geometry().bottom() + 1, window.videoStackContainer->height() - 18);
}

void StagePageTest::inspectorIsMadeOnFirstUse()
{
    // Searches the whole tree below the widget, so an inspector is counted wherever it was put and
    // a second one could not go unnoticed.
    const auto inspectorsIn = [](QWidget &w) { return w.findChildren<stage::StageControlPanel *>().size(); };
    const auto showsText = [](QWidget *panel, const QString &text) {
        // Tooltips may hold non-breaking spaces. They are turned into ordinary ones first,
        // otherwise a text typed with plain spaces would not be found.
        for (QWidget *w : panel->findChildren<QWidget *>())
            if (w->toolTip().replace(QChar::Nbsp, QLatin1Char(' ')).contains(text))
                return true;
        return false;
    };

    // Showing the page makes it, in the page's inspector column.
    {
        MainWindow window;
        // hasInspector() has to be asked before inspector(), because inspector() makes the panel
        // when there is none and would hide what is being tested.
        QVERIFY(!window.sessionViewer->hasInspector());
        QCOMPARE(inspectorsIn(window), 0);
        window.showStage();
        QVERIFY(window.sessionViewer->hasInspector());
        QCOMPARE(inspectorsIn(window), 1);
        stage::StageControlPanel *inspector = window.sessionViewer->inspector();
        // The panel belongs to the viewer in use but not in the widget tree: the window places it
        // in its own column, outside the viewer.
        QVERIFY(window.inspectorStack->widget(1)->isAncestorOf(inspector));
        QVERIFY(!window.sessionViewer->isAncestorOf(inspector));
        window.showMainPage();
        window.showStage();
        // Leaving the page and coming back must reuse the panel and not add another.
        QCOMPARE(inspectorsIn(window), 1);
    }

    // Opening a take before the page ever showed makes it there too, with
    // what the viewer was told before it existed.
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QFile meta(root.filePath(QStringLiteral("session.json")));
        QVERIFY(meta.open(QIODevice::WriteOnly));
        meta.write(R"({"duration": 3.0, "device": "iphone"})");
        // Closing flushes the text to disk before loadSession reads the folder.
        meta.close();

        MainWindow window;
        QSignalSpy made(window.sessionViewer, &SessionViewer::inspectorMade);
        // Set while there is no inspector yet. The viewer has to remember the title and hand it
        // over when the panel is made; the tooltip check below depends on that.
        window.sessionViewer->setClipTitle(QStringLiteral("Demo take"));
        QVERIFY(!window.sessionViewer->hasInspector());
        window.sessionViewer->loadSession(root.path());
        // Loading made the panel, although the stage page has not been shown. The count is
        // compared again after showStage() to prove that the page does not make a second one.
        QCOMPARE(made.size(), 1);
        stage::StageControlPanel *inspector = window.sessionViewer->inspector();
        QVERIFY(window.inspectorStack->widget(1)->isAncestorOf(inspector));
        QVERIFY(showsText(inspector, QStringLiteral("Demo take \u00b7 whole clip")));
        window.showStage();
        QCOMPARE(made.size(), 1);
        QCOMPARE(inspectorsIn(window), 1);
    }

    // A viewer on its own keeps the inspector at the right of its row.
    {
        SessionViewer viewer;
        QVERIFY(!viewer.hasInspector());
        stage::StageControlPanel *inspector = viewer.inspector();
        // With no window to take the panel over, asking for it makes it a direct child of the
        // viewer and the last item in its layout.
        QCOMPARE(inspector->parentWidget(), &viewer);
        auto *row = viewer.layout();
        QCOMPARE(row->itemAt(row->count() - 1)->widget(), inspector);
    }
}

void StagePageTest::headerButtonsAndToolTips()
{
    MainWindow window;
    QCOMPARE(window.libraryPill->text(), QStringLiteral("\u2039 Library"));
    QCOMPARE(window.exportPill->text(), QStringLiteral("Export \u25BE"));
    QCOMPARE(window.doneButton->text(), QStringLiteral("Done"));
    QCOMPARE(window.videoButton->toolTip(), QStringLiteral("Video  Ctrl+1"));
    QCOMPARE(window.guideButton->toolTip(), QStringLiteral("Guide  Ctrl+2"));
    QVERIFY(window.exportPill->toolTip().endsWith(QStringLiteral("Ctrl+E")));
    QVERIFY(window.undoButton->toolTip().endsWith(QStringLiteral("(Ctrl+Z)")));
    QCOMPARE(window.previousButton->toolTip(), QStringLiteral("Previous snapshot  Alt+\u2190"));
    QCOMPARE(window.nextButton->toolTip(), QStringLiteral("Next snapshot  Alt+\u2192"));
    QCOMPARE(window.undoButton->objectName(), QStringLiteral("stageIco"));
    QCOMPARE(window.undoButton->size(), QSize(28, 28));
    QVERIFY(window.exportPill->styleSheet().startsWith(QStringLiteral("QPushButton#stageExportPill { color: #FFFFFF; background-color: #7C6CF5;")));
    // Style texts with numbered placeholders keep a % sign when an argument was not filled in, so
    // none may remain.
    QVERIFY(!window.exportPill->styleSheet().contains(QLatin1Char('%')));

    QSignalSpy exports(&window, &MainWindow::exportRequested);
    QSignalSpy undos(&window, &MainWindow::undoRequested);
    QSignalSpy done(window.doneButton, &QPushButton::clicked);
    QSignalSpy tabs(&window, &MainWindow::snapshotsTabClicked);
    window.exportPill->click();
    window.undoButton->click();
    window.libraryPill->click(); // leaves the way Done does
    QCOMPARE(exports.count(), 1);
    QCOMPARE(undos.count(), 1);
    // The Library pill was clicked, yet the signal counted is the Done button's own. Code
    // connected to Done therefore covers both ways out of the page.
    QCOMPARE(done.count(), 1);
    window.guideButton->click();
    QCOMPARE(tabs.count(), 1);
    QCOMPARE(window.stageView, 1);
    window.guideButton->click(); // already Guide: no second signal
    QCOMPARE(tabs.count(), 1);
    window.videoButton->click();
    QCOMPARE(window.stageView, 0);
}

void StagePageTest::headerSettersShowPlainText()
{
    MainWindow window;
    // Plain text mode matters because titles and names can contain angle brackets. With automatic
    // detection a QLabel would render them as markup instead of showing the characters.
    for (QLabel *label : {window.headerTitle, window.headerDetails, window.slideTitleLabel, window.slideMetaLabel})
        QCOMPARE(label->textFormat(), Qt::PlainText);
    window.setSlideTitle(QStringLiteral("<b>Login</b> & <i>more</i>"), QStringLiteral("<a href=x>meta</a>"));
    QCOMPARE(window.slideTitleLabel->text(), QStringLiteral("<b>Login</b> & <i>more</i>"));
    QCOMPARE(window.slideMetaLabel->text(), QStringLiteral("<a href=x>meta</a>"));
    window.setSlideTitle(QString(), QString());
    // The fallback is stored in the window's own field as well as in the label, so code that reads
    // the field never meets an empty title.
    QCOMPARE(window.slideTitle, QStringLiteral("Snapshot"));
    QCOMPARE(window.slideTitleLabel->text(), QStringLiteral("Snapshot"));
    QVERIFY(window.slideMetaLabel->text().isEmpty());
    // Setting the title ends scanning and hides the prompt.
    window.scanning = true;
    window.guidePrompt->show();
    window.setSlideTitle(QStringLiteral("Checkout"), QString());
    QVERIFY(!window.scanning);
    QVERIFY(window.guidePrompt->isHidden());
    // Without a viewer the header keeps its texts.
    window.setClipDuration(75.4);
    QCOMPARE(window.headerTitle->text(), QStringLiteral("Screen Recording"));
}

void StagePageTest::viewSwitch()
{
    MainWindow window;
    window.showMainPage();
    // Applied while the main page shows: the view's state and widgets change at once, but the
    // window title is left alone until showStage() brings the page up.
    window.applyStageView(1, true);
    // The title follows the view only on the stage page.
    QCOMPARE(window.windowTitle(), QStringLiteral("Velmarinth"));
    QCOMPARE(window.stageView, 1);
    QVERIFY(!window.slideHeaderContainer->isHidden());
    QCOMPARE(window.videoColumn->layout()->contentsMargins(), QMargins(22, 10, 22, 16));
    QVERIFY(!window.emptyGuideHint->isHidden()); // no snapshots
    window.showStage();
    QCOMPARE(window.windowTitle(), QStringLiteral("Velmarinth \u2014 Guide"));
    // The hint depends on both the view and the count, so changing the count alone has to show or
    // hide it while the Guide view stays.
    window.setSnapshotCount(2);
    QVERIFY(window.emptyGuideHint->isHidden());
    window.setSnapshotCount(0);
    QVERIFY(!window.emptyGuideHint->isHidden());

    // The safe-area guides: never in the Guide view; a switch turns them off.
    window.scanning = true;
    window.guidePrompt->show();
    window.applyStageView(0, false);
    QCOMPARE(window.windowTitle(), QStringLiteral("Velmarinth \u2014 Editor"));
    QVERIFY(window.slideHeaderContainer->isHidden());
    QVERIFY(window.emptyGuideHint->isHidden());
    QVERIFY(window.guidePrompt->isHidden());
    QVERIFY(!window.scanning);
    QCOMPARE(window.videoColumn->layout()->contentsMargins(), QMargins(18, 18, 18, 10));
    // Shown by hand in the Video view, where the overlay is allowed, so that the following switch
    // has something to turn off.
    window.safeAreaOverlay->show();
    window.applyStageView(1, false);
    QVERIFY(window.safeAreaOverlay->isHidden());
    // Any other value than 1 is the Video view.
    window.applyStageView(7, false);
    QCOMPARE(window.stageView, 0);
    QVERIFY(window.videoButton->isEnabled());
    QCOMPARE(window.videoButton->toolTip(), QStringLiteral("Video  Ctrl+1"));
}

// The stage reads the take open in its own viewer: a folder without video
// cannot be shown in the Video view, and the header texts follow the take.
void StagePageTest::takeWithoutVideoKeepsTheGuideView()
{
    QTemporaryDir root;
    const QString dir = root.filePath(QStringLiteral("snaps"));
    QVERIFY(QDir().mkpath(dir));
    QFile meta(dir + QStringLiteral("/session.json"));
    QVERIFY(meta.open(QIODevice::WriteOnly));
    // The folder gets a length and a device but no video file, which is what makes the viewer
    // report the take as snapshot-only with an empty recording path.
    meta.write(R"({"duration": 12.0, "device": "iphone"})");
    meta.close();

    MainWindow window;
    window.showStage();
    QVERIFY(window.sessionViewer);
    // A viewer object alone does not count: the state says that something exists only while a take
    // is loaded.
    QVERIFY(!window.stageViewerState().exists);
    window.setClipDuration(75.4); // no take open: the header keeps its texts
    QCOMPARE(window.headerTitle->text(), QStringLiteral("Screen Recording"));

    window.sessionViewer->loadSession(dir);
    const StageViewerState state = window.stageViewerState();
    QVERIFY(state.exists);
    QVERIFY(state.snapshotOnly);
    QVERIFY(!state.playing);
    QVERIFY(state.recordingPath.isEmpty());
    // View 0 is requested and refused: with no video to show, the window ends up in the Guide view
    // and disables the Video button, whose tooltip then gives the reason.
    window.setViewTab(0);
    QCOMPARE(window.stageView, 1);
    QVERIFY(!window.videoButton->isEnabled());
    QCOMPARE(window.videoButton->toolTip(), QStringLiteral("No video in this session"));
    QVERIFY(window.sessionViewer->isHidden());
    window.setClipDuration(12);
    QCOMPARE(window.headerTitle->text(), stageHeaderTitle(true, window.deviceKind));

    // Unloaded, both views are there again.
    window.sessionViewer->unloadSession();
    QVERIFY(!window.stageViewerState().exists);
    // The view is requested again after unloading. The refusal is worked out at each request from
    // the viewer's current state, so the button and the viewer come back with this call.
    window.setViewTab(0);
    QCOMPARE(window.stageView, 0);
    QVERIFY(window.videoButton->isEnabled());
    QVERIFY(!window.sessionViewer->isHidden());
}

void StagePageTest::railAndShowInVideo()
{
    MainWindow window;
    QSignalSpy rail(&window, &MainWindow::snapshotsRailToggled);
    window.setSnapshotsRailVisible(false); // unchanged: nothing
    QCOMPARE(rail.count(), 0);
    window.setSnapshotsRailVisible(true);
    window.setSnapshotsRailVisible(true);
    // Two equal calls give one report. The setter compares with the current choice first, so
    // listeners hear about changes and not about calls.
    QCOMPARE(rail.count(), 1);
    QCOMPARE(rail.at(0).at(0).toBool(), true);
    // Ctrl+Shift+1 on the stage inverts it.
    window.showStage();
    QShortcut *toggle = shortcutFor(window, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_1));
    QVERIFY(toggle && toggle->isEnabled());
    // Emitted directly in place of a key press; the check before it confirms that the binding is
    // enabled on this page.
    emit toggle->activated();
    QVERIFY(!window.railExpanded);
    QCOMPARE(rail.count(), 2);
    QCOMPARE(rail.at(1).at(0).toBool(), false);

    // Without a current snapshot: Video view, −1, no seek.
    QSignalSpy shown(&window, &MainWindow::showInVideoRequested);
    window.applyStageView(1, false);
    window.showSnapshotInVideo();
    QCOMPARE(window.stageView, 0);
    QCOMPARE(shown.count(), 1);
    // -1 is the time sent when there is no current snapshot. Receivers have to treat it as "do not
    // seek", since real times start at 0.
    QCOMPARE(shown.at(0).at(0).toDouble(), -1.0);
    // The slide header's button waits for a current snapshot.
    window.applyStageView(1, false);
    QVERIFY(!window.showInVideoButton->isEnabled());
}

// The snapshots rail at the row's left: whole in the Guide view, collapsed in
// the Video view unless expanded, its buttons flipping the window's choice; a
// snapshot picked in the Video view opens the Guide view. The edit panel is
// built but stays hidden through view switches.
void StagePageTest::reviewRailFollowsTheView()
{
    MainWindow window;
    StageReviewLeftRail *rail = window.leftRail;
    QVERIFY(rail);
    QVERIFY(window.editPanel);
    window.showStage();
    window.applyStageView(0, false);
    QVERIFY(rail->isCollapsed());
    QCOMPARE(rail->width(), 56);
    // The rail's signals are emitted as its buttons would do. The rail asks, and the window keeps
    // the choice in railExpanded and applies it back to the rail.
    emit rail->expandRequested();
    QVERIFY(window.railExpanded);
    QVERIFY(!rail->isCollapsed());
    window.applyStageView(1, false);
    QVERIFY(!rail->isCollapsed());
    emit rail->collapseRequested();
    // The choice is recorded at once but has no visible effect in the Guide view. It shows after
    // the switch to the Video view below, where the rail collapses.
    QVERIFY(!window.railExpanded);
    QVERIFY(!rail->isCollapsed()); // the Guide view keeps it whole
    window.applyStageView(0, false);
    QVERIFY(rail->isCollapsed());
    rail->setSnapshots({{QString(), QStringLiteral("One"), QString(), false}});
    // Activating an entry works like picking it by hand. It happens in the Video view, so the
    // window has to change the view as well.
    rail->activateSnapshot(0);
    QCOMPARE(window.stageView, 1);
    QVERIFY(window.editPanel->isHidden());
    QVERIFY(window.editPanel->findChild<QPushButton *>(QStringLiteral("exportBtn")));
}

void StagePageTest::tokenBalance()
{
    MainWindow window;
    window.setTokenBalance(-1);
    // A negative balance means that the number is not known and shows a dash, while 0 is a real
    // balance and is shown as a number.
    QCOMPARE(window.aiTokenLabel->text(), QStringLiteral("\u2014 AI tokens left"));
    window.setTokenBalance(0);
    QCOMPARE(window.aiTokenLabel->text(), QStringLiteral("0 AI tokens left"));
    window.setTokenBalance(1250);
    QCOMPARE(window.aiTokenLabel->text(), QStringLiteral("1250 AI tokens left"));
    // Setting the balance updates the text only; it does not make the label appear.
    QVERIFY(window.aiTokenLabel->isHidden());
}

void StagePageTest::menusAndBindings()
{
    MainWindow window;
    QStringList menus;
    for (QAction *menu : window.menuBar()->actions())
        menus << menu->text();
    QCOMPARE(menus, (QStringList{QStringLiteral("&File"), QStringLiteral("&View"), QStringLiteral("&Help")}));
    QCOMPARE(window.toggleRecordingAction->shortcut(), QKeySequence(Qt::Key_R));
    QCOMPARE(window.takeScreenshotAction->shortcut(), QKeySequence(Qt::Key_S));
    QCOMPARE(actionNamed(window, QStringLiteral("&Quit"))->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    // F11 always, whatever the platform's own full-screen key.
    QVERIFY(window.fullScreenAction->shortcuts().contains(QKeySequence(Qt::Key_F11)));
    // This sequence belongs to Focus Mode. Two enabled actions with one key are ambiguous to Qt,
    // and neither would be triggered by it.
    QVERIFY(!window.fullScreenAction->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F)));
    // Focus Mode: greyed out until something makes it available.
    QVERIFY(window.focusModeAction->isCheckable());
    QVERIFY(!window.focusModeAction->isEnabled());
    QCOMPARE(window.focusModeAction->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F));
    window.focusModeAction->setEnabled(true);
    // Triggering a checkable action flips its check mark before the connected code runs. The
    // window therefore has to set the mark back to match the setting, which the next check
    // confirms.
    window.focusModeAction->trigger();
    QVERIFY(!window.focusModeAction->isChecked()); // follows the setting, which stays off
    QCOMPARE(actionNamed(window, QStringLiteral("Open &Editor"))->toolTip(),
             QStringLiteral("Open the most recent session in the editor"));

    QSignalSpy help(&window, &MainWindow::showWelcomeWizardRequested);
    QSignalSpy updates(&window, &MainWindow::checkForUpdatesRequested);
    QSignalSpy report(&window, &MainWindow::aiReportRequested);
    QSignalSpy recording(&window, &MainWindow::toggleRecordingRequested);
    actionNamed(window, QStringLiteral("Show &Welcome\u2026"))->trigger();
    actionNamed(window, QStringLiteral("Check for &Updates\u2026"))->trigger();
    actionNamed(window, QStringLiteral("&Report AI Content\u2026"))->trigger();
    window.toggleRecordingAction->trigger();
    QCOMPARE(help.count() + updates.count() + report.count() + recording.count(), 4);
    // The role lets macOS move the entry into the application menu, where its users expect it.
    QCOMPARE(actionNamed(window, QStringLiteral("&About Velmarinth"))->menuRole(), QAction::AboutRole);

    // The stage shortcuts: five, enabled on the stage page only.
    QCOMPARE(window.stageShortcuts.size(), 5);
    QShortcut *escape = shortcutFor(window, QKeySequence(Qt::Key_Escape));
    QVERIFY(escape && escape->isEnabled());
    // Member function pointers let one loop visit four pages and check the same rules on each,
    // including that leaving the stage turns its shortcuts off again.
    for (auto show : {&MainWindow::showMainPage, &MainWindow::showStage, &MainWindow::showStageSettings, &MainWindow::showWelcome}) {
        (window.*show)();
        for (QShortcut *s : std::as_const(window.stageShortcuts))
            QCOMPARE(s->isEnabled(), window.currentPage() == MainWindow::StagePage);
        // Esc is off on the settings page because that page holds its own. With both enabled, the
        // key would be ambiguous and neither would act.
        QCOMPARE(escape->isEnabled(), window.currentPage() != MainWindow::SettingsPage);
        QCOMPARE(escape->context(), Qt::WindowShortcut);
    }
}

void StagePageTest::ctrlEFollowsThePage()
{
    MainWindow window;
    QAction *openEditor = actionNamed(window, QStringLiteral("Open &Editor"));
    QShortcut *exportKey = shortcutFor(window, QKeySequence(Qt::CTRL | Qt::Key_E));
    QVERIFY(exportKey);
    window.showMainPage();
    // Ctrl+E has two holders, the menu action and the export shortcut, and just one may have it at
    // a time. Off the stage page the action keeps the key and the shortcut is disabled.
    QCOMPARE(openEditor->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_E));
    QVERIFY(!exportKey->isEnabled());
    // On the stage page only the export binding holds the key.
    window.showStage();
    // The action's key is taken away before the export shortcut can use it; an ambiguous key would
    // trigger neither.
    QVERIFY(openEditor->shortcut().isEmpty());
    QVERIFY(exportKey->isEnabled());
    QSignalSpy exports(&window, &MainWindow::exportRequested);
    emit exportKey->activated();
    QCOMPARE(exports.count(), 1);
    window.showStageSettings();
    // Leaving the stage for a page other than the main one has to give the key back too.
    QCOMPARE(openEditor->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_E));
}

void StagePageTest::escapeChain()
{
    MainWindow window;
    window.showMainPage();
    QShortcut *escape = shortcutFor(window, QKeySequence(Qt::Key_Escape));
    QSignalSpy cleared(&window, &MainWindow::clearOverlaysRequested);
    // Exactly 1.05 is not zoomed: the zoom stays and the overlays clear.
    window.videoWidget->setZoom(1.05f, 0.5f, 0.5f);
    emit escape->activated();
    QCOMPARE(cleared.count(), 1);
    QCOMPARE(window.videoWidget->zoomLevel(), 1.05f);
    // Above it, the zoom is reset first, and only the next Esc clears.
    window.videoWidget->setZoom(3.0f, 0.2f, 0.8f);
    // One press does one step of the chain: it resets the zoom to 1.0 and stops, so the overlay
    // count stays at 1 until the next press.
    emit escape->activated();
    QCOMPARE(window.videoWidget->zoomLevel(), 1.0f);
    QCOMPARE(cleared.count(), 1);
    emit escape->activated();
    QCOMPARE(cleared.count(), 2);
}

void StagePageTest::sidebarToggle()
{
    MainWindow window;
    QVERIFY(window.sidebar);
    QSignalSpy visibility(&window, &MainWindow::sidebarVisibilityChanged);
    QVERIFY(window.sidebarOpen);
    // One report per toggle, saying the new state (the sidebar's own; the
    // window follows it).
    window.toggleSidebar();
    // Three objects keep the open state: the window, the sidebar and the pull tab. They are
    // compared together because a toggle must leave them in agreement.
    QVERIFY(!window.sidebarOpen);
    QVERIFY(!window.sidebar->isOpen());
    QVERIFY(!window.sidebarPullTab->sidebarOpen);
    QCOMPARE(visibility.count(), 1);
    window.toggleSidebar();
    QVERIFY(window.sidebar->isOpen());
    QVERIFY(window.sidebarOpen);
    QCOMPARE(visibility.count(), 2);
    // The first report has to say closed and the second open, so index 0 expects false and index 1
    // true.
    for (int i = 0; i < 2; ++i)
        QCOMPARE(visibility.at(i).at(0).toBool(), i == 1);
    // The idle console offers no sidebar: it is closed, the tab hidden.
    window.showMainPage();
    QVERIFY(!window.sidebarOpen);
    QVERIFY(window.sidebarPullTab->isHidden());
    // The live console offers it again: the tab shows, closed.
    window.setMainPageLive(true);
    QVERIFY(!window.sidebarPullTab->isHidden());
    QVERIFY(!window.sidebarPullTab->sidebarOpen);
    // Counted after the page changes above, which may have reported on their own. Going to the
    // stage with the sidebar already closed must add no report.
    const int before = int(visibility.count());
    window.showStage();
    QVERIFY(window.sidebarPullTab->isHidden());
    QCOMPARE(visibility.count(), before);
}

// An AI answer that arrives while the editor shows (a session's summary
// lands just after the take opens in review) waits in the feed: the sidebar
// belongs to the live console and stays off the editor, whose header it
// would cover. On the live console a new card opens it, as before.
void StagePageTest::aiCardsOpenTheSidebarOnlyOnTheLiveConsole()
{
    MainWindow window;
    window.resize(1600, 1000);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The live state is set before the page is shown, since an idle main page closes the sidebar
    // and hides its tab.
    window.setMainPageLive(true);
    window.showMainPage();
    // Starts from a closed sidebar, so that finding it open at the end can be put down to the card
    // alone.
    if (window.sidebar->isOpen())
        window.toggleSidebar();
    window.showStage();
    // The card arrives while the stage page shows. It must be accepted without opening the
    // sidebar, which is checked on the sidebar itself and on the window's own flag.
    window.sidebar->addAiFeedCard(QStringLiteral("session_summary"), QStringLiteral("Session Summary"), {}, 260);
    QVERIFY(!window.sidebar->isOpen());
    QVERIFY(!window.sidebar->isVisible());
    QVERIFY(!window.sidebarOpen);
    // Back on the live console the next card opens it.
    window.showMainPage();
    window.sidebar->addAiFeedCard(QStringLiteral("ask"), QStringLiteral("AI answer"), {}, 200);
    QVERIFY(window.sidebar->isOpen());
    // Open is a state and visible is what is on screen; the second also needs the window to be
    // shown, as it was at the start.
    QVERIFY(window.sidebar->isVisible());
    QVERIFY(window.sidebarOpen);
}

void StagePageTest::shortcutsHelpSheet()
{
    const QList<ShortcutGroup> groups = MainWindow::shortcutGroups();
    QCOMPARE(groups.size(), 5);
    QCOMPARE(groups.at(0).rows.size(), 4);
    QCOMPARE(groups.at(3).rows.at(3).keys, QStringLiteral("F11"));
    QCOMPARE(groups.at(1).rows.at(2).description, QStringLiteral("Smart Extract \u2014 well-formatted Markdown \u00B7 1 token"));

    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.showMainPage();
    // The dialog is made on the first request, so the pointer is null until then.
    QVERIFY(!window.shortcutsHelpDialog);
    window.toggleShortcutsHelp();
    QDialog *dialog = window.shortcutsHelpDialog;
    QVERIFY(dialog && dialog->isVisible());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Keyboard shortcuts"));
    // Being non-modal leaves the main window usable while the sheet is open.
    QVERIFY(!dialog->isModal());
    QCOMPARE(dialog->size(), QSize(560, 600));
    QStringList sections;
    for (const QLabel *label : dialog->findChildren<QLabel *>(QStringLiteral("shortcutSection")))
        sections << label->text();
    QCOMPARE(sections, (QStringList{QStringLiteral("RECORDING"), QStringLiteral("DRAG & EXTRACT  (OVER THE LIVE FRAME)"),
                                    QStringLiteral("ANNOTATION & NAVIGATION"), QStringLiteral("WINDOW"),
                                    QStringLiteral("HELP")}));
    // The keys column keeps its 170 px; long descriptions wrap.
    QLabel *keys = nullptr;
    for (QLabel *label : dialog->findChildren<QLabel *>())
        if (label->text() == QLatin1String("Ctrl+Shift + drag"))
            keys = label;
    QVERIFY(keys);
    // The width is settled by the layout after the dialog shows, so the check is repeated until it
    // holds.
    QTRY_VERIFY(keys->width() >= 170);

    window.toggleShortcutsHelp();
    QVERIFY(!dialog->isVisible());
    window.toggleShortcutsHelp();
    QVERIFY(dialog->isVisible());
    QCOMPARE(window.shortcutsHelpDialog, dialog); // kept, never rebuilt
    // The sheet closes itself on "?" (by the character, whatever the key).
    QKeyEvent slash(QEvent::KeyPress, Qt::Key_Slash, Qt::NoModifier, QStringLiteral("/"));
    // sendEvent delivers straight to the dialog and returns when it has been handled, so the
    // result can be read at once. A slash must not close the sheet, even though many keyboards
    // have both characters on one key.
    QApplication::sendEvent(dialog, &slash);
    QVERIFY(dialog->isVisible());
    QKeyEvent question(QEvent::KeyPress, Qt::Key_Question, Qt::ShiftModifier, QStringLiteral("?"));
    QApplication::sendEvent(dialog, &question);
    QVERIFY(!dialog->isVisible());
    window.toggleShortcutsHelp();
    // Esc reaches the sheet while it is the active window (the offscreen
    // platform does not activate windows by itself).
    QApplication::setActiveWindow(dialog);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(dialog, &escape);
    QVERIFY(!dialog->isVisible());
}

void StagePageTest::stageShortcutsSheet()
{
    MainWindow window;
    window.resize(1400, 900);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    stage::ShortcutsSheet *sheet = window.stageShortcutsSheet;
    QVERIFY(sheet);
    // The parent is the stage page and not the window, which is what limits the sheet to that page
    // and gives it the page's size.
    QCOMPARE(sheet->parentWidget()->objectName(), QStringLiteral("sessionViewerPage"));
    QVERIFY(sheet->isHidden());
    QSignalSpy closed(sheet, &stage::ShortcutsSheet::closed);

    // On the stage page "?" toggles the sheet and leaves the window's help alone.
    window.showStage();
    window.toggleShortcutsHelp();
    QVERIFY(sheet->isVisible());
    QCOMPARE(sheet->size(), sheet->parentWidget()->size());
    // The null pointer shows that the window's help dialog was not even created by "?" on this
    // page.
    QVERIFY(!window.shortcutsHelpDialog);
    window.toggleShortcutsHelp();
    QVERIFY(!sheet->isVisible());
    QCOMPARE(closed.count(), 1);

    // The header's shortcuts button toggles it too.
    QPushButton *button = nullptr;
    for (QPushButton *b : window.editorHeader->findChildren<QPushButton *>())
        if (b->accessibleName().contains(QStringLiteral("shortcuts"), Qt::CaseInsensitive))
            button = b;
    QVERIFY(button);
    button->click();
    QVERIFY(sheet->isVisible());

    // Esc: the sheet comes first in the chain, before the overlays clear.
    QSignalSpy cleared(&window, &MainWindow::clearOverlaysRequested);
    emit shortcutFor(window, QKeySequence(Qt::Key_Escape))->activated();
    QVERIFY(!sheet->isVisible());
    QCOMPARE(closed.count(), 2);
    // Esc closed the sheet and stopped there. The overlays are cleared by the second press, when
    // the sheet is no longer in front of them in the chain.
    QCOMPARE(cleared.count(), 0);
    emit shortcutFor(window, QKeySequence(Qt::Key_Escape))->activated();
    QCOMPARE(cleared.count(), 1);

    // Elsewhere "?" is the window's help.
    window.showMainPage();
    window.toggleShortcutsHelp();
    QVERIFY(!sheet->isVisible());
    QVERIFY(window.shortcutsHelpDialog && window.shortcutsHelpDialog->isVisible());
}

void StagePageTest::toolsCapsule()
{
    MainWindow window;
    window.resize(1400, 900);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.showStage();
    window.applyStageView(0, false);
    stage::StageToolsCapsule *capsule = window.toolsCapsule;
    QVERIFY(capsule);
    // The window's field points to the capsule's own button, so a click through either name
    // reaches the same toggle.
    QCOMPARE(window.deviceFrameButton, capsule->deviceFrameButton());
    QCOMPARE(capsule->parentWidget(), window.videoStackContainer);

    // Video view: compact, centred 14 px above the preview's bottom.
    QVERIFY(capsule->deviceFrameButton()->isHidden());
    QTRY_VERIFY(window.videoStackContainer->width() > 0);
    window.layoutStageSurfaces();
    const QRect area = window.videoStackContainer->rect();
    QCOMPARE(capsule->size(), capsule->sizeHint());
    QCOMPARE(capsule->x(), (area.width() - capsule->width()) / 2);
    // In an area 600 px high a capsule of 40 px would have its top at 600 - 40 - 14 = 546.
    QCOMPARE(capsule->y(), area.height() - capsule->height() - 14);
    QVERIFY(capsule->isVisible());

    // Zoom in twice, Fit, and the clamps at 25 and 400, read on the capsule.
    QPushButton *fit = capsule->findChild<QPushButton *>(QStringLiteral("stageToolMono"));
    QPushButton *zoomIn = nullptr;
    QPushButton *zoomOut = nullptr;
    QPushButton *fullscreen = nullptr;
    // The buttons are told apart by what they show: the minus is the character U+2212 and not a
    // hyphen, and the fullscreen button is recognised by its accessible name.
    for (QPushButton *b : capsule->findChildren<QPushButton *>()) {
        if (b->text() == QLatin1String("+"))
            zoomIn = b;
        else if (b->text() == QStringLiteral("\u2212"))
            zoomOut = b;
        else if (b->accessibleName() == QLatin1String("Fullscreen"))
            fullscreen = b;
    }
    QVERIFY(fit && zoomIn && zoomOut && fullscreen);
    zoomIn->click();
    zoomIn->click();
    // Each click adds 10, so two of them lead from 100 to 120. The window holds the number and the
    // capsule shows the text made from it, so both sides are read.
    QCOMPARE(window.phoneFrameZoom, 120);
    QCOMPARE(fit->text(), QStringLiteral("120%"));
    fit->click();
    QCOMPARE(window.phoneFrameZoom, 100);
    QCOMPARE(fit->text(), QStringLiteral("Fit"));
    for (int i = 0; i < 12; ++i)
        zoomOut->click();
    // Twelve clicks from 100 pass the lower limit, where the value is held at 25. The next loop
    // needs 38 clicks to go from there to 400, and the rest of its 50 change nothing.
    QCOMPARE(window.phoneFrameZoom, 25);
    QCOMPARE(fit->text(), QStringLiteral("25%"));
    for (int i = 0; i < 50; ++i)
        zoomIn->click();
    QCOMPARE(window.phoneFrameZoom, 400);
    QCOMPARE(fit->text(), QStringLiteral("400%"));

    // The safe-area toggle shows the guides in the Video view.
    capsule->safeAreaButton()->click();
    QVERIFY(window.safeAreaOverlay->isVisible());
    capsule->safeAreaButton()->click();
    QVERIFY(window.safeAreaOverlay->isHidden());

    // Guide view: full form in the slide header row, and back.
    window.applyStageView(1, false);
    // The same capsule moves to another parent instead of a second one being made, so pointers to
    // it and its buttons stay valid across view switches.
    QVERIFY(window.slideHeaderContainer->isAncestorOf(capsule));
    QVERIFY(window.slideHeaderLayout->indexOf(capsule) >= 0);
    QVERIFY(!capsule->deviceFrameButton()->isHidden());
    // Qt hides a widget when its parent changes, so the window has to show the capsule again after
    // each move.
    QVERIFY(capsule->isVisible());
    window.applyStageView(0, false);
    QCOMPARE(capsule->parentWidget(), window.videoStackContainer);
    QCOMPARE(window.slideHeaderLayout->indexOf(capsule), -1);
    QVERIFY(capsule->deviceFrameButton()->isHidden());
    QVERIFY(capsule->isVisible());
    // Compared with the area measured before the Guide view was opened, so the preview has to get
    // its former height back as well.
    QCOMPARE(capsule->y(), area.height() - capsule->height() - 14);

    // Fullscreen goes through the window's own toggle.
    fullscreen->click();
    // The window system changes the state on its own time, so the check is repeated until it has
    // happened.
    QTRY_VERIFY(window.isFullScreen());
    fullscreen->click();
    QTRY_VERIFY(!window.isFullScreen());
}

// The detail panel on the stage: a layer over the viewer's picture, its
// phone frame following the capsule's device toggle and the window's zoom.
void StagePageTest::detailPanelOnTheStage()
{
    MainWindow window;
    window.resize(1800, 900);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.showStage();
    SessionDetailPanel *panel = window.snapshotDetailPanel;
    QVERIFY(panel);
    QVERIFY(panel->isHidden());
    QCOMPARE(panel->parentWidget(), window.videoStackContainer);

    // The device-frame toggle draws the phone or the bare picture.
    window.applyStageView(1, false);
    QVERIFY(panel->phoneFrame());
    window.deviceFrameButton->click();
    QVERIFY(!panel->phoneFrame());
    // Clicked a second time to put the frame back, as the width measurements below are about the
    // drawn phone.
    window.deviceFrameButton->click();
    QVERIFY(panel->phoneFrame());

    recording::RecapItem item;
    item.type = QStringLiteral("pin");
    item.path = QStringLiteral("/s/pin_1.jpg");
    // The picture is made in memory and filled with one colour, so that it stands out from the
    // background at the view's left edge, which drawnPhoneWidth compares against.
    item.image = QImage(390, 844, QImage::Format_RGB32);
    item.image.fill(QColor(30, 160, 90));
    panel->showSnapshot(item);
    QVERIFY(panel->isVisible());
    // Over the viewer's picture area, under the tools capsule.
    window.layoutStageSurfaces();
    QWidget *picture = window.sessionViewer->pictureArea();
    // The picture area's corner is mapped into the container because the panel is the container's
    // child and its geometry is given in those coordinates.
    QTRY_COMPARE_WITH_TIMEOUT(panel->geometry(),
                              QRect(picture->mapTo(window.videoStackContainer, QPoint(0, 0)), picture->size()), 30000);

    const int fit = drawnPhoneWidth(panel);
    // Rules out the helper's results of -1 and 0 and a phone so small that the tolerance below
    // would mean little.
    QVERIFY2(fit > 60, qPrintable(QString::number(fit)));
    // Room for the doubled phone, so that the grab measures it whole.
    QVERIFY2(2 * fit < panel->findChild<QLabel *>(QStringLiteral("detailFrameView"))->width(), qPrintable(QString::number(fit)));
    window.setPhoneFrameZoom(200);
    QCOMPARE(panel->phoneFrameScale(), 2.0);
    const int doubled = drawnPhoneWidth(panel);
    // Scaled edges may be rounded to whole pixels, so a few pixels of difference are accepted: a
    // fitted width of 200 allows 397 to 403.
    QVERIFY2(std::abs(doubled - 2 * fit) <= 3, qPrintable(QStringLiteral("%1 vs %2").arg(doubled).arg(fit)));
    window.setPhoneFrameZoom(25);
    QCOMPARE(panel->phoneFrameScale(), 0.25);
    window.setPhoneFrameZoom(100);
    // Back at 100 the width must be exactly the first one. The size is derived from the zoom value
    // each time, so no rounding adds up over the changes.
    QCOMPARE(drawnPhoneWidth(panel), fit);

    // Leaving the Guide view hides the panel and puts the pen away.
    panel->annotator()->setTool(QStringLiteral("draw"));
    // A tool is chosen first so that the switch has something to clear; otherwise the empty tool
    // checked below could just be the starting state.
    window.applyStageView(0, false);
    QVERIFY(panel->isHidden());
    QVERIFY(panel->annotator()->tool().isEmpty());
    // Without a take open, closing the panel changes no view.
    window.applyStageView(1, false);
    // Emitted directly as the panel's own request to close. The view has to stay on Guide because
    // no take is loaded.
    emit panel->closeRequested();
    QCOMPARE(window.stageView, 1);
}

// The class with Q_OBJECT is defined in this source file and not in a header, so the generated moc
// code has to be included after it.
VELMARINTH_TEST_MAIN(StagePageTest)
#include "tst_stage_page.moc"
