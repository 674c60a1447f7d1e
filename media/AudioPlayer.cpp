#include "media/AudioPlayer.h"

#include "media/AudioFormatLimits_p.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <QMutexLocker>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmarinth {
namespace {

constexpr float kKnee = 0.85f;

// Qt's PulseAudio sink asks the server to drain its stream at each underrun,
// with a pointer to itself for the answer, and closing the sink does not
// cancel that request: a sink deleted before the answer arrives is then used
// after its deletion, on PulseAudio's thread (seen as a crash moments after
// playback stopped). A stopped sink is therefore kept for a grace time — the
// answer comes within a round trip to the server — and only then deleted.
// Sinks still in their grace time when the program ends are never deleted.
constexpr int kRetiredSinkGraceMs = 3000;

std::vector<QAudioSink *> &retiredSinks()
{
    // Never destroyed: a sink in its grace time must outlive every answer.
    static auto *sinks = new std::vector<QAudioSink *>;
    return *sinks;
}

void retireSink(QAudioSink *sink)
{
    retiredSinks().push_back(sink);
    QTimer::singleShot(kRetiredSinkGraceMs, sink, [sink] {
        auto &sinks = retiredSinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
        sink->deleteLater(); // not inside its own timer's call
    });
}

QAudioFormat floatFormat(int sampleRate, int channels)
{
    QAudioFormat f;
    f.setSampleFormat(QAudioFormat::Float);
    f.setChannelCount(channels);
    f.setSampleRate(sampleRate);
    f.setChannelConfig(QAudioFormat::ChannelConfigUnknown);
    return f;
}

// The Qt form of "differs": |a - b| x 100000 > min(|a|, |b|).
bool differs(float a, float b)
{
    return std::fabs(a - b) * 100000.f > std::fmin(std::fabs(a), std::fabs(b));
}

} // namespace

float softKnee(float s)
{
    const float a = std::fabs(s);
    if (!(a > kKnee))
        return s;
    const float w = 1.f - kKnee;
    const float t = (a - kKnee) / w;
    const float shaped = kKnee + w * t * (27.f + t * t) / (27.f + 9.f * t * t);
    return s < 0 ? -shaped : shaped;
}

void applyPlaybackGain(float *samples, qsizetype count, float gain, quint64 &position, quint64 fadeInSamples)
{
    for (qsizetype k = 0; k < count; ++k) {
        float s = gain * samples[k];
        if (position < fadeInSamples) {
            const float f = float(double(position) / double(fadeInSamples));
            s *= f * f;
        }
        samples[k] = softKnee(s);
        ++position;
    }
}

AudioPlayer::Sizes AudioPlayer::sizesFor(int r, int c)
{
    Sizes s;
    s.fadeInSamples = quint64(float(r) * float(c) * 200.f / 1000.f);
    s.writeBlockBytes = r * c * 40 / 1000;
    s.maxBufferBytes = r * c * 2;
    s.prebufferBytes = c * r * 600 / 1000;
    s.sinkBufferBytes = c * r * 600 / 1000;
    return s;
}

AudioPlayer::AudioPlayer(QObject *parent)
    : QObject(parent)
    , m_format(floatFormat(44100, 2))
{
    // Bounded from the start, so a player that is started before it is
    // configured still keeps at most 500 ms.
    const Sizes s = sizesFor(m_sampleRate, m_channels);
    m_fadeInSamples = s.fadeInSamples;
    m_writeBlockBytes = s.writeBlockBytes;
    m_maxBufferBytes = s.maxBufferBytes;
}

AudioPlayer::~AudioPlayer()
{
    stop();
    destroySink();
}

int AudioPlayer::sinksInGraceTime()
{
    return int(retiredSinks().size());
}

AudioPlayer::Sizes AudioPlayer::sizes() const
{
    Sizes s = sizesFor(m_sampleRate, m_channels);
    s.fadeInSamples = m_fadeInSamples;
    s.writeBlockBytes = m_writeBlockBytes;
    s.maxBufferBytes = m_maxBufferBytes;
    return s;
}

int AudioPlayer::bufferedBytes() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_buffer.size());
}

QByteArray AudioPlayer::bufferedData() const
{
    QMutexLocker lock(&m_mutex);
    return m_buffer;
}

bool AudioPlayer::isPrebuffering() const
{
    QMutexLocker lock(&m_mutex);
    return m_prebuffering;
}

void AudioPlayer::configure(int rate, int ch)
{
    if (!formatSupported(rate, ch)) {
        // Stream parameters come from the sender; an absurd format would make
        // the buffer bound meaningless.
        qWarning("AudioPlayer: unsupported format %dHz, %dch -- keeping %dHz, %dch", rate, ch, m_sampleRate, m_channels);
        return;
    }
    {
        QMutexLocker lock(&m_mutex);
        m_format = floatFormat(rate, ch);
        m_sampleRate = rate;
        m_channels = ch;
        const Sizes s = sizesFor(rate, ch);
        m_fadeInSamples = s.fadeInSamples;
        m_writeBlockBytes = s.writeBlockBytes;
        m_maxBufferBytes = s.maxBufferBytes;
        m_samplesProcessed = 0;
        m_buffer.clear();
        m_buffer.reserve(m_maxBufferBytes);
    }
    qInfo("AudioPlayer: configured %dHz, %dch, float32 (gain=%.2f, fadeIn=%llu samples, writeBlock=%d bytes, "
          "maxBuf=%d bytes)",
          m_sampleRate, m_channels, double(kHeadroomGain), static_cast<unsigned long long>(m_fadeInSamples),
          m_writeBlockBytes, m_maxBufferBytes);
    if (m_playing) {
        stop();
        start();
    } else if (m_failed) {
        start();
    }
}

void AudioPlayer::destroySink()
{
    if (!m_sink)
        return;
    QAudioSink *old = m_sink;
    m_sink = nullptr;
    m_device = nullptr;
    old->disconnect(this);
    old->stop();
    // Deleted after its grace time (see retireSink), which also keeps it
    // alive when we are inside one of its own signals.
    retireSink(old);
}

void AudioPlayer::createSink()
{
    const QAudioDevice dev = QMediaDevices::defaultAudioOutput();
    if (dev.isNull()) {
        qWarning("AudioPlayer: no audio output device available");
        emit playbackError(QStringLiteral("No audio output device available"));
        return;
    }
    if (!dev.isFormatSupported(m_format))
        qWarning("AudioPlayer: desired format not supported, using nearest");
    destroySink();
    m_sink = new QAudioSink(dev, m_format);
    m_sink->setBufferSize(sizesFor(m_sampleRate, m_channels).sinkBufferBytes);
    connect(m_sink, &QAudioSink::stateChanged, this, &AudioPlayer::onStateChanged);
    qInfo("AudioPlayer: sink created on device '%s' (buffer=%d bytes)", qPrintable(dev.description()),
          int(m_sink->bufferSize()));
}

void AudioPlayer::start()
{
    if (m_playing)
        return;
    createSink();
    if (!m_sink) {
        emit playbackError(QStringLiteral("AudioPlayer: failed to create audio sink"));
        return;
    }
    m_device = m_sink->start();
    if (!m_device) {
        const QString why = m_sink->error() == QAudio::OpenError ? QStringLiteral("OpenError") : QStringLiteral("Unknown");
        emit playbackError(QStringLiteral("AudioPlayer: failed to start audio device: %1").arg(why));
        return;
    }
    {
        QMutexLocker lock(&m_mutex);
        m_playing = true;
        m_prebuffering = true;
        m_samplesProcessed = 0;
        m_buffer.clear();
    }
    m_failed = false;
    m_recoveryAttempts = 0;
    if (!m_drainTimer) {
        m_drainTimer = new QTimer(this);
        m_drainTimer->setTimerType(Qt::PreciseTimer);
        m_drainTimer->setInterval(kDrainIntervalMs);
        connect(m_drainTimer, &QTimer::timeout, this, &AudioPlayer::drainTick);
    }
    m_drainTimer->start();
    qInfo("AudioPlayer: playback started (%dHz, %dch, float32, drain=%dms)", m_sampleRate, m_channels, kDrainIntervalMs);
}

void AudioPlayer::stop()
{
    if (!m_playing)
        return;
    if (m_drainTimer)
        m_drainTimer->stop();
    destroySink();
    {
        QMutexLocker lock(&m_mutex);
        m_playing = false;
        m_buffer.clear();
    }
    qInfo("AudioPlayer: playback stopped");
}

void AudioPlayer::setClock(MonotonicClock clock)
{
    QMutexLocker lock(&m_mutex);
    m_clock = clock ? std::move(clock) : steadyClock();
}

void AudioPlayer::play(const QByteArray &pcm)
{
    QMutexLocker lock(&m_mutex);
    if (!m_playing || pcm.isEmpty())
        return;
    m_lastDataMs = m_clock();
    if (!m_firstDataSeen) {
        m_firstDataTimer.start();
        m_firstDataSeen = true;
        qInfo("[TIMING] AudioPlayer::play() \u2014 first data received at T+0ms (%d bytes)", int(pcm.size()));
    }
    if (m_gainAtOutput) {
        m_buffer.append(pcm);
        if (m_maxBufferBytes > 0 && m_buffer.size() > m_maxBufferBytes)
            m_buffer.remove(0, m_buffer.size() - m_maxBufferBytes);
        return;
    }
    QByteArray block = pcm;
    applyPlaybackGain(reinterpret_cast<float *>(block.data()), block.size() / 4, m_volumeLevel * kHeadroomGain,
                      m_samplesProcessed, m_fadeInSamples);
    m_buffer.append(block);
    if (m_maxBufferBytes > 0 && m_buffer.size() > m_maxBufferBytes)
        m_buffer.remove(0, m_buffer.size() - m_maxBufferBytes);
}

void AudioPlayer::drainTick()
{
    QMutexLocker lock(&m_mutex);
    if (!m_playing || !m_device || m_buffer.isEmpty())
        return;
    if (m_prebuffering) {
        const int threshold = sizesFor(m_sampleRate, m_channels).prebufferBytes;
        // Less than the pre-buffer waits for more, unless the stream has been
        // quiet for as long: a sound that ended (or a sender that paused)
        // right after an underrun would otherwise keep its last part queued
        // and unheard until the next sound pushed it out, late.
        const bool quiet = m_clock() - m_lastDataMs >= kPrebufferMs;
        if (m_buffer.size() < threshold && !quiet)
            return;
        m_prebuffering = false;
        if (m_buffer.size() < threshold)
            qInfo("AudioPlayer: stream quiet for %d ms, playing the %d bytes queued", kPrebufferMs,
                  int(m_buffer.size()));
        else
            qInfo("AudioPlayer: pre-buffer filled (%d bytes / %d ms), starting drain", int(m_buffer.size()),
                  kPrebufferMs);
        if (m_firstDataSeen)
            qInfo("[TIMING] AudioPlayer \u2014 first drain (audio\u2192speaker) at T+%lldms (this is the "
                  "decode-to-speaker SOFTWARE latency)",
                  static_cast<long long>(m_firstDataTimer.elapsed()));
    }
    // Blocks for as long as the sink has room. On a busy machine the 3 ms
    // timer may come only every 10 ms or later; one block per tick would
    // then never fill the sink again, which would play at the edge of
    // running dry and drop every block that came late.
    const qsizetype frameBytes = qsizetype(m_channels) * 4;
    while (!m_buffer.isEmpty()) {
        // Ask the sink for room before every write: Qt reports a stream that
        // PulseAudio killed (its device removed) only as -1 here, and a
        // write into such a stream wedges Qt's PulseAudio main loop for the
        // rest of the process.
        const qsizetype room = m_sink ? m_sink->bytesFree() : 0;
        if (room < 0) {
            lock.unlock();
            qWarning("AudioPlayer: the output stream is gone");
            handleSinkError(QAudio::IOError);
            return;
        }
        qsizetype n = (m_writeBlockBytes == 0 || m_writeBlockBytes >= m_buffer.size()) ? m_buffer.size() : m_writeBlockBytes;
        n = std::min(n, room - room % frameBytes);
        if (n <= 0 || !m_device)
            return;
        const char *out = m_buffer.constData();
        quint64 position = m_samplesProcessed;
        if (m_gainAtOutput) {
            // The stage runs on a copy; the fade-in position moves on only
            // by what the sink took.
            m_outBlock = QByteArray(out, n);
            applyPlaybackGain(reinterpret_cast<float *>(m_outBlock.data()), n / 4, m_volumeLevel * kHeadroomGain,
                              position, m_fadeInSamples);
            out = m_outBlock.constData();
        }
        const qint64 written = m_device->write(out, n);
        if (written <= 0) {
            if (m_sink && isSinkFailure(m_sink->error())) {
                // A write the sink refused for good: handled like its error state.
                lock.unlock();
                handleSinkError(m_sink->error());
            }
            return;
        }
        m_buffer.remove(0, qsizetype(written));
        if (m_gainAtOutput)
            m_samplesProcessed += quint64(written / 4);
        if (written < n)
            return; // the sink took less than it offered
    }
}

void AudioPlayer::setVolume(float v)
{
    float clamped;
    if (v > 1.f)
        clamped = 1.f;
    else if (!(v > 0.f))
        clamped = 0.f; // also NaN
    else
        clamped = v;
    if (!differs(clamped, m_volumeLevel))
        return;
    {
        QMutexLocker lock(&m_mutex);
        m_volumeLevel = clamped;
    }
    qInfo("AudioPlayer: volume set to %.2f", double(clamped));
    emit volumeChanged(clamped);
}

void AudioPlayer::setGainAtOutput(bool atOutput)
{
    QMutexLocker lock(&m_mutex);
    if (atOutput != m_gainAtOutput)
        m_buffer.clear(); // queued samples are in the other form
    m_gainAtOutput = atOutput;
}

void AudioPlayer::onStateChanged(QAudio::State newState)
{
    switch (newState) {
    case QAudio::ActiveState:
        m_recoveryAttempts = 0;
        break;
    case QAudio::SuspendedState:
        qInfo("AudioPlayer: suspended (system audio policy)");
        break;
    case QAudio::StoppedState: {
        auto *from = qobject_cast<QAudioSink *>(sender());
        const QAudio::Error err = from ? from->error() : (m_sink ? m_sink->error() : QAudio::NoError);
        if (err != QAudio::NoError)
            handleSinkError(err);
        break;
    }
    case QAudio::IdleState: {
        // Qt reports a stream PulseAudio killed (its sink removed) as idle
        // with an I/O error, not as stopped.
        auto *from = qobject_cast<QAudioSink *>(sender());
        if (from && isSinkFailure(from->error())) {
            handleSinkError(from->error());
            break;
        }
        ++m_underrunCount;
        if (m_underrunCount <= 5 || m_underrunCount % 100 == 0)
            qInfo("AudioPlayer: underrun #%d (buffer empty) \u2014 re-buffering", m_underrunCount);
        {
            QMutexLocker lock(&m_mutex);
            m_prebuffering = true;
        }
        emit underrunDetected();
        break;
    }
    }
}

bool AudioPlayer::isSinkFailure(QAudio::Error err)
{
    return err == QAudio::OpenError || err == QAudio::IOError || err == QAudio::FatalError;
}

void AudioPlayer::handleSinkError(QAudio::Error err)
{
    QString message;
    switch (err) {
    case QAudio::OpenError: message = QStringLiteral("Failed to open audio device"); break;
    case QAudio::IOError: message = QStringLiteral("Audio I/O error"); break;
    case QAudio::FatalError: message = QStringLiteral("Fatal audio error"); break;
    default: message = QStringLiteral("Unknown audio error"); break;
    }
    qWarning("AudioPlayer: stopped with error: %s", qPrintable(message));
    m_device = nullptr; // a failed sink takes no more data
    emit playbackError(message);
    if (m_playing)
        scheduleRecovery();
}

void AudioPlayer::scheduleRecovery()
{
    if (!m_playing || m_recoveryPending)
        return;
    ++m_recoveryAttempts;
    if (m_recoveryAttempts > kMaxRecoveryAttempts) {
        qWarning("AudioPlayer: max recovery attempts reached, giving up");
        enterFailedState();
        return;
    }
    qInfo("AudioPlayer: auto-recovery attempt %d/%d", m_recoveryAttempts, kMaxRecoveryAttempts);
    m_recoveryPending = true;
    QTimer::singleShot(kRecoveryDelayMs, this, [this] {
        m_recoveryPending = false;
        recoverSink();
    });
}

void AudioPlayer::recoverSink()
{
    if (!m_playing)
        return;
    destroySink();
    createSink();
    if (!m_sink) {
        // No device to recover onto: count it as a failed attempt, so the
        // player ends in a state it can leave rather than "playing" nothing.
        scheduleRecovery();
        return;
    }
    QIODevice *started = m_sink->start();
    if (!m_playing)
        return; // the start failed at once and that failure ended playback
    m_device = started;
    if (m_device) {
        qInfo("AudioPlayer: recovered successfully");
    } else {
        qWarning("AudioPlayer: recovery failed (device start)");
        scheduleRecovery();
    }
}

void AudioPlayer::enterFailedState()
{
    if (m_drainTimer)
        m_drainTimer->stop();
    destroySink();
    {
        QMutexLocker lock(&m_mutex);
        m_playing = false;
        m_buffer.clear();
    }
    m_failed = true;
    emit playbackError(QStringLiteral("AudioPlayer: audio output failed %1 times in a row; playback stopped")
                           .arg(kMaxRecoveryAttempts + 1));
}

} // namespace velmarinth
