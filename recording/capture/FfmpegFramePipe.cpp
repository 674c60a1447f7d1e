#include "recording/capture/FfmpegFramePipe.h"

#include "foundation/BoundedQueue.h"
#include "recording/capture/MirrorTakeMath.h"

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QProcess>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace velmarinth::recording {
namespace {

constexpr qsizetype kErrorTailBytes = 4096;
constexpr int kWaitSliceMs = 200;
constexpr qint64 kWriteChunk = 1 << 20;
constexpr int kPipeBufferBytes = 1 << 20;
// How far (in slots, 2 s) the stream may fall behind the newest picture
// while the writer fills slots that have none.
constexpr qint64 kMaxLagSlots = 60;
constexpr std::chrono::milliseconds kQueueSlice{100};
// Longest the owner waits for the writer to end: the input's drain and
// ffmpeg's 30 s, then terminate and kill with 3 s each, and some slack.
constexpr std::chrono::seconds kStopBound{45};

void keepTail(QByteArray &tail, const QByteArray &more)
{
    tail += more;
    if (tail.size() > kErrorTailBytes)
        tail.remove(0, tail.size() - kErrorTailBytes);
}

QString lastLine(const QByteArray &tail)
{
    const QList<QByteArray> lines = tail.trimmed().split('\n');
    return lines.isEmpty() ? QString() : QString::fromLocal8Bit(lines.last().trimmed());
}

} // namespace

struct FfmpegFramePipe::State {
    State(QString p, QStringList a) : program(std::move(p)), arguments(std::move(a)) {}

    const QString program;
    const QStringList arguments;
    int startTimeoutMs = mirrortake::kFfmpegStartMs;
    std::atomic<int> finishWaitMs{30000};

    struct Frame {
        QImage picture;
        qint64 slot = 0;
    };
    BoundedQueue<Frame> queue{std::size_t(mirrortake::kPipeFramesInFlight)};
    std::atomic<int> inFlight{0};
    std::atomic<qint64> written{0}; // frames in the stream, repeats included
    std::atomic<qint64> skipped{0}; // slots given up (beyond the longest fill)
    std::atomic<qint64> refused{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> inputClosed{false};
    std::atomic<qint64> endSlot{0};    // the slot after the take's last, set by finish
    std::atomic<qint64> newestSlot{0}; // of the newest picture pushed
    std::atomic<bool> cleanExit{false};
    std::promise<bool> started;

    mutable std::mutex mutex; // guards failure
    QString failure;

    void fail(const QString &why)
    {
        {
            std::lock_guard lock(mutex);
            if (failure.isEmpty())
                failure = why;
        }
        failed.store(true);
    }

    // --- the writer thread -------------------------------------------------

    int inputFd = -1;     // our end of ffmpeg's standard input (non-blocking)
    int errorFd = -1;     // our end of ffmpeg's standard error (non-blocking)
    QByteArray errorTail; // the last of what ffmpeg said

    void drainErrors()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(errorFd, buffer, sizeof buffer);
            if (n > 0) {
                keepTail(errorTail, QByteArray(buffer, qsizetype(n)));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return; // EAGAIN, end of file or an error: nothing more now
        }
    }

    // Writes all of `bytes` to ffmpeg's input, reading its error output
    // meanwhile so that it never blocks on it. false when ffmpeg is gone.
    bool writeAll(QProcess &process, const char *data, qint64 bytes)
    {
        while (bytes > 0) {
            pollfd fds[2] = {{inputFd, POLLOUT, 0}, {errorFd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, kWaitSliceMs);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (fds[1].revents)
                drainErrors();
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                return false; // ffmpeg closed its input or ended
            if (fds[0].revents & POLLOUT) {
                const ssize_t n = ::write(inputFd, data, size_t(qMin<qint64>(bytes, kWriteChunk)));
                if (n > 0) {
                    data += n;
                    bytes -= n;
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    return false;
                }
            } else if (ready == 0 && process.waitForFinished(0)) {
                return false;
            }
        }
        return true;
    }

    bool writeFrame(QProcess &process, const QImage &frame)
    {
        const qint64 rowBytes = qint64(frame.width()) * 3;
        if (frame.bytesPerLine() == rowBytes)
            return writeAll(process, reinterpret_cast<const char *>(frame.constBits()), rowBytes * frame.height());
        for (int y = 0; y < frame.height(); ++y)
            if (!writeAll(process, reinterpret_cast<const char *>(frame.constScanLine(y)), rowBytes))
                return false;
        return true;
    }

    // Runs the process to its end once its input is closed: 30 s, then
    // terminate, 3 s, kill, 3 s. Whether it exited normally with code 0.
    bool waitForEnd(QProcess &process)
    {
        QDeadlineTimer deadline(finishWaitMs.load());
        bool ended = false;
        while (!ended && !deadline.hasExpired()) {
            ended = process.waitForFinished(100);
            drainErrors();
        }
        if (!ended) {
            qWarning().noquote() << "SessionRecorder: ffmpeg encoder did not exit within 30s of stdin close — escalating "
                                    "to terminate(). The intermediate _video_only.mp4 may be a partial; the merge will "
                                    "salvage what it can.";
            process.terminate();
            if (!process.waitForFinished(3000)) {
                qWarning().noquote() << "SessionRecorder: ffmpeg ignored terminate() — sending kill().";
                process.kill();
                if (!process.waitForFinished(3000))
                    qWarning().noquote() << "SessionRecorder: ffmpeg still not reaped after kill() — destroying "
                                            "QProcess anyway to avoid hanging finalize.";
            }
            return false;
        }
        drainErrors();
        const bool clean = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (!clean)
            qWarning().noquote() << QStringLiteral("SessionRecorder: ffmpeg encoder ended with %1: %2")
                                        .arg(process.exitStatus() == QProcess::NormalExit
                                                 ? QStringLiteral("code %1").arg(process.exitCode())
                                                 : QStringLiteral("a crash"),
                                             lastLine(errorTail));
        return clean;
    }

    void run()
    {
        // A write to a pipe whose reader is gone must fail with EPIPE, not
        // end the program: the signal stays blocked on this thread.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

        // Our own pipes for ffmpeg's input and error output: written and read
        // with large non-blocking writes and poll(), where QProcess's own
        // channel would move a 6 MB frame in small pieces.
        int input[2] = {-1, -1};
        int errors[2] = {-1, -1};
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
            const QString why = QString::fromLocal8Bit(std::strerror(errno));
            for (int fd : {input[0], input[1], errors[0], errors[1]})
                if (fd >= 0)
                    ::close(fd);
            fail(QStringLiteral("no pipe for ffmpeg: ") + why);
            started.set_value(false);
            return;
        }
        // One large pipe buffer: fewer wake-ups per frame on both sides.
        ::fcntl(input[1], F_SETPIPE_SZ, kPipeBufferBytes);
        const int childInput = input[0];
        const int childErrors = errors[1];

        QProcess process;
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.setChildProcessModifier([childInput, childErrors] {
            // In the child, between fork and exec: async-signal-safe calls
            // only.
            ::dup2(childInput, STDIN_FILENO);
            ::dup2(childErrors, STDERR_FILENO);
            // Should this program die, ffmpeg must still finish the file when
            // its input ends, not die on its next line to standard error: an
            // ignored signal stays ignored across exec.
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGPIPE, &ignore, nullptr);
        });
        process.start(program, arguments);
        const bool ok = process.waitForStarted(startTimeoutMs);
        ::close(childInput);
        ::close(childErrors);
        inputFd = input[1];
        errorFd = errors[0];
        ::fcntl(inputFd, F_SETFL, ::fcntl(inputFd, F_GETFL) | O_NONBLOCK);
        ::fcntl(errorFd, F_SETFL, ::fcntl(errorFd, F_GETFL) | O_NONBLOCK);
        if (!ok)
            fail(QStringLiteral("could not start %1: %2").arg(program, process.errorString()));
        started.set_value(ok);
        if (!ok) {
            ::close(inputFd);
            ::close(errorFd);
            return;
        }

        // A frame's time in the raw stream is its place in it. Slots before
        // a frame's own that have no frame yet (the pump's tick was late, or
        // the pipe was full and refused pictures) get the picture the stream
        // ends with, so that every picture keeps its time - as long as the
        // stream is no more than kMaxLagSlots behind the newest picture.
        // Slots beyond that are given up (an ffmpeg that cannot keep pace
        // would otherwise fall ever further behind) and left to the merge's
        // time correction.
        QImage last;
        qint64 nextSlot = 0; // the slot the next frame in the stream stands for
        auto writeOne = [&](const QImage &picture) {
            if (failed.load())
                return false;
            if (!writeFrame(process, picture)) {
                drainErrors();
                fail(QStringLiteral("ffmpeg stopped taking frames%1")
                         .arg(errorTail.isEmpty() ? QString() : QStringLiteral(": ") + lastLine(errorTail)));
                return false;
            }
            written.fetch_add(1);
            ++nextSlot;
            return true;
        };
        auto giveUpBeyond = [&](qint64 slot, qint64 newest) {
            const qint64 excess = qMin(slot - nextSlot, newest - nextSlot - kMaxLagSlots);
            if (excess > 0) {
                skipped.fetch_add(excess);
                nextSlot += excess;
            }
        };
        auto consume = [&](const Frame &frame) {
            giveUpBeyond(frame.slot, newestSlot.load());
            const QImage &filler = last.isNull() ? frame.picture : last;
            while (nextSlot < frame.slot && writeOne(filler)) {
            }
            if (writeOne(frame.picture))
                last = frame.picture;
            inFlight.fetch_sub(1);
        };
        for (;;) {
            std::optional<Frame> frame = queue.waitPop([this] { return !inputClosed.load(); }, kQueueSlice);
            if (!frame)
                break;
            consume(*frame);
            drainErrors();
        }
        // The input is closed: what is still queued goes in first, and the
        // last picture stays up to the end of the take.
        while (std::optional<Frame> frame = queue.tryPop())
            consume(*frame);
        const qint64 end = endSlot.load();
        giveUpBeyond(end, end);
        while (!last.isNull() && nextSlot < end && writeOne(last)) {
        }
        last = QImage();

        ::close(inputFd); // ffmpeg reads the end of its input and finishes the file
        inputFd = -1;
        cleanExit.store(waitForEnd(process));
        ::close(errorFd);
        errorFd = -1;
        // A SIGPIPE raised by a failed write is still pending on this
        // thread: take it, so that it never reaches anyone.
        const timespec none{0, 0};
        while (::sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
        }
    }
};

FfmpegFramePipe::FfmpegFramePipe(QString program, QStringList arguments)
    : m_state(std::make_shared<State>(std::move(program), std::move(arguments)))
    , m_thread(QStringLiteral("take-ffmpeg-pipe"))
{
    m_thread.keepAlive(m_state);
    m_thread.setWakeHook([state = m_state] { state->queue.wakeAll(); });
}

FfmpegFramePipe::~FfmpegFramePipe()
{
    if (m_started && !m_finished)
        finish();
}

bool FfmpegFramePipe::start(int startTimeoutMs, QString *error)
{
    if (m_started) {
        if (error)
            *error = QStringLiteral("already started");
        return false;
    }
    m_started = true;
    m_state->startTimeoutMs = startTimeoutMs;
    std::future<bool> started = m_state->started.get_future();
    std::shared_ptr<State> state = m_state;
    m_thread.start([state] { state->run(); });
    // The writer answers after waitForStarted, which is bounded by the same
    // time-out; the extra second only covers the thread's own start.
    const bool ok = started.wait_for(std::chrono::milliseconds(startTimeoutMs + 1000)) == std::future_status::ready
        && started.get();
    if (!ok) {
        if (error)
            *error = failureText().isEmpty() ? QStringLiteral("ffmpeg did not start in time") : failureText();
        m_state->inputClosed.store(true);
        m_thread.stop(kStopBound);
        m_finished = true;
    }
    return ok;
}

bool FfmpegFramePipe::push(const QImage &frame, qint64 slot)
{
    if (!m_started || m_finished || m_state->failed.load() || m_state->inputClosed.load())
        return false;
    if (m_state->inFlight.fetch_add(1) >= mirrortake::kPipeFramesInFlight) {
        m_state->inFlight.fetch_sub(1);
        m_state->refused.fetch_add(1);
        return false;
    }
    m_state->newestSlot.store(slot);
    if (!m_state->queue.push(State::Frame{frame, slot})) {
        m_state->inFlight.fetch_sub(1);
        return false;
    }
    return true;
}

bool FfmpegFramePipe::failed() const
{
    return m_state->failed.load();
}

QString FfmpegFramePipe::failureText() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->failure;
}

qint64 FfmpegFramePipe::framesWritten() const
{
    return m_state->written.load();
}

int FfmpegFramePipe::framesInFlight() const
{
    return m_state->inFlight.load();
}

qint64 FfmpegFramePipe::slotsSkipped() const
{
    return m_state->skipped.load();
}

qint64 FfmpegFramePipe::framesRefused() const
{
    return m_state->refused.load();
}

bool FfmpegFramePipe::finish(qint64 endSlot)
{
    if (!m_started || m_finished)
        return m_state->cleanExit.load();
    m_finished = true;
    m_state->endSlot.store(endSlot);
    m_state->inputClosed.store(true);
    m_state->queue.wakeAll();
    // Not requestStop first: the writer must still drain the queue and wait
    // for ffmpeg, which it does once the input is closed.
    m_thread.stop(kStopBound);
    return m_state->cleanExit.load();
}

void FfmpegFramePipe::setFinishWaitForTesting(int ms)
{
    m_state->finishWaitMs.store(ms);
}

} // namespace velmarinth::recording
