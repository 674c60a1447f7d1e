#include "stage/LibavPreviewPlayer.h"

#include "foundation/ThreadHandOff.h"
#include "foundation/WorkerThread.h"
#include "media/AudioPeaks.h"
#include "media/AudioPlayer.h"
#include "recording/render/LibavFrameSource.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLoggingCategory>
#include <QVideoFrameFormat>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

Q_LOGGING_CATEGORY(lcLibavPlayer, "velmarinth.stage.player")

namespace velmarinth::stage {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
// Sound is decoded this far ahead of the clock: the audio player starts
// after 150 ms of it and its sink holds as much again.
constexpr double kAudioLeadSec = 0.2;
// Further behind than this (a stalled thread, a busy machine), the decoder
// jumps to the clock instead of decoding its way there.
constexpr double kCatchUpSec = 0.5;
// Pictures posted and not yet taken by the GUI thread; more are dropped.
constexpr int kMaxFramesInFlight = 2;
constexpr int kAudioChannels = 2;

// What the GUI thread asks of the decoder thread. The position is the clock:
// anchorMs at anchorAt, running while `playing`.
struct Command {
    quint64 sourceSerial = 0;
    QString path;            // empty: nothing to open
    quint64 seekSerial = 0;  // each seek and source; pictures carry it
    quint64 audioSerial = 0; // each seek, play, pause and source; sound carries it
    bool playing = false;
    qint64 anchorMs = 0;
    Clock::time_point anchorAt{};
};

double clockSec(const Command &c, Clock::time_point now)
{
    const double anchor = double(c.anchorMs) / 1000.0;
    if (!c.playing)
        return anchor;
    return anchor + std::chrono::duration<double>(now - c.anchorAt).count();
}

struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    Command command;            // guarded by mutex
    quint64 changes = 0;        // guarded by mutex; bumped with every command
    QObject *context = nullptr; // guarded by mutex; null once the player goes
    std::atomic<int> framesInFlight{0};
};

// The first sound stream of a file as interleaved float32 stereo at the
// stream's own rate (48 kHz where that rate is out of range).
class AudioReader {
public:
    AudioReader() = default;
    AudioReader(const AudioReader &) = delete;
    AudioReader &operator=(const AudioReader &) = delete;
    ~AudioReader() { close(); }

    bool open(const QString &path)
    {
        close();
        if (recording::openLocalMediaFile(&m_format, path) < 0) {
            m_format = nullptr;
            return false;
        }
        if (recording::findBoundedStreamInfo(m_format) < 0)
            return fail();
        const AVCodec *decoder = nullptr;
        m_stream = av_find_best_stream(m_format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
        if (m_stream < 0 || !decoder)
            return fail();
        for (unsigned i = 0; i < m_format->nb_streams; ++i)
            if (int(i) != m_stream)
                m_format->streams[i]->discard = AVDISCARD_ALL;
        const AVStream *stream = m_format->streams[m_stream];
        m_timeBase = stream->time_base;
        m_startTs = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
        m_codec = avcodec_alloc_context3(decoder);
        if (!m_codec || avcodec_parameters_to_context(m_codec, stream->codecpar) < 0)
            return fail();
        m_codec->pkt_timebase = stream->time_base;
        if (avcodec_open2(m_codec, decoder, nullptr) < 0)
            return fail();
        const int rate = m_codec->sample_rate;
        m_rate = rate >= 8000 && rate <= 192000 ? rate : 48000;
        if (rate < 1 || m_codec->ch_layout.nb_channels < 1 || m_codec->ch_layout.nb_channels > 64)
            return fail();
        m_packet = av_packet_alloc();
        m_frame = av_frame_alloc();
        if (!m_packet || !m_frame)
            return fail();
        return true;
    }

    void close()
    {
        swr_free(&m_swr);
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        avcodec_free_context(&m_codec);
        avformat_close_input(&m_format);
        m_stream = -1;
        m_swrFormat = -1;
        m_swrRate = 0;
        av_channel_layout_uninit(&m_swrLayout);
        m_time = m_trimUntil = 0.0;
        m_ended = false;
    }

    int rate() const { return m_rate; }
    // End of the sound handed out so far, in seconds from the stream's start.
    double time() const { return m_time; }
    bool ended() const { return m_ended; }

    void seek(double sec)
    {
        if (!m_format)
            return;
        sec = std::max(0.0, sec);
        const qint64 us = qint64(std::llround(sec * 1e6));
        const qint64 target = m_startTs + av_rescale_q(us, AVRational{1, AV_TIME_BASE}, m_timeBase);
        if (av_seek_frame(m_format, m_stream, target, AVSEEK_FLAG_BACKWARD) < 0)
            av_seek_frame(m_format, m_stream, m_startTs, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(m_codec);
        swr_free(&m_swr);
        m_time = sec;
        m_trimUntil = sec;
        m_ended = false;
    }

    // Appends the sound up to `until` seconds (a frame's worth more at most).
    void readUntil(double until, QByteArray &out)
    {
        while (!m_ended && m_time < until) {
            const int ret = avcodec_receive_frame(m_codec, m_frame);
            if (ret == 0) {
                take(out);
                av_frame_unref(m_frame);
                continue;
            }
            if (ret != AVERROR(EAGAIN)) {
                m_ended = true;
                break;
            }
            const int read = av_read_frame(m_format, m_packet);
            if (read < 0) {
                avcodec_send_packet(m_codec, nullptr);
                if (read != AVERROR_EOF)
                    qCWarning(lcLibavPlayer).noquote() << "sound read failed:" << recording::ffmpegErrorText(read);
                continue; // the flushed decoder's frames, then its end
            }
            if (m_packet->stream_index == m_stream)
                avcodec_send_packet(m_codec, m_packet);
            av_packet_unref(m_packet);
        }
    }

private:
    bool fail()
    {
        close();
        return false;
    }

    bool prepareResampler(const AVFrame *in)
    {
        if (m_swr && m_swrFormat == in->format && m_swrRate == in->sample_rate
            && av_channel_layout_compare(&m_swrLayout, &in->ch_layout) == 0)
            return true;
        swr_free(&m_swr);
        av_channel_layout_uninit(&m_swrLayout);
        AVChannelLayout inLayout{};
        if (in->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&in->ch_layout) == 0)
            av_channel_layout_default(&inLayout, std::max(1, in->ch_layout.nb_channels));
        else
            av_channel_layout_copy(&inLayout, &in->ch_layout);
        AVChannelLayout outLayout{};
        av_channel_layout_default(&outLayout, kAudioChannels);
        int ret = swr_alloc_set_opts2(&m_swr, &outLayout, AV_SAMPLE_FMT_FLT, m_rate, &inLayout,
                                      AVSampleFormat(in->format), in->sample_rate, 0, nullptr);
        if (ret >= 0)
            ret = swr_init(m_swr);
        av_channel_layout_uninit(&outLayout);
        av_channel_layout_uninit(&inLayout);
        if (ret < 0) {
            swr_free(&m_swr);
            return false;
        }
        av_channel_layout_copy(&m_swrLayout, &in->ch_layout);
        m_swrFormat = in->format;
        m_swrRate = in->sample_rate;
        return true;
    }

    void take(QByteArray &out)
    {
        const AVFrame *in = m_frame;
        if (in->nb_samples < 1 || in->sample_rate < 1 || !prepareResampler(in))
            return;
        const int capacity = swr_get_out_samples(m_swr, in->nb_samples);
        if (capacity < 1 || capacity > 1 << 22)
            return;
        QByteArray block(qsizetype(capacity) * kAudioChannels * 4, Qt::Uninitialized);
        auto *dst = reinterpret_cast<uint8_t *>(block.data());
        const int n = swr_convert(m_swr, &dst, capacity, const_cast<const uint8_t **>(in->extended_data), in->nb_samples);
        if (n <= 0)
            return;
        qint64 ts = in->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE)
            ts = in->pts;
        const double start = ts == AV_NOPTS_VALUE ? m_time : double(ts - m_startTs) * av_q2d(m_timeBase);
        const double end = start + double(n) / m_rate;
        if (end <= m_trimUntil)
            return; // before the sought time
        int skip = 0;
        if (start < m_trimUntil)
            skip = std::clamp(int(std::lround((m_trimUntil - start) * m_rate)), 0, n);
        out.append(block.constData() + qsizetype(skip) * kAudioChannels * 4, qsizetype(n - skip) * kAudioChannels * 4);
        m_time = end;
        m_trimUntil = 0.0;
    }

    AVFormatContext *m_format = nullptr;
    AVCodecContext *m_codec = nullptr;
    AVPacket *m_packet = nullptr;
    AVFrame *m_frame = nullptr;
    SwrContext *m_swr = nullptr;
    AVChannelLayout m_swrLayout{};
    int m_swrFormat = -1;
    int m_swrRate = 0;
    int m_stream = -1;
    AVRational m_timeBase{1, 1};
    qint64 m_startTs = 0;
    int m_rate = 48000;
    double m_time = 0.0;
    double m_trimUntil = 0.0;
    bool m_ended = false;
};

class LibavPreviewPlayer;

// Lives on the decoder thread: the frame source and the sound reader.
class Decoder {
public:
    Decoder(std::shared_ptr<Shared> shared, LibavPreviewPlayer *owner, bool withSound)
        : m_shared(std::move(shared))
        , m_owner(owner)
        , m_withSound(withSound)
    {
    }

    void run(const std::atomic<bool> &stop);

private:
    template <typename F>
    void post(F &&f)
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->context)
            handoff::postTo(m_shared->context, std::forward<F>(f));
    }

    void openSource(const QString &path, quint64 serial);
    void restartVideo(double sec, quint64 seekSerial);
    void pumpVideo(double now, quint64 seekSerial);
    void pumpAudio(double now, quint64 audioSerial);
    bool postFrame(const QImage &image, quint64 seekSerial, bool always);
    double nextFrameDue() const { return m_videoStart + double(m_videoIndex) / kFps; }

    std::shared_ptr<Shared> m_shared;
    LibavPreviewPlayer *m_owner; // only carried back to the GUI thread
    bool m_withSound;
    QString m_path;
    recording::LibavFrameSource m_video;
    bool m_videoOpen = false;
    bool m_videoEnded = false;
    double m_videoStart = 0.0;
    qint64 m_videoIndex = 0; // pictures read since the last restart
    double m_videoDuration = 0.0; // seconds, 0 when the file does not say
    // The last picture read and whether the GUI thread was handed it: the
    // picture a playing ends on must reach the screen even when the frames
    // before it were skipped or dropped.
    QImage m_lastPicture;
    bool m_lastPosted = true;
    AudioReader m_audio;
    bool m_audioOpen = false;
};

class LibavPreviewPlayer final : public PreviewPlayer {
public:
    explicit LibavPreviewPlayer(bool withSound)
        : m_shared(std::make_shared<Shared>())
        , m_context(std::make_unique<QObject>())
        , m_thread(QStringLiteral("preview-player"))
    {
        if (withSound) {
            m_audio = std::make_unique<AudioPlayer>();
            // The editor's gain and mute must be heard at once, not after
            // the sound already queued ahead of the clock.
            m_audio->setGainAtOutput(true);
        }
        m_shared->context = m_context.get();
        auto decoder = std::make_shared<Decoder>(m_shared, this, withSound);
        m_thread.keepAlive(decoder);
        m_thread.keepAlive(m_shared);
        m_thread.setWakeHook([shared = m_shared] {
            std::lock_guard lock(shared->mutex);
            shared->wake.notify_all();
        });
        m_thread.start([decoder](const std::atomic<bool> &stop) { decoder->run(stop); });
    }

    ~LibavPreviewPlayer() override
    {
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->context = nullptr;
        }
        m_context.reset(); // drops whatever the decoder posted and was not delivered
        m_thread.stop();
        m_audio.reset();
    }

    void setSource(const QString &path) override
    {
        m_source = path;
        m_duration = 0;
        m_resolution = QSize();
        const bool openable = !path.isEmpty() && media::isRegularFile(path);
        m_state = openable ? MediaState::Loading : MediaState::Failed;
        if (!path.isEmpty() && !openable)
            qCWarning(lcLibavPlayer).noquote() << "not a regular file, not opened:" << path;
        if (m_audio)
            m_audio->stop();
        change([&](Command &c) {
            ++c.sourceSerial;
            c.path = openable ? QFileInfo(path).absoluteFilePath() : QString();
            ++c.seekSerial;
            ++c.audioSerial;
            c.playing = false;
            c.anchorMs = 0;
            c.anchorAt = Clock::now();
        });
        if (!openable) {
            // Reported like a file that failed to open: from the event loop.
            const quint64 serial = m_command.sourceSerial;
            handoff::postTo(m_context.get(), [this, serial] {
                if (serial == m_command.sourceSerial && m_onMedia)
                    m_onMedia();
            });
        }
    }
    QString source() const override { return m_source; }
    MediaState mediaState() const override { return m_state; }
    qint64 durationMs() const override { return m_duration; }
    qint64 positionMs() const override
    {
        qint64 ms = std::llround(clockSec(m_command, Clock::now()) * 1000.0);
        if (m_duration > 0)
            ms = std::min(ms, m_duration);
        return std::max<qint64>(0, ms);
    }
    bool isPlaying() const override { return m_command.playing && !atEnd(); }

    void play() override
    {
        if (m_state == MediaState::Failed || m_source.isEmpty() || isPlaying())
            return;
        const qint64 from = atEnd() ? 0 : positionMs();
        // Opening the sound output can hold the GUI thread for a while (the
        // first connection to the sound server): the clock starts after it.
        if (m_audio)
            m_audio->start();
        change([&](Command &c) {
            if (from != c.anchorMs)
                ++c.seekSerial;
            c.anchorMs = from;
            c.anchorAt = Clock::now();
            c.playing = true;
            ++c.audioSerial;
        });
    }
    void pause() override
    {
        if (!m_command.playing)
            return;
        const qint64 at = positionMs();
        change([&](Command &c) {
            c.anchorMs = at;
            c.anchorAt = Clock::now();
            c.playing = false;
            ++c.audioSerial;
        });
        if (m_audio)
            m_audio->stop();
    }
    void stop() override
    {
        pause();
        setPositionMs(0);
    }
    void setPositionMs(qint64 ms) override
    {
        ms = std::max<qint64>(0, ms);
        if (m_duration > 0)
            ms = std::min(ms, m_duration);
        change([&](Command &c) {
            c.anchorMs = ms;
            c.anchorAt = Clock::now();
            ++c.seekSerial;
            ++c.audioSerial;
        });
        if (m_audio && m_command.playing) {
            // Sound queued for the old position goes.
            m_audio->stop();
            m_audio->start();
        }
    }
    QSize resolution() const override { return m_resolution; }
    void setAudio(bool muted, double volume) override
    {
        if (!m_audio)
            return;
        const float before = m_audio->volume();
        m_audio->setVolume(muted ? 0.0f : float(std::clamp(std::isfinite(volume) ? volume : 1.0, 0.0, 1.0)));
        if (before > 0.0f && m_audio->volume() == 0.0f && m_audio->isPlaying()) {
            // What the sound server already holds would still be heard for
            // as long as its buffer lasts: a new output drops it.
            m_audio->stop();
            m_audio->start();
        }
    }
    void setFrameHandler(std::function<void(const QVideoFrame &)> handler) override { m_onFrame = std::move(handler); }
    void setMediaHandler(std::function<void()> handler) override { m_onMedia = std::move(handler); }

    // From the decoder thread, on the GUI thread.
    void mediaKnown(quint64 sourceSerial, bool ok, qint64 durationMs, QSize size, int audioRate)
    {
        if (sourceSerial != m_command.sourceSerial)
            return;
        m_state = ok ? MediaState::Ready : MediaState::Failed;
        m_duration = ok ? std::max<qint64>(0, durationMs) : 0;
        m_resolution = ok ? size : QSize();
        if (m_audio && audioRate > 0)
            m_audio->configure(audioRate, kAudioChannels);
        if (m_onMedia)
            m_onMedia();
    }
    void frameArrived(quint64 seekSerial, const QVideoFrame &frame)
    {
        m_shared->framesInFlight.fetch_sub(1, std::memory_order_relaxed);
        if (seekSerial == m_command.seekSerial && m_onFrame)
            m_onFrame(frame);
    }
    void soundArrived(quint64 audioSerial, const QByteArray &pcm)
    {
        if (m_audio && audioSerial == m_command.audioSerial && m_command.playing)
            m_audio->play(pcm);
    }

private:
    bool atEnd() const
    {
        return m_duration > 0 && m_command.playing && clockSec(m_command, Clock::now()) * 1000.0 >= double(m_duration);
    }

    // The GUI thread's copy is the one it reads; the shared one is the
    // decoder thread's.
    template <typename F>
    void change(F &&edit)
    {
        edit(m_command);
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->command = m_command;
            ++m_shared->changes;
        }
        m_shared->wake.notify_all();
    }

    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<QObject> m_context;
    std::unique_ptr<AudioPlayer> m_audio;
    WorkerThread m_thread;
    Command m_command; // GUI thread's copy of the last command
    QString m_source;
    MediaState m_state = MediaState::Failed;
    qint64 m_duration = 0;
    QSize m_resolution;
    std::function<void(const QVideoFrame &)> m_onFrame;
    std::function<void()> m_onMedia;
};

void Decoder::run(const std::atomic<bool> &stop)
{
    quint64 seenChanges = 0;
    quint64 handledSource = 0;
    quint64 handledSeek = 0;
    quint64 handledAudio = 0;
    Clock::time_point wakeAt = Clock::now() + std::chrono::hours(1);
    for (;;) {
        Command command;
        {
            std::unique_lock lock(m_shared->mutex);
            m_shared->wake.wait_until(lock, wakeAt, [&] {
                return stop.load(std::memory_order_acquire) || m_shared->changes != seenChanges;
            });
            if (stop.load(std::memory_order_acquire))
                return;
            command = m_shared->command;
            seenChanges = m_shared->changes;
        }
        if (command.sourceSerial != handledSource) {
            handledSource = command.sourceSerial;
            openSource(command.path, command.sourceSerial);
            handledSeek = handledAudio = 0;
        }
        wakeAt = Clock::now() + std::chrono::hours(1);
        if (!m_videoOpen)
            continue;
        if (command.seekSerial != handledSeek) {
            handledSeek = command.seekSerial;
            restartVideo(double(command.anchorMs) / 1000.0, command.seekSerial);
        }
        if (m_audioOpen && command.audioSerial != handledAudio) {
            handledAudio = command.audioSerial;
            m_audio.seek(clockSec(command, Clock::now()));
        }
        if (!command.playing)
            continue;
        const double now = clockSec(command, Clock::now());
        pumpVideo(now, command.seekSerial);
        if (m_audioOpen)
            pumpAudio(now, command.audioSerial);
        // The next picture's time, or soon for the sound.
        double waitSec = 0.02;
        if (!m_videoEnded)
            waitSec = std::min(waitSec, std::max(0.0, nextFrameDue() - clockSec(command, Clock::now())));
        else if (!m_audioOpen || m_audio.ended())
            waitSec = 0.1;
        wakeAt = Clock::now() + std::chrono::microseconds(qint64(waitSec * 1e6));
    }
}

void Decoder::openSource(const QString &path, quint64 serial)
{
    m_video.close();
    m_audio.close();
    m_videoOpen = m_audioOpen = false;
    m_path = path;
    if (path.isEmpty())
        return;
    const recording::LibavProbe probe = recording::LibavFrameSource::probe(path);
    const QSize size(probe.width, probe.height);
    // A stream without a size (its decoder refused the picture) or with one
    // no frame of ours may have shows nothing: the file is not playable.
    const bool ok = probe.ok && size.width() >= 1 && size.height() >= 1
        && size.width() <= recording::kMaxVideoSide && size.height() <= recording::kMaxVideoSide
        && qint64(size.width()) * size.height() <= recording::kMaxVideoPixels;
    int audioRate = 0;
    if (ok && m_withSound && probe.hasAudio && m_audio.open(path)) {
        m_audioOpen = true;
        audioRate = m_audio.rate();
    }
    m_videoOpen = ok;
    m_videoDuration = ok && std::isfinite(probe.durationSec) ? std::max(0.0, probe.durationSec) : 0.0;
    const qint64 durationMs = std::isfinite(probe.durationSec) ? std::llround(probe.durationSec * 1000.0) : 0;
    post([owner = m_owner, serial, ok, durationMs, size, audioRate] {
        owner->mediaKnown(serial, ok, durationMs, size, audioRate);
    });
}

void Decoder::restartVideo(double sec, quint64 seekSerial)
{
    // At or past the end the last picture is what stands on screen (a seek
    // to the end, a playing that stops there): a start beyond it yields none.
    if (m_videoDuration > 0.0)
        sec = std::min(sec, m_videoDuration - 1.0 / kFps);
    recording::LibavFrameSource::Options options;
    options.startSec = std::max(0.0, sec);
    options.fps = kFps;
    m_videoStart = options.startSec;
    m_videoIndex = 0;
    m_lastPicture = QImage();
    m_lastPosted = true;
    m_videoEnded = !m_video.start(m_path, options);
    if (m_videoEnded)
        return;
    QImage picture;
    if (!m_video.readFrame(picture)) {
        m_videoEnded = true;
        return;
    }
    ++m_videoIndex;
    m_lastPicture = picture;
    m_lastPosted = postFrame(picture, seekSerial, true);
}

void Decoder::pumpVideo(double now, quint64 seekSerial)
{
    if (m_videoEnded)
        return;
    if (now - nextFrameDue() > kCatchUpSec) {
        // Far behind: start over at the clock, but never past the last
        // picture, which is what a playing that ran late must stop on.
        double at = now;
        if (m_videoDuration > 0.0)
            at = std::min(at, std::max(0.0, m_videoDuration - 1.0 / kFps));
        if (at > nextFrameDue()) {
            restartVideo(at, seekSerial);
            return;
        }
    }
    while (!m_videoEnded && nextFrameDue() <= now) {
        QImage picture;
        if (!m_video.readFrame(picture)) {
            m_videoEnded = true;
            if (!m_lastPosted && !m_lastPicture.isNull())
                m_lastPosted = postFrame(m_lastPicture, seekSerial, true);
            break;
        }
        ++m_videoIndex;
        m_lastPicture = picture;
        m_lastPosted = false;
        if (nextFrameDue() <= now)
            continue; // a later picture is already due
        m_lastPosted = postFrame(picture, seekSerial, false);
        break;
    }
}

void Decoder::pumpAudio(double now, quint64 audioSerial)
{
    if (m_audio.ended())
        return;
    if (m_audio.time() < now - kCatchUpSec)
        m_audio.seek(now);
    QByteArray pcm;
    if (m_audio.time() < now + kAudioLeadSec)
        m_audio.readUntil(now + kAudioLeadSec, pcm);
    if (!pcm.isEmpty())
        post([owner = m_owner, audioSerial, pcm] { owner->soundArrived(audioSerial, pcm); });
}

bool Decoder::postFrame(const QImage &image, quint64 seekSerial, bool always)
{
    if (!always && m_shared->framesInFlight.load(std::memory_order_relaxed) >= kMaxFramesInFlight)
        return false; // the GUI thread is behind: it gets a later one
    // Copied into the frame here, off the GUI thread.
    QVideoFrame frame(QVideoFrameFormat(image.size(), QVideoFrameFormat::Format_BGRA8888));
    if (!frame.map(QVideoFrame::WriteOnly))
        return false;
    const int rowBytes = image.width() * 4;
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(frame.bits(0) + qsizetype(y) * frame.bytesPerLine(0), image.constScanLine(y), size_t(rowBytes));
    frame.unmap();
    m_shared->framesInFlight.fetch_add(1, std::memory_order_relaxed);
    post([owner = m_owner, seekSerial, frame] { owner->frameArrived(seekSerial, frame); });
    return true;
}

} // namespace

std::unique_ptr<PreviewPlayer> makeLibavPreviewPlayer(QObject *, bool withSound)
{
    return std::make_unique<LibavPreviewPlayer>(withSound);
}

std::unique_ptr<PreviewPlayer> makePreviewPlayer(QObject *parent, bool withSound)
{
    if (qEnvironmentVariable("VELMARINTH_PREVIEW_PLAYER") == QLatin1String("qt"))
        return makeMediaPreviewPlayer(parent, withSound);
    return makeLibavPreviewPlayer(parent, withSound);
}

} // namespace velmarinth::stage
