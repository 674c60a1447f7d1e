// The program's own session viewer reached through the controller: opening
// a take from the library lands it in the stage page's viewer, and webcam
// and phone recordings folded into the take on screen reach that viewer
// (while folds into other takes only change their folders).
#include "ai/AIService.h"
#include "app/controller/VelmarinthApp.h"
#include "auth/UserProfile.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "gui/SessionViewer.h"
#include "gui/TimelineBar.h"
#include "recording/edit/ProjectFile.h"
#include "recording/edit/ProjectFromRecording.h"
#include "stage/CompositorPreview.h"
#include "stage/StageControlPanel.h"
#include "tests/controller/LibraryViewDoubles.h"
#include "tests/support/JsonFiles.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmarinth;
using velmarinth::test::readJsonByPython;

namespace {

// Drives a whole VelmarinthApp over takes on disk and checks what its window's SessionViewer holds
// afterwards. The helpers render short ffmpeg clips and save project folders under a temporary
// sessions root. Tests that open a take store that root in the settings before they build the app,
// then go through onSessionClicked and read the result from the viewer, the window's page and
// project.json. The test of the AI service and balance needs no take: it swaps in view doubles
// that record what the controller hands them.
bool makeVideo(const QString &path, const QString &size, QByteArray *output)
{
    // The file: prefix keeps ffmpeg from reading a colon in the path as a protocol name. The
    // yuv420p format halves the colour planes both ways, so width and height in size must be even.
    // At 25 frames a second for 2 seconds the clip has 50 frames.
    return test::runProcess(AppPaths::ffmpegPath(),
                            {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc2=s=" + size + ":r=25:d=2", "-c:v", "libx264", "-preset", "ultrafast",
                             "-pix_fmt", "yuv420p", "file:" + path},
                            output, 120000)
           == 0;
}

// A take with its recording, saved as a project without camera or phone.
bool makeProjectTake(const QString &dir)
{
    QByteArray output;
    // If the folder cannot be made, ffmpeg is not run and the warning below prints an empty
    // output.
    if (!QDir().mkpath(dir) || !makeVideo(dir + "/recording.mp4", "320x240", &output)) {
        qWarning() << output;
        return false;
    }
    QFile meta(dir + "/session.json");
    if (!meta.open(QIODevice::WriteOnly))
        return false;
    // The duration matches the 2 second clip that makeVideo renders.
    meta.write(QJsonDocument(QJsonObject{{"duration", 2.0}, {"source", "screen"}}).toJson());
    // Closing flushes the buffered JSON, so later readers of session.json find it complete.
    meta.close();
    recording::SmartProject project;
    // A bare file name, relative to the take's folder; it has to match the name the clip was
    // rendered under above.
    project.sources.screen = "recording.mp4";
    // The order matters: the folder is marked as a project only once the project has been saved.
    return recording::saveProject(dir, project) && recording::markSessionAsProject(dir);
}

} // namespace

// The slots share one SettingsStore, so a test that depends on the sessions folder must save its
// own root and not rely on what an earlier one left there.
class TestControllerViewer : public QObject {
    Q_OBJECT
private slots:
    // Builds its take by hand instead of with makeProjectTake: only a recording and session.json,
    // no saved project, so this covers opening a plain recording.
    void sessionClickOpensTheWindowsViewer()
    {
        QTemporaryDir dir;
        const QString root = dir.path() + "/sessions";
        const QString take = root + "/20240501_093000";
        QVERIFY(QDir().mkpath(take));
        QByteArray output;
        const int rc = test::runProcess(AppPaths::ffmpegPath(),
                                        {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc2=s=320x240:r=25:d=2", "-c:v", "libx264", "-preset", "ultrafast",
                                         "-pix_fmt", "yuv420p", "file:" + take + "/recording.mp4"},
                                        &output, 120000);
        QVERIFY2(rc == 0, output.constData());
        QFile meta(take + "/session.json");
        QVERIFY(meta.open(QIODevice::WriteOnly));
        meta.write(QJsonDocument(QJsonObject{{"duration", 2.0},
                                             {"start_time", "2024-05-01T09:30:00"},
                                             {"source", "screen"}})
                       .toJson());
        meta.close();
        SettingsStore::instance().save({{QStringLiteral("sessions_folder"), root}});

        // Declared after dir, so the app is destroyed first and the temporary folder is deleted
        // only when no window is using it.
        VelmarinthApp app;
        SessionViewer *viewer = app.mainWindow()->sessionViewer;
        QVERIFY(viewer);
        // The cast gives both sides the interface's pointer type, so this checks that the
        // controller talks to the window's own viewer object.
        QCOMPARE(app.libraryViews().viewer, static_cast<SessionViewerInterface *>(viewer));
        app.onSessionClicked(take);
        // Checked without running the event loop: the take must be open by the time
        // onSessionClicked returns.
        QCOMPARE(viewer->sessionDir(), take);
        QVERIFY(viewer->isCompositeMounted());
        QVERIFY(!viewer->isSnapshotOnly());
        QCOMPARE(app.mainWindow()->currentPage(), MainWindow::StagePage);
    }

    // The take's folder removed while it is open in the editor: the user is
    // told which folder went, the window goes back to the library, and the
    // library no longer lists it.
    void folderRemovedWhileOpenGoesBackToTheLibrary()
    {
        QTemporaryDir dir;
        const QString root = dir.path() + "/sessions";
        const QString take = root + "/20240501_093000";
        QVERIFY(makeProjectTake(take));
        SettingsStore::instance().save({{QStringLiteral("sessions_folder"), root}});

        VelmarinthApp app;
        SessionViewer *viewer = app.mainWindow()->sessionViewer;
        app.onSessionClicked(take);
        QCOMPARE(viewer->sessionDir(), take);
        QCOMPARE(app.mainWindow()->currentPage(), MainWindow::StagePage);

        QVERIFY(QDir(take).removeRecursively());
        // The removal is noticed only while events run, so this polls for up to 10 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(app.mainWindow()->currentPage(), MainWindow::MainPage, 10000);
        // A plain compare is enough here: the viewer must already have let go of the take when the
        // library page shows.
        QCOMPARE(viewer->sessionDir(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(app.takeWarningBox(), 5000);
        auto *box = qobject_cast<QMessageBox *>(app.takeWarningBox());
        // The cast gives null for any other kind of widget, which would crash the text check
        // below.
        QVERIFY(box);
        QVERIFY2(box->text().contains(take), qPrintable(box->text()));
        box->close();
        // A late save from the editor could have created the folder again; it must stay gone.
        QVERIFY(!QFileInfo::exists(take));
    }

    // The editor's director sends its commands through the controller's one
    // AI service and shows the balance of the latest profile: the monthly
    // part plus the bonus, and the monthly allowance.
    void viewerGetsTheServiceAndTheBalance()
    {
        VelmarinthApp app;
        SessionViewer *window = app.mainWindow()->sessionViewer;
        QVERIFY(window);
        QCOMPARE(window->aiService(), app.aiService());

        testing::LibraryDoubles doubles;
        app.setLibraryViews(doubles.views());
        // Views set after start-up must be given the service too, not just the ones the window
        // began with.
        QCOMPARE(doubles.viewer.aiService, app.aiService());
        Auth::UserProfile profile;
        profile.email = QStringLiteral("ada@example.com");
        // The total of the two parts below: 450 monthly plus 30 bonus makes 480.
        profile.tokensRemaining = 480;
        profile.monthlyRemaining = 450;
        profile.bonusTokens = 30;
        profile.monthlyTokenLimit = 500;
        app.onUserProfileUpdated(profile);
        QCOMPARE(doubles.viewer.tokensLeft, 480);
        // The limit is the monthly allowance alone; the 30 bonus tokens do not raise it to 530.
        QCOMPARE(doubles.viewer.tokenLimit, 500);
        // The stage's Undo (the header's button, Ctrl+Z) reaches the viewer.
        emit app.mainWindow()->undoRequested();
        QCOMPARE(doubles.viewer.undos, 1);
        // The doubles are declared after the app and so die before it; detaching them keeps the
        // controller from holding dangling pointers while it shuts down.
        app.setLibraryViews({});
    }

    void sidecarFoldsReachOnlyTheTakeOnScreen()
    {
        QTemporaryDir dir;
        const QString root = dir.path() + "/sessions";
        const QString shown = root + "/20240501_093000";
        const QString other = root + "/20240501_100000";
        QVERIFY(makeProjectTake(shown));
        QVERIFY(makeProjectTake(other));
        QByteArray output;
        // The source clips lie beside the sessions folder, not in it, so they are input for the
        // folds and not takes themselves.
        for (const char *name : {"cam_a.mov", "cam_b.mov"})
            QVERIFY2(makeVideo(dir.filePath(name), "160x160", &output), output.constData());
        for (const char *name : {"phone_a.mp4", "phone_b.mp4"})
            QVERIFY2(makeVideo(dir.filePath(name), "180x320", &output), output.constData());
        SettingsStore::instance().save({{QStringLiteral("sessions_folder"), root}});

        VelmarinthApp app;
        SessionViewer *viewer = app.mainWindow()->sessionViewer;
        app.onSessionClicked(shown);
        QVERIFY(viewer->isProjectMounted());

        // An edit still waiting for the viewer's save timer when the webcam
        // arrives: both end up in the project, on screen and on disk.
        stage::StageControlPanel *panel = viewer->inspector();
        // A copy: changing it does not touch the panel until it is set back.
        recording::SmartProject edited = panel->smartProject();
        edited.background.padding = 0.2;
        panel->setSmartProject(edited);
        // Emitted by hand in place of a user's edit. The test runs no event loop between this and
        // the fold, so the save timer has no chance to write the padding first.
        emit panel->changed();
        // The last two arguments come back below as the camera size, 0.25, and the end of its
        // single segment, 1500 ms, which is shorter than the 2 second clip.
        app.foldWebcamSidecarIntoSession(dir.filePath("cam_a.mov"), shown, 0.25, 1500);
        QCOMPARE(viewer->sessionDir(), shown);
        QVERIFY(viewer->project().camera.enabled);
        QCOMPARE(viewer->project().sources.camera, QStringLiteral("webcam.mov"));
        QCOMPARE(viewer->project().camera.segments.size(), 1);
        QCOMPARE(viewer->project().camera.segments.at(0).endMs, qint64(1500));
        QCOMPARE(viewer->project().camera.size, 0.25);
        QCOMPARE(viewer->project().background.padding, 0.2);
        QCOMPARE(viewer->compositor()->cameraSlotCount(), 1);
        // Python reads the file, so the check does not lean on the program's own project loader.
        QJsonObject disk = readJsonByPython(shown + "/project.json");
        QCOMPARE(disk.value("background").toObject().value("padding").toDouble(), 0.2);
        QCOMPARE(disk.value("camera").toObject().value("track").toString(), QStringLiteral("webcam.mov"));
        QCOMPARE(disk.value("camera").toObject().value("segments").toArray().at(0).toObject().value("end_ms").toInteger(),
                 qint64(1500));

        app.foldIPhoneSidecarIntoSession(dir.filePath("phone_a.mp4"), shown);
        QVERIFY(viewer->project().iphone.enabled);
        QCOMPARE(viewer->project().iphone.path, QStringLiteral("iphone.mp4"));
        QVERIFY(viewer->timeline()->hasIphone());
        disk = readJsonByPython(shown + "/project.json");
        QCOMPARE(disk.value("sources").toObject().value("iphone").toString(), QStringLiteral("iphone.mp4"));
        // The second fold must not lose the earlier edit by writing back an older project.
        QCOMPARE(disk.value("background").toObject().value("padding").toDouble(), 0.2);

        // Folds into another take patch that take's folder only.
        const recording::SmartProject before = viewer->project();
        app.foldWebcamSidecarIntoSession(dir.filePath("cam_b.mov"), other, 0, 0);
        app.foldIPhoneSidecarIntoSession(dir.filePath("phone_b.mp4"), other);
        QCOMPARE(viewer->sessionDir(), shown);
        QCOMPARE(viewer->project().camera.segments.size(), before.camera.segments.size());
        QCOMPARE(viewer->project().camera.segments.at(0).endMs, qint64(1500));
        QCOMPARE(viewer->project().iphone.path, before.iphone.path);
        // Comparing the whole project as JSON also catches changes in fields not named above.
        QCOMPARE(recording::projectToJson(viewer->project()), recording::projectToJson(before));
        QVERIFY(QFileInfo(other + "/webcam.mov").isFile());
        QVERIFY(QFileInfo(other + "/iphone.mp4").isFile());
        const QJsonObject otherDisk = readJsonByPython(other + "/project.json");
        QCOMPARE(otherDisk.value("camera").toObject().value("track").toString(), QStringLiteral("webcam.mov"));
        QCOMPARE(otherDisk.value("sources").toObject().value("iphone").toString(), QStringLiteral("iphone.mp4"));
        // Here disk still holds the reading taken after the phone fold, so the shown take's file
        // must have the same content as before the folds into the other take.
        QCOMPARE(readJsonByPython(shown + "/project.json"), disk);
    }
};

// A fixed time zone keeps local times independent of the machine's settings.
VELMARINTH_TEST_MAIN_FIRST(TestControllerViewer, QApplication, qputenv("TZ", "UTC"))
#include "tst_controller_viewer.moc"
