#pragma once
// Runs a stream of samples that arrives in blocks of any length through a
// processing step that only takes whole frames, and gives back exactly as
// many samples as it was given: the output runs one frame behind the input.
// It starts (and restarts after clear) with one frame of silence queued for
// output, so that a block shorter than a frame still gets a full answer.
//
// Not thread-safe: one owner calls run and clear.

#include <QtGlobal>

#include <algorithm>
#include <vector>

namespace velmarinth {

class FrameFifo {
public:
    explicit FrameFifo(int frameSize);

    int frameSize() const { return m_frameSize; }
    // Frames handed to the step since the last clear.
    qint64 framesRun() const { return m_framesRun; }

    // Drops what is queued and queues one frame of silence again.
    void clear();

    // Feeds `count` samples, runs every frame that is complete through
    // `step(float *frame, qint64 frameIndex)` (frameSize samples, changed
    // in place; the index counts frames since the last clear) and writes the
    // oldest `count` processed samples back over `samples`.
    template <typename Step>
    void run(float *samples, qsizetype count, Step &&step)
    {
        if (count <= 0)
            return;
        qsizetype taken = 0;
        while (taken < count) {
            const qsizetype room = qsizetype(m_frameSize) - m_pending;
            const qsizetype now = std::min(room, count - taken);
            std::copy(samples + taken, samples + taken + now, m_frame.begin() + m_pending);
            m_pending += now;
            taken += now;
            if (m_pending == m_frameSize) {
                step(m_frame.data(), m_framesRun);
                ++m_framesRun;
                appendOutput(m_frame.data(), m_frameSize);
                m_pending = 0;
            }
        }
        takeOutput(samples, count);
    }

private:
    void appendOutput(const float *frame, qsizetype count);
    void takeOutput(float *samples, qsizetype count);

    int m_frameSize;
    std::vector<float> m_frame; // the frame being filled
    qsizetype m_pending = 0;    // samples in m_frame
    // Processed samples waiting to go out, from m_outHead on. Together with
    // the pending input always exactly one frame.
    std::vector<float> m_out;
    qsizetype m_outHead = 0;
    qint64 m_framesRun = 0;
};

} // namespace velmarinth
