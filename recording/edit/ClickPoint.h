#pragma once
// The clicks of a take's clicks.json, normalised to the video frame, and the
// automatic zoom segments made from them: each burst of clicks close
// together in time and place becomes one zoom into the middle of the burst.
// Export requests carry the clicks for click highlights.
//
// Stateless free functions; any thread.

#include "recording/edit/SmartProject.h"

#include <QString>
#include <QtGlobal>

#include <vector>

namespace velmarinth::recording {

struct ClickPoint {
    qint64 tMs = 0;  // take time in milliseconds, pauses removed
    double nx = 0.0; // 0..1 of the video width
    double ny = 0.0; // 0..1 of the video height
};

// The tuning of automatic zoom; the defaults are what every caller passes.
struct AutoZoomParams {
    double level = 2.0;        // zoom factor of every segment
    qint64 maxGapMs = 2200;    // longest pause between clicks of one burst
    double maxDist = 0.18;     // farthest a click may lie from its burst's running centre
    qint64 preRollMs = 450;    // a zoom starts this long before its first click
    qint64 postRollMs = 1200;  // and ends this long after its last
    qint64 minLenMs = 1400;    // shortest zoom
    qint64 easeMs = 550;       // ease in and out
};

// Fills `clicks` (emptied first) with the presses of the clicks.json at
// `path`, in file order: every event whose "type" is not 0. False, with no
// clicks, when the file cannot be read or its geometry has no positive
// video size.
bool readClicksJson(const QString &path, std::vector<ClickPoint> &clicks);

// The automatic zoom segments of the clicks (consumed), in time order; none
// for no clicks.
std::vector<ZoomSegment> buildAutoZoomSegments(std::vector<ClickPoint> clicks, const AutoZoomParams &params);

} // namespace velmarinth::recording
