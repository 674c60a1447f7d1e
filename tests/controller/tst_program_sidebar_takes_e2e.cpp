// Two rows of the sidebar's settings page in the real program, judged by
// the mirror takes that follow them: a private Xvfb desktop with openbox,
// the program's own PulseAudio daemon (a null sink) and network, signed in
// through the fake web service. The phone mirrors a grey picture with a
// 1 kHz tone. Only independent readers judge: ffmpeg's x11grab for the
// screen, xdotool for the pointer and keys, parec on the sink's monitor for
// what the program plays, ffprobe and ffmpeg for the takes' files, Python's
// json for settings.json, curl for the local API, and the program's log.
//
// In order: "Capture system audio" clicked off on the settings page: the
// next take's recording.mp4 holds none of the phone's sound (no audio
// stream, or silence) while the monitor goes on hearing the tone. Then the
// switch clicked on again and "Choose…" opens the folder dialog, where a new
// folder is typed in: the next take lands there with the phone's tone in
// its recording, settings.json names the folder, the sessions library lists
// the take from there, the web service hears of it, and the local API
// serves it.

#include "foundation/AppPaths.h"
#include "tests/controller/ProgramRig.h"
#include "tests/support/Sanitizers.h"
#include "tests/controller/ScreenReader.h"
#include "tests/gui/DesktopSession.h"
#include "tests/media/AudioTestMedia.h"
#include "tests/support/AudioAnalysis.h"
#include "tests/support/PhoneSender.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>

using namespace velmarinth;

namespace {

constexpr int kRate = 44100;
// Tall enough for the settings page to show its switches down to "Capture
// system audio" without scrolling.
const QSize kScreen(1920, 1440);
const QColor kGreen(0x34, 0xD3, 0x99); // the connected header's dot
const QColor kSwitchOn(0x7C, 0x6C, 0xF5);
const QColor kSwitchOff(0x2A, 0x2D, 0x38);
constexpr int kSidebarWidth = 380;
// Every wait on the program: a loaded CI machine runs it about three times
// slower than a developer's.
constexpr int kWaitMs = test::sanitizerBound(45000);

using test::boundsOf;
using test::describe;
using test::near;

QList<QRect> switchTracks(const QImage &shot, const QRect &within)
{
    return test::switchTracks(shot, within, kSwitchOn, kSwitchOff);
}

// ffprobe's codecs of a file, video first.
QStringList codecsOf(const QString &path)
{
    QByteArray output;
    if (test::runProcess(QStringLiteral("ffprobe"),
                         {"-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "json",
                          QStringLiteral("file:") + path},
                         &output, 60000)
        != 0)
        return {QStringLiteral("unreadable")};
    QStringList video, audio;
    for (const QJsonValue &stream : QJsonDocument::fromJson(output).object().value("streams").toArray()) {
        const QJsonObject o = stream.toObject();
        (o.value("codec_type").toString() == QLatin1String("video") ? video : audio) << o.value("codec_name").toString();
    }
    return video + audio;
}

// The file's first audio stream as ffmpeg decodes it: mono float samples.
QVector<float> soundOf(const QString &path)
{
    QTemporaryDir dir;
    const QString raw = dir.filePath(QStringLiteral("sound.f32"));
    QByteArray output;
    if (test::runProcess(AppPaths::ffmpegPath(),
                         {"-hide_banner", "-loglevel", "error", "-y", "-i", QStringLiteral("file:") + path, "-map",
                          "0:a:0", "-ac", "1", "-ar", QString::number(kRate), "-f", "f32le",
                          QStringLiteral("file:") + raw},
                         &output, 60000)
        != 0)
        return {};
    QFile f(raw);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return test::channelOf(f.readAll(), 1, 0);
}

} // namespace

class ProgramSidebarTakesEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void systemAudioOffKeepsThePhoneOutOfTheTake();
    void chosenFolderTakesTheNextTake();

private:
    bool startMirroring();
    // The settings page shown in the open sidebar (opened when it is not);
    // its switch tracks on the screen, top to bottom.
    QList<QRect> settingsSwitches(const QString &shotName);
    // A mirror take by the window's keys (R, then Shift+R), running until
    // `runUntil` holds; the question at its end put away. The take's folder.
    QString take(const QString &sessionsRoot, const std::function<bool()> &runUntil, const QString &name);
    QStringList takesIn(const QString &root) const;
    QImage screenshot(const QString &name) { return m_screen.screenshot(name); }
    int x(const QStringList &args, QByteArray *output = nullptr) { return m_screen.xdotool(args, output); }
    // A click where the pointer may be already (the same switch clicked
    // twice).
    bool click(const QPoint &at) { return m_screen.click(at, true); }
    // The first window whose name matches, waited for.
    QString findWindow(const QString &namePattern) { return m_screen.waitForWindow(namePattern, kWaitMs, 250); }
    QRect clientArea() { return m_screen.windowArea(m_window); }
    QRect sidebarArea();
    QJsonValue storedSetting(const QString &key) { return m_rig.storedSetting(key); }
    QJsonObject localApi(const QString &path);

    test::ProgramRig m_rig;
    test::DesktopSession m_desktop;
    QTemporaryDir m_dir;
    test::ScreenReader m_screen {m_desktop, kScreen, m_dir.path(), QStringLiteral("sidebar_takes_e2e_")};
    QString m_window;
    test::PhoneSender m_phone;
    QString m_firstRoot;
    QString m_chosenRoot;
    QString m_clip;
    QString m_tonePackets;
    bool m_mirroring = false;
    bool m_systemAudioOff = false;
};

void ProgramSidebarTakesEndToEndTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    for (const char *tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "ffmpeg", "ffprobe", "curl"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());
    m_firstRoot = m_dir.filePath(QStringLiteral("sessions"));
    // The folder the user picks: made beforehand, as a file manager would.
    m_chosenRoot = m_dir.filePath(QStringLiteral("picked/new-sessions"));
    QVERIFY(QDir().mkpath(m_chosenRoot));
    QString error;
    QVERIFY2(m_rig.prepare(&error), qPrintable(error));
    QVERIFY2(m_desktop.start(kScreen), qPrintable(m_desktop.error()));

    // The Focus Mode offer after a connect is a modal question this test
    // does not ask about: turned down for good beforehand.
    QFile ini(test::TestEnv::root() + QStringLiteral("/config/Velmarinth/Velmarinth.conf"));
    QVERIFY(ini.open(QIODevice::Append));
    ini.write("\n[ui]\nfocusPromptDismissed=true\n");
    ini.close();

    // Five minutes of a grey phone picture at ten frames a second, and the
    // tone as long: the phone streams through both takes and the settings
    // in between on a slow machine.
    m_clip = m_dir.filePath(QStringLiteral("phone.h264"));
    QByteArray output;
    QVERIFY2(test::encodePhoneClip(QStringLiteral("color=c=0x606468:s=390x844:r=10"), 3000, m_clip, &output),
             output.constData());
    const QString media = m_dir.filePath(QStringLiteral("tone.m4a"));
    QVERIFY2(test::encodeSine(media, QStringLiteral("aac"), 1000, kRate, 2, 300.5, &error), qPrintable(error));
    test::EncodedAudio enc;
    QVERIFY2(test::demuxPackets(media, &enc, &error), qPrintable(error));
    m_tonePackets = m_dir.filePath(QStringLiteral("tone.packets"));
    QVERIFY(test::writePacketFile(m_tonePackets, enc.packets));

    QVERIFY(startMirroring());
}

void ProgramSidebarTakesEndToEndTest::cleanupTestCase()
{
    m_rig.keepLog(QStringLiteral("sidebar_takes_e2e_airplay.log"));
    m_phone.stop();
    m_rig.kill();
    m_desktop.stop();
}

bool ProgramSidebarTakesEndToEndTest::startMirroring()
{
    if (!m_rig.start(m_desktop.display(), m_firstRoot, false, m_dir.filePath(QStringLiteral("program.stderr"))))
        return false;
    m_window = findWindow(QStringLiteral("^Velmarinth$"));
    if (m_window.isEmpty())
        return false;
    x({"windowsize", "--sync", m_window, "1600", "1400"});
    x({"windowmove", "--sync", m_window, "0", "0"});
    // The console's source is the phone (Ctrl+4): R makes a mirror take
    // once the phone is there.
    x({"windowactivate", "--sync", m_window});
    x({"key", "--clearmodifiers", "ctrl+4"});
    if (!m_rig.waitForLog(QStringLiteral("Console source changed: iphone"), kWaitMs))
        return false;

    // The phone: paired, verified, its picture and its sound set up.
    if (!m_phone.start() || !m_phone.call("connect", {{"port", 7100}, {"name", "Takes iPhone"}}).value("connected").toBool()
        || m_phone.call("info").value("status").toInt() != 200
        || m_phone.call("pair_transient").value("status").toInt() != 200
        || !m_phone.call("verify").value("encrypted").toBool()
        || m_phone.call("setup_session").value("status").toInt() != 200)
        return false;
    const QJsonObject streams = m_phone.call(
        "setup_streams", {{"stream_connection_id", 6161},
                          {"audio", QJsonObject {{"ct", 1}, {"sr", kRate}, {"sc", 2}, {"spf", 1024}}}});
    if (streams.value("status").toInt() != 200 || m_phone.call("record").value("status").toInt() != 200)
        return false;
    if (!m_phone.call("stream", {{"clip", m_clip}, {"fps", 10}, {"audio_packets", m_tonePackets}}).value("started").toBool())
        return false;
    m_mirroring = m_rig.waitForLog(QStringLiteral("[TIMING] First decoded VIDEO frame"), kWaitMs);
    return m_mirroring;
}

QRect ProgramSidebarTakesEndToEndTest::sidebarArea()
{
    const QRect client = clientArea();
    return QRect(client.right() - kSidebarWidth + 1, client.top(), kSidebarWidth, client.height());
}

// curl's reading of the program's local API on its usual port.
QJsonObject ProgramSidebarTakesEndToEndTest::localApi(const QString &path)
{
    QByteArray out;
    test::runProcess(QStringLiteral("curl"),
                     {"-s", "--max-time", "20", QStringLiteral("http://127.0.0.1:19876") + path}, &out, 30000);
    return QJsonDocument::fromJson(out).object();
}

QStringList ProgramSidebarTakesEndToEndTest::takesIn(const QString &root) const
{
    return QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

QList<QRect> ProgramSidebarTakesEndToEndTest::settingsSwitches(const QString &shotName)
{
    // The sidebar open with its green connected header. After a take the
    // window may still be in the take's Focus Mode: Esc leaves it (and
    // does nothing to the sidebar otherwise); Ctrl+B opens a shut sidebar.
    QImage shot;
    const auto headerDot = [&] {
        const QRect side = sidebarArea();
        const QRect dot = boundsOf(shot, kGreen, QRect(side.left(), side.top(), 60, 200), 12);
        return dot.width() >= 5 && dot.width() <= 9 ? dot : QRect();
    };
    QDeadlineTimer openBy(kWaitMs);
    QDeadlineTimer nextKeyBy(3000);
    bool escapeNext = true;
    do {
        QTest::qWait(400);
        const QString id = findWindow(QStringLiteral("^Velmarinth$"));
        if (!id.isEmpty())
            m_window = id;
        shot = screenshot(shotName + QStringLiteral("_sidebar"));
        if (headerDot().isNull() && nextKeyBy.hasExpired()) {
            x({"windowactivate", "--sync", m_window});
            x({"key", "--clearmodifiers", escapeNext ? "Escape" : "ctrl+b"});
            escapeNext = !escapeNext;
            nextKeyBy.setRemainingTime(6000);
        }
    } while (headerDot().isNull() && !openBy.hasExpired());
    const QRect dot = headerDot();
    if (dot.isNull()) {
        qWarning() << "no open sidebar with its connected header";
        return {};
    }
    // The page's switches, under the header; the gear (the header's last
    // control, 12 px in from the right edge) opens the page when it is not
    // showing yet.
    const QRect side = sidebarArea();
    const QRect body(side.left(), dot.bottom() + 20, kSidebarWidth, side.bottom() - dot.bottom() - 20);
    QList<QRect> tracks = switchTracks(shot, body);
    if (tracks.size() >= 4)
        return tracks;
    click(QPoint(side.right() - 12 - 14, dot.center().y()));
    QDeadlineTimer pageBy(kWaitMs);
    do {
        QTest::qWait(400);
        shot = screenshot(shotName);
        tracks = switchTracks(shot, body);
    } while (tracks.size() < 4 && !pageBy.hasExpired());
    return tracks;
}

QString ProgramSidebarTakesEndToEndTest::take(const QString &sessionsRoot, const std::function<bool()> &runUntil,
                                              const QString &name)
{
    const QStringList before = takesIn(sessionsRoot);
    const int started = QString::fromUtf8(m_rig.log()).count(QStringLiteral("Recording started"));
    const int stopped = QString::fromUtf8(m_rig.log()).count(QStringLiteral("Recording stopped"));
    x({"windowactivate", "--sync", m_window});
    x({"key", "--clearmodifiers", "r"});
    if (!m_rig.waitForLog(QStringLiteral("Recording started"), kWaitMs, started + 1)) {
        qWarning() << name << "did not start";
        return {};
    }
    QDeadlineTimer runBy(90000);
    while (!runUntil() && !runBy.hasExpired())
        QTest::qWait(250);
    if (!runUntil()) {
        qWarning() << name << "never got what it waited for";
        return {};
    }
    // Shift+R stops it, in whichever of the program's windows has the keys
    // (the take runs in Focus Mode, which may give the window a new X id).
    QDeadlineTimer stopBy(kWaitMs);
    QDeadlineTimer pressAgainBy(0);
    while (QString::fromUtf8(m_rig.log()).count(QStringLiteral("Recording stopped")) <= stopped && !stopBy.hasExpired()) {
        if (pressAgainBy.hasExpired()) {
            const QString id = findWindow(QStringLiteral("^Velmarinth$"));
            if (!id.isEmpty())
                m_window = id;
            x({"windowactivate", "--sync", m_window});
            x({"key", "--clearmodifiers", "shift+r"});
            pressAgainBy.setRemainingTime(10000);
        }
        QTest::qWait(250);
    }
    if (QString::fromUtf8(m_rig.log()).count(QStringLiteral("Recording stopped")) <= stopped) {
        qWarning() << name << "did not stop";
        return {};
    }
    // Stopped in the take's Focus Mode, it asks between another take and
    // the review: Esc puts the question away and the phone mirrors on.
    if (m_rig.waitForLog(QStringLiteral("iPhone stop choice: shown for"), kWaitMs, stopped + 1)) {
        const QString question = findWindow(QStringLiteral("^Recording saved$"));
        if (!question.isEmpty()) {
            x({"windowactivate", "--sync", question});
            x({"key", "Escape"});
        }
    }
    // The take's folder, once its session.json is written.
    QString folder;
    QDeadlineTimer savedBy(90000);
    do {
        for (const QString &f : takesIn(sessionsRoot))
            if (!before.contains(f))
                folder = sessionsRoot + QLatin1Char('/') + f;
        if (!folder.isEmpty() && QFile::exists(folder + QStringLiteral("/session.json"))
            && QFile::exists(folder + QStringLiteral("/recording.mp4")))
            return folder;
        QTest::qWait(250);
    } while (!savedBy.hasExpired());
    qWarning() << name << "left no saved take in" << sessionsRoot << folder;
    return {};
}

void ProgramSidebarTakesEndToEndTest::systemAudioOffKeepsThePhoneOutOfTheTake()
{
    QVERIFY(m_mirroring);
    QList<QRect> tracks = settingsSwitches(QStringLiteral("settings_page"));
    // The page's switches from the top: "Voice clarity", "Echo
    // cancellation", "Require PIN for pairing", "Capture system audio".
    QVERIFY2(tracks.size() >= 4, qPrintable(QString::number(tracks.size())));
    const QRect systemAudio = tracks.at(3);
    QImage shot = screenshot(QStringLiteral("system_audio_on"));
    QVERIFY2(near(shot.pixelColor(systemAudio.left() + 4, systemAudio.center().y()), kSwitchOn, 3),
             qPrintable(describe(systemAudio)));
    QVERIFY(click(systemAudio.center()));
    QVERIFY(m_rig.waitForLog(QStringLiteral("System audio in mirror takes: off"), kWaitMs));
    m_systemAudioOff = true;
    QDeadlineTimer offBy(kWaitMs);
    do {
        QTest::qWait(300);
        shot = screenshot(QStringLiteral("system_audio_off"));
    } while (!near(shot.pixelColor(systemAudio.right() - 4, systemAudio.center().y()), kSwitchOff, 3)
             && !offBy.hasExpired());
    // Off: the knob at the left, the track's grey where it stood.
    QVERIFY(near(shot.pixelColor(systemAudio.right() - 4, systemAudio.center().y()), kSwitchOff, 3));

    // The take runs while the sink's monitor hears two seconds of the tone
    // after its start: the phone's sound was there to be recorded.
    test::PulseRecorder monitor(m_rig.pulse());
    QString error;
    QVERIFY2(monitor.start(m_rig.pulse().monitorOf(m_rig.pulse().defaultSink()), kRate, 2, &error), qPrintable(error));
    const int soundsBefore = QString::fromUtf8(m_rig.log()).count(QStringLiteral("first system AUDIO at"));
    const int takesBefore = QString::fromUtf8(m_rig.log()).count(QStringLiteral("Recording started"));
    qsizetype takeFrom = -1;
    const auto toneSinceTheStart = [&] {
        const QByteArray sofar = monitor.takeSoFar();
        if (takeFrom < 0) {
            if (QString::fromUtf8(m_rig.log()).count(QStringLiteral("Recording started")) <= takesBefore)
                return test::ToneReading();
            takeFrom = sofar.size() / qsizetype(2 * sizeof(float));
        }
        const QVector<float> left = test::channelOf(sofar, 2, 0);
        return test::readTone(left, kRate, 1000, takeFrom, qMax<qsizetype>(0, left.size() - takeFrom), 882, 0.02);
    };
    const QString folder = take(
        m_firstRoot, [&] { return toneSinceTheStart().audibleWindows >= 100; }, QStringLiteral("the take without sound"));
    QVERIFY(!folder.isEmpty());
    const test::ToneReading played = toneSinceTheStart();
    monitor.stop();
    // Playback went on: the tone, at its own pitch.
    QVERIFY2(played.audibleWindows >= 100, qPrintable(QStringLiteral("%1 of %2").arg(played.audibleWindows).arg(played.windows)));
    QVERIFY2(qAbs(played.frequency - 1000.0) < 5.0, qPrintable(QString::number(played.frequency)));

    // The take: its picture, and nothing of the phone's sound: no audio
    // stream, or one without the tone.
    QCOMPARE(QString::fromUtf8(m_rig.log()).count(QStringLiteral("first system AUDIO at")), soundsBefore);
    const QStringList codecs = codecsOf(folder + QStringLiteral("/recording.mp4"));
    QVERIFY2(!codecs.isEmpty() && codecs.first() == QLatin1String("h264"), qPrintable(codecs.join(',')));
    if (codecs.size() > 1) {
        const QVector<float> sound = soundOf(folder + QStringLiteral("/recording.mp4"));
        const test::ToneReading heard = test::readTone(sound, kRate, 1000, 0, sound.size(), 882, 0.005);
        QVERIFY2(heard.audibleWindows == 0, qPrintable(QStringLiteral("%1 windows of sound").arg(heard.audibleWindows)));
    }
}

void ProgramSidebarTakesEndToEndTest::chosenFolderTakesTheNextTake()
{
    QVERIFY(m_mirroring);
    const QList<QRect> tracks = settingsSwitches(QStringLiteral("settings_again"));
    QVERIFY2(tracks.size() >= 4, qPrintable(QString::number(tracks.size())));
    // The phone's sound back in the takes: "Capture system audio" on again
    // (a click also gives the switch the keyboard focus).
    if (m_systemAudioOff) {
        const int onBefore = QString::fromUtf8(m_rig.log()).count(QStringLiteral("System audio in mirror takes: on"));
        QVERIFY(click(tracks.at(3).center()));
        QVERIFY(m_rig.waitForLog(QStringLiteral("System audio in mirror takes: on"), kWaitMs, onBefore + 1));
    } else {
        // (Focus without a change: the switch twice.)
        QVERIFY(click(tracks.at(3).center()));
        QVERIFY(click(tracks.at(3).center()));
        QVERIFY(m_rig.waitForLog(QStringLiteral("System audio in mirror takes: on"), kWaitMs));
    }

    // "Choose…" is the next field: the folder dialog, where the path of the
    // new folder is typed into its name field and Enter accepts it.
    QCOMPARE(x({"key", "--clearmodifiers", "Tab", "space"}), 0);
    const QString dialog = findWindow(QStringLiteral("^Choose sessions folder$"));
    QVERIFY2(!dialog.isEmpty(), "no folder dialog");
    QTest::qWait(500);
    screenshot(QStringLiteral("folder_dialog"));
    x({"windowactivate", "--sync", dialog});
    QCOMPARE(x({"key", "--clearmodifiers", "ctrl+a", "BackSpace"}), 0);
    QCOMPARE(x({"type", "--delay", "30", m_chosenRoot}), 0);
    const QString changed = QStringLiteral("[App] Sessions folder changed to: ") + m_chosenRoot;
    // Enter may first close the name field's completion list: once more
    // while the dialog is still there.
    QDeadlineTimer acceptedBy(kWaitMs);
    QDeadlineTimer pressAgainBy(0);
    while (!m_rig.log().contains(changed.toUtf8()) && !acceptedBy.hasExpired()) {
        if (pressAgainBy.hasExpired()) {
            QByteArray found;
            x({"search", "--onlyvisible", "--name", "^Choose sessions folder$"}, &found);
            if (!found.trimmed().isEmpty())
                x({"key", "--clearmodifiers", "Return"});
            pressAgainBy.setRemainingTime(4000);
        }
        QTest::qWait(250);
    }
    QVERIFY2(m_rig.log().contains(changed.toUtf8()), qPrintable(QString::fromUtf8(m_rig.log().right(3000))));
    QCOMPARE(storedSetting(QStringLiteral("sessions_folder")), QJsonValue(m_chosenRoot));
    const QStringList firstTakes = takesIn(m_firstRoot);

    // The next take, with the phone's sound in it, lands in the new folder.
    // It runs on for two seconds once the phone's sound is in.
    const int sounds = QString::fromUtf8(m_rig.log()).count(QStringLiteral("first system AUDIO at"));
    QElapsedTimer soundIn;
    const QString folder = take(
        m_chosenRoot,
        [&] {
            if (!soundIn.isValid()
                && QString::fromUtf8(m_rig.log()).count(QStringLiteral("first system AUDIO at")) > sounds)
                soundIn.start();
            return soundIn.isValid() && soundIn.elapsed() >= 2000;
        },
        QStringLiteral("the take in the new folder"));
    QVERIFY(!folder.isEmpty());
    const QString id = QFileInfo(folder).fileName();
    QCOMPARE(takesIn(m_chosenRoot), QStringList {id});
    QCOMPARE(takesIn(m_firstRoot), firstTakes);
    QFile sessionFile(folder + QStringLiteral("/session.json"));
    QVERIFY(sessionFile.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(sessionFile.readAll()).object().value("capture_mode").toString(),
             QStringLiteral("iphone"));
    // With the switch on again the phone's tone is in the recording.
    const QStringList codecs = codecsOf(folder + QStringLiteral("/recording.mp4"));
    QCOMPARE(codecs, QStringList({QStringLiteral("h264"), QStringLiteral("aac")}));
    const QVector<float> sound = soundOf(folder + QStringLiteral("/recording.mp4"));
    const test::ToneReading heard = test::readTone(sound, kRate, 1000, 0, sound.size(), 882, 0.01);
    QVERIFY2(heard.audibleWindows >= 10, qPrintable(QStringLiteral("%1 of %2").arg(heard.audibleWindows).arg(heard.windows)));
    QVERIFY2(qAbs(heard.frequency - 1000.0) < 5.0, qPrintable(QString::number(heard.frequency)));

    // The sessions library lists it from the new folder.
    const QRegularExpression listed(QStringLiteral("Sessions library: \\d+ session\\(s\\) in %1, newest: [^\\n]*%2")
                                        .arg(QRegularExpression::escape(m_chosenRoot), QRegularExpression::escape(id)));
    QDeadlineTimer listedBy(kWaitMs);
    while (!listed.match(QString::fromUtf8(m_rig.log())).hasMatch() && !listedBy.hasExpired())
        QTest::qWait(250);
    QVERIFY2(listed.match(QString::fromUtf8(m_rig.log())).hasMatch(), qPrintable(QString::fromUtf8(m_rig.log().right(3000))));

    // Signed in, the finished take is reported to the web service.
    const auto reported = [&] {
        for (const QJsonValue &r : m_rig.service().requestsTo(QStringLiteral("/api/v1/sessions/sync")))
            if (r.toObject().value("body").toString().contains(id))
                return true;
        return false;
    };
    QDeadlineTimer reportedBy(kWaitMs);
    while (!reported() && !reportedBy.hasExpired())
        QTest::qWait(500);
    QVERIFY(reported());

    // The local API reads the new folder: the take, and its session.json.
    const QJsonObject status = localApi(QStringLiteral("/api/status"));
    QCOMPARE(status.value("sessions_root").toString(), m_chosenRoot);
    QCOMPARE(status.value("session_count").toInt(), 1);
    const QJsonArray sessions = localApi(QStringLiteral("/api/sessions")).value("sessions").toArray();
    QCOMPARE(sessions.size(), 1);
    QCOMPARE(sessions.at(0).toObject().value("id").toString(), id);
    QCOMPARE(localApi(QStringLiteral("/api/sessions/") + id).value("capture_mode").toString(), QStringLiteral("iphone"));
}

VELMARINTH_NETNS_TEST_MAIN(ProgramSidebarTakesEndToEndTest)
#include "tst_program_sidebar_takes_e2e.moc"
