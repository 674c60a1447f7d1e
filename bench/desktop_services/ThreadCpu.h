#pragma once
// CPU time of one named thread of this process, or of another process, read
// from /proc (schedstat: nanoseconds on a CPU), for benchmarks that compare
// a worker thread against an outside program doing the same job.

#include <QDir>
#include <QFile>
#include <QString>

namespace velmarinth::bench {

inline qint64 schedstatNs(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return file.readAll().split(' ').value(0).toLongLong();
}

// The first thread of this process whose name is `name`; -1 when none.
inline qint64 threadCpuNs(const QString &name)
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).trimmed() == name)
            return schedstatNs(tasks.filePath(tid + QStringLiteral("/schedstat")));
    }
    return -1;
}

// Every thread of another process together.
inline qint64 processCpuNs(qint64 pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    qint64 total = 0;
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        total += std::max<qint64>(0, schedstatNs(tasks.filePath(tid + QStringLiteral("/schedstat"))));
    return total;
}

} // namespace velmarinth::bench
