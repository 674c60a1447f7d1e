#pragma once
// Which mode the export encoder runs in, decided once per machine and ffmpeg
// build: short timed test encodes, the result kept in the user's settings
// (group "export/h264mf_probe/<key>") and in a process-wide cache.
//
// The export encoder here is libx264, a software encoder: it has no hardware
// mode, so a hardware test run fails without starting a process and every
// decision is "software". The measurement still runs (its speed goes into
// the decision's detail line for the log) and is remembered like any other.
//
// Threads: chooseH264MfMode may be called from any thread; one process-wide
// mutex is held for the whole call, test encodes included, so a second
// caller waits for the first one's result. The test encodes run
// synchronously on the calling thread. The other functions are free of
// shared state, except the settings they read and write.

#include <QString>
#include <QStringList>

#include <functional>

namespace velmarinth::recording {

// The x264 preset of every export path (see bench/export for how it was
// chosen; it is also the capture encoder's).
inline constexpr char kExportX264Preset[] = "veryfast";

// The encoder, profile, pixel format and preset every export encodes with.
QStringList exportX264CodecArgs();

struct H264MfDecision {
    bool hardware = false;
    double softwareFps = 0.0; // 0 when not measured
    double hardwareFps = 0.0; // 0 when not measured or unavailable
    QString detail;           // one line for the log
};

// One timed test encode.
struct EncoderProbeRun {
    bool ok = false;
    double elapsedSec = 0.0;
    double fps = 0.0;
    QString error;      // "failed to start: %1", "timed out after %1 s", "crashed", "exit %1", "zero elapsed time"
    QString stderrLine; // first line of the error output, trimmed, at most 160 characters
};

// The decision for this ffmpeg (empty: AppPaths::ffmpegPath()): from the
// cache, else from the settings, else measured and stored.
H264MfDecision chooseH264MfMode(QString ffmpegPath);

// Encoder arguments for the decision's hardware flag. Always empty here: the
// software encoder has no hardware switch, and a flag read back from the
// settings must never reach its command line.
QStringList hwEncodingArgs(const bool &hardware);

// "export/h264mf_probe/" + 16 hex digits of the SHA-1 of the ffmpeg path,
// its size, its modification time, the system, the architecture and the
// processor's model name.
QString h264MfProbeKey(const QString &ffmpegPath);

// The remembered decision; false when there is none or its software speed
// is not above 0. Nothing is read without probeSettingsAvailable().
bool readH264MfProbe(const QString &ffmpegPath, H264MfDecision &out);
// Stores a decision whose software speed is above 0.
void writeH264MfProbe(const QString &ffmpegPath, const H264MfDecision &decision);

// Measures both modes and decides; every failure ends in software.
H264MfDecision decideH264MfMode(const QString &ffmpegPath);
// Speed of one mode from a 1 s and a 3 s test encode (start-up cancels out).
EncoderProbeRun measureEncoder(const QString &ffmpegPath, bool hardware);
// One test encode of a synthetic 1080p30 clip of `seconds` seconds.
EncoderProbeRun runEncoderProbe(const QString &ffmpegPath, bool hardware, int seconds);
// Its command line (without the program).
QStringList h264MfProbeArgs(bool hardware, int seconds);

// An application object exists and has an organisation name.
bool probeSettingsAvailable();

// The model name line of /proc/cpuinfo (empty when there is none).
QString processorIdentifier();

// For tests and benchmarks: measureEncoder's test encodes go through
// `runner` (an empty function restores runEncoderProbe), a test encode is
// stopped after `ms` (default 15000), and the in-memory cache is emptied.
using EncoderProbeRunner = std::function<EncoderProbeRun(const QString &ffmpegPath, bool hardware, int seconds)>;
void setEncoderProbeRunner(EncoderProbeRunner runner);
void setEncoderProbeTimeoutMs(int ms);
void clearH264MfDecisionCache();

} // namespace velmarinth::recording
