// The real program losing its X server: the Xvfb it runs on is killed, idle
// and during a mirror take from the scripted phone. The program must end on
// its own, by an exit and not a signal (no segmentation fault, no core), with
// its log saying why as its last line; the take's folder is one the next
// start finishes like any interrupted take (the restarted program says so,
// and ffprobe reads the recording), and no temporary file of a rewrite is
// left in the sessions folder.

#include "tests/controller/ProgramRig.h"
#include "tests/controller/ScreenReader.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/PhoneSender.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>
#include <sys/wait.h>

using namespace velmarinth;

namespace {

const QSize kScreen(1280, 800);
const QString kLastLine = QStringLiteral("The display is gone: Velmarinth ends now.");

// The log's last line.
QString lastLine(const QByteArray &log)
{
    const QList<QByteArray> lines = log.trimmed().split('\n');
    return lines.isEmpty() ? QString() : QString::fromUtf8(lines.last());
}

// Files under `root` whose names say they were being written: a save's
// temporary file or a partial export.
QStringList halfWritten(const QString &root)
{
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = QFileInfo(it.next()).fileName();
        if (name.contains(QLatin1String(".part")) || name.contains(QLatin1String(".tmp"))
            || QRegularExpression(QStringLiteral("\\.json\\.[A-Za-z0-9]{6}$")).match(name).hasMatch())
            found << it.filePath();
    }
    return found;
}

} // namespace

class ProgramDisplayLostEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void idleProgramEndsWithoutACrash();
    void runningTakeIsFinishedAtTheNextStart();

private:
    // Kills the desktop's X server; true once the program has ended.
    bool pullTheDisplay(test::DesktopSession &desktop);
    // The program ended by itself: an exit, not a signal, and its log's last
    // line says why.
    void checkEndedCleanly();

    test::ProgramRig m_rig;
    QTemporaryDir m_dir;
    QString m_sessions;
    QString m_clip;
    test::PhoneSender m_phone;
};

void ProgramDisplayLostEndToEndTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    for (const char *tool : {"Xvfb", "openbox", "xdotool", "ffmpeg", "ffprobe"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(m_rig.prepare(&error), qPrintable(error));
    // The Focus Mode offer after a connect is a modal card this test does
    // not ask about.
    QFile ini(test::TestEnv::root() + QStringLiteral("/config/Velmarinth/Velmarinth.conf"));
    QVERIFY(ini.open(QIODevice::Append));
    ini.write("\n[ui]\nfocusPromptDismissed=true\nfocusTipsDismissed=true\n");
    ini.close();
    m_sessions = m_dir.filePath(QStringLiteral("sessions"));
    QVERIFY(QDir().mkpath(m_sessions));
    m_clip = m_dir.filePath(QStringLiteral("portrait.h264"));
    QByteArray output;
    QVERIFY2(test::encodePhoneClip(QStringLiteral("testsrc2=s=720x1560:r=10"), 1200, m_clip, &output),
             output.constData());
}

void ProgramDisplayLostEndToEndTest::cleanupTestCase()
{
    m_rig.keepLog(QStringLiteral("display_lost_e2e_airplay.log"));
    m_phone.stop();
    m_rig.kill();
}

bool ProgramDisplayLostEndToEndTest::pullTheDisplay(test::DesktopSession &desktop)
{
    const pid_t server = desktop.serverPid();
    if (server <= 0 || ::kill(server, SIGKILL) != 0)
        return false;
    return m_rig.waitForExit(test::ProgramRig::kStopMs);
}

void ProgramDisplayLostEndToEndTest::checkEndedCleanly()
{
    QProcess &program = m_rig.process();
    const QByteArray log = m_rig.log();
    QVERIFY2(program.exitStatus() == QProcess::NormalExit,
             qPrintable(QStringLiteral("the program died of a signal; its log ends: ") + lastLine(log)));
    QCOMPARE(program.exitCode(), 1);
    QVERIFY2(log.contains("The X11 connection broke"), qPrintable(lastLine(log)));
    QVERIFY2(lastLine(log).contains(kLastLine), qPrintable(lastLine(log)));
    // What a running take keeps aside for its session file is no
    // half-written file; the next start gives it back.
    QStringList left = halfWritten(m_sessions);
    left.removeIf([](const QString &path) { return path.endsWith(QLatin1String("/.session-room.part")); });
    QCOMPARE(left, QStringList());
}

void ProgramDisplayLostEndToEndTest::idleProgramEndsWithoutACrash()
{
    test::DesktopSession desktop;
    QVERIFY2(desktop.start(kScreen), qPrintable(desktop.error()));
    QVERIFY(m_rig.start(desktop.display(), m_sessions, false, m_dir.filePath(QStringLiteral("idle.stderr"))));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Connection status: Waiting for AirPlay connection...")));
    QVERIFY2(pullTheDisplay(desktop), "the program kept running without its display");
    checkEndedCleanly();
}

void ProgramDisplayLostEndToEndTest::runningTakeIsFinishedAtTheNextStart()
{
    test::DesktopSession desktop;
    QVERIFY2(desktop.start(kScreen), qPrintable(desktop.error()));
    QVERIFY(m_rig.restart(desktop.display(), m_dir.filePath(QStringLiteral("take.stderr"))));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Connection status: Waiting for AirPlay connection...")));
    test::ScreenReader screen {desktop, kScreen, m_dir.path(), QStringLiteral("display_lost_e2e_")};
    QString window;
    QDeadlineTimer windowBy(45000);
    while (window.isEmpty() && !windowBy.hasExpired()) {
        QByteArray found;
        screen.xdotool({"search", "--onlyvisible", "--name", "^Velmarinth$"}, &found);
        window = QString::fromUtf8(found).split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
        if (window.isEmpty())
            QTest::qWait(200);
    }
    QVERIFY(!window.isEmpty());
    // The console's source is the phone (Ctrl+4).
    screen.xdotool({"windowactivate", "--sync", window});
    QCOMPARE(screen.xdotool({"key", "--clearmodifiers", "ctrl+4"}), 0);
    QVERIFY(m_rig.waitForLog(QStringLiteral("Console source changed: iphone")));

    QVERIFY(m_phone.start());
    QVERIFY(m_phone.call("connect", {{"port", 7100}, {"name", "Desk iPhone"}}).value("connected").toBool());
    QCOMPARE(m_phone.call("info").value("status").toInt(), 200);
    QCOMPARE(m_phone.call("pair_transient").value("status").toInt(), 200);
    QVERIFY(m_phone.call("verify").value("encrypted").toBool());
    QCOMPARE(m_phone.call("setup_session").value("status").toInt(), 200);
    QCOMPARE(m_phone.call("setup_streams", {{"stream_connection_id", 5151}}).value("status").toInt(), 200);
    QCOMPARE(m_phone.call("record").value("status").toInt(), 200);
    QVERIFY(m_phone.call("stream", {{"clips", QJsonArray {m_clip}}, {"fps", 10}}).value("started").toBool());
    QVERIFY(m_rig.waitForLog(QStringLiteral("[TIMING] First decoded VIDEO frame"), 45000));

    // A mirror take from the console (Ctrl+Shift+R).
    const QString recordFlow = QStringLiteral("Stage Record (iphone) -> iPhone recording flow.");
    screen.xdotool({"windowactivate", "--sync", window});
    QCOMPARE(screen.xdotool({"key", "--clearmodifiers", "ctrl+shift+r"}), 0);
    if (!m_rig.waitForLog(recordFlow, 20000)) {
        // On a starved desktop the key may have reached no window.
        screen.xdotool({"windowactivate", "--sync", window});
        QCOMPARE(screen.xdotool({"key", "--clearmodifiers", "ctrl+shift+r"}), 0);
        QVERIFY(m_rig.waitForLog(recordFlow, 45000));
    }
    QVERIFY(m_rig.waitForLog(QStringLiteral("Recording started"), 45000));
    // A few seconds of the take on disk.
    QString take;
    QDeadlineTimer fragmentsBy(60000);
    while (!fragmentsBy.hasExpired()) {
        const QStringList folders = QDir(m_sessions).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (!folders.isEmpty()) {
            take = m_sessions + QLatin1Char('/') + folders.first();
            if (QFileInfo(take + QStringLiteral("/_video_only.mp4")).size() > 64 * 1024)
                break;
        }
        QTest::qWait(300);
    }
    QVERIFY2(QFileInfo(take + QStringLiteral("/_video_only.mp4")).size() > 64 * 1024, qPrintable(take));
    QTest::qWait(2500);

    QVERIFY2(pullTheDisplay(desktop), "the program kept running without its display");
    checkEndedCleanly();
    m_phone.stop();
    QVERIFY(!QFileInfo::exists(take + QStringLiteral("/session.json")));

    // The next start finishes the take: its session file, and a recording
    // ffprobe reads.
    test::DesktopSession next;
    QVERIFY2(next.start(kScreen), qPrintable(next.error()));
    QVERIFY(m_rig.restart(next.display(), m_dir.filePath(QStringLiteral("next.stderr"))));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Finished an interrupted take: ") + take, 120000));
    QVERIFY(QFileInfo(take + QStringLiteral("/session.json")).isFile());
    const test::MediaProbe probe = test::probeMedia(take + QStringLiteral("/recording.mp4"));
    QVERIFY2(!probe.codecs.isEmpty() && probe.codecs.first() == QLatin1String("h264"),
             qPrintable(probe.codecs.join(',')));
    QVERIFY2(probe.duration > 1.0, qPrintable(QString::number(probe.duration)));
    QVERIFY(m_rig.stop());
    QCOMPARE(halfWritten(m_sessions), QStringList());
}

VELMARINTH_NETNS_TEST_MAIN(ProgramDisplayLostEndToEndTest)
#include "tst_program_display_lost_e2e.moc"
