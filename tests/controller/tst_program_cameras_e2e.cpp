// The cameras and microphones of the sidebar's settings page in the real
// program, as a user meets them: a private Xvfb desktop with openbox, two
// GStreamer test cameras ("Desk Cam" and "Side Cam"), the program's own
// PulseAudio daemon with two microphones beside its speakers, its own network,
// signed in through the fake web service. Only independent readers judge it:
// xdotool for the pointer and keys, ffmpeg's x11grab for where things are on
// the screen, and the program's log for what the lists hold and which camera
// the bubble runs on.
//
// In order: the console's Camera switch turns the camera bubble on; Ctrl+B
// opens the sidebar and its gear the settings page, whose lists name both
// cameras and both microphones (and not the speakers' monitor); the other
// camera chosen in the camera list by keys restarts the bubble on it.

#include "tests/controller/ProgramRig.h"
#include "tests/controller/ScreenReader.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>

using namespace velmarinth;

namespace {

const QSize kScreen(1920, 1080);
const char *const kCameras = "Desk Cam|bars|video/x-raw,format=YUY2,width=640,height=480,framerate=30/1\n"
                             "Side Cam|halves|video/x-raw,format=YUY2,width=640,height=480,framerate=30/1\n";
const QString kDeskCam = QStringLiteral("Desk Cam");
const QString kSideCam = QStringLiteral("Side Cam");
// The sidebar's header dot while no phone is connected.
const QColor kIdleDot(0x71, 0x71, 0x7A);
// The focus ring of the settings page's lists (and the "on" switch track).
const QColor kFocusRing(0x7C, 0x6C, 0xF5);
constexpr int kSidebarWidth = 380;

using test::Blob;
using test::describe;
using test::near;

QList<Blob> blobs(const QImage &shot, const QColor &colour, int tolerance, const QRect &within, int minPixels)
{
    return test::blobsWithPixels(shot, colour, tolerance, within, minPixels);
}

QString describe(const QList<Blob> &found)
{
    QStringList parts;
    for (const Blob &blob : found)
        parts << describe(blob.box) + QStringLiteral(" (%1)").arg(blob.pixels);
    return parts.join(QStringLiteral(", "));
}

// Whether the screen shows the "halves" test picture somewhere: a pure red
// and a pure blue area side by side, of like size (the bubble may mirror it).
// The colour bars have neither colour at full strength.
bool showsHalves(const QImage &shot)
{
    int red = 0, blue = 0;
    QRect redBox, blueBox;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (near(c, QColor(255, 0, 0), 40)) {
                ++red;
                redBox |= QRect(x, y, 1, 1);
            } else if (near(c, QColor(0, 0, 255), 40)) {
                ++blue;
                blueBox |= QRect(x, y, 1, 1);
            }
        }
    const bool sideBySide =
        qAbs(redBox.left() - blueBox.right() - 1) <= 4 || qAbs(blueBox.left() - redBox.right() - 1) <= 4;
    return red >= 2000 && blue >= 2000 && sideBySide && qAbs(redBox.top() - blueBox.top()) <= 4
        && qAbs(redBox.height() - blueBox.height()) <= 8 && qAbs(red - blue) <= std::max(red, blue) / 4;
}

// The quoted names of a list line of the log ("Camera list (sidebar): "A",
// "B""), unescaped; empty when the line is missing.
QStringList listedNames(const QString &log, const QString &prefix)
{
    const int at = log.lastIndexOf(prefix);
    if (at < 0)
        return {};
    const QString line = log.mid(at + prefix.size()).section(QLatin1Char('\n'), 0, 0);
    QStringList names;
    static const QRegularExpression quoted(QStringLiteral("\"((?:[^\"\\\\]|\\\\.)*)\""));
    for (auto it = quoted.globalMatch(line); it.hasNext();)
        names << it.next().captured(1).replace(QStringLiteral("\\\""), QStringLiteral("\""));
    return names;
}

// The camera of each "Camera bubble started" line of the log, in order.
QStringList bubbleStarts(const QString &log)
{
    QStringList cameras;
    static const QRegularExpression started(QStringLiteral("Camera bubble started: \"([^\"]*)\""));
    for (auto it = started.globalMatch(log); it.hasNext();)
        cameras << it.next().captured(1);
    return cameras;
}

} // namespace

class ProgramCamerasEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cameraSwitchStartsTheBubble();
    void settingsPageListsTheDevices();
    void anotherCameraRestartsTheBubble();

private:
    QImage screenshot(const QString &name);
    int x(const QStringList &args, QByteArray *output = nullptr);
    bool click(const QPoint &at);
    bool keys(const QStringList &names);
    QRect clientArea();
    QRect sidebarArea();
    QString log() const { return QString::fromUtf8(m_rig.log()); }

    test::ProgramRig m_rig;
    test::DesktopSession m_desktop;
    QTemporaryDir m_dir;
    test::ScreenReader m_screen {m_desktop, kScreen, m_dir.path(), QStringLiteral("cameras_e2e_")};
    QString m_window;
    QString m_firstCamera; // the bubble's camera when it was switched on
    bool m_listed = false;
};

void ProgramCamerasEndToEndTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    for (const char *tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "ffmpeg"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());
    QVERIFY2(!qgetenv("VELMARINTH_TEST_GST_PLUGINS").isEmpty(), "the test cameras' plugin folder is not set");
    // The program finds the test cameras through Qt Multimedia's GStreamer
    // backend; GStreamer scans its plugins into a private registry in the
    // program's own process.
    qputenv("QT_MEDIA_BACKEND", "gstreamer");
    qputenv("GST_PLUGIN_PATH", qgetenv("VELMARINTH_TEST_GST_PLUGINS"));
    qputenv("GST_REGISTRY", m_dir.filePath(QStringLiteral("registry.bin")).toUtf8());
    qputenv("GST_REGISTRY_FORK", "no");
    qputenv("VELMARINTH_TEST_CAMERAS", QByteArray(kCameras));
    QString error;
    QVERIFY2(m_rig.prepare(&error), qPrintable(error));
    // Two microphones of their own names beside the rig's speakers and
    // input; the second is the system's choice.
    for (const QString &name : {QStringLiteral("Headset"), QStringLiteral("Lapel")}) {
        QByteArray out;
        const QStringList args {QStringLiteral("load-module"), QStringLiteral("module-null-source"),
                                QStringLiteral("source_name=") + name.toLower(),
                                QStringLiteral("description=") + name};
        const auto errors = [this] {
            return m_rig.pulse().log().split(QLatin1Char('\n')).filter(QStringLiteral("E: ")).join(QLatin1Char('\n'));
        };
        QVERIFY2(m_rig.pulse().pactl(args, &out) == 0, qPrintable(QString::fromUtf8(out) + errors().right(800)));
    }
    QCOMPARE(m_rig.pulse().pactl({QStringLiteral("set-default-source"), QStringLiteral("lapel")}), 0);
    QVERIFY2(m_desktop.start(kScreen), qPrintable(m_desktop.error()));
}

void ProgramCamerasEndToEndTest::cleanupTestCase()
{
    m_rig.keepLog(QStringLiteral("cameras_e2e_airplay.log"));
    m_rig.kill();
    m_desktop.stop();
}

QImage ProgramCamerasEndToEndTest::screenshot(const QString &name)
{
    return m_screen.screenshot(name);
}

int ProgramCamerasEndToEndTest::x(const QStringList &args, QByteArray *output)
{
    return m_screen.xdotool(args, output);
}

bool ProgramCamerasEndToEndTest::click(const QPoint &at)
{
    return m_screen.click(at);
}

bool ProgramCamerasEndToEndTest::keys(const QStringList &names)
{
    // (Activation may be refused while another window goes away; the keys
    // then still reach the focused window.)
    x({"windowactivate", "--sync", m_window});
    return x(QStringList {QStringLiteral("key"), QStringLiteral("--clearmodifiers")} + names) == 0;
}

QRect ProgramCamerasEndToEndTest::clientArea()
{
    return m_screen.windowArea(m_window);
}

QRect ProgramCamerasEndToEndTest::sidebarArea()
{
    const QRect client = clientArea();
    return QRect(client.right() - kSidebarWidth + 1, client.top(), kSidebarWidth, client.height());
}

void ProgramCamerasEndToEndTest::cameraSwitchStartsTheBubble()
{
    QVERIFY(m_rig.start(m_desktop.display(), m_dir.filePath(QStringLiteral("sessions")), false,
                        m_dir.filePath(QStringLiteral("program.stderr"))));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Connection status: Waiting for AirPlay connection...")));
    QDeadlineTimer by(45000);
    while (m_window.isEmpty() && !by.hasExpired()) {
        m_window = m_screen.findWindow(QStringLiteral("^Velmarinth$"));
        QTest::qWait(200);
    }
    QVERIFY(!m_window.isEmpty());
    QCOMPARE(x({"windowsize", "--sync", m_window, "1600", "1000"}), 0);
    QCOMPARE(x({"windowmove", "--sync", m_window, "0", "0"}), 0);

    // The console's capture cards (Ctrl+1, the whole screen): four switches
    // whose knobs are the screen's white discs; Camera's is the top left one.
    QVERIFY(keys({QStringLiteral("ctrl+1")}));
    // The console lays itself out again once the window has its new size (a
    // loaded machine draws the old layout for a while): the knobs are taken
    // where two screenshots in a row find them, or a click lands where a
    // knob no longer is.
    QImage shot;
    QList<Blob> knobs;
    QList<QRect> seenBefore;
    bool settled = false;
    QDeadlineTimer knobsBy(45000);
    do {
        QTest::qWait(300);
        shot = screenshot(QStringLiteral("console"));
        knobs.clear();
        QList<QRect> seen;
        for (const Blob &blob : blobs(shot, Qt::white, 1, QRect(0, 0, 1600, 1000), 150))
            if (qAbs(blob.box.width() - 20) <= 3 && qAbs(blob.box.height() - 20) <= 3) {
                knobs << blob;
                seen << blob.box;
            }
        settled = knobs.size() >= 4 && seen == seenBefore;
        seenBefore = seen;
    } while (!settled && !knobsBy.hasExpired());
    QVERIFY2(settled, qPrintable(describe(knobs)));
    const Blob camera = *std::min_element(knobs.begin(), knobs.end(), [](const Blob &a, const Blob &b) {
        if (qAbs(a.box.y() - b.box.y()) > 10)
            return a.box.y() < b.box.y();
        return a.box.x() < b.box.x();
    });
    // A click the console has not yet taken (a loaded desktop maps it late)
    // is given again, but only while the program has logged no switch and
    // the knob still sits where it was: a switch that did turn keeps its
    // first click.
    const QString switched = QStringLiteral("Presenter mode: ");
    QDeadlineTimer switchBy(45000);
    for (;;) {
        QVERIFY(click(camera.box.center()));
        if (m_rig.waitForLog(switched, 10000) || switchBy.hasExpired())
            break;
        shot = screenshot(QStringLiteral("console_again"));
        bool knobStill = false;
        for (const Blob &blob : blobs(shot, Qt::white, 1, QRect(0, 0, 1600, 1000), 150))
            knobStill = knobStill || (blob.box.center() - camera.box.center()).manhattanLength() <= 3;
        if (!knobStill || m_rig.log().contains(switched.toUtf8()))
            break;
    }
    QVERIFY(m_rig.waitForLog(QStringLiteral("Presenter mode: ON"), 45000));
    // The bubble runs on the system's default camera (nothing chosen yet).
    QVERIFY2(m_rig.waitForLog(QStringLiteral("Camera bubble started: \""), 45000), qPrintable(log().right(3000)));
    m_firstCamera = bubbleStarts(log()).value(0);
    QVERIFY2(m_firstCamera == kDeskCam || m_firstCamera == kSideCam, qPrintable(m_firstCamera));
    // Its picture is that camera's (see showsHalves).
    QVERIFY(m_rig.waitForLog(QStringLiteral("First camera frame received!"), 45000));
    const bool wantHalves = m_firstCamera == kSideCam;
    QDeadlineTimer pictureBy(45000);
    do {
        QTest::qWait(400);
        shot = screenshot(QStringLiteral("bubble_on"));
    } while (showsHalves(shot) != wantHalves && !pictureBy.hasExpired());
    QCOMPARE(showsHalves(shot), wantHalves);
}

void ProgramCamerasEndToEndTest::settingsPageListsTheDevices()
{
    QVERIFY(!m_firstCamera.isEmpty());
    // Ctrl+B opens the sidebar: its idle header dot at the top left, 16 px
    // in from its left edge (the header text, of the same grey, further right).
    QVERIFY(keys({QStringLiteral("ctrl+b")}));
    QImage shot;
    QRect dot;
    const auto idleDot = [&] {
        const QRect side = sidebarArea();
        QRect found;
        for (const Blob &blob : blobs(shot, kIdleDot, 3, QRect(side.left() + 8, side.top(), 22, 200), 12))
            if (blob.box.width() >= 5 && blob.box.width() <= 9 && blob.box.height() >= 5 && blob.box.height() <= 9)
                found = blob.box;
        return found;
    };
    QDeadlineTimer openBy(45000);
    do {
        QTest::qWait(400);
        shot = screenshot(QStringLiteral("sidebar_open"));
        dot = idleDot();
    } while (dot.isNull() && !openBy.hasExpired());
    QVERIFY2(!dot.isNull(), qPrintable(describe(sidebarArea())));
    QVERIFY(!log().contains(QStringLiteral("Camera list (sidebar):")));

    // The gear: the header's last control, 12 px in from the right edge.
    // The settings page reads the device lists when it first opens.
    QVERIFY(click(QPoint(sidebarArea().right() - 12 - 14, dot.center().y())));
    QVERIFY2(m_rig.waitForLog(QStringLiteral("Microphone list (sidebar):"), 45000), qPrintable(log().right(3000)));
    const QString text = log();
    const QStringList cameras = listedNames(text, QStringLiteral("Camera list (sidebar):"));
    const QStringList microphones = listedNames(text, QStringLiteral("Microphone list (sidebar):"));
    // (Qt 6.4's GStreamer backend may list each camera twice: both names
    // are what counts.)
    QVERIFY2(cameras.contains(kDeskCam) && cameras.contains(kSideCam), qPrintable(cameras.join(QStringLiteral(" | "))));
    QVERIFY2(microphones.contains(QStringLiteral("Headset")) && microphones.contains(QStringLiteral("Lapel")),
             qPrintable(microphones.join(QStringLiteral(" | "))));
    // The speakers' monitor records what the desktop plays: no microphone.
    for (const QString &name : microphones)
        QVERIFY2(!name.startsWith(QStringLiteral("Monitor of")), qPrintable(name));
    QTest::qWait(500);
    screenshot(QStringLiteral("settings_page"));
    m_listed = true;
}

void ProgramCamerasEndToEndTest::anotherCameraRestartsTheBubble()
{
    QVERIFY(m_listed);
    // The camera list is three fields on from the gear (the page's "Back"
    // link, its scrolling area, then the list): its focus ring, a rounded
    // box 34 px high.
    QVERIFY(keys({QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab")}));
    QImage shot;
    QRect ring;
    QList<Blob> rings;
    QDeadlineTimer focusBy(45000);
    do {
        QTest::qWait(400);
        shot = screenshot(QStringLiteral("camera_list_focused"));
        ring = QRect();
        rings = blobs(shot, kFocusRing, 3, sidebarArea(), 100);
        // (Its round ends are drawn smoothed: the ring is its top and
        // bottom edges, two like lines one above the other.)
        for (const Blob &top : rings)
            for (const Blob &bottom : rings)
                if (top.box.width() > 150 && top.box.height() <= 4 && qAbs(top.box.left() - bottom.box.left()) <= 3
                    && qAbs(top.box.width() - bottom.box.width()) <= 3 && bottom.box.top() - top.box.top() >= 28
                    && bottom.box.top() - top.box.top() <= 40)
                    ring = top.box | bottom.box;
    } while (ring.isNull() && !focusBy.hasExpired());
    QVERIFY2(!ring.isNull(), qPrintable(describe(rings)));

    // The other camera, chosen by keys in the list: Home goes to its first
    // entry, each Down one further, up to the first entry that is not the
    // bubble's camera (a list that starts with another camera: End first,
    // so that Home changes the choice).
    const QStringList cameras = listedNames(log(), QStringLiteral("Camera list (sidebar):"));
    int target = 0;
    while (target < cameras.size() && cameras.at(target) == m_firstCamera)
        ++target;
    QVERIFY(target < cameras.size());
    const QString other = cameras.at(target);
    QStringList press {QStringLiteral("Home")};
    for (int i = 0; i < target; ++i)
        press << QStringLiteral("Down");
    if (target == 0)
        press.prepend(QStringLiteral("End"));
    const int startsBefore = bubbleStarts(log()).size();
    QVERIFY(keys(press));
    const auto restartedOnOther = [&] {
        const QStringList starts = bubbleStarts(log());
        return starts.size() > startsBefore && starts.last() == other;
    };
    QDeadlineTimer restartBy(45000);
    while (!restartedOnOther() && !restartBy.hasExpired())
        QTest::qWait(100);
    const QString text = log();
    QVERIFY2(restartedOnOther(), qPrintable(text.right(3000)));
    // Restarted: the bubble on the first camera stopped before it.
    const int firstStart = text.indexOf(QStringLiteral("Camera bubble started:"));
    const int lastStart = text.lastIndexOf(QStringLiteral("Camera bubble started:"));
    QVERIFY(text.lastIndexOf(QStringLiteral("Camera bubble stopped"), lastStart) > firstStart);
    // The bubble shows the new camera's picture: "Side Cam" draws a red
    // and a blue half, "Desk Cam" colour bars without either.
    const bool wantHalves = other == kSideCam;
    QDeadlineTimer pictureBy(45000);
    do {
        QTest::qWait(400);
        shot = screenshot(QStringLiteral("bubble_restarted"));
    } while (showsHalves(shot) != wantHalves && !pictureBy.hasExpired());
    QCOMPARE(showsHalves(shot), wantHalves);
    QVERIFY(m_rig.stop());
}

VELMARINTH_NETNS_TEST_MAIN(ProgramCamerasEndToEndTest)
#include "tst_program_cameras_e2e.moc"
