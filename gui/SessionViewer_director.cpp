// The editor's AI director: a typed instruction becomes edit operations,
// through the AI service when it is ready and through the offline parser
// otherwise; the operations are applied with one undo record (Keep, Undo
// with a token refund within 30 s of the answer, Adjust), the last three
// exchanges go to the drawer and into the next request's context.
//
// The AI service is the controller's and serves its live actions and its
// sidebar recap too. The viewer therefore takes an answer only while it
// waits for one itself, an error only when the failed request was its edit
// command, and a refund answer only for a refund it asked for; a session
// switch, an unload or the viewer's end forgets all of these. AI text is
// shown as plain text by the status line and the drawer.
//
// GUI thread only; the service's signals arrive on it.
#include "gui/SessionViewer.h"

#include "ai/AIService.h"
#include "foundation/ThreadHandOff.h"
#include "gui/PlaybackControlBar.h"
#include "gui/TimelineBar.h"
#include "recording/edit/EditApplier.h"
#include "recording/edit/EditCommandParser.h"
#include "recording/edit/EditContext.h"
#include "recording/edit/EditDescriptions.h"
#include "recording/edit/EditReplyReader.h"
#include "recording/edit/SmartComposite.h"
#include "stage/CompositorPreview.h"
#include "stage/DirectorDrawer.h"
#include "stage/StageControlPanel.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmarinth {

namespace {

const QString kEditKind = QStringLiteral("edit_command");
const QString kZoomExtend = QStringLiteral("zoom.extendMs");
const QString kZoomLevel = QStringLiteral("zoom.level");
const QString kCameraSpanAdd = QStringLiteral("camera.span.add");
const QString kTextAdd = QStringLiteral("text.add");

constexpr std::size_t kMaxExchanges = 3;
constexpr qint64 kRefundWindowMs = 30000;
constexpr int kMaxContextChars = 2000;
// An error's first line longer than this is cut to three units less plus "…".
constexpr int kMaxReasonUnits = 90;

bool targetsZoomInPlace(const recording::EditOp &op)
{
    return op.target == kZoomExtend || op.target == kZoomLevel;
}

bool addsTimedObject(const recording::EditOp &op)
{
    return op.target == QLatin1String("zoom.add") || op.target == QLatin1String("blur.add") || op.target == kTextAdd
           || op.target == kCameraSpanAdd;
}

// The first line of a service error, short enough for the status line; a
// cut never leaves half a surrogate pair behind.
QString errorReason(const QString &message)
{
    QString line = message.section(QLatin1Char('\n'), 0, 0);
    if (line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    if (line.trimmed().isEmpty())
        return QStringLiteral("network error");
    if (line.size() <= kMaxReasonUnits)
        return line;
    int cut = kMaxReasonUnits - 3;
    if (line.at(cut - 1).isHighSurrogate())
        --cut;
    return line.left(cut) + QStringLiteral("\u2026");
}

// "m:ss" of whole seconds, truncated (65.7 s reads 1:05).
QString truncatedClock(double t)
{
    const qint64 whole = std::isfinite(t) && t > 0 ? qint64(t) : 0;
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

bool cameraSourcesDiffer(const recording::CameraLayer &a, const recording::CameraLayer &b)
{
    if (a.track != b.track || a.offsetMs != b.offsetMs || a.segments.size() != b.segments.size())
        return true;
    for (qsizetype i = 0; i < a.segments.size(); ++i) {
        const recording::CameraSegmentFile &x = a.segments.at(i);
        const recording::CameraSegmentFile &y = b.segments.at(i);
        if (x.path != y.path || x.offsetMs != y.offsetMs || x.endMs != y.endMs)
            return true;
    }
    return false;
}

} // namespace

// --- the service and the balance ------------------------------------------------

void SessionViewer::setAiService(ai::AIService *service)
{
    if (service == m_aiService)
        return;
    // Answers of a service the viewer no longer uses are nobody's here.
    if (m_aiService) {
        cancelViewerAiRequests();
        disconnect(m_aiService, nullptr, this, nullptr);
    }
    m_aiService = service;
    if (!service)
        return;
    connect(service, &ai::AIService::editCommandReady, this, &SessionViewer::onEditCommandReady);
    connect(service, &ai::AIService::polishScriptReady, this, &SessionViewer::onPolishReady);
    connect(service, &ai::AIService::analysisComplete, this, &SessionViewer::onAiAnalysisComplete);
    connect(service, &ai::AIService::error, this, &SessionViewer::onAiError);
    connect(service, &ai::AIService::tokensChanged, this, &SessionViewer::onTokensChanged);
    connect(service, &ai::AIService::editUndoRefundResult, this,
            [this](bool refunded, int) { onEditUndoRefundResult(refunded); });
    if (m_inspector && service->tokensRemaining() >= 0)
        m_inspector->showTokens(service->tokensRemaining(), m_tokenLimit);
}

ai::AIService *SessionViewer::aiService() const
{
    return m_aiService;
}

void SessionViewer::setTokenBalance(int tokensLeft, int monthlyLimit)
{
    m_tokenLimit = std::max(monthlyLimit, 0);
    m_tokensLeft = tokensLeft;
    if (m_inspector)
        m_inspector->showTokens(tokensLeft, m_tokenLimit);
}

void SessionViewer::onTokensChanged(int remaining)
{
    m_tokensLeft = remaining;
    if (m_inspector)
        m_inspector->showTokens(remaining, m_tokenLimit);
}

void SessionViewer::setDirectorClock(std::function<qint64()> clock)
{
    m_directorClock = std::move(clock);
}

qint64 SessionViewer::directorNow() const
{
    return m_directorClock ? m_directorClock() : QDateTime::currentMSecsSinceEpoch();
}

// --- the drawer -------------------------------------------------------------------

void SessionViewer::setDirectorOpen(bool open)
{
    stage::StageControlPanel *panel = inspector();
    if (open) {
        syncDirectorDrawer();
        refreshRecapCard();
        // The service's own report is the newer one once it has made any.
        if (m_aiService && m_aiService->tokensRemaining() >= 0)
            panel->showTokens(m_aiService->tokensRemaining(), m_tokenLimit);
        else
            panel->showTokens(m_tokensLeft, m_tokenLimit);
    }
    panel->setDirectorOpen(open);
}

bool SessionViewer::isDirectorOpen() const
{
    return m_inspector && m_inspector->isDirectorOpen();
}

void SessionViewer::toggleDirector()
{
    setDirectorOpen(!inspector()->isDirectorOpen());
}

void SessionViewer::recordDirectorExchange(const QString &asked, const QString &did)
{
    m_editHistory.push_back({asked, did});
    while (m_editHistory.size() > kMaxExchanges)
        m_editHistory.erase(m_editHistory.begin());
    syncDirectorDrawer();
}

void SessionViewer::syncDirectorDrawer()
{
    if (!m_inspector)
        return;
    if (stage::DirectorDrawer *drawer = m_inspector->directorDrawer()) {
        drawer->setHistory(m_editHistory);
        drawer->setOutcomeActionsVisible(m_aiUndoAvailable);
    }
}

void SessionViewer::onSessionMetadataForDirector()
{
    if (!m_inspector)
        return;
    // The snapshot shown and a plan proposed for the last take do not
    // belong to this one.
    m_inspector->clearSnapshotContext();
    if (stage::DirectorDrawer *drawer = m_inspector->directorDrawer())
        drawer->clearPlan();
    syncDirectorDrawer();
}

void SessionViewer::sendCommandTelemetry(const QString &outcome, int count)
{
    emit telemetryEvent(QStringLiteral("ai_action_used"), QVariantMap{{QStringLiteral("action"), kEditKind},
                                                                      {QStringLiteral("outcome"), outcome},
                                                                      {QStringLiteral("delta_count"), count}});
}

// --- submitting ---------------------------------------------------------------------

std::vector<recording::EditOp> SessionViewer::offlineOps(const QString &text) const
{
    return recording::parseEditCommand(text, m_positionSec, m_cursorSamples,
                                       QSize(m_project.geometry.videoW, m_project.geometry.videoH), m_durationSec);
}

bool SessionViewer::serviceRunsOurCommand() const
{
    return m_aiService && m_commandPending && m_aiService->isBusy() && m_aiService->currentKind() == kEditKind;
}

void SessionViewer::onCommandSubmitted(const QString &typed)
{
    if (!m_inspector)
        return;
    // Text still being typed into a card belongs to the project the command
    // edits.
    flushInspectorEdits();
    const QString text = typed.trimmed();
    if (text.isEmpty()) {
        m_inspector->setCommandStatus(tr("Type what you want changed first."), true);
        return;
    }
    if (m_commandPending) {
        m_inspector->setCommandStatus(tr("Still working on the last command\u2026"), false);
        return;
    }
    if (!m_aiService || !m_aiService->isReady()) {
        m_lastInstruction = text;
        m_replyUsageId.clear();
        const std::vector<recording::EditOp> ops = offlineOps(text);
        if (ops.empty()) {
            m_inspector->setCommandStatus(tr("Couldn't apply that.") + QLatin1Char('\n') + recording::editCommandHint(),
                                          true);
            sendCommandTelemetry(QStringLiteral("empty"), 0);
            return;
        }
        const QString note = m_aiService ? tr("AI unavailable: %1").arg(m_aiService->notReadyReason())
                                         : tr("AI not configured \u2014 offline resolver");
        applyEditDeltas(ops, false, note);
        return;
    }
    // The controller's live action or recap is using the service: sending
    // now would only be refused.
    if (m_aiService->isBusy()) {
        m_inspector->setCommandStatus(tr("Still working on the last command\u2026"), false);
        return;
    }

    m_commandPending = true;
    m_lastInstruction = text;
    m_inspector->setCommandStatus(tr("Thinking\u2026"), false);
    m_commandTimeoutTimer->start();
    // The picture at the playhead goes along: the composite's still frame
    // is an ffmpeg decode of the recording, made on a pool job; the command
    // is sent when it is back, with the context of the moment it was typed.
    const quint64 serial = ++m_commandSerial;
    m_commandAwaitingFrame = true;
    const QString recording = m_compositeMounted && m_compositor ? m_recordingPath : QString();
    const QString context = buildEditContext();
    QPointer<SessionViewer> viewer(this);
    handoff::startJob([viewer, serial, recording, t = m_positionSec, text, context] {
        QImage frame = recording.isEmpty() ? QImage() : stage::CompositorPreview::stillFrameOf(recording, t);
        handoff::postTo(QCoreApplication::instance(), [viewer, serial, text, context, frame = std::move(frame)] {
            if (viewer)
                viewer->sendEditCommand(serial, text, context, frame);
        });
    });
}

void SessionViewer::sendEditCommand(quint64 serial, const QString &text, const QString &context, const QImage &frame)
{
    // Cancelled, timed out or replaced by another take's since.
    if (serial != m_commandSerial || !m_commandPending || !m_inspector)
        return;
    m_commandAwaitingFrame = false;
    if (!m_aiService || !m_aiService->isReady() || m_aiService->isBusy()) {
        // Someone else took the service while the picture was made.
        m_commandPending = false;
        m_commandTimeoutTimer->stop();
        m_inspector->setCommandStatus(tr("The AI is busy \u2014 try again in a moment."), true);
        return;
    }
    bool shortened = false;
    QPointer<SessionViewer> alive(this);
    m_sendingCommand = true;
    m_aiService->resolveEditCommand(text, context, frame, &shortened);
    if (!alive)
        return;
    m_sendingCommand = false;
    // Refused at once (the error path has answered), or the session changed
    // while a token refresh waited.
    if (!m_commandPending)
        return;
    if (shortened)
        m_inspector->setCommandStatus(tr("Thinking\u2026 (your instruction was shortened to fit the AI limit)"), false);
}

QString SessionViewer::buildEditContext() const
{
    int zoomIndex = -1;
    if (m_timeline && m_timeline->selection().first == int(EditObjectKind::Zoom))
        zoomIndex = m_timeline->selection().second;
    const QList<recording::ZoomSegment> &zooms = m_project.zoom.segments;
    const bool zoomValid = zoomIndex >= 0 && zoomIndex < zooms.size();

    QJsonObject context;
    context.insert(QStringLiteral("videoW"), m_project.geometry.videoW);
    context.insert(QStringLiteral("videoH"), m_project.geometry.videoH);
    context.insert(QStringLiteral("duration"), m_project.duration);
    context.insert(QStringLiteral("playheadSec"), m_positionSec);
    context.insert(QStringLiteral("selectedZoomSegment"), zoomValid ? zoomIndex : -1);
    context.insert(QStringLiteral("trimStartSec"), std::max(m_trimIn, 0.0));
    const double end = m_trimOut >= 0 ? m_trimOut : (m_project.duration > 0 ? m_project.duration : m_durationSec);
    context.insert(QStringLiteral("trimEndSec"), end);
    if (zoomValid) {
        const recording::ZoomSegment &z = zooms.at(zoomIndex);
        context.insert(QStringLiteral("selectedZoom"), QJsonObject{{QStringLiteral("startSec"), z.startMs / 1000.0},
                                                                   {QStringLiteral("endSec"), z.endMs / 1000.0},
                                                                   {QStringLiteral("level"), z.level}});
    }
    context.insert(QStringLiteral("zoomSegmentCount"), int(zooms.size()));
    context.insert(QStringLiteral("params"),
                   QJsonObject{{QStringLiteral("cursorSize"), m_project.cursor.size},
                               {QStringLiteral("cameraEnabled"), m_project.camera.enabled},
                               {QStringLiteral("cameraSize"), m_project.camera.size},
                               {QStringLiteral("cameraRound"), m_project.camera.round},
                               {QStringLiteral("backgroundOn"), m_project.background.enabled},
                               {QStringLiteral("systemMuted"), m_project.audio.system.muted},
                               {QStringLiteral("micMuted"), m_project.audio.mic.muted},
                               {QStringLiteral("blurCount"), int(m_project.blurs.size())},
                               {QStringLiteral("captionCount"), int(m_project.captions.size())},
                               {QStringLiteral("cameraSpanCount"), int(m_project.camera.spans.size())},
                               {QStringLiteral("captionsEnabled"), m_project.captionsEnabled}});
    return recording::editHistoryJson(context, m_editHistory, kMaxContextChars);
}

// --- answers ------------------------------------------------------------------------

void SessionViewer::onEditCommandReady(const QString &reply)
{
    // Only an answer this viewer is waiting for: after a time-out, a switch
    // or a cancel nobody here asked, and nothing was asked yet while the
    // command's picture is being made.
    if (!m_commandPending || m_commandAwaitingFrame)
        return;
    m_commandPending = false;
    m_commandTimeoutTimer->stop();
    if (!m_inspector)
        return;
    flushInspectorEdits();
    m_replyUsageId = m_aiService ? m_aiService->lastEditUsageId() : QString();
    m_replyMs = directorNow();

    bool readable = false;
    std::vector<recording::EditOp> ops = recording::parseEditOpsReply(reply.toUtf8(), &readable, m_sessionDir);
    if (!ops.empty()) {
        applyEditDeltas(ops, true, QString());
        return;
    }
    if (readable) {
        m_inspector->setCommandStatus(tr("Couldn't apply that \u2014 the AI couldn't map it to an edit.")
                                          + QLatin1Char('\n') + recording::editCommandHint(),
                                      true);
        m_replyUsageId.clear();
        recordDirectorExchange(m_lastInstruction, QStringLiteral("Nothing matched"));
        sendCommandTelemetry(QStringLiteral("empty"), 0);
        return;
    }
    // The service answered in words the edit language cannot read: the same
    // instruction may still be plain enough for the offline parser.
    m_replyUsageId.clear();
    ops = offlineOps(m_lastInstruction);
    if (!ops.empty()) {
        applyEditDeltas(ops, false, tr("AI answer unreadable"));
        return;
    }
    m_inspector->setCommandStatus(tr("Couldn't apply that \u2014 the AI answer couldn't be read.") + QLatin1Char('\n')
                                      + recording::editCommandHint(),
                                  true);
    sendCommandTelemetry(QStringLiteral("parse_fail"), 0);
}

void SessionViewer::onAiError(const QString &message)
{
    // One error signal serves every request of the shared service; the
    // viewer has at most one of its own out (it sends nothing while the
    // service is busy).
    if (m_polishInFlight || (!m_commandPending && m_recapInFlight)) {
        onPolishRecapError(message);
        return;
    }
    onCommandError(message);
}

void SessionViewer::onCommandError(const QString &message)
{
    // A command whose picture is still being made has not been sent.
    if (!m_commandPending || m_commandAwaitingFrame)
        return;
    // The error of another request (the controller's, refused because ours
    // is running) leaves the service busy with ours; the failure of ours has
    // ended it.
    if (!m_sendingCommand
        && (!m_aiService || m_aiService->isBusy() || m_aiService->currentKind() != kEditKind))
        return;
    m_commandPending = false;
    m_commandTimeoutTimer->stop();
    const QString reason = errorReason(message);
    const std::vector<recording::EditOp> ops = offlineOps(m_lastInstruction);
    if (ops.empty()) {
        if (m_inspector)
            m_inspector->setCommandStatus(tr("Couldn't apply that \u2014 %1. Try rephrasing.").arg(reason), true);
        sendCommandTelemetry(QStringLiteral("error"), 0);
        return;
    }
    m_replyUsageId.clear();
    flushInspectorEdits();
    applyEditDeltas(ops, false, tr("AI unavailable: %1").arg(reason));
}

void SessionViewer::cancelDirectorRequests()
{
    if (m_commandPending || m_sendingCommand) {
        if (m_aiService && (m_sendingCommand || serviceRunsOurCommand()))
            m_aiService->cancelRequest();
        m_commandPending = false;
    }
    if (m_commandTimeoutTimer)
        m_commandTimeoutTimer->stop();
    // The status line spoke of the last take.
    if (m_inspector && !m_beingDestroyed)
        m_inspector->setCommandStatus(QString(), false);
}

// --- applying -----------------------------------------------------------------------

void SessionViewer::applyEditDeltas(const std::vector<recording::EditOp> &ops, bool fromService, const QString &note)
{
    if (!m_inspector)
        return;
    const recording::SmartProject before = m_project;
    const double beforeIn = m_trimIn;
    const double beforeOut = m_trimOut;

    int zoomIndex = -1;
    if (m_timeline && m_timeline->selection().first == int(EditObjectKind::Zoom))
        zoomIndex = m_timeline->selection().second;
    std::vector<recording::EditOp> list = ops;
    bool zoomInPlace = false;
    for (recording::EditOp &op : list) {
        if (op.target == kCameraSpanAdd && op.atSec < 0)
            op.atSec = m_positionSec;
        zoomInPlace = zoomInPlace || targetsZoomInPlace(op);
    }
    if (zoomInPlace && zoomIndex < 0)
        zoomIndex = recording::zoomSegmentIndexAt(m_project.zoom.segments, m_positionSec);

    // Timed objects need a smart project; a plain take becomes one only when
    // an operation really changes it.
    const bool wasSmart = m_project.smartCapture;
    if (!wasSmart) {
        m_project.smartCapture = true;
        if (m_project.duration <= 0)
            m_project.duration = m_durationSec;
        if (m_project.sources.screen.isEmpty())
            m_project.sources.screen = QStringLiteral("recording.mp4");
    }

    std::vector<bool> applied;
    const int changedProject = recording::applyEditOps(m_project, list, zoomIndex, &applied);
    double trimIn = m_trimIn;
    double trimOut = m_trimOut;
    const int changedTrims = recording::applyTrimOps(m_durationSec, &trimIn, &trimOut, list, &applied);
    if (changedProject < 1 && !wasSmart)
        m_project = before;

    if (changedProject + changedTrims == 0) {
        const bool zoomMissing =
            zoomInPlace && (zoomIndex < 0 || zoomIndex >= m_project.zoom.segments.size());
        refuseEditDeltas(list, zoomMissing);
        return;
    }

    if (changedProject > 0) {
        m_inspector->setSmartProject(m_project);
        if (m_compositeMounted && m_compositor)
            pushProjectToPreview();
        saveEditsToProject();
        // The click ticks stay as they are: an edit does not change clicks.json.
        refreshLanes();
    }
    if (changedTrims > 0) {
        // Unset ends mean the start and the end of the take.
        setTrimRange(std::max(trimIn, 0.0), trimOut >= 0 ? trimOut : m_durationSec, true);
        emit trimChanged(m_trimIn, m_trimOut);
    }
    revealAddedObjects(list, applied);
    m_inspector->clearDirectorInput();

    const int count = changedProject + changedTrims;
    QString summary = recording::describeEditOps(list, applied, m_durationSec, &m_project);
    if (summary.isEmpty())
        summary = tr("Applied %1 change(s)").arg(count);
    QString status = summary;
    if (fromService && m_aiService && m_aiService->tokensRemaining() >= 0)
        status = tr("%1 \u00b7 %2 tokens left").arg(summary).arg(m_aiService->tokensRemaining());
    else if (!fromService && !note.isEmpty())
        status = tr("%1 \u00b7 Applied via offline assist (%2)").arg(summary, note);
    m_inspector->setCommandStatus(status, false);

    m_undoProject = before;
    m_undoTrimIn = beforeIn;
    m_undoTrimOut = beforeOut;
    m_undoUsageId = fromService ? m_replyUsageId : QString();
    m_undoReplyMs = fromService ? m_replyMs : 0;
    m_replyUsageId.clear();
    m_aiUndoAvailable = true;
    m_inspector->setCommandUndoable(true);
    // The drawer splits "did" at " · " into detail lines: it gets the plain
    // summary, not the status with its token suffix.
    recordDirectorExchange(m_lastInstruction, summary);
    sendCommandTelemetry(fromService ? QStringLiteral("applied") : QStringLiteral("offline_assist"), count);
}

void SessionViewer::refuseEditDeltas(const std::vector<recording::EditOp> &ops, bool zoomMissing)
{
    const auto cameraOp = std::find_if(ops.begin(), ops.end(),
                                       [](const recording::EditOp &op) { return op.target == kCameraSpanAdd; });
    QString reason;
    if (zoomMissing) {
        reason = tr("there's no zoom at the playhead \u2014 select one on the track or say \"zoom in at 0:30\" first");
    } else if (cameraOp != ops.end() && !m_project.camera.enabled) {
        reason = tr("there's no camera track in this recording to hide or feature");
    } else if (cameraOp != ops.end() && !recording::normalizedCameraSegments(m_project.camera).isEmpty()
               && [&] {
                      recording::SmartProject copy = m_project;
                      const recording::SmartComposite composite(std::move(copy), {});
                      return composite.cameraTrackIndexAt(std::max(cameraOp->atSec, 0.0)) < 0;
                  }()) {
        reason = tr("the camera is off at %1 \u2014 try a moment inside a camera segment")
                     .arg(truncatedClock(std::max(cameraOp->atSec, 0.0)));
    } else if (m_durationSec > 0) {
        reason = tr("the time range is outside this %1-second video").arg(std::llround(m_durationSec));
    } else {
        reason = tr("it didn't match anything editable");
    }
    m_inspector->setCommandStatus(tr("Nothing changed \u2014 %1.").arg(reason), true);
    m_replyUsageId.clear();
    recordDirectorExchange(m_lastInstruction, QStringLiteral("Nothing changed"));
    sendCommandTelemetry(QStringLiteral("empty"), 0);
}

void SessionViewer::revealAddedObjects(const std::vector<recording::EditOp> &ops, const std::vector<bool> &applied)
{
    const double duration = m_durationSec;
    double first = std::numeric_limits<double>::infinity();
    double last = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const recording::EditOp &op = ops.at(i);
        if ((i < applied.size() && !applied.at(i)) || !addsTimedObject(op))
            continue;
        double start = std::isfinite(op.atSec) ? std::max(op.atSec, 0.0) : 0.0;
        if (duration > 0) {
            start = std::min(start, duration);
            // A banner placed at the very end would be over before it shows.
            if (op.target == kTextAdd)
                start = std::min(start, std::max(duration - 1, 0.0));
        }
        const double end = std::isfinite(op.endSec) && op.endSec > start + 0.01 ? op.endSec : start + 3;
        first = std::min(first, start);
        last = std::max(last, end);
        any = true;
    }
    if (!any)
        return;
    const double keptFrom = std::max(m_trimIn, 0.0);
    const double keptTo = m_trimOut >= 0 ? m_trimOut : duration;
    if (duration > 0 && keptTo > keptFrom) {
        first = std::max(std::min(first, keptTo), keptFrom);
        last = std::min(last, keptTo);
    } else if (duration > 0) {
        last = std::min(last, duration);
    }
    // Shown once from just before it: the user sees what the command did.
    const bool play = !m_playing && m_compositeMounted && m_compositor && last > first + 0.05;
    if (play)
        first = std::max(first - 0.5, keptFrom);
    onSeek(first);
    if (play) {
        m_playUntilSec = last;
        m_compositor->play();
        m_playing = true;
        m_transport->setPlaying(true);
    }
}

// --- Keep, Undo, Adjust, the plan -----------------------------------------------------

void SessionViewer::onDirectorKeep()
{
    // Keep ends the offer to undo; the history stays.
    forgetCommandUndo();
    if (m_inspector)
        m_inspector->setCommandStatus(tr("Kept"), false);
}

void SessionViewer::onCommandUndo()
{
    // Typed text first: a card edit made after the AI edit ends the offer
    // to undo it, as any manual edit does.
    flushInspectorEdits();
    if (!m_aiUndoAvailable)
        return;
    m_aiUndoAvailable = false;
    if (m_inspector)
        m_inspector->setCommandUndoable(false);

    // Layers recorded by another device and folded in after the edit are not
    // part of what the edit did: they stay.
    const recording::SmartProject &snapshot = m_undoProject;
    recording::SmartProject restored = snapshot;
    const recording::CameraLayer &camera = m_project.camera;
    restored.camera.track = camera.track;
    restored.camera.segments = camera.segments;
    restored.camera.offsetMs = camera.offsetMs;
    if (recording::normalizedCameraSegments(snapshot.camera).isEmpty()
        && (cameraSourcesDiffer(snapshot.camera, camera) || snapshot.sources.camera != m_project.sources.camera)) {
        restored.camera.enabled = camera.enabled;
        restored.camera.size = camera.size;
    }
    restored.sources.camera = m_project.sources.camera;
    restored.iphone.path = m_project.iphone.path;
    restored.iphone.offsetMs = m_project.iphone.offsetMs;
    restored.iphone.track = m_project.iphone.track;
    if (snapshot.iphone.path.isEmpty() && m_project.iphone.path != snapshot.iphone.path)
        restored.iphone.enabled = m_project.iphone.enabled;
    m_project = std::move(restored);

    if (m_inspector)
        m_inspector->setSmartProject(m_project);
    if (m_compositeMounted && m_compositor) {
        pushProjectToPreview();
        applyCameraSegmentsToPreview();
    }
    saveEditsToProject();
    refreshLanes();
    setTrimRange(std::max(m_undoTrimIn, 0.0), m_undoTrimOut >= 0 ? m_undoTrimOut : m_durationSec, true);
    emit trimChanged(m_trimIn, m_trimOut);
    if (m_inspector && m_timeline)
        m_inspector->setEditingLabel(m_timeline->selectionDescription());
    m_playUntilSec = -1;
    recordDirectorExchange(QStringLiteral("undo"), QStringLiteral("Undone"));

    const QString usage = m_undoUsageId;
    m_undoUsageId.clear();
    const qint64 age = directorNow() - m_undoReplyMs;
    const bool inWindow = m_undoReplyMs >= 1 && age >= 0 && age <= kRefundWindowMs;
    m_undoReplyMs = 0;
    if (m_inspector)
        m_inspector->setCommandStatus(tr("Undone"), false);
    if (m_aiService && !usage.isEmpty() && inWindow) {
        m_refundSessions.append(m_sessionDir);
        m_aiService->requestUndoRefund(usage);
        return;
    }
    emit telemetryEvent(QStringLiteral("ai_action_used"),
                        QVariantMap{{QStringLiteral("action"), QStringLiteral("edit_command_undo")},
                                    {QStringLiteral("refunded"), false}});
}

void SessionViewer::onEditUndoRefundResult(bool refunded)
{
    // Refunds the controller asked for are its own business.
    if (m_refundSessions.isEmpty())
        return;
    const QString askedIn = m_refundSessions.takeFirst();
    if (refunded && askedIn == m_sessionDir && !m_sessionDir.isEmpty() && m_inspector && !m_commandPending)
        m_inspector->setCommandStatus(tr("Undone \u00b7 token refunded"), false);
    emit telemetryEvent(QStringLiteral("ai_action_used"),
                        QVariantMap{{QStringLiteral("action"), QStringLiteral("edit_command_undo")},
                                    {QStringLiteral("refunded"), refunded}});
}

void SessionViewer::undoRecent()
{
    if (m_aiUndoAvailable)
        onCommandUndo();
    else if (canUndoPin())
        undoPin();
    else if (m_inspector)
        m_inspector->setCommandStatus(tr("Nothing to undo"), false);
}

void SessionViewer::onDirectorAdjust()
{
    if (!m_timeline || !m_aiUndoAvailable) {
        if (m_inspector)
            m_inspector->setCommandStatus(tr("Nothing to adjust \u2014 make an AI edit first."), false);
        return;
    }
    const recording::SmartProject &was = m_undoProject;
    const recording::SmartProject &now = m_project;
    EditObjectKind kind = EditObjectKind::None;
    int index = -1;
    const std::pair<EditObjectKind, std::pair<qsizetype, qsizetype>> grown[] = {
        {EditObjectKind::Zoom, {was.zoom.segments.size(), now.zoom.segments.size()}},
        {EditObjectKind::Blur, {was.blurs.size(), now.blurs.size()}},
        {EditObjectKind::CameraMoment, {was.camera.spans.size(), now.camera.spans.size()}},
        {EditObjectKind::IphoneMoment, {was.iphone.spans.size(), now.iphone.spans.size()}},
        {EditObjectKind::TextBanner, {was.captions.size(), now.captions.size()}},
    };
    for (const auto &[k, sizes] : grown) {
        if (sizes.second > sizes.first) {
            kind = k;
            index = int(sizes.second - 1);
            break;
        }
    }
    inspector()->setDirectorOpen(false);
    if (kind != EditObjectKind::None)
        m_timeline->selectAndReveal(kind, index);
    else
        m_inspector->setCommandStatus(tr("That edit changed a global setting \u2014 tune it in the cards."), false);
}

void SessionViewer::onApplyPolishPlan()
{
    if (!m_inspector)
        return;
    stage::DirectorDrawer *drawer = m_inspector->directorDrawer();
    if (!drawer)
        return;
    flushInspectorEdits();
    const std::vector<recording::EditOp> ops = drawer->checkedPlanOps();
    if (ops.empty())
        return;
    m_lastInstruction = QStringLiteral("Apply the polish plan");
    m_replyUsageId.clear();
    applyEditDeltas(ops, false, QString());
    drawer->clearPlan();
}

} // namespace velmarinth
