/*
 * Makes a set of services discoverable on the local network by speaking multicast DNS over IPv4.
 * start binds the socket, joins the group on the usable interfaces, announces the services and
 * starts two timers, one for repeated announcements and one for rescanning interfaces. Incoming
 * datagrams go through matchQuery, and a match is answered with the full record set from
 * encodeResponse, sent by multicast on each usable interface. stop withdraws the records before it
 * closes the socket. Timers and socket signals drive the work, so the object needs a running Qt
 * event loop.
 */
#include "airplay/MdnsResponderWin.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTimer>
#include <QUdpSocket>
#include <QVariant>
#include <QtEndian>

namespace velmarinth {
namespace {

using Labels = QList<QByteArray>;

constexpr quint16 kTypeA = 1;
constexpr quint16 kTypePtr = 12;
constexpr quint16 kTypeTxt = 16;
constexpr quint16 kTypeSrv = 33;
constexpr quint16 kTypeAny = 255;
constexpr quint16 kClassIn = 0x0001;
// The top bit of the class tells receivers to replace what they have cached for this name and
// type. It belongs on records this host alone owns (SRV, TXT, A), not on PTR records, which other
// hosts publish under the same name.
constexpr quint16 kClassInFlush = 0x8001;
// Lifetimes in seconds: PTR records may be cached for 75 minutes, records tied to this host or its
// addresses for 2.
constexpr quint32 kSharedTtl = 4500;
constexpr quint32 kUniqueTtl = 120;
// Bounds the jumps in readName; a pointer that leads back to itself would otherwise loop forever.
constexpr int kMaxPointers = 8;

// The DNS-SD name that browsers query to learn which service types exist, as opposed to instances
// of one type.
const Labels &enumerationName()
{
    static const Labels name {"_services", "_dns-sd", "_udp", "local"};
    return name;
}

// "_http._tcp" gives the three labels _http, _tcp, local. serviceType must not end in a dot: split
// would add an empty label, and sameName would then compare four labels with the three of a query.
Labels typeName(const MdnsService &service)
{
    Labels labels = service.serviceType.split('.');
    labels.append("local");
    return labels;
}

// The instance name stays one label whatever it contains, so a dot or a blank in it does not split
// it.
Labels instanceName(const MdnsService &service)
{
    return Labels {service.instanceName} + typeName(service);
}

Labels hostName(const QByteArray &hostLabel) { return Labels {hostLabel, "local"}; }

// Folds ASCII letters only, independent of the locale; bytes of UTF-8 sequences pass unchanged, as
// DNS name comparison expects.
QByteArray asciiLower(const QByteArray &bytes)
{
    QByteArray out = bytes;
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return out;
}

// query must already be in lower case, as readName delivers it; only ours is folded here.
bool sameName(const Labels &query, const Labels &ours)
{
    if (query.size() != ours.size())
        return false;
    for (qsizetype i = 0; i < query.size(); ++i) {
        if (query[i] != asciiLower(ours[i]))
            return false;
    }
    return true;
}

// Labels of 1 to 63 bytes, each behind its length; empty and longer labels
// are left out; no compression.
void appendName(QByteArray &out, const Labels &labels)
{
    for (const QByteArray &label : labels) {
        if (label.isEmpty() || label.size() > MdnsResponderWin::kMaxLabelBytes)
            continue;
        // A length of at most 63 leaves the top two bits clear, and those bits are what marks a
        // compression pointer.
        out.append(char(label.size()));
        out.append(label);
    }
    // The zero length of the root label ends the name.
    out.append('\0');
}

// Network byte order, high byte first: 0x8400 becomes 84 00.
void appendU16(QByteArray &out, quint16 v)
{
    out.append(char(v >> 8));
    out.append(char(v & 0xFF));
}

void appendU32(QByteArray &out, quint32 v)
{
    appendU16(out, quint16(v >> 16));
    appendU16(out, quint16(v & 0xFFFF));
}

// The data length field has 16 bits, so data must stay below 65536 bytes.
void appendRecord(QByteArray &out, const Labels &owner, quint16 type, quint16 cls, quint32 ttl,
                  const QByteArray &data)
{
    appendName(out, owner);
    appendU16(out, type);
    appendU16(out, cls);
    appendU32(out, ttl);
    appendU16(out, quint16(data.size()));
    out.append(data);
}

// Both joining and sending use this test together with ipv4Addresses, so queries are heard and
// answered on the same set of interfaces.
bool qualifies(const QNetworkInterface &iface)
{
    const auto flags = iface.flags();
    return flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning)
        && !flags.testFlag(QNetworkInterface::IsLoopBack) && flags.testFlag(QNetworkInterface::CanMulticast);
}

QList<QHostAddress> ipv4Addresses(const QNetworkInterface &iface)
{
    QList<QHostAddress> out;
    for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
        const QHostAddress ip = entry.ip();
        if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback())
            out.append(ip);
    }
    return out;
}

// Reads one name at `offset`. On success `offset` moves past the name (past
// its first pointer when it has one) and `labels` holds it in lower case.
bool readName(const QByteArray &datagram, int &offset, Labels &labels)
{
    // On failure labels may hold part of a name, and offset is left where it was.
    labels.clear();
    int pos = offset;
    int resumeAt = -1;
    int pointers = 0;
    const int size = int(datagram.size());
    const auto *bytes = reinterpret_cast<const uchar *>(datagram.constData());
    while (true) {
        if (pos >= size)
            return false;
        const uchar length = bytes[pos];
        if (length == 0) {
            ++pos;
            break;
        }
        if (length >= 0xC0) {
            // A pointer takes two bytes, and the ninth one in a name makes the read fail.
            if (pos + 1 >= size || ++pointers > kMaxPointers)
                return false;
            // Only the first jump counts: in the question itself the name ends right after these
            // two bytes, wherever the pointers lead.
            if (resumeAt < 0)
                resumeAt = pos + 2;
            // The low 14 bits are an offset from the start of the datagram: C0 0C gives 12, the
            // first byte after the header.
            pos = ((length & 0x3F) << 8) | bytes[pos + 1];
            continue;
        }
        // A label of length 5 at position 12 occupies bytes 12 to 17, so the datagram must have at
        // least 18.
        if (pos + 1 + length > size)
            return false;
        labels.append(asciiLower(datagram.mid(pos + 1, length)));
        pos += 1 + length;
    }
    offset = resumeAt >= 0 ? resumeAt : pos;
    return true;
}

} // namespace

MdnsResponderWin::MdnsResponderWin(QObject *parent)
    : QObject(parent)
{
}

MdnsResponderWin::~MdnsResponderWin() { stop(); }

QByteArray MdnsResponderWin::truncateUtf8(const QByteArray &text, int maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    // text[cut] is the first byte to be dropped and exists because text is longer than maxBytes.
    // With a limit of 63 and a two-byte character at 62 and 63, cut moves to 62 and the whole
    // character goes.
    int cut = maxBytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the
    // character that would be split.
    while (cut > 0 && (uchar(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.left(cut);
}

// "Living Room (2)" becomes "Living-Room-2": a run of other characters only sets pendingHyphen,
// and the hyphen is written when the next letter or digit arrives. That way a label neither starts
// nor ends with one.
QByteArray MdnsResponderWin::hostLabelFor(const QByteArray &instanceName, const QByteArray &fallback)
{
    QByteArray label;
    bool pendingHyphen = false;
    for (const char c : instanceName) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
            // Everything else (blanks, dots, apostrophes, non-ASCII bytes)
            // becomes one hyphen between letters or digits.
            pendingHyphen = !label.isEmpty();
            continue;
        }
        if (pendingHyphen) {
            label.append('-');
            pendingHyphen = false;
        }
        label.append(c);
    }
    if (label.size() > kMaxLabelBytes) {
        label.truncate(kMaxLabelBytes);
        // The cut at the length limit can fall just behind a hyphen, which must not end a host
        // label.
        while (label.endsWith('-'))
            label.chop(1);
    }
    // The fallback is only shortened, not filtered, so the caller must pass a valid host label.
    return label.isEmpty() ? fallback.left(kMaxLabelBytes) : label;
}

// Depends on its arguments alone. Each service yields PTR, SRV and TXT, plus an enumeration PTR on
// request, and the A records follow once for all services. Two services with enumeration and one
// address make 2 * 4 + 1 = 9 records.
QByteArray MdnsResponderWin::encodeResponse(const QByteArray &hostLabel, const QList<MdnsService> &services,
                                            const QList<QHostAddress> &addresses, bool goodbye,
                                            bool includeEnumeration)
{
    // A lifetime of 0 tells receivers to drop the record, which is how a goodbye works.
    const quint32 sharedTtl = goodbye ? 0 : kSharedTtl;
    const quint32 uniqueTtl = goodbye ? 0 : kUniqueTtl;
    const Labels host = hostName(hostLabel);

    QByteArray records;
    int count = 0;
    for (const MdnsService &service : services) {
        const Labels type = typeName(service);
        const Labels instance = instanceName(service);

        QByteArray ptr;
        appendName(ptr, instance);
        appendRecord(records, type, kTypePtr, kClassIn, sharedTtl, ptr);

        QByteArray srv;
        // Priority and weight, both 0, come before the port and the target host.
        appendU16(srv, 0);
        appendU16(srv, 0);
        appendU16(srv, service.port);
        appendName(srv, host);
        appendRecord(records, instance, kTypeSrv, kClassInFlush, uniqueTtl, srv);

        // A TXT record must hold at least one string, so an empty one is sent as a single zero
        // length byte.
        appendRecord(records, instance, kTypeTxt, kClassInFlush, uniqueTtl,
                     service.txt.isEmpty() ? QByteArray(1, '\0') : service.txt);
        count += 3;

        if (includeEnumeration) {
            QByteArray typePtr;
            appendName(typePtr, type);
            appendRecord(records, enumerationName(), kTypePtr, kClassIn, sharedTtl, typePtr);
            ++count;
        }
    }
    for (const QHostAddress &address : addresses) {
        QByteArray a;
        appendU32(a, address.toIPv4Address());
        appendRecord(records, host, kTypeA, kClassInFlush, uniqueTtl, a);
        ++count;
    }

    // The header comes last because the answer count is known only now. The zero counts are those
    // of questions, authority and additional records; each record travels as an answer.
    QByteArray packet;
    appendU16(packet, 0);      // id
    appendU16(packet, 0x8400); // response, authoritative
    appendU16(packet, 0);
    appendU16(packet, quint16(count));
    appendU16(packet, 0);
    appendU16(packet, 0);
    packet.append(records);
    return packet;
}

QByteArray MdnsResponderWin::buildResponse(bool goodbye, bool includeEnumeration) const
{
    return encodeResponse(m_hostLabel, m_services, m_addresses, goodbye, includeEnumeration);
}

// May be called while running: the old services get their goodbye first. Returns false, with no
// socket left, when the port cannot be bound.
bool MdnsResponderWin::start(const QByteArray &hostLabel_, const QList<MdnsService> &services_)
{
    if (m_running)
        stop();
    m_hostLabel = hostLabel_;
    m_services = services_;
    // Shortened once in the stored copy, so answers and query matching use the same name;
    // appendName would leave out a label that is too long.
    for (MdnsService &service : m_services)
        service.instanceName = truncateUtf8(service.instanceName);

    delete m_socket;
    m_socket = new QUdpSocket(this);
    // Sharing the address lets another mDNS responder on this machine keep using port 5353.
    if (!m_socket->bind(QHostAddress::AnyIPv4, kPort, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        qWarning().noquote() << QStringLiteral("mDNS(win): cannot bind UDP 5353: %1").arg(m_socket->errorString());
        delete m_socket;
        m_socket = nullptr;
        return false;
    }
    m_socket->setSocketOption(QAbstractSocket::MulticastTtlOption, QVariant(255));
    m_socket->setSocketOption(QAbstractSocket::MulticastLoopbackOption, QVariant(1));
    connect(m_socket, &QUdpSocket::readyRead, this, &MdnsResponderWin::onDatagrams);

    // m_running is still false, so this fills m_addresses without sending; the first announcement
    // below then already carries them.
    refreshInterfaces();

    m_interfaceTimer = new QTimer(this);
    m_interfaceTimer->setInterval(m_intervals.rescanMs);
    connect(m_interfaceTimer, &QTimer::timeout, this, &MdnsResponderWin::refreshInterfaces);
    m_interfaceTimer->start();

    // Together with the immediate send this gives packets at 0, 1 and 2 times announceMs; after
    // the second tick the interval becomes slowAnnounceMs.
    m_announcementsLeft = 2;
    m_announceTimer = new QTimer(this);
    m_announceTimer->setInterval(m_intervals.announceMs);
    connect(m_announceTimer, &QTimer::timeout, this, &MdnsResponderWin::onAnnounceTimer);

    send(buildResponse(false, true));
    m_announceTimer->start();
    m_running = true;
    qInfo().noquote() << QStringLiteral(
                             "mDNS(win): responding on UDP 5353 for %1 service(s) as '%2.local' across %3 interface "
                             "address(es)")
                             .arg(m_services.size())
                             .arg(QString::fromUtf8(m_hostLabel))
                             .arg(m_addresses.size());
    return true;
}

void MdnsResponderWin::stop()
{
    if (!m_running) {
        delete m_socket;
        m_socket = nullptr;
        return;
    }
    // The goodbye needs the socket and names the current addresses, so it must go out before
    // either is cleared.
    send(buildResponse(true, true));
    delete m_announceTimer;
    m_announceTimer = nullptr;
    delete m_interfaceTimer;
    m_interfaceTimer = nullptr;
    m_socket->close();
    delete m_socket;
    m_socket = nullptr;
    m_addresses.clear();
    // Memberships end with the socket; a later start has to join again and should log it again.
    m_joinedInterfaces.clear();
    m_running = false;
    qInfo("mDNS(win): stopped (goodbye sent)");
}

void MdnsResponderWin::onAnnounceTimer()
{
    send(buildResponse(false, true));
    // Announcing never stops while the responder runs; the counter only decides when the timer
    // slows down.
    if (m_announcementsLeft > 0) {
        --m_announcementsLeft;
        if (m_announcementsLeft == 0 && m_announceTimer)
            m_announceTimer->setInterval(m_intervals.slowAnnounceMs);
    }
}

// Runs once from start and then on each rescan tick, so adapters that appear later or change
// address are picked up without a restart.
void MdnsResponderWin::refreshInterfaces()
{
    if (!m_socket)
        return;
    const QHostAddress group(QString::fromLatin1(kGroup));
    QList<QHostAddress> found;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        if (!qualifies(iface))
            continue;
        const QList<QHostAddress> own = ipv4Addresses(iface);
        if (own.isEmpty())
            continue;
        found += own;
        const QString name = iface.name();
        // The join is tried on each pass, even for interfaces joined before. Joining a group again
        // can fail, and m_joinedInterfaces keeps that expected failure out of the log.
        if (m_socket->joinMulticastGroup(group, iface)) {
            if (!m_joinedInterfaces.contains(name)) {
                m_joinedInterfaces.insert(name);
                qInfo().noquote() << QStringLiteral("mDNS(win): joined 224.0.0.251 on '%1'").arg(iface.humanReadableName());
            }
        } else if (!m_joinedInterfaces.contains(name)) {
            qWarning().noquote() << QStringLiteral("mDNS(win): join 224.0.0.251 on '%1' FAILED (%2) - we will not "
                                                   "hear queries on this interface")
                                        .arg(iface.humanReadableName(), m_socket->errorString());
        }
    }
    // Order counts in this comparison as well. On a change, the unsolicited response carries the
    // flush bit and replaces the old addresses in receivers' caches.
    if (found != m_addresses) {
        m_addresses = found;
        if (m_running)
            send(buildResponse(false, true));
    }
}

// A multicast datagram leaves through one interface only, so the packet is sent once per usable
// interface, with the outgoing interface switched before each write.
void MdnsResponderWin::send(const QByteArray &packet)
{
    if (!m_socket || packet.isEmpty())
        return;
    const QHostAddress group(QString::fromLatin1(kGroup));
    bool any = false;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        if (!qualifies(iface) || ipv4Addresses(iface).isEmpty())
            continue;
        any = true;
        m_socket->setMulticastInterface(iface);
        const qint64 written = m_socket->writeDatagram(packet, group, kPort);
        if (written < 0) {
            qWarning().noquote() << QStringLiteral("mDNS(win): TX FAILED on '%1': %2")
                                        .arg(iface.humanReadableName(), m_socket->errorString());
        } else {
            const QNetworkInterface applied = m_socket->multicastInterface();
            qDebug().noquote() << QStringLiteral("mDNS(win): TX %1/%2 bytes via '%3' (applied '%4')")
                                      .arg(written)
                                      .arg(packet.size())
                                      .arg(iface.humanReadableName(),
                                           applied.isValid() ? applied.humanReadableName() : QStringLiteral("<invalid>"));
        }
    }
    // With no usable interface the packet still goes out once, on whichever one the system picks.
    if (!any) {
        const qint64 written = m_socket->writeDatagram(packet, group, kPort);
        qWarning().noquote() << QStringLiteral("mDNS(win): TX %1 bytes on OS DEFAULT route (no interface qualified)%2")
                                    .arg(written)
                                    .arg(written < 0 ? QStringLiteral(" ERROR: ") + m_socket->errorString() : QString());
    }
}

// Returns 0 for nothing of ours, 1 for a question about a service or the host, and 2 when the
// service types are asked for, so that the answer includes the enumeration records.
int MdnsResponderWin::matchQuery(const QByteArray &datagram, const QByteArray &hostLabel,
                                  const QList<MdnsService> &services)
{
    // 12 bytes is the fixed DNS header; the first question starts right behind it.
    if (datagram.size() < 12)
        return 0;
    const auto *bytes = reinterpret_cast<const uchar *>(datagram.constData());
    const quint16 flags = qFromBigEndian<quint16>(bytes + 2);
    const quint16 questions = qFromBigEndian<quint16>(bytes + 4);
    // The top flag bit marks a response. Ignoring those keeps responders from answering each
    // other's announcements.
    if ((flags & 0x8000) || questions == 0)
        return 0;

    const Labels host = hostName(hostLabel);
    int offset = 12;
    int result = 0;
    Labels name;
    for (int q = 0; q < questions && offset < datagram.size(); ++q) {
        // A damaged question ends the scan, but matches found before it still count. The loop is
        // bound by the data as well as by the claimed number of questions.
        if (!readName(datagram, offset, name) || offset + 4 > datagram.size())
            break;
        const quint16 type = qFromBigEndian<quint16>(bytes + offset);
        // Skips type and class, two bytes each; the class is not looked at.
        offset += 4;
        if (sameName(name, enumerationName())) {
            result = 2;
            continue;
        }
        bool hit = false;
        for (const MdnsService &service : services) {
            if (sameName(name, typeName(service)) || sameName(name, instanceName(service))) {
                hit = true;
                break;
            }
        }
        // Service names match for any record type, the host name only for A or ANY: a query for
        // its IPv6 address gets no answer.
        if (!hit && sameName(name, host) && (type == kTypeA || type == kTypeAny))
            hit = true;
        // Never lowers a 2 from an earlier question.
        if (hit && result == 0)
            result = 1;
    }
    return result;
}

void MdnsResponderWin::onDatagrams()
{
    // Drains the queue, since one readyRead can stand for several datagrams. The answer goes to
    // the multicast group, not to the sender alone.
    while (m_socket && m_socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket->receiveDatagram();
        const int match = matchQuery(datagram.data(), m_hostLabel, m_services);
        if (match > 0)
            send(buildResponse(false, match == 2));
    }
}

} // namespace velmarinth
