/*
 * Writes PCM and silence through a bare file descriptor, with writeAll beneath every write so that
 * short writes are completed and errno is kept. SessionRecorder opens and fills the tracks during
 * the take and closes them before the finishing job, which calls padTo by path to lengthen them.
 */
#include "recording/capture/PcmFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmarinth::recording {
namespace {

bool writeAll(int fd, const char *data, qint64 size, int *error)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // tried again.
            if (errno == EINTR)
                continue;
            *error = errno;
            return false;
        }
        // No progress counts as a full disk; otherwise the loop could spin forever.
        if (n == 0) {
            *error = ENOSPC;
            return false;
        }
        data += n;
        size -= n;
    }
    *error = 0;
    return true;
}

bool writeZeros(int fd, qint64 bytes, int *error)
{
    const QByteArray &block = PcmFile::silenceBlock();
    while (bytes > 0) {
        // 150000 bytes go out as 65536, 65536 and 18928.
        const qint64 chunk = qMin<qint64>(bytes, block.size());
        if (!writeAll(fd, block.constData(), chunk, error))
            return false;
        bytes -= chunk;
    }
    *error = 0;
    return true;
}

} // namespace

PcmFile::~PcmFile()
{
    close();
}

bool PcmFile::open(const QString &path)
{
    // Reopening would otherwise leak the earlier descriptor.
    close();
    const QByteArray name = QFile::encodeName(path);
    do {
        // O_NOFOLLOW refuses a link at the file's own name, and O_CLOEXEC keeps the descriptor out
        // of programs started meanwhile, such as ffmpeg.
        m_fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    } while (m_fd < 0 && errno == EINTR);
    m_error = m_fd < 0 ? errno : 0;
    return m_fd >= 0;
}

void PcmFile::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Makes a second close, such as the destructor's, do nothing.
    m_fd = -1;
}

bool PcmFile::write(const char *data, qint64 size)
{
    if (m_fd < 0) {
        m_error = EBADF;
        return false;
    }
    return writeAll(m_fd, data, size, &m_error);
}

bool PcmFile::writeSilence(qint64 bytes)
{
    if (m_fd < 0) {
        m_error = EBADF;
        return false;
    }
    return writeZeros(m_fd, bytes, &m_error);
}

QString PcmFile::errorText() const
{
    return QString::fromLocal8Bit(std::strerror(m_error));
}

bool PcmFile::padTo(const QString &path, qint64 targetBytes, int *error)
{
    int dummy = 0;
    int &err = error ? *error : dummy;
    err = 0;
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do {
        // Without O_CREAT a missing track is an error, and O_APPEND puts the zeros after the
        // existing sound.
        fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        err = errno;
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok)
        err = errno;
    else if (st.st_size < targetBytes)
        ok = writeZeros(fd, targetBytes - st.st_size, &err);
    ::close(fd);
    return ok;
}

const QByteArray &PcmFile::silenceBlock()
{
    static const QByteArray block(65536, '\0');
    return block;
}

} // namespace velmarinth::recording
