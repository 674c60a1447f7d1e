// The camera bubble: format choice, the picture it keeps, its settings, the
// mouse, the permission answers, and the real camera path of Qt Multimedia's
// GStreamer backend on test cameras (a device provider with videotestsrc
// behind it, tests/support/gst).

#include "gui/CameraBubble.h"
#include "platform/permission/DevicePermission.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QCamera>
#include <QMediaDevices>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

using namespace velmarinth;
using velmarinth::platform::DeviceAccess;
using velmarinth::platform::PermissionStatus;

Q_DECLARE_METATYPE(QList<velmarinth::CameraFormatInfo>)

namespace {

constexpr auto kChildVariable = "VELMARINTH_CAMERA_TEST_CHILD";

// Two cameras: raw only at 1280 × 720 and larger beside a small JPEG
// format, and one that offers JPEG only. Both show red left, blue right.
const char *const kCameras =
    "Presenter Cam|halves|video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1;"
    "video/x-raw,format=YUY2,width=1920,height=1080,framerate=30/1;"
    "image/jpeg,width=320,height=240,framerate=30/1\n"
    "Jpeg Cam|halves|image/jpeg,width=640,height=480,framerate=30/1\n";

QColor pixel(const QImage &image, double fx, double fy)
{
    if (image.isNull())
        return {};
    return image.pixelColor(int(fx * (image.width() - 1)), int(fy * (image.height() - 1)));
}

bool isRed(const QColor &c)
{
    return c.red() > 180 && c.green() < 80 && c.blue() < 80;
}

bool isBlue(const QColor &c)
{
    return c.blue() > 180 && c.red() < 80 && c.green() < 80;
}

QCameraDevice cameraNamed(const QString &name)
{
    const QList<QCameraDevice> inputs = QMediaDevices::videoInputs();
    for (const QCameraDevice &device : inputs) {
        if (device.description() == name)
            return device;
    }
    return {};
}

void wheel(QWidget *widget, int delta)
{
    const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
    QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

} // namespace

class TestCameraBubble : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void formatChoice_data();
    void formatChoice();
    void pictureIsSquareAndMirrored();

    void settingsRestoreAndSave_data();
    void settingsRestoreAndSave();
    void defaultPlaceFollowsTheSizedPage();
    void wheelResizesAroundCentre();
    void doubleClickHidesAndDiameterShows();
    void keptInsideTheAnchor();
    void floatingCutsToCircle();

    void permissionAnswers();
    void realCameraRawFormat();
    void realCameraJpegOnly();
    void noCameraFound();

private:
    // Runs one of the real-camera cases in a child process with the test
    // cameras; see realCameraCase().
    void runCameraChild(const char *function);

    QTemporaryDir m_gst;
    bool m_child = false;
    bool m_childHasCameras = false;
};

namespace {

// What a child prints when its camera started without an error but never
// delivered a picture.
constexpr auto kNoPictureMarker = "camera delivered no picture";

} // namespace

void TestCameraBubble::initTestCase()
{
    m_child = qEnvironmentVariableIsSet(kChildVariable);
    m_childHasCameras = qgetenv(kChildVariable) == "cameras";
    // Before anything asks for media devices: the GStreamer backend (the
    // ffmpeg one only sees /dev/video*), the test cameras, and a private
    // plugin registry scanned in this process.
    QVERIFY(m_gst.isValid());
    qputenv("QT_MEDIA_BACKEND", "gstreamer");
    qputenv("GST_PLUGIN_PATH", qgetenv("VELMARINTH_TEST_GST_PLUGINS"));
    // The child process reuses its parent's registry: scanning every
    // installed plugin again is slow under the sanitizers.
    if (!m_child)
        qputenv("GST_REGISTRY", m_gst.filePath(QStringLiteral("registry.bin")).toUtf8());
    qputenv("GST_REGISTRY_FORK", "no");
    qputenv("VELMARINTH_TEST_CAMERAS", m_child && !m_childHasCameras ? QByteArray() : QByteArray(kCameras));
}

void TestCameraBubble::init()
{
    platform::resetDevicePermissionsForTesting();
    QSettings().remove(QStringLiteral("CameraBubble"));
}

void TestCameraBubble::cleanup()
{
    platform::resetDevicePermissionsForTesting();
}

void TestCameraBubble::formatChoice_data()
{
    using F = QVideoFrameFormat;
    QTest::addColumn<QList<CameraFormatInfo>>("formats");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("index");
    const int raw = int(CameraFormatChoice::Kind::Raw);
    const int jpeg = int(CameraFormatChoice::Kind::JpegFallback);
    const int none = int(CameraFormatChoice::Kind::CameraDefault);

    QTest::newRow("raw only large, small JPEG: the large raw")
        << QList<CameraFormatInfo> {{{1920, 1080}, 30, F::Format_YUYV},
                                    {{1280, 720}, 30, F::Format_YUYV},
                                    {{320, 240}, 30, F::Format_Jpeg}}
        << raw << 1;
    QTest::newRow("first small raw, not the smallest")
        << QList<CameraFormatInfo> {{{640, 480}, 30, F::Format_YUYV},
                                    {{320, 240}, 30, F::Format_NV12},
                                    {{160, 120}, 30, F::Format_YUYV}}
        << raw << 1;
    QTest::newRow("small but slow is skipped")
        << QList<CameraFormatInfo> {{{320, 240}, 10, F::Format_YUYV}, {{640, 480}, 15, F::Format_YUYV}} << raw << 1;
    QTest::newRow("equal areas: the first")
        << QList<CameraFormatInfo> {{{800, 600}, 30, F::Format_YUYV},
                                    {{640, 480}, 30, F::Format_NV12},
                                    {{480, 640}, 30, F::Format_YUYV}}
        << raw << 1;
    QTest::newRow("JPEG only") << QList<CameraFormatInfo> {{{640, 480}, 30, F::Format_Jpeg},
                                                           {{1280, 720}, 30, F::Format_Jpeg}}
                               << jpeg << 0;
    QTest::newRow("invalid pixel format is not raw")
        << QList<CameraFormatInfo> {{{320, 240}, 30, F::Format_Invalid}} << none << -1;
    QTest::newRow("everything too slow") << QList<CameraFormatInfo> {{{320, 240}, 5, F::Format_YUYV}} << none << -1;
    QTest::newRow("no formats") << QList<CameraFormatInfo> {} << none << -1;
}

void TestCameraBubble::formatChoice()
{
    QFETCH(QList<CameraFormatInfo>, formats);
    QFETCH(int, kind);
    QFETCH(int, index);
    const CameraFormatChoice choice = chooseCameraFormat(formats);
    QCOMPARE(int(choice.kind), kind);
    QCOMPARE(choice.index, index);
}

void TestCameraBubble::pictureIsSquareAndMirrored()
{
    // 60 × 20, black but for its centre square: red left, blue right.
    QImage picture(60, 20, QImage::Format_ARGB32);
    picture.fill(Qt::black);
    for (int y = 0; y < 20; ++y) {
        for (int x = 20; x < 30; ++x)
            picture.setPixelColor(x, y, Qt::red);
        for (int x = 30; x < 40; ++x)
            picture.setPixelColor(x, y, Qt::blue);
    }
    const QImage square = bubblePicture(picture);
    QCOMPARE(square.size(), QSize(20, 20));
    QCOMPARE(square.format(), QImage::Format_RGB888);
    QVERIFY(isBlue(square.pixelColor(2, 10)));
    QVERIFY(isRed(square.pixelColor(17, 10)));
    QVERIFY(bubblePicture(QImage()).isNull());

    // Taller than wide: the middle rows.
    QImage tall(10, 30, QImage::Format_RGB32);
    tall.fill(Qt::black);
    for (int y = 10; y < 20; ++y)
        for (int x = 0; x < 10; ++x)
            tall.setPixelColor(x, y, Qt::white);
    const QImage middle = bubblePicture(tall);
    QCOMPARE(middle.size(), QSize(10, 10));
    QCOMPARE(middle.pixelColor(0, 0), QColor(Qt::white));
    QCOMPARE(middle.pixelColor(9, 9), QColor(Qt::white));
}

void TestCameraBubble::settingsRestoreAndSave_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("diameter");
    QTest::newRow("500 restores as 300") << QVariant(500) << 300;
    QTest::newRow("10 restores as 60") << QVariant(10) << 60;
    QTest::newRow("nothing stored: 140") << QVariant() << 140;
    QTest::newRow("in range") << QVariant(200) << 200;
}

void TestCameraBubble::settingsRestoreAndSave()
{
    QFETCH(QVariant, stored);
    QFETCH(int, diameter);
    if (stored.isValid())
        QSettings().setValue(QStringLiteral("CameraBubble/diameter"), stored);

    QWidget parent;
    parent.resize(800, 600);
    CameraBubble bubble(&parent);
    QCOMPARE(bubble.diameter(), 140);
    bubble.restoreSettings();
    QCOMPARE(bubble.diameter(), diameter);
    QCOMPARE(bubble.size(), QSize(diameter + 16, diameter + 16));
    // No stored position: bottom left of the parent.
    QCOMPARE(bubble.pos(), QPoint(20, 600 - diameter - 36));

    bubble.setPosition(QPoint(200, 150));
    bubble.saveSettings();
    QSettings settings;
    QCOMPARE(settings.value(QStringLiteral("CameraBubble/diameter")).toInt(), diameter);
    QCOMPARE(settings.value(QStringLiteral("CameraBubble/hidden")).toBool(), false);
    QCOMPARE(settings.value(QStringLiteral("CameraBubble/posXFrac")).toDouble(), 0.25);
    QCOMPARE(settings.value(QStringLiteral("CameraBubble/posYFrac")).toDouble(), 0.25);

    // The stored fractions bring it back to the same place in a new bubble.
    CameraBubble again(&parent);
    again.restoreSettings();
    QCOMPARE(again.pos(), QPoint(200, 150));
}

void TestCameraBubble::defaultPlaceFollowsTheSizedPage()
{
    // The program reads the settings while the console page still has Qt's
    // unsized 640 x 480; the page is laid out to its real size before the
    // camera is first switched on.
    QWidget parent;
    CameraBubble bubble(&parent);
    bubble.restoreSettings();
    bubble.hide();
    parent.resize(1600, 1000);
    parent.show();
    bubble.show();
    QCOMPARE(bubble.pos(), QPoint(20, 1000 - 140 - 36));

    // A place the user chose stays where it is when the bubble shows again.
    bubble.hide();
    bubble.setPosition(QPoint(400, 300));
    parent.resize(1400, 900);
    bubble.show();
    QCOMPARE(bubble.pos(), QPoint(400, 300));

    // So does a stored one.
    bubble.saveSettings();
    CameraBubble again(&parent);
    again.restoreSettings();
    again.hide();
    parent.resize(1600, 1000);
    again.show();
    QCOMPARE(again.pos(), QPoint(400, 300));
}

void TestCameraBubble::wheelResizesAroundCentre()
{
    QWidget parent;
    parent.resize(800, 600);
    CameraBubble bubble(&parent);
    bubble.setDiameter(60);
    bubble.setPosition(QPoint(300, 300));
    QSignalSpy changed(&bubble, &CameraBubble::diameterChanged);

    // At the smallest size, down changes nothing and says nothing.
    wheel(&bubble, -120);
    QCOMPARE(bubble.diameter(), 60);
    QCOMPARE(changed.size(), 0);
    QCOMPARE(bubble.pos(), QPoint(300, 300));

    const QPoint centre = bubble.geometry().center();
    wheel(&bubble, 120);
    QCOMPARE(bubble.diameter(), 70);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.first().first().toInt(), 70);
    const QPoint shift = bubble.geometry().center() - centre;
    QVERIFY2(std::abs(shift.x()) <= 1 && std::abs(shift.y()) <= 1, qPrintable(QStringLiteral("%1,%2").arg(shift.x()).arg(shift.y())));
    QCOMPARE(QSettings().value(QStringLiteral("CameraBubble/diameter")).toInt(), 70);

    bubble.setDiameter(300);
    changed.clear();
    wheel(&bubble, 120);
    QCOMPARE(bubble.diameter(), 300);
    QCOMPARE(changed.size(), 0);
    bubble.setDiameter(500);
    QCOMPARE(bubble.diameter(), 300);
    bubble.setDiameter(10);
    QCOMPARE(bubble.diameter(), 60);
}

void TestCameraBubble::doubleClickHidesAndDiameterShows()
{
    QWidget parent;
    parent.resize(800, 600);
    parent.show();
    CameraBubble bubble(&parent);
    bubble.setDiameter(120);
    bubble.show();
    QSignalSpy changed(&bubble, &CameraBubble::diameterChanged);
    QSignalSpy visible(&bubble, &CameraBubble::visibilityChanged);

    QTest::mouseDClick(&bubble, Qt::LeftButton);
    QVERIFY(bubble.isHiddenByUser());
    QVERIFY(!bubble.isVisible());
    QCOMPARE(changed.last().first().toInt(), 0);
    QVERIFY(!visible.isEmpty());
    QCOMPARE(visible.last().first().toBool(), false);
    QCOMPARE(QSettings().value(QStringLiteral("CameraBubble/hidden")).toBool(), true);
    // Still 120 for when it comes back.
    QCOMPARE(QSettings().value(QStringLiteral("CameraBubble/diameter")).toInt(), 120);

    bubble.setDiameter(90);
    QVERIFY(!bubble.isHiddenByUser());
    QCOMPARE(changed.last().first().toInt(), 90);

    bubble.setDiameter(0);
    QVERIFY(bubble.isHiddenByUser());
    QCOMPARE(changed.last().first().toInt(), 0);
}

void TestCameraBubble::keptInsideTheAnchor()
{
    QWidget parent;
    parent.resize(800, 600);
    CameraBubble bubble(&parent);
    bubble.setDiameter(100); // 116 square
    QSignalSpy moved(&bubble, &CameraBubble::positionMoved);

    bubble.setPosition(QPoint(-50, 2000));
    QCOMPARE(bubble.pos(), QPoint(0, 600 - 116));
    QCOMPARE(moved.last().first().toPoint(), QPoint(0, 484));

    // The stage area: the bubble stays within it.
    bubble.setAnchorRectProvider([] { return QRect(100, 50, 400, 300); });
    bubble.setPosition(QPoint(700, 10));
    QCOMPARE(bubble.pos(), QPoint(100 + 400 - 116, 50));
    // An anchor outside the parent counts for nothing: the whole parent.
    bubble.setAnchorRectProvider([] { return QRect(900, 900, 50, 50); });
    bubble.setPosition(QPoint(700, 10));
    QCOMPARE(bubble.pos(), QPoint(800 - 116, 10));
    // An anchor smaller than the bubble: its top left.
    bubble.setAnchorRectProvider([] { return QRect(10, 20, 30, 30); });
    bubble.setPosition(QPoint(300, 300));
    QCOMPARE(bubble.pos(), QPoint(10, 20));
}

void TestCameraBubble::floatingCutsToCircle()
{
    QWidget parent;
    parent.resize(800, 600);
    CameraBubble bubble(&parent);
    bubble.setDiameter(100);
    QVERIFY(bubble.graphicsEffect());
    QVERIFY(bubble.mask().isEmpty());

    bubble.setParent(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    QVERIFY(!bubble.graphicsEffect());
    // No compositing manager here: the window is cut to its circle, so no
    // black corners show on the desktop.
    const QRegion mask = bubble.mask();
    QVERIFY(!mask.isEmpty());
    QVERIFY(mask.contains(QPoint(58, 58)));
    QVERIFY(!mask.contains(QPoint(9, 9)));
    QVERIFY(!mask.contains(QPoint(110, 110)));

    bubble.setParent(&parent);
    QVERIFY(bubble.graphicsEffect());
    QVERIFY(bubble.mask().isEmpty());
}

void TestCameraBubble::permissionAnswers()
{
    CameraBubble bubble;
    QSignalSpy errors(&bubble, &CameraBubble::cameraError);

    platform::setDevicePermissionForTesting(DeviceAccess::Camera, PermissionStatus::Denied);
    QVERIFY(!bubble.start({}));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.takeFirst().first().toString(), QStringLiteral("Camera access denied."));
    QVERIFY(!bubble.isRunning());

    // Asked, and the answer is no: the error comes with the answer.
    platform::setDevicePermissionForTesting(DeviceAccess::Camera, PermissionStatus::Undetermined,
                                            PermissionStatus::Denied);
    QVERIFY(!bubble.start({}));
    QCOMPARE(errors.size(), 0);
    QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(errors.takeFirst().first().toString(), QStringLiteral("Camera permission denied."));
    QVERIFY(!bubble.isRunning());

    if (m_child)
        return;
    // Asked, and the answer is yes: the bubble starts by itself.
    platform::setDevicePermissionForTesting(DeviceAccess::Camera, PermissionStatus::Undetermined,
                                            PermissionStatus::Granted);
    QVERIFY(!bubble.start({}));
    QTRY_VERIFY(bubble.isRunning());
    bubble.stop();
    QVERIFY(!bubble.isRunning());
}

// Qt 6.4's GStreamer camera now and then starts a pipeline that raises no
// error yet never delivers a picture, and then does so for the rest of the
// process (a restart in the same process does not help). The real-camera
// cases therefore run in a child process each, and a child that saw no
// picture at all is run again, up to five times; any other failure counts.
void TestCameraBubble::runCameraChild(const char *function)
{
    for (int attempt = 1; attempt <= 5; ++attempt) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("cameras"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(function)});
        QVERIFY(child.waitForFinished(300000));
        const QByteArray output = child.readAll();
        if (child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0)
            return;
        QVERIFY2(output.contains(kNoPictureMarker), output.constData());
        qWarning("attempt %d: the camera pipeline started but delivered no picture; again in a new process", attempt);
    }
    QFAIL("the camera delivered no picture in five processes");
}

void TestCameraBubble::realCameraRawFormat()
{
    if (m_child && !m_childHasCameras)
        QSKIP("the child process has no cameras");
    if (!m_child) {
        runCameraChild("realCameraRawFormat");
        return;
    }
    const QCameraDevice device = cameraNamed(QStringLiteral("Presenter Cam"));
    QVERIFY2(!device.isNull(), "the test camera is not listed");
    QVERIFY(device.videoFormats().size() >= 3);

    QWidget parent;
    parent.resize(640, 480);
    parent.show();
    CameraBubble bubble(&parent);
    test::LogCapture log;
    QSignalSpy errors(&bubble, &CameraBubble::cameraError);
    QVERIFY(bubble.start(device.id()));
    QVERIFY(bubble.isRunning());
    QVERIFY(bubble.isVisible());
    QCOMPARE(bubble.size(), QSize(156, 156));
    QCOMPARE(log.count(QStringLiteral("falling")), 0);
    const QCamera *camera = bubble.findChild<QCamera *>();
    QVERIFY(camera);
    QCOMPARE(camera->cameraFormat().resolution(), QSize(1280, 720));
    QVERIFY(camera->cameraFormat().pixelFormat() != QVideoFrameFormat::Format_Jpeg);

    // The test camera mixes its two halves live: its first pictures may
    // still lack the blue one.
    const bool both = QTest::qWaitFor(
        [&] { return isRed(pixel(bubble.latestFrame(), 0.8, 0.5)) && isBlue(pixel(bubble.latestFrame(), 0.2, 0.5)); },
        20000);
    const QImage frame = bubble.latestFrame();
    if (frame.isNull() && errors.isEmpty())
        QFAIL(kNoPictureMarker);
    QVERIFY2(both, qPrintable(QStringLiteral("frame %1x%2 left %3 right %4 errors %5")
                                  .arg(frame.width())
                                  .arg(frame.height())
                                  .arg(pixel(frame, 0.2, 0.5).name(), pixel(frame, 0.8, 0.5).name())
                                  .arg(errors.size())));
    if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        frame.save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/camera_raw.png"));
    QCOMPARE(frame.width(), frame.height());
    QCOMPARE(frame.format(), QImage::Format_RGB888);
    // Mirrored: the camera's red left half shows on the right.
    QVERIFY2(isBlue(pixel(frame, 0.2, 0.5)), qPrintable(pixel(frame, 0.2, 0.5).name()));
    QVERIFY2(isRed(pixel(frame, 0.8, 0.5)), qPrintable(pixel(frame, 0.8, 0.5).name()));
    QCOMPARE(errors.size(), 0);

    // The picture is painted into the circle.
    const QImage shot = bubble.grab().toImage();
    if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        shot.save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/camera_bubble.png"));
    QVERIFY(isBlue(shot.pixelColor(shot.width() / 2 - 30, shot.height() / 2)));

    log.clear();
    bubble.stop();
    QVERIFY(!bubble.isRunning());
    QVERIFY(bubble.latestFrame().isNull());
    QVERIFY(!bubble.isVisible());
    QCOMPARE(log.count(QStringLiteral("Camera bubble stopped")), 1);
}

void TestCameraBubble::realCameraJpegOnly()
{
    if (m_child && !m_childHasCameras)
        QSKIP("the child process has no cameras");
    if (!m_child) {
        runCameraChild("realCameraJpegOnly");
        return;
    }
    const QCameraDevice device = cameraNamed(QStringLiteral("Jpeg Cam"));
    QVERIFY2(!device.isNull(), "the JPEG test camera is not listed");
    CameraBubble bubble;
    test::LogCapture log;
    QVERIFY(bubble.start(device.id()));
    QCOMPARE(log.count(QStringLiteral("No raw camera format available")), 1);
    const QCamera *camera = bubble.findChild<QCamera *>();
    QCOMPARE(camera->cameraFormat().pixelFormat(), QVideoFrameFormat::Format_Jpeg);
    const bool both = QTest::qWaitFor(
        [&] { return isRed(pixel(bubble.latestFrame(), 0.8, 0.5)) && isBlue(pixel(bubble.latestFrame(), 0.2, 0.5)); },
        20000);
    const QImage frame = bubble.latestFrame();
    if (frame.isNull())
        QFAIL(kNoPictureMarker);
    QVERIFY(both);
    QCOMPARE(frame.size(), QSize(480, 480));
    QVERIFY(isBlue(pixel(frame, 0.2, 0.5)));
    QVERIFY(isRed(pixel(frame, 0.8, 0.5)));
}

void TestCameraBubble::noCameraFound()
{
    if (m_child) {
        // Here no camera exists at all: an unknown id and the default both
        // find nothing.
        CameraBubble bubble;
        QSignalSpy errors(&bubble, &CameraBubble::cameraError);
        QVERIFY(!bubble.start(QByteArrayLiteral("no-such-camera")));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().first().toString(), QStringLiteral("No camera found on this device."));
        QVERIFY(!bubble.isRunning());
        QVERIFY(!bubble.findChild<QCamera *>());
        return;
    }
    // Qt lists media devices once per process: the case runs in a child
    // process of this test without test cameras.
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("noCameraFound")});
    QVERIFY(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
}

VELMARINTH_TEST_MAIN(TestCameraBubble)
#include "tst_camera_bubble.moc"
