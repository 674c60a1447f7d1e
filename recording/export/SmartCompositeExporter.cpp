/*
 * Runs at most one composite export at a time on a low-priority worker thread and turns its
 * reports into signals on the GUI thread. startExport packs paths, edits, encoder arguments and
 * thread policy into a job that the worker shares. Control reaches that job only through atomics:
 * the cancel flag, new for each export, and the live flags, kept for the exporter's lifetime.
 * Progress, notes and the outcome come back as posted calls, and a finished thread object stays
 * until the next start or destruction.
 */
#include "recording/export/SmartCompositeExporter.h"

#include "foundation/AppPaths.h"
#include "foundation/WorkerThread.h"
#include "recording/export/ExportCommand.h"
#include "recording/render/ExportProcess.h"
#include "foundation/ThreadHandOff.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <exception>

Q_DECLARE_LOGGING_CATEGORY(lcCompositeExport)

namespace velmarinth::recording {
namespace {

// Runs `emitter` on the GUI thread when the exporter still exists there.
// Posted unconditionally: the job thread never looks at the guarded
// pointer, whose object the GUI thread may be destroying at that moment.
template <typename Emitter>
void postToExporter(const QPointer<SmartCompositeExporter> &exporter, Emitter emitter)
{
    QCoreApplication *app = QCoreApplication::instance();
    // With no application object there is no GUI thread to post to, so the report is dropped.
    if (!app)
        return;
    handoff::postTo(
        app,
        [exporter, emitter] {
            if (SmartCompositeExporter *target = exporter.data())
                emitter(target);
        },
        Qt::QueuedConnection);
}

} // namespace

SmartCompositeExporter::SmartCompositeExporter(QObject *parent)
    : QObject(parent)
    , m_liveFlags(std::make_shared<LiveFlags>())
{
}

SmartCompositeExporter::~SmartCompositeExporter()
{
    // Set before the wait below, so the job is already asked to stop while stop() counts down
    // m_teardownWait.
    if (m_cancelFlag)
        m_cancelFlag->store(true);
    if (m_thread) {
        // After a successful stop, taking the mutex that the job locks as its last act orders this
        // thread behind everything the job wrote.
        if (!m_thread->stop(m_teardownWait))
            qCWarning(lcCompositeExport) << "Composite export still running at teardown; detaching its thread";
        else
            std::lock_guard lock(*m_jobDone);
        m_thread.reset();
    }
}

bool SmartCompositeExporter::isRunning() const
{
    // A finished export leaves m_thread set, so the pointer alone does not mean that one is
    // running.
    return m_thread && m_thread->isRunning();
}

void SmartCompositeExporter::cancel()
{
    // Only raises the flag and returns at once, so isRunning() can stay true for a while. Before
    // the first export there is no flag and nothing happens.
    if (m_cancelFlag)
        m_cancelFlag->store(true);
}

void SmartCompositeExporter::setMirroringActive(bool active)
{
    // A running job holds the same LiveFlags object and can see the change; a later startExport
    // also copies the value into its thread policy.
    m_liveFlags->mirroring.store(active);
}

void SmartCompositeExporter::setRecordingActive(bool active)
{
    m_liveFlags->recording.store(active);
}

bool SmartCompositeExporter::isMirroringActive() const
{
    return m_liveFlags->mirroring.load();
}

bool SmartCompositeExporter::isRecordingActive() const
{
    return m_liveFlags->recording.load();
}

void SmartCompositeExporter::startExport(const QString &sourcePath, const EditSpec &spec)
{
    if (isRunning()) {
        emit failed(QStringLiteral("an export is already running"));
        return;
    }
    // Not running, but the previous export's thread object is still here; it is stopped and
    // released before a new one takes its place.
    if (m_thread) {
        if (m_thread->stop())
            std::lock_guard lock(*m_jobDone);
        m_thread.reset();
    }

    auto job = std::make_shared<CompositeJob>();
    job->ffmpegPath = m_ffmpegPath.isEmpty() ? AppPaths::ffmpegPath() : m_ffmpegPath;
    job->sourcePath = sourcePath;
    job->spec = spec;
    job->videoEncoderArgs = h264MfEncoderArgs(30);
    job->threadPolicy.cores = QThread::idealThreadCount();
    job->threadPolicy.mirroring = m_liveFlags->mirroring.load();
    job->threadPolicy.recording = m_liveFlags->recording.load();
    job->liveFlags = m_liveFlags;
    // A new flag per export, so a cancel meant for the previous one cannot stop this one.
    job->cancelFlag = std::make_shared<std::atomic<bool>>(false);
    m_cancelFlag = job->cancelFlag;
    job->timings = m_timings;

    const QPointer<SmartCompositeExporter> self(this);
    job->report.onProgress = [self](int percent) {
        postToExporter(self, [percent](SmartCompositeExporter *e) { emit e->progress(percent); });
    };
    job->report.onNote = [self](const QString &text) {
        postToExporter(self, [text](SmartCompositeExporter *e) { emit e->note(text); });
    };
    // `text` has two meanings: the output path when `ok` is true, the reason for the failure
    // otherwise.
    job->report.onFinished = [self](bool ok, const QString &text) {
        postToExporter(self, [ok, text](SmartCompositeExporter *e) {
            if (ok)
                emit e->completed(text);
            else
                emit e->failed(text);
        });
    };

    m_thread = std::make_unique<WorkerThread>(QStringLiteral("composite-export"), QThread::LowPriority);
    m_thread->keepAlive(job);
    // Captures the job and the mutex but not `this`, so the body can finish after the exporter is
    // gone.
    m_thread->start([job, done = m_jobDone] {
        const std::shared_ptr<CompositeJob> self = job;
        const std::shared_ptr<std::mutex> finished = done;
        lowerThreadPriority();
        try {
            runCompositeJob(*self, self->report);
        } catch (const std::exception &e) {
            // The run's own partial file is removed as the exception leaves it.
            qCWarning(lcCompositeExport) << "Composite export threw:" << e.what();
            self->report.onFinished(false, QStringLiteral("the export ran into an error (%1)").arg(QString::fromUtf8(e.what())));
        } catch (...) {
            qCWarning(lcCompositeExport) << "Composite export threw an unknown error";
            self->report.onFinished(false, QStringLiteral("the export ran into an error"));
        }
        // Declared after `finished`, so it unlocks before that reference to the mutex is released.
        std::lock_guard lock(*finished);
    });
}

} // namespace velmarinth::recording
