#pragma once
// One PulseAudio record stream read by the thread that owns it: the default
// sink's monitor (what the desktop plays) or the default source (the
// microphone). The stream always asks for interleaved float32 little-endian
// at the rate and channel count given; the server converts whatever the
// device delivers, so the format of the data is known before the first byte.
//
// Short fragments (10 ms by default) keep reads short: a read returns as
// soon as one fragment has arrived, or when wake() is called.
//
// Threads: open, read, drop and close run on the owning thread; wake() may
// be called from any thread. It interrupts the owner's wait: a read returns
// Idle, and open fails, then and for the rest of the object's life (one
// object serves one recording, so a stop that comes before the stream is up
// is never lost).

#include <QString>
#include <QtGlobal>

#include <memory>

namespace velmarinth::platform::pulse {

enum class CaptureDevice {
    DefaultSinkMonitor, // what the default output plays
    DefaultSource,      // the default input
};

struct CaptureOptions {
    CaptureDevice device = CaptureDevice::DefaultSource;
    int rate = 48000;
    int channels = 2;
    int fragmentMs = 10;
    // Longest wait for the server and the device in open(); a daemon that
    // does not answer fails after this.
    int openTimeoutMs = 5000;
    QString streamName;
};

// One piece of captured audio, valid until drop().
struct CaptureChunk {
    const void *data = nullptr; // null for a hole: audio the server lost, to be written as silence
    qsizetype bytes = 0;        // whole frames (channels x 4 bytes)
    // CLOCK_MONOTONIC nanoseconds when the chunk was taken from the stream.
    qint64 readNs = 0;
    // How long ago the chunk's first frame was captured, when the server's
    // timing is known (latencyKnown).
    qint64 latencyNs = 0;
    bool latencyKnown = false;
};

class PulseCaptureStream {
public:
    PulseCaptureStream();
    ~PulseCaptureStream();
    PulseCaptureStream(const PulseCaptureStream &) = delete;
    PulseCaptureStream &operator=(const PulseCaptureStream &) = delete;

    // Connects to the server ($PULSE_SERVER or the user's daemon), finds
    // the device and starts recording from it. False with the reason when
    // the server cannot be reached, there is no such device, the default
    // source is a sink's monitor and `refuseMonitor` is set (no microphone
    // is plugged in), the server refuses the stream, openTimeoutMs passed or
    // wake() was called.
    bool open(const CaptureOptions &options, bool refuseMonitor, QString *error);
    void close();

    // The device recorded from, and whether it is a sink's monitor.
    QString deviceName() const;
    bool deviceIsMonitor() const;

    enum class ReadStatus {
        Data,   // `chunk` holds audio (or a hole); call drop() when done with it
        Idle,   // nothing within the timeout, or woken
        Failed, // the server or the stream went away; see errorText()
    };
    // Waits up to timeoutMs for the next chunk.
    ReadStatus read(CaptureChunk *chunk, int timeoutMs);
    void drop();
    QString errorText() const;

    void wake();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// CLOCK_MONOTONIC in nanoseconds: the clock capture times are given in.
qint64 monotonicNs();

} // namespace velmarinth::platform::pulse
