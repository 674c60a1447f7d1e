// Disk drills, on a small tmpfs in a private mount namespace: each job of
// the capture-and-review side runs into a full disk (or a read-only one) in
// a child process. Nothing reports success, the user's message names the
// folder, every earlier file stays as it was, a take keeps what it recorded
// playable, and nothing half-written is left after the next start. Then a
// sessions folder that is read-only or vanishes while a take runs: clear
// messages and no crash.

#include "media/FrameCapture.h"
#include "platform/fs/SaveFile.h"
#include "recording/archive/SessionArchive.h"
#include "recording/capture/SessionRecorder.h"
#include "recording/edit/SessionFile.h"
#include "recording/export/AnimatedRecap.h"
#include "tests/capture/MirrorTakeTestSupport.h"
#include "tests/hardening/FaultDrillSupport.h"
#include "tests/hardening/SmallDisk.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"
#include "tests/support/XvfbServer.h"

#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

using namespace velmarinth;
using namespace velmarinth::test;
using namespace velmarinth::test::drills;

class TstFaultDrillsDisk : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void diskFault_data();
    void diskFault();
    void animatedRecapOnAFullDisk();
    void readOnlySessionsFolder();
    void sessionsFolderVanishes();
    void replacingAFileOnAFullDiskKeepsIt();
    void takeWithoutItsSessionFileIsListedOnceThereIsRoom();

private:
    QTemporaryDir m_dir;
    QString m_clip;
    QString m_earlierExport;
    XvfbServer m_xvfb;
};

void TstFaultDrillsDisk::initTestCase()
{
    if (!privateMounts().entered)
        QSKIP(privateMounts().reason.c_str());
    QVERIFY(m_dir.isValid());
    QVERIFY2(QFileInfo(runnerPath()).isExecutable(), qPrintable(runnerPath()));
    m_clip = m_dir.filePath("clip.mp4");
    QVERIFY(makeClip(m_clip));
    m_earlierExport = m_dir.filePath("earlier_export.mp4");
    QVERIFY(makeClip(m_earlierExport, QStringLiteral("320x180"), 1));
    QVERIFY2(m_xvfb.start(QSize(1280, 720)), qPrintable(m_xvfb.error()));
}

void TstFaultDrillsDisk::diskFault_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<bool>("take");
    QTest::addColumn<bool>("readOnly"); // the disk is read-only, not full
    QTest::addColumn<qint64>("freeBytes");
    QTest::addColumn<qint64>("reserve"); // the takes' reserve

    // The takes stop at their reserve (checked once a second) or when a
    // write fails; the exports and the save run out of room.
    QTest::newRow("full: mirror take") << "mirror" << true << false << 14 * kMiB << 8 * kMiB;
    // No reserve: the take runs until the disk has nothing left, and what
    // the encoder still holds cannot be written. The take is still saved
    // whole enough to play and is listed (its session file has room of its
    // own).
    QTest::newRow("full to the last byte: mirror take") << "mirror" << true << false << 14 * kMiB << qint64(0);
    // A still screen makes little video: the free space is already below
    // the reserve when the take starts, and its first check stops it.
    QTest::newRow("full: desktop take") << "desktop" << true << false << 7 * kMiB << 8 * kMiB;
    QTest::newRow("full: composite export") << "composite" << false << false << 48 * kKiB << qint64(-1);
    QTest::newRow("full: edited MP4 export") << "mp4" << false << false << 48 * kKiB << qint64(-1);
    QTest::newRow("full: recap export") << "recap" << false << false << 512 * kKiB << qint64(-1);
    QTest::newRow("full: project save") << "project" << false << false << 256 * kKiB << qint64(-1);
    QTest::newRow("read-only: composite export") << "composite" << false << true << qint64(-1) << qint64(-1);
    QTest::newRow("read-only: edited MP4 export") << "mp4" << false << true << qint64(-1) << qint64(-1);
    QTest::newRow("read-only: recap export") << "recap" << false << true << qint64(-1) << qint64(-1);
    QTest::newRow("read-only: project save") << "project" << false << true << qint64(-1) << qint64(-1);
}

void TstFaultDrillsDisk::diskFault()
{
    QFETCH(QString, job);
    QFETCH(bool, take);
    QFETCH(bool, readOnly);
    QFETCH(qint64, freeBytes);
    QFETCH(qint64, reserve);

    SmallDisk disk;
    QVERIFY2(disk.mount(96 * kMiB), std::strerror(errno));
    Fixture fixture;
    QVERIFY(makeFixture(disk.path() + "/sessions", m_clip, m_earlierExport, fixture));
    const QMap<QString, QByteArray> before = fingerprints(fixture.root);
    if (readOnly)
        QVERIFY2(disk.makeReadOnly(), std::strerror(errno));
    else
        QVERIFY(disk.fillLeaving(freeBytes));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_xvfb.display());
    if (job == QLatin1String("desktop"))
        env.insert("QT_QPA_PLATFORM", "xcb"); // the desktop take captures the X display
    if (reserve >= 0)
        env.insert("DRILL_DISK_RESERVE", QString::number(reserve));
    Runner runner;
    QVERIFY(runner.start({job, fixture.root, fixture.earlier, "once"}, env));
    QVERIFY2(runner.waitForExit(), "the job did not end");
    const QStringList lines = runner.lines();
    qInfo().noquote() << job << "reported:" << lines.join(" | ");

    // Nothing reports success; the user hears why, with the folder named.
    QVERIFY2(lines.filter(QRegularExpression("^ok( |$)")).isEmpty(), qPrintable(lines.join('\n') + runner.errors()));
    const QStringList messages = lines.filter(QRegularExpression(take ? "^interrupted " : "^failed "));
    QVERIFY2(messages.size() == 1, qPrintable(lines.join('\n') + runner.errors()));
    const QString folder = take ? fixture.root : fixture.earlier;
    QVERIFY2(messages.first().contains(folder), qPrintable(messages.first() + " does not name " + folder));
    if (!readOnly)
        QVERIFY2(messages.first().contains(QLatin1String("full")), qPrintable(messages.first() + " does not say why"));

    // The earlier files are as they were.
    const QMap<QString, QByteArray> after = fingerprints(fixture.root);
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key() + " changed or went"));

    if (take) {
        // What was recorded up to the full disk plays.
        const QStringList folders = newFolders(fixture.root);
        QCOMPARE(folders.size(), 1);
        const QString recording = QDir(fixture.root).filePath(folders.first() + "/recording.mp4");
        const capture::MediaInfo media = capture::probeMedia(recording);
        QVERIFY2(media.ok && media.videoStreams == 1, qPrintable(media.raw));
        QVERIFY(capture::decodedFrames(recording) > 0);
        // The library lists it as it stands, before any next start.
        NextStart now;
        now.library = recording::SessionArchive(fixture.root).list();
        QVERIFY2(now.lists(folders.first()), qPrintable(folders.first() + " is not in the library"));
    } else {
        QCOMPARE(newFolders(fixture.root), QStringList());
    }

    // Nothing half-written stays, now or after the next start.
    if (!readOnly)
        QCOMPARE(temporaryFiles(fixture.root), QStringList());
    const NextStart next = startAgain(fixture.root);
    QCOMPARE(temporaryFiles(fixture.root), QStringList());
    QVERIFY(next.lists(kEarlierId));
    if (take) {
        const QString folder = newFolders(fixture.root).first();
        QStringList listed;
        for (const recording::SessionInfo &info : next.library)
            listed << info.id;
        QVERIFY2(next.lists(folder),
                 qPrintable(folder + " is not in the library (" + listed.join(", ") + "); it holds "
                            + QDir(QDir(fixture.root).filePath(folder)).entryList(QDir::Files).join(", ")
                            + "; session.json: "
                            + QString::fromUtf8(fileBytes(QDir(fixture.root).filePath(folder + "/session.json")))
                            + "\n" + runner.errors()));
    }
}

// The recap video's renderer on a full disk: it fails, and its message for
// the user names the folder (the controller shows it as it stands).
void TstFaultDrillsDisk::animatedRecapOnAFullDisk()
{
    SmallDisk disk;
    QVERIFY2(disk.mount(32 * kMiB), std::strerror(errno));
    Fixture fixture;
    QVERIFY(makeFixture(disk.path() + "/sessions", m_clip, m_earlierExport, fixture));
    QStringList pictures;
    for (int i = 0; i < 2; ++i) {
        const QString picture = QDir(fixture.earlier).filePath(QStringLiteral("snapshot_%1.png").arg(i));
        QImage image(640, 360, QImage::Format_RGB32);
        image.fill(i ? Qt::darkCyan : Qt::darkMagenta);
        QVERIFY(image.save(picture));
        pictures << picture;
    }
    const QMap<QString, QByteArray> before = fingerprints(fixture.root);
    QVERIFY(disk.fillLeaving(16 * kKiB));

    QString error;
    const QString partial =
        recording::createPartialFileKeepingSuffix(QDir(fixture.earlier).filePath("recap.mp4"), &error);
    QVERIFY2(!partial.isEmpty(), qPrintable(error));
    QString diskFull;
    QVERIFY(!recording::renderAnimatedRecap(fixture.earlier, partial, QStringLiteral("ffmpeg"), pictures, {},
                                            &diskFull));
    QFile::remove(partial);
    QCOMPARE(diskFull, QStringLiteral("The disk holding %1 is full: the export was not saved.").arg(fixture.earlier));
    QCOMPARE(fingerprints(fixture.root), before);
}

// A read-only sessions folder: the library lists what is there and a take
// of either kind refuses to start, saying which folder it could not write
// and why.
void TstFaultDrillsDisk::readOnlySessionsFolder()
{
    SmallDisk disk;
    QVERIFY2(disk.mount(32 * kMiB), std::strerror(errno));
    Fixture fixture;
    QVERIFY(makeFixture(disk.path() + "/sessions", m_clip, m_earlierExport, fixture));
    QVERIFY2(disk.makeReadOnly(), std::strerror(errno));
    const QMap<QString, QByteArray> before = fingerprints(fixture.root);

    recording::SessionArchive archive(fixture.root);
    const QList<recording::SessionInfo> listed = archive.list();
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.first().id, kEarlierId);
    QVERIFY(!archive.deleteSession(kEarlierId));
    QCOMPARE(archive.list().size(), 1);

    LogCapture log;
    media::FrameCapture frames;
    recording::SessionRecorder recorder(fixture.root);
    recorder.setFrameCapture(&frames);
    recorder.setDiskReserveBytes(0);
    QSignalSpy refused(&recorder, &recording::SessionRecorder::recordingFailedToStart);
    QVERIFY(recorder.startRecording().isEmpty());
    QVERIFY(!recorder.isRecording());
    QVERIFY2(!log.matching(fixture.root).isEmpty(), qPrintable(log.lines().join('\n')));
    // The user is told, with the folder and the reason.
    QCOMPARE(refused.size(), 1);
    QCOMPARE(refused.first().first().toString(),
             QStringLiteral("Velmarinth couldn’t create the take’s folder in %1: Read-only file system.")
                 .arg(fixture.root));
    QCOMPARE(fingerprints(fixture.root), before);

    // The desktop take says the same.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_xvfb.display());
    env.insert("QT_QPA_PLATFORM", "xcb");
    Runner runner;
    QVERIFY(runner.start({"desktop", fixture.root, fixture.earlier, "once"}, env));
    QVERIFY2(runner.waitForExit(), "the desktop take did not end");
    QCOMPARE(runner.lines().filter(QRegularExpression("^(ok|failed|interrupted)( |$)")),
             QStringList {QStringLiteral("failed Velmarinth couldn’t create the take’s folder in %1: Read-only file "
                                         "system.")
                              .arg(fixture.root)});
    QCOMPARE(fingerprints(fixture.root), before);
}

// The sessions folder goes while a take runs (deleted, or its disk
// unplugged): the take ends without a crash and says what it lost; the
// library shows an empty list and knows the folder is missing, and the next
// take starts afresh.
void TstFaultDrillsDisk::sessionsFolderVanishes()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.filePath("sessions");
    QVERIFY(QDir().mkpath(root));

    LogCapture log;
    media::FrameCapture frames;
    recording::SessionRecorder recorder(root);
    recorder.setFrameCapture(&frames);
    recorder.setDiskReserveBytes(0);
    QSignalSpy metadata(&recorder, &recording::SessionRecorder::sessionMetadataReady);
    capture::TakeDriver::Script script;
    capture::TakeDriver driver(recorder, frames, script);
    QVERIFY(!recorder.startRecording().isEmpty());
    driver.start();
    const QString folder = recorder.sessionDir();
    QVERIFY(spinUntil([&] { return recorder.elapsedSeconds() >= 1.5; }, 60000));

    QVERIFY(QDir(root).removeRecursively());
    recording::SessionArchive archive(root);
    QCOMPARE(archive.list().size(), 0);
    QVERIFY(archive.rootMissing()); // the library can say why it is empty

    // Nothing was saved, and the stop does not claim a recording.
    QCOMPARE(recorder.stopRecording(true), QString());
    QVERIFY(!recorder.isRecording());
    QVERIFY2(!log.matching(QStringLiteral("the take in %1 saved no recording").arg(folder)).isEmpty(),
             qPrintable(log.lines().join('\n')));
    archive.refresh();
    QCOMPARE(archive.list().size(), 0);

    // The next take starts as if nothing had happened.
    capture::TakeDriver::Script second;
    second.stopAtMs = 1500;
    capture::TakeDriver next(recorder, frames, second);
    QVERIFY(!recorder.startRecording().isEmpty());
    next.start();
    QVERIFY(spinUntil([&] { return next.stopped() && !recorder.isFinishing(); }, 120000));
    QVERIFY(spinUntil([&] { return metadata.count() > 0; }, 120000));
    QVERIFY(capture::decodedFrames(recorder.sessionDir() + "/recording.mp4") > 0);
    archive.refresh();
    QCOMPARE(archive.list().size(), 1);
}

// A file replaced on a disk with no room left stays as it was, and the
// writer says so: the save must not end with an empty file in its place
// (what a commit that misses the failed write-out of its buffer leaves).
void TstFaultDrillsDisk::replacingAFileOnAFullDiskKeepsIt()
{
    SmallDisk disk;
    QVERIFY2(disk.mount(256 * kKiB), std::strerror(errno));
    const QString json = disk.path() + "/session.json";
    const QString plain = disk.path() + "/chapters.txt";
    QVERIFY(recording::writeJsonObjectFile(json, QJsonObject{{"session_id", "kept"}}));
    const QByteArray jsonBefore = fileBytes(json);
    QVERIFY(putFile(plain, "kept chapters\n"));
    QVERIFY(disk.fillUp());

    QString why;
    QVERIFY(!recording::writeJsonObjectFile(json, QJsonObject{{"session_id", QString(4000, QLatin1Char('n'))}}, &why));
    QVERIFY2(why.contains(QLatin1String("full")), qPrintable(why));
    QCOMPARE(fileBytes(json), jsonBefore);

    QSaveFile file(plain);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(QByteArray(3000, 'x')), qint64(3000)); // buffered: the disk is not asked yet
    QVERIFY(!velmarinth::platform::commitSaveFile(file));
    QVERIFY(!file.errorString().isEmpty());
    QCOMPARE(fileBytes(plain), QByteArray("kept chapters\n"));
    QCOMPARE(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden).size(), 4); // no temporary file stays
}

// A take that ended on a disk with no room left for its session.json: the
// library lists it from its recording all the same; the next start that
// finds room writes the file, and a start that finds none leaves the folder
// as it is.
void TstFaultDrillsDisk::takeWithoutItsSessionFileIsListedOnceThereIsRoom()
{
    SmallDisk disk;
    QVERIFY2(disk.mount(4 * kMiB), std::strerror(errno));
    const QString root = disk.path() + "/sessions";
    const QString id = QStringLiteral("20250102_120000");
    const QString folder = root + QLatin1Char('/') + id;
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::copy(m_clip, folder + "/recording.mp4"));
    QVERIFY(putFile(folder + "/_audio.pcm", QByteArray(44100 * 4, '\0')));
    QVERIFY(putFile(folder + "/mic_audio.pcm", QByteArray(44100 * 2, '\0')));
    const QMap<QString, QByteArray> before = fingerprints(root);
    QVERIFY(disk.fillUp());

    // Still full: listed from its recording, with nothing written.
    const NextStart full = startAgain(root);
    QVERIFY2(full.lists(id), "a saved take is missing from the library");
    QVERIFY(!QFileInfo::exists(folder + "/session.json"));
    QCOMPARE(fingerprints(root), before);
    QCOMPARE(temporaryFiles(root), QStringList());

    QVERIFY(disk.makeRoom());
    const NextStart roomy = startAgain(root);
    QCOMPARE(roomy.takesFinished, QStringList{folder});
    QVERIFY(roomy.lists(id));
    const QJsonObject session = QJsonDocument::fromJson(fileBytes(folder + "/session.json")).object();
    QCOMPARE(session.value("session_id").toString(), id);
    QCOMPARE(session.value("mp4_path").toString(), folder + "/recording.mp4");
    QVERIFY(session.value("video_frames").toInteger() > 0);
    QCOMPARE(fileBytes(folder + "/recording.mp4"), fileBytes(m_clip));
    QCOMPARE(temporaryFiles(root), QStringList());
}

VELMARINTH_TEST_MAIN_FIRST(TstFaultDrillsDisk, QApplication, enterPrivateMounts())
#include "tst_fault_drills_disk.moc"
