// Whether the device's own H.264 recording path works on this machine: a tiny
// trial take with the real writer, once per process.

#include "recording/dx/DxCaptureEncoder.h"
#include "recording/dx/DxCaptureEncoderProbe_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <mutex>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcRecordingDxCapenc)

namespace velmarinth::recording::dx {
namespace {

// Guards the three cached values below. It stays locked for the whole trial, so a second thread
// asking meanwhile waits and then reads the finished answer.
std::mutex g_probeMutex;
bool g_probed = false;
bool g_available = false;
QString g_reason;

// Both sides are even, as NV12 stores its colour at half resolution in each direction.
constexpr int kProbeWidth = 320;
constexpr int kProbeHeight = 240;
constexpr std::uint32_t kProbePixel = 0xFF2060C0; // opaque blue: bytes C0 60 20 FF

// The reason is filled in for success as well as failure, since isAvailable logs it and hands it
// out either way.
struct Outcome {
    bool available = false;
    QString reason;
};

Outcome unavailable(const QString &reason)
{
    return Outcome{false, reason};
}

// Runs from the cheap checks to the costly one: device, capabilities, then a real three-frame
// file, and last the question of which encoder did the work. The first failure ends it with its
// own reason. The timer is started by the caller, so the reported time covers all of these steps.
Outcome runProbe(const QElapsedTimer &timer)
{
    QString error;
    std::shared_ptr<DxDevice> device = DxDevice::acquireShared(&error);
    if (!device)
        return unavailable(QStringLiteral("no hardware D3D11 device: ") + error);
    const DxCaps &caps = device->caps();
    const QString adapter = device->adapterName();
    if (!caps.video)
        return unavailable(QStringLiteral("no ID3D11VideoDevice on \"%1\"").arg(adapter));
    if (!caps.nv12RT)
        return unavailable(QStringLiteral("no NV12 render-target textures on \"%1\"").arg(adapter));
    if (!caps.nv12VPout)
        return unavailable(QStringLiteral("the video processor on \"%1\" cannot output NV12").arg(adapter));
    if (!caps.bgraVPin)
        return unavailable(QStringLiteral("the video processor on \"%1\" cannot take BGRA input").arg(adapter));

    // Fetched before the trial because the verdict at the end compares the encoder actually used
    // with these names.
    QStringList listed = CaptureEncoderProbe::deviceEncoders();
    listed.removeDuplicates();

    // The trial file lives in a private (0700) folder of its own, never
    // under a guessable name in the shared temporary folder.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/velmarinth-probe-XXXXXX"));
    if (!folder.isValid())
        return unavailable(QStringLiteral("a sink writer with a D3D manager could not be opened: no private temporary folder (%1)")
                               .arg(folder.errorString()));
    const QString path = folder.filePath(QStringLiteral("velmarinth-capenc-probe-%1.mp4").arg(QCoreApplication::applicationPid()));

    DxCaptureEncoder encoder;
    CaptureEncoderProbe::markAsProbe(encoder);
    DxCaptureEncoder::Config config;
    config.path = path;
    config.width = kProbeWidth;
    config.height = kProbeHeight;
    config.fps = 30;
    config.bitrate = 2000000;
    if (!encoder.open(device, config, &error))
        return unavailable(QStringLiteral("a sink writer with a D3D manager could not be opened: ") + error);

    const QString encoderDescription = CaptureEncoderProbe::encoderDescription(encoder);
    const QString samplesDescription = CaptureEncoderProbe::samplesDescription(encoder);

    gpu::TexturePtr input = device->createTexture(kProbeWidth, kProbeHeight, gpu::Format::BGRA8,
                                                  gpu::kBindRenderTargetShaderResource, &error);
    if (input) {
        // One 32-bit value per pixel, 76,800 in all, so the row pitch passed to the upload is 320
        // * 4 = 1280 bytes.
        const std::vector<std::uint32_t> pixels(std::size_t(kProbeWidth) * kProbeHeight, kProbePixel);
        // The device context is shared, so the upload holds its mutex. The lock ends with this
        // block, before the encoder is given any frame.
        std::lock_guard<std::mutex> lock(device->contextMutex());
        // A failed upload drops the texture, so it leaves through the same exit as a failed
        // creation, where the encoder is aborted.
        if (!device->context()->updateSubresource(input.get(), 0, nullptr, pixels.data(), kProbeWidth * 4, &error))
            input.reset();
    }
    if (!input) {
        encoder.abort();
        return unavailable(QStringLiteral("CreateTexture2D (probe BGRA %1x%2) failed: ").arg(kProbeWidth).arg(kProbeHeight)
                           + error);
    }

    // Frames 0 and 1 are encoded from the texture and frame 2 repeats the last one, so both ways
    // of adding a frame are tried. The indices must run on in this order, and the first failure
    // skips the rest.
    if (!encoder.writeFrame(input.get(), 0, &error) || !encoder.writeFrame(input.get(), 1, &error)
        || !encoder.repeatLastFrame(2, &error)) {
        encoder.abort();
        return unavailable(QStringLiteral("the probe take failed: ") + error);
    }
    if (!encoder.finish(&error))
        return unavailable(QStringLiteral("the probe take could not be finished: ") + error);

    // The size is read after finish(), when the file is complete, and before the file is removed.
    // A missing file also counts as size 0.
    const qint64 size = QFileInfo(path).size();
    QFile::remove(path);
    if (size <= 0)
        return unavailable(QStringLiteral("the probe file is empty after Finalize"));

    const bool exposed = CaptureEncoderProbe::encoderFound(encoder);
    const QString name = CaptureEncoderProbe::encoderName(encoder);
    const bool isListed = !name.isEmpty() && listed.contains(name, Qt::CaseSensitive);
    // With the encoder exposed, it must report itself as hardware or carry a listed name; an empty
    // name never matches. With it hidden, one registered hardware encoder is enough. So a software
    // encoder that is exposed and unlisted is refused even when the list has entries, while a
    // hidden one passes with the same list.
    const bool trusted = exposed ? (CaptureEncoderProbe::encoderHardware(encoder) || isListed) : !listed.isEmpty();
    if (!trusted) {
        // Reaching this with a hidden encoder means the list was empty, which is why the message
        // can say that none is registered.
        if (!exposed)
            return unavailable(QStringLiteral("no hardware H.264 encoder MFT is registered (MFTEnumEx) and the sink writer does not expose its encoder"));
        if (!listed.isEmpty())
            return unavailable(QStringLiteral("the sink writer chose a software H.264 encoder (%1) although hardware encoders are registered (%2)")
                                   .arg(encoderDescription, listed.join(QStringLiteral(", "))));
        return unavailable(QStringLiteral("no hardware H.264 encoder MFT on this machine; the sink writer used %1").arg(encoderDescription));
    }
    return Outcome{true,
                   QStringLiteral("GPU recorder available on \"%1\": %2; samples via %3; hardware transforms enabled; "
                                  "registered hardware encoders: %4; probe %5x%6, 3 frames, %7 bytes in %8 ms")
                       .arg(adapter, encoderDescription, samplesDescription,
                            listed.isEmpty() ? QStringLiteral("none listed") : listed.join(QStringLiteral(", ")))
                       .arg(kProbeWidth).arg(kProbeHeight).arg(size).arg(timer.elapsed())};
}

} // namespace

// The first call pays for the trial and later ones return its stored result. A failure is kept as
// well, so a device that becomes usable later is not noticed until the program restarts.
bool DxCaptureEncoder::isAvailable(QString *why)
{
    std::lock_guard<std::mutex> lock(g_probeMutex);
    if (g_probed) {
        if (why)
            *why = g_reason;
        return g_available;
    }
    g_probed = true;
    QElapsedTimer timer;
    timer.start();
    const Outcome outcome = runProbe(timer);
    g_available = outcome.available;
    g_reason = outcome.reason;
    if (g_available)
        qCInfo(lcRecordingDxCapenc).noquote() << "available:" << g_reason;
    else
        qCWarning(lcRecordingDxCapenc).noquote() << "unavailable:" << g_reason;
    // The caller may pass null when only the yes or no matters.
    if (why)
        *why = g_reason;
    return g_available;
}

} // namespace velmarinth::recording::dx
