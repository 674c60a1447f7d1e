// The main window as a user meets it on X11: real key presses (xdotool, so
// they pass through the X keymap as a keyboard's do, which QTest events do
// not) against the window as the program builds it, page by page; full
// screen as the window manager records it; the shortcuts help and the stage
// page on screenshots; dragging a frameless window; the stage's minimum
// size on small and large screens.

#include "tests/gui/DesktopSession.h"
#include "tests/gui/WindowHost.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QImage>
#include <QJsonArray>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using namespace velmarinth::test;

namespace {

// Reads [x, y, width, height]. QJsonArray::at gives an undefined value past the end and toInt
// turns that into 0, so a missing or short array ends as an empty or partly zero rectangle instead
// of a crash.
QRect rectOf(const QJsonValue &value)
{
    const QJsonArray a = value.toArray();
    return {a.at(0).toInt(), a.at(1).toInt(), a.at(2).toInt(), a.at(3).toInt()};
}

// Looks a name up under "rects" in a state report. An unknown name gives an empty rectangle, which
// is why tests check isEmpty() before they rely on a place on the screen.
QRect rectOf(const QJsonObject &state, const char *name)
{
    return rectOf(state.value(QStringLiteral("rects")).toObject().value(QLatin1String(name)));
}

// Compares channel by channel; the differences are not added up. With tolerance 4, (46, 45, 76)
// accepts (50, 41, 76) but not (51, 45, 76).
bool near(const QColor &a, const QColor &b, int tolerance = 6)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
           && qAbs(a.blue() - b.blue()) <= tolerance;
}

// Tells whether text in a given colour is painted in an area without knowing the font: callers ask
// for a minimum number of matching pixels. The area is cut to the image first, so a rectangle
// partly off the screen is fine, and a null image or empty area gives 0.
int countNear(const QImage &shot, const QRect &area, const QColor &colour, int tolerance = 10)
{
    int n = 0;
    const QRect r = area & shot.rect();
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += near(shot.pixelColor(x, y), colour, tolerance);
    return n;
}

QString describe(const QColor &c)
{
    return QStringLiteral("(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

} // namespace

// Most tests share one desktop and one window, which keep their state from test to test. A test on
// the shared window therefore starts with showPage and activate and does not rely on the page it
// finds. The frameless test adds its own window, and stageMinimumSize its own desktop as well.
class WindowKeysTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void shortcutTable_data();
    void shortcutTable();
    void stageViewsByKey();
    void escapeResetsZoomAboveTheThreshold();
    void helpSheetByKey();
    void fullScreenByF11();
    void stagePageOnScreen();
    void stageShortcutsSheetAndToolsCapsule();
    void framelessWindowIsDraggedByItsTopEdge();
    void stageMinimumSize_data();
    void stageMinimumSize();

private:
    bool showPage(int page);
    bool activate();
    bool keys(const QStringList &keys);
    QImage screenshot(const QString &name, const QSize &screen = QSize(1920, 1080));
    // Screenshots until one `shows` what is awaited (or 20 s passed): the
    // helper paints in its own time, later still on a loaded machine.
    QImage screenshotShowing(const QString &name, const std::function<bool(const QImage &)> &shows);
    bool fullScreenState();

    // Declared before the host, so it is destroyed after it: the window goes away before the
    // display it is drawn on.
    DesktopSession m_desktop;
    WindowHost m_host;
    // Receives the screenshots and is removed with its content when the test object goes.
    QTemporaryDir m_dir;
};

void WindowKeysTest::initTestCase()
{
    // Looks for the tools first, so a machine without one fails with the tool's name and not with
    // a puzzling error later. When initTestCase fails, QTest runs none of the tests.
    for (const char *tool : {"Xvfb", "openbox", "xdotool", "xprop", "xwininfo", "ffmpeg"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());
    // The desktop has to run before the host, which needs its display name.
    QVERIFY2(m_desktop.start(), qPrintable(m_desktop.error()));
    QVERIFY2(m_host.start(m_desktop.display()), m_host.errorOutput().constData());
}

void WindowKeysTest::cleanupTestCase()
{
    // The reverse of the start order: the window ends while its display still exists.
    m_host.stop();
    m_desktop.stop();
}

// Switches the page and then drops the events that the switch caused (pageChanged among them), so
// what a test reads afterwards comes from its own keys. An empty answer to the command counts as
// failure.
bool WindowKeysTest::showPage(int page)
{
    const bool ok = !m_host.command(QStringLiteral("page %1").arg(page)).isEmpty();
    m_host.clearEvents();
    return ok;
}

// With --sync xdotool returns after the window has become active. Keys sent before that could land
// in another window.
bool WindowKeysTest::activate()
{
    return m_desktop.x(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), m_host.winId()})
           == 0;
}

// Each string is one key or chord in xdotool's notation, such as "ctrl+shift+1", pressed in order
// with a 60 ms delay. No window is named, so the keys go to whichever window has the focus; call
// activate first, or be sure a sheet has taken over.
bool WindowKeysTest::keys(const QStringList &keys)
{
    return m_desktop.x(QStringLiteral("xdotool"), QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("60")}
                                                      + keys)
           == 0;
}

// Grabs one frame of the X display from its upper left corner, so image coordinates are screen
// coordinates and the rectangles from the host's state can be used on it directly. `screen` has to
// fit the display. The pointer is left out, as it could cover a pixel under test.
QImage WindowKeysTest::screenshot(const QString &name, const QSize &screen)
{
    const QString png = m_dir.filePath(name + QStringLiteral(".png"));
    QByteArray output;
    runProcess(QStringLiteral("ffmpeg"),
               {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                QStringLiteral("x11grab"), QStringLiteral("-draw_mouse"), QStringLiteral("0"), QStringLiteral("-video_size"),
                QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height()), QStringLiteral("-i"), m_desktop.display(),
                QStringLiteral("-frames:v"), QStringLiteral("1"), png},
               &output, 30000);
    // The image is null when no picture can be read from the path, and the conversion below keeps
    // it null.
    QImage shot(png);
    // For a look at the pictures by eye: set the variable to an existing directory and each shot
    // is also saved there, since the temporary directory disappears after the run.
    if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        shot.save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/keys_") + name + QStringLiteral(".png"));
    return shot.convertToFormat(QImage::Format_RGB32);
}

// Retakes under one name, which works because ffmpeg is told to overwrite (-y). The last picture
// may still lack what was awaited when the time runs out, so callers check the returned image
// again.
QImage WindowKeysTest::screenshotShowing(const QString &name, const std::function<bool(const QImage &)> &shows)
{
    return retakeUntil([&] { return screenshot(name); }, shows);
}

// Asks the X server for the property that the window manager keeps, independently of what the
// window believes about itself; fullScreenByF11 compares the two.
bool WindowKeysTest::fullScreenState()
{
    QByteArray out;
    m_desktop.x(QStringLiteral("xprop"), {QStringLiteral("-id"), m_host.winId(), QStringLiteral("_NET_WM_STATE")}, &out);
    return out.contains("_NET_WM_STATE_FULLSCREEN");
}

// Each row: the page, the keys pressed, the signals they must give (in
// order), and whether the window must leave a key to its base class. Every
// row ends with Ctrl+L, which the window always answers: the signals before
// its answer are exactly those of the row's keys.
void WindowKeysTest::shortcutTable_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<QStringList>("pressed");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("unhandled");

    // Keeps the rows short: `unhandled` is false unless given, and the strings are listed in the
    // order of the columns.
    const auto row = [](const char *name, int page, QStringList pressed, QStringList expected, bool unhandled = false) {
        QTest::newRow(name) << page << pressed << expected << unhandled;
    };
    row("P on the sign-in page", 0, {"p"}, {"pauseRecordingRequested"});
    row("Shift+R on the sign-in page", 0, {"shift+r"}, {"stopRecordingRequested"});
    row("R on the console", 1, {"r"}, {"toggleRecordingRequested"});
    row("S on the console", 1, {"s"}, {"screenshotRequested"});
    row("Esc on the console", 1, {"Escape"}, {"clearOverlaysRequested"});
    row("Esc on the stage", 2, {"Escape"}, {"clearOverlaysRequested"});
    row("Esc on the settings page", 3, {"Escape"}, {"pageChanged"}); // back to the console
    // Two presses must give two signals, which also shows that the key works in both states of the
    // sidebar.
    row("Ctrl+B twice", 1, {"ctrl+b", "ctrl+b"}, {"sidebarVisibilityChanged", "sidebarVisibilityChanged"});
    // The same key has two meanings: on the stage it exports, elsewhere in these rows it opens the
    // editor.
    row("Ctrl+E on the console", 1, {"ctrl+e"}, {"openEditorRequested"});
    row("Ctrl+E on the stage", 2, {"ctrl+e"}, {"exportRequested"});
    row("Ctrl+E on the settings page", 3, {"ctrl+e"}, {"openEditorRequested"});
    row("Ctrl+K on the stage", 2, {"ctrl+k"}, {"directorRequested"});
    row("Ctrl+Shift+1 on the stage", 2, {"ctrl+shift+1"}, {"snapshotsRailToggled"});
    row("Ctrl+Z on the stage", 2, {"ctrl+z"}, {"undoRequested"});
    row("Ctrl+Shift+Z on the stage", 2, {"ctrl+shift+z"}, {"redoRequested"});
    // Alt makes this neither undo nor redo, so the window may not swallow it. Together with the
    // next row it covers the two reasons for passing on a Z: a wrong modifier and a wrong page.
    row("Ctrl+Alt+Z on the stage", 2, {"ctrl+alt+z"}, {}, true);
    row("Ctrl+Z on the console", 1, {"ctrl+z"}, {}, true);
    // No signal is expected off the stage. The "unhandled" column is about the Z key alone, so
    // false here says nothing about whether these keys reach the base class.
    row("stage keys on the console", 1, {"ctrl+1", "ctrl+2", "ctrl+k", "ctrl+shift+1"}, {});
    row("stage keys on the sign-in page", 0, {"ctrl+1", "ctrl+2", "ctrl+k", "ctrl+shift+1"}, {});
}

void WindowKeysTest::shortcutTable()
{
    QFETCH(int, page);
    QFETCH(QStringList, pressed);
    QFETCH(QStringList, expected);
    QFETCH(bool, unhandled);
    QVERIFY(showPage(page));
    QVERIFY(activate());
    // Ctrl+L serves as an end mark. Waiting for its signal replaces a fixed pause, and it makes
    // "no signal" testable: with nothing in front of the mark, the keys gave nothing.
    QVERIFY(keys(pressed + QStringList{QStringLiteral("ctrl+l")}));
    const QList<QJsonObject> events = m_host.eventsUntilSignal(QStringLiteral("libraryDrawerRequested"));
    QVERIFY2(!events.isEmpty(), "the window did not answer Ctrl+L");
    QStringList names = signalNames(events);
    // The last name is the answer to Ctrl+L itself and not part of the row.
    names.removeLast();
    // Joined into one string, so order and number both count and a failure shows the whole list.
    // Ctrl+B twice gives "sidebarVisibilityChanged,sidebarVisibilityChanged".
    QCOMPARE(names.join(QLatin1Char(',')), expected.join(QLatin1Char(',')));
    bool leftToBase = false;
    // Events without an "unhandledKey" entry read as 0, which is not Key_Z, so they leave the flag
    // alone.
    for (const QJsonObject &event : events)
        leftToBase |= event.value(QStringLiteral("unhandledKey")).toInt() == Qt::Key_Z;
    QCOMPARE(leftToBase, unhandled);
}

void WindowKeysTest::stageViewsByKey()
{
    QVERIFY(showPage(2));
    QVERIFY(activate());
    // A title ending in "Editor" belongs to the Video view and one ending in "Guide" to the Guide
    // view, so the title shows the current view along with the stageView number.
    QCOMPARE(m_host.state().value(QStringLiteral("title")).toString(), QStringLiteral("Velmarinth \u2014 Editor"));
    QVERIFY(keys({QStringLiteral("ctrl+2"), QStringLiteral("ctrl+l")}));
    // The order is checked as well: the tab signal has to come before the mark.
    QCOMPARE(signalNames(m_host.eventsUntilSignal(QStringLiteral("libraryDrawerRequested"))),
             (QStringList{QStringLiteral("snapshotsTabClicked"), QStringLiteral("libraryDrawerRequested")}));
    QJsonObject state = m_host.state();
    QCOMPARE(state.value(QStringLiteral("title")).toString(), QStringLiteral("Velmarinth \u2014 Guide"));
    QCOMPARE(state.value(QStringLiteral("stageView")).toInt(), 1);
    QVERIFY(state.value(QStringLiteral("slideHeaderVisible")).toBool());
    QVERIFY(state.value(QStringLiteral("emptyGuideHintVisible")).toBool());

    // Guide again: re-selected without the signal.
    QVERIFY(keys({QStringLiteral("ctrl+2"), QStringLiteral("ctrl+1"), QStringLiteral("ctrl+l")}));
    // Three keys and one signal. Neither selecting Guide a second time nor going back to Video
    // reports anything, so only the mark remains. The test leaves the stage in the Video view.
    QCOMPARE(signalNames(m_host.eventsUntilSignal(QStringLiteral("libraryDrawerRequested"))),
             QStringList{QStringLiteral("libraryDrawerRequested")});
    state = m_host.state();
    QCOMPARE(state.value(QStringLiteral("title")).toString(), QStringLiteral("Velmarinth \u2014 Editor"));
    QCOMPARE(state.value(QStringLiteral("stageView")).toInt(), 0);
    QVERIFY(!state.value(QStringLiteral("slideHeaderVisible")).toBool());
    QVERIFY(!state.value(QStringLiteral("emptyGuideHintVisible")).toBool());
}

void WindowKeysTest::escapeResetsZoomAboveTheThreshold()
{
    QVERIFY(showPage(1));
    QVERIFY(activate());
    // Exactly at the threshold the zoom stays and the overlays are cleared.
    QVERIFY(!m_host.command(QStringLiteral("zoom 1.05")).isEmpty());
    // The limit itself is not above the limit: at 1.05 Esc goes on to the overlays, while at 2.5
    // it is used up by the zoom.
    QVERIFY(keys({QStringLiteral("Escape"), QStringLiteral("ctrl+l")}));
    QCOMPARE(signalNames(m_host.eventsUntilSignal(QStringLiteral("libraryDrawerRequested"))),
             (QStringList{QStringLiteral("clearOverlaysRequested"), QStringLiteral("libraryDrawerRequested")}));
    // Checked with a small margin, since the number has travelled through text and back.
    QVERIFY(qAbs(m_host.state().value(QStringLiteral("zoom")).toDouble() - 1.05) < 1e-6);
    // Above it, Esc resets the zoom and nothing else.
    QVERIFY(!m_host.command(QStringLiteral("zoom 2.5")).isEmpty());
    // The mark alone comes back, so one press of Esc does one thing: resetting the zoom must not
    // clear the overlays too.
    QVERIFY(keys({QStringLiteral("Escape"), QStringLiteral("ctrl+l")}));
    QCOMPARE(signalNames(m_host.eventsUntilSignal(QStringLiteral("libraryDrawerRequested"))),
             QStringList{QStringLiteral("libraryDrawerRequested")});
    QCOMPARE(m_host.state().value(QStringLiteral("zoom")).toDouble(), 1.0);
}

void WindowKeysTest::helpSheetByKey()
{
    // Builds the condition for waitForState. The inner lambda copies `shown`, because the outer
    // call is over by the time the condition is used.
    const auto helpShown = [](bool shown) {
        return [shown](const QJsonObject &s) { return s.value(QStringLiteral("helpVisible")).toBool() == shown; };
    };
    QVERIFY(showPage(1));
    QVERIFY(activate());
    // One press of "?" opens the sheet once (a second toggle would close it).
    QVERIFY(keys({QStringLiteral("question")}));
    // The wait can end without a match, so the state it returns is checked again on the next line.
    // The other waits in these tests follow the same pattern.
    QJsonObject state = m_host.waitForState(helpShown(true));
    QVERIFY(state.value(QStringLiteral("helpVisible")).toBool());
    // Gives a second toggle time to arrive. A look straight after the key would pass even if the
    // sheet closed again a moment later.
    QTest::qWait(400);
    state = m_host.waitForState(helpShown(true));
    QVERIFY(state.value(QStringLiteral("helpVisible")).toBool());

    // On screen: the dark sheet with its five section titles in grey.
    const QRect dialog = rectOf(state, "helpDialog");
    QVERIFY(!dialog.isEmpty());
    const QImage shot = screenshot(QStringLiteral("help"));
    QVERIFY2(near(shot.pixelColor(dialog.left() + 8, dialog.bottom() - 8), QColor(0x11, 0x11, 0x14)),
             qPrintable(describe(shot.pixelColor(dialog.left() + 8, dialog.bottom() - 8))));
    QStringList titles;
    for (const QJsonValue &section : state.value(QStringLiteral("helpSections")).toArray()) {
        const QJsonObject s = section.toObject();
        titles << s.value(QStringLiteral("text")).toString();
        const QRect r = rectOf(s.value(QStringLiteral("rect")));
        // True when the title lies wholly inside the dialog. The others are scrolled out of sight,
        // and the screen shows something else at their coordinates.
        if ((r & dialog) == r) // the sections below the fold are not painted
            QVERIFY2(countNear(shot, r, QColor(0x71, 0x71, 0x7a), 14) > 20, qPrintable(titles.last()));
    }
    QCOMPARE(titles, (QStringList{QStringLiteral("RECORDING"), QStringLiteral("DRAG & EXTRACT  (OVER THE LIVE FRAME)"),
                                  QStringLiteral("ANNOTATION & NAVIGATION"), QStringLiteral("WINDOW"),
                                  QStringLiteral("HELP")}));
    // Scrolled to its end: the last section and the footer.
    m_desktop.x(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(dialog.center().x()),
                                            QString::number(dialog.center().y()), QStringLiteral("click"),
                                            QStringLiteral("--repeat"), QStringLiteral("15"), QStringLiteral("5")});
    // Takes the state as an argument because scrolling moves the section: each report has to be
    // read anew.
    const auto lastSection = [](const QJsonObject &s) {
        return rectOf(s.value(QStringLiteral("helpSections")).toArray().last().toObject().value(QStringLiteral("rect")));
    };
    // xdotool's button 5 is the wheel turned down. The 15 steps take effect in the window's own
    // time, so the test waits until the last title lies inside the dialog.
    state = m_host.waitForState([&](const QJsonObject &s) { return (lastSection(s) & dialog) == lastSection(s); });
    const QRect helpSection = lastSection(state);
    QVERIFY2((helpSection & dialog) == helpSection, "the HELP section stays out of view");
    const QImage end = screenshotShowing(QStringLiteral("help_end"), [&](const QImage &s) {
        return countNear(s, helpSection, QColor(0x71, 0x71, 0x7a), 14) > 10;
    });
    QVERIFY(countNear(end, helpSection, QColor(0x71, 0x71, 0x7a), 14) > 10);

    // The sheet is the active window now: "?" there closes it.
    QVERIFY(keys({QStringLiteral("question")}));
    QVERIFY(!m_host.waitForState(helpShown(false)).value(QStringLiteral("helpVisible")).toBool());

    // Shift+/ is the same key; Esc closes the sheet too.
    QVERIFY(activate());
    QVERIFY(keys({QStringLiteral("shift+slash")}));
    QVERIFY(m_host.waitForState(helpShown(true)).value(QStringLiteral("helpVisible")).toBool());
    // A visible sheet need not have the keyboard yet, and Esc goes to the window that has it.
    QTest::qWait(300);
    QVERIFY(keys({QStringLiteral("Escape")}));
    QVERIFY(!m_host.waitForState(helpShown(false)).value(QStringLiteral("helpVisible")).toBool());
}

void WindowKeysTest::fullScreenByF11()
{
    QVERIFY(showPage(1));
    QVERIFY(activate());
    QVERIFY(!fullScreenState());
    QVERIFY(keys({QStringLiteral("F11")}));
    // The window manager changes the property some time after the key, so it is polled every 100
    // ms for up to 15 seconds. The loop ends on either condition; the check after it decides.
    QDeadlineTimer on(15000);
    while (!fullScreenState() && !on.hasExpired())
        QThread::msleep(100);
    QVERIFY(fullScreenState());
    QVERIFY(m_host.state().value(QStringLiteral("fullScreen")).toBool());
    // Activated again, since F11 has to reach the window after its change of state.
    QVERIFY(activate());
    QVERIFY(keys({QStringLiteral("F11")}));
    QDeadlineTimer off(15000);
    while (fullScreenState() && !off.hasExpired())
        QThread::msleep(100);
    QVERIFY(!fullScreenState());
    // The window's own flag may change later than the manager's property, so this waits for it
    // instead of reading it once.
    QVERIFY(!m_host.waitForState([](const QJsonObject &s) { return !s.value(QStringLiteral("fullScreen")).toBool(); })
                 .value(QStringLiteral("fullScreen"))
                 .toBool());
}

void WindowKeysTest::stagePageOnScreen()
{
    QVERIFY(showPage(2));
    QVERIFY(activate());
    // The page on the screen: its header band and the violet Export pill.
    QJsonObject state;
    // The state is read again for each shot and kept outside the lambda, so the rectangles used
    // below come from the last try and not from a layout that has since moved.
    const QImage shot = screenshotShowing(QStringLiteral("stage_video"), [&](const QImage &s) {
        state = m_host.state();
        const QRect header = rectOf(state, "editorHeader");
        const QRect exportPill = rectOf(state, "exportPill");
        // The order of these conditions matters: image and rectangles are checked first, as
        // reading a pixel outside the image is not allowed.
        return !s.isNull() && s.rect().contains(header) && s.rect().contains(exportPill) && !header.isEmpty()
               && !exportPill.isEmpty()
               && near(s.pixelColor(header.left() + 4, header.top() + 6), QColor(0x1B, 0x1D, 0x23), 3)
               && near(s.pixelColor(exportPill.left() + 8, exportPill.center().y()), QColor(0x7C, 0x6C, 0xF5), 4);
    });
    QVERIFY(!shot.isNull());
    // Kept aside because `state` is overwritten once the Guide view opens, and the place of the
    // capsule in the Video view is needed after that.
    const QJsonObject videoState = state;

    // The header band (#1B1D23) and, under it, the centre (#131419) and the
    // inspector rail (#14161C).
    const QRect header = rectOf(state, "editorHeader");
    QCOMPARE(header.height(), 48);
    QVERIFY2(near(shot.pixelColor(header.left() + 4, header.top() + 6), QColor(0x1B, 0x1D, 0x23), 3),
             qPrintable(describe(shot.pixelColor(header.left() + 4, header.top() + 6))));
    const QRect stack = rectOf(state, "videoStack");
    QVERIFY(near(shot.pixelColor(stack.center()), QColor(0x13, 0x14, 0x19), 3));
    const QRect rail = rectOf(state, "recapRail");
    QCOMPARE(rail.width(), 340);
    // Its background in the margin beside the inspector it holds.
    QVERIFY(near(shot.pixelColor(rail.left() + 6, rail.center().y()), QColor(0x14, 0x16, 0x1C), 3));

    // "‹ Library" and "Done": secondary pills, grey (#9A9EA8) text on the
    // header; the title "Screen Recording" in near-white (#F4F5F8).
    for (const char *name : {"libraryPill", "doneButton"}) {
        const QRect pill = rectOf(state, name);
        QCOMPARE(pill.height(), 30); // 28 inside its 1 px border
        // A wide tolerance and a low count, as thin smoothed letters have few pixels in the full
        // text colour.
        QVERIFY2(countNear(shot, pill, QColor(0x9A, 0x9E, 0xA8), 24) > 15, name);
        // Four pixels below the top edge there is no text yet, and the header's colour shows
        // through: these pills have no fill, unlike the violet one.
        QVERIFY(near(shot.pixelColor(pill.center().x(), pill.top() + 4), QColor(0x1B, 0x1D, 0x23), 3));
    }
    QVERIFY(countNear(shot, rectOf(state, "headerTitle"), QColor(0xF4, 0xF5, 0xF8), 30) > 30);
    // "Export ▾": the violet (#7C6CF5) primary pill with white text.
    const QRect exportPill = rectOf(state, "exportPill");
    QVERIFY2(near(shot.pixelColor(exportPill.left() + 8, exportPill.center().y()), QColor(0x7C, 0x6C, 0xF5), 4),
             qPrintable(describe(shot.pixelColor(exportPill.left() + 8, exportPill.center().y()))));
    QVERIFY(countNear(shot, exportPill, QColor(0xFF, 0xFF, 0xFF), 30) > 20);
    // The switch: Video checked (violet at 18 % over #1D1F27), Guide not.
    const QRect video = rectOf(state, "videoButton");
    const QRect guide = rectOf(state, "guideButton");
    // The expected colour is 18 % of (124, 108, 245) over 82 % of (29, 31, 39): red 22.3 + 23.8 =
    // 46, green 19.4 + 25.4 = 45, blue 44.1 + 32.0 = 76. Change it together with either of the two
    // colours. The point is 6 px from the edge, clear of the caption.
    QVERIFY2(near(shot.pixelColor(video.left() + 6, video.center().y()), QColor(46, 45, 76), 4),
             qPrintable(describe(shot.pixelColor(video.left() + 6, video.center().y()))));
    QVERIFY(near(shot.pixelColor(guide.right() - 6, guide.center().y()), QColor(0x1D, 0x1F, 0x27), 3));
    QVERIFY(countNear(shot, video, QColor(0xF4, 0xF5, 0xF8), 30) > 15);
    QVERIFY(countNear(shot, guide, QColor(0x9A, 0x9E, 0xA8), 24) > 15);

    // The Guide view: its slide header and the hint of a guide without
    // snapshots, in grey.
    QVERIFY(keys({QStringLiteral("ctrl+2")}));
    state = m_host.waitForState([](const QJsonObject &s) { return s.value(QStringLiteral("stageView")).toInt() == 1; });
    QCOMPARE(state.value(QStringLiteral("title")).toString(), QStringLiteral("Velmarinth \u2014 Guide"));
    // Title and hint are awaited in the same picture, so a half-painted view does not count.
    const QImage guideShot = screenshotShowing(QStringLiteral("stage_guide"), [&](const QImage &s) {
        return countNear(s, rectOf(state, "slideTitle"), QColor(0xF4, 0xF5, 0xF8), 30) > 15
               && countNear(s, rectOf(state, "emptyGuideHint"), QColor(0x9A, 0x9E, 0xA8), 24) > 60;
    });
    QVERIFY(countNear(guideShot, rectOf(state, "slideTitle"), QColor(0xF4, 0xF5, 0xF8), 30) > 15);
    QVERIFY(countNear(guideShot, rectOf(state, "emptyGuideHint"), QColor(0x9A, 0x9E, 0xA8), 24) > 60);
    // (The Video view's tools capsule, under the preview, is left out.)
    QRect hintInVideo = rectOf(state, "emptyGuideHint");
    // Looks in the earlier Video picture at the place where the hint stands in the Guide view. The
    // area ends one pixel above the capsule, whose own grey would otherwise be counted; QRect's
    // bottom is the last row inside, hence the - 1.
    hintInVideo.setBottom(rectOf(videoState, "toolsCapsule").top() - 1);
    QVERIFY(countNear(shot, hintInVideo, QColor(0x9A, 0x9E, 0xA8), 24) < 5);
    // The two buttons have exchanged their looks. The rectangles still come from the Video view,
    // so this also relies on the switch staying in place when the view changes.
    QVERIFY2(near(guideShot.pixelColor(video.right() - 6, video.center().y()), QColor(0x1D, 0x1F, 0x27), 3),
             qPrintable(describe(guideShot.pixelColor(video.right() - 6, video.center().y()))));
    QVERIFY(near(guideShot.pixelColor(guide.left() + 6, guide.center().y()), QColor(46, 45, 76), 4));

    QVERIFY(keys({QStringLiteral("ctrl+1")}));
    state = m_host.waitForState([](const QJsonObject &s) { return s.value(QStringLiteral("stageView")).toInt() == 0; });
    QCOMPARE(state.value(QStringLiteral("title")).toString(), QStringLiteral("Velmarinth \u2014 Editor"));
    QVERIFY(!state.value(QStringLiteral("slideHeaderVisible")).toBool());
}

void WindowKeysTest::stageShortcutsSheetAndToolsCapsule()
{
    const auto sheetShown = [](bool shown) {
        return [shown](const QJsonObject &s) { return s.value(QStringLiteral("stageSheetVisible")).toBool() == shown; };
    };
    QVERIFY(showPage(2));
    QVERIFY(activate());
    // Makes sure of the Video view whichever view an earlier test left; when it is already
    // showing, Ctrl+1 changes nothing.
    QVERIFY(keys({QStringLiteral("ctrl+1")}));
    QJsonObject state =
        m_host.waitForState([](const QJsonObject &s) { return s.value(QStringLiteral("stageView")).toInt() == 0; });

    // "?" shows the stage's own sheet (not the window's help); "?" closes it.
    QVERIFY(keys({QStringLiteral("question")}));
    state = m_host.waitForState(sheetShown(true));
    QVERIFY(state.value(QStringLiteral("stageSheetVisible")).toBool());
    QVERIFY(!state.value(QStringLiteral("helpVisible")).toBool());
    const QRect card = rectOf(state, "stageSheetCard");
    // Waits for the light violet of the section titles, so the background check below does not
    // read a sheet that is not painted yet.
    const QImage sheetShot = screenshotShowing(QStringLiteral("stage_sheet"), [&card](const QImage &s) {
        return s.rect().contains(card) && countNear(s, card, QColor(0xC9, 0xC2, 0xFF), 30) > 20;
    });
    QCOMPARE(card.width(), 640);
    QVERIFY2(near(sheetShot.pixelColor(card.left() + 10, card.bottom() - 4), QColor(0x1B, 0x1D, 0x23), 4),
             qPrintable(describe(sheetShot.pixelColor(card.left() + 10, card.bottom() - 4))));
    QVERIFY(countNear(sheetShot, card, QColor(0xC9, 0xC2, 0xFF), 30) > 20); // the section titles
    QVERIFY(keys({QStringLiteral("question")}));
    QVERIFY(!m_host.waitForState(sheetShown(false)).value(QStringLiteral("stageSheetVisible")).toBool());
    // ... and Esc closes it too.
    QVERIFY(keys({QStringLiteral("question")}));
    QVERIFY(m_host.waitForState(sheetShown(true)).value(QStringLiteral("stageSheetVisible")).toBool());
    // As in the help test: the sheet gets time to take the keyboard before Esc is sent.
    QTest::qWait(300);
    QVERIFY(keys({QStringLiteral("Escape")}));
    state = m_host.waitForState(sheetShown(false));
    QVERIFY(!state.value(QStringLiteral("stageSheetVisible")).toBool());

    // The capsule sits centred under the preview, 14 px above its bottom.
    const QRect stack = rectOf(state, "videoStack");
    const QRect capsule = rectOf(state, "toolsCapsule");
    QVERIFY(state.value(QStringLiteral("capsuleCompact")).toBool());
    // One pixel of play, because two centres in whole pixels can differ when one width is odd and
    // the other even.
    QVERIFY(qAbs(capsule.center().x() - stack.center().x()) <= 1);
    // Both bottoms name the last row inside, so their difference is the margin itself.
    QCOMPARE(capsule.bottom(), stack.bottom() - 14);
    // The expected fill is 92 % of (27, 29, 35) plus 8 % of (19, 20, 25), about (26, 28, 34). The
    // bare stack is at least 7 lower in each channel, so a tolerance of 4 still tells them apart.
    const QImage videoShot = screenshot(QStringLiteral("stage_capsule"));
    // Its fill (rgba(27,29,35,0.92) over #131419) differs from the stack's.
    QVERIFY2(near(videoShot.pixelColor(capsule.center().x(), capsule.top() + 3), QColor(26, 28, 34), 4),
             qPrintable(describe(videoShot.pixelColor(capsule.center().x(), capsule.top() + 3))));

    // The safe-area guides show in the Video view.
    QVERIFY(!m_host.command(QStringLiteral("safearea")).isEmpty());
    QVERIFY(m_host.waitForState([](const QJsonObject &s) { return s.value(QStringLiteral("safeAreaVisible")).toBool(); })
                .value(QStringLiteral("safeAreaVisible"))
                .toBool());
    // The 90 % frame's dashed line at 5 % of the width.
    const int x90 = stack.left() + stack.width() / 20;
    // Counts the bright pixels along the left line. The background #131419 has a grey value of 20,
    // well under the limit of 60. Three columns are read, so rounding the line by a pixel does no
    // harm, and only the middle half of the height, away from the frame's corners. The dashes
    // leave gaps, hence a count and not a full line.
    const auto litAt90 = [&](const QImage &guides) {
        int lit = 0;
        for (int y = stack.top() + stack.height() / 4; y < stack.bottom() - stack.height() / 4; ++y)
            for (int dx = -1; dx <= 1; ++dx)
                if (qGray(guides.pixel(x90 + dx, y)) > 60)
                    ++lit;
        return lit;
    };
    const QImage guides = screenshotShowing(QStringLiteral("stage_safe_area"),
                                            [&](const QImage &s) { return !s.isNull() && litAt90(s) > 20; });
    // A null image is possible when no attempt gave a picture, and litAt90 reads pixels without
    // checking.
    const int lit = guides.isNull() ? 0 : litAt90(guides);
    QVERIFY2(lit > 20, qPrintable(QString::number(lit)));
    // The same command switches the guides off again, so they do not appear in later pictures.
    QVERIFY(!m_host.command(QStringLiteral("safearea")).isEmpty());

    // Guide view: the capsule moves into the slide header, full; "+" twice
    // reads 120 %, Fit reads Fit.
    QVERIFY(keys({QStringLiteral("ctrl+2")}));
    state = m_host.waitForState([](const QJsonObject &s) {
        return s.value(QStringLiteral("stageView")).toInt() == 1 && s.value(QStringLiteral("capsuleInSlideHeader")).toBool();
    });
    QVERIFY(state.value(QStringLiteral("capsuleInSlideHeader")).toBool());
    QVERIFY(!state.value(QStringLiteral("capsuleCompact")).toBool());
    // A second wait, for the place this time: the capsule can belong to the slide header before
    // the layout has put it there, and the click below needs its final position.
    state = m_host.waitForState([](const QJsonObject &s) {
        return (rectOf(s, "toolsCapsule") & rectOf(s, "slideHeader")) == rectOf(s, "toolsCapsule");
    });
    QVERIFY((rectOf(state, "toolsCapsule") & rectOf(state, "slideHeader")) == rectOf(state, "toolsCapsule"));
    // The rectangles are in screen coordinates, which is what xdotool's mousemove takes. The point
    // is read once for both clicks.
    const QPoint plus = rectOf(state, "capsuleZoomIn").center();
    for (int i = 0; i < 2; ++i)
        QVERIFY(m_desktop.x(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(plus.x()),
                                                        QString::number(plus.y()), QStringLiteral("click"),
                                                        QStringLiteral("1")})
                == 0);
    state = m_host.waitForState(
        [](const QJsonObject &s) { return s.value(QStringLiteral("capsuleZoomText")).toString() == QLatin1String("120%"); });
    QCOMPARE(state.value(QStringLiteral("capsuleZoomText")).toString(), QStringLiteral("120%"));
    // The result is not used; the call only adds a picture for viewing when VELMARINTH_GUI_SHOTS
    // is set.
    screenshot(QStringLiteral("stage_capsule_guide"));
    // Taken from the state after zooming, as the new text may have moved the button.
    const QPoint fit = rectOf(state, "capsuleFit").center();
    QVERIFY(m_desktop.x(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(fit.x()),
                                                    QString::number(fit.y()), QStringLiteral("click"), QStringLiteral("1")})
            == 0);
    state = m_host.waitForState(
        [](const QJsonObject &s) { return s.value(QStringLiteral("capsuleZoomText")).toString() == QLatin1String("Fit"); });
    QCOMPARE(state.value(QStringLiteral("capsuleZoomText")).toString(), QStringLiteral("Fit"));

    // Back in the Video view it returns under the preview.
    QVERIFY(activate());
    QVERIFY(keys({QStringLiteral("ctrl+1")}));
    // Waits for both, the view and the capsule's return, because the check of its position below
    // needs it back under the preview.
    state = m_host.waitForState([](const QJsonObject &s) {
        return s.value(QStringLiteral("stageView")).toInt() == 0 && !s.value(QStringLiteral("capsuleInSlideHeader")).toBool();
    });
    QVERIFY(!state.value(QStringLiteral("capsuleInSlideHeader")).toBool());
    QCOMPARE(rectOf(state, "toolsCapsule").bottom(), rectOf(state, "videoStack").bottom() - 14);
}

void WindowKeysTest::framelessWindowIsDraggedByItsTopEdge()
{
    WindowHost frameless;
    // A second window on the shared desktop, started with its own option; the shared one stays
    // open.
    QVERIFY2(frameless.start(m_desktop.display(), {QStringLiteral("--frameless")}), frameless.errorOutput().constData());
    // Asks the X server where the window is instead of trusting the window's own idea. The pattern
    // allows a minus sign, as a window may lie partly off the screen.
    const auto position = [&]() {
        QByteArray out;
        m_desktop.x(QStringLiteral("xwininfo"), {QStringLiteral("-id"), frameless.winId()}, &out);
        const QRegularExpression x(QStringLiteral("Absolute upper-left X:\\s+(-?\\d+)"));
        const QRegularExpression y(QStringLiteral("Absolute upper-left Y:\\s+(-?\\d+)"));
        const QString text = QString::fromLocal8Bit(out);
        return QPoint(x.match(text).captured(1).toInt(), y.match(text).captured(1).toInt());
    };
    // Brought to the front first: the press goes to whatever is under the pointer, and the shared
    // window might cover this one.
    m_desktop.x(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), frameless.winId()});
    // Presses at (300, localY) inside the window and moves in two steps to an offset of (120, 90).
    // The pauses let the window see the press and a first movement before the rest, as with a
    // hand. The start is computed from the current position, so a second drag finds the window
    // where the first one left it.
    const auto drag = [&](int localY) {
        const QPoint start = position() + QPoint(300, localY);
        m_desktop.x(QStringLiteral("xdotool"),
                    {QStringLiteral("mousemove"), QString::number(start.x()), QString::number(start.y()),
                     QStringLiteral("mousedown"), QStringLiteral("1"), QStringLiteral("sleep"), QStringLiteral("0.2"),
                     QStringLiteral("mousemove"), QString::number(start.x() + 40), QString::number(start.y() + 30),
                     QStringLiteral("sleep"), QStringLiteral("0.2"), QStringLiteral("mousemove"),
                     QString::number(start.x() + 120), QString::number(start.y() + 90), QStringLiteral("sleep"),
                     QStringLiteral("0.3"), QStringLiteral("mouseup"), QStringLiteral("1")});
    };
    const QPoint before = position();
    drag(40);
    // The window follows the pointer exactly, so it ends up shifted by the full (120, 90). Polled,
    // because the move may arrive after xdotool has returned.
    QTRY_COMPARE_WITH_TIMEOUT(position(), before + QPoint(120, 90), 10000);
    const QPoint moved = position();
    // One pixel lower and the same gesture must do nothing: row 40 is the last that moves the
    // window.
    drag(41);
    // There is no event to wait for when nothing should happen, so a fixed second gives an
    // unwanted move time to show.
    QTest::qWait(1000);
    QCOMPARE(position(), moved);
}

void WindowKeysTest::stageMinimumSize_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QSize>("minimum");
    // On this screen the minimum is the screen itself; on the larger one it is 1360 x 820. The
    // full minimum would not fit on the small screen in either direction.
    QTest::newRow("1280 x 720") << QSize(1280, 720) << QSize(1280, 720);
    QTest::newRow("2560 x 1440") << QSize(2560, 1440) << QSize(1360, 820);
}

void WindowKeysTest::stageMinimumSize()
{
    QFETCH(QSize, screen);
    QFETCH(QSize, minimum);
    // A desktop of its own, since the screen size is given when it starts and the shared one stays
    // as it is.
    DesktopSession desktop;
    QVERIFY2(desktop.start(screen), qPrintable(desktop.error()));
    WindowHost host;
    QVERIFY2(host.start(desktop.display()), host.errorOutput().constData());

    QVERIFY(!host.command(QStringLiteral("page 1")).isEmpty());
    // Sent twice on purpose, and not through showPage, which would throw away the events checked
    // next.
    QVERIFY(!host.command(QStringLiteral("page 1")).isEmpty());
    // pageChanged also when the page does not change; the first showing of
    // the idle console closes the sidebar the sign-in page kept open.
    QCOMPARE(signalNames(host.eventsUntilSignal(QStringLiteral("pageChanged"))).join(QLatin1Char(',')),
             QStringLiteral("sidebarVisibilityChanged,pageChanged"));
    // Each read ends at the first pageChanged it meets and takes those events with it, so this one
    // sees only what the second command caused.
    QCOMPARE(signalNames(host.eventsUntilSignal(QStringLiteral("pageChanged"))).join(QLatin1Char(',')), QStringLiteral("pageChanged"));
    const auto minimumOf = [](const QJsonObject &s) {
        const QJsonArray a = s.value(QStringLiteral("minimumSize")).toArray();
        return QSize(a.at(0).toInt(), a.at(1).toInt());
    };
    QJsonObject state = host.state();
    // The minimum on the console, the same for both screens. It makes the change on the stage
    // visible below.
    QCOMPARE(minimumOf(state), QSize(900, 760));
    QCOMPARE(state.value(QStringLiteral("title")).toString(), QStringLiteral("Velmarinth"));

    QVERIFY(!host.command(QStringLiteral("page 2")).isEmpty());
    // The new size has to pass through the window manager, so the window may still have its old
    // one when the command returns. Both directions are awaited.
    state = host.waitForState([&](const QJsonObject &s) {
        const QRect w = rectOf(s.value(QStringLiteral("window")));
        return w.width() >= minimum.width() && w.height() >= minimum.height();
    });
    QCOMPARE(minimumOf(state), minimum);
    QCOMPARE(state.value(QStringLiteral("title")).toString(), QStringLiteral("Velmarinth \u2014 Editor"));
    // A floor only: the window grows to it where it was smaller.
    const QRect window = rectOf(state.value(QStringLiteral("window")));
    QVERIFY2(window.width() >= minimum.width() && window.height() >= minimum.height(),
             qPrintable(QStringLiteral("%1x%2").arg(window.width()).arg(window.height())));
    // The window first, then its display, as in cleanupTestCase.
    host.stop();
    desktop.stop();
}

// As the class is declared in this source, the moc output included below supplies its meta-object
// code.
VELMARINTH_TEST_MAIN(WindowKeysTest)
#include "tst_window_keys.moc"
