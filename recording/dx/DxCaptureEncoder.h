#pragma once
// H.264 file writer fed with BGRA textures of the video device.
//
// Each frame is converted to NV12 by the video processor straight into one of
// the writer's reusable NV12 slots; a worker thread hands the slot to
// libx264 (Main profile, 4:2:0, no B-frames, the configured average bit rate)
// and muxes the packets into the output file (MP4 for the ".mp4" the callers
// write).
// Frames are addressed by a frame index at a fixed rate: index i is shown at
// i / fps seconds (i * 10000000 / fps in 100-ns units, rounded down) and
// lasts until i + 1. An index never written leaves a gap in time; the
// recorders fill ticks without a new picture with repeatLastFrame.
//
// writeFrame never waits for the encoder: when every slot is still with the
// worker for 8 ms the frame is refused ("... (encoder backlog); frame
// refused") and the writer stays open.
//
// Threads: the owner calls the writer from one thread at a time (a capture
// tick, then a pool job for finish); it has no lock of its own for that. The
// worker thread is internal: it owns the codec and the muxer between open
// and finish/abort, and shares only the slot states and counters, under an
// internal mutex. isAvailable() is safe from any thread.

#include "foundation/WorkerThread.h"
#include "recording/dx/DxDevice.h"

#include <QString>
#include <QtGlobal>

#include <functional>

#include <memory>

namespace velmarinth::recording::dx {

class DxCaptureEncoder {
public:
    struct Config {
        QString path;     // output file; the container follows its extension
        int width = 0;    // positive and even
        int height = 0;   // positive and even
        int fps = 30;     // positive
        int bitrate = 0;  // average bits per second; 0 or less means 8000000
        // MP4/MOV output only: above 0, a keyframe at least this often (in
        // ms), each starting a fragment that goes to the file as soon as it
        // is complete, so a writer that never finishes (a killed program, a
        // full disk) still leaves every complete fragment playable.
        int fragmentMs = 0;
    };

    // The x264 preset every writer uses (chosen from the benchmarks).
    static const char *const kX264Preset;
    // Reusable NV12 slots per writer.
    static constexpr int kSlotCount = 8;
    // How long writeFrame waits for a slot before it refuses the frame.
    static constexpr int kSlotWaitMs = 8;

    DxCaptureEncoder();
    ~DxCaptureEncoder(); // aborts an open writer (its file is deleted)
    DxCaptureEncoder(const DxCaptureEncoder &) = delete;
    DxCaptureEncoder &operator=(const DxCaptureEncoder &) = delete;

    bool open(std::shared_ptr<DxDevice> device, const Config &config, QString *error = nullptr);
    // bgra: a BGRA8 texture of exactly the writer's size.
    bool writeFrame(gpu::Texture *bgra, qint64 frameIndex, QString *error = nullptr);
    // The last written picture again at frameIndex, without a new conversion.
    bool repeatLastFrame(qint64 frameIndex, QString *error = nullptr);
    // The index of the last picture written or repeated, -1 before the
    // first: a caller that has nothing new to show repeats it.
    qint64 lastSample() const;
    // Encodes what is queued, completes the file and keeps it. Blocks until
    // the file is written.
    bool finish(QString *error = nullptr);
    // Stops at once and deletes the output. A no-op when closed.
    void abort();

    // "received=%1 encoded=%2 processed=%3 queuedBytes=%4" while open; after
    // finish the text it kept ("... | after Finalize: ..."), else "n/a".
    QString stats() const;
    // Frames accepted since open (written and repeated).
    qint64 framesWritten() const;
    bool isOpen() const;

    // Whether the device's own H.264 encoding works on this machine; decided
    // once per process by a trial take, cached with its reason.
    static bool isAvailable(QString *why = nullptr);

    // Test hook: a switch that holds the worker (while held it takes no
    // queued frames, so the backlog rule can be seen). The switch outlives
    // the writer, so a test can let go once a take's finishing job has taken
    // the writer over. finish and abort let go of it too.
    std::function<void(bool hold)> workerHoldForTesting();

private:
    // After a worker was abandoned: a fresh state for the next open.
    void replaceAbandonedState();

    friend struct CaptureEncoderProbe;
    struct Impl;
    // Shared with the worker thread's body, so that a worker that has to be
    // abandoned (see WorkerThread) keeps the codec and file it is using.
    std::shared_ptr<Impl> m_d;
    WorkerThread m_worker {QStringLiteral("capture-encoder")};
};

} // namespace velmarinth::recording::dx
