// The Director drawer and the export sheet on a private desktop (Xvfb,
// openbox): real clicks and keys through xdotool, judged by the signal lines
// the gallery prints (editor_panels_gallery).

#include "tests/gui/DesktopSession.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>

using namespace velmarinth::test;

namespace {

class Gallery {
public:
    ~Gallery() { stop(); }
    bool start(const QString &display, const QString &mode)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_process.setProcessEnvironment(env);
        m_process.start(TestEnv::binaryDir() + QStringLiteral("/tests/gui/editor_panels_gallery"), {mode});
        if (!m_process.waitForStarted(10000))
            return false;
        QString line;
        QDeadlineTimer by(90000);
        while (readLine(&line, int(by.remainingTime())))
            if (line == QLatin1String("ready"))
                return true;
        return false;
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // A command's reply; signal lines printed before it are kept.
    QString command(const QString &line)
    {
        m_process.write((line + QLatin1Char('\n')).toUtf8());
        QString got;
        QDeadlineTimer by(30000);
        while (readLine(&got, int(by.remainingTime()))) {
            if (!got.contains(QLatin1Char('(')))
                return got;
            m_signals.append(got);
        }
        return QString();
    }
    QPoint where(const QString &name)
    {
        const QStringList w = command(QStringLiteral("where ") + name).split(QLatin1Char(' '));
        return QPoint(w.value(1).toInt(), w.value(2).toInt());
    }
    // The signal lines until `count` arrived (or 20 s passed), then any
    // further ones printed before the gallery answers a command.
    QStringList signalLines(int count)
    {
        QString got;
        QDeadlineTimer by(20000);
        while (m_signals.size() < count && readLine(&got, int(by.remainingTime())))
            if (got.contains(QLatin1Char('(')))
                m_signals.append(got);
        command(QStringLiteral("origin"));
        const QStringList out = m_signals;
        m_signals.clear();
        return out;
    }
    QByteArray errors() { return m_process.readAllStandardError().right(3000); }

private:
    bool readLine(QString *line, int timeoutMs)
    {
        QDeadlineTimer by(std::max(timeoutMs, 0));
        while (!m_process.canReadLine()) {
            if (m_process.state() == QProcess::NotRunning || by.hasExpired())
                return false;
            m_process.waitForReadyRead(int(std::min<qint64>(by.remainingTime(), 200)));
        }
        *line = QString::fromUtf8(m_process.readLine()).trimmed();
        return true;
    }
    QProcess m_process;
    QStringList m_signals;
};

} // namespace

class EditorPanelsX11Test : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        for (const char *tool : {"Xvfb", "openbox", "xdotool"})
            QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
        QVERIFY2(m_desktop.start(QSize(1400, 900)), qPrintable(m_desktop.error()));
    }
    void cleanupTestCase() { m_desktop.stop(); }

    void drawer()
    {
        Gallery g;
        QVERIFY2(g.start(m_desktop.display(), QStringLiteral("drawer")), g.errors().constData());
        // Applied, "Nothing changed", "Undone": the failure bubble, no outcome row.
        QCOMPARE(g.command(QStringLiteral("state")), QStringLiteral("state failure=1 outcome=0"));
        QCOMPARE(g.command(QStringLiteral("applied")), QStringLiteral("ok"));
        QCOMPARE(g.command(QStringLiteral("state")), QStringLiteral("state failure=0 outcome=1"));
        for (const char *name : {"Keep the last AI edit", "Undo the last AI edit", "Adjust the last AI edit in the inspector"})
            click(g.where(QLatin1String(name)));
        QCOMPARE(g.signalLines(3),
                 (QStringList{"keepRequested()", "undoRequested()", "adjustRequested()"}));
        // "/" opens the verb menu; the first entry fills the box.
        click(g.where(QStringLiteral("Director command — describe the change you want")));
        QVERIFY(xdotool({"type", "--delay", "50", "/"}));
        QTest::qWait(800);
        key(QStringLiteral("Down"));
        key(QStringLiteral("Return"));
        QTRY_COMPARE_WITH_TIMEOUT(g.command(QStringLiteral("input")), QStringLiteral("input zoom in on"), 10000);
        QVERIFY(xdotool({"type", "--delay", "30", "the toolbar  "}));
        key(QStringLiteral("Return"));
        QCOMPARE(g.signalLines(1), QStringList{"commandSubmitted(zoom in on the toolbar)"});
    }

    void exportSheet()
    {
        Gallery g;
        QVERIFY2(g.start(m_desktop.display(), QStringLiteral("sheet")), g.errors().constData());
        QCOMPARE(g.command(QStringLiteral("open")), QStringLiteral("ok"));
        QVERIFY(g.command(QStringLiteral("estimate")).endsWith(QStringLiteral("~1:00 · 50.0 MB")));
        click(g.where(QStringLiteral("Vertical")));
        click(g.where(QStringLiteral("4K")));
        click(g.where(QStringLiteral("Export video")));
        QCOMPARE(g.signalLines(1), QStringList{"exportVideoRequested(2160x3840)"});
        // Esc, then a click on where the scrim was: one closed.
        key(QStringLiteral("Escape"));
        const QStringList o = g.command(QStringLiteral("origin")).split(QLatin1Char(' '));
        click(QPoint(o.value(1).toInt() + 10, o.value(2).toInt() + 10));
        QTest::qWait(500);
        QCOMPARE(g.signalLines(1), QStringList{"closed()"});
    }

private:
    bool xdotool(const QStringList &args) { return m_desktop.x(QStringLiteral("xdotool"), args) == 0; }
    void key(const QString &k) { QVERIFY(xdotool({QStringLiteral("key"), k})); }
    void click(QPoint p)
    {
        QVERIFY(p.x() >= 0);
        QVERIFY(xdotool({"mousemove", QString::number(p.x()), QString::number(p.y())}));
        QVERIFY(xdotool({"click", "1"}));
        QTest::qWait(150);
    }
    DesktopSession m_desktop;
};

VELMARINTH_TEST_MAIN(EditorPanelsX11Test)
#include "tst_editor_panels_x11.moc"
