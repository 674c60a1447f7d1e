/*
 * Runs the control server: it accepts sockets, collects their bytes, cuts these into requests and
 * answers them in order. Data goes from the socket slots to serve, which decrypts once the
 * connection has a channel, then through answer and dispatchRequest to a route handler, and the
 * reply returns the same way. Two maps hold the shared state: connection records keyed by socket,
 * and sessions keyed by peer address, which can outlast a connection. A handler may drop the very
 * connection it runs for, so code that follows a handler checks the socket and its record before
 * going on.
 */
#include "airplay/AirPlayServer.h"

#include "airplay/ReceiverConstants.h"
#include "airplay/StdText_p.h"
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
    // compare() clips the range to the length of the text, so a text shorter than the prefix just
    // compares unequal. An empty prefix matches every text.
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

AirPlayServer::AirPlayServer(QObject *parent)
    : AirPlayServer(ReceiverConfig(), parent)
{
}

AirPlayServer::AirPlayServer(const ReceiverConfig &config, QObject *parent)
    : QObject(parent)
{
    setReceiverConfig(config);
    registerBuiltInRoutes();
}

AirPlayServer::~AirPlayServer()
{
    stop();
    m_identityKey.reset();
}

// ---- listening and connections ---------------------------------------------

bool AirPlayServer::start(quint16 port)
{
    // Port 0 means the default control port here. To have the system pick a free port, call
    // listen() with 0 and ask serverPort() for the result.
    return listen(QHostAddress::Any, port == 0 ? receiver::kDefaultControlPort : port);
}

bool AirPlayServer::listen(const QHostAddress &address, quint16 port)
{
    if (m_tcpServer) {
        qWarning().noquote() << "[AirPlay] Server already running";
        return false;
    }
    m_tcpServer = new QTcpServer(this);
    connect(m_tcpServer, &QTcpServer::newConnection, this, &AirPlayServer::onNewConnection);
    if (!m_tcpServer->listen(address, port)) {
        qCritical().noquote() << QStringLiteral("[AirPlay] Failed to listen on port %1: %2")
                                     .arg(port)
                                     .arg(m_tcpServer->errorString());
        // The pointer must go back to null, or the check at the top would take the failed listener
        // for a running server and refuse each later attempt. The error text is read before the
        // delete.
        delete m_tcpServer;
        m_tcpServer = nullptr;
        return false;
    }
    qInfo().noquote() << QStringLiteral("[AirPlay] Control server listening on %1:%2")
                             .arg(m_tcpServer->serverAddress().toString())
                             .arg(m_tcpServer->serverPort());
    return true;
}

bool AirPlayServer::isListening() const { return m_tcpServer && m_tcpServer->isListening(); }

quint16 AirPlayServer::serverPort() const { return m_tcpServer ? m_tcpServer->serverPort() : 0; }

void AirPlayServer::stop()
{
    if (m_tcpServer) {
        // The accepted sockets are the listener's children and go with it;
        // they must not report their own disconnection while they are torn down.
        for (const auto &[socket, connection] : m_connections)
            disconnect(socket, nullptr, this, nullptr);
        m_tcpServer->close();
        delete m_tcpServer;
        m_tcpServer = nullptr;
    }
    // Reached without a listener too, so a second stop() only clears and logs. Erasing an entry
    // gives up the map's share of a session; whoever still holds a shared pointer keeps the
    // object.
    m_sessions.clear();
    // The sockets are gone, and with their records their channels.
    m_connections.clear();
    qInfo().noquote() << "[AirPlay] Server stopped";
}

void AirPlayServer::onNewConnection()
{
    // One signal may stand for several waiting connections, so the queue is drained. The listener
    // is tested again on each pass because it can be gone after the previous one.
    while (m_tcpServer && m_tcpServer->hasPendingConnections()) {
        QTcpSocket *socket = m_tcpServer->nextPendingConnection();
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
            quint64 silentArrival = 0;
            for (const auto &[candidate, connection] : m_connections) {
                // Finds the oldest silent connection by its arrival number. With arrivals 3, 7 and
                // 9, where 3 has completed a request, 7 is chosen; if 7 has unread bytes, in Qt's
                // buffer or still in the system's, the choice falls on 9.
                if (!connection->silent || (silent && connection->arrival > silentArrival))
                    continue;
                if (candidate->bytesAvailable() > 0 || platform::unreadSocketBytes(candidate->socketDescriptor()) > 0)
                    continue;
                silent = candidate;
                silentArrival = connection->arrival;
            }
            if (silent) {
                // Closing erases the record, which frees one place, and the newcomer then falls
                // through to the normal registration below.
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
        // Without this cap Qt would keep reading into memory while a connection is held back, and
        // the sender would never be slowed down.
        socket->setReadBufferSize(m_limits.socketReadBufferBytes);
        qInfo().noquote() << QStringLiteral("[AirPlay] New connection from %1:%2").arg(peer).arg(socket->peerPort());
        connect(socket, &QTcpSocket::readyRead, this, &AirPlayServer::onClientReadyRead);
        connect(socket, &QTcpSocket::bytesWritten, this, &AirPlayServer::onClientBytesWritten);
        connect(socket, &QTcpSocket::disconnected, this, &AirPlayServer::onClientDisconnected);
        auto connection = std::make_unique<Connection>();
        connection->address = peer.toStdString();
        // Counts up from accept to accept, so a smaller number means an older connection.
        connection->arrival = ++m_acceptCount;
        m_connections.emplace(socket, std::move(connection));
    }
}

// The result belongs to the map and is valid only until the record is erased. Do not keep it
// across a handler call; look it up again. The socket serves purely as a key and is not
// dereferenced.
AirPlayServer::Connection *AirPlayServer::connectionFor(QTcpSocket *socket) const
{
    const auto it = m_connections.find(socket);
    return it == m_connections.end() ? nullptr : it->second.get();
}

void AirPlayServer::onClientReadyRead()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    Connection *connection = connectionFor(socket);
    // Left in the socket's bounded buffer: once that is full, TCP holds the sender back.
    if (connection && connection->heldBack)
        return;
    const QByteArray bytes = socket->readAll();
    if (connection)
        serve(socket, connection, bytes);
    // else: a connection this server has already let go of; its bytes are dropped
}

void AirPlayServer::onClientBytesWritten()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    // Service stops above the limit but resumes only at half of it or less. With a limit of 1000
    // bytes, a connection held at 1001 waits until 500 are left, which keeps it from flipping
    // between both states with every small write.
    if (!socket || socket->bytesToWrite() > m_limits.maxPendingReplyBytes / 2)
        return;
    Connection *connection = connectionFor(socket);
    if (!connection || !connection->heldBack)
        return;
    connection->heldBack = false;
    qInfo().noquote() << QStringLiteral("[AirPlay] Connection from %1 reads its replies again; serving it")
                             .arg(q(connection->address));
    // The bytes were announced while the connection was held back, and readyRead is not repeated
    // for them, so they are fetched here. Even if nothing is read, the call is needed: complete
    // requests may be left in the record.
    serve(socket, connection, socket->readAll());
}

void AirPlayServer::processIncoming(QTcpSocket *socket, const QByteArray &bytes)
{
    if (Connection *connection = connectionFor(socket))
        serve(socket, connection, bytes);
    // else: a connection this server has already let go of
}

void AirPlayServer::serve(QTcpSocket *socket, Connection *connection, const QByteArray &bytes)
{
    // Becomes null if the socket is deleted while a handler runs. The raw pointers cannot show
    // that, so it is tested before the socket is used as a key again.
    QPointer<QTcpSocket> alive(socket);
    connection->received.append(bytes);

    for (;;) {
        // Checked before each request, not while a reply is written, so a single reply may
        // overshoot the limit. Requests not yet served stay in the record until
        // onClientBytesWritten resumes.
        if (socket->bytesToWrite() > m_limits.maxPendingReplyBytes) {
            if (!connection->heldBack) {
                connection->heldBack = true;
                qWarning().noquote() << QStringLiteral("[AirPlay] Connection from %1 does not read its replies "
                                                       "(%2 bytes waiting); not serving it until it does")
                                            .arg(q(connection->address))
                                            .arg(socket->bytesToWrite());
            }
            return;
        }
        // Pair-verify gives the record its channel from inside a request:
        // whatever follows that request is read as frames.
        const std::shared_ptr<ClientSession> channel = connection->channel;
        QByteArray *source = &connection->received;
        if (channel) {
            bool failed = false;
            const QByteArray plain = decryptControlFrames(connection->received, *channel, &failed);
            if (failed) {
                // Bytes that are not the sender's frames: this channel cannot be trusted any more.
                closeConnection(socket, QStringLiteral("control frame failed authentication"));
                return;
            }
            // Plain text gets a buffer of its own because frames and requests need not end at the
            // same byte: one request can span several frames, and one frame can carry the end of a
            // request and the start of the next.
            connection->decrypted.append(plain);
            source = &connection->decrypted;
        }

        FramingError error = FramingError::None;
        std::optional<AirPlayRequest> request = parseRequest(*source, m_limits.framing, &error);
        // No request and no error means that more bytes are needed; the loop ends and the next
        // readyRead continues with what is stored.
        if (!request) {
            if (error == FramingError::HeaderTooLarge)
                closeConnection(socket, QStringLiteral("request header block over %1 bytes")
                                            .arg(m_limits.framing.maxHeaderBytes));
            else if (error == FramingError::BodyTooLarge)
                closeConnection(socket, QStringLiteral("request body over %1 bytes").arg(m_limits.framing.maxBodyBytes));
            return;
        }
        // Set by a complete request only. A peer that sends half a header stays silent and can be
        // dropped for a newcomer once its bytes have been read.
        connection->silent = false;

        if (channel)
            qInfo().noquote() << QStringLiteral("[AirPlay] (encrypted) %1 %2 (%3 bytes)")
                                     .arg(q(request->method), q(request->path))
                                     .arg(request->body.size());
        if (!answer(socket, *request, channel) || !alive)
            return;
        // A handler (or a slot of a signal it emitted) may have let the
        // connection go, and its record with it; the socket is still there
        // and never gets a second record.
        if (!connectionFor(socket))
            return;
    }
}

bool AirPlayServer::answer(QTcpSocket *socket, const AirPlayRequest &request,
                           const std::shared_ptr<ClientSession> &channel)
{
    QPointer<QTcpSocket> alive(socket);
    // The handler runs synchronously, with the slots directly connected to its signals, and any of
    // them may delete the socket. Hence the test before the reply is written.
    const AirPlayResponse response = dispatchRequest(request, socket);
    if (!alive)
        return false;
    QByteArray bytes = serializeResponse(response, request.headerValue("CSeq"), request.isRtsp);
    // The channel was picked up before the request was dispatched. The reply to the request that
    // switches encryption on therefore still goes out in plain text, and the first encrypted one
    // answers the request after it.
    if (channel)
        bytes = encryptControlFrames(bytes, *channel);
    socket->write(bytes);
    socket->flush();
    if (response.header("Connection") == "close") {
        // Whatever else this connection sent is not answered.
        forgetConnection(socket);
        // Closes only after the pending reply bytes are written. The signals stay connected, so
        // onClientDisconnected later releases the socket; its record is already gone by then.
        socket->disconnectFromHost();
        return false;
    }
    return true;
}

// Drops a connection at once, without sending what is still queued. The address is logged before
// the record that holds it is erased. The signals are cut before abort(), which would otherwise
// run onClientDisconnected for the same socket. Deletion is deferred because the caller may be
// inside a slot of this socket.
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
    m_connections.erase(socket);
}

void AirPlayServer::onClientDisconnected()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    // Copied, since the record is erased below. A socket whose record went earlier yields an empty
    // string and is logged by its peer address; erasing it again does nothing.
    const std::string address = connectionAddress(socket);
    qInfo().noquote() << "[AirPlay] Client disconnected:"
                      << (address.empty() ? socket->peerAddress().toString() : q(address));
    forgetConnection(socket);
    socket->deleteLater();
}

int AirPlayServer::connectionCount() const
{
    return int(m_connections.size());
}

std::string AirPlayServer::connectionAddress(QTcpSocket *connection) const
{
    const Connection *record = connectionFor(connection);
    return record ? record->address : std::string();
}

// Several connections may share one address, so this stays true until the last of them is gone.
// Session eviction relies on it to spare senders that are still connected.
bool AirPlayServer::addressHasConnection(const std::string &address) const
{
    for (const auto &[socket, connection] : m_connections) {
        if (connection->address == address)
            return true;
    }
    return false;
}

void AirPlayServer::enableEncryptedChannel(QTcpSocket *connection, std::shared_ptr<ClientSession> session)
{
    if (!connection || !session)
        return;
    if (Connection *record = connectionFor(connection))
        record->channel = std::move(session);
}

bool AirPlayServer::isEncrypted(QTcpSocket *connection) const
{
    const Connection *record = connectionFor(connection);
    return record && record->channel;
}

// ---- owner's configuration ---------------------------------------------------

void AirPlayServer::setIdentityKey(crypto::PKeyPtr key)
{
    m_identityKey = std::move(key);
    // Cleared first, so that a null key or a failed extraction leaves an empty public key and not
    // the one of the previous identity.
    m_identityPublicKey.clear();
    if (!m_identityKey)
        return;
    try {
        m_identityPublicKey = crypto::ed25519_get_public(m_identityKey.get());
    } catch (const std::exception &e) {
        qWarning().noquote() << "[AirPlay] Identity key has no public key:" << e.what();
    }
}

void AirPlayServer::setDeviceId(const QString &id) { m_deviceId = id.toStdString(); }

void AirPlayServer::setPinRequired(bool required)
{
    // Only the change from off to on wipes the pairings. Passing true again keeps them, which
    // matters because setReceiverConfig comes through here on every call, whatever setting was
    // changed.
    if (required && !m_pinRequired) {
        m_trustedControllers.clear();
        m_currentPin.clear();
        // An exchange made with the old PIN must not complete either.
        dropPendingPairings();
        // Nor does a verification of a controller that is no longer trusted count.
        for (auto &[address, entry] : m_sessions)
            entry.session->pairingVerified = false;
    }
    m_pinRequired = required;
}

void AirPlayServer::setReceiverConfig(const ReceiverConfig &config)
{
    // An empty name keeps the present one; the other settings are overwritten with whatever the
    // config holds.
    if (!config.receiverName.isEmpty())
        m_receiverName = config.receiverName;
    setPinRequired(config.requirePin);
    videoDataPort = config.videoDataPort;
    timingPort = config.timingPort;
    setAudioPorts(config.audioDataPort, config.audioControlPort);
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
    // A socket may report its disconnection, and so drop its record, from
    // inside disconnectFromHost: the sockets are taken out first.
    std::vector<QTcpSocket *> sockets;
    sockets.reserve(m_connections.size());
    for (const auto &[socket, connection] : m_connections)
        sockets.push_back(socket);
    for (QTcpSocket *socket : sockets)
        socket->disconnectFromHost();
    // Sockets that are still closing remain connected to the slots but have no record any more:
    // late bytes are read and dropped, and the disconnected signal releases the socket.
    m_sessions.clear();
    m_connections.clear();
    // Emitted last, so that slots find neither sessions nor connections.
    emit teardown();
}

// ---- sessions ----------------------------------------------------------------

std::shared_ptr<ClientSession> AirPlayServer::sessionForSocket(QTcpSocket *connection)
{
    if (!connection)
        return nullptr;
    // The recorded address is preferred; the socket's own is the fallback when a handler has
    // already let the record go. As the address is the key, two connections from one host share a
    // session.
    std::string address = connectionAddress(connection);
    if (address.empty())
        address = connection->peerAddress().toString().toStdString();
    return sessionForAddress(address);
}

std::shared_ptr<ClientSession> AirPlayServer::sessionForAddress(const std::string &address)
{
    if (address.empty())
        return nullptr;
    auto it = m_sessions.find(address);
    if (it != m_sessions.end()) {
        // A counter instead of a time: each use takes the next number, so no two sessions tie and
        // the lowest is the least recently used.
        it->second.lastUse = ++m_sessionClock;
        return it->second.session;
    }
    if (int(m_sessions.size()) >= m_limits.maxSessions) {
        // Forget the least recently used sender that is not connected now.
        auto victim = m_sessions.end();
        // Suppose the sessions carry lastUse 4, 6 and 9, and the sender with 4 is connected: it is
        // skipped and 6 is forgotten. If all of them are connected, there is no victim and the new
        // address is refused.
        for (auto s = m_sessions.begin(); s != m_sessions.end(); ++s) {
            if (addressHasConnection(s->first))
                continue;
            if (victim == m_sessions.end() || s->second.lastUse < victim->second.lastUse)
                victim = s;
        }
        if (victim == m_sessions.end()) {
            qWarning().noquote() << "[AirPlay] Session limit reached; no session for" << q(address);
            // Tells dispatchRequest, which is further up the call chain, to close the connection
            // after the reply.
            m_sessionRefused = true;
            return nullptr;
        }
        qInfo().noquote() << "[AirPlay] Session limit reached; forgetting idle session of" << q(victim->first);
        m_sessions.erase(victim);
    }
    auto session = std::make_shared<ClientSession>();
    session->clientAddress = address;
    m_sessions.emplace(address, SessionEntry {session, ++m_sessionClock});
    return session;
}

// Unlike sessionForAddress, this neither creates a session nor counts as a use, so looking does
// not protect an entry from eviction.
std::shared_ptr<ClientSession> AirPlayServer::findSession(const std::string &address) const
{
    const auto it = m_sessions.find(address);
    return it == m_sessions.end() ? nullptr : it->second.session;
}

void AirPlayServer::clearSession(const std::string &address)
{
    m_sessions.erase(address);
    qInfo().noquote() << "[AirPlay] Session cleared for" << q(address);
}

int AirPlayServer::sessionCount() const
{
    return int(m_sessions.size());
}

// The session itself is told apart by object, not by address. With a null self, every session
// counts.
bool AirPlayServer::otherSessionHasStreams(const ClientSession *self) const
{
    for (const auto &[address, entry] : m_sessions) {
        if (entry.session.get() != self && entry.session->hasStreams())
            return true;
    }
    return false;
}

// ---- routing -----------------------------------------------------------------

void AirPlayServer::addRoute(const std::string &method, PathMatch match, const std::string &path, RouteHandler handler)
{
    // Order of registration matters for prefixes: the first one that fits wins, so a longer prefix
    // has to be added before a shorter one that covers it.
    m_routes.push_back({method, match, path, std::move(handler)});
}

void AirPlayServer::addMethodRoute(const std::string &method, RouteHandler handler)
{
    m_methodRoutes.emplace_back(method, std::move(handler));
}

void AirPlayServer::registerBuiltInRoutes()
{
    using M = PathMatch;
    // Builds a handler that logs the body size and replies 200. It captures the bare pointer, so
    // the text must live as long as the route; string literals do.
    auto ok = [](const char *log) {
        return [log](const AirPlayRequest &r, QTcpSocket *) {
            qInfo().noquote() << log << r.body.size() << "bytes";
            return AirPlayResponse();
        };
    };

    addRoute("GET", M::Equals, "/info", [this](const AirPlayRequest &r, QTcpSocket *c) { return handleInfo(r, c); });
    addRoute("GET", M::Equals, "/server-info", [this](const AirPlayRequest &r, QTcpSocket *) { return handleServerInfo(r); });
    // Prefix matching lets the path carry a query, as in "/scrub?position=20". An Equals route
    // would not match that, because the query is still part of the path.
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

    // These are chosen by method alone, so whatever path a SETUP or TEARDOWN request names does
    // not affect which handler runs.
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
        // Bounded by the body size, so a body of three bytes logs three and an empty one none.
        const size_t n = std::min<size_t>(8, request.body.size());
        qInfo().noquote() << "[AirPlay] POST" << q(request.path) << "body=" << request.body.size() << "B"
                          << "first8=" << q(crypto::to_hex(request.body.data(), n));
    }

    const RouteHandler *handler = nullptr;
    // Method routes are searched first and hide any path route added for the same method. The
    // comparison is case-sensitive.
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
            // "/rate?value=1" equals no route in the first pass and reaches the "/rate" prefix in
            // the second. The pointer kept here leads into the route table, so the table must not
            // change while the handler runs.
            if (wanted == PathMatch::Equals ? request.path == route.path : startsWith(request.path, route.path)) {
                handler = &route.handler;
                break;
            }
        }
    }

    // Only an unknown GET gets a 404. Other requests without a route are logged and answered with
    // the default 200, so the sender carries on.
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

    // Sessions can also be asked for outside a request; a refusal left over from there must not
    // close this connection.
    m_sessionRefused = false;
    AirPlayResponse response;
    try {
        response = (*handler)(request, connection);
    } catch (const std::exception &e) {
        qCritical().noquote() << QStringLiteral("[AirPlay] %1 %2 failed: %3")
                                     .arg(q(request.method), q(request.path), QString::fromUtf8(e.what()));
        // The exception ends here: the sender gets a reply and the connection goes on to its next
        // request. The check below still applies, so a refused session closes the connection after
        // a 500 too.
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
    // In PIN mode a missing session is refused before it could be dereferenced. Without PIN mode
    // neither test applies.
    if (m_pinRequired && (!session || !senderMayStream(connection, *session))) {
        qWarning().noquote() << "[AirPlay] RECORD refused: PIN mode needs a verified pairing of this sender first";
        return AirPlayResponse(470, "Connection Authorization Required");
    }
    qInfo().noquote() << "[AirPlay] RECORD -- streaming started";
    const QString name = session && !session->deviceName.isEmpty() ? session->deviceName : QStringLiteral("AirPlay device");
    // Directly connected slots run before the reply is written, and they learn the sender's name
    // before they hear that recording has started.
    emit clientConnected(name);
    emit recordStarted();
    return AirPlayResponse();
}

} // namespace velmarinth
