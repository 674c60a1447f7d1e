/*
 * Moves the test process into its own network and mount namespaces, then runs there the daemons
 * and tools a network test needs. enterPrivateNetwork() comes first and records its outcome in two
 * process-wide variables; the functions that launch programs depend on it, so nothing reaches the
 * host's network. A lab object then builds up in order: setUp() for loopback and the system bus,
 * addLan() for ports, startAvahi() for the mDNS daemon that browse() queries. Short-lived tools go
 * through run() or runServing(), while the two daemons are QProcess members that the destructor
 * ends.
 */
#include "tests/support/netns/NetworkLab.h"

#include "tests/support/ProcessSpace.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace velmarinth::test {
namespace {

// Set as the last step of enterPrivateNetwork(), so a set-up that fails halfway still counts as
// not isolated.
bool g_isolated = false;
// The initial text serves a process that did not call enterPrivateNetwork(); a failing step there
// replaces it, and success clears it.
std::string g_reason = "the private network namespace was not set up (use VELMARINTH_NETNS_TEST_MAIN)";

// The inode of this file identifies the namespace, so two equal values mean the same network. 0
// stands for "could not tell".
ino_t netnsInode()
{
    struct stat st {};
    return ::stat("/proc/self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// Children of the lab die with the test process, even when it crashes.
void dieWithParent(QProcess &process)
{
    // Runs in the child between fork and exec, so it must be set before start(). Linux sends the
    // signal when the thread that forked the child ends, not just the process, so daemons have to
    // be started from a thread that outlives them.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

// A new network namespace starts with loopback down.
bool loopbackUp()
{
    // The socket is just a handle for the interface ioctls; nothing is sent through it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        // The flags are read first and IFF_UP added to them, because SIOCSIFFLAGS replaces the
        // whole set.
        request.ifr_flags = short(request.ifr_flags | IFF_UP);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return ok;
}

// The sbin directories are tried second because a test's PATH may lack them. When nothing is found
// the bare name comes back, so that the later start fails and can name the program.
QString findProgram(const QString &name)
{
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path.isEmpty() ? name : path;
}

} // namespace

// unshare() moves the calling thread alone, so a thread created earlier would stay on the host's
// network. Steps are not undone on failure: after a late error the process remains in its new
// namespaces with isolated() false.
bool NetworkLab::enterPrivateNetwork()
{
    if (g_isolated)
        return true;
    if (::geteuid() != 0) {
        g_reason = "needs root to create a private network namespace (not root here)";
        return false;
    }
    const ino_t before = netnsInode();
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        g_reason = std::string("cannot create a private network namespace: ") + std::strerror(errno);
        return false;
    }
    // Compares with the inode taken before unshare(). An unreadable value (0) counts as failure
    // too, since the change could not be proved.
    if (before == 0 || netnsInode() == before) {
        g_reason = "the network namespace did not change";
        return false;
    }
    // Mounts made from here on stay in this process's mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        g_reason = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return false;
    }
    // Has to follow the private remount above, or the tmpfs could propagate to the host and cover
    // its /run. It starts empty, which is why the dbus directory is created next.
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        g_reason = std::string("cannot mount a private /run: ") + std::strerror(errno);
        return false;
    }
    ::mkdir("/run/dbus", 0755);
    if (!loopbackUp()) {
        g_reason = std::string("cannot bring loopback up: ") + std::strerror(errno);
        return false;
    }
    // The daemons and clients of the lab find the private bus here.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket", 1);
    g_isolated = true;
    g_reason.clear();
    return true;
}

bool NetworkLab::isolated() { return g_isolated; }

QString NetworkLab::skipReason() { return QString::fromStdString(g_reason); }

NetworkLab::NetworkLab() = default;

// avahi-daemon is a client of the bus, so it goes first. The bus gets 3 seconds to end on SIGTERM
// before it is killed.
NetworkLab::~NetworkLab()
{
    stopAvahi();
    if (m_dbus) {
        m_dbus->terminate();
        if (!m_dbus->waitForFinished(3000)) {
            m_dbus->kill();
            m_dbus->waitForFinished(1000);
        }
    }
}

QString NetworkLab::scriptPath() const { return TestEnv::sourceDir() + QStringLiteral("/tests/support/netns/lan.sh"); }

int NetworkLab::run(const QString &program, const QStringList &args, QByteArray *output, int timeoutMs)
{
    if (!g_isolated)
        return -1;
    return runProcess(findProgram(program), args, output, timeoutMs);
}

// Returns the program's exit code, -1 when not isolated, not started or crashed, and -2 on
// timeout. The wait for the start, up to 10 seconds, blocks the event loop and does not count
// towards timeoutMs.
int NetworkLab::runServing(const QString &program, const QStringList &args, QByteArray *output, int timeoutMs)
{
    if (!g_isolated)
        return -1;
    QProcess process;
    dieWithParent(process);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(findProgram(program), args);
    if (!process.waitForStarted(10000))
        return -1;
    // A program that reads its standard input sees end of file instead of waiting until the
    // timeout.
    process.closeWriteChannel();
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (process.state() != QProcess::NotRunning && clock.elapsed() < timeoutMs) {
        // This also delivers the QProcess's own notifications, so state() and readAll() advance
        // without a blocking wait.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        out += process.readAll();
    }
    // Kept before the kill below, after which a timed-out program would look like one that ended
    // by itself.
    const bool finished = process.state() == QProcess::NotRunning;
    if (!finished) {
        process.kill();
        process.waitForFinished(2000);
    }
    // Picks up what arrived after the loop's last read; the caller gets the partial output even on
    // a timeout.
    out += process.readAll();
    if (output)
        *output = out;
    if (!finished)
        return -2;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool NetworkLab::setUp(QString *error)
{
    if (!g_isolated) {
        if (error)
            *error = skipReason();
        return false;
    }
    QByteArray out;
    if (run(QStringLiteral("/bin/sh"), {scriptPath(), QStringLiteral("up")}, &out) != 0) {
        if (error)
            *error = QStringLiteral("loopback: ") + QString::fromLocal8Bit(out);
        return false;
    }
    return startDbus(error);
}

std::unique_ptr<NetworkLab> NetworkLab::withLan(const QString &cidr, QString *error)
{
    auto lab = std::make_unique<NetworkLab>();
    // addLan() runs only once setUp() has succeeded. On failure the unique_ptr destroys the lab,
    // which ends a bus that had already started.
    if (!lab->setUp(error) || !lab->addLan(QStringLiteral("eth0"), cidr, true, error))
        return nullptr;
    return lab;
}

// A running bus is kept, so a second setUp() does not replace it. After three failures the error
// carries the reason of the last attempt; the earlier ones appear in the warnings.
bool NetworkLab::startDbus(QString *error)
{
    if (m_dbus && m_dbus->state() == QProcess::Running)
        return true;
    // A daemon that exits before it says its address is started again: on a
    // machine starved by many tests at once one has exited at once, silently.
    QString why;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (startDbusOnce(&why))
            return true;
        qWarning().noquote() << "the network lab's dbus-daemon did not start (attempt" << attempt + 1 << "):" << why;
    }
    if (error)
        *error = QStringLiteral("dbus-daemon did not start: ") + why;
    return false;
}

bool NetworkLab::startDbusOnce(QString *why)
{
    if (m_dbus) {
        // An earlier daemon of this lab: gone for good, with the socket it
        // may have left in the lab's private /run.
        if (m_dbus->state() != QProcess::NotRunning) {
            m_dbus->kill();
            m_dbus->waitForFinished(5000);
        }
        // A stale socket file would also satisfy the existence check at the end of this function,
        // before the new daemon had made its own.
        QFile::remove(QStringLiteral("/run/dbus/system_bus_socket"));
    }
    m_dbus = std::make_unique<QProcess>();
    dieWithParent(*m_dbus);
    m_dbus->setProcessChannelMode(QProcess::MergedChannels);
    // With --nofork the daemon stays the direct child, so the pid, state() and terminate() refer
    // to the daemon itself. The printed address on descriptor 1 is the sign of readiness awaited
    // below.
    m_dbus->start(findProgram(QStringLiteral("dbus-daemon")),
                  {QStringLiteral("--config-file=") + TestEnv::sourceDir()
                       + QStringLiteral("/tests/support/netns/dbus-system.conf"),
                   QStringLiteral("--nofork"), QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    if (!m_dbus->waitForStarted(30000)) {
        *why = m_dbus->errorString();
        return false;
    }
    recordStartedProcess(pid_t(m_dbus->processId()), QStringLiteral("dbus-daemon of the network lab"));
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    // waitForReadyRead() is also false when its 200 ms merely pass, so the loop gives up early
    // only if the process is gone too. Output is collected because the address may arrive in
    // pieces.
    while (clock.elapsed() < 30000 && !out.contains("unix:")) {
        if (!m_dbus->waitForReadyRead(200) && m_dbus->state() != QProcess::Running)
            break;
        out += m_dbus->readAll();
    }
    if (!out.contains("unix:") || !QFile::exists(QStringLiteral("/run/dbus/system_bus_socket"))) {
        *why = QString::fromLocal8Bit(out);
        if (m_dbus->state() == QProcess::NotRunning)
            *why += QStringLiteral(" (exited with code %1: %2)").arg(m_dbus->exitCode()).arg(m_dbus->errorString());
        // A daemon that is still running stays in m_dbus here; the next attempt kills it, or else
        // the destructor ends it.
        return false;
    }
    return true;
}

bool NetworkLab::addLan(const QString &name, const QString &cidr, bool multicastRoute, QString *error)
{
    QStringList args {scriptPath(), QStringLiteral("add"), name, cidr};
    if (multicastRoute)
        args.append(QStringLiteral("route"));
    QByteArray out;
    if (run(QStringLiteral("/bin/sh"), args, &out) != 0) {
        if (error)
            *error = QStringLiteral("lan.sh add %1: %2").arg(name, QString::fromLocal8Bit(out));
        return false;
    }
    m_lans.append(name);
    return true;
}

bool NetworkLab::removeLan(const QString &name)
{
    m_lans.removeAll(name);
    return run(QStringLiteral("/bin/sh"), {scriptPath(), QStringLiteral("del"), name}) == 0;
}

// A running daemon is kept with its old configuration: new options take effect only after
// stopAvahi() or killAvahi(). setUp() has to come first, since the daemon and avahi-browse meet on
// the system bus.
bool NetworkLab::startAvahi(const AvahiOptions &options, QString *error)
{
    if (avahiRunning())
        return true;
    if (!g_isolated) {
        if (error)
            *error = skipReason();
        return false;
    }
    // Other mDNS stacks stay allowed so that the process under test can use port 5353 beside the
    // daemon. The rate limit permits 1000 packets per 1000000 microseconds, that is, per second.
    QByteArray config = "[server]\n"
                        "host-name=" + options.hostName.toUtf8() + "\n"
                        "use-ipv4=yes\n"
                        "use-ipv6=no\n"
                        "enable-dbus=yes\n"
                        "disallow-other-stacks=no\n"
                        "ratelimit-interval-usec=1000000\n"
                        "ratelimit-burst=1000\n";
    // Must be added before the next section header, because a key belongs to the section above it.
    if (!options.allowInterfaces.isEmpty())
        config += "allow-interfaces=" + options.allowInterfaces.join(QLatin1Char(',')).toUtf8() + "\n";
    config += "[wide-area]\nenable-wide-area=no\n"
              "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    const QString configPath = m_dir.filePath(QStringLiteral("avahi-daemon.conf"));
    QFile file(configPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config) != config.size()) {
        if (error)
            *error = QStringLiteral("cannot write %1").arg(configPath);
        return false;
    }
    // Flushes the buffered text to disk before the daemon opens the file by its path.
    file.close();

    // Otherwise the "Server startup complete" of an earlier daemon would end the wait below at
    // once.
    m_avahiLog.clear();
    m_avahi = std::make_unique<QProcess>();
    dieWithParent(*m_avahi);
    m_avahi->setProcessChannelMode(QProcess::MergedChannels);
    m_avahi->start(findProgram(QStringLiteral("avahi-daemon")),
                   {QStringLiteral("-f"), configPath, QStringLiteral("--no-drop-root"), QStringLiteral("--no-chroot"),
                    QStringLiteral("--no-rlimits"), QStringLiteral("--no-proc-title")});
    recordStartedProcess(pid_t(m_avahi->processId()), QStringLiteral("avahi-daemon of the network lab"));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 15000 && !m_avahiLog.contains("Server startup complete")) {
        if (!m_avahi->waitForReadyRead(200) && m_avahi->state() != QProcess::Running)
            break;
        m_avahiLog += m_avahi->readAll();
    }
    if (!m_avahiLog.contains("Server startup complete")) {
        if (error)
            *error = QStringLiteral("avahi-daemon did not start: ") + QString::fromLocal8Bit(m_avahiLog);
        // Clears m_avahi as well, so a later startAvahi() begins afresh.
        stopAvahi();
        return false;
    }
    return true;
}

void NetworkLab::stopAvahi()
{
    if (!m_avahi)
        return;
    if (m_avahi->state() != QProcess::NotRunning) {
        m_avahi->terminate();
        if (!m_avahi->waitForFinished(5000)) {
            m_avahi->kill();
            m_avahi->waitForFinished(2000);
        }
    }
    // The unread output lives in the QProcess and would be lost with it; avahiLog() can still
    // return it after the stop.
    m_avahiLog += m_avahi->readAll();
    m_avahi.reset();
}

void NetworkLab::killAvahi()
{
    if (!m_avahi)
        return;
    // SIGKILL leaves the daemon no chance to withdraw its services from the network, unlike the
    // SIGTERM in stopAvahi().
    m_avahi->kill();
    m_avahi->waitForFinished(2000);
    m_avahiLog += m_avahi->readAll();
    m_avahi.reset();
}

bool NetworkLab::avahiRunning() const { return m_avahi && m_avahi->state() == QProcess::Running; }

qint64 NetworkLab::avahiPid() const { return avahiRunning() ? m_avahi->processId() : 0; }

QString NetworkLab::avahiLog() const
{
    QByteArray log = m_avahiLog;
    if (m_avahi)
        log += m_avahi->readAll();
    // readAll() consumes the output, so even this const getter must store it, or the next call
    // would miss those lines.
    const_cast<NetworkLab *>(this)->m_avahiLog = log;
    return QString::fromLocal8Bit(log);
}

// Three digits are a decimal byte value, not octal: in "Living\032Room" the 032 becomes 32, a
// space. Results are raw bytes, so a UTF-8 character written as \195\188 is whole only after both
// are decoded; convert to QString afterwards. A lone backslash at the end is kept.
QByteArray NetworkLab::unescape(const QByteArray &text)
{
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\' || i + 1 >= text.size()) {
            out.append(c);
            continue;
        }
        if (i + 3 < text.size() && std::isdigit(uchar(text[i + 1])) && std::isdigit(uchar(text[i + 2]))
            && std::isdigit(uchar(text[i + 3]))) {
            out.append(char(text.mid(i + 1, 3).toInt()));
            i += 3;
        } else {
            out.append(text[i + 1]);
            ++i;
        }
    }
    return out;
}

QByteArray NetworkLab::Service::txtValue(const QByteArray &key) const
{
    for (const QByteArray &item : txt) {
        // Including the "=" keeps key "id" from matching "idx=1". The first match wins, and a
        // missing key gives an empty array, just like an empty value.
        if (item.startsWith(key + '='))
            return item.mid(key.size() + 1);
    }
    return {};
}

namespace {

// The quoted TXT items of a parseable avahi-browse line.
QList<QByteArray> txtItems(const QByteArray &field)
{
    // An item is added at its closing quote, so one that is cut off is dropped.
    QList<QByteArray> items;
    QByteArray current;
    bool quoted = false;
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (!quoted) {
            if (c == '"') {
                quoted = true;
                current.clear();
            }
            continue;
        }
        // The escaped pair is copied whole so that an escaped quote does not end the item;
        // unescape() resolves it at the closing quote. The field "a=\"x\"" "b=2" gives a="x" and
        // b=2.
        if (c == '\\' && i + 1 < field.size()) {
            current.append(c);
            current.append(field[++i]);
            continue;
        }
        if (c == '"') {
            quoted = false;
            items.append(NetworkLab::unescape(current));
            continue;
        }
        current.append(c);
    }
    return items;
}

} // namespace

// Each round replaces the previous result, so on timeout the caller gets the last round's
// services, which may not include `name`. The time is checked after a round, which may itself take
// 10 seconds, so the call can outlast timeoutMs. A failed avahi-browse counts as an empty round
// and is retried.
QList<NetworkLab::Service> NetworkLab::browse(const QString &type, const QString &name, int timeoutMs) const
{
    QList<Service> found;
    QElapsedTimer clock;
    clock.start();
    while (true) {
        found.clear();
        QByteArray out;
        runServing(QStringLiteral("avahi-browse"), {QStringLiteral("-rpkt"), type}, &out, 10000);
        for (const QByteArray &line : out.split('\n')) {
            // Lines starting with "=" are resolved services; the "+" lines announce a name without
            // address or port.
            if (!line.startsWith("=;"))
                continue;
            // =;iface;proto;name;type;domain;host;address;port;txt
            QList<QByteArray> fields;
            // Cuts at the first nine semicolons only, because TXT data may contain more. In a line
            // ending in ;7100;"a=1;b" the port is fields[8] and `start` is left at the opening
            // quote.
            qsizetype start = 0;
            for (int f = 0; f < 9; ++f) {
                const qsizetype semi = line.indexOf(';', start);
                if (semi < 0)
                    break;
                fields.append(line.mid(start, semi - start));
                start = semi + 1;
            }
            if (fields.size() < 9)
                continue;
            Service s;
            s.interfaceName = QString::fromUtf8(fields[1]);
            // Unescaped after the split, so a semicolon in the name, written \059, cannot be taken
            // for a separator.
            s.name = QString::fromUtf8(unescape(fields[3]));
            s.type = QString::fromUtf8(fields[4]);
            s.hostName = QString::fromUtf8(fields[6]);
            s.address = QString::fromUtf8(fields[7]);
            s.port = quint16(fields[8].toUInt());
            s.txt = txtItems(line.mid(start));
            found.append(s);
        }
        const bool hit = std::any_of(found.begin(), found.end(),
                                     [&](const Service &s) { return name.isEmpty() || s.name == name; });
        if (hit || clock.elapsed() > timeoutMs)
            return found;
        // Pauses by processing events rather than sleeping, so a responder inside the test process
        // can answer meanwhile.
        QElapsedTimer pause;
        pause.start();
        while (pause.elapsed() < 200)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// Replaces the rules instead of adding to them; an empty ruleset just removes what was there. If
// the new text is rejected, the old rules are not restored.
bool NetworkLab::loadRuleset(const QByteArray &ruleset, QString *error)
{
    const QString path = m_dir.filePath(QStringLiteral("ruleset.nft"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(ruleset) != ruleset.size()) {
        if (error)
            *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    file.close();
    QByteArray out;
    // `nft -f` adds to existing rules, hence the flush. Rulesets belong to a network namespace and
    // run() refuses to work outside the lab, so the host's firewall is not touched.
    run(QStringLiteral("nft"), {QStringLiteral("flush"), QStringLiteral("ruleset")}, &out);
    if (ruleset.trimmed().isEmpty())
        return true;
    if (run(QStringLiteral("nft"), {QStringLiteral("-f"), path}, &out) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(out);
        return false;
    }
    return true;
}

} // namespace velmarinth::test
