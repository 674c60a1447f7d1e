/*
 * Keeps the time of position 0 as its one estimate and derives both conversions from it. The first
 * observe sets it; later ones work out the latest origin their delivery allows and take an earlier
 * one at once, creep towards a later one, or hold back when it is beyond kRestartNs. timeOf and
 * positionAt mean something only once isValid is true.
 */
#include "recording/presenter/StreamClock.h"

#include <algorithm>
#include <cmath>

namespace velmarinth {

StreamClock::StreamClock(int sampleRate)
    : m_rate(std::max(1, sampleRate))
{
}

void StreamClock::reset()
{
    m_valid = false;
    m_originNs = 0;
    m_lastObservationNs = 0;
    m_restarts = 0;
    m_lateSinceNs = 0;
    m_leastLateNs = 0;
}

qint64 StreamClock::durationNs(qint64 samples) const
{
    // Doubles hold positions exactly far beyond any session's length.
    return qint64(std::llround(double(samples) * 1e9 / double(m_rate)));
}

void StreamClock::observe(qint64 position, qint64 timeNs)
{
    const qint64 origin = timeNs - durationNs(position);
    if (!m_valid) {
        m_valid = true;
        m_originNs = origin;
        m_lastObservationNs = timeNs;
        return;
    }
    const qint64 late = origin - m_originNs;
    if (late > kRestartNs) {
        if (m_leastLateNs == 0) {
            m_lateSinceNs = timeNs;
            m_leastLateNs = late;
        } else {
            m_leastLateNs = std::min(m_leastLateNs, late);
        }
        if (timeNs - m_lateSinceNs >= kRestartConfirmNs) {
            // Deliveries 500 and then 450 ms late, 300 ms apart, move the origin by 450 ms.
            m_originNs += m_leastLateNs;
            m_leastLateNs = 0;
            ++m_restarts;
        }
        m_lastObservationNs = std::max(m_lastObservationNs, timeNs);
        return;
    }
    m_leastLateNs = 0;
    if (late < 0) {
        m_originNs = origin;
    } else {
        const qint64 elapsed = std::max<qint64>(0, timeNs - m_lastObservationNs);
        // Ten milliseconds since the last observation allow at most 1000 ns of movement.
        m_originNs += std::min<qint64>(late, qint64(double(elapsed) * kDriftPerNs));
    }
    m_lastObservationNs = std::max(m_lastObservationNs, timeNs);
}

qint64 StreamClock::timeOf(qint64 position) const
{
    return m_originNs + durationNs(position);
}

qint64 StreamClock::positionAt(qint64 timeNs) const
{
    // Flooring keeps times before the origin negative: 1 ns early gives -1, not 0.
    return qint64(std::floor(double(timeNs - m_originNs) * double(m_rate) / 1e9));
}

} // namespace velmarinth
