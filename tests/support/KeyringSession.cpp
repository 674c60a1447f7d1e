/*
 * Sets up a private D-Bus session bus and runs gnome-keyring-daemon on it, then checks and changes
 * its state through outside tools. startBus() has to come first, because it exports the address by
 * which the keyring daemon, dbus-send and the Python snippets find the bus. Daemons started by
 * startKeyring() and unlock() gather in m_daemons until stopKeyring() ends them. Who provides the
 * Secret Service is judged by the pid that owns its bus name, which servicePid() asks the bus for;
 * the waiting, replacing and stopping steps build on that.
 */
#include "tests/support/KeyringSession.h"

#include "tests/support/ProcessSpace.h"
#include "tests/support/TestEnv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <csignal>

#include <sys/prctl.h>

namespace velmarinth::test {

namespace {

// %1 becomes the temporary folder. With unix:dir the daemon picks the socket's name itself, so the
// address is known only once it has been printed.
const char *kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Without a private process space (see ProcessSpace.h), at least the
// daemons started here die with the test process.
void dieWithTest(QProcess &process)
{
    // The modifier runs in the child between fork and exec, so it may only make calls that are
    // allowed there, such as this plain system call. The kernel sends the signal when the thread
    // that started the child ends, so the daemons should be started from a thread that lives as
    // long as the test.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

// The return value is the snippet's exit code, which the callers use as the answer; an uncaught
// Python exception ends with 1.
int runPy(const QString &code, const QStringList &args, QByteArray *output)
{
    return runProcess(TestEnv::python(), QStringList {QStringLiteral("-c"), code} + args, output, 30000);
}

} // namespace

KeyringSession::~KeyringSession() { stop(); }

bool KeyringSession::startBus(QString *error)
{
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly) || f.write(QString::fromLatin1(kBusConfig).arg(m_dir.path()).toUtf8()) < 0) {
        if (error)
            *error = QStringLiteral("cannot write the bus configuration");
        return false;
    }
    f.close();
    m_bus.setProcessChannelMode(QProcess::SeparateChannels);
    m_bus.setStandardErrorFile(QProcess::nullDevice());
    dieWithTest(m_bus);
    // --nofork keeps the daemon as the direct child that m_bus can watch and end, and
    // --print-address=1 sends the address to the standard output read below.
    m_bus.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_bus.waitForStarted(5000)) {
        if (error)
            *error = QStringLiteral("dbus-daemon did not start");
        return false;
    }
    recordStartedProcess(pid_t(m_bus.processId()), QStringLiteral("dbus-daemon of the keyring session"));
    QByteArray line;
    QElapsedTimer t;
    t.start();
    while (!line.contains('\n') && t.elapsed() < 10000) {
        m_bus.waitForReadyRead(200);
        line += m_bus.readAllStandardOutput();
    }
    m_address = QString::fromUtf8(line.trimmed());
    if (m_address.isEmpty()) {
        if (error)
            *error = QStringLiteral("dbus-daemon printed no address");
        return false;
    }
    // Child processes inherit the environment as it is when they start, so this must be set before
    // any of the clients run.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
    return true;
}

bool KeyringSession::startDaemon(bool replace, QString *error)
{
    // Held by pointer because a QProcess can be neither copied nor moved. If the start fails, it
    // is destroyed here and m_daemons stays as it was.
    auto daemon = std::make_unique<QProcess>();
    daemon->setProcessChannelMode(QProcess::MergedChannels);
    daemon->setStandardOutputFile(QProcess::nullDevice());
    dieWithTest(*daemon);
    QStringList args {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")};
    if (replace)
        args.prepend(QStringLiteral("--replace"));
    daemon->start(QStringLiteral("gnome-keyring-daemon"), args);
    if (!daemon->waitForStarted(5000)) {
        if (error)
            *error = QStringLiteral("gnome-keyring-daemon did not start");
        return false;
    }
    recordStartedProcess(pid_t(daemon->processId()), QStringLiteral("gnome-keyring-daemon"));
    // The daemon takes the password from stdin up to the end of input, so the channel has to be
    // closed. No newline is added, since it could count as part of the password. The same password
    // goes to every daemon, which lets a replacement open the collection an earlier one made.
    daemon->write(m_password);
    daemon->waitForBytesWritten(5000);
    daemon->closeWriteChannel();
    m_daemons.push_back(std::move(daemon));
    return true;
}

bool KeyringSession::startKeyring(QString *error)
{
    if (!startDaemon(false, error))
        return false;
    // A started process does not yet own the bus name, so the clients have to wait for it. On a
    // time-out, the names present on the bus go into the error text.
    if (!waitForService(true, 15000)) {
        QByteArray names;
        runProcess(QStringLiteral("dbus-send"), {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                                                 QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                 QStringLiteral("org.freedesktop.DBus.ListNames")},
                   &names, 10000);
        if (error)
            *error = QStringLiteral("the keyring did not appear on the bus %1 (daemon state %2, exit %3): %4")
                         .arg(m_address)
                         .arg(int(m_daemons.back()->state()))
                         .arg(m_daemons.back()->exitCode())
                         .arg(QString::fromUtf8(names));
        return false;
    }
    // The "login" collection is made (unlocked) by the first --unlock.
    QByteArray out;
    const int rc = runPy(QStringLiteral("import secretstorage,sys\n"
                                        "c=secretstorage.dbus_init()\n"
                                        "col=secretstorage.get_default_collection(c)\n"
                                        "sys.exit(1 if col.is_locked() else 0)\n"),
                         {}, &out);
    if (rc != 0 && error)
        *error = QStringLiteral("the login collection is not unlocked: ") + QString::fromUtf8(out);
    return rc == 0;
}

bool KeyringSession::lock(QString *error)
{
    QByteArray out;
    // Any failure, including the closing assert on the default collection, gives a non-zero exit
    // code, so true means that collection was seen locked.
    const int rc = runPy(QStringLiteral("import secretstorage\n"
                                        "c=secretstorage.dbus_init()\n"
                                        "for col in secretstorage.get_all_collections(c):\n"
                                        "    col.lock()\n"
                                        "assert secretstorage.get_default_collection(c).is_locked()\n"),
                         {}, &out);
    if (rc != 0 && error)
        *error = QString::fromUtf8(out);
    return rc == 0;
}

bool KeyringSession::unlock(QString *error)
{
    // Taken before the replacement starts, because the old daemon still owns the name for a while.
    // With 4100 before, the loop goes on while the bus reports 4100 or no owner and ends at, say,
    // 4180. With no owner before (-1), the first valid pid ends it. Running out of time is no
    // failure in itself; the lock check below decides.
    const qint64 before = servicePid();
    if (!startDaemon(true, error))
        return false;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 15000) {
        const qint64 now = servicePid();
        if (now > 0 && now != before)
            break;
        QThread::msleep(50);
    }
    QByteArray out;
    const int rc = runPy(QStringLiteral("import secretstorage,sys\n"
                                        "c=secretstorage.dbus_init()\n"
                                        "sys.exit(1 if secretstorage.get_default_collection(c).is_locked() else 0)\n"),
                         {}, &out);
    if (rc != 0 && error)
        *error = QStringLiteral("still locked: ") + QString::fromUtf8(out);
    return rc == 0;
}

void KeyringSession::stopKeyring()
{
    for (auto &daemon : m_daemons) {
        if (daemon->state() != QProcess::NotRunning) {
            // Each daemon gets three seconds to end on SIGTERM before it is killed, and those
            // replaced by unlock() are covered too, as they stay in the list.
            daemon->terminate();
            if (!daemon->waitForFinished(3000)) {
                daemon->kill();
                daemon->waitForFinished(3000);
            }
        }
    }
    m_daemons.clear();
    // Whoever still owns the name (a daemon that went to the background
    // after all) is ended by the pid the bus reports.
    if (!m_address.isEmpty() && m_bus.state() == QProcess::Running) {
        const qint64 pid = servicePid();
        // The check is essential: servicePid() returns -1 when there is no owner, and kill() with
        // -1 signals every process the user may signal.
        if (pid > 0)
            ::kill(pid_t(pid), SIGTERM);
        if (!waitForService(false, 5000) && pid > 0)
            ::kill(pid_t(pid), SIGKILL);
        waitForService(false, 3000);
    }
}

void KeyringSession::stop()
{
    // The keyring goes first, because finding a remaining owner of the name needs a running bus.
    // With the address cleared at the end, a second call skips that query.
    stopKeyring();
    if (m_bus.state() != QProcess::NotRunning) {
        m_bus.terminate();
        if (!m_bus.waitForFinished(3000)) {
            m_bus.kill();
            m_bus.waitForFinished(3000);
        }
    }
    m_address.clear();
}

qint64 KeyringSession::servicePid()
{
    QByteArray out;
    const int rc = runProcess(QStringLiteral("dbus-send"),
                              {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                               QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                               QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
                               QStringLiteral("string:org.freedesktop.secrets")},
                              &out, 10000);
    if (rc != 0)
        return -1;
    // The reply's last line looks like "   uint32 4242"; skipping the 7 characters of "uint32 "
    // and trimming leaves 4242. Searching from the end passes over the header line. Text that is
    // no number converts to 0, which serviceRunning() treats as no owner.
    const qsizetype at = out.lastIndexOf("uint32 ");
    return at < 0 ? -1 : out.mid(at + 7).trimmed().toLongLong();
}

bool KeyringSession::serviceRunning()
{
    return servicePid() > 0;
}

bool KeyringSession::waitForService(bool running, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    // The state is checked at least once, even with a time-out of 0. Each check runs dbus-send, so
    // the wait can last longer than timeoutMs.
    do {
        if (serviceRunning() == running)
            return true;
        QThread::msleep(50);
    } while (t.elapsed() < timeoutMs);
    return false;
}

QByteArray KeyringSession::lookup(const QString &key, bool *found)
{
    QByteArray out;
    // The key is passed as an argument rather than put into the code, so quotes in it do no harm.
    // The secret is written as raw bytes without a newline, so it comes back unchanged. Exit codes
    // 3 (no item) and 4 (locked) both reach the caller as not found.
    const int rc = runPy(QStringLiteral("import secretstorage,sys\n"
                                        "c=secretstorage.dbus_init()\n"
                                        "items=list(secretstorage.search_items(c,{'key':sys.argv[1]}))\n"
                                        "if not items: sys.exit(3)\n"
                                        "if items[0].is_locked(): sys.exit(4)\n"
                                        "sys.stdout.buffer.write(items[0].get_secret())\n"),
                         {key}, &out);
    // Tells an empty secret, which is found, from a missing one, as both give an array of length
    // 0.
    if (found)
        *found = rc == 0;
    return rc == 0 ? out : QByteArray();
}

int KeyringSession::secretTool(const QString &key, QByteArray *output)
{
    return runProcess(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("key"), key}, output, 20000);
}

} // namespace velmarinth::test
