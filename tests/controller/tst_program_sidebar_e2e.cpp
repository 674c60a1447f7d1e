// The sidebar and the connection pill in the real program, as a user meets
// them: a private Xvfb desktop with openbox, the program's own PulseAudio
// daemon and network with avahi-daemon, signed in through the fake web
// service (an account with two of four tokens left). Only independent readers
// judge it: ffmpeg's x11grab for what the screen shows, xdotool for the
// pointer and keys, the program's log, Python's json for settings.json, the
// INI file, avahi-browse, and the scripted phone for what a sender sees.
//
// In order: the phone names itself and the pill says it is connecting (amber
// dot); it records and the pill turns connected (green dot, Disconnect); a
// mirror take from the console runs in Focus Mode, and Esc leaves it with
// the take going on in the window: the sidebar opens (as leaving Focus Mode
// on the live console does) with the pull tab at its edge; a click on the
// tab shuts it, another opens it: the green connected header and the token
// card with the account's balance; the gear opens the settings page, where
// voice clarity turned off is in the INI file, a new receiver name typed in
// is in settings.json and on the network, and usage data turned off is in
// settings.json; Disconnect on the pill ends the session and the phone sees
// its connection closed; the program quits, and nothing reached the fake's
// analytics after usage data went off.

#include "tests/controller/ProgramRig.h"
#include "tests/controller/ScreenReader.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/PhoneSender.h"
#include "tests/support/TestMain.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>

using namespace velmarinth;

namespace {

const QSize kScreen(1920, 1080);
const QColor kAmber(0xFB, 0xBF, 0x24);  // connecting dot; the token card when low
const QColor kGreen(0x34, 0xD3, 0x99);  // connected dot
const QColor kSwitchOn(0x7C, 0x6C, 0xF5);
const QColor kSwitchOff(0x2A, 0x2D, 0x38);
const QString kPhoneName = QStringLiteral("Desk iPhone");
const QString kNewName = QStringLiteral("Sidebar Studio");
constexpr int kSidebarWidth = 380;

using test::boundsOf;
using test::countNear;
using test::describe;
using test::near;

QList<QRect> switchTracks(const QImage &shot, const QRect &within)
{
    return test::switchTracks(shot, within, kSwitchOn, kSwitchOff);
}

} // namespace

class ProgramSidebarEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void pillFollowsTheConnection();
    void pullTabOpensTheSidebar();
    void settingsPageByRealInput();
    void disconnectFromThePill();

private:
    QImage screenshot(const QString &name) { return m_screen.screenshot(name); }
    int x(const QStringList &args, QByteArray *output = nullptr) { return m_screen.xdotool(args, output); }
    bool click(const QPoint &at) { return m_screen.click(at); }
    QRect clientArea() { return m_screen.windowArea(m_window); }
    // The top band of the window's content left of the sidebar, where the
    // pill sits (its right end 12 px from the content's right edge).
    QRect pillBand(bool sidebarOpen);
    QRect sidebarArea();
    QString iniFile() const;
    // A key of settings.json as Python's json reads it (null when absent).
    QJsonValue storedSetting(const QString &key) { return m_rig.storedSetting(key); }

    test::ProgramRig m_rig;
    test::DesktopSession m_desktop;
    QTemporaryDir m_dir;
    test::ScreenReader m_screen {m_desktop, kScreen, m_dir.path(), QStringLiteral("sidebar_e2e_")};
    QString m_clip;
    QString m_window;
    test::PhoneSender m_phone;
    bool m_connected = false;
    bool m_sidebarOpen = false;
    bool m_analyticsOff = false;
    QDateTime m_analyticsOffAt; // the switch was off by then
    QRect m_header; // the sidebar's connection header on the screen
};

void ProgramSidebarEndToEndTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    for (const char *tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "ffmpeg", "avahi-browse", "avahi-daemon"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(m_rig.prepare(&error), qPrintable(error));
    // Two of four tokens left: the token card shows the balance in its
    // running-low colour, which nothing else in the sidebar uses.
    m_rig.service().addAccount(QStringLiteral("kay@example.com"), QStringLiteral("alan-kay-1940"),
                               {{"tokens_remaining", 2}, {"monthly_remaining", 2}, {"bonus_tokens", 0},
                                {"monthly_token_limit", 4}});
    test::NetworkLab::AvahiOptions avahi;
    avahi.allowInterfaces = {QStringLiteral("eth0")};
    QVERIFY2(m_rig.lab().startAvahi(avahi, &error), qPrintable(error));
    QVERIFY2(m_desktop.start(kScreen), qPrintable(m_desktop.error()));

    // The Focus Mode offer after a connect is a modal question this test
    // does not ask about: turned down for good beforehand.
    QFile ini(iniFile());
    QVERIFY(ini.open(QIODevice::Append));
    ini.write("\n[ui]\nfocusPromptDismissed=true\n");
    ini.close();

    // The phone's picture: green, ten frames a second for two minutes.
    m_clip = m_dir.filePath(QStringLiteral("portrait.h264"));
    QByteArray output;
    QVERIFY2(test::encodePhoneClip(QStringLiteral("color=c=0x20B050:s=720x1560:r=10"), 1200, m_clip, &output),
             output.constData());
}

void ProgramSidebarEndToEndTest::cleanupTestCase()
{
    m_rig.keepLog(QStringLiteral("sidebar_e2e_airplay.log"));
    m_phone.stop();
    m_rig.kill();
    m_desktop.stop();
}

QString ProgramSidebarEndToEndTest::iniFile() const
{
    return test::TestEnv::root() + QStringLiteral("/config/Velmarinth/Velmarinth.conf");
}

QRect ProgramSidebarEndToEndTest::pillBand(bool sidebarOpen)
{
    const QRect client = clientArea();
    const int right = client.right() - (sidebarOpen ? kSidebarWidth : 0);
    return QRect(right - 330, client.top(), 330, 130);
}

QRect ProgramSidebarEndToEndTest::sidebarArea()
{
    const QRect client = clientArea();
    return QRect(client.right() - kSidebarWidth + 1, client.top(), kSidebarWidth, client.height());
}

void ProgramSidebarEndToEndTest::pillFollowsTheConnection()
{
    QVERIFY(m_rig.start(m_desktop.display(), m_dir.filePath(QStringLiteral("sessions")), false,
                        m_dir.filePath(QStringLiteral("program.stderr"))));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Connection status: Waiting for AirPlay connection...")));
    QDeadlineTimer by(45000);
    while (m_window.isEmpty() && !by.hasExpired()) {
        QByteArray found;
        x({"search", "--onlyvisible", "--name", "^Velmarinth$"}, &found);
        m_window = QString::fromUtf8(found).split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
        QTest::qWait(200);
    }
    QVERIFY(!m_window.isEmpty());
    QCOMPARE(x({"windowsize", "--sync", m_window, "1600", "1000"}), 0);
    QCOMPARE(x({"windowmove", "--sync", m_window, "0", "0"}), 0);
    // The console's source is the phone (Ctrl+4): its Record makes a mirror
    // take once the phone is there.
    x({"windowactivate", "--sync", m_window});
    QCOMPARE(x({"key", "--clearmodifiers", "ctrl+4"}), 0);
    QVERIFY(m_rig.waitForLog(QStringLiteral("Console source changed: iphone")));
    QTest::qWait(500);
    // No sender: no pill.
    QImage shot = screenshot(QStringLiteral("no_phone"));
    QCOMPARE(countNear(shot, kAmber, pillBand(false), 12) + countNear(shot, kGreen, pillBand(false), 12), 0);

    // The phone names itself: "Connecting to …", its dot amber.
    QVERIFY(m_phone.start());
    QVERIFY(m_phone.call("connect", {{"port", 7100}, {"name", kPhoneName}}).value("connected").toBool());
    QCOMPARE(m_phone.call("info").value("status").toInt(), 200);
    QCOMPARE(m_phone.call("pair_transient").value("status").toInt(), 200);
    QVERIFY(m_phone.call("verify").value("encrypted").toBool());
    QVERIFY(m_rig.waitForLog(QStringLiteral("Device connecting: \"%1\"").arg(kPhoneName)));
    QRect dot;
    QDeadlineTimer connectingBy(45000);
    do {
        QTest::qWait(300);
        shot = screenshot(QStringLiteral("pill_connecting"));
        dot = boundsOf(shot, kAmber, pillBand(false), 12);
    } while ((dot.width() < 6 || dot.width() > 10) && !connectingBy.hasExpired());
    QVERIFY2(dot.width() >= 6 && dot.width() <= 10 && dot.height() >= 6 && dot.height() <= 10, qPrintable(describe(dot)));
    QCOMPARE(countNear(shot, kGreen, pillBand(false), 12), 0);
    // The connecting pill is 250 px wide: its dot 14 px in from its left
    // end, which is 12 px from the content's right edge.
    const int connectingRight = dot.left() - 14 + 250;

    // Recording: the name and Disconnect, the dot green; the pill widens
    // to 300 px, so its dot moves 50 px to the left.
    QCOMPARE(m_phone.call("setup_session").value("status").toInt(), 200);
    QCOMPARE(m_phone.call("setup_streams", {{"stream_connection_id", 5151}}).value("status").toInt(), 200);
    QCOMPARE(m_phone.call("record").value("status").toInt(), 200);
    QVERIFY(m_phone.call("stream", {{"clips", QJsonArray {m_clip}}, {"fps", 10}}).value("started").toBool());
    QVERIFY(m_rig.waitForLog(QStringLiteral("Device connected: \"%1\"").arg(kPhoneName)));
    QDeadlineTimer connectedBy(45000);
    do {
        QTest::qWait(300);
        shot = screenshot(QStringLiteral("pill_connected"));
        dot = boundsOf(shot, kGreen, pillBand(false), 12);
    } while ((dot.width() < 6 || dot.width() > 10) && !connectedBy.hasExpired());
    QVERIFY2(dot.width() >= 6 && dot.width() <= 10, qPrintable(describe(dot)));
    QCOMPARE(countNear(shot, kAmber, pillBand(false), 12), 0);
    QVERIFY2(qAbs((dot.left() - 14 + 300) - connectingRight) <= 2,
             qPrintable(QStringLiteral("%1 vs %2").arg(dot.left() - 14 + 300).arg(connectingRight)));
    m_connected = true;
}

void ProgramSidebarEndToEndTest::pullTabOpensTheSidebar()
{
    QVERIFY(m_connected);
    QVERIFY(m_rig.waitForLog(QStringLiteral("[TIMING] First decoded VIDEO frame"), 30000));
    // A mirror take from the console (Record, Ctrl+Shift+R).
    // (Activation may be refused while another of the program's windows
    // goes away; the keys then still reach the focused window.)
    const QString recordFlow = QStringLiteral("Stage Record (iphone) -> iPhone recording flow.");
    x({"windowactivate", "--sync", m_window});
    QCOMPARE(x({"key", "--clearmodifiers", "ctrl+shift+r"}), 0);
    if (!m_rig.waitForLog(recordFlow, 20000)) {
        // On a starved desktop the activation may not have come before the
        // key, which then went to no window: once more, as a user would.
        x({"windowactivate", "--sync", m_window});
        QCOMPARE(x({"key", "--clearmodifiers", "ctrl+shift+r"}), 0);
        QVERIFY(m_rig.waitForLog(recordFlow, 45000));
    }
    // The take runs in Focus Mode (the window a frame of the picture); Esc
    // leaves Focus Mode and the take goes on in the window.
    QVERIFY(m_rig.waitForLog(QStringLiteral("applyIPhoneFocusRecordingChrome: done on= true"), 45000));
    QTest::qWait(500);
    QCOMPARE(x({"key", "Escape"}), 0);
    QRect client;
    QDeadlineTimer backBy(60000);
    QDeadlineTimer escapeAgainBy(10000);
    do {
        QTest::qWait(300);
        // A key sent while the frame was still being made may have gone to
        // no window: once more, while the window is still the frame.
        if (escapeAgainBy.hasExpired() && client.isValid() && client.width() < 1500) {
            x({"windowactivate", "--sync", m_window});
            x({"key", "Escape"});
            escapeAgainBy.setRemainingTime(10000);
        }
        // Leaving Focus Mode gives the window a new X window.
        QByteArray found;
        x({"search", "--onlyvisible", "--name", "^Velmarinth$"}, &found);
        const QString id = QString::fromUtf8(found).split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
        if (!id.isEmpty())
            m_window = id;
        client = clientArea();
    } while (client.width() < 1500 && !backBy.hasExpired());
    QVERIFY2(client.width() >= 1500, qPrintable(describe(client)));
    // The tab: a 30 x 90 grey tab over the black around the live picture,
    // at the page's right edge (the sidebar's left edge while it is open,
    // the window's while it is shut).
    QImage shot;
    // (The longest run of its grey down the column: the bars at the top
    // are of a like grey.)
    const auto tabAt = [&](int column) {
        QRect best, run;
        for (int y = client.top(); y <= client.bottom(); ++y) {
            const QColor c = shot.pixelColor(column, y);
            if (c.red() >= 20 && c.red() <= 60 && qAbs(c.red() - c.green()) <= 4 && c.blue() >= c.red()
                && c.blue() - c.red() <= 8) {
                run |= QRect(column, y, 1, 1);
                continue;
            }
            if (run.height() > best.height())
                best = run;
            run = QRect();
        }
        if (run.height() > best.height())
            best = run;
        return best.height() >= 80 && best.height() <= 96 ? best : QRect();
    };
    // The connected header's green dot, at the sidebar's top left.
    const auto headerDot = [&] {
        const QRect side = sidebarArea();
        const QRect dot = boundsOf(shot, kGreen, QRect(side.left(), side.top(), 60, 200), 12);
        return dot.width() >= 5 && dot.width() <= 9 ? dot : QRect();
    };
    const int besideSidebar = client.right() - kSidebarWidth - 5;
    const int atEdge = client.right() - 5;
    // Leaving Focus Mode opens the sidebar on the live console; the tab
    // sits at its edge.
    QRect tab;
    QDeadlineTimer tabBy(45000);
    do {
        QTest::qWait(400);
        shot = screenshot(QStringLiteral("after_focus"));
        tab = tabAt(besideSidebar);
    } while ((tab.isNull() || headerDot().isNull()) && !tabBy.hasExpired());
    QVERIFY2(!tab.isNull() && !headerDot().isNull(), qPrintable(describe(tabAt(atEdge))));

    // A click on the tab shuts the sidebar: the tab moves to the window's
    // edge.
    QVERIFY(click(tab.center()));
    QDeadlineTimer shutBy(45000);
    do {
        QTest::qWait(400);
        shot = screenshot(QStringLiteral("sidebar_shut"));
        tab = tabAt(atEdge);
    } while ((tab.isNull() || !headerDot().isNull()) && !shutBy.hasExpired());
    QVERIFY2(!tab.isNull() && headerDot().isNull(), qPrintable(describe(tabAt(besideSidebar))));

    // Another opens it: "Connected: …" with its green dot, and the token
    // card with the account's two of four tokens in the running-low colour
    // (the ring half drawn).
    QVERIFY(click(tab.center()));
    QRect header;
    int tokenPixels = 0;
    QDeadlineTimer openBy(45000);
    do {
        QTest::qWait(400);
        shot = screenshot(QStringLiteral("sidebar_open"));
        header = headerDot();
        tokenPixels = countNear(shot, kAmber, sidebarArea(), 30);
    } while ((header.isNull() || tokenPixels < 80) && !openBy.hasExpired());
    QVERIFY2(!header.isNull(), qPrintable(describe(header)));
    QVERIFY2(tokenPixels >= 80, qPrintable(QString::number(tokenPixels)));
    m_header = QRect(sidebarArea().left(), header.center().y() - 22, kSidebarWidth, 44);
    m_sidebarOpen = true;
}

void ProgramSidebarEndToEndTest::settingsPageByRealInput()
{
    QVERIFY(m_sidebarOpen);
    // The gear: the header's last control, 12 px in from the right edge.
    QVERIFY(click(QPoint(m_header.right() - 12 - 14, m_header.center().y())));
    QImage shot;
    QList<QRect> tracks;
    QDeadlineTimer pageBy(45000);
    const QRect body(sidebarArea().left(), m_header.bottom() + 10, kSidebarWidth, sidebarArea().bottom() - m_header.bottom() - 10);
    do {
        QTest::qWait(400);
        shot = screenshot(QStringLiteral("settings_page"));
        tracks = switchTracks(shot, body);
    } while (tracks.size() < 2 && !pageBy.hasExpired());
    QVERIFY2(tracks.size() >= 2, qPrintable(QString::number(tracks.size())));
    // Voice clarity is the page's first switch, on by default.
    const QRect voice = tracks.first();
    QVERIFY2(near(shot.pixelColor(voice.left() + 4, voice.center().y()), kSwitchOn, 3), qPrintable(describe(voice)));
    QVERIFY(click(voice.center()));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Voice clarity disabled")));
    QDeadlineTimer storedBy(45000);
    while (QSettings(iniFile(), QSettings::IniFormat).value(QStringLiteral("Audio/voiceClarity"), true).toBool()
           && !storedBy.hasExpired())
        QTest::qWait(100);
    QCOMPARE(QSettings(iniFile(), QSettings::IniFormat).value(QStringLiteral("Audio/voiceClarity")).toString(),
             QStringLiteral("false"));
    QTest::qWait(300);
    shot = screenshot(QStringLiteral("voice_off"));
    QVERIFY(near(shot.pixelColor(voice.right() - 4, voice.center().y()), kSwitchOff, 3));

    // The receiver name: two fields on from the switch just clicked (echo
    // cancellation, then the name); a new name typed in.
    QCOMPARE(x({"key", "--clearmodifiers", "Tab", "Tab", "ctrl+a"}), 0);
    QCOMPARE(x({"type", "--delay", "40", kNewName}), 0);
    QCOMPARE(x({"key", "Return"}), 0);
    QDeadlineTimer nameBy(45000);
    while (storedSetting(QStringLiteral("receiver_name")) != QJsonValue(kNewName) && !nameBy.hasExpired())
        QTest::qWait(250);
    QCOMPARE(storedSetting(QStringLiteral("receiver_name")), QJsonValue(kNewName));
    QTest::qWait(200);
    screenshot(QStringLiteral("renamed"));

    // Usage data off: four fields on from the name (the PIN switch, system
    // audio, the folder's Choose…, usage data), then Space.
    // (Absent until changed: on by default.)
    QVERIFY(storedSetting(QStringLiteral("analytics_enabled")) != QJsonValue(false));
    QCOMPARE(x({"key", "--clearmodifiers", "Tab", "Tab", "Tab", "Tab", "space"}), 0);
    QVERIFY(m_rig.waitForLog(QStringLiteral("Analytics disabled by user")));
    m_analyticsOffAt = QDateTime::currentDateTimeUtc();
    m_rig.service().command(QStringLiteral("clear_requests"));
    m_analyticsOff = true;
    QDeadlineTimer usageBy(45000);
    while (storedSetting(QStringLiteral("analytics_enabled")) != QJsonValue(false) && !usageBy.hasExpired())
        QTest::qWait(250);
    QCOMPARE(storedSetting(QStringLiteral("analytics_enabled")), QJsonValue(false));
    QVERIFY(!m_rig.log().contains("PIN toggle changed"));
    QVERIFY(!m_rig.log().contains("System audio in mirror takes: off"));
    QTest::qWait(200);
    screenshot(QStringLiteral("usage_off"));

    // Phones on the network see the new name.
    bool seen = false;
    QDeadlineTimer seenBy(90000);
    while (!seen && !seenBy.hasExpired()) {
        for (const test::NetworkLab::Service &s : m_rig.lab().browse(QStringLiteral("_airplay._tcp"), kNewName, 5000))
            seen = seen || s.name == kNewName;
        if (!seen)
            QTest::qWait(250);
    }
    QVERIFY2(seen, qPrintable(m_rig.lab().avahiLog().right(2000)));
}

void ProgramSidebarEndToEndTest::disconnectFromThePill()
{
    QVERIFY(m_connected);
    // The pill's green dot left of the sidebar; Disconnect is the pill's
    // last control, 14 px in from its right end (the pill is 300 px wide).
    QImage shot = screenshot(QStringLiteral("before_disconnect"));
    const QRect dot = boundsOf(shot, kGreen, pillBand(m_sidebarOpen), 12);
    QVERIFY2(dot.width() >= 6 && dot.width() <= 10, qPrintable(describe(dot)));
    const int pillLeft = dot.left() - 14;
    QVERIFY(click(QPoint(pillLeft + 300 - 14 - 40, dot.center().y())));
    QVERIFY(m_rig.waitForLog(QStringLiteral("User clicked Disconnect")));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Full teardown -- resetting for reconnection"), 30000));
    // The phone sees its session end: the mirroring connection closed, the
    // control connection gone.
    const QJsonObject streamed = m_phone.call("wait_stream", {{"timeout", 20}}, 30000);
    QVERIFY2(streamed.value("finished").toBool() && !streamed.value("video_error").toString().isEmpty(),
             qPrintable(QJsonDocument(streamed).toJson(QJsonDocument::Compact)));
    QVERIFY(m_phone.call("info").contains(QStringLiteral("error")));
    m_connected = false;
    m_phone.stop();

    // The program quits as at a log-out; with usage data off no event
    // recorded after the switch went off reached the fake service, not even
    // the ones a quit sends. (A batch the program had already sent when the
    // switch went off may still have arrived after it on a slow machine: the
    // regular send comes once a minute.)
    QVERIFY(m_rig.stop());
    if (m_analyticsOff) {
        const QJsonArray batches = m_rig.service().requestsTo(QStringLiteral("/api/v1/analytics/events"));
        QVERIFY2(batches.size() <= 1, qPrintable(QJsonDocument(batches).toJson(QJsonDocument::Compact)));
        for (const QJsonValue &batch : batches) {
            const QJsonObject body =
                QJsonDocument::fromJson(batch.toObject().value(QLatin1String("body")).toString().toUtf8()).object();
            for (const QJsonValue &event : body.value(QLatin1String("events")).toArray()) {
                const QString stamp = event.toObject().value(QLatin1String("client_timestamp")).toString();
                const QDateTime at = QDateTime::fromString(stamp, Qt::ISODateWithMs);
                QVERIFY2(at.isValid() && at <= m_analyticsOffAt,
                         qPrintable(stamp + QStringLiteral(" after ") + m_analyticsOffAt.toString(Qt::ISODateWithMs)));
            }
        }
    }
}

VELMARINTH_NETNS_TEST_MAIN(ProgramSidebarEndToEndTest)
#include "tst_program_sidebar_e2e.moc"
