#pragma once
// Helpers for the composite frame tests: projects with every layer, flat and
// patterned source pictures, frames from the renderer, pixel probes, and
// ffmpeg's psnr filter as the outside judge of two pictures.

#include "recording/edit/SmartComposite.h"
#include "recording/render/CompositeRenderer.h"

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

#include <memory>

namespace velmarinth::test::render {

using namespace velmarinth::recording;

// A smart-capture project of a 1920x1080 recording with nothing switched on
// but what the defaults hold, the cursor off.
SmartProject plainProject();
std::shared_ptr<const SmartComposite> makeComposite(SmartProject project, QList<CursorSample> cursor = {});

// Pictures (RGB32).
QImage flatImage(int width, int height, QRgb colour);
// Left half `left`, right half `right`.
QImage halvesImage(int width, int height, QRgb left, QRgb right);
// Black and white squares of `cell` pixels.
QImage checkerImage(int width, int height, int cell);
// Colour bars and gradients: a picture with detail everywhere.
QImage detailImage(int width, int height, int phase = 0);

// The four layer images of a frame; the overlay made from the composite
// when `withOverlay` (at the video rectangle's size).
struct Layers {
    QImage images[4];
};
Layers layersFor(const SmartComposite &composite, double t, QSize output, const QImage &screen,
                 const QImage &camera = {}, const QImage &iphone = {}, MarksOverlayCache *overlay = nullptr);

// renderSmartFrame into a fresh RGB32 target.
QImage renderFrame(const SmartComposite &composite, double t, QSize output, const Layers &layers);

// The normalised rectangle n mapped into r.
QRectF mapRect(const RectN &n, const QRectF &r);

// Largest difference of R, G and B.
int colourDistance(QRgb a, QRgb b);
QString rgbText(QRgb c);

// Mean and variance of the grey level over a rectangle.
double greyVariance(const QImage &image, const QRect &rect);

// ffmpeg's psnr filter over two PNG files ("average"); 1000 for identical
// pictures, -1 when ffmpeg fails.
double ffmpegPsnr(const QString &pngA, const QString &pngB, QString *log = nullptr);

// Where to keep pictures for a look: VELMARINTH_RENDER_SHOTS, else empty.
QString shotsFolder();

// A PNG whose header claims width x height (no pixel data to speak of).
QByteArray pngHeaderClaiming(int width, int height);

} // namespace velmarinth::test::render

#define COMPARE_COLOUR(actual, expected, tolerance)                                                                 \
    do {                                                                                                           \
        const QRgb a_ = (actual);                                                                                  \
        const QRgb e_ = (expected);                                                                                \
        QVERIFY2(velmarinth::test::render::colourDistance(a_, e_) <= (tolerance),                                  \
                 qPrintable(velmarinth::test::render::rgbText(a_) + QStringLiteral(" != ")                           \
                            + velmarinth::test::render::rgbText(e_)));                                             \
    } while (false)
