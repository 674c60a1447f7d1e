#pragma once
// The box blur computed the plain way, window by window, for comparison
// with the renderer's running sums (tests and the blur benchmark).

#include <QImage>
#include <QPainter>
#include <QRect>

#include <algorithm>

namespace velmarinth::test::render {

// Three passes of radius rad over an ARGB32 image, each a horizontal pass
// into a second buffer and a vertical one back, every window summed anew.
inline void literalBoxBlur3(QImage &image, int rad)
{
    const int w = image.width();
    const int h = image.height();
    QImage buffer(w, h, QImage::Format_ARGB32);
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y) {
            const QRgb *src = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            QRgb *dst = reinterpret_cast<QRgb *>(buffer.scanLine(y));
            for (int x = 0; x < w; ++x) {
                const int lo = std::max(0, x - rad), hi = std::min(x + rad, w - 1);
                int r = 0, g = 0, b = 0;
                for (int i = lo; i <= hi; ++i) {
                    r += qRed(src[i]);
                    g += qGreen(src[i]);
                    b += qBlue(src[i]);
                }
                const int n = hi - lo + 1;
                dst[x] = qRgba(r / n, g / n, b / n, 255);
            }
        }
        for (int x = 0; x < w; ++x) {
            for (int y = 0; y < h; ++y) {
                const int lo = std::max(0, y - rad), hi = std::min(y + rad, h - 1);
                int r = 0, g = 0, b = 0;
                for (int i = lo; i <= hi; ++i) {
                    const QRgb p = reinterpret_cast<const QRgb *>(buffer.constScanLine(i))[x];
                    r += qRed(p);
                    g += qGreen(p);
                    b += qBlue(p);
                }
                const int n = hi - lo + 1;
                reinterpret_cast<QRgb *>(image.scanLine(y))[x] = qRgba(r / n, g / n, b / n, 255);
            }
        }
    }
}

// One rectangle blurred step by step: copy, convert to ARGB32, three passes
// of min(shorter side / 2, radius), convert back, write back.
inline void literalBlurRect(QImage &image, const QRect &rect, int radius)
{
    if (radius <= 0)
        return;
    const QRect work = rect.intersected(image.rect());
    if (work.width() <= 1 || work.height() <= 1)
        return;
    QImage part = image.copy(work).convertToFormat(QImage::Format_ARGB32);
    const int rad = std::min(std::min(work.width(), work.height()) / 2, radius);
    if (rad <= 0)
        return;
    literalBoxBlur3(part, rad);
    const QImage back = part.convertToFormat(image.format());
    if (image.depth() == 32 && back.depth() == 32) {
        for (int y = 0; y < work.height(); ++y)
            std::copy_n(back.constScanLine(y), work.width() * 4, image.scanLine(work.y() + y) + work.x() * 4);
        return;
    }
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(work.topLeft(), back);
}

} // namespace velmarinth::test::render
