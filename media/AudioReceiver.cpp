/*
 * Turns UDP datagrams from one accepted sender into compressed audio frames, in two stages joined
 * by a bounded queue. The socket slot checks the sender and pushes the raw bytes; the worker loop
 * pops them, measures the RTP header, filters repeated timestamps, decrypts the payload and emits
 * it. Binding may come ahead of starting, so that the port numbers are known early and the socket
 * collects datagrams until start drains them. Stopping keeps pre-bound sockets open for another
 * start, while a reset also forgets the keys, the sender and the per-session counts.
 */
#include "media/AudioReceiver.h"

#include "airplay/Crypto.h"

#include <QMutexLocker>
#include <QNetworkDatagram>
#include <QThread>
#include <QUdpSocket>
#include <QVariant>
#include <QtEndian>

#include <cstring>
#include <stdexcept>

namespace velmarinth {
namespace {

// The sequence number, timestamp and SSRC are read at offsets 2, 4 and 8, so a datagram must have
// these 12 bytes before it is parsed.
constexpr qsizetype kFixedHeader = 12;
constexpr auto kBindMode = QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;

// IPv4 senders arrive IPv4-mapped on the dual-stack socket; logs show them plainly.
QString addressText(const QHostAddress &a)
{
    bool v4 = false;
    // The conversion succeeds for mapped addresses as well as plain IPv4; any real IPv6 address
    // leaves v4 false and is printed unchanged.
    const quint32 ip = a.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip).toString() : a.toString();
}

} // namespace

AudioReceiver::AudioReceiver(QObject *parent)
    : QObject(parent)
{
    m_seenTimestamps.reserve(8);
}

AudioReceiver::~AudioReceiver()
{
    // Ends the worker while the queue, mutex and timestamp window it uses still exist. The sockets
    // are children of this object, so QObject frees what is left of them.
    stop();
}

void AudioReceiver::setPorts(quint16 dataPort_, quint16 controlPort_)
{
    m_configuredDataPort = dataPort_;
    m_configuredControlPort = controlPort_;
}

QUdpSocket *AudioReceiver::makeDataSocket()
{
    return new QUdpSocket(this);
}

// Opens both sockets before streaming begins. If no data port can be had it returns before
// m_preBound is set, and start then opens a socket itself. A control socket that cannot bind is
// only logged and leaves its port at 0.
void AudioReceiver::bind()
{
    auto *data = makeDataSocket();
    bool ok = data->bind(QHostAddress::Any, m_configuredDataPort, kBindMode);
    // Port 0 lets the system choose, so the number that counts from here on is the one read back
    // from localPort.
    if (!ok)
        ok = data->bind(QHostAddress::Any, 0, kBindMode);
    if (!ok) {
        qWarning("AudioReceiver::bind: failed to bind data socket: %s", qPrintable(data->errorString()));
        delete data;
        return;
    }
    // The option needs a socket, so it follows the bind.
    data->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(int(kReceiveBufferBytes)));
    m_dataSocket = data;
    m_boundDataPort = data->localPort();

    auto *control = new QUdpSocket(this);
    if (!control->bind(QHostAddress::Any, m_configuredControlPort, kBindMode)) {
        qInfo("AudioReceiver::bind: control port %u busy, trying ephemeral", unsigned(m_configuredControlPort));
        if (!control->bind(QHostAddress::Any, 0, kBindMode))
            qWarning("AudioReceiver::bind: control socket bind failed: %s", qPrintable(control->errorString()));
    }
    m_controlSocket = control;
    m_boundControlPort = control->state() == QAbstractSocket::BoundState ? control->localPort() : 0;
    m_preBound = true;
    qInfo("AudioReceiver::bind: data=%u control=%u", unsigned(m_boundDataPort), unsigned(m_boundControlPort));
}

void AudioReceiver::setEncryptionKeys(const QByteArray &key, const QByteArray &iv)
{
    {
        // Key and IV change under one lock, so the process thread cannot pair a new key with an
        // old IV.
        QMutexLocker lock(&m_keyMutex);
        m_aesKey = key;
        m_aesIv = iv;
        m_badKeyLogged = false;
    }
    // Sizes only: key material never reaches the log.
    qInfo("AudioReceiver: encryption keys set (key=%d bytes, iv=%d bytes)", int(key.size()), int(iv.size()));
}

void AudioReceiver::configureCodec(int codecType_, int sampleRate_, int channels_, int samplesPerFrame_)
{
    {
        QMutexLocker lock(&m_keyMutex);
        m_codecType = codecType_;
        m_sampleRate = sampleRate_;
        m_channels = channels_;
        m_samplesPerFrame = samplesPerFrame_;
        // From here on processPacket refuses payloads without a valid key and IV instead of
        // passing them through.
        m_configured = true;
    }
    qInfo("AudioReceiver: codec configured ct=%d, rate=%d, ch=%d, spf=%d", codecType_, sampleRate_, channels_,
          samplesPerFrame_);
}

void AudioReceiver::setSenderAddress(const QHostAddress &address)
{
    m_sender = address;
    // Each newly set sender gets one fresh warning about foreign datagrams.
    m_foreignLogged = false;
    qInfo("AudioReceiver: accepting audio from %s", qPrintable(addressText(address)));
}

bool AudioReceiver::acceptsSender(const QHostAddress &from)
{
    // The dual-stack socket reports IPv4 senders in mapped form, which a strict comparison would
    // treat as a different address from the plain one.
    if (!m_sender.isNull() && from.isEqual(m_sender, QHostAddress::ConvertV4MappedToIPv4 | QHostAddress::ConvertV4CompatToIPv4))
        return true;
    m_droppedForeign.fetch_add(1, std::memory_order_relaxed);
    // One line per sender setting; later drops show up only in the counter, so a busy foreign
    // source cannot flood the log.
    if (!m_foreignLogged) {
        m_foreignLogged = true;
        if (m_sender.isNull())
            qWarning("AudioReceiver: no sender address set -- dropping datagrams (first from %s)",
                     qPrintable(addressText(from)));
        else
            qWarning("AudioReceiver: dropping datagrams from %s (stream sender is %s)", qPrintable(addressText(from)),
                     qPrintable(addressText(m_sender)));
    }
    return false;
}

void AudioReceiver::start()
{
    if (m_running.load())
        return;
    if (m_preBound && m_dataSocket) {
        // Raised before the thread starts, because processLoop hands this flag to waitPop.
        m_running.store(true);
        connect(m_dataSocket, &QUdpSocket::readyRead, this, &AudioReceiver::onDatagramReady);
        startProcessThread();
        qInfo("AudioReceiver: started (pre-bound data=%u control=%u, queue=%d)", unsigned(m_boundDataPort),
              unsigned(m_boundControlPort), kQueueLimit);
        // Datagrams that waited in the socket while nobody read it are taken
        // now: Qt announced them once already and stays silent until a read.
        onDatagramReady();
        return;
    }
    if (m_configuredDataPort == 0 && m_boundDataPort == 0) {
        emit receiverError(QStringLiteral("AudioReceiver: data port not set"));
        return;
    }
    m_running.store(true);
    // A port bound earlier wins over the configured one, so a restart asks for the number dataPort
    // already reports.
    const quint16 port = m_boundDataPort ? m_boundDataPort : m_configuredDataPort;
    delete m_dataSocket;
    m_dataSocket = makeDataSocket();
    if (!m_dataSocket->bind(QHostAddress::Any, port, kBindMode)) {
        emit receiverError(
            QStringLiteral("Failed to bind audio data socket on port %1: %2").arg(port).arg(m_dataSocket->errorString()));
        return;
    }
    m_dataSocket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(int(kReceiveBufferBytes)));
    m_boundDataPort = m_dataSocket->localPort();
    connect(m_dataSocket, &QUdpSocket::readyRead, this, &AudioReceiver::onDatagramReady);
    const quint16 cport = m_boundControlPort ? m_boundControlPort : m_configuredControlPort;
    if (cport != 0) {
        delete m_controlSocket;
        m_controlSocket = new QUdpSocket(this);
        m_controlSocket->bind(QHostAddress::Any, cport, kBindMode);
        m_boundControlPort = m_controlSocket->localPort();
    }
    startProcessThread();
    qInfo("AudioReceiver: listening data=%u control=%u (queue=%d)", unsigned(m_boundDataPort), unsigned(m_boundControlPort),
          kQueueLimit);
}

void AudioReceiver::startProcessThread()
{
    // Gives the worker a way to wake a pop that is waiting on an empty queue, rather than leaving
    // it to sit out its timeout.
    m_processWorker.setWakeHook([this] { m_packetQueue.wakeAll(); });
    m_processWorker.start([this] { processLoop(); });
}

void AudioReceiver::stop()
{
    if (!m_running.load())
        return;
    // The flag falls before the worker is stopped, so that a woken waitPop finds it already false.
    m_running.store(false);
    m_processWorker.stop();
    // A pre-bound socket lives on, and start connects again; without this the slot would run twice
    // for each signal.
    if (m_dataSocket)
        m_dataSocket->disconnect(this);
    // Datagrams still waiting are discarded once the worker has ended, so the next start does not
    // play leftovers.
    m_packetQueue.clear();
    if (!m_preBound) {
        delete m_dataSocket;
        m_dataSocket = nullptr;
        delete m_controlSocket;
        m_controlSocket = nullptr;
    }
    const quint64 dropped = m_packetQueue.droppedCount() - m_droppedBeforeReset;
    if (dropped)
        qInfo("AudioReceiver: stopped (dropped %llu packets from full queue)", static_cast<unsigned long long>(dropped));
}

void AudioReceiver::reset()
{
    // The timestamp window has no lock of its own, so the worker must have ended before it is
    // cleared below.
    stop();
    {
        QMutexLocker lock(&m_keyMutex);
        m_aesKey.clear();
        m_aesIv.clear();
        m_badKeyLogged = false;
    }
    m_sender.clear();
    m_foreignLogged = false;
    m_seenTimestamps.clear();
    m_timestampOrder.clear();
    m_receivedCount.store(0);
    m_dedupCount.store(0);
    m_decryptedCount.store(0);
    // Takes the queue's running total as the new zero: with 40 drops at this point and 43 later,
    // counters reports 3.
    m_droppedBeforeReset = m_packetQueue.droppedCount();
    m_droppedForeign.store(0);
    m_droppedNoKey.store(0);
    m_decryptFailures.store(0);
    // -1 stands for no packet yet, which keeps the first packet of the next session from being
    // compared with this one's last.
    m_lastSequence.store(-1);
    // enqueueDatagram does not look at m_running, so the queue can hold datagrams even when stop
    // returned at once.
    m_packetQueue.clear();
    qInfo("AudioReceiver: reset for new session (stopped + cleared)");
}

// The values are loaded one after another, so while packets are being processed they may belong to
// slightly different moments.
AudioReceiver::Counters AudioReceiver::counters() const
{
    Counters c;
    c.received = m_receivedCount.load();
    c.deduped = m_dedupCount.load();
    c.decrypted = m_decryptedCount.load();
    c.droppedFromQueue = m_packetQueue.droppedCount() - m_droppedBeforeReset;
    c.droppedForeign = m_droppedForeign.load();
    c.droppedNoKey = m_droppedNoKey.load();
    c.decryptFailures = m_decryptFailures.load();
    c.lastSequence = m_lastSequence.load();
    return c;
}

int AudioReceiver::queuedCount() const
{
    return m_packetQueue.size();
}

void AudioReceiver::onDatagramReady()
{
    // One readyRead can stand for several datagrams. Rejected ones are read too, since they would
    // otherwise stay in front of the rest.
    while (m_dataSocket && m_dataSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_dataSocket->receiveDatagram();
        if (!datagram.isValid())
            continue;
        if (!acceptsSender(datagram.senderAddress()))
            continue;
        enqueueDatagram(datagram.data());
    }
}

void AudioReceiver::enqueueDatagram(const QByteArray &datagram)
{
    m_packetQueue.push(datagram);
}

void AudioReceiver::processLoop()
{
    qInfo("AudioReceiver: process thread started");
    // The first empty result ends the loop, so this relies on waitPop to keep waiting through its
    // 50 ms timeouts while m_running is true.
    while (auto datagram = m_packetQueue.waitPop(m_running, std::chrono::milliseconds(50)))
        processPacket(*datagram);
    qInfo("AudioReceiver: process thread exiting");
}

// Needs at least the first byte. With a first byte of 0x92 there are 2 CSRC entries and an
// extension: 12 + 8 = 20, and an extension length of 3 words gives 20 + 4 + 12 = 36. The result
// may exceed the datagram, so the caller compares the two.
qsizetype AudioReceiver::rtpHeaderLength(const uchar *d, qsizetype n)
{
    const qsizetype cc = d[0] & 0x0F;
    qsizetype length = kFixedHeader + 4 * cc;
    // The size test keeps the extension's length field, bytes 2 and 3 of its 4-byte head, inside
    // the datagram.
    if ((d[0] & 0x10) && n > 16 + 4 * cc) {
        const qsizetype words = qFromBigEndian<quint16>(d + length + 2);
        length += 4 + 4 * words;
    }
    return length;
}

// The set answers the lookup and the deque remembers arrival order; both hold the same timestamps.
// A repeat does not renew its entry, so age counts from the first sighting.
bool AudioReceiver::isDuplicate(uint32_t timestamp)
{
    if (m_seenTimestamps.contains(timestamp)) {
        m_dedupCount.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    m_seenTimestamps.insert(timestamp);
    m_timestampOrder.push_back(timestamp);
    // The 257th distinct timestamp pushes out the oldest, after which that one would be accepted
    // again.
    if (m_timestampOrder.size() > size_t(kDedupWindow)) {
        m_seenTimestamps.remove(m_timestampOrder.front());
        m_timestampOrder.pop_front();
    }
    return false;
}

// Only pointers to key and IV reach the cipher, so the caller must have checked that both are 16
// bytes.
bool AudioReceiver::aes128CbcDecryptPartial(const QByteArray &payload, const QByteArray &key, const QByteArray &iv,
                                            QByteArray *out)
{
    // A payload of 100 bytes gives 96 to decrypt and leaves 4 as they are; one under 16 bytes
    // skips the cipher and still succeeds.
    const qsizetype whole = payload.size() - payload.size() % 16;
    QByteArray result = payload; // the tail stays as it came
    if (whole >= 16) {
        try {
            // result shares its buffer with payload until data() detaches it, so the cipher reads
            // the original and writes to a separate copy.
            crypto::aes128_cbc_decrypt_into(reinterpret_cast<const uint8_t *>(key.constData()),
                                            reinterpret_cast<const uint8_t *>(iv.constData()),
                                            reinterpret_cast<const uint8_t *>(payload.constData()), size_t(whole),
                                            reinterpret_cast<uint8_t *>(result.data()));
        } catch (const std::runtime_error &e) {
            qWarning("AudioReceiver: payload decryption failed (%s) -- packet dropped", e.what());
            return false;
        }
    }
    *out = std::move(result);
    return true;
}

AudioReceiver::Outcome AudioReceiver::processPacket(const QByteArray &datagram)
{
    const qsizetype n = datagram.size();
    if (n < kFixedHeader)
        return Outcome::TooShort;
    const auto *d = reinterpret_cast<const uchar *>(datagram.constData());
    const qsizetype headerLength = rtpHeaderLength(d, n);
    // Also catches an extension length that points past the end, so payloadLength below is at
    // least 1.
    if (headerLength >= n)
        return Outcome::HeaderCoversAll;

    // fetch_add returns the old count; adding 1 gives this packet's own number, used for the
    // first-packet log and the statistics.
    const quint64 received = m_receivedCount.fetch_add(1, std::memory_order_relaxed) + 1;

    const int seq = qFromBigEndian<quint16>(d + 2);
    const int last = m_lastSequence.load(std::memory_order_relaxed);
    // The mask handles wrap-around: after 65535 the expected number is 0.
    if (last >= 0 && seq != ((last + 1) & 0xFFFF)) {
        // Going from 10 to 14 gives 3, for the missing 11 to 13. A late 9 after 10 wraps to 65534,
        // and the limit of 100 keeps such packets from being logged as loss.
        const int gap = (seq - last - 1) & 0xFFFF;
        if (gap > 0 && gap < 100)
            qWarning("AudioReceiver: packet loss: %d packets (seq %d -> %d)", gap, last, seq);
    }
    m_lastSequence.store(seq, std::memory_order_relaxed);

    const uint32_t timestamp = qFromBigEndian<quint32>(d + 4);
    const qsizetype payloadLength = n - headerLength;

    if (received == 1) {
        bool keyed;
        {
            QMutexLocker lock(&m_keyMutex);
            keyed = !m_aesKey.isEmpty();
        }
        qInfo("AudioReceiver: first RTP packet: size=%d PT=%d M=%d SSRC=0x%08X seq=%d ts=%u payload=%d encrypted=%s",
              int(n), d[1] & 0x7F, d[1] >> 7, qFromBigEndian<quint32>(d + 8), seq, timestamp, int(payloadLength),
              keyed ? "yes" : "no");
    }

    // Placed before decryption so that repeats cost no cipher work.
    if (isDuplicate(timestamp))
        return Outcome::Duplicate;
    if (payloadLength < 2)
        return Outcome::PayloadTooShort;

    const QByteArray payload = datagram.mid(headerLength);
    QByteArray frame;
    {
        // Held through decryption so the setters cannot swap the key halfway, and released before
        // the signal below.
        QMutexLocker lock(&m_keyMutex);
        const bool keysValid = m_aesKey.size() == 16 && m_aesIv.size() == 16;
        if (!keysValid) {
            if (m_configured) {
                // A configured stream is encrypted: undecrypted bytes must not
                // reach the decoder as if they were audio.
                m_droppedNoKey.fetch_add(1, std::memory_order_relaxed);
                if (!m_badKeyLogged) {
                    m_badKeyLogged = true;
                    qWarning("AudioReceiver: stream key or IV is not 16 bytes (key=%d, iv=%d bytes) -- dropping "
                             "audio payloads",
                             int(m_aesKey.size()), int(m_aesIv.size()));
                }
                return Outcome::NoValidKey;
            }
            // Reached only while no codec has been configured: the payload passes through as it
            // came and is not counted as decrypted.
            frame = payload;
        } else {
            if (!aes128CbcDecryptPartial(payload, m_aesKey, m_aesIv, &frame)) {
                m_decryptFailures.fetch_add(1, std::memory_order_relaxed);
                return Outcome::DecryptFailed;
            }
            m_decryptedCount.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // Runs outside the lock, so a directly connected slot may call the key or codec setters
    // without deadlocking.
    emit audioFrameReceived(frame, timestamp);

    // Only emitted packets get here: if number 500 was a duplicate, the next possible report is at
    // 1000.
    if (received % kStatsEvery == 0) {
        const quint64 dd = m_dedupCount.load(), dc = m_decryptedCount.load();
        qInfo("AudioReceiver: stats: received=%llu dedup=%llu decrypted=%llu (loss seq gap count approximate)",
              static_cast<unsigned long long>(received), static_cast<unsigned long long>(dd),
              static_cast<unsigned long long>(dc));
        emit statsUpdated(received, dd, dc);
    }
    return Outcome::Emitted;
}

} // namespace velmarinth
