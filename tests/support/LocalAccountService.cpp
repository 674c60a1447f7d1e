/*
 * Runs the Python account service as a child process and gives tests its address, its data folder
 * and control of its clock. start() derives the data, clock and port paths from one named folder,
 * launches the script and builds the base URL from the port file it writes. stop() ends the child
 * and judges its exit, and the destructor calls it too, so a start() that failed halfway leaves
 * nothing running.
 */
#include "tests/support/LocalAccountService.h"

#include "tests/support/ProcessSpace.h"
#include "tests/support/TestEnv.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSaveFile>

namespace velmarinth::test {

LocalAccountService::~LocalAccountService() { stop(); }

bool LocalAccountService::start(const QString &name, const QStringList &extraArgs, QString *error)
{
    const QString folder = TestEnv::root() + QLatin1Char('/') + name;
    m_dataDir = folder + QStringLiteral("/data");
    m_clockFile = folder + QStringLiteral("/clock");
    const QString portFile = folder + QStringLiteral("/port");
    // A port file left by an earlier start under the same name would end the wait below at once
    // and yield the old port.
    QFile::remove(portFile);
    const QString script = TestEnv::sourceDir() + QStringLiteral("/service/velmarinth_local_service.py");
    m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    leadOwnProcessGroup(m_proc);
    m_proc.start(TestEnv::python(), QStringList {script, QStringLiteral("--data-dir"), m_dataDir,
                                                 QStringLiteral("--port-file"), portFile,
                                                 QStringLiteral("--clock-file"), m_clockFile}
                                        + extraArgs);
    if (!m_proc.waitForStarted(30000)) {
        if (error)
            *error = QStringLiteral("the local account service did not start: ") + m_proc.errorString();
        return false;
    }
    recordStartedProcess(pid_t(m_proc.processId()), QStringLiteral("local account service (python3)"));
    // The port file appears once it listens (written atomically).
    QDeadlineTimer deadline(60000);
    // Stops on whichever comes first: the file, the child's exit or 60 seconds. Opening the file
    // afterwards decides which it was.
    while (!QFile::exists(portFile) && m_proc.state() == QProcess::Running && !deadline.hasExpired())
        m_proc.waitForFinished(50);
    QFile port(portFile);
    if (!port.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("the local account service did not listen");
        return false;
    }
    m_base = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(port.readAll().trimmed());
    return true;
}

bool LocalAccountService::stop()
{
    // A service that was never started counts as a good stop, because a fresh QProcess reports a
    // normal exit with code 0.
    if (m_proc.state() == QProcess::NotRunning)
        return m_proc.exitStatus() == QProcess::NormalExit && m_proc.exitCode() == 0;
    m_proc.terminate();
    if (!m_proc.waitForFinished(30000)) {
        m_proc.kill();
        m_proc.waitForFinished(10000);
        return false;
    }
    return m_proc.exitStatus() == QProcess::NormalExit && m_proc.exitCode() == 0;
}

bool LocalAccountService::advanceClock(double seconds)
{
    // The file holds the running total, not the step: advancing by 60 and then by 30 writes 60.000
    // and then 90.000.
    m_clock += seconds;
    // QSaveFile renames a finished temporary file into place on commit, so the service reads
    // either the old total or the new one, never half a number.
    QSaveFile file(m_clockFile);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QByteArray::number(m_clock, 'f', 3));
    return file.commit();
}

} // namespace velmarinth::test
