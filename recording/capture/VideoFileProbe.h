#pragma once
// What a take's own video file says about itself, read with libavformat
// (file protocol only): the first video stream's picture size, its packet
// count and the length its timestamps span. A fragmented file cut short is
// read up to its last complete packet, which is what recovering an
// interrupted take needs. Any thread; no state.

#include <QString>

namespace velmarinth::recording {

struct VideoFileFacts {
    qint64 frames = 0;    // video packets with a timestamp
    double seconds = 0.0; // first timestamp to the end of the last packet
    int width = 0;
    int height = 0;
};

// All zero when the file cannot be opened or has no video stream; the
// picture size has both sides or is 0x0.
VideoFileFacts probeVideoFile(const QString &path);

} // namespace velmarinth::recording
