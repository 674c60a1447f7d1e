// The live view's OpenGL presenter on a private Xvfb (Mesa's software
// renderer): its pure maths, the choice between presenter and painter, no
// OpenGL widget in the window before a texture frame is to be presented,
// texture mode in the live video widget, the picture against the painter's,
// the upload cache, the keyed mutex, and the switch to the painter for good
// when the presenter fails or is switched off. Also registered with
// QT_SCALE_FACTOR=2 (tst_presenter_gl_dpr2).
//
// Mesa's llvmpipe is a software renderer, where texture frames are painted
// unless the presenter is asked for: the cases that exercise the presenter
// ask for it (VELMARINTH_MIRROR_PRESENT=gl, set for the whole test); the
// cases about the choice itself set what they need.

#include "media/RhiVideoView.h"
#include "media/VideoWidget.h"
#include "recording/dx/DxDevice.h"
#include "tests/media/LiveViewTestSupport.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/XvfbServer.h"

#include <QOpenGLWidget>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmarinth;
using namespace velmarinth::test;
using media::MirrorFramePool;
using media::MirrorFramePtr;

namespace {

// Holds an environment variable for one scope.
class ScopedEnv {
public:
    // The initialiser list records whether the variable was set before the body overwrites it. The
    // pointer is stored, not the text, so the name must outlive the scope; string literals do.
    ScopedEnv(const char *name, const QByteArray &value) : m_name(name), m_had(qEnvironmentVariableIsSet(name))
    {
        // Read before qputenv replaces it. An unset variable and one set to nothing both read back
        // as an empty array here, which is why m_had is kept beside the old value.
        m_old = qgetenv(name);
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        // Puts back what the constructor found. A variable that was not set is removed again,
        // since leaving it set but empty is a different state for code that asks whether it is
        // set, as VELMARINTH_GUI_SHOTS is asked below.
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

// The presenter's own picture: its framebuffer at device pixels.
QImage presenterImage(RhiVideoView *view)
{
    // grabFramebuffer runs a drawing pass of its own before it reads the pixels, so each call can
    // raise framesDrawn and, for a frame not yet in a texture, uploads. Cases that count either
    // rely on this to force a pass. Format_RGB32 drops alpha, so exact comparisons with opaque
    // colours hold.
    return view->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
}

} // namespace

// Qt Test calls initTestCase once before the other slots and runs a slot once per row of the slot
// with the same name plus _data. The cases share the decoded frame, the pool and the phone
// picture, but each makes its own widget, so no presenter state carries over from one case to the
// next.
class PresenterGlTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void uvRectTable_data();
    void uvRectTable();
    void uniformsFollowTheDevicePixelRatio();
    void environmentSwitch_data();
    void environmentSwitch();
    void textureFrameDrawingTable_data();
    void textureFrameDrawingTable();
    void softwareRendererPaintsTextureFrames();
    void presenterMadeAtTheFirstTextureFrame();

    void textureModeDrawsThePainterPicture_data();
    void textureModeDrawsThePainterPicture();
    void decodedTextureFrameInTextureMode();
    void overlayChildPaintsTheFrameRate();
    void onScreenComposition();
    void sameFrameUploadsOnce();
    void cacheKeepsSixTexturesAndNeverTheHeldOne();
    void keyedMutexTimeoutSkipsTheFrameAndWarnsOnce();
    void resizeFollowsInTextureMode();
    void cpuFrameLeavesTextureMode();
    void clearFrameLeavesTextureMode();
    void forcedFailureSwitchesToThePainterForGood();
    void failureAtStartKeepsThePainter();
    void switchedOffByEnvironment();

private:
    // Several cases rely on the default size: at 1000 x 800 the 1170 x 2532 phone picture lands in
    // (316, 0, 368, 800), with 316 pixels of bar on each side, and (500, 400) is the middle of the
    // widget.
    std::unique_ptr<VideoWidget> shownWidget(const QSize &size = QSize(1000, 800));

    // A memory frame as the decoder makes it by default (made once: ffmpeg
    // and the decoder take a while under sanitizers).
    MirrorFramePtr decodedMemoryFrame()
    {
        // The null check is the whole cache: a decode that gave no frame is tried again at the
        // next call. m_phone must already be filled, which initTestCase sees to.
        if (!m_decodedMemory)
            m_decodedMemory = decodedFrame(m_dir.path(), m_phone, false);
        return m_decodedMemory;
    }

    // Holds the decoder helper's files and the screen grab; removed with the test object.
    QTemporaryDir m_dir;
    MirrorFramePtr m_decodedMemory;
    // Made in initTestCase, after the check that OpenGL can be used. The cases dereference it
    // without a check of their own, which holds because Qt Test runs no case once initTestCase has
    // failed.
    std::unique_ptr<MirrorFramePool> m_pool;
    // The one 1170 x 2532 picture with four coloured quadrants. A probe at a quarter or three
    // quarters of each side tells which quadrant is there, so mirrored and unmirrored frames can
    // be told apart.
    QImage m_phone;
};

// A failure here skips every case, so what the cases need in common is checked first: a writable
// directory, a working OpenGL context and a software renderer. The last matters to
// softwareRendererPaintsTextureFrames, which expects the automatic choice to be the painter on
// this machine.
void PresenterGlTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString why;
    QVERIFY2(RhiVideoView::openGLAvailable(&why), qPrintable(why));
    QVERIFY2(RhiVideoView::isSoftwareRenderer(RhiVideoView::openGLRenderer()),
             qPrintable(RhiVideoView::openGLRenderer()));
    // The presenter for every case that does not choose otherwise.
    qputenv("VELMARINTH_MIRROR_PRESENT", "gl");
    // Follows the checks above, so an early return leaves it null only when no case will run.
    m_pool = std::make_unique<MirrorFramePool>(recording::dx::DxDevice::acquireShared(), 8);
    m_phone = quadrantPicture(1170, 2532);
}

// Returns null when the window is not exposed in time, because QVERIFY contains a plain return and
// cannot be used in a function with a result. Callers therefore check the pointer first. Without
// an exposed window the presenter would have nothing to draw on.
std::unique_ptr<VideoWidget> PresenterGlTest::shownWidget(const QSize &size)
{
    auto widget = std::make_unique<VideoWidget>();
    widget->resize(size);
    widget->show();
    if (!QTest::qWaitForWindowExposed(widget.get()))
        return nullptr;
    return widget;
}

// The window is 1/zoom wide and high, centred on (cx, cy) and then pushed back inside the picture.
// For 2x at cx 0.1 the width is 0.5 and the left edge 0.1 - 0.25 = -0.15, moved to 0. For 5x at
// 1.0 the width is 0.2 and the left edge 0.9, moved to 0.8 so that the right edge stays at 1.
void PresenterGlTest::uvRectTable_data()
{
    QTest::addColumn<float>("zoom");
    QTest::addColumn<float>("cx");
    QTest::addColumn<float>("cy");
    QTest::addColumn<QRectF>("expected"); // left, top, width, height

    QTest::newRow("no zoom") << 1.0f << 0.2f << 0.7f << QRectF(0, 0, 1, 1);
    // 1.05 itself still counts as no zoom: the whole picture is shown and the centre is ignored.
    QTest::newRow("at the threshold") << 1.05f << 0.2f << 0.7f << QRectF(0, 0, 1, 1);
    QTest::newRow("2x near the left edge") << 2.0f << 0.1f << 0.5f << QRectF(0, 0.25, 0.5, 0.5);
    QTest::newRow("2x near the right edge") << 2.0f << 0.9f << 0.5f << QRectF(0.5, 0.25, 0.5, 0.5);
    QTest::newRow("4x in the middle") << 4.0f << 0.5f << 0.5f << QRectF(0.375, 0.375, 0.25, 0.25);
    QTest::newRow("5x bottom right corner") << 5.0f << 1.0f << 1.0f << QRectF(0.8, 0.8, 0.2, 0.2);
}

void PresenterGlTest::uvRectTable()
{
    QFETCH(float, zoom);
    QFETCH(float, cx);
    QFETCH(float, cy);
    QFETCH(QRectF, expected);
    RhiVideoView::ViewState view;
    view.zoom = zoom;
    view.centerX = cx;
    view.centerY = cy;
    const QRectF uv = RhiVideoView::uvRect(view);
    // An absolute tolerance, because the inputs are floats and fractions such as 0.2 have no exact
    // binary form; it also works where the expected edge is 0, where a relative one would not.
    QVERIFY2(qAbs(uv.left() - expected.left()) < 1e-6 && qAbs(uv.top() - expected.top()) < 1e-6
                 && qAbs(uv.width() - expected.width()) < 1e-6 && qAbs(uv.height() - expected.height()) < 1e-6,
             qPrintable(QStringLiteral("%1 %2 %3 %4").arg(uv.left()).arg(uv.top()).arg(uv.width()).arg(uv.height())));
    // The shader takes right and bottom; the painter and mapToFrame use the
    // same window.
    const RhiVideoView::Uniforms u = RhiVideoView::uniforms(view, QSize(100, 100), QSize(100, 100));
    // Elements 2 and 3 hold edges, not sizes: for 4x in the middle that is 0.375 + 0.25 = 0.625,
    // not 0.25.
    QCOMPARE(u.uvRect[2], float(expected.left() + expected.width()));
    QCOMPARE(u.uvRect[3], float(expected.top() + expected.height()));
    // Exact equality, not a tolerance: the painter's window and the presenter's have to be the
    // same numbers, or a click would map to another place than the one drawn.
    QCOMPARE(zoomWindow(zoom, cx, cy), uv);
}

// The scale is the target's size over the widget's, here 2000 / 1000 = 2, and it applies to
// lengths in the uniforms: the rectangle (10, 20, 300, 600) becomes (20, 40, 600, 1200). Colours
// stay as they are.
void PresenterGlTest::uniformsFollowTheDevicePixelRatio()
{
    RhiVideoView::ViewState view;
    view.videoRect = QRectF(10, 20, 300, 600);
    const RhiVideoView::Uniforms u2 = RhiVideoView::uniforms(view, QSize(2000, 1600), QSize(1000, 800));
    QCOMPARE(u2.videoRect[0], 20.0f);
    QCOMPARE(u2.videoRect[1], 40.0f);
    QCOMPARE(u2.videoRect[2], 600.0f);
    QCOMPARE(u2.videoRect[3], 1200.0f);
    // Twice the 24.444445 expected at scale 1 below. The value does not come out exact in a float,
    // hence the tolerance of a thousandth.
    QVERIFY(qAbs(u2.params[0] - 48.888889f) < 1e-3f);
    QCOMPARE(u2.params[1], 3.0f);
    QCOMPARE(u2.params[2], 0.0f);
    // The bezel's colour as fractions of 255. It is the same (39, 39, 42) that
    // textureModeDrawsThePainterPicture probes beside the picture.
    QCOMPARE(u2.bezelColor[0], 39.0f / 255.0f);
    QCOMPARE(u2.bezelColor[2], 42.0f / 255.0f);
    QCOMPARE(u2.bezelColor[3], 1.0f);

    // Target and widget the same size: scale 1, so lengths go through unchanged and the second
    // parameter is 1.5, half of the 3.0 above.
    const RhiVideoView::Uniforms u1 = RhiVideoView::uniforms(view, QSize(1000, 800), QSize(1000, 800));
    QCOMPARE(u1.videoRect[2], 300.0f);
    QVERIFY(qAbs(u1.params[0] - 24.444445f) < 1e-3f);
    QCOMPARE(u1.params[1], 1.5f);

    // An empty rectangle keeps the base radius; a zero-width widget scale 1.
    RhiVideoView::ViewState none;
    const RhiVideoView::Uniforms u0 = RhiVideoView::uniforms(none, QSize(300, 300), QSize(0, 0));
    // With no video rectangle there is nothing to derive the radius from, so the base 44 is used
    // as it is. The 1.5 below shows that the division by a widget width of 0 was avoided and the
    // scale taken as 1.
    QCOMPARE(u0.params[0], 44.0f);
    QCOMPARE(u0.params[1], 1.5f);
}

// The value is compared without regard to surrounding blanks or capitals. Words that are not
// recognised mean Auto, not off: "no" and "1" leave the choice to the renderer check, while "0"
// asks for the painter.
void PresenterGlTest::environmentSwitch_data()
{
    using Request = RhiVideoView::Request;
    QTest::addColumn<QByteArray>("value");
    // The enum travels as an int, a type the data table can store without registration; the test
    // casts back.
    QTest::addColumn<int>("request");
    QTest::newRow("off, blanks and capitals") << QByteArray(" Off ") << int(Request::Painter);
    QTest::newRow("cpu") << QByteArray("cpu") << int(Request::Painter);
    QTest::newRow("QPainter") << QByteArray("QPainter") << int(Request::Painter);
    QTest::newRow("0") << QByteArray("0") << int(Request::Painter);
    QTest::newRow("gl") << QByteArray("gl") << int(Request::Presenter);
    QTest::newRow("OpenGL with blanks") << QByteArray(" OpenGL") << int(Request::Presenter);
    QTest::newRow("presenter") << QByteArray("presenter") << int(Request::Presenter);
    QTest::newRow("gpu") << QByteArray("gpu") << int(Request::Presenter);
    QTest::newRow("empty") << QByteArray("") << int(Request::Auto);
    QTest::newRow("no") << QByteArray("no") << int(Request::Auto);
    QTest::newRow("1") << QByteArray("1") << int(Request::Auto);
}

// ScopedEnv puts the test-wide "gl" back after each row, so a row that asks for the painter does
// not reach the cases that follow.
void PresenterGlTest::environmentSwitch()
{
    QFETCH(QByteArray, value);
    QFETCH(int, request);
    ScopedEnv env("VELMARINTH_MIRROR_PRESENT", value);
    QCOMPARE(int(RhiVideoView::environmentRequest()), request);
    // True for an explicit request for the painter alone. Auto may end in painting too, but that
    // is the renderer's doing and not a switch-off.
    QCOMPARE(RhiVideoView::disabledByEnvironment(), request == int(RhiVideoView::Request::Painter));
    // Whatever is asked for, a new widget has no OpenGL child.
    VideoWidget widget;
    QVERIFY(!widget.presenterView());
    QVERIFY(widget.findChildren<QOpenGLWidget *>().isEmpty());
}

// The request is weighed first, then whether OpenGL works, then the renderer's name. An empty
// reason means that the row checks the choice alone, not the wording.
void PresenterGlTest::textureFrameDrawingTable_data()
{
    using Request = RhiVideoView::Request;
    QTest::addColumn<int>("request");
    QTest::addColumn<bool>("openGL");
    QTest::addColumn<QString>("renderer");
    QTest::addColumn<bool>("presenter");
    QTest::addColumn<QString>("reason");
    const QString llvmpipe = QStringLiteral("llvmpipe (LLVM 15.0.6, 256 bits)");
    // This GPU's name contains "LLVM", as llvmpipe's does, so a match on that word alone would
    // send a real GPU to the painter. The row that uses it guards against such a shortcut.
    const QString radeon = QStringLiteral("AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)");
    const QString intel = QStringLiteral("Mesa Intel(R) UHD Graphics 620 (KBL GT2)");
    const QString noGl = QStringLiteral("no OpenGL context can be created");
    QTest::newRow("auto, llvmpipe") << int(Request::Auto) << true << llvmpipe << false
                                    << QStringLiteral("the OpenGL renderer is \"%1\", a software renderer, where "
                                                      "painting costs less than drawing and composing through OpenGL")
                                           .arg(llvmpipe);
    QTest::newRow("auto, softpipe") << int(Request::Auto) << true << QStringLiteral("softpipe") << false
                                    << QStringLiteral("the OpenGL renderer is \"softpipe\", a software renderer, "
                                                      "where painting costs less than drawing and composing through "
                                                      "OpenGL");
    QTest::newRow("auto, swrast") << int(Request::Auto) << true << QStringLiteral("Software Rasterizer") << false
                                  << QString();
    QTest::newRow("auto, Radeon (LLVM in its name)") << int(Request::Auto) << true << radeon << true
                                                     << QStringLiteral("the OpenGL renderer is \"%1\", a GPU").arg(radeon);
    QTest::newRow("auto, Intel") << int(Request::Auto) << true << intel << true << QString();
    // Without a context there is no renderer name, and the reason handed in for the missing
    // context is passed on unchanged.
    QTest::newRow("auto, no OpenGL") << int(Request::Auto) << false << QString() << false << noGl;
    // The painter can be asked for even where a GPU is present: the request outranks the renderer.
    QTest::newRow("painter asked, GPU") << int(Request::Painter) << true << intel << false
                                        << QStringLiteral("VELMARINTH_MIRROR_PRESENT asks for QPainter");
    QTest::newRow("presenter asked, llvmpipe") << int(Request::Presenter) << true << llvmpipe << true
                                               << QStringLiteral("VELMARINTH_MIRROR_PRESENT asks for it (the OpenGL "
                                                                 "renderer is \"%1\")")
                                                      .arg(llvmpipe);
    // Asking for the presenter overrides the software renderer check but cannot make up for a
    // missing context; the reason names both the request and why it could not be met.
    QTest::newRow("presenter asked, no OpenGL")
        << int(Request::Presenter) << false << QString() << false
        << QStringLiteral("VELMARINTH_MIRROR_PRESENT asks for the presenter, but ") + noGl;
}

// textureFrameDrawing gets the request, the OpenGL state and the renderer as arguments and is
// compared by its result alone, which lets GPU rows run on a machine with a software renderer.
void PresenterGlTest::textureFrameDrawingTable()
{
    QFETCH(int, request);
    QFETCH(bool, openGL);
    QFETCH(QString, renderer);
    QFETCH(bool, presenter);
    QFETCH(QString, reason);
    const RhiVideoView::Drawing drawing = RhiVideoView::textureFrameDrawing(
        RhiVideoView::Request(request), openGL, QStringLiteral("no OpenGL context can be created"), renderer);
    QCOMPARE(drawing.presenter, presenter);
    // Rows without a reason leave the text unchecked, so the wording can change without touching
    // them.
    if (!reason.isEmpty())
        QCOMPARE(drawing.reason, reason);
}

namespace {

// A window like the main window's page: the live view inside a parent.
struct LiveWindow {
    QWidget window;
    // Owned by the window through Qt's parent relation and destroyed with it; never deleted here.
    VideoWidget *view = nullptr;
    LiveWindow()
    {
        auto *layout = new QVBoxLayout(&window);
        // No margins, so the view fills the window's 1000 x 800.
        layout->setContentsMargins(0, 0, 0, 0);
        view = new VideoWidget(&window);
        layout->addWidget(view);
        window.resize(1000, 800);
        window.show();
    }
    // Qt moves a top-level window away from a raster surface when an OpenGL widget has to be
    // composed into it, so the surface type shows whether the window as a whole pays for OpenGL.
    // Before the window has a native handle the answer is false.
    bool composedThroughOpenGL() const
    {
        return window.windowHandle() && window.windowHandle()->surfaceType() != QSurface::RasterSurface;
    }
};

} // namespace

void PresenterGlTest::softwareRendererPaintsTextureFrames()
{
    // An empty value gives Request::Auto, as the environment table shows, in place of the "gl" set
    // for the whole test. Declared first so that it covers the window and view made below.
    ScopedEnv automatic("VELMARINTH_MIRROR_PRESENT", "");
    LogCapture log;
    LiveWindow live;
    QVERIFY(QTest::qWaitForWindowExposed(&live.window));
    // Stays empty through this case: painting a texture frame must not even pass through texture
    // mode for a moment.
    QSignalSpy modes(live.view, &VideoWidget::textureModeChanged);
    // Memory frames, as the decoder makes them by default and as images.
    QVERIFY(decodedMemoryFrame() && decodedMemoryFrame()->keepsPicture());
    live.view->updateMirrorFrame(decodedMemoryFrame());
    live.view->updateFrame(m_phone);
    // Three repaint intervals give the view's tick time to run, so that the checks below see the
    // state after painting and not just after the hand-over.
    QTest::qWait(3 * VideoWidget::kRepaintIntervalMs);
    QVERIFY(live.window.findChildren<QOpenGLWidget *>().isEmpty());
    QVERIFY(!live.composedThroughOpenGL());

    // Texture frames on llvmpipe: read back and painted, said once why.
    for (int i = 0; i < 3; ++i)
        live.view->updateMirrorFrame(textureFrame(*m_pool, i % 2 ? m_phone.mirrored(true, false) : m_phone));
    // The picture is read back and painted by choice, so neither texture mode nor the failed state
    // is set. The failed state is for a presenter that broke.
    QVERIFY(!live.view->isTextureMode());
    QVERIFY(!live.view->isPresenterFailed());
    QVERIFY(modes.isEmpty());
    QVERIFY(live.window.findChildren<QOpenGLWidget *>().isEmpty());
    QVERIFY(!live.composedThroughOpenGL());
    const QString line = QStringLiteral("texture frames: read back and painted with QPainter — the OpenGL renderer "
                                        "is \"%1\", a software renderer")
                             .arg(RhiVideoView::openGLRenderer());
    // Three texture frames, one message: the choice is reported once, not per frame.
    QCOMPARE(log.count(line), 1);
    // Counts the bare prefix, so a second message with any other wording after it would be noticed
    // too.
    QCOMPARE(log.count(QStringLiteral("texture frames:")), 1);
    const QImage painted = grabImage(live.view);
    // The loop ends at i = 2, an even step with the unmirrored picture, so the top left quadrant
    // has its own colour. A stale mirrored frame from i = 1 would show the top right one here.
    const QColor got = pixelAt(painted, live.view, inRect(live.view->videoRect(), 0.25, 0.25));
    QVERIFY2(near(got, kQuadTopLeft, 3), qPrintable(describe(got)));
}

void PresenterGlTest::presenterMadeAtTheFirstTextureFrame()
{
    // Starts before the window exists, so the zero count below covers the widget's construction as
    // well as the memory frames.
    LogCapture log;
    LiveWindow live;
    QVERIFY(QTest::qWaitForWindowExposed(&live.window));
    QVERIFY(decodedMemoryFrame() && decodedMemoryFrame()->keepsPicture());
    live.view->updateMirrorFrame(decodedMemoryFrame());
    live.view->updateMirrorFrame(media::MirrorFrame::fromImage(m_phone));
    // Gives the repaint tick time to run, since a presenter made late by the tick would otherwise
    // go unnoticed.
    QTest::qWait(3 * VideoWidget::kRepaintIntervalMs);
    QVERIFY(live.window.findChildren<QOpenGLWidget *>().isEmpty());
    QVERIFY(!live.composedThroughOpenGL());
    QCOMPARE(log.count(QStringLiteral("texture frames:")), 0);

    // Asked for (the test's setting): the first texture frame makes it.
    live.view->updateMirrorFrame(textureFrame(*m_pool, m_phone));
    // Mode and child widget are there as soon as updateMirrorFrame returns. Drawing comes later
    // from the event loop, which is why framesDrawn is polled below.
    QVERIFY(live.view->isTextureMode());
    QCOMPARE(live.window.findChildren<QOpenGLWidget *>().size(), 1);
    QCOMPARE(live.window.findChildren<QOpenGLWidget *>().constFirst(), live.view->presenterView());
    // The surface type is checked after the first drawn frame, when the presenter has certainly
    // been composed into the window.
    QTRY_VERIFY(live.view->presenterView()->framesDrawn() > 0);
    QVERIFY(live.composedThroughOpenGL());
    QCOMPARE(log.count(QStringLiteral("texture frames: drawn by the OpenGL presenter — VELMARINTH_MIRROR_PRESENT "
                                      "asks for it")),
             1);
    QCOMPARE(log.count(QStringLiteral("OpenGL presenter created")), 1);
    // No widget above the presenter without decorations to paint.
    QVERIFY(!live.view->overlayView());
}

// Rows cover bars at different widths, zoom windows pushed against an edge and fine detail. The
// case probes up to four logical pixels to the left of the picture, so a new row needs a widget
// size that leaves bars at the sides.
void PresenterGlTest::textureModeDrawsThePainterPicture_data()
{
    QTest::addColumn<QSize>("widgetSize");
    QTest::addColumn<float>("zoom");
    QTest::addColumn<float>("cx");
    QTest::addColumn<float>("cy");
    QTest::addColumn<bool>("detailed");
    QTest::newRow("portrait in landscape") << QSize(1000, 800) << 1.0f << 0.5f << 0.5f << false;
    QTest::newRow("portrait in portrait") << QSize(700, 1000) << 1.0f << 0.5f << 0.5f << false;
    QTest::newRow("zoom 2.5 near the top right") << QSize(1000, 800) << 2.5f << 0.85f << 0.2f << false;
    QTest::newRow("zoom 2 near the left edge") << QSize(900, 700) << 2.0f << 0.1f << 0.5f << false;
    QTest::newRow("testsrc2 portrait in landscape") << QSize(1000, 800) << 1.0f << 0.5f << 0.5f << true;
    QTest::newRow("testsrc2 zoom 3 in the middle") << QSize(1000, 800) << 3.0f << 0.4f << 0.6f << true;
}

// Shows the same pixels through two widgets of the same size, one fed an image and so painted, the
// other fed a texture frame and so drawn by the presenter, and compares the results as a whole by
// PSNR and at single points.
void PresenterGlTest::textureModeDrawsThePainterPicture()
{
    QFETCH(QSize, widgetSize);
    QFETCH(float, zoom);
    QFETCH(float, cx);
    QFETCH(float, cy);
    QFETCH(bool, detailed);
    // ffmpeg's testsrc2: fine lines, text and gradients, where filtering
    // differences would show.
    const QImage picture = detailed ? ffmpegTestImage(1170, 2532, 7) : m_phone;
    QVERIFY(!picture.isNull());

    // The painter's picture of the same pixels.
    auto painter = shownWidget(widgetSize);
    QVERIFY(painter);
    painter->updateFrame(picture);
    painter->setZoom(zoom, cx, cy);
    // The painter's result is the reference. It is taken before the second widget exists, so the
    // presenter cannot influence it.
    const QImage expected = grabImage(painter.get());

    auto widget = shownWidget(widgetSize);
    QVERIFY(widget);
    QSignalSpy modes(widget.get(), &VideoWidget::textureModeChanged);
    const MirrorFramePtr frame = textureFrame(*m_pool, picture);
    QVERIFY(frame);
    widget->updateMirrorFrame(frame);
    widget->setZoom(zoom, cx, cy);
    QVERIFY(widget->isTextureMode());
    // Exactly one change, to true: the zoom set after the frame must not make the widget leave and
    // enter the mode again.
    QCOMPARE(modes.size(), 1);
    QCOMPARE(modes.at(0).at(0).toBool(), true);
    RhiVideoView *view = widget->presenterView();
    QVERIFY(view && view->isVisible());
    // The presenter covers the whole widget, bars and bezel included, which is what allows a
    // comparison with a grab of the entire painted widget.
    QCOMPARE(view->geometry(), widget->rect());
    QTRY_VERIFY(view->framesDrawn() > 0);

    // The repaint tick pushes the zoom, however late it runs.
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                 // Sizes are compared before the PSNR is taken, so pictures of
                                 // different sizes count as not there yet. Each round grabs again,
                                 // because the zoom may still be on its way.
                                 const QImage shown = presenterImage(view);
                                 return shown.size() == expected.size() && psnr(shown, expected) >= 32.0;
                             }()),
                             10000);
    // Grabbed once more so that the figures, the saved files and the probes below all describe one
    // and the same picture.
    const QImage drawn = presenterImage(view);
    QCOMPARE(drawn.size(), expected.size());
    const double db = psnr(drawn, expected);
    // The variable names a directory for picture pairs to look at. Blanks in the row's name become
    // underscores: "zoom 2 near the left edge" is saved as
    // presenter_zoom_2_near_the_left_edge_gl.png, with _painter.png beside it.
    if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS")) {
        const QString base = qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/presenter_")
                             + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'));
        drawn.save(base + QStringLiteral("_gl.png"));
        expected.save(base + QStringLiteral("_painter.png"));
    }
    qInfo("presenter against painter: %.1f dB", db);
    QVERIFY2(db >= 32.0, qPrintable(QStringLiteral("PSNR %1 dB").arg(db)));

    // Probes in device pixels: the picture's quadrants and the bezel.
    const qreal dpr = widget->devicePixelRatioF();
    const QRect device = deviceRect(widget.get(), widget->videoRect());
    // Under zoom the quadrants are no longer at a quarter and three quarters of the rectangle, and
    // the detailed picture has none, so those rows rest on the PSNR and the bezel.
    if (zoom <= 1.05f && !detailed) {
        QVERIFY(near(drawn.pixelColor(inRect(device, 0.25, 0.25)), kQuadTopLeft, 3));
        QVERIFY(near(drawn.pixelColor(inRect(device, 0.75, 0.75)), kQuadBottomRight, 3));
    }
    // One logical pixel left of the picture lies in the bezel, four lie in the black beyond it.
    // The offsets are multiplied by the ratio, so at ratio 2 the probes are 2 and 8 device pixels
    // out.
    const QColor bezel = drawn.pixelColor(device.x() - qRound(dpr), device.center().y());
    QVERIFY2(near(bezel, QColor(39, 39, 42), 6), qPrintable(describe(bezel)));
    QCOMPARE(drawn.pixelColor(device.x() - qRound(4 * dpr), device.center().y()), QColor(Qt::black));
}

void PresenterGlTest::decodedTextureFrameInTextureMode()
{
    // A frame through the whole path: ffmpeg's H.264, the mirror decoder's
    // texture route, the presenter.
    const MirrorFramePtr frame = decodedFrame(m_dir.path(), m_phone, true);
    // The last argument of decodedFrame chose the texture route; hasTexture confirms it, since a
    // fallback to memory would be painted and say nothing about the presenter.
    QVERIFY(frame);
    QVERIFY(frame->hasTexture());
    auto widget = shownWidget();
    QVERIFY(widget);
    widget->updateMirrorFrame(frame);
    QVERIFY(widget->isTextureMode());
    QTRY_VERIFY(widget->presenterView()->framesDrawn() > 0);
    const QImage drawn = presenterImage(widget->presenterView());
    const QRect r = widget->videoRect();
    // Written out in numbers, not computed with aspectFitRect, so that a change in the fitting
    // itself shows up: 316 + 368 + 316 = 1000.
    QCOMPARE(r, QRect(316, 0, 368, 800));
    const QRect device = deviceRect(widget.get(), r);
    const struct {
        double fx, fy;
        QColor colour;
    } probes[] = {{0.25, 0.25, kQuadTopLeft},
                  {0.75, 0.25, kQuadTopRight},
                  {0.25, 0.75, kQuadBottomLeft},
                  {0.75, 0.75, kQuadBottomRight},
                  {0.5, 0.015, Qt::white}};
    // The tolerance is 8, where undecoded pictures get 3, to leave room for what lossy H.264 does
    // to the colours. The fifth probe, at 0.015 of the height, is 12 of 800 pixels below the top
    // edge and expects white.
    for (const auto &probe : probes) {
        const QColor c = drawn.pixelColor(inRect(device, probe.fx, probe.fy));
        QVERIFY2(near(c, probe.colour, 8), qPrintable(describe(c) + QStringLiteral(" for ") + describe(probe.colour)));
    }
    // currentFrame reads the frame back; the picture is the decoded one.
    const QImage current = widget->currentFrame();
    QCOMPARE(current.size(), QSize(1170, 2532));
    // About a quarter of the way along each side of the full 1170 x 2532 picture, well inside the
    // top left quadrant, which ends at (585, 1266).
    QVERIFY(near(current.pixelColor(290, 630), kQuadTopLeft, 8));
}

void PresenterGlTest::overlayChildPaintsTheFrameRate()
{
    // Set before the widget is made, so it is in force whenever the widget looks at it.
    ScopedEnv env("VELMARINTH_SHOW_FPS", "1");
    auto widget = shownWidget();
    QVERIFY(widget);
    widget->updateMirrorFrame(textureFrame(*m_pool, m_phone));
    QVERIFY(widget->isTextureMode());
    QWidget *overlay = widget->overlayView();
    QVERIFY(overlay && overlay->isVisible());
    // The overlay spans the whole widget, not just the frame-rate box, so positions in it are
    // positions in the widget.
    QCOMPARE(overlay->geometry(), widget->rect());
    // Above the presenter, mouse events pass through both.
    QVERIFY(overlay->testAttribute(Qt::WA_TransparentForMouseEvents));
    QVERIFY(widget->presenterView()->testAttribute(Qt::WA_TransparentForMouseEvents));
    // childAt passes over children that are transparent to the mouse, so null means that the
    // widget itself gets the event even with two children stacked over that point.
    QCOMPARE(widget->childAt(500, 400), nullptr);

    const QImage overlayImage = grabImage(overlay);
    const qreal dpr = widget->devicePixelRatioF();
    // Counts clearly green pixels in the box at the top right, x from 910 to 992 and y from 8 to
    // 30 in logical pixels. A count above a low limit holds for whichever digits the rate shows.
    int green = 0;
    for (int y = int(8 * dpr); y < int(30 * dpr); ++y)
        for (int x = int((1000 - 90) * dpr); x < int((1000 - 8) * dpr); ++x) {
            const QColor c = overlayImage.pixelColor(x, y);
            green += c.green() > 150 && c.red() < 100 && c.blue() < 100;
        }
    QVERIFY2(green > 20, qPrintable(QString::number(green)));
}

// grabFramebuffer and widget grabs do not tell what reaches the screen. This case takes the X
// server's own picture with ffmpeg and compares it with the presenter's framebuffer.
void PresenterGlTest::onScreenComposition()
{
    // What the X server shows: the presenter's picture composed into the
    // window with the frame-rate box of the overlay child above it.
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    QVERIFY(!ffmpeg.isEmpty());
    ScopedEnv env("VELMARINTH_SHOW_FPS", "1");
    QWidget window;
    // Without a frame, and at the screen's origin, the window's contents start where its geometry
    // says, which the crop below depends on.
    window.setWindowFlag(Qt::FramelessWindowHint);
    auto *widget = new VideoWidget(&window);
    widget->setGeometry(0, 0, 800, 500); // fits the screen at device-pixel ratio 2
    window.resize(800, 500);
    window.move(0, 0);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    widget->updateMirrorFrame(textureFrame(*m_pool, m_phone));
    QVERIFY(widget->isTextureMode());
    QTRY_VERIFY(widget->presenterView()->framesDrawn() > 0);
    // Lets the first drawn frames and the overlay get through composition before the first look.
    QTest::qWait(10 * VideoWidget::kRepaintIntervalMs);

    const QString png = m_dir.filePath(QStringLiteral("screen.png"));
    QByteArray output;
    // Qt gives logical sizes while the X server and ffmpeg count device pixels, so size, origin
    // and crop are all multiplied by the ratio: 800 x 500 becomes 1600 x 1000 at ratio 2.
    const QSize screen = window.screen()->geometry().size() * window.devicePixelRatioF();
    const QPoint origin = window.geometry().topLeft() * window.devicePixelRatioF();
    const QRect area(origin, QSize(800, 500) * window.devicePixelRatioF());
    // 90 pixels from the right edge, 8 from the top, 82 wide and 22 high: the region searched for
    // green in overlayChildPaintsTheFrameRate, here turned into device pixels.
    const QRect box = deviceRect(widget, QRect(800 - 90, 8, 82, 22));
    // One look at the screen: how close the whole picture but the frame-rate
    // box is to the presenter's, and how much of the box is green.
    int rc = -1;
    double db = 0.0;
    int green = 0;
    const auto look = [&] {
        // Grabs a single frame without the mouse pointer, which would count as a difference. The
        // -y option matters because each look writes over the same file.
        rc = runProcess(ffmpeg,
                        {"-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                         QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height()), "-i",
                         qEnvironmentVariable("DISPLAY"), "-frames:v", "1", png},
                        &output, 30000);
        QImage shot(png);
        // A failed grab leaves db and green from the look before; the false result keeps the loop
        // from using them.
        if (rc != 0 || shot.isNull())
            return false;
        shot = shot.convertToFormat(QImage::Format_RGB32);
        if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
            shot.save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/presenter_screen.png"));
        // Cuts the window's area out of the full screen, so its size matches the presenter's
        // framebuffer and the two can be compared pixel by pixel.
        const QImage onScreen = shot.copy(area);
        QImage masked = onScreen;
        QImage reference = presenterImage(widget->presenterView());
        // The box belongs to the overlay and is not in the presenter's framebuffer, so it is
        // blacked out in both pictures. Painting on masked detaches it from the data it shares
        // with onScreen, which keeps its green pixels for the count below.
        for (QImage *image : {&masked, &reference}) {
            QPainter p(image);
            p.fillRect(box, Qt::black);
        }
        db = psnr(masked, reference);
        // Reset for each look; otherwise counts would add up over the rounds and pass the limit
        // without enough green in any one picture.
        green = 0;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                green += near(onScreen.pixelColor(x, y), QColor(0, 255, 0), 40);
        return true;
    };
    // The composed window reaches the X server in its own time, later on a
    // loaded machine: looked at again until it shows (or 20 s passed).
    for (QDeadlineTimer by(20000);;) {
        // look() stands first so that db and green belong to this round. On expiry the loop just
        // ends and the checks below report which of the three conditions was missed.
        if ((look() && db >= 40.0 && green > 20) || by.hasExpired())
            break;
        QTest::qWait(200);
    }
    // Checked first and with ffmpeg's own output, since the two figures mean nothing without a
    // grab.
    QVERIFY2(rc == 0, output.constData());
    QVERIFY2(db >= 40.0, qPrintable(QStringLiteral("PSNR %1 dB").arg(db)));
    QVERIFY2(green > 20, qPrintable(QString::number(green)));
}

// An upload belongs to a frame, not to a drawing pass. The case forces extra passes and watches
// framesDrawn grow while uploads stays put.
void PresenterGlTest::sameFrameUploadsOnce()
{
    auto widget = shownWidget();
    QVERIFY(widget);
    const MirrorFramePtr first = textureFrame(*m_pool, m_phone);
    widget->updateMirrorFrame(first);
    RhiVideoView *view = widget->presenterView();
    QTRY_VERIFY(view->framesDrawn() > 0);
    // Read after the first pass, because composition may already have drawn more than once; only
    // the growth from here on is compared.
    const auto drawn = view->framesDrawn();
    view->repaint();
    view->grabFramebuffer();
    QVERIFY(view->framesDrawn() > drawn);
    QCOMPARE(view->uploads(), std::uint64_t(1));

    // The next frame goes into another slot: one more upload.
    const MirrorFramePtr second = textureFrame(*m_pool, quadrantPicture(1170, 2532).mirrored(true, false));
    widget->updateMirrorFrame(second);
    // The repaint tick hands it over; each drawing of the same frame after
    // that uploads nothing more.
    const auto uploadsWhenDrawn = [view] {
        // Each poll forces a pass, so once the tick has handed the second frame over, the next
        // poll uploads it. Many polls may run before and after, yet the count has to settle at 2.
        view->grabFramebuffer();
        return view->uploads();
    };
    QTRY_COMPARE_WITH_TIMEOUT(uploadsWhenDrawn(), std::uint64_t(2), 10000);
    const QImage mirrored = presenterImage(view);
    const QRect device = deviceRect(widget.get(), widget->videoRect());
    // The mirrored picture has the top right colour on the left: proof that the second upload is
    // what is shown, not the first texture under a new count.
    QVERIFY(near(mirrored.pixelColor(inRect(device, 0.25, 0.25)), kQuadTopRight, 3));

    // Hidden and shown again: the pixels are still in the texture.
    widget->clearFrame();
    // The same frame object comes back after the clear. The case has held it all along, so its
    // pixels cannot have been replaced in the meantime.
    widget->updateMirrorFrame(second);
    QTest::qWait(3 * VideoWidget::kRepaintIntervalMs);
    view->grabFramebuffer();
    QCOMPARE(view->uploads(), std::uint64_t(2));
}

// Uses a view on its own, without a VideoWidget, so that nothing but the case hands over frames.
// With frames numbered from 0, the cache ends as 1 to 6 after seven frames, as 1, 3, 4, 5, 6, 2
// after frame 2 is shown again, and as 1, 4, 5, 6, 2 and the new one at the end.
void PresenterGlTest::cacheKeepsSixTexturesAndNeverTheHeldOne()
{
    RhiVideoView view;
    view.resize(400, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    RhiVideoView::ViewState state;
    state.videoRect = QRectF(100, 0, 140, 300);
    view.setView(state);

    // Seven frames held at once: seven textures, seven handles.
    MirrorFramePool pool(recording::dx::DxDevice::acquireShared(), 8);
    std::vector<MirrorFramePtr> frames;
    // Noted while the frames are held, because handle 3 is still needed for comparison after frame
    // 3 has been let go.
    std::vector<std::uint64_t> handles;
    for (int i = 0; i < 7; ++i) {
        // Widths from 140 to 152 make each picture its own size. Keeping the frames in the vector
        // stops the pool from handing a texture out again, so all seven handles belong to
        // different textures.
        frames.push_back(textureFrame(pool, quadrantPicture(140 + 2 * i, 300)));
        QVERIFY(frames.back());
        handles.push_back(frames.back()->sharedHandle());
        view.setFrame(frames.back());
        // setFrame alone uploads nothing that could be counted here; the grab forces the pass in
        // which the texture enters the cache.
        view.grabFramebuffer();
        QCOMPARE(view.textureCacheSize(), std::min(i + 1, RhiVideoView::kTextureCacheLimit));
    }
    QCOMPARE(view.uploads(), std::uint64_t(7));
    // The oldest went; the one on screen is the newest.
    const std::vector<std::uint64_t> cached = view.cachedHandles();
    // The list runs from least to most recently used. Handle 0 is gone and 1 to 6 remain in order,
    // the last being the frame on screen.
    QCOMPARE(cached, std::vector<std::uint64_t>(handles.begin() + 1, handles.end()));

    // Showing the third again makes it the most recent without an upload.
    view.setFrame(frames[2]);
    view.grabFramebuffer();
    QCOMPARE(view.uploads(), std::uint64_t(7));
    QCOMPARE(view.cachedHandles().back(), handles[2]);

    // A texture the pool has replaced is dropped first at the next
    // insertion, before the least recently used one: slot 3, let go and
    // acquired at another size, gets a new texture.
    frames[3].reset();
    const MirrorFramePtr resized = textureFrame(pool, quadrantPicture(200, 300));
    QVERIFY(resized);
    // Confirms the premise of the step: had the pool kept the old texture for the new size,
    // nothing stale would be in the cache.
    QVERIFY(resized->sharedHandle() != handles[3]);
    view.setFrame(resized);
    view.grabFramebuffer();
    const std::vector<std::uint64_t> after = view.cachedHandles();
    QCOMPARE(int(after.size()), RhiVideoView::kTextureCacheLimit);
    QVERIFY(std::find(after.begin(), after.end(), handles[3]) == after.end());
    // Handle 1 is the least recently used and would have been the one to go under plain ageing.
    // That it stays shows that dropping the stale handle 3 made enough room.
    QVERIFY(std::find(after.begin(), after.end(), handles[1]) != after.end());
    QCOMPARE(after.back(), resized->sharedHandle());
}

// While another holder has the texture, a pass must wait no longer than its bound, leave the frame
// out and carry on. That is a skipped frame, not a failure, and the view recovers without a new
// setFrame.
void PresenterGlTest::keyedMutexTimeoutSkipsTheFrameAndWarnsOnce()
{
    RhiVideoView view;
    view.resize(400, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    RhiVideoView::ViewState state;
    state.videoRect = QRectF(130, 0, 140, 300);
    view.setView(state);

    LogCapture log;
    const MirrorFramePtr frame = textureFrame(*m_pool, quadrantPicture(140, 300));
    {
        // Someone else (the decoder, a read-back) holds the texture.
        media::MirrorFrame::TextureLock held = frame->lockTexture(0);
        QVERIFY(held);
        view.setFrame(frame);
        // Started right before the pass, so it measures the wait for the mutex. The lower limit
        // allows 5 ms for timers that round down; a pass that gave up at once would fail it.
        QElapsedTimer timer;
        timer.start();
        const QImage skipped = presenterImage(&view);
        QVERIFY(timer.elapsed() >= RhiVideoView::kKeyedMutexWaitMs - 5);
        // The pass still clears the target: nothing of the frame is drawn.
        QCOMPARE(skipped.pixelColor(skipped.width() / 2, skipped.height() / 2), QColor(Qt::black));
        QCOMPARE(view.uploads(), std::uint64_t(0));
        // A second pass runs into the same held mutex. It times out again but must not repeat the
        // warning, or a long hold would fill the log at the frame rate.
        presenterImage(&view);
        QCOMPARE(log.count(QStringLiteral("could not take the frame's keyed mutex within 100 ms")), 1);
        QVERIFY(!view.hasFailed());
    }
    // Released: the next pass draws it.
    const QImage drawn = presenterImage(&view);
    // The two skipped passes counted nothing, so this is the first upload. The frame was kept
    // through the timeouts and tried again.
    QCOMPARE(view.uploads(), std::uint64_t(1));
    const qreal dpr = view.devicePixelRatioF();
    // The picture starts at x = 130 and is 140 x 300, so (160, 60) is 30 pixels in and 60 down,
    // inside the top left quadrant of 70 x 150.
    QVERIFY(near(drawn.pixelColor(qRound(160 * dpr), qRound(60 * dpr)), kQuadTopLeft, 3));
    // The shorter text, without the time, also catches a repeat that reports another wait.
    QCOMPARE(log.count(QStringLiteral("could not take the frame's keyed mutex")), 1);
    // The upload released the keyed mutex: others may read the texture.
    QVERIFY(frame->lockTexture(0));
}

void PresenterGlTest::resizeFollowsInTextureMode()
{
    auto widget = shownWidget();
    QVERIFY(widget);
    QSignalSpy rects(widget.get(), &VideoWidget::videoRectChanged);
    widget->updateMirrorFrame(textureFrame(*m_pool, m_phone));
    // One signal for the first frame, which gives the rectangle its first value; the resize below
    // has to bring exactly one more.
    QTRY_COMPARE(rects.size(), 1);
    QCOMPARE(rects.at(0).at(0).toRect(), QRect(316, 0, 368, 800));
    widget->resize(1200, 600);
    QTRY_COMPARE(rects.size(), 2);
    // At 600 high the picture is about 277 wide, since 600 x 1170 / 2532 = 277.3, so the height
    // still decides and the bars grow to about 461 on each side.
    QCOMPARE(rects.at(1).at(0).toRect(), aspectFitRect(QSize(1170, 2532), QSize(1200, 600)));
    QCOMPARE(widget->presenterView()->size(), QSize(1200, 600));
    const QRect device = deviceRect(widget.get(), widget->videoRect());
    // Geometry changes at once, but the presenter's view state follows with a later tick, so the
    // picture is polled until the quadrant sits in its new place.
    QTRY_VERIFY_WITH_TIMEOUT(
        near(presenterImage(widget->presenterView()).pixelColor(inRect(device, 0.75, 0.75)), kQuadBottomRight, 3), 10000);
    // Grabbed again so that both probes read the same picture. The second, at (200, 300), is in
    // the left bar and must be black, with nothing of an older layout left there.
    const QImage drawn = presenterImage(widget->presenterView());
    const qreal dpr = widget->devicePixelRatioF();
    QVERIFY(near(drawn.pixelColor(inRect(device, 0.75, 0.75)), kQuadBottomRight, 3));
    QCOMPARE(drawn.pixelColor(qRound(200 * dpr), qRound(300 * dpr)), QColor(Qt::black));
}

// The widget follows the kind of each frame in both directions. The mode signal therefore counts
// up to three: on, off and on again.
void PresenterGlTest::cpuFrameLeavesTextureMode()
{
    auto widget = shownWidget();
    QVERIFY(widget);
    QSignalSpy modes(widget.get(), &VideoWidget::textureModeChanged);
    widget->updateMirrorFrame(textureFrame(*m_pool, m_phone));
    QVERIFY(widget->isTextureMode());
    // A memory frame from the decoder goes to the painter.
    widget->updateMirrorFrame(media::MirrorFrame::fromImage(m_phone.mirrored(true, false)));
    QVERIFY(!widget->isTextureMode());
    QCOMPARE(modes.size(), 2);
    QCOMPARE(modes.at(1).at(0).toBool(), false);
    // The presenter is hidden, not destroyed, and is not marked as failed, which is what lets the
    // next texture frame bring it back.
    QVERIFY(!widget->presenterView()->isVisible());
    QVERIFY(!widget->isPresenterFailed());
    const QImage painted = grabImage(widget.get());
    // The top right colour on the left shows the mirrored memory frame, not the texture frame that
    // was on screen before it.
    QVERIFY(near(pixelAt(painted, widget.get(), inRect(widget->videoRect(), 0.25, 0.25)), kQuadTopRight, 3));
    // The next texture frame returns to texture mode.
    widget->updateMirrorFrame(textureFrame(*m_pool, m_phone));
    QVERIFY(widget->isTextureMode());
    QCOMPARE(modes.size(), 3);
}

void PresenterGlTest::clearFrameLeavesTextureMode()
{
    auto widget = shownWidget();
    QVERIFY(widget);
    widget->updateMirrorFrame(textureFrame(*m_pool, m_phone));
    // Any zoom above 1 would do; it is there so that the reset to 1.0 below has something to undo.
    widget->setZoom(3, 0.2f, 0.2f);
    // Connected after texture mode was entered, so the single signal expected is the one for
    // leaving it.
    QSignalSpy modes(widget.get(), &VideoWidget::textureModeChanged);
    widget->clearFrame();
    QCOMPARE(modes.size(), 1);
    QVERIFY(!widget->isTextureMode());
    QVERIFY(!widget->hasFrame());
    QCOMPARE(widget->zoomLevel(), 1.0f);
    QVERIFY(widget->currentFrame().isNull());
    // The idle screen's badge in the middle.
    const QImage idle = grabImage(widget.get());
    // The middle of the default 1000 x 800 widget. The idle badge shows there only if the
    // presenter no longer covers the painted widget.
    const QColor badge = pixelAt(idle, widget.get(), QPoint(500, 400));
    QVERIFY2(near(badge, QColor(0x73, 0x6B, 0xFF), 6), qPrintable(describe(badge)));
}

// Breaks a presenter that has already drawn and follows the whole hand-over: the view reports the
// failure, the widget leaves texture mode, paints the frame it holds and does not go back.
void PresenterGlTest::forcedFailureSwitchesToThePainterForGood()
{
    auto widget = shownWidget();
    QVERIFY(widget);
    QSignalSpy modes(widget.get(), &VideoWidget::textureModeChanged);
    // Held by the case, so the frame is still there to be read back after the presenter has
    // failed.
    const MirrorFramePtr frame = textureFrame(*m_pool, m_phone);
    widget->updateMirrorFrame(frame);
    // The first texture frame made the presenter.
    QSignalSpy failures(widget->presenterView(), &RhiVideoView::presentFailed);
    QTRY_VERIFY(widget->presenterView()->framesDrawn() > 0);

    LogCapture log;
    {
        // In force only until the failure has been reported. What follows runs without it, so that
        // the widget's staying with the painter comes from its own memory of the failure and not
        // from the variable.
        ScopedEnv fail("VELMARINTH_PRESENTER_FAIL", "1");
        // The frame has not changed, so a pass has to be asked for; the variable takes effect in
        // that pass.
        widget->presenterView()->update();
        QTRY_COMPARE(failures.size(), 1);
    }
    QCOMPARE(failures.at(0).at(0).toString(), QStringLiteral("forced by VELMARINTH_PRESENTER_FAIL"));
    // Polled, because the widget may act on the signal later than the spy records it.
    QTRY_VERIFY(widget->isPresenterFailed());
    QVERIFY(!widget->isTextureMode());
    QCOMPARE(modes.size(), 2);
    QCOMPARE(modes.at(1).at(0).toBool(), false);
    // Two messages for one failure: this one gives the reason the presenter is unavailable, the
    // next states that the painter stays for the session. Each may appear once.
    QCOMPARE(log.count(QStringLiteral("presenter unavailable: forced by VELMARINTH_PRESENTER_FAIL — VideoWidget "
                                      "paints with QPainter")),
             1);
    QCOMPARE(log.count(QStringLiteral("presenter failed: forced by VELMARINTH_PRESENTER_FAIL — QPainter for this "
                                      "session")),
             1);
    QVERIFY(!widget->presenterView()->isVisible());

    // The held frame is painted, so the picture does not go blank.
    QCOMPARE(widget->frameSize(), QSize(1170, 2532));
    QImage painted = grabImage(widget.get());
    QVERIFY(near(pixelAt(painted, widget.get(), inRect(widget->videoRect(), 0.25, 0.25)), kQuadTopLeft, 3));

    // Every later texture frame is painted too, for the widget's life.
    widget->updateMirrorFrame(textureFrame(*m_pool, m_phone.mirrored(true, false)));
    QVERIFY(!widget->isTextureMode());
    // Still the two changes from before: a later texture frame must not switch the mode on and off
    // again.
    QCOMPARE(modes.size(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(
        near(pixelAt(grabImage(widget.get()), widget.get(), inRect(widget->videoRect(), 0.25, 0.25)), kQuadTopRight, 3),
        10000);
    // Clearing ends the picture but not the failed state; if it did, the next stream would start
    // the broken presenter again.
    widget->clearFrame();
    widget->updateMirrorFrame(textureFrame(*m_pool, m_phone));
    QVERIFY(!widget->isTextureMode());
    QCOMPARE(failures.size(), 1);
}

// Here the presenter fails before its first picture. The widget has already entered texture mode
// by then, so the mode signal goes on and off again, and the first frame still has to end up
// painted.
void PresenterGlTest::failureAtStartKeepsThePainter()
{
    LogCapture log;
    auto widget = shownWidget();
    QVERIFY(widget);
    QSignalSpy modes(widget.get(), &VideoWidget::textureModeChanged);
    {
        // The presenter starts when the first texture frame shows it.
        ScopedEnv fail("VELMARINTH_PRESENTER_FAIL", "1");
        // The variable must be set before this call and stay until the failure is seen, since the
        // presenter is made and started from here on.
        widget->updateMirrorFrame(textureFrame(*m_pool, m_phone));
        QTRY_VERIFY(widget->isPresenterFailed());
    }
    QCOMPARE(modes.size(), 2);
    QCOMPARE(modes.at(0).at(0).toBool(), true);
    QCOMPARE(modes.at(1).at(0).toBool(), false);
    // Nothing was drawn by the presenter, so the picture probed below can only have come from the
    // painter.
    QCOMPARE(widget->presenterView()->framesDrawn(), std::uint64_t(0));
    const QImage painted = grabImage(widget.get());
    QVERIFY(near(pixelAt(painted, widget.get(), inRect(widget->videoRect(), 0.75, 0.75)), kQuadBottomRight, 3));
    // Counts the prefix alone, so the failure is reported once whatever its reason says.
    QCOMPARE(log.count(QStringLiteral("presenter failed:")), 1);
}

// Switched off differs from failed: no presenter is made at all, before or after a texture frame,
// no mode signal is sent and the failed state stays clear.
void PresenterGlTest::switchedOffByEnvironment()
{
    ScopedEnv off("VELMARINTH_MIRROR_PRESENT", "off");
    auto widget = shownWidget();
    QVERIFY(widget);
    // Has to stay empty to the end: with the painter asked for, texture mode is not entered even
    // briefly, unlike in failureAtStartKeepsThePainter.
    QSignalSpy modes(widget.get(), &VideoWidget::textureModeChanged);
    QVERIFY(!widget->presenterView());
    const MirrorFramePtr frame = textureFrame(*m_pool, m_phone);
    widget->updateMirrorFrame(frame);
    QVERIFY(!widget->presenterView());
    QVERIFY(!widget->isTextureMode());
    QVERIFY(modes.isEmpty());
    // Read back and painted; not a failure.
    QVERIFY(!widget->isPresenterFailed());
    // The texture frame's pixels reach the painter by read-back. The bottom left quadrant is
    // probed, so a picture flipped upside down on the way would show.
    const QImage painted = grabImage(widget.get());
    QVERIFY(near(pixelAt(painted, widget.get(), inRect(widget->videoRect(), 0.25, 0.75)), kQuadBottomLeft, 3));
}

// The test class is defined in this source file and not in a header, so its moc output has to be
// included below, after the class.
VELMARINTH_TEST_MAIN_XVFB(PresenterGlTest)
#include "tst_presenter_gl.moc"
