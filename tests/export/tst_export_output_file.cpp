// The start-up sweep of partial export files that a killed program left:
// it removes exactly the files an export names for itself, in the sessions
// folder and the folders directly in it, and leaves everything else alone -
// a user's files that merely look alike, links, deeper folders and the
// partial file of an export that is running now.

#include "recording/export/ExportOutputFile.h"
#include "tests/support/TestMain.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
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

} // namespace

class TstExportOutputFile : public QObject {
    Q_OBJECT

private slots:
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
};

VELMARINTH_TEST_MAIN_CORE(TstExportOutputFile)
#include "tst_export_output_file.moc"
