#pragma once
// A texture of the software video device: CPU memory laid out as the
// program's GPU textures are (one sub-resource per array slice, NV12 with its
// CbCr plane right after the Y plane at the same row pitch).
//
// Ownership and threads: textures live in std::shared_ptr (TexturePtr), made
// only by Device::createTexture; every holder keeps its own copy. The
// description, pitches, shared id and keyed mutex are fixed at creation and
// may be read from any thread. The pixel memory has no lock of its own: like
// GPU memory it is written by the engines (the immediate context's copies,
// the video processor, the raster, the encoders) and its users order that
// work with the device's context mutex, a keyed mutex or by handing the
// texture from one owner to the next. Direct pointer access (plane()) is for
// those engines; everyone else copies or maps a staging texture.

#include "platform/gpu/GpuTypes.h"

#include <QString>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace velmarinth::platform::gpu {

class Device;

// The keyed mutex of a shared texture: a timed mutex with a key. acquire(key)
// succeeds once the mutex is free and was last released with that key; the
// program only ever uses key 0. Any thread may release what another thread
// acquired (it belongs to the texture, not to a thread).
class KeyedMutex {
public:
    KeyedMutex() = default;
    KeyedMutex(const KeyedMutex &) = delete;
    KeyedMutex &operator=(const KeyedMutex &) = delete;

    // Waits up to timeoutMs (0: no wait, negative: forever).
    bool acquire(std::uint64_t key, int timeoutMs);
    // Releases with the key the next acquirer must use. False when not held.
    bool release(std::uint64_t key);
    bool isHeld() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
    std::uint64_t m_key = 0;
};

class Texture {
public:
    ~Texture();
    Texture(const Texture &) = delete;
    Texture &operator=(const Texture &) = delete;

    const TextureDesc &desc() const { return m_desc; }
    int width() const { return m_desc.width; }
    int height() const { return m_desc.height; }
    Format format() const { return m_desc.format; }
    int arraySize() const { return m_desc.arraySize; }

    // Bytes per row of the BGRA or Y plane, and of NV12's CbCr plane.
    int rowPitch() const { return m_rowPitch; }
    // Bytes of one array slice (both planes for NV12).
    std::size_t slicePitch() const { return m_slicePitch; }

    // Engine access to the memory of a slice: plane 0 is BGRA or Y, plane 1
    // NV12's CbCr. Null for a slice or plane that does not exist.
    std::uint8_t *plane(int slice, int plane = 0) const;

    // Non-zero for textures created with MiscShared or MiscSharedKeyedMutex;
    // Device::openSharedTexture resolves it anywhere in the process.
    std::uint64_t sharedId() const { return m_sharedId; }
    // Only for textures created with MiscSharedKeyedMutex, else null.
    KeyedMutex *keyedMutex() const { return m_keyedMutex.get(); }

    // Bytes of pixel memory this texture holds.
    std::size_t byteSize() const { return m_slicePitch * std::size_t(m_desc.arraySize); }

private:
    friend class Device;
    Texture() = default;

    struct FreeDeleter {
        void operator()(std::uint8_t *p) const;
    };

    TextureDesc m_desc;
    int m_rowPitch = 0;
    std::size_t m_slicePitch = 0;
    std::unique_ptr<std::uint8_t, FreeDeleter> m_memory;
    std::uint64_t m_sharedId = 0;
    std::unique_ptr<KeyedMutex> m_keyedMutex;
};

using TexturePtr = std::shared_ptr<Texture>;

} // namespace velmarinth::platform::gpu
