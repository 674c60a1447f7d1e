/*
 * Creates the video device once for the whole process, probes what it can do and hands the same
 * object to later callers. acquireShared does this under a global mutex: it turns down a software
 * renderer or an adapter without video support, fills in the capabilities and only then stores the
 * instance. The accessors read what was settled there, and createTexture checks a size before it
 * asks the device for the texture. Users share one immediate context and the one mutex that orders
 * their work on it.
 */
#include "recording/dx/DxDevice.h"

#include "platform/ErrorOut.h"
#include "platform/gpu/Switches.h"

#include <QLoggingCategory>

extern "C" {
#include <libavcodec/avcodec.h>
}

Q_LOGGING_CATEGORY(lcRecordingDxDevice, "velmarinth.recording.dx.device")

namespace velmarinth::recording::dx {
namespace {

std::mutex g_sharedMutex;
// Set only at the end of a successful acquireShared, so a failed attempt leaves it empty and the
// next call starts over.
std::shared_ptr<DxDevice> g_shared; // the process-wide instance, kept until exit

} // namespace

// Apart from the mutex, these fields are written only while acquireShared builds the object,
// before anyone else can see it. That is why the accessors read them without a lock.
struct DxDevice::Impl {
    std::shared_ptr<gpu::Device> device;
    std::uint32_t featureLevel = 0x9100;
    QString adapterName;
    DxCaps caps;
    mutable std::mutex contextMutex;
};

QString DxCaps::toString() const
{
    const auto b = [](bool v) { return v ? 1 : 0; };
    return QStringLiteral("hwAdapter=%1 video=%2 nv12RT=%3 nv12VPout=%4 bgraVPin=%5 d3d11vaH264=%6 h264Decode=%7")
        .arg(b(hwAdapter)).arg(b(video)).arg(b(nv12RT)).arg(b(nv12VPout)).arg(b(bgraVPin)).arg(b(d3d11vaH264))
        .arg(b(h264Decode));
}

DxDevice::DxDevice() : m_d(std::make_unique<Impl>()) {}

// Defaulted here rather than in the header, because unique_ptr needs the complete Impl to destroy
// it.
DxDevice::~DxDevice() = default;

std::shared_ptr<DxDevice> DxDevice::acquireShared(QString *error)
{
    // Held through the whole creation: two threads that arrive first together get one device, the
    // second waiting for the first to finish.
    std::lock_guard<std::mutex> lock(g_sharedMutex);
    if (g_shared)
        return g_shared;

    // make_shared cannot reach the private constructor, hence the plain new.
    std::shared_ptr<DxDevice> dev(new DxDevice);
    Impl &d = *dev->m_d;
    QString reason;

    // Creation: the adapter must be one of our own, with video processing.
    d.device = gpu::Device::create(&reason);
    if (!d.device) {
        reason = QStringLiteral("D3D11CreateDevice (hardware, BGRA + video) failed: ") + reason;
    } else {
        d.featureLevel = d.device->featureLevel();
        d.adapterName = d.device->adapterName().trimmed();
        d.caps.hwAdapter = !d.device->isSoftwareRenderer();
        if (!d.caps.hwAdapter)
            reason = QStringLiteral("adapter \"%1\" is a software renderer (WARP / Basic Render Driver); refused")
                         .arg(d.adapterName);
        else if (!d.device->hasVideo())
            reason = QStringLiteral("ID3D11VideoDevice/ID3D11VideoContext unavailable on \"%1\"").arg(d.adapterName);
        else
            d.caps.video = true;
    }
    // An empty reason is the success signal from the checks above. On failure dev goes out of
    // scope here and takes the rejected device with it.
    if (!reason.isEmpty()) {
        qCWarning(lcRecordingDxDevice).noquote() << "No usable Direct3D 11 device:" << reason;
        setError(error, reason);
        return {};
    }

    // Capability probe.
    d.caps.nv12VPout = d.device->formatSupport(gpu::Format::NV12) & gpu::SupportVideoProcessorOutput;
    d.caps.bgraVPin = d.device->formatSupport(gpu::Format::BGRA8) & gpu::SupportVideoProcessorInput;
    QString rtError;
    // Support is tested by really creating a small texture, which is dropped at once. A failure
    // only clears the flag; the device is still handed out, so users have to look at caps() first.
    d.caps.nv12RT = bool(dev->createTexture(64, 64, gpu::Format::NV12, gpu::BindRenderTarget, &rtError));
    if (!d.caps.nv12RT)
        qCWarning(lcRecordingDxDevice).noquote() << "NV12 render-target textures unavailable:" << rtError;
    // The device does not decode video, so the mirror decoder takes its
    // software path.
    d.caps.d3d11vaH264 = false;
    // The export's frame source decodes H.264 in libavcodec straight into
    // device textures: a capability of its own, which a switch can turn off.
    d.caps.h264Decode = !gpu::isForcedOff(gpu::Capability::Decoder) && avcodec_find_decoder(AV_CODEC_ID_H264);

    // The feature level packs major and minor into hex digits: 0xb000 is logged as 11.0 and 0x9100
    // as 9.1.
    qCInfo(lcRecordingDxDevice).noquote()
        << QStringLiteral("D3D11 device on \"%1\", feature level %2, caps: %3")
               .arg(d.adapterName,
                    QStringLiteral("%1.%2").arg(d.featureLevel >> 12).arg((d.featureLevel >> 8) & 0xF),
                    d.caps.toString());
    g_shared = dev;
    return dev;
}

gpu::Device *DxDevice::device() const
{
    return m_d->device.get();
}

gpu::ImmediateContext *DxDevice::context() const
{
    return m_d->device ? m_d->device->immediateContext() : nullptr;
}

std::mutex &DxDevice::contextMutex() const
{
    return m_d->contextMutex;
}

QString DxDevice::adapterName() const
{
    return m_d->adapterName;
}

const DxCaps &DxDevice::caps() const
{
    return m_d->caps;
}

gpu::TexturePtr DxDevice::createTexture(int width, int height, gpu::Format format, std::uint32_t bindFlags,
                                        QString *error)
{
    if (!m_d->device) {
        setError(error, QStringLiteral("no device"));
        return {};
    }
    if (width < 1 || height < 1) {
        setError(error, QStringLiteral("texture size %1x%2 is not positive").arg(width).arg(height));
        return {};
    }
    // NV12 stores one chroma sample pair for each 2x2 block of pixels, so an odd side such as 1281
    // would leave a block incomplete.
    if (format == gpu::Format::NV12 && (width % 2 || height % 2)) {
        setError(error, QStringLiteral("NV12 texture size %1x%2 must be even").arg(width).arg(height));
        return {};
    }
    gpu::TextureDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = format;
    desc.bindFlags = bindFlags;
    QString why;
    gpu::TexturePtr texture = m_d->device->createTexture(desc, &why);
    if (!texture)
        setError(error, QStringLiteral("CreateTexture2D %1x%2 format %3 bind 0x%4 failed: %5")
                            .arg(width).arg(height).arg(std::uint32_t(format)).arg(bindFlags, 0, 16).arg(why));
    return texture;
}

bool DxDevice::waitForGpu(int timeoutMs)
{
    Q_UNUSED(timeoutMs);
    return bool(m_d->device);
}

} // namespace velmarinth::recording::dx
