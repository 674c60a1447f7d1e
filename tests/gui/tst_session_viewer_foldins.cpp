// Late layers folded into the take the viewer shows: webcam files and the
// phone's recording merged into the mounted project and written at once
// (read back by Python's json), the preview and the timeline following;
// a take shown as plain video reloaded from disk; files that are missing,
// outside the take or arrive with nothing mounted left alone.
#include "foundation/AppPaths.h"
#include "gui/SessionViewer.h"
#include "gui/TimelineBar.h"
#include "recording/edit/ProjectFile.h"
#include "recording/edit/ProjectFromRecording.h"
#include "recording/edit/SmartComposite.h"
#include "stage/CompositorPreview.h"
#include "stage/StageControlPanel.h"
#include "tests/support/JsonFiles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace velmarinth;
using velmarinth::test::readJsonByPython;
using velmarinth::test::runProcess;
using Span = TimelineBar::Span;

namespace {

// A file that cannot be opened reads as empty. ignoredFoldIns compares a take's files before and
// after a fold-in, and there a vanished project.json shows up as a difference because the earlier
// bytes were not empty.
QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Renders ffmpeg's built-in test pattern at 25 frames a second, with size given as "320x240", and
// waits for ffmpeg to finish. Callers check the result, since a take without its video would make
// the later checks meaningless.
bool makeVideo(const QString &path, double seconds, const QString &size)
{
    QByteArray output;
    // The "file:" prefix keeps ffmpeg from taking a colon in the path for a protocol name, and -y
    // overwrites an existing file instead of asking.
    const int rc = runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               QStringLiteral("testsrc2=s=%1:r=25:d=%2").arg(size).arg(seconds), "-c:v", "libx264",
                               "-preset", "ultrafast", "-pix_fmt", "yuv420p", "file:" + path},
                              &output, 120000);
    // The caller's QVERIFY would only report that makeVideo returned false, so the captured output
    // is logged here.
    if (rc != 0)
        qWarning() << output;
    return rc == 0;
}

// The camera files of a project.json as "name@offset-end" (one file may be
// stored as "track"/"offset_ms" without a list).
QStringList cameraFiles(const QJsonObject &project)
{
    // A project without a "camera" block gives an empty object here and so an empty list at the
    // end, not an error.
    const QJsonObject camera = project.value("camera").toObject();
    QStringList out;
    const QJsonArray segments = camera.value("segments").toArray();
    for (const QJsonValue &v : segments) {
        const QJsonObject s = v.toObject();
        // A segment with track webcam.mov, offset_ms 500 and end_ms 1200 becomes
        // "webcam.mov@500-1200". A missing end_ms reads as 0, which is also how an open end is
        // written, so both come out as "-0".
        out << QStringLiteral("%1@%2-%3")
                   .arg(s.value("track").toString())
                   .arg(s.value("offset_ms").toInteger())
                   .arg(s.value("end_ms").toInteger());
    }
    // The short form is read only when the list gave nothing. It has no end, hence the fixed "-0":
    // track webcam.mov with offset_ms 400 gives "webcam.mov@400-0". Without the isString check a
    // project with no camera would yield "@0-0".
    if (out.isEmpty() && camera.value("track").isString())
        out << QStringLiteral("%1@%2-0").arg(camera.value("track").toString()).arg(camera.value("offset_ms").toInteger());
    return out;
}

// Gives the project in memory the same text form as the one on disk, so both can be held against
// the same literals. It reads the segment list alone: a project that has just camera.track set
// gives an empty list here.
QStringList cameraFiles(const recording::SmartProject &project)
{
    QStringList out;
    for (const recording::CameraSegmentFile &s : project.camera.segments)
        out << QStringLiteral("%1@%2-%3").arg(s.path).arg(s.offsetMs).arg(s.endMs);
    return out;
}

// A 2 s take saved as a project without camera or phone.
struct ProjectTake {
    // Owns the folder: the take and whatever a test puts beside it are deleted with this struct,
    // so it has to stay in scope while its files are still read.
    QTemporaryDir root;
    // Empty until make() has run, so tests copy it only after make() has succeeded.
    QString dir;
    // With asProject false it stops after recording.mp4 and session.json: there is no project.json
    // and the session names none, which is the plain take that plainTakeReloadsFromDisk starts
    // from.
    bool make(bool asProject = true)
    {
        // The take is a subfolder, not the temporary folder itself, which leaves room for files
        // that are near the take but outside it, such as the cam.mov of ignoredFoldIns.
        dir = root.filePath("take");
        if (!QDir().mkpath(dir) || !makeVideo(dir + "/recording.mp4", 2, "320x240"))
            return false;
        QFile meta(dir + "/session.json");
        if (!meta.open(QIODevice::WriteOnly))
            return false;
        meta.write(QJsonDocument(QJsonObject{{"duration", 2.0}}).toJson());
        // QFile buffers what is written. Closing it puts the bytes on disk before session.json is
        // used again through its path.
        meta.close();
        if (!asProject)
            return true;
        recording::SmartProject project;
        project.sources.screen = "recording.mp4";
        // A value to recognise later: the camera test reads 0.1 back after a fold-in to show that
        // settings unrelated to the camera survive the write.
        project.background.padding = 0.1;
        // The project is saved first and the session marked second, so a failed save never leaves
        // a session naming a project that was not written.
        return recording::saveProject(dir, project) && recording::markSessionAsProject(dir);
    }
};

} // namespace

// Each test, and each data row, builds its own take and viewer, so they can run alone or in any
// order.
class SessionViewerFoldInsTest : public QObject {
    Q_OBJECT
private slots:
    void cameraFilesFoldIntoTheMountedProject();
    void phoneLayerFoldsIntoTheMountedProject();
    void foldInKeepsAnEditWaitingForTheTimer();
    void ignoredFoldIns_data();
    void ignoredFoldIns();
    void plainTakeReloadsFromDisk();
};

// Three fold-ins run on one viewer, each starting from the segment list the one before left
// behind, so the steps cannot be reordered. After each, the project in memory, the preview, the
// timeline and project.json are checked against each other.
void SessionViewerFoldInsTest::cameraFilesFoldIntoTheMountedProject()
{
    ProjectTake take;
    QVERIFY(take.make());
    const QString dir = take.dir;
    // Both files must exist in the take before they are folded in, because a path with no file
    // behind it is ignored.
    QVERIFY(makeVideo(dir + "/webcam.mov", 1, "160x160"));
    QVERIFY(makeVideo(dir + "/webcam_2.mov", 1, "160x160"));

    SessionViewer viewer;
    viewer.resize(900, 600);
    viewer.show();
    viewer.loadSession(dir);
    QVERIFY(viewer.isProjectMounted());
    QVERIFY(!viewer.project().camera.enabled);
    QCOMPARE(viewer.compositor()->cameraSlotCount(), 0);
    // Created after loadSession, so the counts below cover fold-ins and edits but nothing the
    // loading itself might announce.
    QSignalSpy saved(&viewer, &SessionViewer::projectSaved);

    // The first file turns the camera on and becomes its source; a negative
    // end is an open end. project.json holds it before any timer could run.
    viewer.absorbCameraSegment(dir + "/webcam.mov", 500, -20, 0.3);
    QCOMPARE(saved.count(), 1);
    QCOMPARE(saved.at(0).at(0).toBool(), true);
    QVERIFY(viewer.project().camera.enabled);
    QCOMPARE(viewer.project().sources.camera, QStringLiteral("webcam.mov"));
    QCOMPARE(viewer.project().camera.track, QStringLiteral("webcam.mov"));
    QCOMPARE(viewer.project().camera.offsetMs, qint64(500));
    QCOMPARE(viewer.project().camera.size, 0.3);
    QCOMPARE(cameraFiles(viewer.project()), QStringList{"webcam.mov@500-0"});
    QCOMPARE(viewer.compositor()->cameraSlotCount(), 1);
    QVERIFY(viewer.compositor()->composite()->project().camera.enabled);
    QVERIFY(viewer.inspector()->smartProject().camera.enabled);
    QVERIFY(viewer.timeline()->hasCamera());
    // The timeline counts in seconds and marks an open end with -1.0, while the project counts in
    // milliseconds and uses 0: "500-0" there is {0.5, -1.0} here.
    QCOMPARE(viewer.timeline()->cameraSegments(), (QList<Span>{{0.5, -1.0}}));
    QJsonObject disk = readJsonByPython(dir + "/project.json");
    QCOMPARE(disk.value("sources").toObject().value("camera").toString(), QStringLiteral("webcam.mov"));
    QCOMPARE(disk.value("camera").toObject().value("enabled").toBool(), true);
    QCOMPARE(disk.value("camera").toObject().value("size").toDouble(), 0.3);
    QCOMPARE(cameraFiles(disk), QStringList{"webcam.mov@500-0"});
    QCOMPARE(disk.value("background").toObject().value("padding").toDouble(), 0.1);

    // A second stretch starting before the first one is ordered in front of
    // it and ends where the first begins.
    viewer.absorbCameraSegment(dir + "/webcam_2.mov", 100, 0, 0);
    QCOMPARE(cameraFiles(viewer.project()), (QStringList{"webcam_2.mov@100-500", "webcam.mov@500-0"}));
    // The camera source follows the first stretch in time order, not the file that arrived first.
    QCOMPARE(viewer.project().sources.camera, QStringLiteral("webcam_2.mov"));
    // A size of 0 means no size was given, so the 0.3 from the first fold-in stays.
    QCOMPARE(viewer.project().camera.size, 0.3);
    QCOMPARE(viewer.compositor()->cameraSlotCount(), 2);
    QCOMPARE(viewer.timeline()->cameraSegments(), (QList<Span>{{0.1, 0.5}, {0.5, -1.0}}));
    QCOMPARE(cameraFiles(readJsonByPython(dir + "/project.json")),
             (QStringList{"webcam_2.mov@100-500", "webcam.mov@500-0"}));

    // The user switches the camera off; the same file name arriving again
    // moves its stretch and leaves the camera off.
    stage::StageControlPanel *panel = viewer.inspector();
    // A user's edit is imitated by handing the panel a changed copy of the whole project and then
    // emitting changed(). The viewer takes it over during the emit, which is why the next check
    // needs no wait.
    recording::SmartProject edited = panel->smartProject();
    edited.camera.enabled = false;
    panel->setSmartProject(edited);
    emit panel->changed();
    QVERIFY(!viewer.project().camera.enabled);
    viewer.absorbCameraSegment(dir + "/webcam_2.mov", 1200, 1800, 0);
    QVERIFY(!viewer.project().camera.enabled);
    // webcam_2.mov moves from 100 to 1200 instead of being listed twice, so webcam.mov at 500 is
    // now first and its open end closes at 1200. The last stretch keeps the end it was given,
    // 1800.
    QCOMPARE(cameraFiles(viewer.project()), (QStringList{"webcam.mov@500-1200", "webcam_2.mov@1200-1800"}));
    QVERIFY(!viewer.timeline()->hasCamera());
    // The files stay loaded in the preview; its composite draws no camera.
    QCOMPARE(viewer.compositor()->cameraSlotCount(), 2);
    QVERIFY(!viewer.compositor()->composite()->project().camera.enabled);
    disk = readJsonByPython(dir + "/project.json");
    QCOMPARE(disk.value("camera").toObject().value("enabled").toBool(), false);
    QCOMPARE(cameraFiles(disk), (QStringList{"webcam.mov@500-1200", "webcam_2.mov@1200-1800"}));

    // What was written is what a reopening shows.
    viewer.loadSession(dir);
    QVERIFY(viewer.isProjectMounted());
    QCOMPARE(cameraFiles(viewer.project()), (QStringList{"webcam.mov@500-1200", "webcam_2.mov@1200-1800"}));
    // The spans are there although the camera is still off in the reopened project: the timeline
    // keeps them apart from the on/off state that hasCamera() tells.
    QCOMPARE(viewer.timeline()->cameraSegments(), (QList<Span>{{0.5, 1.2}, {1.2, 1.8}}));
}

// Unlike the camera with its list of stretches, the phone is a single layer: a second fold-in
// replaces offset and track instead of adding to them.
void SessionViewerFoldInsTest::phoneLayerFoldsIntoTheMountedProject()
{
    ProjectTake take;
    QVERIFY(take.make());
    const QString dir = take.dir;
    QVERIFY(makeVideo(dir + "/iphone.mp4", 1, "180x320"));

    SessionViewer viewer;
    viewer.resize(900, 600);
    viewer.show();
    viewer.loadSession(dir);
    QVERIFY(viewer.isProjectMounted());
    QVERIFY(!viewer.timeline()->hasIphone());

    // The samples differ in time and in x, so the checks on index 1 would notice swapped or lost
    // samples. The first value is the time in milliseconds (t_ms on disk) and the second is x.
    const QList<recording::TrackSample> track{{0, 0.1, 0.2, 0.3, 0.4}, {1000, 0.5, 0.2, 0.3, 0.4}};
    viewer.absorbIphoneLayer(dir + "/iphone.mp4", 1500, track);
    const recording::IphoneLayer &phone = viewer.project().iphone;
    QVERIFY(phone.enabled);
    QCOMPARE(phone.path, QStringLiteral("iphone.mp4"));
    QCOMPARE(phone.offsetMs, qint64(1500));
    QCOMPARE(phone.track.size(), 2);
    QCOMPARE(phone.track.at(1).x, 0.5);
    QVERIFY(viewer.compositor()->composite()->project().iphone.enabled);
    QVERIFY(viewer.inspector()->smartProject().iphone.enabled);
    QVERIFY(viewer.timeline()->hasIphone());
    QCOMPARE(viewer.timeline()->iphoneOffset(), 1.5);
    QJsonObject disk = readJsonByPython(dir + "/project.json");
    // In memory the file name sits in iphone.path, but on disk it is stored in the "sources"
    // block, beside the camera's.
    QCOMPARE(disk.value("sources").toObject().value("iphone").toString(), QStringLiteral("iphone.mp4"));
    QJsonObject block = disk.value("iphone").toObject();
    QCOMPARE(block.value("enabled").toBool(), true);
    QCOMPARE(block.value("offset_ms").toInteger(), qint64(1500));
    const QJsonArray samples = block.value("track").toArray();
    QCOMPARE(samples.size(), 2);
    QCOMPARE(samples.at(1).toObject().value("t_ms").toInteger(), qint64(1000));
    QCOMPARE(samples.at(1).toObject().value("x").toDouble(), 0.5);

    // A phone that started before the take keeps its offset as given; the
    // timeline draws it from the start.
    viewer.absorbIphoneLayer(dir + "/iphone.mp4", -300, {});
    QCOMPARE(viewer.project().iphone.offsetMs, qint64(-300));
    // An empty track counts as the new track and clears the two samples from before; it does not
    // mean "keep the old one".
    QVERIFY(viewer.project().iphone.track.isEmpty());
    // The timeline stops at zero: 1500 ms was shown as 1.5 s, but -300 ms becomes 0.0, while the
    // project and the file keep -300.
    QCOMPARE(viewer.timeline()->iphoneOffset(), 0.0);
    block = readJsonByPython(dir + "/project.json").value("iphone").toObject();
    QCOMPARE(block.value("offset_ms").toInteger(), qint64(-300));
    QVERIFY(block.value("track").toArray().isEmpty());
}

// Guards against two losses: a fold-in that writes the project as it was before the edit, and a
// reload from disk that drops an edit not yet saved.
void SessionViewerFoldInsTest::foldInKeepsAnEditWaitingForTheTimer()
{
    ProjectTake take;
    QVERIFY(take.make());
    const QString dir = take.dir;
    QVERIFY(makeVideo(dir + "/webcam.mov", 1, "160x160"));

    SessionViewer viewer;
    viewer.show();
    viewer.loadSession(dir);
    QVERIFY(viewer.isProjectMounted());
    QSignalSpy saved(&viewer, &SessionViewer::projectSaved);
    stage::StageControlPanel *panel = viewer.inspector();
    recording::SmartProject edited = panel->smartProject();
    edited.background.padding = 0.25;
    panel->setSmartProject(edited);
    emit panel->changed();
    // The event loop has not run since the edit, so the delayed save cannot have fired and the
    // padding of 0.25 exists in memory alone.
    QCOMPARE(saved.count(), 0);

    // The controller has already patched the file on disk with the webcam;
    // the viewer's write holds both the edit and the webcam.
    viewer.absorbCameraSegment(dir + "/webcam.mov", 0, 0, 0);
    // The fold-in saves within the call, so this one write has to carry the waiting edit as well.
    QCOMPARE(saved.count(), 1);
    const QJsonObject disk = readJsonByPython(dir + "/project.json");
    QCOMPARE(disk.value("background").toObject().value("padding").toDouble(), 0.25);
    QCOMPARE(cameraFiles(disk), QStringList{"webcam.mov@0-0"});
    viewer.loadSession(dir);
    QCOMPARE(viewer.project().background.padding, 0.25);
    QCOMPARE(cameraFiles(viewer.project()), QStringList{"webcam.mov@0-0"});
}

void SessionViewerFoldInsTest::ignoredFoldIns_data()
{
    // "setup" picks how the take and the path are arranged, "layer" which of the two fold-in calls
    // is made, and "warned" whether the log must name the refusal.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("layer");
    QTest::addColumn<bool>("warned");
    // Six setups for each of two layers make twelve rows. A warning is expected only where
    // something exists at the path but is not a regular file inside the take; a missing file or a
    // viewer with nothing mounted stays silent.
    for (const char *layer : {"camera", "iphone"}) {
        const QString l = QString::fromLatin1(layer);
        QTest::newRow(qPrintable(l + ": missing file")) << "missing" << l << false;
        QTest::newRow(qPrintable(l + ": file outside the take")) << "outside" << l << true;
        QTest::newRow(qPrintable(l + ": link out of the take")) << "link" << l << true;
        QTest::newRow(qPrintable(l + ": FIFO inside the take")) << "fifo" << l << true;
        QTest::newRow(qPrintable(l + ": folder without video")) << "snapshots" << l << false;
        QTest::newRow(qPrintable(l + ": nothing open")) << "unloaded" << l << false;
    }
}

void SessionViewerFoldInsTest::ignoredFoldIns()
{
    QFETCH(QString, setup);
    QFETCH(QString, layer);
    QFETCH(bool, warned);
    ProjectTake take;
    // The "snapshots" take is made plain and then loses its recording, which leaves the viewer no
    // video to mount. Its project.json is still written, so there is a file whose bytes can be
    // compared.
    QVERIFY(take.make(setup != QLatin1String("snapshots")));
    const QString dir = take.dir;
    if (setup == QLatin1String("snapshots")) {
        QFile::remove(dir + "/recording.mp4");
        recording::SmartProject project;
        QVERIFY(recording::saveProject(dir, project));
    }
    const QString outside = take.root.filePath("cam.mov");
    QVERIFY(makeVideo(outside, 1, "160x160"));
    QString path = dir + "/cam.mov";
    // "missing" creates nothing at the path. "snapshots" and "unloaded" get a real copy of the
    // video, so there the refusal can only come from the viewer's state and not from the file. The
    // FIFO has no writer: a plain open for reading would block, so the test would hang if the
    // viewer opened it that way.
    if (setup == QLatin1String("outside"))
        path = outside;
    else if (setup == QLatin1String("link"))
        QVERIFY(QFile::link(outside, path));
    else if (setup == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (setup != QLatin1String("missing"))
        QVERIFY(QFile::copy(outside, path));

    SessionViewer viewer;
    viewer.show();
    viewer.loadSession(dir);
    QCOMPARE(viewer.isCompositeMounted(), setup != QLatin1String("snapshots"));
    // Unloading comes before the bytes are read and the spy is set, so anything it writes or
    // announces is not blamed on the fold-in.
    if (setup == QLatin1String("unloaded"))
        viewer.unloadSession();
    const QByteArray before = readBytes(dir + "/project.json");
    const QByteArray sessionBefore = readBytes(dir + "/session.json");
    // Kept from before the call, because whether the camera is on may depend on the setup; the
    // other fields are checked against fixed empty values.
    const recording::SmartProject shown = viewer.project();
    QSignalSpy saved(&viewer, &SessionViewer::projectSaved);

    test::LogCapture log;
    if (layer == QLatin1String("camera"))
        viewer.absorbCameraSegment(path, 100, 0, 0.4);
    else
        viewer.absorbIphoneLayer(path, 100, {{0, 0.1, 0.1, 0.2, 0.2}});
    QCOMPARE(saved.count(), 0);
    QCOMPARE(readBytes(dir + "/project.json"), before);
    QCOMPARE(readBytes(dir + "/session.json"), sessionBefore);
    QCOMPARE(viewer.project().camera.enabled, shown.camera.enabled);
    QVERIFY(viewer.project().camera.segments.isEmpty());
    QVERIFY(!viewer.project().iphone.enabled);
    QVERIFY(viewer.project().iphone.path.isEmpty());
    // The capture starts just before the fold-in, so a warned row expects exactly one message and
    // the others none.
    QCOMPARE(log.count(QStringLiteral("fold-in ignored: not a file inside the session folder")), warned ? 1 : 0);
}

// One viewer goes through three plain takes: a project that appears on disk behind it, an edit
// that turns the take into a project, and the phone's version of the first case.
void SessionViewerFoldInsTest::plainTakeReloadsFromDisk()
{
    ProjectTake take;
    QVERIFY(take.make(false));
    const QString dir = take.dir;
    QVERIFY(makeVideo(dir + "/webcam.mov", 1, "160x160"));

    SessionViewer viewer;
    viewer.show();
    viewer.loadSession(dir);
    QVERIFY(viewer.isCompositeMounted());
    QVERIFY(!viewer.isProjectMounted());

    // session.json does not name a project yet: nothing to reload, and the
    // plain take is not patched in memory either.
    test::LogCapture log;
    viewer.absorbCameraSegment(dir + "/webcam.mov", 0, 0, 0);
    QVERIFY(!viewer.isProjectMounted());
    QVERIFY(viewer.project().camera.segments.isEmpty());
    QVERIFY(!QFile::exists(dir + "/project.json"));
    // The same capture runs through the first take, so this 0 and the 1 further down together show
    // that only the second call reloaded.
    QCOMPARE(log.count(QStringLiteral("reloading the project from disk")), 0);

    // The project with the webcam is written behind the viewer's back (a
    // late webcam folded into the plain take).
    recording::SmartProject onDisk;
    onDisk.sources.screen = "recording.mp4";
    onDisk.sources.camera = "webcam.mov";
    onDisk.camera.enabled = true;
    // The camera is given in its short form, track and offset without a segment list, so the
    // reload must cope with that form too.
    onDisk.camera.track = "webcam.mov";
    onDisk.camera.offsetMs = 400;
    QVERIFY(recording::saveProject(dir, onDisk));
    // This mark is what changes the outcome: the fold-in call above was made for the same file and
    // did nothing while session.json named no project.
    QVERIFY(recording::markSessionAsProject(dir));

    viewer.absorbCameraSegment(dir + "/webcam.mov", 400, 0, 0);
    QVERIFY(viewer.isProjectMounted());
    QVERIFY(viewer.project().camera.enabled);
    QCOMPARE(viewer.project().camera.offsetMs, qint64(400));
    QCOMPARE(viewer.compositor()->cameraSlotCount(), 1);
    QVERIFY(viewer.timeline()->hasCamera());
    QCOMPARE(log.count(QStringLiteral("reloading the project from disk")), 1);
    // The project on disk kept its webcam.
    const QJsonObject disk = readJsonByPython(dir + "/project.json");
    // Either way of storing a single file, list or short form, reads as this text, so the check
    // does not depend on which one is on disk.
    QCOMPARE(cameraFiles(disk), QStringList{"webcam.mov@400-0"});
    QCOMPARE(disk.value("camera").toObject().value("enabled").toBool(), true);

    // An edit of a plain take makes it a project on disk at once: a webcam
    // folded in afterwards joins that project, and the edit stays with it.
    ProjectTake editedTake;
    QVERIFY(editedTake.make(false));
    QVERIFY(makeVideo(editedTake.dir + "/webcam.mov", 1, "160x160"));
    // Loading another take replaces the first one, so the viewer is back to a plain take with no
    // project mounted.
    viewer.loadSession(editedTake.dir);
    QVERIFY(!viewer.isProjectMounted());
    stage::StageControlPanel *panel = viewer.inspector();
    recording::SmartProject edited = panel->smartProject();
    edited.background.padding = 0.3;
    panel->setSmartProject(edited);
    emit panel->changed();
    QVERIFY(viewer.isProjectMounted());
    // Read straight after the emit, with no wait: the first edit marks the session at once instead
    // of leaving it to the save timer.
    QCOMPARE(readJsonByPython(editedTake.dir + "/session.json").value("format").toString(), QStringLiteral("project"));
    viewer.absorbCameraSegment(editedTake.dir + "/webcam.mov", 400, 0, 0);
    const QJsonObject folded = readJsonByPython(editedTake.dir + "/project.json");
    QCOMPARE(cameraFiles(folded), QStringList{"webcam.mov@400-0"});
    QCOMPARE(folded.value("background").toObject().value("padding").toDouble(), 0.3);

    // The same through the phone's layer, into another plain take.
    ProjectTake phoneTake;
    QVERIFY(phoneTake.make(false));
    QVERIFY(makeVideo(phoneTake.dir + "/iphone.mp4", 1, "180x320"));
    viewer.loadSession(phoneTake.dir);
    QVERIFY(!viewer.isProjectMounted());
    recording::SmartProject phoneProject;
    phoneProject.sources.screen = "recording.mp4";
    phoneProject.iphone.enabled = true;
    phoneProject.iphone.path = "iphone.mp4";
    phoneProject.iphone.offsetMs = 700;
    QVERIFY(recording::saveProject(phoneTake.dir, phoneProject));
    QVERIFY(recording::markSessionAsProject(phoneTake.dir));
    // The offset passed here equals the 700 ms on disk, and the timeline shows it as 0.7 s.
    viewer.absorbIphoneLayer(phoneTake.dir + "/iphone.mp4", 700, {});
    QVERIFY(viewer.isProjectMounted());
    QVERIFY(viewer.project().iphone.enabled);
    QCOMPARE(viewer.timeline()->iphoneOffset(), 0.7);
}

// Supplies main() for the test class. The .moc file has to be included after it because a class
// with Q_OBJECT is declared in this .cpp and not in a header.
VELMARINTH_TEST_MAIN(SessionViewerFoldInsTest)
#include "tst_session_viewer_foldins.moc"
