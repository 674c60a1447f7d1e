// The local HTTP interface under load: a thousand connections that never
// ask, a peer that drips its request a byte at a time and one that floods a
// head without end, while curl asks the way a local tool does. The tool is
// answered every time, and what the server holds (open connections, bytes
// received and not yet taken) stays within its own limits throughout.

#include "mcp/LocalApiServer.h"
#include "tests/mcp/LocalApiFixture.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace velmarinth;
using mcp::LocalApiServer;

namespace {

constexpr int kCrowd = 1000;
constexpr int kMaxConnections = 32;
constexpr int kMaxHead = 16 * 1024;

// A non-blocking connection to the server that never sends a byte; -1 when
// the socket cannot be made.
int idleConnection(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has closed this connection (end of stream or reset).
bool closedByServer(int fd)
{
    pollfd p {fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLHUP | POLLRDHUP | POLLERR))
        return true;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

} // namespace

class TestLocalApiLoad : public QObject {
    Q_OBJECT

private:
    test::LocalApiFixture m_fixture;
    std::unique_ptr<LocalApiServer> m_server;
    std::vector<int> m_crowd;
    int m_mostOpen = 0;
    qint64 m_mostBuffered = 0;
    QTimer m_sampler;

    quint16 port() const { return m_server->port(); }

    // curl asks for the status while this thread keeps serving; the HTTP
    // status, or a negative number when curl failed.
    int askWithCurl(QJsonObject *body)
    {
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("60"), QStringLiteral("-w"),
                    QStringLiteral("\n%{http_code}"), QStringLiteral("http://127.0.0.1:%1/api/status").arg(port())});
        if (!curl.waitForStarted(10000))
            return -1;
        if (!QTest::qWaitFor([&] { return curl.state() == QProcess::NotRunning; }, 90000)) {
            curl.kill();
            curl.waitForFinished();
            return -2;
        }
        const QByteArray out = curl.readAllStandardOutput();
        const qsizetype split = out.lastIndexOf('\n');
        if (body)
            *body = QJsonDocument::fromJson(out.left(split)).object();
        return curl.exitCode() == 0 ? out.mid(split + 1).toInt() : -3;
    }

    void sample()
    {
        m_mostOpen = std::max(m_mostOpen, m_server->openConnections());
        m_mostBuffered = std::max(m_mostBuffered, m_server->bufferedBytes());
    }

    int closedCount() const
    {
        return int(std::count_if(m_crowd.begin(), m_crowd.end(), [](int fd) { return closedByServer(fd); }));
    }

private slots:
    void initTestCase()
    {
        // The crowd's ends and the server's: raise the descriptor limit.
        rlimit limit {};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
        const rlim_t wanted = 4 * kCrowd;
        if (limit.rlim_cur < wanted) {
            if (limit.rlim_max < wanted)
                QSKIP(qPrintable(QStringLiteral("the descriptor limit is %1, below the %2 this load needs")
                                     .arg(qulonglong(limit.rlim_max))
                                     .arg(qulonglong(wanted))));
            limit.rlim_cur = wanted;
            QVERIFY(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
        }
        QVERIFY(m_fixture.build());
        m_server = std::make_unique<LocalApiServer>();
        m_server->setSessionsRoot(m_fixture.root());
        QVERIFY(m_server->start(0));
        connect(&m_sampler, &QTimer::timeout, this, &TestLocalApiLoad::sample);
        m_sampler.start(5);
    }

    void cleanupTestCase()
    {
        for (int fd : m_crowd)
            ::close(fd);
        m_crowd.clear();
    }

    void cleanup() { m_server->setLimits({}); }

    // A long idle time-out: only making room for newcomers lets the tool in.
    void toolAnsweredBesideIdleCrowdDripAndFlood()
    {
        m_server->setLimits({kMaxHead, 10 * 60 * 1000, kMaxConnections});
        QSignalSpy served(m_server.get(), &LocalApiServer::requestServed);
        m_mostOpen = 0;
        m_mostBuffered = 0;

        // A thousand silent connections, in batches the listen queue takes;
        // each batch is accepted before the next.
        while (int(m_crowd.size()) < kCrowd) {
            for (int i = 0; i < 25 && int(m_crowd.size()) < kCrowd; ++i) {
                const int fd = idleConnection(port());
                QVERIFY2(fd >= 0, strerror(errno));
                m_crowd.push_back(fd);
            }
            const int expectClosed = std::max(0, int(m_crowd.size()) - kMaxConnections);
            QVERIFY2(QTest::qWaitFor([&] { return closedCount() >= expectClosed; }, 120000),
                     qPrintable(QStringLiteral("%1 of %2 connections closed, %3 expected")
                                    .arg(closedCount())
                                    .arg(m_crowd.size())
                                    .arg(expectClosed)));
        }
        sample();
        QCOMPARE(m_server->openConnections(), kMaxConnections);

        // One drips its request, one floods a head that never ends.
        QTcpSocket drip;
        drip.connectToHost(QHostAddress::LocalHost, port());
        QVERIFY(drip.waitForConnected(10000));
        const QByteArray dripRequest = "GET /api/status HTTP/1.1\r\nX-Pad: " + QByteArray(300, 'p') + "\r\n\r\n";
        int dripped = 0;
        QTimer dripTimer;
        connect(&dripTimer, &QTimer::timeout, &drip, [&] {
            if (dripped < dripRequest.size() && drip.state() == QAbstractSocket::ConnectedState)
                drip.write(dripRequest.mid(dripped++, 1));
        });
        dripTimer.start(100);
        QTcpSocket flood;
        flood.connectToHost(QHostAddress::LocalHost, port());
        QVERIFY(flood.waitForConnected(10000));
        QByteArray floodReply;
        connect(&flood, &QTcpSocket::readyRead, &flood, [&] { floodReply += flood.readAll(); });
        flood.write(QByteArray(1 << 20, 'A'));

        // The tool is answered, again and again.
        for (int ask = 0; ask < 3; ++ask) {
            QJsonObject body;
            QCOMPARE(askWithCurl(&body), 200);
            QCOMPARE(body.value(QLatin1String("api")).toString(), QStringLiteral("Velmarinth MCP local API"));
        }
        // The flood is refused and closed (its 431 may be lost to the reset
        // that closing on unread bytes sends).
        QVERIFY(QTest::qWaitFor([&] { return flood.state() == QAbstractSocket::UnconnectedState; }, 60000));
        QVERIFY(floodReply.isEmpty() || floodReply.startsWith("HTTP/1.1 431 "));
        dripTimer.stop();

        // The oldest silent ones made room; the newest are still held.
        QVERIFY(closedByServer(m_crowd.front()));
        QVERIFY(!closedByServer(m_crowd.back()));
        sample();
        QVERIFY2(m_mostOpen <= kMaxConnections, qPrintable(QString::number(m_mostOpen)));
        // Per connection at most the read buffer of two head caps.
        QVERIFY2(m_mostBuffered <= qint64(kMaxConnections) * 2 * kMaxHead, qPrintable(QString::number(m_mostBuffered)));
        // Three asked and were answered; the silent crowd and the drip never
        // reached the router.
        QCOMPARE(served.size(), 3);
        for (const QList<QVariant> &request : served)
            QCOMPARE(request.at(2).toInt(), 200);

        drip.abort();
        for (int fd : m_crowd)
            ::close(fd);
        m_crowd.clear();
        QTRY_COMPARE_WITH_TIMEOUT(m_server->openConnections(), 0, 60000);
    }

    // A drip slower than the (injected) time-out is closed unanswered.
    void dripClosedAfterTheIdleTimeout()
    {
        m_server->setLimits({kMaxHead, 1000, kMaxConnections});
        QSignalSpy served(m_server.get(), &LocalApiServer::requestServed);
        QTcpSocket drip;
        drip.connectToHost(QHostAddress::LocalHost, port());
        QVERIFY(drip.waitForConnected(10000));
        const QByteArray request = "GET /api/status HTTP/1.1\r\nX-Pad: " + QByteArray(300, 'p') + "\r\n\r\n";
        int dripped = 0;
        QTimer dripTimer;
        connect(&dripTimer, &QTimer::timeout, &drip, [&] {
            if (dripped < request.size() && drip.state() == QAbstractSocket::ConnectedState)
                drip.write(request.mid(dripped++, 1));
        });
        dripTimer.start(100);
        QJsonObject body;
        QCOMPARE(askWithCurl(&body), 200);
        QVERIFY(QTest::qWaitFor([&] { return drip.state() == QAbstractSocket::UnconnectedState; }, 60000));
        QVERIFY(dripped < request.size());
        QVERIFY(drip.readAll().isEmpty());
        QCOMPARE(served.size(), 1);
    }

    // Connections whose answer is being written keep their places: a
    // newcomer is refused rather than cutting a reply short.
    void answeringConnectionsKeepTheirPlaces()
    {
        QTRY_COMPARE_WITH_TIMEOUT(m_server->openConnections(), 0, 60000);
        m_server->setLimits({kMaxHead, 60000, 2});
        // Far more than the loopback socket buffers take, so the answer to a
        // peer that never reads stays unwritten.
        QFile big(m_fixture.path(test::LocalApiFixture::kFull, "keyframes/big.png"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        const QByteArray megabyte(1 << 20, 'k');
        for (int i = 0; i < 64; ++i)
            QCOMPARE(big.write(megabyte), megabyte.size());
        big.close();

        QSignalSpy served(m_server.get(), &LocalApiServer::requestServed);
        const QByteArray request = "GET /api/sessions/20260101_100000/keyframes/big HTTP/1.1\r\n\r\n";
        std::vector<int> nonReaders;
        for (int i = 0; i < 2; ++i) {
            const int fd = idleConnection(port());
            QVERIFY(fd >= 0);
            nonReaders.push_back(fd);
            pollfd p {fd, POLLOUT, 0};
            QVERIFY(QTest::qWaitFor([&] { return ::poll(&p, 1, 0) > 0; }, 30000));
            QCOMPARE(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));
        }
        QTRY_COMPARE_WITH_TIMEOUT(served.size(), 2, 60000);
        QCOMPARE(served.at(0).at(2).toInt(), 200);
        QCOMPARE(m_server->openConnections(), 2);

        QTcpSocket late;
        late.connectToHost(QHostAddress::LocalHost, port());
        QVERIFY(late.waitForConnected(10000));
        QVERIFY(QTest::qWaitFor([&] { return late.state() == QAbstractSocket::UnconnectedState; }, 30000));
        QVERIFY(late.readAll().isEmpty());
        QCOMPARE(m_server->openConnections(), 2);
        for (int fd : nonReaders) {
            QVERIFY(!closedByServer(fd));
            ::close(fd);
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_server->openConnections(), 0, 60000);
        QFile::remove(m_fixture.path(test::LocalApiFixture::kFull, "keyframes/big.png"));
    }
};

VELMARINTH_TEST_MAIN_CORE(TestLocalApiLoad)

#include "tst_local_api_load.moc"
