#pragma once
// A one-hour cursor track of 100,000 samples (a pointer that wanders, jumps
// now and then and clicks), and a project to play it in.

#include "recording/edit/SmartComposite.h"

#include <QRandomGenerator>

namespace velmarinth::bench {

using namespace velmarinth::recording;

inline QList<CursorSample> oneHourTrack(int samples = 100000, double seconds = 3600.0)
{
    QRandomGenerator rng(42);
    QList<CursorSample> track;
    track.reserve(samples);
    const double mean = seconds / samples;
    double t = 0.0, x = 960, y = 540;
    for (int i = 0; i < samples; ++i) {
        x = std::clamp(x + rng.bounded(60.0) - 30.0, 0.0, 1919.0);
        y = std::clamp(y + rng.bounded(40.0) - 20.0, 0.0, 1079.0);
        if (rng.bounded(50) == 0) {
            x = rng.bounded(1920.0);
            y = rng.bounded(1080.0);
        }
        track.append(CursorSample{t, x, y, rng.bounded(30) == 0});
        t += mean * (0.5 + rng.bounded(1.0));
    }
    return track;
}

inline SmartProject benchProject()
{
    SmartProject p;
    p.smartCapture = true;
    p.geometry.videoW = 1920;
    p.geometry.videoH = 1080;
    return p;
}

} // namespace velmarinth::bench
