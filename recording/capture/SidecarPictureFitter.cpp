/*
 * Scales a picture onto a canvas, centred, and covers what is left with a fill colour. The
 * placement is worked out first as a pair of equal-sized rectangles, one on the canvas and one in
 * the scaled picture. Opaque pictures on 32-bit canvases are then copied row by row and only the
 * margins are filled; other cases fill the whole canvas and paint over it.
 */
#include "recording/capture/SidecarPictureFitter_p.h"

#include <QPainter>

#include <cstring>

namespace velmarinth::recording::sidecar {

Placement placePicture(const QSize &picture, const QSize &canvas, Qt::AspectRatioMode mode)
{
    Placement p;
    if (picture.isEmpty() || canvas.isEmpty())
        return p;
    p.scaled = picture.scaled(canvas, mode);
    // Integer scaling can round a side to zero: 2000 x 1 kept within 960 x 960 gives 960 x 0, so
    // the target stays empty.
    if (p.scaled.isEmpty())
        return p;
    const QPoint at((canvas.width() - p.scaled.width()) / 2, (canvas.height() - p.scaled.height()) / 2);
    p.target = QRect(at, p.scaled).intersected(QRect(QPoint(), canvas));
    // With 1920 x 1080 expanded over 960 x 960, scaled is 1706 x 960 and the offset -373, so
    // source starts at x = 373.
    p.source = p.target.translated(-at);
    return p;
}

namespace {

void fillOutside(QImage &canvas, const QRect &target, const QColor &fill)
{
    const QRect all(QPoint(), canvas.size());
    if (target == all)
        return;
    if (target.isEmpty()) {
        canvas.fill(fill);
        return;
    }
    QPainter painter(&canvas);
    // Source mode replaces the pixels, so a translucent fill does not blend with the canvas's old
    // contents.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(QRect(0, 0, all.width(), target.top()), fill);
    painter.fillRect(QRect(0, target.bottom() + 1, all.width(), all.height() - target.bottom() - 1), fill);
    painter.fillRect(QRect(0, target.top(), target.left(), target.height()), fill);
    painter.fillRect(QRect(target.right() + 1, target.top(), all.width() - target.right() - 1, target.height()), fill);
}

} // namespace

void PictureFitter::fit(const QImage &picture, QImage &canvas, Qt::AspectRatioMode mode, const QColor &fill,
                        bool antialias)
{
    m_lastCopiedRows = false;
    if (picture.isNull()) {
        canvas.fill(fill);
        return;
    }
    const Placement placement = placePicture(picture.size(), canvas.size(), mode);
    if (!picture.hasAlphaChannel() && !placement.target.isEmpty() && canvas.depth() == 32) {
        QImage scaled = picture.scaled(placement.scaled, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // The rows are copied as raw bytes, so both images must share one pixel layout.
        if (scaled.format() != canvas.format())
            scaled = std::move(scaled).convertToFormat(canvas.format());
        if (scaled.size() == placement.scaled && scaled.depth() == 32) {
            const QRect &s = placement.source;
            const QRect &t = placement.target;
            const std::size_t rowBytes = std::size_t(t.width()) * 4;
            for (int y = 0; y < t.height(); ++y)
                std::memcpy(canvas.scanLine(t.top() + y) + std::size_t(t.left()) * 4,
                            scaled.constScanLine(s.top() + y) + std::size_t(s.left()) * 4, rowBytes);
            fillOutside(canvas, t, fill);
            m_lastCopiedRows = true;
            return;
        }
    }
    // Transparent parts of the picture let this fill show through.
    canvas.fill(fill);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (antialias)
        painter.setRenderHint(QPainter::Antialiasing);
    const QImage placed = picture.scaled(canvas.size(), mode, Qt::SmoothTransformation);
    painter.drawImage((canvas.width() - placed.width()) / 2, (canvas.height() - placed.height()) / 2, placed);
}

} // namespace velmarinth::recording::sidecar
