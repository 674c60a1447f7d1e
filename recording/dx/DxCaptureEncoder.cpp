#include "recording/dx/DxCaptureEncoder.h"
#include "recording/dx/FragmentedMp4Repair.h"

#include "platform/gpu/Switches.h"
#include "recording/dx/DxAvError_p.h"
#include "recording/dx/DxCaptureEncoderProbe_p.h"
#include "recording/dx/DxEncoderName_p.h"
#include "recording/dx/DxVideoProcessor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

Q_LOGGING_CATEGORY(lcRecordingDxCapenc, "velmarinth.recording.dx.capenc")

namespace velmarinth::recording::dx {

// Picked from bench/dx (see the benchmark notes): the fastest preset whose
// quality at the recorders' bit rates holds up, with room above 30 fps at
// 1080p on two cores.
const char *const DxCaptureEncoder::kX264Preset = "veryfast";

namespace {

constexpr int kDefaultBitrate = 8000000;
constexpr int kH264ProfileMain = 77;

// VELMARINTH_X264_PRESET (a developer switch) overrides the preset, for
// measuring others; anything but an x264 preset name is ignored.
QByteArray x264Preset()
{
    static const QByteArrayList known{"ultrafast", "superfast", "veryfast", "faster", "fast",
                                      "medium",    "slow",      "slower",   "veryslow"};
    const QByteArray wanted = qgetenv("VELMARINTH_X264_PRESET").trimmed().toLower();
    if (wanted.isEmpty())
        return DxCaptureEncoder::kX264Preset;
    if (!known.contains(wanted)) {
        qCWarning(lcRecordingDxCapenc).noquote() << "ignoring VELMARINTH_X264_PRESET" << QString::fromLatin1(wanted)
                                                 << "- not an x264 preset";
        return DxCaptureEncoder::kX264Preset;
    }
    return wanted;
}

struct Job {
    int slot = -1;
    qint64 index = 0;
};

struct Slot {
    gpu::TexturePtr texture;
    int holds = 0; // reserved, queued or encoding (each counts), and pinned as the last frame
};

} // namespace

struct DxCaptureEncoder::Impl {
    // The owner's. The take's description (path, size, fps) is fixed while
    // the worker runs, which reads it too.
    std::shared_ptr<DxDevice> device;
    std::unique_ptr<DxVideoProcessor> videoProcessor;
    QString path;
    int width = 0;
    int height = 0;
    int fps = 30;
    int bitrate = 0;
    int fragmentMs = 0;
    bool isOpen = false;
    bool probe = false;
    qint64 framesWritten = 0;
    qint64 lastIndex = -1;
    int lastSlot = -1;
    int nextSlot = 0;
    QString lastStats;
    QString samplesDescription;
    QString encoderName;
    bool encoderFound = false;
    bool encoderHardware = false;
    bool encoderD3D11Aware = false;
    QElapsedTimer sinceOpen;

    // Set up by open on the owner thread, then used only by the worker until
    // it is joined.
    AVFormatContext *format = nullptr;
    AVCodecContext *codec = nullptr;
    AVStream *stream = nullptr;
    AVPacket *packet = nullptr;
    bool headerWritten = false;
    bool outputCreated = false; // this take created the file (only then may a failed open delete it)

    // Shared between the owner, the worker and libav's buffer callbacks.
    mutable std::mutex mutex;
    std::condition_variable workReady;
    std::condition_variable slotFreed;
    std::vector<Slot> slotTable;
    std::vector<std::pair<Impl *, int>> slotRefTable; // opaque values of the frame buffers
    std::deque<Job> queue;
    bool stopRequested = false;
    bool discardQueue = false;
    bool held = false;
    QString workerError;
    qint64 received = 0;
    qint64 encoded = 0;
    qint64 processed = 0;
    qint64 queuedBytes = 0;
    // The owner's worker thread (it outlives every run of this object's
    // worker body, except an abandoned one, which no longer uses it).
    WorkerThread *worker = nullptr;
    // The worker did not stop in time and still owns the codec and file.
    bool abandoned = false;

    qint64 frameBytes() const { return qint64(width) * height * 3 / 2; }

    void logLine(QtMsgType type, const QString &text) const
    {
        if (probe && type == QtInfoMsg)
            qCDebug(lcRecordingDxCapenc).noquote() << "probe:" << text;
        else if (type == QtWarningMsg)
            qCWarning(lcRecordingDxCapenc).noquote() << text;
        else if (type == QtDebugMsg)
            qCDebug(lcRecordingDxCapenc).noquote() << text;
        else
            qCInfo(lcRecordingDxCapenc).noquote() << text;
    }

    bool fail(QString *error, const QString &text) const
    {
        logLine(QtWarningMsg, text);
        if (error)
            *error = text;
        return false;
    }

    QString statsText() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return QStringLiteral("received=%1 encoded=%2 processed=%3 queuedBytes=%4")
            .arg(received).arg(encoded).arg(processed).arg(queuedBytes);
    }

    QString encoderDescription() const
    {
        if (!encoderFound)
            return QStringLiteral("encoder MFT not exposed by the sink writer");
        const QString name = encoderName.isEmpty() ? QStringLiteral("unnamed") : encoderName;
        return QStringLiteral("encoder MFT \"%1\" (%2%3)")
            .arg(name, encoderHardware ? QStringLiteral("hardware") : QStringLiteral("not marked hardware"),
                 encoderD3D11Aware ? QStringLiteral(", D3D11-aware") : QString());
    }

    // --- set-up -----------------------------------------------------------

    static bool isMp4Family(const AVFormatContext *context)
    {
        const QByteArray names = context && context->oformat ? QByteArray(context->oformat->name) : QByteArray();
        return names.split(',').contains("mp4") || names.split(',').contains("mov");
    }

    bool setUpWriter(QString *error)
    {
        const QByteArray utf8Path = path.toUtf8();
        int ret = avformat_alloc_output_context2(&format, nullptr, nullptr, utf8Path.constData());
        if (ret < 0 || !format)
            return fail(error, QStringLiteral("avformat_alloc_output_context2(\"%1\") failed: %2")
                                   .arg(path, ret < 0 ? detail::avErrorText(ret) : QStringLiteral("no muxer for this file type")));

        const AVCodec *h264 = avcodec_find_encoder_by_name(kEncoderName);
        if (!h264)
            return fail(error, QStringLiteral("avcodec_find_encoder_by_name(\"libx264\") failed: libavcodec was built without libx264"));
        codec = avcodec_alloc_context3(h264);
        packet = av_packet_alloc();
        if (!codec || !packet)
            return fail(error, QStringLiteral("avcodec_alloc_context3 (H.264 %1x%2) failed: out of memory").arg(width).arg(height));

        codec->width = width;
        codec->height = height;
        codec->pix_fmt = AV_PIX_FMT_NV12; // x264 works in NV12; the stream is 4:2:0 (yuv420p)
        codec->time_base = AVRational{1, fps};
        codec->framerate = AVRational{fps, 1};
        codec->sample_aspect_ratio = AVRational{1, 1};
        codec->bit_rate = bitrate;
        codec->profile = kH264ProfileMain;
        // No B-frames: with them the stream's first frame is shown two
        // frames late (a fragmented file cannot carry the edit that would
        // move it back to 0), so index i would not start at i / fps and the
        // picture would trail the take's sound.
        codec->max_b_frames = 0;
        // Each keyframe starts a fragment: bound the distance between them.
        const bool fragmented = fragmentMs > 0 && isMp4Family(format);
        if (fragmented)
            codec->gop_size = qMax(1, int(qint64(fps) * fragmentMs / 1000));
        // x264 picks its own thread count on small machines; on large ones
        // four frame threads already run well past real time, and each
        // further thread holds more frames (memory) while several recorders
        // encode at once.
        codec->thread_count = QThread::idealThreadCount() > 4 ? 4 : 0;
        // x264 announces itself at info level on every open (the probe and
        // each take); one level down keeps that out of the program's output
        // while its warnings still show.
        codec->log_level_offset = AV_LOG_VERBOSE - AV_LOG_INFO;
        // The video processor writes limited range with BT.601 below 720
        // lines, else BT.709; tag the stream so players decode it the same way.
        const bool bt601 = height < 720;
        codec->color_range = AVCOL_RANGE_MPEG;
        codec->colorspace = bt601 ? AVCOL_SPC_SMPTE170M : AVCOL_SPC_BT709;
        codec->color_primaries = bt601 ? AVCOL_PRI_SMPTE170M : AVCOL_PRI_BT709;
        codec->color_trc = bt601 ? AVCOL_TRC_SMPTE170M : AVCOL_TRC_BT709;
        if (format->oformat->flags & AVFMT_GLOBALHEADER)
            codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_opt_set(codec->priv_data, "preset", x264Preset().constData(), 0);
        av_opt_set(codec->priv_data, "profile", "main", 0); // older libx264 wrappers read only this

        ret = avcodec_open2(codec, h264, nullptr);
        if (ret < 0)
            return fail(error, QStringLiteral("avcodec_open2 (libx264 H.264 %1x%2) failed: %3")
                                   .arg(width).arg(height).arg(detail::avErrorText(ret)));

        stream = avformat_new_stream(format, nullptr);
        if (!stream)
            return fail(error, QStringLiteral("avformat_new_stream (H.264 %1x%2) failed: out of memory").arg(width).arg(height));
        ret = avcodec_parameters_from_context(stream->codecpar, codec);
        if (ret < 0)
            return fail(error, QStringLiteral("avcodec_parameters_from_context failed: %1").arg(detail::avErrorText(ret)));
        stream->time_base = codec->time_base;
        stream->avg_frame_rate = codec->framerate;

        // Only the local file protocol: a path is never read as a URL.
        AVDictionary *options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        const QByteArray url = "file:" + QFileInfo(path).absoluteFilePath().toUtf8();
        ret = avio_open2(&format->pb, url.constData(), AVIO_FLAG_WRITE, nullptr, &options);
        av_dict_free(&options);
        if (ret < 0)
            return fail(error, QStringLiteral("avio_open2(\"%1\") failed: %2").arg(path, detail::avErrorText(ret)));
        outputCreated = true;

        AVDictionary *muxerOptions = nullptr;
        if (fragmented) {
            // An empty moov up front and a moof per keyframe, each flushed to
            // the file at once: what is on disk is always playable up to
            // the last complete fragment.
            av_dict_set(&muxerOptions, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
            av_dict_set(&muxerOptions, "flush_packets", "1", 0);
        }
        ret = avformat_write_header(format, &muxerOptions);
        av_dict_free(&muxerOptions);
        if (ret < 0)
            return fail(error, QStringLiteral("avformat_write_header(\"%1\") failed: %2").arg(path, detail::avErrorText(ret)));
        headerWritten = true;

        // The encoder is the device's own unless the developer switch says
        // it is not (then it counts as a software fallback).
        encoderFound = true;
        encoderName = QString::fromLatin1(h264->name);
        encoderHardware = !platform::gpu::isForcedOff(platform::gpu::Capability::Encoder);
        encoderD3D11Aware = encoderHardware;
        return true;
    }

    bool setUpSlots(QString *error)
    {
        std::lock_guard<std::mutex> lock(mutex);
        slotTable.clear();
        slotRefTable.clear();
        slotTable.reserve(kSlotCount);
        slotRefTable.reserve(kSlotCount);
        for (int i = 0; i < kSlotCount; ++i) {
            QString why;
            gpu::TexturePtr texture = device->createTexture(width, height, gpu::Format::NV12,
                                                            gpu::kBindRenderTargetShaderResource, &why);
            if (!texture) {
                const QString text = QStringLiteral("manual NV12 pool: ") + why;
                logLine(QtWarningMsg, text);
                if (error)
                    *error = text;
                slotTable.clear();
                return false;
            }
            slotTable.push_back(Slot{std::move(texture), 0});
            slotRefTable.emplace_back(this, i);
        }
        nextSlot = 0;
        samplesDescription = QStringLiteral("MF sample allocator (up to %1 NV12 %2, bind 0x%3)")
                                 .arg(kSlotCount).arg(QStringLiteral("single textures"))
                                 .arg(gpu::kBindRenderTargetShaderResource, 0, 16);
        return true;
    }

    // --- the worker -------------------------------------------------------

    static void releaseSlotBuffer(void *opaque, std::uint8_t *)
    {
        auto *ref = static_cast<std::pair<Impl *, int> *>(opaque);
        Impl *self = ref->first;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            --self->slotTable[std::size_t(ref->second)].holds;
        }
        self->slotFreed.notify_all();
    }

    void releaseHold(int slot)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            --slotTable[std::size_t(slot)].holds;
        }
        slotFreed.notify_all();
    }

    void setWorkerError(const QString &text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (workerError.isEmpty())
            workerError = text;
    }

    // Sends packets the encoder has ready to the muxer.
    bool drainPackets()
    {
        for (;;) {
            const int ret = avcodec_receive_packet(codec, packet);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                return true;
            if (ret < 0) {
                setWorkerError(QStringLiteral("avcodec_receive_packet failed: %1").arg(detail::avErrorText(ret)));
                return false;
            }
            if (packet->duration <= 0)
                packet->duration = 1; // one frame in the codec's 1/fps time base
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            const int w = av_interleaved_write_frame(format, packet);
            av_packet_unref(packet);
            if (w < 0) {
                setWorkerError(QStringLiteral("av_interleaved_write_frame (\"%1\") failed: %2")
                                   .arg(path, detail::avErrorText(w)));
                return false;
            }
            std::lock_guard<std::mutex> lock(mutex);
            ++processed;
        }
    }

    bool encode(const Job &job)
    {
        const gpu::Texture &tex = *slotTable[std::size_t(job.slot)].texture;
        AVFrame *frame = av_frame_alloc();
        if (frame)
            frame->buf[0] = av_buffer_create(tex.plane(0, 0), tex.slicePitch(), releaseSlotBuffer,
                                             &slotRefTable[std::size_t(job.slot)], AV_BUFFER_FLAG_READONLY);
        if (!frame || !frame->buf[0]) {
            av_frame_free(&frame);
            releaseHold(job.slot);
            setWorkerError(QStringLiteral("av_frame_alloc (frame %1) failed: out of memory").arg(job.index));
            return false;
        }
        // From here the buffer owns the slot's hold: libav gives it back
        // when it lets go of the picture.
        frame->format = AV_PIX_FMT_NV12;
        frame->width = width;
        frame->height = height;
        frame->data[0] = tex.plane(0, 0);
        frame->data[1] = tex.plane(0, 1);
        frame->linesize[0] = frame->linesize[1] = tex.rowPitch();
        frame->pts = job.index;
        frame->color_range = codec->color_range;
        frame->colorspace = codec->colorspace;
        frame->color_primaries = codec->color_primaries;
        frame->color_trc = codec->color_trc;
        const int ret = avcodec_send_frame(codec, frame);
        av_frame_free(&frame);
        if (ret < 0) {
            setWorkerError(QStringLiteral("avcodec_send_frame (frame %1) failed: %2").arg(job.index).arg(detail::avErrorText(ret)));
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++encoded;
        }
        return drainPackets();
    }

    void runWorker()
    {
        bool healthy = true;
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                workReady.wait(lock, [&] { return stopRequested || (!queue.empty() && !held); });
                if (stopRequested && (discardQueue || queue.empty()))
                    break;
                job = queue.front();
                queue.pop_front();
                queuedBytes -= frameBytes();
            }
            if (healthy)
                healthy = encode(job);
            else
                releaseHold(job.slot); // after a failure frames are dropped
        }
        std::vector<Job> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex);
            dropped.assign(queue.begin(), queue.end());
            queue.clear();
            queuedBytes = 0;
        }
        for (const Job &job : dropped)
            releaseHold(job.slot);
        bool discard;
        {
            std::lock_guard<std::mutex> lock(mutex);
            discard = discardQueue;
        }
        // Flush what the encoder still holds, also after a failed frame, so
        // the file keeps every frame that was encoded.
        if (!discard && codec) {
            if (avcodec_send_frame(codec, nullptr) >= 0)
                drainPackets();
        }
    }

    // How long finishing or aborting waits for the worker: a full backlog
    // plus the encoder's flush takes well under a second at 1080p.
    static constexpr std::chrono::milliseconds kWorkerStopBound {20000};

    void startWorker(const std::shared_ptr<Impl> &self)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopRequested = false;
            discardQueue = false;
            held = false;
            workerError.clear();
            received = encoded = processed = queuedBytes = 0;
            queue.clear();
        }
        worker->setWakeHook([this] {
            { std::lock_guard<std::mutex> lock(mutex); }
            workReady.notify_all();
        });
        worker->start([self] { self->runWorker(); });
    }

    // False when the worker had to be abandoned: it still uses the codec,
    // the muxer and the slots, so none of them may be touched or freed.
    bool stopWorker(bool discard)
    {
        if (!worker || !worker->isRunning())
            return true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopRequested = true;
            discardQueue = discard;
            held = false;
        }
        if (worker->stop(kWorkerStopBound))
            return true;
        abandoned = true;
        return false;
    }

    // --- frames -----------------------------------------------------------

    // A free slot, reserved for the caller, or -1 after waiting kSlotWaitMs.
    int takeSlot(QString *error)
    {
        std::unique_lock<std::mutex> lock(mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSlotWaitMs);
        for (;;) {
            const int n = int(slotTable.size());
            for (int i = 0; i < n; ++i) {
                const int s = (nextSlot + i) % n;
                if (slotTable[std::size_t(s)].holds == 0) {
                    nextSlot = (s + 1) % n;
                    slotTable[std::size_t(s)].holds = 1;
                    return s;
                }
            }
            if (slotFreed.wait_until(lock, deadline) == std::cv_status::timeout) {
                bool anyFree = false;
                for (const Slot &slot : slotTable)
                    anyFree = anyFree || slot.holds == 0;
                if (!anyFree)
                    break;
            }
        }
        lock.unlock();
        fail(error, QStringLiteral("the encoder has not released any of its %1 NV12 textures within %2 ms (encoder backlog); frame refused")
                        .arg(kSlotCount).arg(kSlotWaitMs));
        return -1;
    }

    // Hands a reserved, filled slot to the worker as frame `index`.
    void submit(int slot, qint64 index)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(Job{slot, index});
            ++received;
            queuedBytes += frameBytes();
            if (lastSlot >= 0)
                --slotTable[std::size_t(lastSlot)].holds;
            lastSlot = slot;
            ++slotTable[std::size_t(slot)].holds; // pinned as the last frame; the reservation becomes the queue's hold
        }
        slotFreed.notify_all();
        workReady.notify_all();
        ++framesWritten;
        lastIndex = index;
    }

    // Checks shared by writeFrame and repeatLastFrame.
    bool acceptsIndex(const char *what, qint64 index, QString *error)
    {
        if (index < 0 || index <= lastIndex)
            return fail(error, QStringLiteral("%1(frame %2): frame indices must increase (last written %3)")
                                   .arg(QLatin1String(what)).arg(index).arg(lastIndex));
        QString failure;
        {
            std::lock_guard<std::mutex> lock(mutex);
            failure = workerError;
        }
        if (!failure.isEmpty())
            return fail(error, QStringLiteral("%1(frame %2): the encoder stopped: %3").arg(QLatin1String(what)).arg(index).arg(failure));
        return true;
    }

    // --- closing ----------------------------------------------------------

    // Flushes nothing: finish has done that when it wants a file.
    void close(bool deleteOutput)
    {
        if (!stopWorker(true)) {
            // Left to the abandoned worker; the owner starts afresh.
            isOpen = false;
            return;
        }
        if (format) {
            if (format->pb)
                avio_closep(&format->pb);
            avformat_free_context(format);
            format = nullptr;
            stream = nullptr;
        }
        avcodec_free_context(&codec); // drops any picture libav still held
        av_packet_free(&packet);
        headerWritten = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            slotTable.clear();
            slotRefTable.clear();
            queue.clear();
        }
        lastSlot = -1;
        videoProcessor.reset();
        isOpen = false;
        if (device)
            device->waitForGpu(500);
        device.reset();
        if (deleteOutput && outputCreated && !path.isEmpty())
            deleteFile(path);
        outputCreated = false;
    }

    static void deleteFile(const QString &file)
    {
        int failures = 0;
        while (QFileInfo::exists(file) || QFileInfo(file).isSymLink()) {
            if (QFile::remove(file))
                break;
            if (++failures >= 25)
                break;
            QThread::msleep(20);
        }
        if (QFileInfo::exists(file) || QFileInfo(file).isSymLink())
            qCWarning(lcRecordingDxCapenc).noquote() << "could not delete the aborted output" << file;
    }
};

DxCaptureEncoder::DxCaptureEncoder() : m_d(std::make_shared<Impl>())
{
    m_d->worker = &m_worker;
}

DxCaptureEncoder::~DxCaptureEncoder()
{
    if (m_d->isOpen)
        abort();
}

void DxCaptureEncoder::replaceAbandonedState()
{
    if (!m_d->abandoned)
        return;
    // The abandoned worker keeps the old state alive through its body.
    m_d = std::make_shared<Impl>();
    m_d->worker = &m_worker;
}

bool DxCaptureEncoder::open(std::shared_ptr<DxDevice> device, const Config &config, QString *error)
{
    if (m_d->isOpen)
        return m_d->fail(error, QStringLiteral("open(): the writer is already open"));
    if (!device)
        return m_d->fail(error, QStringLiteral("open(): no D3D11 device"));
    if (config.path.isEmpty())
        return m_d->fail(error, QStringLiteral("open(): no output path"));
    if (config.width < 1 || config.height < 1 || config.width % 2 || config.height % 2)
        return m_d->fail(error, QStringLiteral("open(): canvas %1x%2 must be positive and even (NV12)")
                                  .arg(config.width).arg(config.height));
    if (config.fps < 1)
        return m_d->fail(error, QStringLiteral("open(): fps %1 is not positive").arg(config.fps));
    const DxCaps &caps = device->caps();
    if (!caps.video || !caps.nv12RT || !caps.nv12VPout || !caps.bgraVPin)
        return m_d->fail(error, QStringLiteral("open(): device \"%1\" lacks what the GPU recorder needs (%2)")
                                  .arg(device->adapterName(), caps.toString()));
    if (config.width > gpu::kMaxTextureSide || config.height > gpu::kMaxTextureSide)
        return m_d->fail(error, QStringLiteral("open(): canvas %1x%2 exceeds the device limit of %3")
                                  .arg(config.width).arg(config.height).arg(gpu::kMaxTextureSide));

    m_d->device = std::move(device);
    m_d->path = config.path;
    m_d->width = config.width;
    m_d->height = config.height;
    m_d->fps = config.fps;
    m_d->bitrate = config.bitrate < 1 ? kDefaultBitrate : config.bitrate;
    m_d->fragmentMs = config.fragmentMs;
    m_d->framesWritten = 0;
    m_d->lastIndex = -1;
    m_d->lastSlot = -1;
    m_d->lastStats.clear();
    m_d->samplesDescription.clear();
    m_d->encoderName.clear();
    m_d->encoderFound = m_d->encoderHardware = m_d->encoderD3D11Aware = false;
    m_d->sinceOpen.start();

    if (!m_d->setUpWriter(error) || !m_d->setUpSlots(error)) {
        m_d->close(true);
        return false;
    }
    m_d->videoProcessor = std::make_unique<DxVideoProcessor>(m_d->device);
    m_d->isOpen = true;
    m_d->startWorker(m_d);
    m_d->logLine(QtInfoMsg, QStringLiteral("opened %1x%2 @%3 fps, %4 kbit/s -> \"%5\" on \"%6\": %7; %8%9")
                              .arg(m_d->width).arg(m_d->height).arg(m_d->fps).arg(m_d->bitrate / 1000)
                              .arg(m_d->path, m_d->device->adapterName(), m_d->encoderDescription(), m_d->samplesDescription,
                                   m_d->codec && m_d->fragmentMs > 0 && Impl::isMp4Family(m_d->format)
                                       ? QStringLiteral("; fragmented, a keyframe every %1 frames").arg(m_d->codec->gop_size)
                                       : QString()));
    return true;
}

bool DxCaptureEncoder::writeFrame(gpu::Texture *bgra, qint64 frameIndex, QString *error)
{
    if (!m_d->isOpen)
        return m_d->fail(error, QStringLiteral("writeFrame(): the writer is not open"));
    if (!bgra)
        return m_d->fail(error, QStringLiteral("writeFrame(): no texture"));
    if (bgra->width() != m_d->width || bgra->height() != m_d->height)
        return m_d->fail(error, QStringLiteral("writeFrame(frame %1): texture is %2x%3, the writer is %4x%5")
                                  .arg(frameIndex).arg(bgra->width()).arg(bgra->height()).arg(m_d->width).arg(m_d->height));
    if (bgra->format() != gpu::Format::BGRA8)
        return m_d->fail(error, QStringLiteral("writeFrame(frame %1): texture format %2 is not B8G8R8A8_UNORM")
                                  .arg(frameIndex).arg(std::uint32_t(bgra->format())));
    if (!m_d->acceptsIndex("writeFrame", frameIndex, error))
        return false;
    const int slot = m_d->takeSlot(error);
    if (slot < 0)
        return false;

    QString why;
    const QRect whole(0, 0, m_d->width, m_d->height);
    if (!m_d->videoProcessor->blit(bgra, 0, false, whole, m_d->slotTable[std::size_t(slot)].texture.get(), 0, true, whole,
                                 &why, m_d->height < 720, false)) {
        m_d->releaseHold(slot);
        if (error)
            *error = QStringLiteral("writeFrame(frame %1): BGRA->NV12 conversion: %2").arg(frameIndex).arg(why);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_d->device->contextMutex());
        m_d->device->context()->flush();
    }
    m_d->submit(slot, frameIndex);
    return true;
}

bool DxCaptureEncoder::repeatLastFrame(qint64 frameIndex, QString *error)
{
    if (!m_d->isOpen)
        return m_d->fail(error, QStringLiteral("repeatLastFrame(): the writer is not open"));
    if (m_d->lastSlot < 0)
        return m_d->fail(error, QStringLiteral("repeatLastFrame(frame %1): no frame has been written yet").arg(frameIndex));
    if (!m_d->acceptsIndex("repeatLastFrame", frameIndex, error))
        return false;
    const int slot = m_d->takeSlot(error);
    if (slot < 0)
        return false;
    QString why;
    bool copied;
    {
        std::lock_guard<std::mutex> lock(m_d->device->contextMutex());
        copied = m_d->device->context()->copyResource(m_d->slotTable[std::size_t(slot)].texture.get(),
                                                    m_d->slotTable[std::size_t(m_d->lastSlot)].texture.get(), &why);
        m_d->device->context()->flush();
    }
    if (!copied) {
        m_d->releaseHold(slot);
        return m_d->fail(error, QStringLiteral("repeatLastFrame(frame %1): copy failed: %2").arg(frameIndex).arg(why));
    }
    m_d->submit(slot, frameIndex);
    return true;
}

qint64 DxCaptureEncoder::lastSample() const
{
    return m_d->isOpen && m_d->lastSlot >= 0 ? m_d->lastIndex : -1;
}

bool DxCaptureEncoder::finish(QString *error)
{
    if (!m_d->isOpen)
        return m_d->fail(error, QStringLiteral("finish(): the writer is not open"));

    const QString before = m_d->statsText();
    QElapsedTimer finalize;
    finalize.start();
    if (!m_d->stopWorker(false)) { // encodes what is queued and flushes the encoder
        const QString path = m_d->path;
        const qint64 frames = m_d->framesWritten;
        m_d->isOpen = false;
        replaceAbandonedState();
        return m_d->fail(error, QStringLiteral("Finalize (\"%1\", %2 frames) failed: the encoder did not stop within %3 ms")
                                  .arg(path).arg(frames).arg(Impl::kWorkerStopBound.count()));
    }
    QString failure;
    {
        std::lock_guard<std::mutex> lock(m_d->mutex);
        failure = m_d->workerError;
    }
    // The trailer is written even after a failed frame, so what was encoded
    // stays playable.
    if (m_d->headerWritten) {
        const int ret = av_write_trailer(m_d->format);
        if (ret < 0 && failure.isEmpty())
            failure = QStringLiteral("av_write_trailer: %1").arg(detail::avErrorText(ret));
        m_d->headerWritten = false;
    }
    if (m_d->format && m_d->format->pb) {
        avio_flush(m_d->format->pb);
        const int ioError = m_d->format->pb->error;
        const int closed = avio_closep(&m_d->format->pb);
        if (failure.isEmpty() && (ioError < 0 || closed < 0))
            failure = QStringLiteral("writing the file: %1").arg(detail::avErrorText(ioError < 0 ? ioError : closed));
    }
    // A write that failed (a full disk) may have cut the last fragment or
    // the trailer short: the file is made consistent again, keeping every
    // sample whose bytes reached the disk. The failure is still reported.
    if (!failure.isEmpty() && m_d->outputCreated && m_d->fragmentMs > 0 && Impl::isMp4Family(m_d->format)) {
        const FragmentedMp4Repair repair = repairFragmentedMp4(m_d->path);
        if (repair.changed || !repair.ok)
            failure += QStringLiteral("; %1").arg(repair.detail);
    }
    const qint64 finalizeMs = finalize.elapsed();
    const QString after = m_d->statsText();
    m_d->lastStats = QStringLiteral("%1 | after Finalize: %2").arg(before, after);
    const qint64 totalMs = m_d->sinceOpen.elapsed();
    const qint64 frames = m_d->framesWritten;
    m_d->close(false);

    if (!failure.isEmpty())
        return m_d->fail(error, QStringLiteral("Finalize (\"%1\", %2 frames, stats %3) failed: %4")
                                  .arg(m_d->path).arg(frames).arg(m_d->lastStats, failure));
    m_d->logLine(QtInfoMsg, QStringLiteral("finished \"%1\": %2 frames written in %3 ms (Finalize %4 ms), %5 bytes, stats %6")
                              .arg(m_d->path).arg(frames).arg(totalMs).arg(finalizeMs)
                              .arg(QFileInfo(m_d->path).size()).arg(m_d->lastStats));
    return true;
}

void DxCaptureEncoder::abort()
{
    if (!m_d->isOpen)
        return;
    m_d->logLine(QtInfoMsg, QStringLiteral("aborted \"%1\" after %2 frames; file deleted").arg(m_d->path).arg(m_d->framesWritten));
    m_d->close(true);
    replaceAbandonedState();
}

QString DxCaptureEncoder::stats() const
{
    if (m_d->isOpen)
        return m_d->statsText();
    return m_d->lastStats.isEmpty() ? QStringLiteral("n/a") : m_d->lastStats;
}

qint64 DxCaptureEncoder::framesWritten() const
{
    return m_d->framesWritten;
}

bool DxCaptureEncoder::isOpen() const
{
    return m_d->isOpen;
}

std::function<void(bool)> DxCaptureEncoder::workerHoldForTesting()
{
    return [d = m_d](bool hold) {
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            d->held = hold;
        }
        d->workReady.notify_all();
    };
}

// --- what the availability probe reads ------------------------------------

void CaptureEncoderProbe::markAsProbe(DxCaptureEncoder &encoder)
{
    encoder.m_d->probe = true;
}

QString CaptureEncoderProbe::encoderDescription(const DxCaptureEncoder &encoder)
{
    return encoder.m_d->encoderDescription();
}

QString CaptureEncoderProbe::samplesDescription(const DxCaptureEncoder &encoder)
{
    return encoder.m_d->samplesDescription;
}

bool CaptureEncoderProbe::encoderFound(const DxCaptureEncoder &encoder)
{
    return encoder.m_d->encoderFound;
}

bool CaptureEncoderProbe::encoderHardware(const DxCaptureEncoder &encoder)
{
    return encoder.m_d->encoderHardware;
}

QString CaptureEncoderProbe::encoderName(const DxCaptureEncoder &encoder)
{
    return encoder.m_d->encoderName;
}

QStringList CaptureEncoderProbe::deviceEncoders()
{
    if (platform::gpu::isForcedOff(platform::gpu::Capability::Encoder) || !avcodec_find_encoder_by_name(kEncoderName))
        return {};
    return {QString::fromLatin1(kEncoderName)};
}

} // namespace velmarinth::recording::dx
