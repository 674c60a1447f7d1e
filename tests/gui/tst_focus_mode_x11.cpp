// Focus Mode on a real desktop, as a user meets it: a private Xvfb
// (1920 x 1040) with openbox and the xcompmgr compositor, the main window as
// the program builds it (window_host) showing a 1170 x 2532 picture with the
// live overlay over it. Independent readers judge it: xprop for the window
// manager's state, xwininfo for geometry, depth and shape, xdotool for the
// pointer and keys, ffmpeg's x11grab for what the screen shows.
//
// Every X client this test starts (Xvfb, openbox, xcompmgr, window_host)
// ends with it, also on failure.

#include "tests/gui/DesktopSession.h"
#include "tests/gui/WindowHost.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QUrl>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <functional>

using namespace velmarinth;
using namespace velmarinth::test;

namespace {

// Sets the size of the private X screen and of each grab, so a pixel in a screenshot has the same
// coordinates as on the screen. It also fixes the Focus Mode rectangle (738, 0, 443, 1039) that
// the tests spell out: another size here means working those numbers out again.
const QSize kScreen(1920, 1040);
// The colour the screenshots must show where the picture is. Its strong blue, 200, is what later
// checks use to tell plain picture from dimmed picture or a dark box.
const QColor kPhone(40, 60, 200);

// Anything but a four-element array, a missing field included, gives a null rectangle. Wait
// conditions can therefore compare it directly: it never equals a real geometry.
QRect rectOf(const QJsonValue &value)
{
    const QJsonArray a = value.toArray();
    if (a.size() != 4)
        return {};
    return QRect(a[0].toInt(), a[1].toInt(), a[2].toInt(), a[3].toInt());
}

int countSignal(const QList<QJsonObject> &events, const QString &name)
{
    return int(signalNames(events).count(name));
}

// Compares channel by channel, limits included, and ignores alpha. With the default tolerance,
// kPhone (40, 60, 200) matches red 32 to 48, green 52 to 68 and blue 192 to 208.
bool near(const QColor &a, const QColor &b, int tolerance = 8)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

// The tests share one desktop and one host process, and Qt Test runs them in the order declared,
// so window state carries over from one to the next. Those that need Focus Mode call enterFocus()
// first, which makes them independent of how the previous one ended.
class FocusModeX11Test : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void entersAsAFrameOfThePicture();
    void topBarAtThePictureTopAndItsRedDot();
    void overlayGesturesOnThePicture();
    void ctrlDragHandsThePictureToAnotherProgram();
    void escapeLeavesAndRestoresTheGeometry();
    void fromFullScreenLeavesThenEntersOnce();

private:
    QString xwininfo(const QStringList &args);
    QImage screenshot(const QString &name);
    // Screenshots until `shows` holds for one (a repaint reaches the screen
    // some time after the state that asked for it; a busy machine takes
    // longer), or the deadline passes; the last screenshot either way.
    QImage screenshotShowing(const QString &name, const std::function<bool(const QImage &)> &shows);
    bool xdotool(const QStringList &args);
    bool enterFocus();

    // Declared before the host so that destruction, which runs in reverse order, takes the X
    // client down before its server.
    DesktopSession m_desktop;
    WindowHost m_host;
    QTemporaryDir m_dir;
    // The window's rectangle before the first entry into Focus Mode, taken in initTestCase() and
    // compared after Escape.
    QRect m_normalGeometry;
};

void FocusModeX11Test::initTestCase()
{
    // Looks for the tools first, so a machine lacking one fails with that tool's name instead of a
    // timeout further on.
    for (const char *tool : {"Xvfb", "openbox", "xcompmgr", "xdotool", "xprop", "xwininfo", "xsetroot", "ffmpeg"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());
    QVERIFY2(m_desktop.start(kScreen), qPrintable(m_desktop.error()));
    // The root becomes (47, 111, 79), well apart from both black and the picture's blue, so that
    // the screenshot checks can tell desktop, console and picture from each other.
    QCOMPARE(m_desktop.x(QStringLiteral("xsetroot"), {QStringLiteral("-solid"), QStringLiteral("#2f6f4f")}), 0);
    QVERIFY2(m_desktop.startCompositor(), qPrintable(m_desktop.error()));
    QVERIFY2(m_host.start(m_desktop.display()), m_host.errorOutput().constData());
    QVERIFY(!m_host.command(QStringLiteral("phone 1170 2532")).isEmpty());
    // The picture gets its place from a layout pass after the command, so the normal geometry is
    // read only once a picture rectangle is reported.
    const QJsonObject state = m_host.waitForState([](const QJsonObject &s) { return !s.value("picture").toArray().isEmpty(); });
    m_normalGeometry = rectOf(state.value("geometry"));
    QVERIFY(m_normalGeometry.isValid());
}

void FocusModeX11Test::cleanupTestCase()
{
    // The client goes first, while its X server still runs.
    m_host.stop();
    m_desktop.stop();
}

// The exit code is dropped: a failed call shows up as text in which the callers' patterns find no
// match.
QString FocusModeX11Test::xwininfo(const QStringList &args)
{
    QByteArray out;
    m_desktop.x(QStringLiteral("xwininfo"), args, &out);
    return QString::fromLocal8Bit(out);
}

// One call can chain several commands, such as mousemove, x, y, click, 1, which xdotool carries
// out in order. Keys and buttons pressed in one call stay down in the X server until a later call
// releases them.
bool FocusModeX11Test::xdotool(const QStringList &args)
{
    return m_desktop.x(QStringLiteral("xdotool"), args) == 0;
}

// Retakes go to the same file name, each replacing the one before. Since the last image comes back
// even when the deadline passed, callers have to test the returned image again.
QImage FocusModeX11Test::screenshotShowing(const QString &name, const std::function<bool(const QImage &)> &shows)
{
    return retakeUntil([&] { return screenshot(name); }, shows);
}

QImage FocusModeX11Test::screenshot(const QString &name)
{
    // The file lives in the temporary directory and goes with it. The -y option lets a retake
    // overwrite it without ffmpeg asking, and -draw_mouse 0 keeps the pointer out of the image,
    // where it could cover the very pixel a check reads.
    const QString png = m_dir.filePath(name + QStringLiteral(".png"));
    runProcess(QStringLiteral("ffmpeg"),
               {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                QStringLiteral("x11grab"), QStringLiteral("-draw_mouse"), QStringLiteral("0"),
                QStringLiteral("-video_size"), QStringLiteral("%1x%2").arg(kScreen.width()).arg(kScreen.height()),
                QStringLiteral("-i"), m_desktop.display(), QStringLiteral("-frames:v"), QStringLiteral("1"), png},
               nullptr, 30000);
    QImage shot(png);
    // With this variable set to an existing directory, a copy of each shot outlives the run there,
    // under the prefix focus_. Retakes overwrite the copy too, so the last one stays.
    if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        shot.save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/focus_") + name + QStringLiteral(".png"));
    return shot.convertToFormat(QImage::Format_RGB32);
}

// Brings the host into Focus Mode at its fitted geometry, or confirms that it is there already,
// and returns false if that is not reached. Callers wrap it in QVERIFY, since their coordinates
// depend on it.
bool FocusModeX11Test::enterFocus()
{
    // The 1170 x 2532 picture scaled into 1040 - 80 = 960 rows: 1170 * 960 / 2532 gives 443
    // columns, the height truncates to 959, plus 80 is 1039, and (1920 - 443) / 2 puts the left
    // edge at 738.
    const QRect expected(738, 0, 443, 1039);
    const QJsonObject now = m_host.state();
    // Both conditions count: a window that is active but not yet fitted goes through the command
    // and the wait below.
    if (now.value("focusModeActive").toBool() && rectOf(now.value("geometry")) == expected)
        return true;
    m_host.clearEvents();
    m_host.command(QStringLiteral("focus"));
    const QJsonObject state = m_host.waitForState([&](const QJsonObject &s) {
        return s.value("focusModeActive").toBool() && rectOf(s.value("geometry")) == expected
            && !s.value("picture").toArray().isEmpty();
    });
    QTest::qWait(300); // the mask follows on the next turn of the event loop
    // Reads the returned state once more, so that a wait which ended without a match is reported
    // as a failure.
    return state.value("focusModeActive").toBool() && rectOf(state.value("geometry")) == expected;
}

void FocusModeX11Test::entersAsAFrameOfThePicture()
{
    QVERIFY(enterFocus());
    const QJsonObject state = m_host.state();
    const QString win = state.value("winId").toString();
    QByteArray out;
    // Reads the property from the X server, so it shows what the window manager granted and not
    // merely the flag the program asked for.
    m_desktop.x(QStringLiteral("xprop"), {QStringLiteral("-id"), win, QStringLiteral("_NET_WM_STATE")}, &out);
    QVERIFY2(out.contains("_NET_WM_STATE_ABOVE"), out.constData());
    // No decorations: the window manager gives it no frame.
    out.clear();
    // The four numbers are the left, right, top and bottom borders, all zero for a window without
    // a frame.
    m_desktop.x(QStringLiteral("xprop"), {QStringLiteral("-id"), win, QStringLiteral("_NET_FRAME_EXTENTS")}, &out);
    QVERIFY2(out.contains("= 0, 0, 0, 0"), out.constData());

    const QString info = xwininfo({QStringLiteral("-id"), win});
    // Picks the integer after a label in xwininfo's text. The match is case sensitive, so "Width"
    // does not stop at "Border width", and a label that is not found reads as 0, which fails the
    // comparisons below.
    const auto field = [&info](const char *name) {
        const QRegularExpression re(QLatin1String(name) + QStringLiteral(":\\s+(-?\\d+)"));
        return re.match(info).captured(1).toInt();
    };
    QCOMPARE(QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")),
             QRect(738, 0, 443, 1039));
    // A 32-bit window carries an alpha channel, which the compositor needs to let the desktop
    // through. X fixes the depth when a window is created, so this can't be met by a window made
    // with 24 bits.
    QVERIFY2(field("Depth") == 32, qPrintable(info));

    // The shape: the picture and, when it shows, the toolbar around it. The
    // host reports the picture as its layout last placed it, which on a busy
    // machine may still be the place before the window was fitted: both
    // sides are read again until they agree.
    const auto expectedShape = [this] {
        const QJsonObject now = m_host.state();
        const QRect picture = rectOf(now.value("picture"));
        if (picture.isEmpty())
            return QRect();
        // The host reports screen coordinates while a shape is relative to its window, hence the
        // shift by the window's left edge, 738; the top edge is 0.
        QRect expected = picture.translated(-738, 0);
        const QJsonObject toolbar = now.value("toolbar").toObject();
        // The margin of 4 is the one the mask puts around the toolbar. The union is a bounding
        // rectangle, matching the extents xwininfo prints, so a toolbar that lies wholly inside
        // the picture changes nothing.
        if (toolbar.value("visible").toBool())
            expected |= rectOf(toolbar.value("rect")).translated(-738, 0).adjusted(-4, -4, 4, 4);
        return expected;
    };
    const auto actualShape = [this, &win] {
        const QString shape = xwininfo({QStringLiteral("-shape"), QStringLiteral("-id"), win});
        const QRegularExpression extents(
            QStringLiteral("Window shape extents:\\s+(\\d+)\\s*x\\s*(\\d+)\\s*\\+(-?\\d+)\\+(-?\\d+)"));
        // xwininfo prints width x height + x + y, but QRect takes x and y first, hence the order
        // 3, 4, 1, 2. A window without a shape gives (-1, -1, 0, 0), which also differs from the
        // null rectangle of a picture not yet placed, so two missing values can't pass as equal.
        const QRegularExpressionMatch m = extents.match(shape);
        return m.hasMatch() ? QRect(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(),
                                    m.captured(2).toInt())
                            : QRect(-1, -1, 0, 0);
    };
    QTRY_VERIFY_WITH_TIMEOUT(!expectedShape().isEmpty(), 10000);
    // The macro evaluates both lambdas anew on each try, so a picture that moves during the wait
    // is followed on both sides.
    QTRY_COMPARE_WITH_TIMEOUT(actualShape(), expectedShape(), 10000);
    // Read only after the shapes agree, so the pixel positions below come from the settled layout.
    const QRect picture = rectOf(m_host.state().value("picture"));

    // On screen: the picture, with the desktop (whatever the compositor
    // paints it) showing around it inside the window's rectangle, not the
    // console's black.
    const QImage shot = screenshot(QStringLiteral("entered"));
    // The point (5, 5) is far left of the window, which begins at x = 738, so it samples the bare
    // desktop as the reference for the checks below.
    const QColor desktop = shot.pixelColor(5, 5);
    // Without this, a black desktop would let a black console pass the comparisons that follow.
    QVERIFY(!near(desktop, Qt::black, 30));
    QVERIFY(near(shot.pixelColor(picture.center()), kPhone));
    // Two pixels inside the window's left edge and four below its top: within the window's
    // rectangle but outside the picture. The next check does the same near the bottom, whose last
    // row is 1038.
    QVERIFY(near(shot.pixelColor(740, 4), desktop));
    QVERIFY(near(shot.pixelColor(740, 1036), desktop));
    QVERIFY(near(shot.pixelColor(picture.left() + 4, picture.top() - 8), desktop));
    QVERIFY(near(shot.pixelColor(picture.left() + 20, picture.top() + 20), kPhone));
}

void FocusModeX11Test::topBarAtThePictureTopAndItsRedDot()
{
    QVERIFY(enterFocus());
    const QRect picture = rectOf(m_host.state().value("picture"));
    // Below the edge: nothing; at the picture's top edge: the bar.
    QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(picture.center().x()),
                     QString::number(picture.top() + 40)}));
    // Proving that nothing appears needs time for the move to arrive and take effect. 40 pixels is
    // beyond the 12 pixel strip along the top that reveals the bar.
    QTest::qWait(300);
    QVERIFY(!m_host.state().value("topBar").toObject().value("visible").toBool());
    QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(picture.center().x()),
                     QString::number(picture.top() + 2)}));
    const QJsonObject state = m_host.waitForState(
        [](const QJsonObject &s) { return s.value("topBar").toObject().value("revealed").toBool(); });
    const QJsonObject bar = state.value("topBar").toObject();
    QVERIFY(bar.value("visible").toBool());
    // The bar covers the picture's full width and is 36 high, in screen coordinates, so the close
    // button's rectangle can be given to xdotool and to pixelColor() as it is.
    QCOMPARE(rectOf(bar.value("rect")), QRect(picture.topLeft(), QSize(picture.width(), 36)));
    const QRect close = rectOf(bar.value("close"));
    // Faded in: the close button's red on the screen, however late the
    // fade's frames come.
    const QImage shot = screenshotShowing(QStringLiteral("top_bar"), [&close](const QImage &s) {
        return near(s.pixelColor(close.center()), QColor(0xFF, 0x5F, 0x57), 30);
    });
    QVERIFY2(near(shot.pixelColor(close.center()), QColor(0xFF, 0x5F, 0x57), 30),
             qPrintable(shot.pixelColor(close.center()).name()));
    // Emptied before the click, so the signal found next can only come from it.
    m_host.clearEvents();
    QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(close.center().x()), QString::number(close.center().y()),
                     QStringLiteral("click"), QStringLiteral("1")}));
    QVERIFY(!m_host.eventsUntilSignal(QStringLiteral("endSessionRequested")).isEmpty());
    // In Focus Mode the red dot asks for the session to end and leaves the mode itself on.
    QVERIFY(m_host.state().value("focusModeActive").toBool());
    // Away from the top: the bar fades out after its wait.
    QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(picture.center().x()),
                     QString::number(picture.center().y())}));
    const QJsonObject later = m_host.waitForState(
        [](const QJsonObject &s) { return !s.value("topBar").toObject().value("visible").toBool(); }, 8000);
    QVERIFY(!later.value("topBar").toObject().value("visible").toBool());
}

void FocusModeX11Test::overlayGesturesOnThePicture()
{
    QVERIFY(enterFocus());
    const QRect picture = rectOf(m_host.state().value("picture"));
    const QPoint c = picture.center();
    // Gives x and y as two separate arguments, the form mousemove takes, ready to append to a
    // command list.
    const auto at = [](QPoint p) { return QStringList{QString::number(p.x()), QString::number(p.y())}; };

    // A click: recorded at once, pin 1 after the double-click wait, gone a
    // second later.
    m_host.clearEvents();
    QVERIFY(xdotool(QStringList{QStringLiteral("mousemove")} + at(c) + QStringList{QStringLiteral("click"), QStringLiteral("1")}));
    const QList<QJsonObject> events = m_host.eventsUntilSignal(QStringLiteral("pinPlaced"));
    QStringList names = signalNames(events);
    // Presence is tested first, because indexOf() returns -1 for a missing name and -1 would pass
    // as "before". A failure here also returns before events.last() could be called on an empty
    // list.
    QVERIFY2(names.indexOf(QStringLiteral("clickRecorded")) >= 0
                 && names.indexOf(QStringLiteral("clickRecorded")) < names.indexOf(QStringLiteral("pinPlaced")),
             qPrintable(names.join(QLatin1Char(' '))));
    QCOMPARE(events.last().value("args").toArray().at(0).toInt(), 1);
    QCOMPARE(m_host.state().value("overlay").toObject().value("pins").toArray().size(), 1);
    const QJsonObject gone = m_host.waitForState(
        [](const QJsonObject &s) { return s.value("overlay").toObject().value("pins").toArray().isEmpty(); }, 5000);
    QVERIFY(gone.value("overlay").toObject().value("pins").toArray().isEmpty());

    // A Shift-drag square becomes a rectangle. Each side is its own run of
    // moves, and the next starts only once the window has taken the corner
    // into the stroke: a window stalled by a busy machine compresses moves
    // that queue up, and a corner merged away leaves a shape that is no
    // rectangle.
    m_host.clearEvents();
    // Shift goes down before the button, so the stroke is a Shift-drag from its first point, 80
    // pixels left of and above the centre. Both stay held across the separate xdotool calls below.
    QVERIFY(xdotool(QStringList{QStringLiteral("mousemove")} + at(c + QPoint(-80, -80))
                    + QStringList{QStringLiteral("keydown"), QStringLiteral("shift"), QStringLiteral("mousedown"),
                                  QStringLiteral("1")}));
    // Builds a wait condition for one target: the last point of the stroke must equal it exactly.
    // The point is captured by value because the condition outlives this call.
    const auto strokeEndsAt = [](QPoint p) {
        return [p](const QJsonObject &s) {
            const QJsonArray stroke = s.value("overlay").toObject().value("stroke").toArray();
            return !stroke.isEmpty() && stroke.last().toArray() == QJsonArray{p.x(), p.y()};
        };
    };
    // Halfway along each side too: the recogniser leaves a stroke of fewer
    // than six points freehand.
    const QPoint corners[] = {{80, -80}, {80, 80}, {-80, 80}, {-80, -74}};
    QPoint from(-80, -80);
    // Corners are offsets from the picture's centre. The last, (-80, -74), stops 6 pixels short of
    // the start at (-80, -80).
    for (const QPoint &to : corners) {
        // Eight halves, each confirmed before the next, give at least eight points after the start
        // even if every run of moves is merged into its last one. Confirming the four corners
        // alone would guarantee only five points, start included.
        for (int half = 0; half < 2; ++half) {
            QStringList moves;
            // Runs k from 1 to 4 in the first half and 5 to 8 in the second, in eighths of a side.
            // The top side is 160 long, so its x offsets go -60, -40, -20, 0 and then 20 to 80.
            for (int k = 4 * half + 1; k <= 4 * half + 4; ++k)
                moves << QStringLiteral("mousemove") << at(c + from + (to - from) * k / 8) << QStringLiteral("sleep")
                      << QStringLiteral("0.03");
            QVERIFY(xdotool(moves));
            // The same expression with the run's last k, so it rounds exactly like the last move
            // sent, also on the final side, whose length of 154 does not divide by 8.
            const QPoint target = c + from + (to - from) * (4 * half + 4) / 8;
            const QJsonObject reached = m_host.waitForState(strokeEndsAt(target));
            QVERIFY2(strokeEndsAt(target)(reached),
                     qPrintable(QString::fromUtf8(
                         QJsonDocument(reached.value("overlay").toObject()).toJson(QJsonDocument::Compact))));
        }
        from = to;
    }
    // The button is let go before Shift, so the stroke still ends as a Shift-drag.
    QVERIFY(xdotool({QStringLiteral("mouseup"), QStringLiteral("1"), QStringLiteral("keyup"), QStringLiteral("shift")}));
    QVERIFY(!m_host.eventsUntilSignal(QStringLiteral("annotationCompleted")).isEmpty());
    QCOMPARE(m_host.state().value("overlay").toObject().value("shapes").toArray(), QJsonArray({4}));
    // The rectangle's right side.
    const auto rightSideInked = [&](const QImage &shot) {
        // Tries the columns at 79, 80 and 81, so a line drawn one pixel to either side still
        // counts. Ink here means any colour clearly unlike the plain picture.
        return !near(shot.pixelColor(c + QPoint(80, 0)), kPhone, 20) || !near(shot.pixelColor(c + QPoint(81, 0)), kPhone, 20)
            || !near(shot.pixelColor(c + QPoint(79, 0)), kPhone, 20);
    };
    QVERIFY(rightSideInked(screenshotShowing(QStringLiteral("rectangle"), rightSideInked)));

    // Alt dims everything but a circle around the pointer.
    QVERIFY(xdotool(QStringList{QStringLiteral("mousemove")} + at(c + QPoint(0, 150))));
    QVERIFY(xdotool({QStringLiteral("keydown"), QStringLiteral("alt")}));
    m_host.waitForState([](const QJsonObject &s) { return s.value("overlay").toObject().value("spotlight").toBool(); });
    const QImage dimmed = screenshotShowing(QStringLiteral("spotlight"), [&](const QImage &shot) {
        // The pointer is 150 below the centre and this point 250 above the pointer, outside the
        // circle. The picture's blue of 200 has to fall below 60 there.
        return shot.pixelColor(c + QPoint(0, 150 - 250)).blue() < 60;
    });
    // Alt is released before the checks: a failing QVERIFY returns at once and would leave the key
    // held for the tests that follow.
    QVERIFY(xdotool({QStringLiteral("keyup"), QStringLiteral("alt")}));
    QVERIFY(near(dimmed.pixelColor(c + QPoint(0, 150 + 60)), kPhone, 20));
    const QColor outside = dimmed.pixelColor(c + QPoint(0, 150 - 250));
    QVERIFY2(outside.blue() < 60, qPrintable(outside.name()));

    // A double click zooms to 2.0 and shows the badge.
    m_host.clearEvents();
    // The pointer is still 150 below the centre. Two clicks 60 ms apart arrive as one double
    // click.
    QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--delay"),
                     QStringLiteral("60"), QStringLiteral("1")}));
    const QList<QJsonObject> zoom = m_host.eventsUntilSignal(QStringLiteral("zoomChanged"));
    QVERIFY(!zoom.isEmpty());
    QCOMPARE(zoom.last().value("args").toArray().at(0).toDouble(), 2.0);
    const QRect overlay = rectOf(m_host.state().value("overlay").toObject().value("rect"));
    // The overlay has to lie exactly on the picture, which also lets the badge be located from the
    // overlay's top right corner.
    QCOMPARE(overlay, rectOf(m_host.state().value("picture")));
    // The badge's dark box at the top right of the picture.
    const auto badgeShown = [&](const QImage &shot) {
        // Samples 14 pixels in from the corner. The limit of 130 on blue rules out the bare
        // picture, whose blue is 200, while leaving room for some of it to show through the box.
        const QColor box = shot.pixelColor(overlay.right() - 14, overlay.top() + 14);
        return box.red() < 60 && box.green() < 60 && box.blue() < 130;
    };
    const QImage badge = screenshotShowing(QStringLiteral("zoom_badge"), badgeShown);
    const QColor box = badge.pixelColor(overlay.right() - 14, overlay.top() + 14);
    QVERIFY2(box.red() < 60 && box.green() < 60 && box.blue() < 130, qPrintable(box.name()));
    QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--delay"),
                     QStringLiteral("60"), QStringLiteral("1")}));
    // The second double click undoes the zoom, and waiting for it keeps a zoomed overlay from
    // reaching the next tests.
    m_host.waitForState([](const QJsonObject &s) { return !s.value("overlay").toObject().value("zoomed").toBool(); });
}

void FocusModeX11Test::ctrlDragHandsThePictureToAnotherProgram()
{
    QVERIFY(enterFocus());
    QProcess target;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_desktop.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")); // tests run offscreen
    target.setProcessEnvironment(env);
    target.start(TestEnv::binaryDir() + QStringLiteral("/tests/gui/drop_target"),
                 {QStringLiteral("100"), QStringLiteral("300"), QStringLiteral("400"), QStringLiteral("300")});
    QVERIFY(target.waitForStarted(10000));
    // Returns the first JSON line that has the key and discards the lines before it; a line that
    // doesn't parse becomes an empty object and is skipped too. Waiting in slices of 200 ms lets
    // the deadline be checked in between, and an empty object means it passed.
    const auto readLine = [&target](const char *key, int timeoutMs) {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            while (target.canReadLine()) {
                const QJsonObject line = QJsonDocument::fromJson(target.readLine()).object();
                if (line.contains(QLatin1String(key)))
                    return line;
            }
            target.waitForReadyRead(200);
        }
        return QJsonObject();
    };
    // Ends the target on every way out, including the early return of a failed check. It is
    // declared after the process, so it runs before the QProcess is destroyed.
    const auto stopTarget = qScopeGuard([&target] {
        target.kill();
        target.waitForFinished(5000);
    });
    QVERIFY(!readLine("ready", 15000).isEmpty());
    QTest::qWait(300);

    const QPoint c = rectOf(m_host.state().value("picture")).center();
    // The middle of a 400 x 300 rectangle at (100, 300), the four numbers given to drop_target,
    // and well left of the Focus Mode window at x = 738.
    const QPoint drop(300, 450);
    // The whole gesture is one xdotool command list, with Ctrl down before the button so that the
    // drag begins as a Ctrl-drag. Its pauses add up to 24 * 0.05 + 6 * 0.25 + 0.3 = 3 seconds.
    QStringList drag{QStringLiteral("mousemove"), QString::number(c.x()), QString::number(c.y()), QStringLiteral("keydown"),
                     QStringLiteral("ctrl"), QStringLiteral("mousedown"), QStringLiteral("1")};
    for (int k = 1; k <= 24; ++k) {
        // Even steps along a straight line, rounded to whole pixels; at k = 24 the point is
        // exactly the drop position.
        const QPoint p = c + (drop - c) * k / 24;
        drag << QStringLiteral("mousemove") << QString::number(p.x()) << QString::number(p.y()) << QStringLiteral("sleep")
             << QStringLiteral("0.05");
    }
    // The drag starts once the frame is written; a few more moves over the
    // target let it find the target before the button is let go.
    for (int k = 0; k < 6; ++k)
        drag << QStringLiteral("sleep") << QStringLiteral("0.25") << QStringLiteral("mousemove")
             << QString::number(drop.x() + (k % 2) * 6) << QString::number(drop.y() + (k % 2) * 4);
    drag << QStringLiteral("sleep") << QStringLiteral("0.3") << QStringLiteral("mouseup") << QStringLiteral("1")
         << QStringLiteral("keyup") << QStringLiteral("ctrl");
    QVERIFY(xdotool(drag));
    const QJsonObject dropped = readLine("drop", 20000);
    // The gesture spans two processes, so a failure prints the error output of both.
    QVERIFY2(!dropped.isEmpty(), (QByteArray("the drop target got nothing; the host said: ") + m_host.errorOutput()
                                  + "\nthe target said: " + target.readAllStandardError())
                                     .constData());
    // The picture itself and its file, a private one that the drop can read.
    QCOMPARE(dropped.value("imageSize").toArray(), QJsonArray({1170, 2532}));
    const QJsonArray urls = dropped.value("urls").toArray();
    QCOMPARE(urls.size(), 1);
    // Empty when the URL names no local file, which then fails the name check.
    const QString path = QUrl(urls.first().toString()).toLocalFile();
    QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("Velmarinth_screen.png"));
    QVERIFY2(QFileInfo(path).absolutePath() != QDir::tempPath(), qPrintable(path));
    QCOMPARE(QImage(path).size(), QSize(1170, 2532));
    // Looks at the directory holding the file: neither its group nor others may have read or write
    // permission. Execute bits are not part of the mask.
    QCOMPARE(QFileInfo(QFileInfo(path).absolutePath()).permissions()
                 & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
             QFile::Permissions());
}

void FocusModeX11Test::escapeLeavesAndRestoresTheGeometry()
{
    QVERIFY(enterFocus());
    // Nothing left on the overlay to peel (ink fades after 5.4 s).
    const QJsonObject clear = m_host.waitForState(
        [](const QJsonObject &s) {
            const QJsonObject o = s.value("overlay").toObject();
            return o.value("shapes").toArray().isEmpty() && o.value("pins").toArray().isEmpty()
                && !o.value("zoomed").toBool() && !o.value("spotlight").toBool();
        },
        10000);
    QVERIFY(clear.value("overlay").toObject().value("shapes").toArray().isEmpty());
    // A key goes to the window with the focus, and --sync holds xdotool back until this one is
    // active; otherwise Escape could land elsewhere.
    QVERIFY(xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), clear.value("winId").toString()}));
    m_host.clearEvents();
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
    QVERIFY(!m_host.eventsUntilSignal(QStringLiteral("focusModeExited")).isEmpty());
    // The window manager applies the restored geometry some time after the exit signal. The
    // comparison that follows prints both rectangles if it never does.
    const QJsonObject state = m_host.waitForState(
        [&](const QJsonObject &s) { return rectOf(s.value("geometry")) == m_normalGeometry; });
    QCOMPARE(rectOf(state.value("geometry")), m_normalGeometry);
    QByteArray out;
    // The window id comes from the state after leaving, because a change of window flags can give
    // a Qt widget a new native window.
    m_desktop.x(QStringLiteral("xprop"), {QStringLiteral("-id"), state.value("winId").toString(), QStringLiteral("_NET_WM_STATE")},
                &out);
    QVERIFY2(!out.contains("_NET_WM_STATE_ABOVE"), out.constData());
    const QString shape = xwininfo({QStringLiteral("-shape"), QStringLiteral("-id"), state.value("winId").toString()});
    // Two outcomes pass: a shape as large as the whole window, or no shape reported at all. A mask
    // left over from Focus Mode would show smaller extents.
    QVERIFY2(shape.contains(QRegularExpression(QStringLiteral("Window shape extents:\\s+%1\\s*x\\s*%2")
                                                   .arg(m_normalGeometry.width())
                                                   .arg(m_normalGeometry.height())))
                 || !shape.contains(QStringLiteral("Window shape extents")),
             qPrintable(shape));
}

void FocusModeX11Test::fromFullScreenLeavesThenEntersOnce()
{
    const QJsonObject before = m_host.state();
    // Focus Mode may still be on if an earlier test stopped halfway, and full screen has to be
    // entered from the normal window.
    if (before.value("focusModeActive").toBool())
        m_host.command(QStringLiteral("leave"));
    m_host.command(QStringLiteral("fullscreen"));
    m_host.waitForState([](const QJsonObject &s) { return s.value("fullScreen").toBool(); });
    QTest::qWait(300);
    m_host.clearEvents();
    m_host.command(QStringLiteral("focus"));
    // Takes the first entry out of the event stream, which the count at the end relies on.
    QVERIFY(!m_host.eventsUntilSignal(QStringLiteral("focusModeEntered")).isEmpty());
    // The three conditions must hold in the same state, so a moment in which the window is active
    // but still full screen, or not yet fitted, does not end the wait.
    const QJsonObject state = m_host.waitForState([](const QJsonObject &s) {
        return s.value("focusModeActive").toBool() && !s.value("fullScreen").toBool()
            && rectOf(s.value("geometry")) == QRect(738, 0, 443, 1039);
    });
    QVERIFY(!state.value("fullScreen").toBool());
    QCOMPARE(rectOf(state.value("geometry")), QRect(738, 0, 443, 1039));
    // Past the 2000 ms fallback: still entered once.
    QTest::qWait(2500);
    m_host.state();
    m_host.command(QStringLiteral("leave"));
    QList<QJsonObject> events = m_host.eventsUntilSignal(QStringLiteral("focusModeExited"));
    // The list holds what came after the first entry, up to the exit. A second entry from the
    // fallback would be in it, so zero here means one entry in total.
    QCOMPARE(countSignal(events, QStringLiteral("focusModeEntered")), 0);
}

VELMARINTH_TEST_MAIN_CORE(FocusModeX11Test)
#include "tst_focus_mode_x11.moc"
