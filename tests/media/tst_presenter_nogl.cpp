// The live view where OpenGL cannot be had: Qt's offscreen platform (which
// crashes flushing a window that holds an OpenGL widget) and, registered a
// second time, an X server whose OpenGL integration is switched off
// (QT_XCB_GL_INTEGRATION=none on a private Xvfb). No presenter is made, the
// widget paints every frame (saying why at the first texture frame, also
// when the presenter is asked for), no OpenGL widget ever enters the window,
// and a shown window with the widget in it draws and flushes.

#include "media/RhiVideoView.h"
#include "media/VideoWidget.h"
#include "recording/dx/DxDevice.h"
#include "tests/media/LiveViewTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"
#include "tests/support/XvfbServer.h"

#include <QOpenGLWidget>
#include <QScreen>
#include <QWindow>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

using namespace velmarinth;
using namespace velmarinth::test;

class PresenterNoGlTest : public QObject {
    Q_OBJECT
private slots:
    void noOpenGLIsReported_data();
    void noOpenGLIsReported();
    void texturesArePaintedForGood();
    void windowWithTheWidgetFlushes();
};

void PresenterNoGlTest::noOpenGLIsReported_data()
{
    QTest::addColumn<QByteArray>("present");
    QTest::addColumn<QString>("asked");
    QTest::newRow("nothing asked") << QByteArray() << QString();
    QTest::newRow("presenter asked")
        << QByteArray("opengl") << QStringLiteral("VELMARINTH_MIRROR_PRESENT asks for the presenter, but ");
}

void PresenterNoGlTest::noOpenGLIsReported()
{
    QFETCH(QByteArray, present);
    QFETCH(QString, asked);
    qputenv("VELMARINTH_MIRROR_PRESENT", present);
    QString why;
    QVERIFY(!RhiVideoView::openGLAvailable(&why));
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        QCOMPARE(why, QStringLiteral("the \"offscreen\" platform cannot show OpenGL widgets"));
    else
        QCOMPARE(why, QStringLiteral("no OpenGL context can be created"));
    QVERIFY(RhiVideoView::openGLRenderer().isEmpty());

    LogCapture log;
    media::MirrorFramePool pool(recording::dx::DxDevice::acquireShared(), 4);
    VideoWidget widget;
    // Nothing is decided, nor said, before a texture frame comes.
    widget.updateFrame(quadrantPicture(1170, 2532));
    QCOMPARE(log.count(QStringLiteral("texture frames:")), 0);
    widget.updateMirrorFrame(textureFrame(pool, quadrantPicture(1170, 2532)));
    widget.updateMirrorFrame(textureFrame(pool, quadrantPicture(1170, 2532)));
    QVERIFY(!widget.presenterView());
    QVERIFY(!widget.isTextureMode());
    // Painting is a choice here, not a failure.
    QVERIFY(!widget.isPresenterFailed());
    QCOMPARE(log.count(QStringLiteral("texture frames: read back and painted with QPainter — ") + asked + why), 1);
    QCOMPARE(log.count(QStringLiteral("texture frames:")), 1);
    qunsetenv("VELMARINTH_MIRROR_PRESENT");
}

void PresenterNoGlTest::texturesArePaintedForGood()
{
    media::MirrorFramePool pool(recording::dx::DxDevice::acquireShared(), 4);
    VideoWidget widget;
    widget.resize(1000, 800);
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    QSignalSpy modes(&widget, &VideoWidget::textureModeChanged);
    QSignalSpy rendered(&widget, &VideoWidget::frameRendered);
    const QImage phone = quadrantPicture(1170, 2532);
    for (int i = 0; i < 3; ++i) {
        const media::MirrorFramePtr frame = textureFrame(pool, i % 2 ? phone.mirrored(true, false) : phone);
        QVERIFY(frame && frame->hasTexture());
        widget.updateMirrorFrame(frame);
        QVERIFY(!widget.isTextureMode());
        QVERIFY(!widget.presenterView());
        // The texture was read back: the widget keeps pixels, not the frame.
        QCOMPARE(widget.frameSize(), QSize(1170, 2532));
        const QImage painted = grabImage(&widget);
        const QColor expected = i % 2 ? kQuadTopRight : kQuadTopLeft;
        const QColor got = pixelAt(painted, &widget, inRect(widget.videoRect(), 0.25, 0.25));
        QVERIFY2(near(got, expected, 3), qPrintable(describe(got)));
    }
    QCOMPARE(rendered.size(), 3);
    QVERIFY(modes.isEmpty());
    // Every frame of the pool is free again: the widget holds none.
    QCOMPARE(pool.freeCount(), 4);
}

void PresenterNoGlTest::windowWithTheWidgetFlushes()
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *video = new VideoWidget(&window);
    layout->addWidget(video);
    window.resize(1100, 900);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    video->updateFrame(quadrantPicture(1170, 2532));
    QTest::qWait(5 * VideoWidget::kRepaintIntervalMs);
    // Plain composition: no OpenGL widget in the window.
    QVERIFY(window.findChildren<QOpenGLWidget *>().isEmpty());
    QCOMPARE(window.windowHandle()->surfaceType(), QSurface::RasterSurface);
    // What the platform shows, not a render of the widget: it shows the
    // picture once the window's paint has reached it, late on a loaded machine.
    const QPoint inPicture = video->mapTo(&window, inRect(video->videoRect(), 0.75, 0.75));
    const auto onScreen = [&] {
        return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    };
    QTRY_VERIFY_WITH_TIMEOUT(near(pixelAt(onScreen(), &window, inPicture), kQuadBottomRight, 3), 10000);
    const QImage screen = onScreen();
    QVERIFY(!screen.isNull());
    const QColor got = pixelAt(screen, &window, inPicture);
    QVERIFY2(near(got, kQuadBottomRight, 3), qPrintable(describe(got)));
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet("VELMARINTH_TEST_ON_XVFB"))
        return runOnXvfb(argc, argv, []() -> QObject * { return new PresenterNoGlTest; }, __FILE__);
    TestEnv::setUp();
    QApplication app(argc, argv);
    applyApplicationIdentity();
    PresenterNoGlTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_presenter_nogl.moc"
