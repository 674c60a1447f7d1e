/*
 * Lets an export grow in a hidden partial file beside its target and renames it over the target
 * once it is complete. Creating a partial file also enters it in a JSON record, and
 * replaceWithPartial or discardPartialFile takes it out again. Files left behind by an interrupted
 * run are removed either through that record or by name pattern within a folder. Changes to the
 * record go through one lock, which covers this process only.
 */
#include "recording/export/ExportOutputFile.h"

#include "foundation/AppPaths.h"
#include "platform/fs/SaveFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMutex>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcExportOutput, "velmarinth.recording.exportoutput")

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
                // The kernel prints the mask in octal, so "0022" must be read with base 8.
                const int mask = line.mid(6).trimmed().toInt(&ok, 8);
                if (ok)
                    return mask & 0777;
            }
        }
    }
    // The customary mask, used when the status file or its line cannot be read.
    return 022;
}

QFile::Permissions newFilePermissions()
{
    // A mask of 022 gives 0644. QTemporaryFile creates its file for the owner alone, so a new
    // export would otherwise stay unreadable to others.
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
    // A file that does not exist yet has no canonical path, so its folder is resolved and the name
    // appended. The result is empty when the folder is missing too.
    const QString dir = info.absoluteDir().canonicalPath();
    return dir.isEmpty() ? QString() : dir + QLatin1Char('/') + info.fileName();
}

// The same file under two names (a hard link) has one device and inode.
bool sameFile(const QString &a, const QString &b)
{
    struct stat sa {};
    struct stat sb {};
    // stat follows symbolic links; a path that cannot be examined counts as a different file.
    if (::stat(QFile::encodeName(a).constData(), &sa) != 0 || ::stat(QFile::encodeName(b).constData(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// ".<target name>.<six letters or digits>.part" with the target's suffix
// or none: what makePartialFile creates, and nothing a user would name.
bool isPartialFileName(const QString &name)
{
    static const QRegularExpression partialName(QStringLiteral("^\\..+\\.[A-Za-z0-9]{6}\\.part(\\.[^./]+)?$"));
    return partialName.match(name).hasMatch();
}

// The record of partial files in progress: {"partials": [absolute paths]}.
// One lock for every read-change-write of it in this process.
QMutex g_recordLock;

// The caller holds g_recordLock when the list is to be changed and written back. A missing or
// unparsable record reads as empty, and relative or repeated paths are dropped.
QStringList readRecord(const QString &recordPath)
{
    QFile file(recordPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList paths;
    const QJsonObject record = QJsonDocument::fromJson(file.read(1 << 20)).object();
    const QJsonArray listed = record.value(QLatin1String("partials")).toArray();
    for (const QJsonValue &value : listed) {
        const QString path = value.toString();
        if (!path.isEmpty() && QDir::isAbsolutePath(path) && !paths.contains(path))
            paths << path;
    }
    return paths;
}

// Written whole or not at all; an empty record is removed.
void writeRecord(const QString &recordPath, const QStringList &paths)
{
    if (paths.isEmpty()) {
        QFile::remove(recordPath);
        return;
    }
    QSaveFile file(recordPath);
    const QByteArray text =
        QJsonDocument(QJsonObject {{QStringLiteral("partials"), QJsonArray::fromStringList(paths)}}).toJson();
    // A failure is only logged, so an export does not fail because its record could not be
    // written.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !velmarinth::platform::commitSaveFile(file))
        qCWarning(lcExportOutput).noquote() << "Could not write the record of partial exports" << recordPath
                                            << file.errorString();
}

bool existsAsEntry(const QString &path)
{
    struct stat st {};
    // lstat looks at the entry itself, so a link whose destination is gone still counts as
    // existing.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Adds or drops one entry; entries whose file is gone leave on the way.
void updateRecord(const QString &partialPath, bool add)
{
    const QString recordPath = partialFileRecordPath();
    // Held from the read to the write; otherwise two exports changing the record at once could
    // lose one of the entries.
    QMutexLocker lock(&g_recordLock);
    QStringList paths = readRecord(recordPath);
    const QString path = QFileInfo(partialPath).absoluteFilePath();
    // Removed even when adding, so that a path is listed once at most.
    paths.removeAll(path);
    paths.removeIf([](const QString &listed) { return !existsAsEntry(listed); });
    if (add)
        paths << path;
    writeRecord(recordPath, paths);
}

} // namespace

namespace {

// Creates the empty partial file in the target's own folder, since a rename can replace the target
// only within one file system. Returns an empty string on failure.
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
    // The six X are replaced with random characters and the file is created under a name not yet
    // in use, so two exports to one target do not share a partial file.
    QTemporaryFile file(dir.filePath(QStringLiteral(".%1.XXXXXX.part%2").arg(target.completeBaseName(), suffix)));
    // The file has to outlive this object; it stays on disk to hold the name until it is renamed
    // or discarded.
    file.setAutoRemove(false);
    if (!file.open()) {
        if (error)
            *error = QStringLiteral("Cannot write to %1: %2").arg(dir.path(), file.errorString());
        return {};
    }
    const QString path = file.fileName();
    file.close();
    // Recorded before the caller gets the path, so that an interruption during the export leaves
    // an entry to clean up by.
    updateRecord(path, true);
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
    // These are the English system texts for a full disk and an exceeded quota; a translated
    // message is not recognised.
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
    QStringList removed;
    // Covers the folder and its direct subfolders, no deeper. Linked folders are not followed.
    QStringList folders {folder};
    const QDir top(folder);
    for (const QString &name : top.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden))
        folders << top.filePath(name);
    for (const QString &path : std::as_const(folders)) {
        const QFileInfoList files = QDir(path).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
        for (const QFileInfo &file : files) {
            if (!isPartialFileName(file.fileName()) || file.isSymLink() || !file.isFile())
                continue;
            // A file changed at or after the given time may belong to an export still running and
            // is left alone.
            if (file.lastModified() >= writtenBefore)
                continue;
            if (QFile::remove(file.filePath()))
                removed << file.filePath();
        }
    }
    return removed;
}

void discardPartialFile(const QString &partialPath)
{
    // An export that never got a partial file may call this with an empty path.
    if (partialPath.isEmpty())
        return;
    QFile::remove(partialPath);
    updateRecord(partialPath, false);
}

QString partialFileRecordPath()
{
    return AppPaths::userDataDir() + QStringLiteral("/partial_exports.json");
}

QStringList removeRecordedPartialFiles(const QDateTime &writtenBefore)
{
    const QString recordPath = partialFileRecordPath();
    // Kept through the deletions and the final write, so an entry added meanwhile is not
    // overwritten. The mutex is not recursive: calling updateRecord while holding it would block
    // forever.
    QMutexLocker lock(&g_recordLock);
    const QStringList listed = readRecord(recordPath);
    QStringList kept;
    QStringList removed;
    for (const QString &path : listed) {
        const QFileInfo file(path);
        // Only what is still the program's own partial file: a link or a
        // folder put in its place, or a file renamed there, is left alone.
        if (!isPartialFileName(file.fileName()) || file.isSymLink() || !file.exists())
            continue;
        if (!file.isFile())
            continue;
        if (file.lastModified() >= writtenBefore) {
            kept << path; // an export of this run
            continue;
        }
        // A file that could not be deleted stays listed, so that a later call tries again.
        if (QFile::remove(path))
            removed << path;
        else
            kept << path;
    }
    if (kept != listed)
        writeRecord(recordPath, kept);
    return removed;
}

bool replaceWithPartial(const QString &partialPath, const QString &targetPath, QString *error)
{
    const QFileInfo target(targetPath);
    // Overwriting keeps the permissions of the file being replaced; a new file gets those the
    // umask allows.
    const QFile::Permissions permissions = target.exists() ? QFile::permissions(targetPath) : newFilePermissions();
    // Set before the rename, so that the target does not appear first with the temporary file's
    // narrower permissions. The result is not checked, and saving goes on regardless.
    QFile::setPermissions(partialPath, permissions);
    // rename swaps the target in one step, so readers see either the old file or the complete new
    // one. QFile::rename would refuse an existing target.
    if (std::rename(QFile::encodeName(partialPath).constData(), QFile::encodeName(targetPath).constData()) != 0) {
        // Saved at once, since later calls may change errno.
        const int code = errno;
        if (error)
            *error = QStringLiteral("Could not save the export as %1: %2")
                         .arg(targetPath, QString::fromLocal8Bit(std::strerror(code)));
        // The partial file and its entry remain, leaving the caller to retry or discard it.
        return false;
    }
    updateRecord(partialPath, false);
    return true;
}

// Tells whether writing the output would overwrite one of the files being read. Both sides are
// resolved first, so an output reached through a symbolic link is still matched.
bool outputHitsInput(const QString &outputPath, const QStringList &inputs)
{
    const QString output = canonicalTarget(outputPath);
    // Without an existing folder the output cannot be any of the inputs.
    if (output.isEmpty())
        return false;
    for (const QString &input : inputs) {
        if (input.isEmpty())
            continue;
        const QString canonical = QFileInfo(input).canonicalFilePath();
        if (canonical.isEmpty())
            continue;
        // Equal paths settle most cases; the device and inode test adds hard links, whose
        // canonical paths differ.
        if (canonical == output || sameFile(canonical, output))
            return true;
    }
    return false;
}

} // namespace velmarinth::recording
