#pragma once
// Receives the phone's RTP audio over UDP: parses each packet's header,
// drops repeated RTP timestamps, decrypts the payload (AES-128-CBC, whole
// 16-byte blocks, a fresh chain from the stream IV per packet) and emits one
// compressed audio frame per packet. It never sends anything and does not
// decode audio.
//
// Threads:
// - GUI thread: the sockets, `bind`, `start`, `stop`, `reset`, the setters,
//   `onDatagramReady` and `receiverError`. The GUI thread only copies
//   datagrams into the packet queue (a BoundedQueue of at most 500; a full
//   queue drops its oldest).
// - "audio-process" (highest priority): `processLoop` takes datagrams from
//   the queue and runs `processPacket`; `audioFrameReceived` and
//   `statsUpdated` are emitted there.
// - `keyMutex` guards the key, the IV, the codec parameters and
//   `configured`; it is never held while the queue's own mutex is.
//   The de-duplication window and `lastSequence` belong to the process
//   thread (`reset` touches them only after `stop` joined it). The counters
//   are atomics so that any thread may read them through `counters`.

#include "foundation/BoundedQueue.h"
#include "foundation/WorkerThread.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>

class QThread;
class QUdpSocket;

namespace velmarinth {

class AudioReceiver : public QObject {
    Q_OBJECT
public:
    static constexpr int kQueueLimit = 500;
    static constexpr int kDedupWindow = 256;
    static constexpr int kReceiveBufferBytes = 512 * 1024;
    static constexpr int kStatsEvery = 500;

    // What became of one datagram in `processPacket`.
    enum class Outcome {
        TooShort,          // under 12 bytes
        HeaderCoversAll,   // header length >= datagram length
        Duplicate,         // RTP timestamp already in the window
        PayloadTooShort,   // payload under 2 bytes
        NoValidKey,        // stream configured, but key or IV not 16 bytes
        DecryptFailed,     // the cipher could not run
        Emitted,           // audioFrameReceived was emitted
    };

    explicit AudioReceiver(QObject *parent = nullptr);
    ~AudioReceiver() override;

    // The ports asked for at `bind`/`start` (6000 and 6001 unless changed;
    // 0 asks for any free port). Call before `bind`.
    void setPorts(quint16 dataPort, quint16 controlPort);

    void bind();
    quint16 dataPort() const { return m_boundDataPort; }
    quint16 controlPort() const { return m_boundControlPort; }

    void setEncryptionKeys(const QByteArray &key, const QByteArray &iv);
    void configureCodec(int codecType, int sampleRate, int channels, int samplesPerFrame);
    // The address of the sender that set the stream up; datagrams from any
    // other address are dropped. Until one is set nothing is accepted.
    void setSenderAddress(const QHostAddress &address);
    QHostAddress senderAddress() const { return m_sender; }

    void start();
    void stop();
    void reset();
    bool isRunning() const { return m_running.load(); }

    // The GUI-thread half of the receive path: one datagram into the bounded
    // queue (oldest dropped when full). `onDatagramReady` calls it for every
    // accepted datagram.
    void enqueueDatagram(const QByteArray &datagram);
    int queuedCount() const;

    // The process thread's work on one datagram. Tests and benchmarks call it
    // directly while the receiver is not running.
    Outcome processPacket(const QByteArray &datagram);

    // Header length of an RTP packet as this receiver reads it (fixed header,
    // CSRC list, extension when present and the packet is long enough).
    static qsizetype rtpHeaderLength(const uchar *data, qsizetype size);

    // Whole 16-byte blocks decrypted with a fresh CBC chain from `iv`, the
    // rest copied unchanged. Returns false when the cipher could not run
    // (then `out` is untouched).
    static bool aes128CbcDecryptPartial(const QByteArray &payload, const QByteArray &key, const QByteArray &iv,
                                        QByteArray *out);

    struct Counters {
        quint64 received = 0;
        quint64 deduped = 0;
        quint64 decrypted = 0;
        quint64 droppedFromQueue = 0;
        quint64 droppedForeign = 0;   // datagrams from another address
        quint64 droppedNoKey = 0;     // payloads refused for want of a valid key
        quint64 decryptFailures = 0;  // payloads whose decryption could not run
        int lastSequence = -1;
    };
    Counters counters() const;

public slots:
    void onDatagramReady();

signals:
    void audioFrameReceived(QByteArray frame, uint32_t timestamp);
    void receiverError(QString message);
    void statsUpdated(uint64_t received, uint64_t deduped, uint64_t decrypted);

private:
    void processLoop();
    void startProcessThread();
    bool isDuplicate(uint32_t timestamp);
    bool acceptsSender(const QHostAddress &from);
    QUdpSocket *makeDataSocket();

    quint16 m_configuredDataPort = 6000;
    quint16 m_configuredControlPort = 6001;
    quint16 m_boundDataPort = 0;
    quint16 m_boundControlPort = 0;
    bool m_preBound = false;
    QUdpSocket *m_dataSocket = nullptr;
    QUdpSocket *m_controlSocket = nullptr;
    WorkerThread m_processWorker{QStringLiteral("audio-process"), QThread::HighestPriority};
    std::atomic<bool> m_running{false};

    BoundedQueue<QByteArray> m_packetQueue{std::size_t(kQueueLimit)};
    // Drops counted before the last reset (the queue's own count never goes back).
    std::atomic<quint64> m_droppedBeforeReset{0};

    mutable QMutex m_keyMutex;
    QByteArray m_aesKey;
    QByteArray m_aesIv;
    int m_codecType = 8;
    int m_sampleRate = 44100;
    int m_channels = 2;
    int m_samplesPerFrame = 480;
    bool m_configured = false;     // a stream was configured: keys are then required
    bool m_badKeyLogged = false;

    QHostAddress m_sender;         // GUI thread
    bool m_foreignLogged = false;  // GUI thread

    QSet<uint32_t> m_seenTimestamps;
    std::deque<uint32_t> m_timestampOrder;
    std::atomic<quint64> m_receivedCount{0};
    std::atomic<quint64> m_dedupCount{0};
    std::atomic<quint64> m_decryptedCount{0};
    std::atomic<quint64> m_droppedForeign{0};
    std::atomic<quint64> m_droppedNoKey{0};
    std::atomic<quint64> m_decryptFailures{0};
    std::atomic<int> m_lastSequence{-1};
};

} // namespace velmarinth
