// The whole phone audio path: a scripted sender streams AES-CBC-encrypted
// RTP (AAC-LC, then ALAC, both encoded by ffmpeg from its sine source) over
// UDP to the receiver; the decoder runs on "AudioDecodeThread"; the player
// plays on the default output of a private PulseAudio daemon, whose null
// sink's monitor is recorded and measured (here and by sox).

#include "foundation/ThreadHandOff.h"
#include "foundation/WorkerThread.h"
#include "media/AudioDecoder.h"
#include "media/AudioPlayer.h"
#include "media/AudioReceiver.h"
#include "tests/media/AudioTestMedia.h"
#include "tests/support/AudioAnalysis.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <mutex>

using namespace velmarinth;

namespace {

constexpr int kRate = 44100;

struct SoxStat {
    double roughFrequency = 0;
    double maximumAmplitude = 0;
};

// sox's own reading of a recording (float32 stereo at 44100), left channel.
bool soxStat(const QString &rawPath, SoxStat *out)
{
    QByteArray output;
    const int rc = test::runProcess(QStringLiteral("sox"),
                                    {QStringLiteral("-t"), QStringLiteral("f32"), QStringLiteral("-r"),
                                     QString::number(kRate), QStringLiteral("-c"), QStringLiteral("2"), rawPath,
                                     QStringLiteral("-n"), QStringLiteral("remix"), QStringLiteral("1"),
                                     QStringLiteral("stat")},
                                    &output);
    if (rc != 0)
        return false;
    const auto field = [&output](const char *name) {
        const QRegularExpression re(QStringLiteral("%1:\\s+(-?[0-9.]+)").arg(QLatin1String(name)));
        return re.match(QString::fromUtf8(output)).captured(1).toDouble();
    };
    out->roughFrequency = field("Rough\\s+frequency");
    out->maximumAmplitude = field("Maximum\\s+amplitude");
    return true;
}

// Receiver, decoder on its own thread, player: wired as the controller
// wires them.
struct AudioPath {
    AudioReceiver receiver;
    WorkerThread decodeWorker{QStringLiteral("AudioDecodeThread"), QThread::HighestPriority};
    std::shared_ptr<AudioDecoder> decoder = std::make_shared<AudioDecoder>();
    AudioPlayer player;
    QByteArray decoded;
    std::mutex nameMutex; // the name is written on the decode thread
    QString decodeThreadName;

    AudioPath(int codecType, int samplesPerFrame, const QByteArray &key, const QByteArray &iv)
    {
        decoder->moveToThread(decodeWorker.thread());
        decodeWorker.keepAlive(decoder);
        decodeWorker.startEventLoop();

        QObject::connect(&receiver, &AudioReceiver::audioFrameReceived, decoder.get(),
                         [d = decoder.get()](const QByteArray &frame, uint32_t) { d->decode(frame); });
        QObject::connect(decoder.get(), &AudioDecoder::audioDecoded, decoder.get(),
                         [this](const QByteArray &, int, int) {
                             std::lock_guard<std::mutex> lock(nameMutex);
                             decodeThreadName = QThread::currentThread()->objectName();
                         },
                         Qt::DirectConnection);
        QObject::connect(decoder.get(), &AudioDecoder::audioDecoded, &player,
                         [this](const QByteArray &pcm, int, int) {
                             decoded += pcm;
                             player.play(pcm);
                         });

        receiver.setPorts(0, 0);
        receiver.bind();
        receiver.setSenderAddress(QHostAddress::LocalHost);
        receiver.setEncryptionKeys(key, iv);
        receiver.configureCodec(codecType, kRate, 2, samplesPerFrame);
        receiver.start();
        handoff::postTo(decoder.get(), [d = decoder.get(), codecType, samplesPerFrame] {
            d->configure(codecType, kRate, 2, samplesPerFrame);
        });
        player.configure(kRate, 2);
        player.start();
    }
    ~AudioPath()
    {
        receiver.stop();
        player.stop();
        decodeWorker.stop();
    }
};

} // namespace

class TestAudioPath : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void aacLcToneThroughTheWholePath();
    void alacThroughTheWholePathIsBitExact();

private:
    // Streams the packets in real time from the scripted sender while the
    // event loop runs; returns what the monitor recorded.
    QByteArray stream(AudioPath &path, const QString &packetFile, int samplesPerFrame, int tailMs);

    std::unique_ptr<test::PulseAudioServer> m_pulse;
    QTemporaryDir m_dir;
    QByteArray m_key, m_iv;
};

void TestAudioPath::initTestCase()
{
    m_pulse = std::make_unique<test::PulseAudioServer>();
    QString error;
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    m_pulse->exportToEnvironment();
    auto *rng = QRandomGenerator::global();
    m_key.resize(16);
    m_iv.resize(16);
    for (char &c : m_key)
        c = char(rng->bounded(256));
    for (char &c : m_iv)
        c = char(rng->bounded(256));
}

QByteArray TestAudioPath::stream(AudioPath &path, const QString &packetFile, int samplesPerFrame, int tailMs)
{
    test::PulseRecorder rec(*m_pulse);
    QString error;
    if (!rec.start(m_pulse->monitorOf(m_pulse->defaultSink()), kRate, 2, &error)) {
        qWarning("%s", qPrintable(error));
        return {};
    }
    const QJsonObject job{{"mode", "send"},
                          {"port", int(path.receiver.dataPort())},
                          {"key", QString::fromLatin1(m_key.toHex())},
                          {"iv", QString::fromLatin1(m_iv.toHex())},
                          {"packets_file", packetFile},
                          {"timestamp_step", samplesPerFrame},
                          {"interval_ms", 1000.0 * samplesPerFrame / kRate},
                          // about 250 ms sent at once, as a sender's own buffering would
                          {"lead", (kRate / 4 + samplesPerFrame - 1) / samplesPerFrame}};
    QProcess sender;
    sender.start(test::TestEnv::python(), {test::TestEnv::sourceDir() + QStringLiteral("/tests/media/rtp_sender.py")});
    sender.write(QJsonDocument(job).toJson());
    sender.closeWriteChannel();
    while (sender.state() != QProcess::NotRunning)
        QTest::qWait(20);
    if (sender.exitCode() != 0)
        qWarning("sender failed: %s", sender.readAllStandardError().constData());
    QTest::qWait(tailMs);
    return rec.stop();
}

void TestAudioPath::aacLcToneThroughTheWholePath()
{
    const QString media = m_dir.filePath(QStringLiteral("tone.m4a"));
    QString error;
    QVERIFY2(test::encodeSine(media, QStringLiteral("aac"), 1000, kRate, 2, 2.5, &error), qPrintable(error));
    test::EncodedAudio enc;
    QVERIFY2(test::demuxPackets(media, &enc, &error), qPrintable(error));
    const QString packets = m_dir.filePath(QStringLiteral("aac.packets"));
    QVERIFY(test::writePacketFile(packets, enc.packets));

    AudioPath path(1, 1024, m_key, m_iv);
    QVERIFY(path.player.isPlaying());
    const QByteArray recorded = stream(path, packets, 1024, 600);
    QVERIFY(!recorded.isEmpty());

    const auto c = path.receiver.counters();
    QCOMPARE(c.received, quint64(enc.packets.size()));
    QCOMPARE(c.decrypted, quint64(enc.packets.size()));
    {
        std::lock_guard<std::mutex> lock(path.nameMutex);
        QCOMPARE(path.decodeThreadName, QStringLiteral("AudioDecodeThread"));
    }

    const auto left = test::channelOf(recorded, 2, 0);
    const auto right = test::channelOf(recorded, 2, 1);
    const qsizetype onset = test::firstAbove(left, 1e-4f);
    QVERIFY2(onset > 0, "nothing reached the output");
    // ffmpeg's sine has amplitude 1/8; the player's head-room gain is 0.65.
    const double expected = 0.125 * 0.65;
    // The steady second after the fade-in, over 20 ms windows; a window with
    // a dropout (the machine stalled for longer than the sink's buffer) is
    // left out, so a loaded machine does not move the figures.
    const qsizetype steady = onset + kRate / 2;
    int windows = 0, rightWindows = 0;
    const double frequency = test::medianFrequency(left, kRate, steady, kRate, 882, &windows);
    QVERIFY2(qAbs(frequency - 1000.0) < 1.0, qPrintable(QString::number(frequency)));
    QVERIFY2(windows >= 25, qPrintable(QStringLiteral("%1 windows without a dropout").arg(windows)));
    const double level = test::medianToneAmplitude(left, kRate, 1000, steady, kRate, 882);
    QVERIFY2(qAbs(level - expected) < expected * 0.03, qPrintable(QString::number(level)));
    const double rightLevel = test::medianToneAmplitude(right, kRate, 1000, steady, kRate, 882, &rightWindows);
    QVERIFY2(qAbs(rightLevel - expected) < expected * 0.03, qPrintable(QString::number(rightLevel)));
    QVERIFY(rightWindows >= 25);
    // The start is faded in. The fade is the player's by sample position, so
    // it is judged by where in the signal the player made the output picks
    // up, not by when: a machine that stalls the output for longer than the
    // player's buffer drops the oldest audio (the faded start among it), and
    // PulseAudio may lose a stream's first milliseconds. Its exact shape is
    // measured in the player's own test.
    const quint64 fadeSamples = AudioPlayer::sizesFor(kRate, 2).fadeInSamples;
    const qsizetype fadeFrames = qsizetype(fadeSamples / 2);
    QByteArray made = path.decoded;
    quint64 position = 0;
    applyPlaybackGain(reinterpret_cast<float *>(made.data()), made.size() / 4, AudioPlayer::kHeadroomGain, position,
                      fadeSamples);
    const auto madeLeft = test::channelOf(made, 2, 0);
    const qsizetype madeOnset = test::firstAbove(madeLeft, 0.f);
    const qsizetype heard = test::firstAbove(left, 0.f);
    QVERIFY(madeOnset >= 0 && heard >= 0);
    // Where the first sample heard lies in what the player made, within the
    // fade-in (-1: past it).
    const qsizetype offset = test::offsetIn(madeLeft, left, heard, 441, madeOnset + fadeFrames, 1e-6f);
    if (offset >= 0) {
        // Heard from inside the fade: the output there is the player's
        // faded signal sample for sample (the match above), and where the
        // start was heard it is well below full level.
        const double early = test::toneAmplitude(left, kRate, 1000, heard, 441);
        if (offset - madeOnset < fadeFrames / 2)
            QVERIFY2(early < expected / 2, qPrintable(QString::number(early)));
    } else {
        // Nothing heard matches the fade: allowed only when the output lost
        // the start (what it played, without its dropouts, is shorter than
        // what was made by more than the fade). An output that played all
        // of it without the fade is a fault.
        const qsizetype last = [&left] {
            for (qsizetype i = left.size() - 1; i >= 0; --i)
                if (left[i] != 0.f)
                    return i;
            return qsizetype(-1);
        }();
        qsizetype silent = 0;
        for (qsizetype i = heard, run = 0; i <= last; ++i) {
            run = left[i] == 0.f ? run + 1 : 0;
            if (run == test::kDropoutRun)
                silent += run;
            else if (run > test::kDropoutRun)
                ++silent;
        }
        const qsizetype played = last - heard + 1 - silent;
        const qsizetype madeLength = madeLeft.size() - madeOnset;
        QVERIFY2(played < madeLength - fadeFrames,
                 qPrintable(QStringLiteral("%1 of %2 frames heard, none of them faded in").arg(played).arg(madeLength)));
        qInfo("the output lost its start (%lld of %lld frames heard): the fade-in is not judged on this run",
              static_cast<long long>(played), static_cast<long long>(madeLength));
    }

    // sox reads the steady part the same way: the longest part of that
    // second without a dropout (its frequency is a zero-crossing count over
    // all it is given, which a stretch of silence would pull down).
    const auto [from, frames] = test::longestWithoutDropout(left, steady, kRate);
    QVERIFY2(frames >= kRate / 4, qPrintable(QStringLiteral("%1 frames without a dropout").arg(frames)));
    const QString raw = m_dir.filePath(QStringLiteral("aac-steady.f32"));
    QFile f(raw);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(recorded.mid(from * 8, frames * 8));
    f.close();
    SoxStat stat;
    QVERIFY(soxStat(raw, &stat));
    QVERIFY2(qAbs(stat.roughFrequency - 1000.0) < 20.0, qPrintable(QString::number(stat.roughFrequency)));
    QVERIFY2(qAbs(stat.maximumAmplitude - expected) < expected * 0.06, qPrintable(QString::number(stat.maximumAmplitude)));
}

void TestAudioPath::alacThroughTheWholePathIsBitExact()
{
    const QString media = m_dir.filePath(QStringLiteral("tone-alac.m4a"));
    QString error;
    QVERIFY2(test::encodeSine(media, QStringLiteral("alac"), 440, kRate, 2, 2.5, &error), qPrintable(error));
    test::EncodedAudio enc;
    QVERIFY2(test::demuxPackets(media, &enc, &error), qPrintable(error));
    QByteArray reference;
    QVERIFY2(test::ffmpegDecodeF32(media, &reference, &error), qPrintable(error));
    const QString packets = m_dir.filePath(QStringLiteral("alac.packets"));
    QVERIFY(test::writePacketFile(packets, enc.packets));

    AudioPath path(2, enc.frameSize, m_key, m_iv);
    const QByteArray recorded = stream(path, packets, enc.frameSize, 800);
    QVERIFY(!recorded.isEmpty());
    QCOMPARE(path.receiver.counters().decrypted, quint64(enc.packets.size()));
    // Received, decrypted and decoded: identical to ffmpeg's own decode.
    QCOMPARE(path.decoded.size(), reference.size());
    QVERIFY(path.decoded == reference);

    const auto left = test::channelOf(recorded, 2, 0);
    const qsizetype onset = test::firstAbove(left, 1e-4f);
    QVERIFY2(onset > 0, "nothing reached the output");
    const double expected = 0.125 * 0.65;
    const qsizetype steady = onset + kRate / 2;
    int windows = 0;
    const double frequency = test::medianFrequency(left, kRate, steady, kRate, 2205, &windows);
    QVERIFY2(qAbs(frequency - 440.0) < 0.5, qPrintable(QString::number(frequency)));
    QVERIFY2(windows >= 10, qPrintable(QStringLiteral("%1 windows without a dropout").arg(windows)));
    const double level = test::medianToneAmplitude(left, kRate, 440, steady, kRate, 2205);
    QVERIFY2(qAbs(level - expected) < expected * 0.01, qPrintable(QString::number(level)));
}

VELMARINTH_TEST_MAIN_CORE(TestAudioPath)
#include "tst_audio_path.moc"
