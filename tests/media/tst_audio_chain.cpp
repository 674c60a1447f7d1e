// The mirror audio chain: its decoder runs queued calls on its own
// "AudioDecodeThread" until the chain stops it, and the echo reference is the
// decoded block at the level the player puts out (volume times headroom).

#include "foundation/ThreadHandOff.h"
#include "media/AudioDecoder.h"
#include "media/AudioPlayer.h"
#include "media/MirrorAudioChain.h"
#include "tests/support/TestMain.h"

#include <QAtomicPointer>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cstring>

using namespace velmarinth;
using velmarinth::media::MirrorAudioChain;

namespace {

QByteArray floatBlock(std::initializer_list<float> values)
{
    QByteArray b(qsizetype(values.size() * sizeof(float)), Qt::Uninitialized);
    std::memcpy(b.data(), values.begin(), size_t(b.size()));
    return b;
}

QList<float> floatsOf(const QByteArray &b)
{
    QList<float> out(b.size() / qsizetype(sizeof(float)));
    std::memcpy(out.data(), b.constData(), size_t(out.size()) * sizeof(float));
    return out;
}

} // namespace

class TestAudioChain : public QObject {
    Q_OBJECT

private slots:
    // Queued calls reach the decoder on its named thread, not the caller's;
    // after stop the thread has ended and the decoder is still whole.
    void decoderRunsOnItsThreadUntilStopped()
    {
        MirrorAudioChain chain;
        AudioDecoder *decoder = chain.decoder();
        QVERIFY(decoder);
        chain.startDecodeThread();
        QThread *thread = decoder->thread();
        QVERIFY(thread != QThread::currentThread());
        QCOMPARE(thread->objectName(), QStringLiteral("AudioDecodeThread"));

        std::atomic<QThread *> ranOn {nullptr};
        QVERIFY(handoff::postTo(decoder, [&ranOn] { ranOn.store(QThread::currentThread()); }));
        QTRY_VERIFY_WITH_TIMEOUT(ranOn.load() != nullptr, 30000);
        QCOMPARE(ranOn.load(), thread);

        chain.stopDecodeThread(std::chrono::milliseconds(10000));
        QVERIFY(thread->isFinished());
        QCOMPARE(chain.decoder(), decoder);
    }

    // A chain that was never started stops at once.
    void stopWithoutStart()
    {
        MirrorAudioChain chain;
        chain.stopDecodeThread(std::chrono::milliseconds(1000));
        QVERIFY(chain.decoder());
        QVERIFY(chain.player());
    }

    void echoReferenceFollowsThePlayersLevel_data()
    {
        QTest::addColumn<float>("volume");
        QTest::addColumn<float>("gain"); // what each sample is multiplied by
        QTest::newRow("full") << 1.0f << AudioPlayer::kHeadroomGain;
        QTest::newRow("half") << 0.5f << 0.5f * AudioPlayer::kHeadroomGain;
        QTest::newRow("muted") << 0.0f << 0.0f;
        QTest::newRow("above full is full") << 2.0f << AudioPlayer::kHeadroomGain;
    }

    void echoReferenceFollowsThePlayersLevel()
    {
        QFETCH(float, volume);
        QFETCH(float, gain);
        MirrorAudioChain chain;
        chain.player()->setVolume(volume);
        const QByteArray block = floatBlock({1.0f, -1.0f, 0.25f, 0.0f});
        const QList<float> reference = floatsOf(chain.echoReference(block));
        const QList<float> source = floatsOf(block);
        QCOMPARE(reference.size(), source.size());
        for (qsizetype i = 0; i < source.size(); ++i)
            QCOMPARE(reference[i], source[i] * gain);
        // The decoded block itself is left as it was (the player and the
        // take get it unscaled).
        QCOMPARE(floatsOf(block), source);
    }

    // A block cut inside a sample keeps its length; the whole samples scale.
    void scaledSamplesKeepsTheLength()
    {
        QByteArray block = floatBlock({0.5f, 1.0f});
        block.append('\x01');
        const QByteArray scaled = MirrorAudioChain::scaledSamples(block, 2.0f);
        QCOMPARE(scaled.size(), block.size());
        QCOMPARE(floatsOf(scaled.left(8)), (QList<float>{1.0f, 2.0f}));
        QVERIFY(MirrorAudioChain::scaledSamples(QByteArray(), 2.0f).isEmpty());
    }
};

VELMARINTH_TEST_MAIN_CORE(TestAudioChain)
#include "tst_audio_chain.moc"
