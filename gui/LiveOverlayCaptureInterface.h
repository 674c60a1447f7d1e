#pragma once
// What the application controller reads of the live overlay when it turns
// the overlay's gestures into take taps and recap captures: the marks burned
// into a captured frame, the zoom, the newest ink shape and the overlay's
// size. The overlay's signals (clicks, pins, finished annotations,
// spotlights, zoom changes) reach the controller's handlers directly.
// Tests drive the handlers through a double of exactly these operations.
//
// GUI thread only, like the overlay itself (the painters burnPainter gives
// run on any thread).

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSize>

#include <functional>

namespace velmarinth {

class LiveOverlayCaptureInterface {
public:
    virtual ~LiveOverlayCaptureInterface() = default;
    // Paints the overlay's burned layers into a captured frame in place.
    virtual void composeOnto(QImage &frame) = 0;
    // The burned layers as they are now, as a painter that may run on any
    // thread later (it paints what composeOnto would have); empty when
    // there is nothing to burn.
    virtual std::function<void(QImage &)> burnPainter() = 0;
    virtual bool isZoomed() const = 0;
    virtual float zoomLevel() const = 0;
    // The point, in overlay pixels, the overlay zooms around.
    virtual QPointF zoomCenter() const = 0;
    // The bounding rectangle of the newest finished ink shape, in overlay
    // pixels; empty when the overlay holds no ink shape.
    virtual QRectF newestInkShapeBounds() const = 0;
    virtual QSize overlaySize() const = 0;
};

} // namespace velmarinth
