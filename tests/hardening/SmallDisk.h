#pragma once
// A small disk for the disk drills: a tmpfs mounted over a temporary folder
// (in the test's private mount namespace, see PrivateMounts.h), filled up to
// a given free space, given its room back or remounted read-only.

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QString>
#include <QTemporaryDir>

#include <sys/mount.h>

namespace velmarinth::test::drills {

inline constexpr qint64 kKiB = 1024;
inline constexpr qint64 kMiB = 1024 * 1024;

class SmallDisk {
public:
    bool mount(qint64 sizeBytes)
    {
        if (!m_dir.isValid())
            return false;
        m_where = QFile::encodeName(m_dir.path());
        const QByteArray options = "size=" + QByteArray::number(sizeBytes) + ",mode=0755";
        m_mounted = ::mount("tmpfs", m_where.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0;
        return m_mounted;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(m_where.constData(), MNT_DETACH);
    }
    QString path() const { return m_dir.path(); }

    // Writes a filler file until about `freeBytes` are left.
    bool fillLeaving(qint64 freeBytes)
    {
        QFile filler(path() + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly))
            return false;
        QStorageInfo storage(path());
        while (storage.bytesAvailable() > freeBytes) {
            const qint64 step = qMin<qint64>(kMiB, storage.bytesAvailable() - freeBytes);
            if (step < 4 * kKiB)
                break;
            if (filler.write(QByteArray(step, 'f')) != step || !filler.flush())
                return false;
            storage.refresh();
        }
        return true;
    }

    // Leaves no room at all: the filler, then small pieces until none fits.
    bool fillUp()
    {
        if (!fillLeaving(0))
            return false;
        QFile rest(path() + QStringLiteral("/rest"));
        if (!rest.open(QIODevice::WriteOnly))
            return false;
        while (rest.write(QByteArray(512, 'r')) == 512 && rest.flush()) {
        }
        return true;
    }

    // Gives back what the fillers took.
    bool makeRoom()
    {
        return QFile::remove(path() + QStringLiteral("/filler"))
            && (!QFileInfo::exists(path() + QStringLiteral("/rest")) || QFile::remove(path() + QStringLiteral("/rest")));
    }

    bool makeReadOnly()
    {
        return ::mount(nullptr, m_where.constData(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr)
            == 0;
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_where;
    bool m_mounted = false;
};

} // namespace velmarinth::test::drills
