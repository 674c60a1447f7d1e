#include "airplay/AirPlayServer.h"

#include "airplay/ReceiverConstants.h"
#include "platform/net/SocketBacklog.h"

#include <QDebug>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <exception>

namespace velmarinth {

namespace {

bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

QString q(const std::string &s) { return QString::fromStdString(s); }

} // namespace

AirPlayServer::AirPlayServer(QObject *parent)
    : QObject(parent)
{
    registerBuiltInRoutes();
}

AirPlayServer::~AirPlayServer()
{
    stop();
    identityKey.reset();
}

// ---- listening and connections ---------------------------------------------

bool AirPlayServer::start(quint16 port)
{
    return listen(QHostAddress::Any, port == 0 ? receiver::kDefaultControlPort : port);
}

bool AirPlayServer::listen(const QHostAddress &address, quint16 port)
{
    if (tcpServer) {
        qWarning().noquote() << "[AirPlay] Server already running";
        return false;
    }
    tcpServer = new QTcpServer(this);
    connect(tcpServer, &QTcpServer::newConnection, this, &AirPlayServer::onNewConnection);
    if (!tcpServer->listen(address, port)) {
        qCritical().noquote() << QStringLiteral("[AirPlay] Failed to listen on port %1: %2")
                                     .arg(port)
                                     .arg(tcpServer->errorString());
        delete tcpServer;
        tcpServer = nullptr;
        return false;
    }
    qInfo().noquote() << QStringLiteral("[AirPlay] Control server listening on %1:%2")
                             .arg(tcpServer->serverAddress().toString())
                             .arg(tcpServer->serverPort());
    return true;
}

bool AirPlayServer::isListening() const { return tcpServer && tcpServer->isListening(); }

quint16 AirPlayServer::serverPort() const { return tcpServer ? tcpServer->serverPort() : 0; }

void AirPlayServer::stop()
{
    if (tcpServer) {
        // The accepted sockets are the listener's children and go with it;
        // they must not report their own disconnection while they are torn down.
        QList<QTcpSocket *> sockets;
        {
            QMutexLocker lock(&connectionsMutex);
            sockets = receiveBuffers.keys();
        }
        for (QTcpSocket *socket : sockets)
            disconnect(socket, nullptr, this, nullptr);
        tcpServer->close();
        delete tcpServer;
        tcpServer = nullptr;
    }
    QMutexLocker sessionsLock(&sessionsMutex);
    sessions.clear();
    QMutexLocker connectionsLock(&connectionsMutex);
    receiveBuffers.clear();
    // The sockets are gone, so are their channels.
    encryptedSessions.clear();
    decryptedBuffers.clear();
    connectionAddresses.clear();
    heldBack.clear();
    silentConnections.clear();
    qInfo().noquote() << "[AirPlay] Server stopped";
    connectionsLock.unlock();
    sessionsLock.unlock();
}

void AirPlayServer::onNewConnection()
{
    while (tcpServer && tcpServer->hasPendingConnections()) {
        QTcpSocket *socket = tcpServer->nextPendingConnection();
        if (!socket)
            continue;
        const QString peer = socket->peerAddress().toString();
        if (connectionCount() >= m_limits.maxConnections) {
            // Room is made only at the expense of a connection that has never
            // completed a request: idle sockets cannot lock senders out. One
            // whose request has arrived but waits to be read is not idle: in
            // a burst of connections it would otherwise be taken before the
            // event loop reads it.
            QTcpSocket *silent = nullptr;
            {
                QMutexLocker lock(&connectionsMutex);
                for (auto it = silentConnections.cbegin(); it != silentConnections.cend(); ++it) {
                    if (silent && it.value() > silentConnections.value(silent))
                        continue;
                    if (it.key()->bytesAvailable() > 0 || platform::unreadSocketBytes(it.key()->socketDescriptor()) > 0)
                        continue;
                    silent = it.key();
                }
            }
            if (silent) {
                closeConnection(silent, QStringLiteral("no request since it connected; making room for %1:%2")
                                            .arg(peer)
                                            .arg(socket->peerPort()));
            } else {
                qWarning().noquote() << QStringLiteral("[AirPlay] Refusing connection from %1:%2 (%3 connections open)")
                                            .arg(peer)
                                            .arg(socket->peerPort())
                                            .arg(m_limits.maxConnections);
                socket->abort();
                socket->deleteLater();
                continue;
            }
        }
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket->setReadBufferSize(m_limits.socketReadBufferBytes);
        qInfo().noquote() << QStringLiteral("[AirPlay] New connection from %1:%2").arg(peer).arg(socket->peerPort());
        connect(socket, &QTcpSocket::readyRead, this, &AirPlayServer::onClientReadyRead);
        connect(socket, &QTcpSocket::bytesWritten, this, &AirPlayServer::onClientBytesWritten);
        connect(socket, &QTcpSocket::disconnected, this, &AirPlayServer::onClientDisconnected);
        QMutexLocker lock(&connectionsMutex);
        receiveBuffers.insert(socket, QByteArray());
        connectionAddresses.insert(socket, peer.toStdString());
        silentConnections.insert(socket, ++m_acceptCount);
    }
}

void AirPlayServer::onClientReadyRead()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    {
        // Left in the socket's bounded buffer: once that is full, TCP holds the sender back.
        QMutexLocker lock(&connectionsMutex);
        if (heldBack.contains(socket))
            return;
    }
    processIncoming(socket, socket->readAll());
}

void AirPlayServer::onClientBytesWritten()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket || socket->bytesToWrite() > m_limits.maxPendingReplyBytes / 2)
        return;
    {
        QMutexLocker lock(&connectionsMutex);
        if (!heldBack.remove(socket))
            return;
    }
    qInfo().noquote() << QStringLiteral("[AirPlay] Connection from %1 reads its replies again; serving it")
                             .arg(q(connectionAddress(socket)));
    processIncoming(socket, socket->readAll());
}

void AirPlayServer::processIncoming(QTcpSocket *socket, const QByteArray &bytes)
{
    QPointer<QTcpSocket> alive(socket);
    QMutexLocker lock(&connectionsMutex);
    const auto buffer = receiveBuffers.find(socket);
    if (buffer == receiveBuffers.end())
        return; // a connection this server has already let go of
    buffer->append(bytes);

    for (;;) {
        if (socket->bytesToWrite() > m_limits.maxPendingReplyBytes) {
            if (!heldBack.contains(socket)) {
                heldBack.insert(socket);
                qWarning().noquote() << QStringLiteral("[AirPlay] Connection from %1 does not read its replies "
                                                       "(%2 bytes waiting); not serving it until it does")
                                            .arg(q(connectionAddresses.value(socket)))
                                            .arg(socket->bytesToWrite());
            }
            return;
        }
        const std::shared_ptr<ClientSession> channel = encryptedSessions.value(socket);
        QByteArray *source = nullptr;
        if (channel) {
            bool failed = false;
            QByteArray plain = decryptControlFrames(receiveBuffers[socket], *channel, &failed);
            if (failed) {
                // Bytes that are not the sender's frames: this channel cannot be trusted any more.
                lock.unlock();
                closeConnection(socket, QStringLiteral("control frame failed authentication"));
                return;
            }
            QByteArray &pendingPlain = decryptedBuffers[socket];
            pendingPlain.append(plain);
            source = &pendingPlain;
        } else {
            source = &receiveBuffers[socket];
        }

        FramingError error = FramingError::None;
        std::optional<AirPlayRequest> request = parseRequest(*source, m_limits.framing, &error);
        if (!request) {
            lock.unlock();
            if (error == FramingError::HeaderTooLarge)
                closeConnection(socket, QStringLiteral("request header block over %1 bytes")
                                            .arg(m_limits.framing.maxHeaderBytes));
            else if (error == FramingError::BodyTooLarge)
                closeConnection(socket, QStringLiteral("request body over %1 bytes").arg(m_limits.framing.maxBodyBytes));
            return;
        }
        silentConnections.remove(socket);
        lock.unlock();

        if (channel)
            qInfo().noquote() << QStringLiteral("[AirPlay] (encrypted) %1 %2 (%3 bytes)")
                                     .arg(q(request->method), q(request->path))
                                     .arg(request->body.size());
        if (!answer(socket, *request, channel) || !alive)
            return;

        lock.relock();
        if (!receiveBuffers.contains(socket))
            return;
        if (channel && !encryptedSessions.contains(socket))
            return; // the channel was torn down while the request was handled
    }
}

bool AirPlayServer::answer(QTcpSocket *socket, const AirPlayRequest &request,
                           const std::shared_ptr<ClientSession> &channel)
{
    QPointer<QTcpSocket> alive(socket);
    const AirPlayResponse response = dispatchRequest(request, socket);
    if (!alive)
        return false;
    QByteArray bytes = serializeResponse(response, request.headerValue("CSeq"), request.isRtsp);
    if (channel)
        bytes = encryptControlFrames(bytes, *channel);
    socket->write(bytes);
    socket->flush();
    if (response.header("Connection") == "close") {
        // Whatever else this connection sent is not answered.
        forgetConnection(socket);
        socket->disconnectFromHost();
        return false;
    }
    return true;
}

void AirPlayServer::closeConnection(QTcpSocket *socket, const QString &reason)
{
    qWarning().noquote() << QStringLiteral("[AirPlay] Closing connection from %1: %2")
                                .arg(q(connectionAddress(socket)), reason);
    forgetConnection(socket);
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
}

void AirPlayServer::forgetConnection(QTcpSocket *socket)
{
    QMutexLocker lock(&connectionsMutex);
    receiveBuffers.remove(socket);
    encryptedSessions.remove(socket);
    decryptedBuffers.remove(socket);
    connectionAddresses.remove(socket);
    heldBack.remove(socket);
    silentConnections.remove(socket);
}

void AirPlayServer::onClientDisconnected()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    const std::string address = connectionAddress(socket);
    qInfo().noquote() << "[AirPlay] Client disconnected:"
                      << (address.empty() ? socket->peerAddress().toString() : q(address));
    forgetConnection(socket);
    socket->deleteLater();
}

int AirPlayServer::connectionCount() const
{
    QMutexLocker lock(&connectionsMutex);
    return int(receiveBuffers.size());
}

std::string AirPlayServer::connectionAddress(QTcpSocket *connection) const
{
    QMutexLocker lock(&connectionsMutex);
    return connectionAddresses.value(connection);
}

bool AirPlayServer::addressHasConnection(const std::string &address) const
{
    QMutexLocker lock(&connectionsMutex);
    for (auto it = connectionAddresses.cbegin(); it != connectionAddresses.cend(); ++it) {
        if (it.value() == address)
            return true;
    }
    return false;
}

void AirPlayServer::enableEncryptedChannel(QTcpSocket *connection, std::shared_ptr<ClientSession> session)
{
    if (!connection || !session)
        return;
    QMutexLocker lock(&connectionsMutex);
    if (!receiveBuffers.contains(connection))
        return;
    encryptedSessions.insert(connection, std::move(session));
}

bool AirPlayServer::isEncrypted(QTcpSocket *connection) const
{
    QMutexLocker lock(&connectionsMutex);
    return encryptedSessions.contains(connection);
}

// ---- owner's configuration ---------------------------------------------------

void AirPlayServer::setIdentityKey(crypto::PKeyPtr key)
{
    identityKey = std::move(key);
    identityPublicKey.clear();
    if (!identityKey)
        return;
    try {
        identityPublicKey = crypto::ed25519_get_public(identityKey.get());
    } catch (const std::exception &e) {
        qWarning().noquote() << "[AirPlay] Identity key has no public key:" << e.what();
    }
}

void AirPlayServer::setDeviceId(const QString &id) { deviceId = id.toStdString(); }

void AirPlayServer::setPinRequired(bool required)
{
    if (required && !pinRequired) {
        trustedControllers.clear();
        currentPin.clear();
        // An exchange made with the old PIN must not complete either.
        dropPendingPairings();
        // Nor does a verification of a controller that is no longer trusted count.
        QMutexLocker lock(&sessionsMutex);
        for (auto &[address, entry] : sessions)
            entry.session->pairingVerified = false;
    }
    pinRequired = required;
}

void AirPlayServer::setAudioPorts(quint16 dataPort, quint16 controlPort)
{
    audioDataPort = dataPort;
    audioControlPort = controlPort;
}

void AirPlayServer::setLimits(const Limits &limits) { m_limits = limits; }

void AirPlayServer::disconnectAllClients()
{
    qInfo().noquote() << "[AirPlay] Disconnecting all clients (keeping server listening)";
    QList<QTcpSocket *> sockets;
    {
        QMutexLocker lock(&connectionsMutex);
        sockets = receiveBuffers.keys();
    }
    for (QTcpSocket *socket : sockets)
        socket->disconnectFromHost();
    {
        QMutexLocker lock(&connectionsMutex);
        encryptedSessions.clear();
        decryptedBuffers.clear();
    }
    {
        QMutexLocker lock(&sessionsMutex);
        sessions.clear();
    }
    {
        QMutexLocker lock(&connectionsMutex);
        receiveBuffers.clear();
        connectionAddresses.clear();
        heldBack.clear();
        silentConnections.clear();
    }
    emit teardown();
}

// ---- sessions ----------------------------------------------------------------

std::shared_ptr<ClientSession> AirPlayServer::sessionForSocket(QTcpSocket *connection)
{
    if (!connection)
        return nullptr;
    std::string address = connectionAddress(connection);
    if (address.empty())
        address = connection->peerAddress().toString().toStdString();
    return sessionForAddress(address);
}

std::shared_ptr<ClientSession> AirPlayServer::sessionForAddress(const std::string &address)
{
    if (address.empty())
        return nullptr;
    QMutexLocker lock(&sessionsMutex);
    auto it = sessions.find(address);
    if (it != sessions.end()) {
        it->second.lastUse = ++m_sessionClock;
        return it->second.session;
    }
    if (int(sessions.size()) >= m_limits.maxSessions) {
        // Forget the least recently used sender that is not connected now.
        auto victim = sessions.end();
        for (auto s = sessions.begin(); s != sessions.end(); ++s) {
            if (addressHasConnection(s->first))
                continue;
            if (victim == sessions.end() || s->second.lastUse < victim->second.lastUse)
                victim = s;
        }
        if (victim == sessions.end()) {
            qWarning().noquote() << "[AirPlay] Session limit reached; no session for" << q(address);
            m_sessionRefused = true;
            return nullptr;
        }
        qInfo().noquote() << "[AirPlay] Session limit reached; forgetting idle session of" << q(victim->first);
        sessions.erase(victim);
    }
    auto session = std::make_shared<ClientSession>();
    session->clientAddress = address;
    sessions.emplace(address, SessionEntry {session, ++m_sessionClock});
    return session;
}

std::shared_ptr<ClientSession> AirPlayServer::findSession(const std::string &address) const
{
    QMutexLocker lock(&sessionsMutex);
    const auto it = sessions.find(address);
    return it == sessions.end() ? nullptr : it->second.session;
}

void AirPlayServer::clearSession(const std::string &address)
{
    QMutexLocker lock(&sessionsMutex);
    sessions.erase(address);
    qInfo().noquote() << "[AirPlay] Session cleared for" << q(address);
}

int AirPlayServer::sessionCount() const
{
    QMutexLocker lock(&sessionsMutex);
    return int(sessions.size());
}

bool AirPlayServer::otherSessionHasStreams(const ClientSession *self) const
{
    QMutexLocker lock(&sessionsMutex);
    for (const auto &[address, entry] : sessions) {
        if (entry.session.get() != self && entry.session->hasStreams())
            return true;
    }
    return false;
}

// ---- routing -----------------------------------------------------------------

void AirPlayServer::addRoute(const std::string &method, PathMatch match, const std::string &path, RouteHandler handler)
{
    m_routes.push_back({method, match, path, std::move(handler)});
}

void AirPlayServer::addMethodRoute(const std::string &method, RouteHandler handler)
{
    m_methodRoutes.emplace_back(method, std::move(handler));
}

void AirPlayServer::registerBuiltInRoutes()
{
    using M = PathMatch;
    auto ok = [](const char *log) {
        return [log](const AirPlayRequest &r, QTcpSocket *) {
            qInfo().noquote() << log << r.body.size() << "bytes";
            return AirPlayResponse();
        };
    };

    addRoute("GET", M::Equals, "/info", [this](const AirPlayRequest &r, QTcpSocket *c) { return handleInfo(r, c); });
    addRoute("GET", M::Equals, "/server-info", [this](const AirPlayRequest &r, QTcpSocket *) { return handleServerInfo(r); });
    addRoute("GET", M::StartsWith, "/playback-info", [this](const AirPlayRequest &, QTcpSocket *) { return handlePlaybackInfo(); });
    addRoute("GET", M::StartsWith, "/scrub", [this](const AirPlayRequest &r, QTcpSocket *) { return handleScrub(r); });
    addRoute("GET", M::StartsWith, "/rate", [this](const AirPlayRequest &r, QTcpSocket *) { return handleRate(r); });

    addRoute("POST", M::Equals, "/pair-pin-start", [this](const AirPlayRequest &r, QTcpSocket *) { return handlePairPinStart(r); });
    addRoute("POST", M::Equals, "/pair-setup-pin", [this](const AirPlayRequest &r, QTcpSocket *c) { return handlePairSetupPin(r, c); });
    addRoute("POST", M::Equals, "/pair-setup", [this](const AirPlayRequest &r, QTcpSocket *c) { return handlePairSetup(r, c); });
    addRoute("POST", M::Equals, "/pair-verify", [this](const AirPlayRequest &r, QTcpSocket *c) { return handlePairVerify(r, c); });
    addRoute("POST", M::Equals, "/feedback", [this](const AirPlayRequest &, QTcpSocket *c) { return handleFeedback(c); });
    addRoute("POST", M::Equals, "/command", ok("[AirPlay] Command:"));
    addRoute("POST", M::Equals, "/action", ok("[AirPlay] Action:"));
    addRoute("POST", M::Equals, "/reverse", [this](const AirPlayRequest &r, QTcpSocket *) { return handleReverse(r); });
    addRoute("POST", M::Equals, "/play", [this](const AirPlayRequest &r, QTcpSocket *) { return handlePlay(r); });
    addRoute("POST", M::Equals, "/stop", [](const AirPlayRequest &, QTcpSocket *) {
        qInfo().noquote() << "[AirPlay] Stop";
        return AirPlayResponse();
    });
    addRoute("POST", M::StartsWith, "/scrub", [this](const AirPlayRequest &r, QTcpSocket *) { return handleScrub(r); });
    addRoute("POST", M::StartsWith, "/rate", [this](const AirPlayRequest &r, QTcpSocket *) { return handleRate(r); });
    addRoute("POST", M::StartsWith, "/getProperty", [this](const AirPlayRequest &r, QTcpSocket *) { return handleGetProperty(r); });
    addRoute("POST", M::StartsWith, "/setProperty", [this](const AirPlayRequest &r, QTcpSocket *) { return handleSetProperty(r); });
    addRoute("POST", M::Equals, "/audioMode", [this](const AirPlayRequest &r, QTcpSocket *) { return handleAudioMode(r); });

    addRoute("PUT", M::StartsWith, "/setProperty", [this](const AirPlayRequest &r, QTcpSocket *) { return handleSetProperty(r); });

    addMethodRoute("SETUP", [this](const AirPlayRequest &r, QTcpSocket *c) { return handleSetup(r, c); });
    addMethodRoute("RECORD", [this](const AirPlayRequest &, QTcpSocket *c) { return handleRecord(c); });
    addMethodRoute("TEARDOWN", [this](const AirPlayRequest &r, QTcpSocket *c) { return handleTeardown(r, c); });
    addMethodRoute("FLUSH", [](const AirPlayRequest &, QTcpSocket *) {
        qInfo().noquote() << "[AirPlay] FLUSH";
        return AirPlayResponse();
    });
    addMethodRoute("OPTIONS", [](const AirPlayRequest &, QTcpSocket *) {
        qInfo().noquote() << "[AirPlay] OPTIONS";
        AirPlayResponse response;
        response.headers["Public"] =
            "SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, SET_PARAMETER, POST, GET, PUT";
        return response;
    });
    addMethodRoute("GET_PARAMETER", [](const AirPlayRequest &, QTcpSocket *) {
        qDebug().noquote() << "[AirPlay] GET_PARAMETER (keepalive)";
        return AirPlayResponse();
    });
    addMethodRoute("SET_PARAMETER", [this](const AirPlayRequest &r, QTcpSocket *) { return handleSetParameter(r); });
}

AirPlayResponse AirPlayServer::dispatchRequest(const AirPlayRequest &request, QTcpSocket *connection)
{
    qInfo().noquote() << QStringLiteral("[AirPlay] %1 %2 (%3 bytes )")
                             .arg(q(request.method), q(request.path))
                             .arg(request.body.size());

    if (request.method == "POST" && startsWith(request.path, "/pair")) {
        const size_t n = std::min<size_t>(8, request.body.size());
        qInfo().noquote() << "[AirPlay] POST" << q(request.path) << "body=" << request.body.size() << "B"
                          << "first8=" << q(crypto::to_hex(request.body.data(), n));
    }

    const RouteHandler *handler = nullptr;
    for (const auto &[method, h] : m_methodRoutes) {
        if (method == request.method) {
            handler = &h;
            break;
        }
    }
    // Exact paths first, then prefixes in the order they were added.
    for (int pass = 0; !handler && pass < 2; ++pass) {
        const PathMatch wanted = pass == 0 ? PathMatch::Equals : PathMatch::StartsWith;
        for (const Route &route : m_routes) {
            if (route.match != wanted || route.method != request.method)
                continue;
            if (wanted == PathMatch::Equals ? request.path == route.path : startsWith(request.path, route.path)) {
                handler = &route.handler;
                break;
            }
        }
    }

    if (!handler) {
        if (request.method == "GET") {
            qWarning().noquote() << "[AirPlay] Unhandled GET:" << q(request.path);
            return AirPlayResponse(404, "Not Found");
        }
        if (request.method == "POST" || request.method == "PUT") {
            qWarning().noquote() << QStringLiteral("[AirPlay] Unhandled %1:").arg(q(request.method)) << q(request.path);
            return AirPlayResponse();
        }
        qWarning().noquote() << "[AirPlay] Unknown method:" << q(request.method);
        return AirPlayResponse();
    }

    m_sessionRefused = false;
    AirPlayResponse response;
    try {
        response = (*handler)(request, connection);
    } catch (const std::exception &e) {
        qCritical().noquote() << QStringLiteral("[AirPlay] %1 %2 failed: %3")
                                     .arg(q(request.method), q(request.path), QString::fromUtf8(e.what()));
        response = AirPlayResponse(500, "Internal Server Error");
    } catch (...) {
        qCritical().noquote() << QStringLiteral("[AirPlay] %1 %2 failed").arg(q(request.method), q(request.path));
        response = AirPlayResponse(500, "Internal Server Error");
    }
    if (m_sessionRefused) {
        // The sender could not be given a session: it must not go on as if it had one.
        response.headers["Connection"] = "close";
        m_sessionRefused = false;
    }
    return response;
}

AirPlayResponse AirPlayServer::handleRecord(QTcpSocket *connection)
{
    const std::shared_ptr<ClientSession> session = sessionForSocket(connection);
    if (pinRequired && (!session || !senderMayStream(connection, *session))) {
        qWarning().noquote() << "[AirPlay] RECORD refused: PIN mode needs a verified pairing of this sender first";
        return AirPlayResponse(470, "Connection Authorization Required");
    }
    qInfo().noquote() << "[AirPlay] RECORD -- streaming started";
    const QString name = session && !session->deviceName.isEmpty() ? session->deviceName : QStringLiteral("AirPlay device");
    emit clientConnected(name);
    emit recordStarted();
    return AirPlayResponse();
}

} // namespace velmarinth
