#pragma once
// The arithmetic and the ffmpeg argument list of a desktop take, apart from
// the source so that each rule can be checked on its own: output sizes, the
// bit rate, which frame indices a pace tick writes, how long the audio mux
// may run and what it is given.
//
// Time is counted in 100-nanosecond ticks; a frame lasts 10000000 / fps
// ticks, rounded down (333333 at 30 frames per second, so frame i starts at
// i x 333333; 166666 at 60).
//
// Stateless functions; any thread.

#include <QList>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace velmarinth::recording {

class PauseLedger;

namespace desktoptake {

inline constexpr int kFps = 30;
inline constexpr qint64 kFrameTicks = 333333;
inline constexpr qint64 kTicksPerSecond = 10000000;
// The rates a take may be recorded at (the settings page offers both).
inline constexpr int kHighFps = 60;

// The length of a frame at `fps` (30 or 60; anything else counts as 30).
qint64 frameTicks(int fps);
// The take's rate from the stored setting: 60 when it says 60, else 30.
int takeFps(int stored);
// A late tick repeats the picture for at most this many missed indices
// before it; older ones are skipped.
inline constexpr qint64 kMaxCatchUpFrames = 30;
// Keyframe and fragment distance of the take's video files, so a killed
// program leaves a playable file.
inline constexpr int kFragmentMs = 2000;

// Average bits per second: trunc(w x h x fps x 0.1), within 2 and 24 Mbit/s.
int captureBitrate(int width, int height, int fps);

// An output side: at least 2, rounded down to even.
int evenSide(int pixels);
QSize evenSize(const QSize &pixels);
// The video size of a take of `pixels`: the picture itself (even sides), or
// with fit1080 a picture wider than 1920 or taller than 1080 scaled down to
// fit within 1920x1080, its aspect kept (a smaller one is never enlarged).
QSize takeOutputSize(const QSize &pixels, bool fit1080);

// A region in logical desktop coordinates as physical pixels of the root:
// every component times the device pixel ratio, truncated.
QRect physicalRect(const QRect &logical, double devicePixelRatio);

// Ticks of the take clock with the paused spans removed.
qint64 activeTicks(qint64 ticks, const PauseLedger &pauses);

// What one pace tick writes: the indices first..end, or nothing (end < first).
struct PaceStep {
    qint64 first = 0;
    qint64 end = -1;
    bool writes() const { return end >= first; }
    qint64 count() const { return writes() ? end - first + 1 : 0; }
};
// lastIndex is the last index written (-1 before the first). The first tick
// writes index 0; later ones reach the index nearest to the active time,
// repeating the picture for indices a late tick missed (at most 30 before
// end; older indices are skipped and leave a gap).
PaceStep paceStep(qint64 activeTicks, qint64 lastIndex, int fps = kFps);

// (lastIndex + 1) x frameTicks(fps) / 10000000, 0 when nothing was written.
double pictureSeconds(qint64 lastIndex, int fps = kFps);

// How long the audio mux may run: 120000 ms for a take of no length, else
// min(3600000, 120000 + 500 x seconds), truncated.
int muxTimeoutMs(double takeSeconds);

struct AudioMuxInput {
    QString path;
    QString sampleFormat; // "f32le", "s16le", ...
    int sampleRate = 48000;
    int channels = 2;
};
struct AudioMuxSpec {
    QString videoPath;
    QString outputPath;
    QList<AudioMuxInput> inputs;
    double pictureSeconds = 0.0;
};
// The ffmpeg arguments that mix the tracks into the video; empty without
// inputs. Paths are given absolute, so none is read as an option or a URL.
QStringList buildAudioMuxArgs(const AudioMuxSpec &spec);

} // namespace desktoptake
} // namespace velmarinth::recording
