// Smart capture after a take: the post-processing that writes the take's
// project and extracts its click snapshots on the pool, and the results
// that come back to the controller: the merge of the snapshots a
// post-process generated into the take's session.json.

#include "app/controller/VelmarinthApp.h"

#include "app/controller/ControllerLog_p.h"
#include "foundation/AppPaths.h"
#include "recording/archive/ClickSnapshots.h"
#include "recording/edit/SessionFile.h"

#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <QJsonArray>
#include <QJsonDocument>

namespace velmarinth {

void VelmarinthApp::runSmartCapturePostProcess(const QString &dir, bool emitProject, bool extractSnapshots,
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
    if (emitProject) {
        if (m_smartProjectWriter)
            m_smartProjectWriter(dir);
        else
            qCInfo(lcApp).noquote() << "Smart capture: no project writer in this build; project skipped \u00b7" << dir;
    }
    if (!extractSnapshots)
        return;
    // The job works on its own copies; the watcher is the controller's and
    // is released by the merge handler.
    const QString ffmpeg = AppPaths::ffmpegPath();
    auto *watcher = new QFutureWatcher<QJsonArray>(this);
    connect(watcher, &QFutureWatcherBase::finished, this,
            [this, watcher, dir] { onSmartCaptureKeyframesReady(watcher, dir); });
    watcher->setFuture(QtConcurrent::run([dir, clicks, video, ffmpeg] {
        return recording::extractClickSnapshots(dir, clicks, video, ffmpeg);
    }));
}

bool VelmarinthApp::mergeGeneratedKeyframes(const QString &sessionDir, const QJsonArray &keyframes,
                                            QString *errorText)
{
    const QString path = recording::sessionFilePath(sessionDir, QStringLiteral("session.json"));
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

void VelmarinthApp::onSmartCaptureKeyframesReady(QFutureWatcher<QJsonArray> *watcher, const QString &sessionDir)
{
    QJsonArray keyframes;
    if (watcher) {
        if (watcher->future().resultCount() > 0)
            keyframes = watcher->result();
        watcher->deleteLater();
    }
    if (keyframes.isEmpty())
        return;

    const QString path = QDir(sessionDir).filePath(QStringLiteral("session.json"));
    QString error;
    if (!mergeGeneratedKeyframes(sessionDir, keyframes, &error)) {
        qCWarning(lcApp).noquote() << "Smart capture: snapshots not merged into" << path << "-" << error;
        return;
    }
    qCInfo(lcApp).noquote() << "Smart capture: merged" << keyframes.size() << "snapshots ·" << path;
    track(QStringLiteral("snapshots_generated"),
          {{QStringLiteral("count"), int(keyframes.size())}, {QStringLiteral("source"), QStringLiteral("smart_capture")}});

    refreshSessionsList();
    SessionViewerInterface *viewer = m_views.viewer;
    if (!viewer || viewer->sessionDir().isEmpty() || QDir::cleanPath(viewer->sessionDir()) != QDir::cleanPath(sessionDir))
        return;
    viewer->reloadRecap();
    viewer->reloadSnapshots();
    refreshSnapshotRail(viewer, m_views.reviewRail);
    refreshViewerExportState();
}

} // namespace velmarinth
