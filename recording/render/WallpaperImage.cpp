/*
 * Turns a wallpaper path into a picture that covers a given size, refusing bad input with a null
 * image instead of an exception. Loading checks the opened descriptor, then the size in the
 * header, then the decoded picture, before scaling produces premultiplied pixels. The cache chains
 * both steps and keeps a single result, so alternating between two paths or sizes reads the file
 * again each time.
 */
#include "recording/render/WallpaperImage.h"

#include "platform/gpu/GpuTypes.h"

#include <QFile>
#include <QImageReader>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmarinth::recording {
namespace {

QImage failed(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return QImage();
}

} // namespace

QImage loadWallpaper(const QString &path, QString *why)
{
    if (path.isEmpty())
        return failed(why, QStringLiteral("no path"));
    // Opened without blocking and checked on the open descriptor, so the file
    // cannot be swapped for a FIFO between a check and the read.
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return failed(why, QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed(why, QStringLiteral("not a regular file"));
    }
    QFile file;
    // Once this open succeeds the QFile owns the descriptor and closes it on every later return.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return failed(why, file.errorString());
    }
    QImageReader reader(&file);
    reader.setAllocationLimit(kWallpaperAllocationLimitMb);
    // Asks for the size before decoding; when the format cannot tell, the size is invalid and only
    // the check after decoding applies.
    const QSize size = reader.size();
    if (size.isValid()
        && (size.width() > platform::gpu::kMaxTextureSide || size.height() > platform::gpu::kMaxTextureSide))
        return failed(why, QStringLiteral("picture too large (%1x%2)").arg(size.width()).arg(size.height()));
    QImage picture = reader.read();
    if (picture.isNull())
        return failed(why, reader.errorString());
    // A header may say one size and the data make another (a GIF's frame
    // larger than its screen): the picture itself is held to the bound.
    if (picture.width() > platform::gpu::kMaxTextureSide || picture.height() > platform::gpu::kMaxTextureSide)
        return failed(why, QStringLiteral("picture too large (%1x%2)").arg(picture.width()).arg(picture.height()));
    return picture;
}

QImage coverScaledWallpaper(const QImage &picture, const QSize &size)
{
    if (picture.isNull() || size.isEmpty())
        return QImage();
    // The overhang is kept, not cropped: a 4000x3000 picture covering 1920x1080 becomes 1920x1440.
    const QSize target = picture.size().scaled(size, Qt::KeepAspectRatioByExpanding);
    // Covering can inflate a thin strip enormously (1000x10 over 1920x1080 gives 108000x1080), so
    // the target is bounded before scaling allocates it.
    if (target.width() > platform::gpu::kMaxTextureSide * 2 || target.height() > platform::gpu::kMaxTextureSide * 2)
        return QImage();
    QImage scaled = picture.scaled(target, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    if (scaled.isNull())
        return QImage();
    return scaled.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage WallpaperCache::coverPicture(const QString &path, const QSize &size, QString *why)
{
    if (!m_picture.isNull() && m_path == path && m_size == size)
        return m_picture;
    // Matches on the path alone, so a new size does not retry either, even if only the scaling
    // failed; `why` stays untouched.
    if (m_failed && m_rememberFailures && m_path == path)
        return QImage();
    m_path = path;
    m_size = QSize();
    m_picture = QImage();
    m_failed = false;
    ++m_reads;
    const QImage picture = loadWallpaper(path, why);
    QImage cover = picture.isNull() ? QImage() : coverScaledWallpaper(picture, size);
    if (cover.isNull()) {
        if (!picture.isNull() && why)
            *why = QStringLiteral("the picture could not be scaled to %1x%2").arg(size.width()).arg(size.height());
        m_failed = true;
        return QImage();
    }
    // Set only on success, together with the picture it describes.
    m_size = size;
    m_picture = std::move(cover);
    return m_picture;
}

} // namespace velmarinth::recording
