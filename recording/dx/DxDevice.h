#pragma once
// The one video device of the process and its capabilities.
//
// DxDevice wraps the software video device of platform/gpu: textures in CPU
// memory, an immediate context, and the context mutex that orders work on
// them across threads. acquireShared() creates it on first use and hands out
// shared references; it lives until the program exits.
//
// Threads:
// - acquireShared, caps, adapterName, device, createTexture and waitForGpu
//   are safe from any thread.
// - contextMutex(): hold it around every sequence of immediate-context calls
//   that must not interleave with another thread's (a copy and its flush, a
//   clear before a blit, a copy before a map). It is not recursive, and the
//   video processor's blit takes it itself: a holder never calls blit (nor
//   anything that blits: the canvas, the encoders).
// - Single context calls made without it are still safe: the context locks
//   each call on its own.

#include "platform/gpu/Device.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>

struct AVBufferRef;

namespace velmarinth::recording::dx {

namespace gpu = velmarinth::platform::gpu;

// What the device can do, decided once at creation.
struct DxCaps {
    bool hwAdapter = false;   // an adapter of its own, not a refused software renderer
    bool video = false;       // conversion and scaling between textures
    bool nv12RT = false;      // NV12 textures can be render targets
    bool nv12VPout = false;   // the video processor writes NV12
    bool bgraVPin = false;    // the video processor reads BGRA
    bool d3d11vaH264 = false; // hardware H.264 decoding for the mirror decoder; never on this platform
    bool h264Decode = false;  // the export's H.264 frame source (DxFrameSource) decodes on this device

    // "hwAdapter=%1 video=%2 nv12RT=%3 nv12VPout=%4 bgraVPin=%5 d3d11vaH264=%6 h264Decode=%7", each 1 or 0.
    QString toString() const;
};

class DxDevice {
public:
    // The process-wide device; empty with the reason in error when none can
    // be made. A failure is not cached: the next call tries again.
    static std::shared_ptr<DxDevice> acquireShared(QString *error = nullptr);

    ~DxDevice();
    DxDevice(const DxDevice &) = delete;
    DxDevice &operator=(const DxDevice &) = delete;

    gpu::Device *device() const;
    // The immediate context; use it under contextMutex() (see above).
    gpu::ImmediateContext *context() const;
    std::mutex &contextMutex() const;
    // The libav hardware device context for hardware decoding: always null
    // here, since the device does not decode (caps().d3d11vaH264 is false).
    AVBufferRef *hwDeviceContext() const { return nullptr; }
    QString adapterName() const;
    const DxCaps &caps() const;

    // A default-usage texture with one array slice. Textures that need
    // another usage, CPU access, several slices or a shared id are created
    // by their users directly on device().
    gpu::TexturePtr createTexture(int width, int height, gpu::Format format, std::uint32_t bindFlags,
                                  QString *error = nullptr);

    // True once all work submitted before the call has finished. Work on
    // this device completes inside each call, so this returns at once.
    bool waitForGpu(int timeoutMs);

private:
    DxDevice();
    struct Impl;
    std::unique_ptr<Impl> m_d;
};

} // namespace velmarinth::recording::dx
