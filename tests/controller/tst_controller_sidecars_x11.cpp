// A Smart Capture desktop take of the real screen through the application
// controller, on a private desktop (Xvfb, openbox) with a test camera of
// Qt Multimedia's GStreamer backend (tests/support/gst): the console home's
// Smart Capture switch on (its double), the camera switched on, off and on
// again from the recording strip's chip. The take leaves webcam.mov and
// webcam_2.mov (256 x 256, the camera's mirrored picture; ffprobe) at their
// take times in project.json, whose other keys are those of the same take
// without a camera (jq), and a screen video in which the bubble, seen on the
// screen while it was up, does not show. Once with the in-process encoders,
// once with the ffmpeg children (VELMARINTH_RECORD_CPU, as the recorders
// choose).
//
// Each case runs in a child process with its own desktop: Qt lists media
// devices once per process, and a test camera pipeline that starts without
// ever delivering a picture is tried again in a new process.

#include "app/controller/VelmarinthApp.h"
#include "app/shell/Application.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/CameraBubble.h"
#include "gui/RecordingStrip.h"
#include "recording/capture/DesktopRecordingController.h"
#include "recording/capture/WebcamSidecarRecorder.h"
#include "recording/capture/WgcDesktopCaptureSource.h"
#include "tests/capture/MirrorTakeTestSupport.h"
#include "tests/controller/LibraryViewDoubles.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace velmarinth;
using namespace velmarinth::testing;
using recording::CaptureMode;

namespace {

constexpr auto kChildVariable = "VELMARINTH_SIDECARS_X11_CHILD";
constexpr auto kNoPictureMarker = "camera delivered no picture";
// The desktop behind every window: what a masked-out bubble leaves.
constexpr auto kRootColour = "#00b000";

// One camera whose picture is red on the left, blue on the right.
const char *const kCameras = "Desk Cam|halves|video/x-raw,format=YUY2,width=640,height=480,framerate=30/1\n";

bool isRed(const QColor &c)
{
    return c.isValid() && c.red() > 160 && c.green() < 90 && c.blue() < 90;
}

bool isBlue(const QColor &c)
{
    return c.isValid() && c.blue() > 160 && c.red() < 90 && c.green() < 90;
}

// What the capture puts where one of the program's windows was: the
// desktop's green beneath (the last pixels seen there), or black where it
// redraws the other windows and none lies beneath.
bool isDesktopBeneath(const QColor &c)
{
    const bool green = c.green() > 140 && c.red() < 60 && c.blue() < 60;
    const bool black = c.red() < 40 && c.green() < 40 && c.blue() < 40;
    return c.isValid() && (green || black);
}

QString jq(const QString &filter, const QString &file)
{
    QByteArray out;
    if (test::runProcess(QStringLiteral("jq"), {QStringLiteral("-cS"), filter, file}, &out) != 0)
        return QStringLiteral("<jq failed: %1>").arg(QString::fromUtf8(out));
    return QString::fromUtf8(out).trimmed();
}

// The RGB of one pixel of a video's frame at `seconds` (`width` wide;
// negative: from the end).
QColor videoPixel(const QString &path, double seconds, const QPoint &at, int width)
{
    QByteArray out;
    if (test::runProcess(AppPaths::ffmpegPath(),
                         {"-loglevel", "quiet", seconds < 0 ? "-sseof" : "-ss", QString::number(seconds, 'f', 3), "-i",
                          path, "-frames:v", "1",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                         &out)
        != 0)
        return {};
    const qint64 offset = (qint64(at.y()) * width + at.x()) * 3;
    if (offset + 3 > out.size())
        return {};
    return QColor(quint8(out[offset]), quint8(out[offset + 1]), quint8(out[offset + 2]));
}

// Each frame of a video squeezed to two pixels: the averages of its left
// and right halves' middle rows, as 'B' (blue left, red right: the camera
// mirrored), 'F' (the dark fill of a stretch without a picture) or '?'.
QByteArray halvesPerFrame(const QString &path)
{
    QByteArray out;
    if (test::runProcess(AppPaths::ffmpegPath(),
                         {"-loglevel", "quiet", "-i", path, "-vf", "crop=iw:ih/4,format=rgb24,scale=2:1:flags=area", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"},
                         &out)
        != 0)
        return {};
    QByteArray frames;
    for (qsizetype i = 0; i + 6 <= out.size(); i += 6) {
        const QColor left{quint8(out[i]), quint8(out[i + 1]), quint8(out[i + 2])};
        const QColor right{quint8(out[i + 3]), quint8(out[i + 4]), quint8(out[i + 5])};
        if (isBlue(left) && isRed(right))
            frames += 'B';
        else if (qMax(left.red(), qMax(left.green(), left.blue())) < 45 && qMax(right.red(), right.blue()) < 45)
            frames += 'F';
        else
            frames += '?';
    }
    return frames;
}

// One pixel of the screen as x11grab sees it now.
QColor screenPixel(const QPoint &at)
{
    QByteArray out;
    if (test::runProcess(AppPaths::ffmpegPath(),
                         {"-loglevel", "quiet", "-f", "x11grab", "-video_size", "1x1", "-i",
                          qEnvironmentVariable("DISPLAY") + QStringLiteral("+%1,%2").arg(at.x()).arg(at.y()),
                          "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                         &out)
            != 0
        || out.size() < 3)
        return {};
    return QColor(quint8(out[0]), quint8(out[1]), quint8(out[2]));
}

// The child's failures and where they happened, without its log.
QByteArray childFailure(const QByteArray &output)
{
    QByteArray failures;
    const QList<QByteArray> lines = output.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines.at(i).startsWith("FAIL") || lines.at(i).trimmed().startsWith("Loc:"))
            failures += lines.at(i) + '\n';
    }
    return failures.isEmpty() ? output.right(4000) : failures;
}

RecordingStrip *recordingStrip()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *strip = qobject_cast<RecordingStrip *>(w))
            return strip;
    }
    return nullptr;
}

} // namespace

class ControllerSidecarsX11Test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cameraStretchesOfAScreenTake_data();
    void cameraStretchesOfAScreenTake();

private:
    void takeInThisProcess();

    bool m_child = false;
    QTemporaryDir m_tmp;
};

void ControllerSidecarsX11Test::initTestCase()
{
    m_child = qEnvironmentVariableIsSet(kChildVariable);
    QVERIFY(m_tmp.isValid());
}

void ControllerSidecarsX11Test::cameraStretchesOfAScreenTake_data()
{
    QTest::addColumn<bool>("ffmpegChildren");
    QTest::newRow("in-process encoders") << false;
    QTest::newRow("ffmpeg encoders") << true;
}

void ControllerSidecarsX11Test::cameraStretchesOfAScreenTake()
{
    QFETCH(bool, ffmpegChildren);
    if (m_child) {
        takeInThisProcess();
        return;
    }
    const QString function =
        QStringLiteral("cameraStretchesOfAScreenTake:%1").arg(QString::fromLatin1(QTest::currentDataTag()));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
        if (ffmpegChildren)
            env.insert(QStringLiteral("VELMARINTH_RECORD_CPU"), QStringLiteral("1"));
        else
            env.remove(QStringLiteral("VELMARINTH_RECORD_CPU"));
        env.insert(QStringLiteral("GST_REGISTRY"), m_tmp.filePath(QStringLiteral("registry.bin")));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {function});
        QVERIFY(child.waitForFinished(600000));
        const QByteArray output = child.readAll();
        if (child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0) {
            if (qEnvironmentVariableIsSet("VELMARINTH_TEST_VERBOSE"))
                std::fputs(output.constData(), stderr);
            return;
        }
        QVERIFY2(output.contains(kNoPictureMarker), childFailure(output).constData());
        qWarning("attempt %d: the test camera started but delivered no picture; again in a new process", attempt);
    }
    QFAIL("the test camera delivered no picture in three processes");
}

void ControllerSidecarsX11Test::takeInThisProcess()
{
    const QString sessions = m_tmp.filePath(QStringLiteral("sessions"));
    QVERIFY(QDir().mkpath(sessions));
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), sessions}});
    QLoggingCategory::setFilterRules(QStringLiteral("velmarinth.recflow.info=true\nvelmarinth.app.info=true"));
    test::LogCapture log;

    LibraryDoubles doubles;
    doubles.home.smartCapture = true;
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.setLibraryViews(doubles.views());
    app.init();
    recording::DesktopRecordingController *desktop = app.desktopRecording();
    QVERIFY(desktop);
    // The real X11 source as a Smart Capture take builds it, without sound
    // (this desktop has no sound server).
    recording::WgcDesktopCaptureSource *source = nullptr;
    desktop->setSourceFactory(
        [&source](CaptureMode mode, QObject *parent, std::function<void(const QString &)> interrupted) {
            auto *x11 = new recording::WgcDesktopCaptureSource(parent);
            x11->setCaptureMode(mode);
            x11->setSessionsDir(SettingsStore::instance().sessionsFolder());
            x11->setInputCapture(true);
            x11->setExtraLayers(true);
            x11->setInterruptionCallback(std::move(interrupted));
            x11->setCaptureSystemAudio(false);
            x11->setCaptureMicrophone(false);
            source = x11;
            return x11;
        });

    app.onConsoleRecordRequested(QStringLiteral("full"), false, false);
    QTRY_VERIFY_WITH_TIMEOUT(desktop->isRecording(), 30000); // after the countdown
    QElapsedTimer takeClock;
    takeClock.start();
    QVERIFY(source);
    QVERIFY(app.isIphoneLayerTake());
    const QString dir = source->sessionDir();
    QVERIFY(dir.startsWith(sessions));
    RecordingStrip *strip = recordingStrip();
    QVERIFY(strip);
    QVERIFY(strip->cameraChip());
    recording::WebcamSidecarRecorder *webcam = app.webcamSidecar();
    QVERIFY(webcam);
    CameraBubble *bubble = app.cameraBubble();
    QVERIFY(bubble);
    QTest::qWait(1000);

    // On: the bubble floats over the desktop and its stretch starts.
    const qint64 onAt = takeClock.elapsed();
    strip->cameraChip()->click();
    QVERIFY(strip->cameraOn());
    QTRY_VERIFY_WITH_TIMEOUT(bubble->isRunning() && bubble->isVisible(), 20000);
    if (!QTest::qWaitFor([&] { return !bubble->latestFrame().isNull(); }, 20000))
        QFAIL(kNoPictureMarker);
    QTRY_VERIFY_WITH_TIMEOUT(webcam->isActive() && webcam->framesWritten() > 0, 30000);
    const qint64 firstPicture1 = takeClock.elapsed();
    QCOMPARE(log.count(QStringLiteral("Sidecar(desktop): camera ON mid-take")), 1);
    const QRect bubbleOnScreen = bubble->frameGeometry();
    const QPoint centre = bubbleOnScreen.center();
    // The camera's red half, mirrored, at the bubble's right; its blue half at the left.
    const QPoint bubbleRed = centre + QPoint(bubbleOnScreen.width() / 5, 0);
    QTRY_VERIFY_WITH_TIMEOUT(isRed(screenPixel(bubbleRed)), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(webcam->framesWritten() >= 45, 60000);
    const qint64 offAt = takeClock.elapsed();
    strip->cameraChip()->click(); // off
    QVERIFY(!strip->cameraOn());
    QVERIFY(!webcam->isActive());
    QTest::qWait(1500);

    const qint64 secondOnAt = takeClock.elapsed();
    strip->cameraChip()->click(); // on again
    QTRY_VERIFY_WITH_TIMEOUT(webcam->isActive() && webcam->framesWritten() > 0, 30000);
    const qint64 firstPicture2 = takeClock.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(webcam->framesWritten() >= 30, 60000);
    QCOMPARE(log.count(QStringLiteral("Sidecar(desktop): camera ON mid-take")), 2);
    QTest::qWait(1000);
    desktop->requestStop();
    QTRY_VERIFY_WITH_TIMEOUT(!desktop->isRecording() && !desktop->isFinishing(), 120000);

    const QString project = dir + QStringLiteral("/project.json");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(dir + QStringLiteral("/webcam.mov"))
                                 && QFileInfo::exists(dir + QStringLiteral("/webcam_2.mov")),
                             120000);
    QTRY_COMPARE_WITH_TIMEOUT(jq(QStringLiteral("[.camera.segments[]?.track]"), project),
                              QStringLiteral(R"(["webcam.mov","webcam_2.mov"])"), 120000);

    // Both stretches: 256 x 256, the camera's picture mirrored (the test
    // camera's first pictures may lack one half).
    for (const QString &name : {QStringLiteral("webcam.mov"), QStringLiteral("webcam_2.mov")}) {
        const QString path = dir + QLatin1Char('/') + name;
        const test::capture::MediaInfo info = test::capture::probeMedia(path);
        QVERIFY2(info.ok, qPrintable(info.raw));
        QCOMPARE(QSize(info.width, info.height), QSize(256, 256));
        // Once the camera's picture came, it stays to the stretch's end (a
        // loaded machine may fill the stretch's start with repeats of the
        // fill the recorder began with).
        const QByteArray frames = halvesPerFrame(path);
        const qsizetype first = frames.indexOf('B');
        QVERIFY2(first >= 0 && !frames.mid(first).contains('F'),
                 qPrintable(name + QLatin1Char(' ') + QString::fromLatin1(frames)));
    }

    // At their take times: a stretch begins with the camera's first picture
    // after the click and ends at the click that switched it off (the take's
    // clock and this one start together, give or take a poll).
    const QString times = jq(QStringLiteral("[.camera.segments[] | .offset_ms, .end_ms]"), project);
    const QStringList t = times.mid(1, times.size() - 2).split(QLatin1Char(','));
    QCOMPARE(t.size(), 4);
    const qint64 off1 = t.at(0).toLongLong(), end1 = t.at(1).toLongLong(), off2 = t.at(2).toLongLong(),
                 end2 = t.at(3).toLongLong();
    const QString where = QStringLiteral("segments %1; clicks at %2, %3, %4 ms, first pictures seen at %5, %6 ms")
                              .arg(times)
                              .arg(onAt)
                              .arg(offAt)
                              .arg(secondOnAt)
                              .arg(firstPicture1)
                              .arg(firstPicture2);
    QVERIFY2(off1 > 0 && off1 < end1 && end1 < off2 && end2 == 0, qPrintable(where));
    const auto near = [](qint64 value, qint64 from, qint64 to) { return value >= from - 1000 && value <= to + 1000; };
    QVERIFY2(near(off1, onAt, firstPicture1), qPrintable(where));
    QVERIFY2(near(end1, offAt, offAt), qPrintable(where));
    QVERIFY2(near(off2, secondOnAt, firstPicture2), qPrintable(where));

    // Every other key is that of the same take without a camera.
    const QString bare = m_tmp.filePath(QStringLiteral("bare"));
    QVERIFY(QDir().mkpath(bare));
    for (const char *name : {"clicks.json", "session.json"})
        QVERIFY(QFile::copy(dir + QLatin1Char('/') + QLatin1String(name), bare + QLatin1Char('/') + QLatin1String(name)));
    {
        VelmarinthApp plain;
        plain.emitSmartProject(bare);
    }
    if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        test::runProcess(AppPaths::ffmpegPath(), {"-loglevel", "quiet", "-ss", "0.5", "-i", dir + QStringLiteral("/webcam.mov"),
                                                  "-frames:v", "1", "-y",
                                                  qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/webcam.png")});
    const QString others = QStringLiteral("del(.camera) | del(.sources.camera)");
    const QString expected = jq(others, bare + QStringLiteral("/project.json"));
    QVERIFY2(!expected.startsWith(QLatin1String("<jq")), qPrintable(expected));
    QCOMPARE(jq(others, project), expected);

    // The screen video does not show the bubble where it was, although the
    // screen did while the first stretch ran.
    const test::capture::MediaInfo screen = test::capture::probeMedia(dir + QStringLiteral("/recording.mp4"));
    QVERIFY2(screen.ok, qPrintable(screen.raw));
    QCOMPARE(QSize(screen.width, screen.height), QSize(1280, 720));
    for (const QPoint &at : {centre, bubbleRed}) {
        const double seconds = (off1 + end1) / 2000.0;
        const QColor c = videoPixel(dir + QStringLiteral("/recording.mp4"), seconds, at, screen.width);
        QVERIFY2(isDesktopBeneath(c) && !isRed(c) && !isBlue(c), qPrintable(QStringLiteral("%1 at %2 s (%3, %4)")
                                                .arg(c.name())
                                                .arg(seconds)
                                                .arg(at.x())
                                                .arg(at.y())));
    }
    QVERIFY(QDir(app.sidecarTempDir()).entryList(QDir::Files).isEmpty());
    app.shutdown();
}

int main(int argc, char *argv[])
{
    test::TestEnv::setUp();
    std::unique_ptr<test::DesktopSession> desktop;
    if (qEnvironmentVariableIsSet(kChildVariable)) {
        // Before anything asks for media devices: the GStreamer backend
        // with the test camera.
        qputenv("QT_MEDIA_BACKEND", "gstreamer");
        qputenv("GST_PLUGIN_PATH", qgetenv("VELMARINTH_TEST_GST_PLUGINS"));
        qputenv("GST_REGISTRY_FORK", "no");
        qputenv("VELMARINTH_TEST_CAMERAS", kCameras);
        desktop = std::make_unique<test::DesktopSession>();
        if (!desktop->start(QSize(1280, 720))) {
            std::fprintf(stderr, "FAIL: no private desktop: %s\n", qPrintable(desktop->error()));
            return 1;
        }
        if (desktop->x(QStringLiteral("xsetroot"), {QStringLiteral("-solid"), QString::fromLatin1(kRootColour)}) != 0) {
            std::fprintf(stderr, "FAIL: xsetroot\n");
            return 1;
        }
        qputenv("DISPLAY", desktop->display().toLatin1());
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int rc = 0;
    {
        QApplication app(argc, argv);
        applyApplicationIdentity();
        ControllerSidecarsX11Test test;
        QTEST_SET_MAIN_SOURCE_PATH
        rc = QTest::qExec(&test, argc, argv);
    }
    return rc;
}

#include "tst_controller_sidecars_x11.moc"
