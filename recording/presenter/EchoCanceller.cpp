/*
 * Removes speaker echo from microphone audio by giving speexdsp, for each microphone frame, the
 * stretch of playback that should be heard in it. feedPlayback mixes playback down to mono,
 * resamples it if needed and appends it to a ring, noting when it came. process cuts microphone
 * blocks into frames; cancelFrame picks the ring position for each by time, and measureDelay
 * compares both streams to correct the latency that later frames use. Both audio paths meet in
 * Engine under m_mutex, while the latency and the enabled flag are atomics that can be read
 * without it.
 */
#include "recording/presenter/EchoCanceller.h"

#include "recording/presenter/FrameFifo.h"
#include "recording/presenter/EchoDelayEstimator.h"
#include "recording/presenter/StreamClock.h"

#include <speex/speex_echo.h>
#include <speex/speex_resampler.h>

#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

Q_LOGGING_CATEGORY(lcEcho, "velmarinth.presenter.echo_canceller")

namespace velmarinth {

namespace {

// Clamping comes first so that loud input saturates instead of overflowing 16 bits: 1.5 becomes
// 32767 and -1 becomes -32767. cancelFrame divides by the same 32767 on the way back.
spx_int16_t toPcm16(float v)
{
    const float scaled = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
    return spx_int16_t(std::lrint(scaled));
}

} // namespace

// Its methods take no lock; callers hold m_mutex. Stream positions are running 64-bit totals that
// do not wrap, and only the index into the ring is reduced by its size.
struct EchoCanceller::Engine {
    Engine(int rate, int frameSize)
        : fifo(frameSize)
        , refClock(rate)
        , micClock(rate)
        , delay(rate)
    {
    }

    SpeexEchoState *echo = nullptr;
    FrameFifo fifo;

    // The reference, mono at the stage's rate. Position p lives in
    // ring[p % size]; positions below refWritten − size are gone.
    std::vector<float> ring;
    // The number of reference samples written since the last reset, which is also the position the
    // next one will get.
    qint64 refWritten = 0;
    StreamClock refClock;

    SpeexResamplerState *resampler = nullptr;
    // The input rate the resampler was made for, 0 when there is none.
    int resamplerRate = 0;
    std::vector<float> mono;
    std::vector<float> resampled;

    // Microphone samples given to process since the last reset.
    qint64 micSamples = 0;
    StreamClock micClock;
    // The reference position the next frame is paired with.
    bool cursorValid = false;
    qint64 cursor = 0;
    // Microphone samples for which the pairing has been off by more than
    // the tolerance, in a row.
    qint64 apartSamples = 0;
    int realignments = 0;

    // The echo path's delay, measured: microphone samples until the next
    // estimate, and the previous estimate in ms (-1: none), which the next
    // must confirm before the pairing follows it.
    EchoDelayEstimator delay;
    qint64 untilEstimate = 0;
    int previousEstimateMs = -1;
    int pathMeasurements = 0;
    qint64 framesWithoutReference = 0;

    // One frame each of microphone, paired reference and result, in the 16-bit form speexdsp works
    // on. They are sized once in the constructor.
    std::vector<spx_int16_t> near;
    std::vector<spx_int16_t> far;
    std::vector<spx_int16_t> out;

    // Either handle may be null: echo when speexdsp refused the configuration, the resampler until
    // playback at another rate arrives.
    ~Engine()
    {
        if (echo)
            speex_echo_state_destroy(echo);
        if (resampler)
            speex_resampler_destroy(resampler);
    }

    // Restarts the pairing but keeps the reference and its clock, which stay correct while the
    // microphone side is idle. The FIFO and micSamples must restart together, because cancelFrame
    // turns the FIFO's frame index into a position on micClock.
    void clearMicrophoneSide()
    {
        fifo.clear();
        micSamples = 0;
        micClock.reset();
        cursorValid = false;
        apartSamples = 0;
        untilEstimate = 0;
        previousEstimateMs = -1;
    }

    // At 44100 Hz the ring holds 132300 samples, so position 132305 overwrites slot 5. The ring
    // must not be empty here, which holds because m_engine is set only after the ring has been
    // allocated.
    void pushReference(const float *samples, qsizetype count)
    {
        const qsizetype size = qsizetype(ring.size());
        for (qsizetype i = 0; i < count; ++i)
            ring[size_t((refWritten + i) % size)] = samples[i];
        refWritten += count;
        delay.pushReference(samples, count);
    }
};

// Unusable arguments are replaced: a rate of 0 or below becomes 44100, a frame has at least one
// sample and the filter spans at least one frame. m_filterLength reads m_frameSize, so it must
// stay declared after it in the class.
EchoCanceller::EchoCanceller(int sampleRate, int frameSize, int filterLength)
    : m_sampleRate(sampleRate > 0 ? sampleRate : 44100)
    , m_frameSize(std::max(1, frameSize))
    , m_filterLength(std::max(m_frameSize, filterLength))
{
    qCInfo(lcEcho) << "[TIMING] Echo canceller playback latency delay:" << kPlaybackLatencyMs << "ms ="
                   << delaySamples() << "samples";
    // Moved into m_engine only if speexdsp accepts the configuration. A null m_engine is what the
    // other methods take as the sign to do nothing.
    auto engine = std::make_unique<Engine>(m_sampleRate, m_frameSize);
    engine->echo = speex_echo_state_init(m_frameSize, m_filterLength);
    if (engine->echo) {
        int rate = m_sampleRate;
        speex_echo_ctl(engine->echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        engine->ring.assign(size_t(qint64(m_sampleRate) * kReferenceRingMs / 1000), 0.0f);
        engine->near.resize(size_t(m_frameSize));
        engine->far.resize(size_t(m_frameSize));
        engine->out.resize(size_t(m_frameSize));
        m_engine = std::move(engine);
        qCInfo(lcEcho) << "Echo canceller ready: speexdsp, frame" << m_frameSize << "samples, echo path"
                       << m_filterLength << "samples at" << m_sampleRate << "Hz";
    } else {
        qCWarning(lcEcho) << "Echo canceller could not be set up (speexdsp refused frame" << m_frameSize
                          << "filter" << m_filterLength << ") — microphone passes through uncancelled";
    }
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::enable()
{
    QMutexLocker lock(&m_mutex);
    // Only a real change from disabled to enabled restarts the pairing; a repeated enable leaves a
    // running one undisturbed.
    if (!m_enabled.load() && m_engine) {
        // Whatever came while disabled went past the pairing: start it again.
        m_engine->clearMicrophoneSide();
    }
    m_enabled.store(true);
    qCInfo(lcEcho) << "Echo cancellation enabled";
}

void EchoCanceller::disable()
{
    // Takes no lock, so a block that has already passed the check in process is still finished.
    m_enabled.store(false);
    qCInfo(lcEcho) << "Echo cancellation disabled";
}

bool EchoCanceller::isActive() const
{
    QMutexLocker lock(&m_mutex);
    return m_engine != nullptr;
}

qint64 EchoCanceller::nowNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void EchoCanceller::feedPlayback(const QByteArray &pcm, int channels, int sampleRate)
{
    if (channels < 1)
        return;
    // The division drops an incomplete last frame: 4100 bytes of stereo floats are 512 frames. The
    // time is taken before the other overload waits for the mutex, so waiting does not shift it.
    const qsizetype frames = pcm.size() / qsizetype(sizeof(float) * size_t(channels));
    feedPlayback(reinterpret_cast<const float *>(pcm.constData()), frames, channels, sampleRate, nowNs());
}

void EchoCanceller::feedPlayback(const float *interleaved, qsizetype frames, int channels, int sampleRate,
                                 qint64 feedTimeNs)
{
    if (!interleaved || frames <= 0 || channels < 1)
        return;
    const int rate = sampleRate > 0 ? sampleRate : m_sampleRate;
    QMutexLocker lock(&m_mutex);
    Engine *e = m_engine.get();
    if (!e)
        return;
    // Averaging the channels instead of adding them keeps the mix within the range of its inputs.
    e->mono.resize(size_t(frames));
    for (qsizetype i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c)
            sum += interleaved[i * channels + c];
        e->mono[size_t(i)] = sum / float(channels);
    }
    if (rate == m_sampleRate) {
        e->pushReference(e->mono.data(), frames);
    } else {
        // The resampler is kept between blocks because it carries filter history across their
        // borders; only a new rate replaces it. If that fails, the block is dropped and the next
        // one tries again.
        if (!e->resampler || e->resamplerRate != rate) {
            if (e->resampler)
                speex_resampler_destroy(e->resampler);
            int err = 0;
            e->resampler = speex_resampler_init(1, spx_uint32_t(rate), spx_uint32_t(m_sampleRate),
                                                SPEEX_RESAMPLER_QUALITY_VOIP, &err);
            e->resamplerRate = e->resampler ? rate : 0;
            if (!e->resampler) {
                qCWarning(lcEcho) << "Cannot resample the playback reference from" << rate << "Hz:" << err;
                return;
            }
        }
        // The expected output plus some spare room: 480 frames at 48000 Hz for a 44100 Hz stage
        // give 441 + 64 = 505.
        e->resampled.resize(size_t(qint64(frames) * m_sampleRate / rate + 64));
        const float *in = e->mono.data();
        qsizetype left = frames;
        // speexdsp may take less input than offered and reports through inLen and outLen what it
        // used and wrote. The loop goes on with the rest and stops if neither moves, which would
        // otherwise repeat forever.
        while (left > 0) {
            spx_uint32_t inLen = spx_uint32_t(left);
            spx_uint32_t outLen = spx_uint32_t(e->resampled.size());
            speex_resampler_process_float(e->resampler, 0, in, &inLen, e->resampled.data(), &outLen);
            e->pushReference(e->resampled.data(), outLen);
            if (inLen == 0 && outLen == 0)
                break;
            in += inLen;
            left -= inLen;
        }
    }
    // Observed after the push, so the feed time belongs to the position just behind the block's
    // last sample.
    e->refClock.observe(e->refWritten, feedTimeNs);
}

int EchoCanceller::delaySamples() const
{
    return int(qint64(m_sampleRate) * m_latencyMs.load() / 1000);
}

bool EchoCanceller::process(float *samples, int count)
{
    return process(samples, count, nowNs());
}

bool EchoCanceller::process(float *samples, int count, qint64 captureEndNs)
{
    // The return value tells whether the stage is enabled, not whether anything was cancelled: an
    // empty block or a missing engine still gives true, with the samples untouched.
    if (!m_enabled.load())
        return false;
    if (!samples || count <= 0)
        return true;
    QMutexLocker lock(&m_mutex);
    Engine *e = m_engine.get();
    if (!e)
        return true;
    // Counted and clocked before the FIFO runs, because cancelFrame asks micClock for times within
    // this very block.
    e->micSamples += count;
    e->micClock.observe(e->micSamples, captureEndNs);
    // cancelFrame works under the lock taken here and must not take m_mutex itself, as QMutex is
    // not recursive.
    e->fifo.run(samples, count, [this](float *frame, qint64 index) { cancelFrame(frame, index); });
    return true;
}

void EchoCanceller::cancelFrame(float *frame, qint64 frameIndex)
{
    Engine *e = m_engine.get();
    const qint64 n = m_frameSize;
    const qint64 size = qint64(e->ring.size());
    bool complete = false;
    if (e->refClock.isValid()) {
        // The capture time of the frame's first sample. With a latency of 170 ms and a lead of 50
        // ms, the reference wanted is the one fed 120 ms earlier, 5292 samples at 44100 Hz.
        const qint64 captured = e->micClock.timeOf(frameIndex * n);
        const qint64 wanted =
            captured - qint64(m_latencyMs.load()) * 1'000'000 + qint64(kReferenceLeadMs) * 1'000'000;
        const qint64 target = e->refClock.positionAt(wanted);
        // At 44100 Hz the tolerance is 441 samples and the settling time 4410. With frames of
        // 1024, the fifth frame in a row that is too far off triggers the jump.
        const qint64 tolerance = qint64(m_sampleRate) * kRealignToleranceMs / 1000;
        const qint64 settle = qint64(m_sampleRate) * kRealignSettleMs / 1000;
        if (!e->cursorValid) {
            e->cursor = target;
            e->cursorValid = true;
            e->apartSamples = 0;
        } else if (std::llabs(target - e->cursor) > tolerance) {
            e->apartSamples += n;
            if (e->apartSamples >= settle) {
                ++e->realignments;
                qCDebug(lcEcho) << "Echo reference realigned by" << (target - e->cursor) << "samples";
                e->cursor = target;
                e->apartSamples = 0;
            }
        } else {
            // One frame back within the tolerance starts the count afresh, so scattered outliers
            // do not add up to a jump.
            e->apartSamples = 0;
        }
        complete = true;
        for (qint64 i = 0; i < n; ++i) {
            const qint64 p = e->cursor + i;
            // A sample can be missing because it lies before the stream's start, has not been fed
            // yet or has been overwritten. Silence takes its place, and the test for p >= 0 keeps
            // the ring index from going negative.
            const bool there = p >= 0 && p < e->refWritten && p >= e->refWritten - size;
            e->far[size_t(i)] = there ? toPcm16(e->ring[size_t(p % size)]) : 0;
            complete = complete && there;
        }
        // Moves on by exactly one frame even when samples were missing, so successive frames read
        // an unbroken reference and the clocks only check the pairing.
        e->cursor += n;
    } else {
        std::fill(e->far.begin(), e->far.end(), spx_int16_t(0));
    }
    if (!complete)
        ++e->framesWithoutReference;
    // Must run before the frame is overwritten below: the estimator needs the microphone sound
    // with its echo still in it.
    measureDelay(frame, frameIndex);
    for (qint64 i = 0; i < n; ++i)
        e->near[size_t(i)] = toPcm16(frame[i]);
    speex_echo_cancellation(e->echo, e->near.data(), e->far.data(), e->out.data());
    for (qint64 i = 0; i < n; ++i)
        frame[i] = float(e->out[size_t(i)]) / 32767.0f;
}

void EchoCanceller::measureDelay(const float *frame, qint64 frameIndex)
{
    Engine *e = m_engine.get();
    e->delay.pushMicrophone(frame, m_frameSize);
    e->untilEstimate -= m_frameSize;
    // While the reference has no valid clock the countdown stays at or below 0, so the first frame
    // after the clock becomes valid is measured at once.
    if (e->untilEstimate > 0 || !e->refClock.isValid())
        return;
    e->untilEstimate = qint64(m_sampleRate) * kEstimateEveryMs / 1000;
    // Uses the end of the frame, where cancelFrame uses its start, because the estimator has just
    // been given the whole frame.
    const qint64 captured = e->micClock.timeOf((frameIndex + 1) * m_frameSize);
    const qint64 found = e->delay.estimate(e->refClock.positionAt(captured));
    if (found < 0) {
        e->previousEstimateMs = -1;
        return;
    }
    const int ms = int(found * 1000 / m_sampleRate);
    // Two estimates in a row must agree: one match can be a chance one.
    const bool confirmed = e->previousEstimateMs >= 0 && std::abs(ms - e->previousEstimateMs) <= kRealignToleranceMs;
    // Kept even when unconfirmed, so the next estimate is compared with it: after 200, a 260 is
    // rejected, but a following 262 confirms the 260.
    e->previousEstimateMs = ms;
    if (!confirmed)
        return;
    ++e->pathMeasurements;
    // A shorter measured delay is raised to the lead: 30 ms becomes 50, which makes the wanted
    // feed time equal the capture time and not later.
    const int latency = std::max(ms, int(kReferenceLeadMs));
    // Storing the latency does not move the cursor. cancelFrame sees its target shift and jumps
    // after the settling time, as for any other drift.
    if (std::abs(latency - m_latencyMs.load()) > kRealignToleranceMs) {
        qCInfo(lcEcho) << "Echo path measured:" << ms << "ms from playback to microphone (correlation"
                       << e->delay.lastCorrelation() << ")";
        m_latencyMs.store(latency);
    }
}

void EchoCanceller::reset()
{
    QMutexLocker lock(&m_mutex);
    resetLocked();
    qCInfo(lcEcho) << "Echo canceller state reset";
}

// The caller holds m_mutex. The latency returns to its assumed value and has to be measured again,
// while the enabled flag is left as it is.
void EchoCanceller::resetLocked()
{
    Engine *e = m_engine.get();
    if (!e)
        return;
    speex_echo_state_reset(e->echo);
    std::fill(e->ring.begin(), e->ring.end(), 0.0f);
    // The write position, its clock and the estimator restart together, since all three count the
    // same reference samples.
    e->refWritten = 0;
    e->refClock.reset();
    e->delay.reset();
    m_latencyMs.store(kPlaybackLatencyMs);
    if (e->resampler)
        speex_resampler_reset_mem(e->resampler);
    e->clearMicrophoneSide();
    e->realignments = 0;
    e->framesWithoutReference = 0;
    e->pathMeasurements = 0;
}

// Counts samples at the stage's rate, after resampling, so 480 frames fed at 48000 Hz add about
// 441 at 44100 Hz.
qint64 EchoCanceller::referenceSamplesFed() const
{
    QMutexLocker lock(&m_mutex);
    return m_engine ? m_engine->refWritten : 0;
}

QVector<float> EchoCanceller::latestReference(int count) const
{
    QMutexLocker lock(&m_mutex);
    QVector<float> result;
    if (!m_engine || count <= 0)
        return result;
    const qint64 size = qint64(m_engine->ring.size());
    // Limited by the request, by what was fed and by the ring's size: asking for 1000 after 300
    // were fed returns 300, oldest first.
    const qint64 have = std::min<qint64>({qint64(count), m_engine->refWritten, size});
    result.reserve(have);
    for (qint64 p = m_engine->refWritten - have; p < m_engine->refWritten; ++p)
        result.append(m_engine->ring[size_t(p % size)]);
    return result;
}

// Includes confirmed estimates that were too close to the latency in use to change it.
int EchoCanceller::pathMeasurements() const
{
    QMutexLocker lock(&m_mutex);
    return m_engine ? m_engine->pathMeasurements : 0;
}

// The first pairing after a reset or an enable is not counted as a jump.
int EchoCanceller::realignments() const
{
    QMutexLocker lock(&m_mutex);
    return m_engine ? m_engine->realignments : 0;
}

// A frame counts as soon as one of its samples lacked a reference, not only when all did.
qint64 EchoCanceller::framesWithoutReference() const
{
    QMutexLocker lock(&m_mutex);
    return m_engine ? m_engine->framesWithoutReference : 0;
}

} // namespace velmarinth
