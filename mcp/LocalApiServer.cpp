#include "mcp/LocalApiServer.h"
#include "recording/edit/SessionLayout.h"

#include "platform/net/TcpPeerOwner.h"
#include "foundation/ThreadHandOff.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcMcpApi, "velmarinth.mcp.api")

namespace velmarinth::mcp {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    default:
        return "OK";
    }
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The header's value when `line` is that header (name compared without
// regard to case, as HTTP names are); null otherwise.
QByteArray headerValue(const QByteArray &line, const char *name)
{
    const qsizetype length = qstrlen(name);
    if (line.size() <= length || line.at(length) != ':' || qstrnicmp(line.constData(), name, length) != 0)
        return {};
    QByteArray value = line.mid(length + 1).trimmed();
    if (value.isNull())
        value = QByteArray("");
    return value;
}

} // namespace

bool isSafePathPiece(const QString &piece)
{
    if (piece.isEmpty() || piece.startsWith(QLatin1Char('.')))
        return false;
    for (const QChar c : piece) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

// ---- IncomingSink ------------------------------------------------------------------

IncomingSink::IncomingSink(std::function<void(qintptr)> callback, QObject *parent)
    : QTcpServer(parent)
    , m_callback(std::move(callback))
{
}

void IncomingSink::incomingConnection(qintptr socketDescriptor)
{
    if (m_callback)
        m_callback(socketDescriptor);
    else
        ::close(int(socketDescriptor));
}

// ---- LocalApiServer ------------------------------------------------------------------

struct LocalApiServer::Connection {
    bool peerAllowed = false;
    bool handled = false;
    quint64 serial = 0; // accept order
    QTimer *deadline = nullptr; // a child of the socket
};

LocalApiServer::LocalApiServer(QObject *parent)
    : QObject(parent)
{
    // Few at once: local tools ask now and then; a burst queues here rather
    // than filling the program's shared pool.
    m_pool.setMaxThreadCount(2);
}

LocalApiServer::~LocalApiServer()
{
    // No job outlives the server: what a job queued back is dropped with it.
    handoff::waitForDone(m_pool);
    if (m_server) {
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
    // The sockets are children and go with this object; their records go now.
    for (QTcpSocket *socket : m_connections.keys())
        disconnect(socket, nullptr, this, nullptr);
    qDeleteAll(m_connections);
    m_connections.clear();
}

void LocalApiServer::setSessionsRoot(const QString &root)
{
    m_sessionsRoot = root;
}

quint16 LocalApiServer::port() const
{
    return m_server && m_server->isListening() ? m_server->serverPort() : 0;
}

bool LocalApiServer::start(quint16 port)
{
    if (m_server && m_server->isListening())
        return true;
    m_server = new IncomingSink([this](qintptr descriptor) { acceptConnection(descriptor); }, this);
    // The interface is for this machine's own tools: loopback, IPv4 only.
    if (!m_server->listen(QHostAddress::LocalHost, port)) {
        qCWarning(lcMcpApi).noquote() << QStringLiteral("Failed to listen on 127.0.0.1:%1 — %2")
                                             .arg(port)
                                             .arg(m_server->errorString());
        m_server->deleteLater();
        m_server = nullptr;
        return false;
    }
    qCInfo(lcMcpApi).noquote() << QStringLiteral("Velmarinth local API listening on 127.0.0.1:%1")
                                      .arg(m_server->serverPort());
    return true;
}

void LocalApiServer::onNewConnection()
{
    // Connections arrive through the sink.
}

bool LocalApiServer::samePeerUser(const QTcpSocket &socket)
{
    const auto owner = platform::tcpPeerOwner(socket.localAddress(), socket.localPort(), socket.peerAddress(),
                                              socket.peerPort());
    return owner && *owner == ::getuid();
}

void LocalApiServer::acceptConnection(qintptr descriptor)
{
    if (m_connections.size() >= m_limits.maxConnections && !evictOldestWaiting()) {
        // Full of requests being answered: the new connection is closed at
        // once rather than queued.
        qCWarning(lcMcpApi) << "Too many open connections; refusing one";
        ::close(int(descriptor));
        return;
    }
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        qCWarning(lcMcpApi).noquote() << "setSocketDescriptor failed:" << socket->errorString();
        socket->deleteLater();
        return;
    }
    // What a peer may make us hold: a head larger than the cap is refused
    // when the buffer fills, and nothing more is read from the system.
    socket->setReadBufferSize(qint64(m_limits.maxHeadBytes) * 2);

    auto *connection = new Connection;
    connection->serial = ++m_accepted;
    // Asked while the peer is certainly connected, before it says anything.
    connection->peerAllowed = m_peerCheck ? m_peerCheck(*socket) : samePeerUser(*socket);
    connection->deadline = new QTimer(socket);
    connection->deadline->setSingleShot(true);
    connect(connection->deadline, &QTimer::timeout, this, [this, socket] {
        qCDebug(lcMcpApi) << "Closing a connection that sent no whole request in time";
        closeConnection(socket);
    });
    connection->deadline->start(m_limits.idleTimeoutMs);
    m_connections.insert(socket, connection);

    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { processRequest(socket); });
    connect(socket, &QTcpSocket::disconnected, this, &LocalApiServer::onSocketDisconnected);
    if (socket->bytesAvailable() > 0)
        processRequest(socket);
}

void LocalApiServer::onSocketDisconnected()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    delete m_connections.take(socket);
    socket->deleteLater();
}

void LocalApiServer::closeConnection(QTcpSocket *socket)
{
    if (!m_connections.contains(socket))
        return;
    delete m_connections.take(socket);
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
}

bool LocalApiServer::evictOldestWaiting()
{
    // A connection that has sent no whole request yet costs its peer nothing
    // to hold; refusing newcomers while such ones sit in every place would
    // let any local process shut the interface for the idle time-out, again
    // and again. The oldest waiting one has had the longest chance to ask.
    QTcpSocket *oldest = nullptr;
    quint64 oldestSerial = 0;
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it) {
        if (it.value()->handled)
            continue;
        if (!oldest || it.value()->serial < oldestSerial) {
            oldest = it.key();
            oldestSerial = it.value()->serial;
        }
    }
    if (!oldest)
        return false;
    qCDebug(lcMcpApi) << "Too many open connections; closing the oldest one that has sent no request";
    closeConnection(oldest);
    return true;
}

qint64 LocalApiServer::bufferedBytes() const
{
    qint64 total = 0;
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it)
        total += it.key()->bytesAvailable();
    return total;
}

void LocalApiServer::processRequest(QTcpSocket *socket)
{
    Connection *connection = m_connections.value(socket);
    if (!connection)
        return;
    if (connection->handled) {
        // One request per connection: whatever follows is not read.
        socket->readAll();
        return;
    }
    const qint64 cap = m_limits.maxHeadBytes;
    auto tooLarge = [&] {
        connection->handled = true;
        // The reply must be taken within the same bound.
        connection->deadline->start(m_limits.idleTimeoutMs);
        writeJsonError(socket, 431, QStringLiteral("Request header too large"));
    };
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() >= cap)
            tooLarge();
        return;
    }

    qint64 headBytes = 0;
    QByteArray line = socket->readLine(cap + 1);
    headBytes += line.size();
    if (!line.endsWith('\n') || headBytes > cap) {
        tooLarge();
        return;
    }
    const QList<QByteArray> pieces = line.trimmed().split(' ');
    connection->handled = true;
    // From here the bound is on taking the reply: a peer that never reads
    // it does not keep its place for ever.
    connection->deadline->start(m_limits.idleTimeoutMs);
    if (pieces.size() < 3) {
        writeJsonError(socket, 400, QStringLiteral("Malformed request line"));
        return;
    }
    const QString method = QString::fromLatin1(pieces.at(0));
    const QString target = QString::fromUtf8(pieces.at(1));

    qint64 contentLength = 0;
    QString authorization;
    bool hostOk = true;
    bool originOk = true;
    // Headers that have arrived; a request is handled with what is buffered.
    while (socket->canReadLine()) {
        line = socket->readLine(cap + 1);
        headBytes += line.size();
        if (!line.endsWith('\n') || headBytes > cap) {
            tooLarge();
            return;
        }
        if (line == "\r\n" || line == "\n")
            break;
        if (line.startsWith("Content-Length:")) {
            bool ok = false;
            contentLength = line.mid(15).trimmed().toLongLong(&ok);
            if (!ok)
                contentLength = 0;
        } else if (line.startsWith("Authorization:")) {
            authorization = QString::fromLatin1(line.mid(14).trimmed());
        }
        // Every Host and Origin a request carries must be ours.
        const QByteArray host = headerValue(line.trimmed(), "Host");
        if (!host.isNull() && !hostAllowed(host))
            hostOk = false;
        const QByteArray origin = headerValue(line.trimmed(), "Origin");
        if (!origin.isNull() && !originAllowed(origin))
            originOk = false;
    }
    QByteArray body;
    if (contentLength > 0)
        body = socket->read(qMin(contentLength, socket->bytesAvailable()));

    if (!connection->peerAllowed || !hostOk || !originOk) {
        qCWarning(lcMcpApi).noquote() << "Refused a request:"
                                      << (!connection->peerAllowed ? "connection of another user"
                                                                   : "foreign Host or Origin");
        writeJsonError(socket, 403, QStringLiteral("Forbidden"));
        emit requestServed(method, target, 403);
        return;
    }
    routeRequest(socket, method, target, body, authorization);
}

bool LocalApiServer::hostAllowed(const QByteArray &host) const
{
    const QByteArray port = QByteArray::number(this->port());
    const QByteArray lower = host.toLower();
    return lower == "127.0.0.1:" + port || lower == "localhost:" + port;
}

bool LocalApiServer::originAllowed(const QByteArray &origin) const
{
    const QByteArray port = QByteArray::number(this->port());
    const QByteArray lower = origin.toLower();
    return lower == "http://127.0.0.1:" + port || lower == "http://localhost:" + port;
}

void LocalApiServer::routeRequest(QTcpSocket *socket, const QString &method, const QString &target,
                                  const QByteArray &body, const QString &authorization)
{
    Q_UNUSED(body)
    if (!m_accessToken.isEmpty() && authorization != QStringLiteral("Bearer ") + m_accessToken) {
        finishRequest(socket, method, target, errorReply(401, QStringLiteral("Bearer token required")));
        return;
    }
    if (method != QLatin1String("GET")) {
        finishRequest(socket, method, target,
                      errorReply(405, QStringLiteral("Phase 1 server is read-only; only GET supported")));
        return;
    }
    // Every route reads the disk (a thousand session files for the listing,
    // megabytes for a keyframe): that runs on the server's own pool, and the
    // reply is written back here. The job gets copies only.
    const QString root = m_sessionsRoot;
    const quint16 listening = port();
    QPointer<QTcpSocket> peer(socket);
    QPointer<LocalApiServer> self(this);
    handoff::startJob(m_pool, [self, peer, root, listening, method, target] {
        Reply reply = answerGet(root, listening, target.section(QLatin1Char('?'), 0, 0));
        // Queued to this object's thread; dropped there if the server has gone
        // (the destructor waits for the pool, so `self` is read only there).
        handoff::postTo(
            QCoreApplication::instance(),
            [self, peer, method, target, reply = std::move(reply)] {
                if (self)
                    self->finishRequest(peer.data(), method, target, reply);
            },
            Qt::QueuedConnection);
    });
}

void LocalApiServer::finishRequest(QTcpSocket *socket, const QString &method, const QString &target,
                                   const Reply &reply)
{
    // A peer that went away meanwhile gets nothing; the request still counts.
    if (socket)
        writeResponse(socket, reply.status, reply.body, reply.contentType);
    emit requestServed(method, target, reply.status);
}

namespace {

// Session folders: names beginning with "2", no hidden ones, no links (a
// linked folder would lead outside the root).
QFileInfoList sessionFolders(const QString &root)
{
    if (root.isEmpty())
        return {};
    return QDir(root).entryInfoList({QStringLiteral("2*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                                    QDir::NoSort);
}

// The real folder of a session inside the root; empty when there is none.
QString resolveSessionDir(const QString &sessionsRoot, const QString &sessionId)
{
    if (sessionsRoot.isEmpty() || !isSafePathPiece(sessionId))
        return {};
    const QString root = QFileInfo(sessionsRoot).canonicalFilePath();
    const QFileInfo folder(sessionsRoot + QLatin1Char('/') + sessionId);
    const QString real = folder.canonicalFilePath();
    if (root.isEmpty() || real.isEmpty() || !QFileInfo(real).isDir() || !real.startsWith(root + QLatin1Char('/')))
        return {};
    return real;
}

// A regular file at `path` whose real location is inside the sessions root.
bool isServableFile(const QString &sessionsRoot, const QString &path)
{
    const QString root = QFileInfo(sessionsRoot).canonicalFilePath();
    const QString real = QFileInfo(path).canonicalFilePath();
    if (root.isEmpty() || real.isEmpty() || !real.startsWith(root + QLatin1Char('/')))
        return false;
    // Regular files only: reading a FIFO or a device would hold the thread.
    return QFileInfo(real).isFile();
}

} // namespace

LocalApiServer::Reply LocalApiServer::errorReply(int status, const QString &message)
{
    return {status, compact({{QStringLiteral("message"), message}, {QStringLiteral("status"), status}}),
            "application/json"};
}

LocalApiServer::Reply LocalApiServer::answerGet(const QString &root, quint16 port, const QString &path)
{
    const QString prefix = QStringLiteral("/api/sessions/");
    if (path == QLatin1String("/api/status"))
        return statusReply(root, port);
    if (path == QLatin1String("/api/sessions"))
        return sessionListReply(root);
    if (path.startsWith(prefix)) {
        const QStringList parts = path.mid(prefix.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (parts.isEmpty())
            return errorReply(404, QStringLiteral("Missing session id"));
        if (parts.size() == 1)
            return sessionReply(root, parts.at(0));
        if (parts.size() == 3 && parts.at(1) == QLatin1String("keyframes"))
            return keyframeReply(root, parts.at(0), parts.at(2));
    }
    return errorReply(404, QStringLiteral("Not found"));
}

LocalApiServer::Reply LocalApiServer::statusReply(const QString &root, quint16 port)
{
    const QJsonObject status {
        {QStringLiteral("api"), QStringLiteral("Velmarinth MCP local API")},
        {QStringLiteral("version"), QStringLiteral("1")},
        {QStringLiteral("port"), int(port)},
        {QStringLiteral("sessions_root"), root},
        {QStringLiteral("session_count"), int(sessionFolders(root).size())},
    };
    return {200, compact(status), "application/json"};
}

LocalApiServer::Reply LocalApiServer::sessionListReply(const QString &root)
{
    QFileInfoList folders = sessionFolders(root);
    std::sort(folders.begin(), folders.end(), [](const QFileInfo &a, const QFileInfo &b) {
        const QDateTime ta = a.lastModified();
        const QDateTime tb = b.lastModified();
        if (ta != tb)
            return ta > tb;
        return a.fileName() < b.fileName();
    });
    QJsonArray sessions;
    for (const QFileInfo &folder : folders) {
        QJsonObject entry {{QStringLiteral("id"), folder.fileName()}};
        const QString jsonPath = folder.absoluteFilePath() + QLatin1Char('/') + recording::SessionLayout::sessionJson();
        QFile file(QFileInfo(jsonPath).canonicalFilePath());
        if (isServableFile(root, jsonPath) && file.open(QIODevice::ReadOnly)) {
            const QJsonObject meta = QJsonDocument::fromJson(file.readAll()).object();
            const QJsonValue start = meta.value(QLatin1String("start_time"));
            const QJsonValue duration = meta.value(QLatin1String("duration"));
            const QJsonValue count = meta.value(QLatin1String("keyframe_count"));
            entry.insert(QStringLiteral("start_time"), start.isString() ? start.toString() : QString());
            entry.insert(QStringLiteral("duration"), duration.isDouble() ? duration.toDouble() : 0.0);
            // An integer only: a fraction or a huge number counts as absent.
            // The range comes first: converting a double outside qint64's range is undefined.
            const double n = count.isDouble() ? count.toDouble() : 0.0;
            const bool integral = n >= -9.0e15 && n <= 9.0e15 && n == double(qint64(n));
            entry.insert(QStringLiteral("keyframe_count"), integral ? qint64(n) : 0);
        }
        sessions.append(entry);
    }
    return {200, compact({{QStringLiteral("sessions"), sessions}}), "application/json"};
}

LocalApiServer::Reply LocalApiServer::sessionReply(const QString &root, const QString &sessionId)
{
    const QString dir = resolveSessionDir(root, sessionId);
    if (dir.isEmpty())
        return errorReply(404, QStringLiteral("Session not found: ") + sessionId);
    const QString path = dir + QLatin1Char('/') + recording::SessionLayout::sessionJson();
    QFile file(QFileInfo(path).canonicalFilePath());
    if (!isServableFile(root, path) || !file.open(QIODevice::ReadOnly))
        return errorReply(500, QStringLiteral("Cannot read ") + recording::SessionLayout::sessionJson());
    return {200, file.readAll(), "application/json"};
}

LocalApiServer::Reply LocalApiServer::keyframeReply(const QString &root, const QString &sessionId,
                                                    const QString &name)
{
    const QString dir = resolveSessionDir(root, sessionId);
    if (dir.isEmpty())
        return errorReply(404, QStringLiteral("Session not found"));
    if (!isSafePathPiece(name))
        return errorReply(404, QStringLiteral("Snapshot not found"));
    const QString path = dir + QStringLiteral("/keyframes/") + name + QStringLiteral(".png");
    QFile file(QFileInfo(path).canonicalFilePath());
    if (!isServableFile(root, path) || !file.open(QIODevice::ReadOnly))
        return errorReply(404, QStringLiteral("Snapshot not found"));
    return {200, file.readAll(), "image/png"};
}

int LocalApiServer::writeJsonError(QTcpSocket *socket, int status, const QString &message)
{
    return writeResponse(socket, status,
                         compact({{QStringLiteral("message"), message}, {QStringLiteral("status"), status}}),
                         "application/json");
}

int LocalApiServer::writeResponse(QTcpSocket *socket, int status, const QByteArray &body,
                                  const QByteArray &contentType)
{
    if (!socket)
        return status;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status);
    head += "\r\nContent-Type: " + contentType;
    head += "\r\nContent-Length: " + QByteArray::number(body.size());
    head += "\r\nConnection: close\r\n\r\n";
    socket->write(head);
    socket->write(body);
    socket->flush();
    socket->disconnectFromHost();
    return status;
}

} // namespace velmarinth::mcp
