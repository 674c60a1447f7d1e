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
// Stateless; safe from any thread.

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

} // namespace velmarinth::recording
