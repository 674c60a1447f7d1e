// The composite frame renderer's layers, sampled at points computed from the
// layer geometry, on flat-colour sources: frame and background, camera and
// iPhone, cursor, click ripple, blur and captions; and the annotation
// overlay's reuse by key.

#include "recording/edit/AnnotationOverlay.h"
#include "recording/render/CompositeDrawing.h"
#include "recording/render/CompositeRenderer.h"
#include "recording/render/CursorMarker.h"
#include "recording/render/LayerPainters.h"
#include "tests/render/RenderTestSupport.h"
#include "tests/support/TestMain.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QPainter>
#include <QTemporaryDir>

#include <functional>
#include <sys/stat.h>

using namespace velmarinth::recording;
using namespace velmarinth::test::render;

namespace {

constexpr QRgb kRed = 0xffd02020;
constexpr QRgb kBlue = 0xff2040c0;
constexpr QRgb kGreen = 0xff20c040;
constexpr QRgb kClear = 0xff0b0b0f;
const QSize kOutput(640, 360);

struct Probe {
    QPointF at;
    QRgb expected;
    int tolerance;
};

struct LayerCase {
    LayerCase(QString n, SmartProject p, QImage s, double at = 1.0)
        : name(std::move(n)), project(std::move(p)), screen(std::move(s)), t(at)
    {
    }
    QString name;
    SmartProject project;
    QImage screen;
    double t = 1.0;
    QList<Probe> probes;
};

QRgb mix(QRgb over, QRgb under, double alpha)
{
    const auto ch = [&](int a, int b) { return int(std::lround(a * alpha + b * (1.0 - alpha))); };
    return qRgb(ch(qRed(over), qRed(under)), ch(qGreen(over), qGreen(under)), ch(qBlue(over), qBlue(under)));
}

void checkCase(const LayerCase &c)
{
    const auto composite = makeComposite(c.project);
    const QImage frame = renderFrame(*composite, c.t, kOutput, layersFor(*composite, c.t, kOutput, c.screen));
    for (const Probe &p : c.probes) {
        const QRgb got = frame.pixel(int(p.at.x()), int(p.at.y()));
        QVERIFY2(colourDistance(got, p.expected) <= p.tolerance,
                 qPrintable(QStringLiteral("%1 at (%2, %3): %4, expected %5")
                                .arg(c.name)
                                .arg(p.at.x())
                                .arg(p.at.y())
                                .arg(rgbText(got), rgbText(p.expected))));
    }
}

SmartProject padded(double padding, double round, double shadow, const QString &style = QStringLiteral("solid"))
{
    SmartProject p = plainProject();
    p.background.enabled = true;
    p.background.padding = padding;
    p.background.round = round;
    p.background.shadowOpacity = shadow;
    p.background.style = style;
    p.background.color = QStringLiteral("#2040C0");
    return p;
}

SmartProject withCamera(bool mirror, bool border, double round)
{
    SmartProject p = plainProject();
    p.camera.enabled = true;
    p.camera.track = QStringLiteral("camera.mp4");
    p.camera.mirror = mirror;
    p.camera.border = border;
    p.camera.round = round;
    return p;
}

SmartProject withPhone(bool frame)
{
    SmartProject p = plainProject();
    p.iphone.enabled = true;
    p.iphone.path = QStringLiteral("phone.mp4");
    p.iphone.frame = frame;
    p.iphone.size = 0.2;
    p.iphone.cx = 0.3;
    p.iphone.cy = 0.5;
    return p;
}

QImage frameOf(const SmartProject &project, double t, const QImage &screen, const QImage &camera = {},
               const QImage &iphone = {}, QList<CursorSample> cursor = {})
{
    const auto composite = makeComposite(project, std::move(cursor));
    return renderFrame(*composite, t, kOutput, layersFor(*composite, t, kOutput, screen, camera, iphone));
}

} // namespace

class CompositeRendererTest : public QObject {
    Q_OBJECT

private slots:
    void frameAndBackground()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A 2:1 wallpaper, green above magenta: covering 640x360 it becomes
        // 720x360 cropped centrally, so its halves meet at the middle row.
        QImage wall(100, 50, QImage::Format_RGB32);
        wall.fill(0xff00ff00);
        for (int y = 25; y < 50; ++y)
            for (int x = 0; x < 100; ++x)
                wall.setPixel(x, y, 0xffff00ff);
        const QString wallPath = dir.filePath(QStringLiteral("wall.png"));
        QVERIFY(wall.save(wallPath));
        const QString fifo = dir.filePath(QStringLiteral("fifo.png"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const QString bomb = dir.filePath(QStringLiteral("bomb.png"));
        const QString giant = dir.filePath(QStringLiteral("giant.png"));
        for (const auto &[path, side] : {std::pair{bomb, 16000}, std::pair{giant, 40000}}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(pngHeaderClaiming(side, side));
        }

        const QImage screen = flatImage(1280, 720, kRed);
        QList<LayerCase> cases;
        {
            LayerCase c{QStringLiteral("letterbox"), plainProject(), flatImage(960, 720, kRed)};
            // 4:3 in 16:9: the video rectangle is x 80..560.
            c.probes = {{{40, 180}, kClear, 0}, {{600, 180}, kClear, 0}, {{79, 5}, kClear, 0}, {{81, 5}, kRed, 0},
                        {{320, 180}, kRed, 0}};
            cases << c;
        }
        {
            SmartProject p = padded(0.1, 0.0, 0.0);
            p.smartCapture = false;
            p.camera.enabled = true;
            p.camera.track = QStringLiteral("camera.mp4");
            LayerCase c{QStringLiteral("not a smart-capture project"), p, screen};
            // Neither the background nor the camera bubble (bottom right).
            c.probes = {{{5, 5}, kRed, 0}, {{572, 301}, kRed, 0}, {{320, 180}, kRed, 0}};
            cases << c;
        }
        {
            // Content rectangle (64, 36, 512, 288).
            LayerCase c{QStringLiteral("solid"), padded(0.1, 0.0, 0.0), screen};
            c.probes = {{{5, 5}, kBlue, 0}, {{62, 34}, kBlue, 0}, {{66, 38}, kRed, 0}, {{320, 180}, kRed, 0}};
            cases << c;
        }
        {
            SmartProject p = padded(0.1, 0.0, 0.0, QStringLiteral("gradient"));
            p.background.color = QStringLiteral("#FF0000");
            p.background.color2 = QStringLiteral("#0000FF");
            LayerCase c{QStringLiteral("gradient"), p, screen};
            // From red at the bottom-left corner to blue at the top-right one;
            // (320.5, 10.5) lies 0.6135 of the way along.
            c.probes = {{{0, 359}, qRgb(255, 0, 0), 4}, {{639, 0}, qRgb(0, 0, 255), 4},
                        {{320, 10}, qRgb(99, 0, 156), 3}};
            cases << c;
        }
        for (const auto &[t, nearLeft] : {std::pair{0.0, 0.789}, std::pair{8.0, 0.211}}) {
            SmartProject p = padded(0.1, 0.0, 0.0, QStringLiteral("animated"));
            p.background.color = QStringLiteral("#FF0000");
            p.background.color2 = QStringLiteral("#0000FF");
            LayerCase c{QStringLiteral("animated at %1 s").arg(t), p, screen, t};
            // The axis turns once in 16 s: horizontal at 0 s (red on the
            // right) and at 8 s (red on the left).
            c.probes = {{{5, 180}, qRgb(int(255 * (1 - nearLeft)), 0, int(255 * nearLeft)), 3},
                        {{634, 180}, qRgb(int(255 * nearLeft), 0, int(255 * (1 - nearLeft))), 3}};
            cases << c;
        }
        for (const QString &style : {QString(), QStringLiteral("image"), QStringLiteral("wallpaper")}) {
            SmartProject p = padded(0.1, 0.0, 0.0, style);
            p.background.image = wallPath;
            LayerCase c{QStringLiteral("picture, style \"%1\"").arg(style), p, screen};
            c.probes = {{{5, 5}, 0xff00ff00, 2}, {{5, 354}, 0xffff00ff, 2}, {{634, 20}, 0xff00ff00, 2},
                        {{320, 178}, kRed, 0}};
            cases << c;
        }
        for (const QString &path : {dir.filePath(QStringLiteral("missing.png")), fifo, bomb, giant,
                                    dir.path(), QStringLiteral("/dev/zero")}) {
            SmartProject p = padded(0.1, 0.0, 0.0, QStringLiteral("image"));
            p.background.image = path;
            LayerCase c{QStringLiteral("unusable picture %1").arg(QFileInfo(path).fileName()), p, screen};
            c.probes = {{{5, 5}, kBlue, 0}, {{320, 180}, kRed, 0}};
            cases << c;
        }
        {
            SmartProject p = padded(0.1, 0.2, 0.0);
            LayerCase c{QStringLiteral("rounded corner"), p, screen};
            // Corner radius 288 * 0.2 = 57.6 about (121.6, 93.6).
            c.probes = {{{65, 37}, kBlue, 0}, {{70, 42}, kBlue, 0}, {{100, 60}, kRed, 0}, {{123, 37}, kRed, 2},
                        {{320, 180}, kRed, 0}};
            cases << c;
        }
        {
            LayerCase c{QStringLiteral("no shadow at 0.001"), padded(0.1, 0.0, 0.001), screen};
            c.probes = {{{320, 326}, kBlue, 0}, {{320, 328}, kBlue, 0}};
            cases << c;
        }
        {
            LayerCase c{QStringLiteral("shadow at 1"), padded(0.1, 0.0, 1.0), screen};
            // Below the content's bottom (324): at row 328 the layers n = 4..6
            // cover the pixel and n = 3 a third of it (alpha about 0.065 in all).
            c.probes = {{{320, 328}, mix(qRgb(0, 0, 0), kBlue, 0.065), 4}};
            cases << c;
        }
        {
            LayerCase c{QStringLiteral("shadow above 1 paints as 1"), padded(0.1, 0.0, 7.0), screen};
            c.probes = {{{320, 328}, mix(qRgb(0, 0, 0), kBlue, 0.065), 4}};
            cases << c;
        }
        for (const LayerCase &c : cases)
            checkCase(c);

        // renderLayers tells its caller whether blurs and captions follow.
        QImage target(kOutput, QImage::Format_RGB32);
        QPainter painter(&target);
        const QImage layers[4] = {screen, {}, {}, {}};
        SmartProject plain = plainProject();
        QVERIFY(renderLayers(painter, QRectF(0, 0, 640, 360), *makeComposite(plain), 1.0, layers));
        plain.smartCapture = false;
        QVERIFY(!renderLayers(painter, QRectF(0, 0, 640, 360), *makeComposite(plain), 1.0, layers));
        QVERIFY(!renderLayers(painter, QRectF(), *makeComposite(plainProject()), 1.0, layers));
        const QImage none[4] = {};
        QVERIFY(!renderLayers(painter, QRectF(0, 0, 640, 360), *makeComposite(plainProject()), 1.0, none));
        painter.end();

        // A frame without a screen picture is the clear colour alone.
        const QImage blank = frameOf(padded(0.1, 0.0, 1.0), 1.0, QImage());
        QCOMPARE(blank.pixel(5, 5), kClear);
        QCOMPARE(blank.pixel(320, 180), kClear);
    }

    void stillBackgroundIsPaintedOncePerThread()
    {
        const QImage screen = flatImage(1280, 720, kRed);
        SmartProject p = padded(0.1, 0.1, 0.8);
        const LayerCacheStats before = layerCacheStats();
        const QImage first = frameOf(p, 1.0, screen);
        const QImage second = frameOf(p, 2.0, screen);
        QCOMPARE(layerCacheStats().backgroundPaints, before.backgroundPaints + 1);
        QCOMPARE(first, second);
        p.background.color = QStringLiteral("#204020");
        frameOf(p, 2.0, screen);
        QCOMPARE(layerCacheStats().backgroundPaints, before.backgroundPaints + 2);
        // The turning gradient is painted every frame; only its shadow is kept.
        p.background.style = QStringLiteral("animated");
        const int shadows = layerCacheStats().shadowPaints;
        frameOf(p, 1.0, screen);
        frameOf(p, 1.5, screen);
        QCOMPARE(layerCacheStats().shadowPaints, shadows + 1);
        QCOMPARE(layerCacheStats().backgroundPaints, before.backgroundPaints + 2);

        // A transformed painter bypasses the caches and still paints the same.
        QImage direct(kOutput, QImage::Format_RGB32);
        direct.fill(Qt::black);
        QImage cached = direct;
        BackgroundSettings settings = padded(0.1, 0.1, 0.8).background;
        {
            QPainter a(&direct);
            a.setRenderHint(QPainter::Antialiasing);
            a.translate(10.0, 0.0);
            const int misses = layerCacheStats().backgroundPaints;
            paintBackgroundLayer(a, QRectF(-10, 0, 640, 360), QRectF(54, 36, 512, 288), settings, QStringLiteral("solid"),
                                 {0, 0}, {1, 1});
            QCOMPARE(layerCacheStats().backgroundPaints, misses);
        }
        {
            QPainter b(&cached);
            b.setRenderHint(QPainter::Antialiasing);
            paintBackgroundLayer(b, QRectF(0, 0, 640, 360), QRectF(64, 36, 512, 288), settings, QStringLiteral("solid"),
                                 {0, 0}, {1, 1});
        }
        QCOMPARE(direct.pixel(5, 5), cached.pixel(5, 5));
        QVERIFY(colourDistance(direct.pixel(320, 328), cached.pixel(320, 328)) <= 1);
    }

    void cameraLayer()
    {
        // Bottom-right bubble: 0.15 of the width, square on a 1920x1080
        // recording, 0.03 from the edges: (524.8, 253.2, 96, 96) here. The
        // camera picture is 2:1, cropped to its central square.
        const QImage screen = flatImage(1280, 720, kRed);
        const QImage camera = halvesImage(200, 100, kBlue, kGreen);
        const QRectF c = mapRect(makeComposite(withCamera(false, false, 0.0))->cameraStateAt(1.0), QRectF(0, 0, 640, 360));
        QVERIFY(std::abs(c.width() - 96.0) < 1e-6 && std::abs(c.height() - 96.0) < 1e-6);
        struct Row {
            bool mirror;
            bool border;
            QRgb left;
            QRgb right;
        };
        for (const Row &row : {Row{false, false, kBlue, kGreen}, Row{true, false, kGreen, kBlue},
                               Row{true, true, kGreen, kBlue}}) {
            const QImage frame = frameOf(withCamera(row.mirror, row.border, 0.0), 1.0, screen, camera);
            COMPARE_COLOUR(frame.pixel(int(c.x() + 24), int(c.center().y())), row.left, 0);
            COMPARE_COLOUR(frame.pixel(int(c.x() + 72), int(c.center().y())), row.right, 0);
            COMPARE_COLOUR(frame.pixel(int(c.x() - 3), int(c.center().y())), kRed, 0);
            // Border: width max(2, 96 * 0.015) = 2, white at alpha 235, inset by 1.
            const QRgb edge = frame.pixel(int(c.x()) + 1, int(c.center().y()));
            if (row.border)
                COMPARE_COLOUR(edge, mix(qRgb(255, 255, 255), row.left, 235.0 / 255.0), 24);
            else
                COMPARE_COLOUR(edge, row.left, 0);
        }
        // A round of 0.5 or more is a circle: the square's corner stays screen.
        const QImage round = frameOf(withCamera(false, false, 0.9), 1.0, screen, camera);
        COMPARE_COLOUR(round.pixel(int(c.x() + 4), int(c.y() + 4)), kRed, 0);
        COMPARE_COLOUR(round.pixel(int(c.x() + 24), int(c.center().y())), kBlue, 0);
    }

    void cameraBelowThresholdDrawsNothing()
    {
        const QImage screen = flatImage(1280, 720, kRed);
        const QImage camera = flatImage(160, 120, kGreen);
        SmartProject p = withCamera(false, true, 0.3);
        p.camera.spans = {CameraSpan{2000, 6000, QStringLiteral("hidden"), QString(), 500}};
        const auto composite = makeComposite(p);
        SmartProject off = p;
        off.camera.enabled = false;
        const QImage without = frameOf(off, 1.0, screen);

        // The fade-out reaches 0.001 between 2.0 s and 2.5 s: find a time just past it.
        double lo = 2.0, hi = 2.5;
        for (int i = 0; i < 60; ++i) {
            const double mid = (lo + hi) / 2.0;
            (composite->cameraHiddenAt(mid) > 0.0009 ? lo : hi) = mid;
        }
        const double faint = lo + (hi - lo) * 0.999;
        QVERIFY(composite->cameraHiddenAt(faint) <= 0.001 && composite->cameraHiddenAt(faint) > 0.0);
        for (double t : {faint, 4.0}) {
            const QImage frame = frameOf(p, t, screen, camera);
            QVERIFY2(frame == without, qPrintable(QStringLiteral("camera drawn at %1 s").arg(t)));
        }
        // A little more than that draws the bubble (its border first of all).
        double visible = 2.0;
        while (composite->cameraHiddenAt(visible) > 0.02)
            visible += 0.005;
        QVERIFY(frameOf(p, visible, screen, camera) != without);
    }

    void iphoneLayer()
    {
        const QImage screen = flatImage(1280, 720, kRed);
        const QImage phone = flatImage(390, 844, kBlue);
        for (bool body : {true, false}) {
            const SmartProject p = withPhone(body);
            const auto composite = makeComposite(p);
            const QRectF R = mapRect(composite->iphoneStateAt(1.0), QRectF(0, 0, 640, 360));
            QVERIFY2(R.width() > 20 && R.height() > 20, qPrintable(QStringLiteral("%1x%2").arg(R.width()).arg(R.height())));
            const QImage frame = frameOf(p, 1.0, screen, QImage(), phone);
            COMPARE_COLOUR(frame.pixel(int(R.center().x()), int(R.center().y())), kBlue, 0);
            if (!body) {
                // The picture keeps its aspect inside R; the rest stays screen.
                const QRectF fitted = videoRectFor(QSizeF(phone.size()), R);
                if (fitted.left() - R.left() > 3)
                    COMPARE_COLOUR(frame.pixel(int(R.left()) + 1, int(R.center().y())), kRed, 0);
                continue;
            }
            const double b = std::max(2.0, R.height() * 0.022);
            const QRectF inner = R.adjusted(b, b, -b, -b);
            // The bezel at mid-height: halfway down the body's gradient.
            const double f = (std::floor(R.center().y()) + 0.5 - R.top()) / R.height();
            const QRgb bezel = qRgb(int(58 + (43 - 58) * f), int(63 + (45 - 63) * f), int(77 + (52 - 77) * f));
            COMPARE_COLOUR(frame.pixel(int(R.left() + b / 2), int(R.center().y())), bezel, 3);
            // The island: black, centred, 0.026 of the height below the screen's top.
            const double g = std::max(2.0, R.height() * 0.024);
            COMPARE_COLOUR(frame.pixel(int(inner.center().x()), int(inner.top() + R.height() * 0.026 + g / 2)),
                           qRgb(0, 0, 0), 2);
            COMPARE_COLOUR(frame.pixel(int(R.left()) - 2, int(R.center().y())), kRed, 0);
        }

        // No layer in a rectangle under 2 x 2, nor in one whose screen
        // would be narrower than a pixel.
        struct Row {
            QRectF R;
            bool frame;
            bool drawn;
        };
        for (const Row &row : {Row{{10, 10, 1.9, 50}, false, false}, Row{{10, 10, 50, 1.9}, true, false},
                               Row{{10, 10, 5, 100}, true, false}, Row{{10, 10, 50, 100}, true, true},
                               Row{{10, 10, 3, 3}, false, true}}) {
            QImage image = flatImage(80, 120, kRed);
            const QImage before = image.copy();
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            paintIphoneLayer(painter, row.R, phone, row.frame);
            painter.end();
            QVERIFY2((image != before) == row.drawn,
                     qPrintable(QStringLiteral("%1x%2 frame %3").arg(row.R.width()).arg(row.R.height()).arg(row.frame)));
        }
    }

    void cursorMarker()
    {
        // Tip at (50, 50), scale 1: (52, 58) lies inside the pointer and
        // inside the ring, clear of the ring's stroke and dot.
        struct Row {
            int style;
            QPoint at;
            QRgb expected;
            int tolerance;
        };
        const QRgb white = mix(qRgb(255, 255, 255), qRgb(0, 0, 0), 245.0 / 255.0);
        for (const Row &row : {Row{0, {52, 58}, white, 2}, Row{1, {52, 58}, white, 6}, Row{3, {52, 58}, white, 2},
                               Row{2, {52, 58}, qRgb(0, 0, 0), 0}, Row{2, {62, 50}, qRgb(255, 120, 60), 40},
                               Row{2, {50, 50}, qRgb(255, 120, 60), 2}, Row{0, {62, 44}, qRgb(0, 0, 0), 0}}) {
            QImage image = flatImage(200, 200, 0xff000000);
            QPainter painter(&image);
            paintCursorMarker(painter, 50, 50, row.style, 1.0, 200, 200);
            painter.end();
            QVERIFY2(colourDistance(image.pixel(row.at), row.expected) <= row.tolerance,
                     qPrintable(QStringLiteral("style %1 at (%2, %3): %4").arg(row.style).arg(row.at.x()).arg(row.at.y()).arg(rgbText(image.pixel(row.at)))));
        }
        // Scale 0 counts as 1: the same picture.
        QImage one = flatImage(100, 100, 0xff000000), zero = one.copy();
        {
            QPainter a(&one), b(&zero);
            paintCursorMarker(a, 20, 20, 0, 1.0, 100, 100);
            paintCursorMarker(b, 20, 20, 0, 0.0, 100, 100);
        }
        QCOMPARE(zero, one);
        // The spotlight keeps a clear radius of at least 160 on a small
        // canvas (0.28 * 100 would dim (40, 40), 71 away from the tip).
        QImage spot = flatImage(400, 400, 0xffffffff);
        {
            QPainter p(&spot);
            paintCursorMarker(p, 90, 90, 3, 1.0, 100, 100);
        }
        COMPARE_COLOUR(spot.pixel(40, 40), qRgb(255, 255, 255), 0);
        COMPARE_COLOUR(spot.pixel(150, 150), qRgb(255, 255, 255), 0); // outside the canvas: never dimmed
        QVERIFY(qRed(spot.pixel(2, 2)) < 200);                           // a corner of the canvas, 124 away
    }

    void cursorOnTheFrame()
    {
        // A 1920-wide recording on 640 pixels at cursor size 0.5 would scale
        // the pointer to 0.119; the floor of 0.35 keeps it 9 pixels tall, so
        // (321, 184) below the tip at (320, 180) is inside it.
        const QImage screen = flatImage(1920, 1080, kRed);
        SmartProject p = plainProject();
        p.cursor.enabled = true;
        p.cursor.hideWhenIdle = false;
        p.cursor.styleId = QStringLiteral("arrow");
        p.cursor.size = 0.5;
        const QList<CursorSample> at = {CursorSample{0.0, 960.0, 540.0, false}};
        const QImage small = frameOf(p, 1.0, screen, {}, {}, at);
        COMPARE_COLOUR(small.pixel(321, 184), mix(qRgb(255, 255, 255), kRed, 245.0 / 255.0), 8);
        COMPARE_COLOUR(small.pixel(327, 180), kRed, 0);

        // The spotlight dims the content rectangle (here the padded one),
        // wherever it sits, and nothing outside it.
        p.cursor.styleId = QStringLiteral("spotlight");
        p.cursor.size = 1.4;
        p.background.enabled = true;
        p.background.padding = 0.1;
        p.background.round = 0.0;
        p.background.shadowOpacity = 0.0;
        p.background.color = QStringLiteral("#2040C0");
        const QImage lit = frameOf(p, 1.0, screen, {}, {}, at);
        // Content (64, 36, 512, 288); the clear disc has radius 160 about the tip.
        COMPARE_COLOUR(lit.pixel(570, 320), mix(qRgb(0, 0, 0), kRed, 140.0 / 255.0), 3);
        COMPARE_COLOUR(lit.pixel(68, 40), mix(qRgb(0, 0, 0), kRed, 140.0 / 255.0), 3);
        COMPARE_COLOUR(lit.pixel(30, 20), kBlue, 0);
        COMPARE_COLOUR(lit.pixel(320, 150), kRed, 0);
    }

    void clickRipple()
    {
        // A click at t = 0 in the middle of a 640-wide content: s = 0.5, so
        // the ring grows from radius 7 (alpha 0.85) to 24 (alpha 0) in 0.45 s.
        const QImage screen = flatImage(1920, 1080, kRed);
        SmartProject p = plainProject();
        p.cursor.enabled = true;
        p.cursor.hideWhenIdle = false;
        p.cursor.styleId = QStringLiteral("arrow");
        p.cursor.color = QStringLiteral("#00FF00");
        const QList<CursorSample> click = {CursorSample{0.0, 960.0, 540.0, true}};
        // The screen's green is 32: a ring at alpha 0.425 or more lifts it past 100.
        const auto greenish = [](QRgb c) { return qGreen(c) > 100; };

        const QImage start = frameOf(p, 0.0, screen, {}, {}, click);
        QVERIFY(greenish(start.pixel(320, 173)));
        QVERIFY(!greenish(start.pixel(320, 164)));
        const QImage half = frameOf(p, 0.225, screen, {}, {}, click);
        QVERIFY(greenish(half.pixel(320, 164)));
        QVERIFY(!greenish(half.pixel(320, 173)));

        SmartProject none = p;
        none.cursor.clickFx = QStringLiteral("none");
        const QImage noRing = frameOf(none, 0.0, screen, {}, {}, click);
        QVERIFY(!greenish(noRing.pixel(320, 173)));
        // At the end the ring has faded out completely.
        QCOMPARE(frameOf(p, 0.45, screen, {}, {}, click), frameOf(none, 0.45, screen, {}, {}, click));
        // An empty colour rings in white.
        p.cursor.color.clear();
        const QRgb white = frameOf(p, 0.0, screen, {}, {}, click).pixel(320, 173);
        QVERIFY(qGreen(white) > 100 && qBlue(white) > 100);
    }

    void blurs()
    {
        const QImage screen = checkerImage(1280, 720, 8);
        SmartProject p = plainProject();
        const QImage sharp = frameOf(p, 1.0, screen);
        p.blurs = {BlurItem{0, 10000, 0.25, 0.25, 0.5, 0.5, 0.6, QStringLiteral("rect")}};
        const QImage blurred = frameOf(p, 1.0, screen);
        // Inside (160, 90, 320, 180) the checkerboard is nearly flat; outside
        // nothing changed.
        const QRect inside(200, 120, 240, 120);
        QVERIFY(greyVariance(sharp, inside) > 10000.0);
        QVERIFY2(greyVariance(blurred, inside) < 20.0, qPrintable(QString::number(greyVariance(blurred, inside))));
        for (const QRect &outside : {QRect(0, 0, 640, 88), QRect(0, 272, 640, 88), QRect(0, 0, 158, 360), QRect(482, 0, 158, 360)})
            QCOMPARE(blurred.copy(outside), sharp.copy(outside));

        // An item a pixel wide or less is skipped; so is everything on a
        // project that is not a smart-capture one.
        p.blurs = {BlurItem{0, 10000, 0.25, 0.25, 0.9 / 640.0, 0.5, 0.6, QStringLiteral("rect")}};
        QCOMPARE(frameOf(p, 1.0, screen), sharp);
        p.blurs = {BlurItem{0, 10000, 0.25, 0.25, 0.5, 0.5, 0.6, QStringLiteral("rect")}};
        p.smartCapture = false;
        SmartProject unblurred = p;
        unblurred.blurs.clear();
        QCOMPARE(frameOf(p, 1.0, screen), frameOf(unblurred, 1.0, screen));

        // blurRect: blurred pixels become opaque; nothing for radius 0 or a
        // rectangle one pixel wide.
        QImage clear(40, 40, QImage::Format_ARGB32);
        clear.fill(0x00102030);
        QImage untouched = clear.copy();
        blurRect(untouched, QRect(5, 5, 20, 20), 0);
        blurRect(untouched, QRect(5, 5, 1, 20), 5);
        QCOMPARE(untouched, clear);
        blurRect(clear, QRect(5, 5, 20, 20), 4);
        QCOMPARE(qAlpha(clear.pixel(10, 10)), 255);
        QCOMPARE(qAlpha(clear.pixel(2, 2)), 0);
    }

    void captions()
    {
        QImage image = flatImage(640, 360, kRed);
        QPainter painter(&image);
        CaptionLayout layout;
        layout.active = true;
        layout.x = 0.1;
        layout.y = 0.5;
        layout.w = 0.8;
        layout.h = 100.0 / 360.0;
        layout.lines = {QStringLiteral("One"), QStringLiteral("Two")};
        layout.color = QStringLiteral("#FFFF00");
        CaptionFontCache cache;
        paintCaption(painter, QRectF(0, 0, 640, 360), layout, &cache);
        // Two lines in 100 pixels: max(12, 98 / 2 * 0.62) = 30.38 -> 30.
        QCOMPARE(cache.font.pixelSize(), 30);
        QCOMPARE(cache.lineHeight, QFontMetricsF(cache.font, &image).height());
        // The pill: black at alpha 140 over the screen, radius 18.
        COMPARE_COLOUR(image.pixel(64 + 20, 180 + 3), mix(qRgb(0, 0, 0), kRed, 140.0 / 255.0), 1);
        COMPARE_COLOUR(image.pixel(64 + 1, 180 + 1), kRed, 0);
        // Yellow text somewhere in the box's middle.
        bool yellow = false;
        for (int y = 180; y < 280 && !yellow; ++y)
            for (int x = 64; x < 576 && !yellow; ++x)
                yellow = qRed(image.pixel(x, y)) > 200 && qGreen(image.pixel(x, y)) > 200 && qBlue(image.pixel(x, y)) < 80;
        QVERIFY(yellow);

        // Same lines, font and box: the cache keeps its font.
        paintCaption(painter, QRectF(0, 0, 640, 360), layout, &cache);
        QCOMPARE(cache.builds, 1);

        // A line that cannot fit shrinks the font, never below 8 pixels.
        layout.w = 40.0 / 640.0;
        layout.lines = {QStringLiteral("a caption line far too long for a forty pixel box")};
        paintCaption(painter, QRectF(0, 0, 640, 360), layout, &cache);
        QCOMPARE(cache.font.pixelSize(), 8);
        QCOMPARE(cache.builds, 2);
        layout.w = 0.9;
        layout.lines = {QStringLiteral("a caption line that needs some shrinking in this box of 576 pixels......")};
        paintCaption(painter, QRectF(0, 0, 640, 360), layout, &cache);
        QVERIFY(cache.font.pixelSize() > 8 && cache.font.pixelSize() < 62);
        // Fitted to the available width, give or take the rounding to whole pixels.
        QVERIFY(QFontMetricsF(cache.font, &image).horizontalAdvance(layout.lines.first()) <= (576.0 - 576.0 * 0.04) * 1.05);
        painter.end();

        // Inactive, faint or empty layouts draw nothing.
        QImage untouched = flatImage(64, 64, kRed);
        const QImage before = untouched.copy();
        QPainter p2(&untouched);
        CaptionLayout faint = layout;
        faint.alpha = 0.01;
        paintCaption(p2, QRectF(0, 0, 64, 64), faint, nullptr);
        CaptionLayout off = layout;
        off.active = false;
        paintCaption(p2, QRectF(0, 0, 64, 64), off, nullptr);
        p2.end();
        QCOMPARE(untouched, before);
    }

    void captionFonts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("families");
        QTest::addColumn<bool>("fixedPitch");
        QTest::newRow("mono") << QStringLiteral("mono")
                              << QStringList{QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono")} << true;
        QTest::newRow("serif") << QStringLiteral("serif")
                               << QStringList{QStringLiteral("DejaVu Serif"), QStringLiteral("Liberation Serif")} << false;
        QTest::newRow("rounded") << QStringLiteral("rounded")
                                 << QStringList{QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")} << false;
        QTest::newRow("default") << QString() << QStringList{QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")} << false;
        QTest::newRow("Mono (case)") << QStringLiteral("Mono")
                                     << QStringList{QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")} << false;
    }

    void captionFonts()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, families);
        QFETCH(bool, fixedPitch);
        const QFont font = captionFont(name, 21.6);
        QCOMPARE(font.pixelSize(), 22);
        QCOMPARE(font.weight(), QFont::DemiBold);
        const QFontInfo info(font);
        QVERIFY2(families.contains(info.family()), qPrintable(info.family()));
        QCOMPARE(info.fixedPitch(), fixedPitch);
        QCOMPARE(captionFont(name, 0.2).pixelSize(), 1);
    }

    void overlayReuseByKey()
    {
        SmartProject p = plainProject();
        AnnotationMark mark;
        mark.kind = AnnotationMark::Stroke;
        mark.points = {{0.2, 0.2}, {0.8, 0.8}};
        mark.color = QColor(255, 0, 0);
        mark.width = 0.01;
        p.annotations = {AnnotationSpan{0, 5000, {mark}}};
        const auto composite = makeComposite(p);
        MarksOverlayCache cache;
        const QImage a = marksOverlayImage(cache, *composite, 1.0, QSize(640, 360));
        const QImage b = marksOverlayImage(cache, *composite, 2.0, QSize(640, 360));
        QVERIFY(!a.isNull());
        QCOMPARE(cache.renders, 1);
        QCOMPARE(b.cacheKey(), a.cacheKey());
        QVERIFY(qAlpha(a.pixel(320, 180)) > 200);
        QCOMPARE(qAlpha(a.pixel(600, 40)), 0);

        marksOverlayImage(cache, *composite, 2.0, QSize(320, 180));
        QCOMPARE(cache.renders, 2);
        // Another colour of the same mark is another overlay.
        SmartProject recoloured = p;
        recoloured.annotations[0].marks[0].color = QColor(0, 0, 255);
        QVERIFY(annotationMarksFingerprint(recoloured) != annotationMarksFingerprint(p));
        const QImage c = marksOverlayImage(cache, *makeComposite(recoloured), 2.0, QSize(320, 180));
        QCOMPARE(cache.renders, 3);
        QVERIFY(qBlue(c.pixel(160, 90)) > qRed(c.pixel(160, 90)));
        // Nothing active, no spans, a side under 2: no overlay, no render.
        QVERIFY(marksOverlayImage(cache, *composite, 6.0, QSize(640, 360)).isNull());
        QVERIFY(marksOverlayImage(cache, *makeComposite(plainProject()), 1.0, QSize(640, 360)).isNull());
        QVERIFY(marksOverlayImage(cache, *composite, 1.0, QSize(1, 360)).isNull());
        QCOMPARE(cache.renders, 3);
    }
};

VELMARINTH_TEST_MAIN(CompositeRendererTest)
#include "tst_composite_renderer.moc"
