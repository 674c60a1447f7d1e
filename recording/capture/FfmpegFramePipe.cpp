#include "recording/capture/FfmpegFramePipe.h"

#include "foundation/BoundedQueue.h"
#include "recording/capture/MirrorTakeMath.h"

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QProcess>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

namespace velmarinth::recording {
namespace {

constexpr qsizetype kErrorTailBytes = 4096;
constexpr int kWaitSliceMs = 200;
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

    BoundedQueue<QImage> queue{std::size_t(mirrortake::kPipeFramesInFlight)};
    std::atomic<int> inFlight{0};
    std::atomic<qint64> written{0};
    std::atomic<qint64> refused{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> inputClosed{false};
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

    // Writes one frame and waits until the process has all of it. false when
    // the process ended or stopped reading for good.
    bool writeFrame(QProcess &process, QImage frame, QByteArray &errorTail)
    {
        const qint64 rowBytes = qint64(frame.width()) * 3;
        if (frame.bytesPerLine() == rowBytes) {
            if (process.write(reinterpret_cast<const char *>(frame.constBits()), rowBytes * frame.height()) < 0)
                return false;
        } else {
            for (int y = 0; y < frame.height(); ++y)
                if (process.write(reinterpret_cast<const char *>(frame.constScanLine(y)), rowBytes) < 0)
                    return false;
        }
        // The process holds its own copy now; the canvas can go.
        frame = QImage();
        while (process.bytesToWrite() > 0) {
            if (process.state() != QProcess::Running)
                return false;
            process.waitForBytesWritten(kWaitSliceMs);
            keepTail(errorTail, process.readAllStandardError());
        }
        return true;
    }

    void run()
    {
        QProcess process;
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(program, arguments);
        const bool ok = process.waitForStarted(startTimeoutMs);
        if (!ok)
            fail(QStringLiteral("could not start %1: %2").arg(program, process.errorString()));
        started.set_value(ok);
        if (!ok)
            return;

        QByteArray errorTail;
        auto consume = [&](QImage frame) {
            if (!failed.load()) {
                if (writeFrame(process, std::move(frame), errorTail)) {
                    written.fetch_add(1);
                } else {
                    keepTail(errorTail, process.readAllStandardError());
                    fail(QStringLiteral("ffmpeg stopped taking frames (%1)%2")
                             .arg(process.state() == QProcess::Running ? QStringLiteral("write failed")
                                                                       : QStringLiteral("exited"),
                                  errorTail.isEmpty() ? QString() : QStringLiteral(": ") + lastLine(errorTail)));
                }
            }
            inFlight.fetch_sub(1);
        };
        for (;;) {
            std::optional<QImage> frame = queue.waitPop([this] { return !inputClosed.load(); }, kQueueSlice);
            if (!frame)
                break;
            consume(std::move(*frame));
        }
        // The input is closed: what is still queued goes in first.
        while (std::optional<QImage> frame = queue.tryPop())
            consume(std::move(*frame));

        process.closeWriteChannel();
        const bool ended = process.waitForFinished(finishWaitMs.load());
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
        }
        keepTail(errorTail, process.readAllStandardError());
        const bool clean = ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (ended && !clean)
            qWarning().noquote() << QStringLiteral("SessionRecorder: ffmpeg encoder ended with %1: %2")
                                        .arg(process.exitStatus() == QProcess::NormalExit
                                                 ? QStringLiteral("code %1").arg(process.exitCode())
                                                 : QStringLiteral("a crash"),
                                             lastLine(errorTail));
        cleanExit.store(clean);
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

bool FfmpegFramePipe::push(const QImage &frame)
{
    if (!m_started || m_finished || m_state->failed.load() || m_state->inputClosed.load())
        return false;
    if (m_state->inFlight.fetch_add(1) >= mirrortake::kPipeFramesInFlight) {
        m_state->inFlight.fetch_sub(1);
        m_state->refused.fetch_add(1);
        return false;
    }
    if (!m_state->queue.push(frame)) {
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

qint64 FfmpegFramePipe::framesRefused() const
{
    return m_state->refused.load();
}

bool FfmpegFramePipe::finish()
{
    if (!m_started || m_finished)
        return m_state->cleanExit.load();
    m_finished = true;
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
