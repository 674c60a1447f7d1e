/*
 * Decodes the video layers of an export ahead of need, one thread per running decoder, and hands
 * out the picture due at a given output time. decodeLoop fills a bounded queue in the Shared
 * block, popFrame empties it, and layerFrameAt holds the last picture taken. The block's mutex
 * guards the queue, the flags and the error text. The owner opens and closes the source only while
 * no decode thread uses it. The decoder's other fields have no lock, so one thread must own a
 * decoder, and it must ask for times that do not go back, because pictures passed over are gone.
 */
#include "recording/export/LayerDecoder.h"

#include "foundation/WorkerThread.h"
#include "recording/edit/CameraSegments.h"
#include "recording/edit/SmartComposite.h"
#include "recording/render/ExportProcess.h"

#include <QDir>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>

Q_DECLARE_LOGGING_CATEGORY(lcCompositeExport)

namespace velmarinth::recording {
namespace {

// A decode thread blocked in a single picture's decode gets this long to
// notice a stop before it is abandoned (its block stays alive).
constexpr std::chrono::milliseconds kDecoderStopBound{10000};

// Takes its own share of the block (see stopDecoder).
void decodeLoop(std::shared_ptr<LayerDecoder::Shared> shared)
{
    lowerThreadPriority();
    for (;;) {
        QImage frame;
        // Decoded without the lock, so popFrame can take queued pictures while a slow one is still
        // being read.
        const bool ok = shared->source.readFrame(frame);
        std::unique_lock lock(shared->mutex);
        if (!ok) {
            // The error is stored under the same lock as the finished flag, so whoever sees the
            // end also sees its reason. Pictures still queued stay there, and popFrame hands them
            // out before it reports the end.
            shared->error = shared->source.errorString();
            shared->finished = true;
            lock.unlock();
            shared->changed.notify_all();
            return;
        }
        // Waits for room, which bounds the memory held in decoded pictures. This wait has no
        // timeout: only popFrame making room or a stop request ends it, so both must notify.
        shared->changed.wait(lock, [&] {
            return shared->stopRequested || shared->frames.size() < size_t(kLayerQueueFrames);
        });
        // On a stop the picture just decoded is dropped; nobody will ask for it.
        if (shared->stopRequested)
            return;
        shared->frames.push_back(std::move(frame));
        ++shared->pushed;
        lock.unlock();
        shared->changed.notify_all();
    }
}

// For log lines only: a relative path is shown joined to the session folder, without checking that
// the file exists or lies inside it.
QString resolvedForLog(const QString &sessionDir, const QString &path)
{
    if (path.isEmpty() || QDir::isAbsolutePath(path) || sessionDir.isEmpty())
        return path;
    return QDir(sessionDir).filePath(path);
}

// Starts a layer's decoder and sets its layer state.
bool startLayer(LayerDecoder &decoder, const QString &path, const VideoProbe &probe, const QSize &target,
                double offsetSec, double startSec, const LayerContext &context)
{
    const QSize probed(probe.width, probe.height);
    // A quarter more than the drawn size in each direction, so the later drawing still scales down
    // a little rather than up.
    const QSize decodeSize = layerDecodeSize(probed, target, 1.25);
    decoder.offsetSec = offsetSec;
    decoder.startSec = startSec;
    decoder.framesTaken = 0;
    decoder.current = QImage();
    decoder.ended = false;
    // An empty size is passed when the decode size equals the file's own, so no scaling is asked
    // for. The active flag is what lets layerFrameAt take pictures; after a failed start it stays
    // false and the current picture stays empty.
    decoder.active = startDecoder(decoder, path, startSec, -1.0, decodeSize == probed ? QSize() : decodeSize,
                                  context.decoderThreads, context.cancelFlag);
    decoder.decodeSize = decoder.active ? decodeSize : QSize();
    return decoder.active;
}

} // namespace

LayerDecoder::LayerDecoder() : shared(std::make_shared<Shared>()) {}

LayerDecoder::~LayerDecoder()
{
    // Can block for as long as kDecoderStopBound when the thread is stuck inside one picture.
    stopDecoder(*this);
}

bool startDecoder(LayerDecoder &decoder, const QString &path, double startSec, double durationSec, const QSize &size,
                  int threads, const std::atomic<bool> *cancelFlag)
{
    decoder.targetSize = size;
    // Only the pointer is kept and layerFrameAt reads it later, so the flag must outlive the use
    // of this decoder.
    decoder.cancelFlag = cancelFlag;
    LibavFrameSource::Options options;
    options.startSec = startSec;
    options.durationSec = durationSec;
    options.fps = kExportFps;
    options.outputSize = size;
    options.decoderThreads = std::max(1, threads);
    // Any earlier run must be over before the block is used again, since its thread reads the same
    // source and queue.
    stopDecoder(decoder);
    // A block of its own for every run: an abandoned earlier thread keeps its own.
    if (!decoder.shared || decoder.thread)
        decoder.shared = std::make_shared<LayerDecoder::Shared>();
    const std::shared_ptr<LayerDecoder::Shared> shared = decoder.shared;
    // Opened on the caller's thread before the decode thread exists, so a bad file is reported by
    // the return value and no thread is made for it.
    if (!shared->source.start(path, options)) {
        std::lock_guard lock(shared->mutex);
        shared->error = shared->source.errorString();
        return false;
    }
    {
        std::lock_guard lock(shared->mutex);
        // A run that was joined leaves its block in place for the next one. An old stop flag would
        // end the new loop at its first picture, and old queued pictures would be shown as new
        // ones.
        shared->stopRequested = false;
        shared->finished = false;
        shared->frames.clear();
        shared->error.clear();
    }
    decoder.thread = std::make_unique<WorkerThread>(QStringLiteral("layer-decode"));
    decoder.thread->keepAlive(shared);
    // The hook and the thread body capture the block, never the decoder, so an abandoned thread
    // cannot reach a destroyed LayerDecoder. The hook lets a stop made through the WorkerThread
    // wake a loop that waits for room.
    decoder.thread->setWakeHook([shared] {
        {
            std::lock_guard lock(shared->mutex);
            shared->stopRequested = true;
        }
        shared->changed.notify_all();
    });
    decoder.thread->start([shared] { decodeLoop(shared); });
    return true;
}

// Waits for the next picture in order. False means the stream ended, the export was cancelled or
// no thread runs. These are looked at only when the queue is empty, so a picture already queued is
// returned even after a cancel.
bool popFrame(LayerDecoder &decoder, QImage &image, const std::atomic<bool> *cancelFlag,
              std::chrono::milliseconds slice)
{
    const std::shared_ptr<LayerDecoder::Shared> shared = decoder.shared;
    std::unique_lock lock(shared->mutex);
    while (shared->frames.empty()) {
        if (shared->finished || (cancelFlag && cancelFlag->load()))
            return false;
        if (!decoder.thread)
            return false; // nothing runs that could ever push
        // Waits in slices because setting the cancel flag notifies nobody; a cancel is noticed
        // when the current slice runs out.
        shared->changed.wait_for(lock, slice);
    }
    image = std::move(shared->frames.front());
    shared->frames.pop_front();
    lock.unlock();
    // Wakes decodeLoop if it was waiting on a full queue; without this it would sleep until the
    // stop.
    shared->changed.notify_all();
    return true;
}

void stopDecoder(LayerDecoder &decoder)
{
    const std::shared_ptr<LayerDecoder::Shared> shared = decoder.shared;
    if (decoder.thread) {
        {
            std::lock_guard lock(shared->mutex);
            // Set under the mutex: otherwise the loop could test the flag, miss the change and the
            // notification, and then sleep with nobody left to wake it.
            shared->stopRequested = true;
        }
        shared->changed.notify_all();
        const bool joined = decoder.thread->stop(kDecoderStopBound);
        if (joined) {
            // Pairs with the thread's last unlock, so that what it did is
            // ordered before the body is freed (a lock the thread checkers see).
            std::lock_guard lock(shared->mutex);
        }
        decoder.thread.reset();
        if (!joined) {
            // The abandoned thread still owns the old block and its source.
            qCWarning(lcCompositeExport) << "a layer decoder did not stop in time; abandoned";
            // The decoder gets a fresh block and the old source is not closed here, as the
            // abandoned thread may still be reading from it.
            decoder.shared = std::make_shared<LayerDecoder::Shared>();
            return;
        }
    }
    // Reached only when no decode thread is left, so closing the source cannot collide with a
    // read.
    if (shared)
        shared->source.close();
}

QString decoderError(LayerDecoder &decoder)
{
    std::lock_guard lock(decoder.shared->mutex);
    return decoder.shared->error;
}

int queuedFrames(LayerDecoder &decoder)
{
    std::lock_guard lock(decoder.shared->mutex);
    return int(decoder.shared->frames.size());
}

// Picture number n of the run belongs to layer time startSec + n / kExportFps. All pictures due by
// now are taken and the newest is kept, so the layer skips ahead or repeats as needed. With an
// offset of 4 s and startSec 0, the first picture is taken at t = 4.0.
QImage layerFrameAt(LayerDecoder &decoder, double t)
{
    const double rel = t - decoder.offsetSec;
    // The small margin absorbs rounding, so a time meant to fall exactly on a picture does not
    // show the one before.
    while (decoder.active && rel + 0.000001 >= double(decoder.framesTaken) / kExportFps + decoder.startSec) {
        QImage next;
        if (!decoder.ended && popFrame(decoder, next, decoder.cancelFlag)) {
            ++decoder.framesRead;
            ++decoder.framesTaken;
            decoder.current = std::move(next);
        } else {
            // At the end or on a cancel the layer stops asking, but the current picture is kept
            // and stays on screen as a still.
            decoder.ended = true;
            decoder.active = false;
        }
    }
    // Before the layer's own start nothing is drawn.
    if (rel < 0)
        return {};
    return decoder.current;
}

void openLayerTrack(LayerDecoder &decoder, bool enabled, const QString &path, qint64 offsetMs, const QString &label,
                    const QSize &targetSize, const LayerContext &context)
{
    if (!enabled)
        return;
    // Only files inside the session folder; anything else is treated as absent.
    const QString file = sessionMediaPath(context.sessionDir, path);
    if (file.isEmpty()) {
        qCWarning(lcCompositeExport).noquote() << label << "layer track missing:" << resolvedForLog(context.sessionDir, path);
        if (context.note)
            context.note(QStringLiteral("The %1 layer's video is missing; exported without it.").arg(label));
        return;
    }
    const VideoProbe probe = probeVideo(file);
    if (!probe.ok) {
        if (context.note)
            context.note(QStringLiteral("The %1 layer's video could not be read; exported without it.").arg(label));
        return;
    }
    const double offsetSec = offsetMs < 1 ? 0.0 : double(offsetMs) / 1000.0;
    // Where in the layer's file the export begins. With an export from 10 s, an offset of 4000 ms
    // gives 6.0; an offset of 12000 ms gives 0.0, and the layer stays empty until 12 s.
    const double startSec = std::max(context.exportStartSec - offsetSec, 0.0);
    const bool started = startLayer(decoder, file, probe, targetSize, offsetSec, startSec, context);
    qCInfo(lcCompositeExport).noquote() << label << "layer:" << file << probe.width << "x" << probe.height << "decode"
                                        << sizeText(decoder.decodeSize) << "drawn <=" << sizeText(targetSize)
                                        << "offset" << offsetSec << "s" << (started ? "decoding" : "FAILED to start");
    if (!started)
        qCWarning(lcCompositeExport).noquote() << label << "layer decoder:" << decoderError(decoder);
}

// Lists the segments without opening any; cameraFrameAt opens each when its time comes.
std::vector<CameraSegmentTrack> buildCameraTracks(const SmartProject &project, const LayerContext &context)
{
    const std::vector<CameraSegmentFile> files =
        existingCameraSegments(project.camera, context.sessionDir, project.sources.camera);
    // The expected count uses the same fallback to the project's camera source as the lookup
    // above, so a missing single camera file is counted as missing too.
    CameraLayer scratch = project.camera;
    if (scratch.segments.isEmpty() && scratch.track.isEmpty())
        scratch.track = project.sources.camera;
    const qsizetype expected = normalizedCameraSegments(scratch).size();
    if (qsizetype(files.size()) < expected) {
        qCWarning(lcCompositeExport).noquote() << "camera:" << (expected - qsizetype(files.size()))
                                               << "segment file(s) missing";
        if (context.note)
            context.note(QStringLiteral("A camera segment's video is missing; exported without it."));
    }
    std::vector<CameraSegmentTrack> tracks;
    tracks.reserve(files.size());
    for (const CameraSegmentFile &f : files) {
        CameraSegmentTrack track;
        track.path = f.path;
        track.offsetMs = f.offsetMs;
        track.endMs = f.endMs;
        tracks.push_back(std::move(track));
    }
    return tracks;
}

QImage cameraFrameAt(std::vector<CameraSegmentTrack> &tracks, double t, const LayerContext &context)
{
    // Rebuilt in the order of the tracks, so the index found here is valid for both lists.
    std::vector<CameraSegmentFile> files;
    files.reserve(tracks.size());
    for (const CameraSegmentTrack &track : tracks)
        files.push_back(CameraSegmentFile{track.path, track.offsetMs, track.endMs});
    const int current = cameraSegmentIndexAt(files, t);

    for (int i = 0; i < int(tracks.size()); ++i) {
        // An end of 0 or less never closes a track here. With endMs 5000 the decoder goes at t =
        // 5.0; the opened flag stays set, so that segment is not opened again.
        CameraSegmentTrack &track = tracks[size_t(i)];
        if (i != current && track.decoder && track.endMs > 0 && double(track.endMs) <= t * 1000.0)
            track.decoder.reset(); // its segment is over: the thread ends, the file closes
    }
    if (current < 0)
        return {};

    CameraSegmentTrack &track = tracks[size_t(current)];
    if (!track.opened) {
        // Set before the probe, so an unreadable file is probed and reported once, not for every
        // picture.
        track.opened = true;
        const VideoProbe probe = probeVideo(track.path);
        if (!probe.ok) {
            if (context.note)
                context.note(QStringLiteral("A camera segment's video could not be read; exported without it."));
        } else {
            track.decoder = std::make_unique<LayerDecoder>();
            const double offsetSec = double(track.offsetMs) / 1000.0;
            // Decoding begins where the segment is first needed: an offset of 3000 ms first asked
            // for at t = 5.0 starts at 2.0 s in its file.
            const double startSec = std::max(t - offsetSec, 0.0);
            const bool started =
                startLayer(*track.decoder, track.path, probe, context.cameraTargetSize, offsetSec, startSec, context);
            qCInfo(lcCompositeExport).noquote()
                << "camera segment" << (current + 1) << ":" << track.path << probe.width << "x" << probe.height
                << "decode" << sizeText(track.decoder->decodeSize) << "offset" << offsetSec << "s from" << startSec
                << "s" << (started ? "decoding" : "FAILED to start");
        }
    }
    if (!track.decoder)
        return {};
    // A deep copy, so the caller's picture shares no pixels with the decoder's current one.
    return layerFrameAt(*track.decoder, t).copy();
}

// Smallest even size that covers the oversampled target in the source's shape, or the source size
// when that would not be smaller both ways. A 1920x1080 source for a 400x300 target at 1.25 must
// cover 500x375: it becomes 666x375, then 666x376. An empty target also gives the source size.
QSize layerDecodeSize(const QSize &sourceSize, const QSize &targetSize, double oversample)
{
    if (sourceSize.isEmpty() || targetSize.isEmpty())
        return sourceSize;
    const double f = std::max(oversample, 1.0);
    const QSize want(int(std::ceil(targetSize.width() * f)), int(std::ceil(targetSize.height() * f)));
    QSize scaled = sourceSize.scaled(want, Qt::KeepAspectRatioByExpanding);
    scaled = QSize(scaled.width() + (scaled.width() & 1), scaled.height() + (scaled.height() & 1));
    if (scaled.width() < sourceSize.width() && scaled.height() < sourceSize.height())
        return scaled;
    return sourceSize;
}

QSize maxLayerExtent(const std::function<RectN(double)> &rectAt, const QRectF &frameRect, double startSec,
                     double endSec, const QList<CameraSpan> &spans)
{
    double maxW = 0.0;
    double maxH = 0.0;
    const auto sample = [&](double t) {
        const RectN r = rectAt(t);
        if (r.w > 0.000001 && r.h > 0.000001) {
            maxW = std::max(maxW, frameRect.width() * r.w);
            maxH = std::max(maxH, frameRect.height() * r.h);
        }
    };
    // Counted steps, not a running sum, so a long range cannot drift or
    // (with a range that is no number) loop for ever.
    if (std::isfinite(startSec) && std::isfinite(endSec)) {
        const qint64 steps = qint64(std::ceil((endSec - startSec) / 0.5));
        for (qint64 i = 0; i < steps; ++i) {
            const double t = startSec + 0.5 * double(i);
            if (t >= endSec)
                break;
            sample(t);
        }
        sample(endSec);
    }
    for (const CameraSpan &span : spans) {
        // Span times are in milliseconds: 3000 and 5000 give 4.0 s. The middle of each span is
        // sampled as well, since a short one can fall between two half-second steps.
        const double mid = double(span.start + span.end) / 2000.0;
        if (mid >= startSec && mid <= endSec)
            sample(mid);
    }
    return QSize(int(std::ceil(maxW)), int(std::ceil(maxH)));
}

VideoProbe probeVideo(const QString &path)
{
    const LibavProbe p = LibavFrameSource::probe(path);
    VideoProbe out;
    out.width = p.width;
    out.height = p.height;
    out.durationSec = p.durationSec;
    out.hasAudio = p.hasAudio;
    // A file that opens but reports no picture size counts as failed, so callers can scale by the
    // width and height.
    out.ok = p.ok && p.width > 0 && p.height > 0;
    if (!out.ok)
        qCWarning(lcCompositeExport).noquote() << "probe failed:" << path << p.error;
    return out;
}

QString sizeText(const QSize &size)
{
    // A default QSize, as left by a failed start, prints as a dash; 0x0 is valid for Qt and prints
    // as numbers.
    if (!size.isValid())
        return QStringLiteral("-");
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

} // namespace velmarinth::recording
