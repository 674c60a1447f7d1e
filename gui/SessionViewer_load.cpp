// Opening a take: finding its video, mounting its project or a default one,
// and writing the project back after the inspector's edits.
#include "gui/SessionViewer.h"

#include "gui/PlaybackControlBar.h"
#include "gui/TimelineBar.h"
#include "gui/stagekit/ClockText.h"
#include "media/SoftwareVideoWidget.h"
#include "recording/edit/CameraSegments.h"
#include "recording/edit/CursorTrack.h"
#include "recording/edit/ProjectFile.h"
#include "recording/edit/ProjectFromRecording.h"
#include "recording/edit/SessionLayout.h"
#include "recording/edit/SmartComposite.h"
#include "recording/render/LibavFrameSource.h"
#include "stage/CompositorPreview.h"
#include "stage/ExportSheet.h"
#include "stage/StageControlPanel.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QStorageInfo>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QTimer>

#include <algorithm>

#include <unistd.h>

namespace velmarinth {

namespace {

// The canonical path when `path` is a non-empty regular file inside the
// folder; empty otherwise.
QString viableMedia(const QString &dir, const QString &path)
{
    if (path.isEmpty())
        return {};
    const QString inside = recording::sessionMediaPath(dir, path);
    if (inside.isEmpty() || QFileInfo(inside).size() <= 0)
        return {};
    return inside;
}

// Whether the folder takes writes: not on a read-only disk, and writable
// for this user.
bool folderTakesWrites(const QString &dir)
{
    const QStorageInfo storage(dir);
    if (storage.isValid() && storage.isReadOnly())
        return false;
    return ::access(QFile::encodeName(dir).constData(), W_OK) == 0;
}

} // namespace

QString SessionViewer::findRecordingPath() const
{
    return findRecordingPath(m_sessionDir);
}

QString SessionViewer::findRecordingPath(const QString &dir)
{
    if (dir.isEmpty())
        return {};
    const recording::JsonObjectFile session = recording::readSessionJson(dir);
    const QJsonObject meta = session.object;
    if (meta.value(QStringLiteral("format")).toString() == QLatin1String("project")) {
        if (QString p = viableMedia(dir, recording::SessionLayout::recording()); !p.isEmpty()) {
            qCInfo(lcViewer) << "findRecordingPath: project → raw" << p;
            return p;
        }
    }
    if (QString p = viableMedia(dir, QStringLiteral("recording_polished.mp4")); !p.isEmpty()) {
        qCInfo(lcViewer) << "findRecordingPath: Smart Capture polished hit" << p;
        return p;
    }
    const QString stored = meta.value(QStringLiteral("mp4_path")).toString();
    if (!stored.isEmpty()) {
        if (QString p = viableMedia(dir, stored); !p.isEmpty()) {
            qCInfo(lcViewer) << "findRecordingPath: fallback 1 hit (session.json mp4_path)" << p;
            return p;
        }
        const QFileInfo info(stored);
        qCWarning(lcViewer) << "findRecordingPath: session.json mp4_path is not viable" << stored
                            << "exists=" << info.exists() << "size=" << info.size();
    }
    if (QString p = viableMedia(dir, recording::SessionLayout::recording()); !p.isEmpty()) {
        qCInfo(lcViewer) << "findRecordingPath: fallback 2 hit (recording.mp4 in session dir)" << p;
        return p;
    }
    for (const char *name : {"_video_only.mp4", "session.mp4", "video.mp4", "output.mp4"}) {
        if (QString p = viableMedia(dir, QString::fromLatin1(name)); !p.isEmpty()) {
            qCWarning(lcViewer) << "findRecordingPath: fallback 3 hit (alternate name)" << name
                                << "— recording.mp4 was missing; merge probably failed";
            return p;
        }
    }
    QString best;
    qint64 bestSize = 0;
    const QDir folder(dir);
    const QFileInfoList entries = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        if (!entry.fileName().endsWith(QLatin1String(".mp4"), Qt::CaseInsensitive))
            continue;
        const QString p = viableMedia(dir, entry.fileName());
        if (p.isEmpty())
            continue;
        const qint64 size = QFileInfo(p).size();
        if (size > bestSize) {
            best = p;
            bestSize = size;
        }
    }
    if (!best.isEmpty()) {
        qCWarning(lcViewer) << "findRecordingPath: fallback 4 hit (largest *.mp4 in dir)" << best << "size="
                            << bestSize;
        return best;
    }
    qCWarning(lcViewer) << "findRecordingPath: NO viable mp4 found in" << dir
                        << "— treating as snapshot-only session" << "(directory contents:"
                        << folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Unsorted) << ")";
    return {};
}

QString SessionViewer::captureModeLabel(const QString &mode, bool toolsBaked)
{
    if (mode == QLatin1String("iphone"))
        return toolsBaked ? QStringLiteral("iPhone · tools baked in") : QStringLiteral("iPhone");
    if (mode == QLatin1String("desktop_iphone"))
        return QStringLiteral("Desktop + iPhone");
    if (mode == QLatin1String("screen") || mode == QLatin1String("desktop"))
        return QStringLiteral("Screen");
    return {};
}

void SessionViewer::loadSession(const QString &dir)
{
    if (m_loading) {
        // A media wait is under way inside an earlier load: this folder is
        // opened as soon as that load returns.
        m_deferredLoad = true;
        m_deferredUnload = false;
        m_deferredDir = dir;
        return;
    }
    m_loading = true;
    QPointer<SessionViewer> alive(this);

    // Text still being typed in the inspector belongs to the take on screen.
    flushInspectorEdits();
    flushPendingSave();
    // A GIF bake waiting for the controller is of the take going away.
    resetExportForUnload();
    resetSessionState();
    m_sessionDir = dir;
    m_readOnlySession = !dir.isEmpty() && QFileInfo(dir).isDir() && !folderTakesWrites(dir);
    if (m_readOnlySession)
        qCInfo(lcViewer) << "the take's folder takes no writes; edits are refused:" << dir;
    watchSessionFolder(dir);

    int canvasW = 0;
    int canvasH = 0;
    const recording::JsonObjectFile file = recording::readSessionJson(dir);
    const bool sessionRead = file.state == recording::JsonObjectFile::State::Object;
    if (sessionRead) {
        const QJsonObject meta = file.object;
        // A length a copied or hand-edited file gives that no take can have
        // (negative) counts as not known, as a missing one does.
        m_durationSec = std::max(0.0, meta.value(QStringLiteral("duration")).toDouble());
        const QString rawStart = meta.value(QStringLiteral("start_time")).toString();
        m_startTime = QDateTime::fromString(rawStart, Qt::ISODateWithMs);
        const QString startText =
            m_startTime.isValid() ? m_startTime.toLocalTime().toString(QStringLiteral("dd MMM yyyy, HH:mm")) : rawStart;
        const QStringList parts = meta.value(QStringLiteral("canvas")).toString().split(QLatin1Char('x'));
        if (parts.size() == 2) {
            canvasW = parts.at(0).toInt();
            canvasH = parts.at(1).toInt();
        }
        QString device = meta.value(QStringLiteral("device")).toString();
        if (device.isEmpty())
            device = meta.contains(QStringLiteral("source")) ? QStringLiteral("desktop") : QStringLiteral("iphone");
        emit deviceResolved(device);
        if (!alive)
            return;
        QString line = QStringLiteral("%1 · %2").arg(formatClock(m_durationSec), startText);
        if (meta.value(QStringLiteral("is_edited")).toBool())
            line += QStringLiteral(" · Edited");
        m_metaLabel->setText(line);
        m_metaLabel->setAccessibleName(QStringLiteral("Session metadata: %1").arg(line));
        m_captureModeCaption = captureModeLabel(meta.value(QStringLiteral("capture_mode")).toString(),
                                                meta.value(QStringLiteral("tools_baked")).toBool());
    } else {
        // Whatever the previous take said is not this one's.
        m_metaLabel->clear();
        m_metaLabel->setAccessibleName(QString());
    }

    m_compositeMounted = false;
    m_unplayableRecording = false;
    m_projectMounted = tryMountProject(dir);
    if (!alive)
        return;
    const QString path = m_projectMounted ? QString() : findRecordingPath();
    const bool mounted = !m_projectMounted && !path.isEmpty() && mountRecordingFile(path);
    if (!alive)
        return;
    m_isSnapshotSession = !m_projectMounted && !mounted;
    if (m_isSnapshotSession)
        handInspectorProject();
    qCInfo(lcViewer) << "loadSession dir=" << dir << "project=" << m_projectMounted
                     << "compositor=" << (mounted || m_projectMounted)
                     << "mp4Path=" << (path.isEmpty() ? QStringLiteral("<none>") : path)
                     << "isSnapshotSession=" << m_isSnapshotSession;
    if (m_isSnapshotSession) {
        if (m_hostWidget)
            m_hostWidget->hide();
        placeholderWidget()->show();
        m_placeholderTitle->setText(m_unplayableRecording ? tr("This session's recording could not be played")
                                                          : QStringLiteral("This is a snapshot session — no recording"));
        placeholderWidget()->raise();
    }
    loadTimelineEvents();
    loadRecap();
    loadSummary();
    loadPinTimes();

    const double timelineDuration = qMax(m_durationSec, 0.1);
    m_timeline->setDuration(timelineDuration);
    m_timeline->clearMedia();
    // Clearing the media took the click ticks with it.
    loadClickTimes();
    m_timeline->setSelectedMarker(-1);
    // The timeline asks for thumbnails itself once its view settles; the
    // waveform is asked for once per take.
    emit m_timeline->audioPeaksNeeded();
    if (!alive)
        return;
    m_timeline->notifyViewChanged();
    m_timeline->update();
    m_timeline->setPlayhead(0);
    m_transport->positionSec = 0;
    m_transport->durationSec = m_durationSec;
    m_transport->refreshTimeLabel();
    m_transport->setPlaying(false);
    applySessionChrome();
    // The page's current view decides the arrangement (and the lanes) too.
    setShowEditor(m_guideMode);
    loadSessionMarkers();
    rebuildKeyframeStrip();
    refreshRecapCard();
    captionsFromSnapshotsOnLoad();

    m_canvasWidth = canvasW;
    m_canvasHeight = canvasH;
    refreshClipSummary();
    updateFileLabel();
    emit sessionMetadataReady(m_durationSec, canvasW, canvasH);
    if (!alive)
        return;
    setFocus(Qt::OtherFocusReason);
    scheduleKeyframeCoachmark();
    // A fresh take's snapshots are still arriving from its analysis.
    startAnalysisPoll();

    m_loading = false;
    if (m_deferredUnload) {
        m_deferredUnload = false;
        unloadSession();
    } else if (m_deferredLoad) {
        m_deferredLoad = false;
        loadSession(m_deferredDir);
    }
}

void SessionViewer::unloadSession()
{
    if (m_loading) {
        m_deferredUnload = true;
        m_deferredLoad = false;
        return;
    }
    if (!m_beingDestroyed)
        flushInspectorEdits();
    flushPendingSave();
    // Also on the viewer's end, which skips the state reset below: a command
    // the service still runs for it is stopped.
    cancelDirectorRequests();
    resetExportForUnload();
    if (m_compositor) {
        m_compositor->pause();
    }
    // The sheet speaks of the take going away.
    if (!m_beingDestroyed && m_exportSheet && m_exportSheet->isVisible())
        m_exportSheet->dismiss();
    // A later session never resumes what this one paused.
    m_resumePending = false;
    if (!m_beingDestroyed) {
        resetSessionState();
    } else {
        // Nothing the service answers later may reach a viewer being taken
        // down.
        cancelViewerAiRequests();
        stopAnalysisPoll();
    }
    m_playing = false;
    m_compositeMounted = false;
    m_projectMounted = false;
    m_isSnapshotSession = false;
    m_sessionDir.clear();
    m_readOnlySession = false;
    watchSessionFolder(QString());
    cancelMediaJobs();
    m_recordingPath.clear();
    if (m_beingDestroyed)
        return;
    if (m_hostWidget)
        m_hostWidget->hide();
    if (m_placeholder)
        m_placeholder->hide();
    m_metaLabel->clear();
    m_timeline->clearMedia();
    updateFileLabel();
    setEditorChromeHidden(true);
}

bool SessionViewer::tryMountProject(const QString &dir)
{
    const recording::JsonObjectFile file = recording::readSessionJson(dir);
    if (file.object.value(QStringLiteral("format")).toString() != QLatin1String("project"))
        return false;
    recording::SmartProject project;
    QString error;
    if (!recording::loadProject(dir, project, &error)) {
        qCWarning(lcViewer) << "project.json not mounted:" << error;
        return false;
    }
    const QString screen = viableMedia(dir, project.sources.screen.isEmpty() ? recording::SessionLayout::recording()
                                                                             : project.sources.screen);
    if (screen.isEmpty()) {
        qCWarning(lcViewer) << "project's screen recording is missing or outside the session:"
                            << project.sources.screen;
        return false;
    }
    m_project = project;
    m_cursorSamples.clear();
    if (m_project.smartCapture)
        recording::readCursorSamples(dir, m_cursorSamples);
    inspector()->setSessionFolder(dir);
    handInspectorProject();
    syncTimelineFromProject();
    recording::SmartProject copy = m_project;
    QList<recording::CursorSample> cursor = m_cursorSamples;
    return finishCompositorMount(screen, recording::SmartComposite(std::move(copy), std::move(cursor)));
}

bool SessionViewer::mountRecordingFile(const QString &path)
{
    if (path.isEmpty() || !QFileInfo::exists(path))
        return false;
    recording::SmartProject project;
    project.sources.screen = QFileInfo(path).fileName();
    m_project = project;
    m_cursorSamples.clear();
    inspector()->setSessionFolder(m_sessionDir);
    handInspectorProject();
    syncTimelineFromProject();
    recording::SmartProject copy = m_project;
    QList<recording::CursorSample> cursor;
    return finishCompositorMount(path, recording::SmartComposite(std::move(copy), std::move(cursor)));
}

bool SessionViewer::finishCompositorMount(const QString &screenPath, const recording::SmartComposite &composite)
{
    QWidget *host = compositorHost();
    if (!m_compositor)
        m_compositor = std::make_unique<stage::CompositorPreview>(host);
    QPointer<SessionViewer> alive(this);
    m_compositor->load(screenPath, QString(), composite);
    if (!alive)
        return false;
    if (m_compositor->mediaFailed()) {
        // A cut or oversized file would leave a black stage that never
        // plays: the take is shown as one without a playable recording.
        qCWarning(lcViewer) << "recording could not be played:" << screenPath;
        m_unplayableRecording = true;
        return false;
    }
    applyCameraSegmentsToPreview();
    if (m_project.iphone.enabled && !m_project.iphone.path.isEmpty()) {
        const QString phone = recording::sessionMediaPath(m_sessionDir, m_project.iphone.path);
        if (!phone.isEmpty())
            m_compositor->setIphoneLayer(phone, m_project.iphone.offsetMs / 1000.0);
    }
    m_durationSec = m_compositor->duration();
    m_frameRate = recording::LibavFrameSource::probe(screenPath).frameRate;
    if (m_project.duration <= 0)
        m_project.duration = m_durationSec;
    if (m_project.geometry.videoW < 1 || m_project.geometry.videoH < 1) {
        const QSize size = m_compositor->videoSize();
        if (size.width() > 0 && size.height() > 0) {
            m_project.geometry.videoW = size.width();
            m_project.geometry.videoH = size.height();
        }
    }
    QPointer<SessionViewer> self(this);
    m_compositor->setOnFrame([self](double t) {
        if (self)
            self->onPreviewFrame(t);
    });
    host->show();
    host->raise();
    m_videoSurface->hide();
    if (m_placeholder)
        m_placeholder->hide();
    m_compositeMounted = true;
    m_recordingPath = screenPath;
    return true;
}

void SessionViewer::applyCameraSegmentsToPreview()
{
    if (!m_compositor)
        return;
    std::vector<recording::CameraSegmentFile> segments;
    if (!m_project.sources.camera.isEmpty() || m_project.camera.enabled)
        segments = recording::existingCameraSegments(m_project.camera, m_sessionDir, m_project.sources.camera);
    m_compositor->setCameraSegments(segments);
}

void SessionViewer::syncTimelineFromProject()
{
    refreshLanes();
    loadClickTimes();
}

void SessionViewer::refreshLanes()
{
    // Every change of the lanes changes the edits the header counts.
    refreshClipSummary();
    if (!m_timeline)
        return;
    QList<TimelineBar::Span> zooms;
    QList<double> levels;
    for (const recording::ZoomSegment &z : m_project.zoom.segments) {
        zooms.append({z.startMs / 1000.0, z.endMs / 1000.0});
        levels.append(z.level);
    }
    m_timeline->setSpans(EditObjectKind::Zoom, zooms);
    QList<TimelineBar::Span> blurs;
    for (const recording::BlurItem &b : m_project.blurs)
        blurs.append({b.startMs / 1000.0, b.endMs / 1000.0});
    m_timeline->setSpans(EditObjectKind::Blur, blurs);
    QList<TimelineBar::Span> marks;
    for (const recording::AnnotationSpan &a : m_project.annotations)
        marks.append({a.startMs / 1000.0, a.endMs / 1000.0});
    m_timeline->setSpans(EditObjectKind::Annotation, marks);
    const auto moments = [](const QList<recording::CameraSpan> &spans) {
        QList<recording::TimelineSegment> out;
        for (const recording::CameraSpan &s : spans)
            out.append({s.start / 1000.0, s.end / 1000.0, s.mode});
        return out;
    };
    m_timeline->setSegments(EditObjectKind::CameraMoment, moments(m_project.camera.spans));
    m_timeline->setSegments(EditObjectKind::IphoneMoment, moments(m_project.iphone.spans));
    QList<recording::TimelineSegment> banners;
    for (const recording::CaptionItem &c : m_project.captions)
        banners.append({c.tStart, c.tEnd, c.text});
    m_timeline->setSegments(EditObjectKind::TextBanner, banners);
    m_timeline->setZoomLevels(levels);
    syncCameraLane();
    m_timeline->setIphoneEnabled(m_project.iphone.enabled);
    m_timeline->setIphoneOffset(m_project.iphone.offsetMs / 1000.0);
}

void SessionViewer::syncCameraLane()
{
    m_timeline->setCameraEnabled(m_project.camera.enabled);
    QList<TimelineBar::Span> coverage;
    for (const recording::CameraSegmentFile &s : recording::normalizedCameraSegments(m_project.camera))
        coverage.append({s.offsetMs / 1000.0, s.endMs >= 1 ? s.endMs / 1000.0 : -1.0});
    if (coverage.isEmpty())
        coverage.append({std::max<qint64>(m_project.camera.offsetMs, 0) / 1000.0, -1.0});
    m_timeline->setCameraSegments(coverage);
}

// --- saving -------------------------------------------------------------------

void SessionViewer::saveEditsToProject()
{
    // A folder without video has nothing to promote, and a take whose video
    // is not on screen yet has no project to speak of.
    if (m_sessionDir.isEmpty() || m_isSnapshotSession || !m_compositeMounted || !m_saveTimer)
        return;
    if (m_readOnlySession) {
        refuseReadOnlyEdit();
        return;
    }
    // The first hand edit makes a plain take a smart project: only a smart
    // project's banners, zooms and blurs are drawn, in the preview as in an
    // export, so from this edit on the take shows what was added to it.
    const bool wasSmart = m_project.smartCapture;
    m_project.smartCapture = true;
    if (!m_projectMounted) {
        if (m_project.duration <= 0)
            m_project.duration = m_durationSec;
        if (m_project.sources.screen.isEmpty())
            m_project.sources.screen = QStringLiteral("recording.mp4");
        // The take becomes a project on disk now, not a quarter second
        // later: a plain take whose first edit is lost to a crash or a
        // switch in that time would open plain again. project.json is
        // written before session.json names it (saveNow). A failed write
        // leaves the take plain, and the next edit tries again.
        if (saveNow())
            qCInfo(lcViewer) << "plain session promoted to project on first manual edit" << m_sessionDir;
    }
    if (!wasSmart && m_compositor)
        pushProjectToPreview();
    m_saveTimer->start();
}

void SessionViewer::discardPendingSave()
{
    if (m_saveTimer)
        m_saveTimer->stop();
    // Nor is a failed save tried again over what the controller wrote.
    m_saveError.clear();
}

void SessionViewer::flushPendingSave()
{
    // A save that failed (a full disk) left the edits only in memory: the
    // take's close or switch tries once more, so that edits made before
    // room was freed are not dropped without a word.
    if (!m_saveTimer || (!m_saveTimer->isActive() && m_saveError.isEmpty()))
        return;
    m_saveTimer->stop();
    saveNow();
}

bool SessionViewer::saveNow()
{
    if (m_sessionDir.isEmpty() || m_isSnapshotSession)
        return false;
    QString error;
    // session.json names the project only once the project is on disk, so a
    // failed write never leaves a take pointing at a missing project.
    // A drag still under way is saved where the object stood before it.
    bool ok = m_dragOrigin.kind != 0 ? recording::saveProject(m_sessionDir, projectForSave(), &error)
                                     : recording::saveProject(m_sessionDir, m_project, &error);
    if (ok)
        ok = recording::markSessionAsProject(m_sessionDir, &error);
    if (ok) {
        m_projectMounted = true;
        m_saveError.clear();
    } else {
        m_saveError = error.isEmpty() ? tr("The project could not be saved.") : error;
        qCWarning(lcViewer) << "project save failed in" << m_sessionDir << ":" << m_saveError;
        if (m_inspector)
            m_inspector->setEditingLabel(tr("Not saved: %1").arg(m_saveError));
    }
    emit projectSaved(ok);
    return ok;
}

// --- the take's folder: read-only, or gone ----------------------------------------

void SessionViewer::refuseReadOnlyEdit()
{
    const QString message = tr("This session can't be changed: its folder %1 is read-only.").arg(m_sessionDir);
    if (m_inspector)
        m_inspector->setEditingLabel(message);
    if (m_readOnlyRefusalPending)
        return;
    m_readOnlyRefusalPending = true;
    // After the inspector's signal has returned: the take is shown again as
    // it is on disk, where the playhead was.
    QTimer::singleShot(0, this, [this, dir = m_sessionDir, message] {
        if (m_sessionDir != dir) {
            m_readOnlyRefusalPending = false;
            return;
        }
        const double at = m_positionSec;
        loadSession(dir);
        m_readOnlyRefusalPending = false;
        if (m_sessionDir != dir)
            return;
        if (at > 0)
            seekTo(at);
        if (m_inspector)
            m_inspector->setEditingLabel(message);
        showToast(message, false);
    });
}

void SessionViewer::watchSessionFolder(const QString &dir)
{
    if (!m_folderWatcher) {
        if (dir.isEmpty())
            return;
        m_folderWatcher = new QFileSystemWatcher(this);
        connect(m_folderWatcher, &QFileSystemWatcher::directoryChanged, this, &SessionViewer::onSessionFolderChanged);
    }
    const QStringList watched = m_folderWatcher->directories();
    if (!watched.isEmpty())
        m_folderWatcher->removePaths(watched);
    if (!dir.isEmpty() && QFileInfo(dir).isDir())
        m_folderWatcher->addPath(dir);
}

void SessionViewer::onSessionFolderChanged(const QString &path)
{
    if (m_sessionDir.isEmpty() || QDir::cleanPath(path) != QDir::cleanPath(m_sessionDir)
        || QFileInfo(m_sessionDir).isDir())
        return;
    const QString dir = m_sessionDir;
    qCWarning(lcViewer) << "the open take's folder is gone:" << dir;
    // Nothing can be written there any more: a pending or failed save is
    // dropped, not tried into a folder that would be made anew.
    discardPendingSave();
    unloadSession();
    emit sessionFolderLost(tr("The session's folder was removed: %1").arg(dir));
    emit closed();
}

} // namespace velmarinth
