/*
 * Builds the page that plays one take and keeps its picture, timeline and transport row on a
 * single playhead. User seeks go through onSeek and the preview's own frames through
 * onPreviewFrame; both store m_positionSec, update the timeline and transport, then emit
 * positionUpdated, which the viewer also listens to for its selection and outlines. Play, pause
 * and the automatic stops share m_playing, the trim pair (negative means not set) and
 * m_playUntilSec. Construction runs in a fixed order, setupUi before the wiring, while the
 * inspector is built only when first asked for. Leaving the page unloads the take before closed()
 * is emitted.
 */
#include "gui/SessionViewer.h"

#include "gui/PlaybackControlBar.h"
#include "gui/TimelineBar.h"
#include "media/SoftwareVideoWidget.h"
#include "recording/edit/SmartComposite.h"
#include "recording/export/VideoExporter.h"
#include "stage/CompositorPreview.h"
#include "stage/ExportSheet.h"
#include "stage/PreviewChrome.h"
#include "stage/StageControlPanel.h"

#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QStackedLayout>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

namespace velmarinth {

// This macro defines the category function in this source file only; the static lcViewer() lets
// code elsewhere log under the same category.
Q_LOGGING_CATEGORY(lcSessionViewer, "velmarinth.viewer")

const QLoggingCategory &SessionViewer::lcViewer()
{
    return lcSessionViewer();
}

// The video surface and its chrome are made before setupUi, which places the surface in the
// picture area. wirePicture comes after setupUi because it connects to m_timeline.
SessionViewer::SessionViewer(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    m_videoSurface = new SoftwareVideoWidget(nullptr);
    m_videoSurface->setCursor(Qt::ArrowCursor);
    m_videoSurface->setToolTip(tr("Click the frame to drop a snapshot here  (K)"));
    m_softwareChrome = makeSoftwarePreviewChrome(m_videoSurface);
    // Without tracking, Qt reports mouse moves only while a button is held, so hovering over the
    // picture would go unnoticed.
    m_videoSurface->setMouseTracking(true);
    setupUi();
    wirePins();
    wirePicture();
}

SessionViewer::~SessionViewer()
{
    m_beingDestroyed = true;
    // A plain copy of the recording still running stops; its partial file
    // goes.
    cancelPlainCopy();
    unloadSession();
    // After setupUi the surface is a child of m_videoArea and is deleted with it; only a surface
    // without a parent has to be deleted by hand.
    if (!m_videoSurface->parent())
        delete m_videoSurface;
    // The compositor's chrome holds the address of m_compositor, so it goes first. Left to the
    // members' own destruction, which runs in reverse order of declaration, the compositor would
    // go before its chrome.
    m_compositorChrome.reset();
    m_softwareChrome.reset();
    m_compositor.reset();
}

void SessionViewer::wirePicture()
{
    m_previewClock = steadyClock();
    m_previewTimer = new QTimer(this);
    m_previewTimer->setSingleShot(true);
    m_previewTimer->setInterval(33);
    connect(m_previewTimer, &QTimer::timeout, this, &SessionViewer::onPreviewTimer);
    // Either widget can be the one showing the picture, so eventFilter watches both.
    m_videoSurface->installEventFilter(this);
    compositorHost()->installEventFilter(this);
    connect(m_timeline, &TimelineBar::laneClicked, this, &SessionViewer::onLaneClicked);
    // The connection is direct, so these updates are done before the emit in onSeek or
    // onPreviewFrame returns. They run on every frame played, so anything added here has to stay
    // cheap.
    connect(this, &SessionViewer::positionUpdated, this, [this] {
        syncMomentSelection();
        syncPlayheadMarks();
        updateAnnotationOverlay();
        // A camera's outline follows its moves; a blur's handles show only
        // within its time.
        if (m_cameraSection || m_iphoneSection || m_selectedBanner >= 0 || m_selectedBlur >= 0)
            refreshPictureOutlines();
    });
}

void SessionViewer::setupUi()
{
    setObjectName(QStringLiteral("stageReviewSurface"));
    // A plain QWidget subclass paints a style sheet background only with this attribute; the
    // object name in the rule keeps the colour off the child widgets.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#stageReviewSurface { background-color: %1; }").arg(QStringLiteral("#15161B")));
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 12);
    outer->setSpacing(12);

    auto *column = new QVBoxLayout;
    column->setSpacing(8);
    column->addWidget(buildMetaRow(this));

    m_videoArea = new QWidget(this);
    m_videoArea->setObjectName(QStringLiteral("stageRecapShell"));
    m_videoArea->setMinimumSize(320, 180);
    auto *stack = new QStackedLayout(m_videoArea);
    // StackAll lays the three pages over each other, so each is shown or hidden by its own
    // visibility. The default mode would show only the current page.
    stack->setStackingMode(QStackedLayout::StackAll);
    m_videoSurface->setParent(m_videoArea);
    stack->addWidget(m_videoSurface);
    m_videoSurface->hide();
    // compositorHost() creates the host as a child of the viewer; adding it to the stack moves it
    // into m_videoArea.
    stack->addWidget(compositorHost());
    stack->addWidget(placeholderWidget());
    column->addWidget(m_videoArea, 1);

    auto *plateFrame = new QFrame(this);
    plateFrame->setObjectName(QStringLiteral("stageTransportPlate"));
    // The first rule makes the widgets inside the plate transparent; the rule with the object name
    // is more specific, so it still gives the plate itself its colour.
    plateFrame->setStyleSheet(QStringLiteral("QWidget { background: transparent; }"
                                             "QFrame#stageTransportPlate {  background-color: %1;  border: none;  "
                                             "border-top: 1px solid %2;}")
                                  .arg(QStringLiteral("#1B1D23"), QStringLiteral("#2B2D34")));
    m_transportPlate = plateFrame;
    auto *plate = new QVBoxLayout(m_transportPlate);
    plate->setContentsMargins(0, 0, 0, 0);
    plate->setSpacing(4);
    m_transport = new PlaybackControlBar(m_transportPlate);
    m_timeline = new TimelineBar(m_transportPlate);
    plate->addWidget(m_transport);
    plate->addWidget(m_timeline);
    column->addWidget(m_transportPlate);
    column->addWidget(buildSnapshotShelf(this));
    outer->addLayout(column, 1);

    wireTransport();
    connect(m_timeline, &TimelineBar::seekRequested, this, &SessionViewer::onSeek);
    connect(m_timeline, &TimelineBar::scrubSeek, this, &SessionViewer::onScrubSeek);
    // While this flag is set onPreviewFrame ignores frames, so a late one cannot pull the playhead
    // away from the user's drag.
    connect(m_timeline, &TimelineBar::scrubBegan, this, [this] { m_scrubbing = true; });
    connect(m_timeline, &TimelineBar::scrubEnded, this, [this] { m_scrubbing = false; });
    wireInserts();
    wireLanes();
    wireTimelineMedia();
    wireSnapshotModel();
    restoreEditorPreferences();
    // Needs the header labels, transport, timeline and plate, so it follows their creation.
    setEditorChromeHidden(true);
    buildRecapCard();
}

QWidget *SessionViewer::buildMetaRow(QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    const QString style =
        QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; border: none; }");
    m_metaLabel = new QLabel(row);
    m_metaLabel->setStyleSheet(style.arg(QStringLiteral("#9A9EA8")).arg(12));
    m_titleLabel = new QLabel(row);
    m_titleLabel->setStyleSheet(
        QStringLiteral(
            "QLabel { color: %1; font-size: %2px; font-weight: 600; background: transparent; border: none; }")
            .arg(QStringLiteral("#F4F5F8"))
            .arg(12));
    m_fileLabel = new QLabel(row);
    m_fileLabel->setObjectName(QStringLiteral("stageRecordingFile"));
    // The name comes from the take's folder, which may have been sent.
    m_fileLabel->setTextFormat(Qt::PlainText);
    m_fileLabel->setStyleSheet(
        QStringLiteral(
            "QLabel { color: %1; font-size: %2px; font-weight: 600; background: transparent; border: none; }")
            .arg(QStringLiteral("#F4F5F8"))
            .arg(12));
    m_fileLabel->hide();
    layout->addWidget(m_metaLabel);
    layout->addWidget(m_titleLabel);
    layout->addWidget(m_fileLabel);
    layout->addStretch();
    return row;
}

void SessionViewer::updateFileLabel()
{
    // Without a take, or in a snapshot session, the folder is not searched and the label is
    // cleared like one without a recording.
    const QString path = m_sessionDir.isEmpty() || m_isSnapshotSession ? QString() : findRecordingPath();
    if (path.isEmpty()) {
        m_fileLabel->clear();
        m_fileLabel->setAccessibleName(QString());
        m_fileLabel->hide();
        return;
    }
    const QFileInfo file(path);
    // A megabyte here is 1024 * 1024 bytes: a file of 15728640 bytes reads "15.0".
    const QString megabytes = QString::number(double(file.size()) / 1048576.0, 'f', 1);
    // Both values go into one arg() call, which replaces them in a single pass. With chained calls
    // a file name containing "%2" would have the size put into it.
    m_fileLabel->setText(QStringLiteral("%1 \u00B7 %2 MB").arg(file.fileName(), megabytes));
    m_fileLabel->setAccessibleName(
        QStringLiteral("Recording file: %1, %2 megabytes.").arg(file.fileName(), megabytes));
    m_fileLabel->setVisible(!m_guideMode);
}

QString SessionViewer::metaText() const
{
    return m_metaLabel->text();
}

void SessionViewer::setClipTitle(const QString &title)
{
    m_titleLabel->setText(title);
    refreshClipSummary();
}

QWidget *SessionViewer::compositorHost()
{
    // setupUi makes the host, so later calls return that same widget and can safely be repeated.
    if (m_hostWidget)
        return m_hostWidget;
    m_hostWidget = new QWidget(this);
    m_hostWidget->setObjectName(QStringLiteral("smartCompositorHost"));
    m_hostWidget->setStyleSheet(
        QStringLiteral("#smartCompositorHost { background-color: %1; }").arg(QStringLiteral("#131419")));
    m_hostWidget->setAttribute(Qt::WA_StyledBackground);
    m_hostWidget->hide();
    m_hostWidget->setMouseTracking(true);
    // Passes the address of the owning pointer, not the compositor: m_compositor is still null
    // when setupUi first gets here.
    m_compositorChrome = makeCompositorPreviewChrome(m_hostWidget, &m_compositor);
    return m_hostWidget;
}

stage::StageControlPanel *SessionViewer::inspector()
{
    if (m_inspector)
        return m_inspector;
    m_inspector = new stage::StageControlPanel(this);
    if (m_guideMode)
        m_inspector->setGuideMode(true);
    wireInspector();
    wireLaneInspector();
    wireSnapshotInspector();
    wirePolishInspector();
    wirePictureInspector();
    // What the viewer was told before the inspector existed.
    m_inspector->setTime(m_positionSec);
    refreshClipSummary();
    // The viewer's own layout is the row made in setupUi; the inspector goes after the column, at
    // its right.
    if (auto *row = qobject_cast<QHBoxLayout *>(layout()))
        row->addWidget(m_inspector);
    // Emitted last, so a host that moves the inspector elsewhere receives it wired and filled.
    emit inspectorMade(m_inspector);
    return m_inspector;
}

GuideInspectorInterface *SessionViewer::controlPanel()
{
    // Asking for the panel creates the inspector if there is none yet; use hasInspector() to check
    // without that cost.
    return inspector();
}

void SessionViewer::setEditorChromeHidden(bool hidden)
{
    m_transport->setVisible(!hidden);
    m_timeline->setVisible(!hidden);
    m_transportPlate->setVisible(!hidden);
    m_titleLabel->setVisible(!hidden);
    m_metaLabel->setVisible(!hidden);
    m_fileLabel->setVisible(!hidden && !m_fileLabel->text().isEmpty());
}

// Each call puts away at most one layer: with both open, the first closes the sheet and the next
// the drawer. False tells the caller that nothing was closed.
bool SessionViewer::dismissOverlay()
{
    // The sheet lies over everything, the drawer included: it goes first.
    if (m_exportSheet && m_exportSheet->isVisible()) {
        m_exportSheet->dismiss();
        return true;
    }
    if (m_inspector && m_inspector->isDirectorOpen()) {
        m_inspector->setDirectorOpen(false);
        return true;
    }
    return false;
}

void SessionViewer::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
}

// --- playback and trim ------------------------------------------------------

void SessionViewer::onPlayPause()
{
    if (!m_compositor || !m_compositeMounted)
        return;
    // Stamped on pause as well as on play, with the same clock the pin guards use.
    m_lastPlayPauseAt = m_pinClock();
    // The user takes over: a stop an edit's preview set no longer applies.
    m_playUntilSec = -1;
    if (m_playing) {
        m_compositor->pause();
        m_playing = false;
    } else {
        // A negative trim means that end is not set, so the range falls back to the start or the
        // duration of the take. With a trim of 2 to 6 s, playback that stopped at 6 starts again
        // at 2, since 6 is not below 5.999.
        const double start = m_trimIn >= 0 ? m_trimIn : 0.0;
        const double end = m_trimOut >= 0 ? m_trimOut : m_durationSec;
        // A playhead outside the kept range starts over at its beginning.
        if (m_positionSec < start || m_positionSec >= end - 0.001)
            onSeek(start);
        m_compositor->play();
        m_playing = true;
    }
    m_transport->setPlaying(m_playing);
}

void SessionViewer::pauseAndRemember()
{
    // A snapshot session has no playback to come back to.
    if (m_isSnapshotSession || !m_playing)
        return;
    // onPlayPause toggles, and m_playing is known to be true here, so this can only pause. A
    // second call while paused returns above and leaves the pending resume in place.
    onPlayPause();
    m_resumePending = true;
}

void SessionViewer::pausePlayback()
{
    // Unlike pauseAndRemember, this leaves m_resumePending as it was, so the pause itself asks for
    // no later resume.
    if (m_playing)
        onPlayPause();
}

void SessionViewer::resumeIfPaused()
{
    // The request is used up even when playback is not started below, so an old one cannot start
    // it later.
    const bool pending = m_resumePending;
    m_resumePending = false;
    // Something else may have started playback meanwhile (the Guide view
    // resumes what it paused): starting it again would toggle it off.
    if (!pending || m_isSnapshotSession || m_playing)
        return;
    onPlayPause();
}

void SessionViewer::seekTo(double seconds)
{
    onSeek(seconds);
}

void SessionViewer::onSeek(double seconds)
{
    // A seek ends an edit's preview; its stop would otherwise end the next
    // playback at once, or at a moment that no longer means anything.
    m_playUntilSec = -1;
    // The inner qMax keeps the upper bound from falling below the lower one; while the duration is
    // 0 every seek lands on 0. The trim is not applied here: with an end at 6 s, a seek to 8 while
    // playing is stopped by the next frame and moved back to 6.
    m_positionSec = qBound(0.0, seconds, qMax(m_durationSec, 0.0));
    if (m_compositor && m_compositeMounted)
        m_compositor->seek(m_positionSec);
    m_timeline->setPlayhead(m_positionSec);
    m_transport->positionSec = m_positionSec;
    m_transport->refreshTimeLabel();
    // Comes last because the listeners read m_positionSec and expect the timeline to agree with
    // it.
    emit positionUpdated(m_positionSec);
}

void SessionViewer::onScrubSeek(double seconds)
{
    onSeek(seconds);
}

void SessionViewer::onPreviewFrame(double t)
{
    // The stop checks below are skipped too, so a stop falling due during a drag waits for the
    // first frame after it.
    if (m_scrubbing)
        return;
    m_positionSec = t;
    // The millisecond of tolerance lets a frame at 5.9995 s count as reaching a stop at 6.
    // Clearing m_playing makes the trim check below pass over, so the playhead stays on this
    // frame.
    if (m_playing && m_playUntilSec >= 0 && t >= m_playUntilSec - 0.001) {
        m_playUntilSec = -1;
        m_compositor->pause();
        m_playing = false;
        m_transport->setPlaying(false);
    }
    if (m_playing) {
        const double end = m_trimOut >= 0 ? m_trimOut : m_timeline->duration();
        if (t >= end - 0.001) {
            m_compositor->pause();
            // Cleared before the seek, so a frame that the seek brings back here does not enter
            // this block again.
            m_playing = false;
            // A frame usually lands slightly off the end: at 6.02 s with an end of 6, the playhead
            // and the picture both go back to 6.
            m_positionSec = end;
            m_compositor->seek(end);
            m_transport->setPlaying(false);
        }
    }
    m_timeline->setPlayhead(m_positionSec);
    m_transport->positionSec = m_positionSec;
    m_transport->durationSec = m_durationSec;
    m_transport->refreshTimeLabel();
    emit positionUpdated(m_positionSec);
}

void SessionViewer::onClose()
{
    // As Escape closes it: players, poll and jobs stopped, the export sheet
    // gone, a pending save written; whoever hears "closed" finds no take.
    unloadSession();
    emit closed();
}

void SessionViewer::onBrowseSessions()
{
    // The take is gone before closed() goes out, so its listeners find the viewer empty. The timer
    // has the viewer as its context and does not fire if the viewer is deleted first.
    unloadSession();
    emit closed();
    // After the page has left the take: the list opens over the console.
    QTimer::singleShot(0, this, [this] { emit browseSessionsRequested(); });
}

} // namespace velmarinth
