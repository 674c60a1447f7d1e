// Tests leave nothing running. A stand-in test (this program run again)
// starts a daemon that goes to the background, as avahi-daemon does, records
// it as the test rigs do, starts a helper no rig records (a program named
// soffice.bin, as LibreOffice's forked office is), and then passes, fails or
// hangs until it is killed with SIGKILL (CTest's time-out). Then the suite's
// closing check (check_test_processes.py) looks at what is left: in a private
// process space nothing is, however the test ended; without one the daemon
// and the helper are still there and the check fails naming both.

#include "tests/support/ProcessSpace.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace velmarinth;

namespace {

constexpr const char *kStandIn = "VELMARINTH_STAND_IN_TEST";

// The stand-in: a daemon in the background, recorded, then the ending asked
// for.
int standIn(const QByteArray &ending)
{
    test::TestEnv::setUp();
    FILE *shell = ::popen("sh -c 'sleep 600 </dev/null >/dev/null 2>&1 & echo $!'", "r");
    if (!shell)
        return 3;
    int daemon = 0;
    if (std::fscanf(shell, "%d", &daemon) != 1)
        daemon = 0;
    ::pclose(shell);
    test::recordStartedProcess(daemon, QStringLiteral("background sleep"));
    // Not recorded: found by its name and the build its environment names.
    const QByteArray tool = qgetenv("VELMARINTH_BINARY_DIR") + "/soffice.bin";
    if (!QFile::copy(QStringLiteral("/bin/sleep"), QString::fromLocal8Bit(tool)))
        return 3;
    FILE *office = ::popen(("sh -c '\"$0\" 600 </dev/null >/dev/null 2>&1 & echo $!' '" + tool + "'").constData(), "r");
    if (!office)
        return 3;
    int helper = 0;
    if (std::fscanf(office, "%d", &helper) != 1)
        helper = 0;
    ::pclose(office);
    std::printf("ready %d %d\n", daemon, helper);
    std::fflush(stdout);
    if (ending == "pass")
        return 0;
    if (ending == "fail")
        return 1;
    for (;;)
        ::pause();
}

} // namespace

class TestProcessesTest : public QObject {
    Q_OBJECT
private slots:
    void nothingLeftHoweverTheTestEnds_data()
    {
        QTest::addColumn<bool>("privateSpace");
        QTest::addColumn<QByteArray>("ending");
        for (const bool space : {true, false}) {
            for (const char *ending : {"pass", "fail", "killed"}) {
                QTest::addRow("%s, %s", space ? "private space" : "no private space", ending) << space
                                                                                              << QByteArray(ending);
            }
        }
    }

    void nothingLeftHoweverTheTestEnds()
    {
        QFETCH(bool, privateSpace);
        QFETCH(QByteArray, ending);
        if (privateSpace && !test::inPrivateProcessSpace())
            QSKIP("a private process namespace needs root");
        QTemporaryDir build;
        QVERIFY(build.isValid());
        const QString records = build.filePath(QStringLiteral("test-processes"));
        const QString check = test::TestEnv::sourceDir() + QStringLiteral("/tests/support/check_test_processes.py");

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kStandIn), QString::fromLatin1(ending));
        env.insert(QStringLiteral("VELMARINTH_BINARY_DIR"), build.path());
        // Inside this test's own space the stand-in is told it is already
        // in one; it must make its own, as a test started by CTest does.
        if (privateSpace)
            env.remove(QStringLiteral("VELMARINTH_PROCESS_SPACE"));
        else
            env.insert(QStringLiteral("VELMARINTH_PROCESS_SPACE"), QStringLiteral("off"));
        QProcess standIn;
        standIn.setProcessEnvironment(env);
        standIn.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(standIn.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(standIn.canReadLine(), 60000);
        const QList<QByteArray> ready = standIn.readLine().trimmed().split(' ');
        QVERIFY2(ready.size() == 3 && ready.at(0) == "ready", ready.join(' ').constData());
        const int daemon = ready.at(1).toInt();
        const int helper = ready.at(2).toInt();
        QVERIFY(daemon > 0 && helper > 0);
        // Whatever this function ends with, what it left running on purpose
        // goes with it (the numbers are those of this process space only
        // without a private one; in one, they are gone already).
        struct Leftovers {
            bool kill = false;
            QList<int> pids;
            ~Leftovers()
            {
                for (const int pid : pids)
                    if (kill)
                        ::kill(pid_t(pid), SIGKILL);
            }
        } leftovers{!privateSpace, {daemon, helper}};
        if (ending == "killed")
            ::kill(pid_t(standIn.processId()), SIGKILL);
        QVERIFY(standIn.state() == QProcess::NotRunning || standIn.waitForFinished(60000));
        if (ending == "pass")
            QCOMPARE(standIn.exitCode(), 0);
        if (ending == "fail")
            QCOMPARE(standIn.exitCode(), 1);

        QByteArray out;
        // Where the daemon is meant to outlive its test, the check's grace
        // time for processes still going down would only be waited out.
        QStringList arguments{check, records};
        if (!privateSpace)
            arguments = QStringList{check, QStringLiteral("--grace"), QStringLiteral("1"), records};
        const int rc = test::runProcess(test::TestEnv::python(), arguments, &out, 120000);
        if (privateSpace) {
            QVERIFY2(rc == 0, out.constData());
            QVERIFY2(out.contains("no process left running"), out.constData());
        } else {
            // The daemon and the helper outlived their test, and the check
            // names both.
            QVERIFY(::kill(pid_t(daemon), 0) == 0);
            QVERIFY(::kill(pid_t(helper), 0) == 0);
            QVERIFY2(rc == 1, out.constData());
            QVERIFY2(out.contains("sleep 600") && out.contains("background sleep"), out.constData());
            QVERIFY2(out.contains(QStringLiteral("pid %1 (").arg(helper).toUtf8())
                         && out.contains("a soffice.bin started by a test of " + build.path().toUtf8()),
                     out.constData());
        }
    }

    // A program a test runs that times out takes what it forked with it
    // (LibreOffice's office process, Chromium's helpers), and a guard ends
    // such a group on every way out of a test function.
    void timedOutProgramEndsItsGroup()
    {
        QByteArray out;
        const int rc = test::runProcess(QStringLiteral("sh"),
                                        {QStringLiteral("-c"), QStringLiteral("sleep 600 & echo $!; wait")}, &out, 1500);
        QCOMPARE(rc, -2);
        const qint64 forked = out.trimmed().toLongLong();
        QVERIFY2(forked > 0, out.constData());
        const auto ended = [forked] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(forked));
            return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z");
        };
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);

        QProcess shell;
        test::leadOwnProcessGroup(shell);
        shell.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("sleep 600 & echo $!; exit 0")});
        QVERIFY(shell.waitForStarted(10000));
        qint64 left = 0;
        {
            test::ProcessGroupGuard group(shell.processId());
            QVERIFY(shell.waitForFinished(10000));
            left = shell.readAllStandardOutput().trimmed().toLongLong();
            QVERIFY(left > 0);
            QVERIFY(::kill(pid_t(left), 0) == 0); // outlived its parent
        }
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(left)) || [left] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(left));
            return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z");
        }(), 10000);
    }
};

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(kStandIn))
        return standIn(qgetenv(kStandIn));
    test::TestEnv::setUp();
    QCoreApplication app(argc, argv);
    applyApplicationIdentity();
    TestProcessesTest tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_test_processes.moc"
