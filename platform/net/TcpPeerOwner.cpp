#include "platform/net/TcpPeerOwner.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace velmarinth::platform {

namespace {

std::optional<uid_t> askSockDiag(quint32 localIp, quint16 localPort, quint32 peerIp, quint16 peerPort)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    // The kernel answers at once; a bound keeps a broken stack from hanging
    // the caller.
    timeval tv {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST; // one socket, looked up by its address pair
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The connecting socket: its source is the peer, its destination us.
    message.request.id.idiag_sport = htons(peerPort);
    message.request.id.idiag_dport = htons(localPort);
    message.request.id.idiag_src[0] = htonl(peerIp);
    message.request.id.idiag_dst[0] = htonl(localIp);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> owner;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel)
        == ssize_t(sizeof message)) {
        alignas(nlmsghdr) char buffer[8192];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            int left = int(got);
            for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY
                    && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    const auto *diag = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
                    if (diag->id.idiag_sport == htons(peerPort) && diag->id.idiag_dport == htons(localPort)
                        && diag->id.idiag_src[0] == htonl(peerIp) && diag->id.idiag_dst[0] == htonl(localIp))
                        owner = diag->idiag_uid;
                    break;
                }
                if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE)
                    break;
            }
        }
    }
    ::close(fd);
    return owner;
}

// "0100007F:1F90": the address in the kernel's byte order as hex, the port in hex.
bool parseEndpoint(const QByteArray &text, quint32 *ip, quint16 *port)
{
    const int colon = text.indexOf(':');
    if (colon != 8)
        return false;
    bool okIp = false;
    bool okPort = false;
    const quint32 raw = text.left(8).toUInt(&okIp, 16);
    const uint p = text.mid(9).toUInt(&okPort, 16);
    if (!okIp || !okPort || p > 0xffff)
        return false;
    *ip = ntohl(raw); // stored as the in-memory word of a network-order address
    *port = quint16(p);
    return true;
}

} // namespace

std::optional<uid_t> tcpPeerOwnerFromProcTable(const QByteArray &table, const QHostAddress &local,
                                               quint16 localPort, const QHostAddress &peer, quint16 peerPort)
{
    bool ok4 = false;
    const quint32 localIp = local.toIPv4Address(&ok4);
    if (!ok4)
        return std::nullopt;
    const quint32 peerIp = peer.toIPv4Address(&ok4);
    if (!ok4)
        return std::nullopt;
    const QList<QByteArray> lines = table.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() < 8)
            continue;
        quint32 srcIp = 0, dstIp = 0;
        quint16 srcPort = 0, dstPort = 0;
        if (!parseEndpoint(fields.at(1), &srcIp, &srcPort) || !parseEndpoint(fields.at(2), &dstIp, &dstPort))
            continue;
        if (srcIp != peerIp || srcPort != peerPort || dstIp != localIp || dstPort != localPort)
            continue;
        bool ok = false;
        const uint uid = fields.at(7).toUInt(&ok);
        if (ok)
            return uid_t(uid);
    }
    return std::nullopt;
}

std::optional<uid_t> tcpPeerOwner(const QHostAddress &local, quint16 localPort, const QHostAddress &peer,
                                  quint16 peerPort)
{
    bool ok4 = false;
    const quint32 localIp = local.toIPv4Address(&ok4);
    if (!ok4)
        return std::nullopt;
    const quint32 peerIp = peer.toIPv4Address(&ok4);
    if (!ok4)
        return std::nullopt;
    if (auto owner = askSockDiag(localIp, localPort, peerIp, peerPort))
        return owner;
    QFile proc(QStringLiteral("/proc/net/tcp"));
    if (!proc.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The table is generated as it is read: readAll, not size().
    return tcpPeerOwnerFromProcTable(proc.readAll(), local, localPort, peer, peerPort);
}

} // namespace velmarinth::platform
