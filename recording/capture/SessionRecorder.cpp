#include "recording/capture/SessionRecorder.h"

#include "foundation/AppPaths.h"
#include "foundation/ToolRunner.h"
#include "media/FrameCapture.h"
#include "recording/capture/FfmpegFramePipe.h"
#include "recording/capture/MirrorTakeMath.h"
#include "recording/capture/PcmFile.h"
#include "recording/capture/VideoFileProbe.h"
#include "recording/dx/DxCaptureEncoder.h"
#include "recording/dx/Mp4Box.h"
#include "recording/dx/DxImageEncoder.h"
#include "recording/edit/SessionFile.h"
#include "recording/edit/SessionLayout.h"
#include "foundation/BoundedQueue.h"
#include "foundation/ThreadHandOff.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QPainter>
#include <QThread>
#include <QTimeZone>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


Q_LOGGING_CATEGORY(lcSession, "velmarinth.recording.session")

namespace velmarinth::recording {

using namespace mirrortake;

namespace {

// In-process video is written in fragments of at most this length, so a
// program that dies mid-take leaves all but the last second playable.
constexpr int kFragmentMs = 1000;
// Default free space the take's disk must keep (the merge, the trailing
// silence and session.json still need room after the take).
constexpr qint64 kDefaultDiskReserve = 256ll * 1024 * 1024;
// An encoder write that fails while less than this is free is taken as a
// full disk, whatever the reserve (encoders do not report errno; a frame the
// busy encoder refuses fails too, and must not end a take on a disk that
// still has room).
constexpr qint64 kFailureFloorBytes = 1024ll * 1024;
// The merged take's sound: one AAC track at 192 kbit/s.
constexpr qint64 kMergedAudioBytesPerSecond = 192000 / 8;
// Slots a late tick fills with the previous picture at most on the video
// device path; beyond that it leaves a gap, where the previous picture stays
// up all the same.
constexpr qint64 kMaxRepeatsPerTick = 8;
// Tickets the frame worker may be behind by before the oldest is dropped
// (its slot then shows the picture before, as a late tick's does). Each
// holds its picture: a pool frame held here is one the decoder cannot fill.
constexpr std::size_t kTicketsInFlight = 2;
// How long the stop waits for the frame worker to encode what it holds and
// end. Beyond it the worker is left to end on its own, with the encoders it
// still writes to.
constexpr std::chrono::milliseconds kFrameWorkerStopBound{20000};

const QString kVideoOnlyName = QStringLiteral("_video_only.mp4");
const QString kRecordingName = SessionLayout::recording();
const QString kSystemAudioName = QStringLiteral("_audio.pcm");
const QString kMicAudioName = QStringLiteral("mic_audio.pcm");
const QString kSessionJsonName = SessionLayout::sessionJson();

qint64 fileSize(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile() ? info.size() : 0;
}

QString isoMs(const QDateTime &utc)
{
    return utc.toUTC().toString(Qt::ISODateWithMs);
}

// What session.json says about one take.
struct SessionFacts {
    QString id;
    QString folder;
    QDateTime start;
    QDateTime end;
    double duration = 0.0;
    qint64 videoFrames = 0;
    qint64 audioSamples = 0;
    QString captureMode;
    bool toolsBaked = false;
    QJsonArray screenshots;
    QJsonArray keyframes;
};

QJsonObject sessionObject(const SessionFacts &facts)
{
    const QString recording = facts.folder + QLatin1Char('/') + kRecordingName;
    const QString videoOnly = facts.folder + QLatin1Char('/') + kVideoOnlyName;
    QString mp4;
    if (fileSize(recording) >= 1) {
        mp4 = recording;
    } else if (fileSize(videoOnly) > 0) {
        mp4 = videoOnly;
        qWarning().noquote() << QStringLiteral("SessionRecorder: recording.mp4 missing/empty, stamping mp4_path = %1 "
                                               "(rename to recording.mp4 failed)")
                                    .arg(mp4);
    }

    QJsonObject o;
    o.insert(QStringLiteral("session_id"), facts.id);
    o.insert(QStringLiteral("start_time"), isoMs(facts.start));
    o.insert(QStringLiteral("end_time"), isoMs(facts.end));
    o.insert(QStringLiteral("duration"), facts.duration);
    o.insert(QStringLiteral("video_frames"), facts.videoFrames);
    o.insert(QStringLiteral("audio_samples"), facts.audioSamples);
    o.insert(QStringLiteral("mp4_path"), mp4);
    o.insert(QStringLiteral("canvas"), QStringLiteral("%1x%2").arg(kCanvasWidth).arg(kCanvasHeight));
    o.insert(QStringLiteral("fps"), kFps);
    o.insert(QStringLiteral("device"), QStringLiteral("iphone"));
    if (!facts.captureMode.isEmpty()) {
        o.insert(QStringLiteral("capture_mode"), facts.captureMode);
        o.insert(QStringLiteral("tools_baked"), facts.toolsBaked);
    }
    o.insert(QStringLiteral("screenshots"), facts.screenshots);
    o.insert(QStringLiteral("screenshot_count"), facts.screenshots.size());
    o.insert(QStringLiteral("keyframes"), facts.keyframes);
    o.insert(QStringLiteral("keyframe_count"), facts.keyframes.size());
    QJsonArray recordings;
    if (!mp4.isEmpty())
        recordings.append(QJsonObject{{QStringLiteral("path"), mp4}, {QStringLiteral("duration"), facts.duration}});
    o.insert(QStringLiteral("recordings"), recordings);
    return o;
}

// Room set aside in a take's folder for its session.json. The take stops
// at its disk reserve, but what the encoder still holds then is written as
// it finishes, and a fast-moving picture's backlog can take the disk to its
// last byte: without the set-aside room the take would be saved yet missing
// from the library until space is freed.
const QString kSessionRoomName = QStringLiteral(".session-room.part");
constexpr qint64 kSessionRoomBytes = 256 * 1024;

void reserveSessionFileRoom(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + kSessionRoomName);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    int error = ::posix_fallocate(fd, 0, kSessionRoomBytes);
    if (error == EOPNOTSUPP || error == EINVAL) {
        // A file system without allocation: real bytes hold the room.
        const QByteArray zeros(kSessionRoomBytes, '\0');
        const ssize_t written = ::write(fd, zeros.constData(), size_t(zeros.size()));
        error = written == zeros.size() ? 0 : (written < 0 ? errno : ENOSPC);
    }
    ::close(fd);
    if (error != 0)
        ::unlink(path.constData()); // no room to set aside: nothing is held back
}

void releaseSessionFileRoom(const QString &folder)
{
    ::unlink(QFile::encodeName(folder + QLatin1Char('/') + kSessionRoomName).constData());
}

bool writeSessionFile(const QString &folder, const QJsonObject &object)
{
    if (folder.isEmpty())
        return false;
    releaseSessionFileRoom(folder);
    QString why;
    if (!writeJsonObjectFile(folder + QLatin1Char('/') + kSessionJsonName, object, &why)) {
        qWarning().noquote() << "Could not write session.json in" << folder << "-" << why;
        return false;
    }
    return true;
}

void discardPartialRecording(const QString &recording)
{
    if (!QFileInfo::exists(recording) && !QFileInfo(recording).isSymLink())
        return;
    if (QFile::remove(recording))
        qWarning().noquote() << "SessionRecorder: removed the partial" << recording << "of the failed merge";
    else
        qWarning().noquote() << "SessionRecorder: could not remove the partial" << recording << "of the failed merge";
}

// Whether the file's top-level boxes hold a whole movie box. A merge that a
// full disk cut off can end with ffmpeg's success and no index: nothing can
// read such a file. Reads a few box headers (the merge puts the index first).
bool hasMovieBox(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    for (qint64 at = 0;;) {
        const std::optional<dx::Mp4Box> box = dx::readMp4Box(file, at, size);
        if (!box || box->end > size)
            return false;
        if (box->type == "moov")
            return true;
        at = box->end;
    }
}

// The video-only file becomes the recording (a take without sound, or whose
// merge failed). Whatever stood at the target is not this take's recording.
bool promoteVideoOnly(const QString &source, const QString &target)
{
    if (fileSize(source) <= 0) {
        qWarning().noquote() << QStringLiteral("SessionRecorder: rename source missing or empty: %1").arg(source);
        return false;
    }
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        QFile::remove(target);
    if (!QFile::rename(source, target)) {
        qWarning().noquote() << QStringLiteral("SessionRecorder: rename failed %1 → %2").arg(source, target);
        return false;
    }
    return fileSize(target) > 0;
}

} // namespace

// Where the frame workers' posted calls go. The recorder empties it as it
// goes, so a worker that outlives it (left to end on its own) posts nothing.
struct SessionRecorder::ReportLink {
    std::mutex mutex;
    SessionRecorder *recorder = nullptr;

    // `call` runs on the GUI thread with the recorder.
    template <typename F>
    void post(F call)
    {
        std::lock_guard lock(mutex);
        if (SessionRecorder *to = recorder)
            handoff::postTo(to, [to, call = std::move(call)] { call(to); });
    }
};

// One take's frame work. The encoders, the canvas format, the serial and
// the link are set before the worker starts and only read after; the
// tickets are the hand-off; everything else is the worker's until the stop
// has joined it.
struct SessionRecorder::FramePump {
    struct Ticket {
        qint64 slot = 0;
        // The frame holder's picture at the tick, as stored, and its count
        // of pictures then (the same count: the same picture).
        media::FrameCapture::Latest picture;
        std::uint64_t pictureCount = 0;
        FramePainter overlay;
        FramePainter camera;
    };

    std::shared_ptr<dx::DxImageEncoder> gpu;
    std::shared_ptr<FfmpegFramePipe> pipe;
    QImage::Format format = QImage::Format_RGB32;
    QSize canvasSize;
    quint64 serial = 0;
    std::shared_ptr<ReportLink> reports;

    BoundedQueue<Ticket> tickets{kTicketsInFlight};
    // A failed write is told once until the GUI thread has heard it.
    std::atomic<bool> failureTold{false};

    // The worker's.
    QImage picture;
    // The picture it was made from: the holder's count then and the frame
    // (or image); none at first.
    std::uint64_t pictureCount = ~std::uint64_t(0);
    quintptr pictureKey = 0;
    QImage scaled; // the picture at its size on the canvas
    qint64 nextSlot = 0;        // the first slot not yet given to the encoder
    qint64 lastEncodedSlot = -1; // the last slot the video device's encoder took
    bool firstEncoded = false;
    bool gpuWriteFailureLogged = false;
    bool pipeFailureLogged = false;

    // The worker's body: tickets until the stop, then those still queued.
    void run(const std::atomic<bool> &stop)
    {
        for (;;) {
            std::optional<Ticket> ticket =
                tickets.waitPop([&stop] { return !stop.load(std::memory_order_acquire); }, std::chrono::milliseconds(200));
            if (!ticket)
                ticket = tickets.tryPop();
            if (!ticket)
                return;
            const QImage canvas = compose(*ticket);
            const qint64 slot = ticket->slot;
            // The pool frame goes back before the encoder is waited on.
            ticket.reset();
            encode(canvas, slot);
        }
    }

    QImage compose(const Ticket &ticket)
    {
        const bool hasPicture = ticket.picture.frame || !ticket.picture.image.isNull();
        const quintptr key = ticket.picture.frame ? quintptr(ticket.picture.frame.get())
                                                  : quintptr(ticket.picture.image.cacheKey());
        if (hasPicture && (ticket.pictureCount != pictureCount || key != pictureKey)) {
            // A frame whose pixels cannot be had now (a texture busy beyond
            // the read-back's wait) leaves this frame without a picture and
            // is tried again for the next.
            picture = ticket.picture.frame ? ticket.picture.frame->image() : ticket.picture.image;
            pictureCount = picture.isNull() ? ~std::uint64_t(0) : ticket.pictureCount;
            pictureKey = key;
            scaled = QImage();
        }
        QImage canvas(canvasSize, format);
        canvas.fill(Qt::black);
        if (!hasPicture || picture.isNull()) {
            if (ticket.camera)
                ticket.camera(canvas);
            return canvas;
        }
        const QRect fitted = fitIntoCanvas(picture.size(), canvas.size());
        if (!fitted.isEmpty()) {
            if (scaled.size() != fitted.size())
                scaled = picture.scaled(fitted.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            QPainter painter(&canvas);
            painter.drawImage(fitted.topLeft(), scaled);
        }
        if (ticket.overlay)
            ticket.overlay(canvas);
        if (ticket.camera)
            ticket.camera(canvas);
        return canvas;
    }

    void encode(const QImage &canvas, qint64 slot)
    {
        bool failed = false;
        if (gpu) {
            // Slots the worker skipped (a late tick, a dropped ticket) show
            // the previous picture (the first picture of the take stands in
            // for the time before it). A repeat the busy encoder refuses
            // ends the repeating: the gap it leaves shows the previous
            // picture all the same.
            const qint64 from = nextSlot;
            QString error;
            bool ok = true;
            if (from == 0 && slot > 0) {
                ok = gpu->writeImage(canvas, 0, &error);
                if (ok)
                    lastEncodedSlot = 0;
                for (qint64 i = 1; ok && i <= qMin(slot, kMaxRepeatsPerTick); ++i) {
                    if (!gpu->repeatLastFrame(i))
                        break;
                    lastEncodedSlot = i;
                }
            } else {
                for (qint64 i = from; lastEncodedSlot >= 0 && i < qMin(slot, from + kMaxRepeatsPerTick); ++i) {
                    if (!gpu->repeatLastFrame(i))
                        break;
                    lastEncodedSlot = i;
                }
                ok = gpu->writeImage(canvas, slot, &error);
                if (ok)
                    lastEncodedSlot = slot;
            }
            // A refused frame still takes its slot: the previous picture
            // stays up for it, and the video's length stays the take's.
            if (!ok) {
                if (!gpuWriteFailureLogged) {
                    gpuWriteFailureLogged = true;
                    qCWarning(lcSession).noquote() << "GPU encoder write failed:" << error;
                }
                failed = true;
            }
        } else if (pipe) {
            if (pipe->failed()) {
                if (!pipeFailureLogged) {
                    pipeFailureLogged = true;
                    qWarning().noquote() << "SessionRecorder: ffmpeg encoder failed; frames are dropped:"
                                         << pipe->failureText();
                }
                failed = true;
            } else {
                // The pipe's writer gives every slot before this one that
                // has no picture the last picture it wrote; a picture the
                // full pipe refuses leaves its slot to that too.
                pipe->push(canvas, slot);
            }
        }
        nextSlot = slot + 1;
        if (failed && !failureTold.exchange(true))
            reports->post([serial = serial](SessionRecorder *recorder) { recorder->onVideoWriteFailed(serial); });
        if (!firstEncoded) {
            firstEncoded = true;
            reports->post([serial = serial](SessionRecorder *recorder) { recorder->onFirstFrameEncoded(serial); });
        }
    }
};

// Everything the end of a take needs, handed from the GUI thread to the
// finishing job (or run in place for a synchronous stop or a recovery).
struct SessionRecorder::Finish {
    QString folder;
    QString videoOnlyPath;
    QString recordingPath;
    QString systemPath;
    QString micPath;
    QString ffmpegPath;
    std::shared_ptr<dx::DxImageEncoder> gpu;
    std::shared_ptr<FfmpegFramePipe> pipe;
    std::shared_ptr<FramePump> pump;
    std::unique_ptr<WorkerThread> frameWorker;
    double duration = 0.0;
    qint64 framesWritten = 0; // the pipe's count replaces it once ffmpeg has ended
    qint64 endSlot = 0;       // the slot after the take's last tick
    qint64 lastEncodedSlot = -1; // the last slot the video device's encoder took
    qint64 firstAudio = -1;
    qint64 micFirstWrite = -1;
    bool correctTime = true;
    int mergeTimeoutMs = 0;

    // The frame worker encodes the tickets it still holds, the take's last
    // pictures, and ends. One that does not end in time keeps the encoders:
    // they are left to it, and the video stays as far as it got.
    void stopFrameWorker()
    {
        if (!frameWorker)
            return;
        const bool ended = frameWorker->stop(kFrameWorkerStopBound);
        frameWorker.reset();
        if (!ended) {
            qWarning().noquote() << "SessionRecorder: the frame worker did not end; the video stays as far as it got";
            gpu.reset();
            pipe.reset();
            pump.reset();
            return;
        }
        lastEncodedSlot = pump->lastEncodedSlot;
        pump->gpu.reset();
        pump->pipe.reset();
        pump.reset();
    }

    void closeEncoders()
    {
        if (gpu) {
            // The last picture stays up to the slot the take stopped in, so
            // that the video lasts as long as the take (a refused repeat is
            // tried again: the encoder is still busy with the last frames,
            // for seconds on a slow machine).
            if (lastEncodedSlot >= 0 && endSlot - 1 > lastEncodedSlot) {
                for (int attempt = 0; attempt < 300; ++attempt) {
                    if (gpu->repeatLastFrame(endSlot - 1)) {
                        framesWritten = endSlot;
                        break;
                    }
                    QThread::msleep(10);
                }
            }
            QString error;
            if (!gpu->close(&error))
                qCWarning(lcSession).noquote() << "stopRecording: GPU encoder finish failed:" << error;
            gpu.reset();
        }
        if (pipe) {
            pipe->finish(endSlot);
            framesWritten = pipe->framesWritten();
            if (pipe->framesRefused() > 0 || pipe->slotsSkipped() > 0)
                qInfo().noquote() << QStringLiteral("SessionRecorder: ffmpeg did not keep pace: %1 frames refused at the "
                                                    "pipe (their slots show the picture before), %2 slots given up")
                                         .arg(pipe->framesRefused())
                                         .arg(pipe->slotsSkipped());
            pipe.reset();
        }
    }

    void merge()
    {
        const qint64 systemBytes = fileSize(systemPath);
        const bool hasSystem = systemBytes > 0;
        const bool hasMic = fileSize(micPath) > 0;
        if (!hasSystem && !hasMic) {
            promoteVideoOnly(videoOnlyPath, recordingPath);
            return;
        }
        // Leading silence went in with each track's first buffer; the ends
        // are padded to the take time here.
        int error = 0;
        if (hasSystem && !PcmFile::padTo(systemPath, systemTargetBytes(duration), &error))
            qWarning().noquote() << "SessionRecorder: could not pad" << systemPath << "with trailing silence:"
                                 << QString::fromLocal8Bit(std::strerror(error));
        if (hasMic && !PcmFile::padTo(micPath, micTargetBytes(duration), &error))
            qWarning().noquote() << "SessionRecorder: could not pad" << micPath << "with trailing silence:"
                                 << QString::fromLocal8Bit(std::strerror(error));

        const double nominal = nominalSeconds(framesWritten, duration);
        const double factor = correctTime ? syncFactor(framesWritten, duration) : 1.0;
        if (std::abs(factor - 1.0) > 0.001)
            qInfo().noquote() << QString::asprintf(
                "SessionRecorder: A/V sync correction — nominal %.2fs, actual %.2fs, itsscale=%.4f (%lld frames)",
                nominal, duration, factor, static_cast<long long>(framesWritten));
        qInfo().noquote() << "[TIMING] ═══ RECORDING MERGE SUMMARY ═══";
        qInfo().noquote() << QString::asprintf("[TIMING]   Total duration:        %.2f s", duration);
        qInfo().noquote() << QString::asprintf("[TIMING]   Video frames captured:  %llu (nominal %.2f s at %dfps)",
                                               static_cast<unsigned long long>(framesWritten), nominal, kFps);
        qInfo().noquote() << QString::asprintf("[TIMING]   itsscale correction:    %.4f", factor);
        qInfo().noquote() << QString::asprintf("[TIMING]   First audio arrival:    %.2f s into recording",
                                               double(firstAudio) / 1000.0);
        qInfo().noquote() << QStringLiteral("[TIMING]   Has system audio: %1, Has mic: %2")
                                 .arg(hasSystem ? QStringLiteral("yes") : QStringLiteral("no"),
                                      hasMic ? QStringLiteral("yes") : QStringLiteral("no"));
        if (hasMic) {
            qInfo().noquote() << QString::asprintf("[TIMING]   Mic first write:        %.2f s into recording",
                                                   double(micFirstWrite) / 1000.0);
            qInfo().noquote() << QString::asprintf("[TIMING]   Mic sync advance:        %.3f s", 0.0);
        }
        qInfo().noquote() << "[TIMING] ═══════════════════════════════";

        MergePaths paths;
        paths.video = videoOnlyPath;
        paths.systemAudio = hasSystem ? systemPath : QString();
        paths.micAudio = hasMic ? micPath : QString();
        paths.recording = recordingPath;
        const int limit = mergeTimeoutMs > 0 ? mergeTimeoutMs : mirrortake::mergeTimeoutMs(duration);
        const ToolResult result = runTool(ffmpegPath, mergeArguments(paths, factorText(factor)), limit, false);
        if (!result.started || result.timedOut) {
            qWarning().noquote() << "SessionRecorder: audio/video merge timed out";
        } else if (result.exitCode != 0) {
            qWarning().noquote() << QString::asprintf("SessionRecorder: merge failed (code %d)", result.exitCode);
        } else if (fileSize(recordingPath) <= 0) {
            qWarning().noquote() << "SessionRecorder: merge reported success but wrote no" << recordingPath;
        } else if (!hasMovieBox(recordingPath)) {
            qWarning().noquote() << "SessionRecorder: merge reported success but" << recordingPath
                                 << "has no movie index (the disk may be full)";
        } else {
            return;
        }
        // A failed merge's output is never the take: the video without
        // sound is.
        discardPartialRecording(recordingPath);
        promoteVideoOnly(videoOnlyPath, recordingPath);
    }

    void keepOrDropVideoOnly()
    {
        if (fileSize(recordingPath) > 0) {
            if (QFileInfo::exists(videoOnlyPath))
                QFile::remove(videoOnlyPath);
        } else {
            qWarning().noquote() << QStringLiteral("SessionRecorder: keeping %1 — recording.mp4 not viable").arg(videoOnlyPath);
        }
    }

    void run()
    {
        stopFrameWorker();
        closeEncoders();
        merge();
        keepOrDropVideoOnly();
    }
};

SessionRecorder::SessionRecorder(const QString &sessionsRoot, QObject *parent)
    : QObject(parent)
    , m_sessionsRoot(QDir(sessionsRoot.isEmpty() ? AppPaths::sessionsDir() : sessionsRoot).absolutePath())
    , m_ffmpegPath(AppPaths::ffmpegPath())
    , m_reports(std::make_shared<ReportLink>())
    , m_systemFile(std::make_unique<PcmFile>())
    , m_clock(steadyClock())
    , m_micFile(std::make_unique<PcmFile>())
    , m_diskReserve(kDefaultDiskReserve)
{
    m_reports->recorder = this;
    m_frameTimer = new QTimer(this);
    m_frameTimer->setTimerType(Qt::PreciseTimer);
    connect(m_frameTimer, &QTimer::timeout, this, &SessionRecorder::grabFrame);
    m_diskTimer = new QTimer(this);
    m_diskTimer->setInterval(1000);
    connect(m_diskTimer, &QTimer::timeout, this, &SessionRecorder::checkDiskSpace);
}

SessionRecorder::~SessionRecorder()
{
    if (m_recording.load())
        stopRecording(true);
    if (!m_finalisation.isFinished())
        handoff::waitFor(m_finalisation);
    // The job's report back cannot arrive any more: the take still gets its
    // session.json.
    if (m_finishing && m_pendingFinish) {
        m_framesWritten = m_pendingFinish->framesWritten;
        writeSessionFile(m_sessionDir, buildSessionObject(m_pendingDuration));
        m_finishing = false;
    }
    std::lock_guard lock(m_reports->mutex);
    m_reports->recorder = nullptr;
}

void SessionRecorder::setFrameCapture(media::FrameCapture *frameCapture)
{
    m_frameCapture = frameCapture;
}

void SessionRecorder::setSessionsRoot(const QString &root)
{
    m_sessionsRoot = QDir(root.isEmpty() ? AppPaths::sessionsDir() : root).absolutePath();
}

void SessionRecorder::setFfmpegPath(const QString &path)
{
    if (!path.isEmpty())
        m_ffmpegPath = path;
}

void SessionRecorder::setOverlayPainter(FramePainterSource source)
{
    m_overlaySource = std::move(source);
}

void SessionRecorder::setOverlayPainter(FramePainter painter)
{
    if (painter)
        m_overlaySource = [painter = std::move(painter)] { return painter; };
    else
        m_overlaySource = {};
}

void SessionRecorder::setCameraCompositor(FramePainterSource source)
{
    m_cameraSource = std::move(source);
}

void SessionRecorder::setCaptureMode(const QString &mode)
{
    m_captureMode = mode;
}

void SessionRecorder::setToolsBaked(bool baked)
{
    m_toolsBaked = baked;
}

void SessionRecorder::setKeyframes(const QJsonArray &keyframes)
{
    m_keyframes = keyframes;
}

void SessionRecorder::setDiskReserveBytes(qint64 bytes)
{
    m_diskReserve = qMax<qint64>(0, bytes);
}

void SessionRecorder::setClock(MonotonicClock clock)
{
    if (clock && !m_recording.load())
        m_clock = std::move(clock);
}

void SessionRecorder::setMergeTimeoutMs(int ms)
{
    m_mergeTimeoutMs = qMax(0, ms);
}

qint64 SessionRecorder::rawMs() const
{
    return m_clock() - m_clockStart;
}

qint64 SessionRecorder::takeTimeMs() const
{
    const qint64 raw = rawMs();
    return raw - m_pauses.pausedBefore(raw);
}

QRect SessionRecorder::contentRect() const
{
    QMutexLocker lock(&m_mutex);
    return m_contentRect;
}

double SessionRecorder::elapsedSeconds() const
{
    return m_recording.load() ? double(takeTimeMs()) / 1000.0 : 0.0;
}

bool SessionRecorder::makeTakeFolder(const QDateTime &startUtc, QString *why)
{
    if (!QDir().mkpath(m_sessionsRoot)) {
        qCWarning(lcSession).noquote() << "startRecording: cannot create the sessions folder" << m_sessionsRoot;
        *why = QStringLiteral("Velmarinth couldn’t create the sessions folder %1.").arg(m_sessionsRoot);
        return false;
    }
    // A take never shares a folder: the first free name, made exclusively.
    const QString base = startUtc.toUTC().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    for (int n = 1; n < 1000; ++n) {
        const QString id = n == 1 ? base : QStringLiteral("%1_%2").arg(base).arg(n);
        const QString folder = m_sessionsRoot + QLatin1Char('/') + id;
        if (::mkdir(QFile::encodeName(folder).constData(), 0755) != 0) {
            if (errno == EEXIST)
                continue;
            const QString error = QString::fromLocal8Bit(std::strerror(errno));
            qCWarning(lcSession).noquote() << "startRecording: cannot create the take folder" << folder << "-" << error;
            *why = QStringLiteral("Velmarinth couldn’t create the take’s folder in %1: %2.").arg(m_sessionsRoot, error);
            return false;
        }
        if (!QDir(folder).mkdir(QStringLiteral("screenshots"))) {
            qCWarning(lcSession).noquote() << "startRecording: cannot create" << folder + QStringLiteral("/screenshots");
            *why = QStringLiteral("Velmarinth couldn’t create the take’s folder in %1.").arg(m_sessionsRoot);
            return false;
        }
        reserveSessionFileRoom(folder);
        m_sessionId = id;
        m_sessionDir = folder;
        return true;
    }
    qCWarning(lcSession).noquote() << "startRecording: every take folder name for" << base << "is taken";
    *why = QStringLiteral("Velmarinth couldn’t create the take’s folder in %1.").arg(m_sessionsRoot);
    return false;
}

QString SessionRecorder::startRecording()
{
    QMutexLocker lock(&m_mutex);
    qCInfo(lcSession).noquote() << "startRecording: entry. recording_=" << m_recording.load()
                                << "frameCapture!=null=" << !m_frameCapture.isNull();
    if (m_recording.load()) {
        qCInfo(lcSession).noquote()
            << QStringLiteral("startRecording: already recording -> returning existing sessionId (%1).").arg(m_sessionId);
        return m_sessionId;
    }
    if (m_finishing) {
        qCWarning(lcSession).noquote()
            << "startRecording REFUSED: previous take's A/V merge is still running. Try again in a moment.";
        return {};
    }
    m_canvasWidth = kCanvasWidth;
    m_canvasHeight = kCanvasHeight;
    qCInfo(lcSession).noquote() << "startRecording: canvas resolved to" << m_canvasWidth << "x" << m_canvasHeight;

    const QDateTime start = QDateTime::currentDateTimeUtc();
    QString why;
    if (!makeTakeFolder(start, &why)) {
        // Told after the lock: a receiver may ask the recorder again.
        lock.unlock();
        emit recordingFailedToStart(why);
        return {};
    }
    m_startTime = start;
    m_videoOnlyPath = m_sessionDir + QLatin1Char('/') + kVideoOnlyName;
    m_recordingPath = m_sessionDir + QLatin1Char('/') + kRecordingName;
    m_gpuEncoder.reset();
    m_pipe.reset();

    if (!qEnvironmentVariableIsSet("VELMARINTH_RECORD_CPU")) {
        auto encoder = std::make_shared<dx::DxImageEncoder>();
        dx::DxImageEncoder::Config config;
        config.path = m_videoOnlyPath;
        config.width = m_canvasWidth;
        config.height = m_canvasHeight;
        config.fps = kFps;
        config.bitrate = kGpuBitrate;
        config.fragmentMs = kFragmentMs;
        QString error;
        if (encoder->open(config, &error)) {
            m_gpuEncoder = std::move(encoder);
            qCInfo(lcSession).noquote() << "startRecording: GPU encoder for the take";
        } else {
            qCInfo(lcSession).noquote() << QStringLiteral("startRecording: GPU encoder unavailable (%1) — ffmpeg path").arg(error);
        }
    }
    if (!m_gpuEncoder) {
        auto pipe = std::make_shared<FfmpegFramePipe>(
            m_ffmpegPath, encoderArguments(m_videoOnlyPath, QSize(m_canvasWidth, m_canvasHeight),
                                           QString::fromLatin1(dx::DxCaptureEncoder::kX264Preset)));
        QString error;
        if (!pipe->start(kFfmpegStartMs, &error)) {
            qWarning().noquote() << "SessionRecorder: ffmpeg failed to start";
            qCWarning(lcSession).noquote()
                << QStringLiteral("startRecording: ffmpeg failed to start (path=%1) -> aborting, returning empty "
                                  "sessionId. THIS is the silent no-op the Record button hits when ffmpeg is "
                                  "missing/unwritable.")
                       .arg(m_ffmpegPath);
            qCInfo(lcSession).noquote() << "startRecording: why ffmpeg did not start:" << error;
            return {};
        }
        m_pipe = std::move(pipe);
    }

    m_systemPath = m_sessionDir + QLatin1Char('/') + kSystemAudioName;
    if (!m_systemFile->open(m_systemPath))
        qWarning().noquote() << "SessionRecorder: cannot open" << m_systemPath << "-" << m_systemFile->errorText();
    m_micPath = m_sessionDir + QLatin1Char('/') + kMicAudioName;
    if (!m_micFile->open(m_micPath))
        qWarning().noquote() << "SessionRecorder: cannot open" << m_micPath << "-" << m_micFile->errorText();

    m_framesWritten = 0;
    m_nextSlot = 0;
    m_lateSlots = 0;
    m_longestLateRun = 0;
    m_droppedSlots = 0;
    m_dropRun = 0;
    m_longestDropRun = 0;
    m_systemBytes = 0;
    m_micBytes = 0;
    m_micTrackBytes = 0;
    m_firstAudio = -1;
    m_micFirstWrite = -1;
    m_lastSecond = -1;
    m_pauses.clear();
    m_paused.store(false);
    m_screenshots.clear();
    // What the controller stamps at the end belongs to one take.
    m_keyframes = QJsonArray();
    m_captureMode.clear();
    m_toolsBaked = false;
    m_diskFull = false;
    m_writeFailureLogged = false;
    m_storage.setPath(m_sessionDir);
    ++m_takeSerial;
    startFrameWorker();

    m_clockStart = m_clock();
    m_recording.store(true);
    m_frameTimer->start(kFrameIntervalMs);
    m_diskTimer->start();
    const QString id = m_sessionId;
    lock.unlock();
    emit recordingStarted();
    return id;
}

QString SessionRecorder::stopRecording(bool synchronous)
{
    QMutexLocker lock(&m_mutex);
    if (!m_recording.load())
        return {};
    m_recording.store(false);
    const qint64 raw = rawMs();
    if (m_paused.load()) {
        m_pauses.endPause(raw);
        m_paused.store(false);
    }
    lock.unlock();

    const qint64 takeMs = raw - m_pauses.pausedBefore(raw);
    const double duration = double(takeMs) / 1000.0;
    m_frameTimer->stop();
    m_diskTimer->stop();

    if (m_lateSlots > 0)
        qInfo().noquote() << QStringLiteral("SessionRecorder: late frame ticks: %1 slots showed the picture before, "
                                            "the longest run %2 slots")
                                 .arg(m_lateSlots)
                                 .arg(m_longestLateRun);
    if (m_droppedSlots > 0)
        qInfo().noquote() << QStringLiteral("SessionRecorder: the frame worker fell behind: %1 slots dropped (they "
                                            "show the picture before), the longest run %2 slots")
                                 .arg(m_droppedSlots)
                                 .arg(m_longestDropRun);
    auto finish = std::make_shared<Finish>();
    finish->folder = m_sessionDir;
    finish->videoOnlyPath = m_videoOnlyPath;
    finish->recordingPath = m_recordingPath;
    finish->systemPath = m_systemPath;
    finish->micPath = m_micPath;
    finish->ffmpegPath = m_ffmpegPath;
    finish->duration = duration;
    finish->framesWritten = m_framesWritten;
    // The slot the take stopped in is the video's last.
    finish->endSlot = m_nextSlot > 0 ? qMax(m_nextSlot, takeMs * kFps / 1000 + 1) : 0;
    finish->firstAudio = m_firstAudio;
    finish->micFirstWrite = m_micFirstWrite;
    finish->mergeTimeoutMs = m_mergeTimeoutMs;
    finish->pipe = std::move(m_pipe);
    finish->gpu = std::move(m_gpuEncoder);
    finish->pump = std::move(m_pump);
    finish->frameWorker = std::move(m_frameWorker);
    if (finish->gpu)
        qCInfo(lcSession).noquote() << "stopRecording: GPU encoder" << finish->gpu->stats();
    m_micFile->close();
    m_systemFile->close();

    if (synchronous) {
        finish->run();
        completeStop(duration, finish->framesWritten);
        // A take whose folder went (deleted, its disk unplugged) saved
        // nothing: no path, as for a take that never ran.
        if (fileSize(m_recordingPath) <= 0) {
            qWarning().noquote() << "SessionRecorder: the take in" << m_sessionDir << "saved no recording";
            return {};
        }
        return m_recordingPath;
    }

    m_finishing = true;
    m_pendingFinish = finish;
    m_pendingDuration = duration;
    m_finalisation = handoff::runJob([finish] { finish->run(); });
    auto *watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher, finish, duration] {
        watcher->deleteLater();
        completeStop(duration, finish->framesWritten);
    });
    watcher->setFuture(m_finalisation);
    emit recordingFinishing();
    return {};
}

void SessionRecorder::completeStop(double durationSeconds, qint64 framesWritten)
{
    m_framesWritten = framesWritten;
    m_pendingFinish.reset();
    emit recordingStopped();
    writeSessionMetadata(durationSeconds);
    m_finishing = false;
}

void SessionRecorder::toggleRecording()
{
    if (m_recording.load())
        stopRecording(false);
    else
        startRecording();
}

void SessionRecorder::pauseRecording()
{
    if (!m_recording.load() || m_paused.load())
        return;
    m_paused.store(true);
    m_pauses.beginPause(rawMs());
    m_frameTimer->stop();
    emit recordingPaused();
}

void SessionRecorder::resumeRecording()
{
    if (!m_recording.load() || !m_paused.load())
        return;
    m_pauses.endPause(rawMs());
    m_paused.store(false);
    m_frameTimer->start(kFrameIntervalMs);
    emit recordingResumed();
}

void SessionRecorder::addScreenshot(const QString &path)
{
    if (!m_recording.load())
        return;
    m_screenshots.append({path, double(takeTimeMs()) / 1000.0, isoMs(QDateTime::currentDateTimeUtc())});
}

void SessionRecorder::startFrameWorker()
{
    auto pump = std::make_shared<FramePump>();
    pump->gpu = m_gpuEncoder;
    pump->pipe = m_pipe;
    pump->format = m_gpuEncoder ? QImage::Format_RGB32 : QImage::Format_RGB888;
    pump->canvasSize = QSize(m_canvasWidth, m_canvasHeight);
    pump->serial = m_takeSerial;
    pump->reports = m_reports;
    auto worker = std::make_unique<WorkerThread>(QStringLiteral("take-frames"));
    worker->keepAlive(pump);
    worker->setWakeHook([pump] { pump->tickets.wakeAll(); });
    worker->start([pump](const std::atomic<bool> &stop) { pump->run(stop); });
    m_pump = std::move(pump);
    m_frameWorker = std::move(worker);
}

void SessionRecorder::grabFrame()
{
    if (!m_recording.load() || m_paused.load() || m_diskFull || !m_pump)
        return;
    const qint64 t = takeTimeMs();
    const int second = int(t / 1000);
    if (second != m_lastSecond) {
        m_lastSecond = second;
        emit durationUpdated(second);
    }
    // Frame i covers take time [i/30, (i+1)/30): a tick that comes before
    // its slot is due has nothing to add.
    const qint64 slot = t * kFps / 1000;
    if (slot < m_nextSlot)
        return;
    if (m_nextSlot > 0 && slot > m_nextSlot) {
        m_lateSlots += slot - m_nextSlot;
        m_longestLateRun = qMax(m_longestLateRun, slot - m_nextSlot);
    }

    // The picture goes over as the holder stores it: its pixels are made on
    // the worker.
    FramePump::Ticket ticket;
    ticket.slot = slot;
    QSize pictureSize;
    if (media::FrameCapture *frames = m_frameCapture) {
        // Counted first: a picture stored meanwhile is converted once more,
        // never skipped.
        ticket.pictureCount = frames->frameCount();
        ticket.picture = frames->latest();
        pictureSize = ticket.picture.frame ? ticket.picture.frame->size() : ticket.picture.image.size();
    }
    if (!pictureSize.isEmpty()) {
        const QRect fitted = fitIntoCanvas(pictureSize, QSize(m_canvasWidth, m_canvasHeight));
        if (!fitted.isEmpty()) {
            QMutexLocker lock(&m_mutex);
            m_contentRect = fitted;
        }
        if (m_overlaySource)
            ticket.overlay = m_overlaySource();
    }
    if (m_cameraSource)
        ticket.camera = m_cameraSource();
    const std::uint64_t droppedBefore = m_pump->tickets.droppedCount();
    m_pump->tickets.push(std::move(ticket));
    // A push that finds the worker two tickets behind drops the oldest:
    // a run of them delays a change of picture by as many slots.
    if (m_pump->tickets.droppedCount() > droppedBefore) {
        ++m_droppedSlots;
        m_longestDropRun = qMax(m_longestDropRun, ++m_dropRun);
    } else {
        m_dropRun = 0;
    }
    // The slot is the take's from here, whether the worker paints it or
    // drops its ticket and leaves the picture before in its place.
    m_nextSlot = slot + 1;
    m_framesWritten = m_nextSlot;
}

void SessionRecorder::onFirstFrameEncoded(quint64 serial)
{
    if (serial != m_takeSerial || !m_recording.load())
        return;
    qInfo().noquote() << QString::asprintf("[TIMING] SessionRecorder: first VIDEO frame written at %.2f s into recording",
                                           double(takeTimeMs()) / 1000.0);
    emit firstFrameWritten();
}

void SessionRecorder::onVideoWriteFailed(quint64 serial)
{
    if (serial != m_takeSerial || !m_recording.load() || !m_pump)
        return;
    m_pump->failureTold.store(false);
    noteWriteFailure(QStringLiteral("the video"), 0);
}

void SessionRecorder::writeAudio(const QByteArray &pcm)
{
    if (!m_recording.load() || m_paused.load() || m_diskFull || !m_systemFile->isOpen())
        return;
    if (m_firstAudio < 0) {
        m_firstAudio = takeTimeMs();
        qInfo().noquote() << QString::asprintf("[TIMING] SessionRecorder: first system AUDIO at %.2f s into recording",
                                               double(m_firstAudio) / 1000.0);
        // The silence before the first buffer goes in now, so that the file
        // is in step with the take from its first byte and never has to be
        // rewritten.
        const qint64 pad = systemLeadingSilenceBytes(m_firstAudio);
        if (pad > 0) {
            qInfo().noquote() << QString::asprintf(
                "SessionRecorder: prepending %.2f s of silence to system audio (first packet arrived at %.2f s)",
                double(pad) / double(kSystemBytesPerSecond), double(m_firstAudio) / 1000.0);
            if (!m_systemFile->writeSilence(pad)) {
                noteWriteFailure(m_systemPath, m_systemFile->error());
                return;
            }
        }
    }
    const QByteArray samples = floatToS16(pcm);
    if (samples.isEmpty())
        return;
    if (!m_systemFile->write(samples)) {
        noteWriteFailure(m_systemPath, m_systemFile->error());
        return;
    }
    m_systemBytes += samples.size();
}

void SessionRecorder::writeMicAudio(const QByteArray &pcm)
{
    if (!m_recording.load() || m_paused.load() || m_diskFull || !m_micFile->isOpen())
        return;
    const qint64 t = takeTimeMs();
    const bool first = m_micFirstWrite < 0;
    qint64 silence = 0;
    if (first) {
        m_micFirstWrite = t;
        silence = micLeadingSilenceBytes(t);
    } else {
        silence = micGapBytes(t, m_micFirstWrite, m_micBytes, pcm.size());
    }
    // Sound the microphone heard before the take (or before a resume) that
    // arrives now is not the take's: the track never runs ahead of the clock.
    const MicPlacement placement = placeMicBuffer(m_micTrackBytes, silence, pcm.size(), micBytesAt(t));
    if (placement.drop > 0)
        qInfo().noquote() << QString::asprintf(
            "SessionRecorder: dropped %.3f s of microphone audio from before the take time (buffer at %.3f s)",
            double(placement.drop) / double(kMicBytesPerSecond), double(t) / 1000.0);
    if (placement.silence > 0) {
        if (!m_micFile->writeSilence(placement.silence)) {
            noteWriteFailure(m_micPath, m_micFile->error());
            return;
        }
        m_micTrackBytes += placement.silence;
        if (first) {
            qInfo().noquote() << QString::asprintf(
                "SessionRecorder: prepending %.2f s of silence to mic audio (presenter activated at %.2f s)",
                double(placement.silence) / double(kMicBytesPerSecond), double(t) / 1000.0);
        } else {
            m_micBytes += placement.silence;
            qInfo().noquote() << QString::asprintf(
                "SessionRecorder: mic resumed after a %.2f s gap — padded with silence to keep the voice in sync",
                double(placement.silence) / double(kMicBytesPerSecond));
        }
    }
    const QByteArray kept = placement.drop > 0 ? pcm.mid(placement.drop) : pcm;
    if (kept.isEmpty())
        return;
    if (!m_micFile->write(kept)) {
        noteWriteFailure(m_micPath, m_micFile->error());
        return;
    }
    m_micBytes += kept.size();
    m_micTrackBytes += kept.size();
}

void SessionRecorder::noteWriteFailure(const QString &what, int error)
{
    if (m_diskFull)
        return;
    m_storage.refresh();
    const qint64 free = m_storage.isValid() ? m_storage.bytesAvailable() : -1;
    const bool full = error == ENOSPC || error == EDQUOT
        || (free >= 0 && free < qMax(m_diskReserve, kFailureFloorBytes));
    if (full) {
        interruptForFullDisk();
        return;
    }
    if (error != 0 && !m_writeFailureLogged) {
        m_writeFailureLogged = true;
        qWarning().noquote() << "SessionRecorder: could not write" << what << "-"
                             << QString::fromLocal8Bit(std::strerror(error));
    }
}

qint64 SessionRecorder::mergeRoomBytes() const
{
    // The merge copies the video as it is and adds one AAC track; until it
    // has finished, the video-only file is still there beside its copy.
    const qint64 video = fileSize(m_videoOnlyPath);
    const qint64 sound = qMax<qint64>(0, rawMs()) * kMergedAudioBytesPerSecond / 1000;
    return video + sound + video / 50; // and the container's index
}

void SessionRecorder::checkDiskSpace()
{
    if (!m_recording.load() || m_diskFull)
        return;
    m_storage.refresh();
    // At or below the reserve plus what the merge will write: a take stopped
    // there still gets its sound. With no reserve, a disk with nothing left.
    const qint64 wanted = m_diskReserve > 0 ? m_diskReserve + mergeRoomBytes() : 0;
    if (m_storage.isValid() && m_storage.bytesAvailable() <= wanted)
        interruptForFullDisk();
}

void SessionRecorder::interruptForFullDisk()
{
    if (m_diskFull || !m_recording.load())
        return;
    // Nothing more is written from here; the stop itself runs from the
    // event loop, outside the write that noticed.
    m_diskFull = true;
    m_frameTimer->stop();
    m_diskTimer->stop();
    const qint64 free = m_storage.isValid() ? m_storage.bytesAvailable() : -1;
    qWarning().noquote() << QStringLiteral("SessionRecorder: the disk holding %1 is full (%2 bytes free, reserve %3, "
                                           "%4 kept for the merge) — stopping the take")
                                .arg(m_sessionDir)
                                .arg(free)
                                .arg(m_diskReserve)
                                .arg(m_diskReserve > 0 ? mergeRoomBytes() : 0);
    const quint64 serial = m_takeSerial;
    const QString folder = m_sessionDir;
    QTimer::singleShot(0, this, [this, serial, folder] {
        if (serial != m_takeSerial)
            return;
        stopRecording(false);
        emit recordingInterrupted(tr("Recording stopped: the disk holding %1 is full. The recording up to this "
                                     "moment was saved.")
                                      .arg(QDir::toNativeSeparators(folder)));
    });
}

QJsonObject SessionRecorder::buildSessionObject(double durationSeconds) const
{
    SessionFacts facts;
    facts.id = m_sessionId;
    facts.folder = m_sessionDir;
    facts.start = m_startTime;
    facts.end = QDateTime::currentDateTimeUtc();
    facts.duration = durationSeconds;
    facts.videoFrames = m_framesWritten;
    facts.audioSamples = m_systemBytes;
    facts.captureMode = m_captureMode;
    facts.toolsBaked = m_toolsBaked;
    for (const Screenshot &s : m_screenshots)
        facts.screenshots.append(QJsonObject{{QStringLiteral("path"), s.path},
                                             {QStringLiteral("time"), s.time},
                                             {QStringLiteral("timestamp"), s.timestamp}});
    facts.keyframes = m_keyframes;
    return sessionObject(facts);
}

void SessionRecorder::writeSessionMetadata(double durationSeconds)
{
    const QJsonObject metadata = buildSessionObject(durationSeconds);
    writeSessionFile(m_sessionDir, metadata);
    emit sessionMetadataReady(metadata);
}

QStringList SessionRecorder::recoverInterruptedTakes(const QString &sessionsRoot, const QString &ffmpegPath,
                                                     const std::function<bool(const QString &)> &onlyFolders)
{
    QStringList finished;
    const QString root = QDir(sessionsRoot.isEmpty() ? AppPaths::sessionsDir() : sessionsRoot).absolutePath();
    const QStringList names = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
    for (const QString &name : names) {
        const QString folder = root + QLatin1Char('/') + name;
        if (onlyFolders && !onlyFolders(folder))
            continue;
        auto at = [&folder](const QString &file) { return folder + QLatin1Char('/') + file; };
        const QFileInfo sessionJson(at(kSessionJsonName));
        if (sessionJson.exists() || sessionJson.isSymLink())
            continue;
        const QFileInfo mic(at(kMicAudioName));
        if (!mic.isFile())
            continue;
        // Only the take's own files, never links out of its folder.
        bool linked = false;
        for (const QString &file : {kVideoOnlyName, kRecordingName, kSystemAudioName, kMicAudioName})
            linked = linked || QFileInfo(at(file)).isSymLink();
        if (linked) {
            qWarning().noquote() << "SessionRecorder: not finishing" << folder << "- it holds links";
            continue;
        }
        const bool hasVideoOnly = fileSize(at(kVideoOnlyName)) > 0;
        if (!hasVideoOnly && fileSize(at(kRecordingName)) <= 0)
            continue;

        qInfo().noquote() << "SessionRecorder: finishing the interrupted take" << folder;
        const QString video = hasVideoOnly ? at(kVideoOnlyName) : at(kRecordingName);
        const VideoFileFacts probe = probeVideoFile(video);
        const QDateTime lastWrite = QFileInfo(video).lastModified().toUTC();
        const qint64 systemBytes = fileSize(at(kSystemAudioName));
        double duration = probe.seconds;
        if (!(duration > 0))
            duration = qMax(double(systemBytes) / double(kSystemBytesPerSecond),
                            double(fileSize(at(kMicAudioName))) / double(kMicBytesPerSecond));

        if (hasVideoOnly) {
            Finish finish;
            finish.folder = folder;
            finish.videoOnlyPath = at(kVideoOnlyName);
            finish.recordingPath = at(kRecordingName);
            finish.systemPath = at(kSystemAudioName);
            finish.micPath = at(kMicAudioName);
            finish.ffmpegPath = ffmpegPath.isEmpty() ? AppPaths::ffmpegPath() : ffmpegPath;
            finish.duration = duration;
            finish.framesWritten = probe.frames;
            finish.correctTime = false; // the take clock died with the program
            finish.merge();
            finish.keepOrDropVideoOnly();
        }

        SessionFacts facts;
        facts.id = name;
        facts.folder = folder;
        // The folder's name is the take's UTC start to the second.
        facts.start = QDateTime(QDate::fromString(name.left(8), QStringLiteral("yyyyMMdd")),
                                QTime::fromString(name.mid(9, 6), QStringLiteral("HHmmss")), QTimeZone::utc());
        if (!facts.start.isValid())
            facts.start = QFileInfo(folder).birthTime().toUTC();
        facts.end = lastWrite;
        facts.duration = duration;
        facts.videoFrames = probe.frames;
        // The leading silence cannot be told from the sound any more.
        facts.audioSamples = systemBytes;
        if (writeSessionFile(folder, sessionObject(facts)))
            finished.append(folder);
    }
    return finished;
}

} // namespace velmarinth::recording
