// The real program, end to end, the way a user meets it: started like
// `make run` on a private Xvfb display with a private HOME, its own
// PulseAudio daemon (a null sink) and a private network namespace. The
// scripted iPhone connects, pairs, verifies, sets video and audio up and
// streams a five-second clip with a tone; a screenshot shows the phone's
// picture in the live view and the sink's monitor carries the tone. After
// TEARDOWN the window is idle again, a second session mirrors without a
// restart, and SIGTERM runs the shutdown order to a clean exit. With PIN mode
// on, the PIN is read off the screen (as a user reads it), the sender pairs
// with it, and the overlay goes once pairing ends. A mirror take is driven
// by clicks on the floating toolbar where it shows on the screen, and a take
// running at SIGTERM is saved before the program stops.

#include "foundation/AppPaths.h"
#include "tests/media/AudioTestMedia.h"
#include "tests/support/AudioAnalysis.h"
#include "tests/support/PhoneSender.h"
#include "tests/controller/PinReader.h"
#include "tests/controller/ProgramRig.h"
#include "tests/support/TestMain.h"
#include "tests/support/XvfbServer.h"

#include <QSettings>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>

using namespace velmarinth;

namespace {

constexpr int kRate = 44100;
// The phone's picture: green with a red band on top and a blue one below,
// so that orientation and aspect can be read off the screen.
constexpr int kPhoneWidth = 585;
constexpr int kPhoneHeight = 1266;
const QColor kGreen(0x20, 0xB0, 0x50);
const QColor kRed(0xE0, 0x30, 0x30);
const QColor kBlue(0x30, 0x50, 0xE0);

bool near(const QColor &a, const QColor &b, int tolerance = 24)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

// Where a picture of that colour lies: the rows and columns holding at least
// a few samples of it (a status dot of the same green holds fewer).
QRect pictureBoundsOf(const QImage &shot, const QColor &colour)
{
    QList<int> rows(shot.height()), columns(shot.width());
    for (int y = 0; y < shot.height(); y += 2)
        for (int x = 0; x < shot.width(); x += 2)
            if (near(shot.pixelColor(x, y), colour)) {
                ++rows[y];
                ++columns[x];
            }
    int top = -1, bottom = -1, left = -1, right = -1;
    for (int y = 0; y < shot.height(); ++y)
        if (rows[y] >= 12) {
            top = top < 0 ? y : top;
            bottom = y;
        }
    for (int x = 0; x < shot.width(); ++x)
        if (columns[x] >= 12) {
            left = left < 0 ? x : left;
            right = x;
        }
    return top < 0 || left < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

QRect boundsOf(const QImage &shot, const QColor &colour)
{
    QRect box;
    for (int y = 0; y < shot.height(); y += 2)
        for (int x = 0; x < shot.width(); x += 2)
            if (near(shot.pixelColor(x, y), colour))
                box |= QRect(x, y, 1, 1);
    return box;
}

// The share of pixels that differ between two screenshots of one size.
double differingShare(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return 1.0;
    qint64 differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        const QRgb *ra = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const QRgb *rb = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            differing += (ra[x] & 0xFFFFFF) != (rb[x] & 0xFFFFFF);
    }
    return double(differing) / (double(a.width()) * a.height());
}

int countNear(const QImage &shot, const QColor &colour, int tolerance = 24)
{
    int n = 0;
    for (int y = 0; y < shot.height(); y += 2)
        for (int x = 0; x < shot.width(); x += 2)
            n += near(shot.pixelColor(x, y), colour, tolerance);
    return n;
}

// The floating toolbar as it reaches the screen, read off its colours in
// the lower half of the screen (the phone's picture there is grey): the
// record red of the idle record button (a disc) or of the recording dot and
// time, and the paused amber of the resume button, dot and time. The pause
// and stop buttons stand on either side of the dot and time.
const QColor kRecordRed(0xE5, 0x48, 0x4D);
const QColor kPausedAmber(0xFB, 0xBF, 0x24);

struct ToolbarOnScreen {
    int state = -1; // -1 not on screen, else 0 idle, 1 recording, 2 paused
    QPoint record, pause, stop;
};

ToolbarOnScreen readToolbar(const QImage &shot)
{
    const QImage lower = shot.copy(0, shot.height() / 2, shot.width(), shot.height() / 2);
    const QPoint offset(0, shot.height() / 2);
    const QRect red = boundsOf(lower, kRecordRed).translated(offset);
    const QRect amber = boundsOf(lower, kPausedAmber).translated(offset);
    ToolbarOnScreen bar;
    if (amber.width() > 44) {
        // Resume button (36 px), then dot and time; stop 4 px past the pill.
        bar.state = 2;
        bar.pause = QPoint(amber.left() + 18, amber.center().y());
        bar.stop = QPoint(amber.right() + 33, amber.center().y());
    } else if (red.width() > 44 && red.height() < 24) {
        bar.state = 1;
        bar.pause = QPoint(red.left() - 32, red.center().y());
        bar.stop = QPoint(red.right() + 33, red.center().y());
    } else if (!red.isNull() && red.width() >= 28 && red.width() <= 44 && red.height() >= 28) {
        bar.state = 0;
        bar.record = red.center();
    }
    return bar;
}

using test::probeMedia;

} // namespace

class ProgramEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void mirrorsIntoTheMainWindow();
    void pinOverlayShowsThePinTheSenderUses();
    void mirrorTakesFromTheToolbarAndSigterm();

private:
    bool startProgram(bool requirePin);
    bool stopProgram();
    QByteArray log() const;
    bool waitForLog(const QString &text, int timeoutMs = 15000, int times = 1) const;
    bool waitForLogAt(const QString &text, int times, const QElapsedTimer &clock, qint64 *missedAt,
                      qint64 *seenAt) const;
    QImage screenshot(const QString &name);
    bool runSession(test::PhoneSender &phone, const QString &name, qint64 streamId);
    int x(const QStringList &args, QByteArray *output = nullptr);
    bool key(const QString &window, const QString &keys);
    bool click(const QPoint &at);
    ToolbarOnScreen waitForToolbar(int state, const QString &name);
    QString sessionsDir() const { return m_dir.filePath(QStringLiteral("sessions")); }

    // The program opens on its sign-in page until an account is known: it
    // starts signed in, through the rig's fake web service and keyring.
    test::ProgramRig m_rig;
    test::XvfbServer m_xvfb;
    QString m_display;
    QTemporaryDir m_dir;
    QString m_clip;
    QString m_tonePackets;
};

void ProgramEndToEndTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    QVERIFY(m_dir.isValid());
    // The program shares this process's private settings: its phone is
    // never offered Focus Mode, so no modal offer sits over the window the
    // sessions below click in.
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);

    // A LAN port for discovery to advertise on; nothing leaves the namespace.
    QString error;
    QVERIFY2(m_rig.prepare(&error), qPrintable(error));

    // Its own X server (its output goes nowhere, so it never blocks on a full pipe).
    QVERIFY2(m_xvfb.start(QSize(1920, 1080)), qPrintable(m_xvfb.error()));
    m_display = m_xvfb.display();

    // Five seconds of the phone's picture at 30 fps, and the tone.
    m_clip = m_dir.filePath(QStringLiteral("phone.h264"));
    const QString picture =
        QStringLiteral("color=c=0x20B050:s=%1x%2:r=30,drawbox=x=0:y=0:w=%1:h=200:color=0xE03030:t=fill,"
                       "drawbox=x=0:y=%3:w=%1:h=200:color=0x3050E0:t=fill")
            .arg(kPhoneWidth)
            .arg(kPhoneHeight)
            .arg(kPhoneHeight - 200);
    QByteArray output;
    QCOMPARE(test::runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", picture, "-frames:v", "150",
                               "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p",
                               QStringLiteral("file:") + m_clip},
                              &output, 120000),
             0);
    const QString media = m_dir.filePath(QStringLiteral("tone.m4a"));
    QVERIFY2(test::encodeSine(media, QStringLiteral("aac"), 1000, kRate, 2, 5.5, &error), qPrintable(error));
    test::EncodedAudio enc;
    QVERIFY2(test::demuxPackets(media, &enc, &error), qPrintable(error));
    m_tonePackets = m_dir.filePath(QStringLiteral("tone.packets"));
    QVERIFY(test::writePacketFile(m_tonePackets, enc.packets));
}

void ProgramEndToEndTest::cleanupTestCase()
{
    m_rig.kill();
    m_xvfb.stop();
}

QByteArray ProgramEndToEndTest::log() const
{
    return m_rig.log();
}

bool ProgramEndToEndTest::waitForLog(const QString &text, int timeoutMs, int times) const
{
    return m_rig.waitForLog(text, timeoutMs, times);
}

// As waitForLog, also telling when (on `clock`) the line was last missing
// and when it was first seen: the program wrote it in between.
bool ProgramEndToEndTest::waitForLogAt(const QString &text, int times, const QElapsedTimer &clock, qint64 *missedAt,
                                       qint64 *seenAt) const
{
    QDeadlineTimer by(15000);
    do {
        const qint64 before = clock.elapsed();
        if (QString::fromUtf8(log()).count(text) >= times) {
            *seenAt = clock.elapsed();
            return true;
        }
        *missedAt = before;
        QTest::qWait(50);
    } while (!by.hasExpired());
    return false;
}

void ProgramEndToEndTest::cleanup()
{
    // A test that failed half-way leaves its program running.
    m_rig.kill();
}

bool ProgramEndToEndTest::startProgram(bool requirePin)
{
    return m_rig.start(m_display, sessionsDir(), requirePin, m_dir.filePath(QStringLiteral("program.stderr")));
}

bool ProgramEndToEndTest::stopProgram()
{
    return m_rig.stop();
}

QImage ProgramEndToEndTest::screenshot(const QString &name)
{
    return test::grabScreen(m_display, QSize(1920, 1080), m_dir.filePath(name + QStringLiteral(".png")),
                            QStringLiteral("e2e_") + name);
}

// Pairing (open mode), verify, SETUP of session and streams, RECORD.
bool ProgramEndToEndTest::runSession(test::PhoneSender &phone, const QString &name, qint64 streamId)
{
    if (!phone.start() || !phone.call("connect", {{"port", 7100}, {"name", name}}).value("connected").toBool())
        return false;
    if (phone.call("info").value("status").toInt() != 200 || phone.call("pair_transient").value("status").toInt() != 200
        || !phone.call("verify").value("encrypted").toBool()
        || phone.call("setup_session").value("status").toInt() != 200)
        return false;
    const QJsonObject streams = phone.call(
        "setup_streams", {{"stream_connection_id", streamId},
                          {"audio", QJsonObject {{"ct", 1}, {"sr", kRate}, {"sc", 2}, {"spf", 1024}}}});
    return streams.value("status").toInt() == 200 && phone.call("record").value("status").toInt() == 200;
}

void ProgramEndToEndTest::mirrorsIntoTheMainWindow()
{
    QVERIFY(startProgram(false));
    QVERIFY(waitForLog(QStringLiteral("Connection status: Waiting for AirPlay connection...")));
    // The idle window once it has come to rest: the sign-in's page switch
    // slides the sidebar away, and a loaded machine may still be showing it
    // when the status line is written. Still for three seconds in a row
    // means settled (a starved program can hold a slide still for one).
    QImage idle = screenshot(QStringLiteral("idle"));
    {
        QDeadlineTimer settledBy(60000);
        int stillSeconds = 0;
        for (;;) {
            QTest::qWait(1000);
            const QImage next = screenshot(QStringLiteral("idle"));
            stillSeconds = differingShare(next, idle) == 0.0 ? stillSeconds + 1 : 0;
            idle = next;
            if (stillSeconds >= 3 || settledBy.hasExpired())
                break;
        }
    }
    // No picture yet: only the console's own green status dots.
    QVERIFY2(countNear(idle, kGreen) < 40, qPrintable(QString::number(countNear(idle, kGreen))));

    test::PulseRecorder recorder(m_rig.pulse());
    QString error;
    QVERIFY2(recorder.start(m_rig.pulse().monitorOf(m_rig.pulse().defaultSink()), kRate, 2, &error), qPrintable(error));

    test::PhoneSender phone;
    QVERIFY(runSession(phone, QStringLiteral("Test iPhone"), 4242));
    QVERIFY(phone.call("stream", {{"clip", m_clip}, {"fps", 30}, {"audio_packets", m_tonePackets}}).value("started").toBool());
    // The phone's picture on the screen, as soon as the window has painted
    // it (a loaded, sanitized program takes its time over the first frame).
    const auto showsThePhone = [this](const QString &name) {
        QImage shot;
        QDeadlineTimer by(30000);
        do {
            QTest::qWait(300);
            shot = screenshot(name);
        } while (pictureBoundsOf(shot, kGreen).height() <= 300 && !by.hasExpired());
        return shot;
    };
    const QImage live = showsThePhone(QStringLiteral("mirroring"));
    const QJsonObject streamed = phone.call("wait_stream", {{"timeout", 20}}, 30000);
    QVERIFY(streamed.value("finished").toBool());
    QCOMPARE(streamed.value("video_units").toInt(), 150);
    QTest::qWait(800);
    const QByteArray recorded = recorder.stop();

    // The phone's picture in the console's bay: upright and undistorted.
    // The bay covers its screen, whose proportions are close to a phone's,
    // so a sliver at most is cut; the connection pill may lie over its top.
    const QRect green = pictureBoundsOf(live, kGreen);
    const QRect red = pictureBoundsOf(live, kRed);
    const QRect blue = pictureBoundsOf(live, kBlue);
    QVERIFY2(green.height() > 300, qPrintable(QStringLiteral("%1x%2").arg(green.width()).arg(green.height())));
    QVERIFY(!red.isNull() && !blue.isNull());
    QVERIFY(red.bottom() <= green.top() + 4 && blue.top() >= green.bottom() - 4);
    QVERIFY(qAbs(red.center().x() - green.center().x()) <= 4 && qAbs(blue.center().x() - green.center().x()) <= 4);
    const QRect phonePicture = red | green | blue;
    const double aspect = double(phonePicture.width()) / phonePicture.height();
    QVERIFY2(qAbs(aspect - double(kPhoneWidth) / kPhoneHeight) < 0.05, qPrintable(QString::number(aspect)));
    QVERIFY(waitForLog(QStringLiteral("[TIMING] First decoded VIDEO frame")));
    QVERIFY(QString::fromUtf8(log()).contains(QStringLiteral("Connection status: Connected: Test iPhone")));

    // The tone on the null sink's monitor: 1 kHz at the player's head-room
    // level wherever the output played (a loaded machine may leave gaps).
    const auto left = test::channelOf(recorded, 2, 0);
    const qsizetype onset = test::firstAbove(left, 1e-4f);
    QVERIFY2(onset >= 0, "no sound reached the output");
    // Everything the output played after the first half second: a loaded
    // machine (two cores, sanitizers) leaves gaps in it, so a second of the
    // tone in all is asked for; frequency and level below are what shows the
    // path is right.
    const qsizetype from = onset + kRate / 2;
    const test::ToneReading tone = test::readTone(left, kRate, 1000, from, qMax<qsizetype>(0, left.size() - from), 882, 0.02);
    QVERIFY2(tone.audibleWindows >= 50, qPrintable(QStringLiteral("%1 of %2").arg(tone.audibleWindows).arg(tone.windows)));
    QVERIFY2(qAbs(tone.frequency - 1000.0) < 2.0, qPrintable(QString::number(tone.frequency)));
    QVERIFY2(qAbs(tone.amplitude - 0.125 * 0.65) < 0.125 * 0.65 * 0.05, qPrintable(QString::number(tone.amplitude)));

    // TEARDOWN: idle again, the media path reset.
    QCOMPARE(phone.call("teardown").value("status").toInt(), 200);
    QVERIFY(waitForLog(QStringLiteral("Full teardown -- resetting for reconnection")));
    QVERIFY(waitForLog(QStringLiteral("Connection status: Waiting for AirPlay connection..."), 20000, 2));
    for (const char *reset : {"AudioPlayer: playback stopped", "AudioReceiver: reset for new session"})
        QVERIFY2(QString::fromUtf8(log()).contains(QLatin1String(reset)), reset);
    // The window looks as it did before the first sender came (the bay's
    // instructions and the "AirPlay ready" chip included) once it has
    // repainted: a busy machine takes its time over the layout's return.
    QImage after;
    QElapsedTimer settling;
    settling.start();
    do {
        QTest::qWait(300);
        after = screenshot(QStringLiteral("after_teardown"));
    } while (differingShare(after, idle) >= 0.001 && settling.elapsed() < 60000);
    QVERIFY2(countNear(after, kGreen) < 40, qPrintable(QString::number(countNear(after, kGreen))));
    // The console's violet accents are there.
    QVERIFY(countNear(after, QColor(0x6C, 0x63, 0xFF), 20) > 200);
    QVERIFY2(differingShare(after, idle) < 0.001, qPrintable(QString::number(differingShare(after, idle))));
    QVERIFY(differingShare(live, idle) > 0.05);
    phone.stop();

    // A second session, without a restart.
    test::PhoneSender again;
    QVERIFY(runSession(again, QStringLiteral("Second iPhone"), 99));
    QVERIFY(again.call("stream", {{"clip", m_clip}, {"fps", 30}}).value("started").toBool());
    const QImage second = showsThePhone(QStringLiteral("second_session"));
    QVERIFY(pictureBoundsOf(second, kGreen).height() > 300);
    again.call("stop_stream");
    QCOMPARE(again.call("teardown").value("status").toInt(), 200);
    again.stop();
    QVERIFY(!QString::fromUtf8(log()).contains(QStringLiteral("AirPlay attempt failed")));

    // Quitting runs the shutdown order and ends every thread.
    QVERIFY(stopProgram());
    const QString text = QString::fromUtf8(log());
    const qsizetype begin = text.indexOf(QStringLiteral("Shutting down VelmarinthApp..."));
    const qsizetype decode = text.indexOf(QStringLiteral("Video decode thread exiting"), begin);
    const qsizetype end = text.indexOf(QStringLiteral("VelmarinthApp stopped."), decode);
    QVERIFY2(begin >= 0 && decode > begin && end > decode, qPrintable(text.right(3000)));
    QVERIFY(!text.contains(QStringLiteral("did not exit in time")));
}

void ProgramEndToEndTest::pinOverlayShowsThePinTheSenderUses()
{
    QVERIFY(startProgram(true));
    test::PhoneSender phone;
    QVERIFY(phone.start());
    QVERIFY(phone.call("connect", {{"port", 7100}, {"name", QStringLiteral("PIN iPhone")}}).value("connected").toBool());
    QCOMPARE(phone.call("pin_start").value("status").toInt(), 200);
    QVERIFY(waitForLog(QStringLiteral("PIN display requested: SHOW")));

    // The user reads the PIN on the screen once it has faded in (a loaded,
    // sanitized program may take longer than the 0.4 s fade) and types it on
    // the phone.
    QString pin;
    QDeadlineTimer shownBy(15000);
    do {
        QTest::qWait(300);
        pin = test::readPin(screenshot(QStringLiteral("pin")));
    } while (pin.size() != 4 && !shownBy.hasExpired());
    QVERIFY2(pin.size() == 4, "no four-digit PIN on the screen");
    const QJsonObject paired = phone.call("pair_pin", {{"pin", pin}});
    QVERIFY2(paired.value("m6_ok").toBool(), qPrintable(QStringLiteral("read %1").arg(pin)));

    // Pairing has ended: the overlay goes.
    QVERIFY(waitForLog(QStringLiteral("PIN dismiss requested")));
    QDeadlineTimer goneBy(15000);
    QImage gone;
    do {
        QTest::qWait(300); // the fade-out
        gone = screenshot(QStringLiteral("pin_gone"));
    } while (!test::readPin(gone).isEmpty() && !goneBy.hasExpired());
    QVERIFY(test::readPin(gone).isEmpty());
    // No veil any more over the idle screen's violet badge, once the fade
    // has ended (a loaded machine paints its last steps late).
    QDeadlineTimer unveiledBy(15000);
    do {
        QTest::qWait(300);
        gone = screenshot(QStringLiteral("pin_gone"));
    } while (countNear(gone, QColor(0x6C, 0x63, 0xFF), 20) <= 200 && !unveiledBy.hasExpired());
    QVERIFY(countNear(gone, QColor(0x6C, 0x63, 0xFF), 20) > 200);
    QVERIFY(phone.call("verify").value("encrypted").toBool());
    QCOMPARE(phone.call("setup_session").value("status").toInt(), 200);
    phone.stop();
    QVERIFY(stopProgram());

    // The PIN was on the screen only.
    const QRegularExpression asNumber(QStringLiteral("(^|[^0-9])%1([^0-9]|$)").arg(pin));
    for (const QString &line : QString::fromUtf8(log()).split(QLatin1Char('\n'))) {
        const QString message = line.section(QStringLiteral(" | "), 1);
        QVERIFY2(!asNumber.match(message).hasMatch(), qPrintable(line));
    }
}

int ProgramEndToEndTest::x(const QStringList &args, QByteArray *output)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    return test::runProcess(QStringLiteral("xdotool"), args, output, 30000, {}, env);
}

// A real key press on the program's window (focused first, as a user's
// click would).
bool ProgramEndToEndTest::key(const QString &window, const QString &keys)
{
    return x({"windowfocus", "--sync", window}) == 0 && x({"key", keys}) == 0;
}

// A real click of the left button at a point of the screen.
bool ProgramEndToEndTest::click(const QPoint &at)
{
    return x({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", "1"}) == 0;
}

// Screenshots until the toolbar shows in the state (it fades in within
// 300 ms; a loaded machine may take longer).
ToolbarOnScreen ProgramEndToEndTest::waitForToolbar(int state, const QString &name)
{
    ToolbarOnScreen bar;
    QDeadlineTimer by(15000);
    do {
        bar = readToolbar(screenshot(name));
        if (bar.state == state)
            break;
        QTest::qWait(200);
    } while (!by.hasExpired());
    return bar;
}

// A mirror take while the phone mirrors a clip with a tone, driven by
// clicks on the floating toolbar: the window's R starts it (the idle console
// has no toolbar), the toolbar then shows the take's pause and stop, pause
// turns it amber and back, stop returns it to its record button, and the
// take's folder holds an H.264 + AAC recording.mp4 as long as the take
// without its pause and a session.json of an iPhone take. The toolbar's
// record button starts a second take, which is running when SIGTERM
// arrives: it is saved before the program says it stopped.
void ProgramEndToEndTest::mirrorTakesFromTheToolbarAndSigterm()
{
    // A minute of a grey phone picture with a dark bar, and its tone: the
    // phone still streams during the second take, after two countdowns, the
    // first take and the screenshots, on a slow (sanitizer) build too.
    const QString clip = m_dir.filePath(QStringLiteral("take.h264"));
    QByteArray output;
    QCOMPARE(test::runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "color=c=0x606468:s=390x844:r=30,drawbox=x=0:y=200:w=390:h=40:color=0x303438:t=fill",
                               "-frames:v", "1800", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "30",
                               "-pix_fmt", "yuv420p", QStringLiteral("file:") + clip},
                              &output, 120000),
             0);
    QString error;
    const QString media = m_dir.filePath(QStringLiteral("take_tone.m4a"));
    QVERIFY2(test::encodeSine(media, QStringLiteral("aac"), 1000, kRate, 2, 60.5, &error), qPrintable(error));
    test::EncodedAudio enc;
    QVERIFY2(test::demuxPackets(media, &enc, &error), qPrintable(error));
    const QString packets = m_dir.filePath(QStringLiteral("take_tone.packets"));
    QVERIFY(test::writePacketFile(packets, enc.packets));

    QDir(sessionsDir()).removeRecursively();
    QVERIFY(startProgram(false));
    test::PhoneSender phone;
    QVERIFY(runSession(phone, QStringLiteral("Take iPhone"), 5151));
    QVERIFY(phone.call("stream", {{"clip", clip}, {"fps", 30}, {"audio_packets", packets}}).value("started").toBool());
    QVERIFY(waitForLog(QStringLiteral("[TIMING] First decoded VIDEO frame")));

    QByteArray found;
    QCOMPARE(x({"search", "--onlyvisible", "--name", "^Velmarinth$"}, &found), 0);
    const QString window = QString::fromUtf8(found).split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
    QVERIFY(!window.isEmpty());

    // The take's clock starts when the countdown has ended; the toolbar
    // the countdown hid is back with the take's controls. Each step is known
    // to have happened in the program between two instants on `clock`: after
    // the click and before its effect was seen (on the screen or in the log).
    // A loaded machine widens those spans; the file's length is judged
    // against them, not against fixed delays.
    QElapsedTimer clock;
    clock.start();
    qint64 startLow = 0, startHigh = 0;
    QVERIFY(key(window, QStringLiteral("r")));
    QVERIFY(waitForLogAt(QStringLiteral("Recording started"), 1, clock, &startLow, &startHigh));
    ToolbarOnScreen bar = waitForToolbar(1, QStringLiteral("take_recording"));
    QVERIFY2(bar.state == 1, "no recording toolbar on the screen");
    QTest::qWait(3000);
    const qint64 pauseLow = clock.elapsed();
    QVERIFY(click(bar.pause));
    bar = waitForToolbar(2, QStringLiteral("take_paused"));
    const qint64 pauseHigh = clock.elapsed();
    QVERIFY2(bar.state == 2, "the toolbar does not show the pause");
    // Paused for longer than the stop's span below can be (it ends when the
    // file is merged), so that a pause left in the file cannot hide in it.
    QTest::qWait(5000);
    const qint64 resumeLow = clock.elapsed();
    QVERIFY(click(bar.pause)); // the resume button now
    bar = waitForToolbar(1, QStringLiteral("take_resumed"));
    const qint64 resumeHigh = clock.elapsed();
    QVERIFY2(bar.state == 1, "the toolbar does not show the take running again");
    QTest::qWait(3000);
    const qint64 stopLow = clock.elapsed();
    qint64 missed = 0, stopHigh = 0;
    QVERIFY(click(bar.stop));
    QVERIFY(waitForLogAt(QStringLiteral("Recording stopped"), 1, clock, &missed, &stopHigh));
    bar = waitForToolbar(0, QStringLiteral("take_stopped"));
    QVERIFY2(bar.state == 0, "the toolbar did not return to its record button");
    const QPoint recordAfterStop = bar.record;

    // The take's folder.
    QStringList folders = QDir(sessionsDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    QCOMPARE(folders.size(), 1);
    const QString first = sessionsDir() + QLatin1Char('/') + folders.first();
    QDeadlineTimer savedBy(60000);
    while (!QFile::exists(first + QStringLiteral("/session.json")) && !savedBy.hasExpired())
        QTest::qWait(200);
    const test::MediaProbe saved = probeMedia(first + QStringLiteral("/recording.mp4"));
    QCOMPARE(saved.codecs, QStringList({QStringLiteral("h264"), QStringLiteral("aac")}));
    // The take without its pause: at least the shortest running time the
    // spans allow, at most the longest, with 0.3 s for the last frame and
    // the sound's ends. A pause left in would add its five seconds and more.
    const double shortest = double((stopLow - startHigh) - (resumeHigh - pauseLow)) / 1000.0;
    const double longest = double((stopHigh - startLow) - (resumeLow - pauseHigh)) / 1000.0;
    qInfo("take between %.2f and %.2f s without its pause, file %.2f s", shortest, longest, saved.duration);
    QVERIFY2(saved.duration > shortest - 0.3 && saved.duration < longest + 0.3,
             qPrintable(QString::number(saved.duration)));
    QFile sessionFile(first + QStringLiteral("/session.json"));
    QVERIFY(sessionFile.open(QIODevice::ReadOnly));
    const QJsonObject session = QJsonDocument::fromJson(sessionFile.readAll()).object();
    QCOMPARE(session.value("capture_mode").toString(), QStringLiteral("iphone"));
    QCOMPARE(session.value("tools_baked"), QJsonValue(false));

    // The take ran in the phone's Focus Mode: its stop asks between another
    // take and the review. Esc puts the question away; the phone mirrors on.
    QVERIFY(waitForLog(QStringLiteral("iPhone stop choice: shown for")));
    const auto choiceWindows = [this] {
        QByteArray ids;
        x({"search", "--onlyvisible", "--name", "^Recording saved$"}, &ids);
        return QString::fromUtf8(ids).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    };
    QTRY_VERIFY_WITH_TIMEOUT(!choiceWindows().isEmpty(), 15000);
    QVERIFY(key(choiceWindows().value(0), QStringLiteral("Escape")));
    QTRY_VERIFY_WITH_TIMEOUT(choiceWindows().isEmpty(), 15000);

    // A second take from the toolbar's record button, ended by SIGTERM.
    QTest::qWait(1500); // past the double-click guard after a stop
    // The question's window came and went over the toolbar: its record
    // button is read off the screen again rather than taken from before.
    // The idle toolbar hides a while after the pointer left it (on a busy
    // machine the question may have stood that long). As a user would, the
    // pointer goes down over the picture's bottom edge, which shows it
    // again, and rests on the toolbar beside the button, which keeps it.
    QStringList sweep;
    for (int dy = 0; dy <= 160; dy += 4)
        sweep << QStringLiteral("mousemove") << QString::number(recordAfterStop.x() + 120)
              << QString::number(recordAfterStop.y() + dy) << QStringLiteral("sleep") << QStringLiteral("0.02");
    sweep << QStringLiteral("mousemove") << QString::number(recordAfterStop.x() + 120)
          << QString::number(recordAfterStop.y());
    QVERIFY(x(sweep) == 0);
    bar = waitForToolbar(0, QStringLiteral("take_choice_closed"));
    QVERIFY2(bar.state == 0, "no record button on the screen after the stop choice");
    const int soundsBefore = QString::fromUtf8(log()).count(QStringLiteral("first system AUDIO at"));
    QVERIFY(click(bar.record));
    QVERIFY(waitForLog(QStringLiteral("Recording started"), 15000, 2));
    // The phone's sound reaches a take a moment after it starts (seconds on
    // a loaded machine); a take that ends before it has none and is saved
    // as picture only. This one runs until the sound is in.
    QVERIFY(waitForLog(QStringLiteral("first system AUDIO at"), 30000, soundsBefore + 1));
    QTest::qWait(2500);
    QVERIFY(stopProgram());
    const QString text = QString::fromUtf8(log());
    const qsizetype saving = text.indexOf(QStringLiteral("Shutdown: saving the running mirror take."));
    const qsizetype stopped = text.indexOf(QStringLiteral("VelmarinthApp stopped."), saving);
    QVERIFY2(saving >= 0 && stopped > saving, qPrintable(text.right(3000)));
    folders = QDir(sessionsDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    QCOMPARE(folders.size(), 2);
    const QString second = sessionsDir() + QLatin1Char('/') + folders.last();
    QVERIFY(second != first);
    QVERIFY(QFile::exists(second + QStringLiteral("/session.json")));
    const test::MediaProbe killed = probeMedia(second + QStringLiteral("/recording.mp4"));
    QCOMPARE(killed.codecs, QStringList({QStringLiteral("h264"), QStringLiteral("aac")}));
    QVERIFY2(killed.duration > 1.5, qPrintable(QString::number(killed.duration)));
    phone.stop();
}

VELMARINTH_NETNS_TEST_MAIN(ProgramEndToEndTest)
#include "tst_program_e2e.moc"
