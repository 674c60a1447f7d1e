// The presenter microphone's processing chain without a device: the block
// device's level, gate and drive, the frame queue, the echo canceller on a
// synthetic echo path and the denoiser on a noisy voice.

#include "recording/presenter/EchoCanceller.h"
#include "recording/presenter/FrameFifo.h"
#include "recording/presenter/MicCapture.h"
#include "recording/presenter/EchoDelayEstimator.h"
#include "recording/presenter/StreamClock.h"
#include "recording/presenter/VoiceClarity.h"
#include "tests/presenter/PresenterSignals.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <cstring>

using namespace velmarinth;
using namespace velmarinth::test;

namespace {

constexpr int kRate = 44100;
constexpr qint64 kOrigin = 1'000'000'000'000; // an arbitrary monotonic time

qint64 nsOf(qint64 samples)
{
    return qint64(std::llround(double(samples) * 1e9 / kRate));
}

QByteArray bytesOf(const QVector<float> &samples)
{
    return QByteArray(reinterpret_cast<const char *>(samples.constData()), samples.size() * qsizetype(sizeof(float)));
}

QVector<float> floatsOf(const QByteArray &bytes)
{
    QVector<float> out(bytes.size() / qsizetype(sizeof(float)));
    if (!out.isEmpty())
        std::memcpy(out.data(), bytes.constData(), size_t(out.size()) * sizeof(float));
    return out;
}

// Everything a device emits for one pushed block.
struct Pushed {
    QVector<float> out;
    QByteArray bytes;
    QList<float> levels;
    qint64 written = 0;
};

Pushed push(MicCaptureIODevice &device, const QByteArray &block)
{
    QSignalSpy audio(&device, &MicCaptureIODevice::audioReady);
    QSignalSpy level(&device, &MicCaptureIODevice::levelChanged);
    Pushed result;
    result.written = device.write(block);
    for (const QList<QVariant> &args : audio) {
        result.bytes += args.at(0).toByteArray();
    }
    result.out = floatsOf(result.bytes);
    for (const QList<QVariant> &args : level)
        result.levels.append(args.at(0).toFloat());
    return result;
}

// An echo run: the far end plays `far`; the microphone hears it through
// `path` 170 ms after each block was fed (the player's latency), plus the
// near-end talker. The reference is delivered as the player would deliver
// it (stereo AirPlay packets of 352 frames), `burst` packets at a time and
// stamped `lateMs` after its samples existed; the microphone in 10 ms
// blocks, which do not line up with the canceller's frames.
struct EchoRun {
    QVector<float> mic;
    QVector<float> out; // aligned with mic (the frame of latency taken off)
};

EchoRun runEcho(EchoCanceller &canceller, const QVector<float> &far, const QVector<float> &near,
                const EchoPath &path, int lateMs, int burst)
{
    const qsizetype n = far.size();
    const EchoPath played {path.delay + kRate * EchoCanceller::kPlaybackLatencyMs / 1000, path.taps};
    EchoRun run;
    run.mic = applyPath(far, played, n);
    for (qsizetype i = 0; i < n && i < near.size(); ++i)
        run.mic[i] += near[i];

    constexpr int kPacket = 352;
    constexpr int kMicBlock = 441;
    QVector<float> stereo(kPacket * 2);
    qsizetype fed = 0;
    auto packetStamp = [&](qsizetype packet) {
        const qsizetype lastOfBurst = (packet / burst + 1) * burst;
        return kOrigin + nsOf(lastOfBurst * kPacket) + qint64(lateMs) * 1'000'000;
    };
    QVector<float> out = run.mic;
    for (qsizetype at = 0; at + kMicBlock <= n; at += kMicBlock) {
        const qint64 captured = kOrigin + nsOf(at + kMicBlock);
        while ((fed + 1) * kPacket <= n && packetStamp(fed) <= captured) {
            for (int i = 0; i < kPacket; ++i)
                stereo[2 * i] = stereo[2 * i + 1] = far[fed * kPacket + i];
            canceller.feedPlayback(stereo.constData(), kPacket, 2, kRate, packetStamp(fed));
            ++fed;
        }
        canceller.process(out.data() + at, kMicBlock, captured);
    }
    const int latency = canceller.frameSize();
    run.out = QVector<float>(n, 0.0f);
    for (qsizetype i = 0; i + latency < n; ++i)
        run.out[i] = out[i + latency];
    return run;
}

// How much of `part` is in `mixed`: the least-squares gain of part in it.
double gainOf(const QVector<float> &part, const QVector<float> &mixed, qsizetype from, qsizetype count)
{
    double cross = 0.0;
    double own = 0.0;
    for (qsizetype i = from; i < from + count; ++i) {
        cross += double(part[i]) * mixed[i];
        own += double(part[i]) * part[i];
    }
    return cross / own;
}

} // namespace

class TestPresenterChain : public QObject {
    Q_OBJECT

private slots:
    void deviceLevelGateAndDrive_data();
    void deviceLevelGateAndDrive();
    void deviceShortAndOddBlocks();
    void deviceRunsBothStages();

    void frameFifoKeepsCountAndOrder_data();
    void frameFifoKeepsCountAndOrder();
    void streamClockFollowsTheEarliestDelivery();

    void echoConstructionAndSwitches();
    void echoReferenceIsMonoResampledAndBounded();
    void echoCancelsByTimeNotArrival_data();
    void echoCancelsByTimeNotArrival();
    void echoResetClearsFilterAndReference();
    void delayEstimatorFindsThePath_data();
    void delayEstimatorFindsThePath();
    void echoMeasuresALongerPath();

    void clarityQuietensNoiseKeepsVoice_data();
    void clarityQuietensNoiseKeepsVoice();
    void claritySettings();
};

void TestPresenterChain::deviceLevelGateAndDrive_data()
{
    QTest::addColumn<float>("value");      // a constant block
    QTest::addColumn<int>("samples");
    QTest::addColumn<float>("drive");
    QTest::addColumn<float>("startGain");  // gate gain before the block (opened by a lead-in)
    QTest::addColumn<float>("level");
    QTest::addColumn<int>("probe");        // index checked in the output
    QTest::addColumn<float>("expected");

    // Gain from 0: after sample i it is 1 − 0.85^(i+1).
    QTest::newRow("speech fades in by 15 % of the gap") << 0.5f << 64 << 1.0f << 0.0f << 1.0f << 0
                                                       << float(0.5 * 0.15);
    QTest::newRow("fifth sample of the fade-in") << 0.5f << 64 << 1.0f << 0.0f << 1.0f << 4
                                                 << float(0.5 * (1.0 - std::pow(0.85, 5)));
    QTest::newRow("silence keeps the gate shut") << 0.0f << 512 << 2.0f << 0.0f << 0.0f << 511 << 0.0f;
    QTest::newRow("below threshold decays 0.1 % a sample") << 0.004f << 100 << 1.0f << 1.0f << 0.012f << 99
                                                           << float(0.004 * std::pow(0.999, 100));
    QTest::newRow("0.5 with drive 2 on an open gate") << 0.5f << 16 << 2.0f << 1.0f << 1.0f << 15
                                                      << std::tanh(1.0f);
    QTest::newRow("RMS 0.1 reports 0.3") << 0.1f << 256 << 1.0f << 1.0f << 0.3f << 255 << 0.1f;
    QTest::newRow("full scale reports 1") << 1.0f << 256 << 1.0f << 1.0f << 1.0f << 255 << 1.0f;
}

void TestPresenterChain::deviceLevelGateAndDrive()
{
    QFETCH(float, value);
    QFETCH(int, samples);
    QFETCH(float, drive);
    QFETCH(float, startGain);
    QFETCH(float, level);
    QFETCH(int, probe);
    QFETCH(float, expected);

    MicCaptureIODevice device;
    QVERIFY(device.open(QIODevice::WriteOnly));
    device.setDrive(1.0f);
    if (startGain > 0.0f) {
        // A long loud lead-in opens the gate fully (0.85^2000 is nothing).
        push(device, bytesOf(QVector<float>(2000, 0.5f)));
        QCOMPARE(device.gateGain(), 1.0f);
    }
    device.setDrive(drive);
    const Pushed result = push(device, bytesOf(QVector<float>(samples, value)));
    QCOMPARE(result.written, qint64(samples) * 4);
    QCOMPARE(result.levels.size(), 1);
    QVERIFY2(std::abs(result.levels.first() - level) < 1e-4f, qPrintable(QString::number(result.levels.first())));
    QCOMPARE(result.out.size(), samples);
    QVERIFY2(std::abs(result.out[probe] - expected) < 1e-5f,
             qPrintable(QStringLiteral("%1 != %2").arg(result.out[probe]).arg(expected)));
}

void TestPresenterChain::deviceShortAndOddBlocks()
{
    MicCaptureIODevice device;
    QVERIFY(device.open(QIODevice::WriteOnly));

    // Fewer than 4 bytes: nothing to measure, nothing emitted, all taken.
    Pushed tiny = push(device, QByteArray(3, '\x7f'));
    QCOMPARE(tiny.written, qint64(3));
    QVERIFY(tiny.levels.isEmpty());
    QVERIFY(tiny.bytes.isEmpty());

    // 6 bytes: one sample; the copy keeps the 2 extra bytes.
    QByteArray six(6, '\0');
    const float one = 0.25f;
    std::memcpy(six.data(), &one, 4);
    six[4] = 'a';
    six[5] = 'b';
    Pushed odd = push(device, six);
    QCOMPARE(odd.written, qint64(6));
    QCOMPARE(odd.bytes.size(), 6);
    QCOMPARE(odd.bytes.mid(4), QByteArrayLiteral("ab"));
    QCOMPARE(odd.levels.size(), 1);
    QVERIFY(std::abs(odd.levels.first() - 0.75f) < 1e-6f);

    // A block at an odd address is read as floats all the same.
    QByteArray shifted(1 + 8, '\0');
    const float two[2] = {0.5f, 0.5f};
    std::memcpy(shifted.data() + 1, two, 8);
    QSignalSpy level(&device, &MicCaptureIODevice::levelChanged);
    QCOMPARE(device.write(shifted.constData() + 1, 8), qint64(8));
    QCOMPARE(level.size(), 1);
    QVERIFY(std::abs(level.first().first().toFloat() - 1.0f) < 1e-6f);
}

void TestPresenterChain::deviceRunsBothStages()
{
    // The stages run on the block after the level is taken: the level is
    // the raw microphone's, the output has passed both (with their frame of
    // latency each).
    EchoCanceller echo(kRate, 256, 8192);
    VoiceClarity clarity(kRate);
    MicCaptureIODevice device;
    QVERIFY(device.open(QIODevice::WriteOnly));
    device.setEchoCanceller(&echo);
    device.setVoiceClarity(&clarity);
    device.setDrive(1.0f);
    const QVector<float> tone = [] {
        QVector<float> v(300);
        for (int i = 0; i < v.size(); ++i)
            v[i] = 0.3f * std::sin(2 * M_PI * 440.0 * i / kRate);
        return v;
    }();
    const Pushed first = push(device, bytesOf(tone));
    QCOMPARE(first.out.size(), 300);
    QVERIFY(std::abs(first.levels.first() - float(3 * 0.3 / std::sqrt(2.0))) < 0.03f);
    // Two frames of latency: the first 300 samples are the queues' silence.
    for (float v : first.out)
        QCOMPARE(v, 0.0f);
}

void TestPresenterChain::frameFifoKeepsCountAndOrder_data()
{
    QTest::addColumn<QList<int>>("blocks");
    QTest::newRow("1 sample at a time") << QList<int>(700, 1);
    QTest::newRow("255") << QList<int>(8, 255);
    QTest::newRow("256") << QList<int>(8, 256);
    QTest::newRow("1000") << QList<int>(3, 1000);
    QTest::newRow("mixed") << QList<int> {1, 255, 256, 1000, 3, 511, 2};
}

void TestPresenterChain::frameFifoKeepsCountAndOrder()
{
    QFETCH(QList<int>, blocks);
    FrameFifo fifo(256);
    qint64 total = 0;
    QVector<float> in;
    QVector<float> out;
    QList<qint64> indices;
    for (int length : blocks) {
        QVector<float> block(length);
        for (int i = 0; i < length; ++i)
            block[i] = float(total + i + 1);
        in += block;
        // The step sees whole frames only, numbered in order, and what it
        // does shows in the output.
        fifo.run(block.data(), length, [&](float *frame, qint64 index) {
            indices.append(index);
            QCOMPARE(frame[0], float(index * 256 + 1));
            for (int i = 0; i < 256; ++i)
                frame[i] = -frame[i];
        });
        QCOMPARE(block.size(), length);
        out += block;
        total += length;
    }
    QCOMPARE(out.size(), in.size());
    QCOMPARE(indices.size(), qsizetype(total / 256));
    for (qsizetype i = 0; i < indices.size(); ++i)
        QCOMPARE(indices[i], qint64(i));
    // Exactly one frame behind: silence first, then every sample in order.
    for (qsizetype i = 0; i < out.size(); ++i) {
        const float expected = i < 256 ? 0.0f : -in[i - 256];
        if (out[i] != expected)
            QFAIL(qPrintable(QStringLiteral("sample %1: %2 != %3").arg(i).arg(out[i]).arg(expected)));
    }
    fifo.clear();
    QVector<float> again(10, 5.0f);
    fifo.run(again.data(), 10, [](float *, qint64) {});
    QCOMPARE(again, QVector<float>(10, 0.0f));
}

void TestPresenterChain::streamClockFollowsTheEarliestDelivery()
{
    StreamClock clock(kRate);
    QVERIFY(!clock.isValid());
    // Deliveries late by up to 20 ms: the earliest one sets the time.
    const qint64 lateness[] = {20'000'000, 5'000'000, 0, 12'000'000, 3'000'000};
    for (int k = 0; k < 5; ++k)
        clock.observe(qint64(k + 1) * 441, kOrigin + nsOf(qint64(k + 1) * 441) + lateness[k]);
    // Each later delivery may pull it later by the drift allowance only
    // (100 ppm of 10 ms: a microsecond).
    QVERIFY2(std::llabs(clock.timeOf(0) - kOrigin) < 5'000, qPrintable(QString::number(clock.timeOf(0) - kOrigin)));
    QVERIFY(std::llabs(clock.positionAt(kOrigin + nsOf(4410)) - 4410) <= 1);
    // Later deliveries move it later only by the drift allowance.
    clock.observe(6 * 441, kOrigin + nsOf(6 * 441) + 50'000'000);
    QVERIFY(clock.timeOf(0) - kOrigin <= 100'000);
    QCOMPARE(clock.restarts(), 0);
    // One delivery much later than that: a thread that was busy for a
    // moment. Its backlog comes at once and the deliveries catch up.
    const qint64 before = clock.timeOf(0);
    clock.observe(7 * 441, kOrigin + nsOf(7 * 441) + 500'000'000);
    clock.observe(8 * 441, kOrigin + nsOf(7 * 441) + 500'000'000);
    clock.observe(60 * 441, kOrigin + nsOf(60 * 441) + 1'000'000);
    QCOMPARE(clock.restarts(), 0);
    QVERIFY(std::llabs(clock.timeOf(0) - before) < 100'000);
    // Deliveries that stay half a second late for longer: the stream
    // paused; start afresh from the least late of them.
    for (int k = 0; k < 40; ++k) {
        const qint64 position = qint64(61 + k) * 441;
        clock.observe(position, kOrigin + nsOf(position) + (k == 5 ? 480'000'000 : 500'000'000));
    }
    QCOMPARE(clock.restarts(), 1);
    QVERIFY2(std::llabs(clock.timeOf(0) - (kOrigin + 480'000'000)) < 100'000,
             qPrintable(QString::number(clock.timeOf(0) - kOrigin)));
}

void TestPresenterChain::echoConstructionAndSwitches()
{
    LogCapture log;
    EchoCanceller canceller(kRate, 256, 8192);
    QCOMPARE(canceller.delaySamples(), 7497);
    QVERIFY(canceller.isActive());
    QVERIFY(canceller.isEnabled());
    QCOMPARE(log.count(QStringLiteral("170 ms = 7497 samples")), 1);
    // The engine runs: nothing at start-up may say it is off.
    QCOMPARE(log.count(QStringLiteral("disabled")), 0);

    // Disabled: the block passes untouched and process says so.
    canceller.disable();
    QVector<float> block = speechLikeNoise(kRate, 0.05, 3);
    const QVector<float> before = block;
    QVERIFY(!canceller.process(block.data(), int(block.size())));
    QCOMPARE(block, before);
    QCOMPARE(log.count(QStringLiteral("Echo cancellation disabled")), 1);

    // Enabled without any reference: the same sound (the engine only
    // takes out what lies below the voice band) exactly one frame later,
    // the same count out.
    canceller.enable();
    const QVector<float> talk = speechLikeNoise(kRate, 0.5, 8);
    QVector<float> out = talk;
    QVERIFY(canceller.process(out.data(), 700));
    QVERIFY(canceller.process(out.data() + 700, int(out.size()) - 700));
    for (int i = 0; i < 256; ++i)
        QCOMPARE(out[i], 0.0f);
    int bestLag = -1;
    double best = 0;
    const qsizetype span = talk.size() - 1200;
    for (int lag = 0; lag <= 600; ++lag) {
        double cross = 0, a = 0, b = 0;
        for (qsizetype i = 600; i < 600 + span; ++i) {
            cross += double(out[i]) * talk[i - lag];
            a += double(out[i]) * out[i];
            b += double(talk[i - lag]) * talk[i - lag];
        }
        const double r = cross / std::sqrt(a * b);
        if (r > best) {
            best = r;
            bestLag = lag;
        }
    }
    QCOMPARE(bestLag, 256);
    QVERIFY2(best > 0.95, qPrintable(QString::number(best)));
    QVERIFY(canceller.framesWithoutReference() > 0);
}

void TestPresenterChain::echoReferenceIsMonoResampledAndBounded()
{
    EchoCanceller canceller(kRate, 256, 8192);
    // Stereo blocks of uneven lengths at the stage's rate: mono, every
    // sample kept across block edges.
    QVector<float> expected;
    qint64 t = kOrigin;
    for (int length : {352, 1, 255, 257, 1000}) {
        QVector<float> stereo(length * 2);
        for (int i = 0; i < length; ++i) {
            const float v = float(expected.size() + 1) / 10000.0f;
            stereo[2 * i] = v + 0.1f;
            stereo[2 * i + 1] = v - 0.1f;
            expected.append(v);
        }
        canceller.feedPlayback(stereo.constData(), length, 2, kRate, t += 8'000'000);
    }
    QCOMPARE(canceller.referenceSamplesFed(), qint64(expected.size()));
    const QVector<float> ref = canceller.latestReference(int(expected.size()));
    QCOMPARE(ref.size(), expected.size());
    for (qsizetype i = 0; i < ref.size(); ++i)
        QVERIFY(std::abs(ref[i] - expected[i]) < 1e-6f);

    // A 48 kHz stream arrives at 44.1 kHz with its tone where it was.
    canceller.reset();
    QVector<float> tone(48000);
    for (int i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * std::sin(2 * M_PI * 1000.0 * i / 48000.0);
    for (int at = 0; at < tone.size(); at += 480)
        canceller.feedPlayback(tone.constData() + at, 480, 1, 48000, kOrigin + qint64(at) * 20833);
    QVERIFY(std::abs(canceller.referenceSamplesFed() - kRate) < 200);
    const QVector<float> resampled = canceller.latestReference(kRate / 2);
    double cross = 0;
    for (int i = 1; i < resampled.size(); ++i)
        cross += (resampled[i - 1] < 0) != (resampled[i] < 0) ? 1 : 0;
    QVERIFY2(std::abs(cross / 2 / 0.5 - 1000.0) < 5, qPrintable(QString::number(cross)));

    // Ten seconds fed: the ring holds three.
    QVector<float> mono(kRate, 0.1f);
    for (int s = 0; s < 10; ++s)
        canceller.feedPlayback(QByteArray(reinterpret_cast<const char *>(mono.constData()), kRate * 4), 1);
    QCOMPARE(canceller.latestReference(20 * kRate).size(), qsizetype(kRate * EchoCanceller::kReferenceRingMs / 1000));
}

void TestPresenterChain::echoCancelsByTimeNotArrival_data()
{
    QTest::addColumn<int>("lateMs");
    QTest::addColumn<int>("burst");
    QTest::addColumn<bool>("cancels");
    QTest::newRow("reference on time") << 0 << 1 << true;
    QTest::newRow("reference in bursts of four packets") << 0 << 4 << true;
    QTest::newRow("reference later than its echo") << 300 << 1 << false;
}

void TestPresenterChain::echoCancelsByTimeNotArrival()
{
    QFETCH(int, lateMs);
    QFETCH(int, burst);
    QFETCH(bool, cancels);

    // 30 ms to the first reflection, 60 ms of decaying room after it; far
    // end talking throughout, near end from 6 s on.
    const double seconds = 9.0;
    const QVector<float> far = speechLikeNoise(kRate, seconds, 11, 0.25f);
    QVector<float> near = speechLikeNoise(kRate, seconds, 29, 0.1f);
    for (qsizetype i = 0; i < 6 * kRate; ++i)
        near[i] = 0.0f;
    const EchoPath path = roomResponse(kRate, 30, 60);

    EchoCanceller canceller(kRate, 256, 8192);
    const EchoRun run = runEcho(canceller, far, near, path, lateMs, burst);

    const qsizetype from = 3 * kRate;
    const qsizetype count = 3 * kRate;
    const double erle = db(power(run.mic, from, count) / power(run.out, from, count));
    qInfo("echo return loss enhancement, 3 s to 6 s: %.1f dB (%d realignments, path %d ms after %d measurements)", erle,
          canceller.realignments(), canceller.playbackLatencyMs(), canceller.pathMeasurements());
    if (!cancels) {
        QVERIFY2(erle < 6.0, qPrintable(QString::number(erle)));
        return;
    }
    QVERIFY2(erle >= 20.0, qPrintable(QString::number(erle)));
    QVERIFY(canceller.realignments() <= 1);

    // Double talk: the near end comes through (gain of its own signal in
    // the output) while the echo stays down.
    const qsizetype talk = qsizetype(6.5 * kRate);
    const qsizetype talkCount = qsizetype(2.4 * kRate);
    const double nearGain = gainOf(near, run.out, talk, talkCount);
    const double loss = -20.0 * std::log10(std::max(nearGain, 1e-6));
    qInfo("near-end loss in double talk: %.2f dB", loss);
    QVERIFY2(std::abs(loss) < 1.5, qPrintable(QString::number(loss)));
}

void TestPresenterChain::echoResetClearsFilterAndReference()
{
    const QVector<float> far = speechLikeNoise(kRate, 4.0, 5, 0.25f);
    const EchoPath path = roomResponse(kRate, 30, 60);
    EchoCanceller canceller(kRate, 256, 8192);
    runEcho(canceller, far, {}, path, 0, 1);
    QVERIFY(canceller.referenceSamplesFed() > 0);

    LogCapture log;
    canceller.reset();
    QCOMPARE(log.count(QStringLiteral("Echo canceller state reset")), 1);
    QCOMPARE(canceller.referenceSamplesFed(), qint64(0));
    QVERIFY(canceller.latestReference(100).isEmpty());
    QCOMPARE(canceller.realignments(), 0);
    QCOMPARE(canceller.framesWithoutReference(), qint64(0));

    // A learnt filter would cancel at once; a cleared one has to learn
    // again, so the first half second keeps most of its echo.
    const QVector<float> again = speechLikeNoise(kRate, 1.0, 6, 0.25f);
    const EchoRun run = runEcho(canceller, again, {}, path, 0, 1);
    const qsizetype from = qsizetype(0.25 * kRate);
    const qsizetype count = qsizetype(0.25 * kRate);
    const double early = db(power(run.mic, from, count) / power(run.out, from, count));
    QVERIFY2(early < 15.0, qPrintable(QString::number(early)));
}

void TestPresenterChain::delayEstimatorFindsThePath_data()
{
    QTest::addColumn<int>("delayMs");      // to the direct sound
    QTest::addColumn<float>("reflections"); // level of the room's tail (0: a bare delay)
    QTest::addColumn<bool>("echo");        // false: the microphone hears another talker
    QTest::addColumn<int>("expectedMs");   // -1: no clear match
    QTest::newRow("a bare delay") << 120 << 0.0f << true << 120;
    QTest::newRow("longer than the player's nominal latency") << 400 << 0.0f << true << 400;
    QTest::newRow("close to the longest delay looked for") << 950 << 0.0f << true << 950;
    QTest::newRow("direct sound over a room") << 200 << 0.05f << true << 200;
    QTest::newRow("no echo, another talker") << 200 << 0.0f << false << -1;
    QTest::newRow("an echo later than the longest delay") << 1300 << 0.0f << true << -1;
}

void TestPresenterChain::delayEstimatorFindsThePath()
{
    QFETCH(int, delayMs);
    QFETCH(float, reflections);
    QFETCH(bool, echo);
    QFETCH(int, expectedMs);

    const QVector<float> far = speechLikeNoise(kRate, 3.0, 3, 0.25f);
    EchoPath path = roomResponse(kRate, delayMs, 60, 7, reflections);
    if (reflections == 0.0f)
        path.taps = {0.5f};
    QVector<float> mic = echo ? applyPath(far, path, far.size()) : speechLikeNoise(kRate, 3.0, 99, 0.1f);
    const QVector<float> noise = whiteNoise(mic.size(), 0.002f, 5);
    for (qsizetype i = 0; i < mic.size(); ++i)
        mic[i] += noise[i];

    EchoDelayEstimator estimator(kRate);
    // Silence on the microphone: nothing to match.
    const QVector<float> silence(kRate, 0.0f);
    estimator.pushReference(far.constData(), kRate);
    estimator.pushMicrophone(silence.constData(), silence.size());
    QCOMPARE(estimator.estimate(kRate), qint64(-1));
    estimator.reset();

    // Both streams start together here: the reference fed when the last
    // microphone sample was captured is the one at the same position. The
    // reference comes in packets ahead of the microphone, as it does.
    for (qsizetype at = 0; at < far.size(); at += 352)
        estimator.pushReference(far.constData() + at, std::min<qsizetype>(352, far.size() - at));
    for (qsizetype at = 0; at < mic.size(); at += 441)
        estimator.pushMicrophone(mic.constData() + at, std::min<qsizetype>(441, mic.size() - at));
    const qint64 found = estimator.estimate(mic.size());
    qInfo("found %lld samples, correlation %.2f", found, estimator.lastCorrelation());
    if (expectedMs < 0) {
        QCOMPARE(found, qint64(-1));
        return;
    }
    QVERIFY(found >= 0);
    const double ms = double(found) * 1000.0 / kRate;
    QVERIFY2(std::abs(ms - expectedMs) <= 2.0, qPrintable(QString::number(ms)));
}

void TestPresenterChain::echoMeasuresALongerPath()
{
    // The way from the player to the microphone is 230 ms longer than the
    // nominal latency: the echo arrives after the filter's span would end
    // with the nominal pairing. The canceller measures the way and follows.
    const QVector<float> far = speechLikeNoise(kRate, 8.0, 13, 0.25f);
    const EchoPath path = roomResponse(kRate, 230, 40, 7, 0.05f);
    EchoCanceller canceller(kRate, 256, 8192);
    const EchoRun run = runEcho(canceller, far, {}, path, 0, 1);
    QVERIFY(canceller.pathMeasurements() > 0);
    QVERIFY2(std::abs(canceller.playbackLatencyMs() - (EchoCanceller::kPlaybackLatencyMs + 230)) <= 2,
             qPrintable(QString::number(canceller.playbackLatencyMs())));
    const qsizetype from = 5 * kRate;
    const qsizetype count = 3 * kRate;
    const double erle = db(power(run.mic, from, count) / power(run.out, from, count));
    qInfo("echo return loss enhancement over a 400 ms path, 5 s to 8 s: %.1f dB", erle);
    QVERIFY2(erle >= 20.0, qPrintable(QString::number(erle)));

    // Reset forgets the measured way with the rest.
    canceller.reset();
    QCOMPARE(canceller.playbackLatencyMs(), EchoCanceller::kPlaybackLatencyMs);
    QCOMPARE(canceller.pathMeasurements(), 0);
}

void TestPresenterChain::clarityQuietensNoiseKeepsVoice_data()
{
    QTest::addColumn<float>("level");
    QTest::addColumn<double>("minGainDb");
    QTest::addColumn<double>("maxGainDb");
    // A voice at a speaking level keeps its level; a quiet one is lifted.
    QTest::newRow("speaking level") << 0.25f << -1.0 << 1.0;
    QTest::newRow("quiet voice") << 0.04f << 3.0 << 12.5;
}

void TestPresenterChain::clarityQuietensNoiseKeepsVoice()
{
    QFETCH(float, level);
    QFETCH(double, minGainDb);
    QFETCH(double, maxGainDb);
    // A voice on for one second, off for one, in steady noise 40 dB below
    // full scale.
    const double seconds = 10.0;
    const QVector<float> speech = voice(kRate, seconds, level);
    const QVector<float> noise = whiteNoise(speech.size(), 0.01f, 17);
    QVector<float> mixed(speech.size());
    for (qsizetype i = 0; i < mixed.size(); ++i)
        mixed[i] = speech[i] + noise[i];

    VoiceClarity clarity(kRate);
    QVERIFY(!clarity.isBypassed());
    QVector<float> out = mixed;
    for (qsizetype at = 0; at + 441 <= out.size(); at += 441)
        clarity.process(out.data() + at, 441);
    QVector<float> aligned(out.size(), 0.0f);
    for (qsizetype i = 0; i + VoiceClarity::kFrameSize < out.size(); ++i)
        aligned[i] = out[i + VoiceClarity::kFrameSize];

    // After the first two seconds (the noise estimate settles): pauses
    // 1.2–1.9 s into each period, speech 0.1–0.9 s.
    double pauseIn = 0, pauseOut = 0, speechIn = 0, speechOut = 0;
    for (int period = 1; period < 5; ++period) {
        const qsizetype base = qsizetype(period) * 2 * kRate;
        const qsizetype pause = base + qsizetype(1.2 * kRate);
        const qsizetype talk = base + qsizetype(0.1 * kRate);
        const qsizetype pauseLen = qsizetype(0.7 * kRate);
        const qsizetype talkLen = qsizetype(0.8 * kRate);
        pauseIn += power(mixed, pause, pauseLen);
        pauseOut += power(aligned, pause, pauseLen);
        speechIn += power(speech, talk, talkLen);
        speechOut += power(aligned, talk, talkLen);
    }
    const double noiseCut = db(pauseIn / pauseOut);
    const double speechChange = db(speechOut / speechIn);
    qInfo("noise in pauses %.1f dB lower, speech changed by %.2f dB", noiseCut, speechChange);
    // Against the voice, the noise drops by 12 dB or more (the gain that
    // lifts a quiet voice lifts what is left of the noise with it).
    QVERIFY2(noiseCut + speechChange >= 12.0, qPrintable(QString::number(noiseCut + speechChange)));
    QVERIFY2(speechChange >= minGainDb && speechChange <= maxGainDb, qPrintable(QString::number(speechChange)));
}

void TestPresenterChain::claritySettings()
{
    LogCapture log;
    VoiceClarity invalid(0);
    QCOMPARE(invalid.sampleRate(), 44100);
    QCOMPARE(log.count(QStringLiteral("Invalid sample rate")), 1);
    QCOMPARE(log.count(QStringLiteral("bypassed")), 0);

    VoiceClarity clarity(kRate);
    clarity.disable();
    QVector<float> block = whiteNoise(1000, 0.01f, 3);
    const QVector<float> before = block;
    clarity.process(block.data(), int(block.size()));
    QCOMPARE(block, before);
    clarity.enable();
    clarity.process(block.data(), int(block.size()));
    QVERIFY(block != before);
}

VELMARINTH_TEST_MAIN_CORE(TestPresenterChain)
#include "tst_presenter_chain.moc"
