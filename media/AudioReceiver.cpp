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

constexpr qsizetype kFixedHeader = 12;
constexpr auto kBindMode = QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;

// IPv4 senders arrive IPv4-mapped on the dual-stack socket; logs show them plainly.
QString addressText(const QHostAddress &a)
{
    bool v4 = false;
    const quint32 ip = a.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip).toString() : a.toString();
}

} // namespace

AudioReceiver::AudioReceiver(QObject *parent)
    : QObject(parent)
{
    seenTimestamps.reserve(8);
}

AudioReceiver::~AudioReceiver()
{
    stop();
}

void AudioReceiver::setPorts(quint16 dataPort_, quint16 controlPort_)
{
    configuredDataPort = dataPort_;
    configuredControlPort = controlPort_;
}

QUdpSocket *AudioReceiver::makeDataSocket()
{
    return new QUdpSocket(this);
}

void AudioReceiver::bind()
{
    auto *data = makeDataSocket();
    bool ok = data->bind(QHostAddress::Any, configuredDataPort, kBindMode);
    if (!ok)
        ok = data->bind(QHostAddress::Any, 0, kBindMode);
    if (!ok) {
        qWarning("AudioReceiver::bind: failed to bind data socket: %s", qPrintable(data->errorString()));
        delete data;
        return;
    }
    // The option needs a socket, so it follows the bind.
    data->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(int(kReceiveBufferBytes)));
    dataSocket = data;
    boundDataPort = data->localPort();

    auto *control = new QUdpSocket(this);
    if (!control->bind(QHostAddress::Any, configuredControlPort, kBindMode)) {
        qInfo("AudioReceiver::bind: control port %u busy, trying ephemeral", unsigned(configuredControlPort));
        if (!control->bind(QHostAddress::Any, 0, kBindMode))
            qWarning("AudioReceiver::bind: control socket bind failed: %s", qPrintable(control->errorString()));
    }
    controlSocket = control;
    boundControlPort = control->state() == QAbstractSocket::BoundState ? control->localPort() : 0;
    preBound = true;
    qInfo("AudioReceiver::bind: data=%u control=%u", unsigned(boundDataPort), unsigned(boundControlPort));
}

void AudioReceiver::setEncryptionKeys(const QByteArray &key, const QByteArray &iv)
{
    {
        QMutexLocker lock(&keyMutex);
        aesKey = key;
        aesIv = iv;
        badKeyLogged = false;
    }
    // Sizes only: key material never reaches the log.
    qInfo("AudioReceiver: encryption keys set (key=%d bytes, iv=%d bytes)", int(key.size()), int(iv.size()));
}

void AudioReceiver::configureCodec(int codecType_, int sampleRate_, int channels_, int samplesPerFrame_)
{
    {
        QMutexLocker lock(&keyMutex);
        codecType = codecType_;
        sampleRate = sampleRate_;
        channels = channels_;
        samplesPerFrame = samplesPerFrame_;
        configured = true;
    }
    qInfo("AudioReceiver: codec configured ct=%d, rate=%d, ch=%d, spf=%d", codecType_, sampleRate_, channels_,
          samplesPerFrame_);
}

void AudioReceiver::setSenderAddress(const QHostAddress &address)
{
    sender = address;
    foreignLogged = false;
    qInfo("AudioReceiver: accepting audio from %s", qPrintable(addressText(address)));
}

bool AudioReceiver::acceptsSender(const QHostAddress &from)
{
    if (!sender.isNull() && from.isEqual(sender, QHostAddress::ConvertV4MappedToIPv4 | QHostAddress::ConvertV4CompatToIPv4))
        return true;
    droppedForeign.fetch_add(1, std::memory_order_relaxed);
    if (!foreignLogged) {
        foreignLogged = true;
        if (sender.isNull())
            qWarning("AudioReceiver: no sender address set -- dropping datagrams (first from %s)",
                     qPrintable(addressText(from)));
        else
            qWarning("AudioReceiver: dropping datagrams from %s (stream sender is %s)", qPrintable(addressText(from)),
                     qPrintable(addressText(sender)));
    }
    return false;
}

void AudioReceiver::start()
{
    if (running.load())
        return;
    if (preBound && dataSocket) {
        running.store(true);
        connect(dataSocket, &QUdpSocket::readyRead, this, &AudioReceiver::onDatagramReady);
        startProcessThread();
        qInfo("AudioReceiver: started (pre-bound data=%u control=%u, queue=%d)", unsigned(boundDataPort),
              unsigned(boundControlPort), kQueueLimit);
        // Datagrams that waited in the socket while nobody read it are taken
        // now: Qt announced them once already and stays silent until a read.
        onDatagramReady();
        return;
    }
    if (configuredDataPort == 0 && boundDataPort == 0) {
        emit receiverError(QStringLiteral("AudioReceiver: data port not set"));
        return;
    }
    running.store(true);
    const quint16 port = boundDataPort ? boundDataPort : configuredDataPort;
    delete dataSocket;
    dataSocket = makeDataSocket();
    if (!dataSocket->bind(QHostAddress::Any, port, kBindMode)) {
        emit receiverError(
            QStringLiteral("Failed to bind audio data socket on port %1: %2").arg(port).arg(dataSocket->errorString()));
        return;
    }
    dataSocket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(int(kReceiveBufferBytes)));
    boundDataPort = dataSocket->localPort();
    connect(dataSocket, &QUdpSocket::readyRead, this, &AudioReceiver::onDatagramReady);
    const quint16 cport = boundControlPort ? boundControlPort : configuredControlPort;
    if (cport != 0) {
        delete controlSocket;
        controlSocket = new QUdpSocket(this);
        controlSocket->bind(QHostAddress::Any, cport, kBindMode);
        boundControlPort = controlSocket->localPort();
    }
    startProcessThread();
    qInfo("AudioReceiver: listening data=%u control=%u (queue=%d)", unsigned(boundDataPort), unsigned(boundControlPort),
          kQueueLimit);
}

void AudioReceiver::startProcessThread()
{
    processThread = QThread::create([this] { processLoop(); });
    processThread->setObjectName(QStringLiteral("audio-process"));
    processThread->start(QThread::HighestPriority);
}

void AudioReceiver::stop()
{
    if (!running.load())
        return;
    running.store(false);
    {
        QMutexLocker lock(&queueMutex);
        queueCondition.wakeAll();
    }
    if (processThread) {
        if (!processThread->wait(3000)) {
            qWarning("AudioReceiver: process thread did not finish, terminating it");
            processThread->terminate();
            processThread->wait(1000);
        }
        delete processThread;
        processThread = nullptr;
    }
    if (dataSocket)
        dataSocket->disconnect(this);
    {
        QMutexLocker lock(&queueMutex);
        packetQueue.clear();
    }
    if (!preBound) {
        delete dataSocket;
        dataSocket = nullptr;
        delete controlSocket;
        controlSocket = nullptr;
    }
    const quint64 dropped = droppedFromQueue.load();
    if (dropped)
        qInfo("AudioReceiver: stopped (dropped %llu packets from full queue)", static_cast<unsigned long long>(dropped));
}

void AudioReceiver::reset()
{
    stop();
    {
        QMutexLocker lock(&keyMutex);
        aesKey.clear();
        aesIv.clear();
        badKeyLogged = false;
    }
    sender.clear();
    foreignLogged = false;
    seenTimestamps.clear();
    timestampOrder.clear();
    receivedCount.store(0);
    dedupCount.store(0);
    decryptedCount.store(0);
    droppedFromQueue.store(0);
    droppedForeign.store(0);
    droppedNoKey.store(0);
    decryptFailures.store(0);
    lastSequence.store(-1);
    {
        QMutexLocker lock(&queueMutex);
        packetQueue.clear();
    }
    qInfo("AudioReceiver: reset for new session (stopped + cleared)");
}

AudioReceiver::Counters AudioReceiver::counters() const
{
    Counters c;
    c.received = receivedCount.load();
    c.deduped = dedupCount.load();
    c.decrypted = decryptedCount.load();
    c.droppedFromQueue = droppedFromQueue.load();
    c.droppedForeign = droppedForeign.load();
    c.droppedNoKey = droppedNoKey.load();
    c.decryptFailures = decryptFailures.load();
    c.lastSequence = lastSequence.load();
    return c;
}

int AudioReceiver::queuedCount() const
{
    QMutexLocker lock(&queueMutex);
    return int(packetQueue.size());
}

void AudioReceiver::onDatagramReady()
{
    while (dataSocket && dataSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = dataSocket->receiveDatagram();
        if (!datagram.isValid())
            continue;
        if (!acceptsSender(datagram.senderAddress()))
            continue;
        enqueueDatagram(datagram.data());
    }
}

void AudioReceiver::enqueueDatagram(const QByteArray &datagram)
{
    QMutexLocker lock(&queueMutex);
    if (packetQueue.size() >= size_t(kQueueLimit)) {
        packetQueue.pop_front();
        droppedFromQueue.fetch_add(1);
    }
    packetQueue.push_back(datagram);
    queueCondition.wakeOne();
}

void AudioReceiver::processLoop()
{
    qInfo("AudioReceiver: process thread started");
    while (running.load()) {
        QMutexLocker lock(&queueMutex);
        while (packetQueue.empty() && running.load())
            queueCondition.wait(&queueMutex, 50);
        if (!running.load())
            break;
        QByteArray datagram = std::move(packetQueue.front());
        packetQueue.pop_front();
        lock.unlock();
        processPacket(datagram);
    }
    qInfo("AudioReceiver: process thread exiting");
}

qsizetype AudioReceiver::rtpHeaderLength(const uchar *d, qsizetype n)
{
    const qsizetype cc = d[0] & 0x0F;
    qsizetype length = kFixedHeader + 4 * cc;
    if ((d[0] & 0x10) && n > 16 + 4 * cc) {
        const qsizetype words = qFromBigEndian<quint16>(d + length + 2);
        length += 4 + 4 * words;
    }
    return length;
}

bool AudioReceiver::isDuplicate(uint32_t timestamp)
{
    if (seenTimestamps.contains(timestamp)) {
        dedupCount.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    seenTimestamps.insert(timestamp);
    timestampOrder.push_back(timestamp);
    if (timestampOrder.size() > size_t(kDedupWindow)) {
        seenTimestamps.remove(timestampOrder.front());
        timestampOrder.pop_front();
    }
    return false;
}

bool AudioReceiver::aes128CbcDecryptPartial(const QByteArray &payload, const QByteArray &key, const QByteArray &iv,
                                            QByteArray *out)
{
    const qsizetype whole = payload.size() - payload.size() % 16;
    QByteArray result = payload; // the tail stays as it came
    if (whole >= 16) {
        try {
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
    if (headerLength >= n)
        return Outcome::HeaderCoversAll;

    const quint64 received = receivedCount.fetch_add(1, std::memory_order_relaxed) + 1;

    const int seq = qFromBigEndian<quint16>(d + 2);
    const int last = lastSequence.load(std::memory_order_relaxed);
    if (last >= 0 && seq != ((last + 1) & 0xFFFF)) {
        const int gap = (seq - last - 1) & 0xFFFF;
        if (gap > 0 && gap < 100)
            qWarning("AudioReceiver: packet loss: %d packets (seq %d -> %d)", gap, last, seq);
    }
    lastSequence.store(seq, std::memory_order_relaxed);

    const uint32_t timestamp = qFromBigEndian<quint32>(d + 4);
    const qsizetype payloadLength = n - headerLength;

    if (received == 1) {
        bool keyed;
        {
            QMutexLocker lock(&keyMutex);
            keyed = !aesKey.isEmpty();
        }
        qInfo("AudioReceiver: first RTP packet: size=%d PT=%d M=%d SSRC=0x%08X seq=%d ts=%u payload=%d encrypted=%s",
              int(n), d[1] & 0x7F, d[1] >> 7, qFromBigEndian<quint32>(d + 8), seq, timestamp, int(payloadLength),
              keyed ? "yes" : "no");
    }

    if (isDuplicate(timestamp))
        return Outcome::Duplicate;
    if (payloadLength < 2)
        return Outcome::PayloadTooShort;

    const QByteArray payload = datagram.mid(headerLength);
    QByteArray frame;
    {
        QMutexLocker lock(&keyMutex);
        const bool keysValid = aesKey.size() == 16 && aesIv.size() == 16;
        if (!keysValid) {
            if (configured) {
                // A configured stream is encrypted: undecrypted bytes must not
                // reach the decoder as if they were audio.
                droppedNoKey.fetch_add(1, std::memory_order_relaxed);
                if (!badKeyLogged) {
                    badKeyLogged = true;
                    qWarning("AudioReceiver: stream key or IV is not 16 bytes (key=%d, iv=%d bytes) -- dropping "
                             "audio payloads",
                             int(aesKey.size()), int(aesIv.size()));
                }
                return Outcome::NoValidKey;
            }
            frame = payload;
        } else {
            if (!aes128CbcDecryptPartial(payload, aesKey, aesIv, &frame)) {
                decryptFailures.fetch_add(1, std::memory_order_relaxed);
                return Outcome::DecryptFailed;
            }
            decryptedCount.fetch_add(1, std::memory_order_relaxed);
        }
    }

    emit audioFrameReceived(frame, timestamp);

    if (received % kStatsEvery == 0) {
        const quint64 dd = dedupCount.load(), dc = decryptedCount.load();
        qInfo("AudioReceiver: stats: received=%llu dedup=%llu decrypted=%llu (loss seq gap count approximate)",
              static_cast<unsigned long long>(received), static_cast<unsigned long long>(dd),
              static_cast<unsigned long long>(dc));
        emit statsUpdated(received, dd, dc);
    }
    return Outcome::Emitted;
}

} // namespace velmarinth
