// The local HTTP interface against a real browser: headless Chromium that
// resolves a foreign host name to 127.0.0.1 (a DNS rebinding) gets 403, and
// a page served from another loopback origin cannot read a reply with fetch.

#include "mcp/LocalApiServer.h"
#include "tests/mcp/LocalApiFixture.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/TestMain.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmarinth;

class TestLocalApiBrowser : public QObject {
    Q_OBJECT

private:
    test::LocalApiFixture m_fixture;
    mcp::LocalApiServer m_server;
    QString m_chromium;

    // The DOM Chromium ends with after loading `url`; the test keeps serving
    // while it runs.
    QString loadInChromium(const QString &url, const QStringList &extra = {})
    {
        QTemporaryDir profile;
        QProcess proc;
        QStringList args {QStringLiteral("--headless=new"), QStringLiteral("--no-sandbox"),
                          QStringLiteral("--disable-gpu"), QStringLiteral("--no-first-run"),
                          QStringLiteral("--disable-extensions"), QStringLiteral("--disable-background-networking"),
                          QStringLiteral("--user-data-dir=") + profile.path(),
                          QStringLiteral("--virtual-time-budget=5000"), QStringLiteral("--dump-dom")};
        args += extra;
        args << url;
        // Chromium forks helpers (zygote, renderers, crash handler): they
        // lead no life of their own past this call, however it ends.
        test::leadOwnProcessGroup(proc);
        proc.start(m_chromium, args);
        if (!proc.waitForStarted(20000))
            return {};
        test::ProcessGroupGuard group(proc.processId());
        if (!QTest::qWaitFor([&] { return proc.state() == QProcess::NotRunning; }, 90000)) {
            group.end();
            proc.kill();
            proc.waitForFinished(10000);
            return {};
        }
        return QString::fromUtf8(proc.readAllStandardOutput());
    }

private slots:
    void initTestCase()
    {
        m_chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (m_chromium.isEmpty())
            QSKIP("chromium is not installed (scripts/deps.sh installs it)");
        QVERIFY(m_fixture.build());
        m_server.setSessionsRoot(m_fixture.root());
        QVERIFY(m_server.start(0));
    }

    void rebindingHostIsRefused()
    {
        QSignalSpy served(&m_server, &mcp::LocalApiServer::requestServed);
        const QString dom = loadInChromium(
            QStringLiteral("http://rebind.example:%1/api/sessions").arg(m_server.port()),
            {QStringLiteral("--host-resolver-rules=MAP rebind.example 127.0.0.1")});
        QVERIFY2(dom.contains(QLatin1String("Forbidden")), qPrintable(dom.left(2000)));
        QVERIFY(!dom.contains(QLatin1String("20260101_100000")));
        QVERIFY(!served.isEmpty());
        for (const auto &call : served)
            QCOMPARE(call.at(2).toInt(), 403);

        // The same browser under our own name reads the list.
        const QString ours = loadInChromium(QStringLiteral("http://127.0.0.1:%1/api/sessions").arg(m_server.port()));
        QVERIFY2(ours.contains(QLatin1String("20260101_100000")), qPrintable(ours.left(2000)));
    }

    void otherOriginCannotRead()
    {
        test::HttpTestServer pages;
        const QByteArray html =
            "<!doctype html><html><head><title>waiting</title></head><body><script>"
            "fetch('http://127.0.0.1:" + QByteArray::number(m_server.port()) + "/api/status')"
            ".then(r => r.text()).then(t => { document.title = 'READ ' + t; })"
            ".catch(e => { document.title = 'BLOCKED'; });"
            "</script></body></html>";
        pages.addRoute(QStringLiteral("GET"), QStringLiteral("/page.html"), 200, html,
                       {{QStringLiteral("Content-Type"), QStringLiteral("text/html")}});
        QVERIFY(pages.start());
        QSignalSpy served(&m_server, &mcp::LocalApiServer::requestServed);
        const QString dom = loadInChromium(pages.baseUrl() + QStringLiteral("/page.html"));
        QVERIFY2(dom.contains(QLatin1String("<title>BLOCKED</title>")), qPrintable(dom.left(2000)));
        QVERIFY(!dom.contains(QLatin1String("Velmarinth MCP local API")));
        // Whatever reached the interface was refused.
        for (const auto &call : served)
            QCOMPARE(call.at(2).toInt(), 403);
    }
};

VELMARINTH_TEST_MAIN_CORE(TestLocalApiBrowser)
#include "tst_local_api_browser.moc"
