#pragma once
// The normalised rectangle of the edit model: where a layer sits on a frame,
// as fractions (0..1) of the canvas it is placed on. Capture records use it
// too (recording/capture/DesktopCaptureTypes.h).

namespace velmarinth::recording {

// A rectangle whose w or h is 1e-6 or less counts as empty wherever layer
// extents are measured.
struct RectN {
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;

    bool operator==(const RectN &) const = default;
};

} // namespace velmarinth::recording
