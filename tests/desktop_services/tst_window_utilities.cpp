// The window list, topmost windows, thumbnails and the program's own
// windows on a private Xvfb with openbox, checked against what wmctrl,
// xprop, xdotool and xwininfo report about the same windows. The test runs
// on Qt's xcb platform, so its own widgets are real X windows; windows of
// other programs are xterms, the probe program, or windows this test makes
// on a connection of its own with the properties each case needs.

#include "platform/x11/OwnWindowSet.h"
#include "platform/x11/X11Windows.h"
#include "platform/x11/XcbConnection.h"
#include "recording/capture/WindowUtilities.h"
#include "tests/desktop_services/DesktopTestSupport.h"
#include "tests/support/XvfbServer.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QRegularExpression>
#include <QWindow>
#include <QTemporaryDir>
#include <QWidget>

#include <csignal>
#include <cstring>
#include <unistd.h>

using namespace velmarinth;
using namespace velmarinth::recording;
using platform::x11::XcbConnection;
using test::ChildPrograms;

namespace {

// Pads to at least eight digits, the form wmctrl prints too: 0x1400003 becomes "0x01400003". The
// result is an argument for xprop, xwininfo and wmctrl -i.
QString hex(quint64 id)
{
    return QStringLiteral("0x%1").arg(id, 8, 16, QLatin1Char('0'));
}

// Windows a test makes itself, on a connection of its own: any properties,
// nothing drawn (the server fills them with their background colour).
class RawWindows {
public:
    // Has to succeed before make() is called, because make() takes the root window and the atoms
    // from this connection.
    bool open(const QString &display) { return m_xcb.open(display); }
    // Leaves the connection open, so the next case can make windows again. Clearing the list keeps
    // an id from being destroyed twice.
    void closeAll()
    {
        for (xcb_window_t w : m_windows)
            xcb_destroy_window(m_xcb.get(), w);
        m_windows.clear();
        // xcb only queues requests; without the flush the windows could still stand on the screen
        // when the next case starts. The check covers a connection that never opened, where the
        // list is empty and the loop above does nothing.
        if (m_xcb.get())
            xcb_flush(m_xcb.get());
    }

    // The defaults describe an ordinary managed window: red, 320 x 200 at (100, 100), with no
    // type, owner or state. A case sets only what it is about.
    struct Spec {
        QString title;
        QRect rect{100, 100, 320, 200};
        quint32 colour = 0xff0000;
        QByteArray type;          // _NET_WM_WINDOW_TYPE_…, empty for none
        quint64 transientFor = 0;
        bool overrideRedirect = false;
        QList<QByteArray> states; // _NET_WM_STATE_… set before mapping
    };

    // Returns as soon as the requests are sent, before the window manager has acted on them. A
    // caller that needs the window managed calls waitManaged() with the id; an override-redirect
    // window never gets that far, so such callers wait a fixed time. The properties are written
    // before the map request because the window manager reads them when it takes the window over.
    quint64 make(const Spec &spec, bool map = true)
    {
        xcb_connection_t *c = m_xcb.get();
        const xcb_window_t w = xcb_generate_id(c);
        // The server reads the values in the order of the mask bits, lowest first: the background
        // pixel, then override-redirect. Swapping them would turn the colour into the flag.
        const quint32 values[] = {spec.colour, spec.overrideRedirect ? 1u : 0u};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, m_xcb.root(), int16_t(spec.rect.x()), int16_t(spec.rect.y()),
                          uint16_t(spec.rect.width()), uint16_t(spec.rect.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        // An empty title leaves the property out altogether instead of writing an empty one; the
        // "without a title" case depends on that.
        if (!spec.title.isEmpty()) {
            const QByteArray title = spec.title.toUtf8();
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, m_xcb.atom("_NET_WM_NAME"), m_xcb.atom("UTF8_STRING"), 8,
                                uint32_t(title.size()), title.constData());
        }
        // Where the window wants to be, so the window manager keeps it there.
        quint32 hints[18] = {};
        hints[0] = 1 | 2; // USPosition | USSize
        hints[1] = quint32(spec.rect.x());
        hints[2] = quint32(spec.rect.y());
        hints[3] = quint32(spec.rect.width());
        hints[4] = quint32(spec.rect.height());
        // Format 32 makes the length a count of 32-bit items, not bytes: 18 items fill the whole
        // WM_SIZE_HINTS structure, and the entries not set above stay zero.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                            hints);
        if (!spec.type.isEmpty()) {
            const xcb_atom_t type = m_xcb.atom(spec.type.constData());
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, m_xcb.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                                &type);
        }
        if (spec.transientFor) {
            const auto owner = xcb_window_t(spec.transientFor);
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &owner);
        }
        // Writing _NET_WM_STATE directly works only before the window is mapped. Once it is
        // managed, the property belongs to the window manager and changes have to be asked for
        // with a message to the root window.
        QList<xcb_atom_t> states;
        for (const QByteArray &state : spec.states)
            states.append(m_xcb.atom(state.constData()));
        if (!states.isEmpty())
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, m_xcb.atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                                uint32_t(states.size()), states.constData());
        if (map)
            xcb_map_window(c, w);
        // Sends the creation, the properties and the mapping together. Until then the tools and
        // enumerateWindows(), which use other connections, cannot see the window.
        xcb_flush(c);
        m_windows.append(w);
        return w;
    }

    // Lets a case ask the server about a window with frameOf(), independently of the connection
    // used by the code under test.
    XcbConnection &connection() { return m_xcb; }

private:
    XcbConnection m_xcb;
    QList<xcb_window_t> m_windows;
};

// One line of `wmctrl -lp`.
struct ManagedWindow {
    // The same number as the X window id, so it compares directly with WindowRecord::handle and
    // QWidget::winId().
    quint64 id = 0;
    int desktop = 0;
    // Stays 0 for a window that does not state its process, as with those made by RawWindows,
    // which sets no _NET_WM_PID.
    qint64 pid = 0;
    QString title;
};

} // namespace

// Each case opens windows, waits until openbox manages them, and compares what the code under test
// says with what the command line tools say. X clients work asynchronously, so a state is polled
// for with waitUntil() before a single snapshot is judged. openbox and the raw connection live
// from initTestCase() to cleanupTestCase(), while cleanup() removes the programs and raw windows
// after each test function and each data row, so cases do not see one another's windows.
class WindowUtilitiesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void listsTheWindowsTheWindowManagerShows();
    void leavesOutWindowsNobodyPicks_data();
    void leavesOutWindowsNobodyPicks();
    void geometryIsInDeviceIndependentPixels();
    void topmostKeepsTheFocusWhereItIs();
    void thumbnailShowsTheWindow();
    void thumbnailRefusals_data();
    void thumbnailRefusals();
    void hungProgramGetsNoThumbnail();
    void coveredWindowThumbnailUnderACompositor();
    void ownWindowSetFollowsTheProgramsWindows();

private:
    QList<ManagedWindow> managedWindows();
    bool waitManaged(quint64 id, int timeoutMs = 10000);
    quint64 startXterm(const QString &title, const QString &geometry);
    QRect frameFromOutsideTools(quint64 id);
    QString xprop(quint64 id, const QString &property);
    QString probe() const;
    QProcessEnvironment probeEnvironment(const QString &platform) const;

    ChildPrograms m_desktop; // openbox for the whole test
    ChildPrograms m_programs; // other programs of one case
    RawWindows m_raw;
    QString m_display;
};

// The order matters: the environment is set before a program starts, and openbox runs before a
// window is made. Tracking of own windows begins before a case shows a widget. If a check fails
// here, Qt Test runs none of the cases.
void WindowUtilitiesTest::initTestCase()
{
    m_display = QString::fromLocal8Bit(qgetenv("DISPLAY"));
    QVERIFY(!m_display.isEmpty());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    m_desktop.setEnvironment(env);
    m_programs.setEnvironment(env);
    QVERIFY(test::startWindowManager(m_desktop, m_display));
    QVERIFY(m_raw.open(m_display));
    QVERIFY(trackOwnWindows());
}

// openbox goes last, after the windows and programs it manages.
void WindowUtilitiesTest::cleanupTestCase()
{
    m_raw.closeAll();
    m_programs.stopAll();
    m_desktop.stopAll();
}

// Also runs after a case that failed halfway, so its leftovers do not reach the next one. The
// short wait keeps the event loop turning while the server and openbox deal with the removed
// windows.
void WindowUtilitiesTest::cleanup()
{
    m_raw.closeAll();
    m_programs.stopAll();
    QTest::qWait(50);
}

// An empty list means either no windows or a failed wmctrl. Callers that poll simply try again, so
// the two need not be told apart there.
QList<ManagedWindow> WindowUtilitiesTest::managedWindows()
{
    QList<ManagedWindow> windows;
    QByteArray output;
    if (m_programs.run(QStringLiteral("wmctrl"), {QStringLiteral("-lp")}, &output) != 0)
        return windows;
    for (const QByteArray &line : output.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Drops the empty piece that split() leaves after the last newline. A line with exactly
        // four fields is kept and gets an empty title.
        if (fields.size() < 4)
            continue;
        ManagedWindow w;
        // Base 16 accepts the "0x" prefix that wmctrl prints.
        w.id = fields[0].toULongLong(nullptr, 16);
        w.desktop = fields[1].toInt();
        w.pid = fields[2].toLongLong();
        // id, desktop, pid, host, then the title (which may be empty)
        const QList<QByteArray> rest = line.simplified().split(' ').mid(4);
        // simplified() has already folded runs of spaces, so a title with two spaces in a row
        // comes back with one and would not match the original.
        w.title = QString::fromUtf8(rest.join(' '));
        windows.append(w);
    }
    return windows;
}

// Starts wmctrl anew on each round. Being in its list means the window manager has accepted the
// window, which does not yet mean its content has been painted.
bool WindowUtilitiesTest::waitManaged(quint64 id, int timeoutMs)
{
    return test::waitUntil(
        [&] {
            const QList<ManagedWindow> windows = managedWindows();
            return std::any_of(windows.cbegin(), windows.cend(), [id](const ManagedWindow &w) { return w.id == id; });
        },
        timeoutMs);
}

// Finds the window by its title, so the title must be unique among the open windows; with
// duplicates the last one listed wins. The geometry counts character cells: "60x10+40+40" is 60
// columns by 10 rows, placed at pixel (40, 40). Returns 0 if xterm does not start or its window
// does not appear in time.
quint64 WindowUtilitiesTest::startXterm(const QString &title, const QString &geometry)
{
    if (!m_programs.start(QStringLiteral("xterm"), {QStringLiteral("-T"), title, QStringLiteral("-geometry"), geometry}))
        return 0;
    quint64 id = 0;
    test::waitUntil([&] {
        for (const ManagedWindow &w : managedWindows()) {
            if (w.title == title)
                id = w.id;
        }
        return id != 0;
    });
    return id;
}

// Returns the whole answer, property name and type included, which is why callers search it with
// contains(). The exit code is ignored: a failed call gives text without the wanted word, and a
// polling caller asks again.
QString WindowUtilitiesTest::xprop(quint64 id, const QString &property)
{
    QByteArray output;
    m_programs.run(QStringLiteral("xprop"), {QStringLiteral("-id"), hex(id), property}, &output);
    return QString::fromUtf8(output).trimmed();
}

// The frame as the outside tools describe it: xwininfo's client rectangle
// grown by the extents xprop reads.
QRect WindowUtilitiesTest::frameFromOutsideTools(quint64 id)
{
    QByteArray info;
    m_programs.run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), hex(id)}, &info);
    // Takes the integer after the label. A label that is not found gives an empty capture and so
    // 0, which shows up as a wrong rectangle in the comparison.
    auto field = [&](const char *name) {
        const QRegularExpression re(QStringLiteral("%1:\\s+(-?\\d+)").arg(QLatin1String(name)));
        return re.match(QString::fromUtf8(info)).captured(1).toInt();
    };
    const QRect client(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
    const QString extents = xprop(id, QStringLiteral("_NET_FRAME_EXTENTS"));
    // The answer looks like "_NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 20, 5", in the order left,
    // right, top, bottom.
    const QStringList e = extents.section(QLatin1Char('='), 1).split(QLatin1Char(','));
    // A window without the property has no "=" in the answer, hence no four numbers; its client
    // rectangle is then its frame.
    if (e.size() != 4)
        return client;
    const int left = e[0].trimmed().toInt(), right = e[1].trimmed().toInt(), top = e[2].trimmed().toInt(),
              bottom = e[3].trimmed().toInt();
    // With extents 1, 1, 20, 5 a client of 300 x 200 at (100, 120) gives a frame of 302 x 225 at
    // (99, 100).
    return client.adjusted(-left, -top, right, bottom);
}

QString WindowUtilitiesTest::probe() const
{
    return test::TestEnv::binaryDir() + QStringLiteral("/tests/desktop_services/desktop_probe");
}

// Copies the environment of the other programs, DISPLAY included. Under "offscreen" Qt itself
// makes no X windows, so the probe adds nothing to the list it reports; "xcb" is for the case that
// needs a real window.
QProcessEnvironment WindowUtilitiesTest::probeEnvironment(const QString &platform) const
{
    QProcessEnvironment env = m_programs.environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    return env;
}

void WindowUtilitiesTest::listsTheWindowsTheWindowManagerShows()
{
    QWidget own;
    own.setWindowTitle(QStringLiteral("Velmarinth"));
    own.resize(300, 200);
    own.show();
    QVERIFY(QTest::qWaitForWindowExposed(&own));
    const quint64 first = startXterm(QStringLiteral("First terminal"), QStringLiteral("60x10+40+40"));
    const quint64 second = startXterm(QStringLiteral("Second terminal"), QStringLiteral("50x12+500+300"));
    QVERIFY(first && second);
    QVERIFY(waitManaged(own.winId()));
    // The first terminal on top of the stacking order.
    QCOMPARE(m_programs.run(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                                                        QString::number(first)}),
             0);
    // Records come topmost first, so the activated terminal must lead the list. The list is polled
    // because the stacking order can change a little after xdotool returns.
    QVERIFY(test::waitUntil([&] {
        const QList<WindowRecord> records = enumerateWindows();
        return !records.isEmpty() && records.first().handle == first;
    }));

    const QList<WindowRecord> records = enumerateWindows();
    const QList<ManagedWindow> managed = managedWindows();
    // Equal sizes here, together with finding each managed window in the loop below, mean that the
    // two lists hold the same windows: nothing missing and nothing extra.
    QCOMPARE(records.size(), managed.size());
    for (const ManagedWindow &m : managed) {
        const auto found = std::find_if(records.cbegin(), records.cend(),
                                        [&](const WindowRecord &r) { return r.handle == m.id; });
        QVERIFY2(found != records.cend(), qPrintable(m.title));
        QCOMPARE(found->title, m.title);
        QCOMPARE(found->geometry, frameFromOutsideTools(m.id));
        // Reads the program from the link the kernel keeps for the process. completeBaseName()
        // removes only the last suffix, so the expected name is formed as for
        // applicationFilePath() further down.
        const QString exe = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(m.pid))).completeBaseName();
        QCOMPARE(found->processName, exe);
        QCOMPARE(isOwnWindow(m.id), m.pid == qint64(getpid()));
    }
    const auto terminal = std::find_if(records.cbegin(), records.cend(),
                                       [&](const WindowRecord &r) { return r.handle == second; });
    QCOMPARE(terminal->processName, QStringLiteral("xterm"));

    // The picker's own filter: the executable is not named "Velmarinth", so
    // only the pid tells our window apart.
    const auto ours = std::find_if(records.cbegin(), records.cend(),
                                   [&](const WindowRecord &r) { return r.handle == own.winId(); });
    QVERIFY(ours != records.cend());
    QCOMPARE(ours->processName, QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    QVERIFY(ours->processName != QLatin1String("Velmarinth"));
    QVERIFY(isOwnWindow(own.winId()));
    // Three windows are open. Ours passes the name comparison and is rejected by isOwnWindow()
    // alone, which leaves the two terminals.
    QList<quint64> picked;
    for (const WindowRecord &r : records) {
        if (r.processName != QLatin1String("Velmarinth") && !isOwnWindow(r.handle) && !r.geometry.isEmpty())
            picked.append(r.handle);
    }
    QCOMPARE(picked.size(), 2);
    QVERIFY(picked.contains(first) && picked.contains(second));

    // Another program sees our window as someone else's.
    QByteArray output;
    QCOMPARE(test::runProcess(probe(), {QStringLiteral("list")}, &output, 20000, {},
                              probeEnvironment(QStringLiteral("offscreen"))),
             0);
    // Skips whatever the probe prints before the JSON array. If there is no array, parsing yields
    // an empty list and the sawOurs check below fails.
    const QJsonArray list = QJsonDocument::fromJson(output.mid(output.indexOf('['))).array();
    bool sawOurs = false;
    for (const QJsonValue &v : list) {
        // The handle travels as a decimal string, unlike the hexadecimal ids wmctrl prints.
        if (v[QLatin1String("handle")].toString().toULongLong() == own.winId()) {
            sawOurs = true;
            QCOMPARE(v[QLatin1String("own")].toBool(), false);
        }
    }
    // Without this the loop would also pass on a list that lacks our window.
    QVERIFY(sawOurs);
}

// "kind" selects the properties or the later action in the test body, and "listed" is what
// enumerateWindows() should do with the window. Apart from the popup, wmctrl lists them all, so a
// missing entry comes from the filtering in enumerateWindows() and not from openbox.
void WindowUtilitiesTest::leavesOutWindowsNobodyPicks_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("listed");
    QTest::newRow("normal window") << QStringLiteral("normal") << true;
    QTest::newRow("dialog with an owner") << QStringLiteral("transient") << false;
    QTest::newRow("dialog without an owner") << QStringLiteral("dialog") << true;
    QTest::newRow("utility window") << QStringLiteral("utility") << false;
    QTest::newRow("kept off the taskbar") << QStringLiteral("skiptaskbar") << false;
    QTest::newRow("minimised") << QStringLiteral("minimised") << false;
    QTest::newRow("on another desktop") << QStringLiteral("otherdesktop") << false;
    QTest::newRow("without a title") << QStringLiteral("untitled") << false;
    QTest::newRow("popup (override-redirect)") << QStringLiteral("popup") << false;
}

void WindowUtilitiesTest::leavesOutWindowsNobodyPicks()
{
    QFETCH(QString, kind);
    QFETCH(bool, listed);
    RawWindows::Spec spec;
    spec.title = QStringLiteral("Window %1").arg(kind);
    if (kind == QLatin1String("transient")) {
        RawWindows::Spec owner;
        owner.title = QStringLiteral("Owner");
        // The owner is managed before the dialog is made, so the dialog refers to a window openbox
        // already knows. Only the dialog's own id is looked up at the end.
        const quint64 ownerId = m_raw.make(owner);
        QVERIFY(waitManaged(ownerId));
        spec.transientFor = ownerId;
        spec.type = "_NET_WM_WINDOW_TYPE_DIALOG";
    } else if (kind == QLatin1String("dialog")) {
        spec.type = "_NET_WM_WINDOW_TYPE_DIALOG";
    } else if (kind == QLatin1String("utility")) {
        spec.type = "_NET_WM_WINDOW_TYPE_UTILITY";
    } else if (kind == QLatin1String("skiptaskbar")) {
        spec.states = {"_NET_WM_STATE_SKIP_TASKBAR"};
    } else if (kind == QLatin1String("untitled")) {
        spec.title.clear();
    } else if (kind == QLatin1String("popup")) {
        spec.overrideRedirect = true;
    }
    const quint64 id = m_raw.make(spec);
    if (kind == QLatin1String("popup")) {
        // A popup never enters wmctrl's list, so there is nothing to poll for. The fixed wait
        // gives it time to be mapped; otherwise it could be absent merely because it was too
        // early.
        QTest::qWait(200);
    } else {
        // The window manager shows every one of them in its list.
        QVERIFY(waitManaged(id));
    }
    if (kind == QLatin1String("minimised")) {
        QCOMPARE(m_programs.run(QStringLiteral("xdotool"), {QStringLiteral("windowminimize"), QStringLiteral("--sync"),
                                                            QString::number(id)}),
                 0);
        QVERIFY(test::waitUntil([&] { return xprop(id, QStringLiteral("_NET_WM_STATE")).contains(QLatin1String("HIDDEN")); }));
    } else if (kind == QLatin1String("otherdesktop")) {
        // Desktops count from 0, so this is the second one. wmctrl only sends the request, hence
        // the wait until the list shows the new desktop.
        QCOMPARE(m_programs.run(QStringLiteral("wmctrl"), {QStringLiteral("-i"), QStringLiteral("-r"), hex(id),
                                                           QStringLiteral("-t"), QStringLiteral("1")}),
                 0);
        QVERIFY(test::waitUntil([&] {
            const QList<ManagedWindow> windows = managedWindows();
            return std::any_of(windows.cbegin(), windows.cend(),
                               [id](const ManagedWindow &w) { return w.id == id && w.desktop == 1; });
        }));
    }
    // One snapshot is enough because the state of the window has settled above. Polling for
    // absence would also accept a window that is listed at first.
    const QList<WindowRecord> records = enumerateWindows();
    const bool found = std::any_of(records.cbegin(), records.cend(), [id](const WindowRecord &r) { return r.handle == id; });
    QCOMPARE(found, listed);
}

// Scaling is checked from the probe, a process of its own, since Qt reads QT_SCALE_FACTOR when the
// application starts and this process already runs unscaled.
void WindowUtilitiesTest::geometryIsInDeviceIndependentPixels()
{
    const quint64 terminal = startXterm(QStringLiteral("Scaled terminal"), QStringLiteral("70x15+301+151"));
    QVERIFY(terminal);
    const QRect frame = frameFromOutsideTools(terminal);
    auto listedBy = [&](const QString &display, bool scaled) {
        QProcessEnvironment env = probeEnvironment(QStringLiteral("offscreen"));
        env.insert(QStringLiteral("DISPLAY"), display);
        if (scaled)
            env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("1.5"));
        QByteArray output;
        test::runProcess(probe(), {QStringLiteral("list")}, &output, 20000, {}, env);
        // The exit code is not looked at: a failed run gives an empty array, for which rectOf()
        // returns a null rectangle that matches none of the expected ones.
        return QJsonDocument::fromJson(output.mid(output.indexOf('['))).array();
    };
    auto rectOf = [](const QJsonArray &list, quint64 id) {
        for (const QJsonValue &v : list) {
            if (v[QLatin1String("handle")].toString().toULongLong() == id)
                return QRect(v[QLatin1String("x")].toInt(), v[QLatin1String("y")].toInt(), v[QLatin1String("w")].toInt(),
                             v[QLatin1String("h")].toInt());
        }
        return QRect();
    };
    QCOMPARE(rectOf(listedBy(m_display, false), terminal), frame);
    // Position and size are divided separately and cut down to whole numbers: an x of 301 becomes
    // 200 (from 200.67), not 201.
    QCOMPARE(rectOf(listedBy(m_display, true), terminal),
             QRect(int(frame.x() / 1.5), int(frame.y() / 1.5), int(frame.width() / 1.5), int(frame.height() / 1.5)));

    // Without a window manager the window is its own frame: physical (300,
    // 150) at 1501 x 901 is (200, 100) at 1000 x 600.
    test::XvfbServer bare;
    QVERIFY2(bare.start(), qPrintable(bare.error()));
    // Needs a connection of its own, because m_raw is tied to the display where openbox runs.
    RawWindows raw;
    QVERIFY(raw.open(bare.display()));
    RawWindows::Spec spec;
    spec.title = QStringLiteral("Unmanaged");
    spec.rect = QRect(300, 150, 1501, 901);
    const quint64 id = raw.make(spec);
    // waitManaged() cannot help without a window manager, so the probe is started again on each
    // round until it reports the window.
    QVERIFY(test::waitUntil([&] { return rectOf(listedBy(bare.display(), true), id) == QRect(200, 100, 1000, 600); }));
    raw.closeAll();
}

void WindowUtilitiesTest::topmostKeepsTheFocusWhereItIs()
{
    const quint64 focused = startXterm(QStringLiteral("Focused terminal"), QStringLiteral("60x10+40+40"));
    const quint64 raised = startXterm(QStringLiteral("Raised terminal"), QStringLiteral("60x10+80+80"));
    QVERIFY(focused && raised);
    // Puts the focus and the top of the stack on the same window first, so that the raise below
    // can separate the two.
    QCOMPARE(m_programs.run(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                                                        QString::number(focused)}),
             0);
    QByteArray before;
    QCOMPARE(m_programs.run(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")}, &before), 0);
    QVERIFY(test::waitUntil([&] { return !enumerateWindows().isEmpty() && enumerateWindows().first().handle == focused; }));

    raiseWindowTopmost(raised, true);
    QVERIFY(test::waitUntil(
        [&] { return xprop(raised, QStringLiteral("_NET_WM_STATE")).contains(QLatin1String("_NET_WM_STATE_ABOVE")); }));
    QVERIFY(test::waitUntil([&] { return enumerateWindows().first().handle == raised; }));
    QByteArray after;
    QCOMPARE(m_programs.run(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")}, &after), 0);
    // Compares the printed window ids as they stand. Raising a window by activating it would move
    // the focus and fail here.
    QCOMPARE(after, before);
    QVERIFY(!xprop(focused, QStringLiteral("_NET_WM_STATE")).contains(QLatin1String("_NET_WM_STATE_ABOVE")));

    // Our own window, asked before it is shown: the window manager takes
    // the state from the property when it maps the window.
    QWidget own;
    own.setWindowTitle(QStringLiteral("Bubble"));
    own.resize(120, 120);
    // Asking for the id makes Qt create the native window while it is still hidden. The state
    // property needs an existing window to be set on.
    own.winId();
    raiseWindowTopmost(own.winId(), false);
    own.show();
    QVERIFY(QTest::qWaitForWindowExposed(&own));
    QVERIFY(test::waitUntil(
        [&] { return xprop(own.winId(), QStringLiteral("_NET_WM_STATE")).contains(QLatin1String("_NET_WM_STATE_ABOVE")); }));

    // Nothing happens for no window or one that does not exist.
    raiseWindowTopmost(0, true);
    raiseWindowTopmost(0x7ffffff0, true);
    QVERIFY(m_raw.connection().isUsable());
}

void WindowUtilitiesTest::thumbnailShowsTheWindow()
{
    RawWindows::Spec spec;
    spec.title = QStringLiteral("Red window");
    spec.rect = QRect(200, 200, 480, 240);
    const quint64 id = m_raw.make(spec);
    QVERIFY(waitManaged(id));
    QImage picture;
    // Polls until the centre is red, since a managed window may not be painted yet and the first
    // pictures can be empty or show something else.
    QVERIFY(test::waitUntil([&] {
        picture = windowThumbnail(id, QSize(240, 118));
        return !picture.isNull() && QColor(picture.pixel(picture.width() / 2, picture.height() / 2)) == QColor(Qt::red);
    }));
    // Fitted inside 240 x 118, keeping the frame's aspect ratio.
    quint64 frame = 0;
    QRect bounds;
    QVERIFY(platform::x11::frameOf(m_raw.connection(), id, &frame, &bounds));
    QVERIFY(frame != id); // openbox framed it
    // The frame is what gets fitted, not the 480 x 240 client. A frame of 482 x 266, for example,
    // is limited by the height: 118 * 482 / 266 gives 213 x 118.
    const QSize expected = bounds.size().scaled(QSize(240, 118), Qt::KeepAspectRatio);
    QCOMPARE(picture.size(), expected);
    // Mostly red: the window manager's title bar takes the rest.
    int red = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x)
            red += QColor(picture.pixel(x, y)).red() > 200 && QColor(picture.pixel(x, y)).green() < 60 ? 1 : 0;
    }
    // The colour limits leave room for pixels blended while scaling down. For a picture of 213 x
    // 118, which is 25134 pixels, more than 18850 must be red.
    QVERIFY2(red > picture.width() * picture.height() * 3 / 4, qPrintable(QString::number(red)));
}

void WindowUtilitiesTest::thumbnailRefusals_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("no window") << QStringLiteral("null");
    QTest::newRow("unknown window") << QStringLiteral("unknown");
    QTest::newRow("minimised") << QStringLiteral("minimised");
    QTest::newRow("wider than 16384") << QStringLiteral("wide");
    QTest::newRow("more than 16777216 pixels") << QStringLiteral("large");
    QTest::newRow("1 pixel high") << QStringLiteral("thin");
}

// The "null" row matches no branch, so id stays 0 and no window is made.
void WindowUtilitiesTest::thumbnailRefusals()
{
    QFETCH(QString, kind);
    quint64 id = 0;
    RawWindows::Spec spec;
    spec.title = QStringLiteral("Refused");
    spec.overrideRedirect = true; // left as made: the window manager would clamp it
    if (kind == QLatin1String("unknown")) {
        id = 0x7ffffff0;
    } else if (kind == QLatin1String("minimised")) {
        spec.overrideRedirect = false;
        id = m_raw.make(spec);
        QVERIFY(waitManaged(id));
        // A picture has to be available first; otherwise the refusal at the end could have another
        // cause than the minimising.
        QVERIFY(!windowThumbnail(id, QSize(240, 118)).isNull());
        QCOMPARE(m_programs.run(QStringLiteral("xdotool"), {QStringLiteral("windowminimize"), QStringLiteral("--sync"),
                                                            QString::number(id)}),
                 0);
    } else if (kind == QLatin1String("wide")) {
        // Only the width is over the limit: 20000 x 40 is just 800000 pixels.
        spec.rect = QRect(0, 0, 20000, 40);
        id = m_raw.make(spec);
    } else if (kind == QLatin1String("large")) {
        // Both sides are below 16384, but the product, 16800000, is over 16777216, so the pixel
        // count alone is tested.
        spec.rect = QRect(0, 0, 8000, 2100); // 16.8 million pixels
        id = m_raw.make(spec);
    } else if (kind == QLatin1String("thin")) {
        // Fitted to a width of 240, the height would be 240 * 1 / 400, which is 0 in whole
        // numbers.
        spec.rect = QRect(0, 0, 400, 1);
        id = m_raw.make(spec);
    }
    // Gives the server time to map the window. Without it, a null picture could mean that the
    // window was not on the screen yet.
    QTest::qWait(100);
    QVERIFY(windowThumbnail(id, QSize(240, 118)).isNull());
}

void WindowUtilitiesTest::hungProgramGetsNoThumbnail()
{
    QProcessEnvironment env = probeEnvironment(QStringLiteral("xcb"));
    ChildPrograms programs;
    programs.setEnvironment(env);
    QProcess *window = programs.start(probe(), {QStringLiteral("window"), QStringLiteral("Answers pings"),
                                                QStringLiteral("green"), QStringLiteral("300"), QStringLiteral("200")},
                                      false);
    QVERIFY(window);
    QVERIFY(test::waitUntil([&] { return window->canReadLine(); }));
    // The id is the second word of the line the probe prints, in decimal. A shorter line gives an
    // empty value and so 0, which the next check catches.
    const quint64 id = window->readLine().split(' ').value(1).trimmed().toULongLong();
    QVERIFY(id != 0);
    QVERIFY(waitManaged(id));
    // A window that does not offer the ping protocol could not be recognised as hung this way, so
    // the case would prove nothing.
    QVERIFY(xprop(id, QStringLiteral("WM_PROTOCOLS")).contains(QLatin1String("_NET_WM_PING")));
    QVERIFY(test::waitUntil([&] { return !windowThumbnail(id, QSize(240, 118)).isNull(); }));

    ::kill(pid_t(window->processId()), SIGSTOP);
    // The stopped process keeps its window: it stays mapped and managed, and the server could
    // still deliver its pixels. What is missing is the answer to the ping.
    QVERIFY(windowThumbnail(id, QSize(240, 118)).isNull());
    ::kill(pid_t(window->processId()), SIGCONT);
    // The refusal must not outlast the hang: once the process runs again it can answer, and
    // pictures come back.
    QVERIFY(test::waitUntil([&] { return !windowThumbnail(id, QSize(240, 118)).isNull(); }));
}

void WindowUtilitiesTest::coveredWindowThumbnailUnderACompositor()
{
    RawWindows::Spec red;
    red.title = QStringLiteral("Covered red window");
    red.rect = QRect(300, 300, 400, 300);
    const quint64 id = m_raw.make(red);
    QVERIFY(waitManaged(id));
    RawWindows::Spec blue;
    blue.title = QStringLiteral("Blue cover");
    blue.colour = 0x0000ff;
    // Spans 250 to 850 across and 250 to 750 down, and so contains the whole red window, which
    // spans 300 to 700 and 300 to 600.
    blue.rect = QRect(250, 250, 600, 500);
    const quint64 cover = m_raw.make(blue);
    QVERIFY(waitManaged(cover));
    // Returns an invalid colour when there is no picture, so the waits below can tell "no picture
    // yet" from "wrong colour".
    auto centre = [&] {
        const QImage picture = windowThumbnail(id, QSize(240, 118));
        return picture.isNull() ? QColor() : QColor(picture.pixel(picture.width() / 2, picture.height() / 2));
    };
    // Without a compositor only the screen can be read: what lies under the
    // cover is not there to read.
    QVERIFY(test::waitUntil([&] { return centre().isValid(); }));
    QVERIFY(centre() != QColor(Qt::red));

    QProcess *compositor = m_programs.start(QStringLiteral("xcompmgr"), {});
    QVERIFY(compositor);
    // A compositor has the server keep each window's content in a buffer of its own, so the red
    // can be read although blue lies over it.
    QVERIFY(test::waitUntil([&] { return centre() == QColor(Qt::red); }));
    m_programs.stop(compositor);
}

// The set is live: trackOwnWindows() started it in initTestCase(), and this reference shows the
// changes as they arrive. Each step therefore changes a window and then waits for the set to catch
// up.
void WindowUtilitiesTest::ownWindowSetFollowsTheProgramsWindows()
{
    platform::x11::OwnWindowSet &set = ownWindowSet();
    QWidget main;
    main.setWindowTitle(QStringLiteral("Main window"));
    main.resize(400, 300);
    main.move(100, 100);
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    // Hands out a copy, so the result outlasts a later change of the set. For a client that is not
    // in the set it returns a default entry, which the first wait tells apart by its frame of 0.
    auto entryOf = [&](quint64 client) {
        for (const platform::x11::OwnWindow &w : set.windows()) {
            if (w.client == client)
                return w;
        }
        return platform::x11::OwnWindow{};
    };
    // Held by openbox's frame, with the frame's rectangle.
    QVERIFY(test::waitUntil([&] {
        const platform::x11::OwnWindow entry = entryOf(main.winId());
        // Until openbox has put the window into its frame, the frame is absent or the window
        // itself; both mean too early.
        return entry.frame != 0 && entry.frame != main.winId();
    }));
    quint64 frame = 0;
    QRect bounds;
    // Asks the server over the test's own connection, so the entry is compared with a separate
    // reading.
    QVERIFY(platform::x11::frameOf(m_raw.connection(), main.winId(), &frame, &bounds));
    QCOMPARE(entryOf(main.winId()).frame, frame);
    QCOMPARE(entryOf(main.winId()).frameBounds, bounds);
    QVERIFY(set.containsFrame(frame));

    main.move(500, 400);
    QVERIFY(test::waitUntil([&] {
        quint64 f = 0;
        QRect b;
        // Reads the frame again on each round, since the move takes effect later. The comparison
        // with the old corner is needed because before the move the set and the server agree as
        // well, and the wait would end at once.
        return platform::x11::frameOf(m_raw.connection(), main.winId(), &f, &b) && entryOf(main.winId()).frameBounds == b
               && b.topLeft() != bounds.topLeft();
    }));

    // A popup menu is a top-level window of its own, never framed.
    QMenu menu;
    menu.addAction(QStringLiteral("First"));
    menu.addAction(QStringLiteral("Second"));
    menu.popup(QPoint(50, 50));
    QVERIFY(QTest::qWaitForWindowExposed(&menu));
    const quint64 popup = menu.windowHandle()->winId();
    // The menu bypasses the window manager, so its entry names the popup itself as the frame.
    QVERIFY(test::waitUntil([&] { return entryOf(popup).frame == popup; }));
    menu.hide();
    QVERIFY(test::waitUntil([&] { return !set.containsClient(popup); }));

    // Minimised: off the screen, out of the set; back when restored.
    main.showMinimized();
    QVERIFY(test::waitUntil([&] { return !set.containsClient(main.winId()); }));
    main.showNormal();
    QVERIFY(test::waitUntil([&] { return set.containsClient(main.winId()); }));
    main.hide();
    QVERIFY(test::waitUntil([&] { return !set.containsClient(main.winId()); }));
}

VELMARINTH_TEST_MAIN_XVFB(WindowUtilitiesTest)
#include "tst_window_utilities.moc"
