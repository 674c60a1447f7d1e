// The console home and its recent-sessions shelf, offscreen: what each
// source and connection state shows (by clicks and by keys), what Record
// asks for, the presenter's silent path, the shelf's cards and cache.

#include "stage/StageCaptureSettings.h"
#include "stage/StageHomeWidget.h"
#include "stage/StageIphoneBay.h"
#include "stage/StageKit.h"
#include "stage/StageSourceCard.h"
#include "stage/StageSwitch.h"
#include "tests/support/TestMain.h"

#include <QGraphicsEffect>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QVBoxLayout>

using namespace velmarinth;
using stage::StageHomeWidget;
using stage::StageSessionInfo;

namespace {

// Every signal of the console, as one line each, in order.
struct ConsoleLog {
    // Tests compare this whole list, so an extra, missing or reordered signal fails them as surely
    // as a wrong argument. A test with several phases clears it in between.
    QStringList lines;
    // The connections use the console as context and end with it, but the lambdas hold this log's
    // address. The log must therefore not be copied or moved, and must exist for as long as the
    // console can still emit.
    explicit ConsoleLog(StageHomeWidget &home)
    {
        // Builds a slot that logs a fixed name. Only the pointer to the name is captured, so
        // callers must pass string literals, which outlive the connection.
        auto plain = [this](const char *name) { return [this, name] { lines << QLatin1String(name); }; };
        // The same for signals with one bool, logged as 1 or 0: micToggled(true) becomes "mic(1)".
        // The record line spells its flags as true and false instead.
        auto flag = [this](const char *name) {
            return [this, name](bool on) { lines << QStringLiteral("%1(%2)").arg(QLatin1String(name), QLatin1String(on ? "1" : "0")); };
        };
        QObject::connect(&home, &StageHomeWidget::recordRequested, &home,
                         [this](const QString &mode, bool mic, bool system) {
                             lines << QStringLiteral("record(%1,%2,%3)")
                                              .arg(mode, QLatin1String(mic ? "true" : "false"),
                                                   QLatin1String(system ? "true" : "false"));
                         });
        QObject::connect(&home, &StageHomeWidget::presenterRequested, &home, plain("presenter"));
        QObject::connect(&home, &StageHomeWidget::screenshotRequested, &home, plain("screenshot"));
        QObject::connect(&home, &StageHomeWidget::sessionActivated, &home,
                         [this](const QString &dir) { lines << QStringLiteral("session(%1)").arg(dir); });
        QObject::connect(&home, &StageHomeWidget::viewAllRequested, &home, plain("viewAll"));
        QObject::connect(&home, &StageHomeWidget::settingsRequested, &home, plain("settings"));
        QObject::connect(&home, &StageHomeWidget::sourceChanged, &home,
                         [this](const QString &mode) { lines << QStringLiteral("source(%1)").arg(mode); });
        QObject::connect(&home, &StageHomeWidget::focusRequested, &home, plain("focus"));
        QObject::connect(&home, &StageHomeWidget::micToggled, &home, flag("mic"));
        QObject::connect(&home, &StageHomeWidget::systemAudioToggled, &home, flag("system"));
        QObject::connect(&home, &StageHomeWidget::animateClicksToggled, &home, flag("animate"));
        QObject::connect(&home, &StageHomeWidget::snapshotOnClickToggled, &home, flag("snapshot"));
    }
};

// Makes n sessions that differ only by index: number 2 has the folder "/s/2" and the meta text
// "1:02 · Today, 10:02", since arg() fills both %1 marks. Thumbnails are null, so cards built from
// these have no picture unless a test adds one.
QList<StageSessionInfo> sessions(int n)
{
    QList<StageSessionInfo> list;
    for (int i = 0; i < n; ++i)
        list << StageSessionInfo {QStringLiteral("/s/%1").arg(i), QStringLiteral("Screen recording"),
                                  QStringLiteral("1:0%1 · Today, 10:0%1").arg(i), QPixmap(), QString()};
    return list;
}

// The widgets in the shelf's grid, by column (row 0).
QList<QWidget *> gridRow(const StageHomeWidget &home)
{
    QList<QWidget *> row;
    QGridLayout *grid = home.shelfGrid();
    // Five columns are enough for the fullest shelf the tests expect: four cards and the folder
    // tile.
    for (int column = 0; column < 5; ++column) {
        QLayoutItem *item = grid->itemAtPosition(0, column);
        // An empty cell is kept as a null entry, so an index in the result is always the column
        // number and callers can check that nothing follows the tile.
        row << (item ? item->widget() : nullptr);
    }
    return row;
}

} // namespace

// Qt Test calls the private slots in the order declared, and runs a test once per row of the _data
// slot that shares its name. Each test builds its own console, so the application object is what
// they have in common, including its style sheet.
class StageHomeTest : public QObject {
    Q_OBJECT

private slots:
    void startsOnFullScreen();
    void sourceAndConnection_data();
    void sourceAndConnection();
    void iphoneWithoutPhoneBlocksRecordKey();
    void recordArguments_data();
    void recordArguments();
    void checkedCardSaysNothing();
    void shortcutsEmit();
    void presenterToggles();
    void devicePillHidesCaptionInPlace();
    void widthClamp_data();
    void widthClamp();
    void tooltipRuleOnce();
    void outsideNamesStayText();

    void shelfCards_data();
    void shelfCards();
    void shelfCompactRebuildsOnlyOnChange();
    void shelfCardClickedAfterReplacement();
    void shelfMetaSplit();
    void shelfHoverShadow();
    void pictureOfTheConsole();

private:
    // Puts the console in a shown, active window so that its shortcuts work.
    void show(StageHomeWidget &home);
};

// Shortcuts reach only an active window, so tests that press keys call this first. They create
// their ConsoleLog afterwards, which keeps anything emitted while showing out of the log.
void StageHomeTest::show(StageHomeWidget &home)
{
    home.resize(1200, 900);
    home.show();
    QApplication::setActiveWindow(&home);
    QVERIFY(QTest::qWaitForWindowActive(&home));
    // Gives every key test the same starting focus, on the card that is already checked.
    home.sourceCard(QStringLiteral("full"))->setFocus();
}

// Pins the state of a console that was never shown or touched. Other tests lean on these defaults:
// "full" being checked already is why picking it logs nothing.
void StageHomeTest::startsOnFullScreen()
{
    StageHomeWidget home;
    QCOMPARE(home.objectName(), QStringLiteral("stageConsole"));
    QCOMPARE(home.minimumWidth(), 900);
    QCOMPARE(home.currentSource(), QStringLiteral("full"));
    QVERIFY(home.sourceCard(QStringLiteral("full"))->isChecked());
    QCOMPARE(home.headline()->text(), QStringLiteral("Record your PC"));
    QCOMPARE(home.sourceSummary()->text(), QStringLiteral("Full screen · Built-in Display"));
    QVERIFY(home.recordButton()->isEnabled());
    QCOMPARE(home.recordButton()->accessibleName(), QStringLiteral("Record"));
    // The same 190 comes back as the shelf's minimum height when compact mode is switched off.
    QCOMPARE(home.fullShelfHeight(), 190);
    QCOMPARE(home.sessionsShelf()->objectName(), QStringLiteral("libStrip"));
    // The console hands out its shelf without a parent. Whoever places it must put it in a layout,
    // or size and show it separately, as the tests below do.
    QVERIFY(!home.sessionsShelf()->parent());
    QCOMPARE(home.sourceCard(QStringLiteral("region"))->toolTip(), QStringLiteral("Capture a region you draw · Ctrl+3"));
    QVERIFY(!home.smartCaptureEnabled());
    QVERIFY(home.micEnabled());
    QCOMPARE(home.cursorStyle(), 1);
}

// The first three columns are the input, the rest what the console must then show. The rows cover
// each source without a phone, then a phone beside a PC source, then the phone as the source
// itself.
void StageHomeTest::sourceAndConnection_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("takeLine");
    QTest::addColumn<bool>("joins");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<bool>("recordEnabled");

    // Shared by the rows where a phone is connected but is not the source. The line stays general
    // even when the phone has a name: "Anna" appears in neither text of her row.
    const QString joinLine = "<b>Your iPhone joins this recording.</b> Focus brings it forward as a positionable "
                             "picture-in-picture on the stage.";
    QTest::newRow("full, alone") << "full" << false << "" << "Recording the <b>whole display</b>. Connect an iPhone on "
                                                             "the right to add it to this take."
                                 << false << "Full screen · Built-in Display" << true;
    QTest::newRow("window, alone") << "window" << false << ""
                                   << "Recording a <b>single window</b> you pick. Connect an iPhone on the right to "
                                      "add it to this take."
                                   << false << "Window · pick when you start" << true;
    QTest::newRow("region, alone") << "region" << false << ""
                                   << "Recording a <b>region you draw</b>. Connect an iPhone on the right to add it "
                                      "to this take."
                                   << false << "Region · draw when you start" << true;
    // The one combination in which recording is impossible: the phone is the source and none is
    // connected.
    QTest::newRow("iphone, alone") << "iphone" << false << ""
                                   << "Connect an iPhone on the right to record it full-frame — no cable." << false
                                   << "iPhone · not connected" << false;
    QTest::newRow("full, phone joins") << "full" << true << "Anna" << joinLine << true
                                       << "Full screen · Built-in Display" << true;
    QTest::newRow("region, phone joins") << "region" << true << "" << joinLine << true
                                         << "Region · draw when you start" << true;
    // Without a name the line falls back to "your iPhone" and the summary to "Connected"; the next
    // row shows the name taking both places.
    QTest::newRow("iphone, unnamed") << "iphone" << true << ""
                                     << "Recording <b>your iPhone</b> full-frame over AirPlay." << false
                                     << "iPhone · Connected" << true;
    QTest::newRow("iphone, named") << "iphone" << true << "Anna's iPhone"
                                   << "Recording <b>Anna's iPhone</b> full-frame over AirPlay." << false
                                   << "iPhone · Anna's iPhone" << true;
}

// Picks the source, connects, then disconnects, checking every dependent text and state on the
// way. The connection is set after the source, so the texts must be refreshed by
// setConnectionState() and not just by the pick.
void StageHomeTest::sourceAndConnection()
{
    QFETCH(QString, source);
    QFETCH(bool, connected);
    QFETCH(QString, name);
    QFETCH(QString, takeLine);
    QFETCH(bool, joins);
    QFETCH(QString, summary);
    QFETCH(bool, recordEnabled);

    const QMap<QString, Qt::Key> keys {{"full", Qt::Key_1}, {"window", Qt::Key_2}, {"region", Qt::Key_3},
                                       {"iphone", Qt::Key_4}};
    // One pass by mouse and one by shortcut, each on a fresh console. A reused one would already
    // have the source checked, and the second pick would then emit nothing.
    for (const bool byKey : {false, true}) {
        StageHomeWidget home;
        show(home);
        ConsoleLog log(home);
        if (byKey)
            QTest::keyClick(&home, keys.value(source), Qt::ControlModifier);
        else
            QTest::mouseClick(home.sourceCard(source), Qt::LeftButton, {}, QPoint(60, 60));
        QCOMPARE(home.currentSource(), source);
        // A pick emits once, and only if it changes the source. "full" is checked from the start,
        // so its row expects an empty log.
        QCOMPARE(log.lines, source == "full" ? QStringList {} : QStringList {QStringLiteral("source(%1)").arg(source)});
        home.setConnectionState(connected, name);
        QCOMPARE(home.takeLine()->text(), takeLine);
        // The flag is a dynamic property on the label. An unset property also reads as false, so
        // it is the "joins" rows that prove it is really set.
        QCOMPARE(home.takeLine()->property("joins").toBool(), joins);
        QCOMPARE(home.sourceSummary()->text(), summary);
        QCOMPARE(home.recordButton()->isEnabled(), recordEnabled);
        QCOMPARE(home.iphoneBay()->iphoneSourceSelected(), source == "iphone");
        // The bay follows the connection alone, whatever the source: page 1 with a phone, page 0
        // without.
        QCOMPARE(home.iphoneBay()->currentPage(), connected ? 1 : 0);
        // Back to disconnected: every text returns.
        home.setConnectionState(false);
        QCOMPARE(home.takeLine()->property("joins").toBool(), false);
        QCOMPARE(home.recordButton()->isEnabled(), source != "iphone");
        // The count has not grown since the pick, so neither connecting nor disconnecting emitted
        // a signal.
        QCOMPARE(log.lines.size(), source == "full" ? 0 : 1);
    }
}

// A disabled button does not by itself prove that the shortcut is blocked too, so this presses
// Ctrl+Shift+R without a phone and again with one.
void StageHomeTest::iphoneWithoutPhoneBlocksRecordKey()
{
    StageHomeWidget home;
    show(home);
    ConsoleLog log(home);
    QTest::keyClick(&home, Qt::Key_4, Qt::ControlModifier);
    QCOMPARE(home.headline()->text(), QStringLiteral("Record your iPhone"));
    QCOMPARE(home.description()->text(),
             QStringLiteral("Mirror your iPhone over AirPlay and record it full-frame — no cable. Connect a phone on the "
                            "right to begin."));
    QCOMPARE(home.recordButton()->text(), QStringLiteral("Waiting for your iPhone…"));
    QVERIFY(!home.recordButton()->isEnabled());
    // The tooltip is expected as rich text made from plain text, so names placed in it are
    // escaped. With no receiver name set it says "Velmarinth".
    QCOMPARE(home.recordButton()->toolTip(),
             Qt::convertFromPlainText(QStringLiteral("Connect an iPhone on the right (Control Centre → Screen Mirroring "
                                                     "→ Velmarinth) before recording it.")));
    QTest::keyClick(&home, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    // This can pass at once, before a late record signal has arrived. The wait and second
    // comparison below are what show that the key did nothing.
    QTRY_COMPARE_WITH_TIMEOUT(log.lines, QStringList {"source(iphone)"}, 10000);
    QTest::qWait(50); // once
    QCOMPARE(log.lines, QStringList {"source(iphone)"});

    home.setConnectionState(true, QStringLiteral("Phone"));
    QCOMPARE(home.recordButton()->text(), QStringLiteral("  Record"));
    QTest::keyClick(&home, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    // The same key now records without the source being picked again: connecting was enough to
    // lift the block. Both flags are true because the switches were left at their defaults.
    QTRY_COMPARE(log.lines, (QStringList {"source(iphone)", "record(iphone,true,true)"}));
}

// The two mixed rows have opposite flags, so swapping the microphone and system audio arguments
// would fail both. With equal flags a swap would go unnoticed.
void StageHomeTest::recordArguments_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("mic");
    QTest::addColumn<bool>("system");
    QTest::newRow("full, mic on, system off") << "full" << true << false;
    QTest::newRow("window, mic off, system on") << "window" << false << true;
    QTest::newRow("region, both off") << "region" << false << false;
}

void StageHomeTest::recordArguments()
{
    QFETCH(QString, source);
    QFETCH(bool, mic);
    QFETCH(bool, system);
    StageHomeWidget home;
    show(home);
    // Checking the card from code must select the source just as a click does, since the signal's
    // first argument is compared with it below. For "full" this changes nothing.
    home.sourceCard(source)->setChecked(true);
    home.captureSettings()->micSwitch()->setChecked(mic);
    home.captureSettings()->systemAudioSwitch()->setChecked(system);
    // The spy starts after the switches are set and watches only the record signal, so the setup
    // cannot affect the count.
    QSignalSpy record(&home, &StageHomeWidget::recordRequested);
    QTest::mouseClick(home.recordButton(), Qt::LeftButton);
    QCOMPARE(record.count(), 1);
    QCOMPARE(record.at(0), (QVariantList {source, mic, system}));
}

// Choosing the source that is already chosen must not announce a change, by click or by key. A
// listener may thus treat every sourceChanged as a real one.
void StageHomeTest::checkedCardSaysNothing()
{
    StageHomeWidget home;
    show(home);
    ConsoleLog log(home);
    QTest::mouseClick(home.sourceCard(QStringLiteral("full")), Qt::LeftButton, {}, QPoint(60, 60));
    QTest::keyClick(&home, Qt::Key_1, Qt::ControlModifier);
    QCOMPARE(log.lines, QStringList {});
}

void StageHomeTest::shortcutsEmit()
{
    StageHomeWidget home;
    show(home);
    ConsoleLog log(home);
    QTest::keyClick(&home, Qt::Key_L, Qt::ControlModifier);
    QTest::keyClick(&home, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(&home, Qt::Key_Comma, Qt::ControlModifier);
    QTest::keyClick(&home, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    // The retrying comparison allows for signals that arrive after the key press. The list still
    // has to match in order, so each shortcut must emit exactly once.
    QTRY_COMPARE(log.lines, (QStringList {"viewAll", "screenshot", "settings", "record(full,true,true)"}));
    // The device lines ask for Settings too.
    log.lines.clear();
    QTest::mouseClick(home.captureSettings()->micDeviceLine(), Qt::LeftButton, {}, QPoint(2, 2));
    QCOMPARE(log.lines, QStringList {"settings"});
}

// Covers both ways the camera switch moves: a user's click, which emits presenterRequested, and
// setPresenterActive(), which must stay silent. If the second also emitted, a controller answering
// the signal would be asked again by its own answer.
void StageHomeTest::presenterToggles()
{
    StageHomeWidget home;
    show(home);
    // The microphone starts on, so it is switched off first; otherwise the check after the clicks
    // would prove nothing.
    home.captureSettings()->micSwitch()->setChecked(false);
    ConsoleLog log(home);
    stage::StageSwitch *camera = home.captureSettings()->cameraSwitch();
    QTest::mouseClick(camera, Qt::LeftButton, {}, QPoint(24, 16));
    QTest::mouseClick(camera, Qt::LeftButton, {}, QPoint(24, 16));
    // Turning the camera on and turning it off both send the same request, without saying which.
    // The microphone also changes during these clicks, yet no "mic" line appears.
    QCOMPARE(log.lines, (QStringList {"presenter", "presenter"}));
    // Presenting brings the microphone on, and the second click, which turns the camera off, does
    // not take it away again.
    QVERIFY(home.micEnabled());
    // The controller's path: the switches follow, the console says nothing.
    log.lines.clear();
    // Off once more, so that the check below shows setPresenterActive(true) switching it on. What
    // this line itself logs is cleared next.
    home.captureSettings()->micSwitch()->setChecked(false);
    log.lines.clear();
    home.setPresenterActive(true);
    QVERIFY(camera->isChecked());
    QVERIFY(home.micEnabled());
    home.setPresenterActive(false);
    QVERIFY(!camera->isChecked());
    // Covers both calls, on and off, including the microphone change made by the first.
    QCOMPARE(log.lines, QStringList {});
}

// The caption gives way to the pill, but the bay beneath must not jump, so its geometry is
// compared before and after.
void StageHomeTest::devicePillHidesCaptionInPlace()
{
    StageHomeWidget home;
    show(home);
    const QRect bayBefore = home.iphoneBay()->geometry();
    home.setDevicePillVisible(true);
    QVERIFY(home.bayCaption()->isHidden());
    // Lets a pending layout pass run. Without it the geometry could match merely because nothing
    // had been laid out again yet.
    QApplication::processEvents();
    QCOMPARE(home.iphoneBay()->geometry(), bayBefore);
    home.setDevicePillVisible(false);
    QVERIFY(!home.bayCaption()->isHidden());
}

// The limit is the width less 96, kept between 1560 and 2040: 2500 gives 2404 and is cut to 2040,
// 1200 gives 1104 and is raised to 1560, and 1800 gives 1704 as it is. At 1200 the limit is wider
// than the window and so does not bind.
void StageHomeTest::widthClamp_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("limit");
    QTest::newRow("2500: 2040") << 2500 << 2040;
    QTest::newRow("1200: 1560") << 1200 << 1560;
    QTest::newRow("1800: width - 96") << 1800 << 1704;
}

void StageHomeTest::widthClamp()
{
    QFETCH(int, width);
    QFETCH(int, limit);
    StageHomeWidget home;
    home.resize(width, 900);
    home.show();
    QVERIFY(QTest::qWaitForWindowExposed(&home));
    QCOMPARE(home.baysRow()->maximumWidth(), limit);
    QVERIFY(home.baysRow()->width() <= limit);
    // Centred.
    const QRect row = home.baysRow()->geometry();
    // QRect::right() is the last column inside the rectangle, hence the extra 1. A row 2040 wide,
    // centred in 2500, has left 230 and right 2269, and 2500 - 2269 - 1 is 230 again. Two pixels
    // are allowed for rounding.
    QVERIFY(qAbs(row.left() - (width - row.right() - 1)) <= 2);
    // The shelf's content follows the shelf's own width.
    home.sessionsShelf()->resize(width, 190);
    home.sessionsShelf()->show();
    QVERIFY(QTest::qWaitForWindowExposed(home.sessionsShelf()));
    QCOMPARE(home.shelfContent()->maximumWidth(), limit);
}

// The rule lives in the application's style sheet, which outlasts any console. Both consoles here,
// and those of earlier tests in the same run, must leave just one copy of the marker.
void StageHomeTest::tooltipRuleOnce()
{
    StageHomeWidget first;
    StageHomeWidget second;
    QCOMPARE(qApp->styleSheet().count(QStringLiteral("vm-tooltip-dark")), 1);
    QVERIFY(qApp->styleSheet().contains(QStringLiteral("QToolTip { background-color: #1D1F27;")));
}

// Names from the phone and from settings may contain markup characters. Rich-text places must
// escape them and plain-text places must show them unchanged; escaping in a plain label would put
// the entities on screen.
void StageHomeTest::outsideNamesStayText()
{
    StageHomeWidget home;
    show(home);
    const QString sender = QStringLiteral("<b>x</b><img src=a>");
    QTest::keyClick(&home, Qt::Key_4, Qt::ControlModifier);
    home.setConnectionState(true, sender);
    // Only the name is escaped; the bold around it belongs to the line's own markup and stays.
    QCOMPARE(home.takeLine()->text(),
             QStringLiteral("Recording <b>&lt;b&gt;x&lt;/b&gt;&lt;img src=a&gt;</b> full-frame over AirPlay."));
    QCOMPARE(home.sourceSummary()->text(), QStringLiteral("iPhone · ") + sender);
    // The raw name in the summary is right only together with this format. With automatic
    // detection Qt could take the same string for rich text.
    QCOMPARE(home.sourceSummary()->textFormat(), Qt::PlainText);
    QCOMPARE(home.iphoneBay()->badgeText(), QStringLiteral("● Mirroring · ") + sender);

    // The receiver name: the stored one, in the bay and the Record tooltip.
    home.setConnectionState(false);
    home.setReceiverName(QStringLiteral("Desk & <i>Co</i>"));
    QCOMPARE(home.recordButton()->toolTip(),
             Qt::convertFromPlainText(QStringLiteral("Connect an iPhone on the right (Control Centre → Screen Mirroring "
                                                     "→ Desk & <i>Co</i>) before recording it.")));
    // Looks for the escaped characters themselves, so the check does not rest only on the test and
    // the console calling the same conversion function.
    QVERIFY(home.recordButton()->toolTip().contains(QStringLiteral("&lt;i&gt;Co&lt;/i&gt;")));
    QVERIFY(home.iphoneBay()->instructionText().contains(QStringLiteral("Desk &amp; &lt;i&gt;Co&lt;/i&gt;")));
}

// "count" is how many sessions are handed over, "total" how many are said to exist. With -1 the
// title falls back to the count, so seven sessions give "7" above four cards; a given total wins,
// so two of 25 show "25". With none, the title has no number at all.
void StageHomeTest::shelfCards_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("cards");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("shownTotal");
    QTest::newRow("(0, 0)") << 0 << 0 << 0 << "Recent sessions" << 0;
    QTest::newRow("(7, -1)") << 7 << -1 << 4
                             << "Recent sessions <span style=\"color:#9A9EA8;font-weight:400;\">· 7</span>" << 7;
    QTest::newRow("(2, 25)") << 2 << 25 << 2
                             << "Recent sessions <span style=\"color:#9A9EA8;font-weight:400;\">· 25</span>" << 25;
}

void StageHomeTest::shelfCards()
{
    QFETCH(int, count);
    QFETCH(int, total);
    QFETCH(int, cards);
    QFETCH(QString, title);
    QFETCH(int, shownTotal);
    StageHomeWidget home;
    home.setSessions(sessions(count), total);
    QCOMPARE(home.shelfTitle()->text(), title);
    // The accessible name always carries the number, even the 0 that the visible title leaves out,
    // and has none of its markup.
    QCOMPARE(home.shelfTitle()->accessibleName(), QStringLiteral("Recent sessions: %1").arg(shownTotal));
    const QList<QWidget *> row = gridRow(home);
    for (int i = 0; i < cards; ++i) {
        QCOMPARE(row.at(i)->objectName(), QStringLiteral("recentCard"));
        QCOMPARE(row.at(i)->minimumHeight(), 142);
    }
    // The tile comes straight after the last card, not in a fixed column: column 0 with no
    // sessions, column 4 with four cards.
    QCOMPARE(row.at(cards)->objectName(), QStringLiteral("folderTile"));
    QCOMPARE(row.at(cards)->accessibleName(), QStringLiteral("View all saved sessions"));
    for (int i = cards + 1; i < 5; ++i)
        QVERIFY(!row.at(i));

    ConsoleLog log(home);
    QTest::mouseClick(qobject_cast<QAbstractButton *>(row.at(cards)), Qt::LeftButton);
    if (cards > 0)
        QTest::mouseClick(qobject_cast<QAbstractButton *>(row.at(cards - 1)), Qt::LeftButton);
    // The last card is the one clicked, so it must know its own folder: with four cards that is
    // "/s/3".
    QStringList expected {"viewAll"};
    if (cards > 0)
        expected << QStringLiteral("session(/s/%1)").arg(cards - 1);
    QCOMPARE(log.lines, expected);
}

// Card addresses stand for rebuilds: the same widget in the cell means the shelf was kept, another
// one means it was built anew. The QPointers also tell when an old card has really been deleted.
void StageHomeTest::shelfCompactRebuildsOnlyOnChange()
{
    StageHomeWidget home;
    home.setSessions(sessions(3), 3);
    QPointer<QWidget> firstCard = gridRow(home).at(0);
    home.setShelfCompact(false); // unchanged: nothing rebuilt
    home.resize(1400, 800);      // resizing alone rebuilds nothing either
    // Delivers any deletions that are waiting. Had the calls above replaced the card, the old one
    // would be gone now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(gridRow(home).at(0), firstCard.data());

    home.setShelfCompact(true);
    QCOMPARE(home.sessionsShelf()->minimumHeight(), 0);
    // The console is not shown, so a card may not have been laid out yet; a maximum height of 60
    // therefore counts as well as an actual one.
    QCOMPARE(gridRow(home).at(0)->height() == 60 || gridRow(home).at(0)->maximumHeight() == 60, true);
    QCOMPARE(gridRow(home).at(3)->maximumHeight(), 60); // the compact tile
    QVERIFY(gridRow(home).at(0) != firstCard.data());
    QPointer<QWidget> compactCard = gridRow(home).at(0);
    home.setShelfCompact(true);
    QCOMPARE(gridRow(home).at(0), compactCard.data());
    home.setShelfCompact(false);
    QCOMPARE(home.sessionsShelf()->minimumHeight(), 190);
    QCOMPARE(gridRow(home).at(0)->minimumHeight(), 142);
    // Replaced cards go later, not at once.
    QVERIFY(compactCard);
    // Cards given to deleteLater() stay alive until this event is delivered, and a test function
    // does not return to the event loop on its own. Sending it here frees the cards of both
    // rebuilds.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!compactCard);
    QVERIFY(!firstCard);
}

// A card must carry its folder with it rather than look it up by position in the current list,
// because the list can be replaced while the card still exists.
void StageHomeTest::shelfCardClickedAfterReplacement()
{
    StageHomeWidget home;
    home.setSessions(sessions(2), 2);
    auto *old = qobject_cast<QAbstractButton *>(gridRow(home).at(1));
    QVERIFY(old);
    ConsoleLog log(home);
    QList<StageSessionInfo> other = sessions(1);
    // A folder that no generated session has, so a card reading from the new list would be noticed
    // in the log.
    other[0].sessionDir = QStringLiteral("/elsewhere");
    home.setSessions(other, 1);
    // The old card is still alive until the event loop deletes it; a click
    // that was on its way still names its own folder.
    old->click();
    QCOMPARE(log.lines, QStringList {"session(/s/1)"});
    // Column 1 held the old card and now holds the tile, so the shelf had indeed been rebuilt when
    // the click came.
    QCOMPARE(gridRow(home).at(1)->objectName(), QStringLiteral("folderTile"));
}

// Text before the first " · " moves from the meta line to a badge. The other two entries must stay
// whole: one has nothing before the separator, the other has no separator.
void StageHomeTest::shelfMetaSplit()
{
    StageHomeWidget home;
    QList<StageSessionInfo> list = sessions(3);
    list[0].metaText = QStringLiteral("2:05 · Today, 10:00");
    list[1].metaText = QStringLiteral(" · leading");
    list[2].metaText = QStringLiteral("Yesterday, 09:00");
    list[2].kindLabel = QStringLiteral("<b>Snapshot</b> capture");
    home.setSessions(list, 3);
    // Reads the card's labels in child order: the kind, then the meta text. The duration is not
    // among them, so a split shows up here as the shorter second text.
    auto labels = [&home](int column) {
        QStringList texts;
        for (QLabel *label : gridRow(home).at(column)->findChildren<QLabel *>())
            texts << label->text();
        return texts;
    };
    QCOMPARE(labels(0), (QStringList {"Screen recording", "Today, 10:00"}));
    QCOMPARE(labels(1), (QStringList {"Screen recording", " · leading"}));
    QCOMPARE(labels(2), (QStringList {"<b>Snapshot</b> capture", "Yesterday, 09:00"}));
    for (QLabel *label : gridRow(home).at(2)->findChildren<QLabel *>())
        QCOMPARE(label->textFormat(), Qt::PlainText);
    // The accessible name keeps the full meta text, so the duration is not lost to a screen reader
    // when it moves to the badge.
    QCOMPARE(gridRow(home).at(0)->accessibleName(), QStringLiteral("Screen recording. 2:05 · Today, 10:00"));

    // The duration badge appears on the thumbnail only where it was split off.
    home.sessionsShelf()->resize(1300, 190);
    home.sessionsShelf()->show();
    const QImage withBadge = gridRow(home).at(0)->grab().toImage();
    const QImage without = gridRow(home).at(1)->grab().toImage();
    // A point 12 pixels in from the right edge, at height 80, where the badge lies. Both cards
    // lack a thumbnail, so a different colour there comes from the badge.
    const QPoint badge(withBadge.width() - 12, 92 - 12);
    QVERIFY(withBadge.pixelColor(badge) != without.pixelColor(badge));
}

// Enter and Leave are sent straight to the cards, so the result does not depend on where the real
// pointer is.
void StageHomeTest::shelfHoverShadow()
{
    StageHomeWidget home;
    home.setSessions(sessions(2), 2);
    QWidget *card = gridRow(home).at(0);
    QWidget *other = gridRow(home).at(1);
    QEvent enter(QEvent::Enter);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(card, &enter);
    QVERIFY(qobject_cast<QGraphicsDropShadowEffect *>(card->graphicsEffect()));
    QCoreApplication::sendEvent(card, &leave);
    QCoreApplication::sendEvent(other, &enter);
    // The shadow must leave with the pointer: once the second card is entered, the first has no
    // effect and the second has its own.
    QVERIFY(!card->graphicsEffect());
    QVERIFY(other->graphicsEffect());
    QCoreApplication::sendEvent(other, &leave);
    // Effects are looked for among the child objects, which also catches one that was taken off
    // the card but never deleted.
    QCOMPARE(other->findChildren<QGraphicsEffect *>().size(), 0);
}

// The whole console with its shelf below, as the window places them; kept
// as a PNG in $VELMARINTH_GUI_SHOTS for a person to look at.
void StageHomeTest::pictureOfTheConsole()
{
    QWidget window;
    auto *box = new QVBoxLayout(&window);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    // Created on the heap because the layout makes it a child of the window, which then deletes
    // it.
    auto *home = new StageHomeWidget;
    // Only the console stretches. The shelf, with stretch 0, keeps to its own height and the
    // console takes the rest.
    box->addWidget(home, 1);
    box->addWidget(home->sessionsShelf(), 0);
    QList<StageSessionInfo> list = sessions(6);
    // A single flat colour, so that thumbnails can be recognised by exact pixel value, even after
    // scaling.
    QImage poster(320, 180, QImage::Format_RGB32);
    poster.fill(QColor(0xFF, 0x8C, 0x00));
    for (StageSessionInfo &entry : list)
        entry.thumbnail = QPixmap::fromImage(poster);
    home->setSessions(list, 6);
    window.resize(1500, 1000);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    home->setReceiverName(QStringLiteral("Studio Desk"));
    const QImage shot = window.grab().toImage();
    // Without the variable nothing is saved, but the colour checks below still run.
    const QString folder = qEnvironmentVariable("VELMARINTH_GUI_SHOTS");
    if (!folder.isEmpty())
        QVERIFY(shot.save(folder + QStringLiteral("/stage_console.png")));
    // The record button's red and the shelf's orange thumbnails are there.
    int red = 0, orange = 0;
    // Every second pixel in each direction is read, a quarter of the picture, so 500 hits stand
    // for about 2000 pixels. Only exact matches count; blended edges do not, which is why the
    // thresholds are low and not an exact area.
    for (int y = 0; y < shot.height(); y += 2)
        for (int x = 0; x < shot.width(); x += 2) {
            const QColor c = shot.pixelColor(x, y);
            red += c == QColor(0xF0, 0x41, 0x4B);
            orange += c == QColor(0xFF, 0x8C, 0x00);
        }
    QVERIFY(red > 500);
    QVERIFY(orange > 1000);
}

// The moc include below is needed because the test class, with its Q_OBJECT, is declared in this
// .cpp and not in a header.
VELMARINTH_TEST_MAIN(StageHomeTest)
#include "tst_stage_home.moc"
