/*
 * Turns the iPhone video and the camera segments into textures for the raster, one lookup per
 * output time. A layer's file is probed, given a decode size and opened as a track, whose source
 * tries the device decoder first and then the CPU decoder with an upload. The track reads forward
 * until it reaches the asked time and holds the newest frame, so times must be asked in rising
 * order. The iPhone layer opens once up front; camera segments open when the timeline first
 * reaches them, and prepare must have run before that.
 */
#include "recording/export/DxExportLayers_p.h"

#include "recording/edit/SmartComposite.h"
#include "recording/export/LayerDecoder.h"

#include <QFileInfo>
#include <QImage>
#include <QLoggingCategory>

#include <algorithm>
#include <mutex>

Q_DECLARE_LOGGING_CATEGORY(lcDxExport)

namespace velmarinth::recording::dx {
namespace {

// Serves as the device decoder's in-flight limit and as the upload pool's size. frameAt reads the
// next lease before it drops the held one, so a single track occupies two for a moment.
constexpr int kLayerInFlight = 8;

QString decodeSizeText(const QSize &size)
{
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

// Meaningful only right after open: active also turns false when a file has played out. It is
// tested first because gpuDecode is false for a source that did not open as well as for the CPU
// path.
const char *howDecoded(const ExportLayerTrack &track)
{
    if (!track.active)
        return "FAILED to start";
    return track.source.gpuDecode() ? "D3D11VA" : "CPU+upload";
}

} // namespace

// Leaves one decoder set on success and none on failure. It may be called again, since the old
// decoder and its error are dropped first.
bool ExportLayerSource::open(const QString &path, double startSec, double durationSec, const QSize &decodeSize, int fps)
{
    close();
    m_error.clear();
    auto gpu = std::make_unique<DxFrameSource>(m_device);
    DxFrameSource::Options options;
    options.startSec = startSec;
    options.durationSec = durationSec;
    options.fps = fps;
    options.outputSize = decodeSize;
    options.maxInFlight = kLayerInFlight;
    if (gpu->open(path, options)) {
        m_gpu = std::move(gpu);
        m_gpuDecode = true;
        return true;
    }
    // Copied before the reset, because the log line and the joint error below need the text after
    // the device decoder is gone.
    const QString gpuError = gpu->errorString();
    gpu.reset();

    auto cpu = std::make_unique<LibavFrameSource>();
    LibavFrameSource::Options cpuOptions;
    cpuOptions.startSec = startSec;
    cpuOptions.durationSec = durationSec;
    cpuOptions.fps = fps;
    cpuOptions.outputSize = decodeSize;
    cpuOptions.decoderThreads = 1;
    if (cpu->start(path, cpuOptions)) {
        // The pool takes the size the started decoder reports, so that its pictures and the
        // textures match.
        const QSize size = cpu->targetSize();
        m_uploadPool = std::make_unique<DxTexturePool>(m_device, size.width(), size.height(), gpu::Format::BGRA8,
                                                       gpu::kBindRenderTargetShaderResource, kLayerInFlight);
        m_cpu = std::move(cpu);
        qCInfo(lcDxExport).noquote() << "track decoded on the CPU and uploaded:" << path << "(" << gpuError << ")";
        return true;
    }
    m_error = QStringLiteral("GPU: %1; CPU: %2").arg(gpuError, cpu->errorString());
    return false;
}

// False covers both the end of the file and a failure. On the CPU path the lease is assigned only
// once the upload has succeeded.
bool ExportLayerSource::readFrame(std::shared_ptr<DxTexture> &lease)
{
    if (m_gpu)
        return m_gpu->readFrame(lease);
    if (!m_cpu)
        return false;
    QImage image;
    if (!m_cpu->readFrame(image))
        return false;
    QString poolError;
    std::shared_ptr<DxTexture> upload = m_uploadPool->acquire(&poolError);
    if (!upload) {
        m_error = poolError;
        return false;
    }
    // On a little-endian machine both 32-bit formats lie in memory as B, G, R, A, the texture's
    // own layout. Converting here, before the context lock is taken, leaves only the copy under
    // the lock.
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
        image = image.convertToFormat(QImage::Format_ARGB32);
    // The upload passes no box and so fills the whole texture; a smaller picture would be read
    // past its end.
    if (image.width() != upload->width || image.height() != upload->height) {
        m_error = QStringLiteral("decoded picture %1x%2 does not fit its %3x%4 texture")
                      .arg(image.width()).arg(image.height()).arg(upload->width).arg(upload->height);
        return false;
    }
    QString error;
    std::lock_guard<std::mutex> lock(m_device->contextMutex());
    if (!m_device->context()->updateSubresource(upload->texture.get(), 0, nullptr, image.constBits(),
                                                int(image.bytesPerLine()), &error)) {
        m_error = QStringLiteral("upload failed: ") + error;
        return false;
    }
    lease = std::move(upload);
    return true;
}

QString ExportLayerSource::errorText() const
{
    // After a failed open neither decoder exists, so the joint text stored here is the only one
    // left.
    if (!m_error.isEmpty())
        return m_error;
    if (m_gpu && !m_gpu->errorString().isEmpty())
        return m_gpu->errorString();
    if (m_cpu)
        return m_cpu->errorString();
    return {};
}

// Keeps m_error, so errorText can still give the reason afterwards; open clears it itself.
void ExportLayerSource::close()
{
    m_gpu.reset();
    m_cpu.reset();
    m_uploadPool.reset();
    m_gpuDecode = false;
}

std::shared_ptr<DxTexture> ExportLayerTrack::frameAt(double t)
{
    const double local = t - offsetSec;
    // Frame n has the nominal time startSec + n / fps. With startSec 0, 30 fps and local 0.1,
    // frames 0 to 3 are read and frame 3 stays; the small allowance keeps rounding from delaying
    // it by one output frame. Frames passed over are decoded and dropped. A failed read ends the
    // track but leaves the last frame in place.
    while (active && local + 0.000001 >= startSec + double(framesRead) / fps) {
        std::shared_ptr<DxTexture> next;
        if (!source.readFrame(next)) {
            active = false;
            break;
        }
        frame = std::move(next);
        ++framesRead;
    }
    if (local < 0)
        return {};
    return frame;
}

std::unique_ptr<ExportLayerTrack> openIphoneLayer(const SmartProject &project, const QSize &target,
                                                  const ExportLayerContext &context)
{
    if (!project.smartCapture || !project.iphone.enabled)
        return {};
    const QString name = QStringLiteral("iPhone");
    // Only files inside the session folder; anything else counts as missing.
    const QString path = sessionMediaPath(context.sessionDir, project.iphone.path);
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        qCWarning(lcDxExport).noquote() << name << "layer track missing:" << project.iphone.path;
        if (context.note)
            context.note(QStringLiteral("The %1 layer's video is missing; exported without it.").arg(name));
        return {};
    }
    const LibavProbe probe = LibavFrameSource::probe(path);
    if (!probe.ok || probe.width < 1 || probe.height < 1) {
        if (context.note)
            context.note(QStringLiteral("The %1 layer's video could not be read; exported without it.").arg(name));
        return {};
    }
    const QSize fileSize(probe.width, probe.height);
    const QSize decodeSize = layerDecodeSize(fileSize, target, 1.25);
    auto track = std::make_unique<ExportLayerTrack>(context.device);
    // A negative offset counts as 0. With an offset of 2000 ms and an export starting at 5 s,
    // decoding begins 3 s into the file; an export starting at 1 s begins at the file's start, and
    // frameAt yields nothing until 2 s.
    track->offsetSec = double(std::max<qint64>(project.iphone.offsetMs, 0)) / 1000.0;
    track->startSec = std::max(0.0, context.exportStartSec - track->offsetSec);
    track->fps = context.fps;
    track->active = track->source.open(path, track->startSec, -1, decodeSize == fileSize ? QSize() : decodeSize,
                                       context.fps);
    qCInfo(lcDxExport).noquote() << name << "layer:" << path << probe.width << "x" << probe.height << "decode"
                                 << decodeSizeText(decodeSize) << "drawn <=" << decodeSizeText(target) << "offset"
                                 << track->offsetSec << "s" << howDecoded(*track);
    // The inactive track is still returned; its frameAt yields no texture, so the export goes on
    // without the layer.
    if (!track->active)
        qCWarning(lcDxExport).noquote() << name << "layer decoder:" << track->source.errorText();
    return track;
}

// Opens no decoder: it only lists the files that exist, each to be tried on first use. Without an
// enabled camera the list stays empty and frameAt yields nothing.
void ExportCameraSegments::prepare(const SmartProject &project, const QSize &target, const ExportLayerContext &context)
{
    closeAll();
    m_records.clear();
    m_target = target;
    m_context = context;
    if (!project.smartCapture || !project.camera.enabled)
        return;
    const std::vector<CameraSegmentFile> files =
        existingCameraSegments(project.camera, context.sessionDir, project.sources.camera);
    // The same fallback to the source camera file as in the call above, so that the expected count
    // and the found count describe the same segments.
    CameraLayer scratch = project.camera;
    if (scratch.segments.isEmpty() && scratch.track.isEmpty())
        scratch.track = project.sources.camera;
    const qsizetype expected = normalizedCameraSegments(scratch).size();
    if (qsizetype(files.size()) < expected && context.note)
        context.note(QStringLiteral("A camera segment's video is missing; exported without it."));
    for (const CameraSegmentFile &file : files) {
        Record record;
        record.file = file;
        m_records.push_back(std::move(record));
    }
}

std::shared_ptr<DxTexture> ExportCameraSegments::frameAt(double t)
{
    std::vector<CameraSegmentFile> files;
    files.reserve(m_records.size());
    for (const Record &r : m_records)
        files.push_back(r.file);
    // The index refers to m_records too, because files was copied from it in the same order.
    const int current = cameraSegmentIndexAt(files, t);
    for (int i = 0; i < int(m_records.size()); ++i) {
        Record &r = m_records[size_t(i)];
        // An end of 0 never counts as passed, so such a segment stays open until closeAll. Since
        // tried remains set, a released segment is not opened again if an earlier time is asked.
        if (i != current && r.track && r.file.endMs > 0 && double(r.file.endMs) <= t * 1000.0) {
            r.track->source.close();
            r.track.reset(); // its segment is over: released for good
        }
    }
    if (current < 0)
        return {};
    Record &r = m_records[size_t(current)];
    if (!r.tried) {
        // Set before the probe, so a file that cannot be read is probed and noted once, not for
        // every output frame.
        r.tried = true;
        const LibavProbe probe = LibavFrameSource::probe(r.file.path);
        if (probe.ok && probe.width > 0 && probe.height > 0) {
            const QSize fileSize(probe.width, probe.height);
            const QSize decodeSize = layerDecodeSize(fileSize, m_target, 1.25);
            r.track = std::make_unique<ExportLayerTrack>(m_context.device);
            r.track->fps = m_context.fps;
            r.track->offsetSec = double(r.file.offsetMs) / 1000.0;
            // Decoding starts at the first time asked, not at the segment's start: first asked at
            // 6.5 s with an offset of 4000 ms, it begins 2.5 s into the file.
            r.track->startSec = std::max(0.0, t - r.track->offsetSec);
            r.track->active = r.track->source.open(r.file.path, r.track->startSec, -1,
                                                   decodeSize == fileSize ? QSize() : decodeSize, m_context.fps);
            qCInfo(lcDxExport).noquote() << "camera segment" << (current + 1) << ":" << r.file.path << probe.width
                                         << "x" << probe.height << "decode" << decodeSizeText(decodeSize) << "offset"
                                         << r.track->offsetSec << "s from" << r.track->startSec << "s"
                                         << howDecoded(*r.track);
        } else if (m_context.note) {
            m_context.note(QStringLiteral("A camera segment's video could not be read; exported without it."));
        }
    }
    return r.track ? r.track->frameAt(t) : std::shared_ptr<DxTexture>();
}

// The records keep their tried marks, so segments already used stay dark until prepare builds the
// list anew.
void ExportCameraSegments::closeAll()
{
    for (Record &r : m_records) {
        if (r.track)
            r.track->source.close();
        r.track.reset();
    }
}

int ExportCameraSegments::openCount() const
{
    return int(std::count_if(m_records.begin(), m_records.end(), [](const Record &r) { return bool(r.track); }));
}

// Names the segment files that were found, including those not opened yet.
QStringList ExportCameraSegments::inputs() const
{
    QStringList paths;
    for (const Record &r : m_records)
        paths << r.file.path;
    return paths;
}

} // namespace velmarinth::recording::dx
