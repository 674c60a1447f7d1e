#pragma once
// Small measurements on recorded or decoded float32 PCM (interleaved), for
// tests that check what came out of an audio path.

#include <QByteArray>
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

// The same two measurements taken over consecutive windows of `window`
// samples and reduced to their median, so that a short gap (an underrun on a
// loaded machine) does not move the figure.
double medianToneAmplitude(const QVector<float> &samples, int rate, double frequency, qsizetype from,
                           qsizetype count, qsizetype window);
double medianFrequency(const QVector<float> &samples, int rate, qsizetype from, qsizetype count, qsizetype window);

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
