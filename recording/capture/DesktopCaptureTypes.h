#pragma once
// Value types shared by desktop capture and everything that places layers on
// a frame. The normalised rectangle is the edit model's; the capture engine
// adds its mode, frame and annotation records beside it.

#include "recording/edit/RectN.h"

#include <QColor>
#include <QImage>
#include <QList>
#include <QMetaType>
#include <QPointF>
#include <QtGlobal>

#include <functional>

namespace velmarinth::recording {

// What a desktop take records. Values above Region name no capture mode (the
// controller answers them with a stub source). Logs spell the modes
// "FullDisplay", "Window" and "Region" (captureModeName).
enum class CaptureMode : int {
    FullDisplay = 0, // the primary display
    Window = 1,      // one top-level window, by its X11 client window id
    Region = 2,      // a rectangle of the desktop in global logical coordinates
};

// "FullDisplay", "Window", "Region", or "Mode<n>" for other values.
QString captureModeName(CaptureMode mode);

// One captured picture handed to a frame sink.
struct DesktopFrame {
    QImage image;          // QImage::Format_RGB888
    qint64 timestampNs = 0; // monotonic capture time; the origin is the source's
};

// The live pen strokes a source paints into the recorded frames.
struct AnnotationSnapshot {
    QList<QList<QPointF>> strokes; // global desktop coordinates, logical pixels
    QColor color = QColor(108, 99, 255);
    int width = 4; // logical pixels
};

using DesktopFrameSink = std::function<void(const DesktopFrame &)>;
using AnnotationProvider = std::function<AnnotationSnapshot()>;

} // namespace velmarinth::recording

Q_DECLARE_METATYPE(velmarinth::recording::CaptureMode)
