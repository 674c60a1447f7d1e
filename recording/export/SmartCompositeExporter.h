#pragma once
// Exports an edited smart-capture session as one composited MP4: one export
// at a time, on a job thread of its own, with cancel, the live mirroring
// and recording flags that slow a running export down, and progress, notes
// and the outcome as signals.
//
// Threads: the object lives on the GUI thread, which calls every member;
// the signals are emitted there. The job runs on the exporter's
// WorkerThread and reports by posting to the GUI thread; each posted report
// checks there, on the GUI thread, that the exporter still exists, so
// nothing is emitted after its destruction. The live flags and the cancel
// flag are atomics shared with the job through shared pointers, so a job
// that outlives the exporter never reaches freed memory.

#include "recording/edit/EditRecords.h"
#include "recording/export/CompositeExportJob.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace velmarinth {
class WorkerThread;
}

namespace velmarinth::recording {

class SmartCompositeExporter : public QObject {
    Q_OBJECT
public:
    explicit SmartCompositeExporter(QObject *parent = nullptr);
    // Cancels a running export and waits up to teardownWait for it; a job
    // that has not ended by then is left to end by itself and reports nothing.
    ~SmartCompositeExporter() override;

    void startExport(const QString &sourcePath, const EditSpec &spec);
    void cancel();
    bool isRunning() const;
    void setMirroringActive(bool active);
    void setRecordingActive(bool active);
    // The live flags as last set.
    bool isMirroringActive() const;
    bool isRecordingActive() const;

    // For tests: the encoder program (empty: AppPaths::ffmpegPath()), the
    // job's waits and limits, and the teardown wait.
    void setFfmpegPath(const QString &path) { m_ffmpegPath = path; }
    void setTimings(const CompositeJobTimings &timings) { m_timings = timings; }
    void setTeardownWait(std::chrono::milliseconds wait) { m_teardownWait = wait; }

signals:
    void progress(int percent);
    void completed(const QString &outputPath);
    void failed(const QString &reason);
    void note(const QString &text);

private:
    std::shared_ptr<LiveFlags> m_liveFlags;
    std::unique_ptr<WorkerThread> m_thread;
    std::shared_ptr<std::atomic<bool>> m_cancelFlag;
    // Taken by the job as its last act and by this object after the join.
    std::shared_ptr<std::mutex> m_jobDone = std::make_shared<std::mutex>();
    QString m_ffmpegPath;
    CompositeJobTimings m_timings;
    std::chrono::milliseconds m_teardownWait{20000};
};

} // namespace velmarinth::recording
