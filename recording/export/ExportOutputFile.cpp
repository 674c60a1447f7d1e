#include "recording/export/ExportOutputFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace velmarinth::recording {
namespace {

// The process's umask, read without changing it (umask(2) can only be read
// by setting it, which races with other threads creating files).
int currentUmask()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const int mask = line.mid(6).trimmed().toInt(&ok, 8);
                if (ok)
                    return mask & 0777;
            }
        }
    }
    return 022;
}

QFile::Permissions newFilePermissions()
{
    const int mode = 0666 & ~currentUmask();
    QFile::Permissions permissions;
    if (mode & 0400)
        permissions |= QFile::ReadOwner;
    if (mode & 0200)
        permissions |= QFile::WriteOwner;
    if (mode & 0040)
        permissions |= QFile::ReadGroup;
    if (mode & 0020)
        permissions |= QFile::WriteGroup;
    if (mode & 0004)
        permissions |= QFile::ReadOther;
    if (mode & 0002)
        permissions |= QFile::WriteOther;
    return permissions;
}

QString canonicalTarget(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists())
        return info.canonicalFilePath();
    const QString dir = info.absoluteDir().canonicalPath();
    return dir.isEmpty() ? QString() : dir + QLatin1Char('/') + info.fileName();
}

// The same file under two names (a hard link) has one device and inode.
bool sameFile(const QString &a, const QString &b)
{
    struct stat sa {};
    struct stat sb {};
    if (::stat(QFile::encodeName(a).constData(), &sa) != 0 || ::stat(QFile::encodeName(b).constData(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

namespace {

QString makePartialFile(const QString &targetPath, QString *error, bool keepSuffix)
{
    const QFileInfo target(targetPath);
    const QDir dir = target.absoluteDir();
    if (!dir.exists()) {
        if (error)
            *error = QStringLiteral("The export folder does not exist: %1").arg(dir.path());
        return {};
    }
    // Hidden, and named after the target so that a leftover is recognisable.
    const QString suffix = keepSuffix && !target.suffix().isEmpty() ? QLatin1Char('.') + target.suffix() : QString();
    QTemporaryFile file(dir.filePath(QStringLiteral(".%1.XXXXXX.part%2").arg(target.completeBaseName(), suffix)));
    file.setAutoRemove(false);
    if (!file.open()) {
        if (error)
            *error = QStringLiteral("Cannot write to %1: %2").arg(dir.path(), file.errorString());
        return {};
    }
    const QString path = file.fileName();
    file.close();
    return path;
}

} // namespace

QString createPartialFile(const QString &targetPath, QString *error)
{
    return makePartialFile(targetPath, error, false);
}

QString createPartialFileKeepingSuffix(const QString &targetPath, QString *error)
{
    return makePartialFile(targetPath, error, true);
}

bool saysDiskFull(const QString &errorOutput)
{
    return errorOutput.contains(QLatin1String("No space left on device"))
        || errorOutput.contains(QLatin1String("Disk quota exceeded"));
}

QString diskFullMessage(const QString &targetPath)
{
    return QStringLiteral("The disk holding %1 is full: the export was not saved.")
        .arg(QFileInfo(targetPath).absolutePath());
}

QStringList removeLeftoverPartialFiles(const QString &folder, const QDateTime &writtenBefore)
{
    // ".<target name>.<six letters or digits>.part" with the target's suffix
    // or none: what makePartialFile creates, and nothing a user would name.
    static const QRegularExpression partialName(QStringLiteral("^\\..+\\.[A-Za-z0-9]{6}\\.part(\\.[^./]+)?$"));
    QStringList removed;
    QStringList folders {folder};
    const QDir top(folder);
    for (const QString &name : top.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden))
        folders << top.filePath(name);
    for (const QString &path : std::as_const(folders)) {
        const QFileInfoList files = QDir(path).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
        for (const QFileInfo &file : files) {
            if (!partialName.match(file.fileName()).hasMatch() || file.isSymLink() || !file.isFile())
                continue;
            if (file.lastModified() >= writtenBefore)
                continue;
            if (QFile::remove(file.filePath()))
                removed << file.filePath();
        }
    }
    return removed;
}

bool replaceWithPartial(const QString &partialPath, const QString &targetPath, QString *error)
{
    const QFileInfo target(targetPath);
    const QFile::Permissions permissions = target.exists() ? QFile::permissions(targetPath) : newFilePermissions();
    QFile::setPermissions(partialPath, permissions);
    if (std::rename(QFile::encodeName(partialPath).constData(), QFile::encodeName(targetPath).constData()) != 0) {
        const int code = errno;
        if (error)
            *error = QStringLiteral("Could not save the export as %1: %2")
                         .arg(targetPath, QString::fromLocal8Bit(std::strerror(code)));
        return false;
    }
    return true;
}

bool outputHitsInput(const QString &outputPath, const QStringList &inputs)
{
    const QString output = canonicalTarget(outputPath);
    if (output.isEmpty())
        return false;
    for (const QString &input : inputs) {
        if (input.isEmpty())
            continue;
        const QString canonical = QFileInfo(input).canonicalFilePath();
        if (canonical.isEmpty())
            continue;
        if (canonical == output || sameFile(canonical, output))
            return true;
    }
    return false;
}

} // namespace velmarinth::recording
