// Where a desktop take's end lands, through the real controller and the
// real desktop-recording controller (a stand-in capture source that reports
// the take folder the test gives it), with doubles of the library widgets:
// the review of the new session (as a project when Smart Capture is on,
// written before the viewer opens it), the newest library session when the
// reported folder is gone or was never reported, and the idle console when
// the library is empty. The library's lists are rescanned at the end so
// they name the new take.

#include "app/controller/VelmarinthApp.h"
#include "foundation/SettingsStore.h"
#include "gui/FloatingToolbar.h"
#include "gui/MainWindow.h"
#include "recording/archive/SessionArchive.h"
#include "recording/capture/DesktopRecordingController.h"
#include "tests/controller/LibraryViewDoubles.h"
#include "tests/controller/QuietCaptureSource.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace velmarinth;
using recording::CaptureMode;

namespace {

// Generous: CI runs this on two loaded cores, twice (one tree sanitized).
constexpr int kWaitMs = 60000;

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A recorded take as the library sees one: a non-empty recording and its
// session.json.
bool makeTake(const QString &dir)
{
    const QJsonObject session {{"session_id", QFileInfo(dir).fileName()},
                               {"duration", 4.0},
                               {"capture_mode", "full"},
                               {"start_time", "2026-03-10T09:15:00.000"}};
    return writeFile(dir + QStringLiteral("/recording.mp4"), "ftyp isom recorded take")
        && writeFile(dir + QStringLiteral("/session.json"), QJsonDocument(session).toJson());
}

// The viewer double that also notes whether the folder it is asked to open
// is a project by then (a smart take opens as one).
class ProjectNotingViewer : public testing::ViewerDouble {
public:
    using ViewerDouble::ViewerDouble;
    void loadSession(const QString &sessionDir) override
    {
        projectAtLoad << QFileInfo::exists(sessionDir + QStringLiteral("/project.json"));
        ViewerDouble::loadSession(sessionDir);
    }
    QList<bool> projectAtLoad;
};

// A started controller over its own sessions folder, the library widgets'
// doubles in place and a desktop take whose source reports `dir`.
struct Rig {
    QTemporaryDir scratch;
    QString root;
    std::unique_ptr<VelmarinthApp> app;
    testing::LibraryDoubles doubles;
    ProjectNotingViewer viewer {&doubles.log};
    test::QuietCaptureSource *source = nullptr;
    QString reported;
    bool made = true; // the library's takes are on disk

    // `sessions`: takes already in the library when the program starts.
    explicit Rig(bool smart, const QStringList &sessions = {})
    {
        root = scratch.path() + QStringLiteral("/sessions");
        QDir().mkpath(root);
        for (const QString &name : sessions)
            made = makeTake(folder(name)) && made;
        SettingsStore::instance().save({{QStringLiteral("sessions_folder"), root}});
        app = std::make_unique<VelmarinthApp>(VelmarinthApp::NetworkPorts::anyOnLoopback());
        app->mainWindow()->show();
        app->init();
        doubles.home.smartCapture = smart;
        LibraryViews views = doubles.views();
        views.viewer = &viewer;
        app->setLibraryViews(views);
        app->desktopRecording()->setSourceFactory(
            [this](CaptureMode, QObject *parent, std::function<void(const QString &)>) {
                source = new test::QuietCaptureSource(parent);
                source->dir = reported;
                return source;
            });
    }
    ~Rig()
    {
        if (app)
            app->shutdown();
    }

    QString folder(const QString &name) const { return root + QLatin1Char('/') + name; }

    // The console's record request through the real countdown.
    bool startTake()
    {
        app->onConsoleRecordRequested(QStringLiteral("full"), false, false);
        return QTest::qWaitFor([this] { return app->desktopRecording()->isRecording(); }, kWaitMs);
    }
    // Whatever scan init started is over and its list shown.
    bool libraryIdle()
    {
        return QTest::qWaitFor([this] { return !app->sessionArchive()->isScanning(); }, kWaitMs);
    }
    QStringList drawerFolders() const
    {
        QStringList dirs;
        for (const QJsonValue &record : doubles.drawer.records)
            dirs << record.toObject().value(QLatin1String("session_dir")).toString();
        return dirs;
    }
};

} // namespace

class ControllerDesktopTakeEndTest : public QObject {
    Q_OBJECT

private slots:
    void newTakeOpensInTheReview_data();
    void newTakeOpensInTheReview();
    void missingFolderFallsBackToTheNewestSession_data();
    void missingFolderFallsBackToTheNewestSession();
    void emptyLibraryStaysIdle();
};

void ControllerDesktopTakeEndTest::newTakeOpensInTheReview_data()
{
    QTest::addColumn<bool>("smart");
    QTest::newRow("smart capture on") << true;
    QTest::newRow("smart capture off") << false;
}

// The take's own folder is reviewed. With Smart Capture on, the folder is a
// project before the viewer first opens it; off, no project is written.
// The drawer lists the new take once the rescan the end started is done.
void ControllerDesktopTakeEndTest::newTakeOpensInTheReview()
{
    QFETCH(bool, smart);
    Rig rig(smart);
    QVERIFY(rig.libraryIdle());
    QVERIFY(rig.drawerFolders().isEmpty());
    const QString take = rig.folder(QStringLiteral("20260310_091500"));
    rig.reported = take;
    QVERIFY(rig.startTake());
    QVERIFY(makeTake(take));
    test::LogCapture log;

    rig.app->desktopRecording()->requestStop();

    QCOMPARE(rig.doubles.log.starting(QStringLiteral("viewer.loadSession")).value(0),
             QStringLiteral("viewer.loadSession(%1)").arg(take));
    QCOMPARE(rig.app->mainWindow()->currentPage(), MainWindow::StagePage);
    QVERIFY(rig.app->mainWindow()->isVisible());
    QVERIFY(!rig.app->mainWindow()->floatingToolbar->isPinned());
    QVERIFY(!log.matching(QStringLiteral("Session end: landing directly in review for")).isEmpty());
    QCOMPARE(rig.viewer.projectAtLoad.value(0), smart);
    QCOMPARE(QFileInfo::exists(take + QStringLiteral("/project.json")), smart);
    if (smart) {
        // The session points at its project.
        QFile session(take + QStringLiteral("/session.json"));
        QVERIFY(session.open(QIODevice::ReadOnly));
        const QJsonObject record = QJsonDocument::fromJson(session.readAll()).object();
        QCOMPARE(record.value(QLatin1String("format")).toString(), QStringLiteral("project"));
        QCOMPARE(record.value(QLatin1String("project_path")).toString(), QStringLiteral("project.json"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(rig.drawerFolders().contains(take), kWaitMs);
}

void ControllerDesktopTakeEndTest::missingFolderFallsBackToTheNewestSession_data()
{
    // What the take reports, and whether the library's last scan still
    // lists the reported folder (deleted after that scan).
    QTest::addColumn<bool>("reportFolder");
    QTest::addColumn<bool>("scannedBeforeDeletion");
    QTest::newRow("deleted, unknown to the library") << true << false;
    QTest::newRow("deleted after the library listed it") << true << true;
    QTest::newRow("none reported") << false << false;
}

// The newest session that is still there is reviewed instead, never the
// gone folder, even when the library's list still names it.
void ControllerDesktopTakeEndTest::missingFolderFallsBackToTheNewestSession()
{
    QFETCH(bool, reportFolder);
    QFETCH(bool, scannedBeforeDeletion);
    Rig rig(false, {QStringLiteral("20260101_080000"), QStringLiteral("20260102_080000")});
    QVERIFY(rig.made);
    const QString newest = rig.folder(QStringLiteral("20260102_080000"));
    const QString take = rig.folder(QStringLiteral("20260103_080000"));
    rig.reported = reportFolder ? take : QString();
    QVERIFY(rig.libraryIdle());
    QVERIFY(rig.startTake());
    if (reportFolder) {
        QVERIFY(makeTake(take));
        if (scannedBeforeDeletion) {
            rig.app->sessionArchive()->refresh();
            QCOMPARE(rig.app->sessionArchive()->list().value(0).dir, take);
        }
        QVERIFY(QDir(take).removeRecursively());
    }

    rig.app->desktopRecording()->requestStop();

    QCOMPARE(rig.doubles.log.starting(QStringLiteral("viewer.loadSession")),
             QStringList {QStringLiteral("viewer.loadSession(%1)").arg(newest)});
    QCOMPARE(rig.app->mainWindow()->currentPage(), MainWindow::StagePage);
    QVERIFY(!QFileInfo::exists(take));
}

// Nothing reported and nothing in the library: the review gets an empty
// folder and the console stays idle with its toolbar pinned; no project is
// written anywhere, Smart Capture on or not.
void ControllerDesktopTakeEndTest::emptyLibraryStaysIdle()
{
    Rig rig(true);
    QVERIFY(rig.libraryIdle());
    QVERIFY(rig.startTake());
    const MainWindow::Page before = rig.app->mainWindow()->currentPage();
    test::LogCapture log;

    rig.app->desktopRecording()->requestStop();

    QVERIFY(rig.doubles.log.starting(QStringLiteral("viewer.loadSession")).isEmpty());
    QCOMPARE(rig.app->mainWindow()->currentPage(), before);
    QVERIFY(rig.app->mainWindow()->currentPage() != MainWindow::StagePage);
    QVERIFY(rig.app->mainWindow()->floatingToolbar->isPinned());
    QVERIFY(!log.matching(QStringLiteral("Session end: no recording/snapshots in")).isEmpty());
    QVERIFY(!log.matching(QStringLiteral("the library holds no session")).isEmpty());
    QVERIFY(QDir(rig.root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

VELMARINTH_TEST_MAIN(ControllerDesktopTakeEndTest)
#include "tst_controller_desktop_take_end.moc"
