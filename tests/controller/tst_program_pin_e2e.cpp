// The PIN requirement switched in the real program, as a user switches it:
// a private Xvfb desktop with openbox, the program's own PulseAudio daemon
// and network with avahi-daemon, signed in through the fake web service.
// Only independent readers judge it: ffmpeg's x11grab for what the screen
// shows (the PIN read off it as a user reads it), xdotool for the pointer
// and keys, the program's log, Python's json for settings.json, and the
// scripted phones for what a sender is let do.
//
// In order: started with the PIN off, a phone pairs without one and mirrors;
// during a mirror take the sidebar's settings page turns "Require PIN for
// pairing" on by a click on its switch (settings.json says so); once that
// phone has gone, a phone that pairs without a PIN is refused, and another
// is asked for the PIN the screen shows: a wrong one is refused, the one
// read off the screen pairs and the overlay goes. The full-page settings
// (AirPlay section) show the switch on, and a click turns it off: the next
// phone pairs without a PIN and no PIN appears on the screen.

#include "tests/controller/PinReader.h"
#include "tests/controller/ProgramRig.h"
#include "tests/support/Sanitizers.h"
#include "tests/controller/ScreenReader.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/PhoneSender.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>

using namespace velmarinth;

namespace {

const QSize kScreen(1920, 1080);
const QSize kWindow(1600, 1000);
const QColor kGreen(0x34, 0xD3, 0x99);      // the sidebar header's connected dot
const QColor kChipDot(0x2E, 0xCC, 0x6A);    // the top bar's chip
const QColor kCheckedItem(0x2A, 0x2D, 0x38); // the settings page's checked navigation item
const QColor kFieldInside(0x13, 0x14, 0x19);  // a text field's inside
const QColor kSwitchOn(0x7C, 0x6C, 0xF5);
const QColor kSwitchOff(0x2A, 0x2D, 0x38);
const QString kPhoneName = QStringLiteral("Desk iPhone");
constexpr int kSidebarWidth = 380;
constexpr int kNavColumn = 316;
constexpr int kNavStep = 58; // navigation items are 52 px high, 6 apart
// Every wait of the program's answer: a loaded machine under the
// sanitizers is slow, and nothing here is judged on time.
constexpr int kWaitMs = test::sanitizerBound(45000);

using test::blobs;
using test::boundsOf;
using test::describe;
using test::near;

// The switch tracks in `within`, top to bottom: areas of the "on" or "off"
// track colour about 32 x 18 (the knob inside, a focus ring around a
// focused one).
QList<QRect> switchTracks(const QImage &shot, const QRect &within)
{
    QList<QRect> tracks = blobs(shot, kSwitchOn, 3, within, 80) + blobs(shot, kSwitchOff, 1, within, 80);
    tracks.removeIf([](const QRect &r) { return r.width() < 26 || r.width() > 40 || r.height() < 14 || r.height() > 26; });
    std::sort(tracks.begin(), tracks.end(), [](const QRect &a, const QRect &b) { return a.top() < b.top(); });
    return tracks;
}

// Whether the switch whose track is `track` shows on: the track's colour
// at its left end (the knob sits at the right while on, at the left while
// off).
bool switchShowsOn(const QImage &shot, const QRect &track)
{
    return near(shot.pixelColor(track.left() + 4, track.center().y()), kSwitchOn, 3);
}

bool switchShowsOff(const QImage &shot, const QRect &track)
{
    return near(shot.pixelColor(track.right() - 4, track.center().y()), kSwitchOff, 1);
}

QString json(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

} // namespace

class ProgramPinEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void phonePairsWithoutPinAtFirst();
    void sidebarSwitchTurnsThePinOn();
    void nextPairingNeedsThePinOnTheScreen();
    void fullPageSwitchTurnsThePinOff();
    void nextPairingNeedsNoPinAgain();

private:
    QImage screenshot(const QString &name) { return m_screen.screenshot(name); }
    int x(const QStringList &args, QByteArray *output = nullptr) { return m_screen.xdotool(args, output); }
    bool click(const QPoint &at) { return m_screen.click(at); }
    // The program's window (a new X window after Focus Mode), its client
    // area on the screen.
    QString findWindow() { return m_screen.findWindow(QStringLiteral("^Velmarinth$")); }
    QRect clientArea() { return m_screen.windowArea(m_window); }
    QRect sidebarArea();
    // The band at the top of the window with the menu bar and the top bar.
    QRect topBand() { return QRect(clientArea().topLeft(), QSize(kWindow.width(), 100)); }
    QRect chipDot(const QImage &shot);
    QRect checkedNavItem(const QImage &shot);
    QString iniFile() const;
    // A key of settings.json as Python's json reads it (null when absent).
    QJsonValue storedSetting(const QString &key) { return m_rig.storedSetting(key); }
    bool waitForStored(const QString &key, const QJsonValue &value);
    // A phone that pairs without a PIN: its verification's answer. Each
    // phone here is another device: its own pairing identifier (a device
    // that names the identifier of one paired before with another key is
    // refused).
    QJsonObject pairWithoutPin(test::PhoneSender &phone, const QString &name);
    // The last line of the program's log holding the marker, from the marker on.
    QString lastLogLine(const QString &marker) const;
    // Whether the log's last header status becomes the given idle one and
    // its last chip text the ready one (a bounded poll).
    bool waitForIdleIndicators(const QString &idleStatus);

    test::ProgramRig m_rig;
    test::DesktopSession m_desktop;
    QTemporaryDir m_dir;
    test::ScreenReader m_screen {m_desktop, kScreen, m_dir.path(), QStringLiteral("pin_e2e_")};
    QString m_clip;
    QString m_window;
    test::PhoneSender m_mirroring; // the first phone, mirroring during the take
    bool m_started = false;
    bool m_pinOn = false;
    bool m_pinPaired = false;
    bool m_pinOff = false;
};

void ProgramPinEndToEndTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    for (const char *tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "ffmpeg", "avahi-daemon"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(m_rig.prepare(&error), qPrintable(error));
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

    // The first phone's picture: green, ten frames a second for three
    // minutes (it mirrors until the PIN has been switched on, on a slow
    // machine too).
    m_clip = m_dir.filePath(QStringLiteral("portrait.h264"));
    QByteArray output;
    QVERIFY2(test::encodePhoneClip(QStringLiteral("color=c=0x20B050:s=360x780:r=10"), 1800, m_clip, &output),
             output.constData());
}

void ProgramPinEndToEndTest::cleanupTestCase()
{
    m_rig.keepLog(QStringLiteral("pin_e2e_airplay.log"));
    m_mirroring.stop();
    m_rig.kill();
    m_desktop.stop();
}

QString ProgramPinEndToEndTest::iniFile() const
{
    return test::TestEnv::root() + QStringLiteral("/config/Velmarinth/Velmarinth.conf");
}

bool ProgramPinEndToEndTest::waitForStored(const QString &key, const QJsonValue &value)
{
    QDeadlineTimer by(kWaitMs);
    while (storedSetting(key) != value && !by.hasExpired())
        QTest::qWait(250);
    return storedSetting(key) == value;
}

QRect ProgramPinEndToEndTest::sidebarArea()
{
    const QRect client = clientArea();
    return QRect(client.right() - kSidebarWidth + 1, client.top(), kSidebarWidth, client.height());
}

QRect ProgramPinEndToEndTest::chipDot(const QImage &shot)
{
    const QRect dot = boundsOf(shot, kChipDot, topBand(), 12);
    return dot.width() >= 5 && dot.width() <= 14 && dot.height() >= 5 && dot.height() <= 14 ? dot : QRect();
}

QRect ProgramPinEndToEndTest::checkedNavItem(const QImage &shot)
{
    const QRect area = clientArea();
    const QList<QRect> items =
        blobs(shot, kCheckedItem, 0, QRect(area.left(), area.top(), kNavColumn, area.height()), 5000);
    return items.size() == 1 ? items.first() : QRect();
}

QJsonObject ProgramPinEndToEndTest::pairWithoutPin(test::PhoneSender &phone, const QString &name)
{
    const QJsonObject device {{"port", 7100}, {"name", name}, {"identifier", QStringLiteral("phone-") + name}};
    if (!phone.start() || !phone.call("connect", device).value("connected").toBool()
        || phone.call("info").value("status").toInt() != 200)
        return {{"error", "no connection"}};
    const QJsonObject transient = phone.call("pair_transient");
    if (transient.value("status").toInt() != 200)
        return {{"error", "transient pairing answered " + json(transient)}};
    return phone.call("verify");
}

QString ProgramPinEndToEndTest::lastLogLine(const QString &marker) const
{
    const QString log = QString::fromUtf8(m_rig.log());
    const qsizetype at = log.lastIndexOf(marker);
    if (at < 0)
        return QString();
    const qsizetype end = log.indexOf(QLatin1Char('\n'), at);
    return log.mid(at, end < 0 ? -1 : end - at).trimmed();
}

bool ProgramPinEndToEndTest::waitForIdleIndicators(const QString &idleStatus)
{
    QString status;
    QString chip;
    QDeadlineTimer by(kWaitMs);
    do {
        status = lastLogLine(QStringLiteral("Connection status:"));
        chip = lastLogLine(QStringLiteral("Top bar chip shows"));
        if (status == idleStatus && chip.startsWith(QStringLiteral("Top bar chip shows \"AirPlay ready · visible as “")))
            return true;
        QTest::qWait(200);
    } while (!by.hasExpired());
    qWarning().noquote() << "expected" << idleStatus << "| last status:" << status << "| last chip:" << chip;
    return false;
}

void ProgramPinEndToEndTest::phonePairsWithoutPinAtFirst()
{
    QVERIFY(m_rig.start(m_desktop.display(), m_dir.filePath(QStringLiteral("sessions")), false,
                        m_dir.filePath(QStringLiteral("program.stderr"))));
    QVERIFY(m_rig.waitForLog(QStringLiteral("PIN mode: OFF")));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Connection status: Waiting for AirPlay connection..."), kWaitMs));
    QDeadlineTimer by(kWaitMs);
    while (m_window.isEmpty() && !by.hasExpired()) {
        m_window = findWindow();
        QTest::qWait(200);
    }
    QVERIFY(!m_window.isEmpty());
    QCOMPARE(x({"windowsize", "--sync", m_window, QString::number(kWindow.width()), QString::number(kWindow.height())}),
             0);
    QCOMPARE(x({"windowmove", "--sync", m_window, "0", "0"}), 0);
    // The console's source is the phone (Ctrl+4): its Record makes a mirror
    // take once the phone is there.
    x({"windowactivate", "--sync", m_window});
    QCOMPARE(x({"key", "--clearmodifiers", "ctrl+4"}), 0);
    QVERIFY(m_rig.waitForLog(QStringLiteral("Console source changed: iphone"), kWaitMs));

    // Open pairing: the phone's own key, no PIN asked, and it mirrors.
    const QJsonObject verified = pairWithoutPin(m_mirroring, kPhoneName);
    QVERIFY2(verified.value("encrypted").toBool(), qPrintable(json(verified)));
    QCOMPARE(m_mirroring.call("setup_session").value("status").toInt(), 200);
    QCOMPARE(m_mirroring.call("setup_streams", {{"stream_connection_id", 6161}}).value("status").toInt(), 200);
    QCOMPARE(m_mirroring.call("record").value("status").toInt(), 200);
    QVERIFY(m_mirroring.call("stream", {{"clip", m_clip}, {"fps", 10}}).value("started").toBool());
    QVERIFY(m_rig.waitForLog(QStringLiteral("Device connected: \"%1\"").arg(kPhoneName), kWaitMs));
    QVERIFY(!m_rig.log().contains("PIN display requested"));
    QCOMPARE(storedSetting(QStringLiteral("require_pin")), QJsonValue(false));
    m_started = true;
}

void ProgramPinEndToEndTest::sidebarSwitchTurnsThePinOn()
{
    QVERIFY(m_started);
    // The sidebar belongs to the live picture: a mirror take from the
    // console (Ctrl+Shift+R) runs in Focus Mode, and Esc leaves Focus Mode
    // with the take going on in the window and the sidebar open.
    QVERIFY(m_rig.waitForLog(QStringLiteral("[TIMING] First decoded VIDEO frame"), kWaitMs));
    x({"windowactivate", "--sync", m_window});
    QCOMPARE(x({"key", "--clearmodifiers", "ctrl+shift+r"}), 0);
    QVERIFY(m_rig.waitForLog(QStringLiteral("Stage Record (iphone) -> iPhone recording flow."), kWaitMs));
    QVERIFY(m_rig.waitForLog(QStringLiteral("applyIPhoneFocusRecordingChrome: done on= true"), kWaitMs));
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
        const QString id = findWindow();
        if (!id.isEmpty())
            m_window = id;
        client = clientArea();
    } while (client.width() < 1500 && !backBy.hasExpired());
    QVERIFY2(client.width() >= 1500, qPrintable(describe(client)));

    // The sidebar's connected header: its green dot at the top left, the
    // gear its last control, 12 px in from the right edge.
    QImage shot;
    QRect dot;
    QDeadlineTimer openBy(kWaitMs);
    do {
        QTest::qWait(400);
        shot = screenshot(QStringLiteral("sidebar_open"));
        const QRect side = sidebarArea();
        dot = boundsOf(shot, kGreen, QRect(side.left(), side.top(), 60, 200), 12);
    } while ((dot.width() < 5 || dot.width() > 9) && !openBy.hasExpired());
    QVERIFY2(dot.width() >= 5 && dot.width() <= 9, qPrintable(describe(dot)));
    const QRect header(sidebarArea().left(), dot.center().y() - 22, kSidebarWidth, 44);
    QVERIFY(click(QPoint(header.right() - 12 - 14, header.center().y())));

    // The settings page: voice clarity and echo cancellation (on) show
    // first.
    const QRect body(sidebarArea().left(), header.bottom() + 10, kSidebarWidth,
                     sidebarArea().bottom() - header.bottom() - 10);
    QList<QRect> tracks;
    QDeadlineTimer pageBy(kWaitMs);
    do {
        QTest::qWait(400);
        shot = screenshot(QStringLiteral("sidebar_settings"));
        tracks = switchTracks(shot, body);
    } while (tracks.size() < 2 && !pageBy.hasExpired());
    QVERIFY2(tracks.size() >= 2, qPrintable(QString::number(tracks.size())));
    QVERIFY(switchShowsOn(shot, tracks.at(0)) && switchShowsOn(shot, tracks.at(1)));

    // "Require PIN for pairing" is the switch right under the receiver
    // name's field (the page's one text field): the page is scrolled with
    // the wheel, over the body's margin left of the cards, until that
    // switch is whole on the screen.
    const auto pinUnderTheNameField = [&](const QImage &image) {
        QList<QRect> fields = blobs(image, kFieldInside, 0, body, 3000);
        fields.removeIf([](const QRect &r) { return r.width() < 250 || r.height() < 28 || r.height() > 44; });
        if (fields.size() != 1)
            return QRect();
        for (const QRect &track : switchTracks(image, body))
            if (track.top() > fields.first().bottom())
                return track.bottom() < body.bottom() - 4 ? track : QRect();
        return QRect();
    };
    QRect pin;
    QDeadlineTimer scrolledBy(kWaitMs);
    for (;;) {
        shot = screenshot(QStringLiteral("sidebar_pin_row"));
        pin = pinUnderTheNameField(shot);
        if (!pin.isEmpty() || scrolledBy.hasExpired())
            break;
        x({"mousemove", "--sync", QString::number(body.left() + 7), QString::number(body.center().y()), "click",
           "--repeat", "2", "5"});
        QTest::qWait(400);
    }
    QVERIFY2(!pin.isEmpty(), qPrintable(describe(body)));
    QVERIFY2(switchShowsOff(shot, pin), qPrintable(describe(pin)));
    QVERIFY(click(pin.center()));
    QVERIFY(m_rig.waitForLog(QStringLiteral("PIN toggle changed: ON"), kWaitMs));
    QVERIFY(waitForStored(QStringLiteral("require_pin"), QJsonValue(true)));
    QDeadlineTimer shownBy(kWaitMs);
    do {
        QTest::qWait(300);
        shot = screenshot(QStringLiteral("sidebar_pin_on"));
    } while (!switchShowsOn(shot, pin) && !shownBy.hasExpired());
    QVERIFY(switchShowsOn(shot, pin));
    QCOMPARE(QString::fromUtf8(m_rig.log()).count(QStringLiteral("PIN toggle changed:")), 1);
    m_pinOn = true;
}

void ProgramPinEndToEndTest::nextPairingNeedsThePinOnTheScreen()
{
    QVERIFY(m_pinOn);
    // The mirroring phone goes (its take pauses for it, the window stays
    // as it was).
    const QString teardown = QStringLiteral("Full teardown -- resetting for reconnection");
    int teardowns = int(QString::fromUtf8(m_rig.log()).count(teardown));
    m_mirroring.call("stop_stream");
    QCOMPARE(m_mirroring.call("teardown").value("status").toInt(), 200);
    m_mirroring.stop();
    QVERIFY(m_rig.waitForLog(teardown, kWaitMs, ++teardowns));
    // What the header says with no phone (the paused take's words), once
    // the teardown has said it.
    QString idleStatus;
    QDeadlineTimer statusBy(kWaitMs);
    do {
        const QString log = QString::fromUtf8(m_rig.log());
        if (log.lastIndexOf(QStringLiteral("Connection status:")) > log.lastIndexOf(teardown))
            idleStatus = lastLogLine(QStringLiteral("Connection status:"));
        else
            QTest::qWait(200);
    } while (idleStatus.isEmpty() && !statusBy.hasExpired());
    QVERIFY(!idleStatus.isEmpty());
    QVERIFY2(!idleStatus.contains(QStringLiteral("Connecting")), qPrintable(idleStatus));

    // A phone that pairs as before, without a PIN, is not let in: its
    // verification is refused and it may not set a session up.
    {
        test::PhoneSender open;
        const QJsonObject verified = pairWithoutPin(open, QStringLiteral("Open iPhone"));
        QVERIFY2(!verified.value("encrypted").toBool() && verified.value("m4_error").toBool(),
                 qPrintable(json(verified)));
        QVERIFY(open.call("setup_session").value("status").toInt() != 200);
        open.stop();
    }
    // The refusal ends its "connecting": the header says the receiver waits
    // again and the chip is back to ready.
    QVERIFY(m_rig.waitForLog(QStringLiteral("Connection status: Connecting: Open iPhone"), kWaitMs));
    QVERIFY(waitForIdleIndicators(idleStatus));

    // Another asks for the PIN: the screen shows it.
    test::PhoneSender phone;
    QVERIFY(phone.start());
    QVERIFY(phone.call("connect", {{"port", 7100}, {"name", QStringLiteral("PIN iPhone")}}).value("connected").toBool());
    QCOMPARE(phone.call("info").value("status").toInt(), 200);
    QCOMPARE(phone.call("pin_start").value("status").toInt(), 200);
    QVERIFY(m_rig.waitForLog(QStringLiteral("PIN display requested: SHOW"), kWaitMs));
    QString pin;
    QDeadlineTimer shownBy(kWaitMs);
    do {
        QTest::qWait(300);
        pin = test::readPin(screenshot(QStringLiteral("pin")));
    } while (pin.size() != 4 && !shownBy.hasExpired());
    QVERIFY2(pin.size() == 4, "no four-digit PIN on the screen");

    // A mistyped PIN (every digit one off) is refused; the PIN stays up and
    // the one read off the screen pairs.
    QString wrong;
    for (const QChar digit : pin)
        wrong += QString::number((digit.digitValue() + 1) % 10);
    const QJsonObject refused = phone.call("pair_pin", {{"pin", wrong}});
    QVERIFY2(!refused.value("m2_ok").toBool() && !refused.value("m6_ok").toBool(), qPrintable(json(refused)));
    QVERIFY(m_rig.waitForLog(QStringLiteral("PIN verification FAILED"), kWaitMs));
    // (This phone comes from the first one's address, whose session already
    // has a name: its GET /info reports nothing new.) Its refusal reaches the
    // window, which stays idle.
    QVERIFY(m_rig.waitForLog(QStringLiteral("Pairing refused"), kWaitMs, 2));
    QVERIFY(waitForIdleIndicators(idleStatus));
    QCOMPARE(test::readPin(screenshot(QStringLiteral("pin_after_wrong"))), pin);
    const QJsonObject paired = phone.call("pair_pin", {{"pin", pin}});
    QVERIFY2(paired.value("m6_ok").toBool(), qPrintable(QStringLiteral("read %1: ").arg(pin) + json(paired)));
    const QJsonObject verified = phone.call("verify");
    QVERIFY2(verified.value("encrypted").toBool(), qPrintable(json(verified)));
    QCOMPARE(phone.call("setup_session").value("status").toInt(), 200);

    // Pairing has ended: the overlay goes.
    QVERIFY(m_rig.waitForLog(QStringLiteral("PIN dismiss requested"), kWaitMs));
    QImage gone;
    QDeadlineTimer goneBy(kWaitMs);
    do {
        QTest::qWait(300);
        gone = screenshot(QStringLiteral("pin_gone"));
    } while (!test::readPin(gone).isEmpty() && !goneBy.hasExpired());
    QVERIFY(test::readPin(gone).isEmpty());
    teardowns = int(QString::fromUtf8(m_rig.log()).count(teardown));
    QCOMPARE(phone.call("teardown").value("status").toInt(), 200);
    phone.stop();
    QVERIFY(m_rig.waitForLog(teardown, kWaitMs, teardowns + 1));
    m_pinPaired = true;
}

void ProgramPinEndToEndTest::fullPageSwitchTurnsThePinOff()
{
    QVERIFY(m_pinPaired);
    // The top bar's chip opens the full-page settings on their first
    // section.
    QImage shot;
    QRect dot;
    QDeadlineTimer barBy(kWaitMs);
    do {
        QTest::qWait(400);
        shot = screenshot(QStringLiteral("before_settings"));
        dot = chipDot(shot);
    } while (dot.isEmpty() && !barBy.hasExpired());
    QVERIFY2(!dot.isEmpty(), qPrintable(describe(boundsOf(shot, kChipDot, topBand(), 12))));
    QVERIFY(click(dot.center() + QPoint(40, 0)));
    QRect first;
    QDeadlineTimer pageBy(kWaitMs);
    do {
        QTest::qWait(400);
        shot = screenshot(QStringLiteral("settings_page"));
        first = checkedNavItem(shot);
    } while ((first.isEmpty() || !chipDot(shot).isEmpty()) && !pageBy.hasExpired());
    QVERIFY2(!first.isEmpty(), qPrintable(describe(first)));

    // AirPlay, the second item: its first switch is "Require PIN for
    // pairing", which shows the PIN on as the sidebar left it.
    QVERIFY(click(first.center() + QPoint(0, kNavStep)));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Settings section shown: AirPlay"), kWaitMs));
    const QRect area = clientArea();
    const QRect content(area.left() + kNavColumn, area.top(), area.width() - kNavColumn, area.height());
    QList<QRect> tracks;
    QRect item;
    QDeadlineTimer sectionBy(kWaitMs);
    do {
        QTest::qWait(400);
        shot = screenshot(QStringLiteral("airplay_section"));
        item = checkedNavItem(shot);
        tracks = switchTracks(shot, content);
    } while ((qAbs(item.center().y() - first.center().y() - kNavStep) > 3 || tracks.isEmpty())
             && !sectionBy.hasExpired());
    QVERIFY2(qAbs(item.center().y() - first.center().y() - kNavStep) <= 3, qPrintable(describe(item)));
    QVERIFY(!tracks.isEmpty());
    const QRect pin = tracks.first();
    QVERIFY2(switchShowsOn(shot, pin), qPrintable(describe(pin)));

    QVERIFY(click(pin.center()));
    QVERIFY(m_rig.waitForLog(QStringLiteral("PIN toggle changed: OFF"), kWaitMs));
    QVERIFY(waitForStored(QStringLiteral("require_pin"), QJsonValue(false)));
    QDeadlineTimer shownBy(kWaitMs);
    do {
        QTest::qWait(300);
        shot = screenshot(QStringLiteral("page_pin_off"));
    } while (!switchShowsOff(shot, pin) && !shownBy.hasExpired());
    QVERIFY(switchShowsOff(shot, pin));
    // One click, one change: the sidebar's click and this one.
    QCOMPARE(QString::fromUtf8(m_rig.log()).count(QStringLiteral("PIN toggle changed:")), 2);
    m_pinOff = true;
}

void ProgramPinEndToEndTest::nextPairingNeedsNoPinAgain()
{
    QVERIFY(m_pinOff);
    // Open pairing again, at once and without a restart: the phone's own
    // key is enough to verify and set a session up, and no PIN was asked.
    test::PhoneSender phone;
    const QJsonObject verified = pairWithoutPin(phone, QStringLiteral("Third iPhone"));
    QVERIFY2(verified.value("encrypted").toBool(), qPrintable(json(verified)));
    QCOMPARE(phone.call("setup_session").value("status").toInt(), 200);
    QCOMPARE(QString::fromUtf8(m_rig.log()).count(QStringLiteral("PIN display requested: SHOW")), 1);
    QVERIFY(test::readPin(screenshot(QStringLiteral("no_pin"))).isEmpty());
    QCOMPARE(phone.call("teardown").value("status").toInt(), 200);
    phone.stop();
    QCOMPARE(storedSetting(QStringLiteral("require_pin")), QJsonValue(false));
}

VELMARINTH_NETNS_TEST_MAIN(ProgramPinEndToEndTest)
#include "tst_program_pin_e2e.moc"
