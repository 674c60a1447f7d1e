// The plain video surface: the picture rectangle, snap guides and the
// selection outline painted over frames, repaints only on change, clicks
// (a shift-click is not one), and an MP4 made by ffmpeg played into its sink
// by Qt Multimedia (GStreamer).

#include "foundation/AppPaths.h"
#include "media/SoftwareVideoWidget.h"
#include "tests/support/PaintChecks.h"
#include "tests/media/LiveViewTestSupport.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QMediaPlayer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>
#include <QtTest>

#include <cstring>

using namespace velmarinth;
using namespace velmarinth::test;

using velmarinth::test::blend;
using velmarinth::test::PaintCounter;

namespace {

// The colour the guides and the outline are expected in. It has to match what the widget paints,
// since the pixel checks compare against it directly or after blending.
const QColor kAccent(0x7C, 0x6C, 0xF5);
// A mid-grey that differs from the black bars, the white handles and the accent alike, so one
// pixel tells which of them was painted there.
const QColor kGrey(128, 128, 128);

// A frame as a decoder would deliver it: BGRX bytes (a QImage's RGB32).
QVideoFrame videoFrame(const QImage &image)
{
    const QImage src = image.convertToFormat(QImage::Format_RGB32);
    QVideoFrame frame(QVideoFrameFormat(src.size(), QVideoFrameFormat::Format_BGRX8888));
    // A frame that cannot be mapped comes back as an invalid one, which shows up in the callers as
    // a wrong or missing picture.
    if (!frame.map(QVideoFrame::WriteOnly))
        return {};
    // Copied row by row because the frame's stride may be wider than width * 4; one copy of the
    // whole block would then skew the picture.
    for (int y = 0; y < src.height(); ++y)
        std::memcpy(frame.bits(0) + std::size_t(y) * frame.bytesPerLine(0), src.constScanLine(y),
                    std::size_t(src.width()) * 4);
    // The bytes have to be unmapped before the frame goes to a sink, which needs to map it again
    // for reading.
    frame.unmap();
    return frame;
}

QImage solid(int w, int h, const QColor &colour)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

} // namespace

// Tests that only look at pixels or geometry grab a widget that was never shown; those that count
// paints, send mouse presses or play a clip go through shownWidget() for an exposed window.
class SoftwareVideoWidgetTest : public QObject {
    Q_OBJECT
private slots:
    void pictureRectangle_data();
    void pictureRectangle();
    void nothingWithoutAFrame();
    void guides();
    void selectionOutline();
    void repaintsOnlyOnChange();
    void clicks();
    void invalidFramesKeepThePicture();
    void playsAnMp4MadeByFfmpeg();

private:
    std::unique_ptr<SoftwareVideoWidget> shownWidget(const QSize &size);
};

// Returns null when the window is never exposed, and callers must check that. QVERIFY cannot do it
// in here, because on failure it returns without a value.
std::unique_ptr<SoftwareVideoWidget> SoftwareVideoWidgetTest::shownWidget(const QSize &size)
{
    auto widget = std::make_unique<SoftwareVideoWidget>();
    widget->resize(size);
    widget->show();
    if (!QTest::qWaitForWindowExposed(widget.get()))
        return nullptr;
    return widget;
}

// Expected rectangles are fitted, centred and cut down to whole pixels. 1920x1080 in 400x400
// scales by 400/1920 to 400x225, with (400 - 225) / 2 = 87.5 giving top 87; 1170x2532 in 1000x800
// scales by 800/2532 to a width of 369.67, giving 369.
void SoftwareVideoWidgetTest::pictureRectangle_data()
{
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSize>("widget");
    QTest::addColumn<QRect>("expected");
    QTest::newRow("1080p in a square") << QSize(1920, 1080) << QSize(400, 400) << QRect(0, 87, 400, 225);
    // Not rounded to even sides, unlike the live view.
    QTest::newRow("phone in landscape") << QSize(1170, 2532) << QSize(1000, 800) << QRect(315, 0, 369, 800);
    QTest::newRow("exact") << QSize(320, 240) << QSize(320, 240) << QRect(0, 0, 320, 240);
}

void SoftwareVideoWidgetTest::pictureRectangle()
{
    QFETCH(QSize, frame);
    QFETCH(QSize, widget);
    QFETCH(QRect, expected);
    SoftwareVideoWidget view;
    view.resize(widget);
    // No event loop runs between this call and the checks below, so the widget has to take the
    // frame and update its geometry within the call.
    view.videoSink()->setVideoFrame(videoFrame(solid(frame.width(), frame.height(), kGrey)));
    QCOMPARE(view.currentImage().size(), frame);
    QCOMPARE(view.videoRect(), expected);
    const QImage shot = grabImage(&view);
    QVERIFY(near(shot.pixelColor(expected.center()), kGrey, 2));
    // Only a picture with a bar above it has a row to test here; with top at 0 the row would be
    // -1, outside the grab.
    if (expected.top() > 0)
        QCOMPARE(shot.pixelColor(expected.center().x(), expected.top() - 1), QColor(Qt::black));
}

void SoftwareVideoWidgetTest::nothingWithoutAFrame()
{
    SoftwareVideoWidget view;
    view.resize(400, 400);
    QCOMPARE(view.minimumSize(), QSize(320, 240));
    QCOMPARE(view.minimumSizeHint(), QSize(320, 240));
    QVERIFY(view.videoRect().isEmpty());
    QVERIFY(view.currentImage().isNull());
    // Both overlays are switched on, with all eight handle bits set, to show that they depend on a
    // picture being there.
    view.setSnapGuides(100, 100);
    view.setSelectionOverlay(QRectF(50, 50, 200, 200), true, 0xFF, false, 0);
    const QImage shot = grabImage(&view);
    for (int y = 0; y < shot.height(); y += 7)
        for (int x = 0; x < shot.width(); x += 7)
            QCOMPARE(shot.pixelColor(x, y), QColor(Qt::black));
}

void SoftwareVideoWidgetTest::guides()
{
    SoftwareVideoWidget view;
    view.resize(400, 400);
    view.videoSink()->setVideoFrame(videoFrame(solid(1920, 1080, kGrey))); // picture (0, 87, 400 x 225)
    // The first value is the vertical guide's x and the second the horizontal guide's y, in widget
    // coordinates; -1 turns that guide off.
    view.setSnapGuides(-1, 120);
    QImage shot = grabImage(&view);
    // The guide is translucent: 0.55 of the accent over grey comes to about (126, 117, 192), with
    // blue standing clearly apart from the grey's 128.
    const QColor line = blend(kAccent, 0.55, kGrey);
    // The horizontal line spans the picture only.
    QVERIFY2(near(shot.pixelColor(200, 120), line, 12), qPrintable(describe(shot.pixelColor(200, 120))));
    QVERIFY(near(shot.pixelColor(5, 120), line, 12));
    QVERIFY(near(shot.pixelColor(200, 110), kGrey, 2));
    // No vertical line anywhere.
    for (int x = 0; x < 400; ++x)
        QVERIFY(near(shot.pixelColor(x, 200), kGrey, 2));

    view.setSnapGuides(250, -1);
    shot = grabImage(&view);
    QVERIFY(near(shot.pixelColor(250, 200), line, 12));
    // From the picture's top to its bottom, not into the bars.
    QVERIFY(near(shot.pixelColor(250, 90), line, 12));
    // The picture covers rows 87 to 311, so rows 80 and 320 lie in the bars above and below it.
    QCOMPARE(shot.pixelColor(250, 80), QColor(Qt::black));
    QCOMPARE(shot.pixelColor(250, 320), QColor(Qt::black));
    // This pixel was on the horizontal guide before; grey again means the new call replaced both
    // guides instead of adding one.
    QVERIFY(near(shot.pixelColor(200, 120), kGrey, 2));
}

void SoftwareVideoWidgetTest::selectionOutline()
{
    SoftwareVideoWidget view;
    view.resize(400, 400);
    // Frame and widget are the same size, so the picture fills the widget and no bar gets near the
    // outline.
    view.videoSink()->setVideoFrame(videoFrame(solid(400, 400, kGrey)));
    // Handles TopLeft (bit 0) and Left (bit 7) only.
    view.setSelectionOverlay(QRectF(100.5, 150.5, 200, 100), true, 0x81, false, 0);
    // The half-pixel offsets centre the outline on whole pixels: left edge on column 100, right on
    // 300, top on row 150, bottom on 250.
    QImage shot = grabImage(&view);
    QCOMPARE(shot.pixelColor(100, 150), QColor(Qt::white)); // TopLeft handle
    QCOMPARE(shot.pixelColor(100, 200), QColor(Qt::white)); // Left handle
    // TopRight and Right: the outline's colour, no white handle.
    QVERIFY2(near(shot.pixelColor(300, 150), kAccent, 40), qPrintable(describe(shot.pixelColor(300, 150))));
    QVERIFY(near(shot.pixelColor(300, 200), kAccent, 40));
    QVERIFY(near(shot.pixelColor(250, 250), kAccent, 40));
    QVERIFY(near(shot.pixelColor(200, 200), kGrey, 2)); // no fill

    // Dashed: gaps along the top edge (the dashes' square caps reach a
    // little into them).
    view.setSelectionOverlay(QRectF(100.5, 150.5, 200, 100), true, 0, true, 0);
    shot = grabImage(&view);
    int gaps = 0;
    // The scan keeps 10 pixels off both corners. A solid edge would count 0 of these 180 pixels as
    // gaps.
    for (int x = 110; x < 290; ++x)
        gaps += !near(shot.pixelColor(x, 150), kAccent, 40);
    QVERIFY2(gaps > 20, qPrintable(QString::number(gaps)));

    // Rounded: the corner itself is left to the picture.
    view.setSelectionOverlay(QRectF(100.5, 150.5, 200, 100), true, 0, false, 20);
    shot = grabImage(&view);
    // With radius 20 the arc's centre is (120.5, 170.5). This pixel's centre is 19 away on both
    // axes, about 26.9 in all, so it lies well outside the curve.
    QVERIFY(near(shot.pixelColor(101, 151), kGrey, 4));
    QVERIFY(near(shot.pixelColor(200, 150), kAccent, 40));

    // Hidden: nothing.
    view.setSelectionOverlay(QRectF(100.5, 150.5, 200, 100), false, 0xFF, false, 0);
    shot = grabImage(&view);
    // The row of the top edge shows plain picture, although all the handle bits were passed along
    // with the hidden state.
    QVERIFY(near(shot.pixelColor(200, 150), kGrey, 2));
}

void SoftwareVideoWidgetTest::repaintsOnlyOnChange()
{
    // The window has to be on screen, since a hidden widget gets no paint events to count.
    auto view = shownWidget(QSize(400, 400));
    QVERIFY(view);
    view->videoSink()->setVideoFrame(videoFrame(solid(400, 400, kGrey)));
    PaintCounter counter;
    view->installEventFilter(&counter);
    // Runs the event loop long enough for a pending repaint to arrive. Without it after each
    // change, Qt could merge several updates into one paint and the counts would be off.
    const auto settle = [] { QTest::qWait(30); };
    settle();
    // Drops the paints caused by showing the window and by the first frame, so that the counts
    // below start from a quiet widget.
    counter.paints = 0;

    view->setSnapGuides(-1, 120);
    settle();
    QCOMPARE(counter.paints, 1);
    view->setSnapGuides(-1, 120);
    settle();
    QCOMPARE(counter.paints, 1);

    const QRectF rect(10, 20, 30, 40);
    view->setSelectionOverlay(rect, true, 0x3, false, 4);
    settle();
    QCOMPARE(counter.paints, 2);
    // Fuzzy equality for the rectangle, exact for the radius.
    view->setSelectionOverlay(QRectF(10 + 1e-13, 20, 30, 40), true, 0x3, false, 4);
    // The shift of 1e-13 on 10 is about one part in 10^14, far below the one part in 10^12 that
    // Qt's fuzzy comparison of doubles tolerates.
    settle();
    QCOMPARE(counter.paints, 2);
    view->setSelectionOverlay(rect, true, 0x3, false, 4.0000001);
    settle();
    QCOMPARE(counter.paints, 3);
    // The radius from the previous call is repeated so that the dash flag is the only difference.
    view->setSelectionOverlay(rect, true, 0x3, true, 4.0000001);
    settle();
    QCOMPARE(counter.paints, 4);
}

void SoftwareVideoWidgetTest::clicks()
{
    auto view = shownWidget(QSize(400, 400));
    QVERIFY(view);
    QSignalSpy clicked(view.get(), &SoftwareVideoWidget::clicked);
    // No release follows, so the signal has to come from the press itself.
    QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(120, 130));
    QCOMPARE(clicked.size(), 1);
    QCOMPARE(clicked.at(0).at(0).toPoint(), QPoint(120, 130));
    // A shift-click, a control-click and other buttons are not clicks.
    QTest::mousePress(view.get(), Qt::LeftButton, Qt::ShiftModifier, QPoint(10, 10));
    QTest::mousePress(view.get(), Qt::LeftButton, Qt::ControlModifier, QPoint(10, 10));
    QTest::mousePress(view.get(), Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
    QCOMPARE(clicked.size(), 1);
}

void SoftwareVideoWidgetTest::invalidFramesKeepThePicture()
{
    SoftwareVideoWidget view;
    view.resize(400, 400);
    view.videoSink()->setVideoFrame(videoFrame(solid(320, 240, kGrey)));
    view.videoSink()->setVideoFrame(QVideoFrame());
    // The invalid frame neither clears the image nor changes its size; the last good picture stays
    // up.
    QCOMPARE(view.currentImage().size(), QSize(320, 240));
    QVERIFY(near(grabImage(&view).pixelColor(200, 200), kGrey, 2));
}

void SoftwareVideoWidgetTest::playsAnMp4MadeByFfmpeg()
{
    // Declared before the player, so it is destroyed after it and the clip stays on disk as long
    // as the player may read it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString mp4 = dir.filePath(QStringLiteral("clip.mp4"));
    QByteArray output;
    // Two seconds of a flat blue-violet picture with a yellow box in its
    // middle, H.264 in MP4, no sound.
    const int rc = runProcess(
        AppPaths::ffmpegPath(),
        {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=0x3050D0:s=640x360:r=25:d=2",
         "-vf", "drawbox=x=280:y=150:w=80:h=60:color=0xE0D020:t=fill", "-c:v", "libx264", "-preset", "ultrafast",
         "-pix_fmt", "yuv420p", "-movflags", "+faststart", "file:" + mp4},
        &output, 60000);
    QVERIFY2(rc == 0, output.constData());

    auto view = shownWidget(QSize(400, 400));
    QVERIFY(view);
    // Set before playback, so the later checks show that the overlays are painted over decoded
    // frames too.
    view->setSnapGuides(200, -1);
    view->setSelectionOverlay(QRectF(60.5, 120.5, 120, 80), true, 0x1, false, 0);
    QMediaPlayer player;
    player.setVideoSink(view->videoSink());
    // Connected before the source is set, so that an error raised while loading is caught as well.
    QSignalSpy errors(&player, &QMediaPlayer::errorOccurred);
    player.setSource(QUrl::fromLocalFile(mp4));
    player.play();
    QTRY_VERIFY2_WITH_TIMEOUT(!view->currentImage().isNull(), qPrintable(player.errorString()), 20000);
    QVERIFY(errors.isEmpty());
    QCOMPARE(view->currentImage().size(), QSize(640, 360));
    // 640x360 has the same 16:9 shape as 1080p, hence the same rectangle as in the first row of
    // pictureRectangle_data().
    QCOMPARE(view->videoRect(), QRect(0, 87, 400, 225));
    QTest::qWait(100);

    const QImage shot = grabImage(view.get());
    // Optional picture for looking at by eye. The folder must already exist, as saving does not
    // create it, and a failed save does not fail the test.
    if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        shot.save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/software_video_mp4.png"));
    const QColor blue(0x30, 0x50, 0xD0);
    // Colours are compared with a tolerance of 14 because yuv420p and H.264 do not keep them
    // exact. The box is sampled at x = 212 because the guide runs through it at x = 200.
    const QColor box(0xE0, 0xD0, 0x20);
    QVERIFY2(near(shot.pixelColor(40, 100), blue, 14), qPrintable(describe(shot.pixelColor(40, 100))));
    // The box sits in the middle of the picture: (175..225, 181..218).
    QVERIFY2(near(shot.pixelColor(212, 200), box, 14), qPrintable(describe(shot.pixelColor(212, 200))));
    // On the guide's column but above the picture's top at 87, so the guide must not reach here.
    QCOMPARE(shot.pixelColor(200, 50), QColor(Qt::black));
    // The guide over the picture and the selection with its handle.
    QVERIFY(near(shot.pixelColor(200, 300), blend(kAccent, 0.55, blue), 16));
    QCOMPARE(shot.pixelColor(60, 120), QColor(Qt::white));
    // Half-way along the outline's top edge, which runs from x = 60 to 180, away from the one
    // handle that mask 0x1 switches on.
    QVERIFY(near(shot.pixelColor(120, 120), kAccent, 40));
    player.stop();
}

VELMARINTH_TEST_MAIN(SoftwareVideoWidgetTest)
#include "tst_software_video_widget.moc"
