/*
 * Renders an edited session on the GPU and pipes the H.264 stream to an ffmpeg process that adds
 * the audio and writes the MP4. The GPU probe runs once per process and its verdict is kept; an
 * export asks for that verdict first, then goes through the frames in order on the calling thread:
 * decode the layers, draw them on a BGRA canvas, convert to NV12, encode, queue the packets for
 * ffmpeg. Status 0 is success, 1 means the GPU path is unavailable, 2 failed and 3 cancelled.
 * Whichever way a run stops early, its resources are torn down and its partial file discarded
 * before the caller gets the result. The target is replaced only after ffmpeg has exited cleanly
 * with a non-empty file.
 */
#include "recording/export/DxCompositeExport.h"
#include "recording/export/ErrorTail.h"

#include "platform/gpu/Switches.h"
#include "recording/dx/DxDevice.h"
#include "recording/dx/DxFrameSource.h"
#include "recording/dx/DxH264Encoder.h"
#include "recording/dx/DxRaster.h"
#include "recording/dx/DxTexturePool.h"
#include "recording/dx/DxVideoProcessor.h"
#include "recording/edit/EditReplyReader.h"
#include "recording/edit/SmartComposite.h"
#include "recording/export/DxExportLayers_p.h"
#include "recording/export/ExportCommand.h"
#include "recording/export/ExportOutputFile.h"
#include "recording/export/LayerDecoder.h"
#include "recording/render/CompositeEncoderCommand.h"
#include "recording/render/ExportProcess.h"
#include "recording/render/LayerPainters.h"
#include "recording/render/LibavFrameSource.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QStringDecoder>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <mutex>

Q_LOGGING_CATEGORY(lcDxExport, "velmarinth.recording.dx.export")

namespace velmarinth::recording::dx {
namespace {

// Fixed notation with a dot whatever the locale, as ffmpeg expects for times: 12.5 becomes
// "12.500", and small values never turn into exponents.
QString fixed3(double v)
{
    return QString::number(v, 'f', 3);
}

// The probe's verdict for the whole process. The mutex guards the other fields; reason is filled
// when the probe fails, detail when it succeeds.
struct Availability {
    std::mutex mutex;
    bool probed = false;
    bool available = false;
    QString reason;
    QString detail;
};

Availability &availability()
{
    static Availability a;
    return a;
}

// One export: everything it owns, released in reverse order of declaration
// (muxer last, after the layers and the encoder).
class DxExport {
public:
    // Keeps references to the request, its timings and the hooks, so the caller's objects must
    // outlive this one. runDxExport meets this by building and running it within a single call.
    DxExport(const DxExportRequest &request, const DxExportHooks &hooks) : m_req(request), m_hooks(hooks), m_t(request.timings) {}
    ~DxExport() { release(); }

    DxExportResult run();

private:
    // Without a cancelled hook the export can't be cancelled.
    bool cancelled() const { return m_hooks.cancelled && m_hooks.cancelled(); }
    void progress(int p) const
    {
        if (m_hooks.progress)
            m_hooks.progress(p);
    }
    DxExportResult end(int status, const QString &message);
    void release();
    // Moves ffmpeg's error output into m_tail. It is called at each wait so that the messages
    // below can quote ffmpeg's last words.
    void drain()
    {
        if (m_muxer)
            m_tail.add(m_muxer->readAllStandardError());
    }
    // Writes one frame's packets; with backPressure, waits while too much is queued.
    bool writePackets(bool backPressure);

    const DxExportRequest &m_req;
    const DxExportHooks &m_hooks;
    const DxExportTimings &m_t;
    DxExportResult m_result;
    // Non-empty exactly while this run has a partial file to clean up; release() discards whatever
    // it names.
    QString m_partial;
    // Null until the muxer is about to start, which is why drain() and release() test it: a run
    // may end long before that point.
    std::unique_ptr<QProcess> m_muxer;
    ErrorTail m_tail;
    // Declared before the objects built on it, so it is destroyed after them.
    std::shared_ptr<DxDevice> m_device;
    std::unique_ptr<DxRaster> m_raster;
    std::unique_ptr<DxVideoProcessor> m_processor;
    std::unique_ptr<DxTexturePool> m_canvasPool;
    std::unique_ptr<DxTexturePool> m_nv12Pool;
    std::unique_ptr<DxH264Encoder> m_encoder;
    std::unique_ptr<ExportLayerSource> m_screen;
    std::unique_ptr<ExportLayerTrack> m_iphone;
    ExportCameraSegments m_camera;
    // Reused for each frame; cleared before encode() and flush() so that no packet is written
    // twice.
    std::vector<QByteArray> m_packets;
};

// Stops and frees everything, whatever stage the run reached. end() calls it and the destructor
// calls it again, so each step checks for work left and a second pass does no harm.
void DxExport::release()
{
    // The muxer goes first: it holds the partial file open, and Windows would normally refuse to
    // delete the file while the process is alive.
    if (m_muxer && m_muxer->state() != QProcess::NotRunning) {
        m_muxer->kill();
        m_muxer->waitForFinished(m_t.killWaitMs);
    }
    drain();
    // The encoder may still hold frames; they are flushed into a throwaway list before it closes,
    // since the muxer is no longer there to take them.
    if (m_encoder && m_encoder->isOpen()) {
        std::vector<QByteArray> discarded;
        m_encoder->flush(discarded);
        m_encoder->close();
    }
    if (m_screen)
        m_screen->close();
    m_camera.closeAll();
    if (m_iphone)
        m_iphone->source.close();
    // Waits for queued GPU work before the members' destructors let go of the textures it may use.
    if (m_device)
        m_device->waitForGpu(2000);
    if (!m_partial.isEmpty())
        discardPartialFile(m_partial);
    // Cleared so that the second release() doesn't try to discard the file again.
    m_partial.clear();
}

// The one way out for a run that doesn't succeed. The message is built before release() runs, so
// text taken from m_tail is what ffmpeg had said up to the call.
DxExportResult DxExport::end(int status, const QString &message)
{
    release();
    m_result.status = status;
    m_result.message = message;
    qCWarning(lcDxExport).noquote() << "GPU export" << (status == 1 ? "unavailable:" : "failed:") << message;
    return m_result;
}

// On false, end() has already been called and m_result holds the outcome; the caller must return
// m_result and not call end() again.
bool DxExport::writePackets(bool backPressure)
{
    // write() only queues the bytes in QProcess's own buffer. Without the wait below, a slow muxer
    // would let that buffer grow with the length of the export.
    for (const QByteArray &packet : m_packets)
        m_muxer->write(packet);
    if (!backPressure)
        return true;
    QElapsedTimer stall;
    stall.start();
    // Waits in slices of writeWaitMs so that cancelling is noticed between them. The stall clock
    // restarts whenever the queue shrinks, so stallMs limits the time without progress, not the
    // total wait: a muxer that keeps taking small pieces is never given up.
    while (m_muxer->bytesToWrite() > m_t.queueLimitBytes) {
        if (cancelled()) {
            end(3, QStringLiteral("cancelled"));
            return false;
        }
        const qint64 before = m_muxer->bytesToWrite();
        m_muxer->waitForBytesWritten(m_t.writeWaitMs);
        drain();
        if (m_muxer->bytesToWrite() < before) {
            stall.restart();
        } else if (m_muxer->state() == QProcess::NotRunning) {
            end(2, QStringLiteral("the muxer stopped: ") + m_tail.text());
            return false;
        } else if (stall.elapsed() >= m_t.stallMs) {
            end(2, QStringLiteral("the muxer stopped responding"));
            return false;
        }
    }
    drain();
    // The queue may have been short enough to skip the loop, so a muxer that died is looked for
    // here as well.
    if (m_muxer->state() == QProcess::NotRunning) {
        end(2, QStringLiteral("the muxer stopped: ") + m_tail.text());
        return false;
    }
    return true;
}

DxExportResult DxExport::run()
{
    const EditSpec &spec = m_req.spec;
    const SmartProject &project = spec.project;
    const int fps = m_req.fps;
    const QString outputPath = spec.outputPath.isEmpty() ? QString() : QFileInfo(spec.outputPath).absoluteFilePath();

    QString detail;
    if (!dxExportAvailable(&detail))
        return end(1, detail);
    // On success the detail text describes the adapter and encoder; it goes into the result and
    // the log line.
    m_result.gpuInfo = detail;
    QString error;
    m_device = DxDevice::acquireShared(&error);
    if (!m_device)
        return end(1, error);
    if (fps < 1)
        return end(2, QStringLiteral("the export rate %1 is not positive").arg(fps));

    const LibavProbe probe = LibavFrameSource::probe(m_req.sourcePath);
    if (!probe.ok || probe.width < 1 || probe.height < 1)
        return end(2, QStringLiteral("could not read the recording"));

    // Range.
    const double start = spec.trimStart > 0 ? double(spec.trimStart) : 0.0;
    // The probed length wins over the project's. A trim end can shorten a known length but not
    // extend it, and stands in when no length is known. A 60 s recording trimmed from 10 to 25
    // gives 15 s; a trim end of 90 would give 50 s.
    double endSec = probe.durationSec > 0 ? probe.durationSec : project.duration;
    if (spec.trimEnd > 0)
        endSec = endSec > 0 ? std::min(endSec, double(spec.trimEnd)) : double(spec.trimEnd);
    const double duration = endSec - start;
    // Written as a negated comparison so that a NaN duration is refused too, along with empty and
    // reversed ranges.
    if (!(duration > 0.05))
        return end(2, QStringLiteral("nothing to export in the trimmed range"));
    // Rounded to the nearest frame: 2.03 s at 30 fps is 60.9, so 61 frames. The floor of 1 covers
    // low rates, where 0.06 s at 5 fps would round to 0, and keeps the divisions by frameCount
    // valid.
    const qint64 frameCount = std::max<qint64>(1, std::llround(fps * duration));

    // Output size.
    const QSize sourceSize(probe.width, probe.height);
    // NV12 stores colour at half resolution both ways, so both sides must be even. Clearing the
    // low bit turns 1921x1081 into 1920x1080; a side of 1 becomes 0 and is refused below.
    QSize outputSize(probe.width & ~1, probe.height & ~1);
    if (spec.outputWidth > 0 && spec.outputHeight > 0)
        outputSize = QSize(spec.outputWidth & ~1, spec.outputHeight & ~1);
    if (outputSize.isEmpty() || outputSize.width() > kMaxVideoSide || outputSize.height() > kMaxVideoSide
        || qint64(outputSize.width()) * outputSize.height() > kMaxVideoPixels)
        return end(2, QStringLiteral("the output size %1x%2 cannot be exported").arg(outputSize.width()).arg(outputSize.height()));

    // Composite, with a wallpaper only from the session or the program's own backgrounds.
    SmartProject drawn = project;
    // Works on a copy, so the request keeps its original path. A refused image is dropped with a
    // warning and the export goes on without it.
    if (!drawn.background.image.isEmpty()
        && !acceptReplyBackgroundImage(drawn.background.image, spec.sessionDir, programBackgroundDirs())) {
        qCWarning(lcDxExport).noquote() << "background image refused:" << drawn.background.image;
        drawn.background.image.clear();
    }
    QList<CursorSample> cursor = spec.cursor;
    // drawn is moved from here; the code below reads the spans and audio settings from project
    // instead.
    const SmartComposite composite(std::move(drawn), std::move(cursor));

    m_raster = std::make_unique<DxRaster>(m_device);
    if (!m_raster->init(&error))
        return end(1, QStringLiteral("Direct2D: ") + error);
    m_processor = std::make_unique<DxVideoProcessor>(m_device);
    // Both pools have the output size, so layers are scaled while drawing and the later blit works
    // between textures of equal size.
    m_canvasPool = std::make_unique<DxTexturePool>(m_device, outputSize.width(), outputSize.height(), gpu::Format::BGRA8,
                                                   gpu::kBindRenderTargetShaderResource, 4);
    m_nv12Pool = std::make_unique<DxTexturePool>(m_device, outputSize.width(), outputSize.height(), gpu::Format::NV12,
                                                 gpu::kBindRenderTargetShaderResource, 12);
    m_encoder = std::make_unique<DxH264Encoder>();
    DxH264Encoder::Config config;
    config.width = outputSize.width();
    config.height = outputSize.height();
    config.fps = fps;
    config.bitRate = m_req.bitRate;
    config.gop = m_req.gop;
    config.hardwareOnly = true;
    // Failures to set up Direct2D or the encoder end with status 1 rather than 2: the GPU can't
    // serve this job, though nothing is wrong with the input.
    if (!m_encoder->open(m_device, config, &error))
        return end(1, QStringLiteral("hardware encoder: ") + error);

    m_screen = std::make_unique<ExportLayerSource>(m_device);
    if (!m_screen->open(m_req.sourcePath, start, duration, QSize(), fps))
        return end(2, QStringLiteral("could not start the decoder: ") + m_screen->errorText());

    // Geometry and layer extents.
    const QRectF frameRect(0, 0, outputSize.width(), outputSize.height());
    const QRectF videoRect = videoRectFor(QSizeF(sourceSize), frameRect);
    // The content rectangle comes as fractions of the video rectangle. With a 1920x1080 video at
    // 0,0 and fractions 0.1, 0.1, 0.8, 0.8 it becomes 192,108 sized 1536x864. Without a background
    // it is the whole video rectangle.
    QRectF contentRect = videoRect;
    if (project.background.enabled) {
        const RectN c = composite.backgroundContentRect();
        contentRect = QRectF(videoRect.x() + videoRect.width() * c.x, videoRect.y() + videoRect.height() * c.y,
                             videoRect.width() * c.w, videoRect.height() * c.h);
    }
    // The camera is measured inside contentRect, which the background shrinks, but the iphone
    // layer inside the full videoRect. The two must not be swapped.
    const QSize cameraTarget = maxLayerExtent([&](double t) { return composite.cameraStateAt(t); }, contentRect, start,
                                              endSec, project.camera.spans);
    const QSize iphoneTarget = maxLayerExtent([&](double t) { return composite.iphoneStateAt(t); }, videoRect, start,
                                              endSec, project.iphone.spans);
    ExportLayerContext context;
    context.device = m_device;
    context.sessionDir = spec.sessionDir;
    context.exportStartSec = start;
    context.fps = fps;
    context.note = m_hooks.note;
    m_iphone = openIphoneLayer(project, iphoneTarget, context);
    m_camera.prepare(project, cameraTarget, context);

    // When this is false, muxerArguments gets an empty audio path and writes a file without sound;
    // the filter is then not used.
    const bool useAudio = probe.hasAudio && !project.audio.system.muted;
    const QString audioFilter = composeAudioFilter(project.audio.system, project.audio.mic);

    // The output must be none of the inputs, and an earlier file there stays
    // until the new one is complete.
    QStringList inputs{m_req.sourcePath};
    if (m_iphone)
        inputs << sessionMediaPath(spec.sessionDir, project.iphone.path);
    inputs << m_camera.inputs();
    // Runs after the layers are opened, because their paths are part of the comparison, and before
    // any file is created. An empty output path is refused here as well.
    if (outputPath.isEmpty() || outputHitsInput(outputPath, inputs))
        return end(2, QStringLiteral("the export would overwrite one of its own inputs"));
    // From here on every early return must go through end() so that this file is discarded.
    m_partial = createPartialFile(outputPath, &error);
    if (m_partial.isEmpty())
        return end(2, error);

    QStringList args = muxerArguments(fps, useAudio ? ffmpegFileArgument(m_req.sourcePath) : QString(), start, duration,
                                      audioFilter, m_req.threads, m_partial);
    // The partial file's name says nothing about its format.
    args.insert(args.size() - 1, QStringLiteral("-f"));
    // Both inserts go in front of the last argument, which must be the output path, so the command
    // ends in "-f mp4" followed by the partial file.
    args.insert(args.size() - 1, QStringLiteral("mp4"));
    m_muxer = std::make_unique<QProcess>();
    // Nothing reads the muxer's standard output, so it is sent to the null device.
    m_muxer->setStandardOutputFile(QProcess::nullDevice());
    startBelowNormalPriority(*m_muxer);
    endWithProgram(*m_muxer);
    m_muxer->start(m_req.ffmpegPath, args, QIODevice::ReadWrite);
    if (!m_muxer->waitForStarted(m_t.muxerStartMs))
        return end(2, QStringLiteral("could not start the muxer"));

    const int cameraSegments = m_camera.count();
    qCInfo(lcDxExport).noquote().nospace()
        << "GPU composite export: " << m_req.sourcePath << " [" << start << ", " << endSec << "] s · " << frameCount
        << " frames @" << fps << " · " << outputSize.width() << "x" << outputSize.height() << " · screen "
        << (m_screen->gpuDecode() ? "D3D11VA" : "CPU+upload") << " camera segments=" << cameraSegments
        << " iphone=" << (m_iphone && m_iphone->active ? 1 : 0) << " audio=" << (useAudio ? 1 : 0) << " · " << m_result.gpuInfo
        << " → " << outputPath;

    // The flag stays false when the variable is unset or not an integer, which keeps 0 usable as a
    // request to fail at the first frame.
    bool failAtSet = false;
    const qint64 failAt = qEnvironmentVariableIntValue(kFailAtFrameVariable, &failAtSet);

    QElapsedTimer loop;
    loop.start();
    qint64 decodeNs = 0, rasterNs = 0, convertNs = 0, encodeNs = 0, muxNs = 0, paced = 0;
    int lastPercent = -1;
    // Lives outside the loop so that the last decoded picture can be shown again.
    std::shared_ptr<DxTexture> screen;
    for (qint64 i = 0; i < frameCount; ++i) {
        if (cancelled())
            return end(3, QStringLiteral("cancelled"));
        const bool live = m_hooks.live && m_hooks.live();
        QElapsedTimer pace;
        pace.start();
        QElapsedTimer stage;
        stage.start();
        // Computed from the frame index rather than summed up, so rounding errors don't build up.
        // Starting at 10 s with 30 fps, frame 45 is at 11.5 s.
        const double t = start + double(i) / fps;

        // The screen source advances by one frame per output frame, while the other layers are
        // looked up by time. If it yields nothing, the previous picture is repeated, so a
        // recording that runs out early ends on a still. Only a failure before the first picture
        // ends the export.
        std::shared_ptr<DxTexture> next;
        if (m_screen->readFrame(next))
            screen = std::move(next);
        else if (!screen)
            return end(2, QStringLiteral("could not decode the recording: ") + m_screen->errorText());
        const std::shared_ptr<DxTexture> camera = m_camera.frameAt(t);
        const std::shared_ptr<DxTexture> iphone = m_iphone ? m_iphone->frameAt(t) : std::shared_ptr<DxTexture>();
        decodeNs += stage.nsecsElapsed();
        stage.restart();

        std::shared_ptr<DxTexture> canvas = m_canvasPool->acquire(&error);
        if (!canvas)
            return end(2, QStringLiteral("canvas: ") + error);
        DxRasterSources sources;
        sources.screen = screen->texture;
        if (camera)
            sources.camera = camera->texture;
        if (iphone)
            sources.iphone = iphone->texture;
        if (failAtSet && failAt == i)
            return end(2, QStringLiteral("Direct2D render: forced failure at frame %1").arg(i));
        if (!m_raster->render(canvas->texture.get(), composite, t, sources, &error))
            return end(2, QStringLiteral("Direct2D render: ") + error);
        rasterNs += stage.nsecsElapsed();
        stage.restart();

        std::shared_ptr<DxTexture> nv12 = m_nv12Pool->acquire(&error);
        if (!nv12)
            return end(2, QStringLiteral("NV12 texture: ") + error);
        if (!m_processor->blit(canvas->texture.get(), 0, false, QRect(), nv12->texture.get(), 0, true, QRect(), &error,
                               false, false))
            return end(2, QStringLiteral("video processor: ") + error);
        convertNs += stage.nsecsElapsed();
        stage.restart();

        m_packets.clear();
        // The frame index serves as the timestamp. The encoder may keep frames back, so a call can
        // yield no packets; flush() after the loop collects the rest.
        if (!m_encoder->encode(nv12, i, m_packets, &error))
            return end(2, QStringLiteral("hardware encoder: ") + error);
        encodeNs += stage.nsecsElapsed();
        stage.restart();

        if (!writePackets(true))
            return m_result;
        muxNs += stage.nsecsElapsed();

        // Reports only changes, and at most 99, because the file isn't in place yet. With 450
        // frames, frame 0 gives 0, frame 4 gives 500 / 450 = 1, and the last gives 100, reported
        // as 99.
        const int p = int(((i + 1) * 100) / frameCount);
        if (p != lastPercent) {
            lastPercent = p;
            progress(std::min(p, 99));
        }
        if (live) {
            // Sleeps for what is left of paceMs since the frame began: with 50 ms allowed and 12
            // ms used, 38 ms. A slower frame doesn't sleep but still counts as paced.
            const qint64 left = m_t.paceMs - pace.elapsed();
            if (left > 0)
                QThread::msleep(unsigned(left));
            ++paced;
        }
    }

    // Finish.
    m_packets.clear();
    if (!m_encoder->flush(m_packets, &error))
        return end(2, QStringLiteral("hardware encoder flush: ") + error);
    // No back pressure here: the last packets stay queued and are sent during the finish wait
    // below.
    if (!writePackets(false))
        return m_result;
    // Decoders and encoder are closed before the wait for ffmpeg, which can be long and no longer
    // needs them.
    m_screen->close();
    m_camera.closeAll();
    if (m_iphone)
        m_iphone->source.close();
    m_encoder->close();
    m_device->waitForGpu(2000);

    // Closes the pipe once the queued data is written. ffmpeg takes the end of its input as the
    // end of the video; without this it would wait for more and never finish.
    m_muxer->closeWriteChannel();
    // Two seconds of waiting per second of video, held between the two limits: 100 s of video
    // gives 200000 ms before clamping.
    const qint64 budget = std::clamp<qint64>(qint64(duration * 2000.0), m_t.finishBudgetMinMs, m_t.finishBudgetMaxMs);
    QElapsedTimer finish;
    finish.start();
    // waitForFinished() returns false on a timeout but also when the process has already ended, so
    // the state is checked before treating it as still running.
    while (!m_muxer->waitForFinished(m_t.finishWaitMs)) {
        drain();
        if (m_muxer->state() == QProcess::NotRunning)
            break;
        if (cancelled())
            return end(3, QStringLiteral("cancelled"));
        if (finish.elapsed() >= budget)
            return end(2, QStringLiteral("the muxer did not finish"));
    }
    drain();
    // The exit status is tested as well because the exit code means nothing after a crash.
    if (m_muxer->exitStatus() != QProcess::NormalExit || m_muxer->exitCode() != 0)
        return end(2, QStringLiteral("ffmpeg exited with code %1: %2").arg(m_muxer->exitCode()).arg(m_tail.text()));
    if (QFileInfo(m_partial).size() <= 0)
        return end(2, QStringLiteral("the export is empty"));
    if (!replaceWithPartial(m_partial, outputPath, &error))
        return end(2, error);
    // The file now bears the target's name. Clearing this keeps the destructor's release() from
    // discarding anything.
    m_partial.clear();

    m_result.status = 0;
    m_result.message.clear();
    m_result.frames = frameCount;
    m_result.elapsedMs = loop.elapsed();
    // Turns a nanosecond total into milliseconds per frame: 900000000 ns over 450 frames is 2 ms.
    // The wait for ffmpeg to finish is in elapsedMs but in none of these means.
    const auto mean = [frameCount](qint64 ns) { return double(ns) / 1e6 / double(frameCount); };
    m_result.decodeMs = mean(decodeNs);
    m_result.rasterMs = mean(rasterNs);
    m_result.convertMs = mean(convertNs);
    m_result.encodeMs = mean(encodeNs);
    m_result.muxWriteMs = mean(muxNs);
    const auto two = [](double v) { return QString::number(v, 'f', 2); };
    qCInfo(lcDxExport).noquote().nospace()
        << "GPU composite export done in " << m_result.elapsedMs << " ms · " << frameCount << " frames · "
        << "stages, ms per frame (CPU-side, GPU work is asynchronous): decode " << two(m_result.decodeMs)
        << " · raster " << two(m_result.rasterMs) << " · convert " << two(m_result.convertMs) << " · encode "
        << two(m_result.encodeMs) << " · mux write " << two(m_result.muxWriteMs) << " · " << paced
        << " frames paced for live mirroring/recording → " << outputPath;
    progress(100);
    return m_result;
}

} // namespace

// Order matters: ffmpeg applies options to the next input or output named after them. Input 0 is
// the raw H.264 on standard input, input 1 the optional audio source. The output path must stay
// last, since run() inserts arguments in front of it.
QStringList muxerArguments(int fps, const QString &audioPath, double audioStart, double duration,
                           const QString &audioFilter, int threads, const QString &outputPath)
{
    QStringList args{QStringLiteral("-y"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostats"),
                     QStringLiteral("-f"), QStringLiteral("h264"), QStringLiteral("-r"), QString::number(fps),
                     QStringLiteral("-i"), QStringLiteral("pipe:0")};
    const bool audio = !audioPath.isEmpty();
    if (audio) {
        // Placed before the audio's -i, these cut only the audio to the trimmed range; the piped
        // video already starts at the trim point.
        if (audioStart > 0)
            args << QStringLiteral("-ss") << fixed3(audioStart);
        if (duration > 0)
            args << QStringLiteral("-t") << fixed3(duration);
        args << QStringLiteral("-i") << audioPath;
    }
    args << QStringLiteral("-map") << QStringLiteral("0:v:0");
    if (!audio) {
        args << QStringLiteral("-an");
    } else {
        // The trailing question mark makes the stream optional, so a source without audio doesn't
        // fail the command.
        args << QStringLiteral("-map") << QStringLiteral("1:a:0?");
        if (!audioFilter.isEmpty())
            args << QStringLiteral("-af") << audioFilter;
        args << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << QStringLiteral("192k");
    }
    // The video is copied, not encoded again. A thread count of 0 or less becomes 1, because
    // ffmpeg takes 0 as "choose for yourself".
    args << QStringLiteral("-c:v") << QStringLiteral("copy") << QStringLiteral("-threads")
         << QString::number(threads < 2 ? 1 : threads) << QStringLiteral("-colorspace") << QStringLiteral("bt709")
         << QStringLiteral("-color_primaries") << QStringLiteral("bt709") << QStringLiteral("-color_trc")
         << QStringLiteral("bt709") << QStringLiteral("-color_range") << QStringLiteral("tv");
    if (duration > 0)
        args << QStringLiteral("-t") << fixed3(duration);
    // With faststart ffmpeg moves the index to the front in a second pass after the input ends,
    // which adds to the finish wait in run().
    args << QStringLiteral("-movflags") << QStringLiteral("+faststart") << outputPath;
    return args;
}

// Returns the stored verdict, probing on the first call that isn't switched off. The detail, if
// wanted, is the adapter summary on success and the reason otherwise.
bool dxExportAvailable(QString *detail)
{
    // The switch is read on every call so that a test can turn it on late.
    if (platform::gpu::isForcedOff(platform::gpu::Capability::Export)) {
        if (detail)
            *detail = QStringLiteral("the GPU export is ") + platform::gpu::forcedOffReason(platform::gpu::Capability::Export);
        return false;
    }
    Availability &a = availability();
    // Held during the probe, so threads asking at the same time wait for one result instead of
    // probing twice.
    std::lock_guard<std::mutex> lock(a.mutex);
    if (!a.probed) {
        // A failed probe is kept too: a device that appears later isn't noticed until the process
        // restarts.
        a.probed = true;
        QString error;
        std::shared_ptr<DxDevice> device = DxDevice::acquireShared(&error);
        if (!device) {
            a.reason = QStringLiteral("no Direct3D 11 device: ") + error;
        } else {
            const DxCaps &caps = device->caps();
            // Collects every missing capability instead of stopping at the first, so the log names
            // them all at once.
            QStringList lacks;
            if (!caps.video)
                lacks << QStringLiteral("video device");
            if (!caps.nv12RT)
                lacks << QStringLiteral("NV12 render target");
            if (!caps.nv12VPout)
                lacks << QStringLiteral("NV12 video-processor output");
            if (!caps.bgraVPin)
                lacks << QStringLiteral("BGRA video-processor input");
            if (!caps.h264Decode)
                lacks << QStringLiteral("H.264 frame decoder");
            QString probeDetail;
            if (!lacks.isEmpty()) {
                a.reason = QStringLiteral("GPU lacks: ") + lacks.join(QStringLiteral(", "));
            } else if (DxRaster raster(device); !raster.init(&error)) {
                a.reason = QStringLiteral("Direct2D: ") + error;
            } else if (!DxH264Encoder::probeHardware(device, &probeDetail)) {
                a.reason = QStringLiteral("hardware H.264 encoder: ") + probeDetail;
            } else {
                a.available = true;
                a.detail = QStringLiteral("gpu=1 adapter=\"%1\" %2 encoder: %3")
                               .arg(device->adapterName(), caps.toString(), probeDetail);
            }
        }
        if (a.available)
            qCInfo(lcDxExport).noquote() << "GPU export available:" << a.detail;
        else
            qCInfo(lcDxExport).noquote() << "GPU export unavailable, CPU path will be used:" << a.reason;
    }
    if (detail)
        *detail = a.available ? a.detail : a.reason;
    return a.available;
}

// Keeps exceptions away from the caller by turning them into status 2. Unwinding destroys the
// DxExport before the handler runs, so the muxer is stopped and the partial file discarded in this
// case too.
DxExportResult runDxExport(const DxExportRequest &request, const DxExportHooks &hooks)
{
    try {
        DxExport run(request, hooks);
        return run.run();
    } catch (const std::exception &e) {
        DxExportResult result;
        result.status = 2;
        result.message = QStringLiteral("the export ran into an error (%1)").arg(QString::fromUtf8(e.what()));
        return result;
    } catch (...) {
        DxExportResult result;
        result.status = 2;
        result.message = QStringLiteral("the export ran into an error");
        return result;
    }
}

} // namespace velmarinth::recording::dx
