// The bounded queue: the drop rule decides which entry a full queue gives up,
// the newest entry is always kept in order, a closed queue discards, and a
// consumer waiting on an empty queue stops when asked.

#include "foundation/BoundedQueue.h"
#include "tests/support/TestMain.h"

#include <QThread>

#include <thread>

using namespace velmarinth;
using namespace std::chrono_literals;

namespace {

struct Item {
    int id = 0;
    bool keep = false;
};

QList<int> ids(const QList<Item> &items)
{
    QList<int> out;
    for (const Item &i : items)
        out.append(i.id);
    return out;
}

// Gives up the oldest entry not marked `keep`, else the oldest.
BoundedQueue<Item>::DropRule keepMarked()
{
    return [](const BoundedQueue<Item>::Entries &e) {
        return std::find_if(e.cbegin(), e.cend(), [](const Item &i) { return !i.keep; });
    };
}

} // namespace

class TestBoundedQueue : public QObject {
    Q_OBJECT

private slots:
    void dropRule_data()
    {
        QTest::addColumn<bool>("customRule");
        QTest::addColumn<QList<bool>>("keepFlags"); // one per pushed id 1..n
        QTest::addColumn<QList<int>>("expected");
        QTest::addColumn<int>("dropped");
        QTest::newRow("oldest by default") << false << QList<bool>{false, false, false, false, false}
                                           << QList<int>{3, 4, 5} << 2;
        QTest::newRow("marked entries survive") << true << QList<bool>{true, false, true, false, false}
                                                << QList<int>{1, 3, 5} << 2;
        QTest::newRow("all marked: oldest goes") << true << QList<bool>{true, true, true, true}
                                                 << QList<int>{2, 3, 4} << 1;
        QTest::newRow("newest kept even unmarked") << true << QList<bool>{true, true, true, false}
                                                   << QList<int>{2, 3, 4} << 1;
        QTest::newRow("under capacity") << true << QList<bool>{false, false} << QList<int>{1, 2} << 0;
    }
    void dropRule()
    {
        QFETCH(bool, customRule);
        QFETCH(QList<bool>, keepFlags);
        QFETCH(QList<int>, expected);
        QFETCH(int, dropped);
        BoundedQueue<Item> queue(3, customRule ? keepMarked() : BoundedQueue<Item>::DropRule());
        for (int i = 0; i < keepFlags.size(); ++i)
            QVERIFY(queue.push({i + 1, keepFlags[i]}));
        QCOMPARE(ids(queue.snapshot()), expected);
        QCOMPARE(queue.droppedCount(), quint64(dropped));
        QCOMPARE(queue.size(), int(expected.size()));
    }

    void closedQueueDiscardsUntilOpened()
    {
        BoundedQueue<int> queue(4);
        queue.push(1);
        queue.clear(true);
        QVERIFY(!queue.isOpen());
        QVERIFY(!queue.push(2));
        QCOMPARE(queue.size(), 0);
        QCOMPARE(queue.discardedCount(), quint64(1));
        queue.open();
        QVERIFY(queue.push(3));
        QCOMPARE(queue.tryPop().value_or(-1), 3);
        QVERIFY(!queue.tryPop());
    }

    void waitingConsumerStopsWhenAsked()
    {
        BoundedQueue<int> queue(4);
        std::atomic<bool> running{true};
        std::optional<int> got = 42;
        std::thread consumer([&] { got = queue.waitPop(running, 10ms); });
        QThread::msleep(30);
        running = false;
        queue.wakeAll();
        consumer.join();
        QVERIFY(!got.has_value());
        // A stopped consumer leaves what is queued.
        queue.push(7);
        QVERIFY(!queue.waitPop(running, 1ms).has_value());
        QCOMPARE(queue.size(), 1);
    }

    void producerAndConsumerKeepOrderUnderLoad()
    {
        // A slow consumer: the producer never blocks, the survivors stay in
        // order and every entry is either consumed or counted as dropped.
        BoundedQueue<int> queue(16);
        std::atomic<bool> running{true};
        constexpr int kCount = 20000;
        std::vector<int> seen;
        std::thread consumer([&] {
            while (auto v = queue.waitPop(running, 5ms)) {
                seen.push_back(*v);
                if (seen.size() % 64 == 0)
                    std::this_thread::yield();
            }
            while (auto v = queue.tryPop())
                seen.push_back(*v);
        });
        for (int i = 0; i < kCount; ++i)
            queue.push(i);
        running = false;
        queue.wakeAll();
        consumer.join();
        QVERIFY(std::is_sorted(seen.begin(), seen.end()));
        QVERIFY(std::adjacent_find(seen.begin(), seen.end()) == seen.end());
        QCOMPARE(quint64(seen.size()) + queue.droppedCount(), quint64(kCount));
        QCOMPARE(seen.back(), kCount - 1);
    }
};

VELMARINTH_TEST_MAIN_CORE(TestBoundedQueue)
#include "tst_bounded_queue.moc"
