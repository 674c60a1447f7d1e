#pragma once
// The layers burnt into a smart-capture take's polished video after its
// bake: the webcam bubble recorded beside the take, and a rendered cursor
// and click layer from clicks.json. Each composite writes a temporary file
// beside the video and renames it over the video only when ffmpeg exited
// with code 0 and ffprobe reads a video stream from the result; a failed or
// killed run leaves the video (and the bubble file) as they were.
//
// Blocking: run them on a pool thread.

#include "foundation/FfmpegProcess.h"

#include <QString>

namespace velmarinth::smartcapture {

// Bubble at the bottom-right corner, 24 px in, its last frame held when it
// ends early. On success the bubble file is deleted after the rename.
bool compositeBubbleOverlay(const QString &video, const QString &bubble, const QString &ffmpeg,
                            const recording::FfmpegRunTimings &timings = {});

// The cursor layer (style >= 0) rendered at width x height and frameRate
// over the video's duration + 0.5 s.
bool compositeCursorOverlay(const QString &video, const QString &clicks, int cursorStyle, int width, int height,
                            double frameRate, const QString &ffmpeg, const QString &ffprobe);

// Whether ffprobe reads at least one video stream from the file.
bool probeHasVideo(const QString &ffprobe, const QString &path);

} // namespace velmarinth::smartcapture
