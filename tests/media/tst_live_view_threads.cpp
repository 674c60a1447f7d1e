// The live video widget's frame state read from another thread while the
// GUI thread hands it frames and clears it: currentFrame and frameSize never
// see a half-changed state. Nothing is painted here (Qt's own painting
// threads are not this test's business under ThreadSanitizer).

#include "media/VideoWidget.h"
#include "tests/support/TestMain.h"

#include <QtTest>

#include <atomic>
#include <thread>

using namespace velmarinth;

namespace {

QImage solid(int w, int h, QRgb colour)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

} // namespace

class LiveViewThreadsTest : public QObject {
    Q_OBJECT
private slots:
    void frameStateFromAnotherThread();
};

void LiveViewThreadsTest::frameStateFromAnotherThread()
{
    VideoWidget widget;
    widget.resize(1000, 800);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            const QImage frame = widget.currentFrame();
            const QSize size = widget.frameSize();
            // Sizes come in pairs that belong together.
            if (!frame.isNull() && frame.width() * 2 != frame.height() * 3 && frame.width() != frame.height())
                ++torn;
            if (!size.isEmpty() && size.width() * 2 != size.height() * 3 && size.width() != size.height())
                ++torn;
            ++reads;
        }
    });
    QElapsedTimer timer;
    timer.start();
    // Until the reader has overlapped plenty of updates (it may start late
    // on a busy machine).
    for (int i = 0; i < 400 || (reads < 200 && timer.elapsed() < 10000); ++i) {
        widget.updateFrame(i % 2 ? solid(300, 200, qRgb(i, 0, 0)) : solid(100, 100, qRgb(0, i, 0)));
        if (i % 50 == 0)
            widget.clearFrame();
        QCoreApplication::processEvents();
    }
    stop = true;
    reader.join();
    QVERIFY(reads >= 200);
    QCOMPARE(torn.load(), 0);
}

VELMARINTH_TEST_MAIN(LiveViewThreadsTest)
#include "tst_live_view_threads.moc"
