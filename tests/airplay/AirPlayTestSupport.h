#pragma once
// Helpers for the control-server tests: a raw TCP client that runs in the
// test's own thread (it spins the event loop, so the server in the same
// thread keeps answering), the shared capture of log lines, and the Python
// peer.

#include "airplay/AirPlayServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTcpSocket>

#include <optional>

namespace velmarinth::test {

inline void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

template <typename Pred>
bool spinUntil(Pred done, int timeoutMs = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct Reply {
    QByteArray statusLine;
    QList<QPair<QByteArray, QByteArray>> headers; // in the order received
    QByteArray body;
    QByteArray raw;

    QByteArray header(const QByteArray &name) const
    {
        for (const auto &h : headers)
            if (h.first == name)
                return h.second;
        return {};
    }
    bool hasHeader(const QByteArray &name) const
    {
        for (const auto &h : headers)
            if (h.first == name)
                return true;
        return false;
    }
    int status() const { return statusLine.split(' ').value(1).toInt(); }
};

// Cuts replies out of bytes the way a sender would: header block, then
// Content-Length bytes.
inline std::optional<Reply> takeReply(QByteArray &buffer)
{
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return std::nullopt;
    Reply r;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    r.statusLine = lines.value(0).trimmed();
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(':');
        const QByteArray name = line.left(colon);
        const QByteArray value = line.mid(colon + 1).trimmed();
        r.headers.append({name, value});
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            length = value.toLongLong();
    }
    if (buffer.size() < end + 4 + length)
        return std::nullopt;
    r.body = buffer.mid(end + 4, length);
    r.raw = buffer.left(end + 4 + length);
    buffer.remove(0, end + 4 + length);
    return r;
}

class RawClient {
public:
    // From another loopback address (127.0.0.2, ...) to act as a second sender.
    bool connectTo(quint16 port, const QHostAddress &from = QHostAddress())
    {
        if (!from.isNull() && !m_socket.bind(from, 0))
            return false;
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        return spinUntil([&] { return m_socket.state() == QAbstractSocket::ConnectedState; });
    }
    void send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }
    // The next reply, or nothing after the time-out.
    std::optional<Reply> readReply(int timeoutMs = 5000)
    {
        std::optional<Reply> r;
        spinUntil([&] {
            m_buffer += m_socket.readAll();
            r = takeReply(m_buffer);
            return r.has_value();
        }, timeoutMs);
        return r;
    }
    // True when nothing at all arrives within the time.
    bool silentFor(int ms)
    {
        spin(ms);
        m_buffer += m_socket.readAll();
        return m_buffer.isEmpty();
    }
    bool waitDisconnected(int timeoutMs = 5000)
    {
        return spinUntil([&] {
            m_buffer += m_socket.readAll();
            return m_socket.state() == QAbstractSocket::UnconnectedState;
        }, timeoutMs);
    }
    QByteArray &buffer() { return m_buffer; }
    QTcpSocket &socket() { return m_socket; }

private:
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

inline QString peerScript() { return TestEnv::sourceDir() + "/tests/airplay/airplay_peer.py"; }

// Runs the Python peer as a client of the server while this thread keeps
// serving; returns its JSON replies.
inline QJsonArray runPythonClient(quint16 port, const QJsonArray &requests, QByteArray *errors = nullptr)
{
    QProcess p;
    p.start(TestEnv::python(), {peerScript(), "client", QString::number(port)});
    if (!p.waitForStarted(10000))
        return {};
    p.write(QJsonDocument(requests).toJson());
    p.closeWriteChannel();
    spinUntil([&] { return p.state() == QProcess::NotRunning; }, 30000);
    const QByteArray out = p.readAllStandardOutput();
    if (errors)
        *errors = p.readAllStandardError();
    return QJsonDocument::fromJson(out).array();
}

inline QJsonObject request(const QString &method, const QString &path, const QString &protocol = "HTTP/1.1",
                           const QList<QPair<QString, QString>> &headers = {}, const QByteArray &body = {})
{
    QJsonArray h;
    for (const auto &p : headers)
        h.append(QJsonArray {p.first, p.second});
    return QJsonObject {{"method", method}, {"path", path}, {"protocol", protocol}, {"headers", h},
                        {"body_hex", QString::fromLatin1(body.toHex())}};
}

inline QByteArray toQ(const std::vector<uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
}

} // namespace velmarinth::test
