#pragma once
// The ffmpeg process of a mirror take's CPU path and the raw frames on its
// standard input.
//
// The frame pump hands over canvases (RGB888, exactly the size ffmpeg was
// told) with push(); a writer thread owns the process and writes them to it,
// so the GUI thread never waits on the pipe. At most kPipeFramesInFlight
// frames are between push() and ffmpeg: a frame beyond that is refused and
// never counted, so framesWritten() is exactly what ffmpeg received, which
// keeps the merge's time correction right. finish() closes ffmpeg's input
// after the queued frames and waits for it to complete the file: 30 s, then
// terminate, 3 s, kill, 3 s.
//
// Threads: start, push and the accessors on the owner's thread (the GUI
// thread during a take); finish once, from any one thread (a pool job or the
// GUI thread), after which the object may be destroyed there. The writer
// thread owns the QProcess from creation to deletion. What the two sides
// share (queue, counters, flags, failure text) lives in a State kept alive
// for the writer even if it has to be abandoned.

#include "foundation/WorkerThread.h"

#include <QImage>
#include <QString>
#include <QStringList>

#include <memory>

namespace velmarinth::recording {

class FfmpegFramePipe {
public:
    FfmpegFramePipe(QString program, QStringList arguments);
    ~FfmpegFramePipe(); // finishes a pipe that was started and not finished
    FfmpegFramePipe(const FfmpegFramePipe &) = delete;
    FfmpegFramePipe &operator=(const FfmpegFramePipe &) = delete;

    // Starts ffmpeg and waits up to startTimeoutMs for it to run. false with
    // the reason when it did not start.
    bool start(int startTimeoutMs, QString *error = nullptr);

    // Queues one frame (RGB888; rows are sent without padding). false, and
    // the frame is not taken, when the pipe is full, has failed or is closed.
    bool push(const QImage &frame);

    // The process ended or refused input while frames were still coming.
    bool failed() const;
    QString failureText() const;
    // Frames ffmpeg has been given in full.
    qint64 framesWritten() const;
    int framesInFlight() const;
    // Frames refused because the pipe was full.
    qint64 framesRefused() const;

    // Closes the input after the queued frames and waits for ffmpeg to end
    // (escalating as above). Returns whether it exited normally with code 0.
    bool finish();

    // Test hook: longest wait for ffmpeg after its input is closed (30000).
    void setFinishWaitForTesting(int ms);

private:
    struct State;
    std::shared_ptr<State> m_state;
    WorkerThread m_thread;
    bool m_started = false;
    bool m_finished = false;
};

} // namespace velmarinth::recording
