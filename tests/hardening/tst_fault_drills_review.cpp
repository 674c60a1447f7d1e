// Fault drills of the review side: the writes a user starts in the editor and
// the library (the viewer's project save, a snapshot write-up's delayed save,
// a snapshot's rename, duplicate and delete, the export sheet's MP4 and GIF)
// run in a child process (drill_runner) that is killed with SIGKILL while it
// writes, or runs into a full or read-only disk.
//
// Killed: every earlier file stays byte for byte (the file the job rewrites
// is whole: the earlier version or one the job saved), nothing half-written
// is left after the next start, and the session opens: the library lists it,
// its project and its snapshots load, the viewer mounts it.
// Full disk: nothing is reported saved, the message names the folder, the
// earlier files stay, and the edit that could not be saved is kept, so that
// once room is freed the user's next step saves it.

#include "gui/SessionViewer.h"
#include "recording/archive/SessionArchive.h"
#include "recording/archive/SessionRecap.h"
#include "recording/edit/ProjectFile.h"
#include "recording/edit/ProjectFromRecording.h"
#include "recording/edit/SessionFile.h"
#include "recording/edit/SessionLayout.h"
#include "tests/hardening/FaultDrillSupport.h"
#include "tests/hardening/SmallDisk.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/TestMain.h"

#include <QApplication>
#include <QImage>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

using namespace velmarinth;
using namespace velmarinth::test;
using namespace velmarinth::test::drills;

namespace {

// The earlier session as the review side finds it: the common fixture with
// its project named in session.json, and two snapshots with a recap.json
// ("First" with a write-up, "Second").
bool makeReviewFixture(const QString &root, const QString &clip, const QString &earlierExport, Fixture &fixture)
{
    if (!makeFixture(root, clip, earlierExport, fixture) || !recording::markSessionAsProject(fixture.earlier))
        return false;
    recording::SessionRecap recap;
    recap.setSessionDir(fixture.earlier);
    for (int i = 0; i < 2; ++i) {
        QImage picture(640, 360, QImage::Format_RGB32);
        picture.fill(i ? Qt::darkCyan : Qt::darkMagenta);
        const QString path = QDir(fixture.earlier).filePath(QStringLiteral("shot_%1.jpg").arg(i + 1));
        if (!picture.save(path))
            return false;
        recap.addPlaybackPin(path, picture, i ? QString() : QStringLiteral("Note one"),
                             QDateTime(QDate(2025, 1, 1), QTime(12, 0, i)), 0.5 + i);
        if (!recap.setTitle(path, i ? QStringLiteral("Second") : QStringLiteral("First")))
            return false;
    }
    return recap.save() && recap.items().size() == 2;
}

// Partial and temporary files, also those a copy through Qt leaves.
QStringList leftovers(const QString &root)
{
    QStringList found = temporaryFiles(root);
    QDirIterator it(root, {QStringLiteral("qt_temp.*")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(root).relativeFilePath(it.next());
    return found;
}

// The files a job rewrites on purpose (judged on their own below).
QStringList rewrittenBy(const QString &job)
{
    if (job == QLatin1String("viewer-save"))
        return {kEarlierId + "/project.json", kEarlierId + "/session.json"};
    if (job == QLatin1String("sheet-mp4") || job == QLatin1String("sheet-gif"))
        return {};
    return {kEarlierId + "/recap.json"};
}

} // namespace

class TstFaultDrillsReview : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void killedMidWrite_data();
    void killedMidWrite();
    void diskFault_data();
    void diskFault();

private:
    QProcessEnvironment runnerEnvironment() const;
    // The session opens after the fault: listed, its project and snapshots
    // load, the viewer mounts it.
    void checkSessionOpens(const Fixture &fixture, int snapshots = 2);

    QTemporaryDir m_dir;
    QString m_clip;
    QString m_earlierExport;
};

void TstFaultDrillsReview::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(QFileInfo(runnerPath()).isExecutable(), qPrintable(runnerPath()));
    m_clip = m_dir.filePath("clip.mp4");
    QVERIFY(makeClip(m_clip));
    m_earlierExport = m_dir.filePath("earlier_export.mp4");
    QVERIFY(makeClip(m_earlierExport, QStringLiteral("320x180"), 1));
}

QProcessEnvironment TstFaultDrillsReview::runnerEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

void TstFaultDrillsReview::checkSessionOpens(const Fixture &fixture, int snapshots)
{
    const NextStart next = startAgain(fixture.root);
    QVERIFY(next.lists(kEarlierId));
    recording::SmartProject project;
    QString error;
    QVERIFY2(recording::loadProject(fixture.earlier, project, &error), qPrintable(error));
    QCOMPARE(project.captions.size(), 8000);
    recording::SessionRecap recap;
    QVERIFY(recap.load(fixture.earlier) >= snapshots);
    SessionViewer viewer;
    viewer.loadSession(fixture.earlier);
    QVERIFY(viewer.isProjectMounted());
    QCOMPARE(viewer.project().captions.size(), 8000);
    viewer.unloadSession();
}

void TstFaultDrillsReview::killedMidWrite_data()
{
    QTest::addColumn<QString>("job");
    QTest::newRow("viewer's project save") << "viewer-save";
    QTest::newRow("write-up's save") << "writeup";
    QTest::newRow("snapshot rename") << "rename";
    QTest::newRow("snapshot duplicate") << "duplicate";
    QTest::newRow("snapshot delete") << "delete";
    QTest::newRow("export sheet's MP4") << "sheet-mp4";
    QTest::newRow("export sheet's GIF") << "sheet-gif";
}

void TstFaultDrillsReview::killedMidWrite()
{
    QFETCH(QString, job);
    QTemporaryDir caseDir;
    QVERIFY(caseDir.isValid());
    Fixture fixture;
    QVERIFY(makeReviewFixture(caseDir.filePath("sessions"), m_clip, m_earlierExport, fixture));
    const QMap<QString, QByteArray> before = fingerprints(fixture.root);
    recording::SessionRecap earlierRecap;
    QCOMPARE(earlierRecap.load(fixture.earlier), 2);

    Runner runner;
    QVERIFY(runner.start({job, fixture.root, fixture.earlier}, runnerEnvironment()));
    const QString reached = runner.waitFor({"ready", "ok", "failed"});
    QVERIFY2(reached == QLatin1String("ready"),
             qPrintable(QStringLiteral("the job did not reach its writing point: %1\n%2\n%3")
                            .arg(reached, runner.lines().join('\n'), runner.errors())));
    runner.kill9();
    QVERIFY2(!runner.groupOutlived(), "a process of the killed job was still running");
    runner.endGroup();

    // Every earlier file byte for byte, but the one the job rewrites.
    const QMap<QString, QByteArray> after = fingerprints(fixture.root);
    const QStringList rewritten = rewrittenBy(job);
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        QVERIFY2(after.contains(it.key()), qPrintable(it.key() + " was removed"));
        if (!rewritten.contains(it.key()))
            QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key() + " changed"));
    }
    // The rewritten file is whole: the earlier version or one the job saved.
    if (job == QLatin1String("viewer-save")) {
        recording::SmartProject project;
        QVERIFY(recording::loadProject(fixture.earlier, project));
        QVERIFY2(project.background.color == QLatin1String("#445566")
                     || project.background.color == QLatin1String("#112233"),
                 qPrintable(project.background.color));
        QCOMPARE(recording::readSessionJson(fixture.earlier).object.value("format").toString(),
                 QStringLiteral("project"));
    } else if (!rewritten.isEmpty()) {
        recording::SessionRecap recap;
        QVERIFY(recap.load(fixture.earlier) >= 2);
        QCOMPARE(recap.items().at(0).path, earlierRecap.items().at(0).path);
        QCOMPARE(recap.items().last().path, earlierRecap.items().at(1).path);
        const QString title = recap.items().at(0).title;
        QVERIFY2(QStringList({"First", "Renamed A", "Renamed B"}).contains(title), qPrintable(title));
        const QString note = recap.items().at(0).userNote;
        QVERIFY2(note == QLatin1String("Note one") || note.contains(QLatin1String("Typed write-up A"))
                     || note.contains(QLatin1String("Typed write-up B")),
                 qPrintable(note));
        // Every listed snapshot's picture is there.
        for (const recording::RecapItem &item : recap.items())
            QVERIFY2(QFileInfo(item.path).isFile(), qPrintable(item.path));
    }

    const QStringList leftBehind = leftovers(fixture.root);
    qInfo().noquote() << job << "killed, left:" << leftBehind.join(", ");
    checkSessionOpens(fixture);
    QCOMPARE(leftovers(fixture.root), QStringList());
    QCOMPARE(newFolders(fixture.root), QStringList());
}

void TstFaultDrillsReview::diskFault_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<qint64>("freeBytes");
    // A delete on a full disk frees the room its list needs: it succeeds.
    QTest::addColumn<bool>("succeeds");

    QTest::newRow("full: viewer's project save") << "viewer-save" << false << 256 * kKiB << false;
    QTest::newRow("full: write-up's save") << "writeup" << false << qint64(0) << false;
    QTest::newRow("full: snapshot rename") << "rename" << false << qint64(0) << false;
    QTest::newRow("full: snapshot duplicate") << "duplicate" << false << qint64(0) << false;
    QTest::newRow("full: snapshot delete") << "delete" << false << qint64(0) << true;
    QTest::newRow("full: export sheet's MP4") << "sheet-mp4" << false << 48 * kKiB << false;
    QTest::newRow("full: export sheet's GIF") << "sheet-gif" << false << qint64(0) << false;
    QTest::newRow("read-only: viewer's project save") << "viewer-save" << true << qint64(-1) << false;
    QTest::newRow("read-only: write-up's save") << "writeup" << true << qint64(-1) << false;
    QTest::newRow("read-only: snapshot rename") << "rename" << true << qint64(-1) << false;
    QTest::newRow("read-only: snapshot duplicate") << "duplicate" << true << qint64(-1) << false;
    QTest::newRow("read-only: snapshot delete") << "delete" << true << qint64(-1) << false;
    QTest::newRow("read-only: export sheet's MP4") << "sheet-mp4" << true << qint64(-1) << false;
}

void TstFaultDrillsReview::diskFault()
{
    QFETCH(QString, job);
    QFETCH(bool, readOnly);
    QFETCH(qint64, freeBytes);
    QFETCH(bool, succeeds);
    if (!privateMounts().entered)
        QSKIP(privateMounts().reason.c_str());

    SmallDisk disk;
    QVERIFY2(disk.mount(96 * kMiB), std::strerror(errno));
    Fixture fixture;
    QVERIFY(makeReviewFixture(disk.path() + "/sessions", m_clip, m_earlierExport, fixture));
    const QMap<QString, QByteArray> before = fingerprints(fixture.root);
    if (readOnly)
        QVERIFY2(disk.makeReadOnly(), std::strerror(errno));
    else if (freeBytes > 0)
        QVERIFY(disk.fillLeaving(freeBytes));
    else
        QVERIFY(disk.fillUp());

    QProcessEnvironment env = runnerEnvironment();
    if (!readOnly)
        env.insert("DRILL_ROOM_FILE", disk.path() + "/filler");
    Runner runner;
    QVERIFY(runner.start({job, fixture.root, fixture.earlier, "once"}, env));
    QVERIFY2(runner.waitForExit(), "the job did not end");
    const QStringList lines = runner.lines();
    qInfo().noquote() << job << "reported:" << lines.join(" | ");
    const QStringList outcome = lines.filter(QRegularExpression("^(ok|failed)( |$)"));
    QVERIFY2(outcome.size() == 1, qPrintable(lines.join('\n') + runner.errors()));

    if (succeeds) {
        QVERIFY2(outcome.first().startsWith(QLatin1String("ok ")), qPrintable(lines.join('\n')));
    } else {
        // Nothing reports success; the user hears why, with the folder named.
        QVERIFY2(outcome.first().startsWith(QLatin1String("failed ")), qPrintable(lines.join('\n') + runner.errors()));
        QVERIFY2(outcome.first().contains(fixture.earlier),
                 qPrintable(outcome.first() + " does not name " + fixture.earlier));
        const QRegularExpression why(readOnly ? "Read-only|not writable" : "full");
        QVERIFY2(outcome.first().contains(why), qPrintable(outcome.first() + " does not say why"));
        // The earlier files are as they were.
        const QMap<QString, QByteArray> after = fingerprints(fixture.root);
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            if (!readOnly && job != QLatin1String("sheet-mp4") && job != QLatin1String("sheet-gif")
                && rewrittenBy(job).contains(it.key()) && after.value(it.key()) != it.value())
                continue; // written by the user's later save (below)
            QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key() + " changed or went"));
        }
        // The edit was kept: once there is room, the user's next step saves it.
        const bool edit = job != QLatin1String("sheet-mp4") && job != QLatin1String("sheet-gif");
        if (edit && !readOnly) {
            const QStringList laterLines = lines.filter(QRegularExpression("^later "));
            QVERIFY2(laterLines.size() == 1 && laterLines.first().startsWith(QLatin1String("later ok ")),
                     qPrintable(lines.join('\n') + runner.errors()));
        }
    }

    QCOMPARE(leftovers(fixture.root), QStringList());
    if (readOnly)
        return;
    if (QFileInfo::exists(disk.path() + "/filler"))
        QVERIFY(disk.makeRoom());
    checkSessionOpens(fixture, succeeds ? 1 : 2);
    QCOMPARE(leftovers(fixture.root), QStringList());
}

VELMARINTH_TEST_MAIN_FIRST(TstFaultDrillsReview, QApplication, enterPrivateMounts())
#include "tst_fault_drills_review.moc"
