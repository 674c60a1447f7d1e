// The camera bubble and the iPhone recording strip of an iPhone take in
// Focus Mode, through the real controller (offscreen, in a private network,
// with a GStreamer test camera behind the bubble): the stow size and place
// for a picture, the stow and the restored place and size, re-entry refused,
// the camera off (strip only), no picture (nothing stowed), a rotation that
// moves the stowed bubble back into the new corner, a floating bubble left
// alone, re-anchoring outside Focus Mode, and a real mirror take recorded in
// Focus Mode that shows the strip and stows the bubble until it stops.

#include "app/controller/VelmarinthApp.h"
#include "auth/AuthManager.h"
#include "gui/RecordingStrip.h"
#include "media/FrameCapture.h"
#include "media/VideoWidget.h"
#include "recording/capture/DesktopRecordingController.h"
#include "recording/capture/SessionRecorder.h"
#include "tests/controller/PresenterDoubles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"
#include "tests/support/netns/NetworkLab.h"

#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>

using namespace velmarinth;

namespace {

const char *const kCameras = "Focus Cam|halves|video/x-raw,format=YUY2,width=320,height=240,framerate=30/1\n";

QImage phonePicture(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(qRgb(30, 120, 200));
    return image;
}

// The stow worked out here on its own: 22 % of the smaller side, kept
// within 60..300, 20 pixels in from the corner.
QRect expectedStow(const QRect &picture)
{
    const int d = std::clamp(int(0.22 * std::min(picture.width(), picture.height())), 60, 300);
    return QRect(picture.right() - d - 20, picture.bottom() - d - 20, d + CameraBubble::kMargin,
                 d + CameraBubble::kMargin);
}

} // namespace

class ControllerFocusChromeTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void stowPlace_data();
    void stowPlace();
    void stowsAndRestores();
    void reentryRefused();
    void cameraOffShowsTheStripOnly();
    void noPictureNothingStowed();
    void rotationMovesTheStowedBubble();
    void floatingBubbleNeverReanchored();
    void outsideFocusModeNothingMoves();
    void focusTakeShowsTheStripAndStowsTheBubble();

private:
    // A controller brought on line, its window on the live console showing
    // a phone picture, in Focus Mode for an iPhone recording (or not), the
    // camera bubble running at a place and size of the user's.
    struct Rig {
        explicit Rig(bool focus = true, bool camera = true)
            : app(VelmarinthApp::NetworkPorts::anyOnLoopback())
        {
            app.init();
            window = app.mainWindow();
            // Nobody is signed in: the sign-in page comes up once the saved
            // sign-in is found missing. The console is shown after that, as
            // a signed-in user would see it.
            QTRY_VERIFY_WITH_TIMEOUT(app.authManager()->state() == Auth::AuthState::SignedOut, 20000);
            QTRY_VERIFY(window->currentPage() != MainWindow::MainPage);
            FocusTimings quick;
            quick.settleMs = 20;
            quick.fullScreenFallbackMs = 200;
            quick.fadeMs = 10;
            quick.hideMs = 30;
            window->setTimings(quick);
            window->showMainPage();
            window->setMainPageLive(true);
            window->resize(1300, 1000);
            window->show();
            QTRY_VERIFY(window->videoWidget->isVisible());
            showPicture(1170, 2532);
            window->setFocusModeAvailable(true);
            if (focus) {
                window->activateFocusModeAndEnable(FocusModeReason::RecordingIPhone);
                // The window fitted to the phone's picture, as Focus Mode has it.
                window->adaptFocusGeometry(1170, 2532);
            }
            bubble = app.cameraBubble();
            if (camera && bubble)
                started = bubble->start(QByteArray());
        }
        void showPicture(int w, int h)
        {
            window->videoWidget->updateFrame(phonePicture(w, h));
            app.frameCapture()->updateFrame(phonePicture(w, h));
        }
        // The live picture in the bubble's parent's coordinates.
        QRect pictureInBubbleParent() const
        {
            VideoWidget *view = window->videoWidget;
            const QRect picture = view->videoRect();
            return QRect(view->mapTo(bubble->parentWidget(), picture.topLeft()), picture.size());
        }
        // Puts the bubble at a place of the user's inside the live area.
        void placeBubble(int diameter)
        {
            bubble->setDiameter(diameter);
            const QRect picture = pictureInBubbleParent();
            bubble->setPosition(picture.topLeft() + QPoint(10, 12));
        }
        VelmarinthApp app;
        MainWindow *window = nullptr;
        CameraBubble *bubble = nullptr;
        bool started = false;
    };

    QTemporaryDir m_gst;
};

void ControllerFocusChromeTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    // Before anything asks for media devices: the GStreamer backend with
    // one test camera, from a private plugin registry.
    QVERIFY(m_gst.isValid());
    QVERIFY2(!qgetenv("VELMARINTH_TEST_GST_PLUGINS").isEmpty(), "the test cameras' plugin folder is not set");
    qputenv("QT_MEDIA_BACKEND", "gstreamer");
    qputenv("GST_PLUGIN_PATH", qgetenv("VELMARINTH_TEST_GST_PLUGINS"));
    qputenv("GST_REGISTRY", m_gst.filePath(QStringLiteral("registry.bin")).toUtf8());
    qputenv("GST_REGISTRY_FORK", "no");
    qputenv("VELMARINTH_TEST_CAMERAS", QByteArray(kCameras));
}

void ControllerFocusChromeTest::init()
{
    QSettings settings;
    settings.remove(QStringLiteral("CameraBubble"));
    settings.remove(QStringLiteral("FocusMode"));
}

void ControllerFocusChromeTest::stowPlace_data()
{
    QTest::addColumn<QRect>("picture");
    QTest::addColumn<int>("diameter");
    QTest::addColumn<QPoint>("position");
    // 0.22 × 1170 = 257.4; right() and bottom() are the last pixels.
    QTest::newRow("1170 x 2532: 257") << QRect(0, 0, 1170, 2532) << 257 << QPoint(1169 - 277, 2531 - 277);
    QTest::newRow("landscape 2532 x 1170: 257") << QRect(0, 0, 2532, 1170) << 257 << QPoint(2531 - 277, 1169 - 277);
    QTest::newRow("200 x 300: raised to 60") << QRect(0, 0, 200, 300) << 60 << QPoint(199 - 80, 299 - 80);
    QTest::newRow("2000 x 3000: held at 300") << QRect(0, 0, 2000, 3000) << 300 << QPoint(1999 - 320, 2999 - 320);
    QTest::newRow("a picture inside its view") << QRect(385, 0, 530, 1148) << 116 << QPoint(914 - 136, 1147 - 136);
}

void ControllerFocusChromeTest::stowPlace()
{
    QFETCH(QRect, picture);
    QFETCH(int, diameter);
    QFETCH(QPoint, position);
    const CameraBubbleStow stow = cameraBubbleStowPlace(picture);
    QCOMPARE(stow.diameter, diameter);
    QCOMPARE(stow.position, position);
}

// Stowed inside the picture's corner at the picture's size with the strip
// shown; taken away, the bubble is back where the user had it, at its size.
void ControllerFocusChromeTest::stowsAndRestores()
{
    Rig rig;
    QVERIFY(rig.bubble);
    QVERIFY(rig.started);
    QVERIFY(rig.window->focusModeActive);
    QTRY_VERIFY(!rig.window->videoWidget->videoRect().isEmpty());
    rig.placeBubble(140);
    const QPoint userPlace = rig.bubble->pos();
    recording::DesktopRecordingController *desktop = rig.app.desktopRecording();
    QVERIFY(desktop);
    RecordingStrip *strip = rig.app.recordingStrip();
    test::LogCapture lines;

    rig.app.applyIPhoneFocusRecordingChrome(true);
    QVERIFY(rig.app.isCameraBubbleStowed());
    const QRect picture = rig.pictureInBubbleParent();
    QCOMPARE(rig.bubble->geometry(), expectedStow(picture));
    QVERIFY(picture.contains(rig.bubble->geometry()));
    QVERIFY(rig.bubble->isVisible());
    QVERIFY(desktop->iPhoneStripActive());
    QVERIFY(strip->isVisible());
    QVERIFY(strip->cameraOn());
    QCOMPARE(lines.count(QStringLiteral("iPhone focus recording: webcam stowed inside videoRect")), 1);
    if (const QString shots = qEnvironmentVariable("VELMARINTH_GUI_SHOTS"); !shots.isEmpty()) {
        QTest::qWait(300); // a camera picture or two in the bubble
        rig.window->grab().save(shots + QStringLiteral("/focus_chrome_stowed.png"));
    }

    // A second start changes nothing: the saved place stays the user's.
    rig.app.applyIPhoneFocusRecordingChrome(true);
    QCOMPARE(rig.bubble->geometry(), expectedStow(picture));

    rig.app.applyIPhoneFocusRecordingChrome(false);
    QVERIFY(!rig.app.isCameraBubbleStowed());
    QCOMPARE(rig.bubble->diameter(), 140);
    QCOMPARE(rig.bubble->pos(), userPlace);
    QVERIFY(!desktop->iPhoneStripActive());
    QTRY_VERIFY(!strip->isVisible());
    QCOMPARE(lines.count(QStringLiteral("iPhone focus recording ended: webcam restored to")), 1);
    // Ended twice: nothing more to restore.
    rig.app.applyIPhoneFocusRecordingChrome(false);
    QCOMPARE(rig.bubble->pos(), userPlace);
    QCOMPARE(lines.count(QStringLiteral("iPhone focus recording ended")), 1);
}

// A call from inside a call (here through the bubble's own signal while it
// is being sized) is refused and leaves the outer call's work whole.
void ControllerFocusChromeTest::reentryRefused()
{
    Rig rig;
    QVERIFY(rig.started);
    QTRY_VERIFY(!rig.window->videoWidget->videoRect().isEmpty());
    rig.placeBubble(140);
    test::LogCapture lines;
    int inner = 0;
    QMetaObject::Connection hook = connect(rig.bubble, &CameraBubble::diameterChanged, this, [&] {
        ++inner;
        rig.app.applyIPhoneFocusRecordingChrome(false);
    });
    rig.app.applyIPhoneFocusRecordingChrome(true);
    disconnect(hook);
    QVERIFY(inner >= 1);
    QCOMPARE(lines.count(QStringLiteral("applyIPhoneFocusRecordingChrome: re-entry blocked.")), inner);
    QCOMPARE(lines.count(QStringLiteral("applyIPhoneFocusRecordingChrome: begin on=")), 1);
    QVERIFY(rig.app.isCameraBubbleStowed());
    QCOMPARE(rig.bubble->geometry(), expectedStow(rig.pictureInBubbleParent()));
    QVERIFY(rig.app.desktopRecording()->iPhoneStripActive());
    // The guard is down again afterwards: the next call runs.
    rig.app.applyIPhoneFocusRecordingChrome(false);
    QVERIFY(!rig.app.isCameraBubbleStowed());
    QCOMPARE(rig.bubble->diameter(), 140);
}

void ControllerFocusChromeTest::cameraOffShowsTheStripOnly()
{
    Rig rig(true, false);
    QTRY_VERIFY(!rig.window->videoWidget->videoRect().isEmpty());
    QVERIFY(!rig.bubble->isRunning());
    rig.bubble->setDiameter(140);
    const QRect before = rig.bubble->geometry();
    // The console's microphone switch is off: the strip's chip says so.
    testing::StageHomePresenterDouble home;
    home.mic = false;
    PresenterViews views;
    views.stageHome = &home;
    rig.app.setPresenterViews(views);

    rig.app.applyIPhoneFocusRecordingChrome(true);
    QVERIFY(rig.app.desktopRecording()->iPhoneStripActive());
    QVERIFY(rig.app.recordingStrip()->isVisible());
    QVERIFY(!rig.app.recordingStrip()->cameraOn());
    QVERIFY(!rig.app.recordingStrip()->micOn());
    // No presenter microphone runs: not available to the take.
    QVERIFY(!rig.app.stripMicAvailable());
    QVERIFY(!rig.app.isCameraBubbleStowed());
    QCOMPARE(rig.bubble->geometry(), before);

    rig.app.applyIPhoneFocusRecordingChrome(false);
    QVERIFY(!rig.app.desktopRecording()->iPhoneStripActive());
    QCOMPARE(rig.bubble->geometry(), before);
    rig.app.setPresenterViews({});
}

void ControllerFocusChromeTest::noPictureNothingStowed()
{
    Rig rig;
    QVERIFY(rig.started);
    QTRY_VERIFY(!rig.window->videoWidget->videoRect().isEmpty());
    rig.placeBubble(140);
    rig.window->videoWidget->clearFrame();
    QTRY_VERIFY(rig.window->videoWidget->videoRect().isEmpty());
    const QRect before = rig.bubble->geometry();

    rig.app.applyIPhoneFocusRecordingChrome(true);
    QVERIFY(!rig.app.isCameraBubbleStowed());
    QCOMPARE(rig.bubble->geometry(), before);
    // The strip still gives the take its controls.
    QVERIFY(rig.app.desktopRecording()->iPhoneStripActive());
    rig.app.applyIPhoneFocusRecordingChrome(false);
    QCOMPARE(rig.bubble->geometry(), before);
}

// The phone turns: the picture's rectangle changes and the stowed bubble
// follows into the new corner at the new size; the take's end still brings
// back the user's own place.
void ControllerFocusChromeTest::rotationMovesTheStowedBubble()
{
    Rig rig;
    QVERIFY(rig.started);
    QTRY_VERIFY(!rig.window->videoWidget->videoRect().isEmpty());
    rig.placeBubble(150);
    const QPoint userPlace = rig.bubble->pos();
    rig.app.applyIPhoneFocusRecordingChrome(true);
    const QRect portrait = rig.pictureInBubbleParent();
    QCOMPARE(rig.bubble->geometry(), expectedStow(portrait));
    test::LogCapture lines;

    rig.showPicture(2532, 1170);
    QTRY_VERIFY(rig.pictureInBubbleParent() != portrait);
    const QRect landscape = rig.pictureInBubbleParent();
    QTRY_COMPARE(rig.bubble->geometry(), expectedStow(landscape));
    QVERIFY(lines.count(QStringLiteral("Focus bubble re-anchor (stowed, rotation):")) >= 1);

    rig.app.applyIPhoneFocusRecordingChrome(false);
    QCOMPARE(rig.bubble->diameter(), 150);
    QCOMPARE(rig.bubble->pos(), userPlace);
}

// A bubble floating as a window of its own (as in a desktop take) is never
// pulled back into the picture, stowed or not.
void ControllerFocusChromeTest::floatingBubbleNeverReanchored()
{
    Rig rig;
    QVERIFY(rig.started);
    QTRY_VERIFY(!rig.window->videoWidget->videoRect().isEmpty());
    rig.placeBubble(140);
    rig.app.applyIPhoneFocusRecordingChrome(true);
    QVERIFY(rig.app.isCameraBubbleStowed());
    rig.app.promoteCameraBubbleToFloat(false);
    QVERIFY(rig.app.isCameraBubbleFloating());
    QVERIFY(rig.bubble->isWindow());
    const QRect floating = rig.bubble->geometry();
    test::LogCapture lines;

    rig.showPicture(2532, 1170);
    QTRY_VERIFY(rig.window->videoWidget->videoRect().width() > rig.window->videoWidget->videoRect().height());
    rig.app.reanchorCameraBubble();
    rig.bubble->hide();
    rig.bubble->show();
    QCOMPARE(rig.bubble->geometry(), floating);
    QCOMPARE(lines.count(QStringLiteral("Focus bubble re-anchor")), 0);
    rig.app.restoreCameraBubbleToChild(true);
}

void ControllerFocusChromeTest::outsideFocusModeNothingMoves()
{
    Rig rig(false);
    QVERIFY(rig.started);
    QVERIFY(!rig.window->focusModeActive);
    QTRY_VERIFY(!rig.window->videoWidget->videoRect().isEmpty());
    rig.placeBubble(140);
    const QRect before = rig.bubble->geometry();
    rig.app.reanchorCameraBubble();
    rig.showPicture(2532, 1170);
    QTRY_VERIFY(rig.window->videoWidget->videoRect().width() > rig.window->videoWidget->videoRect().height());
    QCOMPARE(rig.bubble->geometry(), before);
    QVERIFY(!rig.app.isCameraBubbleStowed());
}

// A real mirror take in Focus Mode for it: once the take runs the strip is
// up and the bubble sits in the picture; when the take stops both go back.
// A take outside Focus Mode gets neither.
void ControllerFocusChromeTest::focusTakeShowsTheStripAndStowsTheBubble()
{
    Rig rig;
    QVERIFY(rig.started);
    QTRY_VERIFY(!rig.window->videoWidget->videoRect().isEmpty());
    rig.placeBubble(140);
    const QPoint userPlace = rig.bubble->pos();
    RecordingStrip *strip = rig.app.recordingStrip();
    recording::SessionRecorder *recorder = rig.app.sessionRecorder();

    QVERIFY(!recorder->startRecording().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(rig.app.isCameraBubbleStowed(), 10000);
    QVERIFY(strip->isVisible());
    QVERIFY(strip->cameraOn());
    QCOMPARE(rig.bubble->geometry(), expectedStow(rig.pictureInBubbleParent()));

    recorder->stopRecording(false);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.app.isCameraBubbleStowed(), 60000);
    QVERIFY(!rig.app.desktopRecording()->iPhoneStripActive());
    QTRY_VERIFY(!strip->isVisible());
    QCOMPARE(rig.bubble->pos(), userPlace);
    QCOMPARE(rig.bubble->diameter(), 140);
    QTRY_VERIFY_WITH_TIMEOUT(!recorder->isFinishing(), 60000);

    // Out of Focus Mode the take runs without them.
    rig.window->deactivateFocusMode();
    QTRY_VERIFY(!rig.window->focusModeActive);
    QTest::qWait(1300); // past the record guard after a stop
    QVERIFY(!recorder->startRecording().isEmpty());
    QTest::qWait(400);
    QVERIFY(!rig.app.isCameraBubbleStowed());
    QVERIFY(!strip->isVisible());
    recorder->stopRecording(false);
    QTRY_VERIFY_WITH_TIMEOUT(!recorder->isRecording() && !recorder->isFinishing(), 60000);
}

VELMARINTH_NETNS_TEST_MAIN(ControllerFocusChromeTest)
#include "tst_controller_focus_chrome.moc"
