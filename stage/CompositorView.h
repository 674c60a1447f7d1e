#pragma once
// The paint surface of the compositor preview: on every paint it composes
// one output frame of the edited recording at the paint time from the latest
// screen, camera and iPhone frames and the preview's composite, on the
// device raster (VELMARINTH_PREVIEW_GPU) or with the painter renderer of the
// composite export, and draws the editing overlays over it (region chrome,
// selection outline, snap guides). A failed device render moves the view to
// the painter for good, and that paint completes there.
//
// The view is filled only by its preview (a friend); it never reads the
// players and offers no setters of its own.
//
// Threads: GUI thread only.

#include <QElapsedTimer>
#include <QImage>
#include <QRectF>
#include <QSize>
#include <QWidget>

#include <memory>

namespace velmarinth::recording {
class SmartComposite;
namespace dx {
class DxPreview;
}
} // namespace velmarinth::recording

namespace velmarinth::stage {

class CompositorView final : public QWidget {
public:
    explicit CompositorView(QWidget *parent = nullptr);
    ~CompositorView() override;

    // The largest rectangle of the video's aspect ratio centred in the view;
    // empty until the video size is known.
    QRectF videoRect() const;
    // The device raster's target for a view of `logical` size: never
    // narrower or lower than one pixel.
    static QSize deviceTargetSize(const QSize &logical, qreal devicePixelRatio);
    // Whether the last paint went through the device raster.
    bool lastPaintOnDevice() const { return m_lastPaintOnDevice; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    friend class CompositorPreview;

    bool paintWithGpu(QPainter &painter);
    void paintWithCpu();
    void paintOverlays(QPainter &painter, const QRectF &videoRect);
    void notePaintTime(double ms, bool gpu);
    void noteDecode(double ms);
    void resetStatistics();

    QImage m_screenFrame;
    QImage m_cameraFrame;
    QImage m_iphoneFrame;
    QSize m_videoSize;
    double m_paintTime = 0.0;
    const recording::SmartComposite *m_composite = nullptr;
    QImage m_annotationImage;
    QRectF m_selectionRect;
    double m_selectionRadius = 0.0;
    bool m_selectionShown = false;
    double m_guideX = -1.0;
    double m_guideY = -1.0;
    QRectF m_regionRect;
    bool m_regionShown = false;
    int m_regionHandleMask = 0;
    bool m_regionDashed = false;
    double m_regionRadius = 0.0;
    std::unique_ptr<recording::dx::DxPreview> m_gpu;
    bool m_gpuDecided = false;
    QImage m_gpuImage;
    QImage m_offscreen; // kept between paints while blurs are active
    bool m_lastPaintOnDevice = false;

    int m_paintCount = 0;
    double m_paintSumMs = 0.0;
    double m_paintMaxMs = 0.0;
    double m_uploadSumMs = 0.0;
    double m_renderSumMs = 0.0;
    double m_readbackSumMs = 0.0;
    double m_decodeSumMs = 0.0;
    int m_decodeCount = 0;
    QElapsedTimer m_statsTimer;
};

} // namespace velmarinth::stage
