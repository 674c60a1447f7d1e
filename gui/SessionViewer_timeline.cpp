// The timeline around the take: its transport requests, the waveform and
// thumbnail jobs that fill it, the lanes' collapse and the two preferences
// the editor remembers, and the Video / Guide arrangement of the chrome.
#include "gui/SessionViewer.h"

#include "gui/PlaybackControlBar.h"
#include "gui/TimelineBar.h"
#include "media/AudioPeaks.h"
#include "media/ThumbnailStrip.h"
#include "recording/edit/CameraSegments.h"
#include "stage/StageControlPanel.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QSettings>

#include <algorithm>
#include <cmath>

namespace velmarinth {

namespace {

// The toggle handlers in wireTransport write these keys, and restoreEditorPreferences and
// restoreLanes read them. If a key is renamed, a stored choice is lost and the defaults given
// there apply again: snapping on, lanes open.
const QString kSnapKey = QStringLiteral("editor/timelineSnap");
const QString kLanesKey = QStringLiteral("editor/lanesCollapsed");

} // namespace

// Meant to run once per viewer. These are plain connections, so a second call would run every
// handler twice for one click, and a step of 5 seconds would become two.
void SessionViewer::wireTransport()
{
    connect(m_transport, &PlaybackControlBar::playPauseClicked, this, &SessionViewer::onPlayPause);
    connect(m_transport, &PlaybackControlBar::closeClicked, this, &SessionViewer::onClose);
    connect(m_transport, &PlaybackControlBar::browseSessionsClicked, this, &SessionViewer::onBrowseSessions);
    connect(m_transport, &PlaybackControlBar::trimInClicked, this, &SessionViewer::setTrimInAtPlayhead);
    connect(m_transport, &PlaybackControlBar::trimOutClicked, this, &SessionViewer::setTrimOutAtPlayhead);
    // Clamped to the start: at 3 s a step back asks for max(0, -2), which is 0.
    connect(m_transport, &PlaybackControlBar::stepBackClicked, this,
            [this] { onSeek(std::max(0.0, m_positionSec - 5.0)); });
    // Clamped to the end: at 58 s of a 60 s take a step forward asks for min(60, 63), which is 60.
    connect(m_transport, &PlaybackControlBar::stepForwardClicked, this,
            [this] { onSeek(std::min(m_durationSec, m_positionSec + 5.0)); });
    connect(m_transport, &PlaybackControlBar::snapToggled, this, [this](bool on) {
        m_timeline->setSnapEnabled(on);
        QSettings().setValue(kSnapKey, on);
    });
    connect(m_transport, &PlaybackControlBar::zoomFactorRequested, this, &SessionViewer::onZoomFactorRequested);
    connect(m_transport, &PlaybackControlBar::collapseToggled, this, [this](bool collapsed) {
        // Only the user's own toggle animates; restores happen at once.
        m_timeline->setCollapsed(collapsed, true);
        QSettings().setValue(kLanesKey, collapsed);
    });
    // The return path of the zoom. The bar asks through zoomFactorRequested, and the factor it
    // then shows is the one the timeline reports, not the one that was asked for.
    connect(m_timeline, &TimelineBar::viewZoomChanged, m_transport, &PlaybackControlBar::setZoomFactor);
}

// Turns the bar's absolute factor into the relative one that zoomAt is given. With a 60 s take and
// 10 s to 40 s in view, the current factor is 60 / 30 = 2, so a request for 4 calls zoomAt with 4
// / 2 = 2.
void SessionViewer::onZoomFactorRequested(double factor)
{
    // NaN passes through std::clamp unchanged, because each comparison with it is false, and would
    // end up in the view's arithmetic.
    if (!std::isfinite(factor))
        return;
    const double wanted = std::clamp(factor, 1.0, 10.0);
    const TimelineBar::Span view = m_timeline->viewWindow();
    const double current = m_timeline->duration() / std::max(view.second - view.first, 1e-9);
    m_timeline->zoomAt(wanted / current, m_timeline->zoomAnchor());
}

void SessionViewer::restoreEditorPreferences()
{
    // The timeline and the bar's button each hold their own snap state, so both are set from the
    // one stored value.
    QSettings settings;
    const bool snap = settings.value(kSnapKey, true).toBool();
    m_timeline->setSnapEnabled(snap);
    m_transport->setSnapChecked(snap);
    restoreLanes();
}

// Also runs when setShowEditor leaves the Guide view. The strip was collapsed there without
// touching the stored setting, so reading it again brings back the user's own choice.
void SessionViewer::restoreLanes()
{
    const bool collapsed = QSettings().value(kLanesKey, false).toBool();
    m_timeline->setCollapsed(collapsed, false);
    m_transport->setCollapsed(collapsed);
}

// --- Video and Guide ------------------------------------------------------------

void SessionViewer::applySessionChrome()
{
    // The editor's controls need an open take that is not a snapshot session, while the meta line
    // needs only an open one.
    const bool open = !m_sessionDir.isEmpty();
    setEditorChromeHidden(!open || m_isSnapshotSession);
    m_metaLabel->setVisible(open);
}

// True selects the Guide view and false the Video view. Edits are flushed before m_guideMode
// changes, so they are stored while the old view is still the current one.
void SessionViewer::setShowEditor(bool guide)
{
    // The banner or write-up being typed belongs to the view the user leaves.
    flushInspectorEdits();
    m_guideMode = guide;
    if (guide) {
        if (!m_sessionDir.isEmpty() && !m_isSnapshotSession) {
            m_transportPlate->show();
            m_transport->show();
            m_timeline->show();
            // The Guide view's narrow strip; the user's choice stays stored.
            m_timeline->setCollapsed(true, false);
            m_transport->setCollapsed(true);
        }
        m_transport->setGuideMode(true);
        m_metaLabel->hide();
        m_titleLabel->hide();
        m_fileLabel->hide();
        return;
    }
    m_transport->setGuideMode(false);
    applySessionChrome();
    restoreLanes();
}

// Pending edits are flushed even when there is no inspector yet; only the mode switch needs one.
void SessionViewer::setControlPanelState(bool guide)
{
    flushInspectorEdits();
    if (m_inspector)
        m_inspector->setGuideMode(guide);
}

// --- waveform and thumbnails ------------------------------------------------------

void SessionViewer::wireTimelineMedia()
{
    m_thumbnailStrip = new media::ThumbnailStrip(this);
    m_audioPeaks = new media::AudioPeaks(this);
    connect(m_timeline, &TimelineBar::thumbnailsNeeded, this, &SessionViewer::onThumbnailsNeeded);
    connect(m_timeline, &TimelineBar::audioPeaksNeeded, this, &SessionViewer::startAudioPeaks);
    connect(m_thumbnailStrip, &media::ThumbnailStrip::ready, this, &SessionViewer::onThumbnailsReady);
    connect(m_audioPeaks, &media::AudioPeaks::ready, this, &SessionViewer::onAudioPeaksReady);
}

QString SessionViewer::editorCacheDir() const
{
    // Without this test an empty session folder would give "/.editor-cache", a path at the root of
    // the file system.
    if (m_sessionDir.isEmpty())
        return {};
    return m_sessionDir + QStringLiteral("/.editor-cache");
}

// Gives the cache path only if nothing exists there yet or it is a real folder directly inside the
// take. An empty result tells both job starters to skip the work.
QString SessionViewer::confinedCacheDir() const
{
    const QString cache = editorCacheDir();
    if (cache.isEmpty())
        return {};
    // exists() follows links, so it is false for a link whose target is gone. The separate
    // isSymLink() test keeps such a link from passing as a folder still to be made.
    const QFileInfo info(cache);
    if (!info.exists() && !info.isSymLink())
        return cache; // the jobs make it inside the folder
    // A copied take may carry a link under this name: the jobs would write
    // wherever it points.
    const QString folder = QFileInfo(m_sessionDir).canonicalFilePath();
    // Both sides are compared in canonical form, so a take that is itself reached through a link
    // still matches. canonicalFilePath() is empty for a path that does not exist, hence the test
    // on folder.
    if (info.isSymLink() || !info.isDir() || folder.isEmpty()
        || info.canonicalFilePath() != folder + QStringLiteral("/.editor-cache")) {
        qCWarning(lcViewer) << "editor cache is not a folder of the take; no waveform or thumbnails:" << cache;
        return {};
    }
    return cache;
}

void SessionViewer::startAudioPeaks()
{
    if (m_recordingPath.isEmpty() || !m_audioPeaks)
        return;
    const QString cache = confinedCacheDir();
    if (cache.isEmpty())
        return;
    // Only a regular file inside the take counts as its microphone track.
    const QString mic = recording::sessionMediaPath(m_sessionDir, QStringLiteral("mic.wav"));
    m_audioPeaks->start(m_recordingPath, mic, cache);
}

void SessionViewer::onThumbnailsNeeded(double step, int height)
{
    // Written as !(x > 0) so that a NaN duration is refused along with zero and negative ones.
    if (m_recordingPath.isEmpty() || !m_thumbnailStrip || !(m_durationSec > 0))
        return;
    const QString cache = confinedCacheDir();
    if (cache.isEmpty())
        return;
    m_thumbnailStrip->start(m_recordingPath, cache, m_durationSec, step, height);
}

void SessionViewer::onThumbnailsReady(const QList<QImage> &frames, double interval, const QString &source)
{
    // A job can finish after another take was opened, so its source must match the current
    // recording. The empty test is separate because, with nothing open, an empty source would
    // equal the empty m_recordingPath.
    if (source.isEmpty() || source != m_recordingPath) {
        qCDebug(lcViewer) << "thumbnails of another recording dropped:" << source;
        return;
    }
    m_timeline->setThumbnails(frames, interval);
    m_timeline->update();
}

void SessionViewer::onAudioPeaksReady(const QList<float> &system, const QList<float> &mic, const QString &source)
{
    // The same guard as for thumbnails: one take's waveform must not be drawn under another's.
    if (source.isEmpty() || source != m_recordingPath) {
        qCDebug(lcViewer) << "waveform of another recording dropped:" << source;
        return;
    }
    m_timeline->setAudioPeaks(system, mic);
}

void SessionViewer::cancelMediaJobs()
{
    // Both pointers are tested, so this may run before wireTimelineMedia has made the jobs. A
    // result that still arrives for another recording is dropped by the source checks above.
    if (m_thumbnailStrip)
        m_thumbnailStrip->cancel();
    if (m_audioPeaks)
        m_audioPeaks->cancel();
}

} // namespace velmarinth
