// Smart capture after a take: the post-processing that writes the take's
// project and extracts its click snapshots on the pool, and the results
// that come back to the controller: the merge of the snapshots a
// post-process generated into the take's session.json; the take's project
// (what the recorders left, turned into project.json); and the layers
// composited into the polished file after its bake.

#include "app/controller/TakeLayers.h"

#include "app/controller/ControllerLog_p.h"
#include "app/controller/SmartCaptureComposites.h"
#include "recording/capture/SessionRecorder.h"
#include "recording/capture/WebcamSidecarRecorder.h"
#include "recording/edit/ClickLog.h"
#include "recording/edit/ProjectFile.h"
#include "recording/edit/ProjectFromRecording.h"
#include "recording/export/VideoExporter.h"
#include "foundation/AppPaths.h"
#include "recording/archive/ClickSnapshots.h"
#include "recording/edit/SessionFile.h"
#include "recording/edit/SessionLayout.h"
#include "foundation/ThreadHandOff.h"

#include <QAudioSink>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>

namespace velmarinth {

TakeLayers::TakeLayers(VelmarinthApp &app) : QObject(&app), m_app(app) {}

TakeLayers::~TakeLayers()
{
    // A microphone test still playing back stops before its buffer (made
    // first, so released first) goes.
    for (QAudioSink *sink : findChildren<QAudioSink *>(Qt::FindDirectChildrenOnly))
        sink->stop();
}

void TakeLayers::runSmartCapturePostProcess(const QString &dir, bool emitProject, bool extractSnapshots,
                                               int cursorStyle)
{
    // The cursor style belongs to the cursor-overlay composite, which is
    // not started from here.
    Q_UNUSED(cursorStyle);
    const QString clicks = dir + QStringLiteral("/clicks.json");
    const QString video = dir + QStringLiteral("/recording.mp4");
    if (!QFileInfo::exists(clicks) || !QFileInfo::exists(video)) {
        qCInfo(lcApp).noquote() << "Smart capture: missing clicks.json/recording.mp4 \u00b7" << dir;
        return;
    }
    if (emitProject)
        emitSmartProject(dir);
    if (!extractSnapshots)
        return;
    // The job works on its own copies; the watcher is the controller's and
    // is released by the merge handler.
    const QString ffmpeg = AppPaths::ffmpegPath();
    auto *watcher = new QFutureWatcher<QJsonArray>(this);
    connect(watcher, &QFutureWatcherBase::finished, this,
            [this, watcher, dir] { onSmartCaptureKeyframesReady(watcher, dir); });
    watcher->setFuture(handoff::runJob([dir, clicks, video, ffmpeg] {
        return recording::extractClickSnapshots(dir, clicks, video, ffmpeg);
    }));
}

bool VelmarinthApp::mergeGeneratedKeyframes(const QString &sessionDir, const QJsonArray &keyframes,
                                            QString *errorText)
{
    const QString path = recording::sessionJsonPath(sessionDir);
    if (path.isEmpty()) {
        if (errorText)
            *errorText = QStringLiteral("no session.json inside %1").arg(sessionDir);
        return false;
    }
    // A session.json that is there but cannot be read stays as it is: its
    // other keys are the take's record, and a file holding only "keyframes"
    // would lose them for good.
    const recording::JsonObjectFile session = recording::readJsonObjectFile(path);
    if (session.state == recording::JsonObjectFile::State::Unreadable
        || session.state == recording::JsonObjectFile::State::Malformed) {
        if (errorText)
            *errorText = session.errorText.isEmpty() ? QStringLiteral("session.json cannot be read")
                                                     : session.errorText;
        return false;
    }
    QJsonObject object = session.object;
    object.insert(QStringLiteral("keyframes"), keyframes);
    return recording::writeJsonTextFile(path, QJsonDocument(object).toJson(QJsonDocument::Compact), errorText);
}

void TakeLayers::onSmartCaptureKeyframesReady(QFutureWatcher<QJsonArray> *watcher, const QString &sessionDir)
{
    QJsonArray keyframes;
    if (watcher) {
        if (watcher->future().resultCount() > 0)
            keyframes = watcher->result();
        watcher->deleteLater();
    }
    if (keyframes.isEmpty())
        return;

    const QString path = QDir(sessionDir).filePath(recording::SessionLayout::sessionJson());
    QString error;
    if (!VelmarinthApp::mergeGeneratedKeyframes(sessionDir, keyframes, &error)) {
        qCWarning(lcApp).noquote() << "Smart capture: snapshots not merged into" << path << "-" << error;
        return;
    }
    qCInfo(lcApp).noquote() << "Smart capture: merged" << keyframes.size() << "snapshots ·" << path;
    m_app.track(QStringLiteral("snapshots_generated"),
          {{QStringLiteral("count"), int(keyframes.size())}, {QStringLiteral("source"), QStringLiteral("smart_capture")}});

    m_app.refreshSessionsList();
    SessionViewerInterface *viewer = m_app.m_views.viewer;
    if (!viewer || viewer->sessionDir().isEmpty() || QDir::cleanPath(viewer->sessionDir()) != QDir::cleanPath(sessionDir))
        return;
    viewer->reloadRecap();
    viewer->reloadSnapshots();
    m_app.refreshSnapshotRail(viewer, m_app.m_views.reviewRail);
    m_app.refreshViewerExportState();
}

namespace {

// Takes the click log's geometry only.
class NoClickEvents : public recording::ClickLogReceiver {
public:
    void beginEvents(qsizetype) override {}
    void event(const recording::ClickLogEvent &) override {}
};

} // namespace

void TakeLayers::emitSmartProject(const QString &sessionDir)
{
    // Capture geometry from the click log, else the mirror canvas, else
    // full HD. The take's files are read only from inside its folder, and
    // never from a FIFO (this runs on the GUI thread).
    recording::ClickLogGeometry geometry;
    const QString clicksPath = recording::sessionFilePath(sessionDir, recording::SessionLayout::clicksJson());
    if (!clicksPath.isEmpty()) {
        NoClickEvents events;
        recording::readClickLog(clicksPath, geometry, events);
    }
    int videoW = geometry.videoW;
    int videoH = geometry.videoH;
    double pxPerPt = geometry.pxPerPt;
    if (videoW < 1 || videoH < 1) {
        if (m_app.m_sessionRecorder && m_app.m_sessionRecorder->canvasWidth() >= 1) {
            videoW = m_app.m_sessionRecorder->canvasWidth();
            videoH = m_app.m_sessionRecorder->canvasHeight();
        } else {
            videoW = 1920;
            videoH = 1080;
        }
    }
    if (pxPerPt <= 0.0)
        pxPerPt = 1.0;
    const QJsonObject session = recording::readSessionJson(sessionDir).object;
    const double duration = session.value(QLatin1String("duration")).toDouble(0.0);
    const QString captureMode = session.value(QLatin1String("capture_mode")).toString();

    recording::SmartProjectSeed seed;
    seed.createdBy = QStringLiteral("sck");
    seed.smartCapture = true;
    seed.videoW = videoW;
    seed.videoH = videoH;
    seed.pxPerPt = pxPerPt;
    seed.duration = duration;
    seed.screen = recording::SessionLayout::recording();
    seed.events = recording::SessionLayout::clicksJson();

    // The desktop take's stretches win over a mirror take's webcam.mov.
    const QList<recording::CameraSegmentFile> stretches = m_pendingCameraSegments.value(QDir::cleanPath(sessionDir));
    if (!stretches.isEmpty()) {
        seed.cameraSegments = stretches;
    } else if (QFileInfo::exists(sessionDir + QStringLiteral("/webcam.mov"))) {
        seed.camera = QStringLiteral("webcam.mov");
        qint64 offset = 0;
        if (m_app.m_webcamSidecar)
            offset = m_app.m_webcamSidecar->effectiveOffsetMs();
        seed.cameraOffsetMs = offset;
        if (offset < m_webcamSwitchOffMs)
            seed.cameraSegments.append({QStringLiteral("webcam.mov"), offset, m_webcamSwitchOffMs});
    }
    const QString cameraSource = !seed.cameraSegments.isEmpty()
        ? QStringLiteral("%1 segment(s)").arg(seed.cameraSegments.size())
        : (!seed.camera.isEmpty() ? seed.camera : QStringLiteral("null (webcam.mov absent)"));
    qCInfo(lcRecFlow).noquote() << "emitSmartProject: camera source =" << cameraSource << "\u00b7" << sessionDir;
    const bool hasCamera = !seed.camera.isEmpty() || !seed.cameraSegments.isEmpty();
    if (hasCamera && captureMode == QLatin1String("iphone") && videoW >= 1 && videoH >= 1)
        seed.cameraSize = std::min(videoW, videoH) * 0.22 / videoW;

    QJsonObject json = recording::buildProjectJson(sessionDir, seed);

    // Layer blocks a fold already wrote into an earlier project stay.
    const recording::JsonObjectFile earlier = recording::readSessionJsonFile(sessionDir, recording::SessionLayout::projectJson());
    if (earlier.state == recording::JsonObjectFile::State::Object) {
        const QJsonObject &old = earlier.object;
        const QJsonObject oldSources = old.value(QLatin1String("sources")).toObject();
        for (const QString &key : {QStringLiteral("iphone"), QStringLiteral("camera")}) {
            const QString source = oldSources.value(key).toString();
            if (!old.value(key).isObject() || source.isEmpty())
                continue;
            json.insert(key, old.value(key));
            QJsonObject sources = json.value(QLatin1String("sources")).toObject();
            sources.insert(key, source);
            json.insert(QStringLiteral("sources"), sources);
            qCInfo(lcRecFlow).noquote()
                << (key == QLatin1String("iphone") ? "emitSmartProject: carried existing iphone layer block \u00b7"
                                                   : "emitSmartProject: carried existing camera block \u00b7")
                << sessionDir;
        }
    }

    QString error;
    if (!recording::writeProjectJson(sessionDir, json, &error)) {
        // A session.json pointing at a project that is not there would open
        // as a broken project: the link waits for a written project.
        qCWarning(lcApp).noquote() << "Smart capture: project.json not written \u00b7" << sessionDir << "-" << error;
        return;
    }
    if (!recording::markSessionAsProject(sessionDir, &error))
        qCWarning(lcApp).noquote() << "Smart capture: session.json not linked to the project \u00b7" << sessionDir
                                   << "-" << error;
    qCInfo(lcApp).noquote() << "Smart capture: emitted non-destructive project \u00b7" << sessionDir;

    const QString key = QDir::cleanPath(sessionDir);
    const bool first = !m_emittedProjects.contains(key);
    m_emittedProjects.insert(key);
    SessionViewerInterface *viewer = m_app.m_views.viewer;
    // The editor shows the take: as a project from here on (a project it
    // shows already is not loaded again).
    if (viewer && !viewer->sessionDir().isEmpty() && QDir::cleanPath(viewer->sessionDir()) == key
        && (first || !viewer->isProjectMounted())) {
        qCInfo(lcRecFlow).noquote() << "emitSmartProject: viewer opened before the project \u2014 reloading it as a project \u00b7"
                                    << sessionDir;
        viewer->reloadProject();
    }
}

void TakeLayers::refreshAfterComposite(const QString &sessionDir)
{
    // A background job never moves the user: the editor reloads only when
    // it already shows the take.
    SessionViewerInterface *viewer = m_app.m_views.viewer;
    if (viewer && !viewer->sessionDir().isEmpty() && QDir::cleanPath(viewer->sessionDir()) == QDir::cleanPath(sessionDir))
        viewer->loadSession(sessionDir);
    m_app.refreshSessionsList();
}

void TakeLayers::onPolishedVideoReady(const QString &path)
{
    qCInfo(lcApp).noquote() << "Smart capture: polished video ready \u00b7" << path;
    const QString sessionDir = QFileInfo(path).absolutePath();
    refreshAfterComposite(sessionDir);
    if (path == m_lastPolishedPath)
        return;
    m_lastPolishedPath = path;

    const QString ffmpeg = AppPaths::ffmpegPath();
    const PendingCursorComposite record = m_pendingCursorComposite;
    const bool cursorWanted =
        record.pending && QFileInfo(path).absoluteFilePath() == QFileInfo(record.videoPath).absoluteFilePath();
    m_pendingCursorComposite.pending = false;

    const QString bubble = sessionDir + QStringLiteral("/webcam.mov");
    if (QFileInfo(bubble).size() <= 0) {
        startCursorStage(sessionDir, cursorWanted, record);
        return;
    }
    auto *watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, sessionDir, cursorWanted, record] {
        const bool ok = watcher->future().resultCount() > 0 && watcher->result();
        qCInfo(lcApp).noquote() << "Smart capture: bubble overlay \u00b7" << (ok ? "composited" : "skipped");
        watcher->deleteLater();
        refreshAfterComposite(sessionDir);
        startCursorStage(sessionDir, cursorWanted, record);
    });
    watcher->setFuture(handoff::runJob([path, bubble, ffmpeg] {
        return smartcapture::compositeBubbleOverlay(path, bubble, ffmpeg);
    }));
}

void TakeLayers::startCursorStage(const QString &sessionDir, bool wanted, const PendingCursorComposite &record)
{
    if (!wanted)
        return;
    const QString ffmpeg = AppPaths::ffmpegPath();
    const QString ffprobe = AppPaths::ffprobePath();
    auto *watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, sessionDir] {
        const bool ok = watcher->future().resultCount() > 0 && watcher->result();
        qCInfo(lcApp).noquote() << "Smart capture: cursor overlay \u00b7" << (ok ? "composited" : "skipped");
        watcher->deleteLater();
        refreshAfterComposite(sessionDir);
    });
    watcher->setFuture(handoff::runJob([record, ffmpeg, ffprobe] {
        return smartcapture::compositeCursorOverlay(record.videoPath, record.clicksPath, record.cursorStyle,
                                                    record.width, record.height, record.frameRate, ffmpeg, ffprobe);
    }));
}

} // namespace velmarinth
