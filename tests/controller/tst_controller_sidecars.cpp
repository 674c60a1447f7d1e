// The sidecar layers of a take through the application controller: a Smart
// Capture desktop take (a quiet capture source, the console home's switch
// through its double) with the camera on, off and on again from the strip
// leaves webcam.mov and webcam_2.mov (256 × 256, ffprobe) at their take
// times, and the project lists both, its other keys kept (jq); the project
// a saved take gets (geometry, camera source, iPhone camera size, earlier
// layer blocks); where the phone's bubble sits on the video; and the bubble
// composite of a polished file, driven directly and from the bake
// exporter's completion.

#include "app/controller/SmartCaptureComposites.h"
#include "app/controller/VelmarinthApp.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "media/FrameCapture.h"
#include "media/MirrorFrame.h"
#include "recording/capture/IPhoneSidecarRecorder.h"
#include "recording/capture/DesktopRecordingController.h"
#include "recording/capture/WebcamSidecarRecorder.h"
#include "recording/export/VideoExporter.h"
#include "tests/capture/MirrorTakeTestSupport.h"
#include "tests/controller/LibraryViewDoubles.h"
#include "tests/controller/QuietCaptureSource.h"
#include "tests/support/FifoWatchdog.h"
#include "tests/support/JsonFiles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PhoneSender.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QSettings>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <chrono>

#include <unistd.h>

using namespace velmarinth;
using velmarinth::test::readJsonObject;
using namespace velmarinth::testing;
using recording::CaptureMode;

namespace {

bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

QString jq(const QString &filter, const QString &file)
{
    QByteArray out;
    if (test::runProcess(QStringLiteral("jq"), {QStringLiteral("-c"), filter, file}, &out) != 0)
        return QStringLiteral("<jq failed: %1>").arg(QString::fromUtf8(out));
    return QString::fromUtf8(out).trimmed();
}

// A video of one colour (and no audio) made by ffmpeg.
bool makeVideo(const QString &path, const QString &colour, const QSize &size, double seconds)
{
    QByteArray log;
    return test::runProcess(AppPaths::ffmpegPath(),
                            {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                             QStringLiteral("color=c=%1:s=%2x%3:r=30:d=%4")
                                 .arg(colour)
                                 .arg(size.width())
                                 .arg(size.height())
                                 .arg(seconds),
                             "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-y", path},
                            &log, 120000)
        == 0;
}

// The RGB of a pixel of the frame at `seconds`.
QColor pixelAt(const QString &path, double seconds, const QPoint &at, int width)
{
    QByteArray out;
    if (test::runProcess(AppPaths::ffmpegPath(),
                         {"-loglevel", "quiet", "-ss", QString::number(seconds), "-i", path, "-frames:v", "1", "-f",
                          "rawvideo", "-pix_fmt", "rgb24", "-"},
                         &out)
        != 0)
        return {};
    const qint64 offset = (qint64(at.y()) * width + at.x()) * 3;
    if (offset + 3 > out.size())
        return {};
    return QColor(quint8(out[offset]), quint8(out[offset + 1]), quint8(out[offset + 2]));
}

} // namespace

class ControllerSidecarsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void layerTakeFoldsEachCameraStretch();
    void failedTakeLeavesNoSidecar();
    void phoneJoiningMidTakeBecomesALayer();
    void phoneOverTheDesktopInABakedTake();
    void projectOfASavedTake_data();
    void projectOfASavedTake();
    void projectKeepsEarlierLayerBlocks();
    void phoneFoldReadsOnlyAProjectInside_data();
    void phoneFoldReadsOnlyAProjectInside();
    void bubbleTrackSamples_data();
    void bubbleTrackSamples();
    void bubbleCompositeHoldsItsLastFrame();
    void killedCompositeKeepsBothFiles();
    void polishedVideoGetsItsBubble();

private:
    QString makeTake(const QString &name)
    {
        const QString dir = m_root + QLatin1Char('/') + name;
        QDir().mkpath(dir);
        return dir;
    }
    // Runs a desktop take through the console with a quiet source; the
    // take's folder is `dir`.
    struct Take {
        recording::DesktopRecordingController *desktop = nullptr;
        test::QuietCaptureSource *source = nullptr;
    };
    bool startTake(VelmarinthApp &app, Take &take, const QString &dir);
    // The scripted iPhone pairs, sets its streams up, records and mirrors
    // the phone clip until the controller has its picture.
    bool connectPhone(test::PhoneSender &phone, VelmarinthApp &app);

    QTemporaryDir m_tmp;
    QString m_root;
    QString m_phoneClip;
};

void ControllerSidecarsTest::initTestCase()
{
    // The phone these tests connect is never offered Focus Mode: no modal
    // offer waits for a click in the middle of a test.
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    QVERIFY(m_tmp.isValid());
    m_root = m_tmp.filePath(QStringLiteral("sessions"));
    QDir().mkpath(m_root);
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), m_root}});
    QLoggingCategory::setFilterRules(QStringLiteral("velmarinth.recflow.info=true\nvelmarinth.app.info=true"));
    // A phone of 390 × 844 points, ten seconds of a moving picture.
    m_phoneClip = test::makeClip(m_tmp.path(), QStringLiteral("phone"), 390, 844, 300, {}, 30).path;
    QVERIFY(!m_phoneClip.isEmpty());
    // Keep the update check on loopback (refused at once).
    SettingsStore::instance().save({{QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});
}

bool ControllerSidecarsTest::connectPhone(test::PhoneSender &phone, VelmarinthApp &app)
{
    if (!phone.start()
        || !phone.call("connect", {{"port", app.controlPort()}, {"name", "Test iPhone"}}).value("connected").toBool()
        || phone.call("info").value("status").toInt() != 200
        || phone.call("pair_transient").value("status").toInt() != 200
        || !phone.call("verify").value("encrypted").toBool()
        || phone.call("setup_session").value("status").toInt() != 200
        || phone.call("setup_streams", {{"stream_connection_id", 2468}}).value("status").toInt() != 200
        || phone.call("record").value("status").toInt() != 200
        || !phone.call("stream", {{"clip", m_phoneClip}, {"fps", 30}}).value("started").toBool())
        return false;
    return QTest::qWaitFor([&app] { return app.isIphoneConnected() && app.frameCapture()->hasFrame(); }, 60000);
}

bool ControllerSidecarsTest::startTake(VelmarinthApp &app, Take &take, const QString &dir)
{
    take.desktop = app.desktopRecording();
    if (!take.desktop)
        return false;
    take.desktop->setSourceFactory([&take, dir](CaptureMode, QObject *parent, std::function<void(const QString &)>) {
        take.source = new test::QuietCaptureSource(parent);
        take.source->dir = dir;
        take.source->providesTime = true;
        return take.source;
    });
    app.onConsoleRecordRequested(QStringLiteral("full"), false, false);
    return QTest::qWaitFor([&] { return take.desktop->isRecording() && take.source; }, 20000);
}

// Camera on, off and on again in a layer take: two stretches, each folded
// into the saved session at its take times; the project lists both with
// every other key kept. The camera picture itself is the bubble's (none
// here: the stretch shows its plain fill), the stretches are what the strip
// starts.
void ControllerSidecarsTest::layerTakeFoldsEachCameraStretch()
{
    const QString dir = makeTake(QStringLiteral("20260401_100000"));
    LibraryDoubles doubles;
    doubles.home.smartCapture = true;
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.setLibraryViews(doubles.views());
    app.init();
    test::LogCapture log;
    Take take;
    QVERIFY(startTake(app, take, dir));
    QVERIFY(app.isIphoneLayerTake());
    QCOMPARE(log.count(QStringLiteral("iPhone layer: take type = LAYER (PiP excluded)")), 1);
    QVERIFY(!app.exceptedWindowIds().contains(quint64(app.iPhoneBubble()->winId())));
    QCOMPARE(log.count(QStringLiteral("Sidecar(iphone): armed")), 1); // no phone yet

    recording::WebcamSidecarRecorder *webcam = app.webcamSidecar();
    QVERIFY(webcam);
    take.source->timeMs = 1000;
    QVERIFY(app.startDesktopCameraSegment(1000));
    QVERIFY(webcam->isActive());
    QVERIFY(webcam->outputPath().startsWith(app.sidecarTempDir() + QLatin1Char('/')));
    QCOMPARE(QFileInfo(app.sidecarTempDir()).permissions() & 0x0077, 0); // no group or other bits
    QTRY_VERIFY_WITH_TIMEOUT(webcam->framesWritten() >= 5, 30000);
    QCOMPARE(webcam->measuredOffsetMs(), 1000);
    take.source->timeMs = 4000;
    app.onDesktopRecordingCamera(false); // the strip's chip: off
    QVERIFY(!webcam->isActive());
    take.source->timeMs = 6000;
    QVERIFY(app.startDesktopCameraSegment(6000));
    QTRY_VERIFY_WITH_TIMEOUT(webcam->framesWritten() >= 5, 30000);
    take.source->timeMs = 9000;
    take.desktop->requestStop();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(dir + QStringLiteral("/webcam_2.mov")), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(dir + QStringLiteral("/webcam.mov")), 60000);
    QVERIFY(!app.isIphoneLayerTake());

    for (const QString &name : {QStringLiteral("webcam.mov"), QStringLiteral("webcam_2.mov")}) {
        const test::capture::MediaInfo info = test::capture::probeMedia(dir + QLatin1Char('/') + name);
        QVERIFY2(info.ok, qPrintable(info.raw));
        QCOMPARE(QSize(info.width, info.height), QSize(256, 256));
    }
    const QList<recording::CameraSegmentFile> pending = app.pendingCameraSegments(dir);
    QCOMPARE(pending.size(), 2);
    QCOMPARE(pending.at(0).path, QStringLiteral("webcam.mov"));
    QCOMPARE(pending.at(0).offsetMs, 1000);
    QCOMPARE(pending.at(0).endMs, 4000);
    QCOMPARE(pending.at(1).path, QStringLiteral("webcam_2.mov"));
    QCOMPARE(pending.at(1).offsetMs, 6000);
    QCOMPARE(pending.at(1).endMs, 0); // to the end of the take
    QVERIFY(QDir(app.sidecarTempDir()).entryList(QDir::Files).isEmpty());

    // The project made afterwards carries both, beating a webcam.mov.
    QVERIFY(writeText(dir + QStringLiteral("/session.json"),
                      R"({"session_id":"x","duration":9.0,"capture_mode":"full","mine":{"kept":true}})"));
    app.emitSmartProject(dir);
    const QString project = dir + QStringLiteral("/project.json");
    QCOMPARE(jq(QStringLiteral("[.camera.segments[] | [.track, .offset_ms, .end_ms]]"), project),
             QStringLiteral(R"([["webcam.mov",1000,4000],["webcam_2.mov",6000,0]])"));
    QCOMPARE(log.count(QStringLiteral("camera source = 2 segment(s)")), 1);
    QCOMPARE(jq(QStringLiteral(".mine"), dir + QStringLiteral("/session.json")), QStringLiteral(R"({"kept":true})"));
    QCOMPARE(jq(QStringLiteral(".project_path"), dir + QStringLiteral("/session.json")),
             QStringLiteral("\"project.json\""));
    app.shutdown();
}

void ControllerSidecarsTest::failedTakeLeavesNoSidecar()
{
    const QString dir = makeTake(QStringLiteral("20260401_110000"));
    LibraryDoubles doubles;
    doubles.home.smartCapture = true;
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.setLibraryViews(doubles.views());
    app.init();
    Take take;
    QVERIFY(startTake(app, take, dir));
    take.source->timeMs = 500;
    QVERIFY(app.startDesktopCameraSegment(500));
    QTRY_VERIFY_WITH_TIMEOUT(app.webcamSidecar()->framesWritten() >= 3, 30000);
    const QString temp = app.webcamSidecar()->outputPath();
    app.onDesktopRecordingFailed(QStringLiteral("test failure"));
    if (QWidget *box = app.takeWarningBox())
        box->close();
    QVERIFY(!app.webcamSidecar()->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(temp), 30000); // deleted once finished
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/webcam.mov")));
    QVERIFY(app.pendingCameraSegments(dir).isEmpty());
    QVERIFY(!app.isIphoneLayerTake());
    app.shutdown();
}

// The phone joins a layer take 2 s in: the scripted iPhone connects and
// mirrors, the program shows its bubble over the desktop, records its
// picture beside the take and samples where the bubble sits; the recording
// is parked at capture end and folded into the saved session as iphone.mp4
// (444 × 960 from a 390 × 844 phone, h264 yuv420p, 30 fps) at its take
// time, with a track that places the phone on the video (not all zero), the
// project's other iPhone keys kept.
void ControllerSidecarsTest::phoneJoiningMidTakeBecomesALayer()
{
    const QString dir = makeTake(QStringLiteral("20260401_120000"));
    LibraryDoubles doubles;
    doubles.home.smartCapture = true;
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.setLibraryViews(doubles.views());
    app.init();
    Take take;
    QVERIFY(startTake(app, take, dir));
    take.source->timeMs = 2000;
    take.source->videoSize = QSize(1920, 1080);
    IPhonePipBubble *bubble = app.iPhoneBubble();
    QVERIFY(!bubble->isVisible());

    test::PhoneSender phone;
    QVERIFY(connectPhone(phone, app));
    recording::IPhoneSidecarRecorder *sidecar = app.iphoneSidecar();
    QTRY_VERIFY_WITH_TIMEOUT(sidecar->isActive(), 30000);
    // The program put the phone over the desktop.
    QVERIFY(bubble->isVisible());
    QVERIFY(!bubble->frameGeometry().isEmpty());
    QVERIFY(sidecar->outputPath().startsWith(app.sidecarTempDir() + QLatin1Char('/')));
    QTRY_VERIFY_WITH_TIMEOUT(sidecar->framesWritten() >= 30, 60000);
    QCOMPARE(sidecar->measuredOffsetMs(), 2000);
    // The first sample places the phone where the program showed it: on
    // the captured area, not the all-zero sample of a hidden bubble.
    const recording::TrackSample first = sidecar->trackSamples().constFirst();
    QCOMPARE(first.tMs, 2000);
    QVERIFY2(first.w > 0 && first.h > 0 && first.x >= 0 && first.x < 1 && first.y >= 0 && first.y < 1,
             qPrintable(QStringLiteral("%1 %2 %3 %4").arg(first.x).arg(first.y).arg(first.w).arg(first.h)));
    // The user drags it: the move is sampled at once, not only by the timer.
    take.source->timeMs = 2500;
    bubble->move(960, 108);
    QTRY_VERIFY(!sidecar->trackSamples().isEmpty() && std::abs(sidecar->trackSamples().constLast().x - 0.5) < 0.001);
    take.source->timeMs = 5000;
    take.desktop->requestStop();
    QVERIFY(!sidecar->isActive());
    QVERIFY(!bubble->isVisible()); // the take is over
    // The smart take's project is written at the stop; the parked phone is
    // folded into it later, keeping what the project holds by then.
    const QString project = dir + QStringLiteral("/project.json");
    QVERIFY(QFileInfo::exists(project));
    QVERIFY(writeText(project,
                      R"({"keep":1,"sources":{"screen":"recording.mp4"},"iphone":{"frame":true,"spans":[{"start":1}]}})"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(dir + QStringLiteral("/iphone.mp4")), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(jq(QStringLiteral(".sources.iphone"), project), QStringLiteral("\"iphone.mp4\""), 10000);
    QCOMPARE(jq(QStringLiteral("[.iphone.enabled, .iphone.offset_ms, .iphone.frame, .iphone.spans, .keep, .sources.screen]"),
                project),
             QStringLiteral(R"([true,2000,true,[{"start":1}],1,"recording.mp4"])"));
    QCOMPARE(jq(QStringLiteral(".iphone.track[0].t_ms"), project), QStringLiteral("2000"));
    // Every sample places the phone on the video: it was shown throughout.
    QCOMPARE(jq(QStringLiteral(".iphone.track | length >= 2"), project), QStringLiteral("true"));
    QCOMPARE(jq(QStringLiteral("[.iphone.track[] | select(.w <= 0 or .h <= 0)] | length"), project), QStringLiteral("0"));
    const test::capture::MediaInfo info = test::capture::probeMedia(dir + QStringLiteral("/iphone.mp4"));
    QVERIFY2(info.ok, qPrintable(info.raw));
    QCOMPARE(info.videoCodec, QStringLiteral("h264"));
    QCOMPARE(info.pixFmt, QStringLiteral("yuv420p"));
    QCOMPARE(QSize(info.width, info.height), QSize(444, 960));
    QVERIFY2(std::abs(info.frameRate - 30.0) <= 2.0, qPrintable(QString::number(info.frameRate)));
    QVERIFY(QDir(app.sidecarTempDir()).entryList(QDir::Files).isEmpty());
    phone.call("close");
    app.shutdown();
}

// Smart Capture off: a phone mirroring when the take starts is shown over
// the desktop and kept in the capture (the bubble is baked into the video);
// when it comes back after leaving mid-take, it is shown again and the
// running capture is told to keep it in.
void ControllerSidecarsTest::phoneOverTheDesktopInABakedTake()
{
    const QString dir = makeTake(QStringLiteral("20260401_123000"));
    LibraryDoubles doubles;
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.setLibraryViews(doubles.views());
    app.init();
    IPhonePipBubble *bubble = app.iPhoneBubble();
    test::PhoneSender phone;
    QVERIFY(connectPhone(phone, app));
    QVERIFY(!bubble->isVisible()); // the window shows the phone, not the bubble

    Take take;
    QVERIFY(startTake(app, take, dir));
    QVERIFY(!app.isIphoneLayerTake());
    QVERIFY(bubble->isVisible());
    QVERIFY(take.source->exceptedIds.contains(quint64(bubble->winId())));
    QVERIFY(!app.iphoneSidecar()->isActive());

    // The phone goes and comes back mid-take.
    QCOMPARE(phone.call("teardown").value("status").toInt(), 200);
    QTRY_VERIFY_WITH_TIMEOUT(!app.isIphoneConnected(), 30000);
    QVERIFY(!bubble->isVisible());
    phone.call("close");
    phone.stop();
    const int refreshesBefore = take.source->exceptionRefreshes;
    test::PhoneSender again;
    QVERIFY(connectPhone(again, app));
    QVERIFY(bubble->isVisible());
    QVERIFY(take.source->exceptionRefreshes > refreshesBefore);
    QVERIFY(take.source->exceptedIds.contains(quint64(bubble->winId())));
    QVERIFY(!app.iphoneSidecar()->isActive()); // baked: no layer of its own
    take.desktop->requestStop();
    QVERIFY(!bubble->isVisible());
    again.call("close");
    app.shutdown();
}

void ControllerSidecarsTest::projectOfASavedTake_data()
{
    QTest::addColumn<QByteArray>("clicks");
    QTest::addColumn<QByteArray>("session");
    QTest::addColumn<bool>("webcam");
    QTest::addColumn<qint64>("switchOffMs");
    QTest::addColumn<QString>("geometry");
    QTest::addColumn<QString>("camera");
    QTest::addColumn<QString>("size");
    const QByteArray desktop = R"({"duration":60,"capture_mode":"full"})";
    QTest::newRow("no clicks.json: full HD, no camera")
        << QByteArray() << desktop << false << qint64(0) << QStringLiteral(R"({"pxPerPt":1,"videoH":1080,"videoW":1920})")
        << QStringLiteral(R"({"seg":null,"src":null})") << QStringLiteral("150");
    QTest::newRow("webcam stayed on")
        << QByteArray(R"({"geometry":{"videoW":2560,"videoH":1440,"pxPerPt":2}})") << desktop << true << qint64(0)
        << QStringLiteral(R"({"pxPerPt":2,"videoH":1440,"videoW":2560})")
        << QStringLiteral(R"({"seg":null,"src":"webcam.mov"})") << QStringLiteral("150");
    QTest::newRow("webcam switched off at 40 s")
        << QByteArray(R"({"geometry":{"videoW":1920,"videoH":1080}})") << desktop << true << qint64(40000)
        << QStringLiteral(R"({"pxPerPt":1,"videoH":1080,"videoW":1920})")
        << QStringLiteral(R"({"seg":[["webcam.mov",0,40000]],"src":"webcam.mov"})") << QStringLiteral("150");
    QTest::newRow("iPhone take with a camera: size 0.22")
        << QByteArray(R"({"geometry":{"videoW":1170,"videoH":2532}})")
        << QByteArray(R"({"duration":10,"capture_mode":"iphone"})") << true << qint64(0)
        << QStringLiteral(R"({"pxPerPt":1,"videoH":2532,"videoW":1170})")
        << QStringLiteral(R"({"seg":null,"src":"webcam.mov"})") << QStringLiteral("220");
}

void ControllerSidecarsTest::projectOfASavedTake()
{
    QFETCH(QByteArray, clicks);
    QFETCH(QByteArray, session);
    QFETCH(bool, webcam);
    QFETCH(qint64, switchOffMs);
    QFETCH(QString, geometry);
    QFETCH(QString, camera);
    QFETCH(QString, size);
    const QString dir = makeTake(QStringLiteral("project_%1").arg(QTest::currentDataTag()).replace(' ', '_'));
    if (!clicks.isEmpty())
        QVERIFY(writeText(dir + QStringLiteral("/clicks.json"), clicks));
    QVERIFY(writeText(dir + QStringLiteral("/session.json"), session));
    if (webcam)
        QVERIFY(writeText(dir + QStringLiteral("/webcam.mov"), "camera"));
    VelmarinthApp app;
    app.setWebcamSwitchOffMs(switchOffMs);
    app.emitSmartProject(dir);
    const QString project = dir + QStringLiteral("/project.json");
    QCOMPARE(jq(QStringLiteral(".geometry"), project), geometry);
    QCOMPARE(jq(QStringLiteral("{seg: (.camera.segments // null | if . then map([.track,.offset_ms,.end_ms]) else . end), "
                               "src: .sources.camera}"),
                project),
             camera);
    QCOMPARE(jq(QStringLiteral(".camera.size * 1000 | round"), project), size);
    QCOMPARE(jq(QStringLiteral(".format"), dir + QStringLiteral("/session.json")), QStringLiteral("\"project\""));
}

// Layer blocks a fold already wrote are carried over, but only with their
// source; a project.json that cannot be written leaves session.json unlinked.
void ControllerSidecarsTest::projectKeepsEarlierLayerBlocks()
{
    const QString dir = makeTake(QStringLiteral("carry"));
    QVERIFY(writeText(dir + QStringLiteral("/session.json"), R"({"duration":5})"));
    QVERIFY(writeText(dir + QStringLiteral("/project.json"),
                      R"({"sources":{"iphone":"iphone.mp4"},"iphone":{"enabled":true,"offset_ms":1200,"frame":true},)"
                      R"("camera":{"enabled":true,"track":"old.mov"}})"));
    VelmarinthApp app;
    app.emitSmartProject(dir);
    const QString project = dir + QStringLiteral("/project.json");
    QCOMPARE(jq(QStringLiteral("[.iphone.offset_ms, .iphone.frame, .sources.iphone]"), project),
             QStringLiteral(R"([1200,true,"iphone.mp4"])"));
    QCOMPARE(jq(QStringLiteral(".camera.track"), project), QStringLiteral("null")); // no camera source: not carried

    // project.json cannot be replaced (its folder is read-only): session.json stays unlinked.
    const QString locked = makeTake(QStringLiteral("locked"));
    QVERIFY(writeText(locked + QStringLiteral("/session.json"), R"({"duration":5})"));
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    if (QFileInfo(locked + QStringLiteral("/probe")).isWritable() || ::geteuid() == 0) {
        QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return; // root writes anyway
    }
    app.emitSmartProject(locked);
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QVERIFY(!QFileInfo::exists(locked + QStringLiteral("/project.json")));
    QVERIFY(!readJsonObject(locked + QStringLiteral("/session.json")).contains(QStringLiteral("project_path")));
}

// The phone's picture folded into a take whose project.json is a link or a
// FIFO: a link to a file inside is followed and patched; a link out of the
// folder and a FIFO are neither read nor replaced (the FIFO refused without
// waiting on it: the fold runs on the GUI thread), and the picture is
// placed all the same.
void ControllerSidecarsTest::phoneFoldReadsOnlyAProjectInside_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("patched");
    QTest::newRow("link to a file inside") << "inside" << true;
    QTest::newRow("link out of the folder") << "outside" << false;
    QTest::newRow("FIFO nobody writes to") << "fifo" << false;
}

void ControllerSidecarsTest::phoneFoldReadsOnlyAProjectInside()
{
    QFETCH(QString, setup);
    QFETCH(bool, patched);
    const QString dir = makeTake(QStringLiteral("phone_fold_") + setup);
    const QString project = dir + QStringLiteral("/project.json");
    const QByteArray text(R"({"keep":1,"sources":{"screen":"recording.mp4"}})");
    const QString target = test::placeStandIn(project, setup, text, dir + QStringLiteral("/kept.json"),
                                              m_tmp.filePath(QStringLiteral("elsewhere_project.json")));
    QVERIFY(QFileInfo::exists(project) && (setup == QLatin1String("fifo") || !target.isEmpty()));
    const QString parked = m_tmp.filePath(QStringLiteral("parked_") + setup + QStringLiteral(".mp4"));
    QVERIFY(writeText(parked, "phone picture"));

    VelmarinthApp app;
    test::LogCapture log;
    test::FifoWatchdog watchdog({QFile::encodeName(project)}, std::chrono::seconds(30));
    app.foldIPhoneSidecarIntoSession(parked, dir);
    QVERIFY2(!watchdog.stop(), "the fold waited on a FIFO");
    QVERIFY(QFileInfo(dir + QStringLiteral("/iphone.mp4")).isFile());
    QCOMPARE(log.count(QStringLiteral("Sidecar(iphone) fold: project.json disk patch \u00b7 ok")), patched ? 1 : 0);
    QCOMPARE(log.count(QStringLiteral("Sidecar(iphone) fold: project.json unreadable")), patched ? 0 : 1);
    if (setup == QLatin1String("fifo")) {
        QVERIFY(QFileInfo(project).exists() && !QFileInfo(project).isFile());
        return;
    }
    QVERIFY(QFileInfo(project).isSymLink());
    if (patched)
        QCOMPARE(jq(QStringLiteral("[.keep, .sources.iphone, .iphone.enabled]"), target),
                 QStringLiteral(R"([1,"iphone.mp4",true])"));
    else
        QCOMPARE(readJsonObject(target), QJsonDocument::fromJson(text).object());
}

void ControllerSidecarsTest::bubbleTrackSamples_data()
{
    QTest::addColumn<QRect>("bubble");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<QRectF>("sample");
    QTest::newRow("visible") << QRect(400, 200, 300, 600) << true << QRectF(0.3125, 0.2778, 0.3125, 1.1111);
    QTest::newRow("hidden") << QRect(400, 200, 300, 600) << false << QRectF();
    QTest::newRow("wholly left of the area") << QRect(-300, 200, 300, 600) << true << QRectF();
    QTest::newRow("below the area") << QRect(400, 700, 300, 600) << true << QRectF();
}

void ControllerSidecarsTest::bubbleTrackSamples()
{
    QFETCH(QRect, bubble);
    QFETCH(bool, visible);
    QFETCH(QRectF, sample);
    // Captured area at (100, 50) points, 2 pixels a point, 1920 × 1080.
    const QRectF r = VelmarinthApp::bubbleTrackSample(bubble, visible, 100, 50, 2.0, 1920, 1080);
    QVERIFY2(std::abs(r.x() - sample.x()) < 1e-4 && std::abs(r.y() - sample.y()) < 1e-4
                 && std::abs(r.width() - sample.width()) < 1e-4 && std::abs(r.height() - sample.height()) < 1e-4,
             qPrintable(QStringLiteral("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height())));
}

// A bubble shorter than the video holds its last frame to the end, at the
// bottom-right corner 24 px in; the composite replaces the video and only
// then removes the bubble.
void ControllerSidecarsTest::bubbleCompositeHoldsItsLastFrame()
{
    const QString dir = makeTake(QStringLiteral("bubble"));
    const QString video = dir + QStringLiteral("/recording_polished.mp4");
    const QString bubble = dir + QStringLiteral("/webcam.mov");
    QVERIFY(makeVideo(video, QStringLiteral("blue"), QSize(640, 360), 3.0));
    QVERIFY(makeVideo(bubble, QStringLiteral("red"), QSize(64, 64), 1.0));
    QVERIFY(smartcapture::compositeBubbleOverlay(video, bubble, AppPaths::ffmpegPath()));
    QVERIFY(!QFileInfo::exists(bubble));
    QVERIFY(!QFileInfo::exists(video + QStringLiteral(".bub.mp4")));
    const test::capture::MediaInfo info = test::capture::probeMedia(video);
    QVERIFY2(info.ok, qPrintable(info.raw));
    QCOMPARE(QSize(info.width, info.height), QSize(640, 360));
    QCOMPARE(info.pixFmt, QStringLiteral("yuv420p"));
    const QPoint inBubble(640 - 24 - 32, 360 - 24 - 32);
    for (double t : {0.5, 2.5}) {
        const QColor c = pixelAt(video, t, inBubble, 640);
        QVERIFY2(c.isValid() && c.red() > 180 && c.blue() < 80, qPrintable(QString::number(t) + c.name()));
    }
    const QColor outside = pixelAt(video, 2.5, QPoint(100, 100), 640);
    QVERIFY2(outside.isValid() && outside.blue() > 180 && outside.red() < 80, qPrintable(outside.name()));
}

// An ffmpeg that dies (here: kills itself after writing part of its output)
// has failed, whatever it wrote: the video and the bubble stay as they were.
void ControllerSidecarsTest::killedCompositeKeepsBothFiles()
{
    const QString dir = makeTake(QStringLiteral("killed"));
    const QString video = dir + QStringLiteral("/recording_polished.mp4");
    const QString bubble = dir + QStringLiteral("/webcam.mov");
    QVERIFY(writeText(video, "the polished take"));
    QVERIFY(writeText(bubble, "the bubble"));
    const QString fake = test::capture::writeScript(
        m_tmp.path(), QStringLiteral("dying_ffmpeg"),
        "#!/bin/sh\nfor a; do out=\"$a\"; done\nhead -c 5000 /dev/zero > \"$out\"\nkill -9 $$\n");
    QVERIFY(!smartcapture::compositeBubbleOverlay(video, bubble, fake));
    QCOMPARE(QFile(video).size(), qint64(17));
    QVERIFY(QFileInfo::exists(bubble));
    QVERIFY(!QFileInfo::exists(video + QStringLiteral(".bub.mp4")));
    // And one that exits cleanly but leaves no video is no success either.
    const QString liar = test::capture::writeScript(
        m_tmp.path(), QStringLiteral("lying_ffmpeg"), "#!/bin/sh\nfor a; do out=\"$a\"; done\necho junk > \"$out\"\n");
    QVERIFY(!smartcapture::compositeBubbleOverlay(video, bubble, liar));
    QVERIFY(QFileInfo::exists(bubble));
    QCOMPARE(QFile(video).size(), qint64(17));
}

// The bake exporter's completion starts the chain: the bubble is burnt in,
// the same file reported again only refreshes, and nothing arms the cursor.
void ControllerSidecarsTest::polishedVideoGetsItsBubble()
{
    const QString dir = makeTake(QStringLiteral("polished"));
    const QString video = dir + QStringLiteral("/recording_polished.mp4");
    QVERIFY(makeVideo(video, QStringLiteral("blue"), QSize(320, 240), 1.0));
    QVERIFY(makeVideo(dir + QStringLiteral("/webcam.mov"), QStringLiteral("red"), QSize(64, 64), 1.0));
    LibraryDoubles doubles;
    VelmarinthApp app;
    app.setLibraryViews(doubles.views());
    test::LogCapture log;
    QVERIFY(app.smartCaptureExporter());
    emit app.smartCaptureExporter()->exportComplete(video);
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("Smart capture: bubble overlay \u00b7 composited")), 1, 120000);
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/webcam.mov")));
    emit app.smartCaptureExporter()->exportComplete(video);
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("Smart capture: polished video ready")), 2, 10000);
    QTest::qWait(200); // no second composite follows
    QCOMPARE(log.count(QStringLiteral("Smart capture: polished video ready")), 2);
    QCOMPARE(log.count(QStringLiteral("Smart capture: bubble overlay")), 1);
    QCOMPARE(log.count(QStringLiteral("Smart capture: cursor overlay")), 0);
    QVERIFY(!app.pendingCursorComposite().pending);
}

VELMARINTH_TEST_MAIN(ControllerSidecarsTest)
#include "tst_controller_sidecars.moc"
