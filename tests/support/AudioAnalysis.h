#pragma once
// Small measurements on recorded or decoded float32 PCM (interleaved), for
// tests that check what came out of an audio path.

#include <QByteArray>
#include <QPair>
#include <QVector>

namespace velmarinth::test {

// One channel of interleaved float32 bytes.
QVector<float> channelOf(const QByteArray &interleavedF32, int channels, int channel);

// First index whose magnitude exceeds threshold, or -1.
qsizetype firstAbove(const QVector<float> &samples, float threshold);

// Frequency in Hz from interpolated zero crossings over [from, from + count).
double zeroCrossingFrequency(const QVector<float> &samples, int rate, qsizetype from, qsizetype count);

// Root mean square and peak magnitude over [from, from + count).
double rms(const QVector<float> &samples, qsizetype from, qsizetype count);
double peak(const QVector<float> &samples, qsizetype from, qsizetype count);

// Power of one frequency (Goertzel), normalised so that a sine of amplitude A
// gives A.
double toneAmplitude(const QVector<float> &samples, int rate, double frequency, qsizetype from, qsizetype count);

// A dropout: at least `minRun` samples in a row that are exactly zero. An
// output that runs dry (an underrun on a loaded machine) plays silence, which
// PulseAudio mixes as exact zeros; a tone never has zeros in a row.
constexpr qsizetype kDropoutRun = 8;
bool hasDropout(const QVector<float> &samples, qsizetype from, qsizetype count, qsizetype minRun = kDropoutRun);
// The longest part of [from, from + count) without a dropout, as
// (start, length).
QPair<qsizetype, qsizetype> longestWithoutDropout(const QVector<float> &samples, qsizetype from, qsizetype count,
                                                  qsizetype minRun = kDropoutRun);

// Tone amplitude and zero-crossing frequency taken over consecutive windows
// of `window` samples and reduced to their median, so that a short disturbance does not
// move the figure. Windows with a dropout are left out; `windows`, when
// given, receives how many were measured (none: the result is 0).
double medianToneAmplitude(const QVector<float> &samples, int rate, double frequency, qsizetype from,
                           qsizetype count, qsizetype window, int *windows = nullptr);
double medianFrequency(const QVector<float> &samples, int rate, qsizetype from, qsizetype count, qsizetype window,
                       int *windows = nullptr);

// Whether recorded[at + i] is within `tolerance` of expected[offset + i]
// for every i below `count` (both ranges must exist).
bool agrees(const QVector<float> &recorded, qsizetype at, const QVector<float> &expected, qsizetype offset,
            qsizetype count, float tolerance);
// The smallest offset in [0, maxOffset] at which the `count` samples of
// `recorded` from `at` on agree with `expected`, or -1: where in a known
// signal a recording of it picks up (a real-time output may lose its first
// milliseconds, so the first sample heard need not be the first one sent).
qsizetype offsetIn(const QVector<float> &expected, const QVector<float> &recorded, qsizetype at, qsizetype count,
                   qsizetype maxOffset, float tolerance);

// The same over only the windows whose RMS reaches `floor`: what an output
// carried while it played, with the gaps a late or starved output leaves
// (a loaded machine) left out. `windows` counts every window looked at.
struct ToneReading {
    double frequency = 0;
    double amplitude = 0;
    int audibleWindows = 0;
    int windows = 0;
};
ToneReading readTone(const QVector<float> &samples, int rate, double frequency, qsizetype from, qsizetype count,
                     qsizetype window, double floor);

} // namespace velmarinth::test
