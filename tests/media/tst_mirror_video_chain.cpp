// The mirror video chain: units reach the decoder in order on "video-decode",
// a closed stream lets nothing of the ended session through, frames land in
// the one latest-frame holder, and a decoder stuck in a call neither hangs
// the chain's stop beyond its bound nor crashes when it returns later.

#include "foundation/WorkerThread.h"
#include "media/FrameCapture.h"
#include "media/MirrorVideoChain.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QSemaphore>
#include <QThread>

using namespace velmarinth;
using namespace velmarinth::media;
using namespace std::chrono_literals;

namespace {

// Records what the chain hands it, and on which thread.
struct RecordingDecoder {
    QMutex mutex;
    QList<QByteArray> units;
    QString threadName;
    void decode(const QByteArray &unit)
    {
        QMutexLocker lock(&mutex);
        units.append(unit);
        threadName = QThread::currentThread()->objectName();
    }
    int count()
    {
        QMutexLocker lock(&mutex);
        return int(units.size());
    }
};

// A decoder whose call blocks until released, then writes to itself: that
// write lands in freed memory unless the chain's thread kept it alive.
struct StuckDecoder {
    QSemaphore entered;
    QSemaphore release;
    std::atomic<int> finished {0};
    QByteArray last;
    void decode(const QByteArray &unit)
    {
        entered.release();
        release.acquire();
        last = unit;
        finished.fetch_add(1);
    }
};

MirrorVideoChain::DecodeFunction into(const std::shared_ptr<RecordingDecoder> &d)
{
    RecordingDecoder *raw = d.get();
    return [raw](const QByteArray &unit) { raw->decode(unit); };
}

MirrorFramePtr frameOf(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::red);
    return MirrorFrame::fromImage(image);
}

} // namespace

class TestMirrorVideoChain : public QObject {
    Q_OBJECT

private slots:
    void unitsReachTheDecoderInOrderOnItsThread()
    {
        auto decoder = std::make_shared<RecordingDecoder>();
        MirrorVideoChain chain(into(decoder), decoder, nullptr);
        QVERIFY(chain.start());
        QVERIFY(!chain.start());
        for (int i = 0; i < 40; ++i)
            chain.push(QByteArray::number(i), i % 10 == 0);
        QTRY_COMPARE(decoder->count(), 40);
        QCOMPARE(decoder->threadName, QStringLiteral("video-decode"));
        for (int i = 0; i < 40; ++i)
            QCOMPARE(decoder->units.at(i), QByteArray::number(i));
        QVERIFY(chain.stop());
        QVERIFY(!chain.isRunning());
    }

    void aClosedStreamLetsNothingThroughUntilTheNextOpens()
    {
        FrameCapture holder;
        auto decoder = std::make_shared<RecordingDecoder>();
        MirrorVideoChain chain(into(decoder), decoder, &holder);
        // Not started: units stay queued, so what a close drops can be seen.
        chain.push("a", true);
        chain.push("b", false);
        QVERIFY(chain.handOff(frameOf({8, 16})));
        QCOMPARE(holder.latestMirrorFrame()->size(), QSize(8, 16));

        chain.closeStream();
        QVERIFY(!chain.isStreamOpen());
        QCOMPARE(chain.queue().size(), 0);
        chain.push("late", false); // from the ended stream
        QCOMPARE(chain.queue().size(), 0);
        QCOMPARE(chain.queue().discardedCount(), quint64(1));
        QVERIFY(!chain.handOff(frameOf({4, 4})));
        QCOMPARE(holder.latestMirrorFrame()->size(), QSize(8, 16)); // untouched

        chain.openStream();
        chain.push("next", true);
        QVERIFY(chain.start());
        QTRY_COMPARE(decoder->count(), 1);
        QCOMPARE(decoder->units.first(), QByteArray("next"));
        QVERIFY(chain.handOff(frameOf({4, 4})));
        QCOMPARE(holder.latestMirrorFrame()->size(), QSize(4, 4));
        QCOMPARE(holder.frameCount(), quint64(2));
        // Empty frames never replace a picture.
        QVERIFY(!chain.handOff(nullptr));
    }

    void stopDropsWhatIsStillQueued()
    {
        auto decoder = std::make_shared<RecordingDecoder>();
        MirrorVideoChain chain(into(decoder), decoder, nullptr);
        chain.push("x", true);
        QVERIFY(chain.stop()); // never started: nothing to join
        QCOMPARE(chain.queue().size(), 0);
    }

    void aStuckDecoderDoesNotHoldUpShutdown()
    {
        test::LogCapture log;
        const int abandonedBefore = WorkerThread::abandonedCount();
        auto decoder = std::make_shared<StuckDecoder>();
        StuckDecoder *raw = decoder.get();
        std::weak_ptr<StuckDecoder> weak = decoder;
        QElapsedTimer shutdown;
        {
            MirrorVideoChain chain([raw](const QByteArray &u) { raw->decode(u); }, std::move(decoder), nullptr);
            MirrorVideoChain::Timings timings;
            timings.stopBound = 300ms;
            chain.setTimings(timings);
            QVERIFY(chain.start());
            chain.push("stuck", true);
            QVERIFY(raw->entered.tryAcquire(1, 10000));
            chain.push("queued behind it", false);
            shutdown.start();
            QVERIFY(!chain.stop());
            // The decoder is still inside its call: it cannot serve again.
            QVERIFY(!chain.start());
        } // the chain, and with it the owner's last reference, goes here
        QVERIFY2(shutdown.elapsed() < 30000, "shutdown waited for the stuck decoder");
        QCOMPARE(WorkerThread::abandonedCount(), abandonedBefore + 1);
        QCOMPARE(log.count(QStringLiteral("Thread \"video-decode\" did not stop within 300 ms")), 1);
        QVERIFY(!weak.expired());
        // The call returns; it finishes on live memory and takes nothing more.
        raw->release.release();
        QTRY_COMPARE_WITH_TIMEOUT(raw->finished.load(), 1, 10000);
        QCOMPARE(raw->last, QByteArray("stuck"));
    }
};

VELMARINTH_TEST_MAIN_CORE(TestMirrorVideoChain)
#include "tst_mirror_video_chain.moc"
