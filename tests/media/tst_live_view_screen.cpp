// What the live video widget paints, on a private Xvfb: the idle screen, a
// mirror frame decoded from ffmpeg's H.264 aspect-fitted with its bezel and
// rounded corners, the zoom window, the frame-rate box and the transparent
// background of Focus Mode, checked at probe points of the widget's grab.

#include "media/VideoWidget.h"
#include "tests/media/LiveViewTestSupport.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/XvfbServer.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace velmarinth;
using namespace velmarinth::test;

namespace {

class ScopedEnv {
public:
    ScopedEnv(const char *name, const QByteArray &value) : m_name(name) { qputenv(name, value); }
    ~ScopedEnv() { qunsetenv(m_name); }

private:
    const char *m_name;
};

// Pixels of a band of the image within tolerance of a colour.
int countNear(const QImage &image, const QRect &band, const QColor &colour, int tolerance)
{
    int n = 0;
    const QRect r = band.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += near(image.pixelColor(x, y), colour, tolerance);
    return n;
}

void keep(const QImage &image, const QString &name)
{
    if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        image.save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/live_view_") + name
                   + QStringLiteral(".png"));
}

} // namespace

class LiveViewScreenTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void idleScreen();
    void decodedFrameWithBezel();
    void zoomWindowOnScreen();
    void frameRateBox();
    void transparentBackground();

private:
    std::unique_ptr<VideoWidget> shownWidget();

    QTemporaryDir m_dir;
    media::MirrorFramePtr m_decoded;
};

void LiveViewScreenTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The painter's pictures: the presenter has its own test.
    qputenv("VELMARINTH_MIRROR_PRESENT", "qpainter");
    m_decoded = decodedFrame(m_dir.path(), quadrantPicture(1170, 2532), false);
    QVERIFY(m_decoded);
    QCOMPARE(m_decoded->size(), QSize(1170, 2532));
}

std::unique_ptr<VideoWidget> LiveViewScreenTest::shownWidget()
{
    auto widget = std::make_unique<VideoWidget>();
    widget->resize(1000, 800);
    widget->show();
    if (!QTest::qWaitForWindowExposed(widget.get()))
        return nullptr;
    return widget;
}

void LiveViewScreenTest::idleScreen()
{
    auto widget = shownWidget();
    QVERIFY(widget);
    const QImage idle = grabImage(widget.get());
    keep(idle, QStringLiteral("idle"));
    const auto at = [&](int x, int y) { return pixelAt(idle, widget.get(), QPoint(x, y)); };
    // The badge: a violet gradient circle of radius 32 around the centre...
    QVERIFY2(near(at(500, 400), QColor(0x73, 0x6B, 0xFF), 6), qPrintable(describe(at(500, 400))));
    QVERIFY(near(at(480, 385), QColor(0x70, 0x67, 0xFF), 8));
    QCOMPARE(at(500, 366), QColor(Qt::black));
    QCOMPARE(at(535, 400), QColor(Qt::black));
    // ...with a white monitor outline and a filled phone in it.
    QVERIFY2(near(at(484, 400), Qt::white, 30), qPrintable(describe(at(484, 400))));
    QVERIFY(near(at(509, 401), Qt::white, 10));
    QVERIFY(near(at(495, 395), QColor(0x73, 0x6A, 0xFF), 8)); // inside the monitor

    // The three lines under it and the name at the top, each in its colour.
    const qreal dpr = widget->devicePixelRatioF();
    const auto band = [dpr](int x, int y, int w, int h) {
        return QRect(qRound(x * dpr), qRound(y * dpr), qRound(w * dpr), qRound(h * dpr));
    };
    QVERIFY(countNear(idle, band(220, 452, 560, 30), QColor(232, 232, 234), 12) > 150);
    QCOMPARE(countNear(idle, band(0, 0, 1000, 450), QColor(232, 232, 234), 12), 0);
    QVERIFY(countNear(idle, band(220, 480, 560, 60), QColor(154, 154, 160), 10) > 100);
    QVERIFY(countNear(idle, band(220, 520, 560, 60), QColor(106, 106, 112), 10) > 50);
    QVERIFY(countNear(idle, band(0, 20, 1000, 24), QColor(68, 68, 68), 6) > 30);
    QCOMPARE(countNear(idle, band(0, 0, 1000, 20), QColor(68, 68, 68), 6), 0);
    // Nothing outside the column.
    QCOMPARE(countNear(idle, band(0, 450, 215, 150), QColor(154, 154, 160), 40), 0);
    QVERIFY(widget->currentFrame().isNull());
}

void LiveViewScreenTest::decodedFrameWithBezel()
{
    auto widget = shownWidget();
    QVERIFY(widget);
    widget->updateMirrorFrame(m_decoded);
    QTest::qWait(3 * VideoWidget::kRepaintIntervalMs);
    const QImage shot = grabImage(widget.get());
    keep(shot, QStringLiteral("decoded"));
    const QRect r = widget->videoRect();
    QCOMPARE(r, QRect(316, 0, 368, 800));
    const auto at = [&](const QPoint &p) { return pixelAt(shot, widget.get(), p); };
    const struct {
        double fx, fy;
        QColor colour;
    } probes[] = {{0.25, 0.25, kQuadTopLeft},   {0.75, 0.25, kQuadTopRight}, {0.25, 0.75, kQuadBottomLeft},
                  {0.75, 0.75, kQuadBottomRight}, {0.5, 0.006, Qt::white},    {0.99, 0.5, Qt::white}};
    for (const auto &probe : probes) {
        const QColor c = at(inRect(r, probe.fx, probe.fy));
        QVERIFY2(near(c, probe.colour, 8), qPrintable(describe(c) + QStringLiteral(" for ") + describe(probe.colour)));
    }
    // The bezel: 1.5 px of (39, 39, 42) around the picture, black beyond.
    QVERIFY2(near(at(QPoint(315, 400)), QColor(39, 39, 42), 6), qPrintable(describe(at(QPoint(315, 400)))));
    QVERIFY(near(at(QPoint(684, 400)), QColor(39, 39, 42), 6));
    QCOMPARE(at(QPoint(312, 400)), QColor(Qt::black));
    QCOMPARE(at(QPoint(688, 400)), QColor(Qt::black));
    // Rounded corners (radius 44 x 368 / 540, about 30 px): the corner
    // pixels are black, the picture starts inside the arc.
    QCOMPARE(at(QPoint(317, 1)), QColor(Qt::black));
    QCOMPARE(at(QPoint(682, 798)), QColor(Qt::black));
    QVERIFY(near(at(QPoint(316 + 12, 12)), Qt::white, 10));
    // The frame shown is the decoded one.
    QCOMPARE(widget->currentFrame().size(), QSize(1170, 2532));
    QCOMPARE(widget->mapToFrame(QPoint(500, 400)), QPoint(585, 1266));
}

void LiveViewScreenTest::zoomWindowOnScreen()
{
    auto widget = shownWidget();
    QVERIFY(widget);
    widget->updateMirrorFrame(m_decoded);
    const QRect r = widget->videoRect();
    // Zoom 2 around (0.9, 0.5): the right half, rows 0.25..0.75.
    widget->setZoom(2, 0.9f, 0.5f);
    QImage shot = grabImage(widget.get());
    keep(shot, QStringLiteral("zoom"));
    QVERIFY(near(pixelAt(shot, widget.get(), inRect(r, 0.25, 0.3)), kQuadTopRight, 8));
    QVERIFY(near(pixelAt(shot, widget.get(), inRect(r, 0.25, 0.7)), kQuadBottomRight, 8));
    QVERIFY(near(pixelAt(shot, widget.get(), inRect(r, 0.995, 0.5)), Qt::white, 10));
    // A double-click returns to the whole frame; another zooms to 2 around
    // the clicked point (bottom-left quadrant).
    QTest::mouseDClick(widget.get(), Qt::LeftButton, Qt::NoModifier, QPoint(500, 400));
    shot = grabImage(widget.get());
    QVERIFY(near(pixelAt(shot, widget.get(), inRect(r, 0.25, 0.3)), kQuadTopLeft, 8));
    QTest::mouseDClick(widget.get(), Qt::LeftButton, Qt::NoModifier, inRect(r, 0.2, 0.8));
    QCOMPARE(widget->zoomLevel(), 2.0f);
    shot = grabImage(widget.get());
    QVERIFY(near(pixelAt(shot, widget.get(), inRect(r, 0.5, 0.5)), kQuadBottomLeft, 8));
    QCOMPARE(widget->mapToFrame(inRect(r, 0.5, 0.5)), QPoint(292, 1899));
}

void LiveViewScreenTest::frameRateBox()
{
    const QRect boxInWidget(1000 - 90, 8, 82, 22);
    {
        auto plain = shownWidget();
        QVERIFY(plain);
        plain->updateMirrorFrame(m_decoded);
        const QImage shot = grabImage(plain.get());
        QCOMPARE(countNear(shot, deviceRect(plain.get(), boxInWidget), QColor(0, 255, 0), 40), 0);
    }
    ScopedEnv fps("VELMARINTH_SHOW_FPS", "");
    auto widget = shownWidget();
    QVERIFY(widget);
    // About 30 frames a second (fewer on a loaded machine) for a little over
    // the measuring window. A starved machine may hand over only a frame or
    // two in it, so any measured rate counts below; above, the feed's own
    // pace caps it.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 1300) {
        widget->updateMirrorFrame(m_decoded);
        QTest::qWait(33);
    }
    QVERIFY2(widget->framesPerSecond() > 0 && widget->framesPerSecond() < 60,
             qPrintable(QString::number(widget->framesPerSecond())));
    QTest::qWait(3 * VideoWidget::kRepaintIntervalMs);
    const QImage shot = grabImage(widget.get());
    keep(shot, QStringLiteral("fps"));
    const int green = countNear(shot, deviceRect(widget.get(), boxInWidget), QColor(0, 255, 0), 40);
    QVERIFY2(green > 20, qPrintable(QString::number(green)));
    // Nowhere else.
    QCOMPARE(countNear(shot, deviceRect(widget.get(), QRect(0, 40, 1000, 760)), QColor(0, 255, 0), 40), 0);
    // Clearing restarts the measure.
    widget->clearFrame();
    QCOMPARE(widget->framesPerSecond(), 0.0);
}

void LiveViewScreenTest::transparentBackground()
{
    auto widget = shownWidget();
    QVERIFY(widget);
    const auto render = [&] {
        QImage image(widget->size() * widget->devicePixelRatioF(), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(widget->devicePixelRatioF());
        image.fill(QColor(255, 0, 0));
        widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    };
    widget->setTransparentBackground(true);
    widget->updateMirrorFrame(m_decoded);
    QImage image = render();
    keep(image, QStringLiteral("transparent"));
    QCOMPARE(qAlpha(image.pixel(5, 400)), 0);
    QCOMPARE(qAlpha(pixelAt(image, widget.get(), inRect(widget->videoRect(), 0.5, 0.5)).rgba()), 255);
    widget->setTransparentBackground(false);
    image = render();
    QCOMPARE(image.pixelColor(5, 400), QColor(Qt::black));
    // The idle screen's rounded card leaves transparent corners.
    widget->clearFrame();
    widget->setTransparentBackground(true);
    image = render();
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    QCOMPARE(image.pixelColor(qRound(500 * widget->devicePixelRatioF()), qRound(100 * widget->devicePixelRatioF())),
             QColor(Qt::black));
}

VELMARINTH_TEST_MAIN_XVFB(LiveViewScreenTest)
#include "tst_live_view_screen.moc"
