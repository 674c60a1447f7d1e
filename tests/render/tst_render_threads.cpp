// The renderer on four paint threads at once, as the export's paint workers
// run it: one shared composite, each thread its own target and layer images,
// one overlay cache shared through its mutex. Every frame must equal the one
// rendered alone, and each thread's still background is painted once.

#include "foundation/WorkerThread.h"
#include "recording/render/CompositeRenderer.h"
#include "tests/render/RenderTestSupport.h"
#include "tests/support/TestMain.h"

#include <QMutex>

#include <atomic>
#include <memory>
#include <vector>

using namespace velmarinth;
using namespace velmarinth::recording;
using namespace velmarinth::test::render;

namespace {

SmartProject everyLayer()
{
    SmartProject p = plainProject();
    p.background.enabled = true;
    p.background.padding = 0.06;
    p.background.round = 0.05;
    p.background.style = QStringLiteral("gradient");
    p.background.color = QStringLiteral("#203040");
    p.background.color2 = QStringLiteral("#805020");
    p.zoom.segments = {ZoomSegment{500, 2500, 0.4, 0.4, 2.0, 300, 300, true}};
    p.zoom.autoZoom = false;
    p.cursor.enabled = true;
    p.cursor.hideWhenIdle = false;
    p.cursor.styleId = QStringLiteral("glow");
    p.camera.enabled = true;
    p.camera.track = QStringLiteral("camera.mp4");
    p.camera.mirror = true;
    p.iphone.enabled = true;
    p.iphone.path = QStringLiteral("phone.mp4");
    p.iphone.frame = true;
    p.iphone.size = 0.15;
    p.iphone.cx = 0.2;
    p.iphone.cy = 0.5;
    p.blurs = {BlurItem{0, 3000, 0.6, 0.1, 0.25, 0.2, 0.5, QStringLiteral("rect")}};
    CaptionItem caption;
    caption.tEnd = 3.0;
    caption.text = QStringLiteral("Four painters, one composite");
    p.captions = {caption};
    AnnotationMark mark;
    mark.points = {{0.1, 0.8}, {0.5, 0.6}};
    mark.width = 0.01;
    p.annotations = {AnnotationSpan{0, 2000, {mark}}};
    return p;
}

} // namespace

class RenderThreadsTest : public QObject {
    Q_OBJECT

private slots:
    void fourPaintThreads()
    {
        const QSize output(480, 270);
        const auto composite = makeComposite(
            everyLayer(), {CursorSample{0.0, 400.0, 300.0, false}, CursorSample{1.0, 1500.0, 800.0, true},
                           CursorSample{3.0, 900.0, 500.0, false}});
        const QImage screen = detailImage(1920, 1080);
        const QImage camera = halvesImage(320, 240, 0xff3060c0, 0xffc06030);
        const QImage phone = detailImage(390, 844, 3);
        constexpr int kFrames = 24;
        const auto timeOf = [](int i) { return i * 0.125; };

        std::vector<QImage> expected(kFrames);
        {
            MarksOverlayCache cache;
            for (int i = 0; i < kFrames; ++i)
                expected[size_t(i)] = renderFrame(*composite, timeOf(i), output,
                                                  layersFor(*composite, timeOf(i), output, screen, camera, phone, &cache));
        }

        auto shared = std::make_shared<MarksOverlayCache>();
        std::atomic<int> mismatches{0};
        std::atomic<int> framesDone{0};
        QMutex statsMutex;
        QList<int> backgroundPaints;
        std::vector<std::unique_ptr<WorkerThread>> threads;
        for (int n = 0; n < 4; ++n) {
            threads.push_back(std::make_unique<WorkerThread>(QStringLiteral("paint %1").arg(n)));
            // Each thread makes its own layer pictures, as the export's
            // decoders hand every paint worker pictures of its own.
            QVERIFY(threads.back()->start([=, &expected, &mismatches, &framesDone, &statsMutex, &backgroundPaints]() {
                const QImage myScreen = detailImage(1920, 1080);
                const QImage myCamera = halvesImage(320, 240, 0xff3060c0, 0xffc06030);
                const QImage myPhone = detailImage(390, 844, 3);
                const int before = layerCacheStats().backgroundPaints;
                for (int round = 0; round < 2; ++round) {
                    for (int k = 0; k < kFrames; ++k) {
                        const int i = (k + n * 5) % kFrames;
                        const Layers layers = layersFor(*composite, timeOf(i), output, myScreen, myCamera, myPhone, shared.get());
                        if (renderFrame(*composite, timeOf(i), output, layers) != expected[size_t(i)])
                            ++mismatches;
                        ++framesDone;
                    }
                }
                QMutexLocker lock(&statsMutex);
                backgroundPaints.append(layerCacheStats().backgroundPaints - before);
            }));
        }
        for (auto &thread : threads)
            QVERIFY(thread->stop(std::chrono::minutes(5)));
        QCOMPARE(framesDone.load(), 4 * 2 * kFrames);
        QCOMPARE(mismatches.load(), 0);
        // Zooming moves the picture inside the content rectangle, not the
        // rectangle: the still gradient is one picture per thread. (Read
        // under the lock: the join happens inside Qt, where TSan cannot see it.)
        QMutexLocker lock(&statsMutex);
        QCOMPARE(backgroundPaints, QList<int>({1, 1, 1, 1}));
    }
};

VELMARINTH_TEST_MAIN(RenderThreadsTest)
#include "tst_render_threads.moc"
