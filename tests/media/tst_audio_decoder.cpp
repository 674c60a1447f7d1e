// The audio decoder: which libavcodec decoder each codec type opens, real
// AAC-LC and ALAC streams made by the ffmpeg program (ALAC bit-exact against
// ffmpeg's own decode), resampling to 44100 Hz, hostile input, and the
// error-reset and AAC-ELD candidate counters driven through a scripted codec.

#include "foundation/ThreadHandOff.h"
#include "media/AudioDecoder.h"
#include "tests/media/AudioTestMedia.h"
#include "tests/support/AudioAnalysis.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <cmath>
#include <cstring>
#include <mutex>

using namespace velmarinth;
using velmarinth::test::LogCapture;

namespace {

// Gathers what a decoder emits. The bytes of all blocks are joined, but rate and channels hold
// only the latest block's values, so a test that changes format midway sees the last one.
struct Collected {
    QByteArray pcm;
    int blocks = 0;
    int rate = 0;
    int channels = 0;
};

// The direct connection runs the lambda inside the emitting call, so a test can check c as soon as
// decode() returns, with no event loop. c is captured by reference and must outlive the last
// decode() on d.
void collect(AudioDecoder &d, Collected &c)
{
    QObject::connect(&d, &AudioDecoder::audioDecoded, &d,
                     [&c](const QByteArray &pcm, int rate, int ch) {
                         c.pcm += pcm;
                         ++c.blocks;
                         c.rate = rate;
                         c.channels = ch;
                     },
                     Qt::DirectConnection);
}

// A frame the scripted codec hands out.
struct FrameSpec {
    AVSampleFormat format;
    int rate;
    int channels;
    int samples;
};

// The codec's two calls answer from a script; the decoder around them (its
// counters, re-opening, candidates, resampling) is the real one.
class ScriptedDecoder : public AudioDecoder {
public:
    // Stays in force for every packet until a test changes it: 0 accepts the packet, a negative
    // AVERROR refuses it.
    int sendResult = 0;
    QList<FrameSpec> frames;   // handed out, one per receive call, before EAGAIN
    int receiveError = 0;      // non-zero: the receive call fails with it once
    int sendCalls = 0;

protected:
    // Neither the context nor the packet is looked at, which is why the tests can pass "x" as a
    // packet.
    int sendPacketToCodec(AVCodecContext *, const AVPacket *) override
    {
        ++sendCalls;
        return sendResult;
    }
    int receiveFrameFromCodec(AVCodecContext *, AVFrame *f) override
    {
        if (receiveError) {
            const int e = receiveError;
            receiveError = 0;
            return e;
        }
        // EAGAIN is libavcodec's way of asking for more input. An empty list therefore plays an
        // accepted packet that gives no output, the "silent" packet of the AAC-ELD tests.
        if (frames.isEmpty())
            return AVERROR(EAGAIN);
        const FrameSpec s = frames.takeFirst();
        f->format = s.format;
        f->sample_rate = s.rate;
        f->nb_samples = s.samples;
        // Format, sample count and channel layout must all be set before av_frame_get_buffer(),
        // which sizes the buffers from them.
        av_channel_layout_default(&f->ch_layout, s.channels);
        if (av_frame_get_buffer(f, 0) < 0)
            return AVERROR(ENOMEM);
        // The new buffers hold undefined bytes, so they are zeroed to silence. Planar audio has
        // one buffer per channel and packed audio a single one: stereo FLTP clears two here,
        // stereo FLT one.
        for (int p = 0; p < AV_NUM_DATA_POINTERS && f->buf[p]; ++p)
            std::memset(f->buf[p]->data, 0, f->buf[p]->size);
        return 0;
    }
};

// Asks the installed FFmpeg whether its own AAC decoder opens with this configuration. The AAC-ELD
// test picks its expected path from the answer, so it holds whether or not the library accepts the
// candidate. An empty asc opens the decoder without extradata.
bool nativeAacOpens(const QByteArray &asc)
{
    const AVCodec *codec = avcodec_find_decoder_by_name("aac");
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (!asc.isEmpty()) {
        // libavcodec may read past the end of extradata, so the zeroed padding is required. The
        // block must come from the av_malloc family because the context takes it over.
        auto *buf = static_cast<uint8_t *>(av_mallocz(size_t(asc.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(buf, asc.constData(), size_t(asc.size()));
        ctx->extradata = buf;
        ctx->extradata_size = int(asc.size());
    }
    const bool ok = avcodec_open2(ctx, codec, nullptr) >= 0;
    // Frees the extradata along with the context, also when opening failed, so buf needs no free
    // of its own.
    avcodec_free_context(&ctx);
    return ok;
}

} // namespace

// Qt Test runs the private slots in the order declared, initTestCase() first, and calls a slot
// once for each row of its _data() partner. Apart from the AAC packets made at the start, each
// test builds its own decoder and counters.
class TestAudioDecoder : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void opensDecoderForCodecType_data();
    void opensDecoderForCodecType();
    void aacLcToneDecodes();
    void aacAt48000IsResampledTo44100();
    void alacIsBitExactAgainstFfmpeg_data();
    void alacIsBitExactAgainstFfmpeg();
    void unsupportedFormatOpensNothing();
    void hostileBytesDoNotCrash();
    void fiftyConsecutiveFailuresReopenOnce();
    void eldCandidatesAdvanceEvery200SilentPackets();
    void decodedOutputKeepsTheCandidate();
    void resamplerFollowsAFormatChange();
    void runsOnItsOwnThread();

private:
    QTemporaryDir m_dir;
    // Encoded once in initTestCase() and only read afterwards, so the tests that share it do not
    // depend on each other's order.
    test::EncodedAudio m_aac;
    QString m_aacPath;
};

// A failure here makes Qt Test skip the remaining tests, so they can rely on m_aac being filled.
void TestAudioDecoder::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_aacPath = m_dir.filePath(QStringLiteral("tone-aac.m4a"));
    QString error;
    QVERIFY2(test::encodeSine(m_aacPath, QStringLiteral("aac"), 1000, 44100, 2, 1.0, &error), qPrintable(error));
    QVERIFY2(test::demuxPackets(m_aacPath, &m_aac, &error), qPrintable(error));
    QCOMPARE(m_aac.codec, QStringLiteral("aac"));
    // One second at 44100 Hz in packets of 1024 samples is about 43 packets, so 40 leaves a little
    // room.
    QVERIFY(m_aac.packets.size() > 40);
}

void TestAudioDecoder::opensDecoderForCodecType_data()
{
    QTest::addColumn<int>("codecType");
    QTest::addColumn<QString>("decoder");
    QTest::addColumn<int>("candidates");
    // Debian's FFmpeg has neither libfdk_aac nor aac_at: both are skipped.
    QTest::newRow("1 = AAC-LC") << 1 << "aac" << 0;
    QTest::newRow("0 = other, as AAC-LC") << 0 << "aac" << 0;
    QTest::newRow("96 = other, as AAC-LC") << 96 << "aac" << 0;
    QTest::newRow("2 = ALAC") << 2 << "alac" << 0;
    // Only AAC-ELD has configurations to try in turn. Its four are the indexes 0 to 3 that
    // eldCandidatesAdvanceEvery200SilentPackets() walks through.
    QTest::newRow("8 = AAC-ELD") << 8 << "aac" << 4;
}

void TestAudioDecoder::opensDecoderForCodecType()
{
    QFETCH(int, codecType);
    QFETCH(QString, decoder);
    QFETCH(int, candidates);
    AudioDecoder d;
    QCOMPARE(d.counters().decoderName, QString());
    d.configure(codecType, 44100, 2, codecType == 2 ? 352 : 480);
    QCOMPARE(d.counters().decoderName, decoder);
    QCOMPARE(int(d.strategies().size()), candidates);
    QCOMPARE(d.counters().strategyIndex, 0);
    // This list holds the names to try, not the one that opened: for the AAC-LC rows it ends in
    // aac_at although the decoder opened is aac.
    QCOMPARE(AudioDecoder::candidateDecoders(codecType).last(), codecType == 2 ? QStringLiteral("alac")
                                                                 : codecType == 8 ? QStringLiteral("aac")
                                                                                  : QStringLiteral("aac_at"));
}

void TestAudioDecoder::aacLcToneDecodes()
{
    AudioDecoder d;
    Collected c;
    collect(d, c);
    d.configure(1, 44100, 2, 1024);
    for (const QByteArray &p : m_aac.packets)
        d.decode(p);
    const auto k = d.counters();
    QCOMPARE(k.framesIn, quint64(m_aac.packets.size()));
    QCOMPARE(k.errorCount, 0);
    // Up to two packets may pass without giving a frame, as a decoder can hold back output at the
    // start.
    QVERIFY(k.decodedCount >= m_aac.packets.size() - 2);
    QCOMPARE(c.rate, 44100);
    QCOMPARE(c.channels, 2);
    // 1024 samples per packet, two channels, four bytes each.
    QCOMPARE(c.pcm.size() % 8, qsizetype(0));
    // A stereo float frame is 8 bytes. The bound lets one packet's worth be missing: 43 decoded
    // packets must give at least 42 x 1024 = 43008 frames.
    QVERIFY(c.pcm.size() / 8 >= qsizetype(k.decodedCount) * 1024 - 1024);

    const auto left = test::channelOf(c.pcm, 2, 0);
    const auto right = test::channelOf(c.pcm, 2, 1);
    // Skips four packets' worth of samples, where the codec is still settling, then measures half
    // a second. The window ends at frame 26146, well inside the one-second tone.
    const qsizetype from = 4096, n = 22050;
    QVERIFY(qAbs(test::zeroCrossingFrequency(left, 44100, from, n) - 1000.0) < 2.0);
    // ffmpeg's sine has amplitude 1/8.
    QVERIFY2(qAbs(test::toneAmplitude(left, 44100, 1000, from, n) - 0.125) < 0.005,
             qPrintable(QString::number(test::toneAmplitude(left, 44100, 1000, from, n))));
    QVERIFY(qAbs(test::toneAmplitude(right, 44100, 1000, from, n) - 0.125) < 0.005);
}

void TestAudioDecoder::aacAt48000IsResampledTo44100()
{
    const QString path = m_dir.filePath(QStringLiteral("tone48.m4a"));
    QString error;
    QVERIFY2(test::encodeSine(path, QStringLiteral("aac"), 1500, 48000, 2, 1.0, &error), qPrintable(error));
    test::EncodedAudio enc;
    QVERIFY2(test::demuxPackets(path, &enc, &error), qPrintable(error));
    AudioDecoder d;
    Collected c;
    collect(d, c);
    d.configure(1, 48000, 2, 1024);
    for (const QByteArray &p : enc.packets)
        d.decode(p);
    QCOMPARE(c.rate, 44100);
    QCOMPARE(c.channels, 2);
    const qsizetype frames48 = qsizetype(d.counters().decodedCount) * 1024;
    const qsizetype frames44 = c.pcm.size() / 8;
    // 47 decoded packets are 48128 frames at 48000 Hz, which should become about 44218 at 44100
    // Hz. The 64 frames of slack cover what the resampler still holds at the end.
    QVERIFY2(qAbs(double(frames44) - double(frames48) * 44100.0 / 48000.0) < 64,
             qPrintable(QStringLiteral("%1 vs %2").arg(frames44).arg(frames48)));
    const auto left = test::channelOf(c.pcm, 2, 0);
    // The pitch proves that samples were really converted: the same samples merely labelled 44100
    // Hz would read about 1378 Hz.
    QVERIFY(qAbs(test::zeroCrossingFrequency(left, 44100, 4096, 22050) - 1500.0) < 3.0);
}

void TestAudioDecoder::alacIsBitExactAgainstFfmpeg_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::newRow("44100 stereo") << 44100 << 2;
    QTest::newRow("44100 mono") << 44100 << 1;
}

void TestAudioDecoder::alacIsBitExactAgainstFfmpeg()
{
    QFETCH(int, rate);
    QFETCH(int, channels);
    // The channel count is in the name so that the mono row does not write over the stereo row's
    // file.
    const QString path = m_dir.filePath(QStringLiteral("tone-alac-%1.m4a").arg(channels));
    QString error;
    QVERIFY2(test::encodeSine(path, QStringLiteral("alac"), 440, rate, channels, 1.3, &error), qPrintable(error));
    test::EncodedAudio enc;
    QVERIFY2(test::demuxPackets(path, &enc, &error), qPrintable(error));
    QCOMPARE(enc.codec, QStringLiteral("alac"));
    QByteArray reference;
    QVERIFY2(test::ffmpegDecodeF32(path, &reference, &error), qPrintable(error));

    // Configured only from what SETUP would carry: no container extradata.
    AudioDecoder d;
    Collected c;
    collect(d, c);
    d.configure(2, rate, channels, enc.frameSize);
    QCOMPARE(d.counters().decoderName, QStringLiteral("alac"));
    for (const QByteArray &p : enc.packets)
        d.decode(p);
    QCOMPARE(d.counters().errorCount, 0);
    // Unlike the AAC test, no packet may go without output here: a single missing one would
    // already break the comparison with the reference.
    QCOMPARE(d.counters().decodedCount, int(enc.packets.size()));
    QCOMPARE(c.rate, 44100);
    // Mono comes out as mono; it is not widened to stereo.
    QCOMPARE(c.channels, channels);
    QCOMPARE(c.pcm.size(), reference.size());
    QVERIFY(c.pcm == reference);
}

void TestAudioDecoder::unsupportedFormatOpensNothing()
{
    LogCapture log;
    AudioDecoder d;
    // Zero channels cannot be described to the codec, so configure() leaves the decoder without a
    // name. Packets that follow are still counted, both as input and as errors, but the five of
    // them log one line only.
    d.configure(2, 44100, 0, 352);
    QCOMPARE(d.counters().decoderName, QString());
    for (int i = 0; i < 5; ++i)
        d.decode(QByteArray(20, 'x'));
    QCOMPARE(d.counters().errorCount, 5);
    QCOMPARE(d.counters().framesIn, quint64(5));
    QCOMPARE(log.count(QStringLiteral("AudioDecoder: no decoder initialized")), 1);

    // ALAC with an impossible frame length: libavcodec refuses the record.
    AudioDecoder bad;
    bad.configure(2, 44100, 2, 0);
    QCOMPARE(bad.counters().decoderName, QString());
    QCOMPARE(log.count(QStringLiteral("AudioDecoder: failed to open ALAC decoder")), 1);
}

void TestAudioDecoder::hostileBytesDoNotCrash()
{
    // The global generator is seeded anew on each run, so the junk differs from run to run.
    auto *rng = QRandomGenerator::global();
    for (int codec : {1, 2, 8}) {
        AudioDecoder d;
        Collected c;
        collect(d, c);
        d.configure(codec, 44100, 2, codec == 2 ? 352 : 480);
        for (int i = 0; i < 300; ++i) {
            // The upper bound is exclusive: lengths run from 0 to 1999, so empty packets are among
            // them.
            QByteArray junk(int(rng->bounded(0, 2000)), Qt::Uninitialized);
            for (char &ch : junk)
                ch = char(rng->bounded(256));
            d.decode(junk);
        }
        // Real packets still decode afterwards (the decoder re-opens itself).
        if (codec == 1) {
            // Configuring again also starts the counters afresh, which is why the framesIn check
            // below expects just the real packets for codec 1 and not 300 more.
            d.configure(1, 44100, 2, 1024);
            c.pcm.clear();
            for (const QByteArray &p : m_aac.packets)
                d.decode(p);
            // At least half a second of stereo float: 44100 x 8 / 2 = 176400 bytes.
            QVERIFY(c.pcm.size() > 44100 * 8 / 2);
        }
        QCOMPARE(d.counters().framesIn, codec == 1 ? quint64(m_aac.packets.size()) : quint64(300));
    }
}

void TestAudioDecoder::fiftyConsecutiveFailuresReopenOnce()
{
    LogCapture log;
    ScriptedDecoder d;
    d.configure(1, 44100, 2, 1024);
    d.sendResult = AVERROR_INVALIDDATA;
    // One short of the threshold: the 50th failure in a row, sent below, is the one that resets.
    for (int i = 0; i < 49; ++i)
        d.decode("x");
    QCOMPARE(d.counters().resetCount, 0);
    QCOMPARE(d.counters().consecutiveErrors, 49);
    d.decode("x");
    QCOMPARE(d.counters().resetCount, 1);
    QCOMPARE(d.counters().decoderName, QStringLiteral("aac")); // re-opened
    QCOMPARE(log.count(QStringLiteral("AudioDecoder: 50 consecutive errors, resetting (reset #1)")), 1);
    // Failures 51 to 99. The reset does not clear the run of errors, so the count goes on to 99
    // and no second reset comes from it.
    for (int i = 51; i <= 99; ++i)
        d.decode("x");
    QCOMPARE(d.counters().resetCount, 1);
    QCOMPARE(d.counters().consecutiveErrors, 99);
    QCOMPARE(d.counters().errorCount, 99);
    // Only the first ten failures are logged.
    QCOMPARE(log.count(QStringLiteral("AudioDecoder: decode error #")), 10);

    // A decoded frame re-arms the reset.
    d.sendResult = 0;
    d.frames = {{AV_SAMPLE_FMT_FLTP, 44100, 2, 1024}};
    d.decode("x");
    QCOMPARE(d.counters().consecutiveErrors, 0);
    d.sendResult = AVERROR_INVALIDDATA;
    for (int i = 0; i < 50; ++i)
        d.decode("x");
    QCOMPARE(d.counters().resetCount, 2);
}

void TestAudioDecoder::eldCandidatesAdvanceEvery200SilentPackets()
{
    LogCapture log;
    ScriptedDecoder d;
    d.configure(8, 44100, 2, 480);
    // Kept for later, when the third candidate's configuration is tried directly against FFmpeg.
    const auto strategies = d.strategies();
    QCOMPARE(d.counters().decoderName, QStringLiteral("aac"));

    // Accepted packets that never produce output.
    for (int i = 0; i < 199; ++i)
        d.decode("x");
    QCOMPARE(d.counters().strategyIndex, 0);
    QCOMPARE(d.counters().bufferingCount, 199);
    d.decode("x");
    QCOMPARE(d.counters().strategyIndex, 1);
    // The count starts again at a switch, so each candidate gets 200 packets of its own.
    QCOMPARE(d.counters().bufferingCount, 0);
    QCOMPARE(d.counters().decoderName, QStringLiteral("aac"));
    QCOMPARE(log.count(QStringLiteral("AudioDecoder: switching to ASC strategy 1: AAC-ELD 44100Hz 480-sample")), 1);

    // The next switch comes 200 packets later. Where no decoder accepts a
    // candidate (FFmpeg's own AAC decoder has no low-delay SBR), the trial
    // moves straight on to the next one instead of leaving no decoder.
    const bool sbrOpens = nativeAacOpens(strategies[2].asc);
    for (int i = 0; i < 199; ++i)
        d.decode("x");
    QCOMPARE(d.counters().strategyIndex, 1);
    d.decode("x");
    if (!sbrOpens) {
        QCOMPARE(log.count(QStringLiteral("AudioDecoder: ASC strategy 2 failed to open any decoder")), 1);
        QCOMPARE(d.counters().strategyIndex, 3);
    } else {
        QCOMPARE(d.counters().strategyIndex, 2);
        // Where candidate 2 does open, it needs its own 200 silent packets to reach 3. Both
        // branches therefore end at index 3 with a fresh count, and the steps below fit either.
        for (int i = 0; i < 200; ++i)
            d.decode("x");
        QCOMPARE(d.counters().strategyIndex, 3);
    }
    QCOMPARE(d.counters().decoderName, QStringLiteral("aac"));

    // After the last candidate: "exhausted" every further 200 packets, the
    // probe-mode decoder stays open, the index keeps counting.
    for (int i = 0; i < 200; ++i)
        d.decode("x");
    // One past the last of the four candidates (0 to 3).
    QCOMPARE(d.counters().strategyIndex, 4);
    QCOMPARE(log.count(QStringLiteral("AudioDecoder: all ASC strategies exhausted")), 1);
    QCOMPARE(d.counters().decoderName, QStringLiteral("aac"));
    for (int i = 0; i < 199; ++i)
        d.decode("x");
    QCOMPARE(log.count(QStringLiteral("AudioDecoder: all ASC strategies exhausted")), 1);
    d.decode("x");
    QCOMPARE(d.counters().strategyIndex, 5);
    QCOMPARE(log.count(QStringLiteral("AudioDecoder: all ASC strategies exhausted")), 2);

    // 50 consecutive failures re-open from candidate 0.
    d.sendResult = AVERROR_INVALIDDATA;
    for (int i = 0; i < 50; ++i)
        d.decode("x");
    QCOMPARE(d.counters().strategyIndex, 0);
    // The candidate switches above were not counted as resets; only the run of failures was.
    QCOMPARE(d.counters().resetCount, 1);
}

void TestAudioDecoder::decodedOutputKeepsTheCandidate()
{
    ScriptedDecoder d;
    d.configure(8, 44100, 2, 480);
    d.frames = {{AV_SAMPLE_FMT_FLTP, 44100, 2, 480}};
    d.decode("x");
    QCOMPARE(d.counters().decodedCount, 1);
    // Without the one decoded frame, 600 silent packets would be enough for three switches. The
    // silent packets are still counted, all 600 of them, but no longer move the index.
    for (int i = 0; i < 600; ++i)
        d.decode("x");
    QCOMPARE(d.counters().strategyIndex, 0);
    QCOMPARE(d.counters().bufferingCount, 600);

    // Other codec types have no candidates to walk through.
    ScriptedDecoder lc;
    lc.configure(1, 44100, 2, 1024);
    for (int i = 0; i < 400; ++i)
        lc.decode("x");
    QCOMPARE(lc.counters().strategyIndex, 0);
    QCOMPARE(lc.counters().decoderName, QStringLiteral("aac"));
}

void TestAudioDecoder::resamplerFollowsAFormatChange()
{
    ScriptedDecoder d;
    Collected c;
    collect(d, c);
    d.configure(1, 44100, 2, 1024);
    // Packed float at 44100 is copied; planar float is converted; then the
    // stream turns mono S16 at 22050: the converter is rebuilt, not reused
    // with the old plane count.
    d.frames = {{AV_SAMPLE_FMT_FLT, 44100, 2, 1024},
                {AV_SAMPLE_FMT_FLTP, 44100, 2, 1024},
                {AV_SAMPLE_FMT_S16, 22050, 1, 512},
                {AV_SAMPLE_FMT_S16P, 22050, 1, 512}};
    // One packet is enough for all four frames, since the decoder keeps receiving until the script
    // answers EAGAIN.
    d.decode("x");
    QCOMPARE(c.blocks, 4);
    // The last block came from mono input, yet it is reported as stereo: the output keeps the
    // configured channel count.
    QCOMPARE(c.channels, 2);
    QCOMPARE(c.rate, 44100);
    // 1024 + 1024 frames, then roughly 2 x 1024 up-sampled frames.
    const qsizetype frames = c.pcm.size() / 8;
    // Each 512-frame block at 22050 Hz doubles to 1024, so the full total is 4096. The lower limit
    // of 2948 allows for samples still held in the converter, the upper one of 4160 for rounding.
    QVERIFY2(frames >= 2048 + 900 && frames <= 2048 + 2048 + 64, qPrintable(QString::number(frames)));
}

void TestAudioDecoder::runsOnItsOwnThread()
{
    QThread thread;
    thread.setObjectName(QStringLiteral("AudioDecodeThread"));
    // Has no parent, because Qt refuses to move an object with a parent to another thread. The
    // finished connection deletes it instead.
    auto *d = new AudioDecoder;
    d->moveToThread(&thread);
    connect(&thread, &QThread::finished, d, &QObject::deleteLater);
    thread.start(QThread::HighestPriority);

    std::mutex emittingMutex;
    QString emittingThread;
    // With a direct connection the lambda runs on whichever thread emits, so the name it notes is
    // that of the decoding thread.
    connect(d, &AudioDecoder::audioDecoded, d,
            [&](const QByteArray &, int, int) {
                std::lock_guard<std::mutex> lock(emittingMutex);
                emittingThread = QThread::currentThread()->objectName();
            },
            Qt::DirectConnection);
    int blocks = 0;
    // The receiver lives on the test's thread, so these calls are queued to it and blocks needs no
    // lock.
    connect(d, &AudioDecoder::audioDecoded, this, [&blocks](const QByteArray &, int, int) { ++blocks; });

    // Posted, not called, so that configure() runs on the decoder's own thread, ahead of the
    // packets posted after it.
    handoff::postTo(d, [d] { d->configure(1, 44100, 2, 1024); });
    for (const QByteArray &p : m_aac.packets)
        handoff::postTo(d, [d, p] { d->decode(p); });
    // The wait runs the event loop, without which the queued calls that raise blocks would never
    // arrive. Two packets may again give no output.
    QTRY_VERIFY_WITH_TIMEOUT(blocks >= m_aac.packets.size() - 2, 10000);
    {
        std::lock_guard<std::mutex> lock(emittingMutex);
        QCOMPARE(emittingThread, QStringLiteral("AudioDecodeThread"));
    }
    // The thread must have ended before this function returns, since the lambda above refers to
    // the local mutex and string.
    thread.quit();
    QVERIFY(thread.wait(3000));
}

VELMARINTH_TEST_MAIN_CORE(TestAudioDecoder)
#include "tst_audio_decoder.moc"
