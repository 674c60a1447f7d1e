/*
 * Decides which picture paths may be used and decodes pictures within a byte budget.
 * confinedPicture compares canonical forms, so links are resolved before isWithin looks at plain
 * text. It accepts absolute paths only, which resolveAgainst can supply from a folder. The
 * decoders open the file themselves and report a refusal as a null image.
 */
#include "recording/archive/ArchivePaths.h"

#include "foundation/SettingsStore.h"
#include "recording/edit/SessionFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <filesystem>
#include <system_error>

namespace velmarinth::recording::archive {

QString sessionsRoot()
{
    return SettingsStore::instance().sessionsFolder();
}

QString canonicalFolder(const QString &folder)
{
    if (folder.isEmpty())
        return {};
    const QFileInfo info(folder);
    if (!info.isDir())
        return {};
    return info.canonicalFilePath();
}

bool isWithin(const QString &root, const QString &path)
{
    if (root.isEmpty() || path.isEmpty())
        return false;
    if (path == root)
        return true;
    // "/" already ends in the separator, so the test below would look one character too far and
    // refuse "/home".
    if (root == QLatin1String("/"))
        return path.startsWith(QLatin1Char('/'));
    // The separator check keeps siblings out: with root "/a/takes", "/a/takes-old/x.png" shares
    // the prefix but has "-" where "/" is needed.
    return path.startsWith(root) && path.size() > root.size() && path.at(root.size()) == QLatin1Char('/');
}

namespace {

bool withinAny(const QStringList &roots, const QString &canonicalPath)
{
    // A root that does not exist becomes an empty string here, which isWithin refuses, so it
    // admits nothing.
    for (const QString &root : roots) {
        if (isWithin(canonicalFolder(root), canonicalPath))
            return true;
    }
    return false;
}

bool isRegularFile(const QString &canonicalPath)
{
    // With the error code a failed lookup yields false instead of an exception.
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::path(canonicalPath.toStdString()), ec);
}

} // namespace

QString confinedPicture(const QString &path, const QStringList &roots, bool mustExist)
{
    if (path.isEmpty() || path.contains(QChar(0)) || !QDir::isAbsolutePath(path))
        return {};
    const QString cleaned = QDir::cleanPath(path);
    const QFileInfo info(cleaned);
    // exists() follows links, so a dangling link takes the missing-file branch below and is caught
    // there by isSymLink().
    if (info.exists()) {
        const QString target = info.canonicalFilePath();
        if (target.isEmpty() || !isRegularFile(target) || !withinAny(roots, target))
            return {};
        return cleaned;
    }
    if (mustExist || info.isSymLink())
        return {};
    // A missing file: its nearest existing folder decides (the path is
    // clean, so no ".." climbs back out from below it).
    QString ancestor = info.absolutePath();
    // Climbs to the nearest existing folder: for "/s/a/b/c.png" with only "/s" on disk it tries
    // "/s/a/b", "/s/a", then "/s".
    while (!ancestor.isEmpty() && !QFileInfo(ancestor).exists() && ancestor != QLatin1String("/"))
        ancestor = QFileInfo(ancestor).absolutePath();
    const QString parent = canonicalFolder(ancestor);
    if (parent.isEmpty() || !withinAny(roots, parent))
        return {};
    return cleaned;
}

QString resolveAgainst(const QString &folder, const QString &path)
{
    if (path.isEmpty())
        return {};
    if (QDir::isAbsolutePath(path))
        return QDir::cleanPath(path);
    return QDir::cleanPath(folder + QLatin1Char('/') + path);
}

QImage decodePictureCovering(const QString &path, QSize cover, qint64 *budget)
{
    QFile file;
    if (!openRegularFile(path, file) || cover.isEmpty())
        return {};
    QImageReader reader(&file);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (budget) {
        // Four bytes per pixel, multiplied in 64 bits: 1920 × 1080 counts as 8294400. The size
        // comes from the header, before any pixels are decoded.
        const qint64 bytes = qint64(qMax(size.width(), 0)) * qMax(size.height(), 0) * 4;
        if (!size.isValid() || bytes > *budget)
            return {};
        *budget -= bytes;
    }
    if (size.isValid())
        reader.setScaledSize(size.scaled(cover, Qt::KeepAspectRatioByExpanding));
    return reader.read();
}

QImage decodePicture(const QString &path, qint64 *budget)
{
    // The picture was a regular file when its path was checked; a FIFO
    // that took its name since is refused, not waited on.
    QFile file;
    if (!openRegularFile(path, file))
        return {};
    QImageReader reader(&file);
    reader.setAutoTransform(true);
    if (budget) {
        const QSize size = reader.size();
        const qint64 bytes = qint64(qMax(size.width(), 0)) * qMax(size.height(), 0) * 4;
        if (!size.isValid() || bytes > *budget)
            return {};
        // The estimate above only admits the picture; the charge is the decoded image's real size,
        // so a failed read costs nothing.
        QImage image = reader.read();
        *budget -= image.sizeInBytes();
        return image;
    }
    return reader.read();
}

} // namespace velmarinth::recording::archive
