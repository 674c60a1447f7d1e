#pragma once
// A bounded pool of same-size textures handed out as leases.
//
// A lease is a std::shared_ptr<DxTexture>; copies share it and the texture
// goes back to the pool when the last copy is destroyed, on whatever thread
// that is. Textures are created lazily, at most `capacity` of them, and
// reused first-in first-out. A full pool fails acquire() instead of growing:
// the capacity bounds memory and pushes back on a producer that runs ahead.
//
// Threads: every member is safe from any thread; the pool's state is under
// one mutex that never takes the device's context mutex. Leases may outlive
// the pool: they then free their texture instead of queueing it.

#include "recording/dx/DxDevice.h"

#include <QString>

#include <cstdint>
#include <memory>

struct AVFrame;

namespace velmarinth::recording::dx {

// The leased record: immutable while leased.
struct DxTexture {
    gpu::TexturePtr texture;
    int width = 0;
    int height = 0;
    gpu::Format format = gpu::Format::Unknown;
};

class DxTexturePool {
public:
    // An empty device is accepted (with a warning); every acquire then fails.
    DxTexturePool(std::shared_ptr<DxDevice> device, int width, int height, gpu::Format format,
                  std::uint32_t bindFlags, int capacity);
    ~DxTexturePool();
    DxTexturePool(const DxTexturePool &) = delete;
    DxTexturePool &operator=(const DxTexturePool &) = delete;

    // A lease, or empty with the reason in error:
    // "texture pool %1x%2 is at its limit (%3 textures, all leased)",
    // "texture pool has no device", or the device's texture error.
    std::shared_ptr<DxTexture> acquire(QString *error = nullptr);

    int leasedCount() const;
    int capacity() const;
    // Textures created so far (never decreases).
    int createdCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_d;
};

// A libav frame over the lease's planes, without a copy: AV_PIX_FMT_BGRA or
// AV_PIX_FMT_NV12 at the lease's size, with a read-only buffer that holds a
// copy of the lease. The texture stays out of its pool until libav lets go of
// the last reference to the frame's buffer. The caller frees the frame with
// av_frame_free. Null for an empty lease ("wrapForLibav: no texture" is
// logged) or when libav cannot allocate.
AVFrame *wrapForLibav(const std::shared_ptr<DxTexture> &lease);

} // namespace velmarinth::recording::dx
