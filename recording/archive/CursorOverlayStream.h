#pragma once
// The highlighted-pointer layer of a desktop recording, streamed frame by
// frame: for every frame of the recording's length only the pointer marker
// is drawn on a transparent canvas, where the pointer path of clicks.json
// puts it at that moment, moved by the zoom the automatic zoom segments
// apply then. The caller owns whatever consumes the frames (the compositing
// ffmpeg process reading raw RGBA from its standard input).
//
// Runs entirely on the calling thread and calls the sink there; holds no
// shared state, so several streams may run at once on different threads.

#include "recording/edit/SmartProject.h"

#include <QImage>
#include <QPointF>
#include <QString>

#include <functional>
#include <vector>

namespace velmarinth::recording {

// Receives each frame (QImage::Format_RGBA8888, not premultiplied, valid
// only during the call) in frame order; false stops the stream.
using CursorOverlaySink = std::function<bool(const QImage &frame)>;

// Where the marker of a pointer at (x, y) video pixels lands in an
// outW × outH frame at tSec under `segments` (a video of videoW × videoH).
QPointF cursorOverlayPosition(double x, double y, double tSec, const std::vector<ZoomSegment> &segments, int videoW,
                              int videoH, int outW, int outH);

// Streams ceil(fps × durationSec) frames; returns how many the sink
// accepted. 0 without a frame for unusable arguments (including a
// non-finite fps or duration and a frame count beyond int), an unreadable
// clicks.json, a geometry without a positive video size or no events.
// style: the marker style, clamped to 0..3.
int streamCursorOverlay(const QString &clicksPath, const std::vector<ZoomSegment> &zoomSegments, int style, int outW,
                        int outH, double fps, double durationSec, const CursorOverlaySink &sink);

} // namespace velmarinth::recording
