#pragma once
// Helpers for the live view tests: a phone-shaped test picture of flat
// colour blocks (so probes survive scaling and H.264), texture-backed mirror
// frames filled with a picture, a picture encoded by ffmpeg and decoded by
// the mirror decoder, widget grabs and pixel probes.

#include "media/MirrorFrame.h"

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>

class QWidget;

namespace velmarinth::test {

// Four quadrants of flat colours (top-left, top-right, bottom-left,
// bottom-right below) with a white frame 4% of the short side wide.
QImage quadrantPicture(int width, int height);
extern const QColor kQuadTopLeft;
extern const QColor kQuadTopRight;
extern const QColor kQuadBottomLeft;
extern const QColor kQuadBottomRight;

// A pool frame whose texture holds the picture (as the decoder's conversion
// would write it).
media::MirrorFramePtr textureFrame(media::MirrorFramePool &pool, const QImage &picture);

// The picture encoded by ffmpeg (libx264, yuv420p, BT.709) and decoded by the
// mirror decoder; textureRoute chooses texture-backed frames. Null frame on
// failure (the reason is logged).
media::MirrorFramePtr decodedFrame(const QString &dir, const QImage &picture, bool textureRoute);

// The widget as grabbed, in RGB32, at device pixels.
QImage grabImage(QWidget *widget);

// The pixel of a grab (device pixels) at a point in widget coordinates.
QColor pixelAt(const QImage &grab, const QWidget *widget, const QPoint &point);
// A widget rectangle in a grab's device pixels.
QRect deviceRect(const QWidget *widget, const QRect &rect);

// Whether each channel is within tolerance.
bool near(const QColor &a, const QColor &b, int tolerance);
QString describe(const QColor &c);

// The point of a frame-relative position (0..1) inside a picture rectangle.
QPoint inRect(const QRect &r, double fx, double fy);

} // namespace velmarinth::test
