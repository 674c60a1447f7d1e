// The shared device and the software device layer under it: creation once
// per process, capabilities, texture rules, the immediate context, keyed
// mutexes and shared ids.

#include "platform/gpu/Device.h"
#include "recording/dx/DxDevice.h"
#include "tests/dx/DxTestUtil.h"
#include "tests/support/TestMain.h"

#include <QSet>

#include <atomic>
#include <thread>
#include <vector>

using namespace velmarinth::recording::dx;
using namespace velmarinth::test::dx;
namespace gpu = velmarinth::platform::gpu;

// Checks two layers: DxDevice, which adds its own size rules and error prefix, and the gpu device
// and context beneath it, reached through device() and context(). Each test acquires the shared
// device itself, so the tests depend on no order. Most refusals are checked by their text, which
// shows that the intended rule fired and not another one.
class TstDxDevice : public QObject {
    Q_OBJECT

private slots:
    void sharedDeviceIsCreatedOnceAcrossThreads();
    void capabilitiesAreAllPresentExceptHardwareDecoding();
    void createTextureChecks_data();
    void createTextureChecks();
    void createTextureWithoutErrorPointer();
    void layerRejectsBadDescriptions_data();
    void layerRejectsBadDescriptions();
    void textureLayoutKeepsPlanesApart();
    void stagingMapRules();
    void copiesAndUpdates();
    void copyChecksRegions();
    void clearFillsRenderTarget();
    void keyedMutexTimesOutAndCrossesThreads();
    void sharedIdOpensOnAnotherDevice();
    void waitForGpuIsImmediate();
};

void TstDxDevice::sharedDeviceIsCreatedOnceAcrossThreads()
{
    // One element per thread, sized before the threads start, so they write side by side without a
    // lock.
    std::vector<std::shared_ptr<DxDevice>> got(8);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Holds the threads until all have been started, so their first calls to
            // acquireShared() come as close together as possible.
            while (!go.load())
                std::this_thread::yield();
            got[size_t(i)] = DxDevice::acquireShared();
        });
    go = true;
    for (auto &t : threads)
        t.join();
    QVERIFY(got[0]);
    for (const auto &dev : got)
        QCOMPARE(dev.get(), got[0].get());
    // A later call must join the same device. The vector still holds references, so the device is
    // certainly alive here.
    QCOMPARE(DxDevice::acquireShared().get(), got[0].get());
}

void TstDxDevice::capabilitiesAreAllPresentExceptHardwareDecoding()
{
    auto dev = DxDevice::acquireShared();
    QVERIFY(dev);
    // Compares the whole line, so a capability that is added, renamed or reordered shows up here.
    // The one 0 goes with the null hwDeviceContext() below: there is no hardware decoding to
    // offer.
    QCOMPARE(dev->caps().toString(), QStringLiteral("hwAdapter=1 video=1 nv12RT=1 nv12VPout=1 bgraVPin=1 d3d11vaH264=0 h264Decode=1"));
    QVERIFY(dev->hwDeviceContext() == nullptr);
    QVERIFY(!dev->adapterName().isEmpty());
    QVERIFY(dev->device());
    QVERIFY(dev->context());

    // A default-constructed set reports every capability as absent.
    DxCaps none;
    QCOMPARE(none.toString(), QStringLiteral("hwAdapter=0 video=0 nv12RT=0 nv12VPout=0 bgraVPin=0 d3d11vaH264=0 h264Decode=0"));
}

// Formats are DXGI numbers, 87 for BGRA8 and 103 for NV12. An empty error text marks a row that
// must succeed.
void TstDxDevice::createTextureChecks_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("error");
    QTest::newRow("nv12 odd width") << 63 << 64 << 103 << "NV12 texture size 63x64 must be even";
    QTest::newRow("nv12 odd height") << 64 << 63 << 103 << "NV12 texture size 64x63 must be even";
    QTest::newRow("zero width") << 0 << 64 << 87 << "texture size 0x64 is not positive";
    QTest::newRow("zero width, any height") << 0 << -5 << 87 << "texture size 0x-5 is not positive";
    // 16386 is the first even size above the limit. It passes the checks of DxDevice and is
    // refused by the layer below, so the message has two parts: the description of the call, then
    // the layer's reason after the colon.
    QTest::newRow("beyond the limit") << 16386 << 16 << 87
                                      << "CreateTexture2D 16386x16 format 87 bind 0x28 failed: texture size 16386x16 "
                                         "exceeds the device limit of 16384";
    // Odd sides are fine for BGRA, because the evenness rule belongs to NV12 and its half-size
    // chroma.
    QTest::newRow("bgra ok") << 3 << 5 << 87 << "";
    QTest::newRow("nv12 ok") << 64 << 2 << 103 << "";
}

void TstDxDevice::createTextureChecks()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, format);
    QFETCH(QString, error);
    auto dev = DxDevice::acquireShared();
    // The marker text shows that a successful call leaves the error string alone, so callers must
    // go by the returned texture and not by an empty string.
    QString why = QStringLiteral("untouched");
    gpu::TexturePtr t = dev->createTexture(width, height, gpu::Format(format), gpu::kBindRenderTargetShaderResource, &why);
    if (error.isEmpty()) {
        QVERIFY(t);
        QCOMPARE(why, QStringLiteral("untouched"));
        QCOMPARE(t->width(), width);
        QCOMPARE(t->height(), height);
        QCOMPARE(int(t->format()), format);
        QCOMPARE(t->desc().usage, gpu::Usage::Default);
        QCOMPARE(t->arraySize(), 1);
    } else {
        QVERIFY(!t);
        QCOMPARE(why, error);
    }
}

// Covers one NV12 refusal and one size refusal with a null error pointer, which must be ignored
// and not written through.
void TstDxDevice::createTextureWithoutErrorPointer()
{
    auto dev = DxDevice::acquireShared();
    QVERIFY(!dev->createTexture(63, 64, gpu::Format::NV12, 0x28, nullptr));
    QVERIFY(!dev->createTexture(0, 0, gpu::Format::BGRA8, 0x28, nullptr));
}

// Each row is a valid description apart from one broken rule, so the expected message cannot come
// from another check.
void TstDxDevice::layerRejectsBadDescriptions_data()
{
    QTest::addColumn<int>("usage");
    QTest::addColumn<uint>("bind");
    QTest::addColumn<uint>("cpu");
    QTest::addColumn<uint>("misc");
    QTest::addColumn<int>("arraySize");
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("error");
    const int def = int(gpu::Usage::Default), stg = int(gpu::Usage::Staging);
    QTest::newRow("default with cpu access") << def << 0x28u << uint(gpu::CpuAccessRead) << 0u << 1 << 87
                                             << "default-usage textures have no CPU access";
    // CPU read access is given, as staging needs it, so the bind flag is the only thing wrong.
    QTest::newRow("bound staging") << stg << 0x8u << uint(gpu::CpuAccessRead) << 0u << 1 << 87
                                   << "staging textures cannot be bound (bind 0x8)";
    QTest::newRow("staging without access") << stg << 0u << 0u << 0u << 1 << 87
                                            << "staging textures need CPU read or write access";
    QTest::newRow("shared staging") << stg << 0u << uint(gpu::CpuAccessRead) << uint(gpu::MiscShared) << 1 << 87
                                    << "staging textures cannot be shared";
    QTest::newRow("no slices") << def << 0x28u << 0u << 0u << 0 << 87 << "array size 0 is not within 1..2048";
    // 28 is a real DXGI format, R8G8B8A8_UNORM, but not one that this layer supports.
    QTest::newRow("unknown format") << def << 0x28u << 0u << 0u << 1 << 28 << "texture format 28 is not supported";
}

void TstDxDevice::layerRejectsBadDescriptions()
{
    QFETCH(int, usage);
    QFETCH(uint, bind);
    QFETCH(uint, cpu);
    QFETCH(uint, misc);
    QFETCH(int, arraySize);
    QFETCH(int, format);
    QFETCH(QString, error);
    auto dev = DxDevice::acquireShared();
    gpu::TextureDesc desc;
    desc.width = 16;
    desc.height = 16;
    desc.format = gpu::Format(format);
    desc.usage = gpu::Usage(usage);
    desc.bindFlags = bind;
    desc.cpuAccessFlags = cpu;
    desc.miscFlags = misc;
    desc.arraySize = arraySize;
    QString why;
    // Goes to the layer directly, so the text is the bare reason without the CreateTexture2D
    // prefix that DxDevice puts in front.
    QVERIFY(!dev->device()->createTexture(desc, &why));
    QCOMPARE(why, error);
}

void TstDxDevice::textureLayoutKeepsPlanesApart()
{
    auto dev = DxDevice::acquireShared();
    gpu::TextureDesc desc;
    // A width that is no multiple of 64 forces padding at the end of each row, so code that takes
    // the width for the pitch would show.
    desc.width = 34;
    desc.height = 6;
    desc.format = gpu::Format::NV12;
    desc.arraySize = 3;
    desc.bindFlags = 0x28;
    gpu::TexturePtr t = dev->device()->createTexture(desc);
    QVERIFY(t);
    QVERIFY(t->rowPitch() >= 34);
    QCOMPARE(t->rowPitch() % 64, 0);
    // The chroma plane starts right after the 6 luma rows. With a pitch of 64 that is 384 bytes
    // in.
    QCOMPARE(t->plane(0, 1) - t->plane(0, 0), qsizetype(t->rowPitch()) * 6);
    // A slice needs 6 luma rows and 3 chroma rows of the same pitch, 9 in all.
    QVERIFY(t->slicePitch() >= size_t(t->rowPitch()) * 9);
    QCOMPARE(size_t(t->plane(2, 0) - t->plane(0, 0)), 2 * t->slicePitch());
    // Slices run from 0 to 2 and NV12 has planes 0 and 1. Anything beyond gives a null pointer.
    QVERIFY(!t->plane(3, 0));
    QVERIFY(!t->plane(0, 2));
    QCOMPARE(t->byteSize(), 3 * t->slicePitch());
    // Fresh memory is zero.
    for (int i = 0; i < int(t->slicePitch()); ++i)
        QCOMPARE(int(t->plane(1, 0)[i]), 0);

    gpu::TexturePtr bgra = dev->createTexture(5, 2, gpu::Format::BGRA8, 0x28);
    QVERIFY(!bgra->plane(0, 1));
    // Five pixels take 20 bytes, which are rounded up to the 64-byte row alignment.
    QCOMPARE(bgra->rowPitch(), 64);
}

void TstDxDevice::stagingMapRules()
{
    auto dev = DxDevice::acquireShared();
    gpu::ImmediateContext *ctx = dev->context();
    gpu::TexturePtr def = dev->createTexture(8, 8, gpu::Format::BGRA8, 0x28);
    gpu::MappedSubresource mapped;
    QString why;
    QVERIFY(!ctx->map(def.get(), 0, gpu::MapMode::Read, &mapped, &why));
    QVERIFY(why.contains(QLatin1String("only staging textures map")));

    // Starts from the default texture's description and changes just what staging demands: no bind
    // flags and some CPU access.
    gpu::TextureDesc desc = def->desc();
    desc.usage = gpu::Usage::Staging;
    desc.bindFlags = 0;
    desc.cpuAccessFlags = gpu::CpuAccessRead;
    gpu::TexturePtr readOnly = dev->device()->createTexture(desc);
    QVERIFY(readOnly);
    QVERIFY(ctx->map(readOnly.get(), 0, gpu::MapMode::Read, &mapped));
    // Mapping hands out the texture's own memory, not a copy, and readers must step by rowPitch
    // because rows are padded.
    QCOMPARE(mapped.data, readOnly->plane(0, 0));
    QCOMPARE(mapped.rowPitch, readOnly->rowPitch());
    // Unmapped first, so the two refusals below come from the mode and the index and not from a
    // mapping that is still open.
    ctx->unmap(readOnly.get(), 0);
    // The texture was created with read access alone, so mapping it for writing is refused. The
    // next line asks for subresource 1 of a texture that has one slice.
    QVERIFY(!ctx->map(readOnly.get(), 0, gpu::MapMode::Write, &mapped, &why));
    QVERIFY(!ctx->map(readOnly.get(), 1, gpu::MapMode::Read, &mapped, &why));
}

void TstDxDevice::copiesAndUpdates()
{
    auto dev = DxDevice::acquireShared();
    gpu::ImmediateContext *ctx = dev->context();

    // A BGRA round trip through update, region copy and staging read-back.
    const QImage bars = colourBars(40, 30);
    gpu::TexturePtr src = uploadImage(*dev, bars);
    QVERIFY(src);
    QCOMPARE(readTexture(*dev, src.get()), packedBgra(bars));

    gpu::TexturePtr dst = dev->createTexture(40, 30, gpu::Format::BGRA8, 0x28);
    // Right and bottom are exclusive: the box covers columns 4 to 13 and rows 6 to 15, ten by ten.
    // Placed at (20, 10) it fills columns 20 to 29 and rows 10 to 19, so the checks look at both
    // corners and just outside them.
    const gpu::Box box{4, 6, 14, 16};
    QVERIFY(ctx->copySubresourceRegion(dst.get(), 0, 20, 10, src.get(), 0, &box));
    const QImage out = textureImage(*dev, dst.get());
    QCOMPARE(out.pixel(20, 10), bars.pixel(4, 6));
    QCOMPARE(out.pixel(29, 19), bars.pixel(13, 15));
    QCOMPARE(out.pixel(19, 10), qRgba(0, 0, 0, 0) | 0xff000000u); // untouched: zero memory, read as RGB32
    QCOMPARE(out.pixel(30, 20), 0xff000000u);

    // NV12: whole update then copy into slice 1 of an array.
    QByteArray nv12(16 * 8 * 3 / 2, 0);
    // Multiples of 7 modulo 256 do not repeat within these 192 bytes, so a single misplaced byte
    // is noticed.
    for (int i = 0; i < nv12.size(); ++i)
        nv12[i] = char(i * 7);
    gpu::TexturePtr y = uploadNv12(*dev, nv12, 16, 8);
    QVERIFY(y);
    QCOMPARE(readTexture(*dev, y.get()), nv12);
    gpu::TextureDesc arrayDesc = y->desc();
    arrayDesc.arraySize = 2;
    gpu::TexturePtr array = dev->device()->createTexture(arrayDesc);
    QVERIFY(ctx->copySubresourceRegion(array.get(), 1, 0, 0, y.get(), 0));
    QCOMPARE(readTexture(*dev, array.get(), 1), nv12);
    // Slice 0 must still be zero, which shows that the copy addressed slice 1 alone, in both
    // planes.
    QCOMPARE(readTexture(*dev, array.get(), 0), QByteArray(nv12.size(), 0));

    gpu::TexturePtr whole = dev->createTexture(16, 8, gpu::Format::NV12, 0x28);
    QVERIFY(ctx->copyResource(whole.get(), y.get()));
    QCOMPARE(readTexture(*dev, whole.get()), nv12);
}

void TstDxDevice::copyChecksRegions()
{
    auto dev = DxDevice::acquireShared();
    gpu::ImmediateContext *ctx = dev->context();
    gpu::TexturePtr a = dev->createTexture(16, 16, gpu::Format::NV12, 0x28);
    gpu::TexturePtr b = dev->createTexture(16, 8, gpu::Format::NV12, 0x28);
    gpu::TexturePtr c = dev->createTexture(16, 16, gpu::Format::BGRA8, 0x28);
    QString why;
    QVERIFY(!ctx->copyResource(a.get(), b.get(), &why));
    QVERIFY(why.startsWith(QLatin1String("copyResource: 16x16 format 103")));
    // A texture cannot be copied onto itself as a whole.
    QVERIFY(!ctx->copyResource(a.get(), a.get(), &why));
    QVERIFY(!ctx->copySubresourceRegion(a.get(), 0, 0, 0, c.get(), 0, nullptr, &why));
    QVERIFY(why.contains(QLatin1String("formats 103 and 87 differ")));
    // The region is 4x4 and so even in size. Its odd left edge is what breaks the rule, since a
    // chroma sample covers two columns.
    const gpu::Box odd{1, 0, 5, 4};
    QVERIFY(!ctx->copySubresourceRegion(a.get(), 0, 0, 0, b.get(), 0, &odd, &why));
    QCOMPARE(why, QStringLiteral("copySubresourceRegion: NV12 regions must be even"));
    // The offset is even, so the evenness rule does not apply, but 16 rows starting at row 2
    // cannot fit into 8.
    QVERIFY(!ctx->copySubresourceRegion(b.get(), 0, 0, 2, a.get(), 0, nullptr, &why));
    QVERIFY(why.contains(QLatin1String("does not fit")));
    QVERIFY(!ctx->copySubresourceRegion(a.get(), 1, 0, 0, b.get(), 0, nullptr, &why));
    // Copying within one texture is allowed when the areas are apart. Moving 0..7 to 4 would
    // overlap in 4..7, while moving it to 8 only touches.
    const gpu::Box overlap{0, 0, 8, 8};
    QVERIFY(!ctx->copySubresourceRegion(c.get(), 0, 4, 4, c.get(), 0, &overlap, &why));
    QVERIFY(ctx->copySubresourceRegion(c.get(), 0, 8, 8, c.get(), 0, &overlap, &why));

    QByteArray row(16 * 4, 1);
    const gpu::Box outside{10, 0, 20, 1};
    QVERIFY(!ctx->updateSubresource(c.get(), 0, &outside, row.constData(), 64, &why));
    // A full row of 16 BGRA pixels takes 64 bytes. A pitch of 32 is refused even though only one
    // row is written.
    const gpu::Box inside{0, 0, 16, 1};
    QVERIFY(!ctx->updateSubresource(c.get(), 0, &inside, row.constData(), 32, &why));
    QVERIFY(why.contains(QLatin1String("row pitch 32")));
    QVERIFY(ctx->updateSubresource(c.get(), 0, &inside, row.constData(), 64, &why));
}

void TstDxDevice::clearFillsRenderTarget()
{
    auto dev = DxDevice::acquireShared();
    gpu::TexturePtr t = dev->createTexture(7, 3, gpu::Format::BGRA8, gpu::kBindRenderTargetShaderResource);
    const float colour[4] = {1.0f, 0.5f, 0.0f, 1.0f};
    QVERIFY(dev->context()->clearRenderTarget(t.get(), 0, colour));
    const QByteArray bytes = readTexture(*dev, t.get());
    // The colour is given as R, G, B, A but stored as B, G, R, A, so blue 0 comes first and red
    // 255 third. Green 0.5 is 127.5, which rounds up to 128. All 7 * 3 pixels are checked.
    for (int i = 0; i < 21; ++i) {
        QCOMPARE(quint8(bytes[i * 4 + 0]), quint8(0));
        QCOMPARE(quint8(bytes[i * 4 + 1]), quint8(128));
        QCOMPARE(quint8(bytes[i * 4 + 2]), quint8(255));
        QCOMPARE(quint8(bytes[i * 4 + 3]), quint8(255));
    }
    gpu::TexturePtr notTarget = dev->createTexture(8, 2, gpu::Format::BGRA8, gpu::BindShaderResource);
    QString why;
    QVERIFY(!dev->context()->clearRenderTarget(notTarget.get(), 0, colour, &why));
    // The bind flags do allow a render target here, so it is the format that is refused.
    gpu::TexturePtr nv12 = dev->createTexture(8, 2, gpu::Format::NV12, 0x28);
    QVERIFY(!dev->context()->clearRenderTarget(nv12.get(), 0, colour, &why));
    QCOMPARE(why, QStringLiteral("clearRenderTarget: the texture is not a BGRA render target"));
}

void TstDxDevice::keyedMutexTimesOutAndCrossesThreads()
{
    auto dev = DxDevice::acquireShared();
    gpu::TextureDesc desc;
    desc.width = 4;
    desc.height = 4;
    desc.format = gpu::Format::BGRA8;
    desc.bindFlags = 0x28;
    desc.miscFlags = gpu::MiscSharedKeyedMutex;
    gpu::TexturePtr t = dev->device()->createTexture(desc);
    QVERIFY(t && t->keyedMutex());
    gpu::KeyedMutex *km = t->keyedMutex();
    QVERIFY(!km->release(0)); // not held
    // A new mutex is free under key 0, so even a timeout of 0 ms succeeds.
    QVERIFY(km->acquire(0, 0));
    QVERIFY(km->isHeld());

    QElapsedTimer timer;
    timer.start();
    bool second = true;
    // Joining at once makes the plain bool readable here. The attempt runs on a second thread
    // while this one still holds the mutex, so it must use up its 60 ms and fail.
    std::thread([&] { second = km->acquire(0, 60); }).join();
    QVERIFY(!second);
    QVERIFY(timer.elapsed() >= 55);

    // Released on another thread, the waiter gets it.
    std::atomic<bool> got{false};
    std::thread waiter([&] { got = km->acquire(0, 5000); });
    // The release comes from a thread that never acquired the mutex, so holding it is not tied to
    // a thread. The result is the same if the release happens before the waiter starts to wait.
    std::thread([&] { QThread::msleep(20); km->release(0); }).join();
    waiter.join();
    QVERIFY(got.load());
    // Gives up the hold that the waiter's thread took, and passes the mutex on under key 1.
    QVERIFY(km->release(1));
    QVERIFY(!km->acquire(0, 10)); // released with key 1: key 0 waits
    QVERIFY(km->acquire(1, 0));
    // Hands the mutex back under key 0, the key it started with.
    QVERIFY(km->release(0));

    gpu::TexturePtr plain = dev->createTexture(4, 4, gpu::Format::BGRA8, 0x28);
    QVERIFY(!plain->keyedMutex());
    // 0 means not shared, so a real id must never be 0.
    QCOMPARE(plain->sharedId(), quint64(0));
}

void TstDxDevice::sharedIdOpensOnAnotherDevice()
{
    auto dev = DxDevice::acquireShared();
    gpu::TextureDesc desc;
    desc.width = 6;
    desc.height = 4;
    desc.format = gpu::Format::BGRA8;
    desc.bindFlags = 0x28;
    desc.miscFlags = gpu::MiscSharedKeyedMutex;
    gpu::TexturePtr t = dev->device()->createTexture(desc);
    // A second texture from the same description shows that ids belong to the texture and not to
    // its description.
    gpu::TexturePtr u = dev->device()->createTexture(desc);
    QVERIFY(t->sharedId() != 0);
    QVERIFY(t->sharedId() != u->sharedId());
    const quint64 id = t->sharedId();

    // A presenter's own device opens it: the same memory.
    std::shared_ptr<gpu::Device> other = gpu::Device::create();
    QVERIFY(other);
    gpu::TexturePtr opened = other->openSharedTexture(id);
    QCOMPARE(opened.get(), t.get());

    QString why;
    // Both handles must go. The id lookup does not keep a texture alive, so after the last
    // reference is dropped the same id is no longer found.
    opened.reset();
    t.reset();
    QVERIFY(!other->openSharedTexture(id, &why));
    QCOMPARE(why, QStringLiteral("no shared texture with id %1").arg(id));
    QVERIFY(!other->openSharedTexture(0, &why));
}

void TstDxDevice::waitForGpuIsImmediate()
{
    auto dev = DxDevice::acquireShared();
    QElapsedTimer timer;
    timer.start();
    // A timeout of 0 must succeed too: there is no pending work to wait for, so a zero wait does
    // not count as timed out.
    QVERIFY(dev->waitForGpu(0));
    QVERIFY(dev->waitForGpu(10000));
    // Immediate, not the 10 s it may wait; the bound leaves a loaded,
    // sanitized machine seconds to deschedule the thread.
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
}

VELMARINTH_TEST_MAIN_CORE(TstDxDevice)
#include "tst_dxdevice.moc"
