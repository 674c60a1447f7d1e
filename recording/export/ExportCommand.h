#pragma once
// The pieces of the edited-MP4 ffmpeg command that other exporters share:
// which edits need a re-encode, and the H.264 encoder arguments every export
// path uses. The command itself is VideoExporter::buildExportCommand.
//
// Pure functions; any thread.

#include "recording/edit/EditRecords.h"

#include <QString>
#include <QStringList>

namespace velmarinth::recording {

// A crop, an output size, a speed other than 1, a title card, chapter
// cards, zoom segments or clicks. Float comparisons are exact; a speed that
// is not a number counts as a change.
bool needsVideoReencode(const EditSpec &spec);
// A volume or speed other than 1, raw side audio, a title card or a
// narration.
bool needsAudioReencode(const EditSpec &spec);

// libx264 Main at yuv420p with the export preset, 16 Mbit/s, a keyframe
// every two seconds, constant frame rate. A rate not above 1 or above 240
// becomes 30; a rate within 0.001 of an integer is written as that integer,
// others with three decimals.
QStringList h264MfEncoderArgs(double fps);

// A path as ffmpeg must receive it: absolute, so that it can neither be
// read as an option (a leading '-') nor as a protocol ("name:").
QString ffmpegFileArgument(const QString &path);

} // namespace velmarinth::recording
