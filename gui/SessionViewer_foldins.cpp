// Layers that finish after the take was opened: a webcam file or the
// phone's recording the controller has just moved into the session folder.
// They are merged into the project on screen and written at once, so that
// an edit made while the file was being finished does not lose the layer
// and the layer does not lose the edit.
#include "gui/SessionViewer.h"

#include "gui/TimelineBar.h"
#include "recording/edit/CameraSegments.h"
#include "recording/edit/SessionLayout.h"
#include "recording/edit/SmartComposite.h"
#include "stage/CompositorPreview.h"
#include "stage/StageControlPanel.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>

namespace velmarinth {

QString SessionViewer::foldInFileName(const QString &path, const char *what) const
{
    if (!m_compositeMounted || !m_compositor || path.isEmpty() || m_sessionDir.isEmpty())
        return {};
    const QString absolute = QDir(m_sessionDir).absoluteFilePath(path);
    const QFileInfo info(absolute);
    // A file that is not there (any more) has nothing to show.
    if (!info.exists() && !info.isSymLink())
        return {};
    // The controller names files it placed itself, but the name is kept in
    // project.json and played from there: only a regular file inside the
    // session folder is taken.
    const QString inside = recording::sessionMediaPath(m_sessionDir, path);
    if (inside.isEmpty()) {
        qCWarning(lcViewer).noquote() << what << "fold-in ignored: not a file inside the session folder \u00b7" << path
                                      << "\u00b7" << m_sessionDir;
        return {};
    }
    const QString root = QFileInfo(m_sessionDir).canonicalFilePath();
    return QDir(root).relativeFilePath(inside);
}

void SessionViewer::saveFoldIn()
{
    // The layer is on disk now, and any edit still waiting for the save
    // timer is part of the project written with it.
    if (m_saveTimer)
        m_saveTimer->stop();
    saveNow();
}

void SessionViewer::absorbCameraSegment(const QString &path, qint64 offsetMs, qint64 endMs, double size)
{
    const QString name = foldInFileName(path, "camera segment");
    if (name.isEmpty())
        return;
    if (!m_projectMounted) {
        reloadProject();
        return;
    }
    // Typed text still waiting in the inspector belongs to this project.
    flushInspectorEdits();
    offsetMs = offsetMs < 1 ? 0 : offsetMs;
    endMs = endMs < 1 ? 0 : endMs;

    QList<recording::CameraSegmentFile> segments = recording::normalizedCameraSegments(m_project.camera);
    const bool hadSegments = !segments.isEmpty();
    bool matched = false;
    for (recording::CameraSegmentFile &s : segments) {
        if (s.path == name) {
            s.offsetMs = offsetMs;
            s.endMs = endMs;
            matched = true;
        }
    }
    if (!matched)
        segments.append(recording::CameraSegmentFile{name, offsetMs, endMs});
    recording::CameraLayer ordered;
    ordered.segments = segments;
    segments = recording::normalizedCameraSegments(ordered);

    // A camera the user switched off stays off when one of its files moves;
    // the first file of a take without camera turns it on.
    if (!hadSegments)
        m_project.camera.enabled = true;
    m_project.camera.segments = segments;
    m_project.camera.track = segments.first().path;
    m_project.camera.offsetMs = segments.first().offsetMs;
    m_project.sources.camera = segments.first().path;
    if (size > 0)
        m_project.camera.size = size;

    pushProjectToPreview();
    applyCameraSegmentsToPreview();
    if (m_inspector)
        handInspectorProject();
    syncCameraLane();
    saveFoldIn();
    qCInfo(lcViewer).noquote() << "project camera segment folded in" << path << "\u00b7 offsetMs=" << offsetMs
                               << "\u00b7 endMs=" << endMs << "\u00b7 segments=" << segments.size();
}

void SessionViewer::absorbIphoneLayer(const QString &path, qint64 offsetMs, const QList<recording::TrackSample> &track)
{
    const QString name = foldInFileName(path, "iPhone layer");
    if (name.isEmpty())
        return;
    if (!m_projectMounted) {
        reloadProject();
        return;
    }
    flushInspectorEdits();
    m_project.iphone.enabled = true;
    m_project.iphone.path = name;
    m_project.iphone.offsetMs = offsetMs;
    m_project.iphone.track = track;

    pushProjectToPreview();
    m_compositor->setIphoneLayer(QDir(m_sessionDir).filePath(name), offsetMs / 1000.0);
    if (m_inspector)
        handInspectorProject();
    // The timeline drops a carve on the phone's lane itself when the lane
    // goes away, and clamps the offset to the take.
    m_timeline->setIphoneEnabled(m_project.iphone.enabled);
    m_timeline->setIphoneOffset(offsetMs / 1000.0);
    saveFoldIn();
    qCInfo(lcViewer).noquote() << "project iPhone layer folded in" << path << "\u00b7 offsetMs=" << offsetMs
                               << "\u00b7 samples=" << track.size();
}

void SessionViewer::reloadProject()
{
    if (m_sessionDir.isEmpty())
        return;
    const recording::JsonObjectFile file = recording::readSessionJson(m_sessionDir);
    if (file.state != recording::JsonObjectFile::State::Object
        || file.object.value(QStringLiteral("format")).toString() != QLatin1String("project"))
        return;
    qCInfo(lcViewer).noquote() << "layer folded into a plain-mounted viewer \u2014 reloading the project from disk"
                               << m_sessionDir;
    if (!m_projectMounted) {
        // An edit of the plain take still waiting for the save timer would
        // be written over the project that now holds the layer, and the
        // recorded layer cannot be made again: the project on disk wins.
        flushInspectorEdits();
        if (m_saveTimer && m_saveTimer->isActive()) {
            m_saveTimer->stop();
            qCWarning(lcViewer).noquote()
                << "an unsaved edit of the plain take gave way to the project on disk \u00b7" << m_sessionDir;
        }
    }
    const QString dir = m_sessionDir;
    loadSession(dir);
}

} // namespace velmarinth
