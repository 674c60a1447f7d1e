// A new user's first runs, the way `make run` starts the program
// (scripts/run.sh on a built tree): the local account service starts beside
// it, "Create your account" is filled in and submitted with xdotool, the
// console shows and a scripted phone's picture appears in the window. Ctrl+C
// ends the program and then the service; the next run signs in without
// typing, from the refresh token in the keyring. Everything runs on a
// private Xvfb display, D-Bus session with gnome-keyring, PulseAudio daemon
// and network namespace, with a private HOME.

#include "foundation/AppPaths.h"
#include "tests/controller/ProgramRig.h"
#include "tests/controller/ScreenReader.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/PhoneSender.h"
#include "tests/support/ProcessSpace.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"
#include "tests/support/XvfbServer.h"
#include "tests/support/netns/NetworkLab.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <csignal>

using namespace velmarinth;

namespace {

const QSize kScreen(1600, 1000);
const QColor kButton(0x5B, 0x4F, 0xD6); // the welcome page's primary button
const QColor kField(0xF0, 0xF0, 0xF2);  // its text fields
const QColor kGreen(0x20, 0xB0, 0x50);  // the phone's picture

bool near(QRgb pixel, const QColor &c, int tolerance = 12)
{
    return qAbs(qRed(pixel) - c.red()) <= tolerance && qAbs(qGreen(pixel) - c.green()) <= tolerance
        && qAbs(qBlue(pixel) - c.blue()) <= tolerance;
}

int countNear(const QImage &shot, const QColor &colour)
{
    int n = 0;
    for (int y = 0; y < shot.height(); y += 2)
        for (int x = 0; x < shot.width(); x += 2)
            n += near(shot.pixel(x, y), colour, 24);
    return n;
}

} // namespace

class MakeRunEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void newUserSignsUpAndMirrors();
    void nextRunSignsInWithoutTyping();

private:
    bool startRun(const QString &name);
    // Ctrl+C as a terminal sends it: SIGINT to the run's whole process group.
    bool interruptRun();
    QString output() const;
    bool waitForOutput(const QString &text, int timeoutMs = 60000, int times = 1) const;
    QImage screenshot(const QString &name);
    bool xdotool(const QStringList &args);
    QList<qint64> servicePids() const;

    std::unique_ptr<test::NetworkLab> m_lab;
    test::KeyringSession m_keyring;
    std::unique_ptr<test::PulseAudioServer> m_pulse;
    test::XvfbServer m_xvfb;
    QTemporaryDir m_dir;
    QProcess m_run;
    QString m_outputPath;
    QString m_clip;
    QList<qint64> m_servicesSeen;
};

void MakeRunEndToEndTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    QVERIFY(m_dir.isValid());
    // No modal offer of Focus Mode over the window the test reads.
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    QString error;
    m_lab = test::NetworkLab::withLan(QStringLiteral("198.18.0.2/24"), &error);
    QVERIFY2(m_lab, qPrintable(error));
    QVERIFY2(m_keyring.startBus(&error), qPrintable(error));
    QVERIFY2(m_keyring.startKeyring(&error), qPrintable(error));
    m_pulse = std::make_unique<test::PulseAudioServer>();
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    m_pulse->exportToEnvironment();
    QVERIFY2(m_xvfb.start(kScreen), qPrintable(m_xvfb.error()));

    // Nothing names a web service: the user's first run.
    qunsetenv("VELMARINTH_BACKEND_URL");
    qunsetenv("VELMARINTH_ACCOUNT_URL");
    const QString dataDir = test::TestEnv::root() + QStringLiteral("/data/Velmarinth/Velmarinth");
    QDir().mkpath(dataDir);
    QFile settings(dataDir + QStringLiteral("/settings.json"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    // Update checks stay on loopback (refused at once).
    settings.write(QStringLiteral(R"({"update_feed_url": "http://127.0.0.1:9/appcast.xml", "sessions_folder": "%1"})")
                       .arg(m_dir.filePath(QStringLiteral("sessions")))
                       .toUtf8());
    settings.close();

    // The phone's picture: green, 20 s at 30 fps.
    m_clip = m_dir.filePath(QStringLiteral("phone.h264"));
    QByteArray out;
    QCOMPARE(test::runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "color=c=0x20B050:s=585x1266:r=30", "-frames:v", "300", "-c:v", "libx264", "-preset",
                               "ultrafast", "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p",
                               QStringLiteral("file:") + m_clip},
                              &out, 120000),
             0);
}

void MakeRunEndToEndTest::cleanup()
{
    if (m_run.state() != QProcess::NotRunning) {
        ::kill(-pid_t(m_run.processId()), SIGKILL);
        m_run.waitForFinished(10000);
    }
    for (qint64 pid : servicePids())
        ::kill(pid_t(pid), SIGKILL);
}

void MakeRunEndToEndTest::cleanupTestCase()
{
    cleanup();
    m_xvfb.stop();
    if (m_pulse)
        m_pulse->stop();
    m_keyring.stop();
}

bool MakeRunEndToEndTest::startRun(const QString &name)
{
    m_outputPath = m_dir.filePath(name + QStringLiteral(".out"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    m_run.setProcessEnvironment(env);
    m_run.setStandardOutputFile(m_outputPath);
    m_run.setProcessChannelMode(QProcess::MergedChannels);
    // A process group of its own, as a shell gives a command it runs.
    m_run.start(QStringLiteral("setsid"), {test::TestEnv::sourceDir() + QStringLiteral("/scripts/run.sh"),
                                           test::TestEnv::binaryDir()});
    if (!m_run.waitForStarted(10000))
        return false;
    test::recordStartedProcess(pid_t(m_run.processId()), QStringLiteral("scripts/run.sh"));
    if (!waitForOutput(QStringLiteral("local service: accounts are served by http://127.0.0.1:"))
        || !waitForOutput(QStringLiteral("Velmarinth initialisation complete."))) {
        qWarning().noquote() << output().right(4000);
        return false;
    }
    m_servicesSeen = servicePids();
    for (qint64 pid : m_servicesSeen)
        test::recordStartedProcess(pid_t(pid), QStringLiteral("local account service"));
    return m_servicesSeen.size() == 1;
}

bool MakeRunEndToEndTest::interruptRun()
{
    ::kill(-pid_t(m_run.processId()), SIGINT);
    if (!m_run.waitForFinished(60000))
        return false;
    // The program shut down in order, and the service stopped after it.
    const QString out = output();
    const qsizetype programEnd = out.lastIndexOf(QStringLiteral("VelmarinthApp stopped."));
    const qsizetype serviceEnd = out.lastIndexOf(QStringLiteral("local-service: stopped"));
    if (programEnd < 0 || serviceEnd < programEnd) {
        qWarning().noquote() << out.right(4000);
        return false;
    }
    QDeadlineTimer by(30000);
    while (!servicePids().isEmpty() && !by.hasExpired())
        QTest::qWait(50);
    return servicePids().isEmpty();
}

QString MakeRunEndToEndTest::output() const
{
    QFile f(m_outputPath);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool MakeRunEndToEndTest::waitForOutput(const QString &text, int timeoutMs, int times) const
{
    QDeadlineTimer by(timeoutMs);
    do {
        if (output().count(text) >= times)
            return true;
        QTest::qWait(50);
    } while (!by.hasExpired());
    return false;
}

QImage MakeRunEndToEndTest::screenshot(const QString &name)
{
    return test::grabScreen(m_xvfb.display(), kScreen, m_dir.filePath(name + QStringLiteral(".png")), name);
}

bool MakeRunEndToEndTest::xdotool(const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The local service processes of this test's HOME (its port file lives in
// the private runtime folder).
QList<qint64> MakeRunEndToEndTest::servicePids() const
{
    QList<qint64> pids;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = cmdline.readAll();
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        const bool zombie = stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ");
        if (!zombie && line.contains("velmarinth_local_service.py") && (runtime.isEmpty() || line.contains(runtime)))
            pids << pid;
    }
    return pids;
}

void MakeRunEndToEndTest::newUserSignsUpAndMirrors()
{
    QVERIFY(startRun(QStringLiteral("first")));
    QVERIFY(waitForOutput(QStringLiteral("Auth state changed: 1")));

    // The welcome page: the primary button and, above it, the four fields
    // of "Create your account" (name, e-mail, password, confirmation).
    QRect button;
    QImage shot;
    QDeadlineTimer by(60000);
    do {
        QTest::qWait(250);
        shot = screenshot(QStringLiteral("welcome"));
        button = test::welcomeButton(shot, kButton);
    } while (button.isEmpty() && !by.hasExpired());
    QVERIFY2(!button.isEmpty(), "no welcome page on the screen");
    QList<QRect> fields = test::welcomeFields(shot, kField, button);
    QVERIFY2(fields.size() >= 4, qPrintable(QString::number(fields.size())));
    fields = fields.mid(fields.size() - 4);
    const QStringList typed {QStringLiteral("Ada Lovelace"), QStringLiteral("ada@example.org"),
                             QStringLiteral("analytical-engine-1843"), QStringLiteral("analytical-engine-1843")};
    for (int i = 0; i < 4; ++i) {
        const QPoint at = fields.at(i).center();
        QVERIFY(xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"}));
        QTest::qWait(200);
        QVERIFY(xdotool({"type", "--delay", "20", typed.at(i)}));
    }
    const QPoint submit = button.center();
    QVERIFY(xdotool({"mousemove", QString::number(submit.x()), QString::number(submit.y()), "click", "1"}));

    // Signed up at the local service and signed in: the console.
    QVERIFY2(waitForOutput(QStringLiteral("local-service: POST /api/v1/auth/register 201")), qPrintable(output().right(3000)));
    QVERIFY(waitForOutput(QStringLiteral("Signed in as ada@example.org")));
    QVERIFY(waitForOutput(QStringLiteral("Auth state changed: 3")));
    QTRY_VERIFY_WITH_TIMEOUT(test::welcomeButton(screenshot(QStringLiteral("console")), kButton).isEmpty(), 30000);
    QVERIFY(!m_keyring.lookup(QStringLiteral("refresh_token")).isEmpty());

    // A phone mirrors: its picture shows in the window.
    test::PhoneSender phone;
    QVERIFY(phone.start());
    QVERIFY(phone.call("connect", {{"port", 7100}, {"name", QStringLiteral("Test iPhone")}}).value("connected").toBool());
    QCOMPARE(phone.call("info").value("status").toInt(), 200);
    QCOMPARE(phone.call("pair_transient").value("status").toInt(), 200);
    QVERIFY(phone.call("verify").value("encrypted").toBool());
    QCOMPARE(phone.call("setup_session").value("status").toInt(), 200);
    QCOMPARE(phone.call("setup_streams", {{"stream_connection_id", 5555}}).value("status").toInt(), 200);
    QCOMPARE(phone.call("record").value("status").toInt(), 200);
    QVERIFY(phone.call("stream", {{"clip", m_clip}, {"fps", 30}}).value("started").toBool());
    QTRY_VERIFY_WITH_TIMEOUT(countNear(screenshot(QStringLiteral("mirroring")), kGreen) > 20000, 60000);
    phone.call("teardown");
    phone.stop();

    QVERIFY(interruptRun());
}

void MakeRunEndToEndTest::nextRunSignsInWithoutTyping()
{
    if (m_keyring.lookup(QStringLiteral("refresh_token")).isEmpty())
        QSKIP("the first run did not sign in");
    QVERIFY(startRun(QStringLiteral("second")));
    QVERIFY(waitForOutput(QStringLiteral("local-service: POST /api/v1/auth/refresh 200")));
    QVERIFY(waitForOutput(QStringLiteral("Signed in as ada@example.org")));
    QVERIFY(waitForOutput(QStringLiteral("Auth state changed: 3")));
    QVERIFY(!output().contains(QStringLiteral("/api/v1/auth/login")));
    QTRY_VERIFY_WITH_TIMEOUT(test::welcomeButton(screenshot(QStringLiteral("restored")), kButton).isEmpty(), 30000);
    QVERIFY(interruptRun());
}

VELMARINTH_NETNS_TEST_MAIN(MakeRunEndToEndTest)
#include "tst_make_run_e2e.moc"
