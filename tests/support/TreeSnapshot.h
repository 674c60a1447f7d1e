#pragma once
// A folder as it stands on disk, for tests that must show nothing in it (or
// outside it) was read through, written or replaced.

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>
#include <QList>
#include <QMap>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmarinth::test {

// Every entry below `dir` as it stands on disk, links not followed, names
// as raw bytes: type, size, modification time, link target and a hash of
// the contents (a FIFO is never opened; a large file is hashed over its
// first 4 MB, its size and time covering the rest).
inline QMap<QByteArray, QByteArray> snapshotTree(const QByteArray &dir, const QByteArray &prefix = QByteArray())
{
    QMap<QByteArray, QByteArray> tree;
    DIR *d = ::opendir(dir.constData());
    if (!d)
        return tree;
    while (dirent *e = ::readdir(d)) {
        const QByteArray name(e->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray path = dir + '/' + name;
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0) {
            tree.insert(prefix + name, "vanished");
            continue;
        }
        QByteArray what = QByteArray::number(st.st_mode, 8) + ' ' + QByteArray::number(qint64(st.st_size)) + ' '
            + QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.' + QByteArray::number(qint64(st.st_mtim.tv_nsec));
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(path.constData(), target, sizeof target);
            what += " -> " + QByteArray(target, int(qMax<ssize_t>(n, 0)));
        } else if (S_ISREG(st.st_mode)) {
            const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            QCryptographicHash hash(QCryptographicHash::Sha256);
            QByteArray chunk(1 << 16, Qt::Uninitialized);
            qint64 left = 4 << 20;
            while (fd >= 0 && left > 0) {
                const ssize_t n = ::read(fd, chunk.data(), size_t(qMin<qint64>(chunk.size(), left)));
                if (n <= 0)
                    break;
                hash.addData(QByteArrayView(chunk.constData(), n));
                left -= n;
            }
            if (fd >= 0)
                ::close(fd);
            what += ' ' + hash.result().toHex();
        }
        tree.insert(prefix + name, what);
        if (S_ISDIR(st.st_mode))
            tree.insert(snapshotTree(path, prefix + name + '/'));
    }
    ::closedir(d);
    return tree;
}

// What differs between two snapshots of one folder, an entry a line
// ("name: before -> after", "(none)" for a missing side).
inline QList<QByteArray> treeChanges(const QMap<QByteArray, QByteArray> &before,
                                     const QMap<QByteArray, QByteArray> &after)
{
    QList<QByteArray> changes;
    QMap<QByteArray, QByteArray> all = before;
    all.insert(after);
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        const QByteArray was = before.value(it.key(), "(none)");
        const QByteArray is = after.value(it.key(), "(none)");
        if (was != is)
            changes << it.key() + ": " + was + " -> " + is;
    }
    return changes;
}

} // namespace velmarinth::test
