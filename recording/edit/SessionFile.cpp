/*
 * Decides which names in a session folder may be used, reads such files whole under a size limit,
 * and replaces JSON files without destroying content that could not be read. sessionFilePath does
 * the folder check; the functions that take a path do not repeat it, so a name that comes out of a
 * session has to go through it first. Reads run from openRegular through FileBytes to
 * readJsonObjectFile, which turns the status into a state with a reason. Writes ask
 * canReplaceJsonFile first and then go through a temporary file.
 */
#include "recording/edit/SessionFile.h"

#include "platform/fs/SaveFile.h"
#include "recording/edit/JsonScanner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStorageInfo>

#include <QScopeGuard>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmarinth::recording {
namespace {

// Both paths must be canonical already, since this compares text only. The slash test keeps root
// "/a/take" from accepting "/a/take2/x", and the root itself does not count as inside.
bool isInside(const QString &root, const QString &path)
{
    return path.startsWith(root) && path.size() > root.size() && path.at(root.size()) == QLatin1Char('/');
}

// Accepts the four white space characters JSON allows. An empty array counts as blank.
bool isBlank(const QByteArray &bytes)
{
    for (char c : bytes) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return false;
    }
    return true;
}

// The fast check first; the document parser only has the last word on a
// text the check refused, so both always agree with how files are loaded.
bool holdsJsonObject(const QByteArray &bytes)
{
    if (jsonTextIsObject(bytes.constData(), bytes.size()))
        return true;
    return QJsonDocument::fromJson(bytes).isObject();
}

} // namespace

// Checks the name as text first, then what it resolves to on disk: the file itself when something
// is there, its parent folder when nothing is.
QString sessionFilePath(const QString &folder, const QString &name)
{
    // A NUL would end the name early in the C calls that open the file, so the path checked and
    // the path opened could differ.
    if (folder.isEmpty() || name.isEmpty() || QDir::isAbsolutePath(name) || name.contains(QChar(0)))
        return {};
    const QStringList parts = name.split(QLatin1Char('/'));
    // Whole components are compared, so a name like "a..b" passes. This has to come before
    // cleanPath, which would fold ".." away and hide it.
    for (const QString &part : parts) {
        if (part == QLatin1String(".."))
            return {};
    }
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty())
        return {};
    const QString path = QDir::cleanPath(root + QLatin1Char('/') + name);
    const QFileInfo info(path);
    // exists() follows links and is false for a link whose target is gone; isSymLink catches that
    // case, and the empty canonical target then refuses it.
    if (info.exists() || info.isSymLink()) {
        const QString target = info.canonicalFilePath();
        if (target.isEmpty() || !isInside(root, target))
            return {};
        // Returns the path under the canonical folder, with a link inside the folder left
        // unresolved.
        return path;
    }
    // The parent must exist, so "new/x.json" is refused while there is no folder "new". Equality
    // with root is tested separately because isInside excludes the root itself.
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (parent.isEmpty() || (parent != root && !isInside(root, parent)))
        return {};
    return path;
}

namespace {

// Opens `name` for reading when it is a regular file, and -1 with the
// status and reason otherwise. A FIFO or device would block the reader or
// never end: the type is checked before opening, so such a file is never
// opened at all, and again on what was opened, since the name may have
// been given to a FIFO in between (opening without blocking returns at
// once even for a FIFO nobody writes to). The descriptor blocks again.
int openRegular(const QByteArray &name, struct stat &opened, FileBytes::Status &status, QString &error)
{
    auto fail = [&](FileBytes::Status why, const QString &text) {
        status = why;
        error = text;
        return -1;
    };
    // Only ENOENT becomes Missing. The difference matters because callers take Missing as leave to
    // create the file, while a file hidden by a permission error must not be taken for absent.
    auto failErrno = [&](int code) {
        return code == ENOENT ? fail(FileBytes::Status::Missing, QStringLiteral("no such file"))
                              : fail(FileBytes::Status::Unreadable, qt_error_string(code));
    };
    struct stat before {};
    if (::stat(name.constData(), &before) != 0)
        return failErrno(errno);
    if (!S_ISREG(before.st_mode))
        return fail(FileBytes::Status::NotRegular, QStringLiteral("not a regular file"));
    int fd = -1;
    do {
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return failErrno(errno);
    // Closes the descriptor on each failing return below. The return value is built before the
    // guard runs, so errno has been read by the time close could change it.
    auto closeFd = qScopeGuard([fd] { ::close(fd); });
    if (::fstat(fd, &opened) != 0)
        return failErrno(errno);
    if (!S_ISREG(opened.st_mode))
        return fail(FileBytes::Status::NotRegular, QStringLiteral("not a regular file"));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return failErrno(errno);
    // From here the descriptor belongs to the caller, who has to close it.
    closeFd.dismiss();
    status = FileBytes::Status::Ok;
    return fd;
}

} // namespace

bool openRegularFile(const QString &path, QFile &file, QString *errorText)
{
    struct stat opened {};
    FileBytes::Status status = FileBytes::Status::Ok;
    QString error;
    const int fd = openRegular(QFile::encodeName(path), opened, status, error);
    if (fd < 0) {
        if (errorText)
            *errorText = error;
        return false;
    }
    // With AutoCloseHandle the QFile closes the descriptor once it has been opened on it; when
    // that fails, it is closed here instead.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        if (errorText)
            *errorText = file.errorString();
        return false;
    }
    return true;
}

// The object can be reused: each call first drops the earlier bytes and error. With any status but
// Ok the bytes are left empty.
FileBytes::Status FileBytes::open(const QString &path, qint64 maxBytes)
{
    m_bytes.clear();
    m_error.clear();
    struct stat opened {};
    Status status = Status::Ok;
    const int fd = openRegular(QFile::encodeName(path), opened, status, m_error);
    if (fd < 0)
        return status;
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    const qint64 size = qint64(opened.st_size);
    // Tested before the buffer is allocated, so an oversized file costs no memory. A file of
    // exactly maxBytes is accepted.
    if (size > maxBytes) {
        m_error = QStringLiteral("%1 bytes, more than the %2 bytes such a file may have").arg(size).arg(maxBytes);
        return Status::TooLarge;
    }
    m_bytes = QByteArray(qsizetype(size), Qt::Uninitialized); // exactly the size; resize() would add growth room
    qint64 done = 0;
    // read may return less than asked for, so the loop goes on from what has arrived. The size was
    // taken at opening; bytes appended later are not read.
    while (done < size) {
        const ssize_t n = ::read(fd, m_bytes.data() + done, size_t(size - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_error = qt_error_string(errno);
            m_bytes.clear();
            return Status::Unreadable;
        }
        if (n == 0)
            break; // cut short meanwhile; the text will not parse
        done += n;
    }
    // Cuts off the uninitialised tail after a short read: with 100 bytes expected and 60 received,
    // 60 remain.
    m_bytes.truncate(qsizetype(done));
    return Status::Ok;
}

JsonObjectFile readJsonObjectFile(const QString &path, qint64 maxBytes)
{
    JsonObjectFile out;
    FileBytes bytes;
    switch (bytes.open(path, maxBytes)) {
    case FileBytes::Status::Ok:
        break;
    case FileBytes::Status::Missing:
        out.state = JsonObjectFile::State::Missing;
        out.errorText = bytes.errorText();
        return out;
    case FileBytes::Status::NotRegular:
    case FileBytes::Status::TooLarge:
    case FileBytes::Status::Unreadable:
        out.state = JsonObjectFile::State::Unreadable;
        out.errorText = bytes.errorText();
        return out;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes.bytes(), &error);
    // An empty file ends up here as Malformed, although canReplaceJsonFile allows it to be
    // replaced.
    if (error.error != QJsonParseError::NoError) {
        out.state = JsonObjectFile::State::Malformed;
        out.errorText = QStringLiteral("not valid JSON (%1 at byte %2)").arg(error.errorString()).arg(error.offset);
        return out;
    }
    if (!document.isObject()) {
        out.state = JsonObjectFile::State::Malformed;
        out.errorText = QStringLiteral("the JSON text is not an object");
        return out;
    }
    out.state = JsonObjectFile::State::Object;
    out.object = document.object();
    return out;
}

JsonObjectFile readSessionJsonFile(const QString &folder, const QString &name, qint64 maxBytes)
{
    const QString path = sessionFilePath(folder, name);
    if (!path.isEmpty())
        return readJsonObjectFile(path, maxBytes);
    JsonObjectFile out;
    // sessionFilePath gives no reason for a refusal, so the plain name is looked up again to tell
    // a refused file from an absent one. A link with no target counts as present.
    const QFileInfo info(QDir(folder).filePath(name));
    if (info.exists() || info.isSymLink()) {
        out.state = JsonObjectFile::State::Unreadable;
        out.errorText = QStringLiteral("%1 lies outside %2").arg(name, folder);
    } else {
        out.state = JsonObjectFile::State::Missing;
        out.errorText = QStringLiteral("no such file");
    }
    return out;
}

bool canReplaceJsonFile(const QString &path, QString *whyNot)
{
    FileBytes bytes;
    const FileBytes::Status status = bytes.open(path, kMaxSessionJsonBytes);
    if (status == FileBytes::Status::Missing)
        return true;
    QString reason;
    if (status != FileBytes::Status::Ok)
        reason = bytes.errorText();
    else if (!isBlank(bytes.bytes()) && !holdsJsonObject(bytes.bytes()))
        reason = QStringLiteral("it holds no readable JSON object");
    if (reason.isEmpty())
        return true;
    if (whyNot)
        *whyNot = QStringLiteral("%1 was left as it is: %2").arg(path, reason);
    return false;
}

bool writeJsonObjectFile(const QString &path, const QJsonObject &object, QString *errorText)
{
    return writeJsonTextFile(path, QJsonDocument(object).toJson(QJsonDocument::Indented), errorText);
}

namespace {

// Why `bytes` could not be written to `path`. A write that ran out of room
// often fails without a reason of its own ("Unknown error"): the user is
// told the disk is full, with the folder named.
QString writeFailure(const QString &path, const QFileDevice &file, qint64 bytes)
{
    const QString folder = QFileInfo(path).absolutePath();
    const QStorageInfo storage(folder);
    // Judged by the whole text: with 1000 bytes free and a text of 4096, the disk is reported as
    // full, whatever error the file itself gives.
    if (storage.isValid() && storage.bytesAvailable() < bytes)
        return QStringLiteral("cannot write %1: the disk holding %2 is full").arg(path, folder);
    return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
}

} // namespace


bool writeJsonTextFile(const QString &path, const QByteArray &text, QString *errorText)
{
    QString why;
    if (!canReplaceJsonFile(path, &why)) {
        if (errorText)
            *errorText = why;
        return false;
    }
    // QSaveFile writes to a temporary file, so each early return below leaves the old content of
    // path in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (errorText)
            *errorText = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    if (file.write(text) != text.size()) {
        // The reason is read before cancelWriting, while the file still carries the error of the
        // write itself.
        if (errorText)
            *errorText = writeFailure(path, file, text.size());
        file.cancelWriting();
        return false;
    }
    // Buffered data may reach the disk only now, so a full disk can show up here although write()
    // accepted every byte.
    if (!velmarinth::platform::commitSaveFile(file)) {
        if (errorText)
            *errorText = writeFailure(path, file, text.size());
        return false;
    }
    return true;
}

} // namespace velmarinth::recording
