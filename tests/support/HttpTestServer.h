#pragma once
// A real HTTP server on loopback for tests that need a web endpoint. It runs
// tests/support/http_server.py in a child process: files under a folder are
// served, and a routes file can give any path a status, headers, a body and a
// delay, or a stream of server-sent events. Every request is recorded.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace velmarinth::test {

class HttpTestServer {
public:
    HttpTestServer();
    ~HttpTestServer();

    // Route: method "GET" etc. ("*" for any), exact path (without query).
    void addRoute(const QString &method, const QString &path, int status, const QByteArray &body,
                  const QJsonObject &headers = {}, int delayMs = 0);
    // Server-sent events: each item written and flushed with the delay before it.
    void addEventStream(const QString &path, const QList<QByteArray> &events, int delayMs = 0);

    bool start();
    void stop();
    quint16 port() const { return m_port; }
    QString baseUrl() const; // http://127.0.0.1:<port>

    // Requests seen so far: [{method, path, query, headers{}, body(base64)}].
    QJsonArray requests() const;

private:
    void writeRoutes();
    QTemporaryDir m_dir;
    QJsonArray m_routes;
    QProcess m_proc;
    quint16 m_port = 0;
};

} // namespace velmarinth::test
