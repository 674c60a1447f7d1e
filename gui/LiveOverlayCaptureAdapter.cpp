/*
 * Passes each call on to the overlay while it lives. QPointer turns null by itself when the widget
 * is destroyed, so the methods that read through it test it again on each call and otherwise do
 * nothing or return a neutral value.
 */
#include "gui/LiveOverlayCaptureAdapter.h"

#include "gui/OverlayWidget.h"

namespace velmarinth {

LiveOverlayCaptureAdapter::LiveOverlayCaptureAdapter(OverlayWidget *overlay)
    : m_overlay(overlay)
{
}

OverlayWidget *LiveOverlayCaptureAdapter::overlay() const
{
    return m_overlay.data();
}

void LiveOverlayCaptureAdapter::composeOnto(QImage &frame)
{
    if (m_overlay)
        m_overlay->composeOnto(frame);
}

std::function<void(QImage &)> LiveOverlayCaptureAdapter::burnPainter()
{
    return m_overlay ? m_overlay->burnPainter() : std::function<void(QImage &)>();
}

bool LiveOverlayCaptureAdapter::isZoomed() const
{
    return m_overlay && m_overlay->isZoomed();
}

float LiveOverlayCaptureAdapter::zoomLevel() const
{
    return m_overlay ? m_overlay->zoomLevel() : 1.0f;
}

QPointF LiveOverlayCaptureAdapter::zoomCenter() const
{
    return m_overlay ? m_overlay->zoomCenter() : QPointF();
}

QRectF LiveOverlayCaptureAdapter::newestInkShapeBounds() const
{
    if (!m_overlay)
        return {};
    const std::vector<InkShape> &shapes = m_overlay->ink().shapes();
    // back() is undefined on an empty vector, hence the test; the last element is taken as the
    // newest shape.
    return shapes.empty() ? QRectF() : shapes.back().bounds;
}

QSize LiveOverlayCaptureAdapter::overlaySize() const
{
    return m_overlay ? m_overlay->size() : QSize();
}

} // namespace velmarinth
