// "Show in Folder" on a private session bus: a stand-in file manager that
// owns FileManager1 gets the file's URI; without one, the opener (a script
// standing in for xdg-open) gets the folder. Every process ends with the test.

#include "platform/filemanager/FileManager.h"
#include "tests/support/ProcessSpace.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace velmarinth;

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestFileManager : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QProcess m_bus;

private slots:
    void initTestCase()
    {
        // A bus of our own, with no service folders: nothing gets started by
        // the bus itself.
        const QString config = m_dir.filePath("bus.conf");
        QFile conf(config);
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                  "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                                  "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                                  "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                                  "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                  "</busconfig>")
                       .arg(m_dir.path())
                       .toUtf8());
        conf.close();
        m_bus.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"});
        QVERIFY(m_bus.waitForStarted());
        test::recordStartedProcess(pid_t(m_bus.processId()), QStringLiteral("dbus-daemon of the file manager test"));
        QTRY_VERIFY_WITH_TIMEOUT(m_bus.canReadLine(), 20000);
        const QByteArray address = m_bus.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }

    void cleanupTestCase()
    {
        m_bus.terminate();
        if (!m_bus.waitForFinished(5000))
            m_bus.kill();
        m_bus.waitForFinished(5000);
    }

    // No file manager on the bus: the folder goes to the opener.
    void withoutFileManagerTheFolderOpens()
    {
        const QString record = m_dir.filePath("opener.txt");
        const QString opener = m_dir.filePath("fake-xdg-open");
        QFile script(opener);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\n").arg(record).toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        DesktopFileManager manager(opener);
        const QString file = m_dir.filePath("recaps/Velmarinth_recap_1.pptx");
        QVERIFY(manager.showInFolder(file));
        QCOMPARE(manager.lastRoute(), QString("xdg-open"));
        QTRY_COMPARE(readAll(record), (m_dir.path() + "/recaps\n").toUtf8());
    }

    // A file manager on the bus is asked to show the file itself.
    void fileManagerShowsTheFile()
    {
        const QString record = m_dir.filePath("shown.txt");
        QProcess peer;
        peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peer.start(test::TestEnv::python(),
                   {test::TestEnv::sourceDir() + "/tests/desktop_services/file_manager_peer.py", record});
        QVERIFY(peer.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(peer.canReadLine(), 20000);
        QCOMPARE(peer.readLine().trimmed(), QByteArray("ready"));

        DesktopFileManager manager(m_dir.filePath("never-run"), 10000);
        const QString file = m_dir.filePath("a folder/Velmarinth recap #1.pdf");
        QVERIFY(manager.showInFolder(file));
        QCOMPARE(manager.lastRoute(), QString("FileManager1"));
        QTRY_COMPARE(readAll(record), QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded).toUtf8() + "\n");
        QVERIFY(readAll(record).contains("a%20folder/Velmarinth%20recap%20%231.pdf"));
        if (!peer.waitForFinished(10000)) {
            peer.kill();
            peer.waitForFinished();
        }
    }
};

VELMARINTH_TEST_MAIN_CORE(TestFileManager)
#include "tst_file_manager.moc"
