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
// The take clock counts whole milliseconds: a microphone track this far
// past it (2 ms of microphone audio) is still in step.
inline constexpr qint64 kMicAheadToleranceBytes = 176;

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

// Where a microphone buffer goes. The sound server and the audio source
// keep what the microphone heard while nobody read it (a GUI thread busy
// starting the take, a capture started before it): that backlog arrives in
// a burst as the take begins and would put sound from before the take at
// its start, the whole track then lagging the picture. A buffer's last
// sample was captured about when it arrived, so a track can never
// legitimately hold more than the take time: when `trackBytes` (the file so
// far) plus `silenceBytes` (silence about to go before the buffer) plus
// `bufferBytes` exceeds `takeBytes` (the take time in bytes) by more than
// kMicAheadToleranceBytes, the excess goes, the silence first (a first
// buffer ends when it arrived, it does not start then), then the buffer's
// oldest samples, so the track ends at the take time. (A sound card whose
// clock runs a little fast loses a sample now and then the same way, which
// keeps the voice in step.)
struct MicPlacement {
    qint64 silence = 0; // silence to write before the buffer
    qint64 drop = 0;    // bytes to drop from the buffer's front (even)
};
MicPlacement placeMicBuffer(qint64 trackBytes, qint64 silenceBytes, qint64 bufferBytes, qint64 takeBytes);
// The take time in microphone bytes, aligned to whole samples.
qint64 micBytesAt(qint64 takeMs);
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
