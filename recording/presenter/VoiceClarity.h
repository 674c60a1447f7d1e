#pragma once
// The presenter microphone's noise-reduction stage: libspeexdsp's
// preprocessor as a denoiser (256-sample frames, its FFT is 512 long), with
// its automatic gain and voice-activity detection on and dereverberation
// off. process takes blocks of any length and hands back as many samples,
// one frame later (a FrameFifo). Disabled it leaves the samples alone; when
// the preprocessor cannot be set up the stage is bypassed for good.
//
// Threads: process runs where the microphone delivers its blocks, enable
// and disable on the GUI thread; a mutex guards the preprocessor and its
// queue, the enabled flag is atomic.

#include <QMutex>
#include <QtGlobal>

#include <atomic>
#include <memory>

namespace velmarinth {

class VoiceClarity {
public:
    static constexpr int kFrameSize = 256;
    static constexpr int kFftSize = 2 * kFrameSize;

    explicit VoiceClarity(int sampleRate);
    ~VoiceClarity();
    VoiceClarity(const VoiceClarity &) = delete;
    VoiceClarity &operator=(const VoiceClarity &) = delete;

    void enable();
    void disable();
    bool isEnabled() const { return m_enabled.load(); }
    bool isBypassed() const { return m_bypassed; }
    int sampleRate() const { return m_sampleRate; }

    // One block of mono float samples at sampleRate, in place.
    void process(float *samples, int count);

    // Whether the last frame run held speech, for diagnostics and tests.
    bool lastFrameWasSpeech() const;

private:
    struct Engine;

    int m_sampleRate;
    std::atomic<bool> m_enabled {true};
    bool m_bypassed = false;
    mutable QMutex m_mutex;
    std::unique_ptr<Engine> m_engine;
};

} // namespace velmarinth
