/*
 * Creates the CPU-backed video device, reports what it can do with each format, and allocates its
 * textures. The capability switches are read once, in create, and kept as flags; formatSupport and
 * createTexture then consult those flags, so a device's answers stay the same for its lifetime. A
 * texture request passes through a chain of checks, then the layout arithmetic that relies on
 * them, then the allocation. A texture with a sharing flag is finally registered under an id,
 * through which openSharedTexture finds it again.
 */
#include "platform/gpu/Device.h"

#include "platform/ErrorOut.h"
#include "platform/gpu/SharedTextures_p.h"
#include "platform/gpu/Switches.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace velmarinth::platform::gpu {
namespace {

constexpr int kMaxArraySize = 2048;
constexpr std::size_t kAlignment = 64; // cache line; also what SIMD converters like

// Rounds up to the next multiple by integer division: 400 with alignment 64 gives 463 / 64 = 7, so
// 448. A value that is already a multiple stays as it is.
std::size_t alignUp(std::size_t value, std::size_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

} // namespace

std::shared_ptr<Device> Device::create(QString *error)
{
    if (isForcedOff(Capability::Device)) {
        setError(error, QStringLiteral("the software video device is %1").arg(forcedOffReason(Capability::Device)));
        return {};
    }
    // The constructor is private, so std::make_shared could not reach it; the object is made with
    // new inside this member.
    std::shared_ptr<Device> device(new Device);
    device->m_adapterName = QStringLiteral("Velmarinth software video device (CPU)");
    // Opposite sense to the flags below: here the switch being on sets the flag, there it clears
    // it.
    device->m_softwareRenderer = isForcedOff(Capability::HwAdapter);
    device->m_video = !isForcedOff(Capability::Video);
    device->m_nv12RenderTarget = !isForcedOff(Capability::Nv12RenderTarget);
    device->m_nv12VpOut = !isForcedOff(Capability::Nv12VideoProcessorOutput);
    device->m_bgraVpIn = !isForcedOff(Capability::BgraVideoProcessorInput);
    return device;
}

Device::~Device() = default;

// Builds the mask from the flags set in create. With everything enabled NV12 yields 0x30004020;
// without video processing both video processor bits go, whatever the two finer flags say.
std::uint32_t Device::formatSupport(Format format) const
{
    switch (format) {
    case Format::BGRA8: {
        std::uint32_t bits = SupportTexture2D | SupportRenderTarget;
        if (m_video)
            bits |= SupportVideoProcessorOutput | (m_bgraVpIn ? SupportVideoProcessorInput : 0u);
        return bits;
    }
    case Format::NV12: {
        std::uint32_t bits = SupportTexture2D;
        if (m_nv12RenderTarget)
            bits |= SupportRenderTarget;
        if (m_video) {
            bits |= SupportVideoProcessorInput;
            if (m_nv12VpOut)
                bits |= SupportVideoProcessorOutput;
        }
        return bits;
    }
    case Format::Unknown:
        break;
    }
    return 0;
}

TexturePtr Device::createTexture(const TextureDesc &desc, QString *error)
{
    if (desc.width < 1 || desc.height < 1) {
        setError(error, QStringLiteral("texture size %1x%2 is not positive").arg(desc.width).arg(desc.height));
        return {};
    }
    if (desc.width > kMaxTextureSide || desc.height > kMaxTextureSide) {
        setError(error, QStringLiteral("texture size %1x%2 exceeds the device limit of %3")
                            .arg(desc.width).arg(desc.height).arg(kMaxTextureSide));
        return {};
    }
    // The layout code below treats whatever is not BGRA8 as NV12, so a new format needs its own
    // pitch and row count there before it is let through here.
    if (desc.format != Format::BGRA8 && desc.format != Format::NV12) {
        setError(error, QStringLiteral("texture format %1 is not supported").arg(std::uint32_t(desc.format)));
        return {};
    }
    // One CbCr pair covers 2x2 luma texels, so odd sides would leave half a pair; the height * 3 /
    // 2 below is exact only for even heights.
    if (desc.format == Format::NV12 && (desc.width % 2 || desc.height % 2)) {
        setError(error, QStringLiteral("NV12 texture size %1x%2 must be even").arg(desc.width).arg(desc.height));
        return {};
    }
    if (desc.arraySize < 1 || desc.arraySize > kMaxArraySize) {
        setError(error, QStringLiteral("array size %1 is not within 1..%2").arg(desc.arraySize).arg(kMaxArraySize));
        return {};
    }
    if (desc.usage == Usage::Default && desc.cpuAccessFlags) {
        setError(error, QStringLiteral("default-usage textures have no CPU access"));
        return {};
    }
    if (desc.usage == Usage::Staging) {
        if (desc.bindFlags) {
            setError(error, QStringLiteral("staging textures cannot be bound (bind 0x%1)")
                                .arg(desc.bindFlags, 0, 16));
            return {};
        }
        if (!(desc.cpuAccessFlags & (CpuAccessRead | CpuAccessWrite))) {
            setError(error, QStringLiteral("staging textures need CPU read or write access"));
            return {};
        }
        if (desc.miscFlags & (MiscShared | MiscSharedKeyedMutex)) {
            setError(error, QStringLiteral("staging textures cannot be shared"));
            return {};
        }
    }
    // Refuses what formatSupport does not advertise; the two have to stay in step.
    if (desc.format == Format::NV12 && (desc.bindFlags & BindRenderTarget) && !m_nv12RenderTarget) {
        setError(error, QStringLiteral("NV12 render targets are %1").arg(forcedOffReason(Capability::Nv12RenderTarget)));
        return {};
    }

    const std::size_t bytesPerPixel = desc.format == Format::BGRA8 ? 4 : 1;
    // For NV12 this is the pitch of both planes. A 1920x1080 NV12 texture gets a pitch of 1920,
    // 1620 rows and a slice of 3110400 bytes; a BGRA row of 100 pixels takes 400 bytes and is
    // padded to 448.
    const std::size_t rowPitch = alignUp(std::size_t(desc.width) * bytesPerPixel, kAlignment);
    const std::size_t rows = desc.format == Format::NV12 ? std::size_t(desc.height) * 3 / 2 : std::size_t(desc.height);
    const std::size_t slicePitch = alignUp(rowPitch * rows, kAlignment);
    // std::aligned_alloc wants a size that is a multiple of the alignment, which holds because
    // each slice is rounded up. The size limits above keep a slice within 1 GiB (16384 * 4 *
    // 16384), so it also fits the int that map reports as depthPitch.
    const std::size_t total = slicePitch * std::size_t(desc.arraySize);

    void *memory = std::aligned_alloc(kAlignment, total);
    if (!memory) {
        setError(error, QStringLiteral("out of memory for a %1x%2 texture (%3 bytes)")
                            .arg(desc.width).arg(desc.height).arg(qulonglong(total)));
        return {};
    }
    std::memset(memory, 0, total);

    // The memory has no owner until the texture takes it over below, so a failure here has to free
    // it by hand.
    TexturePtr texture(new (std::nothrow) Texture);
    if (!texture) {
        std::free(memory);
        setError(error, QStringLiteral("out of memory for a texture record"));
        return {};
    }
    texture->m_desc = desc;
    texture->m_rowPitch = int(rowPitch);
    texture->m_slicePitch = slicePitch;
    texture->m_memory.reset(static_cast<std::uint8_t *>(memory));
    if (desc.miscFlags & MiscSharedKeyedMutex)
        texture->m_keyedMutex = std::make_unique<KeyedMutex>();
    // Registration comes after the description, memory and keyed mutex are in place, because it
    // makes the texture reachable through openSharedTexture.
    if (desc.miscFlags & (MiscShared | MiscSharedKeyedMutex))
        texture->m_sharedId = detail::registerSharedTexture(texture);
    return texture;
}

TexturePtr Device::openSharedTexture(std::uint64_t sharedId, QString *error)
{
    // Id 0 means "not shared" and is answered without a lookup.
    TexturePtr texture = sharedId ? detail::lookUpSharedTexture(sharedId) : TexturePtr();
    if (!texture)
        setError(error, QStringLiteral("no shared texture with id %1").arg(qulonglong(sharedId)));
    return texture;
}

} // namespace velmarinth::platform::gpu
