// The NTP-style timing server against a Python UDP peer on loopback: answers
// to the sender's requests (fields echoed, origin time, a clock that agrees
// with Python's), the server's own requests and their schedule, the one
// syncEstablished per run, responses from anyone but the sender ignored,
// and stopping (prompt, twice, and starting again).

#include "airplay/NtpTimingServer.h"

#include "tests/airplay/AirPlayTestSupport.h"
#include "tests/airplay/SenderTestSupport.h"
#include "tests/support/TestMain.h"

#include <QtTest>

#include <atomic>

using namespace velmarinth;
using namespace velmarinth::test;

namespace {

constexpr double kTwoTo32 = 4294967296.0;

uint64_t be64(const QByteArray &b, int at)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | uint8_t(b[at + i]);
    return v;
}

// a - b in seconds, for NTP timestamps close together.
double seconds(uint64_t a, uint64_t b) { return double(qint64(a - b)) / kTwoTo32; }

uint64_t ntpText(const QJsonValue &v) { return v.toString().toULongLong(); }

struct NtpPeer : LinePeer {
    bool open() { return start(TestEnv::python(), {TestEnv::sourceDir() + "/tests/airplay/ntp_peer.py"}); }
    quint16 bind(const QString &name, const QString &address = "127.0.0.1")
    {
        return quint16(call({{"op", "bind"}, {"name", name}, {"address", address}})["port"].toInt());
    }
    // A reply is waited for generously: a starved server thread answers
    // late, and only a test expecting no reply passes a short wait.
    QJsonObject request(const QString &name, quint16 port, const QString &head = "80d2000700000000",
                        double timeout = 10.0)
    {
        return call({{"op", "request"}, {"name", name}, {"port", port}, {"head_hex", head}, {"timeout", timeout}});
    }
    QJsonArray collect(const QString &name, double secs, const QJsonArray &respondTo = {}, bool respondAll = false)
    {
        return call({{"op", "collect"}, {"name", name}, {"seconds", secs}, {"respond_to", respondTo},
                     {"respond", respondAll}})["packets"]
            .toArray();
    }
};

// Counts signals emitted on the server's thread without touching Qt's
// containers from two threads.
struct SyncCounter {
    std::atomic<int> syncs {0};
    std::atomic<int> errors {0};
    QString lastError;
    QMutex mutex;
    void watch(NtpTimingServer &server)
    {
        QObject::connect(&server, &NtpTimingServer::syncEstablished, &server, [this] { ++syncs; }, Qt::DirectConnection);
        QObject::connect(&server, &NtpTimingServer::errorOccurred, &server, [this](const QString &m) {
            QMutexLocker lock(&mutex);
            lastError = m;
            ++errors;
        }, Qt::DirectConnection);
    }
};

} // namespace

class TestTimingServer : public QObject {
    Q_OBJECT

private slots:
    void timestampAgreesWithPython();
    void answersRequests_data();
    void answersRequests();
    void ignoresShortAndUnknownPackets();
    void noRequestsWithoutAnEndpoint();
    void requestsAndSyncWithTheSender();
    void requestSchedule();
    void slowScheduleAfterTheFirstRequests();
    void unparsableEndpoint();
    void stopIsPromptAndIdempotent();
    void bindFailure();
};

void TestTimingServer::timestampAgreesWithPython()
{
    QByteArray out;
    const uint64_t before = NtpTimingServer::ntpNow();
    QCOMPARE(runProcess(TestEnv::python(), {"-c", "import time; ns = time.time_ns(); s, r = divmod(ns, 10**9); "
                                                  "print((((s + 2208988800) & 0xFFFFFFFF) << 32) | ((r << 32) // 10**9))"},
                        &out),
             0);
    const uint64_t after = NtpTimingServer::ntpNow();
    const uint64_t python = out.trimmed().toULongLong();
    QVERIFY2(seconds(python, before) >= -0.002 && seconds(after, python) >= -0.002,
             qPrintable(QStringLiteral("%1 %2 %3").arg(before).arg(python).arg(after)));
    // The seconds field counts from 1900.
    const uint64_t unixSeconds = uint64_t(QDateTime::currentSecsSinceEpoch());
    QVERIFY(qAbs(qint64((before >> 32) - ((unixSeconds + NtpTimingServer::kNtpUnixOffset) & 0xFFFFFFFF))) <= 1);
}

void TestTimingServer::answersRequests_data()
{
    QTest::addColumn<QString>("head");
    QTest::newRow("the usual request") << "80d2000700000000";
    QTest::newRow("arbitrary bytes 2 to 7") << "81d2abcdef123456";
    QTest::newRow("type without the marker bit") << "8052fffe01020304";
}

void TestTimingServer::answersRequests()
{
    QFETCH(QString, head);
    NtpTimingServer server(0);
    QVERIFY(server.bindSocket());
    QVERIFY(server.localPort() != 0);
    server.start();
    NtpPeer peer;
    QVERIFY(peer.open());
    peer.bind("s");

    const QJsonObject r = peer.request("s", server.localPort(), head);
    const QByteArray sent = hexBytes(r["sent_hex"]), reply = hexBytes(r["reply_hex"]);
    QCOMPARE(reply.size(), 32);
    QCOMPARE(uint8_t(reply[0]), uint8_t(sent[0]));
    QCOMPARE(uint8_t(reply[1]), uint8_t(0xD3));
    QCOMPARE(reply.mid(2, 6), sent.mid(2, 6));
    QCOMPARE(be64(reply, 8), be64(sent, 24)); // origin = the request's transmit time
    const uint64_t received = be64(reply, 16), transmitted = be64(reply, 24);
    const uint64_t pySend = ntpText(r["t_send"]), pyRecv = ntpText(r["t_recv"]);
    // The two clocks are one clock: the receiver's times lie between the
    // peer's send and receive, give or take a few milliseconds.
    QVERIFY2(seconds(received, pySend) > -0.005 && seconds(pyRecv, transmitted) > -0.005,
             qPrintable(QStringLiteral("send %1 recv %2 : %3 %4").arg(pySend).arg(pyRecv).arg(received).arg(transmitted)));
    QVERIFY(seconds(transmitted, received) >= 0);
    QVERIFY(seconds(pyRecv, pySend) < 0.5);
    server.stop();
}

void TestTimingServer::ignoresShortAndUnknownPackets()
{
    NtpTimingServer server(0);
    QVERIFY(server.bindSocket());
    server.start();
    NtpPeer peer;
    QVERIFY(peer.open());
    peer.bind("s");
    // 20 bytes of a request, and a whole packet of another type: no answer.
    peer.call({{"op", "send_hex"}, {"name", "s"}, {"port", server.localPort()}, {"hex", "80d2000700000000" + QString(24, '0')}});
    peer.call({{"op", "send_hex"}, {"name", "s"}, {"port", server.localPort()}, {"hex", "80d4000700000000" + QString(48, '0')}});
    QVERIFY(peer.collect("s", 0.3).isEmpty());
    // Still serving.
    QCOMPARE(hexBytes(peer.request("s", server.localPort())["reply_hex"]).size(), 32);
    server.stop();
}

void TestTimingServer::noRequestsWithoutAnEndpoint()
{
    NtpTimingServer server(0);
    server.start(); // binds on its own thread
    QVERIFY(spinUntil([&] { return server.localPort() != 0; }));
    NtpPeer peer;
    QVERIFY(peer.open());
    peer.bind("s");
    QVERIFY(peer.collect("s", 0.4).isEmpty());
    QCOMPARE(hexBytes(peer.request("s", server.localPort())["reply_hex"]).size(), 32);
    server.stop();
}

void TestTimingServer::requestsAndSyncWithTheSender()
{
    NtpTimingServer server(0);
    SyncCounter counter;
    counter.watch(server);
    QVERIFY(server.bindSocket());
    NtpPeer peer;
    QVERIFY(peer.open());
    const quint16 senderPort = peer.bind("sender");
    peer.bind("other", "127.0.0.2");

    LogCapture log;
    server.setClientTimingEndpoint("::ffff:127.0.0.1", senderPort);
    QVERIFY(log.contains(QStringLiteral("Client timing endpoint set: 127.0.0.1:%1").arg(senderPort)));
    server.start();

    // A response from another address is not the sender's: no sync.
    peer.call({{"op", "send_hex"}, {"name", "other"}, {"port", server.localPort()},
               {"hex", "80d3000700000000" + QString(48, '1')}});
    // The sender answers the first two requests; both are responses, one sync.
    const QJsonArray packets = peer.collect("sender", 0.55, QJsonArray {0, 1});
    QVERIFY(packets.size() >= 4);
    QVERIFY(spinUntil([&] { return counter.syncs.load() == 1; }));
    spin(150);
    QCOMPARE(counter.syncs.load(), 1);
    QVERIFY(server.isSynced());
    QCOMPARE(log.count("NTP: TIMING SYNC achieved!"), 1);

    const QByteArray first = hexBytes(packets[0].toObject()["hex"]);
    QCOMPARE(first.size(), 32);
    QCOMPARE(first.left(8).toHex(), QByteArray("80d2000700000000"));
    QCOMPARE(be64(first, 8), uint64_t(0));  // nothing received from the sender yet
    QCOMPARE(be64(first, 16), uint64_t(0));
    // The transmit time is our clock in the NTP epoch: it must agree with the
    // peer's clock at arrival. A loaded machine can delay the peer's reading
    // of any one packet, so the closest packet counts, and the clock may never
    // be ahead of the arrival.
    double closest = 1e9;
    for (const QJsonValue &v : packets) {
        const QByteArray p = hexBytes(v.toObject()["hex"]);
        const double lag = seconds(ntpText(v.toObject()["arrival"]), be64(p, 24));
        QVERIFY2(lag > -0.002, qPrintable(QString::number(lag)));
        closest = qMin(closest, lag);
    }
    QVERIFY2(closest < 0.005, qPrintable(QString::number(closest)));

    // Later requests carry the latest response's transmit time and when it
    // arrived (requests may cross a response on the wire: find the first
    // that carries the second response).
    const uint64_t secondAnswer = ntpText(packets[1].toObject()["answered_transmit"]);
    bool found = false;
    for (int i = 2; i < packets.size() && !found; ++i) {
        const QByteArray p = hexBytes(packets[i].toObject()["hex"]);
        if (be64(p, 8) != secondAnswer)
            continue;
        found = true;
        const double lag = seconds(be64(p, 16), secondAnswer);
        // (a loaded machine may take a while to read the answer off the socket)
        QVERIFY2(lag >= -0.002 && lag < 0.1, qPrintable(QString::number(lag)));
    }
    QVERIFY(found);
    server.stop();
    QCOMPARE(counter.syncs.load(), 1);
}

void TestTimingServer::requestSchedule()
{
    NtpTimingServer server(0);
    QVERIFY(server.bindSocket());
    NtpPeer peer;
    QVERIFY(peer.open());
    const quint16 senderPort = peer.bind("sender");
    server.setClientTimingEndpoint("127.0.0.1", senderPort);
    server.start();
    // Requests 1 to 21 go out 0.1 s apart; the next one only 3 s after the 21st.
    const QJsonArray packets = peer.collect("sender", 2.7);
    server.stop();
    QCOMPARE(packets.size(), 21);
    // Gaps between the requests' own transmit times: when they were read does
    // not matter (a loaded machine can hold the peer back and hand it two at once).
    QList<double> gaps;
    for (int i = 1; i < packets.size(); ++i)
        gaps << seconds(be64(hexBytes(packets[i].toObject()["hex"]), 24),
                        be64(hexBytes(packets[i - 1].toObject()["hex"]), 24));
    std::sort(gaps.begin(), gaps.end());
    const double median = gaps[gaps.size() / 2];
    QVERIFY2(median > 0.085 && median < 0.13, qPrintable(QString::number(median)));
    QVERIFY2(gaps.first() > 0.05, qPrintable(QString::number(gaps.first())));
}

void TestTimingServer::slowScheduleAfterTheFirstRequests()
{
    NtpTimingServer server(0);
    server.setRequestSchedule(std::chrono::milliseconds(20), 21, std::chrono::milliseconds(400));
    QVERIFY(server.bindSocket());
    NtpPeer peer;
    QVERIFY(peer.open());
    const quint16 senderPort = peer.bind("sender");
    server.setClientTimingEndpoint("127.0.0.1", senderPort);
    server.start();
    // 21 requests 20 ms apart, then one every 400 ms: about 23 in the first
    // 1.5 s. More would mean the fast pace went on; a starved server may
    // send fewer, so the rest are waited for (the peer's socket holds them).
    QJsonArray packets = peer.collect("sender", 1.5);
    QVERIFY2(packets.size() <= 25, qPrintable(QString::number(packets.size())));
    for (int round = 0; packets.size() < 23 && round < 20; ++round)
        for (const QJsonValue &more : peer.collect("sender", 1.0))
            packets.append(more);
    server.stop();
    QVERIFY2(packets.size() >= 23, qPrintable(QString::number(packets.size())));
    // Measured by the requests' own transmit times, as above. The bounds tell
    // the two paces apart (20 fast gaps at the slow pace would take 8 s); a
    // starved sender only adds to a gap, so the slow gap is bounded below
    // tightly and above loosely.
    auto transmit = [&](int i) { return be64(hexBytes(packets[i].toObject()["hex"]), 24); };
    const double fast = seconds(transmit(20), transmit(0)), slowGap = seconds(transmit(21), transmit(20));
    QVERIFY2(fast < 2.0, qPrintable(QString::number(fast)));
    QVERIFY2(slowGap > 0.35 && slowGap < 2.0, qPrintable(QString::number(slowGap)));
}

void TestTimingServer::unparsableEndpoint()
{
    NtpTimingServer server(0);
    QVERIFY(server.bindSocket());
    LogCapture log;
    server.setClientTimingEndpoint("fe80::1", 7010);
    server.start();
    QVERIFY(spinUntil([&] { return log.contains("NTP: failed to parse client address: fe80::1"); }));
    NtpPeer peer;
    QVERIFY(peer.open());
    peer.bind("s");
    QCOMPARE(hexBytes(peer.request("s", server.localPort())["reply_hex"]).size(), 32); // still answers
    server.stop();
    QCOMPARE(log.count("NTP: failed to parse client address"), 1);
}

void TestTimingServer::stopIsPromptAndIdempotent()
{
    NtpTimingServer server(0);
    QVERIFY(server.bindSocket());
    const quint16 firstPort = server.localPort();
    server.start();
    QVERIFY(server.isRunning());
    spin(150); // the worker is waiting in a receive

    QElapsedTimer t;
    t.start();
    server.stop();
    QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
    QVERIFY(!server.isRunning());
    LogCapture log;
    server.stop(); // nothing left to do
    QVERIFY(!log.contains("did not exit in time"));

    NtpPeer peer;
    QVERIFY(peer.open());
    peer.bind("s");
    QVERIFY(peer.request("s", firstPort, "80d2000700000000", 0.3)["reply_hex"].isNull());

    // Starting again binds a fresh socket on the requested port (any, here).
    server.start();
    QVERIFY(spinUntil([&] { return server.localPort() != 0 && server.isRunning(); }));
    spin(50);
    QCOMPARE(hexBytes(peer.request("s", server.localPort())["reply_hex"]).size(), 32);
    server.stop();
}

void TestTimingServer::bindFailure()
{
    NtpPeer peer;
    QVERIFY(peer.open());
    const quint16 taken = peer.bind("holder"); // bound without address reuse
    {
        NtpTimingServer server(taken);
        LogCapture log;
        QVERIFY(!server.bindSocket());
        QVERIFY(log.contains("NTP bind() failed:"));
        QCOMPARE(server.localPort(), quint16(0));
    }
    NtpTimingServer server(taken);
    SyncCounter counter;
    counter.watch(server);
    server.start();
    QVERIFY(spinUntil([&] { return counter.errors.load() == 1; }));
    {
        QMutexLocker lock(&counter.mutex);
        QCOMPARE(counter.lastError, QString("NTP: failed to bind socket in workerLoop"));
    }
    server.stop();
}

VELMARINTH_TEST_MAIN_CORE(TestTimingServer)
#include "tst_timing_server.moc"
