/*
 * Decides whether avahi-daemon can reach the network by following its pid file to its sockets. The
 * probe first confirms that the pid still belongs to the daemon, then collects that process's
 * socket inodes and its uid, and matches both against the kernel's IPv4 UDP table. The table
 * parser works on plain text and takes its owner data as arguments, so it can run without a
 * daemon. Failures on the way count as "not running" or "not on the LAN" and are not reported
 * separately.
 */
#include "platform/dnssd/AvahiServiceProbe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstring>

namespace velmarinth::platform {
namespace {

// An unreadable file and an empty one both give an empty array; the callers here treat them alike.
QByteArray readSmallFile(const QString &path, qint64 limit = 4096)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.read(limit);
}

// The socket inodes among a process's descriptors; empty when they cannot
// be read (another user's process).
QSet<quint64> socketInodes(qint64 pid, const QString &procRoot)
{
    QSet<quint64> inodes;
    QDir fdDir(QStringLiteral("%1/%2/fd").arg(procRoot).arg(pid));
    const QStringList entries = fdDir.entryList(QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        const QString target = QFile::symLinkTarget(fdDir.filePath(entry));
        // The target reads "socket:[12345]"; symLinkTarget makes it absolute.
        const qsizetype open = target.lastIndexOf(QLatin1String("socket:["));
        if (open < 0 || !target.endsWith(QLatin1Char(']')))
            continue;
        bool ok = false;
        // "socket:[" is 8 characters long, and the 9 also takes off the closing bracket. For
        // "/proc/7/fd/socket:[12345]", open is 11 and the size 25, so 5 characters are taken from
        // position 19: "12345".
        const quint64 inode = target.mid(open + 8, target.size() - open - 9).toULongLong(&ok);
        if (ok)
            inodes.insert(inode);
    }
    return inodes;
}

} // namespace

qint64 runningAvahiDaemonPid(const QString &pidFile, const QString &procRoot)
{
    bool ok = false;
    // Trimming removes the newline after the number; an empty or missing file fails the conversion
    // and ends as 0.
    const qint64 pid = readSmallFile(pidFile, 64).trimmed().toLongLong(&ok);
    if (!ok || pid <= 0)
        return 0;
    // A stale pid file may name a process that has since become another program.
    const QByteArray comm = readSmallFile(QStringLiteral("%1/%2/comm").arg(procRoot).arg(pid), 64).trimmed();
    return comm == "avahi-daemon" ? pid : 0;
}

bool udpTableBoundOnLan(const QByteArray &table, uint uid, const QSet<quint64> &inodes, QString &bound, quint16 port)
{
    const QList<QByteArray> lines = table.split('\n');
    // Splitting an empty table still yields one empty line, so the header is what shows that the
    // table was read. Without it, bound stays as the caller set it.
    if (lines.isEmpty() || !lines.first().contains("local_address"))
        return false;
    QStringList addresses;
    bool onLan = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // The columns are padded with spaces; simplified() collapses them so that the field
        // numbers below hold.
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        // sl local rem st queues tr retrnsmt uid timeout inode ...
        if (fields.size() < 10)
            continue;
        const QList<QByteArray> local = fields[1].split(':');
        if (local.size() != 2 || local[0].size() != 8 || local[1].size() != 4)
            continue;
        bool okPort = false, okAddr = false, okUid = false, okInode = false;
        // The port is in hexadecimal: 5353 appears as 14E9.
        const uint rowPort = local[1].toUInt(&okPort, 16);
        // The kernel prints the address as the integer whose memory holds
        // the address bytes in network order.
        const quint32 raw = local[0].toUInt(&okAddr, 16);
        const uint rowUid = fields[7].toUInt(&okUid);
        const quint64 rowInode = fields[9].toULongLong(&okInode);
        if (!okPort || !okAddr || !okUid || !okInode || rowPort != port)
            continue;
        // Inodes identify the process's own sockets, so the uid is consulted only when there are
        // none; by uid, another process of the same user would match as well.
        if (inodes.isEmpty() ? rowUid != uid : !inodes.contains(rowInode))
            continue;
        in_addr address {};
        // Copying the memory unchanged restores network order. On a little-endian machine 0100007F
        // becomes the bytes 7F 00 00 01, which is 127.0.0.1.
        std::memcpy(&address, &raw, 4);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof text);
        const QString dotted = QString::fromLatin1(text);
        if (!addresses.contains(dotted))
            addresses.append(dotted);
        const quint32 hostOrder = ntohl(address.s_addr);
        if ((hostOrder >> 24) != 127)
            onLan = true;
    }
    bound = addresses.isEmpty() ? QStringLiteral("nothing") : addresses.join(QStringLiteral(", "));
    return onLan;
}

bool bonjourBoundOnLan(qint64 pid, QString &bound)
{
    QFile f(QStringLiteral("/proc/net/udp"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // Sockets of this network namespace only; one row is about 130 bytes.
    // The file reports no size, so it is read in pieces, up to a bound.
    QByteArray table;
    while (table.size() < 16 * 1024 * 1024) {
        const QByteArray piece = f.read(64 * 1024);
        if (piece.isEmpty())
            break;
        table += piece;
    }
    struct stat st {};
    const QByteArray procDir = QStringLiteral("/proc/%1").arg(pid).toLocal8Bit();
    // The owner of /proc/<pid> gives the uid for the fallback match; the call fails if the process
    // has exited meanwhile.
    if (::stat(procDir.constData(), &st) != 0)
        return false;
    return udpTableBoundOnLan(table, st.st_uid, socketInodes(pid, QStringLiteral("/proc")), bound);
}

BonjourServiceStatus probeBonjourService()
{
    BonjourServiceStatus status;
    const qint64 pid = runningAvahiDaemonPid();
    if (pid > 0) {
        status.running = true;
        // Preset because bonjourBoundOnLan leaves it alone when it gives up early, and the detail
        // text prints it either way.
        QString bound = QStringLiteral("nothing");
        status.onLan = bonjourBoundOnLan(pid, bound);
        status.detail = status.onLan
            ? QStringLiteral("avahi-daemon is advertising on the LAN (pid %1, bound %2)").arg(pid).arg(bound)
            : QStringLiteral("avahi-daemon is running but NOT on the LAN (pid %1, bound %2) - it has retreated to "
                             "loopback, so registrations would succeed silently and never reach any device")
                  .arg(pid)
                  .arg(bound);
        return status;
    }
    status.detail = QStringLiteral("avahi-daemon is not installed or not running");
    return status;
}

} // namespace velmarinth::platform
