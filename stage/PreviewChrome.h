#pragma once
// The selection outline, snap guides and picture rectangle of whichever
// surface shows a recording (the plain video surface or the compositor's
// preview), behind one small interface, so that the session viewer edits
// regions the same way on both. An adapter never owns its surface: once the
// surface is gone every operation does nothing and the rectangle is empty.
//
// GUI thread only.

#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <memory>

namespace velmarinth {

class SoftwareVideoWidget;

class PreviewChrome {
public:
    virtual ~PreviewChrome();

    // The widget whose coordinates all geometry here uses; null once gone.
    virtual QWidget *widget() const = 0;
    // Where the picture is, in that widget; empty without picture or surface.
    virtual QRectF videoRect() const = 0;
    // handleMask: bit n - 1 draws handle n (see NormRectGeometry.h).
    virtual void setSelectionOverlay(const QRectF &rect, bool visible, int handleMask, bool dashed,
                                     double cornerRadius) = 0;
    // A negative coordinate means no line on that axis.
    virtual void setSnapGuides(double x, double y) = 0;
};

// An adapter over the plain video surface (null gives one that does nothing).
std::unique_ptr<PreviewChrome> makeSoftwarePreviewChrome(SoftwareVideoWidget *widget);

namespace detail {

// The compositor preview is made lazily by its viewer, when the first
// composite loads, and may be replaced: the adapter keeps the address of
// the viewer's member and reads it anew on every call. The member may be a
// plain pointer, a std::unique_ptr or a QPointer to a preview offering
// videoRect(), setRegionChrome(rect, visible, handleMask, dashed, radius)
// and setSnapGuides(x, y), all in host coordinates.
template <class PreviewMember>
class CompositorPreviewChrome final : public PreviewChrome {
public:
    CompositorPreviewChrome(QWidget *host, const PreviewMember *member) : m_host(host), m_member(member) {}

    QWidget *widget() const override { return m_host.data(); }

    QRectF videoRect() const override
    {
        auto *preview = current();
        return preview ? QRectF(preview->videoRect()) : QRectF();
    }

    void setSelectionOverlay(const QRectF &rect, bool visible, int handleMask, bool dashed,
                             double cornerRadius) override
    {
        if (auto *preview = current())
            preview->setRegionChrome(rect, visible, handleMask, dashed, cornerRadius);
    }

    void setSnapGuides(double x, double y) override
    {
        if (auto *preview = current())
            preview->setSnapGuides(x, y);
    }

private:
    auto current() const -> decltype(&**static_cast<const PreviewMember *>(nullptr))
    {
        if (!m_member || !*m_member)
            return nullptr;
        return &**m_member;
    }

    QPointer<QWidget> m_host;
    const PreviewMember *m_member;
};

} // namespace detail

// An adapter over the compositor preview held in *previewMember (which may
// be empty now and filled later); geometry in host coordinates.
template <class PreviewMember>
std::unique_ptr<PreviewChrome> makeCompositorPreviewChrome(QWidget *host, const PreviewMember *previewMember)
{
    return std::make_unique<detail::CompositorPreviewChrome<PreviewMember>>(host, previewMember);
}

} // namespace velmarinth
