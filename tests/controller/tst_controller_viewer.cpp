// The program's own session viewer reached through the controller: opening
// a take from the library lands it in the stage page's viewer.
#include "app/controller/VelmarinthApp.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "gui/SessionViewer.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmarinth;

class TestControllerViewer : public QObject {
    Q_OBJECT
private slots:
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

        VelmarinthApp app;
        SessionViewer *viewer = app.mainWindow()->sessionViewer;
        QVERIFY(viewer);
        QCOMPARE(app.libraryViews().viewer, static_cast<SessionViewerInterface *>(viewer));
        app.onSessionClicked(take);
        QCOMPARE(viewer->sessionDir(), take);
        QVERIFY(viewer->isCompositeMounted());
        QVERIFY(!viewer->isSnapshotOnly());
        QCOMPARE(app.mainWindow()->currentPage(), MainWindow::StagePage);
    }
};

VELMARINTH_TEST_MAIN_FIRST(TestControllerViewer, QApplication, qputenv("TZ", "UTC"))
#include "tst_controller_viewer.moc"
