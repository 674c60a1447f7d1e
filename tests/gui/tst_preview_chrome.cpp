// The preview chrome adapters: over the plain video surface (an MP4 made by
// ffmpeg playing into it, the outline and guides drawn over the picture,
// nothing once the surface is gone, one repaint for equal guides) and over
// the compositor preview, reached anew on every call through the viewer's
// member (a double of exactly the three calls the adapter makes).

#include "foundation/AppPaths.h"
#include "media/SoftwareVideoWidget.h"
#include "stage/PreviewChrome.h"
#include "tests/support/PaintChecks.h"
#include "tests/media/LiveViewTestSupport.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QMediaPlayer>
#include <QPointer>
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

const QColor kAccent(0x7C, 0x6C, 0xF5);

// A frame as a decoder delivers it: BGRX bytes (a QImage's RGB32).
QVideoFrame videoFrameOf(const QImage &image)
{
    const QImage src = image.convertToFormat(QImage::Format_RGB32);
    QVideoFrame frame(QVideoFrameFormat(src.size(), QVideoFrameFormat::Format_BGRX8888));
    if (!frame.map(QVideoFrame::WriteOnly))
        return {};
    for (int y = 0; y < src.height(); ++y)
        std::memcpy(frame.bits(0) + std::size_t(y) * frame.bytesPerLine(0), src.constScanLine(y),
                    std::size_t(src.width()) * 4);
    frame.unmap();
    return frame;
}

// The compositor preview's three calls, recorded.
struct PreviewDouble {
    QRectF rect;
    QStringList calls;

    QRectF videoRect() const { return rect; }
    void setRegionChrome(const QRectF &r, bool visible, int handleMask, bool dashed, double radius)
    {
        calls << QStringLiteral("region %1,%2 %3x%4 %5 %6 %7 %8")
                     .arg(r.x())
                     .arg(r.y())
                     .arg(r.width())
                     .arg(r.height())
                     .arg(visible)
                     .arg(handleMask)
                     .arg(dashed)
                     .arg(radius);
    }
    void setSnapGuides(double x, double y) { calls << QStringLiteral("guides %1 %2").arg(x).arg(y); }
};

} // namespace

class PreviewChromeTest : public QObject {
    Q_OBJECT
private slots:
    void softwareChromeOverAnMp4();
    void softwareAdapterOutlivesItsWidget();
    void equalGuidesRepaintOnce();
    void nullWidgetGivesAnInertAdapter();
    void compositorPreviewMadeLater();
    void compositorMemberAsPlainPointer();
};

void PreviewChromeTest::softwareChromeOverAnMp4()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString mp4 = dir.filePath(QStringLiteral("clip.mp4"));
    QByteArray output;
    // A flat blue-violet 640 x 360 picture, H.264 in MP4.
    const int rc = runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "color=c=0x3050D0:s=640x360:r=25:d=2", "-c:v", "libx264", "-preset", "ultrafast",
                               "-pix_fmt", "yuv420p", "file:" + mp4},
                              &output, 60000);
    QVERIFY2(rc == 0, output.constData());

    auto *view = new SoftwareVideoWidget;
    view->resize(400, 400);
    view->show();
    QVERIFY(QTest::qWaitForWindowExposed(view));
    const std::unique_ptr<PreviewChrome> chrome = makeSoftwarePreviewChrome(view);
    QCOMPARE(chrome->widget(), view);
    QVERIFY(chrome->videoRect().isEmpty());

    QMediaPlayer player;
    player.setVideoSink(view->videoSink());
    player.setSource(QUrl::fromLocalFile(mp4));
    player.play();
    QTRY_VERIFY2_WITH_TIMEOUT(!view->currentImage().isNull(), qPrintable(player.errorString()), 20000);
    player.pause();
    // 640 x 360 fitted into 400 x 400: 400 x 225 from y = 87.
    QCOMPARE(chrome->videoRect(), QRectF(0, 87, 400, 225));

    chrome->setSnapGuides(200, 150);
    chrome->setSelectionOverlay(QRectF(60.5, 120.5, 120, 80), true, 0x1 | 0x10, true, 0);
    QTest::qWait(100);
    const QImage shot = grabImage(view);
    if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        shot.save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/preview_chrome_mp4.png"));
    const QColor blue(0x30, 0x50, 0xD0);
    QVERIFY2(near(shot.pixelColor(320, 280), blue, 14), qPrintable(describe(shot.pixelColor(320, 280))));
    // Both guides over the picture, the vertical one stopping at its edge.
    QVERIFY2(near(shot.pixelColor(200, 290), blend(kAccent, 0.55, blue), 16), qPrintable(describe(shot.pixelColor(200, 290))));
    QVERIFY2(near(shot.pixelColor(330, 150), blend(kAccent, 0.55, blue), 16), qPrintable(describe(shot.pixelColor(330, 150))));
    QCOMPARE(shot.pixelColor(200, 40), QColor(Qt::black));
    // The outline's top-left and bottom-right handles (white squares), the
    // top-right corner without one, and the dashed edge in the accent.
    QCOMPARE(shot.pixelColor(60, 120), QColor(Qt::white));
    QCOMPARE(shot.pixelColor(180, 200), QColor(Qt::white));
    QVERIFY(shot.pixelColor(180, 120) != QColor(Qt::white));
    int accent = 0;
    for (int x = 70; x < 170; ++x)
        accent += near(shot.pixelColor(x, 120), kAccent, 40);
    QVERIFY2(accent > 20 && accent < 90, qPrintable(QString::number(accent))); // dashed: gaps

    // (-1, -1) removes both lines.
    chrome->setSnapGuides(-1, -1);
    QTest::qWait(50);
    const QImage plain = grabImage(view);
    QVERIFY(near(plain.pixelColor(200, 290), blue, 14));
    QVERIFY(near(plain.pixelColor(330, 150), blue, 14));

    // Gone: the adapter does nothing and knows no picture.
    player.stop();
    delete view;
    QVERIFY(!chrome->widget());
    QVERIFY(chrome->videoRect().isEmpty());
    chrome->setSnapGuides(10, 10);
    chrome->setSelectionOverlay(QRectF(1, 1, 5, 5), true, 0xFF, false, 2);
}

void PreviewChromeTest::softwareAdapterOutlivesItsWidget()
{
    QPointer<SoftwareVideoWidget> view = new SoftwareVideoWidget;
    QImage frame(320, 240, QImage::Format_RGB32);
    frame.fill(Qt::gray);
    view->videoSink()->setVideoFrame(videoFrameOf(frame));
    const std::unique_ptr<PreviewChrome> chrome = makeSoftwarePreviewChrome(view);
    view->resize(640, 240);
    QCOMPARE(chrome->videoRect(), QRectF(view->videoRect()));
    QCOMPARE(chrome->videoRect(), QRectF(160, 0, 320, 240));
    delete view.data();
    QVERIFY(!chrome->widget());
    QCOMPARE(chrome->videoRect(), QRectF());
    chrome->setSelectionOverlay(QRectF(0, 0, 10, 10), true, 0xFF, true, 4);
    chrome->setSnapGuides(1, 2);
}

void PreviewChromeTest::equalGuidesRepaintOnce()
{
    SoftwareVideoWidget view;
    view.resize(320, 240);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCoreApplication::processEvents();
    PaintCounter counter;
    view.installEventFilter(&counter);
    const std::unique_ptr<PreviewChrome> chrome = makeSoftwarePreviewChrome(&view);
    chrome->setSnapGuides(100, 80);
    QTRY_COMPARE(counter.paints, 1);
    chrome->setSnapGuides(100, 80);
    QTest::qWait(100);
    QCOMPARE(counter.paints, 1);
    chrome->setSnapGuides(100, -1);
    QTRY_COMPARE(counter.paints, 2);
}

void PreviewChromeTest::nullWidgetGivesAnInertAdapter()
{
    const std::unique_ptr<PreviewChrome> chrome = makeSoftwarePreviewChrome(nullptr);
    QVERIFY(!chrome->widget());
    QVERIFY(chrome->videoRect().isEmpty());
    chrome->setSnapGuides(3, 4);
    chrome->setSelectionOverlay(QRectF(0, 0, 1, 1), true, 1, false, 0);
}

void PreviewChromeTest::compositorPreviewMadeLater()
{
    auto *host = new QWidget;
    std::unique_ptr<PreviewDouble> member; // the viewer's member, empty until the first composite
    const std::unique_ptr<PreviewChrome> chrome = makeCompositorPreviewChrome(host, &member);
    QCOMPARE(chrome->widget(), host);
    QVERIFY(chrome->videoRect().isEmpty());
    chrome->setSelectionOverlay(QRectF(1, 2, 3, 4), true, 0xFF, false, 0);
    chrome->setSnapGuides(5, 6);

    member = std::make_unique<PreviewDouble>();
    member->rect = QRectF(10, 20, 300, 200);
    QCOMPARE(chrome->videoRect(), QRectF(10, 20, 300, 200));
    chrome->setSelectionOverlay(QRectF(30, 40, 50, 60), true, 0x15, true, 8.5);
    chrome->setSnapGuides(-1, 75.5);
    QCOMPARE(member->calls, (QStringList{QStringLiteral("region 30,40 50x60 1 21 1 8.5"), QStringLiteral("guides -1 75.5")}));

    // A new preview in the same member is reached without a new adapter.
    member = std::make_unique<PreviewDouble>();
    member->rect = QRectF(0, 0, 64, 36);
    chrome->setSnapGuides(1, 1);
    QCOMPARE(member->calls, QStringList{QStringLiteral("guides 1 1")});
    QCOMPARE(chrome->videoRect(), QRectF(0, 0, 64, 36));

    // The host goes: no widget, while the preview still answers.
    delete host;
    QVERIFY(!chrome->widget());
    member.reset();
    QVERIFY(chrome->videoRect().isEmpty());
}

void PreviewChromeTest::compositorMemberAsPlainPointer()
{
    QWidget host;
    PreviewDouble preview;
    preview.rect = QRectF(4, 4, 8, 8);
    PreviewDouble *member = nullptr;
    const std::unique_ptr<PreviewChrome> chrome = makeCompositorPreviewChrome(&host, &member);
    QVERIFY(chrome->videoRect().isEmpty());
    member = &preview;
    QCOMPARE(chrome->videoRect(), QRectF(4, 4, 8, 8));
    chrome->setSelectionOverlay(QRectF(), false, 0, false, 0);
    QCOMPARE(preview.calls, QStringList{QStringLiteral("region 0,0 0x0 0 0 0 0")});
}

VELMARINTH_TEST_MAIN(PreviewChromeTest)
#include "tst_preview_chrome.moc"
