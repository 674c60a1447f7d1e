#pragma once
// A small read-only HTTP/1.1 server on 127.0.0.1 for local tools: whether
// the program runs, the recorded sessions, one session's session.json and a
// session's keyframe images. One request per connection; the connection is
// closed after the reply. It never writes to disk and never calls the web
// service.
//
// Who may ask: only the user running the program. The owner of the
// connecting socket is looked up in the kernel's socket table; another user,
// or a connection whose owner cannot be found, is answered 403. Pages in a
// browser are kept out too: a Host other than 127.0.0.1:<port> or
// localhost:<port>, or an Origin other than those two, is answered 403, and
// no CORS header is ever sent, so a page of another origin cannot read a
// reply. Ids and keyframe names are checked, never rewritten, and every file
// served must be a regular file inside the sessions root as resolved on
// disk. A request head is at most 16 KiB (431), an idle connection is closed,
// and the number of open connections is bounded: when all places are taken,
// the oldest connection that has not yet sent its request gives up its place
// to the newcomer, so idle or dripping peers cannot lock out a tool that
// asks at once.
//
// Threads: connections, checks and replies run on the thread that owns the
// object (the GUI thread). What a route reads from disk is read on the
// server's own small pool (`m_pool`), from copies of the root and the
// request; the reply is queued back and written if the peer is still there.
// The destructor waits for that pool.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QThreadPool>

#include <functional>

class QTcpSocket;

namespace velmarinth::mcp {

// Hands every accepted connection's descriptor to a callback; connections
// never enter QTcpServer's pending queue and newConnection is never emitted.
class IncomingSink : public QTcpServer {
    Q_OBJECT
public:
    explicit IncomingSink(std::function<void(qintptr)> callback, QObject *parent = nullptr);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    std::function<void(qintptr)> m_callback;
};

class LocalApiServer : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 kDefaultPort = 19876;

    // Bounds of a connection; the defaults are the product's.
    struct Limits {
        int maxHeadBytes = 16 * 1024;
        int idleTimeoutMs = 10000;
        int maxConnections = 32;
    };

    explicit LocalApiServer(QObject *parent = nullptr);
    ~LocalApiServer() override;

    void setSessionsRoot(const QString &root);
    QString sessionsRoot() const { return m_sessionsRoot; }
    bool start(quint16 port);
    // The port listened on; 0 while not listening.
    quint16 port() const;

    void setLimits(const Limits &limits) { m_limits = limits; }
    // Tests: the Bearer token every request must carry (empty: none asked).
    void setAccessToken(const QString &token) { m_accessToken = token; }
    // Whether the connection's peer is allowed; the default asks the
    // kernel for the owner of the connecting socket and compares it with
    // this process's user. The fuzz target and tests replace it.
    using PeerCheck = std::function<bool(const QTcpSocket &)>;
    void setPeerCheck(PeerCheck check) { m_peerCheck = std::move(check); }
    int openConnections() const { return int(m_connections.size()); }
    // Bytes received from peers and not yet taken by a request: what the
    // connections make this server hold.
    qint64 bufferedBytes() const;

    static bool samePeerUser(const QTcpSocket &socket);

signals:
    void requestServed(const QString &method, const QString &path, int statusCode);

public slots:
    void onNewConnection();
    void onSocketDisconnected();

private:
    struct Connection;
    void acceptConnection(qintptr descriptor);
    void processRequest(QTcpSocket *socket);
    void routeRequest(QTcpSocket *socket, const QString &method, const QString &target, const QByteArray &body,
                      const QString &authorization);
    // One route's answer, made on the pool from the sessions root alone.
    struct Reply {
        int status = 0;
        QByteArray body;
        QByteArray contentType;
    };
    static Reply errorReply(int status, const QString &message);
    static Reply answerGet(const QString &root, quint16 port, const QString &path);
    static Reply statusReply(const QString &root, quint16 port);
    static Reply sessionListReply(const QString &root);
    static Reply sessionReply(const QString &root, const QString &sessionId);
    static Reply keyframeReply(const QString &root, const QString &sessionId, const QString &name);
    // Writes the reply (when the peer is still there) and reports the request.
    void finishRequest(QTcpSocket *socket, const QString &method, const QString &target, const Reply &reply);
    bool hostAllowed(const QByteArray &host) const;
    bool originAllowed(const QByteArray &origin) const;
    int writeResponse(QTcpSocket *socket, int status, const QByteArray &body, const QByteArray &contentType);
    int writeJsonError(QTcpSocket *socket, int status, const QString &message);
    void closeConnection(QTcpSocket *socket);
    // Closes the oldest connection still waiting for its request; false
    // when every open connection is already being answered.
    bool evictOldestWaiting();

    QPointer<IncomingSink> m_server;
    QString m_sessionsRoot;
    QString m_accessToken;
    Limits m_limits;
    PeerCheck m_peerCheck;
    QHash<QTcpSocket *, Connection *> m_connections;
    quint64 m_accepted = 0; // connections accepted so far; orders them by age
    QThreadPool m_pool; // last: destroyed (and waited for) first
};

// Whether a session id or keyframe name may name something on disk: not
// empty, no leading ".", no "/", "\" or control character. Nothing is
// stripped: a name that fails is not found.
bool isSafePathPiece(const QString &piece);

} // namespace velmarinth::mcp
