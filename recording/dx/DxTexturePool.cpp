/*
 * Hands out textures of one size and format and takes them back for reuse. acquire() prefers an
 * idle texture and creates a new one only below the capacity; the lease it returns is a shared_ptr
 * whose deleter queues the texture again. Pool and leases share one PoolState, so leases may
 * outlive the pool. wrapForLibav() lets an AVFrame hold a lease too, which keeps the texture out
 * of the pool until libav drops the frame's buffer.
 */
#include "recording/dx/DxTexturePool.h"

#include "platform/ErrorOut.h"

#include <QLoggingCategory>

#include <deque>
#include <mutex>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

Q_LOGGING_CATEGORY(lcRecordingDxPool, "velmarinth.recording.dx.pool")

namespace velmarinth::recording::dx {
namespace {

// While the pool lives, created equals free.size() plus leased, provided each lease still holds
// its texture when it ends: two leased and one idle make created 3. created never goes down, so it
// is what the capacity limits.
struct PoolState {
    std::mutex mutex;
    std::shared_ptr<DxDevice> device;
    int width = 0;
    int height = 0;
    gpu::Format format = gpu::Format::Unknown;
    std::uint32_t bindFlags = 0;
    int capacity = 0;
    std::deque<gpu::TexturePtr> free;
    int created = 0;
    int leased = 0;
    bool alive = true;
};

// Returns the texture to its pool when the last copy of a lease goes.
struct LeaseDeleter {
    std::shared_ptr<PoolState> state;

    void operator()(DxTexture *record) const
    {
        gpu::TexturePtr texture = std::move(record->texture);
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            --state->leased;
            if (state->alive && texture)
                state->free.push_back(std::move(texture));
        }
        // A texture not queued (the pool is gone) is released here, outside the lock.
        texture.reset();
        delete record;
    }
};

} // namespace

struct DxTexturePool::Impl {
    std::shared_ptr<PoolState> state;
};

DxTexturePool::DxTexturePool(std::shared_ptr<DxDevice> device, int width, int height, gpu::Format format,
                             std::uint32_t bindFlags, int capacity)
    : m_d(std::make_unique<Impl>())
{
    m_d->state = std::make_shared<PoolState>();
    PoolState &s = *m_d->state;
    if (!device)
        qCWarning(lcRecordingDxPool) << "texture pool created without a device; every acquire() will fail";
    s.device = std::move(device);
    s.width = width;
    s.height = height;
    s.format = format;
    s.bindFlags = bindFlags;
    s.capacity = capacity;
}

DxTexturePool::~DxTexturePool()
{
    PoolState &s = *m_d->state;
    std::deque<gpu::TexturePtr> idle;
    {
        // A lease ending at the same moment either queues its texture before the swap, and it is
        // freed with idle, or finds alive false and frees it itself.
        std::lock_guard<std::mutex> lock(s.mutex);
        s.alive = false;
        idle.swap(s.free);
        if (s.leased > 0)
            qCDebug(lcRecordingDxPool) << "pool" << s.width << "x" << s.height << "destroyed with" << s.leased
                                       << "leases outstanding; they release their textures themselves";
    }
    idle.clear();
}

std::shared_ptr<DxTexture> DxTexturePool::acquire(QString *error)
{
    PoolState &s = *m_d->state;
    std::lock_guard<std::mutex> lock(s.mutex);
    gpu::TexturePtr texture;
    if (!s.free.empty()) {
        texture = std::move(s.free.front());
        s.free.pop_front();
    } else {
        if (s.created >= s.capacity) {
            setError(error, QStringLiteral("texture pool %1x%2 is at its limit (%3 textures, all leased)")
                                .arg(s.width).arg(s.height).arg(s.capacity));
            return {};
        }
        if (!s.device) {
            setError(error, QStringLiteral("texture pool has no device"));
            return {};
        }
        // Runs with the pool locked, so other acquires and ending leases wait; a failed creation
        // leaves the counts unchanged.
        texture = s.device->createTexture(s.width, s.height, s.format, s.bindFlags, error);
        if (!texture)
            return {};
        ++s.created;
    }
    ++s.leased;
    auto *record = new DxTexture{std::move(texture), s.width, s.height, s.format};
    return std::shared_ptr<DxTexture>(record, LeaseDeleter{m_d->state});
}

int DxTexturePool::leasedCount() const
{
    std::lock_guard<std::mutex> lock(m_d->state->mutex);
    return m_d->state->leased;
}

int DxTexturePool::capacity() const
{
    return m_d->state->capacity; // fixed at construction
}

int DxTexturePool::createdCount() const
{
    std::lock_guard<std::mutex> lock(m_d->state->mutex);
    return m_d->state->created;
}

namespace {

// Called by libav when the last reference to the buffer goes, on whichever thread that happens.
// Deleting this copy may be what ends the lease.
void releaseLeaseCopy(void *opaque, std::uint8_t *)
{
    delete static_cast<std::shared_ptr<DxTexture> *>(opaque);
}

} // namespace

// Describes the texture's memory as a frame without copying pixels. The caller owns the frame and
// frees it with av_frame_free; null comes back for an empty lease or a failed libav allocation.
AVFrame *wrapForLibav(const std::shared_ptr<DxTexture> &lease)
{
    if (!lease || !lease->texture) {
        qCWarning(lcRecordingDxPool) << "wrapForLibav: no texture";
        return nullptr;
    }
    const gpu::Texture &tex = *lease->texture;
    AVFrame *frame = av_frame_alloc();
    if (!frame)
        return nullptr;
    auto *copy = new std::shared_ptr<DxTexture>(lease);
    // The read-only flag makes av_frame_make_writable() copy the data first, which leaves the
    // leased pixels alone.
    frame->buf[0] = av_buffer_create(tex.plane(0, 0), tex.slicePitch(), releaseLeaseCopy, copy,
                                     AV_BUFFER_FLAG_READONLY);
    // libav doesn't run the callback for a buffer it failed to make, so copy is deleted by hand.
    if (!frame->buf[0]) {
        delete copy;
        av_frame_free(&frame);
        return nullptr;
    }
    frame->width = lease->width;
    frame->height = lease->height;
    frame->data[0] = tex.plane(0, 0);
    frame->linesize[0] = tex.rowPitch();
    if (tex.format() == gpu::Format::NV12) {
        frame->format = AV_PIX_FMT_NV12;
        frame->data[1] = tex.plane(0, 1);
        // Interleaved chroma rows are as long as luma rows: 1920 pixels have 960 pairs of 2 bytes.
        frame->linesize[1] = tex.rowPitch();
    } else {
        frame->format = AV_PIX_FMT_BGRA;
    }
    return frame;
}

} // namespace velmarinth::recording::dx
