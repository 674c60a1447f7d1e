/*
 * Records one sound track from PulseAudio into a raw PCM file on a worker thread. start() launches
 * the thread, whose body is Track::run, and polls until its set-up has ended. run() then reads
 * chunk after chunk, dates each by its capture time, and writes its sound, or silence of the same
 * length, or nothing during a pause. Owner and thread both hold the Track and meet only there: in
 * its atomics, the pause ledger, the stream's wake and the mutex-guarded device name. Clearing
 * running or the worker's stop request ends the loop, after which run() closes the stream and the
 * file itself.
 */
#include "recording/capture/WasapiCapture.h"

#include "foundation/WorkerThread.h"
#include "platform/pulse/PulseCaptureStream.h"

#include <QFile>
#include <QLoggingCategory>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

Q_LOGGING_CATEGORY(lcAudio, "velmarinth.recording.audio")

namespace velmarinth::recording {
namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kBlockAlign = kChannels * 4; // float32 frames
constexpr qint64 kTicksPerSecond = 10000000;
// The most silence written ahead of one chunk. A longer gap is finished by the chunks that follow,
// since each works out the missing frames afresh: after 90 seconds without data the first chunk
// fills 60 and the next one the remaining 30.
constexpr qint64 kMaxFillFrames = qint64(kRate) * 60;
// Silence is written from one zeroed buffer of at most a second.
constexpr qint64 kZeroBufferFrames = kRate;
constexpr int kStartPolls = 400;
constexpr int kStartPollMs = 5;
constexpr int kReadWaitMs = 100;

// The track's file, written straight through (no buffer to lose): every
// write either lands whole or reports why not; what landed stays.
class TrackFile {
public:
    ~TrackFile() { close(); }

    bool open(const QString &path)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_fd < 0)
            m_error = QString::fromLocal8Bit(std::strerror(errno));
        return m_fd >= 0;
    }
    // Loops because ::write may take fewer bytes than asked. On false, part of the data may
    // already be in the file.
    bool write(const char *data, qint64 bytes)
    {
        while (bytes > 0) {
            const ssize_t n = ::write(m_fd, data, size_t(bytes));
            if (n < 0 && errno == EINTR)
                continue;
            // Zero bytes taken counts as a failure too, otherwise the loop could spin without end.
            if (n <= 0) {
                m_error = n < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("nothing written");
                return false;
            }
            data += n;
            bytes -= n;
        }
        return true;
    }
    void close()
    {
        // The -1 makes a second call harmless: run() closes the file explicitly and the destructor
        // closes again.
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    QString errorText() const { return m_error; }

private:
    int m_fd = -1;
    QString m_error;
};

bool insidePause(const PauseLedger &ledger, qint64 t)
{
    // Spans are half-open: for one from 100 to 200, time 100 is paused and 200 is not. A negative
    // end marks a pause still open, which covers every time from its start on.
    const QList<PauseLedger::Interval> spans = ledger.intervals();
    return std::any_of(spans.cbegin(), spans.cend(),
                       [t](const PauseLedger::Interval &i) { return i.start <= t && (i.end < 0 || t < i.end); });
}

} // namespace

// Everything the capture thread uses. Shared with the thread's body, so it
// stays valid even if the thread had to be abandoned.
struct WasapiCapture::Track {
    // The owner's wish, not the thread's state: run() reads it but does not clear it when the
    // track ends on its own.
    std::atomic<bool> running{false};
    std::atomic<bool> started{false};
    std::atomic<bool> ok{false};
    std::atomic<bool> muted{false};
    std::atomic<bool> writeFailed{false};
    std::atomic<float> level{0.0f};
    std::atomic<qint64> frames{0};
    PauseLedger pauses;
    platform::pulse::PulseCaptureStream stream; // wake() from any thread
    mutable std::mutex deviceMutex;
    QString device;

    void run(bool loopback, const QString &path, const std::atomic<bool> &stopRequested);
    void raiseLevel(const float *samples, qint64 count);
};

// Takes single samples, not frames. The level is three times the root mean square, capped at 1, so
// an RMS of 0.2 shows as 0.6 and anything above a third as full.
void WasapiCapture::Track::raiseLevel(const float *samples, qint64 count)
{
    if (count <= 0)
        return;
    double sum = 0.0;
    for (qint64 i = 0; i < count; ++i)
        sum += double(samples[i]) * double(samples[i]);
    const float value = float(std::min(3.0 * std::sqrt(sum / double(count)), 1.0));
    float seen = level.load();
    // Keeps the maximum since the last takeLevel(). A failed exchange reloads seen, so the loop
    // ends once the value is stored or a level at least as high is already there.
    while (value > seen && !level.compare_exchange_weak(seen, value)) {
    }
}

void WasapiCapture::Track::run(bool loopback, const QString &path, const std::atomic<bool> &stopRequested)
{
    const char *what = loopback ? "System sound" : "Microphone";
    auto finishSetUp = [this] { started.store(true); };
    // A stop that came before the thread got here leaves the device unopened and the file
    // untouched. Every early return sets started first, or start() would sit out all its polls.
    if (!running.load()) {
        finishSetUp();
        return;
    }
    platform::pulse::CaptureOptions options;
    options.device = loopback ? platform::pulse::CaptureDevice::DefaultSinkMonitor
                              : platform::pulse::CaptureDevice::DefaultSource;
    options.rate = kRate;
    options.channels = kChannels;
    // Short fragments: a read never holds up stop, and the meter moves
    // smoothly.
    options.fragmentMs = 10;
    options.streamName = loopback ? QStringLiteral("Desktop take system sound") : QStringLiteral("Desktop take microphone");
    QString error;
    // A default input that is only the speakers' monitor is no microphone:
    // recording it would put the system sound on the voice track.
    if (!stream.open(options, !loopback, &error)) {
        qCWarning(lcAudio).noquote() << what << "capture could not start:" << error;
        finishSetUp();
        return;
    }
    {
        // A QString cannot be read while it is being assigned, and deviceName() may be called from
        // another thread.
        std::lock_guard lock(deviceMutex);
        device = stream.deviceName();
    }
    // Opened after the stream, so a missing device neither creates nor truncates the file.
    TrackFile file;
    if (!file.open(path)) {
        qCWarning(lcAudio).noquote() << what << "capture could not open" << path << ":" << file.errorText();
        stream.close();
        finishSetUp();
        return;
    }
    // Zero of the track's timeline: the silence owed to a chunk is measured from here.
    const qint64 startTicks = WasapiCapture::currentTicks();
    // ok has to be set before started: start() stops polling on started and then reads ok, so the
    // other order could report a running track as failed.
    ok.store(true);
    finishSetUp();
    qCInfo(lcAudio).noquote() << what << "capture started from" << stream.deviceName() << "into" << path
                              << "(f32le, 48000 Hz, 2 channels)";

    std::vector<char> zeros;
    qint64 written = 0;
    auto writeBytes = [&](const char *data, qint64 bytes) {
        if (file.write(data, bytes))
            return true;
        qCWarning(lcAudio).noquote() << what << "track ended: writing" << path << "failed:" << file.errorText()
                                     << "-- the audio written so far is kept.";
        writeFailed.store(true);
        return false;
    };
    // Writes in pieces of at most one second: 100000 frames go out as 48000, 48000 and 4000. The
    // buffer grows to the largest piece needed and is then reused.
    auto writeSilence = [&](qint64 frameCount) {
        while (frameCount > 0) {
            const qint64 piece = std::min(frameCount, kZeroBufferFrames);
            if (qint64(zeros.size()) < piece * kBlockAlign)
                zeros.assign(size_t(piece * kBlockAlign), 0);
            if (!writeBytes(zeros.data(), piece * kBlockAlign))
                return false;
            frameCount -= piece;
        }
        return true;
    };

    platform::pulse::CaptureChunk chunk;
    while (running.load() && !stopRequested.load()) {
        const auto status = stream.read(&chunk, kReadWaitMs);
        if (status == platform::pulse::PulseCaptureStream::ReadStatus::Failed) {
            // The server went away or the device was removed: the take goes
            // on without further audio on this track.
            qCWarning(lcAudio).noquote() << what << "capture ended:" << stream.errorText();
            break;
        }
        // No data within the wait: go round again, which checks both stop flags.
        if (status != platform::pulse::PulseCaptureStream::ReadStatus::Data)
            continue;
        // Bytes to whole frames of 8 bytes: 3840 bytes are 480 frames, or 10 ms.
        const qint64 n = chunk.bytes / kBlockAlign;
        if (n <= 0) {
            stream.drop();
            continue;
        }
        // When the chunk's first frame was captured: now, less the time it
        // spent in the server and the stream's buffer.
        qint64 t = chunk.readNs / 100 - (chunk.latencyKnown ? chunk.latencyNs / 100 : 0);
        // A latency larger than the clock reading gives no usable time, so the present stands in.
        if (t <= 0)
            t = WasapiCapture::currentTicks();
        // Decided by the first frame alone: a chunk that began before the pause is written whole.
        if (insidePause(pauses, t)) {
            stream.drop();
            continue;
        }
        // Whatever the device did not deliver since the take began (a
        // suspended output, a stalled device) becomes silence, so every
        // sound stays at its wall-clock place; paused time is not counted.
        if (t > startTicks) {
            // Example: 5 s after the start with 2 s paused, active is 30000000 ticks and expected
            // 144000 frames; with 143520 written, 480 frames of silence are added. Pauses from
            // before the start are subtracted out. A track that is ahead of the clock is not
            // trimmed.
            const qint64 active = (t - startTicks) - (pauses.pausedBefore(t) - pauses.pausedBefore(startTicks));
            const qint64 expected = qint64(kRate) * active / kTicksPerSecond;
            if (expected > written) {
                const qint64 fill = std::min(expected - written, kMaxFillFrames);
                if (!writeSilence(fill))
                    break;
                written += fill;
            }
        }
        bool good = true;
        if (!chunk.data) {
            good = writeSilence(n); // audio the server lost
        } else if (!loopback) {
            // Measured before the mute check, so the meter moves while silence is written. Each
            // frame holds two samples.
            raiseLevel(static_cast<const float *>(chunk.data), n * kChannels);
            good = muted.load() ? writeSilence(n) : writeBytes(static_cast<const char *>(chunk.data), n * kBlockAlign);
        } else {
            good = writeBytes(static_cast<const char *>(chunk.data), n * kBlockAlign);
        }
        // Comes after the writes, which still read chunk.data.
        stream.drop();
        if (!good)
            break;
        written += n;
        frames.store(written);
    }
    // Also counts a silence fill that landed just before its chunk's write failed, which the loop
    // had not stored yet.
    frames.store(written);
    stream.close();
    file.close();
    started.store(true);
    qCInfo(lcAudio).noquote() << what << "capture stopped;" << written << "frames in" << path;
}

WasapiCapture::WasapiCapture()
    : m_track(std::make_shared<Track>())
{
}

WasapiCapture::~WasapiCapture()
{
    stop();
}

bool WasapiCapture::start(bool loopback, const QString &path)
{
    // One recording per object: the stream it records from cannot be
    // reused after a stop has woken it.
    if (m_thread)
        return false;
    m_loopback = loopback;
    m_path = path;
    // Set before the launch, because run() leaves at once when it finds running false.
    m_track->running.store(true);
    m_track->started.store(false);
    m_track->ok.store(false);
    m_track->writeFailed.store(false);
    m_track->frames.store(0);
    m_thread = std::make_unique<WorkerThread>(loopback ? QStringLiteral("system-audio") : QStringLiteral("mic-audio"));
    // The hook and the body capture the track and never `this`, so a thread that outlives this
    // object still has valid data.
    std::shared_ptr<Track> track = m_track;
    m_thread->setWakeHook([track] { track->stream.wake(); });
    const bool launched = m_thread->start([track, loopback, path](const std::atomic<bool> &stopRequested) {
        track->run(loopback, path, stopRequested);
    });
    if (!launched) {
        m_track->running.store(false);
        return false;
    }
    // Running out of polls also returns false, though the thread may still be setting up; stop()
    // is then what ends it.
    for (int i = 0; i < kStartPolls && !m_track->started.load(); ++i)
        QThread::msleep(kStartPollMs);
    return m_track->ok.load();
}

void WasapiCapture::requestStop()
{
    m_track->running.store(false);
    if (m_thread)
        m_thread->requestStop();
}

void WasapiCapture::stop()
{
    m_track->running.store(false);
    if (m_thread)
        m_thread->stop();
}

bool WasapiCapture::isRunning() const
{
    return m_track->running.load();
}

bool WasapiCapture::isStarted() const
{
    return m_track->started.load();
}

bool WasapiCapture::isOk() const
{
    return m_track->ok.load();
}

bool WasapiCapture::hasWriteFailed() const
{
    return m_track->writeFailed.load();
}

qint64 WasapiCapture::framesWritten() const
{
    return m_track->frames.load();
}

QString WasapiCapture::deviceName() const
{
    std::lock_guard lock(m_track->deviceMutex);
    return m_track->device;
}

void WasapiCapture::setMuted(bool muted)
{
    // start() resets the other flags but not this one, so a mute set beforehand holds from the
    // first chunk.
    m_track->muted.store(muted);
}

bool WasapiCapture::isMuted() const
{
    return m_track->muted.load();
}

float WasapiCapture::takeLevel()
{
    // Reading and clearing in one step loses no level raised in between.
    return m_track->level.exchange(0.0f);
}

PauseLedger &WasapiCapture::pauses()
{
    return m_track->pauses;
}

qint64 WasapiCapture::currentTicks()
{
    // The same division run() applies to chunk times; the two must stay in one unit for pauses and
    // gaps to line up.
    return platform::pulse::monotonicNs() / 100;
}

QString WasapiCapture::unavailableText(bool loopback)
{
    return loopback ? QStringLiteral("System-audio (loopback) capture unavailable.")
                    : QStringLiteral("Microphone capture unavailable.");
}

} // namespace velmarinth::recording
