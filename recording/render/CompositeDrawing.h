#pragma once
// The drawing that the composite frame renderer and the device raster share:
// the layer order and geometry of a smart-capture frame, the camera bubble,
// the cursor and its click ripple, the blur boxes and the caption box. Each
// path supplies what it paints its own way (background caching, where the
// annotation overlay comes from) through CompositeLayerSteps, so both paths
// draw the same frame from the same code.
//
// Stateless apart from what the caller passes in; safe on any thread that
// owns its painter.

#include "recording/edit/SmartComposite.h"

#include <QFont>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QStringList>

class QPainter;

namespace velmarinth::recording {

// Fill of a frame outside the video rectangle and of a frame without a screen.
inline constexpr QRgb kFrameClearColor = 0xff0b0b0f; // rgb(11, 11, 15)

// What a path paints in its own way.
class CompositeLayerSteps {
public:
    virtual ~CompositeLayerSteps() = default;
    // Background over `video` and the shadow under `content`.
    virtual void background(QPainter &painter, const QRectF &video, const QRectF &content,
                            const BackgroundSettings &settings, const QString &style, QPointF p1, QPointF p2) = 0;
    // The annotation overlay over `video` (nothing when there is none).
    virtual void overlay(QPainter &painter, const QRectF &video) = 0;
};

// Every layer below the blurs, in order: background and shadow, the zoomed
// screen in its rounded content rectangle, the iPhone, the overlay, the
// camera, the cursor and the click ripple. False when nothing was drawn
// (null screen, empty video rectangle) or when the project is not a
// smart-capture project (then the plain fitted screen was drawn); true when
// the caller is to add blurs and captions.
bool paintCompositeLayers(QPainter &painter, const QRectF &videoRect, const SmartComposite &composite, double t,
                          const QImage &screen, const QImage &camera, const QImage &iphone,
                          CompositeLayerSteps &steps);

// The content rectangle: the background's padded rectangle mapped into the
// video rectangle, or the video rectangle with the background off.
QRectF compositeContentRect(const SmartComposite &composite, const QRectF &videoRect);

// One blur of the frame in device pixels.
struct BlurBox {
    QRect rect;
    int radius = 0;
};
// The blur items active at t, placed on the video rectangle and scaled by the
// pixel ratio; items 1 pixel wide or high or less are left out.
QList<BlurBox> blurBoxesAt(const SmartComposite &composite, double t, const QRectF &videoRect, double pixelRatio);

// The caption font: "mono" Consolas, "serif" Georgia, others Segoe UI (each
// through fontconfig's stand-ins), semi-bold, at a whole pixel size of at
// least 1.
QFont captionFont(const QString &name, double pixelSize);

// The chosen caption font of one caption box, kept while the lines, the font
// key and the box size stay the same.
struct CaptionFontCache {
    bool valid = false;
    QStringList lines;
    QString fontKey;
    double width = 0.0;
    double height = 0.0;
    QFont font;
    double lineHeight = 0.0;
    int builds = 0; // times the font was chosen anew
};

// The caption box of `layout` over the video rectangle: the rounded dark
// pill and the centred lines, the font shrunk (never below 8 pixels) until
// the widest line fits. `cache` may be null.
void paintCaption(QPainter &painter, const QRectF &videoRect, const CaptionLayout &layout, CaptionFontCache *cache);

} // namespace velmarinth::recording
