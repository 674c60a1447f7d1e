#pragma once
// Every test process runs with a private HOME and XDG tree, so no test reads
// or writes the real user's files, and with the program's identity set.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QProcess;

namespace velmarinth::test {

class TestEnv {
public:
    // Call before the QCoreApplication exists.
    static void setUp();
    // The root of this process's private tree.
    static QString root();

    static QString sourceDir();  // VELMARINTH_SOURCE_DIR
    static QString binaryDir();  // VELMARINTH_BINARY_DIR
    static QString python();     // Python with the Debian test modules
    // Environment for child processes of the program's own binaries.
    static QProcessEnvironment childEnvironment();
};

// A child that leads a process group of its own (call before start()), so
// that what it forks (LibreOffice's office process, Chromium's helpers) can
// be ended with it; it also gets SIGKILL when the thread that started it
// ends (a test killed on its time-out).
void leadOwnProcessGroup(QProcess &process);

// Ends (SIGKILL) every process of the group a leadOwnProcessGroup() child
// leads or led, found by its group number and started no earlier than the
// leader; one that only reuses the leader's number is left alone. For a
// test's early return (a failed QVERIFY), hold a ProcessGroupGuard.
void endProcessGroup(qint64 leader, const QByteArray &leaderStart);
QByteArray processStartTime(qint64 pid); // field 22 of /proc/<pid>/stat, empty when gone

class ProcessGroupGuard {
public:
    ProcessGroupGuard() = default;
    explicit ProcessGroupGuard(qint64 leader) { watch(leader); }
    ~ProcessGroupGuard() { end(); }
    ProcessGroupGuard(const ProcessGroupGuard &) = delete;
    ProcessGroupGuard &operator=(const ProcessGroupGuard &) = delete;
    void watch(qint64 leader)
    {
        m_leader = leader;
        m_start = processStartTime(leader);
    }
    void end()
    {
        if (m_leader > 0 && !m_start.isEmpty())
            endProcessGroup(m_leader, m_start);
        m_leader = 0;
    }

private:
    qint64 m_leader = 0;
    QByteArray m_start;
};

// Runs a program to completion (argument list, no shell); returns exit code,
// -1 when it did not start or crashed, -2 on time-out. Output merged. The
// program leads a process group of its own, and a time-out ends the whole
// group, so nothing it forked outlives the call.
int runProcess(const QString &program, const QStringList &args, QByteArray *output = nullptr,
               int timeoutMs = 60000, const QByteArray &input = {},
               const QProcessEnvironment &env = QProcessEnvironment());

// Runs a Python script (from tests/) with VELMARINTH_PYTHON.
int runPython(const QStringList &args, QByteArray *output = nullptr, int timeoutMs = 60000,
              const QByteArray &input = {});

} // namespace velmarinth::test
