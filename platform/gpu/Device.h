#pragma once
// The software video device: the adapter that stands in for a Direct3D 11
// GPU on this platform. Textures live in CPU memory; the engines that work on
// them (colour conversion and scaling on libswscale, drawing on QPainter,
// H.264 encoding on libx264) are the program's own, in recording/dx.
//
// The device reports every capability it really provides; the switches of
// Switches.h force single capabilities off for tests. Hardware video decoding
// is not among its capabilities.
//
// Ownership and threads: a Device lives in a std::shared_ptr; textures do not
// keep it alive and stay valid without it. All members are safe from any
// thread: the description fields are fixed at creation, createTexture and
// openSharedTexture lock what they touch, and the immediate context locks
// each call (see ImmediateContext.h).

#include "platform/gpu/ImmediateContext.h"
#include "platform/gpu/Texture.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace velmarinth::platform::gpu {

class Device {
public:
    // Creates a device. Fails only when the "device" switch is on.
    static std::shared_ptr<Device> create(QString *error = nullptr);

    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    QString adapterName() const { return m_adapterName; }
    // True when the "hwadapter" switch made the adapter a software renderer
    // (the program refuses those, as it would refuse WARP).
    bool isSoftwareRenderer() const { return m_softwareRenderer; }
    // The feature level the device implements, 0xB100 (11.1).
    std::uint32_t featureLevel() const { return 0xB100; }
    // Video processing (conversion and scaling between textures).
    bool hasVideo() const { return m_video; }
    // FormatSupportFlag bits for a format; 0 for formats the device lacks.
    std::uint32_t formatSupport(Format format) const;

    // Validates the description and allocates zeroed memory. Fails with a
    // readable reason for a bad description, a size above kMaxTextureSide, an
    // NV12 render target with the "nv12rt" switch on, or when memory runs out.
    TexturePtr createTexture(const TextureDesc &desc, QString *error = nullptr);

    // The texture behind a shared id, from any device of the process, as long
    // as some holder keeps it alive.
    TexturePtr openSharedTexture(std::uint64_t sharedId, QString *error = nullptr);

    ImmediateContext *immediateContext() { return &m_context; }

private:
    Device() = default;

    QString m_adapterName;
    bool m_softwareRenderer = false;
    bool m_video = true;
    bool m_nv12RenderTarget = true;
    bool m_nv12VpOut = true;
    bool m_bgraVpIn = true;
    ImmediateContext m_context;
};

} // namespace velmarinth::platform::gpu
