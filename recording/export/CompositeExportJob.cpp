/*
 * Exports an edited recording to a video file, trying the graphics device first and falling back
 * to a CPU pipeline that starts over. The CPU run takes screen, camera and iPhone frames in order
 * on the calling thread, has a pool paint them into a fixed set of slots, then writes the slots in
 * frame order to an ffmpeg process. The slots pass from the loop to the pool and back once per
 * batch. Output goes to a partial file, which replaces the target only after the encoder has ended
 * well.
 */
#include "recording/export/CompositeExportJob.h"
#include "recording/export/ErrorTail.h"

#include "recording/edit/CameraSegments.h"
#include "recording/edit/EditReplyReader.h"
#include "recording/edit/SmartComposite.h"
#include "recording/export/DxCompositeExport.h"
#include "recording/export/ExportCommand.h"
#include "recording/export/ExportOutputFile.h"
#include "recording/export/LayerDecoder.h"
#include "recording/export/PaintPool.h"
#include "recording/render/CompositeEncoderCommand.h"
#include "recording/render/CompositeRenderer.h"
#include "recording/render/ExportEncoderProbe.h"
#include "recording/render/LayerPainters.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QStringDecoder>
#include <QThread>

#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcCompositeExport, "velmarinth.recording.compositeexport")

namespace velmarinth::recording {
namespace {

// Average milliseconds per frame as text: 30,000,000 ns over 10 frames gives "3.00". The divisor
// is at least 1, so a count of 0 cannot divide by zero.
QString perFrame(qint64 ns, qint64 frames)
{
    return QString::number(double(ns) / 1e6 / double(std::max<qint64>(frames, 1)), 'f', 2);
}

// The partial output file: removed when the run ends, unless it became the target.
struct PartialFile {
    // Empty means there is nothing to remove: either no file was created yet, or it has already
    // become the target.
    QString path;
    ~PartialFile()
    {
        if (!path.isEmpty())
            discardPartialFile(path);
    }
};

// Everything one CPU run owns; members are released in the reverse of
// their order here, which is the order the run releases them in: slots,
// pool, working images, encoder, camera tracks, iPhone decoder, screen
// decoder, composite.
struct Run {
    std::shared_ptr<const SmartComposite> composite;
    LayerDecoder screen;
    LayerDecoder iphone;
    std::vector<CameraSegmentTrack> cameraTracks;
    std::unique_ptr<QProcess> encoder;
    // The newest decoded screen picture. It is shown again for every output frame that follows the
    // end of the screen stream.
    QImage lastScreen;
    std::unique_ptr<PaintPool> pool;
    std::shared_ptr<CompositeSlots> paintSlots;
};

// One export on the CPU. It keeps references to the job and the report, so both must outlive it,
// and its state is not reset, so each object serves a single run().
class CpuExport {
public:
    CpuExport(const CompositeJob &job, const JobReport &report) : m_job(job), m_report(report), m_t(job.timings) {}

    void run();

private:
    // A job without a cancel flag cannot be cancelled.
    bool cancelled() const { return m_job.cancelFlag && m_job.cancelFlag->load(); }
    void note(const QString &text) const
    {
        if (m_report.onNote)
            m_report.onNote(text);
    }
    // Reports the end of a failed run, so a caller must return straight after it. It does not stop
    // the encoder: kill() does that, and has to come first where the encoder's last words should
    // count, because the disk-full test looks only at what drain() has collected.
    void fail(const QString &why)
    {
        qCWarning(lcCompositeExport).noquote() << "Composite export failed:" << why;
        // The encoder's own words for a full disk name a hidden partial
        // file; the user is told which folder's disk is full.
        const QString reason = m_tail.sawDiskFull() && !cancelled() ? diskFullMessage(m_job.spec.outputPath) : why;
        if (!m_partial.path.isEmpty())
            discardPartialFile(m_partial.path);
        if (m_report.onFinished)
            m_report.onFinished(false, reason);
    }
    // Waits a limited time for the encoder to end, then collects its remaining error text so that
    // fail() can still see it.
    void kill()
    {
        if (m_run.encoder && m_run.encoder->state() != QProcess::NotRunning) {
            m_run.encoder->kill();
            m_run.encoder->waitForFinished(m_t.killWaitMs);
        }
        drain();
    }
    // Moves the encoder's error text out of the process buffer into the tail. It runs after each
    // frame and on each wait, as the text would otherwise pile up in the process object.
    void drain()
    {
        if (m_run.encoder)
            m_tail.add(m_run.encoder->readAllStandardError());
    }
    // A reading function supplied with the timings takes the place of the process's own figure.
    qint64 memoryReading() const { return m_t.memoryReading ? m_t.memoryReading() : processMemoryBytes(); }

    const CompositeJob &m_job;
    const JobReport &m_report;
    const CompositeJobTimings &m_t;
    PartialFile m_partial; // declared before the run: removed after the encoder has ended
    Run m_run;
    ErrorTail m_tail;
};

void CpuExport::run()
{
    const EditSpec &spec = m_job.spec;
    const SmartProject &project = spec.project;

    const VideoProbe probe = probeVideo(m_job.sourcePath);
    if (!probe.ok)
        return fail(QStringLiteral("could not read the recording"));

    const ExportThreadPolicy &policy = m_job.threadPolicy;
    const int dec = policy.decoderThreads();
    const int enc = policy.encoderThreads();
    const int paint = policy.paintThreads();

    QStringList videoArgs = m_job.videoEncoderArgs;
    videoArgs << threadsArgs(enc);
    // Only this encoder needs the choice between hardware and software mode, so the check that
    // decides it is skipped for the others.
    if (m_job.videoEncoderArgs.contains(QStringLiteral("h264_mf"))) {
        const H264MfDecision decision = chooseH264MfMode(m_job.ffmpegPath);
        qCInfo(lcCompositeExport).noquote() << "H.264 encoder:" << decision.detail;
        videoArgs << hwEncodingArgs(decision.hardware);
    }
    const QString threadsText = QStringLiteral("threads dec=%1 enc=%2 paint=%3 (%4 cores, mirroring=%5, recording=%6)")
                                    .arg(dec)
                                    .arg(enc)
                                    .arg(paint)
                                    .arg(policy.cores)
                                    .arg(policy.mirroring ? 1 : 0)
                                    .arg(policy.recording ? 1 : 0);

    // Range.
    const double duration = probe.durationSec > 0 ? probe.durationSec : project.duration;
    // A start or end that is not positive leaves that side untrimmed, and a known duration caps
    // the end. For a 12.5 s recording, a trim of 2 to 20 becomes 2 to 12.5, which is 10.5 s. With
    // an unknown duration the trim end is taken as given.
    const double startSec = spec.trimStart > 0 ? double(spec.trimStart) : 0.0;
    double endSec = duration;
    if (spec.trimEnd > 0)
        endSec = duration > 0 ? std::min(duration, double(spec.trimEnd)) : double(spec.trimEnd);
    const double lengthSec = endSec - startSec;
    // Written as a negation so that a length that is not a number is refused too, along with
    // reversed ranges and an unknown duration without a trim end.
    if (!(lengthSec > 0.05))
        return fail(QStringLiteral("nothing to export in the trimmed range"));
    const qint64 frameCount = std::max<qint64>(1, std::llround(lengthSec * kExportFps));

    // Output size.
    const QSize sourceSize(probe.width, probe.height);
    // Clearing the lowest bit rounds each side down to an even number, 1921 x 1081 becoming 1920 x
    // 1080. NV12 stores colour at half the width and height, so odd sides would not fit it. A
    // requested size counts only when both of its sides are positive.
    QSize outputSize(probe.width & ~1, probe.height & ~1);
    if (spec.outputWidth > 0 && spec.outputHeight > 0)
        outputSize = QSize(spec.outputWidth & ~1, spec.outputHeight & ~1);
    // The empty test also catches a side of 1, which the rounding turned into 0. The product is
    // taken in 64 bits so that large sides cannot overflow it.
    if (outputSize.isEmpty() || outputSize.width() > kMaxVideoSide || outputSize.height() > kMaxVideoSide
        || qint64(outputSize.width()) * outputSize.height() > kMaxVideoPixels)
        return fail(QStringLiteral("the output size %1x%2 cannot be exported")
                        .arg(outputSize.width())
                        .arg(outputSize.height()));

    // Composite, with a wallpaper only from the session or the program's own backgrounds.
    SmartProject drawn = project;
    // The wallpaper path comes from the project, so it is checked before the composite gets to see
    // it. A refused image is only cleared in this copy; the export goes on without it.
    if (!drawn.background.image.isEmpty()
        && !acceptReplyBackgroundImage(drawn.background.image, spec.sessionDir, programBackgroundDirs())) {
        qCWarning(lcCompositeExport).noquote() << "background image refused:" << drawn.background.image;
        drawn.background.image.clear();
    }
    QList<CursorSample> cursor = spec.cursor;
    // Shared as const because the loop below asks it for states while the pool gets the same
    // object for painting.
    m_run.composite = std::make_shared<const SmartComposite>(std::move(drawn), std::move(cursor));
    const SmartComposite &composite = *m_run.composite;

    const QRectF frameRect(0, 0, outputSize.width(), outputSize.height());
    const QRectF videoRect = videoRectFor(QSizeF(sourceSize), frameRect);
    QRectF contentRect = videoRect;
    // The composite gives the content area as fractions, which are scaled into the video's
    // rectangle in output pixels. Fractions of 0.05, 0.05, 0.9 and 0.9 in a 1920 x 1080 rectangle
    // give 1728 x 972 at (96, 54).
    if (project.background.enabled) {
        const RectN c = composite.backgroundContentRect();
        contentRect = QRectF(videoRect.x() + videoRect.width() * c.x, videoRect.y() + videoRect.height() * c.y,
                             videoRect.width() * c.w, videoRect.height() * c.h);
    }

    // Screen decode size.
    QSize screenDecode = sourceSize;
    // Decoding at a reduced size is worthwhile only when the output is smaller on both sides. The
    // sides are rounded up, then made even, so the picture never has to be enlarged again: a width
    // of 960.47 becomes 961, then 962. A result larger than the source is dropped in favour of the
    // source size.
    if (!sourceSize.isEmpty() && !outputSize.isEmpty() && outputSize.width() < sourceSize.width()
        && outputSize.height() < sourceSize.height()) {
        const QRectF r = videoRectFor(QSizeF(sourceSize), frameRect);
        int w = int(std::ceil(r.width()));
        int h = int(std::ceil(r.height()));
        w += w & 1;
        h += h & 1;
        if (w > 0 && h > 0 && w <= sourceSize.width() && h <= sourceSize.height())
            screenDecode = QSize(w, h);
    }
    // An empty size asks the decoder for the source size, without scaling.
    const QSize screenRequest = screenDecode == sourceSize ? QSize() : screenDecode;
    const std::atomic<bool> *cancelFlag = m_job.cancelFlag.get();
    if (!startDecoder(m_run.screen, m_job.sourcePath, startSec, lengthSec, screenRequest, dec, cancelFlag))
        return fail(QStringLiteral("could not start the decoder: ") + decoderError(m_run.screen));

    // Layers.
    const QSize cameraTarget = maxLayerExtent([&](double t) { return composite.cameraStateAt(t); }, contentRect,
                                              startSec, endSec, project.camera.spans);
    // The iPhone layer is measured against the whole video rectangle, the camera layer above
    // against the content rectangle. Both look at the exported range only.
    const QSize iphoneTarget = maxLayerExtent([&](double t) { return composite.iphoneStateAt(t); }, videoRect,
                                              startSec, endSec, project.iphone.spans);
    LayerContext context;
    context.sessionDir = spec.sessionDir;
    context.exportStartSec = startSec;
    context.decoderThreads = dec;
    context.cancelFlag = cancelFlag;
    context.note = [this](const QString &text) { note(text); };
    context.cameraTargetSize = cameraTarget;

    // A track that does not open does not end the export. The run goes on, and later steps look at
    // whether the track is active.
    openLayerTrack(m_run.iphone, project.smartCapture && project.iphone.enabled, project.iphone.path,
                   project.iphone.offsetMs, QStringLiteral("iPhone"), iphoneTarget, context);
    if (project.smartCapture && project.camera.enabled)
        m_run.cameraTracks = buildCameraTracks(project, context);

    // Audio.
    const bool useAudio = probe.hasAudio && !project.audio.system.muted;
    const QString audioFilter = composeAudioFilter(project.audio.system, project.audio.mic);

    // The output must be none of the inputs.
    QStringList inputs{m_job.sourcePath};
    // Only media that this run really reads is listed, and the camera and iPhone tracks must be
    // open before the list can be made. The check has to come before any output file is created,
    // since replacing the target would destroy a source.
    if (m_run.iphone.active)
        inputs << sessionMediaPath(spec.sessionDir, project.iphone.path);
    for (const CameraSegmentTrack &track : m_run.cameraTracks)
        inputs << track.path;
    if (spec.outputPath.isEmpty() || outputHitsInput(spec.outputPath, inputs))
        return fail(QStringLiteral("the export would overwrite one of its own inputs"));

    QString partialError;
    // The encoder writes here, not to the target, so an earlier export under the same name
    // survives a failed or cancelled run.
    m_partial.path = createPartialFile(spec.outputPath, &partialError);
    if (m_partial.path.isEmpty())
        return fail(partialError);

    QStringList args = encoderCommandArgs(outputSize, kExportFps, QStringLiteral("nv12"),
                                          useAudio ? ffmpegFileArgument(m_job.sourcePath) : QString(), startSec,
                                          lengthSec, audioFilter, videoArgs, m_partial.path);
    // The partial file's name says nothing about its format.
    args.insert(args.size() - 1, QStringLiteral("-f"));
    // Both options go in just before the last argument, because ffmpeg applies output options to
    // the file name that follows them. The list has grown by one since the first insertion, so the
    // order becomes -f, mp4, path.
    args.insert(args.size() - 1, QStringLiteral("mp4"));

    QElapsedTimer startTimer;
    startTimer.start();
    m_run.encoder = std::make_unique<QProcess>();
    QProcess &encoder = *m_run.encoder;
    // Nothing reads the encoder's standard output, so it is discarded. Its input carries the
    // frames and its error stream is collected by drain().
    encoder.setStandardOutputFile(QProcess::nullDevice());
    // Process settings have to be made before start(), as they affect only a launch that follows.
    startBelowNormalPriority(encoder);
    endWithProgram(encoder);
    encoder.start(m_job.ffmpegPath, args, QIODevice::ReadWrite);
    if (!encoder.waitForStarted(m_t.encoderStartMs))
        return fail(QStringLiteral("could not start the encoder"));
    if (startTimer.elapsed() > 1000)
        qCWarning(lcCompositeExport).noquote() << "encoder start took" << startTimer.elapsed() << "ms ->"
                                               << spec.outputPath;

    qCInfo(lcCompositeExport).noquote().nospace()
        << "Composite export: " << m_job.sourcePath << " [" << startSec << ", " << endSec << "] s · " << frameCount
        << " frames @" << kExportFps << " · " << outputSize.width() << "x" << outputSize.height()
        << " · camera segments=" << m_run.cameraTracks.size() << " iphone=" << (m_run.iphone.active ? 1 : 0)
        << " audio=" << (useAudio ? 1 : 0) << " · decode screen " << sizeText(screenRequest) << " camera <= "
        << sizeText(cameraTarget) << " iphone " << sizeText(m_run.iphone.decodeSize) << " · nv12 to the encoder · "
        << threadsText << " → " << spec.outputPath;
    QElapsedTimer runTimer;
    runTimer.start();

    m_run.paintSlots = makeCompositeSlots(paint, outputSize);
    for (const CompositeSlot &slot : *m_run.paintSlots) {
        // A null canvas means the image could not be allocated. Finding that here ends the run
        // before any frame is decoded.
        if (slot.canvas.isNull())
            return fail(QStringLiteral("the export used too much memory"));
    }
    m_run.pool = std::make_unique<PaintPool>(paint);
    MarksOverlayCache marksCache;

    // Stage times in nanoseconds. The wall time of painting covers whole batches, while the CPU
    // time adds up every slot, so with several threads the second can exceed the first.
    qint64 sumScreen = 0, sumLayer = 0, sumPaintWall = 0, sumPaintCpu = 0, sumConvert = 0, sumWrite = 0;
    qint64 decodedScreenFrames = 0;
    qint64 baseline = 0;
    int lastPercent = -1;
    qint64 pacedFrames = 0;
    bool screenEnded = false;
    const bool hasMarks = !project.annotations.isEmpty();

    // Each pass fills, paints and writes one batch. Ten frames on four paint threads run as
    // batches of 4, 4 and 2. During live mirroring or recording a batch is a single frame, and
    // since the flags are read on every pass, the export adapts while it runs.
    for (qint64 base = 0; base < frameCount;) {
        const bool live = m_job.liveFlags && (m_job.liveFlags->mirroring.load() || m_job.liveFlags->recording.load());
        const int n = int(std::min<qint64>(frameCount - base, live ? 1 : paint));
        QElapsedTimer batchTimer;
        batchTimer.start();

        for (int k = 0; k < n; ++k) {
            if (cancelled()) {
                kill();
                return fail(QStringLiteral("cancelled"));
            }
            CompositeSlot &slot = (*m_run.paintSlots)[size_t(k)];
            // The frame's time on the recording's own timeline, which is what the layers and the
            // composite expect. At 30 frames per second with a trim start of 2 s, frame 45 lies at
            // 3.5 s.
            const double t = double(base + k) / kExportFps + startSec;
            QElapsedTimer stage;
            stage.start();
            // One screen frame is taken per output frame. After the first failed read the decoder
            // is not asked again, and the last picture stands until the end.
            if (!screenEnded) {
                QImage frame;
                if (popFrame(m_run.screen, frame, cancelFlag)) {
                    ++decodedScreenFrames;
                    ++m_run.screen.framesRead;
                    m_run.lastScreen = std::move(frame);
                } else {
                    screenEnded = true;
                }
            }
            sumScreen += stage.nsecsElapsed();
            stage.restart();
            // Asked again because a cancelled read also returns no frame. Without this, a
            // cancellation before the first picture would be reported as a decoding error.
            if (cancelled()) {
                kill();
                return fail(QStringLiteral("cancelled"));
            }
            // Still null only when the decoder has not delivered a single frame.
            if (m_run.lastScreen.isNull())
                return fail(QStringLiteral("could not decode the recording: ") + decoderError(m_run.screen));

            const QImage camera = cameraFrameAt(m_run.cameraTracks, t, context);
            const QImage iphone = layerFrameAt(m_run.iphone, t);
            QImage marks;
            if (hasMarks) {
                const QRectF r = videoRectFor(QSizeF(m_run.lastScreen.size()), frameRect);
                marks = marksOverlayImage(marksCache, composite, t,
                                          QSize(int(std::lround(r.width())), int(std::lround(r.height()))));
            }
            slot.t = t;
            // Images are implicitly shared, so this copies handles and not pixels. Slots that
            // repeat the last screen picture refer to the same data.
            slot.frames = {m_run.lastScreen, camera, iphone, marks};
            sumLayer += stage.nsecsElapsed();
        }

        QElapsedTimer paintTimer;
        paintTimer.start();
        // The slots belong to the pool until this returns; after that the results of the first n
        // can be read.
        m_run.pool->runBatch(m_run.paintSlots, m_run.composite, n);
        sumPaintWall += paintTimer.nsecsElapsed();

        // Raw frames carry no timestamps, so they must be written in slot order, whichever thread
        // finished first.
        for (int i = 0; i < n; ++i) {
            CompositeSlot &slot = (*m_run.paintSlots)[size_t(i)];
            if (!slot.ok) {
                kill();
                return fail(slot.error);
            }
            const qint64 index = base + i;
            // The first frame sets the baseline, by which time the slots and decoders are already
            // in use. A reading of 0 means unknown and skips the comparison, and an unknown
            // baseline switches it off for the whole run. The lower bound of 1 prevents a division
            // by zero.
            if (index % std::max(1, m_t.memorySampleFrames) == 0) {
                const qint64 reading = memoryReading();
                if (index == 0) {
                    baseline = reading;
                } else if (reading > 0 && baseline > 0 && reading - baseline > m_t.memoryGrowthLimit) {
                    // Read before the encoder is killed, so that the log shows the queue as it was
                    // at that moment.
                    const qint64 queued = m_run.encoder->bytesToWrite();
                    kill();
                    qCCritical(lcCompositeExport).noquote()
                        << "Composite export memory ran away:" << (reading >> 20) << "MB private (baseline"
                        << (baseline >> 20) << "MB) at frame" << index << "of" << frameCount << "- encoder queue"
                        << (queued >> 20) << "MB";
                    return fail(QStringLiteral("the export used too much memory"));
                }
            }

            QElapsedTimer write;
            write.start();
            const qint64 frameBytes = slot.nv12.size();
            // This only queues the bytes. The loop below holds the export back until at most four
            // frames wait, which for 1920 x 1080 NV12 at 3,110,400 bytes each is 12,441,600 bytes.
            // Without it, a slow encoder would let the queue grow without limit.
            encoder.write(slot.nv12);
            QElapsedTimer stall;
            stall.start();
            while (encoder.bytesToWrite() > 4 * frameBytes) {
                if (cancelled()) {
                    kill();
                    return fail(QStringLiteral("cancelled"));
                }
                const qint64 before = encoder.bytesToWrite();
                encoder.waitForBytesWritten(m_t.writeWaitMs);
                drain();
                // The order of these tests matters. Any bytes taken restart the clock, so a slow
                // encoder is not given up; one that has ended is reported with its own words; only
                // one that runs without taking anything for the whole stall time is killed.
                if (encoder.bytesToWrite() < before) {
                    stall.restart();
                } else if (encoder.state() == QProcess::NotRunning) {
                    return fail(QStringLiteral("the encoder stopped: ") + m_tail.text());
                } else if (stall.elapsed() >= m_t.stallMs) {
                    kill();
                    return fail(QStringLiteral("the encoder stopped responding"));
                }
            }
            drain();
            // An encoder that has gone takes nothing more (its input was
            // closed when it ended, so nothing stays queued to wait for).
            if (encoder.state() == QProcess::NotRunning)
                return fail(QStringLiteral("the encoder stopped: ") + m_tail.text());

            // Share of frames written, including this one: frame 99 of 200 gives 50. It is capped
            // at 99 because 100 is kept for the finished file, and is reported only when it
            // changes.
            const int p = int((index * 100 + 100) / frameCount);
            if (p != lastPercent) {
                if (m_report.onProgress)
                    m_report.onProgress(std::min(p, 99));
                lastPercent = p;
            }
            sumPaintCpu += slot.paintNs;
            sumConvert += slot.convertNs;
            sumWrite += write.nsecsElapsed();
        }

        // Leaves the machine idle for the rest of the frame's time slot. If the slot were 40 ms
        // and the frame took 15, this would sleep for 25.
        if (live) {
            const qint64 elapsed = batchTimer.elapsed();
            if (elapsed < m_t.paceMs)
                QThread::msleep(unsigned(m_t.paceMs - elapsed));
            pacedFrames += n;
        }
        base += n;
    }

    // Finishing.
    stopDecoder(m_run.screen);
    for (CameraSegmentTrack &track : m_run.cameraTracks) {
        // A camera track may have no decoder open at this point.
        if (track.decoder)
            stopDecoder(*track.decoder);
    }
    stopDecoder(m_run.iphone);
    // The end of its input tells the encoder that no frames follow, so that it can complete the
    // file. Without it, the wait below would run into its limit.
    encoder.closeWriteChannel();
    // Two seconds of waiting per second of video, within the two limits: 10.5 s of video allows
    // 21,000 ms before clamping.
    const qint64 budget = std::clamp<qint64>(qint64(lengthSec * 2000.0), m_t.finishBudgetMinMs, m_t.finishBudgetMaxMs);
    QElapsedTimer finish;
    finish.start();
    while (!encoder.waitForFinished(m_t.finishWaitMs)) {
        drain();
        // The wait also returns false for a process that has already ended, so the state has to be
        // checked to leave the loop.
        if (encoder.state() == QProcess::NotRunning)
            break;
        if (cancelled()) {
            kill();
            return fail(QStringLiteral("cancelled"));
        }
        if (finish.elapsed() >= budget) {
            kill();
            return fail(QStringLiteral("the encoder did not finish"));
        }
    }
    drain();

    // The exit status comes first because the exit code has no meaning after a crash.
    if (encoder.exitStatus() != QProcess::NormalExit || encoder.exitCode() != 0)
        return fail(QStringLiteral("ffmpeg exited with code %1: %2").arg(encoder.exitCode()).arg(m_tail.text()));
    if (QFileInfo(m_partial.path).size() <= 0)
        return fail(QStringLiteral("the export is empty"));
    QString replaceError;
    // The target is touched only now, after the exit code and the size have been checked.
    if (!replaceWithPartial(m_partial.path, spec.outputPath, &replaceError))
        return fail(replaceError);
    // The file now belongs to the caller under its final name, so the cleanup at the end of the
    // run must not act on it.
    m_partial.path.clear();

    // Fewer decoded frames than exported ones means that the last screen picture was repeated at
    // the end.
    qCInfo(lcCompositeExport).noquote() << "Composite export done in" << runTimer.elapsed() << "ms ·" << frameCount
                                        << "frames ·" << decodedScreenFrames << "decoded screen frames ·"
                                        << spec.outputPath;
    qCInfo(lcCompositeExport).noquote().nospace()
        << "Composite export stages, ms per frame: screen decode " << perFrame(sumScreen, frameCount)
        << " · layer decode " << perFrame(sumLayer, frameCount) << " · paint " << perFrame(sumPaintWall, frameCount)
        << " on " << paint << " thread(s) (" << perFrame(sumPaintCpu, frameCount)
        << " CPU) · to-encoder convert " << perFrame(sumConvert, frameCount) << " (CPU) · encoder write+wait "
        << perFrame(sumWrite, frameCount) << " · " << pacedFrames << " frames paced for live mirroring/recording";
    if (m_report.onProgress)
        m_report.onProgress(100);
    if (m_report.onFinished)
        m_report.onFinished(true, spec.outputPath);
}

} // namespace

// Blocks until the export has ended and reports its outcome through onFinished once. A device
// result of 0 is success and 3 a cancellation, and both end the job. Any other result leads to the
// CPU run, except a failure that coincides with a cancellation.
void runCompositeJob(const CompositeJob &job, const JobReport &report)
{
    // The device path first, unless VELMARINTH_EXPORT_CPU asks for the CPU.
    if (!qEnvironmentVariableIsSet("VELMARINTH_EXPORT_CPU")) {
        dx::DxExportRequest request;
        request.ffmpegPath = job.ffmpegPath;
        request.sourcePath = job.sourcePath;
        request.spec = job.spec;
        request.fps = kExportFps;
        request.bitRate = 16000000;
        request.gop = 60;
        request.threads = job.threadPolicy.encoderThreads();
        request.timings.muxerStartMs = job.timings.encoderStartMs;
        request.timings.killWaitMs = job.timings.killWaitMs;
        request.timings.writeWaitMs = job.timings.writeWaitMs;
        request.timings.stallMs = job.timings.stallMs;
        request.timings.finishWaitMs = job.timings.finishWaitMs;
        request.timings.finishBudgetMinMs = job.timings.finishBudgetMinMs;
        request.timings.finishBudgetMaxMs = job.timings.finishBudgetMaxMs;
        request.timings.paceMs = job.timings.paceMs;
        dx::DxExportHooks hooks;
        // The hooks capture their own shared pointers, so the flags stay alive for as long as the
        // hooks do.
        const std::shared_ptr<std::atomic<bool>> cancelFlag = job.cancelFlag;
        const std::shared_ptr<LiveFlags> live = job.liveFlags;
        hooks.cancelled = [cancelFlag] { return cancelFlag && cancelFlag->load(); };
        hooks.live = [live] { return live && (live->mirroring.load() || live->recording.load()); };
        // Both paths report to the same receiver, so progress can drop back to a low value when
        // the CPU run takes over.
        hooks.progress = report.onProgress;
        hooks.note = report.onNote;
        const dx::DxExportResult result = dx::runDxExport(request, hooks);
        switch (result.status) {
        case 0:
            if (report.onFinished)
                report.onFinished(true, job.spec.outputPath);
            return;
        case 1:
            qCInfo(lcCompositeExport).noquote() << "GPU export unavailable, using the CPU pipeline:" << result.message;
            break;
        case 2:
            qCWarning(lcCompositeExport).noquote() << "GPU export failed, redoing the export on the CPU:" << result.message;
            if (job.cancelFlag && job.cancelFlag->load()) {
                // The device run removed its own partial file; the earlier file stays.
                if (report.onFinished)
                    report.onFinished(false, QStringLiteral("cancelled"));
                return;
            }
            break;
        case 3:
            if (report.onFinished)
                report.onFinished(false, QStringLiteral("cancelled"));
            return;
        default:
            break;
        }
    }
    // onFinished is called inside run(), before this object releases its encoder, decoders and
    // images. They are gone by the time this function returns.
    CpuExport run(job, report);
    run.run();
}

// Memory private to the process, in bytes: anonymous pages in RAM plus those swapped out. Counting
// both keeps growth visible when the system starts swapping. File-backed pages are left out. The
// result is 0 when the status file cannot be read or has neither entry.
qint64 processMemoryBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    qint64 total = 0;
    bool any = false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("RssAnon:") || line.startsWith("VmSwap:")) {
            // Runs of blanks are collapsed before splitting, so the number is always the second
            // part. "RssAnon:   2048 kB" gives 2048, which adds 2,097,152 bytes.
            const QList<QByteArray> parts = line.simplified().split(' ');
            bool ok = false;
            const qint64 kb = parts.size() >= 2 ? parts.at(1).toLongLong(&ok) : 0;
            if (ok) {
                total += kb * 1024;
                any = true;
            }
        }
    }
    return any ? total : 0;
}

} // namespace velmarinth::recording
