#pragma once
// Canvas sizes of the sidecar recorders: even sides, never below 64, so
// that both the in-process encoder and libx264's 4:2:0 accept them.

#include <QSize>

namespace velmarinth::recording::sidecar {

// The phone canvas: long side 960, the other from the picture's aspect
// ratio. An empty base stands for a portrait phone (886 x 1920).
QSize iphoneCanvas(const QSize &base);
// The square webcam canvas of the side the owner asks for.
int webcamCanvasSide(int side);

} // namespace velmarinth::recording::sidecar
