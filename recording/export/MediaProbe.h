#pragma once
// What the video exporter learns about an input before it builds a command
// (ffprobe's JSON), and whether the ffmpeg in use offers drawtext (its filter
// list). Both texts come from outside programs run on files a user may have
// been sent: they are read with bounds, and anything unusable takes the
// fallbacks below, never a crash or an absurd number in a command.
//
// Pure functions; any thread.

#include <QByteArray>
#include <QtGlobal>

namespace velmarinth::recording {

// A default record means "nothing known": consumers fall back to
// 1920x1080, 30 fps and an assumed audio stream.
struct MediaProbe {
    double durationSec = 0.0; // the container's duration
    int width = 0;            // the first video stream's frame size
    int height = 0;
    double fps = 30.0;        // the first video stream's frame rate
    bool hasAudio = false;    // an audio stream is listed
    bool ok = false;          // width and height at least 1 and a duration above 0
};

// Frame sides outside 1..kMaxProbeFrameSide, rates outside
// (0, kMaxProbeFps] and durations that are not finite or lie outside
// [0, kMaxProbeDurationSec] are treated as absent.
inline constexpr int kMaxProbeFrameSide = 16384;
inline constexpr double kMaxProbeFps = 1000.0;
inline constexpr double kMaxProbeDurationSec = 1.0e7; // about 115 days
// ffprobe's JSON and ffmpeg's filter list are read up to this many bytes; a
// longer JSON text is not used.
inline constexpr qsizetype kMaxToolDocument = 1 << 20;

// ffprobe -print_format json -show_format -show_streams output.
MediaProbe parseMediaProbeJson(const QByteArray &json);

// Whether `ffmpeg -filters` output lists drawtext: a line whose second
// column is exactly "drawtext".
bool filterListHasDrawtext(const QByteArray &listing);

} // namespace velmarinth::recording
