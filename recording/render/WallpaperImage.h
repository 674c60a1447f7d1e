#pragma once
// Reading a background picture (wallpaper) for the composite painters.
//
// The path comes from project.json, a file a user may have been sent, so a
// painter reads only a regular, readable image file, through QImageReader
// with an allocation limit: a FIFO, a device or a decompression bomb named
// there cannot block or exhaust a painter thread. Whether the path belongs
// to the session at all is decided by the callers that know the session
// folder (exports, viewer) before a project reaches a painter.
//
// The functions are stateless and safe from any thread; a WallpaperCache
// belongs to one thread at a time.

#include <QImage>
#include <QSize>
#include <QString>

namespace velmarinth::recording {

// Largest picture a painter decodes, in megabytes of decoded pixels.
inline constexpr int kWallpaperAllocationLimitMb = 128;

// The picture, or a null image with the reason in `why`.
QImage loadWallpaper(const QString &path, QString *why = nullptr);

// The picture scaled (smoothly, aspect kept) to cover `size`, as premultiplied
// ARGB32; null when it cannot be scaled or allocated.
QImage coverScaledWallpaper(const QImage &picture, const QSize &size);

// The wallpaper read and scaled once per path and size. A cache that
// remembers failures does not read a failing path again until another path
// is asked for (the device raster, which would otherwise retry every frame);
// one that does not retries on the next call.
class WallpaperCache {
public:
    explicit WallpaperCache(bool rememberFailures) : m_rememberFailures(rememberFailures) {}

    // The picture for `path` scaled to cover `size`, or null (the reason is
    // in `why` when this call read the file).
    QImage coverPicture(const QString &path, const QSize &size, QString *why = nullptr);
    // Files read so far.
    int reads() const { return m_reads; }

private:
    bool m_rememberFailures;
    QString m_path;
    QSize m_size;
    QImage m_picture;
    bool m_failed = false;
    int m_reads = 0;
};

} // namespace velmarinth::recording
