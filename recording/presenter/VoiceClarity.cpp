/*
 * Denoises the voice in place with speexdsp, which takes whole 16-bit frames, so blocks go through
 * a FrameFifo and come out kFrameSize samples late. The constructor sets up the engine once; if
 * that fails, m_bypassed is set and process leaves the samples untouched. m_mutex guards the fifo,
 * the speex state and the speech flag between process, enable and lastFrameWasSpeech, while the
 * enabled flag is also read and cleared without it.
 */
#include "recording/presenter/VoiceClarity.h"

#include "recording/presenter/FrameFifo.h"

#include <speex/speex_preprocess.h>

#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <vector>

Q_LOGGING_CATEGORY(lcClarity, "velmarinth.presenter.voice_clarity")

namespace velmarinth {

struct VoiceClarity::Engine {
    explicit Engine(int frameSize)
        : fifo(frameSize)
        , pcm(size_t(frameSize))
    {
    }
    ~Engine()
    {
        if (state)
            speex_preprocess_state_destroy(state);
    }
    SpeexPreprocessState *state = nullptr;
    FrameFifo fifo;
    std::vector<spx_int16_t> pcm;
    bool lastSpeech = false;
};

VoiceClarity::VoiceClarity(int sampleRate)
    : m_sampleRate(sampleRate)
{
    if (m_sampleRate < 1) {
        qCWarning(lcClarity) << "Invalid sample rate" << sampleRate << "— defaulting to 44100";
        m_sampleRate = 44100;
    }
    auto engine = std::make_unique<Engine>(kFrameSize);
    engine->state = speex_preprocess_state_init(kFrameSize, m_sampleRate);
    if (engine->state) {
        int on = 1;
        int off = 0;
        speex_preprocess_ctl(engine->state, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(engine->state, SPEEX_PREPROCESS_SET_AGC, &on);
        speex_preprocess_ctl(engine->state, SPEEX_PREPROCESS_SET_VAD, &on);
        speex_preprocess_ctl(engine->state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
        // The gain control lifts a quiet voice (up to 12 dB) but never
        // pulls a normal one down: the capture's drive already bounds
        // loud speech softly, and a cut would change the voice's level
        // with every pause the detector misjudges.
        int noCut = 0;
        int maxGainDb = 12;
        speex_preprocess_ctl(engine->state, SPEEX_PREPROCESS_SET_AGC_DECREMENT, &noCut);
        speex_preprocess_ctl(engine->state, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &maxGainDb);
        m_engine = std::move(engine);
        qCInfo(lcClarity) << "Voice clarity ready: speexdsp denoiser with gain control and voice detection";
    } else {
        m_bypassed = true;
        qCInfo(lcClarity) << "No denoiser could be set up — spectral subtraction bypassed (noise gate only)";
    }
    qCDebug(lcClarity) << "VoiceClarity created: sampleRate=" << m_sampleRate << "fftSize=" << kFftSize;
}

VoiceClarity::~VoiceClarity() = default;

void VoiceClarity::enable()
{
    QMutexLocker lock(&m_mutex);
    // Sound left in the fifo from before a pause would otherwise play in the next block. Enabling
    // twice clears nothing, so a running stream gets no silence inserted.
    if (!m_enabled.load() && m_engine)
        m_engine->fifo.clear();
    m_enabled.store(true);
    qCInfo(lcClarity) << "Voice clarity enabled";
}

void VoiceClarity::disable()
{
    // No lock is taken, so a process call already past its check still finishes its block.
    m_enabled.store(false);
    qCInfo(lcClarity) << "Voice clarity disabled";
}

void VoiceClarity::process(float *samples, int count)
{
    // m_engine is null when bypassed, so this check must come before it is used below.
    if (!samples || count <= 0 || m_bypassed || !m_enabled.load())
        return;
    QMutexLocker lock(&m_mutex);
    Engine *e = m_engine.get();
    e->fifo.run(samples, count, [e](float *frame, qint64) {
        // Clamping first keeps the value within 16 bits: 1.2 becomes 32767, and 0.25 becomes 8192
        // (from 8191.75). The same factor scales it back.
        for (int i = 0; i < kFrameSize; ++i)
            e->pcm[size_t(i)] = spx_int16_t(std::lrint(std::clamp(frame[i], -1.0f, 1.0f) * 32767.0f));
        // The result tells speech from noise because voice detection was switched on in the
        // constructor; a block that completes no frame leaves the previous answer standing.
        e->lastSpeech = speex_preprocess_run(e->state, e->pcm.data()) != 0;
        for (int i = 0; i < kFrameSize; ++i)
            frame[i] = float(e->pcm[size_t(i)]) / 32767.0f;
    });
}

bool VoiceClarity::lastFrameWasSpeech() const
{
    QMutexLocker lock(&m_mutex);
    return m_engine && m_engine->lastSpeech;
}

} // namespace velmarinth
