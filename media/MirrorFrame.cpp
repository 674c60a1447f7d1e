/*
 * Holds a picture in one of three forms (an RGB32 image, a decoder's picture or a device texture)
 * and turns it into pixels on request. Requests look in the frame's caches first, then convert,
 * scale in memory or read the texture back through a staging copy. Texture access is bracketed by
 * acquiring and releasing the keyed mutex with key 0. The pool lends its slots out through shared
 * pointers whose deleter marks the slot free again, so a slot's caches are cleared at each
 * acquire. Scaled read-backs of all frames of a pool share one set of render targets.
 */
#include "media/MirrorFrame.h"

#include "platform/ErrorOut.h"
#include "recording/dx/DxDevice.h"
#include "recording/dx/DxVideoProcessor.h"

#include <QList>
#include <QLoggingCategory>
#include <QMutex>
#include <QPair>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

Q_LOGGING_CATEGORY(lcMediaMirrorFrame, "velmarinth.media.mirrorframe")

namespace velmarinth::media {

using recording::dx::DxDevice;
using recording::dx::DxVideoProcessor;

// At most one of pixels, picture and backing is set, and none in an empty frame. The first two are
// set before the frame is handed out and stay as they are; the mutex covers readbackImage and
// scaledCache, which change while consumers use the frame.
struct MirrorFrameData {
    QImage pixels; // CPU frames made from an image
    std::shared_ptr<const MirrorFramePicture> picture; // CPU frames made from a picture
    mutable QMutex mutex;
    QImage readbackImage; // the texture read back, or the picture converted in full
    QList<QPair<QSize, QImage>> scaledCache; // oldest first, at most kScaledCacheSize
    std::shared_ptr<MirrorFrameBacking> backing;
};

namespace {

constexpr int kReadbackWaitMs = 500;
constexpr qsizetype kScaledCacheSize = 2;
constexpr std::size_t kMaxScaleTargets = 4;

// A render target and a CPU-readable twin of one size. They belong to the pool rather than to a
// frame, so successive frames scaled to the same size reuse them.
struct ScaleTarget {
    QSize size;
    gpu::TexturePtr target;
    gpu::TexturePtr staging;
    std::uint64_t lastUse = 0;
};

// Shared by a pool and every backing it made: the device, the video
// processor and the scale targets of scaled read-backs.
struct PoolShared {
    std::shared_ptr<DxDevice> device;
    std::unique_ptr<DxVideoProcessor> videoProcessor;
    std::mutex mutex; // serialises scaled read-backs (they share the targets)
    std::vector<ScaleTarget> scaleTargets;
    std::uint64_t useClock = 0;
};

// Starts from the source's own description because a resource copy needs equal size and format.
// The bind and misc flags are cleared since a staging texture can be neither bound to the pipeline
// nor shared.
gpu::TexturePtr makeStagingTexture(DxDevice &device, const gpu::TextureDesc &of, QString *error)
{
    gpu::TextureDesc desc = of;
    desc.usage = gpu::Usage::Staging;
    desc.bindFlags = 0;
    desc.cpuAccessFlags = gpu::CpuAccessRead;
    desc.miscFlags = 0;
    QString why;
    gpu::TexturePtr staging = device.device() ? device.device()->createTexture(desc, &why) : nullptr;
    if (!staging)
        setError(error, QStringLiteral("staging %1x%2: %3")
                            .arg(desc.width).arg(desc.height).arg(why.isEmpty() ? QStringLiteral("no device") : why));
    return staging;
}

// Copies the source into the staging texture and reads the staging memory
// into a new RGB32 image.
bool mapToImage(DxDevice &device, gpu::Texture *source, gpu::Texture *staging, int width, int height, QImage *out,
                QString *error)
{
    gpu::ImmediateContext *context = device.context();
    if (!context) {
        setError(error, QStringLiteral("no device context"));
        return false;
    }
    {
        // The context is locked twice, once for the copy and once for the map, so other users of
        // the device can run while the image is allocated. The staging texture keeps its content
        // in between because the callers hold the lock that guards it: the frame's mutex for a
        // full read-back, the shared mutex for a scaled one.
        std::lock_guard<std::mutex> lock(device.contextMutex());
        QString why;
        if (!context->copyResource(staging, source, &why)) {
            setError(error, QStringLiteral("CopyResource failed: %1").arg(why));
            return false;
        }
        context->flush();
    }

    QImage image(width, height, QImage::Format_RGB32);
    if (image.isNull()) {
        setError(error, QStringLiteral("QImage %1x%2 allocation failed").arg(width).arg(height));
        return false;
    }

    {
        std::lock_guard<std::mutex> lock(device.contextMutex());
        gpu::MappedSubresource mapped;
        QString why;
        if (!context->map(staging, 0, gpu::MapMode::Read, &mapped, &why)) {
            setError(error, QStringLiteral("Map failed: %1").arg(why));
            return false;
        }
        const std::size_t rowBytes = std::size_t(width) * 4;
        // Rows are copied one at a time because the mapped pitch may be wider than the pixels. A
        // row of 1366 pixels has 5464 bytes, and the next row starts at rowPitch, not at 5464.
        for (int y = 0; y < height; ++y)
            std::memcpy(image.scanLine(y), mapped.data + std::size_t(y) * std::size_t(mapped.rowPitch), rowBytes);
        context->unmap(staging, 0);
    }
    *out = std::move(image);
    return true;
}

class DxBacking final : public MirrorFrameBacking {
public:
    DxBacking(std::shared_ptr<PoolShared> shared, gpu::TexturePtr texture, int width, int height)
        : m_shared(std::move(shared)), m_texture(std::move(texture)), m_width(width), m_height(height)
    {
    }

    ~DxBacking() override
    {
        // The textures go before the shared state, which may hold the last reference to the device
        // they were made on.
        m_staging.reset();
        m_texture.reset();
        m_shared.reset();
    }

    // Called under the frame's mutex, which also guards m_staging.
    bool readback(QImage *out, QString *error) override
    {
        // Made at the first read-back and kept as long as the backing. The texture behind a
        // backing never changes, so the staging copy always fits it.
        if (!m_staging) {
            m_staging = makeStagingTexture(*m_shared->device, m_texture->desc(), error);
            if (!m_staging)
                return false;
        }
        return mapToImage(*m_shared->device, m_texture.get(), m_staging.get(), m_width, m_height, out, error);
    }

    bool readbackScaled(QSize size, QImage *out, QString *error) override
    {
        PoolShared &shared = *m_shared;
        std::lock_guard<std::mutex> lock(shared.mutex);

        auto it = std::find_if(shared.scaleTargets.begin(), shared.scaleTargets.end(),
                               [&](const ScaleTarget &t) { return t.size == size; });
        if (it == shared.scaleTargets.end()) {
            // Both textures are complete before the list is touched, so a failure leaves the
            // existing targets usable.
            ScaleTarget fresh;
            fresh.size = size;
            fresh.target = shared.device->createTexture(size.width(), size.height(), gpu::Format::BGRA8,
                                                        gpu::kBindRenderTargetShaderResource, error);
            if (!fresh.target)
                return false;
            fresh.staging = makeStagingTexture(*shared.device, fresh.target->desc(), error);
            if (!fresh.staging)
                return false;
            if (shared.scaleTargets.size() >= kMaxScaleTargets) {
                // The target unused for longest makes room. With lastUse values 7, 3, 9 and 5 the
                // second entry is replaced, and it then gets the next clock value below.
                it = std::min_element(shared.scaleTargets.begin(), shared.scaleTargets.end(),
                                      [](const ScaleTarget &a, const ScaleTarget &b) { return a.lastUse < b.lastUse; });
                *it = std::move(fresh);
            } else {
                shared.scaleTargets.push_back(std::move(fresh));
                // Appending may move the vector's storage, so the iterator is taken again.
                it = shared.scaleTargets.end() - 1;
            }
        }
        it->lastUse = ++shared.useClock;

        if (!shared.videoProcessor->blit(m_texture.get(), 0, false, QRect(0, 0, m_width, m_height), it->target.get(),
                                         0, false, QRect(QPoint(0, 0), size), error, false, false))
            return false;
        return mapToImage(*shared.device, it->target.get(), it->staging.get(), size.width(), size.height(), out,
                          error);
    }

    gpu::Texture *texture() const override { return m_texture.get(); }
    gpu::KeyedMutex *keyedMutex() const override { return m_texture->keyedMutex(); }
    std::uint64_t sharedHandle() const override { return m_texture->sharedId(); }

    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    std::shared_ptr<PoolShared> m_shared;
    gpu::TexturePtr m_texture;
    gpu::TexturePtr m_staging;
    int m_width;
    int m_height;
};

} // namespace

// ---- TextureLock ----

MirrorFrame::TextureLock::TextureLock(TextureLock &&other) noexcept : m_backing(std::move(other.m_backing)) {}

MirrorFrame::TextureLock &MirrorFrame::TextureLock::operator=(TextureLock &&other) noexcept
{
    // Without this check, assigning a lock to itself would release the mutex it is meant to keep.
    // The lock held so far is released before the other one is taken over, and the moved-from lock
    // ends up empty and releases nothing.
    if (this != &other) {
        release();
        m_backing = std::move(other.m_backing);
    }
    return *this;
}

MirrorFrame::TextureLock::~TextureLock()
{
    release();
}

void MirrorFrame::TextureLock::release()
{
    // The mutex is released while m_backing still keeps the texture alive. Clearing the pointer
    // afterwards makes a second call, such as the destructor's after an explicit release, do
    // nothing.
    if (m_backing) {
        // Key 0 again, because each acquire here waits for key 0; a release with another key would
        // leave them waiting until their timeout.
        if (gpu::KeyedMutex *mutex = m_backing->keyedMutex())
            mutex->release(0);
        m_backing.reset();
    }
}

// ---- MirrorFrame ----

MirrorFrame::MirrorFrame() : m_d(std::make_unique<MirrorFrameData>()) {}

// Defined here because the unique_ptr needs the complete MirrorFrameData to delete it, and the
// header only declares that type.
MirrorFrame::~MirrorFrame() = default;

MirrorFramePtr MirrorFrame::fromImage(const QImage &image)
{
    // The private constructor rules out make_shared. If the image is null, the frame stays as
    // constructed, with an empty size that scaledImage and imageAt test for.
    std::shared_ptr<MirrorFrame> frame(new MirrorFrame);
    if (!image.isNull()) {
        frame->m_d->pixels =
            image.format() == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_RGB32);
        frame->m_size = frame->m_d->pixels.size();
    }
    return frame;
}

MirrorFramePtr MirrorFrame::fromPicture(const QSize &size, std::shared_ptr<const MirrorFramePicture> picture)
{
    std::shared_ptr<MirrorFrame> frame(new MirrorFrame);
    if (picture && !size.isEmpty()) {
        frame->m_d->picture = std::move(picture);
        frame->m_size = size;
    }
    return frame;
}

bool MirrorFrame::keepsPicture() const
{
    return bool(m_d->picture);
}

bool MirrorFrame::hasTexture() const
{
    return bool(m_d->backing);
}

gpu::Texture *MirrorFrame::texture() const
{
    return m_d->backing ? m_d->backing->texture() : nullptr;
}

std::uint64_t MirrorFrame::sharedHandle() const
{
    return m_d->backing ? m_d->backing->sharedHandle() : 0;
}

MirrorFrame::TextureLock MirrorFrame::lockTexture(int timeoutMs) const
{
    if (!m_d->backing)
        return {};
    gpu::KeyedMutex *mutex = m_d->backing->keyedMutex();
    // A lock object is built only after the acquire succeeded, so a non-empty TextureLock always
    // owns the key and may release it. The frame's mutex is not taken, so a long wait here does
    // not hold up readers of the cached images.
    if (!mutex || !mutex->acquire(0, timeoutMs))
        return {};
    return TextureLock(m_d->backing);
}

QImage MirrorFrame::image() const
{
    // Held to the end so that a second caller waits for the running conversion and then finds its
    // result in readbackImage instead of repeating it.
    QMutexLocker lock(&m_d->mutex);
    if (!m_d->pixels.isNull())
        return m_d->pixels;
    if (!m_d->readbackImage.isNull())
        return m_d->readbackImage;
    if (m_d->picture) {
        QImage converted = m_d->picture->toImage(m_size);
        if (converted.isNull()) {
            qCWarning(lcMediaMirrorFrame) << "the decoded picture could not be converted";
            return {};
        }
        m_d->readbackImage = converted;
        return converted;
    }
    if (!m_d->backing)
        return {};

    gpu::KeyedMutex *mutex = m_d->backing->keyedMutex();
    if (!mutex || !mutex->acquire(0, kReadbackWaitMs)) {
        qCWarning(lcMediaMirrorFrame) << "readback: the frame's texture is busy";
        return {};
    }
    QImage out;
    QString error;
    const bool ok = m_d->backing->readback(&out, &error);
    // Released before the result is checked, so a failed read-back gives the key back too.
    mutex->release(0);
    if (!ok) {
        qCWarning(lcMediaMirrorFrame).noquote() << "readback:" << error;
        return {};
    }
    m_d->readbackImage = out;
    return out;
}

QImage MirrorFrame::scaledImage(const QSize &target) const
{
    if (m_size.isEmpty() || target.isEmpty())
        return {};
    // A 1920x1080 frame asked to fit 500x500 gives 500x281, and clearing the lowest bit makes that
    // 500x280. The lower bound of 2 covers very small targets, where a side could otherwise become
    // 0.
    const QSize fitted = m_size.scaled(target, Qt::KeepAspectRatio);
    const QSize size(std::max(2, fitted.width() & ~1), std::max(2, fitted.height() & ~1));
    if (size.width() >= m_size.width() && size.height() >= m_size.height())
        return image();
    if (m_d->picture) {
        // A kept picture not yet converted in full is converted straight to the small size, which
        // spares the full-size image. If the full image already exists, the code goes on and
        // scales that.
        QMutexLocker lock(&m_d->mutex);
        if (m_d->readbackImage.isNull()) {
            // imageAt locks the same mutex, and a QMutex is not recursive, so calling it with the
            // lock held would deadlock.
            lock.unlock();
            return imageAt(size);
        }
    }

    // Pixels already in memory (a CPU frame, or a texture frame read back
    // in full, as the decoder does for every frame) are scaled in memory:
    // on this platform's software video device that is several times faster
    // than a scaling blit. Pixels only on the device are scaled there.
    QImage cached;
    {
        QMutexLocker lock(&m_d->mutex);
        for (const auto &entry : std::as_const(m_d->scaledCache))
            if (entry.first == size)
                return entry.second;
        // Copying a QImage only shares its data, so the slow scaling below can run without the
        // lock while this copy keeps the pixels alive.
        cached = m_d->pixels.isNull() ? m_d->readbackImage : m_d->pixels;
    }

    QImage result;
    if (!cached.isNull()) {
        // The size is already fitted, so the ratio must not be applied again: keeping it would
        // turn 500x280 into 497x280, and the image would no longer match the size it is cached
        // under.
        result = cached.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } else if (m_d->backing) {
        QString error;
        bool ok = false;
        // The frame's mutex is not held during the device work, so two threads may scale to the
        // same size at once. The cache is therefore searched again before the result is stored.
        gpu::KeyedMutex *mutex = m_d->backing->keyedMutex();
        if (!mutex || !mutex->acquire(0, kReadbackWaitMs)) {
            error = QStringLiteral("the frame's texture is busy");
        } else {
            ok = m_d->backing->readbackScaled(size, &result, &error);
            mutex->release(0);
        }
        if (!ok) {
            qCWarning(lcMediaMirrorFrame).noquote().nospace()
                << "scaled readback " << size.width() << "x" << size.height() << ": " << error;
            return {};
        }
    } else {
        return {};
    }

    QMutexLocker lock(&m_d->mutex);
    for (const auto &entry : std::as_const(m_d->scaledCache))
        if (entry.first == size)
            return entry.second; // another thread made it meanwhile
    // The entry added first leaves, however recently it was read: with A and B cached, adding C
    // leaves B and C.
    if (m_d->scaledCache.size() >= kScaledCacheSize)
        m_d->scaledCache.removeFirst();
    m_d->scaledCache.append(qMakePair(size, result));
    return result;
}

QImage MirrorFrame::imageAt(const QSize &size) const
{
    if (!m_d->picture || size.isEmpty() || m_size.isEmpty())
        return {};
    // Each side is limited on its own, so 4000x500 asked of a 1920x1080 frame becomes 1920x500.
    // The limited size is also the cache key, and holdsImageAt must limit in the same way to find
    // the entry.
    const QSize wanted = size.boundedTo(m_size);
    // The full size is kept in readbackImage and takes neither of the two cache places. This call
    // has to come before the lock below because image() takes the same mutex.
    if (wanted == m_size)
        return image();
    QMutexLocker lock(&m_d->mutex);
    for (const auto &entry : std::as_const(m_d->scaledCache))
        if (entry.first == wanted)
            return entry.second;
    // Converted with the mutex held, unlike the scaling in scaledImage, so no other thread can add
    // this size meanwhile and no second search is needed.
    QImage converted = m_d->picture->toImage(wanted);
    if (converted.isNull())
        return {};
    if (m_d->scaledCache.size() >= kScaledCacheSize)
        m_d->scaledCache.removeFirst();
    m_d->scaledCache.append(qMakePair(wanted, converted));
    return converted;
}

bool MirrorFrame::holdsImageAt(const QSize &size) const
{
    if (!m_d->picture || size.isEmpty() || m_size.isEmpty())
        return false;
    const QSize wanted = size.boundedTo(m_size);
    // This can wait for a conversion in progress, which holds the same mutex. A true answer may
    // also go stale, since later requests for other sizes can push the entry out.
    QMutexLocker lock(&m_d->mutex);
    if (wanted == m_size)
        return !m_d->readbackImage.isNull();
    return std::any_of(m_d->scaledCache.cbegin(), m_d->scaledCache.cend(),
                       [&](const auto &entry) { return entry.first == wanted; });
}

// ---- MirrorFramePool ----

struct MirrorFramePool::State {
    std::shared_ptr<PoolShared> shared;
    mutable std::mutex mutex; // slotList, the frames' textures and both counters
    // The slot owns its frame for as long as the state lives; pointers handed out only borrow it.
    // acquire sets held, and the pointer's deleter clears it.
    struct Slot {
        std::unique_ptr<MirrorFrame> frame;
        bool held = false;
    };
    std::vector<Slot> slotList;
    // Both counters are incremented before use, so the first value given out is 1 and 0 remains
    // the mark of a frame that did not come from a pool.
    std::uint64_t serialCounter = 0;
    std::uint64_t textureCounter = 0;
};

MirrorFramePool::MirrorFramePool(std::shared_ptr<DxDevice> device, int count) : m_d(std::make_shared<State>())
{
    m_d->shared = std::make_shared<PoolShared>();
    m_d->shared->device = device;
    m_d->shared->videoProcessor = std::make_unique<DxVideoProcessor>(device);
    // A count below 2 is raised to 2. The list is never resized afterwards, which keeps the slot
    // indexes in the deleters valid and lets size() read the length without the mutex.
    m_d->slotList.resize(std::size_t(std::max(count, 2)));
    for (State::Slot &slot : m_d->slotList)
        slot.frame.reset(new MirrorFrame);
}

// Frames still held keep the state (their slotList, textures and the shared
// read-back resources) alive through their deleters.
MirrorFramePool::~MirrorFramePool() = default;

int MirrorFramePool::freeCount() const
{
    std::lock_guard<std::mutex> lock(m_d->mutex);
    return int(std::count_if(m_d->slotList.begin(), m_d->slotList.end(), [](const State::Slot &s) { return !s.held; }));
}

int MirrorFramePool::size() const
{
    return int(m_d->slotList.size());
}

MirrorFramePtr MirrorFramePool::acquire(int width, int height, QString *error)
{
    if (width < 2 || height < 2) {
        setError(error, QStringLiteral("bad size %1x%2").arg(width).arg(height));
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_d->mutex);

    const QSize wanted(width, height);
    State::Slot *chosen = nullptr;
    std::size_t index = 0;
    // One pass finds the best free slot: the first free one is remembered, and a free one that
    // already has a texture of the wanted size ends the search. With slot 0 free at 1280x720, slot
    // 1 held and slot 2 free at 1920x1080, a request for 1920x1080 takes slot 2 and creates no
    // texture.
    for (std::size_t i = 0; i < m_d->slotList.size(); ++i) {
        State::Slot &slot = m_d->slotList[i];
        if (slot.held)
            continue;
        if (slot.frame->m_d->backing && slot.frame->m_size == wanted) {
            chosen = &slot;
            index = i;
            break;
        }
        if (!chosen) {
            chosen = &slot;
            index = i;
        }
    }
    if (!chosen) {
        setError(error, QStringLiteral("all %1 frames are held by consumers").arg(m_d->slotList.size()));
        return nullptr;
    }

    MirrorFrame &frame = *chosen->frame;
    // Each failure in this block returns before the frame or its slot is changed, so the slot
    // stays free with its former texture and size.
    if (!frame.m_d->backing || frame.m_size != wanted) {
        gpu::TextureDesc desc;
        desc.width = width;
        desc.height = height;
        desc.format = gpu::Format::BGRA8;
        desc.usage = gpu::Usage::Default;
        desc.bindFlags = gpu::kBindRenderTargetShaderResource;
        desc.miscFlags = gpu::MiscSharedKeyedMutex;
        QString why;
        DxDevice *device = m_d->shared->device.get();
        gpu::TexturePtr texture = device && device->device() ? device->device()->createTexture(desc, &why) : nullptr;
        if (!texture) {
            setError(error, QStringLiteral("shared BGRA %1x%2: %3")
                                .arg(width).arg(height).arg(why.isEmpty() ? QStringLiteral("no device") : why));
            return nullptr;
        }
        if (!texture->keyedMutex()) {
            setError(error, QStringLiteral("the texture has no keyed mutex"));
            return nullptr;
        }
        if (!texture->sharedId()) {
            setError(error, QStringLiteral("the texture has no shared handle"));
            return nullptr;
        }
        // Anyone still holding the former backing, such as a TextureLock, keeps that texture
        // alive. The backing refers to PoolShared and not to State, because State owns the frames
        // and a reference back to it would form a cycle that is never freed.
        frame.m_d->backing = std::make_shared<DxBacking>(m_d->shared, std::move(texture), width, height);
        frame.m_size = wanted;
        frame.m_textureId = ++m_d->textureCounter;
    }
    {
        QMutexLocker frameLock(&frame.m_d->mutex);
        // The caches still show the slot's previous picture and would otherwise be returned for
        // the new one, even when the texture itself is reused.
        frame.m_d->readbackImage = QImage();
        frame.m_d->scaledCache.clear();
    }
    frame.m_serial = ++m_d->serialCounter;
    chosen->held = true;

    // The slot comes back when the last holder lets go, on whatever thread
    // that is; the deleter keeps the pool's state alive until then.
    std::shared_ptr<State> state = m_d;
    // The deleter frees no memory, it only marks the slot as free. Its copy of the state is
    // destroyed after the call returns, so even when it is the last reference the mutex is
    // unlocked before it goes away.
    return MirrorFramePtr(&frame, [state, index](const MirrorFrame *) {
        std::lock_guard<std::mutex> slotLock(state->mutex);
        state->slotList[index].held = false;
    });
}

} // namespace velmarinth::media
