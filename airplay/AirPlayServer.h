#pragma once
// The AirPlay control server: senders connect on TCP port 7100 and speak
// HTTP/RTSP requests carrying binary property lists. The server cuts the
// bytes of each connection into requests, routes them by method and path to
// its handlers, writes each reply back, keeps one ClientSession per sender
// address, and tells its owner (the application controller) what the sender
// does through its signals.
//
// Threads: the object lives on the GUI thread, and everything (the listener,
// the sockets, the connection records, the sessions, the handlers, the
// signals) runs there; no other thread calls it, so nothing is locked.
//
// Each accepted connection has one record (Connection): its unread bytes,
// its encrypted channel, its sender's address, whether it is still silent
// and whether it is held back. The record is made when the connection is
// accepted and goes when the connection is closed, disconnects, or the
// server stops or drops every client.
//
// The receiver's name, PIN mode and the ports it announces come from its
// owner (ReceiverConfig), at creation and whenever they change.
//
// A sender that does not read its replies is not answered further once
// Limits::maxPendingReplyBytes of them wait in its connection: the server
// stops reading that connection until the sender catches up, so its
// pipelined requests cannot make the server hold their replies without end.
//
// A connection starts in plain text. Once pair-verify has given its record
// an encrypted channel (enableEncryptedChannel), every byte it receives is
// decrypted as control frames and every reply is encrypted.
//
// Pairing (POST /pair-pin-start, /pair-setup, /pair-setup-pin) fills the
// trusted-controller set and the controller keys by pairing identifier that
// pair-verify consults in PIN mode; both live in memory only. Wrong PINs of
// either flavour are counted together, and at kMaxPinFailures the PIN and
// every pending exchange are dropped and pairingResetNeeded is emitted.
//
// Pair-verify (POST /pair-verify) proves both sides and keys the encrypted
// control channel; in PIN mode only a verified, trusted controller may then
// SETUP or RECORD. SETUP hands the stream keys, ports and parameters to the
// owner through signals; the sender that set the streams up is the only one
// whose media the owner should accept (streamSenderAddress).
//
// Handlers are registered in a route table (addRoute / addMethodRoute);
// exact paths are matched before prefixes, prefixes in registration order.

#include "airplay/AirPlayRequest.h"
#include "airplay/ClientSession.h"
#include "airplay/Crypto.h"
#include "airplay/ReceiverConfig.h"
#include "airplay/Tlv8.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace velmarinth {

class AirPlayServer : public QObject {
    Q_OBJECT
public:
    // What senders may make the server hold. A connection that breaks a
    // framing limit is closed; nothing else is affected.
    struct Limits {
        FramingLimits framing;
        // At the limit a new connection takes the place of the oldest one
        // that has not completed a single request (an idle or slow-drip
        // client) and has no bytes waiting to be read; when there is none,
        // the new one is refused.
        int maxConnections = 32;
        // Sessions outlive connections; at the limit the least recently used
        // session without an open connection is forgotten.
        int maxSessions = 64;
        qint64 socketReadBufferBytes = 256 * 1024;
        // Replies a connection has not taken yet beyond which the server
        // answers no further request of it, and reads no more of its bytes,
        // until the sender has read them (it is pushed back by TCP).
        qint64 maxPendingReplyBytes = 1024 * 1024;
    };

    using RouteHandler = std::function<AirPlayResponse(const AirPlayRequest &, QTcpSocket *)>;
    enum class PathMatch { Equals, StartsWith };

    // Without a configuration: the defaults of ReceiverConfig.
    explicit AirPlayServer(QObject *parent = nullptr);
    explicit AirPlayServer(const ReceiverConfig &config, QObject *parent = nullptr);
    ~AirPlayServer() override;

    // ---- owner's operations (GUI thread) --------------------------------
    // Listens on all interfaces; port 0 means 7100.
    bool start(quint16 port = 0);
    // Listens on one address; port 0 picks a free port (tests).
    bool listen(const QHostAddress &address, quint16 port);
    // Stops listening and forgets every session and buffer.
    void stop();
    bool isListening() const;
    quint16 serverPort() const;

    // Takes ownership of the receiver's Ed25519 identity key.
    void setIdentityKey(crypto::PKeyPtr key);
    void setDeviceId(const QString &deviceId);
    // The receiver's name for /info (an empty one keeps the current name),
    // the PIN requirement (as setPinRequired) and the ports SETUP and
    // /feedback announce. The identity key path and the control port are
    // the owner's and discovery's business.
    void setReceiverConfig(const ReceiverConfig &config);
    QString receiverName() const { return m_receiverName; }
    // Turning PIN mode on forgets every trusted controller, the pending PIN
    // and every pairing exchange still in progress.
    void setPinRequired(bool required);
    void setAudioPorts(quint16 dataPort, quint16 controlPort);
    // Closes every connection and forgets every session; keeps listening.
    void disconnectAllClients();

    void setLimits(const Limits &limits);
    const Limits &limits() const { return m_limits; }

    // Ports announced by SETUP and /feedback (set by setReceiverConfig; the
    // owner may also write them directly).
    quint16 videoDataPort = receiver::kDefaultVideoDataPort;
    quint16 audioDataPort = 0;
    quint16 audioControlPort = 0;
    quint16 timingPort = 0;
    quint16 eventPort = 0;

    // ---- routing --------------------------------------------------------
    // A handler for a method and path (GET, POST, PUT requests).
    void addRoute(const std::string &method, PathMatch match, const std::string &path, RouteHandler handler);
    // A handler for every request of a method (SETUP, RECORD, ...).
    void addMethodRoute(const std::string &method, RouteHandler handler);
    // Routes one request and returns the reply. A handler that throws is
    // answered 500 "Internal Server Error"; the connection stays served.
    AirPlayResponse dispatchRequest(const AirPlayRequest &request, QTcpSocket *connection);

    // The read path of an accepted connection: the bytes it received, as its
    // readyRead hands them over (decrypted first once the connection is
    // encrypted), cut into requests that are answered one by one. Bytes for a
    // connection the server does not hold are ignored. The fuzz harness
    // feeds connections through it directly.
    void processIncoming(QTcpSocket *socket, const QByteArray &bytes);

    // ---- sessions -------------------------------------------------------
    // The session of the connection's sender, created when missing; null for
    // a null connection or when no session can be made.
    std::shared_ptr<ClientSession> sessionForSocket(QTcpSocket *connection);
    std::shared_ptr<ClientSession> sessionForAddress(const std::string &address);
    // The session stored under the address, without creating one.
    std::shared_ptr<ClientSession> findSession(const std::string &address) const;
    void clearSession(const std::string &address);
    int sessionCount() const;
    int connectionCount() const;
    // The sender address a connection was accepted from ("" when unknown).
    std::string connectionAddress(QTcpSocket *connection) const;
    // The address of the sender whose session holds the streams (null when
    // none does). SETUP makes its sender the only such session, before it
    // emits any stream signal, so the owner may read it in those slots and
    // hand it to the media receivers.
    QHostAddress streamSenderAddress() const;

    // ---- encrypted control channel ---------------------------------------
    // From the next bytes on, the connection's traffic travels in frames
    // keyed by the session (its control keys must be derived). Pair-verify
    // calls this from the request that completes it; that request's own
    // reply still goes out in plain text.
    void enableEncryptedChannel(QTcpSocket *connection, std::shared_ptr<ClientSession> session);
    bool isEncrypted(QTcpSocket *connection) const;
    // Consumes every whole frame from the pending bytes; a partial frame
    // stays. Returns the plaintext of the frames decrypted by this call. A
    // frame that fails authentication (with and without its length as
    // associated data) empties the pending bytes and sets *failed; the read
    // path then closes the connection.
    QByteArray decryptControlFrames(QByteArray &pending, ClientSession &session, bool *failed = nullptr);
    // The plaintext cut into frames of at most 1024 bytes, encrypted.
    QByteArray encryptControlFrames(const QByteArray &plaintext, ClientSession &session);

    // ---- pairing ----------------------------------------------------------
    // Wrong PIN proofs in a row (either pairing flavour, any sender) before
    // the pairing is reset: the PIN and every pending exchange are dropped
    // and pairingResetNeeded asks the owner for a fresh identity.
    static constexpr int kMaxPinFailures = 5;
    // The four-digit PIN text of a 32-bit random value: (r * 10000) >> 32,
    // zero-padded.
    static QString pinFromRandom(quint32 r);
    // The controllers' Ed25519 keys that pair-verify accepts in PIN mode.
    const std::set<crypto::Bytes> &trustedControllerKeys() const { return m_trustedControllers; }
    // The key stored for a controller's pairing identifier; empty when unknown.
    crypto::Bytes controllerKeyForIdentifier(const std::string &identifier) const;
    bool hasPendingPin() const { return !m_currentPin.isEmpty(); }
    int pinFailureCount() const { return m_srpFailureCount; }

    // DNS-SD TXT record bytes: each "key=value" entry behind its length byte;
    // entries longer than 255 bytes are left out.
    static QByteArray encodeTxtRecord(const std::vector<std::pair<std::string, std::string>> &entries);

signals:
    void clientConnecting(const QString &deviceName);
    void clientConnected(const QString &deviceName);
    void teardown();
    void selectiveTeardown(int streamType);
    void videoStreamReady(qint64 streamConnectionId);
    void audioStreamReady(int codecType, int sampleRate, int channels, int spf);
    void videoKeysReady(const QByteArray &key, const QByteArray &iv);
    void audioKeysReady(const QByteArray &key, const QByteArray &iv);
    void recordStarted();
    void airplayVolumeChanged(float linearGain);
    void pinDisplayRequested(const QString &pin);
    void pinDismissRequested();
    void pairingResetNeeded();
    // A sender's pairing or pair-verify was refused (a wrong PIN, or an
    // untrusted or failed verification): that attempt goes no further.
    void pairingRefused();
    void setupComplete(quint16 videoPort, quint16 audioPort);
    void clientTimingReady(const QString &clientAddress, quint16 clientTimingPort);

private slots:
    void onNewConnection();
    void onClientReadyRead();
    void onClientBytesWritten();
    void onClientDisconnected();

private:
    struct Route {
        std::string method;
        PathMatch match;
        std::string path;
        RouteHandler handler;
    };
    struct SessionEntry {
        std::shared_ptr<ClientSession> session;
        quint64 lastUse = 0;
    };
    // One accepted control connection.
    struct Connection {
        // Bytes received and not yet used: a partial request, or on an
        // encrypted connection a partial frame.
        QByteArray received;
        // Decrypted bytes that do not yet make a whole request.
        QByteArray decrypted;
        // The session whose keys the connection's frames travel under; null
        // while it speaks plain text.
        std::shared_ptr<ClientSession> channel;
        // The sender's address as accepted.
        std::string address;
        // Order of arrival; counts while the connection has not completed a
        // request yet (silent).
        quint64 arrival = 0;
        bool silent = true;
        // Its sender has not read enough of its replies: no more is read or
        // answered until it does.
        bool heldBack = false;
    };

    void registerBuiltInRoutes();
    // The record of an accepted connection; null for one the server does not hold.
    Connection *connectionFor(QTcpSocket *socket) const;
    // The read path for a held connection (see processIncoming).
    void serve(QTcpSocket *socket, Connection *connection, const QByteArray &bytes);
    // Dispatches, writes the reply (encrypted with the session when given);
    // false when the connection is to be closed or is gone.
    bool answer(QTcpSocket *socket, const AirPlayRequest &request, const std::shared_ptr<ClientSession> &channel);
    void closeConnection(QTcpSocket *socket, const QString &reason);
    void forgetConnection(QTcpSocket *socket);
    bool addressHasConnection(const std::string &address) const;
    bool otherSessionHasStreams(const ClientSession *self) const;

    // Receiver description (GET /info, /server-info, /playback-info, POST /getProperty).
    AirPlayResponse handleInfo(const AirPlayRequest &request, QTcpSocket *connection);
    AirPlayResponse handleServerInfo(const AirPlayRequest &request);
    AirPlayResponse handlePlaybackInfo();
    AirPlayResponse handleGetProperty(const AirPlayRequest &request);
    void captureDeviceName(const std::vector<uint8_t> &body, ClientSession *session);
    std::string deviceIdOrFallback() const;

    // POST /pair-verify: TLV8 states 1 and 3, legacy phases 1 and 2.
    AirPlayResponse handlePairVerify(const AirPlayRequest &request, QTcpSocket *connection);
    AirPlayResponse handlePairVerifyM1(ClientSession &session, const Tlv8Map &message);
    AirPlayResponse handlePairVerifyM3(const std::shared_ptr<ClientSession> &session, const Tlv8Map &message,
                                       QTcpSocket *connection);
    AirPlayResponse handleLegacyPairVerifyPhase1(ClientSession &session, const crypto::Bytes &body);
    AirPlayResponse handleLegacyPairVerifyPhase2(const crypto::Bytes &body);
    // Outside PIN mode always; in PIN mode only on the encrypted channel of a
    // session whose pair-verify proved a trusted controller key.
    bool senderMayStream(QTcpSocket *connection, const ClientSession &session) const;

    // SETUP, phases 1 and 2.
    AirPlayResponse handleSetup(const AirPlayRequest &request, QTcpSocket *connection);
    // Clears the stream state of every session but the owner's.
    void takeStreamsOver(const ClientSession &owner);

    // Pairing: POST /pair-pin-start, /pair-setup (transient and SRP), /pair-setup-pin.
    AirPlayResponse handlePairPinStart(const AirPlayRequest &request);
    AirPlayResponse handlePairSetup(const AirPlayRequest &request, QTcpSocket *connection);
    AirPlayResponse handlePairSetupPin(const AirPlayRequest &request, QTcpSocket *connection);
    AirPlayResponse handlePairSetupM1(ClientSession &session);
    AirPlayResponse handlePairSetupM3(ClientSession &session, const Tlv8Map &message);
    AirPlayResponse handlePairSetupM5(ClientSession &session, const Tlv8Map &message);
    QString drawPin();
    // Counts a wrong PIN proof; at the limit resets the pairing. True when it did.
    bool countPinFailure(const char *route);
    // Every session's SRP exchanges and their session keys, so no PIN they
    // were made with works any more.
    void dropPendingPairings();

    // Playback and stream control.
    AirPlayResponse handleSetParameter(const AirPlayRequest &request);
    AirPlayResponse handleTeardown(const AirPlayRequest &request, QTcpSocket *connection);
    AirPlayResponse handleFeedback(QTcpSocket *connection);
    AirPlayResponse handleAudioMode(const AirPlayRequest &request);
    AirPlayResponse handleReverse(const AirPlayRequest &request);
    AirPlayResponse handlePlay(const AirPlayRequest &request);
    AirPlayResponse handleRate(const AirPlayRequest &request);
    AirPlayResponse handleScrub(const AirPlayRequest &request);
    AirPlayResponse handleSetProperty(const AirPlayRequest &request);
    AirPlayResponse handleRecord(QTcpSocket *connection);

    // ---- connections --------------------------------------------------------
    QTcpServer *m_tcpServer = nullptr;
    std::unordered_map<QTcpSocket *, std::unique_ptr<Connection>> m_connections;
    quint64 m_acceptCount = 0;

    // ---- identity, pairing and sessions -------------------------------------
    QString m_receiverName = ReceiverConfig().receiverName;
    crypto::PKeyPtr m_identityKey;
    crypto::Bytes m_identityPublicKey;
    std::string m_deviceId;
    bool m_pinRequired = false;
    QString m_currentPin;
    int m_srpFailureCount = 0;
    std::set<crypto::Bytes> m_trustedControllers;
    std::unordered_map<std::string, crypto::Bytes> m_controllerKeysById;
    std::unordered_map<std::string, SessionEntry> m_sessions;
    quint64 m_sessionClock = 0;
    bool m_sessionRefused = false; // set when a lookup hit the session limit during a dispatch

    Limits m_limits;
    std::vector<Route> m_routes;
    std::vector<std::pair<std::string, RouteHandler>> m_methodRoutes;
};

} // namespace velmarinth
