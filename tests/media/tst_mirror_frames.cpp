// Mirror frames, the frame pool and the latest-frame holder: slots held by
// consumers and given back, textureId and serial, texture creation errors,
// shared textures, full-size and scaled read-backs checked against the
// pixels put in and against ffmpeg's scaling, their caches, a keyed mutex
// held too long, CPU frames, and the holder's independent stills.

#include "media/FrameCapture.h"
#include "media/MirrorFrame.h"
#include "recording/dx/DxDevice.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/TestMain.h"

#include <QLoggingCategory>
#include <QSignalSpy>
#include <QThread>

#include <atomic>
#include <cstring>
#include <thread>

using namespace velmarinth;
using namespace velmarinth::media;
using namespace velmarinth::test;
using recording::dx::DxDevice;

namespace {

std::shared_ptr<DxDevice> device()
{
    return DxDevice::acquireShared();
}

// Puts an image into a pool frame's texture, as the decoder's conversion
// would.
void fill(const MirrorFramePtr &frame, const QImage &image)
{
    const QImage src = image.convertToFormat(QImage::Format_RGB32);
    auto dev = device();
    std::lock_guard<std::mutex> lock(dev->contextMutex());
    QVERIFY(dev->context()->updateSubresource(frame->texture(), 0, nullptr, src.constBits(), int(src.bytesPerLine())));
}

bool samePixels(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.isNull())
        return false;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    for (int row = 0; row < x.height(); ++row)
        if (std::memcmp(x.constScanLine(row), y.constScanLine(row), size_t(x.width()) * 4) != 0)
            return false;
    return true;
}

QImage solid(int w, int h, QRgb colour)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

} // namespace

class TestMirrorFrames : public QObject {
    Q_OBJECT

    QImage m_phone; // 1170x2532 testsrc2 frame

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("velmarinth.*.debug=true"));
        QVERIFY(device());
        m_phone = ffmpegTestImage(1170, 2532);
        QCOMPARE(m_phone.size(), QSize(1170, 2532));
    }

    void cpuFrames()
    {
        QImage argb(30, 20, QImage::Format_ARGB32);
        argb.fill(qRgba(10, 20, 30, 255));
        const MirrorFramePtr f = MirrorFrame::fromImage(argb);
        QCOMPARE(f->size(), QSize(30, 20));
        QCOMPARE(f->image().format(), QImage::Format_RGB32);
        QVERIFY(samePixels(f->image(), argb));
        QVERIFY(!f->hasTexture());
        QVERIFY(!f->texture());
        QCOMPARE(f->sharedHandle(), std::uint64_t(0));
        QCOMPARE(f->serial(), std::uint64_t(0));
        QCOMPARE(f->textureId(), std::uint64_t(0));
        QVERIFY(!f->lockTexture(10));

        const MirrorFramePtr empty = MirrorFrame::fromImage(QImage());
        QVERIFY(empty->size().isEmpty());
        QVERIFY(empty->image().isNull());
        QVERIFY(empty->scaledImage(QSize(10, 10)).isNull());

        // Scaled on the CPU: aspect kept, even sides, cached per size.
        const MirrorFramePtr phone = MirrorFrame::fromImage(m_phone);
        const QImage scaled = phone->scaledImage(QSize(700, 700));
        QCOMPARE(scaled.size(), QSize(322, 700));
        QCOMPARE(phone->scaledImage(QSize(700, 700)).cacheKey(), scaled.cacheKey());
        QVERIFY(psnr(scaled, ffmpegScale(m_phone, QSize(322, 700))) > 30);
        // Never scaled up.
        const MirrorFramePtr small = MirrorFrame::fromImage(solid(200, 300, qRgb(1, 2, 3)));
        QCOMPARE(small->scaledImage(QSize(700, 700)).size(), QSize(200, 300));
        QVERIFY(small->scaledImage(QSize()).isNull());
    }

    void heldFramesAndRecovery()
    {
        MirrorFramePool pool(device(), 4);
        QCOMPARE(pool.size(), 4);
        QCOMPARE(pool.freeCount(), 4);
        QList<MirrorFramePtr> held;
        for (int i = 0; i < 4; ++i) {
            QString error;
            held.append(pool.acquire(1170, 2532, &error));
            QVERIFY2(held.last(), qPrintable(error));
        }
        QCOMPARE(pool.freeCount(), 0);
        QString error;
        QVERIFY(!pool.acquire(1170, 2532, &error));
        QCOMPARE(error, QStringLiteral("all 4 frames are held by consumers"));

        // A copy elsewhere keeps the slot held; the last holder gives it back.
        const std::uint64_t releasedId = held[2]->textureId();
        MirrorFramePtr copy = held[2];
        held.removeAt(2);
        QVERIFY(!pool.acquire(1170, 2532));
        copy.reset();
        QCOMPARE(pool.freeCount(), 1);
        const MirrorFramePtr again = pool.acquire(1170, 2532, &error);
        QVERIFY(again);
        QCOMPARE(again->textureId(), releasedId);

        // Released on another thread.
        MirrorFramePtr moved = std::move(held[0]);
        held.removeAt(0);
        std::thread([f = std::move(moved)]() mutable { f.reset(); }).join();
        QCOMPARE(pool.freeCount(), 1);

        // At least two slots.
        MirrorFramePool tiny(device(), 1);
        QCOMPARE(tiny.size(), 2);
    }

    void textureIdAndSerial()
    {
        MirrorFramePool pool(device(), 2);
        std::uint64_t phoneId = 0;
        std::uint64_t serial = 0;
        {
            const MirrorFramePtr a = pool.acquire(1170, 2532);
            QVERIFY(a);
            phoneId = a->textureId();
            serial = a->serial();
            QCOMPARE(a->size(), QSize(1170, 2532));
        }
        {
            // The free slot of that size is reused: same texture, next serial.
            const MirrorFramePtr b = pool.acquire(1170, 2532);
            QCOMPARE(b->textureId(), phoneId);
            QCOMPARE(b->serial(), serial + 1);
            // The other slot is still empty: it gets a texture now.
            const MirrorFramePtr c = pool.acquire(1170, 2532);
            QVERIFY(c->textureId() != phoneId);
            QVERIFY(c->texture() != b->texture());
        }
        std::uint64_t otherId = 0;
        {
            // Both slots are free and of the phone size: another size re-makes
            // the first one.
            const MirrorFramePtr d = pool.acquire(1920, 1080);
            QVERIFY(d->textureId() > phoneId);
            otherId = d->textureId();
            // A slot of the right size is preferred over the first free one.
            const MirrorFramePtr e = pool.acquire(1170, 2532);
            QVERIFY(e->textureId() != otherId);
        }
        {
            const MirrorFramePtr f = pool.acquire(1920, 1080);
            QCOMPARE(f->textureId(), otherId);
            // A slot that was used at another size gets a new texture.
            const MirrorFramePtr g = pool.acquire(1920, 1080);
            QVERIFY(g->textureId() > otherId);
        }
    }

    void acquireErrors_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QString>("error");
        QTest::newRow("1x100") << 1 << 100 << "bad size 1x100";
        QTest::newRow("100x1") << 100 << 1 << "bad size 100x1";
        QTest::newRow("negative") << -4 << 100 << "bad size -4x100";
        QTest::newRow("beyond the device's limit") << 20000 << 2 << "shared BGRA 20000x2: ";
    }

    void acquireErrors()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QString, error);
        MirrorFramePool pool(device(), 2);
        std::uint64_t id = 0;
        {
            const MirrorFramePtr first = pool.acquire(64, 64);
            id = first->textureId();
        }
        QString text;
        QVERIFY(!pool.acquire(width, height, &text));
        QVERIFY2(text.startsWith(error), qPrintable(text));
        QVERIFY(pool.acquire(width, height) == nullptr); // no error text wanted: fine too
        // The slot keeps its texture.
        const MirrorFramePtr again = pool.acquire(64, 64);
        QCOMPARE(again->textureId(), id);
        QCOMPARE(pool.freeCount(), 1);
    }

    void noDevice()
    {
        MirrorFramePool pool(nullptr, 4);
        QString error;
        QVERIFY(!pool.acquire(64, 64, &error));
        QCOMPARE(error, QStringLiteral("shared BGRA 64x64: no device"));
    }

    void sharedTextures()
    {
        MirrorFramePool pool(device(), 2);
        const MirrorFramePtr f = pool.acquire(320, 240);
        QVERIFY(f->hasTexture());
        gpu::Texture *t = f->texture();
        QVERIFY(t);
        QCOMPARE(t->format(), gpu::Format::BGRA8);
        QCOMPARE(t->width(), 320);
        QCOMPARE(t->desc().bindFlags, gpu::kBindRenderTargetShaderResource);
        QVERIFY(t->desc().miscFlags & gpu::MiscSharedKeyedMutex);
        QVERIFY(t->keyedMutex());
        QVERIFY(f->sharedHandle() != 0);
        // A presenter opens it on its own device.
        auto own = gpu::Device::create();
        QVERIFY(own);
        QCOMPARE(own->openSharedTexture(f->sharedHandle()).get(), t);

        // The lock is the texture's keyed mutex with key 0.
        {
            MirrorFrame::TextureLock lock = f->lockTexture(10);
            QVERIFY(lock);
            QVERIFY(t->keyedMutex()->isHeld());
            QVERIFY(!f->lockTexture(0));
            MirrorFrame::TextureLock moved = std::move(lock);
            QVERIFY(!lock);
            QVERIFY(moved);
        }
        QVERIFY(!t->keyedMutex()->isHeld());
        QVERIFY(f->lockTexture(0));
    }

    void fullReadback()
    {
        MirrorFramePool pool(device(), 2);
        std::uint64_t id = 0;
        {
            const MirrorFramePtr f = pool.acquire(1170, 2532);
            id = f->textureId();
            fill(f, m_phone);
            const QImage image = f->image();
            QCOMPARE(image.format(), QImage::Format_RGB32);
            QVERIFY(samePixels(image, m_phone));
            // Cached for this use of the frame.
            QCOMPARE(f->image().cacheKey(), image.cacheKey());
        }
        // The next use of the slot starts without the cache.
        const MirrorFramePtr g = pool.acquire(1170, 2532);
        QCOMPARE(g->textureId(), id);
        fill(g, solid(1170, 2532, qRgb(200, 100, 50)));
        QVERIFY(samePixels(g->image(), solid(1170, 2532, qRgb(200, 100, 50))));
    }

    void scaledReadbacks_data()
    {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QSize>("target");
        QTest::addColumn<QSize>("expected");
        QTest::addColumn<double>("minPsnr"); // against ffmpeg's bicubic scaling
        QTest::newRow("phone into 700x700") << QSize(1170, 2532) << QSize(700, 700) << QSize(322, 700) << 40.0;
        QTest::newRow("phone into 720x720") << QSize(1170, 2532) << QSize(720, 720) << QSize(332, 720) << 40.0;
        QTest::newRow("1080p into 640x640") << QSize(1920, 1080) << QSize(640, 640) << QSize(640, 360) << 40.0;
        QTest::newRow("odd result rounded down") << QSize(1920, 1080) << QSize(301, 301) << QSize(300, 168) << 40.0;
        // Four pixels of a 960-fold reduction: rounding weighs heavily.
        QTest::newRow("tiny target: at least 2") << QSize(1920, 1080) << QSize(1, 1) << QSize(2, 2) << 30.0;
        QTest::newRow("never scaled up") << QSize(200, 300) << QSize(700, 700) << QSize(200, 300) << 0.0;
        QTest::newRow("same size") << QSize(320, 240) << QSize(320, 240) << QSize(320, 240) << 0.0;
    }

    void scaledReadbacks()
    {
        QFETCH(QSize, frame);
        QFETCH(QSize, target);
        QFETCH(QSize, expected);
        QFETCH(double, minPsnr);
        const QImage source = frame == m_phone.size() ? m_phone : ffmpegTestImage(frame.width(), frame.height());
        MirrorFramePool pool(device(), 2);
        const MirrorFramePtr f = pool.acquire(frame.width(), frame.height());
        fill(f, source);
        const QImage scaled = f->scaledImage(target);
        QCOMPARE(scaled.size(), expected);
        QCOMPARE(scaled.format(), QImage::Format_RGB32);
        if (expected == frame) {
            QVERIFY(samePixels(scaled, source));
        } else {
            // Scaled on the device by the video processor; the ffmpeg command
            // line's bicubic scaling of the same pixels agrees.
            const double db = psnr(scaled, ffmpegScale(source, expected));
            QVERIFY2(db >= minPsnr, qPrintable(QString::number(db)));
            qInfo("PSNR against ffmpeg's scaling: %.1f dB", db);
        }
    }

    void scaledCache()
    {
        MirrorFramePool pool(device(), 2);
        const MirrorFramePtr f = pool.acquire(1170, 2532);
        fill(f, m_phone);
        const QImage a = f->scaledImage(QSize(700, 700));
        QCOMPARE(f->scaledImage(QSize(700, 700)).cacheKey(), a.cacheKey());
        // Another target that fits to the same size shares the entry.
        QCOMPARE(f->scaledImage(QSize(800, 700)).cacheKey(), a.cacheKey());
        const QImage b = f->scaledImage(QSize(400, 400));
        const QImage c = f->scaledImage(QSize(200, 200));
        QCOMPARE(f->scaledImage(QSize(200, 200)).cacheKey(), c.cacheKey());
        QCOMPARE(f->scaledImage(QSize(400, 400)).cacheKey(), b.cacheKey());
        // Three sizes in turn: the oldest is gone and is made again.
        const QImage a2 = f->scaledImage(QSize(700, 700));
        QVERIFY(a2.cacheKey() != a.cacheKey());
        QVERIFY(samePixels(a2, a));

        // More sizes than the pool keeps scale targets for (four): the least
        // recently used target is replaced, and every result is right.
        for (int side : {100, 150, 250, 350, 450, 550, 100}) {
            const QImage s = f->scaledImage(QSize(side, side));
            QCOMPARE(s.height(), side & ~1);
            QVERIFY(psnr(s, ffmpegScale(m_phone, s.size())) >= 40);
        }

        // Once the full-size pixels are in memory, new sizes are scaled from
        // them (no device work, no keyed mutex); the picture agrees with
        // the device's scaling.
        QVERIFY(samePixels(f->image(), m_phone));
        MirrorFrame::TextureLock busy = f->lockTexture(0);
        QVERIFY(busy);
        // With the texture held, the device path gives up after its 500 ms
        // wait and returns nothing (keyedMutexHeldTooLong): a picture here
        // was scaled in memory. No clock is read, so a loaded machine
        // cannot fail it.
        const QImage fromMemory = f->scaledImage(QSize(720, 720));
        QCOMPARE(fromMemory.size(), QSize(332, 720));
        busy.release();
        const double db = psnr(fromMemory, ffmpegScale(m_phone, QSize(332, 720)));
        QVERIFY2(db >= 30, qPrintable(QString::number(db)));
        qInfo("scaled in memory against ffmpeg's bicubic scaling: %.1f dB", db);
    }

    void keyedMutexHeldTooLong()
    {
        MirrorFramePool pool(device(), 2);
        const MirrorFramePtr f = pool.acquire(1170, 2532);
        fill(f, m_phone);
        LogCapture log;

        std::atomic<bool> locked {false};
        std::atomic<bool> letGo {false};
        std::thread holder([&] {
            MirrorFrame::TextureLock lock = f->lockTexture(100);
            locked = bool(lock);
            while (!letGo)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        QVERIFY(spinUntil([&] { return locked.load(); }));

        QElapsedTimer t;
        t.start();
        QVERIFY(f->scaledImage(QSize(700, 700)).isNull());
        QVERIFY(t.elapsed() >= 450);
        QVERIFY(logContains(log, "scaled readback 322x700: the frame's texture is busy"));
        QVERIFY(f->image().isNull());
        QVERIFY(logContains(log, "readback: the frame's texture is busy"));

        letGo = true;
        holder.join();
        // Failures are not cached: both work now.
        const QImage scaled = f->scaledImage(QSize(700, 700));
        QCOMPARE(scaled.size(), QSize(322, 700));
        QCOMPARE(f->scaledImage(QSize(700, 700)).cacheKey(), scaled.cacheKey());
        QVERIFY(samePixels(f->image(), m_phone));
    }

    void framesOutliveThePool()
    {
        MirrorFramePtr kept;
        {
            MirrorFramePool pool(device(), 2);
            kept = pool.acquire(320, 240);
            fill(kept, solid(320, 240, qRgb(9, 8, 7)));
        }
        QVERIFY(samePixels(kept->image(), solid(320, 240, qRgb(9, 8, 7))));
        QCOMPARE(kept->scaledImage(QSize(160, 160)).size(), QSize(160, 120));
        kept.reset();
    }

    void holderBasics()
    {
        FrameCapture capture;
        QSignalSpy updated(&capture, &FrameCapture::frameUpdated);
        QVERIFY(capture.currentFrame().isNull());
        QVERIFY(!capture.hasFrame());

        capture.updateMirrorFrame(nullptr);
        capture.updateMirrorFrame(MirrorFrame::fromImage(QImage()));
        capture.updateFrame(QImage());
        QCOMPARE(updated.count(), 0);
        QVERIFY(!capture.hasFrame());

        MirrorFramePool pool(device(), 2);
        MirrorFramePtr f = pool.acquire(1170, 2532);
        fill(f, m_phone);
        capture.updateMirrorFrame(f);
        QCOMPARE(updated.count(), 1);
        QVERIFY(capture.hasFrame());
        QCOMPARE(capture.frameCount(), std::uint64_t(1));
        QVERIFY(samePixels(capture.currentFrame(), m_phone));
        f.reset();
        QCOMPARE(pool.freeCount(), 1); // the holder keeps one slot

        // An image replaces the frame (and gives the slot back), and the
        // reverse.
        QImage image = solid(64, 48, qRgb(1, 2, 3));
        capture.updateFrame(image);
        QCOMPARE(pool.freeCount(), 2);
        image.fill(qRgb(200, 0, 0)); // a deep copy was stored
        QVERIFY(samePixels(capture.currentFrame(), solid(64, 48, qRgb(1, 2, 3))));
        capture.updateMirrorFrame(MirrorFrame::fromImage(solid(10, 10, qRgb(4, 5, 6))));
        QVERIFY(samePixels(capture.currentFrame(), solid(10, 10, qRgb(4, 5, 6))));
        QCOMPARE(updated.count(), 3);
        QCOMPARE(capture.frameCount(), std::uint64_t(3));
    }

    void holderStillsAreIndependent()
    {
        FrameCapture capture;
        MirrorFramePool pool(device(), 2);
        std::uint64_t id = 0;
        {
            const MirrorFramePtr f = pool.acquire(1170, 2532);
            id = f->textureId();
            fill(f, m_phone);
            capture.updateMirrorFrame(f);
        }
        const QImage still = capture.currentFrame();
        QVERIFY(samePixels(still, m_phone));

        // The slot goes back to the pool and is overwritten by a new picture.
        capture.updateMirrorFrame(MirrorFrame::fromImage(solid(8, 8, qRgb(0, 0, 0))));
        bool reused = false;
        for (int i = 0; i < 2 && !reused; ++i) {
            const MirrorFramePtr g = pool.acquire(1170, 2532);
            if (g->textureId() == id) {
                reused = true;
                fill(g, solid(1170, 2532, qRgb(255, 255, 255)));
                QVERIFY(samePixels(g->image(), solid(1170, 2532, qRgb(255, 255, 255))));
            }
        }
        QVERIFY(reused);
        QVERIFY(samePixels(still, m_phone));
    }

    void holderAcrossThreads()
    {
        // Writers on this thread, readers on others, frames from a pool that
        // the holder and the readers keep taking slots of.
        FrameCapture capture;
        MirrorFramePool pool(device(), 4);
        std::atomic<bool> done {false};
        std::atomic<int> stills {0};
        std::atomic<int> wrong {0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 3; ++i)
            readers.emplace_back([&] {
                while (!done) {
                    const QImage still = capture.currentFrame();
                    if (!still.isNull()) {
                        ++stills;
                        // Every picture put in is one flat colour.
                        const QRgb first = still.pixel(0, 0);
                        if (still.pixel(still.width() - 1, still.height() - 1) != first)
                            ++wrong;
                    }
                }
            });
        int stored = 0;
        QElapsedTimer t;
        t.start();
        for (int i = 0; (i < 300 || stills < 100) && t.elapsed() < 10000; ++i) {
            QString error;
            const MirrorFramePtr f = pool.acquire(64, 64, &error);
            if (!f)
                continue; // readers hold every slot for the moment
            fill(f, solid(64, 64, qRgb(i % 256, 7, 9)));
            capture.updateMirrorFrame(f);
            ++stored;
        }
        done = true;
        for (auto &t : readers)
            t.join();
        QVERIFY(stored > 0);
        QVERIFY(stills > 0);
        QCOMPARE(wrong.load(), 0);
        QCOMPARE(capture.frameCount(), std::uint64_t(stored));
    }
};

VELMARINTH_TEST_MAIN_CORE(TestMirrorFrames)
#include "tst_mirror_frames.moc"
