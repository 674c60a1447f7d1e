// The real program started as separate processes: help, single instance,
// URL hand-off, recovery after a crash, log rotation and line format.
// A running program advertises itself with multicast DNS and listens on
// fixed ports, so the test runs in a private network namespace; where none
// can be made, the cases that start it are skipped.

#include "tests/support/TestMain.h"
#include "tests/support/netns/NetworkLab.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <csignal>
#include <unistd.h>

using namespace velmarinth;

namespace {
// Hang guards only: the whole program starting (or a second copy handing off
// and ending) takes a second here, and a minute under the sanitizers on a
// machine busy with other tests.
constexpr int kProgramGuardMs = 120000;
} // namespace

class TestProcessEntry : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void helpAndVersion();
    void handOffSequence();
    void otherUserCannotHandOff();
    void debugSwitchNeedsExactlyOne_data();
    void debugSwitchNeedsExactlyOne();
    void customLogPath();

private:
    QString program() const { return test::TestEnv::binaryDir() + QStringLiteral("/app/velmarinth"); }
    QString logPath() const { return m_dataDir + QStringLiteral("/logs/airplay.log"); }
    QByteArray log() const;
    bool waitForLog(const QByteArray &needle, int timeoutMs = kProgramGuardMs) const;
    // Starts an instance and waits until it has rotated the old log away and
    // finished initialising (the old log carries a marker the new one lacks).
    QProcess *startFirst(const QStringList &args = {}, const QProcessEnvironment &env = {});
    bool waitForFreshStart(int timeoutMs = kProgramGuardMs) const;
    int launchLater(const QStringList &args);
    void stop(QProcess *p);

    QString m_dataDir;
};

void TestProcessEntry::initTestCase()
{
    QVERIFY2(QFile::exists(program()), qPrintable(program()));
    m_dataDir = test::TestEnv::root() + QStringLiteral("/data/Velmarinth/Velmarinth");
    // Keep update checks on loopback (refused at once) instead of the real host.
    QDir().mkpath(m_dataDir);
    QFile s(m_dataDir + QStringLiteral("/settings.json"));
    QVERIFY(s.open(QIODevice::WriteOnly));
    s.write(R"({"update_feed_url": "http://127.0.0.1:9/appcast.xml"})");
}

QByteArray TestProcessEntry::log() const
{
    QFile f(logPath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool TestProcessEntry::waitForLog(const QByteArray &needle, int timeoutMs) const
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (log().contains(needle))
            return true;
        QTest::qWait(50);
    }
    return false;
}

bool TestProcessEntry::waitForFreshStart(int timeoutMs) const
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        const QByteArray text = log();
        if (!text.contains("#old-run#") && text.contains("Velmarinth initialisation complete."))
            return true;
        QTest::qWait(50);
    }
    return false;
}

QProcess *TestProcessEntry::startFirst(const QStringList &args, const QProcessEnvironment &env)
{
    // Never outside the private network (the callers skip before this).
    if (!test::NetworkLab::isolated())
        qFatal("the program may only run inside the private network namespace");
    QFile old(logPath());
    if (old.exists() && old.open(QIODevice::Append))
        old.write("#old-run#\n");
    old.close();
    auto *p = new QProcess(this);
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->setStandardOutputFile(QProcess::nullDevice());
    if (!env.isEmpty())
        p->setProcessEnvironment(env);
    p->start(program(), args);
    return p;
}

int TestProcessEntry::launchLater(const QStringList &args)
{
    QByteArray out;
    return test::runProcess(program(), args, &out, kProgramGuardMs);
}

void TestProcessEntry::stop(QProcess *p)
{
    p->kill();
    p->waitForFinished(kProgramGuardMs);
    delete p;
}

void TestProcessEntry::helpAndVersion()
{
    QByteArray out;
    QCOMPARE(test::runProcess(program(), {QStringLiteral("--help")}, &out), 0);
    for (const char *needle : {"Velmarinth — AirPlay Mirroring Receiver with AI", "--verbose", "Enable verbose (DEBUG) logging.",
                               "--no-gui", "Run in headless mode (no GUI window).", "--no-ai", "Disable AI features.",
                               "--version", "--help"})
        QVERIFY2(out.contains(needle), needle);
    QCOMPARE(test::runProcess(program(), {QStringLiteral("--version")}, &out), 0);
    QVERIFY2(out.contains("Velmarinth 1.0.35"), out);
    // Neither touched the data directory's log.
    QVERIFY(!QFile::exists(logPath()));
}

void TestProcessEntry::handOffSequence()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    QProcess *first = startFirst({QStringLiteral("--verbose")});
    QVERIFY(waitForFreshStart());

    // No URL: connects, writes nothing, exits 0; nothing arrives.
    QCOMPARE(launchLater({}), 0);
    // Mixed-case scheme with an OAuth code, then two URLs (only the first counts).
    QCOMPARE(launchLater({QStringLiteral("VelMarinth://oauth/callback?code=SECRET123&state=S#frag")}), 0);
    QVERIFY(waitForLog("URL scheme callback received: velmarinth://oauth/callback"));
    QCOMPARE(launchLater({QStringLiteral("velmarinth://first/one"), QStringLiteral("velmarinth://second/two")}), 0);
    QVERIFY(waitForLog("URL scheme callback received: velmarinth://first/one"));
    QTest::qWait(300);
    const QByteArray text = log();
    QCOMPARE(text.count("URL scheme callback received:"), 2);
    QVERIFY(!text.contains("second/two"));
    QVERIFY(!text.contains("SECRET123"));
    QVERIFY(!text.contains("frag"));

    // Every line has the log's shape.
    static const QRegularExpression shape(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d \\[(DEBUG|INFO |WARN |CRIT |FATAL)\\] .{20,} \\| "));
    int checked = 0;
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty() || line.startsWith(' ') || line.startsWith('{') || line.startsWith('}') || line.startsWith('"'))
            continue; // continuation lines of multi-line messages
        QVERIFY2(shape.match(QString::fromUtf8(line)).hasMatch(), line);
        ++checked;
    }
    QVERIFY(checked > 5);

    // A crash leaves nothing that blocks the next start.
    ::kill(pid_t(first->processId()), SIGKILL);
    first->waitForFinished(kProgramGuardMs);
    delete first;
    QProcess *next = startFirst();
    QVERIFY(waitForFreshStart());
    QVERIFY(QFile::exists(m_dataDir + QStringLiteral("/logs/airplay.prev.log")));
    QCOMPARE(launchLater({QStringLiteral("velmarinth://after/crash")}), 0);
    QVERIFY(waitForLog("URL scheme callback received: velmarinth://after/crash"));
    stop(next);
}

void TestProcessEntry::otherUserCannotHandOff()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    if (::geteuid() != 0)
        QSKIP("needs root to act as another user");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        QSKIP("setpriv missing");
    QProcess *first = startFirst();
    QVERIFY(waitForFreshStart());
    const QByteArray logBefore = log();
    const QString socket = test::TestEnv::root() + QStringLiteral("/runtime/velmarinth");
    QDir dir(socket);
    const QStringList entries = dir.entryList(QDir::System | QDir::Files);
    QString socketFile;
    for (const QString &e : entries)
        if (!e.endsWith(QLatin1String(".lock")))
            socketFile = dir.filePath(e);
    QVERIFY(!socketFile.isEmpty());
    // The runtime folder is ours alone; "nobody" may not even reach the socket.
    QByteArray out;
    const QString client = QStringLiteral("import socket,sys\n"
                                          "s=socket.socket(socket.AF_UNIX)\n"
                                          "try:\n s.connect(sys.argv[1]); s.sendall(b'velmarinth://evil/x'); s.close(); print('sent')\n"
                                          "except OSError as e: print('refused', e.errno)\n");
    QCOMPARE(test::runProcess(setpriv, {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                        QStringLiteral("--clear-groups"), test::TestEnv::python(), QStringLiteral("-c"),
                                        client, socketFile}, &out), 0);
    QVERIFY2(out.startsWith("refused"), out);
    QTest::qWait(300);
    QVERIFY(!log().contains("evil"));
    QCOMPARE(log().count("URL scheme callback received"), logBefore.count("URL scheme callback received"));
    stop(first);
}

void TestProcessEntry::debugSwitchNeedsExactlyOne_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("debug");
    QTest::newRow("1") << QByteArray("1") << true;
    QTest::newRow("true") << QByteArray("true") << false;
    QTest::newRow("1 with space") << QByteArray("1 ") << false;
}

void TestProcessEntry::debugSwitchNeedsExactlyOne()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    QFETCH(QByteArray, value);
    QFETCH(bool, debug);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMARINTH_DEBUG"), QString::fromLatin1(value));
    QProcess *p = startFirst({}, env);
    QVERIFY(waitForFreshStart());
    QCOMPARE(log().contains("[DEBUG]"), debug);
    stop(p);
}

void TestProcessEntry::customLogPath()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    const QString custom = test::TestEnv::root() + QStringLiteral("/elsewhere/x.log");
    QDir().mkpath(QFileInfo(custom).path());
    QFile old(custom);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("older run\n");
    old.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMARINTH_LOG"), custom);
    QProcess *p = startFirst({}, env);
    QElapsedTimer t;
    t.start();
    QByteArray text;
    while (t.elapsed() < kProgramGuardMs && !text.contains("initialisation complete")) {
        QTest::qWait(50);
        QFile f(custom);
        if (f.open(QIODevice::ReadOnly))
            text = f.readAll();
    }
    QVERIFY(text.contains("initialisation complete"));
    // The "Log file:" line still names the default path.
    QVERIFY(text.contains("Log file: \"" + logPath().toUtf8() + "\""));
    QFile prev(test::TestEnv::root() + QStringLiteral("/elsewhere/x.prev.log"));
    QVERIFY(prev.open(QIODevice::ReadOnly));
    QCOMPARE(prev.readAll(), QByteArray("older run\n"));
    stop(p);
}

VELMARINTH_NETNS_TEST_MAIN_CORE(TestProcessEntry)
#include "tst_process_entry.moc"
