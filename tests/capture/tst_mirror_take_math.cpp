// The mirror take's rules as tables: where the phone picture lies on the
// canvas, phone audio to 16-bit PCM, the microphone gap, leading and trailing
// silence, the merge's time correction and limit, and the exact ffmpeg
// argument lists.

#include "recording/capture/MirrorTakeMath.h"
#include "tests/support/TestMain.h"

#include <QtEndian>

#include <cstring>
#include <limits>

using namespace velmarinth::recording::mirrortake;

// Pins the pure arithmetic and argument lists of a mirror take with exact expected values, without
// recording anything or starting ffmpeg. Qt Test runs each _data slot first to build a table, then
// calls the slot of the same name once per row, so the names must stay paired and the QFETCH names
// and types must match the columns. The audio rows share one scale: 44100 samples a second of 16
// bits, which is 88.2 bytes a millisecond for the mono microphone and 176.4 for stereo system
// audio. Byte counts must land on whole samples or frames.
class TstMirrorTakeMath : public QObject {
    Q_OBJECT

private slots:
    void canvasFit_data();
    void canvasFit();
    void floatToS16Samples_data();
    void floatToS16Samples();
    void floatBufferConversion();
    void micGap_data();
    void micGap();
    void leadingSilence_data();
    void leadingSilence();
    void micPlacement_data();
    void micPlacement();
    void trailingTargets();
    void syncFactors_data();
    void syncFactors();
    void mergeTimeouts_data();
    void mergeTimeouts();
    void encoderArgumentList();
    void mergeArgumentLists_data();
    void mergeArgumentLists();
};

void TstMirrorTakeMath::canvasFit_data()
{
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QRect>("expected");
    // 499.05 truncated to 499, made even.
    QTest::newRow("portrait phone") << QSize(1170, 2532) << QRect(711, 0, 498, 1080);
    // 887.2 truncated to 887, made even.
    QTest::newRow("landscape phone") << QSize(2532, 1170) << QRect(0, 97, 1920, 886);
    // Same shape as the 1920x1080 canvas, so a scale of 1.5 fills it and leaves no bars.
    QTest::newRow("exactly 16:9") << QSize(1280, 720) << QRect(0, 0, 1920, 1080);
    // The height limits the scale: 1080 wide leaves 840 columns, split into 420 on each side.
    QTest::newRow("square") << QSize(1000, 1000) << QRect(420, 0, 1080, 1080);
    // At full height the width would be 1080 / 4000 = 0.27, which truncates to 0, so the result is
    // a null rectangle and not a zero-width one at some offset.
    QTest::newRow("sliver too thin to draw") << QSize(1, 4000) << QRect();
    // A zero size has no aspect ratio to scale by; the null rectangle is the answer here too.
    QTest::newRow("empty picture") << QSize(0, 0) << QRect();
}

void TstMirrorTakeMath::canvasFit()
{
    QFETCH(QSize, picture);
    QFETCH(QRect, expected);
    QCOMPARE(fitIntoCanvas(picture), expected);
}

void TstMirrorTakeMath::floatToS16Samples_data()
{
    QTest::addColumn<float>("in");
    QTest::addColumn<int>("out");
    // Input is clamped to -1..1 before scaling by 32767, so loud samples flatten at the limit and
    // do not wrap round to the opposite sign.
    QTest::newRow("over full scale") << 1.5f << 32767;
    // The negative limit is -32767, not -32768, which keeps the scale symmetric.
    QTest::newRow("below full scale") << -2.0f << -32767;
    // 0.5 * 32767 = 16383.5, and the fraction is cut off, not rounded.
    QTest::newRow("half, truncated") << 0.5f << 16383;
    QTest::newRow("minus half, toward zero") << -0.5f << -16383;
    QTest::newRow("full scale") << 1.0f << 32767;
    QTest::newRow("zero") << 0.0f << 0;
    // 0.00002 * 32767 is about 0.66, still short of one step.
    QTest::newRow("below one step") << 0.00002f << 0;
    // NaN passes through ordinary comparisons unclamped, and converting it to an integer is
    // undefined in C++, so it needs its own answer: silence.
    QTest::newRow("not a number") << std::numeric_limits<float>::quiet_NaN() << 0;
    QTest::newRow("infinity") << std::numeric_limits<float>::infinity() << 32767;
}

void TstMirrorTakeMath::floatToS16Samples()
{
    QFETCH(float, in);
    QFETCH(int, out);
    // The cast makes both sides int, since QCOMPARE wants matching types.
    QCOMPARE(int(floatToS16(in)), out);
}

void TstMirrorTakeMath::floatBufferConversion()
{
    const float samples[] = {0.25f, -0.25f, 1.5f, -2.0f};
    QByteArray in(reinterpret_cast<const char *>(samples), sizeof samples);
    // The input is now 18 bytes: four whole floats and two stray bytes, which must add nothing to
    // the output.
    in.append("\x01\x02", 2); // a partial sample at the end is not a sample
    const QByteArray out = floatToS16(in);
    QCOMPARE(out.size(), 8);
    // Read as little-endian because the merge hands the track to ffmpeg as s16le. 0.25 * 32767 =
    // 8191.75, truncated to 8191.
    QCOMPARE(qFromLittleEndian<qint16>(out.constData() + 0), qint16(8191));
    QCOMPARE(qFromLittleEndian<qint16>(out.constData() + 2), qint16(-8191));
    QCOMPARE(qFromLittleEndian<qint16>(out.constData() + 4), qint16(32767));
    QCOMPARE(qFromLittleEndian<qint16>(out.constData() + 6), qint16(-32767));
    // Three bytes are less than one float, so nothing comes out.
    QVERIFY(floatToS16(QByteArray("abc")).isEmpty());
}

// The gap is what the microphone should have delivered since its first buffer, less what is
// written and what is just arriving. In the first row (4020 - 2000) * 88.2 = 178164, less 88200
// and 1764, leaves 88200 bytes, one second of silence.
void TstMirrorTakeMath::micGap_data()
{
    QTest::addColumn<qint64>("takeMs");
    QTest::addColumn<qint64>("firstMs");
    QTest::addColumn<qint64>("written");
    QTest::addColumn<qint64>("buffer");
    QTest::addColumn<qint64>("gap");
    // The microphone began 2 s in, wrote 1 s (88200 bytes), then fell silent
    // for about a second: the next buffer (20 ms) arrives at 4.02 s.
    QTest::newRow("one second out") << qint64(4020) << qint64(2000) << qint64(88200) << qint64(1764) << qint64(88200);
    // Exactly the threshold is not padded; an odd gap is made even.
    QTest::newRow("0.75 s is not padded") << qint64(2750) << qint64(0) << qint64(176400) << qint64(0) << qint64(0);
    // 2751 * 88.2 = 242638.2, less 176400, leaves 66238.2 bytes against a threshold of 66150. The
    // whole gap is padded, not just the part above the threshold.
    QTest::newRow("just over 0.75 s") << qint64(2751) << qint64(0) << qint64(176400) << qint64(0) << qint64(66238);
    // 4000 ms since the first buffer is 352800 bytes, exactly what is written plus the buffer in
    // hand.
    QTest::newRow("in step") << qint64(5000) << qint64(1000) << qint64(352800 - 1764) << qint64(1764) << qint64(0);
    // Only 88200 bytes are due but more are there; the negative difference must come out as 0, not
    // as a negative length.
    QTest::newRow("ahead of the clock") << qint64(1000) << qint64(0) << qint64(200000) << qint64(1764) << qint64(0);
}

void TstMirrorTakeMath::micGap()
{
    QFETCH(qint64, takeMs);
    QFETCH(qint64, firstMs);
    QFETCH(qint64, written);
    QFETCH(qint64, buffer);
    QFETCH(qint64, gap);
    QCOMPARE(micGapBytes(takeMs, firstMs, written, buffer), gap);
}

void TstMirrorTakeMath::leadingSilence_data()
{
    QTest::addColumn<qint64>("firstMs");
    QTest::addColumn<qint64>("system");
    QTest::addColumn<qint64>("mic");
    // 2500 ms * 176.4 = 441000 bytes of stereo and 2500 * 88.2 = 220500 of mono.
    QTest::newRow("2.5 s") << qint64(2500) << qint64(441000) << qint64(220500);
    QTest::newRow("80 ms: none") << qint64(80) << qint64(0) << qint64(0);
    // The limit itself gets no silence; padding begins above 100 ms.
    QTest::newRow("100 ms: none") << qint64(100) << qint64(0) << qint64(0);
    // 101 ms is 17816.4 bytes of stereo (17816, a whole frame) and 8908.2 of mono.
    QTest::newRow("101 ms") << qint64(101) << qint64(17816) << qint64(8908);
    // 1.001 s: 176576.4 -> 176576 stereo; 88288.2 -> 88288 mono.
    QTest::newRow("aligned") << qint64(1001) << qint64(176576) << qint64(88288);
    // A first time of -1 means no buffer came, so there is nothing to pad in front of.
    QTest::newRow("never") << qint64(-1) << qint64(0) << qint64(0);
}

void TstMirrorTakeMath::leadingSilence()
{
    QFETCH(qint64, firstMs);
    QFETCH(qint64, system);
    QFETCH(qint64, mic);
    QCOMPARE(systemLeadingSilenceBytes(firstMs), system);
    QCOMPARE(micLeadingSilenceBytes(firstMs), mic);
    // A stereo frame is 4 bytes and a mono sample 2. Silence of any other length would shift all
    // the audio after it, swapping channels or splitting samples.
    QCOMPARE(systemLeadingSilenceBytes(firstMs) % 4, 0);
    QCOMPARE(micLeadingSilenceBytes(firstMs) % 2, 0);
}

void TstMirrorTakeMath::micPlacement_data()
{
    QTest::addColumn<qint64>("track");
    QTest::addColumn<qint64>("silence");
    QTest::addColumn<qint64>("buffer");
    QTest::addColumn<qint64>("takeMs");
    QTest::addColumn<qint64>("placedSilence");
    QTest::addColumn<qint64>("drop");
    // 1.5 s the server kept while the take started, delivered 10 ms in:
    // all but its last 10 ms is from before the take.
    QTest::newRow("backlog at the start") << qint64(0) << qint64(0) << qint64(132300) << qint64(10) << qint64(0)
                                          << qint64(132300 - 882);
    // The rest of the burst, 2 ms later: only 2 ms of it fits.
    QTest::newRow("rest of the burst") << qint64(882) << qint64(0) << qint64(13230) << qint64(12) << qint64(0)
                                       << qint64(13230 - 176);
    // A buffer older than the whole take goes entirely.
    QTest::newRow("wholly before the take") << qint64(882) << qint64(0) << qint64(8820) << qint64(10) << qint64(0)
                                            << qint64(8820);
    // Steady delivery keeps everything.
    QTest::newRow("in step") << qint64(88200) << qint64(0) << qint64(1764) << qint64(1020) << qint64(0) << qint64(0);
    // The track ends 8200 bytes short of the 89964 due at 1020 ms. Placement only trims and never
    // pads; filling a shortfall is left to the micGapBytes rule.
    QTest::newRow("behind the clock") << qint64(80000) << qint64(0) << qint64(1764) << qint64(1020) << qint64(0)
                                      << qint64(0);
    // The clock's whole milliseconds: 1 ms past it is in step, 3 ms is not.
    QTest::newRow("1 ms ahead") << qint64(88200) << qint64(0) << qint64(1764 + 88) << qint64(1020) << qint64(0)
                                << qint64(0);
    // Once past the tolerance the whole excess goes, 264 bytes, bringing the track back to the
    // clock and not merely to the edge of the tolerance.
    QTest::newRow("3 ms ahead") << qint64(88200) << qint64(0) << qint64(1764 + 264) << qint64(1020) << qint64(0)
                                << qint64(264);
    // A microphone switched on mid-take: its first buffer (20 ms) was heard
    // in the 20 ms before it arrived, 3 s in: 2.98 s of silence before it.
    QTest::newRow("mid-take start") << qint64(0) << qint64(264600) << qint64(1764) << qint64(3000) << qint64(262836)
                                    << qint64(0);
    // Leading silence would push a backlog past the clock: the silence
    // shrinks first, then the buffer's front goes.
    QTest::newRow("silence shrinks first") << qint64(0) << qint64(26460) << qint64(44100) << qint64(400)
                                           << qint64(0) << qint64(44100 - 35280);
    // The odd last byte is discarded first, leaving 10000. At 1 ms only 88 bytes fit, so 9912 are
    // dropped from the front.
    QTest::newRow("odd sizes stay whole samples") << qint64(0) << qint64(0) << qint64(10001) << qint64(1) << qint64(0)
                                                  << qint64(10000 - 88);
}

void TstMirrorTakeMath::micPlacement()
{
    QFETCH(qint64, track);
    QFETCH(qint64, silence);
    QFETCH(qint64, buffer);
    QFETCH(qint64, takeMs);
    QFETCH(qint64, placedSilence);
    QFETCH(qint64, drop);
    // The clock is passed in as a byte position, so track, silence and buffer can be compared with
    // it directly.
    const MicPlacement placement = placeMicBuffer(track, silence, buffer, micBytesAt(takeMs));
    QCOMPARE(placement.silence, placedSilence);
    QCOMPARE(placement.drop, drop);
    QCOMPARE(placement.drop % 2, 0);
    // Whatever is dropped, the track then ends in step with the clock.
    QVERIFY(track + placement.silence + (buffer & ~qint64(1)) - placement.drop
            <= micBytesAt(takeMs) + kMicAheadToleranceBytes);
}

void TstMirrorTakeMath::trailingTargets()
{
    // 7 s * 176400 bytes a second of stereo; the microphone target below is half of that.
    QCOMPARE(systemTargetBytes(7.0), qint64(1234800));
    QCOMPARE(micTargetBytes(7.0), qint64(617400));
    // 10.0001 s: 1764017.64 -> 1764016 (4-aligned); 882008.82 -> 882008.
    QCOMPARE(systemTargetBytes(10.0001), qint64(1764016));
    QCOMPARE(micTargetBytes(10.0001), qint64(882008));
    QCOMPARE(systemTargetBytes(0.0), qint64(0));
    // A negative duration is treated as an empty take, so it cannot yield a negative byte count.
    QCOMPARE(micTargetBytes(-3.0), qint64(0));
}

// The factor is the take's duration over the video's nominal length at 30 frames a second: 900
// frames are 30 s, and 31 / 30 = 1.033333. A difference of 0.05 s or less is left alone, as with
// 300 frames in 10.02 s.
void TstMirrorTakeMath::syncFactors_data()
{
    QTest::addColumn<qint64>("frames");
    QTest::addColumn<double>("duration");
    QTest::addColumn<QString>("text");
    QTest::newRow("900 frames in 31.0 s") << qint64(900) << 31.0 << QStringLiteral("1.033333");
    QTest::newRow("300 frames in 10.02 s") << qint64(300) << 10.02 << QStringLiteral("1.000000");
    // Zero frames would mean dividing by zero, so the factor stays neutral.
    QTest::newRow("no frames") << qint64(0) << 12.5 << QStringLiteral("1.000000");
    // So short a video says little about the pace; the plain ratio would stretch it fifty times.
    QTest::newRow("3 frames (0.1 s nominal)") << qint64(3) << 5.0 << QStringLiteral("1.000000");
    // 330 frames are 11 s, so the factor also works downwards: 10 / 11.
    QTest::newRow("video longer than the take") << qint64(330) << 10.0 << QStringLiteral("0.909091");
    // 298 frames are 9.933 s, 0.067 s short and so just beyond the tolerance: 10 / 9.933 =
    // 1.006711.
    QTest::newRow("a frame short of 0.05 s") << qint64(298) << 10.0 << QStringLiteral("1.006711");
}

void TstMirrorTakeMath::syncFactors()
{
    QFETCH(qint64, frames);
    QFETCH(double, duration);
    QFETCH(QString, text);
    // Compared as the text ffmpeg receives, with six decimals, which also avoids comparing doubles
    // exactly.
    QCOMPARE(factorText(syncFactor(frames, duration)), text);
}

// The rows fit two minutes plus half the take's length, capped at one hour: 600 s gives 120 + 300
// = 420 s, while 7000 s would give 3620 s and is held to 3600. A negative length counts as zero.
void TstMirrorTakeMath::mergeTimeouts_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("ms");
    QTest::newRow("empty take") << 0.0 << 120000;
    QTest::newRow("10 minutes") << 600.0 << 420000;
    QTest::newRow("one hour and more") << 7000.0 << 3600000;
    QTest::newRow("negative") << -5.0 << 120000;
}

void TstMirrorTakeMath::mergeTimeouts()
{
    QFETCH(double, seconds);
    QFETCH(int, ms);
    QCOMPARE(mergeTimeoutMs(seconds), ms);
}

void TstMirrorTakeMath::encoderArgumentList()
{
    // Raw video carries no header, so format, pixel layout, size and rate must all stand before
    // -i; after it they would apply to the output. No argument contains the | used as separator.
    const QStringList expected = QStringLiteral(
                                     "-y|-f|rawvideo|-pixel_format|rgb24|-video_size|1920x1080|-framerate|30|-i|pipe:0|"
                                     "-c:v|libx264|-profile:v|main|-pix_fmt|yuv420p|-preset|veryfast|-b:v|12M|/s/t/_video_only.mp4")
                                     .split(QLatin1Char('|'));
    QCOMPARE(encoderArguments(QStringLiteral("/s/t/_video_only.mp4"), QSize(1920, 1080), QStringLiteral("veryfast")),
             expected);
}

// Order matters in these lists. -itsscale stands before the first -i and so stretches only the
// video's timestamps, which lets the picture be copied without encoding it again. Each raw audio
// input needs its own format, rate and channel count in front of it.
void TstMirrorTakeMath::mergeArgumentLists_data()
{
    QTest::addColumn<bool>("system");
    QTest::addColumn<bool>("mic");
    QTest::addColumn<QString>("expected");
    // The filter's [1:a] and [2:a] count inputs from 0, the video, so system audio must come
    // before the microphone. Mixed sound is a filter output, hence the explicit -map for both
    // streams.
    QTest::newRow("system audio and microphone")
        << true << true
        << QStringLiteral("-y|-itsscale|1.033333|-i|V|-f|s16le|-ar|44100|-ac|2|-i|S|-f|s16le|-ar|44100|-ac|1|-i|M|"
                          "-c:v|copy|-filter_complex|[2:a]highpass=f=80,volume=0.9[micfilt];[1:a]volume=0.85[sysduck];"
                          "[sysduck][micfilt]amix=inputs=2:duration=longest:dropout_transition=0[aout]|-map|0:v|-map|[aout]|"
                          "-c:a|aac|-b:a|192k|-movflags|+faststart|R");
    QTest::newRow("system audio only")
        << true << false
        << QStringLiteral("-y|-itsscale|1.033333|-i|V|-f|s16le|-ar|44100|-ac|2|-i|S|-c:v|copy|-c:a|aac|-b:a|192k|"
                          "-movflags|+faststart|R");
    // The microphone is now the second input and stays mono; with one track there is no mixing, so
    // the filters and the -map options are absent.
    QTest::newRow("microphone only")
        << false << true
        << QStringLiteral("-y|-itsscale|1.033333|-i|V|-f|s16le|-ar|44100|-ac|1|-i|M|-c:v|copy|-c:a|aac|-b:a|192k|"
                          "-movflags|+faststart|R");
}

void TstMirrorTakeMath::mergeArgumentLists()
{
    QFETCH(bool, system);
    QFETCH(bool, mic);
    QFETCH(QString, expected);
    MergePaths paths;
    paths.video = QStringLiteral("V");
    paths.systemAudio = system ? QStringLiteral("S") : QString();
    // A default QString marks a track that is not there, and its input must then vanish from the
    // list.
    paths.micAudio = mic ? QStringLiteral("M") : QString();
    paths.recording = QStringLiteral("R");
    QCOMPARE(mergeArguments(paths, QStringLiteral("1.033333")), expected.split(QLatin1Char('|')));
}

VELMARINTH_TEST_MAIN_CORE(TstMirrorTakeMath)
#include "tst_mirror_take_math.moc"
