#pragma once
// Places a recorder's picture on its canvas: scaled to the canvas with the
// recorder's aspect rule (fitted with bars, or filling it and cropped),
// centred, the rest in the fill colour.
//
// The common phone picture is several times the canvas. Opaque pictures are
// scaled once with Qt's smooth (area) scaler, brought to the canvas format
// at canvas size, and their rows copied into the canvas: no paint pass, and
// never a non-premultiplied target, which made each draw convert pixels.
// Pictures with an alpha channel are drawn over the fill as before.
//
// Threads: one owner thread (the recorder's).

#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>

namespace velmarinth::recording::sidecar {

// Where a picture of `picture` size lands on `canvas` under `mode`:
// `target` is the canvas part it covers, `source` the part of the scaled
// picture (of `scaled` size) shown there.
struct Placement {
    QSize scaled;
    QRect source;
    QRect target;
};
Placement placePicture(const QSize &picture, const QSize &canvas, Qt::AspectRatioMode mode);

class PictureFitter {
public:
    // Redraws all of `canvas` (whose size and format stay) from `picture`;
    // a null picture leaves only the fill.
    void fit(const QImage &picture, QImage &canvas, Qt::AspectRatioMode mode, const QColor &fill, bool antialias);

    // Whether the last fit copied rows instead of painting (for tests).
    bool lastCopiedRows() const { return m_lastCopiedRows; }

private:
    bool m_lastCopiedRows = false;
};

} // namespace velmarinth::recording::sidecar
