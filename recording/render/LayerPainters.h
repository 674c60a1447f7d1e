#pragma once
// The parts of a composite frame around and beside the screen picture: the
// background (solid, still or turning gradient, picture), the soft shadow
// under the padded screen, and the iPhone layer with its optional drawn
// phone body.
//
// The still background and the shadow look the same in every frame of an
// export, so they are painted once per thread into a picture and then only
// copied. Those caches are thread-local: paint threads never share or lock
// them. Every painter leaves the painter's state as it found it.

#include "recording/edit/SmartProject.h"

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>

class QPainter;

namespace velmarinth::recording {

// The style a background paints with: the project's, or for an empty one
// "solid" without a picture path and "image" with one.
QString resolvedBackgroundStyle(const BackgroundSettings &background);
// Whether `style` asks for the picture: "image", or a picture path with a
// style that is none of "solid", "gradient" and "animated".
bool backgroundWantsPicture(const BackgroundSettings &background, const QString &style);

// Background and shadow, through this thread's caches where they apply.
void paintBackgroundLayer(QPainter &painter, const QRectF &background, const QRectF &content,
                          const BackgroundSettings &settings, const QString &style, QPointF p1, QPointF p2);
// The same with the picture already read and scaled to cover the background
// rectangle's rounded size (null: none to be had); the caches key on the
// picture's path, so the picture must be the one of settings.image.
void paintBackgroundLayerWith(QPainter &painter, const QRectF &background, const QRectF &content,
                              const BackgroundSettings &settings, const QString &style, QPointF p1, QPointF p2,
                              const QImage &coverPicture);
// The background alone (reads the picture when the style wants one).
void paintBackground(QPainter &painter, const QRectF &background, const BackgroundSettings &settings,
                     const QString &style, QPointF p1, QPointF p2);
// The background with a picture already read and scaled to cover the
// rectangle's rounded size (null: none to be had, the style's fallback fill).
void paintBackgroundWith(QPainter &painter, const QRectF &background, const BackgroundSettings &settings,
                         const QString &style, QPointF p1, QPointF p2, const QImage &coverPicture);
// The six-layer shadow under `content`; nothing at shadowOpacity <= 0.001.
void paintShadow(QPainter &painter, const QRectF &content, const BackgroundSettings &settings);
// The same through this thread's shadow cache.
void paintShadowCached(QPainter &painter, const QRectF &content, const BackgroundSettings &settings);
// The iPhone picture into R, optionally inside a drawn phone body. Nothing
// when R is narrower or lower than 2 or the picture is null.
void paintIphoneLayer(QPainter &painter, const QRectF &R, const QImage &picture, bool frame);

// The largest rectangle of the content's aspect ratio centred in the bounds;
// empty when a side of the content is below 1 or the bounds are empty.
QRectF videoRectFor(const QSizeF &content, const QRectF &bounds);

// Pictures this thread's caches painted (misses) so far.
struct LayerCacheStats {
    int backgroundPaints = 0;
    int shadowPaints = 0;
};
LayerCacheStats layerCacheStats();

} // namespace velmarinth::recording
