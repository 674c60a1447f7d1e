#include "app/shell/UrlScheme.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace velmarinth;

class TestUrlScheme : public QObject {
    Q_OBJECT
private slots:
    void findUrlArgument_data();
    void findUrlArgument();
    void dispatch();
    void execQuoting_data();
    void execQuoting();
    void registrationIsValidAndDefault();
    void registrationKeepsOtherHandlers();
    void redaction_data();
    void redaction();
};

void TestUrlScheme::findUrlArgument_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("expected");
    QTest::newRow("none") << QStringList {"prog", "--verbose"} << "";
    QTest::newRow("first only") << QStringList {"prog", "velmarinth://a", "velmarinth://b"} << "velmarinth://a";
    QTest::newRow("mixed case") << QStringList {"prog", "VelMarinth://oauth?code=1"} << "VelMarinth://oauth?code=1";
    QTest::newRow("program name ignored") << QStringList {"velmarinth://self", "x"} << "";
    QTest::newRow("other scheme skipped") << QStringList {"prog", "https://x", "velmarinth://c"} << "velmarinth://c";
}

void TestUrlScheme::findUrlArgument()
{
    QFETCH(QStringList, args);
    QFETCH(QString, expected);
    QCOMPARE(urlscheme::findUrlArgument(args), expected);
}

void TestUrlScheme::dispatch()
{
    urlscheme::HandlerStorage storage;
    urlscheme::dispatchUrl(storage, QUrl(QStringLiteral("velmarinth://x"))); // no handler: nothing happens
    QList<QUrl> seen;
    urlscheme::setHandler(storage, [&](const QUrl &u) { seen.append(u); });
    urlscheme::dispatchUrl(storage, QUrl(QStringLiteral("velmarinth://y")));
    urlscheme::setHandler(storage, [&](const QUrl &u) { seen.append(QUrl(u.toString() + QStringLiteral("#2"))); });
    urlscheme::dispatchUrl(storage, QUrl(QStringLiteral("velmarinth://z")));
    QCOMPARE(seen, (QList<QUrl> {QUrl(QStringLiteral("velmarinth://y")), QUrl(QStringLiteral("velmarinth://z#2"))}));
    QCOMPARE(&urlscheme::handlerStorage(), &urlscheme::handlerStorage());
}

void TestUrlScheme::execQuoting_data()
{
    QTest::addColumn<QString>("arg");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("plain") << "/opt/velmarinth/velmarinth" << "/opt/velmarinth/velmarinth";
    QTest::newRow("space") << "/home/a b/velmarinth" << "\"/home/a b/velmarinth\"";
    QTest::newRow("quote dollar backtick") << "/x/\"$`" << "\"/x/\\\"\\$\\`\"";
    QTest::newRow("backslash") << "/x\\y" << "\"/x\\\\y\"";
    QTest::newRow("percent") << "/x%u" << "/x%%u";
}

void TestUrlScheme::execQuoting()
{
    QFETCH(QString, arg);
    QFETCH(QString, quoted);
    QCOMPARE(urlscheme::quoteExecArgument(arg), quoted);
}

void TestUrlScheme::registrationIsValidAndDefault()
{
    QVERIFY(urlscheme::registerScheme());
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/applications/velmarinth.desktop");
    QVERIFY(QFile::exists(desktop));

    QByteArray out;
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validator.isEmpty())
        QFAIL("desktop-file-validate is missing (desktop-file-utils)");
    QCOMPARE(test::runProcess(validator, {desktop}, &out), 0);
    QVERIFY2(out.trimmed().isEmpty(), out);

    QFile f(desktop);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    QVERIFY(text.contains("MimeType=x-scheme-handler/velmarinth;\n"));
    QVERIFY(text.contains("Exec=" + QCoreApplication::applicationFilePath().toUtf8() + " %u\n"));

    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (xdgMime.isEmpty())
        QFAIL("xdg-mime is missing (xdg-utils)");
    QCOMPARE(test::runProcess(xdgMime, {QStringLiteral("query"), QStringLiteral("default"),
                                        QStringLiteral("x-scheme-handler/velmarinth")}, &out), 0);
    QCOMPARE(out.trimmed(), QByteArray("velmarinth.desktop"));

    // Registering again changes nothing and stays valid.
    QVERIFY(urlscheme::registerScheme());
}

void TestUrlScheme::registrationKeepsOtherHandlers()
{
    const QString mimeapps = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/mimeapps.list");
    {
        QFile f(mimeapps);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
                "x-scheme-handler/velmarinth=old.desktop\ntext/html=firefox.desktop\n");
    }
    QVERIFY(urlscheme::registerScheme());
    QFile f(mimeapps);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    QCOMPARE(text, QByteArray("[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
                              "x-scheme-handler/velmarinth=velmarinth.desktop\ntext/html=firefox.desktop\n"));
}

void TestUrlScheme::redaction_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("logged");
    QTest::newRow("oauth code") << "velmarinth://oauth/callback?code=SECRET&state=S" << "velmarinth://oauth/callback";
    QTest::newRow("fragment") << "velmarinth://oauth#access_token=T" << "velmarinth://oauth";
    QTest::newRow("user info") << "velmarinth://user:pw@host/p" << "velmarinth://host/p";
}

void TestUrlScheme::redaction()
{
    QFETCH(QString, url);
    QFETCH(QString, logged);
    QCOMPARE(urlscheme::redactedForLog(QUrl(url)), logged);
}

VELMARINTH_TEST_MAIN_CORE(TestUrlScheme)
#include "tst_urlscheme.moc"
