#pragma once
// The live overlay as the application controller's captures read it: the
// marks it burns into a captured frame, its zoom, the bounds of its newest
// finished ink shape and its size. Holds the overlay weakly: once the
// overlay is gone the adapter reports nothing to burn, no zoom and no size.
//
// GUI thread only, like the overlay itself.

#include "gui/LiveOverlayCaptureInterface.h"

#include <QPointer>

namespace velmarinth {

class OverlayWidget;

class LiveOverlayCaptureAdapter final : public LiveOverlayCaptureInterface {
public:
    explicit LiveOverlayCaptureAdapter(OverlayWidget *overlay);

    // Null once the overlay is gone.
    OverlayWidget *overlay() const;

    void composeOnto(QImage &frame) override;
    std::function<void(QImage &)> burnPainter() override;
    bool isZoomed() const override;
    float zoomLevel() const override;
    QPointF zoomCenter() const override;
    QRectF newestInkShapeBounds() const override;
    QSize overlaySize() const override;

private:
    QPointer<OverlayWidget> m_overlay;
};

} // namespace velmarinth
