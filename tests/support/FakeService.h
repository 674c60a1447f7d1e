#pragma once
// The fake web service (tests/support/fake_service.js) as a child process
// of the test, on 127.0.0.1 with a port chosen by the system. Commands go
// to it synchronously over its stdin/stdout; it ends with this object (and
// with the test process, since it exits when its stdin closes).

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>

namespace velmarinth::test {

class FakeService {
public:
    FakeService() = default;
    ~FakeService();
    FakeService(const FakeService &) = delete;
    FakeService &operator=(const FakeService &) = delete;

    bool start();
    void stop();
    quint16 port() const { return m_port; }
    QString baseUrl() const; // http://127.0.0.1:<port>

    // One command ({"cmd": ..., ...}); the reply object ("ok" false on error).
    QJsonObject command(const QJsonObject &command);
    QJsonObject command(const QString &name, QJsonObject args = {});

    QJsonObject addAccount(const QString &email, const QString &password, QJsonObject extra = {});
    // A scripted reply: {method, path, status, body, delay_ms, drop, pass, times}.
    void script(const QJsonObject &rule);
    QJsonArray requests();
    // Requests to one path (e.g. "/api/v1/auth/refresh").
    QJsonArray requestsTo(const QString &path);
    QJsonObject state() { return command(QStringLiteral("state")); }

private:
    QProcess m_proc;
    quint16 m_port = 0;
};

// A loopback URL on which nothing listens (a refused connection at once).
QString closedLoopbackUrl();

} // namespace velmarinth::test
