#pragma once
// Paints one frame of an edited recording with QPainter: the background
// behind the padded, rounded screen picture with its shadow, the zoomed
// screen, the iPhone layer, the annotation overlay, the camera bubble, the
// cursor with its click ripple, the blurred rectangles and the caption box,
// all at one time t (seconds) of a read-only composite.
//
// Layer images of one frame come as four QImages in the order screen, camera,
// iPhone, overlay; a null image means the layer is absent.
//
// Threads: renderSmartFrame runs on several paint threads at once, each with
// its own target and layer images; the composite is only read. The
// background and shadow caches are per thread (LayerPainters.h). A
// MarksOverlayCache belongs to its caller and is locked inside
// marksOverlayImage, so any thread may call it.

#include "recording/edit/SmartComposite.h"
#include "recording/render/CompositeDrawing.h"
#include "recording/render/LayerPainters.h"

#include <QFont>
#include <QImage>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QString>

#include <mutex>

class QPainter;

namespace velmarinth::recording {

// One cached annotation overlay, owned by its caller (an export job, a
// raster). Fields other than the mutex are read and written under it.
struct MarksOverlayCache {
    std::mutex mutex;
    QString key;
    QSize size;
    QImage image;
    int renders = 0; // overlays rendered (cache misses)
};

// The complete output frame into `target`: filled with rgb(11, 11, 15), then
// the layers, the blurs and the captions.
void renderSmartFrame(QImage &target, const SmartComposite &composite, double t, const QImage layers[4]);

// Every layer except blurs and captions; see paintCompositeLayers.
bool renderLayers(QPainter &painter, const QRectF &videoRect, const SmartComposite &composite, double t,
                  const QImage layers[4]);

// The blur rectangles active at t, blurred in place (preview use).
void applyBlurs(QImage &image, const QRectF &videoRect, const SmartComposite &composite, double t,
                double pixelRatio);

// Three box passes of `radius` over one rectangle of an image, clipped to
// the image; blurred pixels become opaque. Nothing for radius <= 0, a
// rectangle not wider and taller than 1 pixel, or when the scratch memory
// cannot be had.
void blurRect(QImage &image, const QRect &deviceRect, int radius);

// The caption box active at t.
void renderCaptions(QPainter &painter, const QRectF &videoRect, const SmartComposite &composite, double t);

// The transparent overlay with the annotation marks active at t, at `size`;
// null when the project has no annotation spans, a side is below 2, or
// nothing is active. Rendered once per distinct key and size; repeated calls
// return shared copies (same cacheKey).
QImage marksOverlayImage(MarksOverlayCache &cache, const SmartComposite &composite, double t, const QSize &size);

// The 64-bit fingerprint of the project's annotation spans that completes
// the overlay key.
quint64 annotationMarksFingerprint(const SmartProject &project);

} // namespace velmarinth::recording
