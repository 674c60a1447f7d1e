// The sidecar layers of a desktop take: the mirrored iPhone recorded beside
// the take (with where its bubble sat on the desktop), the webcam recorded
// in stretches while the camera is on, and the camera bubble that floats on
// the desktop during the take. A layer take keeps the bubbles out of the
// capture and records them as files folded into the saved session; when a
// sidecar cannot record, the bubble is baked into the desktop video
// instead for the rest of the take.
//
// Sidecar files are written into a private folder inside the sessions
// folder and moved into the session by a rename once the take is saved and
// the file is finished. A file whose encoder failed is never folded: it
// stays in the private folder with a warning.

#include "app/controller/TakeLayers.h"

#include "app/controller/ControllerLog_p.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "media/FrameCapture.h"
#include "recording/capture/DesktopRecordingController.h"
#include "recording/capture/IPhoneSidecarRecorder.h"
#include "recording/capture/WebcamSidecarRecorder.h"
#include "recording/capture/WindowUtilities.h"
#include "recording/edit/ProjectFile.h"
#include "recording/edit/SessionFile.h"
#include "recording/edit/SessionLayout.h"
#include "recording/export/VideoExporter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMoveEvent>
#include <QScreen>
#include <QTimer>

#include <unistd.h>

namespace velmarinth {

namespace {

constexpr int kCameraStretchSide = 256;
// Used only when the bubble reports a diameter below 1; a size already set on it is kept.
constexpr int kFloatingDiameter = 140;
constexpr int kFloatingMargin = 24;
// The slow base rate of the phone bubble's track; moves and resizes between two ticks are sampled
// at once through BubbleMoveWatcher.
constexpr int kGeometryIntervalMs = 1000;
// Wait between the moment all phone recordings of a take are announced and the moment the last one
// is moved into the session.
constexpr int kParkedFoldDelayMs = 2000;

// Samples the phone's bubble whenever it is moved or resized while its
// sidecar records, between the once-a-second samples.
class BubbleMoveWatcher : public QObject {
public:
    // The parent is the watched bubble itself, so the watcher goes away together with it and a new
    // bubble needs a new watcher.
    BubbleMoveWatcher(QObject *parent, std::function<void()> sample) : QObject(parent), m_sample(std::move(sample)) {}
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Samples on every move or resize without asking whether a recording runs. The callback
        // checks that itself, so the filter can stay installed between recordings.
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
            m_sample();
        // The event is passed on. Returning true here would swallow it, and the bubble would never
        // handle its own move or resize.
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_sample;
};

QString deleteWords(bool removed)
{
    return removed ? QStringLiteral("removed") : QStringLiteral("REMOVE FAILED");
}

} // namespace

// Creates both recorders as children of this object and connects their finished signals once for
// its whole life. Each recorder is reused for all recordings, so the slots tell files apart by
// path, not by sender.
void TakeLayers::constructSidecars()
{
    m_app.m_iphoneSidecar = new recording::IPhoneSidecarRecorder(this);
    m_app.m_webcamSidecar = new recording::WebcamSidecarRecorder(this);
    connect(m_app.m_webcamSidecar, &recording::WebcamSidecarRecorder::finalized, this,
            &TakeLayers::onWebcamSidecarFinalized);
    // Announced iPhone files: parked until the take's folder is known.
    connect(m_app.m_iphoneSidecar, &recording::IPhoneSidecarRecorder::finalized, this,
            [this](const QString &path, bool ok) {
                // Finds the recording by its path. A recording that was discarded has already been
                // taken off this list, so it matches nothing here and is deleted by the connection
                // made when it was stopped.
                for (ParkedIphone &p : m_parkedIphone) {
                    if (p.path != path)
                        continue;
                    p.finalized = true;
                    p.ok = ok;
                    if (!ok)
                        qCWarning(lcRecFlow).noquote()
                            << "Sidecar(iphone): encoder FAILED \u2014 recording left unfolded at" << path;
                }
                // A set fold folder means the take is already saved. If the encoder finishes
                // before the save, only the flags are noted here and sidecarsOnTakeStopped folds;
                // if it finishes after, this call does. Whichever comes last completes the fold.
                if (!m_iphoneFoldDir.isEmpty())
                    foldParkedIphoneSidecars(m_iphoneFoldDir);
            });

    m_smartCaptureExporter = std::make_unique<recording::VideoExporter>();
    m_smartCaptureExporter->setFfmpegPath(AppPaths::ffmpegPath());
    connect(m_smartCaptureExporter.get(), &recording::VideoExporter::exportComplete, this,
            &TakeLayers::onPolishedVideoReady);
    connect(m_smartCaptureExporter.get(), &recording::VideoExporter::exportError, this,
            [](const QString &message) {
                qCWarning(lcApp).noquote() << "Smart capture: polished bake failed \u00b7" << message;
            });
}

// Returns the private sidecar folder, creating it if needed, or an empty string when no sessions
// folder is set, it cannot be made or it is not private. Callers treat the empty string as a
// sidecar that cannot start, which leads to the baked path.
QString TakeLayers::sidecarTempDir() const
{
    const QString root = SettingsStore::instance().sessionsFolder();
    if (root.isEmpty())
        return {};
    const QString dir = QDir(root).filePath(QStringLiteral(".sidecars"));
    // mkpath also succeeds for a folder that already exists, so the checks below apply to one
    // found on disk as much as to a new one.
    if (!QDir().mkpath(dir))
        return {};
    // The result is not looked at here, because the permissions are read back below and a folder
    // still open to others is refused.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Never a link elsewhere or someone else's folder.
    const QFileInfo info(dir);
    // isDir() follows links, so a link to a folder would pass it; that is why isSymLink() is asked
    // separately. Mode 0700 passes, while 0750 is refused for its group read bit.
    if (info.isSymLink() || !info.isDir() || info.ownerId() != ::getuid()
        || (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
                                  | QFileDevice::WriteOther))) {
        qCWarning(lcRecFlow).noquote() << "Sidecar folder is not private \u2014 sidecars off \u00b7" << dir;
        return {};
    }
    return dir;
}

// The clock given to both recorders, so that phone and webcam are timed on the same scale as the
// desktop video. The source is chosen anew at each call: the desktop recorder's own time when it
// provides one, otherwise the elapsed time of the take.
qint64 TakeLayers::sidecarHostClockMs() const
{
    if (m_app.m_desktopRecording && m_app.m_desktopRecording->providesRecordingTime())
        return m_app.m_desktopRecording->recordingTimeMs();
    return m_app.currentTakeElapsedMs();
}

// ---- the iPhone ------------------------------------------------------------

void TakeLayers::startIphoneSidecar(qlonglong offsetMs)
{
    // A second call during a running recording is ignored rather than treated as a failure;
    // falling through would switch the take to the baked path although the sidecar works.
    if (!m_app.m_iphoneLayerTake || !m_app.m_iphoneSidecar || m_app.m_iphoneSidecar->isActive())
        return;
    const QString folder = sidecarTempDir();
    // The frame source is looked up at each call instead of being captured, so a frame capture
    // that is absent for a while gives null. Provider and clock are both set before start().
    m_app.m_iphoneSidecar->setMirrorFrameProvider(
        [this]() -> media::MirrorFramePtr { return m_app.m_frameCapture ? m_app.m_frameCapture->latestMirrorFrame() : nullptr; });
    m_app.m_iphoneSidecar->setRecordingClock([this] { return sidecarHostClockMs(); });
    // Each recording its own file: a reconnect never overwrites the part
    // before it.
    const QString path = folder.isEmpty()
        ? QString()
        : QDir(folder).filePath(QStringLiteral("iphone_%1_%2.mp4")
                                    .arg(QDateTime::currentMSecsSinceEpoch())
                                    .arg(++m_iphoneRecordings));
    // An empty path skips start() through the short circuit, so a refused folder ends in the same
    // fallback as a recorder that will not start. The image callback gives a null QImage while no
    // mirror frame is there.
    const bool ok = !path.isEmpty()
        && m_app.m_iphoneSidecar->start(
            path,
            [this] {
                const media::MirrorFramePtr frame = m_app.m_frameCapture ? m_app.m_frameCapture->latestMirrorFrame() : nullptr;
                return frame ? frame->image() : QImage();
            },
            offsetMs, AppPaths::ffmpegPath());
    qCInfo(lcRecFlow).noquote() << "Sidecar(iphone): start \u00b7 ok=" << ok << "\u00b7 offsetMs=" << offsetMs;
    if (ok) {
        // Listed only after a successful start. From here on the fold of the whole take waits
        // until this path has been announced.
        m_parkedIphone.append(ParkedIphone{path});
        // sidecarsOnPauseChanged forwards changes only, so a phone that connects while the take is
        // already paused has to be paused here, or it would record through the pause.
        if (m_app.m_desktopRecording && m_app.m_desktopRecording->isPaused())
            m_app.m_iphoneSidecar->setPaused(true);
        // Gives the track a position right at its start instead of up to a second later. It has to
        // follow start(), since sampling does nothing while the recorder is inactive.
        sampleIphonePipGeometry();
        // One timer serves all phone recordings of a take: stopIphoneSidecar only stops it, and
        // the end or failure of the take deletes it.
        if (!m_geometryTimer) {
            m_geometryTimer = new QTimer(this);
            m_geometryTimer->setInterval(kGeometryIntervalMs);
            connect(m_geometryTimer, &QTimer::timeout, this, &TakeLayers::sampleIphonePipGeometry);
        }
        m_geometryTimer->start();
        // The object name marks a bubble that is already watched. Without this check each
        // reconnect would install another filter, and a single move would be sampled several
        // times.
        if (m_app.m_iPhoneBubble && !m_app.m_iPhoneBubble->findChild<QObject *>(QStringLiteral("sidecarMoveWatcher"))) {
            auto *watcher = new BubbleMoveWatcher(m_app.m_iPhoneBubble.get(), [this] { sampleIphonePipGeometry(); });
            watcher->setObjectName(QStringLiteral("sidecarMoveWatcher"));
            m_app.m_iPhoneBubble->installEventFilter(watcher);
        }
        return;
    }
    qCWarning(lcRecFlow) << "Sidecar(iphone): start FAILED \u2192 falling back to the BAKED path (PiP re-excepted)";
    // Ends layer recording of the phone for the rest of the take: later calls return at the first
    // check, and exceptCameraBubbleIntoCapture now adds the phone's window to its list. The next
    // take sets the flag afresh.
    m_app.m_iphoneLayerTake = false;
    if (m_app.m_desktopRecording && m_app.m_iPhoneBubble) {
        m_exceptedWindowIds = {quint64(m_app.m_iPhoneBubble->winId())};
        m_app.m_desktopRecording->setExceptedWindowIds(m_exceptedWindowIds);
        m_app.m_desktopRecording->refreshCaptureExceptions();
    }
}

// Reached from the timer, the move watcher, the start of a recording and the end of a pause.
// Outside an active recording it does nothing, so callers need not check first.
void TakeLayers::sampleIphonePipGeometry()
{
    if (!m_app.m_iphoneSidecar || !m_app.m_iphoneSidecar->isActive() || !m_app.m_iPhoneBubble || !m_app.m_desktopRecording)
        return;
    double originX = 0;
    double originY = 0;
    double pxPerPt = 1.0;
    int videoW = 0;
    int videoH = 0;
    // Without a known capture geometry no sample is added at all. This differs from a hidden
    // bubble, for which an empty rectangle is passed on.
    if (!m_app.m_desktopRecording->captureGeometry(originX, originY, pxPerPt, videoW, videoH) || videoW <= 0 || videoH <= 0)
        return;
    const QRectF r = VelmarinthApp::bubbleTrackSample(m_app.m_iPhoneBubble->frameGeometry(), m_app.m_iPhoneBubble->isVisible(), originX, originY,
                                       pxPerPt, videoW, videoH);
    // A bubble that is hidden or outside the captured area arrives here as four zeros, so the
    // track also tells when the phone was not to be seen.
    m_app.m_iphoneSidecar->addTrackSample(r.x(), r.y(), r.width(), r.height());
}

// Turns the bubble's desktop rectangle into fractions of the video frame: subtract the capture
// origin, scale points to pixels, divide by the video size. With origin 0,0, 2 pixels per point
// and a 2880x1800 video, a bubble at 144,90 sized 288x450 becomes x 0.1, y 0.1, w 0.2, h 0.5.
QRectF VelmarinthApp::bubbleTrackSample(const QRect &bubble, bool visible, double originX, double originY,
                                        double pxPerPt, int videoW, int videoH)
{
    if (!visible || videoW <= 0 || videoH <= 0)
        return {};
    // The double factor comes before the division by the integer video size, which keeps the
    // division in floating point; whole-number division would turn the fractions into 0.
    const double x = (bubble.x() - originX) * pxPerPt / videoW;
    const double w = bubble.width() * pxPerPt / videoW;
    const double y = (bubble.y() - originY) * pxPerPt / videoH;
    const double h = bubble.height() * pxPerPt / videoH;
    // Only a bubble wholly outside the frame, or just touching its edge, counts as absent. One
    // that is partly outside is returned unclipped: x -0.1 with w 0.3 stays so, and readers of the
    // track must accept values below 0 and sums above 1.
    if (x + w <= 0 || y + h <= 0 || x >= 1 || y >= 1)
        return {};
    return QRectF(x, y, w, h);
}

// Stops the running phone recording and settles what becomes of its file. With frames and no
// discard it stays parked for the fold; otherwise it leaves the list and is deleted. An empty
// sessionDir is fine for a parked one, as the folder may follow when the take is saved.
void TakeLayers::stopIphoneSidecar(bool discard, const QString &sessionDir)
{
    if (!m_app.m_iphoneSidecar)
        return;
    if (m_geometryTimer)
        m_geometryTimer->stop();
    // Returns before sessionDir is stored, so for a recording stopped earlier the caller has to
    // set the fold folder itself, as sidecarsOnTakeStopped does.
    if (!m_app.m_iphoneSidecar->isActive())
        return;
    const QString path = m_app.m_iphoneSidecar->outputPath();
    if (!discard && m_app.m_iphoneSidecar->framesWritten() > 0) {
        // Parked: folded when both the take's folder and the file are there.
        if (!sessionDir.isEmpty())
            m_iphoneFoldDir = sessionDir;
        // Called after the fold folder is stored, so that an announcement finds the folder
        // whenever it arrives.
        m_app.m_iphoneSidecar->stop();
        return;
    }
    if (!discard)
        qCInfo(lcRecFlow) << "Sidecar(iphone): no frame written \u2014 dropped";
    // The file goes once it is finished.
    m_parkedIphone.erase(std::remove_if(m_parkedIphone.begin(), m_parkedIphone.end(),
                                        [&](const ParkedIphone &p) { return p.path == path; }),
                         m_parkedIphone.end());
    // The lambda has to disconnect itself, but its connection exists only once connect() has
    // returned. The shared pointer lets it reach the handle later. Announcements of other files
    // leave it connected, and it ends with the one it waits for.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(m_app.m_iphoneSidecar, &recording::IPhoneSidecarRecorder::finalized, this,
                          [connection, path](const QString &announced) {
                              if (announced != path)
                                  return;
                              QObject::disconnect(*connection);
                              // Deleted only on the announcement, because until then the encoder
                              // may still be writing the file.
                              const bool removed = QFile::remove(announced);
                              qCInfo(lcRecFlow).noquote()
                                  << "Sidecar(iphone): aborted take temp discarded \u00b7" << removed << announced;
                          });
    // Comes after the connect, so that the announcement caused by this stop cannot be missed.
    m_app.m_iphoneSidecar->stop();
}

// Moves the finished phone recordings of a take into its session. It is called both when the take
// is saved and at each announcement, and returns without changes until all conditions are met.
void TakeLayers::foldParkedIphoneSidecars(const QString &dir)
{
    const QString sessionDir = dir; // a copy: callers pass the member cleared below
    // Only once every recording of the take has been announced: the last
    // one becomes the layer, earlier parts are kept beside it.
    if (m_parkedIphone.isEmpty() || (m_app.m_iphoneSidecar && m_app.m_iphoneSidecar->isActive()))
        return;
    // One unfinished recording holds back all of them; its own announcement calls this method
    // again. A failed recording is marked finalized too, so it does not block the others.
    for (const ParkedIphone &p : std::as_const(m_parkedIphone)) {
        if (!p.finalized)
            return;
    }
    // The list and the folder are emptied before any file is moved, so a further call finds
    // nothing parked and cannot fold the same files twice.
    const QList<ParkedIphone> parked = m_parkedIphone;
    m_parkedIphone.clear();
    m_iphoneFoldDir.clear();
    int part = 0;
    for (int i = 0; i < parked.size(); ++i) {
        const ParkedIphone &p = parked.at(i);
        if (!p.ok)
            continue; // left where it is, with the warning given when it was announced
        // Part numbers count only the recordings that are moved. Of three good ones, the first two
        // become iphone_part1.mp4 and iphone_part2.mp4 and the third becomes iphone.mp4; if the
        // first had failed, the second would be iphone_part1.mp4.
        if (i + 1 < parked.size()) {
            const QString target = QDir(sessionDir).filePath(QStringLiteral("iphone_part%1.mp4").arg(++part));
            QString error;
            const bool moved = recording::moveFileOver(p.path, target, &error);
            qCInfo(lcRecFlow).noquote() << "Sidecar(iphone): earlier part of the take kept \u00b7" << target
                                        << (moved ? QStringLiteral("ok") : QStringLiteral("FAILED ") + error);
            continue;
        }
        // Path and folder are captured by value, since the local list is gone when the timer
        // fires. With this object as context the call is dropped if the object is destroyed first.
        QTimer::singleShot(kParkedFoldDelayMs, this,
                           [this, path = p.path, sessionDir] { foldIPhoneSidecarIntoSession(path, sessionDir); });
    }
}

// Places the phone file first, then enters it in project.json, then hands it to an open viewer. A
// failure up to the move ends the fold; a project that cannot be patched does not, and the viewer
// is still told.
void TakeLayers::foldIPhoneSidecarIntoSession(const QString &tmpPath, const QString &sessionDir)
{
    const QFileInfo temp(tmpPath);
    qCInfo(lcRecFlow).noquote() << "Sidecar(iphone) fold: begin \u00b7 tmp=" << tmpPath << "\u00b7 exists="
                                << temp.exists() << "\u00b7 size=" << temp.size() << "\u00b7 dir=" << sessionDir;
    if (sessionDir.isEmpty()) {
        qCWarning(lcRecFlow).noquote() << "Sidecar(iphone) fold: NO session dir \u2014 layer left at" << tmpPath;
        return;
    }
    if (!temp.exists() || temp.size() <= 0) {
        qCWarning(lcRecFlow).noquote() << "Sidecar(iphone) fold: temp missing/empty \u2014 nothing to fold \u00b7"
                                       << tmpPath;
        return;
    }
    const QString target = QDir(sessionDir).filePath(QStringLiteral("iphone.mp4"));
    // Asked before the move, because afterwards the target exists in either case.
    const bool stale = QFileInfo::exists(target);
    QString error;
    // On failure the method ends before project.json is touched, so the project does not come to
    // name a file that was not placed.
    if (!recording::moveFileOver(tmpPath, target, &error)) {
        qCCritical(lcRecFlow).noquote()
            << "Sidecar(iphone) fold: iphone.mp4 could NOT be placed in the session \u2014 layer lost \u00b7" << target
            << "(" + error + ")";
        return;
    }
    if (stale)
        qCInfo(lcRecFlow) << "Sidecar(iphone) fold: replaced pre-existing iphone.mp4 \u00b7" << deleteWords(true);
    qCInfo(lcRecFlow).noquote() << "Sidecar(iphone) fold: moved \u2192" << target << "\u00b7 size="
                                << QFileInfo(target).size();

    // Offset and track come from the recorder, not from the file. It is asked after it has
    // stopped, so it must keep these values until the fold.
    const qint64 offset = m_app.m_iphoneSidecar ? m_app.m_iphoneSidecar->effectiveOffsetMs() : 0;
    const QList<recording::TrackSample> samples =
        m_app.m_iphoneSidecar ? m_app.m_iphoneSidecar->trackSamples() : QList<recording::TrackSample>();
    // Serves the log messages only; reading and writing both go through the session folder.
    const QString projectPath = QDir(sessionDir).filePath(recording::SessionLayout::projectJson());
    // Only a regular file inside the folder, never waiting on a FIFO (this
    // runs on the GUI thread).
    const recording::JsonObjectFile project =
        recording::readSessionJsonFile(sessionDir, recording::SessionLayout::projectJson());
    // A normal case and not an error: nothing is patched, and no project file is created here.
    if (project.state == recording::JsonObjectFile::State::Missing) {
        qCInfo(lcRecFlow).noquote()
            << "Sidecar(iphone) fold: no project.json on disk yet \u2014 the deferred emit carries the layer \u00b7"
            << sessionDir;
    } else if (project.state == recording::JsonObjectFile::State::Unreadable) {
        qCWarning(lcRecFlow).noquote() << "Sidecar(iphone) fold: project.json unreadable \u2014 disk patch skipped \u00b7"
                                       << projectPath;
    } else if (project.state != recording::JsonObjectFile::State::Object) {
        qCWarning(lcRecFlow).noquote()
            << "Sidecar(iphone) fold: project.json is not a JSON object \u2014 left untouched \u00b7" << projectPath;
    } else {
        QJsonObject root = project.object;
        // value().toObject() gives a copy, so each changed object has to be inserted into its
        // parent again or the change would be lost. A missing key gives an empty object, which
        // then becomes the new entry.
        QJsonObject sources = root.value(QLatin1String("sources")).toObject();
        sources.insert(QStringLiteral("iphone"), QStringLiteral("iphone.mp4"));
        root.insert(QStringLiteral("sources"), sources);
        QJsonObject iphone = root.value(QLatin1String("iphone")).toObject();
        iphone.insert(QStringLiteral("enabled"), true);
        iphone.insert(QStringLiteral("offset_ms"), offset);
        // A frame choice already in the project is kept, and so are existing spans below. File
        // name, enabled state, offset and track are overwritten, since they belong to the
        // recording just placed.
        if (!iphone.contains(QLatin1String("frame")))
            iphone.insert(QStringLiteral("frame"), false);
        // Built from scratch, so the new track replaces an older one instead of being appended to
        // it. Positions stay fractions of the video frame, as bubbleTrackSample made them.
        QJsonArray track;
        for (const recording::TrackSample &s : samples) {
            track.append(QJsonObject{{QStringLiteral("t_ms"), s.tMs},
                                     {QStringLiteral("x"), s.x},
                                     {QStringLiteral("y"), s.y},
                                     {QStringLiteral("w"), s.w},
                                     {QStringLiteral("h"), s.h}});
        }
        iphone.insert(QStringLiteral("track"), track);
        if (!iphone.contains(QLatin1String("spans")))
            iphone.insert(QStringLiteral("spans"), QJsonArray());
        root.insert(QStringLiteral("iphone"), iphone);
        // A failed write is only logged: the file is already in the session, and an open viewer
        // still receives the layer below.
        const bool written = recording::writeProjectJson(sessionDir, root, &error);
        qCInfo(lcRecFlow).noquote() << "Sidecar(iphone) fold: project.json disk patch \u00b7"
                                    << (written ? "ok" : "WRITE FAILED") << "\u00b7 samples=" << samples.size()
                                    << "\u00b7" << sessionDir;
    }
    SessionViewerInterface *viewer = m_app.m_views.viewer;
    // Both paths are cleaned before they are compared, so a trailing slash or a "./" in one of
    // them does not hide that they name the same session.
    if (viewer && !viewer->sessionDir().isEmpty()
        && QDir::cleanPath(viewer->sessionDir()) == QDir::cleanPath(sessionDir)) {
        // Merged into the project on screen (edits made meanwhile stay); a
        // take shown as plain video is reloaded by the viewer itself.
        qCInfo(lcRecFlow) << "Sidecar(iphone) fold: viewer on session \u2192 live absorbIphoneLayer";
        viewer->absorbIphoneLayer(target, offset, samples);
    } else {
        qCInfo(lcRecFlow) << "Sidecar(iphone) fold: viewer not on session \u2014 disk patch only";
    }
}

// ---- the webcam and its stretches ------------------------------------------

bool TakeLayers::startDesktopCameraSegment(qlonglong offsetMs)
{
    // The method returns true only when a new stretch is recording. A busy recorder also gives
    // false, so a caller that bakes on false has to rule out that case beforehand, as
    // onDesktopRecordingCamera does.
    if (!m_app.m_webcamSidecar || m_app.m_webcamSidecar->isActive())
        return false;
    const QString folder = sidecarTempDir();
    if (folder.isEmpty())
        return false;
    // The ledger names the file and opens the stretch. From here on a failed start has to be taken
    // back with discardLastRecording().
    const QString path = m_cameraLedger.beginSegment(offsetMs, folder);
    if (path.isEmpty())
        return false;
    m_app.m_webcamSidecar->setRecordingClock([this] { return sidecarHostClockMs(); });
    // A QPointer turns null when the bubble is destroyed, so the frame callback then returns an
    // empty image instead of reaching into a dead object.
    QPointer<CameraBubble> bubble = m_app.m_cameraBubble;
    m_app.m_webcamSidecar->start(
        path, [bubble] { return bubble ? bubble->latestFrame() : QImage(); }, kCameraStretchSide,
        AppPaths::ffmpegPath(), offsetMs);
    // The outcome of start() is read from the recorder's state.
    if (m_app.m_webcamSidecar->isActive()) {
        // As for the phone, a stretch that begins during a pause must be paused by hand, because
        // only changes are forwarded.
        if (m_app.m_desktopRecording && m_app.m_desktopRecording->isPaused())
            m_app.m_webcamSidecar->setPaused(true);
        return true;
    }
    // Takes the stretch opened above back out of the ledger, so that no entry remains for a
    // recording that never ran.
    m_cameraLedger.discardLastRecording();
    return false;
}

// Handles the camera switch around a desktop take. On floats the bubble and then starts a stretch
// or uses the bake; off closes the open stretch, stops its recorder and puts the bubble back.
void TakeLayers::onDesktopRecordingCamera(bool on)
{
    if (!m_app.m_cameraBubble)
        return;
    const bool smart = m_app.m_views.consoleHome && m_app.m_views.consoleHome->smartCaptureEnabled();
    if (on) {
        // Comes before the check for a running take, so the bubble floats even when nothing is
        // being recorded yet.
        promoteCameraBubbleToFloat(true);
        // Before the capture runs there is no stretch to start; sidecarsOnCaptureBegan starts one
        // for a camera that is already on.
        if (!m_app.m_desktopRecordingActive || !m_app.m_desktopCaptureRunning)
            return;
        // A stretch needs a running camera and a bubble the user can see:
        // a hidden bubble records no face.
        const bool cameraReady = m_app.m_cameraBubble->isRunning() && m_app.m_cameraBubble->isVisible();
        if (smart && cameraReady && !m_cameraBaked) {
            // Returns here while a stretch is still recording, because startDesktopCameraSegment
            // would answer false and the bubble would be baked in although its layer works.
            if (!m_app.m_webcamSidecar || m_app.m_webcamSidecar->isActive())
                return;
            // The stretch starts at the current take time: a camera switched on 12 seconds into
            // the take gets an offset of 12000 ms.
            const qint64 t = m_app.currentTakeElapsedMs();
            if (startDesktopCameraSegment(t)) {
                qCInfo(lcRecFlow) << "Sidecar(desktop): camera ON mid-take \u2192 stretch" << m_cameraLedger.activeCount()
                                  << "started \u00b7 offsetMs=" << t;
                return;
            }
            qCWarning(lcRecFlow)
                << "Sidecar(desktop): MID-TAKE start FAILED \u2192 falling back to the BAKE (bubble excepted into the capture)";
            // Also sets m_cameraBaked, so switching the camera off and on again in this take does
            // not try another stretch.
            exceptCameraBubbleIntoCapture();
            return;
        }
        // Floating the bubble again changes its parent and window flags, which can give it a new
        // native window id. The list is therefore built anew with the current one.
        if (m_cameraBaked)
            exceptCameraBubbleIntoCapture();
        return;
    }
    if (m_app.m_desktopRecordingActive && m_app.m_webcamSidecar && m_app.m_webcamSidecar->isActive()) {
        const qint64 t = m_app.currentTakeElapsedMs();
        // Replaces the start that was asked for with the one the recorder reports, before the
        // stretch is closed. If 12000 was asked, 12080 is reported and the camera goes off at
        // 20000, the stretch runs from 12080 to 20000.
        m_cameraLedger.setRecordingStart(m_app.m_webcamSidecar->effectiveOffsetMs());
        // A stretch without a single frame is abandoned instead of ended. Either way the ledger is
        // settled before stop(), so the announcement that follows meets a closed stretch.
        const QString path = m_app.m_webcamSidecar->framesWritten() > 0 ? m_cameraLedger.endRecording(t)
                                                                  : m_cameraLedger.abandonRecording();
        qCInfo(lcRecFlow).noquote() << "Sidecar(desktop): camera OFF mid-take \u2192 stopping sidecar NOW (privacy) \u00b7 stretch"
                                    << m_cameraLedger.activeCount() << "ends at" << t << "ms \u00b7" << path;
        m_app.m_webcamSidecar->stop();
    }
    // Runs even if no stretch was recording, and the false also stops the camera.
    restoreCameraBubbleToChild(false);
}

// Receives each finished webcam file and lets the ledger decide by its path: fold it, delete it or
// leave it to another flow.
void TakeLayers::onWebcamSidecarFinalized(const QString &tmpPath, bool ok)
{
    if (!ok) {
        // markFailed() is asked first. When it does not accept the path, the file may still belong
        // to a discarded take, and markFinalized() then tells whether to delete it.
        if (m_cameraLedger.markFailed(tmpPath))
            qCWarning(lcRecFlow).noquote() << "Sidecar(desktop): stretch encoder FAILED \u2014 not folded, left at"
                                           << tmpPath;
        else if (m_cameraLedger.markFinalized(tmpPath) == recording::DesktopCameraSegments::DeleteFile)
            qCInfo(lcRecFlow).noquote() << "Sidecar(desktop): failed-take stretch finalized \u2192 discarded \u00b7"
                                        << QFile::remove(tmpPath) << tmpPath;
        return;
    }
    switch (m_cameraLedger.markFinalized(tmpPath)) {
    case recording::DesktopCameraSegments::Finalized:
        qCInfo(lcRecFlow).noquote() << "Sidecar(desktop): stretch finalized \u00b7" << tmpPath;
        // Tried at each announcement, because the encoder may finish after the take was saved. For
        // files finished earlier, sidecarsOnTakeStopped makes the same call once the session
        // folder is assigned.
        foldReadyDesktopCameraSegments();
        break;
    case recording::DesktopCameraSegments::DeleteFile:
        qCInfo(lcRecFlow).noquote() << "Sidecar(desktop): failed-take stretch finalized \u2192 discarded \u00b7"
                                    << QFile::remove(tmpPath) << tmpPath;
        break;
    default: break; // a mirror take's file: its own flow folds it
    }
}

// Folds the stretches the ledger hands out as ready, notes each placed one under its session and
// passes it to the viewer if that session is open.
void TakeLayers::foldReadyDesktopCameraSegments()
{
    for (const recording::CameraSegment &s : m_cameraLedger.takeReady()) {
        const recording::CameraFoldResult r =
            recording::foldCameraSegment(s.path, s.sessionDir, s.index, s.startMs, s.endMs, 0);
        qCInfo(lcRecFlow).noquote() << "Sidecar(desktop): stretch" << s.index << "fold \u00b7 placed=" << r.placed
                                    << "\u00b7 patched=" << r.patched << "\u00b7" << r.segment.path << "["
                                    << r.segment.offsetMs << "," << r.segment.endMs << "] ms \u00b7" << s.sessionDir;
        // Only a file that was not placed is skipped. One that was placed but not entered in the
        // project goes on, so the pending list and the viewer still learn of it.
        if (!r.placed)
            continue;
        // Keyed by the cleaned path, so different spellings of one session folder share a single
        // entry.
        QList<recording::CameraSegmentFile> &pending = m_pendingCameraSegments[QDir::cleanPath(s.sessionDir)];
        // An older entry with the same file path is removed first, so folding that path again
        // replaces it instead of listing it twice.
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [&](const recording::CameraSegmentFile &f) { return f.path == r.segment.path; }),
                      pending.end());
        pending.append(r.segment);
        SessionViewerInterface *viewer = m_app.m_views.viewer;
        if (viewer && !viewer->sessionDir().isEmpty()
            && QDir::cleanPath(viewer->sessionDir()) == QDir::cleanPath(s.sessionDir)) {
            qCInfo(lcRecFlow) << "Sidecar fold: viewer on session \u2192 live addProjectCameraTrack";
            viewer->absorbCameraSegment(r.finalPath, r.segment.offsetMs, r.segment.endMs, 0);
        }
    }
}

// Folds a single webcam file as stretch number 1, without the ledger: the start comes straight
// from the recorder and the end from the caller. Unlike the desktop stretches, which pass 0, it
// hands a camera size to both the fold and the viewer.
void TakeLayers::foldWebcamSidecarIntoSession(const QString &tmpPath, const QString &sessionDir, double camSize,
                                                 qlonglong endMs)
{
    const qint64 offset = m_app.m_webcamSidecar ? m_app.m_webcamSidecar->effectiveOffsetMs() : 0;
    qCInfo(lcRecFlow).noquote() << "Sidecar fold: begin \u00b7 tmp=" << tmpPath << "\u00b7 dir=" << sessionDir
                                << "\u00b7 offsetMs=" << offset;
    const recording::CameraFoldResult r = recording::foldCameraSegment(tmpPath, sessionDir, 1, offset, endMs, camSize);
    // Only a failed placement ends the fold. If just the patch of project.json failed, the viewer
    // is still given the track.
    if (!r.placed) {
        qCCritical(lcRecFlow).noquote()
            << "Sidecar fold: webcam.mov could NOT be placed in the session \u2014 camera track lost \u00b7" << sessionDir;
        return;
    }
    qCInfo(lcRecFlow).noquote() << "Sidecar fold: moved \u2192" << r.finalPath << "\u00b7 project.json patched="
                                << r.patched;
    SessionViewerInterface *viewer = m_app.m_views.viewer;
    if (viewer && !viewer->sessionDir().isEmpty()
        && QDir::cleanPath(viewer->sessionDir()) == QDir::cleanPath(sessionDir)) {
        qCInfo(lcRecFlow) << "Sidecar fold: viewer on session \u2192 live addProjectCameraTrack";
        viewer->absorbCameraSegment(r.finalPath, r.segment.offsetMs, r.segment.endMs, camSize);
    } else {
        qCInfo(lcRecFlow) << "Sidecar fold: viewer not on session \u2014 disk patch only";
    }
}

// Switches the camera to the baked path for the rest of the take by listing its window among those
// kept in the capture.
void TakeLayers::exceptCameraBubbleIntoCapture()
{
    // Set before the check below, so no later stretch is tried even when there is no recorder or
    // bubble to act on. The start of the next take or a failed take clears it.
    m_cameraBaked = true;
    if (!m_app.m_desktopRecording || !m_app.m_cameraBubble)
        return;
    // The whole list: setting it replaces the one before.
    QList<quint64> ids{quint64(m_app.m_cameraBubble->winId())};
    // In a take that bakes the phone, its window has to be listed again here, or the new list
    // would drop it from the video.
    if (!m_app.m_iphoneLayerTake && m_app.m_iPhoneBubble)
        ids.append(quint64(m_app.m_iPhoneBubble->winId()));
    m_exceptedWindowIds = ids;
    m_app.m_desktopRecording->setExceptedWindowIds(ids);
    m_app.m_desktopRecording->refreshCaptureExceptions();
}

// Turns the camera bubble from a child widget into a floating window on top of the others,
// starting the camera if needed. If the camera does not start, the bubble goes back to its home
// and the floating flag stays false, so a later call can try again.
void TakeLayers::promoteCameraBubbleToFloat(bool useDefaultPosition)
{
    if (!m_app.m_cameraBubble || m_cameraBubbleFloating)
        return;
    const bool wasRunning = m_app.m_cameraBubble->isRunning();
    QPoint corner;
    bool haveCorner = false;
    // The global position is taken while the bubble still has its parent; after setParent(nullptr)
    // its coordinates no longer refer to the same place. A hidden bubble has no place worth
    // keeping and gets the default corner.
    if (!useDefaultPosition && m_app.m_cameraBubble->isVisible()) {
        corner = m_app.m_cameraBubble->mapToGlobal(QPoint(0, 0));
        haveCorner = true;
    }
    // Qt hides a widget when its parent or window flags change, so the show() further down is
    // needed even for a bubble that was visible.
    m_app.m_cameraBubble->setParent(nullptr);
    m_app.m_cameraBubble->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                                   | Qt::WindowDoesNotAcceptFocus);
    m_app.m_cameraBubble->setAttribute(Qt::WA_TranslucentBackground);
    m_app.m_cameraBubble->setAttribute(Qt::WA_ShowWithoutActivating);
    // The short circuit leaves a running camera alone; start() is called only for one that is off.
    if (wasRunning || m_app.m_cameraBubble->start(m_selectedCamera)) {
        if (m_app.m_cameraBubble->diameter() < 1)
            m_app.m_cameraBubble->setDiameter(kFloatingDiameter);
        if (haveCorner && !useDefaultPosition) {
            m_app.m_cameraBubble->move(corner);
        } else if (QScreen *screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            // QRect::bottom() is top + height - 1. For an available area at 0,25 of 1440x800 and a
            // bubble 140 high, the bubble lands at x 24 and y 824 - 140 - 24 = 660.
            m_app.m_cameraBubble->move(area.left() + kFloatingMargin,
                                 area.bottom() - m_app.m_cameraBubble->height() - kFloatingMargin);
        }
        m_app.m_cameraBubble->show();
        m_app.m_cameraBubble->raise();
        // Above the windows the user works in during the take.
        recording::raiseWindowTopmost(quint64(m_app.m_cameraBubble->winId()), true);
        // Set only once the bubble really floats; restoreCameraBubbleToChild relies on it to know
        // whether there is anything to undo.
        m_cameraBubbleFloating = true;
        qCInfo(lcApp).noquote() << "Desktop-recording webcam: ON (floating)"
                                << (wasRunning ? "(carried running)" : "(started fresh)");
        return;
    }
    // The camera did not start: parent and window flags are put back, and the bubble stays hidden.
    m_app.m_cameraBubble->setParent(m_app.m_cameraBubbleHome);
    m_app.m_cameraBubble->setWindowFlags(Qt::Widget);
    m_app.m_cameraBubble->setAttribute(Qt::WA_TranslucentBackground);
    m_app.m_cameraBubble->hide();
}

// Undoes promoteCameraBubbleToFloat. keepRunning decides whether the camera goes on for the
// presenter or is switched off.
void TakeLayers::restoreCameraBubbleToChild(bool keepRunning)
{
    if (!m_app.m_cameraBubble)
        return;
    // A bubble that never floated needs no new parent, but the request to stop the camera still
    // holds.
    if (!m_cameraBubbleFloating) {
        if (!keepRunning && m_app.m_cameraBubble->isRunning())
            m_app.m_cameraBubble->stop();
        return;
    }
    if (!keepRunning) {
        m_app.m_cameraBubble->stop();
        m_app.m_cameraBubble->hide();
    }
    m_app.m_cameraBubble->setParent(m_app.m_cameraBubbleHome);
    m_app.m_cameraBubble->setWindowFlags(Qt::Widget);
    m_app.m_cameraBubble->setAttribute(Qt::WA_TranslucentBackground);
    m_cameraBubbleFloating = false;
    if (keepRunning) {
        m_app.m_cameraBubble->restoreSettings();
        // Changing the parent has hidden the bubble, so it must be shown again explicitly, and
        // only while the presenter is active.
        m_app.m_cameraBubble->setVisible(m_app.m_presenterActive);
        qCInfo(lcApp) << "Desktop-recording webcam: returned to presenter (kept on)";
    } else {
        m_app.m_cameraBubble->hide();
        qCInfo(lcApp) << "Desktop-recording webcam: OFF (restored as child)";
    }
}

// ---- the steps of a desktop take -------------------------------------------

void TakeLayers::sidecarsOnTakeStarted()
{
    // Stretches still held from before this take are taken out of the ledger and their files
    // deleted, so they cannot be folded into the new session.
    for (const QString &orphan : m_cameraLedger.drainOnShutdown(QString::number(QDateTime::currentMSecsSinceEpoch())))
        qCInfo(lcRecFlow).noquote() << "Sidecar(desktop): orphan camera stretch discarded \u00b7"
                                    << QFile::remove(orphan) << orphan;
    m_cameraBaked = false;
    m_parkedIphone.clear();
    m_iphoneFoldDir.clear();
    // Smart Capture records the bubbles as layers: their windows stay out
    // of the capture. Otherwise both are baked into the video.
    const bool smart = m_app.m_views.consoleHome && m_app.m_views.consoleHome->smartCaptureEnabled();
    // Set before the window lists are built, because exceptCameraBubbleIntoCapture reads it to
    // decide whether the phone's window belongs in the list.
    m_app.m_iphoneLayerTake = smart;
    qCInfo(lcRecFlow) << "iPhone layer: take type =" << (smart ? "LAYER (PiP excluded)" : "BAKED (PiP excepted)");
    if (m_app.m_desktopRecording) {
        // Starts from an empty list, so no window id from the previous take stays excepted.
        m_exceptedWindowIds.clear();
        if (!smart && m_app.m_iPhoneBubble)
            m_exceptedWindowIds.append(quint64(m_app.m_iPhoneBubble->winId()));
        m_app.m_desktopRecording->setExceptedWindowIds(m_exceptedWindowIds);
    }
    // With false, a visible bubble floats at the spot where it already is instead of jumping to
    // the default corner.
    if (m_app.m_cameraBubble && m_app.m_cameraBubble->isRunning())
        promoteCameraBubbleToFloat(false);
    // Has to follow the promotion, which can change the window id. It sets the list again, this
    // time with the camera and, as this is no layer take, the phone too.
    if (!smart && m_app.m_cameraBubble && m_app.m_cameraBubble->isRunning())
        exceptCameraBubbleIntoCapture();
    // A phone mirroring as the take starts is shown over the desktop: the
    // layer take samples where its bubble sits, the baked take records the
    // bubble itself (the running capture learns it is kept in).
    if (m_app.m_iPhoneBubble && m_app.m_desktopRecording && m_app.m_desktopRecording->iPhoneConnected()) {
        m_app.m_iPhoneBubble->showOverDesktop();
        if (!smart)
            m_app.m_desktopRecording->refreshCaptureExceptions();
    }
}

// Starts both sidecars at offset 0, together with the capture. A webcam that cannot be recorded is
// baked in from here; a phone that connects later is started with its own offset.
void TakeLayers::sidecarsOnCaptureBegan()
{
    if (m_app.m_iphoneLayerTake) {
        if (m_app.m_desktopRecording && m_app.m_desktopRecording->iPhoneConnected())
            startIphoneSidecar(0);
        else
            qCInfo(lcRecFlow) << "Sidecar(iphone): armed \u2014 no iPhone mirroring at capture start (mid-take connect "
                                 "will start it with an offset)";
    }
    const bool smart = m_app.m_views.consoleHome && m_app.m_views.consoleHome->smartCaptureEnabled();
    const bool cameraReady = m_app.m_cameraBubble && m_app.m_cameraBubble->isRunning() && m_app.m_cameraBubble->isVisible();
    if (smart && m_app.m_webcamSidecar && cameraReady) {
        const bool active = startDesktopCameraSegment(0);
        qCInfo(lcRecFlow) << "Sidecar(desktop): start on captureBegan \u00b7 active=" << active;
        if (!active)
            exceptCameraBubbleIntoCapture();
    } else if (m_app.m_presenterActive && smart) {
        qCInfo(lcRecFlow) << "Sidecar(desktop): NOT started \u2014 recorder unavailable";
    }
}

// Stops both recorders as the capture ends, when the session folder is not known yet. The files
// stay parked, and sidecarsOnTakeStopped supplies the folder.
void TakeLayers::sidecarsOnCaptureEnding()
{
    if (m_app.m_iphoneLayerTake && m_app.m_iphoneSidecar && m_app.m_iphoneSidecar->isActive()) {
        qCInfo(lcRecFlow) << "Sidecar(iphone): stopping at captureEnding \u00b7 parked, folded at recordingStopped";
        stopIphoneSidecar(false, QString());
    }
    if (m_app.m_webcamSidecar && m_app.m_webcamSidecar->isActive() && m_cameraLedger.hasRecording()) {
        m_cameraLedger.setRecordingStart(m_app.m_webcamSidecar->effectiveOffsetMs());
        // As when the camera is switched off, the ledger is settled before stop(). No end time is
        // given here, because the stretch lasts until the end of the take.
        const QString path = m_app.m_webcamSidecar->framesWritten() > 0 ? m_cameraLedger.endAtTakeEnd()
                                                                  : m_cameraLedger.abandonRecording();
        qCInfo(lcRecFlow).noquote() << "Sidecar(desktop): stopping at captureEnding \u00b7 stretch"
                                    << m_cameraLedger.activeCount() << "\u00b7" << path
                                    << "\u00b7 fold deferred to recordingStopped";
        m_app.m_webcamSidecar->stop();
    }
}

// Gives the finished files their session folder and folds what is ready. Files still being encoded
// are folded later from their announcements, so the recorders and lists must remain usable after
// this returns.
void TakeLayers::sidecarsOnTakeStopped(const QString &sessionDir, qint64 takeDurationMs)
{
    Q_UNUSED(takeDurationMs);
    restoreCameraBubbleToChild(false);
    // Catches a webcam recorder that was not stopped when the capture ended. It is stopped even
    // without an open stretch, so it cannot run on past the take.
    if (m_app.m_webcamSidecar && m_app.m_webcamSidecar->isActive()) {
        if (m_cameraLedger.hasRecording()) {
            m_cameraLedger.setRecordingStart(m_app.m_webcamSidecar->effectiveOffsetMs());
            const QString path = m_app.m_webcamSidecar->framesWritten() > 0 ? m_cameraLedger.endAtTakeEnd()
                                                                      : m_cameraLedger.abandonRecording();
            qCInfo(lcRecFlow).noquote() << "Sidecar(desktop): active at stop \u2192 stop() \u00b7 stretch" << path;
        } else {
            qCWarning(lcRecFlow) << "Sidecar(desktop): active at stop but no open stretch \u2014 stopping it";
        }
        m_app.m_webcamSidecar->stop();
    }
    qCInfo(lcRecFlow).noquote() << "Sidecar(desktop): take stopped \u00b7" << m_cameraLedger.activeCount()
                                << "camera stretch(es) \u00b7 dir=" << sessionDir;
    if (!sessionDir.isEmpty()) {
        // Assigned before folding, since stretches that finished earlier have been waiting for
        // this folder.
        m_cameraLedger.assignSessionDir(sessionDir);
        foldReadyDesktopCameraSegments();
    } else if (m_cameraLedger.activeCount() > 0) {
        qCWarning(lcRecFlow) << "Sidecar(desktop): NO session dir \u2014 camera stretches not folded";
    }

    if (m_app.m_iphoneSidecar && m_app.m_iphoneSidecar->isActive()) {
        qCInfo(lcRecFlow).noquote() << "Sidecar(iphone): active at stop \u2192 connect fold + stop() \u00b7 dir="
                                    << sessionDir;
        stopIphoneSidecar(false, sessionDir);
    }
    if (!sessionDir.isEmpty()) {
        // Needed for recordings stopped when the capture ended: for those, stopIphoneSidecar was
        // given no folder. Storing it also lets a late announcement complete the fold.
        m_iphoneFoldDir = sessionDir;
        foldParkedIphoneSidecars(sessionDir);
    } else if (!m_parkedIphone.isEmpty()) {
        qCWarning(lcRecFlow) << "Sidecar(iphone): NO session dir \u2014 iPhone recording left unfolded";
        // With the list empty a late announcement folds nothing, and the file stays in the private
        // folder.
        m_parkedIphone.clear();
    }
    m_app.m_iphoneLayerTake = false;
    // Reset to null after the delete, because startIphoneSidecar creates a new timer only when the
    // pointer is null.
    delete m_geometryTimer;
    m_geometryTimer = nullptr;
}

// Discards everything the take recorded. Finished files are deleted at once, while those still
// being written go when their recorder announces them.
void TakeLayers::sidecarsOnTakeFailed()
{
    restoreCameraBubbleToChild(false);
    for (const QString &path : m_cameraLedger.currentTakeSegments())
        qCInfo(lcRecFlow).noquote() << "Sidecar(desktop): failed take \u2014 parked camera stretch discarded \u00b7"
                                    << QFile::remove(path) << path;
    if (m_app.m_webcamSidecar && m_app.m_webcamSidecar->isActive()) {
        qCWarning(lcRecFlow) << "Sidecar(desktop): recording FAILED \u2192 aborting sidecar (discard, no fold)";
        // The file is not deleted here; onWebcamSidecarFinalized removes it when the ledger
        // answers DeleteFile.
        m_app.m_webcamSidecar->stop();
    }
    if (m_app.m_iphoneSidecar && m_app.m_iphoneSidecar->isActive()) {
        qCWarning(lcRecFlow) << "Sidecar(iphone): recording FAILED \u2192 aborting sidecar (discard, no fold)";
        // Discarding takes the running recording off the parked list, so the loop below does not
        // handle it a second time.
        stopIphoneSidecar(true, QString());
    }
    // Parked parts of a failed take go too, as soon as they are finished.
    for (const ParkedIphone &p : std::as_const(m_parkedIphone)) {
        // Finished files go at once whether their encoder succeeded or not, so in a failed take no
        // phone recording is kept for its warning.
        if (p.finalized) {
            QFile::remove(p.path);
            continue;
        }
        // Waits for the file's own announcement and then disconnects itself, as in
        // stopIphoneSidecar. The path is copied into the lambda because the list is cleared right
        // after the loop.
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = connect(m_app.m_iphoneSidecar, &recording::IPhoneSidecarRecorder::finalized, this,
                              [connection, path = p.path](const QString &announced) {
                                  if (announced != path)
                                      return;
                                  QObject::disconnect(*connection);
                                  QFile::remove(announced);
                              });
    }
    m_parkedIphone.clear();
    m_iphoneFoldDir.clear();
    m_cameraBaked = false;
    m_app.m_iphoneLayerTake = false;
    delete m_geometryTimer;
    m_geometryTimer = nullptr;
}

// Passes a pause or resume on to the recorders that are running. One that starts during a pause is
// paused by its own start method.
void TakeLayers::sidecarsOnPauseChanged(bool paused)
{
    if (m_app.m_webcamSidecar && m_app.m_webcamSidecar->isActive())
        m_app.m_webcamSidecar->setPaused(paused);
    if (m_app.m_iphoneSidecar && m_app.m_iphoneSidecar->isActive()) {
        m_app.m_iphoneSidecar->setPaused(paused);
        // The bubble may have been moved during the pause, so its place is sampled as soon as
        // recording goes on.
        if (!paused)
            sampleIphonePipGeometry();
    }
}

// Drops whatever is still recording or waiting for a fold when the app closes.
void TakeLayers::sidecarsOnShutdown()
{
    // A take that was not saved leaves no phone layer behind.
    if (m_app.m_iphoneSidecar && m_app.m_iphoneSidecar->isActive())
        stopIphoneSidecar(true, QString());
    if (m_app.m_webcamSidecar && m_app.m_webcamSidecar->isActive()) {
        // Read before stop(), while the recorder still has this recording as its current one.
        const QString path = m_app.m_webcamSidecar->outputPath();
        // Abandoned before stop(), so that the finished file is not taken for a stretch waiting to
        // be folded.
        m_cameraLedger.abandonRecording();
        m_app.m_webcamSidecar->stop();
        QFile::remove(path);
    }
    for (const QString &path : m_cameraLedger.drainOnShutdown(QString()))
        qCInfo(lcRecFlow).noquote() << "Sidecar(desktop): orphan camera stretch discarded \u00b7"
                                    << QFile::remove(path) << path;
}

} // namespace velmarinth
