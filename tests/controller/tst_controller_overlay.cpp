// The live overlay's gestures through the controller, with doubles of the
// overlay and the console home: a mirror take's taps (clicks and finished
// annotations at the right places of the picture, none while paused) and
// the clicks.json they become (read with jq); click zoom captures outside a
// take with their 400 ms guard and corner rectangles; pins, spotlights and
// annotations as recap items with the overlay burned in, or the warning
// when there is no frame; held zooms with their 700 ms dwell; and
// overlay_events.json written whole; and the real overlay given to the
// controller, its gestures reaching the same handlers.

#include "app/controller/VelmarinthApp.h"
#include "gui/OverlayWidget.h"
#include "media/FrameCapture.h"
#include "media/VideoWidget.h"
#include "recording/archive/SessionRecap.h"
#include "recording/capture/SessionRecorder.h"
#include "tests/controller/PresenterDoubles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QThread>

using namespace velmarinth;
using testing::CallLog;
using testing::HomeDouble;
using testing::OverlayCaptureDouble;

namespace {

// A phone-shaped picture: left half red, right half blue.
QImage phonePicture()
{
    QImage image(300, 600, QImage::Format_RGB32);
    image.fill(Qt::red);
    QPainter painter(&image);
    painter.fillRect(150, 0, 150, 600, Qt::blue);
    return image;
}

void sendMouse(QWidget *w, QEvent::Type type, QPointF pos, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
    QMouseEvent event(type, pos, w->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      buttons, mods);
    QApplication::sendEvent(w, &event);
}

// Pixels of a captured still that differ from the plain phone picture in
// a square of the given half side around a frame pixel.
int changedPixelsAround(const QImage &still, const QPoint &at, int half)
{
    const QImage plain = phonePicture();
    const QImage got = still.convertToFormat(QImage::Format_RGB32);
    int changed = 0;
    for (int y = std::max(0, at.y() - half); y <= std::min(plain.height() - 1, at.y() + half); ++y)
        for (int x = std::max(0, at.x() - half); x <= std::min(plain.width() - 1, at.x() + half); ++x)
            if (got.pixel(x, y) != plain.pixel(x, y))
                ++changed;
    return changed;
}

bool near(const QColor &got, const QColor &want)
{
    return std::abs(got.red() - want.red()) < 40 && std::abs(got.green() - want.green()) < 40
           && std::abs(got.blue() - want.blue()) < 40;
}

} // namespace

class ControllerOverlayTest : public QObject {
    Q_OBJECT

private slots:
    void takeTapsBecomeClicksJson();
    void clickZoomRect_data();
    void clickZoomRect();
    void clickZoomCapturesKeepTheirGuard();
    void recapCapturesBurnTheOverlayIn();
    void takeRecapCapturesAreOnDiskAtTheStop();
    void quickRecapCapturesKeepOrderNumbersAndPictures();
    void heldZoomsBecomeZoomItems();
    void overlayEventsFileIsReplacedWhole();
    void realOverlayReachesTheHandlers();

private:
    // A controller whose live view and frame source show the phone picture,
    // on a shown window; the view point of a frame pixel.
    struct Rig {
        explicit Rig(bool withFrame = true)
        {
            app.setClock([this] { return now; });
            MainWindow *window = app.mainWindow();
            window->showMainPage();
            window->setMainPageLive(true);
            window->resize(1200, 900);
            window->show();
            if (withFrame) {
                app.frameCapture()->updateFrame(phonePicture());
                window->videoWidget->updateFrame(phonePicture());
            }
            LibraryViews views;
            views.consoleHome = &home;
            app.setLibraryViews(views);
            app.setLiveOverlayCapture(&overlay);
        }
        QPoint viewPoint(double fx, double fy) const
        {
            const QRect picture = app.mainWindow()->videoWidget->videoRect();
            return QPoint(picture.left() + int(fx * picture.width()), picture.top() + int(fy * picture.height()));
        }
        qint64 now = 100000;
        CallLog log;
        HomeDouble home {&log};
        OverlayCaptureDouble overlay;
        VelmarinthApp app;
    };
};

void ControllerOverlayTest::takeTapsBecomeClicksJson()
{
    Rig rig;
    VelmarinthApp &app = rig.app;
    rig.home.smartCapture = true;
    QTRY_VERIFY(app.mainWindow()->videoWidget->videoRect().width() > 10);
    recording::SessionRecorder *recorder = app.sessionRecorder();
    QVERIFY(!recorder->startRecording().isEmpty());
    app.onRecordingStarted();
    // The recorder places the picture on its canvas with its first frames.
    QTRY_VERIFY_WITH_TIMEOUT(!recorder->contentRect().isEmpty(), 10000);

    rig.now += 1000;
    app.onOverlayClickRecorded(rig.viewPoint(0.25, 0.5));
    // A click beside the picture is no tap.
    app.onOverlayClickRecorded(QPoint(1, 1));
    rig.now += 500;
    app.onPauseClicked();
    app.onMirrorRecordingPaused();
    app.onOverlayClickRecorded(rig.viewPoint(0.5, 0.5));
    rig.now += 2000;
    app.onPauseClicked();
    app.onMirrorRecordingResumed();
    rig.now += 500;
    // A finished annotation: its newest shape's centre, in view pixels.
    const QPoint centre = rig.viewPoint(0.75, 0.2);
    rig.overlay.newestShape = QRectF(centre.x() - 20, centre.y() - 10, 40, 20);
    app.onOverlayAnnotationCompleted();

    const QList<recording::MirrorTap> taps = app.taps();
    QCOMPARE(taps.size(), 2);
    QCOMPARE(taps[0].t, 1000.0);
    QCOMPARE(taps[1].t, 2000.0); // the pause is left out
    const double tolerance = 2.0 / app.mainWindow()->videoWidget->videoRect().width();
    QVERIFY2(std::abs(taps[0].x - 0.25) < tolerance && std::abs(taps[0].y - 0.5) < tolerance,
             qPrintable(QStringLiteral("%1 %2").arg(taps[0].x).arg(taps[0].y)));
    QVERIFY2(std::abs(taps[1].x - 0.75) < tolerance && std::abs(taps[1].y - 0.2) < tolerance,
             qPrintable(QStringLiteral("%1 %2").arg(taps[1].x).arg(taps[1].y)));
    // The annotation was also captured for the recap, overlay burned in.
    app.settleRecapCaptures();
    QCOMPARE(app.liveRecap()->items().size(), 1);

    // At the stop the taps become clicks.json, in canvas pixels of the
    // picture's place on the 1920 x 1080 canvas.
    const QString folder = recorder->sessionDir();
    recorder->stopRecording(true);
    const QRect content = recorder->contentRect();
    QVERIFY(!content.isEmpty());
    app.onRecordingStopped();
    QVERIFY(app.taps().isEmpty());
    QByteArray output;
    QCOMPARE(test::runProcess(QStringLiteral("jq"),
                              {QStringLiteral("-c"), QStringLiteral("[.events[] | [.t, .x, .y, .type]]"),
                               folder + QStringLiteral("/clicks.json")},
                              &output),
             0);
    const QJsonArray events = QJsonDocument::fromJson(output).array();
    QCOMPARE(events.size(), 2);
    const QList<QPointF> expected {QPointF(content.left() + 0.25 * content.width(), content.top() + 0.5 * content.height()),
                                   QPointF(content.left() + 0.75 * content.width(),
                                           content.top() + 0.2 * content.height())};
    for (int i = 0; i < 2; ++i) {
        const QJsonArray event = events[i].toArray();
        QCOMPARE(event[0].toDouble(), taps[i].t);
        QCOMPARE(event[3].toInt(), 1); // a left press
        QVERIFY2(std::abs(event[1].toDouble() - expected[i].x()) < 2.0 * content.width() * tolerance
                     && std::abs(event[2].toDouble() - expected[i].y()) < 2.0 * content.height() * tolerance,
                 output.constData());
    }

    // Without Smart Capture a take keeps no taps.
    rig.home.smartCapture = false;
    QVERIFY(!recorder->startRecording().isEmpty());
    app.onRecordingStarted();
    app.onOverlayClickRecorded(rig.viewPoint(0.5, 0.5));
    QVERIFY(app.taps().isEmpty());
    recorder->stopRecording(true);
}

void ControllerOverlayTest::clickZoomRect_data()
{
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<QRect>("expected");
    // 1/1.8 of 900 x 1800 is 500 x 1000.
    QTest::newRow("centred on the click") << QPoint(450, 900) << QRect(200, 400, 500, 1000);
    QTest::newRow("top left corner") << QPoint(0, 0) << QRect(0, 0, 500, 1000);
    QTest::newRow("bottom right corner") << QPoint(899, 1799) << QRect(400, 800, 500, 1000);
    QTest::newRow("near the right edge") << QPoint(800, 900) << QRect(400, 400, 500, 1000);
}

void ControllerOverlayTest::clickZoomRect()
{
    QFETCH(QPoint, at);
    QFETCH(QRect, expected);
    QCOMPARE(VelmarinthApp::clickZoomRect(QSize(900, 1800), at), expected);
    // A tiny frame still gives at least 2 x 2, inside it.
    QCOMPARE(VelmarinthApp::clickZoomRect(QSize(2, 3), QPoint(1, 1)), QRect(0, 0, 2, 2));
}

void ControllerOverlayTest::clickZoomCapturesKeepTheirGuard()
{
    Rig rig;
    VelmarinthApp &app = rig.app;
    QTRY_VERIFY(app.mainWindow()->videoWidget->videoRect().width() > 10);
    recording::SessionRecap *recap = app.liveRecap();
    const QPoint corner = rig.viewPoint(0.99, 0.99);

    // Smart Capture off: nothing.
    app.onOverlayClickRecorded(corner);
    app.settleRecapCaptures();
    QCOMPARE(recap->items().size(), 0);
    rig.home.smartCapture = true;

    app.onOverlayClickRecorded(corner);
    app.settleRecapCaptures();
    QCOMPARE(recap->items().size(), 1);
    rig.now += 300;
    app.onOverlayClickRecorded(corner);
    app.settleRecapCaptures();
    QCOMPARE(recap->items().size(), 1);
    rig.now += 100; // 400 ms after the capture
    app.onOverlayClickRecorded(rig.viewPoint(0.1, 0.1));
    app.settleRecapCaptures();
    QCOMPARE(recap->items().size(), 2);

    // The corner capture is the frame's bottom right part: its last pixel
    // is the frame's (blue), its first one is red.
    const recording::RecapItem &first = recap->items().at(0);
    const QImage zoom = first.image.isNull() ? QImage(first.path) : first.image;
    QCOMPARE(zoom.size(), QSize(166, 333));
    QVERIFY(near(zoom.pixelColor(zoom.width() - 2, zoom.height() - 2), Qt::blue));
    QVERIFY(near(zoom.pixelColor(1, 1), Qt::red));
    QVERIFY(first.zoomRect.isEmpty());
}

void ControllerOverlayTest::recapCapturesBurnTheOverlayIn()
{
    Rig rig;
    VelmarinthApp &app = rig.app;
    recording::SessionRecap *recap = app.liveRecap();
    test::LogCapture lines;

    app.onOverlayPinPlaced(3, QPoint(100, 600)); // overlay 400 x 800
    app.onOverlaySpotlightCommitted();
    app.onOverlayAnnotationCompleted();
    app.settleRecapCaptures();
    QCOMPARE(recap->items().size(), 3);
    QCOMPARE(rig.overlay.composed, 3);
    const recording::RecapItem pin = recap->items().at(0);
    QCOMPARE(pin.pinNumber, 3);
    QCOMPARE(pin.pinXy, QPointF(0.25, 0.75));
    const QImage image = pin.image.isNull() ? QImage(pin.path) : pin.image;
    QVERIFY(near(image.pixelColor(3, 3), Qt::green)); // the overlay's mark
    QVERIFY(near(image.pixelColor(image.width() - 3, image.height() - 3), Qt::blue));

    // An overlay without size gives the pin no place; one outside it is
    // held at the edge.
    rig.overlay.size = QSize();
    app.onOverlayPinPlaced(4, QPoint(10, 10));
    app.settleRecapCaptures();
    QCOMPARE(recap->items().last().pinXy, QPointF(-1, -1));
    rig.overlay.size = QSize(400, 800);
    app.onOverlayPinPlaced(5, QPoint(-30, 900));
    app.settleRecapCaptures();
    QCOMPARE(recap->items().last().pinXy, QPointF(0, 1));

    // No mirror frame yet: said, and nothing added.
    Rig empty(false);
    empty.app.onOverlayPinPlaced(6, QPoint(10, 10));
    empty.app.onOverlaySpotlightCommitted();
    empty.app.settleRecapCaptures();
    QCOMPARE(empty.app.liveRecap()->items().size(), 0);
    QCOMPARE(empty.overlay.composed, 0);
    QCOMPARE(lines.count(QStringLiteral("Recap capture: no frame for pin")), 1);
    QCOMPARE(lines.count(QStringLiteral("Recap capture: no frame for spotlight")), 1);
}

// Captures in quick succession during a take, the take stopped right after
// the last: every one is listed in the take's recap.json in the order and
// under the numbers it was made with, each a whole JPEG with the overlay
// burned in, and each announced on the GUI thread as it was made.
void ControllerOverlayTest::takeRecapCapturesAreOnDiskAtTheStop()
{
    Rig rig;
    VelmarinthApp &app = rig.app;
    recording::SessionRecap *recap = app.liveRecap();
    recording::SessionRecorder *recorder = app.sessionRecorder();
    QVERIFY(!recorder->startRecording().isEmpty());
    app.onRecordingStarted();
    const QString folder = recorder->sessionDir();
    QStringList announced;
    bool onGuiThread = true;
    connect(recap, &recording::SessionRecap::itemAdded, this, [&](const recording::RecapItem &item) {
        announced << QFileInfo(item.path).fileName();
        onGuiThread = onGuiThread && QThread::currentThread() == app.thread();
    }, Qt::DirectConnection);

    QStringList expected;
    for (int i = 0; i < 4; ++i) {
        app.onOverlayPinPlaced(i + 1, QPoint(200, 400));
        expected << QStringLiteral("pin_%1.jpg").arg(i + 1, 3, 10, QLatin1Char('0'));
        app.onOverlaySpotlightCommitted();
        expected << QStringLiteral("spotlight_%1.jpg").arg(3 * i + 2, 3, 10, QLatin1Char('0'));
        app.onOverlayAnnotationCompleted();
        expected << QStringLiteral("annotation_%1.jpg").arg(3 * i + 3, 3, 10, QLatin1Char('0'));
    }
    app.settleRecapCaptures(); // the stills are made on a thread of their own
    QCOMPARE(announced, expected);
    QVERIFY(onGuiThread);
    recorder->stopRecording(true);
    app.onRecordingStopped();

    QFile manifest(folder + QStringLiteral("/recap.json"));
    QVERIFY(manifest.open(QIODevice::ReadOnly));
    const QJsonArray items = QJsonDocument::fromJson(manifest.readAll()).object().value("items").toArray();
    QStringList listed;
    for (const QJsonValue &item : items)
        listed << item.toObject().value("file").toString();
    QCOMPARE(listed, expected);
    for (const QString &name : std::as_const(expected)) {
        QFile file(folder + QLatin1Char('/') + name);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(name));
        const QByteArray bytes = file.readAll();
        QVERIFY2(bytes.startsWith("\xff\xd8\xff") && bytes.endsWith("\xff\xd9"), qPrintable(name));
        const QImage picture = QImage::fromData(bytes, "JPG");
        QCOMPARE(picture.size(), phonePicture().size());
        QVERIFY2(near(picture.pixelColor(3, 3), Qt::green), qPrintable(name));
    }
}

// Captures in quick succession while the phone's picture changes between
// them: the stills are made off the GUI thread, yet every item comes out in
// the order it was captured, under its number, with the picture of its own
// moment (the overlay burned in), announced on the GUI thread with it.
void ControllerOverlayTest::quickRecapCapturesKeepOrderNumbersAndPictures()
{
    Rig rig;
    VelmarinthApp &app = rig.app;
    recording::SessionRecap *recap = app.liveRecap();
    struct Announced {
        QString name;
        QColor centre;
        bool onGuiThread;
    };
    QList<Announced> announced;
    connect(recap, &recording::SessionRecap::itemAdded, this, [&](const recording::RecapItem &item) {
        const QImage image = item.image;
        announced.append({QFileInfo(item.path).fileName(),
                          image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2),
                          QThread::currentThread() == app.thread()});
    }, Qt::DirectConnection);

    constexpr int kCaptures = 12;
    QList<QColor> colours;
    QStringList expected;
    int pins = 0;
    for (int i = 0; i < kCaptures; ++i) {
        const QColor colour = QColor::fromHsv(i * 360 / kCaptures, 255, 200);
        colours << colour;
        QImage picture(300, 600, QImage::Format_RGB32);
        picture.fill(colour);
        app.frameCapture()->updateFrame(picture);
        if (i % 3 == 2) {
            app.onOverlaySpotlightCommitted();
            expected << QStringLiteral("spotlight_%1.jpg").arg(i + 1, 3, 10, QLatin1Char('0'));
        } else {
            app.onOverlayPinPlaced(++pins, QPoint(200, 400));
            expected << QStringLiteral("pin_%1.jpg").arg(pins, 3, 10, QLatin1Char('0'));
        }
    }
    QCOMPARE(rig.overlay.composed, kCaptures);
    QTRY_COMPARE_WITH_TIMEOUT(announced.size(), kCaptures, 20000);

    const QList<recording::RecapItem> items = recap->items();
    QCOMPARE(items.size(), kCaptures);
    int pinNumber = 0;
    for (int i = 0; i < kCaptures; ++i) {
        const recording::RecapItem &item = items.at(i);
        QCOMPARE(QFileInfo(item.path).fileName(), expected.at(i));
        QCOMPARE(announced.at(i).name, expected.at(i));
        QVERIFY(announced.at(i).onGuiThread);
        if (item.type == QLatin1String("pin"))
            QCOMPARE(item.pinNumber, ++pinNumber);
        QVERIFY(!item.image.isNull());
        QCOMPARE(item.image.size(), QSize(300, 600));
        QVERIFY2(near(item.image.pixelColor(150, 300), colours.at(i)), qPrintable(expected.at(i)));
        QVERIFY2(near(announced.at(i).centre, colours.at(i)), qPrintable(expected.at(i)));
        QVERIFY2(near(item.image.pixelColor(3, 3), Qt::green), qPrintable(expected.at(i)));
    }
    QCOMPARE(pinNumber, pins);
    QVERIFY(recap->waitForPendingWrites(20000));
}

void ControllerOverlayTest::heldZoomsBecomeZoomItems()
{
    Rig rig;
    VelmarinthApp &app = rig.app;
    VelmarinthApp::PresenterTimings timings;
    timings.zoomDwellMs = 150;
    app.setPresenterTimings(timings);
    recording::SessionRecap *recap = app.liveRecap();

    // In and out again within the dwell: nothing.
    rig.overlay.zoomed = true;
    rig.overlay.level = 2.0f;
    app.onOverlayZoomChanged(2.0f);
    QVERIFY(app.isZoomDwellActive());
    app.onOverlayZoomChanged(1.0f);
    QVERIFY(!app.isZoomDwellActive());
    QTest::qWait(400);
    app.settleRecapCaptures();
    QCOMPARE(recap->items().size(), 0);
    // A level at the threshold is no zoom.
    app.onOverlayZoomChanged(1.05f);
    QVERIFY(!app.isZoomDwellActive());

    // Held: one zoom item around the zoom centre.
    rig.overlay.centre = QPointF(380, 100); // near the right edge of 400 x 800
    app.onOverlayZoomChanged(2.0f);
    QTRY_COMPARE_WITH_TIMEOUT(recap->items().size(), 1, 5000);
    const recording::RecapItem item = recap->items().at(0);
    QCOMPARE(item.zoomRect, QRectF(0.5, 0.0, 0.5, 0.5));
    QCOMPARE(rig.overlay.composed, 1);

    // The overlay let go of the zoom before the dwell ended: nothing.
    app.onOverlayZoomChanged(3.0f);
    rig.overlay.zoomed = false;
    QTest::qWait(400);
    app.settleRecapCaptures();
    QCOMPARE(recap->items().size(), 1);

    // The rectangle's rule.
    QCOMPARE(VelmarinthApp::dwellZoomRect(4.0f, QPointF(200, 400), QSize(400, 800)), QRectF(0.375, 0.375, 0.25, 0.25));
    QCOMPARE(VelmarinthApp::dwellZoomRect(2.0f, QPointF(0, 0), QSize(400, 800)), QRectF(0, 0, 0.5, 0.5));
    QVERIFY(VelmarinthApp::dwellZoomRect(1.0f, QPointF(0, 0), QSize(400, 800)).isEmpty());
    QVERIFY(VelmarinthApp::dwellZoomRect(2.0f, QPointF(0, 0), QSize()).isEmpty());
}

void ControllerOverlayTest::overlayEventsFileIsReplacedWhole()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    test::LogCapture lines;
    const QJsonArray first {QJsonObject {{QStringLiteral("type"), QStringLiteral("pin")}},
                            QJsonObject {{QStringLiteral("type"), QStringLiteral("zoom")}}};
    const QJsonArray second {QJsonObject {{QStringLiteral("type"), QStringLiteral("spotlight")}}};
    QVERIFY(VelmarinthApp::writeOverlayEventsFile(dir.path(), first));
    QVERIFY(VelmarinthApp::writeOverlayEventsFile(dir.path(), second));
    QFile file(dir.filePath(QStringLiteral("overlay_events.json")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QCOMPARE(QJsonDocument::fromJson(text).array(), second);
    QVERIFY(text.contains('\n')); // indented
    QCOMPARE(lines.count(QStringLiteral("Overlay events saved:")), 2);

    // A folder that is not there: reported, nothing written.
    const QString missing = dir.filePath(QStringLiteral("gone/deeper"));
    QVERIFY(!VelmarinthApp::writeOverlayEventsFile(missing, first));
    QCOMPARE(lines.count(QStringLiteral("Overlay events not saved:")), 1);
}


// The real live overlay given to the controller: lying over the live view
// with 60 px more on each side (so its corner is not the view's), its
// gestures become taps at the picture's places, click zooms, pins,
// annotations and held zooms with the overlay's marks burned in.
void ControllerOverlayTest::realOverlayReachesTheHandlers()
{
    Rig rig;
    VelmarinthApp &app = rig.app;
    VideoWidget *view = app.mainWindow()->videoWidget;
    QTRY_VERIFY(view->videoRect().width() > 10);
    QWidget *window = app.mainWindow();
    auto *overlay = new OverlayWidget(window);
    overlay->setGeometry(QRect(view->mapTo(window, QPoint(0, 0)) - QPoint(60, 0), view->size() + QSize(120, 0)));
    overlay->setFrameProvider([] { return phonePicture(); });
    double seconds = 50.0;
    overlay->setClock([&seconds] { return seconds; });
    overlay->setInteractive(true);
    overlay->show();
    overlay->raise();
    app.setLiveOverlay(overlay);
    QCOMPARE(app.liveOverlay(), overlay);
    VelmarinthApp::PresenterTimings timings;
    timings.zoomDwellMs = 150;
    app.setPresenterTimings(timings);
    recording::SessionRecap *recap = app.liveRecap();
    // The overlay point over a place of the picture.
    const auto at = [&](double fx, double fy) {
        return QPointF(overlay->mapFromGlobal(view->mapToGlobal(rig.viewPoint(fx, fy))));
    };
    const QRect picture = view->videoRect();
    const double tolerance = 2.0 / picture.width();

    // A take with Smart Capture: a click and a finished stroke become taps.
    rig.home.smartCapture = true;
    recording::SessionRecorder *recorder = app.sessionRecorder();
    QVERIFY(!recorder->startRecording().isEmpty());
    app.onRecordingStarted();
    rig.now += 1000;
    sendMouse(overlay, QEvent::MouseButtonPress, at(0.25, 0.5));
    sendMouse(overlay, QEvent::MouseButtonRelease, at(0.25, 0.5));
    overlay->onCommitSingleClick();
    rig.now += 500;
    // A Shift stroke around a square centred on (0.7, 0.3) of the picture.
    const QPointF centre = at(0.7, 0.3);
    const double side = 40;
    const QPointF corner = centre - QPointF(side / 2, side / 2);
    const QPointF corners[] = {corner, corner + QPointF(side, 0), corner + QPointF(side, side),
                               corner + QPointF(0, side), corner};
    sendMouse(overlay, QEvent::MouseButtonPress, corners[0], Qt::ShiftModifier);
    for (int e = 0; e < 4; ++e)
        for (int k = 1; k <= 10; ++k)
            sendMouse(overlay, QEvent::MouseMove, corners[e] + (corners[e + 1] - corners[e]) * (k / 10.0),
                      Qt::ShiftModifier);
    sendMouse(overlay, QEvent::MouseButtonRelease, corners[4], Qt::ShiftModifier);
    QVERIFY(!overlay->ink().shapes().empty());

    const QList<recording::MirrorTap> taps = app.taps();
    QCOMPARE(taps.size(), 2);
    QCOMPARE(taps[0].t, 1000.0);
    QCOMPARE(taps[1].t, 1500.0);
    QVERIFY2(std::abs(taps[0].x - 0.25) < tolerance && std::abs(taps[0].y - 0.5) < tolerance,
             qPrintable(QStringLiteral("%1 %2").arg(taps[0].x).arg(taps[0].y)));
    // The shape's centre (its drawn outline wobbles a little).
    const double shapeTolerance = 6.0 / picture.width();
    QVERIFY2(std::abs(taps[1].x - 0.7) < shapeTolerance && std::abs(taps[1].y - 0.3) < shapeTolerance,
             qPrintable(QStringLiteral("%1 %2").arg(taps[1].x).arg(taps[1].y)));
    // The click, once it stands as a single click, left a pin; its still
    // carries the pin where the click went.
    app.settleRecapCaptures();
    QCOMPARE(recap->items().size(), 2);
    recording::RecapItem item = recap->items().at(0);
    QCOMPARE(item.type, QStringLiteral("pin"));
    QImage still = item.image.isNull() ? QImage(item.path) : item.image;
    QVERIFY(changedPixelsAround(still, QPoint(75, 300), 6) > 20);
    // The annotation's recap still carries the stroke where it was drawn.
    item = recap->items().at(1);
    QCOMPARE(item.type, QStringLiteral("annotation"));
    still = item.image.isNull() ? QImage(item.path) : item.image;
    QCOMPARE(still.size(), QSize(300, 600));
    QVERIFY(changedPixelsAround(still, QPoint(int(0.7 * 300) - 20, int(0.3 * 600)), 12) > 0);
    QCOMPARE(changedPixelsAround(still, QPoint(40, 560), 20), 0);
    // (Its clicks.json is the test above's; without Smart Capture at the
    // stop the taps are dropped.)
    rig.home.smartCapture = false;
    recorder->stopRecording(true);
    app.onRecordingStopped();
    QVERIFY(app.taps().isEmpty());
    rig.home.smartCapture = true;
    overlay->clearAll();

    // Outside a take: a click near the corner is a zoom capture of the
    // frame's bottom right part (and, standing alone, a pin).
    rig.now += 5000;
    qsizetype before = recap->items().size();
    sendMouse(overlay, QEvent::MouseButtonPress, at(0.99, 0.99));
    sendMouse(overlay, QEvent::MouseButtonRelease, at(0.99, 0.99));
    app.settleRecapCaptures();
    QCOMPARE(recap->items().size(), before + 1);
    overlay->onCommitSingleClick();
    app.settleRecapCaptures();
    QCOMPARE(recap->items().size(), before + 2);
    item = recap->items().at(before);
    QCOMPARE(item.type, QStringLiteral("zoom"));
    const QImage zoom = item.image.isNull() ? QImage(item.path) : item.image;
    QCOMPARE(zoom.size(), QSize(166, 333));
    QVERIFY(near(zoom.pixelColor(zoom.width() - 2, zoom.height() - 2), Qt::blue));

    // A pin: its place as fractions of the overlay, and the pin burned into
    // the still over the same place of the picture.
    overlay->clearAll();
    overlay->setToolMode(QStringLiteral("pin"));
    const QPointF pinAt = at(0.25, 0.75);
    before = recap->items().size();
    sendMouse(overlay, QEvent::MouseButtonPress, pinAt);
    sendMouse(overlay, QEvent::MouseButtonRelease, pinAt);
    app.settleRecapCaptures();
    QCOMPARE(recap->items().size(), before + 1);
    item = recap->items().last();
    QCOMPARE(item.type, QStringLiteral("pin"));
    QCOMPARE(item.pinNumber, overlay->nextPinNumber() - 1);
    QVERIFY(std::abs(item.pinXy.x() - pinAt.x() / overlay->width()) < 0.01);
    QVERIFY(std::abs(item.pinXy.y() - pinAt.y() / overlay->height()) < 0.01);
    still = item.image.isNull() ? QImage(item.path) : item.image;
    QVERIFY(changedPixelsAround(still, QPoint(75, 450), 6) > 20);
    QCOMPARE(changedPixelsAround(still, QPoint(225, 100), 30), 0);

    // A held zoom: one zoom item around where the double click went.
    overlay->setToolMode(QString());
    overlay->clearAll();
    const QPointF zoomAt = at(0.5, 0.5);
    before = recap->items().size();
    sendMouse(overlay, QEvent::MouseButtonDblClick, zoomAt);
    QVERIFY(overlay->isZoomed());
    QTRY_COMPARE_WITH_TIMEOUT(recap->items().size(), before + 1, 5000);
    item = recap->items().last();
    QCOMPARE(item.type, QStringLiteral("zoom"));
    const QRectF expected = VelmarinthApp::dwellZoomRect(2.0f, zoomAt, overlay->size());
    QVERIFY(!expected.isEmpty());
    QCOMPARE(item.zoomRect, expected);

    // Taken away: its gestures reach nothing any more.
    sendMouse(overlay, QEvent::MouseButtonDblClick, zoomAt); // out of the zoom
    app.setLiveOverlay(nullptr);
    QCOMPARE(app.liveOverlay(), nullptr);
    overlay->setToolMode(QStringLiteral("pin"));
    before = recap->items().size();
    sendMouse(overlay, QEvent::MouseButtonPress, pinAt);
    sendMouse(overlay, QEvent::MouseButtonRelease, pinAt);
    app.settleRecapCaptures();
    QCOMPARE(recap->items().size(), before);

    // Given again and then destroyed: a capture after that burns nothing
    // and gives the pin no place.
    app.setLiveOverlay(overlay);
    delete overlay;
    app.onOverlayPinPlaced(9, QPoint(10, 10));
    app.settleRecapCaptures();
    QCOMPARE(recap->items().size(), before + 1);
    QCOMPARE(recap->items().last().pinXy, QPointF(-1, -1));
}

VELMARINTH_TEST_MAIN(ControllerOverlayTest)
#include "tst_controller_overlay.moc"
