// Hand-offs between threads: a queued call runs on its receiver's thread and
// sees what its poster wrote; a pool job sees what its starter wrote, carries
// its result or what it threw, and its end is seen by whoever waited for it.
// Plain (unsynchronised) data is handed over on purpose: in a
// ThreadSanitizer build any ordering missing from these paths is reported.

#include "foundation/ThreadHandOff.h"
#include "foundation/WorkerThread.h"
#include "tests/support/TestMain.h"

#include <QFutureWatcher>
#include <QSignalSpy>
#include <QtTest>

#include <future>
#include <memory>
#include <stdexcept>

using namespace velmarinth;
using namespace std::chrono_literals;

class TestThreadHandOff : public QObject {
    Q_OBJECT
private slots:
    void postedCallRunsOnTheReceiversThread();
    void jobSeesItsStarterAndItsEndIsSeen();
    void jobOnAPoolOfItsOwn();
    void jobCarriesWhatItThrew();
    void cancelledJobSkipsItsWork();
};

void TestThreadHandOff::postedCallRunsOnTheReceiversThread()
{
    WorkerThread worker(QStringLiteral("handoff-test"));
    QObject target;
    target.moveToThread(worker.thread());
    QVERIFY(worker.startEventLoop());

    // Written here without a lock, read there, written there, read back here
    // after the answer comes in as an event of this thread.
    auto plain = std::make_shared<QString>(QStringLiteral("from the poster"));
    QString seenThere;
    QThread *ranOn = nullptr;
    QObject here;
    bool answered = false;
    QVERIFY(handoff::postTo(&target, [&, plain] {
        seenThere = *plain;
        ranOn = QThread::currentThread();
        *plain = QStringLiteral("from the receiver");
        handoff::postTo(&here, [&] { answered = true; });
    }));
    QTRY_VERIFY_WITH_TIMEOUT(answered, 10000);
    QCOMPARE(ranOn, worker.thread());
    QCOMPARE(seenThere, QStringLiteral("from the poster"));
    QCOMPARE(*plain, QStringLiteral("from the receiver"));
    QVERIFY(worker.stop());
}

void TestThreadHandOff::jobSeesItsStarterAndItsEndIsSeen()
{
    auto input = std::make_shared<std::vector<int>>(std::vector<int>{1, 2, 3, 4});
    auto output = std::make_shared<std::vector<int>>();
    // A watcher's finished signal: the job's end reaches this thread as an
    // event.
    QFutureWatcher<int> watcher;
    QSignalSpy finished(&watcher, &QFutureWatcher<int>::finished);
    watcher.setFuture(handoff::runJob([input, output] {
        int sum = 0;
        for (int v : *input) {
            sum += v;
            output->push_back(v * v);
        }
        return sum;
    }));
    QVERIFY(finished.wait(10000));
    QCOMPARE(watcher.result(), 10);
    QCOMPARE(*output, (std::vector<int>{1, 4, 9, 16}));

    // A blocking wait on a plain job.
    auto flag = std::make_shared<int>(0);
    std::promise<void> ran;
    std::future<void> ranFuture = ran.get_future();
    handoff::startJob([flag, &ran] {
        *flag = 7;
        ran.set_value();
    });
    QCOMPARE(ranFuture.wait_for(10s), std::future_status::ready);
    QCOMPARE(*flag, 7);
}

void TestThreadHandOff::jobOnAPoolOfItsOwn()
{
    QThreadPool pool;
    pool.setMaxThreadCount(2);
    auto results = std::make_shared<std::vector<int>>(8, 0);
    for (int i = 0; i < 8; ++i)
        handoff::startJob(pool, [results, i] { (*results)[i] = i * 10; });
    QVERIFY(handoff::waitForDone(pool, 10000));
    for (int i = 0; i < 8; ++i)
        QCOMPARE((*results)[i], i * 10);
    QFuture<QString> text = handoff::runJob(pool, [] { return QStringLiteral("done"); });
    handoff::waitFor(text);
    QCOMPARE(text.result(), QStringLiteral("done"));
}

void TestThreadHandOff::jobCarriesWhatItThrew()
{
    QFuture<int> failing = handoff::runJob([]() -> int { throw std::runtime_error("no"); });
    bool caught = false;
    try {
        handoff::waitFor(failing);
    } catch (const std::exception &) {
        caught = true;
    }
    QVERIFY(caught);
    QVERIFY(failing.isFinished());
}

void TestThreadHandOff::cancelledJobSkipsItsWork()
{
    // One pool thread, held busy, so the second job is still queued when its
    // future is cancelled.
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    handoff::startJob(pool, [released] { released.wait(); });
    auto ran = std::make_shared<std::atomic<bool>>(false);
    QFuture<void> queued = handoff::runJob(pool, [ran] { ran->store(true); });
    queued.cancel();
    release.set_value();
    QVERIFY(pool.waitForDone(10000));
    QVERIFY(!ran->load());
    QVERIFY(queued.isFinished());
}

VELMARINTH_TEST_MAIN(TestThreadHandOff)
#include "tst_thread_handoff.moc"
