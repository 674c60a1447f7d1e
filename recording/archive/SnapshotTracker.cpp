/*
 * Collects pictures of notable moments during a take and turns them into a JSON list at its end.
 * After start(), the event handlers each build a snapshot and pass it to addSnapshot, which merges
 * it into the previous one if they are close in time, or else numbers it and starts a background
 * job. The job writes the pictures, runs text recognition, leaves its result in the shared Jobs
 * object and posts a call back to the tracker, which fills in paths and text by id. finalise()
 * waits for the jobs, applies what is left and empties the list.
 */
#include "recording/archive/SnapshotTracker.h"

#include "ai/ocr/OCREngine.h"
#include "media/FrameCapture.h"
#include "recording/archive/TextCut.h"
#include "foundation/ThreadHandOff.h"

#include <QDateTime>
#include <QDir>
#include <QLoggingCategory>

#include <chrono>
#include <condition_variable>
#include <mutex>

Q_LOGGING_CATEGORY(lcKeyframe, "velmarinth.keyframe")

namespace velmarinth::recording {

// What a pool job hands back: which pictures it wrote and, when it ran
// recognition, the text.
struct SnapshotTracker::JobResult {
    // Used by apply() to find the snapshot again. Numbering restarts with each take, so an id is
    // unique only within one Jobs object.
    QString id;
    QString framePath;     // relative; empty when not written
    QString thumbnailPath; // relative; empty when not written
    bool recognised = false;
    QString ocrText;
};

// The jobs of one take. The mutex guards everything here.
struct SnapshotTracker::Jobs {
    std::mutex mutex;
    std::condition_variable done;
    // Raised by the tracker before a job is handed off and lowered by the job once its result is
    // in `finished`.
    int running = 0;
    QList<JobResult> finished;
    // Null once the tracker is going away: no more calls back.
    SnapshotTracker *owner = nullptr;
};

namespace {

// Writes the picture; the relative path on success, else empty (logged).
QString writePicture(const QImage &image, const QString &sessionDir, const QString &relative, const char *failure)
{
    const QString absolute = sessionDir + QLatin1Char('/') + relative;
    if (!image.save(absolute, "PNG")) {
        qCWarning(lcKeyframe).noquote() << failure << absolute;
        return {};
    }
    return relative;
}

} // namespace

SnapshotTracker::SnapshotTracker(QObject *parent)
    : QObject(parent), m_wallClock([] { return QDateTime::currentMSecsSinceEpoch(); }),
      m_jobs(std::make_shared<Jobs>())
{
    // Lets SnapshotInfo travel as an argument of queued signal connections.
    qRegisterMetaType<SnapshotInfo>();
    m_jobs->owner = this;
}

SnapshotTracker::~SnapshotTracker()
{
    {
        // The owner is cleared before the wait, so a job that ends meanwhile no longer posts to
        // this object. The lock must be released first, because waitForJobs takes the same mutex.
        std::lock_guard lock(m_jobs->mutex);
        m_jobs->owner = nullptr;
    }
    // The jobs may still call the recognition engine, which the owner
    // destroys after this tracker.
    if (!waitForJobs(m_jobs, kJobWaitMs))
        qCWarning(lcKeyframe) << "Snapshot jobs still running at shutdown";
}

void SnapshotTracker::setFrameCapture(media::FrameCapture *frameCapture)
{
    m_frameCapture = frameCapture;
}

void SnapshotTracker::setOcrEngine(ai::OCREngine *engine)
{
    m_ocrEngine = engine;
}

void SnapshotTracker::setWallClock(std::function<qint64()> clock)
{
    // An empty function is ignored, because calling an empty std::function throws and m_wallClock
    // is called without a check.
    if (clock)
        m_wallClock = std::move(clock);
}

// Call this before start(), which creates the keyframes folder. An empty `dir` turns off picture
// writing; recognition can still run.
void SnapshotTracker::setSessionDir(const QString &dir)
{
    m_sessionDir = dir;
    m_keyframeDir = dir.isEmpty() ? QString() : dir + QStringLiteral("/keyframes");
}

void SnapshotTracker::start()
{
    // Whatever the previous take left running no longer reaches this one.
    {
        std::lock_guard lock(m_jobs->mutex);
        m_jobs->owner = nullptr;
    }
    // A new object, not a cleared one: old jobs hold their own reference and leave their results
    // there. Since ids restart at kf_001, an old result could otherwise land in a snapshot of the
    // new take.
    m_jobs = std::make_shared<Jobs>();
    m_jobs->owner = this;

    m_snapshots.clear();
    m_nextNumber = 1;
    m_takeStartMs = m_wallClock();
    m_pauses.clear();
    m_active = true;
    if (!m_keyframeDir.isEmpty() && !QDir().mkpath(m_keyframeDir))
        qCWarning(lcKeyframe).noquote() << "Could not create" << m_keyframeDir;
}

void SnapshotTracker::setPaused(bool paused)
{
    if (paused)
        m_pauses.beginPause(m_wallClock());
    else
        m_pauses.endPause(m_wallClock());
}

qint64 SnapshotTracker::takeTimeMs() const
{
    const qint64 now = m_wallClock();
    // Time spent paused does not count. With a start at 1000, now at 9000 and 3000 ms of pause in
    // between, the result is 5000. The clock is read once so that both terms refer to the same
    // instant.
    return now - m_takeStartMs - (m_pauses.pausedBefore(now) - m_pauses.pausedBefore(m_takeStartMs));
}

int SnapshotTracker::pendingJobs() const
{
    std::lock_guard lock(m_jobs->mutex);
    // Results that applyFinished has not yet collected count as pending too.
    return m_jobs->running + int(m_jobs->finished.size());
}

bool SnapshotTracker::accepting() const
{
    // Events that arrive outside a take or during a pause are dropped, not kept for later.
    return m_active && !m_pauses.isPaused();
}

QImage SnapshotTracker::latestFrame() const
{
    return m_frameCapture ? m_frameCapture->currentFrame() : QImage();
}

void SnapshotTracker::onSceneChanged(const QImage &frame, double similarity)
{
    Q_UNUSED(similarity);
    if (!accepting() || frame.isNull())
        return;
    SnapshotInfo r;
    r.timestampMs = takeTimeMs();
    r.source = QStringLiteral("scene_change");
    addSnapshot(r, frame);
}

void SnapshotTracker::onPinPlaced(int number, const QPoint &position)
{
    if (!accepting())
        return;
    // This event brings no picture of its own, so the latest captured frame is used; without one
    // there is no snapshot.
    const QImage frame = latestFrame();
    if (frame.isNull()) {
        qCWarning(lcKeyframe) << "Pin event but no frame available";
        return;
    }
    SnapshotInfo r;
    r.timestampMs = takeTimeMs();
    r.source = QStringLiteral("pin");
    r.pinNumber = number;
    r.clickPosition = position;
    addSnapshot(r, frame);
}

void SnapshotTracker::onClickPromoted(const QImage &frame, const QPoint &clickPosition, const QString &clickTarget)
{
    if (!accepting() || frame.isNull())
        return;
    SnapshotInfo r;
    r.timestampMs = takeTimeMs();
    r.source = QStringLiteral("click");
    r.clickPosition = clickPosition;
    r.clickTarget = clickTarget;
    addSnapshot(r, frame);
}

void SnapshotTracker::onAnnotationAdded(const QString &type)
{
    if (!accepting())
        return;
    const QImage frame = latestFrame();
    if (frame.isNull()) {
        qCWarning(lcKeyframe) << "Annotation event but no frame available";
        return;
    }
    SnapshotInfo r;
    r.timestampMs = takeTimeMs();
    r.source = QStringLiteral("annotation");
    r.annotationType = type;
    addSnapshot(r, frame);
}

// Decides which of two merged events gives the snapshot its source. An equal rank keeps the
// earlier one, and an unknown source ranks lowest.
int SnapshotTracker::sourcePriority(const QString &source)
{
    if (source == QLatin1String("pin"))
        return 4;
    if (source == QLatin1String("click"))
        return 3;
    if (source == QLatin1String("scene_change"))
        return 2;
    if (source == QLatin1String("annotation"))
        return 1;
    return 0;
}

// Copies only what `target` lacks; a negative number or x coordinate and an empty string count as
// missing.
void SnapshotTracker::fillGaps(SnapshotInfo &target, const SnapshotInfo &donor)
{
    if (target.pinNumber < 0 && donor.pinNumber >= 0)
        target.pinNumber = donor.pinNumber;
    if (target.clickPosition.x() < 0 && donor.clickPosition.x() >= 0)
        target.clickPosition = donor.clickPosition;
    if (target.clickTarget.isEmpty() && !donor.clickTarget.isEmpty())
        target.clickTarget = donor.clickTarget;
    if (target.annotationType.isEmpty() && !donor.annotationType.isEmpty())
        target.annotationType = donor.annotationType;
    // Text and title move together because the title is derived from the text.
    if (target.ocrText.isEmpty() && !donor.ocrText.isEmpty()) {
        target.ocrText = donor.ocrText;
        target.ocrTitle = donor.ocrTitle;
    }
}

// Takes the longest line after trimming, and the first one on a tie: "OK", "  Save file  " and
// "Cancel" give "Save file". Blank text gives an empty title.
QString SnapshotTracker::titleOf(const QString &text)
{
    QString best;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (trimmed.size() > best.size())
            best = trimmed;
    }
    return cutWithoutSplitting(best, kTitleMax);
}

void SnapshotTracker::addSnapshot(SnapshotInfo r, const QImage &frame)
{
    // Only the latest snapshot is considered. The frame of a merged event is not used: the picture
    // stays that of the event that created the snapshot.
    if (!m_snapshots.empty() && qAbs(m_snapshots.back().timestampMs - r.timestampMs) < kMergeWindowMs) {
        SnapshotInfo &last = m_snapshots.back();
        const QString previousSource = last.source;
        if (sourcePriority(last.source) < sourcePriority(r.source)) {
            const SnapshotInfo old = last;
            last = r;
            // The id and paths must survive the replacement, because the job names its files by
            // that id and apply() looks for it. The time and source are those of the new event.
            last.id = old.id;
            last.framePath = old.framePath;
            last.thumbnailPath = old.thumbnailPath;
            last.ocrText = old.ocrText;
            last.ocrTitle = old.ocrTitle;
            fillGaps(last, old);
        } else {
            fillGaps(last, r);
        }
        qCInfo(lcKeyframe).noquote() << "merged" << r.source << "into" << last.id << "(prev=" << previousSource
                                     << "now=" << last.source << ")";
        emit snapshotCaptured(last);
        return;
    }

    // Padded to three digits: 1 gives kf_001, and 1000 gives kf_1000.
    r.id = QStringLiteral("kf_%1").arg(m_nextNumber++, 3, 10, QLatin1Char('0'));
    qCInfo(lcKeyframe).noquote() << "captured" << r.id << "source=" << r.source << "ocr_title=" << r.ocrTitle.left(40);
    m_snapshots.push_back(r);
    startJob(r, frame);
    // Sent while the paths are still empty. The same id is sent again after a merge and when the
    // job's result is applied.
    emit snapshotCaptured(r);
}

void SnapshotTracker::startJob(const SnapshotInfo &snapshot, const QImage &frame)
{
    // Decided by the source at creation; an annotation that later merges into a pin does not start
    // recognition.
    const bool recognise = snapshot.source != QLatin1String("annotation") && m_ocrEngine
                           && m_ocrEngine->isAvailable();
    const bool write = !m_keyframeDir.isEmpty();
    if (!recognise && !write)
        return;
    ai::OCREngine *engine = recognise ? m_ocrEngine.data() : nullptr;
    {
        // Counted before the hand-off, so waitForJobs also waits for a job that has not begun to
        // run.
        std::lock_guard lock(m_jobs->mutex);
        ++m_jobs->running;
    }
    // The job gets copies of all it needs and reads no tracker member, since the tracker may move
    // on to another take meanwhile.
    handoff::startJob(
        [jobs = m_jobs, frame, engine, write, id = snapshot.id, sessionDir = m_sessionDir] {
            JobResult result;
            result.id = id;
            if (write) {
                result.framePath = writePicture(frame, sessionDir, QStringLiteral("keyframes/%1.png").arg(id),
                                                "Failed to write");
                const QImage thumbnail =
                    frame.scaledToWidth(SnapshotTracker::kThumbnailWidth, Qt::SmoothTransformation);
                result.thumbnailPath = writePicture(
                    thumbnail, sessionDir, QStringLiteral("keyframes/%1_thumb.png").arg(id), "Failed to write thumbnail");
            }
            if (engine) {
                result.recognised = true;
                result.ocrText = engine->extractText(frame);
            }
            // Writing and recognition ran without the lock because they can be slow. It is now
            // held to the end, so the destructor cannot clear the owner between the check and the
            // post.
            std::lock_guard lock(jobs->mutex);
            jobs->finished.append(result);
            --jobs->running;
            if (jobs->owner)
                handoff::postTo(
                    jobs->owner, [owner = jobs->owner, jobs] { owner->applyFinished(jobs); }, Qt::QueuedConnection);
            jobs->done.notify_all();
        });
}

void SnapshotTracker::applyFinished(const std::shared_ptr<Jobs> &jobs)
{
    // A call posted by a job of an earlier take ends here.
    if (jobs != m_jobs)
        return;
    QList<JobResult> finished;
    {
        std::lock_guard lock(jobs->mutex);
        // Taking the whole list under the lock means each result is applied once, even when
        // finalise() gets there before the posted call.
        finished.swap(jobs->finished);
    }
    for (const JobResult &result : finished)
        apply(result);
}

void SnapshotTracker::apply(const JobResult &result)
{
    for (SnapshotInfo &s : m_snapshots) {
        if (s.id != result.id)
            continue;
        s.framePath = result.framePath;
        s.thumbnailPath = result.thumbnailPath;
        // Empty recognition leaves any existing text in place.
        if (result.recognised && !result.ocrText.isEmpty()) {
            s.ocrText = result.ocrText;
            s.ocrTitle = titleOf(result.ocrText);
            // A pin or click without a known target takes the recognised title as its target.
            if ((s.source == QLatin1String("pin") || s.source == QLatin1String("click")) && s.clickTarget.isEmpty())
                s.clickTarget = s.ocrTitle;
            qCInfo(lcKeyframe).noquote() << "recognised" << s.id << "ocr_title=" << s.ocrTitle.left(40);
        }
        emit snapshotCaptured(s);
        return;
    }
}

bool SnapshotTracker::waitForJobs(const std::shared_ptr<Jobs> &jobs, int timeoutMs) const
{
    std::unique_lock lock(jobs->mutex);
    // The mutex is released while waiting, so jobs can finish. Returns false if the time runs out
    // first.
    return jobs->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return jobs->running == 0; });
}

QJsonArray SnapshotTracker::finalise()
{
    m_active = false;
    if (!waitForJobs(m_jobs, kJobWaitMs))
        qCWarning(lcKeyframe) << "finalise: snapshot pictures still being written; their paths stay empty";
    // Called directly, because calls posted to this thread would run only after control returns to
    // the event loop.
    applyFinished(m_jobs);
    QJsonArray array;
    for (const SnapshotInfo &s : m_snapshots)
        array.append(snapshotToJson(s));
    qCInfo(lcKeyframe).noquote() << "finalise:" << array.size() << "snapshots";
    // With the list empty, a result that arrives late finds no matching id and has no effect.
    m_snapshots.clear();
    return array;
}

QJsonObject SnapshotTracker::snapshotToJson(const SnapshotInfo &s)
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), s.id);
    o.insert(QStringLiteral("timestamp_ms"), s.timestampMs);
    o.insert(QStringLiteral("source"), s.source);
    o.insert(QStringLiteral("frame_path"), s.framePath);
    o.insert(QStringLiteral("thumbnail_path"), s.thumbnailPath);
    o.insert(QStringLiteral("ocr_text"), s.ocrText);
    o.insert(QStringLiteral("ocr_title"), s.ocrTitle);
    o.insert(QStringLiteral("click_target"), s.clickTarget);
    // An unset position is written as an explicit null, as are the pin number and annotation type
    // below, whereas an invalid source_rect is left out altogether.
    if (s.clickPosition.x() < 0 || s.clickPosition.y() < 0)
        o.insert(QStringLiteral("click_position"), QJsonValue::Null);
    else
        o.insert(QStringLiteral("click_position"),
                 QJsonObject {{QStringLiteral("x"), s.clickPosition.x()}, {QStringLiteral("y"), s.clickPosition.y()}});
    if (s.sourceRect.isValid())
        o.insert(QStringLiteral("source_rect"),
                 QJsonObject {{QStringLiteral("x"), s.sourceRect.x()},
                              {QStringLiteral("y"), s.sourceRect.y()},
                              {QStringLiteral("w"), s.sourceRect.width()},
                              {QStringLiteral("h"), s.sourceRect.height()}});
    if (s.pinNumber < 0)
        o.insert(QStringLiteral("pin_number"), QJsonValue::Null);
    else
        o.insert(QStringLiteral("pin_number"), s.pinNumber);
    if (s.annotationType.isEmpty())
        o.insert(QStringLiteral("annotation_type"), QJsonValue::Null);
    else
        o.insert(QStringLiteral("annotation_type"), s.annotationType);
    return o;
}

} // namespace velmarinth::recording
