// The device raster against the composite frame renderer: projects with
// every background style, zoom, the iPhone with and without its body, a
// mirrored bordered camera, each cursor style, the click ripple, a blur, a
// two-line caption and marks, drawn both ways and compared with ffmpeg's
// psnr filter. Then the raster's caches and its failure convention.

#include "recording/dx/DxRaster.h"
#include "recording/edit/SmartComposite.h"
#include "recording/render/CompositeRenderer.h"
#include "tests/dx/DxTestUtil.h"
#include "tests/render/RenderTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QTemporaryDir>

using namespace velmarinth::recording;
using namespace velmarinth::recording::dx;
using namespace velmarinth::test::render;
namespace gpu = velmarinth::platform::gpu;

namespace {

// Same 16:9 shape as the 1920 by 1080 screen source, so scaling the screen to this size by 2/3
// does not distort it.
const QSize kOutput(1280, 720);

// One project to draw both ways at one time. The name also serves as the stem of the saved PNG
// files and as the key for the special cases in rasterMatchesRenderer, so it must be unique and
// fit for a file name. The constructor lets a scenario leave out the cursor samples and the time.
struct Scenario {
    Scenario(QString n, SmartProject p, QList<CursorSample> c = {}, double at = 1.0)
        : name(std::move(n)), project(std::move(p)), cursor(std::move(c)), t(at)
    {
    }
    QString name;
    SmartProject project;
    QList<CursorSample> cursor;
    double t = 1.0;
};

// The common base of the scenarios: a padded, rounded, shadowed screen over the given background
// style. Both colours are set whatever the style, so the style is the only difference between the
// background scenarios that loop over it.
SmartProject backgroundProject(const QString &style)
{
    SmartProject p = plainProject();
    p.background.enabled = true;
    p.background.padding = 0.07;
    p.background.round = 0.06;
    p.background.shadowOpacity = 0.8;
    p.background.style = style;
    p.background.color = QStringLiteral("#1B2A4A");
    p.background.color2 = QStringLiteral("#C0603A");
    return p;
}

// The order is part of the contract: the other tests take the marks as the last entry and the
// caption as the last but one, so new scenarios belong before those two. The wallpaper path may be
// empty for callers that use only these.
QList<Scenario> scenarios(const QString &wallpaper)
{
    QList<Scenario> list;
    for (const QString &style : {QStringLiteral("solid"), QStringLiteral("gradient"), QStringLiteral("animated")})
        list << Scenario{QStringLiteral("background-") + style, backgroundProject(style), {}, 3.0};
    {
        SmartProject p = backgroundProject(QString());
        p.background.image = wallpaper;
        list << Scenario{QStringLiteral("background-image"), p};
    }
    {
        SmartProject p = backgroundProject(QStringLiteral("gradient"));
        // Automatic zoom is switched off so that the hand-written segment alone decides the zoom.
        // The frame at 2.0 replaces the default time of 1.0.
        p.zoom.autoZoom = false;
        p.zoom.segments = {ZoomSegment{0, 4000, 0.35, 0.4, 2.2, 300, 300, true}};
        list << Scenario{QStringLiteral("zoom"), p, {}, 2.0};
    }
    // Both passes share position and size, so the two scenarios differ in the frame flag alone.
    for (bool body : {true, false}) {
        SmartProject p = backgroundProject(QStringLiteral("solid"));
        p.iphone.enabled = true;
        p.iphone.path = QStringLiteral("phone.mp4");
        p.iphone.frame = body;
        p.iphone.size = 0.18;
        p.iphone.cx = 0.22;
        p.iphone.cy = 0.5;
        list << Scenario{body ? QStringLiteral("iphone-body") : QStringLiteral("iphone-bare"), p};
    }
    {
        SmartProject p = backgroundProject(QStringLiteral("solid"));
        p.camera.enabled = true;
        p.camera.track = QStringLiteral("camera.mp4");
        p.camera.mirror = true;
        p.camera.border = true;
        p.camera.round = 0.5;
        p.camera.size = 0.2;
        list << Scenario{QStringLiteral("camera-mirrored-bordered"), p};
    }
    for (const QString &style : {QStringLiteral("arrow"), QStringLiteral("glow"), QStringLiteral("ring"), QStringLiteral("spotlight")}) {
        SmartProject p = backgroundProject(QStringLiteral("solid"));
        p.cursor.enabled = true;
        // The only sample is at 0.0 and the frame is drawn at 1.0, so the pointer has been still
        // for a while; hiding on idle could take it out of the picture and leave nothing to
        // compare.
        p.cursor.hideWhenIdle = false;
        p.cursor.styleId = style;
        p.cursor.size = 2.0;
        list << Scenario{QStringLiteral("cursor-") + style, p, {CursorSample{0.0, 700.0, 420.0, false}}};
    }
    {
        SmartProject p = backgroundProject(QStringLiteral("solid"));
        p.cursor.enabled = true;
        p.cursor.hideWhenIdle = false;
        p.cursor.styleId = QStringLiteral("arrow");
        p.cursor.color = QStringLiteral("#40FF80");
        // The sample is a pressed one at 0.9 and the frame is at 1.0, so the click is 0.1 old when
        // drawn. Moving either time changes which moment of the ripple is compared, or misses it.
        list << Scenario{QStringLiteral("ripple"), p, {CursorSample{0.9, 1100.0, 600.0, true}}, 1.0};
    }
    {
        SmartProject p = backgroundProject(QStringLiteral("solid"));
        p.blurs = {BlurItem{0, 5000, 0.1, 0.15, 0.4, 0.3, 0.5, QStringLiteral("rect")}};
        list << Scenario{QStringLiteral("blur"), p};
    }
    {
        SmartProject p = backgroundProject(QStringLiteral("solid"));
        CaptionItem caption;
        caption.tStart = 0.0;
        caption.tEnd = 5.0;
        // The length matters: rasterMatchesRenderer checks that the layout really gives two lines,
        // so a shorter text would fail there.
        caption.text = QStringLiteral("The caption runs long enough to be cut into two lines of text");
        p.captions = {caption};
        list << Scenario{QStringLiteral("caption-two-lines"), p};
    }
    {
        SmartProject p = backgroundProject(QStringLiteral("solid"));
        // The stroke sets no kind and so relies on the default of AnnotationMark. It must stay the
        // first mark, or at least a mark must stay first, because cachesKeepWhatSavesWork
        // recolours entry 0.
        AnnotationMark stroke;
        stroke.points = {{0.2, 0.3}, {0.4, 0.5}, {0.6, 0.35}};
        stroke.width = 0.006;
        AnnotationMark arrow;
        arrow.kind = AnnotationMark::Arrow;
        arrow.points = {{0.7, 0.7}, {0.55, 0.55}};
        arrow.barbs = {{0.58, 0.53}, {0.53, 0.58}};
        arrow.color = QColor(255, 200, 0);
        AnnotationMark pin;
        pin.kind = AnnotationMark::Pin;
        pin.points = {{0.8, 0.25}};
        pin.number = 3;
        // All three marks sit in one span that covers both frame times used by the cache test, so
        // its two frames can share one overlay.
        p.annotations = {AnnotationSpan{0, 5000, {stroke, arrow, pin}}};
        list << Scenario{QStringLiteral("marks"), p};
    }
    return list;
}

// The same pictures feed both painters. The camera has two differently coloured halves, so a
// missing mirror would swap them visibly, and the phone uses another detail pattern than the
// screen so that mixed-up sources do not pass.
struct Sources {
    QImage screen = detailImage(1920, 1080);
    QImage camera = halvesImage(640, 480, 0xff2f6fd0, 0xffe08a2a);
    QImage phone = detailImage(390, 844, 5);
};

} // namespace

class DxRasterTest : public QObject {
    Q_OBJECT

    std::shared_ptr<DxDevice> m_device;

    // Draws into a fresh target for each call and reads it back even when render failed, so
    // failureConvention can look at the partial picture. Nothing is asserted here; a caller that
    // passes no ok pointer has to judge by the pixels or the raster's counters.
    QImage rasterFrame(DxRaster &raster, const SmartComposite &composite, double t, const DxRasterSources &sources,
                       QString *error = nullptr, bool *ok = nullptr)
    {
        gpu::TexturePtr target = m_device->createTexture(kOutput.width(), kOutput.height(), gpu::Format::BGRA8,
                                                         gpu::kBindRenderTargetShaderResource);
        const bool done = raster.render(target.get(), composite, t, sources, error);
        if (ok)
            *ok = done;
        return velmarinth::test::dx::textureImage(*m_device, target.get());
    }

private slots:
    // Qt Test runs this before the other slots and skips them when it fails, so they may use
    // m_device without checking it.
    void initTestCase()
    {
        QString why;
        m_device = DxDevice::acquireShared(&why);
        QVERIFY2(m_device, qPrintable(why));
    }

    // Paints each scenario with the renderer and with the raster, saves both as PNG and compares
    // the files. The last check guards against a scenario whose feature was silently drawn by
    // neither side, which would still give a high PSNR; background-solid is exempt because it is
    // itself the reference.
    void rasterMatchesRenderer()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Without a configured folder the pictures go into the temporary directory and vanish with
        // it at the end of the function; with one they stay for inspection.
        const QString shots = shotsFolder().isEmpty() ? dir.path() : shotsFolder();
        QDir().mkpath(shots);
        const QString wallpaper = dir.filePath(QStringLiteral("wallpaper.png"));
        // The project holds only a path, so the file must exist before any scenario is drawn. The
        // square picture meets a 16:9 output, so both painters also have to fit it in the same
        // way.
        QVERIFY(detailImage(800, 800, 9).save(wallpaper));

        const Sources src;
        const DxRasterSources textures{velmarinth::test::dx::uploadImage(*m_device, src.screen),
                                       velmarinth::test::dx::uploadImage(*m_device, src.camera),
                                       velmarinth::test::dx::uploadImage(*m_device, src.phone)};
        // One raster draws the whole list, so state left over from one scenario would show up as a
        // mismatch in a later one.
        DxRaster raster(m_device);
        QVERIFY(raster.init());

        for (const Scenario &s : scenarios(wallpaper)) {
            const auto composite = makeComposite(s.project, s.cursor);
            // Without this, a change in wrapping could turn the scenario into a one-line caption
            // that still matches, and the two-line case would go untested.
            if (s.name == QLatin1String("caption-two-lines"))
                QCOMPARE(composite->captionLayoutAt(s.t, 42).lines.size(), 2);
            // A new cache for each scenario keeps the expected picture free of marks from an
            // earlier one.
            MarksOverlayCache cache;
            const QImage painted = renderFrame(
                *composite, s.t, kOutput, layersFor(*composite, s.t, kOutput, src.screen, src.camera, src.phone, &cache));
            QString error;
            bool ok = false;
            const QImage rastered = rasterFrame(raster, *composite, s.t, textures, &error, &ok);
            QVERIFY2(ok, qPrintable(s.name + QStringLiteral(": ") + error));
            const QString a = QDir(shots).filePath(s.name + QStringLiteral("-renderer.png"));
            const QString b = QDir(shots).filePath(s.name + QStringLiteral("-raster.png"));
            QVERIFY(painted.save(a));
            QVERIFY(rastered.save(b));
            QString log;
            const double psnr = ffmpegPsnr(a, b, &log);
            qInfo().noquote() << s.name << "PSNR" << psnr << "dB";
            // 40 dB allows a mean squared error of 255 * 255 / 10000, about 6.5, or roughly 2.5
            // levels out of 255 per channel. Small differences in edge smoothing pass, a misplaced
            // layer should not. Only the tail of ffmpeg's log goes into the message.
            QVERIFY2(psnr >= 40.0, qPrintable(s.name + QStringLiteral(": PSNR %1\n").arg(psnr) + log.right(600)));
            // Each scenario draws something of its own over the plain padded screen.
            QVERIFY(painted != renderFrame(*makeComposite(backgroundProject(QStringLiteral("solid"))), s.t, kOutput,
                                           layersFor(*composite, s.t, kOutput, src.screen))
                    || s.name == QLatin1String("background-solid"));
        }
    }

    // The counters run on for the life of the raster, so the expected numbers depend on the order
    // of the calls below.
    void cachesKeepWhatSavesWork()
    {
        const Sources src;
        const DxRasterSources textures{velmarinth::test::dx::uploadImage(*m_device, src.screen), {}, {}};
        DxRaster raster(m_device);
        QVERIFY(raster.init());
        const QList<Scenario> list = scenarios(QString());
        // Picked by position, which is why scenarios must end with the marks.
        const Scenario marks = list.last();
        const auto composite = makeComposite(marks.project);
        // The overlay is made once per key: two frames of the same span share it.
        rasterFrame(raster, *composite, 1.0, textures);
        rasterFrame(raster, *composite, 2.0, textures);
        QCOMPARE(raster.overlayRenders(), 1);
        SmartProject recoloured = marks.project;
        // Only the colour of one mark changes, with span and time as before, so the key has to
        // cover the marks' appearance and not just their timing. The count goes from 1 to 2.
        recoloured.annotations[0].marks[0].color = QColor(10, 200, 30);
        rasterFrame(raster, *makeComposite(recoloured), 2.0, textures);
        QCOMPARE(raster.overlayRenders(), 2);

        // The caption font is chosen once while the caption stays.
        const auto captioned = makeComposite(list.at(list.size() - 2).project);
        // Both times lie inside the caption's 0 to 5, so the same caption is showing in both
        // frames.
        rasterFrame(raster, *captioned, 1.0, textures);
        rasterFrame(raster, *captioned, 1.5, textures);
        QCOMPARE(raster.captionFontBuilds(), 1);

        // A wallpaper that cannot be read is tried once, not every frame,
        // and the frame still succeeds with the solid colour.
        velmarinth::test::LogCapture log;
        SmartProject p = backgroundProject(QStringLiteral("image"));
        p.background.image = QStringLiteral("/nonexistent/wallpaper.png");
        const auto broken = makeComposite(p);
        for (int i = 0; i < 3; ++i) {
            bool ok = false;
            // The time moves through 1, 2 and 3, so these are three different frames and not one
            // repeated.
            const QImage frame = rasterFrame(raster, *broken, 1.0 + i, textures, nullptr, &ok);
            QVERIFY(ok);
            // The padding leaves this corner to the background, so it must show the first
            // background colour exactly.
            COMPARE_COLOUR(frame.pixel(4, 4), QColor(QStringLiteral("#1B2A4A")).rgb(), 0);
        }
        QCOMPARE(log.count(QStringLiteral("wallpaper unreadable:")), 1);
    }

    // The project carries a blur and a caption, and sharp is the same project without the blur: it
    // is the picture expected when the blur step fails. Refusals before drawing come first, then
    // forced failures, then bad or absent sources.
    void failureConvention()
    {
        const Sources src;
        const DxRasterSources textures{velmarinth::test::dx::uploadImage(*m_device, src.screen), {}, {}};
        const QList<Scenario> list = scenarios(QString());
        SmartProject p = backgroundProject(QStringLiteral("solid"));
        p.blurs = {BlurItem{0, 5000, 0.1, 0.15, 0.4, 0.3, 0.5, QStringLiteral("rect")}};
        p.captions = list.at(list.size() - 2).project.captions;
        const auto composite = makeComposite(p);
        SmartProject noBlur = p;
        noBlur.blurs.clear();
        const auto sharp = makeComposite(noBlur);

        QString error;
        DxRaster raster(m_device);
        // The target is null here too, so the error shows that the missing init is reported ahead
        // of the missing target. After init the same call gets the other message.
        QVERIFY(!raster.render(nullptr, *composite, 1.0, textures, &error));
        QCOMPARE(error, QStringLiteral("not initialised"));
        QVERIFY(raster.init());
        QVERIFY(!raster.render(nullptr, *composite, 1.0, textures, &error));
        QCOMPARE(error, QStringLiteral("no target texture"));

        // A failing step: the frame goes on without it and render reports it.
        velmarinth::test::LogCapture log;
        // The name must match the raster's own step name, and the setting stays until an empty
        // string clears it. The forced code 0x80004005 is E_FAIL.
        raster.failStepForTesting(QStringLiteral("blur scratch CreateBitmap"));
        // Preset to the opposite of the expected result, here and below, so a flag that was never
        // written cannot pass.
        bool ok = true;
        const QImage failed = rasterFrame(raster, *composite, 1.0, textures, &error, &ok);
        QVERIFY(!ok);
        QCOMPARE(error, QStringLiteral("blur scratch CreateBitmap 0x80004005"));
        QCOMPARE(log.count(QStringLiteral("render failed: blur scratch CreateBitmap 0x80004005")), 1);
        // Everything but the blur was drawn, the caption after it included.
        raster.failStepForTesting(QString());
        // Exact equality proves two things at once: the failed blur left no trace, and the drawing
        // after it went on as usual. The forced failure is cleared first so that it cannot touch
        // the reference frame.
        QCOMPARE(failed, rasterFrame(raster, *sharp, 1.0, textures));

        raster.failStepForTesting(QStringLiteral("EndDraw"));
        // The temporary texture lives until the end of the full expression, which is long enough
        // for the render call that borrows its pointer.
        QVERIFY(!raster.render(m_device->createTexture(64, 36, gpu::Format::BGRA8, gpu::kBindRenderTargetShaderResource).get(),
                               *composite, 1.0, textures, &error));
        QCOMPARE(error, QStringLiteral("EndDraw 0x80004005"));
        raster.failStepForTesting(QString());

        // A target that is no BGRA render target, a source the raster cannot read.
        gpu::TexturePtr nv12 = m_device->createTexture(64, 36, gpu::Format::NV12, gpu::kBindRenderTargetShaderResource);
        QVERIFY(!raster.render(nv12.get(), *composite, 1.0, textures, &error));
        QCOMPARE(error, QStringLiteral("target CreateBitmapFromDxgiSurface 0x80070057"));
        ok = true;
        const QImage noScreen = rasterFrame(raster, *composite, 1.0, DxRasterSources{nv12, {}, {}}, &error, &ok);
        QVERIFY(!ok);
        QCOMPARE(error, QStringLiteral("CreateBitmapFromDxgiSurface 0x80070057"));
        QCOMPARE(noScreen.pixel(640, 360), 0xff0b0b0fu); // the screen is not drawn

        // No screen at all is no failure: the clear colour alone.
        ok = false;
        // An empty source is a normal state, unlike the unreadable one above, although both leave
        // the same colour in the centre.
        const QImage blank = rasterFrame(raster, *composite, 1.0, DxRasterSources{}, &error, &ok);
        QVERIFY(ok);
        QCOMPARE(blank.pixel(640, 360), 0xff0b0b0fu);

        // A project that is not a smart-capture project: the fitted screen
        // only, no blur or caption.
        SmartProject plain = p;
        // The copy keeps its blur and caption, so only this flag can be what leaves them out of
        // the frame.
        plain.smartCapture = false;
        const QImage fitted = rasterFrame(raster, *makeComposite(plain), 1.0, textures, &error, &ok);
        QVERIFY(ok);
        QImage scaled = src.screen.scaled(kOutput, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // The two scalers filter differently, so a single pixel of fine detail gets a wide
        // tolerance.
        QVERIFY(colourDistance(fitted.pixel(300, 150), scaled.pixel(300, 150)) < 40);
        // A high grey variance shows that the detail in this area is still sharp; blurring would
        // flatten it.
        QVERIFY(greyVariance(fitted, QRect(180, 120, 400, 180)) > 1000.0);

        // The constructor accepts a null device, and init is the call that refuses it.
        QVERIFY(!DxRaster(nullptr).init(&error));
        QCOMPARE(error, QStringLiteral("no DxDevice"));
    }
};

VELMARINTH_TEST_MAIN(DxRasterTest)
#include "tst_dx_raster.moc"
