// The NAL queue between the mirroring receiver and the "video-decode"
// thread: the drop rule (fed through the controller's producer slot from a
// thread of its own, as the receiver's worker does), order and bound under a
// live producer and consumer, the consumer's wait slices, and the closed
// queue after a teardown.

#include "media/NalQueue.h"
#include "app/controller/VelmarinthApp.h"
#include "tests/support/TestMain.h"

#include <QElapsedTimer>

#include <atomic>
#include <thread>

using namespace velmarinth;

namespace {

// Units are tagged with their number in the first four bytes.
QByteArray unit(int number)
{
    QByteArray data(4, '\0');
    qToBigEndian<quint32>(quint32(number), data.data());
    return data + QByteArray(12, 'x');
}

int numberOf(const QueuedNalUnit &u)
{
    return int(qFromBigEndian<quint32>(u.data.constData()));
}

// "I" and "P" per unit, oldest first, with their numbers.
QString describe(const QList<QueuedNalUnit> &units)
{
    QString out;
    for (const QueuedNalUnit &u : units)
        out += QStringLiteral("%1%2 ").arg(u.isIDR ? QLatin1Char('I') : QLatin1Char('P')).arg(numberOf(u));
    return out.trimmed();
}

QString describePattern(const QString &pattern, const QList<int> &numbers)
{
    QString out;
    for (qsizetype i = 0; i < numbers.size(); ++i)
        out += QStringLiteral("%1%2 ").arg(pattern.at(numbers[i])).arg(numbers[i]);
    return out.trimmed();
}

} // namespace

class NalQueueTest : public QObject {
    Q_OBJECT
private slots:
    void dropRule_data();
    void dropRule();
    void liveProducerAndConsumerKeepOrderAndBound();
    void consumerWaitsInSlicesAndStopsOnTheFlag();
    void closedQueueDiscardsUntilOpened();
};

void NalQueueTest::dropRule_data()
{
    QTest::addColumn<QString>("queued");   // I/P per unit already queued, oldest first
    QTest::addColumn<QChar>("incoming");
    QTest::addColumn<QList<int>>("kept");  // numbers left, in order (the new unit has the next number)

    auto range = [](int from, int to) {
        QList<int> r;
        for (int i = from; i <= to; ++i)
            r << i;
        return r;
    };
    const QString p59 = QString(59, QLatin1Char('P'));
    QTest::newRow("59 queued + 1: nothing dropped") << p59 << QChar('P') << range(0, 59);
    QTest::newRow("IDR first, non-IDR second: the second goes")
        << QStringLiteral("I") + p59 << QChar('P') << (QList<int>{0} + range(2, 60));
    QTest::newRow("all IDR + non-IDR: the front IDR goes")
        << QString(60, QLatin1Char('I')) << QChar('P') << range(1, 60);
    QTest::newRow("all IDR + IDR: the front goes") << QString(60, QLatin1Char('I')) << QChar('I') << range(1, 60);
    QTest::newRow("the only non-IDR is the newest")
        << QString(59, QLatin1Char('I')) + QStringLiteral("P") << QChar('I') << (range(0, 58) + QList<int>{60});
    QTest::newRow("all non-IDR: the oldest goes") << QString(60, QLatin1Char('P')) << QChar('I') << range(1, 60);
    QTest::newRow("first non-IDR deep inside")
        << QString(30, QLatin1Char('I')) + QStringLiteral("PP") + QString(28, QLatin1Char('I')) << QChar('P')
        << (range(0, 29) + range(31, 60));
}

void NalQueueTest::dropRule()
{
    QFETCH(QString, queued);
    QFETCH(QChar, incoming);
    QFETCH(QList<int>, kept);

    // The controller without init: no decode thread takes units out.
    VelmarinthApp app;
    const QString pattern = queued + incoming;
    std::thread producer([&] {
        for (int i = 0; i < pattern.size(); ++i)
            app.onNalDataReady(unit(i), pattern.at(i) == QLatin1Char('I'));
    });
    producer.join();

    const QList<QueuedNalUnit> left = app.nalQueue().snapshot();
    QCOMPARE(describe(left), describePattern(pattern, kept));
    QVERIFY(left.size() <= NalQueue::kMaxUnits);
    QCOMPARE(app.nalQueue().droppedCount(), quint64(pattern.size() - kept.size()));
    // The data travels untouched.
    QCOMPARE(left.last().data, unit(pattern.size() - 1));
}

void NalQueueTest::liveProducerAndConsumerKeepOrderAndBound()
{
    VelmarinthApp app;
    const NalQueue &queue = app.nalQueue();
    constexpr int kUnits = 6000;
    std::atomic<bool> running {true};
    std::atomic<int> maxSeen {0};
    QList<int> consumed;
    QList<int> idrConsumed;

    // A slow consumer on its own thread, the way "video-decode" takes units.
    NalQueue &mutableQueue = const_cast<NalQueue &>(queue);
    std::thread consumer([&] {
        int n = 0;
        while (auto u = mutableQueue.waitPop(running, std::chrono::milliseconds(50))) {
            consumed << numberOf(*u);
            if (u->isIDR)
                idrConsumed << numberOf(*u);
            if (++n % 7 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::thread producer([&] {
        for (int i = 0; i < kUnits; ++i) {
            app.onNalDataReady(unit(i), i % 10 == 0);
            if (i % 20 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            maxSeen = std::max(maxSeen.load(), queue.size());
        }
    });
    producer.join();
    // Let the consumer drain what is left, then stop it.
    QElapsedTimer t;
    t.start();
    while (queue.size() > 0 && t.elapsed() < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    running = false;
    mutableQueue.wakeAll();
    consumer.join();

    QVERIFY2(maxSeen <= NalQueue::kMaxUnits, qPrintable(QString::number(maxSeen)));
    QCOMPARE(queue.size(), 0);
    // Relative order never changes.
    for (qsizetype i = 1; i < consumed.size(); ++i)
        QVERIFY2(consumed[i - 1] < consumed[i], qPrintable(QStringLiteral("at %1").arg(i)));
    QCOMPARE(quint64(consumed.size()) + queue.droppedCount(), quint64(kUnits));
    // The producer outran the consumer, and the drop rule shed non-IDR units
    // first: IDR units make up more of what was decoded than of the stream.
    QVERIFY(queue.droppedCount() > 0);
    QVERIFY2(idrConsumed.size() * 10 > consumed.size(),
             qPrintable(QStringLiteral("%1 of %2").arg(idrConsumed.size()).arg(consumed.size())));
    // The newest IDR unit and the newest unit reached the decoder.
    QCOMPARE(idrConsumed.last(), (kUnits - 1) / 10 * 10);
    QCOMPARE(consumed.last(), kUnits - 1);
    qInfo("consumed %lld, dropped %llu", qlonglong(consumed.size()),
          static_cast<unsigned long long>(queue.droppedCount()));
}

void NalQueueTest::consumerWaitsInSlicesAndStopsOnTheFlag()
{
    NalQueue queue;
    std::atomic<bool> running {true};

    // Empty: the consumer keeps waiting while the flag is set.
    std::optional<QueuedNalUnit> got;
    std::atomic<bool> returned {false};
    QElapsedTimer t;
    t.start();
    std::thread consumer([&] {
        got = queue.waitPop(running, std::chrono::milliseconds(50));
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    QVERIFY(!returned);

    // A unit wakes it at once.
    queue.push(unit(7), true);
    consumer.join();
    QVERIFY(got);
    QCOMPARE(numberOf(*got), 7);
    QVERIFY(got->isIDR);

    // A cleared flag is seen within one slice even without a wake.
    returned = false;
    std::thread stopped([&] {
        got = queue.waitPop(running, std::chrono::milliseconds(50));
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    t.restart();
    running = false;
    stopped.join();
    QVERIFY(!got);
    // Seen a slice or so after the flag fell; the bound leaves room for a
    // loaded, sanitized machine that schedules the thread late (a flag never
    // seen would not end at all).
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));

    // A cleared flag also wins over queued units (shutdown drops them).
    queue.push(unit(8), false);
    QVERIFY(!queue.waitPop(running, std::chrono::milliseconds(50)));
    QCOMPARE(queue.size(), 1);
}

void NalQueueTest::closedQueueDiscardsUntilOpened()
{
    NalQueue queue;
    queue.push(unit(1), true);
    queue.push(unit(2), false);
    queue.clear(true);
    QCOMPARE(queue.size(), 0);
    QVERIFY(!queue.isOpen());
    std::thread late([&] { queue.push(unit(3), true); });
    late.join();
    QCOMPARE(queue.size(), 0);
    QCOMPARE(queue.discardedCount(), quint64(1));

    queue.open();
    queue.push(unit(4), true);
    QCOMPARE(queue.size(), 1);
    QCOMPARE(numberOf(queue.snapshot().first()), 4);

    // A plain clear leaves it open.
    queue.clear();
    queue.push(unit(5), false);
    QCOMPARE(queue.size(), 1);
}

VELMARINTH_TEST_MAIN(NalQueueTest)
#include "tst_nal_queue.moc"
