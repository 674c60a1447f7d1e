#include "tests/support/ProcessSpace.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmarinth::test {
namespace {

bool g_inside = false;
// The process CTest started (in the namespace it was started in): names
// this test's record file.
pid_t g_outerPid = 0;

constexpr const char *kVariable = "VELMARINTH_PROCESS_SPACE";

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "FAIL: private process space: %s: %s\n", what, std::strerror(errno));
    std::fflush(stderr);
    ::_exit(1);
}

// The outer process: waits for the namespace's init, then ends the way the
// test ended. _exit throughout: this copy of the program must run none of
// the test's exit handlers (leak checks included).
[[noreturn]] void outer(pid_t init, int statusPipe)
{
    int status = 0;
    ssize_t got = 0;
    do {
        got = ::read(statusPipe, &status, sizeof status);
    } while (got < 0 && errno == EINTR);
    int initStatus = 0;
    while (::waitpid(init, &initStatus, 0) < 0 && errno == EINTR) {
    }
    if (got != ssize_t(sizeof status))
        status = initStatus; // init itself failed before the test ended
    // The CPU time of the test, for scripts/test-times.py: the test and
    // every process reaped in its namespace (daemons still running at its
    // end, such as its X server, are killed uncounted). CTest records only
    // wall time, which on a busy machine says little about where the cores
    // went.
    struct rusage usage = {};
    if (::getrusage(RUSAGE_CHILDREN, &usage) == 0) {
        ::dprintf(STDOUT_FILENO, "velmarinth-test-cpu: user %ld.%02ld s, system %ld.%02ld s\n",
                  long(usage.ru_utime.tv_sec), long(usage.ru_utime.tv_usec / 10000),
                  long(usage.ru_stime.tv_sec), long(usage.ru_stime.tv_usec / 10000));
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        ::signal(signal, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(signal);
        ::_exit(128 + signal);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Pid 1 of the namespace: reaps every orphan until the test ends, reports
// how it ended, and exits, which ends everything still in the namespace.
[[noreturn]] void init(pid_t test, int statusPipe)
{
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid == test) {
            (void)!::write(statusPipe, &status, sizeof status);
            ::_exit(0);
        }
        if (pid < 0 && errno != EINTR)
            ::_exit(1);
    }
}

QString recordFile()
{
    const QByteArray binary = qgetenv("VELMARINTH_BINARY_DIR");
    if (binary.isEmpty())
        return {};
    const QString dir = QFile::decodeName(binary) + QStringLiteral("/test-processes");
    QDir().mkpath(dir);
    return dir + QStringLiteral("/%1-%2.txt").arg(QString::fromLocal8Bit(program_invocation_short_name)).arg(g_outerPid);
}

void appendRecord(const QByteArray &line)
{
    const QString path = recordFile();
    if (path.isEmpty())
        return;
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    (void)!::write(fd, line.constData(), size_t(line.size()));
    ::close(fd);
}

quint64 pidNamespace()
{
    struct stat st {};
    return ::stat("/proc/self/ns/pid", &st) == 0 ? quint64(st.st_ino) : 0;
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks
// since boot; with the pid it tells the process apart from a later one.
QByteArray startTime(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray stat = file.readAll();
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return {};
    // After the command: state is field 3, so start time is the 20th here.
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    return fields.size() > 19 ? fields.at(19) : QByteArray();
}

} // namespace

bool enterPrivateProcessSpace()
{
    if (g_outerPid == 0)
        g_outerPid = ::getpid();
    if (g_inside)
        return true;
    if (qEnvironmentVariableIsSet(kVariable)) {
        // Started by a test (inside its namespace) or asked to stay out.
        g_inside = qgetenv(kVariable) == "1";
        return g_inside;
    }
    if (::geteuid() != 0 || ::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
        return false;
    // From here every failure ends the process: the next child would be
    // the namespace's init whatever happens.
    int status[2];
    int lifeline[2];
    if (::pipe2(status, O_CLOEXEC) != 0 || ::pipe2(lifeline, O_CLOEXEC) != 0)
        fail("pipe");
    std::fflush(nullptr);
    const pid_t initPid = ::fork();
    if (initPid < 0)
        fail("fork");
    if (initPid > 0) {
        ::close(status[1]);
        ::close(lifeline[0]);
        outer(initPid, status[0]);
    }
    // Init: dies with the outer process; the lifeline tells whether that
    // already happened before the death signal was set.
    ::close(status[0]);
    ::close(lifeline[1]);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail("parent death signal");
    pollfd parent {lifeline[0], POLLIN, 0};
    if (::poll(&parent, 1, 0) > 0)
        ::_exit(1);
    // A /proc of this namespace, in mounts of our own.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("private mounts");
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        fail("mount /proc");
    const pid_t testPid = ::fork();
    if (testPid < 0)
        fail("fork");
    if (testPid > 0)
        init(testPid, status[1]);
    ::close(status[1]);
    ::close(lifeline[0]);
    ::setenv(kVariable, "1", 1);
    g_inside = true;
    // The namespace with its init's start time: a later namespace may get
    // the same number.
    appendRecord("space " + QByteArray::number(pidNamespace()) + ' ' + startTime(1) + '\n');
    return true;
}

bool inPrivateProcessSpace() { return g_inside; }

void recordStartedProcess(pid_t pid, const QString &what)
{
    if (pid <= 0)
        return;
    if (g_outerPid == 0)
        g_outerPid = ::getpid();
    const QByteArray start = startTime(pid);
    if (start.isEmpty())
        return; // already gone
    appendRecord("process " + QByteArray::number(pidNamespace()) + ' ' + QByteArray::number(pid) + ' ' + start + ' '
                 + what.toUtf8().replace('\n', ' ') + '\n');
}

} // namespace velmarinth::test
