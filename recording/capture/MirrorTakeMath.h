#pragma once
// The arithmetic and the ffmpeg argument lists of a mirror take, kept apart
// from the recorder so that each rule can be checked on its own: where the
// phone picture lies on the canvas, how phone audio becomes 16-bit PCM, how
// much silence keeps each track in step with the take, and how the merge
// stretches the video to the take time.
//
// Stateless functions and constants; any thread.

#include <QByteArray>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace velmarinth::recording::mirrortake {

inline constexpr int kCanvasWidth = 1920;
inline constexpr int kCanvasHeight = 1080;
inline constexpr int kFps = 30;
inline constexpr int kFrameIntervalMs = 33;
inline constexpr int kGpuBitrate = 12000000;
inline constexpr int kFfmpegStartMs = 5000;

// Signed 16-bit little-endian PCM at 44100 Hz: phone audio stereo, the
// presenter microphone mono.
inline constexpr qint64 kSystemBytesPerSecond = 176400;
inline constexpr qint64 kMicBytesPerSecond = 88200;
// A microphone that falls silent for longer than this is padded back into
// step when it resumes (0.75 s of microphone audio).
inline constexpr qint64 kMicGapThresholdBytes = 66150;
// Audio that begins later than this into the take gets leading silence.
inline constexpr qint64 kLeadingSilenceThresholdMs = 100;

// The ffmpeg encoder of the CPU path holds at most this many frames between
// the frame pump and ffmpeg's standard input.
inline constexpr int kPipeFramesInFlight = 8;

// Where a picture of `picture` size is drawn on the canvas: fitted with its
// aspect ratio, sides truncated and made even, centred. An empty rectangle
// when either fitted side would be below 2 (nothing is drawn then).
QRect fitIntoCanvas(const QSize &picture, const QSize &canvas = QSize(kCanvasWidth, kCanvasHeight));

// One float sample as the file stores it: clamped to [-1, 1], times 32767,
// truncated toward zero.
qint16 floatToS16(float sample);
// Interleaved 32-bit float samples (native order) as 16-bit PCM; a trailing
// partial sample is ignored.
QByteArray floatToS16(const QByteArray &pcmFloat);

// Silence to write before a microphone buffer of `bufferBytes` so that the
// track keeps step with the take: the bytes the take time calls for since the
// first microphone buffer, less what was written and less the buffer itself,
// made even; 0 unless that exceeds kMicGapThresholdBytes.
qint64 micGapBytes(qint64 takeMs, qint64 micFirstMs, qint64 micBytesWritten, qint64 bufferBytes);

// Leading silence for a track whose first buffer arrived `firstMs` into the
// take: nothing up to kLeadingSilenceThresholdMs; otherwise that time in
// bytes, truncated and aligned to whole sample frames.
qint64 systemLeadingSilenceBytes(qint64 firstMs);
qint64 micLeadingSilenceBytes(qint64 firstMs);
// Length a track is padded to at the end: the take duration in bytes,
// truncated and aligned.
qint64 systemTargetBytes(double durationSeconds);
qint64 micTargetBytes(double durationSeconds);

// The factor by which the merge stretches the video's timestamps so that its
// length matches the take: duration / (frames / 30) when that nominal length
// is above 0.1 s and differs from the duration by more than 0.05 s, else 1.
double syncFactor(qint64 framesWritten, double durationSeconds);
// The nominal video length used by syncFactor.
double nominalSeconds(qint64 framesWritten, double durationSeconds);
// The factor as ffmpeg is given it: six decimals.
QString factorText(double factor);

// How long the merge may run: min(3600000, 120000 + 500 x seconds) ms.
int mergeTimeoutMs(double durationSeconds);

// The ffmpeg encoder of the CPU path: raw RGB frames of the canvas on
// standard input, H.264 Main 4:2:0 into `videoOnlyPath`.
QStringList encoderArguments(const QString &videoOnlyPath, const QSize &canvas, const QString &x264Preset);

// The merge of the video with the phone audio (stereo) and/or the presenter
// microphone (mono) into `recordingPath`. Both empty is not a merge.
struct MergePaths {
    QString video;
    QString systemAudio; // empty: no phone audio
    QString micAudio;    // empty: no microphone
    QString recording;
};
QStringList mergeArguments(const MergePaths &paths, const QString &factor);

} // namespace velmarinth::recording::mirrortake
