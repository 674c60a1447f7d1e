#include "recording/presenter/FrameFifo.h"

#include <algorithm>

namespace velmarinth {

FrameFifo::FrameFifo(int frameSize)
    : m_frameSize(std::max(1, frameSize))
    , m_frame(size_t(m_frameSize), 0.0f)
{
    clear();
}

void FrameFifo::clear()
{
    m_pending = 0;
    m_framesRun = 0;
    m_out.assign(size_t(m_frameSize), 0.0f);
    m_outHead = 0;
}

void FrameFifo::appendOutput(const float *frame, qsizetype count)
{
    // Reclaim the consumed front once it is larger than what is left, so the
    // buffer stays within a few frames whatever the block lengths.
    if (m_outHead > 0 && m_outHead >= qsizetype(m_out.size()) - m_outHead) {
        m_out.erase(m_out.begin(), m_out.begin() + m_outHead);
        m_outHead = 0;
    }
    m_out.insert(m_out.end(), frame, frame + count);
}

void FrameFifo::takeOutput(float *samples, qsizetype count)
{
    // Output plus pending input is one frame before the block and again
    // after it, so the block's length is always there to take.
    Q_ASSERT(qsizetype(m_out.size()) - m_outHead >= count);
    std::copy(m_out.begin() + m_outHead, m_out.begin() + m_outHead + count, samples);
    m_outHead += count;
}

} // namespace velmarinth
