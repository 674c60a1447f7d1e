#pragma once
// Test signals for the presenter microphone chain: speech-like noise (noise
// shaped towards a voice's spectrum, with syllables and pauses), a voiced
// sound with harmonics, and an echo path made of delayed, decaying taps.

#include <QVector>

#include <cmath>
#include <random>

namespace velmarinth::test {

// Noise with a voice-like tilt (a one-pole low-pass), modulated at a
// syllable rate; `pauses` cuts it to nothing for the second half of every
// `periodS` seconds.
inline QVector<float> speechLikeNoise(int rate, double seconds, unsigned seed, float level = 0.2f,
                                      bool pauses = false, double periodS = 2.0)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> white(0.0f, 1.0f);
    const qsizetype n = qsizetype(seconds * rate);
    QVector<float> out(n);
    float lp = 0.0f;
    for (qsizetype i = 0; i < n; ++i) {
        lp = 0.7f * lp + 0.3f * white(rng);
        const double t = double(i) / rate;
        const double syllable = 0.55 + 0.45 * std::sin(2.0 * M_PI * 3.7 * t + seed);
        double on = 1.0;
        if (pauses && std::fmod(t, periodS) >= periodS / 2)
            on = 0.0;
        out[i] = float(level * 1.6 * lp * syllable * on);
    }
    return out;
}

// A voiced sound: a 140 Hz fundamental with decaying harmonics, in
// syllables, on for the first half of every `periodS` seconds.
inline QVector<float> voice(int rate, double seconds, float level, double periodS = 2.0)
{
    const qsizetype n = qsizetype(seconds * rate);
    QVector<float> out(n);
    for (qsizetype i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        if (std::fmod(t, periodS) >= periodS / 2)
            continue;
        double s = 0.0;
        for (int h = 1; h <= 12; ++h)
            s += std::sin(2.0 * M_PI * 140.0 * h * t + h) / h;
        const double syllable = 0.6 + 0.4 * std::sin(2.0 * M_PI * 4.0 * t);
        out[i] = float(level * 0.55 * s * syllable);
    }
    return out;
}

inline QVector<float> whiteNoise(qsizetype n, float rms, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> white(0.0f, rms);
    QVector<float> out(n);
    for (float &v : out)
        v = white(rng);
    return out;
}

// An echo path: a direct tap after `directMs`, then reflections that decay
// over the following `tailMs`.
struct EchoPath {
    int delay = 0;          // samples before the first tap
    QVector<float> taps;    // the response from there on
};

inline EchoPath roomResponse(int rate, int directMs, int tailMs, unsigned seed = 7, float reflections = 0.2f)
{
    EchoPath path;
    path.delay = rate * directMs / 1000;
    const int length = rate * tailMs / 1000;
    path.taps.resize(length);
    std::mt19937 rng(seed);
    std::normal_distribution<float> white(0.0f, 1.0f);
    path.taps[0] = 0.5f;
    const double tau = 0.25 * length;
    // Reflections every few samples: a dense enough tail for the filter to
    // learn, sparse enough to convolve quickly under the sanitizers.
    for (int k = 3; k < length; k += 4)
        path.taps[k] = float(reflections * white(rng) * std::exp(-k / tau));
    return path;
}

// y[i] = Σ taps[k] · x[i − delay − k] (x is zero before its start).
inline QVector<float> applyPath(const QVector<float> &x, const EchoPath &path, qsizetype length)
{
    QVector<qsizetype> lags;
    for (qsizetype k = 0; k < path.taps.size(); ++k) {
        if (path.taps[k] != 0.0f)
            lags.append(k);
    }
    QVector<float> y(length, 0.0f);
    for (qsizetype i = 0; i < length; ++i) {
        double acc = 0.0;
        for (qsizetype k : lags) {
            const qsizetype j = i - path.delay - k;
            if (j < 0)
                break;
            if (j < x.size())
                acc += double(path.taps[k]) * x[j];
        }
        y[i] = float(acc);
    }
    return y;
}

inline double power(const QVector<float> &x, qsizetype from, qsizetype count)
{
    double sum = 0.0;
    for (qsizetype i = from; i < from + count && i < x.size(); ++i)
        sum += double(x[i]) * x[i];
    return sum / double(std::max<qsizetype>(1, count));
}

inline double db(double ratio)
{
    return 10.0 * std::log10(std::max(ratio, 1e-30));
}

} // namespace velmarinth::test
