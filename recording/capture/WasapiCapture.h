#pragma once
// One audio track of a desktop take: the system sound (the default output's
// monitor) or the microphone (the default input), captured on a thread of
// its own and written as raw interleaved PCM to a file in the take folder
// ("_system.pcm", "_mic.pcm"). The track keeps to the take's wall clock with
// pauses removed: spans in which the device delivered nothing are filled
// with silence, audio captured while paused is left out, and a muted
// microphone writes silence while its level still reaches the meter.
//
// On this platform the track records from PulseAudio and always asks for
// float32 little-endian, 48000 Hz, two channels (the server converts), so
// sampleFormat/sampleRate/channels are known from construction on, also to
// finish a take after a crash.
//
// Packet times are CLOCK_MONOTONIC at the read minus the stream's latency,
// in 100-nanosecond ticks: currentTicks(). The pause ledger must be fed with
// the same function.
//
// Threads: start, requestStop and stop are called by the owner (the GUI
// thread, or the finalisation job after the owner handed the track over).
// The capture thread owns the PulseAudio stream and the file until it has
// been joined. Shared with other threads: the atomics (running, started,
// ok, muted, level, write failure) and the pause ledger, which has its own
// lock. The format accessors are constant; read the file only after stop().

#include "recording/edit/PauseLedger.h"

#include <QString>
#include <QtGlobal>

#include <memory>

namespace velmarinth {
class WorkerThread;
}

namespace velmarinth::recording {

class WasapiCapture {
public:
    WasapiCapture();
    // Stops and joins the thread.
    ~WasapiCapture();
    WasapiCapture(const WasapiCapture &) = delete;
    WasapiCapture &operator=(const WasapiCapture &) = delete;

    // Starts capturing the system sound (loopback) or the microphone into
    // `path` (created or truncated). Waits for the thread's set-up, 5 ms at
    // a time, at most 400 times (about 2 seconds), and returns whether the
    // device, the file and the stream all started. On false the owner logs
    // unavailableText() and drops the track (stop()). One start per object:
    // a second one returns false.
    bool start(bool loopback, const QString &path);
    // Clears running and wakes the thread, which then closes the stream and
    // the file on its own; returns at once.
    void requestStop();
    // Clears running and joins the thread (nothing more when it never ran
    // or was joined already).
    void stop();

    bool isRunning() const;
    // Set-up finished (successfully or not), and again when the thread ended.
    bool isStarted() const;
    bool isOk() const;
    // A write to the PCM file failed (a full disk): the track ended there,
    // keeping what was written. The owner reads it to tell the user.
    bool hasWriteFailed() const;
    // Frames written to the file so far (silence included).
    qint64 framesWritten() const;

    bool isLoopback() const { return m_loopback; }
    QString path() const { return m_path; }
    // The device recorded from (after a successful start).
    QString deviceName() const;

    int sampleRate() const { return 48000; }
    int channels() const { return 2; }
    QString sampleFormat() const { return QStringLiteral("f32le"); }

    // The microphone writes silence while muted; its level keeps moving.
    void setMuted(bool muted);
    bool isMuted() const;
    // The highest microphone level (0..1) since the last call, and resets
    // it to 0.
    float takeLevel();

    // Paused spans, in currentTicks() units.
    PauseLedger &pauses();

    // CLOCK_MONOTONIC in 100-nanosecond ticks.
    static qint64 currentTicks();
    // What the owner logs when start() returned false.
    static QString unavailableText(bool loopback);

private:
    struct Track;
    std::shared_ptr<Track> m_track;
    // Beside the track, not in it: the thread's body holds the track, and
    // the thread object holds the body.
    std::unique_ptr<WorkerThread> m_thread;
    bool m_loopback = false;
    QString m_path;
};

} // namespace velmarinth::recording
