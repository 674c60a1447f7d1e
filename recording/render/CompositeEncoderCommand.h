#pragma once
// The ffmpeg command that encodes a composite export's raw frames (read
// from its standard input) with the recording's audio, and the audio filter
// of the project's two tracks, which the device export's muxer shares.
//
// Pure functions; any thread.

#include "recording/edit/SmartProject.h"

#include <QSize>
#include <QString>
#include <QStringList>

namespace velmarinth::recording {

// The argument list without the program: raw `pixelFormat` frames of
// `outputSize` at `fps` from "pipe:0", tagged BT.709 limited range; the
// audio of `audioInput` (none when empty) from `audioStartSec` for
// `audioDurationSec` (each used when above 0) through `audioFilter`;
// `videoEncoderArgs` as given; the output cut to `audioDurationSec` and
// written with its index first.
QStringList encoderCommandArgs(const QSize &outputSize, int fps, const QString &pixelFormat, const QString &audioInput,
                               double audioStartSec, double audioDurationSec, const QString &audioFilter,
                               const QStringList &videoEncoderArgs, const QString &outputPath);

// "volume=G" for a system gain (clamped to 0..3) other than 1, then the
// denoise filter when either track asks for it, joined by ","; empty when
// no filter is needed.
QString composeAudioFilter(const AudioTrackMix &system, const AudioTrackMix &mic);

} // namespace velmarinth::recording
