#pragma once
// Draws one output frame of an edited recording into a BGRA texture of the
// video device: background, zoomed screen, iPhone, annotation overlay,
// camera, cursor, click ripple, blurs and captions, at a time t of a
// composite. It is the device twin of the composite frame renderer and draws
// with the same code (recording/render/CompositeDrawing.h): QPainter on a
// QImage over the target texture's memory, with the source textures wrapped
// the same way and never copied.
//
// What it keeps between frames is what saves work: the wallpaper scaled once
// per path and size (a path that failed stays failed until another is
// asked for), the annotation overlay made again only for a new key, the
// caption font, and the blur scratch.
//
// Failures: render returns false with a reason ("not initialised", "no
// target texture", "target <step> 0x........", "<step> 0x........"). A step
// that fails inside a frame is recorded (the first one wins), draws nothing
// itself, and the frame goes on with the next layers.
//
// Threads: one thread at a time uses a raster (the preview on the GUI thread,
// an export on its worker); its caches are not locked. The caller owns the
// target and the sources for the call. The device's context mutex is taken
// only around immediate-context calls (the clear), never for a whole frame,
// so recorders' and exports' blits are not held up by a frame's painting.

#include "recording/dx/DxDevice.h"

#include <QString>

#include <memory>

namespace velmarinth::recording {
class SmartComposite;
}

namespace velmarinth::recording::dx {

// The three source textures of a frame (BGRA, shader-resource binding);
// empty means the layer is absent. Alpha in the sources is ignored.
struct DxRasterSources {
    gpu::TexturePtr screen;
    gpu::TexturePtr camera;
    gpu::TexturePtr iphone;
};

class DxRaster {
public:
    explicit DxRaster(std::shared_ptr<DxDevice> device);
    ~DxRaster();
    DxRaster(const DxRaster &) = delete;
    DxRaster &operator=(const DxRaster &) = delete;

    // Once before any render; may be called again after a failure.
    bool init(QString *error = nullptr);
    // The frame at t into target (BGRA, render-target binding). The target
    // keeps its content after the call.
    bool render(gpu::Texture *target, const SmartComposite &composite, double t, const DxRasterSources &sources,
                QString *error = nullptr);

    // Annotation overlays rendered so far (one per distinct key and size).
    int overlayRenders() const;
    // Times the caption font was chosen anew.
    int captionFontBuilds() const;

    // Test hook: the named step ("CreateBitmapFromDxgiSurface",
    // "blur scratch CreateBitmap", "annotation overlay upload",
    // "CreateTextFormat", "EndDraw", ...) fails as if its call had failed
    // with 0x80004005, every time until cleared with an empty name.
    void failStepForTesting(const QString &step);

private:
    struct Impl;
    std::unique_ptr<Impl> m_d;
};

} // namespace velmarinth::recording::dx
