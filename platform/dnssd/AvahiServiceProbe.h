#pragma once
// Is the system's mDNS daemon (avahi-daemon) there to publish our services,
// and is it bound to the network? A daemon that runs but holds UDP 5353 only
// on loopback would accept registrations and never publish them, so
// advertisement uses this to choose between Avahi and its own responder.
//
// "Running" means the daemon's pid file names a live avahi-daemon process.
// Its UDP sockets on port 5353 are found in /proc/net/udp: by socket inode
// when the process's descriptors can be read, else by the process's uid.
// Only IPv4 endpoints are examined.
//
// Threads: stateless; blocks the caller for a few file reads.

#include <QByteArray>
#include <QSet>
#include <QString>

namespace velmarinth::platform {

struct BonjourServiceStatus {
    bool running = false;
    // The daemon holds UDP 5353 on at least one IPv4 address outside 127.0.0.0/8.
    bool onLan = false;
    QString detail; // one sentence for the log
};

inline constexpr const char *kAvahiPidFile = "/run/avahi-daemon/pid";

BonjourServiceStatus probeBonjourService();

// Whether process `pid` holds UDP 5353 on an address outside loopback;
// `bound` receives the bound addresses joined with ", " ("nothing" when
// none). Returns false and leaves `bound` alone when the table is unreadable.
bool bonjourBoundOnLan(qint64 pid, QString &bound);

// ---- the pieces, for tests ---------------------------------------------
// The pid of the live avahi-daemon named by `pidFile`, or 0.
qint64 runningAvahiDaemonPid(const QString &pidFile = QString::fromLatin1(kAvahiPidFile),
                             const QString &procRoot = QStringLiteral("/proc"));
// The same decision over a /proc/net/udp text: rows on `port` owned by a
// socket in `inodes` (when non-empty) or else by `uid`.
bool udpTableBoundOnLan(const QByteArray &table, uint uid, const QSet<quint64> &inodes, QString &bound,
                        quint16 port = 5353);

} // namespace velmarinth::platform
