// The local HTTP interface as any local program may reach it: the bytes of
// one connection (sent whole, or in two pieces when the first byte says so)
// against a sessions root that has files outside it reachable through
// links. The harness checks that every reply is one of the interface's
// replies (status, reason, length, "Connection: close", no CORS header),
// that JSON replies parse, that an image reply is one of the root's own
// keyframes, and that nothing from outside the root is ever sent.

#include "fuzz/support/FuzzSupport.h"
#include "mcp/LocalApiServer.h"
#include "tests/mcp/LocalApiFixture.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTcpSocket>

#include <functional>

#include <sys/socket.h>

using namespace velmarinth;

namespace {

mcp::LocalApiServer *g_server = nullptr;
test::LocalApiFixture *g_fixture = nullptr;
QList<QByteArray> g_keyframes;

void spin(int ms, const std::function<bool()> &done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void checkReply(const QByteArray &answer)
{
    const qsizetype split = answer.indexOf("\r\n\r\n");
    FUZZ_CHECK(split > 0);
    const QByteArray head = answer.left(split);
    const QByteArray body = answer.mid(split + 4);
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> status = lines.at(0).trimmed().split(' ');
    FUZZ_CHECK(status.size() >= 3 && status.at(0) == "HTTP/1.1");
    static const QList<int> known {200, 400, 401, 403, 404, 405, 431, 500};
    const int code = status.at(1).toInt();
    FUZZ_CHECK(known.contains(code));
    QByteArray type;
    qint64 length = -1;
    bool close = false;
    for (const QByteArray &line : lines) {
        const QByteArray lower = line.trimmed().toLower();
        FUZZ_CHECK(!lower.startsWith("access-control-"));
        if (lower.startsWith("content-type:"))
            type = lower.mid(13).trimmed();
        else if (lower.startsWith("content-length:"))
            length = lower.mid(15).trimmed().toLongLong();
        else if (lower == "connection: close")
            close = true;
    }
    FUZZ_CHECK(close);
    FUZZ_CHECK(length == body.size());
    FUZZ_CHECK(!body.contains("SECRET-PNG"));
    FUZZ_CHECK(!body.contains("\"secret\": true"));
    if (type == "image/png") {
        FUZZ_CHECK(code == 200);
        FUZZ_CHECK(g_keyframes.contains(body));
    } else {
        FUZZ_CHECK(type == "application/json");
        QJsonParseError error;
        QJsonDocument::fromJson(body, &error);
        FUZZ_CHECK(error.error == QJsonParseError::NoError);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::setUpProcess();
    g_fixture = new test::LocalApiFixture;
    if (!g_fixture->build())
        std::abort();
    for (const char *name : {"keyframes/3.png", "keyframes/kf_b.png"}) {
        QFile file(g_fixture->path(test::LocalApiFixture::kFull, name));
        if (!file.open(QIODevice::ReadOnly))
            std::abort();
        g_keyframes << file.readAll();
    }
    g_server = new mcp::LocalApiServer;
    g_server->setSessionsRoot(g_fixture->root());
    mcp::LocalApiServer::Limits limits;
    limits.idleTimeoutMs = 300;
    g_server->setLimits(limits);
    if (!g_server->start(0))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in(data, size);
    const uint8_t choice = in.u8();
    g_server->setAccessToken((choice & 0x40) ? QStringLiteral("t0k3n") : QString());
    QByteArray request = in.rest();
    request.replace("PORT", QByteArray::number(g_server->port()));

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, g_server->port());
    // A hang guard: on a busy machine a loopback connect can take seconds.
    spin(20000, [&] { return socket.state() == QAbstractSocket::ConnectedState; });
    FUZZ_CHECK(socket.state() == QAbstractSocket::ConnectedState);
    const qsizetype cut = (choice & 0x80) ? request.size() / 2 : request.size();
    socket.write(request.left(cut));
    socket.flush();
    if (cut < request.size()) {
        spin(10, [] { return false; });
        socket.write(request.mid(cut));
        socket.flush();
    }
    // Nothing more comes: the server sees the end of the request at once.
    ::shutdown(int(socket.socketDescriptor()), SHUT_WR);
    QByteArray answer;
    spin(3000, [&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    });
    answer += socket.readAll();
    if (!answer.isEmpty())
        checkReply(answer);
    socket.abort();
    spin(50, [] { return g_server->openConnections() == 0; });
    fuzz::deletePending();
    return 0;
}
