// Kill drills: each job of the capture-and-review side runs in a child
// process that is killed with SIGKILL while it writes. Every file that was
// there before survives byte for byte, nothing the job leaves half-done is
// still lying in the sessions folder after the next start, a killed take
// plays and the next start lists it in the library.

#include "recording/archive/SessionArchive.h"
#include "tests/capture/MirrorTakeTestSupport.h"
#include "tests/hardening/FaultDrillSupport.h"
#include "tests/support/TestMain.h"
#include "tests/support/XvfbServer.h"

#include <QTemporaryDir>

using namespace velmarinth;
using namespace velmarinth::test;
using namespace velmarinth::test::drills;

class TstFaultDrillsKill : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void killedMidJob_data();
    void killedMidJob();
    void exportToAnotherFolderKilled();
    void toolOfAKilledJobEnds_data();
    void toolOfAKilledJobEnds();

private:
    QTemporaryDir m_dir;
    QString m_clip;
    QString m_earlierExport;
    XvfbServer m_xvfb;
};

void TstFaultDrillsKill::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(QFileInfo(runnerPath()).isExecutable(), qPrintable(runnerPath()));
    m_clip = m_dir.filePath("clip.mp4");
    QVERIFY(makeClip(m_clip));
    m_earlierExport = m_dir.filePath("earlier_export.mp4");
    QVERIFY(makeClip(m_earlierExport, QStringLiteral("320x180"), 1));
    // The desktop take records a region of this display.
    QVERIFY2(m_xvfb.start(QSize(1280, 720)), qPrintable(m_xvfb.error()));
}

void TstFaultDrillsKill::killedMidJob_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<bool>("take"); // the job records a new take
    // The exports write over files of the earlier session (see drill_runner).
    QTest::newRow("mirror take") << "mirror" << true;
    QTest::newRow("desktop take") << "desktop" << true;
    QTest::newRow("composite export") << "composite" << false;
    QTest::newRow("edited MP4 export") << "mp4" << false;
    QTest::newRow("recap export") << "recap" << false;
    QTest::newRow("project save") << "project" << false;
}

void TstFaultDrillsKill::killedMidJob()
{
    QFETCH(QString, job);
    QFETCH(bool, take);

    QTemporaryDir caseDir;
    QVERIFY(caseDir.isValid());
    Fixture fixture;
    QVERIFY(makeFixture(caseDir.filePath("sessions"), m_clip, m_earlierExport, fixture));
    const QMap<QString, QByteArray> before = fingerprints(fixture.root);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_xvfb.display());
    if (job == QLatin1String("desktop"))
        env.insert("QT_QPA_PLATFORM", "xcb"); // the desktop take captures the X display
    // The edited MP4's ffmpeg would outlive the grace below were it left
    // running when the program dies.
    env.insert("DRILL_PACED_FFMPEG", "1");
    Runner runner;
    QVERIFY(runner.start({job, fixture.root, fixture.earlier}, env));
    const QString reached = runner.waitFor({"ready", "ok", "failed", "interrupted"});
    QVERIFY2(reached == QLatin1String("ready"),
             qPrintable(QStringLiteral("the job did not reach its writing point: %1\n%2\n%3")
                            .arg(reached, runner.lines().join('\n'), runner.errors())));
    runner.kill9();
    // What the job started (an encoder process) ends with it: nothing goes
    // on writing into the user's folder after the program died.
    QVERIFY2(!runner.groupOutlived(), "a process of the killed job was still running");
    runner.endGroup();

    // Every earlier file, byte for byte; the project is whole, the earlier
    // one or one the job saved.
    const QMap<QString, QByteArray> after = fingerprints(fixture.root);
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        QVERIFY2(after.contains(it.key()), qPrintable(it.key() + " was removed"));
        if (job == QLatin1String("project") && it.key().endsWith(QLatin1String("project.json"))) {
            const QByteArray text = fileBytes(QDir(fixture.root).filePath(it.key()));
            QVERIFY2(text == fixture.projectTexts[0] || text == fixture.projectTexts[1],
                     "project.json is neither the earlier project nor a whole saved one");
            continue;
        }
        QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key() + " changed"));
    }

    // The killed job left its half-written files; the next start removes
    // them (an export's partial file is the program's own: nothing else
    // would ever remove it).
    const QStringList leftBehind = temporaryFiles(fixture.root);
    qInfo().noquote() << job << "killed, left:" << leftBehind.join(", ");
    const NextStart next = startAgain(fixture.root);
    QCOMPARE(temporaryFiles(fixture.root), QStringList());
    if (job == QLatin1String("composite") || job == QLatin1String("mp4") || job == QLatin1String("recap"))
        QVERIFY2(!next.partialsRemoved.isEmpty(), "the job was killed before it wrote anything");
    QVERIFY(next.lists(kEarlierId));

    const QStringList folders = newFolders(fixture.root);
    if (!take) {
        QCOMPARE(folders, QStringList());
        return;
    }
    QCOMPARE(folders.size(), 1);
    QCOMPARE(next.takesFinished.size(), 1);
    QVERIFY2(next.lists(folders.first()), qPrintable(folders.first() + " is not in the library"));
    const QString recording = QDir(fixture.root).filePath(folders.first() + "/recording.mp4");
    const capture::MediaInfo media = capture::probeMedia(recording);
    QVERIFY2(media.ok && media.videoStreams == 1, qPrintable(media.raw));
    const int frames = capture::decodedFrames(recording);
    QVERIFY2(frames > 0, qPrintable(QString::number(frames)));
    qInfo().noquote() << job << "killed: the take plays," << frames << "frames";
}

// An export to a folder the user picked outside the sessions folder, killed
// mid-job: the next start removes its partial file there too, and nothing
// else of that folder (a file named like a partial that the program did not
// make stays).
void TstFaultDrillsKill::exportToAnotherFolderKilled()
{
    QTemporaryDir caseDir;
    QVERIFY(caseDir.isValid());
    Fixture fixture;
    QVERIFY(makeFixture(caseDir.filePath("sessions"), m_clip, m_earlierExport, fixture));
    const QString elsewhere = caseDir.filePath("Videos");
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(putFile(elsewhere + "/notes.txt", "the user's notes\n"));
    QVERIFY(putFile(elsewhere + "/.holiday.Ab12Cd.part.mp4", "not the program's"));
    QVERIFY(QFile::copy(m_earlierExport, elsewhere + "/recording_edited.mp4"));
    const QMap<QString, QByteArray> before = fingerprints(caseDir.path());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DRILL_PACED_FFMPEG", "1");
    env.insert("DRILL_EXPORT_FOLDER", elsewhere);
    Runner runner;
    QVERIFY(runner.start({"mp4", fixture.root, fixture.earlier}, env));
    const QString reached = runner.waitFor({"ready", "ok", "failed"});
    QVERIFY2(reached == QLatin1String("ready"),
             qPrintable(QStringLiteral("the export did not start writing: %1\n%2")
                            .arg(runner.lines().join('\n'), runner.errors())));
    runner.kill9();
    runner.endGroup();
    const QStringList left = temporaryFiles(elsewhere);
    QVERIFY2(left.size() == 2, qPrintable(left.join(", "))); // the user's look-alike and the export's partial

    const NextStart next = startAgain(fixture.root);
    QCOMPARE(next.partialsRemoved.size(), 1);
    QVERIFY2(next.partialsRemoved.first().startsWith(elsewhere + "/.recording_edited."),
             qPrintable(next.partialsRemoved.first()));
    QCOMPARE(temporaryFiles(elsewhere), QStringList {".holiday.Ab12Cd.part.mp4"});
    QCOMPARE(fingerprints(caseDir.path()), before);
    QVERIFY(next.lists(kEarlierId));
}

// An outside tool a job runs (a converter, a probe) ends with the program:
// killed, the program leaves nothing behind that goes on writing into the
// user's folders.
void TstFaultDrillsKill::toolOfAKilledJobEnds_data()
{
    QTest::addColumn<QString>("job");
    QTest::newRow("tool runner") << "tool";
    QTest::newRow("supervised ffmpeg run") << "ffmpeg-run";
}

void TstFaultDrillsKill::toolOfAKilledJobEnds()
{
    QFETCH(QString, job);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    Runner runner;
    QVERIFY(runner.start({job, folder.path(), folder.path()}, QProcessEnvironment::systemEnvironment()));
    const QString reached = runner.waitFor({"ready", "ok", "failed"});
    QVERIFY2(reached == QLatin1String("ready"),
             qPrintable(QStringLiteral("the tool did not start: %1\n%2")
                            .arg(runner.lines().join('\n'), runner.errors())));
    runner.kill9();
    QVERIFY2(!runner.groupOutlived(), "the tool of the killed job was still running");
}

VELMARINTH_TEST_MAIN_CORE(TstFaultDrillsKill)
#include "tst_fault_drills_kill.moc"
