// The live video widget's geometry and input: aspect fitting, widget points
// to frame pixels (with and without zoom), zoom by wheel and double-click
// with its clamping and the signals. Offscreen: no OpenGL here, so every
// frame is painted.

#include "media/VideoWidget.h"
#include "tests/media/LiveViewTestSupport.h"
#include "tests/support/TestMain.h"

#include <QSignalSpy>
#include <QWheelEvent>
#include <QtTest>


using namespace velmarinth;
using namespace velmarinth::test;

namespace {

// Sends one wheel notch (120 eighths of a degree) up or down at a point.
bool wheel(QWidget *widget, const QPoint &at, bool up)
{
    // The widget gets the position both in its own coordinates and mapped to the screen, so the
    // two agree. The pixel delta stays empty and only the angle delta carries the notch.
    QWheelEvent event(QPointF(at), QPointF(widget->mapToGlobal(at)), QPoint(), QPoint(0, up ? 120 : -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    // Qt events start out accepted. Clearing the flag first means a true result comes from the
    // delivery and not from that default.
    event.setAccepted(false);
    QApplication::sendEvent(widget, &event);
    return event.isAccepted();
}

QImage solid(int w, int h, QRgb colour)
{
    // The pixels of a new QImage are uninitialised, so the fill below is what makes the frame's
    // content defined.
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

} // namespace

// QtTest runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name. The tests share no widget: each one, and each table row, builds a fresh
// one.
class LiveViewGeometryTest : public QObject {
    Q_OBJECT
private slots:
    void aspectFitRectTable_data();
    void aspectFitRectTable();
    void mapToFrameTable_data();
    void mapToFrameTable();
    void mapToFrameBeforeAnyFrame();
    void setZoomClamps();
    void doubleClickToggles();
    void wheelSequences_data();
    void wheelSequences();
    void wheelCentresOnThePointer();
    // The trailing underscore is needed because Qt defines signals as a macro.
    void signals_();
    void updateFrameFormats();
    void constructorState();

private:
    std::unique_ptr<VideoWidget> phoneWidget();
};

// Returns a hidden widget, owned by the caller, that already holds a portrait frame. Its picture
// is (316, 0, 368 x 800), and both sides divide by four, so quarter points fall on whole pixels:
// 316 + 92 = 408 across and 200 down. The expected zoom centres rely on this.
std::unique_ptr<VideoWidget> LiveViewGeometryTest::phoneWidget()
{
    auto widget = std::make_unique<VideoWidget>();
    widget->resize(1000, 800);
    widget->updateFrame(solid(1170, 2532, qRgb(10, 20, 30)));
    return widget;
}

void LiveViewGeometryTest::aspectFitRectTable_data()
{
    QTest::addColumn<QSize>("content");
    QTest::addColumn<QSize>("area");
    QTest::addColumn<QRect>("expected");
    // The height limits; the width 369 is rounded down to 368.
    QTest::newRow("phone portrait in landscape") << QSize(1170, 2532) << QSize(1000, 800) << QRect(316, 0, 368, 800);
    // Here the width limits: 1000 * 1170 / 2532 gives 462, already even, and (800 - 462) / 2 = 169
    // centres it.
    QTest::newRow("phone landscape in landscape") << QSize(2532, 1170) << QSize(1000, 800) << QRect(0, 169, 1000, 462);
    // 700 * 1080 / 1920 = 393.75, which becomes 393 and then the even 392. The offset follows from
    // the rounded height: (1000 - 392) / 2 = 304.
    QTest::newRow("1080p in portrait") << QSize(1920, 1080) << QSize(700, 1000) << QRect(0, 304, 700, 392);
    QTest::newRow("exact fit") << QSize(1000, 800) << QSize(1000, 800) << QRect(0, 0, 1000, 800);
    // The side of 51 drops to 50. The leftover space is odd in both directions, so the offsets
    // round down: 51 / 2 gives 25 and 1 / 2 gives 0.
    QTest::newRow("odd area, square content") << QSize(100, 100) << QSize(101, 51) << QRect(25, 0, 50, 50);
    QTest::newRow("smaller content is scaled up") << QSize(32, 18) << QSize(640, 480) << QRect(0, 60, 640, 360);
    // One zero side is enough to make the content or the area empty, and the result is then a null
    // rectangle, with no division by the zero side.
    QTest::newRow("empty content") << QSize(0, 2532) << QSize(1000, 800) << QRect();
    QTest::newRow("empty area") << QSize(1170, 2532) << QSize(1000, 0) << QRect();
    QTest::newRow("invalid sizes") << QSize() << QSize() << QRect();
}

void LiveViewGeometryTest::aspectFitRectTable()
{
    QFETCH(QSize, content);
    QFETCH(QSize, area);
    QFETCH(QRect, expected);
    const QRect r = aspectFitRect(content, area);
    QCOMPARE(r, expected);
    // Empty results have no size to check. Every other row must also give even sides and a
    // rectangle that lies wholly inside the area, whatever its expected value says.
    if (!r.isEmpty()) {
        QCOMPARE(r.width() % 2, 0);
        QCOMPARE(r.height() % 2, 0);
        QVERIFY(QRect(QPoint(0, 0), area).contains(r));
    }
}

void LiveViewGeometryTest::mapToFrameTable_data()
{
    QTest::addColumn<float>("zoom");
    QTest::addColumn<QPointF>("centre");
    QTest::addColumn<QPoint>("point");
    QTest::addColumn<QPoint>("expected");
    // The picture is (316, 0, 368 x 800) of a 1170 x 2532 frame.
    const QPointF middle(0.5, 0.5);
    QTest::newRow("top-left pixel") << 1.0f << middle << QPoint(316, 0) << QPoint(0, 0);
    // (500 - 316) / 368 = 0.5 and 400 / 800 = 0.5, so the point maps to half of 1170 and half of
    // 2532.
    QTest::newRow("centre") << 1.0f << middle << QPoint(500, 400) << QPoint(585, 1266);
    // 367 / 368 * 1170 = 1166.8 and 799 / 800 * 2532 = 2528.9, both rounded down. One picture
    // pixel covers about three frame pixels, so the frame's last column and row are not reached
    // without zoom.
    QTest::newRow("bottom-right pixel stays inside") << 1.0f << middle << QPoint(683, 799) << QPoint(1166, 2528);
    QTest::newRow("left of the picture") << 1.0f << middle << QPoint(315, 400) << QPoint(-1, -1);
    // The picture covers columns 316 to 683, so 684 is the first one outside. Points outside give
    // (-1, -1) and are not clamped to the edge.
    QTest::newRow("right of the picture") << 1.0f << middle << QPoint(684, 400) << QPoint(-1, -1);
    QTest::newRow("below the widget") << 1.0f << middle << QPoint(500, 800) << QPoint(-1, -1);
    // If 1.05 counted as zoom, the window would be 0.952 wide with its left edge clamped to 0.048,
    // and the point would map to x = 612 and not 585.
    QTest::newRow("zoom at the threshold is no zoom") << 1.05f << QPointF(0.9, 0.9) << QPoint(500, 400)
                                                      << QPoint(585, 1266);
    // Zoom 2 around (0.9, 0.5): the right half, left clamped to 0.5.
    QTest::newRow("2x right half, left edge") << 2.0f << QPointF(0.9, 0.5) << QPoint(316, 0) << QPoint(585, 633);
    // The window starts at (0.5, 0.25) and is half the frame each way. Its middle is (0.75, 0.5),
    // and 0.75 * 1170 = 877.5 rounds down to 877.
    QTest::newRow("2x right half, centre") << 2.0f << QPointF(0.9, 0.5) << QPoint(500, 400) << QPoint(877, 1266);
    // Zoom 4 around a centre near the bottom-left corner: window clamped to
    // (0, 0.75); the last pixel maps to the frame's last row.
    QTest::newRow("4x near the corner, bottom right")
        << 4.0f << QPointF(0.02, 0.98) << QPoint(683, 799) << QPoint(291, 2531);
    QTest::newRow("4x near the corner, top left") << 4.0f << QPointF(0.02, 0.98) << QPoint(316, 0) << QPoint(0, 1899);
}

void LiveViewGeometryTest::mapToFrameTable()
{
    QFETCH(float, zoom);
    QFETCH(QPointF, centre);
    QFETCH(QPoint, point);
    QFETCH(QPoint, expected);
    auto widget = phoneWidget();
    // The expected pixels in the table hold only for this picture rectangle, so a change in the
    // fitting shows up here first and not as a wrong mapping.
    QCOMPARE(widget->videoRect(), QRect(316, 0, 368, 800));
    widget->setZoom(zoom, float(centre.x()), float(centre.y()));
    QCOMPARE(widget->mapToFrame(point), expected);
}

void LiveViewGeometryTest::mapToFrameBeforeAnyFrame()
{
    VideoWidget widget;
    widget.resize(1000, 800);
    QVERIFY(!widget.hasFrame());
    QVERIFY(widget.frameSize().isEmpty());
    QCOMPARE(widget.videoRect(), QRect());
    QCOMPARE(widget.mapToFrame(QPoint(500, 400)), QPoint(-1, -1));
    // The same point is mapped before, during and after the frame's life, so the change in result
    // can only come from the frame. No event loop runs between the calls, so the mapping must
    // follow at once.
    widget.updateFrame(solid(1170, 2532, qRgb(1, 2, 3)));
    QCOMPARE(widget.mapToFrame(QPoint(500, 400)), QPoint(585, 1266));
    widget.clearFrame();
    QCOMPARE(widget.mapToFrame(QPoint(500, 400)), QPoint(-1, -1));
    QCOMPARE(widget.videoRect(), QRect());
}

void LiveViewGeometryTest::setZoomClamps()
{
    auto widget = phoneWidget();
    // All three arguments are out of range: the zoom is cut to 5, and the centre coordinates are
    // clamped separately to 0 and 1.
    widget->setZoom(7, -1, 2);
    QCOMPARE(widget->zoomLevel(), 5.0f);
    QCOMPARE(widget->zoomCenter(), QPointF(0, 1));
    widget->setZoom(0.5f, 0.3f, 0.4f);
    QCOMPARE(widget->zoomLevel(), 1.0f);
    // The centre is passed as a float, and 0.3f widened to double differs from 0.3 by more than
    // QCOMPARE's tolerance for doubles.
    QCOMPARE(widget->zoomCenter().x(), double(0.3f));
    widget->resetZoom();
    QCOMPARE(widget->zoomLevel(), 1.0f);
    QCOMPARE(widget->zoomCenter(), QPointF(0.5, 0.5));
}

void LiveViewGeometryTest::doubleClickToggles()
{
    auto widget = phoneWidget();
    widget->show();
    // Inside the picture at a quarter of its width and height.
    QTest::mouseDClick(widget.get(), Qt::LeftButton, Qt::NoModifier, QPoint(408, 200));
    QCOMPARE(widget->zoomLevel(), 2.0f);
    // (408 - 316) / 368 = 0.25 and 200 / 800 = 0.25: the centre is the clicked point as a fraction
    // of the picture, not of the widget.
    QCOMPARE(widget->zoomCenter(), QPointF(0.25, 0.25));
    QTest::mouseDClick(widget.get(), Qt::LeftButton, Qt::NoModifier, QPoint(408, 200));
    QCOMPARE(widget->zoomLevel(), 1.0f);
    QCOMPARE(widget->zoomCenter(), QPointF(0.5, 0.5));
    // Outside the picture, or with another button: nothing.
    QTest::mouseDClick(widget.get(), Qt::LeftButton, Qt::NoModifier, QPoint(100, 400));
    QCOMPARE(widget->zoomLevel(), 1.0f);
    QTest::mouseDClick(widget.get(), Qt::RightButton, Qt::NoModifier, QPoint(408, 200));
    QCOMPARE(widget->zoomLevel(), 1.0f);
    // A double-click anywhere leaves any zoom, even outside the picture.
    widget->setZoom(3, 0.7f, 0.7f);
    QTest::mouseDClick(widget.get(), Qt::LeftButton, Qt::NoModifier, QPoint(100, 400));
    QCOMPARE(widget->zoomLevel(), 1.0f);
    // Without a frame there is no picture to zoom into.
    widget->clearFrame();
    // This point would lie inside the picture if the frame were still there.
    QTest::mouseDClick(widget.get(), Qt::LeftButton, Qt::NoModifier, QPoint(500, 400));
    QCOMPARE(widget->zoomLevel(), 1.0f);
}

void LiveViewGeometryTest::wheelSequences_data()
{
    QTest::addColumn<float>("start");
    QTest::addColumn<QString>("steps"); // u = up, d = down
    QTest::addColumn<QList<float>>("zooms");
    QTest::addColumn<QList<bool>>("accepted");
    // A notch is worth 0.25, but 1.25 is not kept and falls back to 1. The event still counts as
    // handled, unlike a notch down at 1.
    QTest::newRow("up from 1 stays 1") << 1.0f << "uu" << QList<float>{1.0f, 1.0f} << QList<bool>{true, true};
    QTest::newRow("down from 1 passes the event on") << 1.0f << "d" << QList<float>{1.0f} << QList<bool>{false};
    // The third notch would give 1.25, so it lands on 1. 1.5 is still kept.
    QTest::newRow("down from 2 to 1") << 2.0f << "ddd" << QList<float>{1.75f, 1.5f, 1.0f}
                                      << QList<bool>{true, true, true};
    QTest::newRow("up to the top") << 4.5f << "uuu" << QList<float>{4.75f, 5.0f, 5.0f}
                                   << QList<bool>{true, true, true};
    // A notch down is taken at 1.5 but passed on at 1.4, and the zoom then stays as it was. The
    // next row shows that a notch up from 1.4 does work.
    QTest::newRow("down from 1.4 is not ours") << 1.4f << "d" << QList<float>{1.4f} << QList<bool>{false};
    QTest::newRow("up from 1.4") << 1.4f << "u" << QList<float>{1.65f} << QList<bool>{true};
    QTest::newRow("up then down") << 2.0f << "udd" << QList<float>{2.25f, 2.0f, 1.75f}
                                  << QList<bool>{true, true, true};
}

void LiveViewGeometryTest::wheelSequences()
{
    QFETCH(float, start);
    QFETCH(QString, steps);
    QFETCH(QList<float>, zooms);
    QFETCH(QList<bool>, accepted);
    auto widget = phoneWidget();
    widget->setZoom(start, 0.5f, 0.5f);
    for (int i = 0; i < steps.size(); ++i) {
        const bool taken = wheel(widget.get(), QPoint(500, 400), steps.at(i) == QLatin1Char('u'));
        QCOMPARE(taken, accepted.at(i));
        // The tolerance absorbs float rounding in steps such as 1.4 + 0.25, which have no exact
        // binary form.
        QVERIFY2(qAbs(widget->zoomLevel() - zooms.at(i)) < 1e-6,
                 qPrintable(QStringLiteral("step %1: %2").arg(i).arg(widget->zoomLevel())));
    }
}

void LiveViewGeometryTest::wheelCentresOnThePointer()
{
    auto widget = phoneWidget();
    widget->setZoom(2, 0.5f, 0.5f);
    QVERIFY(wheel(widget.get(), QPoint(592, 600), true)); // (0.75, 0.75) of the picture
    QCOMPARE(widget->zoomLevel(), 2.25f);
    QCOMPARE(widget->zoomCenter(), QPointF(0.75, 0.75));
    // Outside the picture the centre stays.
    QVERIFY(wheel(widget.get(), QPoint(50, 50), true));
    QCOMPARE(widget->zoomLevel(), 2.5f);
    QCOMPARE(widget->zoomCenter(), QPointF(0.75, 0.75));
    // The reset also recentres: 2.25, 2, 1.75, 1.5, then 1.25 resets.
    QVERIFY(wheel(widget.get(), QPoint(400, 100), false));
    QVERIFY(wheel(widget.get(), QPoint(400, 100), false));
    QVERIFY(wheel(widget.get(), QPoint(400, 100), false));
    QVERIFY(wheel(widget.get(), QPoint(400, 100), false));
    QCOMPARE(widget->zoomLevel(), 1.5f);
    QVERIFY(wheel(widget.get(), QPoint(400, 100), false));
    QCOMPARE(widget->zoomLevel(), 1.0f);
    QCOMPARE(widget->zoomCenter(), QPointF(0.5, 0.5));
}

void LiveViewGeometryTest::signals_()
{
    VideoWidget widget;
    widget.resize(1000, 800);
    widget.show();
    // The spies must exist before the first input or frame, since they record only what is emitted
    // after they are attached.
    QSignalSpy clicks(&widget, &VideoWidget::clicked);
    QSignalSpy rendered(&widget, &VideoWidget::frameRendered);
    QSignalSpy rects(&widget, &VideoWidget::videoRectChanged);
    QSignalSpy modes(&widget, &VideoWidget::textureModeChanged);

    QTest::mousePress(&widget, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    QTest::mousePress(&widget, Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
    // Only the left press counts. It is reported on the press, without a release, and even though
    // no frame has arrived yet.
    QCOMPARE(clicks.size(), 1);

    // One frameRendered per frame, however many repaints; the rectangle is
    // announced by the repaint tick, once per change.
    for (int i = 0; i < 5; ++i)
        widget.updateFrame(solid(1170, 2532, qRgb(i, i, i)));
    // This is checked without running the event loop, so frameRendered has to be emitted inside
    // updateFrame and not by the repaint tick.
    QCOMPARE(rendered.size(), 5);
    QTRY_COMPARE(rects.size(), 1);
    QCOMPARE(rects.at(0).at(0).toRect(), QRect(316, 0, 368, 800));
    widget.updateFrame(solid(1170, 2532, qRgb(9, 9, 9)));
    // Waiting several repaint intervals gives the tick time to run, so a repeated announcement for
    // an unchanged rectangle would be caught.
    QTest::qWait(4 * VideoWidget::kRepaintIntervalMs);
    QCOMPARE(rects.size(), 1);
    // A rotation moves it at the next tick; a resize at once.
    widget.updateFrame(solid(2532, 1170, qRgb(9, 9, 9)));
    QTRY_COMPARE(rects.size(), 2);
    QCOMPARE(rects.at(1).at(0).toRect(), QRect(0, 169, 1000, 462));
    // The widget is shown, so the resize event is delivered during this call. A hidden widget
    // would get it only later, and the direct comparison below would fail.
    widget.resize(800, 800);
    QCOMPARE(rects.size(), 3);
    QCOMPARE(rects.at(2).at(0).toRect(), aspectFitRect(QSize(2532, 1170), QSize(800, 800)));
    // Clearing reports no empty rectangle.
    widget.clearFrame();
    QTest::qWait(4 * VideoWidget::kRepaintIntervalMs);
    QCOMPARE(rects.size(), 3);
    // Frames given as plain images do not switch the texture mode.
    QVERIFY(modes.isEmpty());
}

void LiveViewGeometryTest::updateFrameFormats()
{
    VideoWidget widget;
    QSignalSpy rendered(&widget, &VideoWidget::frameRendered);
    widget.updateFrame(QImage());
    QCOMPARE(rendered.size(), 0);
    QVERIFY(!widget.hasFrame());

    QImage argb(40, 30, QImage::Format_ARGB32);
    argb.fill(qRgba(10, 20, 30, 128));
    widget.updateFrame(argb);
    // The translucent image is stored in a format without alpha, while the RGB888 image below
    // keeps its format.
    QCOMPARE(widget.currentFrame().format(), QImage::Format_RGB32);
    QCOMPARE(widget.frameSize(), QSize(40, 30));

    QImage rgb888(20, 10, QImage::Format_RGB888);
    rgb888.fill(Qt::red);
    widget.updateFrame(rgb888);
    QCOMPARE(widget.currentFrame().format(), QImage::Format_RGB888);
    QCOMPARE(widget.currentFrame().pixelColor(3, 3), QColor(Qt::red));

    // A mirror frame without a texture is painted from its image.
    widget.updateMirrorFrame(media::MirrorFrame::fromImage(solid(64, 48, qRgb(7, 8, 9))));
    QCOMPARE(widget.frameSize(), QSize(64, 48));
    QCOMPARE(widget.currentFrame().pixel(1, 1), qRgb(7, 8, 9));
    // Null and empty mirror frames are ignored.
    widget.updateMirrorFrame(nullptr);
    widget.updateMirrorFrame(media::MirrorFrame::fromImage(QImage()));
    QCOMPARE(widget.frameSize(), QSize(64, 48));
    // The three accepted frames are the ARGB one, the RGB888 one and the mirror frame. The null
    // image and both empty mirror frames add nothing.
    QCOMPARE(rendered.size(), 3);
}

void LiveViewGeometryTest::constructorState()
{
    VideoWidget widget;
    QCOMPARE(widget.minimumSize(), QSize(640, 360));
    QCOMPARE(widget.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(widget.sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(widget.focusPolicy(), Qt::StrongFocus);
    QVERIFY(widget.testAttribute(Qt::WA_MouseTracking));
    // With this attribute Qt does not erase the background before a paint, so the widget's own
    // painting has to cover its whole area, including the bars beside the picture.
    QVERIFY(widget.testAttribute(Qt::WA_OpaquePaintEvent));
    QVERIFY(!widget.autoFillBackground());
    QCOMPARE(widget.accessibleName(), QStringLiteral("Video display"));
    QCOMPARE(widget.accessibleDescription(), QStringLiteral("Shows the AirPlay mirrored screen or video playback"));
}

VELMARINTH_TEST_MAIN(LiveViewGeometryTest)
#include "tst_live_view_geometry.moc"
