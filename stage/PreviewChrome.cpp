/*
 * Forwards outline, guide and picture-rectangle calls to the plain video widget through a guarded
 * pointer, so a call made after the widget has been destroyed ends at a null check.
 */
#include "stage/PreviewChrome.h"

#include "media/SoftwareVideoWidget.h"

namespace velmarinth {

PreviewChrome::~PreviewChrome() = default;

namespace {

class SoftwarePreviewChrome final : public PreviewChrome {
public:
    explicit SoftwarePreviewChrome(SoftwareVideoWidget *widget) : m_widget(widget) {}

    QWidget *widget() const override { return m_widget.data(); }

    QRectF videoRect() const override { return m_widget ? QRectF(m_widget->videoRect()) : QRectF(); }

    void setSelectionOverlay(const QRectF &rect, bool visible, int handleMask, bool dashed,
                             double cornerRadius) override
    {
        if (m_widget)
            m_widget->setSelectionOverlay(rect, visible, handleMask, dashed, cornerRadius);
    }

    // The surface repaints only when a guide actually moves.
    void setSnapGuides(double x, double y) override
    {
        if (m_widget)
            m_widget->setSnapGuides(x, y);
    }

private:
    // QPointer becomes null by itself when the widget is destroyed, which the checks above rely
    // on; a raw pointer would stay set and dangle.
    QPointer<SoftwareVideoWidget> m_widget;
};

} // namespace

std::unique_ptr<PreviewChrome> makeSoftwarePreviewChrome(SoftwareVideoWidget *widget)
{
    return std::make_unique<SoftwarePreviewChrome>(widget);
}

} // namespace velmarinth
