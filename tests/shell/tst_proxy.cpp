/*
 * Checks how proxy settings are found in desktop configuration text, in environment variables and
 * in a kioslaverc file under the user's config folder. The data-driven cases look at the parser
 * and the detection result directly, while the last two run configureNetworkProxy() and judge it
 * by the message it logs. The environment and the config folder are shared by the whole process,
 * so a case that changes them puts them back for the ones that follow.
 */
#include "app/shell/ProxySetup.h"
#include "platform/proxy/DesktopProxySettings.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QStandardPaths>

using namespace velmarinth;

class TestProxy : public QObject {
    Q_OBJECT
private slots:
    void kioslaverc_data();
    void kioslaverc();
    void environmentVariables_data();
    void environmentVariables();
    void noProxyAnywhere();
    void desktopAutoConfigOnly();
};

void TestProxy::kioslaverc_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("manual");
    QTest::addColumn<QString>("pac");
    QTest::newRow("manual") << QByteArray("[Proxy Settings]\nProxyType=1\nhttpProxy=http://p:3128\n") << true << "";
    QTest::newRow("pac") << QByteArray("[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/x.pac\n") << false
                         << "http://wpad/x.pac";
    QTest::newRow("none") << QByteArray("[Proxy Settings]\nProxyType=0\n") << false << "";
    // The same ProxyType=1 as in the "manual" row, but outside [Proxy Settings], so it must not
    // count.
    QTest::newRow("other group") << QByteArray("[Other]\nProxyType=1\n") << false << "";
    // Control bytes for a key and a group header that never closes must give an empty result.
    QTest::newRow("garbage") << QByteArray("\x01\x02=\n[") << false << "";
}

void TestProxy::kioslaverc()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, manual);
    QFETCH(QString, pac);
    const auto s = platform::parseKioslaverc(text);
    QCOMPARE(s.manual, manual);
    QCOMPARE(s.autoConfigUrl, pac);
}

void TestProxy::environmentVariables_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("env");
    for (const char *n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        QTest::newRow(n) << QByteArray(n) << QByteArray("http://proxy:3128") << true;
    QTest::newRow("blank value") << QByteArray("http_proxy") << QByteArray("   ") << false;
}

void TestProxy::environmentVariables()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    QFETCH(bool, env);
    qputenv(name.constData(), value);
    const ProxySources s = detectProxySources();
    // Removed before the comparisons, because a failing QCOMPARE returns at once and would leave
    // the variable set for later rows and for noProxyAnywhere().
    qunsetenv(name.constData());
    QCOMPARE(s.env, env);
    QCOMPARE(s.any(), env);
}

void TestProxy::noProxyAnywhere()
{
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^Network: no proxy configured")));
    configureNetworkProxy();
    QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
}

void TestProxy::desktopAutoConfigOnly()
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/kioslaverc");
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/proxy.pac\n");
    f.close();
    // This plain string has to match the whole message, so it also pins the source flags: only
    // autoconfig is 1. The test fails if the message never comes.
    QTest::ignoreMessage(QtInfoMsg, "Network: proxy configured (manual=0 autoconfig=1 machine=0 env=0) — using system configuration.");
    configureNetworkProxy();
    QFile::remove(path);
}

VELMARINTH_TEST_MAIN_CORE(TestProxy)
#include "tst_proxy.moc"
