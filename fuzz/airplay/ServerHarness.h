#pragma once
// A control server for one fuzz input: listening on loopback with the fixed
// test identity, and one real TCP connection to it from a raw client socket
// of this process. Bytes are fed to the server's read path for that
// connection, exactly as its readyRead would hand them over; the replies
// arrive on the client socket and are checked by the target.
//
// Everything runs on the calling thread without an event loop: the
// connection is accepted with a blocking wait, replies are flushed by hand,
// and objects the server deletes later are deleted when the harness goes.
// The client closes with a reset, so no connection lingers in TIME_WAIT
// across millions of inputs.

#include "fuzz/support/FuzzSupport.h"

#include "airplay/AirPlayServer.h"
#include "airplay/Crypto.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace velmarinth::fuzz {

// The receiver's identity in every fuzz target: a fixed Ed25519 seed.
inline EVP_PKEY *testIdentityKey()
{
    static const crypto::PKeyPtr key = [] {
        uint8_t seed[32];
        for (int i = 0; i < 32; ++i)
            seed[i] = uint8_t(0xA0 + i);
        return crypto::ed25519_key_from_seed(seed);
    }();
    return key.get();
}

inline crypto::PKeyPtr testIdentityReference()
{
    EVP_PKEY *key = testIdentityKey();
    EVP_PKEY_up_ref(key);
    return crypto::PKeyPtr(key);
}

inline constexpr const char *kTestDeviceId = "02:11:22:33:44:55";

class ServerHarness {
public:
    explicit ServerHarness(bool pinRequired = false, AirPlayServer *shared = nullptr)
    {
        setUpProcess();
        if (shared) {
            m_server = shared;
        } else {
            m_owned = std::make_unique<AirPlayServer>();
            m_server = m_owned.get();
            configure(*m_server, pinRequired);
            FUZZ_CHECK(m_server->listen(QHostAddress::LocalHost, 0));
        }
        m_listener = m_server->findChild<QTcpServer *>();
        FUZZ_CHECK(m_listener);
        connectClient();
    }

    ~ServerHarness()
    {
        closeClient();
        if (!m_owned) {
            // A shared server keeps its pairing state; its senders start afresh.
            m_server->disconnectAllClients();
        }
        m_owned.reset();
        deletePending();
    }

    ServerHarness(const ServerHarness &) = delete;
    ServerHarness &operator=(const ServerHarness &) = delete;

    static void configure(AirPlayServer &server, bool pinRequired)
    {
        server.setIdentityKey(testIdentityReference());
        server.setDeviceId(QString::fromLatin1(kTestDeviceId));
        server.setPinRequired(pinRequired);
        server.setAudioPorts(6000, 6001);
        server.timingPort = 7010;
    }

    AirPlayServer &server() { return *m_server; }
    // The server's side of the connection; null once the server deleted it.
    QTcpSocket *connection() const { return m_connection.data(); }
    // Whether the server still serves the connection.
    bool held() const { return m_connection && !m_server->connectionAddress(m_connection).empty(); }

    // The read path, as the connection's readyRead would run it.
    void feed(const QByteArray &bytes)
    {
        if (m_connection)
            m_server->processIncoming(m_connection, bytes);
        pump();
    }

    // Routes one request as if it had arrived on the connection.
    AirPlayResponse dispatch(const std::string &method, const std::string &path, const QByteArray &body)
    {
        AirPlayRequest request;
        request.method = method;
        request.path = path;
        request.protocol = method == "SETUP" || method == "RECORD" ? "RTSP/1.0" : "HTTP/1.1";
        request.isRtsp = request.protocol == "RTSP/1.0";
        request.body.assign(body.begin(), body.end());
        if (!body.isEmpty())
            request.headers["Content-Length"] = std::to_string(body.size());
        return m_server->dispatchRequest(request, m_connection);
    }

    std::shared_ptr<ClientSession> session() { return m_server->sessionForSocket(m_connection); }

    // Everything the client has received so far (and takes it).
    QByteArray takeReceived()
    {
        pump();
        QByteArray out = std::move(m_received);
        m_received.clear();
        return out;
    }

private:
    void connectClient()
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_server->serverPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A machine busy with other work may be short of loopback ports for
        // a moment: that is the harness's trouble, not a finding.
        for (int attempt = 0;; ++attempt) {
            m_client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            FUZZ_CHECK(m_client >= 0);
            if (::connect(m_client, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
                break;
            int error = errno;
            if (error == EINTR) {
                // libFuzzer's timer interrupted the call; the connection
                // goes on being made and must not be made twice.
                pollfd writable {m_client, POLLOUT, 0};
                socklen_t length = sizeof error;
                if (::poll(&writable, 1, 5000) == 1
                    && ::getsockopt(m_client, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                    break;
            }
            ::close(m_client);
            static int reported = 0;
            if (reported++ < 5)
                std::fprintf(stderr, "ServerHarness: connect failed (%s), trying again\n", std::strerror(error));
            if (attempt == 200) {
                std::fprintf(stderr, "ServerHarness: connect failed: %s\n", std::strerror(error));
                FUZZ_CHECK(!"the harness cannot connect to its server");
            }
            ::usleep(10000);
        }
        sockaddr_in local {};
        socklen_t length = sizeof local;
        ::getsockname(m_client, reinterpret_cast<sockaddr *>(&local), &length);
        const quint16 clientPort = ntohs(local.sin_port);

        // Connections of attempts given up above may be accepted too: only
        // this client's stays.
        FUZZ_CHECK(m_listener->waitForNewConnection(20000)); // a hang guard (a busy machine)
        for (QTcpSocket *socket : m_listener->findChildren<QTcpSocket *>()) {
            if (socket->peerPort() == clientPort)
                m_connection = socket;
            else
                socket->abort();
        }
        FUZZ_CHECK(m_connection && held());
    }

    void closeClient()
    {
        if (m_client < 0)
            return;
        const linger reset {1, 0};
        ::setsockopt(m_client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(m_client);
        m_client = -1;
        if (m_connection)
            m_connection->abort();
    }

    // Moves replies from the server's socket to the client: flushes what Qt
    // still holds and reads what arrived, until neither moves.
    void pump()
    {
        char chunk[65536];
        for (;;) {
            bool moved = false;
            if (m_connection && m_connection->bytesToWrite() > 0)
                moved = m_connection->flush();
            for (;;) {
                const ssize_t n = ::recv(m_client, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n <= 0)
                    break;
                m_received.append(chunk, n);
                moved = true;
            }
            if (!moved)
                break;
        }
    }

    std::unique_ptr<AirPlayServer> m_owned;
    AirPlayServer *m_server = nullptr;
    QTcpServer *m_listener = nullptr;
    QPointer<QTcpSocket> m_connection;
    int m_client = -1;
    QByteArray m_received;
};

// Cuts replies out of the bytes a client received; each one must be a
// status line, headers and exactly Content-Length body bytes.
struct ParsedReply {
    int status = 0;
    QByteArray body;
    bool close = false;
};

inline std::vector<ParsedReply> parseReplies(QByteArray bytes)
{
    std::vector<ParsedReply> replies;
    while (!bytes.isEmpty()) {
        const qsizetype end = bytes.indexOf("\r\n\r\n");
        FUZZ_CHECK(end > 0);
        // Lines end in CR LF; a header value may hold a lone LF the sender put in its CSeq.
        QList<QByteArray> lines;
        for (qsizetype at = 0; at <= end;) {
            qsizetype next = bytes.indexOf("\r\n", at);
            if (next < 0 || next > end)
                next = end;
            lines.append(bytes.mid(at, next - at));
            at = next + 2;
        }
        FUZZ_CHECK(lines[0].startsWith("HTTP/1.1 "));
        ParsedReply reply;
        reply.status = lines[0].mid(9, 3).toInt();
        FUZZ_CHECK(reply.status >= 100 && reply.status < 600); // /reverse switches protocols (101)
        qsizetype length = 0;
        for (const QByteArray &line : lines.mid(1)) {
            if (line.startsWith("Content-Length: "))
                length = line.mid(16).toLongLong();
            if (line == "Connection: close")
                reply.close = true;
        }
        FUZZ_CHECK(length >= 0 && bytes.size() >= end + 4 + length);
        reply.body = bytes.mid(end + 4, length);
        bytes.remove(0, end + 4 + length);
        replies.push_back(std::move(reply));
    }
    return replies;
}

} // namespace velmarinth::fuzz
