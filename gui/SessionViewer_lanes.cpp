// The timeline's edits in the viewer: chips dragged, committed and deleted,
// a moment's length from the inspector, the timeline's selection and what
// the inspector shows for it, the audio mute, the trim handles, the
// annotation entrance and opening a snapshot in the guide.
//
// A drag preview changes the project in memory only. Until the drag ends,
// every project.json write puts the dragged object back where it was before
// the drag, so that a save on the way (an earlier edit's debounce, a switch
// to another take, closing the take) never stores a half-finished drag.
#include "gui/SessionViewer.h"

#include "gui/PlaybackControlBar.h"
#include "gui/TimelineBar.h"
#include "recording/edit/SmartComposite.h"
#include "stage/CompositorPreview.h"
#include "stage/StageControlPanel.h"

#include <algorithm>
#include <cmath>

namespace velmarinth {

namespace {

// No take lasts anywhere near this long; beyond it milliseconds would no
// longer fit the project's integers.
constexpr double kLongestSpanSec = 1.0e9;

bool usableTime(double t)
{
    return std::isfinite(t) && std::abs(t) <= kLongestSpanSec;
}

qint64 toMs(double seconds)
{
    return std::llround(seconds * 1000.0);
}

// Where the object of `kind` and `index` stands, in the project's units for
// that kind; false for an unknown kind or an index out of range.
bool spanOf(const recording::SmartProject &p, int kind, int index, double *start, double *end)
{
    if (index < 0)
        return false;
    const auto fromMs = [&](qint64 s, qint64 e) {
        *start = double(s);
        *end = double(e);
        return true;
    };
    switch (kind) {
    case 1:
        return index < p.zoom.segments.size() && fromMs(p.zoom.segments.at(index).startMs, p.zoom.segments.at(index).endMs);
    case 2:
        return index < p.blurs.size() && fromMs(p.blurs.at(index).startMs, p.blurs.at(index).endMs);
    case 3:
        return index < p.camera.spans.size() && fromMs(p.camera.spans.at(index).start, p.camera.spans.at(index).end);
    case 4:
        if (index >= p.captions.size())
            return false;
        *start = p.captions.at(index).tStart;
        *end = p.captions.at(index).tEnd;
        return true;
    case 5:
        return index < p.iphone.spans.size() && fromMs(p.iphone.spans.at(index).start, p.iphone.spans.at(index).end);
    case 6:
        return index < p.annotations.size()
               && fromMs(p.annotations.at(index).startMs, p.annotations.at(index).endMs);
    default:
        return false;
    }
}

// The counterpart of spanOf: writes the stored units back.
void putSpan(recording::SmartProject &p, int kind, int index, double start, double end)
{
    const auto ms = [](double v) { return qint64(v); };
    switch (kind) {
    case 1:
        p.zoom.segments[index].startMs = ms(start);
        p.zoom.segments[index].endMs = ms(end);
        break;
    case 2:
        p.blurs[index].startMs = ms(start);
        p.blurs[index].endMs = ms(end);
        break;
    case 3:
        p.camera.spans[index].start = ms(start);
        p.camera.spans[index].end = ms(end);
        break;
    case 4:
        p.captions[index].tStart = start;
        p.captions[index].tEnd = end;
        break;
    case 5:
        p.iphone.spans[index].start = ms(start);
        p.iphone.spans[index].end = ms(end);
        break;
    case 6:
        p.annotations[index].startMs = ms(start);
        p.annotations[index].endMs = ms(end);
        break;
    default:
        break;
    }
}

int objectCount(const recording::SmartProject &p, int kind)
{
    switch (kind) {
    case 1:
        return int(p.zoom.segments.size());
    case 2:
        return int(p.blurs.size());
    case 3:
        return int(p.camera.spans.size());
    case 4:
        return int(p.captions.size());
    case 5:
        return int(p.iphone.spans.size());
    case 6:
        return int(p.annotations.size());
    default:
        return 0;
    }
}

// The inspector context a timeline kind opens.
int contextForKind(int kind, int current)
{
    switch (kind) {
    case 1:
        return 5;
    case 2:
        return 6;
    case 3:
        return 3;
    case 4:
        return 7;
    case 5:
        return 4;
    case 6:
        return 9;
    default:
        // Nothing selected: the zoom, blur and text sections have nothing
        // left to show; the camera and phone sections stay.
        return (current == 5 || current == 6 || current == 7) ? 0 : current;
    }
}

} // namespace

void SessionViewer::wireLanes()
{
    connect(m_timeline, &TimelineBar::segmentSelected, this, &SessionViewer::onTimelineSegmentSelected);
    connect(m_timeline, &TimelineBar::segmentPreview, this, &SessionViewer::onLaneSegmentPreview);
    connect(m_timeline, &TimelineBar::segmentEdited, this, &SessionViewer::onLaneSegmentEdited);
    connect(m_timeline, &TimelineBar::segmentDeleted, this, &SessionViewer::onLaneSegmentDeleted);
    connect(m_timeline, &TimelineBar::trimChanged, this, &SessionViewer::onTimelineTrimChanged);
    connect(m_timeline, &TimelineBar::audioMuteToggled, this, &SessionViewer::onTimelineMuteToggled);
    connect(m_timeline, &TimelineBar::openSnapshotInGuide, this, &SessionViewer::onOpenSnapshotInGuide);
}

void SessionViewer::wireLaneInspector()
{
    stage::StageControlPanel *panel = m_inspector;
    connect(panel, &stage::StageControlPanel::momentLengthRequested, this, &SessionViewer::onMomentLengthRequested);
    connect(panel, &stage::StageControlPanel::annotationEntranceChanged, this,
            &SessionViewer::onAnnotationEntranceChanged);
    connect(panel, &stage::StageControlPanel::textContentEdited, this, [this] {
        refreshLanes();
        if (m_inspector)
            m_inspector->setEditingLabel(m_timeline->selectionDescription());
        refreshSelectionOutlines();
    });
    connect(panel, &stage::StageControlPanel::selectionSpanEdited, this, [this] {
        refreshLanes();
        if (m_inspector)
            m_inspector->setEditingLabel(m_timeline->selectionDescription());
    });
    connect(panel, &stage::StageControlPanel::removeSelectionRequested, this, [this] {
        if (!m_inspector)
            return;
        const int kind = m_inspector->selectionKind();
        const int index = m_inspector->selectionIndex();
        if (kind == 0 || index < 0)
            return;
        onLaneSegmentDeleted(kind, index);
        m_timeline->clearSelection(true);
    });
    connect(panel, &stage::StageControlPanel::captionsEnabledChanged, this, [this] {
        refreshLanes();
        m_timeline->clearSelection(true);
    });
}

double SessionViewer::editLimit() const
{
    return m_durationSec > 0 ? m_durationSec : m_project.duration;
}

// --- writing spans -----------------------------------------------------------------

bool SessionViewer::setProjectSpan(int kind, int index, double start, double end)
{
    if (!usableTime(start) || !usableTime(end))
        return false;
    double oldStart = 0;
    double oldEnd = 0;
    if (!spanOf(m_project, kind, index, &oldStart, &oldEnd))
        return false;
    if (kind == 4)
        putSpan(m_project, kind, index, start, end);
    else
        putSpan(m_project, kind, index, double(toMs(start)), double(toMs(end)));
    return true;
}

void SessionViewer::restoreDragOrigin()
{
    const DragOrigin origin = m_dragOrigin;
    m_dragOrigin = DragOrigin();
    double start = 0;
    double end = 0;
    // The object may have gone meanwhile: then there is nothing to put back.
    if (origin.kind != 0 && spanOf(m_project, origin.kind, origin.index, &start, &end))
        putSpan(m_project, origin.kind, origin.index, origin.start, origin.end);
}

recording::SmartProject SessionViewer::projectForSave() const
{
    recording::SmartProject copy = m_project;
    double start = 0;
    double end = 0;
    if (m_dragOrigin.kind != 0 && spanOf(copy, m_dragOrigin.kind, m_dragOrigin.index, &start, &end))
        putSpan(copy, m_dragOrigin.kind, m_dragOrigin.index, m_dragOrigin.start, m_dragOrigin.end);
    undoPictureDrag(copy);
    return copy;
}

bool SessionViewer::dropsAbandonedDrag(int kind, int index, bool release)
{
    if (m_abandonedDrag.kind == 0 || m_abandonedDrag.kind != kind || m_abandonedDrag.index != index)
        return false;
    if (release)
        m_abandonedDrag = DragOrigin();
    return true;
}

void SessionViewer::onLaneSegmentPreview(int kind, int index, double start, double end)
{
    if (dropsAbandonedDrag(kind, index, false))
        return;
    if (m_dragOrigin.kind != 0 && (m_dragOrigin.kind != kind || m_dragOrigin.index != index))
        restoreDragOrigin(); // another object's drag never ended: it stays where it was
    if (m_dragOrigin.kind == 0) {
        DragOrigin origin;
        if (!usableTime(start) || !usableTime(end) || !spanOf(m_project, kind, index, &origin.start, &origin.end))
            return;
        origin.kind = kind;
        origin.index = index;
        m_dragOrigin = origin;
    }
    if (!setProjectSpan(kind, index, start, end))
        return;
    if (m_compositeMounted && m_compositor)
        pushProjectToPreview();
    if (m_inspector)
        m_inspector->setEditingLabel(m_timeline->selectionDescription());
    refreshSelectionOutlines();
}

void SessionViewer::onLaneSegmentEdited(int kind, int index, double start, double end)
{
    if (dropsAbandonedDrag(kind, index, true))
        return;
    // Text typed into the inspector reaches the project before the
    // inspector is handed the result.
    flushInspectorEdits();
    if (m_dragOrigin.kind != 0 && (m_dragOrigin.kind != kind || m_dragOrigin.index != index))
        restoreDragOrigin();
    const bool dragged = m_dragOrigin.kind != 0;
    if (!setProjectSpan(kind, index, start, end)) {
        // A drag whose end cannot be written leaves the object where it was,
        // on the timeline too.
        if (dragged) {
            restoreDragOrigin();
            if (m_compositeMounted && m_compositor)
                pushProjectToPreview();
            refreshLanes();
        }
        return;
    }
    m_dragOrigin = DragOrigin();
    dropCommandUndo();
    if (kind == 1)
        emit featureUsed(QStringLiteral("zoom"));
    if (m_compositeMounted && m_compositor)
        pushProjectToPreview();
    saveEditsToProject();
    refreshLanes();
    if (m_inspector) {
        m_inspector->setSmartProject(m_project);
        m_inspector->setEditingLabel(m_timeline->selectionDescription());
        m_inspector->setSelection(kind, index);
    }
}

void SessionViewer::onLaneSegmentDeleted(int kind, int index)
{
    flushInspectorEdits();
    // A drag still pending is put back first: removing an object ahead of it
    // would move its index.
    if (m_dragOrigin.kind != 0)
        restoreDragOrigin();
    if (index < 0 || index >= objectCount(m_project, kind))
        return;
    switch (kind) {
    case 1:
        m_project.zoom.segments.removeAt(index);
        break;
    case 2:
        m_project.blurs.removeAt(index);
        m_selectedBlur = -1;
        m_blurHandle = 0;
        break;
    case 3:
        m_project.camera.spans.removeAt(index);
        break;
    case 4:
        m_project.captions.removeAt(index);
        m_selectedBanner = -1;
        break;
    case 5:
        m_project.iphone.spans.removeAt(index);
        break;
    case 6:
        m_project.annotations.removeAt(index);
        // The tool writes into the moment under the playhead, found anew;
        // the marks it holds were the removed moment's.
        m_annotationMoment = -1;
        m_overlayKey.clear();
        if (!m_annotateTool.isEmpty())
            syncPlayheadMarks();
        break;
    default:
        return;
    }
    refreshSelectionOutlines();
    dropCommandUndo();
    if (m_compositeMounted && m_compositor)
        pushProjectToPreview();
    saveEditsToProject();
    refreshLanes();
    if (m_inspector) {
        m_inspector->setSmartProject(m_project);
        m_inspector->setSelection(0, -1);
        m_inspector->setEditingLabel(QStringLiteral("Whole clip"));
    }
}

// --- moment length -------------------------------------------------------------------

void SessionViewer::onMomentLengthRequested(double seconds)
{
    if (!m_inspector || std::isnan(seconds))
        return;
    flushInspectorEdits();
    const int kind = m_inspector->selectionKind();
    const int index = m_inspector->selectionIndex();
    const double limit = editLimit();
    double s = 0;
    double e = 0;
    if (kind == 6) {
        if (index < 0 || index >= m_project.annotations.size())
            return;
        s = m_project.annotations.at(index).startMs / 1000.0;
        e = seconds < 0 ? limit : std::min(s + seconds, limit);
        if (e - s < 0.3)
            return;
        onLaneSegmentEdited(6, index, s, e);
        refreshSelectionOutlines();
        return;
    }
    if (kind != 3 && kind != 5)
        return;
    const QList<recording::CameraSpan> &spans = kind == 3 ? m_project.camera.spans : m_project.iphone.spans;
    if (index < 0 || index >= spans.size())
        return;
    s = spans.at(index).start / 1000.0;
    e = seconds < 0 ? limit : std::min(s + seconds, limit);
    for (int i = 0; i < spans.size(); ++i) {
        const double other = spans.at(i).start / 1000.0;
        if (i != index && other >= s - 1e-9 && other < e)
            e = other;
    }
    if (kind == 3) {
        for (const recording::CameraSegmentFile &segment : m_project.camera.segments) {
            const double from = segment.offsetMs / 1000.0;
            const bool open = segment.endMs < 1;
            if (from <= s && (open || s < segment.endMs / 1000.0)) {
                if (!open)
                    e = std::min(e, segment.endMs / 1000.0);
                break;
            }
        }
    }
    if (e - s < 0.5) {
        m_inspector->setCommandStatus(tr("No room to make this moment longer here."), true);
        return;
    }
    onLaneSegmentEdited(kind, index, s, e);
}

// --- selection -----------------------------------------------------------------------

void SessionViewer::onTimelineSegmentSelected(int kind, int index)
{
    // A new pick is a new gesture: nothing of a drag of a closed take is left.
    m_abandonedDrag = DragOrigin();
    // Text typed for the banner shown so far belongs to that banner.
    flushInspectorEdits();
    if (kind == 4 && index >= 0 && index < m_project.captions.size()) {
        m_selectedBanner = index;
        m_selectedBlur = -1;
        m_cameraSection = false;
        m_iphoneSection = false;
    } else {
        m_selectedBanner = -1;
        if (kind == 2 && index >= 0 && index < m_project.blurs.size()) {
            m_selectedBlur = index;
            m_cameraSection = false;
            m_iphoneSection = false;
        } else {
            m_selectedBlur = -1;
            if (kind != 0) {
                m_cameraSection = false;
                m_iphoneSection = false;
            }
        }
    }

    if (m_inspector) {
        m_inspector->setSmartProject(m_project);
        m_inspector->setEditingLabel(m_timeline->selectionDescription());
        m_inspector->setSelection(kind, index);
        if (kind == 0) {
            m_anchoredSnapshot = -1;
            m_inspector->clearSnapshotContext();
        }
    }

    if (!m_selectingContext) {
        m_currentContext = contextForKind(kind, m_currentContext);
        m_cameraSection = m_currentContext == 3;
        m_iphoneSection = m_currentContext == 4;
        if (m_inspector) {
            m_inspector->setTime(m_positionSec);
            m_inspector->setSelectionContext(m_currentContext, index);
        }
        // A moment the user has just picked stays picked: the timeline moves
        // the playhead onto it only after this selection, so following the
        // playhead now would drop the pick at once.
        if ((kind == 3 || kind == 5) && index >= 0)
            syncCameraAnchor();
        else
            syncMomentSelection();
    }
    if (!m_beingDestroyed)
        refreshSelectionOutlines();
}

void SessionViewer::syncMomentSelection()
{
    if (!m_inspector || m_selectingContext || (m_currentContext != 3 && m_currentContext != 4))
        return;
    const bool camera = m_currentContext == 3;
    const int kind = camera ? 3 : 5;
    const int at = camera ? cameraSpanIndexAt(m_positionSec) : iphoneSpanIndexAt(m_positionSec);
    const int shownKind = m_inspector->selectionKind();
    if (at < 0) {
        if (shownKind == kind)
            m_timeline->clearSelection(true);
    } else if (shownKind != kind || m_inspector->selectionIndex() != at) {
        m_timeline->selectAndReveal(EditObjectKind(kind), at);
    }
    if (camera)
        syncCameraAnchor();
}

void SessionViewer::syncCameraAnchor()
{
    if (!m_inspector || m_currentContext != 3)
        return;
    const QList<recording::CameraSegmentFile> &segments = m_project.camera.segments;
    if (segments.isEmpty()) {
        m_inspector->setAnchor(false, -1);
        return;
    }
    const qint64 ms = toMs(m_positionSec);
    for (const recording::CameraSegmentFile &segment : segments) {
        if (segment.offsetMs <= ms && (segment.endMs < 1 || ms < segment.endMs)) {
            m_inspector->setAnchor(false, -1);
            return;
        }
    }
    double next = -1;
    for (const recording::CameraSegmentFile &segment : segments) {
        if (segment.offsetMs > ms) {
            next = segment.offsetMs / 1000.0;
            break;
        }
    }
    m_inspector->setAnchor(true, next);
}

// --- mute, trim, entrance, guide -------------------------------------------------------

void SessionViewer::onTimelineMuteToggled(bool system)
{
    // The inspector is handed the project below: its typed text goes first.
    flushInspectorEdits();
    recording::AudioTrackMix &track = system ? m_project.audio.system : m_project.audio.mic;
    track.muted = !track.muted;
    const bool muted = track.muted;
    dropCommandUndo();
    if (m_inspector)
        m_inspector->setSmartProject(m_project);
    if (m_compositeMounted && m_compositor)
        pushProjectToPreview();
    saveEditsToProject();
    m_timeline->setAudioMuted(m_project.audio.system.muted, m_project.audio.mic.muted);
    m_timeline->update();
    emit featureUsed(QStringLiteral("audio_mix"));
    emit audioMuteToggled(system, muted);
}

void SessionViewer::onTimelineTrimChanged(double start, double end)
{
    if (!std::isfinite(start) || !std::isfinite(end))
        return;
    dropCommandUndo();
    setTrimRange(start, end, false);
    emit trimChanged(start, end);
    if (start > 0.05 || (m_durationSec > 0 && end < m_durationSec - 0.05))
        emit featureUsed(QStringLiteral("trim"));
}

void SessionViewer::onAnnotationEntranceChanged(const QString &entrance)
{
    if (entrance == m_project.annotationEntrance)
        return;
    m_project.annotationEntrance = entrance;
    dropCommandUndo();
    if (m_compositeMounted && m_compositor)
        pushProjectToPreview();
    saveEditsToProject();
    // The overlay picture of the marks is cached by what it shows at the
    // playhead; a paused preview moves no playhead, so it is rebuilt now
    // from the composite just handed over, or the old entrance stays.
    m_overlayKey.clear();
    updateAnnotationOverlay();
}

void SessionViewer::onOpenSnapshotInGuide(int index)
{
    emit openSnapshotInGuideRequested(index);
    emit openInGuideRequested(snapshotPathAt(index));
}

// --- trim ----------------------------------------------------------------------------

void SessionViewer::setTrimRange(double in, double out, bool updateTimeline)
{
    if (!std::isfinite(in) || !std::isfinite(out))
        return;
    const double duration = m_durationSec;
    bool whole = in < 0 || out < 0 || in >= out || (in <= 0 && out >= duration - 0.05);
    double keptIn = -1;
    double keptOut = -1;
    if (!whole) {
        keptIn = std::max(0.0, in);
        keptOut = duration > 0 ? std::min(duration, out) : out;
        // A range that lies wholly past the end keeps nothing: the whole clip.
        whole = keptOut <= keptIn;
    }
    m_trimIn = whole ? -1 : keptIn;
    m_trimOut = whole ? -1 : keptOut;
    if (updateTimeline && m_timeline) {
        m_timeline->setTrim(m_trimIn, m_trimOut);
        m_timeline->update();
    }
    m_transport->trimInSec = m_trimIn;
    m_transport->trimOutSec = m_trimOut;
    m_transport->refreshTimeLabel();
    refreshClipSummary();
    if (m_trimIn >= 0) {
        if (m_positionSec < m_trimIn)
            onSeek(m_trimIn);
        else if (m_positionSec > m_trimOut)
            onSeek(m_trimOut);
    }
}

void SessionViewer::setTrimInAtPlayhead()
{
    const TimelineBar::Span kept = m_timeline->trimRange();
    const double out = kept.second >= 0 ? kept.second : m_timeline->duration();
    const double in = m_positionSec;
    setTrimRange(in, out, true);
    emit trimChanged(in, out);
}

void SessionViewer::setTrimOutAtPlayhead()
{
    const double in = std::max(0.0, m_timeline->trimRange().first);
    const double out = m_positionSec;
    setTrimRange(in, out, true);
    emit trimChanged(in, out);
}

} // namespace velmarinth
