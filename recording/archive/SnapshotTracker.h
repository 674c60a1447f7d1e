#pragma once
// Keyframe snapshots of a mirror take. A snapshot is taken when the
// presenter places a pin, finishes an annotation or commits a spotlight on
// the live view, when a click is promoted to a snapshot and when a scene
// change is handed in. Each new snapshot gets a full-size PNG and a
// 320-pixel-wide thumbnail in the take's keyframes/ folder; an event within
// 800 ms of the previous snapshot is merged into it instead (the stronger
// source wins, the other fills its gaps). At the end of the take finalise()
// hands the list over as the JSON array session.json keeps as "keyframes".
//
// The pictures and the text recognition of a new snapshot are made by one
// job on Qt's global pool with its own copy of the frame: a full-resolution
// PNG takes far longer than a frame's time, and recognition must never hold
// the GUI thread. The snapshot is recorded and announced at once (paths and
// text empty); when the job is done, its result fills the snapshot of that
// id and snapshotCaptured is emitted again, as after a merge. finalise()
// waits (bounded) for the jobs still running.
//
// Threads: a QObject of the GUI thread, where every slot and method runs.
// Pool jobs touch only their own copies and the jobs record (its own
// mutex); they reach the tracker only through queued calls, which the
// tracker's destructor cuts off. The recognition engine is called from the
// jobs (its calls touch no state); the tracker's owner keeps the engine
// alive longer than the tracker, and the destructor waits for running jobs.

#include "media/ClickPromotionTarget.h"
#include "recording/edit/PauseLedger.h"

#include <deque>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>

namespace velmarinth::ai {
class OCREngine;
}
namespace velmarinth::media {
class FrameCapture;
}

namespace velmarinth::recording {

struct SnapshotInfo {
    QString id;
    qint64 timestampMs = 0;
    QString source;
    QString framePath;
    QString thumbnailPath;
    QString ocrText;
    QString ocrTitle;
    QString clickTarget;
    QPoint clickPosition {-1, -1};
    QRect sourceRect;
    int pinNumber = -1;
    QString annotationType;
};

class SnapshotTracker : public QObject, public media::ClickPromotionTarget {
    Q_OBJECT
    Q_INTERFACES(velmarinth::media::ClickPromotionTarget)
public:
    static constexpr qint64 kMergeWindowMs = 800;
    static constexpr int kThumbnailWidth = 320;
    static constexpr int kTitleMax = 60;
    // How long finalise() and the destructor wait for running jobs.
    static constexpr int kJobWaitMs = 15000;

    explicit SnapshotTracker(QObject *parent = nullptr);
    ~SnapshotTracker() override;

    void setFrameCapture(media::FrameCapture *frameCapture);
    void setOcrEngine(ai::OCREngine *engine);
    // Wall-clock milliseconds since the epoch; tests give their own.
    void setWallClock(std::function<qint64()> clock);

    void setSessionDir(const QString &dir);
    QString sessionDir() const { return m_sessionDir; }
    QString keyframeDir() const { return m_keyframeDir; }

    void start();
    void setPaused(bool paused);
    // Ends the take: waits for running jobs, returns one object per
    // snapshot in capture order and empties the list.
    QJsonArray finalise();

    bool isActive() const { return m_active; }
    // The snapshots so far, in capture order.
    QList<SnapshotInfo> snapshots() const { return {m_snapshots.begin(), m_snapshots.end()}; }
    // Take time now: milliseconds since start with paused spans left out.
    qint64 takeTimeMs() const;
    // Jobs started and not yet folded back into their snapshots.
    int pendingJobs() const;

    static QJsonObject snapshotToJson(const SnapshotInfo &snapshot);
    // "pin" 4, "click" 3, "scene_change" 2, "annotation" 1, others 0.
    static int sourcePriority(const QString &source);
    // The longest line after trimming (the first of equally long ones), at
    // most 60 characters.
    static QString titleOf(const QString &text);
    // Target takes from donor what it lacks.
    static void fillGaps(SnapshotInfo &target, const SnapshotInfo &donor);

public slots:
    void onSceneChanged(const QImage &frame, double similarity);
    void onPinPlaced(int number, const QPoint &position);
    void onClickPromoted(const QImage &frame, const QPoint &clickPosition, const QString &clickTarget) override;
    void onAnnotationAdded(const QString &type);

signals:
    void snapshotCaptured(const velmarinth::recording::SnapshotInfo &kf);

private:
    struct Jobs;
    struct JobResult;

    bool accepting() const;
    QImage latestFrame() const;
    void addSnapshot(SnapshotInfo record, const QImage &frame);
    void startJob(const SnapshotInfo &snapshot, const QImage &frame);
    // Folds finished jobs of this take into their snapshots (GUI thread).
    void applyFinished(const std::shared_ptr<Jobs> &jobs);
    void apply(const JobResult &result);
    bool waitForJobs(const std::shared_ptr<Jobs> &jobs, int timeoutMs) const;

    QString m_sessionDir;
    QString m_keyframeDir;
    QPointer<media::FrameCapture> m_frameCapture;
    QPointer<ai::OCREngine> m_ocrEngine;
    std::function<qint64()> m_wallClock;
    qint64 m_takeStartMs = 0;
    PauseLedger m_pauses;
    int m_nextNumber = 1;
    bool m_active = false;
    std::deque<SnapshotInfo> m_snapshots;
    // The jobs of the current take; a new take starts a new record, so a
    // late result of an old take never fills a snapshot of the new one.
    std::shared_ptr<Jobs> m_jobs;
};

} // namespace velmarinth::recording

Q_DECLARE_METATYPE(velmarinth::recording::SnapshotInfo)
