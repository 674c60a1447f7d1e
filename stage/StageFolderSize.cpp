#include "stage/StageFolderSize.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace velmarinth::stage {

qint64 folderSizeBytes(const QString &path, const std::atomic<bool> *stop)
{
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return 0;
    // NoSymLinks keeps links out of both the sum and the walk (a link to a
    // parent folder would otherwise loop); Hidden keeps dot entries in.
    QDirIterator it(path, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks
                              | QDir::System,
                    QDirIterator::Subdirectories);
    qint64 total = 0;
    while (it.hasNext()) {
        if (stop && stop->load(std::memory_order_relaxed))
            break;
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink() || !info.isFile())
            continue;
        total += info.size();
    }
    return total;
}

} // namespace velmarinth::stage
