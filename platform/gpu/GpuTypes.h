#pragma once
// Plain descriptions shared by the software video device: pixel formats,
// usages and flags of textures, and the capabilities a switch can force off.
//
// The numeric values follow the Direct3D 11 / DXGI numbering the rest of the
// program reasons in (format 87 is BGRA, 103 is NV12, bind 0x28 is render
// target plus shader resource), so texts such as "format 87" and "bind 0x28"
// mean the same thing everywhere.

#include <cstdint>

namespace velmarinth::platform::gpu {

enum class Format : std::uint32_t {
    Unknown = 0,
    BGRA8 = 87, // 4 bytes per pixel: B, G, R, A in memory (QImage::Format_RGB32 / ARGB32 order)
    NV12 = 103, // a full-size 8-bit Y plane, then an interleaved CbCr plane of half width and height
};

// Formats numbered 100..110 are the YUV family; everything else counts as RGB.
constexpr bool isYuvFormat(std::uint32_t format) { return format >= 100 && format <= 110; }
constexpr bool isYuvFormat(Format format) { return isYuvFormat(std::uint32_t(format)); }

enum class Usage {
    Default, // engine memory: written and read by copies, the video processor, the raster and encoders
    Staging, // CPU-visible: the only usage that may be mapped
};

// Bind flags: what engines may do with a texture.
enum BindFlag : std::uint32_t {
    BindShaderResource = 0x8,
    BindRenderTarget = 0x20,
    BindVideoEncoder = 0x400,
};
inline constexpr std::uint32_t kBindRenderTargetShaderResource = BindRenderTarget | BindShaderResource; // 0x28

enum CpuAccessFlag : std::uint32_t {
    CpuAccessWrite = 0x10000,
    CpuAccessRead = 0x20000,
};

enum MiscFlag : std::uint32_t {
    MiscShared = 0x2,             // the texture gets a process-wide shared id
    MiscSharedKeyedMutex = 0x100, // a shared id and a keyed mutex
};

// What the device can do with a format (see Device::formatSupport).
enum FormatSupportFlag : std::uint32_t {
    SupportTexture2D = 0x20,
    SupportRenderTarget = 0x4000,
    SupportVideoProcessorOutput = 0x10000000,
    SupportVideoProcessorInput = 0x20000000,
};

// The largest texture side the device accepts; it also bounds the memory a
// size taken from outside input can ask for.
inline constexpr int kMaxTextureSide = 16384;

struct TextureDesc {
    int width = 0;
    int height = 0;
    Format format = Format::Unknown;
    int arraySize = 1;
    Usage usage = Usage::Default;
    std::uint32_t bindFlags = 0;
    std::uint32_t cpuAccessFlags = 0;
    std::uint32_t miscFlags = 0;
};

// A rectangle of texels: left/top inclusive, right/bottom exclusive.
struct Box {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// A mapped sub-resource. For NV12 the CbCr plane starts rowPitch * height
// bytes after data and uses the same row pitch.
struct MappedSubresource {
    std::uint8_t *data = nullptr;
    int rowPitch = 0;
    int depthPitch = 0; // bytes of the whole sub-resource
};

enum class MapMode { Read, Write, ReadWrite };

// Capabilities the device provides and that an environment switch can force
// off for testing the fallbacks (see Switches.h).
enum class Capability {
    Device,      // the device itself: creation fails
    HwAdapter,   // the adapter reports itself a software renderer and is refused
    Video,       // no video processing on the device
    Nv12RenderTarget,
    Nv12VideoProcessorOutput,
    BgraVideoProcessorInput,
    Encoder,     // the device's own H.264 encoder
    Preview,     // the GPU editor preview
    Export,      // the GPU composite export
    Decoder,     // the device's H.264 frame source for exports (the mirror decoder never uses it)
};

} // namespace velmarinth::platform::gpu
