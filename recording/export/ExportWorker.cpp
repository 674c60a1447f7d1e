#include "recording/export/ExportWorker.h"

#include "foundation/WorkerThread.h"
#include "recording/export/ExportOutputFile.h"
#include "recording/render/ExportProcess.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QStringDecoder>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>

Q_LOGGING_CATEGORY(lcExportWorker, "velmarinth.recording.exportworker")

namespace velmarinth::recording {

// The link from a run to its worker object: cut (under the mutex) when the
// object is destroyed, so a run that outlives it emits nothing. The run's
// last act goes through the mutex, so taking it after the join orders
// everything the run did before the owner frees what the run used (a
// standard mutex, which the thread checkers can see, unlike Qt's).
struct ExportWorker::Relay {
    std::mutex mutex;
    ExportWorker *worker = nullptr;

    void send(const std::function<void(ExportWorker *)> &emitter)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (worker)
            emitter(worker);
    }
};

namespace {

// Less free room than this beside an empty output: the disk was full.
constexpr qint64 kNoRoomBytes = 64 * 1024;

struct Job {
    QStringList args;
    double durationSec = 0.0;
    QString outputPath;
    QString partialPath; // the file the command writes (the target when there is none)
    ExportWorker::Timings timings;
};

struct Sink {
    std::function<void(int)> progress;
    std::function<void(const QString &)> completed;
    std::function<void(const QString &)> failed;
};

// ffmpeg's output as text: decoded across reads (a character split between
// two reads is decoded whole) and only the last kOutputTailChars kept.
class OutputTail {
public:
    // Returns the text of this chunk.
    QString add(const QByteArray &bytes)
    {
        const QString chunk = m_decoder(bytes);
        m_tail += chunk;
        // Looked for before the text is cut: the line may have scrolled out
        // of the tail by the end (x264's statistics follow it).
        m_diskFull = m_diskFull || saysDiskFull(m_tail);
        const qsizetype limit = ExportWorker::kOutputTailChars;
        if (m_tail.size() > limit) {
            m_tail.remove(0, m_tail.size() - limit);
            // Never start with the second half of a surrogate pair.
            if (m_tail.at(0).isLowSurrogate())
                m_tail.remove(0, 1);
        }
        return chunk;
    }
    QString text() const { return m_tail; }
    bool sawDiskFull() const { return m_diskFull; }

private:
    QStringDecoder m_decoder{QStringDecoder::Utf8};
    QString m_tail;
    bool m_diskFull = false;
};

// Asks the process to end, then kills it after `waitMs`.
void stopProcess(QProcess &process, int waitMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(waitMs)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// Seconds of the first "time=HH:MM:SS.ss" in the text, or -1.
double firstProgressTime(const QString &text)
{
    // Built once for the program, on first use (thread-safe).
    static const QRegularExpression pattern(QStringLiteral("time=(\\d{2}):(\\d{2}):(\\d{2}\\.\\d{2})"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return -1.0;
    return match.captured(1).toDouble() * 3600.0 + match.captured(2).toDouble() * 60.0 + match.captured(3).toDouble();
}

void runJob(const Job &job, const Sink &sink, const std::atomic<bool> &cancel)
{
    const auto discard = [&job] {
        if (QFileInfo::exists(job.partialPath))
            discardPartialFile(job.partialPath);
    };
    if (job.args.isEmpty()) {
        discard();
        sink.failed(QStringLiteral("Empty ffmpeg command"));
        return;
    }

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    startBelowNormalPriority(process);
    endWithProgram(process);
    process.start(job.args.first(), job.args.mid(1));
    if (!process.waitForStarted(job.timings.startMs)) {
        const QString error = process.errorString();
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
        discard();
        sink.failed(QStringLiteral("ffmpeg failed to start: ") + error);
        return;
    }

    OutputTail tail;
    qint64 lastSize = -1;
    QDateTime lastModified;
    QElapsedTimer stallTimer;
    stallTimer.start();
    bool stalled = false;
    while (process.state() != QProcess::NotRunning) {
        if (cancel.load(std::memory_order_acquire)) {
            stopProcess(process, job.timings.cancelWaitMs);
            discard();
            return;
        }
        QElapsedTimer slice;
        slice.start();
        if (process.waitForReadyRead(job.timings.pollMs)) {
            stallTimer.restart();
            const double seconds = firstProgressTime(tail.add(process.readAll()));
            if (seconds >= 0.0 && job.durationSec > 0.0)
                sink.progress(int(std::min(1.0, seconds / job.durationSec) * 100.0));
            continue;
        }
        if (process.state() == QProcess::NotRunning)
            break;

        // Nothing printed: an encoder may still be writing without printing,
        // so the watchdog looks at the file. A missing or empty file changes
        // nothing (ffmpeg may still be opening its inputs).
        const QFileInfo written(job.partialPath);
        if (written.exists() && written.size() > 0) {
            const QDateTime modified = written.lastModified();
            if (written.size() != lastSize || modified != lastModified) {
                lastSize = written.size();
                lastModified = modified;
                stallTimer.restart();
            } else if (stallTimer.elapsed() > job.timings.stallMs) {
                qCWarning(lcExportWorker) << "ffmpeg wrote nothing for" << stallTimer.elapsed() << "ms; stopping it";
                stopProcess(process, job.timings.stallWaitMs);
                stalled = true;
                break;
            }
        }
        // waitForReadyRead returns at once when the process has closed its
        // output but runs on; sleep out the slice instead of spinning.
        const qint64 left = job.timings.pollMs - slice.elapsed();
        if (left > 0)
            process.waitForFinished(int(left));
    }

    if (process.state() != QProcess::NotRunning && !process.waitForFinished(job.timings.finishMs))
        stopProcess(process, job.timings.stallWaitMs);
    tail.add(process.readAll());

    if (cancel.load(std::memory_order_acquire)) {
        discard();
        return;
    }
    if (stalled) {
        discard();
        sink.failed(QStringLiteral("ffmpeg stopped making progress (its output did not change for %1 s) and was "
                                   "stopped; nothing was saved.")
                        .arg(QString::number(job.timings.stallMs / 1000.0, 'g', 6)));
        return;
    }
    if (tail.sawDiskFull() && (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)) {
        discard();
        qCWarning(lcExportWorker).noquote() << "ffmpeg ran out of disk space:" << tail.text();
        sink.failed(diskFullMessage(job.outputPath));
        return;
    }
    if (process.exitStatus() != QProcess::NormalExit) {
        discard();
        sink.failed(QStringLiteral("ffmpeg crashed: %1").arg(tail.text()));
        return;
    }
    if (process.exitCode() != 0) {
        discard();
        sink.failed(QStringLiteral("ffmpeg exited with code %1: %2").arg(process.exitCode()).arg(tail.text()));
        return;
    }

    const QFileInfo written(job.partialPath);
    if (!written.exists() || written.size() <= 0) {
        discard();
        // ffmpeg can end "cleanly" with nothing written when the disk had no
        // room for its first block (the GIF muxer does): the user is told the
        // disk is full, with the folder named, not that ffmpeg misbehaved.
        const QStorageInfo storage(QFileInfo(job.partialPath).absolutePath());
        if (tail.sawDiskFull() || (storage.isValid() && storage.bytesAvailable() < kNoRoomBytes)) {
            qCWarning(lcExportWorker).noquote() << "ffmpeg wrote nothing on a full disk:" << tail.text();
            sink.failed(diskFullMessage(job.outputPath));
            return;
        }
        sink.failed(QStringLiteral("Export produced no output (ffmpeg exited cleanly but wrote an empty file)."));
        return;
    }
    if (job.partialPath != job.outputPath) {
        QString error;
        if (!replaceWithPartial(job.partialPath, job.outputPath, &error)) {
            discard();
            sink.failed(error);
            return;
        }
    }
    sink.progress(100);
    sink.completed(job.outputPath);
}

} // namespace

ExportWorker::ExportWorker(QStringList args, double durationSec, QString outputPath, QObject *parent)
    : QObject(parent)
    , m_args(std::move(args))
    , m_durationSec(durationSec)
    , m_outputPath(std::move(outputPath))
    , m_relay(std::make_shared<Relay>())
    , m_thread(std::make_unique<WorkerThread>(QStringLiteral("velmarinth-export")))
{
    m_relay->worker = this;
}

ExportWorker::~ExportWorker()
{
    {
        std::lock_guard<std::mutex> lock(m_relay->mutex);
        m_relay->worker = nullptr;
    }
    if (m_thread->stop(std::chrono::milliseconds(m_timings.destroyWaitMs))) {
        // The run has ended; its last send() orders all it did before what
        // is freed from here on.
        std::lock_guard<std::mutex> joined(m_relay->mutex);
    }
}

void ExportWorker::setPartialPath(const QString &path)
{
    m_partialPath = path;
}

void ExportWorker::setTimings(const Timings &timings)
{
    m_timings = timings;
}

void ExportWorker::keepAlive(std::shared_ptr<void> object)
{
    m_thread->keepAlive(std::move(object));
}

bool ExportWorker::start()
{
    if (m_started)
        return false;
    m_started = true;
    const Job job{m_args, m_durationSec, m_outputPath, m_partialPath.isEmpty() ? m_outputPath : m_partialPath,
                  m_timings};
    const std::shared_ptr<Relay> relay = m_relay;
    return m_thread->start([job, relay](const std::atomic<bool> &cancel) {
        Sink sink;
        sink.progress = [&relay](int percent) { relay->send([percent](ExportWorker *w) { emit w->progress(percent); }); };
        sink.completed = [&relay](const QString &path) {
            relay->send([&path](ExportWorker *w) { emit w->completed(path); });
        };
        sink.failed = [&relay](const QString &message) {
            relay->send([&message](ExportWorker *w) { emit w->failed(message); });
        };
        runJob(job, sink, cancel);
        relay->send([](ExportWorker *w) { emit w->finished(); });
    });
}

void ExportWorker::requestCancel()
{
    m_thread->requestStop();
}

bool ExportWorker::isRunning() const
{
    return m_thread->isRunning();
}

} // namespace velmarinth::recording
