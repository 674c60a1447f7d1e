/*
 * Receives the mirroring video stream over TCP on a worker thread and hands it on as Annex-B
 * units. workerLoop accepts one connection at a time, and only from the address given to
 * setStreamSender; readConnection then alternates between a fixed-size header and its payload
 * until the connection ends. Codec packets store the parameter sets and the resolution, and video
 * packets are decrypted in place, converted with those sets and emitted through nalDataReady.
 * Other threads never read from or close the client socket: under m_socketMutex they shut it down,
 * which wakes the worker to clean up. Keys and resolution have mutexes of their own.
 */
#include "media/VideoReceiver.h"

#include "airplay/AesCtrContinuous.h"
#include "media/FrameTrace.h"
#include "media/H264Bitstream.h"
#include "media/MirrorPacketHeader.h"
#include "media/VideoReceiverLog_p.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

Q_LOGGING_CATEGORY(lcMediaVideoRx, "velmarinth.media.videorx")

namespace velmarinth::media {
namespace {

QString errorText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// Each byte takes two zero-padded digits and a space, hence the reserve of three characters per
// byte: 0x0A becomes "0a ". The text ends with a space.
QString hexBytes(const std::uint8_t *data, std::size_t size)
{
    QString text;
    text.reserve(int(size) * 3);
    for (std::size_t i = 0; i < size; ++i)
        text += QStringLiteral("%1 ").arg(data[i], 2, 16, QLatin1Char('0'));
    return text;
}

// Counts in units of 1024 * 1024 bytes, so 1572864 bytes give 1.5.
double megabytes(std::uint64_t bytes)
{
    return double(bytes) / 1048576.0;
}

} // namespace

VideoReceiver::VideoReceiver(quint16 port, QObject *parent)
    : QObject(parent)
    , m_port(port)
    , m_worker(QStringLiteral("video-receiver"))
{
    // A child cannot change threads; the loop runs on the worker thread
    // either way.
    if (!parent)
        moveToThread(m_worker.thread());
    // The hook takes m_socketMutex itself, so code that already holds that mutex must not trigger
    // it; stop() calls m_worker.stop before it locks.
    m_worker.setWakeHook([this] {
        // Shut down, never close, what the worker may be blocked on: the
        // worker closes its own descriptors once it has left the calls.
        QMutexLocker lock(&m_socketMutex);
        // On Linux, shutting down a listening socket makes a blocked accept4 return with an error,
        // after which workerLoop sees m_running cleared and leaves.
        if (m_listenSocket >= 0)
            ::shutdown(m_listenSocket, SHUT_RDWR);
        shutdownClientLocked();
    });
}

VideoReceiver::~VideoReceiver()
{
    stop();
}

// May be called before start() so that the port is known early; workerLoop calls it again and
// returns at once if the socket exists. m_listenSocket is set only after listen has succeeded, so
// a non-negative value means connections can be accepted.
bool VideoReceiver::bind()
{
    QMutexLocker lock(&m_socketMutex);
    if (m_listenSocket >= 0)
        return true;

    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        qCCritical(lcMediaVideoRx).noquote() << "socket(AF_INET6) failed:" << errorText(errno);
        return false;
    }
    // With IPV6_V6ONLY off, the one IPv6 socket also takes IPv4 clients, which appear as
    // IPv4-mapped IPv6 addresses. The sender comparisons elsewhere use TolerantConversion for that
    // reason.
    const int off = 0;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    // A failed bind leaves the descriptor unbound, so the same socket can be tried again with
    // another port.
    const auto bindTo = [fd](quint16 port) {
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        return ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    };
    bool bound = bindTo(m_port);
    // Port 0 lets the system choose a free port. When m_port is already 0 there is nothing else to
    // fall back on.
    if (!bound && m_port != 0) {
        qCWarning(lcMediaVideoRx).noquote() << "Port" << m_port << "in use, trying ephemeral";
        bound = bindTo(0);
    }
    if (!bound) {
        qCCritical(lcMediaVideoRx).noquote() << "bind() failed:" << errorText(errno);
        ::close(fd);
        return false;
    }

    // Asks the system which port was really given, since after the fallback or with m_port 0 it
    // differs from m_port.
    sockaddr_in6 local {};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0)
        m_boundPort.store(ntohs(local.sin6_port));

    // Up to about five clients can queue here while workerLoop is busy with one connection.
    if (::listen(fd, 5) != 0) {
        qCCritical(lcMediaVideoRx).noquote() << "listen() failed:" << errorText(errno);
        ::close(fd);
        return false;
    }
    m_listenSocket = fd;
    qCInfo(lcMediaVideoRx).noquote() << "Video receiver pre-bound on TCP port" << m_boundPort.load();
    return true;
}

void VideoReceiver::start()
{
    if (m_worker.isRunning())
        return;
    // Both flags must be set before the worker starts: its loops test them at once and would end
    // immediately on the values left by an earlier stop().
    m_stopRequested.store(false);
    m_running.store(true);
    m_worker.start([this] { workerLoop(); });
}

void VideoReceiver::stop()
{
    // The flags change before the worker is woken. Otherwise a woken accept4 would find m_running
    // still true and treat the shutdown as a failure to retry.
    m_running.exchange(false);
    m_stopRequested.store(true);
    if (!m_worker.stop(std::chrono::milliseconds(5000))) {
        // The worker may still be inside a call on the listening socket:
        // leave the descriptor to it rather than let its number be reused.
        QMutexLocker lock(&m_socketMutex);
        m_listenSocket = -1;
        return;
    }
    // A worker that ran has normally closed the socket on its way out and left -1 here. This
    // closes one that bind() opened without start() ever following.
    QMutexLocker lock(&m_socketMutex);
    if (m_listenSocket >= 0) {
        ::close(m_listenSocket);
        m_listenSocket = -1;
    }
}

// The caller must hold m_socketMutex. The shutdown makes the worker's recv return, readConnection
// end and workerLoop close the descriptor; m_clientSocket stays set until then.
void VideoReceiver::shutdownClientLocked()
{
    if (m_clientSocket >= 0)
        ::shutdown(m_clientSocket, SHUT_RDWR);
}

// Returns without waiting for the worker, so the old connection may still be winding down when the
// caller goes on.
void VideoReceiver::dropCurrentClient()
{
    QMutexLocker lock(&m_socketMutex);
    if (m_clientSocket < 0)
        return;
    qCInfo(lcMediaVideoRx) << "Ending the previous video connection so the next session can connect";
    shutdownClientLocked();
}

void VideoReceiver::setDecryptionKeys(const std::uint8_t *key, const std::uint8_t *iv)
{
    // Made before the lock: a failure leaves the previous keys in place.
    auto fresh = std::make_unique<crypto::AesCtrContinuous>(key, iv);
    // handleVideoPacket holds the same mutex for its whole decrypt call, so the keys never change
    // in the middle of a packet.
    QMutexLocker lock(&m_decryptMutex);
    m_decryptor = std::move(fresh);
    qCInfo(lcMediaVideoRx) << "Video decryptor keys set (16-byte key, 16-byte IV)";
    qCInfo(lcMediaVideoRx) << "Video decryptor initialised";
}

// Turns false again after a failed decryption, because handleVideoPacket then discards the
// decryptor.
bool VideoReceiver::hasDecryptionKeys() const
{
    QMutexLocker lock(&m_decryptMutex);
    return bool(m_decryptor);
}

// Shares m_socketMutex with the check in workerLoop, which leaves no gap between them: either the
// worker compares a new client with this address, or the client is already in m_clientSocket and
// is ended here if it comes from elsewhere.
void VideoReceiver::setStreamSender(const QHostAddress &address)
{
    QMutexLocker lock(&m_socketMutex);
    m_streamSender = address;
    qCInfo(lcMediaVideoRx).noquote() << "Video stream sender:" << address.toString();
    if (m_clientSocket >= 0 && !m_clientPeer.isEqual(address, QHostAddress::TolerantConversion)) {
        qCInfo(lcMediaVideoRx).noquote() << "Ending the video connection from" << m_clientPeer.toString()
                                         << "- the streams now belong to" << address.toString();
        shutdownClientLocked();
    }
}

// Until setStreamSender is called again, workerLoop refuses each new connection.
void VideoReceiver::clearStreamSender()
{
    QMutexLocker lock(&m_socketMutex);
    m_streamSender.reset();
    if (m_clientSocket >= 0) {
        qCInfo(lcMediaVideoRx) << "Ending the video connection: its streams were torn down";
        shutdownClientLocked();
    }
}

// At least 1 ms, because a zero SO_RCVTIMEO means waiting without limit. The value is applied when
// a client is accepted, so an open connection keeps its old time-out.
void VideoReceiver::setReadTimeoutMs(int ms)
{
    m_readTimeoutMs.store(std::max(1, ms));
}

// The four counters are loaded one by one while the worker may be counting, so they need not
// describe the same instant. They restart at zero with each connection.
VideoReceiver::Statistics VideoReceiver::statistics() const
{
    Statistics s;
    s.packets = m_packetCount.load(std::memory_order_relaxed);
    s.bytes = m_byteCount.load(std::memory_order_relaxed);
    s.videoPackets = m_videoPacketCount.load(std::memory_order_relaxed);
    s.codecPackets = m_codecPacketCount.load(std::memory_order_relaxed);
    return s;
}

// Both values are read under one lock, so a width is never paired with the height of another
// resolution.
QSize VideoReceiver::resolution() const
{
    QMutexLocker lock(&m_resolutionMutex);
    return QSize(m_width, m_height);
}

// delayMs carries the last wait between calls: from 0 it goes 10, 20, 40 and so on to 640, then
// 1000. Sleeping in slices of 10 ms lets a stop be noticed early. Returns false when the receiver
// is stopping.
bool VideoReceiver::acceptBackoff(int &delayMs)
{
    // A persistent failure (out of descriptors, out of memory) must not
    // spin: wait a little longer each time, up to a second, and stay
    // responsive to stop.
    delayMs = delayMs ? std::min(delayMs * 2, 1000) : 10;
    for (int waited = 0; waited < delayMs && m_running.load(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return m_running.load();
}

void VideoReceiver::workerLoop()
{
    if (!bind()) {
        emit errorOccurred(QStringLiteral("VideoReceiver: failed to bind in workerLoop"));
        return;
    }
    qCInfo(lcMediaVideoRx).noquote() << "Video receiver listening on TCP port" << m_boundPort.load();

    int backoffMs = 0;
    while (m_running.load()) {
        int listenFd;
        {
            QMutexLocker lock(&m_socketMutex);
            // Read anew each round, since stop() sets it to -1 when the worker did not finish in
            // time. The lock is released before accept4 blocks, or the other threads could not get
            // at the sockets.
            listenFd = m_listenSocket;
        }
        if (listenFd < 0)
            break;

        sockaddr_storage peer {}; // 128 bytes
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0) {
            // Saved at once, because later calls may overwrite errno.
            const int err = errno;
            if (!m_running.load())
                break;
            // A signal or a client that gave up before being accepted says nothing about the
            // listening socket, so the loop retries without a delay.
            if (err == EINTR || err == ECONNABORTED)
                continue;
            qCWarning(lcMediaVideoRx).noquote() << "accept() failed:" << errorText(err);
            if (!acceptBackoff(backoffMs))
                break;
            continue;
        }
        backoffMs = 0;

        char text[65] = {};
        if (peer.ss_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_addr, text, sizeof text);
        else
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&peer)->sin_addr, text, sizeof text);
        const QString address = QString::fromLatin1(text);
        const QHostAddress peerAddress(reinterpret_cast<const sockaddr *>(&peer));

        QString refusal;
        {
            // The check and the adoption of the socket happen under one lock, so the sender cannot
            // change between them. A refused client never reaches m_clientSocket and causes
            // neither clientConnected nor clientDisconnected.
            QMutexLocker lock(&m_socketMutex);
            if (!m_streamSender)
                refusal = QStringLiteral("no video stream is set up");
            else if (!m_streamSender->isEqual(peerAddress, QHostAddress::TolerantConversion))
                refusal = QStringLiteral("the stream was set up by %1").arg(m_streamSender->toString());
            else {
                m_clientSocket = fd;
                m_clientPeer = peerAddress;
            }
        }
        if (!refusal.isEmpty()) {
            qCWarning(lcMediaVideoRx).noquote() << "Refused a video connection from" << address << "-" << refusal;
            ::close(fd);
            continue;
        }

        const int on = 1;
        const int receiveBuffer = kReceiveBufferBytes;
        // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us. When it expires,
        // recv fails with EAGAIN, which readHeader counts and recvAll treats as the end.
        const int timeoutMs = m_readTimeoutMs.load();
        timeval timeout {};
        timeout.tv_sec = timeoutMs / 1000;
        timeout.tv_usec = (timeoutMs % 1000) * 1000;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

        qCInfo(lcMediaVideoRx).noquote() << "Video client connected from" << address;
        emit clientConnected(address);

        readConnection(fd);

        {
            // Cleared before the descriptor is closed. In the other order, another thread could
            // shut down a new, unrelated descriptor that had been given the same number.
            QMutexLocker lock(&m_socketMutex);
            m_clientSocket = -1;
            m_clientPeer.clear();
        }
        ::close(fd);
        qCInfo(lcMediaVideoRx) << "Video client disconnected";
        emit clientDisconnected();
    }

    // Leaving -1 behind keeps stop() from closing the same descriptor a second time.
    QMutexLocker lock(&m_socketMutex);
    if (m_listenSocket >= 0) {
        ::close(m_listenSocket);
        m_listenSocket = -1;
    }
}

VideoReceiver::ReadResult VideoReceiver::readHeader(int fd, std::uint8_t *header)
{
    // Bytes that arrived before a quiet period are kept: a header split
    // across a time-out continues where it stopped. Only a period in which
    // nothing at all arrived counts as a time-out.
    std::size_t got = 0;
    while (got < MirrorPacketHeader::kSize) {
        // Even with MSG_WAITALL, recv can return fewer bytes after a signal or a time-out, so got
        // tracks the progress and the next call asks for the rest.
        const ssize_t n = ::recv(fd, header + got, MirrorPacketHeader::kSize - got, MSG_WAITALL);
        if (n > 0) {
            got += std::size_t(n);
            m_consecutiveTimeouts = 0;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A silent sender is given up after roughly kMaxConsecutiveTimeouts times the read
            // time-out. Any byte received sets the count back to zero.
            ++m_consecutiveTimeouts;
            if (m_consecutiveTimeouts >= kMaxConsecutiveTimeouts) {
                qCInfo(lcMediaVideoRx).noquote() << "Video connection timed out after" << m_consecutiveTimeouts
                                                 << "consecutive timeouts";
                return ReadResult::TimedOut;
            }
            qCDebug(lcMediaVideoRx).noquote().nospace() << "Video read timeout #" << m_consecutiveTimeouts;
            if (m_stopRequested.load())
                return ReadResult::Stopped;
            continue;
        }
        // Reached when recv returns 0, which also happens after shutdownClientLocked, and on
        // socket errors other than those handled above.
        qCInfo(lcMediaVideoRx) << "Video connection closed by sender";
        return ReadResult::Closed;
    }
    m_consecutiveTimeouts = 0;
    return ReadResult::Complete;
}

// Stricter than readHeader: one time-out with no bytes at all fails the read. The caller must then
// drop the connection, as the position inside the payload is lost and the next header cannot be
// found.
bool VideoReceiver::recvAll(int fd, std::uint8_t *buffer, std::size_t length)
{
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::recv(fd, buffer + got, length - got, MSG_WAITALL);
        if (n > 0) {
            got += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return false; // closed, failed, or a quiet period inside a payload
    }
    return true;
}

void VideoReceiver::readConnection(int fd)
{
    m_packetCount.store(0);
    m_byteCount.store(0);
    m_videoPacketCount.store(0);
    m_codecPacketCount.store(0);
    m_consecutiveTimeouts = 0;

    std::uint8_t headerBytes[MirrorPacketHeader::kSize];
    while (!m_stopRequested.load()) {
        if (readHeader(fd, headerBytes) != ReadResult::Complete)
            break;
        const MirrorPacketHeader header = MirrorPacketHeader::parse(headerBytes);

        // Packets without a payload are skipped before the counters, so they do not appear in the
        // statistics.
        if (header.payloadSize == 0) {
            if (header.type == std::uint8_t(MirrorPacketType::Heartbeat))
                qCDebug(lcMediaVideoRx) << "Video heartbeat (no payload)";
            continue;
        }
        // The size comes from the sender and is checked before memory is allocated for it. The
        // connection ends because the next header lies behind a payload that will not be read.
        if (header.payloadSize > kMaxPayloadSize) {
            qCWarning(lcMediaVideoRx).noquote() << "Oversized video packet:" << header.payloadSize << "bytes, type"
                                                << header.type;
            break;
        }

        // A video payload is read behind room for the parameter sets, so that
        // it can be decrypted and turned into Annex-B where it lies and leave
        // as it is, without a copy.
        const std::size_t size = header.payloadSize;
        // The prefix depends on the current parameter sets, and handleVideoPacket later converts
        // with the same ones: only codec packets replace them, on this same thread, so they cannot
        // change in between.
        const bool video = header.type == std::uint8_t(MirrorPacketType::Video);
        const qsizetype prefix =
            video ? annexBPrefixSize(header.option == MirrorPacketHeader::kIdrOption, m_sps, m_pps) : 0;
        QByteArray buffer(prefix + qsizetype(size), Qt::Uninitialized);
        std::uint8_t *payload = reinterpret_cast<std::uint8_t *>(buffer.data()) + prefix;
        if (!recvAll(fd, payload, size)) {
            qCInfo(lcMediaVideoRx) << "Video connection closed during payload read";
            break;
        }
        // fetch_add returns the old value, so the first packet is number 1 and the statistics
        // below appear at packets 300, 600 and so on.
        const std::uint64_t packets = m_packetCount.fetch_add(1, std::memory_order_relaxed) + 1;
        m_byteCount.fetch_add(size, std::memory_order_relaxed);

        switch (header.type) {
        case std::uint8_t(MirrorPacketType::Video):
            // Moves the contents out of buffer, so neither buffer nor payload may be used after
            // this call.
            handleVideoPacket(header, buffer, prefix);
            break;
        case std::uint8_t(MirrorPacketType::CodecData):
            handleCodecPacket(header, payload, size);
            break;
        case std::uint8_t(MirrorPacketType::Heartbeat):
            qCDebug(lcMediaVideoRx) << "Video heartbeat";
            break;
        case std::uint8_t(MirrorPacketType::StreamingReport):
            qCDebug(lcMediaVideoRx) << "Streaming report:" << size << "bytes";
            break;
        // The payload of an unknown type has already been read in full, so ignoring it leaves the
        // stream at the next header.
        default:
            qCDebug(lcMediaVideoRx) << "Unknown video packet type:" << header.type;
            break;
        }

        if (packets % 300 == 0)
            qCInfo(lcMediaVideoRx).noquote() << "Video stats:" << packets << "pkts," << megabytes(m_byteCount.load())
                                             << "MB," << m_codecPacketCount.load() << "codec,"
                                             << m_videoPacketCount.load() << "video";
    }

    qCInfo(lcMediaVideoRx).noquote() << "Video session ended:" << m_packetCount.load() << "pkts,"
                                     << megabytes(m_byteCount.load()) << "MB total";
}

void VideoReceiver::handleCodecPacket(const MirrorPacketHeader &header, const std::uint8_t *payload,
                                      std::size_t size)
{
    m_codecPacketCount.fetch_add(1, std::memory_order_relaxed);
    const int headerWidth = MirrorPacketHeader::toInt(header.width);
    const int headerHeight = MirrorPacketHeader::toInt(header.height);
    qCInfo(lcMediaVideoRx).noquote() << "Codec packet:" << size << "bytes," << "resolution=" << headerWidth << "x"
                                     << headerHeight << "(source=" << MirrorPacketHeader::toInt(header.sourceWidth)
                                     << "x" << MirrorPacketHeader::toInt(header.sourceHeight) << ")";

    // Bytes 4 to 7 hold the type of the sample description, and the size test keeps the comparison
    // inside the payload. Parameter sets from an earlier packet stay in force.
    if (size > 8 && std::memcmp(payload + 4, "hvc1", 4) == 0) {
        qCWarning(lcMediaVideoRx) << "H.265/HEVC codec detected -- not yet supported";
        return;
    }

    AvcCParameterSets sets = parseAvcC(payload, size);
    // An incomplete packet leaves the previous sets untouched. The test also guarantees the first
    // bytes that the log line below reads.
    if (sets.sps.isEmpty() || sets.pps.isEmpty()) {
        qCWarning(lcMediaVideoRx) << "Failed to parse avcC from codec packet";
        return;
    }
    m_sps = std::move(sets.sps);
    m_pps = std::move(sets.pps);
    // The low five bits of the first byte are the H.264 NAL unit type: 0x67 gives 7, an SPS, and
    // 0x68 gives 8, a PPS.
    qCInfo(lcMediaVideoRx).noquote().nospace()
        << "H.264 codec data: SPS=" << m_sps.size() << "B (type=" << (std::uint8_t(m_sps[0]) & 0x1F)
        << "), PPS=" << m_pps.size() << "B (type=" << (std::uint8_t(m_pps[0]) & 0x1F) << ")";

    int width = 0;
    int height = 0;
    // The size in the SPS takes precedence, and the packet header's is used only when the SPS
    // cannot be parsed. A size below 1 from the chosen source keeps the old resolution.
    const SpsInfo info = parseSps(m_sps);
    if (info.valid) {
        qCInfo(lcMediaVideoRx).noquote() << "SPS resolution:" << info.width << "x" << info.height;
        if (info.width < 1 || info.height < 1)
            return;
        width = info.width;
        height = info.height;
    } else {
        if (headerWidth < 1 || headerHeight < 1)
            return;
        width = headerWidth;
        height = headerHeight;
        qCInfo(lcMediaVideoRx).noquote() << "Using header resolution:" << width << "x" << height;
    }

    QMutexLocker lock(&m_resolutionMutex);
    // Senders may repeat codec packets, so only a real change is announced. The signal is emitted
    // with m_resolutionMutex held, which resolution() also takes, so a directly connected slot
    // must not call it.
    if (width != m_width || height != m_height) {
        m_width = width;
        m_height = height;
        qCInfo(lcMediaVideoRx).noquote() << "Resolution set:" << width << "x" << height;
        emit resolutionChanged(width, height);
    }
}

// Expects prefix spare bytes followed by the encrypted payload in buffer. Decryption and
// conversion both work inside that buffer, and the result leaves through nalDataReady.
void VideoReceiver::handleVideoPacket(const MirrorPacketHeader &header, QByteArray &buffer, qsizetype prefix)
{
    std::uint8_t *payload = reinterpret_cast<std::uint8_t *>(buffer.data()) + prefix;
    const std::size_t size = std::size_t(buffer.size() - prefix);
    const std::uint64_t count = m_videoPacketCount.fetch_add(1, std::memory_order_relaxed) + 1;
    const bool isIDR = header.option == MirrorPacketHeader::kIdrOption;
    const char *kind = isIDR ? "IDR" : "non-IDR";
    const bool dump = count <= 3 && lcMediaVideoRx().isDebugEnabled();
    QString encryptedHead;

    {
        QMutexLocker lock(&m_decryptMutex);
        // Without keys the packet is dropped but still counted. The warning appears for the first
        // five packets and once more at the hundredth, so a long stream does not flood the log.
        if (!m_decryptor) {
            if (count <= 5)
                qCWarning(lcMediaVideoRx).noquote().nospace()
                    << "No video decryptor \u2014 dropping pkt #" << count << " (" << size << " bytes)."
                    << " Video keys were never delivered!";
            if (count == 100)
                qCCritical(lcMediaVideoRx).noquote()
                    << "Still no video decryptor after 100 packets! The stream-key derivation during SETUP likely "
                       "failed, so no key ever reached the receiver.";
            return;
        }
        // Must be taken before decryption, which overwrites these bytes.
        if (dump)
            encryptedHead = hexBytes(payload, std::min<std::size_t>(32, size));
        try {
            // The keystream runs on from packet to packet, so payloads have to pass through here
            // once each and in the order they arrived.
            m_decryptor->decrypt_packet(payload, size);
        } catch (const std::exception &e) {
            // The keystream position is lost with the failed call: nothing
            // after it can be decrypted until new keys arrive.
            qCWarning(lcMediaVideoRx).noquote() << "Video decryption failed:" << e.what()
                                                << "- dropping the keys until new ones arrive";
            m_decryptor.reset();
            return;
        }
    }

    if (count <= 3) {
        qCInfo(lcMediaVideoRx).noquote().nospace() << "Pkt #" << count << " " << kind << " " << size << "B";
        // Payload bytes stay out of the normal log.
        if (dump)
            qCDebug(lcMediaVideoRx).noquote().nospace()
                << "Pkt #" << count << "\n  ENCRYPTED first 32: " << encryptedHead
                << "\n  DECRYPTED first 32: " << hexBytes(payload, std::min<std::size_t>(32, size));
    }

    avccToAnnexBInPlace(buffer, prefix, isIDR, m_sps, m_pps);
    // Moving takes over the memory without copying the unit. An empty result means there is
    // nothing to decode, and no signal is sent.
    const QByteArray annexB = std::move(buffer);
    if (!annexB.isEmpty()) {
        // Numbered since the process started, like the live view's frames.
        static std::atomic<std::uint64_t> unitsHandedOn {0};
        traceFrameEvent("unit", unitsHandedOn.fetch_add(1) + 1);
        // Emitted on the worker thread after m_decryptMutex has been released. A directly
        // connected slot delays the next read from the socket for as long as it runs.
        emit nalDataReady(annexB, isIDR);
    }
    else if (count <= 10)
        qCWarning(lcMediaVideoRx).noquote().nospace()
            << "avccToAnnexB returned EMPTY for pkt #" << count << " (" << size << " bytes decrypted) " << kind
            << " \u2014 likely decryption produced garbage";

    // Logs packets 1 to 5, then every 300th.
    if (count < 6 || count % 300 == 0)
        qCInfo(lcMediaVideoRx).noquote().nospace() << "Video pkt #" << count << ": " << size << "B " << kind
                                                   << " annexb=" << annexB.size() << "B";
}

} // namespace velmarinth::media
