#include "tests/support/TestEnv.h"

#include "tests/support/PrivateHome.h"
#include "tests/support/ProcessSpace.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <csignal>
#include <cstdlib>

#include <sys/prctl.h>
#include <unistd.h>

namespace velmarinth::test {
namespace {
QTemporaryDir *g_root = nullptr;
}

void TestEnv::setUp()
{
    if (g_root)
        return;
    // First, while no thread exists: whatever the test starts ends with it.
    enterPrivateProcessSpace();
    g_root = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/velmarinth-test-XXXXXX"));
    usePrivateHome(g_root->path());
    // Every test process starts as a returning user who has finished the
    // start-up tour: a modal tour shown 400 ms after init would otherwise
    // cover the window of every test that starts the controller or the
    // program. Tests of the tour remove the key.
    QDir().mkpath(g_root->path() + QStringLiteral("/config/Velmarinth"));
    QFile settings(g_root->path() + QStringLiteral("/config/Velmarinth/Velmarinth.conf"));
    if (settings.open(QIODevice::WriteOnly | QIODevice::Truncate))
        settings.write("[wizard]\ncompletedVersion=1\n");
    // Nothing from the developer's shell may steer the program under test.
    for (const char *name : {"VELMARINTH_LOG", "VELMARINTH_DEBUG", "VELMARINTH_ACCOUNT_URL", "VELMARINTH_WEBSITE_URL",
                             "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "XDG_CURRENT_DESKTOP"})
        qunsetenv(name);
    // The web service is never the real one: a refused loopback port unless
    // a test starts its fake and points here.
    qputenv("VELMARINTH_BACKEND_URL", "http://127.0.0.1:9");
    // Nor is the keyring the developer's own: the controller reads stored
    // sign-ins at start. A bus address nobody listens on, unless a test
    // starts its own session bus (KeyringSession).
    qputenv("DBUS_SESSION_BUS_ADDRESS", QFile::encodeName(QStringLiteral("unix:path=") + g_root->path() + QStringLiteral("/no-session-bus")));
    std::atexit([] {
        delete g_root;
        g_root = nullptr;
    });
}

QString TestEnv::root() { return g_root ? g_root->path() : QString(); }

QString TestEnv::sourceDir() { return qEnvironmentVariable("VELMARINTH_SOURCE_DIR"); }
QString TestEnv::binaryDir() { return qEnvironmentVariable("VELMARINTH_BINARY_DIR"); }

QString TestEnv::python()
{
    const QString p = qEnvironmentVariable("VELMARINTH_PYTHON");
    return p.isEmpty() ? QStringLiteral("/usr/bin/python3") : p;
}

QProcessEnvironment TestEnv::childEnvironment()
{
    return QProcessEnvironment::systemEnvironment();
}

void leadOwnProcessGroup(QProcess &process)
{
    process.setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
}

namespace {

// Fields of /proc/<pid>/stat after the command name (which may hold spaces):
// index 0 is field 3 (state).
QList<QByteArray> statFields(const QByteArray &pid)
{
    QFile stat(QByteArrayLiteral("/proc/") + pid + QByteArrayLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 ? QList<QByteArray>() : line.mid(close + 2).split(' ');
}

} // namespace

QByteArray processStartTime(qint64 pid)
{
    const QList<QByteArray> fields = statFields(QByteArray::number(pid));
    return fields.size() > 19 ? fields.at(19) : QByteArray();
}

void endProcessGroup(qint64 leader, const QByteArray &leaderStart)
{
    if (leader <= 0 || leaderStart.isEmpty())
        return;
    const qulonglong since = leaderStart.toULongLong();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == ::getpid())
            continue;
        const QList<QByteArray> fields = statFields(entry.toLatin1());
        // Field 5 is the process group, field 22 the start time.
        if (fields.size() <= 19 || fields.at(2).toLongLong() != leader)
            continue;
        const QByteArray start = fields.at(19);
        if (pid == leader ? start != leaderStart : start.toULongLong() < since)
            continue; // a later process under a number the group once had
        ::kill(pid_t(pid), SIGKILL);
    }
}

int runProcess(const QString &program, const QStringList &args, QByteArray *output, int timeoutMs,
               const QByteArray &input, const QProcessEnvironment &env)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    leadOwnProcessGroup(p);
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return -1;
    // Tells the group's members from later processes under the same numbers.
    const QByteArray leaderStart = processStartTime(p.processId());
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    QByteArray out;
    bool done = false;
    QElapsedTimer t;
    t.start();
    while (!done) {
        done = p.waitForFinished(100);
        out += p.readAll();
        if (!done && t.elapsed() > timeoutMs) {
            // While the leader is not yet reaped, its number is still the group's.
            endProcessGroup(p.processId(), leaderStart);
            p.kill();
            p.waitForFinished(3000);
            if (output)
                *output = out;
            return -2;
        }
    }
    out += p.readAll();
    if (output)
        *output = out;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

int runPython(const QStringList &args, QByteArray *output, int timeoutMs, const QByteArray &input)
{
    return runProcess(TestEnv::python(), args, output, timeoutMs, input);
}

} // namespace velmarinth::test
