#pragma once
// One decoded picture of the mirrored screen, and the pool that recycles the
// texture-backed ones.
//
// A MirrorFrame is either CPU-backed or texture-backed. A CPU frame holds an
// RGB32 QImage (made by fromImage) or the decoder's own picture (made by
// fromPicture: planar YUV, turned into RGB32 only when pixels are asked for,
// at the size asked). A texture-backed frame is a shared BGRA texture of the
// video device with a keyed mutex and a shared id, lent out by
// MirrorFramePool, into which the decoder converts each picture. Consumers
// open the texture by its shared id on their own device, lock it for their
// own texture work, or ask for pixels: image() (full size), scaledImage()
// (scaled on the device or from pixels in memory) and imageAt() (converted
// straight from a kept picture), each made on demand and cached for this use
// of the frame.
//
// Frames travel as MirrorFramePtr (shared_ptr<const MirrorFrame>). A pool
// frame returns to its pool when the last MirrorFramePtr to it is released,
// so a consumer that keeps a frame holds one of the pool's few slots.
//
// Threads:
// - A frame is immutable once published: the decoder writes a pool frame only
//   between acquire() and handing it out, and the pool touches only free
//   frames. Every member may be called from any thread.
// - The frame's mutex guards its caches; image() holds it for the whole
//   read-back or conversion, including the keyed-mutex wait. The keyed mutex (key 0)
//   guards the texture's pixels between the decoder's conversion, the
//   read-backs and the live view.
// - Lock order: pool mutex, frame mutex, keyed mutex, the pool's shared
//   read-back mutex, the device's context mutex. Nothing takes two of them in
//   another order.

#include "platform/gpu/Texture.h"

#include <QImage>
#include <QMetaType>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>

namespace velmarinth::recording::dx {
class DxDevice;
}

namespace velmarinth::media {

namespace gpu = velmarinth::platform::gpu;

class MirrorFrame;
using MirrorFramePtr = std::shared_ptr<const MirrorFrame>;

// The device storage behind a texture-backed frame.
struct MirrorFrameBacking {
    virtual ~MirrorFrameBacking() = default;
    // Full-size pixels of the texture. The caller holds the keyed mutex.
    virtual bool readback(QImage *out, QString *error) = 0;
    // The texture scaled to exactly `size`. The caller holds the keyed mutex.
    virtual bool readbackScaled(QSize size, QImage *out, QString *error) = 0;
    virtual gpu::Texture *texture() const = 0;
    virtual gpu::KeyedMutex *keyedMutex() const = 0;
    // The texture's process-wide shared id (gpu::Device::openSharedTexture).
    virtual std::uint64_t sharedHandle() const = 0;
};

// The pixels of a CPU frame in the form its decoder made them, converted
// on demand (DecodedPicture is the decoder's).
struct MirrorFramePicture {
    virtual ~MirrorFramePicture() = default;
    // RGB32 of exactly `size`: the frame's size, or smaller (scaled, aspect
    // ratio as asked). Null when it cannot be made. Any thread, several at
    // once.
    virtual QImage toImage(const QSize &size) const = 0;
};

struct MirrorFrameData;

class MirrorFrame {
public:
    // Owns an acquired keyed mutex (key 0) and releases it when destroyed.
    // It keeps the texture alive, not the frame's slot: hold the frame too.
    class TextureLock {
    public:
        TextureLock() = default;
        TextureLock(TextureLock &&other) noexcept;
        TextureLock &operator=(TextureLock &&other) noexcept;
        TextureLock(const TextureLock &) = delete;
        TextureLock &operator=(const TextureLock &) = delete;
        ~TextureLock();

        explicit operator bool() const { return bool(m_backing); }
        void release();

    private:
        friend class MirrorFrame;
        explicit TextureLock(std::shared_ptr<MirrorFrameBacking> backing) : m_backing(std::move(backing)) {}
        std::shared_ptr<MirrorFrameBacking> m_backing;
    };

    ~MirrorFrame();
    MirrorFrame(const MirrorFrame &) = delete;
    MirrorFrame &operator=(const MirrorFrame &) = delete;

    // A CPU frame holding the image as RGB32 (converted when needed). A null
    // image gives a frame without pixels and with an empty size.
    static MirrorFramePtr fromImage(const QImage &image);
    // A CPU frame of `size` whose pixels stay in the picture until asked
    // for. A null picture or an empty size gives a frame without pixels.
    static MirrorFramePtr fromPicture(const QSize &size, std::shared_ptr<const MirrorFramePicture> picture);

    QSize size() const { return m_size; }
    // The pool's acquire count at this frame's last acquire; 0 for CPU frames.
    std::uint64_t serial() const { return m_serial; }
    // The pool's texture-creation count when this frame's texture was made;
    // changes exactly when the texture behind the frame changes (key caches
    // of opened shared textures on it). 0 for CPU frames.
    std::uint64_t textureId() const { return m_textureId; }

    bool hasTexture() const;
    gpu::Texture *texture() const;
    std::uint64_t sharedHandle() const;

    // The texture's keyed mutex, taken with key 0 within timeoutMs; an empty
    // lock when the frame has no texture or the wait runs out.
    TextureLock lockTexture(int timeoutMs) const;

    // The frame's pixels as RGB32: a CPU frame's image, or the texture read
    // back (once per use of the frame, waiting up to 500 ms for the keyed
    // mutex). Null when they cannot be had; a failure is not cached.
    QImage image() const;

    // The frame scaled to fit `target` with its aspect ratio kept, sides
    // rounded down to even (at least 2). Never scaled up: a target at least
    // as large as the frame gives image(). Pixels already in memory are
    // scaled in memory; a texture not yet read back is scaled on the device
    // (waiting up to 500 ms for the keyed mutex). The last two sizes are
    // cached.
    QImage scaledImage(const QSize &target) const;

    // Whether this frame keeps its decoder's picture (fromPicture).
    bool keepsPicture() const;
    // The kept picture converted straight to exactly `size` (at most the
    // frame's size; the aspect ratio is the caller's), for drawing without
    // scaling. Shares scaledImage's cache of two sizes. Null for frames
    // without a kept picture: they scale image() themselves.
    QImage imageAt(const QSize &size) const;
    // Whether imageAt(size) is already made (a view can draw it without a
    // conversion of its own).
    bool holdsImageAt(const QSize &size) const;

private:
    friend class MirrorFramePool;
    MirrorFrame();

    std::unique_ptr<MirrorFrameData> m_d;
    QSize m_size;
    std::uint64_t m_serial = 0;
    std::uint64_t m_textureId = 0;
};

// A fixed set of texture-backed frames on one device. Textures are made when
// a slot is first acquired and re-made when it is acquired at another size;
// free slots of the asked size are preferred.
//
// Threads: acquire, freeCount and size are safe from any thread (one pool
// mutex, held for the whole of acquire). Frames may outlive the pool: they
// keep their textures, the device and the read-back resources until the last
// holder lets go.
class MirrorFramePool {
public:
    MirrorFramePool(std::shared_ptr<recording::dx::DxDevice> device, int count);
    ~MirrorFramePool();
    MirrorFramePool(const MirrorFramePool &) = delete;
    MirrorFramePool &operator=(const MirrorFramePool &) = delete;

    // A free frame with a texture of exactly this size, or null with the
    // reason in error: "bad size %1x%2", "all %1 frames are held by
    // consumers", "shared BGRA %1x%2: <device error>", "the texture has no
    // keyed mutex", "the texture has no shared handle".
    MirrorFramePtr acquire(int width, int height, QString *error = nullptr);

    int freeCount() const;
    int size() const;

private:
    struct State;
    std::shared_ptr<State> m_d;
};

} // namespace velmarinth::media

Q_DECLARE_METATYPE(velmarinth::media::MirrorFramePtr)
