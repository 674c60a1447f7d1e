#pragma once
// A fixed-size BGRA texture into which a recorder scales its source (a
// desktop or mirror frame) and draws the user's annotation strokes, before
// the texture goes to an encoder. A take of any source size is thereby
// encoded at one even output size.
//
// The texture's content persists between calls: renderSource (or clear),
// then optionally drawStrokes, then texture() to the encoder.
//
// Threads: one thread at a time uses a canvas. Clears and the stroke pass run
// under the device's context mutex; the video processor takes it for the
// blit, so the caller must not hold it.

#include "recording/dx/DxDevice.h"

#include <QColor>
#include <QList>
#include <QPointF>
#include <QRect>
#include <QString>

#include <memory>

namespace velmarinth::recording::dx {

class DxCanvas {
public:
    explicit DxCanvas(std::shared_ptr<DxDevice> device);
    ~DxCanvas();
    DxCanvas(const DxCanvas &) = delete;
    DxCanvas &operator=(const DxCanvas &) = delete;

    // Both sides even and at least 2. May be called again: it replaces the
    // texture and everything made for it.
    bool init(int width, int height, QString *error = nullptr);
    // Opaque black everywhere.
    bool clear(QString *error = nullptr);
    // Clears to black, then scales sourceRect of the source (empty: the whole
    // source) into the canvas, centred with its aspect ratio kept.
    bool renderSource(gpu::Texture *source, const QRect &sourceRect, QString *error = nullptr);
    // Each stroke an open polyline in canvas pixels, round caps and joins,
    // antialiased, at least 1 pixel wide. Strokes of fewer than two points
    // are skipped.
    bool drawStrokes(const QList<QList<QPointF>> &strokes, const QColor &color, double width,
                     QString *error = nullptr);

    // The canvas texture, owned by the canvas; null before a successful init.
    gpu::Texture *texture() const;
    int width() const;
    int height() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_d;
};

} // namespace velmarinth::recording::dx
