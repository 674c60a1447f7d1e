#pragma once
// The editor's live preview frame drawn by the device raster: the current
// screen, camera and iPhone frames are uploaded into textures, the raster
// composes the frame of a composite at the playhead into a texture of the
// view's pixel size, and the result is read back into a QImage that the view
// paints. Unchanged images (same cacheKey and size) are not uploaded again.
//
// VELMARINTH_DX_OFF=preview makes init fail with its reason, so the view's
// painter fallback can be exercised.
//
// Threads: the GUI thread only. Uploads and the readback run under the
// device's context mutex; the raster takes it for its own immediate-context
// calls.

#include "recording/dx/DxDevice.h"

#include <QImage>
#include <QSize>
#include <QString>

#include <memory>

namespace velmarinth::recording {
class SmartComposite;
}

namespace velmarinth::recording::dx {

// Milliseconds of the three stages of the last render, and how many layer
// images it uploaded.
struct DxPreviewTimings {
    double uploadMs = 0.0;
    double renderMs = 0.0;
    double readbackMs = 0.0;
    int uploads = 0;
};

class DxPreview {
public:
    DxPreview();
    ~DxPreview();
    DxPreview(const DxPreview &) = delete;
    DxPreview &operator=(const DxPreview &) = delete;

    bool init(QString *error = nullptr);
    // t in seconds; a null camera or iPhone image means that layer is absent;
    // view is the output size in device pixels; out receives an RGB32 frame
    // of that size.
    bool render(const SmartComposite &composite, double t, const QImage &screen, const QImage &camera,
                const QImage &iphone, QSize view, QImage *out, QString *error = nullptr);
    // The stages of the last render (values of the last completed stage stay).
    DxPreviewTimings lastTimings() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_d;
};

} // namespace velmarinth::recording::dx
