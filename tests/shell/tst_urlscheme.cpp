/*
 * Checks how the program becomes the handler of its URL scheme on a Linux desktop, and how such a
 * URL is found in the arguments, dispatched and shortened for the log. The registration cases work
 * on data folders, a PATH folder and a mimeapps.list that init() clears before each case. They
 * call registerScheme and compare the entry files, the recorded default and the answer of the real
 * xdg-mime. The rule behind them: an installed entry that starts this very program becomes the
 * default; otherwise a hidden velmarinth.desktop is written and takes that place.
 */
#include "app/shell/UrlScheme.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace velmarinth;

namespace {

QString root() { return test::TestEnv::root(); }
// The system's data folders ($XDG_DATA_DIRS) of this test and a folder on
// PATH, both private.
QString systemData() { return root() + QStringLiteral("/sysdata"); }
QString binDir() { return root() + QStringLiteral("/bin"); }
QString dataHome() { return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation); }
QString hiddenEntry() { return dataHome() + QStringLiteral("/applications/velmarinth.desktop"); }
QString mimeappsList()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/mimeapps.list");
}
const QString kInstalledName = QStringLiteral("app.velmarinth.Velmarinth.desktop");

QByteArray shippedEntry()
{
    QFile f(test::TestEnv::sourceDir() + QStringLiteral("/data/app.velmarinth.Velmarinth.desktop"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes missing parent folders first, since opening a file for writing does not; a short write
// counts as failure.
bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// What the real xdg-mime answers in this test's XDG tree.
QByteArray xdgMimeDefault()
{
    // Problems come back as text instead of a handler name, so the caller's QCOMPARE fails and
    // prints the reason.
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (xdgMime.isEmpty())
        return "xdg-mime is missing (xdg-utils)";
    QByteArray out;
    if (test::runProcess(xdgMime, {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/velmarinth")}, &out) != 0)
        return "xdg-mime failed: " + out;
    return out.trimmed();
}

QByteArray defaultInMimeapps()
{
    QFile f(mimeappsList());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // Takes the first line with this key, whatever group it stands in, and returns the rest
    // unparsed: x-scheme-handler/velmarinth=old.desktop gives old.desktop.
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("x-scheme-handler/velmarinth="))
            return line.mid(int(qstrlen("x-scheme-handler/velmarinth=")));
    }
    return {};
}

} // namespace

class TestUrlScheme : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void findUrlArgument_data();
    void findUrlArgument();
    void dispatch();
    void execQuoting_data();
    void execQuoting();
    void registrationIsValidAndDefault();
    void registrationKeepsOtherHandlers();
    void desktopEntryReading();
    void execProgram_data();
    void execProgram();
    void installedEntry_data();
    void installedEntry();
    void installingAndRemovingTheEntry();
    void foreignHiddenEntryIsKept();
    void redaction_data();
    void redaction();
};

void TestUrlScheme::initTestCase()
{
    QVERIFY(!shippedEntry().isEmpty());
    // Replaces the system folders altogether, so entries installed on the machine cannot decide a
    // case; child processes such as xdg-mime inherit the setting.
    qputenv("XDG_DATA_DIRS", systemData().toUtf8());
    // Put in front of PATH rather than replacing it: a velmarinth in binDir wins, while xdg-mime
    // and the validator can still be found.
    qputenv("PATH", (binDir() + QLatin1Char(':') + qEnvironmentVariable("PATH")).toUtf8());
}

// Every case starts without entries, links or a mimeapps.list.
void TestUrlScheme::init()
{
    for (const QString &dir : {systemData(), binDir(), dataHome() + QStringLiteral("/applications")})
        QVERIFY(QDir(dir).removeRecursively());
    // Made again because the cases place links straight into it, and QFile::link makes no folders.
    QVERIFY(QDir().mkpath(binDir()));
    QFile::remove(mimeappsList());
}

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
    // Replaces the first handler instead of joining it: z arrives once, with the #2 mark. x is
    // absent from the list as well, so a URL that meets no handler is dropped and not kept for
    // later.
    urlscheme::setHandler(storage, [&](const QUrl &u) { seen.append(QUrl(u.toString() + QStringLiteral("#2"))); });
    urlscheme::dispatchUrl(storage, QUrl(QStringLiteral("velmarinth://z")));
    QCOMPARE(seen, (QList<QUrl> {QUrl(QStringLiteral("velmarinth://y")), QUrl(QStringLiteral("velmarinth://z#2"))}));
    // The shared storage must be one object, or a handler set through one call would not be seen
    // through another.
    QCOMPARE(&urlscheme::handlerStorage(), &urlscheme::handlerStorage());
}

void TestUrlScheme::execQuoting_data()
{
    QTest::addColumn<QString>("arg");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("plain") << "/opt/velmarinth/velmarinth" << "/opt/velmarinth/velmarinth";
    QTest::newRow("space") << "/home/a b/velmarinth" << "\"/home/a b/velmarinth\"";
    // Each of the three characters gets a backslash and the whole goes into double quotes. The
    // next row does the same with a backslash: /x\y becomes "/x\\y".
    QTest::newRow("quote dollar backtick") << "/x/\"$`" << "\"/x/\\\"\\$\\`\"";
    QTest::newRow("backslash") << "/x\\y" << "\"/x\\\\y\"";
    // A percent sign starts a field code in Exec, so it is doubled; it needs no quotes.
    QTest::newRow("percent") << "/x%u" << "/x%%u";
}

void TestUrlScheme::execQuoting()
{
    QFETCH(QString, arg);
    QFETCH(QString, quoted);
    QCOMPARE(urlscheme::quoteExecArgument(arg), quoted);
    // What the hidden entry says is read back as the same program.
    const auto keys = urlscheme::desktopEntryKeys(urlscheme::desktopEntryContents(arg).toUtf8());
    // Reading undoes two layers in turn: desktopEntryKeys resolves the escapes of the file's
    // values, then execProgram removes the Exec quoting and drops the arguments after the program.
    QCOMPARE(urlscheme::execProgram(keys.value(QStringLiteral("Exec"))), arg);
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
    // The validator can print warnings or hints and still exit with 0, so silence is asked for as
    // well.
    QVERIFY2(out.trimmed().isEmpty(), out);

    QFile f(desktop);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    QVERIFY(text.contains("MimeType=x-scheme-handler/velmarinth;\n"));
    // Compared without quoting, so the path of the test program must hold nothing that
    // quoteExecArgument would change.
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
        // The braces close this file, which flushes it before registerScheme opens it.
        QFile f(mimeapps);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
                "x-scheme-handler/velmarinth=old.desktop\ntext/html=firefox.desktop\n");
    }
    QVERIFY(urlscheme::registerScheme());
    QFile f(mimeapps);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    // The whole file is compared: the old default is replaced where it stands, and the other
    // group, the blank line, the order and the text/html line stay byte for byte.
    QCOMPARE(text, QByteArray("[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
                              "x-scheme-handler/velmarinth=velmarinth.desktop\ntext/html=firefox.desktop\n"));
}

void TestUrlScheme::desktopEntryReading()
{
    const auto keys = urlscheme::desktopEntryKeys("# comment\n[Other]\nName=Wrong\n[Desktop Entry]\n"
                                                  "Name=First\nName=Second\nName[de]=Erste\n"
                                                  "Comment=a\\sb\\tc\\\\d\\ne\n  Type = Application  \n"
                                                  "broken line\n[Desktop Action x]\nExec=other\n");
    QCOMPARE(keys.value(QStringLiteral("Name")), QStringLiteral("Second"));
    QCOMPARE(keys.value(QStringLiteral("Comment")), QStringLiteral("a b\tc\\d\ne"));
    QCOMPARE(keys.value(QStringLiteral("Type")), QStringLiteral("Application"));
    QVERIFY(!keys.contains(QStringLiteral("Exec")));
    QCOMPARE(keys.size(), 3);
}

void TestUrlScheme::execProgram_data()
{
    QTest::addColumn<QString>("exec");
    QTest::addColumn<QString>("program");
    QTest::newRow("bare name") << "velmarinth %u" << "velmarinth";
    QTest::newRow("no arguments") << "velmarinth" << "velmarinth";
    QTest::newRow("tab and blanks") << "  /usr/bin/velmarinth\t%u" << "/usr/bin/velmarinth";
    QTest::newRow("quoted with blank") << "\"/opt/my apps/velmarinth\" %u" << "/opt/my apps/velmarinth";
    QTest::newRow("escapes inside quotes") << "\"/x/\\\"\\$\\`\\\\\" %u" << "/x/\"$`\\";
    QTest::newRow("percent") << "/x%%y %u" << "/x%y";
    // An empty result means the line is refused. In the next row, cutting at the semicolon instead
    // would give /bin/sh as the program.
    QTest::newRow("unterminated quote") << "\"/opt/velmarinth %u" << "";
    QTest::newRow("reserved unquoted") << "/bin/sh;velmarinth %u" << "";
    QTest::newRow("empty") << "" << "";
}

void TestUrlScheme::execProgram()
{
    QFETCH(QString, exec);
    QFETCH(QString, program);
    QCOMPARE(urlscheme::execProgram(exec), program);
}

void TestUrlScheme::installedEntry_data()
{
    // Where the entry lies, what its Exec is, the edits made to the shipped
    // entry, whether this program is linked on PATH as "velmarinth", and
    // whether the entry is taken.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("exec");
    QTest::addColumn<QByteArray>("extraLines");
    QTest::addColumn<QString>("onPath");
    QTest::addColumn<bool>("taken");
    const QString self = QCoreApplication::applicationFilePath();
    QTest::newRow("system, found on PATH") << "system" << "" << QByteArray() << "self" << true;
    QTest::newRow("data home, found on PATH") << "home" << "" << QByteArray() << "self" << true;
    // The blank forces quotes, and the path is a link to this program, so the comparison has to
    // follow links and not just compare paths as text.
    QTest::newRow("absolute path with a blank")
        << "system" << urlscheme::quoteExecArgument(root() + "/my apps/velmarinth") + " %u" << QByteArray() << "" << true;
    QTest::newRow("absolute path of this program") << "system" << self + " %u" << QByteArray() << "" << true;
    QTest::newRow("another copy on PATH") << "system" << "" << QByteArray() << "other" << false;
    QTest::newRow("not on PATH") << "system" << "" << QByteArray() << "" << false;
    // An absolute Exec is judged by itself; the good link on PATH does not help it.
    QTest::newRow("absolute path of another program") << "system" << "/bin/true %u" << QByteArray() << "self" << false;
    QTest::newRow("relative path") << "system" << "bin/velmarinth %u" << QByteArray() << "self" << false;
    QTest::newRow("scheme not listed") << "system" << "" << QByteArray("MimeType=text/plain;\n") << "self" << false;
    QTest::newRow("hidden by the user") << "system" << "" << QByteArray("Hidden=true\n") << "self" << false;
    QTest::newRow("not an application") << "system" << "" << QByteArray("Type=Link\n") << "self" << false;
    // The system entry alone would be taken, but the copy in the data home has the same file name
    // and comes first; once that copy is found unfit, the search must not fall back to the system
    // one.
    QTest::newRow("shadowed by the user's copy")
        << "both" << "" << QByteArray() << "self" << false;
}

void TestUrlScheme::installedEntry()
{
    QFETCH(QString, folder);
    QFETCH(QString, exec);
    QFETCH(QByteArray, extraLines);
    QFETCH(QString, onPath);
    QFETCH(bool, taken);

    const QString self = QCoreApplication::applicationFilePath();
    if (onPath == QLatin1String("self"))
        QVERIFY(QFile::link(self, binDir() + "/velmarinth"));
    if (onPath == QLatin1String("other"))
        QVERIFY(QFile::copy(QStringLiteral("/bin/true"), binDir() + "/velmarinth"));
    QVERIFY(QDir().mkpath(root() + "/my apps"));
    // init() leaves this folder alone, and QFile::link does not overwrite, so the link of the
    // previous row has to go first.
    QFile::remove(root() + "/my apps/velmarinth");
    QVERIFY(QFile::link(self, root() + "/my apps/velmarinth"));

    // The shipped entry, with keys added at its end (of a repeated key the
    // last counts).
    QByteArray entry = shippedEntry() + extraLines;
    // Without an exec the shipped Exec line stays in force. Backslashes are doubled because
    // reading the file resolves one level of escapes, which gives back exec as the row states it.
    if (!exec.isEmpty())
        entry += "Exec=" + exec.toUtf8().replace("\\", "\\\\") + '\n';
    const QString systemEntry = systemData() + "/applications/" + kInstalledName;
    const QString homeEntry = dataHome() + "/applications/" + kInstalledName;
    if (folder == QLatin1String("system") || folder == QLatin1String("both"))
        QVERIFY(writeFile(systemEntry, entry));
    if (folder == QLatin1String("home"))
        QVERIFY(writeFile(homeEntry, entry));
    // The copy turns unfit only if the shipped Exec line begins with velmarinth, because replace()
    // changes nothing when the text is absent.
    if (folder == QLatin1String("both"))
        QVERIFY(writeFile(homeEntry, shippedEntry().replace("Exec=velmarinth", "Exec=/bin/true")));

    const QString expectedEntry = folder == QLatin1String("home") ? homeEntry : systemEntry;
    QCOMPARE(urlscheme::installedDesktopEntry(self), taken ? expectedEntry : QString());

    // Two views of the default must agree: mimeapps.list holds what registerScheme wrote, and
    // xdg-mime tells what the desktop makes of it. The hidden entry exists exactly when no
    // installed one is taken.
    QVERIFY(urlscheme::registerScheme());
    const QByteArray handler = taken ? kInstalledName.toUtf8() : QByteArray("velmarinth.desktop");
    QCOMPARE(defaultInMimeapps(), handler);
    QCOMPARE(QFile::exists(hiddenEntry()), !taken);
    QCOMPARE(xdgMimeDefault(), handler);
}

// A start from a build tree, then the same program installed, then removed
// again: the default follows, and the hidden entry goes and comes back.
void TestUrlScheme::installingAndRemovingTheEntry()
{
    // The link stays for the whole case, so from here on only the presence of the installed entry
    // decides.
    QVERIFY(QFile::link(QCoreApplication::applicationFilePath(), binDir() + "/velmarinth"));
    const QByteArray keep = "[Default Applications]\ntext/html=firefox.desktop\n";
    QVERIFY(writeFile(mimeappsList(), keep));

    QVERIFY(urlscheme::registerScheme());
    QVERIFY(QFile::exists(hiddenEntry()));
    QCOMPARE(xdgMimeDefault(), QByteArray("velmarinth.desktop"));

    const QString installed = systemData() + "/applications/" + kInstalledName;
    QVERIFY(writeFile(installed, shippedEntry()));
    QVERIFY(urlscheme::registerScheme());
    QVERIFY(!QFile::exists(hiddenEntry()));
    QCOMPARE(xdgMimeDefault(), kInstalledName.toUtf8());
    QVERIFY(urlscheme::registerScheme()); // nothing left to remove: still fine
    QCOMPARE(xdgMimeDefault(), kInstalledName.toUtf8());

    QVERIFY(QFile::remove(installed));
    QVERIFY(urlscheme::registerScheme());
    QVERIFY(QFile::exists(hiddenEntry()));
    QCOMPARE(xdgMimeDefault(), QByteArray("velmarinth.desktop"));

    QFile f(mimeappsList());
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The unrelated line has to outlive all four registrations, in which the default changed three
    // times.
    QVERIFY(f.readAll().contains("text/html=firefox.desktop\n"));
}

// A velmarinth.desktop the user made (shown in the menu, another name) is
// not ours to remove.
void TestUrlScheme::foreignHiddenEntryIsKept()
{
    QVERIFY(QFile::link(QCoreApplication::applicationFilePath(), binDir() + "/velmarinth"));
    QVERIFY(writeFile(systemData() + "/applications/" + kInstalledName, shippedEntry()));
    // Lies exactly where registerScheme would put its own hidden entry and names the same scheme,
    // so neither the path nor the MimeType may be reason enough to delete it.
    const QByteArray own = "[Desktop Entry]\nType=Application\nName=My receiver\nExec=velmarinth --verbose %u\n"
                           "MimeType=x-scheme-handler/velmarinth;\n";
    QVERIFY(writeFile(hiddenEntry(), own));
    QVERIFY(urlscheme::registerScheme());
    QFile f(hiddenEntry());
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Compared byte for byte, so rewriting the file would fail the case just as removing it would.
    // The default still goes to the installed entry.
    QCOMPARE(f.readAll(), own);
    QCOMPARE(defaultInMimeapps(), kInstalledName.toUtf8());
}

void TestUrlScheme::redaction_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("logged");
    // Scheme, host and path stay, while query, fragment and user info go as a whole: here code and
    // state both vanish, and in the last row user:pw@host/p leaves host/p.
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
