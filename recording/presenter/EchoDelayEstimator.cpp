#include "recording/presenter/EchoDelayEstimator.h"

#include <algorithm>
#include <cmath>

namespace velmarinth {

namespace {
constexpr int kDecimatedRate = 1378;
} // namespace

EchoDelayEstimator::EchoDelayEstimator(int sampleRate, int maxDelayMs, int windowMs)
    : m_decimation(std::max(1, sampleRate / kDecimatedRate))
{
    const double decimatedRate = double(std::max(1, sampleRate)) / m_decimation;
    m_window = std::max<qint64>(8, qint64(decimatedRate * std::max(1, windowMs) / 1000));
    m_maxDelay = std::max<qint64>(1, qint64(decimatedRate * std::max(1, maxDelayMs) / 1000));
    // The reference must reach back a window and the longest delay, plus
    // what arrives before the microphone's matching sound does.
    m_ref.assign(size_t(m_window + m_maxDelay + m_window), 0.0f);
    m_mic.assign(size_t(m_window), 0.0f);
}

void EchoDelayEstimator::reset()
{
    std::fill(m_ref.begin(), m_ref.end(), 0.0f);
    std::fill(m_mic.begin(), m_mic.end(), 0.0f);
    m_refWritten = m_micWritten = 0;
    m_refSum = m_micSum = 0.0f;
    m_refFilled = m_micFilled = 0;
    m_lastCorrelation = 0.0;
}

// A box average over `factor` samples, then one sample kept: a low-pass
// good enough for finding a delay, at a cost of one addition a sample.
void EchoDelayEstimator::pushDecimated(const float *samples, qsizetype count, int factor, float &sum, int &filled,
                                       std::vector<float> &ring, qint64 &written)
{
    const qint64 size = qint64(ring.size());
    for (qsizetype i = 0; i < count; ++i) {
        sum += samples[i];
        if (++filled == factor) {
            ring[size_t(written % size)] = sum / float(factor);
            ++written;
            sum = 0.0f;
            filled = 0;
        }
    }
}

void EchoDelayEstimator::pushReference(const float *samples, qsizetype count)
{
    pushDecimated(samples, count, m_decimation, m_refSum, m_refFilled, m_ref, m_refWritten);
}

void EchoDelayEstimator::pushMicrophone(const float *samples, qsizetype count)
{
    pushDecimated(samples, count, m_decimation, m_micSum, m_micFilled, m_mic, m_micWritten);
}

qint64 EchoDelayEstimator::estimate(qint64 referenceAtMicrophoneEnd) const
{
    m_lastCorrelation = 0.0;
    if (m_micWritten < m_window)
        return -1;
    const qint64 refSize = qint64(m_ref.size());
    const qint64 micSize = qint64(m_mic.size());
    // Decimated reference index in step with the newest microphone sample.
    const qint64 aligned = referenceAtMicrophoneEnd / m_decimation;
    // Delay d pairs microphone sample k (k back from the newest) with
    // reference index aligned − k − d; every index used must still be held.
    const qint64 oldestHeld = std::max<qint64>(0, m_refWritten - refSize);
    const qint64 dFrom = std::max<qint64>(0, aligned - (m_refWritten - 1));
    const qint64 dTo = std::min<qint64>(m_maxDelay, aligned - (m_window - 1) - oldestHeld);
    if (dFrom > dTo)
        return -1;

    // Both sides laid out oldest first, so that each delay is one
    // contiguous dot product.
    const qint64 span = dTo - dFrom;
    const qint64 lowest = aligned - (m_window - 1) - dTo;
    std::vector<float> mic(static_cast<size_t>(m_window));
    std::vector<float> ref(static_cast<size_t>(m_window + span));
    double micEnergy = 0.0;
    for (qint64 j = 0; j < m_window; ++j) {
        const float v = m_mic[size_t((m_micWritten - m_window + j) % micSize)];
        mic[size_t(j)] = v;
        micEnergy += double(v) * v;
    }
    if (micEnergy <= 1e-9 * double(m_window))
        return -1;
    for (qint64 j = 0; j < qint64(ref.size()); ++j)
        ref[size_t(j)] = m_ref[size_t((lowest + j) % refSize)];

    // Delay d uses ref[dTo − d …] under the window; its energy slides along.
    double best = 0.0;
    qint64 bestDelay = -1;
    double refEnergy = 0.0;
    for (qint64 j = 0; j < m_window; ++j)
        refEnergy += double(ref[size_t(span + j)]) * ref[size_t(span + j)];
    for (qint64 d = dFrom; d <= dTo; ++d) {
        const qint64 start = dTo - d;
        if (d > dFrom) {
            const float entering = ref[size_t(start)];
            const float leaving = ref[size_t(start + m_window)];
            refEnergy += double(entering) * entering - double(leaving) * leaving;
        }
        if (refEnergy <= 1e-9 * double(m_window))
            continue;
        const float *r = ref.data() + start;
        float dot = 0.0f;
        for (qint64 j = 0; j < m_window; ++j)
            dot += mic[size_t(j)] * r[j];
        const double c = double(dot) / std::sqrt(micEnergy * refEnergy);
        if (c > best) {
            best = c;
            bestDelay = d;
        }
    }
    m_lastCorrelation = best;
    if (bestDelay < 0 || best < kMinCorrelation)
        return -1;
    return bestDelay * m_decimation;
}

} // namespace velmarinth
