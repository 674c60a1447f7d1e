// Editing on the video: the camera bubble, the iPhone layer, blurs and
// captions grabbed, moved and resized on the picture, hover cursors, snap
// guides, the selection's outlines, the section the inspector shows, and a
// click on the composite's empty picture pinning a snapshot.
//
// A drag changes the project in memory only; the preview follows at most
// about 30 times a second. The release saves once; Escape puts back what
// the press found, and a save that happens to run meanwhile (an earlier
// edit's debounce) writes the object where it was before the press.
#include "gui/SessionViewer.h"

#include "gui/SnapshotAnnotator.h"
#include "gui/TimelineBar.h"
#include "media/NormRectGeometry.h"
#include "media/SoftwareVideoWidget.h"
#include "recording/edit/SmartComposite.h"
#include "stage/CompositorPreview.h"
#include "stage/ExportSheet.h"
#include "stage/PreviewChrome.h"
#include "stage/ShortcutsSheet.h"
#include "stage/StageControlPanel.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace velmarinth {

namespace {

// Turns mouse and key events on the picture into selections and edits of m_project. eventFilter
// passes them to the press, move and release handlers: the press stores the object's starting
// values in m_drag and its kind in m_dragTarget, moves write new values, and release or Escape
// ends the drag. m_drag.state is 0 when idle, 1 after a press, 2 while moving and 3 while
// resizing. Places are stored as fractions of the picture and converted through the current video
// rectangle, which must be usable before anything is divided by it.
constexpr double kDragThresholdPx = 4.0;
// Measured in widget pixels and divided by the picture's size where it is used: on a picture 800
// pixels wide the tolerance is 0.01.
constexpr double kSnapTolerancePx = 8.0;
// Compared with what cameraHiddenAt and iphoneHiddenAt return. Despite those names a low value
// means hardly visible, and a layer below this limit cannot be grabbed.
constexpr double kMinVisibility = 0.05;
// Serves both fractions and pixels as the limit below which a rectangle counts as empty.
constexpr double kEmptyExtent = 1e-4;
// Fractions of the picture: on one of 1000 by 500 pixels a blur stays at least 40 by 20.
const QSizeF kMinBlurSize(0.04, 0.04);

QRectF rectOf(const recording::RectN &r)
{
    return QRectF(r.x, r.y, r.w, r.h);
}

// Also false for negative and NaN sizes, since those comparisons fail, so it guards the later
// divisions by width and height.
bool usableRect(const QRectF &r)
{
    return r.width() > kEmptyExtent && r.height() > kEmptyExtent;
}

// Adds the two axes: 2 pixels across and 2 down make 4 and reach the drag threshold, though the
// straight distance is under 3.
double manhattan(const QPointF &a, const QPointF &b)
{
    return std::abs(a.x() - b.x()) + std::abs(a.y() - b.y());
}

// Accepts a null widget, and leaves a cursor of the right shape alone, because this runs on every
// mouse move.
void setWidgetCursor(QWidget *widget, Qt::CursorShape shape)
{
    if (widget && widget->cursor().shape() != shape)
        widget->setCursor(shape);
}

} // namespace

// --- geometry ------------------------------------------------------------------------

PreviewChrome *SessionViewer::activeChrome() const
{
    if (m_compositeMounted && m_compositor && m_compositorChrome)
        return m_compositorChrome.get();
    return m_softwareChrome.get();
}

// Empty while no composite is mounted; callers treat that as having no picture to work on.
QRectF SessionViewer::compositorVideoRect() const
{
    if (!m_compositor || !m_compositeMounted)
        return {};
    return m_compositor->videoRect();
}

// Built anew on each call, so hit tests and outlines see the values of the current drag step even
// when the throttled preview has not caught up.
recording::SmartComposite SessionViewer::layerComposite() const
{
    // The project's lists are shared, not copied; the layers' placement does
    // not depend on the cursor track, which is left out.
    recording::SmartProject copy = m_project;
    return recording::SmartComposite(std::move(copy), QList<recording::CursorSample>());
}

// Maps fractions to widget pixels. An unusable area or result comes back as an empty rectangle,
// which lets callers test isEmpty alone.
QRectF SessionViewer::videoRectFromNorm(const QRectF &norm) const
{
    const QRectF area = compositorVideoRect();
    if (!usableRect(area))
        return {};
    const QRectF r = normToWidgetRect(norm, area);
    return usableRect(r) ? r : QRectF();
}

// Uses the active chrome's rectangle, so it works on the plain surface as well as on the
// composite.
QRectF SessionViewer::cameraOverlayRect() const
{
    const recording::CameraLayer &camera = m_project.camera;
    // The layer can be enabled without footage. One of these three is enough to give it something
    // to show and thus a place to grab.
    const bool hasFile = !camera.track.isEmpty() || !camera.segments.isEmpty() || !m_project.sources.camera.isEmpty();
    PreviewChrome *chrome = activeChrome();
    if (!camera.enabled || !hasFile || !chrome)
        return {};
    const QRectF area = chrome->videoRect();
    if (!usableRect(area))
        return {};
    const QRectF norm = rectOf(layerComposite().cameraStateAt(m_positionSec));
    if (!usableRect(norm))
        return {};
    const QRectF r = normToWidgetRect(norm, area);
    return usableRect(r) ? r : QRectF();
}

// Unlike the camera, this layer has a rectangle only on the mounted composite.
QRectF SessionViewer::iphoneOverlayRect() const
{
    if (!m_compositor || !m_compositeMounted || !m_project.iphone.enabled)
        return {};
    const QRectF norm = rectOf(layerComposite().iphoneStateAt(m_positionSec));
    if (!usableRect(norm))
        return {};
    return videoRectFromNorm(norm);
}

// Bounds are checked here, so callers may pass m_selectedBlur while it is -1 and get an empty
// rectangle.
QRectF SessionViewer::blurOverlayRect(int index) const
{
    PreviewChrome *chrome = activeChrome();
    if (index < 0 || index >= m_project.blurs.size() || !chrome)
        return {};
    const QRectF area = chrome->videoRect();
    if (!usableRect(area))
        return {};
    const recording::BlurItem &b = m_project.blurs.at(index);
    const double x = std::clamp(b.x, 0.0, 1.0);
    const double y = std::clamp(b.y, 0.0, 1.0);
    // The size is cut at the picture's edge: with x at 0.9 a width of 0.3 becomes 0.1.
    const double w = std::clamp(b.w, 0.0, 1.0 - x);
    const double h = std::clamp(b.h, 0.0, 1.0 - y);
    // NaN passes through the clamps above, and one bad value makes the whole sum non-finite, so a
    // single test covers all four.
    if (!std::isfinite(x + y + w + h))
        return {};
    const QRectF r = normToWidgetRect(QRectF(x, y, w, h), area);
    return usableRect(r) ? r : QRectF();
}

bool SessionViewer::blurActiveAtPlayhead(int index) const
{
    if (index < 0 || index >= m_project.blurs.size() || !m_project.smartCapture || !std::isfinite(m_positionSec))
        return false;
    const qint64 ms = qint64(m_positionSec * 1000.0); // whole milliseconds, truncated
    const recording::BlurItem &b = m_project.blurs.at(index);
    // Both ends are inclusive here: a blur of 1000..2000 is still active at 2.0005 s, which
    // truncates to 2000.
    return b.startMs <= ms && ms <= b.endMs;
}

// --- hit tests ---------------------------------------------------------------------------

int SessionViewer::pointOnBlur(const QPointF &point, int *handle) const
{
    if (handle)
        *handle = -1;
    if (blurActiveAtPlayhead(m_selectedBlur)) {
        const QRectF r = blurOverlayRect(m_selectedBlur);
        if (!r.isEmpty()) {
            // The mask holds one bit per handle, and 0xFF offers all eight.
            const RectHandle h = hitTestHandle(r, point, 0xFF, 12.0, 0.0);
            if (h != RectHandle::None) {
                if (handle)
                    *handle = int(h);
                return m_selectedBlur;
            }
        }
    }
    // The top-most blur is the last one drawn.
    for (int i = int(m_project.blurs.size()) - 1; i >= 0; --i) {
        // The selected blur has had its test above, and blurs outside their time cannot be
        // grabbed.
        if (i == m_selectedBlur || !blurActiveAtPlayhead(i))
            continue;
        const QRectF r = blurOverlayRect(i);
        // A mask of 0 offers no resize handles: a blur has to be selected before it can be
        // resized.
        if (!r.isEmpty() && hitTestHandle(r, point, 0, 12.0, 0.0) != RectHandle::None) {
            if (handle)
                *handle = 0;
            return i;
        }
    }
    return -1;
}

// Hits the bubble's body or its bottom-right handle. onResize is set to false before any early
// return, so the caller can read it after a miss.
bool SessionViewer::pointOnCamera(const QPointF &point, bool *onResize) const
{
    if (onResize)
        *onResize = false;
    const QRectF r = cameraOverlayRect();
    if (r.isEmpty() || layerComposite().cameraHiddenAt(m_positionSec) < kMinVisibility)
        return false;
    // Handle n has bit n - 1 in the mask, so this allows the bottom-right corner alone.
    // updateRegionOutline passes the same mask, which keeps the handle drawn and the handle tested
    // in step.
    const RectHandle h = hitTestHandle(r, point, 1 << (int(RectHandle::BottomRight) - 1), 12.0, 4.0);
    if (h == RectHandle::None)
        return false;
    if (onResize)
        *onResize = h == RectHandle::BottomRight;
    return true;
}

bool SessionViewer::pointOnIphone(const QPointF &point, bool *onResize) const
{
    if (onResize)
        *onResize = false;
    const QRectF r = iphoneOverlayRect();
    // The 4 pixel margin makes the edge easier to catch and takes in the outer part of the resize
    // corner tested below.
    if (r.isEmpty() || !r.adjusted(-4, -4, 4, 4).contains(point)
        || layerComposite().iphoneHiddenAt(m_positionSec) < kMinVisibility)
        return false;
    // The corner zone starts 14 pixels inside and ends 4 outside. For a corner at 200, 300 it
    // covers 186..204 across and 286..304 down.
    if (onResize)
        *onResize = QRectF(r.right() - 14, r.bottom() - 14, 18, 18).contains(point);
    return true;
}

// layout is filled as soon as a caption is on show, even when the point misses it, so the return
// value must be tested before it is used.
bool SessionViewer::pointOnTextBanner(const QPointF &point, recording::CaptionLayout *layout) const
{
    if (!m_compositeMounted || !m_compositor)
        return false;
    // The hit test, the outline and the snap lines pass the same second argument; a different one
    // here could make the grab area disagree with the outline.
    const recording::CaptionLayout shown = layerComposite().captionLayoutAt(m_positionSec, 42);
    if (!shown.active || shown.index < 0)
        return false;
    const QRectF r = videoRectFromNorm(QRectF(shown.x, shown.y, shown.w, shown.h));
    if (r.isEmpty())
        return false;
    if (layout)
        *layout = shown;
    return r.adjusted(-6, -6, 6, 6).contains(point);
}

// --- outlines ----------------------------------------------------------------------------

void SessionViewer::updateIphoneOutline()
{
    if (m_beingDestroyed || !m_compositor)
        return;
    if (m_iphoneSection && m_compositeMounted) {
        const QRectF r = iphoneOverlayRect();
        if (!r.isEmpty()) {
            // The second argument follows the shorter side: a layer of 200 by 400 pixels gives 9.
            m_compositor->setSelectionRect(r, 0.045 * std::min(r.width(), r.height()), true);
            return;
        }
    }
    if (m_selectedBanner >= 0 || m_cameraSection)
        return;
    m_compositor->setSelectionRect(QRectF(), 0, false);
}

// The chrome's overlay serves the camera bubble and the selected blur, one at a time. The camera
// section takes precedence; without it an unselected or unusable blur clears the overlay.
void SessionViewer::updateRegionOutline()
{
    if (m_beingDestroyed)
        return;
    PreviewChrome *chrome = activeChrome();
    if (!chrome)
        return;
    if (!m_cameraSection) {
        const QRectF r = blurOverlayRect(m_selectedBlur);
        if (m_selectedBlur >= 0 && !r.isEmpty()) {
            const bool active = blurActiveAtPlayhead(m_selectedBlur);
            // A blur outside its time span keeps its outline but gets no handles, matching
            // pointOnBlur, which would not let it be grabbed.
            chrome->setSelectionOverlay(r, true, active ? 0xFF : 0, !active, 0);
        } else {
            chrome->setSelectionOverlay(QRectF(), false, 0, false, 0);
        }
        return;
    }
    const QRectF r = cameraOverlayRect();
    // The same limit as in pointOnCamera, so the outline appears only where the bubble can be
    // taken hold of.
    const bool shown = !r.isEmpty() && layerComposite().cameraHiddenAt(m_positionSec) >= kMinVisibility;
    // Rounding is a share of the shorter side: 0.5 on a bubble of 160 by 160 pixels gives a radius
    // of 80, a circle.
    const double radius =
        r.isEmpty() ? 0.0 : std::clamp(m_project.camera.round, 0.0, 0.5) * std::min(r.width(), r.height());
    chrome->setSelectionOverlay(r, shown, 1 << (int(RectHandle::BottomRight) - 1), false, radius);
}

void SessionViewer::updateTextOutline()
{
    if (m_beingDestroyed || !m_compositor)
        return;
    // The rectangle is shared, so while the iPhone section is open the caption path must not clear
    // it.
    if (m_iphoneSection) {
        updateIphoneOutline();
        return;
    }
    if (m_selectedBanner < 0 || !m_compositeMounted) {
        m_compositor->setSelectionRect(QRectF(), 0, false);
        m_compositor->setSnapGuides(-1, -1);
        return;
    }
    const recording::CaptionLayout shown = layerComposite().captionLayoutAt(m_positionSec, 42);
    // The selected caption is outlined only when it is the one shown at the playhead; otherwise
    // the rectangle goes.
    if (shown.active && shown.index == m_selectedBanner) {
        const QRectF r = videoRectFromNorm(QRectF(shown.x, shown.y, shown.w, shown.h));
        if (r.isEmpty()) {
            m_compositor->setSelectionRect(QRectF(), 0, false);
            return;
        }
        const QRectF area = compositorVideoRect();
        const int videoH = m_project.geometry.videoH;
        // Widget pixels per video pixel: a 1080 line video shown 540 pixels high gives 0.5, so the
        // 18 below becomes 9. It is then held to half the caption's height.
        const double s = (videoH < 1 || area.isEmpty()) ? 1.0 : area.height() / videoH;
        m_compositor->setSelectionRect(r, std::min(18.0 * s, r.height() * 0.5), true);
        return;
    }
    m_compositor->setSelectionRect(QRectF(), 0, false);
    // A running caption drag sets its own guides, and clearing them here would make them vanish
    // while the caption is snapped.
    if (!(m_dragTarget == DragTarget::Caption && m_drag.state == 2))
        m_compositor->setSnapGuides(-1, -1);
}

void SessionViewer::refreshPictureOutlines()
{
    if (m_beingDestroyed)
        return;
    updateRegionOutline();
    updateTextOutline();
}

void SessionViewer::refreshSelectionOutlines()
{
    refreshPictureOutlines();
}

// --- preview refresh ------------------------------------------------------------------------

void SessionViewer::setPreviewClock(MonotonicClock clock)
{
    m_previewClock = clock ? std::move(clock) : steadyClock();
}

// Pushes at once when enough time has passed, and otherwise leaves one push to the timer, so the
// last position of a drag reaches the preview even if the mouse then stands still.
void SessionViewer::throttlePreview()
{
    if (!m_compositeMounted || !m_compositor)
        return;
    const qint64 now = m_previewClock();
    // After a push at 100 ms, a move at 120 waits for the timer and one at 133 is pushed directly.
    // With no earlier push on record the first move goes straight through.
    if (!m_lastPreviewMs || now - *m_lastPreviewMs > 32) {
        m_lastPreviewMs = now;
        // The push below carries the newest values, so a waiting timer would only repeat it.
        m_previewTimer->stop();
        pushPreviewNow();
        return;
    }
    // Started once, not restarted by every move: a fast drag still gets its
    // catch-up within 33 ms.
    if (!m_previewTimer->isActive())
        m_previewTimer->start();
}

void SessionViewer::onPreviewTimer()
{
    // Stamped here too, so the next move measures its wait from this push and not from the one
    // before.
    m_lastPreviewMs = m_previewClock();
    if (m_compositeMounted && m_compositor)
        pushPreviewNow();
}

// Skips the throttle and does not test whether the composite is mounted; callers do that first.
void SessionViewer::pushPreviewNow()
{
    ++m_previewRefreshes;
    pushProjectToPreview();
}

// Moves the bubble by fractions of the picture and saves at once, unlike a drag, which saves on
// release.
void SessionViewer::nudgeCamera(double dx, double dy)
{
    if (!std::isfinite(dx) || !std::isfinite(dy))
        return;
    recording::CameraLayer &camera = m_project.camera;
    double cx = camera.cx;
    double cy = camera.cy;
    // Negative coordinates mean the layout places the bubble, so its present centre is worked out
    // first. With the left edge at 0.7 and a width of 0.2 that is 0.8, and a nudge of 0.01 stores
    // 0.81.
    if (cx < 0 || cy < 0) {
        const recording::RectN r = layerComposite().cameraStateAt(m_positionSec);
        // A bubble without a size at the playhead has no centre to start from, so the nudge is
        // dropped.
        if (r.w <= kEmptyExtent || r.h <= kEmptyExtent)
            return;
        cx = r.x + r.w / 2;
        cy = r.y + r.h / 2;
    }
    camera.cx = std::clamp(cx + dx, 0.0, 1.0);
    camera.cy = std::clamp(cy + dy, 0.0, 1.0);
    dropCommandUndo();
    throttlePreview();
    saveEditsToProject();
    if (m_inspector)
        m_inspector->setSmartProject(m_project);
    updateRegionOutline();
}

// --- section -----------------------------------------------------------------------------

void SessionViewer::onLaneClicked(const QString &lane)
{
    static const QList<QPair<QString, int>> kLanes = {
        {QStringLiteral("video"), 1}, {QStringLiteral("zoom"), 5},   {QStringLiteral("blur"), 6},
        {QStringLiteral("camera"), 3}, {QStringLiteral("iphone"), 4}, {QStringLiteral("text"), 7},
        {QStringLiteral("sound"), 8}, {QStringLiteral("marks"), 9},
    };
    for (const auto &entry : kLanes) {
        if (entry.first == lane) {
            selectContext(entry.second, -1);
            return;
        }
    }
}

// Opens an inspector section. For zooms, blurs and captions it first tries to hand over to the
// timeline by selecting an object there; if there is none to select, or the context is another
// one, it shows the section itself.
void SessionViewer::selectContext(int context, int index)
{
    if (!m_inspector || context < 0 || context > 9)
        return;
    // Text typed for what was shown so far belongs to it.
    flushInspectorEdits();
    if (context == 5 || context == 6 || context == 7) {
        const EditObjectKind kind =
            context == 5 ? EditObjectKind::Zoom : (context == 6 ? EditObjectKind::Blur : EditObjectKind::TextBanner);
        QList<QPair<double, double>> spans;
        if (context == 5)
            for (const recording::ZoomSegment &z : m_project.zoom.segments)
                spans.append({z.startMs / 1000.0, z.endMs / 1000.0});
        else if (context == 6)
            for (const recording::BlurItem &b : m_project.blurs)
                spans.append({b.startMs / 1000.0, b.endMs / 1000.0});
        else
            for (const recording::CaptionItem &c : m_project.captions)
                spans.append({c.tStart, c.tEnd});
        // With no index given, the span under the playhead is chosen, or else the first. For spans
        // 0..2 and 5..8 seconds, a playhead at 6 picks index 1 and one at 3 picks index 0.
        if (index < 0 && !spans.isEmpty()) {
            index = 0;
            for (int i = 0; i < spans.size(); ++i) {
                if (spans.at(i).first <= m_positionSec && m_positionSec <= spans.at(i).second) {
                    index = i;
                    break;
                }
            }
        }
        // Captions that are switched off are not selected on the timeline; their section opens
        // without an object.
        if (index >= 0 && index < spans.size() && m_timeline && (context != 7 || m_project.captionsEnabled)) {
            m_timeline->selectAndReveal(kind, index);
            return;
        }
        index = -1;
    }

    m_selectingContext = true;
    if (m_timeline) {
        const int shown = m_inspector->selectionKind();
        // Contexts and selection kinds are numbered differently: camera is 3 in both, but the
        // iPhone layer is 4 against 5 and the marks are 9 against 6. A selection that already
        // belongs to the section is kept.
        const bool kept = (context == 3 && shown == 3) || (context == 4 && shown == 5) || (context == 9 && shown == 6);
        if (!kept && shown != 0)
            m_timeline->clearSelection(true);
    }
    // The tool belongs to the marks section. Left on, it would take the next press on the picture
    // as a stroke.
    if (context != 9 && !m_annotateTool.isEmpty())
        setAnnotateTool(QString());
    m_currentContext = context;
    const bool camera = context == 3;
    const bool iphone = context == 4;
    // Compared before the members are overwritten, so outlines are redrawn only for a section that
    // was entered or left.
    const bool cameraChanged = camera != m_cameraSection;
    const bool iphoneChanged = iphone != m_iphoneSection;
    m_cameraSection = camera;
    m_iphoneSection = iphone;
    if (cameraChanged)
        updateRegionOutline();
    if (iphoneChanged) {
        updateIphoneOutline();
        // The caption's outline also depends on m_iphoneSection, because both use the same
        // rectangle.
        updateTextOutline();
    }
    m_inspector->setTime(m_positionSec);
    m_inspector->setSelectionContext(context, index);
    if (m_timeline)
        m_inspector->setEditingLabel(m_timeline->selectionDescription());
    m_selectingContext = false;
    // Opening the marks section starts the draw tool, but a tool that is already on is kept.
    if (context == 9 && m_annotateTool.isEmpty())
        setAnnotateTool(QStringLiteral("draw"));
    syncMomentSelection();
}

// Sets the section directly, without selectContext, during a press. Pending inspector text is
// flushed first so it goes to the object that was selected until now.
void SessionViewer::selectIphoneOnPicture()
{
    flushInspectorEdits();
    m_selectingContext = true;
    if (m_timeline)
        m_timeline->clearSelection(true);
    m_selectingContext = false;
    m_cameraSection = false;
    m_iphoneSection = true;
    m_currentContext = 4;
    // Follows the change of both section flags, since the outline methods decide from them what to
    // draw.
    refreshPictureOutlines();
    if (!m_annotateTool.isEmpty())
        setAnnotateTool(QString());
    if (m_inspector) {
        m_inspector->setEditingLabel(tr("iPhone layer"));
        m_inspector->setTime(m_positionSec);
        m_inspector->setSelectionContext(4, -1);
    }
    syncMomentSelection();
}

// The camera's counterpart of selectIphoneOnPicture. The two section flags exclude each other, so
// one is lowered as the other is raised.
void SessionViewer::selectCameraOnPicture()
{
    flushInspectorEdits();
    m_selectingContext = true;
    if (m_timeline)
        m_timeline->clearSelection(true);
    m_selectingContext = false;
    m_iphoneSection = false;
    m_cameraSection = true;
    m_currentContext = 3;
    refreshPictureOutlines();
    if (m_inspector) {
        m_inspector->setEditingLabel(tr("Camera bubble"));
        m_inspector->setTime(m_positionSec);
        m_inspector->setSelectionContext(3, -1);
    }
    syncMomentSelection();
}

void SessionViewer::clearBlurSelection()
{
    flushInspectorEdits();
    if (m_timeline)
        m_timeline->clearSelection(true);
    // Reset here as well as through the timeline, so the index is gone even when there is no
    // timeline.
    if (m_selectedBlur >= 0) {
        m_selectedBlur = -1;
        if (m_inspector)
            m_inspector->setSelection(0, -1);
    }
    updateRegionOutline();
}

// Works like clearBlurSelection, but the inspector is emptied through showTextBanner and the
// caption's own outline is refreshed.
void SessionViewer::clearCaptionSelection()
{
    flushInspectorEdits();
    if (m_timeline)
        m_timeline->clearSelection(true);
    if (m_selectedBanner >= 0) {
        m_selectedBanner = -1;
        if (m_inspector)
            m_inspector->showTextBanner(-1);
    }
    updateTextOutline();
}

// Needs m_inspector to exist and should run once per panel: a second call would connect everything
// again, and one click on undo would then take back two marks.
void SessionViewer::wirePictureInspector()
{
    stage::StageControlPanel *panel = m_inspector;
    connect(panel, &stage::StageControlPanel::objectSelected, this, &SessionViewer::selectContext);
    // The marks card's tools act on the video's annotator; in the Guide view
    // they belong to the snapshot on show, not to the video.
    connect(panel, &stage::StageControlPanel::guideAnnotateToolRequested, this, [this](const QString &tool) {
        if (m_inspector && m_inspector->guideMode())
            return;
        setAnnotateTool(tool);
    });
    connect(panel, &stage::StageControlPanel::guideAnnotateColorRequested, this, [this](const QColor &color) {
        if ((m_inspector && m_inspector->guideMode()) || !m_annotator)
            return;
        m_annotator->setColor(color);
    });
    connect(panel, &stage::StageControlPanel::guideAnnotateUndoRequested, this, [this] {
        if (m_inspector && m_inspector->guideMode())
            return;
        // Switching the tool on loads the marks of the moment under the playhead into the
        // annotator, so the undo acts on them and not on whatever it held before.
        if (m_annotateTool.isEmpty())
            setAnnotateTool(QStringLiteral("draw"));
        if (m_annotator)
            m_annotator->undoLast();
    });
    connect(panel, &stage::StageControlPanel::guideAnnotateClearRequested, this, [this] {
        if (m_inspector && m_inspector->guideMode())
            return;
        // As with undo, the tool is switched on first so that the marks being cleared are those at
        // the playhead.
        if (m_annotateTool.isEmpty())
            setAnnotateTool(QStringLiteral("draw"));
        if (m_annotator)
            m_annotator->clearMarks();
    });
}

// --- the event filter ---------------------------------------------------------------------

bool SessionViewer::pictureDragActive() const
{
    return m_dragTarget != DragTarget::None && m_drag.state >= 2;
}

bool SessionViewer::eventFilter(QObject *watched, QEvent *event)
{
    auto *widget = qobject_cast<QWidget *>(watched);
    // Label resizes are handled before the test for our own widgets, and the event still travels
    // on to the label.
    if (event->type() == QEvent::Resize && !m_beingDestroyed) {
        auto *label = qobject_cast<QLabel *>(watched);
        if (label && m_wrappingLabels.contains(label))
            fitWrappingLabel(label);
    }
    const bool ours = widget && (widget == m_hostWidget || widget == m_videoSurface);
    if (!ours || m_beingDestroyed)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    // Qt reports the second press of a quick pair as a double click; handled as a press, it can
    // start a drag like any other.
    case QEvent::MouseButtonDblClick: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // Other buttons take no part in editing and go on to the default handling.
        if (mouse->button() != Qt::LeftButton)
            break;
        return onPicturePress(widget, mouse);
    }
    case QEvent::MouseMove:
        return onPictureMove(widget, static_cast<QMouseEvent *>(event));
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton)
            break;
        return onPictureRelease(widget, mouse);
    }
    case QEvent::KeyPress:
        return keyOnPicture(static_cast<QKeyEvent *>(event));
    case QEvent::Move:
        // The export bar is placed again when the host moves, which a resize alone would not
        // report.
        if (widget == m_hostWidget)
            positionExportBar();
        break;
    case QEvent::Resize:
        // Outlines are kept in widget pixels, so they have to be worked out again for the new
        // size.
        refreshPictureOutlines();
        positionExportBar();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

// Uses Escape only while a drag is running. The cancel methods reset m_drag themselves; other keys
// return false and reach the widget.
bool SessionViewer::keyOnPicture(QKeyEvent *event)
{
    if (event->key() != Qt::Key_Escape || !pictureDragActive())
        return false;
    switch (m_dragTarget) {
    case DragTarget::Iphone:
        cancelIphoneDrag();
        break;
    case DragTarget::Camera:
        cancelCameraDrag();
        break;
    case DragTarget::Blur:
        cancelBlurDrag();
        break;
    case DragTarget::Caption:
        cancelCaptionDrag();
        break;
    case DragTarget::None:
        return false;
    }
    event->accept();
    return true;
}

// Tries the targets in a fixed order, and the first hit takes the press. A hit stores the starting
// values, pauses playback and selects the object; nothing moves until onPictureMove sees the
// threshold passed.
bool SessionViewer::onPicturePress(QWidget *widget, QMouseEvent *event)
{
    const QPointF point = event->position();
    const bool onHost = widget == m_hostWidget;
    PreviewChrome *chrome = activeChrome();
    // The camera and blurs are placed by the active chrome's rectangle, so their hit tests make
    // sense only for points on that chrome's widget.
    const bool onAdapter = chrome && widget == chrome->widget();
    m_pinPressPending = false;
    // The keys that act on the picture (Escape, the arrows, Delete) go to
    // the viewer from here on.
    setFocus(Qt::MouseFocusReason);

    // 1. The annotate tool draws on the picture.
    if (onHost && m_annotator && !m_annotateTool.isEmpty()) {
        const QRectF area = compositorVideoRect();
        // A press beside the picture is not a stroke and goes on to the selection steps below.
        if (area.contains(point)) {
            // Taken afresh at each press because the picture may have been resized. The rectangle
            // and the marks must both be current before the stroke starts.
            m_annotator->setImageRect(area);
            syncPlayheadMarks();
            m_annotator->pressAt(point, window());
            return true;
        }
    }

    // Cleared before the hit tests, so values left from an earlier press cannot leak into this
    // one.
    m_drag = PictureDrag();
    m_dragTarget = DragTarget::None;

    // 2. A caption.
    recording::CaptionLayout caption;
    if (pointOnTextBanner(point, &caption) && caption.index < m_project.captions.size()) {
        const QRectF r = videoRectFromNorm(QRectF(caption.x, caption.y, caption.w, caption.h));
        const recording::CaptionItem &item = m_project.captions.at(caption.index);
        m_dragTarget = DragTarget::Caption;
        m_drag.state = 1;
        m_drag.press = point;
        // The distance from the centre is kept so the object does not jump to the pointer: pressed
        // at 410 with its centre at 400, it is centred on 500 once the pointer reaches 510.
        m_drag.grab = point - r.center();
        // The stored values are kept as they are, including -1 for a caption placed by name, so
        // that a cancel restores them exactly.
        m_drag.cx = item.cx;
        m_drag.cy = item.cy;
        m_drag.position = item.position;
        pausePlayback();
        m_iphoneSection = false;
        m_cameraSection = false;
        if (m_timeline)
            m_timeline->selectAndReveal(EditObjectKind::TextBanner, caption.index);
        updateRegionOutline();
        updateTextOutline();
        return true;
    }

    // 3. The iPhone layer, unless the camera bubble lies over it.
    bool corner = false;
    bool cameraResize = false;
    // Tested before the iPhone layer because the bubble lies above it; the result is used again in
    // step 4.
    const bool cameraHit = onAdapter && m_project.camera.enabled && pointOnCamera(point, &cameraResize);
    if (m_project.iphone.enabled && !cameraHit && pointOnIphone(point, &corner)) {
        const recording::IphoneLayer &phone = m_project.iphone;
        m_dragTarget = DragTarget::Iphone;
        m_drag.state = 1;
        m_drag.press = point;
        // The resize anchors on this rectangle's top-left corner and takes the layer's proportions
        // from it, so it must stay as it was at the press.
        m_drag.pressRect = iphoneOverlayRect();
        m_drag.grab = point - m_drag.pressRect.center();
        m_drag.cx = phone.cx;
        m_drag.cy = phone.cy;
        m_drag.size = phone.size;
        m_drag.layoutText = phone.layout;
        m_drag.corner = corner;
        pausePlayback();
        selectIphoneOnPicture();
        return true;
    }

    // 4. The camera bubble.
    if (cameraHit) {
        const recording::CameraLayer &camera = m_project.camera;
        m_dragTarget = DragTarget::Camera;
        m_drag.state = 1;
        m_drag.handle = cameraResize ? int(RectHandle::BottomRight) : int(RectHandle::Body);
        m_drag.press = point;
        m_drag.pressRect = cameraOverlayRect();
        m_drag.grab = point - m_drag.pressRect.center();
        m_drag.cx = camera.cx;
        m_drag.cy = camera.cy;
        m_drag.size = camera.size;
        m_drag.layoutCode = int(camera.layout);
        // No preset until a drag step snaps to one; finishCameraDrag reads this value.
        m_drag.preset = -1;
        pausePlayback();
        selectCameraOnPicture();
        return true;
    }

    // 5. A blur.
    int handle = -1;
    const int blur = onAdapter ? pointOnBlur(point, &handle) : -1;
    if (blur >= 0) {
        const recording::BlurItem &b = m_project.blurs.at(blur);
        m_dragTarget = DragTarget::Blur;
        m_drag.state = 1;
        m_drag.handle = handle;
        m_drag.press = point;
        // Steps are measured from this rectangle and the press point, and cancelBlurDrag writes it
        // back.
        m_drag.normRect = QRectF(b.x, b.y, b.w, b.h);
        pausePlayback();
        m_iphoneSection = false;
        m_cameraSection = false;
        if (m_timeline)
            m_timeline->selectAndReveal(EditObjectKind::Blur, blur);
        // Set directly as well, since dragBlur needs the index even when there is no timeline to
        // report the selection.
        m_selectedBlur = blur;
        m_blurHandle = handle;
        refreshPictureOutlines();
        return true;
    }

    // 6. Nothing hit.
    bool unselected = m_iphoneSection || m_cameraSection;
    m_iphoneSection = false;
    m_cameraSection = false;
    if (m_selectedBanner >= 0) {
        clearCaptionSelection();
        unselected = true;
    } else if (m_selectedBlur >= 0) {
        clearBlurSelection();
        unselected = true;
    }
    refreshPictureOutlines();
    if (onHost && m_durationSec > 0) {
        const QRectF area = compositorVideoRect();
        // A composite without a usable rectangle counts as inside, which opens section 1 but
        // starts no pin.
        const bool inside = area.isEmpty() || area.contains(point);
        selectContext(inside ? 1 : 2, -1);
        // A click on the empty picture pins a snapshot, as on the plain
        // surface; one that only ended a selection does not.
        if (inside && !area.isEmpty() && !unselected && m_annotateTool.isEmpty()) {
            m_pinPressPending = true;
            m_pinPressPoint = point;
        }
        return true;
    }
    // On the plain surface an ineffective press is not consumed, so the widget still gets its
    // click.
    return unselected;
}

// Drops a pin that turned into a drag, feeds a running stroke, shows hover cursors when no button
// is held, and otherwise advances the drag.
bool SessionViewer::onPictureMove(QWidget *widget, QMouseEvent *event)
{
    const QPointF point = event->position();
    const bool leftHeld = event->buttons() & Qt::LeftButton;
    if (m_pinPressPending && (!leftHeld || manhattan(point, m_pinPressPoint) >= kDragThresholdPx))
        m_pinPressPending = false;

    if (widget == m_hostWidget && m_annotator && m_annotator->isDrawing()) {
        m_annotator->moveAt(point);
        return true;
    }
    if (m_dragTarget == DragTarget::None || m_drag.state == 0) {
        if (!leftHeld)
            onPictureHover(widget, point);
        return false;
    }
    if (!leftHeld) {
        // The button went up where we could not see it: the drag ends here
        // without its release steps, and nothing is saved.
        m_drag = PictureDrag();
        m_dragTarget = DragTarget::None;
        return false;
    }
    if (m_drag.state == 1) {
        // Small movements are consumed without effect, so a slightly shaky click selects an object
        // without shifting it.
        if (manhattan(point, m_drag.press) < kDragThresholdPx)
            return true;
        PreviewChrome *chrome = activeChrome();
        QWidget *adapterWidget = chrome ? chrome->widget() : nullptr;
        switch (m_dragTarget) {
        case DragTarget::Iphone:
            m_drag.state = m_drag.corner ? 3 : 2;
            setWidgetCursor(m_hostWidget, m_drag.corner ? Qt::SizeFDiagCursor : Qt::ClosedHandCursor);
            break;
        case DragTarget::Camera:
        case DragTarget::Blur:
            // The body moves the object, and any other handle resizes it.
            m_drag.state = m_drag.handle == int(RectHandle::Body) ? 2 : 3;
            setWidgetCursor(adapterWidget, cursorForHandle(RectHandle(m_drag.handle), true));
            break;
        case DragTarget::Caption:
            m_drag.state = 2;
            setWidgetCursor(m_hostWidget, Qt::ClosedHandCursor);
            break;
        case DragTarget::None:
            break;
        }
    }
    // The move that passes the threshold runs straight into its first step, so the object starts
    // to follow without waiting for another event.
    switch (m_dragTarget) {
    case DragTarget::Iphone:
        dragIphone(point);
        break;
    case DragTarget::Camera:
        dragCameraBubble(point, event->modifiers());
        break;
    case DragTarget::Blur:
        dragBlur(point, event->modifiers());
        break;
    case DragTarget::Caption:
        dragCaption(point, event->modifiers());
        break;
    case DragTarget::None:
        break;
    }
    return true;
}

// Ends a stroke, a pin or a drag, in that order. The finish methods reset m_drag and m_dragTarget,
// so the target is copied before they run.
bool SessionViewer::onPictureRelease(QWidget *widget, QMouseEvent *event)
{
    const QPointF point = event->position();
    if (widget == m_hostWidget && m_annotator && m_annotator->isDrawing()) {
        m_annotator->releaseAt(point);
        return true;
    }
    if (m_pinPressPending) {
        m_pinPressPending = false;
        // Measured again at the release, since the pointer can have travelled without a move event
        // in between.
        if (manhattan(point, m_pinPressPoint) < kDragThresholdPx)
            onVideoClickedForPin();
        return true;
    }
    if (m_dragTarget == DragTarget::None || m_drag.state == 0)
        return false;
    const DragTarget target = m_dragTarget;
    if (m_drag.state == 1) {
        // A press that never became a drag: the press already selected.
        m_drag = PictureDrag();
        m_dragTarget = DragTarget::None;
        return true;
    }
    switch (target) {
    case DragTarget::Iphone:
        finishIphoneDrag();
        break;
    case DragTarget::Camera:
        emit featureUsed(QStringLiteral("camera_bubble_drag"));
        finishCameraDrag();
        break;
    case DragTarget::Blur:
        emit featureUsed(QStringLiteral("blur_drag"));
        finishBlurDrag();
        break;
    case DragTarget::Caption:
        finishCaptionDrag();
        break;
    case DragTarget::None:
        break;
    }
    return true;
}

// Tries the objects in the order a press does, so the cursor shows which one would be taken where
// they overlap.
void SessionViewer::onPictureHover(QWidget *widget, const QPointF &point)
{
    PreviewChrome *chrome = activeChrome();
    const bool onAdapter = chrome && widget == chrome->widget();
    QString tip;
    Qt::CursorShape shape = Qt::ArrowCursor;
    bool resize = false;
    int handle = -1;
    // The other surface carries only the camera and the blurs; captions and the iPhone layer exist
    // on the composite.
    if (widget != m_hostWidget) {
        if (pointOnCamera(point, &resize)) {
            shape = resize ? Qt::SizeFDiagCursor : Qt::OpenHandCursor;
        } else if (pointOnBlur(point, &handle) >= 0) {
            shape = cursorForHandle(RectHandle(handle), false);
        } else if (!m_annotateTool.isEmpty()) {
            return; // the tool's own cursor stays
        }
        setWidgetCursor(widget, shape);
        return;
    }
    if (pointOnTextBanner(point, nullptr)) {
        shape = Qt::OpenHandCursor;
    } else if (onAdapter && m_project.camera.enabled && pointOnCamera(point, &resize)) {
        shape = resize ? Qt::SizeFDiagCursor : Qt::OpenHandCursor;
        if (!m_cameraSection)
            tip = tr("Camera \u2014 drag to move, click to edit");
    } else if (pointOnIphone(point, &resize)) {
        shape = resize ? Qt::SizeFDiagCursor : Qt::OpenHandCursor;
    } else if (onAdapter && pointOnBlur(point, &handle) >= 0) {
        shape = cursorForHandle(RectHandle(handle), false);
    } else if (!m_annotateTool.isEmpty()) {
        shape = m_annotateTool == QLatin1String("draw") ? Qt::CrossCursor : Qt::PointingHandCursor;
    }
    setWidgetCursor(widget, shape);
    // The tip is set only when it changes, not on every move.
    if (tip != m_hoverTip) {
        m_hoverTip = tip;
        widget->setToolTip(tip);
    }
}

// --- drag steps ------------------------------------------------------------------------------

void SessionViewer::dragIphone(const QPointF &point)
{
    const QRectF area = compositorVideoRect();
    if (!usableRect(area))
        return;
    recording::IphoneLayer &phone = m_project.iphone;
    if (m_drag.state == 2) {
        phone.cx = std::clamp((point.x() - m_drag.grab.x() - area.x()) / area.width(), 0.02, 0.98);
        phone.cy = std::clamp((point.y() - m_drag.grab.y() - area.y()) / area.height(), 0.02, 0.98);
    } else {
        const QRectF was = m_drag.pressRect;
        // For a picture starting at 100 and 800 wide, a layer with its left edge at 180 and the
        // pointer at 420 gets 240 pixels, a size of 0.3 and a centre at 0.25. Dragging left of the
        // edge stops at 40 pixels.
        const double wanted = std::max(point.x() - was.left(), 40.0);
        const double size = std::clamp(wanted / area.width(), 0.05, 0.9);
        const double width = size * area.width();
        // The divisor is at least 1, which keeps a very narrow rectangle from giving a huge
        // proportion.
        const double aspect = was.height() / std::max(was.width(), 1.0);
        phone.size = size;
        // The top-left corner stays where it was and the layer keeps its shape.
        phone.cx = std::clamp((was.left() + width / 2 - area.x()) / area.width(), 0.02, 0.98);
        phone.cy = std::clamp((was.top() + width * aspect / 2 - area.y()) / area.height(), 0.02, 0.98);
    }
    // From here on the layer has a position of its own, so the named layout is dropped;
    // cancelIphoneDrag puts it back.
    phone.layout.clear();
    throttlePreview();
    updateIphoneOutline();
}

void SessionViewer::dragCameraBubble(const QPointF &point, Qt::KeyboardModifiers mods)
{
    PreviewChrome *chrome = activeChrome();
    // Without a chrome the rectangle is empty and the check below returns, which also covers the
    // use of chrome at the end.
    const QRectF area = chrome ? chrome->videoRect() : QRectF();
    if (!usableRect(area))
        return;
    recording::CameraLayer &camera = m_project.camera;
    double guideX = -1;
    double guideY = -1;
    if (m_drag.state == 2) {
        double cx = (point.x() - m_drag.grab.x() - area.x()) / area.width();
        double cy = (point.y() - m_drag.grab.y() - area.y()) / area.height();
        // Cleared at each step, so a bubble pulled away from a preset is not stored as that preset
        // on release.
        m_drag.preset = -1;
        // Holding Alt switches snapping off for free placement.
        if (!(mods & Qt::AltModifier)) {
            const double w = m_drag.pressRect.width() / area.width();
            const double h = m_drag.pressRect.height() / area.height();
            const PresetSnapResult snap = snapToPresetPositions(cx, cy, w, h, kSnapTolerancePx / area.width(),
                                                                kSnapTolerancePx / area.height());
            cx = snap.x;
            cy = snap.y;
            m_drag.preset = snap.preset;
            // The axes snap separately; -1 on one of them means no snap and therefore no guide
            // line.
            if (snap.snappedX >= 0)
                guideX = area.x() + snap.snappedX * area.width();
            if (snap.snappedY >= 0)
                guideY = area.y() + snap.snappedY * area.height();
        }
        camera.cx = std::clamp(cx, 0.0, 1.0);
        camera.cy = std::clamp(cy, 0.0, 1.0);
    } else {
        const QRectF was = m_drag.pressRect;
        const double wanted = std::max(point.x() - was.left(), 8.0);
        // A left edge at 600 and the pointer at 760 on a picture 800 wide give a size of 0.2, held
        // between 0.05 and 0.5.
        const double size = std::clamp(wanted / area.width(), 0.05, 0.5);
        // The size is a share of the width for both directions, so the vertical centre is found
        // from this pixel side divided by the picture's height.
        const double side = area.width() * size; // square in pixels
        camera.size = size;
        camera.cx = std::clamp((was.left() + side / 2 - area.x()) / area.width(), 0.0, 1.0);
        camera.cy = std::clamp((was.top() + side / 2 - area.y()) / area.height(), 0.0, 1.0);
    }
    updateRegionOutline();
    chrome->setSnapGuides(guideX, guideY);
    throttlePreview();
}

void SessionViewer::dragBlur(const QPointF &point, Qt::KeyboardModifiers mods)
{
    PreviewChrome *chrome = activeChrome();
    const QRectF area = chrome ? chrome->videoRect() : QRectF();
    if (!usableRect(area) || m_selectedBlur < 0 || m_selectedBlur >= m_project.blurs.size())
        return;
    // The offset is the total since the press, applied to the rectangle stored then. Adding up
    // single moves would gather rounding and lose the grip after a clamp.
    const double dx = (point.x() - m_drag.press.x()) / area.width();
    const double dy = (point.y() - m_drag.press.y()) / area.height();
    double guideX = -1;
    double guideY = -1;
    QRectF r;
    if (m_drag.state == 2) {
        r = moveNormRect(m_drag.normRect, dx, dy, kMinBlurSize);
        if (!(mods & Qt::AltModifier)) {
            // A moved blur snaps to the picture's middle on each axis, and Alt turns this off.
            const GuideSnapResult snap = snapMoveNormRect(r, {0.5}, {0.5}, kSnapTolerancePx / area.width(),
                                                          kSnapTolerancePx / area.height(), kMinBlurSize);
            r = snap.rect;
            if (snap.guideX >= 0)
                guideX = area.x() + snap.guideX * area.width();
            if (snap.guideY >= 0)
                guideY = area.y() + snap.guideY * area.height();
        }
    } else {
        // Resizing does not snap to guides, so Alt has no effect here; Shift is passed on to
        // resizeNormRect instead.
        r = resizeNormRect(m_drag.normRect, RectHandle(m_drag.handle), dx, dy, mods & Qt::ShiftModifier,
                           kMinBlurSize);
    }
    recording::BlurItem &b = m_project.blurs[m_selectedBlur];
    b.x = r.x();
    b.y = r.y();
    b.w = r.width();
    b.h = r.height();
    updateRegionOutline();
    chrome->setSnapGuides(guideX, guideY);
    throttlePreview();
}

// Places the caption's centre under the pointer less the grab offset. The snaps found in the last
// step stay in m_drag, where finishCaptionDrag reads them.
void SessionViewer::dragCaption(const QPointF &point, Qt::KeyboardModifiers mods)
{
    const QRectF area = compositorVideoRect();
    if (!usableRect(area) || m_selectedBanner < 0 || m_selectedBanner >= m_project.captions.size())
        return;
    m_drag.snapX = -1;
    m_drag.snapY = -1;
    double x = (point.x() - m_drag.grab.x() - area.x()) / area.width();
    double y = (point.y() - m_drag.grab.y() - area.y()) / area.height();
    if (!(mods & Qt::AltModifier)) {
        // On a picture 800 wide the tolerance is 0.01, so 0.493 becomes 0.5.
        if (std::abs(x - 0.5) <= kSnapTolerancePx / area.width()) {
            x = 0.5;
            m_drag.snapX = 0;
        }
        const recording::CaptionLayout shown = layerComposite().captionLayoutAt(m_positionSec, 42);
        const double h = shown.active ? shown.h : 0.1;
        // The order matters, because finishCaptionDrag reads index 0 as the middle, 3 as top and 4
        // as bottom. The last two leave 0.06 to the edge: a height of 0.1 gives centres at 0.11
        // and 0.89.
        const double lines[5] = {0.5, 1.0 / 3.0, 2.0 / 3.0, h / 2 + 0.06, 0.94 - h / 2};
        // Starting from the tolerance makes the loop ignore lines farther away than that.
        double best = kSnapTolerancePx / area.height();
        for (int i = 0; i < 5; ++i) {
            const double d = std::abs(y - lines[i]);
            if (d < best) { // strictly nearer: a tie keeps the earlier line
                best = d;
                m_drag.snapY = i;
            }
        }
        if (m_drag.snapY >= 0)
            y = lines[m_drag.snapY];
    }
    recording::CaptionItem &item = m_project.captions[m_selectedBanner];
    item.cx = x;
    item.cy = y;
    updateTextOutline();
    if (m_compositor)
        m_compositor->setSnapGuides(m_drag.snapX == 0 ? area.center().x() : -1,
                                    m_drag.snapY >= 0 ? area.y() + y * area.height() : -1);
    throttlePreview();
}

// Clears the drag before saving, so undoPictureDrag no longer has anything to put back and the new
// place is what counts.
void SessionViewer::finishIphoneDrag()
{
    m_drag = PictureDrag();
    m_dragTarget = DragTarget::None;
    setWidgetCursor(m_hostWidget, Qt::OpenHandCursor);
    emit featureUsed(QStringLiteral("iphone_layer"));
    dropCommandUndo();
    saveEditsToProject();
    if (m_inspector)
        m_inspector->setSmartProject(m_project);
    updateIphoneOutline();
}

// Ends a camera or blur drag: no drag, the grab cursor and no snap guides.
void SessionViewer::releaseRegionDrag()
{
    m_drag = PictureDrag();
    m_dragTarget = DragTarget::None;
    if (PreviewChrome *chrome = activeChrome()) {
        setWidgetCursor(chrome->widget(), Qt::OpenHandCursor);
        chrome->setSnapGuides(-1, -1);
    }
}

// A drag's end shows its result now, not at the throttle's next turn.
void SessionViewer::pushPreviewAtOnce()
{
    m_previewTimer->stop();
    if (m_compositeMounted && m_compositor)
        pushPreviewNow();
}

void SessionViewer::finishCameraDrag()
{
    // Read before releaseRegionDrag, which wipes m_drag.
    const int preset = m_drag.preset;
    releaseRegionDrag();
    if (preset >= 0) {
        // Dropped on a preset: stored as that layout, not as a position.
        m_project.camera.layout = recording::CameraLayout(preset);
        // Negative coordinates hand the placement back to the layout, as nudgeCamera reads them.
        m_project.camera.cx = -1;
        m_project.camera.cy = -1;
    }
    dropCommandUndo();
    pushPreviewAtOnce();
    saveEditsToProject();
    if (m_inspector)
        m_inspector->setSmartProject(m_project);
    updateRegionOutline();
}

void SessionViewer::finishBlurDrag()
{
    releaseRegionDrag();
    dropCommandUndo();
    pushPreviewAtOnce();
    saveEditsToProject();
    if (m_inspector) {
        m_inspector->setSmartProject(m_project);
        // Points the inspector at the dragged blur again after it has received the changed
        // project.
        m_inspector->setSelection(2, m_selectedBlur);
    }
    updateRegionOutline();
}

void SessionViewer::finishCaptionDrag()
{
    // Both snaps are copied before the drag is reset on the next lines.
    const int snapX = m_drag.snapX;
    const int snapY = m_drag.snapY;
    m_drag = PictureDrag();
    m_dragTarget = DragTarget::None;
    setWidgetCursor(m_hostWidget, Qt::OpenHandCursor);
    if (m_selectedBanner >= 0 && m_selectedBanner < m_project.captions.size()) {
        recording::CaptionItem &item = m_project.captions[m_selectedBanner];
        // The lines at one and two thirds have no name, so a caption dropped there keeps its
        // coordinates. The middle needs both axes snapped.
        QString named;
        if (snapY == 3)
            named = QStringLiteral("top");
        else if (snapY == 4)
            named = QStringLiteral("bottom");
        else if (snapX == 0 && snapY == 0)
            named = QStringLiteral("center");
        if (!named.isEmpty()) {
            item.position = named;
            // The named position takes over, and negative coordinates mark that no free position
            // is set.
            item.cx = -1;
            item.cy = -1;
        }
    }
    dropCommandUndo();
    m_previewTimer->stop();
    if (m_compositeMounted && m_compositor) {
        pushPreviewNow();
        m_compositor->setSnapGuides(-1, -1);
    }
    saveEditsToProject();
    if (m_inspector) {
        m_inspector->setSmartProject(m_project);
        m_inspector->showTextBanner(m_project.captionsEnabled ? m_selectedBanner : -1);
    }
    updateTextOutline();
}

// Puts back size, centre and layout from the press. The preview is pushed because throttled steps
// may already have shown the drag; no save is made.
void SessionViewer::cancelIphoneDrag()
{
    if (m_dragTarget != DragTarget::Iphone)
        return;
    recording::IphoneLayer &phone = m_project.iphone;
    phone.cx = m_drag.cx;
    phone.cy = m_drag.cy;
    phone.size = m_drag.size;
    phone.layout = m_drag.layoutText;
    m_drag = PictureDrag();
    m_dragTarget = DragTarget::None;
    setWidgetCursor(m_hostWidget, Qt::ArrowCursor);
    pushPreviewAtOnce();
    updateIphoneOutline();
}

void SessionViewer::cancelCameraDrag()
{
    if (m_dragTarget != DragTarget::Camera)
        return;
    recording::CameraLayer &camera = m_project.camera;
    camera.cx = m_drag.cx;
    camera.cy = m_drag.cy;
    camera.size = m_drag.size;
    camera.layout = recording::CameraLayout(m_drag.layoutCode);
    // Follows the restore, since it wipes the values that were just read from m_drag.
    releaseRegionDrag();
    pushPreviewAtOnce();
    updateRegionOutline();
}

void SessionViewer::cancelBlurDrag()
{
    if (m_dragTarget != DragTarget::Blur)
        return;
    // The index is checked again because the list may have changed since the press.
    if (m_selectedBlur >= 0 && m_selectedBlur < m_project.blurs.size()) {
        recording::BlurItem &b = m_project.blurs[m_selectedBlur];
        b.x = m_drag.normRect.x();
        b.y = m_drag.normRect.y();
        b.w = m_drag.normRect.width();
        b.h = m_drag.normRect.height();
    }
    releaseRegionDrag();
    pushPreviewAtOnce();
    updateRegionOutline();
}

// Restores the named position together with the coordinates; a caption that was placed by name
// would otherwise come back with the wrong one.
void SessionViewer::cancelCaptionDrag()
{
    if (m_dragTarget != DragTarget::Caption)
        return;
    if (m_selectedBanner >= 0 && m_selectedBanner < m_project.captions.size()) {
        recording::CaptionItem &item = m_project.captions[m_selectedBanner];
        item.cx = m_drag.cx;
        item.cy = m_drag.cy;
        item.position = m_drag.position;
    }
    m_drag = PictureDrag();
    m_dragTarget = DragTarget::None;
    setWidgetCursor(m_hostWidget, Qt::OpenHandCursor);
    m_previewTimer->stop();
    if (m_compositeMounted && m_compositor) {
        pushPreviewNow();
        m_compositor->setSnapGuides(-1, -1);
    }
    updateTextOutline();
}

// Applies the values from the press to a project handed in by the caller, while m_project and the
// drag itself go on unchanged. The four branches must cover the same fields as the cancel methods,
// or a field added to one would be written half way through a drag.
void SessionViewer::undoPictureDrag(recording::SmartProject &project) const
{
    // Below state 2 the press has changed no value, so there is nothing to put back.
    if (m_drag.state < 2)
        return;
    switch (m_dragTarget) {
    case DragTarget::Iphone:
        project.iphone.cx = m_drag.cx;
        project.iphone.cy = m_drag.cy;
        project.iphone.size = m_drag.size;
        project.iphone.layout = m_drag.layoutText;
        break;
    case DragTarget::Camera:
        project.camera.cx = m_drag.cx;
        project.camera.cy = m_drag.cy;
        project.camera.size = m_drag.size;
        project.camera.layout = recording::CameraLayout(m_drag.layoutCode);
        break;
    case DragTarget::Blur:
        if (m_selectedBlur >= 0 && m_selectedBlur < project.blurs.size()) {
            recording::BlurItem &b = project.blurs[m_selectedBlur];
            b.x = m_drag.normRect.x();
            b.y = m_drag.normRect.y();
            b.w = m_drag.normRect.width();
            b.h = m_drag.normRect.height();
        }
        break;
    case DragTarget::Caption:
        if (m_selectedBanner >= 0 && m_selectedBanner < project.captions.size()) {
            recording::CaptionItem &item = project.captions[m_selectedBanner];
            item.cx = m_drag.cx;
            item.cy = m_drag.cy;
            item.position = m_drag.position;
        }
        break;
    case DragTarget::None:
        break;
    }
}

// Drops the drag without restoring the object, saving or pushing a preview. Forgetting the last
// push time lets the next drag show its first step at once.
void SessionViewer::abandonPictureDrag()
{
    m_drag = PictureDrag();
    m_dragTarget = DragTarget::None;
    m_pinPressPending = false;
    if (m_previewTimer)
        m_previewTimer->stop();
    m_lastPreviewMs.reset();
}

// --- Escape and the window's shortcut -------------------------------------------------------

bool SessionViewer::shortcutSheetOpen() const
{
    QWidget *top = window();
    if (!top)
        return false;
    // Searched from the window, as the sheet need not be a child of the viewer. One that exists
    // but is hidden does not count.
    for (stage::ShortcutsSheet *sheet : top->findChildren<stage::ShortcutsSheet *>())
        if (sheet->isVisible())
            return true;
    return false;
}

bool SessionViewer::event(QEvent *event)
{
    // The window binds Escape to its own chain, which would take the key
    // before the viewer sees it. The viewer keeps Escape for its layers
    // (drag, selection, tool, section, close) unless a sheet or the drawer
    // is open: the window's chain closes those first.
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        // The keypad flag is ignored, but Escape together with Shift, Ctrl or Alt is left to the
        // window.
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        if (key->key() == Qt::Key_Escape && mods == Qt::NoModifier && !m_sessionDir.isEmpty()) {
            const bool overlay = shortcutSheetOpen() || (m_exportSheet && m_exportSheet->isVisible())
                                 || (m_inspector && m_inspector->isDirectorOpen());
            if (!overlay) {
                // Accepting a ShortcutOverride makes Qt deliver the key as an ordinary key press
                // instead of triggering the shortcut.
                event->accept();
                return true;
            }
        }
    }
    return QWidget::event(event);
}

} // namespace velmarinth
