// The viewer and its inspector: the inspector's signals, adopting its edits
// into the take's project (feature use, timeline badges, preview, save), the
// look reset, the assistant's command time-out and undo record, and the
// per-take state cleared before a take opens or after it closes.
#include "gui/SessionViewer.h"

#include "ai/AIService.h"
#include "gui/PlaybackControlBar.h"
#include "gui/TimelineBar.h"
#include "recording/edit/SmartComposite.h"
#include "stage/CompositorPreview.h"
#include "stage/DirectorDrawer.h"
#include "stage/PreviewChrome.h"
#include "stage/StageControlPanel.h"

#include <QTimer>

namespace velmarinth {

namespace {

constexpr int kSaveDebounceMs = 250;
constexpr int kCommandTimeoutMs = 45000;

bool audioMixDiffers(const recording::SmartProject &a, const recording::SmartProject &b)
{
    return a.audio.system.gain != b.audio.system.gain || a.audio.system.muted != b.audio.system.muted
           || a.audio.mic.gain != b.audio.mic.gain || a.audio.mic.muted != b.audio.mic.muted;
}

bool noiseReductionDiffers(const recording::SmartProject &a, const recording::SmartProject &b)
{
    return a.audio.system.denoise != b.audio.system.denoise || a.audio.mic.denoise != b.audio.mic.denoise;
}

bool iphoneLayerDiffers(const recording::SmartProject &a, const recording::SmartProject &b)
{
    const recording::IphoneLayer &x = a.iphone;
    const recording::IphoneLayer &y = b.iphone;
    return x.enabled != y.enabled || x.layout != y.layout || x.size != y.size || x.frame != y.frame || x.cx != y.cx
           || x.cy != y.cy;
}

// A zoom retuned in place; adding or removing one is reported where it happens.
bool zoomRetuned(const recording::SmartProject &a, const recording::SmartProject &b)
{
    const QList<recording::ZoomSegment> &x = a.zoom.segments;
    const QList<recording::ZoomSegment> &y = b.zoom.segments;
    if (x.size() != y.size())
        return false;
    for (int i = 0; i < x.size(); ++i) {
        if (x.at(i).level != y.at(i).level || x.at(i).endMs != y.at(i).endMs)
            return true;
    }
    return false;
}

} // namespace

void SessionViewer::wireInspector()
{
    stage::StageControlPanel *panel = m_inspector;
    connect(panel, &stage::StageControlPanel::aiReportRequested, this, &SessionViewer::aiReportRequested);
    connect(panel, &stage::StageControlPanel::changed, this, &SessionViewer::onPanelChanged);
    connect(panel, &stage::StageControlPanel::resetRequested, this, &SessionViewer::resetLook);
    connect(panel, &stage::StageControlPanel::jumpRequested, this, &SessionViewer::onSeek);
    connect(panel, &stage::StageControlPanel::momentRequested, this, &SessionViewer::onMomentRequested);
    connect(panel, &stage::StageControlPanel::addTextRequested, this, &SessionViewer::onAddTextBanner);
    connect(this, &SessionViewer::positionUpdated, panel, &stage::StageControlPanel::setTime);
    wireExportSheetButton();
    connect(panel, &stage::StageControlPanel::commandSubmitted, this, &SessionViewer::onCommandSubmitted);
    connect(panel, &stage::StageControlPanel::commandUndoRequested, this, &SessionViewer::onCommandUndo);
    connect(panel, &stage::StageControlPanel::directorToggleRequested, this, &SessionViewer::toggleDirector);
    connect(panel, &stage::StageControlPanel::directorOpenChanged, this, [this](bool open) {
        if (open)
            emit featureUsed(QStringLiteral("director"));
        emit directorOpenChanged(open);
    });
    connect(this, &SessionViewer::sessionMetadataReady, this, &SessionViewer::onSessionMetadataForDirector);
    if (stage::DirectorDrawer *drawer = panel->directorDrawer()) {
        connect(drawer, &stage::DirectorDrawer::keepRequested, this, &SessionViewer::onDirectorKeep);
        connect(drawer, &stage::DirectorDrawer::adjustRequested, this, &SessionViewer::onDirectorAdjust);
        connect(drawer, &stage::DirectorDrawer::applyPlanRequested, this, &SessionViewer::onApplyPolishPlan);
    }
    // The drawer's token row shows the balance known so far.
    if (m_aiService && m_aiService->tokensRemaining() >= 0)
        panel->showTokens(m_aiService->tokensRemaining(), m_tokenLimit);
    else if (m_tokensLeft >= 0)
        panel->showTokens(m_tokensLeft, m_tokenLimit);

    m_saveTimer = new QTimer(this);
    m_saveTimer->setSingleShot(true);
    m_saveTimer->setInterval(kSaveDebounceMs);
    connect(m_saveTimer, &QTimer::timeout, this, [this] { saveNow(); });

    m_commandTimeoutTimer = new QTimer(this);
    m_commandTimeoutTimer->setSingleShot(true);
    m_commandTimeoutTimer->setInterval(kCommandTimeoutMs);
    connect(m_commandTimeoutTimer, &QTimer::timeout, this, &SessionViewer::onAiEditTimeout);
}

void SessionViewer::flushInspectorEdits()
{
    if (m_inspector)
        m_inspector->flushPendingEdits();
}

void SessionViewer::handInspectorProject()
{
    // No flush here: by now `m_project` is already the next take's, so text
    // adopted at this point would land in the wrong take. The load flushed
    // before it touched anything.
    inspector()->setSmartProject(m_project);
}

void SessionViewer::onPanelChanged()
{
    if (!m_inspector)
        return;
    dropCommandUndo();
    recording::SmartProject next = m_inspector->smartProject();
    // Whether the take is a smart project is the viewer's to say, not a card's.
    next.smartCapture = m_project.smartCapture;
    if (!m_resettingLook) {
        if (audioMixDiffers(m_project, next))
            emit featureUsed(QStringLiteral("audio_mix"));
        if (noiseReductionDiffers(m_project, next))
            emit featureUsed(QStringLiteral("noise_reduction"));
        if (iphoneLayerDiffers(m_project, next))
            emit featureUsed(QStringLiteral("iphone_layer"));
        if (zoomRetuned(m_project, next))
            emit featureUsed(QStringLiteral("zoom"));
    }
    m_project = std::move(next);

    m_timeline->setCameraEnabled(m_project.camera.enabled);
    m_timeline->setAudioMuted(m_project.audio.system.muted, m_project.audio.mic.muted);
    if (m_compositeMounted && m_compositor)
        pushProjectToPreview();
    saveEditsToProject();
}

void SessionViewer::pushProjectToPreview()
{
    // The preview keeps a copy of its own: the project goes on changing on
    // this side while the preview paints from what it was handed.
    recording::SmartProject copy = m_project;
    QList<recording::CursorSample> cursor = m_cursorSamples;
    m_compositor->updateComposite(recording::SmartComposite(std::move(copy), std::move(cursor)));
}

void SessionViewer::resetLook()
{
    recording::SmartProject copy = m_project;

    // The look's defaults are the project model's own; the recordings, their
    // timing and the objects placed on them stay.
    copy.background = recording::BackgroundSettings();
    copy.cursor = recording::CursorSettings();

    recording::CameraLayer camera;
    camera.track = copy.camera.track;
    camera.offsetMs = copy.camera.offsetMs;
    camera.spans = copy.camera.spans;
    camera.segments = copy.camera.segments;
    // The camera comes back on only when there is a webcam recording to show.
    camera.enabled = !camera.track.isEmpty() || !camera.segments.isEmpty();
    copy.camera = std::move(camera);

    recording::IphoneLayer iphone;
    iphone.enabled = copy.iphone.enabled;
    iphone.path = copy.iphone.path;
    iphone.offsetMs = copy.iphone.offsetMs;
    iphone.track = copy.iphone.track;
    iphone.spans = copy.iphone.spans;
    copy.iphone = std::move(iphone);

    copy.audio.system = recording::AudioTrackMix();
    copy.audio.mic = recording::AudioTrackMix();
    copy.audio.mic.denoise = true;

    copy.zoom.autoZoom = true;

    m_project = std::move(copy);
    // Runs inside the inspector's own request: the inspector is handed the
    // result without a flush (its typed text lands in the new copy later).
    if (m_inspector)
        m_inspector->setSmartProject(m_project);
    m_resettingLook = true;
    onPanelChanged();
    m_resettingLook = false;
}

void SessionViewer::forgetCommandUndo()
{
    if (!m_aiUndoAvailable && m_undoUsageId.isEmpty())
        return;
    m_aiUndoAvailable = false;
    m_undoUsageId.clear();
    m_undoReplyMs = 0;
    if (m_inspector)
        m_inspector->setCommandUndoable(false);
}

void SessionViewer::dropCommandUndo()
{
    forgetCommandUndo();
    m_editHistory.clear();
    if (m_inspector) {
        if (stage::DirectorDrawer *drawer = m_inspector->directorDrawer()) {
            drawer->setHistory(m_editHistory);
            drawer->setOutcomeActionsVisible(m_aiUndoAvailable);
        }
    }
}

void SessionViewer::startCommandWait()
{
    inspector();
    m_commandPending = true;
    m_commandTimeoutTimer->start();
}

void SessionViewer::onAiEditTimeout()
{
    // A reply that arrived in time has already cleared the wait.
    if (!m_commandPending)
        return;
    // Only the service's request for this command is stopped: the service
    // may be answering the controller by now.
    if (serviceRunsOurCommand())
        m_aiService->cancelRequest();
    m_commandPending = false;
    if (m_inspector)
        m_inspector->setCommandStatus(tr("Timed out — try again."), true);
    const QVariantMap properties{{QStringLiteral("action"), QStringLiteral("edit_command")},
                                 {QStringLiteral("outcome"), QStringLiteral("error")},
                                 {QStringLiteral("delta_count"), 0}};
    emit telemetryEvent(QStringLiteral("ai_action_used"), properties);
}

void SessionViewer::resetSessionState()
{
    if (m_compositor && m_compositor->isPlaying())
        m_compositor->pause();
    m_playing = false;
    m_durationSec = 0;
    m_canvasWidth = 0;
    m_canvasHeight = 0;
    m_transport->trimInSec = m_transport->trimOutSec = -1;
    m_transport->refreshTimeLabel();
    m_positionSec = 0;
    m_frameRate = 0;
    m_compositeMounted = false;
    m_projectMounted = false;
    m_trimIn = m_trimOut = -1;
    // The last take's drag and selection end with it (its pending save
    // has already been written, with the drag undone).
    m_abandonedDrag = m_dragOrigin;
    m_dragOrigin = DragOrigin();
    m_currentContext = 0;
    m_selectedBanner = -1;
    m_selectedBlur = -1;
    m_blurHandle = 0;
    m_cameraSection = false;
    m_iphoneSection = false;
    // A drag on the picture, the annotate tool and the outlines end with the
    // take too; nothing of them is saved.
    abandonPictureDrag();
    if (!m_annotateTool.isEmpty())
        setAnnotateTool(QString());
    m_annotationMoment = -1;
    m_overlayKey.clear();
    if (m_compositor) {
        m_compositor->setAnnotationImage(QImage());
        m_compositor->setSelectionRect(QRectF(), 0, false);
        m_compositor->setRegionChrome(QRectF(), false, 0, false, 0);
        m_compositor->setSnapGuides(-1, -1);
    }
    m_overlayShown = false;
    if (m_softwareChrome) {
        m_softwareChrome->setSelectionOverlay(QRectF(), false, 0, false, 0);
        m_softwareChrome->setSnapGuides(-1, -1);
    }

    m_project = recording::SmartProject();
    m_cursorSamples.clear();

    m_timeline->setTrim(-1, -1);
    m_captureModeCaption.clear();
    m_startTime = QDateTime();
    m_saveError.clear();
    // Waveform and thumbnails still being made belong to the last take.
    cancelMediaJobs();
    m_recordingPath.clear();

    // Whatever the director still waits for belongs to the last take.
    cancelDirectorRequests();
    dropCommandUndo();
    m_replyUsageId.clear();
    m_replyMs = 0;
    m_playUntilSec = -1;
    // Requests and the poll of the last take end before its model goes.
    cancelViewerAiRequests();
    stopAnalysisPoll();
    m_summaryText.clear();
    resetSnapshotModel();
    resetPinState();
}

} // namespace velmarinth
