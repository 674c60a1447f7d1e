// One user's first run of the installed program, from its menu entry to an
// exported deck, and the start after it. The build tree is installed with
// `cmake --install` into a private prefix and started as a desktop starts
// it: `gio launch` of the installed menu entry, with the prefix's share/ in
// XDG_DATA_DIRS and its bin/ on PATH. Everything else is private to the
// test: HOME, a desktop (Xvfb, openbox, the xcompmgr compositor), a
// PulseAudio daemon with null sinks, the GStreamer test camera, a network
// namespace with avahi-daemon, a session bus with gnome-keyring. The
// installed local account service serves the accounts; the tests' fake web
// service stands in front of it as a recording pass-through, so that the
// usage events the program sends can be read back.
//
// Only outside readers judge: ffmpeg's x11grab for the screen, xdotool for
// keys, pointer and windows, avahi-browse, Python's json, ffprobe, unzip,
// LibreOffice and pdfinfo, cmp, xdg-mime and the program's own log.
//
// The steps run in order, each on what the one before left:
//  1. the tour is clicked through; the welcome page's "Create your account"
//     is filled in and sent with Return; the console shows;
//  2. the settings page gets a receiver name and the PIN switched on;
//     avahi-browse finds the name;
//  3. the scripted phone pairs with the PIN read off the screen and mirrors
//     a clip with scene changes and a tone; the bay shows it; the Focus Mode
//     offer is turned down with "Not now";
//  4. a mirror take in Focus Mode with two pins and a zoom; stopped, it is
//     reviewed: its session holds keyframes and recap items;
//  5. in the viewer, a trim by its keys and a zoom from its insert menu;
//     project.json holds the zoom (the trim is the viewer's, not the
//     project's: the export below shows it);
//  6. an MP4 export (H.264 + AAC, the trimmed length) and the recap as a
//     PowerPoint deck (unzip -t, converted by LibreOffice, pdfinfo counts a
//     cover and the items);
//  7. Ctrl+L's drawer lists the session; the local API lists it with its
//     keyframe count, and a keyframe it serves is its file byte for byte;
//  8. Ctrl+Q: the usage events came from one device, "app_launched" first
//     and "export_completed" among them, in order; the log holds no secret
//     and no failed signal connection; the second start shows no tour, is
//     signed in and shows the session on the shelf.

#include "auth/Credentials.h"
#include "tests/controller/PinReader.h"
#include "tests/controller/ProgramRig.h"
#include "tests/controller/ScreenReader.h"
#include "tests/gui/DesktopSession.h"
#include "tests/media/AudioTestMedia.h"
#include "tests/support/PhoneSender.h"
#include "tests/support/ProcessSpace.h"
#include "tests/support/TestMain.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>

using namespace velmarinth;

namespace {

const QSize kScreen(1920, 1080);
const QSize kWindow(1600, 1000);
const QString kMainWindowName = QStringLiteral("^Velmarinth( \u2014 .*)?$");
const QString kEntryId = QStringLiteral("app.velmarinth.Velmarinth");
const QString kEmail = QStringLiteral("ada@example.org");
const QString kPassword = QStringLiteral("analytical-engine-1843");
const QString kReceiver = QStringLiteral("Ada's Studio Mac");
const QString kPhoneName = QStringLiteral("Ada's iPhone");
constexpr int kRate = 44100;
// Every wait for the program: a bound for a loaded machine, not an
// expectation. Nothing here is judged on time.
constexpr int kWaitMs = 60000;

// The tour's card and its accent (the primary button).
const QSize kCard(640, 600);
const QColor kAccent(0x6C, 0x63, 0xFF);
// The welcome page's primary button and its text fields.
const QColor kWelcomeButton(0x5B, 0x4F, 0xD6);
const QColor kWelcomeField(0xF0, 0xF0, 0xF2);
// The top bar's chip dot; the settings page's checked navigation item; a
// text field's inside; the switch tracks.
const QColor kChipDot(0x2E, 0xCC, 0x6A);
const QColor kCheckedItem(0x2A, 0x2D, 0x38);
const QColor kFieldInside(0x13, 0x14, 0x19);
const QColor kSwitchOn(0x7C, 0x6C, 0xF5);
const QColor kSwitchOff(0x2A, 0x2D, 0x38);
constexpr int kNavColumn = 316;
constexpr int kNavStep = 58;
// The phone's picture: a green frame around a field of blocks that changes
// with each scene.
const QColor kPhone(0x20, 0xB0, 0x50);
// The export sheet's format rows.
const QColor kExportRow(0x1D, 0x1F, 0x27);
// The recording strip's "Stop" pill.
const QColor kStopRed(0xF0, 0x41, 0x4B);
const QSize kPhoneSize(720, 1560);
constexpr int kSceneSeconds = 6;
constexpr int kScenes = 40;
constexpr int kFps = 10;

using test::blobs;
using test::boundsOf;
using test::countNear;
using test::describe;
using test::near;

// One scene of the phone's picture: the frame, and blocks of colours drawn
// from `seed` inside it.
QImage scene(quint32 seed)
{
    QImage image(kPhoneSize, QImage::Format_RGB32);
    image.fill(kPhone);
    QRandomGenerator random(seed);
    QPainter p(&image);
    const int border = 90;
    const int block = 60;
    for (int y = border; y + block <= kPhoneSize.height() - border; y += block)
        for (int x = border; x + block <= kPhoneSize.width() - border; x += block)
            p.fillRect(x, y, block, block,
                       QColor::fromRgb(random.bounded(40, 256), random.bounded(0, 120), random.bounded(40, 256)));
    p.end();
    return image;
}

// The switch tracks in `within`, top to bottom.
QList<QRect> switchTracks(const QImage &shot, const QRect &within)
{
    return test::switchTracks(shot, within, kSwitchOn, kSwitchOff);
}

bool switchShowsOn(const QImage &shot, const QRect &track)
{
    return near(shot.pixelColor(track.left() + 4, track.center().y()), kSwitchOn, 3);
}

// The phone's picture on the screen: the largest area of its frame's green
// (a ring around the blocks, so its box is the picture's); status dots of a
// similar green are far smaller.
QRect phonePicture(const QImage &shot, const QRect &within)
{
    test::Blob best;
    for (const test::Blob &b : test::blobsWithPixels(shot, kPhone, 30, within, 2000))
        if (b.pixels > best.pixels)
            best = b;
    return best.box;
}

QJsonObject readJson(const QString &path)
{
    QByteArray out;
    test::runPython({QStringLiteral("-c"), QStringLiteral("import json,sys\nprint(json.dumps(json.load(open(sys.argv[1]))))"),
                     path},
                    &out);
    return QJsonDocument::fromJson(out.trimmed()).object();
}

using test::probeMedia;

} // namespace

class InstalledProgramEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void tourThenSignUpFromTheMenuEntry();
    void receiverNameAndPinOnTheSettingsPage();
    void phonePairsWithThePinAndMirrors();
    void focusTakeWithPinsAndAZoomIsReviewed();
    void viewerTrimAndZoomReachTheProject();
    void mp4AndPowerPointExports();
    void drawerAndLocalApiListTheSession();
    void quitThenSecondStart();

private:
    QImage screenshot(const QString &name) { return m_screen.screenshot(name); }
    int x(const QStringList &args, QByteArray *output = nullptr) { return m_screen.xdotool(args, output); }
    bool click(const QPoint &at) { return m_screen.click(at); }
    bool key(const QString &keys) { return m_screen.key(m_window, keys); }
    // The main window: "Velmarinth", or "Velmarinth — Editor" (or Guide)
    // while a session is open.
    QString findMainWindow() { return m_screen.findWindow(kMainWindowName); }
    QRect client() { return m_screen.windowArea(m_window); }
    // Screenshots every 300 ms until `shows` accepts one (or the time is
    // up): the last one either way.
    QImage shotUntil(const QString &name, const std::function<bool(const QImage &)> &shows, int timeoutMs = kWaitMs);
    // The tour's card and its primary button.
    QRect tourCard() const { return test::tourCard(m_tourRect, kCard); }
    QRect tourPrimary(const QImage &shot) const { return test::tourPrimaryButton(shot, tourCard(), kAccent); }
    bool clickTourPrimaryAndWait(const QString &name)
    {
        return m_screen.clickTourPrimaryAndWait(tourCard(), kAccent, name, kWaitMs);
    }
    // The top bar's chip dot, or an empty box while the bar is not shown.
    QRect chipDot(const QImage &shot);
    QRect checkedNavItem(const QImage &shot);
    QJsonObject liveRecap() const { return m_rig.newestRecap(m_sessions); }
    QJsonObject waitForRecap(const std::function<bool(const QJsonArray &)> &done) const
    {
        return m_rig.waitForRecap(m_sessions, done, kWaitMs);
    }
    // The newest session folder.
    QString newestSession() const;
    // A GET of the program's local API on loopback, the body as Python's json reads it.
    QJsonObject localApi(const QString &path);
    // The pointer over the window's title bar, away from every control.
    void pointerAway();
    // The names of the windows shown on the desktop.
    QStringList shownWindows();

    test::ProgramRig m_rig;
    test::DesktopSession m_desktop;
    QProcess m_service;
    QTemporaryDir m_dir;
    test::ScreenReader m_screen {m_desktop, kScreen, m_dir.path(), QStringLiteral("installed_e2e_")};
    QString m_prefix;
    QString m_sessions;
    QString m_clip;
    QString m_tonePackets;
    QString m_window;
    QRect m_tourRect;
    test::PhoneSender m_phone;
    QString m_session; // the take's folder
    double m_trimIn = -1, m_trimOut = -1;
    int m_step = 0; // the last step that passed
    bool m_failed = false;
};

void InstalledProgramEndToEndTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    for (const char *tool : {"Xvfb", "openbox", "xcompmgr", "xdotool", "xwininfo", "ffmpeg", "ffprobe", "gio",
                             "avahi-daemon", "avahi-browse", "unzip", "soffice", "pdfinfo", "cmp", "xdg-mime", "node"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    QVERIFY2(!qgetenv("VELMARINTH_TEST_GST_PLUGINS").isEmpty(), "the test camera's plugin folder is not set");
    QVERIFY(m_dir.isValid());

    // The tree as built, installed into a private prefix. `cmake --install`
    // rewrites the build tree's install_manifest.txt: the user's own (from a
    // real install, used to uninstall) is put back.
    m_prefix = m_dir.filePath(QStringLiteral("prefix"));
    const QString manifest = test::TestEnv::binaryDir() + QStringLiteral("/install_manifest.txt");
    QByteArray savedManifest;
    const bool hadManifest = QFile::exists(manifest);
    if (hadManifest) {
        QFile f(manifest);
        QVERIFY(f.open(QIODevice::ReadOnly));
        savedManifest = f.readAll();
    }
    QByteArray output;
    const int installed =
        test::runProcess(QStringLiteral("cmake"), {"--install", test::TestEnv::binaryDir(), "--prefix", m_prefix}, &output,
                         300000);
    if (hadManifest) {
        QFile f(manifest);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(savedManifest);
    } else {
        QFile::remove(manifest);
    }
    QVERIFY2(installed == 0, output.right(3000).constData());
    const QString entry = m_prefix + QStringLiteral("/share/applications/") + kEntryId + QStringLiteral(".desktop");
    const QString program = m_prefix + QStringLiteral("/bin/velmarinth");
    const QString service = m_prefix + QStringLiteral("/libexec/velmarinth/velmarinth-local-service");
    for (const QString &path : {entry, program, service})
        QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));

    // The test camera, through Qt Multimedia's GStreamer backend in the
    // program's own process.
    qputenv("QT_MEDIA_BACKEND", "gstreamer");
    qputenv("GST_PLUGIN_PATH", qgetenv("VELMARINTH_TEST_GST_PLUGINS"));
    qputenv("GST_REGISTRY", m_dir.filePath(QStringLiteral("registry.bin")).toUtf8());
    qputenv("GST_REGISTRY_FORK", "no");
    qputenv("VELMARINTH_TEST_CAMERAS", "Desk Cam|bars|video/x-raw,format=YUY2,width=640,height=480,framerate=30/1\n");

    QString error;
    QVERIFY2(m_rig.prepare(&error), qPrintable(error));

    // The installed local account service on a loopback port of the
    // namespace, as scripts/with-local-service.sh starts it beside the
    // program; the fake passes every request on to it and keeps a record.
    const QString portFile = m_dir.filePath(QStringLiteral("service.port"));
    m_service.setProcessChannelMode(QProcess::MergedChannels);
    m_service.setStandardOutputFile(m_dir.filePath(QStringLiteral("service.log")));
    m_service.start(test::TestEnv::python(), {service, "--host", "127.0.0.1", "--port", "0", "--port-file", portFile});
    QVERIFY(m_service.waitForStarted(10000));
    test::recordStartedProcess(pid_t(m_service.processId()), QStringLiteral("local account service"));
    QDeadlineTimer listening(kWaitMs);
    while (QFileInfo(portFile).size() == 0 && !listening.hasExpired() && m_service.state() == QProcess::Running)
        QTest::qWait(50);
    QFile portText(portFile);
    QVERIFY2(portText.open(QIODevice::ReadOnly), "the local account service did not start listening");
    const int port = portText.readAll().trimmed().toInt();
    QVERIFY(port > 0);
    const QString serviceUrl = QStringLiteral("http://127.0.0.1:%1").arg(port);
    QVERIFY(m_rig.service().command("upstream", {{"url", serviceUrl}}).value("ok").toBool());
    qputenv("VELMARINTH_ACCOUNT_URL", (serviceUrl + QStringLiteral("/account")).toUtf8());

    test::NetworkLab::AvahiOptions avahi;
    avahi.allowInterfaces = {QStringLiteral("eth0")};
    QVERIFY2(m_rig.lab().startAvahi(avahi, &error), qPrintable(error));
    QVERIFY2(m_desktop.start(kScreen), qPrintable(m_desktop.error()));
    QVERIFY2(m_desktop.startCompositor(), qPrintable(m_desktop.error()));

    // A first start: no tour finished yet.
    {
        QSettings settings;
        settings.remove(QStringLiteral("wizard"));
        settings.sync();
    }

    // The phone's picture: scenes of kSceneSeconds each, and its tone.
    QStringList list;
    for (int i = 0; i < 3; ++i) {
        const QString png = m_dir.filePath(QStringLiteral("scene%1.png").arg(i));
        QVERIFY(scene(101 * (i + 1)).save(png));
    }
    QFile concat(m_dir.filePath(QStringLiteral("scenes.txt")));
    QVERIFY(concat.open(QIODevice::WriteOnly));
    for (int i = 0; i < kScenes; ++i)
        concat.write(QStringLiteral("file 'scene%1.png'\nduration %2\n").arg(i % 3).arg(kSceneSeconds).toUtf8());
    concat.write("file 'scene0.png'\n");
    concat.close();
    m_clip = m_dir.filePath(QStringLiteral("phone.h264"));
    QCOMPARE(test::runProcess(QStringLiteral("ffmpeg"),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0", "-i",
                               concat.fileName(), "-vf", QStringLiteral("fps=%1,format=yuv420p").arg(kFps), "-c:v",
                               "libx264", "-preset", "ultrafast", "-bf", "0", "-g", QString::number(kFps),
                               QStringLiteral("file:") + m_clip},
                              &output, 300000),
             0);
    const QString media = m_dir.filePath(QStringLiteral("tone.m4a"));
    QVERIFY2(test::encodeSine(media, QStringLiteral("aac"), 1000, kRate, 2, kScenes * kSceneSeconds + 0.5, &error),
             qPrintable(error));
    test::EncodedAudio encoded;
    QVERIFY2(test::demuxPackets(media, &encoded, &error), qPrintable(error));
    m_tonePackets = m_dir.filePath(QStringLiteral("tone.packets"));
    QVERIFY(test::writePacketFile(m_tonePackets, encoded.packets));

    // Started as the desktop starts it: its menu entry, found through
    // XDG_DATA_DIRS, runs `velmarinth` from PATH.
    QProcessEnvironment launch;
    launch.insert(QStringLiteral("XDG_DATA_DIRS"), m_prefix + QStringLiteral("/share:/usr/share"));
    launch.insert(QStringLiteral("PATH"), m_prefix + QStringLiteral("/bin:") + qEnvironmentVariable("PATH"));
    m_rig.setLauncher({QStringLiteral("gio"), QStringLiteral("launch"), entry}, program, launch);
    m_sessions = m_dir.filePath(QStringLiteral("sessions"));
}

void InstalledProgramEndToEndTest::cleanup()
{
    if (!QTest::currentTestFailed() || m_failed)
        return;
    // The first failure: what the desktop held and what the program said
    // last, for a run whose screenshots are not kept.
    m_failed = true;
    qInfo().noquote() << "windows shown:" << shownWindows().join(QStringLiteral(" | "));
    const QList<QByteArray> lines = m_rig.log().split('\n');
    qInfo().noquote() << "the program's last log lines:";
    for (qsizetype i = std::max<qsizetype>(0, lines.size() - 60); i < lines.size(); ++i)
        qInfo().noquote() << "  " << QString::fromUtf8(lines.at(i));
}

QStringList InstalledProgramEndToEndTest::shownWindows()
{
    QByteArray windows;
    x({"search", "--onlyvisible", "--name", "."}, &windows);
    QStringList names;
    for (const QByteArray &id : windows.split('\n')) {
        QByteArray name;
        if (!id.trimmed().isEmpty() && x({"getwindowname", QString::fromLatin1(id.trimmed())}, &name) == 0)
            names << QString::fromUtf8(name.trimmed());
    }
    return names;
}

void InstalledProgramEndToEndTest::cleanupTestCase()
{
    m_rig.keepLog(QStringLiteral("installed_e2e_airplay.log"));
    m_phone.stop();
    m_rig.kill();
    if (m_service.state() != QProcess::NotRunning) {
        m_service.terminate();
        if (!m_service.waitForFinished(10000)) {
            m_service.kill();
            m_service.waitForFinished(3000);
        }
    }
    m_desktop.stop();
}

QImage InstalledProgramEndToEndTest::shotUntil(const QString &name, const std::function<bool(const QImage &)> &shows,
                                               int timeoutMs)
{
    QImage shot;
    QDeadlineTimer by(timeoutMs);
    do {
        QTest::qWait(300);
        shot = screenshot(name);
    } while (!shows(shot) && !by.hasExpired());
    return shot;
}

QRect InstalledProgramEndToEndTest::chipDot(const QImage &shot)
{
    const QRect area = client();
    const QRect dot = boundsOf(shot, kChipDot, QRect(area.topLeft(), QSize(area.width(), 100)), 12);
    return dot.width() >= 5 && dot.width() <= 14 && dot.height() >= 5 && dot.height() <= 14 ? dot : QRect();
}

QRect InstalledProgramEndToEndTest::checkedNavItem(const QImage &shot)
{
    const QRect area = client();
    const QList<QRect> items =
        blobs(shot, kCheckedItem, 0, QRect(area.left(), area.top(), kNavColumn, area.height()), 5000);
    return items.size() == 1 ? items.first() : QRect();
}

QString InstalledProgramEndToEndTest::newestSession() const
{
    const QStringList folders = QDir(m_sessions).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    return folders.isEmpty() ? QString() : m_sessions + QLatin1Char('/') + folders.last();
}

QJsonObject InstalledProgramEndToEndTest::localApi(const QString &path)
{
    const QRegularExpression listening(QStringLiteral("local API listening on 127\\.0\\.0\\.1:(\\d+)"));
    const QRegularExpressionMatch m = listening.match(QString::fromUtf8(m_rig.log()));
    if (!m.hasMatch())
        return {{QStringLiteral("error"), QStringLiteral("the log names no local API port")}};
    QByteArray out;
    const QString url = QStringLiteral("http://127.0.0.1:%1%2").arg(m.captured(1), path);
    if (test::runPython({QStringLiteral("-c"),
                         QStringLiteral("import json,sys,urllib.request\n"
                                        "print(json.dumps(json.load(urllib.request.urlopen(sys.argv[1], timeout=30))))\n"),
                         url},
                        &out)
        != 0)
        return {{QStringLiteral("error"), QString::fromUtf8(out)}};
    return QJsonDocument::fromJson(out.trimmed()).object();
}

void InstalledProgramEndToEndTest::pointerAway()
{
    const QRect area = client();
    x({"mousemove", "--sync", QString::number(area.left() + 200), QString::number(std::max(2, area.top() - 12))});
}

// ---- 1 ---------------------------------------------------------------------------------

void InstalledProgramEndToEndTest::tourThenSignUpFromTheMenuEntry()
{
    QDir().mkpath(m_sessions);
    QVERIFY(m_rig.startSignedOut(m_desktop.display(), m_sessions, m_dir.filePath(QStringLiteral("program.stderr"))));
    QVERIFY(m_rig.waitForLog(QStringLiteral("StartupWizard shown (manual=false)"), kWaitMs));
    m_window = m_screen.waitForWindow(kMainWindowName, kWaitMs, 200);
    QVERIFY(!m_window.isEmpty());
    const QString tour = m_screen.waitForWindow(test::exactName(QStringLiteral("Welcome to Velmarinth")), kWaitMs, 200);
    QVERIFY2(!tour.isEmpty(), "no tour on the first start");
    m_tourRect = m_screen.windowArea(tour);

    // Four screens with "Next", then the last one's primary button.
    for (const char *name : {"tour_screen2", "tour_screen3", "tour_permissions", "tour_export"})
        QVERIFY2(clickTourPrimaryAndWait(QLatin1String(name)), name);
    const QImage last = shotUntil(QStringLiteral("tour_last"), [this](const QImage &s) { return tourPrimary(s).width() >= 60; });
    QVERIFY(click(tourPrimary(last).center()));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Startup wizard completed - completedVersion = 1"), kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(m_screen.findWindow(test::exactName(QStringLiteral("Welcome to Velmarinth"))).isEmpty(),
                             kWaitMs);

    // The welcome page: the primary button and, above it, the fields of
    // "Create your account" (name, e-mail, password, confirmation).
    QRect button;
    const QImage welcome = shotUntil(QStringLiteral("welcome"), [&](const QImage &s) {
        button = test::welcomeButton(s, kWelcomeButton);
        return !button.isEmpty();
    });
    QVERIFY2(!button.isEmpty(), "no welcome page on the screen");
    QList<QRect> fields = test::welcomeFields(welcome, kWelcomeField, button);
    QVERIFY2(fields.size() >= 4, qPrintable(QString::number(fields.size())));
    fields = fields.mid(fields.size() - 4);
    const QStringList typed {QStringLiteral("Ada Lovelace"), kEmail, kPassword, kPassword};
    for (int i = 0; i < 4; ++i) {
        QVERIFY(click(fields.at(i).center()));
        QTest::qWait(200);
        QCOMPARE(x({"type", "--delay", "20", typed.at(i)}), 0);
    }
    screenshot(QStringLiteral("welcome_filled"));
    // Return in the last field sends the form.
    QCOMPARE(x({"key", "Return"}), 0);

    // Signed up at the local service (through the fake, which passed the
    // request on) and signed in: the console.
    QDeadlineTimer registeredBy(kWaitMs);
    while (m_rig.service().requestsTo(QStringLiteral("/api/v1/auth/register")).isEmpty() && !registeredBy.hasExpired())
        QTest::qWait(200);
    QCOMPARE(m_rig.service().requestsTo(QStringLiteral("/api/v1/auth/register")).size(), 1);
    QVERIFY2(m_rig.waitForLog(QStringLiteral("Signed in as ") + kEmail, kWaitMs), m_rig.log().right(3000).constData());
    QVERIFY(m_rig.waitForLog(QStringLiteral("Auth state changed: 3"), kWaitMs));
    QFile serviceLog(m_dir.filePath(QStringLiteral("service.log")));
    QVERIFY(serviceLog.open(QIODevice::ReadOnly));
    QVERIFY2(serviceLog.readAll().contains("POST /api/v1/auth/register 201"), "the local service made no account");

    // The window placed where the steps below read it.
    QCOMPARE(x({"windowsize", "--sync", m_window, QString::number(kWindow.width()), QString::number(kWindow.height())}),
             0);
    QCOMPARE(x({"windowmove", "--sync", m_window, "0", "0"}), 0);
    const QImage console = shotUntil(QStringLiteral("step1_console"),
                                     [this](const QImage &s) { return test::welcomeButton(s, kWelcomeButton).isEmpty() && !chipDot(s).isEmpty(); });
    QVERIFY2(!chipDot(console).isEmpty(), "no console after signing up");
    m_step = 1;
}

// ---- 2 ---------------------------------------------------------------------------------

void InstalledProgramEndToEndTest::receiverNameAndPinOnTheSettingsPage()
{
    QVERIFY2(m_step >= 1, "the step before did not pass");
    // The chip opens the settings page; AirPlay is its second section.
    const QImage before = screenshot(QStringLiteral("before_settings"));
    const QRect dot = chipDot(before);
    QVERIFY(!dot.isEmpty());
    QVERIFY(click(dot.center() + QPoint(40, 0)));
    QRect first;
    shotUntil(QStringLiteral("settings_page"), [&](const QImage &s) {
        first = checkedNavItem(s);
        return !first.isEmpty() && chipDot(s).isEmpty();
    });
    QVERIFY2(!first.isEmpty(), "no settings page");
    QVERIFY(click(first.center() + QPoint(0, kNavStep)));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Settings section shown: AirPlay"), kWaitMs));
    const QRect area = client();
    const QRect content(area.left() + kNavColumn, area.top(), area.width() - kNavColumn, area.height());
    QList<QRect> fields, tracks;
    QImage shot = shotUntil(QStringLiteral("airplay_section"), [&](const QImage &s) {
        const QRect item = checkedNavItem(s);
        fields = blobs(s, kFieldInside, 0, content, 4000);
        fields.removeIf([](const QRect &r) { return r.width() < 200 || r.width() > 300 || r.height() > 50; });
        tracks = switchTracks(s, content);
        return qAbs(item.center().y() - first.center().y() - kNavStep) <= 3 && fields.size() == 1 && !tracks.isEmpty();
    });
    QCOMPARE(fields.size(), 1);
    QVERIFY(!tracks.isEmpty());

    // The receiver's name, typed over the old one (the pause after the
    // last key commits it).
    QVERIFY(click(fields.first().center()));
    QCOMPARE(x({"key", "--clearmodifiers", "ctrl+a"}), 0);
    QCOMPARE(x({"type", "--delay", "30", kReceiver}), 0);
    QDeadlineTimer storedBy(kWaitMs);
    while (m_rig.storedSetting(QStringLiteral("receiver_name")) != QJsonValue(kReceiver) && !storedBy.hasExpired())
        QTest::qWait(200);
    QCOMPARE(m_rig.storedSetting(QStringLiteral("receiver_name")), QJsonValue(kReceiver));

    // "Require PIN for pairing", the first switch, turned on.
    const QRect pin = tracks.first();
    QVERIFY2(!switchShowsOn(shot, pin), qPrintable(describe(pin)));
    QVERIFY(click(pin.center()));
    QVERIFY(m_rig.waitForLog(QStringLiteral("PIN toggle changed: ON"), kWaitMs));
    QDeadlineTimer pinBy(kWaitMs);
    while (m_rig.storedSetting(QStringLiteral("require_pin")) != QJsonValue(true) && !pinBy.hasExpired())
        QTest::qWait(200);
    QCOMPARE(m_rig.storedSetting(QStringLiteral("require_pin")), QJsonValue(true));
    shot = shotUntil(QStringLiteral("step2_settings"), [&](const QImage &s) { return switchShowsOn(s, pin); });
    QVERIFY(switchShowsOn(shot, pin));

    // Phones on the network see the name.
    bool seen = false;
    QDeadlineTimer seenBy(90000);
    while (!seen && !seenBy.hasExpired()) {
        for (const test::NetworkLab::Service &s : m_rig.lab().browse(QStringLiteral("_airplay._tcp"), kReceiver, 5000))
            seen = seen || s.name == kReceiver;
        if (!seen)
            QTest::qWait(250);
    }
    QVERIFY2(seen, qPrintable(m_rig.lab().avahiLog().right(2000)));

    // Esc: the console again.
    QVERIFY(key(QStringLiteral("Escape")));
    const QImage console = shotUntil(QStringLiteral("console_again"),
                                     [this](const QImage &s) { return !chipDot(s).isEmpty() && checkedNavItem(s).isEmpty(); });
    QVERIFY(!chipDot(console).isEmpty());
    m_step = 2;
}

// ---- 3 ---------------------------------------------------------------------------------

void InstalledProgramEndToEndTest::phonePairsWithThePinAndMirrors()
{
    QVERIFY2(m_step >= 2, "the step before did not pass");
    // The console's source is the phone (Ctrl+4): its Record makes a mirror take.
    QVERIFY(key(QStringLiteral("ctrl+4")));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Console source changed: iphone"), kWaitMs));

    QVERIFY(m_phone.start());
    QVERIFY(m_phone.call("connect", {{"port", 7100}, {"name", kPhoneName}}).value("connected").toBool());
    QCOMPARE(m_phone.call("info").value("status").toInt(), 200);
    QCOMPARE(m_phone.call("pin_start").value("status").toInt(), 200);
    QVERIFY(m_rig.waitForLog(QStringLiteral("PIN display requested: SHOW"), kWaitMs));
    QString pin;
    shotUntil(QStringLiteral("step3_pin"), [&](const QImage &s) {
        pin = test::readPin(s);
        return pin.size() == 4;
    });
    QVERIFY2(pin.size() == 4, "no four-digit PIN on the screen");
    const QJsonObject paired = m_phone.call("pair_pin", {{"pin", pin}});
    QVERIFY2(paired.value("m6_ok").toBool(), qPrintable(QStringLiteral("read %1").arg(pin)));
    QVERIFY(m_phone.call("verify").value("encrypted").toBool());
    QCOMPARE(m_phone.call("setup_session").value("status").toInt(), 200);
    const QJsonObject streams = m_phone.call(
        "setup_streams", {{"stream_connection_id", 7373},
                          {"audio", QJsonObject {{"ct", 1}, {"sr", kRate}, {"sc", 2}, {"spf", 1024}}}});
    QCOMPARE(streams.value("status").toInt(), 200);
    QCOMPARE(m_phone.call("record").value("status").toInt(), 200);
    QVERIFY(m_phone.call("stream", {{"clip", m_clip}, {"fps", kFps}, {"audio_packets", m_tonePackets}})
                .value("started")
                .toBool());
    QVERIFY(m_rig.waitForLog(QStringLiteral("[TIMING] First decoded VIDEO frame"), kWaitMs));

    // The offer of Focus Mode, turned down with "Not now" (left of its
    // accent "Full screen" button).
    const QString offer = m_screen.waitForWindow(test::exactName(QStringLiteral("Full screen")), kWaitMs, 200);
    QVERIFY2(!offer.isEmpty(), "no Focus Mode offer");
    const QRect offerBox = m_screen.windowArea(offer);
    QRect fullScreen;
    // (The largest area of the accent: the checkbox's frame is of it too.)
    const auto largest = [](const QList<test::Blob> &found) {
        test::Blob best;
        for (const test::Blob &b : found)
            if (b.pixels > best.pixels)
                best = b;
        return best.box;
    };
    shotUntil(QStringLiteral("step3_offer"), [&](const QImage &s) {
        fullScreen = largest(test::blobsWithPixels(s, kAccent, 16, offerBox, 800));
        return fullScreen.width() >= 60;
    });
    QVERIFY2(fullScreen.width() >= 60, qPrintable(describe(fullScreen)));
    QVERIFY(click(QPoint(fullScreen.left() - 50, fullScreen.center().y())));
    QTRY_VERIFY_WITH_TIMEOUT(m_screen.findWindow(test::exactName(QStringLiteral("Full screen"))).isEmpty(), kWaitMs);

    // The bay shows the phone's picture, upright, in the window.
    QRect picture;
    shotUntil(QStringLiteral("step3_bay"), [&](const QImage &s) {
        picture = phonePicture(s, client());
        return picture.height() > 300 && picture.height() > picture.width();
    });
    QVERIFY2(picture.height() > 300 && picture.height() > picture.width(), qPrintable(describe(picture)));
    QVERIFY(!m_rig.log().contains("Focus mode entered"));
    m_step = 3;
}

// ---- 4 ---------------------------------------------------------------------------------

void InstalledProgramEndToEndTest::focusTakeWithPinsAndAZoomIsReviewed()
{
    QVERIFY2(m_step >= 3, "the step before did not pass");
    // A mirror take from the console (Ctrl+Shift+R) runs in Focus Mode.
    const QString recordFlow = QStringLiteral("Stage Record (iphone) -> iPhone recording flow.");
    QVERIFY(key(QStringLiteral("ctrl+shift+r")));
    if (!m_rig.waitForLog(recordFlow, 20000)) {
        // A starved desktop may have activated the window after the key.
        QVERIFY(key(QStringLiteral("ctrl+shift+r")));
        QVERIFY(m_rig.waitForLog(recordFlow, kWaitMs));
    }
    QVERIFY(m_rig.waitForLog(QStringLiteral("Recording started"), kWaitMs));
    QVERIFY(m_rig.waitForLog(QStringLiteral("applyIPhoneFocusRecordingChrome: done on= true"), kWaitMs));
    QRect picture;
    shotUntil(QStringLiteral("step4_focus"), [&](const QImage &s) {
        m_window = findMainWindow().isEmpty() ? m_window : findMainWindow();
        picture = phonePicture(s, QRect(QPoint(0, 0), kScreen));
        return picture.width() >= 200 && picture.height() >= 400 && picture.width() < picture.height();
    });
    QVERIFY2(picture.width() >= 200 && picture.height() >= 400, qPrintable(describe(picture)));

    // Two pins, each a recap item once stored (the second after the first,
    // so that the two never make a double click).
    const QPoint c = picture.center();
    QVERIFY(click(c + QPoint(-picture.width() / 5, -picture.height() / 5)));
    QJsonObject recap = waitForRecap([](const QJsonArray &items) { return items.size() >= 1; });
    QCOMPARE(recap.value("items").toArray().size(), 1);
    QVERIFY(click(c + QPoint(picture.width() / 6, picture.height() / 10)));
    recap = waitForRecap([](const QJsonArray &items) { return items.size() >= 2; });
    QCOMPARE(recap.value("items").toArray().size(), 2);
    screenshot(QStringLiteral("step4_pins"));
    // A double click zooms in where it lands, and another zooms out.
    QCOMPARE(x({"mousemove", "--sync", QString::number(c.x()), QString::number(c.y() + picture.height() / 4), "click",
                "--repeat", "2", "--delay", "80", "1"}),
             0);
    recap = waitForRecap([](const QJsonArray &items) { return items.size() >= 3; });
    screenshot(QStringLiteral("step4_zoom"));
    QStringList kinds;
    for (const QJsonValue &item : recap.value("items").toArray())
        kinds << item.toObject().value("type").toString();
    QVERIFY2(kinds.count(QStringLiteral("pin")) == 2 && kinds.contains(QStringLiteral("zoom")),
             qPrintable(kinds.join(QLatin1Char(' '))));
    QTest::qWait(1500);
    QCOMPARE(x({"click", "--repeat", "2", "--delay", "80", "1"}), 0);
    // Sound is in the take before it stops (a take ended before it would be
    // saved as picture only).
    QVERIFY(m_rig.waitForLog(QStringLiteral("first system AUDIO at"), kWaitMs));
    QTest::qWait(4000);

    // The recording strip's red "Stop" at the top of the screen, and the
    // question after a phone's take: "Disconnect & review" (its primary
    // button).
    QRect stop;
    shotUntil(QStringLiteral("step4_strip"), [&](const QImage &s) {
        QList<QRect> found = blobs(s, kStopRed, 8, QRect(0, 0, kScreen.width(), 120), 400);
        std::sort(found.begin(), found.end(), [](const QRect &a, const QRect &b) { return a.width() > b.width(); });
        stop = found.value(0);
        return stop.width() >= 40;
    });
    QVERIFY2(stop.width() >= 40, qPrintable(describe(stop)));
    QVERIFY(click(stop.center()));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Recording stopped"), kWaitMs));
    QVERIFY(m_rig.waitForLog(QStringLiteral("iPhone stop choice: shown for"), kWaitMs));
    const QString choice = m_screen.waitForWindow(test::exactName(QStringLiteral("Recording saved")), kWaitMs, 200);
    QVERIFY(!choice.isEmpty());
    const QRect choiceBox = m_screen.windowArea(choice);
    QRect review;
    shotUntil(QStringLiteral("step4_stop_choice"), [&](const QImage &s) {
        QList<QRect> found = blobs(s, kAccent, 24, choiceBox, 800);
        std::sort(found.begin(), found.end(), [](const QRect &a, const QRect &b) { return a.width() > b.width(); });
        review = found.value(0);
        return review.width() >= 60;
    });
    QVERIFY2(review.width() >= 60, qPrintable(describe(review)));
    QVERIFY(click(review.center()));
    QVERIFY(m_rig.waitForLog(QStringLiteral("iPhone stop choice: DISCONNECT & review"), kWaitMs));
    m_phone.stop();

    // The session: its recording, keyframes and recap items.
    m_session = newestSession();
    QVERIFY(!m_session.isEmpty());
    QDeadlineTimer savedBy(kWaitMs);
    while (!QFile::exists(m_session + QStringLiteral("/session.json")) && !savedBy.hasExpired())
        QTest::qWait(200);
    const QJsonObject session = readJson(m_session + QStringLiteral("/session.json"));
    const QJsonArray keyframes = session.value("keyframes").toArray();
    QVERIFY2(!keyframes.isEmpty(), qPrintable(QJsonDocument(session).toJson()));
    QCOMPARE(session.value("keyframe_count").toInt(), keyframes.size());
    const test::MediaProbe saved = probeMedia(m_session + QStringLiteral("/recording.mp4"));
    QCOMPARE(saved.codecs, QStringList({QStringLiteral("h264"), QStringLiteral("aac")}));
    recap = liveRecap();
    QVERIFY2(QFileInfo(recap.value("path").toString()).absolutePath().startsWith(m_session),
             qPrintable(recap.value("path").toString()));
    QVERIFY(recap.value("items").toArray().size() >= 3);

    // The review: the window back from Focus Mode with the take open.
    m_window = m_screen.waitForWindow(kMainWindowName, kWaitMs, 200);
    QVERIFY(!m_window.isEmpty());
    QVERIFY(m_rig.waitForLog(QStringLiteral("Session end: landing directly in review for"), kWaitMs));
    shotUntil(QStringLiteral("step4_review"), [this](const QImage &s) { return client().width() >= 1500 && !s.isNull(); });
    m_step = 4;
}

// ---- 5 ---------------------------------------------------------------------------------

void InstalledProgramEndToEndTest::viewerTrimAndZoomReachTheProject()
{
    QVERIFY2(m_step >= 4, "the step before did not pass");
    // The take in the viewer: the phone's picture on its canvas. A click on
    // it gives the viewer the keyboard.
    QRect picture;
    shotUntil(QStringLiteral("step5_viewer"), [&](const QImage &s) {
        picture = phonePicture(s, client());
        return picture.height() > 150;
    });
    QVERIFY2(picture.height() > 150, qPrintable(describe(picture)));
    QVERIFY(click(picture.center()));
    QTest::qWait(1000);

    // The trim: in 2 s after the start (Home, two seconds on, I), out 2 s
    // before the end (End, two seconds back, O).
    for (const char *keys : {"Home", "period", "period", "i", "End", "comma", "comma", "o"}) {
        QVERIFY(key(QLatin1String(keys)));
        QTest::qWait(300);
    }
    // A zoom at 4 s: "+" opens the insert menu, whose first entry is
    // "Zoom here".
    for (const char *keys : {"Home", "period", "period", "period", "period", "plus"}) {
        QVERIFY(key(QLatin1String(keys)));
        QTest::qWait(300);
    }
    QTest::qWait(1500);
    screenshot(QStringLiteral("step5_insert_menu"));
    QCOMPARE(x({"key", "Down"}), 0);
    QTest::qWait(300);
    QCOMPARE(x({"key", "Return"}), 0);

    const QString projectPath = m_session + QStringLiteral("/project.json");
    QJsonObject project;
    QDeadlineTimer savedBy(kWaitMs);
    do {
        QTest::qWait(300);
        project = QFile::exists(projectPath) ? readJson(projectPath) : QJsonObject();
    } while (project.value("zoom").toObject().value("segments").toArray().isEmpty() && !savedBy.hasExpired());
    screenshot(QStringLiteral("step5_edited"));
    const QJsonArray zooms = project.value("zoom").toObject().value("segments").toArray();
    QVERIFY2(zooms.size() == 1, QJsonDocument(project).toJson().left(3000).constData());
    const QJsonObject zoom = zooms.first().toObject();
    QCOMPARE(zoom.value("source").toString(), QStringLiteral("edit"));
    QCOMPARE(zoom.value("startMs").toInt(), 4000);
    m_step = 5;
}

// ---- 6 ---------------------------------------------------------------------------------

void InstalledProgramEndToEndTest::mp4AndPowerPointExports()
{
    QVERIFY2(m_step >= 5, "the step before did not pass");
    // Ctrl+E opens the export sheet on its Video page; "Export video" is its
    // accent button, lower right in the sheet (the header's Export pill
    // and the inspector's switches are outside the sheet's middle).
    const QRect area = client();
    const QRect sheetArea(area.left() + 300, area.top() + 250, 1000, area.height() - 400);
    const auto largestButton = [&](const QImage &s) {
        QList<test::Blob> found = test::blobsWithPixels(s, kSwitchOn, 3, sheetArea, 1500);
        std::sort(found.begin(), found.end(), [](const test::Blob &a, const test::Blob &b) { return a.pixels > b.pixels; });
        return found.isEmpty() ? QRect() : found.first().box;
    };
    pointerAway();
    QVERIFY(key(QStringLiteral("ctrl+e")));
    QRect exportVideo;
    shotUntil(QStringLiteral("step6_sheet"), [&](const QImage &s) {
        exportVideo = largestButton(s);
        return exportVideo.width() >= 80 && exportVideo.height() >= 25 && exportVideo.height() <= 50;
    });
    QVERIFY2(exportVideo.width() >= 80, qPrintable(describe(exportVideo)));
    QVERIFY(click(exportVideo.center()));
    const QString saveName = test::exactName(QStringLiteral("Export MP4"));
    const QString save = m_screen.waitForWindow(saveName, kWaitMs, 300);
    QVERIFY2(!save.isEmpty(), "no save dialog for the MP4");
    const QString mp4 = m_dir.filePath(QStringLiteral("exports/take.mp4"));
    QVERIFY(QDir().mkpath(QFileInfo(mp4).absolutePath()));
    QTest::qWait(1000);
    QVERIFY(m_screen.key(save, QStringLiteral("ctrl+a")));
    QCOMPARE(x({"type", "--delay", "10", mp4}), 0);
    screenshot(QStringLiteral("step6_save_mp4"));
    QVERIFY(m_screen.key(save, QStringLiteral("Return")));
    test::MediaProbe exported;
    QDeadlineTimer exportedBy(180000);
    do {
        QTest::qWait(1000);
        exported = QFile::exists(mp4) ? probeMedia(mp4) : test::MediaProbe();
    } while ((exported.codecs.size() < 2 || exported.duration <= 0) && !exportedBy.hasExpired());
    screenshot(QStringLiteral("step6_mp4_done"));
    QCOMPARE(exported.codecs, QStringList({QStringLiteral("h264"), QStringLiteral("aac")}));
    // The trim: from 2 s after the start to 2 s before the end of the
    // take's length as the viewer saved it; one frame either way.
    const double length = readJson(m_session + QStringLiteral("/project.json")).value("duration").toDouble();
    const double expected = length - 4.0;
    const double frame = exported.fps > 0 ? 1.0 / exported.fps : 1.0 / 30;
    qInfo("exported %.3f s of video at %.2f fps; trimmed length %.3f s", exported.videoDuration, exported.fps, expected);
    QVERIFY2(qAbs(exported.videoDuration - expected) <= frame + 1e-6,
             qPrintable(QStringLiteral("%1 s, expected %2 s").arg(exported.videoDuration).arg(expected)));

    // The recap as a PowerPoint deck: the sheet's Guide page (two tabs
    // under Video in the sheet's left column), its PowerPoint row (the
    // second of its format rows).
    pointerAway();
    QVERIFY(key(QStringLiteral("ctrl+e")));
    shotUntil(QStringLiteral("step6_sheet_again"), [&](const QImage &s) {
        exportVideo = largestButton(s);
        return exportVideo.width() >= 80 && exportVideo.height() >= 25 && exportVideo.height() <= 50;
    });
    QVERIFY2(exportVideo.width() >= 80, qPrintable(describe(exportVideo)));
    QVERIFY(click(exportVideo.center() + QPoint(-623, -282)));
    QList<QRect> rows;
    shotUntil(QStringLiteral("step6_guide_page"), [&](const QImage &s) {
        rows = blobs(s, kExportRow, 1, sheetArea, 3000);
        rows.removeIf([](const QRect &r) { return r.width() < 300 || r.height() < 30 || r.height() > 44; });
        return rows.size() == 4;
    });
    QVERIFY2(rows.size() == 4, qPrintable(QString::number(rows.size())));
    QVERIFY(click(rows.at(1).center()));
    const QString deckName = test::exactName(QStringLiteral("Export Session Recap"));
    const QString deckSave = m_screen.waitForWindow(deckName, kWaitMs, 300);
    QVERIFY2(!deckSave.isEmpty(), "no save dialog for the deck");
    const QString pptx = m_dir.filePath(QStringLiteral("exports/recap.pptx"));
    QTest::qWait(1000);
    QVERIFY(m_screen.key(deckSave, QStringLiteral("ctrl+a")));
    QCOMPARE(x({"type", "--delay", "10", pptx}), 0);
    QVERIFY(m_screen.key(deckSave, QStringLiteral("Return")));
    const QString boxName = test::exactName(QStringLiteral("Recap exported"));
    const QString box = m_screen.waitForWindow(boxName, 120000, 300);
    QVERIFY2(!box.isEmpty(), "no message after the deck's export");
    screenshot(QStringLiteral("step6_deck_done"));
    QDeadlineTimer closedBy(kWaitMs);
    while (!m_screen.findWindow(boxName).isEmpty() && !closedBy.hasExpired()) {
        m_screen.key(m_screen.findWindow(boxName), QStringLiteral("Escape"));
        QTest::qWait(1000);
    }
    QVERIFY(QFile::exists(pptx));
    QByteArray output;
    QCOMPARE(test::runProcess(QStringLiteral("unzip"), {"-t", pptx}, &output, 60000), 0);
    QVERIFY2(output.contains("No errors detected"), output.constData());

    // LibreOffice reads it: its PDF has a page per recap item with a
    // picture, and a cover when the session has a summary.
    const QString pdfDir = m_dir.filePath(QStringLiteral("exports/pdf"));
    QCOMPARE(test::runProcess(QStringLiteral("soffice"),
                              {QStringLiteral("-env:UserInstallation=file://") + m_dir.filePath(QStringLiteral("lo-profile")),
                               "--headless", "--convert-to", "pdf", "--outdir", pdfDir, pptx},
                              &output, 240000),
             0);
    const QString pdf = pdfDir + QStringLiteral("/recap.pdf");
    QVERIFY2(QFile::exists(pdf), output.constData());
    QCOMPARE(test::runProcess(QStringLiteral("pdfinfo"), {pdf}, &output, 60000), 0);
    const int pages = QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)")).match(QString::fromUtf8(output)).captured(1).toInt();
    const QJsonObject recap = liveRecap();
    int pictured = 0;
    for (const QJsonValue &item : recap.value("items").toArray()) {
        const QString picture = item.toObject().value("file").toString();
        const QString absolute = QFileInfo(picture).isAbsolute()
            ? picture : QFileInfo(recap.value("path").toString()).absolutePath() + QLatin1Char('/') + picture;
        pictured += !picture.isEmpty() && QFileInfo(absolute).size() > 0;
    }
    const bool cover = !readJson(m_session + QStringLiteral("/summary.json")).isEmpty();
    qInfo("deck: %d pages, %d pictured items, cover %d", pages, pictured, int(cover));
    QVERIFY(pictured >= 3);
    QCOMPARE(pages, pictured + (cover ? 1 : 0));
    m_step = 6;
}

// ---- 7 ---------------------------------------------------------------------------------

void InstalledProgramEndToEndTest::drawerAndLocalApiListTheSession()
{
    QVERIFY2(m_step >= 4, "no session was made");
    // Back to the console: Esc closes a sheet still open, and the header's
    // "Done" (its right end) leaves the take.
    QVERIFY(key(QStringLiteral("Escape")));
    QTest::qWait(1000);
    screenshot(QStringLiteral("step7_before_done"));
    // The window is titled "Velmarinth" again once the console is back. With
    // no sheet open, Escape alone leaves the editor; on a loaded machine a
    // click that lands while a closing sheet still covers the header is
    // taken by the sheet. So, until the title changes: "Done" (the header's
    // right end, read off the window where it is now), then Escape again.
    QString consoleWindow = m_screen.waitForWindow(QStringLiteral("^Velmarinth$"), 2000, 300);
    QStringList tried;
    for (int attempt = 0; attempt < 6 && consoleWindow.isEmpty(); ++attempt) {
        const QString editorWindow = findMainWindow();
        const QRect editor = editorWindow.isEmpty() ? QRect() : m_screen.windowArea(editorWindow);
        if (attempt % 2 == 0 && editor.width() > 100) {
            tried << QStringLiteral("Done at %1").arg(describe(editor));
            QVERIFY(click(QPoint(editor.right() - 43, editor.top() + 51)));
        } else if (!editorWindow.isEmpty()) {
            tried << QStringLiteral("Escape");
            m_screen.key(editorWindow, QStringLiteral("Escape"));
        }
        consoleWindow = m_screen.waitForWindow(QStringLiteral("^Velmarinth$"), 15000, 300);
    }
    if (consoleWindow.isEmpty())
        consoleWindow = m_screen.waitForWindow(QStringLiteral("^Velmarinth$"), kWaitMs, 300);
    if (!tried.isEmpty())
        qInfo().noquote() << "back to the console after:" << tried.join(QStringLiteral(", "));
    m_window = consoleWindow;
    QVERIFY2(!m_window.isEmpty(),
             qPrintable(QStringLiteral("the console did not come back; shown: ") + shownWindows().join(QStringLiteral(" | "))));
    const QImage console = shotUntil(QStringLiteral("step7_console"), [this](const QImage &s) { return !chipDot(s).isEmpty(); });
    // Ctrl+L slides the drawer up from the bottom of the content with the
    // session's card: its thumbnail is the phone's picture.
    const QRect area = client();
    const QRect lower(area.left(), area.bottom() - 450, area.width(), 450);
    const auto pictures = [&](const QImage &s) { return blobs(s, kPhone, 30, lower, 300).size(); };
    const auto changed = [&](const QImage &s) {
        qint64 differing = 0;
        for (int y = lower.top(); y <= lower.bottom(); y += 2)
            for (int x = lower.left(); x <= lower.right(); x += 2)
                differing += (s.pixel(x, y) & 0xFFFFFF) != (console.pixel(x, y) & 0xFFFFFF);
        return differing > (lower.width() / 2) * (lower.height() / 2) / 5;
    };
    QVERIFY(key(QStringLiteral("ctrl+l")));
    QImage drawer = shotUntil(QStringLiteral("step7_drawer"), [&](const QImage &s) { return changed(s) && pictures(s) >= 1; }, 20000);
    if (!changed(drawer)) {
        // A key a starved window had not taken yet: Ctrl+L only ever opens the drawer.
        QVERIFY(key(QStringLiteral("ctrl+l")));
        drawer = shotUntil(QStringLiteral("step7_drawer"), [&](const QImage &s) { return changed(s) && pictures(s) >= 1; });
    }
    QVERIFY2(changed(drawer) && pictures(drawer) >= 1, "no drawer with the session's card");

    // The local API: the session with its keyframe count, and a keyframe
    // (named by its picture's name without ".png") that is its file byte
    // for byte.
    const QString id = QFileInfo(m_session).fileName();
    const QJsonObject list = localApi(QStringLiteral("/api/sessions"));
    QJsonObject listed;
    for (const QJsonValue &s : list.value("sessions").toArray())
        if (s.toObject().value("id").toString() == id)
            listed = s.toObject();
    QVERIFY2(!listed.isEmpty(), QJsonDocument(list).toJson().constData());
    const QJsonObject session = readJson(m_session + QStringLiteral("/session.json"));
    QCOMPARE(listed.value("keyframe_count").toInt(), session.value("keyframes").toArray().size());
    const QString framePath = session.value("keyframes").toArray().first().toObject().value("frame_path").toString();
    QVERIFY(!framePath.isEmpty());
    const QRegularExpression listening(QStringLiteral("local API listening on 127\\.0\\.0\\.1:(\\d+)"));
    const QString port = listening.match(QString::fromUtf8(m_rig.log())).captured(1);
    const QString served = m_dir.filePath(QStringLiteral("served_keyframe"));
    QByteArray out;
    QCOMPARE(test::runPython({QStringLiteral("-c"),
                              QStringLiteral("import sys,urllib.request\n"
                                             "open(sys.argv[2],'wb').write(urllib.request.urlopen(sys.argv[1], timeout=30).read())\n"),
                              QStringLiteral("http://127.0.0.1:%1/api/sessions/%2/keyframes/%3")
                                  .arg(port, id, QFileInfo(framePath).completeBaseName()),
                              served},
                             &out),
             0);
    QVERIFY2(QFileInfo(served).size() > 0, out.constData());
    QCOMPARE(test::runProcess(QStringLiteral("cmp"), {served, m_session + QLatin1Char('/') + framePath}, &out), 0);
    m_step = std::max(m_step, 7);
}

// ---- 8 ---------------------------------------------------------------------------------

void InstalledProgramEndToEndTest::quitThenSecondStart()
{
    QVERIFY2(m_step >= 1, "the program never started");
    // The refresh token the program keeps, to look for in its log.
    const auto stored = Auth::readCredential(QStringLiteral("refresh_token"));
    QVERIFY(stored.status == Auth::CredentialStatus::Ok);
    const QByteArray refreshToken = stored.secret;
    QVERIFY(!refreshToken.isEmpty());

    // Ctrl+Q quits in order.
    m_window = findMainWindow().isEmpty() ? m_window : findMainWindow();
    QVERIFY(key(QStringLiteral("ctrl+q")));
    QVERIFY2(m_rig.waitForExit(test::ProgramRig::kStopMs), "the program did not end after Ctrl+Q");
    const QByteArray log = m_rig.log();
    QVERIFY2(log.contains("VelmarinthApp stopped."), log.right(3000).constData());

    // Every usage event came from one device, in order: "app_launched"
    // first, "export_completed" later.
    const QJsonArray events = m_rig.usageEvents();
    QVERIFY(!events.isEmpty());
    QStringList names;
    QSet<QString> devices;
    QString lastTime;
    for (const QJsonValue &v : events) {
        const QJsonObject e = v.toObject();
        names << e.value("name").toString();
        devices << e.value("device").toString();
        const QString time = e.value("time").toString();
        QVERIFY2(time >= lastTime, qPrintable(time + QStringLiteral(" after ") + lastTime));
        lastTime = time;
    }
    QCOMPARE(devices.size(), 1);
    QVERIFY(!devices.values().first().isEmpty());
    QCOMPARE(names.first(), QStringLiteral("app_launched"));
    QVERIFY2(names.contains(QStringLiteral("export_completed")), qPrintable(names.join(QLatin1Char(' '))));
    QVERIFY(names.contains(QStringLiteral("focus_prompt")));

    // The log and standard error hold no secret and no failed connection.
    QFile err(m_dir.filePath(QStringLiteral("program.stderr")));
    QVERIFY(err.open(QIODevice::ReadOnly));
    const QByteArray stderrText = err.readAll();
    for (const QByteArray &text : {log, stderrText}) {
        QVERIFY(!text.contains(kPassword.toUtf8()));
        QVERIFY(!text.contains(refreshToken));
        QVERIFY2(!text.contains("QObject::connect"), text.mid(text.indexOf("QObject::connect"), 300).constData());
    }

    // The first start made the installed entry the scheme's handler.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_DIRS"), m_prefix + QStringLiteral("/share:/usr/share"));
    QByteArray handler;
    QCOMPARE(test::runProcess(QStringLiteral("xdg-mime"), {"query", "default", "x-scheme-handler/velmarinth"}, &handler,
                              30000, {}, env),
             0);
    QCOMPARE(handler.trimmed(), (kEntryId + QStringLiteral(".desktop")).toUtf8());

    // The second start: signed in from the keyring, no tour, the session on
    // the shelf (its thumbnail is the phone's picture).
    QVERIFY(m_rig.restart(m_desktop.display(), m_dir.filePath(QStringLiteral("program2.stderr"))));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Signed in as ") + kEmail, kWaitMs));
    m_window = m_screen.waitForWindow(kMainWindowName, kWaitMs, 200);
    QVERIFY(!m_window.isEmpty());
    const QImage shelf = shotUntil(QStringLiteral("step8_second_start"), [this](const QImage &s) {
        return countNear(s, kPhone, client(), 30) > 500;
    });
    QVERIFY2(countNear(shelf, kPhone, client(), 30) > 500, "the session is not on the shelf");
    QTest::qWait(3000);
    QVERIFY(!m_rig.log().contains("StartupWizard shown"));
    QVERIFY(m_screen.findWindow(test::exactName(QStringLiteral("Welcome to Velmarinth"))).isEmpty());
    QVERIFY(m_rig.stop());
}

VELMARINTH_NETNS_TEST_MAIN(InstalledProgramEndToEndTest)
#include "tst_installed_program_e2e.moc"
