// The audio player against a private PulseAudio daemon with a null sink: the
// gain, fade-in and soft-knee numbers, the derived sizes, the volume rules,
// pre-buffering, the 500 ms trim while nothing drains, the tone that reaches
// the default output (recorded from the sink's monitor), and the daemon
// dying mid-play.

#include "media/AudioPlayer.h"
#include "tests/support/AudioAnalysis.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestMain.h"

#include <QAudioDevice>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QSignalSpy>
#include <QThread>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

using namespace velmarinth;
using velmarinth::test::LogCapture;

namespace {

constexpr int kRate = 44100;

QByteArray constantBlock(int frames, float value, int channels = 2)
{
    QByteArray b(qsizetype(frames) * channels * 4, Qt::Uninitialized);
    auto *f = reinterpret_cast<float *>(b.data());
    for (qsizetype i = 0; i < qsizetype(frames) * channels; ++i)
        f[i] = value;
    return b;
}

QVector<float> floats(const QByteArray &b)
{
    QVector<float> out(b.size() / 4);
    std::memcpy(out.data(), b.constData(), size_t(out.size()) * 4);
    return out;
}

// Feeds a continuous stereo sine in 10 ms blocks, keeping about 300 ms ahead
// of real time (so a busy machine does not starve the output), for `ms` milliseconds; `onTick` runs between blocks.
void feedTone(AudioPlayer &p, double frequency, float amplitude, int ms, qint64 &frameIndex,
              const std::function<void(qint64 fedMs)> &onTick = {})
{
    QElapsedTimer t;
    t.start();
    qint64 fedMs = 0;
    while (fedMs < ms) {
        while (fedMs < ms && fedMs < t.elapsed() + 300) {
            QByteArray b(441 * 2 * 4, Qt::Uninitialized);
            auto *f = reinterpret_cast<float *>(b.data());
            for (int i = 0; i < 441; ++i, ++frameIndex) {
                const float s = amplitude * float(std::sin(2.0 * M_PI * frequency * double(frameIndex) / kRate));
                f[2 * i] = s;
                f[2 * i + 1] = s;
            }
            p.play(b);
            fedMs += 10;
            if (onTick)
                onTick(fedMs);
        }
        QTest::qWait(5);
    }
}

// The left channel the player puts out for feedTone's sine from its first
// frame on: the player's own gain stage over the same floats (the stage's
// numbers are checked on their own above; here the output must carry them
// sample for sample).
QVector<float> playedLeft(double frequency, float amplitude, qint64 frames)
{
    QVector<float> interleaved(frames * 2);
    for (qint64 i = 0; i < frames; ++i) {
        const float s = amplitude * float(std::sin(2.0 * M_PI * frequency * double(i) / kRate));
        interleaved[2 * i] = s;
        interleaved[2 * i + 1] = s;
    }
    quint64 position = 0;
    applyPlaybackGain(interleaved.data(), interleaved.size(), AudioPlayer::kHeadroomGain, position,
                      AudioPlayer::sizesFor(kRate, 2).fadeInSamples);
    return test::channelOf(QByteArray(reinterpret_cast<const char *>(interleaved.constData()),
                                      interleaved.size() * 4),
                           2, 0);
}

} // namespace

class TestAudioPlayer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void sizes_data();
    void sizes();
    void gainStage_data();
    void gainStage();
    void fadeInFollowsTheSquareLaw();
    void volumeRules_data();
    void volumeRules();
    void blocksBeforeStartAreDiscarded();
    void startAndStop();
    void stoppedSinkOutlivesTheServersLastAnswer();
    void trimsToNewest500msWhileNothingDrains();
    void prebuffersBeforeDrainingAndAfterUnderrun();
    void aShortLastSoundAfterAnUnderrunIsPlayed();
    void aLateTickFillsTheSinksRoom();
    void configureWhilePlayingRestarts();
    void toneReachesTheDefaultOutput();
    void volumeChangeReachesTheOutput();
    void queuedSoundAndAVolumeChange_data();
    void queuedSoundAndAVolumeChange();
    void unsupportedFormatIsRefused();
    void outputDeviceRemovedMidPlay();
    void daemonStoppedMidPlay();
    void cleanupTestCase();

private:
    std::unique_ptr<test::PulseAudioServer> m_pulse;
};

void TestAudioPlayer::initTestCase()
{
    m_pulse = std::make_unique<test::PulseAudioServer>();
    QString error;
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    m_pulse->exportToEnvironment();
    QVERIFY(!QMediaDevices::defaultAudioOutput().isNull());
}

void TestAudioPlayer::cleanupTestCase()
{
    // The daemon has died and come back under Qt's audio backend: it must
    // not go away again while this process runs.
    if (m_pulse)
        m_pulse->endWithProcess();
}

void TestAudioPlayer::sizes_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<quint64>("fade");
    QTest::addColumn<int>("writeBlock");
    QTest::addColumn<int>("maxBuffer");
    QTest::addColumn<int>("prebuffer");
    QTest::newRow("44100 stereo") << 44100 << 2 << quint64(17640) << 3528 << 176400 << 52920;
    QTest::newRow("48000 mono") << 48000 << 1 << quint64(9600) << 1920 << 96000 << 28800;
    QTest::newRow("44100 mono") << 44100 << 1 << quint64(8820) << 1764 << 88200 << 26460;
}

void TestAudioPlayer::sizes()
{
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(quint64, fade);
    QFETCH(int, writeBlock);
    QFETCH(int, maxBuffer);
    QFETCH(int, prebuffer);
    const auto s = AudioPlayer::sizesFor(rate, channels);
    QCOMPARE(s.fadeInSamples, fade);
    QCOMPARE(s.writeBlockBytes, writeBlock);
    QCOMPARE(s.maxBufferBytes, maxBuffer);
    QCOMPARE(s.prebufferBytes, prebuffer);
    QCOMPARE(s.sinkBufferBytes, prebuffer);
    AudioPlayer p;
    p.configure(rate, channels);
    QCOMPARE(p.sizes().fadeInSamples, fade);
    QCOMPARE(p.sizes().maxBufferBytes, maxBuffer);
}

void TestAudioPlayer::gainStage_data()
{
    QTest::addColumn<float>("volume");
    QTest::addColumn<float>("in");
    QTest::addColumn<double>("out");
    QTest::newRow("1.0 -> 0.65") << 1.f << 1.f << 0.65;
    QTest::newRow("-1.0 -> -0.65") << 1.f << -1.f << -0.65;
    QTest::newRow("knee at 0.85 untouched") << 1.f << float(0.85 / 0.65) << 0.85;
    QTest::newRow("1.5 -> 0.9541") << 1.f << 1.5f << 0.954115;
    QTest::newRow("-1.5 -> -0.9541") << 1.f << -1.5f << -0.954115;
    QTest::newRow("2.0 -> 1.0 (t = 3)") << 1.f << 2.f << 1.0;
    QTest::newRow("volume 0.5") << 0.5f << 1.f << 0.325;
    QTest::newRow("volume 0") << 0.f << 1.f << 0.0;
}

void TestAudioPlayer::gainStage()
{
    QFETCH(float, volume);
    QFETCH(float, in);
    QFETCH(double, out);
    // Past the fade-in.
    quint64 position = 100;
    float s = in;
    applyPlaybackGain(&s, 1, volume * AudioPlayer::kHeadroomGain, position, 10);
    QVERIFY2(std::fabs(double(s) - out) < 2e-5, qPrintable(QString::number(double(s), 'g', 9)));
    QCOMPARE(position, quint64(101));
}

void TestAudioPlayer::fadeInFollowsTheSquareLaw()
{
    // The first 17640 interleaved samples (200 ms stereo) rise as (i / N)^2,
    // across block boundaries.
    QVector<float> samples(20000, 1.f);
    quint64 position = 0;
    for (qsizetype from = 0; from < samples.size(); from += 1000)
        applyPlaybackGain(samples.data() + from, 1000, 0.65f, position, 17640);
    QCOMPARE(samples[0], 0.f);
    for (int i : {1, 100, 4410, 8820, 13230, 17639}) {
        const double expected = 0.65 * std::pow(double(i) / 17640.0, 2);
        QVERIFY2(std::fabs(samples[i] - expected) < 1e-6, qPrintable(QString::number(i)));
    }
    QCOMPARE(samples[17640], 0.65f);
    QCOMPARE(samples[19999], 0.65f);
}

void TestAudioPlayer::volumeRules_data()
{
    QTest::addColumn<QList<float>>("calls");
    QTest::addColumn<QList<float>>("emitted");
    QTest::addColumn<float>("final");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    QTest::newRow("1.7 then 1.7") << QList<float>{1.7f, 1.7f} << QList<float>{} << 1.f;
    QTest::newRow("0.5 then 1.7 twice") << QList<float>{0.5f, 1.7f, 1.7f} << QList<float>{0.5f, 1.f} << 1.f;
    QTest::newRow("0 then 0") << QList<float>{0.f, 0.f} << QList<float>{0.f} << 0.f;
    QTest::newRow("negative") << QList<float>{-3.f} << QList<float>{0.f} << 0.f;
    QTest::newRow("NaN") << QList<float>{nan} << QList<float>{0.f} << 0.f;
    QTest::newRow("tiny change ignored") << QList<float>{0.5f, 0.5000001f} << QList<float>{0.5f} << 0.5f;
}

void TestAudioPlayer::volumeRules()
{
    QFETCH(QList<float>, calls);
    QFETCH(QList<float>, emitted);
    QFETCH(float, final);
    AudioPlayer p; // starts at 1.0
    QList<float> seen;
    connect(&p, &AudioPlayer::volumeChanged, this, [&seen](float v) { seen << v; });
    for (float v : calls)
        p.setVolume(v);
    QCOMPARE(seen, emitted);
    QCOMPARE(p.volume(), final);
}

void TestAudioPlayer::blocksBeforeStartAreDiscarded()
{
    AudioPlayer p;
    p.play(constantBlock(441, 0.5f));
    QCOMPARE(p.bufferedBytes(), 0);
    QVERIFY(!p.isPlaying());
}

void TestAudioPlayer::startAndStop()
{
    LogCapture log;
    AudioPlayer p;
    QSignalSpy errors(&p, &AudioPlayer::playbackError);
    p.start();
    QVERIFY(p.isPlaying());
    QVERIFY(p.hasSink());
    QCOMPARE(errors.size(), 0);
    QCOMPARE(log.count(QStringLiteral("AudioPlayer: playback started (44100Hz, 2ch, float32, drain=3ms)")), 1);
    QCOMPARE(log.count(QStringLiteral("AudioPlayer: sink created on device '")), 1);
    p.start(); // already playing
    QCOMPARE(log.count(QStringLiteral("AudioPlayer: playback started")), 1);
    p.play(constantBlock(441, 0.5f));
    QVERIFY(p.bufferedBytes() > 0);
    p.stop();
    QVERIFY(!p.isPlaying());
    QVERIFY(!p.hasSink());
    QCOMPARE(p.bufferedBytes(), 0);
    QCOMPARE(log.count(QStringLiteral("AudioPlayer: playback stopped")), 1);
    p.stop();
    QCOMPARE(log.count(QStringLiteral("AudioPlayer: playback stopped")), 1);
    p.play(constantBlock(441, 0.5f));
    QCOMPARE(p.bufferedBytes(), 0);
}

// The output's sink asks the sound server to drain at an underrun and keeps
// no way to cancel that: the player stops a sink after an underrun and its
// owner goes at once, yet the sink lives on until the answer must have come,
// and is deleted after that.
void TestAudioPlayer::stoppedSinkOutlivesTheServersLastAnswer()
{
    // Earlier cases' sinks first run out their time.
    QTRY_COMPARE_WITH_TIMEOUT(AudioPlayer::sinksInGraceTime(), 0, 10000);
    {
        AudioPlayer p;
        p.start();
        QVERIFY(p.isPlaying());
        qint64 frame = 0;
        feedTone(p, 440.0, 0.5f, 300, frame);
        QTest::qWait(300); // nothing more comes: the sink runs dry
        p.stop();
        QVERIFY(!p.hasSink());
    }
    QCOMPARE(AudioPlayer::sinksInGraceTime(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(AudioPlayer::sinksInGraceTime(), 0, 10000);
    QTest::qWait(100); // its deletion ran, with the server still answering
}

void TestAudioPlayer::trimsToNewest500msWhileNothingDrains()
{
    AudioPlayer p;
    p.configure(kRate, 2);
    p.start();
    QVERIFY(p.isPlaying());
    // 600 ms in 10 ms blocks whose value counts up, without letting the
    // drain timer run: the newest 500 ms remain.
    for (int b = 0; b < 60; ++b)
        p.play(constantBlock(441, 0.001f * float(b + 1)));
    QCOMPARE(p.bufferedBytes(), 176400);
    const QVector<float> kept = floats(p.bufferedData());
    QCOMPARE(kept.size(), 44100);
    // The oldest kept sample is block 10's first, halfway through the
    // fade-in (factor 0.25); the newest is block 59's at plain gain.
    QVERIFY(std::fabs(kept.first() - 0.65f * 0.011f * 0.25f) < 1e-6);
    QVERIFY(std::fabs(kept.last() - 0.65f * 0.060f) < 1e-6);
    p.stop();
}

void TestAudioPlayer::prebuffersBeforeDrainingAndAfterUnderrun()
{
    LogCapture log;
    AudioPlayer p;
    // The stream's clock stands still: however late this test's waits come
    // back on a loaded machine, the stream never counts as quiet, and only
    // the pre-buffer starts a drain.
    const qint64 now = 1000;
    p.setClock([&] { return now; });
    p.start();
    QVERIFY(p.isPrebuffering());
    // 140 ms: below the 150 ms threshold, nothing leaves the buffer.
    for (int b = 0; b < 14; ++b)
        p.play(constantBlock(441, 0.1f));
    QTest::qWait(60);
    QCOMPARE(p.bufferedBytes(), 14 * 3528);
    QVERIFY(p.isPrebuffering());
    // 20 ms more crosses it: draining starts.
    p.play(constantBlock(441, 0.1f));
    p.play(constantBlock(441, 0.1f));
    QTRY_VERIFY_WITH_TIMEOUT(!p.isPrebuffering(), 1000);
    QTRY_VERIFY_WITH_TIMEOUT(p.bufferedBytes() < 16 * 3528, 1000);
    QCOMPARE(log.count(QStringLiteral("AudioPlayer: pre-buffer filled (56448 bytes / 150 ms), starting drain")), 1);
    QCOMPARE(log.count(QStringLiteral("[TIMING] AudioPlayer \u2014 first drain")), 1);
    // Let it run dry: the sink goes idle, the player counts an underrun and
    // waits for 150 ms again.
    QSignalSpy underruns(&p, &AudioPlayer::underrunDetected);
    QTRY_VERIFY_WITH_TIMEOUT(underruns.size() >= 1, 3000);
    QVERIFY(p.isPrebuffering());
    QVERIFY(p.underruns() >= 1);
    for (int b = 0; b < 10; ++b)
        p.play(constantBlock(441, 0.1f));
    QTest::qWait(60);
    QCOMPARE(p.bufferedBytes(), 10 * 3528);
    for (int b = 0; b < 6; ++b)
        p.play(constantBlock(441, 0.1f));
    QTRY_VERIFY_WITH_TIMEOUT(!p.isPrebuffering(), 1000);
    p.stop();
}

// A sound shorter than the pre-buffer after an underrun (the end of a clip,
// a sender that pauses) is played once the stream has been quiet for as long
// as the pre-buffer lasts, by the player's clock; before that it waits for
// more, as any re-buffering does.
void TestAudioPlayer::aShortLastSoundAfterAnUnderrunIsPlayed()
{
    LogCapture log;
    AudioPlayer p;
    qint64 now = 1000;
    p.setClock([&] { return now; });
    p.start();
    for (int b = 0; b < 20; ++b) // 200 ms: past the pre-buffer
        p.play(constantBlock(441, 0.1f));
    QSignalSpy underruns(&p, &AudioPlayer::underrunDetected);
    QTRY_VERIFY_WITH_TIMEOUT(p.bufferedBytes() == 0 && !underruns.isEmpty(), 30000);
    QVERIFY(p.isPrebuffering());
    // 50 ms, and nothing after it.
    for (int b = 0; b < 5; ++b)
        p.play(constantBlock(441, 0.1f));
    for (int i = 0; i < 20; ++i) {
        QThread::msleep(AudioPlayer::kDrainIntervalMs + 2);
        QCoreApplication::processEvents();
    }
    QCOMPARE(p.bufferedBytes(), 5 * 3528);
    now += AudioPlayer::kPrebufferMs - 1;
    QTest::qWait(20);
    QCOMPARE(p.bufferedBytes(), 5 * 3528);
    now += 1;
    QTRY_VERIFY_WITH_TIMEOUT(p.bufferedBytes() == 0, 30000);
    QCOMPARE(log.count(QStringLiteral("AudioPlayer: stream quiet for 150 ms, playing the 17640 bytes queued")), 1);
    p.stop();
}

void TestAudioPlayer::aLateTickFillsTheSinksRoom()
{
    // A busy GUI thread runs the 3 ms drain timer late. One tick then writes
    // 10 ms blocks for as long as the sink has room, not a single block, or
    // the output could never fill up again and would play at the edge of
    // running dry. Each pass of the event loop fires a due timer once, so
    // the first change of the buffer is the work of one tick.
    AudioPlayer p;
    p.start();
    QVERIFY(p.isPlaying());
    for (int b = 0; b < 30; ++b) // 300 ms: past the pre-buffer, under the bound
        p.play(constantBlock(441, 0.1f));
    const int before = p.bufferedBytes();
    QCOMPARE(before, 30 * 3528);
    QElapsedTimer t;
    t.start();
    while (p.bufferedBytes() == before && t.elapsed() < 10000) {
        QThread::msleep(AudioPlayer::kDrainIntervalMs + 2);
        QCoreApplication::processEvents();
    }
    const int taken = before - p.bufferedBytes();
    QVERIFY2(taken > 0, "the drain timer never wrote");
    QVERIFY2(taken > 4 * 3528, qPrintable(QStringLiteral("one tick wrote %1 bytes").arg(taken)));
    QCOMPARE(taken % 8, 0); // whole frames
    QVERIFY(!p.isPrebuffering());
    p.stop();
}

void TestAudioPlayer::configureWhilePlayingRestarts()
{
    LogCapture log;
    AudioPlayer p;
    p.start();
    for (int b = 0; b < 30; ++b)
        p.play(constantBlock(441, 1.f));
    // Past the fade: full gain.
    QCOMPARE(floats(p.bufferedData()).last(), 0.65f);
    p.configure(48000, 1);
    QVERIFY(p.isPlaying());
    QCOMPARE(p.bufferedBytes(), 0);
    QCOMPARE(log.count(QStringLiteral("AudioPlayer: playback stopped")), 1);
    QCOMPARE(log.count(QStringLiteral("AudioPlayer: playback started (48000Hz, 1ch, float32, drain=3ms)")), 1);
    // The fade-in starts again.
    p.play(constantBlock(480, 1.f, 1));
    QCOMPARE(floats(p.bufferedData()).first(), 0.f);
    p.stop();
}

void TestAudioPlayer::toneReachesTheDefaultOutput()
{
    const qsizetype fadeFrames = qsizetype(AudioPlayer::sizesFor(kRate, 2).fadeInSamples / 2); // 200 ms
    const QVector<float> played = playedLeft(1000.0, 0.5f, kRate * 3 / 2);
    // The monitor is real time. A machine stalled for longer than the
    // sink's buffer plays a dropout, and PulseAudio may lose the first
    // milliseconds of a stream. Where the sent signal starts is found by
    // matching what was heard against it; the fade-in lasts 200 ms, so a
    // take with a dropout there is recorded again.
    for (int take = 1;; ++take) {
        AudioPlayer p;
        p.configure(kRate, 2);
        test::PulseRecorder rec(*m_pulse);
        QString error;
        QVERIFY2(rec.start(m_pulse->monitorOf(m_pulse->defaultSink()), kRate, 2, &error), qPrintable(error));
        QTest::qWait(100);
        p.start();
        qint64 frame = 0;
        feedTone(p, 1000.0, 0.5f, 1500, frame);
        QTest::qWait(400);
        const QByteArray recorded = rec.stop();
        p.stop();

        const auto left = test::channelOf(recorded, 2, 0);
        const auto right = test::channelOf(recorded, 2, 1);
        const qsizetype heard = test::firstAbove(left, 0.f);
        QVERIFY2(heard > 0, "no sound on the monitor");
        // Where in the sent signal the first sample heard lies (-1: not in
        // its first 100 ms, or a dropout right away).
        const qsizetype offset = test::offsetIn(played, left, heard, 441, kRate / 10, 1e-7f);
        const qsizetype start = heard - offset; // where the first frame sent would have been heard
        // Heard from 40 ms on (the first point measured below) to the end
        // of the fade-in, without a dropout.
        const bool clean = offset >= 0 && heard <= start + kRate / 20 - 220
            && !test::hasDropout(left, heard, start + fadeFrames + 441 - heard);
        if (!clean && take < 3) {
            qInfo("take %d: the monitor did not hear the whole fade-in (first sample heard is sample %lld sent); "
                  "again", take, static_cast<long long>(offset));
            continue;
        }
        QVERIFY2(offset >= 0, "what the monitor heard first is not the player's fade-in");
        QVERIFY2(clean, "three takes that lost part of the fade-in");

        // Sample for sample, the fade-in heard is the one the player made.
        QVERIFY(test::agrees(left, heard, played, offset, fadeFrames - offset, 1e-7f));
        // A quarter of the level 100 ms in (square law), a sixteenth 50 ms
        // in, over 10 ms windows (10 periods) around those points.
        const double at100 = test::toneAmplitude(left, kRate, 1000, start + kRate / 10 - 220, 441);
        const double at50 = test::toneAmplitude(left, kRate, 1000, start + kRate / 20 - 220, 441);
        QVERIFY2(qAbs(at100 - 0.325 / 4) < 0.325 / 4 * 0.02, qPrintable(QString::number(at100)));
        QVERIFY2(qAbs(at50 - 0.325 / 16) < 0.325 / 16 * 0.02, qPrintable(QString::number(at50)));

        // Steady state after the fade-in: 1 kHz at 0.5 x 0.65 on both channels.
        const qsizetype steady = start + kRate * 4 / 10;
        int windows = 0, rightWindows = 0;
        QVERIFY(qAbs(test::medianFrequency(left, kRate, steady, kRate / 2, 882, &windows) - 1000.0) < 1.0);
        QVERIFY2(windows >= 13, qPrintable(QStringLiteral("%1 windows without a dropout").arg(windows)));
        const double level = test::medianToneAmplitude(left, kRate, 1000, steady, kRate / 2, 882);
        QVERIFY2(qAbs(level - 0.325) < 0.325 * 0.02, qPrintable(QString::number(level)));
        QVERIFY(qAbs(test::medianToneAmplitude(right, kRate, 1000, steady, kRate / 2, 882, &rightWindows) - 0.325)
                < 0.325 * 0.02);
        QVERIFY(rightWindows >= 13);
        QVERIFY(at50 < at100 && at100 < level);
        break;
    }
}

void TestAudioPlayer::volumeChangeReachesTheOutput()
{
    AudioPlayer p;
    test::PulseRecorder rec(*m_pulse);
    QString error;
    QVERIFY2(rec.start(m_pulse->monitorOf(m_pulse->defaultSink()), kRate, 2, &error), qPrintable(error));
    p.start();
    qint64 frame = 0;
    // Full volume for 800 ms, then the sender halves it (about -6 dB).
    feedTone(p, 440.0, 0.8f, 1600, frame, [&p](qint64 fedMs) {
        if (fedMs == 800)
            p.setVolume(0.5f);
    });
    QTest::qWait(400);
    const QByteArray recorded = rec.stop();
    p.stop();
    const auto left = test::channelOf(recorded, 2, 0);
    const qsizetype onset = test::firstAbove(left, 1e-4f);
    QVERIFY(onset > 0);
    // Five 50 ms windows each; those with a dropout (a stall of the
    // machine) are left out.
    int beforeWindows = 0, afterWindows = 0;
    const double before =
        test::medianToneAmplitude(left, kRate, 440, onset + kRate * 4 / 10, kRate / 4, 2205, &beforeWindows);
    const double after =
        test::medianToneAmplitude(left, kRate, 440, onset + kRate * 11 / 10, kRate / 4, 2205, &afterWindows);
    QVERIFY2(beforeWindows >= 3 && afterWindows >= 3,
             qPrintable(QStringLiteral("%1 and %2 windows without a dropout").arg(beforeWindows).arg(afterWindows)));
    QVERIFY2(qAbs(before - 0.52) < 0.52 * 0.02, qPrintable(QString::number(before)));
    QVERIFY2(qAbs(after - 0.26) < 0.26 * 0.02, qPrintable(QString::number(after)));
}

// 400 ms of tone queued before a single write, then the volume changes.
// At the output, the whole queue is heard at the new volume (a mute is
// silence); the mirror's default keeps the volume each block came with.
void TestAudioPlayer::queuedSoundAndAVolumeChange_data()
{
    QTest::addColumn<bool>("atOutput");
    QTest::addColumn<float>("volume");
    QTest::addColumn<double>("peak"); // of what the monitor hears
    QTest::newRow("at output, muted") << true << 0.0f << 0.0;
    QTest::newRow("at output, half") << true << 0.5f << 0.5 * 0.65 * 0.5;
    QTest::newRow("at output, unchanged") << true << 1.0f << 0.65 * 0.5;
    QTest::newRow("on arrival, half") << false << 0.5f << 0.65 * 0.5;
}

void TestAudioPlayer::queuedSoundAndAVolumeChange()
{
    QFETCH(bool, atOutput);
    QFETCH(float, volume);
    QFETCH(double, peak);
    AudioPlayer p;
    p.configure(kRate, 2);
    p.setGainAtOutput(atOutput);
    QCOMPARE(p.gainAtOutput(), atOutput);
    test::PulseRecorder rec(*m_pulse);
    QString error;
    QVERIFY2(rec.start(m_pulse->monitorOf(m_pulse->defaultSink()), kRate, 2, &error), qPrintable(error));
    QTest::qWait(100);
    p.start();
    qint64 frame = 0;
    // No event loop runs between these calls: nothing is written yet.
    for (int i = 0; i < 40; ++i) {
        QByteArray b(441 * 2 * 4, Qt::Uninitialized);
        auto *f = reinterpret_cast<float *>(b.data());
        for (int k = 0; k < 441; ++k, ++frame)
            f[2 * k] = f[2 * k + 1] = 0.5f * float(std::sin(2.0 * M_PI * 1000.0 * double(frame) / kRate));
        p.play(b);
    }
    if (atOutput) { // queued as given: no gain, no fade-in yet
        float queuedPeak = 0.f;
        for (float s : floats(p.bufferedData()))
            queuedPeak = std::max(queuedPeak, std::fabs(s));
        QVERIFY2(qAbs(queuedPeak - 0.5f) < 0.001f, qPrintable(QString::number(queuedPeak)));
    }
    p.setVolume(volume);
    QVERIFY(QTest::qWaitFor([&] { return p.bufferedBytes() == 0; }, 30000));
    QTest::qWait(1500); // through the sink's buffer
    const QByteArray recorded = rec.stop();
    p.stop();
    const auto left = test::channelOf(recorded, 2, 0);
    float heard = 0.f;
    for (float s : left)
        heard = std::max(heard, std::fabs(s));
    if (peak == 0.0)
        QCOMPARE(heard, 0.f);
    else
        QVERIFY2(qAbs(heard - peak) < peak * 0.02, qPrintable(QString::number(heard)));
}

void TestAudioPlayer::unsupportedFormatIsRefused()
{
    AudioPlayer p;
    p.configure(0, 2);
    p.configure(44100, 0);
    p.configure(44100, 64);
    QCOMPARE(p.sizes().maxBufferBytes, 176400);
    QCOMPARE(p.sizes().fadeInSamples, quint64(17640));
}

void TestAudioPlayer::outputDeviceRemovedMidPlay()
{
    LogCapture log;
    AudioPlayer p;
    QStringList errors;
    connect(&p, &AudioPlayer::playbackError, this, [&errors](const QString &m) { errors << m; });
    p.start();
    qint64 frame = 0;
    feedTone(p, 440.0, 0.5f, 300, frame);
    // The only output goes away: every recovery finds no device at all.
    QByteArray modules;
    QCOMPARE(m_pulse->pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")}, &modules), 0);
    QString sinkModule;
    for (const QByteArray &line : modules.split('\n'))
        if (line.contains("module-null-sink"))
            sinkModule = QString::fromLatin1(line.split('\t').first());
    QVERIFY(!sinkModule.isEmpty());
    QCOMPARE(m_pulse->pactl({QStringLiteral("unload-module"), sinkModule}), 0);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 8000 && !p.isFailed()) {
        p.play(constantBlock(441, 0.1f));
        QTest::qWait(10);
    }
    QVERIFY2(p.isFailed(), qPrintable(log.lines().join(QLatin1Char('\n'))));
    QVERIFY(!p.hasSink());
    QVERIFY(errors.contains(QStringLiteral("No audio output device available")));
    QVERIFY(log.count(QStringLiteral("AudioPlayer: no audio output device available")) >= 1);
    // No device: start reports it and stays stopped.
    p.start();
    QVERIFY(!p.isPlaying());
    QCOMPARE(errors.last(), QStringLiteral("AudioPlayer: failed to create audio sink"));
    // An output appears again: configure (as the next SETUP does) recovers.
    QCOMPARE(m_pulse->pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                             QStringLiteral("sink_name=") + m_pulse->defaultSink(),
                             QStringLiteral("format=float32le"), QStringLiteral("rate=44100"),
                             QStringLiteral("channels=2")}),
             0);
    // Qt's sink waits without end for a stream on a device its list still
    // holds from before; the new sink must be in the list before the player
    // opens it.
    const QByteArray sinkId = m_pulse->defaultSink().toUtf8();
    QTRY_VERIFY_WITH_TIMEOUT(QMediaDevices::defaultAudioOutput().id() == sinkId, 5000);
    QTest::qWait(200);
    p.configure(kRate, 2);
    QVERIFY(p.isPlaying());
    QVERIFY(!p.isFailed());
    p.stop();
}

void TestAudioPlayer::daemonStoppedMidPlay()
{
    LogCapture log;
    AudioPlayer p;
    QStringList errors;
    connect(&p, &AudioPlayer::playbackError, this, [&errors](const QString &m) { errors << m; });
    p.start();
    qint64 frame = 0;
    feedTone(p, 440.0, 0.5f, 400, frame);
    m_pulse->kill();
    // Keep feeding as the decoder would; the player must neither crash nor
    // keep a dangling sink. It retries, then gives up and says so.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 8000 && !p.isFailed()) {
        p.play(constantBlock(441, 0.1f));
        QTest::qWait(10);
    }
    QVERIFY2(p.isFailed(), qPrintable(log.lines().join(QLatin1Char('\n'))));
    QVERIFY(!p.isPlaying());
    QVERIFY(!p.hasSink());
    QVERIFY(!errors.isEmpty());
    QVERIFY(errors.last().startsWith(QStringLiteral("AudioPlayer: audio output failed")));
    QCOMPARE(log.count(QStringLiteral("AudioPlayer: max recovery attempts reached, giving up")), 1);
    p.play(constantBlock(441, 0.1f));
    QCOMPARE(p.bufferedBytes(), 0);

    // The daemon comes back: the next start plays again and is heard.
    QString error;
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    test::PulseRecorder rec(*m_pulse);
    QVERIFY2(rec.start(m_pulse->monitorOf(m_pulse->defaultSink()), kRate, 2, &error), qPrintable(error));
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < 10000) {
        p.start();
        if (p.isPlaying())
            break;
        QTest::qWait(250);
    }
    QVERIFY(p.isPlaying());
    QVERIFY(!p.isFailed());
    feedTone(p, 440.0, 0.5f, 800, frame);
    QTest::qWait(300);
    const QByteArray recorded = rec.stop();
    p.stop();
    const auto left = test::channelOf(recorded, 2, 0);
    const qsizetype onset = test::firstAbove(left, 1e-3f);
    QVERIFY2(onset >= 0, "no sound after the daemon came back");
    int windows = 0;
    QVERIFY(qAbs(test::medianFrequency(left, kRate, onset + kRate / 4, kRate / 4, 2205, &windows) - 440.0) < 2.0);
    QVERIFY2(windows >= 3, qPrintable(QStringLiteral("%1 windows without a dropout").arg(windows)));
}

VELMARINTH_TEST_MAIN_CORE(TestAudioPlayer)
#include "tst_audio_player.moc"
