#pragma once
// Click snapshots of a desktop take: a desktop take records no keyframes of
// its own, so after it is saved its clicks are turned into the same
// automatic zoom segments the editor uses, and one full frame is grabbed
// from the recording in the middle of each segment (keyframes/kf_NNN.png)
// with a 360-pixel-wide thumbnail of the zoomed part beside it
// (keyframes/kf_NNN_thumb.png). The result is the array session.json keeps
// as "keyframes".
//
// Blocks for the whole run (one ffmpeg run per segment); called from a pool
// job. Shares nothing but the session folder's files.

#include <QJsonArray>
#include <QRect>
#include <QString>

namespace velmarinth::recording {

struct ZoomSegment;

inline constexpr double kClickSnapshotCropDivisor = 1.8;
inline constexpr int kClickSnapshotThumbWidth = 360;
inline constexpr int kClickSnapshotFfmpegMs = 30000;

// The crop around a segment's centre (cx, cy normalised) in a video of
// videoW × videoH: the video size ÷ 1.8, even, at an even offset, inside the
// frame.
QRect clickSnapshotCrop(int videoW, int videoH, double cx, double cy);

// The ffmpeg arguments that grab the frame at midMs of `videoPath` into
// `outputPath` (both passed as given).
QStringList clickSnapshotFfmpegArgs(qint64 midMs, const QString &videoPath, const QString &outputPath);

// sessionDir: the take's folder; clicksPath and videoPath its clicks.json
// and recording.mp4, used only as regular files inside that folder;
// ffmpegPath the ffmpeg executable. Returns one snapshot object per picture
// written, in segment order, numbered 1, 2, … among those written; empty
// when nothing was produced.
QJsonArray extractClickSnapshots(const QString &sessionDir, const QString &clicksPath, const QString &videoPath,
                                 const QString &ffmpegPath);

} // namespace velmarinth::recording
