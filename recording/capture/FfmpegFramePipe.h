#pragma once
// The ffmpeg process of a mirror take's CPU path and the raw frames on its
// standard input.
//
// The frame pump hands over canvases (RGB888, exactly the size ffmpeg was
// told), each with the slot of the take it stands for (slot i is take time
// i/30 s), with push(); a writer thread owns the process and writes them to
// it, so the GUI thread never waits on the pipe. The raw stream has no
// timestamps - a frame's time is its place in the stream - so the writer
// fills slots that have no picture (a late tick, a refused frame) with the
// picture the stream ends with, while the stream is no more than 2 s behind
// the newest picture; slots beyond are given up and the merge's time
// correction covers them.
//
// At most kPipeFramesInFlight pictures are between push() and ffmpeg: one
// beyond that is refused and never counted, so framesWritten() is exactly
// the stream ffmpeg received, which keeps that correction right. finish()
// closes ffmpeg's input after the queued frames and waits for it to complete
// the file: 30 s, then terminate, 3 s, kill, 3 s.
//
// ffmpeg's standard input and error are pipes of our own (spawned through
// QProcess, which only starts and reaps the process): large non-blocking
// writes under poll(), with its error output read meanwhile.
//
// Threads: start, push and the accessors on the owner's threads, one at a
// time and in order (a mirror take starts it on the GUI thread; its frame
// worker pushes); finish once, from any one thread (a pool job or the GUI
// thread) once the pushing has ended, after which the object may be
// destroyed there. The writer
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

    // Queues the picture of one slot (RGB888; rows are sent without
    // padding); slots must increase. false, and the picture is not taken,
    // when the pipe is full, has failed or is closed.
    bool push(const QImage &frame, qint64 slot);

    // The process ended or refused input while frames were still coming.
    bool failed() const;
    QString failureText() const;
    // Frames ffmpeg has been given in full (fills included).
    qint64 framesWritten() const;
    // Slots given up because the stream had fallen 2 s behind.
    qint64 slotsSkipped() const;
    int framesInFlight() const;
    // Frames refused because the pipe was full.
    qint64 framesRefused() const;

    // Closes the input after the queued frames - the last picture filling
    // the slots up to endSlot, the end of the take - and waits for ffmpeg to
    // end (escalating as above). Returns whether it exited normally with
    // code 0.
    bool finish(qint64 endSlot = 0);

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
