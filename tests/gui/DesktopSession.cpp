/*
 * Assembles a throwaway X desktop from separate processes: the server first, then openbox forked
 * by hand, and xcompmgr through QProcess when asked for. A process that has started does not yet
 * serve the screen, so readiness is polled from outside, with xprop for the manager and the
 * selection's owner for the compositor. Teardown runs the other way round, so that clients go
 * before the server they are connected to. A positive m_openbox stands for a child not yet reaped,
 * and every path that reaps it resets the field to -1. Both start functions leave their reason in
 * m_error when they return false.
 */
#include "tests/gui/DesktopSession.h"

#include "tests/support/ProcessSpace.h"
#include "tests/support/TestEnv.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace velmarinth::test {

namespace {

// Waits, keeping the test's own windows served when it has an application.
void pause(int ms)
{
    if (QCoreApplication::instance())
        QTest::qWait(ms);
    else
        QThread::msleep(ms);
}

} // namespace

DesktopSession::~DesktopSession()
{
    stop();
}

bool DesktopSession::start(const QSize &screen)
{
    // Makes start() repeatable: an earlier manager is ended and reaped before its pid is
    // overwritten below.
    stop();
    if (!m_xvfb.start(screen)) {
        m_error = m_xvfb.error();
        return false;
    }
    // Both strings are finished before the fork, so the child merely points into its own copy of
    // them until execvp replaces its memory.
    const QByteArray display = m_xvfb.display().toLocal8Bit();
    const QByteArray config = (TestEnv::sourceDir() + QStringLiteral("/tests/gui/openbox-rc.xml")).toLocal8Bit();
    const pid_t pid = fork();
    if (pid < 0) {
        m_error = QStringLiteral("fork failed");
        stop();
        return false;
    }
    if (pid == 0) {
        // The manager ends with the test, also when the test is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        setenv("DISPLAY", display.constData(), 1);
        const char *args[] = {"openbox", "--sm-disable", "--config-file", config.constData(), nullptr};
        execvp("openbox", const_cast<char *const *>(args));
        // Reached only when execvp failed. _exit skips the exit handlers and buffered output
        // copied from the test process; the parent notices the ended child in its waiting loop.
        _exit(127);
    }
    m_openbox = pid;
    test::recordStartedProcess(pid, QStringLiteral("openbox"));

    // Ready once the root window names a supporting window manager.
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        QByteArray out;
        if (x(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")}, &out) == 0
            && out.contains("window id"))
            return true;
        // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, which
        // also reaps it. The field has to be -1 before stop() is called, or stop() would signal a
        // pid the system may have given to another process.
        if (waitpid(m_openbox, nullptr, WNOHANG) == m_openbox) {
            m_openbox = -1;
            m_error = QStringLiteral("openbox ended at start (is it installed?)");
            stop();
            return false;
        }
        QThread::msleep(100);
    }
    m_error = QStringLiteral("openbox did not announce itself within 20 s");
    stop();
    return false;
}

bool DesktopSession::startCompositor()
{
    // Waits for a running predecessor to give up the selection, so that the ownership test below
    // cannot be satisfied by the old compositor.
    stopCompositor();
    m_compositor = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
    m_compositor->setProcessEnvironment(env);
    // Ends with the test, also one killed on its time-out.
    leadOwnProcessGroup(*m_compositor);
    m_compositor->start(QStringLiteral("xcompmgr"), {});
    if (!m_compositor->waitForStarted(5000)) {
        m_error = QStringLiteral("xcompmgr did not start: ") + m_compositor->errorString();
        return false;
    }
    recordStartedProcess(pid_t(m_compositor->processId()), QStringLiteral("xcompmgr"));
    // Ready once it owns the compositing selection; one that ends at once
    // (another compositor owns it) has failed.
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        if (m_compositor->state() == QProcess::NotRunning) {
            m_error = QStringLiteral("xcompmgr ended at start: ")
                      + QString::fromLocal8Bit(m_compositor->readAllStandardError());
            return false;
        }
        if (compositorOwnsScreen())
            return true;
        pause(50);
    }
    // The process stays in m_compositor after this failure; the next stopCompositor(), stop() or
    // startCompositor() ends it.
    m_error = QStringLiteral("xcompmgr did not claim the screen within 20 s");
    return false;
}

void DesktopSession::stopCompositor()
{
    if (m_compositor && m_compositor->state() != QProcess::NotRunning) {
        m_compositor->terminate();
        // The longest waits add up to about 18 s: 5 s after the polite request, 3 s after the kill
        // and 10 s for the selection.
        if (!m_compositor->waitForFinished(5000)) {
            m_compositor->kill();
            m_compositor->waitForFinished(3000);
        }
        // The server frees the selection when the owner's connection closes.
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && compositorOwnsScreen())
            pause(50);
    }
    m_compositor.reset();
}

bool DesktopSession::compositorOwnsScreen() const
{
    // Given an empty name, xcb_connect falls back to the DISPLAY variable and would answer for the
    // desktop the test was launched from.
    if (m_xvfb.display().isEmpty())
        return false;
    int screen = 0;
    xcb_connection_t *connection = xcb_connect(m_xvfb.display().toLocal8Bit().constData(), &screen);
    // xcb reports a failed connection through an error state on an object that still has to be
    // released, hence the disconnect on this path.
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        return false;
    }
    // The selection is named per screen: a display of ":99" leaves screen at 0 and gives
    // "_NET_WM_CM_S0".
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
    bool owned = false;
    xcb_intern_atom_reply_t *atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.constData()), nullptr);
    if (atom) {
        xcb_get_selection_owner_reply_t *owner =
            xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
        owned = owner && owner->owner != XCB_NONE;
        // Replies belong to the caller and are released with free(), which also accepts the null
        // of a failed owner request.
        free(owner);
        free(atom);
    }
    xcb_disconnect(connection);
    return owned;
}

void DesktopSession::stop()
{
    stopCompositor();
    if (m_openbox > 0) {
        kill(m_openbox, SIGTERM);
        bool ended = false;
        // Allows 300 rounds of 10 ms, about 3 s, for a polite end. After SIGKILL the blocking
        // waitpid collects the child, so that no zombie remains.
        for (int i = 0; i < 300 && !ended; ++i) {
            ended = waitpid(m_openbox, nullptr, WNOHANG) == m_openbox;
            if (!ended)
                usleep(10000);
        }
        if (!ended) {
            kill(m_openbox, SIGKILL);
            waitpid(m_openbox, nullptr, 0);
        }
        m_openbox = -1;
    }
    m_xvfb.stop();
}

// Negative results are not exit codes: -1 means the program did not start or crashed, -2 that it
// was killed on time-out. *output is left untouched when the program did not start or timed out.
int DesktopSession::x(const QString &program, const QStringList &args, QByteArray *output, int timeoutMs) const
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
    process.setProcessEnvironment(env);
    process.start(program, args);
    if (!process.waitForStarted(5000))
        return -1;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        return -2;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QImage retakeUntil(const std::function<QImage()> &take, const std::function<bool(const QImage &)> &shows,
                   int timeoutMs)
{
    QImage shot;
    for (QDeadlineTimer by(timeoutMs);;) {
        shot = take();
        // The deadline is tested after the picture, so at least one is taken and judged even with
        // a time-out of 0.
        if (shows(shot) || by.hasExpired())
            return shot;
        QTest::qWait(200);
    }
}

} // namespace velmarinth::test
