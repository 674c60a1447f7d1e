/*
 * Checks the settings store against JSON files and environment variables, and then the removal of
 * a leftover lock on the native settings file. The file cases write a settings.json in a temporary
 * folder, build a store on that path and compare its getters; the saving cases also read the file
 * back from disk. Environment variables belong to the whole process, so they are unset again after
 * use. One case goes through the process-wide store instead, which writes into the test's own data
 * folder.
 */
#include "app/shell/Application.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

using namespace velmarinth;

namespace {
// A failed open marks the running test as failed, but QVERIFY returns only from this helper, so
// the calling test normally carries on.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}
// A missing file and an empty one both read as an empty array.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void overrideOrder_data();
    void overrideOrder();
    void booleansAndStrings();
    void saveKeepsUnknownKeys();
    void unparsableFileIsNeverOverwritten();
    void saveIntoReadOnlyFolderFails();
    void defaultReceiverNameShape();
    void processWideStoreUsesDataDir();
    void staleSettingsLockAtStart_data();
    void staleSettingsLockAtStart();
};

void TestSettings::overrideOrder_data()
{
    QTest::addColumn<QByteArray>("env");      // empty: unset
    QTest::addColumn<QByteArray>("fileJson");  // value of "backend_url" in the file, or nothing
    QTest::addColumn<QString>("expected");
    const QString builtIn = QString::fromLatin1(SettingsStore::kDefaultBackendUrl);
    QTest::newRow("default") << QByteArray() << QByteArray() << builtIn;
    QTest::newRow("file") << QByteArray() << QByteArray("\"https://file.example\"") << "https://file.example";
    QTest::newRow("env wins over file") << QByteArray("https://env.example") << QByteArray("\"https://file.example\"")
                                        << "https://env.example";
    // The spaces around the address must come through unchanged.
    QTest::newRow("env not trimmed") << QByteArray(" https://env.example ") << QByteArray() << " https://env.example ";
    QTest::newRow("empty file value") << QByteArray() << QByteArray("\"\"") << builtIn;
    // An empty env column already means "unset", so the marker "<empty>" stands for a variable
    // that is set to an empty string. Such a variable must not hide the value in the file.
    QTest::newRow("empty env falls back to file") << QByteArray("<empty>") << QByteArray("\"https://file.example\"")
                                                  << "https://file.example";
    // A JSON number is accepted where a string is expected: 42 reads as "42".
    QTest::newRow("number in file") << QByteArray() << QByteArray("42") << "42";
}

void TestSettings::overrideOrder()
{
    QFETCH(QByteArray, env);
    QFETCH(QByteArray, fileJson);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    // The column is pasted in as raw JSON, which is why string rows carry their own quotes. With
    // an empty column no file is written, and the store starts on a path that does not exist.
    if (!fileJson.isEmpty())
        writeFile(path, "{\"backend_url\": " + fileJson + "}");
    if (env.isEmpty())
        qunsetenv("VELMARINTH_BACKEND_URL");
    else
        qputenv("VELMARINTH_BACKEND_URL", env == "<empty>" ? QByteArray("") : env);
    SettingsStore store(path);
    QCOMPARE(store.backendUrl(), expected);
    qunsetenv("VELMARINTH_BACKEND_URL");
}

void TestSettings::booleansAndStrings()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    {
        SettingsStore store(path); // no file at all
        QCOMPARE(store.requirePin(), false);
        QCOMPARE(store.analyticsEnabled(), true);
        QVERIFY(store.receiverName().startsWith(QLatin1String("Velmarinth-")));
        QCOMPARE(store.accountUrl(), QString::fromLatin1(SettingsStore::kDefaultAccountUrl));
        QCOMPARE(store.webSiteUrl(), QString::fromLatin1(SettingsStore::kDefaultWebSiteUrl));
    }
    writeFile(path, R"({"require_pin": 3, "analytics_enabled": false, "receiver_name": "", "sessions_folder": "/x/y",
                        "google_client_id": "g-id", "website_url": "http://127.0.0.1:8/site"})");
    SettingsStore store(path);
    QCOMPARE(store.requirePin(), true); // a number that is not 0
    QCOMPARE(store.analyticsEnabled(), false);
    // Comparing against a fresh call also requires the generated name to be the same from one call
    // to the next.
    QCOMPARE(store.receiverName(), SettingsStore::defaultReceiverName()); // empty -> generated
    QCOMPARE(store.sessionsFolder(), QStringLiteral("/x/y"));
    QCOMPARE(store.googleClientId(), QStringLiteral("g-id"));
    // The store was built before this variable was set, so the getter has to consult the
    // environment when it is called, not just at construction.
    qputenv("VELMARINTH_GOOGLE_CLIENT_ID", "from-env");
    QCOMPARE(store.googleClientId(), QStringLiteral("from-env"));
    qunsetenv("VELMARINTH_GOOGLE_CLIENT_ID");
    // The help pages' site: the file, then the environment over it.
    QCOMPARE(store.webSiteUrl(), QStringLiteral("http://127.0.0.1:8/site"));
    qputenv("VELMARINTH_WEBSITE_URL", "http://127.0.0.1:7");
    QCOMPARE(store.webSiteUrl(), QStringLiteral("http://127.0.0.1:7"));
    qunsetenv("VELMARINTH_WEBSITE_URL");
}

void TestSettings::saveKeepsUnknownKeys()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    // future_key mixes nesting, a fraction and a null, so a save that rebuilt the file from known
    // settings or flattened values would show up below.
    writeFile(path, R"({"receiver_name": "Desk", "require_pin": true, "future_key": {"nested": [1, 2.5, null]},
                        "analytics_enabled": false, "backend_url": "https://b.example"})");
    SettingsStore store(path);
    // Two saves through one store: the second must keep the sessions_folder added by the first as
    // well as the keys that were in the file from the start.
    QVERIFY(store.save({{QStringLiteral("sessions_folder"), QStringLiteral("/data/sessions")}}));
    QVERIFY(store.setAnalyticsEnabled(true));

    // An independent reader checks what was written.
    QByteArray out;
    // Five keys come from the starting file and sessions_folder is the sixth; the exact list also
    // catches a save that adds defaults of its own. "is True" refuses a 1, so booleans must stay
    // JSON booleans.
    const QString script = QStringLiteral(
        "import json,sys\n"
        "d=json.load(open(sys.argv[1]))\n"
        "assert sorted(d)==['analytics_enabled','backend_url','future_key','receiver_name','require_pin','sessions_folder'], sorted(d)\n"
        "assert d['future_key']=={'nested':[1,2.5,None]}, d['future_key']\n"
        "assert d['require_pin'] is True and d['analytics_enabled'] is True\n"
        "assert d['sessions_folder']=='/data/sessions'\n"
        "print('ok')\n");
    QCOMPARE(test::runPython({QStringLiteral("-c"), script, path}, &out), 0);
    QCOMPARE(out.trimmed(), QByteArray("ok"));
    QVERIFY(readAll(path).contains("\n    \"")); // indented
    QCOMPARE(SettingsStore(path).sessionsFolder(), QStringLiteral("/data/sessions"));
}

void TestSettings::unparsableFileIsNeverOverwritten()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    const QByteArray broken = "{\"receiver_name\": \"Desk\", oops";
    writeFile(path, broken);
    SettingsStore store(path);
    // "Desk" can still be made out in the broken text, but a file that does not parse supplies no
    // values at all.
    QCOMPARE(store.receiverName(), SettingsStore::defaultReceiverName());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("not overwriting")));
    QVERIFY(!store.save({{QStringLiteral("require_pin"), true}}));
    QCOMPARE(store.requirePin(), true); // in effect for this run
    // Compared byte for byte, so the user's damaged text is still there to be repaired by hand.
    QCOMPARE(readAll(path), broken);
}

void TestSettings::saveIntoReadOnlyFolderFails()
{
    if (::geteuid() == 0)
        QSKIP("root ignores folder permissions");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    writeFile(path, R"({"receiver_name": "Desk"})");
    // Only the folder loses its write permission and settings.json itself stays writable, so a
    // store that rewrote the file in place would succeed here and fail the test.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    SettingsStore store(path);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot write settings.json")));
    QVERIFY(!store.save({{QStringLiteral("require_pin"), true}}));
    // Write permission comes back so that QTemporaryDir can delete the folder's contents when it
    // goes out of scope.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCOMPARE(readAll(path), QByteArray(R"({"receiver_name": "Desk"})"));
}

void TestSettings::defaultReceiverNameShape()
{
    const QString name = SettingsStore::defaultReceiverName();
    QVERIFY2(QRegularExpression(QStringLiteral("^Velmarinth-[0-9A-Z]{4}$")).match(name).hasMatch(), qPrintable(name));
}

void TestSettings::processWideStoreUsesDataDir()
{
    QCOMPARE(AppPaths::settingsPath(), test::TestEnv::root() + QStringLiteral("/data/Velmarinth/Velmarinth/settings.json"));
    QVERIFY(SettingsStore::instance().save({{QStringLiteral("receiver_name"), QStringLiteral("Studio")}}));
    QCOMPARE(&SettingsStore::instance(), &SettingsStore::instance());
    // A second store reads the same path afresh, which shows that the name reached the disk and
    // not just the shared object's memory.
    QCOMPARE(SettingsStore(AppPaths::settingsPath()).receiverName(), QStringLiteral("Studio"));
}

// The native settings file's lock as a killed run leaves it: whole and
// naming a process that is gone, empty (killed between creating and filling
// it), or held by a live writer, which is never taken away.
void TestSettings::staleSettingsLockAtStart_data()
{
    QTest::addColumn<QString>("lock");
    QTest::addColumn<bool>("removed");
    QTest::newRow("none") << "none" << false;
    QTest::newRow("of a process that is gone") << "gone" << true;
    QTest::newRow("empty") << "empty" << true;
    QTest::newRow("held") << "held" << false;
}

void TestSettings::staleSettingsLockAtStart()
{
    QFETCH(QString, lock);
    QFETCH(bool, removed);
    // QSettings guards its file with a QLockFile of this name, so the test has to build the very
    // same path.
    const QString path = QSettings().fileName() + QStringLiteral(".lock");
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile::remove(path);
    // Constructing the object takes no lock; only the "held" row does. It is declared out here so
    // that the lock lasts through the checks at the end and is released by the destructor.
    QLockFile held(path);
    if (lock == QLatin1String("gone")) {
        // A real child that has run and been waited for yields a process id that was valid a
        // moment ago and now names nothing.
        QProcess finished;
        finished.start(QStringLiteral("sleep"), {QStringLiteral("0.2")});
        QVERIFY(finished.waitForStarted());
        // Read while the child still runs, because QProcess reports 0 once it has ended.
        const qint64 pid = finished.processId();
        QVERIFY(finished.waitForFinished());
        // Imitates what QLockFile writes: process id, application name and host name, one to a
        // line. The host has to be this machine, since a process id can only be checked where it
        // was issued.
        writeFile(path, QStringLiteral("%1\n%2\n%3\n")
                            .arg(pid)
                            .arg(QCoreApplication::applicationName(), QSysInfo::machineHostName())
                            .toUtf8());
    } else if (lock == QLatin1String("empty")) {
        writeFile(path, QByteArray());
    } else if (lock == QLatin1String("held")) {
        // A wait of 0 means one attempt; the path was cleared above, so it should succeed at once.
        QVERIFY(held.tryLock(0));
    }
    QCOMPARE(removeStaleSettingsLock(), removed);
    // In the "none" row there is no file before or after, so only "held" may leave one behind.
    QCOMPARE(QFileInfo::exists(path), lock == QLatin1String("held"));
}

VELMARINTH_TEST_MAIN_CORE(TestSettings)
#include "tst_settings.moc"
