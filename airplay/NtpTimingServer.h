#pragma once
// The NTP-style timing exchange with the streaming sender over UDP. One
// socket does both halves: it answers the sender's timing requests, and once
// the sender's timing endpoint is known (from its first SETUP) it sends its
// own requests there, ten a second for the first 21 and every 3 s after.
// The first response from the sender is reported once per run with
// syncEstablished.
//
// Packets are 32 bytes, big-endian: byte 0 (0x80), the type in byte 1 (0xD2
// request, 0xD3 response, top bit = marker), a sequence number, then three
// 64-bit NTP timestamps (seconds since 1900 and a 1/2^32 fraction): the
// reference/origin time, the receive time and the transmit time.
//
// Threads: the object is moved onto its own worker thread ("NtpTimingServer")
// and the exchange runs there in workerLoop. The constructor, bindSocket, setClientTimingEndpoint,
// start and stop run on the owner's (GUI) thread. The endpoint is written by
// the owner and read by the worker under endpointMutex; `running` is the
// only stop request; the socket descriptor is created by bindSocket (or the
// worker when it starts unbound) and closed only by stop, after the worker
// has been woken (shutdown) and joined. syncEstablished and errorOccurred are
// emitted on the worker thread (queued to receivers elsewhere). Must be
// constructed without a parent so it can move to its thread.

#include "foundation/WorkerThread.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmarinth {

class NtpTimingServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kPacketSize = 32;
    // Seconds from 1900-01-01 (NTP) to 1970-01-01 (Unix).
    static constexpr uint64_t kNtpUnixOffset = 2208988800ull;

    // Port 0 lets the system choose.
    explicit NtpTimingServer(quint16 port = 0, QObject *parent = nullptr);
    ~NtpTimingServer() override;

    // Creates and binds the socket (0.0.0.0:port) unless it exists.
    bool bindSocket();
    quint16 localPort() const { return m_boundPort.load(); }

    // The sender's timing endpoint; a leading "::ffff:" is dropped. Requests
    // go there, and only responses from that address are taken.
    void setClientTimingEndpoint(const QString &address, quint16 port);

    void start();
    // Safe to call twice; the second call finds nothing to do.
    void stop();
    bool isRunning() const { return m_running.load(); }
    // Whether any run has received a response from the sender.
    bool isSynced() const { return m_synced.load(); }

    // The request schedule: `fastCount` requests `fast` apart, then `slow`
    // apart (0.1 s, 21, 3 s by default). Set before start; tests shorten it.
    void setRequestSchedule(std::chrono::milliseconds fast, int fastCount, std::chrono::milliseconds slow);

    // The current wall-clock time as a 64-bit NTP timestamp, at 100 ns resolution.
    static uint64_t ntpNow();

signals:
    void syncEstablished();
    void errorOccurred(const QString &message);

public slots:
    void workerLoop();

private:
    struct Endpoint {
        QString address;
        quint16 port = 0;
    };
    Endpoint endpoint() const;

    const quint16 m_requestedPort;
    std::atomic<quint16> m_boundPort {0};
    mutable QMutex m_endpointMutex;
    QString m_clientAddress;     // guarded by endpointMutex
    quint16 m_clientTimingPort = 0; // guarded by endpointMutex
    std::atomic<bool> m_running {false};
    std::atomic<bool> m_synced {false};
    WorkerThread m_worker;
    std::atomic<int> m_socket {-1};

    std::chrono::milliseconds m_fastInterval {100};
    int m_fastRequestCount = 21;
    std::chrono::milliseconds m_slowInterval {3000};
};

} // namespace velmarinth
