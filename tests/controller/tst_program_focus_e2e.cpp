// Presenting from the console, end to end, with the real program as a user
// meets it: a private Xvfb desktop with openbox and the xcompmgr compositor,
// its own PulseAudio daemon, a private network namespace, and the scripted
// iPhone mirroring a 1170 x 2532 picture. Only independent readers judge it:
// xdotool for windows, keys and the pointer, xwininfo for geometry and the
// window's shape, ffmpeg's x11grab for what the screen shows, the program's
// settings file, ffmpeg for what a take's file holds.
//
// One mirroring session runs through the steps in order:
// - the Focus Mode offer comes 900 ms after the phone connects; Enter takes
//   it, and the window becomes a frame of the phone's picture;
// - the tips follow 700 ms later; "Don't show this again" and "Got it" store
//   "ui/focusTipsDismissed", and they never come back;
// - clicks drop pins and Shift-drags draw ink on the picture; the toolbar's
//   annotate tool lets a plain drag draw;
// - a mirror take recorded meanwhile holds the pin and the ink in their own
//   colours, in the place they were put;
// - a landscape stream turns the frame, the portrait one turns it back;
// - the red dot asks before it disconnects: "No — keep mirroring" keeps the
//   phone connected and returns to the console; "Disconnect" ends the
//   session (the phone sees its connection closed) and restores the window.

#include "gui/FloatingToolbar.h"
#include "tests/controller/ProgramRig.h"
#include "tests/controller/ScreenReader.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/PhoneSender.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>
#include <algorithm>
#include <functional>

using namespace velmarinth;

namespace {

// The phone's picture: green with a red band on top and a blue one below.
const QSize kPortrait(1170, 2532);
const QSize kLandscape(2532, 1170);
const QColor kGreen(0x20, 0xB0, 0x50);
const QColor kRed(0xE0, 0x30, 0x30);
const QColor kBlue(0x30, 0x50, 0xE0);
// What the live overlay paints: a pin's disc (violet, on the screen and in
// a take alike) and the default ink.
const QColor kPin(0x6C, 0x63, 0xFF);
const QColor kInk(0xE7, 0x4C, 0x3C);
// Focus Mode's top bar: its close dot.
const QColor kCloseDot(0xFF, 0x5F, 0x57);
// The dialogs' accent (their primary button, a ticked box).
const QColor kAccent(0x7C, 0x6C, 0xF5);
const QColor kDialogBackground(0x1D, 0x1F, 0x27);
const QSize kScreen(1920, 1080);

// Colours here are judged with 24 of slack unless a check says otherwise.
bool near(const QColor &a, const QColor &b, int tolerance = 24)
{
    return test::near(a, b, tolerance);
}

// With no area given, the whole screen.
QRect boundsOf(const QImage &shot, const QColor &colour, const QRect &within = QRect(), int tolerance = 24)
{
    return test::boundsOf(shot, colour, within.isNull() ? shot.rect() : within, tolerance);
}

int countNear(const QImage &shot, const QColor &colour, const QRect &within, int tolerance = 24)
{
    return test::countNear(shot, colour, within, tolerance);
}

// A button filled with the colour inside the area: the widest run of
// columns that each hold at least `minHeight` pixels of it (a focus ring of
// that colour around another button has only its two thin sides so tall).
QRect filledBox(const QImage &shot, const QColor &colour, const QRect &within, int minHeight = 12)
{
    const QRect area = within.intersected(shot.rect());
    QRect best, run;
    for (int x = area.left(); x <= area.right() + 1; ++x) {
        int top = -1, bottom = -1, n = 0;
        if (x <= area.right())
            for (int y = area.top(); y <= area.bottom(); ++y)
                if (near(shot.pixelColor(x, y), colour, 16)) {
                    ++n;
                    if (top < 0)
                        top = y;
                    bottom = y;
                }
        if (n >= minHeight) {
            run |= QRect(x, top, 1, bottom - top + 1);
        } else {
            if (run.width() > best.width())
                best = run;
            run = QRect();
        }
    }
    return best;
}

// The phone's picture on the screen: its three bands together.
QRect pictureOnScreen(const QImage &shot)
{
    QRect box;
    for (int y = 0; y < shot.height(); y += 2)
        for (int x = 0; x < shot.width(); x += 2) {
            const QColor c = shot.pixelColor(x, y);
            if (near(c, kGreen, 16) || near(c, kRed, 16) || near(c, kBlue, 16))
                box |= QRect(x, y, 2, 2);
        }
    return box;
}

QString settingsFile()
{
    QDirIterator it(test::TestEnv::root(), {QStringLiteral("*.conf")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains("[ui]"))
            return path;
    }
    return {};
}

bool settingOn(const QString &key)
{
    const QString path = settingsFile();
    if (path.isEmpty())
        return false;
    QSettings s(path, QSettings::IniFormat);
    return s.value(key).toBool();
}

// Where the toolbar's annotate button stands from where its record button
// stood, as the toolbar lays itself out idle and connected in Focus Mode in
// the room a picture pictureWidth wide gives it (the same widget with the
// same style sheets and fonts the program uses): before the annotate tool is
// on, and after, when its swatches have widened the bar and the window has
// centred it on the picture again. Null points when annotate is not in the
// row.
struct AnnotateSpot {
    QPoint before;
    QPoint after;
};

AnnotateSpot annotateFromRecord(int pictureWidth)
{
    FloatingToolbar bar;
    bar.setConnected(true);
    bar.setFocusModeAvailable(true);
    bar.setFocusModeActive(true);
    bar.setRecordingState(0);
    bar.setRoom(std::max(pictureWidth - 16, FloatingToolbar::kMinimumRoom));
    bar.show();
    QCoreApplication::processEvents();
    auto *record = bar.findChild<QPushButton *>(QStringLiteral("recordButton"));
    auto *annotate = bar.findChild<QPushButton *>(QStringLiteral("annotateButton"));
    if (!record || !annotate || annotate->isHidden())
        return {};
    const auto centre = [&bar](QWidget *w) { return w->mapTo(&bar, w->rect().center()); };
    const QPoint recordAt = centre(record);
    const int widthBefore = bar.width();
    AnnotateSpot spot;
    spot.before = centre(annotate) - recordAt;
    annotate->click();
    QCoreApplication::processEvents();
    if (annotate->isHidden())
        return {};
    // The window centres the bar on the picture: x = (picture − width) / 2.
    const int moved = (pictureWidth - bar.width()) / 2 - (pictureWidth - widthBefore) / 2;
    spot.after = centre(annotate) + QPoint(moved, 0) - recordAt;
    return spot;
}

struct Geometry {
    QRect rect;
    QRect shape; // the bounding shape's extents, relative to the window
    bool above = false;
};

QString describe(const Geometry &g)
{
    return QStringLiteral("window %1,%2 %3x%4 shape %5,%6 %7x%8 above %9")
        .arg(g.rect.x()).arg(g.rect.y()).arg(g.rect.width()).arg(g.rect.height())
        .arg(g.shape.x()).arg(g.shape.y()).arg(g.shape.width()).arg(g.shape.height())
        .arg(g.above);
}

} // namespace

class ProgramFocusEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void offerThenFocusModeThenTips();
    void pinsInkAndTheToolbarsTool();
    void mirrorTakeHoldsThePinsInTheirColours();
    void rotatedStreamRefitsTheFrame();
    void redDotAsksBeforeItDisconnects();

private:
    bool startProgram();
    QByteArray log() const;
    bool waitForLog(const QString &text, int timeoutMs = 15000, int times = 1) const;
    QImage screenshot(const QString &name) { return m_screen.screenshot(name); }
    int x(const QStringList &args, QByteArray *output = nullptr) { return m_screen.xdotool(args, output); }
    QString findWindow(const QString &title) { return m_screen.findWindow(test::exactName(title)); }
    QString waitForWindow(const QString &title, int timeoutMs, const QElapsedTimer *clock = nullptr,
                          qint64 *seenAt = nullptr)
    {
        return m_screen.waitForWindow(test::exactName(title), timeoutMs, 50, clock, seenAt);
    }
    Geometry geometry(const QString &window);
    bool waitForGeometry(const std::function<bool(const Geometry &)> &ok, int timeoutMs = 15000);
    bool click(const QPoint &at) { return m_screen.click(at); }
    bool drag(const QList<QPoint> &path, bool shift);
    bool maskedToPicture(const Geometry &g) const;
    bool refittedTo(const Geometry &g, const QSize &video) const;
    QRect revealToolbarRecord();
    QRect waitForDialogPrimary(const QString &name);
    QList<QImage> screenBurst(const QRect &area, int ms, const std::function<void()> &during);
    bool streamTurningPhone();

    test::ProgramRig m_rig;
    test::DesktopSession m_desktop;
    QTemporaryDir m_dir;
    test::ScreenReader m_screen {m_desktop, kScreen, m_dir.path(), QStringLiteral("focus_e2e_")};
    QString m_portraitClip;
    QString m_landscapeClip;
    test::PhoneSender m_phone;
    QString m_window;
    QRect m_normalGeometry;
    QRect m_picture; // the picture on the screen in Focus Mode
    bool m_inFocus = false;
};

void ProgramFocusEndToEndTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    for (const char *tool : {"Xvfb", "openbox", "xcompmgr", "xdotool", "xwininfo", "xprop", "xsetroot", "ffmpeg"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());

    QString error;
    QVERIFY2(m_rig.prepare(&error), qPrintable(error));

    QVERIFY2(m_desktop.start(kScreen), qPrintable(m_desktop.error()));
    QCOMPARE(m_desktop.x(QStringLiteral("xsetroot"), {QStringLiteral("-solid"), QStringLiteral("#2f6f4f")}), 0);
    QVERIFY2(m_desktop.startCompositor(), qPrintable(m_desktop.error()));

    // Four minutes of the portrait picture and half a minute of it turned
    // (ten frames a second: the program shows each as it comes).
    const auto makeClip = [this](const QSize &size, int seconds, const QString &name) {
        const int band = qMin(size.width(), size.height()) / 3;
        const QString picture =
            QStringLiteral("color=c=0x20B050:s=%1x%2:r=10,drawbox=x=0:y=0:w=%1:h=%3:color=0xE03030:t=fill,"
                           "drawbox=x=0:y=%4:w=%1:h=%3:color=0x3050E0:t=fill")
                .arg(size.width())
                .arg(size.height())
                .arg(band)
                .arg(size.height() - band);
        const QString path = m_dir.filePath(name);
        QByteArray output;
        return test::encodePhoneClip(picture, seconds * 10, path, &output) ? path : QString();
    };
    m_portraitClip = makeClip(kPortrait, 240, QStringLiteral("portrait.h264"));
    m_landscapeClip = makeClip(kLandscape, 30, QStringLiteral("landscape.h264"));
    QVERIFY(!m_portraitClip.isEmpty() && !m_landscapeClip.isEmpty());
}

void ProgramFocusEndToEndTest::cleanupTestCase()
{
    m_rig.keepLog(QStringLiteral("focus_e2e_airplay.log"));
    m_phone.stop();
    m_rig.kill();
    m_desktop.stop();
}

QByteArray ProgramFocusEndToEndTest::log() const
{
    return m_rig.log();
}

bool ProgramFocusEndToEndTest::waitForLog(const QString &text, int timeoutMs, int times) const
{
    return m_rig.waitForLog(text, timeoutMs, times);
}

bool ProgramFocusEndToEndTest::startProgram()
{
    return m_rig.start(m_desktop.display(), m_dir.filePath(QStringLiteral("sessions")), false,
                       m_dir.filePath(QStringLiteral("program.stderr")));
}

Geometry ProgramFocusEndToEndTest::geometry(const QString &window)
{
    Geometry g;
    QByteArray out;
    m_desktop.x(QStringLiteral("xwininfo"), {QStringLiteral("-shape"), QStringLiteral("-id"), window}, &out);
    const QString info = QString::fromLocal8Bit(out);
    g.rect = test::absoluteArea(info);
    const QRegularExpression extents(
        QStringLiteral("Window shape extents:\\s+(\\d+)\\s*x\\s*(\\d+)\\s*\\+(-?\\d+)\\+(-?\\d+)"));
    const QRegularExpressionMatch m = extents.match(info);
    if (m.hasMatch())
        g.shape = QRect(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(), m.captured(2).toInt());
    out.clear();
    m_desktop.x(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("_NET_WM_STATE")}, &out);
    g.above = out.contains("_NET_WM_STATE_ABOVE");
    return g;
}

bool ProgramFocusEndToEndTest::waitForGeometry(const std::function<bool(const Geometry &)> &ok, int timeoutMs)
{
    QDeadlineTimer by(timeoutMs);
    Geometry last;
    do {
        last = geometry(m_window);
        // A change of the window's flags gives it a new X window.
        if (last.rect.isEmpty()) {
            const QString again = findWindow(QStringLiteral("Velmarinth"));
            if (!again.isEmpty())
                m_window = again;
            last = geometry(m_window);
        }
        if (ok(last))
            return true;
        QTest::qWait(100);
    } while (!by.hasExpired());
    qWarning().noquote() << "the window stayed at" << describe(last);
    return false;
}

// Focus Mode: the frameless window on top, its shape cut down to the
// picture (and the toolbar over it, when shown) inside the window.
bool ProgramFocusEndToEndTest::maskedToPicture(const Geometry &g) const
{
    return g.above && !g.rect.isEmpty() && !g.shape.isEmpty() && QRect(QPoint(0, 0), g.rect.size()).contains(g.shape)
        && g.shape.size() != g.rect.size();
}

// Focus Mode's frame refitted to a picture of `video`'s shape: the picture
// as large as the screen allows (never enlarged) with 80 pixels of room
// below and above it, centred on the screen.
bool ProgramFocusEndToEndTest::refittedTo(const Geometry &g, const QSize &video) const
{
    if (!maskedToPicture(g))
        return false;
    const double scale = std::min({double(kScreen.width()) / video.width(),
                                   double(kScreen.height() - 80) / video.height(), 1.0});
    const QSize size(int(video.width() * scale), int(video.height() * scale) + 80);
    const QRect expected(QPoint((kScreen.width() - size.width()) / 2, (kScreen.height() - size.height()) / 2), size);
    return qAbs(g.rect.x() - expected.x()) <= 2 && qAbs(g.rect.y() - expected.y()) <= 2
        && qAbs(g.rect.width() - expected.width()) <= 2 && qAbs(g.rect.height() - expected.height()) <= 2;
}

// A drag along the path, paced so that the moves arrive one by one.
bool ProgramFocusEndToEndTest::drag(const QList<QPoint> &path, bool shift)
{
    if (path.size() < 2)
        return false;
    QStringList args{"mousemove", "--sync", QString::number(path.first().x()), QString::number(path.first().y())};
    if (shift)
        args << "keydown"
             << "shift";
    args << "mousedown"
         << "1";
    QPoint from = path.first();
    for (int i = 1; i < path.size(); ++i) {
        for (int k = 1; k <= 8; ++k) {
            const QPoint p = from + (path[i] - from) * k / 8;
            args << "mousemove" << QString::number(p.x()) << QString::number(p.y()) << "sleep"
                 << "0.03";
        }
        from = path[i];
    }
    args << "mouseup"
         << "1";
    if (shift)
        args << "keyup"
             << "shift";
    return x(args) == 0;
}

// The phone mirrors the portrait picture; each turn() of the phone moves
// the stream on: landscape, then portrait again.
bool ProgramFocusEndToEndTest::streamTurningPhone()
{
    return m_phone.call("stream", {{"clips", QJsonArray{m_portraitClip, m_landscapeClip, m_portraitClip}}, {"fps", 10}})
        .value("started")
        .toBool();
}

// Brings the floating toolbar out (the pointer over the picture) and finds
// its idle record button on the screen, a red disc: its box, or a null box.
QRect ProgramFocusEndToEndTest::revealToolbarRecord()
{
    const QColor recordRed(0xE5, 0x48, 0x4D);
    QDeadlineTimer by(15000);
    do {
        // The toolbar comes when the pointer moves along the window's bottom.
        const QRect window = geometry(m_window).rect;
        x({"mousemove", "--sync", QString::number(m_picture.center().x() - 30), QString::number(window.bottom() - 40)});
        x({"mousemove", "--sync", QString::number(m_picture.center().x()), QString::number(window.bottom() - 30)});
        QTest::qWait(400);
        const QImage shot = screenshot(QStringLiteral("toolbar"));
        const QRect disc = boundsOf(shot, recordRed, m_picture, 20);
        if (disc.width() >= 10 && disc.width() <= 44 && disc.height() >= 10 && disc.height() <= 44)
            return disc;
    } while (!by.hasExpired());
    return {};
}

// The screen's area ten times a second for `ms` milliseconds from when
// `during` starts: short-lived marks (a pin shows for a second) are caught
// whatever a grabber's own start-up costs on a busy machine. x11grab paces
// its frames from when it opened the display, so a slow start-up leaves it
// behind, and it then grabs the frames it owes back to back, all at once:
// `during` waits until the frames come at their own pace, and only the
// frames from then on count.
QList<QImage> ProgramFocusEndToEndTest::screenBurst(const QRect &area, int ms, const std::function<void()> &during)
{
    static int bursts = 0;
    const QString dir = m_dir.filePath(QStringLiteral("burst%1").arg(++bursts));
    QDir().mkpath(dir);
    const auto grabbed = [&dir] { return QDir(dir).entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name); };
    QProcess grabber;
    grabber.setProcessChannelMode(QProcess::MergedChannels);
    grabber.start(QStringLiteral("ffmpeg"),
                  {"-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "10", "-video_size",
                   QStringLiteral("%1x%2").arg(area.width()).arg(area.height()), "-i",
                   QStringLiteral("%1+%2,%3").arg(m_desktop.display()).arg(area.x()).arg(area.y()), "-t",
                   QString::number(ms / 1000.0 + 60), dir + QStringLiteral("/s%04d.png")});
    // Caught up: at most four new frames in 300 ms (a grabber still paying
    // off its start-up writes them as fast as it can encode them).
    QDeadlineTimer live(30000);
    qsizetype seen = 0;
    while (!live.hasExpired() && grabber.state() != QProcess::NotRunning) {
        QTest::qWait(300);
        const qsizetype now = grabbed().size();
        if (now >= 2 && now - seen <= 4)
            break;
        seen = now;
    }
    const qsizetype first = grabbed().size();
    QElapsedTimer clock;
    clock.start();
    during();
    if (clock.elapsed() < ms)
        QTest::qWait(int(ms - clock.elapsed()));
    grabber.terminate();
    if (!grabber.waitForFinished(10000)) {
        grabber.kill();
        grabber.waitForFinished(3000);
    }
    QList<QImage> frames;
    const QStringList names = grabbed();
    for (qsizetype i = first; i < names.size(); ++i) {
        const QImage frame(dir + QLatin1Char('/') + names.at(i));
        // The frame being written when the grabber stopped may be cut short.
        if (!frame.isNull())
            frames << frame.convertToFormat(QImage::Format_RGB32);
    }
    return frames;
}

// A dark card or prompt of the program's own (no title bar to find it by)
// on the screen: the box of its primary pill, filled with the accent.
QRect ProgramFocusEndToEndTest::waitForDialogPrimary(const QString &name)
{
    QDeadlineTimer by(15000);
    do {
        QTest::qWait(300);
        const QImage shot = screenshot(name);
        const QRect face = boundsOf(shot, kDialogBackground, QRect(0, 0, kScreen.width(), kScreen.height()), 3);
        if (face.width() > 250 && face.height() > 100) {
            const QRect primary = filledBox(shot, kAccent, face);
            if (primary.width() > 40)
                return primary;
        }
    } while (!by.hasExpired());
    return {};
}

// ---- the steps ------------------------------------------------------------------------

void ProgramFocusEndToEndTest::offerThenFocusModeThenTips()
{
    QVERIFY(startProgram());
    QVERIFY(waitForLog(QStringLiteral("Connection status: Waiting for AirPlay connection...")));
    m_window = findWindow(QStringLiteral("Velmarinth"));
    QVERIFY(!m_window.isEmpty());
    m_normalGeometry = geometry(m_window).rect;
    QVERIFY(!m_normalGeometry.isEmpty());

    // The phone connects and mirrors; the offer waits 900 ms from the
    // connection, which comes after this clock's zero.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(m_phone.start());
    QVERIFY(m_phone.call("connect", {{"port", 7100}, {"name", QStringLiteral("Focus iPhone")}}).value("connected").toBool());
    QCOMPARE(m_phone.call("info").value("status").toInt(), 200);
    QCOMPARE(m_phone.call("pair_transient").value("status").toInt(), 200);
    QVERIFY(m_phone.call("verify").value("encrypted").toBool());
    QCOMPARE(m_phone.call("setup_session").value("status").toInt(), 200);
    QCOMPARE(m_phone.call("setup_streams", {{"stream_connection_id", 3939}}).value("status").toInt(), 200);
    QCOMPARE(m_phone.call("record").value("status").toInt(), 200);
    QVERIFY(streamTurningPhone());
    qint64 offerAt = -1;
    const QString offer = waitForWindow(QStringLiteral("Full screen"), 20000, &clock, &offerAt);
    QVERIFY2(!offer.isEmpty(), "no Focus Mode offer");
    QVERIFY2(offerAt >= 900, qPrintable(QString::number(offerAt)));
    QVERIFY(waitForLog(QStringLiteral("[TIMING] First decoded VIDEO frame")));
    QTest::qWait(300);
    const QImage offered = screenshot(QStringLiteral("offer"));
    const Geometry offerBox = geometry(offer);
    // The dialog over the console: its dark face and its accent button.
    QVERIFY(countNear(offered, kDialogBackground, offerBox.rect, 6) > offerBox.rect.width() * offerBox.rect.height() / 3);
    QVERIFY(countNear(offered, kAccent, offerBox.rect, 16) > 300);
    QVERIFY(!geometry(m_window).above);

    // Enter chooses "Full screen": Focus Mode, the window a frame of the
    // picture.
    QVERIFY(x({"windowfocus", "--sync", offer}) == 0 && x({"key", "Return"}) == 0);
    clock.restart();
    QVERIFY2(waitForGeometry([&](const Geometry &g) { return maskedToPicture(g); }),
             qPrintable(describe(geometry(m_window))));
    const qint64 enteredBy = clock.elapsed();
    QVERIFY(findWindow(QStringLiteral("Full screen")).isEmpty());
    m_inFocus = true;

    // The tips 700 ms after Focus Mode came.
    qint64 tipsAt = -1;
    const QString tips = waitForWindow(QStringLiteral("Tips"), 15000, &clock, &tipsAt);
    QVERIFY2(!tips.isEmpty(), "no tips");
    QVERIFY2(tipsAt >= 700 || tipsAt > enteredBy, qPrintable(QStringLiteral("%1 %2").arg(tipsAt).arg(enteredBy)));
    QTest::qWait(300);
    QImage shot = screenshot(QStringLiteral("tips"));
    const QRect tipsBox = geometry(tips).rect;
    QVERIFY(countNear(shot, kDialogBackground, tipsBox, 6) > tipsBox.width() * tipsBox.height() / 3);

    // The check box sits at the bottom left, the "Got it" button at the
    // bottom right (the accent colour).
    const QRect bottom(tipsBox.left(), tipsBox.bottom() - 90, tipsBox.width(), 90);
    const QRect gotIt = filledBox(shot, kAccent, bottom);
    QVERIFY2(gotIt.width() > 40 && gotIt.center().x() > tipsBox.center().x(), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                                           .arg(gotIt.x()).arg(gotIt.y())
                                                                                           .arg(gotIt.width()).arg(gotIt.height())));
    const QRect boxArea(tipsBox.left() + 10, gotIt.top() - 6, 60, gotIt.height() + 12);
    const QRect unticked = boundsOf(shot, QColor(0x2A, 0x2D, 0x38), boxArea, 6);
    QVERIFY2(unticked.width() >= 10 && unticked.height() >= 10, "no check box left of \"Got it\"");
    QVERIFY(click(unticked.center()));
    QTest::qWait(300);
    shot = screenshot(QStringLiteral("tips_ticked"));
    QVERIFY2(countNear(shot, kAccent, unticked.adjusted(-2, -2, 2, 2), 16) > 40, "the box is not ticked");
    QVERIFY(!settingOn(QStringLiteral("ui/focusTipsDismissed")));
    QVERIFY(click(gotIt.center()));
    QDeadlineTimer storedBy(10000);
    while (!settingOn(QStringLiteral("ui/focusTipsDismissed")) && !storedBy.hasExpired())
        QTest::qWait(100);
    QVERIFY(settingOn(QStringLiteral("ui/focusTipsDismissed")));
    QVERIFY(findWindow(QStringLiteral("Tips")).isEmpty());
    QVERIFY(!settingOn(QStringLiteral("ui/focusPromptDismissed")));

    // Focus Mode on the screen: the picture, the desktop around it where
    // the window's shape is cut away.
    QTest::qWait(300);
    shot = screenshot(QStringLiteral("focus_mode"));
    const Geometry g = geometry(m_window);
    m_picture = pictureOnScreen(shot);
    QVERIFY2(g.rect.contains(m_picture.adjusted(2, 2, -2, -2)), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                              .arg(m_picture.x()).arg(m_picture.y())
                                                                              .arg(m_picture.width()).arg(m_picture.height())));
    QVERIFY(qAbs(double(m_picture.width()) / m_picture.height() - double(kPortrait.width()) / kPortrait.height()) < 0.03);
    QVERIFY(m_picture.height() > kScreen.height() * 0.7);
    // Inside the window, beside the picture, the shape lets the desktop
    // show, as it shows outside the window.
    const QColor desktop = shot.pixelColor(4, 4);
    for (const QPoint &beside : {QPoint(m_picture.left() - 30, m_picture.center().y()),
                                 QPoint(m_picture.right() + 30, m_picture.center().y())}) {
        QVERIFY(g.rect.contains(beside));
        QVERIFY2(near(shot.pixelColor(beside), desktop, 8),
                 qPrintable(shot.pixelColor(beside).name() + QLatin1Char(' ') + desktop.name()));
    }
}

void ProgramFocusEndToEndTest::pinsInkAndTheToolbarsTool()
{
    QVERIFY(m_inFocus);
    const QPoint c = m_picture.center();
    // A click drops a pin where it lands (after the double-click wait).
    // The pointer then moves on, as a presenter's does: the pointer glow is
    // drawn over everything and would tint a pin it rests on.
    const QPoint pinAt = c + QPoint(-60, -120);
    const QRect pinArea(pinAt - QPoint(24, 24), QSize(48, 48));
    const QList<QImage> burst = screenBurst(pinArea, 2500, [&] {
        QVERIFY(click(pinAt));
        QVERIFY(x({"mousemove", "--sync", QString::number(pinAt.x() + 110), QString::number(pinAt.y() + 40)}) == 0);
    });
    QVERIFY(burst.size() >= 10);
    int bestPin = 0;
    for (const QImage &f : burst) {
        const int n = countNear(f, kPin, f.rect(), 20);
        if (n > bestPin) {
            bestPin = n;
            if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
                f.scaled(f.size() * 4).save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/focus_e2e_pin.png"));
        }
    }
    if (bestPin == 0 && qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        for (int i = 0; i < burst.size(); i += 3)
            burst[i].scaled(burst[i].size() * 4).save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS")
                                                      + QStringLiteral("/focus_e2e_burst%1.png").arg(i));
    // Judged at the end, so that the steps after it still run and report.
    QStringList problems;
    if (bestPin <= 150)
        problems << QStringLiteral("no pin on the screen after a click (%1 pin pixels)").arg(bestPin);
    // Gone a second later.
    QCOMPARE(countNear(burst.last(), kPin, burst.last().rect(), 20), 0);
    QImage shot;

    // A Shift-drag draws ink: a square recognised as a rectangle.
    const QPoint s = c + QPoint(0, 150);
    QVERIFY(drag({s + QPoint(-70, -70), s + QPoint(70, -70), s + QPoint(70, 70), s + QPoint(-70, 70), s + QPoint(-70, -64)},
                 true));
    QTest::qWait(400);
    shot = screenshot(QStringLiteral("ink"));
    const QRect inkEdge(s.x() + 55, s.y() - 40, 30, 80);
    if (countNear(shot, kInk, inkEdge, 40) <= 20)
        problems << QStringLiteral("no ink on the screen after a Shift-drag (%1)").arg(countNear(shot, kInk, inkEdge, 40));

    // A plain drag draws nothing until the toolbar's annotate tool is on.
    const QList<QPoint> stroke{c + QPoint(-120, 300), c + QPoint(-40, 300), c + QPoint(40, 300)};
    const QRect strokeBand(c.x() - 110, c.y() + 290, 140, 20);
    QVERIFY(drag(stroke, false));
    QTest::qWait(400);
    QCOMPARE(countNear(screenshot(QStringLiteral("plain_drag")), kInk, strokeBand, 40), 0);
    const QRect record = revealToolbarRecord();
    QVERIFY2(!record.isNull(), "no toolbar with its record button over the picture");
    const AnnotateSpot spot = annotateFromRecord(m_picture.width());
    QVERIFY(!spot.before.isNull());
    QVERIFY(click(record.center() + spot.before));
    QTest::qWait(400);
    // The annotate tool shows its colour swatches beside it; they widen the
    // toolbar, which stays centred on the picture, so annotate moves.
    const QPoint annotate = record.center() + spot.after;
    shot = screenshot(QStringLiteral("annotate_on"));
    const QRect besideAnnotate(annotate.x() + 10, annotate.y() - 20, 200, 40);
    QVERIFY2(countNear(shot, QColor(0x34, 0x98, 0xDB), besideAnnotate, 16) > 40, "no swatches beside the annotate tool");
    QVERIFY(drag(stroke, false));
    QTest::qWait(400);
    shot = screenshot(QStringLiteral("annotate_drag"));
    if (countNear(shot, kInk, strokeBand, 40) <= 30)
        problems << QStringLiteral("no ink on the screen after a drag with the annotate tool (%1)")
                        .arg(countNear(shot, kInk, strokeBand, 40));
    // Off again: clicks drop pins once more.
    QVERIFY(click(annotate));
    QTest::qWait(300);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
}

void ProgramFocusEndToEndTest::mirrorTakeHoldsThePinsInTheirColours()
{
    QVERIFY(m_inFocus);
    const QString sessions = m_dir.filePath(QStringLiteral("sessions"));
    // The toolbar's record button over the picture starts the take.
    const QRect record = revealToolbarRecord();
    QVERIFY2(!record.isNull(), "no record button on the screen");
    QVERIFY(click(record.center()));
    QVERIFY(waitForLog(QStringLiteral("Recording started"), 20000));
    QTest::qWait(1000);
    // A pin and an ink stroke a third of the way across the picture.
    const QPointF pinShare(0.3, 0.6);
    const QPoint pinAt(m_picture.left() + int(pinShare.x() * m_picture.width()),
                       m_picture.top() + int(pinShare.y() * m_picture.height()));
    QVERIFY(click(pinAt));
    QTest::qWait(300);
    const QPoint s(m_picture.left() + int(0.7 * m_picture.width()), m_picture.top() + int(0.3 * m_picture.height()));
    QVERIFY(drag({s + QPoint(-50, -50), s + QPoint(50, -50), s + QPoint(50, 50), s + QPoint(-50, 50), s + QPoint(-50, -44)},
                 true));
    QTest::qWait(1500);
    QVERIFY(x({"windowfocus", "--sync", m_window}) == 0 && x({"key", "shift+r"}) == 0);
    QVERIFY(waitForLog(QStringLiteral("Recording stopped"), 20000));
    // Stopped in Focus Mode: the card asks between another take and the
    // review; "Keep mirroring" (left of the primary pill) stays.
    const QRect review = waitForDialogPrimary(QStringLiteral("take_saved"));
    QVERIFY2(!review.isNull(), "no card after the take");
    QVERIFY(click(QPoint(review.left() - 40, review.center().y())));
    // The take's folder (the live recap keeps its own folders beside it).
    QStringList folders = QDir(sessions).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    folders.removeIf([](const QString &name) { return name.startsWith(QLatin1String("recap_")); });
    QCOMPARE(folders.size(), 1);
    const QString folder = sessions + QLatin1Char('/') + folders.first();
    QDeadlineTimer savedBy(90000);
    while (!QFile::exists(folder + QStringLiteral("/session.json")) && !savedBy.hasExpired())
        QTest::qWait(200);
    QVERIFY(QFile::exists(folder + QStringLiteral("/session.json")));

    // Every frame of the take, ten a second: the best showing of the pin
    // where it was put on the picture, on the 1920 x 1080 canvas (the
    // picture 498 x 1080 at x 711).
    const QString frames = m_dir.filePath(QStringLiteral("take_frames"));
    QDir().mkpath(frames);
    QByteArray output;
    QCOMPARE(test::runProcess(QStringLiteral("ffmpeg"),
                              {"-loglevel", "error", "-y", "-i", QStringLiteral("file:") + folder + "/recording.mp4",
                               "-vf", "fps=10", frames + QStringLiteral("/f%04d.png")},
                              &output, 120000),
             0);
    const QRect content(711, 0, 498, 1080);
    const QPoint pinOnCanvas(content.left() + int(pinShare.x() * content.width()),
                             content.top() + int(pinShare.y() * content.height()));
    const QPoint inkOnCanvas(content.left() + int(0.7 * content.width()), content.top() + int(0.3 * content.height()));
    int bestPin = 0, bestSwapped = 0, bestInk = 0;
    const QColor swappedPin(kPin.blue(), kPin.green(), kPin.red());
    for (const QString &name : QDir(frames).entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name)) {
        const QImage f = QImage(frames + QLatin1Char('/') + name).convertToFormat(QImage::Format_RGB32);
        const QRect around(pinOnCanvas - QPoint(26, 26), QSize(52, 52));
        const int pin = countNear(f, kPin, around, 30);
        if (pin > bestPin) {
            bestPin = pin;
            f.save(m_dir.filePath(QStringLiteral("take_pin.png")));
            if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
                f.save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/focus_e2e_take_pin.png"));
        }
        bestSwapped = qMax(bestSwapped, countNear(f, swappedPin, around, 30));
        bestInk = qMax(bestInk, countNear(f, kInk, QRect(inkOnCanvas - QPoint(70, 70), QSize(140, 140)), 40));
    }
    qInfo("pin pixels %d (swapped colour %d), ink pixels %d", bestPin, bestSwapped, bestInk);
    QVERIFY2(bestPin > 300, qPrintable(QStringLiteral("pin %1, swapped %2").arg(bestPin).arg(bestSwapped)));
    QCOMPARE(bestSwapped, 0);
    QVERIFY2(bestInk > 40, qPrintable(QString::number(bestInk)));
    // Still mirroring, still in Focus Mode once the take has ended.
    QVERIFY(waitForGeometry([&](const Geometry &g) { return maskedToPicture(g); }));
}

void ProgramFocusEndToEndTest::rotatedStreamRefitsTheFrame()
{
    QVERIFY(m_inFocus);
    QVERIFY(m_phone.call("turn").value("turned").toBool());
    QVERIFY(waitForGeometry([&](const Geometry &g) { return refittedTo(g, kLandscape); }));
    // The turned picture fills the turned frame.
    const double landscape = double(kLandscape.width()) / kLandscape.height();
    QRect picture;
    QDeadlineTimer by(15000);
    do {
        QTest::qWait(300);
        picture = pictureOnScreen(screenshot(QStringLiteral("rotated")));
    } while (qAbs(double(picture.width()) / qMax(1, picture.height()) - landscape) >= 0.05 && !by.hasExpired());
    QVERIFY2(qAbs(double(picture.width()) / qMax(1, picture.height()) - landscape) < 0.05,
             qPrintable(QStringLiteral("%1x%2").arg(picture.width()).arg(picture.height())));
    QVERIFY(geometry(m_window).rect.contains(picture));
    QVERIFY(m_phone.call("turn").value("turned").toBool());
    QVERIFY(waitForGeometry([&](const Geometry &g) { return refittedTo(g, kPortrait); }));
    QTest::qWait(500);
    m_picture = pictureOnScreen(screenshot(QStringLiteral("turned_back")));
}

void ProgramFocusEndToEndTest::redDotAsksBeforeItDisconnects()
{
    QVERIFY(m_inFocus);
    // The red dot of the top bar, which shows at the picture's top edge.
    const auto pressRedDot = [this]() -> bool {
        QDeadlineTimer by(15000);
        do {
            x({"mousemove", "--sync", QString::number(m_picture.center().x()), QString::number(m_picture.top() + 2)});
            QTest::qWait(500);
            const QImage shot = screenshot(QStringLiteral("top_bar"));
            const QRect dot = boundsOf(shot, kCloseDot, QRect(m_picture.topLeft(), QSize(80, 40)), 20);
            if (dot.width() >= 8 && dot.height() >= 8)
                return click(dot.center());
        } while (!by.hasExpired());
        return false;
    };
    // The prompt above the on-top frame: its dark face over the picture,
    // and its two pills; returns the primary ("Disconnect") pill's box.

    QVERIFY(pressRedDot());
    QRect disconnect = waitForDialogPrimary(QStringLiteral("disconnect_prompt"));
    QVERIFY2(!disconnect.isNull(), "no disconnect prompt");
    QVERIFY(QString::fromUtf8(log()).contains(QStringLiteral("Focus close → disconnect confirm prompt")));
    // "No — keep mirroring" left of it: back to the console, still
    // connected and mirroring.
    QVERIFY(click(QPoint(disconnect.left() - 8 - 24, disconnect.center().y())));
    QVERIFY(waitForLog(QStringLiteral("Focus close prompt: KEEP mirroring")));
    QVERIFY(waitForGeometry([&](const Geometry &g) { return !g.above && g.rect == m_normalGeometry; }));
    m_inFocus = false;
    QTest::qWait(800);
    const QImage console = screenshot(QStringLiteral("kept_mirroring"));
    QVERIFY(pictureOnScreen(console).height() > 300);
    QVERIFY(!QString::fromUtf8(log()).contains(QStringLiteral("Full teardown")));
    QCOMPARE(m_phone.call("info").value("status").toInt(), 200);

    // Focus Mode again from the console (its shortcut): the tips stay away.
    // The shortcut toggles the Focus Mode setting, which the last entry
    // left on: the first press turns it off, the second enters again.
    QVERIFY(x({"windowfocus", "--sync", m_window}) == 0 && x({"key", "ctrl+shift+f"}) == 0);
    if (!waitForGeometry([&](const Geometry &g) { return maskedToPicture(g); }, 2000))
        QVERIFY(x({"windowfocus", "--sync", m_window}) == 0 && x({"key", "ctrl+shift+f"}) == 0);
    QVERIFY(waitForGeometry([&](const Geometry &g) { return maskedToPicture(g); }));
    m_inFocus = true;
    QTest::qWait(1500);
    QVERIFY(findWindow(QStringLiteral("Tips")).isEmpty());
    m_picture = pictureOnScreen(screenshot(QStringLiteral("focus_again")));

    // "Disconnect": the session ends, the phone sees it, the window comes
    // back as it was.
    QVERIFY(pressRedDot());
    disconnect = waitForDialogPrimary(QStringLiteral("disconnect_prompt_again"));
    QVERIFY(!disconnect.isNull());
    QVERIFY(click(disconnect.center()));
    QVERIFY(waitForLog(QStringLiteral("Focus close prompt: DISCONNECT")));
    QVERIFY(waitForLog(QStringLiteral("Full teardown -- resetting for reconnection")));
    // The take kept earlier lands in review: the window, back in its normal
    // frame, shows it on the stage (its own X window and title now).
    QVERIFY(waitForLog(QStringLiteral("Session end: landing directly in review")));
    const QString editor = waitForWindow(QStringLiteral("Velmarinth \u2014 Editor"), 15000);
    QVERIFY(!editor.isEmpty());
    m_window = editor;
    QVERIFY(waitForGeometry([&](const Geometry &g) { return !g.above && g.rect == m_normalGeometry; }));
    m_inFocus = false;
    const QJsonObject streamed = m_phone.call("wait_stream", {{"timeout", 20}}, 30000);
    QVERIFY2(streamed.value("finished").toBool() && !streamed.value("video_error").toString().isEmpty(),
             qPrintable(QJsonDocument(streamed).toJson(QJsonDocument::Compact)));
    QVERIFY(m_phone.call("info").contains(QStringLiteral("error")));
    // No live picture any more: the take's recording, letterboxed in the
    // stage's preview, is the only phone picture on the screen.
    QTest::qWait(500);
    const QRect reviewed = pictureOnScreen(screenshot(QStringLiteral("disconnected")));
    QVERIFY2(reviewed.height() < m_picture.height(), qPrintable(QStringLiteral("%1 vs %2").arg(reviewed.height()).arg(m_picture.height())));
}

VELMARINTH_NETNS_TEST_MAIN(ProgramFocusEndToEndTest)
#include "tst_program_focus_e2e.moc"
