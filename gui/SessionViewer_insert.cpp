// Inserting at the playhead: zooms, blurs, marks, camera and iPhone moments
// and text banners added where the playhead stands, the menu that offers
// them, and the inspector's moment chips that ask for them.
//
// Every insert follows one order: the typed text still waiting in the
// inspector is taken into the project first (the inspector is handed the
// project afterwards, which would otherwise drop it), then the room check,
// and only then the offer to undo the assistant's last edit ends: a refused
// insert changes nothing at all.
#include "gui/SessionViewer.h"

#include "gui/PlaybackControlBar.h"
#include "gui/TimelineBar.h"
#include "gui/stagekit/ClockText.h"
#include "gui/stagekit/StageIcons.h"
#include "recording/edit/CameraSegments.h"
#include "stage/CompositorPreview.h"
#include "stage/StageControlPanel.h"

#include <QAction>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QWidgetAction>

#include <algorithm>
#include <cmath>
#include <memory>

namespace velmarinth {

namespace {

// A new zoom, blur or mark covers up to this much of the clip.
constexpr double kObjectLengthSec = 3.0;
// What must remain between the playhead and the end of the clip. With 0.4 s left a zoom or blur is
// refused, while a mark, which needs only 0.3 s, still fits.
constexpr double kMinObjectSec = 0.5;
constexpr double kMinMarkSec = 0.3;
// Camera and iPhone moments: featured for 3 s, hidden for 4 s.
constexpr double kFocusLengthSec = 3.0;
constexpr double kHiddenLengthSec = 4.0;
// Measured after a moment has been cut at its neighbour and at the end of its webcam file, not on
// the length first asked for.
constexpr double kMinMomentSec = 0.5;
constexpr qint64 kMomentEaseMs = 300;
// A moment ends where the next one of its lane begins, with this much
// slack for a start that only differs by rounding.
constexpr double kStartSlackSec = 1e-9;
constexpr double kBannerLengthSec = 3.0;
constexpr double kMinBannerSec = 1.0;

constexpr qint64 kZoomEaseMs = 350;

// Rounds to the nearest millisecond instead of cutting off, so 1.9996 s becomes 2000 and not 1999.
// The result for NaN or infinity is unspecified, so callers test for a finite time first.
qint64 wholeMs(double seconds)
{
    return std::llround(seconds * 1000.0);
}

// Both ends count as inside: a span from 2000 to 5000 holds 2.0 s and also 5.0 s. The first match
// in list order is returned, and -1 when there is none or the time is not finite.
int spanIndexAt(const QList<recording::CameraSpan> &spans, double t)
{
    if (!std::isfinite(t))
        return -1;
    const qint64 ms = wholeMs(t);
    for (int i = 0; i < spans.size(); ++i) {
        if (spans.at(i).start <= ms && ms <= spans.at(i).end)
            return i;
    }
    return -1;
}

// Filled by one nine-argument arg() call in buildInsertMenu, so the placeholder numbers are the
// argument order there. %2 is used twice, for the border and for the separator.
const QString kMenuStyle = QStringLiteral(
    "QMenu { background-color: %1; border: 1px solid %2;   border-radius: %3px; padding: 6px; min-width: 190px; }"
    "QMenu::item { color: %4; padding: 8px 28px 8px 12px;   border-radius: %5px; font-size: %6px; }"
    "QMenu::item:selected { background-color: %7; color: %8; }"
    "QMenu::item:disabled { color: %9; }"
    "QMenu::separator { height: 1px; background: %2; margin: 2px 6px; }");

// Filled by two chained arg() calls, each taking the lowest number still open: the colour first,
// then the font size.
const QString kHeaderStyle = QStringLiteral(
    "QLabel { color: %1; background: transparent; font-family: 'SF Mono','Menlo',monospace; font-size: %2px; "
    "font-weight: 700; letter-spacing: 0.8px; padding: 5px 9px 7px; }");

} // namespace

// Meant to run once: a second call would connect everything again and each request would then
// insert twice.
void SessionViewer::wireInserts()
{
    connect(m_timeline, &TimelineBar::insertAtPlayheadRequested, this, &SessionViewer::onInsertAtPlayhead);
    // A carve brings its own range, so it goes straight to the span code and skips the playhead
    // test that the menu and the chips pass through.
    connect(m_timeline, &TimelineBar::cameraOffCarved, this,
            [this](double start, double end) { createCameraSpan(QStringLiteral("hidden"), start, end); });
    connect(m_timeline, &TimelineBar::iphoneOffCarved, this,
            [this](double start, double end) { createIphoneSpan(QStringLiteral("hidden"), start, end); });
    connect(m_transport, &PlaybackControlBar::insertClicked, this, &SessionViewer::openInsertMenuAtPlayhead);
}

void SessionViewer::openInsertMenuAtPlayhead()
{
    if (m_timeline && m_durationSec > 0)
        onInsertAtPlayhead(m_positionSec, m_timeline->insertAnchor());
}

// The length that inserts are clamped to, in seconds. Until the viewer knows a duration, the
// project's own is used. A non-finite value becomes 0, which leaves zooms, blurs, marks and
// moments no room, while the banner code reads 0 as "no limit".
double SessionViewer::insertLimit() const
{
    const double limit = m_durationSec > 0 ? m_durationSec : m_project.duration;
    return std::isfinite(limit) ? limit : 0.0;
}

// An empty list does not forbid a camera moment: createMomentSpan and cameraInsertAllowed both
// take it to mean that there are no file limits to check.
std::vector<recording::CameraSegmentFile> SessionViewer::cameraSegmentFiles() const
{
    if (m_project.sources.camera.isEmpty() && !m_project.camera.enabled)
        return {};
    return recording::existingCameraSegments(m_project.camera, m_sessionDir, m_project.sources.camera);
}

int SessionViewer::cameraSpanIndexAt(double t) const
{
    return spanIndexAt(m_project.camera.spans, t);
}

int SessionViewer::iphoneSpanIndexAt(double t) const
{
    return spanIndexAt(m_project.iphone.spans, t);
}

// Shares the inspector's status text with the assistant's command, whose time-out message goes the
// same way. Without an inspector a refusal stays silent.
void SessionViewer::insertWarning(const QString &text)
{
    if (m_inspector)
        m_inspector->setCommandStatus(text, true);
}

// --- zoom, blur and mark ---------------------------------------------------------

bool SessionViewer::objectRoomAt(double t, double minSec, const QString &refusal, double *start, double *end)
{
    // A time that is not finite or a missing composite is refused without a message; only a lack
    // of room is explained to the user.
    if (!std::isfinite(t) || !m_compositeMounted)
        return false;
    flushInspectorEdits();
    // With a 60 s clip, t = 58 gives 58 to 60, shorter than the full length but accepted. At t =
    // 59.6 only 0.4 s is left, and a t past the end is clamped to 60 and leaves nothing. The start
    // is not moved back to make room, unlike a banner's.
    const double limit = insertLimit();
    *start = std::max(0.0, std::min(t, limit));
    *end = std::min(limit, *start + kObjectLengthSec);
    if (*end - *start < minSec) {
        insertWarning(refusal);
        return false;
    }
    return true;
}

// Returns the index of the new zoom, or -1 when it was refused and no zoom was added. The blur and
// mark inserts below keep the same contract.
int SessionViewer::insertZoomAtPlayhead(double t)
{
    double start = 0;
    double end = 0;
    if (!objectRoomAt(t, kMinObjectSec, tr("No room for a zoom at the playhead — move it back from the end of the clip."),
                      &start, &end))
        return -1;
    dropCommandUndo();
    recording::ZoomSegment zoom;
    zoom.startMs = wholeMs(start);
    zoom.endMs = wholeMs(end);
    zoom.cx = 0.5;
    zoom.cy = 0.5;
    // The project's level is used only above 1.0: 1.8 is taken over, while 0.8 or NaN gives 1.0.
    zoom.level = m_project.zoom.level > 1.0 ? m_project.zoom.level : 1.0;
    zoom.easeInMs = kZoomEaseMs;
    zoom.easeOutMs = kZoomEaseMs;
    zoom.edit = true;
    m_project.zoom.segments.append(zoom);
    // Sent after the append, so a refused insert is not counted. The inspector's own check for
    // retuned zooms ignores a changed number of zooms, so it does not report this one again.
    emit featureUsed(QStringLiteral("zoom"));
    const int index = int(m_project.zoom.segments.size()) - 1;
    finishInsert(EditObjectKind::Zoom, index);
    return index;
}

int SessionViewer::insertBlurAtPlayhead(double t)
{
    double start = 0;
    double end = 0;
    if (!objectRoomAt(t, kMinObjectSec, tr("No room for a blur at the playhead — move it back from the end of the clip."),
                      &start, &end))
        return -1;
    dropCommandUndo();
    recording::BlurItem blur;
    blur.startMs = wholeMs(start);
    blur.endMs = wholeMs(end);
    // The values are fractions: 0.25 + 0.5 leaves 0.25 on the far side, so the region starts
    // centred and covers a quarter of the area.
    blur.x = 0.25;
    blur.y = 0.25;
    blur.w = 0.5;
    blur.h = 0.5;
    blur.strength = 0.8;
    blur.shape = QStringLiteral("rect");
    m_project.blurs.append(blur);
    emit featureUsed(QStringLiteral("blur"));
    const int index = int(m_project.blurs.size()) - 1;
    finishInsert(EditObjectKind::Blur, index);
    return index;
}

int SessionViewer::insertMarkAtPlayhead(double t)
{
    double start = 0;
    double end = 0;
    if (!objectRoomAt(t, kMinMarkSec, tr("No room for a mark at the playhead — move it back from the end of the clip."),
                      &start, &end))
        return -1;
    dropCommandUndo();
    // Only the time range is set here; everything else keeps the defaults of the type.
    recording::AnnotationSpan mark;
    mark.startMs = wholeMs(start);
    mark.endMs = wholeMs(end);
    m_project.annotations.append(mark);
    emit featureUsed(QStringLiteral("annotate"));
    const int index = int(m_project.annotations.size()) - 1;
    finishInsert(EditObjectKind::Annotation, index);
    return index;
}

// --- camera and iPhone moments -------------------------------------------------------

bool SessionViewer::createCameraSpan(const QString &mode, double start, double end)
{
    return createMomentSpan(MomentLane::Camera, mode, start, end);
}

bool SessionViewer::createIphoneSpan(const QString &mode, double start, double end)
{
    return createMomentSpan(MomentLane::Iphone, mode, start, end);
}

// Shared by both lanes, for carves as well as playhead inserts. The range is clamped to the clip,
// then its end is pulled in by the next moment and, for the camera, by the webcam file, and what
// remains is measured last. False means that no span was added.
bool SessionViewer::createMomentSpan(MomentLane lane, const QString &mode, double start, double end)
{
    if (!std::isfinite(start) || !std::isfinite(end) || !m_compositeMounted)
        return false;
    flushInspectorEdits();
    const bool camera = lane == MomentLane::Camera;
    const double limit = insertLimit();
    start = std::max(0.0, std::min(start, limit));
    // The end never falls below the start: 12 to 15 in a 10 s clip becomes 10 to 10, which the
    // length check then refuses.
    end = std::max(std::min(end, limit), start);

    // Moments of one lane never overlap: this one yields to the next.
    const QList<recording::CameraSpan> &spans = camera ? m_project.camera.spans : m_project.iphone.spans;
    // Each hit shortens the end, so the nearest later moment wins whatever the list order: for 2
    // to 6 with moments at 5 and 4, the end becomes 5 and then 4. A moment that began before the
    // start is not looked at here; onMomentAtPlayhead tests for that before it calls.
    for (const recording::CameraSpan &span : spans) {
        const double s = span.start / 1000.0;
        // A moment with the same start pulls the end back onto the start, so the new one is
        // refused instead of being stacked on it.
        if (start - kStartSlackSec <= s && s < end)
            end = s;
    }

    if (camera) {
        // Where the webcam was not recording there is nothing to show or
        // hide; a moment stops where its webcam file does.
        const std::vector<recording::CameraSegmentFile> files = cameraSegmentFiles();
        if (!files.empty()) {
            // The file is chosen by the start alone. A moment that would run on into the next
            // webcam file still stops at the end of the first.
            const int segment = recording::cameraSegmentIndexAt(files, start);
            if (segment < 0) {
                insertWarning(tr("The camera is off here — move into a camera segment."));
                return false;
            }
            // An end of 0 sets no limit; absorbCameraSegment stores 0 when it is given no positive
            // end. With 8000, a moment from 7 to 10 s is cut to 7 to 8.
            const qint64 segmentEnd = files[size_t(segment)].endMs;
            if (segmentEnd > 0 && segmentEnd / 1000.0 < end)
                end = segmentEnd / 1000.0;
        }
    }

    // Has to follow both cuts: a start at 7.8 s in a file that ends at 8 s leaves 0.2 s, although
    // 3 s were asked for.
    if (end - start < kMinMomentSec) {
        insertWarning(camera
                          ? tr("No room for a camera span at the playhead — move it or free up the stretch first.")
                          : tr("No room for an iPhone span at the playhead — move it or free up the stretch first."));
        return false;
    }

    dropCommandUndo();
    recording::CameraSpan span;
    span.start = wholeMs(start);
    span.end = wholeMs(end);
    span.mode = mode;
    span.layout.clear();
    span.easeMs = kMomentEaseMs;
    QList<recording::CameraSpan> &target = camera ? m_project.camera.spans : m_project.iphone.spans;
    // Appended, not sorted in by time. finishInsert relies on this, as the last index is the new
    // moment, and lookups by time scan the whole list.
    target.append(span);
    emit featureUsed(camera ? QStringLiteral("camera_moments") : QStringLiteral("iphone_layer"));
    finishInsert(camera ? EditObjectKind::CameraMoment : EditObjectKind::IphoneMoment, int(target.size()) - 1);
    return true;
}

// Takes the playhead as the start and a fixed length per mode. The end may lie past the clip,
// since createMomentSpan clamps it: hiding at 8 s in a 10 s clip asks for 12 and gets 10.
void SessionViewer::onMomentAtPlayhead(MomentLane lane, bool focus)
{
    const double limit = insertLimit();
    if (!std::isfinite(m_positionSec))
        return;
    const double p = std::max(0.0, std::min(m_positionSec, limit));
    const bool camera = lane == MomentLane::Camera;
    // Ends are inclusive, so a playhead resting exactly on the end of a moment still counts as
    // inside it.
    const bool inside = camera ? cameraSpanIndexAt(p) >= 0 : iphoneSpanIndexAt(p) >= 0;
    if (inside) {
        // Hiding where a moment already is says nothing: the moment shows it.
        if (focus)
            insertWarning(camera ? tr("The playhead is already inside a camera span.")
                                 : tr("The playhead is already inside an iPhone span."));
        return;
    }
    const QString mode = focus ? QStringLiteral("focus") : QStringLiteral("hidden");
    const double end = p + (focus ? kFocusLengthSec : kHiddenLengthSec);
    createMomentSpan(lane, mode, p, end);
}

void SessionViewer::onFeatureCamera()
{
    onMomentAtPlayhead(MomentLane::Camera, true);
}

void SessionViewer::onHideCamera()
{
    onMomentAtPlayhead(MomentLane::Camera, false);
}

void SessionViewer::onFeatureIphone()
{
    onMomentAtPlayhead(MomentLane::Iphone, true);
}

void SessionViewer::onHideIphone()
{
    onMomentAtPlayhead(MomentLane::Iphone, false);
}

// --- text banner ----------------------------------------------------------------

void SessionViewer::onAddTextBanner()
{
    if (!std::isfinite(m_positionSec) || !m_compositeMounted)
        return;
    flushInspectorEdits();
    const double limit = insertLimit();
    double p = m_positionSec;
    // A limit of 0 means that the length is not known; the banner then keeps its full 3 s instead
    // of being squeezed to nothing.
    if (limit > 0)
        p = std::min(p, limit);
    double start = std::max(0.0, p);
    double end = start + kBannerLengthSec;
    if (limit > 0)
        end = std::min(end, limit);
    // Near the end a banner keeps its one second by starting earlier.
    if (end - start < kMinBannerSec) {
        // Traced for a 10 s clip with the playhead at 9.6: the end was cut to 10, leaving 0.4 s.
        // It is set to 10.6, cut to 10 again, and the start moves back to 9.
        end = start + kMinBannerSec;
        if (limit > 0)
            end = std::min(end, limit);
        start = std::max(0.0, end - kMinBannerSec);
    }
    // The start was computed as end minus one second, so rounding may leave a hair less than that;
    // the tolerance lets it pass. A clip of 0.8 s really fails, as the start cannot go below 0.
    if (end - start < kMinBannerSec - 1e-9) {
        insertWarning(tr("The clip is too short for a banner."));
        return;
    }

    dropCommandUndo();
    // Switches captions on for the whole project, not just for this banner. It comes after the
    // length check, so a refused banner leaves the setting alone.
    m_project.captionsEnabled = true;
    recording::CaptionItem banner;
    // Captions keep their times in seconds, unlike zooms, blurs, marks and moments, so nothing is
    // rounded to milliseconds here.
    banner.tStart = start;
    banner.tEnd = end;
    banner.text = tr("Your text");
    banner.position = QStringLiteral("bottom");
    banner.scale = 1.0;
    banner.cx = -1.0;
    banner.cy = -1.0;
    // The inspector's defaults replace the ones above, but an empty position is ignored and
    // "bottom" stays.
    if (m_inspector) {
        banner.font = m_inspector->defaultCaptionFont();
        const QString position = m_inspector->defaultCaptionPosition();
        if (!position.isEmpty())
            banner.position = position;
    }
    m_project.captions.append(banner);
    const int index = int(m_project.captions.size()) - 1;
    emit featureUsed(QStringLiteral("text_overlay"));
    finishInsert(EditObjectKind::TextBanner, index);

    // Puts the playhead inside the banner, half a second in: for 4 to 7 s that is 4.5. The
    // midpoint keeps it from landing beyond the middle of a short one.
    onSeek(std::min((start + end) / 2.0, start + 0.5));
    // Typing goes straight over "Your text".
    if (m_inspector) {
        // finishInsert has already asked the timeline to select the banner, so the selection is
        // set here only if that did not reach the inspector. It must be right before the text
        // editor takes the focus.
        if (m_inspector->selectionKind() != int(EditObjectKind::TextBanner) || m_inspector->selectionIndex() != index)
            m_inspector->setSelection(int(EditObjectKind::TextBanner), index);
        m_inspector->focusTextEditor();
    }
}

// --- the inspector's moment chips ---------------------------------------------------

void SessionViewer::onMomentRequested(int context, const QString &what)
{
    // The banner text being typed belongs in the project before anything
    // is added to it.
    flushInspectorEdits();
    // In the first group a word that is not listed does nothing. In contexts 3 and 4 every word
    // other than "focus" asks for a hidden moment.
    switch (context) {
    case 1:
    case 5:
    case 6:
    case 7:
        if (what == QLatin1String("zoom"))
            insertZoomAtPlayhead(m_positionSec);
        else if (what == QLatin1String("blur"))
            insertBlurAtPlayhead(m_positionSec);
        else if (what == QLatin1String("text"))
            onAddTextBanner();
        break;
    case 3:
        onMomentAtPlayhead(MomentLane::Camera, what == QLatin1String("focus"));
        break;
    case 4:
        onMomentAtPlayhead(MomentLane::Iphone, what == QLatin1String("focus"));
        break;
    default:
        break;
    }
}

// --- finishing ------------------------------------------------------------------

void SessionViewer::finishInsert(EditObjectKind kind, int index)
{
    if (m_compositeMounted && m_compositor)
        pushProjectToPreview();
    // The inspector edits its own copy of the project and hands it back
    // whole: it must know about the new object before its next change.
    if (m_inspector)
        m_inspector->setSmartProject(m_project);
    // The save and the lanes follow once the preview and the inspector have the new project.
    // Selecting comes last, because the index points at an object that was only just added.
    saveEditsToProject();
    refreshLanes();
    if (m_timeline)
        m_timeline->selectAndReveal(kind, index);
}

// --- the insert menu ------------------------------------------------------------------

bool SessionViewer::cameraInsertAllowed(double t, QString *why) const
{
    // Changes nothing in the viewer, so it can be asked when the menu is built and again when an
    // entry is chosen. The first reason that fits wins. A missing duration also refuses, but gives
    // no reason, so the entry is then disabled without a tooltip.
    QString reason;
    const bool hasFile = !m_project.camera.track.isEmpty() || !m_project.sources.camera.isEmpty()
                         || !m_project.camera.segments.isEmpty();
    // Stays true when there is no camera or it is off, which does no harm because those reasons
    // are tested first. The files are looked up only when the answer can matter.
    bool recordingAt = true;
    if (hasFile && m_project.camera.enabled) {
        const std::vector<recording::CameraSegmentFile> files = cameraSegmentFiles();
        recordingAt = files.empty() || recording::cameraSegmentIndexAt(files, t) >= 0;
    }
    if (!hasFile)
        reason = tr("No camera in this recording.");
    else if (!m_project.camera.enabled)
        reason = tr("The camera is switched off in the Camera card.");
    else if (!recordingAt)
        reason = tr("The camera is off at the playhead.");
    else if (cameraSpanIndexAt(t) >= 0)
        reason = tr("Already inside a camera moment.");
    // Written on success too, so the caller's string ends up empty and keeps no older reason.
    if (why)
        *why = reason;
    return reason.isEmpty() && m_durationSec > 0;
}

bool SessionViewer::iphoneInsertAllowed(double t, QString *why) const
{
    QString reason;
    // Being switched off and having no file share one reason here, and there is no check against
    // recorded stretches as there is for the camera.
    if (!m_project.iphone.enabled || m_project.iphone.path.isEmpty())
        reason = tr("No iPhone in this recording.");
    else if (iphoneSpanIndexAt(t) >= 0)
        reason = tr("Already inside an iPhone moment.");
    if (why)
        *why = reason;
    return reason.isEmpty() && m_durationSec > 0;
}

QMenu *SessionViewer::buildInsertMenu(double t)
{
    ensureStageIconResources();
    // No parent: the menu may outlive the viewer while it runs.
    auto *menu = new QMenu;
    menu->setObjectName(QStringLiteral("insertAtPlayheadMenu"));
    menu->setToolTipsVisible(true);
    menu->setStyleSheet(kMenuStyle.arg(QStringLiteral("#1D1F27"), QStringLiteral("#2B2D34"), QString::number(12),
                                       QStringLiteral("#F4F5F8"), QString::number(10), QString::number(13),
                                       QStringLiteral("rgba(124,108,245,0.18)"), QStringLiteral("#F4F5F8"),
                                       QStringLiteral("#9A9EA8")));

    auto *header = new QLabel(tr("INSERT AT %1").arg(formatClockTenths(std::max(0.0, t))));
    header->setObjectName(QStringLiteral("insertMenuHeader"));
    header->setTextFormat(Qt::PlainText);
    header->setStyleSheet(kHeaderStyle.arg(QStringLiteral("#9A9EA8")).arg(11));
    auto *headerAction = new QWidgetAction(menu);
    // The action takes ownership of the label and the menu owns the action, so deleting the menu
    // frees both.
    headerAction->setDefaultWidget(header);
    headerAction->setEnabled(false);
    menu->addAction(headerAction);
    menu->addSeparator();

    const double d = m_durationSec;
    QString cameraWhy;
    const bool cameraOk = cameraInsertAllowed(t, &cameraWhy);
    QString iphoneWhy;
    const bool iphoneOk = iphoneInsertAllowed(t, &iphoneWhy);

    // An entry acts only on the take it was offered for, and only while
    // what it needs still holds.
    const QString sessionDir = m_sessionDir;
    // The helper may capture by reference because it is used only while the menu is being built.
    // The connected handler runs later and therefore holds copies. With the viewer as context
    // object, the connection ends if the viewer is destroyed.
    const auto addEntry = [&](const QString &text, const QString &icon, bool enabled, const QString &toolTip,
                              std::function<bool()> stillApplies, std::function<void()> act) {
        QAction *action = menu->addAction(QIcon(QStringLiteral(":/icons/stage/%1.svg").arg(icon)), text);
        action->setEnabled(enabled);
        if (!enabled && !toolTip.isEmpty())
            action->setToolTip(toolTip);
        connect(action, &QAction::triggered, this, [this, sessionDir, stillApplies, act] {
            // The menu runs its own event loop, so another take can open or the duration can go
            // while it is showing. Both are tested again at the moment of the click.
            if (m_sessionDir != sessionDir || m_sessionDir.isEmpty() || !stillApplies())
                return;
            act();
        });
    };
    const auto hasClip = [this] { return m_durationSec > 0; };
    const auto cameraApplies = [this, t] { return cameraInsertAllowed(t, nullptr); };
    const auto iphoneApplies = [this, t] { return iphoneInsertAllowed(t, nullptr); };

    // Zoom and blur use the time the menu was opened for. The camera, iPhone and banner entries
    // read the current playhead when triggered, and the moment handlers repeat their inside test
    // there.
    addEntry(tr("Zoom here"), QStringLiteral("zoom-in"), d > 0, QString(), hasClip,
             [this, t] { insertZoomAtPlayhead(t); });
    addEntry(tr("Blur a region"), QStringLiteral("blur"), d > 0, QString(), hasClip,
             [this, t] { insertBlurAtPlayhead(t); });
    addEntry(tr("Camera off from here"), QStringLiteral("eye-off"), cameraOk, cameraWhy, cameraApplies,
             [this] { onHideCamera(); });
    addEntry(tr("Feature the camera"), QStringLiteral("star"), cameraOk, cameraWhy, cameraApplies,
             [this] { onFeatureCamera(); });
    addEntry(tr("Text banner here"), QStringLiteral("text-banner"), d > 0, QString(), hasClip,
             [this] { onAddTextBanner(); });
    addEntry(tr("iPhone off from here"), QStringLiteral("eye-off"), iphoneOk, iphoneWhy, iphoneApplies,
             [this] { onHideIphone(); });
    addEntry(tr("Feature the iPhone"), QStringLiteral("star"), iphoneOk, iphoneWhy, iphoneApplies,
             [this] { onFeatureIphone(); });
    // Called once now to enable the entry and passed on to be called again when it is triggered.
    const auto snapshotApplies = [this] { return m_durationSec > 0 && !m_isSnapshotSession; };
    addEntry(tr("◇ Snapshot here"), QStringLiteral("screenshot"), snapshotApplies(), QString(), snapshotApplies,
             [this] { dropSnapshotAtPlayhead(); });
    return menu;
}

void SessionViewer::onInsertAtPlayhead(double t, const QPoint &anchor)
{
    if (!std::isfinite(t))
        return;
    // Counts the opening of the menu, even if nothing is chosen from it; the inserts report their
    // own use.
    emit featureUsed(QStringLiteral("insert_at_playhead"));
    // exec() blocks until the menu closes, and the pointer then deletes it. Since the viewer may
    // be gone by that time, no member may be touched after exec() returns.
    const std::unique_ptr<QMenu> menu(buildInsertMenu(t));
    menu->exec(anchor);
}

} // namespace velmarinth
