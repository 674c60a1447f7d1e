#pragma once
// Which local user owns the other end of a TCP connection made over the
// loopback interface. SO_PEERCRED answers only for Unix sockets; for TCP the
// kernel's socket table knows the owner of the connecting socket: it is
// asked for that one socket (sock_diag over netlink), and /proc/net/tcp is
// read when netlink is not available. Any thread.

#include <QHostAddress>

#include <optional>

#include <sys/types.h>

namespace velmarinth::platform {

// The uid owning the IPv4 TCP socket bound to `peer`:`peerPort` and connected
// to `local`:`localPort` (the client side of a connection we accepted);
// nothing when no such socket is found.
std::optional<uid_t> tcpPeerOwner(const QHostAddress &local, quint16 localPort, const QHostAddress &peer,
                                  quint16 peerPort);

// The same, from the text of /proc/net/tcp (the fallback; tests feed it).
std::optional<uid_t> tcpPeerOwnerFromProcTable(const QByteArray &table, const QHostAddress &local,
                                               quint16 localPort, const QHostAddress &peer, quint16 peerPort);

} // namespace velmarinth::platform
