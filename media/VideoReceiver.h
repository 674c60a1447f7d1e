#pragma once
// The receiving end of the screen-mirroring video stream.
//
// A sender connects over TCP and streams packets, each a 128-byte header
// (MirrorPacketHeader.h) and a payload. Codec packets carry the H.264
// parameter sets and the picture size; video packets carry access units as
// length-prefixed NAL units, encrypted with AES-128-CTR whose keystream runs
// on across packets. Every access unit leaves as Annex-B through
// nalDataReady, with its IDR flag; IDR units start with the parameter sets.
// The stream is one-way: nothing is ever written to the socket.
//
// Who may connect: only the sender whose stream set-up produced the keys
// (setStreamSender), and only while its streams are set up. Any other
// connection is closed at once.
//
// Threads:
// - The receiver lives on its own worker thread ("video-receiver"), which runs
//   workerLoop: it accepts one connection at a time, reads it, and emits
//   every signal. nalDataReady is meant for a direct connection: the slot
//   runs on the worker thread and must return quickly.
// - The owner's thread (the GUI thread) calls bind, localPort, start, stop,
//   dropCurrentClient, setDecryptionKeys, setStreamSender, clearStreamSender
//   and setReadTimeoutMs. stop and dropCurrentClient wake a blocked accept or
//   receive by shutting the socket down; the descriptors are guarded by one
//   mutex and only the worker closes a descriptor it is using, so no call
//   ever touches a descriptor number the system has reused.
// - decryptMutex guards the decryptor (a key change never interleaves with a
//   decryption); resolutionMutex guards the last announced size; sps/pps and
//   the per-connection state belong to the worker thread. statistics() and
//   resolution() may be read from any thread.
//
// Construct it without a parent: it moves itself to its worker thread.

#include <QByteArray>
#include <QHostAddress>
#include <QMutex>
#include <QObject>
#include <QSize>
#include <QString>
#include "foundation/WorkerThread.h"


#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace velmarinth::crypto {
class AesCtrContinuous;
}

namespace velmarinth::media {

struct MirrorPacketHeader;

class VideoReceiver : public QObject {
    Q_OBJECT
public:
    // The port the mirroring stream is announced on; another is bound when
    // it is taken.
    static constexpr quint16 kDefaultPort = 7200;
    // Payloads above this many bytes end the connection.
    static constexpr std::uint32_t kMaxPayloadSize = 0xA00000;
    // A read that sees no data for this long is one time-out.
    static constexpr int kDefaultReadTimeoutMs = 30000;
    // This many time-outs in a row end the connection.
    static constexpr int kMaxConsecutiveTimeouts = 6;
    static constexpr int kReceiveBufferBytes = 2 * 1024 * 1024;

    struct Statistics {
        std::uint64_t packets = 0;
        std::uint64_t bytes = 0;
        std::uint64_t videoPackets = 0;
        std::uint64_t codecPackets = 0;
    };

    explicit VideoReceiver(quint16 port, QObject *parent = nullptr);
    ~VideoReceiver() override;

    // Creates, binds and listens on the socket unless one exists. When the
    // asked port cannot be bound, binds any free port instead.
    bool bind();
    quint16 localPort() const { return m_boundPort.load(); }

    void start();
    void stop();
    // Ends the connection being served (if any); the next one may connect.
    void dropCurrentClient();

    // 16 bytes each. Starts a new keystream at the IV. The key and IV are
    // never logged. Throws std::runtime_error when the cipher cannot be set
    // up, keeping the previous keys.
    void setDecryptionKeys(const std::uint8_t *key, const std::uint8_t *iv);
    bool hasDecryptionKeys() const;

    // The sender whose stream set-up produced the keys: from now on only a
    // connection from this address is served. A connection from another
    // address being served is ended.
    void setStreamSender(const QHostAddress &address);
    // The streams are torn down: every connection is refused, and the one
    // being served is ended.
    void clearStreamSender();

    // Length of one receive time-out (default 30 s); applies to connections
    // accepted afterwards. For tests.
    void setReadTimeoutMs(int ms);

    // Reads one accepted connection's stream on the calling thread until the
    // sender closes it, a read fails or times out, or stop is called; the
    // worker calls it for every connection it serves. The descriptor stays
    // open (the caller closes it). The fuzz harness and benchmarks call it
    // with one end of a socket pair on a receiver that is not started.
    void readConnection(int fd);

    // Of the current (or last) connection.
    Statistics statistics() const;
    // The last size announced through resolutionChanged (0x0 before any).
    QSize resolution() const;

public slots:
    void workerLoop();

signals:
    void nalDataReady(QByteArray data, bool isIDR);
    void resolutionChanged(int width, int height);
    void clientConnected(QString address);
    void clientDisconnected();
    void errorOccurred(QString message);

private:
    enum class ReadResult { Complete, Closed, TimedOut, Stopped };

    ReadResult readHeader(int fd, std::uint8_t *header);
    bool recvAll(int fd, std::uint8_t *buffer, std::size_t length);
    void handleCodecPacket(const MirrorPacketHeader &header, const std::uint8_t *payload, std::size_t size);
    // buffer: `prefix` free bytes, then the payload; emitted in place.
    void handleVideoPacket(const MirrorPacketHeader &header, QByteArray &buffer, qsizetype prefix);
    bool acceptBackoff(int &delayMs);
    void shutdownClientLocked();

    const quint16 m_port;
    std::atomic<quint16> m_boundPort {0};
    std::atomic<bool> m_running {false};
    // Set by stop, cleared by start: ends a connection being read.
    std::atomic<bool> m_stopRequested {false};
    WorkerThread m_worker;

    mutable QMutex m_decryptMutex;
    std::unique_ptr<crypto::AesCtrContinuous> m_decryptor;

    // Worker thread only.
    QByteArray m_sps;
    QByteArray m_pps;
    int m_consecutiveTimeouts = 0;

    mutable QMutex m_resolutionMutex;
    int m_width = 0;
    int m_height = 0;

    std::atomic<std::uint64_t> m_packetCount {0};
    std::atomic<std::uint64_t> m_byteCount {0};
    std::atomic<std::uint64_t> m_videoPacketCount {0};
    std::atomic<std::uint64_t> m_codecPacketCount {0};

    // Guards the two descriptors and who may connect.
    mutable QMutex m_socketMutex;
    int m_listenSocket = -1;
    int m_clientSocket = -1;
    QHostAddress m_clientPeer;
    std::optional<QHostAddress> m_streamSender;

    std::atomic<int> m_readTimeoutMs {kDefaultReadTimeoutMs};
};

} // namespace velmarinth::media
