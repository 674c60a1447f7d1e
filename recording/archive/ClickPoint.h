#pragma once
// A button press of a take's clicks.json, normalised to the video frame.
// The session archive's clicks reader produces these; export requests carry
// them for click highlights.

#include <QtGlobal>

namespace velmarinth::recording {

struct ClickPoint {
    qint64 tMs = 0;  // take time in milliseconds, pauses removed
    double nx = 0.0; // 0..1 of the video width
    double ny = 0.0; // 0..1 of the video height
};

} // namespace velmarinth::recording
