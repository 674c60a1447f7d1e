/*
 * Measures recorded float audio for the tests. channelOf() turns raw bytes into one channel's
 * samples, and the other functions read such a vector, mostly over a range of `count` samples from
 * `from` that is cut at the signal's end. The windowed readings split that range into whole
 * windows, apply the basic measurements to each and take the median, so a few disturbed windows do
 * not set the result. No state is kept between calls.
 */
#include "tests/support/AudioAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace velmarinth::test {

// Expects interleaved 32-bit floats in native byte order and at least one channel. Frame 3 of
// channel 1 in stereo starts at byte (3 * 2 + 1) * 4 = 28. An incomplete last frame is dropped.
QVector<float> channelOf(const QByteArray &bytes, int channels, int channel)
{
    const qsizetype frames = bytes.size() / (4 * channels);
    QVector<float> out(frames);
    for (qsizetype i = 0; i < frames; ++i)
        std::memcpy(&out[i], bytes.constData() + (i * channels + channel) * 4, 4);
    return out;
}

qsizetype firstAbove(const QVector<float> &s, float threshold)
{
    for (qsizetype i = 0; i < s.size(); ++i)
        if (std::fabs(s[i]) > threshold)
            return i;
    return -1;
}

// Counts the periods between the first and last rising crossing: ten periods over 480 samples at
// 48000 give 1000 Hz. With fewer than two crossings the result is 0.
double zeroCrossingFrequency(const QVector<float> &s, int rate, qsizetype from, qsizetype count)
{
    const qsizetype end = std::min(s.size(), from + count);
    double first = -1, last = -1;
    int crossings = 0;
    for (qsizetype i = std::max<qsizetype>(from, 1); i < end; ++i) {
        if (s[i - 1] < 0.f && s[i] >= 0.f) {
            // Places the crossing between two samples: -0.25 then 0.75 gives 0.25. The divisor is
            // positive because of the condition above.
            const double frac = double(-s[i - 1]) / double(s[i] - s[i - 1]);
            const double at = double(i - 1) + frac;
            if (first < 0)
                first = at;
            else
                ++crossings;
            last = at;
        }
    }
    if (crossings < 1)
        return 0;
    return double(rate) * crossings / (last - first);
}

double rms(const QVector<float> &s, qsizetype from, qsizetype count)
{
    const qsizetype end = std::min(s.size(), from + count);
    if (end <= from)
        return 0;
    double sum = 0;
    for (qsizetype i = from; i < end; ++i)
        sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(end - from));
}

double peak(const QVector<float> &s, qsizetype from, qsizetype count)
{
    const qsizetype end = std::min(s.size(), from + count);
    double p = 0;
    for (qsizetype i = from; i < end; ++i)
        p = std::max(p, double(std::fabs(s[i])));
    return p;
}

// Correlates with a cosine and a sine, so the tone's phase does not matter. Over whole periods a
// sine of amplitude 0.5 sums to 0.5 * n / 2, which the factor 2 / n turns back into 0.5.
double toneAmplitude(const QVector<float> &s, int rate, double frequency, qsizetype from, qsizetype count)
{
    const qsizetype end = std::min(s.size(), from + count);
    const qsizetype n = end - from;
    if (n <= 0)
        return 0;
    double re = 0, im = 0;
    const double w = 2.0 * M_PI * frequency / rate;
    for (qsizetype i = 0; i < n; ++i) {
        re += s[from + i] * std::cos(w * double(i));
        im -= s[from + i] * std::sin(w * double(i));
    }
    return 2.0 * std::sqrt(re * re + im * im) / double(n);
}

namespace {
// Takes a copy because it sorts. An even count gives the upper middle value: 1, 2, 3, 4 yields 3.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
} // namespace

// Only samples of exactly zero count, and one other sample restarts the run.
bool hasDropout(const QVector<float> &s, qsizetype from, qsizetype count, qsizetype minRun)
{
    const qsizetype end = std::min(s.size(), from + count);
    qsizetype run = 0;
    for (qsizetype i = std::max<qsizetype>(from, 0); i < end; ++i) {
        run = s[i] == 0.f ? run + 1 : 0;
        if (run >= minRun)
            return true;
    }
    return false;
}

// Returns start and length, not start and end. With 1000 samples, zeros at 300 to 349 and minRun
// 10, the result is {350, 650}. Shorter zero runs stay inside a part, and on a tie the earlier
// part wins.
QPair<qsizetype, qsizetype> longestWithoutDropout(const QVector<float> &s, qsizetype from, qsizetype count,
                                                  qsizetype minRun)
{
    const qsizetype begin = std::max<qsizetype>(from, 0);
    const qsizetype end = std::min(s.size(), from + count);
    QPair<qsizetype, qsizetype> best{begin, 0};
    qsizetype partStart = begin;
    for (qsizetype i = begin; i < end;) {
        if (s[i] != 0.f) {
            ++i;
            continue;
        }
        qsizetype j = i;
        while (j < end && s[j] == 0.f)
            ++j;
        if (j - i >= minRun) { // a dropout [i, j) ends the part before it
            if (i - partStart > best.second)
                best = {partStart, i - partStart};
            partStart = j;
        }
        i = j;
    }
    // The last part has no dropout after it, so the loop has not measured it yet.
    if (end - partStart > best.second)
        best = {partStart, end - partStart};
    return best;
}

double medianToneAmplitude(const QVector<float> &s, int rate, double frequency, qsizetype from, qsizetype count,
                           qsizetype window, int *windows)
{
    std::vector<double> values;
    // `window` must be positive or the loop would not advance. A remainder shorter than a window
    // is left out.
    for (qsizetype at = from; at + window <= std::min(s.size(), from + count); at += window)
        if (!hasDropout(s, at, window))
            values.push_back(toneAmplitude(s, rate, frequency, at, window));
    // The count tells a median of 0 from no usable window apart from a measured 0.
    if (windows)
        *windows = int(values.size());
    return median(values);
}

double medianFrequency(const QVector<float> &s, int rate, qsizetype from, qsizetype count, qsizetype window,
                       int *windows)
{
    std::vector<double> values;
    for (qsizetype at = from; at + window <= std::min(s.size(), from + count); at += window)
        if (!hasDropout(s, at, window))
            values.push_back(zeroCrossingFrequency(s, rate, at, window));
    if (windows)
        *windows = int(values.size());
    return median(values);
}

bool agrees(const QVector<float> &recorded, qsizetype at, const QVector<float> &expected, qsizetype offset,
            qsizetype count, float tolerance)
{
    if (at < 0 || offset < 0 || count <= 0 || at + count > recorded.size() || offset + count > expected.size())
        return false;
    // Written as a negated <= so that a NaN difference counts as a mismatch.
    for (qsizetype i = 0; i < count; ++i)
        if (!(std::fabs(recorded[at + i] - expected[offset + i]) <= tolerance))
            return false;
    return true;
}

// Returns the smallest matching offset, which matters for periodic signals that match at several.
qsizetype offsetIn(const QVector<float> &expected, const QVector<float> &recorded, qsizetype at, qsizetype count,
                   qsizetype maxOffset, float tolerance)
{
    for (qsizetype offset = 0; offset <= maxOffset; ++offset)
        if (agrees(recorded, at, expected, offset, count, tolerance))
            return offset;
    return -1;
}

ToneReading readTone(const QVector<float> &s, int rate, double frequency, qsizetype from, qsizetype count,
                     qsizetype window, double floor)
{
    std::vector<double> amplitudes, frequencies;
    ToneReading reading;
    for (qsizetype at = from; at + window <= std::min(s.size(), from + count); at += window) {
        ++reading.windows;
        // Skips windows by loudness, not by exact zeros, so faint noise is left out too. They
        // still count in `windows`.
        if (rms(s, at, window) < floor)
            continue;
        amplitudes.push_back(toneAmplitude(s, rate, frequency, at, window));
        frequencies.push_back(zeroCrossingFrequency(s, rate, at, window));
    }
    reading.audibleWindows = int(amplitudes.size());
    reading.amplitude = median(amplitudes);
    reading.frequency = median(frequencies);
    return reading;
}

} // namespace velmarinth::test
