// The local HTTP interface's session routes over a session folder whose
// session.json is any bytes (a folder the user may have been sent). The
// list must stay valid JSON with a finite duration and a whole
// keyframe_count for the session whatever the file claims; the session
// route hands over exactly the file's bytes.

#include "fuzz/support/FuzzSupport.h"
#include "mcp/LocalApiServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include <cmath>
#include <functional>

using namespace velmarinth;

namespace {

mcp::LocalApiServer *g_server = nullptr;
QString g_root;
const QString kSession = QStringLiteral("20260301_101500");

void spin(int ms, const std::function<bool()> &done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Hang guards only, below libFuzzer's own -timeout of a long run: on a
// machine busy with other work one answer took longer than eight seconds.
constexpr int kConnectGuardMs = 20000;
constexpr int kAnswerGuardMs = 40000;

// status and body of one GET
std::pair<int, QByteArray> get(const QByteArray &path)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, g_server->port());
    spin(kConnectGuardMs, [&] { return socket.state() == QAbstractSocket::ConnectedState; });
    FUZZ_CHECK(socket.state() == QAbstractSocket::ConnectedState);
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(g_server->port()) + "\r\n\r\n");
    socket.flush();
    QByteArray answer;
    spin(kAnswerGuardMs, [&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    });
    answer += socket.readAll();
    socket.abort();
    const qsizetype split = answer.indexOf("\r\n\r\n");
    FUZZ_CHECK(split > 0);
    const QList<QByteArray> status = answer.left(answer.indexOf("\r\n")).split(' ');
    FUZZ_CHECK(status.size() >= 2);
    return {status.at(1).toInt(), answer.mid(split + 4)};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::setUpProcess();
    g_root = QDir::tempPath() + QStringLiteral("/velmarinth-fuzz-api-%1").arg(::getpid());
    QDir().mkpath(g_root + QLatin1Char('/') + kSession);
    std::atexit([] { QDir(g_root).removeRecursively(); });
    g_server = new mcp::LocalApiServer;
    g_server->setSessionsRoot(g_root);
    if (!g_server->start(0))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    {
        QFile file(g_root + QLatin1Char('/') + kSession + QStringLiteral("/session.json"));
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size());
    }
    const auto [listStatus, list] = get("/api/sessions");
    FUZZ_CHECK(listStatus == 200);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(list, &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError && doc.isObject());
    const QJsonArray sessions = doc.object().value(QLatin1String("sessions")).toArray();
    FUZZ_CHECK(sessions.size() == 1);
    const QJsonObject entry = sessions.at(0).toObject();
    FUZZ_CHECK(entry.value(QLatin1String("id")).toString() == kSession);
    const QJsonValue duration = entry.value(QLatin1String("duration"));
    FUZZ_CHECK(duration.isDouble() && std::isfinite(duration.toDouble()));
    const QJsonValue count = entry.value(QLatin1String("keyframe_count"));
    FUZZ_CHECK(count.isDouble() && count.toDouble() == std::trunc(count.toDouble()));
    FUZZ_CHECK(std::fabs(count.toDouble()) <= 9.0e15);
    FUZZ_CHECK(entry.value(QLatin1String("start_time")).isString());

    const auto [status, body] = get("/api/sessions/" + kSession.toUtf8());
    FUZZ_CHECK(status == 200);
    FUZZ_CHECK(body == text);
    fuzz::deletePending();
    return 0;
}
