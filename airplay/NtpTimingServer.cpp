/*
 * Runs a UDP timing exchange in which a single worker loop both answers timing requests and sends
 * its own on a schedule. The owner normally binds first, so that the port is known, then starts
 * the worker; a worker that finds no socket binds one itself. The endpoint set by the owner
 * reaches the loop as a copy taken under a mutex, while the descriptor, port and run flag are
 * atomics. Each accepted response supplies two timestamps that the next request carries back.
 * Stopping clears the flag, joins the worker and then closes the socket, in that order.
 */
#include "airplay/NtpTimingServer.h"

#include <QLoggingCategory>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

Q_LOGGING_CATEGORY(lcNtp, "velmarinth.airplay.ntp")

namespace velmarinth {

namespace {

// Type values with the marker bit already masked off, as the loop compares them.
constexpr uint8_t kTypeRequest = 0x52;
constexpr uint8_t kTypeResponse = 0x53;
// Upper bound on one wait, and so roughly how long a new endpoint can go unnoticed by an idle
// loop.
constexpr int kReceiveTimeoutMs = 100;
constexpr size_t kMaxDatagram = 128;

// Fills from the last byte backwards, taking the low byte each time: 0x0102 puts 0x02 in out[7],
// 0x01 in out[6] and zeros before them. The caller must provide eight writable bytes.
void putBigEndian64(uint8_t *out, uint64_t value)
{
    for (int i = 7; i >= 0; --i) {
        out[i] = uint8_t(value);
        value >>= 8;
    }
}

uint64_t getBigEndian64(const uint8_t *in)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | in[i];
    return value;
}

QString errorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

} // namespace

NtpTimingServer::NtpTimingServer(quint16 port, QObject *parent)
    : QObject(parent)
    , m_requestedPort(port)
    , m_worker(QStringLiteral("NtpTimingServer"))
{
    // Qt cannot move an object that has a parent, so a parented one keeps its creator's thread.
    // The loop runs on the worker either way, because start hands it over as the thread's
    // function.
    if (!parent)
        moveToThread(m_worker.thread());
    // Wake a worker blocked in a receive; the descriptor stays valid until
    // the worker is gone, so it never reads from a closed or reused number.
    m_worker.setWakeHook([this] {
        if (const int fd = m_socket.load(); fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    });
}

NtpTimingServer::~NtpTimingServer()
{
    stop();
}

// These are plain fields that the worker reads without a lock, so changing them during a run would
// be a data race.
void NtpTimingServer::setRequestSchedule(std::chrono::milliseconds fast, int fastCount, std::chrono::milliseconds slow)
{
    m_fastInterval = fast;
    m_fastRequestCount = fastCount;
    m_slowInterval = slow;
}

uint64_t NtpTimingServer::ntpNow()
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    // NTP seconds are 32 bits wide, so the mask makes them wrap to zero in 2036 rather than spill
    // out of the upper half.
    const uint64_t seconds = (uint64_t(ts.tv_sec) + kNtpUnixOffset) & 0xFFFFFFFFull;
    const uint64_t ticks = uint64_t(ts.tv_nsec) / 100; // 100 ns units
    // Ticks stay below 10,000,000, which is under 2^24, so the shift fits in 64 bits. Half a
    // second is 5,000,000 ticks and gives 0x80000000.
    const uint64_t fraction = (ticks << 32) / 10000000ull;
    return (seconds << 32) | fraction;
}

// Failure leaves the stored descriptor at -1, so a later call, or the worker when it starts, tries
// again from scratch.
bool NtpTimingServer::bindSocket()
{
    if (m_socket.load() >= 0)
        return true;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        qCCritical(lcNtp).noquote() << "NTP socket() failed:" << errorText(errno);
        return false;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(m_requestedPort);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        qCCritical(lcNtp).noquote() << "NTP bind() failed:" << errorText(errno);
        ::close(fd);
        return false;
    }
    // With a requested port of 0 the system picks one, so the real number has to be read back. It
    // is stored before the descriptor, so a thread that sees the descriptor also sees its port.
    sockaddr_in bound {};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
    m_boundPort.store(ntohs(bound.sin_port));
    m_socket.store(fd);
    qCInfo(lcNtp).noquote() << "NTP socket pre-bound on UDP port" << m_boundPort.load();
    return true;
}

void NtpTimingServer::setClientTimingEndpoint(const QString &address, quint16 port)
{
    QString plain = address;
    // An IPv4-mapped address such as "::ffff:a.b.c.d" becomes "a.b.c.d", the form that the
    // worker's AF_INET parsing accepts.
    if (plain.startsWith(QLatin1String("::ffff:")))
        plain = plain.mid(7);
    {
        QMutexLocker lock(&m_endpointMutex);
        m_clientAddress = plain;
        m_clientTimingPort = port;
    }
    qCInfo(lcNtp).noquote() << QStringLiteral("Client timing endpoint set: %1:%2").arg(plain).arg(port);
}

// Copies both values under one lock, so the worker cannot pair a new address with an old port.
NtpTimingServer::Endpoint NtpTimingServer::endpoint() const
{
    QMutexLocker lock(&m_endpointMutex);
    return {m_clientAddress, m_clientTimingPort};
}

void NtpTimingServer::start()
{
    if (m_worker.isRunning())
        return;
    // Must be set before the thread starts, or the loop could read false and end at once.
    m_running.store(true);
    m_worker.start([this] { workerLoop(); });
}

void NtpTimingServer::stop()
{
    // Cleared before the worker is woken, so that it finds the flag down when its wait ends.
    m_running.store(false);
    if (!m_worker.stop()) {
        // The worker may still use the descriptor: leave it open rather
        // than let a later socket reuse its number under the worker.
        m_socket.store(-1);
        return;
    }
    // The exchange leaves -1 behind, so a second call closes nothing and the next run binds a new
    // socket, possibly on another port if the system chooses.
    if (const int fd = m_socket.exchange(-1); fd >= 0)
        ::close(fd);
}

void NtpTimingServer::workerLoop()
{
    if (m_socket.load() < 0 && !bindSocket()) {
        emit errorOccurred(QStringLiteral("NTP: failed to bind socket in workerLoop"));
        return;
    }
    const int fd = m_socket.load();
    {
        const Endpoint e = endpoint();
        qCInfo(lcNtp).noquote() << "NTP timing started, local UDP port" << m_boundPort.load()
                                << QStringLiteral("Client timing endpoint: %1:%2").arg(e.address).arg(e.port);
    }

    using Clock = std::chrono::steady_clock;
    // Backdated by a second so that, at the default 100 ms interval, the first request goes out as
    // soon as the endpoint is resolved. The steady clock keeps the pacing independent of
    // wall-clock changes.
    Clock::time_point lastSend = Clock::now() - std::chrono::seconds(1);
    std::chrono::milliseconds interval = m_fastInterval;
    int requestCount = 0;
    int sendFailures = 0;
    Endpoint cached;
    bool resolved = false;
    sockaddr_in target {};
    uint64_t lastResponseTransmit = 0; // the sender's transmit time, as it sent it
    uint64_t lastResponseArrival = 0;
    // Local to the run, so the signal is emitted again after a restart, whereas m_synced stays
    // true.
    bool syncReported = false;

    while (m_running.load()) {
        const Clock::time_point now = Clock::now();

        const Endpoint current = endpoint();
        // Parsing happens only on a change. An address that fails to parse is cached too, so it is
        // warned about once and not retried until the endpoint differs.
        if (current.address != cached.address || current.port != cached.port) {
            cached = current;
            resolved = false;
            if (!cached.address.isEmpty() && cached.port != 0) {
                target = {};
                target.sin_family = AF_INET;
                target.sin_port = htons(cached.port);
                if (inet_pton(AF_INET, cached.address.toLatin1().constData(), &target.sin_addr) == 1) {
                    resolved = true;
                    sendFailures = 0;
                    qCInfo(lcNtp).noquote()
                        << QStringLiteral("NTP: resolved client address %1:%2").arg(cached.address).arg(cached.port);
                } else {
                    qCWarning(lcNtp).noquote() << "NTP: failed to parse client address:" << cached.address;
                }
            }
        }

        if (resolved && now - lastSend >= interval) {
            uint8_t request[kPacketSize] = {0x80, 0xD2, 0x00, 0x07};
            putBigEndian64(request + 8, lastResponseTransmit);
            putBigEndian64(request + 16, lastResponseArrival);
            putBigEndian64(request + 24, ntpNow());
            const ssize_t sent = ::sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&target),
                                          sizeof target);
            if (sent < 0) {
                // Saved at once, since later calls may overwrite errno. A failure seen after the
                // run flag is cleared belongs to shutdown and is not reported.
                const int error = errno;
                if (!m_running.load())
                    break;
                ++sendFailures;
                // Logs failures 1, 2 and 3, then 50, 100 and so on, so an unreachable peer does
                // not flood the log.
                if (sendFailures <= 3 || sendFailures % 50 == 0)
                    qCWarning(lcNtp).noquote() << "NTP sendto failed:" << errorText(error) << "(count:" << sendFailures
                                               << ")";
            }
            ++requestCount;
            if (requestCount <= 10 || requestCount % 20 == 0)
                qCInfo(lcNtp).noquote() << "NTP: sent timing request #" << requestCount << "to"
                                        << QStringLiteral("%1:%2").arg(cached.address).arg(cached.port);
            // The count includes failed sends. With the defaults, requests 1 to 21 are 100 ms
            // apart and the 22nd follows 3 s after the 21st.
            interval = requestCount >= m_fastRequestCount ? m_slowInterval : m_fastInterval;
            lastSend = now;
        }

        // Wait for a datagram, at most the receive time-out and no longer
        // than until the next request is due.
        auto wait = std::chrono::milliseconds(kReceiveTimeoutMs);
        if (resolved) {
            // Rounded up, because a remainder of 0.4 ms cut to 0 would make the loop spin without
            // waiting until the request is due. An overdue request gives a negative value, which
            // the clamp turns into 0.
            const auto due = std::chrono::ceil<std::chrono::milliseconds>(lastSend + interval - Clock::now());
            wait = std::clamp(due, std::chrono::milliseconds(0), wait);
        }
        pollfd readable {fd, POLLIN, 0};
        if (::poll(&readable, 1, int(wait.count())) == 0)
            continue; // time-out
        uint8_t packet[kMaxDatagram];
        sockaddr_in from {};
        socklen_t fromLength = sizeof from;
        const ssize_t received = ::recvfrom(fd, packet, sizeof packet, MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr *>(&from), &fromLength);
        // Taken before any parsing or logging, so that processing time does not distort the
        // receive timestamp.
        const uint64_t arrival = ntpNow();
        if (received < 0) {
            const int error = errno;
            if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR && m_running.load())
                qCWarning(lcNtp).noquote() << "NTP recvfrom error:" << errorText(error);
        } else if (received < kPacketSize) {
            qCDebug(lcNtp).noquote() << "NTP: short packet (" << received << "bytes)";
        } else {
            // Drops the marker bit: 0xD2 becomes 0x52 and 0xD3 becomes 0x53.
            const uint8_t type = packet[1] & 0x7F;
            if (type == kTypeResponse) {
                // Only the sender's answers set the clock relation.
                if (!resolved || from.sin_addr.s_addr != target.sin_addr.s_addr) {
                    char text[INET_ADDRSTRLEN] = {};
                    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                    qCDebug(lcNtp).noquote() << "NTP: timing response from" << text << "ignored (not the sender)";
                } else {
                    // Kept as the sender's own clock value; the next request returns it unchanged
                    // beside our arrival time.
                    lastResponseTransmit = getBigEndian64(packet + 24);
                    lastResponseArrival = arrival;
                    if (!syncReported) {
                        syncReported = true;
                        m_synced.store(true);
                        qCInfo(lcNtp).noquote() << "NTP: TIMING SYNC achieved!";
                        emit syncEstablished();
                    } else {
                        qCDebug(lcNtp).noquote() << "NTP: timing response received";
                    }
                }
            } else if (type == kTypeRequest) {
                uint8_t response[kPacketSize] = {};
                // Copying the first eight bytes keeps the request's sequence number; only the type
                // byte is then replaced.
                std::memcpy(response, packet, 8);
                response[1] = 0xD3;
                std::memcpy(response + 8, packet + 24, 8); // origin: the request's transmit time
                putBigEndian64(response + 16, arrival);
                // Read last, so the transmit time is as close as possible to the actual send.
                putBigEndian64(response + 24, ntpNow());
                ::sendto(fd, response, sizeof response, 0, reinterpret_cast<const sockaddr *>(&from), fromLength);
                qCDebug(lcNtp).noquote() << "NTP: responded to timing request";
            } else {
                qCDebug(lcNtp).noquote() << QStringLiteral("NTP: unknown payload type 0x%1").arg(type, 2, 16, QLatin1Char('0'));
            }
        }
    }
    qCInfo(lcNtp).noquote() << "NTP timing loop ended";
    // The socket is closed by stop once this thread is joined.
}

} // namespace velmarinth
