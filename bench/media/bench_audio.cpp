// The phone audio path's costs:
// - per datagram: RTP parse + de-duplicate + AES-128-CBC decrypt, beside
//   OpenSSL's own CBC decryption of the same bytes with a reused context
//   (what `openssl speed -evp aes-128-cbc -decrypt` measures);
// - per frame: decode + conversion to 44100 Hz interleaved float, against
//   the frame's real-time length;
// - first data to first sound on a PulseAudio null sink, against the 150 ms
//   pre-buffer.

#include "airplay/Crypto.h"
#include "media/AudioDecoder.h"
#include "media/AudioPlayer.h"
#include "media/AudioReceiver.h"
#include "tests/media/AudioTestMedia.h"
#include "tests/support/AudioAnalysis.h"
#include "tests/support/PulseAudioServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>
#include <QTest>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <memory>

using namespace velmarinth;

namespace {

QByteArray rtpPacket(quint16 seq, quint32 ts, int payloadBytes)
{
    QByteArray p(12 + payloadBytes, Qt::Uninitialized);
    p[0] = char(0x80);
    p[1] = char(0x60);
    qToBigEndian(seq, p.data() + 2);
    qToBigEndian(ts, p.data() + 4);
    qToBigEndian(quint32(0x12345678), p.data() + 8);
    for (int i = 12; i < p.size(); ++i)
        p[i] = char(QRandomGenerator::global()->bounded(256));
    return p;
}

// Parse + de-duplicate + decrypt of one datagram, payload size from the
// argument (AAC-ELD frames run a few hundred bytes; ALAC 352-sample stereo
// frames up to 1408).
void BM_ReceiverPerDatagram(benchmark::State &state)
{
    const int payload = int(state.range(0));
    AudioReceiver r;
    r.setEncryptionKeys(QByteArray(16, '\x11'), QByteArray(16, '\x22'));
    r.configureCodec(2, 44100, 2, 352);
    // Pre-built datagrams with distinct timestamps, cycled; the window keeps
    // turning over as in a live stream.
    std::vector<QByteArray> packets;
    for (int i = 0; i < 4096; ++i)
        packets.push_back(rtpPacket(quint16(i), quint32(i) * 352, payload));
    quint32 round = 0;
    size_t i = 0;
    for (auto _ : state) {
        QByteArray &p = packets[i];
        qToBigEndian(quint32(i) * 352 + round * 4096u * 352u, p.data() + 4);
        benchmark::DoNotOptimize(r.processPacket(p));
        if (++i == packets.size()) {
            i = 0;
            ++round;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * payload);
}
BENCHMARK(BM_ReceiverPerDatagram)->Arg(256)->Arg(512)->Arg(1024)->Arg(1408);

// The crypto step alone as the receiver runs it: a fresh context per packet.
void BM_CbcFreshContextPerPacket(benchmark::State &state)
{
    const int n = int(state.range(0)) / 16 * 16;
    std::vector<uint8_t> in(size_t(n), 0x5a), out = std::vector<uint8_t>(size_t(n));
    const uint8_t key[16] = {1}, iv[16] = {2};
    for (auto _ : state) {
        crypto::aes128_cbc_decrypt_into(key, iv, in.data(), size_t(n), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_CbcFreshContextPerPacket)->Arg(256)->Arg(512)->Arg(1024)->Arg(1408);

// OpenSSL's CBC decryption alone, one reused context, as `openssl speed`.
void BM_OpenSslCbcDecrypt(benchmark::State &state)
{
    const int n = int(state.range(0)) / 16 * 16;
    std::vector<unsigned char> in(size_t(n), 0x5a), out(size_t(n) + 16);
    const unsigned char key[16] = {1}, iv[16] = {2};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int len = 0;
    for (auto _ : state) {
        EVP_DecryptUpdate(ctx, out.data(), &len, in.data(), n);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_OpenSslCbcDecrypt)->Arg(256)->Arg(512)->Arg(1024)->Arg(1408);

struct Media {
    QTemporaryDir dir;
    std::map<std::string, test::EncodedAudio> streams;
    const test::EncodedAudio &get(const std::string &name, const QString &codec, int rate, int channels)
    {
        auto it = streams.find(name);
        if (it != streams.end())
            return it->second;
        const QString path = dir.filePath(QString::fromStdString(name) + QStringLiteral(".m4a"));
        QString error;
        test::EncodedAudio enc;
        if (!test::encodeSine(path, codec, 1000, rate, channels, 3.0, &error) || !test::demuxPackets(path, &enc, &error))
            std::fprintf(stderr, "media: %s\n", qPrintable(error));
        return streams[name] = enc;
    }
};
Media &media()
{
    static Media m;
    return m;
}

// Decode + convert per frame; the counter "realtime_x" is how many times
// faster than real time the frame was handled, "us_per_480" the cost scaled
// to a 480-sample frame (10.9 ms at 44.1 kHz).
void decodeBenchmark(benchmark::State &state, const test::EncodedAudio &enc, int codecType)
{
    AudioDecoder d;
    d.configure(codecType, enc.sampleRate, enc.channels, enc.frameSize);
    qint64 bytesOut = 0;
    QObject::connect(&d, &AudioDecoder::audioDecoded, &d,
                     [&bytesOut](const QByteArray &pcm, int, int) { bytesOut += pcm.size(); }, Qt::DirectConnection);
    size_t i = 0;
    QElapsedTimer t;
    t.start();
    for (auto _ : state) {
        d.decode(enc.packets[int(i)]);
        if (++i == size_t(enc.packets.size()))
            i = 0;
    }
    const double secondsPerFrame = double(t.nsecsElapsed()) / 1e9 / double(state.iterations());
    const double frameSeconds = double(enc.frameSize) / enc.sampleRate;
    state.counters["frame_ms"] = frameSeconds * 1000.0;
    state.counters["realtime_x"] = frameSeconds / secondsPerFrame;
    state.counters["us_per_480"] = secondsPerFrame * 1e6 * 480.0 / enc.frameSize;
    state.counters["decoded_MB"] = double(bytesOut) / 1e6;
}

void BM_DecodeAacLc44100(benchmark::State &state)
{
    decodeBenchmark(state, media().get("aac44", QStringLiteral("aac"), 44100, 2), 1);
}
BENCHMARK(BM_DecodeAacLc44100);

void BM_DecodeAacLc48000Resampled(benchmark::State &state)
{
    decodeBenchmark(state, media().get("aac48", QStringLiteral("aac"), 48000, 2), 1);
}
BENCHMARK(BM_DecodeAacLc48000Resampled);

void BM_DecodeAlac44100(benchmark::State &state)
{
    decodeBenchmark(state, media().get("alac44", QStringLiteral("alac"), 44100, 2), 2);
}
BENCHMARK(BM_DecodeAlac44100);

// First PCM block handed to the player -> first sample on the null sink's
// monitor, with blocks arriving in real time (10 ms each) as from the
// decoder. Measured in recorded samples, so scheduling of this process
// does not enter the figure; includes the monitor's own capture latency.
void BM_FirstDataToFirstSound(benchmark::State &state)
{
    test::PulseAudioServer pulse;
    QString error;
    if (!pulse.start(&error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    pulse.exportToEnvironment();
    double totalMs = 0;
    for (auto _ : state) {
        AudioPlayer p;
        p.configure(44100, 2);
        p.start();
        test::PulseRecorder rec(pulse);
        if (!rec.start(pulse.monitorOf(pulse.defaultSink()), 44100, 2, &error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        QTest::qWait(300);
        const QByteArray constant(441 * 8, Qt::Uninitialized);
        QByteArray block = constant;
        auto *f = reinterpret_cast<float *>(block.data());
        for (int i = 0; i < 441 * 2; ++i)
            f[i] = 0.5f;
        const qsizetype mark = rec.takeSoFar().size() / 8;
        QElapsedTimer t;
        t.start();
        qint64 fedMs = 0;
        while (t.elapsed() < 700) {
            while (fedMs <= t.elapsed()) {
                p.play(block);
                fedMs += 10;
            }
            QTest::qWait(1);
        }
        const QByteArray recorded = rec.stop();
        p.stop();
        const auto left = test::channelOf(recorded, 2, 0);
        qsizetype onset = -1;
        for (qsizetype k = mark; k < left.size(); ++k)
            if (left[k] > 1e-6f) {
                onset = k;
                break;
            }
        if (onset < 0) {
            state.SkipWithError("no sound");
            return;
        }
        const double ms = double(onset - mark) * 1000.0 / 44100.0;
        totalMs += ms;
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["prebuffer_ms"] = AudioPlayer::kPrebufferMs;
    state.counters["mean_ms"] = totalMs / double(state.iterations());
}
BENCHMARK(BM_FirstDataToFirstSound)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(msg));
}

} // namespace

int main(int argc, char **argv)
{
    qInstallMessageHandler(quietHandler);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
