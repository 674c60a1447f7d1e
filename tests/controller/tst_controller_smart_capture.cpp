// Smart capture after a take, through the application controller: the
// post-processing of a test-made desktop-take folder (testsrc2 at 1920 ×
// 1080, 30 fps) writes the click snapshots, merges them into session.json
// with every other key kept, and the library counts them; missing inputs
// and the two flags; and the desktop take's end, which post-processes a
// smart-capture take a moment later with the console's cursor style.

#include "app/controller/VelmarinthApp.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "recording/archive/SessionArchive.h"
#include "recording/capture/DesktopCaptureSource.h"
#include "recording/capture/DesktopRecordingController.h"
#include "tests/controller/LibraryViewDoubles.h"
#include "tests/controller/QuietCaptureSource.h"
#include "tests/support/FifoWatchdog.h"
#include "tests/support/JsonFiles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"
#include "tests/support/netns/NetworkLab.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

#include <sys/stat.h>
#include <unistd.h>

using namespace velmarinth;
using velmarinth::test::readJsonObject;
using namespace velmarinth::testing;
using recording::CaptureMode;

namespace {

void writeObject(const QString &path, const QJsonObject &object)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(object).toJson());
}

// The desktop take's own keys (and one nobody knows): all must survive.
QJsonObject takeRecord()
{
    return {{"session_id", "20260310_091500"},
            {"start_time", "2026-03-10T09:15:00.000"},
            {"duration", 12.0},
            {"canvas", "1920x1080"},
            {"capture_mode", "full"},
            {"mp4_path", "recording.mp4"},
            {"tools_baked", false},
            {"someone_elses_key", QJsonObject {{"kept", true}}}};
}

// Presses at 5000 ms in the middle (a zoom 4550–6200 ms) and at 9000 ms
// near the top-left (8550–10200 ms), with pointer moves between.
QJsonObject clicksRecord()
{
    const QJsonArray events {
        QJsonObject {{"t", 4000}, {"x", 900}, {"y", 500}, {"type", 0}},
        QJsonObject {{"t", 5000}, {"x", 960}, {"y", 540}, {"type", 1}},
        QJsonObject {{"t", 7000}, {"x", 300}, {"y", 200}, {"type", 0}},
        QJsonObject {{"t", 9000}, {"x", 200}, {"y", 150}, {"type", 1}},
    };
    return {{"version", 1},
            {"t0_basis", "recording_start"},
            {"geometry",
             QJsonObject {{"originXpts", 0}, {"originYpts", 0}, {"pxPerPt", 1}, {"videoW", 1920}, {"videoH", 1080}}},
            {"events", events}};
}

int watcherCount(const QObject &app)
{
    return int(app.findChildren<QFutureWatcher<QJsonArray> *>().size());
}

} // namespace

class ControllerSmartCaptureTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    QString m_root;  // the sessions folder
    QString m_video; // 12 s of testsrc2, 1920 × 1080, 30 fps

    // A desktop take's folder in the sessions folder: the recording (a hard
    // link of the test-made one), clicks.json and session.json.
    QString makeTake(const QString &name, bool clicks = true, bool video = true)
    {
        const QString dir = m_root + "/" + name;
        QDir().mkpath(dir);
        if (video
            && ::link(QFile::encodeName(m_video).constData(), QFile::encodeName(dir + "/recording.mp4").constData())
                != 0)
            qWarning() << "could not link the recording";
        if (clicks)
            writeObject(dir + "/clicks.json", clicksRecord());
        writeObject(dir + "/session.json", takeRecord());
        return dir;
    }

    void checkSnapshots(const QString &take, VelmarinthApp &app)
    {
        const QJsonObject after = readJsonObject(take + "/session.json");
        const QJsonArray keyframes = after.value("keyframes").toArray();
        QCOMPARE(keyframes.size(), 2);
        const QJsonObject before = takeRecord();
        for (auto it = before.begin(); it != before.end(); ++it)
            QCOMPARE(after.value(it.key()), it.value());
        QCOMPARE(keyframes.at(0).toObject().value("timestamp_ms").toInteger(), 5375);
        QCOMPARE(keyframes.at(1).toObject().value("timestamp_ms").toInteger(), 9375);
        for (const char *id : {"kf_001", "kf_002"}) {
            QCOMPARE(QImage(take + "/keyframes/" + id + ".png").size(), QSize(1920, 1080));
            QCOMPARE(QImage(take + "/keyframes/" + id + "_thumb.png").width(), 360);
        }
        // The first picture is the frame ffmpeg itself decodes at 5.375 s.
        const QString reference = m_tmp.filePath(QFileInfo(take).fileName() + "_reference.png");
        QByteArray log;
        QCOMPARE(test::runProcess(AppPaths::ffmpegPath(),
                                  {"-hide_banner", "-loglevel", "error", "-ss", "5.375", "-i", take + "/recording.mp4",
                                   "-frames:v", "1", "-y", reference},
                                  &log),
                 0);
        QCOMPARE(QImage(take + "/keyframes/kf_001.png").convertToFormat(QImage::Format_RGB32),
                 QImage(reference).convertToFormat(QImage::Format_RGB32));

        // The library, refreshed by the merge, counts them once its scan in
        // the background is done.
        const QString id = QFileInfo(take).fileName();
        const auto counted = [&] {
            for (const recording::SessionInfo &info : app.sessionArchive()->list()) {
                if (QFileInfo(info.dir).fileName() == id)
                    return info.keyframeCount;
            }
            return -1;
        };
        QTRY_COMPARE_WITH_TIMEOUT(counted(), 2, 60000);
    }

private slots:
    void initTestCase()
    {
        m_root = m_tmp.filePath("sessions");
        QDir().mkpath(m_root);
        SettingsStore::instance().save({{QStringLiteral("sessions_folder"), m_root}});
        m_video = m_tmp.filePath("source.mp4");
        QByteArray log;
        const int rc = test::runProcess(AppPaths::ffmpegPath(),
                                        {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                         "testsrc2=size=1920x1080:rate=30:duration=12", "-c:v", "libx264", "-preset",
                                         "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-y", m_video},
                                        &log, 300000);
        QVERIFY2(rc == 0, log.constData());
    }

    // The whole post-processing of a take: the project writer is asked, the
    // snapshots are written and merged, the watcher is released.
    void postProcessesATake()
    {
        const QString take = makeTake("20260310_091500");
        LibraryDoubles doubles;
        VelmarinthApp app;
        app.setLibraryViews(doubles.views());
        const int watchers = watcherCount(app);
        test::LogCapture log;

        app.runSmartCapturePostProcess(take, true, true, 3);
        QCOMPARE(log.count(QStringLiteral("Smart capture: emitted non-destructive project \u00b7 ") + take), 1);
        QCOMPARE(readJsonObject(take + "/project.json").value("smartCapture").toBool(), true);
        QTRY_VERIFY_WITH_TIMEOUT(readJsonObject(take + "/session.json").contains("keyframes"), 240000);
        checkSnapshots(take, app);
        QCOMPARE(log.count("Smart capture: merged 2 snapshots"), 1);
        QTRY_COMPARE(watcherCount(app), watchers);
    }

    // Without clicks.json or recording.mp4 the one line is logged and
    // nothing else happens: no project, no job, session.json untouched.
    void missingInputs_data()
    {
        QTest::addColumn<bool>("clicks");
        QTest::addColumn<bool>("video");
        QTest::newRow("no clicks.json (a mirror take)") << false << true;
        QTest::newRow("no recording.mp4") << true << false;
        QTest::newRow("neither") << false << false;
    }
    void missingInputs()
    {
        QFETCH(bool, clicks);
        QFETCH(bool, video);
        const QString take = makeTake(QStringLiteral("missing_%1%2").arg(clicks).arg(video), clicks, video);
        const QByteArray before = [&] {
            QFile f(take + "/session.json");
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        VelmarinthApp app;
        const int watchers = watcherCount(app);
        test::LogCapture log;
        app.runSmartCapturePostProcess(take, true, true, 1);
        QCOMPARE(log.count(QStringLiteral("Smart capture: missing clicks.json/recording.mp4 \u00b7 ") + take), 1);
        QCOMPARE(log.count("Smart capture"), 1);
        QVERIFY(!QFileInfo::exists(take + "/project.json"));
        QCOMPARE(watcherCount(app), watchers);
        QVERIFY(!QFileInfo::exists(take + "/keyframes"));
        QFile f(take + "/session.json");
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
    }

    // Each flag does its own part only. (The recording here is no video: a
    // job that runs finds nothing to merge, and its watcher still goes.)
    void flags_data()
    {
        QTest::addColumn<bool>("emitProject");
        QTest::addColumn<bool>("extract");
        QTest::newRow("project only (a mirror take)") << true << false;
        QTest::newRow("snapshots only") << false << true;
        QTest::newRow("neither") << false << false;
    }
    void flags()
    {
        QFETCH(bool, emitProject);
        QFETCH(bool, extract);
        const QString take = makeTake(QStringLiteral("flags_%1%2").arg(emitProject).arg(extract), true, false);
        QFile bogus(take + "/recording.mp4");
        QVERIFY(bogus.open(QIODevice::WriteOnly));
        bogus.write("not a video");
        bogus.close();
        VelmarinthApp app;
        const int watchers = watcherCount(app);
        test::LogCapture log;
        app.runSmartCapturePostProcess(take, emitProject, extract, 1);
        QCOMPARE(QFileInfo::exists(take + "/project.json"), emitProject);
        QCOMPARE(watcherCount(app), watchers + (extract ? 1 : 0));
        if (extract)
            QTRY_VERIFY_WITH_TIMEOUT(log.count("snapshot extract failed at") == 2, 120000);
        QTRY_COMPARE(watcherCount(app), watchers);
        QVERIFY(!readJsonObject(take + "/session.json").contains("keyframes"));
    }

    // The take's project from a folder whose files are links or FIFOs: a
    // link inside the folder is followed, one that leads out is not read,
    // and a FIFO is refused without waiting on it (this runs on the GUI
    // thread). -1: the project is not written, nothing to compare.
    void projectFromHostileFiles_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("written");
        QTest::addColumn<int>("videoW");
        QTest::addColumn<double>("duration");
        QTest::addColumn<int>("carried");
        QTest::newRow("clicks.json links to a file inside") << "clicks-inside" << true << 1280 << 12.0 << 0;
        QTest::newRow("clicks.json links out") << "clicks-outside" << true << 1920 << 12.0 << 0;
        QTest::newRow("clicks.json is a FIFO") << "clicks-fifo" << true << 1920 << 12.0 << 0;
        QTest::newRow("session.json links out") << "session-outside" << true << 1920 << 0.0 << 0;
        QTest::newRow("session.json is a FIFO") << "session-fifo" << true << 1920 << 0.0 << 0;
        QTest::newRow("project.json links to a file inside") << "project-inside" << true << 1920 << 12.0 << 1;
        QTest::newRow("project.json links out") << "project-outside" << false << -1 << -1.0 << 0;
        QTest::newRow("project.json is a FIFO") << "project-fifo" << false << -1 << -1.0 << 0;
    }
    void projectFromHostileFiles()
    {
        QFETCH(QString, setup);
        QFETCH(bool, written);
        QFETCH(int, videoW);
        QFETCH(double, duration);
        QFETCH(int, carried);
        const QString take = makeTake("hostile_" + setup, true, false);
        QFile bogus(take + "/recording.mp4");
        QVERIFY(bogus.open(QIODevice::WriteOnly));
        bogus.write("not a video");
        bogus.close();
        const QString outside = m_tmp.filePath("outside_" + setup);
        QVERIFY(QDir().mkpath(outside));
        QJsonObject smallClicks = clicksRecord();
        smallClicks.insert("geometry", QJsonObject {{"pxPerPt", 2}, {"videoW", 1280}, {"videoH", 720}});
        QJsonObject otherTake = takeRecord();
        otherTake.insert("duration", 42.0);
        const QJsonObject earlierProject {{"sources", QJsonObject {{"iphone", "iphone.mp4"}}},
                                          {"iphone", QJsonObject {{"enabled", true}}}};
        const QString name = setup.section('-', 0, 0) + ".json";
        const QString path = take + "/" + name;
        const QJsonObject linked = name == "clicks.json" ? smallClicks
            : name == "session.json"                    ? otherTake
                                                        : earlierProject;
        QFile::remove(path);
        if (setup.endsWith("-inside")) {
            writeObject(take + "/kept_" + name, linked);
            QVERIFY(QFile::link("kept_" + name, path));
        } else if (setup.endsWith("-outside")) {
            writeObject(outside + "/" + name, linked);
            QVERIFY(QFile::link(outside + "/" + name, path));
        } else {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        }

        VelmarinthApp app;
        test::LogCapture log;
        test::FifoWatchdog watchdog({QFile::encodeName(path)}, std::chrono::seconds(30));
        app.runSmartCapturePostProcess(take, true, false, 1);
        QVERIFY2(!watchdog.stop(), "the project's reading waited on a FIFO");

        QCOMPARE(log.count("emitSmartProject: carried existing iphone layer block"), carried);
        QCOMPARE(log.count(QStringLiteral("Smart capture: emitted non-destructive project \u00b7 ") + take),
                 written ? 1 : 0);
        if (!written) {
            // What was there stays.
            QCOMPARE(QFileInfo(path).isSymLink(), setup.endsWith("-outside"));
            if (setup.endsWith("-outside"))
                QCOMPARE(readJsonObject(outside + "/" + name), earlierProject);
            return;
        }
        const QJsonObject project = readJsonObject(take + "/project.json");
        QCOMPARE(project.value("smartCapture").toBool(), true);
        QCOMPARE(project.value("geometry").toObject().value("videoW").toInt(), videoW);
        QCOMPARE(project.value("geometry").toObject().value("pxPerPt").toDouble(), videoW == 1280 ? 2.0 : 1.0);
        QCOMPARE(project.value("duration").toDouble(), duration);
        QCOMPARE(project.contains("iphone"), carried > 0);
        if (setup.endsWith("-outside"))
            QCOMPARE(readJsonObject(outside + "/" + name), linked);
    }

    // A desktop take's end: with the console's Smart Capture switch on, the
    // take is post-processed a moment later (snapshots merged, library
    // counts them); with it off, nothing is.
    void desktopTakeEnd()
    {
        if (!test::NetworkLab::isolated())
            QSKIP(qPrintable(test::NetworkLab::skipReason()));
        LibraryDoubles doubles;
        VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
        app.setLibraryViews(doubles.views());
        app.mainWindow()->show();
        app.init();
        recording::DesktopRecordingController *desktop = app.desktopRecording();
        QVERIFY(desktop);
        QString next;
        desktop->setSourceFactory([&next](CaptureMode, QObject *parent, std::function<void(const QString &)>) {
            auto *source = new test::QuietCaptureSource(parent); // has already recorded into `next`
            source->dir = next;
            return source;
        });
        test::LogCapture log;

        // Switch on: post-processed after the take's end.
        doubles.home.smartCapture = true;
        doubles.home.style = 3;
        next = makeTake("20260311_101500");
        app.onConsoleRecordRequested(QStringLiteral("full"), false, false);
        QTRY_VERIFY_WITH_TIMEOUT(desktop->isRecording(), 60000); // after the countdown
        app.onStopClicked();
        QVERIFY(!desktop->isRecording());
        QVERIFY(!readJsonObject(next + "/session.json").contains("keyframes")); // not at once
        QTRY_VERIFY_WITH_TIMEOUT(readJsonObject(next + "/session.json").contains("keyframes"), 240000);
        checkSnapshots(next, app);
        if (QTest::currentTestFailed())
            return;
        // The take's review opened it plainly, after its project was first
        // written at the stop: the post-process's project reloads it as the
        // project, once.
        QCOMPARE(doubles.log.starting(QStringLiteral("viewer.loadSession(") + next).size(), 1);
        QCOMPARE(doubles.log.starting(QStringLiteral("viewer.reloadProject")).size(), 1);

        // Switch off: nothing.
        doubles.home.smartCapture = false;
        next = makeTake("20260311_111500");
        app.onConsoleRecordRequested(QStringLiteral("full"), false, false);
        QTRY_VERIFY_WITH_TIMEOUT(desktop->isRecording(), 60000); // after the countdown
        log.clear();
        app.onStopClicked();
        QTest::qWait(2000);
        QVERIFY(!QFileInfo::exists(next + "/keyframes"));
        QCOMPARE(log.count("Smart capture"), 0);
        app.shutdown();
    }
};

VELMARINTH_NETNS_TEST_MAIN(ControllerSmartCaptureTest)
#include "tst_controller_smart_capture.moc"
