#pragma once
// One ffmpeg run of the video exporter on a thread of its own: progress from
// ffmpeg's "time=" lines, a watchdog for an output that stops growing, a
// cancel, and one result.
//
// The command writes a partial file beside the target. Only a normal exit
// with code 0 and a non-empty partial file is a success; the partial file
// then replaces the target in one rename. On every other end (failure,
// stall, cancel) the partial file is removed and the target is untouched.
//
// Threads: the object lives on the thread that made it (the GUI thread),
// which calls every member. The run happens on the worker's own
// WorkerThread; progress, completed, failed and finished are emitted from
// there and reach receivers on the GUI thread as queued signals. Everything
// the run uses is a copy or shared with it, so a run abandoned at
// destruction never touches the destroyed object.

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace velmarinth {
class WorkerThread;
}

namespace velmarinth::recording {

class ExportWorker : public QObject {
    Q_OBJECT
public:
    // Tests shorten them; the defaults are the product's.
    struct Timings {
        int startMs = 5000;          // the process must start within this
        int pollMs = 500;            // output is looked at in slices of this
        int stallMs = 9000;          // an unchanged output file for this long is a stall
        int cancelWaitMs = 5000;     // after asking ffmpeg to stop on a cancel, then killed
        int stallWaitMs = 3000;      // the same after a stall
        int finishMs = 30000;        // the last wait for the exit
        int destroyWaitMs = 10000;   // a destroyed worker waits this long for its run
    };

    // `args`: the program followed by its arguments. `durationSec`: the
    // expected output length progress is measured against (0 or less: no
    // progress before the final 100). `outputPath`: the target.
    ExportWorker(QStringList args, double durationSec, QString outputPath, QObject *parent = nullptr);
    // Asks a running run to stop and waits up to destroyWaitMs for it.
    ~ExportWorker() override;

    // Before start. The file the command writes; it becomes the target on
    // success. Empty (the default): the command writes the target itself,
    // which is then removed on failure.
    void setPartialPath(const QString &path);
    void setTimings(const Timings &timings);
    // Keeps an object alive for as long as the run (a folder the command
    // reads from).
    void keepAlive(std::shared_ptr<void> object);

    // Starts the run; false when it has already run.
    bool start();
    // The run stops the process and removes the partial file; it then emits
    // finished only (no result).
    void requestCancel();
    bool isRunning() const;

    QStringList args() const { return m_args; }
    double durationSec() const { return m_durationSec; }
    QString outputPath() const { return m_outputPath; }

    static constexpr int kOutputTailChars = 500;

signals:
    void progress(int percent);
    void completed(const QString &outputPath);
    void failed(const QString &message);
    // The run has ended (after its result, or after a cancel).
    void finished();

private:
    struct Relay;

    QStringList m_args;
    double m_durationSec = 0.0;
    QString m_outputPath;
    QString m_partialPath;
    Timings m_timings;
    bool m_started = false;
    std::shared_ptr<Relay> m_relay;
    std::unique_ptr<WorkerThread> m_thread;
};

} // namespace velmarinth::recording
