#pragma once
// How much later the microphone hears the playback than it was fed: the
// whole way from the decoder through the player's queue, the sound server,
// the speakers and the room into the microphone. A desktop sound server
// puts a few hundred milliseconds on that way, and a different amount on
// every machine (a Bluetooth speaker adds more), so the echo canceller
// measures it instead of assuming one figure.
//
// Both streams are kept low-passed and decimated to about 1.4 kHz (the
// voice's strongest part keeps its shape there, and a delay comes out to
// under a millisecond); an estimate correlates the newest half second of
// microphone sound against the reference at every delay up to a second and
// takes the best match, if it is clear: with no echo to hear (headphones, a
// muted speaker) there is nothing to estimate and the answer is "none".
//
// Not thread-safe: its owner serialises the calls.

#include <QtGlobal>

#include <vector>

namespace velmarinth {

class EchoDelayEstimator {
public:
    // Normalised correlation below which a match is not believed.
    static constexpr double kMinCorrelation = 0.35;

    EchoDelayEstimator(int sampleRate, int maxDelayMs = 1000, int windowMs = 500);

    // The reference, continuing from where the last call stopped.
    void pushReference(const float *samples, qsizetype count);
    // The microphone's own sound, before anything is taken from it.
    void pushMicrophone(const float *samples, qsizetype count);

    // The delay in samples at which the reference best explains the newest
    // window of microphone sound, or -1 when no delay explains it clearly.
    // `referenceAtMicrophoneEnd` is the reference position that was fed at
    // the time the last microphone sample pushed was captured.
    qint64 estimate(qint64 referenceAtMicrophoneEnd) const;
    // The correlation of the last successful or failed estimate.
    double lastCorrelation() const { return m_lastCorrelation; }

    void reset();

private:
    static void pushDecimated(const float *samples, qsizetype count, int factor, float &sum, int &filled,
                              std::vector<float> &ring, qint64 &written);

    int m_decimation;
    qint64 m_window;   // decimated samples
    qint64 m_maxDelay; // decimated samples

    std::vector<float> m_ref;
    qint64 m_refWritten = 0; // decimated samples
    float m_refSum = 0.0f;
    int m_refFilled = 0;

    std::vector<float> m_mic;
    qint64 m_micWritten = 0;
    float m_micSum = 0.0f;
    int m_micFilled = 0;

    mutable double m_lastCorrelation = 0.0;
};

} // namespace velmarinth
