/*
 * Drives a Python HTTP server in a child process through two files in a temporary folder. Routes
 * are collected in memory and written out as JSON for the script, which gets the path of that file
 * and of a request log on its command line. start() waits for the script to print its port, and
 * requests() reads the log back, so the pipe carries nothing but the start-up line.
 */
#include "tests/support/HttpTestServer.h"

#include "tests/support/TestEnv.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>

#include <algorithm>

namespace velmarinth::test {

HttpTestServer::HttpTestServer() = default;

HttpTestServer::~HttpTestServer() { stop(); }

void HttpTestServer::addRoute(const QString &method, const QString &path, int status, const QByteArray &body,
                              const QJsonObject &headers, int delayMs)
{
    // The body goes in as base64 because JSON text cannot hold arbitrary bytes: "hi" is stored as
    // "aGk=". Routes are appended, so a second one for the same path does not replace the first in
    // the list.
    m_routes.append(QJsonObject {{QStringLiteral("method"), method},
                                 {QStringLiteral("path"), path},
                                 {QStringLiteral("status"), status},
                                 {QStringLiteral("body"), QString::fromLatin1(body.toBase64())},
                                 {QStringLiteral("headers"), headers},
                                 {QStringLiteral("delay_ms"), delayMs}});
    writeRoutes();
}

void HttpTestServer::addEventStream(const QString &path, const QList<QByteArray> &events, int delayMs)
{
    QJsonArray list;
    for (const QByteArray &e : events)
        list.append(QString::fromLatin1(e.toBase64()));
    m_routes.append(QJsonObject {{QStringLiteral("method"), QStringLiteral("*")},
                                 {QStringLiteral("path"), path},
                                 {QStringLiteral("status"), 200},
                                 {QStringLiteral("events"), list},
                                 {QStringLiteral("delay_ms"), delayMs}});
    writeRoutes();
}

void HttpTestServer::writeRoutes()
{
    QFile f(m_dir.filePath(QStringLiteral("routes.json")));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(QJsonDocument(m_routes).toJson());
}

bool HttpTestServer::start()
{
    // Written here even when no route was added, so the script finds a file with an empty list.
    writeRoutes();
    const QString script = TestEnv::sourceDir() + QStringLiteral("/tests/support/http_server.py");
    m_proc.setProcessChannelMode(QProcess::SeparateChannels);
    m_proc.start(TestEnv::python(), {script, QStringLiteral("--routes"), m_dir.filePath(QStringLiteral("routes.json")),
                                     QStringLiteral("--log"), m_dir.filePath(QStringLiteral("requests.jsonl"))});
    // Hang guards only: Python's start on a busy machine can take seconds.
    if (!m_proc.waitForStarted(30000))
        return false;
    QByteArray line;
    QDeadlineTimer by(60000);
    while (!line.contains('\n')) {
        // A negative time-out would make waitForReadyRead() wait without limit, so the wait is
        // kept at 1 ms or more. It also returns false when the child exits early, which ends the
        // start at once instead of after the full minute.
        if (!m_proc.waitForReadyRead(int(std::max<qint64>(1, by.remainingTime()))) || by.hasExpired())
            return false;
        line += m_proc.readAllStandardOutput();
    }
    const QList<QByteArray> parts = line.trimmed().split(' ');
    if (parts.size() != 2 || parts[0] != "PORT")
        return false;
    // "PORT 8123" gives 8123; text that is no number gives 0 and is reported as a failed start.
    m_port = quint16(parts[1].toUInt());
    return m_port != 0;
}

void HttpTestServer::stop()
{
    if (m_proc.state() != QProcess::NotRunning) {
        // Only the process ends here. The log stays in m_dir as long as this object lives, so
        // requests() can still be called after stop().
        m_proc.kill();
        m_proc.waitForFinished(3000);
    }
}

QString HttpTestServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QJsonArray HttpTestServer::requests() const
{
    QJsonArray out;
    QFile f(m_dir.filePath(QStringLiteral("requests.jsonl")));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    // The newline after the last entry leaves an empty piece when split, which must not count as a
    // request.
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            out.append(QJsonDocument::fromJson(line).object());
    }
    return out;
}

} // namespace velmarinth::test
