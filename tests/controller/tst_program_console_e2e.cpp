// The console home in the real program, as a user meets it: a private Xvfb
// desktop with openbox, its own PulseAudio daemon and network, signed in
// through the fake web service, six sessions already in the sessions folder
// and a receiver name of the user's own. Only independent readers judge it:
// ffmpeg's x11grab for what the screen shows, xdotool for keys, the pointer
// and the window's title, the program's log and settings file, ffprobe and
// the take folders' files.
//
// In order: the console with its cards, take line, capture cards, record
// bar, the bay naming the stored receiver and the shelf's four thumbnails;
// Ctrl+4 turns Record off and Ctrl+Shift+R does nothing; the receiver
// renamed on the settings page renames it in the bay; a shelf card clicked
// opens its session in the editor, and a phone that connects brings the
// console back; Ctrl+1, Smart Capture and Record make a desktop take whose
// recording.mp4 holds video from its first frame at 0 on (which shows
// another program's red window, on the screen throughout, as it was when
// the countdown ended) and whose clicks leave their snapshots; the
// scripted phone (named with markup) connects and the bay shows its picture;
// Ctrl+Shift+R records it, and the take's recording.mp4 holds video.

#include "tests/controller/ProgramRig.h"
#include "tests/controller/ScreenReader.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/PhoneSender.h"
#include "tests/support/ProcessSpace.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>

using namespace velmarinth;

namespace {

const QSize kScreen(1920, 1080);
// How long the program may take to show what a step asks for: a bound for a
// starved sanitizer build, not an expectation (each wait ends when it is met).
constexpr int kWaitMs = velmarinth::test::sanitizerBound(60000);
const QColor kRecordRed(0xF0, 0x41, 0x4B);
const QColor kRecordOff(0x3A, 0x2A, 0x2E);
const QColor kAccent(0x7C, 0x6C, 0xF5);
const QColor kShelf(0x1B, 0x1D, 0x23);
const QColor kThumb(0xFF, 0x8C, 0x00);
// The phone's green after the trip through H.264 and the YUV matrices.
const QColor kPhoneGreen(0x18, 0xA0, 0x50);
const QString kReceiver = QStringLiteral("Studio Desk");
const QString kRenamed = QStringLiteral("Rehearsal Room Number Two");
// The receiver's name in the bay's instruction.
const QColor kBayName(0xC9, 0xC2, 0xFF);
// The settings page: its checked section and the name field's inside.
const QColor kNavChecked(0x2A, 0x2D, 0x38);
const QColor kFieldInside(0x13, 0x14, 0x19);
const QString kSender = QStringLiteral("<b>x</b><img src=a>");

using test::Blob;
using test::blobsWithPixels;
using test::largestBlob;
using test::near;

int countNear(const QImage &shot, const QColor &colour, const QRect &within, int tolerance = 10)
{
    return test::countNear(shot, colour, within, tolerance);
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


QString describe(const QList<Blob> &found)
{
    QStringList parts;
    for (const Blob &blob : found)
        parts << QStringLiteral("%1x%2+%3+%4 (%5)")
                     .arg(blob.box.width())
                     .arg(blob.box.height())
                     .arg(blob.box.x())
                     .arg(blob.box.y())
                     .arg(blob.pixels);
    return parts.join(QStringLiteral(", "));
}

QJsonObject readObject(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

} // namespace

class ProgramConsoleEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void consoleAsStarted();
    void iphoneSourceWaitsForAPhone();
    void renamedReceiverInTheBay();
    void shelfCardOpensItsSession();
    void desktopTakeWithClickSnapshots();
    void phoneInTheBayAndAMirrorTake();

private:
    QImage screenshot(const QString &name) { return m_screen.screenshot(name); }
    int x(const QStringList &args, QByteArray *output = nullptr) { return m_screen.xdotool(args, output); }
    bool key(const QString &keys) { return m_screen.key(m_window, keys, true); }
    bool click(const QPoint &at) { return m_screen.click(at); }
    QString windowTitle();
    // The scripted phone connects (named with markup), sets up its session
    // and streams and asks to record; false when a step is refused.
    bool connectPhone();
    void dismissFocusOffer();
    // ffprobe's "codec,width,height" of the file's video, polled until the
    // file is complete; empty when it never is.
    QByteArray probeVideo(const QString &path);

    test::ProgramRig m_rig;
    test::DesktopSession m_desktop;
    QTemporaryDir m_dir;
    test::ScreenReader m_screen {m_desktop, kScreen, m_dir.path(), QStringLiteral("console_e2e_")};
    QString m_sessions;
    QString m_clip;
    QString m_window;
    QString m_desktopTake;
    test::PhoneSender m_phone;
    bool m_phoneStarted = false;
    // Another program's window on the desktop during the desktop take.
    QProcess m_witness;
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
    // The program shares this process's private settings: the phone is
    // never offered Focus Mode, so no offer waits in the middle of a step.
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    QSettings().sync();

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
    QVERIFY2(test::encodePhoneClip(QStringLiteral("color=c=0x20B050:s=1170x2532:r=10"), 1200, m_clip, &output),
             output.constData());
}

void ProgramConsoleEndToEndTest::cleanupTestCase()
{
    m_witness.kill();
    m_witness.waitForFinished(5000);
    m_phone.stop();
    m_rig.kill();
    m_desktop.stop();
}

QString ProgramConsoleEndToEndTest::windowTitle()
{
    QByteArray name;
    x({"getwindowname", m_window}, &name);
    return QString::fromUtf8(name).trimmed();
}

bool ProgramConsoleEndToEndTest::connectPhone()
{
    if (!m_phoneStarted && !(m_phoneStarted = m_phone.start()))
        return false;
    return m_phone.call("connect", {{"port", 7100}, {"name", kSender}}).value("connected").toBool()
        && m_phone.call("info").value("status").toInt() == 200
        && m_phone.call("pair_transient").value("status").toInt() == 200
        && m_phone.call("verify").value("encrypted").toBool()
        && m_phone.call("setup_session").value("status").toInt() == 200
        && m_phone.call("setup_streams", {{"stream_connection_id", 4141}}).value("status").toInt() == 200
        && m_phone.call("record").value("status").toInt() == 200;
}

void ProgramConsoleEndToEndTest::dismissFocusOffer()
{
    // Turned down in the settings; should the offer come all the same, it
    // is closed so that it does not hold the keys.
    QByteArray found;
    x({"search", "--onlyvisible", "--name", "^Full screen$"}, &found);
    const QString offer = QString::fromUtf8(found).split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
    if (!offer.isEmpty()) {
        x({"windowactivate", "--sync", offer});
        x({"key", "Escape"});
        QTest::qWait(500);
    }
}

QByteArray ProgramConsoleEndToEndTest::probeVideo(const QString &path)
{
    QByteArray probe;
    QDeadlineTimer probeBy(60000);
    int rc = -1;
    do {
        QTest::qWait(500);
        probe.clear();
        rc = test::runProcess(QStringLiteral("ffprobe"),
                              {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height",
                               "-of", "csv=p=0", QStringLiteral("file:") + path},
                              &probe, 30000);
    } while ((rc != 0 || probe.trimmed().isEmpty()) && !probeBy.hasExpired());
    return rc == 0 ? probe.trimmed() : QByteArray();
}

void ProgramConsoleEndToEndTest::consoleAsStarted()
{
    m_rig.setReceiverName(kReceiver);
    QVERIFY(m_rig.start(m_desktop.display(), m_sessions, false, m_dir.filePath(QStringLiteral("program.stderr"))));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Connection status: Waiting for AirPlay connection...")));
    QByteArray found;
    QDeadlineTimer by(kWaitMs);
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
    QDeadlineTimer shelfBy(kWaitMs);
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

void ProgramConsoleEndToEndTest::renamedReceiverInTheBay()
{
    QVERIFY(!m_window.isEmpty());
    const QRect window(0, 0, 1600, 1000);
    QImage before = screenshot(QStringLiteral("bay_before_rename"));
    const int nameBefore = countNear(before, kBayName, window, 3);
    QVERIFY2(nameBefore > 20, qPrintable(QString::number(nameBefore)));

    // Ctrl+, opens the settings page on its first section; the second is
    // AirPlay, one section button further down.
    QVERIFY(key(QStringLiteral("ctrl+comma")));
    QRect checked;
    QImage shot;
    QDeadlineTimer pageBy(kWaitMs);
    do {
        QTest::qWait(300);
        shot = screenshot(QStringLiteral("settings"));
        checked = largestBlob(shot, kNavChecked, 0, QRect(0, 0, 360, 1000), 5000);
    } while (checked.isEmpty() && !pageBy.hasExpired());
    QVERIFY2(!checked.isEmpty(), "no settings page");
    // (Section buttons are 52 pixels high, 6 apart.)
    QVERIFY(click(checked.center() + QPoint(0, 58)));
    QRect field;
    QDeadlineTimer fieldBy(kWaitMs);
    do {
        QTest::qWait(300);
        shot = screenshot(QStringLiteral("settings_airplay"));
        field = largestBlob(shot, kFieldInside, 0, QRect(360, 0, 1240, 1000), 4000);
    } while (field.isEmpty() && !fieldBy.hasExpired());
    QVERIFY2(!field.isEmpty(), "no receiver name field");
    QVERIFY(click(field.center()));
    QCOMPARE(x({"key", "--clearmodifiers", "ctrl+a"}), 0);
    QCOMPARE(x({"type", "--delay", "30", kRenamed}), 0);
    QCOMPARE(x({"key", "Return"}), 0);

    // Stored at once (an independent reader: the settings file), and the
    // bay names it once Esc brings the console back.
    const QString settingsPath = m_rig.dataDir() + QStringLiteral("/settings.json");
    QDeadlineTimer savedBy(kWaitMs);
    while (readObject(settingsPath).value("receiver_name").toString() != kRenamed && !savedBy.hasExpired())
        QTest::qWait(200);
    QCOMPARE(readObject(settingsPath).value("receiver_name").toString(), kRenamed);
    QCOMPARE(x({"key", "Escape"}), 0);
    int nameAfter = 0;
    QDeadlineTimer bayBy(kWaitMs);
    do {
        QTest::qWait(300);
        shot = screenshot(QStringLiteral("bay_after_rename"));
        nameAfter = countNear(shot, kBayName, window, 3);
    } while (nameAfter < nameBefore * 3 / 2 && !bayBy.hasExpired());
    // The longer name takes more of the instruction's name colour.
    QVERIFY2(nameAfter >= nameBefore * 3 / 2, qPrintable(QStringLiteral("%1 -> %2").arg(nameBefore).arg(nameAfter)));
}

void ProgramConsoleEndToEndTest::shelfCardOpensItsSession()
{
    QVERIFY(!m_window.isEmpty());
    const QImage shot = screenshot(QStringLiteral("shelf"));
    QList<Blob> cards = blobsWithPixels(shot, kThumb, 10, shot.rect(), 2000);
    QCOMPARE(cards.size(), 4);
    std::sort(cards.begin(), cards.end(), [](const Blob &a, const Blob &b) { return a.box.x() < b.box.x(); });
    // Newest first: the leftmost card is the sixth session.
    const QString folder = QStringLiteral("20261206_09600");
    QVERIFY(click(cards.first().box.center()));
    // The editor shows it: the viewer loads that folder and the window
    // names the editor.
    QVERIFY(m_rig.waitForLog(QStringLiteral("Session clicked:"), 20000));
    QVERIFY(m_rig.waitForLog(QStringLiteral("loadSession dir="), 20000));
    const QString log = QString::fromUtf8(m_rig.log());
    QStringList seen;
    for (const QString &line : log.split(QLatin1Char('\n')))
        if (line.contains(QLatin1String("Session clicked:")) || line.contains(QLatin1String("loadSession dir=")))
            seen << line;
    for (const char *line : {"Session clicked: \"[^\"]*/%1\"", "loadSession dir= \"[^\"]*/%1\""})
        QVERIFY2(QRegularExpression(QString::fromLatin1(line).arg(folder)).match(log).hasMatch(),
                 qPrintable(seen.join(QLatin1Char('\n'))));
    QDeadlineTimer titleBy(kWaitMs);
    while (!windowTitle().startsWith(QStringLiteral("Velmarinth \u2014")) && !titleBy.hasExpired())
        QTest::qWait(200);
    QVERIFY2(windowTitle().startsWith(QStringLiteral("Velmarinth \u2014")), qPrintable(windowTitle()));

    // A phone connecting brings the console back; it ends its session
    // without a take and the console stays.
    QVERIFY(connectPhone());
    QVERIFY(m_rig.waitForLog(QStringLiteral("Device connected:"), 20000));
    QDeadlineTimer consoleBy(kWaitMs);
    while (windowTitle() != QStringLiteral("Velmarinth") && !consoleBy.hasExpired())
        QTest::qWait(200);
    QCOMPARE(windowTitle(), QStringLiteral("Velmarinth"));
    dismissFocusOffer();
    QCOMPARE(m_phone.call("teardown").value("status").toInt(), 200);
    m_phone.call("close");
    QVERIFY(m_rig.waitForLog(QStringLiteral("staying on the Console"), 20000));
}

void ProgramConsoleEndToEndTest::desktopTakeWithClickSnapshots()
{
    QVERIFY(!m_window.isEmpty());
    QVERIFY(key(QStringLiteral("ctrl+1")));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Console source changed: full")));

    // Smart Capture on, by its switch: the capture cards' knobs are the
    // screen's white discs, Smart Capture's the lowest and rightmost.
    QImage shot;
    QList<Blob> knobs;
    QDeadlineTimer knobsBy(kWaitMs);
    do {
        QTest::qWait(300);
        shot = screenshot(QStringLiteral("full_chosen"));
        knobs.clear();
        for (const Blob &blob : blobsWithPixels(shot, Qt::white, 1, QRect(0, 0, 1600, 1000), 150))
            if (qAbs(blob.box.width() - 20) <= 3 && qAbs(blob.box.height() - 20) <= 3)
                knobs << blob;
    } while (knobs.size() < 4 && !knobsBy.hasExpired());
    QVERIFY2(knobs.size() >= 4, qPrintable(describe(knobs)));
    const Blob smart = *std::max_element(knobs.begin(), knobs.end(), [](const Blob &a, const Blob &b) {
        if (qAbs(a.box.y() - b.box.y()) > 10)
            return a.box.y() < b.box.y();
        return a.box.x() < b.box.x();
    });
    QVERIFY(click(smart.box.center()));
    QVERIFY2(m_rig.waitForLog(QStringLiteral("Smart capture \u00b7 Animate clicks ON"), 30000),
             qPrintable(describe(knobs)));

    // Another program's window, red, left of the console: on the screen
    // all through the take.
    QProcessEnvironment witnessEnv = QProcessEnvironment::systemEnvironment();
    witnessEnv.insert(QStringLiteral("DISPLAY"), m_desktop.display());
    m_witness.setProcessEnvironment(witnessEnv);
    m_witness.start(QStringLiteral("xterm"), {"-title", "take-witness", "-bg", "red", "-fg", "red", "-cr", "red",
                                              "-b", "0", "-geometry", "20x10+20+300"});
    QVERIFY(m_witness.waitForStarted(10000));
    test::recordStartedProcess(pid_t(m_witness.processId()), QStringLiteral("xterm"));
    QByteArray witnessId;
    QVERIFY(x({"search", "--sync", "--onlyvisible", "--name", "^take-witness$"}, &witnessId) == 0);
    QRect witness;
    QDeadlineTimer witnessBy(kWaitMs);
    do {
        QTest::qWait(200);
        witness = largestBlob(screenshot(QStringLiteral("witness")), QColor(255, 0, 0), 6, QRect(0, 0, 400, 800), 2000);
    } while (witness.isEmpty() && !witnessBy.hasExpired());
    QVERIFY2(!witness.isEmpty(), "the red window is not on the screen");

    // Record, by a click on it (in the record red).
    shot = screenshot(QStringLiteral("smart_on"));
    const QRect record = largestBlob(shot, kRecordRed, 6, QRect(0, 0, 1600, 1000), 1500);
    QVERIFY(!record.isEmpty());
    QVERIFY(click(record.center()));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Console record requested (mode: full"), 30000));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Desktop recording started"), 30000));

    // The window steps aside; two clicks on the desktop.
    QDeadlineTimer hiddenBy(kWaitMs);
    QByteArray visible;
    do {
        QTest::qWait(300);
        visible.clear();
        x({"search", "--onlyvisible", "--name", "^Velmarinth$"}, &visible);
    } while (!visible.trimmed().isEmpty() && !hiddenBy.hasExpired());
    QVERIFY(visible.trimmed().isEmpty());
    QTest::qWait(1500);
    QVERIFY(click(QPoint(500, 700)));
    QTest::qWait(1500);
    QVERIFY(click(QPoint(1300, 850)));
    QTest::qWait(1500);

    // Stop on the recording controls at the top of the screen.
    shot = screenshot(QStringLiteral("desktop_take"));
    const QRect stop = largestBlob(shot, kRecordRed, 6, QRect(0, 0, kScreen.width(), 200), 300);
    QVERIFY2(!stop.isEmpty(), "no recording controls");
    QVERIFY(click(stop.center()));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Desktop take stopped"), 60000));
    const QRegularExpression stopped(QStringLiteral("Desktop take stopped \u00b7 dir= (\\S+)"));
    const QRegularExpressionMatch dir = stopped.match(QString::fromUtf8(m_rig.log()));
    QVERIFY2(dir.hasMatch(), m_rig.log().right(3000).constData());
    m_desktopTake = dir.captured(1);
    QVERIFY(m_desktopTake.startsWith(m_sessions));

    const QString mp4 = m_desktopTake + QStringLiteral("/recording.mp4");
    const QByteArray probe = probeVideo(mp4);
    QVERIFY2(probe.startsWith("h264,"), probe.constData());
    const QStringList fields = QString::fromLatin1(probe).split(QLatin1Char(','));
    QCOMPARE(fields.size(), 3);
    const QSize video(fields.at(1).toInt(), fields.at(2).toInt());

    // The take opens on the picture: its first frame, at 0, shows the red
    // window where it was, and the next follow every thirtieth of a second.
    QByteArray times;
    QCOMPARE(test::runProcess(QStringLiteral("ffprobe"),
                              {"-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#8", "-show_entries",
                               "frame=pts_time", "-of", "csv=p=0", QStringLiteral("file:") + mp4},
                              &times, 60000),
             0);
    QList<double> firstTimes;
    for (const QByteArray &line : times.split('\n')) {
        // (ffprobe ends a frame's line with a comma when it has side data.)
        const QByteArray value = line.trimmed().split(',').value(0);
        if (!value.isEmpty())
            firstTimes << value.toDouble();
    }
    QVERIFY2(firstTimes.size() >= 8, times.constData());
    for (int i = 0; i < 8; ++i)
        QVERIFY2(qAbs(firstTimes.at(i) - i / 30.0) < 0.002, times.constData());
    QByteArray firstFrame;
    QCOMPARE(test::runProcess(QStringLiteral("ffmpeg"),
                              {"-v", "error", "-i", QStringLiteral("file:") + mp4, "-frames:v", "1", "-f", "rawvideo",
                               "-pix_fmt", "rgb24", "-"},
                              &firstFrame, 60000),
             0);
    QCOMPARE(firstFrame.size(), qsizetype(video.width()) * video.height() * 3);
    const QImage first(reinterpret_cast<const uchar *>(firstFrame.constData()), video.width(), video.height(),
                       video.width() * 3, QImage::Format_RGB888);
    const QPoint inWitness(witness.center().x() * video.width() / kScreen.width(),
                           witness.center().y() * video.height() / kScreen.height());
    QVERIFY2(near(first.pixelColor(inWitness), QColor(255, 0, 0), 48),
             qPrintable(first.pixelColor(inWitness).name()));
    m_witness.kill();
    m_witness.waitForFinished(5000);

    // Both clicks were seen, and each left its snapshot at the video's size.
    int presses = 0;
    for (const QJsonValue &event : readObject(m_desktopTake + QStringLiteral("/clicks.json")).value("events").toArray())
        presses += event.toObject().value("type").toInt() == 1;
    QCOMPARE(presses, 2);
    const QString session = m_desktopTake + QStringLiteral("/session.json");
    QDeadlineTimer snapshotsBy(180000);
    while (readObject(session).value("keyframes").toArray().isEmpty() && !snapshotsBy.hasExpired())
        QTest::qWait(500);
    QVERIFY2(m_rig.waitForLog(QStringLiteral("Smart capture: merged 2 snapshots"), 20000),
             m_rig.log().right(3000).constData());
    QCOMPARE(readObject(session).value("keyframes").toArray().size(), 2);
    QStringList pictures =
        QDir(m_desktopTake + QStringLiteral("/keyframes")).entryList({QStringLiteral("*.png")}, QDir::Files);
    pictures.removeIf([](const QString &name) { return name.endsWith(QLatin1String("_thumb.png")); });
    QCOMPARE(pictures.size(), 2);
    for (const QString &name : pictures)
        QCOMPARE(QImage(m_desktopTake + QStringLiteral("/keyframes/") + name).size(), video);
}

void ProgramConsoleEndToEndTest::phoneInTheBayAndAMirrorTake()
{
    QVERIFY(!m_window.isEmpty());
    // The desktop take left the editor open; the phone connecting brings
    // the console back, where Ctrl+4 chooses it again.
    QVERIFY(connectPhone());
    QVERIFY(m_phone.call("stream", {{"clips", QJsonArray {m_clip}}, {"fps", 10}}).value("started").toBool());
    QVERIFY(m_rig.waitForLog(QStringLiteral("[TIMING] First decoded VIDEO frame"), 30000));
    dismissFocusOffer();
    QDeadlineTimer consoleBy(kWaitMs);
    while (windowTitle() != QStringLiteral("Velmarinth") && !consoleBy.hasExpired())
        QTest::qWait(200);
    QVERIFY(key(QStringLiteral("ctrl+4")));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Console source changed: iphone"), 30000, 2));

    QImage shot;
    QDeadlineTimer bayBy(kWaitMs);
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
    QVERIFY(m_rig.waitForLog(QStringLiteral("Stage Record (iphone) -> iPhone recording flow."), 30000));
    QTest::qWait(7000);
    QVERIFY(key(QStringLiteral("shift+r")));
    QString recording;
    QDeadlineTimer takeBy(60000);
    while (recording.isEmpty() && !takeBy.hasExpired()) {
        QDirIterator it(m_sessions, {QStringLiteral("recording.mp4")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QDir take = QFileInfo(path).dir();
            if (take.absolutePath() != QDir(m_desktopTake).absolutePath()
                && QFile::exists(take.filePath(QStringLiteral("session.json"))))
                recording = path;
        }
        QTest::qWait(500);
    }
    QVERIFY2(!recording.isEmpty(), m_rig.log().right(3000).constData());
    const QByteArray probe = probeVideo(recording);
    QVERIFY2(probe.startsWith("h264,"), probe.constData());
    m_phone.call("close");
}

VELMARINTH_NETNS_TEST_MAIN(ProgramConsoleEndToEndTest)
#include "tst_program_console_e2e.moc"
