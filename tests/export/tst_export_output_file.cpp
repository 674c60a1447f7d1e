// The start-up sweep of partial export files that a killed program left:
// it removes exactly the files an export names for itself, in the sessions
// folder and the folders directly in it, and leaves everything else alone -
// a user's files that merely look alike, links, deeper folders and the
// partial file of an export that is running now. The record of partial
// files in progress takes the sweep to any folder the user exported to,
// with the same care.

#include "recording/export/ExportOutputFile.h"
#include "tests/support/TestMain.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <utime.h>

using namespace velmarinth::recording;

namespace {

bool putFile(const QString &path, qint64 ageSeconds)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write("partial") != 7)
        return false;
    f.close();
    const time_t when = QDateTime::currentSecsSinceEpoch() - ageSeconds;
    const utimbuf times {when, when};
    return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

QStringList recorded()
{
    QFile f(partialFileRecordPath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList paths;
    for (const QJsonValue &v : QJsonDocument::fromJson(f.readAll()).object().value("partials").toArray())
        paths << v.toString();
    return paths;
}

bool writeRecord(const QByteArray &text)
{
    QFile f(partialFileRecordPath());
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

bool recordOnly(const QString &path)
{
    return writeRecord(QJsonDocument(QJsonObject {{"partials", QJsonArray {path}}}).toJson());
}

} // namespace

class TstExportOutputFile : public QObject {
    Q_OBJECT

private slots:
    void init() { QFile::remove(partialFileRecordPath()); }

    void leftoverSweep_data()
    {
        QTest::addColumn<QString>("path"); // relative to the sessions folder
        QTest::addColumn<bool>("removed");

        QTest::newRow("mp4 export in a session") << "20250101_120000/.recording_edited.aB3xZ9.part.mp4" << true;
        QTest::newRow("deck in a session") << "20250101_120000/.Velmarinth_recap_1.Qw12er.part.pptx" << true;
        QTest::newRow("without suffix") << "20250101_120000/.recording.Zz00aa.part" << true;
        QTest::newRow("in the sessions folder") << ".clip.abcdef.part.mp4" << true;
        QTest::newRow("two folders down") << "20250101_120000/screenshots/.x.abcdef.part.png" << false;
        QTest::newRow("not hidden") << "20250101_120000/recording.abcdef.part.mp4" << false;
        QTest::newRow("five random letters") << "20250101_120000/.recording.abcde.part.mp4" << false;
        QTest::newRow("no random letters") << "20250101_120000/.recording.part.mp4" << false;
        QTest::newRow("a user's part file") << "20250101_120000/notes.part" << false;
        QTest::newRow("another word") << "20250101_120000/.recording.abcdef.partial.mp4" << false;
    }

    void leftoverSweep()
    {
        QFETCH(QString, path);
        QFETCH(bool, removed);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString file = root.filePath(path);
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        QVERIFY(putFile(file, 600));
        const QStringList gone = removeLeftoverPartialFiles(root.path(), QDateTime::currentDateTimeUtc());
        QCOMPARE(QFileInfo::exists(file), !removed);
        QCOMPARE(gone, removed ? QStringList {file} : QStringList());
    }

    // An export of this run writes its partial file after the program
    // started: the sweep keeps it, and a link never leads it elsewhere.
    void sweepKeepsRunningExportsAndLinks()
    {
        QTemporaryDir root;
        QTemporaryDir outside;
        QVERIFY(root.isValid() && outside.isValid());
        const QString session = root.filePath("20250101_120000");
        QVERIFY(QDir().mkpath(session));
        const QDateTime started = QDateTime::currentDateTimeUtc().addSecs(-60);
        const QString running = session + "/.recording_edited.run123.part.mp4";
        QVERIFY(putFile(running, 0));
        const QString old = session + "/.recording_edited.old123.part.mp4";
        QVERIFY(putFile(old, 600));
        // A partial-looking file outside, reached by a link named like one
        // and by a linked folder.
        const QString target = outside.filePath(".film.abcdef.part.mp4");
        QVERIFY(putFile(target, 600));
        QVERIFY(QFile::link(target, session + "/.film.abcdef.part.mp4"));
        QVERIFY(QFile::link(outside.path(), root.filePath("linked_session")));

        QCOMPARE(removeLeftoverPartialFiles(root.path(), started), QStringList {old});
        QVERIFY(QFileInfo::exists(running));
        QVERIFY(QFileInfo::exists(target));
        QVERIFY(QFileInfo(session + "/.film.abcdef.part.mp4").isSymLink());
    }

    // A name createPartialFile really gives is one the sweep takes.
    void sweepTakesWhatExportsCreate()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString session = root.filePath("20250101_120000");
        QVERIFY(QDir().mkpath(session));
        QString error;
        const QString a = createPartialFile(session + "/recording_edited.mp4", &error);
        const QString b = createPartialFileKeepingSuffix(session + "/recap.pptx", &error);
        QVERIFY2(!a.isEmpty() && !b.isEmpty(), qPrintable(error));
        const QStringList gone =
            removeLeftoverPartialFiles(root.path(), QDateTime::currentDateTimeUtc().addSecs(5));
        QCOMPARE(QSet<QString>(gone.cbegin(), gone.cend()), (QSet<QString> {a, b}));
    }

    // A partial file is listed from its creation until the export ends,
    // replacing its target or discarded.
    void recordFollowsTheExport()
    {
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        QString error;
        const QString saved = createPartialFile(elsewhere.filePath("film.mp4"), &error);
        const QString failed = createPartialFileKeepingSuffix(elsewhere.filePath("deck.pptx"), &error);
        QVERIFY2(!saved.isEmpty() && !failed.isEmpty(), qPrintable(error));
        const QStringList listed = recorded();
        QCOMPARE(QSet<QString>(listed.cbegin(), listed.cend()), (QSet<QString> {saved, failed}));

        QVERIFY(replaceWithPartial(saved, elsewhere.filePath("film.mp4"), &error));
        QCOMPARE(recorded(), QStringList {failed});
        discardPartialFile(failed);
        QVERIFY(!QFileInfo::exists(failed));
        QVERIFY(!QFileInfo::exists(partialFileRecordPath()));
        QVERIFY(QFileInfo::exists(elsewhere.filePath("film.mp4")));
    }

    // What the next start does with each kind of entry: only a listed file
    // that is still an older partial file of the program's goes.
    void recordedSweep_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind"); // file, new file, link, folder, gone
        QTest::addColumn<bool>("removed");
        QTest::addColumn<bool>("staysListed");

        QTest::newRow("a killed export's partial") << ".film.aB3xZ9.part.mp4" << "file" << true << false;
        QTest::newRow("this run's export") << ".film.aB3xZ9.part.mp4" << "new file" << false << true;
        QTest::newRow("a user's file at a listed path") << "notes.txt" << "file" << false << false;
        QTest::newRow("a link in its place") << ".film.aB3xZ9.part.mp4" << "link" << false << false;
        QTest::newRow("a folder in its place") << ".film.aB3xZ9.part.mp4" << "folder" << false << false;
        QTest::newRow("already gone") << ".film.aB3xZ9.part.mp4" << "gone" << false << false;
    }

    void recordedSweep()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(bool, removed);
        QFETCH(bool, staysListed);
        QTemporaryDir elsewhere;
        QTemporaryDir other;
        QVERIFY(elsewhere.isValid() && other.isValid());
        const QString path = elsewhere.filePath(name);
        const QString linkTarget = other.filePath(".film.aB3xZ9.part.mp4");
        if (kind == "file" || kind == "new file")
            QVERIFY(putFile(path, kind == "file" ? 600 : 0));
        else if (kind == "link")
            QVERIFY(putFile(linkTarget, 600) && QFile::link(linkTarget, path));
        else if (kind == "folder")
            QVERIFY(QDir().mkpath(path));
        // Never listed: stays whatever happens.
        const QString unlisted = elsewhere.filePath(".other.Qw12er.part.mp4");
        QVERIFY(putFile(unlisted, 600));
        QVERIFY(recordOnly(path));

        const QStringList gone = removeRecordedPartialFiles(QDateTime::currentDateTimeUtc().addSecs(-60));
        QCOMPARE(gone, removed ? QStringList {path} : QStringList());
        QCOMPARE(QFileInfo(path).exists() || QFileInfo(path).isSymLink(), kind != "gone" && !removed);
        QVERIFY(QFileInfo::exists(unlisted));
        if (kind == "link")
            QVERIFY(QFileInfo::exists(linkTarget));
        QCOMPARE(recorded(), staysListed ? QStringList {path} : QStringList());
    }

    // A damaged record removes nothing and stops nothing.
    void damagedRecord()
    {
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        const QString partial = elsewhere.filePath(".film.aB3xZ9.part.mp4");
        QVERIFY(putFile(partial, 600));
        // Cut short, not text at all, and entries of the wrong kind.
        const QByteArray texts[] = {QByteArray("{\"partials\": [\"") + QFile::encodeName(partial),
                                    QByteArray("\x00\xff{", 3),
                                    QByteArray("{\"partials\": [\"relative/.film.aB3xZ9.part.mp4\", 7, {}]}")};
        for (const QByteArray &text : texts) {
            QVERIFY(writeRecord(text));
            QCOMPARE(removeRecordedPartialFiles(QDateTime::currentDateTimeUtc()), QStringList());
            QVERIFY(QFileInfo::exists(partial));
        }
        QString error;
        const QString fresh = createPartialFile(elsewhere.filePath("clip.mp4"), &error);
        QVERIFY2(!fresh.isEmpty(), qPrintable(error));
        QCOMPARE(recorded(), QStringList {fresh});
    }
};

VELMARINTH_TEST_MAIN_CORE(TstExportOutputFile)
#include "tst_export_output_file.moc"
