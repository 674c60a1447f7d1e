// The real program's window across two starts: on a private desktop (Xvfb
// and openbox) with a private HOME and network, the user moves and resizes
// the window, quits with Ctrl+Q (the program ends on its own, cleanly), and
// the next start puts the window back where it was (xwininfo).

#include "tests/gui/DesktopSession.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"
#include "tests/support/netns/NetworkLab.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace velmarinth;

class ProgramWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void ctrlQQuitsAndTheNextStartRestoresTheGeometry();

private:
    bool startProgram();
    QString windowId();
    QRect geometryOf(const QString &window);
    QString dataDir() const { return test::TestEnv::root() + QStringLiteral("/data/Velmarinth/Velmarinth"); }
    QByteArray log() const;

    std::unique_ptr<test::NetworkLab> m_lab;
    test::DesktopSession m_desktop;
    QTemporaryDir m_dir;
    QProcess m_program;
};

void ProgramWindowTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    QVERIFY(m_dir.isValid());
    // Start-up advertises the receiver: only inside this private network.
    QString error;
    m_lab = test::NetworkLab::withLan(QStringLiteral("198.18.0.2/24"), &error);
    QVERIFY2(m_lab, qPrintable(error));
    QVERIFY2(m_desktop.start(QSize(1920, 1080)), qPrintable(m_desktop.error()));
}

void ProgramWindowTest::cleanupTestCase()
{
    // Still running when a check failed midway; it is killed and reaped before its display goes
    // away.
    if (m_program.state() != QProcess::NotRunning) {
        m_program.kill();
        m_program.waitForFinished(5000);
    }
    m_desktop.stop();
}

QByteArray ProgramWindowTest::log() const
{
    // Opened anew on each call to pick up lines added since; a file not there yet reads as empty,
    // so polling simply goes on.
    QFile f(dataDir() + QStringLiteral("/logs/airplay.log"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool ProgramWindowTest::startProgram()
{
    QDir().mkpath(dataDir());
    QFile settings(dataDir() + QStringLiteral("/settings.json"));
    if (!settings.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Update checks stay on loopback (refused at once).
    settings.write(R"({"update_feed_url": "http://127.0.0.1:9/appcast.xml"})");
    settings.close();
    // A readiness line left by the first run would otherwise satisfy the second wait at once.
    QFile::remove(dataDir() + QStringLiteral("/logs/airplay.log"));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_desktop.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    m_program.setProcessEnvironment(env);
    m_program.setStandardOutputFile(QProcess::nullDevice());
    m_program.setStandardErrorFile(m_dir.filePath(QStringLiteral("program.stderr")));
    m_program.start(test::TestEnv::binaryDir() + QStringLiteral("/app/velmarinth"), {});
    if (!m_program.waitForStarted(10000))
        return false;
    QElapsedTimer t;
    t.start();
    // Ends on the readiness line, on an early exit of the program or after 60 s. qWait runs the
    // event loop, through which QProcess notices the exit.
    while (t.elapsed() < 60000) {
        if (log().contains("Velmarinth initialisation complete."))
            return true;
        if (m_program.state() == QProcess::NotRunning)
            break;
        QTest::qWait(100);
    }
    QFile err(m_dir.filePath(QStringLiteral("program.stderr")));
    err.open(QIODevice::ReadOnly);
    qWarning().noquote() << "the program did not start:" << err.readAll().right(3000) << log().right(3000);
    return false;
}

QString ProgramWindowTest::windowId()
{
    QByteArray out;
    QElapsedTimer t;
    t.start();
    // The window may be mapped after the readiness line, so the search repeats for up to 30 s; an
    // empty result means none was found.
    while (t.elapsed() < 30000) {
        if (m_desktop.x(QStringLiteral("xdotool"),
                        {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                         QString::number(m_program.processId()), QStringLiteral("--name"), QStringLiteral("^Velmarinth$")},
                        &out)
                == 0
            && !out.trimmed().isEmpty())
            return QString::fromLatin1(out.trimmed().split('\n').first());
        QTest::qWait(200);
    }
    return {};
}

QRect ProgramWindowTest::geometryOf(const QString &window)
{
    QByteArray out;
    m_desktop.x(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window}, &out);
    const QString text = QString::fromLocal8Bit(out);
    // Takes the first number after a label, so a line with Width: 1000 gives 1000. A missing label
    // gives 0, hence an empty rectangle that the polling callers compare again.
    const auto field = [&text](const char *name) {
        return QRegularExpression(QStringLiteral("%1:\\s+(-?\\d+)").arg(QLatin1String(name))).match(text).captured(1).toInt();
    };
    return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

void ProgramWindowTest::ctrlQQuitsAndTheNextStartRestoresTheGeometry()
{
    QVERIFY(startProgram());
    QString window = windowId();
    QVERIFY(!window.isEmpty());
    // The first start centres the 1440 x 860 window on the screen.
    QTRY_COMPARE_WITH_TIMEOUT(geometryOf(window).size(), QSize(1440, 860), 10000);

    // The user makes it smaller and moves it aside.
    QCOMPARE(m_desktop.x(QStringLiteral("xdotool"), {QStringLiteral("windowsize"), window, QStringLiteral("1000"),
                                                     QStringLiteral("800")}),
             0);
    QCOMPARE(m_desktop.x(QStringLiteral("xdotool"), {QStringLiteral("windowmove"), window, QStringLiteral("150"),
                                                     QStringLiteral("120")}),
             0);
    QTRY_COMPARE_WITH_TIMEOUT(geometryOf(window).size(), QSize(1000, 800), 10000);
    // The move may land after the resize on a loaded desktop.
    const auto movedAside = [&] {
        // Loose bounds allow for the window manager's frame: a window at (151, 143) is off by 1
        // and 23 and passes.
        const QRect g = geometryOf(window);
        return qAbs(g.x() - 150) < 40 && qAbs(g.y() - 120) < 60;
    };
    QTRY_VERIFY_WITH_TIMEOUT(movedAside(), 30000);
    QTest::qWait(500); // the program hears of it too before it saves it
    // Read after the pause and checked again, since this rectangle is what the second start must
    // match exactly.
    const QRect chosen = geometryOf(window);
    QVERIFY2(qAbs(chosen.x() - 150) < 40 && qAbs(chosen.y() - 120) < 60,
             qPrintable(QStringLiteral("%1,%2").arg(chosen.x()).arg(chosen.y())));

    // Ctrl+Q: the program ends by itself, with success.
    QCOMPARE(m_desktop.x(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window}), 0);
    // The key goes to the focused window, which is why the window was activated with --sync first.
    QCOMPARE(m_desktop.x(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+q")}), 0);
    QVERIFY2(m_program.waitForFinished(30000), "Ctrl+Q did not end the program");
    // waitForFinished also succeeds after a crash, so the status is checked apart from the code.
    QCOMPARE(m_program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_program.exitCode(), 0);
    // The log is still the first run's: it is deleted at the next start.
    QVERIFY(log().contains("VelmarinthApp stopped."));

    // The next start: the same place and size.
    QVERIFY(startProgram());
    window = windowId();
    QVERIFY(!window.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(geometryOf(window), chosen, 10000);

    m_program.terminate();
    QVERIFY(m_program.waitForFinished(30000));
}

VELMARINTH_NETNS_TEST_MAIN(ProgramWindowTest)
#include "tst_program_window.moc"
