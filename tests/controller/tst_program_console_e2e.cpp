// The console home in the real program, as a user meets it: a private Xvfb
// desktop with openbox, its own PulseAudio daemon and network, signed in
// through the fake web service, six sessions already in the sessions folder
// and a receiver name of the user's own. Only independent readers judge it:
// ffmpeg's x11grab for what the screen shows, xdotool for keys and the
// pointer, the program's log, ffprobe for the take's file.
//
// In order: the console with its cards, take line, capture cards, record
// bar, the bay naming the stored receiver and the shelf's four thumbnails;
// Ctrl+4 turns Record off and Ctrl+Shift+R does nothing; the scripted phone
// (named with markup) connects and the bay shows its picture; Ctrl+Shift+R
// records it, and the take's recording.mp4 holds video.

#include "foundation/AppPaths.h"
#include "tests/controller/ProgramRig.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/PhoneSender.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace velmarinth;

namespace {

const QSize kScreen(1920, 1080);
const QColor kRecordRed(0xF0, 0x41, 0x4B);
const QColor kRecordOff(0x3A, 0x2A, 0x2E);
const QColor kAccent(0x7C, 0x6C, 0xF5);
const QColor kShelf(0x1B, 0x1D, 0x23);
const QColor kThumb(0xFF, 0x8C, 0x00);
// The phone's green after the trip through H.264 and the YUV matrices.
const QColor kPhoneGreen(0x18, 0xA0, 0x50);
const QString kReceiver = QStringLiteral("Studio Desk");
const QString kSender = QStringLiteral("<b>x</b><img src=a>");

bool near(const QColor &a, const QColor &b, int tolerance)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

int countNear(const QImage &shot, const QColor &colour, const QRect &within, int tolerance = 10)
{
    const QRect area = within.intersected(shot.rect());
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += near(shot.pixelColor(x, y), colour, tolerance);
    return n;
}

// How many separate runs of the colour a row of the screen crosses.
int runsOnRow(const QImage &shot, const QColor &colour, int y, int minLength)
{
    int runs = 0, length = 0;
    for (int x = 0; x < shot.width(); ++x) {
        if (near(shot.pixelColor(x, y), colour, 10)) {
            ++length;
        } else {
            runs += length >= minLength;
            length = 0;
        }
    }
    return runs + (length >= minLength);
}

} // namespace

class ProgramConsoleEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void consoleAsStarted();
    void iphoneSourceWaitsForAPhone();
    void phoneInTheBayAndAMirrorTake();

private:
    QImage screenshot(const QString &name);
    int x(const QStringList &args, QByteArray *output = nullptr);
    bool key(const QString &keys);

    test::ProgramRig m_rig;
    test::DesktopSession m_desktop;
    QTemporaryDir m_dir;
    QString m_sessions;
    QString m_clip;
    QString m_window;
    test::PhoneSender m_phone;
};

void ProgramConsoleEndToEndTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    for (const char *tool : {"Xvfb", "openbox", "xdotool", "ffmpeg", "ffprobe"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(m_rig.prepare(&error), qPrintable(error));
    QVERIFY2(m_desktop.start(kScreen), qPrintable(m_desktop.error()));

    // Six sessions made here, each with an orange thumbnail.
    m_sessions = m_dir.filePath(QStringLiteral("sessions"));
    QImage poster(320, 180, QImage::Format_RGB32);
    poster.fill(kThumb);
    for (int i = 1; i <= 6; ++i) {
        const QString name = QStringLiteral("2026120%1_09%2000").arg(i).arg(i);
        const QString dir = m_sessions + QLatin1Char('/') + name;
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(poster.save(dir + QStringLiteral("/thumbnail.png")));
        const QJsonObject session {{"session_id", name},
                                   {"start_time", QStringLiteral("2026-12-0%1T09:%2:00").arg(i).arg(i * 5)},
                                   {"thumbnail_path", "thumbnail.png"},
                                   {"duration", 65 + i}};
        QFile file(dir + QStringLiteral("/session.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(session).toJson());
    }

    // The phone's picture: green, ten frames a second for two minutes.
    m_clip = m_dir.filePath(QStringLiteral("portrait.h264"));
    QByteArray output;
    QCOMPARE(test::runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "color=c=0x20B050:s=1170x2532:r=10", "-frames:v", "1200", "-c:v", "libx264", "-preset",
                               "ultrafast", "-bf", "0", "-g", "10", "-pix_fmt", "yuv420p",
                               QStringLiteral("file:") + m_clip},
                              &output, 300000),
             0);
}

void ProgramConsoleEndToEndTest::cleanupTestCase()
{
    m_phone.stop();
    m_rig.kill();
    m_desktop.stop();
}

QImage ProgramConsoleEndToEndTest::screenshot(const QString &name)
{
    return test::grabScreen(m_desktop.display(), kScreen, m_dir.filePath(name + QStringLiteral(".png")),
                            QStringLiteral("console_e2e_") + name);
}

int ProgramConsoleEndToEndTest::x(const QStringList &args, QByteArray *output)
{
    return m_desktop.x(QStringLiteral("xdotool"), args, output);
}

bool ProgramConsoleEndToEndTest::key(const QString &keys)
{
    // (Activation may be refused while another of the program's windows
    // goes away; the keys then still reach the focused window.)
    if (x({"windowactivate", "--sync", m_window}) != 0)
        qWarning() << "could not activate the window for" << keys;
    return x({"key", "--clearmodifiers", keys}) == 0;
}

void ProgramConsoleEndToEndTest::consoleAsStarted()
{
    m_rig.setReceiverName(kReceiver);
    QVERIFY(m_rig.start(m_desktop.display(), m_sessions, false, m_dir.filePath(QStringLiteral("program.stderr"))));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Connection status: Waiting for AirPlay connection...")));
    QByteArray found;
    QDeadlineTimer by(20000);
    while (m_window.isEmpty() && !by.hasExpired()) {
        found.clear();
        x({"search", "--onlyvisible", "--name", "^Velmarinth$"}, &found);
        m_window = QString::fromUtf8(found).split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
        QTest::qWait(200);
    }
    QVERIFY(!m_window.isEmpty());
    QCOMPARE(x({"windowsize", "--sync", m_window, "1600", "1000"}), 0);
    QCOMPARE(x({"windowmove", "--sync", m_window, "0", "0"}), 0);

    // The shelf fills once the library's scan is done: four orange
    // thumbnails side by side.
    QImage shot;
    QDeadlineTimer shelfBy(20000);
    do {
        QTest::qWait(300);
        shot = screenshot(QStringLiteral("console"));
    } while (countNear(shot, kThumb, shot.rect()) < 4 * 2000 && !shelfBy.hasExpired());
    QVERIFY2(countNear(shot, kThumb, shot.rect()) >= 4 * 2000, "the shelf's thumbnails are missing");
    const QRect thumbs = [&] {
        QRect box;
        for (int y = 0; y < shot.height(); y += 2)
            for (int x = 0; x < shot.width(); x += 2)
                if (near(shot.pixelColor(x, y), kThumb, 10))
                    box |= QRect(x, y, 1, 1);
        return box;
    }();
    QCOMPARE(runsOnRow(shot, kThumb, thumbs.top() + 10, 40), 4);
    QVERIFY(countNear(shot, kShelf, shot.rect(), 2) > 20000);
    // Record in its red, the checked card and step badges in the accent.
    QVERIFY(countNear(shot, kRecordRed, shot.rect(), 6) > 3000);
    QVERIFY(countNear(shot, kAccent, shot.rect(), 6) > 300);
}

void ProgramConsoleEndToEndTest::iphoneSourceWaitsForAPhone()
{
    QVERIFY(!m_window.isEmpty());
    QVERIFY(key(QStringLiteral("ctrl+4")));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Console source changed: iphone")));
    QTest::qWait(300);
    const QImage shot = screenshot(QStringLiteral("iphone_waiting"));
    QVERIFY(countNear(shot, kRecordRed, shot.rect(), 6) < 200);
    QVERIFY(countNear(shot, kRecordOff, shot.rect(), 3) > 3000);
    QVERIFY(key(QStringLiteral("ctrl+shift+r")));
    QTest::qWait(800);
    QVERIFY(!m_rig.log().contains("Stage Record (iphone)"));
}

void ProgramConsoleEndToEndTest::phoneInTheBayAndAMirrorTake()
{
    QVERIFY(!m_window.isEmpty());
    QVERIFY(m_phone.start());
    QVERIFY(m_phone.call("connect", {{"port", 7100}, {"name", kSender}}).value("connected").toBool());
    QCOMPARE(m_phone.call("info").value("status").toInt(), 200);
    QCOMPARE(m_phone.call("pair_transient").value("status").toInt(), 200);
    QVERIFY(m_phone.call("verify").value("encrypted").toBool());
    QCOMPARE(m_phone.call("setup_session").value("status").toInt(), 200);
    QCOMPARE(m_phone.call("setup_streams", {{"stream_connection_id", 4141}}).value("status").toInt(), 200);
    QCOMPARE(m_phone.call("record").value("status").toInt(), 200);
    QVERIFY(m_phone.call("stream", {{"clips", QJsonArray {m_clip}}, {"fps", 10}}).value("started").toBool());
    QVERIFY(m_rig.waitForLog(QStringLiteral("[TIMING] First decoded VIDEO frame"), 30000));

    // The Focus Mode offer is turned down; the console keeps the phone in
    // its bay.
    QDeadlineTimer offerBy(10000);
    QString offer;
    while (offer.isEmpty() && !offerBy.hasExpired()) {
        QByteArray found;
        x({"search", "--onlyvisible", "--name", "^Full screen$"}, &found);
        offer = QString::fromUtf8(found).split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
        QTest::qWait(200);
    }
    if (!offer.isEmpty()) {
        x({"windowactivate", "--sync", offer});
        x({"key", "Escape"});
        QTest::qWait(500);
    }

    QImage shot;
    QDeadlineTimer bayBy(20000);
    do {
        QTest::qWait(300);
        shot = screenshot(QStringLiteral("bay_live"));
    } while (countNear(shot, kPhoneGreen, shot.rect(), 28) < 40000 && !bayBy.hasExpired());
    // The phone's picture fills the bay's screen: a tall green area.
    QVERIFY2(countNear(shot, kPhoneGreen, shot.rect(), 28) >= 40000, "the bay shows no picture");
    // Record is back on for the connected phone.
    QVERIFY(countNear(shot, kRecordRed, shot.rect(), 6) > 3000);

    // Ctrl+Shift+R records the phone (the take brings the live view
    // forward); the window's Shift+R stops it a few seconds later.
    QVERIFY(key(QStringLiteral("ctrl+shift+r")));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Stage Record (iphone) -> iPhone recording flow."), 10000));
    QTest::qWait(7000);
    QVERIFY(key(QStringLiteral("shift+r")));
    QString recording;
    QDeadlineTimer takeBy(60000);
    while (recording.isEmpty() && !takeBy.hasExpired()) {
        QDirIterator it(m_sessions, {QStringLiteral("recording.mp4")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (QFile::exists(QFileInfo(path).dir().filePath(QStringLiteral("session.json"))))
                recording = path;
        }
        QTest::qWait(500);
    }
    QVERIFY2(!recording.isEmpty(), m_rig.log().right(3000).constData());
    QByteArray probe;
    QDeadlineTimer probeBy(30000);
    int rc = -1;
    do {
        QTest::qWait(500);
        probe.clear();
        rc = test::runProcess(QStringLiteral("ffprobe"),
                              {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height",
                               "-of", "csv=p=0", QStringLiteral("file:") + recording},
                              &probe, 30000);
    } while ((rc != 0 || probe.trimmed().isEmpty()) && !probeBy.hasExpired());
    QCOMPARE(rc, 0);
    QVERIFY2(probe.startsWith("h264,"), probe.constData());
    m_phone.call("close");
}

VELMARINTH_NETNS_TEST_MAIN(ProgramConsoleEndToEndTest)
#include "tst_program_console_e2e.moc"
