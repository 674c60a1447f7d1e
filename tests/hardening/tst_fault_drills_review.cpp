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
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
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
    void settingsPageKilled();
    void wizardKilled();
    void settingsPageOnAFullDisk_data();
    void settingsPageOnAFullDisk();

private:
    QProcessEnvironment runnerEnvironment() const;
    // The session opens after the fault: listed, its project and snapshots
    // load, the viewer mounts it.
    void checkSessionOpens(const Fixture &fixture, int snapshots = 2);
    // The runner's settings (its native settings file and settings.json)
    // under `home`, made once by the settings job itself.
    QProcessEnvironment settingsEnvironment(const QString &home) const;
    void makeEarlierSettings(const QString &home, const QString &root);
    // Both settings files under `home` read whole: the sessions folder and
    // the recording resolution they hold.
    void readSettings(const QString &home, QString *folder, QString *resolution);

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
    QTest::newRow("read-only: export sheet's GIF") << "sheet-gif" << true << qint64(-1) << false;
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
        const QRegularExpression why(readOnly ? "[Rr]ead-only|not writable" : "full");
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

QProcessEnvironment TstFaultDrillsReview::settingsEnvironment(const QString &home) const
{
    QProcessEnvironment env = runnerEnvironment();
    env.insert("HOME", home + "/home");
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_DATA_HOME", home + "/data");
    return env;
}

void TstFaultDrillsReview::makeEarlierSettings(const QString &home, const QString &root)
{
    Runner runner;
    QVERIFY(runner.start({"settings", root, root, "once"}, settingsEnvironment(home)));
    QVERIFY(runner.waitForExit());
    QVERIFY2(runner.lines().filter(QRegularExpression("^ok ")).size() == 1, qPrintable(runner.lines().join('\n')));
}

void TstFaultDrillsReview::readSettings(const QString &home, QString *folder, QString *resolution)
{
    QStringList json;
    QStringList conf;
    QDirIterator it(home, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String("/settings.json")))
            json << path;
        else if (path.endsWith(QLatin1String(".conf")))
            conf << path;
    }
    QCOMPARE(json.size(), 1);
    QCOMPARE(conf.size(), 1);
    const QJsonDocument document = QJsonDocument::fromJson(fileBytes(json.first()));
    QVERIFY2(document.isObject(), "settings.json is not whole");
    *folder = document.object().value("sessions_folder").toString();
    QSettings native(conf.first(), QSettings::IniFormat);
    QCOMPARE(native.status(), QSettings::NoError);
    *resolution = native.value("Recording/resolution").toString();
}

// Killed while it writes both settings files over and over: each is whole,
// the earlier or a saved choice, and after the next start nothing temporary
// stays beside them (a lock of the killed write is cleared then).
void TstFaultDrillsReview::settingsPageKilled()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString root = home.filePath("sessions");
    QVERIFY(QDir().mkpath(root));
    makeEarlierSettings(home.path(), root);

    Runner runner;
    QVERIFY(runner.start({"settings", root, root}, settingsEnvironment(home.path())));
    const QString reached = runner.waitFor({"ready", "ok", "failed"});
    QVERIFY2(reached == QLatin1String("ready"),
             qPrintable(QStringLiteral("the page did not reach its writing point: %1\n%2\n%3")
                            .arg(reached, runner.lines().join('\n'), runner.errors())));
    runner.kill9();
    runner.endGroup();
    // The next start.
    Runner next;
    QVERIFY(next.start({"start", root, root}, settingsEnvironment(home.path())));
    QVERIFY(next.waitForExit());
    QString folder;
    QString resolution;
    readSettings(home.path(), &folder, &resolution);
    QVERIFY2(folder == root + "/A" || folder == root + "/B", qPrintable(folder));
    QVERIFY2(resolution == QLatin1String("native") || resolution == QLatin1String("1080p"), qPrintable(resolution));
    // Nothing but the two files (no temporary file, no lock of the killed
    // write).
    QStringList files;
    QDirIterator it(home.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = QFileInfo(it.next()).fileName();
        if (name != QLatin1String("settings.json") && !name.endsWith(QLatin1String(".conf")))
            files << name;
    }
    QCOMPARE(files, QStringList());
}

// The startup wizard killed while it stores its shown-at time and its
// completion: the native settings file is whole, the wizard either still
// due or done, and nothing else is left beside it.
void TstFaultDrillsReview::wizardKilled()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString root = home.filePath("sessions");
    QVERIFY(QDir().mkpath(root));
    makeEarlierSettings(home.path(), root);

    Runner runner;
    QVERIFY(runner.start({"wizard", root, root}, settingsEnvironment(home.path())));
    const QString reached = runner.waitFor({"ready", "ok", "failed"});
    QVERIFY2(reached == QLatin1String("ready"),
             qPrintable(QStringLiteral("the wizard did not reach its writing point: %1\n%2\n%3")
                            .arg(reached, runner.lines().join('\n'), runner.errors())));
    runner.kill9();
    runner.endGroup();
    // The next start.
    Runner next;
    QVERIFY(next.start({"start", root, root}, settingsEnvironment(home.path())));
    QVERIFY(next.waitForExit());
    qInfo().noquote() << "wizard killed; the next start:" << next.lines().join(" | ");
    QStringList conf;
    QStringList others;
    QDirIterator it(home.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String(".conf")))
            conf << path;
        else if (QFileInfo(path).fileName() != QLatin1String("settings.json"))
            others << QFileInfo(path).fileName();
    }
    // Every settings file of the program reads whole; the wizard's is the one
    // that holds its keys.
    QString wizardFile;
    for (const QString &path : std::as_const(conf)) {
        QSettings file(path, QSettings::IniFormat);
        QVERIFY2(file.status() == QSettings::NoError, qPrintable(path));
        if (file.contains("wizard/completedVersion"))
            wizardFile = path;
    }
    QVERIFY2(!wizardFile.isEmpty(), qPrintable(conf.join(", ")));
    QSettings native(wizardFile, QSettings::IniFormat);
    const QString completed = native.value("wizard/completedVersion").toString();
    QVERIFY2(completed == QLatin1String("0") || completed == QLatin1String("1"), qPrintable(completed));
    QVERIFY(native.contains("wizard/lastShownAt"));
    QCOMPARE(native.value("Recording/resolution").toString(), QStringLiteral("1080p")); // the earlier setting
    // What the program keeps elsewhere in its data folder is its own; no
    // temporary or lock file of a settings write stays.
    const QStringList left = others.filter(QRegularExpression("(\\.lock$)|(\\.[A-Za-z0-9]{6}$)|(^qt_temp)"));
    QVERIFY2(left.isEmpty(), qPrintable(left.join(", ") + " in " + others.join(", ")));
}

void TstFaultDrillsReview::settingsPageOnAFullDisk_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("full") << false;
    QTest::newRow("read-only") << true;
}

// On a full (or read-only) disk: the page says it could not save, naming the
// folder, the earlier files stay, and (full) the same choices made again
// once there is room are saved.
void TstFaultDrillsReview::settingsPageOnAFullDisk()
{
    QFETCH(bool, readOnly);
    if (!privateMounts().entered)
        QSKIP(privateMounts().reason.c_str());
    SmallDisk disk;
    QVERIFY2(disk.mount(8 * kMiB), std::strerror(errno));
    const QString root = disk.path() + "/sessions";
    QVERIFY(QDir().mkpath(root));
    makeEarlierSettings(disk.path(), root);
    const QMap<QString, QByteArray> before = fingerprints(disk.path());
    if (readOnly)
        QVERIFY2(disk.makeReadOnly(), std::strerror(errno));
    else
        QVERIFY(disk.fillUp());

    QProcessEnvironment env = settingsEnvironment(disk.path());
    if (!readOnly)
        env.insert("DRILL_ROOM_FILE", disk.path() + "/filler");
    Runner runner;
    QVERIFY(runner.start({"settings", root, root, "once"}, env));
    QVERIFY(runner.waitForExit());
    const QStringList lines = runner.lines();
    qInfo().noquote() << "settings reported:" << lines.join(" | ");
    const QStringList outcome = lines.filter(QRegularExpression("^(ok|failed)( |$)"));
    QVERIFY2(outcome.size() == 1 && outcome.first().startsWith(QLatin1String("failed ")),
             qPrintable(lines.join('\n') + runner.errors()));
    QVERIFY2(outcome.first().contains(disk.path() + "/data") && outcome.first().contains(disk.path() + "/config"),
             qPrintable(outcome.first()));
    if (readOnly) {
        QCOMPARE(fingerprints(disk.path()), before);
        return;
    }
    const QStringList later = lines.filter(QRegularExpression("^later "));
    QVERIFY2(later.size() == 1 && later.first().startsWith(QLatin1String("later ok ")), qPrintable(lines.join('\n')));
    QCOMPARE(leftovers(disk.path()), QStringList());
    QString folder;
    QString resolution;
    readSettings(disk.path(), &folder, &resolution);
    QCOMPARE(folder, root + "/B");
    QCOMPARE(resolution, QStringLiteral("native"));
}

VELMARINTH_TEST_MAIN_FIRST(TstFaultDrillsReview, QApplication, enterPrivateMounts())
#include "tst_fault_drills_review.moc"
