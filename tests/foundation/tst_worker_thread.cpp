// The worker-thread helper: bodies and event loops start and stop by asking,
// the wake hook reaches a blocked worker, and a worker stuck in a call is
// abandoned within its bound without being terminated, its objects kept alive
// until it returns.

#include "foundation/ThreadHandOff.h"
#include "foundation/WorkerThread.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QTimer>

#include <condition_variable>
#include <future>
#include <mutex>

using namespace velmarinth;
using namespace std::chrono_literals;

namespace {

// Lives on a worker's event loop.
class Echo : public QObject {
};

// Where a queued call on `target` runs.
QThread *threadServing(QObject *target)
{
    auto where = std::make_shared<std::promise<QThread *>>();
    std::future<QThread *> answer = where->get_future();
    handoff::postTo(target, [where] { where->set_value(QThread::currentThread()); });
    return answer.wait_for(5s) == std::future_status::ready ? answer.get() : nullptr;
}

// Stands for a decoder whose call blocks until it is released; it records a
// value after the call returns, which would touch freed memory if the object
// had been destroyed with its owner.
struct BlockingDecoder {
    QSemaphore entered;
    QSemaphore release;
    std::atomic<int> callsFinished{0};
    void decode()
    {
        entered.release();
        release.acquire();
        callsFinished.fetch_add(1);
    }
};

} // namespace

class TestWorkerThread : public QObject {
    Q_OBJECT

private slots:
    void bodyRunsOnItsNamedThreadAndStopsWhenAsked()
    {
        WorkerThread worker(QStringLiteral("test-body"));
        std::atomic<int> loops{0};
        QString seenName;
        QSemaphore started;
        QVERIFY(worker.start([&](const std::atomic<bool> &stop) {
            seenName = QThread::currentThread()->objectName();
            do {
                if (loops.fetch_add(1) == 0)
                    started.release();
                QThread::msleep(1);
            } while (!stop.load());
        }));
        QVERIFY(started.tryAcquire(1, 5000));
        QVERIFY(worker.isRunning());
        QVERIFY(!worker.start([] {})); // one thread at a time
        QVERIFY(worker.stop());
        QVERIFY(!worker.isRunning());
        QCOMPARE(seenName, QStringLiteral("test-body"));
        QVERIFY(loops.load() > 0);
        QVERIFY(worker.stop()); // stopping twice is harmless
    }

    void restartsAfterStop()
    {
        WorkerThread worker(QStringLiteral("test-restart"));
        std::atomic<int> runs{0};
        for (int i = 0; i < 3; ++i) {
            QVERIFY(worker.start([&](const std::atomic<bool> &stop) {
                runs.fetch_add(1);
                while (!stop.load())
                    QThread::msleep(1);
            }));
            QVERIFY(worker.stop());
        }
        QCOMPARE(runs.load(), 3);
    }

    void wakeHookReachesAWorkerBlockedOnItsCondition()
    {
        // The worker waits without a time-out: only the wake hook can end it
        // before the bound.
        std::mutex mutex;
        std::condition_variable cv;
        WorkerThread worker(QStringLiteral("test-wake"));
        worker.setWakeHook([&] {
            std::lock_guard lock(mutex);
            cv.notify_all();
        });
        QSemaphore waiting;
        worker.start([&](const std::atomic<bool> &stop) {
            std::unique_lock lock(mutex);
            waiting.release();
            cv.wait(lock, [&] { return stop.load(); });
        });
        QVERIFY(waiting.tryAcquire(1, 5000));
        QVERIFY(worker.stop(10s));
    }

    void eventLoopServesObjectsMovedOntoIt()
    {
        WorkerThread worker(QStringLiteral("test-loop"), QThread::HighPriority);
        Echo echo;
        echo.moveToThread(worker.thread()); // before start, as owners do
        QVERIFY(worker.startEventLoop());
        QCOMPARE(threadServing(&echo), worker.thread());
        QVERIFY(worker.stop());
        // A stopped loop starts again and still serves the same object.
        QVERIFY(worker.startEventLoop());
        QCOMPARE(threadServing(&echo), worker.thread());
        QVERIFY(worker.stop());
        echo.moveToThread(QThread::currentThread());
    }

    void stuckWorkerIsAbandonedWithinItsBoundAndKeepsItsObjects()
    {
        test::LogCapture log;
        const int abandonedBefore = WorkerThread::abandonedCount();
        auto decoder = std::make_shared<BlockingDecoder>();
        QElapsedTimer timer;
        {
            WorkerThread worker(QStringLiteral("test-stuck"));
            worker.keepAlive(decoder);
            // The body holds only a weak handle of its own: what keeps the
            // decoder alive once the owner is gone is keepAlive.
            BlockingDecoder *raw = decoder.get();
            worker.start([raw] { raw->decode(); });
            QVERIFY(decoder->entered.tryAcquire(1, 5000));
            timer.start();
            QVERIFY(!worker.stop(200ms));
            QVERIFY(!worker.isRunning()); // a fresh, unstarted thread
            // The owner may start again at once.
            std::atomic<bool> ranAgain{false};
            QVERIFY(worker.start([&] { ranAgain = true; }));
            QVERIFY(worker.stop());
            QVERIFY(ranAgain.load());
        }
        // The owner and its only reference are gone; shutting down went on.
        QVERIFY(timer.elapsed() < 60000);
        QCOMPARE(WorkerThread::abandonedCount(), abandonedBefore + 1);
        QCOMPARE(log.count(QStringLiteral("Thread \"test-stuck\" did not stop within 200 ms")), 1);
        BlockingDecoder *raw = decoder.get();
        const std::weak_ptr<BlockingDecoder> weak = decoder;
        decoder.reset();
        QVERIFY(!weak.expired()); // kept for the abandoned thread
        // The call returns later and finishes on memory that is still alive.
        raw->release.release();
        QTRY_COMPARE_WITH_TIMEOUT(raw->callsFinished.load(), 1, 10000);
    }

    void destructorStopsARunningBody()
    {
        std::atomic<bool> ended{false};
        {
            WorkerThread worker(QStringLiteral("test-dtor"));
            worker.start([&](const std::atomic<bool> &stop) {
                while (!stop.load())
                    QThread::msleep(1);
                ended = true;
            });
        }
        QVERIFY(ended.load());
    }
};

VELMARINTH_TEST_MAIN_CORE(TestWorkerThread)
#include "tst_worker_thread.moc"
