// The viewer's clipboard as another program on the desktop reads it: on a
// private X server, xclip asks for the recording as a file list
// (text/uri-list) and for the recap as text, while this process, the
// clipboard's owner, answers from its event loop.
#include "foundation/AppPaths.h"
#include "gui/SessionViewer.h"
#include "recording/archive/ArchivePaths.h"
#include "tests/support/ProcessSpace.h"
#include "tests/support/TestEnv.h"
#include "tests/support/XvfbServer.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <QtTest>

using namespace velmarinth;
using velmarinth::test::runProcess;

namespace {

bool makeTake(const QString &dir)
{
    if (!QDir().mkpath(dir))
        return false;
    QByteArray output;
    const int rc = runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=s=160x120:r=25:d=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                               "yuv420p", "file:" + dir + "/recording.mp4"},
                              &output, 120000);
    if (rc != 0) {
        qWarning() << output;
        return false;
    }
    QFile json(dir + "/session.json");
    return json.open(QIODevice::WriteOnly)
        && json.write(QJsonDocument(QJsonObject {{"duration", 1.0}, {"source", "screen"}}).toJson()) > 0;
}

} // namespace

class SessionViewerShareX11Test : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(!QStandardPaths::findExecutable("xclip").isEmpty());
        m_take = QDir(recording::archive::sessionsRoot()).filePath("a take #1");
        QVERIFY(makeTake(m_take));
    }

    void otherProgramsReadTheCopiedRecordingAndRecap()
    {
        SessionViewer viewer;
        viewer.loadSession(m_take);
        viewer.onCopyMp4();
        const QByteArray uri = QUrl::fromLocalFile(m_take + "/recording.mp4").toEncoded();
        QVERIFY(uri.contains("a%20take%20%231"));
        QCOMPARE(xclip({"-t", "text/uri-list"}).trimmed(), uri);

        viewer.setRecapText(QStringLiteral("Recap: opened the settings — saved ✓"));
        viewer.onCopyRecap();
        QCOMPARE(QString::fromUtf8(xclip({"-t", "UTF8_STRING"})), viewer.recapText());
    }

private:
    // What xclip reads from the clipboard; the wait keeps this process's
    // event loop running, as the owner has to answer the request.
    QByteArray xclip(const QStringList &args)
    {
        QProcess p;
        p.start("xclip", QStringList {"-selection", "clipboard"} + args + QStringList {"-o"});
        if (!p.waitForStarted(10000))
            return "xclip did not start";
        test::recordStartedProcess(pid_t(p.processId()), QStringLiteral("xclip"));
        if (!QTest::qWaitFor([&p] { return p.state() == QProcess::NotRunning; }, 60000)) {
            p.kill();
            p.waitForFinished();
            return "xclip did not finish";
        }
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return "xclip failed: " + p.readAllStandardError();
        return p.readAllStandardOutput();
    }

    QString m_take;
};

VELMARINTH_TEST_MAIN_XVFB(SessionViewerShareX11Test)
#include "tst_session_viewer_share_x11.moc"
