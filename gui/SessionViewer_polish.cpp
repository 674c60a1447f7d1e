// The viewer's AI work on the take as a whole: the polish plan (frames of
// the take go to the AI service, its answer becomes the Director drawer's
// checklist), the session recap (a paragraph about the whole session, kept
// in summary.json and shown by the write-up card) and the poll that follows
// the background analysis of a fresh take while its snapshots arrive.
//
// The AI service is shared with the controller's live actions and its
// sidebar recap. The viewer sends nothing while the service is busy and
// takes only the answers to requests it started itself (its own pending
// flag and the kind it asked for); a session switch, unload or the viewer's
// end cancels them, so an answer for one take never lands in the next.
// Whatever the AI says is shown as plain text, and plan texts are cut
// without splitting a surrogate pair.
#include "gui/SessionViewer.h"

#include "ai/AIService.h"
#include "foundation/ThemePalette.h"
#include "foundation/ThreadHandOff.h"
#include "gui/stagekit/ClockText.h"
#include "recording/archive/ArchivePaths.h"
#include "recording/archive/SessionRecap.h"
#include "recording/edit/SessionFile.h"
#include "stage/CompositorPreview.h"
#include "stage/DirectorDrawer.h"
#include "stage/StageControlPanel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace velmarinth {

namespace {

constexpr int kMaxSnapshotFrames = ai::AIService::kMaxPolishFrames;
constexpr int kMaxUniformFrames = 8;
constexpr int kPollStableTicksToStop = 12;
constexpr int kPollMaxTicks = 48;
// A take is still being analysed for at most ten minutes after it ended.
constexpr qint64 kPollWindowSlackSec = 600;
// summary.json holds one paragraph; a larger file is not one.
constexpr qint64 kMaxSummaryBytes = 1024 * 1024;
const QString kSummaryFile = QStringLiteral("summary.json");
const QString kPolishKind = QStringLiteral("polish_script");
const QString kSummaryKind = QStringLiteral("session_summary");

QString notAvailableText()
{
    return QStringLiteral("AI is not available right now");
}

QString busyText()
{
    return QStringLiteral("Still working on the last command…");
}

// The canonical folder a session's pictures must lie in; empty when the
// folder is gone.
QString canonicalFolder(const QString &dir)
{
    return dir.isEmpty() ? QString() : QFileInfo(dir).canonicalFilePath();
}

// A picture a session file names: decoded only when it is a regular file
// inside the session folder (a link out of it, a FIFO or a missing file
// give a null image).
QImage sessionPicture(const QString &folder, const QString &path)
{
    if (folder.isEmpty() || path.isEmpty())
        return {};
    const QString inside = recording::archive::confinedPicture(recording::archive::resolveAgainst(folder, path),
                                                               {folder}, true);
    return inside.isEmpty() ? QImage() : recording::archive::decodePicture(inside);
}

} // namespace

// ---- the service -------------------------------------------------------------

void SessionViewer::wirePolishInspector()
{
    stage::DirectorDrawer *drawer = m_inspector ? m_inspector->directorDrawer() : nullptr;
    if (!drawer)
        return;
    connect(drawer, &stage::DirectorDrawer::polishRequested, this, &SessionViewer::requestPolish);
    connect(drawer, &stage::DirectorDrawer::recapShortcutRequested, this, &SessionViewer::onRecapShortcut);
}

void SessionViewer::setPolishStatus(const QString &text, bool warning)
{
    if (m_inspector)
        m_inspector->setCommandStatus(text, warning);
}

void SessionViewer::cancelViewerAiRequests()
{
    // Only a request of the viewer's own is cancelled: the service may be
    // answering the controller meanwhile.
    if (m_aiService && m_aiService->isBusy()) {
        const QString kind = m_aiService->currentKind();
        if ((m_polishInFlight && kind == kPolishKind) || (m_recapInFlight && kind == kSummaryKind))
            m_aiService->cancelRequest();
    }
    ++m_polishSerial;
    ++m_recapSerial;
    m_polishPending = false;
    m_polishInFlight = false;
    m_recapBusy = false;
    m_recapInFlight = false;
    if (stage::DirectorDrawer *drawer = m_inspector ? m_inspector->directorDrawer() : nullptr) {
        drawer->setPending(false);
        // The plan's times belong to the take it was made for.
        drawer->clearPlan();
    }
}

// ---- the polish plan -----------------------------------------------------------

QList<double> SessionViewer::uniformPolishTimes(double durationSec)
{
    QList<double> times;
    if (!std::isfinite(durationSec) || durationSec <= 0)
        return times;
    const int n = std::min(std::max(1, int(std::min(durationSec / 5.0, 1e6))), kMaxUniformFrames);
    for (int i = 0; i < n; ++i)
        times.append((i + 0.5) * durationSec / n);
    return times;
}

QList<recording::PolishFrame> SessionViewer::samplePolishFrames(const PolishSampling &sampling)
{
    QList<recording::PolishFrame> frames;
    const QString folder = canonicalFolder(sampling.sessionDir);
    for (const PolishSampling::Snapshot &snapshot : sampling.snapshots) {
        if (frames.size() >= kMaxSnapshotFrames)
            break;
        QImage image = sessionPicture(folder, snapshot.path);
        if (image.isNull())
            continue;
        frames.append({QStringLiteral("snapshot_%1").arg(snapshot.index), snapshot.timestampMs, QString(),
                       snapshot.ocrTitle, std::move(image)});
    }
    if (!frames.isEmpty() || sampling.recordingPath.isEmpty())
        return frames;
    const QList<double> times = uniformPolishTimes(sampling.durationSec);
    for (int i = 0; i < times.size(); ++i) {
        QImage image = stage::CompositorPreview::stillFrameOf(sampling.recordingPath, times.at(i));
        if (image.isNull())
            continue;
        frames.append({QStringLiteral("uniform_%1").arg(i), qint64(std::llround(times.at(i) * 1000.0)), QString(),
                       QString(), std::move(image)});
    }
    return frames;
}

void SessionViewer::requestPolish()
{
    stage::DirectorDrawer *drawer = m_inspector ? m_inspector->directorDrawer() : nullptr;
    if (!drawer)
        return;
    if (!m_aiService) {
        setPolishStatus(notAvailableText(), true);
        return;
    }
    if (!m_aiService->isReady()) {
        const QString reason = m_aiService->notReadyReason();
        setPolishStatus(reason.isEmpty() ? notAvailableText() : QStringLiteral("AI unavailable: %1").arg(reason), true);
        return;
    }
    if (m_polishPending)
        return;
    if (m_aiService->isBusy()) {
        setPolishStatus(busyText(), true);
        return;
    }

    PolishSampling sampling;
    sampling.sessionDir = m_sessionDir;
    for (int i = 0; i < m_markers.size(); ++i) {
        const recording::TimelineMarker &marker = m_markers.at(i);
        const double t = std::isfinite(marker.timeSec) ? marker.timeSec : -1.0;
        sampling.snapshots.append({i, marker.imagePath, qint64(std::llround(t * 1000.0)),
                                   marker.captionIsGeneric ? QString() : marker.caption});
    }
    if (m_compositeMounted && m_compositor && std::isfinite(m_durationSec) && m_durationSec > 0) {
        sampling.recordingPath = m_recordingPath;
        sampling.durationSec = m_durationSec;
    }
    if (sampling.snapshots.isEmpty() && sampling.recordingPath.isEmpty()) {
        setPolishStatus(QStringLiteral("Polish needs at least one frame — capture a snapshot first."), true);
        return;
    }

    // Pending from here: the drawer's button is off while the frames are
    // read and rendered, which takes an ffmpeg run per uniform frame and
    // so happens on a pool job (in order), never on the GUI thread.
    m_polishPending = true;
    drawer->setPending(true);
    const quint64 serial = ++m_polishSerial;
    QPointer<SessionViewer> viewer(this);
    handoff::startJob([viewer, serial, sampling = std::move(sampling)] {
        QList<recording::PolishFrame> frames = samplePolishFrames(sampling);
        handoff::postTo(QCoreApplication::instance(), [viewer, serial, frames = std::move(frames)] {
            if (viewer)
                viewer->onPolishFramesSampled(serial, frames);
        });
    });
}

void SessionViewer::onPolishFramesSampled(quint64 serial, const QList<recording::PolishFrame> &frames)
{
    // Another request, a cancel or another take since the job started.
    if (serial != m_polishSerial || !m_polishPending)
        return;
    stage::DirectorDrawer *drawer = m_inspector ? m_inspector->directorDrawer() : nullptr;
    auto giveUp = [this, drawer](const QString &status) {
        m_polishPending = false;
        if (drawer)
            drawer->setPending(false);
        setPolishStatus(status, true);
    };
    if (frames.isEmpty()) {
        giveUp(QStringLiteral("Polish needs at least one frame — capture a snapshot first."));
        return;
    }
    // The service may have changed while the frames were made.
    if (!m_aiService) {
        giveUp(notAvailableText());
        return;
    }
    if (!m_aiService->isReady()) {
        const QString reason = m_aiService->notReadyReason();
        giveUp(reason.isEmpty() ? notAvailableText() : QStringLiteral("AI unavailable: %1").arg(reason));
        return;
    }
    if (m_aiService->isBusy()) {
        giveUp(busyText());
        return;
    }
    QString title = m_titleLabel ? m_titleLabel->text() : QString();
    if (title.isEmpty())
        title = QFileInfo(QDir::cleanPath(m_sessionDir)).fileName();
    m_polishInFlight = true;
    m_aiService->polishScript(QStringLiteral("tutorial"), QStringLiteral("general"), frames, QString(), title,
                              qint64(std::llround(m_durationSec * 1000.0)));
}

QList<recording::PolishStep> SessionViewer::polishStepsFromPlan(const QJsonObject &plan, double durationSec,
                                                                int *timedCount)
{
    if (timedCount)
        *timedCount = 0;
    QJsonArray array;
    bool found = false;
    for (const char *key : {"chapters", "steps", "sections", "items", "scenes"}) {
        const QJsonValue value = plan.value(QLatin1String(key));
        if (value.isArray()) {
            array = value.toArray();
            found = true;
            break;
        }
    }
    if (!found) {
        // QJsonObject keeps its members in ascending key order.
        for (auto it = plan.constBegin(); it != plan.constEnd(); ++it) {
            if (!it.value().isArray())
                continue;
            const QJsonArray candidate = it.value().toArray();
            if (!candidate.isEmpty() && candidate.first().isObject()) {
                array = candidate;
                break;
            }
        }
    }

    const bool knownLength = std::isfinite(durationSec) && durationSec > 0;
    QList<recording::PolishStep> steps;
    for (const QJsonValue &element : std::as_const(array)) {
        if (steps.size() >= kMaxPolishSteps)
            break;
        const QJsonObject o = element.toObject();
        QString title;
        for (const char *key : {"title", "heading", "name", "label", "text", "narration", "summary"}) {
            title = o.value(QLatin1String(key)).toString().trimmed();
            if (!title.isEmpty())
                break;
        }
        if (title.isEmpty())
            continue;

        double t = -1;
        bool haveMs = false;
        for (const char *key : {"start_ms", "timestamp_ms", "t_ms", "time_ms"}) {
            const QJsonValue value = o.value(QLatin1String(key));
            if (value.isDouble()) {
                t = value.toDouble() / 1000.0;
                haveMs = true;
                break;
            }
        }
        if (!haveMs || t < 0) {
            for (const char *key : {"start", "start_sec", "timestamp", "time", "seconds"}) {
                const QJsonValue value = o.value(QLatin1String(key));
                if (value.isDouble()) {
                    t = value.toDouble();
                    break;
                }
            }
        }

        recording::PolishStep step;
        step.kind = QStringLiteral("text");
        step.checked = true;
        step.timed = false;
        if (std::isfinite(t) && t >= 0 && knownLength && t < durationSec) {
            step.timed = true;
            step.op.target = QStringLiteral("text.add");
            step.op.str = ai::cutText(title, 80);
            step.op.atSec = t;
            step.op.endSec = std::min(t + 3.0, durationSec);
            step.op.pos = QStringLiteral("top");
            step.label = QStringLiteral("Title banner \u201C%1\u201D · %2").arg(ai::cutText(title, 60), formatClock(t));
            if (timedCount)
                ++*timedCount;
        } else {
            step.checked = false;
            step.label = ai::cutText(title, 120);
        }
        steps.append(step);
    }
    return steps;
}

void SessionViewer::onPolishReady(const QJsonObject &plan)
{
    if (!m_polishPending || !m_polishInFlight)
        return;
    m_polishPending = false;
    m_polishInFlight = false;
    emit telemetryEvent(QStringLiteral("ai_action_used"), {{QStringLiteral("action"), kPolishKind}});
    stage::DirectorDrawer *drawer = m_inspector ? m_inspector->directorDrawer() : nullptr;
    if (!drawer)
        return;
    drawer->setPending(false);
    int timed = 0;
    const QList<recording::PolishStep> steps = polishStepsFromPlan(plan, m_durationSec, &timed);
    if (steps.isEmpty()) {
        drawer->setPolishPlan({}, QStringLiteral("The plan came back empty — nothing to apply."), false);
        setPolishStatus(QStringLiteral("Polish returned nothing usable."), true);
        return;
    }
    const QString note =
        timed == 0 ? QStringLiteral("This plan is a narrative script with no timings, so it can't be applied to the "
                                    "timeline yet — read-only.")
                   : QStringLiteral("%1 of %2 steps map to timeline edits (chapter titles become banners). Apply is "
                                    "manual — no further tokens, undoable.")
                         .arg(timed)
                         .arg(steps.size());
    drawer->setPolishPlan(steps, note, timed > 0);
    setPolishStatus(QStringLiteral("Polish plan ready — nothing applied yet."), false);
}

// ---- the session recap -------------------------------------------------------------

QList<int> SessionViewer::recapPicks(int count)
{
    QList<int> picks;
    if (count <= 0)
        return picks;
    if (count <= ai::AIService::kMaxSummaryImages) {
        for (int i = 0; i < count; ++i)
            picks.append(i);
        return picks;
    }
    // The first, the quarter points and the last.
    for (int k = 0; k <= 4; ++k)
        picks.append(int(qint64(k) * (count - 1) / 4));
    return picks;
}

void SessionViewer::onGenerateRecap()
{
    if (m_recapBusy || m_sessionDir.isEmpty())
        return;
    if (!m_aiService) {
        showToast(notAvailableText(), false);
        return;
    }
    if (!m_aiService->isReady()) {
        const QString reason = m_aiService->notReadyReason();
        showToast(reason.isEmpty() ? notAvailableText() : reason, false);
        return;
    }
    if (!m_recapWholeSession) {
        if (m_selectedSnapshot < 0) {
            showToast(QStringLiteral("Open a snapshot below first"), false);
            return;
        }
        const QString path = snapshotPathAt(m_selectedSnapshot);
        if (path.isEmpty()) {
            showToast(QStringLiteral("Couldn't resolve the selected snapshot"), false);
            return;
        }
        // The controller drafts the snapshot's write-up.
        emit snapshotAiRequested(path);
        return;
    }
    const QList<recording::RecapItem> items = m_recap ? m_recap->items() : QList<recording::RecapItem>();
    if (items.isEmpty()) {
        showToast(QStringLiteral("No snapshots yet — the recap needs at least one"), false);
        return;
    }
    if (m_aiService->isBusy()) {
        showToast(busyText(), false);
        return;
    }
    // The pictures are read on a pool job (five large snapshots take longer
    // than the GUI thread may be held); busy from here.
    struct Pick {
        QString path;
        ai::SummaryFrame frame; // without its image yet
    };
    QList<Pick> picks;
    const QDateTime base = items.first().timestamp;
    for (int index : recapPicks(int(items.size()))) {
        const recording::RecapItem &item = items.at(index);
        Pick pick;
        pick.path = item.path;
        pick.frame.keyframeType = item.type;
        pick.frame.pinNumber = item.pinNumber;
        pick.frame.pinX = item.pinXy.x();
        pick.frame.pinY = item.pinXy.y();
        pick.frame.zoomRect = item.zoomRect;
        pick.frame.userNote = richTextToPlain(item.userNote);
        pick.frame.timestampSec =
            base.isValid() && item.timestamp.isValid() ? double(base.msecsTo(item.timestamp)) / 1000.0 : -1.0;
        picks.append(pick);
    }
    m_recapBusy = true;
    refreshRecapCard();
    const quint64 serial = ++m_recapSerial;
    QPointer<SessionViewer> viewer(this);
    handoff::startJob([viewer, serial, folder = canonicalFolder(m_sessionDir), picks = std::move(picks)] {
        QList<ai::SummaryFrame> frames;
        for (const Pick &pick : picks) {
            ai::SummaryFrame frame = pick.frame;
            frame.image = sessionPicture(folder, pick.path);
            if (frame.image.isNull()) {
                qCWarning(lcViewer) << "recap: a snapshot picture is missing or outside the session, left out:"
                                    << QFileInfo(pick.path).fileName();
                continue;
            }
            frames.append(std::move(frame));
        }
        handoff::postTo(QCoreApplication::instance(), [viewer, serial, frames = std::move(frames)] {
            if (viewer)
                viewer->onRecapFramesRead(serial, frames);
        });
    });
}

void SessionViewer::onRecapFramesRead(quint64 serial, const QList<ai::SummaryFrame> &frames)
{
    if (serial != m_recapSerial || !m_recapBusy || m_recapInFlight)
        return;
    auto giveUp = [this](const QString &toast) {
        m_recapBusy = false;
        refreshRecapCard();
        showToast(toast, false);
        // Whoever waits for the recap (the guide's intro) hears the text
        // as it stands.
        emit recapTextChanged(m_summaryText);
    };
    if (frames.isEmpty()) {
        giveUp(QStringLiteral("The snapshots' pictures could not be read — no recap was asked for"));
        return;
    }
    // The service may have changed while the pictures were read.
    if (!m_aiService) {
        giveUp(notAvailableText());
        return;
    }
    if (!m_aiService->isReady()) {
        const QString reason = m_aiService->notReadyReason();
        giveUp(reason.isEmpty() ? notAvailableText() : reason);
        return;
    }
    if (m_aiService->isBusy()) {
        giveUp(busyText());
        return;
    }
    m_recapInFlight = true;
    m_aiService->summariseSession(QFileInfo(QDir::cleanPath(m_sessionDir)).fileName(), frames);
}

void SessionViewer::generateSessionRecap()
{
    m_recapWholeSession = true;
    onGenerateRecap();
    // Without a request on its way the caller still hears the current text
    // (and stops waiting).
    if (!m_recapBusy)
        emit recapTextChanged(m_summaryText);
}

void SessionViewer::onRecapShortcut(bool perSnapshot)
{
    const bool wanted = !perSnapshot && m_markers.size() > 1;
    if (wanted == m_recapWholeSession) {
        refreshRecapScope();
    } else {
        m_recapWholeSession = wanted;
        refreshRecapCard();
    }
    onGenerateRecap();
}

void SessionViewer::onAiAnalysisComplete(const QString &text, const QString &action)
{
    if (action == kPolishKind) {
        // A polish answer that is no JSON object arrives as plain text: the
        // request is over, with nothing to show.
        if (!m_polishPending || !m_polishInFlight)
            return;
        m_polishPending = false;
        m_polishInFlight = false;
        if (stage::DirectorDrawer *drawer = m_inspector ? m_inspector->directorDrawer() : nullptr) {
            drawer->setPending(false);
            drawer->setPolishPlan({}, QStringLiteral("The plan came back empty — nothing to apply."), false);
        }
        setPolishStatus(QStringLiteral("Polish returned nothing usable."), true);
        return;
    }
    if (!m_recapInFlight || action != kSummaryKind)
        return;
    m_recapBusy = false;
    m_recapInFlight = false;
    const QString recap = text.trimmed();
    if (recap.isEmpty()) {
        refreshRecapCard();
        showToast(QStringLiteral("The recap came back empty — please try again"), false);
        // The earlier text stays; whoever waits for the recap (the guide's
        // intro) hears it and stops waiting.
        emit recapTextChanged(m_summaryText);
        return;
    }
    m_summaryText = recap;
    persistSummary(recap);
    refreshRecapCard();
    emit recapTextChanged(m_summaryText);
}

void SessionViewer::onPolishRecapError(const QString &message)
{
    // An error raised while the service is still busy belongs to a request
    // it refused, someone else's: the viewer's own request is still running.
    const bool serviceBusy = m_aiService && m_aiService->isBusy();
    if (m_polishInFlight) {
        if (serviceBusy)
            return;
        m_polishPending = false;
        m_polishInFlight = false;
        if (!m_inspector)
            return;
        if (stage::DirectorDrawer *drawer = m_inspector->directorDrawer())
            drawer->setPending(false);
        setPolishStatus(message.isEmpty() ? QStringLiteral("Polish failed — try again") : message, true);
        return;
    }
    // An edit command's failure is the command loop's.
    if (m_commandPending)
        return;
    if (!m_recapInFlight || serviceBusy)
        return;
    m_recapBusy = false;
    m_recapInFlight = false;
    refreshRecapCard();
    showToast(message.isEmpty() ? QStringLiteral("Recap failed — try again") : message, false);
    emit recapTextChanged(m_summaryText);
}

void SessionViewer::persistSummary(const QString &text)
{
    if (m_sessionDir.isEmpty())
        return;
    const QString path = recording::sessionFilePath(m_sessionDir, kSummaryFile);
    if (path.isEmpty()) {
        qCWarning(lcViewer) << "summary.json not written: it would lie outside the session folder";
        return;
    }
    const QJsonObject summary {{QStringLiteral("summary"), text},
                               {QStringLiteral("generated_at"), QDateTime::currentDateTime().toString(Qt::ISODate)}};
    QString error;
    if (!recording::writeJsonObjectFile(path, summary, &error))
        qCWarning(lcViewer).noquote() << "summary.json not written, the recap stays in memory only:" << error;
}

void SessionViewer::loadSummary()
{
    m_summaryText.clear();
    const QString path = m_sessionDir.isEmpty() ? QString() : recording::sessionFilePath(m_sessionDir, kSummaryFile);
    if (path.isEmpty())
        return;
    const recording::JsonObjectFile file = recording::readJsonObjectFile(path, kMaxSummaryBytes);
    if (file.state == recording::JsonObjectFile::State::Missing)
        return;
    if (file.state != recording::JsonObjectFile::State::Object) {
        qCWarning(lcViewer).noquote() << "summary.json left as it is:" << file.errorText;
        return;
    }
    m_summaryText = file.object.value(QLatin1String("summary")).toString().trimmed();
}

// ---- the analysis poll -----------------------------------------------------------------

void SessionViewer::setAnalysisPollInterval(int ms)
{
    m_pollIntervalMs = std::max(1, ms);
    if (m_pollTimer)
        m_pollTimer->setInterval(m_pollIntervalMs);
}

void SessionViewer::stopAnalysisPoll()
{
    if (m_pollTimer)
        m_pollTimer->stop();
    m_pollTicks = 0;
    m_pollStableTicks = 0;
    m_lastSnapshotCount = -1;
    if (m_beingDestroyed) {
        m_analysing = false;
        return;
    }
    setAnalysing(false);
}

void SessionViewer::startAnalysisPoll()
{
    stopAnalysisPoll();
    if (m_isSnapshotSession || !m_startTime.isValid())
        return;
    const double duration = std::isfinite(m_durationSec) ? std::clamp(m_durationSec, 0.0, 1e9) : 0.0;
    const qint64 age = m_startTime.secsTo(QDateTime::currentDateTimeUtc());
    if (age >= qint64(duration) + kPollWindowSlackSec)
        return;
    setAnalysing(true);
    m_pollTicks = 0;
    m_pollStableTicks = 0;
    m_lastSnapshotCount = countSessionSnapshots();
    rebuildKeyframeStrip();
    refreshRecapCard();
    if (!m_pollTimer) {
        m_pollTimer = new QTimer(this);
        m_pollTimer->setInterval(m_pollIntervalMs);
        connect(m_pollTimer, &QTimer::timeout, this, &SessionViewer::onAnalysisPollTick);
    }
    m_pollTimer->start();
}

void SessionViewer::onAnalysisPollTick()
{
    ++m_pollTicks;
    const int n = countSessionSnapshots();
    if (n == m_lastSnapshotCount) {
        ++m_pollStableTicks;
    } else {
        m_lastSnapshotCount = n;
        m_pollStableTicks = 0;
        // The recap first: the markers are built from it.
        loadTimelineEvents();
        loadRecap();
        loadSessionMarkers();
        rebuildKeyframeStrip();
        refreshRecapCard();
    }
    if ((m_pollStableTicks >= kPollStableTicksToStop && n >= 1) || m_pollTicks >= kPollMaxTicks) {
        stopAnalysisPoll();
        rebuildKeyframeStrip();
        refreshRecapCard();
    }
}

} // namespace velmarinth
