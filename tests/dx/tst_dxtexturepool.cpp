// The texture pool: its limit, first-in first-out reuse, leases that count
// once however often copied, leases that outlive the pool, and libav frames
// over leases that return them when freed.

#include "recording/dx/DxTexturePool.h"
#include "tests/dx/DxTestUtil.h"
#include "tests/support/TestMain.h"

#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

using namespace velmarinth::recording::dx;
using namespace velmarinth::test::dx;
namespace gpu = velmarinth::platform::gpu;

// Checks the bookkeeping of a texture pool that hands out shared leases. Each test builds a small
// pool, takes leases with acquire, drops them by resetting the shared pointers, and then compares
// leasedCount, createdCount and the identity of the textures. Small capacities are used so that a
// lease returned too early or too late shows at once as an acquire that succeeds or fails wrongly.
// The last tests put a lease inside an AVFrame and follow it until libav's final reference is
// gone.
class TstDxTexturePool : public QObject {
    Q_OBJECT

private slots:
    void limitAndReuse();
    void releaseOrderIsFirstInFirstOut();
    void copiesOfALeaseCountOnce();
    void poolDestroyedWhileLeasesAreHeld();
    void poolWithoutDevice_data();
    void poolWithoutDevice();
    void creationFailureChangesNoCounter();
    void leasesCrossThreads();
    void wrapForLibavRefersToThePlanes_data();
    void wrapForLibavRefersToThePlanes();
    void freeingAWrappedFrameReturnsItsLease();
    void wrapForLibavWithoutTexture();
};

void TstDxTexturePool::limitAndReuse()
{
    DxTexturePool pool(DxDevice::acquireShared(), 64, 32, gpu::Format::BGRA8, 0x28, 2);
    QCOMPARE(pool.capacity(), 2);
    auto a = pool.acquire();
    auto b = pool.acquire();
    QVERIFY(a && b);
    QCOMPARE(pool.createdCount(), 2);
    QCOMPARE(pool.leasedCount(), 2);
    QString why;
    // Capacity is 2 and both textures are out, so the third request returns null at once with a
    // reason instead of waiting for a lease to come back.
    QVERIFY(!pool.acquire(&why));
    QCOMPARE(why, QStringLiteral("texture pool 64x32 is at its limit (2 textures, all leased)"));
    QVERIFY(!pool.acquire(nullptr));

    // The raw pointer is kept only to compare addresses after the lease is gone; it does not hold
    // the texture.
    gpu::Texture *aTexture = a->texture.get();
    a.reset();
    QCOMPARE(pool.leasedCount(), 1);
    auto c = pool.acquire(&why);
    QVERIFY(c);
    QCOMPARE(c->texture.get(), aTexture);
    // Still 2: the returned texture was handed out again, not replaced by a new one.
    QCOMPARE(pool.createdCount(), 2);
    QCOMPARE(c->width, 64);
    QCOMPARE(c->height, 32);
    QCOMPARE(c->format, gpu::Format::BGRA8);
    QCOMPARE(c->texture->desc().bindFlags, 0x28u);
}

// Keeping c leased while all 3 textures exist forces the next two requests to be served from the
// returned ones. Last-in first-out reuse would give tb first and fail.
void TstDxTexturePool::releaseOrderIsFirstInFirstOut()
{
    DxTexturePool pool(DxDevice::acquireShared(), 16, 16, gpu::Format::NV12, 0x28, 3);
    auto a = pool.acquire();
    auto b = pool.acquire();
    auto c = pool.acquire();
    gpu::Texture *ta = a->texture.get(), *tb = b->texture.get();
    a.reset();
    b.reset();
    auto first = pool.acquire();
    auto second = pool.acquire();
    QCOMPARE(first->texture.get(), ta);
    QCOMPARE(second->texture.get(), tb);
}

// With a capacity of 1, an acquire can only succeed once the last copy of the lease has been
// dropped, so resetting the original alone must change nothing.
void TstDxTexturePool::copiesOfALeaseCountOnce()
{
    DxTexturePool pool(DxDevice::acquireShared(), 8, 8, gpu::Format::BGRA8, 0x28, 1);
    auto lease = pool.acquire();
    auto copy = lease;
    auto another = copy;
    QCOMPARE(pool.leasedCount(), 1);
    lease.reset();
    QCOMPARE(pool.leasedCount(), 1);
    QVERIFY(!pool.acquire());
    copy.reset();
    another.reset();
    QCOMPARE(pool.leasedCount(), 0);
    QVERIFY(pool.acquire());
}

void TstDxTexturePool::poolDestroyedWhileLeasesAreHeld()
{
    // Weak pointers watch the textures without keeping them alive, so expired() tells exactly when
    // the last owner let go.
    std::weak_ptr<gpu::Texture> idle, held;
    std::shared_ptr<DxTexture> a, b;
    {
        DxTexturePool pool(DxDevice::acquireShared(), 8, 8, gpu::Format::BGRA8, 0x28, 3);
        auto c = pool.acquire();
        a = pool.acquire();
        b = pool.acquire();
        idle = c->texture;
        held = a->texture;
        c.reset(); // back in the pool, idle
        QVERIFY(!idle.expired());
    }
    // Idle textures go with the pool; leased ones stay usable.
    QVERIFY(idle.expired());
    QVERIFY(!held.expired());
    QCOMPARE(a->width, 8);
    // Writing through the lease after the pool's destruction checks that the texture memory is
    // still there, not just the pointer.
    a->texture->plane(0)[0] = 42;
    a.reset();
    // Not queued anywhere: released with the lease.
    QVERIFY(held.expired());
    // Returning a lease must also work when there is no pool left to return it to.
    b.reset();
}

// The zero-capacity row fixes the order of the checks: the limit is tested before the device, so a
// pool lacking both reports the limit.
void TstDxTexturePool::poolWithoutDevice_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<QString>("error");
    QTest::newRow("capacity 2") << 2 << "texture pool has no device";
    QTest::newRow("capacity 0") << 0 << "texture pool 8x8 is at its limit (0 textures, all leased)";
}

void TstDxTexturePool::poolWithoutDevice()
{
    QFETCH(int, capacity);
    QFETCH(QString, error);
    // This has to be registered before the constructor runs, since the warning is issued there;
    // the test also fails if the message never comes.
    QTest::ignoreMessage(QtWarningMsg, "texture pool created without a device; every acquire() will fail");
    DxTexturePool pool(nullptr, 8, 8, gpu::Format::BGRA8, 0x28, capacity);
    QString why;
    QVERIFY(!pool.acquire(&why));
    QCOMPARE(why, error);
    QCOMPARE(pool.leasedCount(), 0);
    QCOMPARE(pool.createdCount(), 0);
}

// NV12 stores one chroma pair for each 2x2 block of pixels, so a width of 15 is refused. The
// failed attempt must not use up one of the 4 places, or repeated failures would exhaust the pool.
void TstDxTexturePool::creationFailureChangesNoCounter()
{
    DxTexturePool pool(DxDevice::acquireShared(), 15, 8, gpu::Format::NV12, 0x28, 4);
    QString why;
    QVERIFY(!pool.acquire(&why));
    QCOMPARE(why, QStringLiteral("NV12 texture size 15x8 must be even"));
    QCOMPARE(pool.leasedCount(), 0);
    QCOMPARE(pool.createdCount(), 0);
}

void TstDxTexturePool::leasesCrossThreads()
{
    // Taken on one thread, returned on others, many times: the books balance
    // and the pool never makes more than its capacity.
    DxTexturePool pool(DxDevice::acquireShared(), 32, 32, gpu::Format::BGRA8, 0x28, 4);
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    // Four threads make 500 rounds each, 2000 requests in all, and each holds at most one lease at
    // a time.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto lease = pool.acquire();
                if (!lease) {
                    ++refused;
                    continue;
                }
                // The lease is moved, not copied, into the inner thread, so its last reference is
                // dropped there and the return happens on a thread other than the one that took
                // it.
                std::thread([l = std::move(lease)]() mutable { l.reset(); }).join();
            }
        });
    for (auto &t : threads)
        t.join();
    QCOMPARE(pool.leasedCount(), 0);
    QVERIFY(pool.createdCount() <= 4);
}

// The enums travel as plain ints, which QFETCH can read without registering a metatype.
void TstDxTexturePool::wrapForLibavRefersToThePlanes_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("pixelFormat");
    QTest::newRow("bgra") << int(gpu::Format::BGRA8) << int(AV_PIX_FMT_BGRA);
    QTest::newRow("nv12") << int(gpu::Format::NV12) << int(AV_PIX_FMT_NV12);
}

void TstDxTexturePool::wrapForLibavRefersToThePlanes()
{
    QFETCH(int, format);
    QFETCH(int, pixelFormat);
    DxTexturePool pool(DxDevice::acquireShared(), 48, 20, gpu::Format(format), 0x28, 1);
    auto lease = pool.acquire();
    AVFrame *frame = wrapForLibav(lease);
    QVERIFY(frame);
    QCOMPARE(frame->format, pixelFormat);
    QCOMPARE(frame->width, 48);
    QCOMPARE(frame->height, 20);
    QCOMPARE(frame->data[0], lease->texture->plane(0, 0));
    QCOMPARE(frame->linesize[0], lease->texture->rowPitch());
    // NV12 keeps interleaved chroma in a second plane with the same row pitch as the luma; BGRA
    // has no second plane to compare.
    if (pixelFormat == AV_PIX_FMT_NV12) {
        QCOMPARE(frame->data[1], lease->texture->plane(0, 1));
        QCOMPARE(frame->linesize[1], lease->texture->rowPitch());
    }
    QVERIFY(!av_frame_is_writable(frame)); // libav must not scribble on a texture
    av_frame_free(&frame);
}

// The frame and its clone share one buffer reference, so the pool's only texture must stay leased
// until both are freed, even though the caller's own lease is dropped first.
void TstDxTexturePool::freeingAWrappedFrameReturnsItsLease()
{
    DxTexturePool pool(DxDevice::acquireShared(), 16, 16, gpu::Format::NV12, 0x28, 1);
    auto lease = pool.acquire();
    gpu::Texture *texture = lease->texture.get();
    AVFrame *frame = wrapForLibav(lease);
    AVFrame *ref = av_frame_clone(frame); // as an encoder keeps a reference
    lease.reset();
    QCOMPARE(pool.leasedCount(), 1);
    av_frame_free(&frame);
    QCOMPARE(pool.leasedCount(), 1);
    QVERIFY(!pool.acquire());
    av_frame_free(&ref);
    QCOMPARE(pool.leasedCount(), 0);
    auto again = pool.acquire();
    QVERIFY(again);
    QCOMPARE(again->texture.get(), texture);
}

// Covers both ways of having no texture: a null lease, and a lease object whose texture pointer is
// empty. An ignored message is used up by one occurrence, hence one registration per call.
void TstDxTexturePool::wrapForLibavWithoutTexture()
{
    QTest::ignoreMessage(QtWarningMsg, "wrapForLibav: no texture");
    QVERIFY(!wrapForLibav({}));
    auto empty = std::make_shared<DxTexture>();
    QTest::ignoreMessage(QtWarningMsg, "wrapForLibav: no texture");
    QVERIFY(!wrapForLibav(empty));
}

VELMARINTH_TEST_MAIN_CORE(TstDxTexturePool)
#include "tst_dxtexturepool.moc"
