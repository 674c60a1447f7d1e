/*
 * Starts a private Xvfb server as a child process and runs a Qt Test object against it. start()
 * forks and executes the server, then waits on a pipe until the server writes the number of the
 * display it picked, which becomes the display name. The process id marks a running child: stop()
 * ends and reaps it, and start(), its failure path and the destructor all go through stop().
 * runOnXvfb() ties this together, setting the environment before the application exists.
 */
#include "tests/support/XvfbServer.h"

#include "app/shell/Application.h"
#include "tests/support/ProcessSpace.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace velmarinth::test {

XvfbServer::~XvfbServer()
{
    stop();
}

bool XvfbServer::start(const QSize &screen)
{
    // A server from an earlier start is ended first, since its process id is about to be
    // overwritten.
    stop();
    m_error.clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        m_error = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    const QByteArray geometry = QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height()).toLatin1();
    const QByteArray fd = QByteArray::number(fds[1]);
    const pid_t pid = fork();
    if (pid < 0) {
        m_error = QStringLiteral("fork: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // The server ends with the test, also when the test crashes or is
        // killed on a time-out.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The child keeps only the write end, across exec.
        fcntl(fds[1], F_SETFD, 0);
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        const char *args[] = {"Xvfb", "-displayfd", fd.constData(), "-screen", "0", geometry.constData(),
                              "-nolisten", "tcp", "-noreset", nullptr};
        execvp("Xvfb", const_cast<char *const *>(args));
        // Skips exit handlers: the one TestEnv::setUp() registers would delete the private tree
        // the parent still uses.
        _exit(127);
    }
    // With the parent's copy closed, a server that dies early shows up as end of file in the loop
    // below instead of a wait for the full 20 s.
    close(fds[1]);
    m_pid = pid;
    recordStartedProcess(pid, QStringLiteral("Xvfb"));

    QByteArray number;
    struct timespec begin;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsedMs = (now.tv_sec - begin.tv_sec) * 1000 + (now.tv_nsec - begin.tv_nsec) / 1000000;
        if (elapsedMs > 20000) {
            m_error = QStringLiteral("Xvfb did not report its display within 20 s");
            break;
        }
        struct pollfd p = {fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, int(20000 - elapsedMs));
        if (ready < 0 && errno == EINTR)
            continue;
        // On a time-out the next pass finds the limit exceeded and sets the error.
        if (ready <= 0)
            continue;
        char buffer[32];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            m_error = QStringLiteral("Xvfb ended without reporting a display (is it installed?)");
            break;
        }
        // The number may arrive in pieces, so reading goes on until the newline: "99\n" gives the
        // display ":99".
        number.append(buffer, n);
        if (number.contains('\n'))
            break;
    }
    close(fds[0]);
    if (!m_error.isEmpty() || number.trimmed().isEmpty()) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("Xvfb reported no display");
        stop();
        return false;
    }
    m_display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    return true;
}

void XvfbServer::stop()
{
    // kill() with 0 or -1 would signal a whole group or nearly every process.
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    // Up to 300 polls 10 ms apart, about 3 s, before SIGKILL.
    for (int i = 0; i < 300; ++i) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            m_display.clear();
            return;
        }
        usleep(10000);
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    m_display.clear();
}

int runOnXvfb(int argc, char *argv[], QObject *(*makeTest)(), const char *sourcePath)
{
    TestEnv::setUp();
    XvfbServer xvfb;
    if (!xvfb.start()) {
        std::fprintf(stderr, "FAIL: no private X server: %s\n", qPrintable(xvfb.error()));
        return 1;
    }
    qputenv("DISPLAY", xvfb.display().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    int rc = 0;
    {
        // The test object and the application are destroyed at the end of this block, while the
        // server still runs.
        QApplication app(argc, argv);
        applyApplicationIdentity();
        std::unique_ptr<QObject> test(makeTest());
        QTest::setMainSourcePath(sourcePath);
        rc = QTest::qExec(test.get(), argc, argv);
    }
    return rc;
}

} // namespace velmarinth::test
