#pragma once
// The preview's own player behind the PreviewPlayer seam: libavformat and
// libavcodec read the file (recording::LibavFrameSource for the pictures),
// one decoder thread per player, and the recording's sound goes to the
// default output through the mirror's AudioPlayer.
//
// Why not Qt Multimedia: its GStreamer back end here now and then never
// finishes loading a file (the size is known, the length stays 0 and no
// frame comes), which leaves the editor without a picture. This player
// learns the length and the size from the container on its own thread and
// reports them within moments of setSource.
//
// Timing: the position is a monotonic clock (steady_clock) anchored at the
// last play, pause or seek, and read the same way by both threads; the
// decoder thread hands out the picture whose time the clock has reached
// (30 a second, later ones dropped while the GUI thread is behind) and keeps
// the sound about 200 ms ahead of the clock in the audio player's buffer.
// Gain and mute are applied as that sound is written to the output, and a
// mute also drops what the sound server still holds, so both are heard at
// once.
// A seek reopens the decoder at the sought time, so the first picture after
// it is the sought frame.
//
// Threads: the player object, its handlers and its AudioPlayer belong to the
// GUI thread. A WorkerThread per player owns the decoders. The two share one
// command block (source, seek serial, play state and clock anchor) guarded
// by its mutex; the decoder thread reports media facts, pictures and sound
// by posting to a GUI-thread context object that the player owns and
// withdraws (under the same mutex) before it stops the thread. Pictures and
// sound carry the serial of the command they answer; stale ones are dropped
// on arrival.
//
// Files are outside input: only a regular file is opened, as a "file:" URL
// with the file protocol alone.

#include "stage/PreviewPlayer.h"

namespace velmarinth::stage {

std::unique_ptr<PreviewPlayer> makeLibavPreviewPlayer(QObject *parent, bool withSound);

// The preview's default players: the libav one, or Qt Multimedia's when
// VELMARINTH_PREVIEW_PLAYER is "qt".
std::unique_ptr<PreviewPlayer> makePreviewPlayer(QObject *parent, bool withSound);

} // namespace velmarinth::stage
