#pragma once
// Value types shared by desktop capture and everything that places layers on
// a frame. Only the normalised rectangle lives here so far; the capture
// engine adds its mode, frame and annotation records beside it.

namespace velmarinth::recording {

// A rectangle as fractions (0..1) of the canvas it is placed on. A rectangle
// whose w or h is 1e-6 or less counts as empty wherever layer extents are
// measured.
struct RectN {
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;

    bool operator==(const RectN &) const = default;
};

} // namespace velmarinth::recording
